#!/usr/bin/env python3
"""The live page's server as a hostile client meets it, through the command
a user types (groundstation CONSOLE --serve ...), on loopback only; every
check is bounded in count and time and the servers are stopped with Ctrl-C.

    server_check.py GROUNDSTATION CONSOLE CHART_JS

  - headers past their bound: 431 for one long header and for many short
    ones, and the server's memory stays where it was
  - slowloris: 8 connections sending a byte every 4 s; a normal request a
    second meanwhile, each answered within a second; the slow ones get 408
  - 5 viewers polling once a second on kept-alive connections: every answer
    within a second
  - 1,000 connections at once: every one answered, none reset
  - 500 requests pipelined on one connection: 500 answers
  - 1,000 ranges of one file: the file once, whole
  - Host: another name refused (421), this machine's names answered
  - --serve 0.0.0.0: refused without --allow-remote; with it, a warning, and
    still only this machine's address or an allowed name as Host
"""
import os
import re
import resource
import select
import selectors
import signal
import socket
import subprocess
import sys
import threading
import time

failures = []


def check(ok, what):
    print(f"server check: {'ok' if ok else 'FAILED'}: {what}", flush=True)
    if not ok:
        failures.append(what)


class Station:
    """groundstation with --serve, its standard error collected."""

    def __init__(self, program, console, serve, extra=()):
        # The options before the source, as a user may type them: a name
        # list must not take the source for one more name.
        self.proc = subprocess.Popen([program, "--quiet", "--serve", serve, *extra, console],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True)
        self.lines = []
        self.port = None
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 60
        while self.port is None and self.proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        if self.port is None:
            self.stop()
            raise SystemExit(f"server check: no page address from {program}: {self.lines}")

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line.rstrip("\n"))
            m = re.search(r"live page on http://\S+:(\d+)/", line)
            if m:
                self.port = int(m.group(1))

    def rss_kb(self):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def read_response(sock, timeout=10):
    """(status, headers, body, bytes received) of one response, or status
    None when the connection ended or stalled first."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return None, {}, b"", len(data)
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        length = int(headers.get("content-length", "0"))
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
            data += chunk
        return status, headers, body, len(data)
    except (socket.timeout, ConnectionError):
        return None, {}, b"", len(data)


def request(port, path="/", host=None, headers="", timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        host = host or f"127.0.0.1:{port}"
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n{headers}Connection: close\r\n\r\n".encode())
        return read_response(s, timeout)


def big_headers(station):
    """Headers sent until the server answers (at most 200 MB): it answers
    431 early, and holds no more memory for it."""
    port = station.port
    request(port, "/lib/chart.js/chart.js")  # the page's files in memory, as a viewer leaves them
    before = station.rss_kb()
    cases = [("one long header", b"X-Long: " + b"a" * 65536),
             ("many short headers", b"".join(b"X-%d: v\r\n" % i for i in range(4096)))]
    for name, piece in cases:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())
        sent, limit, started = 0, 200 * 1024 * 1024, time.monotonic()
        try:
            while sent < limit and time.monotonic() - started < 30:
                if select.select([s], [], [], 0)[0]:
                    break  # answered
                s.sendall(piece)
                sent += len(piece)
        except OSError:
            pass  # closed after its answer: the answer is still to be read
        status = read_response(s)[0]
        s.close()
        check(status == 431, f"{name}: {status} after {sent / 1e6:.1f} MB of headers (431 wanted)")
        check(sent < 16 * 1024 * 1024, f"{name}: answered within {sent / 1e6:.1f} MB sent")
    after = station.rss_kb()
    check(after - before < 8 * 1024, f"resident memory {before / 1024:.1f} MB before, {after / 1024:.1f} MB after")
    check(request(port)[0] == 200, "the page answers after them")


def slowloris(station, seconds=16):
    """8 connections trickling a head a byte every 4 s (never silent for
    the 5-s read timeout); a normal request every second meanwhile. The
    slow ones are answered 408 once their request has taken 10 s."""
    port = station.port
    opening = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Slow: ".encode()
    slow = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(8)]
    answered_at = {}
    times = []
    started = time.monotonic()
    for i in range(seconds):
        for n, s in enumerate(slow):
            if n not in answered_at and select.select([s], [], [], 0)[0]:
                answered_at[n] = (time.monotonic() - started, read_response(s, timeout=5)[0])
            elif n not in answered_at and i % 4 == 0:
                s.send(opening[i // 4:i // 4 + 1])
        t0 = time.monotonic()
        status = request(port, "/api/state", timeout=5)[0]
        times.append((status, time.monotonic() - t0))
        time.sleep(max(0.0, started + i + 1 - time.monotonic()))
    worst = max(t for _, t in times)
    check(all(st == 200 for st, _ in times), f"slowloris: {seconds} normal requests answered: {[st for st, _ in times]}")
    check(worst < 1.0, f"slowloris: slowest normal answer {worst:.3f} s (within 1 s)")
    got = [answered_at.get(n, (None, None)) for n in range(len(slow))]
    check(all(st == 408 and at < 13 for at, st in got),
          f"slowloris: the slow connections got (s, status) {[(round(a or 0, 1), st) for a, st in got]} "
          f"(408 within 13 s wanted)")
    for s in slow:
        s.close()


def viewers(station):
    port = station.port
    conns = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(5)]
    worst, answered = 0.0, 0
    started = time.monotonic()
    for second in range(8):
        for c in conns:
            t0 = time.monotonic()
            try:
                c.sendall(f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
                status = read_response(c, timeout=5)[0]
            except OSError:
                status = None  # the server dropped a kept-alive connection
            worst = max(worst, time.monotonic() - t0)
            answered += status == 200
        time.sleep(max(0.0, started + second + 1 - time.monotonic()))
    for c in conns:
        c.close()
    check(answered == 40, f"5 viewers polling: {answered} of 40 answered on kept-alive connections")
    check(worst < 1.0, f"5 viewers polling: slowest answer {worst:.3f} s (within 1 s)")


def pipelined(station, n=500):
    """n requests in one write, as a client that pipelines sends them: n
    answers, in order, on the one connection."""
    port = station.port
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        one = f"GET /api/state?track={{}} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n"
        s.sendall("".join(one.format(i) for i in range(n)).encode())
        data, statuses, deadline = b"", [], time.monotonic() + 30
        while len(statuses) < n and time.monotonic() < deadline:
            head_end = data.find(b"\r\n\r\n")
            if head_end >= 0:
                head = data[:head_end].decode("latin-1").split("\r\n")
                length = int(next((v for k, _, v in (h.partition(":") for h in head[1:])
                                   if k.lower() == "content-length"), "0"))
                if len(data) >= head_end + 4 + length:
                    statuses.append(int(head[0].split()[1]))
                    data = data[head_end + 4 + length:]
                    continue
            try:
                chunk = s.recv(1 << 20)
            except (socket.timeout, ConnectionError):
                break
            if not chunk:
                break
            data += chunk
    check(statuses == [200] * n, f"{n} pipelined requests: {statuses.count(200)} answered 200, in turn")


def thousand(station, n=1000):
    port = station.port
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, n + 200)), hard))
    sel = selectors.DefaultSelector()
    req = f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
    results = {"answered": 0, "refused": 0, "reset": 0, "unfinished": 0}
    for _ in range(n):
        s = socket.socket()
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", port))
        if err not in (0, 115):  # EINPROGRESS
            results["refused"] += 1
            s.close()
            continue
        sel.register(s, selectors.EVENT_WRITE, {"sent": False, "data": b""})
    deadline = time.monotonic() + 60
    while sel.get_map() and time.monotonic() < deadline:
        for key, events in sel.select(timeout=1):
            s, st = key.fileobj, key.data
            try:
                if not st["sent"]:
                    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        results["refused" if err == 111 else "reset"] += 1
                        sel.unregister(s)
                        s.close()
                        continue
                    s.sendall(req)
                    st["sent"] = True
                    sel.modify(s, selectors.EVENT_READ, st)
                    continue
                chunk = s.recv(65536)
                if chunk:
                    st["data"] += chunk
                    continue
                ok = st["data"].startswith(b"HTTP/1.1 200 ")
                results["answered" if ok else "reset"] += 1
            except ConnectionError:
                results["reset"] += 1
            sel.unregister(s)
            s.close()
    results["unfinished"] = len(sel.get_map())
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    check(results["answered"] + results["refused"] == n and results["reset"] == 0,
          f"{n} connections at once: {results}")


def ranges(station, chart_js):
    whole = open(chart_js, "rb").read()
    spec = "bytes=0-" + ",0-" * 999
    status, headers, body, received = request(station.port, "/lib/chart.js/chart.js", headers=f"Range: {spec}\r\n")
    check(status == 200 and body == whole, f"1,000 ranges of chart.js: status {status}, the file whole once")
    check(received < len(whole) + 2048, f"1,000 ranges of chart.js: {received} bytes for a {len(whole)}-byte file")


def hosts(station, allowed=(), refused=()):
    port = station.port
    for host in allowed:
        check(request(port, "/api/state", host=host)[0] == 200, f"Host {host} answered")
    for host in refused:
        check(request(port, "/api/state", host=host)[0] == 421, f"Host {host} refused with 421")


def main():
    program, console, chart_js = sys.argv[1:4]
    station = Station(program, console, "127.0.0.1:0")
    try:
        big_headers(station)
        slowloris(station)
        viewers(station)
        thousand(station)
        pipelined(station)
        ranges(station, chart_js)
        hosts(station, allowed=[f"127.0.0.1:{station.port}", f"localhost:{station.port}", "localhost"],
              refused=[f"evil.example:{station.port}", "192.168.1.20", "localhost.evil.example"])
    finally:
        check(station.stop() == 0, "the loopback server ends on Ctrl-C with status 0")

    refused = subprocess.Popen([program, "--quiet", console, "--serve", "0.0.0.0:0"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        _, err = refused.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        refused.kill()  # it served: the check fails below
        _, err = refused.communicate()
    lines = err.strip().splitlines()
    check(refused.returncode == 2 and len(lines) == 1 and "--allow-remote" in lines[0],
          f"--serve 0.0.0.0 without --allow-remote: status {refused.returncode}, {lines}")

    station = Station(program, console, "0.0.0.0:0", ["--allow-remote", "--allow-host", "station.local"])
    try:
        check(any("warning: the page is served beyond this machine" in line for line in station.lines),
              f"--allow-remote warns: {station.lines}")
        hosts(station, allowed=[f"127.0.0.1:{station.port}", "station.local", f"STATION.LOCAL:{station.port}"],
              refused=[f"evil.example:{station.port}", "10.9.8.7"])
    finally:
        check(station.stop() == 0, "the server on every address ends on Ctrl-C with status 0")

    print(f"server check: {'FAILED: ' + str(len(failures)) if failures else 'all passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
