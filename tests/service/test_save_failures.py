"""Failing retain saves as `quendal serve` reports them: in /api/status, in
/metrics and in its log, once when the saves begin to fail and once when
they work again, while the PLC runs on and the files on disk keep the last
good save.  Two faults from outside the service: its working directory made
read-only, and its open files used up by idle HTTP connections (the saves
need a file descriptor like any client does)."""

import contextlib
import json
import os
import resource
import socket
import time
import tempfile
import unittest
import urllib.request

import faultfs
import serviceenv
from quendal.retain import BACKUP_FILE, MAIN_FILE

FAILING = "quendal: retain saves failing:"
RECOVERED = "retain saves work again"


def eventually(pred, timeout):
    """pred()'s first true value within timeout, else its last (false) one."""
    return serviceenv.wait_until(pred, timeout, step=0.1, fail=False)


class Api:
    def __init__(self, served):
        host, port, rest = served.listeners["http"]
        self.base, self.token = f"http://{host}:{port}", rest.split("token=", 1)[1]

    def get(self, path):
        req = urllib.request.Request(self.base + path,
                                     headers={"Authorization": f"Bearer {self.token}"})
        with urllib.request.urlopen(req, timeout=5) as r:
            body = r.read().decode()
        return json.loads(body) if path.startswith("/api/") else body

    def saves(self):
        return self.get("/api/status")["retain_saves"]

    def metric(self, name):
        for line in self.get("/metrics").splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
        raise AssertionError(f"no {name} in /metrics")


def count(served, prefix):
    return sum(1 for l in served.output().splitlines() if l.startswith(prefix))


def files(workdir):
    out = []
    for name in (MAIN_FILE, BACKUP_FILE):
        try:
            with open(os.path.join(workdir, name), "rb") as f:
                out.append(f.read())
        except FileNotFoundError:
            out.append(None)
    return out


class SaveFailures(unittest.TestCase):
    def test_read_only_working_directory(self):
        # The audit database stays open for writing: on the file system made
        # read-only it would keep the remount from happening.
        elsewhere = tempfile.TemporaryDirectory(prefix="quendal-audit-")
        self.addCleanup(elsewhere.cleanup)
        conf = os.path.join(elsewhere.name, "quendal.toml")
        with open(conf, "w") as f:
            f.write('[audit]\nfile = "audit.sqlite"\n')
        with faultfs.small_fs(self) as workdir, \
                serviceenv.serve("--http", "127.0.0.1:0", "--config", conf,
                                 workdir=workdir) as s:
            api = Api(s)
            self.assertTrue(eventually(lambda: api.saves()["saves_good"] >= 2, 10))
            with faultfs.read_only(workdir) as words:
                before = files(workdir)
                self.assertTrue(eventually(lambda: api.saves()["saves_failed"] >= 3, 10),
                                s.output())
                st = api.saves()
                self.assertEqual((st["state"], st["failure_kind"]), ("failing", "create"), st)
                self.assertIn(words, st["failure"])
                self.assertEqual(api.metric("quendal_retain_saves_failing"), 1.0)
                self.assertGreaterEqual(api.metric('quendal_retain_saves_total{outcome="failed"}'), 3)
                self.assertTrue(api.get("/api/status")["running"])
                self.assertEqual(count(s, FAILING), 1, s.output())
                self.assertEqual(files(workdir), before, "a failed save changed the files")
            self.assertTrue(eventually(lambda: api.saves()["state"] == "ok", 10), s.output())
            self.assertEqual(api.metric("quendal_retain_saves_failing"), 0.0)
            self.assertEqual(api.metric("quendal_retain_save_failure_episodes_total"), 1.0)
            self.assertTrue(eventually(lambda: count(s, RECOVERED) == 1, 5), s.output())
            time.sleep(1.5)                              # saves go on: still one line each
            self.assertEqual((count(s, FAILING), count(s, RECOVERED)), (1, 1), s.output())

    def test_open_files_used_up_by_idle_connections(self):
        with serviceenv.serve("--http", "127.0.0.1:0") as s:
            api = Api(s)
            self.assertTrue(eventually(lambda: api.saves()["saves_good"] >= 2, 10))
            pid, (host, port, _) = s.proc.pid, s.listeners["http"]
            limit = len(os.listdir(f"/proc/{pid}/fd")) + 40
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
            with contextlib.ExitStack() as stack:
                for _ in range(limit + 200):             # until the accept queue is full too
                    try:
                        stack.enter_context(socket.create_connection((host, port), timeout=0.5))
                    except OSError:
                        break
                line = s.wait_for(lambda l: l.startswith(FAILING), 10)
                self.assertIn("open files", line)
                time.sleep(2.5)                          # more failed attempts, no more lines
                self.assertEqual(count(s, FAILING), 1, s.output())
                self.assertIsNotNone(files(s.workdir)[1], "the backup, the last good save, is gone")
            self.assertTrue(eventually(lambda: count(s, RECOVERED) == 1, 10), s.output())
            st = api.saves()
            self.assertEqual((st["state"], st["failure_episodes"]), ("ok", 1), st)
            self.assertGreaterEqual(st["saves_failed"], 2, st)
            self.assertTrue(api.get("/api/status")["running"])


if __name__ == "__main__":
    unittest.main()
