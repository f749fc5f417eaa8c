#include "keys/key_memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "child_report.h"
#include "keys/cube_hash.h"
#include "platform/process_memory.h"

namespace quenvara {
namespace {

constexpr std::size_t MIB = std::size_t{1} << 20;

// Long enough for the tree to pay (its number has more than 2^21 bits), every byte significant.
std::string longKeyText() {
  std::mt19937 random(20);
  std::string text(300000, '\0');
  for (char& byte : text) byte = static_cast<char>(random());
  text.back() = '\x01';
  return text;
}

// What a child whose data segment may grow by budget bytes found: whether the tree's bound fitted,
// then the digest of text the given way, one line each. Empty where the child did not end by
// itself with status 0: GMP's abort for want of memory ends it by SIGABRT.
std::string hashUnderBudget(const std::string& text, std::size_t budget,
                            Base6Way way = Base6Way::BY_MEMORY_LEFT) {
  return reportFromChild([&]() -> std::string {
    const std::size_t used = dataSegmentInUse();
    const rlimit limit{used + budget, used + budget};
    if (::setrlimit(RLIMIT_DATA, &limit) != 0) ::_exit(2);
    return (treeFitsMemory(text.size()) ? "tree\n" : "GMP\n") + cubeHash(text, way) + "\n";
  });
}

// The tree needs more memory than GMP's conversion. A long key takes it only where the memory left
// covers its bound; with less, down to the bound that get and delete check, GMP's conversion runs
// instead, completes, and gives the same digest.
TEST(KeyMemory, TreeOnlyWhereTheMemoryLeftCoversIt) {
  if (QUENVARA_SANITIZED) GTEST_SKIP() << "a sanitizer's allocator needs more than the key path";
  const std::string text = longKeyText();
  const std::string treeDigest = cubeHash(text, Base6Way::TREE);
  const std::size_t gmpBound = cubeHashMemoryBound(text.size());
  const std::size_t treeBound = cubeHashTreeMemoryBound(text.size());
  ASSERT_LT(gmpBound + MIB, treeBound);
  const struct {
    const char* what;
    std::size_t budget;
    const char* way;
  } CASES[] = {
      // Room for the key number, made before the choice.
      {"the tree's bound and more", treeBound + 4 * MIB, "tree"},
      {"just short of the tree's bound", treeBound - MIB, "GMP"},
      {"GMP's bound", gmpBound, "GMP"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(std::string(c.way) + "\n" + treeDigest + "\n", hashUnderBudget(text, c.budget));
  }
}

// A long key's heap grows at its start and gives everything back at its end: a session that kept
// it would find that much less memory left for every later key and line. In a child, since the
// heap's settings are the process's.
TEST(KeyMemory, KeyPathHeapGivesItsMemoryBack) {
  if (QUENVARA_SANITIZED) GTEST_SKIP() << "a sanitizer's allocator keeps a heap of its own";
  const std::string report = reportFromChild([]() -> std::string {
    const std::size_t before = dataSegmentInUse();
    std::size_t grown = 0;
    {
      const KeyPathHeap heap(4 * MIB);
      grown = dataSegmentInUse() - before;
      // Blocks as the key path takes them, each written through.
      std::vector<std::string> blocks;
      for (std::size_t size = MIB; size <= 12 * MIB; size += MIB) blocks.emplace_back(size, 'k');
    }
    const std::size_t after = dataSegmentInUse();
    return std::to_string(grown / MIB) + " " +
           std::to_string(after > before ? (after - before) / MIB : 0);
  });
  ASSERT_FALSE(report.empty());
  std::size_t grownMib = 0, keptMib = 0;
  ASSERT_EQ(2, std::sscanf(report.c_str(), "%zu %zu", &grownMib, &keptMib));
  EXPECT_GE(grownMib, 32u) << "the heap did not grow for a 4 MiB key";
  EXPECT_EQ(0u, keptMib) << "MiB kept after the key path";
}

}  // namespace
}  // namespace quenvara
