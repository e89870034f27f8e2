#!/usr/bin/env bash
# Runs ZOConfig against the simulated instrument, on a fresh Debian machine:
#   scripts/run-demo.sh            the Linux program (Qt 6), preset native-release
#   scripts/run-demo.sh --windows  the Windows program under wine64, preset mingw-x86_64
# Both install what they need, build, and start the program through the build's run-zoconfig
# target: in the demo folder (build/<preset>/dist/zoconfig-demo or .../ZOConfig-demo) beside a
# sample Tolvane.conf and the simulator. The script returns when the program has ended.
# The Linux program needs a display (DISPLAY or WAYLAND_DISPLAY); Wine draws through X, so the
# Windows one needs DISPLAY.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/lib/packages.sh"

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
