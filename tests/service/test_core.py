"""The service core on the real library, in this process: the two layers of
inputs as the program sees them, the values clients may send, the change
journal, the snapshot decoder and the cycle figures."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from quendal import iectypes
from quendal.service.core import PlcCore
from quendal.service.errors import BadValue, UnknownPath

import serviceenv
from serviceenv import wait_until


class CoreCase(unittest.TestCase):
    period_ns = 2_000_000
    journal_size = 1 << 20

    def setUp(self):
        self._old = os.getcwd()
        self._dir = tempfile.TemporaryDirectory(prefix="quendal-core-")
        self.lines = []
        self.core = PlcCore(serviceenv.lib_path(), self.period_ns, plc_id="0A1B",
                            workdir=self._dir.name, emit=self.lines.append,
                            journal_size=self.journal_size)
        self.core.start()
        wait_until(lambda: self.core.latest)

    def tearDown(self):
        self.core.stop()
        os.chdir(self._old)
        self._dir.cleanup()

    def value(self, path):
        return self.core.latest.values[path]

    def settle(self, fut):
        fut.result(timeout=5)
        seq = self.core.latest.seq
        wait_until(lambda: self.core.latest.seq >= seq + 2)   # a whole cycle after it


class Layers(CoreCase):
    def test_field_write_reaches_program(self):
        self.settle(self.core.write_field("IN_1", 40000))
        self.assertEqual(self.value("IN_1"), 40000)
        wait_until(lambda: self.value("OUT_1") == 0xFFFF)
        self.assertIn("IN_1", self.core.latest.forced)

    def test_operator_force_stands_over_field_write(self):
        self.settle(self.core.force("IN_1", 100))
        self.settle(self.core.write_field("IN_1", 40000))
        self.assertEqual(self.value("IN_1"), 100)             # the operator's value holds
        self.assertEqual(self.core.effective("IN_1"), (100, "operator"))
        self.settle(self.core.release("IN_1"))
        self.assertEqual(self.value("IN_1"), 40000)           # the field value takes over
        self.assertEqual(self.core.effective("IN_1"), (40000, "field"))

    def test_release_keeps_other_rows_forced(self):
        self.settle(self.core.force("IN_1", 7))
        self.settle(self.core.force("IN_2", 9))
        self.settle(self.core.release("IN_1"))
        # Released without a field value: the row is no longer forced; the
        # other force stands through the library's release of all rows.
        self.assertNotIn("IN_1", self.core.latest.forced)
        self.assertIn("IN_2", self.core.latest.forced)
        self.assertEqual(self.value("IN_2"), 9)
        self.settle(self.core.release_all())
        self.assertEqual(self.core.latest.forced, frozenset())
        self.assertEqual(self.core.operator, {})

    def test_release_all_leaves_field_values(self):
        self.settle(self.core.write_field("IN_2", 5))
        self.settle(self.core.force("IN_2", 6))
        self.settle(self.core.release_all())
        self.assertEqual(self.value("IN_2"), 5)
        self.assertIn("IN_2", self.core.latest.forced)

    def test_every_change_is_in_the_journal(self):
        start = self.core.journal.next
        # A pulse on IN_1 of one application each way: both edges are kept
        # however fast the two follow each other.
        self.settle(self.core.force("IN_1", 1))
        self.settle(self.core.force("IN_1", 0))
        changes, _, lost = self.core.journal.since(start)
        self.assertEqual(lost, 0)
        seen = [(c.value, c.prev) for c in changes if c.path == "IN_1"]
        self.assertEqual(seen, [(1, 0), (0, 1)])
        ticks = [c.tick for c in changes]
        self.assertEqual(ticks, sorted(ticks))

    def test_cycle_figures(self):
        time.sleep(0.3)
        st = self.core.status()
        self.assertTrue(st["running"])
        self.assertGreater(st["cycles_seen"], 50)
        self.assertEqual(st["period_ns"], self.period_ns)
        self.assertEqual(st["plc_id"], "0A1B")
        self.assertLess(st["snapshot_age_s"], 1.0)


class SmallJournal(CoreCase):
    """A journal of 512 changes at 1 ms: a reader that comes late is told
    how many it lost, and reads on from the oldest kept."""
    period_ns = 1_000_000
    journal_size = 512

    def test_the_reader_it_says_which_collects_every_cycle(self):
        self.assertTrue(self.core.native, self.lines)
        self.assertIn("journal: 512 changes kept, read by the native collector", self.lines)

    def test_a_slow_reader_is_told_what_it_lost(self):
        wait_until(lambda: self.core.journal.next > 3 * 512, timeout=10)
        changes, nxt, lost = self.core.journal.since(0)
        self.assertGreater(lost, 0)
        self.assertTrue(changes)
        self.assertGreaterEqual(changes[0].seq, lost)
        self.assertEqual([c.seq for c in changes], list(range(changes[0].seq, nxt)))
        # Read in pieces, as the front-ends do: each piece at most `limit`.
        seq, got = changes[0].seq, []
        while len(got) < 50:
            part, seq, _ = self.core.journal.since(seq, limit=7)
            self.assertLessEqual(len(part), 7)
            got += part
        ticks = [c.tick for c in got]
        self.assertEqual(ticks, sorted(ticks))
        self.assertEqual(self.core.journal.since(self.core.journal.next + 5)[0], [])


class Values(CoreCase):
    def test_accepted(self):
        cases = [
            ("IN_1", 65535, 65535), ("IN_1", "16#FFFF", 65535), ("IN_1", 12.0, 12),
            ("POWER_ON", True, True), ("POWER_ON", 0, False), ("POWER_ON", "TRUE", True),
            ("TOF0.PT", "T#2s", iectypes.Time(2, 0)), ("TOF0.PT", 1_500_000_000,
                                                       iectypes.Time(1, 500_000_000)),
            ("TOF0.PHASE", -128, -128),
        ]
        for path, given, want in cases:
            with self.subTest(path=path, given=given):
                self.assertEqual(self.core.parse(path, given), want)

    def test_refused(self):
        cases = [
            ("IN_1", 65536, BadValue, "0 to 65535"), ("IN_1", -1, BadValue, "0 to 65535"),
            ("IN_1", True, BadValue, "not BOOL"), ("IN_1", 1.5, BadValue, "whole number"),
            ("IN_1", None, BadValue, "whole number"), ("IN_1", [1], BadValue, "whole number"),
            ("TOF0.PT", None, BadValue, "cannot take"),
            ("IN_1", "lots", BadValue, "not a number"), ("POWER_ON", 2, BadValue, "BOOL"),
            ("TOF0.PHASE", 128, BadValue, "-128 to 127"), ("TOF0.PT", "2", BadValue, "unit"),
            ("NO_SUCH", 1, UnknownPath, "unknown variable"),
        ]
        for path, given, kind, words in cases:
            with self.subTest(path=path, given=given):
                with self.assertRaises(kind) as e:
                    self.core.write_field(path, given)
                self.assertIn(words, str(e.exception))
        self.assertEqual(self.core.field, {})               # nothing was kept


class Arrival(CoreCase):
    def test_the_next_cycle_is_expected_a_period_after_the_latest_arrived(self):
        for _ in range(100):                 # a reading with no cycle coming in between
            before = self.core.latest
            nxt = self.core.next_snapshot_ns()
            if self.core.latest.seq == before.seq:
                break
        self.assertEqual(nxt, before.received_ns + self.period_ns)
        self.assertLessEqual(before.received_ns, time.monotonic_ns())


STALLED = """
import os, sys, tempfile, time
from quendal.service.core import PlcCore
from quendal.service.reader import late_block
c = PlcCore(os.environ["QUENDAL_LIB"], 2_000_000, workdir=tempfile.mkdtemp(),
            emit=lambda line: None)
