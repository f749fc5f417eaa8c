#!/usr/bin/env bash
# Sets everything up, builds, and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

jobs=$(nproc)
# The shipped program, as run.sh builds it: its end-to-end tests run against exactly this binary.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUENVARA_BUILD_TESTS=ON >/dev/null
cmake --build build -j"$jobs"
# Everything again with AddressSanitizer and UndefinedBehaviorSanitizer: every test runs here.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUENVARA_SANITIZERS=address,undefined >/dev/null
cmake --build build-asan -j"$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
(cd build && ctest --output-on-failure -j"$jobs" -L e2e) || status=1
(cd build-asan && ctest --output-on-failure -j"$jobs") || status=1
exit "$status"
