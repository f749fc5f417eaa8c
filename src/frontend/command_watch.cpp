#include "frontend/command_watch.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>

#include "frontend/session_end.h"

namespace quenvara {
namespace {

using Clock = std::chrono::steady_clock;

// Small: it counts against the session's data limit, and the watch only sleeps, compares and, once,
// writes a line.
constexpr std::size_t WATCH_STACK = 128 * 1024;

std::int64_t now() {
  // Never 0 (DISARMED) nor negative (EXPIRED): the steady clock counts from the boot.
  return std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
             .count());
}

// The command thread, finding that the watch has fired, waits for it to end the process rather
// than write after its last line.
[[noreturn]] void waitForTheEnd() {
  for (;;) ::pause();
}

}  // namespace

CommandWatch::CommandWatch(std::chrono::milliseconds limit, std::function<void()> expire)
    : limit_(limit), expire_(std::move(expire)) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0)
    throw std::system_error(error, std::generic_category(), "cannot start the command watch");
  // Signals are the command thread's: the stop signal's handler must run there.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  int error = pthread_attr_setstacksize(&attributes, WATCH_STACK);
  if (error == 0) error = pthread_sigmask(SIG_SETMASK, &all, &before);
  if (error == 0) {
    error = pthread_create(&thread_, &attributes, &CommandWatch::run, this);
    // Only a mask that is not one can be refused, and this one was the thread's own a moment ago.
    (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  pthread_attr_destroy(&attributes);
  if (error != 0)
    throw std::system_error(error, std::generic_category(), "cannot start the command watch");
}

CommandWatch::~CommandWatch() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_one();
  pthread_join(thread_, nullptr);
}

void* CommandWatch::run(void* self) {
  static_cast<CommandWatch*>(self)->watch();
  return nullptr;
}

void CommandWatch::commandBegins() {
  inCommand_ = true;
  since_.store(now(), std::memory_order_relaxed);
}

void CommandWatch::commandEnds() {
  inCommand_ = false;
  disarm();
}

void CommandWatch::outputBegins() {
  disarm();
}

void CommandWatch::outputEnds() {
  if (inCommand_) since_.store(now(), std::memory_order_relaxed);
}

void CommandWatch::disarm() {
  if (since_.exchange(DISARMED, std::memory_order_relaxed) == EXPIRED) waitForTheEnd();
}

void CommandWatch::watch() {
  // A few looks per limit: the line comes at most a quarter of it late.
  const auto period = std::clamp<std::chrono::milliseconds>(
      limit_ / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
  const std::int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(limit_).count();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_.wait_for(lock, period, [this] { return stopping_; })) {
    std::int64_t since = since_.load(std::memory_order_relaxed);
    if (since <= DISARMED || now() - since < limit) continue;
    // The command thread may end the command at this very moment: whoever changes the value first
    // decides whether the line goes out.
    if (since_.compare_exchange_strong(since, EXPIRED, std::memory_order_relaxed)) {
      lock.unlock();
      expire_();
      return;
    }
  }
}

void endSessionForStoreDeadline(int outputFd, std::chrono::milliseconds limit) {
  const std::string line = "Error: the store did not answer within " +
                           std::to_string(std::max<long long>(1, limit.count() / 1000)) +
                           " s; the session ends\n";
  // The socket is non-blocking (the session has deadlines): the line goes if there is room for it
  // within a second, which there is unless the client has stopped reading.
  std::string_view rest = line;
  const auto until = Clock::now() + std::chrono::seconds(1);
  while (!rest.empty() && Clock::now() < until) {
    const ssize_t written = ::send(outputFd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (written > 0) {
      rest.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd out{outputFd, POLLOUT, 0};
      ::poll(&out, 1, 100);
    } else {
      break;
    }
  }
  // The process cannot end while a thread waits in the file system, and its descriptors stay open
  // until then: the client sees the end now.
  ::shutdown(outputFd, SHUT_RDWR);
  ::_exit(sessionEnd::STORE_DEADLINE);
}

}  // namespace quenvara
