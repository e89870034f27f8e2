#!/usr/bin/env bash
# Runs ZOConfig against the simulated instrument, on a fresh Debian machine:
#   scripts/run-demo.sh            the Linux program (Qt 6)
#   scripts/run-demo.sh --windows  the Windows program, under wine64
# Both install what they need, build, and start the program in a demo folder beside a sample
# Tolvane.conf and the simulator. The Linux program needs a display (DISPLAY or WAYLAND_DISPLAY);
# Wine draws through X, so the Windows one needs DISPLAY.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [[ "${1:-}" != "--windows" ]]; then
  exec "$root/scripts/run-linux-demo.sh"
fi

if [[ -z "${DISPLAY:-}" ]]; then
  echo "run-demo: no display (DISPLAY is empty); run it in a desktop session." >&2
  exit 1
fi
packages=(cmake ninja-build g++-mingw-w64-x86-64 googletest wine64 fonts-wine fonts-liberation)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  sudo=(); [[ "$(id -u)" -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
cd "$root"
cmake --preset mingw-x86_64 >/dev/null
cmake --build --preset mingw-x86_64 --target run-zoconfig
