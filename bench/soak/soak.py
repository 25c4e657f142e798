#!/usr/bin/env python3
"""A soak: one Release server with run records and metrics on, under a mixed
load for a while, watched from outside.

The load, all at once at --rate requests a second (exponential gaps, --seed):
synchronous runs (quick, many lines, a non-zero exit, a missing strategy),
streamed runs read to their exit event, detached runs polled then followed to
their end, detached runs cancelled while they run, static files (small and
large, compressible and not, with and without gzip), 404s, slow clients that
stall inside a large answer (then read on or drop it) and clients that leave
while their run goes on. Every answer is checked; anything else is a failure,
counted and sampled.

The server's standard output goes to a log reader of this script that pauses
for a few seconds every minute, so that the server's buffering of its output
toward a stalled reader is exercised too.

Each minute prints a row: answers by kind and status, p99 latency by kind, the
server's VmRSS, open descriptors, live children, the database's size (file and
-wal) and the runs it holds. At the end the goals are checked and printed; the
exit status is 0 only when every goal is met.

    bench/soak/soak.py build/strategy-server --minutes 30 [--rate 8] [--seed 1] [--json]

tests/stress/test_soak.py runs the same load for 60 s.
"""
import argparse
import collections
import gzip
import http.client
import json
import math
import os
import random
import signal
import socket
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import support  # noqa: E402  (one request on a connection of its own)
READY = "is ready to lead at"

# Long enough lines that a log reader on hold fills the server's output buffer
# (1 MiB) within its pause, so that runs wait on their output meanwhile.
MANY_LINES = 2000
PAD = "of the many strategy, long enough to fill the buffer of a paused log reader: " + "x" * 24
MANY_OUTPUT = [f"{n} {PAD}" for n in range(1, MANY_LINES + 1)]
# A sweep of the records runs every second heartbeat.
HEARTBEAT = 1.0
SWEEP_SECONDS = 2 * HEARTBEAT

STRATEGIES = {
    "quick": 'echo "quick $2"\n',
    "many": f"seq -f '%g {PAD}' {MANY_LINES}\n",
    "fail": "echo failing\nexit 3\n",
    "slow": "echo started\nsleep 0.5\necho halfway\nsleep 0.5\necho done\n",
    "hold": "echo holding\nexec sleep 60\n",
}
SLOW_LINES = ["started", "halfway", "done"]

# (kind, weight): how often each kind of client comes.
MIX = [
    ("sync", 18), ("sync_many", 4), ("fail", 5), ("missing", 1),
    ("stream", 5), ("stream_slow", 3),
    ("detached", 5), ("cancel", 3),
    ("static_small", 14), ("static_large", 6), ("not_found", 8),
    ("slow_client", 3), ("leave", 3), ("leave_stream", 2),
]
RUN_KINDS = {"sync", "sync_many", "fail", "missing", "stream", "stream_slow", "detached", "cancel", "leave",
             "leave_stream"}

TIMEOUT = 60.0  # of one request: generous, for a loaded machine
FAILURE_SAMPLES = 20


class Failure(Exception):
    """An answer the load did not expect."""


# The public folder


