"""The host's reading of the debug rows file and of values: texts users
write, bytes the library stores, and the range checks between them."""

import struct
import unittest

from quendal import QuendalError, Time
from quendal import iectypes as t
from quendal.rows import parse_rows

from hostenv import TABLE


class RowsFile(unittest.TestCase):
    def test_the_librarys_rows(self):
        # Numbers, paths and types as the library's table lists them.
        self.assertEqual(len(TABLE), 69)
        for index, path, type_name in [(0, "OUT_1", "WORD"), (5, "IN_1", "WORD"),
                                       (17, "TOF0.PT", "TIME"), (20, "TOF0.PHASE", "SINT"),
                                       (28, "F_TRIG0.M", "BOOL"), (50, "F_TRIG1.M", "BOOL"),
                                       (68, "TMP_WORD_TO_BOOL", "BOOL")]:
            row = TABLE.find(path)
            self.assertEqual((row.index, row.type_name), (index, type_name), path)
        self.assertEqual(TABLE.find("13").path, "W_TO_B_ON0.OUT")   # OUT after the locals

    def test_forms_comments_and_bad_lines(self):
        rows = parse_rows("/* DEBUG_ROW(BOOL, IN_COMMENT) */\n"
                          "DEBUG_ROW(WORD, A)\n"
                          "// DEBUG_ROW(BOOL, ALSO_COMMENT)\n"
                          "DEBUG_ROW(TIME_REF, B.C)\n"
                          "DEBUG_ROW(STRING_OUT, D)\n"
                          "DEBUG_ROW(NONE, E)\n")
        self.assertEqual([(r.index, r.path, r.code) for r in rows],
                         [(0, "A", 12), (1, "B.C", 30), (2, "D", 56), (3, "E", 60)])
        self.assertIsNone(rows[3].type)
        for bad in ("DEBUG_ROW(WIDGET, A)", "DEBUG_ROW(WORD A)", "ROW(WORD, A)"):
            with self.assertRaises(QuendalError, msg=bad):
                parse_rows(bad)

    def test_unknown_name_is_a_clear_error(self):
        with self.assertRaisesRegex(QuendalError, "unknown variable 'in_1'.*IN_1"):
            TABLE.find("in_1")
        # Row numbers are ASCII digits; other digits, and numbers past the
        # table or past what int() reads, name no row.
        for name in ("69", "\u00b2", "\u0661", "9" * 5000, "-1", "+1"):
            with self.subTest(name=name[:8]), self.assertRaisesRegex(QuendalError, "unknown variable"):
                TABLE.find(name)


class Values(unittest.TestCase):
    def test_texts_to_bytes_and_back(self):
        cases = [  # type, text, stored bytes, text shown
            ("WORD", "40000", struct.pack("=H", 40000), "16#9C40"),
            ("WORD", "16#FFFF", b"\xff\xff", "16#FFFF"),
            ("WORD", "2#1010", struct.pack("=H", 10), "16#000A"),
            ("WORD", "0x7ff1", struct.pack("=H", 32753), "16#7FF1"),
            ("BOOL", "TRUE", b"\x01", "TRUE"),
            ("BOOL", "0", b"\x00", "FALSE"),
            ("SINT", "-128", b"\x80", "-128"),
            ("SINT", "127", b"\x7f", "127"),
            ("TIME", "T#2s", struct.pack("=ii", 2, 0), "T#2s"),
            ("TIME", "1.5s", struct.pack("=ii", 1, 500000000), "T#1.5s"),
            ("TIME", "T#-1s200ms", struct.pack("=ii", -1, -200000000), "T#-1.2s"),
            ("TIME", "TIME#1m30s", struct.pack("=ii", 90, 0), "T#90s"),
            ("DINT", "-2147483648", struct.pack("=i", -2**31), "-2147483648"),
            ("LWORD", "16#FFFF_FFFF_FFFF_FFFF", b"\xff" * 8, "16#FFFFFFFFFFFFFFFF"),
            ("REAL", "1.5", struct.pack("=f", 1.5), "1.5"),
        ]
        for name, text, raw, shown in cases:
            with self.subTest(type=name, text=text):
                ty = t.BY_NAME[name]
                value = t.parse_value(ty, text)
                self.assertEqual(t.encode(ty, value), raw)
                back = t.decode(ty, raw)
                self.assertEqual(back, value)
                self.assertEqual(t.format_value(ty, back), shown)

    def test_out_of_range_and_unparsable(self):
        for name, text in [("WORD", "65536"), ("WORD", "-1"), ("SINT", "128"),
                           ("SINT", "-129"), ("BOOL", "2"), ("BOOL", "yes"),
                           ("UINT", "12abc"), ("TIME", "5"), ("TIME", "5 parsecs"),
                           ("TIME", "3000000000s"), ("TIME", "1.0000000001s"),
                           ("REAL", "1e39"), ("STRING", "x" * 127)]:
            with self.subTest(type=name, text=text):
                with self.assertRaises(QuendalError):
                    t.parse_value(t.BY_NAME[name], text)

    def test_string_in_snapshot_and_in_cell(self):
        ty = t.BY_NAME["STRING"]
        cell = t.encode(ty, "hello")
        self.assertEqual(len(cell), 127)
        self.assertEqual(cell[:6], b"\x05hello")
        # In a snapshot a STRING takes its length byte and that many characters.
        snap = b"\x02ab" + b"\x07"
        self.assertEqual(t.snapshot_length(ty, snap, 0), 3)
        self.assertEqual(t.decode(ty, snap[:3]), "ab")

    def test_negative_time_keeps_both_parts_non_positive(self):
        self.assertEqual(Time.from_ns(-1_200_000_000), Time(-1, -200_000_000))
        self.assertEqual(Time.from_ns(-200_000_000), Time(0, -200_000_000))
        self.assertEqual(Time.from_ns(2_000_000_001), Time(2, 1))


if __name__ == "__main__":
    unittest.main()
