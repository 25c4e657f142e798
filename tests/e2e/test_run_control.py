"""Runs under control, against the real binary over loopback: bad settings stop
the start, a time limit ends a run's whole process group, limits and a queue
hold runs back, SIGTERM drains, tokens and signatures decide who may run, and
the metrics listener counts it all."""
import hashlib
import hmac
import http.client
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

import support
from openapi import check_answer
from support import Server, settle, temp_strategies, write_strategy

# A strategy that waits until the test creates "<dir>/release-<name>" (or a
# minute passes), marking its start and end in "<dir>/events" with its pid.
WAITER = """#!/bin/sh
dir=$(dirname "$0"); name=$(basename "$0")
echo "start $name $$" >> "$dir/events"
echo "$name started"
i=0
while [ ! -e "$dir/release-$name" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
echo "end $name $$" >> "$dir/events"
"""


def post(port, target, body=b"", headers=None, timeout=30):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("POST", target, body=body, headers=headers or {})
        answer = connection.getresponse()
        headers, body = dict(answer.getheaders()), answer.read()
        check_answer("POST", target, answer.status, headers, body)
        return answer.status, headers, body
    finally:
        connection.close()


def get(port, target, timeout=10):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", target)
        answer = connection.getresponse()
        body = answer.read()
        check_answer("GET", target, answer.status, answer.getheaders(), body)
        return answer.status, body.decode()
    finally:
        connection.close()


def in_background(function, *args, **kwargs):
    result = {}

    def run():
        try:
            result["value"] = function(*args, **kwargs)
        except Exception as error:  # noqa: BLE001 (reported by the test that joins)
            result["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    return thread, result


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def metrics_port(server):
    match = re.search(r"^Metrics at http://127\.0\.0\.1:(\d+)/metrics$", server.stdout, re.M)
    assert match, server.stdout
    return int(match.group(1))


class Case(unittest.TestCase):
    def setUp(self):
        self._tmp = temp_strategies()
        self.dir = self._tmp.name
        self.addCleanup(self._tmp.cleanup)

    def strategy(self, name, body):
        write_strategy(self.dir, name, body)

    def waiter(self, *names):
        for name in names:
            self.strategy(name, WAITER)

    def release(self, name):
        open(os.path.join(self.dir, f"release-{name}"), "w").close()

    def events(self):
        try:
            with open(os.path.join(self.dir, "events")) as f:
                return [line.split() for line in f.read().splitlines()]
        except FileNotFoundError:
            return []

    def pid_in(self, file):
        with open(os.path.join(self.dir, file)) as f:
            return int(f.read())

    def started(self, name):
        return [event for event in self.events() if event[0] == "start" and event[1] == name]


class BadSettings(unittest.TestCase):
    CASES = [
        ("STRATEGY_TIMEOUT", "abc", 'Invalid STRATEGY_TIMEOUT: "abc" (seconds, e.g. 30 or 0.5)'),
        ("STRATEGY_KILL_GRACE", "-1", 'Invalid STRATEGY_KILL_GRACE: "-1" (seconds, e.g. 30 or 0.5)'),
        ("STRATEGY_MAX_RUNNING", "0", 'Invalid STRATEGY_MAX_RUNNING: "0" (a whole number, 1 or more)'),
        ("STRATEGY_MAX_QUEUED", "many", 'Invalid STRATEGY_MAX_QUEUED: "many" (a whole number, 0 or more)'),
        ("SKIFF_DRAIN_TIMEOUT", "30s", 'Invalid SKIFF_DRAIN_TIMEOUT: "30s" (seconds, e.g. 30 or 0.5)'),
        ("SKIFF_METRICS", "9100", 'Invalid SKIFF_METRICS: "9100" (HOST:PORT, e.g. 127.0.0.1:9100 or [::1]:9100)'),
        ("STRATEGY_NICE", "20", 'Invalid STRATEGY_NICE: "20" (a whole number from 0 to 19)'),
        ("STRATEGY_TOKEN_FILE", "/no/such/tokens",
         'Invalid STRATEGY_TOKEN_FILE: "/no/such/tokens" (No such file or directory)'),
    ]

    def test_a_value_that_does_not_parse_stops_the_start_before_anything_is_bound(self):
        port = support.free_port()
        for name, value, message in self.CASES:
            with self.subTest(name=name, value=value):
                env = dict(os.environ, STRATEGIES_DIR="/tmp", **{name: value})
                done = subprocess.run([support.SERVER, "-b", "127.0.0.1", "-p", str(port)], env=env,
                                      capture_output=True, timeout=15)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr.decode(), message + "\n")
                self.assertNotIn(b"ready to lead", done.stdout)


