// A bound on how long one command of a service session may wait on the store. A network file system
// cut off from its servers can leave a call waiting for as long as the cut lasts, and a process
// waiting on a FUSE mount ignores every signal, SIGKILL too: only another thread of the session can
// still answer its client. The watch is that thread. When a command has waited on the store for
// longer than its limit (the session's transfer deadline), it answers one "Error: " line, closes
// the connection both ways and ends the process with sessionEnd::STORE_DEADLINE; the call left
// waiting is abandoned with the process, which the kernel lets go once the call returns.
//
// Time the console spends handing a reply to its reader does not count: a slow reader is the
// transfer deadline's business (Console). The command thread only stores to atomics; the watch
// thread looks at them a few times per limit.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "console/console.h"

namespace quenvara {

class CommandWatch final : public OutputListener {
 public:
  // Starts the watch thread; expire() runs on it, once, when a command overruns limit. It must end
  // the process: the command thread is blocked from then on as soon as it next writes or ends.
  CommandWatch(std::chrono::milliseconds limit, std::function<void()> expire);
  ~CommandWatch();
  CommandWatch(const CommandWatch&) = delete;
  CommandWatch& operator=(const CommandWatch&) = delete;

  // Called by the command thread around each command.
  void commandBegins();
  void commandEnds();

  // OutputListener: the console's waits for its reader stop the clock.
  void outputBegins() override;
  void outputEnds() override;

 private:
  static constexpr std::int64_t DISARMED = 0;
  static constexpr std::int64_t EXPIRED = -1;

  void disarm();
  void watch();
  static void* run(void* self);

  const std::chrono::milliseconds limit_;
  const std::function<void()> expire_;
  // Since when (steady clock, in nanoseconds) the store has had the command thread, or DISARMED, or
  // EXPIRED once the watch has fired.
  std::atomic<std::int64_t> since_{DISARMED};
  bool inCommand_ = false;  // the command thread's own
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  pthread_t thread_{};
};

// What a service session does when a command overruns: the "Error: " line on outputFd (if the
// socket takes it now), both directions shut, and _exit with sessionEnd::STORE_DEADLINE.
[[noreturn]] void endSessionForStoreDeadline(int outputFd, std::chrono::milliseconds limit);

}  // namespace quenvara
