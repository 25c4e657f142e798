"""Clients that leave while their strategy runs: 500 of them, half closing
normally and half with a reset. Every strategy still runs to its end, its
output is echoed, it is reaped, and the server's descriptors come back to
where they were."""
import os
import socket
import struct
import time
import unittest

import stress_support as st

REQUESTS = 500
BATCH = 50


class ClientsThatLeave(unittest.TestCase):
    def test_clients_leaving_mid_strategy(self):
        with st.temp_strategies() as tmp:
            st.strategy(tmp, "leaving", 'echo "start $2"\nsleep 0.3\necho "end $2"\n')
            with st.Server(tmp) as server:
                self.assertEqual(st.request(server.port, "POST", "/leaving?n=warm-up")[0], 200)
                first = server.wait_log_line(0, "POST", "/leaving?n=warm-up")[0] + 1
                before = server.descriptors()
                began = time.monotonic()
                for batch in range(REQUESTS // BATCH):
                    start = server.line_count()
                    clients = []
                    for n in range(batch * BATCH, (batch + 1) * BATCH):
                        sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
                        sock.sendall(f"POST /leaving?n={n} HTTP/1.1\r\nHost: x\r\n"
                                     "Content-Length: 0\r\n\r\n".encode())
                        clients.append(sock)
                    # Every strategy of the batch runs: now its client goes.
                    server.count_lines(start, BATCH, lambda line: line.startswith("start "), timeout=30)
                    for i, sock in enumerate(clients):
                        if i % 2:  # a reset instead of an orderly close
                            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        sock.close()
                server.count_lines(first, REQUESTS, lambda line: line.startswith("end "), timeout=30)
                seconds = time.monotonic() - began
                ended = {line for line in server.lines(first) if line.startswith("end ")}
                self.assertEqual(ended, {f'end {{"n":"{n}"}}' for n in range(REQUESTS)})

                st.settle(lambda: not st.zombies_of(server.pid))
                self.assertEqual(st.zombies_of(server.pid), [])
                st.settle(lambda: len(server.descriptors()) <= len(before), timeout=10)
                after = server.descriptors()
                self.assertLessEqual(len(after), len(before), f"before {before}\nafter {after}")
                # No strategy process is left either.
                children = [pid for pid in os.listdir("/proc") if pid.isdigit() and self.parent_of(pid) == server.pid]
                self.assertEqual(children, [])
                # And the server goes on.
                self.assertEqual(st.request(server.port, "POST", "/leaving?n=after")[0], 200)
                self.assertTrue(server.alive())
                st.figure(f"{REQUESTS} clients left mid-strategy in {seconds:.2f} s; server descriptors "
                          f"{len(before)} before, {len(after)} after; zombies 0")

    @staticmethod
    def parent_of(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            return None
        return int(stat[stat.rfind(")") + 2:].split()[1])


if __name__ == "__main__":
    unittest.main()
