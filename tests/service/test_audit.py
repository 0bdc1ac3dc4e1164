"""The audit trail of a running service: what operators, field buses and
sign-ins leave in it (changes only for a field bus repeating itself), the
API that reads it, and its durability: 20 times `quendal serve` is killed
with SIGKILL while clients force values as fast as it answers, and every
entry the database had committed before the kill is there afterwards, the
database whole, the service starting again on it."""

import json
import os
import random
import sqlite3
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from quendal.service import audit

import serviceenv

ROUNDS = 20
WRITERS = 3
PATHS = ("IN_1", "IN_2", "W_TO_B_ON0.LIMIT")


def request(base, token, path, body=None, timeout=5):
    req = urllib.request.Request(base + path, headers={"Authorization": f"Bearer {token}"})
    if body is not None:
        req.data = json.dumps(body).encode()
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, json.load(r)
    except urllib.error.HTTPError as e:
        return e.code, json.load(e)


def http_of(served):
    host, port, rest = served.listeners["http"]
    return f"http://{host}:{port}", rest.split("token=", 1)[1]


def committed(path):
    """(id, who, action, path, after) of every committed entry."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
    try:
        return {r[0]: r[1:] for r in db.execute(
            "SELECT id, who, action, path, after FROM audit")}
    finally:
        db.close()


class Entries(unittest.TestCase):
    """What one service records, read back over the API."""

    @classmethod
    def setUpClass(cls):
        cls.served = cls.enterClassContext(serviceenv.serve("--http", "127.0.0.1:0",
                                                            "--modbus", "127.0.0.1:0"))
        cls.base, cls.token = http_of(cls.served)

    def entries(self, query=""):
        for _ in range(200):
            status, data = request(self.base, self.token, "/api/audit" + query)
            self.assertEqual(status, 200, data)
            if data["queued"] == 0:
                return data
            time.sleep(0.01)
        return data

    def test_operator_actions_field_changes_only_and_refusals(self):
        from pymodbus.client import ModbusTcpClient
        self.assertEqual(request(self.base, self.token, "/api/force",
                                 {"path": "IN_2", "value": 11})[0], 200)
        self.assertEqual(request(self.base, self.token, "/api/force",
                                 {"path": "IN_2", "value": 99999})[0], 400)
        c = ModbusTcpClient("127.0.0.1", port=self.served.port("modbus"))
        self.assertTrue(c.connect())
        try:
            for v in (4, 4, 4, 5):
                self.assertFalse(c.write_register(0, v).isError())
            local = c.socket.getsockname()
        finally:
            c.close()
        self.assertEqual(request(self.base, self.token, "/api/release", {"path": "IN_2"})[0], 200)
        time.sleep(0.05)
        data = self.entries("?limit=1000")
        got = [(e["who"], e["action"], e["path"], e["before"], e["after"], e["outcome"])
               for e in reversed(data["entries"]) if e["action"] != "start"]
        modbus = f"modbus {local[0]}:{local[1]}"
        self.assertEqual(got[0], ("start-up token", "force", "IN_2", None, 11, "applied"))
        self.assertEqual(got[1][:3], ("start-up token", "force", "IN_2"))
        self.assertEqual(got[1][5], "refused")
        refused = [e for e in data["entries"] if e["outcome"] == "refused"]
        self.assertEqual(len(refused), 1)
        self.assertIn("99999", refused[0]["detail"])
        path_1 = [g for g in got if g[0] == modbus]
        self.assertEqual(path_1, [(modbus, "write", path_1[0][2], None, 4, "applied"),
                                  (modbus, "write", path_1[0][2], 4, 5, "applied")])
        self.assertEqual(got[-1], ("start-up token", "release", "IN_2", 11, None, "applied"))
        self.assertEqual(data["entries"][-1]["action"], "start")
        metrics = urllib.request.urlopen(urllib.request.Request(
            self.base + "/metrics", headers={"Authorization": f"Bearer {self.token}"})).read()
        self.assertIn(f'quendal_field_writes_total{{writer="modbus {local[0]}"}} 4.0'.encode(),
                      metrics)
        # filters and paging
        one = self.entries("?path=IN_2")["entries"]
        self.assertEqual({e["path"] for e in one}, {"IN_2"})
        page = self.entries("?limit=2")
        self.assertEqual(len(page["entries"]), 2)
        rest = self.entries(f"?limit=1000&cursor={page['next']}")["entries"]
        self.assertEqual([e["id"] for e in page["entries"] + rest],
                         [e["id"] for e in data["entries"]])
        t = data["entries"][-1]["time_ns"]
        self.assertEqual([e["id"] for e in self.entries(f"?until={t + 1}")["entries"]],
                         [data["entries"][-1]["id"]])
        self.assertEqual(self.entries(f"?who={modbus.replace(' ', '%20')}")["entries"][0]["who"],
                         modbus)

    def test_bad_queries(self):
        for query, says in (("?since=yesterday", "since must be an ISO 8601 time"),
                            # Digits int() refuses, and times past what 64-bit ns hold.
                            ("?since=%C2%B2", "since must be an ISO 8601 time"),
                            ("?since=" + "9" * 5000, "since must be an ISO 8601 time"),
                            ("?since=9223372036854775808", "outside the times the trail can hold"),
                            ("?until=9999-12-31T00:00:00Z", "outside the times the trail can hold"),
                            ("?since=0001-01-01", "outside the times the trail can hold"),
                            ("?limit=0", "limit must be from 1 to 1000"),
                            ("?cursor=x", "cursor must be a whole number"),
                            ("?order=asc", "unknown parameter 'order'")):
            with self.subTest(query=query):
                status, data = request(self.base, self.token, "/api/audit" + query)
                self.assertEqual(status, 400)
                self.assertIn(says, data["error"])


class TextNoUtf8Holds(unittest.TestCase):
    def test_a_lone_surrogate_is_kept_escaped_and_the_trail_goes_on(self):
        # JSON carries a lone surrogate ("\\ud800"), which SQLite, taking
        # UTF-8, refuses; a refusal quoting one must not end the writer
        # thread, and with it every entry after.
        with serviceenv.serve("--http", "127.0.0.1:0") as s:
            base, token = http_of(s)
            for value in ("\ud800", "1\udfff"):
                with self.subTest(value=value.encode("unicode-escape")):
                    self.assertEqual(request(base, token, "/api/force",
                                             {"path": "IN_2", "value": value})[0], 400)
            self.assertEqual(request(base, token, "/api/force",
                                     {"path": "IN_2", "value": 12})[0], 200)
            deadline = time.monotonic() + 10
            while True:
                data = request(base, token, "/api/audit?limit=1000")[1]
                if data["queued"] == 0 and data["entries"][0]["outcome"] == "applied" \
                        or time.monotonic() > deadline:
                    break
                time.sleep(0.02)
            got = [(e["action"], e["path"], e["outcome"]) for e in reversed(data["entries"])
                   if e["action"] != "start"]
            self.assertEqual(got, [("force", "IN_2", "refused")] * 2 +
                             [("force", "IN_2", "applied")])
            refused = [e["detail"] for e in reversed(data["entries"]) if e["outcome"] == "refused"]
            self.assertIn("(value \\ud800)", refused[0])
            self.assertIn("(value 1\\udfff)", refused[1])


class CommitsThatFail(unittest.TestCase):
    def test_a_commit_refused_with_a_message_no_utf8_holds_is_reported_and_the_writer_goes_on(self):
        # A damaged file makes SQLite quote its bytes; Python's sqlite3 then
        # raises UnicodeDecodeError, no sqlite3.Error.  The writer must take
        # it as a failed commit, not end (and with it every entry after).
        with tempfile.TemporaryDirectory(prefix="quendal-audit-", dir=serviceenv.scratch_dir()) as d:
            said = []
            log = audit.AuditLog(os.path.join(d, audit.FILE_NAME),
                                 emit=lambda line, stream=None: said.append(line))
            log.start()
            self.addCleanup(log.close)
            real, fails = log._db, [3]

            class Damaged:
                def execute(self, sql, *args):
                    if sql == "BEGIN IMMEDIATE" and fails[0] > 0:
                        fails[0] -= 1
                        message = b"malformed database schema (audit\xbbpath)"
                        raise UnicodeDecodeError("utf-8", message, 32, 33, "invalid start byte")
                    return real.execute(sql, *args)

                def __getattr__(self, name):
                    return getattr(real, name)
            log._db = Damaged()
            log.record("op", "force", "applied", path="IN_1")      # its three tries all fail
            self.assertTrue(serviceenv.wait_until(lambda: log.lost == 1, 10, fail=False),
                            log.status())
            log.record("op", "force", "applied", path="IN_2")      # and the next one is written
            self.assertTrue(serviceenv.wait_until(lambda: log.committed == 1, 10, fail=False),
                            log.status())
            self.assertEqual(said, [f"quendal: audit: cannot write {log.path}: "
                                    "malformed database schema (audit\\xbbpath)"])
            self.assertIsNone(log.status()["failing"])
            log.close()
            self.assertEqual([e[2] for e in committed(log.path).values()], ["IN_2"])


class KilledUnderWrites(unittest.TestCase):
    def test_nothing_committed_is_lost_in_20_kills(self):
        with tempfile.TemporaryDirectory(prefix="quendal-audit-", dir=serviceenv.scratch_dir()) as d:
            db_path = os.path.join(d, audit.FILE_NAME)
            rng = random.Random(7)
            late = []                      # acknowledged forces missing after a kill: s before it
            forces = 0
            deadline = time.monotonic() + 240
            for round_ in range(ROUNDS):
                self.assertLess(time.monotonic(), deadline, f"round {round_}: out of time")
                with self.subTest(round=round_):
                    acked, before = self.one_round(d, db_path, rng, round_)
                    forces += len(acked)
                    after = committed(db_path)
                    lost = sorted(set(before) - set(after))
                    self.assertEqual(lost, [], f"committed entries gone after kill {round_}")
                    for i in before:
                        self.assertEqual(after[i], before[i])
                    db = sqlite3.connect(db_path)
                    self.assertEqual(db.execute("PRAGMA integrity_check").fetchone(), ("ok",))
                    db.close()
                    kept = {(p, v) for who, action, p, v in after.values()
                            if action == "force"}
                    killed_at = acked[-1][2] if acked else time.monotonic()
                    late += [killed_at - t for p, v, t in acked if (p, json.dumps(v)) not in kept]
            starts = [e for e in committed(db_path).values() if e[1] == "start"]
            self.assertEqual(len(starts), ROUNDS)
            self.assertGreater(forces, ROUNDS * 10, "the clients made few forces")
            # An acknowledged force is committed within the audit's window (ms);
            # what a kill takes is from its last moments only.
            self.assertTrue(all(s < 2.0 for s in late), sorted(late)[-5:])
            print(f"\n{forces} forces in {ROUNDS} kills; acknowledged but not committed: "
                  f"{len(late)}, the oldest {max(late, default=0) * 1e3:.1f} ms before the kill")

    def one_round(self, d, db_path, rng, round_):
        """Start, force from WRITERS threads, read what is committed, kill -9."""
        s = serviceenv.Served(["--lib", serviceenv.lib_path(), "--workdir", d, "--period", "1ms",
                               "--http", "127.0.0.1:0"], d)
        try:
            self.assertTrue(s.ready, s.output())
            base, token = http_of(s)
            stop = threading.Event()
            acked, lock = [], threading.Lock()

            def writer(i):
                path, n = PATHS[i], round_ * 1000
                while not stop.is_set():
                    n += 1
                    try:
                        status, _ = request(base, token, "/api/force",
                                            {"path": path, "value": n % 65536}, timeout=2)
                    except OSError:
                        return             # the service is gone
                    if status == 200:
                        with lock:
                            acked.append((path, n % 65536, time.monotonic()))
            threads = [threading.Thread(target=writer, args=(i,), daemon=True)
                       for i in range(WRITERS)]
            for t in threads:
                t.start()
            time.sleep(rng.uniform(0.2, 0.6))
            before = committed(db_path)
            s.kill()                        # SIGKILL to the process group
            stop.set()
            for t in threads:
                t.join(10)
            with lock:
                return list(acked), before
        finally:
            if s.proc.poll() is None:
                s.kill()


if __name__ == "__main__":
    unittest.main()
