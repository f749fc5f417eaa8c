# Sourced by run.sh, test.sh and bench.sh: installs the Debian packages that are missing.
# shellcheck shell=bash

# What building the programs needs (libarchive and nettle for quenvara-backup's archives, libsystemd
# for quenvara-serve's journal records).
BUILD_PACKAGES=(g++ make cmake pkg-config libgmp-dev libarchive-dev nettle-dev libsystemd-dev)
# What the tests need on top: GoogleTest, and for the end-to-end tests the namespace, mount and
# fault-injection tools and the Python that drives them; for the cluster tests a GlusterFS server and
# client, FUSE, ip (for their private networks) and iptables (which cuts a host off one brick);
# stunnel4 and openssl, which the TLS service runs and its tests use; shellcheck and pyflakes3,
# which check the scripts; python3-prometheus-client, whose parser reads the metrics files of
# quenvara-serve and quenvara-backup in their tests; e2fsprogs, whose mkfs.ext4 makes the ext4 store
# of the full-store test; libfuse3-dev, which builds power_cut_fs, the file system of the crash
# tests; and for the CephFS tests a monitor, a manager, OSDs, metadata servers, ceph-fuse and the
# ceph command.
TEST_PACKAGES=(libgtest-dev clang-format shellcheck pyflakes3 python3 python3-prometheus-client util-linux mount strace socat man-db groff-base systemd
  clang libclang-rt-14-dev valgrind glusterfs-server glusterfs-client fuse3 iproute2 iptables procps stunnel4 openssl
  e2fsprogs libfuse3-dev ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse ceph-common)
# What ./package.sh needs to build and check the Debian package (its Build-Depends come from
# debian/control), and what the booted-system test needs to make and boot a Debian root (and read
# the figures the guest's node exporter serves).
PACKAGE_PACKAGES=(build-essential dpkg-dev debhelper fakeroot lintian)
SYSTEM_TEST_PACKAGES=(debootstrap systemd-container python3-prometheus-client)

install_missing() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them as root: apt-get install ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # A fresh machine has no package lists yet.
  apt-get install -y --no-install-recommends "${missing[@]}" ||
    { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; }
}
