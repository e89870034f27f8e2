#!/usr/bin/env bash
# Fails when a Windows binary imports a function, or a DLL, that the given list says Windows XP
# SP3 lacks.  Usage: check_imports.sh <objdump> <list> <binary>
# The list has one entry a line, "DLL function" (or "DLL *" for a whole DLL), then its notes;
# '#' starts a comment. Names are compared without regard to case for the DLL, exactly for the
# function.
set -euo pipefail
objdump=$1 list=$2 binary=$3

imports=$("$objdump" -p "$binary" | awk '
  /^[ \t]*DLL Name:/ { dll = tolower($3); next }
  /^The Export Tables|^PE File Base Relocations/ { dll = "" }
  dll != "" && /^\t[0-9a-f]+\t +[0-9]+ +[^ ]+$/ { print dll, $NF }
')
# A binary that imports nothing was not read right.
if [ -z "$imports" ]; then
  echo "no imports read from $binary" >&2
  exit 1
fi
dlls=$("$objdump" -p "$binary" | awk '/^[ \t]*DLL Name:/ { print tolower($3) }' | sort -u)

entries=0 found=0
while read -r dll function _; do
  [ -z "${dll:-}" ] && continue
  case $dll in \#*) continue ;; esac
  entries=$((entries + 1))
  dll=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
  if [ "$function" = "*" ]; then
    if grep -qxF "$dll" <<<"$dlls"; then
      echo "imports $dll, which Windows XP SP3 does not have" >&2
      found=$((found + 1))
    fi
  elif grep -qxF "$dll $function" <<<"$imports"; then
    echo "imports $dll $function, which Windows XP SP3 lacks" >&2
    found=$((found + 1))
  fi
done <"$list"

count=$(wc -l <<<"$imports")
echo "$(basename "$binary"): $count imports from $(wc -l <<<"$dlls") DLLs checked against $entries entries"
[ "$found" -eq 0 ]
