"""The Debian package, built with cpack from this build folder into a temporary
folder: its files, modes, owners and control fields (dpkg-deb), lintian's
verdict, the debug symbols found through the build-id, the unpacked program
serving a strategy on 127.0.0.1, and the unpacked units (systemd-analyze)."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import support  # noqa: E402  (the end-to-end helpers: starting the server, free ports)

BUILD_DIR = os.environ.get("E2E_BUILD_DIR",
                           os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build"))
PACKAGE = "strategy-server"
PROGRAM = "usr/bin/strategy-server"
CONFFILE = "/etc/strategy-server/strategy-server.env"
UNITS = ["strategy-server.service", "strategy-server@.service"]
UNIT_DIR = "usr/lib/systemd/system"

# What stops the unpacked server; the units stop it with the same signal (KillSignal=).
STOP_SIGNAL = signal.SIGTERM

# Every file and folder of the package with its mode; all belong to root.
EXPECTED_ENTRIES = {
    "etc/": "drwxr-xr-x",
    "etc/strategy-server/": "drwxr-xr-x",
    "etc/strategy-server/strategy-server.env": "-rw-r--r--",
    "etc/strategy-server/strategies.d/": "drwxr-xr-x",
    "usr/": "drwxr-xr-x",
    "usr/bin/": "drwxr-xr-x",
    PROGRAM: "-rwxr-xr-x",
    "usr/lib/": "drwxr-xr-x",
    "usr/lib/systemd/": "drwxr-xr-x",
    "usr/lib/systemd/system/": "drwxr-xr-x",
    "usr/lib/systemd/system/strategy-server.service": "-rw-r--r--",
    "usr/lib/systemd/system/strategy-server@.service": "-rw-r--r--",
    "usr/share/": "drwxr-xr-x",
    "usr/share/doc/": "drwxr-xr-x",
    "usr/share/doc/strategy-server/": "drwxr-xr-x",
    "usr/share/doc/strategy-server/changelog.gz": "-rw-r--r--",
    "usr/share/doc/strategy-server/copyright": "-rw-r--r--",
    "usr/share/doc/strategy-server/examples/": "drwxr-xr-x",
    "usr/share/doc/strategy-server/examples/strategy-server.conf": "-rw-r--r--",
    "usr/share/doc/strategy-server/examples/example.yaml.sample": "-rw-r--r--",
    "usr/share/lintian/": "drwxr-xr-x",
    "usr/share/lintian/overrides/": "drwxr-xr-x",
    "usr/share/lintian/overrides/strategy-server": "-rw-r--r--",
    "usr/share/man/": "drwxr-xr-x",
    "usr/share/man/man1/": "drwxr-xr-x",
    "usr/share/man/man1/strategy-server.1.gz": "-rw-r--r--",
    "var/": "drwxr-xr-x",
    "var/lib/": "drwxr-xr-x",
    "var/lib/strategy-server/": "drwxr-xr-x",
    "var/lib/strategy-server/strategies/": "drwxr-xr-x",
}


def run(args, **kwargs):
    """Runs a tool to its end; its output as text, stderr folded in."""
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300,
                          **kwargs)


def checked(args, **kwargs):
    done = run(args, **kwargs)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(args)} exited {done.returncode}:\n{done.stdout}")
    return done.stdout


def require(tool):
    if shutil.which(tool) is None:
        raise unittest.SkipTest(f"{tool} is not installed (scripts/test installs it)")


def project_version():
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", f.read(), re.M).group(1)


def unit_settings(text):
    """The unit's settings as (key, value) pairs in file order, comments left out."""
    return [tuple(line.split("=", 1)) for line in text.splitlines()
            if "=" in line and not line.startswith(("#", ";"))]


