"""Shared pieces of the stress tests: the real binary started with chosen
descriptor limits and working directory, its standard output as a list of
lines that tests scan incrementally (some tests make it print 100,000 lines),
raw HTTP over loopback, and readings of a process from /proc."""
import http.client
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import support  # noqa: E402  (the end-to-end helpers: binary path, free ports, zombies)

free_port = support.free_port
zombies_of = support.zombies_of
temp_strategies = support.temp_strategies

# "<date> <time> UTC <status> <method> <target> <elapsed>", written after each request.
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC (\d{3}) (\S+) (\S+) \S+$")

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


class StressServer:
    """The strategy server as a child process on 127.0.0.1. Its standard output
    is kept as lines (without the line feed); `nofile` starts it as under
    `ulimit -n nofile`."""

    def __init__(self, strategies_dir, nofile=None, cwd=None, env=None, port=None, args=None):
        """`args` replaces the command line (default: bind 127.0.0.1 and the port)."""
        self.port = port or free_port()
        environment = dict(os.environ)
        environment.pop("SKIFF_ENV", None)
        environment["STRATEGIES_DIR"] = strategies_dir
        environment.update(env or {})

        def limit_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self._lines = []
        self._errors = []
        self._changed = threading.Condition()
        self.proc = subprocess.Popen(
            [support.SERVER, *(args if args is not None else ["-b", "127.0.0.1", "-p", str(self.port)])],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment, cwd=cwd,
            preexec_fn=limit_descriptors if nofile is not None else None)
        self.pid = self.proc.pid
        self._pumps = [threading.Thread(target=self._pump, args=(self.proc.stdout, self._lines), daemon=True),
                       threading.Thread(target=self._pump, args=(self.proc.stderr, self._errors), daemon=True)]
        for pump in self._pumps:
            pump.start()
        try:
            self.scan(0, lambda line: "is ready to lead at" in line, timeout=15)
        except BaseException:
            self.stop()
            raise

    def _pump(self, stream, sink):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace")
            if line.endswith("\n"):
                line = line[:-1]
            with self._changed:
                sink.append(line)
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    # output

    def line_count(self):
        with self._changed:
            return len(self._lines)

    def lines(self, start=0, end=None):
        with self._changed:
            return self._lines[start:end]

    def stderr(self):
        with self._changed:
            return "\n".join(self._errors)

    def scan(self, start, on_line, timeout=10.0, what="the awaited output"):
        """Feeds each output line from index `start` on to `on_line` (under the
        output lock: keep it quick) until it returns true; returns the index
        after that line. Fails after `timeout` seconds or when the server has
        ended without it."""
        deadline = time.monotonic() + timeout
        index = start
        with self._changed:
            while True:
                while index < len(self._lines):
                    index += 1
                    if on_line(self._lines[index - 1]):
                        return index
                remaining = deadline - time.monotonic()
                ended = self.proc.poll() is not None and not any(p.is_alive() for p in self._pumps)
                if remaining <= 0 or ended:
                    tail = "\n".join(line[:200] for line in self._lines[-20:])
                    raise AssertionError(
                        f"{'server ended' if ended else 'timed out'} waiting for {what}; "
                        f"exit status {self.proc.poll()}\nlast output lines:\n{tail}\n"
                        f"stderr:\n{chr(10).join(self._errors[-20:])}")
                self._changed.wait(min(remaining, 0.5))

    def wait_log_line(self, start, method, target, timeout=10.0):
        """Index of the log line of `method target` at or after `start`, and its status."""
        found = {}

        def is_it(line):
            match = LOG_LINE.match(line)
            if match and match.group(2) == method and match.group(3) == target:
                found["status"] = int(match.group(1))
                return True
            return False

        end = self.scan(start, is_it, timeout, what=f"the log line of {method} {target}")
        return end - 1, found["status"]

    def count_lines(self, start, wanted, predicate, timeout):
        """Waits until `wanted` lines from `start` on satisfy `predicate`; returns the index after the last."""
        seen = [0]

        def count(line):
            if predicate(line):
                seen[0] += 1
            return seen[0] >= wanted

        return self.scan(start, count, timeout, what=f"{wanted} matching lines (saw {seen[0]})")

    # process

    def alive(self):
        return self.proc.poll() is None

    def descriptors(self):
        return sorted(int(fd) for fd in os.listdir(f"/proc/{self.pid}/fd"))

    def stop(self, timeout=5.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for pump in self._pumps:
            pump.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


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


def settle(check, timeout=5.0, interval=0.05):
    """Polls `check()` until it returns true or `timeout` passes; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)
