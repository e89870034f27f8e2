#!/usr/bin/env bash
# Makes the pictures in docs/img from the real programs against the instrument simulator, so that
# they show what a user sees today:
#   win32-*-96.png, win32-*-144.png  the Windows program under Wine at 96 and 144 pixels per inch:
#                                    its window at start-up, the box after a successful apply, the
#                                    box after a write the instrument did not acknowledge, and the
#                                    error box of a folder without the driver library
#   qt-window.png, qt-success.png    the Linux program under Xvfb (with openbox as window manager
#                                    where it is installed), before and after an apply
#   cli-plan.png, cli-apply-rollback.png, cli-doctor.png
#                                    zoconfig-cli's output in a terminal: plan, an apply whose
#                                    write fails after its first piece and is rolled back, doctor
#   web-page.png, web-success.png    the web page in headless Chromium on the simulated
#                                    instrument (tests/web/rows.py --pictures), signed on and
#                                    after an apply
#
# The Windows pictures reuse the end-to-end machinery of tests/e2e-win (its display script, its
# row runner and its test driver, which takes the screenshots) with a prefix of their own,
# build/mingw-x86_64/wineprefix-pictures, kept for the next run.
#
#   scripts/make-pictures.sh [--check] [--only windows|linux|web] [--out DIR]
#                            [--windows-build DIR] [--linux-build DIR] [--web-build DIR]
#
#   --check          the light run for the tests: every picture once, into a temporary folder
#                    (the Windows ones at 96 pixels per inch only), then removed
#   --only PART      only the Windows, the Linux or the web page's pictures
#   --out DIR        where the pictures go (default docs/img)
#   --windows-build  a built mingw-x86_64 folder (default build/mingw-x86_64)
#   --linux-build    a built native folder (default build/native-release, else build/native-debug)
#   --web-build      a built wasm folder (default build/wasm)
#
# Needs Xvfb, xdotool, imagemagick (its convert, by full path: a "convert" earlier on PATH may be
# something else), fonts-dejavu-core; for the Windows part wine64 and what tests/e2e-win needs.
# Exit code 0 when every picture was made; each failure is named.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
e2e=$root/tests/e2e-win

check=0
parts="windows linux web"
out=$root/docs/img
win_build=$root/build/mingw-x86_64
linux_build=""
web_build=$root/build/wasm
while [ $# -gt 0 ]; do
  case $1 in
    --check) check=1 ;;
    --only)
      parts=${2:?--only needs windows or linux}
      shift
      ;;
    --out)
      out=${2:?--out needs a folder}
      shift
      ;;
    --windows-build)
      win_build=${2:?--windows-build needs a folder}
      shift
      ;;
    --linux-build)
      linux_build=${2:?--linux-build needs a folder}
      shift
      ;;
    --web-build)
      web_build=${2:?--web-build needs a folder}
      shift
      ;;
    -h | --help)
      sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "make-pictures: unknown argument $1 (see --help)" >&2
      exit 2
      ;;
  esac
  shift
done
case $parts in windows | linux | web | "windows linux web") ;; *)
  echo "make-pictures: --only takes windows, linux or web" >&2
  exit 2
  ;;
esac
if [ -z "$linux_build" ]; then
  linux_build=$root/build/native-release
  [ -x "$linux_build/bin/zoconfig-cli" ] || linux_build=$root/build/native-debug
fi

work=$(mktemp -d)
[ "$check" -eq 0 ] || out=$work/img
mkdir -p "$out"
failures=()
made=()
fail() {
  echo "!! $*" >&2
  failures+=("$*")
}

# ImageMagick's converter by its full path, as the end-to-end rows find it.
convert=""
for c in /usr/bin/convert-im6.q16 /usr/bin/convert-im7.q16 /usr/bin/convert; do
  if [ -x "$c" ]; then
    convert=$c
    break
  fi
done
# Sanitizer builds: leaks of the toolkit's libraries at exit are not this script's business.
export ASAN_OPTIONS=detect_leaks=0

# The board data the simulated instrument starts from, as in the end-to-end rows: 256 bytes,
# bytes 8 to 11 FF, so that the flags of the sample configuration change them.
board_data() {
  local i b
  for ((i = 0; i < 256; i++)); do
    if ((i >= 8 && i < 12)); then b=255; else b=$(((i * 37 + 11) % 256)); fi
    printf '%b' "\\$(printf '%03o' "$b")"
  done >"$1"
}

