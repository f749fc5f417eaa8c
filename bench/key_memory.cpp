// key_memory [KEY_TEXT_BYTES...]: measures how much memory the key path (decodeHexKey, then
// cubeHash) needs, as the growth of the data segment that RLIMIT_DATA limits, for keys of the given
// sizes in bytes of key text, each way of writing the key number in base 6: by GMP's conversion,
// beside cubeHashMemoryBound, the estimate that get and delete check before they start, and by the
// tree of shared inverses, beside cubeHashTreeMemoryBound, which the memory left must cover before
// cubeHash takes it. Run it after any change to the conversions in src/bignum/ or src/keys/: every
// measured need must stay below its bound, or the bound's factor must grow. The tree runs in the
// shape this process gets: two threads where it may use two cores (taskset -c 0 measures one).
// Last, for each way, the range of its need per byte of key text, the most of it beyond the bound's
// fixed part beside the bound's factor in keys/key_memory.h, and the least margin of bound over
// need.
//
// The tree's need is not smooth in the key's length: a transform's length is a power of two, so its
// tables and scratch grow in steps with the longest product. The default sizes include 1150000 and
// 2400000 bytes, where its need per byte has been highest. With two threads the peak also moves
// with their timing from one run to the next; run it more than once to see by how much.
//
// Each try runs in a child process under a data limit of its current use plus a budget; the
// smallest budget under which the hash completes is found by bisection. A budget too small ends the
// child by GMP's abort or by std::bad_alloc, and either counts as too small.
#include "keys/key_memory.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bignum/base6_tree.h"
#include "keys/cube_hash.h"
#include "keys/hex_key.h"
#include "platform/cpu_features.h"
#include "platform/process_memory.h"

namespace {

std::string randomHexWord(std::size_t keyTextBytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string word(2 * keyTextBytes, '0');
  std::uint64_t state = 0x2545f4914f6cdd1d;
  for (char& digit : word) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    digit = HEX[state >> 60];
  }
  if (!word.empty()) word.front() = 'f';  // every digit significant
  return word;
}

// Whether the key path completes for word when the data segment may grow by budget bytes.
bool completes(const std::string& word, quenvara::Base6Way way, std::size_t budget) {
  const pid_t child = ::fork();
  if (child == 0) {
    const std::size_t used = quenvara::dataSegmentInUse();
    const rlimit limit{used + budget, used + budget};
    if (::setrlimit(RLIMIT_DATA, &limit) != 0) ::_exit(2);
    // GMP's abort message is expected for budgets that are too small.
    std::freopen("/dev/null", "w", stderr);
    try {
      const std::string digest = quenvara::cubeHash(quenvara::decodeHexKey(word), way);
      ::_exit(digest.size() >= 65 ? 0 : 1);
    } catch (...) {
      ::_exit(3);
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty())
    sizes = {1 << 16, 1 << 17, 1 << 18, 1 << 20, 1150000, 1 << 21, 2400000, 1 << 22};
  struct Way {
    const char* name;
    quenvara::Base6Way way;
    std::size_t (*bound)(std::size_t);
    double factor;  // the bound's factor in keys/key_memory.h
    // Over the sizes at which the way's own conversion ran (the tree only from BASE6_TREE_BITS):
    // the least and the most need per byte of key text, the most beyond the bound's fixed part
    // (the factor that would have held), and the least ratio of bound to need.
    bool ran = false;
    double leastPerByte = 0, mostPerByte = 0, mostBeyondFixed = 0, leastMargin = 0;
  };
  Way WAYS[] = {{"GMP", quenvara::Base6Way::GMP, quenvara::cubeHashMemoryBound,
                 quenvara::KEY_PATH_BYTES_PER_KEY_BYTE},
                {"tree", quenvara::Base6Way::TREE, quenvara::cubeHashTreeMemoryBound,
                 quenvara::KEY_PATH_TREE_BYTES_PER_KEY_BYTE}};
  std::printf("%u core(s) usable: the tree runs on %u thread(s)\n", quenvara::usableCores(),
              quenvara::defaultBase6Tree().threads);
  std::printf("%12s %5s %14s %14s %8s %8s\n", "key bytes", "way", "needed", "bound", "need/key",
              "margin");
  bool held = true;
  for (std::size_t size : sizes) {
    const std::string word = randomHexWord(size);
    for (auto& way : WAYS) {
      std::size_t low = 0, high = 64 * size + (std::size_t{64} << 20);
      // To within 1/64 of the answer.
      while (high - low > high / 64) {
        const std::size_t middle = low + (high - low) / 2;
        (completes(word, way.way, middle) ? high : low) = middle;
      }
      const std::size_t bound = way.bound(size);
      const double perByte = static_cast<double>(high) / static_cast<double>(size);
      const double margin = static_cast<double>(bound) / static_cast<double>(high);
      std::printf("%12zu %5s %14zu %14zu %8.2f %8.2f\n", size, way.name, high, bound, perByte,
                  margin);
      held = held && bound >= high;
      // Below the threshold the tree's way is GMP's conversion: the row above says nothing of the
      // tree.
      if (way.way == quenvara::Base6Way::TREE && 8 * size < quenvara::BASE6_TREE_BITS) continue;
      const std::size_t fixed = way.bound(0);
      const double beyondFixed =
          high > fixed ? static_cast<double>(high - fixed) / static_cast<double>(size) : 0;
      if (!way.ran) {
        way.ran = true;
        way.leastPerByte = way.mostPerByte = perByte;
        way.mostBeyondFixed = beyondFixed;
        way.leastMargin = margin;
      }
      way.leastPerByte = std::min(way.leastPerByte, perByte);
      way.mostPerByte = std::max(way.mostPerByte, perByte);
      way.mostBeyondFixed = std::max(way.mostBeyondFixed, beyondFixed);
      way.leastMargin = std::min(way.leastMargin, margin);
    }
  }
  std::printf("\n%5s %16s %14s %8s %15s %13s\n", "way", "need/key", "beyond fixed", "factor",
              "factor/beyond", "least margin");
  for (const auto& way : WAYS) {
    if (!way.ran) {
      std::printf("%5s: no size long enough to measure it\n", way.name);
      continue;
    }
    std::printf("%5s %7.2f to %5.2f %14.2f %8.2f %15.2f %13.2f\n", way.name, way.leastPerByte,
                way.mostPerByte, way.mostBeyondFixed, way.factor, way.factor / way.mostBeyondFixed,
                way.leastMargin);
  }
  std::puts("need/key: the least and the most need per byte of key text; beyond fixed: the most");
  std::puts("need per byte above the bound's fixed part (a MiB, and for the tree the second");
  std::puts("thread's stack), which the factor must exceed; least margin: the least bound / need.");
  std::puts("The tree's figures are over the sizes from BASE6_TREE_BITS on, where it runs.");
  std::puts(held ? "the bounds hold for every size" : "A BOUND IS TOO LOW");
  return held ? 0 : 1;
}
