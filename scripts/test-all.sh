#!/usr/bin/env bash
# Builds every preset and runs every test: native debug (sanitizers), native release (and with
# its zoconfig-cli the serial-driver backend on Debian's own kernel under QEMU: tests/vm),
# Windows x86_64 under wine64 (with the end-to-end rows under Xvfb), Windows i686 under Wine's
# 32-bit loader, which this kernel starts through QEMU's user-mode emulator, the web page in
# WebAssembly (its rows in headless Chromium), the Linux .deb
# (lintian, install/upgrade/purge in a throwaway root) and the static checks (scripts/checks.sh).
# Installs what it needs on a Debian machine first, and registers the emulator for 32-bit
# programs with binfmt_misc.
#
# Three lanes share the machine: the builds and the static checks run one after another in the
# foreground; each build's tests run in a test lane as soon as that build is done, beside the next
# build: one lane for the native programs and the page, one for the Windows programs under Wine.
# Much of a test run waits (Wine starting, the emulator, the simulated USB timing, the kernel under
# QEMU) while a build keeps both cores busy.
#
# The summary at the end gives each step's wall time and CPU time (user + system of its
# processes), the test cases each suite ran (GoogleTest's own count for a program that runs
# whole), anything this machine could not run, and the whole run's time; the last line is
# "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

packages=(cmake ninja-build g++ googletest libgtest-dev libbenchmark-dev
          g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine64 xvfb xdotool imagemagick fonts-wine
          qt6-base-dev clang libclang-rt-14-dev clang-tidy-22 clang-format cppcheck valgrind xauth
          fonts-liberation fonts-liberation2 time jq nlohmann-json3-dev libcli11-dev lintian scdoc
          qemu-user-static binfmt-support wine32:i386 openbox fonts-dejavu-core zip osslsigncode
          openssl python3 qemu-system-x86 busybox-static cpio udev
          emscripten chromium chromium-driver python3-selenium)
sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
# wine32 is a package of the i386 architecture.
dpkg --print-foreign-architectures | grep -qx i386 || "${sudo_cmd[@]}" dpkg --add-architecture i386
. scripts/lib/packages.sh

state=$(mktemp -d)  # what the lanes record: times, counts, failures, the test lanes' logs
trap 'rm -rf "$state"' EXIT
touch "$state/counts" "$state/timings"
run_started=$SECONDS
read -r _ cpu_user cpu_nice cpu_system _ < /proc/stat
machine_cpu_started=$((cpu_user + cpu_nice + cpu_system))

# children_cpu: sets cpu_now to the CPU time (user + system) of this shell's finished children, in
# centiseconds. "times" runs in this shell: in a pipeline's or a substitution's subshell the
# children would be none.
children_cpu() {
  local file=$state/times.$BASHPID
  times >"$file"
  cpu_now=$(tail -1 "$file" | awk '{
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); t += p[1] * 60 + p[2] }
    printf "%d\n", t * 100 }')
}

# note_time <name> <started (SECONDS)> <CPU time in centiseconds>: a line of the summary.
note_time() {
  printf '%6d s %7d.%d s  %s\n' $((SECONDS - $2)) $(($3 / 100)) $((($3 % 100) / 10)) "$1" \
    >>"$state/timings"
}
add_counts() { echo "$1 $2" >>"$state/counts"; }  # add_counts <passed> <failed>
failed_step() { echo "$1" >>"$state/failed"; }
not_run() { echo "$1" >>"$state/not-run"; }

# step <name> <command...>: runs a step; a failure counts as one failed test. The step runs in a
# subshell that counts its own children's CPU: the foreground shell's children also take in a test
# lane's CPU, all of it, at the moment that lane ends.
step() {
  local name=$1 started=$SECONDS status=0 cpu_file=$state/step-cpu.$BASHPID
  shift
  echo "== $name"
  ( status=0
    "$@" || status=$?
    children_cpu
    echo "$cpu_now" >"$cpu_file"
    exit "$status" ) || status=$?
  note_time "$name" "$started" "$(cat "$cpu_file" 2>/dev/null || echo 0)"
  if [ "$status" -ne 0 ]; then
    echo "!! $name failed"
    failed_step "$name"
    add_counts 0 1
    return 1
  fi
}
passing_step() { step "$@" && add_counts 1 0; }  # a step that is itself a test

