"""The strategy service as a whole: program entry, command line, TLS, start and
stop, request logging and the 404 page, against the real binary on loopback."""
import datetime
import http.client
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import support
from support import Server, free_port, write_strategy

READY = re.compile(r"^\[(?P<env>[^\]]*)\] Skiff is ready to lead at (?P<scheme>https?)://(?P<address>.+)$")
LOG_LINE = r"^\d{{4}}-\d\d-\d\d \d\d:\d\d:\d\d UTC {status} {method} {target} \d+\.\d+(ms|µs)$"

# Four spaces, the flag text padded to column 33, the help text.
HELP = "".join(
    "    " + flags.ljust(33) + text + "\n"
    for flags, text in [
        ("-b HOST, --bind HOST", "Host to bind (defaults to 0.0.0.0)"),
        ("-p PORT, --port PORT", "Port to listen for connections (defaults to 3000)"),
        ("-s, --ssl", "Enables SSL"),
        ("--ssl-key-file FILE", "SSL key file"),
        ("--ssl-cert-file FILE", "SSL certificate file"),
        ("-h, --help", "Shows this help"),
    ])


def run_once(args, env=None, timeout=15):
    """Runs the binary to its end; returns (exit status, stdout, stderr) as text."""
    full_env = dict(os.environ)
    full_env.pop("SKIFF_ENV", None)
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    done = subprocess.run([support.SERVER] + args, env=full_env, capture_output=True, timeout=timeout)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def ready_line(server):
    for line in server.stdout.splitlines():
        match = READY.match(line)
        if match:
            return match
    raise AssertionError("no ready line in:\n" + server.stdout)


def bound_port(server):
    return int(ready_line(server).group("address").rsplit(":", 1)[1])


def request(port, method, path, body=None, headers=None, host="127.0.0.1", timeout=10):
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def assert_unhandled_report(test, stderr, first_line_start):
    lines = stderr.splitlines()
    test.assertTrue(lines, "empty standard error")
    test.assertTrue(lines[0].startswith("Unhandled exception: " + first_line_start), stderr)
    test.assertRegex(lines[0], r" \([A-Za-z:]+\)$", stderr)


