#!/usr/bin/env python3
"""Phone-server benchmark, in one run of the real application with the demo UI:

1. latency from a change in the host page to the event arriving at each phone, with 1 and with 32
   phones streaming (p50/p99), split into the whole path (the phone's send command starts the
   change; the snapshot poll picks it up at its next 0.9 s tick and the server pushes it) and the
   push alone (the page's snapshot time stamp to arrival);
2. /api/state throughput with wrk (token checked on every request), against /health (no token) as
   the floor of the same server.

Run through bench/remote/run.sh (it provides Xvfb, a private D-Bus session and a temporary home).
Only 127.0.0.1 is contacted.
"""
import http.client
import json
import os
import random
import re
import select
import signal
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

SAMPLES = int(os.environ.get("SAMPLES", "60"))
WRK_SECONDS = int(os.environ.get("DURATION", "8"))
STATUS_FILE = Path("/tmp/zq_remote_ui.json")


def request(port, method, path, body=None, token=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = {"Content-Type": "application/json"}
    if token:
        headers["X-ZQ-Token"] = token
    conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    response = conn.getresponse()
    data = response.read()
    conn.close()
    return response.status, json.loads(data)


class Stream:
    def __init__(self, port, token):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.sendall(f"GET /api/events?token={token} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        self.sock.setblocking(False)
        self.buffer = b""
        self.head = False
        self.events = []  # (monotonic, wall, payload)

    def feed(self):
        try:
            chunk = self.sock.recv(1 << 20)
        except BlockingIOError:
            return
        if not chunk:
            raise RuntimeError("stream closed by the server")
        mono, wall = time.monotonic(), time.time()
        self.buffer += chunk
        if not self.head and b"\r\n\r\n" in self.buffer:
            self.buffer = self.buffer.split(b"\r\n\r\n", 1)[1]
            self.head = True
        while self.head and b"\n\n" in self.buffer:
            raw, self.buffer = self.buffer.split(b"\n\n", 1)
            self.events.append((mono, wall, json.loads(raw[6:])))


def pump(streams, until):
    """Reads every stream until `until(streams)` holds (or 10 s pass)."""
    deadline = time.monotonic() + 10
    by_fd = {s.sock.fileno(): s for s in streams}
    while not until(streams):
        left = deadline - time.monotonic()
        if left <= 0:
            raise RuntimeError("timed out waiting for events")
        ready, _, _ = select.select(list(by_fd), [], [], min(left, 0.5))
        for fd in ready:
            by_fd[fd].feed()


def first_with(stream, needle):
    for mono, wall, event in stream.events:
        if needle in event.get("text", ""):
            return mono, wall, event
    return None


def percentile(values, p):
    ordered = sorted(values)
    k = (len(ordered) - 1) * p / 100
    lo, hi = int(k), min(int(k) + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


def latency_run(port, tokens, phones):
    streams = [Stream(port, tokens[i % len(tokens)]) for i in range(phones)]
    pump(streams, lambda ss: all(s.events for s in ss))
    whole, push, send = [], [], []
    for i in range(SAMPLES):
        marker = f"bench-{phones}-{i}-{random.getrandbits(32):08x}"
        for s in streams:
            s.events.clear()
        t0 = time.monotonic()
        status, reply = request(port, "POST", "/api/send", {"text": marker}, tokens[0])
        send.append((time.monotonic() - t0) * 1000)
        assert status == 200 and reply["ok"], reply
        needle = "你：" + marker
        pump(streams, lambda ss: all(first_with(s, needle) for s in ss))
        for s in streams:
            mono, wall, event = first_with(s, needle)
            whole.append((mono - t0) * 1000)
            push.append(wall * 1000 - event["ts"])
        # Arrival follows a poll tick: a uniform pause makes the next change fall at a uniform
        # point of the 0.9 s poll cycle, as a person's changes would.
        time.sleep(random.uniform(0.0, 0.9))
    for s in streams:
        s.sock.close()
    return whole, push, send


def wrk(port, path, token, connections):
    args = ["/usr/bin/wrk", f"-t{min(2, connections)}", f"-c{connections}", f"-d{WRK_SECONDS}s", "--latency"]
    if token:
        args += ["-H", f"X-ZQ-Token: {token}"]
    out = subprocess.run(args + [f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))

    def ms(label):
        m = re.search(rf"^\s+{label}\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        value, unit = float(m.group(1)), m.group(2)
        return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value

    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    errors = (int(non2xx.group(1)) if non2xx else 0) + (sum(map(int, sock.groups())) if sock else 0)
    return rps, ms("50%"), ms("99%"), errors


def main():
    app_path = sys.argv[1]
    STATUS_FILE.unlink(missing_ok=True)
    app = subprocess.Popen([app_path, "--remote-selftest-ui"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 40
        while not STATUS_FILE.exists():
            if time.monotonic() > deadline or app.poll() is not None:
                raise SystemExit(f"the application did not open the phone connection (exit code {app.poll()}; "
                                 "another copy running hands over to it and exits)")
            time.sleep(0.2)
        time.sleep(0.2)
        status = json.loads(STATUS_FILE.read_text())
        if not status.get("running"):
            raise SystemExit(f"phone server not running: {status}")
        port = status["port"]
        tokens = []
        for i in range(32):  # the registry keeps at most 32 phones
            _, info = request(port, "GET", "/api/pair-info")
            _, reply = request(port, "POST", "/api/pair", {"code": info["code"], "name": f"bench {i}"})
            tokens.append(reply["token"])

        rows = []
        for phones in (1, 32):
            print(f"latency: {phones} phone(s), {SAMPLES} changes", file=sys.stderr)
            rows.append((phones, *latency_run(port, tokens, phones)))
        time.sleep(2)  # the closed streams leave at the next push
        results = {}
        for path, token in (("/api/state", tokens[0]), ("/health", None)):
            for c in (1, 16):
                print(f"wrk: {path}, {c} connection(s), {WRK_SECONDS}s", file=sys.stderr)
                results[(path, c)] = wrk(port, path, token, c)
    finally:
        app.send_signal(signal.SIGTERM)
        try:
            app.wait(10)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()

    print()
    print(f"Phone server, demo UI, snapshot poll every 0.9 s; {os.cpu_count()} CPUs; {SAMPLES} changes per row")
    print(f"{'phones':>6} | {'change→phone p50':>16} {'p99':>8} | {'snapshot→phone p50':>18} {'p99':>8} | "
          f"{'send cmd p50':>12} | samples")
    print("-" * 92)
    for phones, whole, push, send in rows:
        print(f"{phones:>6} | {percentile(whole, 50):>14.0f}ms {percentile(whole, 99):>6.0f}ms | "
              f"{percentile(push, 50):>16.1f}ms {percentile(push, 99):>6.1f}ms | {statistics.median(send):>10.1f}ms | "
              f"{len(whole)}")
    print()
    print(f"wrk {WRK_SECONDS}s per row (one request per connection: the server closes after each answer)")
    print(f"{'path':<11} {'conn':>4} | {'req/s':>8} | {'p50':>8} {'p99':>8} | errors")
    print("-" * 56)
    for (path, c), (rps, p50, p99, errors) in results.items():
        print(f"{path:<11} {c:>4} | {rps:>8.0f} | {p50:>6.2f}ms {p99:>6.2f}ms | {errors}")


if __name__ == "__main__":
    main()
