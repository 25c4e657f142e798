"""Shared pieces of the stress tests: the real binary (the end-to-end tests'
Server, started with chosen descriptor limits and working directory, its
standard output scanned as lines), raw HTTP over loopback, and readings of a
process from /proc."""
import http.client
import os
import re
import resource
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import support  # noqa: E402  (the end-to-end helpers: the server, free ports, zombies)

Server = support.Server
LOG_LINE = support.LOG_LINE
free_port = support.free_port
zombies_of = support.zombies_of
temp_strategies = support.temp_strategies
settle = support.settle

# Set by CTest for the sanitizer build, where memory and speed figures mean little.
SANITIZED = os.environ.get("STRESS_SANITIZED") == "1"

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def strategy(directory, name, body):
    """A /bin/sh strategy script."""
    return support.write_strategy(directory, name, "#!/bin/sh\n" + body)


def raise_nofile(wanted):
    """Raises this process's soft descriptor limit towards `wanted` (children
    inherit it); returns the limit now in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if target > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


# /proc readings


def cpu_seconds(pid):
    """User plus system CPU time a process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rfind(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def kill_all(pids):
    """Sends SIGKILL to each listed process that still exists (tests' leftovers)."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def pids_in(path):
    """The pids a strategy appended to a file, one a line."""
    try:
        with open(path) as f:
            return [int(word) for word in f.read().split()]
    except FileNotFoundError:
        return []


# HTTP


def request(port, method, target, body=None, headers=None, timeout=10.0):
    """One request on a fresh connection: (status, headers dict in lower case, body, seconds taken)."""
    started = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data, time.monotonic() - started
    finally:
        conn.close()


def read_response(sock, timeout=10.0):
    """Reads one HTTP/1.1 response with a Content-Length (or up to the close)
    from a socket; returns (status, head bytes, body bytes)."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed before a complete response head: {data!r}")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    match = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    if match:
        length = int(match.group(1))
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed inside a response body")
            body += chunk
    else:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
    return status, head, body


def exchange(port, data, timeout=5.0):
    """Sends raw bytes on a fresh connection and reads everything until the
    server closes it (send with "Connection: close" or expect a refusal) or
    `timeout` passes. Returns the bytes received."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        try:
            sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused part-way: the answer may still be there
        received = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = sock.recv(65536)
            except (ConnectionResetError, TimeoutError):
                break  # a connection kept open is reported by what came back on it
            if not chunk:
                break
            received += chunk
        return received


def status_of(response):
    """The status code of a raw response, or None when nothing came back."""
    if not response:
        return None
    match = re.match(rb"HTTP/1\.[01] (\d{3}) ", response)
    if not match:
        raise AssertionError(f"not an HTTP response: {response[:200]!r}")
    return int(match.group(1))


def figure(text):
    """Prints a measured figure where the test log keeps it."""
    print(f"figure: {text}", file=sys.stderr, flush=True)
