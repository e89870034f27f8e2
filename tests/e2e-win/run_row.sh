#!/usr/bin/env bash
# run_row.sh ENV ROW: runs one row of rows.txt. Prepares the row's folder (the program, the
# simulator, Tolvane.conf, the scenario and the board data), lets the test driver run the row's
# steps under Wine on the shared display, and keeps the screenshots (NN-what.png) and the
# driver's log in the folder.
# shellcheck source=tests/e2e-win/e2e_common.sh
source "$(dirname "$0")/e2e_common.sh" "$1"
row=$2

line=$(grep -E "^$row +\|" "$E2E_SOURCE/rows.txt")
if [ -z "$line" ]; then
  echo "no row $row in rows.txt"
  exit 2
fi
IFS='|' read -r _ folder scenario steps <<<"$line"
folder=${folder//[[:space:]]/}
scenario=${scenario//[[:space:]]/}

# E2E_ROWS: where the rows' folders go (the signed programs' row keeps its own).
dir=${E2E_ROWS:-$E2E_WORK/rows}/$row
rm -rf "$dir"
mkdir -p "$dir"
cp "$E2E_EXE" "$dir/ZOConfig.exe"
[ "$folder" = no-dll ] || cp "$E2E_DLL" "$dir/ftd2xx.dll"
case $folder in
  no-conf) ;;
  conf-folder) mkdir "$dir/Tolvane.conf" ;;
  conf=*) printf '%s\r\n' "${folder#conf=}" >"$dir/Tolvane.conf" ;;
  *) cp "$E2E_SAMPLE_CONF" "$dir/Tolvane.conf" ;;
esac
cp "$E2E_SOURCE/scenarios/$scenario.json" "$dir/scenario.json"
# 256 bytes of board data; bytes 8 to 11 are FF, so that cleared bits show.
for ((i = 0; i < 256; i++)); do
  if ((i >= 8 && i < 12)); then b=255; else b=$(((i * 37 + 11) % 256)); fi
  printf '%b' "\\$(printf '%03o' "$b")"
done >"$dir/board.orig"
cp "$dir/board.orig" "$dir/board.bin"
echo "${steps// ; /$'\n'}" | sed 's/^ *//; s/ *$//' >"$dir/steps.txt"

if [ ! -s "$E2E_WORK/display" ]; then
  echo "no display: the e2e-win.display-start test has not run"
  exit 1
fi
export DISPLAY
DISPLAY=$(cat "$E2E_WORK/display")
start_wineserver
run_wine "$dir/driver.log" "$E2E_DRIVER" "$(windows_path "$dir")" "$(windows_path "$dir/steps.txt")"
status=$?
cat "$dir/driver.log"

converter=$(find_converter)
for shot in "$dir"/*.bmp; do
  [ -e "$shot" ] || continue
  if [ -n "$converter" ] && "$converter" "$shot" "${shot%.bmp}.png"; then rm -f "$shot"; fi
done
echo "screenshots and log: $dir"
exit $status
