#!/usr/bin/env bash
# The always-on checks, run by scripts/test-all.sh after the native builds:
#   1. clang-format: our sources are formatted as .clang-format says;
#   2. clang-tidy (.clang-tidy) over our own files (src, sim, tests) in the native debug build's
#      compile database, over the fuzz targets in the fuzz build's, and over the web page's own
#      files (the browser's platform, the page, the simulator's port) in the wasm build's, when
#      that build is there (scripts/test-all.sh builds it before this check). A file clang-tidy found
#      clean is not checked again while nothing it depends on changes (below: tidy_key); a fresh
#      build folder, as in CI, checks every file;
#   3. cppcheck over the same files and the benchmarks;
#   4. valgrind memcheck of every unit test program of the native release build: zero errors;
#   5. the fuzz targets (fuzz preset, built here): their regression cases and corpus, then a short
#      run of each;
#   6. the house rules that a script can keep (docs/architecture.md): no include from a lower room
#      of src/core to a higher one, no file of src/ or sim/ over 600 lines, the outcome names
#      only in their one table, no option of a front end in the texts of src/core or src/platform.
# Exits non-zero on any finding. The last line is "checks: all passed" or names what failed.
#   scripts/checks.sh [CHECK...]   all of them (the default), or some of: format, house, tidy,
#                                  cppcheck, valgrind, fuzz-build, fuzz-smoke (the named ones expect
#                                  their builds: scripts/test-all.sh runs each where its build is
#                                  done)
#
# Settings (environment):
#   ZO_DEBUG_BUILD, ZO_RELEASE_BUILD, ZO_FUZZ_BUILD, ZO_WASM_BUILD  build folders (default
#                     build/<preset>)
#   ZO_FUZZ_SECONDS   how long each fuzz target runs (default 20)
#   ZO_CHECKS_JOBS    parallel jobs (default 2)
#   ZO_TIDY_ALL=1     clang-tidy checks every file, whatever an earlier run found clean
#   ZO_CLANG_TIDY     the clang-tidy program (default clang-tidy-22: from version 21 on it no longer
#                     walks the system's headers with every check, which took most of its time)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib/clang-database.sh

debug_dir=${ZO_DEBUG_BUILD:-build/native-debug}
release_dir=${ZO_RELEASE_BUILD:-build/native-release}
fuzz_dir=${ZO_FUZZ_BUILD:-build/fuzz}
wasm_dir=${ZO_WASM_BUILD:-build/wasm}
fuzz_seconds=${ZO_FUZZ_SECONDS:-20}
jobs=${ZO_CHECKS_JOBS:-2}
clang_tidy=${ZO_CLANG_TIDY:-clang-tidy-22}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=()
step() {  # step <name> <function>: runs one check and remembers a failure
  local name=$1
  shift
  echo "== checks: $name"
  local started=$SECONDS
  if "$@"; then
    echo "-- $name: passed ($((SECONDS - started)) s)"
  else
    echo "!! $name: FAILED ($((SECONDS - started)) s)"
    failed+=("$name")
    return 1
  fi
}

# Our own C++ sources and headers; never third-party or generated ones.
our_sources() {
  find src sim tests fuzz bench -type f \( -name '*.cpp' -o -name '*.h' \) | sort
}

