// What this processor can do, for the few paths written for one instruction set, and how many of
// its cores this process may run on. Each feature's answer is false where the program is not built
// for x86-64.
#pragma once

namespace quenvara {

bool cpuHasSsse3();
// AVX-512F, BW and VBMI.
bool cpuHasAvx512Vbmi();
// AVX-512F and IFMA.
bool cpuHasAvx512Ifma();

// The cores this process may run on (its CPU affinity mask), at least 1.
unsigned usableCores();

}  // namespace quenvara
