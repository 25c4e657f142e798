"""Error pages of the real server: the developer page for a failing strategy call
(its trace leads to our own source lines), the fixed 500 page in production, the
404 page, and the exception line in the log."""
import html
import http.client
import os
import re
import socket
import unittest

from support import Server, temp_strategies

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


if __name__ == "__main__":
    unittest.main()
