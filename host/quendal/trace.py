"""A run's record: the watched signals' values as they changed, on a time axis
taken from the cycles' own time stamps, and the cycle statistics that the
ticks and stamps of the collected snapshots give."""

from typing import NamedTuple, Optional


class Change(NamedTuple):
    t_ns: int          # since the first snapshot's cycle
    tick: int
    value: object
    forced: bool


class Trace:
    def __init__(self, rows, period_ns, tick_modulus=0):
        self.rows = list(rows)             # the signals, in the order shown
        self.period_ns = period_ns
        self.modulus = tick_modulus or 2**32
        self.changes = {r.path: [] for r in self.rows}
        self.samples = []                  # (tick, stamp_ns or None, final) of every snapshot
        self._t0 = None                    # stamp of the time axis' origin
        self._last = None                  # (tick, t_ns) of the latest snapshot

    def add_row(self, row):
        if row.path not in self.changes:
            self.rows.append(row)
            self.changes[row.path] = []

    def dticks(self, a, b):
        return (b - a) % self.modulus

    def record(self, snap):
        """Takes a snapshot; returns the changes it brought as (row, Change)."""
        self.samples.append((snap.tick, snap.stamp_ns, snap.final))
        if self._last is None:
            t = 0
            if snap.stamp_ns is not None:
                self._t0 = snap.stamp_ns
        elif snap.stamp_ns is not None and self._t0 is not None:
            t = snap.stamp_ns - self._t0
        else:                              # no trusted stamp: count periods
            t = self._last[1] + self.dticks(self._last[0], snap.tick) * self.period_ns
            if self._t0 is None and snap.stamp_ns is not None:
                self._t0 = snap.stamp_ns - t
        self._last = (snap.tick, t)
        out = []
        for row in self.rows:
            if row.path not in snap.values:
                continue
            value, forced = snap.values[row.path], row.path in snap.forced
            seq = self.changes[row.path]
            if not seq or seq[-1].value != value or seq[-1].forced != forced:
                c = Change(t, snap.tick, value, forced)
                seq.append(c)
                out.append((row, c))
        return out

    @property
    def end_ns(self):
        return self._last[1] if self._last else 0

    def stats(self):
        return cycle_stats(self.samples, self.period_ns, self.modulus)


class CycleStats(NamedTuple):
    snapshots: int
    first_tick: Optional[int]
    last_tick: Optional[int]
    cycles: int                    # cycles from the first snapshot's to the last's, both counted
    period_min_ns: Optional[float]
    period_mean_ns: Optional[float]
    period_max_ns: Optional[float]
    lost: Optional[int]            # expiries the timer dropped in overlong cycles


def cycle_stats(samples, period_ns, modulus=2**32):
    """From (tick, stamp, final) triples in arrival order.  Each pair of
    consecutive stamped snapshots gives one measured period (elapsed time over
    cycles between them).  Overruns show as time without cycles: the timer
    drops the expiries that fall inside an overlong cycle, so the cycles lost
    are the periods the whole stretch lasted minus the cycles that ran in it.
    Snapshots collected after the stop began count as cycles run but not in
    the timing: the last cycle follows the stop at once, not the timer."""
    if not samples:
        return CycleStats(0, None, None, 0, None, None, None, None)
    cycles = 1 + sum((b[0] - a[0]) % modulus for a, b in zip(samples, samples[1:]))
    stamped = [(i, s[1]) for i, s in enumerate(samples) if s[1] is not None and not s[2]]
    periods = []
    ticks_between = 0
    for (i, sa), (j, sb) in zip(stamped, stamped[1:]):
        n = sum((samples[k + 1][0] - samples[k][0]) % modulus for k in range(i, j))
        if n:
            periods.append((sb - sa) / n)
    lost = mean = None
    if len(stamped) >= 2:
        (i, sa), (j, sb) = stamped[0], stamped[-1]
        ticks_between = sum((samples[k + 1][0] - samples[k][0]) % modulus for k in range(i, j))
        if ticks_between:
            mean = (sb - sa) / ticks_between
        lost = max(0, round((sb - sa) / period_ns) - ticks_between) if period_ns else None
    return CycleStats(len(samples), samples[0][0], samples[-1][0], cycles,
                      min(periods) if periods else None, mean,
                      max(periods) if periods else None, lost)
