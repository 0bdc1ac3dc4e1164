"""The HTTP front-end on the real library, in this process: every route
over real HTTP on loopback (aiohttp's client), every error status, the token
rules, the live WebSocket's change-by-change delivery and its slow-client
rule, and the truth of the Prometheus figures."""

import asyncio
import base64
import json
import os
import re
import secrets
import socket
import struct
import tempfile
import time
import unittest
from unittest import mock
import zlib

import aiohttp
from prometheus_client.parser import text_string_to_metric_families

from quendal.errors import QuendalError
from quendal.logs import log_message
from quendal.service import config, journal, metrics, wire
from quendal.service.http import live
from quendal.service.http import server as http_fe
from quendal.service.core import PlcCore
from quendal.service.http.api import retain_file

import serviceenv
from serviceenv import wait_until

os.environ.pop(http_fe.TOKEN_ENV, None)      # the tests choose their tokens


async def async_until(pred, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        await asyncio.sleep(0.005)
    raise AssertionError("condition not reached in time")


class HttpCase(unittest.IsolatedAsyncioTestCase):
    """One PLC per class (1 ms), one front-end per test on 127.0.0.1:0."""
    period_ns = 1_000_000
    http = {}
    collector = None          # "off": the Python reader, whose journal takes made-up changes

    @classmethod
    def setUpClass(cls):
        cls._cwd = os.getcwd()
        cls._dir = tempfile.TemporaryDirectory(prefix="quendal-http-")
        cls.core = PlcCore(serviceenv.lib_path(), cls.period_ns, plc_id="0A1B",
                           workdir=cls._dir.name, emit=lambda line: None)
        env = {"QUENDAL_COLLECTOR": cls.collector} if cls.collector else {}
        with mock.patch.dict(os.environ, env):
            cls.core.start()
        wait_until(lambda: cls.core.latest)

    @classmethod
    def tearDownClass(cls):
        cls.core.stop()
        os.chdir(cls._cwd)
        cls._dir.cleanup()

    async def asyncSetUp(self):
        self.token = secrets.token_urlsafe(16)
        settings = config.Settings(http={"listen": "127.0.0.1:0", "token": self.token,
                                         **self.http})
        self.lines = []
        self.fe = http_fe.HttpFrontEnd(self.core, settings,
                                       lambda line, stream=None: self.lines.append(line))
        self.listen = await self.fe.start()
        self.port = self.fe.bound[1]
        self.base = f"http://127.0.0.1:{self.port}"
        self.auth = {"Authorization": f"Bearer {self.token}"}
        self.session = aiohttp.ClientSession()

    async def asyncTearDown(self):
        await self.session.close()
        await self.fe.stop()
        await asyncio.wait_for(asyncio.shield(asyncio.wrap_future(self.core.release_all())), 10)

    async def call(self, method, path, body=None, headers=None, data=None, auth=True):
        """(status, JSON or text, response headers)."""
        h = dict(self.auth if auth else {}, **(headers or {}))
        if body is not None:
            data = json.dumps(body)
        async with self.session.request(method, self.base + path, data=data,
                                        headers=h) as r:
            text = await r.text()
            try:
                payload = json.loads(text)
            except ValueError:
                payload = text
            return r.status, payload, r.headers

    async def get(self, path, **kw):
        status, data, _ = await self.call("GET", path, **kw)
        self.assertEqual(status, 200, f"GET {path}: {data}")
        return data

    async def post(self, path, body, **kw):
        status, data, _ = await self.call("POST", path, body, **kw)
        self.assertEqual(status, 200, f"POST {path} {body}: {data}")
        return data

    async def settled(self, seq=None):
        """Wait until a whole cycle after now is in the latest values."""
        seq = self.core.latest.seq
        await async_until(lambda: self.core.latest.seq >= seq + 2)

    async def scrape(self):
        text = await self.get("/metrics")
        out = {}
        for fam in text_string_to_metric_families(text):
            for s in fam.samples:
                out[(s.name, tuple(sorted(s.labels.items())))] = s.value
        return out


def sample(figures, name, **labels):
    return figures.get((name, tuple(sorted(labels.items()))), 0.0)


# ---- the routes ----------------------------------------------------------------------

async def log_pump_looks(case, quiet_s):
    """The log pump's looks over quiet_s seconds with no message, its
    looks between two told of none coming for 30 s; then a message must
    reach the core's logs within 10 s."""
    core = case.core
    looks = []
    real = core._poll_logs

    def counted():
        looks.append(time.monotonic())
        real()
    core._poll_logs = counted
    core.LOG_WAIT_S = 30
    try:
        marker = secrets.token_hex(4)
        await async_until(lambda: looks)      # from here on it waits 30 s
        await asyncio.sleep(quiet_s)
        quiet = len(looks) - 1
        case.assertTrue(log_message(core.lib, 2, f"{marker} wakes the pump"))
        await async_until(lambda: any(marker in e.text for e in core.logs_since(0)), 10)
        return quiet
    finally:
        del core._poll_logs
        del core.LOG_WAIT_S


class Routes(HttpCase):
    async def test_a_fault_of_a_route_is_a_500_with_a_line_and_the_service_serves_on(self):
        before = await self.scrape()
        boom = mock.PropertyMock(side_effect=RuntimeError("the core's state is unreadable"))
        with mock.patch.object(PlcCore, "published", boom):
            got, data, h = await self.call("GET", "/healthz", auth=False)
        self.assertEqual(got, 500, data)
        self.assertEqual(data, {"error": "internal error: RuntimeError"})   # no detail out
        self.assertEqual(h.get("X-Content-Type-Options"), "nosniff")
        self.assertEqual(self.lines, ["quendal: http GET /healthz: RuntimeError: the core's "
                                      "state is unreadable"])
        got, data, _ = await self.call("GET", "/healthz", auth=False)
        self.assertEqual((got, data), (200, {"ok": True, "running": True}))
        after = await self.scrape()
        for outcome, n in (("500", 1), ("200", 1)):
            with self.subTest(outcome=outcome):
                labels = dict(route="/healthz", method="GET", outcome=outcome)
                self.assertEqual(sample(after, "quendal_http_requests_total", **labels)
                                 - sample(before, "quendal_http_requests_total", **labels), n)

    async def test_start_prints_the_address_with_the_token(self):
        self.assertEqual(self.listen,
                         [f"http listening on http://127.0.0.1:{self.port}/?token={self.token}"])
        self.assertNotEqual(self.port, 0)
        self.assertEqual(self.lines, [])                 # loopback: no warning

    async def test_status(self):
        late = self.core.late_cycles
        s = await self.get("/api/status")
        self.assertIs(s["running"], True)
        self.assertEqual((s["period_ns"], s["plc_id"]), (1_000_000, "0A1B"))
        self.assertIsInstance(s["tick"], int)
        self.assertGreater(s["cycles_seen"], 0)
        self.assertTrue(late <= s["late_cycles"] <= self.core.late_cycles)
        self.assertGreater(s["uptime_s"], 0)
        self.assertIn(s["retain"]["state"], ("valid", "missing"))
        self.assertEqual(s["http"], {"clients": 0, "max_clients": 32})
        # The collector as the reader: its journal's size and its own count
        # of snapshots, not behind a cycle thread at the normal policy.
        r = s["reader"]
        self.assertEqual((r["kind"], r["journal_changes"], r["behind_cycle"]),
                         ("native", self.core.journal_size, False))
        self.assertTrue(0 < r["snapshots"] <= self.core._reader.counts()["seen"])
        self.assertEqual(r["missed"], s["cycles_missed"])
        self.assertNotIn("guard_lifts", r)

    async def test_rows(self):
        await self.post("/api/force", {"path": "IN_1", "value": 7})
        d = await self.get("/api/rows")
        self.assertEqual(d["count"], 69)
        rows = d["rows"]
        self.assertEqual([(r["index"], r["path"], r["type"]) for r in rows],
                         [(r.index, r.path, r.type_name) for r in self.core.table])
        self.assertEqual([r["path"] for r in rows if r["retained"]], ["F_TRIG0.M", "F_TRIG1.M"])
        by = {r["path"]: r for r in rows}
        self.assertEqual((by["IN_1"]["forced"], by["IN_1"]["held_by"]), (True, "operator"))
        self.assertEqual((by["IN_2"]["forced"], by["IN_2"]["held_by"]), (False, None))
        self.assertEqual((by["IN_1"]["low"], by["IN_1"]["high"]), (0, 65535))
        self.assertEqual((by["TOF0.PHASE"]["low"], by["TOF0.PHASE"]["high"]), (-128, 127))
        self.assertTrue(all(r["writable"] for r in rows))

    async def test_values(self):
        d = await self.get("/api/values")
        self.assertEqual(set(d["values"]), {r.path for r in self.core.table})
        self.assertIsInstance(d["values"]["TOF0.PT"], int)          # TIME as ns
        self.assertEqual(d["values"]["TOF0.PT"], self.core.latest.values["TOF0.PT"].ns)
        self.assertRegex(d["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        # One answer is one cycle: TOF0.NOW is the cycle's own clock.
        self.assertEqual(d["values"]["TOF0.NOW"], d["values"]["TOF1.NOW"])
        d = await self.get("/api/values?paths=OUT_1,%20IN_1,OUT_1")
        self.assertEqual(set(d["values"]), {"OUT_1", "IN_1"})
        for query, status in (("paths=NOPE", 404), ("paths=", 400), ("paths=,,", 400),
                              ("paths=%C2%B2", 404), ("paths=" + "9" * 5000, 404)):
            with self.subTest(query=query[:20]):
                got, body, _ = await self.call("GET", "/api/values?" + query)
                self.assertEqual(got, status, body)
                self.assertIn("error", body)

    async def test_all_values_show_the_input_layers_of_the_moment(self):
        # The cycle's part of the answer is made once per cycle, the input
        # layers per request: a force made while one cycle stands the latest
        # shows in the next answer, which is the same cycle otherwise.
        held = self.core.latest
        with mock.patch.object(PlcCore, "latest", new_callable=mock.PropertyMock,
                               return_value=held):
            before = await self.get("/api/values")
            fut = self.core.force("W_TO_B_ON1.LIMIT", 9)
            during = await self.get("/api/values")
        await asyncio.wait_for(asyncio.wrap_future(fut), 10)
        self.assertEqual(list(during), ["seq", "tick", "stamp_ns", "time", "values", "forced",
                                        "operator", "field"])
        self.assertEqual((before["seq"], before["operator"], during["operator"]),
                         (held.seq, [], ["W_TO_B_ON1.LIMIT"]))
        self.assertEqual({k: v for k, v in during.items() if k != "operator"},
                         {k: v for k, v in before.items() if k != "operator"})
        await self.settled()
        after = await self.get("/api/values")
        self.assertGreater(after["seq"], held.seq)
        self.assertEqual((after["values"]["W_TO_B_ON1.LIMIT"], after["forced"], after["operator"]),
                         (9, ["W_TO_B_ON1.LIMIT"], ["W_TO_B_ON1.LIMIT"]))

    async def test_force_and_release_road(self):
        d = await self.post("/api/force", {"path": "IN_1", "value": 40000})
        self.assertEqual(d, {"path": "IN_1", "value": 40000, "held_by": "operator"})
        # In force when answered: the next cycle's values show it.
        await self.settled()
        v = await self.get("/api/values?paths=IN_1,OUT_1")
        self.assertEqual(v["values"]["IN_1"], 40000)
        self.assertIn("IN_1", v["forced"])
        self.assertEqual(v["operator"], ["IN_1"])
        d = await self.post("/api/force", {"path": "IN_1", "value": "16#64"})
        self.assertEqual(d["value"], 100)
        await async_until(lambda: self.core.latest.values["OUT_1"] == 0xFFFF)
        d = await self.post("/api/release", {"path": "IN_1"})
        self.assertEqual(d, {"path": "IN_1", "value": None, "held_by": None})
        await self.settled()
        self.assertNotIn("IN_1", self.core.latest.forced)
        await self.post("/api/force", {"path": "TOF0.PT", "value": "T#3s"})
        await self.post("/api/force", {"path": "IDLE", "value": True})
        d = await self.post("/api/release-all", None, data=b"")
        self.assertEqual(d, {"released": ["IDLE", "TOF0.PT"]})
        self.assertEqual(self.core.operator, {})

    async def test_bad_force_bodies(self):
        cases = [
            (b'{"path": "IN_1", "value": 70000}', 400, "0 to 65535"),
            (b'{"path": "IN_1", "value": -1}', 400, "0 to 65535"),
            (b'{"path": "IN_1", "value": "16#10000"}', 400, "0 to 65535"),
            (b'{"path": "TOF0.PHASE", "value": 200}', 400, "-128 to 127"),
            (b'{"path": "IN_1", "value": true}', 400, "not BOOL"),
            (b'{"path": "IN_1", "value": 1.5}', 400, "whole number"),
            (b'{"path": "IN_1", "value": [1]}', 400, "IN_1"),
            (b'{"path": "POWER_ON", "value": 2}', 400, "BOOL"),
            (b'{"path": "TOF0.PT", "value": "soon"}', 400, "does not parse"),
            (b'{"path": "NOPE", "value": 1}', 404, "unknown variable"),
            ('{"path": "\u00b2", "value": 1}'.encode(), 404, "unknown variable"),
            (b'{"path": "IN_1"}', 400, "missing field 'value'"),
            (b'{"path": "IN_1", "value": null}', 400, "missing field 'value'"),
            (b'{"value": 1}', 400, "missing field 'path'"),
            (b'{"path": 5, "value": 1}', 400, "must be a string"),
            (b'{"path": "IN_1", "value": 1, "extra": 0}', 400, "unknown field 'extra'"),
            (b'{"path": "IN_1", "value": 1', 400, "not valid JSON"),
            (b'{"path": "IN_1", "value": NaN}', 400, "not valid JSON"),
            (b'\xff\xfe{}', 400, "not valid JSON"),
            (b'[1, 2]', 400, "JSON object"),
            (b'', 400, "missing field 'path'"),
            (b'[' * 50000, 400, "not valid JSON"),
        ]
        for body, status, fragment in cases:
            with self.subTest(body=body[:40]):
                got, data, _ = await self.call("POST", "/api/force", data=body)
                self.assertEqual(got, status, data)
                self.assertIn(fragment, data["error"])
        self.assertEqual(self.core.operator, {})          # none of them forced anything
        self.assertEqual(self.core.latest.forced, frozenset())
        for body, status in ((b'{"path": "NOPE"}', 404), (b'{}', 400), (b'{"path": []}', 400),
                             (b'{"path": "\\u00b2"}', 404)):
            with self.subTest(release=body):
                got, data, _ = await self.call("POST", "/api/release", data=body)
                self.assertEqual(got, status, data)
        got, data, _ = await self.call("POST", "/api/release-all", data=b'{"path": "IN_1"}')
        self.assertEqual(got, 400, data)

    async def test_body_limit(self):
        limit = http_fe.BODY_LIMIT
        body = b'{"path": "IN_1", "value": 3}'
        exact = body + b" " * (limit - len(body))
        got, data, _ = await self.call("POST", "/api/force", data=exact)
        self.assertEqual(got, 200, data)
        got, data, _ = await self.call("POST", "/api/force", data=exact + b" ")
        self.assertEqual((got, data), (413, {"error": "the body is over 64 KiB"}))

        async def chunks():                      # no Content-Length: counted as it comes
            yield body
            for _ in range(20):
                yield b" " * 4096
        got, data, _ = await self.call("POST", "/api/force", data=chunks())
        self.assertEqual(got, 413, data)
        self.assertEqual((await self.get("/api/values?paths=IN_1"))["values"]["IN_1"], 3)

    async def test_unknown_routes_and_methods(self):
        for method, path, status in (("GET", "/api/nothing", 404), ("GET", "/static", 404),
                                     ("POST", "/api/values", 405), ("GET", "/api/force", 405),
                                     ("DELETE", "/api/rows", 405)):
            with self.subTest(method=method, path=path):
                got, data, headers = await self.call(method, path)
                self.assertEqual(got, status, data)
                self.assertIsInstance(data["error"], str)
                if status == 405:
                    self.assertIn("Allow", headers)
        got, data, _ = await self.call("GET", "/api/live")       # not a WebSocket handshake
        self.assertEqual(got, 400, data)

    async def test_logs(self):
        marker = secrets.token_hex(4)
        for level in (3, 0, 2, 1):
            self.assertTrue(log_message(self.core.lib, level, f"{marker} level {level}"))
        await async_until(lambda: sum(marker in e.text for e in self.core.logs_since(0)) == 4)
        d = await self.get("/api/logs")
        mine = [e for e in d["logs"] if marker in e["text"]]
        # Numbered as the log pump collects them, ring by ring.
        self.assertEqual(sorted(e["level"] for e in mine), [0, 1, 2, 3])
        self.assertEqual([e["text"] for e in mine], [f"{marker} level {e['level']}" for e in mine])
        self.assertEqual([e["seq"] for e in d["logs"]], sorted(e["seq"] for e in d["logs"]))
        self.assertEqual(set(mine[0]), {"seq", "level", "index", "tick", "sec", "nsec",
                                        "time_ns", "text"})
        self.assertEqual(d["next"], d["logs"][-1]["seq"] + 1)
        self.assertEqual(d["counts"], {str(k): self.core.log_counts[k] for k in range(4)})
        d = await self.get("/api/logs?level=1")
        self.assertTrue(all(e["level"] <= 1 for e in d["logs"]))
        self.assertEqual(sorted(e["level"] for e in d["logs"] if marker in e["text"]), [0, 1])
        since = mine[2]["seq"]
        d = await self.get(f"/api/logs?since={since}")
        self.assertEqual([e["seq"] for e in d["logs"] if marker in e["text"]],
                         [mine[2]["seq"], mine[3]["seq"]])
        d = await self.get(f"/api/logs?since={d['next']}")
        self.assertEqual(d["logs"], [])
        for query in ("level=4", "level=-1", "level=x", "since=-1", "since=1.5"):
            with self.subTest(query=query):
                got, data, _ = await self.call("GET", "/api/logs?" + query)
                self.assertEqual(got, 400, data)

    async def test_the_log_pump_sleeps_until_a_message_comes(self):
        # The native collector tells the pump of each message: it looks for
        # none meanwhile (polling, it would look ten times a second).
        self.assertLessEqual(await log_pump_looks(self, 2.0), 1)

    async def test_retain(self):
        await async_until(lambda: os.path.exists(os.path.join(self.core.workdir,
                                                              "retain_buffer_file")))
        d = await self.get("/api/retain")
        self.assertEqual((d["state"], d["crc_ok"], d["hash_ok"], d["hash"]),
                         ("valid", True, True, "0a1b"))
        self.assertEqual(d["retained_bytes"], 2)
        self.assertEqual([(v["path"], v["type"], v["offset"]) for v in d["values"]],
                         [("F_TRIG0.M", "BOOL", 0), ("F_TRIG1.M", "BOOL", 1)])
        self.assertIn(d["backup"]["state"], ("valid", "missing"))

    async def test_trace(self):
        before = self.core.latest.values["IN_2"]
        fut = self.core.force("IN_2", 1111)
        await asyncio.wrap_future(fut)
        await self.post("/api/force", {"path": "IN_2", "value": 2222})
        await self.settled()
        t = await self.get("/api/trace?paths=IN_2,OUT_1&seconds=2")
        self.assertEqual(t["paths"], ["IN_2", "OUT_1"])
        mine = [c for c in t["changes"] if c[1] == "IN_2"]
        self.assertEqual([c[2] for c in mine], [1111, 2222])
        self.assertLess(mine[0][0], mine[1][0])
        self.assertEqual(t["start"]["values"]["IN_2"], before)
        self.assertTrue(t["complete"])
        self.assertLessEqual(t["to_ns"] - t["from_ns"], 2_000_000_000)
        self.assertTrue(all(t["from_ns"] <= c[3] <= t["to_ns"] for c in t["changes"]))
        # next_seq is where the window ends in the journal.
        got, _, _ = self.core.journal.since(t["next_seq"] - 1, limit=1)
        self.assertFalse(got[0].tick > t["tick"])
        # A window after the pulse holds no change and starts at its value.
        await asyncio.sleep(0.3)
        t = await self.get("/api/trace?paths=IN_2&seconds=0.1")
        self.assertEqual((t["changes"], t["start"]["values"]), ([], {"IN_2": 2222}))
        # A window of every row holds exactly the journal's changes from its
        # start: 1 s inside the run, or 60 s, which reaches back to the run's
        # first cycle and starts there, and comes in pieces.  Its first
        # change is the journal's first from the start on (the one before
        # it is the run's start or earlier): said exactly, not as a distance
        # in time, since cycles the reader missed (no real time here, other
        # work beside) move the first change later, never the window.
        await async_until(lambda: self.core.cycles_run > 3000, timeout=10)
        run = self.core.journal.since(self.core.journal.first, limit=1)[0][0]
        self.assertIsNone(run.prev)                      # the run's first cycle
        for seconds in (1, 60):
            with self.subTest(seconds=seconds):
                t = await self.get(f"/api/trace?seconds={seconds}")
                self.assertEqual(set(t["start"]["values"]), {r.path for r in self.core.table})
                self.assertEqual(t["from_ns"], max(t["to_ns"] - seconds * 1_000_000_000,
                                                   run.stamp_ns))
                if seconds == 60:
                    self.assertEqual(t["from_ns"], run.stamp_ns)
                    self.assertGreater(len(t["changes"]), journal.CHUNK)
                c0 = t["changes"][0]
                first = next(c for c in self.core.journal.since(self.core.journal.first)[0]
                             if (c.tick, c.path) == (c0[0], c0[1]))
                prior = self.core.journal.since(first.seq - 1, limit=1)[0][0]
                self.assertTrue(prior.prev is None or prior.stamp_ns < t["from_ns"], prior)
                got, _, _ = self.core.journal.since(first.seq, limit=t["next_seq"] - first.seq)
                self.assertEqual(t["changes"],
                                 [[c.tick, c.path, wire.json_value(c.value), c.stamp_ns]
                                  for c in got if c.prev is not None])
        for query, status in (("seconds=0", 400), ("seconds=-1", 400), ("seconds=nan", 400),
                              ("seconds=abc", 400), ("seconds=1e9", 400), ("format=xml", 400),
                              ("paths=NOPE", 404), ("paths=", 400)):
            with self.subTest(query=query):
                got, data, _ = await self.call("GET", "/api/trace?" + query)
                self.assertEqual(got, status, data)

    async def test_trace_as_vcd(self):
        await asyncio.wrap_future(self.core.force("IN_2", 40000))
        await self.settled()
        status, text, headers = await self.call("GET", "/api/trace?paths=IN_2,IDLE,TOF0.ET"
                                                "&seconds=1&format=vcd")
        self.assertEqual(status, 200)
        self.assertIn("attachment", headers["Content-Disposition"])
        self.assertIn("$timescale 1 ns $end", text)
        idents = dict(re.findall(r"\$var \w+ \d+ (\S+) (\S+) \$end", text))
        names = {v: k for k, v in idents.items()}
        self.assertEqual(set(names), {"IN_2", "IDLE", "ET"})
        self.assertIn(f"b{40000:016b} {names['IN_2']}", text)
        self.assertIn("$var real 64", text)                    # TIME as a real


class NotYetRunning(HttpCase):
    """The front-end is up before the PLC starts: every route that needs a
    cycle says so with 503 and Retry-After; the rest answer."""

    @classmethod
    def setUpClass(cls):
        cls._cwd = os.getcwd()
        cls._dir = tempfile.TemporaryDirectory(prefix="quendal-http-")
        cls.core = PlcCore(serviceenv.lib_path(), cls.period_ns, plc_id="0A1B",
                           workdir=cls._dir.name, emit=lambda line: None)

    @classmethod
    def tearDownClass(cls):
        os.chdir(cls._cwd)
        cls._dir.cleanup()

    async def asyncTearDown(self):
        await self.session.close()
        await self.fe.stop()

    async def test_busy_answers(self):
        for path in ("/api/values", "/api/rows", "/api/retain", "/api/trace?paths=IN_1"):
            with self.subTest(path=path):
                got, data, headers = await self.call("GET", path)
                self.assertEqual(got, 503, data)
                self.assertEqual(headers["Retry-After"], "1")
                self.assertIn("not published a cycle", data["error"])
        got, data, _ = await self.call("GET", "/healthz", auth=False)
        self.assertEqual((got, data), (503, {"ok": False, "running": False}))
        status = await self.get("/api/status")
        self.assertEqual((status["running"], status["tick"]), (False, None))
        got, data, _ = await self.call("POST", "/api/force", {"path": "IN_1", "value": 1})
        self.assertEqual(got, 503, data)
        self.assertIn("not running", data["error"])
        self.assertIn("quendal_running 0.0", await self.get("/metrics"))

    async def test_warning_off_loopback_without_tls(self):
        await self.fe.stop()
        await self.session.close()
        real = http_fe.is_loopback
        http_fe.is_loopback = lambda host: False      # as if bound elsewhere; still loopback
        try:
            await self.asyncSetUp()
        finally:
            http_fe.is_loopback = real
        self.assertEqual(len(self.lines), 1)
        self.assertIn("warning: http listens on 127.0.0.1 without TLS", self.lines[0])


class GivenUp(HttpCase):
    async def test_a_force_whose_waiter_gave_up_still_applies(self):
        """A front-end's wait may be cancelled (its client left): the change
        stands and the reader thread goes on publishing."""
        fut = self.core.force("IN_1", 4321)
        fut.cancel()
        seq = self.core.latest.seq
        await async_until(lambda: self.core.latest.seq > seq + 20)
        self.assertEqual(self.core.latest.values["IN_1"], 4321)
        self.assertEqual((await self.get("/api/values?paths=IN_1"))["values"], {"IN_1": 4321})


class FieldLayer(HttpCase):
    async def test_release_hands_the_row_to_the_field_value(self):
        await self.post("/api/force", {"path": "IN_1", "value": 100})
        await asyncio.wrap_future(self.core.write_field("IN_1", 5))      # Modbus, meanwhile
        await self.settled()
        v = await self.get("/api/values?paths=IN_1")
        self.assertEqual((v["values"], v["operator"], v["field"]), ({"IN_1": 100}, ["IN_1"],
                                                                      ["IN_1"]))
        d = await self.post("/api/release", {"path": "IN_1"})
        self.assertEqual(d, {"path": "IN_1", "value": 5, "held_by": "field"})
        await self.settled()
        rows = {r["path"]: r for r in (await self.get("/api/rows"))["rows"]}
        self.assertEqual((rows["IN_1"]["forced"], rows["IN_1"]["held_by"]), (True, "field"))
        self.assertEqual((await self.get("/api/values?paths=IN_1"))["values"], {"IN_1": 5})


class RetainState(unittest.TestCase):
    """retain_file's reading of what may lie in a working directory."""

    def test_states(self):
        def good(hash_bytes=b"\x0a\x1b", data=b"\x01\x00"):
            body = struct.pack("<II", len(data), len(hash_bytes)) + hash_bytes + data
            return body + struct.pack("<I", zlib.crc32(body))
        flipped = bytearray(good())
        flipped[-6] ^= 1
        cases = [(None, "missing"), (b"", "empty"), (b"\x00" * 5, "not a retain file"),
                 (good()[:-1], "not a retain file"), (bytes(flipped), "CRC bad"),
                 (good(hash_bytes=b"\x0c\x0d"), "other program"), (good(), "valid")]
        with tempfile.TemporaryDirectory() as d:
            for raw, state in cases:
                with self.subTest(state=state, raw=raw):
                    path = os.path.join(d, "retain_buffer_file")
                    if os.path.exists(path):
                        os.unlink(path)
                    if raw is not None:
                        with open(path, "wb") as f:
                            f.write(raw)
                    self.assertEqual(retain_file(path, "0A1B")["state"], state)


# ---- access --------------------------------------------------------------------------

class Access(HttpCase):
    http = {"auth_failures": 10000}          # this class makes many wrong attempts on purpose
    OPEN = [("GET", "/"), ("GET", "/static/app.js"), ("GET", "/static/vendor/uPlot.min.css")]
    ROUTES = [("GET", "/api/status"), ("GET", "/api/rows"), ("GET", "/api/values"),
              ("POST", "/api/force"), ("POST", "/api/release"), ("POST", "/api/release-all"),
              ("GET", "/api/logs"), ("GET", "/api/retain"), ("GET", "/api/trace"),
              ("GET", "/api/live"), ("GET", "/metrics"), ("GET", "/api/unknown")]

    async def test_every_route_but_healthz_needs_the_token(self):
        wrong = secrets.token_urlsafe(16)
        for method, path in self.ROUTES:
            for headers in ({}, {"Authorization": f"Bearer {wrong}"},
                            {"Authorization": f"Basic {self.token}"},
                            {"Authorization": f"Bearer {self.token}x"},
                            {"Cookie": f"{self.fe.cookie}={wrong}"},
                            {"Cookie": f"quendal_token={self.token}"}):   # another port's name
                with self.subTest(method=method, path=path, headers=headers):
                    got, data, h = await self.call(method, path, headers=headers, auth=False)
                    self.assertEqual(got, 401, data)
                    self.assertIn("token", data["error"])
                    self.assertEqual(h["WWW-Authenticate"], 'Bearer realm="quendal"')
            with self.subTest(method=method, path=path, token="right"):
                got, _, _ = await self.call(method, path)
                self.assertNotEqual(got, 401)
        got, data, _ = await self.call("GET", "/healthz", auth=False)
        self.assertEqual((got, data), (200, {"ok": True, "running": True}))

    async def test_the_page_and_its_files_are_open_but_a_wrong_token_link_is_not(self):
        """The page asks for a sign-in itself; it holds no values."""
        wrong = secrets.token_urlsafe(16)
        for method, path in self.OPEN:
            for headers in ({}, {"Cookie": f"{self.fe.cookie}={wrong}"}):
                with self.subTest(path=path, headers=headers):
                    got, _, h = await self.call(method, path, headers=headers, auth=False)
                    self.assertEqual(got, 200)
                    self.assertNotIn("Set-Cookie", h)
        got, data, _ = await self.call("GET", f"/?token={wrong}", auth=False)
        self.assertEqual(got, 401, data)

    async def test_page_sets_the_cookie_that_then_stands_for_the_token(self):
        jar = aiohttp.CookieJar(unsafe=True)             # keep cookies of an IP address
        async with aiohttp.ClientSession(cookie_jar=jar) as s:
            async with s.get(f"{self.base}/?token=wrong") as r:
                self.assertEqual(r.status, 401)
                self.assertNotIn("Set-Cookie", r.headers)
            async with s.get(f"{self.base}/api/status") as r:
                self.assertEqual(r.status, 401)
            async with s.get(f"{self.base}/?token={self.token}") as r:
                self.assertEqual(r.status, 200)
                self.assertEqual(r.content_type, "text/html")
                self.assertIn("<html", await r.text())
                cookie = r.headers["Set-Cookie"]
                policy = r.headers["Content-Security-Policy"]
            self.assertTrue(cookie.startswith(f"quendal_token_{self.port}={self.token};"))
            self.assertIn("HttpOnly", cookie)
            self.assertIn("SameSite=Strict", cookie)
            self.assertNotIn("Secure", cookie)           # plain HTTP
            self.assertIn("script-src 'self'", policy)
            self.assertIn("frame-ancestors 'none'", policy)
            async with s.get(f"{self.base}/api/status") as r:
                self.assertEqual(r.status, 200)
            async with s.post(f"{self.base}/api/force", json={"path": "IN_1", "value": 9},
                              headers={"Origin": self.base}) as r:
                self.assertEqual(r.status, 200, await r.text())
            async with s.ws_connect(f"{self.base}/api/live", origin=self.base) as ws:
                await ws.send_json({"subscribe": ["IN_1"]})
                self.assertEqual((await ws.receive_json(timeout=5))["values"], {"IN_1": 9})

    async def test_every_kind_of_answer_carries_the_security_headers(self):
        # (method, path, with the token, status, Cache-Control): the page,
        # a file (its own Cache-Control), JSON, a streamed answer, text,
        # the refusals, aiohttp's own 404 and 405.
        cases = [("GET", "/", True, 200, "no-cache"),
                 ("GET", "/static/app.js", True, 200, "no-cache"),
                 ("GET", "/healthz", False, 200, "no-store"),
                 ("GET", "/api/status", True, 200, "no-store"),
                 ("GET", "/api/trace?paths=IN_1&seconds=1", True, 200, "no-store"),
                 ("GET", "/api/trace?paths=IN_1&seconds=1&format=vcd", True, 200, "no-store"),
                 ("GET", "/metrics", True, 200, "no-store"),
                 ("GET", "/api/status", False, 401, "no-store"),
                 ("GET", "/api/no-such-route", True, 404, "no-store"),
                 ("POST", "/healthz", False, 405, "no-store")]
        for method, path, auth, status, cache in cases:
            with self.subTest(method=method, path=path, auth=auth):
                got, data, h = await self.call(method, path, auth=auth)
                self.assertEqual(got, status, data)
                self.assertEqual(h.get("X-Content-Type-Options"), "nosniff")
                self.assertEqual(h.get("Referrer-Policy"), "no-referrer")
                self.assertEqual(h.get("Cache-Control"), cache)
                page = h.get("Content-Type", "").startswith("text/html")
                self.assertEqual(page, path == "/")
                self.assertEqual("frame-ancestors 'none'" in h.get("Content-Security-Policy", ""),
                                 page)
                self.assertEqual(h.get("X-Frame-Options"), "DENY" if page else None)
        async with self.session.ws_connect(f"{self.base}/api/live", headers=self.auth) as ws:
            h = ws._response.headers
            self.assertEqual(h.get("X-Content-Type-Options"), "nosniff")
            self.assertEqual(h.get("Referrer-Policy"), "no-referrer")
            self.assertEqual(h.get("Cache-Control"), "no-store")

    async def test_changes_from_another_origin_are_refused(self):
        for origin in ("http://evil.example", f"http://localhost:{self.port}", "null",
                       f"https://127.0.0.1:{self.port}"):
            with self.subTest(origin=origin):
                got, data, _ = await self.call("POST", "/api/force",
                                               {"path": "IN_1", "value": 1},
                                               headers={"Origin": origin})
                self.assertEqual(got, 403, data)
        self.assertEqual(self.core.operator, {})
        got, _, _ = await self.call("GET", "/api/status", headers={"Origin": "http://evil.example"})
        self.assertEqual(got, 200)                        # reading is the token's business

    async def test_static_files(self):
        # The chart comes from npm (scripts/web-deps.sh): where it is not
        # installed, its routes say how to install it.
        chart = os.path.isfile(os.path.join(http_fe.VENDOR_DIR, "uPlot.iife.min.js"))
        if not chart and os.environ.get("CI"):
            self.fail("uPlot is not installed: scripts/web-deps.sh runs before the tests in CI")
        cases = [("/static/app.js", 200, "text/javascript"),
                 ("/static/style.css", 200, "text/css"),
                 ("/static/vendor/uPlot.iife.min.js", 200, "text/javascript") if chart
                 else ("/static/vendor/uPlot.iife.min.js", 404, "web-deps.sh"),
                 ("/static/vendor/uPlot.min.css", 200, "text/css") if chart
                 else ("/static/vendor/uPlot.min.css", 404, "web-deps.sh"),
                 ("/static/missing.js", 404, None),
                 ("/static/package.json", 200, "application/json"),
                 ("/static/.npmrc", 404, None),
                 ("/static/node_modules/uplot/package.json", 404, None),
                 ("/static/%2e%2e/http.py", 404, None),
                 ("/static/..%2fhttp.py", 404, None),
                 ("/static/vendor/..%2f..%2fpackage.json", 404, None),
                 ("/static/vendor/uPlot.d.ts", 404, None)]
        for path, status, kind in cases:
            with self.subTest(path=path):
                async with self.session.get(self.base + path, headers=self.auth) as r:
                    body = await r.read()
                    self.assertEqual(r.status, status, body[:200])
                    if kind and status != 200:          # what the error says
                        self.assertIn(kind, json.loads(body)["error"])
                    elif kind:
                        self.assertEqual(r.content_type, kind)
                        self.assertEqual(r.headers["X-Content-Type-Options"], "nosniff")
                    else:
                        self.assertIn("error", json.loads(body))
        with open(os.path.join(http_fe.WEB_DIR, "app.js"), "rb") as f:
            async with self.session.get(self.base + "/static/app.js", headers=self.auth) as r:
                self.assertEqual(await r.read(), f.read())

    async def test_the_pages_modules_are_served_as_javascript(self):
        """The page's script is ES modules: index.html loads app.js as one,
        and every module it imports, followed import by import, comes as
        JavaScript (a browser refuses a module of another type) and as the
        file has it; together they are every file of web/js/."""
        async with self.session.get(self.base + "/", headers=self.auth) as r:
            page = await r.text()
        self.assertRegex(page, r'<script type="module" src="/static/app\.js">')
        todo, seen = ["/static/app.js"], set()
        while todo:
            url = todo.pop()
            if url in seen:
                continue
            seen.add(url)
            async with self.session.get(self.base + url, headers=self.auth) as r:
                self.assertEqual(r.status, 200, url)
                self.assertEqual(r.content_type, "text/javascript", url)
                body = await r.read()
            with open(os.path.join(http_fe.WEB_DIR, *url[len("/static/"):].split("/")),
                      "rb") as f:
                self.assertEqual(body, f.read(), url)
            for name in re.findall(r'^import [^;]*? from "(\./[^"]+)";', body.decode(), re.M):
                todo.append(os.path.normpath(os.path.join(os.path.dirname(url), name)))
        modules = {f"/static/js/{n}" for n in os.listdir(os.path.join(http_fe.WEB_DIR, "js"))}
        self.assertEqual(seen - {"/static/app.js"}, modules)
        for path in ("/static/js/", "/static/js", "/static/js/missing.js",
                     "/static/js/.hidden.js", "/static/js/node_modules/x.js"):
            with self.subTest(path=path):
                got, data, _ = await self.call("GET", path)
                self.assertEqual(got, 404, data)


class Settings(unittest.TestCase):
    def test_token_sources(self):
        s = config.Settings(http={"token": "from-file"})
        self.assertEqual(http_fe.choose_token(s, {}), "from-file")
        self.assertEqual(http_fe.choose_token(s, {"QUENDAL_TOKEN": "from-env"}), "from-env")
        made = {http_fe.choose_token(config.Settings(), {}) for _ in range(3)}
        self.assertEqual(len(made), 3)
        self.assertTrue(all(re.fullmatch(r"[A-Za-z0-9_-]{32}", t) for t in made))
        for bad in ("", "two words", "a;b", "é"):
            with self.subTest(bad=bad), self.assertRaisesRegex(QuendalError, "http.token"):
                http_fe.choose_token(config.Settings(http={"token": bad}), {})
        with self.assertRaisesRegex(QuendalError, r"\$QUENDAL_TOKEN"):
            http_fe.choose_token(s, {"QUENDAL_TOKEN": "x y"})

    def test_tls_files(self):
        with tempfile.TemporaryDirectory() as d:
            junk = os.path.join(d, "junk.pem")
            with open(junk, "w") as f:
                f.write("not a certificate\n")
            with self.assertRaisesRegex(QuendalError, "both"):
                http_fe.tls_context(junk, None)
            with self.assertRaisesRegex(QuendalError, "nothere.pem"):
                http_fe.tls_context(os.path.join(d, "nothere.pem"), junk)
            with self.assertRaisesRegex(QuendalError, "junk.pem"):
                http_fe.tls_context(junk, junk)
        self.assertIsNone(http_fe.tls_context(None, None))


# ---- the live WebSocket ----------------------------------------------------------------

class Live(HttpCase):
    async def connect(self, **kw):
        return await self.session.ws_connect(self.base + "/api/live", headers=self.auth, **kw)

    async def frames_until(self, ws, pred, timeout=5.0):
        """Frames received until pred(frame) holds."""
        out = []
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no such frame in {timeout} s; got {out[-3:]}")
            f = await ws.receive_json(timeout=left)
            out.append(f)
            if pred(f):
                return out

    async def test_a_pulse_shorter_than_a_frame_arrives(self):
        ws = await self.connect()
        await ws.send_json({"subscribe": ["IN_2"]})
        first = await ws.receive_json(timeout=5)
        self.assertEqual(first["type"], "subscribed")
        self.assertEqual(first["paths"], ["IN_2"])
        base = first["values"]["IN_2"]
        # A pulse far shorter than a frame: the second force follows as soon
        # as a snapshot shows the first, from a thread watching the values.
        def pulse():
            self.core.force("IN_2", base + 1).result(5)
            wait_until(lambda: self.core.latest.values["IN_2"] == base + 1)
            self.core.force("IN_2", base + 2).result(5)
        await asyncio.to_thread(pulse)
        frames = await self.frames_until(
            ws, lambda f: any(c[2] == base + 2 for c in f.get("changes", [])))
        changes = [c for f in frames for c in f.get("changes", [])]
        self.assertEqual([c[2] for c in changes], [base + 1, base + 2])
        self.assertTrue(all(c[1] == "IN_2" for c in changes))
        (t1, _, _, s1), (t2, _, _, s2) = changes
        self.assertGreater(t2, t1)
        journal = [c for c in self.core.journal.since(first["seq"])[0] if c.path == "IN_2"]
        self.assertEqual([(c.tick, c.value) for c in journal], [(t1, base + 1), (t2, base + 2)])
        self.assertLess(t2 - t1, 50, "the pulse should be shorter than a frame")
        self.assertLessEqual(s1, s2)
        self.assertTrue(all(f["type"] == "changes" for f in frames))
        await ws.close()

    async def test_the_programs_one_cycle_pulse_arrives(self):
        """The road of one event: IN_1 from 40000 to 100 makes F_TRIG0.Q true
        for exactly one cycle; both edges reach the client, a cycle apart.
        The client gets what the journal holds; a cycle whose snapshot the
        reader missed is not in it, so a round in which the reader missed a
        cycle and the journal lacks the pulse is run again, and one in which
        it missed the cycle of the fall has the fall at the next cycle seen."""
        rounds = []
        for _ in range(3):
            got, journal, missed = await self.road_of_one_event()
            self.assertEqual(got, journal, "the client's changes are not the journal's")
            if len(journal) == 3:
                break
            self.assertGreater(missed, 0, f"the journal lost the pulse: {journal}")
            rounds.append(missed)
        else:
            self.fail(f"the reader missed cycles in every round ({rounds}): the pulse "
                      "never reached the journal")
        (t0, _, _), (t1, _, _), (t2, _, _) = got
        self.assertEqual(got, [[t0, "IN_1", 100], [t1, "F_TRIG0.Q", True],
                               [t2, "F_TRIG0.Q", False]])
        self.assertEqual(t1, t0)  # a missed cycle of the change puts both on the next
        self.assertTrue(1 <= t2 - t1 <= 1 + missed,
                        f"F_TRIG0.Q was TRUE from {t1} to {t2}, with {missed} cycles missed")

    async def road_of_one_event(self):
        """(the client's changes, the journal's, cycles the reader missed)."""
        rows = ["F_TRIG0.Q", "IN_1"]
        await asyncio.wrap_future(self.core.force("IN_1", 40000))
        await self.settled()
        ws = await self.connect()
        try:
            await ws.send_json({"subscribe": rows})
            sub = await ws.receive_json(timeout=5)
            self.assertEqual(sub["values"], {"F_TRIG0.Q": False, "IN_1": 40000})
            missed = self.core.cycles_run - self.core.cycles_seen
            await asyncio.wrap_future(self.core.force("IN_1", 100))
            await self.settled()
            await asyncio.sleep(0.01)
            end = self.core.journal.next
            frames = await self.frames_until(ws, lambda f: f["type"] == "changes"
                                             and f["seq"] >= end)
            missed = self.core.cycles_run - self.core.cycles_seen - missed
        finally:
            await ws.close()
        got = [c[:3] for f in frames for c in f.get("changes", []) if c[0] > sub["tick"]]
        journal = [[c.tick, c.path, c.value]
                   for c in self.core.journal.since(sub["seq"], limit=end - sub["seq"])[0]
                   if c.path in rows and c.tick > sub["tick"]]
        return got, journal, missed

    async def test_frames_carry_every_change_at_most_twenty_times_a_second(self):
        ws = await self.connect()
        await ws.send_json({"subscribe": ["TOF0.NOW", "IDLE"]})
        sub = await ws.receive_json(timeout=5)
        t0 = time.monotonic()
        frames = []
        while time.monotonic() - t0 < 1.5:
            frames.append(await ws.receive_json(timeout=5))
        elapsed = time.monotonic() - t0
        changes = [c for f in frames for c in f["changes"]]
        self.assertLessEqual(len(frames), 20 * elapsed + 3)
        self.assertGreaterEqual(len(frames), 10)
        self.assertEqual({c[1] for c in changes}, {"TOF0.NOW"})
        # Exactly the journal's changes of that row over the same stretch.
        seq0, seq1 = sub["seq"], frames[-1]["seq"]
        journal, _, lost = self.core.journal.since(seq0, limit=seq1 - seq0)
        self.assertEqual(lost, 0)
        want = [[c.tick, c.path, c.value.ns, c.stamp_ns] for c in journal
                if c.path == "TOF0.NOW" and c.tick > sub["tick"]]
        self.assertEqual(changes, want)
        ticks = [c[0] for c in changes]
        self.assertEqual(ticks, sorted(ticks))
        await ws.close()

    async def test_since_replays_from_a_trace(self):
        t = await self.get("/api/trace?paths=IN_1&seconds=1")
        await asyncio.wrap_future(self.core.force("IN_1", 41))
        await asyncio.wrap_future(self.core.force("IN_1", 42))
        await self.settled()
        ws = await self.connect()
        await ws.send_json({"subscribe": ["IN_1"], "since": t["next_seq"]})
        sub = await ws.receive_json(timeout=5)
        self.assertEqual((sub["type"], sub["seq"]), ("subscribed", t["next_seq"]))
        self.assertNotIn("values", sub)
        frames = await self.frames_until(ws, lambda f: any(c[2] == 42 for c in f["changes"]))
        self.assertEqual([c[2] for f in frames for c in f["changes"]], [41, 42])
        await ws.send_json({"subscribe": ["IN_1"], "since": self.core.journal.next + 10**6})
        self.assertEqual((await ws.receive_json(timeout=5))["status"], 400)
        await ws.close()

    async def test_bad_messages_get_an_error_and_change_nothing(self):
        ws = await self.connect()
        await ws.send_json({"subscribe": ["IN_1"]})
        self.assertEqual((await ws.receive_json(timeout=5))["type"], "subscribed")
        cases = [("nonsense", 400), ('{"subscribe": 5}', 400), ('{"subscribe": [1]}', 400),
                 ('{"subscribe": ["NOPE"]}', 404), ('{"subscribe": ["\u00b2"]}', 404),
                 ('{"x": 1}', 400), ("[1]", 400),
                 ('{"subscribe": [], "since": -1}', 400),
                 ('{"subscribe": [], "since": true}', 400),
                 ('{"subscribe": [], "since": 1.5}', 400),
                 ('{"subscribe": [], "extra": 1}', 400), ('{"subscribe": NaN}', 400),
                 (b"\x00\x01", 400)]
        for msg, status in cases:
            with self.subTest(msg=msg):
                if isinstance(msg, bytes):
                    await ws.send_bytes(msg)
                else:
                    await ws.send_str(msg)
                frames = await self.frames_until(ws, lambda f: "error" in f)
                self.assertEqual(frames[-1]["status"], status)
        # Still subscribed to IN_1 alone, and still served.
        await asyncio.wrap_future(self.core.force("IN_1", 4242))
        frames = await self.frames_until(ws, lambda f: any(c[2] == 4242
                                                           for c in f.get("changes", [])))
        self.assertEqual({c[1] for f in frames for c in f.get("changes", [])}, {"IN_1"})
        await ws.send_json({"subscribe": "*"})
        sub = await self.frames_until(ws, lambda f: f["type"] == "subscribed")
        self.assertEqual(len(sub[-1]["values"]), 69)
        await ws.close()

    async def test_a_message_over_64_kib_closes_the_socket(self):
        ws = await self.connect()
        await ws.send_str(json.dumps({"subscribe": ["IN_1"] * 20000}))
        msg = await ws.receive(timeout=5)
        self.assertEqual(msg.type, aiohttp.WSMsgType.CLOSE)
        self.assertEqual(ws.close_code, 1009)
        got, _, _ = await self.call("GET", "/api/status")         # the others go on
        self.assertEqual(got, 200)

    async def test_origin_rules(self):
        cases = [({"Origin": "http://evil.example"}, True, 403),
                 ({"Origin": f"http://127.0.0.1:{self.port}"}, True, None),
                 ({}, True, None),
                 ({"Cookie": f"{self.fe.cookie}={self.token}"}, False, 403),
                 ({"Cookie": f"{self.fe.cookie}={self.token}",
                   "Origin": f"http://127.0.0.1:{self.port}"}, False, None)]
        for headers, bearer, status in cases:
            with self.subTest(headers=headers, bearer=bearer):
                h = dict(self.auth if bearer else {}, **headers)
                if status is None:
                    ws = await self.session.ws_connect(self.base + "/api/live", headers=h)
                    await ws.close()
                else:
                    with self.assertRaises(aiohttp.WSServerHandshakeError) as e:
                        await self.session.ws_connect(self.base + "/api/live", headers=h)
                    self.assertEqual(e.exception.status, status)

    async def test_stop_closes_every_client(self):
        socks = [await self.connect() for _ in range(3)]
        for ws in socks:
            await ws.send_json({"subscribe": ["IN_1"]})
            await ws.receive_json(timeout=5)
        stop = asyncio.create_task(self.fe.stop())       # the clients read meanwhile
        for ws in socks:
            while not ws.closed:
                await ws.receive(timeout=5)
            self.assertEqual(ws.close_code, 1001)
        await stop

    def test_flood_of_bad_messages_closes_a_client_that_reads_none(self):
        client = live.Client(ws=None, core=self.core)
        for _ in range(live.OUTBOX):
            client.on_message("nonsense")
        with self.assertRaises(live.Dropped) as e:
            client.on_message("nonsense")
        self.assertEqual(e.exception.args[0], 1008)


class Limits(HttpCase):
    http = {"max_clients": 2}

    async def test_clients_above_the_limit_are_refused(self):
        before = sample(await self.scrape(), "quendal_websocket_refused_total", reason="limit")
        url, h = self.base + "/api/live", self.auth
        a = await self.session.ws_connect(url, headers=h)
        b = await self.session.ws_connect(url, headers=h)
        with self.assertRaises(aiohttp.WSServerHandshakeError) as e:
            await self.session.ws_connect(url, headers=h)
        self.assertEqual(e.exception.status, 503)
        figures = await self.scrape()
        self.assertEqual(sample(figures, "quendal_websocket_refused_total", reason="limit"),
                         before + 1)
        self.assertEqual(sample(figures, "quendal_websocket_clients"), 2)
        self.assertEqual((await self.get("/api/status"))["http"]["clients"], 2)
        await a.close()
        await async_until(lambda: self.fe.live.count == 1)
        c = await self.session.ws_connect(url, headers=h)          # a place is free again
        await c.send_json({"subscribe": ["IN_1"]})
        self.assertEqual((await c.receive_json(timeout=5))["type"], "subscribed")
        await asyncio.gather(b.close(), c.close())


def raw_socket_client(port, token, subscribe):
    """A WebSocket client on a bare socket with a small receive buffer, which
    then reads nothing: the peer a stalled link or a hung program is."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(5)
    sock.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /api/live HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                  f"Authorization: Bearer {token}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(1)
    assert head.startswith(b"HTTP/1.1 101"), head
    payload = json.dumps({"subscribe": subscribe}).encode()
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + masked)
    return sock


class PythonReaderRoutes(HttpCase):
    """/healthz and every value with the Python reader, whose cycles and
    their publication are its own."""
    collector = "off"

    async def test_health_and_values(self):
        self.assertFalse(self.core.native)
        got, data, _ = await self.call("GET", "/healthz", auth=False)
        self.assertEqual((got, data), (200, {"ok": True, "running": True}))
        d = await self.get("/api/values")
        self.assertEqual(set(d["values"]), {r.path for r in self.core.table})
        self.assertGreaterEqual(d["seq"], 0)
        r = (await self.get("/api/status"))["reader"]
        self.assertEqual((r["kind"], r["journal_changes"], r["behind_cycle"]),
                         ("python", self.core.journal_size, False))
        self.assertGreater(r["snapshots"], 0)

    async def test_library_messages_still_arrive(self):
        # Without the collector the pump looks for messages itself.
        self.assertGreaterEqual(await log_pump_looks(self, 1.0), 5)


class SlowClient(HttpCase):
    """A client that stops reading while its frames are large: it is cut
    off, and meanwhile the cycle and another client go on."""
    collector = "off"

    async def test_a_client_that_takes_nothing_is_dropped(self):
        old = live.SEND_TIMEOUT_S
        live.SEND_TIMEOUT_S = 0.5
        self.addCleanup(setattr, live, "SEND_TIMEOUT_S", old)
        figures = await self.scrape()
        dropped = sample(figures, "quendal_websocket_dropped_total", reason="send_timeout")
        slow = await asyncio.to_thread(raw_socket_client, self.port, self.token,
                                       ["W_TO_B_ON0.IN"])
        self.addCleanup(slow.close)
        good = await self.session.ws_connect(self.base + "/api/live", headers=self.auth)
        await good.send_json({"subscribe": ["IN_2"]})
        self.assertEqual((await good.receive_json(timeout=5))["type"], "subscribed")
        await async_until(lambda: self.fe.live.count == 2)
        # Stand-in for a slow link: changes far larger than any socket buffer
        # holds, on a row only the slow client watches (the journal takes any
        # value; the reader thread goes on appending real ones around them).
        latest = self.core.latest
        big = "x" * (1 << 20)
        self.core.journal.extend([(latest.tick, latest.stamp_ns, "W_TO_B_ON0.IN", big, 0)] * 12)
        seq = self.core.latest.seq
        await asyncio.sleep(0.1)
        await asyncio.wrap_future(self.core.force("IN_2", 777))
        frames = await self.frames_until(good, lambda f: any(
            c[2] == 777 for c in f.get("changes", [])))
        self.assertTrue(frames)
        await async_until(lambda: self.fe.live.count == 1, timeout=10)
        self.assertGreater(self.core.latest.seq, seq + 100)      # the cycle went on
        figures = await self.scrape()
        self.assertEqual(sample(figures, "quendal_websocket_dropped_total",
                                reason="send_timeout"), dropped + 1)
        await asyncio.wrap_future(self.core.force("IN_2", 778))
        await self.frames_until(good, lambda f: any(c[2] == 778 for c in f.get("changes", [])))
        await good.close()

    frames_until = Live.frames_until


# ---- the figures ---------------------------------------------------------------------

class Figures(HttpCase):
    async def test_request_counts_are_true(self):
        before = await self.scrape()
        for _ in range(3):
            await self.get("/api/values")
        await self.call("POST", "/api/force", data=b"{")
        await self.call("POST", "/api/force", data=b"{")
        await self.call("GET", "/api/status", auth=False)
        await self.call("GET", "/no/such/route")
        await self.call("GET", "/another/" + secrets.token_hex(8))
        await self.call("PROPFIND", "/api/status", auth=False)
        after = await self.scrape()

        def delta(**labels):
            return sample(after, "quendal_http_requests_total", **labels) - \
                sample(before, "quendal_http_requests_total", **labels)
        self.assertEqual(delta(route="/api/values", method="GET", outcome="200"), 3)
        self.assertEqual(delta(route="/api/force", method="POST", outcome="400"), 2)
        self.assertEqual(delta(route="/api/status", method="GET", outcome="401"), 1)
        self.assertEqual(delta(route="unmatched", method="GET", outcome="404"), 2)
        self.assertEqual(delta(route="/metrics", method="GET", outcome="200"), 1)   # the first scrape
        routes = {dict(k[1]).get("route") for k in after if k[0] == "quendal_http_requests_total"}
        self.assertFalse(any(r and r.startswith("/another") for r in routes))
        # Labels come from fixed sets, never from what a client made up.
        self.assertEqual(delta(route="unmatched", method="other", outcome="401"), 1)
        methods = {dict(k[1]).get("method") for k in after
                   if k[0] == "quendal_http_requests_total"}
        self.assertLessEqual(methods, {"GET", "POST", "DELETE", "other"})

    async def test_plc_figures_are_the_cores(self):
        await self.post("/api/force", {"path": "IN_1", "value": 1})
        await self.post("/api/force", {"path": "IN_2", "value": 2})
        await asyncio.wrap_future(self.core.write_field("IDLE", True))
        await self.settled()
        log_message(self.core.lib, 2, "figures test")
        await async_until(lambda: any(e.text == "figures test" for e in self.core.logs_since(0)))
        run0, late0 = self.core.cycles_run, self.core.late_cycles
        f = await self.scrape()
        run1, late1 = self.core.cycles_run, self.core.late_cycles
        self.assertTrue(run0 <= sample(f, "quendal_cycles_total") <= run1)
        self.assertTrue(late0 <= sample(f, "quendal_late_cycles_total") <= late1)
        # Not behind a cycle thread (no --realtime --cpu here): no guard to count.
        self.assertNotIn(("quendal_guard_lifts_total", ()), f)
        self.assertEqual(sample(f, "quendal_running"), 1)
        self.assertEqual(sample(f, "quendal_period_seconds"), 0.001)
        self.assertEqual(sample(f, "quendal_forced_rows", layer="operator"), 2)
        self.assertEqual(sample(f, "quendal_forced_rows", layer="field"), 1)
        self.assertEqual(sample(f, "quendal_forced_rows", layer="library"), 3)
        for level in range(4):
            self.assertEqual(sample(f, "quendal_log_messages_total", level=str(level)),
                             self.core.log_counts[level])
        self.assertGreaterEqual(sample(f, "quendal_log_messages_total", level="2"), 1)
        self.assertLess(sample(f, "quendal_snapshot_age_seconds"), 1.0)

    async def test_modbus_and_websocket_counts(self):
        before = await self.scrape()
        metrics.modbus_request("read_holding_registers", "ok")
        metrics.modbus_request("read_holding_registers", "ok")
        metrics.modbus_request("write_single_register", "exception_2")
        socks = [await self.session.ws_connect(self.base + "/api/live", headers=self.auth)
                 for _ in range(2)]
        after = await self.scrape()

        def delta(name, **labels):
            return sample(after, name, **labels) - sample(before, name, **labels)
        self.assertEqual(delta("quendal_modbus_requests_total",
                               function="read_holding_registers", outcome="ok"), 2)
        self.assertEqual(delta("quendal_modbus_requests_total",
                               function="write_single_register", outcome="exception_2"), 1)
        self.assertEqual(sample(after, "quendal_websocket_clients"), 2)
        for ws in socks:
            await ws.close()
        await async_until(lambda: self.fe.live.count == 0)
        self.assertEqual(sample(await self.scrape(), "quendal_websocket_clients"), 0)


if __name__ == "__main__":
    unittest.main()
