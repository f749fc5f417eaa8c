#!/bin/sh
# units_test.sh BUILD_DIR: installs the build into a temporary prefix and checks the systemd files
# there, offline: the units load and are hardened, and the sysusers.d and tmpfiles.d entries make
# the quenvara user and a store directory owned by it in a staging root, and the figures for the
# node exporter, readable by its user.
set -eu
build=$1
# shellcheck source=../support/cannot_run.sh
. "$(dirname "$0")/../support/cannot_run.sh"
for tool in systemd-analyze systemd-sysusers systemd-tmpfiles; do
  command -v "$tool" >/dev/null 2>&1 || cannot_run "$tool is not installed (Debian package systemd)"
done
# shellcheck source=installed.sh
. "$(dirname "$0")/installed.sh"
units=$prefix/lib/systemd/system

# verify checks that ExecStart= can run and that the Documentation= man page exists; MANPATH
# points it at the pages installed beside the units.
MANPATH=$prefix/share/man systemd-analyze verify "$units/quenvara.socket" "$units/quenvara.service" \
  "$units/quenvara-tls.socket" "$units/quenvara-tls.service" "$units/quenvara-backup.timer" \
  "$units/quenvara-backup.service" >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
[ -s "$work/verify.log" ] && { cat "$work/verify.log"; fail "systemd-analyze verify has warnings"; }
# An exposure of at most 1.0 is systemd's SAFE; the units score 0.4.
systemd-analyze security --offline=yes --threshold=10 "$units/quenvara.service" \
  >"$work/security.log" 2>&1 || { tail -n 3 "$work/security.log"; fail "the service is not hardened"; }
# The TLS front needs its network sockets, passed in, and nothing more.
systemd-analyze security --offline=yes --threshold=10 "$units/quenvara-tls.service" \
  >"$work/security-tls.log" 2>&1 ||
  { tail -n 3 "$work/security-tls.log"; fail "the TLS service is not hardened"; }
# The backup reads the store, bound in read-only, and writes its own directory: no network at all.
systemd-analyze security --offline=yes --threshold=10 "$units/quenvara-backup.service" \
  >"$work/security-backup.log" 2>&1 ||
  { tail -n 3 "$work/security-backup.log"; fail "the backup service is not hardened"; }
# The example backup runs the program installed beside it.
grep -q '^ExecStart=.*/bin/quenvara-backup backup ' "$units/quenvara-backup.service" ||
  fail "quenvara-backup.service does not run the installed quenvara-backup"

root=$work/root
mkdir -p "$root/etc"
systemd-sysusers --root="$root" "$prefix/lib/sysusers.d/quenvara.conf" >/dev/null 2>&1 ||
  fail "systemd-sysusers"
systemd-tmpfiles --root="$root" --create "$prefix/lib/tmpfiles.d/quenvara.conf" >/dev/null 2>&1 ||
  fail "systemd-tmpfiles"
uid=$(awk -F: '$1 == "quenvara" { print $3 }' "$root/etc/passwd")
gid=$(awk -F: '$1 == "quenvara" { print $3 }' "$root/etc/group")
{ [ -n "$uid" ] && [ -n "$gid" ]; } || fail "no quenvara user and group in the staging root"
store=$(stat -c '%F %a %u %g' "$root/home/orvik/cubes" 2>&1) || store=missing
[ "$uid:$gid" = 7070:7070 ] || fail "the quenvara user is $uid:$gid, not the fixed 7070:7070"
[ "$store" = "directory 700 $uid $gid" ] ||
  fail "store directory is '$store', not 'directory 700 $uid $gid'"
grep -q '^quenvara-tls:' "$root/etc/passwd" || fail "no quenvara-tls user in the staging root"
# The figures: each service writes its file where the exporter's link leads, into a directory that
# the service may write and everyone read.
metrics=/var/lib/quenvara-metrics
[ "$(stat -c '%F %a %u' "$root$metrics" 2>&1)" = "directory 755 $uid" ] ||
  fail "$metrics is not a directory 755 owned by quenvara in the staging root"
for name in serve backup; do
  [ "$(stat -c '%F %a %u' "$root$metrics/$name.prom" 2>&1)" = "regular empty file 644 $uid" ] ||
    fail "$metrics/$name.prom is not an empty file 644 owned by quenvara"
  unit=quenvara.service
  [ "$name" = backup ] && unit=quenvara-backup.service
  grep -q "^ExecStart=.* --metrics-file=$metrics/$name.prom " "$units/$unit" ||
    fail "$unit does not write its figures to $metrics/$name.prom"
done
{ grep -q "^StateDirectory=quenvara-metrics\$" "$units/quenvara.service" &&
  grep -q "^StateDirectoryMode=0755\$" "$units/quenvara.service"; } ||
  fail "quenvara.service does not make $metrics readable to all"
grep -q "^ReadWritePaths=-$metrics\$" "$units/quenvara-backup.service" ||
  fail "quenvara-backup.service may not write $metrics"

# The example mount units for a store shared between hosts load as they are (their file name must
# match Where=); the trailing colon keeps the system's man pages in reach for mount.glusterfs(8) and
# mount.fuse.ceph(8).
for mount_unit in "$prefix/share/doc/quenvara/examples/home-orvik-cubes.mount" \
  "$prefix/share/doc/quenvara/examples/cephfs/home-orvik-cubes.mount"; do
  MANPATH=$prefix/share/man: systemd-analyze verify "$mount_unit" >"$work/mount.log" 2>&1 ||
    { cat "$work/mount.log"; fail "systemd-analyze verify $mount_unit"; }
  [ -s "$work/mount.log" ] && { cat "$work/mount.log"; fail "$mount_unit has warnings"; }
done

[ "$failed" -eq 0 ] && echo "systemd units and entries: all checks passed"
exit "$failed"
