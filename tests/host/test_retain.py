"""The retain-file reader on files the library wrote, the retained rows as
the library's flags give them, and files that are not retain files."""

import os
import queue
import unittest

from quendal import DebugSession, LogReader, QuendalError, read_retain, retained_rows
from quendal import retained_values
from quendal.retain import parse_retain

from hostenv import TABLE, fresh_dir, library, next_snapshot, run_cli, running

PLC_ID = "0A1B2C"


class RetainFiles(unittest.TestCase):
    def setUp(self):
        self.lib = library()

    def test_retained_rows_come_from_the_librarys_flags(self):
        rows = retained_rows(self.lib, TABLE)
        self.assertEqual([(r.index, r.path) for r in rows], [(28, "F_TRIG0.M"), (50, "F_TRIG1.M")])

    def test_file_written_at_stop_and_restored_at_the_next_start(self):
        with fresh_dir() as d:
            with running(self.lib, plc_id=PLC_ID):
                pass
            rf = read_retain(os.path.join(d, "retain_buffer_file"))
            self.assertEqual(rf.retained_bytes, 2)
            self.assertEqual(rf.hash, bytes.fromhex(PLC_ID))
            self.assertTrue(rf.hash_matches(PLC_ID))
            self.assertFalse(rf.hash_matches("0A1B2D"))
            self.assertTrue(rf.crc_ok)
            self.assertEqual(rf.size, len(PLC_ID) // 2 + 14)
            values = retained_values(rf, retained_rows(self.lib, TABLE))
            inst = self.lib.instance
            self.assertEqual([(v.row.path, v.offset, v.value) for v in values],
                             [("F_TRIG0.M", 0, bool(inst.F_TRIG0.M.value)),
                              ("F_TRIG1.M", 1, bool(inst.F_TRIG1.M.value))])
            self.assertEqual([v.value for v in values], [True, True])  # inputs at 0

            # The next start restores M, so neither output pulses.
            logs = LogReader(self.lib, levels=[1], start_at_end=True)
            q = queue.Queue()
            with running(self.lib, plc_id=PLC_ID):
                s = DebugSession(self.lib, TABLE, on_snapshot=q.put)
                s.watch("OUT_1", "OUT_2")
                first_tick = self.lib.tick + 1
                s.start()
                try:
                    snaps = [next_snapshot(q) for _ in range(3)]
                finally:
                    s.close()
            self.assertEqual(snaps[0].tick, first_tick)
            self.assertTrue(all(x.values == {"OUT_1": 0, "OUT_2": 0} for x in snaps))
            self.assertEqual(logs.poll(), [])

    def test_another_programs_file_is_restored_by_nobody(self):
        # Same format, other PLC id: the reader says so and the library
        # starts from defaults (start-up pulse, message at level 1).
        with fresh_dir() as d:
            with running(self.lib, plc_id="FFFF"):
                pass
            rf = read_retain(os.path.join(d, "retain_buffer_file"))
            self.assertFalse(rf.hash_matches(PLC_ID))
            logs = LogReader(self.lib, levels=[1], start_at_end=True)
            with running(self.lib, plc_id=PLC_ID):
                pass
            self.assertEqual([r.text for r in logs.poll()],
                             ["RETAIN memory invalid - defaults used"])

    def test_changed_byte_fails_the_crc(self):
        with fresh_dir() as d:
            with running(self.lib, plc_id=PLC_ID):
                pass
            path = os.path.join(d, "retain_buffer_file")
            with open(path, "rb") as f:
                raw = bytearray(f.read())
            raw[-5] ^= 0x01                    # the last retained byte
            rf = parse_retain(bytes(raw), path)
            self.assertFalse(rf.crc_ok)
            with open(path, "wb") as f:
                f.write(raw)
            res = run_cli("retain", "show", path, "--plc-id", PLC_ID)
            self.assertEqual(res.returncode, 1)
            self.assertIn("CRC-32", res.stdout)
            self.assertIn("INVALID", res.stdout)
            self.assertEqual(res.stderr.strip().splitlines(),
                             [f"quendal: {path} fails its CRC check: the library would not use it"])

    def test_files_that_are_not_retain_files(self):
        for raw, why in [(b"", "fewer than"), (b"\0\0\0\0", "fewer than"),
                         (b"hello, this is text\n", "announces"),
                         ((2).to_bytes(4, "little") + (3).to_bytes(4, "little") + bytes(7),
                          "announces")]:
            with self.subTest(raw=raw):
                with self.assertRaisesRegex(QuendalError, f"not a retain file.*{why}"):
                    parse_retain(raw, "f")
        with self.assertRaisesRegex(QuendalError, "cannot read"):
            read_retain("/nonexistent/retain_buffer_file")


if __name__ == "__main__":
    unittest.main()
