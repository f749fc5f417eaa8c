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
// its peak: the key text, the key number, the base-6 digits (about 3.1 a byte) and GMP's scratch
// space for the conversion. Measured with bench/key_memory (build-bench/bench/key_memory), which
// prints the need for several sizes beside the bound below; at this factor the bound is about 1.3
// times the largest measured need. Anyone who changes the conversions in src/cube/ or src/keys/
// runs it again and raises the factor if a measured need comes near the bound.
inline constexpr double KEY_PATH_BYTES_PER_KEY_BYTE = 16;
// What any key needs beside that: allocator rounding, GMP's small temporaries, the digest.
inline constexpr std::size_t KEY_PATH_FIXED_BYTES = std::size_t{1} << 20;

// The most memory the key path may take for a key text of keyTextBytes bytes.
std::size_t cubeHashMemoryBound(std::size_t keyTextBytes);

// The process's data segment in use now, in bytes: what RLIMIT_DATA is checked against.
std::size_t dataSegmentInUse();

// How many more bytes the process may map under RLIMIT_DATA and RLIMIT_AS; SIZE_MAX when neither is
// set.
std::size_t memoryLeft();

// Whether get or delete can decode and hash accessKey within the memory the session may still use.
// Short keys are always fine and cost no look at the process's state.
bool keyFitsMemory(std::string_view accessKey);

}  // namespace quenvara
