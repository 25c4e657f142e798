"""A throwaway PostgreSQL 15 cluster for end-to-end tests: made with initdb in
a temporary directory, listening on 127.0.0.1 on a free port (and a socket in
that directory), run as the user postgres when the tests run as root, stopped
and removed by stop(). Queries go through psql, so the tests need no Python
driver. Connections over TCP need the password; each test takes a fresh
database."""
import atexit
import itertools
import json
import os
import pwd
import shutil
import subprocess
import tempfile

from support import free_port

BIN = os.environ.get("PG_BIN", "/usr/lib/postgresql/15/bin")
PASSWORD = "e2e-secret-2718"


class Unavailable(Exception):
    """No cluster can be started here (the binaries are missing)."""


class Cluster:
    def __init__(self):
        for program in ("initdb", "pg_ctl", "psql", "createdb"):
            if not os.access(os.path.join(BIN, program), os.X_OK):
                raise Unavailable(f"no {program} in {BIN} (package postgresql-15)")
        self.user = owner = None
        if os.geteuid() == 0:
            try:
                owner = pwd.getpwnam("postgres")
            except KeyError:
                raise Unavailable("running as root, and no user postgres")
            self.user = "postgres"
        self.dir = tempfile.mkdtemp(prefix="pg-e2e-")
        if owner:
            os.chown(self.dir, owner.pw_uid, owner.pw_gid)
        self.port = free_port()
        self.names = itertools.count(1)
        self.running = False
        password_file = os.path.join(self.dir, "password")
        with open(password_file, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(password_file, 0o644)
        try:
            # The socket needs no password (for psql here), TCP does.
            self._run(os.path.join(BIN, "initdb"), "-D", self.data, "-U", "postgres", f"--pwfile={password_file}",
                      "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync", "-E", "UTF8")
            self.start()
        except BaseException:
            self.stop()
            raise
        atexit.register(self.stop)

    @property
    def data(self):
        return os.path.join(self.dir, "data")

    def _run(self, *command):
        prefix = ["runuser", "-u", self.user, "--"] if self.user else []
        done = subprocess.run(prefix + list(command), capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise RuntimeError(f"{command[0]} failed: {done.stdout}{done.stderr}")
        return done.stdout

    def start(self):
        options = (f"-p {self.port} -k {self.dir} -c listen_addresses=127.0.0.1 -c fsync=off "
                   "-c full_page_writes=off -c synchronous_commit=off")
        self._run(os.path.join(BIN, "pg_ctl"), "-D", self.data, "-l", os.path.join(self.dir, "server.log"),
                  "-w", "-o", options, "start")
        self.running = True

    def halt(self):
        """Stops the server (its clients see their connections end) and keeps
        the cluster for start()."""
        self._run(os.path.join(BIN, "pg_ctl"), "-D", self.data, "-m", "fast", "-w", "stop")
        self.running = False

    def stop(self):
        """Stops the server and removes the cluster; safe to call twice."""
        if self.running:
            self.running = False
            try:
                self._run(os.path.join(BIN, "pg_ctl"), "-D", self.data, "-m", "immediate", "-w", "stop")
            except (RuntimeError, subprocess.TimeoutExpired):
                pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def new_name(self):
        return f"e2e_{os.getpid()}_{next(self.names)}"

    def create_database(self, name=None):
        """Creates a database (a fresh name unless given); returns its name."""
        name = name or self.new_name()
        subprocess.run([os.path.join(BIN, "createdb"), "-h", self.dir, "-p", str(self.port), "-U", "postgres", name],
                       check=True, capture_output=True, timeout=60)
        return name

    def uri(self, name, password=PASSWORD):
        return f"postgresql://postgres:{password}@127.0.0.1:{self.port}/{name}"

    def rows(self, name, sql, **params):
        """The rows of `sql` (which names parameters as :'name') as dicts."""
        command = [os.path.join(BIN, "psql"), "-h", self.dir, "-p", str(self.port), "-U", "postgres", "-d", name,
                   "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1"]
        for key, value in params.items():
            command += ["-v", f"{key}={value}"]
        done = subprocess.run(command, input=f"SELECT row_to_json(r) FROM ({sql}) AS r;\n", capture_output=True,
                              text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError(f"psql failed: {done.stderr}")
        return [json.loads(line) for line in done.stdout.splitlines() if line]


_cluster = None


def cluster():
    """The cluster of this test process, started at the first call; raises
    Unavailable when it cannot be."""
    global _cluster
    if _cluster is None:
        _cluster = Cluster()
    return _cluster
