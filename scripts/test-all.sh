#!/usr/bin/env bash
# Builds every preset and runs every test: native debug (sanitizers), native release (and with
# its zoconfig-cli the serial-driver backend on Debian's own kernel under QEMU: tests/vm),
# Windows x86_64 under wine64 (with the end-to-end rows under Xvfb), Windows i686 under Wine's
# 32-bit loader, which this kernel starts through QEMU's user-mode emulator (each test program is
# one ctest test there), and the Linux .deb (lintian, install/upgrade/purge in a throwaway root).
# Installs what it needs on a Debian machine first, and registers the emulator for 32-bit
# programs with binfmt_misc. The summary at the end gives each step's wall time and anything this
# machine could not run; the last line is "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

packages=(cmake ninja-build g++ googletest libgtest-dev libbenchmark-dev
          g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine64 xvfb xdotool imagemagick fonts-wine
          qt6-base-dev clang libclang-rt-14-dev clang-tidy clang-format cppcheck valgrind xauth
          fonts-liberation fonts-liberation2 time jq nlohmann-json3-dev libcli11-dev lintian scdoc
          qemu-user-static binfmt-support wine32:i386 openbox fonts-dejavu-core zip osslsigncode
          qemu-system-x86 busybox-static cpio udev)
sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
# wine32 is a package of the i386 architecture.
dpkg --print-foreign-architectures | grep -qx i386 || "${sudo_cmd[@]}" dpkg --add-architecture i386
. scripts/lib/packages.sh
run_started=$SECONDS
ensure_packages "${packages[@]}" || { echo "package installation failed"; echo "0 passed, 1 failed"; exit 1; }
timings=("$(printf '%6d s  %s' $((SECONDS - run_started)) "packages")")
not_run=()

# The kernel starts 32-bit x86 programs (32-bit Wine) through qemu-i386, which Debian does not
# register on amd64 machines: register it for i386 ELF executables (flag F: the emulator is
# opened now, so it works in other mount namespaces too).
binfmt=/proc/sys/fs/binfmt_misc
wine32_runs=1
[ -e "$binfmt/register" ] || "${sudo_cmd[@]}" mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null
if [ ! -e "$binfmt/register" ]; then
  echo "== binfmt_misc cannot be mounted here: the i686 tests run only their build-machine checks"
  wine32_runs=0
  not_run+=("mingw-i686: the 32-bit programs (binfmt_misc cannot be mounted)")
elif [ ! -e "$binfmt/qemu-i386" ]; then
  printf '%s\n' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' |
    "${sudo_cmd[@]}" tee "$binfmt/register" >/dev/null ||
    { echo "== qemu-i386 cannot be registered: the i686 tests run only their build-machine checks"
      wine32_runs=0; not_run+=("mingw-i686: the 32-bit programs (qemu-i386 cannot be registered)"); }
fi

jobs=$(nproc)
total_pass=0
total_fail=0
failed_steps=()

timed() {  # timed <name> <started>: notes a step's wall time for the summary
  timings+=("$(printf '%6d s  %s' $((SECONDS - $2)) "$1")")
}

step() {  # step <name> <command...>: runs a build step; a failure counts as one failed test
  local name=$1 started=$SECONDS status=0; shift
  echo "== $name"
  "$@" || status=$?
  timed "$name" "$started"
  if [ "$status" -ne 0 ]; then
    echo "!! $name failed"
    failed_steps+=("$name")
    total_fail=$((total_fail + 1))
    return 1
  fi
}

make_wine_prefix() {  # make_wine_prefix <preset>: the emulator's preload first, then the prefix
  local dir=build/$1
  if grep -q '^build zo_wine_preload:' "$dir/build.ninja" 2>/dev/null; then
    cmake --build "$dir" --target zo_wine_preload >/dev/null || return 1
  fi
  "$dir/wine-run.sh" --make-prefix
}

