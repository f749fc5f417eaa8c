#!/usr/bin/env bash
# Sets everything up and starts a Quenvara session on this terminal.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUENVARA_BUILD_TESTS=OFF >/dev/null
cmake --build build --target quenvara quenvara-key -j"$(nproc)" >/dev/null

store=/home/orvik/cubes
if [ ! -d "$store" ]; then
  # Owner only: items are plain files, and whoever can read the directory reads them all, keys or not.
  if mkdir -p "$(dirname "$store")" 2>/dev/null && mkdir -m 0700 "$store" 2>/dev/null; then
    echo "Created the store directory $store" >&2
  else
    echo "The store directory $store is missing and cannot be made by $(id -un)." >&2
    echo "Make it as root: mkdir -p -m 0700 $store && chown $(id -un) $store" >&2
    exit 1
  fi
fi
exec build/quenvara
