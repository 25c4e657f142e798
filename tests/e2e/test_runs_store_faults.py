"""Run records on a store that cannot be written: a small filesystem filled
up under a running server. Synchronous runs go on as before, detached ones are
refused for a while, failures are counted and logged once, and recording
resumes once there is room again. Needs root (to mount the filesystem)."""
import json
import os
import re
import subprocess
import tempfile
import unittest

from support import Server, request, settle, temp_strategies, write_strategy
from test_run_control import metrics_port


def mount_small_filesystem(test):
    """A 1 MiB tmpfs of the test's own, or a skip when it cannot be had."""
    if os.geteuid() != 0:
        test.skipTest("needs root to mount a small filesystem")
    where = tempfile.mkdtemp(prefix="full-")
    test.addCleanup(os.rmdir, where)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", where],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        test.skipTest(f"cannot mount a tmpfs: {mounted.stderr.strip()}")
    test.addCleanup(subprocess.run, ["umount", "-l", where], check=True)
    return where


def fill(directory):
    """Writes a file until the filesystem has no room left; returns its path."""
    path = os.path.join(directory, "filler")
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass
    return path


def metric(text, name):
    match = re.search(rf"^{name} (\S+)$", text, re.M)
    return float(match.group(1)) if match else None


class FullFilesystem(unittest.TestCase):
    def test_runs_go_on_detached_ones_wait_and_recording_resumes(self):
        where = mount_small_filesystem(self)
        strategies = temp_strategies()
        self.addCleanup(strategies.cleanup)
        # Far more output than the space left for the store's journal.
        write_strategy(strategies.name, "many", "#!/bin/sh\nseq 1 20000 | sed 's/^/a line of output /'\necho last\n")
        write_strategy(strategies.name, "one", "#!/bin/sh\necho one\n")
        db = os.path.join(where, "runs.sqlite")
        server = Server(strategies.name, env={"STRATEGY_RUNS_DB": db, "STRATEGY_RUNS_HEARTBEAT": "0.2",
                                              "SKIFF_METRICS": "127.0.0.1:0"})
        self.addCleanup(server.stop)
        port = metrics_port(server)
        scrape = lambda: request(port, "GET", "/metrics")[2].decode()  # noqa: E731
        filler = fill(where)

        status, headers, _ = request(server.port, "POST", "/many")
        self.assertEqual(status, 200)
        self.assertIn("run-id", headers)
        server.wait_for_output("last")
        status, headers, body = request(server.port, "POST", "/one", headers={"Prefer": "respond-async"})
        self.assertEqual(status, 503)
        self.assertTrue(headers.get("retry-after", "").isdigit(), headers)
        self.assertIn("error", json.loads(body))
        self.assertEqual(request(server.port, "POST", "/one")[0], 200)

        # Failures keep coming (each heartbeat fails) and are counted; the log has one line for them.
        errors = lambda: metric(scrape(), "strategy_store_errors_total") or 0  # noqa: E731
        self.assertTrue(settle(lambda: errors() >= 3))
        first = errors()
        self.assertTrue(settle(lambda: errors() >= first + 3))
        failure_lines = [line for line in server.lines() if line.startswith("run store:")]
        self.assertEqual(len(failure_lines), 1, failure_lines)
        self.assertIn("full", failure_lines[0])
        self.assertGreater(metric(scrape(), "strategy_store_write_seconds_count"), 0)
        self.assertEqual(metric(scrape(), "strategy_store_up"), 0)
        down = [line for line in server.lines() if line.startswith("run records: the store does not answer")]
        self.assertEqual(len(down), 1, down)

        os.unlink(filler)
        status, headers, body = request(server.port, "POST", "/one", headers={"Prefer": "respond-async"})
        self.assertEqual(status, 202, body)
        run_id = headers["run-id"]
        ended = lambda: json.loads(request(server.port, "GET", f"/runs/{run_id}")[2])  # noqa: E731
        record = settle(lambda: (r := ended())["state"] == "ended" and r, timeout=10)
        self.assertEqual(record["outcome"], {"status": 0}, record)
        self.assertEqual(request(server.port, "GET", f"/runs/{run_id}/output")[2], b"one\n")
        self.assertEqual(metric(scrape(), "strategy_store_up"), 1)
        server.scan(0, lambda line: line == "run records: the store answers again")
        self.assertTrue(server.alive())


if __name__ == "__main__":
    unittest.main()
