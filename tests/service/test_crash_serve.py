"""The service killed with SIGKILL at random moments while clients write
over Modbus and HTTP, round after round in one working directory (the
library's own crash test, repeated through `quendal serve`).  Every round
checks that the dead process left no listener and no process behind, that
the restart comes up and serves, and that what it restored is what the
files on disk hold: the main file if it is whole, else the backup, and the
defaults only while no save has been completed.

The restored memories are read through the service itself: at the first
cycle the inputs are 0, so each falling-edge detector fires exactly when
its restored memory is 0, and the start-up pulse shows on OUT_1 / OUT_2.

QUENDAL_SERVICE_CRASH_ROUNDS (default 100) and QUENDAL_SERVICE_CRASH_SEED
set the rounds and the seed; the seed is printed."""

import collections
import contextlib
import json
import logging
import os
import random
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest
import urllib.request

import modbusenv
import serviceenv
from quendal.retain import BACKUP_FILE, MAIN_FILE, parse_retain

ROUNDS = int(os.environ.get("QUENDAL_SERVICE_CRASH_ROUNDS", "100"))
PLC_ID = "0A1B"
DEFAULTS = "RETAIN memory invalid - defaults used"
LEVELS = (100, 40000)                 # low and high for the inputs' edge detectors
logging.getLogger("pymodbus").setLevel(logging.CRITICAL)   # refused connects after a kill


def memories(path):
    """The retained memories (F_TRIG0.M, F_TRIG1.M) of a file the library
    would take, or None."""
    try:
        with open(path, "rb") as f:
            rf = parse_retain(f.read(), path)
    except Exception:
        return None
    if not rf.crc_ok or not rf.hash_matches(PLC_ID) or len(rf.data) != 2:
        return None
    return tuple(rf.data)


def expected_restore(workdir):
    """(which file, memories) the next start must restore from."""
    for name in (MAIN_FILE, BACKUP_FILE):
        m = memories(os.path.join(workdir, name))
        if m is not None:
            return name, m
    return "defaults", (0, 0)


