#!/usr/bin/env python3
"""Start-up time, idle memory and request latency of the updater.

    python3 bench/service/bench.py build/tavix-updater

Needs Debian's wrk (one load thread, so the updater keeps a core of its own on a
2-core machine). Everything listens on 127.0.0.1 and ends within about a
minute.
"""
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/tavix-updater"
TMP = tempfile.mkdtemp(prefix="tavix-bench-")
ARGS = [BINARY, "-no-browser", "-backup-dir", TMP + "/b", "-preferences-dir", TMP + "/p"]


def start():
    t0 = time.perf_counter()
    p = subprocess.Popen(ARGS, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = p.stdout.readline()
    t1 = time.perf_counter()
    url = p.stdout.readline().strip()
    p.stdout.readline()
    m = re.match(r"http://(127\.0\.0\.1:\d+)/#([0-9a-f]{48})", url)
    assert first.startswith("Tavix Updater") and m, url
    return p, m.group(1), m.group(2), (t1 - t0) * 1000


def quit(p, host, token):
    s = socket.create_connection(tuple_of(host))
    s.sendall(("POST /api/quit HTTP/1.1\r\nHost: %s\r\nX-Tavix-Session: %s\r\n"
               "Content-Length: 0\r\nConnection: close\r\n\r\n" % (host, token)).encode())
    s.recv(4096)
    s.close()
    p.wait(timeout=5)


def tuple_of(host):
    h, port = host.rsplit(":", 1)
    return h, int(port)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


def wrk(host, token, path, method, seconds=10):
    script = os.path.join(TMP, "req.lua")
    with open(script, "w") as f:
        f.write('wrk.method = "%s"\nwrk.headers["Host"] = "%s"\nwrk.headers["X-Tavix-Session"] = "%s"\n'
                % (method, host, token))
    out = subprocess.run(["wrk", "-t1", "-c64", "-d%ds" % seconds, "--latency", "-s", script,
                          "http://%s%s" % (host, path)], capture_output=True, text=True).stdout
    p99 = re.search(r"99%\s+(\S+)", out).group(1)
    rps = re.search(r"Requests/sec:\s+(\S+)", out).group(1)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return p99, rps, errors.group(1) if errors else "0"


def main():
    times = []
    for _ in range(30):
        p, host, token, ms = start()
        times.append(ms)
        quit(p, host, token)
    times.sort()
    print("start to banner: median %.1f ms, p90 %.1f ms (30 starts)"
          % (statistics.median(times), times[int(len(times) * 0.9)]))

    p, host, token, _ = start()
    time.sleep(0.5)
    print("idle RSS: %.1f MiB" % (rss_kib(p.pid) / 1024))

    for label, path, method in (("POST /api/ping", "/api/ping", "POST"), ("GET /style.css", "/style.css", "GET")):
        p99, rps, errors = wrk(host, token, path, method)
        print("%s, 64 keep-alive connections: p99 %s, %s req/s, non-2xx %s" % (label, p99, rps, errors))

    # 200 connections that send part of a header and then nothing.
    idle = []
    for _ in range(200):
        s = socket.create_connection(tuple_of(host))
        s.sendall(b"GET / HTTP/1.1\r\nHost: " + host.encode() + b"\r\nX-Slow: ")
        idle.append(s)
    t0 = time.perf_counter()
    p99, rps, errors = wrk(host, token, "/api/ping", "POST", seconds=5)
    print("POST /api/ping with 200 idle connections open: p99 %s, %s req/s, non-2xx %s" % (p99, rps, errors))
    print("RSS with 200 idle connections: %.1f MiB" % (rss_kib(p.pid) / 1024))
    # The header limit closes them 10 s after they began.
    closed = 0
    deadline = t0 + 15
    for s in idle:
        s.settimeout(max(0.1, deadline - time.perf_counter()))
        try:
            if s.recv(1) == b"":
                closed += 1
        except (socket.timeout, ConnectionResetError):
            closed += isinstance(sys.exc_info()[1], ConnectionResetError)
        s.close()
    print("idle connections closed by the header time limit: %d of 200 after %.1f s"
          % (closed, time.perf_counter() - t0))
    quit(p, host, token)


if __name__ == "__main__":
    main()
