"""Slow clients: 200 connections send a request head a byte at a time, never
finishing it. The header timeout (60 s for the whole head, not per byte)
closes each of them, while other clients keep being answered meanwhile."""
import select
import socket
import statistics
import time
import unittest

import stress_support as st

SLOW = 200
HEADER_TIMEOUT = 60.0
ROUND = 0.5  # seconds between two bytes on each slow connection
# A head that does not end for far longer than the test runs.
HEAD = b"GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"".join(b"X-Slow-%d: a\r\n" % i for i in range(1000))


class SlowClients(unittest.TestCase):
    def test_slow_heads_are_cut_off_while_others_are_served(self):
        st.raise_nofile(SLOW + 500)
        with st.temp_strategies() as tmp:
            st.strategy(tmp, "hello", "echo hello\n")
            with st.Server(tmp) as server:
                slow = [socket.create_connection(("127.0.0.1", server.port), timeout=10) for _ in range(SLOW)]
                for sock in slow:
                    sock.setblocking(False)
                first_byte = {}
                closed = {}
                received = {sock: b"" for sock in slow}
                latencies = []
                statuses = []
                began = time.monotonic()
                try:
                    sent = 0
                    while len(closed) < SLOW and time.monotonic() - began < HEADER_TIMEOUT + 15:
                        # The next byte on every open slow connection.
                        for sock in slow:
                            if sock in closed:
                                continue
                            try:
                                sock.send(HEAD[sent:sent + 1])
                                first_byte.setdefault(sock, time.monotonic())
                            except (BrokenPipeError, ConnectionResetError):
                                closed[sock] = time.monotonic()
                        sent += 1
                        # An ordinary client, answered as if nothing were going on.
                        if sent % 10 == 0:
                            status, _, _, seconds = st.request(server.port, "POST", "/hello", timeout=10)
                        else:
                            status, _, _, seconds = st.request(server.port, "GET", "/missing", timeout=10)
                        statuses.append(status)
                        latencies.append(seconds)
                        # Which slow connections has the server closed?
                        pause_until = time.monotonic() + ROUND
                        while time.monotonic() < pause_until:
                            waiting = [sock for sock in slow if sock not in closed]
                            if not waiting:
                                break
                            readable, _, _ = select.select(waiting, [], [], max(0.0, pause_until - time.monotonic()))
                            for sock in readable:
                                try:
                                    data = sock.recv(65536)
                                except ConnectionResetError:
                                    data = b""
                                received[sock] += data
                                if not data:
                                    closed[sock] = time.monotonic()
                finally:
                    for sock in slow:
                        sock.close()

                self.assertEqual(len(closed), SLOW, f"{SLOW - len(closed)} slow connections still open")
                lifetimes = [closed[sock] - first_byte[sock] for sock in slow]
                self.assertGreater(min(lifetimes), HEADER_TIMEOUT - 1, "closed before the header timeout")
                self.assertLess(max(lifetimes), HEADER_TIMEOUT + 6, "kept well past the header timeout")
                answers = {bytes(data[:12]) for data in received.values()}
                self.assertLessEqual(answers, {b"", b"HTTP/1.1 408"}, answers)
                self.assertEqual(set(statuses), {404, 200})
                self.assertLess(max(latencies), 1.0, "other clients were held up")
                self.assertTrue(server.alive(), server.stderr)
                st.figure(f"{SLOW} slow heads (2 bytes/s) closed {min(lifetimes):.1f}-{max(lifetimes):.1f} s "
                          f"after their first byte (each sent {sent} bytes at most); {len(latencies)} other "
                          f"requests meanwhile: median {statistics.median(latencies) * 1000:.1f} ms, "
                          f"max {max(latencies) * 1000:.1f} ms")


if __name__ == "__main__":
    unittest.main()
