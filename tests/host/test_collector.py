"""The native collector through the toolkit (quendal.collector) against the
built library: its values equal the Python decoder's for the same bytes and
the same snapshots, its session watches, forces and releases as
DebugSession does, every snapshot it counts reaches the host, a collector
that died says so, and where it cannot be used the host is told why."""

import ctypes
import os
import queue
import random
import re
import struct
import time
import unittest

from quendal import QuendalError, Time, collector, iectypes
from quendal.debug import snapshot_decoder
from quendal.rows import RowTable, parse_rows

from hostenv import TABLE, fresh_dir, lib_path, library, run_cli, running


def native():
    n, why = collector.load_native(lib_path())
    if n is None:
        raise AssertionError(f"the built collector cannot be used: {why}")
    return n


def python_decode(data, layout):
    # The toolkit's own decoder of a layout, as DebugSession uses it.
    return snapshot_decoder(layout)(data)


def same(a, b):
    """Equal values of the same Python type; floats bit for bit (NaN, -0.0)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("=d", a) == struct.pack("=d", b)
    return a == b


def open_or_fail(test, lib, rows, **kw):
    s, why = collector.open_session(lib, TABLE, rows, **kw)
    test.assertIsNotNone(s, why)
    return s


# Every fixed-size type, in its three cell forms.
_FIXED = [t for t in iectypes.TYPES if t.kind != "string"]
ALL_TYPES = RowTable(parse_rows("\n".join(
    f"DEBUG_ROW({t.name}{form}, V{i}{form})" for i, t in enumerate(_FIXED)
    for form in ("", "_REF", "_OUT"))))

_FLOAT_BITS = [0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0x7F800001,
               0xFFC00001, 0x00000001, 0x807FFFFF, 0x3F800000, 0x7F7FFFFF]
_DOUBLE_BITS = [0, 1 << 63, 0x7FF0000000000000, 0x7FF8000000000001, 0x7FF0000000000001,
                0x0000000000000001, 0x3FF0000000000000]


class DecodeAsThePythonDecoder(unittest.TestCase):
    def test_every_fixed_size_type_from_random_and_edge_bytes(self):
        n = native()
        rng = random.Random(1234)
        for row in ALL_TYPES:
            t = row.type
            samples = [bytes([rng.randrange(256) for _ in range(t.size)]) for _ in range(300)]
            samples += [bytes(t.size), b"\xff" * t.size, b"\x80" + bytes(t.size - 1),
                        bytes(t.size - 1) + b"\x80"]
            if t.name == "REAL":
                samples += [struct.pack("=I", b) for b in _FLOAT_BITS]
            if t.name == "LREAL":
                samples += [struct.pack("=Q", b) for b in _DOUBLE_BITS]
            for data in samples:
                mine, theirs = collector.decode(n, [row], data), python_decode(data, [row])
                with self.subTest(row=row.path, data=data.hex()):
                    self.assertTrue(same(mine[row.path], theirs[row.path]),
                                    (mine[row.path], theirs[row.path]))

    def test_a_whole_layout_and_bytes_that_do_not_fit(self):
        n = native()
        rng = random.Random(99)
        layout = list(ALL_TYPES)
        size = sum(r.type.size for r in layout)
        for _ in range(200):
            data = bytes(rng.randrange(256) for _ in range(size))
            mine, theirs = collector.decode(n, layout, data), python_decode(data, layout)
            self.assertEqual(list(mine), list(theirs))
            for path in theirs:
                self.assertTrue(same(mine[path], theirs[path]), path)
        for data in (bytes(size - 1), bytes(size + 1)):
            self.assertIsNone(collector.decode(n, layout, data))
            self.assertIsNone(python_decode(data, layout))

    def test_a_string_row_is_not_decoded(self):
        table = RowTable(parse_rows("DEBUG_ROW(WORD, A)\nDEBUG_ROW(STRING, TEXT)"))
        self.assertIsNone(collector.decode(native(), list(table), b"\x01\x00\x00"))


class FallBack(unittest.TestCase):
    def test_the_host_is_told_why(self):
        lib = library()
        strings = RowTable(parse_rows("DEBUG_ROW(WORD, A)\nDEBUG_ROW(STRING, TEXT)"))
        s, why = collector.open_session(lib, strings, list(strings))
        self.assertIsNone(s)
        self.assertIn("TEXT is a STRING", why)
        cases = [("off", "switched off"), ("/nowhere/quendal_collector.so", "no quendal_collector.so"),
                 (lib_path(), "does not export qc_")]
        for env, says in cases:
            with self.subTest(env=env):
                old = os.environ.get(collector.COLLECTOR_ENV)
                os.environ[collector.COLLECTOR_ENV] = env
                try:
                    s, why = collector.open_session(lib, TABLE, [TABLE.find("OUT_1")])
                finally:
                    if old is None:
                        del os.environ[collector.COLLECTOR_ENV]
                    else:
                        os.environ[collector.COLLECTOR_ENV] = old
                self.assertIsNone(s)
                self.assertIn(says, why)

    def test_found_beside_the_library(self):
        where = collector.candidates(lib_path())
        self.assertEqual(where[0], os.path.join(os.path.dirname(os.path.abspath(lib_path())),
                                                collector.NATIVE_NAME))


class Session(unittest.TestCase):
    def setUp(self):
        self.lib = library()
        self._seen = []                  # every snapshot _until took from the queue

    def test_road_of_one_event(self):
        # As DebugSession: IN_1 forced high before the first cycle, then low:
        # OUT_1 rises in that very cycle; the stamps are the cycles' own.
        with fresh_dir(), running(self.lib):
            q = queue.Queue()
            rows = [TABLE.find(p) for p in ("OUT_1", "OUT_2", "IN_1", "TOF0.NOW")]
            s = open_or_fail(self, self.lib, rows, on_snapshot=q.put)
            s.watch("OUT_1", "OUT_2", "TOF0.NOW")
            s.force("IN_1", "16#9C40")
            first_tick = self.lib.tick + 1
            s.start()
            try:
                snap = self._until(s, q, lambda x: True)
                self.assertEqual(snap.tick, first_tick)
                self.assertEqual(list(snap.values), ["OUT_1", "OUT_2", "IN_1", "TOF0.NOW"])
                self.assertEqual(snap.values["IN_1"], 40000)
                self.assertEqual(snap.forced, {"IN_1"})
                s.force("IN_1", 100)
                self.assertEqual(s.forced(), {"IN_1": 100})
                on = self._until(s, q, lambda x: x.values["IN_1"] == 100)
                self.assertEqual(on.values["OUT_1"], 0xFFFF)
                s.release()
                off = self._until(s, q, lambda x: not x.forced)
                self.assertEqual(off.values["IN_1"], 100)      # kept, no longer forced
                self.assertEqual([r.path for r in s.layout], ["OUT_1", "OUT_2", "IN_1", "TOF0.NOW"])
            finally:
                s.close()
            seen = self._all(q)
            stamped = [x for x in seen if x.stamp_ns is not None]
            self.assertTrue(stamped)
            for x in stamped:
                self.assertEqual(x.stamp_ns, x.values["TOF0.NOW"].ns)
            # The latest cycle is the last one handed on.
            latest = s.latest()
            self.assertEqual((latest.tick, latest.values, latest.forced),
                             (seen[-1].tick, seen[-1].values, seen[-1].forced))
            # Asked with the count of the cycle the caller holds: not decoded
            # again while it is the latest; with an older count, decoded.
            count, whole, had = s.latest_cycle()
            self.assertEqual(s.latest_cycle(known=count), (count, None, had))
            self.assertEqual(s.latest_cycle(known=count - 1), (count, whole, had))
            self.assertEqual(s.mismatched, 0)

    def _until(self, s, q, where, timeout=5.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            s.pump()
            while not q.empty():
                x = q.get()
                self._seen.append(x)
                if where(x):
                    return x
            time.sleep(0.002)
        raise AssertionError("no matching snapshot arrived")

    def _all(self, q):
        out = list(self._seen)
        while not q.empty():
            out.append(q.get())
        return out

    def test_every_snapshot_counted_reaches_the_host_decoded_as_python_decodes_it(self):
        # The collector is handed a GetDebugData that keeps a copy of every
        # snapshot's bytes: each one, decoded by the Python decoder, must be
        # the snapshot the session hands on for that cycle.
        lib = self.lib
        real_get = lib.fn("GetDebugData")
        raw = {}

        def get(tick, size, buf):
            rc = real_get(tick, size, buf)
            if rc == 0 and size[0]:
                raw[tick[0]] = ctypes.string_at(buf[0], size[0])
            return rc

        rows = [r for r in TABLE if r.type]
        with fresh_dir(), running(lib, period_ns=2_000_000):
            q = queue.Queue()
            s = open_or_fail(self, lib, rows, on_snapshot=q.put, get_data=get)
            s.watch(*[r.path for r in rows])
            # The negative values whose sign a wrong widening loses, and a
            # bit string and a BOOL forced against the program.
            s.force("TOF1.START", Time(-1, -200_000_000))
            s.force("TOF1.PHASE", "-5")
            s.force("W_TO_B_ON1.LIMIT", "16#ABCD")
            s.force("IDLE", "FALSE")
            s.start()
            try:
                for value in (40000, 100, 40000, 100):
                    s.force("IN_1", value)
                    at = self._until(s, q, lambda x, v=value: x.values["IN_1"] == v).tick
                    self._until(s, q, lambda x, t=at: x.tick >= t + 10)
            finally:
                lib.stop()
                s.close()
            snaps = self._all(q)
        layout = [r for r in TABLE if r.type]
        by_tick = {x.tick: x for x in snaps}
        self.assertEqual(len(by_tick), len(snaps))              # each cycle once
        counters = s.counters()
        self.assertEqual(len(snaps), counters["snapshots"] - counters["mismatched"])
        self.assertEqual(counters["mismatched"], 0)
        self.assertEqual(s.lost, 0)
        # The cycles the snapshots skip are the ones counted missed.
        ticks = [x.tick for x in snaps]
        self.assertEqual(sum(b - a - 1 for a, b in zip(ticks, ticks[1:])), counters["missed"])
        self.assertGreater(len(raw), 20)
        for tick, data in raw.items():
            with self.subTest(tick=tick):
                self.assertIn(tick, by_tick)
                theirs = python_decode(data, layout)
                mine = by_tick[tick].values
                self.assertEqual(list(mine), list(theirs))
                for path, v in theirs.items():
                    self.assertTrue(same(mine[path], v), (path, mine[path], v))
        last = snaps[-1]
        if last.tick == lib.tick:        # the last cycle found the buffer free
            self.assertTrue(last.final)
        self.assertEqual(last.values["TOF1.PHASE"], -5)
        self.assertEqual(last.forced, {"TOF1.START", "TOF1.PHASE", "W_TO_B_ON1.LIMIT", "IDLE",
                                       "IN_1"})

    def test_changes_read_as_a_journal(self):
        q = queue.Queue()
        rows = [TABLE.find(p) for p in ("IN_1", "OUT_1")]
        s = open_or_fail(self, self.lib, rows, on_snapshot=q.put)
        s.force("IN_1", 40000)               # before the start: from the first cycle on
        s.watch("OUT_1")
        with fresh_dir(), running(self.lib, period_ns=2_000_000):
            s.start()
            try:
                # The library runs before the collector starts: a cycle that
                # ran before the force saw IN_1 at 0, a fall for F_TRIG0, and
                # OUT_1 stays up for TOF0's 2 s. The fall below must be the
                # one that raises it.
                self._until(s, q, lambda x: x.values["OUT_1"] == 0)
                s.force("IN_1", 100)
                self._until(s, q, lambda x: x.values["IN_1"] == 100)
            finally:
                s.close()
        changes, nxt, lost = s.changes(0)
        self.assertEqual(lost, 0)
        self.assertEqual(nxt, s.counters()["records"])
        first = [c for c in changes if c.tick == changes[0].tick]
        self.assertEqual([(c.path, c.prev) for c in first], [("OUT_1", None), ("IN_1", None)])
        self.assertEqual((first[1].value, first[1].forced), (40000, True))
        fall = [c for c in changes if c.path == "IN_1" and c.value == 100]
        self.assertEqual(len(fall), 1)
        self.assertEqual((fall[0].prev, fall[0].forced), (40000, True))
        out1 = [c for c in changes if c.path == "OUT_1" and c.tick == fall[0].tick]
        self.assertEqual([(c.prev, c.value) for c in out1], [(0, 0xFFFF)])
        # From the end: nothing; from beyond it: an error.
        self.assertEqual(s.changes(nxt)[0], [])
        with self.assertRaisesRegex(QuendalError, "invalid argument"):
            s.changes(nxt + 1)

    def test_bad_input_changes_nothing(self):
        with fresh_dir(), running(self.lib):
            s = open_or_fail(self, self.lib, [TABLE.find("OUT_1"), TABLE.find("IN_1")])
            s.watch("OUT_1")
            s.start()
            try:
                before = s.counters()["last_submitted"]
                cases = [("IN_3", "1", "unknown variable"), ("IN_1", "70000", "out of range"),
                         ("IN_2", "1", "not among the rows")]
                for name, value, message in cases:
                    with self.subTest(name=name):
                        with self.assertRaisesRegex(QuendalError, message):
                            s.force(name, value)
                self.assertEqual(s.counters()["last_submitted"], before)
            finally:
                s.close()

    def test_a_collector_that_died_says_so(self):
        lib = self.lib
        real_get, real_free = lib.fn("GetDebugData"), lib.fn("FreeDebugData")
        calls = [0]

        def get(tick, size, buf):
            rc = real_get(tick, size, buf)
            calls[0] += 1
            if calls[0] > 5 and rc == 0:
                real_free()
                return 1
            return rc

        with fresh_dir(), running(lib):
            s = open_or_fail(self, lib, [TABLE.find("OUT_1")], get_data=get)
            s.watch("OUT_1")
            s.start()
            end = time.monotonic() + 5
            while s.state[0] == "running" and time.monotonic() < end:
                time.sleep(0.01)
            self.assertEqual(s.state[0], "died")
            self.assertIn("GetDebugData failed", s.died)
            self.assertIsNone(s.wait_logs(5))     # no thread to tell of messages: look yourself
            with self.assertRaisesRegex(QuendalError, "collector died: GetDebugData failed"):
                s.watch("OUT_1")
            s.close()


class Command(unittest.TestCase):
    def run_and_figures(self, *extra, env=None):
        with fresh_dir() as d:
            old = dict(os.environ)
            os.environ.update(env or {})
            try:
                res = run_cli("run", "--lib", lib_path(), "--period", "5ms", "--watch", "all",
                              "--seconds", "1", "--quiet", "--workdir", d, *extra)
            finally:
                os.environ.clear()
                os.environ.update(old)
        self.assertEqual(res.returncode, 0, res.stderr)
        m = re.search(r"cycles: (\d+) run \(ticks \d+ to \d+\), (\d+) snapshots collected",
                      res.stdout)
        self.assertIsNotNone(m, res.stdout)
        missed = re.search(r"quendal: (\d+) cycles were not collected", res.stdout)
        return res.stdout, int(m.group(1)), int(m.group(2)), int(missed.group(1)) if missed else 0

    def test_run_collects_natively_and_accounts_for_every_cycle(self):
        out, run, collected, missed = self.run_and_figures("--force", "IN_1=40000")
        self.assertNotIn("read in Python", out)
        self.assertGreater(collected, 50)
        self.assertEqual(run, collected + missed)

    def test_run_says_when_it_falls_back(self):
        out, run, collected, _ = self.run_and_figures(env={collector.COLLECTOR_ENV: "off"})
        self.assertIn("quendal: snapshots are read in Python (the native collector is switched "
                      "off", out)
        self.assertGreater(collected, 50)


if __name__ == "__main__":
    unittest.main()
