"""Starting the real server binary (or the framework's test program) for
end-to-end and stress tests, on 127.0.0.1 only."""
import contextlib
import http.client
import os
import re
import resource
import signal
import socket
import subprocess
import tempfile
import threading
import time

SERVER = os.environ.get("STRATEGY_SERVER", os.path.join(os.path.dirname(__file__), "../../build/strategy-server"))
BUILD_DIR = os.environ.get("E2E_BUILD_DIR") or os.path.dirname(SERVER)
READY = "is ready to lead at"

# "<date> <time> UTC <status> <method> <target> <elapsed>", written after each request.
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC (\d{3}) (\S+) (\S+) \S+$")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A program as a child process, by default the strategy server bound to
    127.0.0.1 and a free port; the constructor returns once it has printed its
    ready line. Threads pump its standard output and error as they come; they
    are read as text (`stdout`, `stderr`) or as output lines without their line
    feed, which tests scan from an index on (some print 100,000 lines).

    `strategies_dir` sets STRATEGIES_DIR; `env` adds variables (None removes
    one); `args` replaces the command line after the program; `nofile` starts
    it as under `ulimit -n nofile`; `close_stdout_when_ready` closes the reading
    end of its standard output after the ready line, as a log reader that went
    away would. `pause("stdout")` stops reading a stream (a stuck `| tee`, a
    terminal on hold) until `resume("stdout")`."""

    def __init__(self, strategies_dir=None, args=None, env=None, port=None, cwd=None, program=None,
                 nofile=None, close_stdout_when_ready=False, ready_timeout=15.0):
        self.port = port or free_port()
        self.env = dict(os.environ)
        self.env.pop("SKIFF_ENV", None)
        if strategies_dir is not None:
            self.env["STRATEGIES_DIR"] = strategies_dir
        for key, value in (env or {}).items():
            if value is None:
                self.env.pop(key, None)
            else:
                self.env[key] = value
        self.args = [program or SERVER] + (args if args is not None else ["-b", "127.0.0.1", "-p", str(self.port)])

        def limit_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self._out = []  # lines as read, line feed included
        self._err = []
        self._changed = threading.Condition()
        self._flowing = {"stdout": threading.Event(), "stderr": threading.Event()}
        for flowing in self._flowing.values():
            flowing.set()
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env,
                                     cwd=cwd, preexec_fn=limit_descriptors if nofile is not None else None)
        self.pid = self.proc.pid
        self._pumps = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self._out, self._flowing["stdout"],
                                                      READY if close_stdout_when_ready else None), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self._err, self._flowing["stderr"], None),
                             daemon=True)]
        for pump in self._pumps:
            pump.start()
        try:
            self.scan(0, lambda line: READY in line, timeout=ready_timeout, what="the ready line")
        except BaseException:
            self.stop()
            raise

    def _pump(self, stream, sink, flowing, close_after=None):
        while True:
            flowing.wait()
            raw = stream.readline()
            if not raw:
                break
            line = raw.decode("utf-8", "replace")
            with self._changed:
                sink.append(line)
                self._changed.notify_all()
            if close_after is not None and close_after in line:
                stream.close()
                break
        with self._changed:
            self._changed.notify_all()

    # output as text

    @property
    def stdout(self):
        with self._changed:
            return "".join(self._out)

    @property
    def stderr(self):
        with self._changed:
            return "".join(self._err)

    def wait_for_output(self, text, timeout=10.0, stream="stdout", start=0):
        """Waits until `text` shows in the stream's text from character `start` on."""
        sink = self._out if stream == "stdout" else self._err
        self._wait(lambda: text in "".join(sink)[start:], timeout, f"{text!r} on {stream}")

    # output as lines

    def line_count(self):
        with self._changed:
            return len(self._out)

    def lines(self, start=0, end=None):
        with self._changed:
            return [line[:-1] if line.endswith("\n") else line for line in self._out[start:end]]

    def scan(self, start, on_line, timeout=10.0, what="the awaited output"):
        """Feeds each output line (without its line feed) from index `start` on
        to `on_line` (under the output lock: keep it quick) until it returns
        true; returns the index after that line. Fails after `timeout` seconds
        or when the program has ended without it."""
        index = [start]

        def found():
            while index[0] < len(self._out):
                line = self._out[index[0]]
                index[0] += 1
                if on_line(line[:-1] if line.endswith("\n") else line):
                    return True
            return False

        self._wait(found, timeout, what)
        return index[0]

    def wait_log_line(self, start, method, target, timeout=10.0):
        """Index of the log line of `method target` at or after line `start`, and its status."""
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

    def _wait(self, found, timeout, what):
        """Calls `found` under the output lock whenever output arrives, until it returns true."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not found():
                remaining = deadline - time.monotonic()
                ended = self.proc.poll() is not None and not any(p.is_alive() for p in self._pumps)
                if remaining <= 0 or ended:
                    tail = "\n".join(line.rstrip("\n")[:200] for line in self._out[-20:])
                    raise AssertionError(
                        f"{'program ended' if ended else 'timed out'} waiting for {what}; exit status "
                        f"{self.proc.poll()}\nlast output lines:\n{tail}\nstderr:\n{''.join(self._err[-20:])}")
                self._changed.wait(min(remaining, 0.5))

    def pause(self, stream):
        """Stops reading `stream` ("stdout" or "stderr") after the line being read."""
        self._flowing[stream].clear()

    def resume(self, stream):
        self._flowing[stream].set()

    # process

    def alive(self):
        return self.proc.poll() is None

    def descriptors(self):
        return sorted(int(fd) for fd in os.listdir(f"/proc/{self.pid}/fd"))

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def wait_exit(self, timeout=10.0):
        code = self.proc.wait(timeout=timeout)
        for pump in self._pumps:
            pump.join(timeout=5)
        return code

    def stop(self, timeout=5.0):
        """SIGINT, then SIGKILL after `timeout`; the pipes are closed once read to their end."""
        for flowing in self._flowing.values():
            flowing.set()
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

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def zombies_of(pid):
    """Child processes of pid in zombie state."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        rest = stat[stat.rfind(")") + 2:].split()
        if rest[0] == "Z" and int(rest[1]) == pid:
            found.append(int(entry))
    return found


def write_strategy(directory, name, body, mode=0o755):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(body)
    os.chmod(path, mode)
    return path


def temp_strategies():
    return tempfile.TemporaryDirectory(prefix="strategies-")


def settle(check, timeout=5.0, interval=0.05):
    """Polls `check()` until it returns true or `timeout` passes; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def request(port, method, target, body=None, headers=None, timeout=30):
    """One request on a connection of its own: (status, headers with lower-case names, body)."""
    with contextlib.closing(http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)) as connection:
        connection.request(method, target, body=body, headers=headers or {})
        answer = connection.getresponse()
        named = {name.lower(): value for name, value in answer.getheaders()}
        return answer.status, named, answer.read()
