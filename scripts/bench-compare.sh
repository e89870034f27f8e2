#!/usr/bin/env bash
# Times our base64 decoder against GNU coreutils' `base64 -d -i` and Python's
# `binascii.a2b_base64` (non-strict) on the same input files, in one run, and measures the
# configuration file reader's peak memory on a 256 MiB line.
#
#   scripts/bench-compare.sh [BUILD_DIR]      (default: build/native-release)
#
# Environment: SIZE_MIB (size of each input file, default 64), RUNS (timed runs per tool and
# file, best one counts, default 5), BIG_MIB (the peak-memory line, default 256).
# Input files are made in a temporary folder and removed at the end (about SIZE_MIB * 3 +
# BIG_MIB MiB of disk). Needs python3 and GNU time (/usr/bin/time).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/native-release}
size_mib=${SIZE_MIB:-64}
runs=${RUNS:-5}
big_mib=${BIG_MIB:-256}
decoder=$build/bench/zo_decode_file
[ -x "$decoder" ] || decoder=$build/bin/zo_decode_file
if [ ! -x "$decoder" ]; then
  echo "zo_decode_file not found in $build: build the native-release preset first" >&2
  exit 1
fi
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is needed: apt-get install time" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zo-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$size_mib" "$big_mib" <<'EOF'
# The inputs: one line each, no carriage return, whole groups of four, no "=".
import base64, os, random, sys
work, size, big = sys.argv[1], int(sys.argv[2]) << 20, int(sys.argv[3]) << 20
random.seed(1)
def b64(n):
    return base64.b64encode(random.randbytes(n // 4 * 3))[:n]
alphabet = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
noise = bytes(b for b in range(256) if b not in alphabet and b not in b"=\r\x1a")
clean = b64(size)
# One byte in ten outside the alphabet: in each piece of ten bytes, nine characters of clean
# text and one noise byte at a random place among them, so that every tool sees whole groups.
pieces = size // 40 * 4
body = b64(pieces * 9)
places = random.choices(range(10), k=pieces)
noisy = bytearray()
for k, place in enumerate(places):
    text = body[9 * k:9 * k + 9]
    noisy += text[:place]
    noisy.append(noise[random.randrange(len(noise))])
    noisy += text[place:]
noisy += bytes(random.choices(noise, k=size - len(noisy)))
wrapped = b"\n".join(clean[i:i + 76] for i in range(0, len(clean), 76))
for name, data in (("clean", clean), ("noisy", bytes(noisy)), ("wrapped76", wrapped)):
    os.makedirs(f"{work}/{name}")
    with open(f"{work}/{name}/Tolvane.conf", "wb") as f:
        f.write(data)
os.makedirs(f"{work}/big")
with open(f"{work}/big/Tolvane.conf", "wb") as f:
    for _ in range(big // size):
        f.write(clean)
os.makedirs(f"{work}/tiny")
with open(f"{work}/tiny/Tolvane.conf", "wb") as f:
    f.write(b"QUJD")
EOF

echo "== decoder: ours ($($decoder --inner "$work/tiny/Tolvane.conf" | sed 's/ .*//')) against coreutils base64 -d -i and python3 binascii.a2b_base64"
echo "   files of $size_mib MiB, best of $runs runs each, whole process (start, read, decode, write to /dev/null)"
python3 - "$work" "$runs" "$decoder" <<'EOF'
import hashlib, os, resource, subprocess, sys, time
work, runs, decoder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
py = ("import binascii, sys\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "sys.stdout.buffer.write(binascii.a2b_base64(data, strict_mode=False))\n")
tools = {
    "ours": lambda f: [decoder, os.path.dirname(f)],
    "coreutils": lambda f: ["base64", "-d", "-i", f],
    "python": lambda f: [sys.executable, "-c", py, f],
}

def run(cmd, out):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    code = subprocess.run(cmd, stdout=out, stderr=subprocess.DEVNULL).returncode
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return code, wall, cpu

print(f"   {'input':<10} {'tool':<10} {'MB/s (wall)':>12} {'MB/s (cpu)':>11} {'ours is x faster (wall/cpu)':>28}  same bytes")
for name in ("clean", "noisy", "wrapped76"):
    f = f"{work}/{name}/Tolvane.conf"
    size = os.path.getsize(f)
    digests = {}
    for tool, cmd in tools.items():
        with open(f"{work}/out", "wb") as out:
            subprocess.run(cmd(f), stdout=out, stderr=subprocess.DEVNULL)
        with open(f"{work}/out", "rb") as out:
            digests[tool] = hashlib.sha256(out.read()).hexdigest()
    os.remove(f"{work}/out")
    best = {tool: [float("inf"), float("inf")] for tool in tools}
    with open(os.devnull, "wb") as null:
        for _ in range(runs):                      # the tools take turns
            for tool, cmd in tools.items():
                _, wall, cpu = run(cmd(f), null)
                best[tool][0] = min(best[tool][0], wall)
                best[tool][1] = min(best[tool][1], cpu)
    for tool in tools:
        wall, cpu = best[tool]
        ratio = "" if tool == "ours" else f"{wall / best['ours'][0]:.1f} / {cpu / max(best['ours'][1], 1e-6):.1f}"
        same = "yes" if digests[tool] == digests["ours"] else "NO"
        print(f"   {name:<10} {tool:<10} {size / wall / 1e6:12.0f} {size / max(cpu, 1e-6) / 1e6:11.0f} {ratio:>28}  {same}")
EOF

echo "== decoder in memory against one memchr pass over the same bytes (best of 15 each)"
for name in clean noisy wrapped76; do
  printf '   %-10s ' "$name"
  "$decoder" --inner "$work/$name/Tolvane.conf"
done

echo "== ReadConfFile on a $big_mib MiB line: peak memory"
report() {  # report <folder>: the program's own figures and GNU time's peak resident set
  local stats rss
  stats=$(/usr/bin/time -v -o "$work/time.txt" "$decoder" --stats "$1")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  echo "$stats rss_kib=$rss"
}
tiny=$(report "$work/tiny")
big=$(report "$work/big")
echo "   4-byte line:      $tiny"
echo "   $big_mib MiB line:    $big"
python3 - "$tiny" "$big" <<'EOF'
import sys
def fields(line):
    return dict(kv.split("=") for kv in line.split())
tiny, big = fields(sys.argv[1]), fields(sys.argv[2])
decoded = int(big["decoded"])
rss = (int(big["rss_kib"]) - int(tiny["rss_kib"])) * 1024
heap = int(big["peak_heap"])
mib = 1 << 20
print(f"   decoded {decoded / mib:.1f} MiB; peak heap {heap / mib:.2f} MiB "
      f"(decoded + {(heap - decoded) / 1024:.0f} KiB); "
      f"peak resident set above a 4-byte line's {rss / mib:.1f} MiB; "
      f"goal: at most decoded + 1 MiB = {(decoded + mib) / mib:.1f} MiB: "
      f"{'met' if max(heap, rss) <= decoded + mib else 'NOT met'}")
EOF

echo "== Windows executables (static runtime, stripped)"
for preset in mingw-x86_64 mingw-i686; do
  exe=build/$preset/bin/ZOConfig.exe
  if [ -f "$exe" ]; then
    echo "   $preset: $(stat -c %s "$exe") bytes"
  else
    echo "   $preset: not built"
  fi
done