BLOCKS = 3 * late_block(c.period_ns)  # snapshots in which a loss is confirmed
def now():
    return c.cycles_seen, c.status()["cycles_run"], time.monotonic_ns()
c.start()
marks, until = [], time.monotonic() + 1.5
while time.monotonic() < until:       # the grid's reference is taken
    marks.append(now())
    time.sleep(0.05)
late0, (seen, _, _) = c.late_cycles, now()
# Lateness of the last blocks before this may be confirmed after it: the
# periods lost are counted from where that can begin.
back = [m for m in marks if m[0] <= seen - BLOCKS] or marks[:1]
print("go", late0, back[-1][1], back[-1][2], flush=True)
sys.stdin.readline()                  # the stop has ended
seen, until = c.cycles_seen, time.monotonic() + 30
while c.cycles_seen < seen + BLOCKS and time.monotonic() < until:
    time.sleep(0.05)
print(c.late_cycles, *now()[1:], flush=True)
c.stop()
"""


PERIOD_S = 0.002                      # STALLED's period


class LateCycles(unittest.TestCase):
    def test_a_stalled_process_counts_the_periods_it_lost(self):
        # The whole process stopped for about 200 ms at 2 ms: the cycle timer
        # drops the expiries in between, one cycle late for each period lost.
        # The stop is as long as this process takes to send SIGCONT, which on
        # a loaded machine is later than its sleep asks: it is measured.  A
        # loaded machine also makes cycles late of its own, before and after
        # the stop; the periods the process lost in all are measured too, by
        # the clock against the cycles it ran, and the count may not exceed
        # them.  A loss is confirmed at the end of the second block of
        # snapshots wholly after it, and on a loaded machine, where fewer
        # cycles run and are collected, a block takes longer than its 250 ms:
        # so the count is read once three blocks have come in after the stop
        # (seen: 5 counted a second after a stop of 100 periods, the rest still
        # to come), and the periods lost are measured from three blocks before
        # the stop's baseline, whose lateness may be confirmed after it (seen:
        # 115 counted, 109 lost after the baseline).
        p = subprocess.Popen([sys.executable, "-c", STALLED], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        try:
            go, late0, cycles0, ns0 = p.stdout.readline().split()
            self.assertEqual(go, "go")
            t0 = time.monotonic()
            p.send_signal(signal.SIGSTOP)
            t1 = time.monotonic()
            time.sleep(0.2)
            t2 = time.monotonic()
            p.send_signal(signal.SIGCONT)
            p.stdin.write("\n")
            p.stdin.flush()
            late1, cycles1, ns1 = map(int, p.stdout.readline().split())
        finally:
            p.kill()
            p.wait()
            p.stdout.close()
            p.stdin.close()
        late, cycles = late1 - int(late0), cycles1 - int(cycles0)
        lost = (ns1 - int(ns0)) / 1e9 / PERIOD_S - cycles
        stop = (t2 - t1) / PERIOD_S
        self.assertTrue(stop - 5 <= late <= lost + 5,
                        f"{late} late cycles for a stop of {stop:.0f} periods; "
                        f"{lost:.0f} periods lost in all")
        self.assertGreater(cycles, 300)


if __name__ == "__main__":
    unittest.main()
