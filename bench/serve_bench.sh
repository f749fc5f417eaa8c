#!/usr/bin/env bash
# Connections at the cost of a fork: builds the Debian package (./package.sh), installs it into a
# Debian 12 booted under systemd-nspawn and measures time to banner and short sessions per second
# through the installed units, over plain TCP and over TLS, beside the same binary forked by socat,
# and the units with their figures for Prometheus on and off.
# Run as root; about six minutes once the guest's root is cached (/var/cache/quenvara-test). See
# bench/serve_bench.py.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_missing "${SYSTEM_TEST_PACKAGES[@]}" python3
[ "${1:-}" = --no-build ] || ./package.sh >/dev/null
exec env PYTHONPATH=tests/support python3 bench/serve_bench.py dist
