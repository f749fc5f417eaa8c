// The memory that a key costs, known before any of it is spent.
//
// GMP cannot hand a failed allocation back to its caller: it prints "GNU MP: Cannot allocate
// memory" and aborts the process, and an exception thrown from its allocation functions leaves it
// in an undefined state. So a key whose decoding and hashing would not fit the memory the session
// may still use must be refused before the first GMP call. The need grows linearly with the key's
// length; its factor is measured, not derived, and this file is the one place that holds it.
#pragma once

#include <cstddef>
#include <string_view>

namespace quenvara {

// The data-segment growth that decodeHexKey followed by cubeHash needs, per byte of key text, at
// its peak, with the key number written in base 6 by GMP's conversion: the key text, the key
// number, the base-6 digits (about 3.1 a byte: log 256 / log 6) and GMP's scratch space for the
// conversion. The factor must stay above every need that bench/key_memory
// (build-bench/bench/key_memory) measures, with room to spare: it prints each need beside its
// bound, and the largest need per byte beside this factor. Anyone who changes the conversions in
// src/bignum/ or src/keys/ runs it again and raises a factor if a measured need comes near its
// bound.
inline constexpr double KEY_PATH_BYTES_PER_KEY_BYTE = 16;
// The same with the base-6 digits written by the tree of shared inverses (bignum/base6_tree.h): its
// powers of 3, their inverses and each width's remainders are held at once, and with two threads
// both threads' parts and temporaries and the second thread's stack; the turns are made leaf by
// leaf, with no array of digits; where the long widths multiply by transforms, their tables of
// roots and each thread's scratch for the longest product come on top, and since a transform's
// length is a power of two, that part moves with how far the longest product lies above one. With
// two threads the peak also moves with their timing from one run to the next. Measured by
// bench/key_memory as above, in the shape the process gets (one thread under taskset -c 0); the
// second thread's stack, which a short key's need is mostly made of, comes on top of the factor.
// get and delete check only the bound above, so no key is refused for the tree's sake: cubeHash
// takes the tree where the memory left covers this bound, and GMP's conversion otherwise.
inline constexpr double KEY_PATH_TREE_BYTES_PER_KEY_BYTE = 32;
// What any key needs beside that: allocator rounding, GMP's small temporaries, the digest.
inline constexpr std::size_t KEY_PATH_FIXED_BYTES = std::size_t{1} << 20;

// The most memory the key path may take for a key text of keyTextBytes bytes.
std::size_t cubeHashMemoryBound(std::size_t keyTextBytes);

// The same with the tree.
std::size_t cubeHashTreeMemoryBound(std::size_t keyTextBytes);

// Whether get or delete can decode and hash accessKey within the memory the session may still use.
// Short keys are always fine and cost no look at the process's state.
bool keyFitsMemory(std::string_view accessKey);

// What the key path's heap grows to at its start, per byte of key text: a little below what GMP's
// conversion takes and what the tree takes with two threads, and well within the bound checked
// for every key, so that growing never asks for more than the session was found to have left.
inline constexpr double KEY_PATH_HEAP_BYTES_PER_KEY_BYTE = 11;

// Holds the memory allocator to a long key's way while it lives. By default glibc maps every large
// block anew and the kernel faults in each of its 4 KiB pages on first touch, which on a virtual
// machine is a large part of a long key's whole get. Here the key path's
// blocks come from the one heap, grown at the start to about what the path takes, its pages mapped
// in by one call each and, where the kernel allows it (transparent huge pages in "madvise" mode or
// "always"), 2 MiB large; what is freed stays there for the next block, and both threads of the
// conversion share the heap. At its end the heap gives back what it holds free and glibc's default
// thresholds return; a session has no other threads, so one arena stays the rule. Short keys leave
// the allocator alone.
class KeyPathHeap {
 public:
  explicit KeyPathHeap(std::size_t keyTextBytes);
  ~KeyPathHeap();
  KeyPathHeap(const KeyPathHeap&) = delete;
  KeyPathHeap& operator=(const KeyPathHeap&) = delete;

 private:
  bool held_ = false;
};

// Whether the memory the process may still use covers the whole key path by the tree for a key text
// of keyTextBytes bytes. cubeHash asks once the key text is decoded and its number made, so those
// are counted twice: on the safe side.
bool treeFitsMemory(std::size_t keyTextBytes);

}  // namespace quenvara
