#!/usr/bin/env bash
# Builds Quenvara (Release) with its benchmarks into build-bench/ and runs each benchmark beside its
# floor, a small program in bench/ that does only the unavoidable part of the same work. Runs of the
# two alternate; each row shows the median wall time of both, their ratio and the peak resident
# size of each, and a summary checks the targets.
#
# Everything that touches the store runs in a private mount namespace whose /home is a fresh tmpfs,
# so the machine's real /home/orvik/cubes is never read or written.
set -euo pipefail
cd "$(dirname "$0")"
build="build-bench"
data=$build/bench-data

if [ "${1:-}" != --in-namespace ]; then
  source scripts/deps.sh
  install_missing "${BUILD_PACKAGES[@]}" gcc libbenchmark-dev util-linux mount e2fsprogs

  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENVARA_BUILD_TESTS=OFF \
    -DQUENVARA_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }

  # The inputs are the same every time; make them again only when their generator changed.
  if [ ! -e "$data/done" ] || [ "$build/bench/make_inputs" -nt "$data/done" ]; then
    rm -rf "$data"
    mkdir -p "$data"
    "$build/bench/make_inputs" "$data"
    touch "$data/done"
  fi

  if [ "$(id -u)" -eq 0 ]; then
    namespace=(--mount --propagation private)
  else
    namespace=(--user --map-root-user --mount --propagation private)
  fi
  if ! why=$(unshare "${namespace[@]}" -- true 2>&1); then
    echo "bench.sh: cannot make a private mount namespace (unshare ${namespace[*]}): $why" >&2
    echo "bench.sh: the benchmarks need one, so that the real store is never touched" >&2
    exit 1
  fi
  exec unshare "${namespace[@]}" -- "$0" --in-namespace
fi

# From here on: inside the private namespace.
mount -t tmpfs -o mode=0755 quenvara-bench-home /home
store=/home/orvik/cubes
mkdir -p "$store"
if [ "$(findmnt -n -o SOURCE --target "$store")" != quenvara-bench-home ]; then
  echo "bench.sh: $store is not on the private tmpfs; stopping" >&2
  exit 1
fi

program=$build/quenvara
bin=$build/bench
results=$build/bench-results
rm -rf "$results"
mkdir -p "$results"
tsv=$results/rows.tsv

# Every pair first runs once each with its output kept, and stops if the outputs differ.
pair() { "$bin/benchpair" -t "$tsv" -c "$results" "$@"; }
single() { "$bin/benchpair" -t "$tsv" "$@"; }

echo "Quenvara benchmarks: $(nproc) cores, $(uname -r), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "Times are medians of alternating runs of the program and its floor, in milliseconds; the"
echo "ratio is the median of each round's program/floor ratio (the two runs of a round are back to"
echo "back); peak is the largest resident size of any run (getrusage ru_maxrss)."
echo
printf '%-22s %12s %12s %7s %12s %12s\n' benchmark "program ms" "floor ms" ratio "peak prog" "peak floor"

pair -n 15 -r "$store" -i "$data/stream.txt" -j "$data/stream-floor.txt" \
  "command stream 50000" "$program" -- "$bin/floor_commands"

# The same commands where a sync reaches a disk: ext4 on a loop device in this namespace. A reported
# figure, not a target: it measures the disk as much as the program. The floor pays every sync the
# program pays, so what it shows is what the program adds to them.
head -n 2000 "$data/stream.txt" >"$data/stream-2k.txt"
head -n 2000 "$data/stream-floor.txt" >"$data/stream-2k-floor.txt"
rm -f "$build/ext4.img"
truncate -s 256M "$build/ext4.img"
mkfs.ext4 -q -F "$build/ext4.img"
mount -o loop "$build/ext4.img" "$store"
pair -n 3 -r "$store" -i "$data/stream-2k.txt" -j "$data/stream-2k-floor.txt" \
  "ext4: command stream 2000" "$program" -- "$bin/floor_commands"
umount "$store"
rm -f "$build/ext4.img"

