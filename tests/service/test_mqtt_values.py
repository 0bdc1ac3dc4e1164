"""The MQTT publisher's rules on the core's real change journal, with a
clock and an acknowledgement count of the test's own: every change at a
limit of 0, the latest (and only it) once the interval ends, first come
first served when the broker's backlog holds values back, a resync after a
reconnection or a lost stretch of the journal, and the JSON of a value;
when the link reads the journal (link.Pace): just after the cycles it waits
for, sooner for a value whose interval ends, again soon for a late one."""

import json
import math
import unittest
from typing import NamedTuple

from quendal.iectypes import Time
from quendal.service.core import Values
from quendal.service.journal import Journal
from quendal.service.mqtt.link import MAX_WAIT_S, SLACK_S, Pace
from quendal.service.mqtt.values import Publisher, payload

MS = 1_000_000


class FakeCore:
    """What the publisher reads of the core: its journal and latest values."""

    def __init__(self, size=1 << 10):
        self.journal = Journal(size)
        self.latest = None
        self.tick = 0

    def cycle(self, **values):
        """One snapshot in which these rows changed."""
        self.tick += 1
        stamp = 1_700_000_000_000 * MS + self.tick * MS
        old = self.latest.values if self.latest else {}
        self.journal.extend((self.tick, stamp, p, v, old.get(p)) for p, v in values.items())
        self.latest = Values(self.tick, self.tick, stamp, {**old, **values}, frozenset(), 0)


class Sent(NamedTuple):
    topic: str
    value: object
    tick: int


class Rig:
    def __init__(self, intervals, max_backlog=100, size=1 << 10):
        self.core = FakeCore(size)
        self.now = 0
        self.sent = []
        self.acked = 0
        self.pub = Publisher(self.core, intervals, "p/", self._send,
                             lambda: len(self.sent) - self.acked, max_backlog,
                             clock=lambda: self.now)

    def _send(self, topic, data):
        d = json.loads(data)
        self.sent.append(Sent(topic[2:], d["value"], d["tick"]))

    def values(self, path):
        return [s.value for s in self.sent if s.topic == path]


