#!/bin/sh
# in-store-ns.sh CMD [ARGS...]
#
# Runs CMD as root of a private mount namespace in which /home is a fresh tmpfs holding an empty
# /home/orvik/cubes, so whatever CMD does to the store never reaches the machine's real one and
# vanishes with the namespace. As root a plain mount namespace is used; otherwise a user namespace
# that maps the caller to root.
#
# Where no such namespace can be made, CMD is not run: the script prints "skipped: REASON" and exits
# with 77 (CTest's skip code), except under CI=true, where a skipped suite would hide a broken
# machine, so it prints the reason and exits with 1.
set -eu

if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi

# shellcheck source=support/cannot_run.sh
. "$(dirname "$0")/support/cannot_run.sh"

command -v unshare >/dev/null 2>&1 || cannot_run "unshare (util-linux) is not installed"

if [ "$(id -u)" -eq 0 ]; then
  namespace="--mount --propagation private"
else
  namespace="--user --map-root-user --mount --propagation private"
fi

# Try the whole set-up once with a harmless command, so a refusal (no user namespaces, no
# CAP_SYS_ADMIN, a seccomp filter) becomes a skip with the system's own words instead of a failure.
# shellcheck disable=SC2086 # $namespace is a list of options
if ! why=$(unshare $namespace -- mount -t tmpfs tmpfs /home 2>&1); then
  cannot_run "cannot make a private mount namespace with its own /home (unshare $namespace): $why"
fi

# The tmpfs source name is how the Python test support recognises a private /home before it
# mounts anything.
# shellcheck disable=SC2086
exec unshare $namespace -- sh -eu -c '
  mount -t tmpfs -o mode=0755 quenvara-test-home /home
  mkdir -p /home/orvik/cubes
  exec "$@"' in-store-ns.sh "$@"