run_ctest() {  # run_ctest <preset> [ctest options]: runs the preset's tests, adds up the counts
  local preset=$1 log started=$SECONDS
  shift
  log=$(mktemp)
  (cd "build/$preset" && ctest --output-on-failure -j"$jobs" --timeout 300 "$@") 2>&1 | tee "$log"
  timed "$preset: tests" "$started"
  # A test that skips says why once, here in the summary (ctest prints "Skipped" with its reason).
  local skipped
  skipped=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped' "$log")
  [ "$skipped" -eq 0 ] || not_run+=("$preset: $skipped ctest tests skipped (their reasons above)")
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

run_vm_rows() {  # the kernel under QEMU (tests/vm/run-vm-tests.sh): its rows' counts are added up
  local log line passed failed started=$SECONDS
  log=$(mktemp)
  echo "== native-release: the serial-driver backend on the real kernel, under QEMU"
  tests/vm/run-vm-tests.sh build/native-release 2>&1 | tee "$log"
  timed "native-release: kernel rows under QEMU" "$started"
  line=$(grep -E '^vm rows: [0-9]+ passed, [0-9]+ failed$' "$log" | tail -1)
  vm_accel=$(grep -E '^vm rows: accelerator ' "$log" | tail -1 | sed 's/^vm rows: //')
  local why
  why=$(grep -E '^vm rows: not run: ' "$log" | tail -1 | sed 's/^vm rows: not run: /kernel rows: /')
  [ -z "$why" ] || not_run+=("$why")
  rm -f "$log"
  if [ -z "$line" ]; then
    echo "!! kernel under QEMU: no summary"
    failed_steps+=("kernel under QEMU"); total_fail=$((total_fail + 1))
    return
  fi
  passed=$(sed -E 's/^vm rows: ([0-9]+) passed.*/\1/' <<<"$line")
  failed=$(sed -E 's/^vm rows: [0-9]+ passed, ([0-9]+) failed.*/\1/' <<<"$line")
  total_pass=$((total_pass + passed))
  total_fail=$((total_fail + failed))
  [ "$failed" -eq 0 ] || failed_steps+=("kernel under QEMU")
}
vm_accel=""

for preset in native-debug native-release mingw-x86_64 mingw-i686; do
  step "$preset: configure" cmake --preset "$preset" >/dev/null || continue
  # The Wine prefix before anything runs under Wine (the build's test discovery does), with its
  # own retries: see wine-run.sh.
  if [[ "$preset" == mingw-* ]] && [ -x "build/$preset/wine-run.sh" ] &&
    { [ "$preset" = mingw-x86_64 ] || [ "$wine32_runs" -eq 1 ]; }; then
    step "$preset: Wine prefix" make_wine_prefix "$preset" || continue
  fi
  step "$preset: build" cmake --build --preset "$preset" -j"$jobs" || continue
  # Without the emulator the 32-bit programs cannot run: only the checks that run on the build machine.
  if [ "$preset" = mingw-i686 ] && [ "$wine32_runs" -eq 0 ]; then run_ctest "$preset" -L host
  else run_ctest "$preset"; fi
  case "$preset" in
    native-release) step "$preset: .deb, lintian, install test" scripts/package-check.sh "build/$preset" \
               && total_pass=$((total_pass + 1))
             run_vm_rows ;;
    mingw-*) step "$preset: release zips" cmake --build --preset "$preset" --target package >/dev/null \
               && total_pass=$((total_pass + 1)) ;;
  esac
done

checks_log=$(mktemp)
step "static checks" bash -c 'set -o pipefail; scripts/checks.sh 2>&1 | tee "$1"' _ "$checks_log" &&
  total_pass=$((total_pass + 1))
# Each static check's own time, from its "-- name: passed (N s)" line.
while IFS=$'\t' read -r secs name; do
  timings+=("$(printf '%6d s    static check: %s' "$secs" "$name")")
done < <(sed -nE 's/^(--|!!) (.*): (passed|FAILED) \(([0-9]+) s\)$/\4\t\2/p' "$checks_log")
rm -f "$checks_log"

echo
echo "== where the time went"
printf '%s\n' "${timings[@]}"
printf '%6d s  %s\n' $((SECONDS - run_started)) "the whole run"
[ -z "$vm_accel" ] || echo "kernel rows: $vm_accel"
[ ${#not_run[@]} -eq 0 ] || printf 'not run here: %s\n' "${not_run[@]}"
[ ${#failed_steps[@]} -eq 0 ] || echo "failed: ${failed_steps[*]}"
echo "$total_pass passed, $total_fail failed"
[ "$total_fail" -eq 0 ]
