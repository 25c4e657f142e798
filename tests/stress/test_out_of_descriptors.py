"""Out of descriptors: the server runs under `ulimit -n 64` and a flood of
connections fills its table, so accept fails with EMFILE. It neither crashes
nor spins (its CPU time over 2 s of flood is measured), and it serves again,
strategies included, once the flood ends."""
import errno
import socket
import time
import unittest

import stress_support as st

LIMIT = 64
FLOOD = 300


class OutOfDescriptors(unittest.TestCase):
    def test_flood_past_the_descriptor_limit(self):
        st.raise_nofile(FLOOD + 500)
        with st.temp_strategies() as tmp:
            st.strategy(tmp, "hello", "echo hello\n")
            with st.Server(tmp, nofile=LIMIT) as server:
                with open(f"/proc/{server.pid}/limits") as f:
                    self.assertRegex(f.read(), rf"Max open files +{LIMIT} +{LIMIT} ")
                self.assertEqual(st.request(server.port, "POST", "/hello")[0], 200)
                flood = []
                try:
                    for _ in range(FLOOD):
                        flood.append(self.connect_without_waiting(server.port))
                    # The table is full: every further accept fails with EMFILE.
                    st.settle(lambda: len(server.descriptors()) >= LIMIT)
                    self.assertEqual(len(server.descriptors()), LIMIT)

                    # Keep flooding for 2 s and see what the server burns meanwhile.
                    cpu_before = st.cpu_seconds(server.pid)
                    measured_from = time.monotonic()
                    while time.monotonic() - measured_from < 2.0:
                        flood.extend(self.connect_without_waiting(server.port) for _ in range(5))
                        time.sleep(0.1)
                    share = (st.cpu_seconds(server.pid) - cpu_before) / (time.monotonic() - measured_from)
                    self.assertTrue(server.alive(), server.stderr)
                    self.assertEqual(len(server.descriptors()), LIMIT)
                    self.assertLess(share, 0.5, "the server spins while accept fails")
                finally:
                    for sock in flood:
                        sock.close()

                # Once the flood is gone the server serves again, child pipes included.
                ended = time.monotonic()
                status = self.first_answer(server.port)
                recovery = time.monotonic() - ended
                self.assertEqual(status, 404)
                self.assertEqual(st.request(server.port, "POST", "/hello")[0], 200)
                st.settle(lambda: len(server.descriptors()) < 20)
                self.assertLess(len(server.descriptors()), 20, server.descriptors())
                st.figure(f"ulimit -n {LIMIT}, {len(flood)} flooding connections: server CPU "
                          f"{share * 100:.1f}% over 2 s of EMFILE; served again {recovery * 1000:.0f} ms "
                          "after the flood ended")

    @staticmethod
    def connect_without_waiting(port):
        sock = socket.socket()
        sock.setblocking(False)
        code = sock.connect_ex(("127.0.0.1", port))
        if code not in (0, errno.EINPROGRESS):
            sock.close()
            raise OSError(code, "connect failed")
        return sock

    @staticmethod
    def first_answer(port, timeout=15.0):
        """Status of the first GET that gets through, retrying while the server catches up."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                return st.request(port, "GET", "/missing", timeout=2)[0]
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)


if __name__ == "__main__":
    unittest.main()
