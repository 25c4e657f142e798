"""The shipped deployment files at work: deploy/nginx/strategy-server.conf
(its ports swapped for free loopback ones) runs in Debian's nginx, as the
current user in a private prefix, in front of two instances started with the
unit's command line and the example environment. Requests reach both
instances, strategies run through the balancer, and when one instance is down
the other takes everything. The unit file is checked by systemd-analyze."""
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import stress_support as st

DEPLOY = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy"))
SITE = os.path.join(DEPLOY, "nginx", "strategy-server.conf")
UNIT = os.path.join(DEPLOY, "systemd", "strategy-server@.service")
ENV_EXAMPLE = os.path.join(DEPLOY, "strategy-server.env.example")
NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)

UPSTREAM_SERVER = re.compile(r"^(\s*server\s+)127\.0\.0\.1:\d+(\s[^;]*)?;", re.M)
LISTEN = re.compile(r"^\s*listen\s+[^;]+;\n", re.M)


def render_site(text, listen_port, instance_ports):
    """The shipped site with the test's ports: the first upstream server lines
    get the instances' ports (further ones go), the first listen line becomes
    the loopback port (further ones, IPv6 included, go)."""
    servers = UPSTREAM_SERVER.findall(text)
    listens = LISTEN.findall(text)
    assert len(servers) >= len(instance_ports), f"the shipped upstream lists {len(servers)} instances"
    assert listens, "the shipped site listens nowhere"
    ports = iter(instance_ports)

    def server_line(match):
        port = next(ports, None)
        return "" if port is None else f"{match.group(1)}127.0.0.1:{port}{match.group(2) or ''};"

    text = UPSTREAM_SERVER.sub(server_line, text)
    first = [True]

    def listen_line(match):
        if first[0]:
            first[0] = False
            return f"    listen 127.0.0.1:{listen_port};\n"
        return ""

    return LISTEN.sub(listen_line, text)


def unit_command(port):
    """The unit's ExecStart arguments (after the program) for instance `port`."""
    with open(UNIT) as f:
        line = re.search(r"^ExecStart=(\S+)(.*)$", f.read(), re.M)
    args = line.group(2).replace("%i", str(port)).split()
    assert "127.0.0.1" in args, "the unit's instances are meant for loopback"
    return args


def example_environment(strategies_dir):
    env = {}
    with open(ENV_EXAMPLE) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                key, _, value = line.partition("=")
                env[key] = value
    assert "STRATEGIES_DIR" in env
    env["STRATEGIES_DIR"] = strategies_dir
    if "STRATEGY_SETTINGS_DIR" in env:  # an empty one beside the strategies
        env["STRATEGY_SETTINGS_DIR"] = os.path.join(os.path.dirname(strategies_dir), "strategies.d")
        os.makedirs(env["STRATEGY_SETTINGS_DIR"], exist_ok=True)
    return env


