#!/usr/bin/env bash
# Runs ZOConfig against the simulated instrument, on a fresh Debian machine:
#   scripts/run-demo.sh            the Linux program (Qt 6), preset native-release
#   scripts/run-demo.sh --windows  the Windows program under wine64, preset mingw-x86_64
#   scripts/run-demo.sh --web      the web page with the simulated instrument behind a fake serial
#                                  port, preset wasm: served on 127.0.0.1 and opened in Chromium
# Both install what they need, build, and start the program through the build's run-zoconfig
# target: in the demo folder (build/<preset>/dist/zoconfig-demo or .../ZOConfig-demo) beside a
# sample Tolvane.conf and the simulator. The script returns when the program has ended.
# The Linux program needs a display (DISPLAY or WAYLAND_DISPLAY); Wine draws through X, so the
# Windows one needs DISPLAY.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/lib/packages.sh"

if [[ "${1:-}" == "--web" ]]; then
  ensure_packages cmake ninja-build emscripten chromium python3
  cd "$root"
  cmake --preset wasm >/dev/null
  cmake --build --preset wasm --target zoconfig-web-demo
  # The demo folder holds the page, the simulator and the fake port (build/wasm/web-demo).
  port=${ZO_DEMO_PORT:-8640}
  python3 -m http.server "$port" --bind 127.0.0.1 --directory build/wasm/web-demo >/dev/null 2>&1 &
  server=$!
  trap 'kill "$server" 2>/dev/null' EXIT
  trap 'exit 130' INT TERM
  url="http://127.0.0.1:$port/index.html"
  echo "run-demo: the page is at $url (Ctrl+C ends the server)"
  if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
    browser_args=(--user-data-dir="$(mktemp -d)" --no-first-run)
    # Chromium's sandbox refuses to start as root.
    [ "$(id -u)" -ne 0 ] || browser_args+=(--no-sandbox)
    chromium "${browser_args[@]}" "$url" || true
  else
    echo "run-demo: no display; open $url in Chrome, Chromium or Edge" >&2
    wait "$server"
  fi
  exit 0
fi

if [[ "${1:-}" == "--windows" ]]; then
  preset=mingw-x86_64
  packages=(cmake ninja-build g++-mingw-w64-x86-64 googletest wine64 fonts-wine fonts-liberation)
  if [[ -z "${DISPLAY:-}" ]]; then
    echo "run-demo: no display (DISPLAY is empty); run it in a desktop session." >&2
    exit 1
  fi
else
  preset=native-release
  packages=(cmake ninja-build g++ qt6-base-dev googletest fonts-liberation2)
  if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "run-demo: no display (DISPLAY and WAYLAND_DISPLAY are empty); run it in a desktop session." >&2
    exit 1
  fi
fi


ensure_packages "${packages[@]}"
cd "$root"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target run-zoconfig