children_cpu; cpu=$cpu_now
ensure_packages "${packages[@]}" || { echo "package installation failed"; echo "0 passed, 1 failed"; exit 1; }
children_cpu
note_time "packages" "$run_started" $((cpu_now - cpu))

# The kernel starts 32-bit x86 programs (32-bit Wine) through qemu-i386, which Debian does not
# register on amd64 machines: register it for i386 ELF executables (flag F: the emulator is
# opened now, so it works in other mount namespaces too).
binfmt=/proc/sys/fs/binfmt_misc
wine32_runs=1
[ -e "$binfmt/register" ] || "${sudo_cmd[@]}" mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null
if [ ! -e "$binfmt/register" ]; then
  echo "== binfmt_misc cannot be mounted here: the i686 tests run only their build-machine checks"
  wine32_runs=0
  not_run "mingw-i686: the 32-bit programs (binfmt_misc cannot be mounted)"
elif [ ! -e "$binfmt/qemu-i386" ]; then
  printf '%s\n' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' |
    "${sudo_cmd[@]}" tee "$binfmt/register" >/dev/null ||
    { echo "== qemu-i386 cannot be registered: the i686 tests run only their build-machine checks"
      wine32_runs=0; not_run "mingw-i686: the 32-bit programs (qemu-i386 cannot be registered)"; }
fi

jobs=$(nproc)
# The 32-bit Windows build second: its suite under the emulator is the longest of the test lanes'.
presets=(native-debug mingw-i686 native-release mingw-x86_64 wasm)

wine_preload() {  # wine_preload <preset>: what the emulator preloads under 32-bit Wine, if any
  local dir=build/$1
  if grep -q '^build zo_wine_preload:' "$dir/build.ninja" 2>/dev/null; then
    cmake --build "$dir" --target zo_wine_preload >/dev/null || return 1
  fi
}

