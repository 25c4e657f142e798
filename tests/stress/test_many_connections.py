"""Many connections: 5,000 idle keep-alive connections held open. New
requests are still answered promptly, the server's resident memory with them
stays under 64 MiB, and every held connection still works afterwards."""
import socket
import statistics
import time
import unittest

import stress_support as st

CONNECTIONS = 5000
BATCH = 100  # below the listen backlog of 128: no SYN is dropped and retried
MEMORY_LIMIT_KIB = 64 * 1024
REQUEST = b"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"


class ManyConnections(unittest.TestCase):
    def test_five_thousand_idle_keep_alive_connections(self):
        # Ours and the server's (it inherits the limit): one descriptor per connection on each side.
        limit = st.raise_nofile(CONNECTIONS + 1000)
        if limit < CONNECTIONS + 1000:
            self.skipTest(f"descriptor limit {limit} is too low for {CONNECTIONS} connections")
        with st.temp_strategies() as tmp:
            st.strategy(tmp, "hello", "echo hello\n")
            with st.Server(tmp) as server:
                idle_resident = st.resident_kib(server.pid)
                held = []
                try:
                    began = time.monotonic()
                    while len(held) < CONNECTIONS:
                        batch = [socket.create_connection(("127.0.0.1", server.port), timeout=20)
                                 for _ in range(min(BATCH, CONNECTIONS - len(held)))]
                        held += batch
                        # One request on each makes it a keep-alive connection between requests.
                        for sock in batch:
                            sock.sendall(REQUEST)
                        for sock in batch:
                            self.assertEqual(st.read_response(sock, timeout=20)[0], 404)
                    opening = time.monotonic() - began
                    st.settle(lambda: len(server.descriptors()) >= CONNECTIONS)
                    descriptors = len(server.descriptors())
                    self.assertGreaterEqual(descriptors, CONNECTIONS, "the server does not hold them all")
                    resident = st.resident_kib(server.pid)

                    # Fresh clients meanwhile.
                    latencies = []
                    for _ in range(20):
                        status, _, _, seconds = st.request(server.port, "GET", "/missing")
                        self.assertEqual(status, 404)
                        latencies.append(seconds)
                    status, _, _, strategy_seconds = st.request(server.port, "POST", "/hello")
                    self.assertEqual(status, 200)
                    median = statistics.median(latencies)
                    self.assertLess(median, 0.1, latencies)
                    self.assertLess(max(latencies), 1.0, latencies)

                    # The held connections were kept, not dropped: each answers again.
                    for sock in held:
                        sock.sendall(REQUEST)
                    for sock in held:
                        self.assertEqual(st.read_response(sock, timeout=20)[0], 404)

                    st.figure(f"{CONNECTIONS} keep-alive connections opened in {opening:.2f} s; server holds "
                              f"{descriptors} descriptors, VmRSS {resident / 1024:.1f} MiB "
                              f"({idle_resident / 1024:.1f} MiB before them); new GET 404 "
                              f"median {median * 1000:.1f} ms, max {max(latencies) * 1000:.1f} ms; "
                              f"strategy POST {strategy_seconds * 1000:.1f} ms")
                    if st.SANITIZED:
                        st.figure("sanitizer build: the memory limit is not checked")
                    else:
                        self.assertLess(resident, MEMORY_LIMIT_KIB, f"VmRSS {resident} KiB")
                finally:
                    for sock in held:
                        sock.close()
                self.assertTrue(server.alive(), server.stderr)


if __name__ == "__main__":
    unittest.main()
