#!/usr/bin/env python3
"""What run records cost, end to end, on a fresh Release server over
127.0.0.1 with a fresh SQLite file for every server (SKIFF_ENV=production,
standard output to /dev/null). One table of figures, each with its goal:

1. POST of a trivial compiled strategy (bench/compare/trivial.c, gcc -O2
   -static), req/s with the store on and off at 1 and 64 in flight (wrk -t1
   with bench/compare/report.lua), and the server's peak resident memory
   (VmHWM) at 64 in flight.
2. One detached run printing 200,000 lines of 80 bytes: lines stored per
   second from its POST until its record counts them all (none dropped), the
   server's peak memory meanwhile; then the replay of those lines as events
   (GET /runs/<id>/output, text/event-stream) read to the exit event.
3. GET /runs/<id> and a page of GET /runs (50 of about 1,000 runs) at 8 in
   flight, and the database's bytes per stored line (file and -wal after a
   checkpoint).
4. The worst wait of a client fetching a small static file over and over
   (another process, one keep-alive connection) while the store is busy:
   (a) during the 200,000-line run, (b) during retention sweeps erasing
   10,000 ended runs (with their output) that were put straight into the file.

5. With --store postgres: the same figures (but the sweep and the bytes per
   line) with the records in a throwaway PostgreSQL 15 cluster on 127.0.0.1
   (as the tests start one: tests/e2e/postgres.py), and the time from a line
   printed by a run on one instance to its event on a follower of another
   instance sharing the database (200 lines, 20 ms apart).

With two or more cores the servers (and their strategies) run on the last
core, wrk, the prober and this script on the first, as compare.sh does.

    bench/runs/runs_bench.py [--server build/strategy-server] [--duration 5]
                             [--reps 1] [--lines 200000] [--sweep-runs 10000]
                             [--no-pin] [--only posts|big|sweep|follow]
                             [--store sqlite|postgres]
    bench/runs/runs_bench.py --quick      (2 s figures, 50,000 lines, 2,000 runs)

Run by hand, never by the tests. Every server, wrk and prober is bounded in
time and stopped on exit. Needs wrk and gcc (apt-get install wrk gcc), and
postgresql-15 for --store postgres.
"""
import argparse
import http.client
import json
import os
import select
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
REPORT_LUA = os.path.join(ROOT, "bench", "compare", "report.lua")
TRIVIAL_C = os.path.join(ROOT, "bench", "compare", "trivial.c")
LINE_BYTES = 80
BODY = '{"n":1}'

# Prints LINES lines of 80 bytes (and a line feed) through stdio's buffer: the
# server reads them as fast as a pipe delivers.
LINES_C = r"""
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char** argv) {
  long n = atol(getenv("LINES") ? getenv("LINES") : "200000");
  static char buffer[1 << 16];
  setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  for (long i = 1; i <= n; ++i)
    printf("%08ld ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-+=*/.,;\n", i);
  return 0;
}
"""


def fail(message):
    raise SystemExit("runs_bench: " + message)


# Prints a line of its wall-clock time in nanoseconds every 20 ms, 200 in all,
# after half a second in which its follower connects.
STAMPS_PY = r"""#!/usr/bin/env python3
import sys, time
time.sleep(0.5)
for _ in range(200):
    print(time.time_ns(), flush=True)
    time.sleep(0.02)
"""


# --- processes ------------------------------------------------------------

def cpus(pin):
    """(server core, client core), or (None, None) on one core or unpinned."""
    count = os.cpu_count() or 1
    return (count - 1, 0) if pin and count >= 2 else (None, None)