class Built:
    """One cpack run for the module: the package and its -dbgsym companion,
    each unpacked into its own root, and the package's control files."""

    def __init__(self, tmp):
        out = os.path.join(tmp, "out")
        # Packed with umask 022, as scripts/package and dpkg-buildpackage do: cpack
        # gives the package's folders and control files the umask's modes.
        self.cpack_log = checked(["cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", out],
                                 preexec_fn=lambda: os.umask(0o022))
        self.version = project_version()
        self.arch = checked(["dpkg", "--print-architecture"]).strip()
        main_name = f"{PACKAGE}_{self.version}_{self.arch}.deb"
        dbgsym_name = f"{PACKAGE}-dbgsym_{self.version}_{self.arch}.ddeb"
        debs = sorted(name for name in os.listdir(out) if name.endswith((".deb", ".ddeb")))
        if debs != sorted([main_name, dbgsym_name]):
            raise AssertionError(f"cpack made {debs}:\n{self.cpack_log}")
        self.deb = os.path.join(out, main_name)
        self.dbgsym = os.path.join(out, dbgsym_name)
        self.root = os.path.join(tmp, "root")
        self.dbgroot = os.path.join(tmp, "dbgsym")
        self.control = os.path.join(tmp, "control")
        checked(["dpkg-deb", "-x", self.deb, self.root])
        checked(["dpkg-deb", "-x", self.dbgsym, self.dbgroot])
        checked(["dpkg-deb", "-e", self.deb, self.control])


TMP = None
BUILT = None


def setUpModule():
    global TMP, BUILT
    for tool in ["cpack", "dpkg-deb", "dpkg-shlibdeps", "objcopy", "readelf"]:
        require(tool)
    TMP = tempfile.TemporaryDirectory(prefix="package-")
    try:
        BUILT = Built(TMP.name)
    except BaseException:
        TMP.cleanup()
        raise


def tearDownModule():
    if TMP is not None:
        TMP.cleanup()


class Package(unittest.TestCase):
    def setUp(self):
        for name in ["version", "arch", "deb", "dbgsym", "root", "dbgroot", "control"]:
            setattr(self, name, getattr(BUILT, name))

    def path(self, relative):
        return os.path.join(self.root, relative.lstrip("/"))

    def read(self, relative):
        with open(self.path(relative)) as f:
            return f.read()

    def fields(self, deb):
        text = checked(["dpkg-deb", "-f", deb])
        return dict(re.findall(r"^([\w-]+): ?(.*(?:\n .*)*)", text, re.M))


class Contents(Package):
    def test_every_entry_with_its_mode_and_owner(self):
        entries = {}
        for line in checked(["dpkg-deb", "-c", self.deb]).splitlines():
            mode, owner, _size, _date, _time, name = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            entries[name.removeprefix("./")] = mode
        entries.pop("", None)  # the root itself
        self.assertEqual(entries, EXPECTED_ENTRIES)

    def test_control_fields(self):
        fields = self.fields(self.deb)
        for key, expected in [("Package", PACKAGE), ("Version", self.version), ("Architecture", self.arch),
                              ("Section", "net"), ("Priority", "optional")]:
            self.assertEqual(fields.get(key), expected, key)
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        summary, *long_description = fields["Description"].splitlines()
        self.assertTrue(summary and long_description, fields["Description"])
        # The newest changelog entry is this version.
        with tempfile.TemporaryDirectory() as tmp:
            changelog = os.path.join(tmp, "changelog")
            with open(changelog, "w") as f:
                f.write(checked(["zcat", self.path("usr/share/doc/strategy-server/changelog.gz")]))
            self.assertEqual(checked(["dpkg-parsechangelog", "-l", changelog, "-S", "Version"]).strip(),
                             self.version)

    def test_depends_names_the_package_of_every_library_the_program_loads(self):
        depends = {re.match(r"[\w.+-]+", d.strip()).group(0): d.strip()
                   for d in self.fields(self.deb)["Depends"].split(",")}
        self.assertIn("adduser", depends, "postinst creates the user with adduser")
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", checked(["readelf", "-d", self.path(PROGRAM)]))
        self.assertTrue(needed)
        loaded = dict(re.findall(r"^\s*(\S+) => (/\S+)", checked(["ldd", self.path(PROGRAM)]), re.M))
        # The symbolising helper opens libdw itself, where dpkg-shlibdeps cannot see it.
        opened = ["libdw.so.1"]
        self.assertFalse(set(opened) & set(needed), needed)
        for soname in needed + opened:
            # Under /lib or /usr/lib (merged /usr): the pattern finds either.
            folder = os.path.basename(os.path.dirname(loaded[soname])) if soname in loaded else "*"
            pattern = f"*/{folder}/{soname}"
            owners = {line.split(":")[0] for line in checked(["dpkg", "-S", pattern]).splitlines()}
            self.assertEqual(len(owners & depends.keys()), 1, f"{soname} comes from {owners}")
            owner = (owners & depends.keys()).pop()
            # Each library has a lower version bound, as dpkg-shlibdeps gives it.
            self.assertRegex(depends[owner], r"\(>= [\w.:~+-]+\)", f"{soname}: {depends[owner]}")

    def test_conffile_and_maintainer_scripts(self):
        with open(os.path.join(self.control, "conffiles")) as f:
            self.assertEqual(f.read().split(), [CONFFILE])
        for script in ["postinst", "prerm", "postrm"]:
            path = os.path.join(self.control, script)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o755, script)
            checked(["sh", "-n", path])
        with open(os.path.join(self.control, "postinst")) as f:
            self.assertRegex(f.read(), r"adduser --system --group [^;]*\bstrategy-server\n")

    def test_settings_file_shows_the_units_defaults_commented_out(self):
        active = [line for line in self.read(CONFFILE).splitlines() if line.strip() and not line.startswith("#")]
        self.assertEqual(active, [], "an upgrade must not meet settings the operator never chose")
        shown = dict(re.findall(r"^#([A-Z_][A-Z0-9_]*)=(.*)$", self.read(CONFFILE), re.M))
        self.assertIn("STRATEGIES_DIR", shown)
        for unit in UNITS:
            defaults = {}
            for key, value in unit_settings(self.read(f"{UNIT_DIR}/{unit}")):
                if key == "Environment":
                    defaults.update(item.split("=", 1) for item in value.split())
            self.assertTrue(defaults, unit)
            for key, value in defaults.items():
                self.assertEqual(shown.get(key), value, f"{unit} sets {key}")

    def test_man_page_describes_every_option(self):
        with support.temp_strategies() as strategies:
            help_text = checked([self.path(PROGRAM), "--help"], env={"STRATEGIES_DIR": strategies})
        options = re.findall(r"(?<![\w-])(--?[a-z][\w-]*)", help_text)
        self.assertIn("--port", options)
        page = checked(["zcat", self.path("usr/share/man/man1/strategy-server.1.gz")]).replace("\\-", "-")
        for option in options:
            self.assertRegex(page, rf"(?<![\w-]){re.escape(option)}(?![\w-])", option)


