"""The OPC UA front-end against a real client (node-opcua's, opcua_client.js)
on loopback: the address space browsed and every row read with its data
type; the road of one event (IN_1 written, OUT_1's rise and its fall two
seconds later, F_TRIG0.Q's one-cycle pulse) as notifications with the
cycles' SourceTimestamps; every refused write with its status code; an
operator's force standing over a write; queue overflows reported with the
overflow bit and counted; monitored items bounded for all sessions
together; the server process killed and started again while
the PLC runs on; the service's stop closing every session; starts refused
for bad settings."""

import base64
import hashlib
import json
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

import quendal
from quendal.service.reader import late_block
from quendal.rows import RowTable, load_rows
from quendal.service.opcua import users

import opcuaenv
import serviceenv
from opcuaenv import Client

PERIOD_MS = 5
# IEC type -> the NodeId of the variable's DataType
DATA_TYPES = {
    "BOOL": "ns=0;i=1", "SINT": "ns=0;i=2", "USINT": "ns=0;i=3", "BYTE": "ns=0;i=3",
    "INT": "ns=0;i=4", "UINT": "ns=0;i=5", "WORD": "ns=0;i=5", "DINT": "ns=0;i=6",
    "UDINT": "ns=0;i=7", "DWORD": "ns=0;i=7", "LINT": "ns=0;i=8", "ULINT": "ns=0;i=9",
    "LWORD": "ns=0;i=9", "REAL": "ns=0;i=10", "LREAL": "ns=0;i=11", "STRING": "ns=0;i=12",
    "TIME": "ns=0;i=290", "TOD": "ns=0;i=290", "DATE": "ns=0;i=13", "DT": "ns=0;i=13",
}
# IEC type -> the variant type a value is read as
VARIANTS = {"BOOL": "Boolean", "SINT": "SByte", "WORD": "UInt16", "TIME": "Double"}


def rows():
    return [r for r in RowTable(load_rows(lib=serviceenv.lib_path())) if r.type is not None]


def node(path):
    return f"ns=1;s={path}"


TOKEN = "opcua-test-token"
TOKEN_ENV = {"QUENDAL_TOKEN": TOKEN}


def http(port, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}",
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json",
                                          "Authorization": f"Bearer {TOKEN}"})
    with urllib.request.urlopen(req, timeout=10) as r:
        data = r.read().decode()
    return json.loads(data) if path.startswith("/api") else data


def metric(port, name):
    for line in http(port, "/metrics").splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    raise AssertionError(f"no {name} in /metrics")


def children(pid):
    """The processes a process started (its threads' children)."""
    out = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out.update(int(p) for p in f.read().split())
        except OSError:
            pass
    return out


def node_child(served):
    def find():
        for pid in children(served.proc.pid):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if b"server.js" in f.read():
                        return pid
            except OSError:
                pass
        return None
    return serviceenv.wait_until(find, 10)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


