"""Error pages of the real server: the developer page for a failing strategy call
(its trace leads to our own source lines), the fixed 500 page in production, the
404 page, and the exception line in the log."""
import html
import http.client
import os
import re
import socket
import tempfile
import threading
import time
import unittest

from support import Server, temp_strategies, write_strategy

REPO_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# An entry of the page's stack-trace list: label, shown path and line number.
TRACE_ITEM = re.compile(
    r'<button[^>]*class="stack-trace-item -(?P<cls>app|all|unknown)"[^>]*data-index="(?P<index>\d+)"[^>]*>'
    r'\s*<span class="left">\s*<span class="app">(?P<label>[^<]*)</span>\s*'
    r'<span class="filename">(?P<file>[^<]*)(?:<span class="line">:(?P<line>\d+)</span>)?')
FRAME_INFO = re.compile(r'<div class="frame-info[^"]*" data-index="(?P<index>\d+)"')
HIGHLIGHT = re.compile(
    r'<span class="line -highlight"><span class="ln">(?P<ln>\d+)</span><span class="code">(?P<code>.*?)</span></span>')


def post(port, path, body=b"", headers=None, timeout=60):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read().decode("utf-8")
    finally:
        conn.close()


def raw_request(port, request_bytes, timeout=60):
    """Sends bytes as they are (http.client would refuse some targets) and reads
    the whole answer; the request asks the server to close afterwards."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request_bytes)
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
    raw = b"".join(chunks)
    head, _, body = raw.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    if b"transfer-encoding: chunked" in head.lower():
        plain, rest = b"", body
        while True:
            size_text, _, rest = rest.partition(b"\r\n")
            size = int(size_text, 16)
            if size == 0:
                break
            plain += rest[:size]
            rest = rest[size + 2:]
        body = plain
    return status, head.decode("latin-1"), body.decode("utf-8")


def section(page, start_marker, end_marker):
    start = page.index(start_marker)
    return page[start:page.index(end_marker, start)]


class ErrorPagesTest(unittest.TestCase):
    def start(self, env=None):
        self.strategies = temp_strategies()
        self.addCleanup(self.strategies.cleanup)
        # From the project root, as a developer starts it: trace paths are relative to it.
        server = Server(strategies_dir=self.strategies.name, env=env, cwd=REPO_ROOT)
        self.addCleanup(server.stop)
        return server

    def test_missing_strategy_shows_the_developer_page_with_our_source(self):
        server = self.start()
        status, headers, page = post(server.port, "/absent?x=1", body=b'{"n":5}',
                                     headers={"Content-Type": "application/json"})
        self.assertEqual(status, 500)
        self.assertEqual(headers.get("Content-Type"), "text/html")
        self.assertTrue(page.startswith("<!DOCTYPE html>"), page[:200])
        self.assertRegex(page, r"<title>Error 500 at POST /absent - [^<]*absent[^<]*</title>")
        self.assertIn('<div class="code-explorer">', page)

        items = [m.groupdict() for m in TRACE_ITEM.finditer(page)]
        self.assertTrue(items, "no stack-trace items")
        ours = [i for i in items if i["cls"] == "app" and re.match(r"src/(app|skiff)/", i["file"])]
        self.assertTrue(ours, "no application frame under src/app or src/skiff in:\n" +
                        "\n".join(f'{i["label"]} {i["file"]}:{i["line"]}' for i in items))
        for item in ours:
            self.assertEqual(item["label"], "app")
            self.assertIsNotNone(item["line"], item)
        # The strategy endpoint itself is among them: the failure started there.
        self.assertTrue(any(i["file"] == "src/app/strategy_endpoint.cpp" for i in ours),
                        [i["file"] for i in ours])
        # Those positions came from the helper: the server itself never maps libdw.
        with open(f"/proc/{server.pid}/maps", encoding="utf-8") as f:
            self.assertNotIn("/libdw", f.read())

        # Each application frame's snippet highlights the very line of its source file.
        frames = {m.group("index"): m.start() for m in FRAME_INFO.finditer(page)}
        self.assertEqual(len(frames), len(items))
        for item in ours:
            start = frames[item["index"]]
            snippet = page[start:page.find('<div class="frame-info', start + 1)]
            self.assertIn(f'<a href="#">{item["file"]}</a>', snippet)
            match = HIGHLIGHT.search(snippet)
            self.assertIsNotNone(match, f"no code for {item['file']}:{item['line']}")
            self.assertEqual(match.group("ln"), item["line"])
            with open(os.path.join(REPO_ROOT, item["file"]), encoding="utf-8") as f:
                source_line = f.read().split("\n")[int(item["line"]) - 1]
            self.assertEqual(html.unescape(match.group("code")), source_line,
                             f'{item["file"]}:{item["line"]}')
            # Context lines around it, numbered in order.
            numbers = [int(n) for n in re.findall(r'<span class="ln">(\d+)</span>', snippet)]
            self.assertGreater(len(numbers), 1)
            self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))))

        # The request's parameters and headers at the moment of failure.
        params = section(page, "<summary>Params</summary>", "</details>")
        self.assertIn("<dt>x</dt>", params)
        self.assertIn("&quot;1&quot;", params)
        request_info = section(page, "<summary>Request info</summary>", "</details>")
        self.assertIn(f"127.0.0.1:{server.port}/absent", request_info)
        self.assertIn("x=1", request_info)

    def test_missing_strategy_is_logged_with_message_type_and_trace(self):
        server = self.start()
        status, _, _ = post(server.port, "/absent")
        self.assertEqual(status, 500)
        server.wait_for_output("UTC 500 POST /absent")
        out = server.stdout
        match = re.search(r"^Exception: (?P<message>.*) \((?P<type>[^()]+)\)\n(?P<trace>(  from .*\n)+)",
                          out, re.M)
        self.assertIsNotNone(match, out)
        self.assertIn(os.path.join(self.strategies.name, "absent"), match.group("message"))
        self.assertEqual(match.group("type"), "File::NotFoundError")
        trace = match.group("trace").splitlines()
        self.assertTrue(any(re.match(r"  from src/app/strategy_endpoint\.cpp:\d+", line) for line in trace),
                        "\n".join(trace))
        # The exception line comes before the request's own log line.
        self.assertLess(out.index("Exception: "), out.index("UTC 500 POST /absent"))

    def test_production_answers_the_fixed_page_and_still_logs(self):
        server = self.start(env={"SKIFF_ENV": "production"})
        status, headers, page = post(server.port, "/absent")
        self.assertEqual(status, 500)
        self.assertEqual(headers.get("Content-Type"), "text/html")
        self.assertIn("<h2>Skiff has encountered an error. (500)</h2>", page)
        self.assertIn("<p>Something wrong with the server :(</p>", page)
        for leak in ("absent", "strategy_endpoint", "stack-trace", "<script"):
            self.assertNotIn(leak, page)
        server.wait_for_output("UTC 500 POST /absent")
        self.assertRegex(server.stdout, r"Exception: .*absent.* \(File::NotFoundError\)\n  from ")

    def test_environment_names_other_than_production_show_the_developer_page(self):
        server = self.start(env={"SKIFF_ENV": "Production"})
        status, _, page = post(server.port, "/absent")
        self.assertEqual(status, 500)
        self.assertIn('class="stack-trace-list"', page)

    def test_unknown_path_answers_the_404_page_without_an_exception_line(self):
        server = self.start()
        for method, path in [("GET", "/absent"), ("POST", "/no/such/way")]:
            with self.subTest(method=method, path=path):
                conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
                conn.request(method, path)
                resp = conn.getresponse()
                page = resp.read().decode("utf-8")
                conn.close()
                self.assertEqual(resp.status, 404)
                self.assertEqual(resp.getheader("Content-Type"), "text/html")
                self.assertIn("<h2>Skiff doesn't know this way.</h2>", page)
                self.assertIn('viewBox="0 0 400 400"', page)
                self.assertEqual(page.count("<path "), 6)
        server.wait_for_output("UTC 404 POST /no/such/way")
        self.assertNotIn("Exception: ", server.stdout)

    def test_angle_bracket_in_the_path_is_escaped_in_the_page(self):
        server = self.start()
        status, _, page = raw_request(
            server.port,
            b"POST /a<b>c HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        self.assertEqual(status, 500)
        self.assertIn("<title>Error 500 at POST /a&lt;b&gt;c - ", page)
        self.assertIn("<small>at POST /a&lt;b&gt;c</small>", page)
        self.assertIn("127.0.0.1/a&lt;b&gt;c", page)
        self.assertNotIn("<b>", page)


class ErrorCostsTest(unittest.TestCase):
    """What errors cost the one thread that serves everybody: the first error of a
    fresh server must not hold other clients, many errors must not pile up memory,
    and one error's log record stays short and readable. Bounds are generous (the
    figures are in bench/errors), but far below what loading debug information in
    the server cost: over a second of stall, 200 MB, 29 KB of log per error."""

    def start(self):
        self.work = tempfile.TemporaryDirectory(prefix="error-costs-")
        self.addCleanup(self.work.cleanup)
        root = self.work.name
        os.makedirs(os.path.join(root, "public"))
        os.makedirs(os.path.join(root, "strategies", "folder"))
        with open(os.path.join(root, "public", "ping.txt"), "w") as f:
            f.write("pong\n")
        write_strategy(os.path.join(root, "strategies"), "plain", "not a program\n", mode=0o644)
        write_strategy(os.path.join(root, "strategies"), "ok", "#!/bin/sh\nexit 0\n")
        server = Server(strategies_dir=os.path.join(root, "strategies"), cwd=root)
        self.addCleanup(server.stop)
        return server

    def test_first_error_does_not_hold_other_clients(self):
        server = self.start()
        polls = []
        polling = threading.Event()
        stop = threading.Event()

        def poll():
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
            while not stop.is_set():
                start = time.monotonic()
                conn.request("GET", "/ping.txt")
                conn.getresponse().read()
                polls.append((start, time.monotonic() - start))
                if len(polls) >= 3:
                    polling.set()
                # Back to back: however soon the error is answered, a poll overlaps it.
            conn.close()

        poller = threading.Thread(target=poll)
        poller.start()
        self.addCleanup(poller.join)
        self.addCleanup(stop.set)
        self.assertTrue(polling.wait(30), "the polling client got no answers")
        start = time.monotonic()
        status, _, page = post(server.port, "/absent", body=b"{}",
                               headers={"Content-Type": "application/json"})
        took = time.monotonic() - start
        # The poll that was waiting when the error ended has its answer too.
        count = len(polls)
        deadline = time.monotonic() + 30
        while len(polls) <= count and time.monotonic() < deadline:
            stop.wait(0.01)
        stop.set()
        poller.join()
        self.assertEqual(status, 500)
        self.assertIn("src/app/strategy_endpoint.cpp", page)
        during = [d for s, d in polls if s + d >= start and s <= start + took]
        self.assertTrue(during, "no poll overlapped the error")
        self.assertLess(max(during), 0.5, f"a client waited {max(during):.3f} s during the first error")

    def test_memory_stays_small_after_many_errors(self):
        server = self.start()
        json_type = {"Content-Type": "application/json"}
        kinds = [("/absent", b"{}"), ("/plain", b"{}"), ("/folder", b"{}"),
                 ("/ok", b'{"a":1'), ("/ok", b'{"a":tru}'), ("/ok", b"[" * 600 + b"]" * 600),
                 ("/ok", b'{"a":123456789012345678901234567890}'), ("/ok", b'{"a":1e99999}')]
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
        self.addCleanup(conn.close)
        for i in range(200):
            path, body = kinds[i % len(kinds)]
            conn.request("POST", path, body=body, headers=json_type)
            response = conn.getresponse()
            response.read()
            self.assertEqual(response.status, 500, path)
        with open(f"/proc/{server.proc.pid}/status") as f:
            rss = int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1)) * 1024
        self.assertLess(rss, 40 * 1024 * 1024, f"VmRSS {rss / 1048576:.1f} MiB after 200 errors")

    def test_log_record_is_short_with_one_readable_frame_per_line(self):
        server = self.start()
        status, _, _ = post(server.port, "/absent")
        self.assertEqual(status, 500)
        server.wait_for_output("UTC 500 POST /absent")
        record = re.search(r"^Exception: .*\n(?:  from .*\n)+", server.stdout, re.M)
        self.assertIsNotNone(record, server.stdout)
        text = record.group(0)
        self.assertLess(len(text.encode()), 8192, text)
        for line in text.splitlines():
            self.assertLessEqual(len(line), 220, line)
        # Names are shortened: no template argument list is spelt out.
        self.assertNotIn("boost::asio::any_io_executor", text)
        self.assertRegex(text, r"  from src/app/strategy_endpoint\.cpp:\d+ in '[^']+' at 0x")
        self.assertIn("(…)", text)


if __name__ == "__main__":
    unittest.main()
