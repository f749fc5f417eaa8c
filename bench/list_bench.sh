#!/usr/bin/env bash
# bench/list_bench.sh [BASELINE]: list of large stores, time and peak memory, beside BASELINE (a
# quenvara binary built from an earlier revision, e.g. main's; without it, the program alone), and
# whether each completes under the service's data limit (LimitDATA=64M).
#
#   git worktree add /tmp/q-main main && cmake -S /tmp/q-main -B /tmp/q-main/build \
#     -DCMAKE_BUILD_TYPE=Release && cmake --build /tmp/q-main/build --target quenvara
#   bench/list_bench.sh /tmp/q-main/build/quenvara
#
# Stores: 1,000,000 empty items with names of 255 bytes (listed in two passes), and 100,000 with
# digest names (held whole, one pass). Everything runs in a private mount namespace on a tmpfs
# /home, as bench.sh does; the outputs of the two programs are compared byte for byte first.
set -euo pipefail
cd "$(dirname "$0")/.."
build="build-bench"
baseline=${1:-}

if [ "${2:-}" != --in-namespace ]; then
  [ -z "$baseline" ] || baseline=$(realpath "$baseline")
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENVARA_BUILD_TESTS=OFF \
    -DQUENVARA_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build" -j2 --target quenvara make_inputs benchpair >/dev/null
  if [ "$(id -u)" -eq 0 ]; then
    namespace=(--mount --propagation private)
  else
    namespace=(--user --map-root-user --mount --propagation private)
  fi
  exec unshare "${namespace[@]}" -- "$0" "$baseline" --in-namespace
fi

mount -t tmpfs -o mode=0755 quenvara-list-bench /home
store=/home/orvik/cubes
mkdir -p "$store"
[ "$(findmnt -n -o SOURCE --target "$store")" = quenvara-list-bench ] ||
  { echo "list_bench.sh: $store is not on the private tmpfs; stopping" >&2; exit 1; }
results=$build/list-bench
mkdir -p "$results"
printf 'list\n' >"$results/list.txt"
program=$build/quenvara

echo "list: median wall time (ms) of the program, then the baseline, their ratio, and the peak resident"
echo "size of each (whole sessions; benchpair's columns)"
row() {
  local name=$1 rounds=$2
  if [ -n "$baseline" ]; then
    "$build/bench/benchpair" -n "$rounds" -c "$results" -i "$results/list.txt" "$name" \
      "$program" -- "$baseline"
  else
    "$build/bench/benchpair" -n "$rounds" -i "$results/list.txt" "$name" "$program"
  fi
}
limited() {
  local first
  first=$(prlimit --data=$((64 << 20)) "$1" <"$results/list.txt" | sed -n 2p)
  echo "  under a 64 MiB data limit, $2: ${first:0:60}"
}

"$build/bench/make_inputs" --fill "$store" 100000
row "list 100000 digests" 11
limited "$program" program
[ -z "$baseline" ] || limited "$baseline" baseline
find "$store" -mindepth 1 -delete

"$build/bench/make_inputs" --fill-long "$store" 1000000
row "list 1000000 x 255 B" 3
limited "$program" program
[ -z "$baseline" ] || limited "$baseline" baseline