class TimeLimit(Case):
    def test_the_whole_group_ends_and_the_request_gets_504(self):
        cases = [
            # name, script, what must be gone
            ("forks", 'echo before\nsleep 100 &\necho $! > "$(dirname "$0")/grandchild"\nsleep 100\n'),
            # Ignores SIGTERM: SIGKILL after the grace ends it.
            ("stubborn", 'trap "" TERM\necho before\nsleep 100 &\necho $! > "$(dirname "$0")/grandchild"\n'
                         'while :; do sleep 0.1; done\n'),
        ]
        env = {"STRATEGY_TIMEOUT": "1", "STRATEGY_KILL_GRACE": "1"}
        with Server(self.dir, env=env) as server:
            for name, script in cases:
                with self.subTest(name=name):
                    self.strategy(name, "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/child\"\n" + script)
                    start_line = server.line_count()
                    began = time.monotonic()
                    status, _, _ = post(server.port, f"/{name}")
                    took = time.monotonic() - began
                    self.assertEqual(status, 504)
                    self.assertLess(took, 10, "the limit is 1 s and the grace 1 s")
                    log, logged = server.wait_log_line(start_line, "POST", f"/{name}")
                    self.assertEqual(logged, 504)
                    lines = server.lines(start_line, log)
                    self.assertIn("before", lines, "output already printed stays printed")
                    self.assertTrue(any(line.startswith(f"Exception: Strategy '{name}' exceeded its time limit "
                                                        "of 1 s (Strategy::TimeoutError)") for line in lines),
                                    lines)
                    pids = [self.pid_in(f) for f in ("child", "grandchild")]
                    self.assertTrue(settle(lambda: not any(alive(pid) for pid in pids), timeout=10),
                                    f"still running: {[pid for pid in pids if alive(pid)]}")

    def test_time_in_the_queue_does_not_count(self):
        # The first holds the only slot for longer than the second's limit.
        # It has no limit of its own, so that a slow machine cannot fail it.
        self.waiter("first")
        self.strategy("second", "#!/bin/sh\necho second ran\n")
        settings = tempfile.TemporaryDirectory(prefix="settings-")
        self.addCleanup(settings.cleanup)
        with open(os.path.join(settings.name, "first.yaml"), "w") as f:
            f.write("timeout: 0\n")
        env = {"STRATEGY_TIMEOUT": "2", "STRATEGY_MAX_RUNNING": "1", "STRATEGY_SETTINGS_DIR": settings.name}
        with Server(self.dir, env=env) as server:
            first, first_result = in_background(post, server.port, "/first")
            settle(lambda: self.started("first"), timeout=10)
            second, second_result = in_background(post, server.port, "/second")
            server.wait_for_output("second\n{}\n{}\n")  # its parameter lines: it waits in the queue
            time.sleep(2.2)  # longer than the limit, all of it in the queue; any delay only adds to it
            self.release("first")
            first.join(30)
            second.join(30)
            self.assertEqual(first_result["value"][0], 200)
            self.assertEqual(second_result["value"][0], 200)