# Long keys with every core this script may use (the program converts on two where it may), then
# with both programs bound to one core, where the program converts on one.
pair -n 15 -i "$data/key-64k.txt" "long key 64 KiB" "$program" -- "$bin/floor_longkey"
pair -n 11 -i "$data/key-1m.txt" "long key 1 MiB" "$program" -- "$bin/floor_longkey"
pair -n 5 -i "$data/key-8m.txt" "long key 8 MiB" "$program" -- "$bin/floor_longkey"
one_core=$(grep Cpus_allowed_list /proc/self/status | sed 's/.*:[[:space:]]*//; s/[-,].*//')
pair_one_core() { taskset -c "$one_core" "$bin/benchpair" -t "$tsv" -c "$results" "$@"; }
pair_one_core -n 15 -i "$data/key-64k.txt" "long key 64 KiB, 1 core" "$program" -- "$bin/floor_longkey"
pair_one_core -n 11 -i "$data/key-1m.txt" "long key 1 MiB, 1 core" "$program" -- "$bin/floor_longkey"
pair_one_core -n 5 -i "$data/key-8m.txt" "long key 8 MiB, 1 core" "$program" -- "$bin/floor_longkey"

"$bin/make_inputs" --fill "$store" 100000
pair -n 21 -i "$data/list.txt" "list 100000" "$program" -- "$bin/floor_commands"
find "$store" -mindepth 1 -delete

pair -n 301 -i "$data/exit.txt" "start-up" "$program" -- "$bin/floor_startup"

single -n 3 -r "$store" -i "$data/lines-1k.txt" "memory 1000 lines" "$program"
single -n 1 -r "$store" -i "$data/lines-1m.txt" "memory 1000000 lines" "$program"
single -n 1 -r "$store" -i "$data/line-64m-put.txt" "memory 64 MiB put" "$program"
single -n 1 -r "$store" -i "$data/line-64m-word.txt" "memory 64 MiB word" "$program"

echo
echo "Key path in one process (Google Benchmark; the floor is GMP's base-6 conversion):"
"$bin/key_bench" --benchmark_min_time=0.2 2>&1 | grep -v '^\*\*\*WARNING\*\*\*'

echo
echo "Memory of the key path (data-segment growth; get and delete refuse keys whose bound does not fit):"
# 1150000 and 2400000 bytes are where the transforms' power-of-two lengths cost the tree the most.
"$bin/key_memory" 65536 262144 1048576 1150000 2400000 4194304

echo
echo "Long-number arithmetic beside GMP's (ratios of times, below 1 where ours is faster):"
"$bin/bignum_speed"

echo
echo "Targets:"
awk -F'\t' '
  { a[$1] = $2; b[$1] = $3; ratio[$1] = $4; peak[$1] = $5 }
  function row(what, value, limit, unit) {
    printf "  %-46s %10.3f%-4s <= %-8s %s\n", what, value, unit, limit, (value <= limit ? "holds" : "MISSED")
  }
  END {
    row("command stream, ratio to floor", ratio["command stream 50000"], 1.10, "")
    printf "  %-46s %10.3f     (reported: a sync there reaches a disk)\n", "ext4: command stream, ratio to floor", ratio["ext4: command stream 2000"]
    row("long key 1 MiB on one core, ratio to floor", ratio["long key 1 MiB, 1 core"], 0.75, "")
    if (cores >= 2) row("long key 1 MiB on two cores, ratio to floor", ratio["long key 1 MiB"], 0.5, "")
    row("long key 8 MiB time / 1 MiB time", a["long key 8 MiB"] / a["long key 1 MiB"], 13, "")
    row("long key 8 MiB time / 1 MiB time, one core", a["long key 8 MiB, 1 core"] / a["long key 1 MiB, 1 core"], 13, "")
    printf "  %-46s %10.3f     (GMP and the gather alone, for comparison)\n", "  the floor'"'"'s own 8 MiB / 1 MiB", b["long key 8 MiB, 1 core"] / b["long key 1 MiB, 1 core"]
    row("list of 100000, ratio to floor", ratio["list 100000"], 1.2, "")
    row("start-up, ratio to floor", ratio["start-up"], 1.2, "")
    row("1000000 lines minus 1000 lines, peak", (peak["memory 1000000 lines"] - peak["memory 1000 lines"]) / 1024, 1, " MiB")
    row("64 MiB put line, peak / line size", peak["memory 64 MiB put"] / 65536, 4, "")
    row("64 MiB unknown word, peak / line size", peak["memory 64 MiB word"] / 65536, 4, "")
  }' cores="$(nproc)" "$tsv"
