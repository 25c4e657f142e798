"""Run records, against the real binary and real stores (a SQLite file, and a
PostgreSQL database when a cluster can be started here): every run is
recorded from its admission to its outcome, with its output, and names its
record in its answer; the store's settings are checked at start."""
import json
import os
import re
import signal
import sqlite3
import stat
import subprocess
import tempfile
import threading
import http.client
import unittest

import postgres
from openapi import METHODS, check_answer, check_schema, document
from support import SERVER, Server, request, settle, temp_strategies, write_strategy


class SqliteRecords:
    """The runs of a SQLite file, read directly."""

    def __init__(self, path):
        self.path = path
        self.setting = path

    def record(self, run_id):
        """The stored row of a run and its output lines as (stream, text), or None."""
        with sqlite3.connect(self.path) as connection:
            connection.row_factory = sqlite3.Row
            row = connection.execute("SELECT * FROM runs WHERE id = ?", (run_id,)).fetchone()
            if row is None:
                return None
            lines = connection.execute("SELECT stream, content FROM run_output WHERE run_seq = ? ORDER BY line",
                                       (row["seq"],)).fetchall()
            return dict(row), [(stream, bytes(content).decode()) for stream, content in lines]

    def count(self, table):
        with sqlite3.connect(self.path) as connection:
            return connection.execute(f"SELECT count(*) FROM {table}").fetchone()[0]


class PostgresRecords:
    """The runs of a database of the test cluster, read directly."""

    def __init__(self, cluster, name):
        self.cluster, self.name = cluster, name
        self.setting = cluster.uri(name)

    def record(self, run_id):
        rows = self.cluster.rows(self.name, "SELECT * FROM runs WHERE id = :'id'", id=run_id)
        if not rows:
            return None
        lines = self.cluster.rows(self.name, "SELECT stream, content FROM run_output WHERE run_seq = :'seq' "
                                  "ORDER BY line", seq=rows[0]["seq"])
        # bytea arrives as "\\x<hex>".
        return rows[0], [(line["stream"], bytes.fromhex(line["content"][2:]).decode()) for line in lines]

    def count(self, table):
        return self.cluster.rows(self.name, f"SELECT count(*) FROM {table}")[0]["count"]


def ended_record(db, run_id):
    """The record once the run has ended: the answer may come before the store has it."""
    found = settle(lambda: (r := db.record(run_id)) and r[0]["state"] == "ended" and r, timeout=10)
    if not found:
        raise AssertionError(f"run {run_id} not recorded as ended: {db.record(run_id)}")
    return found


class StoreCase(unittest.TestCase):
    """A server with run records in a fresh store, and fresh strategies. The
    store is a SQLite file; a subclass with `postgres = True` takes a fresh
    database of the test cluster instead."""

    postgres = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if cls.postgres:
            try:
                postgres.cluster()
            except postgres.Unavailable as e:
                raise unittest.SkipTest(str(e))

    def setUp(self):
        self.strategies = temp_strategies()
        self.dir = self.strategies.name
        self.data = tempfile.TemporaryDirectory(prefix="runs-")
        self.addCleanup(self.data.cleanup)
        self.addCleanup(self.strategies.cleanup)
        if self.postgres:
            cluster = postgres.cluster()
            self.db = PostgresRecords(cluster, cluster.create_database())
        else:
            self.db = SqliteRecords(os.path.join(self.data.name, "runs.sqlite"))

    def start(self, env):
        self.server = Server(self.dir, env=dict(env, STRATEGY_RUNS_DB=self.db.setting))
        self.addCleanup(self.server.stop)


def sqlite_only(test):
    """A case about the SQLite file itself."""
    def run(self):
        if self.postgres:
            self.skipTest("about the SQLite file")
        test(self)
    run.__name__, run.__doc__ = test.__name__, test.__doc__
    return run


