"""A reader of the server's output that stops reading (a stuck `| tee`, a busy
log shipper, a terminal on hold) holds only the runs whose output has to wait:
everybody else is served, nothing is lost or reordered once the reader reads
on, and an interrupt still ends the server."""
import http.client
import os
import threading
import unittest

import support

# Prints LINES numbered lines on the stream named by the query, and after every
# 100 lines the number of bytes written so far into a file beside itself.
FLOOD = """#!/usr/bin/env python3
import json, os, sys
query = json.loads(sys.argv[2])
out = sys.stderr if query.get("stream") == "stderr" else sys.stdout
progress = os.path.join(os.path.dirname(sys.argv[0]), "progress")
written = 0
for i in range(int(query["lines"])):
    line = "flood %06d %s\\n" % (i, "x" * 85)
    out.write(line)
    written += len(line)
    if i % 100 == 99:
        out.flush()
        with open(progress + ".tmp", "w") as f:
            f.write(str(written))
        os.replace(progress + ".tmp", progress)
out.flush()
"""

LINES = 30000  # about 3 MB: far beyond what the pipes and the server's buffers hold
LINE_BYTES = 100


def post(port, target, timeout=60):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("POST", target)
        answer = connection.getresponse()
        return answer.status, answer.read()
    finally:
        connection.close()


def get(port, target, timeout=10):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", target)
        answer = connection.getresponse()
        return answer.status
    finally:
        connection.close()


class PausedReader(unittest.TestCase):
    def setUp(self):
        self._strategies = support.temp_strategies()
        self.dir = self._strategies.name
        support.write_strategy(self.dir, "flood", FLOOD)
        support.write_strategy(self.dir, "quiet", "#!/bin/sh\necho quiet ran\n")
        self.addCleanup(self._strategies.cleanup)

    def progress(self):
        try:
            with open(os.path.join(self.dir, "progress")) as f:
                return int(f.read() or 0)
        except (FileNotFoundError, ValueError):
            return 0

    def start_flood(self, server, stream):
        """Starts a flood on `stream` while its reader is paused; returns once
        the strategy has written more than the pipe between us and the server
        holds, so the server's own writes on that stream are stuck by then."""
        server.pause(stream)
        result = {}
        flood = threading.Thread(target=lambda: result.update(answer=post(
            server.port, f"/flood?stream={stream}&lines={LINES}")))
        flood.start()
        self.addCleanup(flood.join, 60)
        self.addCleanup(server.resume, stream)
        reached = support.settle(lambda: self.progress() >= 600_000, timeout=30)
        self.assertTrue(reached, f"the flood stopped at {self.progress()} bytes")
        return flood, result

    def flood_lines(self, text):
        return [line for line in text.splitlines() if line.startswith("flood ")]

    def expected_lines(self):
        return ["flood %06d %s" % (i, "x" * 85) for i in range(LINES)]

    def test_paused_reader_holds_only_the_runs_whose_output_waits(self):
        for stream in ("stdout", "stderr"):
            with self.subTest(stream=stream), support.Server(self.dir) as server:
                flood, result = self.start_flood(server, stream)
                # Everybody else is served meanwhile: a page with its log line,
                # and (when only the error stream waits) a run that prints on
                # standard output.
                self.assertEqual(get(server.port, "/no/such/page"), 404)
                if stream == "stderr":
                    self.assertEqual(post(server.port, "/quiet", timeout=10), (200, b""))
                    server.wait_for_output("quiet ran")
                self.assertTrue(flood.is_alive(), "the flood ended although its output could not be written")
                self.assertLess(self.progress(), LINES * LINE_BYTES, "the flood was not held back")

                server.resume(stream)
                flood.join(60)
                self.assertEqual(result.get("answer"), (200, b""))
                server.wait_log_line(0, "POST", f"/flood?stream={stream}&lines={LINES}")
                text = server.stdout if stream == "stdout" else server.stderr
                if stream == "stderr":
                    support.settle(lambda: len(self.flood_lines(server.stderr)) >= LINES, timeout=30)
                    text = server.stderr
                self.assertEqual(self.flood_lines(text), self.expected_lines(),
                                 "lines lost, split or out of order")
                os.remove(os.path.join(self.dir, "progress"))

    def test_interrupt_ends_the_server_while_its_reader_is_paused(self):
        with support.Server(self.dir) as server:
            self.start_flood(server, "stdout")
            server.interrupt()
            # Whatever could not be written is given up after a bounded wait.
            self.assertEqual(server.proc.wait(timeout=15), 0)


if __name__ == "__main__":
    unittest.main()
