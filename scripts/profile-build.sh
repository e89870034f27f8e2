#!/usr/bin/env bash
# Where the test command's CPU goes, as the tables in docs/testing.md ("Where the time goes"):
#   scripts/profile-build.sh compile [BUILD...]   each translation unit's compile time, from the
#                                                 build's own log (ninja's .ninja_log of the last
#                                                 build), the slowest first, and a total per folder
#   scripts/profile-build.sh tidy [BUILD] [FILE...]
#                                                 clang-tidy's time per file and per check over the
#                                                 build's compile database (default: every file
#                                                 of src/, sim/ and tests/ of build/native-debug);
#                                                 takes as long as clang-tidy does in the checks
#   scripts/profile-build.sh analyzer [BUILD]     the static analyzer's CPU time over src/ and sim/
#                                                 (where it runs): parsing alone, the analyzer
#                                                 alone, its core checkers alone, and without each
#                                                 family of its checkers in turn: fifteen runs of
#                                                 clang-tidy over those files
# The time of each step of the whole run, with its CPU time, is the summary that
# scripts/test-all.sh prints at its end.
# Settings (environment): ZO_PROFILE_TOP (rows of each table, default 25), ZO_CHECKS_JOBS (jobs
# for clang-tidy, default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib/clang-database.sh
top=${ZO_PROFILE_TOP:-25}
jobs=${ZO_CHECKS_JOBS:-2}

compile_profile() {
  local dir
  for dir in "$@"; do
    [ -f "$dir/.ninja_log" ] || { echo "no .ninja_log in $dir: build it first" >&2; return 1; }
    echo "== $dir: compile time per translation unit (s), slowest first"
    # .ninja_log: start and end in ms, mtime, output; a later line for an output replaces an
    # earlier one (the last build of each).
    awk 'NR > 1 { t[$4] = ($2 - $1) / 1000 } END { for (o in t) printf "%8.1f  %s\n", t[o], o }' \
      "$dir/.ninja_log" | sort -rn >"$work/units"
    head -n "$top" "$work/units"
    echo "-- per folder (s): sum of its units"
    awk '{ o = $2; sub(/CMakeFiles\/.*/, "", o); if (o == "") o = "(top)"; s[o] += $1 }
         END { for (o in s) printf "%8.1f  %s\n", s[o], o }' "$work/units" | sort -rn | head -n "$top"
    awk '{ s += $1; n++ } END { printf "%8.1f  all %d steps (CPU-bound: about this much CPU time)\n", s, n }' \
      "$work/units"
  done
}

# tidy_database <build folder> <folders regex>: the build's compile database as
# scripts/checks.sh gives it to clang-tidy, in $work/db, and its files of those folders in
# $work/files.
tidy_database() {
  [ -f "$1/compile_commands.json" ] || { echo "no compile database in $1" >&2; return 1; }
  mkdir -p "$work/db"
  clang_database "$1" . >"$work/db/compile_commands.json"
  jq -r '.[].file' "$work/db/compile_commands.json" | grep -E "^$root/$2/" | sort -u >"$work/files"
}

tidy_profile() {
  local dir=${1:-build/native-debug}
  shift || true
  tidy_database "$dir" "(src|sim|tests)" || return 1
  [ $# -eq 0 ] || printf '%s\n' "$@" | sed "s|^\([^/]\)|$root/\1|" >"$work/files"
  echo "== clang-tidy over $(wc -l <"$work/files") files of $dir, $jobs at a time"
  mkdir -p "$work/checks"
  xargs -a "$work/files" -P "$jobs" -n 1 sh -c '
    started=$(date +%s%N)
    "$3" -p "$1" --quiet --extra-arg=-Wno-unknown-warning-option --enable-check-profile \
      --store-check-profile="$2/checks" "$4" >/dev/null 2>&1 || true
    echo "$(( ($(date +%s%N) - started) / 1000000 )) $4" >>"$2/file-times"' _ "$work/db" "$work" \
    "${ZO_CLANG_TIDY:-clang-tidy-22}" \
    2>/dev/null || true
  echo "-- per file (s), slowest first"
  sort -rn "$work/file-times" | awk '{ printf "%8.1f  %s\n", $1 / 1000, $2 }' | sed "s|$root/||" |
    head -n "$top"
  awk '{ s += $1 } END { printf "%8.1f  all files (CPU time; the wall time is this over the jobs)\n", s / 1000 }' \
    "$work/file-times"
  echo "-- per check (s, summed over the files; the static analyzer is in none of these rows: it"
  echo "   is the rest of a file's time, with the parsing)"
  jq -r '.profile | to_entries[] | select(.key | endswith(".wall")) | "\(.value) \(.key)"' \
    "$work"/checks/*.json | sed -E 's/ time\.clang-tidy\.(.*)\.wall$/ \1/' |
    awk '{ s[$2] += $1 } END { for (c in s) printf "%8.1f  %s\n", s[c], c }' | sort -rn | head -n "$top"
}

# The analyzer's cost by family of checkers: its walk of the paths is shared, so a family that
# costs much shows as a time well below the whole analyzer's when it is left out.
analyzer_profile() {
  local dir=${1:-build/native-debug}
  tidy_database "$dir" "(src|sim)" || return 1
  echo "== the static analyzer over $(wc -l <"$work/files") files of $dir, $jobs at a time (CPU s)"
  local families=(apiModeling core cplusplus deadcode nullability optin security unix osx webkit
    fuchsia)
  local runs=("parsing alone:-*,readability-else-after-return" "every check:"
    "the analyzer alone:-*,clang-analyzer-*" "its core checkers alone:-*,clang-analyzer-core*")
  local f
  for f in "${families[@]}"; do runs+=("without $f:-*,clang-analyzer-*,-clang-analyzer-$f*"); done
  local run name checks
  for run in "${runs[@]}"; do
    name=${run%%:*} checks=${run#*:}
    /usr/bin/time -f '%U %S' -o "$work/time" xargs -a "$work/files" -P "$jobs" -n 1 \
      "${ZO_CLANG_TIDY:-clang-tidy-22}" -p "$work/db" --quiet \
      --extra-arg=-Wno-unknown-warning-option ${checks:+"--checks=$checks"} >/dev/null 2>&1 || true
    awk -v name="$name" '{ printf "%8.1f  %s\n", $1 + $2, name }' "$work/time"
  done
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case ${1:-} in
  compile) shift; [ $# -gt 0 ] || set -- build/native-debug; compile_profile "$@" ;;
  tidy) shift; tidy_profile "$@" ;;
  analyzer) shift; analyzer_profile "$@" ;;
  *) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
