"""How the core collects the PLC's snapshots: two readers with one face.

- NativeReader: the native collector (host/native, quendal.collector) takes
  every snapshot on a thread of its own that never waits for the
  interpreter, keeps the change journal in a ring allocated once at start,
  the latest cycle, and the counts (cycles seen, missed, late).  Python
  touches none of that per cycle: the journal and the latest values are
  read from the ring on demand, by the front-end that wants them.
- PythonReader: the toolkit's DebugSession, decoding each snapshot on its
  reader thread and keeping the journal as Python objects; the fallback
  where the collector cannot be used (a STRING row, a library built without
  it), said at start.

Each gives: journal (since/first/next/size), latest (a Values or None),
received_ns() (when the latest was collected, read cheaply), apply(held)
making the library's forces exactly `held` (a Future done once in force),
the counts, and died (why the reader stopped working, or None)."""

import concurrent.futures
import threading
import time
from typing import NamedTuple

from .. import collector as native
from ..debug import DebugSession
from .errors import NotRunning
from .journal import Journal
from .lateness import LateCounter

LATE_BLOCK_NS = 250_000_000  # the late-cycle count looks at blocks this long
RECORD_BYTES = 40            # one change in the native ring


class Values(NamedTuple):
    """One cycle as the service publishes it."""
    seq: int                 # snapshots published before this one
    tick: int
    stamp_ns: int            # the cycle's start, ns since 1970 (1 ms resolution)
    values: dict             # path -> typed value
    forced: frozenset        # paths forced in the library (field or operator)
    received_ns: int         # time.monotonic_ns() when the reader had it