def pinned(command, cpu):
    return command if cpu is None else ["taskset", "-c", str(cpu)] + command


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def peak_kib(pid, field="VmHWM"):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Server:
    """The server on a free port with a store at `db` (None: no store), until
    stop(); the constructor returns once the port takes connections. No
    request is made before the caller's, so none counts in the peak memory."""

    def __init__(self, bench, db=None, env=None):
        self.port = free_port()
        full = dict(os.environ, SKIFF_ENV="production", STRATEGIES_DIR=bench.strategies)
        full.pop("STRATEGY_RUNS_DB", None)
        if db:
            full["STRATEGY_RUNS_DB"] = db
        full.update(env or {})
        self.err = open(os.path.join(bench.work, "server.err"), "ab")
        command = [bench.binary, "-b", "127.0.0.1", "-p", str(self.port)]
        self.proc = subprocess.Popen(pinned(command, bench.server_cpu), cwd=bench.run_dir, env=full,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err,
                                     start_new_session=True)
        self.pid = self.proc.pid  # taskset execs the server in place
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                fail(f"the server ended with status {self.proc.returncode}; see {self.err.name}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        fail("the server did not listen within 15 s")

    def peak_mib(self):
        return peak_kib(self.pid) / 1024

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(2)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.pid, 9)
                self.proc.wait()
        self.err.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def call(port, method, target, body=None, headers=None, timeout=30):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, target, body=body, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, answer.getheader("Run-Id"), answer.read()
    finally:
        connection.close()


def record(port, run_id):
    status, _, body = call(port, "GET", f"/runs/{run_id}")
    if status != 200:
        fail(f"GET /runs/{run_id} answered {status}: {body[:200]!r}")
    return json.loads(body)


def wrk(bench, url, connections, body=""):
    """(req/s, p50 ms, p99 ms) of wrk -t1 for the bench's duration; fails on errors."""
    command = pinned(["wrk", "-t1", f"-c{connections}", f"-d{bench.duration}s", "--timeout", "10s", "-s",
                      REPORT_LUA, url], bench.client_cpu)
    done = subprocess.run(command, env=dict(os.environ, WRK_BODY=body), capture_output=True, text=True,
                          timeout=bench.duration + 30)
    for line in done.stdout.splitlines():
        if line.startswith("RESULT "):
            rate, p50, p99, errors, statuses = line.split()[1:]
            if int(errors) + int(statuses):
                bench.warnings.append(f"{url} at {connections}: {errors} socket errors, {statuses} answers > 399")
            return float(rate), float(p50), float(p99)
    fail(f"wrk gave no figures for {url}: {done.stderr.strip()}")


