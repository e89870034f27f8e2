#!/usr/bin/env bash
# check_zips.sh CPACK BUILD OBJDUMP SAMPLE: makes the Windows zips of the build folder BUILD
# with CPack into a folder of its own and checks what each holds:
#   - the release zip (for real instruments) holds the two programs, README.txt and the sample
#     configuration only as Tolvane.conf.example: no Tolvane.conf, which the program would apply
#     to a real instrument, and no ftd2xx.dll, which would hide FTDI's driver;
#   - the demo zip holds the simulator as ftd2xx.dll and the sample as Tolvane.conf;
#   - the programs in both are stripped (no symbol table, no debug sections), and the symbols
#     zip holds the same programs with their symbols.
set -uo pipefail
cpack=$1 build=$2 objdump=$3 sample=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi

# contents ZIP: the files of a zip, one a line, sorted.
contents() { (cd "$work" && cmake -E tar tf "$1") | grep -v '/$' | LC_ALL=C sort; }
# unpack ZIP NAME: the zip's files in $work/NAME.
unpack() { mkdir -p "$work/$2" && (cd "$work/$2" && cmake -E tar xf "$1"); }
# Whether a program has a symbol table, and whether it has debug sections. (grep reads to the
# end: with -q it would stop early, and pipefail would take objdump's broken pipe as "no".)
has_symbols() { "$objdump" -t "$1" | grep '^\[ *[0-9]*\]' >/dev/null; }
has_debug_sections() { "$objdump" -h "$1" | grep ' \.debug_' >/dev/null; }

zips=("$work"/out/*.zip)
release="" demo="" symbols=""
for zip in "${zips[@]}"; do
  case $(basename "$zip") in
    *-demo.zip) demo=$zip ;;
    *-symbols.zip) symbols=$zip ;;
    *.zip) release=$zip ;;
  esac
done
[ ${#zips[@]} -eq 3 ] || fail "expected three zips, found: $(cd "$work/out" && echo *.zip)"
for what in release demo symbols; do
  [ -n "${!what}" ] || { fail "no $what zip"; }
done
[ "$failures" -eq 0 ] || exit 1

expect_contents() {  # expect_contents ZIP FILE...
  local zip=$1 actual expected
  shift
  actual=$(contents "$zip")
  expected=$(printf '%s\n' "$@" | LC_ALL=C sort)
  if [ "$actual" != "$expected" ]; then
    fail "$(basename "$zip") holds:"
    diff <(echo "$expected") <(echo "$actual") | sed 's/^/      /'
  fi
}
expect_contents "$release" ZOConfig/ZOConfig.exe ZOConfig/zoconfig-cli.exe \
  ZOConfig/Tolvane.conf.example ZOConfig/README.txt
expect_contents "$demo" ZOConfig-demo/ZOConfig.exe ZOConfig-demo/zoconfig-cli.exe \
  ZOConfig-demo/ftd2xx.dll ZOConfig-demo/Tolvane.conf ZOConfig-demo/README.txt
expect_contents "$symbols" ZOConfig-symbols/ZOConfig.exe ZOConfig-symbols/zoconfig-cli.exe \
  ZOConfig-symbols/demo/ftd2xx.dll

if ! { unpack "$release" release && unpack "$demo" demo && unpack "$symbols" symbols; }; then
  fail "cannot unpack the zips"
  exit 1
fi
cmp -s "$sample" "$work/release/ZOConfig/Tolvane.conf.example" ||
  fail "Tolvane.conf.example is not the sample"
cmp -s "$sample" "$work/demo/ZOConfig-demo/Tolvane.conf" || fail "the demo's Tolvane.conf is not the sample"
readme=$work/release/ZOConfig/README.txt
grep -q 'Put the Tolvane.conf you were given beside ZOConfig.exe' "$readme" ||
  fail "README.txt does not say where Tolvane.conf goes"
if grep -qv $'\r$' "$readme"; then fail "README.txt has lines without Windows line ends"; fi

for file in "$work"/release/ZOConfig/*.exe "$work"/demo/ZOConfig-demo/*.exe \
  "$work"/demo/ZOConfig-demo/ftd2xx.dll; do
  name=${file#"$work"/}
  if has_symbols "$file"; then fail "$name is not stripped: it has a symbol table"; fi
  if has_debug_sections "$file"; then fail "$name is not stripped: it has debug sections"; fi
done
for file in "$work"/symbols/ZOConfig-symbols/*.exe "$work"/symbols/ZOConfig-symbols/demo/ftd2xx.dll; do
  has_symbols "$file" || fail "${file#"$work"/} in the symbols zip has no symbols"
done

if [ "$failures" -eq 0 ]; then
  for zip in "$release" "$demo" "$symbols"; do
    echo "$(basename "$zip"): $(stat -c %s "$zip") bytes"
  done
  echo "the zips hold what they should"
fi
[ "$failures" -eq 0 ]
