#!/usr/bin/env bash
# e2e_display.sh ENV start|stop: starts or ends the X display and the Wine prefix that the
# end-to-end rows share, at 120 pixels per inch. E2E_DESKTOP "virtual": Wine shows a virtual
# desktop of 800 x 600; "root": Wine's windows are X windows of their own on the display, placed
# by the window manager E2E_WINDOW_MANAGER (the i686 build: see docs/testing.md).
# shellcheck source=tests/e2e-win/e2e_common.sh
source "$(dirname "$0")/e2e_common.sh" "$1"

stop() {
  [ -d "$WINEPREFIX" ] && "$WINE_SERVER" -k >/dev/null 2>&1
  local pidfile
  for pidfile in "$E2E_WORK/wm.pid" "$E2E_WORK/xvfb.pid"; do
    if [ -f "$pidfile" ]; then
      kill "$(cat "$pidfile")" 2>/dev/null
      rm -f "$pidfile"
    fi
  done
  rm -f "$E2E_WORK/display"
  return 0
}

# Makes the prefix. Wine's first start now and then hangs under the emulator: each try gets four
# minutes, and the prefix counts as made only when wineboot ended well and the system folder holds
# kernel32.dll (in the i686 build also the 32-bit half's, syswow64). A half-made prefix is
# removed, with whatever of it still runs, before the next try.
make_prefix() {
  local try
  for try in 1 2 3; do
    if timeout -k 10 240 "$WINE_LOADER" wineboot -i >"$E2E_WORK/wineboot.log" 2>&1 </dev/null &&
      [ -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ] &&
      { [ "$E2E_WOW64" != 1 ] || [ -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ]; }; then
      return 0
    fi
    echo "making the Wine prefix failed (try $try of 3)"
    "$WINE_SERVER" -k >/dev/null 2>&1
    "$WINE_SERVER" -w >/dev/null 2>&1
    rm -rf "$WINEPREFIX"
    start_wineserver
  done
  echo "cannot make the Wine prefix $WINEPREFIX (see $E2E_WORK/wineboot.log)"
  return 1
}

start() {
  stop  # whatever an interrupted run left behind
  mkdir -p "$E2E_WORK"
  : >"$E2E_WORK/display.tmp"
  setsid "$XVFB" -displayfd 3 -screen 0 1024x768x24 -nolisten tcp \
    3>"$E2E_WORK/display.tmp" >/dev/null 2>&1 </dev/null &
  echo $! >"$E2E_WORK/xvfb.pid"
  local deadline=$((SECONDS + 30))
  until [ -s "$E2E_WORK/display.tmp" ]; do
    if ((SECONDS > deadline)); then
      echo "Xvfb did not start"
      return 1
    fi
    sleep 0.1
  done
  DISPLAY=":$(tr -d '\n' <"$E2E_WORK/display.tmp")"
  export DISPLAY
  echo "$DISPLAY" >"$E2E_WORK/display"
  if [ -n "$E2E_WINDOW_MANAGER" ]; then
    setsid "$E2E_WINDOW_MANAGER" >"$E2E_WORK/wm.log" 2>&1 </dev/null &
    echo $! >"$E2E_WORK/wm.pid"
  fi

  start_wineserver
  if [ ! -f "$WINEPREFIX/.zo-e2e-ready" ]; then
    make_prefix || return 1
    mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
    cp -n "$WINE_FONTS"/marlett.ttf "$WINE_FONTS"/tahoma.ttf "$WINE_FONTS"/tahomabd.ttf \
      "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null
    touch "$WINEPREFIX/.zo-e2e-ready"
  fi
  run_wine "$E2E_WORK/regedit.log" regedit /S "$(windows_path "$E2E_SOURCE/wine-settings.reg")"
  run_wine "$E2E_WORK/regedit-desktop.log" regedit /S \
    "$(windows_path "$E2E_SOURCE/wine-$E2E_DESKTOP-desktop.reg")"
  # The desktop settings take effect with the next start of Wine's processes.
  "$WINE_SERVER" -k >/dev/null 2>&1
  "$WINE_SERVER" -w >/dev/null 2>&1
  start_wineserver
  echo "display $DISPLAY, Wine prefix $WINEPREFIX"
}

case "${2:-}" in
  start) start ;;
  stop) stop ;;
  *)
    echo "usage: e2e_display.sh ENV start|stop"
    exit 2
    ;;
esac
