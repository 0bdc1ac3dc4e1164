"""The debug session against the built library on real threads: watching and
forcing by name, decoding snapshots of every type the table uses, the record
mirror's offsets, and bad input that changes nothing."""

import contextlib
import ctypes
import queue
import subprocess
import unittest

from quendal import DebugSession, QuendalError, Time
from quendal import iectypes, records

from hostenv import TABLE, fresh_dir, lib_path, library, next_snapshot, running


def flags(lib, path):
    return records.cell_at(lib.instance, path).flags


@contextlib.contextmanager
def watching(lib, *paths, forces=()):
    """A DebugSession watching paths (and forcing (path, value) pairs before
    its first snapshot) on the library started in a fresh directory; yields
    (session, its snapshot queue) and closes it."""
    with fresh_dir(), running(lib):
        q = queue.Queue()
        s = DebugSession(lib, TABLE, on_snapshot=q.put)
        s.watch(*paths)
        for path, value in forces:
            s.force(path, value)
        s.start()
        try:
            yield s, q
        finally:
            s.close()


class WatchAndForce(unittest.TestCase):
    def setUp(self):
        self.lib = library()

    def test_road_of_one_event(self):
        # IN_1 forced from 40000 to 100: OUT_1 is 16#FFFF from that cycle on
        # and falls in the first cycle whose stamp is 2 s past the START the
        # timer took in the cycle after the fall; OUT_2 does not move.
        with fresh_dir(), running(self.lib):
            q = queue.Queue()
            s = DebugSession(self.lib, TABLE, on_snapshot=q.put)
            s.watch("OUT_1", "OUT_2", "TOF0.NOW", "TOF0.START")
            s.force("IN_1", "40000")           # before the first cycle
            first_tick = self.lib.tick + 1
            s.start()
            try:
                snap = next_snapshot(q)
                self.assertEqual(snap.tick, first_tick)
                self.assertEqual(snap.values["IN_1"], 40000)
                self.assertEqual(snap.forced, {"IN_1"})
                # No start-up pulse on channel 1, IN_1 was high from the start.
                self.assertEqual((snap.values["OUT_1"], snap.values["OUT_2"]), (0, 0xFFFF))
                next_snapshot(q, where=lambda x: x.values["OUT_2"] == 0)
                s.force("IN_1", 100)
                on = next_snapshot(q, where=lambda x: x.values["IN_1"] == 100)
                self.assertEqual(on.values["OUT_1"], 0xFFFF)   # in the same cycle
                seen = [on]
                while seen[-1].values["OUT_1"] == 0xFFFF:
                    seen.append(next_snapshot(q))
            finally:
                s.close()
        off, last_on = seen[-1], seen[-2]
        self.assertTrue(all(x.values["OUT_2"] == 0 for x in seen))
        # TOF0.NOW is the cycle's own time stamp; the session's stamp agrees.
        for x in seen:
            if x.stamp_ns is not None:
                self.assertEqual(x.stamp_ns, x.values["TOF0.NOW"].ns)
        start = off.values["TOF0.START"].ns
        after_fall = [x for x in seen if x.tick == on.tick + 1]
        if after_fall:
            self.assertEqual(start, after_fall[0].values["TOF0.NOW"].ns)
        self.assertGreaterEqual(off.values["TOF0.NOW"].ns, start + 2_000_000_000)
        if off.tick == last_on.tick + 1:
            self.assertLess(last_on.values["TOF0.NOW"].ns, start + 2_000_000_000)
        self.assertEqual(s.mismatched, 0)

    def test_snapshots_decode_every_type_the_table_uses(self):
        # WORD, BOOL, TIME and SINT, watched and forced, among them the
        # negative values whose sign a wrong decoding loses.
        forces = [("TOF1.START", Time(-1, -200_000_000)), ("TOF1.PHASE", "-5"),
                  ("W_TO_B_ON1.LIMIT", "16#ABCD"), ("IDLE", "FALSE")]
        with watching(self.lib, "POWER_ON", "TOF0.PT", "TOF0.PHASE", "TMP_OR", "OUT_1", "OUT_2",
                      forces=forces) as (s, q):
            a = next_snapshot(q)
            b = next_snapshot(q)
        self.assertEqual(list(a.values), ["OUT_1", "OUT_2", "POWER_ON", "IDLE", "TOF0.PT",
                                          "TOF0.PHASE", "TOF1.PHASE", "TOF1.START",
                                          "W_TO_B_ON1.LIMIT", "TMP_OR"])   # row order
        self.assertIs(a.values["POWER_ON"], True)
        self.assertIs(a.values["IDLE"], False)
        self.assertEqual(a.values["TOF0.PT"], Time(2, 0))
        self.assertIn(a.values["TOF0.PHASE"], (0, 1))
        self.assertEqual(a.values["TOF1.PHASE"], -5)
        self.assertEqual(a.values["TOF1.START"], Time(-1, -200_000_000))
        self.assertEqual(a.values["W_TO_B_ON1.LIMIT"], 0xABCD)
        # TMP_OR of a cycle is the OR of the previous cycle's outputs.
        self.assertEqual(b.values["TMP_OR"], a.values["OUT_1"] | a.values["OUT_2"])
        self.assertEqual(s.mismatched, 0)

    def test_release_lifts_forces_and_keeps_watching(self):
        with watching(self.lib, "OUT_1", forces=[("POWER_ON", False)]) as (s, q):
            self.assertIs(next_snapshot(q).values["POWER_ON"], False)
            s.release()
            snap = next_snapshot(q, where=lambda x: x.values.get("POWER_ON") is True)
            self.assertEqual(snap.forced, frozenset())
            self.assertEqual(set(snap.values), {"OUT_1", "POWER_ON"})
            self.assertEqual(flags(self.lib, "POWER_ON") & iectypes.CELL_FORCED, 0)

    def test_bad_input_changes_nothing(self):
        with watching(self.lib, "OUT_1") as (s, q):
            before = flags(self.lib, "IN_1")
            for name, value, message in [("IN_3", "1", "unknown variable"),
                                         ("IN_1", "70000", "out of range"),
                                         ("TOF0.PT", "5", "does not parse")]:
                with self.assertRaisesRegex(QuendalError, message):
                    s.force(name, value)
            self.assertEqual(flags(self.lib, "IN_1"), before)
            self.assertEqual(set(next_snapshot(q).values), {"OUT_1"})

    def test_force_made_before_the_start_holds_from_the_first_cycle(self):
        # The start re-initialises every value; the session forces again.
        with fresh_dir():
            q = queue.Queue()
            s = DebugSession(self.lib, TABLE, on_snapshot=q.put)
            s.force("IN_2", 50000)
            with running(self.lib):
                s.start()
                try:
                    snap = next_snapshot(q)
                finally:
                    s.close()
        self.assertEqual(snap.values, {"IN_2": 50000})
        self.assertEqual(snap.forced, {"IN_2"})

    def test_session_ends_with_the_library(self):
        # Stopping with the session open wakes the reader; the next run starts
        # with debugging off and a new session works.
        with fresh_dir():
            with running(self.lib):
                q = queue.Queue()
                s = DebugSession(self.lib, TABLE, on_snapshot=q.put)
                s.watch("OUT_1")
                s.start()
                next_snapshot(q)
            s._reader.join(5)
            self.assertFalse(s._reader.is_alive())
            s.close()
            with running(self.lib):
                self.assertEqual(self.lib.var("__DEBUG").value, 0)
                q2 = queue.Queue()
                s2 = DebugSession(self.lib, TABLE, on_snapshot=q2.put)
                s2.watch("IDLE")
                s2.start()
                try:
                    self.assertEqual(set(next_snapshot(q2).values), {"IDLE"})
                finally:
                    s2.close()


