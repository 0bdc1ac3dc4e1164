"""The Debian package, made with `cpack -G DEB` from this build and never
installed on the machine: its control fields and files, lintian, the systemd
unit (its settings, systemd-analyze where systemd is there), and, from the
files unpacked with dpkg-deb -x into a scratch root alone, the road of one
event with `quendal run` and a start and stop of `quendal serve` with the
package's own settings file."""

import glob
import os
import queue
import re
import shutil
import signal
import subprocess
import threading
import time
import tomllib
import unittest
import urllib.request

import packageenv as env
from packageenv import LIBDIR, VERSION

DOCS = os.path.join(env.SOURCE, "docs", "packaging.md")
SERVICE_DEPENDS = ["python3", "python3-aiohttp", "python3-pymodbus", "python3-serial",
                   "python3-serial-asyncio", "python3-paho-mqtt", "python3-prometheus-client",
                   "python3-protobuf", "nodejs"]


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        env.need(cls, "dpkg-deb", "dpkg-shlibdeps", "dpkg")
        cls.dir = env.scratch(cls, "deb")
        out = os.path.join(cls.dir, "out")
        env.run([env.CPACK, "-G", "DEB", "-B", out], cwd=env.BUILD, timeout=240)
        cls.arch = env.run(["dpkg", "--print-architecture"]).stdout.strip()
        cls.debs = glob.glob(os.path.join(out, "*.deb"))
        cls.deb = os.path.join(out, f"quendal_{VERSION}_{cls.arch}.deb")
        cls.root = os.path.join(cls.dir, "root")
        env.run(["dpkg-deb", "-x", cls.deb, cls.root])
        cls.lib = os.path.join(cls.root, "usr", LIBDIR, "quendal", "Quendal.so")
        cls.quendal = os.path.join(cls.root, "usr", "bin", "quendal")

    def field(self, name):
        return env.run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    # ---- what the package is -------------------------------------------------------

    def test_one_package_named_by_version_and_architecture(self):
        self.assertEqual(self.debs, [self.deb])
        for name, want in (("Package", "quendal"), ("Version", VERSION),
                           ("Architecture", self.arch)):
            with self.subTest(name):
                self.assertEqual(self.field(name), want)

    def test_depends_on_what_the_host_and_library_use(self):
        depends = [d.strip().split()[0] for d in self.field("Depends").split(",")]
        for pkg in SERVICE_DEPENDS + ["libc6", "libstdc++6"]:
            with self.subTest(pkg):
                self.assertIn(pkg, depends)

    def test_files(self):
        ma = f"usr/{LIBDIR}"
        py = "usr/lib/python3/dist-packages/quendal"
        cases = [
            (f"{ma}/quendal/Quendal.so", False), (f"{ma}/quendal/debug_rows.inc", False),
            (f"{ma}/quendal/quendal_collector.so", False),
            ("usr/include/quendal.h", False),
            (f"{ma}/cmake/Quendal/QuendalConfig.cmake", False),
            (f"{ma}/cmake/Quendal/QuendalConfigVersion.cmake", False),
            (f"{ma}/pkgconfig/quendal.pc", False),
            (f"{py}/cli.py", False), (f"{py}/_version.py", False),
            (f"{py}/service/serve.py", False), (f"{py}/service/http/web/index.html", False),
            (f"{py}/service/http/web/app.js", False), (f"{py}/service/http/web/js/trend.js", False),
            (f"{py}/service/http/web/node_modules/uplot/dist/uPlot.iife.min.js", False),
            (f"{py}/service/opcua/node/server.js", False),
            (f"{py}/service/opcua/node/node_modules/node-opcua/package.json", False),
            (f"{py}/service/opcua/node/node_modules/node-opcua-server/LICENSE", False),
            ("usr/bin/quendal", True), ("etc/quendal/quendal.toml", False),
            ("lib/systemd/system/quendal.service", False),
            ("usr/share/doc/quendal/copyright", False),
            ("usr/share/doc/quendal/changelog.gz", False),
            ("usr/share/man/man1/quendal.1.gz", False),
        ]
        for rel, executable in cases:
            with self.subTest(rel):
                path = os.path.join(self.root, rel)
                self.assertTrue(os.path.isfile(path), rel)
                self.assertEqual(os.access(path, os.X_OK), executable, rel)
        listing = env.run(["dpkg-deb", "-c", self.deb]).stdout
        self.assertNotIn("node_modules/.", listing)
        self.assertNotIn("__pycache__", listing)
        self.assertNotRegex(listing, r"\./var/")      # the state directory is systemd's

    def test_settings_file_is_a_conffile_with_loopback_listeners(self):
        control = os.path.join(self.dir, "control")
        env.run(["dpkg-deb", "-e", self.deb, control])
        with open(os.path.join(control, "conffiles"), encoding="utf-8") as f:
            self.assertEqual(f.read().split(), ["/etc/quendal/quendal.toml"])
        with open(os.path.join(self.root, "etc", "quendal", "quendal.toml"), "rb") as f:
            settings = tomllib.load(f)
        self.assertEqual(settings["workdir"], "/var/lib/quendal")
        for section in ("modbus", "http"):
            with self.subTest(section):
                self.assertTrue(settings[section]["listen"].startswith("127.0.0.1:"))
        self.assertNotIn("url", settings.get("mqtt", {}))

    def test_lintian_reports_no_error_and_only_documented_warnings(self):
        env.need(self, "lintian")
        p = env.run(["lintian", "--no-tag-display-limit", self.deb], check=False, timeout=240)
        tags = re.findall(r"^([EW]): quendal(?: [a-z]+)?: ([\w.+-]+)", p.stdout, re.M)
        self.assertEqual([t for t in tags if t[0] == "E"], [], p.stdout)
        with open(DOCS, encoding="utf-8") as f:
            docs = f.read()
        for _, tag in tags:
            with self.subTest(tag):
                self.assertTrue(f"`{tag}`" in docs, f"lintian warns {tag}: explain it in {DOCS}")

    # ---- the unit ---------------------------------------------------------------------

    def unit(self):
        """The unit's [Service] settings: key -> list of values."""
        out, section = {}, None
        with open(os.path.join(self.root, "lib", "systemd", "system", "quendal.service"),
                  encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line.startswith("["):
                    section = line
                elif section == "[Service]" and "=" in line and not line.startswith("#"):
                    key, _, value = line.partition("=")
                    out.setdefault(key, []).append(value)
        return out

    def test_unit_runs_the_service_unprivileged_and_locked_down(self):
        unit = self.unit()
        cases = [
            ("ExecStart", "/usr/bin/quendal serve --config /etc/quendal/quendal.toml"),
            ("DynamicUser", "yes"), ("User", "quendal"), ("StateDirectory", "quendal"),
            ("WorkingDirectory", "%S/quendal"), ("KillSignal", "SIGTERM"),
            ("Restart", "on-failure"), ("LimitRTPRIO", "99"), ("LimitMEMLOCK", "infinity"),
            ("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"), ("ProtectHome", "yes"),
            ("PrivateTmp", "yes"), ("PrivateDevices", "yes"),
        ]
        for key, want in cases:
            with self.subTest(key):
                self.assertEqual(unit.get(key), [want])
        for key in ("AmbientCapabilities", "CapabilityBoundingSet"):
            with self.subTest(key):
                self.assertEqual(sorted(" ".join(unit[key]).split()),
                                 ["CAP_IPC_LOCK", "CAP_SYS_NICE"])
        # Time for the last retain save before systemd kills.
        self.assertGreaterEqual(int(unit["TimeoutStopSec"][0]), 10)
        # SCHED_FIFO must stay allowed for --realtime.
        self.assertNotIn("RestrictRealtime", unit)

    def unit_copy(self, name, edit=lambda text: text):
        """The unit with ExecStart pointing at the unpacked command, so that
        systemd-analyze finds it; EDIT changes the text further."""
        with open(os.path.join(self.root, "lib", "systemd", "system", "quendal.service"),
                  encoding="utf-8") as f:
            text = f.read().replace("/usr/bin/quendal", self.quendal)
        path = os.path.join(self.dir, name, "quendal.service")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(edit(text))
        return path

    def analyze(self, *args):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd is not on this machine")
        return env.run(["systemd-analyze", *args], check=False, timeout=60)

    def test_systemd_analyze_verify_accepts_the_unit(self):
        cases = [
            ("as packaged", lambda t: t, True),
            # The check itself: a unit with a wrong setting is reported.
            ("a misspelt key", lambda t: t.replace("ProtectHome=", "ProtectHomes="), False),
            ("a bad value", lambda t: t.replace("NoNewPrivileges=yes", "NoNewPrivileges=maybe"),
             False),
        ]
        for name, edit, ok in cases:
            with self.subTest(name):
                path = self.unit_copy(name.replace(" ", "-"), edit)
                p = self.analyze("verify", "--man=no", path)
                said = [line for line in (p.stdout + p.stderr).splitlines()
                        if "quendal.service" in line]
                self.assertEqual(p.returncode == 0 and not said, ok, p.stdout + p.stderr)

    def test_systemd_analyze_security_rates_the_unit_exposed_little(self):
        p = self.analyze("security", "--offline=yes", "--man=no", "--threshold=30",
                         self.unit_copy("security"))
        m = re.search(r"Overall exposure level for quendal\.service: ([0-9.]+)", p.stdout)
        self.assertIsNotNone(m, p.stdout + p.stderr)
        self.assertEqual(p.returncode, 0, p.stdout[-2000:])
        self.assertLess(float(m.group(1)), 3.0, p.stdout[-2000:])

    # ---- the unpacked files alone -------------------------------------------------------

    def test_road_of_one_event_from_the_unpacked_files(self):
        work = os.path.join(self.dir, "road")
        p = env.run([env.PYTHON, self.quendal, "run", "--period", "10ms", "--watch", "OUT_1",
                     "--force", "IN_1=40000", "--at", "0.5s", "--force", "IN_1=100",
                     "--seconds", "3.5", "--workdir", work], cwd=self.dir, timeout=60)
        # No --lib: the unpacked host finds the unpacked library.
        self.assertTrue(p.stdout.startswith(f"quendal: {self.lib}, period 10 ms"), p.stdout)
        changes = env.run_changes(p.stdout)
        self.assertEqual(changes[0][1], 0, p.stdout)
        high = env.run_high_for(p.stdout, 0.4)
        self.assertIsNotNone(high, p.stdout)
        self.assertGreaterEqual(high, env.HIGH_MIN_S, p.stdout)
        self.assertLessEqual(high, env.HIGH_MAX_S, p.stdout)
        self.assertTrue(os.path.isfile(os.path.join(work, "retain_buffer_file")))
        v = env.run([env.PYTHON, self.quendal, "--version"], cwd=self.dir)
        self.assertEqual(v.stdout.strip(), f"quendal {VERSION}")

    def test_serve_starts_and_stops_with_the_packaged_settings(self):
        with open(os.path.join(self.root, "etc", "quendal", "quendal.toml"),
                  encoding="utf-8") as f:
            text = f.read()
        work = os.path.join(self.dir, "serve-work")
        text = re.sub(r'listen = "127\.0\.0\.1:\d+"', 'listen = "127.0.0.1:0"', text)
        text = text.replace('workdir = "/var/lib/quendal"', f'workdir = "{work}"')
        config = os.path.join(self.dir, "quendal.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(text)
        proc = subprocess.Popen([env.PYTHON, self.quendal, "serve", "--config", config,
                                 "--opcua", "127.0.0.1:0"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=env.clean_env(), cwd=self.dir)
        self.addCleanup(_stop, proc)
        lines = _lines(proc)
        seen = _until(lines, "ready", 30)
        http = next((m for m in map(re.compile(
            r"^http listening on (http://127\.0\.0\.1:\d+)/\?token=(\S+)$").match, seen) if m),
            None)
        self.assertIsNotNone(http, seen)
        self.assertTrue(any(re.match(r"^modbus listening on 127\.0\.0\.1:\d+$", s)
                            for s in seen), seen)
        # the OPC UA server, from the unpacked Node modules
        self.assertTrue(any(re.match(r"^opcua listening on opc\.tcp://127\.0\.0\.1:\d+$", s)
                            for s in seen), seen)
        base, token = http.group(1), http.group(2)
        # The page and its chart, served from the unpacked files.
        for path, want in (("/", b"<!doctype html"), ("/static/vendor/uPlot.iife.min.js",
                                                      b"uplot")):
            with self.subTest(path):
                req = urllib.request.Request(base + path,
                                             headers={"Authorization": f"Bearer {token}"})
                with urllib.request.urlopen(req, timeout=10) as r:
                    self.assertEqual(r.status, 200)
                    self.assertIn(want, r.read().lower())
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 0)
        rest = _until(lines, None, 5)
        self.assertTrue(any(re.match(r"^stopped after \d+ cycles$", s) for s in rest), rest)
        self.assertTrue(os.path.isfile(os.path.join(work, "retain_buffer_file")))


def _lines(proc):
    q = queue.Queue()

    def pump():
        for line in proc.stdout:
            q.put(line.rstrip("\n"))
        q.put(None)
    threading.Thread(target=pump, daemon=True).start()
    return q


def _until(lines, last, seconds):
    """Lines up to and with LAST (None: to the end of the output), within
    SECONDS."""
    seen, end = [], time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            line = lines.get(timeout=max(0.01, end - time.monotonic()))
        except queue.Empty:
            break
        if line is None:
            break
        seen.append(line)
        if line == last:
            return seen
    if last is not None:
        raise AssertionError(f"no {last!r} line within {seconds} s: {seen}")
    return seen


def _stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait(timeout=10)


if __name__ == "__main__":
    unittest.main()