class Lintian(Package):
    def test_lintian_finds_no_error_or_warning(self):
        require("lintian")
        done = run(["lintian", "--fail-on", "error,warning", "--display-info", "--tag-display-limit", "0",
                    self.deb, self.dbgsym])
        self.assertEqual(done.returncode, 0, done.stdout)
        if done.stdout.strip():
            print(f"lintian (info only):\n{done.stdout}")


class DebugSymbols(Package):
    def build_id(self, path):
        return re.search(r"Build ID: ([0-9a-f]+)", checked(["readelf", "-n", path])).group(1)

    def sections(self, path):
        return set(re.findall(r"\]\s+(\.\S+)", checked(["readelf", "-S", "-W", path])))

    def test_program_is_stripped_and_its_dwarf_is_found_by_build_id(self):
        program = self.path(PROGRAM)
        self.assertFalse({".debug_info", ".debug_line", ".symtab"} & self.sections(program))
        build_id = self.build_id(program)
        debug_file = os.path.join(self.dbgroot, "usr/lib/debug/.build-id", build_id[:2], build_id[2:] + ".debug")
        self.assertTrue(os.path.isfile(debug_file), sorted(os.listdir(self.dbgroot)))
        self.assertEqual(self.build_id(debug_file), build_id)
        self.assertLessEqual({".debug_info", ".debug_line", ".symtab"}, self.sections(debug_file))

        # What dpkg and debsums check: the installed path, not a path of the packing machine.
        relative = os.path.relpath(debug_file, self.dbgroot)
        md5 = checked(["md5sum", debug_file]).split()[0]
        self.assertEqual(checked(["dpkg-deb", "-I", self.dbgsym, "md5sums"]), f"{md5}  {relative}\n")
        self.assertEqual(os.stat(debug_file).st_mode & 0o777, 0o644)
        self.assertEqual(os.readlink(os.path.join(self.dbgroot, f"usr/share/doc/{PACKAGE}-dbgsym")), PACKAGE)

        fields = self.fields(self.dbgsym)
        self.assertEqual(fields["Package"], f"{PACKAGE}-dbgsym")
        self.assertEqual(fields["Depends"], f"{PACKAGE} (= {self.version})")
        self.assertEqual(fields["Build-Ids"], build_id)

    def test_an_address_resolves_to_file_and_line_through_the_dbgsym_files(self):
        require("eu-addr2line")
        build_id = self.build_id(self.path(PROGRAM))
        debug_file = os.path.join(self.dbgroot, "usr/lib/debug/.build-id", build_id[:2], build_id[2:] + ".debug")
        main = re.search(r"^([0-9a-f]+) T main$", checked(["nm", debug_file]), re.M).group(1)
        where = checked(["eu-addr2line", "-e", self.path(PROGRAM), "--debuginfo-path",
                         os.path.join(self.dbgroot, "usr/lib/debug"), "-f", f"0x{main}"]).splitlines()
        self.assertEqual(where[0], "main", where)
        self.assertRegex(where[1], r"^(\S*/)?src/app/main\.cpp:\d+", where)


