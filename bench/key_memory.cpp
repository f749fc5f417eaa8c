// key_memory [KEY_TEXT_BYTES...]: measures how much memory the key path (decodeHexKey, then
// cubeHash) needs, as the growth of the data segment that RLIMIT_DATA limits, for keys of the given
// sizes in bytes of key text, each way of writing the key number in base 6: by GMP's conversion,
// beside cubeHashMemoryBound, the estimate that get and delete check before they start, and by the
// tree of shared inverses, beside cubeHashTreeMemoryBound, which the memory left must cover before
// cubeHash takes it. Run it after any change to the conversions in src/bignum/ or src/keys/: every
// measured need must stay below its bound, or the bound's factor must grow. The tree runs in the
// shape this process gets: two threads where it may use two cores (taskset -c 0 measures one).
//
// Each try runs in a child process under a data limit of its current use plus a budget; the
// smallest budget under which the hash completes is found by bisection. A budget too small ends the
// child by GMP's abort or by std::bad_alloc, and either counts as too small.
#include "keys/key_memory.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
  if (sizes.empty()) sizes = {1 << 16, 1 << 17, 1 << 18, 1 << 20, 1 << 21, 1 << 22};
  const struct {
    const char* name;
    quenvara::Base6Way way;
    std::size_t (*bound)(std::size_t);
  } WAYS[] = {{"GMP", quenvara::Base6Way::GMP, quenvara::cubeHashMemoryBound},
              {"tree", quenvara::Base6Way::TREE, quenvara::cubeHashTreeMemoryBound}};
  std::printf("%u core(s) usable\n", quenvara::usableCores());
  std::printf("%12s %5s %14s %14s %8s %8s\n", "key bytes", "way", "needed", "bound", "need/key",
              "margin");
  bool held = true;
  for (std::size_t size : sizes) {
    const std::string word = randomHexWord(size);
    for (const auto& way : WAYS) {
      std::size_t low = 0, high = 64 * size + (std::size_t{64} << 20);
      // To within 1/64 of the answer.
      while (high - low > high / 64) {
        const std::size_t middle = low + (high - low) / 2;
        (completes(word, way.way, middle) ? high : low) = middle;
      }
      const std::size_t bound = way.bound(size);
      std::printf("%12zu %5s %14zu %14zu %8.2f %8.2f\n", size, way.name, high, bound,
                  static_cast<double>(high) / static_cast<double>(size),
                  static_cast<double>(bound) / static_cast<double>(high));
      held = held && bound >= high;
    }
  }
  std::puts(held ? "the bounds hold for every size" : "A BOUND IS TOO LOW");
  return held ? 0 : 1;
}
