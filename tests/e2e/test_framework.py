"""Framework features the strategy service does not use itself, through the
skiff_test_app program: websocket routes, filters, error blocks for a status a
route sets, and the completion of responses of several sizes."""
import base64
import hashlib
import http.client
import os
import re
import socket
import struct
import unittest

import support

APP = os.path.join(support.BUILD_DIR, "skiff_test_app")
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def http_request(port, method, path, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.msg, response.read()
    finally:
        conn.close()


def raw_exchange(port, text):
    """Sends a request as raw bytes; returns (status, headers dict with lower-case names, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(text.encode())
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
            head, sep, body = data.partition(b"\r\n\r\n")
            if sep:
                if head.startswith(b"HTTP/1.1 101 "):
                    break  # the connection now speaks WebSocket
                headers = parse_headers(head)
                length = headers.get("content-length")
                if length is not None and len(body) >= int(length):
                    break
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head else 0
    return status, parse_headers(head), body


def parse_headers(head):
    headers = {}
    for line in head.decode("latin-1").split("\r\n")[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return headers


class WebSocketClient:
    """A minimal RFC 6455 client: handshake, masked frames out, plain frames in."""

    def __init__(self, port, path="/echo"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {self.key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("connection closed during the handshake: %r" % self.buffer)
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        self.status_line = head.split(b"\r\n")[0].decode()
        self.headers = parse_headers(head)

    def expected_accept(self):
        return base64.b64encode(hashlib.sha1((self.key + WS_GUID).encode()).digest()).decode()

    def send_frame(self, opcode, payload):
        mask = os.urandom(4)
        header = bytes([0x80 | opcode])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        elif len(payload) < 65536:
            header += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
        else:
            header += bytes([0x80 | 127]) + struct.pack("!Q", len(payload))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("connection closed inside a frame")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_frame(self):
        """Returns (fin, opcode, payload); server frames must not be masked."""
        first, second = self._read(2)
        if second & 0x80:
            raise AssertionError("the server masked its frame")
        length = second & 0x7F
        if length == 126:
            length = struct.unpack("!H", self._read(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", self._read(8))[0]
        return bool(first & 0x80), first & 0x0F, self._read(length)

    def read_message(self):
        opcode, payload = None, b""
        while True:
            fin, op, data = self.read_frame()
            if op in (0x9, 0xA):  # ping / pong between fragments
                continue
            opcode = op if opcode is None else opcode
            payload += data
            if fin:
                return opcode, payload

    def close(self):
        self.send_frame(0x8, struct.pack("!H", 1000))
        opcode, payload = self.read_message()
        self.sock.close()
        return opcode, payload


class Framework(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(APP):
            raise unittest.SkipTest(f"{APP} not built (target skiff_test_app)")
        # skiff_test_app on a free port of 127.0.0.1.
        cls.app = support.Server(program=APP)

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    # --- websocket routes ---

    def test_websocket_echo(self):
        ws = WebSocketClient(self.app.port)
        self.assertEqual(ws.status_line, "HTTP/1.1 101 Switching Protocols")
        self.assertEqual(ws.headers.get("upgrade", "").lower(), "websocket")
        self.assertEqual(ws.headers.get("connection", "").lower(), "upgrade")
        self.assertEqual(ws.headers.get("sec-websocket-accept"), ws.expected_accept())
        for text in ("hello", "héllo wörld " * 20, "x" * 70000):
            ws.send_frame(0x1, text.encode())
            self.assertEqual(ws.read_message(), (0x1, text.encode()))
        ws.send_frame(0x2, b"\x00\x01\xff")
        self.assertEqual(ws.read_message(), (0x2, b"\x00\x01\xff"))
        opcode, payload = ws.close()
        self.assertEqual(opcode, 0x8)
        self.assertEqual(struct.unpack("!H", payload[:2])[0], 1000)

    def test_websocket_does_not_hold_up_other_requests(self):
        ws = WebSocketClient(self.app.port)
        try:
            self.assertEqual(http_request(self.app.port, "GET", "/small")[0], 200)
            ws.send_frame(0x1, b"still here")
            self.assertEqual(ws.read_message(), (0x1, b"still here"))
        finally:
            ws.close()

    def test_upgrade_header_spelling_and_connection_word(self):
        for upgrade, connection in (("WebSocket", "Upgrade"), ("WEBSOCKET", "keep-alive, Upgrade")):
            with self.subTest(upgrade=upgrade, connection=connection):
                key = base64.b64encode(os.urandom(16)).decode()
                status, headers, _ = raw_exchange(self.app.port, (
                    f"GET /echo HTTP/1.1\r\nHost: a\r\nUpgrade: {upgrade}\r\nConnection: {connection}\r\n"
                    f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"))
                self.assertEqual(status, 101)
                self.assertEqual(headers["sec-websocket-accept"],
                                 base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode())

    def test_wrong_version_gets_426(self):
        status, headers, _ = raw_exchange(self.app.port, (
            "GET /echo HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n"))
        self.assertEqual(status, 426)
        self.assertEqual(headers.get("sec-websocket-version"), "13")

    def test_missing_key_gets_400(self):
        status, _, _ = raw_exchange(self.app.port, (
            "GET /echo HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n"))
        self.assertEqual(status, 400)

    def test_requests_that_are_no_upgrade_pass_on_to_the_routes(self):
        # No HTTP route for /echo: a plain GET ends at the 404 page.
        status, _, body = http_request(self.app.port, "GET", "/echo")
        self.assertEqual(status, 404)
        self.assertIn(b"Skiff doesn't know this way.", body)
        # Connection without the word Upgrade: no upgrade request.
        status, _, _ = raw_exchange(self.app.port, (
            "GET /echo HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nConnection: close\r\n\r\n"))
        self.assertNotEqual(status, 101)
        # Upgrade headers on a path without a websocket route go to the HTTP route.
        status, _, body = raw_exchange(self.app.port, (
            "GET /small HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"))
        self.assertEqual((status, body), (200, "héllo".encode()))

    # --- filters ---

    def test_filters_run_in_their_order(self):
        status, headers, body = http_request(self.app.port, "GET", "/filtered")
        self.assertEqual(status, 200)
        self.assertEqual(headers["X-Order"], "all-before,get-before,route,get-after,all-after,all-after-2")
        self.assertEqual(body, b"order so far: all-before,get-before,route")

    def test_get_filters_do_not_run_for_other_methods(self):
        # HEAD finds the companion HEAD route: only the ALL filters apply.
        status, headers, body = http_request(self.app.port, "HEAD", "/filtered")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(headers["X-Order"], "all-before,all-after,all-after-2")

    def test_method_is_not_case_folded_for_filters(self):
        status, headers, body = raw_exchange(self.app.port, "get /filtered HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("x-order"), "all-before,route,all-after,all-after-2")

    def test_no_filter_runs_without_a_route(self):
        for method, path in (("GET", "/nowhere"), ("POST", "/filtered"), ("DELETE", "/nowhere")):
            with self.subTest(method=method, path=path):
                status, headers, _ = http_request(self.app.port, method, path)
                self.assertEqual(status, 404)
                self.assertIsNone(headers.get("X-Order"))

    def test_filter_on_a_pattern_path(self):
        status, headers, body = http_request(self.app.port, "GET", "/users/7")
        self.assertEqual((status, body), (200, b"user"))
        self.assertEqual(headers["X-Order"], "user-filter")

    def test_before_filter_setting_a_status_with_an_error_block_stops_the_request(self):
        status, headers, body = http_request(self.app.port, "GET", "/guarded")
        self.assertEqual(status, 403)
        self.assertEqual(body, b"Forbidden by the test app: /guarded")
        self.assertEqual(headers["X-Order"], "guard")

    # --- error blocks and responses ---

    def test_route_status_with_an_error_block(self):
        status, headers, body = http_request(self.app.port, "GET", "/forbidden?x=1")
        self.assertEqual(status, 403)
        self.assertEqual(body, b"Forbidden by the test app: /forbidden")
        self.assertEqual(headers["Content-Length"], str(len(body)))
        self.app.wait_for_output("UTC 403 GET /forbidden?x=1 ")

    def test_large_body_is_chunked(self):
        for size in (20000, 100000):
            with self.subTest(size=size):
                status, headers, body = http_request(self.app.port, "GET", f"/big?size={size}")
                self.assertEqual(status, 200)
                self.assertEqual(headers["Transfer-Encoding"], "chunked")
                self.assertIsNone(headers.get("Content-Length"))
                self.assertEqual(headers["X-Powered-By"], "Skiff")
                expected = "".join(str(i % 10) for i in range(size)).encode()
                self.assertEqual(body, expected)

    def test_small_bodies_get_an_exact_content_length(self):
        cases = [
            ("/small", "héllo".encode(), "text/html"),
            ("/empty", b"", "text/html"),
            ("/json", b'{"ok":true}', "application/json"),
            ("/wrong-length", b"four", "text/html"),
            ("/big?size=100", "".join(str(i % 10) for i in range(100)).encode(), "text/html"),
        ]
        for path, expected, content_type in cases:
            with self.subTest(path=path):
                status, headers, body = raw_exchange(self.app.port, f"GET {path} HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
                self.assertEqual((status, body), (200, expected))
                self.assertEqual(headers["content-length"], str(len(expected)))
                self.assertNotIn("transfer-encoding", headers)
                self.assertEqual(headers["content-type"], content_type)
                self.assertEqual(headers["x-powered-by"], "Skiff")

    def test_failing_route_answers_500_and_serving_goes_on(self):
        status, _, _ = http_request(self.app.port, "GET", "/boom")
        self.assertEqual(status, 500)
        self.app.wait_for_output("the test app failed on purpose")
        self.assertEqual(http_request(self.app.port, "GET", "/small")[0], 200)


if __name__ == "__main__":
    unittest.main()