@opcuaenv.skip_without_node
class Served(unittest.TestCase):
    """One service for the cases that do not stop it."""

    @classmethod
    def setUpClass(cls):
        # test_every_change_arrives holds each change's SourceTimestamp to
        # the PLC's own clock in the value, to the millisecond: the cycle's
        # own stamp only where the collector read it before the next cycle
        # began, which at the normal policy on a loaded machine (ctest -j
        # beside it) it may not (seen: one stamp 2 ms early).  As root the
        # service runs as a PLC is deployed, under SCHED_FIFO, where the
        # collector looks just after each hand-over.
        rt = ["--realtime", "80"] if hasattr(os, "geteuid") and os.geteuid() == 0 else []
        cls.stack = serviceenv.serve("--opcua", "127.0.0.1:0", "--http", "127.0.0.1:0", *rt,
                                     period=f"{PERIOD_MS}ms", env=TOKEN_ENV)
        cls.s = cls.stack.__enter__()
        cls.port = cls.s.port("opcua")
        cls.http = cls.s.port("http")

    @classmethod
    def tearDownClass(cls):
        cls.stack.__exit__(None, None, None)

    def client(self):
        c = Client()
        self.addCleanup(c.close)
        self.assertEqual(c.connect(self.port), {"id": 1, "ok": True})
        return c

    def test_listening_line_before_ready(self):
        lines = self.s.lines
        at = next(i for i, l in enumerate(lines) if l.startswith("opcua listening on "))
        self.assertRegex(lines[at], r"^opcua listening on opc\.tcp://127\.0\.0\.1:\d+$")
        self.assertLess(at, lines.index("ready"))

    def test_browse_and_read_every_row(self):
        c = self.client()
        tree = c.ok("browse")
        self.assertEqual(tree["namespaces"][1], "urn:quendal:plc:0A1B")
        by_id = {n["nodeId"]: n for n in tree["nodes"]}
        self.assertEqual(by_id["ns=1;i=1"]["browseName"], "1:PLC 0A1B")
        table = rows()
        for r in table:
            with self.subTest(r.path):
                n = by_id[node(r.path)]
                self.assertEqual(n["nodeClass"], "Variable")
                self.assertEqual(n["path"], ["PLC 0A1B", *r.path.split(".")])
        groups = {n["browseName"] for n in tree["nodes"] if n["nodeClass"] == "Object"}
        self.assertTrue({"1:TOF0", "1:F_TRIG0", "1:W_TO_B_ON0"} <= groups, groups)
        self.assertEqual(by_id["ns=1;s=TOF0"]["nodeClass"], "Object")

        before = time.time() * 1000
        values = c.ok("read", nodes=[node(r.path) for r in table])["values"]
        for r in table:
            with self.subTest(r.path):
                v = values[node(r.path)]
                self.assertEqual(v["status"], "Good")
                self.assertEqual(v["dataType"], DATA_TYPES[r.type.name])
                if r.type.name in VARIANTS:
                    self.assertEqual(v["type"], VARIANTS[r.type.name])
                self.assertEqual(v["accessLevel"], 3 if r.path in ("IN_1", "IN_2") else 1)
                # the start of the cycle the value comes from: not in the future
                self.assertLessEqual(v["source"], time.time() * 1000 + 1)
        self.assertEqual(values[node("TOF0.PT")]["value"], 2000.0)      # T#2s, in ms
        self.assertIs(values[node("POWER_ON")]["value"], True)
        # one snapshot's values all carry stamps of recent cycles
        self.assertGreater(max(values[node(r.path)]["source"] for r in table), before - 5000)

    def test_server_objects(self):
        c = self.client()
        want = {
            "ns=0;i=2264": quendal.__version__,     # SoftwareVersion
            "ns=0;i=2261": "Quendal",               # ProductName
            "ns=0;i=2259": 0,                       # State: Running
            "ns=0;i=2272": 0,                       # MinSupportedSampleRate
            "ns=0;i=24095": 50,                     # MaxSessions
            "ns=0;i=24097": 10000,                  # MaxMonitoredItems, all sessions
            "ns=0;i=24104": 10000,                  # MaxMonitoredItemsPerSubscription
            "ns=0;i=31916": 5000,                   # MaxMonitoredItemsQueueSize
            "ns=0;i=11714": 10000,                  # MaxMonitoredItemsPerCall
        }
        got = c.ok("read", nodes=list(want))["values"]
        self.assertEqual({n: v["value"] for n, v in got.items()}, want)

    def wait_value(self, c, path, want, timeout=10):
        return serviceenv.wait_until(
            lambda: c.ok("read", nodes=[node(path)])["values"][node(path)]["value"] == want,
            timeout)

    def test_road_of_one_event(self):
        c = self.client()
        self.ok_write(c, "IN_1", "UInt16", 100)
        self.wait_value(c, "OUT_1", 0)                  # the start-up pulse is over
        self.wait_value(c, "F_TRIG0.Q", False)
        # publishing every second: far slower than the pulse, which must queue
        sub = c.ok("subscribe", nodes=[node("OUT_1"), node("F_TRIG0.Q"), node("IN_1")],
                   sampling=0, queue=1000, publish=1000)
        self.assertEqual({v["sampling"] for v in sub["revised"].values()}, {0})
        c.changes(1.5)                                  # the initial values
        before = http(self.http, "/api/status")
        self.ok_write(c, "IN_1", "UInt16", 40000)
        # answered after it is in force: a read right after shows it
        self.assertEqual(c.ok("read", nodes=[node("IN_1")])["values"][node("IN_1")]["value"],
                         40000)
        self.ok_write(c, "IN_1", "UInt16", 100)
        got = c.changes(6, until=lambda g: sum(e["node"] == node("F_TRIG0.Q") for e in g) >= 2
                        and any(e["node"] == node("OUT_1") and e["value"] == 0 for e in g))
        seen = lambda p: [(e["value"], e["source"]) for e in got if e["node"] == node(p)]
        self.assertEqual([v for v, _ in seen("IN_1")], [40000, 100])
        out = seen("OUT_1")
        self.assertEqual([v for v, _ in out], [65535, 0], got)
        # A cycle that started late (the machine kept the cycle thread from
        # running) carries a later stamp, and a change in a cycle whose
        # snapshot was missed comes with the next one collected: the stamps
        # below are to a cycle only but for the periods the service counts
        # lost either way.
        lost = self.periods_lost(before)
        # TOF0 holds OUT_1 for PT = 2 s after IN_1 falls below the limit:
        # it starts timing in the cycle after the write's and lets Q fall in
        # the first cycle stamped PT after that start.  A cycle starts late
        # by less than a period without being counted (stamps of 1 ms
        # resolution), so the start's stamp and the fall's can each lie up
        # to a period off the grid: two seconds and one to two periods.
        (_, rise), (_, fall) = out
        written = seen("IN_1")[1][1]
        self.assertLessEqual(rise, written)
        self.assertGreaterEqual(fall - written, 2000)
        self.assertLessEqual(fall - written, 2000 + 2 * PERIOD_MS + 1 + lost * PERIOD_MS,
                             msg=f"{lost} periods lost (late or missed) meanwhile")
        # F_TRIG0 sees TOF0.Q fall: one cycle TRUE, then FALSE a cycle later
        pulse = seen("F_TRIG0.Q")
        self.assertEqual([v for v, _ in pulse], [True, False], got)
        self.assertAlmostEqual(pulse[1][1] - pulse[0][1], PERIOD_MS, delta=1 + lost * PERIOD_MS,
                               msg=f"{lost} periods lost (late or missed) meanwhile")
        self.assertFalse(any(e["overflow"] for e in got))

    def periods_lost(self, before):
        """The periods lost since the status `before`: cycles that started
        late and cycles whose snapshot was missed, as the service counts
        them.  A late cycle is counted two blocks of snapshots on
        (reader.late_block), so those are let run first."""
        run = http(self.http, "/api/status")["cycles_run"]
        serviceenv.wait_until(lambda: http(self.http, "/api/status")["cycles_run"]
                              > run + 3 * late_block(PERIOD_MS * 1_000_000), 10, step=0.05)
        after = http(self.http, "/api/status")
        return sum(after[k] - before[k] for k in ("late_cycles", "cycles_missed"))

    def ok_write(self, c, path, data_type, value):
        self.assertEqual(c.ok("write", node=node(path), dataType=data_type, value=value)["status"],
                         "Good")

    def test_refused_writes(self):
        c = self.client()
        self.ok_write(c, "IN_2", "UInt16", 7)
        cases = [
            ("OUT_1", "UInt16", 5, "BadNotWritable"),         # an output
            ("TOF0.PT", "Double", 100, "BadNotWritable"),
            ("IN_2", "String", "7", "BadTypeMismatch"),
            ("IN_2", "Boolean", True, "BadTypeMismatch"),
            ("IN_2", "Double", 1.5, "BadTypeMismatch"),       # not a whole number
            ("IN_2", "Int32", 70000, "BadOutOfRange"),        # WORD: 0 to 65535
            ("IN_2", "Int32", -1, "BadOutOfRange"),
            ("IN_2", "Int64", "99999999999", "BadOutOfRange"),
            ("NOPE", "UInt16", 1, "BadNodeIdUnknown"),
        ]
        for path, data_type, value, status in cases:
            with self.subTest(path=path, type=data_type, value=value):
                r = c.ok("write", node=node(path), dataType=data_type, value=value)
                self.assertEqual(r["status"], status)
        # none of them changed anything; a value of another numeric type that fits is taken
        self.assertEqual(c.ok("read", nodes=[node("IN_2")])["values"][node("IN_2")]["value"], 7)
        self.ok_write(c, "IN_2", "Int32", 9)
        self.assertEqual(c.ok("read", nodes=[node("IN_2")])["values"][node("IN_2")]["value"], 9)

    def test_operator_force_stands_over_a_write(self):
        c = self.client()
        self.ok_write(c, "IN_2", "UInt16", 11)
        http(self.http, "/api/force", {"path": "IN_2", "value": 500})
        try:
            self.wait_value(c, "IN_2", 500)
            self.ok_write(c, "IN_2", "UInt16", 12)        # taken, but the force stands
            time.sleep(0.1)
            self.assertEqual(c.ok("read", nodes=[node("IN_2")])["values"][node("IN_2")]["value"],
                             500)
        finally:
            http(self.http, "/api/release", {"path": "IN_2"})
        self.wait_value(c, "IN_2", 12)                      # the field value takes over

    def test_overflow_bit_and_count(self):
        c = self.client()
        before = metric(self.http, "quendal_opcua_queue_overflows_total")
        # TOF0.NOW changes every cycle; a queue of 2 published twice a second overflows
        c.ok("subscribe", nodes=[node("TOF0.NOW")], sampling=0, queue=2, publish=500)
        got = c.changes(2.5)
        self.assertTrue(any(e["overflow"] for e in got), got[:5])
        serviceenv.wait_until(
            lambda: metric(self.http, "quendal_opcua_queue_overflows_total") > before, 5)

    def test_every_change_arrives(self):
        """A row that changes every cycle (TOF0.NOW, the PLC's clock), at
        sampling 0: one notification per cycle the PLC ran, in order, none
        lost but the cycles the service itself reports missed.  The cycles
        are counted by the clock's span, so a cycle that started late (the
        machine's doing, counted by the service too) makes one more."""
        c = self.client()
        before = http(self.http, "/api/status")
        c.ok("subscribe", nodes=[node("TOF0.NOW")], sampling=0, queue=5000, publish=200)
        got = [e for e in c.changes(2.0) if e["node"] == node("TOF0.NOW")][1:]
        trace = http(self.http, "/api/trace?paths=TOF0.NOW&seconds=5")
        lost = self.periods_lost(before)
        values = [e["value"] for e in got]
        self.assertEqual(values, sorted(values))
        # What the journal holds over the same stretch, every value of it,
        # none dropped on the way to the client (in microseconds: the
        # front-end carries the TIME as milliseconds).
        journal = [round(c[2] / 1000) for c in trace["changes"]]
        us = [round(v * 1000) for v in values]
        self.assertEqual(us, [v for v in journal if us[0] <= v <= us[-1]])
        cycles = round((values[-1] - values[0]) / PERIOD_MS) + 1
        self.assertGreater(cycles, 1000 / PERIOD_MS)
        self.assertLessEqual(abs(len(values) - cycles), lost + 1,
                             f"{len(values)} values over {cycles} cycles of the clock, "
                             f"{lost} periods lost (late or missed)")
        self.assertFalse(any(e["overflow"] for e in got))
        # TOF0.NOW is the cycle's clock, so each value is its cycle's start:
        # its own SourceTimestamp, to the millisecond
        self.assertEqual([round(e["value"]) - e["source"] for e in got], [0] * len(got))


