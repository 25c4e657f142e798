"""Settings of single strategies (STRATEGY_SETTINGS_DIR) as runs see them: the
real server, real children, settings files written by each test."""
import concurrent.futures
import contextlib
import hashlib
import http.client
import json
import os
import re
import signal
import subprocess
import tempfile
import unittest

import support
from openapi import check_answer
from support import Server, settle, temp_strategies, write_strategy


def post(port, target, body=b"", headers=None, timeout=30):
    """Status, headers and body of one POST on a connection of its own."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    with contextlib.closing(connection):
        connection.request("POST", target, body=body, headers=headers or {})
        answer = connection.getresponse()
        headers, body = dict(answer.getheaders()), answer.read()
        check_answer("POST", target, answer.status, headers, body)
        return answer.status, headers, body


# Requests that wait while the test goes on: in_background(...).result().
_clients = concurrent.futures.ThreadPoolExecutor(max_workers=8)


def in_background(function, *args, **kwargs):
    return _clients.submit(function, *args, **kwargs)


def metrics_port(server):
    match = re.search(r"^Metrics at http://127\.0\.0\.1:(\d+)/metrics$", server.stdout, re.M)
    assert match, server.stdout
    return int(match.group(1))


def queued(server):
    connection = http.client.HTTPConnection("127.0.0.1", metrics_port(server), timeout=10)
    try:
        connection.request("GET", "/metrics")
        text = connection.getresponse().read().decode()
    finally:
        connection.close()
    return int(re.search(r"^strategy_runs_queued (\d+)$", text, re.M).group(1))


# Waits for "<dir>/release-<name>", recording its start in "<dir>/events".
WAITER = """#!/bin/sh
dir=$(dirname "$0"); name=$(basename "$0")
echo "start $name $$" >> "$dir/events"
i=0
while [ ! -e "$dir/release-$name" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
"""


class StrategySettingsTest(unittest.TestCase):
    def setUp(self):
        self._tmp = temp_strategies()
        self.dir = self._tmp.name
        self._settings = tempfile.TemporaryDirectory(prefix="settings-")
        self.settings_dir = self._settings.name
        self.addCleanup(self._tmp.cleanup)
        self.addCleanup(self._settings.cleanup)

    def strategy(self, name, body, settings=None):
        write_strategy(self.dir, name, body)
        if settings is not None:
            self.settings(name, settings)

    def settings(self, name, text):
        with open(os.path.join(self.settings_dir, name + ".yaml"), "w") as f:
            f.write(text)

    def server(self, **env):
        variables = {"STRATEGY_SETTINGS_DIR": self.settings_dir, "SKIFF_ENV": "production"}
        variables.update(env)
        return Server(self.dir, env=variables)

    def started(self, name):
        try:
            with open(os.path.join(self.dir, "events")) as f:
                return sum(1 for line in f if line.startswith(f"start {name} "))
        except FileNotFoundError:
            return 0

    def test_a_bad_file_stops_the_start_with_its_line(self):
        self.strategy("job", "#!/bin/sh\n", "timeout: soon\n")
        env = dict(os.environ, STRATEGIES_DIR=self.dir, STRATEGY_SETTINGS_DIR=self.settings_dir)
        done = subprocess.run([support.SERVER, "-b", "127.0.0.1", "-p", str(support.free_port())], env=env,
                              capture_output=True, timeout=15)
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr.decode(), r"^\S+/job\.yaml:1: [^\n]+\n$")
        self.assertNotIn(b"ready to lead", done.stdout)

    def test_sighup_reloads_a_good_file_and_keeps_the_old_settings_for_a_bad_one(self):
        self.strategy("greet", '#!/bin/sh\necho "greeting=$GREETING"\n', "env:\n  GREETING: one\n")
        with self.server() as server:
            for file, expected in [("env:\n  GREETING: two\n", "greeting=two"),
                                   ("env:\n  GREETING: three\nfrobnicate: 1\n", "greeting=two")]:
                with self.subTest(file=file):
                    start = len(server.stdout)
                    self.settings("greet", file)
                    os.kill(server.pid, signal.SIGHUP)
                    server.wait_for_output("greet.yaml:3: " if "frob" in file else "Strategy settings reloaded",
                                           start=start)
                    start = len(server.stdout)
                    status, headers, _ = post(server.port, "/greet")
                    self.assertEqual(status, 200)
                    server.wait_for_output(expected + "\n", start=start)
            self.assertIn("the previous settings stay", server.stdout)

    def test_a_megabyte_body_on_standard_input_arrives_whole_while_others_are_served(self):
        # Waits before reading, so the server's write waits on a full pipe meanwhile.
        self.strategy("digest", '#!/bin/sh\ndir=$(dirname "$0")\necho "first=$1"\n'
                                'while [ ! -e "$dir/release" ]; do sleep 0.05; done\n'
                                'echo "hash=$(sha256sum | cut -d" " -f1)"\n', "body: stdin\n")
        self.strategy("quick", "#!/bin/sh\necho quick ran\n")
        self.strategy("deaf", "#!/bin/sh\nexit 0\n", "body: stdin\n")
        # The most the server takes: 1 MiB.
        body = json.dumps({"data": os.urandom(1 << 19).hex()[:(1 << 20) - 11]}, separators=(",", ":")).encode()
        self.assertEqual(len(body), 1 << 20)
        with self.server() as server:
            big = in_background(post, server.port, "/digest", body, {"Content-Type": "application/json"})
            server.wait_for_output("first=-\n")
            # A small run, and one that ends without reading its megabyte.
            for name, sent in [("quick", b"{}"), ("deaf", body)]:
                status, _, _ = post(server.port, f"/{name}", sent, {"Content-Type": "application/json"})
                self.assertEqual(status, 200, name)
            open(os.path.join(self.dir, "release"), "w").close()
            status, headers, _ = big.result(timeout=30)
            self.assertEqual((status, headers.get("Run-Exit-Status")), (200, "0"))
            server.wait_for_output(f"hash={hashlib.sha256(body).hexdigest()}\n")

    def test_a_body_too_long_for_an_argument_is_refused_413_and_nothing_starts(self):
        self.strategy("marks", '#!/bin/sh\ntouch "$(dirname "$0")/ran"\n')
        body = json.dumps({"data": "x" * 140_000}).encode()
        with self.server() as server:
            start = server.line_count()
            status, _, text = post(server.port, "/marks", body, {"Content-Type": "application/json"})
            self.assertEqual(status, 413)
            self.assertIn(b"140011 bytes", text)
            self.assertIn(b"131071", text)
            self.assertIn(b"body: stdin", text)
            end, logged = server.wait_log_line(start, "POST", "/marks")
            self.assertEqual(logged, 413)
            lines = server.lines(start, end)
            self.assertEqual(sum("body: stdin" in line for line in lines), 1, lines)
            self.assertFalse(any("Exception" in line or line.startswith("  ") for line in lines), lines)
            self.assertFalse(os.path.exists(os.path.join(self.dir, "ran")))

    def test_timeouts_of_single_strategies_override_the_server_one_both_ways(self):
        self.strategy("short", "#!/bin/sh\nsleep 30\n", "timeout: 0.3\n")
        self.strategy("unlimited", "#!/bin/sh\nsleep 1.5\n", "timeout: 0\n")
        with self.server(STRATEGY_TIMEOUT="1", STRATEGY_KILL_GRACE="0.2") as server:
            for name, expected in [("short", 504), ("unlimited", 200)]:
                with self.subTest(name=name):
                    status, _, _ = post(server.port, f"/{name}")
                    self.assertEqual(status, expected)
            server.wait_for_output("exceeded its time limit of 0.3 s")

    def test_max_running_of_single_strategies_overrides_the_server_one_both_ways(self):
        self.strategy("wide", WAITER, "max_running: 3\n")
        self.strategy("narrow", WAITER, "max_running: 1\n")
        with self.server(STRATEGY_MAX_RUNNING_EACH="2", SKIFF_METRICS="127.0.0.1:0") as server:
            runs = [in_background(post, server.port, f"/{name}") for name in ["wide"] * 3 + ["narrow"] * 2]
            self.assertTrue(settle(lambda: self.started("wide") == 3 and self.started("narrow") == 1
                                   and queued(server) == 1, timeout=10),
                            (self.started("wide"), self.started("narrow")))
            for name in ["wide", "narrow"]:
                open(os.path.join(self.dir, f"release-{name}"), "w").close()
            self.assertEqual([run.result(timeout=30)[0] for run in runs], [200] * 5)
            self.assertEqual(self.started("narrow"), 2)

    def test_strategy_timeout_header_shortens_never_lengthens_and_400_for_a_bad_value(self):
        self.strategy("limited", '#!/bin/sh\ntouch "$(dirname "$0")/ran-limited"\nsleep 30\n', "timeout: 0.5\n")
        self.strategy("free", '#!/bin/sh\ntouch "$(dirname "$0")/ran-free"\nsleep 30\n')
        with self.server(STRATEGY_KILL_GRACE="0.2") as server:
            # name, header, status, the limit the run had
            for name, header, expected, limit in [("free", "0.3", 504, "0.3"), ("limited", "60", 504, "0.5"),
                                                  ("limited", "0.2", 504, "0.2"), ("free", "abc", 400, None),
                                                  ("free", "0", 400, None), ("free", "-1", 400, None),
                                                  ("free", "1e3", 400, None)]:
                with self.subTest(name=name, header=header):
                    marker = os.path.join(self.dir, f"ran-{name}")
                    if os.path.exists(marker):
                        os.remove(marker)
                    start = len(server.stdout)
                    status, _, text = post(server.port, f"/{name}", headers={"Strategy-Timeout": header})
                    self.assertEqual(status, expected)
                    if limit:
                        server.wait_for_output(f"'{name}' exceeded its time limit of {limit} s", start=start)
                    else:
                        self.assertIn(b"Strategy-Timeout", text)
                        self.assertFalse(os.path.exists(marker))

    def test_exit_headers_and_the_failure_status(self):
        cases = [
            # name, script, settings, status, header, value
            ("zero", "exit 0", None, 200, "Run-Exit-Status", "0"),
            ("three", "exit 3", None, 200, "Run-Exit-Status", "3"),
            ("killed", "kill -9 $$", None, 200, "Run-Signal", "9"),
            ("fails", "exit 3", "failure_status: 503\n", 503, "Run-Exit-Status", "3"),
            ("dies", "kill -15 $$", "failure_status: 502\n", 502, "Run-Signal", "15"),
            ("succeeds", "exit 0", "failure_status: 503\n", 200, "Run-Exit-Status", "0"),
        ]
        for name, script, settings, *_ in cases:
            self.strategy(name, f"#!/bin/sh\n{script}\n", settings)
        with self.server() as server:
            for name, _, _, status, header, value in cases:
                with self.subTest(name=name):
                    answer, headers, body = post(server.port, f"/{name}")
                    self.assertEqual((answer, headers.get(header), body), (status, value, b""))
                    other = "Run-Signal" if header == "Run-Exit-Status" else "Run-Exit-Status"
                    self.assertNotIn(other, headers)

    def test_environment_directory_and_limits_reach_the_strategy(self):
        work = tempfile.TemporaryDirectory(prefix="work-")
        self.addCleanup(work.cleanup)
        self.strategy("probe", '#!/bin/sh\necho "market=$MARKET cwd=$(pwd)"\ncat /proc/$$/limits\n',
                      f"env:\n  MARKET: XNYS\nworking_dir: {work.name}\n"
                      "limits:\n  memory: 512M\n  cpu_seconds: 7\n  open_files: 123\n  file_size: 1M\n")
        self.strategy("hog", "#!/usr/bin/env python3\nblock = bytearray(256 << 20)\nprint('allocated')\n",
                      "limits:\n  memory: 64M\n")
        self.strategy("plain", "#!/bin/sh\necho plain ran\n")
        with self.server() as server:
            start = len(server.stdout)
            self.assertEqual(post(server.port, "/probe")[0], 200)
            server.wait_for_output(f"market=XNYS cwd={work.name}\n", start=start)
            server.wait_for_output("Max realtime timeout", start=start)  # the last line of the limits
            output = server.stdout[start:]
            for label, value in [("Max address space", str(512 << 20)), ("Max cpu time", "7"),
                                 ("Max open files", "123"), ("Max file size", str(1 << 20))]:
                with self.subTest(limit=label):
                    self.assertRegex(output, rf"{label} +{value} +{value} ")
            status, headers, _ = post(server.port, "/hog")
            self.assertEqual(status, 200)
            self.assertNotEqual(headers.get("Run-Exit-Status"), "0")
            self.assertNotIn("allocated", server.stdout)
            self.assertEqual(post(server.port, "/plain")[0], 200)

    def test_detached_runs_take_their_strategys_settings_too(self):
        data = tempfile.TemporaryDirectory(prefix="runs-")
        self.addCleanup(data.cleanup)
        self.strategy("reader", '#!/bin/sh\necho "arg=$1 market=$MARKET"\ncat\necho\n',
                      "body: stdin\nenv:\n  MARKET: XLON\n")
        self.strategy("sleeper", "#!/bin/sh\nexec sleep 30\n", "timeout: 0.3\nkill_grace: 0.1\n")

        def detached_outcome(server, name, body):
            headers = {"Prefer": "respond-async", "Content-Type": "application/json"}
            status, _, answer = post(server.port, "/" + name, body, headers)
            self.assertEqual(status, 202, answer)
            run_id = json.loads(answer)["id"]

            def ended():
                connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
                with contextlib.closing(connection):
                    connection.request("GET", f"/runs/{run_id}")
                    record = json.loads(connection.getresponse().read())
                    return record if record["state"] == "ended" else None
            record = settle(ended, timeout=20)
            self.assertTrue(record, f"{name} did not end")
            connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
            with contextlib.closing(connection):
                connection.request("GET", f"/runs/{run_id}/output")
                return record["outcome"], connection.getresponse().read().decode()

        with self.server(STRATEGY_RUNS_DB=os.path.join(data.name, "runs.sqlite")) as server:
            outcome, output = detached_outcome(server, "reader", b'{"side":"buy"}')
            self.assertEqual(outcome, {"status": 0})
            self.assertEqual(output, 'arg=- market=XLON\n{"side":"buy"}\n')
            self.assertEqual(detached_outcome(server, "sleeper", b"{}")[0], {"timeout": True})

    def test_the_console_list_carries_the_descriptions_beside_the_names(self):
        self.strategy("told", "#!/bin/sh\n", "description: Rebalances the portfolio\n")
        self.strategy("untold", "#!/bin/sh\n", "timeout: 5\n")
        self.strategy("bare", "#!/bin/sh\n")
        with self.server(SKIFF_CONSOLE="on") as server:
            connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
            try:
                connection.request("GET", "/_console/strategies")
                answer = connection.getresponse()
                body = answer.read()
                check_answer("GET", "/_console/strategies", answer.status, answer.getheaders(), body)
                listed = json.loads(body)
            finally:
                connection.close()
        self.assertEqual(listed, {"strategies": ["bare", "told", "untold"],
                                  "descriptions": {"told": "Rebalances the portfolio"}})


if __name__ == "__main__":
    unittest.main()
