"""Counting the cycles that started a period or more late, from the
snapshots the host collects.

The cycle timer keeps its grid on the monotonic clock and drops the expiries
that fall inside an overlong cycle, so each late start leaves the cycle count
one period behind the grid for good.  Two views of that, each wrong in its
own way, are combined:

- arrival: the reader sees each cycle some time after it started.  The grid
  offset (arrival time less cycles run times the period) taken at its least
  over a block of snapshots is the grid plus the reader's best delay.  A lost
  period raises it by a period for good; a reader kept waiting (for Python's
  interpreter lock, under load) raises it for a while.
- stamps: each snapshot carries its cycle's start on the wall clock, at 1 ms
  resolution.  Over a short span the periods the stamps cover less the cycles
  run are the periods lost there, to within the resolution; over a long span
  the wall clock drifts from the monotonic one.

A period counts as lost when the arrival offset has risen by it over two
blocks in a row and the stamps of the last blocks show periods lost too."""


class LateCounter:
    def __init__(self, period_ns, block, modulus=2**32):
        self.period = period_ns
        self.block = block
        self.modulus = modulus
        self.late = 0
        self._tick = None
        self._ticks = 0              # cycles run since the first snapshot
        self._low = None             # least offset in the block under way
        self._n = 0
        self._base = None            # least offset of the first block
        self._last = 0               # arrival deficit of the previous block
        self._held = 0               # arrival deficit already accounted for
        self._ends = []              # (stamp, ticks) at the last block ends
        self._counted = [0, 0]       # periods counted at the two block ends before
        self._stamp = None           # latest sure stamp in the block

    def feed(self, arrival_ns, tick, stamp_ns=None):
        if self._tick is not None:
            self._ticks += (tick - self._tick) % self.modulus
        self._tick = tick
        offset = arrival_ns - self._ticks * self.period
        self._low = offset if self._low is None else min(self._low, offset)
        if stamp_ns is not None:
            self._stamp = (stamp_ns, self._ticks)
        self._n += 1
        if self._n >= self.block:
            self._end_block()

    def _end_block(self):
        low, self._low, self._n = self._low, None, 0
        if self._stamp is not None:
            self._ends = (self._ends + [self._stamp])[-4:]
        self._stamp = None
        if self._base is None:
            self._base = low
            return
        deficit = round((low - self._base) / self.period)
        held = min(deficit, self._last)
        self._last = deficit
        if held < self._held:                # a reader's delay that has passed
            self._held = held
        counted = 0
        if held > self._held:
            # The stamps' losses in the window, less those already counted
            # at the block ends inside it.
            room = self._stamped_loss() - sum(self._counted)
            counted = max(0, min(held - self._held, room))
            self.late += counted
            self._held = held
        self._counted = [self._counted[1], counted]

    def _stamped_loss(self):
        """Periods lost over the last three blocks by the cycles' stamps."""
        if len(self._ends) < 2:
            return 0
        (s0, t0), (s1, t1) = self._ends[0], self._ends[-1]
        return max(0, round((s1 - s0) / self.period) - (t1 - t0))