class Deployment(unittest.TestCase):
    """nginx with the shipped site in front of two instances, for the class."""

    @classmethod
    def setUpClass(cls):
        if NGINX is None:
            raise unittest.SkipTest("nginx is not installed (scripts/test installs nginx-light)")
        cls.tmp = tempfile.TemporaryDirectory(prefix="stress-balancer-")
        root = cls.root = cls.tmp.name
        cls.strategies = os.path.join(root, "strategies")
        os.mkdir(cls.strategies)
        st.strategy(cls.strategies, "report", 'echo "report ran with $1 $2"\n')
        cls.instances = [cls.start_instance(st.free_port()) for _ in range(2)]
        cls.port = st.free_port()
        with open(SITE) as f:
            site = render_site(f.read(), cls.port, [i.port for i in cls.instances])
        with open(os.path.join(root, "site.conf"), "w") as f:
            f.write(site)
        # The surroundings /etc/nginx/nginx.conf would give, with every path in the prefix.
        with open(os.path.join(root, "nginx.conf"), "w") as f:
            f.write(f"""daemon off;
master_process off;
pid {root}/nginx.pid;
error_log {root}/error.log warn;
events {{ worker_connections 256; }}
http {{
    access_log {root}/access.log;
    client_body_temp_path {root}/body;
    proxy_temp_path {root}/proxy;
    fastcgi_temp_path {root}/fastcgi;
    uwsgi_temp_path {root}/uwsgi;
    scgi_temp_path {root}/scgi;
    include {root}/site.conf;
}}
""")
        cls.nginx_log = open(os.path.join(root, "nginx.out"), "wb")
        cls.nginx = subprocess.Popen([NGINX, "-e", f"{root}/error.log", "-p", root, "-c", f"{root}/nginx.conf"],
                                     stdout=cls.nginx_log, stderr=subprocess.STDOUT)
        try:
            cls.wait_for_nginx()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_instance(cls, port):
        return st.Server(cls.strategies, port=port, args=unit_command(port),
                               env=example_environment(cls.strategies))

    @classmethod
    def wait_for_nginx(cls):
        deadline = time.monotonic() + 15
        while True:
            if cls.nginx.poll() is not None:
                raise AssertionError(f"nginx ended ({cls.nginx.returncode}):\n{cls.nginx_errors()}")
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError("nginx does not listen:\n" + cls.nginx_errors())
                time.sleep(0.05)

    @classmethod
    def nginx_errors(cls):
        text = ""
        for name in ["nginx.out", "error.log"]:
            try:
                with open(os.path.join(cls.root, name), errors="replace") as f:
                    text += f.read()
            except FileNotFoundError:
                pass
        return text

    @classmethod
    def tearDownClass(cls):
        nginx = getattr(cls, "nginx", None)
        if nginx is not None and nginx.poll() is None:
            nginx.send_signal(signal.SIGQUIT)
            try:
                nginx.wait(timeout=5)
            except subprocess.TimeoutExpired:
                nginx.kill()
                nginx.wait()
        if getattr(cls, "nginx_log", None):
            cls.nginx_log.close()
        for instance in getattr(cls, "instances", []):
            instance.stop()
        cls.tmp.cleanup()

    def log_lines(self, instance, start, method, prefix):
        return [m for m in (st.LOG_LINE.match(line) for line in instance.lines(start))
                if m and m.group(2) == method and m.group(3).startswith(prefix)]


class Balancer(Deployment):
    def test_instances_run_in_production(self):
        for instance in self.instances:
            self.assertTrue(any(line.startswith("[production] ") for line in instance.lines(0, 5)),
                            instance.lines(0, 5))

    def test_requests_reach_both_instances(self):
        starts = [i.line_count() for i in self.instances]
        for n in range(20):
            status, headers, body, _ = st.request(self.port, "GET", f"/nowhere?n={n}")
            self.assertEqual(status, 404)
            self.assertEqual(headers.get("x-powered-by"), "Skiff", "not answered by an instance")

        def count_served():
            return [len(self.log_lines(i, s, "GET", "/nowhere?n=")) for i, s in zip(self.instances, starts)]

        st.settle(lambda: sum(count_served()) >= 20)
        served = count_served()
        self.assertEqual(sum(served), 20, served)
        self.assertTrue(all(served), f"requests per instance: {served}")
        st.figure(f"20 requests through nginx: {served[0]} and {served[1]} per instance")

    def test_strategies_run_through_the_balancer(self):
        starts = [i.line_count() for i in self.instances]
        for n in range(10):
            status, _, body, _ = st.request(self.port, "POST", f"/report?x=ABC&y=14&y={n}",
                                            body=b'{"n": 1000, "r": 0.020}',
                                            headers={"Content-Type": "application/json"})
            self.assertEqual((status, body), (200, b""))

        def runs():
            return [[line for line in instance.lines(start) if line.startswith("report ran with ")]
                    for instance, start in zip(self.instances, starts)]

        st.settle(lambda: sum(len(r) for r in runs()) >= 10)
        ran = runs()
        self.assertTrue(all(ran), f"strategies per instance: {[len(r) for r in ran]}")
        # Query and body arrive through nginx as sent.
        self.assertEqual(sorted(sum(ran, [])),
                         sorted(f'report ran with {{"n":1000,"r":0.02}} {{"x":"ABC","y":"{n}"}}' for n in range(10)))