# crop SHOT PICTURE BACKGROUND: the windows of a screenshot, with a margin of the background, as
# a small palette PNG.
crop() {
  if "$convert" "$1" -trim +repage -bordercolor "$3" -border 10 -strip "PNG8:$2" &&
    [ -s "$2" ]; then
    made+=("$2")
  else
    fail "cannot crop $1 into $(basename "$2")"
  fi
}

# ---- The Windows program under Wine -------------------------------------------------------------

# What the test driver does for each picture (the steps of tests/e2e-win/gui_driver.cpp), and
# which of its screenshots becomes which picture.
windows_rows() {
  cat <<'EOF'
startup   | -      | signed-on    | launch ; window enabled ; click ; plain Configuration successfully applied!* ; ok ; close ; exit
writefail | -      | write-no-ack | launch ; window enabled ; click ; plain Error!* ; ok ; close ; exit
nodriver  | no-dll | signed-on    | launch ; error USB driver library could not be found.* ; ok ; window disabled ; close ; exit
EOF
}
windows_shots=(
  "startup 01-window win32-window"
  "startup 02-plain win32-success"
  "writefail 02-plain win32-write-failed"
  "nodriver 01-error win32-no-driver"
)

display_env=""
stop_windows_display() {
  if [ -n "$display_env" ]; then
    bash "$e2e/e2e_display.sh" "$display_env" stop >/dev/null 2>&1
    display_env=""
  fi
}

