"""One runtime per working directory: the lock quendal/workdir.py takes, who
is named when it is refused, that it dies with its holder (kill -9
included), and `quendal run` refusing a directory another process holds
with exit 2, one line, and nothing written."""

import os
import signal
import subprocess
import sys
import tempfile
import unittest

from quendal import workdir
from quendal.errors import QuendalError

from hostenv import HOST_DIR, lib_path, run_cli


def listing(d):
    """{name: bytes} of the files in d."""
    out = {}
    for name in sorted(os.listdir(d)):
        with open(os.path.join(d, name), "rb") as f:
            out[name] = f.read()
    return out


HOLDER = """
import sys, time
from quendal import workdir
h = workdir.hold(sys.argv[1], "a holder")
print("held", flush=True)
time.sleep(60)
"""


class Lock(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quendal-wd-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.dir]))

    def test_the_holder_is_named_and_the_lock_goes_with_release(self):
        h = workdir.hold(self.dir, "quendal test")
        with open(os.path.join(self.dir, workdir.LOCK_FILE)) as f:
            self.assertEqual(f.read(), f"{os.getpid()} quendal test\n")
        # A lock is per open file: even this process cannot take it twice.
        with self.assertRaises(workdir.WorkdirHeld) as cm:
            workdir.hold(self.dir, "another")
        self.assertEqual((cm.exception.pid, cm.exception.what), (os.getpid(), "quendal test"))
        self.assertIn(f"working directory {self.dir} is held by process {os.getpid()} "
                      "(quendal test)", str(cm.exception))
        h.release()
        with open(os.path.join(self.dir, workdir.LOCK_FILE)) as f:
            self.assertEqual(f.read(), "")      # no id left for the next start to misread
        workdir.hold(self.dir, "again").release()

    def test_a_holder_killed_with_sigkill_leaves_no_lock(self):
        env = dict(os.environ, PYTHONPATH=HOST_DIR)
        p = subprocess.Popen([sys.executable, "-c", HOLDER, self.dir], stdout=subprocess.PIPE,
                             text=True, env=env)
        try:
            self.assertEqual(p.stdout.readline().strip(), "held")
            with self.assertRaises(workdir.WorkdirHeld) as cm:
                workdir.hold(self.dir, "test")
            self.assertEqual((cm.exception.pid, cm.exception.what), (p.pid, "a holder"))
        finally:
            p.send_signal(signal.SIGKILL)
            p.wait(10)
            p.stdout.close()
        # The file is still there with the dead holder's id; the lock is not.
        self.assertIn(str(p.pid), listing(self.dir)[workdir.LOCK_FILE].decode())
        h = workdir.hold(self.dir, "after the kill")
        self.assertEqual(listing(self.dir)[workdir.LOCK_FILE].decode(),
                         f"{os.getpid()} after the kill\n")
        h.release()

    def test_what_cannot_be_held(self):
        path = os.path.join(self.dir, "a-file")
        with open(path, "w") as f:
            f.write("x")
        cases = [(path, "exists and is not a directory"),
                 (os.path.join(path, "below"), "cannot use working directory")]
        for where, words in cases:
            with self.subTest(where), self.assertRaises(QuendalError) as cm:
                workdir.hold(where, "test")
            self.assertIn(words, str(cm.exception))
            self.assertNotIsInstance(cm.exception, workdir.WorkdirHeld)


class Run(unittest.TestCase):
    def test_quendal_run_refuses_a_held_directory_and_writes_nothing(self):
        with tempfile.TemporaryDirectory(prefix="quendal-wd-") as d:
            held = os.path.join(d, "held")
            link = os.path.join(d, "link")
            h = workdir.hold(held, "the test")
            os.symlink(held, link)
            before = listing(held)
            # the same directory spelt three ways: as given, through a link,
            # and as the current directory of a run without --workdir
            cases = [("--workdir", ["--workdir", held], None, held),
                     ("a symlink", ["--workdir", link], None, link),
                     ("the current directory", [], held, held)]
            try:
                for name, flags, cwd, shown in cases:
                    with self.subTest(name):
                        r = run_cli("run", "--lib", lib_path(), "--seconds", "2", *flags,
                                    cwd=cwd)
                        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                        self.assertEqual(r.stdout, "")
                        lines = r.stderr.splitlines()
                        self.assertEqual(len(lines), 1, r.stderr)
                        self.assertTrue(lines[0].startswith(
                            f"quendal: working directory {shown} is held by process "
                            f"{os.getpid()} (the test)"), lines[0])
                        self.assertEqual(listing(held), before)
            finally:
                h.release()
            self.assertEqual(list(before), [workdir.LOCK_FILE])
            r = run_cli("run", "--lib", lib_path(), "--seconds", "0.3", "--quiet",
                        "--workdir", held)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("retain_buffer_file", os.listdir(held))


if __name__ == "__main__":
    unittest.main()
