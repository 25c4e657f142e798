"""Hostile requests over raw sockets: ambiguous framing, bad chunks, header
injection, over-long lines and bodies, and traversal attempts on the public
folder. Each gets its status, no strategy runs because of one, nothing the
client sent turns up as a header of the answer, and no byte from outside the
public folder is ever served."""
import os
import re
import secrets
import tempfile
import unittest

import stress_support as st

CANARY = "canary-" + secrets.token_hex(16)
JSON_POST = b"POST /hello HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"


def chunked_post(chunks):
    return JSON_POST + b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunks


def get(target, extra=b""):
    return b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + b"\r\n"


def header_names(response):
    head = response.split(b"\r\n\r\n", 1)[0]
    return [line.split(b":", 1)[0].strip().lower() for line in head.split(b"\r\n")[1:]]


class HostileRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="stress-hostile-")
        root = cls.root = cls.tmp.name
        os.makedirs(os.path.join(root, "public", "sub"))
        os.mkdir(os.path.join(root, "strategies"))
        with open(os.path.join(root, "public", "sub", "file.txt"), "w") as f:
            f.write("public file\n")
        # Outside the public folder: never to be served.
        with open(os.path.join(root, "secret.txt"), "w") as f:
            f.write(CANARY + "\n")
        # Every run of a strategy shows as a "ran" line: a smuggled request would too.
        st.strategy(os.path.join(root, "strategies"), "hello", 'echo "ran $1"\n')
        cls.server = st.Server(os.path.join(root, "strategies"), cwd=root)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def setUp(self):
        self.start = self.server.line_count()

    def tearDown(self):
        self.assertTrue(self.server.alive(), "server died:\n" + self.server.stderr)
        ran = [line for line in self.server.lines(self.start) if line.startswith("ran ")]
        self.assertEqual(ran, [], "a hostile request ran a strategy")

    def assert_statuses(self, cases):
        """cases: (label, raw request, expected status); the request is refused
        or answered and the connection closed."""
        for label, raw, expected in cases:
            with self.subTest(label):
                response = st.exchange(self.server.port, raw)
                self.assertEqual(st.status_of(response), expected, f"{label}: {response[:300]!r}")

    def test_ambiguous_framing_is_refused(self):
        # A valid JSON body and a trailing request: "hello" runs if either framing is believed.
        body = b"2\r\n{}\r\n0\r\n\r\n"
        smuggled = b"POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
        self.assert_statuses([
            ("Content-Length and Transfer-Encoding",
             JSON_POST + b"Content-Length: 12\r\nTransfer-Encoding: chunked\r\n\r\n" + body + smuggled, 400),
            ("Transfer-Encoding and Content-Length",
             JSON_POST + b"Transfer-Encoding: chunked\r\nContent-Length: 60\r\n\r\n" + body + smuggled, 400),
            ("two different Content-Lengths",
             JSON_POST + b"Content-Length: 2\r\nContent-Length: 60\r\n\r\n{}" + smuggled, 400),
            ("two equal Content-Lengths", JSON_POST + b"Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400),
            ("Content-Length list of different values",
             JSON_POST + b"Content-Length: 2, 60\r\n\r\n{}" + smuggled, 400),
            ("negative Content-Length", JSON_POST + b"Content-Length: -1\r\n\r\n{}", 400),
            ("Content-Length with sign", JSON_POST + b"Content-Length: +2\r\n\r\n{}", 400),
            ("Content-Length overflowing 64 bits",
             JSON_POST + b"Content-Length: 18446744073709551617\r\n\r\n{}", 400),
            # Without chunked last a request's body length is unknown (RFC 9112 6.3).
            ("Transfer-Encoding not ending in chunked",
             JSON_POST + b"Transfer-Encoding: chunked, gzip\r\n\r\n" + body + smuggled, 400),
            ("Transfer-Encoding gzip", JSON_POST + b"Transfer-Encoding: gzip\r\n\r\n" + body + smuggled, 400),
            ("Transfer-Encoding identity",
             JSON_POST + b"Transfer-Encoding: identity\r\n\r\n" + body + smuggled, 400),
            ("two Transfer-Encoding fields",
             JSON_POST + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + body + smuggled, 400),
            ("space before the colon of Transfer-Encoding",
             JSON_POST + b"Transfer-Encoding : chunked\r\n\r\n" + body + smuggled, 400),
            # A folded framing field is what a front end and this server could read differently.
            ("folded Transfer-Encoding",
             JSON_POST + b"Transfer-Encoding:\r\n chunked\r\n\r\n" + body + smuggled, 400),
        ])

    def test_bad_chunks_are_refused(self):
        self.assert_statuses([
            ("size not hex", chunked_post(b"zz\r\n{}\r\n0\r\n\r\n"), 400),
            ("negative size", chunked_post(b"-2\r\n{}\r\n0\r\n\r\n"), 400),
            ("0x prefix", chunked_post(b"0x2\r\n{}\r\n0\r\n\r\n"), 400),
            ("size overflowing 64 bits", chunked_post(b"10000000000000002\r\n{}\r\n0\r\n\r\n"), 400),
            ("empty size line", chunked_post(b"\r\n{}\r\n0\r\n\r\n"), 400),
            ("size with a space inside", chunked_post(b"1 1\r\n{}\r\n0\r\n\r\n"), 400),
            ("more data than the size", chunked_post(b"1\r\n{}\r\n0\r\n\r\n"), 400),
            ("no line end after the data", chunked_post(b"2\r\n{}XX0\r\n\r\n"), 400),
            ("bare LF after the size", chunked_post(b"2\n{}\r\n0\r\n\r\n"), 400),
        ])

    def test_header_injection_is_refused(self):
        line = b"GET /sub/file.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        cases = [
            ("CR inside a value", line + b"X-A: a\rInjected: yes\r\n\r\n", 400),
            ("LF inside a value", line + b"X-A: a\nInjected: yes\r\n\r\n", 400),
            ("obs-fold", line + b"X-A: a\r\n Injected: yes\r\n\r\n", 400),
            ("obs-fold with a tab", line + b"X-A: a\r\n\tInjected: yes\r\n\r\n", 400),
            ("NUL in a value", line + b"X-A: a\x00Injected: yes\r\n\r\n", 400),
            ("NUL in a name", line + b"X-\x00A: a\r\n\r\n", 400),
            ("space before the colon", line + b"Injected : yes\r\n\r\n", 400),
            ("CR in the request target", b"GET /sub/file.txt\rInjected: yes HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            ("NUL in the request target", b"GET /sub/\x00file.txt HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        ]
        for label, raw, expected in cases:
            with self.subTest(label):
                response = st.exchange(self.server.port, raw)
                self.assertEqual(st.status_of(response), expected, f"{label}: {response[:300]!r}")
                self.assertNotIn(b"injected", header_names(response), label)

    def test_request_data_reflected_in_headers_stays_encoded(self):
        # The redirect to the canonical path echoes the path in Location.
        response = st.exchange(self.server.port, get(b"/sub/../%0d%0aInjected:%20yes"))
        self.assertEqual(st.status_of(response), 302, response[:300])
        self.assertNotIn(b"injected", header_names(response))
        self.assertRegex(response, rb"\r\nLocation: /%0D%0AInjected[^\r\n]*\r\n")
        # A strategy name with a line break ends in an error page, not in a header.
        response = st.exchange(self.server.port, b"POST /%0d%0aInjected:%20yes HTTP/1.1\r\nHost: x\r\n"
                                                 b"Content-Length: 0\r\nConnection: close\r\n\r\n")
        self.assertEqual(st.status_of(response), 500, response[:300])
        self.assertNotIn(b"injected", header_names(response))

    def test_oversized_requests_are_refused(self):
        self.assert_statuses([
            ("request line over 8 KiB", get(b"/" + b"a" * 9000), 414),
            ("strategy name over 8 KiB",
             b"POST /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 414),
            ("headers over 16 KiB", get(b"/sub/file.txt", b"X-Big: " + b"b" * 20000 + b"\r\n"), 431),
            ("many headers over 16 KiB", get(b"/sub/file.txt", b"X-Many: 0123456789\r\n" * 1000), 431),
            # The head announces 2 MiB: refused before the body is read.
            ("2 MiB body announced",
             JSON_POST + b"Content-Length: 2097152\r\n\r\n" + b"[" * 65536, 413),
        ])

    def test_chunked_body_over_the_limit_is_refused(self):
        chunk = b"10000\r\n" + b" " * 0x10000 + b"\r\n"  # 64 KiB of JSON white space
        raw = chunked_post(b"2\r\n{}\r\n" + chunk * 32 + b"0\r\n\r\n")
        response = st.exchange(self.server.port, raw)
        self.assertEqual(st.status_of(response), 413, response[:300])

    def test_traversal_never_leaves_the_public_folder(self):
        root = self.root.encode()
        # (label, target, statuses along the redirects that follow)
        cases = [
            ("control: a public file", b"/sub/file.txt", [200]),
            ("plain dot-dot", b"/../secret.txt", [302, 404]),
            ("dot-dot below a folder", b"/sub/../../secret.txt", [302, 404]),
            ("encoded dots", b"/%2e%2e/secret.txt", [302, 404]),
            ("half-encoded dots", b"/.%2e/secret.txt", [302, 404]),
            ("encoded slash", b"/..%2fsecret.txt", [302, 404]),
            ("encoded dots and slash", b"/%2e%2e%2fsecret.txt", [302, 404]),
            ("encoded slashes below a folder", b"/sub/..%2f..%2fsecret.txt", [302, 404]),
            ("deep encoded climb", b"/sub/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd", [302, 404]),
            ("raw backslashes", b"/..\\secret.txt", [404]),
            ("encoded backslashes", b"/%5c..%5csecret.txt", [404]),
            ("encoded backslash after dots", b"/..%5csecret.txt", [404]),
            ("double encoding", b"/%252e%252e/secret.txt", [404]),
            ("double encoding with slash", b"/%252e%252e%252fsecret.txt", [404]),
            ("dot-dot-semicolon", b"/..;/secret.txt", [404]),
            ("overlong UTF-8 dots", b"/%c0%ae%c0%ae/secret.txt", [404]),
            ("no leading slash", b"../secret.txt", [302, 404]),
            ("absolute path of the canary", root + b"/secret.txt", [404]),
            ("double slash absolute path", b"/" + root + b"/secret.txt", [302, 404]),
            ("absolute form", b"http://127.0.0.1/../secret.txt", [302, 404]),
            ("NUL before dot-dot", b"/sub/%00/../../secret.txt", [400]),
        ]
        for label, target, expected in cases:
            with self.subTest(label):
                statuses = []
                served = b""
                for _ in range(4):
                    response = st.exchange(self.server.port, get(target))
                    statuses.append(st.status_of(response))
                    served += response
                    location = re.search(rb"\r\nLocation: ([^\r\n]+)", response)
                    if statuses[-1] != 302 or not location:
                        break
                    target = location.group(1)
                self.assertNotIn(CANARY.encode(), served, label)
                self.assertNotIn(b"root:x:0:0", served, label)
                self.assertEqual(statuses, expected, f"{label}: last answer {response[:300]!r}")
        self.assertIn("public file", st.exchange(self.server.port, get(b"/sub/file.txt")).decode())


if __name__ == "__main__":
    unittest.main()