class SubmitAndSetForces(unittest.TestCase):
    """The non-waiting operations a long-running host (the service) uses."""

    def setUp(self):
        self.lib = library()

    def test_set_forces_makes_the_forces_exactly_the_given_set(self):
        # Each step is the whole set of forces wanted; a row left out is
        # released even though the library only releases every row at once,
        # and a watched row stays watched.
        steps = [
            ({"IN_1": 40000, "POWER_ON": False}, {"IN_1", "POWER_ON"}),
            ({"IN_1": 100}, {"IN_1"}),                    # POWER_ON freed, IN_1 kept
            ({"IN_1": 100, "IN_2": 7}, {"IN_1", "IN_2"}),  # one added, one unchanged
            ({}, set()),
        ]
        with watching(self.lib, "OUT_1", "IN_1", "IN_2", "POWER_ON") as (s, q):
            for forced, paths in steps:
                with self.subTest(forced=forced):
                    s.submit_forces(forced).result(5)
                    self.assertEqual(s.forced(), forced)
                    snap = next_snapshot(q, where=lambda x, p=paths: x.forced == p)
                    for path, value in forced.items():
                        self.assertEqual(snap.values[path], value)
                    self.assertEqual(set(snap.values), {"OUT_1", "IN_1", "IN_2", "POWER_ON"})
                    for path in {"IN_1", "IN_2", "POWER_ON"} - paths:
                        self.assertEqual(flags(self.lib, path) & iectypes.CELL_FORCED, 0)

    def test_submit_reports_the_actions_error_and_the_reader_goes_on(self):
        with watching(self.lib, "OUT_1") as (s, q):
            bad = s.submit_forces({"NO_SUCH_ROW": 1})
            with self.assertRaises(QuendalError):
                bad.result(5)
            cancelled = s.submit_forces({"IN_1": 5})
            cancelled.cancel()                     # a waiter that gave up
            s.submit_forces({"IN_1": 6}).result(5)
            self.assertEqual(next_snapshot(q, where=lambda x: "IN_1" in x.forced)
                             .values["IN_1"], 6)

    def test_before_start_submit_applies_at_once(self):
        with fresh_dir(), running(self.lib):
            s = DebugSession(self.lib, TABLE)
            fut = s.submit_forces({"IN_1": 3})
            self.assertTrue(fut.done())
            self.assertEqual(s.forced(), {"IN_1": 3})
            s.close()


