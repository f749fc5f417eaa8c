#include "console/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quenvara {
namespace {

// Replies are gathered up to this size before they are written; longer ones go out directly.
constexpr std::size_t OUTPUT_CHUNK = 64 * 1024;
// Input is read in blocks of this size; the buffer grows only for longer lines.
constexpr std::size_t INPUT_CHUNK = 64 * 1024;

bool isNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// Waits, without a time limit, until fd is ready for events; false if it cannot be waited on.
bool waitFor(int fd, short events) {
  pollfd ready{fd, events, 0};
  for (;;) {
    if (::poll(&ready, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Wait { READY, TIMED_OUT, FAILED };

// Waits until fd is ready for events or the time point is reached (none: for ever).
Wait waitUntil(int fd, short events, const Clock::time_point* until) {
  pollfd ready{fd, events, 0};
  for (;;) {
    int timeout = -1;
    if (until != nullptr) {
      const auto left = std::chrono::ceil<milliseconds>(*until - Clock::now()).count();
      if (left <= 0) return Wait::TIMED_OUT;
      timeout = static_cast<int>(std::min<long long>(left, 24LL * 60 * 60 * 1000));
    }
    const int result = ::poll(&ready, 1, timeout);
    if (result > 0) return Wait::READY;
    if (result < 0 && errno != EINTR) return Wait::FAILED;
  }
}

milliseconds socketTimeout(int fd, int option) {
  timeval time{};
  socklen_t length = sizeof time;
  if (::getsockopt(fd, SOL_SOCKET, option, &time, &length) != 0) return milliseconds(0);
  return milliseconds(static_cast<long long>(time.tv_sec) * 1000 + time.tv_usec / 1000);
}

void makeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

Deadlines socketDeadlines(int fd) {
  return Deadlines{socketTimeout(fd, SO_RCVTIMEO), socketTimeout(fd, SO_SNDTIMEO)};
}

Console::Console(int fd, Deadlines deadlines) : fd_(fd), deadlines_(deadlines) {
  if (deadlines_.any()) makeNonBlocking(fd_);
}

void Console::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() <= OUTPUT_CHUNK) {
    buffer_.append(bytes);
    return;
  }
  writeOut(buffer_);
  buffer_.clear();
  if (bytes.size() < OUTPUT_CHUNK)
    buffer_.append(bytes);
  else
    writeOut(bytes);
}

void Console::replyLine(std::string_view line) {
  // Nearly every line fits the buffer with its line feed: one test, two appends.
  if (buffer_.size() + line.size() < OUTPUT_CHUNK) {
    buffer_.append(line);
    buffer_.push_back('\n');
    return;
  }
  write(line);
  write("\n");
}

bool Console::flush() {
  writeOut(buffer_);
  buffer_.clear();
  replyStarted_ = false;
  return !failed_;
}

void Console::writeOut(std::string_view bytes) {
  if (bytes.empty()) return;
  if (listener_ != nullptr) listener_->outputBegins();
  writeAll(bytes);
  if (listener_ != nullptr) listener_->outputEnds();
}

void Console::writeAll(std::string_view bytes) {
  if (deadlines_.any() && !replyStarted_) {
    replyStarted_ = true;
    blockStart_ = Clock::now();
    blockBytes_ = 0;
  }
  while (!failed_ && !bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (deadlines_.any() ? waitWritable() : isNonBlocking(fd_) && waitFor(fd_, POLLOUT))
          continue;
      }
      failed_ = true;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    if (deadlines_.any()) {
      blockBytes_ += static_cast<std::size_t>(written);
      if (blockBytes_ >= TRANSFER_BLOCK) {
        blockStart_ = Clock::now();
        blockBytes_ = 0;
      }
    }
  }
}

// The reader has not taken what was written so far: wait for it within the transfer deadline of
// this reply (or, without one, the idle time).
bool Console::waitWritable() {
  Clock::time_point until;
  const Clock::time_point* limit = nullptr;
  if (deadlines_.transfer.count() != 0) {
    until = blockStart_ + deadlines_.transfer;
    limit = &until;
  } else if (deadlines_.idle.count() != 0) {
    until = Clock::now() + deadlines_.idle;
    limit = &until;
  }
  switch (waitUntil(fd_, POLLOUT, limit)) {
    case Wait::READY:
      return true;
    case Wait::TIMED_OUT:
      overdue_ = true;
      return false;
    case Wait::FAILED:
      break;
  }
  return false;
}

namespace {

// Bytes from malloc, uninitialized; throws std::bad_alloc as new does.
char* allocateBytes(std::size_t size) {
  auto* bytes = static_cast<char*>(std::malloc(size));
  if (bytes == nullptr) throw std::bad_alloc();
  return bytes;
}

}  // namespace

LineReader::LineReader(int fd, Deadlines deadlines)
    : fd_(fd), deadlines_(deadlines), buffer_(allocateBytes(INPUT_CHUNK)), capacity_(INPUT_CHUNK) {
  if (deadlines_.any()) makeNonBlocking(fd_);
}

LineReader::Status LineReader::next(std::string_view& line) {
  if (timedOut_ != Status::END) return timedOut_;
  for (;;) {
    const char* start = buffer_.get() + begin_;
    if (const void* feed = std::memchr(start + scanned_, '\n', end_ - begin_ - scanned_)) {
      const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(feed) - start);
      line = std::string_view(start, length);
      begin_ += length + 1;
      scanned_ = 0;
      lineStarted_ = false;
      if (dropping_) {
        dropping_ = false;
        return Status::TOO_LONG;
      }
      return Status::LINE;
    }
    scanned_ = end_ - begin_;
    if (dropping_) {
      // Nothing of the line is kept, so its length costs no memory.
      begin_ = end_ = scanned_ = 0;
    }
    if (atEnd_) {
      if (dropping_) {
        dropping_ = false;
        return Status::TOO_LONG;
      }
      if (begin_ == end_) return Status::END;
      line = std::string_view(start, end_ - begin_);
      begin_ = end_;
      scanned_ = 0;
      return Status::LINE;
    }
    switch (fill()) {
      case Fill::MORE:
      case Fill::END:
        break;
      case Fill::IDLE:
        return timedOut_ = Status::IDLE;
      case Fill::OVERDUE:
        return timedOut_ = Status::OVERDUE;
      case Fill::ERROR:
        return Status::ERROR;
    }
  }
}

// Reads at least one more byte, or notes the end of input. Keeps the unread bytes and makes room.
LineReader::Fill LineReader::fill() {
  if (!makeRoom()) return Fill::ERROR;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.get() + end_, capacity_ - end_);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      if (deadlines_.any()) {
        blockBytes_ += static_cast<std::size_t>(got);
        if (!lineStarted_ || blockBytes_ >= TRANSFER_BLOCK) {
          lineStarted_ = true;
          blockStart_ = Clock::now();
          blockBytes_ = 0;
        }
      }
      return Fill::MORE;
    }
    if (got == 0) {
      atEnd_ = true;
      return Fill::END;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (deadlines_.any()) {
        const Fill waited = waitReadable();
        if (waited == Fill::MORE) continue;
        if (waited != Fill::ERROR) return waited;
      } else if (isNonBlocking(fd_)) {
        if (waitFor(fd_, POLLIN)) continue;
      } else {
        // A receive timeout set by someone else: take it as the end of an idle session.
        atEnd_ = true;
        return Fill::END;
      }
    }
    error_.assign(errno, std::system_category());
    return Fill::ERROR;
  }
}

