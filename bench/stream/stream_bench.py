#!/usr/bin/env python3
"""What a streamed run costs, measured on a fresh server over 127.0.0.1:

- first line: from sending a POST with `Accept: text/event-stream` to reading
  the first `data:` event of a strategy that prints one line and then sleeps
  (20 runs, median and worst);
- lines per second: a strategy printing 200,000 short lines at once, streamed
  to a client that reads as fast as it can (the server's echo goes to a pipe
  read by this script too);
- memory: 100 streams open at once (each strategy printed a line and sleeps),
  the server's resident memory then, against its memory before.

    bench/stream/stream_bench.py [SERVER_BINARY]    (default: build/strategy-server)

Run by hand, never by the tests; bounded in time.
"""
import os
import socket
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("STRATEGY_SERVER", sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build",
                                                                                             "strategy-server"))
import support  # noqa: E402

LINES = 200000
STREAMS = 100


def post(port, name):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall((f"POST /{name} HTTP/1.1\r\nHost: bench\r\nAccept: text/event-stream\r\n"
                  "Content-Length: 0\r\n\r\n").encode())
    return sock


def read_until(sock, marker, buffer=b""):
    while marker not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection ended before " + marker.decode())
        buffer += chunk
    return buffer


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    with support.temp_strategies() as tmp:
        support.write_strategy(tmp, "first", "#!/bin/sh\necho first\nsleep 0.3\n")
        support.write_strategy(tmp, "many", f"#!/bin/sh\nseq {LINES}\n")
        support.write_strategy(tmp, "hold", "#!/bin/sh\necho ready\nsleep 5\n")
        with support.Server(tmp) as server:
            latencies = []
            for _ in range(20):
                start = time.monotonic()
                sock = post(server.port, "first")
                read_until(sock, b"data: first\n\n")
                latencies.append(time.monotonic() - start)
                read_until(sock, b"event: exit")
                sock.close()
            print(f"first line: median {statistics.median(latencies) * 1000:.1f} ms, "
                  f"worst {max(latencies) * 1000:.1f} ms (20 runs; strategy started by /bin/sh)")

            start = time.monotonic()
            sock = post(server.port, "many")
            chunks, tail = [], b""
            while b"event: exit" not in tail:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    break
                chunks.append(chunk)
                tail = tail[-20:] + chunk[-200:]
            took = time.monotonic() - start
            sock.close()
            received = b"".join(chunks).count(b"\ndata: ")
            print(f"streamed: {received - 1} output lines of {LINES} in {took:.2f} s, "
                  f"{(received - 1) / took:,.0f} lines/s (the exit event not counted)")

            before = resident_kib(server.pid)
            socks = [post(server.port, "hold") for _ in range(STREAMS)]
            for sock in socks:
                read_until(sock, b"data: ready\n\n")
            during = resident_kib(server.pid)
            print(f"{STREAMS} streams open: VmRSS {during / 1024:.1f} MiB "
                  f"(before them {before / 1024:.1f} MiB; {(during - before) / STREAMS:.0f} KiB a stream)")
            for sock in socks:
                sock.close()


if __name__ == "__main__":
    main()
