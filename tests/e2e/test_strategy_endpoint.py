"""POST /<strategy> end to end: the real server, real strategy scripts, loopback HTTP.

Each test writes its strategies into the class's strategies directory, sends
requests and reads the server's standard output (the three parameter lines,
the echoed strategy output, the log lines) and what the strategy received.
"""
import html
import http.client
import os
import re
import shutil
import socket
import threading
import time
import unittest

import support

TIMEOUT = 20  # seconds; no request here should come near it

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC (\d{3}) (\S+) (\S+) \S+$", re.M)


def cpu_ticks(pid):
    """User plus system CPU time of a process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rfind(")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # utime and stime: fields 14 and 15 of the line


class Reply:
    def __init__(self, status, headers, body, output):
        self.status = status
        self.headers = headers
        self.body = body
        self.output = output  # the server's stdout written for this request, log line included


class EndpointCase(unittest.TestCase):
    """One server for the class; requests are sent one at a time unless a test says otherwise."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.temp_strategies()
        cls.root = cls.tmp.name
        cls.dir = os.path.join(cls.root, "strategies")
        cls.out = os.path.join(cls.root, "out")
        os.mkdir(cls.dir)
        os.mkdir(cls.out)
        cls.server = support.Server(cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def tearDown(self):
        # Every child has been collected once its request has been answered.
        deadline = time.time() + 2
        while support.zombies_of(self.server.proc.pid) and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(support.zombies_of(self.server.proc.pid), [], "zombie children left")
        self.assertIsNone(self.server.proc.poll(), "server died:\n" + self.server.stderr)

    # helpers

    def strategy(self, name, body, mode=0o755, directory=None):
        return support.write_strategy(directory or self.dir, name, "#!/bin/sh\n" + body, mode)

    def recorder(self, name="record"):
        """A strategy that writes its first and second argument to two files."""
        first = os.path.join(self.out, name + ".1")
        second = os.path.join(self.out, name + ".2")
        for path in (first, second):
            if os.path.exists(path):
                os.remove(path)
        self.strategy(name, f"printf '%s' \"$1\" > '{first}'\nprintf '%s' \"$2\" > '{second}'\n")
        return first, second

    def arguments(self, files):
        texts = []
        for path in files:
            with open(path, "rb") as f:
                texts.append(f.read().decode("utf-8"))
        return tuple(texts)

    def wait_log_line(self, offset, method, target, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            out = self.server.stdout[offset:]
            for m in LOG_LINE.finditer(out):
                if m.group(2) == method and m.group(3) == target:
                    return out[:m.end() + 1]
            time.sleep(0.01)
        self.fail(f"no log line for {method} {target}:\n{self.server.stdout[offset:]}")

    def request(self, target, body=None, headers=None, method="POST"):
        offset = len(self.server.stdout)
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=TIMEOUT)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            headers_seen = {k.lower(): v for k, v in resp.getheaders()}
            status = resp.status
        finally:
            conn.close()
        return Reply(status, headers_seen, data, self.wait_log_line(offset, method, target))

    def post_json(self, target, body, content_type="application/json"):
        return self.request(target, body=body.encode() if isinstance(body, str) else body,
                            headers={"Content-Type": content_type})

    def assert_empty_200(self, reply):
        self.assertEqual(reply.status, 200, reply.output)
        self.assertEqual(reply.body, b"")
        self.assertEqual(reply.headers.get("content-length"), "0")
        self.assertEqual(reply.headers.get("content-type"), "text/html")
        self.assertEqual(reply.headers.get("x-powered-by"), "Skiff")

    def assert_failed(self, reply, message, type_name):
        """A 500 answer whose log holds exactly this exception line."""
        self.assertEqual(reply.status, 500, reply.output)
        self.assertEqual(reply.headers.get("content-type"), "text/html")
        self.assertIn(f"\nException: {message} ({type_name})\n", "\n" + reply.output)

    def assert_three_lines(self, reply, name, query_text, body_text):
        self.assertTrue(reply.output.startswith(f"{name}\n{query_text}\n{body_text}\n"), reply.output)

    def strategy_output(self, reply, name, query_text="{}", body_text="{}"):
        """What the endpoint echoed: between the three lines and the log line."""
        self.assert_three_lines(reply, name, query_text, body_text)
        head = len(f"{name}\n{query_text}\n{body_text}\n")
        last = reply.output.rstrip("\n").rfind("\n") + 1
        return reply.output[head:last]


class ArgumentTexts(EndpointCase):
    def test_no_query_and_no_body(self):
        files = self.recorder()
        reply = self.request("/record")
        self.assert_empty_200(reply)
        self.assertEqual(self.arguments(files), ("{}", "{}"))
        # The three lines, one empty line for the end of the (empty) output, the log line.
        self.assertRegex(reply.output, r"^record\n\{\}\n\{\}\n\n\S+ \S+ UTC 200 POST /record \S+\n$")

    def test_texts_the_strategy_receives(self):
        json_type = "application/json"
        # (label, query string, body, Content-Type, expected body text, expected query text)
        cases = [
            ("spec example", "x=ABC&y=14&y=20", '{"n": 1000, "r": 0.020, "tags": ["a", "b"]}', json_type,
             '{"n":1000,"r":0.02,"tags":["a","b"]}', '{"x":"ABC","y":"20"}'),
            ("last value wins at the first place", "b=1&a=2&b=3&c=&d", None, None,
             "{}", '{"b":"3","a":"2","c":"","d":""}'),
            ("; separates, + and %XX decode, bad % kept", "a+b=%41%4;c=x=y&&%3D=%26", None, None,
             "{}", '{"a b":"A%4","c":"x=y","=":"&"}'),
            ("names decode before they are merged", "a=1&%61=2&b%20=3&b+=4", None, None,
             "{}", '{"a":"2","b ":"4"}'),
            ("query values escaped", "t=%09%01%22%5C%7F%1B", None, None,
             "{}", '{"t":"\\t\\u0001\\"\\\\\\u007f\\u001b"}'),
            ("array body", "", '[1,"a"]', json_type, '{"_json":[1,"a"]}', "{}"),
            ("empty array body", "", " [] ", json_type, '{"_json":[]}', "{}"),
            ("string body", "", '"x"', json_type, "{}", "{}"),
            ("number body", "", "5", json_type, "{}", "{}"),
            ("true body", "", "true", json_type, "{}", "{}"),
            ("null body", "", "null", json_type, "{}", "{}"),
            ("charset suffix qualifies", "", '{"k": 1}', json_type + "; charset=utf-8", '{"k":1}', "{}"),
            # Not read at all: a malformed body would fail if it were parsed.
            ("text/plain not read", "", '{"k": 1', "text/plain", "{}", "{}"),
            ("Application/JSON not read", "", '{"k": 1', "Application/JSON", "{}", "{}"),
            ("no Content-Type not read", "", '{"k": 1', None, "{}", "{}"),
            ("repeated member: first place, last value", "", '{"a":1,"b":2,"a":3}', json_type,
             '{"a":3,"b":2}', "{}"),
            ("whitespace around the value", "", ' \n\t{ "k" : [ 1 , { } ] }\r\n ', json_type, '{"k":[1,{}]}', "{}"),
            ("number forms", "",
             '{"a":0.020,"b":1e20,"c":2.0,"d":-0.0,"e":0.0,"f":100.0,"g":0.001,"h":0.5,"i":1.5,'
             '"j":0.0001,"k":0.00001,"l":1.5e-7,"m":1e14,"n":1e15,"o":-2.5E3,"p":123456.789e3,'
             '"q":1.7976931348623157e308,"r":5e-324,"s":0.1,"t":3.0e0}', json_type,
             '{"a":0.02,"b":1.0e+20,"c":2.0,"d":-0.0,"e":0.0,"f":100.0,"g":0.001,"h":0.5,"i":1.5,'
             '"j":0.0001,"k":1.0e-5,"l":1.5e-7,"m":100000000000000.0,"n":1.0e+15,"o":-2500.0,'
             '"p":123456789.0,"q":1.7976931348623157e+308,"r":5.0e-324,"s":0.1,"t":3.0}', "{}"),
            ("big integers", "",
             '{"max":9223372036854775807,"min":-9223372036854775808,"zero":-0,"neg":-17}', json_type,
             '{"max":9223372036854775807,"min":-9223372036854775808,"zero":0,"neg":-17}', "{}"),
            ("escapes", "", '{"s":"tab\\there\\u0001 \\" \\\\ \\/ \\u00e9 \\u007f \\u001b \\b\\f\\n\\r"}', json_type,
             '{"s":"tab\\there\\u0001 \\" \\\\ / \u00e9 \\u007f \\u001b \\b\\f\\n\\r"}', "{}"),
            ("escaped member names", "", '{"a\\nb":{"c\\"":null,"d":[true,false]}}', json_type,
             '{"a\\nb":{"c\\"":null,"d":[true,false]}}', "{}"),
            ("object body nested 99 deep", "", '{"a":' + "[" * 98 + "]" * 98 + "}", json_type,
             '{"a":' + "[" * 98 + "]" * 98 + "}", "{}"),
            ("array body nested 98 deep", "", "[" * 98 + "]" * 98, json_type,
             '{"_json":' + "[" * 98 + "]" * 98 + "}", "{}"),
        ]
        files = self.recorder()
        for label, query, body, content_type, body_text, query_text in cases:
            with self.subTest(label):
                target = "/record" + ("?" + query if query else "")
                headers = {"Content-Type": content_type} if content_type else {}
                reply = self.request(target, body=body.encode() if body is not None else None, headers=headers)
                self.assert_empty_200(reply)
                self.assert_three_lines(reply, "record", query_text, body_text)
                self.assertEqual(self.arguments(files), (body_text, query_text), f"{label}: {target} {body!r}")

    def test_unread_body_is_not_taken_for_the_next_request(self):
        marker = os.path.join(self.out, "smuggled-ran")
        self.strategy("smuggled", f"touch '{marker}'\n")
        files = self.recorder()
        inner = b"POST /smuggled HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
        offset = len(self.server.stdout)
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=TIMEOUT)
        try:
            for query in ["first=1", "second=2"]:
                conn.request("POST", "/record?" + query, body=inner, headers={"Content-Type": "text/plain"})
                response = conn.getresponse()
                response.read()
                self.assertEqual(response.status, 200)
                self.assertEqual(self.arguments(files), ("{}", '{"%s":"%s"}' % tuple(query.split("="))))
        finally:
            conn.close()
        self.wait_log_line(offset, "POST", "/record?second=2")
        self.assertFalse(os.path.exists(marker), "the unread body was served as a request")

    def test_parameter_failures_print_nothing_and_start_nothing(self):
        # (label, body, message, type)
        cases = [
            ("object body nested 100 deep", '{"a":' + "[" * 99 + "]" * 99 + "}",
             "Nesting of 100 is too deep", "JSON::Error"),
            ("array body nested 99 deep", "[" * 99 + "]" * 99, "Nesting of 100 is too deep", "JSON::Error"),
            ("512 deep: read, then refused by the writer", "[" * 512 + "]" * 512,
             "Nesting of 100 is too deep", "JSON::Error"),
            ("513 deep: refused by the reader", "[" * 513 + "]" * 513,
             "Nesting of 513 is too deep at line 1, column 513", "JSON::ParseException"),
            ("Int64 above the range", '{"n":9223372036854775808}', "Invalid Int64: 9223372036854775808",
             "ArgumentError"),
            ("twenty digits", '{"n":[99999999999999999999]}', "Invalid Int64: 99999999999999999999",
             "ArgumentError"),
            ("Int64 below the range", '{"n":-9223372036854775809}', "Invalid Int64: -9223372036854775809",
             "ArgumentError"),
            ("Float64 out of range", '{"n":1e400}', "Invalid Float64: 1e400", "ArgumentError"),
            ("negative Float64 out of range", '{"n":-1.5E+999}', "Invalid Float64: -1.5E+999", "ArgumentError"),
            ("second value after the first", '{"k":1} {}', None, "JSON::ParseException"),
            ("malformed", '{"k":', None, "JSON::ParseException"),
        ]
        marker = os.path.join(self.out, "started")
        self.strategy("guarded", f"touch '{marker}'\n")
        for label, body, message, type_name in cases:
            with self.subTest(label):
                reply = self.post_json("/guarded", body)
                self.assertEqual(reply.status, 500, reply.output)
                self.assertEqual(reply.headers.get("content-type"), "text/html")
                # Nothing printed before the exception line, nothing started.
                self.assertTrue(reply.output.startswith("Exception: "), reply.output)
                first = reply.output.split("\n", 1)[0]
                if message is None:
                    self.assertRegex(first, r" at line \d+, column \d+ \(" + re.escape(type_name) + r"\)$")
                else:
                    self.assertEqual(first, f"Exception: {message} ({type_name})")
                    # The developer page names the error.
                    self.assertIn(html.escape(message).encode(), reply.body)
                self.assertFalse(os.path.exists(marker), label)


