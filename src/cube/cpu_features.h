// What this processor can do, for the few paths written for one instruction set. Each answer is
// false where the program is not built for x86-64.
#pragma once

namespace quenvara {

bool cpuHasSsse3();
// AVX-512F, BW and VBMI.
bool cpuHasAvx512Vbmi();
// AVX-512F and IFMA.
bool cpuHasAvx512Ifma();

}  // namespace quenvara
