"""The change journal on its own: a ring addressed by sequence number, what a
slow reader is told it lost, and the window of the last seconds read from it
with each row's value where the window starts."""

import asyncio
import unittest
from types import SimpleNamespace

from quendal.service.journal import Journal, tick_after, window


class Ring(unittest.TestCase):
    def test_a_slow_reader_is_told_what_it_lost(self):
        j = Journal(size=8)
        j.extend([(t, 0, "X", t, t - 1) for t in range(20)])
        got, nxt, lost = j.since(0)
        self.assertEqual((lost, nxt), (12, 20))
        self.assertEqual([c.tick for c in got], list(range(12, 20)))
        got, nxt, lost = j.since(18, limit=1)
        self.assertEqual(([c.tick for c in got], nxt, lost), ([18], 19, 0))
        self.assertEqual(j.since(20), ([], 20, 0))

    def test_tick_order_across_the_counters_wrap(self):
        cases = [(1, 0, 2**32, True), (0, 1, 2**32, False), (0, 2**32 - 1, 2**32, True),
                 (5, 5, 2**32, False), (2, 9, 10, True), (9, 2, 10, False)]
        for a, b, modulus, after in cases:
            with self.subTest(a=a, b=b, modulus=modulus):
                self.assertEqual(tick_after(a, b, modulus), after)


class Window(unittest.TestCase):
    """A run at 10 ms: the first cycle records every row; X changes in cycles
    3, 5 and 9; the window is taken with the latest cycle at tick 9."""

    PERIOD = 10_000_000

    def setUp(self):
        self.j = Journal(size=64)
        stamp = lambda t: 1_000_000_000 + t * self.PERIOD   # noqa: E731
        self.j.extend([(0, stamp(0), "X", 0, None), (0, stamp(0), "Y", 7, None)])
        for t, v, prev in [(3, 1, 0), (5, 2, 1), (9, 3, 2)]:
            self.j.extend([(t, stamp(t), "X", v, prev)])
        self.core = SimpleNamespace(journal=self.j, modulus=2**32, period_ns=self.PERIOD)
        self.latest = SimpleNamespace(tick=9, stamp_ns=stamp(9), values={"X": 3, "Y": 7})

    def take(self, paths, seconds):
        return asyncio.run(window(self.core, self.latest, set(paths), seconds))

    def test_window_inside_the_run_starts_from_the_value_before_it(self):
        w = self.take(["X", "Y"], 0.05)                     # cycles 4..9
        self.assertEqual([(c.tick, c.value) for c in w["changes"]], [(5, 2), (9, 3)])
        self.assertEqual(w["initial"], {"X": 1, "Y": 7})
        self.assertTrue(w["complete"])

    def test_window_reaching_before_the_run_starts_at_its_first_cycle(self):
        w = self.take(["X"], 10)
        self.assertEqual([c.tick for c in w["changes"]], [3, 5, 9])
        self.assertEqual((w["initial"], w["start_tick"]), ({"X": 0}, 0))

    def test_a_window_whose_start_was_overwritten_says_it_is_incomplete(self):
        small = Journal(size=3)
        small.extend([(t, 1_000_000_000 + t * self.PERIOD, "X", t, t - 1 if t else None)
                      for t in range(10)])
        self.core.journal = small
        w = asyncio.run(window(self.core, self.latest, {"X"}, 10))
        self.assertFalse(w["complete"])
        # What is left starts at tick 7, from the value it had before (6).
        self.assertEqual([c.tick for c in w["changes"]], [7, 8, 9])
        self.assertEqual(w["initial"], {"X": 6})


if __name__ == "__main__":
    unittest.main()