@opcuaenv.skip_without_node
class MonitoredItemLimit(unittest.TestCase):
    """Monitored items are bounded for all sessions together, in all and on
    one node: past a bound an item is refused with BadTooManyMonitoredItems
    and counted, the items granted go on being served, and an item's place
    is free again when its session ends.  A queue is granted as the server
    says it can hold."""

    def test_items_past_a_bound_are_refused(self):
        G, B = "Good", "BadTooManyMonitoredItems"

        def statuses_of(client, path):
            return [i["status"] for i in client.ok("subscribe", nodes=[node(path)])["items"]]
        cases = [
            # (the bound, the first session's items and what they get,
            #  the second session's item refused, and one it still gets)
            ("max_monitored_items = 3", ["TOF0.NOW", "IN_1", "IN_2", "OUT_1"], [G, G, G, B],
             "IN_1", None),
            ("max_items_per_node = 2", ["TOF0.NOW", "TOF0.NOW", "TOF0.NOW", "IN_1"], [G, G, B, G],
             "TOF0.NOW", "IN_2"),
        ]
        for bound, paths, statuses, refused, granted in cases:
            with self.subTest(bound), tempfile.TemporaryDirectory(prefix="quendal-ua-") as d:
                conf = os.path.join(d, "q.toml")
                with open(conf, "w") as f:
                    f.write(f'[opcua]\nlisten = "127.0.0.1:0"\n{bound}\n')
                with serviceenv.serve("--config", conf, "--http", "127.0.0.1:0", period="5ms",
                                      env=TOKEN_ENV) as s, Client() as first, Client() as second:
                    port, web = s.port("opcua"), s.port("http")
                    self.assertTrue(first.connect(port, retries=100)["ok"])
                    self.assertTrue(second.connect(port)["ok"])
                    sub = first.ok("subscribe", nodes=[node(p) for p in paths], queue=60000)
                    self.assertEqual([i["status"] for i in sub["items"]], statuses)
                    self.assertEqual(sub["items"][0]["queue"], 5000)
                    # the bound is the server's, not the session's
                    self.assertEqual(statuses_of(second, refused), [B])
                    if granted:
                        self.assertEqual(statuses_of(second, granted), [G])
                    # the session refused still writes
                    self.assertEqual(second.ok("write", node=node("IN_2"), dataType="UInt16",
                                               value=7)["status"], G)
                    # the items granted are served: the PLC's clock, cycle after cycle
                    now = [e for e in first.changes(1.0) if e["node"] == node("TOF0.NOW")]
                    self.assertGreater(len(now), 50)
                    # each refusal counted, for the operator (the figures come each second)
                    serviceenv.wait_until(lambda: metric(
                        web, "quendal_opcua_monitored_items_refused_total") == 2, 10)
                    self.assertEqual(metric(web, "quendal_opcua_monitored_items"),
                                     statuses.count(G) + (1 if granted else 0))
                    # closed: its subscription deleted, answered, before the answer
                    first.ok("close")
                    self.assertEqual(statuses_of(second, refused), [G])