def public_files():
    """name -> (content, compressible when gzip is accepted)."""
    rng = random.Random(7)
    words = [f"word{n}" for n in range(200)]
    text = lambda size: " ".join(rng.choice(words) for _ in range(size // 6)).encode()[:size]  # noqa: E731
    return {
        "small.txt": (text(3000), True),
        "tiny.txt": (b"tiny\n", False),  # under the compression threshold
        "small.bin": (rng.randbytes(2048), False),
        "large.txt": (text(1 << 20), True),
        "large.bin": (rng.randbytes(4 << 20), False),
    }


def prepare(directory):
    """The server's strategies, public folder and database path under `directory`."""
    strategies = os.path.join(directory, "strategies")
    public = os.path.join(directory, "work", "public")
    os.makedirs(strategies)
    os.makedirs(public)
    for name, body in STRATEGIES.items():
        path = os.path.join(strategies, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
    files = public_files()
    for name, (content, _) in files.items():
        with open(os.path.join(public, name), "wb") as f:
            f.write(content)
    return strategies, os.path.dirname(public), os.path.join(directory, "runs.sqlite"), files


# The server and its log reader


class LogReader:
    """Reads a stream to its end, line counts only, pausing `pause` seconds
    at the start of every `every` seconds (a log reader on hold)."""

    def __init__(self, stream, pause, every=60.0):
        self.stream = stream
        self.pause = pause
        self.every = every
        self.lines = 0
        self.tail = collections.deque(maxlen=30)
        self.paused_seconds = 0.0
        self.stopping = threading.Event()
        self._seen = threading.Condition()
        self._head = []  # the first lines, for the ready line and the metrics address
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        began = time.monotonic()
        next_pause = began + self.every
        pending = b""
        while True:
            now = time.monotonic()
            if self.pause > 0 and now >= next_pause and not self.stopping.is_set():
                # On hold: the server's buffer fills meanwhile.
                self.stopping.wait(self.pause)
                self.paused_seconds += time.monotonic() - now
                next_pause += self.every
            chunk = os.read(self.stream.fileno(), 1 << 16)
            if not chunk:
                break
            pending += chunk
            *complete, pending = pending.split(b"\n")
            with self._seen:
                self.lines += len(complete)
                for raw in complete[-30:]:
                    self.tail.append(raw.decode("utf-8", "replace"))
                if len(self._head) < 50:
                    self._head.extend(raw.decode("utf-8", "replace") for raw in complete[:50])
                self._seen.notify_all()
        with self._seen:
            self._seen.notify_all()

    def wait_for(self, text, timeout):
        """The first of the first lines holding `text`, waiting for it."""
        deadline = time.monotonic() + timeout
        with self._seen:
            while True:
                for line in self._head:
                    if text in line:
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not self.thread.is_alive():
                    raise RuntimeError(f"no {text!r} line; output: {list(self.tail)}")
                self._seen.wait(min(remaining, 0.5))


class SoakServer:
    """The server as a child process, its output read by LogReaders."""

    def __init__(self, binary, directory, keep, pause, pause_every):
        self.strategies, self.cwd, self.db, self.files = prepare(directory)
        self.keep = keep
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        env = dict(os.environ, STRATEGIES_DIR=self.strategies, SKIFF_ENV="production",
                   STRATEGY_RUNS_DB=self.db, STRATEGY_RUNS_KEEP=str(keep),
                   STRATEGY_RUNS_HEARTBEAT=str(HEARTBEAT), SKIFF_METRICS="127.0.0.1:0",
                   STRATEGY_KILL_GRACE="1")
        self.proc = subprocess.Popen([binary, "-b", "127.0.0.1", "-p", str(self.port)], cwd=self.cwd, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        self.out = LogReader(self.proc.stdout, pause, pause_every)
        self.err = LogReader(self.proc.stderr, 0)
        try:
            self.out.wait_for(READY, 30)
            metrics = self.out.wait_for("Metrics at http://", 30)
            self.metrics_port = int(metrics.rsplit(":", 1)[1].split("/")[0])
        except BaseException:
            self.stop()
            raise

    def stop(self):
        self.out.stopping.set()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for reader in (self.out, self.err):
            reader.thread.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode

    # Readings from /proc and the database

    def status(self, field):
        """A line of /proc/<pid>/status in KiB (VmRSS, VmHWM, RssAnon: the part that is not mapped
        files); 0 once the server is gone."""
        for line in read_bytes(f"/proc/{self.pid}/status").decode().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
        return 0

    def descriptors(self):
        try:
            return len(os.listdir(f"/proc/{self.pid}/fd"))
        except OSError:
            return 0  # gone

    def children(self):
        """(alive, zombies, alive running one of our strategies) among the server's children."""
        alive, zombies, strategies = self.child_list()
        return len(alive), zombies, strategies

    def child_list(self):
        """(command lines of the live children, zombies, live children running one of our strategies)."""
        alive, zombies, strategies = [], 0, 0
        for pid in filter(str.isdigit, os.listdir("/proc")):
            state, parent = stat_of(pid)
            if parent != self.pid:
                continue
            if state == "Z":
                zombies += 1
                continue
            command = read_bytes(f"/proc/{pid}/cmdline")
            alive.append(command.replace(b"\0", b" ").decode("utf-8", "replace").strip())
            # A cancelled "hold" has exec'd sleep: its command line no longer names the folder.
            if self.strategies.encode() in command or command.startswith(b"sleep\0"):
                strategies += 1
        return alive, zombies, strategies

    def db_bytes(self):
        """(file, -wal) sizes."""
        sizes = []
        for path in (self.db, self.db + "-wal"):
            try:
                sizes.append(os.path.getsize(path))
            except OSError:
                sizes.append(0)
        return tuple(sizes)

    def runs_by_state(self):
        """Runs in the store by state; read-only and brief, so that checkpoints go on."""
        connection = sqlite3.connect(f"file:{self.db}?mode=ro", uri=True, timeout=10)
        try:
            return dict(connection.execute("SELECT state, count(*) FROM runs GROUP BY state").fetchall())
        finally:
            connection.close()


def read_bytes(path):
    """A file's bytes, or none once it is gone."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def stat_of(pid):
    """(state, parent pid) of a process, ("", 0) once it is gone."""
    fields = read_bytes(f"/proc/{pid}/stat").rpartition(b")")[2].split()
    return (fields[0].decode(), int(fields[1])) if len(fields) > 1 else ("", 0)


# Clients


def connection(port, rcvbuf=None):
    """A fresh HTTP connection; `rcvbuf` shrinks its socket's receive buffer (a slow reader)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    if rcvbuf:
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.settimeout(TIMEOUT)
        sock.connect(("127.0.0.1", port))
        conn.sock = sock
    return conn


def exchange(port, method, target, headers=None, body=None):
    """(status, headers in lower case, body) on a connection of its own."""
    return support.request(port, method, target, body=body, headers=headers, timeout=TIMEOUT)


def expect(condition, message):
    if not condition:
        raise Failure(message)


def read_events(answer):
    """The events of an event stream up to "exit": [(name, data)]."""
    events, name, data = [], "", []
    while True:
        line = answer.readline()
        if not line:
            raise Failure(f"the stream ended without an exit event after {len(events)} events")
        line = line.decode().rstrip("\n")
        if line.startswith(":"):
            continue
        if line == "":
            if data or name:
                events.append((name, "\n".join(data)))
                if name == "exit":
                    return events
            name, data = "", []
        elif line.startswith("event: "):
            name = line[7:]
        elif line.startswith("data: "):
            data.append(line[6:])


def check_exit(events, lines, status=0):
    """The stream's output lines are `lines` and its exit event says `status`."""
    output = [data for name, data in events[:-1] if name == ""]
    expect(output == lines, f"output {output[:5]}... ({len(output)} lines), expected {len(lines)} lines")
    outcome = json.loads(events[-1][1])
    expect(outcome.get("status") == status, f"exit event {outcome}")


class Load:
    """The clients: one method a kind, each returning the status it got (or
    what it did: "left", "dropped") and raising Failure on anything unexpected."""

    def __init__(self, server):
        self.server = server
        self.port = server.port

    def run(self, name, expected_exit=0, query=""):
        status, headers, body = exchange(self.port, "POST", f"/{name}{query}")
        expect(status == 200, f"POST /{name}: {status} {body[:100]!r}")
        expect(headers.get("run-exit-status") == str(expected_exit), f"POST /{name}: exit {headers}")
        expect("run-id" in headers, f"POST /{name}: no Run-Id")
        return status

    def sync(self, rng):
        return self.run("quick", query=f"?n={rng.randrange(1 << 30)}")

    def sync_many(self, rng):
        return self.run("many")

    def fail(self, rng):
        return self.run("fail", expected_exit=3)

    def missing(self, rng):
        status, _, body = exchange(self.port, "POST", "/no-such-strategy")
        expect(status == 500, f"missing strategy: {status} {body[:100]!r}")
        return status

    def stream(self, rng, name="many", lines=None):
        conn = connection(self.port)
        try:
            conn.request("POST", f"/{name}", headers={"Accept": "text/event-stream"})
            answer = conn.getresponse()
            expect(answer.status == 200, f"stream /{name}: {answer.status}")
            check_exit(read_events(answer), lines or MANY_OUTPUT)
            return answer.status
        finally:
            conn.close()

    def stream_slow(self, rng):
        return self.stream(rng, "slow", SLOW_LINES)

    def detach(self, name):
        status, headers, body = exchange(self.port, "POST", f"/{name}", headers={"Prefer": "respond-async"})
        expect(status == 202, f"detached /{name}: {status} {body[:100]!r}")
        run_id = json.loads(body)["id"]
        expect(headers.get("location") == f"/runs/{run_id}", f"detached /{name}: {headers}")
        return run_id

    def poll(self, run_id, done):
        """Polls the run's record until `done(record)`; returns it."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            status, _, body = exchange(self.port, "GET", f"/runs/{run_id}")
            expect(status == 200, f"GET /runs/{run_id}: {status} {body[:100]!r}")
            record = json.loads(body)
            if done(record):
                return record
            expect(time.monotonic() < deadline, f"run {run_id} still {record['state']}")
            time.sleep(0.1)  # polling, as a client of the API does

    def detached(self, rng):
        run_id = self.detach("slow")
        self.poll(run_id, lambda record: record["state"] != "queued")
        conn = connection(self.port)
        try:
            conn.request("GET", f"/runs/{run_id}/output", headers={"Accept": "text/event-stream"})
            answer = conn.getresponse()
            expect(answer.status == 200, f"follow {run_id}: {answer.status}")
            check_exit(read_events(answer), SLOW_LINES)
        finally:
            conn.close()
        record = self.poll(run_id, lambda record: record["state"] == "ended")
        expect(record["outcome"] == {"status": 0}, f"run {run_id}: {record['outcome']}")
        return 202

    def cancel(self, rng):
        run_id = self.detach("hold")
        self.poll(run_id, lambda record: record["state"] == "running")
        status, _, body = exchange(self.port, "POST", f"/runs/{run_id}/cancel")
        expect(status == 202, f"cancel {run_id}: {status} {body[:100]!r}")
        record = self.poll(run_id, lambda record: record["state"] == "ended")
        expect(record["outcome"] == {"cancelled": True}, f"cancelled run {run_id}: {record['outcome']}")
        return status

    def static(self, name, gzipped):
        content, compressible = self.server.files[name]
        headers = {"Accept-Encoding": "gzip"} if gzipped else {}
        status, headers, body = exchange(self.port, "GET", f"/{name}", headers=headers)
        expect(status == 200, f"GET /{name}: {status}")
        encoded = headers.get("content-encoding") == "gzip"
        expect(encoded == (gzipped and compressible), f"GET /{name} (gzip {gzipped}): {headers}")
        expect((gzip.decompress(body) if encoded else body) == content, f"GET /{name}: wrong body")
        return status

    def static_small(self, rng):
        return self.static(rng.choice(["small.txt", "tiny.txt", "small.bin"]), rng.random() < 0.5)

    def static_large(self, rng):
        return self.static(rng.choice(["large.txt", "large.bin"]), rng.random() < 0.5)

    def not_found(self, rng):
        status, _, _ = exchange(self.port, "GET", f"/nothing-{rng.randrange(1000)}.html")
        expect(status == 404, f"GET of a missing file: {status}")
        return status

    def slow_client(self, rng):
        """Reads part of a large answer, stalls, then reads on or drops it."""
        name, gzipped = rng.choice([("large.bin", False), ("large.txt", True)])
        content, _ = self.server.files[name]
        conn = connection(self.port, rcvbuf=16384)
        try:
            conn.request("GET", f"/{name}", headers={"Accept-Encoding": "gzip"} if gzipped else {})
            answer = conn.getresponse()
            expect(answer.status == 200, f"slow GET /{name}: {answer.status}")
            first = answer.read(64 << 10)
            time.sleep(rng.uniform(1.0, 4.0))  # the stall itself
            if rng.random() < 0.5:
                return "dropped"
            body = first + answer.read()
            expect((gzip.decompress(body) if gzipped else body) == content, f"slow GET /{name}: wrong body")
            return answer.status
        finally:
            conn.close()

    def leave(self, rng):
        """Sends a run's request and leaves before its answer, half with a reset."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        try:
            sock.sendall(b"POST /slow HTTP/1.1\r\nHost: soak\r\nContent-Length: 0\r\n\r\n")
            time.sleep(rng.uniform(0.1, 0.6))  # somewhere inside the run
            if rng.random() < 0.5:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        finally:
            sock.close()
        return "left"

    def leave_stream(self, rng):
        """Follows a streamed run to its first line, then leaves."""
        conn = connection(self.port)
        try:
            conn.request("POST", "/slow", headers={"Accept": "text/event-stream"})
            answer = conn.getresponse()
            expect(answer.status == 200, f"stream /slow: {answer.status}")
            while True:
                line = answer.readline()
                expect(line, "the stream ended before its first line")
                if line.startswith(b"data: "):
                    return "left"
        finally:
            conn.close()


# Figures


def p99(values):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, math.ceil(0.99 * len(ordered)) - 1)]


class Tally:
    """Outcomes and latencies, by kind, for the current row and in total."""

    def __init__(self):
        self.lock = threading.Lock()
        self.row = collections.defaultdict(collections.Counter)
        self.latencies = collections.defaultdict(list)
        self.total = collections.defaultdict(collections.Counter)
        self.failures = 0
        self.samples = []
        self.run_posts = 0

    def add(self, kind, outcome, seconds, failure=None):
        with self.lock:
            self.row[kind][outcome] += 1
            self.total[kind][outcome] += 1
            self.latencies[kind].append(seconds)
            if kind in RUN_KINDS:
                self.run_posts += 1
            if failure is not None:
                self.failures += 1
                if len(self.samples) < FAILURE_SAMPLES:
                    self.samples.append(f"{kind}: {failure}")

    def take_row(self):
        with self.lock:
            row, latencies = self.row, self.latencies
            self.row = collections.defaultdict(collections.Counter)
            self.latencies = collections.defaultdict(list)
            return row, latencies


def attempt(load, tally, kind, rng):
    started = time.monotonic()
    try:
        outcome, failure = getattr(load, kind)(rng), None
    except Failure as error:
        outcome, failure = "failed", str(error)
    except Exception as error:  # a connection error, a bad answer: the server's fault all the same
        outcome, failure = "failed", f"{type(error).__name__}: {error}"
    tally.add(kind, str(outcome), time.monotonic() - started, failure)


# The soak


def median(values):
    return statistics.median(values) if values else 0


class Soak:
    """Runs the load against a fresh server and collects rows and goals."""

    def __init__(self, binary, seconds, rate=8.0, seed=1, keep=2000, row_seconds=60.0, pause=8.0,
                 pause_every=60.0, sample_seconds=2.0, memory_bound_kib=None, file_growth=0.25, out=sys.stdout):
        self.binary = os.path.abspath(binary)
        self.seconds = seconds
        self.rate = rate
        self.seed = seed
        self.keep = keep
        self.row_seconds = row_seconds
        self.pause = pause
        self.pause_every = pause_every
        self.sample_seconds = sample_seconds
        self.memory_bound_kib = memory_bound_kib
        self.file_growth = file_growth
        self.out = out
        self.rows = []
        self.samples = []  # {"t": seconds into the load, "rss": KiB, "db", "wal": bytes, "ended": runs}
        self.tally = Tally()
        self.shed = 0

    def say(self, text):
        print(text, file=self.out, flush=True)

    def run(self):
        with tempfile.TemporaryDirectory(prefix="soak-") as directory:
            self.server = SoakServer(self.binary, directory, self.keep, self.pause, self.pause_every)
            try:
                return self._run()
            finally:
                self.exit_status = self.server.stop()

    def _run(self):
        server = self.server
        load = Load(server)
        # Warm-up: what the server opens or starts lazily (the symbolising
        # helper after the first error, the database's files) is then idle state.
        for kind, _ in MIX:
            if kind not in ("slow_client", "leave", "leave_stream"):
                attempt(load, self.tally, kind, random.Random(self.seed))
        self.settle_strategies(30)
        children = server.child_list()[0]
        self.idle = {"descriptors": server.descriptors(), "children": len(children),
                     "rss_kib": server.status("VmRSS"), "child_commands": children}
        self.tally.take_row()
        self.say(f"server {server.pid} on port {server.port}; idle: {self.idle['descriptors']} descriptors, "
                 f"{self.idle['children']} children {children}, VmRSS {self.idle['rss_kib'] / 1024:.1f} MiB; load "
                 f"{self.rate}/s for {self.seconds:.0f} s, rows every {self.row_seconds:.0f} s; keep {self.keep}")
        self.say(self.header())

        kinds = [kind for kind, _ in MIX]
        weights = [weight for _, weight in MIX]
        schedule = random.Random(self.seed)
        in_flight = threading.BoundedSemaphore(200)
        began = time.monotonic()
        next_row = began + self.row_seconds
        next_sample = began
        end = began + self.seconds
        arrival = began
        with ThreadPoolExecutor(max_workers=200) as pool:
            while True:
                now = time.monotonic()
                if now >= next_sample or now >= end:
                    self.take_sample(now - began)
                    next_sample += self.sample_seconds
                if now >= next_row or now >= end:
                    self.take_row(now - began)
                    next_row += self.row_seconds
                if now >= end or server.proc.poll() is not None:
                    break
                if now >= arrival:
                    kind = schedule.choices(kinds, weights)[0]
                    rng = random.Random(schedule.randrange(1 << 62))
                    if in_flight.acquire(blocking=False):
                        def task(kind=kind, rng=rng):
                            try:
                                attempt(load, self.tally, kind, rng)
                            finally:
                                in_flight.release()
                        pool.submit(task)
                    else:
                        self.shed += 1  # the machine cannot keep up: not a failure of the server
                    arrival += schedule.expovariate(self.rate)
                    continue
                time.sleep(max(0.0, min(arrival, next_sample, next_row, end) - now))
            load_ended = time.monotonic()
        # The pool waited for the clients still going; what they did is counted.
        late, _ = self.tally.take_row()
        self.drain_seconds = time.monotonic() - load_ended
        self.late = {kind: dict(outcomes) for kind, outcomes in late.items()}
        if server.proc.poll() is not None:
            return self.died(load_ended - began)
        self.settled = self.settle_idle(60)
        self.hwm_kib = server.status("VmHWM")
        return self.goals()

    def died(self, at):
        """The one goal left when the server ended under the load."""
        self.settled, self.hwm_kib = None, max(sample["rss"] for sample in self.samples)
        code = self.server.proc.returncode
        self.goal_list = [{"goal": "the server ran to the end", "met": False,
                           "detail": f"it ended at {at:.0f} s of load with "
                                     + (f"signal {-code}" if code < 0 else f"exit status {code}")
                                     + f"; {self.tally.failures} requests failed"}]
        return self.goal_list

    def take_sample(self, at):
        db, wal = self.server.db_bytes()
        self.samples.append({"t": at, "rss": self.server.status("VmRSS"), "anon": self.server.status("RssAnon"),
                             "db": db, "wal": wal,
                             "ended": self.server.runs_by_state().get("ended", 0)})

    def rss(self, since, until, field="rss"):
        """VmRSS (or another field's) samples taken in (since, until]."""
        return [s[field] for s in self.samples if since < s["t"] <= until]

    def settle_strategies(self, timeout):
        deadline = time.monotonic() + timeout
        while self.server.children()[2] and time.monotonic() < deadline:
            time.sleep(0.1)

    def settle_idle(self, timeout):
        """Polls until descriptors and children are back at their idle counts
        (or `timeout` passes); returns the last readings."""
        deadline = time.monotonic() + timeout
        began = time.monotonic()
        while True:
            reading = {"descriptors": self.server.descriptors(), "children": self.server.children()[0]}
            back = all(reading[key] <= self.idle[key] for key in reading)
            if back or time.monotonic() >= deadline:
                reading["seconds"] = time.monotonic() - began
                return reading
            time.sleep(0.1)

    # Rows

    GROUPS = {"sync": ["sync", "sync_many", "fail", "missing"], "stream": ["stream", "stream_slow"],
              "detach": ["detached"], "cancel": ["cancel"], "static": ["static_small", "static_large"],
              "404": ["not_found"], "slow": ["slow_client"], "leave": ["leave", "leave_stream"]}

    def header(self):
        return (f"{'time':>6} {'answers':>7} {'failed':>6} {'p99 ms: sync':>12} {'stream':>6} {'detach':>6} "
                f"{'cancel':>6} {'static':>6} {'slow':>6} {'RSS MiB':>7} {'anon':>5} {'fds':>4} {'kids':>4} "
                f"{'db KiB':>7} {'wal KiB':>7} {'runs':>5} {'live':>4}")

    def take_row(self, at):
        server = self.server
        outcomes, latencies = self.tally.take_row()
        runs = server.runs_by_state()
        db, wal = server.db_bytes()
        alive, zombies, _ = server.children()
        window = self.rss(at - self.row_seconds, at)
        row = {
            "seconds": round(at, 1),
            "answers": {kind: dict(counts) for kind, counts in outcomes.items()},
            "failed": sum(counts["failed"] for counts in outcomes.values()),
            "p99_ms": {kind: round(p99(values) * 1000, 1) for kind, values in latencies.items() if values},
            "rss_kib": server.status("VmRSS"),
            "anon_kib": server.status("RssAnon"),
            "rss_median_kib": median(window),
            "descriptors": server.descriptors(),
            "children": alive,
            "zombies": zombies,
            "db_bytes": db,
            "wal_bytes": wal,
            "runs": runs,
            "run_posts": self.tally.run_posts,
        }
        self.rows.append(row)
        group_p99 = lambda group: max((row["p99_ms"].get(k, 0) for k in self.GROUPS[group]), default=0)  # noqa: E731
        answered = sum(sum(counts.values()) for counts in outcomes.values())
        self.say(f"{at:>5.0f}s {answered:>7} {row['failed']:>6} {group_p99('sync'):>12.0f} "
                 f"{group_p99('stream'):>6.0f} {group_p99('detach'):>6.0f} {group_p99('cancel'):>6.0f} "
                 f"{group_p99('static'):>6.0f} {group_p99('slow'):>6.0f} {row['rss_kib'] / 1024:>7.2f} "
                 f"{row['anon_kib'] / 1024:>5.2f} "
                 f"{row['descriptors']:>4} {alive:>4} {db // 1024:>7} {wal // 1024:>7} "
                 f"{sum(runs.values()):>5} {runs.get('queued', 0) + runs.get('running', 0):>4}")
        statuses = ", ".join(f"{kind} " + "/".join(f"{o}:{n}" for o, n in sorted(counts.items()))
                             for kind, counts in sorted(outcomes.items()))
        self.say(f"       {statuses}")

    # Goals

    def goals(self):
        goals = []

        def goal(name, met, detail):
            goals.append({"goal": name, "met": bool(met), "detail": detail})

        failed = self.tally.failures
        goal("no request failed", failed == 0,
             f"{failed} failed" + ("".join("\n    " + s for s in self.tally.samples) if failed else ""))

        goal(*self.memory_goal())

        settled = self.settled
        goal("descriptors back to idle", settled["descriptors"] <= self.idle["descriptors"],
             f"{settled['descriptors']} after {settled['seconds']:.1f} s of settling, {self.idle['descriptors']} idle")
        goal("children back to idle", settled["children"] <= self.idle["children"],
             f"{settled['children']} alive after {settled['seconds']:.1f} s of settling, {self.idle['children']} idle")

        # Runs end between two sweeps without being erased yet: at most the
        # runs posted in two sweep intervals (one to come, one that may be slow)
        # at the fastest pace seen, plus a fixed margin for a stalled log reader.
        pace = max((b["run_posts"] - a["run_posts"]) / max(b["seconds"] - a["seconds"], 1e-9)
                   for a, b in zip([{"run_posts": 0, "seconds": 0}] + self.rows, self.rows))
        margin = math.ceil(pace * 2 * SWEEP_SECONDS) + 50
        worst = max(self.samples, key=lambda sample: sample["ended"])
        ended = worst["ended"]
        goal("runs within retention", ended <= self.keep + margin,
             f"at most {ended} ended runs stored (at {worst['t']:.0f} s), keep {self.keep} + margin "
             f"{margin} (2 sweeps of {SWEEP_SECONDS:.0f} s at {pace:.1f} runs/s + 50); in progress beside them "
             f"at most {max(r['runs'].get('queued', 0) + r['runs'].get('running', 0) for r in self.rows)}")

        goal(*self.file_goal())
        self.goal_list = goals
        return goals

    def memory_goal(self):
        if self.seconds >= 10 * 60:
            # Minute 5's samples against the last minute's: medians, so that
            # one busy moment does not decide.
            minute5 = self.rss(4 * 60, 5 * 60)
            last = self.rss(self.seconds - 60, self.seconds)
            growth = median(last) - median(minute5)
            anon = median(self.rss(self.seconds - 60, self.seconds, "anon")) - median(self.rss(4 * 60, 5 * 60, "anon"))
            return ("resident memory flat after minute 5", growth <= 1024,
                    f"median VmRSS {median(minute5) / 1024:.2f} MiB in minute 5, {median(last) / 1024:.2f} MiB in "
                    f"the last minute: {growth:+.0f} KiB (bound +1024 KiB), of which anonymous {anon:+.0f} KiB; "
                    f"VmHWM {self.hwm_kib / 1024:.2f} MiB")
        first, last_window = self.rss(-1, 20), self.rss(self.seconds - 20, self.seconds)
        growth = median(last_window) - median(first)
        bound = self.memory_bound_kib or 8192
        return ("resident memory flat (short run: last 20 s against the first)", growth <= bound,
                f"median VmRSS {median(first) / 1024:.2f} MiB in the first 20 s, {median(last_window) / 1024:.2f} "
                f"MiB in the last 20 s: {growth:+.0f} KiB (bound +{bound} KiB); VmHWM {self.hwm_kib / 1024:.2f} MiB")

    def file_goal(self):
        """The file's size (with its -wal) once the store first holds `keep` ended runs, against its size at
        the end: at most `file_growth` more, as the kept runs' output varies, and 4 MiB, as the -wal may grow
        by about one checkpoint's worth (1000 pages) at any time. Space not reused grows it by the runs
        erased meanwhile, several times over."""
        full = [sample for sample in self.samples if sample["ended"] >= self.keep]
        size = lambda sample: sample["db"] + sample["wal"]  # noqa: E731
        final = self.samples[-1]
        if not full or full[0] is final:
            return ("database size stable", True,
                    f"the store did not hold {self.keep} ended runs before the end: not judged; "
                    f"{size(final) // 1024} KiB at the end")
        reference = full[0]
        bound = size(reference) * (1 + self.file_growth) + (4 << 20)
        return ("database size stable", size(final) <= bound,
                f"{size(reference) // 1024} KiB (file {reference['db'] // 1024} + wal {reference['wal'] // 1024}) "
                f"when the store first held {self.keep} ended runs (at {reference['t']:.0f} s), "
                f"{size(final) // 1024} KiB (file {final['db'] // 1024} + wal {final['wal'] // 1024}) at the end "
                f"(bound {bound // 1024:.0f} KiB)")

    def summary(self):
        return {
            "seconds": self.seconds, "rate": self.rate, "seed": self.seed, "keep": self.keep,
            "idle": self.idle, "settled": self.settled, "vmhwm_kib": self.hwm_kib, "shed": self.shed,
            "drain_seconds": round(self.drain_seconds, 1), "late": self.late,
            "totals": {kind: dict(counts) for kind, counts in self.tally.total.items()},
            "failures": self.tally.failures, "failure_samples": self.tally.samples,
            "log_lines": self.server.out.lines, "log_paused_seconds": round(self.server.out.paused_seconds, 1),
            "stderr_tail": list(self.server.err.tail), "exit_status": self.exit_status,
            "rows": self.rows, "goals": self.goal_list,
            "all_met": all(goal["met"] for goal in self.goal_list),
        }

    def report(self):
        summary = self.summary()
        self.say(f"\nload ended; clients still going then took {summary['drain_seconds']} s to finish "
                 f"({summary['late']}); shed (client at its limit) {self.shed}")
        self.say(f"log reader: {summary['log_lines']} lines, paused {summary['log_paused_seconds']} s in all; "
                 f"server exit status {self.exit_status}")
        self.say("totals: " + ", ".join(f"{kind} " + "/".join(f"{o}:{n}" for o, n in sorted(counts.items()))
                                        for kind, counts in sorted(summary["totals"].items())))
        for goal in self.goal_list:
            self.say(f"{'met   ' if goal['met'] else 'MISSED'} {goal['goal']}: {goal['detail']}")
        return summary


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("server", nargs="?", default=os.path.join(ROOT, "build", "strategy-server"))
    parser.add_argument("--minutes", type=float, default=30.0)
    parser.add_argument("--rate", type=float, default=8.0, help="clients started a second (default 8)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", type=int, default=2000, help="STRATEGY_RUNS_KEEP (default 2000)")
    parser.add_argument("--json", action="store_true", help="the summary as JSON on stdout; the rows on stderr")
    args = parser.parse_args()
    soak = Soak(args.server, args.minutes * 60, rate=args.rate, seed=args.seed, keep=args.keep,
                row_seconds=min(60.0, args.minutes * 60), out=sys.stderr if args.json else sys.stdout)
    soak.run()
    summary = soak.report()
    if args.json:
        json.dump(summary, sys.stdout, indent=1)
        print()
    return 0 if summary["all_met"] else 1


if __name__ == "__main__":
    sys.exit(main())