def listening(port):
    """Whether any socket is in LISTEN on this local TCP port."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with contextlib.suppress(FileNotFoundError), open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    return True
    return False


def session_members(sid):
    """The processes of session sid (the service is started as its leader)."""
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid pgrp session ...
        if int(stat.rsplit(")", 1)[1].split()[3]) == sid:
            out.append(int(pid))
    return out


class Http:
    def __init__(self, served):
        host, port, rest = served.listeners["http"]
        self.base = f"http://{host}:{port}"
        self.token = rest.split("token=", 1)[1]

    def call(self, path, body=None, timeout=2.0):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method="POST" if data else "GET",
                                     headers={"Authorization": f"Bearer {self.token}",
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read())


class Writers:
    """A Modbus client writing IN_1 (and IN_2) and an HTTP client forcing and
    releasing IN_2, both at random, until stopped or cut off by the kill."""

    def __init__(self, served, rng):
        self.stop = threading.Event()
        self.counts = collections.Counter()
        self.seeds = (rng.random(), rng.random())
        self.threads = [threading.Thread(target=self._modbus, args=(served.port("modbus"),), daemon=True),
                        threading.Thread(target=self._http, args=(Http(served),), daemon=True)]
        for t in self.threads:
            t.start()

    def _modbus(self, port):
        rng = random.Random(self.seeds[0])
        with contextlib.suppress(Exception), modbusenv.client(port, timeout=1) as c:
            while not self.stop.is_set():
                r = c.write_registers(0, [rng.choice(LEVELS), rng.choice(LEVELS)])
                self.counts["modbus writes" if not r.isError() else "modbus refused"] += 1
                time.sleep(rng.uniform(0.001, 0.02))

    def _http(self, http):
        rng = random.Random(self.seeds[1])
        with contextlib.suppress(Exception):
            while not self.stop.is_set():
                if rng.random() < 0.2:
                    http.call("/api/release", {"path": "IN_2"})
                else:
                    http.call("/api/force", {"path": "IN_2", "value": rng.choice(LEVELS)})
                self.counts["http forces"] += 1
                time.sleep(rng.uniform(0.005, 0.03))

    def join(self):
        self.stop.set()
        for t in self.threads:
            t.join(10)


class CrashRounds(unittest.TestCase):
    def setUp(self):
        self.seed = int(os.environ.get("QUENDAL_SERVICE_CRASH_SEED") or time.time_ns() % 2**32)
        self.rng = random.Random(self.seed)
        self.workdir = tempfile.mkdtemp(prefix="quendal-crash-serve-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.totals = collections.Counter()

    def test_every_restart_after_a_kill_comes_up_restores_a_whole_save_and_serves(self):
        print(f"\n{ROUNDS} kills, QUENDAL_SERVICE_CRASH_SEED={self.seed}")
        saved = False                    # a whole file has been on disk after a kill
        for round_no in range(ROUNDS + 1):
            last = round_no == ROUNDS
            plan = "stop" if last else self.rng.choices(["start", "save", "any"], [1, 4, 5])[0]
            with self.subTest(round=round_no, plan=plan, seed=self.seed):
                expect = expected_restore(self.workdir)
                if saved:
                    self.assertNotEqual(expect[0], "defaults",
                                        "no whole retain file left after a kill")
                self.round(plan, expect)
                saved = saved or expected_restore(self.workdir)[0] != "defaults"
        print(", ".join(f"{k} {v}" for k, v in sorted(self.totals.items())))
        self.assertEqual(self.totals["kills"], ROUNDS)
        self.assertGreater(self.totals["restored from " + MAIN_FILE], 0)

    def round(self, plan, expect):
        args = ["--lib", serviceenv.lib_path(), "--period", "1ms", "--plc-id", PLC_ID,
                "--workdir", self.workdir, "--modbus", "127.0.0.1:0", "--http", "127.0.0.1:0"]
        spawned = time.monotonic()
        if plan == "start":
            served = serviceenv.Served(args, self.workdir, ready_timeout=self.rng.uniform(0, 0.5))
        else:
            served = serviceenv.Served(args, self.workdir)
        writers = None
        try:
            if plan != "start":
                self.assertTrue(served.ready, served.output())
                self.check_restore(served, expect)
                if plan == "stop":
                    self.assertEqual(served.stop(), 0, served.output())
                    return
                writers = Writers(served, self.rng)
                self.wait_for_kill(served, plan)
            self.kill(served, spawned)
        finally:
            if writers:
                writers.join()
                self.totals.update(writers.counts)
            if served.proc.poll() is None:
                served.kill()
            served.proc.stdout.close()

    def check_restore(self, served, expect):
        name, (m0, m1) = expect
        self.totals["restored from " + name] += 1
        self.totals[f"restored memories {m0}{m1}"] += 1
        with modbusenv.client(served.port("modbus")) as c:
            out1, out2, _ = modbusenv.wait_outputs(c, lambda o: True)
        pulses = (out1 != 0, out2 != 0)
        self.assertEqual(pulses, (m0 == 0, m1 == 0),
                         f"restored other memories than {name} holds ({m0}, {m1}): "
                         f"OUT_1 {out1}, OUT_2 {out2}")
        defaults_logged = served.wait_for(lambda l: DEFAULTS in l, 0.2, fail=False) is not None
        self.assertEqual(defaults_logged, name == "defaults", served.output())
        st = Http(served).call("/api/status")
        self.assertTrue(st["running"])

    def wait_for_kill(self, served, plan):
        if plan == "any":
            time.sleep(self.rng.uniform(0, 2.0))
            return
        # At the next save or the one after, from the moment of the last: the
        # kill falls in the save, between its close and its flush, or just after.
        st = Http(served).call("/api/status")["retain_saves"]
        age = st["last_good_save_age_s"] or 0.0
        at = time.monotonic() + (1.0 - age) % 1.0 + self.rng.choice([0.0, 1.0]) \
            + self.rng.uniform(-0.002, 0.004)
        time.sleep(max(0.0, at - time.monotonic()))

    def kill(self, served, spawned):
        pid = served.proc.pid
        ports = [p for _, p, _ in served.listeners.values()]
        os.kill(pid, signal.SIGKILL)
        served.proc.wait(10)
        self.assertEqual(served.proc.returncode, -signal.SIGKILL)
        self.totals["kills"] += 1
        self.totals["kills before ready" if not served.ready else "kills while serving"] += 1
        self.assertEqual(session_members(pid), [], "processes of the killed service live on")
        for port in ports:
            self.assertFalse(listening(port), f"port {port} still has a listener")
            with socket.socket() as s:
                s.settimeout(1)
                self.assertNotEqual(s.connect_ex(("127.0.0.1", port)), 0)


if __name__ == "__main__":
    unittest.main()