@opcuaenv.skip_without_node
class Lifecycle(unittest.TestCase):
    def test_killed_server_restarts_and_clients_reconnect(self):
        with serviceenv.serve("--opcua", "127.0.0.1:0", "--http", "127.0.0.1:0",
                              period="5ms", env=TOKEN_ENV) as s, Client() as c:
            port = s.port("opcua")
            self.assertEqual(c.connect(port, retries=100)["ok"], True)
            c.ok("subscribe", nodes=[node("TOF0.NOW")], sampling=0, queue=100, publish=100)
            c.changes(0.5)
            tick = http(s.port("http"), "/api/status")["tick"]
            first = node_child(s)
            os.kill(first, signal.SIGKILL)
            s.wait_for(lambda l: "restart 1 in" in l and "SIGKILL" in l)
            s.wait_for(lambda l: l.startswith("opcua: the OPC UA server is back on port "
                                              f"{port}"))
            second = node_child(s)
            self.assertNotEqual(first, second)
            # the client finds the new server on the same port and its
            # subscription delivers again
            got = c.changes(30, until=lambda g: g[-1]["ev"] == "after_reconnection")
            self.assertEqual(got[-1]["ev"], "after_reconnection", got)
            after = [e for e in c.changes(2.0) if e["ev"] == "change"]
            self.assertTrue(after, "no notification after the reconnection")
            # the PLC never stopped
            status = http(s.port("http"), "/api/status")
            self.assertTrue(status["running"])
            self.assertGreater(status["tick"], tick)
            self.assertEqual(metric(s.port("http"), "quendal_opcua_restarts_total"), 1)
            self.assertNotIn("stopped after", s.output())

    def test_stop_closes_every_session(self):
        with serviceenv.serve("--opcua", "127.0.0.1:0") as s:
            port = s.port("opcua")
            clients = [Client() for _ in range(2)]
            try:
                for c in clients:
                    self.assertEqual(c.connect(port)["ok"], True)
                pid = node_child(s)
                self.assertEqual(s.stop(), 0)
                for c in clients:
                    got = c.changes(10, until=lambda g: any(e["ev"] == "connection_lost"
                                                            for e in g))
                    self.assertIn("connection_lost", [e["ev"] for e in got])
                self.assertFalse(alive(pid))
            finally:
                for c in clients:
                    c.close()
            self.assertRegex(s.output(), r"(?m)^stopped after \d+ cycles$")

    def test_server_dies_with_the_service(self):
        with serviceenv.serve("--opcua", "127.0.0.1:0") as s:
            pid = node_child(s)
            s.kill()                                     # SIGKILL: no stop of its own
            serviceenv.wait_until(lambda: not alive(pid), 10)


