#!/usr/bin/env bash
# Makes the Linux packages in a build folder, checks the .deb with lintian (no errors, no
# warnings) and installs, upgrades and purges it in a throwaway root: afterwards the root holds
# exactly what it held before. Needs root for the dpkg steps (they are skipped otherwise).
#   scripts/package-check.sh build/native-release
set -euo pipefail
build=${1:?usage: package-check.sh <build folder>}

cmake --build "$build" --target package >/dev/null
debs=("$build"/zoconfig_*.deb)
deb=${debs[0]}
[ -f "$deb" ] || { echo "no .deb in $build"; exit 1; }

echo "-- lintian $(basename "$deb")"
lintian --allow-root --fail-on error,warning "$deb"

if [ "$(id -u)" -ne 0 ]; then
  echo "-- not root: the install test is skipped"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The maintainer scripts run outside a chroot with DPKG_ROOT set, so the throwaway root needs no
# shell of its own; the package's dependencies are not installed there.
dpkg_root() {
  dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" \
    >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg $*"; }
}
contents() { (cd "$root" && find . -path ./var/lib/dpkg -prune -o -print | LC_ALL=C sort); }
status() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' zoconfig 2>/dev/null || true; }
fail() { echo "!! install test: $*"; exit 1; }
before=$(contents)

# A newer version of the same package, for the upgrade.
mkdir "$work/next"
dpkg-deb -R "$deb" "$work/next/tree"
sed -i 's/^Version: .*/&.1/' "$work/next/tree/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/next/tree" "$work/next/zoconfig-next.deb" >/dev/null

echo "-- install"
dpkg_root -i "$deb"
[[ $(status) == "install ok installed "* ]] || fail "not installed: $(status)"
for f in usr/lib/zoconfig/zoconfig usr/bin/zoconfig usr/lib/udev/rules.d/60-zoconfig.rules \
         usr/share/man/man1/zoconfig.1.gz usr/share/doc/zoconfig/copyright; do
  [ -e "$root/$f" ] || fail "$f missing"
done
[ -d "$root/etc/zoconfig" ] || fail "the configuration folder was not made"

echo "-- upgrade"
dpkg_root -i "$work/next/zoconfig-next.deb"
[[ $(status) == "install ok installed "*".1" ]] || fail "not upgraded: $(status)"

echo "-- purge"
dpkg_root --purge zoconfig
[[ $(status) != "install ok installed"* ]] || fail "still installed: $(status)"
after=$(contents)
if [ "$before" != "$after" ]; then
  diff <(echo "$before") <(echo "$after") || true
  fail "the purge left files behind"
fi
echo "-- the package installs, upgrades and purges cleanly"
