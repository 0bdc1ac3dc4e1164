"""The local channel (service/channel.py) over a small core of its own: the
socket only its user can open, the stream (a snapshot, then every change in
order, none twice; a reader the journal left behind told how many it lost
and given a new snapshot), the checks of a write for every kind of row, and
bad requests answered or the one connection closed while the others go on."""

import asyncio
import json
import os
import stat
import unittest

from quendal import iectypes
from quendal.rows import RowTable, parse_rows
from quendal.service import channel as ch
from quendal.service.core import Values
from quendal.service.errors import InputError
from quendal.service.journal import Journal as _Journal

ROWS = """
DEBUG_ROW(WORD, IN_1)
DEBUG_ROW(WORD, OUT_1)
DEBUG_ROW(SINT, S)
DEBUG_ROW(BOOL, B)
DEBUG_ROW(REAL, R)
DEBUG_ROW(LREAL, LR)
DEBUG_ROW(LINT, L)
DEBUG_ROW(ULINT, UL)
DEBUG_ROW(TIME, T)
DEBUG_ROW(STRING, STR)
"""
EPOCH = 1_798_264_605_549_000_000        # a cycle stamp of these days: beyond 2**53
WRITABLE = {"IN_1", "S", "B", "R", "LR", "L", "UL", "T", "STR"}


class FakeCore:
    """What the channel reads of a core: rows, journal, latest, write_field."""

    def __init__(self, journal_size=8192):
        self.table = RowTable(parse_rows(ROWS))
        self.period_ns = 1_000_000
        self.journal = _Journal(journal_size)
        self.latest = None
        self.values = {r.path: 0 for r in self.table}
        self.values.update(B=False, R=0.0, LR=0.0, T=iectypes.Time(0, 0), STR="")
        self.written = []
        self.tick = 0

    def row(self, path):
        try:
            return self.table.find(path)
        except Exception as e:
            raise InputError(str(e), 404) from None

    def cycle(self, **changes):
        """One cycle: the changes in the journal, then the latest values."""
        self.tick += 1
        stamp = EPOCH + self.tick * self.period_ns
        items = [(self.tick, stamp, p, v, self.values[p]) for p, v in changes.items()]
        self.values.update(changes)
        self.journal.extend(items)
        seq = self.latest.seq + 1 if self.latest else 0
        self.latest = Values(seq, self.tick, stamp, dict(self.values), frozenset(), 0)

    def write_field(self, path, value):
        import concurrent.futures
        self.written.append((path, value))
        fut = concurrent.futures.Future()
        fut.set_result(None)
        self.cycle(**{path: value})
        self.cycle()
        return fut


class ChannelTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.core = FakeCore()
        self.core.cycle()
        self.chan = ch.Channel(self.core, lambda: {"rows": len(self.core.table)}, WRITABLE,
                               emit=lambda *a: None, name="test")
        await self.chan.start()

    async def asyncTearDown(self):
        await self.chan.stop()
        self.assertFalse(os.path.exists(self.chan.path or "/nonexistent"))

    async def connect(self):
        r, w = await asyncio.open_unix_connection(self.chan.path, limit=ch.MAX_LINE * 2)
        self.addAsyncCleanup(self._close, w)
        return r, w

    async def _close(self, w):
        w.close()
        try:
            await w.wait_closed()
        except ConnectionError:
            pass

    async def ask(self, r, w, msg, timeout=5):
        w.write(json.dumps(msg).encode() + b"\n")
        await w.drain()
        return await self.next(r, timeout)

    async def next(self, r, timeout=5):
        line = await asyncio.wait_for(r.readline(), timeout)
        return json.loads(line) if line else None

    async def test_only_its_user_can_open_it(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.chan.path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.chan.folder).st_mode), 0o700)
        r, w = await self.connect()
        self.assertEqual(await self.ask(r, w, {"op": "hello", "id": 1}),
                         {"id": 1, "op": "hello", "info": {"rows": 10}})

    async def test_stream_in_order_none_twice(self):
        r, w = await self.connect()
        self.core.cycle(OUT_1=5)
        w.write(b'{"op": "watch"}\n')
        snap = await self.next(r)
        self.assertEqual(snap["op"], "snapshot")
        self.assertEqual(snap["values"]["OUT_1"], 5)
        self.assertEqual(snap["values"]["T"], "0")              # TIME as ns, a string
        for i in range(1, 2001):                                 # more than one batch
            self.core.cycle(OUT_1=i % 7, L=-(2**62) - i)
        got = []
        while len(got) < 4000:
            msg = await self.next(r)
            self.assertEqual(msg["op"], "changes")
            got.extend(msg["items"])
        self.assertEqual(len(got), 4000)
        # the cycle stamps exact, as decimal strings: a JSON number of 53 bits
        # would put some a millisecond early
        stamps = [int(s) for s, _, _ in got]
        self.assertEqual(stamps, sorted(stamps))
        self.assertEqual(stamps[-1], EPOCH + self.core.tick * self.core.period_ns)
        self.assertTrue(all(isinstance(s, str) for s, _, _ in got))
        self.assertEqual(snap["stamp_ns"], str(EPOCH + 2 * self.core.period_ns))
        self.assertEqual([v for _, p, v in got if p == "L"][-1], str(-(2**62) - 2000))
        self.assertEqual([v for _, p, v in got if p == "OUT_1"][:3], [1, 2, 3])

    async def test_a_reader_left_behind_is_told_and_resynced(self):
        self.core = FakeCore(journal_size=16)
        self.core.cycle()
        await self.chan.stop()
        self.chan = ch.Channel(self.core, dict, WRITABLE, emit=lambda *a: None, name="test")
        await self.chan.start()
        r, w = await self.connect()
        w.write(b'{"op": "watch"}\n')
        self.assertEqual((await self.next(r))["op"], "snapshot")
        conn = next(iter(self.chan._conns))
        async with conn.lock:                                    # the reader is held up
            for i in range(40):
                self.core.cycle(OUT_1=i + 1)
        lost = await self.next(r)
        self.assertEqual(lost, {"op": "lost", "count": 24})
        snap = await self.next(r)
        self.assertEqual((snap["op"], snap["values"]["OUT_1"]), ("snapshot", 40))
        self.assertEqual(self.chan.lost, 24)
        self.core.cycle(OUT_1=41)
        self.assertEqual((await self.next(r))["items"][0][1:], ["OUT_1", 41])

    async def test_write_checks(self):
        r, w = await self.connect()
        cases = [
            ("OUT_1", 1, "not_writable"),
            ("NOPE", 1, "unknown"),
            ("IN_1", 65536, "out_of_range"),
            ("IN_1", -1, "out_of_range"),
            ("IN_1", 1.5, "type_mismatch"),
            ("IN_1", True, "type_mismatch"),
            ("IN_1", "12", "ok"),                     # a decimal string: the 64-bit form
            ("IN_1", "x", "type_mismatch"),
            ("S", -129, "out_of_range"),
            ("S", -128, "ok"),
            ("B", 1, "type_mismatch"),
            ("B", True, "ok"),
            ("R", 1e39, "out_of_range"),
            ("R", 1.5, "ok"),
            ("LR", 1e300, "ok"),
            ("LR", "NaN", "type_mismatch"),
            ("L", str(2**63), "out_of_range"),
            ("L", str(-(2**63)), "ok"),
            ("UL", str(2**64 - 1), "ok"),
            ("T", str(2**31 * 10**9), "out_of_range"),
            ("T", "1500000000", "ok"),
            ("T", float("inf"), "type_mismatch"),     # JSON's Infinity and NaN, as Python reads them
            ("T", float("nan"), "type_mismatch"),
            ("LR", 10**400, "out_of_range"),          # past a double's range
            ("R", -10**400, "out_of_range"),
            ("STR", "x" * 127, "out_of_range"),
            ("STR", 5, "type_mismatch"),
            ("STR", "\ud800", "out_of_range"),       # a lone surrogate: no UTF-8 holds it
            ("STR", "hello", "ok"),
        ]
        for i, (path, value, want) in enumerate(cases):
            with self.subTest(path=path, value=value):
                got = await self.ask(r, w, {"op": "write", "id": i, "path": path, "value": value})
                self.assertEqual(got["id"], i)
                self.assertEqual("ok" if got.get("ok") else got.get("error"), want, got)
        self.assertEqual(dict(self.core.written)["T"], iectypes.Time(1, 500000000))
        self.assertEqual(dict(self.core.written)["UL"], 2**64 - 1)
        self.assertEqual(len(self.core.written), sum(w == "ok" for _, _, w in cases))

    async def test_bad_requests(self):
        r, w = await self.connect()
        r2, w2 = await self.connect()
        for line, want in [(b"not json\n", "bad_request"), (b"[1, 2]\n", "bad_request"),
                           (b'{"op": "nope", "id": 3}\n', "bad_request"),
                           (b'{"op": "write", "id": 4, "path": 5}\n', "unknown"),
                           (b"[" * 100000 + b"\n", "bad_request")]:     # past the parser's depth
            with self.subTest(line=line[:60]):
                w.write(line)
                self.assertEqual((await self.next(r))["error"], want)
        # a line over the limit closes that connection only
        w.write(b"x" * (ch.MAX_LINE + 10) + b"\n")
        await w.drain()
        self.assertIsNone(await self.next(r))
        self.assertEqual((await self.ask(r2, w2, {"op": "hello", "id": 9}))["id"], 9)


if __name__ == "__main__":
    unittest.main()