class Limits(Case):
    def test_at_most_two_at_once_and_one_per_name_all_answered(self):
        names = ["a", "b", "c"]
        for name in names:
            self.strategy(name, "#!/bin/sh\ndir=$(dirname \"$0\")\necho \"start $(basename \"$0\") $$\" >> "
                                "\"$dir/events\"\nsleep 0.3\necho \"end $(basename \"$0\") $$\" >> \"$dir/events\"\n")
        env = {"STRATEGY_MAX_RUNNING": "2", "STRATEGY_MAX_RUNNING_EACH": "1"}
        with Server(self.dir, env=env) as server:
            threads = [in_background(post, server.port, f"/{name}") for name in names * 2]
            for thread, _ in threads:
                thread.join(60)
            self.assertEqual([result["value"][0] for _, result in threads], [200] * 6)
        running, peak = {}, 0
        for kind, name, _ in self.events():
            running[name] = running.get(name, 0) + (1 if kind == "start" else -1)
            self.assertLessEqual(running[name], 1, f"two runs of {name} at once: {self.events()}")
            peak = max(peak, sum(running.values()))
        self.assertLessEqual(peak, 2, self.events())
        self.assertEqual(len(self.events()), 12)

    def test_a_full_queue_refuses_at_once_and_starts_nothing(self):
        self.waiter("first", "second", "third")
        env = {"STRATEGY_MAX_RUNNING": "1", "STRATEGY_MAX_QUEUED": "1"}
        with Server(self.dir, env=env) as server:
            first, _ = in_background(post, server.port, "/first")
            settle(lambda: self.started("first"), timeout=10)
            second, second_result = in_background(post, server.port, "/second")
            server.wait_for_output("second\n{}\n{}\n")
            start_line = server.line_count()
            status, headers, body = post(server.port, "/third")
            self.assertEqual((status, headers.get("Retry-After"), body), (503, "1", b""))
            log, _ = server.wait_log_line(start_line, "POST", "/third")
            self.release("first")
            self.release("second")
            first.join(30)
            second.join(30)
            self.assertEqual(second_result["value"][0], 200)
            self.assertEqual(self.started("third"), [])

    def test_a_queued_client_that_leaves_is_never_run(self):
        self.waiter("first")
        self.strategy("never", '#!/bin/sh\ntouch "$(dirname "$0")/never-ran"\n')
        self.strategy("after", "#!/bin/sh\necho after ran\n")
        with Server(self.dir, env={"STRATEGY_MAX_RUNNING": "1"}) as server:
            first, _ = in_background(post, server.port, "/first")
            settle(lambda: self.started("first"), timeout=10)
            with socket.create_connection(("127.0.0.1", server.port)) as client:
                client.sendall(b"POST /never HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
                server.wait_for_output("never\n{}\n{}\n")
            _, status = server.wait_log_line(0, "POST", "/never")
            self.assertEqual(status, 499)
            self.release("first")
            first.join(30)
            self.assertEqual(post(server.port, "/after")[0], 200)
            self.assertFalse(os.path.exists(os.path.join(self.dir, "never-ran")))


class Drain(Case):
    def test_sigterm_answers_the_runs_in_progress_refuses_new_connections_and_exits_0(self):
        names = [f"run{i}" for i in range(10)]
        self.waiter(*names)
        env = {"SKIFF_METRICS": "127.0.0.1:0"}
        with Server(self.dir, env=env) as server:
            health = metrics_port(server)
            self.assertEqual(get(health, "/healthz"), (200, "ok\n"))
            runs = [in_background(post, server.port, f"/{name}") for name in names]
            self.assertTrue(settle(lambda: len(self.events()) == 10, timeout=20), self.events())
            server.proc.send_signal(signal.SIGTERM)
            server.wait_for_output("Skiff is draining: ")
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", server.port), timeout=5).close()
            self.assertEqual(get(health, "/healthz"), (503, "draining\n"))
            for name in names:
                self.release(name)
            for thread, result in runs:
                thread.join(30)
                status, headers, _ = result["value"]
                self.assertEqual((status, headers.get("Connection")), (200, "close"))
            self.assertEqual(server.wait_exit(timeout=15), 0)
            self.assertIn("Skiff has drained", server.stdout)

    def test_after_the_drain_timeout_the_runs_are_stopped_and_the_server_exits_0(self):
        self.strategy("endless", '#!/bin/sh\necho $$ > "$(dirname "$0")/child"\ntrap "" TERM\n'
                                 'while :; do sleep 0.1; done\n')
        env = {"SKIFF_DRAIN_TIMEOUT": "1", "STRATEGY_KILL_GRACE": "1"}
        with Server(self.dir, env=env) as server:
            run, result = in_background(post, server.port, "/endless")
            self.assertTrue(settle(lambda: os.path.exists(os.path.join(self.dir, "child")), timeout=10))
            pid = self.pid_in("child")
            server.proc.send_signal(signal.SIGTERM)
            self.assertEqual(server.wait_exit(timeout=20), 0)
            run.join(10)
            self.assertEqual(result["value"][0], 200)
            self.assertIn("stops the runs still going after 1 s of draining", server.stdout)
            self.assertFalse(alive(pid))


class Interrupt(Case):
    def test_sigint_reaches_every_running_group(self):
        self.strategy("listens", '#!/bin/sh\ndir=$(dirname "$0")\n'
                                 'trap \'touch "$dir/got-int"; exit 0\' INT\necho ready\n'
                                 'while :; do sleep 0.1; done\n')
        with Server(self.dir) as server:
            in_background(post, server.port, "/listens")
            server.wait_for_output("ready\n")
            server.interrupt()
            self.assertEqual(server.wait_exit(timeout=10), 0)
            self.assertTrue(settle(lambda: os.path.exists(os.path.join(self.dir, "got-int")), timeout=10))


def nice_value(pid="self"):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[16])


