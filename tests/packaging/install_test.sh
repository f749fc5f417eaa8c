#!/bin/sh
# install_test.sh BUILD_DIR: installs the build into a temporary prefix, and into a DESTDIR staging
# tree for /usr, and checks that every file lands where it belongs and names the right program.
set -eu
build=$1
# shellcheck source=installed.sh
. "$(dirname "$0")/installed.sh"

for f in bin/quenvara bin/quenvara-key bin/quenvara-serve bin/quenvara-backup sbin/quenvara-tls-cert; do
  { [ -f "$prefix/$f" ] && [ -x "$prefix/$f" ]; } || fail "$f is not an executable file"
done
for f in share/man/man1/quenvara.1 share/man/man1/quenvara-key.1 share/man/man1/quenvara-serve.1 \
  share/man/man1/quenvara-backup.1 lib/systemd/system/quenvara-backup.timer \
  lib/systemd/system/quenvara-backup.service \
  lib/systemd/system/quenvara.socket lib/systemd/system/quenvara.service \
  lib/sysusers.d/quenvara.conf lib/tmpfiles.d/quenvara.conf \
  share/doc/quenvara/examples/xinetd.quenvara share/man/man8/quenvara-tls-cert.8 \
  lib/systemd/system/quenvara-tls.socket lib/systemd/system/quenvara-tls.service \
  etc/quenvara/stunnel.conf; do
  [ -f "$prefix/$f" ] || fail "$f is missing"
done

# The service and the xinetd example must start the programs that were installed with them.
exec_start() { sed -n 's/^ExecStart=//p' "$1"; }
case $(exec_start "$prefix/lib/systemd/system/quenvara.service") in
"$prefix/bin/quenvara-serve "*" $prefix/bin/quenvara") ;;
*) fail "quenvara.service does not serve $prefix/bin/quenvara with $prefix/bin/quenvara-serve" ;;
esac
grep -Eq "^ *server *= $prefix/bin/quenvara\$" "$prefix/share/doc/quenvara/examples/xinetd.quenvara" ||
  fail "the xinetd example does not serve $prefix/bin/quenvara"
# A package is staged with DESTDIR: the paths inside must be those of the final system.
DESTDIR=$work/stage cmake --install "$build" --prefix /usr >"$work/stage.log" 2>&1 ||
  { cat "$work/stage.log"; echo "FAIL: cmake --install with DESTDIR"; exit 1; }
case $(exec_start "$work/stage/usr/lib/systemd/system/quenvara.service") in
"/usr/bin/quenvara-serve "*" /usr/bin/quenvara") ;;
*) fail "with DESTDIR, quenvara.service does not serve /usr/bin/quenvara" ;;
esac
[ -x "$work/stage/usr/bin/quenvara-key" ] || fail "with DESTDIR, bin/quenvara-key is missing"
[ "$(exec_start "$work/stage/usr/lib/systemd/system/quenvara-backup.service")" = \
  "/usr/bin/quenvara-backup backup --metrics-file=/var/lib/quenvara-metrics/backup.prom /var/lib/quenvara-backup/store.tar" ] ||
  fail "with DESTDIR, quenvara-backup.service does not run /usr/bin/quenvara-backup"
# TLS: stunnel's settings and the certificate go to /etc for a system installation, and the TLS
# service and the certificate command name them there; under another prefix, below it.
[ "$(exec_start "$work/stage/usr/lib/systemd/system/quenvara-tls.service")" = \
  "/usr/bin/stunnel4 /etc/quenvara/stunnel.conf" ] ||
  fail "with DESTDIR, quenvara-tls.service does not read /etc/quenvara/stunnel.conf"
[ -f "$work/stage/etc/quenvara/stunnel.conf" ] || fail "with DESTDIR, /etc/quenvara/stunnel.conf is missing"
grep -q '^dir=/etc/quenvara/tls$' "$work/stage/usr/sbin/quenvara-tls-cert" ||
  fail "with DESTDIR, quenvara-tls-cert does not write to /etc/quenvara/tls"
