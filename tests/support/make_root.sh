#!/bin/sh
# make_root.sh TARBALL: makes TARBALL, a Debian 12 root with systemd for the booted-system test, by
# debootstrap from this machine's own apt mirror, unless it exists already. The tarball is the cache
# between runs (a root takes minutes to make and seconds to unpack); its name carries the package
# list, so a change to the list makes a new one.
set -eu
tarball=$1
[ -s "$tarball" ] && exit 0

# What the guest needs to boot and to install the package offline: systemd as PID 1, and the
# package's run-time dependencies and recommendations, already there (the booted guest has no
# network): stunnel4 and openssl serve and check TLS; quenvara-backup needs libarchive13;
# prometheus-node-exporter reads the figures the services write, as it would on a real host.
packages=systemd,systemd-sysv,dbus,procps,iproute2,socat,libstdc++6,libgcc-s1,stunnel4,openssl,libarchive13,prometheus-node-exporter
mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[ -n "$mirror" ] ||
  mirror=$(awk '$1 == "deb" && $0 !~ /security/ { print $2; exit }' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$mirror" ] || { echo "make_root.sh: no apt mirror found in /etc/apt" >&2; exit 1; }

mkdir -p "$(dirname "$tarball")"
work=$(mktemp -d "$(dirname "$tarball")/root.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "make_root.sh: debootstrap bookworm from $mirror (a few minutes, once)" >&2
debootstrap --variant=minbase --include="$packages" bookworm "$work/root" "$mirror" \
  >"$work/debootstrap.log" 2>&1 || { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
# The guest boots with no console to speak to and no network to wait for.
chroot "$work/root" systemctl mask console-getty.service systemd-networkd-wait-online.service \
  >/dev/null 2>&1 || true
echo quenvara-test >"$work/root/etc/hostname"
tar -C "$work/root" --numeric-owner -czf "$work/root.tar.gz" .
mv "$work/root.tar.gz" "$tarball"
