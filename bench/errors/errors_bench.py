#!/usr/bin/env python3
"""What errors cost a fresh server: the first error's stall, memory after many
errors, and the bytes one error writes to the log.

    bench/errors/errors_bench.py SERVER [--count 1000] [--test-app APP]

SERVER is a strategy-server binary (a Release build for figures that mean
something). It runs on 127.0.0.1 from a scratch folder with a public file and a
few strategies, in the development environment (so every error also renders
the developer page):

  first error   a client polls /ping.txt every 20 ms on its own connection
                while the first error of the fresh server is answered: the
                error's answer time and the worst poll wait meanwhile
  memory        VmRSS and VmHWM of the server after COUNT error requests of
                every kind it can be made to raise over HTTP, in turn (and of
                its symbolising helper, when there is one)
  log           bytes of each error's log record, and its longest line

With --test-app, the memory figure is also taken from the framework's test
application (tests/e2e/skiff_test_app), whose /boom/1 ... /boom/20 fail with
twenty different traces.
"""
import argparse
import http.client
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

MIB = 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def memory(pid):
    out = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0]) * 1024
    return out


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            found += [int(p) for p in f.read().split()]
    return found


class Server:
    def __init__(self, argv, cwd, env):
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.log = []
        self.lock = threading.Lock()
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        if not self.ready.wait(30):
            self.proc.kill()
            raise SystemExit("the server printed no ready line")

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.log.append(line)
            if b"is ready to lead" in line:
                self.ready.set()

    def text(self):
        with self.lock:
            return b"".join(self.log).decode("utf-8", "replace")

    def wait_for_lines(self, pattern, count, timeout=60):
        deadline = time.monotonic() + timeout
        while len(re.findall(pattern, self.text(), re.M)) < count:
            if time.monotonic() > deadline:
                raise SystemExit(f"the log never showed {count} of {pattern!r}")
            time.sleep(0.01)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def request(conn, method, path, body=b"", headers=None):
    start = time.monotonic()
    conn.request(method, path, body=body, headers=headers or {})
    response = conn.getresponse()
    response.read()
    return response.status, time.monotonic() - start


JSON = {"Content-Type": "application/json"}

# Requests that fail in different places of the strategy server.
SERVER_ERRORS = [
    ("missing strategy", "POST", "/absent", b"{}", JSON),
    ("not executable", "POST", "/plain", b"{}", JSON),
    ("a directory", "POST", "/folder", b"{}", JSON),
    ("a dot name", "POST", "/%2E%2E", b"{}", JSON),
    ("arguments too long", "POST", "/ok", b'{"s":"' + b"x" * 200_000 + b'"}', JSON),
    ("unterminated object", "POST", "/ok", b'{"a":1', JSON),
    ("bad literal", "POST", "/ok", b'{"a":tru}', JSON),
    ("bad escape", "POST", "/ok", b'{"a":"\\x"}', JSON),
    ("trailing text", "POST", "/ok", b'{} x', JSON),
    ("not JSON at all", "POST", "/ok", b'<xml/>', JSON),
    ("nested too deep", "POST", "/ok", b"[" * 600 + b"]" * 600, JSON),
    ("integer beyond Int64", "POST", "/ok", b'{"a":123456789012345678901234567890}', JSON),
    ("float beyond Float64", "POST", "/ok", b'{"a":1e99999}', JSON),
    ("array body too deep", "POST", "/ok", b'{"a":' + b"[" * 600 + b"]" * 600 + b"}", JSON),
]