windows_pictures() {
  local env_file=$win_build/tests/e2e-win/e2e_env.sh
  if [ ! -f "$env_file" ]; then
    fail "no $env_file: configure and build the mingw-x86_64 preset first"
    return
  fi
  if [ -z "$convert" ]; then
    fail "imagemagick's convert is not installed"
    return
  fi
  local dpis=(96 144)
  [ "$check" -eq 0 ] || dpis=(96)
  local source=$work/windows-source
  mkdir -p "$source"
  cp -r "$e2e/scenarios" "$source/"
  windows_rows >"$source/rows.txt"
  local dpi row shot picture line
  for dpi in "${dpis[@]}"; do
    echo "-- the Windows program at $dpi pixels per inch"
    sed "s/^\"LogPixels\"=dword:.*/\"LogPixels\"=dword:$(printf '%08x' "$dpi")/" \
      "$e2e/wine-settings.reg" >"$source/wine-settings.reg"
    display_env=$work/windows-$dpi.env
    cat >"$display_env" <<EOF
source '$env_file'
E2E_SOURCE='$source'
E2E_WORK='$work/windows-$dpi'
WINEPREFIX='$win_build/wineprefix-pictures'
EOF
    if ! bash "$e2e/e2e_display.sh" "$display_env" start >"$work/display-$dpi.log" 2>&1; then
      cat "$work/display-$dpi.log" >&2
      fail "the display and Wine prefix for $dpi dpi did not start"
      stop_windows_display
      continue
    fi
    while IFS='|' read -r row _; do
      row=${row//[[:space:]]/}
      if ! bash "$e2e/run_row.sh" "$display_env" "$row" >"$work/row-$row-$dpi.log" 2>&1 </dev/null; then
        cat "$work/row-$row-$dpi.log" >&2
        fail "the Windows program's $row row at $dpi dpi"
        continue
      fi
      for line in "${windows_shots[@]}"; do
        read -r shot_row shot picture <<<"$line"
        [ "$shot_row" = "$row" ] || continue
        crop "$work/windows-$dpi/rows/$row/$shot.png" "$out/$picture-$dpi.png" "$desktop_colour"
      done
    done <"$source/rows.txt"
    stop_windows_display
  done
}
# Wine's desktop background (the colour the driver's screenshots show around the windows).
desktop_colour='srgb(37,111,149)'

# ---- The Linux program and zoconfig-cli -------------------------------------------------------------

# A folder like the Linux demo folder: the programs, the simulator as libftd2xx.so, the sample
# Tolvane.conf and a scenario (the given faults) whose board data starts as in the Windows rows.
linux_folder() {  # linux_folder DIR FAULTS
  local dir=$1 faults=$2
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$linux_build/bin/zoconfig-cli" "$linux_build/bin/libftd2xx.so" "$root/data/Tolvane.conf" "$dir/"
  [ ! -x "$linux_build/bin/zoconfig" ] || cp "$linux_build/bin/zoconfig" "$dir/"
  board_data "$dir/board.bin"
  cat >"$dir/scenario.json" <<EOF
{"devices": [{"serial": "KR7N2P64", "description": "ZORadiradez",
  "instrument": {"signon": ["ZIVOZO"], "firmware": "2.05", "board_data": "board.bin",
                 "faults": [$faults]}}]}
EOF
}

# terminal PICTURE EXPECTED COMMAND...: runs zoconfig-cli in the folder $work/zoconfig as a user
# would from there, and draws the command line, its output and its exit code as a terminal shows
# them. An exit code other than EXPECTED (a pattern: "6", "0|1") fails: the picture would no
# longer show what the documents say it shows. The temporary folders in the output are shown as
# the folders a user has.
terminal() {
  local picture=$1 expected=$2 status
  shift 2
  (cd "$work/zoconfig" && ZOSIM_SCENARIO=$work/zoconfig/scenario.json XDG_STATE_HOME=$work/state \
    ./zoconfig-cli "$@") >"$work/terminal.txt" 2>&1
  status=$?
  if ! [[ $status =~ ^($expected)$ ]]; then
    cat "$work/terminal.txt" >&2
    fail "zoconfig-cli $* ended with $status, not $expected: $picture not made"
    return
  fi
  local text
  text=$(sed -e "s|$work/state|~/.local/state|g" -e "s|$work/zoconfig|~/zoconfig|g" \
    -e 's/%/%%/g' "$work/terminal.txt")
  # ImageMagick's label: takes a leading @ as a file to read.
  [[ $text != @* ]] || text="\\$text"
  local background='#1d1f21' foreground='#d4d4d4' prompt='#8fc46b'
  if "$convert" -background "$background" -font DejaVu-Sans-Mono -pointsize 13 \
    \( -fill "$prompt" label:"~/zoconfig\$ ./zoconfig-cli $*" \) \
    \( -fill "$foreground" label:"${text:-(no output)}" \) \
    \( -fill "$prompt" label:"~/zoconfig\$ echo \$?" \) \
    \( -fill "$foreground" label:"$status" \) \
    -gravity west -append -bordercolor "$background" -border 12 -strip "PNG8:$out/$picture" &&
    [ -s "$out/$picture" ]; then
    made+=("$out/$picture")
  else
    fail "cannot draw $picture"
  fi
}

cli_pictures() {
  echo "-- zoconfig-cli in a terminal"
  linux_folder "$work/zoconfig" ""
  terminal cli-plan.png 10 plan
  # The second piece's write is not acknowledged: the first is written back, read and compared.
  linux_folder "$work/zoconfig" '{"command": 38, "occurrence": 2, "kind": "no_ack"}'
  terminal cli-apply-rollback.png 6 apply --write-all
  linux_folder "$work/zoconfig" ""
  terminal cli-doctor.png '0|1' doctor
}

xvfb_pid="" wm_pid="" qt_pid=""
stop_linux_display() {
  local pid
  for pid in "$qt_pid" "$wm_pid" "$xvfb_pid"; do
    [ -z "$pid" ] || kill "$pid" 2>/dev/null
  done
  for pid in "$qt_pid" "$wm_pid" "$xvfb_pid"; do
    [ -z "$pid" ] || wait "$pid" 2>/dev/null
  done
  qt_pid="" wm_pid="" xvfb_pid=""
}

# waits up to 30 s for a visible window whose name is exactly NAME; prints its id.
find_window() {
  local id deadline=$((SECONDS + 30))
  while ((SECONDS < deadline)); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | tail -1)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    if ! kill -0 "$qt_pid" 2>/dev/null; then return 1; fi
    sleep 0.2
  done
  return 1
}

# The screen once two captures in a row agree (the windows have been painted).
screenshot() {
  local last="" next i
  for ((i = 0; i < 30; i++)); do
    sleep 0.3
    "$convert" x:root "$1" 2>/dev/null || continue
    next=$(md5sum <"$1")
    [ "$next" != "$last" ] || return 0
    last=$next
  done
  [ -s "$1" ]
}

