#!/usr/bin/env bash
# Builds the Linux program and starts it in a demo folder, on the simulated instrument:
#   scripts/run-linux-demo.sh
# Installs what the build needs (Debian/Ubuntu packages) when it is missing, builds the
# native-release preset with the Qt program, prepares build/native-release/linux-demo/ with the
# program, the simulator as libftd2xx.so, a sample Tolvane.conf and a simulator scenario, and
# starts the program there. Needs a desktop session (X11 or Wayland).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset=native-release
build="${ZO_DEMO_BUILD_DIR:-$root/build/$preset}"  # another build folder may be named here
demo="$build/linux-demo"
jobs="${JOBS:-2}"

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run-linux-demo: no display (DISPLAY and WAYLAND_DISPLAY are empty); run it in a desktop session." >&2
  exit 1
fi

# ---- What the build needs ------------------------------------------------------------------
packages=(cmake ninja-build g++ qt6-base-dev googletest fonts-liberation2)
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if ((${#missing[@]} > 0)); then
  echo "run-linux-demo: installing ${missing[*]}"
  sudo=()
  if [[ "$(id -u)" -ne 0 ]]; then sudo=(sudo); fi
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# ---- Build ---------------------------------------------------------------------------------
cd "$root"
cmake --preset "$preset" -B "$build" -DZO_BUILD_QT=ON >/dev/null
cmake --build "$build" --target zoconfig zosim --parallel "$jobs"

# ---- The demo folder -----------------------------------------------------------------------
mkdir -p "$demo"
cp -f "$build/bin/zoconfig" "$demo/zoconfig"
# The simulator stands beside the program, where the program looks for the driver library first.
cp -f "$build/bin/libftd2xx.so" "$demo/libftd2xx.so"
if [[ -f "$root/data/Tolvane.conf" ]]; then
  cp -f "$root/data/Tolvane.conf" "$demo/Tolvane.conf"
else
  # Decodes to "ZORadiradez." and the flags Y, N, Y, Y.
  printf 'Wk9SYWRpcmFkZXouWU5ZWQ==\r\n' >"$demo/Tolvane.conf"
fi
# One instrument on the first serial number; its board data is kept in board.bin, and every
# exchange is written to transcript.txt.
cat >"$demo/scenario.json" <<'JSON'
{
  "transcript": "transcript.txt",
  "devices": [
    {"serial": "KR7N2P64", "description": "ZORadiradez",
     "instrument": {"signon": ["ZIVOZO"], "firmware": "2.05", "board_data": "board.bin"}}
  ]
}
JSON
rm -f "$demo/transcript.txt"

echo "run-linux-demo: starting $demo/zoconfig"
status=0
(cd "$demo" && ZOSIM_SCENARIO="$demo/scenario.json" ./zoconfig) || status=$?
echo "run-linux-demo: the program ended with exit code $status; the simulator's transcript is $demo/transcript.txt"
exit "$status"
