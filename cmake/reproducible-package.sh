#!/usr/bin/env bash
# reproducible-package.sh EPOCH SUMS_DIR PACKAGE...: rewrites each package that CPack made so that
# the same files give the same bytes, whatever the build folder, the time, the time zone, the
# umask or the locale of the build, then writes SUMS_DIR/SHA256SUMS for the folder the packages
# go to (CPack makes them in a folder of its own and copies them there afterwards). Run by CPack after it has made
# the packages (cmake/ReproduciblePackages.cmake); also used by scripts/sign-release.sh for the
# signed zips.
#   .zip     entries sorted by name, every time EPOCH (written as UTC), modes 0755 for folders
#            and for files that were executable, 0644 for the rest, no extra fields (owner
#            ids, extended times), the same compression. A zip is refused, before anything of
#            it is unpacked, when an entry is not a plain file or folder or has a name that
#            could lead out of the folder it is unpacked into (scripts/lib/unzip-plain.py, as
#            in sign-release.sh)
#   .deb     the same tree rebuilt by dpkg-deb: names sorted, times EPOCH, owner root, the same
#            modes rule, gzip
#   .tar.gz  the same tree: names sorted, times EPOCH, owner 0/0, gzip without name and time
# SHA256SUMS lists the packages given and every other .zip, .deb and .tar.gz already in SUMS_DIR
# whose name holds the version given by ZO_PACKAGE_VERSION (all of them when it is unset): CPack
# runs this once per generator. The format is the one sha256sum -c reads. With no PACKAGE, only
# SHA256SUMS is written (EPOCH is unused).
set -euo pipefail
epoch=${1:?usage: reproducible-package.sh EPOCH SUMS_DIR PACKAGE...}
sums_dir=${2:?usage: reproducible-package.sh EPOCH SUMS_DIR PACKAGE...}
shift 2
[[ $epoch =~ ^[0-9]+$ ]] || { echo "reproducible-package.sh: not a time: $epoch" >&2; exit 2; }
export LC_ALL=C TZ=UTC0
umask 022
unzip_plain=$(cd "$(dirname "$0")/.." && pwd)/scripts/lib/unzip-plain.py

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# normalise_tree DIR: modes and times that do not depend on the umask or the clock.
normalise_tree() {
  find "$1" -type d -exec chmod 0755 {} +
  find "$1" -type f -perm -u+x -exec chmod 0755 {} +
  find "$1" -type f ! -perm -u+x -exec chmod 0644 {} +
  find "$1" -exec touch -h -d "@$epoch" {} +
}

# sorted_names DIR: every path below DIR, relative to it, in byte order.
sorted_names() { (cd "$1" && find . -mindepth 1 -printf '%P\n' | sort); }

# rezip TREE OUT: a zip of the tree's contents. zip writes a local time: TZ is UTC above. -y: a
# link would be stored as a link, never followed (unzip-plain.py makes none).
rezip() {
  rm -f "$2"
  sorted_names "$1" | (cd "$1" && zip -X -y -9 -q -@ "$2")
}

repack() {
  local package=$1 tree=$work/tree out
  out=$work/$(basename "$package")
  rm -rf "$tree"
  mkdir "$tree"
  case $package in
    *.zip)
      # Only files and folders, inside the tree; the whole zip refused otherwise.
      /usr/bin/python3 -I "$unzip_plain" "$package" "$tree" ||
        { echo "reproducible-package.sh: refused $package" >&2; exit 1; }
      normalise_tree "$tree"
      rezip "$tree" "$out"
      ;;
    *.deb)
      rmdir "$tree"
      dpkg-deb -R "$package" "$tree"
      normalise_tree "$tree"
      SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group -Zgzip -z9 -b "$tree" "$out" >/dev/null
      ;;
    *.tar.gz)
      tar -xzf "$package" -C "$tree"
      normalise_tree "$tree"
      sorted_names "$tree" >"$work/names"
      tar -C "$tree" --no-recursion --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
        --format=gnu -cf - -T "$work/names" | gzip -9n >"$out"
      ;;
    *)
      return 0
      ;;
  esac
  # Keep the package's own mode (the umask of the build would otherwise show in it).
  chmod 0644 "$out"
  mv -f "$out" "$package"
}

command -v zip >/dev/null || { echo "reproducible-package.sh: zip is missing (Debian package zip)" >&2; exit 1; }
[ -x /usr/bin/python3 ] || { echo "reproducible-package.sh: /usr/bin/python3 is missing (Debian package python3)" >&2; exit 1; }
declare -A paths=()
mkdir -p "$sums_dir"
sums_dir=$(realpath "$sums_dir")
shopt -s nullglob
for file in "$sums_dir"/*.zip "$sums_dir"/*.deb "$sums_dir"/*.tar.gz; do
  name=$(basename "$file")
  [[ -z ${ZO_PACKAGE_VERSION:-} || $name == *"$ZO_PACKAGE_VERSION"* ]] && paths[$name]=$file
done
for package in "$@"; do
  package=$(realpath "$package")
  repack "$package"
  paths[$(basename "$package")]=$package
done

# One name a line, read whole: a name may hold a space.
while IFS= read -r name; do
  [ -n "$name" ] || continue
  hash=$(sha256sum <"${paths[$name]}")
  printf '%s  %s\n' "${hash%% *}" "$name"
done < <(printf '%s\n' "${!paths[@]}" | sort) >"$work/SHA256SUMS"
chmod 0644 "$work/SHA256SUMS"
mv -f "$work/SHA256SUMS" "$sums_dir/SHA256SUMS"
