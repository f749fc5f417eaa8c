#!/bin/sh
# run-fuzzer.sh FUZZER NAME SECONDS MAX_LEN WORK_DIR
#
# Fuzzes for SECONDS, starting from the committed seeds (fuzz/corpus/NAME), the inputs that once
# failed (fuzz/regressions/NAME) and what earlier runs found (WORK_DIR/corpus-NAME, where new
# inputs go). A failing input is saved as WORK_DIR/crashes-NAME/crash-...: move it to
# fuzz/regressions/NAME/ with the fix, and every build replays it from then on. The last lines show
# libFuzzer's totals (stat::number_of_executed_units is the number of inputs run).
set -eu

if [ $# -ne 5 ]; then
  echo "usage: $0 FUZZER NAME SECONDS MAX_LEN WORK_DIR" >&2
  exit 2
fi
fuzzer=$1 name=$2 seconds=$3 max_len=$4 work=$5
here=$(cd "$(dirname "$0")" && pwd)

mkdir -p "$work/corpus-$name" "$work/crashes-$name"
set -- "$work/corpus-$name" "$here/corpus/$name"
if [ -d "$here/regressions/$name" ]; then
  set -- "$@" "$here/regressions/$name"
fi
dictionary=
if [ -f "$here/$name.dict" ]; then
  dictionary=-dict=$here/$name.dict
fi

# shellcheck disable=SC2086 # $dictionary is one option or none
exec "$fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/crashes-$name/" $dictionary "$@"
