#!/usr/bin/env bash
# Sets everything up, builds, and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" \
  "${SYSTEM_TEST_PACKAGES[@]}"

jobs=$(nproc)
# The shipped program, as run.sh builds it: its end-to-end tests run against exactly this binary.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUENVARA_BUILD_TESTS=ON >/dev/null
cmake --build build -j"$jobs"
# Everything again with AddressSanitizer and UndefinedBehaviorSanitizer: every test runs here.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUENVARA_SANITIZERS=address,undefined >/dev/null
cmake --build build-asan -j"$jobs"
# The fuzz targets, with clang's libFuzzer in a build of their own; each fuzzes for a short, bounded
# time (QUENVARA_FUZZ_SECONDS) from the committed seeds and the inputs that once failed.
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DQUENVARA_BUILD_TESTS=OFF -DQUENVARA_BUILD_FUZZERS=ON \
  -DQUENVARA_SANITIZERS=address,undefined >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_text fuzz_keys fuzz_session

# The Debian package, checked by lintian; the booted-system test installs exactly this file.
./package.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
(cd build && ctest --output-on-failure -j"$jobs" -L e2e) || status=1
# Hosts sharing one store on GlusterFS volumes on loopback (two hosts on one brick; three hosts on
# three bricks, with bricks killed, paused and cut off), alone: they load both cores themselves.
(cd build && ctest --output-on-failure -L cluster) || status=1
(cd build-fuzz/fuzz && ctest --output-on-failure -j"$jobs") || status=1
(cd build-asan && ctest --output-on-failure -j"$jobs" -LE system) || status=1
# The package in a booted Debian 12 (its root is made once and cached in /var/cache/quenvara-test).
(cd build && ctest --output-on-failure -L system) || status=1
exit "$status"