class StrategyNames(EndpointCase):
    def test_percent_decoded_name_with_plus_kept(self):
        for name, target in [("my strategy", "/my%20strategy"), ("a+b", "/a+b"), ("c+d e", "/c%2Bd%20e"),
                             ("100%", "/100%"), ("x%41", "/x%2541"), ("\u00e9t\u00e9", "/%C3%A9t%c3%a9"),
                             ("line\nbreak", "/line%0Abreak")]:
            with self.subTest(name):
                files = self.recorder(name)
                reply = self.request(target + "?q=1")
                self.assert_empty_200(reply)
                self.assert_three_lines(reply, name, '{"q":"1"}', "{}")
                self.assertEqual(self.arguments(files), ("{}", '{"q":"1"}'))

    def test_trailing_slash_runs_the_strategy(self):
        files = self.recorder("abc")
        reply = self.request("/abc/")
        self.assert_empty_200(reply)
        self.assert_three_lines(reply, "abc", "{}", "{}")
        self.assertTrue(os.path.exists(files[0]))

    def test_only_post_reaches_the_endpoint(self):
        marker = os.path.join(self.out, "abc-ran")
        self.strategy("abc", f"touch '{marker}'\n")
        for method in ["GET", "HEAD", "PUT"]:
            with self.subTest(method):
                reply = self.request("/abc", method=method)
                self.assertEqual(reply.status, 404)
                if method != "HEAD":
                    self.assertIn(b"Skiff doesn't know this way.", reply.body)
                self.assertFalse(os.path.exists(marker))

    def test_lower_case_method_finds_the_route(self):
        files = self.recorder("lower")
        offset = len(self.server.stdout)
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=TIMEOUT) as s:
            s.sendall(b"post /lower?z=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer)
        self.wait_log_line(offset, "post", "/lower?z=1")
        self.assertEqual(self.arguments(files), ("{}", '{"z":"1"}'))

    def refused(self, target, shown_command):
        """The name names no strategy: the not-found error, and the file next door is never run."""
        marker = os.path.join(self.out, "escaped")
        if os.path.exists(marker):
            os.remove(marker)
        reply = self.request(target)
        self.assert_failed(reply, f"Error executing process: '{shown_command}': No such file or directory",
                           "File::NotFoundError")
        self.assertFalse(os.path.exists(marker), "a refused name ran a file")
        return reply

    def test_names_that_leave_the_directory_are_refused(self):
        marker = os.path.join(self.out, "escaped")
        # Executables a refused name would reach if it were used as it stands.
        self.strategy("x", f"touch '{marker}'\n", directory=self.root)
        self.strategy("x", f"touch '{marker}'\n")
        reply = self.refused("/..%2Fx", self.dir + "/../x")
        self.assert_three_lines(reply, "../x", "{}", "{}")
        self.refused("/..%2F..%2F" + os.path.basename(self.root) + "%2Fx",
                     self.dir + "/../../" + os.path.basename(self.root) + "/x")
        self.refused("/%2E%2E", self.dir + "/..")
        self.refused("/x%2F", self.dir + "/x/")

    def test_nul_byte_in_name_is_refused(self):
        marker = os.path.join(self.out, "escaped")
        # execvp would stop reading the name at the NUL and run "x".
        self.strategy("x", f"touch '{marker}'\n")
        reply = self.refused("/x%00y", self.dir + "/x\\u0000y")
        self.assert_three_lines(reply, "x\0y", "{}", "{}")


class StartFailures(EndpointCase):
    def test_missing_file(self):
        reply = self.request("/missing?a=1")
        self.assert_failed(reply, f"Error executing process: '{self.dir}/missing': No such file or directory",
                           "File::NotFoundError")
        # The three lines come first, then the exception.
        self.assertTrue(reply.output.startswith('missing\n{"a":"1"}\n{}\nException: '), reply.output)

    def test_unprintable_bytes_shown_escaped(self):
        # (target, command as the message shows it)
        cases = [
            ("/a%0Ab", self.dir + "/a\\nb"),
            ("/t%09%01%7F", self.dir + "/t\\t\\u0001\\u007F"),
            ("/bad%FF", self.dir + "/bad\\xFF"),
            ("/%C3%A9t%C3%A9-missing", self.dir + "/\u00e9t\u00e9-missing"),
        ]
        for target, shown in cases:
            with self.subTest(target):
                reply = self.request(target)
                self.assert_failed(reply, f"Error executing process: '{shown}': No such file or directory",
                                   "File::NotFoundError")

    def test_argument_list_too_long(self):
        # Refused before the start: exec would fail with "Argument list too long".
        files = self.recorder("huge")
        body = '{"s":"' + "x" * 300000 + '"}'
        reply = self.post_json("/huge", body)
        self.assertEqual(reply.status, 413, reply.output)
        self.assertIn(b"300008 bytes", reply.body)
        self.assertTrue(reply.output.startswith("huge\n{}\n" + body + "\nStrategy 'huge': "))
        self.assertNotIn("Exception: ", reply.output)
        self.assertFalse(os.path.exists(files[0]))

    def test_large_arguments_within_the_limit(self):
        files = self.recorder("large")
        members = ",".join(f'"k{i}":[{i},"{"v" * 50}",{i}.5]' for i in range(1500))
        body = "{" + members + "}"
        query = "&".join(f"q{i}={i}" for i in range(500))
        reply = self.post_json("/large?" + query, body)
        self.assert_empty_200(reply)
        self.assertEqual(self.arguments(files),
                         (body, "{" + ",".join(f'"q{i}":"{i}"' for i in range(500)) + "}"))

    def test_not_executable(self):
        self.strategy("plain", "exit 0\n", mode=0o644)
        reply = self.request("/plain")
        self.assert_failed(reply, f"Error executing process: '{self.dir}/plain': Permission denied",
                           "File::AccessDeniedError")
        self.assertTrue(reply.output.startswith("plain\n{}\n{}\nException: "), reply.output)

    def test_directory(self):
        os.makedirs(os.path.join(self.dir, "folder"), exist_ok=True)
        reply = self.request("/folder")
        self.assert_failed(reply, f"Error executing process: '{self.dir}/folder': Permission denied",
                           "File::AccessDeniedError")

    def test_script_without_interpreter_line_runs_under_sh(self):
        marker = os.path.join(self.out, "bare-ran")
        support.write_strategy(self.dir, "bare", f"echo bare\ntouch '{marker}'\n")
        reply = self.request("/bare")
        self.assert_empty_200(reply)
        self.assertEqual(self.strategy_output(reply, "bare"), "bare\n\n")
        self.assertTrue(os.path.exists(marker))

    def test_empty_executable_runs_as_an_empty_script(self):
        support.write_strategy(self.dir, "empty", "")
        reply = self.request("/empty")
        self.assert_empty_200(reply)
        self.assertEqual(self.strategy_output(reply, "empty"), "\n")


class OutputAndExit(EndpointCase):
    def test_exit_status_is_not_examined(self):
        for status in [0, 1, 77]:
            with self.subTest(status):
                self.strategy("exits", f"echo before\nexit {status}\n")
                reply = self.request("/exits")
                self.assert_empty_200(reply)
                self.assertEqual(self.strategy_output(reply, "exits"), "before\n\n")

    def test_killed_by_a_signal(self):
        self.strategy("killed", "echo before\nkill -KILL $$\n")
        reply = self.request("/killed")
        self.assert_empty_200(reply)
        self.assertEqual(self.strategy_output(reply, "killed"), "before\n\n")

    def test_line_forms(self):
        # CRLF loses the CR; a lone CR inside a line stays; a last line without LF is a line.
        self.strategy("lines", r"printf 'a\r\nb\rc\n\n\r\nlast\r'" + "\n")
        reply = self.request("/lines")
        self.assert_empty_200(reply)
        self.assertEqual(self.strategy_output(reply, "lines"), "a\nb\rc\n\n\nlast\r\n\n")

    def gate(self, name):
        """A path, and shell lines that wait (20 s at most) until the test creates it."""
        path = os.path.join(self.out, name)
        if os.path.exists(path):
            os.remove(path)
        return path, f"i=0\nwhile [ ! -e '{path}' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"

    def test_line_shown_while_the_strategy_runs(self):
        gate, wait = self.gate("slow-gate")
        self.strategy("slow", "echo one\n" + wait + "echo two\n")
        offset = len(self.server.stdout)
        done = threading.Event()
        result = {}

        def send():
            result["reply"] = self.request("/slow")
            done.set()

        sender = threading.Thread(target=send)
        sender.start()
        try:
            self.server.wait_for_output("slow\n{}\n{}\none\n", start=offset)
            self.assertFalse(done.is_set(), "answered before the strategy ended")
            self.assertNotIn("two", self.server.stdout[offset:])
        finally:
            open(gate, "w").close()
        sender.join(TIMEOUT)
        self.assertTrue(done.is_set())
        reply = result["reply"]
        self.assert_empty_200(reply)
        self.assertEqual(self.strategy_output(reply, "slow"), "one\ntwo\n\n")

    def test_many_lines_right_before_exit_all_echoed(self):
        self.strategy("many", "seq 1 20000\n")
        reply = self.request("/many")
        self.assert_empty_200(reply)
        expected = "".join(f"{i}\n" for i in range(1, 20001)) + "\n"
        self.assertEqual(self.strategy_output(reply, "many"), expected)

    def test_long_line(self):
        self.strategy("wide", "head -c 3000000 /dev/zero | tr '\\0' w\necho\necho after\n")
        reply = self.request("/wide")
        self.assert_empty_200(reply)
        self.assertEqual(self.strategy_output(reply, "wide"), "w" * 3000000 + "\nafter\n\n")

    def test_closed_output_does_not_spin(self):
        gate, wait = self.gate("quiet-gate")
        self.strategy("quiet", "echo out\nexec 1>&-\n" + wait)
        offset = len(self.server.stdout)
        result = {}
        sender = threading.Thread(target=lambda: result.update(reply=self.request("/quiet")))
        sender.start()
        try:
            # Its output has ended while it still runs: one second of the server waiting for it.
            self.server.wait_for_output("quiet\n{}\n{}\nout\n\n", start=offset)
            before = cpu_ticks(self.server.proc.pid)
            time.sleep(1.0)
            after = cpu_ticks(self.server.proc.pid)
            self.assertFalse("reply" in result, "answered before the strategy ended")
        finally:
            open(gate, "w").close()
        sender.join(TIMEOUT)
        reply = result["reply"]
        self.assert_empty_200(reply)
        # 100 ticks would be a core kept busy for the second.
        self.assertLessEqual(after - before, 3, "server used CPU while the strategy slept")
        self.assertEqual(self.strategy_output(reply, "quiet"), "out\n\n")

    def test_slow_strategies_overlap(self):
        # Each run waits (10 s at most) until the other has started: only runs side by side meet.
        meeting = os.path.join(self.out, "meeting")
        shutil.rmtree(meeting, ignore_errors=True)
        os.mkdir(meeting)
        self.strategy("meet", f'touch "{meeting}/$$"\ni=0\n'
                              f'while set -- "{meeting}"/*; [ $# -lt 2 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n'
                              f'echo $# > "{meeting}.$$"\n')
        replies = []
        threads = [threading.Thread(target=lambda n=n: replies.append(self.request(f"/meet?n={n}")))
                   for n in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TIMEOUT)
        self.assertEqual([r.status for r in replies], [200, 200])
        seen = []
        for name in os.listdir(self.out):
            if name.startswith("meeting."):
                with open(os.path.join(self.out, name)) as f:
                    seen.append(int(f.read()))
                os.remove(os.path.join(self.out, name))
        self.assertEqual(seen, [2, 2], "strategies ran one after the other")


class StuckChildren(EndpointCase):
    def test_reading_standard_input_to_its_end(self):
        self.strategy("reader", "cat > /dev/null\necho read\n")
        reply = self.request("/reader")
        self.assert_empty_200(reply)
        self.assertEqual(self.strategy_output(reply, "reader"), "read\n\n")

    def test_megabyte_on_standard_error(self):
        self.strategy("chatty", "yes 'error line of a chatty strategy' | head -c 1048576 >&2\necho done\n")
        before = len(self.server.stderr)
        reply = self.request("/chatty")
        self.assert_empty_200(reply)
        self.assertEqual(self.strategy_output(reply, "chatty"), "done\n\n")
        # Its error lines went to the server's standard error.
        deadline = time.time() + 5
        while len(self.server.stderr) - before < 1048576 and time.time() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(len(self.server.stderr) - before, 1048576)

    def test_grandchild_holding_output_does_not_hold_the_request(self):
        self.strategy("parent", "sleep 4 &\necho parent\n")
        start = time.monotonic()
        reply = self.request("/parent")
        self.assert_empty_200(reply)
        self.assertLess(time.monotonic() - start, 2.5, "the request waited for the grandchild")
        self.assertEqual(self.strategy_output(reply, "parent"), "parent\n\n")

    def test_only_standard_descriptors_inherited(self):
        listing = os.path.join(self.out, "fds")
        # ls opens /proc/self/fd itself: with only 0, 1 and 2 inherited that is 3.
        self.strategy("fds", f"exec ls /proc/self/fd > '{listing}'\n")
        # An open keep-alive connection of another client must not leak either.
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=TIMEOUT):
            reply = self.request("/fds")
        self.assert_empty_200(reply)
        with open(listing) as f:
            self.assertEqual(sorted(f.read().split()), ["0", "1", "2", "3"])

    def test_no_descriptor_left_behind(self):
        fd_dir = f"/proc/{self.server.proc.pid}/fd"
        self.strategy("fine", "echo fine\n")
        self.strategy("fails", "echo failing >&2\nexit 1\n")
        self.strategy("forks", "sleep 1 &\necho forked\n")
        self.strategy("unrunnable", "exit 0\n", mode=0o644)
        self.request("/fine")  # the server's own lazily opened descriptors first
        self.request("/missing")  # and the symbolising helper's, kept after the first error
        before = len(os.listdir(fd_dir))
        for _ in range(3):
            for target in ["/fine", "/fails", "/forks", "/unrunnable", "/missing"]:
                self.request(target)
            self.post_json("/fine", '{"s":"' + "x" * 300000 + '"}')  # too long to start
        deadline = time.time() + 5
        while len(os.listdir(fd_dir)) > before and time.time() < deadline:
            time.sleep(0.05)
        self.assertLessEqual(len(os.listdir(fd_dir)), before, sorted(os.listdir(fd_dir)))

    def test_grandchild_writing_on_does_not_hold_the_request(self):
        # The grandchild writes without pause for 3 s after the strategy has gone.
        self.strategy("spawner", "timeout 3 sh -c 'while :; do echo spam; done' &\necho parent\nsleep 0.2\n")
        start = time.monotonic()
        reply = self.request("/spawner")
        self.assert_empty_200(reply)
        self.assertLess(time.monotonic() - start, 2.5, "the request waited for the grandchild")
        echoed = self.strategy_output(reply, "spawner")
        self.assertTrue(echoed.endswith("\n\n"))
        self.assertEqual(set(echoed.split("\n")) - {"parent", "spam", ""}, set(), echoed[:200])

    def test_busy_strategy_does_not_starve_other_requests(self):
        # The flood writes without pause until the quick request has been answered:
        # a server that serves it only after the flood's end never answers it.
        release = os.path.join(self.root, "release-flood")
        self.strategy("flood", f"while [ ! -e {release} ]; do seq 1 20000; done\necho flood-end\n")
        self.strategy("quick", "echo quick\n")
        self.addCleanup(lambda: open(release, "w").close())  # ends the flood whatever happens
        result = {}
        flood = threading.Thread(target=lambda: result.update(flood=self.request("/flood")))
        offset = len(self.server.stdout)
        flood.start()
        # Once the flood is being echoed, a quick request still gets through.
        self.server.wait_for_output("\n20000\n", timeout=10, start=offset)
        quick = self.request("/quick")
        self.assertNotIn("flood-end", self.server.stdout[offset:])
        open(release, "w").close()
        flood.join(TIMEOUT)
        self.assert_empty_200(quick)
        self.assertEqual(result["flood"].status, 200)
        self.assertIn("\nflood-end\n", self.server.stdout[offset:])

    def test_client_that_leaves_does_not_stop_the_strategy(self):
        self.strategy("lasting", "echo started\nsleep 1\necho finished\n")
        offset = len(self.server.stdout)
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=TIMEOUT)
        s.sendall(b"POST /lasting HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
        self.server.wait_for_output("lasting\n{}\n{}\nstarted\n", timeout=10, start=offset)
        s.close()
        self.wait_log_line(offset, "POST", "/lasting")
        self.assertIn("lasting\n{}\n{}\nstarted\nfinished\n\n", self.server.stdout[offset:])


class ServerSurroundings(EndpointCase):
    """A strategy runs in the server's environment and working directory, with
    default signal handling, also when the server was started without a
    standard input (so its own descriptors start at 0)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.temp_strategies()
        cls.root = cls.tmp.name
        cls.dir = os.path.join(cls.root, "strategies")
        cls.out = os.path.join(cls.root, "out")
        os.mkdir(cls.dir)
        os.mkdir(cls.out)
        wrapper = support.write_strategy(cls.root, "no-stdin", '#!/bin/sh\nexec "$E2E_REAL_SERVER" "$@" <&-\n')
        cls.server = support.Server(cls.dir, cwd=cls.out, program=wrapper,
                                    env={"E2E_REAL_SERVER": support.SERVER, "E2E_MARK": "a b\tc"})

    def test_environment_directory_and_descriptors(self):
        self.strategy("where", 'pwd\nprintf "%s\\n" "$E2E_MARK"\nls /proc/self/fd | tr "\\n" " "\necho\n'
                      "cat; echo stdin-ended\n")
        reply = self.request("/where")
        self.assert_empty_200(reply)
        self.assertEqual(self.strategy_output(reply, "where"), f"{self.out}\na b\tc\n0 1 2 3 \nstdin-ended\n\n")

    def test_default_signal_handling(self):
        self.strategy("signals", "grep -E '^Sig(Blk|Ign):' /proc/self/status\n")
        reply = self.request("/signals")
        self.assert_empty_200(reply)
        masks = dict(line.split(":\t") for line in self.strategy_output(reply, "signals").split("\n") if line)
        self.assertEqual(int(masks["SigBlk"], 16), 0, masks)
        # Signals 32 and 33 are glibc's own (thread cancellation, setxid): its
        # posix_spawn leaves them ignored, and glibc programs reinstall them.
        glibc_internal = (1 << 31) | (1 << 32)
        self.assertEqual(int(masks["SigIgn"], 16) & ~glibc_internal, 0, masks)

class LogReaderGone(unittest.TestCase):
    """The reader of the server's standard output goes away (a log pipe whose
    reader ended): printing fails from then on, but the service must go on
    answering rather than die of SIGPIPE."""

    def test_server_survives_a_closed_log_pipe(self):
        with support.temp_strategies() as directory:
            support.write_strategy(directory, "talk", "#!/bin/sh\necho hi\n")
            with support.Server(directory, close_stdout_when_ready=True) as server:
                statuses = []
                # Each request prints before it is answered: a server killed by
                # the closed pipe fails the first one.
                for _ in range(2):
                    try:
                        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=TIMEOUT)
                        conn.request("POST", "/talk")
                        statuses.append(conn.getresponse().status)
                        conn.close()
                    except (ConnectionError, http.client.HTTPException) as e:
                        statuses.append(type(e).__name__)
                self.assertIsNone(server.proc.poll(), f"server ended with {server.proc.returncode}; answers: {statuses}")
                self.assertTrue(all(status in (200, 500) for status in statuses), statuses)
                self.assertEqual(support.zombies_of(server.pid), [])

if __name__ == "__main__":
    unittest.main()
