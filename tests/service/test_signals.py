"""The signals that stop `quendal serve`: SIGTERM, SIGINT and SIGHUP (a
terminal or ssh session closed, its output gone with it) each stop it with
the last retain save, which holds the state at the signal, and one that
comes during the start stops it once it has started.  And the tests' own
harness: a service whose test process is killed goes with it."""

import os
import signal
import subprocess
import tempfile
import time
import unittest

from quendal import workdir
from quendal.retain import MAIN_FILE, parse_retain

import serviceenv

STOP_WAIT_S = 20               # a stop with the save takes well under a second


def memories(workdir):
    """The retained memories (F_TRIG0.M, F_TRIG1.M) of the main retain file."""
    with open(os.path.join(workdir, MAIN_FILE), "rb") as f:
        rf = parse_retain(f.read(), MAIN_FILE)
    assert rf.crc_ok and rf.hash_matches("0A1B"), rf
    return tuple(rf.data)


HELD = (0, 0)                  # the memories with both inputs high (low: 1, 1)


def hold_memories(api):
    """Drive both inputs high and wait until the retained memories show it."""
    for path in ("IN_1", "IN_2"):
        api.post("/api/force", {"path": path, "value": 40000})
    serviceenv.wait_until(lambda: not any(api.get("/api/values?paths=F_TRIG0.M,F_TRIG1.M")
                                          ["values"].values()), 20)


def mark(workdir):
    """A file's modification time taken now, on the clock the file system
    stamps the retain file with (a coarse one)."""
    path = os.path.join(workdir, "marker")
    with open(path, "w"):
        pass
    return os.stat(path).st_mtime_ns


def assert_stopped_with_the_save(test, s, code, marked):
    test.assertEqual(code, 0, f"the service did not stop with 0 in {STOP_WAIT_S} s "
                     f"(code {code}):\n{s.output()}")
    test.assertEqual(memories(s.workdir), HELD)
    test.assertGreaterEqual(os.stat(os.path.join(s.workdir, MAIN_FILE)).st_mtime_ns, marked,
                            "no retain save after the signal")


class StopSignals(unittest.TestCase):
    # the signal, whether the readers of its output are gone first (a
    # terminal that closes takes them with it)
    CASES = [(signal.SIGTERM, False), (signal.SIGINT, False), (signal.SIGHUP, False),
             (signal.SIGHUP, True)]

    def test_each_stops_with_the_last_save(self):
        for sig, gone in self.CASES:
            with self.subTest(signal=sig.name, readers_gone=gone), \
                    tempfile.TemporaryDirectory(prefix="quendal-sig-",
                                                dir=serviceenv.scratch_dir()) as d, \
                    serviceenv.Split(d, chatty=False) as s:
                self.assertTrue(s.ready, s.output())
                hold_memories(s.api)
                if gone:
                    s.out.close_reader()
                    s.err.close_reader()
                marked = mark(d)
                s.signal(sig)
                code = s.wait(STOP_WAIT_S)
                assert_stopped_with_the_save(self, s, code, marked)
                if not gone:
                    self.assertIsNotNone(s.out.wait_for(
                        lambda l: l == f"quendal: {sig.name}: stopping", 1), s.output())
                    self.assertIsNotNone(s.out.wait_for(
                        lambda l: l.startswith("stopped after "), 1), s.output())
                    self.assertEqual(s.err.text(), "")


    def test_a_signal_during_the_start_stops_it_once_started(self):
        # A long period keeps the start waiting for the first cycle's
        # snapshot, well after the listener is bound.
        with tempfile.TemporaryDirectory(prefix="quendal-sig-", dir=serviceenv.scratch_dir()) as d, \
                serviceenv.Split(d, chatty=False, period="3000ms", ready_timeout=0) as s:
            serviceenv.wait_until(lambda: serviceenv.listen_ports(s.proc.pid), 30)
            s.signal(signal.SIGHUP)
            code = s.wait(STOP_WAIT_S)
            self.assertEqual(code, 0, s.output())
            self.assertIsNotNone(s.out.wait_for(lambda l: l.startswith("stopped after "), 1),
                                 s.output())
            self.assertNotIn("ready", s.out.lines)
            self.assertEqual(memories(d), (1, 1))         # saved by the stop


# A test process that starts a service and then is killed, as a test
# runner's time-out kills it.  The working directory is this test's, so it
# is cleaned up all the same.
KILLED_TEST = """
import sys, time
import serviceenv
with serviceenv.serve(workdir=sys.argv[1]) as s:
    print(s.proc.pid, flush=True)
    time.sleep(120)
"""


class Harness(unittest.TestCase):
    def test_a_service_dies_with_its_killed_test_process(self):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([serviceenv.HOST_DIR,
                                                           os.path.dirname(__file__)]))
        with tempfile.TemporaryDirectory(prefix="quendal-sig-", dir=serviceenv.scratch_dir()) as d:
            p = subprocess.Popen([serviceenv.PYTHON, "-c", KILLED_TEST, d],
                                 stdout=subprocess.PIPE, text=True, env=env,
                                 preexec_fn=serviceenv.die_with_parent())
            try:
                line = p.stdout.readline()
                self.assertTrue(line.strip().isdigit(), f"no service started: {line!r}")
                pid = int(line)
                self.assertTrue(alive(pid))
            finally:
                p.kill()
                p.wait(10)
                p.stdout.close()
            end = time.monotonic() + 10
            while alive(pid) and time.monotonic() < end:
                time.sleep(0.05)
            if alive(pid):
                os.killpg(pid, signal.SIGKILL)
                self.fail("the service outlived its test process")
            workdir.hold(d, "the test").release()         # and its lock went with it


def alive(pid):
    """Whether any thread of pid runs.  A zombie waiting for init does not;
    but the leader of a process with threads is a zombie as soon as it has
    exited itself, while its other threads (and the files they share, the
    working directory's lock among them) may still be going away."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return False
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X"):
                    return True
        except OSError:
            pass
    return False


if __name__ == "__main__":
    unittest.main()
