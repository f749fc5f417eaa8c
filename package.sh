#!/usr/bin/env bash
# Builds the Debian package of Quenvara the Debian way (debian/, debhelper) and leaves it as
# dist/quenvara_VERSION_ARCH.deb, with lintian's verdict in dist/lintian.txt. Installs what the
# build needs (scripts/deps.sh, then the Build-Depends of debian/control). Run as root on Debian 12;
# install the result with: apt install ./dist/quenvara_*.deb
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
install_missing "${PACKAGE_PACKAGES[@]}"
if ! dpkg-checkbuilddeps >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get build-dep -y ./ >/dev/null ||
    { apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get build-dep -y ./; }
fi

# A clean copy of the sources: dpkg-buildpackage writes beside its source tree and cleans it, and
# the build directories of the tests must not end up in the package.
work=build-deb
rm -rf "$work"
mkdir -p "$work/quenvara" dist
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # shellcheck disable=SC2016 # the inner shell expands its own "$f"
  git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf - | tar -C "$work/quenvara" -xf -
else
  tar --exclude='./build*' --exclude=./dist --exclude=./.git -cf - . | tar -C "$work/quenvara" -xf -
fi

(cd "$work/quenvara" && dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log"; echo "package.sh: dpkg-buildpackage failed ($work/build.log)" >&2; exit 1; }
deb=$(cd "$work" && ls quenvara_*.deb)
rm -f dist/quenvara_*.deb
mv "$work/$deb" dist/

# Errors fail the build; warnings are shown. The tags we accept are overridden, each with its
# reason, in debian/quenvara.lintian-overrides.
lintian --fail-on error "dist/$deb" | tee dist/lintian.txt
echo "dist/$deb"