// Waits for more input: within the transfer deadline while a line has begun, within the idle
// time before.
LineReader::Fill LineReader::waitReadable() {
  const bool inLine = end_ > begin_ || dropping_;
  if (inLine && !lineStarted_) {
    // Bytes of the next line came with the last one: its clock starts now.
    lineStarted_ = true;
    blockStart_ = Clock::now();
    blockBytes_ = 0;
  }
  Clock::time_point until;
  const Clock::time_point* limit = nullptr;
  Fill onTimeout = Fill::IDLE;
  if (inLine && deadlines_.transfer.count() != 0) {
    until = blockStart_ + deadlines_.transfer;
    limit = &until;
    onTimeout = Fill::OVERDUE;
  } else if (deadlines_.idle.count() != 0) {
    until = Clock::now() + deadlines_.idle;
    limit = &until;
  }
  switch (waitUntil(fd_, POLLIN, limit)) {
    case Wait::READY:
      return Fill::MORE;
    case Wait::TIMED_OUT:
      return onTimeout;
    case Wait::FAILED:
      break;
  }
  return Fill::ERROR;
}

// Moves the unread bytes to the front, or grows the buffer when they fill it: the line is longer
// than any so far. A buffer that cannot grow starts dropping the line.
bool LineReader::makeRoom() {
  const std::size_t pending = end_ - begin_;
  if (begin_ > 0 && (end_ == capacity_ || pending == 0)) {
    // After a long line, give the memory back once the buffer holds little again.
    if (capacity_ > INPUT_CHUNK && pending < INPUT_CHUNK / 2) {
      std::unique_ptr<char, FreeBytes> smaller(allocateBytes(INPUT_CHUNK));
      std::memcpy(smaller.get(), buffer_.get() + begin_, pending);
      buffer_ = std::move(smaller);
      capacity_ = INPUT_CHUNK;
    } else {
      std::memmove(buffer_.get(), buffer_.get() + begin_, pending);
    }
    begin_ = 0;
    end_ = pending;
  }
  if (end_ < capacity_) return true;
  if (char* larger = static_cast<char*>(std::realloc(buffer_.get(), capacity_ * 2))) {
    // realloc has freed the old block, or grown it in place.
    (void)buffer_.release();
    buffer_.reset(larger);
    capacity_ *= 2;
    return true;
  }
  startDropping();
  return !error_;
}

// The line so far holds no line feed and fills all the memory there is for it: drop it, and the
// rest of it as it comes, in a buffer of the ordinary size.
void LineReader::startDropping() {
  dropping_ = true;
  begin_ = end_ = scanned_ = 0;
  buffer_.reset();
  capacity_ = 0;
  try {
    buffer_.reset(allocateBytes(INPUT_CHUNK));
    capacity_ = INPUT_CHUNK;
  } catch (const std::bad_alloc&) {
    error_ = std::make_error_code(std::errc::not_enough_memory);
  }
}

}  // namespace quenvara
