"""One runtime per working directory, as the service meets it: a second
`quendal serve` (or `quendal run`) on the directory of a running service is
refused with exit 2 and one line naming the directory and the service's
process, binds nothing and writes nothing, while the first serves on; a
directory where the lock file cannot be made stops the start; a service
killed with SIGKILL leaves no lock behind, and one that stops leaves the
lock file empty."""

import os
import subprocess
import tempfile
import unittest

from quendal import workdir

import faultfs
import serviceenv


def listing(d):
    """{name: bytes} of the files in d."""
    out = {}
    for name in sorted(os.listdir(d)):
        with open(os.path.join(d, name), "rb") as f:
            out[name] = f.read()
    return out


def lock_text(d):
    with open(os.path.join(d, workdir.LOCK_FILE)) as f:
        return f.read()


def run_cli(*args):
    env = dict(os.environ, PYTHONPATH=serviceenv.HOST_DIR, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([serviceenv.PYTHON, "-m", "quendal", *args], capture_output=True,
                          text=True, timeout=60, env=env, preexec_fn=serviceenv.die_with_parent())


class SecondStart(unittest.TestCase):
    def assert_refused(self, r, directory, pid, what):
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertTrue(lines[0].startswith(f"quendal: working directory {directory} is held "
                                            f"by process {pid} ({what})"), lines[0])
        self.assertNotIn("listening", r.stdout)
        self.assertNotIn("ready", r.stdout)

    def test_a_second_runtime_beside_a_running_service_is_refused(self):
        with tempfile.TemporaryDirectory(prefix="quendal-wd-", dir=serviceenv.scratch_dir()) as top:
            d = os.path.join(top, "work")
            link = os.path.join(top, "link")
            os.symlink(d, link)
            with serviceenv.serve("--http", "127.0.0.1:0", workdir=d) as first:
                pid = first.proc.pid
                self.assertEqual(lock_text(d), f"{pid} quendal serve\n")
                serve = ["--lib", serviceenv.lib_path(), "--period", "2ms", "--plc-id", "0A1B",
                         "--http", "127.0.0.1:0"]
                cases = [
                    ("serve, the same path", lambda: serviceenv.run_serve(*serve, "--workdir", d), d),
                    ("serve, through a symlink",
                     lambda: serviceenv.run_serve(*serve, "--workdir", link), link),
                    ("quendal run", lambda: run_cli("run", "--lib", serviceenv.lib_path(),
                                                    "--seconds", "1", "--workdir", d), d),
                ]
                for name, start, shown in cases:
                    with self.subTest(name):
                        r = start()
                        if name == "quendal run":
                            self.assertEqual(r.stdout, "")
                        self.assert_refused(r, shown, pid, "quendal serve")
                        self.assertEqual(lock_text(d), f"{pid} quendal serve\n")
                        self.assertIsNone(first.proc.poll())
                _, port, _ = first.listeners["http"]
                self.assertEqual(serviceenv.Api(port).status("/healthz"), 200)
                self.assertEqual(first.stop(), 0, first.output())
            self.assertEqual(lock_text(d), "")            # a stop lets go of it

    def test_a_refused_start_writes_nothing(self):
        with tempfile.TemporaryDirectory(prefix="quendal-wd-") as d:
            h = workdir.hold(d, "the test")
            try:
                before = listing(d)
                r = serviceenv.run_serve("--lib", serviceenv.lib_path(), "--period", "2ms",
                                         "--workdir", d, "--http", "127.0.0.1:0")
                self.assert_refused(r, d, os.getpid(), "the test")
                self.assertEqual(listing(d), before)
                self.assertEqual(list(before), [workdir.LOCK_FILE])
            finally:
                h.release()

    def test_a_directory_where_the_lock_cannot_be_made_stops_the_start(self):
        with faultfs.small_fs(self) as d, faultfs.read_only(d):
            r = serviceenv.run_serve("--lib", serviceenv.lib_path(), "--period", "2ms",
                                     "--workdir", d, "--http", "127.0.0.1:0")
            self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
            lines = r.stderr.splitlines()
            self.assertEqual(len(lines), 1, r.stderr)
            self.assertTrue(lines[0].startswith(f"quendal: cannot use working directory {d}: "
                                                f"cannot open {workdir.LOCK_FILE}: "), lines[0])
            self.assertNotIn("ready", r.stdout)
            self.assertEqual(os.listdir(d), [])

    def test_a_service_killed_with_sigkill_leaves_no_lock(self):
        with tempfile.TemporaryDirectory(prefix="quendal-wd-", dir=serviceenv.scratch_dir()) as d:
            s = serviceenv.Served(["--lib", serviceenv.lib_path(), "--period", "2ms",
                                   "--workdir", d], d)
            self.assertTrue(s.ready, s.output())
            dead = s.proc.pid
            s.kill()
            self.assertEqual(lock_text(d), f"{dead} quendal serve\n")   # the file stays
            with serviceenv.serve(workdir=d) as again:
                self.assertEqual(lock_text(d), f"{again.proc.pid} quendal serve\n")


if __name__ == "__main__":
    unittest.main()