class Prober:
    """Another process fetching `target` over one keep-alive connection, one
    request after the other, from start() to stop(): the worst and the 99th
    percentile wait, and how many requests it made."""

    def __init__(self, bench, port, target):
        command = [sys.executable, os.path.abspath(__file__), "--probe", str(port), target]
        self.proc = subprocess.Popen(pinned(command, bench.client_cpu), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "probing":
            fail("the prober did not start")

    def stop(self):
        """(worst ms, p99 ms, requests); when the worst began, in s from the start, is kept in worst_at."""
        out, _ = self.proc.communicate(timeout=30)  # closes its standard input first
        worst, p99, count, self.worst_at = out.split()
        return float(worst), float(p99), int(count)


def probe(port, target):
    """The prober's own loop (--probe): until its standard input closes."""
    request = f"GET {target} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    waits = []
    worst_at, began = 0.0, time.perf_counter()
    print("probing", flush=True)
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        if select.select([sys.stdin], [], [], 0)[0]:
            break
        start = time.perf_counter()
        sock.sendall(request)
        answer = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                raise SystemExit("the server closed the prober's connection")
            answer += chunk
            head, sep, rest = answer.partition(b"\r\n\r\n")
            if sep:
                length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
                if len(rest) >= length:
                    break
        waits.append(time.perf_counter() - start)
        if waits[-1] >= max(waits):
            worst_at = start - began
        if not head.startswith(b"HTTP/1.1 200"):
            raise SystemExit("the prober's request failed: " + head.decode(errors="replace"))
    waits.sort()
    p99 = waits[min(len(waits) - 1, int(len(waits) * 0.99))] if waits else 0
    print(f"{(waits[-1] if waits else 0) * 1000:.2f} {p99 * 1000:.2f} {len(waits)} {worst_at:.3f}", flush=True)


# --- the figures ----------------------------------------------------------

class Bench:
    def __init__(self, options):
        self.binary = os.path.abspath(options.server)
        if not os.access(self.binary, os.X_OK):
            fail(f"no server at {self.binary}; build it (Release): cmake --build build --target strategy-server")
        for tool in ("wrk", "gcc"):
            if not shutil.which(tool):
                fail(f"{tool} is missing: apt-get install {tool}")
        self.duration = options.duration
        self.reps = options.reps
        self.lines = options.lines
        self.sweep_runs = options.sweep_runs
        self.server_cpu, self.client_cpu = cpus(not options.no_pin)
        self.warnings = []
        self.rows = []  # (figure, value, goal text or "", met or None)
        self.temp = tempfile.TemporaryDirectory(prefix="bench-runs-")
        self.work = self.temp.name
        self.strategies = os.path.join(self.work, "strategies")
        self.run_dir = os.path.join(self.work, "run")
        os.makedirs(self.strategies)
        os.makedirs(os.path.join(self.run_dir, "public"))
        with open(os.path.join(self.run_dir, "public", "ping.txt"), "w") as f:
            f.write("pong\n")
        source = os.path.join(self.work, "lines.c")
        with open(source, "w") as f:
            f.write(LINES_C)
        for name, path in (("trivial", TRIVIAL_C), ("lines", source)):
            subprocess.run(["gcc", "-O2", "-static", "-o", os.path.join(self.strategies, name), path], check=True,
                           timeout=120)
        stamps = os.path.join(self.strategies, "stamps")
        with open(stamps, "w") as f:
            f.write(STAMPS_PY)
        os.chmod(stamps, 0o755)
        self.db_count = 0
        self.cluster = None
        if options.store == "postgres":
            sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
            import postgres
            try:
                self.cluster = postgres.cluster()
            except postgres.Unavailable as e:
                fail(str(e))

    @property
    def postgres(self):
        return self.cluster is not None

    def fresh_db(self):
        if self.postgres:
            return self.cluster.uri(self.cluster.create_database())
        self.db_count += 1
        return os.path.join(self.work, f"runs-{self.db_count}.sqlite")

    def row(self, figure, value, goal="", met=None):
        self.rows.append((figure, value, goal, met))
        print(f"  {figure}: {value}", file=sys.stderr, flush=True)

    def goal(self, figure, value, shown, op, limit, unit=""):
        met = value >= limit if op == ">=" else value <= limit
        self.row(figure, shown, f"{op} {limit:,}{unit}", met)

    # 1. Synchronous POSTs
    def posts(self):
        rates, peaks = {}, {}
        for _ in range(self.reps):
            for store in (False, True):
                for connections in (1, 64):
                    with Server(self, self.fresh_db() if store else None) as server:
                        rate, _, _ = wrk(self, f"http://127.0.0.1:{server.port}/trivial?x=1", connections, BODY)
                        rates.setdefault((store, connections), []).append(rate)
                        if connections == 64:
                            peaks.setdefault(store, []).append(server.peak_mib())
        for connections in (1, 64):
            on, off = (sum(rates[(s, connections)]) / self.reps for s in (True, False))
            shown = " / ".join(f"{r:,.0f}" for r in rates[(True, connections)])
            shown_off = " / ".join(f"{r:,.0f}" for r in rates[(False, connections)])
            self.goal(f"POST trivial, {connections} in flight: req/s on vs off",
                      on / off, f"{shown} vs {shown_off} = {on / off:.2f}x", ">=", 0.95, "x")
        self.goal("peak RSS, store on, POST at 64", max(peaks[True]), f"{max(peaks[True]):.1f} MiB "
                  f"(store off: {max(peaks[False]):.1f} MiB)", "<=", 12, " MiB")

    # 2-4a. One big run, its replay, reads of records
    def big_run(self):
        db = self.fresh_db()
        env = {"STRATEGY_RUN_OUTPUT_MAX": str(4 * self.lines * (LINE_BYTES + 1)), "LINES": str(self.lines)}
        with Server(self, db, env) as server:
            # The same prober with the store idle: what the machine's load alone costs.
            prober = Prober(self, server.port, "/ping.txt")
            time.sleep(1)
            worst, p99, count = prober.stop()
            self.row("light GET (static file), store idle: worst wait", f"{worst:.1f} ms (p99 {p99:.2f} ms, "
                     f"{count:,} requests in 1 s; the machine's noise)")
            prober = Prober(self, server.port, "/ping.txt")
            start = time.monotonic()
            status, run_id, body = call(server.port, "POST", "/lines", b"", {"Prefer": "respond-async"})
            if status != 202:
                fail(f"the detached POST answered {status}: {body[:200]!r}")
            deadline = start + 120
            while True:
                run = record(server.port, run_id)
                if run["output"]["lines"] >= self.lines or run["state"] == "ended" or time.monotonic() > deadline:
                    break
                time.sleep(0.002)
            took = time.monotonic() - start
            worst, p99, count = prober.stop()
            while run["state"] != "ended" and time.monotonic() < deadline:
                time.sleep(0.01)
                run = record(server.port, run_id)
            stored, truncated = run["output"]["lines"], run["output"]["truncated"]
            self.goal(f"run of {self.lines:,} lines x {LINE_BYTES} B: stored lines/s (POST to all in record)",
                      stored / took if stored == self.lines and not truncated else 0,
                      f"{stored / took:,.0f} ({stored:,} stored{', TRUNCATED' if truncated else ''}, {took:.2f} s)",
                      ">=", 100_000 if self.postgres else 300_000)
            self.row("peak RSS during it", f"{server.peak_mib():.1f} MiB (bound: lines waiting for the store, "
                     f"16 MiB of them counted, gathering, plus the batch being written)")
            self.goal("light GET while it is written: worst wait", worst,
                      f"{worst:.1f} ms (p99 {p99:.2f} ms, {count:,} requests)", "<=", 20, " ms")

            # Bytes per line, the file and its -wal after a checkpoint
            if not self.postgres:
                with sqlite3.connect(db, timeout=10) as connection:
                    connection.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall()
                size = sum(os.path.getsize(db + suffix) for suffix in ("", "-wal") if os.path.exists(db + suffix))
                self.row(f"database bytes per stored line ({LINE_BYTES}-byte lines)",
                         f"{size / max(stored, 1):.1f} ({size / 1e6:.1f} MB for {stored:,} lines)")

            # Replay
            start = time.monotonic()
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=60)
            sock.sendall(f"GET /runs/{run_id}/output HTTP/1.1\r\nHost: bench\r\nAccept: text/event-stream\r\n"
                         "Connection: close\r\n\r\n".encode())
            events, tail = 0, b""
            while b"event: exit" not in tail:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    break
                # With the previous chunk's last bytes, for an "id:" split between two.
                events += (tail[-4:] + chunk).count(b"\nid: ")
                tail = tail[-20:] + chunk[-200:]
            took = time.monotonic() - start
            sock.close()
            self.goal("replay over SSE to the exit event: lines/s", events / took if events >= stored else 0,
                      f"{events / took:,.0f} ({events:,} lines in {took:.2f} s)", ">=", 500_000)

            # Reads of records, with about 1,000 runs stored
            self.fill_by_posts(server.port, 1000)
            rate, _, _ = wrk(self, f"http://127.0.0.1:{server.port}/runs/{run_id}", 8)
            self.goal("GET /runs/<id>, 8 in flight: req/s", rate, f"{rate:,.0f}", ">=",
                      3000 if self.postgres else 5000)
            rate, _, _ = wrk(self, f"http://127.0.0.1:{server.port}/runs", 8)
            self.goal("GET /runs (a page of 50 of ~1,000), 8 in flight: req/s", rate, f"{rate:,.0f}", ">=", 1000)

    def fill_by_posts(self, port, count):
        def post(n):
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            for _ in range(n):
                connection.request("POST", "/trivial", body=BODY, headers={"Content-Type": "application/json"})
                connection.getresponse().read()
            connection.close()

        threads = [threading.Thread(target=post, args=(count // 8,)) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)

    # 4b. Retention sweeps
    def sweep(self):
        """The runs are put into the file while no server runs; the next server
        keeps 10 and erases the rest, at most 1,000 a sweep (the first at its
        start, then one every two heartbeats): the prober sees all sweeps but
        the first."""
        db = self.fresh_db()
        with Server(self, db):  # makes the schema
            pass
        insert_ended_runs(db, self.sweep_runs, lines_each=10)
        keep, beat = 10, 0.25
        env = {"STRATEGY_RUNS_KEEP": str(keep), "STRATEGY_RUNS_HEARTBEAT": str(beat)}
        with Server(self, db, env) as server, sqlite3.connect(db, timeout=10) as connection:
            prober = Prober(self, server.port, "/ping.txt")
            start = time.monotonic()
            deadline = start + 120
            left = self.sweep_runs
            while left > keep and time.monotonic() < deadline:
                time.sleep(0.05)
                left = connection.execute("SELECT count(*) FROM runs WHERE state = 'ended'").fetchone()[0]
            took = time.monotonic() - start
            worst, p99, count = prober.stop()
            self.row(f"retention of {self.sweep_runs:,} ended runs (10 lines each)",
                     f"{left:,} left {took:.1f} s after the server listened (sweeps of at most 1,000 runs, "
                     f"one every {2 * beat} s)")
            self.goal("light GET meanwhile: worst wait", worst, f"{worst:.1f} ms (p99 {p99:.2f} ms, {count:,} "
                      f"requests; the worst at +{prober.worst_at} s)", "<=", 20, " ms")

    # 5. A line printed on one instance, as an event on a follower of another
    def follow(self):
        db = self.fresh_db()
        with Server(self, db) as printing, Server(self, db) as following:
            status, run_id, body = call(printing.port, "POST", "/stamps", b"", {"Prefer": "respond-async"})
            if status != 202:
                fail(f"the detached POST answered {status}: {body[:200]!r}")
            sock = socket.create_connection(("127.0.0.1", following.port), timeout=30)
            sock.sendall(f"GET /runs/{run_id}/output HTTP/1.1\r\nHost: bench\r\nAccept: text/event-stream\r\n"
                         "Connection: close\r\n\r\n".encode())
            delays, pending = [], b""
            while True:
                chunk = sock.recv(65536)
                now = time.time_ns()
                if not chunk:
                    break
                pending += chunk
                *complete, pending = pending.split(b"\n")
                for line in complete:
                    if line.startswith(b"data: ") and line[6:].isdigit():
                        delays.append((now - int(line[6:])) / 1e6)
                if b"event: exit" in chunk:
                    break
            sock.close()
        if len(delays) < 200:
            fail(f"the follower saw {len(delays)} of 200 lines")
        delays.sort()
        median, worst = delays[len(delays) // 2], delays[-1]
        self.goal("a line printed on instance A, as an event on a follower of B: median", median,
                  f"{median:.1f} ms (worst {worst:.1f} ms, p99 {delays[int(len(delays) * 0.99)]:.1f} ms, "
                  f"{len(delays)} lines)", "<=", 100, " ms")

    def table(self):
        print()
        print(f"strategy-server ({self.binary}), run records in {'PostgreSQL' if self.postgres else 'SQLite'}; "
              f"wrk -t1 for {self.duration} s, {self.reps} repetition(s)")
        pin = (f"server and its strategies on CPU {self.server_cpu}, clients on CPU {self.client_cpu}"
               if self.server_cpu is not None else "no pinning")
        print(f"{pin}; load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())} "
              f"on {os.cpu_count()} cores")
        print()
        width = max(len(r[0]) for r in self.rows)
        met = total = 0
        for figure, value, goal, ok in self.rows:
            verdict = "" if ok is None else ("met" if ok else "NOT MET")
            if ok is not None:
                total += 1
                met += ok
            print(f"{figure:<{width}}  {value}" + (f"  [goal {goal}: {verdict}]" if goal else ""))
        print()
        print(f"goals met: {met} of {total}")
        for warning in self.warnings:
            print("wrk saw errors: " + warning)


def insert_ended_runs(db, count, lines_each):
    """`count` ended runs of an hour ago, with their output, in one transaction."""
    now_ms = int(time.time() * 1000) - 3_600_000
    line = b"x" * LINE_BYTES
    with sqlite3.connect(db, timeout=30) as connection:
        for n in range(count):
            cursor = connection.execute(
                "INSERT INTO runs (id, strategy, query, body, state, outcome, created_at, started_at, ended_at, "
                "output_lines, output_bytes, max_output_bytes, instance_id) "
                "VALUES (?, 'old', '{}', 'null', 'ended', '{\"status\":0}', ?, ?, ?, ?, ?, 1048576, 'gone')",
                (str(uuid.uuid4()), now_ms + n, now_ms + n, now_ms + n, lines_each, lines_each * LINE_BYTES))
            connection.executemany("INSERT INTO run_output (run_seq, line, stream, content) VALUES (?, ?, 1, ?)",
                                   [(cursor.lastrowid, i, line) for i in range(1, lines_each + 1)])


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--probe":
        return probe(int(sys.argv[2]), sys.argv[3])
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", default=os.path.join(ROOT, "build", "strategy-server"))
    parser.add_argument("--duration", type=int, default=5, help="seconds of each wrk figure")
    parser.add_argument("--reps", type=int, default=1, help="repetitions of the POST figures")
    parser.add_argument("--lines", type=int, default=200_000, help="lines of the big run")
    parser.add_argument("--sweep-runs", type=int, default=10_000, help="ended runs the sweeps erase")
    parser.add_argument("--quick", action="store_true", help="2 s figures, 50,000 lines, 2,000 runs")
    parser.add_argument("--no-pin", action="store_true", help="let the kernel place servers and clients")
    parser.add_argument("--only", choices=["posts", "big", "sweep", "follow"], help="one group of figures")
    parser.add_argument("--store", choices=["sqlite", "postgres"], default="sqlite",
                        help="where the records are (postgres: a throwaway cluster)")
    options = parser.parse_args()
    if options.quick:
        options.duration, options.lines, options.sweep_runs = 2, 50_000, 2_000
    if options.duration < 1 or options.reps < 1 or options.lines < 1 or options.sweep_runs < 1:
        parser.error("durations and counts are positive")
    # A PostgreSQL cluster is started first, free to use every core.
    bench = Bench(options)
    if os.cpu_count() and os.cpu_count() >= 2 and not options.no_pin:
        os.sched_setaffinity(0, {0})
    try:
        print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", file=sys.stderr)
        if options.only in (None, "posts"):
            bench.posts()
        if options.only in (None, "big"):
            bench.big_run()
        if options.only in (None, "sweep") and not bench.postgres:
            bench.sweep()
        if options.only in (None, "follow") and bench.postgres:
            bench.follow()
        bench.table()
    finally:
        bench.temp.cleanup()
        if bench.cluster:
            bench.cluster.stop()


if __name__ == "__main__":
    main()
