"""A run's output streamed to the client that asks for it (Accept:
text/event-stream), over real connections: events for output and error lines,
keep-alive comments, the exit event, the connection reused afterwards, TLS, a
slow reader, and clients that do not ask getting the plain answer unchanged."""
import http.client
import json
import os
import socket
import ssl
import subprocess
import threading
import time
import unittest

import support
from openapi import check_schema
from support import Server, settle, temp_strategies, write_strategy

STREAM = {"Accept": "text/event-stream"}


def parse_events(text):
    """SSE as a browser reads it: a list of (event, data) and the comments."""
    events, comments = [], []
    name, data = "message", []
    for line in text.replace("\r\n", "\n").replace("\r", "\n").split("\n"):
        if line == "":
            if data:
                events.append((name, "\n".join(data)))
            name, data = "message", []
        elif line.startswith(":"):
            comments.append(line[1:].strip())
        else:
            field, _, value = line.partition(":")
            value = value[1:] if value.startswith(" ") else value
            if field == "event":
                name = value
            elif field == "data":
                data.append(value)
    return events, comments


def stream(connection, target, headers=STREAM, body=None):
    connection.request("POST", target, body=body, headers=headers)
    answer = connection.getresponse()
    return answer, answer.read()


def raw_answer(port, request):
    """The bytes of one answer to `request`, sent on a fresh connection that
    the client half-closes afterwards."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(request)
        sock.shutdown(socket.SHUT_WR)
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    return data


class Streams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = temp_strategies()
        d = cls.dir = cls._tmp.name
        write_strategy(d, "lines", "#!/bin/sh\nprintf 'plain\\r\\nwith\\rcarriage\\n\\n\\377bad\\303\\251\\n'\n"
                                    "printf 'last without line feed'\n")
        write_strategy(d, "mixed", "#!/bin/sh\necho out1\necho err1 >&2\necho out2\necho err2 >&2\n")
        write_strategy(d, "exit3", "#!/bin/sh\necho bye\nexit 3\n")
        write_strategy(d, "killed", "#!/bin/sh\necho going\nkill -9 $$\n")
        write_strategy(d, "slow", "#!/bin/sh\necho started\nsleep 30\n")
        write_strategy(d, "quiet", "#!/bin/sh\nsleep 1\necho after the silence\n")
        write_strategy(d, "hello", "#!/bin/sh\necho hello\n")
        cls.server = Server(d, env={"STRATEGY_TIMEOUT": "2", "STRATEGY_KILL_GRACE": "1",
                                    "STRATEGY_STREAM_KEEPALIVE": "0.25"})

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls._tmp.cleanup()

    def connect(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        self.addCleanup(connection.close)
        return connection

    def exit_of(self, events):
        exits = [json.loads(data) for name, data in events if name == "exit"]
        self.assertEqual(len(exits), 1, events)
        self.assertEqual(events[-1][0], "exit", "the exit event comes last")
        check_schema("ExitEvent", exits[0])
        self.assertIsInstance(exits[0].pop("seconds"), (int, float))
        return exits[0]

    def test_events_of_output_lines_and_the_outcome(self):
        cases = [
            ("/lines", [("message", "plain"), ("message", "with\ncarriage"), ("message", ""),
                        ("message", "\ufffdbad\u00e9"), ("message", "last without line feed")], {"status": 0}),
            ("/exit3", [("message", "bye")], {"status": 3}),
            ("/killed", [("message", "going")], {"signal": 9}),
            ("/slow", [("message", "started")], {"timeout": True}),
        ]
        for target, lines, outcome in cases:
            with self.subTest(target=target):
                answer, body = stream(self.connect(), target)
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.getheader("Content-Type"), "text/event-stream")
                self.assertEqual(answer.getheader("Cache-Control"), "no-cache")
                self.assertEqual(answer.getheader("X-Accel-Buffering"), "no")
                self.assertEqual(answer.getheader("Transfer-Encoding"), "chunked")
                events, _ = parse_events(body.decode("utf-8"))
                self.assertEqual([e for e in events if e[0] != "exit"], lines)
                self.assertEqual(self.exit_of(events), outcome)

    def test_error_lines_are_events_of_their_own(self):
        answer, body = stream(self.connect(), "/mixed")
        events, _ = parse_events(body.decode())
        self.assertEqual([data for name, data in events if name == "message"], ["out1", "out2"])
        self.assertEqual([data for name, data in events if name == "stderr"], ["err1", "err2"])
        self.assertEqual(self.exit_of(events), {"status": 0})

    def test_the_echo_on_the_server_is_the_same_for_streamed_runs(self):
        start = self.server.line_count()
        stream(self.connect(), "/hello?x=1")
        end, _ = self.server.wait_log_line(start, "POST", "/hello?x=1")
        lines = self.server.lines(start, end)
        echo = ["hello", '{"x":"1"}', "{}", "hello", ""]
        self.assertTrue(any(lines[i:i + len(echo)] == echo for i in range(len(lines))), lines)

    def test_a_silence_gets_keep_alive_comments(self):
        answer, body = stream(self.connect(), "/quiet")
        events, comments = parse_events(body.decode())
        self.assertIn("keep-alive", comments)
        self.assertEqual(events[0], ("message", "after the silence"))

    def test_the_connection_serves_the_next_request_after_the_stream(self):
        connection = self.connect()
        for target in ["/hello", "/exit3"]:
            answer, body = stream(connection, target)
            self.assertEqual(answer.status, 200)
            self.assertFalse(answer.will_close)
        connection.request("POST", "/hello")
        answer = connection.getresponse()
        self.assertEqual((answer.status, answer.read()), (200, b""))

    def test_clients_that_do_not_ask_get_the_plain_answer_byte_for_byte(self):
        plain = raw_answer(self.server.port, b"POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
        for accept in [b"*/*", b"text/html", b"text/event-stream;q=0"]:
            with self.subTest(accept=accept):
                answer = raw_answer(self.server.port, b"POST /hello HTTP/1.1\r\nHost: x\r\nAccept: " + accept +
                                    b"\r\nContent-Length: 0\r\n\r\n")
                self.assertEqual(answer, plain)
        self.assertTrue(plain.startswith(b"HTTP/1.1 200 OK\r\n"), plain)
        self.assertIn(b"\r\nContent-Length: 0\r\n", plain)

    def test_failures_before_the_start_get_the_usual_answers(self):
        answer, body = stream(self.connect(), "/no-such-strategy")
        self.assertEqual(answer.status, 500)
        self.assertIn("text/html", answer.getheader("Content-Type"))
        answer, _ = stream(self.connect(), "/hello", headers=dict(STREAM, **{"Content-Type": "application/json"}),
                           body=b"{bad json")
        self.assertEqual(answer.status, 500, "a malformed body is refused before the start")


class SlowReader(unittest.TestCase):
    LINES = 400000  # about 6 MB of events: more than the kernel's socket buffers hold

    def test_a_slow_reader_loses_nothing_and_delays_nobody(self):
        with temp_strategies() as d:
            write_strategy(d, "flood", f"#!/bin/sh\nseq 1 {self.LINES}\n")
            write_strategy(d, "hello", "#!/bin/sh\necho hello\n")
            with Server(d) as server:
                sock = socket.socket()
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # a small window from the start
                sock.settimeout(30)
                sock.connect(("127.0.0.1", server.port))
                sock.sendall(b"POST /flood HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n"
                             b"Content-Length: 0\r\n\r\n")
                # While the stream waits for its reader, others are served.
                first = sock.recv(1024)
                self.assertTrue(first.startswith(b"HTTP/1.1 200 OK"), first)
                connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
                connection.request("POST", "/hello")
                self.assertEqual(connection.getresponse().status, 200)
                connection.close()
                # The run is held back, not finished, while the reader does not read
                # (unheld, it would end within milliseconds).
                self.assertFalse(settle(lambda: any("UTC 200 POST /flood" in line for line in server.lines()),
                                        timeout=1.0), "the run went on without its reader")
                # The reader reads on, with a window of the usual size.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
                data = first
                while not data.endswith(b"0\r\n\r\n"):
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                sock.close()
        body = data.split(b"\r\n\r\n", 1)[1]
        text = b"".join(chunk for chunk in dechunk(body)).decode()
        events, _ = parse_events(text)
        self.assertEqual([data for name, data in events if name == "message"],
                         [str(n) for n in range(1, self.LINES + 1)])


def dechunk(body):
    while body:
        size_line, _, rest = body.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            return
        yield rest[:size]
        body = rest[size + 2:]


class OverTls(unittest.TestCase):
    def test_a_stream_over_tls(self):
        with temp_strategies() as d:
            key, cert = os.path.join(d, "key.pem"), os.path.join(d, "cert.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                            "-days", "1", "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
            write_strategy(d, "ticks", "#!/bin/sh\nfor i in 1 2 3; do echo tick $i; done\necho oops >&2\n")
            with Server(d, args=["-b", "127.0.0.1", "-p", "0", "-s", "--ssl-key-file", key,
                                 "--ssl-cert-file", cert]) as server:
                port = int(server.stdout.split("https://127.0.0.1:")[1].split()[0])
                context = ssl.create_default_context(cafile=cert)
                context.check_hostname = False
                connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=30)
                answer, body = stream(connection, "/ticks")
                connection.close()
        events, _ = parse_events(body.decode())
        self.assertEqual(answer.status, 200)
        self.assertEqual([data for name, data in events if name == "message"], ["tick 1", "tick 2", "tick 3"])
        self.assertEqual([data for name, data in events if name == "stderr"], ["oops"])
        self.assertEqual(events[-1][0], "exit")


if __name__ == "__main__":
    unittest.main()
