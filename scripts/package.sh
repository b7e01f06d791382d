#!/usr/bin/env bash
# Builds the Debian package and checks it: lintian (no error, no warning that
# packaging/lintian-overrides does not justify), its contents, an
# installation by dpkg into a scratch root (no root rights needed, the system
# is untouched), the installed demo pipeline run against the installed
# programs, and a purge that leaves nothing behind.
#   scripts/package.sh [BUILD_DIR]      (default: the release preset)
# The package lands in BUILD_DIR/package/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if [ $# -ge 1 ]; then
  build=$(cd "$1" && pwd)
  cmake --build "$build" -j"$JOBS"
else
  "$ROOT/scripts/deps.sh"
  cd "$ROOT"
  cmake --preset release
  cmake --build --preset release -j"$JOBS"
  build=$ROOT/build/release
fi

rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B "$build/package")
deb=$(ls "$build"/package/fwtools_*.deb)
echo "package: $deb"

work=$(mktemp -d "${TMPDIR:-/tmp}/fwpackage.XXXXXX")
trap 'rm -rf "$work"' EXIT

if command -v lintian >/dev/null 2>&1; then
  report=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) ||
    { grep -v "^I: \|running with root privileges" <<<"$report" >&2; echo "package: lintian reports the problems above" >&2; exit 1; }
  if grep "unused-override" <<<"$report" >&2; then
    echo "package: remove the overrides above from packaging/lintian-overrides" >&2; exit 1
  fi
else
  echo "package: lintian is not installed (scripts/deps.sh installs it)" >&2
  exit 1
fi

contents=$(dpkg-deb -c "$deb")
for p in vellum ingot lectern Bindery eccforge ldrjoin parcelkit fwstitch fwinfo; do
  grep -q " ./usr/libexec/fwtools/$p\$" <<<"$contents" || { echo "package: no $p" >&2; exit 1; }
  grep -q " ./usr/bin/$p -> ../libexec/fwtools/$p\$" <<<"$contents" || { echo "package: no link for $p" >&2; exit 1; }
done
grep -q " ./etc/fwtools/setting.ini\$" <<<"$contents" || { echo "package: no /etc/fwtools/setting.ini" >&2; exit 1; }
grep -q " ./usr/libexec/fwtools/setting.ini -> /etc/fwtools/setting.ini\$" <<<"$contents" ||
  { echo "package: no setting.ini link beside vellum" >&2; exit 1; }
dpkg-deb -I "$deb" conffiles | grep -qx "/etc/fwtools/setting.ini" ||
  { echo "package: setting.ini is not a conffile" >&2; exit 1; }

# Install into a scratch root with its own dpkg database; the library
# dependencies are those of this machine, hence --force-depends.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --force-not-root --force-depends --force-script-chrootless \
  --instdir="$root" --admindir="$root/var/lib/dpkg" -i "$deb" 2>&1 | grep -v "^ \|dependency problems" || true
dpkg --admindir="$root/var/lib/dpkg" -s fwtools | grep -qx "Status: install ok installed" ||
  { echo "package: dpkg did not install it" >&2; exit 1; }

DEMO_REQUIRE_ALL=1 "$root/usr/share/fwtools/demo_pipeline.sh" "$root/usr/libexec/fwtools" "$work/demo"

dpkg --force-not-root --force-script-chrootless --instdir="$root" --admindir="$root/var/lib/dpkg" -P fwtools
left=$(cd "$root" && find . -mindepth 1 -path ./var/lib/dpkg -prune -o ! -path ./var ! -path ./var/lib -print)
[ -z "$left" ] || { echo "package: the purge left behind:" >&2; echo "$left" >&2; exit 1; }
echo "package: $deb is lintian clean, installs, runs the demo pipeline and purges"
