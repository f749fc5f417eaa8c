#include "platform/second_thread.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace quenvara {
namespace {

// The task runs beside the caller where a thread starts, in the caller where none can (a stack no
// machine can map), and either way join() waits for it and throws what it threw.
TEST(SecondThread, RunsBesideTheCallerOrInItAndJoinRethrows) {
  const std::size_t SMALL = std::size_t{256} << 10, UNMAPPABLE = std::size_t{1} << 50;
  for (const std::size_t stack : {SMALL, UNMAPPABLE}) {
    SCOPED_TRACE(testing::Message() << "stack " << stack);
    std::thread::id ranOn;
    SecondThread second(stack, [&] { ranOn = std::this_thread::get_id(); });
    second.join();
    EXPECT_EQ(stack == UNMAPPABLE, ranOn == std::this_thread::get_id());

    SecondThread failing(stack, [] { throw std::runtime_error("task failed"); });
    EXPECT_THROW(failing.join(), std::runtime_error);
  }
}

// A thread left unjoined is waited for when it goes, so that its task never outlives what it uses.
TEST(SecondThread, WaitsForItsTaskWhenDestroyed) {
  int done = 0;
  {
    SecondThread second(std::size_t{256} << 10, [&] { done = 1; });
  }
  EXPECT_EQ(1, done);
}

}  // namespace
}  // namespace quenvara