class Priority(Case):
    def test_strategies_run_at_the_servers_nice_value_plus_strategy_nice(self):
        self.strategy("nice", '#!/bin/sh\nset -- $(sed "s/.*) //" /proc/self/stat)\nshift 16\necho "nice=$1"\n')
        for added in ["", "5", "19"]:
            with self.subTest(STRATEGY_NICE=added), Server(self.dir, env={"STRATEGY_NICE": added}) as server:
                expected = min(19, nice_value(server.proc.pid) + int(added or 0))
                self.assertEqual(post(server.port, "/nice")[0], 200)
                server.wait_for_output(f"nice={expected}\n")


class WhoMayRun(Case):
    TOKENS = "# tokens of the deploy jobs\nalpha-token\n\nbeta-token\n"
    SECRET = "webhook secret"

    def signature(self, body):
        return "sha256=" + hmac.new(self.SECRET.encode(), body, hashlib.sha256).hexdigest()

    def test_tokens_and_signatures(self):
        self.strategy("job", '#!/bin/sh\necho "job ran with $1"\n')
        with open(os.path.join(self.dir, "tokens"), "w") as f:
            f.write(self.TOKENS)
        with open(os.path.join(self.dir, "secret"), "w") as f:
            f.write(self.SECRET + "\n")
        body = b'{"n": 1}'
        json_type = {"Content-Type": "application/json"}
        cases = [
            # settings, headers, status
            ("token", {}, 401),
            ("token", {"Authorization": "Bearer wrong-token"}, 401),
            ("token", {"Authorization": "Basic YWxwaGEtdG9rZW4="}, 401),
            ("token", {"Authorization": "Bearer beta-token"}, 200),
            ("token", {"Authorization": "bearer alpha-token"}, 200),
            ("hmac", {"X-Hub-Signature-256": "sha256=" + "0" * 64}, 401),
            ("hmac", {"X-Hub-Signature-256": self.signature(b'{"n": 2}')}, 401),
            ("hmac", {"X-Hub-Signature-256": self.signature(body)}, 200),
            ("both", {"Authorization": "Bearer alpha-token"}, 200),
            ("both", {"X-Hub-Signature-256": self.signature(body)}, 200),
            ("both", {}, 401),
        ]
        settings = {
            "token": {"STRATEGY_TOKEN_FILE": os.path.join(self.dir, "tokens")},
            "hmac": {"STRATEGY_HMAC_SECRET_FILE": os.path.join(self.dir, "secret")},
            "both": {"STRATEGY_TOKEN_FILE": os.path.join(self.dir, "tokens"),
                     "STRATEGY_HMAC_SECRET_FILE": os.path.join(self.dir, "secret")},
        }
        for setting in settings:
            with Server(self.dir, env=settings[setting]) as server:
                for _, headers, expected in [c for c in cases if c[0] == setting]:
                    with self.subTest(setting=setting, headers=headers):
                        start_line = server.line_count()
                        status, answer_headers, _ = post(server.port, "/job", body, dict(json_type, **headers))
                        self.assertEqual(status, expected)
                        log, _ = server.wait_log_line(start_line, "POST", "/job")
                        printed = server.lines(start_line, log)
                        if expected == 401:
                            self.assertEqual(answer_headers.get("WWW-Authenticate"), "Bearer")
                            self.assertEqual(printed, [], "an unauthorised request prints nothing")
                        else:
                            self.assertIn('job ran with {"n":1}', printed)
                text = server.stdout + server.stderr
                for secret in ("alpha-token", "beta-token", "wrong-token", self.SECRET):
                    self.assertNotIn(secret, text)