def late_block(period_ns):
    return max(8, LATE_BLOCK_NS // period_ns)


def open_reader(core, journal_size, paced=False):
    """A NativeReader where the collector can be used, else a PythonReader
    with the reason it is the fallback.  paced: the collector looks for each
    snapshot just after its cycle's hand-over instead of being woken by it
    (for a collector at a real-time policy)."""
    rows = [r for r in core.table if r.type is not None]
    session, why = native.open_session(core.lib, core.table, rows, ring_capacity=journal_size,
                                       record_cycles=False, period_ns=core.period_ns,
                                       late_block=late_block(core.period_ns), paced=paced)
    if session is None:
        return PythonReader(core, journal_size), why
    return NativeReader(core, session, rows), None


# ---- the native collector ----------------------------------------------------------------

class NativeJournal:
    """The collector's ring as the change journal: every change of every row
    in cycle order, read from a position as Change tuples."""

    def __init__(self, session, size):
        self._s = session
        self.size = size

    @property
    def next(self):
        return self._s.counters()["records"]

    @property
    def first(self):
        return max(0, self.next - self.size)

    def since(self, seq, limit=None):
        """(changes from seq on, next seq, lost), at most `limit` changes."""
        out, lost, pos = [], 0, seq
        end = self.next
        if pos >= end:
            return [], end, 0
        while pos < end and (limit is None or len(out) < limit):
            got, nxt, lost_now = self._s.changes(pos)
            lost += lost_now
            if limit is not None and len(out) + len(got) > limit:
                got = got[:limit - len(out)]
                nxt = got[-1].seq + 1
            out.extend(got)
            if nxt <= pos:
                break
            pos = nxt
        return out, pos, lost


class NativeReader:
    kind = "the native collector"

    def __init__(self, core, session, rows):
        self.core, self.s = core, session
        self.journal = NativeJournal(session, session.capacity)
        self._paths = [r.path for r in rows]
        self._cache = (None, None)               # (snapshot count, Values)
        self._published = False                  # a cycle is in: it stays so
        self._asked = {}                         # path -> value the library is to be forced to
        self._pending = []                       # (batch id, future), in order
        self._lock = threading.Lock()
        self._wake = threading.Condition(self._lock)
        self._stop = False
        self._watch = None
        self.place = None                        # realtime.ReaderPlace it was started in
        self.on_death = None                     # called once with the reason, from the watch
        session.watch(*self._paths)

    def start(self, policy=None):
        """policy: a context manager the collector's thread is started in
        (realtime.reader_thread_policy), inheriting its scheduling."""
        if policy is None:
            self.s.start()
        else:
            with policy as place:
                if place is not None and place.guard is not None:
                    self.s.pace_behind(place.guard)
                self.s.start()
            self.place = place
        self._watch = threading.Thread(target=self._run, name="quendal-collector", daemon=True)
        self._watch.start()

    def prepare_stop(self):
        """Just before the library's stop: the collector waits there for its
        last snapshots (see CollectorSession.unpace)."""
        self.s.unpace()

    def close(self):
        self.s.close()
        with self._lock:
            self._stop = True
            self._wake.notify_all()
        if self._watch:
            self._watch.join(5)
        self._settle(final=True)

    # -- what it shows

    @property
    def latest(self):
        cached = self._cache
        count, snap, received = self.s.latest_cycle(known=cached[0])   # rows: a new cycle's only
        if cached[0] == count:
            return cached[1]
        if snap is None:
            return None
        v = Values(count - 1, snap.tick, snap.stamp_ns or 0, snap.values, snap.forced, received)
        self._cache = (count, v)
        return v

    def received_ns(self):
        """time.monotonic_ns() at which the latest cycle was collected; None
        before the first."""
        count, at = self.s.latest_head()
        return at if count else None

    @property
    def published(self):
        if not self._published:
            self._published = self.s.latest_head()[0] > 0
        return self._published

    def counts(self):
        k = self.s.counters()
        return {"seen": k["snapshots"], "missed": k["missed"], "late": k["late"],
                "mismatched": k["mismatched"]}

    def status(self):
        """What /api/status shows of the collector: its journal, its counts
        and where it runs (behind the cycle, with the times its guard lifted
        it above the cycle, the next cycle almost due and the snapshot
        before it not yet taken)."""
        k = self.s.counters()
        behind = self.place is not None and self.place.guard is not None
        out = {"kind": "native", "journal_changes": self.journal.size,
               "snapshots": k["snapshots"], "missed": k["missed"], "late": k["late"],
               "behind_cycle": behind}
        if behind:
            out.update(cpu=self.place.cpu, guard_priority=self.place.guard,
                       guard_lifts=k["lifts"], lead_us=k["lead_ns"] / 1000)
        return out

    @property
    def died(self):
        return self.s.died

    def wait_logs(self, timeout):
        """Until the library's messages move (True), `timeout` seconds pass
        (False) or the collector is not running (None, at once)."""
        return self.s.wait_logs(timeout)

    # -- inputs

    def apply(self, held):
        """Make the library's forces exactly `held` at the next snapshot."""
        ops = []
        freed = [p for p in self._asked if p not in held]
        if freed:
            ops.append(native.release_op())
            changed = dict(held)
        else:
            changed = {p: v for p, v in held.items()
                       if p not in self._asked or self._asked[p] != v}
        for path, value in changed.items():
            ops.append(native.force_op(self.core.table.find(path), value))
        fut = concurrent.futures.Future()
        if not ops:
            fut.set_result(None)
            return fut
        batch = self.s.submit(ops)              # QuendalError: queue full, collector died
        self._asked = dict(held)
        with self._lock:
            self._pending.append((batch, fut))
            self._wake.notify_all()
        return fut

    # -- the watch: futures completed, a death reported

    # With no command pending the watch only looks for a death: a look costs
    # a thread's wake, which on a virtual machine is more than the
    # collector's own work for a cycle, so it looks twice a second.
    IDLE_LOOK_S = 0.5

    def _run(self):
        period = self.core.period_ns / 1e9
        step = min(0.002, max(0.0002, period / 4))
        reported = False
        while True:
            with self._lock:
                if self._stop:
                    return
                if not self._pending:
                    self._wake.wait(self.IDLE_LOOK_S)
            self._settle()
            why = self.s.died
            if why and not reported:
                reported = True
                self._settle(final=True)
                if self.on_death:
                    self.on_death(why)
            if self._pending:
                time.sleep(step)

    def _settle(self, final=False):
        with self._lock:
            pending, self._pending = self._pending, []
        keep = []
        for batch, fut in pending:
            st = self.s.batch_status(batch)
            if st == native.BATCH_APPLIED:
                _settle(fut.set_result, None)
            elif st == native.BATCH_FAILED or final:
                _settle(fut.set_exception, NotRunning("the PLC stopped before the change "
                                                      "was applied"))
            else:
                keep.append((batch, fut))
        if keep:
            with self._lock:
                self._pending = keep + self._pending


# ---- the Python fallback ----------------------------------------------------------------

class PythonReader:
    kind = "Python (the toolkit's debug session)"

    def __init__(self, core, journal_size):
        self.core = core
        self.journal = Journal(journal_size)
        self.latest = None
        self._seen = 0
        self._first_tick = None
        self._late = LateCounter(core.period_ns, late_block(core.period_ns), core.modulus)
        self.session = DebugSession(core.lib, core.table, on_snapshot=self._publish)
        self.session.watch(*[r.path for r in core.table if r.type is not None])
        self.on_death = None
        self.died = None

    def prepare_stop(self):
        pass                                     # its session waits in the library already

    def start(self, policy=None):
        self.session.start()            # a Python thread: never under SCHED_FIFO

    def close(self):
        self.session.close()

    def apply(self, held):
        return self.session.submit_forces(held)

    def received_ns(self):
        v = self.latest
        return None if v is None else v.received_ns

    @property
    def published(self):
        return self.latest is not None

    def counts(self):
        run = 0
        if self.latest is not None and self._first_tick is not None:
            run = (self.latest.tick - self._first_tick) % self.core.modulus + 1
        return {"seen": self._seen, "missed": max(0, run - self._seen), "late": self._late.late,
                "mismatched": self.session.mismatched}

    def status(self):
        c = self.counts()
        return {"kind": "python", "journal_changes": self.journal.size,
                "snapshots": c["seen"], "missed": c["missed"], "late": c["late"],
                "behind_cycle": False}

    def _publish(self, snap):
        now = time.monotonic_ns()
        prev = self.latest
        stamp = snap.stamp_ns
        if stamp is None:
            stamp = self._estimate_stamp(prev, snap.tick)
        if not snap.final:
            self._late.feed(now, snap.tick, snap.stamp_ns)
        values = snap.values
        if prev is None:
            self._first_tick = snap.tick
            changes = [(snap.tick, stamp, p, v, None) for p, v in values.items()]
        else:
            old = prev.values
            changes = [(snap.tick, stamp, p, v, old.get(p)) for p, v in values.items()
                       if old.get(p) != v]
        if changes:
            self.journal.extend(changes)
        self._seen += 1
        self.latest = Values(prev.seq + 1 if prev else 0, snap.tick, stamp, values,
                             snap.forced, now)

    def _estimate_stamp(self, prev, tick):
        """A snapshot's cycle start when the reader came too late to read it:
        the start of the cycle running now less the periods since, but never
        before the last known start plus the periods between (cycles are
        only ever late)."""
        lib, period, modulus = self.core.lib, self.core.period_ns, self.core.modulus
        sec, nsec = lib.current_time
        guess = (sec * 1_000_000_000 + nsec) - ((lib.tick - tick) % modulus) * period
        if prev is None:
            return guess
        return max(guess, prev.stamp_ns + ((tick - prev.tick) % modulus) * period)


def _settle(setter, value):
    try:
        setter(value)
    except concurrent.futures.InvalidStateError:
        pass                                    # a waiter that gave up cancelled it