class Decoder(unittest.TestCase):
    """The decoder made once per layout agrees with the row-by-row reading of
    each type, and refuses bytes that do not fit."""

    def test_whole_snapshot_decoder_agrees_with_each_types_own(self):
        layout = [r for r in TABLE if r.type is not None]
        values = {}
        for r in layout:
            t = r.type
            values[r.path] = {"bool": True, "time": Time(-3, -5)}.get(
                t.kind, t.high if t.kind in ("int", "bits") else 1.5)
        data = b"".join(iectypes.encode(r.type, values[r.path]) for r in layout)
        from quendal.debug import snapshot_decoder, _decode_rows
        unpack = snapshot_decoder(layout)
        self.assertEqual(unpack(data), values)
        self.assertEqual(_decode_rows(data, layout), values)
        self.assertIsNone(unpack(data[:-1]))
        self.assertIsNone(unpack(data + b"\0"))


class RecordMirror(unittest.TestCase):
    def setUp(self):
        self.lib = library()

    def test_every_rows_flag_byte_is_where_the_mirror_says(self):
        # The library marks a watched row in its cell's flag byte; the mirror
        # must find that byte for every row of the table.
        lib = self.lib
        lib.fn("ResetDebugVariables")()
        for row in TABLE:
            with self.subTest(row=row.path):
                self.assertEqual(flags(lib, row.path) & iectypes.CELL_DEBUG, 0)
                lib.fn("RegisterDebugVariable")(row.index, None)
                self.assertEqual(flags(lib, row.path) & iectypes.CELL_DEBUG, iectypes.CELL_DEBUG)
                lib.fn("ResetDebugVariables")()

    def test_forced_value_lands_in_the_mirrors_value(self):
        lib = self.lib
        for path, value in [("TOF1.PT", Time(7, 5)), ("W_TO_B_ON0.LIMIT", 0x1234),
                            ("TOF0.PHASE", -3)]:
            row = TABLE.find(path)
            data = ctypes.create_string_buffer(iectypes.encode(row.type, value))
            lib.fn("RegisterDebugVariable")(row.index, ctypes.cast(data, ctypes.c_void_p))
            cell = records.cell_at(lib.instance, path).value
            got = Time(cell.sec, cell.nsec) if row.type.kind == "time" else cell
            self.assertEqual(got, value, path)
        lib.fn("ResetDebugVariables")()

    def test_record_size_matches_the_library(self):
        out = subprocess.run(["nm", "-D", "-S", "--defined-only", lib_path()],
                             capture_output=True, text=True, check=True).stdout
        sizes = {f[3]: int(f[1], 16) for f in (l.split() for l in out.splitlines()) if len(f) == 4}
        self.assertEqual(ctypes.sizeof(records.QUENDAL), sizes["RES0__INSTANCE0"])

    def test_writing_through_the_mirror_shows_in_a_snapshot(self):
        with watching(self.lib, "IN_1") as (s, q):
            self.lib.instance.IN_1.value = 12345
            snap = next_snapshot(q, where=lambda x: x.values["IN_1"] != 0)
            self.assertEqual(snap.values["IN_1"], 12345)


if __name__ == "__main__":
    unittest.main()