@opcuaenv.skip_without_node
class Secure(unittest.TestCase):
    """Basic256Sha256 (on loopback here, as everywhere in the tests): the
    client's certificate refused until an operator trusts it, users with
    passwords, no anonymous, no session without security."""

    def test_certificates_users_and_modes(self):
        with tempfile.TemporaryDirectory(prefix="quendal-ua-") as d:
            users.set_user(os.path.join(d, "users"), "operator", "s3cret")
            conf = os.path.join(d, "q.toml")
            with open(conf, "w") as f:
                f.write('[opcua]\nlisten = "127.0.0.1:0"\nsecurity = "basic256sha256"\n'
                        'users = "users"\ncertificates = "pki"\n')
            pki = os.path.join(d, "pki")
            with serviceenv.serve("--config", conf, period="5ms") as s:
                port = s.port("opcua")
                # the server's certificate, made at this first start
                self.assertTrue(os.path.isfile(os.path.join(pki, "own", "certs",
                                                            "certificate.pem")))

                def attempt(**kw):
                    with Client() as c:
                        r = c.connect(port, pki=os.path.join(d, "client"), **kw)
                        if r.get("ok"):
                            r["read"] = c.ok("read", nodes=[node("IN_1")])["values"]
                            r["write"] = c.ok("write", node=node("IN_1"), dataType="UInt16",
                                              value=3)["status"]
                        return r
                with Client() as c:
                    listed = c.ok("endpoints", url=f"opc.tcp://127.0.0.1:{port}")["endpoints"]
                self.assertEqual(sorted((e["mode"], e["policy"]) for e in listed),
                                 [("Sign", "Basic256Sha256"), ("SignAndEncrypt", "Basic256Sha256")])
                self.assertFalse(any("Anonymous" in e["tokens"] for e in listed), listed)

                good = dict(security="encrypt", user="operator", password="s3cret")
                r = attempt(**good)
                self.assertIn("BadSecurityChecksFailed", r.get("error", ""), r)
                rejected = os.listdir(os.path.join(pki, "rejected"))
                self.assertEqual(len(rejected), 1, rejected)
                self.assertIn("quendal-test-client", rejected[0])
                # the operator's step: move it to trusted/certs; taken without a restart
                os.rename(os.path.join(pki, "rejected", rejected[0]),
                          os.path.join(pki, "trusted", "certs", rejected[0]))
                r = serviceenv.wait_until(lambda: (lambda r: r if r.get("ok") else None)(
                    attempt(**good)), 20)
                self.assertEqual(r["read"][node("IN_1")]["status"], "Good")
                self.assertEqual(r["write"], "Good")
                self.assertTrue(attempt(security="sign", user="operator", password="s3cret")["ok"])
                cases = [
                    (dict(security="encrypt", user="operator", password="wrong"),
                     "BadUserAccessDenied"),
                    (dict(security="encrypt", user="nobody", password="s3cret"),
                     "BadUserAccessDenied"),
                    (dict(security="encrypt"), "ANONYMOUS"),
                    (dict(security="none"), "securityMode = None"),
                ]
                for kw, words in cases:
                    with self.subTest(**kw):
                        r = attempt(**kw)
                        self.assertNotIn("ok", r)
                        self.assertIn(words, r["error"])


    def test_rejected_folder_keeps_the_latest(self):
        """Each client refused leaves its certificate in rejected/ for the
        operator; the folder keeps the last `keep_rejected` of them, so a
        stream of certificates of anyone's making cannot fill the disk."""
        keep, clients = 2, 4
        with tempfile.TemporaryDirectory(prefix="quendal-ua-") as d:
            users.set_user(os.path.join(d, "users"), "operator", "s3cret")
            conf = os.path.join(d, "q.toml")
            with open(conf, "w") as f:
                f.write('[opcua]\nlisten = "127.0.0.1:0"\nsecurity = "basic256sha256"\n'
                        f'users = "users"\ncertificates = "pki"\nkeep_rejected = {keep}\n')
            rejected = os.path.join(d, "pki", "rejected")

            def thumbprint(client_pki):
                """The SHA-1 of a client's certificate, as the server names its file."""
                with open(os.path.join(client_pki, "own", "certs", "client_certificate.pem")) as f:
                    b64 = "".join(l for l in f.read().splitlines() if l and not l.startswith("-----"))
                return hashlib.sha1(base64.b64decode(b64)).hexdigest()

            def kept():
                return sorted(n.split("[")[1].split("]")[0].lower() for n in os.listdir(rejected))
            with serviceenv.serve("--config", conf, period="5ms") as s:
                port = s.port("opcua")
                made = []
                for i in range(clients):
                    pki = os.path.join(d, f"client{i}")
                    with Client() as c:
                        r = c.connect(port, pki=pki, security="encrypt", user="operator",
                                      password="s3cret")
                    self.assertIn("BadSecurityChecksFailed", r.get("error", ""), r)
                    made.append(thumbprint(pki))
                    time.sleep(0.05)        # one file time apart from the next
                    serviceenv.wait_until(lambda: len(os.listdir(rejected)) == min(i + 1, keep), 10)
                self.assertEqual(len(set(made)), clients)
                self.assertEqual(kept(), sorted(made[-keep:]))
                # the operator's step still works for the newest
                newest = [n for n in os.listdir(rejected) if made[-1] in n.lower()][0]
                os.rename(os.path.join(rejected, newest),
                          os.path.join(d, "pki", "trusted", "certs", newest))

                def attempt():
                    with Client() as c:
                        r = c.connect(port, pki=os.path.join(d, f"client{clients - 1}"),
                                      security="encrypt", user="operator", password="s3cret")
                    return r if r.get("ok") else None
                self.assertTrue(serviceenv.wait_until(attempt, 20)["ok"])


