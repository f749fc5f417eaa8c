#include "keys/key_memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>

#include "bignum/base6_tree.h"
#include "keys/hex_key.h"
#include "platform/process_memory.h"

namespace quenvara {
namespace {

constexpr std::size_t UNLIMITED = std::numeric_limits<std::size_t>::max();

// Keys of up to this many bytes of key text need far less than any sensible limit leaves.
constexpr std::size_t SMALL_KEY_BYTES = 4096;

std::size_t keyPathBound(double bytesPerKeyByte, std::size_t keyTextBytes) {
  const double need = bytesPerKeyByte * static_cast<double>(keyTextBytes);
  if (need >= static_cast<double>(UNLIMITED - KEY_PATH_FIXED_BYTES)) return UNLIMITED;
  return static_cast<std::size_t>(need) + KEY_PATH_FIXED_BYTES;
}

bool boundFitsMemory(std::size_t bound) {
  return bound != UNLIMITED && bound <= memoryLeft();
}

}  // namespace

std::size_t cubeHashMemoryBound(std::size_t keyTextBytes) {
  return keyPathBound(KEY_PATH_BYTES_PER_KEY_BYTE, keyTextBytes);
}

std::size_t cubeHashTreeMemoryBound(std::size_t keyTextBytes) {
  const std::size_t bound = keyPathBound(KEY_PATH_TREE_BYTES_PER_KEY_BYTE, keyTextBytes);
  // The second thread's stack counts whole, whatever the key's length.
  const std::size_t stack = Base6Tree{}.helperStack;
  return bound >= UNLIMITED - stack ? UNLIMITED : bound + stack;
}

bool keyFitsMemory(std::string_view accessKey) {
  const std::size_t keyBytes = decodedKeySize(accessKey);
  return keyBytes <= SMALL_KEY_BYTES || boundFitsMemory(cubeHashMemoryBound(keyBytes));
}

namespace {

// Below this much key text the path's blocks are few and small.
constexpr std::size_t HEAP_KEY_BYTES = std::size_t{256} << 10;
// glibc serves blocks below its mmap threshold from the heap, and takes no threshold above
// 32 MiB on 64-bit machines; the heap grows in blocks below it.
constexpr std::size_t HEAP_BLOCK = std::size_t{16} << 20;
constexpr std::size_t LARGEST_THRESHOLD = std::size_t{32} << 20;
constexpr std::size_t MOST_BLOCKS = 64;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
constexpr std::uintptr_t PAGE = 4096;
// glibc's documented defaults (mallopt(3)).
constexpr int DEFAULT_THRESHOLD = 128 * 1024;

// Asks for huge pages over the whole 2 MiB pages of [start, start + size), and maps in all of its
// pages at once. Where the kernel has no huge pages to give, the pages stay small; where it cannot
// map ahead (before Linux 5.14), the path's writes fault them in: nothing to report either way.
void prepareBlock(std::uintptr_t start, std::size_t size) {
  const std::uintptr_t first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t end = (start + size) & ~(HUGE_PAGE - 1);
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  const std::uintptr_t page = start & ~(PAGE - 1);
  (void)::madvise(reinterpret_cast<void*>(page), start + size - page, MADV_POPULATE_WRITE);
#endif
}

}  // namespace

KeyPathHeap::KeyPathHeap(std::size_t keyTextBytes) {
  if (keyTextBytes < HEAP_KEY_BYTES) return;
  held_ = true;
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGEST_THRESHOLD));
  ::mallopt(M_TRIM_THRESHOLD, INT_MAX);
  const double wanted = KEY_PATH_HEAP_BYTES_PER_KEY_BYTE * static_cast<double>(keyTextBytes);
  const std::size_t growth = wanted >= static_cast<double>(MOST_BLOCKS * HEAP_BLOCK)
                                 ? MOST_BLOCKS * HEAP_BLOCK
                                 : static_cast<std::size_t>(wanted);
  // Blocks taken and freed at once leave the heap grown, its pages mapped in, huge where the
  // kernel gives them. A block that cannot be had (the session's limit) ends the growing.
  std::array<void*, MOST_BLOCKS> blocks{};
  std::size_t taken = 0;
  for (std::size_t grown = 0; taken < blocks.size() && grown < growth; ++taken) {
    const std::size_t size = std::min(HEAP_BLOCK, growth - grown);
    void* block = std::malloc(size);
    if (block == nullptr) break;
    blocks[taken] = block;
    grown += size;
    prepareBlock(reinterpret_cast<std::uintptr_t>(block), size);
  }
  while (taken > 0) std::free(blocks[--taken]);
}

KeyPathHeap::~KeyPathHeap() {
  if (!held_) return;
  ::mallopt(M_MMAP_THRESHOLD, DEFAULT_THRESHOLD);
  ::mallopt(M_TRIM_THRESHOLD, DEFAULT_THRESHOLD);
  ::malloc_trim(0);
}

bool treeFitsMemory(std::size_t keyTextBytes) {
  return boundFitsMemory(cubeHashTreeMemoryBound(keyTextBytes));
}

}  // namespace quenvara