# count_results <preset> <ctest log>: adds up a ctest run. A GoogleTest program that runs whole
# counts as the cases in its report (build/<preset>/gtest-results/<test>.xml), every other ctest
# test as one; a program that ended without its report counts as one failure.
count_results() {
  local preset=$1 log=$2 passed=0 failed=0 ctests=0 cases=0 programs=0 skipped=0
  local status name xml tests failures errors
  while read -r status name; do
    ctests=$((ctests + 1))
    xml=build/$preset/gtest-results/$name.xml
    if [ -f "$xml" ]; then
      read -r tests failures errors < <(sed -nE \
        's/.*<testsuites tests="([0-9]+)" failures="([0-9]+)" disabled="[0-9]+" errors="([0-9]+)".*/\1 \2 \3/p' \
        "$xml" | head -1)
      tests=${tests:-0} failures=${failures:-0} errors=${errors:-0}
      programs=$((programs + 1))
      cases=$((cases + tests))
      skipped=$((skipped + $(grep -c 'result="skipped"' "$xml")))
      # Each skipped case once, with GoogleTest's reason.
      awk -v preset="$preset" '/result="skipped"/ {
          match($0, /name="[^"]*"/); name = substr($0, RSTART + 6, RLENGTH - 7)
          match($0, /classname="[^"]*"/); suite = substr($0, RSTART + 11, RLENGTH - 12) }
        /<skipped message=/ { why = $0; sub(/.*&#x0A;/, "", why); sub(/".*/, "", why)
          printf "%s: %s.%s skipped: %s\n", preset, suite, name, why }' "$xml" >>"$state/not-run"
      passed=$((passed + tests - failures - errors))
      failed=$((failed + failures + errors))
      # Passed every case, and failed all the same (a crash at the end, a leak, the timeout).
      if [ "$status" != Passed ] && [ $((failures + errors)) -eq 0 ]; then failed=$((failed + 1)); fi
    elif [ "$status" = Passed ] || [ "$status" = Skipped ]; then
      passed=$((passed + 1))
      [ "$status" != Skipped ] || skipped=$((skipped + 1))
    else
      failed=$((failed + 1))
    fi
  done < <(sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) [ .]*(\*\*\*)?([A-Za-z]+).*/\3 \1/p' "$log")
  add_counts "$passed" "$failed"
  printf '%s: %d ctest tests, %d of them GoogleTest programs run whole with %d cases: %d test cases in all\n' \
    "$preset" "$ctests" "$programs" "$cases" $((ctests - programs + cases)) >>"$state/suites"
  [ "$skipped" -eq 0 ] || not_run "$preset: $skipped tests skipped in all (GoogleTest's named here, ctest's with their reasons in the test lanes' logs)"
  [ "$failed" -eq 0 ] || failed_step "$preset tests"
  [ "$ctests" -gt 0 ] || { echo "!! $preset: ctest ran nothing"; failed_step "$preset tests"; add_counts 0 1; }
}

run_ctest() {  # run_ctest <preset> [ctest options]: runs the preset's tests and counts them
  local preset=$1 log=$state/ctest-$1.log started=$SECONDS cpu
  shift
  children_cpu; cpu=$cpu_now
  echo "== $preset: tests"
  rm -f "build/$preset"/gtest-results/*.xml
  (cd "build/$preset" && ctest --output-on-failure -j"$jobs" --timeout 900 "$@") 2>&1 | tee "$log"
  children_cpu
  note_time "$preset: tests" "$started" $((cpu_now - cpu))
  count_results "$preset" "$log"
}

run_vm_rows() {  # the kernel under QEMU (tests/vm/run-vm-tests.sh): its rows' counts are added up
  local log=$state/vm.log line passed failed why
  tests/vm/run-vm-tests.sh build/native-release 2>&1 | tee "$log"
  grep -E '^vm rows: accelerator ' "$log" | tail -1 | sed 's/^vm rows: /kernel rows: /' >"$state/vm-accel"
  why=$(grep -E '^vm rows: not run: ' "$log" | tail -1 | sed 's/^vm rows: not run: /kernel rows: /')
  [ -z "$why" ] || not_run "$why"
  line=$(grep -E '^vm rows: [0-9]+ passed, [0-9]+ failed$' "$log" | tail -1)
  [ -n "$line" ] || { echo "!! kernel under QEMU: no summary"; return 1; }
  passed=$(sed -E 's/^vm rows: ([0-9]+) passed.*/\1/' <<<"$line")
  failed=$(sed -E 's/^vm rows: [0-9]+ passed, ([0-9]+) failed.*/\1/' <<<"$line")
  add_counts "$passed" "$failed"
  echo "native-release: kernel rows under QEMU: $passed rows" >>"$state/suites"
  [ "$failed" -eq 0 ] || failed_step "kernel under QEMU"
}

# A test lane waits for each build (the foreground lane leaves built.<preset> or broken.<preset>
# in $state; configured.<preset> once the Wine prefix can be made) and runs what needs it.
wait_for() {  # wait_for <preset> [built|configured]
  while [ ! -e "$state/${2:-built}.$1" ] && [ ! -e "$state/broken.$1" ]; do sleep 2; done
  [ -e "$state/${2:-built}.$1" ]
}
checks() { ZO_CHECKS_JOBS=$jobs scripts/checks.sh "$@"; }
# The Wine prefix before anything runs under Wine, with its own retries (see wine-run.sh). Nothing
# in a build runs Wine, so it is made here: the 32-bit one as soon as mingw-i686 is configured
# (the foreground lane does that first), the 64-bit one after its build.
wine_prefix() {
  [ -x "build/$1/wine-run.sh" ] || return 0
  [ "$1" != mingw-i686 ] || [ "$wine32_runs" -eq 1 ] || return 0
  step "$1: Wine prefix" "build/$1/wine-run.sh" --make-prefix
}
# Two test lanes beside the builds: the native programs' (their suites, the package, the kernel
# rows, valgrind, the page's rows, the fuzz smoke) and the Windows programs' under Wine. The
# Windows suites mostly wait (Wine's start, the emulator), so they run beside everything else,
# the 32-bit one first: it is the longest, and its build comes second.
native_lane() {
  if wait_for native-debug; then run_ctest native-debug; fi
  if wait_for native-release; then
    run_ctest native-release
    passing_step "native-release: .deb, lintian, install test" scripts/package-check.sh build/native-release
    step "native-release: kernel rows under QEMU" run_vm_rows
    passing_step "static check: valgrind memcheck" checks valgrind
  fi
  # The web page's rows in headless Chromium; the wire row runs native-release's zoconfig-cli.
  if wait_for wasm; then run_ctest wasm; fi
  if wait_for fuzz; then passing_step "static check: fuzz smoke" checks fuzz-smoke; fi
}
wine_lane() {
  # The 32-bit prefix first, beside the first builds: under the emulator it takes a while and now
  # and then hangs (wine-run.sh tries again), which then costs no test any time.
  if wait_for mingw-i686 configured && wine_prefix mingw-i686 && wait_for mingw-i686; then
    # Without the emulator the 32-bit programs cannot run: only the checks on the build machine.
    if [ "$wine32_runs" -eq 0 ]; then run_ctest mingw-i686 -L host; else run_ctest mingw-i686; fi
    passing_step "mingw-i686: release zips" cmake --build build/mingw-i686 --target package >/dev/null
  fi
  if wait_for mingw-x86_64 && wine_prefix mingw-x86_64; then
    run_ctest mingw-x86_64
    passing_step "mingw-x86_64: release zips" cmake --build build/mingw-x86_64 --target package >/dev/null
  fi
}
native_lane >"$state/native-lane.log" 2>&1 &
native_lane_pid=$!
wine_lane >"$state/wine-lane.log" 2>&1 &
wine_lane_pid=$!
# However the foreground lane ends, the test lanes do not wait for a build that never comes.
end_builds() { for p in "${presets[@]}" fuzz; do [ -e "$state/built.$p" ] || touch "$state/broken.$p"; done; }
configure() {  # configure <preset>: once, and for mingw-i686 with the emulator's preload
  [ ! -e "$state/configured.$1" ] || return 0
  step "$1: configure" cmake --preset "$1" >/dev/null || return 1
  if [ "$1" = mingw-i686 ]; then step "$1: emulator preload" wine_preload "$1" || return 1; fi
  touch "$state/configured.$1"
}

# The foreground lane: the quick check first, then the builds, then the checks that need them.
passing_step "static check: clang-format" checks format
passing_step "static check: house rules" checks house
configure mingw-i686 || touch "$state/broken.mingw-i686"
for preset in "${presets[@]}"; do
  [ ! -e "$state/broken.$preset" ] || continue
  if configure "$preset" && step "$preset: build" cmake --build --preset "$preset" -j"$jobs"; then
    touch "$state/built.$preset"
  else
    touch "$state/broken.$preset"
  fi
done
if step "static check: fuzz build" checks fuzz-build; then touch "$state/built.fuzz"; fi
end_builds
if [ -e "$state/built.native-debug" ] && [ -e "$state/built.fuzz" ]; then
  passing_step "static check: clang-tidy" checks tidy
  passing_step "static check: cppcheck" checks cppcheck
else
  failed_step "clang-tidy and cppcheck (no debug or fuzz build)"; add_counts 0 1
fi

echo "== waiting for the test lanes"
wait "$native_lane_pid" || true
wait "$wine_lane_pid" || true
echo
echo "== the native test lane"
cat "$state/native-lane.log"
echo
echo "== the Windows test lane"
cat "$state/wine-lane.log"

read -r _ cpu_user cpu_nice cpu_system _ < /proc/stat
machine_cpu=$(( (cpu_user + cpu_nice + cpu_system - machine_cpu_started) / $(getconf CLK_TCK) ))
wall=$((SECONDS - run_started))
echo
echo "== where the time went (wall, CPU of the step's processes; the test lanes' steps ran beside the builds)"
cat "$state/timings"
echo
echo "== what ran"
cat "$state/suites" 2>/dev/null
[ ! -s "$state/vm-accel" ] || cat "$state/vm-accel"
[ ! -s "$state/not-run" ] || sed 's/^/not run here: /' "$state/not-run"
[ ! -s "$state/failed" ] || echo "failed: $(paste -sd ';' "$state/failed" | sed 's/;/; /g')"
printf 'the whole run: %d s (%d min %d s), CPU %d s of the %d s that %d cores had (%d%%)\n' \
  "$wall" $((wall / 60)) $((wall % 60)) "$machine_cpu" $((wall * jobs)) "$jobs" \
  $((100 * machine_cpu / (wall * jobs > 0 ? wall * jobs : 1)))
awk '{p += $1; f += $2} END {printf "%d passed, %d failed\n", p, f}' "$state/counts"
! awk '{f += $2} END {exit f == 0}' "$state/counts"
