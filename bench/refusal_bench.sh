#!/usr/bin/env bash
# The cost of a connection refused for its rate beside a session start, through build/'s
# quenvara-serve and quenvara (Release; built here if missing), in a private store and a network
# namespace of their own. Run as root (or where user namespaces are allowed); see
# bench/refusal_bench.py.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}" systemd iproute2 util-linux python3
[ -x build/quenvara-serve ] || { cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build -j2; }
exec tests/in-store-ns.sh unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh \
  python3 bench/refusal_bench.py "$PWD/build/quenvara-serve" "$PWD/build/quenvara"
