"""Size of the Windows programs and the updater's start-to-banner time
under Wine. Run by hand after ./dev build-windows:

  python3 bench/windows/startup_bench.py [build-windows] [starts]

The time runs from starting the program to its third banner line, with a
warm Wine server (as on a machine where Windows is already up); the first
start, which also brings up Wine's services, is shown apart.
"""

import http.client
import os
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

top = Path(__file__).resolve().parents[2]
build = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else top / "build-windows"
starts = int(sys.argv[2]) if len(sys.argv) > 2 else 20
os.environ.setdefault("TAVIX_WINDOWS_BUILD", str(build))
os.environ.setdefault("TAVIX_WINDOWS_HELPERS", str(top / "build" / "tests" / "windows"))
sys.path.insert(0, str(top / "tests" / "windows"))
sys.dont_write_bytecode = True  # no cache files in the source tree
import wine_test  # noqa: E402  (the tests' Wine prefix set-up)

URL = re.compile(rb"http://(127\.0\.0\.1:\d+)/#([0-9a-f]{48})\n")


def one_start(scratch):
    started = time.monotonic()
    proc = subprocess.Popen(
        [wine_test.WINE, wine_test.winpath(build / "tavix-updater.exe"), "--no-browser",
         "--backup-dir", wine_test.winpath(scratch / "b"), "--preferences-dir", wine_test.winpath(scratch / "p")],
        env=wine_test.wine_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = [proc.stdout.readline() for _ in range(3)]
    elapsed = time.monotonic() - started
    m = URL.fullmatch(lines[1])
    if not m or not lines[2]:
        proc.kill()
        raise SystemExit(f"no banner: {lines!r}")
    conn = http.client.HTTPConnection(m.group(1).decode(), timeout=30)
    conn.request("POST", "/api/quit", headers={"X-Tavix-Session": m.group(2).decode()})
    conn.getresponse().read()
    proc.wait(timeout=30)
    proc.stdout.close()
    return elapsed


def main():
    for exe, target in (("tavix-updater.exe", " (target: at most 8 MiB)"), ("tavix-pack.exe", "")):
        size = (build / exe).stat().st_size
        print(f"{exe}: {size} bytes, {size / 2**20:.2f} MiB{target}")
    wine_test.setUpModule()
    try:
        scratch = wine_test.work / "bench"
        first = one_start(scratch)
        times = [one_start(scratch) for _ in range(starts)]
    finally:
        wine_test.tearDownModule()
    print(f"start to banner under Wine: first {first * 1000:.0f} ms; then over {starts} starts "
          f"median {statistics.median(times) * 1000:.0f} ms, min {min(times) * 1000:.0f} ms, "
          f"max {max(times) * 1000:.0f} ms")


if __name__ == "__main__":
    main()
