"""The debug session against the built library on real threads: watching and
forcing by name, decoding snapshots of every type the table uses, the record
mirror's offsets, and bad input that changes nothing."""

import ctypes
import queue
import subprocess
import unittest

from quendal import DebugSession, QuendalError, Time
from quendal import iectypes, records

from hostenv import TABLE, fresh_dir, lib_path, library, next_snapshot, running


def flags(lib, path):
    return records.cell_at(lib.instance, path).flags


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
        with fresh_dir(), running(self.lib):
            q = queue.Queue()
            s = DebugSession(self.lib, TABLE, on_snapshot=q.put)
            s.watch("POWER_ON", "TOF0.PT", "TOF0.PHASE", "TMP_OR", "OUT_1", "OUT_2")
            s.force("TOF1.START", Time(-1, -200_000_000))
            s.force("TOF1.PHASE", "-5")
            s.force("W_TO_B_ON1.LIMIT", "16#ABCD")
            s.force("IDLE", "FALSE")
            s.start()
            try:
                a = next_snapshot(q)
                b = next_snapshot(q)
            finally:
                s.close()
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
        with fresh_dir(), running(self.lib):
            q = queue.Queue()
            s = DebugSession(self.lib, TABLE, on_snapshot=q.put)
            s.watch("OUT_1")
            s.force("POWER_ON", False)
            s.start()
            try:
                self.assertIs(next_snapshot(q).values["POWER_ON"], False)
                s.release()
                snap = next_snapshot(q, where=lambda x: x.values.get("POWER_ON") is True)
                self.assertEqual(snap.forced, frozenset())
                self.assertEqual(set(snap.values), {"OUT_1", "POWER_ON"})
                self.assertEqual(flags(self.lib, "POWER_ON") & iectypes.CELL_FORCED, 0)
            finally:
                s.close()

    def test_bad_input_changes_nothing(self):
        with fresh_dir(), running(self.lib):
            q = queue.Queue()
            s = DebugSession(self.lib, TABLE, on_snapshot=q.put)
            s.watch("OUT_1")
            s.start()
            try:
                before = flags(self.lib, "IN_1")
                for name, value, message in [("IN_3", "1", "unknown variable"),
                                             ("IN_1", "70000", "out of range"),
                                             ("TOF0.PT", "5", "does not parse")]:
                    with self.assertRaisesRegex(QuendalError, message):
                        s.force(name, value)
                self.assertEqual(flags(self.lib, "IN_1"), before)
                self.assertEqual(set(next_snapshot(q).values), {"OUT_1"})
            finally:
                s.close()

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
        with fresh_dir(), running(self.lib):
            q = queue.Queue()
            s = DebugSession(self.lib, TABLE, on_snapshot=q.put)
            s.watch("IN_1")
            s.start()
            try:
                self.lib.instance.IN_1.value = 12345
                snap = next_snapshot(q, where=lambda x: x.values["IN_1"] != 0)
                self.assertEqual(snap.values["IN_1"], 12345)
            finally:
                s.close()


if __name__ == "__main__":
    unittest.main()