class TestPublisher(unittest.TestCase):
    def test_limit_zero_sends_every_change_in_order(self):
        r = Rig({"A": 0, "B": 0})
        r.core.cycle(A=1, B=1, C=1)            # C is not published
        r.core.cycle(A=0)
        r.core.cycle(A=1, B=2)
        r.pub.poll()                           # three cycles in one read
        self.assertEqual([(s.topic, s.value) for s in r.sent],
                         [("A", 1), ("B", 1), ("A", 0), ("A", 1), ("B", 2)])
        self.assertEqual([s.tick for s in r.sent], [1, 1, 2, 3, 3])

    def test_limit_sends_the_latest_once_the_interval_ends(self):
        cases = [  # steps: (ms since start, value or None for just a poll), A's values sent
            ([(0, 1), (10, 2), (20, 3), (99, None), (100, None)], [1, 3]),
            ([(0, 1), (10, 2), (20, 1), (100, None)], [1, 1]),     # back where it was
            ([(0, 1), (150, 2), (160, 3), (200, None), (250, None)], [1, 2, 3]),
            ([(0, 1), (50, 2), (60, None), (300, None), (400, None)], [1, 2]),
        ]
        for steps, want in cases:
            with self.subTest(steps=steps):
                r = Rig({"A": 100 * MS})
                for ms, v in steps:
                    r.now = ms * MS
                    if v is not None:
                        r.core.cycle(A=v)
                    r.pub.poll()
                self.assertEqual(r.values("A"), want)

    def test_per_variable_limits(self):
        r = Rig({"FAST": 0, "SLOW": 1000 * MS})
        for ms in range(0, 10):
            r.now = ms * MS
            r.core.cycle(FAST=ms, SLOW=ms)
            r.pub.poll()
        self.assertEqual(r.values("FAST"), list(range(10)))
        self.assertEqual(r.values("SLOW"), [0])
        r.now = 1000 * MS
        r.pub.poll()
        self.assertEqual(r.values("SLOW"), [0, 9])

    def test_a_full_backlog_serves_the_waiting_first_come_first_served(self):
        r = Rig({p: 0 for p in "ABCD"}, max_backlog=2)
        r.core.cycle(A=1, B=1, C=1, D=1)
        r.pub.poll()
        self.assertEqual([s.topic for s in r.sent], ["A", "B"])
        r.core.cycle(A=2, B=2)                 # A and B change again while C, D wait
        r.pub.poll()
        self.assertEqual(len(r.sent), 2)       # no room
        r.acked = 2
        r.pub.poll()
        self.assertEqual([s.topic for s in r.sent[2:]], ["C", "D"])
        r.acked = 4
        r.core.cycle(C=2)
        r.pub.poll()
        self.assertEqual([(s.topic, s.value) for s in r.sent[4:]], [("A", 2), ("B", 2)])
        r.acked = 6
        r.pub.poll()
        self.assertEqual([(s.topic, s.value) for s in r.sent[6:]], [("C", 2)])
        self.assertEqual({p: r.values(p)[-1] for p in "ABCD"}, {"A": 2, "B": 2, "C": 2, "D": 1})

    def test_room_in_the_backlog_lets_the_held_values_go_without_a_poll(self):
        r = Rig({p: 0 for p in "ABC"}, max_backlog=2)
        r.core.cycle(A=1, B=1, C=1)
        r.pub.poll()
        r.pub.room()                           # nothing acknowledged yet
        self.assertEqual([s.topic for s in r.sent], ["A", "B"])
        r.acked = 1
        r.pub.room()
        self.assertEqual([s.topic for s in r.sent], ["A", "B", "C"])
        r.acked = 3
        r.pub.room()                           # nothing waits: nothing more
        self.assertEqual(len(r.sent), 3)

    def test_due_is_when_the_first_held_value_may_go(self):
        r = Rig({"A": 100 * MS, "B": 30 * MS, "C": 0})
        self.assertIsNone(r.pub.due())
        r.core.cycle(A=1, B=1, C=1)
        r.pub.poll()                           # all three sent at 0
        r.now = 10 * MS
        r.core.cycle(A=2, C=2)
        r.pub.poll()
        self.assertEqual(r.pub.due(), 100 * MS)
        r.core.cycle(B=2)
        r.pub.poll()
        self.assertEqual(r.pub.due(), 30 * MS)  # B's interval ends first
        r.now = 30 * MS
        r.pub.poll()
        self.assertEqual(r.values("B"), [1, 2])
        self.assertEqual(r.pub.due(), 100 * MS)
        r.now = 100 * MS
        r.pub.poll()
        self.assertEqual(r.values("A"), [1, 2])
        self.assertIsNone(r.pub.due())

    def test_resync_sends_the_current_cycle_and_skips_what_it_covered(self):
        r = Rig({"A": 0, "B": 0})
        r.core.cycle(A=1, B=1)
        r.core.cycle(A=2)
        r.pub.resync()                         # as on a (re)connection
        self.assertEqual(r.sent, [Sent("A", 2, 2), Sent("B", 1, 2)])
        r.pub.poll()
        self.assertEqual(len(r.sent), 2)       # the journal up to here is covered
        r.core.cycle(B=5)
        r.pub.poll()
        self.assertEqual(r.sent[2:], [Sent("B", 5, 3)])

    def test_a_reader_left_behind_by_the_journal_resyncs(self):
        r = Rig({"A": 0, "B": 0}, size=4)
        r.core.cycle(A=1, B=1)
        r.pub.poll()
        for v in range(2, 6):
            r.core.cycle(A=v, B=v)             # 8 changes through a ring of 4
        r.pub.poll()
        self.assertEqual(r.pub.lost, 4)
        self.assertEqual(r.sent[2:], [Sent("A", 5, 5), Sent("B", 5, 5)])

    def test_payload(self):
        cases = [
            (True, True), (65535, 65535), (-128, -128), (1.5, 1.5),
            (Time(2, 500_000_000), 2_500_000_000), (math.nan, None), (math.inf, None),
        ]
        for value, want in cases:
            with self.subTest(value=value):
                self.assertEqual(json.loads(payload(value, 7, 1_000)),
                                 {"value": want, "tick": 7, "stamp_ns": 1_000})


class TestPace(unittest.TestCase):
    def test_when_the_journal_is_read_next(self):
        S = 1_000_000_000
        cases = [  # (period ms, last cycle collected at s or None, now s, held until s), next poll s
            (10, 5.0, 5.0001, None, 5.01 + SLACK_S),            # just after the next cycle
            (1, 5.0, 5.0001, None, 5.002 + SLACK_S),            # every second cycle at 1 ms
            (3, 5.0, 5.0001, None, 5.003 + SLACK_S),            # one cycle: longer than 2 ms
            (10, 5.0, 5.0105, None, 5.0105 + 0.0025),           # late: a quarter period on
            (10, 5.0, 5.0302, None, 5.0302 + 0.02),             # still not come: less often
            (10, 5.0, 6.0, None, 6.0 + MAX_WAIT_S),             # stopped: MAX_WAIT_S at most
            (10, None, 1.0, None, 1.01),                        # before the first cycle
            (1000, 5.0, 5.0001, None, 5.0001 + MAX_WAIT_S),     # a slow PLC: MAX_WAIT_S
            (10, 5.0, 5.0001, 5.004, 5.004),                    # a held value's interval ends
            (10, 5.0, 5.0001, 5.0, 5.01 + SLACK_S),             # held by the backlog, not time
        ]
        for period, last, now, held, want in cases:
            with self.subTest(period=period, last=last, now=now, held=held):
                pace = Pace(lambda: None if last is None else round((last + period / 1e3) * S),
                            period * MS, 0.002,
                            lambda: None if held is None else round(held * S))
                self.assertAlmostEqual(pace(now), want, places=6)


if __name__ == "__main__":
    unittest.main()
