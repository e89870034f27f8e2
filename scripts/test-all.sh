#!/usr/bin/env bash
# Builds every preset and runs every test: native debug (sanitizers), native release,
# Windows x86_64 under wine64 (with the end-to-end rows under Xvfb), Windows i686 (built; only
# its checks that run on the build machine, such as the plain export names), and the Linux .deb
# (lintian, install/upgrade/purge in a throwaway root).
# Installs what it needs on a Debian machine first. The last line is "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

packages=(cmake ninja-build g++ googletest libgtest-dev libbenchmark-dev
          g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine64 xvfb xdotool imagemagick fonts-wine
          qt6-base-dev clang libclang-rt-14-dev clang-tidy clang-format cppcheck valgrind xauth
          fonts-liberation fonts-liberation2 time jq nlohmann-json3-dev libcli11-dev lintian scdoc)
. scripts/lib/packages.sh
ensure_packages "${packages[@]}" || { echo "package installation failed"; echo "0 passed, 1 failed"; exit 1; }

jobs=$(nproc)
total_pass=0
total_fail=0
failed_steps=()

step() {  # step <name> <command...>: runs a build step; a failure counts as one failed test
  local name=$1; shift
  echo "== $name"
  if ! "$@"; then
    echo "!! $name failed"
    failed_steps+=("$name")
    total_fail=$((total_fail + 1))
    return 1
  fi
}

run_ctest() {  # run_ctest <preset> [ctest options]: runs the preset's tests, adds up the counts
  local preset=$1 log
  shift
  log=$(mktemp)
  (cd "build/$preset" && ctest --output-on-failure -j"$jobs" --timeout 300 "$@") 2>&1 | tee "$log"
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$line" ]; then
    echo "!! $preset: ctest gave no summary"
    failed_steps+=("$preset tests"); total_fail=$((total_fail + 1))
  else
    local failed all
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    all=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    total_pass=$((total_pass + all - failed))
    total_fail=$((total_fail + failed))
    [ "$failed" -eq 0 ] || failed_steps+=("$preset tests")
  fi
  rm -f "$log"
}

for preset in native-debug native-release mingw-x86_64 mingw-i686; do
  step "$preset: configure" cmake --preset "$preset" >/dev/null || continue
  step "$preset: build" cmake --build --preset "$preset" -j"$jobs" || continue
  # The 32-bit programs cannot run on this kernel: only the checks that run on the build machine.
  if [ "$preset" = mingw-i686 ]; then run_ctest "$preset" -L host; else run_ctest "$preset"; fi
  case "$preset" in
    native-release) step "$preset: .deb, lintian, install test" scripts/package-check.sh "build/$preset" \
               && total_pass=$((total_pass + 1)) ;;
    mingw-*) step "$preset: release zips" cmake --build --preset "$preset" --target package >/dev/null \
               && total_pass=$((total_pass + 1)) ;;
  esac
done

step "static checks" scripts/checks.sh && total_pass=$((total_pass + 1))

echo
[ ${#failed_steps[@]} -eq 0 ] || echo "failed: ${failed_steps[*]}"
echo "$total_pass passed, $total_fail failed"
[ "$total_fail" -eq 0 ]