class Unpacked(Package):
    def test_program_runs_a_strategy_and_stops_with_exit_0(self):
        with support.temp_strategies() as strategies:
            support.write_strategy(strategies, "report", '#!/bin/sh\necho "report ran with $1 $2"\n')
            with support.Server(strategies, program=self.path(PROGRAM)) as server:
                request = urllib.request.Request(server.url("/report?x=ABC"), data=b'{"n": 1}', method="POST",
                                                 headers={"Content-Type": "application/json"})
                with urllib.request.urlopen(request, timeout=10) as answer:
                    self.assertEqual((answer.status, answer.read()), (200, b""))
                server.wait_for_output('report ran with {"n":1} {"x":"ABC"}')
                server.proc.send_signal(STOP_SIGNAL)
                self.assertEqual(server.wait_exit(), 0, server.stderr)

    def test_every_path_the_units_name_is_in_the_package(self):
        for unit in UNITS:
            settings = unit_settings(self.read(f"{UNIT_DIR}/{unit}"))
            paths = []
            for key, value in settings:
                if key == "ExecStart":
                    paths.append(value.split()[0])
                elif key in ("EnvironmentFile", "WorkingDirectory", "ReadOnlyPaths"):
                    paths.append(value.lstrip("-"))
                elif key == "Environment":
                    paths += [v.split("=", 1)[1] for v in value.split() if v.split("=", 1)[1].startswith("/")]
            self.assertIn("/usr/bin/strategy-server", paths, unit)
            for path in paths:
                self.assertTrue(os.path.exists(self.path(path)), f"{unit} names {path}")

    def test_plain_unit_is_the_template_on_port_3000(self):
        plain = dict(unit_settings(self.read(f"{UNIT_DIR}/strategy-server.service")))
        template = dict(unit_settings(self.read(f"{UNIT_DIR}/strategy-server@.service")))
        self.assertEqual(plain["ExecStart"], "/usr/bin/strategy-server -b 127.0.0.1 -p 3000")
        self.assertEqual(template["ExecStart"], "/usr/bin/strategy-server -b 127.0.0.1 -p %i")
        for key in ["User", "Group"]:
            self.assertEqual((plain[key], template[key]), ("strategy-server", "strategy-server"), key)
        self.assertEqual(plain.keys(), template.keys())

    def test_systemd_accepts_the_units(self):
        require("systemd-analyze")
        with tempfile.TemporaryDirectory(prefix="package-units-") as tmp:
            for unit in UNITS:
                # The program and settings of the unpacked root, so that verify checks those.
                text = re.sub(r"^(ExecStart=|EnvironmentFile=-?)/", lambda m: f"{m.group(1)}{self.root}/",
                              self.read(f"{UNIT_DIR}/{unit}"), flags=re.M)
                with open(os.path.join(tmp, unit), "w") as f:
                    f.write(text)
            for unit in ["strategy-server.service", "strategy-server@3001.service"]:
                done = run(["systemd-analyze", "verify", "--man=no", os.path.join(tmp, unit)])
                complaints = [line for line in done.stdout.splitlines() if "strategy-server" in line]
                self.assertEqual((done.returncode, complaints), (0, []), done.stdout)

if __name__ == "__main__":
    unittest.main()
