#!/usr/bin/env bash
# quenvara-backup's throughput beside GNU tar on the same tmpfs store (bench/backup_bench.py): builds
# the Release programs into build/ as run.sh does, then runs in a private mount namespace, so the
# real store is never touched. Arguments: [ITEMS [SIZE]], 10,000 items of 4,096 bytes by default.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}" python3 tar util-linux
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2 --target quenvara-backup >/dev/null
PYTHONPATH=$PWD/tests/support exec tests/in-store-ns.sh python3 bench/backup_bench.py \
  "$PWD/build/quenvara-backup" "$@"
