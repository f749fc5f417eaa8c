#!/bin/sh
# cluster-ns.sh CMD [ARGS...]
#
# Runs CMD as the first process of namespaces of its own, where it can start the servers of a
# distributed file system (GlusterFS, Ceph) and mount it without touching the machine's: a private network with only loopback up (so
# glusterd's fixed port 24007 and the bricks' ports are ours alone), its own host name resolved by a
# private /etc/hosts to a loopback address, a private mount table with fresh tmpfs on /run (sockets,
# pid files and the work directory), /var/lib/glusterd (the server's state) and /var/log/glusterfs,
# and its own process IDs. When CMD ends, or when this script is killed (a CTest time-out), the kernel
# ends every process left in the namespace, and with them every mount and tmpfs: nothing outlives
# the run even where CMD's own clean-up never got to run.
#
# /run being private, CMD may make network namespaces of its own there (ip netns add), and
# /etc/hosts being the private /run/hosts, it may rewrite that file to resolve the host name to
# another of its addresses (fault_test.py puts its server on a bridge to such namespaces).
#
# It needs root and /dev/fuse; without them it prints "skipped: REASON" and exits 77, except under
# CI=true, where it fails. CMD checks the servers and clients it needs the same way.
set -eu

if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi

# shellcheck source=../support/cannot_run.sh
. "$(dirname "$0")/../support/cannot_run.sh"

[ "$(id -u)" -eq 0 ] || cannot_run "the file system's servers and FUSE mounts need root"
[ -c /dev/fuse ] || cannot_run "there is no /dev/fuse, so no FUSE file system can be mounted"
# Opening it is what mounting does: a container may list the device yet refuse it.
if ! why=$( (: <>/dev/fuse) 2>&1); then
  cannot_run "/dev/fuse cannot be opened: $why"
fi
for tool in unshare nsenter ip; do
  command -v "$tool" >/dev/null 2>&1 || cannot_run "$tool is not installed (Debian: util-linux, iproute2)"
done

namespaces="--mount --propagation private --net --uts --pid --fork --kill-child --mount-proc"
# shellcheck disable=SC2086 # $namespaces is a list of options
if ! why=$(unshare $namespaces -- true 2>&1); then
  cannot_run "cannot make private mount, network, host name and process namespaces: $why"
fi

# The host name must resolve to an address of this network namespace: whatever the machine's own
# name resolves to (a container's address, say) does not exist here.
# shellcheck disable=SC2086,SC2016 # the inner script expands its own "$dir" and "$@"
exec unshare $namespaces -- sh -eu -c '
  ip link set lo up
  hostname quenvara-cluster
  for dir in /run /var/lib/glusterd /var/log/glusterfs; do
    mkdir -p "$dir"
    mount -t tmpfs -o mode=0755 quenvara-cluster "$dir"
  done
  printf "127.0.0.1 localhost\n127.0.1.1 quenvara-cluster\n" >/run/hosts
  mount --bind /run/hosts /etc/hosts
  exec "$@"' cluster-ns.sh "$@"