class RunRecords(StoreCase):
    def setUp(self):
        super().setUp()
        write_strategy(self.dir, "talk", "#!/bin/sh\necho \"out $1 $2\"\necho oops >&2\necho done\nexit ${CODE:-0}\n")
        write_strategy(self.dir, "fail", "#!/bin/sh\necho failing\nexit 3\n")
        write_strategy(self.dir, "die", "#!/bin/sh\necho dying\nkill -9 $$\n")
        write_strategy(self.dir, "slow", "#!/bin/sh\necho waiting\nexec sleep 60\n")
        write_strategy(self.dir, "noexec", "#!/bin/sh\necho never\n", mode=0o644)
        self.start({"STRATEGY_TIMEOUT": "1", "STRATEGY_KILL_GRACE": "0.2"})

    def test_every_run_is_recorded_with_its_outcome_and_output(self):
        cases = [
            # strategy, headers, answer status, outcome, stored lines
            ("talk", {}, 200, {"status": 0}, [(1, 'out {"a":1} {"q":"v"}'), (2, "oops"), (1, "done")]),
            ("talk", {"Accept": "text/event-stream"}, 200, {"status": 0},
             [(1, 'out {"a":1} {"q":"v"}'), (2, "oops"), (1, "done")]),
            ("fail", {}, 200, {"status": 3}, [(1, "failing")]),
            ("die", {}, 200, {"signal": 9}, [(1, "dying")]),
            ("slow", {}, 504, {"timeout": True}, [(1, "waiting")]),
            ("noexec", {}, 500, None, []),
        ]
        for name, headers, status, outcome, lines in cases:
            with self.subTest(strategy=name, headers=headers):
                got, answer_headers, answer = request(self.server.port, "POST", f"/{name}?q=v", b'{"a":1}',
                                                      dict(headers, **{"Content-Type": "application/json"}))
                self.assertEqual(got, status)
                check_answer("POST", f"/{name}?q=v", got, answer_headers, answer)
                run_id = answer_headers.get("run-id")
                self.assertRegex(run_id or "", r"^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                row, stored = ended_record(self.db, run_id)
                self.assertEqual(row["strategy"], name)
                self.assertEqual(row["query"], '{"q":"v"}')
                self.assertEqual(row["body"], '{"a":1}')
                if outcome is None:
                    self.assertIn("start_error", json.loads(row["outcome"]))
                else:
                    self.assertEqual(json.loads(row["outcome"]), outcome)
                    self.assertIsNotNone(row["pid"])
                    # Measured off the loop: a run gone by then has none, and needs none.
                    if name == "slow":
                        self.assertIsNotNone(row["pid_start_time"])
                # Two pipes: each stream keeps its order, not their interleaving.
                for stream in (1, 2):
                    self.assertEqual([text for s, text in stored if s == stream],
                                     [text for s, text in lines if s == stream])
                self.assertEqual(row["detached"], 0)

    @sqlite_only
    def test_the_file_is_private(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.db.path).st_mode), 0o600)

    def test_the_instance_beats(self):
        self.assertEqual(settle(lambda: self.db.count("instances") == 1), True)

    def test_a_refused_run_has_no_record(self):
        got, headers, _ = request(self.server.port, "POST", "/..")
        self.assertNotIn("run-id", headers)
        self.assertEqual(self.db.count("runs"), 0)


# Waits for "<dir>/release" (or a minute), printing a line before and after.
HOLD = """#!/bin/sh
dir=$(dirname "$0")
echo "first"
echo "warn" >&2
i=0
while [ ! -e "$dir/release" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
echo "second"
"""


def read_events(answer, until="exit", count=None):
    """The events of a text/event-stream answer as (id, name, data), up to the
    event `until` or the `count`th."""
    events = []
    event_id, name, data = None, "", []
    while True:
        line = answer.readline().decode()
        if not line:
            return events
        line = line.rstrip("\n")
        if line.startswith(":"):
            continue
        if line == "":
            if data or name:
                events.append((event_id, name, "\n".join(data)))
                if name == until or len(events) == count:
                    return events
            event_id, name, data = None, "", []
        elif line.startswith("id: "):
            event_id = int(line[4:])
        elif line.startswith("event: "):
            name = line[7:]
        elif line.startswith("data: "):
            data.append(line[6:])