class InstanceDown(Deployment):
    """Its own nginx: the failed instance stays out of its rotation for a while."""

    def test_an_instance_down_leaves_the_other_to_serve(self):
        up, down = self.instances
        down.stop()
        start = up.line_count()
        for n in range(10):
            status = st.request(self.port, "POST", f"/report?down={n}")[0]
            self.assertEqual(status, 200, self.nginx_errors()[-2000:])
        st.settle(lambda: len(self.log_lines(up, start, "POST", "/report?down=")) >= 10)
        self.assertEqual(len(self.log_lines(up, start, "POST", "/report?down=")), 10)


class RestartUnderLoad(Deployment):
    """An instance restarted the way systemd does it (the unit's KillSignal,
    then a new process on the same port) while clients keep posting through
    nginx: not one request fails."""

    def test_restarting_an_instance_under_load_loses_no_request(self):
        with open(UNIT) as f:
            kill_signal = re.search(r"^KillSignal=(\S+)$", f.read(), re.M).group(1)
        self.assertEqual(kill_signal, "SIGTERM")
        results, stop = [], threading.Event()
        lock = threading.Lock()

        def client(number):
            n = 0
            while not stop.is_set():
                try:
                    status = st.request(self.port, "POST", f"/report?client={number}&n={n}", timeout=30)[0]
                except OSError as error:
                    status = repr(error)
                with lock:
                    results.append(status)
                n += 1

        clients = [threading.Thread(target=client, args=(number,)) for number in range(4)]
        for thread in clients:
            thread.start()
        try:
            st.settle(lambda: len(results) >= 20, timeout=30)
            restarted = self.instances[0]
            restarted.proc.send_signal(getattr(signal, kill_signal))
            self.assertEqual(restarted.wait_exit(timeout=60), 0, restarted.stderr)
            self.assertIn("has drained", restarted.stdout)
            before = len(results)
            self.instances[0] = self.start_instance(restarted.port)
            st.settle(lambda: len(results) >= before + 40, timeout=30)
        finally:
            stop.set()
            for thread in clients:
                thread.join(60)
        failures = [status for status in results if status != 200]
        self.assertEqual(failures, [], f"{len(failures)} of {len(results)} requests failed\n"
                         + self.nginx_errors()[-3000:])
        st.figure(f"{len(results)} requests through nginx while an instance restarted, none failed")


class StreamThroughNginx(Deployment):
    """A streamed run through the shipped site: its lines reach the client
    while the strategy still runs, not when it ends."""

    def test_lines_arrive_while_the_strategy_runs(self):
        release = os.path.join(self.strategies, "release-ticker")
        st.strategy(self.strategies, "ticker", f'echo first\nwhile [ ! -e "{release}" ]; do sleep 0.05; done\n'
                                               'echo second\n')
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request("POST", "/ticker", headers={"Accept": "text/event-stream"})
            answer = connection.getresponse()
            self.assertEqual(answer.status, 200, self.nginx_errors()[-2000:])
            self.assertEqual(answer.getheader("Content-Type"), "text/event-stream")
            self.assertEqual(answer.readline(), b"data: first\n")
            open(release, "w").close()  # only now may the strategy end
            rest = answer.read().decode()
        finally:
            connection.close()
        self.assertTrue(rest.startswith("\ndata: second\n\nevent: exit\ndata: {\"status\":0,"), rest)


class UnitFile(unittest.TestCase):
    def test_systemd_accepts_the_unit(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed")
        with tempfile.TemporaryDirectory(prefix="stress-unit-") as tmp:
            with open(UNIT) as f:
                unit = f.read()
            # Paths of this machine, so that verify checks them as well.
            unit = re.sub(r"^ExecStart=\S+", f"ExecStart={os.path.abspath(st.support.SERVER)}", unit, flags=re.M)
            unit = re.sub(r"^EnvironmentFile=\S+", f"EnvironmentFile={ENV_EXAMPLE}", unit, flags=re.M)
            path = os.path.join(tmp, "strategy-server@.service")
            with open(path, "w") as f:
                f.write(unit)
            done = subprocess.run([analyze, "verify", "--man=no", os.path.join(tmp, "strategy-server@3001.service")],
                                  capture_output=True, text=True, timeout=60)
            complaints = [line for line in (done.stdout + done.stderr).splitlines() if "strategy-server@" in line]
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(complaints, [])


if __name__ == "__main__":
    unittest.main()
