"""Instances that share their run records in one PostgreSQL database, as on
several machines: behind the deploy nginx site any instance answers for any
run, follows it live and cancels it; the runs of an instance that dies are
marked lost by the others; and the database may stop for a while under load
without a run answered 202 being lost."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import postgres
from support import LOG_LINE, Server, free_port, request, settle, write_strategy
from test_runs import PostgresRecords, StoreCase, ended_record, open_events, read_events

HERE = os.path.dirname(os.path.abspath(__file__))
SITE = os.path.join(HERE, "..", "..", "deploy", "nginx", "strategy-server.conf")

# Prints "<gate> line <n>", then waits for the file <gate>.<n> beside it
# before the next; the gate is named by the body, {"gate": "..."}.
STEPS = """#!/bin/sh
dir=$(dirname "$0")
gate=$(printf '%s' "$1" | sed 's/.*"gate":"\\([a-z0-9]*\\)".*/\\1/')
for i in 1 2 3; do
  echo "$gate line $i"
  n=0
  while [ ! -e "$dir/$gate.$i" ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done
done
"""

# A short heartbeat, so that a dead instance is found out in about a second.
SHARED = {"STRATEGY_RUNS_HEARTBEAT": "0.2", "STRATEGY_KILL_GRACE": "1"}


class Nginx:
    """nginx in front of `ports`, with the site of deploy/ as it is but for
    its ports: the upstream lines name the instances, and it listens on a
    free port of 127.0.0.1."""

    def __init__(self, ports):
        self.dir = tempfile.mkdtemp(prefix="nginx-e2e-")
        os.chmod(self.dir, 0o755)  # its worker may drop root
        self.port = free_port()
        with open(SITE) as f:
            site = f.read()
        upstreams = "".join(f"    server 127.0.0.1:{port} max_fails=3 fail_timeout=10s;\n" for port in ports)
        site, count = re.subn(r"(    server 127\.0\.0\.1:\d+ [^\n]*\n)+", upstreams, site)
        assert count == 1, "the site's upstream block has changed"
        site, count = re.subn(r"    listen 80;\n    listen \[::\]:80;\n", f"    listen 127.0.0.1:{self.port};\n", site)
        assert count == 1, "the site's listen lines have changed"
        with open(os.path.join(self.dir, "site.conf"), "w") as f:
            f.write(site)
        temp = "".join(f"  {kind}_temp_path {self.dir}/{kind};\n"
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write(f"worker_processes 1;\nerror_log {self.dir}/error.log;\npid {self.dir}/nginx.pid;\n"
                    f"events {{ worker_connections 256; }}\n"
                    f"http {{\n  access_log off;\n{temp}  include {self.dir}/site.conf;\n}}\n")
        self.proc = subprocess.Popen(["nginx", "-e", f"{self.dir}/error.log", "-p", self.dir, "-c",
                                      f"{self.dir}/nginx.conf", "-g", "daemon off;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def listening():
            if self.proc.poll() is not None:
                raise AssertionError(f"nginx ended: {self.proc.stderr.read().decode()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False

        if not settle(listening, timeout=15):
            self.stop()
            raise AssertionError("nginx did not listen")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def log_targets(server, method):
    """The targets of the server's access log lines of `method`."""
    return [m.group(3) for line in server.lines() if (m := LOG_LINE.match(line)) and m.group(2) == method]


def open_gate(directory, gate, step):
    open(os.path.join(directory, f"{gate}.{step}"), "w").close()


class PostgresCase(StoreCase):
    postgres = True

    def setUp(self):
        super().setUp()
        write_strategy(self.dir, "steps", STEPS)
        write_strategy(self.dir, "quick", "#!/bin/sh\necho one\n")

    def instances(self, count, env=SHARED):
        """`count` servers on the database, each listening to the others."""
        servers = []
        for _ in range(count):
            self.start(env)
            self.server.scan(0, lambda line: line == "run records: listening to the other instances")
            servers.append(self.server)
        return servers

    def detach(self, port, gate, target="/steps"):
        body = json.dumps({"gate": gate}).encode()
        status, headers, answer = request(port, "POST", target, body,
                                          {"Prefer": "respond-async", "Content-Type": "application/json"})
        self.assertEqual(status, 202, answer)
        return headers["run-id"]


    def follow_and_resume(self, port, run_id, gate):
        """Follows the run at `port` to its first line, drops the connection,
        lets the run go on and resumes after that line; returns the resumed
        answer after its first event, the second line."""
        connection, answer = open_events(port, f"/runs/{run_id}/output")
        self.assertEqual(read_events(answer, count=1), [(1, "", f"{gate} line 1")])
        connection.close()
        open_gate(self.dir, gate, 1)
        connection, answer = open_events(port, f"/runs/{run_id}/output", {"Last-Event-ID": "1"})
        self.addCleanup(connection.close)
        self.assertEqual(read_events(answer, count=1), [(2, "", f"{gate} line 2")])
        return answer


class BehindNginx(PostgresCase):
    def setUp(self):
        super().setUp()
        if shutil.which("nginx") is None:
            self.skipTest("no nginx (package nginx-light)")
        self.first, self.second = self.instances(2)
        self.nginx = Nginx([self.first.port, self.second.port])
        self.addCleanup(self.nginx.stop)

    def test_detach_poll_follow_and_cancel_through_nginx(self):
        run_id = self.detach(self.nginx.port, "a")
        target = f"/runs/{run_id}"
        for _ in range(20):
            status, _, body = request(self.nginx.port, "GET", target)
            self.assertEqual((status, json.loads(body)["id"]), (200, run_id))
        # Both instances answered polls for it, whichever of them runs it.
        for server in (self.first, self.second):
            self.assertTrue(settle(lambda: target in log_targets(server, "GET")), server.stdout)

        # Followed through nginx, with a resume after a dropped connection.
        self.follow_and_resume(self.nginx.port, run_id, "a").close()

        # Cancelled through nginx, whichever instance gets the request.
        status, _, _ = request(self.nginx.port, "POST", f"{target}/cancel")
        self.assertEqual(status, 202)
        row, lines = ended_record(self.db, run_id)
        self.assertEqual(json.loads(row["outcome"]), {"cancelled": True})
        self.assertEqual(lines, [(1, "a line 1"), (1, "a line 2")])
        self.assertTrue(settle(lambda: not os.path.exists(f"/proc/{row['pid']}")))
        status, _, body = request(self.nginx.port, "GET", target)
        self.assertEqual(json.loads(body)["outcome"], {"cancelled": True})

    def test_the_other_instance_follows_live_and_resumes(self):
        run_id = self.detach(self.first.port, "b")
        # Line 2 is printed while the second waits for it: it comes through the database.
        answer = self.follow_and_resume(self.second.port, run_id, "b")
        open_gate(self.dir, "b", 2)
        open_gate(self.dir, "b", 3)
        rest = read_events(answer)
        self.assertEqual(rest[0], (3, "", "b line 3"))
        self.assertEqual((rest[-1][1], json.loads(rest[-1][2])["status"]), ("exit", 0))
        self.assertEqual(len(rest), 2)

    def test_runs_of_a_killed_instance_are_marked_lost_by_the_other(self):
        ids = [self.detach(self.first.port, "k") for _ in range(3)]
        rows = [settle(lambda: (r := self.db.record(run_id)) and r[1] and r[0]) for run_id in ids]
        self.assertTrue(all(rows))
        self.first.proc.kill()
        self.first.wait_exit()
        # Only the second is alive to mark them, and nginx sends everything to it now.
        for run_id, before in zip(ids, rows):
            with self.subTest(run=run_id):
                row, lines = ended_record(self.db, run_id)
                self.assertEqual(json.loads(row["outcome"]), {"lost": True})
                self.assertEqual(lines, [(1, "k line 1")])
                self.assertTrue(settle(lambda: not os.path.exists(f"/proc/{before['pid']}")))
                status, _, body = request(self.nginx.port, "GET", f"/runs/{run_id}")
                self.assertEqual((status, json.loads(body)["outcome"]), (200, {"lost": True}))


class DatabaseStopped(PostgresCase):
    def test_the_database_stops_under_load_and_starts_again(self):
        """Synchronous runs are answered throughout; detached ones are refused
        with 503 while the database is down; every run answered 202 is
        recorded to its end: also one that ended while it was down, and one
        that went on across the outage, neither taken for lost."""
        cluster = postgres.cluster()
        first, second = self.instances(2)
        across = [self.detach(first.port, "x"), self.detach(second.port, "y")]
        self.assertTrue(settle(lambda: all(self.db.record(run_id)[1] for run_id in across)))

        answers = {"sync": [], "detached": []}
        unexpected = []  # with their bodies, to say what went wrong
        changed = threading.Condition()
        stop = threading.Event()

        def load(kind, server):
            headers = {"Prefer": "respond-async"} if kind == "detached" else {}
            while not stop.is_set():
                status, named, body = request(server.port, "POST", "/quick", headers=headers)
                with changed:
                    answers[kind].append((status, named))
                    if status not in (200, 202, 503):
                        unexpected.append((kind, status, body[:2000]))
                    changed.notify_all()
                stop.wait(0.01)  # a steady load, not a flood of quick refusals

        threads = [threading.Thread(target=load, args=(kind, server)) for kind in answers for server in (first, second)]
        for thread in threads:
            thread.start()

        def wait_for(predicate, what, timeout=60):
            with changed:
                if not changed.wait_for(lambda: predicate(answers), timeout=timeout):
                    raise AssertionError(f"timed out waiting for {what}")

        def statuses(kind, since):
            return [status for status, _ in answers[kind][since:]]

        try:
            wait_for(lambda a: statuses("detached", 0).count(202) >= 10, "detached runs before the outage")
            cluster.halt()
            with changed:
                marks = {kind: len(answers[kind]) for kind in answers}
            wait_for(lambda a: statuses("detached", marks["detached"]).count(503) >= 10, "503s while down")
            with changed:
                down = {kind: len(answers[kind]) for kind in answers}
            wait_for(lambda a: len(a["sync"]) >= down["sync"] + 10, "synchronous runs while down")
            # x ends while the database is down, y goes on.
            for step in (1, 2, 3):
                open_gate(self.dir, "x", step)
            first.wait_for_output("x line 3")
            open_gate(self.dir, "y", 1)
            cluster.start()
            wait_for(lambda a: statuses("detached", down["detached"]).count(202) >= 10, "detached runs again",
                     timeout=90)
        finally:
            stop.set()
            for thread in threads:
                thread.join(60)

        self.assertEqual(unexpected, [])
        self.assertEqual(set(statuses("sync", 0)), {200})
        refused = [named for status, named in answers["detached"] if status == 503]
        self.assertTrue(refused)
        self.assertTrue(all(named.get("retry-after") for named in refused))
        self.assertEqual({status for status, _ in answers["detached"]}, {202, 503})
        accepted = [named["run-id"] for status, named in answers["detached"] if status == 202]
        for run_id in accepted:
            row, lines = ended_record(self.db, run_id)
            self.assertEqual(json.loads(row["outcome"]), {"status": 0}, run_id)
        for step in (2, 3):
            open_gate(self.dir, "y", step)
        for run_id, gate in zip(across, ("x", "y")):
            row, lines = ended_record(self.db, run_id)
            self.assertEqual(json.loads(row["outcome"]), {"status": 0}, run_id)
            self.assertEqual(lines[0], (1, f"{gate} line 1"))
        for server in (first, second):
            said = [line for line in server.lines() if line.startswith("run records: the store")]
            self.assertEqual(said[0].split(":")[1].strip(), "the store does not answer", said)
            self.assertEqual(said[-1], "run records: the store answers again", said)
            self.assertNotIn(postgres.PASSWORD, server.stdout + server.stderr)


if __name__ == "__main__":
    unittest.main()
