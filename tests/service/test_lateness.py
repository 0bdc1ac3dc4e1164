"""The late-cycle count on made-up snapshot streams: a reader kept waiting
is not a late cycle, a lost period is, whatever the stamps' resolution."""

import unittest

from quendal.service.lateness import LateCounter

P = 1_000_000                      # 1 ms
WALL0 = 1_700_000_000_300_000_000  # the wall clock, 0.3 ms into a millisecond


def stream(n, lost_at=None, lost=0, delayed=(), delay=0, latency=50_000):
    """(arrival, tick, stamp) of n snapshots: one cycle a period, except
    that `lost` periods pass without a cycle before snapshot lost_at; the
    reader takes `latency`, and `delay` more for snapshots in `delayed`."""
    slot = 0
    for i in range(n):
        if i == lost_at:
            slot += lost
        arrival = slot * P + latency + (delay if i in delayed else 0)
        stamp = (WALL0 + slot * P) // P * P          # 1 ms resolution
        yield arrival, i, stamp
        slot += 1


class Lateness(unittest.TestCase):
    def count(self, snapshots):
        c = LateCounter(P, block=250)
        for arrival, tick, stamp in snapshots:
            c.feed(arrival, tick, stamp)
        return c.late

    def test_streams(self):
        cases = [
            ("steady", dict(), 0),
            ("reader kept waiting 0.8 ms for 0.8 s", dict(delayed=range(600, 1400),
                                                         delay=800_000), 0),
            ("reader kept waiting for good", dict(delayed=range(600, 3000),
                                                  delay=2_000_000), 0),
            ("three periods lost", dict(lost_at=800, lost=3), 3),
            ("one period lost", dict(lost_at=1300, lost=1), 1),
            ("lost while the reader waits", dict(lost_at=900, lost=2, delayed=range(700, 1500),
                                                delay=900_000), 2),
        ]
        for name, kw, want in cases:
            with self.subTest(name):
                self.assertEqual(self.count(stream(3000, **kw)), want)

    def test_two_losses_count_both(self):
        snaps = list(stream(1500, lost_at=700, lost=2))
        s2 = [(a + 5 * P, t + 1500, st + 5 * P) for a, t, st in stream(1500, lost_at=600, lost=3)]
        # the second stream continues the first: shift it past its end
        end_slot = (snaps[-1][0] - 50_000) // P + 1
        s2 = [(a + (end_slot - 5) * P, t, st + (end_slot - 5) * P) for a, t, st in s2]
        self.assertEqual(self.count(snaps + s2), 5)

    def test_unsure_stamps_leave_the_arrival_view_alone(self):
        # Without stamps a step cannot be confirmed: nothing is counted,
        # rather than a reader's delay taken for a late cycle.
        snaps = [(a, t, None) for a, t, _ in stream(3000, lost_at=800, lost=3)]
        self.assertEqual(self.count(snaps), 0)


if __name__ == "__main__":
    unittest.main()