class Strategies(unittest.TestCase):
    """Each test gets its own strategies directory with a trivial strategy x."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="strategies-")
        self.dir = self._dir.name
        write_strategy(self.dir, "x", '#!/bin/sh\necho "x got $1 $2"\n')
        self.addCleanup(self._dir.cleanup)

    def start(self, **kwargs):
        server = Server(self.dir, **kwargs)
        self.addCleanup(server.stop)
        return server


class StartUp(Strategies):
    def test_first_line_is_the_directory_then_the_ready_line_with_the_assigned_port(self):
        server = self.start(args=["-b", "127.0.0.1", "-p", "0"])
        lines = server.stdout.splitlines()
        self.assertEqual(lines[0], self.dir)
        match = READY.match(lines[1])
        self.assertIsNotNone(match, server.stdout)
        self.assertEqual(match.group("env"), "development")
        self.assertEqual(match.group("scheme"), "http")
        address, port = match.group("address").rsplit(":", 1)
        self.assertEqual(address, "127.0.0.1")
        self.assertNotEqual(int(port), 0)
        self.assertEqual(len(lines), 2, server.stdout)
        status, _, _ = request(int(port), "POST", "/x")
        self.assertEqual(status, 200)

    def test_directory_with_trailing_newline_is_printed_once(self):
        server = Server(self.dir + "\n", args=["-b", "127.0.0.1", "-p", "0"])
        self.addCleanup(server.stop)
        self.assertEqual(server.stdout.splitlines()[:1], [self.dir])
        self.assertTrue(READY.match(server.stdout.splitlines()[1]), server.stdout)

    @unittest.skipUnless(ipv6_loopback_available(), "no IPv6 loopback")
    def test_ipv6_bind_shows_the_address_in_brackets(self):
        server = self.start(args=["-b", "::1", "-p", "0"])
        address = ready_line(server).group("address")
        self.assertRegex(address, r"^\[::1\]:\d+$")
        port = int(address.rsplit(":", 1)[1])
        self.assertNotEqual(port, 0)
        status, _, _ = request(port, "POST", "/x?a=1", host="::1")
        self.assertEqual(status, 200)

    def test_production_environment_in_the_ready_line(self):
        server = self.start(env={"SKIFF_ENV": "production"})
        self.assertEqual(ready_line(server).group("env"), "production")
        self.assertEqual(ready_line(server).group("address"), f"127.0.0.1:{server.port}")

    def test_empty_environment_is_kept(self):
        server = self.start(env={"SKIFF_ENV": ""})
        self.assertEqual(ready_line(server).group("env"), "")

    def test_empty_strategies_dir_prints_an_empty_line_and_runs(self):
        server = Server("", args=["-b", "127.0.0.1", "-p", "0"])
        self.addCleanup(server.stop)
        lines = server.stdout.splitlines()
        self.assertEqual(lines[0], "")
        self.assertTrue(READY.match(lines[1]), server.stdout)
        status, _, _ = request(bound_port(server), "GET", "/")
        self.assertEqual(status, 404)

    def test_test_environment_binds_announces_and_returns_at_once(self):
        port = free_port()
        started = time.monotonic()
        code, out, err = run_once(["-b", "127.0.0.1", "-p", str(port)], env={
            "STRATEGIES_DIR": self.dir, "SKIFF_ENV": "test"})
        self.assertEqual(code, 0, err)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(out, f"{self.dir}\n[test] Skiff is ready to lead at http://127.0.0.1:{port}\n")
        self.assertEqual(err, "")

    def test_missing_strategies_dir_reports_on_stderr_without_opening_a_port(self):
        # Hold the port: had the program tried to bind it, it would report the bind error.
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            code, out, err = run_once(["-b", "127.0.0.1", "-p", str(port)], env={"STRATEGIES_DIR": None})
        self.assertEqual(code, 1)
        self.assertEqual(out, "")
        self.assertTrue(err.startswith('Unhandled exception: Missing ENV key: "STRATEGIES_DIR" (KeyError)\n'), err)
        trace = err.splitlines()[1:]
        self.assertTrue(trace, err)
        for line in trace:
            self.assertTrue(line.startswith("  from "), err)
        self.assertNotIn("Could not bind", err)


class CommandLine(Strategies):
    def test_help_prints_exactly_six_lines_and_exits_0(self):
        for args in (["-h"], ["--help"], ["-b", "127.0.0.1", "-p", "1", "-h"], ["-p5", "--help", "-p", "x"],
                     ["-h", "--no-such-option"]):
            with self.subTest(args=args):
                code, out, err = run_once(args, env={"STRATEGIES_DIR": self.dir})
                self.assertEqual(code, 0, err)
                self.assertEqual(out, self.dir + "\n" + HELP)
                self.assertEqual(err, "")

    def test_invalid_port(self):
        code, out, err = run_once(["-p", "x"], env={"STRATEGIES_DIR": self.dir})
        self.assertEqual(code, 1)
        self.assertEqual(out, self.dir + "\n")
        assert_unhandled_report(self, err, "Invalid Int32: x")

    def test_option_errors(self):
        cases = [
            (["--nope"], "Invalid option: --nope"),
            (["-b", "127.0.0.1", "-p"], "Missing option: -p"),
            (["--port=99999999999"], "Invalid Int32: 99999999999"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, out, err = run_once(args, env={"STRATEGIES_DIR": self.dir})
                self.assertEqual(code, 1, err)
                self.assertEqual(out, self.dir + "\n")
                assert_unhandled_report(self, err, message)

    def test_port_forms_and_repeats(self):
        first, second = free_port(), free_port()
        while second == first:
            second = free_port()
        cases = [
            (["-b", "127.0.0.1", "-p", str(first), "-p", str(second)], second),
            (["-b", "127.0.0.1", f"--port={first}"], first),
            (["-b", "127.0.0.1", f"-p{second}"], second),
            (["--bind=127.0.0.1", "--port", str(first), "unrelated", "--", "-p", "x"], first),
        ]
        for args, port in cases:
            with self.subTest(args=args):
                server = Server(self.dir, args=args, port=port)
                try:
                    self.assertEqual(ready_line(server).group("address"), f"127.0.0.1:{port}")
                    status, _, _ = request(port, "POST", "/x")
                    self.assertEqual(status, 200)
                finally:
                    server.stop()

    def test_busy_port_fails_and_the_first_server_keeps_serving(self):
        first = self.start()
        code, out, err = run_once(["-b", "127.0.0.1", "-p", str(first.port)], env={"STRATEGIES_DIR": self.dir})
        self.assertEqual(code, 1)
        self.assertEqual(out, self.dir + "\n")
        assert_unhandled_report(self, err, f"Could not bind to '127.0.0.1:{first.port}': Address already in use")
        status, _, _ = request(first.port, "POST", "/x")
        self.assertEqual(status, 200)

    def test_ssl_without_key_fails_with_the_private_key_error(self):
        code, out, err = run_once(["-b", "127.0.0.1", "-p", str(free_port()), "-s"],
                                  env={"STRATEGIES_DIR": self.dir})
        self.assertEqual(code, 1)
        self.assertEqual(out, self.dir + "\n")
        assert_unhandled_report(self, err, "SSL_CTX_use_PrivateKey_file")


class Requests(Strategies):
    def test_strategy_run_and_its_log_line(self):
        # A local time zone far from UTC: the time stamp must still be UTC.
        server = self.start(env={"TZ": "Asia/Tokyo"})
        status, headers, body = request(server.port, "POST", "/x?a=1", body=b'{"n": 5}',
                                        headers={"Content-Type": "application/json"})
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(headers.get("Content-Length"), "0")
        self.assertEqual(headers.get("X-Powered-By"), "Skiff")
        self.assertEqual(headers.get("Content-Type"), "text/html")
        server.wait_for_output("UTC 200 POST")
        lines = server.stdout.splitlines()
        self.assertIn('x got {"n":5} {"a":"1"}', lines)
        self.assertIn("x", lines)
        log_lines = [line for line in lines if " UTC " in line]
        self.assertEqual(len(log_lines), 1, server.stdout)
        self.assertRegex(log_lines[0], LOG_LINE.format(status=200, method="POST", target=r"/x\?a=1"))
        stamp = datetime.datetime.strptime(log_lines[0][:19], "%Y-%m-%d %H:%M:%S").replace(tzinfo=datetime.timezone.utc)
        self.assertLess(abs((datetime.datetime.now(datetime.timezone.utc) - stamp).total_seconds()), 120)

    def test_unknown_path_gets_the_404_page_and_a_log_line(self):
        server = self.start()
        status, headers, body = request(server.port, "GET", "/no/such/way?q=1")
        self.assertEqual(status, 404)
        self.assertIn(b"Skiff doesn't know this way.", body)
        self.assertEqual(headers.get("Content-Type"), "text/html")
        self.assertEqual(headers.get("Content-Length"), str(len(body)))
        # The drawing's path data is ours, so the page's size is not fixed; its frame is.
        self.assertIn(b"<h2>Skiff doesn't know this way.</h2>", body)
        self.assertIn(b'viewBox="0 0 400 400"', body)
        for colour in (b"#000000", b"#231f20", b"#6c1111", b"#f92727", b"#ff0000", b"#ff4f4f"):
            self.assertIn(b'fill="' + colour + b'"', body)
        server.wait_for_output("UTC 404 GET")
        self.assertRegex(server.stdout.splitlines()[-1],
                         LOG_LINE.format(status=404, method="GET", target=r"/no/such/way\?q=1"))

    def test_only_post_reaches_the_strategy(self):
        server = self.start()
        for method in ("GET", "HEAD", "PUT"):
            with self.subTest(method=method):
                status, _, body = request(server.port, method, "/x")
                self.assertEqual(status, 404)
                if method != "HEAD":
                    self.assertIn(b"Skiff doesn't know this way.", body)
        self.assertNotIn("x got", server.stdout)
        self.assertEqual(request(server.port, "POST", "/x")[0], 200)

    def test_missing_strategy_answers_500(self):
        server = self.start()
        status, _, body = request(server.port, "POST", "/absent")
        self.assertEqual(status, 500)
        self.assertIn(b"Error executing process", body)
        server.wait_for_output("UTC 500 POST /absent")

    def test_curl_runs_a_strategy(self):
        if not shutil.which("curl"):
            self.skipTest("curl not installed")
        server = self.start()
        done = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                               "-X", "POST", "-H", "Content-Type: application/json", "-d", '{"k":"v"}',
                               server.url("/x?b=2")], capture_output=True, timeout=15)
        self.assertEqual(done.stdout, b"200", done.stderr)
        server.wait_for_output('x got {"k":"v"} {"b":"2"}')


class Interrupt(Strategies):
    def test_sigint_while_a_strategy_runs_exits_0_at_once(self):
        pid_file = os.path.join(self.dir, "pid")
        write_strategy(self.dir, "slow", f'#!/bin/sh\necho $$ > "{pid_file}"\necho started\nexec sleep 30\n')
        server = self.start()
        outcome = {}

        def client():
            try:
                outcome["answer"] = request(server.port, "POST", "/slow", timeout=20)
            except Exception as e:  # the connection ends with the process
                outcome["error"] = e

        thread = threading.Thread(target=client, daemon=True)
        thread.start()
        server.wait_for_output("started")
        with open(pid_file) as f:
            strategy_pid = int(f.read())
        self.addCleanup(lambda: _kill_quietly(strategy_pid))
        os.kill(strategy_pid, 0)  # still running
        started = time.monotonic()
        server.interrupt()
        self.assertEqual(server.wait_exit(timeout=10), 0)
        self.assertLess(time.monotonic() - started, 5)
        self.assertIn("Skiff is going to take a rest!\n", server.stdout)
        thread.join(timeout=10)
        self.assertNotIn("answer", outcome)
        self.assertNotIn("UTC 200 POST /slow", server.stdout)

    def test_sigint_when_idle(self):
        server = self.start()
        request(server.port, "POST", "/x")
        server.interrupt()
        self.assertEqual(server.wait_exit(timeout=10), 0)
        self.assertTrue(server.stdout.endswith("Skiff is going to take a rest!\n"), server.stdout)
        self.assertEqual(server.stderr, "")


def _kill_quietly(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="tls-")
        cls.key = os.path.join(cls._tmp.name, "key.pem")
        cls.cert = os.path.join(cls._tmp.name, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                        "-days", "1", "-keyout", cls.key, "-out", cls.cert],
                       check=True, capture_output=True, timeout=60)
        write_strategy(cls._tmp.name, "x", '#!/bin/sh\necho "x got $1 $2"\n')

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def start(self, extra=()):
        server = Server(self._tmp.name, args=["-b", "127.0.0.1", "-p", "0", "-s", "--ssl-key-file", self.key,
                                              "--ssl-cert-file", self.cert, *extra])
        self.addCleanup(server.stop)
        return server

    def client_context(self):
        context = ssl.create_default_context(cafile=self.cert)
        context.check_hostname = False  # the certificate names localhost, the client dials 127.0.0.1
        return context

    def post(self, port, path, timeout=10):
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=self.client_context(), timeout=timeout)
        try:
            conn.request("POST", path, body=b'{"t":1}', headers={"Content-Type": "application/json"})
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def test_ready_line_shows_https_and_a_strategy_runs_over_tls(self):
        server = self.start()
        match = ready_line(server)
        self.assertEqual(match.group("scheme"), "https")
        self.assertEqual(self.post(bound_port(server), "/x?a=1"), (200, b""))
        server.wait_for_output("UTC 200 POST /x?a=1")
        self.assertIn('x got {"t":1} {"a":"1"}', server.stdout)

    def test_plain_http_to_the_tls_port_gets_no_answer_and_harms_nobody(self):
        server = self.start()
        port = bound_port(server)
        with socket.create_connection(("127.0.0.1", port), timeout=5) as plain:
            plain.sendall(b"POST /x HTTP/1.1\r\nHost: a\r\n\r\n")
            try:
                answer = plain.recv(1024)
            except (ConnectionResetError, socket.timeout):
                answer = b""
            self.assertFalse(answer.startswith(b"HTTP/1.1 200"), answer)
        self.assertEqual(self.post(port, "/x"), (200, b""))

    def test_silent_clients_do_not_delay_others(self):
        server = self.start()
        port = bound_port(server)
        before = len(server.descriptors())
        silent = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(3)]
        try:
            # The server has taken them in: their handshakes are waiting.
            support.settle(lambda: len(server.descriptors()) >= before + 3)
            self.assertGreaterEqual(len(server.descriptors()), before + 3, "the silent clients were not accepted")
            started = time.monotonic()
            for _ in range(3):
                self.assertEqual(self.post(port, "/x", timeout=5), (200, b""))
            self.assertLess(time.monotonic() - started, 3)
        finally:
            for s in silent:
                s.close()

    def test_curl_over_tls(self):
        if not shutil.which("curl"):
            self.skipTest("curl not installed")
        server = self.start()
        port = bound_port(server)
        done = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                               "--cacert", self.cert, "--resolve", f"localhost:{port}:127.0.0.1",
                               "-X", "POST", f"https://localhost:{port}/x"], capture_output=True, timeout=15)
        self.assertEqual(done.stdout, b"200", done.stderr)

    def test_key_and_cert_options_without_ssl_have_no_effect(self):
        server = Server(self._tmp.name, args=["-b", "127.0.0.1", "-p", "0", "--ssl-key-file", self.key,
                                              "--ssl-cert-file", self.cert])
        self.addCleanup(server.stop)
        self.assertEqual(ready_line(server).group("scheme"), "http")
        self.assertEqual(request(bound_port(server), "POST", "/x")[0], 200)

    def test_unreadable_certificate_fails_with_the_chain_error(self):
        code, out, err = run_once(["-b", "127.0.0.1", "-p", str(free_port()), "-s", "--ssl-key-file", self.key,
                                   "--ssl-cert-file", os.path.join(self._tmp.name, "absent.pem")],
                                  env={"STRATEGIES_DIR": self._tmp.name})
        self.assertEqual(code, 1)
        assert_unhandled_report(self, err, "SSL_CTX_use_certificate_chain_file")


if __name__ == "__main__":
    unittest.main()
