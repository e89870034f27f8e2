#!/usr/bin/python3
"""The web page's figures (a benchmark, never a test), in headless Chromium on 127.0.0.1:
  - what the page transfers on its first load: every file the browser asks for until the Apply
    button is enabled (the service worker's first fill included), as served and gzip -9
    compressed (what a host that compresses sends);
  - the time to the enabled button: from the navigation's start to the page being ready, then
    from the click on "Choose the instrument" (the fake port's chooser answers at once) to the
    enabled button;
  - an apply over the fake port with replies held to a 16 ms latency timer, beside the native
    zoconfig-cli's same exchange (apply --write-all --no-verify) over the simulator with its
    16 ms timing model: open, sign-on and apply, each measured from its own start.
Usage: bench_page.py --build build/wasm [--native-bin build/native-release/bin] [--runs 5]"""
import argparse
import gzip
import http.server
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "web"))
import page_driver  # noqa: E402

requested = []


def logged_get(handler):
    requested.append(handler.path.split("?")[0])
    return http.server.SimpleHTTPRequestHandler.do_GET(handler)


def first_load(build):
    page_driver.Quiet.do_GET = logged_get
    server = page_driver.Server(build)
    page = page_driver.Page(server)
    try:
        page.open()
        page.choose_instrument()
        time.sleep(1.0)  # the service worker's first fill
    finally:
        page.close()
        server.close()
    files = sorted({p for p in requested if p.startswith("/web/")})
    raw = packed = 0
    rows = []
    for path in files:
        local = os.path.join(build, path.lstrip("/"))
        if not os.path.isfile(local):
            continue
        with open(local, "rb") as f:
            data = f.read()
        size, gz = len(data), len(gzip.compress(data, 9))
        raw += size
        packed += gz
        rows.append((path, size, gz))
    return rows, raw, packed


def timings(build, runs):
    server = page_driver.Server(build)
    ready, enabled, apply_ms, signon_ms = [], [], [], []
    try:
        for _ in range(runs):
            page = page_driver.Page(server, {"latencyMs": 16})
            try:
                page.open()
                ready.append(page.js("return performance.now()"))
                start = page.js("return performance.now()")
                page.choose_instrument()
                enabled.append(page.js("return performance.now()") - start)
                signon_ms.append(enabled[-1])
                start = page.js("return performance.now()")
                page.click("apply")
                page.box()
                apply_ms.append(page.js("return performance.now()") - start)
            finally:
                page.close()
    finally:
        server.close()
    return ready, enabled, signon_ms, apply_ms


def native(native_bin, conf, runs):
    times = []
    with tempfile.TemporaryDirectory() as scratch:
        scenario = os.path.join(scratch, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"timing": {"latency_timer_ms": 16}}, f)
        env = dict(os.environ, ZOSIM_SCENARIO=scenario, XDG_STATE_HOME=scratch, HOME=scratch)
        for _ in range(runs):
            start = time.perf_counter()
            subprocess.run([os.path.join(native_bin, "zoconfig-cli"), "apply", "--conf", conf,
                            "--write-all", "--no-verify", "--no-backup"], env=env, check=True,
                           capture_output=True)
            times.append((time.perf_counter() - start) * 1000)
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/wasm")
    parser.add_argument("--native-bin", default="build/native-release/bin")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    rows, raw, packed = first_load(build)
    print("first load (the release page, until the enabled button):")
    for path, size, gz in rows:
        print("  %-28s %8d bytes, %7d gzip -9" % (path, size, gz))
    print("  %-28s %8d bytes, %7d gzip -9 (%.0f KB)" % ("in all", raw, packed, packed / 1000))
    ready, enabled, signon, apply_ms = timings(build, args.runs)
    med = statistics.median
    print("page ready (navigation start to the Choose button), median of %d: %.0f ms" %
          (args.runs, med(ready)))
    print("click on Choose to the enabled button (open, sign-on, version; 16 ms latency), median: "
          "%.0f ms" % med(enabled))
    print("apply over the fake port (16 ms latency), click to the box, median: %.0f ms (%s)" %
          (med(apply_ms), ", ".join("%.0f" % t for t in apply_ms)))
    cli = native(args.native_bin, os.path.join(build, "web", "Tolvane.conf"), args.runs)
    page_total = [s + a for s, a in zip(signon, apply_ms)]
    print("page open + sign-on + apply, median: %.0f ms" % med(page_total))
    print("native zoconfig-cli apply --write-all --no-verify (process start to exit, simulator "
          "timing 16 ms), median: %.0f ms (%s)" % (med(cli), ", ".join("%.0f" % t for t in cli)))
    print("ratio page / native: %.2f" % (med(page_total) / med(cli)))


if __name__ == "__main__":
    main()