@opcuaenv.skip_without_node
class RefusedStarts(unittest.TestCase):
    def run_serve(self, d, *more, env=None):
        return serviceenv.run_serve("--lib", serviceenv.lib_path(), "--period", "5ms",
                                    "--workdir", d, *more, env=env, timeout=60)

    def assert_refused(self, r, *words):
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        lines = [l for l in r.stderr.strip().splitlines() if not l.startswith("opcua: security")]
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertTrue(lines[0].startswith("quendal: "), lines[0])
        for w in words:
            self.assertIn(w, lines[0])
        self.assertNotIn("ready", r.stdout)
        self.assertNotIn("listening", r.stdout)

    def test_refused(self):
        with tempfile.TemporaryDirectory(prefix="quendal-ua-") as d, \
                socket.socket(socket.AF_INET, socket.SOCK_STREAM) as held:
            held.bind(("127.0.0.1", 0))
            held.listen(1)
            busy = held.getsockname()[1]

            confs = []

            def conf(text):
                path = os.path.join(d, f"q{len(confs)}.toml")
                confs.append(path)
                with open(path, "w") as f:
                    f.write(text)
                return ("--config", path)
            bad_map = os.path.join(d, "map.toml")
            with open(bad_map, "w") as f:
                f.write('writable = ["NOPE"]\n')
            bad_users = os.path.join(d, "users")
            with open(bad_users, "w") as f:
                f.write("operator:plain:secret\n")
            empty = os.path.join(d, "empty")
            os.mkdir(empty)
            cases = [
                (("--opcua", f"127.0.0.1:{busy}"), None, ["address already in use", str(busy)]),
                (("--opcua", "0.0.0.0:0"), None, ["beyond this machine", "security"]),
                (("--opcua", "localhost:0"), None, ["give an IP address"]),
                (("--opcua", "127.0.0.1:\u00b2"), None, ["is not HOST:PORT"]),
                (conf('[opcua]\nlisten = "127.0.0.1:0"\nsecurity = "rsa"\n'), None,
                 ["security must be one of"]),
                (conf('[opcua]\nlisten = "0.0.0.0:0"\nsecurity = "none"\n'), None,
                 ["loopback only"]),
                (conf('[opcua]\nlisten = "127.0.0.1:0"\nsecurity = "basic256sha256"\n'), None,
                 ["needs a users file"]),
                (conf('[opcua]\nlisten = "127.0.0.1:0"\nsecurity = "basic256sha256"\n'
                      'users = "users"\n'), None, [f"{bad_users}:1", "NAME:scrypt"]),
                (("--opcua", "127.0.0.1:0", "--opcua-map", bad_map), None, ["NOPE"]),
                (conf('[opcua]\nlisten = "127.0.0.1:0"\nmax_monitored_items = 0\n'), None,
                 ["max_monitored_items must be 1 to 100000, not 0"]),
                (conf('[opcua]\nlisten = "127.0.0.1:0"\nmax_monitored_items = 100001\n'), None,
                 ["max_monitored_items must be 1 to 100000"]),
                (conf('[opcua]\nlisten = "127.0.0.1:0"\nmax_monitored_items = "many"\n'), None,
                 ["max_monitored_items"]),
                (conf('[opcua]\nlisten = "127.0.0.1:0"\nmax_items_per_node = 0\n'), None,
                 ["max_items_per_node must be 1 to 100000, not 0"]),
                (conf('[opcua]\nlisten = "127.0.0.1:0"\nkeep_rejected = -1\n'), None,
                 ["keep_rejected must be 1 to 100000, not -1"]),
                (("--opcua", "127.0.0.1:0"), {"PATH": empty}, ["needs Node.js", "nodejs"]),
            ]
            for args, env, words in cases:
                with self.subTest(args=args, env=env):
                    self.assert_refused(self.run_serve(d, *args, env=env), *words)
            self.assertFalse(os.path.exists(os.path.join(d, "retain_buffer_file")))


