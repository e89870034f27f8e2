# Sourced by scripts/checks.sh and scripts/profile-build.sh.
# clang_database <build folder> <path regex>: the build's compile database, for the sources whose
# path matches, as clang-tidy and cppcheck take it (scripts/lib/clang-database.jq).
clang_database() {
  local dir
  dir=$(cd "$1" && pwd) || return 1
  jq --arg prefix "$2" --slurpfile unity <(unity_sources "$dir") \
    -f "$(dirname "${BASH_SOURCE[0]}")/clang-database.jq" "$dir/compile_commands.json"
}

# unity_sources <build folder (absolute)>: {"<generated unity file>": ["<source>", ...]} for the
# build's unity builds, from the #include lines CMake writes into each generated file.
unity_sources() {
  find "$1" -path '*/Unity/unity_*' -type f \( -name '*.cxx' -o -name '*.c' \) -print0 |
    xargs -0 -r awk '/^#include "/ { s = $0; sub(/^#include "/, "", s); sub(/"$/, "", s)
                                    print FILENAME "\t" s }' |
    jq -R -s 'split("\n") | map(select(length > 0) | split("\t"))
              | reduce .[] as $p ({}; .[$p[0]] += [$p[1]])'
}
