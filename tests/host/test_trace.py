"""A run's record: the VCD file as GTKWave's own converters read it back,
the SVG chart's stretches, and the cycle statistics."""

import os
import queue
import shutil
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

from quendal import DebugSession, Snapshot, Trace, cycle_stats
from quendal import iectypes
from quendal.svg import write_svg
from quendal.vcd import write_vcd

from hostenv import TABLE, fresh_dir, library, next_snapshot, running


def read_vcd(path):
    """{path: [(time, value)]} with bit vectors as ints and reals as floats;
    repeated values (as a converter may write at time 0) are folded."""
    names, scopes, out, t = {}, [], {}, 0
    with open(path) as f:
        tokens = f.read().split()
    i = 0
    while i < len(tokens):
        tok = tokens[i]
        if tok == "$scope":
            scopes.append(tokens[i + 2])
            i += 4
        elif tok == "$upscope":
            scopes.pop()
            i += 2
        elif tok == "$var":
            kind, width, ident, name = tokens[i + 1:i + 5]
            names[ident] = (".".join(scopes[1:] + [name]), kind, int(width))
            i += tokens.index("$end", i) - i + 1
        elif tok in ("$date", "$version", "$timescale", "$comment"):
            i = tokens.index("$end", i) + 1
        elif tok.startswith("#"):
            t = int(tok[1:])
            i += 1
        elif tok[0] in "bBrR":
            value = int(tok[1:], 2) if tok[0] in "bB" else float(tok[1:])
            _add(out, names[tokens[i + 1]][0], t, value)
            i += 2
        elif tok[0] in "01xz" and len(tok) > 1:
            _add(out, names[tok[1:]][0], t, int(tok[0]))
            i += 1
        else:                               # $dumpvars, $end, $enddefinitions
            i += 1
    return out


def _add(out, name, t, value):
    seq = out.setdefault(name, [])
    if seq and seq[-1][0] == t:
        seq[-1] = (t, value)
    elif not seq or seq[-1][1] != value:
        seq.append((t, value))


def as_vcd_value(row, value):
    if row.type.kind == "time":
        return value.ns / 1e9
    if row.type.kind == "bool":
        return int(value)
    return int(value) & ((1 << row.type.size * 8) - 1)


