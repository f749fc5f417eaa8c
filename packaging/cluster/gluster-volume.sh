#!/bin/sh
# sh gluster-volume.sh VOLUME [UID [GID]]
#
# Applies what Quenvara needs to an existing, started GlusterFS volume; run it once on one of the
# volume's servers. UID and GID default to those of the quenvara user on this host: give the fixed
# uid and gid of the quenvara user (lib/sysusers.d/quenvara.conf), the same on every host.
#
#   performance.stat-prefetch off   without it, a get or put right after a delete on another host
#                                   failed with "Stale file handle" in about half of the tries
#   performance.open-behind off     without it, the same, less often
#   performance.quick-read off      without it, a get could return a whole item's content as
#                                   this host cached it earlier (once, empty) though another
#                                   host had rewritten it since
#   storage.owner-uid/-gid          the volume's root, which is the store directory, owned by the
#   and mode 0700 on a mount        quenvara user and closed to everyone else
#
# Every host then mounts it with the mount option direct-io-mode=enable (home-orvik-cubes.mount or
# fstab.glusterfs). A new volume, with one brick on each of three servers, kept as three replicas:
#   gluster volume create quenvara replica 3 gluster1:/bricks/quenvara gluster2:/bricks/quenvara \
#     gluster3:/bricks/quenvara
#   gluster volume start quenvara
set -eu

if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  echo "usage: $0 VOLUME [UID [GID]]" >&2
  exit 2
fi
volume=$1
uid=${2:-$(id -u quenvara)}
gid=${3:-$(id -g quenvara)}

gluster --mode=script volume set "$volume" performance.stat-prefetch off
gluster --mode=script volume set "$volume" performance.open-behind off
gluster --mode=script volume set "$volume" performance.quick-read off
gluster --mode=script volume set "$volume" storage.owner-uid "$uid"
gluster --mode=script volume set "$volume" storage.owner-gid "$gid"
gluster --mode=script volume info "$volume"
echo "Now mount it on every host with direct-io-mode=enable and run there once:"
echo "  chmod 0700 /home/orvik/cubes"