def scratch_folder():
    work = tempfile.mkdtemp(prefix="errors-bench-")
    os.makedirs(f"{work}/public")
    os.makedirs(f"{work}/strategies/folder")
    with open(f"{work}/public/ping.txt", "w") as f:
        f.write("pong\n")
    with open(f"{work}/strategies/plain", "w") as f:
        f.write("not a program\n")
    with open(f"{work}/strategies/ok", "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(f"{work}/strategies/ok", 0o755)
    return work


def first_error(server, port):
    polls = []
    stop = threading.Event()
    polling = threading.Event()

    def poll():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        while not stop.is_set():
            start = time.monotonic()
            _, took = request(conn, "GET", "/ping.txt")
            polls.append((start, took))
            if len(polls) >= 5:
                polling.set()
            time.sleep(0.02)
        conn.close()

    poller = threading.Thread(target=poll)
    poller.start()
    polling.wait(30)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    start = time.monotonic()
    status, took = request(conn, "POST", "/absent", b"{}", JSON)
    # Polls that overlap the error, and the one after it.
    time.sleep(0.1)
    stop.set()
    poller.join()
    worst = max((d for s, d in polls if s + d >= start and s <= start + took), default=0.0)
    conn.close()
    return status, took, worst


def error_records(text):
    """The log records of the errors: "Exception: ..." with its trace lines."""
    return re.findall(r"^Exception: .*\n(?:(?:  from |Caused by: ).*\n)*", text, re.M)


def trace_key(record):
    return tuple(re.findall(r"(0x[0-9a-f]+)", record))


def run_server(binary, count):
    work = scratch_folder()
    port = free_port()
    env = dict(os.environ, STRATEGIES_DIR=f"{work}/strategies")
    env.pop("SKIFF_ENV", None)
    server = Server([binary, "-b", "127.0.0.1", "-p", str(port)], work, env)
    try:
        before = memory(server.proc.pid)
        status, took, worst = first_error(server, port)
        print(f"first error: answered in {took * 1000:.0f} ms (status {status}); "
              f"worst wait of the polling client meanwhile {worst * 1000:.0f} ms")
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        for i in range(count):
            _, method, path, body, headers = SERVER_ERRORS[i % len(SERVER_ERRORS)]
            try:
                request(conn, method, path, body, headers)
            except (http.client.HTTPException, OSError):
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        server.wait_for_lines(r"^Exception: ", count + 1)
        after = memory(server.proc.pid)
        records = error_records(server.text())
        kinds = len(set(map(trace_key, records)))
        print(f"memory: before VmRSS {before['VmRSS'] / MIB:.1f} MiB; after {count + 1} errors "
              f"({kinds} different traces) VmRSS {after['VmRSS'] / MIB:.1f} MiB, "
              f"VmHWM {after['VmHWM'] / MIB:.1f} MiB")
        for pid in children(server.proc.pid):
            try:
                helper = memory(pid)
                print(f"  helper {pid}: VmRSS {helper['VmRSS'] / MIB:.1f} MiB, "
                      f"VmHWM {helper['VmHWM'] / MIB:.1f} MiB")
            except (OSError, KeyError):
                pass
        sizes = [len(r.encode()) for r in records]
        longest = max(len(line.encode()) for r in records for line in r.splitlines())
        by_kind = {}
        for record in records:
            by_kind.setdefault(trace_key(record), len(record.encode()))
        print(f"log: {len(records)} error records, {min(sizes)}-{max(sizes)} bytes each "
              f"(mean {sum(sizes) / len(sizes):.0f}); longest line {longest} bytes; "
              f"{len(by_kind)} kinds, largest {max(by_kind.values())} bytes")
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


def run_test_app(binary, count):
    work = scratch_folder()
    port = free_port()
    env = dict(os.environ)
    env.pop("SKIFF_ENV", None)
    server = Server([binary, "-b", "127.0.0.1", "-p", str(port)], work, env)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        for i in range(count):
            request(conn, "GET", f"/boom/{i % 20 + 1}")
        server.wait_for_lines(r"^Exception: ", count)
        after = memory(server.proc.pid)
        kinds = len(set(map(trace_key, error_records(server.text()))))
        print(f"test app: after {count} errors ({kinds} different traces) VmRSS "
              f"{after['VmRSS'] / MIB:.1f} MiB, VmHWM {after['VmHWM'] / MIB:.1f} MiB")
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("server")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--test-app")
    args = parser.parse_args()
    run_server(os.path.abspath(args.server), args.count)
    if args.test_app:
        run_test_app(os.path.abspath(args.test_app), args.count)


if __name__ == "__main__":
    main()
