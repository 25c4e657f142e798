"""Stop under load: SIGINT while 50 requests are in flight (their strategies
sleeping) ends the server at once with status 0, and every client sees its
connection end."""
import os
import select
import signal
import socket
import time
import unittest

import stress_support as st

IN_FLIGHT = 50


class StopUnderLoad(unittest.TestCase):
    def test_sigint_with_requests_in_flight(self):
        with st.temp_strategies() as tmp:
            pids = os.path.join(tmp, "sleepers")
            os.mkdir(os.path.join(tmp, "strategies"))
            st.strategy(os.path.join(tmp, "strategies"), "sleeper",
                        f"echo $$ >> {pids}\necho started\nexec sleep 30\n")
            server = st.Server(os.path.join(tmp, "strategies"))
            clients = []
            try:
                start = server.line_count()
                for _ in range(IN_FLIGHT):
                    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
                    sock.sendall(b"POST /sleeper HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
                    clients.append(sock)
                server.count_lines(start, IN_FLIGHT, lambda line: line == "started", timeout=30)

                interrupted = time.monotonic()
                server.proc.send_signal(signal.SIGINT)
                code = server.proc.wait(timeout=10)
                seconds = time.monotonic() - interrupted
                self.assertEqual(code, 0, server.stderr)
                self.assertLess(seconds, 2.0)

                # Every connection ends with the process; none is left hanging.
                for sock in clients:
                    readable, _, _ = select.select([sock], [], [], 2.0)
                    self.assertTrue(readable, "a client's connection stayed open")
                    try:
                        sock.recv(65536)
                    except ConnectionResetError:
                        pass
                st.figure(f"SIGINT with {IN_FLIGHT} requests in flight: exit {code} after {seconds * 1000:.0f} ms")
            finally:
                for sock in clients:
                    sock.close()
                server.stop()
                # The sleeping strategies outlive the server by design; end them here.
                st.kill_all(st.pids_in(pids))


if __name__ == "__main__":
    unittest.main()
