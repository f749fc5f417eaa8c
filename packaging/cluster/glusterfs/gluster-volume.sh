#!/bin/sh
# sh gluster-volume.sh VOLUME [UID [GID]]
#
# Applies what Quenvara needs to an existing, started GlusterFS volume; run it once on one of the
# volume's servers. UID and GID default to those of the quenvara user on this host: give the fixed
# uid and gid of the quenvara user (lib/sysusers.d/quenvara.conf), the same on every host.
#
# A store that survives the loss of a server is one of two forms, created before this is run, with
# one brick on each of three servers (force only where a brick is not on a disk of its own):
#   three full replicas:
#     gluster volume create quenvara replica 3 gluster1:/bricks/quenvara gluster2:/bricks/quenvara \
#       gluster3:/bricks/quenvara
#   two full replicas and an arbiter, which keeps names and metadata only (its disk can be small):
#     gluster volume create quenvara replica 3 arbiter 1 gluster1:/bricks/quenvara \
#       gluster2:/bricks/quenvara gluster3:/bricks/quenvara
#   gluster volume start quenvara
# Both take the same settings (this script tells them from a plain volume by its type, Replicate).
# A volume of one brick gets only those under "Every volume": it has no replica to go on with, so
# there a call had better wait for a hung server than fail.
#
# Every volume:
#   performance.stat-prefetch off   without it, a get or put right after a delete on another host
#                                   failed with "Stale file handle" in about half of the tries
#   performance.open-behind off     without it, the same, less often
#   performance.quick-read off      without it, a get could return a whole item's content as
#                                   this host cached it earlier (once, empty) though another
#                                   host had rewritten it since
#   storage.owner-uid/-gid          the volume's root, which is the store directory, owned by the
#   and mode 0700 on a mount        quenvara user and closed to everyone else
#
# Three replicas or two and an arbiter (measured on loopback: three bricks each its own process,
# three client hosts each in its own network namespace, every host locking, writing, reading,
# creating and deleting the same few files the whole time; waits are the longest single call):
#   network.ping-timeout 3          how long a client waits for a brick that has stopped answering
#                                   (paused, hung, or its host gone without a reset) before going on
#                                   with the other two. While one brick was paused every call on
#                                   every host froze: 25.5 s of a 25 s pause at the default 42, 9.1
#                                   to 10.1 s at 5, 3.8 to 5.3 s at 3, 2.1 to 2.4 s at 1 (the wait
#                                   runs from one to two times this value). No call failed. A
#                                   killed brick, whose host resets the connection, cost 0.5 to
#                                   1.3 s whatever this value
#   server.tcp-user-timeout 3       how soon a brick drops a client host it can no longer reach, and
#   server.keepalive-time 2         with it the locks that host held there. With one host cut off
#   server.keepalive-interval 1     from one brick (both directions dropped), the other two hosts
#   server.keepalive-count 3        waited 42.3 s in flock at the defaults (a TCP user timeout of
#                                   42 s), longer than the 30 s cut itself; with these, 3.1 to 4.3 s
#                                   on every host, the cut one too, and no lock held twice
#   client.strict-locks on          a host whose brick restarted, or that was cut off a brick, while
#                                   it held a lock holds it there no more. Without this, after two
#                                   bricks restarted in turn and the third went down (or the host
#                                   was cut off two bricks in turn and the third restarted),
#                                   another host was granted the same LOCK_EX while the first went
#                                   on writing through its lock with success; with it, those writes
#                                   fail ("File descriptor in bad state") from the first brick's
#                                   return on, so a put in progress answers an Error line rather
#                                   than write beside another. (Quenvara takes no lock since a put
#                                   renames a new file over the item; this stays for hosts of older
#                                   versions, which did, during an upgrade.)
#   cluster.quorum-type auto        writes only while two of the three bricks are up (the default
#                                   that "replica 3" sets, made sure of here): with two bricks
#                                   down every call failed within 0.5 s with "Transport endpoint is
#                                   not connected", on both forms, and worked again by itself
#                                   0.5 to 5 s after the two bricks were started again
#   cluster.heal-timeout 10         how often the self-heal daemon looks for files to heal. After a
#                                   paused brick or a cut-off host the daemon is told of nothing,
#                                   and the copies stayed unhealed past 40 s (the default is 600);
#                                   with 10, heal info was empty 2.5 to 21 s after the fault ended
#
# Not prevented by any setting tried: in one of eight runs that lost two bricks while every host
# kept creating and deleting the same names, three names had a different identity on the brick
# that came back (heal info: "Gfid mismatch"); one of them answered "Input/output error" on every
# host and a delete acknowledged just after the return was undone. Such names must be resolved by
# hand (gluster volume heal VOLUME split-brain ...).
#
# Every host then mounts it with the options of home-orvik-cubes.mount (or fstab.glusterfs).
set -eu

if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  echo "usage: $0 VOLUME [UID [GID]]" >&2
  exit 2
fi
volume=$1
uid=${2:-$(id -u quenvara)}
gid=${3:-$(id -g quenvara)}

set_option() {
  gluster --mode=script volume set "$volume" "$1" "$2"
}

set_option performance.stat-prefetch off
set_option performance.open-behind off
set_option performance.quick-read off
set_option storage.owner-uid "$uid"
set_option storage.owner-gid "$gid"

case $(gluster --mode=script volume info "$volume" | sed -n 's/^Type: *//p') in
  *Replicate*)
    set_option network.ping-timeout 3
    set_option server.tcp-user-timeout 3
    set_option server.keepalive-time 2
    set_option server.keepalive-interval 1
    set_option server.keepalive-count 3
    set_option client.strict-locks on
    set_option cluster.quorum-type auto
    set_option cluster.heal-timeout 10
    ;;
  *)
    echo "$volume is not replicated: the settings for surviving a lost server are left out" >&2
    ;;
esac

gluster --mode=script volume info "$volume"
echo "Now mount it on every host with the options of home-orvik-cubes.mount and run there once:"
echo "  chmod 0700 /home/orvik/cubes"
