# shellcheck shell=bash
# Shared by the end-to-end scripts. Sourced with the generated environment file as argument;
# that file sets E2E_*, WINE_LOADER, WINE_SERVER, WINE_FONTS, XVFB and WINEPREFIX.
# shellcheck disable=SC2153
set -u
# shellcheck source=/dev/null
source "$1"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="$E2E_DLLOVERRIDES" WINESERVER="$WINE_SERVER"
# The prefix is the loader's default: a 64-bit one wherever wine64 is installed, also when Wine's
# 32-bit loader makes it. Its desktop and services then run natively, and only the programs under
# test run through the emulator in the i686 build.
unset WINEARCH
# How long the test driver waits for a window, a box or the program's end (seconds).
export ZO_E2E_DEADLINE="$E2E_DEADLINE"

# The wineserver runs detached from the test, so that it never holds the test's output open
# (ctest would wait for it).
start_wineserver() {
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    "$WINE_SERVER" -p60 >/dev/null 2>&1 </dev/null 9>&- &
  ) 9>"$WINEPREFIX.lock"
}

# run_wine LOG PROGRAM ARGS...: runs a Windows program; its output goes to LOG.
run_wine() {
  local log=$1
  shift
  "$WINE_LOADER" "$@" >"$log" 2>&1 </dev/null
}

# The Windows path of a Unix path (Wine's drive Z: is the root folder).
windows_path() {
  printf 'Z:%s' "${1//\//\\}"
}

# The imagemagick converter (a "convert" earlier on PATH may be something else).
find_converter() {
  local c
  for c in convert-im6.q16 convert-im7.q16 /usr/bin/convert; do
    if command -v "$c" >/dev/null 2>&1; then
      command -v "$c"
      return
    fi
  done
}
