#include "platform/cpu_features.h"

#include <sched.h>

#include <algorithm>

// The C library reads the processor's features while the program loads, so asking it is a lookup.
// __builtin_cpu_supports would add a start-up constructor that runs cpuid again, and cpuid traps to
// the hypervisor in a virtual machine: that made a whole short session a tenth slower. (The
// library's header is C, which only GCC also accepts as C++; clang builds take the builtin.)
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUENVARA_X86 1
#if !defined(__clang__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define QUENVARA_CPU_FEATURES_FROM_LIBC 1
#else
#define QUENVARA_CPU_FEATURES_FROM_LIBC 0
#endif
#else
#define QUENVARA_X86 0
#endif

namespace quenvara {

bool cpuHasSsse3() {
#if !QUENVARA_X86
  return false;
#elif QUENVARA_CPU_FEATURES_FROM_LIBC
  return CPU_FEATURE_ACTIVE(SSSE3);
#else
  return __builtin_cpu_supports("ssse3");
#endif
}

bool cpuHasAvx512Vbmi() {
#if !QUENVARA_X86
  return false;
#elif QUENVARA_CPU_FEATURES_FROM_LIBC
  return CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
         CPU_FEATURE_ACTIVE(AVX512_VBMI);
#else
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi");
#endif
}

bool cpuHasAvx512Ifma() {
#if !QUENVARA_X86
  return false;
#elif QUENVARA_CPU_FEATURES_FROM_LIBC
  return CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512_IFMA);
#else
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
#endif
}

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace quenvara
