"""Children inherit nothing: while the server holds many connections and the
pipes of other running strategies, a strategy sees only descriptors 0, 1 and 2
(and the one `ls` opens itself to read /proc/self/fd)."""
import socket
import threading
import unittest

import stress_support as st


class ChildDescriptors(unittest.TestCase):
    def test_strategy_sees_only_standard_descriptors(self):
        with st.temp_strategies() as tmp:
            st.strategy(tmp, "busy", "sleep 3\n")
            # exec: the listing is taken by ls itself, not by a shell holding its script open.
            st.strategy(tmp, "fds", "exec ls /proc/self/fd\n")
            with st.Server(tmp) as server:
                # 100 keep-alive connections and 20 running strategies around it.
                held = [socket.create_connection(("127.0.0.1", server.port), timeout=10) for _ in range(100)]
                busy = [threading.Thread(target=st.request, args=(server.port, "POST", "/busy"),
                                         kwargs={"timeout": 30}) for _ in range(20)]
                try:
                    for thread in busy:
                        thread.start()
                    st.settle(lambda: len(server.descriptors()) > 150)
                    around = len(server.descriptors())
                    self.assertGreater(around, 150, "the connections and pipes are not open yet")
                    for attempt in range(5):
                        start = server.line_count()
                        status = st.request(server.port, "POST", "/fds")[0]
                        log, _ = server.wait_log_line(start, "POST", "/fds")
                        lines = server.lines(start, log)
                        self.assertEqual(status, 200)
                        # Lines of the /busy runs come in between; only ls prints lines of digits.
                        self.assertIn("fds", lines)
                        listing = [line for line in lines if line.isdigit()]
                        self.assertEqual(sorted(listing, key=int), ["0", "1", "2", "3"],
                                         f"attempt {attempt} with {around} descriptors open in the server")
                    st.figure(f"strategy saw 0 1 2 (+ls's own) with {around} descriptors open in the server")
                finally:
                    for sock in held:
                        sock.close()
                    for thread in busy:
                        thread.join(30)


if __name__ == "__main__":
    unittest.main()
