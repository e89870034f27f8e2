#!/usr/bin/env bash
# Builds the release files of one commit twice, from two clones in two folders of different
# names, under different time zones, umasks and locales, one with SOURCE_DATE_EPOCH given and one
# taking it from the commit, and compares them byte for byte: the Windows zips of both
# architectures (with the symbol zips), the .deb and the .tar.gz, and their SHA256SUMS. Where a
# file differs, diffoscope (Debian package diffoscope or diffoscope-minimal) says why.
#   scripts/check-reproducible.sh [COMMIT] [PRESET...]
# COMMIT defaults to HEAD (what is not committed is not built); the presets default to
# native-release mingw-x86_64 mingw-i686 (give wasm for the web page's zip). The tests are not
# built. Takes most of an hour on two shared cores (docs/testing.md); the test command runs the
# cheap form of this check instead (tests/release: the packages made twice from one build). The
# last line is "reproducible" or "NOT reproducible".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
repo=$PWD
commit=$(git rev-parse --verify "${1:-HEAD}^{commit}") || { echo "no commit ${1:-HEAD}"; exit 2; }
shift $(($# > 0 ? 1 : 0))
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(native-release mingw-x86_64 mingw-i686)
jobs=${JOBS:-$(nproc)}
started=$(date +%s)

work=$(mktemp -d "${TMPDIR:-/tmp}/zo-reproducible.XXXXXX")
[ -n "${ZO_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
echo "== commit $commit, presets ${presets[*]}, in $work"

# build NAME FOLDER ENV...: clones the commit into FOLDER and makes the presets' release files
# there under the environment given; copies them to $work/NAME.
build() {
  local name=$1 folder=$2 preset
  shift 2
  git clone -q --no-checkout "$repo" "$folder" && git -C "$folder" checkout -q --detach "$commit" ||
    return 1
  mkdir -p "$work/$name"
  for preset in "${presets[@]}"; do
    echo "== $name: $preset"
    # shellcheck disable=SC2016 # the umask is set inside the child shell
    (
      cd "$folder" &&
        env "$@" sh -c 'umask "$ZO_UMASK"; exec "$@"' sh \
          cmake --preset "$preset" -DZO_BUILD_TESTS=OFF >"$work/$name-$preset.log" 2>&1 &&
        env "$@" sh -c 'umask "$ZO_UMASK"; exec "$@"' sh \
          cmake --build --preset "$preset" -j"$jobs" --target package >>"$work/$name-$preset.log" 2>&1
    ) || { tail -30 "$work/$name-$preset.log"; return 1; }
    local out=$folder/build/$preset
    [ -d "$out/packages" ] && out=$out/packages
    mkdir -p "$work/$name/$preset"
    find "$out" -maxdepth 1 -type f \( -name '*.zip' -o -name '*.deb' -o -name '*.tar.gz' -o -name SHA256SUMS \) \
      -exec cp {} "$work/$name/$preset/" \;
  done
}

epoch=$(git log -1 --format=%ct "$commit")
build one "$work/a" -u SOURCE_DATE_EPOCH ZO_UMASK=022 TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 ||
  { echo "NOT reproducible: the first build failed"; exit 1; }
build two "$work/second-build/of-the-same-commit" ZO_UMASK=077 TZ=America/Adak LC_ALL=C \
  SOURCE_DATE_EPOCH="$epoch" || { echo "NOT reproducible: the second build failed"; exit 1; }

different=0
echo
echo "== sha256 of the release files (first build | second build)"
for preset in "${presets[@]}"; do
  names=$( (cd "$work/one/$preset" && ls; cd "$work/two/$preset" && ls) | LC_ALL=C sort -u)
  [ -n "$names" ] || { echo "$preset: no release files"; different=1; }
  for name in $names; do
    a=$work/one/$preset/$name b=$work/two/$preset/$name
    sum_a=$( [ -f "$a" ] && sha256sum <"$a" | cut -c1-64 || echo missing)
    sum_b=$( [ -f "$b" ] && sha256sum <"$b" | cut -c1-64 || echo missing)
    if [ "$sum_a" = "$sum_b" ]; then
      echo "$sum_a  $preset/$name"
    else
      echo "DIFFERS $preset/$name: $sum_a | $sum_b"
      different=1
      if [ -f "$a" ] && [ -f "$b" ] && command -v diffoscope >/dev/null; then
        timeout 600 diffoscope --text - "$a" "$b" | head -80
      fi
    fi
  done
  (cd "$work/one/$preset" && sha256sum --quiet -c SHA256SUMS) ||
    { echo "sha256sum -c fails on $preset's SHA256SUMS"; different=1; }
done
echo "== $(($(date +%s) - started)) s"
if [ "$different" -eq 0 ]; then echo "reproducible"; else echo "NOT reproducible"; exit 1; fi
