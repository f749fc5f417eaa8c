/*
 * Runs the task on a pthread, or inside the constructor when none starts; either way run() stores
 * an exception in error_, which join() rethrows and the destructor drops.
 */
#include "platform/second_thread.h"

#include <utility>

namespace quenvara {

SecondThread::SecondThread(std::size_t stack, std::function<void()> task) : task_(std::move(task)) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) == 0) {
    started_ = pthread_attr_setstacksize(&attributes, stack) == 0 &&
               pthread_create(&thread_, &attributes, &SecondThread::start, this) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (!started_) run();
}

SecondThread::~SecondThread() {
  wait();
}

void SecondThread::join() {
  wait();
  // The exchange empties error_, so a second join() does not throw again.
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void* SecondThread::start(void* self) {
  static_cast<SecondThread*>(self)->run();
  return nullptr;
}

void SecondThread::run() {
  try {
    task_();
  } catch (...) {
    error_ = std::current_exception();
  }
}

void SecondThread::wait() {
  if (started_) pthread_join(thread_, nullptr);
  // Cleared so that the destructor, coming after join(), does not join the same thread twice.
  started_ = false;
}

}  // namespace quenvara
