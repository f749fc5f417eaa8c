#include "store/listing.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "console/text.h"
#include "platform/process_memory.h"
#include "store/files.h"
#include "store/staging.h"

namespace quenvara {
namespace {

__extension__ using Wide = unsigned __int128;

// Both halves of the 128-bit product, folded: the mixing step of the name hash.
std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
  const Wide product = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// A 64-bit hash of entry names under a key drawn for each listing, so that nobody can choose
// names that meet in it. Two names that still met would only trade places in the second pass.
class NameHash {
 public:
  NameHash() {
    if (::getrandom(key_, sizeof key_, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof key_)) {
      // No entropy yet (early boot): the clock still varies from one listing to the next.
      const auto now =
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      key_[0] = now ^ 0x243F6A8885A308D3u;
      key_[1] = fold(now, 0x13198A2E03707344u);
    }
  }

  std::uint64_t operator()(std::string_view name) const {
    constexpr std::uint64_t SPREAD = 0x9E3779B97F4A7C15u;
    std::uint64_t hash = key_[0] ^ (name.size() * SPREAD);
    while (name.size() >= 8) {
      std::uint64_t word;
      std::memcpy(&word, name.data(), 8);
      hash = fold(hash ^ word, key_[1] ^ SPREAD);
      name.remove_prefix(8);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, name.data(), name.size());
    hash = fold(hash ^ tail, key_[1] ^ SPREAD);
    return fold(hash, SPREAD);
  }

 private:
  std::uint64_t key_[2];
};

// Names are held in blocks of this size, so that holding more never copies what is held.
constexpr std::size_t HELD_BLOCK_BYTES = std::size_t{1} << 20;
// Names up to this many bytes (a thousand digests) are held without a look at the memory left, in
// a first block of this size.
constexpr std::size_t SMALL_LISTING_BYTES = std::size_t{64} << 10;

template <typename Visit>
void forEachHeld(const std::vector<std::string>& held, Visit visit) {
  for (const std::string& block : held)
    for (std::size_t start = 0; start < block.size();) {
      const std::size_t end = block.find('\0', start);
      visit(std::string_view(block).substr(start, end - start));
      start = end + 1;
    }
}

void replyListError(Console& console, const std::string& directory, std::error_code error) {
  console.replyLine("Error: cannot list the store " + quoteString(directory) + ": " +
                    errorReason(error));
}

void replyCount(Console& console, std::size_t count) {
  console.replyLine(std::to_string(count) + " items in database:");
}

// The second pass over a large store: each entry of the first pass once, by its hash, then an
// empty line for each one that could not be found.
// REQUIRES: hashes sorted, printed as many as hashes and all false.
void printSecondPass(const std::string& directory, Console& console,
                     const std::vector<std::uint64_t>& hashes, std::vector<bool>& printed,
                     const NameHash& hash) {
  std::size_t left = hashes.size();
  DirectoryReader reader;
  std::string_view name;
  if (!reader.open(directory)) {
    while (left > 0 && !console.failed() && reader.next(name)) {
      const std::uint64_t value = hash(name);
      auto at = std::lower_bound(hashes.begin(), hashes.end(), value);
      for (; at != hashes.end() && *at == value; ++at) {
        const auto index = static_cast<std::size_t>(at - hashes.begin());
        if (printed[index]) continue;
        printed[index] = true;
        --left;
        console.replyLine(name);
        break;
      }
    }
  }
  for (; left > 0 && !console.failed(); --left) console.replyLine("");
}

}  // namespace

void writeListing(const std::string& directory, Console& console, const ListingOptions& options) {
  DirectoryReader reader;
  if (std::error_code error = reader.open(directory))
    return replyListError(console, directory, error);
  // The names, each ended by a NUL (which no name holds), in blocks that are never moved, while
  // they fit the budget; then only their hashes. A small store's names fit without asking how
  // much memory is left, and its listing draws no key for the hash.
  std::size_t budget = std::min(options.heldNamesBudget, SMALL_LISTING_BYTES);
  bool budgetKnown = budget < SMALL_LISTING_BYTES;
  std::optional<NameHash> hash;
  std::vector<std::string> held;
  std::size_t heldBytes = 0;
  bool holding = true;
  std::vector<std::uint64_t> hashes;
  std::size_t count = 0;
  std::string_view name;
  while (reader.next(name)) {
    ++count;
    if (holding && heldBytes + name.size() + 1 > budget && !budgetKnown) {
      budget = std::min(options.heldNamesBudget, memoryLeft() / 4);
      budgetKnown = true;
    }
    if (holding && heldBytes + name.size() + 1 <= budget) {
      if (held.empty() || held.back().size() + name.size() + 1 > held.back().capacity()) {
        held.emplace_back();
        held.back().reserve(
            std::min(HELD_BLOCK_BYTES, held.size() == 1 ? SMALL_LISTING_BYTES : budget));
      }
      held.back().append(name).push_back('\0');
      heldBytes += name.size() + 1;
      continue;
    }
    if (holding) {
      holding = false;
      hash.emplace();
      forEachHeld(held, [&](std::string_view heldName) { hashes.push_back((*hash)(heldName)); });
      std::vector<std::string>().swap(held);
    }
    hashes.push_back((*hash)(name));
  }
  // Nothing is printed when the first pass fails: the listing is an Error line alone.
  if (reader.error()) return replyListError(console, directory, reader.error());
  // Everything the second pass needs is had before the count line goes out: running out of memory
  // after it would leave the count without its lines.
  std::vector<bool> printed;
  if (!holding) {
    std::sort(hashes.begin(), hashes.end());
    printed.resize(hashes.size());
  }
  replyCount(console, count);
  if (holding) {
    forEachHeld(held, [&](std::string_view heldName) {
      if (!console.failed()) console.replyLine(heldName);
    });
  } else {
    if (options.betweenPasses) options.betweenPasses();
    printSecondPass(directory, console, hashes, printed, *hash);
  }
  // The listing is the one command that reads the whole directory anyway.
  clearLeftovers(directory, reader.staging());
}

}  // namespace quenvara