# Configures a preset into a folder (once) and builds it (or only the targets given).
build_preset() {  # build_preset <preset> <folder> [target...]
  local preset=$1 dir=$2 targets=()
  shift 2
  [ $# -eq 0 ] || targets=(--target "$@")
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake --preset "$preset" -B "$dir" >"$work/configure-$preset.log" 2>&1 ||
      { cat "$work/configure-$preset.log"; return 1; }
  fi
  cmake --build "$dir" -j"$jobs" "${targets[@]}" >"$work/build-$preset.log" 2>&1 ||
    { tail -50 "$work/build-$preset.log"; return 1; }
}

# A compile database of some of our own folders, taken from a build, as clang's tools take it
# (scripts/lib/clang-database.jq: a unity build's generated files opened into their sources, no
# precompiled header); a database with none of those folders' files is an error.
our_compile_database() {  # our_compile_database <build folder> <output folder> <folders regex>
  mkdir -p "$2"
  clang_database "$1" "^$root/$3/" >"$2/compile_commands.json" || return 1
  [ "$(jq length "$2/compile_commands.json")" -gt 0 ] ||
    { echo "no file of $3 in the compile database of $1"; return 1; }
}

check_format() {
  local bad=()
  while IFS= read -r f; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
  done < <(our_sources)
  if [ ${#bad[@]} -gt 0 ]; then
    printf 'not formatted (clang-format -i would change it): %s\n' "${bad[@]}"
    return 1
  fi
}

# The rooms of src/core from the ground up; a file includes from its own room and those below.
rooms=(ground files instrument services window)
room_rank() {  # room_rank <room>: its floor, 0 for the ground (src/core itself)
  local i
  for i in "${!rooms[@]}"; do [ "${rooms[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}

check_house() {
  local status=0 file room rank line target trank
  # No include from a lower room to a higher one.
  while IFS= read -r file; do
    room=${file#src/core/}
    room=${room%%/*}
    [ "$room" = "${file#src/core/}" ] && room=ground
    rank=$(room_rank "$room")
    if [ "$rank" -lt 0 ]; then
      echo "$file: in no room of src/core (${rooms[*]:1})"
      status=1
      continue
    fi
    while IFS= read -r line; do
      target=${line#*\"}
      target=${target%%/*}
      trank=$(room_rank "$target")
      if [ "$trank" -gt "$rank" ]; then
        echo "$file: includes ${line#*#include } from $target, a room above $room"
        status=1
      fi
    done < <(grep -E '^#include "[a-z]+/' "$file")
  done < <(find src/core -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
  # Nothing below src/core includes from a room above the files (the platform layer implements
  # the ground and may use what bytes mean, nothing more).
  if grep -rnE '^#include "(instrument|services|window)/' src/platform; then
    echo "src/platform: includes from a room of src/core above files"
    status=1
  fi
  # No file of src/ or sim/ over 600 lines: a longer one holds more than one thing.
  while IFS= read -r file; do
    local n
    n=$(wc -l <"$file")
    if [ "$n" -gt 600 ]; then
      echo "$file: $n lines (at most 600)"
      status=1
    fi
  done < <(find src sim -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
  # The write outcomes' names only in their one table (outside comments).
  local names
  names=$(sed -n '/kOutcomeNames = {/,/};/p' src/core/files/audit_log.cpp | grep -o '"[a-z_]*"' |
    tr -d '"' | paste -sd'|')
  if [ -z "$names" ]; then
    echo "src/core/files/audit_log.cpp: the table of outcome names (kOutcomeNames) is not found"
    status=1
  elif grep -rnE "\"($names)\"" src sim | grep -v '^src/core/files/audit_log.cpp:' |
    grep -vE '^[^:]+:[0-9]+:\s*//' | grep -vE '//.*"('"$names"')"'; then
    echo "an outcome name outside its table in src/core/files/audit_log.cpp: use zo::OutcomeName"
    status=1
  fi
  # The options of a front end are its own words: the core and the platform layer name none.
  local options
  options=$(grep -ohE 'add_(option|flag)\("(-[a-z],)?--[a-z-]+' src/frontends/cli/*.cpp |
    grep -oE -- '--[a-z-]+' | sort -u | paste -sd'|')
  if [ -n "$options" ] && grep -rnE "\"[^\"]*($options)\b[^\"]*\"" src/core src/platform |
    grep -vE '^[^:]+:[0-9]+:\s*//'; then
    echo "a front end's option in a text of src/core or src/platform: let the front end add it"
    status=1
  fi
  return $status
}

build_debug() { build_preset native-debug "$debug_dir"; }
build_release() { build_preset native-release "$release_dir"; }
build_fuzz() { build_preset fuzz "$fuzz_dir" zo_fuzzers; }

# What clang-tidy's verdict on a file depends on: clang-tidy itself, .clang-tidy, the file's
# compile command, and the contents of the file and of every header it includes (the build's own
# record of them, ninja's deps). tidy_keys prints "KEY FILE" for each file of a list; a file whose
# key is in BUILD/tidy-clean was found clean with all of that the same.
tidy_keys() {  # tidy_keys <build folder> <compile database folder> <file list>
  local dir=$1 db=$2 list=$3
  local -A deps_of=() hash_of=()
  local target="" line
  while IFS= read -r line; do
    if [[ "$line" == " "* ]]; then
      line=${line#"${line%%[! ]*}"}
      [[ "$line" == /* ]] || line=$dir/$line
      deps_of[$target]+="$line"$'\n'
    elif [[ "$line" == *": #deps "* ]]; then
      target=${line%%: #deps *}
    fi
  done < <(ninja -C "$dir" -t deps 2>/dev/null)
  # Every file any of them depends on, hashed once.
  local hash path
  while read -r hash path; do hash_of[$path]=$hash; done < <(
    printf '%s' "${deps_of[@]}" | sort -u | xargs -r -d '\n' sha256sum 2>/dev/null)
  local common
  common=$( { "$clang_tidy" --version; cat .clang-tidy tests/.clang-tidy; } | sha256sum | cut -c1-64)
  local file output command
  while IFS=$'\t' read -r file output command; do
    [ -n "${deps_of[$output]:-}" ] || continue  # no record: always checked
    local sums=""
    while IFS= read -r path; do
      [ -n "$path" ] || continue
      sums+="${hash_of[$path]:-missing} $path"$'\n'
    done <<<"${deps_of[$output]}"
    echo "$(printf '%s\n%s\n%s' "$common" "$command" "$sums" | sha256sum | cut -c1-64) $file"
  done < <(jq -r --slurpfile want <(jq -R . "$list" | jq -s .) \
    '.[] | select(.file as $f | $want[0] | index($f)) |
     (.command // (.arguments | join(" "))) as $c |
     [.file, ($c | capture(" -o (?<o>[^ ]+)").o), $c] | @tsv' "$db/compile_commands.json")
}

check_tidy() {
  local status=0
  # The wasm build's units are em++'s: clang-tidy is told its target and system folders. There,
  # every extern variable of a header looks dynamically initialized to
  # bugprone-dynamic-static-initializers (the same headers are checked in the native build).
  local emscripten=(--extra-arg=--target=wasm32-unknown-emscripten
    --extra-arg=--sysroot=/usr/share/emscripten/cache/sysroot
    --extra-arg=-isystem/usr/share/emscripten/cache/sysroot/include/compat
    --extra-arg=-D_LIBCPP_ABI_VERSION=2 --extra-arg=-DEMSCRIPTEN --extra-arg=-D__unix__
    --checks=-bugprone-dynamic-static-initializers)
  local pairs=("$debug_dir:(src|sim|tests)" "$fuzz_dir:fuzz")
  if [ -f "$wasm_dir/compile_commands.json" ]; then
    pairs+=("$wasm_dir:(src/platform/web|src/frontends/web|sim/web)")
  else
    echo "clang-tidy: no wasm build in $wasm_dir, the web page's own files are not checked here"
  fi
  for pair in "${pairs[@]}"; do
    local dir=${pair%%:*} which=${pair#*:} extra=()
    [ "$dir" != "$wasm_dir" ] || extra=("${emscripten[@]}")
    [ -f "$dir/compile_commands.json" ] || { echo "no compile database in $dir"; return 1; }
    local db=$work/tidy-db-${which//[^a-z]/}
    our_compile_database "$dir" "$db" "$which" || return 1
    jq -r '.[].file' "$db/compile_commands.json" | sort -u >"$work/tidy-files"
    local clean=$dir/tidy-clean
    [ "${ZO_TIDY_ALL:-0}" = 1 ] && rm -rf "$clean"
    mkdir -p "$clean"
    tidy_keys "$dir" "$db" "$work/tidy-files" >"$work/tidy-keys"
    # Only the files whose key was not found clean before.
    local key file all
    all=$(wc -l <"$work/tidy-files")
    : >"$work/tidy-todo"
    declare -A known=()
    while read -r key file; do
      known[$file]=$key
    done <"$work/tidy-keys"
    while IFS= read -r file; do
      key=${known[$file]:-}
      [ -n "$key" ] && [ -e "$clean/$key" ] || echo "$file" >>"$work/tidy-todo"
    done <"$work/tidy-files"
    echo "clang-tidy in $dir: $(wc -l <"$work/tidy-todo") of $all files (the rest unchanged since found clean)"
    # gcc's own warning options are unknown to clang; they are not findings. One log per file,
    # so that a clean file can be told from one with findings.
    rm -rf "$work/tidy-out" && mkdir -p "$work/tidy-out"
    xargs -r -a "$work/tidy-todo" -P "$jobs" -n 1 sh -c \
      'tidy=$1 db=$2 outs=$3
       shift 3
       for file; do :; done
       out="$outs/$(printf %s "$file" | sha256sum | cut -c1-16)"
       "$tidy" -p "$db" --quiet --extra-arg=-Wno-unknown-warning-option "$@" >"$out.log" 2>"$out.err"
       echo $? >"$out.status"' _ "$clang_tidy" "$db" "$work/tidy-out" ${extra[@]+"${extra[@]}"} ||
      status=1
    while IFS= read -r file; do
      local out
      out="$work/tidy-out/$(printf %s "$file" | sha256sum | cut -c1-16)"
      if [ "$(cat "$out.status" 2>/dev/null)" = 0 ] && ! grep -qE '(warning|error):' "$out.log"; then
        key=${known[$file]:-}
        [ -z "$key" ] || : >"$clean/$key"
      else
        status=1
        grep -E '(warning|error):' "$out.log" | sort -u
        grep -E 'error:' "$out.err" | grep -v 'warnings treated as errors' | sort -u | head -20
      fi
    done <"$work/tidy-todo"
    unset known
  done
  return $status
}

check_cppcheck() {
  our_compile_database "$debug_dir" "$work/cppcheck-debug" "(src|sim|tests|bench)" || return 1
  our_compile_database "$fuzz_dir" "$work/cppcheck-fuzz" "fuzz" || return 1
  local status=0
  for db in "$work/cppcheck-debug" "$work/cppcheck-fuzz"; do
    # Left out: unusedStructMember (test tables are read through GoogleTest's parameters, which
    # cppcheck does not follow) and useStlAlgorithm (a matter of taste).
    cppcheck --project="$db/compile_commands.json" --std=c++20 -q -j "$jobs" \
      --enable=warning,style,performance,portability \
      --library=googletest --library=posix --inline-suppr \
      --suppress=missingIncludeSystem --suppress=unmatchedSuppression \
      --suppress=unusedStructMember --suppress=useStlAlgorithm \
      --suppress="*:$root/build/*" --suppress="*:/usr/*" \
      --error-exitcode=1 \
      --template='{file}:{line}: {severity}: {message} [{id}]' || status=1
  done
  return $status
}

# Every GoogleTest unit test program of the release build, under memcheck; the window tests of
# the Qt program (qt_*) are GUI tests, not unit tests. The 1 GiB configuration row only repeats,
# many times slower, what the sanitizer build already checks with 64 MiB.
check_valgrind() {
  local status=0 programs=()
  while IFS= read -r p; do programs+=("$p"); done < <(
    find "$release_dir/bin" -maxdepth 1 -type f -executable -name '*_tests' ! -name 'qt_*' | sort)
  [ ${#programs[@]} -gt 0 ] || { echo "no test programs in $release_dir/bin"; return 1; }
  # GoogleTest shows a test parameter that has no printer as its raw bytes, the padding between
  # its members included; those bytes were never written, by design. Nothing else is suppressed.
  cat >"$work/gtest.supp" <<'SUPP'
{
   googletest-prints-parameter-padding-value
   Memcheck:Value8
   ...
   fun:_ZN7testing8internal20PrintBytesInObjectToEPKhmPSo
}
{
   googletest-prints-parameter-padding-cond
   Memcheck:Cond
   ...
   fun:_ZN7testing8internal20PrintBytesInObjectToEPKhmPSo
}
SUPP
  # The programs run side by side, as many at a time as there are jobs; each keeps its own log.
  local p
  for p in "${programs[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    valgrind_one "$p" &
  done
  wait
  for p in "${programs[@]}"; do
    local name log
    name=$(basename "$p")
    log="$work/valgrind-$name.log"
    case $(cat "$log.status" 2>/dev/null) in
      ok) echo "$name: no memcheck errors" ;;
      not-gtest) echo "$name: not a GoogleTest program, skipped" ;;
      *)
        echo "$name: FAILED"
        grep -E '^\[  (FAILED|SKIPPED) ' "$log.out"
        tail -30 "$log.out"
        cat "$log"
        status=1 ;;
    esac
  done
  return $status
}

# Left out under valgrind: the huge configuration files (minutes each under it), and the test that
# signals zoconfig-cli amid its writes, which is about real time: under valgrind on a busy machine
# this program sees the moment too late. The other suites run both.
valgrind_one() {  # valgrind_one <program>: leaves ok, not-gtest or failed in its log's .status
  local name log
  name=$(basename "$1")
  log="$work/valgrind-$name.log"
  if ! "$1" --gtest_list_tests >/dev/null 2>&1; then
    echo not-gtest >"$log.status"
  elif (cd "$(dirname "$1")" && valgrind --tool=memcheck --quiet \
        --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
        --show-leak-kinds=definite --suppressions="$work/gtest.supp" --log-file="$log" \
        "./$name" --gtest_brief=1 '--gtest_filter=-*HugeConf*:*ASignalDuringTheWrite*' \
        >"$log.out" 2>&1); then
    echo ok >"$log.status"
  else
    echo failed >"$log.status"
  fi
}

# The three targets run side by side, each for the same fixed time; each reports in order after.
check_fuzz() {
  local status=0 target
  for target in decode conf_file connection; do
    { fuzz_one "$target"; echo $? >"$work/fuzz-$target.status"; } >"$work/fuzz-$target.report" 2>&1 &
  done
  wait
  for target in decode conf_file connection; do
    cat "$work/fuzz-$target.report"
    [ "$(cat "$work/fuzz-$target.status" 2>/dev/null)" = 0 ] || status=1
  done
  return $status
}

fuzz_one() {  # fuzz_one <target>: its regression cases and corpus, then a short run
  local target=$1 status=0
  local bin="$fuzz_dir/bin/fuzz_$target"
  [ -x "$bin" ] || { echo "missing $bin"; return 1; }
  # Every earlier finding and every corpus entry must pass.
  local cases=()
  for d in "fuzz/regressions/$target" "fuzz/corpus/$target"; do
    [ -d "$d" ] && while IFS= read -r f; do cases+=("$f"); done < <(find "$d" -type f ! -name '.*')
  done
  if [ ${#cases[@]} -gt 0 ] && ! "$bin" "${cases[@]}" >"$work/fuzz-$target-cases.log" 2>&1; then
    echo "fuzz_$target: a regression or corpus case fails"
    grep -E 'finding|ERROR|Running:' "$work/fuzz-$target-cases.log" | tail -20
    status=1
  fi
  # A short run from the corpus; what it finds lands in the work folder.
  mkdir -p "$work/corpus-$target"
  if "$bin" "$work/corpus-$target" "fuzz/corpus/$target" -max_total_time="$fuzz_seconds" -seed=1 \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/finding-$target-" >"$work/fuzz-$target.log" 2>&1; then
    echo "fuzz_$target: $(grep -oE 'stat::number_of_executed_units: [0-9]+' \
      "$work/fuzz-$target.log" | grep -oE '[0-9]+$') executions in $fuzz_seconds s, no finding"
  else
    echo "fuzz_$target: FINDING"
    grep -vE '^#[0-9]+|^INFO:' "$work/fuzz-$target.log" | tail -40
    for a in "$work"/finding-"$target"-*; do
      [ -f "$a" ] && echo "input (base64): $(base64 -w0 "$a")"
    done
    status=1
  fi
  return $status
}

# The checks to run: all of them by default (building what they need), or those named.
wanted=("$@")
[ ${#wanted[@]} -gt 0 ] || wanted=(all)
for check in "${wanted[@]}"; do
  case $check in
    all)
      step "clang-format" check_format
      step "house rules" check_house
      if step "native debug build" build_debug && step "fuzz build" build_fuzz; then
        step "clang-tidy" check_tidy
        step "cppcheck" check_cppcheck
        step "fuzz smoke" check_fuzz
      fi
      step "native release build" build_release && step "valgrind memcheck" check_valgrind ;;
    format) step "clang-format" check_format ;;
    house) step "house rules" check_house ;;
    tidy) step "clang-tidy" check_tidy ;;
    cppcheck) step "cppcheck" check_cppcheck ;;
    valgrind) step "valgrind memcheck" check_valgrind ;;
    fuzz-build) step "fuzz build" build_fuzz ;;
    fuzz-smoke) step "fuzz smoke" check_fuzz ;;
    *) echo "checks.sh: no check named $check (all, format, house, tidy, cppcheck, valgrind, fuzz-build, fuzz-smoke)" >&2
       exit 2 ;;
  esac
done

echo
if [ ${#failed[@]} -gt 0 ]; then
  echo "checks: FAILED: ${failed[*]}"
  exit 1
fi
echo "checks: all passed"
