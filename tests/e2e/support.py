"""Starting the real server binary for end-to-end tests, on 127.0.0.1 only."""
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time

SERVER = os.environ.get("STRATEGY_SERVER", os.path.join(os.path.dirname(__file__), "../../build/strategy-server"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """The strategy server as a child process; stdout and stderr are collected.
    `program` replaces the binary under test (default: STRATEGY_SERVER)."""

    def __init__(self, strategies_dir=None, args=None, env=None, port=None, wait_ready=True, cwd=None,
                 program=None):
        self.port = port or free_port()
        self.env = dict(os.environ)
        self.env.pop("SKIFF_ENV", None)
        if strategies_dir is not None:
            self.env["STRATEGIES_DIR"] = strategies_dir
        if env:
            for k, v in env.items():
                if v is None:
                    self.env.pop(k, None)
                else:
                    self.env[k] = v
        self.args = [program or SERVER] + (args if args is not None else ["-b", "127.0.0.1", "-p", str(self.port)])
        self._out = []
        self._err = []
        self._lock = threading.Lock()
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=self.env, cwd=cwd)
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True)]
        for t in self._threads:
            t.start()
        if wait_ready:
            self.wait_for_output("is ready to lead at", timeout=15)

    def _pump(self, stream, sink):
        for line in iter(stream.readline, b""):
            with self._lock:
                sink.append(line.decode("utf-8", "replace"))

    @property
    def stdout(self):
        with self._lock:
            return "".join(self._out)

    @property
    def stderr(self):
        with self._lock:
            return "".join(self._err)

    def wait_for_output(self, text, timeout=10.0, stream="stdout"):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in (self.stdout if stream == "stdout" else self.stderr):
                return
            if self.proc.poll() is not None:
                time.sleep(0.2)
                if text in (self.stdout if stream == "stdout" else self.stderr):
                    return
                raise AssertionError(f"server exited ({self.proc.returncode}) before {text!r}:\n"
                                     f"stdout:\n{self.stdout}\nstderr:\n{self.stderr}")
            time.sleep(0.02)
        raise AssertionError(f"timed out waiting for {text!r}:\nstdout:\n{self.stdout}\nstderr:\n{self.stderr}")

    def wait_exit(self, timeout=10.0):
        code = self.proc.wait(timeout=timeout)
        for t in self._threads:
            t.join(timeout=5)
        return code

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for t in self._threads:
            t.join(timeout=5)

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
