"""The change journal: every change of every row, cycle by cycle, in a ring
of fixed size addressed by sequence number, which front-ends read at their
own pace from a position of their own (a slow reader falls behind and is
told how much it lost; it never holds up the reader thread); and the
queries over a window of it (the changes of some rows over the last
seconds, with each row's value where the window starts)."""

import asyncio
import threading
from typing import NamedTuple

SIZE = 1 << 19               # changes kept: a minute of a few rows changing every ms
CHUNK = 4096                 # changes read at a time: the reader thread never waits long


class Change(NamedTuple):
    seq: int                 # position in the journal
    tick: int
    stamp_ns: int
    path: str
    value: object
    prev: object             # the value before (None for the first snapshot)


class Journal:
    """A ring of changes addressed by sequence number."""

    def __init__(self, size=SIZE):
        self.size = size
        self._ring = [None] * size
        self.next = 0                        # sequence number of the next change
        self._lock = threading.Lock()

    def extend(self, items):
        with self._lock:
            n = self.next
            for tick, stamp, path, value, prev in items:
                self._ring[n % self.size] = Change(n, tick, stamp, path, value, prev)
                n += 1
            self.next = n

    @property
    def first(self):
        return max(0, self.next - self.size)

    def since(self, seq, limit=None):
        """(changes from seq on, next seq, lost): lost counts the changes
        already overwritten before the reader came for them."""
        with self._lock:
            first, end = max(0, self.next - self.size), self.next
            lost = max(0, first - seq)
            start = max(seq, first)
            if limit is not None:
                end = min(end, start + limit)
            return [self._ring[i % self.size] for i in range(start, end)], end, lost


def tick_after(a, b, modulus):
    """Whether tick a comes after tick b on the wrapping cycle counter."""
    d = (a - b) % modulus
    return 0 < d < modulus // 2


class Window(dict):
    """The changes of chosen rows over the last seconds (a dict for JSON)."""


async def window(core, latest, paths, seconds):
    """Changes of `paths` from the journal over the `seconds` before the
    latest cycle, read in chunks (the journal's lock is held briefly each
    time), with the value each row had at the start of the window."""
    journal, modulus = core.journal, core.modulus
    to_ns = latest.stamp_ns
    from_ns = to_ns - int(seconds * 1e9)
    lo = _first_at(journal, from_ns)
    complete = journal.first == 0 or lo > journal.first
    end = journal.next
    changes, initial, seq, start = [], {}, lo, None
    while seq < end:
        chunk, seq, lost = journal.since(seq, limit=min(CHUNK, end - seq))
        if lost:
            complete = False
        for c in chunk:
            if tick_after(c.tick, latest.tick, modulus):
                seq, end = c.seq, c.seq      # beyond the cycle the window ends at
                break
            if c.path in paths:
                if c.prev is None:           # the run's first cycle: where its values start
                    initial[c.path] = c.value
                    start = start or (c.tick, c.stamp_ns)
                    continue
                if c.path not in initial:
                    initial[c.path] = c.prev
                changes.append(c)
        if not chunk:
            break
        await asyncio.sleep(0)
    for p in paths:
        if p not in initial:
            initial[p] = latest.values.get(p)
    if start is not None:                    # the window reaches back before the run
        start_tick, from_ns = start
    else:
        start_tick = (latest.tick - (to_ns - from_ns) // core.period_ns) % modulus
    return Window(from_ns=from_ns, to_ns=to_ns, start_tick=start_tick, complete=complete,
                  next_seq=seq, initial=initial, changes=changes, period_ns=core.period_ns)


def _first_at(journal, stamp_ns):
    """The sequence number of the first change at or after a time stamp (the
    journal is in cycle order, so its stamps only grow)."""
    lo, hi = journal.first, journal.next
    while lo < hi:
        mid = (lo + hi) // 2
        got, _, lost = journal.since(mid, limit=1)
        if lost or not got:                  # overwritten meanwhile
            lo = mid + 1
        elif got[0].stamp_ns < stamp_ns:
            lo = mid + 1
        else:
            hi = mid
    return lo