class UsersTool(unittest.TestCase):
    """python3 -m quendal.service.opcua.users FILE NAME, the password on
    its input: a file it cannot read or write is one line and status 2."""

    def set_user(self, path):
        env = dict(os.environ, PYTHONPATH=serviceenv.HOST_DIR, PYTHONDONTWRITEBYTECODE="1")
        return subprocess.run([serviceenv.PYTHON, "-m", "quendal.service.opcua.users", path,
                               "operator"], input="s3cret\n", capture_output=True, text=True,
                              env=env, timeout=60)

    def test_files_it_cannot_use(self):
        with tempfile.TemporaryDirectory(prefix="quendal-ua-") as d:
            latin1 = os.path.join(d, "latin1")
            with open(latin1, "wb") as f:
                f.write(b"caf\xe9:scrypt:1:1:1:AA==:AA==\n")
            fifo = os.path.join(d, "fifo")
            os.mkfifo(fifo)                   # its open would wait for a writer
            cases = [
                (d, f"cannot read the OPC UA users file {d}: Is a directory"),
                (latin1, "the OPC UA users file is not UTF-8 text"),
                (fifo, "not a regular file"),
                (os.path.join(d, "none", "users"), "cannot write the OPC UA users file"),
            ]
            for path, words in cases:
                with self.subTest(path=path):
                    r = self.set_user(path)
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    lines = r.stderr.strip().splitlines()
                    self.assertEqual(len(lines), 1, r.stderr)
                    self.assertTrue(lines[0].startswith("quendal: "), lines[0])
                    self.assertIn(words, lines[0])
            good = os.path.join(d, "users")
            r = self.set_user(good)
            self.assertEqual((r.returncode, r.stdout.strip()), (0, f"{good}: operator set"),
                             r.stderr)
            self.assertIn("operator", users.load(good))


if __name__ == "__main__":
    unittest.main()
