#!/usr/bin/env bash
# e2e_display.sh ENV start|stop: starts or ends the X display and the Wine prefix that the
# end-to-end rows share. The prefix shows a virtual desktop of 800 x 600 at 120 pixels per inch.
# shellcheck source=tests/e2e-win/e2e_common.sh
source "$(dirname "$0")/e2e_common.sh" "$1"

stop() {
  [ -d "$WINEPREFIX" ] && "$WINE_SERVER" -k >/dev/null 2>&1
  if [ -f "$E2E_WORK/xvfb.pid" ]; then
    kill "$(cat "$E2E_WORK/xvfb.pid")" 2>/dev/null
    rm -f "$E2E_WORK/xvfb.pid" "$E2E_WORK/display"
  fi
  return 0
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

  start_wineserver
  if [ ! -f "$WINEPREFIX/.zo-e2e-ready" ]; then
    run_wine "$E2E_WORK/wineboot.log" wineboot -i
    mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
    cp -n "$WINE_FONTS"/marlett.ttf "$WINE_FONTS"/tahoma.ttf "$WINE_FONTS"/tahomabd.ttf \
      "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null
    touch "$WINEPREFIX/.zo-e2e-ready"
  fi
  run_wine "$E2E_WORK/regedit.log" regedit /S "$(windows_path "$E2E_SOURCE/wine-settings.reg")"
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