class MetricsListener(Case):
    def test_counts_after_a_known_mix_of_runs(self):
        self.strategy("ok", "#!/bin/sh\necho fine\n")
        self.strategy("fail", "#!/bin/sh\nexit 3\n")
        self.strategy("killed", "#!/bin/sh\nkill -9 $$\n")
        self.strategy("slow", "#!/bin/sh\nsleep 30\n")
        self.waiter("block")
        with open(os.path.join(self.dir, "tokens"), "w") as f:
            f.write("the-token\n")
        env = {"SKIFF_METRICS": "127.0.0.1:0", "STRATEGY_TOKEN_FILE": os.path.join(self.dir, "tokens"),
               "STRATEGY_TIMEOUT": "1", "STRATEGY_KILL_GRACE": "1", "STRATEGY_MAX_RUNNING": "1",
               "STRATEGY_MAX_QUEUED": "0"}
        auth = {"Authorization": "Bearer the-token"}
        with Server(self.dir, env=env) as server:
            port = metrics_port(server)
            for target, status in [("/ok", 200), ("/ok", 200), ("/fail", 200), ("/killed", 200),
                                   ("/slow", 504), ("/nope-123", 500)]:
                self.assertEqual(post(server.port, target, headers=auth)[0], status, target)
            self.assertEqual(post(server.port, "/made-up")[0], 401)
            block, _ = in_background(post, server.port, "/block", headers=auth)
            settle(lambda: self.started("block"), timeout=10)
            self.assertEqual(post(server.port, "/ok", headers=auth)[0], 503)
            status, running = get(port, "/metrics")
            self.release("block")
            block.join(30)
            status, text = get(port, "/metrics")
        self.assertEqual(status, 200)
        self.assertIn("strategy_runs_running 1", running)
        samples = dict(re.findall(r"^([a-z_]+(?:\{[^}]*\})?) (\S+)$", text, re.M))
        expected = {
            'strategy_runs_total{strategy="ok",outcome="exit_zero"}': "2",
            'strategy_runs_total{strategy="fail",outcome="exit_nonzero"}': "1",
            'strategy_runs_total{strategy="killed",outcome="signal"}': "1",
            'strategy_runs_total{strategy="slow",outcome="timeout"}': "1",
            'strategy_runs_total{strategy="",outcome="start_error"}': "1",
            'strategy_runs_total{strategy="",outcome="unauthorized"}': "1",
            'strategy_runs_total{strategy="ok",outcome="refused"}': "1",
            'strategy_runs_total{strategy="block",outcome="exit_zero"}': "1",
            'strategy_run_duration_seconds_count{strategy="ok"}': "2",
            'strategy_runs_running': "0",
            'strategy_runs_queued': "0",
            'http_requests_total{code="200"}': "5",
            'http_requests_total{code="504"}': "1",
            'http_requests_total{code="401"}': "1",
            'http_requests_total{code="503"}': "1",
        }
        for sample, value in expected.items():
            self.assertEqual(samples.get(sample), value, f"{sample} in\n{text}")
        for made_up in ("nope-123", "made-up"):
            self.assertNotIn(f'strategy="{made_up}"', text)
        for name in ("process_resident_memory_bytes", "process_open_fds", "process_start_time_seconds"):
            self.assertIn(name, samples)
        promtool = shutil.which("promtool")
        if promtool:
            checked = subprocess.run([promtool, "check", "metrics"], input=text.encode(), capture_output=True,
                                     timeout=30)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            self.assertEqual(checked.stdout + checked.stderr, b"")


if __name__ == "__main__":
    unittest.main()