def open_events(port, target, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request("GET", target, headers=dict(headers or {}, Accept="text/event-stream"))
    return connection, connection.getresponse()


class RunRoutes(StoreCase):
    def setUp(self):
        super().setUp()
        self.tokens = os.path.join(self.data.name, "tokens")
        with open(self.tokens, "w") as f:
            f.write("secret-token\n")
        write_strategy(self.dir, "hold", HOLD)
        write_strategy(self.dir, "quick", "#!/bin/sh\necho one\necho two\n")
        self.start({"STRATEGY_TOKEN_FILE": self.tokens, "STRATEGY_MAX_RUNNING": "1", "STRATEGY_KILL_GRACE": "1",
                    "STRATEGY_STREAM_KEEPALIVE": "0.2"})
        self.auth = {"Authorization": "Bearer secret-token"}

    def call(self, method, target, headers=None):
        status, headers, body = request(self.server.port, method, target, headers=dict(self.auth, **(headers or {})))
        check_answer(method, target, status, headers, body)
        return status, headers, json.loads(body) if headers.get("content-type") == "application/json" else body

    def run_quick(self):
        status, headers, body = request(self.server.port, "POST", "/quick", headers=self.auth)
        self.assertEqual(status, 200)
        check_answer("POST", "/quick", status, headers, body)
        ended_record(self.db, headers["run-id"])
        return headers["run-id"]

    def test_records_lists_and_output(self):
        first, second = self.run_quick(), self.run_quick()
        status, _, body = self.call("GET", f"/runs/{first}")
        self.assertEqual((status, body["id"], body["state"], body["outcome"]), (200, first, "ended", {"status": 0}))
        status, _, body = self.call("GET", "/runs")
        self.assertEqual([run["id"] for run in body["runs"]], [second, first])
        self.assertIsNone(body["next"])
        status, _, body = self.call("GET", "/runs?limit=1&strategy=quick&state=ended")
        self.assertEqual([run["id"] for run in body["runs"]], [second])
        status, _, body = self.call("GET", f"/runs?limit=1&before={body['next']}")
        self.assertEqual([run["id"] for run in body["runs"]], [first])
        for query, said in [("limit=0", "limit"), ("limit=501", "limit"), ("limit=x", "limit"),
                            ("state=done", "state")]:
            with self.subTest(query=query):
                status, _, body = self.call("GET", f"/runs?{query}")
                self.assertEqual(status, 400)
                self.assertIn(said, body["error"])
        status, headers, body = self.call("GET", f"/runs/{first}/output")
        self.assertEqual((status, headers["content-type"], body), (200, "text/plain; charset=utf-8", b"one\ntwo\n"))
        for target in ["/runs/00000000-0000-7000-8000-000000000000",
                       "/runs/00000000-0000-7000-8000-000000000000/output"]:
            with self.subTest(target=target):
                status, _, body = self.call("GET", target)
                self.assertEqual(status, 404)
                self.assertIn("error", body)

    def test_follow_resume_and_exit(self):
        holder = threading.Thread(target=request, args=(self.server.port, "POST", "/hold"),
                                  kwargs={"headers": self.auth, "timeout": 60})
        holder.start()
        self.addCleanup(holder.join)
        run_id = settle(lambda: (runs := self.call("GET", "/runs?state=running")[2]["runs"]) and runs[0]["id"])
        self.assertTrue(run_id)
        connection, answer = open_events(self.server.port, f"/runs/{run_id}/output", self.auth)
        self.addCleanup(connection.close)
        self.assertEqual(answer.getheader("Run-Id"), run_id)
        # Two pipes: which of the first two lines was stored first may vary.
        first = read_events(answer, count=2)
        self.assertEqual([e[0] for e in first], [1, 2])
        self.assertEqual(sorted((e[1], e[2]) for e in first), [("", "first"), ("stderr", "warn")])
        open(os.path.join(self.dir, "release"), "w").close()
        rest = read_events(answer)
        self.assertEqual(rest[0], (3, "", "second"))
        self.assertEqual(rest[-1][1], "exit")
        check_schema("ExitEvent", json.loads(rest[-1][2]))
        self.assertEqual(json.loads(rest[-1][2])["status"], 0)
        # An ended run replays from after the given line and ends at once.
        connection, answer = open_events(self.server.port, f"/runs/{run_id}/output",
                                         dict(self.auth, **{"Last-Event-ID": "1"}))
        self.addCleanup(connection.close)
        replay = read_events(answer)
        self.assertEqual([(e[0], e[1] == "exit") for e in replay], [(2, False), (3, False), (None, True)])

    def test_cancel_running_and_queued_then_delete(self):
        answers = {}

        def post(name):
            answers[name] = request(self.server.port, "POST", "/hold", headers=self.auth, timeout=60)

        running = threading.Thread(target=post, args=("running",))
        running.start()
        running_id = settle(lambda: (r := self.call("GET", "/runs?state=running")[2]["runs"]) and r[0]["id"])
        queued = threading.Thread(target=post, args=("queued",))
        queued.start()
        queued_id = settle(lambda: (r := self.call("GET", "/runs?state=queued")[2]["runs"]) and r[0]["id"])
        self.assertTrue(running_id and queued_id)
        status, _, body = self.call("DELETE", f"/runs/{running_id}")
        self.assertEqual(status, 409)
        for run_id, thread in [(queued_id, queued), (running_id, running)]:
            with self.subTest(run=run_id):
                status, _, body = self.call("POST", f"/runs/{run_id}/cancel")
                self.assertEqual((status, body["id"]), (202, run_id))
                thread.join(30)
                self.assertEqual(json.loads(ended_record(self.db, run_id)[0]["outcome"]), {"cancelled": True})
        for name, run_id in [("queued", queued_id), ("running", running_id)]:
            status, headers, body = answers[name]
            self.assertEqual((status, headers["run-id"]), (503, run_id))
            self.assertIn(b"was cancelled", body)
        pid = ended_record(self.db, running_id)[0]["pid"]
        self.assertTrue(settle(lambda: not os.path.exists(f"/proc/{pid}")))
        status, _, body = self.call("POST", f"/runs/{running_id}/cancel")
        self.assertEqual(status, 409)
        status, _, body = self.call("DELETE", f"/runs/{running_id}")
        self.assertEqual(status, 204)
        self.assertEqual(self.call("GET", f"/runs/{running_id}")[0], 404)
        self.assertEqual(self.call("DELETE", f"/runs/{running_id}")[0], 404)

    def test_detach_poll_follow_resume(self):
        detach = dict(self.auth, Prefer="respond-async", **{"Content-Type": "application/json"})
        status, headers, body = request(self.server.port, "POST", "/hold?x=1", b'{"a":2}', detach)
        self.assertEqual(status, 202)
        check_answer("POST", "/hold?x=1", status, headers, body)
        record = json.loads(body)
        run_id = record["id"]
        self.assertEqual((headers["location"], headers["preference-applied"], headers["run-id"]),
                         (f"/runs/{run_id}", "respond-async", run_id))
        self.assertEqual((record["detached"], record["query"], record["body"]), (True, {"x": "1"}, {"a": 2}))
        self.assertTrue(settle(lambda: self.call("GET", f"/runs/{run_id}")[2]["state"] == "running"))
        connection, answer = open_events(self.server.port, f"/runs/{run_id}/output", self.auth)
        self.addCleanup(connection.close)
        self.assertEqual(sorted((e[1], e[2]) for e in read_events(answer, count=2)), [("", "first"), ("stderr", "warn")])
        connection.close()
        open(os.path.join(self.dir, "release"), "w").close()
        connection, answer = open_events(self.server.port, f"/runs/{run_id}/output",
                                         dict(self.auth, **{"Last-Event-ID": "2"}))
        self.addCleanup(connection.close)
        rest = read_events(answer)
        self.assertEqual(rest[0], (3, "", "second"))
        self.assertEqual(json.loads(rest[-1][2])["status"], 0)
        self.assertEqual(self.call("GET", f"/runs/{run_id}")[2]["outcome"], {"status": 0})
        self.server.wait_for_output("second")

    def test_idempotency_keys(self):
        def detach(target, body, key):
            headers = dict(self.auth, Prefer="respond-async",
                           **{"Idempotency-Key": key, "Content-Type": "application/json"})
            status, headers, body = request(self.server.port, "POST", target, body, headers)
            check_answer("POST", target, status, headers, body)
            return status, headers, json.loads(body)

        status, headers, first = detach("/quick", b"{}", "k1")
        self.assertEqual(status, 202)
        ended_record(self.db, first["id"])
        cases = [
            ("/quick", b"{}", 202),
            ("/quick?x=1", b"{}", 422),
            ("/quick", b'{"a":1}', 422),
            ("/hold", b"{}", 422),
        ]
        for target, body, expected in cases:
            with self.subTest(target=target, body=body):
                status, headers, answer = detach(target, body, "k1")
                self.assertEqual(status, expected)
                if expected == 202:
                    self.assertEqual((headers["location"], answer["id"]), (f"/runs/{first['id']}", first["id"]))
                else:
                    self.assertIn("Idempotency-Key", answer["error"])
        self.assertEqual(self.db.count("runs"), 1)

    def test_the_description_is_served_without_a_token(self):
        status, headers, body = request(self.server.port, "GET", "/openapi.json")
        self.assertEqual((status, headers["content-type"]), (200, "application/json"))
        self.assertEqual(json.loads(body), document())
        check_answer("GET", "/openapi.json", status, headers, body)

    def test_every_route_needs_the_token(self):
        run_id = self.run_quick()
        routes = [("GET", "/runs"), ("GET", f"/runs/{run_id}"), ("GET", f"/runs/{run_id}/output"),
                  ("POST", f"/runs/{run_id}/cancel"), ("DELETE", f"/runs/{run_id}")]
        for method, target in routes:
            for headers in [{}, {"Authorization": "Bearer wrong"}]:
                with self.subTest(method=method, target=target, headers=headers):
                    status, answer_headers, body = request(self.server.port, method, target, headers=headers)
                    self.assertEqual(status, 401)
                    check_answer(method, target, status, answer_headers, body)
                    self.assertIn("error", json.loads(body))
        self.assertEqual(self.call("GET", f"/runs/{run_id}")[0], 200)


class Description(StoreCase):
    def test_every_operation_described_is_served_as_described(self):
        write_strategy(self.dir, "quick", "#!/bin/sh\necho one\n")
        self.start({"SKIFF_CONSOLE": "on", "SKIFF_METRICS": "127.0.0.1:0"})
        metrics = int(re.search(r"^Metrics at http://127\.0\.0\.1:(\d+)/metrics$", self.server.stdout, re.M)[1])
        _, headers, _ = request(self.server.port, "POST", "/quick")
        ended_record(self.db, headers["run-id"])
        values = {"strategy": "quick", "id": headers["run-id"]}
        operations = [(method.upper(), route, item) for route, item in document()["paths"].items()
                      for method in item if method in METHODS]
        # The record is deleted last, so that the other routes find it.
        for method, route, item in sorted(operations, key=lambda operation: operation[0] == "DELETE"):
            with self.subTest(method=method, route=route):
                # Routes with servers of their own are the metrics listener's.
                port = metrics if "servers" in item else self.server.port
                target = re.sub(r"\{(\w+)\}", lambda name: values[name[1]], route)
                status, answer_headers, body = request(port, method, target)
                self.assertFalse(status == 404 and answer_headers.get("content-type") == "text/html",
                                 f"no route for {method} {target}")
                check_answer(method, target, status, answer_headers, body)


class SharedFile(StoreCase):
    def test_two_instances_answer_for_each_others_runs(self):
        write_strategy(self.dir, "hold", HOLD)
        self.start({"STRATEGY_KILL_GRACE": "1"})
        first = self.server
        self.start({})
        second = self.server
        status, headers, body = request(first.port, "POST", "/hold", headers={"Prefer": "respond-async"})
        self.assertEqual(status, 202)
        run_id = headers["run-id"]
        state = lambda: json.loads(request(second.port, "GET", f"/runs/{run_id}")[2])["state"]  # noqa: E731
        self.assertTrue(settle(lambda: state() == "running"))
        output = lambda: request(second.port, "GET", f"/runs/{run_id}/output")[::2]  # noqa: E731
        self.assertEqual(settle(lambda: output() == (200, b"first\n")), True, output())
        # Asked of the second, the first cancels it at its next look at the store.
        status, _, _ = request(second.port, "POST", f"/runs/{run_id}/cancel")
        self.assertEqual(status, 202)
        row, _ = ended_record(self.db, run_id)
        self.assertEqual(json.loads(row["outcome"]), {"cancelled": True})
        self.assertTrue(settle(lambda: not os.path.exists(f"/proc/{row['pid']}")))


class Crash(StoreCase):
    def test_runs_of_a_killed_server_are_lost_and_their_processes_gone(self):
        write_strategy(self.dir, "hold", HOLD)
        fast = {"STRATEGY_RUNS_HEARTBEAT": "0.2"}
        self.start(fast)
        killed = self.server
        ids = []
        for _ in range(20):
            status, headers, _ = request(killed.port, "POST", "/hold", headers={"Prefer": "respond-async"})
            self.assertEqual(status, 202)
            ids.append(headers["run-id"])
        stored = lambda run_id: (r := self.db.record(run_id)) and sorted(r[1]) == [(1, "first"), (2, "warn")] and r  # noqa: E731
        rows = [settle(lambda: stored(run_id), timeout=10) for run_id in ids]
        self.assertTrue(all(rows))
        self.assertTrue(all(row["pid_start_time"] for row, _ in rows))
        killed.proc.kill()
        killed.wait_exit()
        self.start(fast)
        for run_id, (before, _) in zip(ids, rows):
            with self.subTest(run=run_id):
                row, lines = ended_record(self.db, run_id)
                self.assertEqual(json.loads(row["outcome"]), {"lost": True})
                self.assertEqual(sorted(lines), [(1, "first"), (2, "warn")])
                self.assertTrue(settle(lambda: not os.path.exists(f"/proc/{before['pid']}")))
        if not self.postgres:
            with sqlite3.connect(self.db.path) as connection:
                self.assertEqual(connection.execute("PRAGMA integrity_check").fetchone()[0], "ok")


class Drain(StoreCase):
    def test_sigterm_waits_for_detached_runs_then_cancels_them(self):
        write_strategy(self.dir, "hold", HOLD)
        self.start({"SKIFF_DRAIN_TIMEOUT": "0.5", "STRATEGY_KILL_GRACE": "1"})
        status, headers, _ = request(self.server.port, "POST", "/hold", headers={"Prefer": "respond-async"})
        self.assertEqual(status, 202)
        self.server.wait_for_output("first")
        start = self.server.line_count()
        self.server.proc.send_signal(signal.SIGTERM)
        self.server.scan(start, lambda line: "stops the runs still going" in line)
        self.assertEqual(self.server.wait_exit(), 0)
        row, _ = ended_record(self.db, headers["run-id"])
        self.assertEqual(json.loads(row["outcome"]), {"cancelled": True})
        self.assertFalse(os.path.exists(f"/proc/{row['pid']}"))


class SignatureOnly(StoreCase):
    def test_the_routes_answer_401(self):
        secret = os.path.join(self.data.name, "hmac")
        with open(secret, "w") as f:
            f.write("webhook-secret\n")
        self.start({"STRATEGY_HMAC_SECRET_FILE": secret})
        for target in ["/runs", "/runs/00000000-0000-7000-8000-000000000000"]:
            with self.subTest(target=target):
                status, headers, body = request(self.server.port, "GET", target)
                self.assertEqual((status, "error" in json.loads(body)), (401, True))
                check_answer("GET", target, status, headers, body)


class StoreSettings(unittest.TestCase):
    def test_bad_settings_stop_the_start_with_one_line(self):
        with tempfile.TemporaryDirectory(prefix="runs-") as data:
            cases = [
                ("postgresql://runs:hunter2@db/runs?no_such_option=1",
                 'Invalid STRATEGY_RUNS_DB: "postgresql://runs:***@db/runs?no_such_option=1"'),
                ("postgres://runs:hunter2@[::1/runs", "Invalid STRATEGY_RUNS_DB"),
                (os.path.join(data, "missing", "runs.sqlite"), "Invalid STRATEGY_RUNS_DB"),
            ]
            for value, said in cases:
                with self.subTest(value=value):
                    env = dict(os.environ, STRATEGIES_DIR=data, STRATEGY_RUNS_DB=value)
                    done = subprocess.run([SERVER, "-b", "127.0.0.1", "-p", "0"], env=env, capture_output=True,
                                          text=True, timeout=30)
                    self.assertEqual(done.returncode, 1)
                    self.assertIn(said, done.stderr)
                    self.assertNotIn("hunter2", done.stderr + done.stdout)
                    self.assertEqual(done.stderr.count("\n"), 1, done.stderr)


class DatabaseDown(StoreCase):
    postgres = True

    def test_the_service_starts_without_its_database_and_records_once_it_is_there(self):
        """A database not there yet is like a server down: the service starts
        and says so in one line, and its store connects at a later call."""
        write_strategy(self.dir, "quick", "#!/bin/sh\necho one\n")
        cluster = postgres.cluster()
        name = cluster.new_name()
        self.db = PostgresRecords(cluster, name)
        self.start({"STRATEGY_RUNS_HEARTBEAT": "0.2"})
        said = [line for line in self.server.lines() if line.startswith("run records: database unavailable (")]
        self.assertEqual(len(said), 1, self.server.stdout)
        self.assertIn(f"postgresql://postgres:***@127.0.0.1:{cluster.port}/{name}", said[0])
        self.assertNotIn(postgres.PASSWORD, self.server.stdout + self.server.stderr)
        status, headers, _ = request(self.server.port, "POST", "/quick")
        self.assertEqual((status, headers["run-exit-status"]), (200, "0"))
        cluster.create_database(name)

        def recorded():
            status, headers, _ = request(self.server.port, "POST", "/quick")
            return status == 200 and request(self.server.port, "GET", f"/runs/{headers['run-id']}")[0] == 200

        self.assertTrue(settle(recorded, timeout=30, interval=0.2))
        self.assertEqual(self.db.count("runs") > 0, True)
        self.assertNotIn(postgres.PASSWORD, self.server.stdout + self.server.stderr)


# The same cases against a PostgreSQL database (skipped when no cluster can be
# started here): several instances share one on several machines.
class PostgresRunRecords(RunRecords):
    postgres = True


class PostgresRunRoutes(RunRoutes):
    postgres = True


class PostgresSharedDatabase(SharedFile):
    postgres = True

    def test_a_cancel_asked_of_another_instance_acts_at_once(self):
        """The owner hears of it through the database, not at its next beat (a minute away)."""
        write_strategy(self.dir, "hold", HOLD)
        slow_beat = {"STRATEGY_KILL_GRACE": "1", "STRATEGY_RUNS_HEARTBEAT": "60"}
        servers = []
        for _ in range(2):
            self.start(slow_beat)
            self.server.scan(0, lambda line: line == "run records: listening to the other instances")
            servers.append(self.server)
        first, second = servers
        status, headers, _ = request(first.port, "POST", "/hold", headers={"Prefer": "respond-async"})
        self.assertEqual(status, 202)
        run_id = headers["run-id"]
        self.assertTrue(settle(lambda: self.db.record(run_id)[0]["state"] == "running"))
        status, _, _ = request(second.port, "POST", f"/runs/{run_id}/cancel")
        self.assertEqual(status, 202)
        row, _ = ended_record(self.db, run_id)
        self.assertEqual(json.loads(row["outcome"]), {"cancelled": True})


class PostgresCrash(Crash):
    postgres = True


class PostgresDrain(Drain):
    postgres = True


if __name__ == "__main__":
    unittest.main()
