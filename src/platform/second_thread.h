// A task on a second thread, with a stack of a given size.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>

namespace quenvara {

// Runs a task on a second thread while the caller goes on. Where no thread can be started (a task
// limit, no memory), the task runs at once in the caller: slower, never wrong. The stack is set
// because a session's memory limit counts every thread's stack in full, and the default is 8 MiB.
class SecondThread {
 public:
  SecondThread(std::size_t stack, std::function<void()> task);
  SecondThread(const SecondThread&) = delete;
  SecondThread& operator=(const SecondThread&) = delete;
  ~SecondThread();

  // Waits for the task to end, and throws what it threw.
  void join();

 private:
  static void* start(void* self);
  void run();
  void wait();

  std::function<void()> task_;
  pthread_t thread_{};
  bool started_ = false;
  std::exception_ptr error_;
};

}  // namespace quenvara
