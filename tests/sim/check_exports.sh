#!/usr/bin/env bash
# Checks a Windows build of the simulator: every name that ftd2xx.def lists is exported by
# exactly that name (FT_Write, never FT_Write@16 or _FT_Write), so a program that looks the
# functions up by their plain names finds them on both Windows targets.
#   check_exports.sh <objdump> <ftd2xx.dll> <ftd2xx.def>
set -euo pipefail
objdump=$1 dll=$2 def=$3

# The export name table of "objdump -p": lines "[ordinal] name" (or "[ord] +base[n] hint name").
exported=$("$objdump" -p "$dll" |
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -nE 's/^[[:space:]]*\[[[:space:]]*[0-9]+\][[:space:]]+(.*)$/\1/p' | awk '{print $NF}' | sort)
wanted=$(sed -nE 's/^[[:space:]]+([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*$/\1/p' "$def" | sort)

if [ -z "$exported" ]; then
  echo "no export table found in $dll"
  exit 1
fi
status=0
missing=$(comm -13 <(echo "$exported") <(echo "$wanted"))
extra=$(comm -23 <(echo "$exported") <(echo "$wanted"))
if [ -n "$missing" ]; then
  echo "not exported under its plain name:"; echo "$missing"; status=1
fi
if [ -n "$extra" ]; then
  echo "exported but not listed in $(basename "$def"):"; echo "$extra"; status=1
fi
echo "$(echo "$exported" | wc -l) names exported by $(basename "$dll")"
exit $status
