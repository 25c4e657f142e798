"""The operator console's routes on the real binary: absent unless
SKIFF_CONSOLE=on; then the page with a Content-Security-Policy that allows
exactly its own inline script and style, the strategies as sorted JSON, and
the token asked for when the server has tokens. (The page itself is driven in
a browser by tests/browser/console.test.mjs.)"""
import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import tempfile
import unittest

from openapi import check_answer, document
from support import Server, temp_strategies, write_strategy

ECHO = "#!/bin/sh\necho \"ran $(basename \"$0\")\"\n"


def request(port, method, target, headers=None, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request(method, target, body=body, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
    finally:
        connection.close()


def csp_hash(text):
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode()).digest()).decode() + "'"


class Case(unittest.TestCase):
    def setUp(self):
        self._tmp = temp_strategies()
        self.dir = self._tmp.name
        self.addCleanup(self._tmp.cleanup)

    def secret_file(self, text):
        """A file holding `text`, removed after the test."""
        with tempfile.NamedTemporaryFile("w", delete=False) as f:
            f.write(text)
        self.addCleanup(os.remove, f.name)
        return f.name

    def serve(self, **env):
        server = Server(self.dir, env=env)
        self.addCleanup(server.stop)
        return server


class Off(Case):
    def test_without_the_setting_there_is_no_console_and_post_still_runs_a_strategy(self):
        write_strategy(self.dir, "_console", ECHO)
        for env in ({"SKIFF_CONSOLE": None}, {"SKIFF_CONSOLE": "off"}):
            with self.subTest(env=env):
                server = self.serve(**env)
                for target in ("/_console", "/_console/strategies"):
                    status, _, body = request(server.port, "GET", target)
                    self.assertEqual(status, 404, target)
                    self.assertNotIn(b"Strategy console", body)
                start = server.line_count()
                status, _, _ = request(server.port, "POST", "/_console")
                self.assertEqual(status, 200)
                server.scan(start, lambda line: line == "ran _console")

    def test_without_the_console_or_run_records_there_is_no_description(self):
        server = self.serve(SKIFF_CONSOLE=None, STRATEGY_RUNS_DB=None)
        status, _, body = request(server.port, "GET", "/openapi.json")
        self.assertEqual(status, 404)
        self.assertNotIn(b"openapi", body)


class On(Case):
    def test_the_page_allows_only_its_own_inline_script_and_style(self):
        server = self.serve(SKIFF_CONSOLE="on")
        status, headers, body = request(server.port, "GET", "/_console")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        page = body.decode()
        scripts = re.findall(r"<script>(.*?)</script>", page, re.S)
        styles = re.findall(r"<style>(.*?)</style>", page, re.S)
        self.assertEqual((len(scripts), len(styles)), (1, 1))
        self.assertNotRegex(page, r"<script[^>]* src=|<link rel=\"stylesheet\"| on[a-z]+=\"")
        directives = dict(d.strip().split(" ", 1) for d in headers["content-security-policy"].split(";"))
        self.assertEqual(directives, {
            "default-src": "'none'",
            "script-src": csp_hash(scripts[0]),
            "style-src": csp_hash(styles[0]),
            "connect-src": "'self'",
            "img-src": "data:",
            "base-uri": "'none'",
            "form-action": "'none'",
            "frame-ancestors": "'none'",
        })

    def test_the_list_holds_the_executable_regular_files_sorted_and_follows_the_directory(self):
        for name in ("zeta", "Alpha", "beta", "_console", "caf\u00e9"):
            write_strategy(self.dir, name, ECHO)
        write_strategy(self.dir, "notes.txt", "not a program\n", mode=0o644)
        os.mkdir(os.path.join(self.dir, "folder"))
        os.symlink("beta", os.path.join(self.dir, "beta-link"))
        os.symlink("nowhere", os.path.join(self.dir, "dangling"))
        write_strategy(self.dir.encode(), b"latin\xe9", ECHO)  # not UTF-8: left out
        server = self.serve(SKIFF_CONSOLE="on")

        def listed():
            status, headers, body = request(server.port, "GET", "/_console/strategies")
            self.assertEqual(status, 200)
            check_answer("GET", "/_console/strategies", status, headers, body)
            self.assertEqual(headers["content-type"], "application/json")
            self.assertEqual(headers["cache-control"], "no-store")
            return json.loads(body)

        self.assertEqual(listed(), {"strategies": ["Alpha", "_console", "beta", "beta-link", "caf\u00e9", "zeta"]})
        # Read on each request: a strategy added or removed shows at once.
        write_strategy(self.dir, "new", ECHO)
        os.remove(os.path.join(self.dir, "zeta"))
        self.assertEqual(listed()["strategies"], ["Alpha", "_console", "beta", "beta-link", "caf\u00e9", "new"])
        # POST /_console is still a run of the strategy of that name.
        start = server.line_count()
        status, _, _ = request(server.port, "POST", "/_console")
        self.assertEqual(status, 200)
        server.scan(start, lambda line: line == "ran _console")

    def test_with_tokens_the_list_needs_one_and_the_page_does_not(self):
        write_strategy(self.dir, "hello", ECHO)
        tokens = self.secret_file("# operators\nright-token\n")
        server = self.serve(SKIFF_CONSOLE="on", STRATEGY_TOKEN_FILE=tokens)

        status, _, body = request(server.port, "GET", "/_console")
        self.assertEqual(status, 200)
        self.assertIn(b"Strategy console", body)
        # The description names no secret: it is open too.
        status, headers, body = request(server.port, "GET", "/openapi.json")
        self.assertEqual((status, headers["content-type"]), (200, "application/json"))
        self.assertEqual(json.loads(body), document())
        cases = [
            # Authorization header, status
            (None, 401),
            ("Bearer wrong-token", 401),
            ("Basic cmlnaHQtdG9rZW4=", 401),
            ("Bearer right-token", 200),
            ("bearer right-token", 200),
        ]
        for authorization, expected in cases:
            with self.subTest(authorization=authorization):
                headers = {"Authorization": authorization} if authorization else {}
                status, answer_headers, body = request(server.port, "GET", "/_console/strategies", headers)
                self.assertEqual(status, expected)
                check_answer("GET", "/_console/strategies", status, answer_headers, body)
                if expected == 401:
                    self.assertEqual(answer_headers["www-authenticate"], "Bearer")
                    self.assertNotIn(b"hello", body)
                else:
                    self.assertEqual(json.loads(body), {"strategies": ["hello"]})
        self.assertNotIn("right-token", server.stdout + server.stderr)

    def test_a_signature_does_not_open_the_list(self):
        # The signature of an empty body would be the same for every GET, so
        # one seen once would open the list for good.
        write_strategy(self.dir, "hello", ECHO)
        secret = self.secret_file("webhook-secret\n")
        server = self.serve(SKIFF_CONSOLE="on", STRATEGY_HMAC_SECRET_FILE=secret)
        signature = "sha256=" + hmac.new(b"webhook-secret", b"", hashlib.sha256).hexdigest()
        status, headers, body = request(server.port, "GET", "/_console/strategies",
                                        {"X-Hub-Signature-256": signature})
        self.assertEqual(status, 401)
        check_answer("GET", "/_console/strategies", status, headers, body)
        self.assertEqual(headers["www-authenticate"], "Bearer")


if __name__ == "__main__":
    unittest.main()
