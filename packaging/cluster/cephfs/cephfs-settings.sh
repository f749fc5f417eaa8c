#!/bin/sh
# sh cephfs-settings.sh FS [CEPH OPTIONS...]
#
# Applies what Quenvara needs to an existing CephFS file system FS and its cluster; run it once
# where the ceph command reaches the monitors with an admin key. CEPH OPTIONS go to every ceph
# command (-c FILE, --id NAME). Then make the store directory (below) and mount it on every host
# with home-orvik-cubes.mount or the line of fstab.cephfs.
#
# Every value was measured on a cluster of three OSDs, an active and a standby metadata server and
# three client hosts under load; doc/many-hosts.md has the figures and the command that measures them.
#
# File system:
#   session_timeout 30          how long the metadata server waits for a host that stopped
#                               answering before it takes back its capabilities, which is how long
#                               every other host may wait on a file that host held. 30 s is the
#                               lowest value Ceph accepts (the default is 60)
#   session_autoclose 40        how long before such a host is evicted, and blocklisted at the OSDs
#                               so that nothing it still sends can land (default 300). Past this
#                               its mount answers errors until it is remounted
# Pools (data and metadata):
#   size 3, min_size 2          three copies; writes go on while two of them are up, and stop
#                               (wait) rather than go on with one
# Daemons:
#   mds_beacon_interval 1       a metadata server that stops answering is replaced by the standby
#   mds_beacon_grace 8          after 8 to 13 s (defaults 4 and 15): every host waits that long.
#                               The grace less the interval must exceed the monitor's tick (5 s):
#                               else the monitor takes every tick for a delay of its own, resets
#                               the beacons' clocks and never replaces a server (seen at 6 and 1)
#   mds_reconnect_timeout 15    how long a new metadata server waits for the hosts of the old one
#                               before going on without those that did not come back (default 45)
#   defer_client_eviction_on_laggy_osds false
#                               without it, for a while after any OSD was down (its "laggy"
#                               history lasts about an hour), the metadata server does not evict a
#                               host cut off ("1 client(s) laggy due to laggy OSDs"), and every
#                               other host waits on that host's files until it comes back: 60 s and
#                               more in four runs of five that had an OSD fault first. Evicting it
#                               is what fences it; a host merely slow to reach an OSD renews its
#                               session with the metadata server and is not evicted
#   mds_tick_interval 0.5       a get on one host right after a put on another waits for the
#                               metadata server's next tick to hand over the name's locks: up to
#                               5 s at the default of 5, up to 1 s at 1, up to 0.18 s at 0.2
#   osd_heartbeat_interval 1    an OSD that stops answering is marked down after 6 s (defaults 6
#   osd_heartbeat_grace 6       and 20), and its placement groups go on with the other two copies
set -eu

if [ $# -lt 1 ]; then
  echo "usage: $0 FS [CEPH OPTIONS...]" >&2
  exit 2
fi
fs=$1
shift

ceph "$@" fs set "$fs" session_timeout 30
ceph "$@" fs set "$fs" session_autoclose 40
for pool in $(ceph "$@" fs ls --format=json | python3 -c '
import json, sys
for fs in json.load(sys.stdin):
    if fs["name"] == sys.argv[1]:
        print(fs["metadata_pool"], *fs["data_pools"])' "$fs"); do
  ceph "$@" osd pool set "$pool" size 3
  ceph "$@" osd pool set "$pool" min_size 2
done
ceph "$@" config set global mds_beacon_interval 1
ceph "$@" config set global mds_beacon_grace 8
ceph "$@" config set mds mds_reconnect_timeout 15
ceph "$@" config set mds mds_tick_interval 0.5
ceph "$@" config set mds defer_client_eviction_on_laggy_osds false
ceph "$@" config set global osd_heartbeat_interval 1
ceph "$@" config set global osd_heartbeat_grace 6

echo "Now make the store directory once, from a host that mounts the whole file system:"
echo "  mkdir -m 0700 /mnt/cephfs/quenvara && chown quenvara:quenvara /mnt/cephfs/quenvara"