class Traces(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One real run: a timing TOF (ET changes every cycle), a negative SINT
        # and the start-up pulse.
        lib = library()
        rows = [TABLE.find(p) for p in ("OUT_1", "IDLE", "TOF0.PT", "TOF0.ET",
                                        "TOF0.PHASE", "TOF1.PHASE")]
        cls.trace = Trace(rows, lib.period_ns)
        q = queue.Queue()
        with fresh_dir(), running(lib):
            s = DebugSession(lib, TABLE, on_snapshot=q.put)
            s.watch(*[r.path for r in rows])
            s.force("TOF1.PHASE", -5)
            s.start()
            try:
                end = time.monotonic() + 0.5
                while time.monotonic() < end:
                    cls.trace.record(next_snapshot(q))
            finally:
                s.close()

    def test_vcd_reads_back_through_gtkwave(self):
        missing = [t for t in ("vcd2fst", "fst2vcd") if not shutil.which(t)]
        if missing:
            if os.environ.get("CI"):
                self.fail(f"{missing} not installed (Debian package gtkwave)")
            self.skipTest(f"{missing} not installed (Debian package gtkwave)")
        with fresh_dir() as d:
            write_vcd("run.vcd", self.trace)
            subprocess.run(["vcd2fst", "run.vcd", "run.fst"], check=True, capture_output=True)
            subprocess.run(["fst2vcd", "run.fst", "-o", "back.vcd"], check=True,
                           capture_output=True)
            ours, back = read_vcd(os.path.join(d, "run.vcd")), read_vcd(os.path.join(d, "back.vcd"))
        want = {r.path: [(c.t_ns, as_vcd_value(r, c.value)) for c in self.trace.changes[r.path]]
                for r in self.trace.rows}
        self.assertEqual(ours, want)
        self.assertEqual(back, want)
        self.assertGreater(len(want["TOF0.ET"]), 5)          # a signal that really moves
        self.assertEqual(want["TOF1.PHASE"], [(0, 0xFB)])      # -5 in two's complement

    def test_svg_chart_shows_each_stretch(self):
        with fresh_dir():
            write_svg("run.svg", self.trace)
            root = ET.parse("run.svg").getroot()
        ns = {"s": "http://www.w3.org/2000/svg"}
        lanes = {g.get("data-name"): g for g in root.iter("{http://www.w3.org/2000/svg}g")
                 if g.get("class") == "signal"}
        self.assertEqual(list(lanes), [r.path for r in self.trace.rows])
        for row in self.trace.rows:
            changes = self.trace.changes[row.path]
            shapes = lanes[row.path].findall("s:line[@class='level']", ns) + \
                lanes[row.path].findall("s:polygon[@class='bus']", ns)
            got = [(int(e.get("data-t0")), e.get("data-value"), e.get("data-forced"))
                   for e in shapes]
            want = [(c.t_ns, iectypes.format_value(row.type, c.value), str(int(c.forced)))
                    for c in changes]
            self.assertEqual(got, want, row.path)
            ends = [int(e.get("data-t1")) for e in shapes]
            self.assertEqual(ends[:-1], [c.t_ns for c in changes[1:]], row.path)


class Statistics(unittest.TestCase):
    def test_periods_and_overruns(self):
        ms = 1_000_000
        cases = [  # (tick, stamp, final) samples, period; min, mean, max, lost
            ([(1, 0, False), (2, 20 * ms, False), (3, 40 * ms, False)], 20 * ms,
             (20 * ms, 20 * ms, 20 * ms, 0, 3)),
            # Cycle 2 ran 70 ms: cycle 3 followed at once on the 40 ms expiry,
            # those at 60 and 80 ms were dropped, cycle 4 kept the grid.
            ([(1, 0, False), (2, 20 * ms, False), (3, 90 * ms, False), (4, 100 * ms, False)],
             20 * ms, (10 * ms, 100 * ms / 3, 70 * ms, 2, 4)),
            # A skipped snapshot is no overrun; the last cycle at stop is not timed.
            ([(1, 0, False), (4, 60 * ms, False), (5, 80 * ms, False), (6, 81 * ms, True)],
             20 * ms, (20 * ms, 20 * ms, 20 * ms, 0, 6)),
            # An unsure stamp is left out of the timing, not out of the count.
            ([(7, 0, False), (8, None, False), (9, 40 * ms, False)], 20 * ms,
             (20 * ms, 20 * ms, 20 * ms, 0, 3)),
        ]
        for samples, period, (pmin, mean, pmax, lost, cycles) in cases:
            with self.subTest(samples=samples):
                st = cycle_stats(samples, period)
                self.assertEqual((st.period_min_ns, st.period_max_ns, st.lost, st.cycles),
                                 (pmin, pmax, lost, cycles))
                self.assertAlmostEqual(st.period_mean_ns, mean)

    def test_cycle_numbers_that_wrap(self):
        # With greatest_tick_count__ = 3 the cycles run 1, 2, 0, 1.
        st = cycle_stats([(1, 0, False), (2, 10, False), (0, 20, False), (1, 30, False)], 10, 3)
        self.assertEqual((st.cycles, st.lost, st.period_mean_ns), (4, 0, 10))

    def test_trace_time_axis_falls_back_to_periods(self):
        row = TABLE.find("IDLE")
        tr = Trace([row], 20)
        for tick, stamp, v in [(1, 1000, True), (2, None, False), (4, None, True), (5, 1080, False)]:
            tr.record(Snapshot(tick, stamp, {"IDLE": v}, frozenset()))
        self.assertEqual([c.t_ns for c in tr.changes["IDLE"]], [0, 20, 60, 80])


if __name__ == "__main__":
    unittest.main()
