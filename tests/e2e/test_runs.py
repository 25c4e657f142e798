"""Run records, against the real binary and real SQLite files: every run is
recorded from its admission to its outcome, with its output, and names its
record in its answer; the store's settings are checked at start."""
import json
import os
import sqlite3
import stat
import subprocess
import tempfile
import unittest

from support import SERVER, Server, request, settle, temp_strategies, write_strategy


def record(db, run_id):
    """The stored row of a run and its output lines as (stream, text), or None."""
    with sqlite3.connect(db) as connection:
        connection.row_factory = sqlite3.Row
        row = connection.execute("SELECT * FROM runs WHERE id = ?", (run_id,)).fetchone()
        if row is None:
            return None
        lines = connection.execute("SELECT stream, content FROM run_output WHERE run_seq = ? ORDER BY line",
                                   (row["seq"],)).fetchall()
        return dict(row), [(stream, bytes(content).decode()) for stream, content in lines]


def ended_record(db, run_id):
    """The record once the run has ended: the answer may come before the store has it."""
    found = settle(lambda: (r := record(db, run_id)) and r[0]["state"] == "ended" and r, timeout=10)
    if not found:
        raise AssertionError(f"run {run_id} not recorded as ended: {record(db, run_id)}")
    return found


class RunRecords(unittest.TestCase):
    def setUp(self):
        self.strategies = temp_strategies()
        self.dir = self.strategies.name
        self.data = tempfile.TemporaryDirectory(prefix="runs-")
        self.db = os.path.join(self.data.name, "runs.sqlite")
        write_strategy(self.dir, "talk", "#!/bin/sh\necho \"out $1 $2\"\necho oops >&2\necho done\nexit ${CODE:-0}\n")
        write_strategy(self.dir, "fail", "#!/bin/sh\necho failing\nexit 3\n")
        write_strategy(self.dir, "die", "#!/bin/sh\necho dying\nkill -9 $$\n")
        write_strategy(self.dir, "slow", "#!/bin/sh\necho waiting\nexec sleep 60\n")
        write_strategy(self.dir, "noexec", "#!/bin/sh\necho never\n", mode=0o644)
        self.server = Server(self.dir, env={"STRATEGY_RUNS_DB": self.db, "STRATEGY_TIMEOUT": "1",
                                            "STRATEGY_KILL_GRACE": "0.2"})
        self.addCleanup(self.data.cleanup)
        self.addCleanup(self.strategies.cleanup)
        self.addCleanup(self.server.stop)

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
                got, answer_headers, _ = request(self.server.port, "POST", f"/{name}?q=v", b'{"a":1}',
                                                 dict(headers, **{"Content-Type": "application/json"}))
                self.assertEqual(got, status)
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
                    self.assertIsNotNone(row["pid_start_time"])
                # Two pipes: each stream keeps its order, not their interleaving.
                for stream in (1, 2):
                    self.assertEqual([text for s, text in stored if s == stream],
                                     [text for s, text in lines if s == stream])
                self.assertEqual(row["detached"], 0)

    def test_the_file_is_private_and_the_instance_beats(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.db).st_mode), 0o600)

        def instances():
            with sqlite3.connect(self.db) as connection:
                return connection.execute("SELECT count(*) FROM instances").fetchone()[0]

        self.assertEqual(settle(lambda: instances() == 1), True)

    def test_a_refused_run_has_no_record(self):
        got, headers, _ = request(self.server.port, "POST", "/..")
        self.assertNotIn("run-id", headers)
        with sqlite3.connect(self.db) as connection:
            self.assertEqual(connection.execute("SELECT count(*) FROM runs").fetchone()[0], 0)


class StoreSettings(unittest.TestCase):
    def test_bad_settings_stop_the_start_with_one_line(self):
        with tempfile.TemporaryDirectory(prefix="runs-") as data:
            cases = [
                ("postgres://db/runs", "PostgreSQL is not supported yet"),
                (os.path.join(data, "missing", "runs.sqlite"), "Invalid STRATEGY_RUNS_DB"),
            ]
            for value, said in cases:
                with self.subTest(value=value):
                    env = dict(os.environ, STRATEGIES_DIR=data, STRATEGY_RUNS_DB=value)
                    done = subprocess.run([SERVER, "-b", "127.0.0.1", "-p", "0"], env=env, capture_output=True,
                                          text=True, timeout=30)
                    self.assertEqual(done.returncode, 1)
                    self.assertIn(said, done.stderr)
                    self.assertEqual(done.stderr.count("\n"), 1, done.stderr)


if __name__ == "__main__":
    unittest.main()
