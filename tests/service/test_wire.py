"""Values as the protocols carry them: JSON values and ready-made JSON text
agree for every kind, non-finite REALs have their two forms, and a client's
value for a row is typed or refused with a BadValue that says why."""

import json
import unittest

from quendal import RowTable, load_rows
from quendal.iectypes import Time
from quendal.service import wire
from quendal.service.errors import BadValue

TABLE = RowTable(load_rows())


class JsonForms(unittest.TestCase):
    def test_json_text_agrees_with_json_value(self):
        cases = [True, False, 0, -5, 2**40, 2**64 - 1, 1.5, -0.1, 1e-7, 1e300, 3.4028234663852886e38,
                 float("nan"), float("inf"), float("-inf"), Time(1, 5), Time(-2, -500),
                 "", 'a"b\\c', "é\n"]
        for v in cases:
            with self.subTest(v=v):
                want = json.loads(wire.dumps(wire.json_value(v)))
                self.assertEqual(json.loads(wire.json_text(v)), want)

    def test_non_finite_reals(self):
        cases = [(float("nan"), "NaN"), (float("inf"), "Infinity"), (float("-inf"), "-Infinity")]
        for v, text in cases:
            with self.subTest(v=v):
                self.assertEqual(wire.json_value(v), text)
                self.assertIsNone(wire.json_value(v, finite_only=True))

    def test_dumps_carries_what_json_cannot(self):
        self.assertEqual(json.loads(wire.dumps({"a": {1, 3}, "n": [float("nan")], "x": 1.5})),
                         {"a": [1, 3], "n": ["NaN"], "x": 1.5})


class ParseValue(unittest.TestCase):
    def test_typed(self):
        cases = [("IN_1", 40000, 40000), ("IN_1", "16#FFFF", 0xFFFF), ("IN_1", 7.0, 7),
                 ("POWER_ON", 1, True), ("POWER_ON", "FALSE", False),
                 ("TOF0.PT", "T#2s", Time(2, 0)), ("TOF0.PT", 1_500_000_000, Time(1, 500_000_000)),
                 ("TOF0.PHASE", -128, -128)]
        for path, given, want in cases:
            with self.subTest(path=path, given=given):
                self.assertEqual(wire.parse_value(TABLE.find(path), given), want)

    def test_refused(self):
        cases = [("IN_1", 65536, "0 to 65535"), ("IN_1", True, "not BOOL"),
                 ("IN_1", 1.5, "whole number"), ("POWER_ON", 2, "BOOL"),
                 ("TOF0.PT", None, "cannot take"), ("TOF0.PT", 2**80, "out of range"),
                 ("IN_1", "lots", "not a number")]
        for path, given, words in cases:
            with self.subTest(path=path, given=given):
                with self.assertRaises(BadValue) as e:
                    wire.parse_value(TABLE.find(path), given)
                self.assertIn(words, str(e.exception))


if __name__ == "__main__":
    unittest.main()
