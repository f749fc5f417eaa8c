// How much memory this process uses and may still use, as the kernel counts it against the
// process's limits (RLIMIT_DATA and RLIMIT_AS). Both are read with plain system calls into a buffer
// on the stack, so that they can be asked when memory is short.
#pragma once

#include <cstddef>

namespace quenvara {

// The process's data segment in use now, in bytes: what RLIMIT_DATA is checked against.
std::size_t dataSegmentInUse();

// How many more bytes the process may map under RLIMIT_DATA and RLIMIT_AS; SIZE_MAX when neither is
// set.
std::size_t memoryLeft();

}  // namespace quenvara
