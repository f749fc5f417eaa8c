#include "console/console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

void Console::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() <= OUTPUT_CHUNK) {
    buffer_.append(bytes);
    return;
  }
  flush();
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
  return !failed_;
}

void Console::writeOut(std::string_view bytes) {
  while (!failed_ && !bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && isNonBlocking(fd_) && waitFor(fd_, POLLOUT))
        continue;
      failed_ = true;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

LineReader::LineReader(int fd)
    : fd_(fd),
      buffer_(std::make_unique_for_overwrite<char[]>(INPUT_CHUNK)),
      capacity_(INPUT_CHUNK) {}

LineReader::Status LineReader::next(std::string_view& line) {
  for (;;) {
    const char* start = buffer_.get() + begin_;
    if (const void* feed = std::memchr(start + scanned_, '\n', end_ - begin_ - scanned_)) {
      const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(feed) - start);
      line = std::string_view(start, length);
      begin_ += length + 1;
      scanned_ = 0;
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
    if (!fill()) return Status::ERROR;
  }
}

// Reads at least one more byte, or notes the end of input. Keeps the unread bytes and makes room.
bool LineReader::fill() {
  if (!makeRoom()) return false;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.get() + end_, capacity_ - end_);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      return true;
    }
    if (got == 0) {
      atEnd_ = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (isNonBlocking(fd_)) {
        if (waitFor(fd_, POLLIN)) continue;
      } else {
        // The receive timeout ran out: the client has been idle for as long as the service allows.
        atEnd_ = true;
        return true;
      }
    }
    error_.assign(errno, std::system_category());
    return false;
  }
}

// Moves the unread bytes to the front, or grows the buffer when they fill it: the line is longer
// than any so far. A buffer that cannot grow starts dropping the line.
bool LineReader::makeRoom() {
  const std::size_t pending = end_ - begin_;
  if (begin_ > 0 && (end_ == capacity_ || pending == 0)) {
    // After a long line, give the memory back once the buffer holds little again.
    if (capacity_ > INPUT_CHUNK && pending < INPUT_CHUNK / 2) {
      auto smaller = std::make_unique_for_overwrite<char[]>(INPUT_CHUNK);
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
  try {
    auto larger = std::make_unique_for_overwrite<char[]>(capacity_ * 2);
    std::memcpy(larger.get(), buffer_.get(), end_);
    buffer_ = std::move(larger);
    capacity_ *= 2;
    return true;
  } catch (const std::bad_alloc&) {
    startDropping();
  }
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
    buffer_ = std::make_unique_for_overwrite<char[]>(INPUT_CHUNK);
    capacity_ = INPUT_CHUNK;
  } catch (const std::bad_alloc&) {
    error_ = std::make_error_code(std::errc::not_enough_memory);
  }
}

}  // namespace quenvara
