#include "platform/process_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "child_report.h"

namespace quenvara {
namespace {

constexpr std::size_t MIB = std::size_t{1} << 20;

// A private writable mapping is data segment, whether or not its pages have been touched.
TEST(ProcessMemory, DataSegmentCountsAPrivateMapping) {
  const std::size_t before = dataSegmentInUse();
  void* block =
      ::mmap(nullptr, 64 * MIB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, block);
  const std::size_t during = dataSegmentInUse();
  ASSERT_EQ(0, ::munmap(block, 64 * MIB));
  EXPECT_GE(during, before + 64 * MIB);
}

// The process's VmSize, read here independently of the code under test; 0 where it cannot be read.
std::size_t addressSpaceInUse() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  std::size_t kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "VmSize: %zu kB", &kib) == 1) break;
  std::fclose(status);
  return kib * 1024;
}

// Lowers the soft limit of resource to bytes, keeping the hard one.
bool limitTo(int resource, std::size_t bytes) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0) return false;
  if (limit.rlim_max != RLIM_INFINITY && bytes > limit.rlim_max) return false;
  limit.rlim_cur = bytes;
  return ::setrlimit(resource, &limit) == 0;
}

// memoryLeft() in a child whose limits are its use plus a margin, so that the parent's stay as
// they are: the margin under RLIMIT_DATA alone, then the smaller margin of a tighter RLIMIT_AS.
TEST(ProcessMemory, MemoryLeftIsTheTighterLimitLessTheUse) {
  const std::string report = reportFromChild([]() -> std::string {
    if (!limitTo(RLIMIT_DATA, dataSegmentInUse() + 256 * MIB)) ::_exit(2);
    const std::size_t underData = memoryLeft();
    const std::size_t address = addressSpaceInUse();
    if (address == 0 || !limitTo(RLIMIT_AS, address + 128 * MIB)) ::_exit(2);
    const std::size_t underBoth = memoryLeft();
    return std::to_string(underData) + " " + std::to_string(underBoth);
  });
  ASSERT_FALSE(report.empty()) << "the child could not set limits";
  std::size_t underData = 0, underBoth = 0;
  ASSERT_EQ(2, std::sscanf(report.c_str(), "%zu %zu", &underData, &underBoth));
  // Between reading its use and asking, the child maps a few pages at most.
  EXPECT_LE(underData, 256 * MIB);
  EXPECT_GE(underData, 255 * MIB);
  EXPECT_LE(underBoth, 128 * MIB);
  EXPECT_GE(underBoth, 127 * MIB);
}

}  // namespace
}  // namespace quenvara