grep -q "^LoadCredential=key.pem:$prefix/etc/quenvara/tls/key.pem\$" \
  "$prefix/lib/systemd/system/quenvara-tls.service" ||
  fail "quenvara-tls.service does not read the key from $prefix/etc/quenvara/tls"

# The installed programs run from where they were put.
name=$("$prefix/bin/quenvara-key" name abc) || fail "installed quenvara-key does not run"
[ "$name" = 96a3d6d2f32c01cd7d7e29502e342f08614dfb3cc2bd6dedd7ec641fa20b998ed90 ] ||
  fail "installed quenvara-key name abc printed '$name'"
out=$(printf 'exit\n' | "$prefix/bin/quenvara") || fail "installed quenvara does not run"
[ "$out" = "Welcome to Quenvara
Goodbye." ] || fail "installed quenvara printed '$out'"

# man finds the pages by name under the prefix, and groff has nothing to say about them.
if command -v man >/dev/null 2>&1; then
  for page in man1/quenvara.1 man1/quenvara-key.1 man1/quenvara-serve.1 man1/quenvara-backup.1 \
    man8/quenvara-tls-cert.8; do
    name=${page#*/}
    name=${name%.*}
    found=$(MANPATH=$prefix/share/man man -w "$name") || fail "man cannot find $name"
    [ "$found" = "$prefix/share/man/$page" ] || fail "man found $name at '$found'"
    warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man --warnings on $page: $warnings"
  done
elif [ "${CI:-}" = true ]; then
  fail "man is not installed"
else
  echo "man is not installed: man page checks skipped"
fi

# quenvara-tls-cert refuses what is not a host name, before it writes anything, and gives a mode
# only to a directory it makes.
if command -v openssl >/dev/null 2>&1; then
  cert_tool=$prefix/sbin/quenvara-tls-cert
  for bad in 'a,DNS:evil.example' 'a/CN=x' 'a=b' '-a.example' 'a-.example' 'a..b' 'a_b' '.a' 'a.' \
    "$(printf '%064d' 0).example" 'a b' ''; do
    if "$cert_tool" --dir "$work/tls-bad" -- "$bad" >/dev/null 2>&1; then
      fail "quenvara-tls-cert took '$bad' for a host name"
    fi
    [ ! -e "$work/tls-bad" ] || fail "quenvara-tls-cert made $work/tls-bad for '$bad'"
  done
  mkdir -m 0700 "$work/tls-private"
  "$cert_tool" --dir "$work/tls-private" host-1.example "$(printf '%063d' 0).example" >/dev/null ||
    fail "quenvara-tls-cert refused good host names"
  [ "$(stat -c %a "$work/tls-private")" = 700 ] ||
    fail "quenvara-tls-cert changed the mode of an existing directory"
  [ "$(stat -c %a "$work/tls-private/key.pem")" = 600 ] || fail "the key is not private"
  openssl x509 -in "$work/tls-private/cert.pem" -noout -ext subjectAltName | grep -qx \
    "    DNS:host-1.example, DNS:$(printf '%063d' 0).example, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1" ||
    fail "the certificate names other hosts than asked"
  "$cert_tool" --dir "$work/tls-new/sub" localhost >/dev/null || fail "quenvara-tls-cert into a new directory"
  [ "$(stat -c %a "$work/tls-new/sub")" = 755 ] || fail "a directory made by quenvara-tls-cert is not 0755"
elif [ "${CI:-}" = true ]; then
  fail "openssl is not installed"
else
  echo "openssl is not installed: quenvara-tls-cert checks skipped"
fi

# What an administrator needs to share one store between hosts on GlusterFS, and on CephFS.
for f in gluster-volume.sh home-orvik-cubes.mount fstab.glusterfs cephfs/cephfs-settings.sh \
  cephfs/ceph-client.conf cephfs/home-orvik-cubes.mount cephfs/fstab.cephfs \
  cephfs/quenvara-remount-evicted cephfs/quenvara-remount-evicted.service \
  cephfs/quenvara-remount-evicted.timer; do
  [ -f "$prefix/share/doc/quenvara/examples/$f" ] || fail "share/doc/quenvara/examples/$f is missing"
done

[ "$failed" -eq 0 ] && echo "install layout: all checks passed"
exit "$failed"