qt_pictures() {
  echo "-- the Linux program under Xvfb"
  if [ ! -x "$linux_build/bin/zoconfig" ]; then
    fail "no $linux_build/bin/zoconfig (the Qt program): build it with Qt 6 installed"
    return
  fi
  local xvfb display
  xvfb=$(command -v Xvfb) || {
    fail "Xvfb is not installed"
    return
  }
  command -v xdotool >/dev/null || {
    fail "xdotool is not installed"
    return
  }
  : >"$work/display"
  "$xvfb" -displayfd 3 -screen 0 800x600x24 -nolisten tcp -br 3>"$work/display" \
    >/dev/null 2>&1 </dev/null &
  xvfb_pid=$!
  local deadline=$((SECONDS + 30))
  until [ -s "$work/display" ]; do
    if ((SECONDS > deadline)); then
      fail "Xvfb did not start"
      stop_linux_display
      return
    fi
    sleep 0.1
  done
  display=":$(tr -d '\n' <"$work/display")"
  export DISPLAY=$display
  if command -v openbox >/dev/null; then
    openbox --sm-disable >/dev/null 2>&1 </dev/null &
    wm_pid=$!
    sleep 1
  fi

  linux_folder "$work/zoconfig" ""
  (cd "$work/zoconfig" && QT_QPA_PLATFORM=xcb ZOSIM_SCENARIO=$work/zoconfig/scenario.json \
    XDG_STATE_HOME=$work/state exec ./zoconfig) >"$work/qt.log" 2>&1 </dev/null &
  qt_pid=$!
  local window box
  if ! window=$(find_window 'ZORadiradez config utility'); then
    cat "$work/qt.log" >&2
    fail "the Linux program's window did not appear"
    stop_linux_display
    return
  fi
  screenshot "$work/qt-window.png" && crop "$work/qt-window.png" "$out/qt-window.png" black
  # Click the button (inside it at any scale: it starts 8 and 16 pixels in at 120 dpi).
  xdotool mousemove --window "$window" 120 24 click 1
  if box=$(find_window 'Zoconfig'); then
    screenshot "$work/qt-success.png" && crop "$work/qt-success.png" "$out/qt-success.png" black
    grep -q 06000100 <(od -An -tx1 -j8 -N4 "$work/zoconfig/board.bin" | tr -d ' \n') ||
      fail "the Linux program's apply did not reach the simulated instrument"
    xdotool key --window "$box" Return
  else
    fail "the Linux program showed no box after the click"
  fi
  xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4 2>/dev/null
  deadline=$((SECONDS + 10))
  while kill -0 "$qt_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
  stop_linux_display
}

linux_pictures() {
  if [ ! -x "$linux_build/bin/zoconfig-cli" ] || [ ! -f "$linux_build/bin/libftd2xx.so" ]; then
    fail "no zoconfig-cli and simulator in $linux_build/bin: build a native preset first"
    return
  fi
  if [ -z "$convert" ]; then
    fail "imagemagick's convert is not installed"
    return
  fi
  cli_pictures
  qt_pictures
}

# The web page in headless Chromium (Debian's chromium, chromium-driver and python3-selenium).
web_pictures() {
  if [ ! -f "$web_build/web/zoconfig.wasm" ] || [ ! -f "$web_build/web-demo/zosim.wasm" ]; then
    fail "no web page in $web_build: build the wasm preset first"
    return
  fi
  if /usr/bin/python3 "$root/tests/web/rows.py" --build "$web_build" --pictures "$out"; then
    made+=("$out/web-page.png" "$out/web-success.png")
  else
    fail "the web page's pictures"
  fi
}

cleanup() {
  stop_windows_display
  stop_linux_display
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for part in $parts; do
  "${part}_pictures"
done

# Each picture small enough for a document that is read online.
for picture in "${made[@]}"; do
  size=$(stat -c %s "$picture")
  [ "$size" -lt 102400 ] || fail "$(basename "$picture") is $size bytes"
done
echo "-- ${#made[@]} pictures in $out$([ "$check" -eq 0 ] || echo " (removed: --check)")"
for picture in "${made[@]}"; do
  echo "   $(basename "$picture") $(stat -c %s "$picture") bytes"
done
if [ ${#failures[@]} -gt 0 ]; then
  echo "failed: ${#failures[@]}" >&2
  printf '   %s\n' "${failures[@]}" >&2
  exit 1
fi
