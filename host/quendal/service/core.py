"""The service's core: the one place that holds the PLC.  It runs the
library with a snapshot reader (reader.py: the native collector, or the
toolkit's debug session as the fallback; every row watched), the Python
worker and the log reader, and publishes what the front-ends serve:

- the latest values: one decoded snapshot, swapped in whole, so a reader
  never mixes two cycles;
- the change journal: every change of every row, cycle by cycle, in a ring
  of fixed size that front-ends read at their own pace (a slow reader falls
  behind and is told so; it never holds up the reader thread);
- the two layers of inputs: field writes (Modbus, MQTT) and operator forces
  (the web panel).  The library's forcing is its only input path, so both
  reach the program as forces; an operator's force wins while it stands and
  the field value takes over when it is released;
- the log messages, with counts by level, and the cycle figures.

Front-ends call the core, never the library.  The cycle thread never waits
for any of this: snapshots are collected on the reader's thread, and input
changes are applied there while it holds a snapshot."""

import collections
import os
import threading
import time
from typing import NamedTuple, Optional

from ..errors import QuendalError
from ..library import Library
from ..logs import LogReader
from ..pyworker import PythonWorker
from ..rows import RowTable, load_rows
from . import audit
from .errors import NotRunning, UnknownPath
from .journal import Journal
from .reader import NativeReader, Values, open_reader
from .wire import parse_value

__all__ = ["PlcCore", "Values", "LogEntry"]


class LogEntry(NamedTuple):
    seq: int
    level: int
    index: int
    tick: int
    sec: int
    nsec: int
    text: str


LOG_KEEP = 10000             # log messages kept for the front-ends
JOURNAL_SIZE = 1 << 20       # changes the journal keeps unless told: minutes of the program
                             # at 1 ms, about 40 MiB in the native ring


_EMPTY = Journal(1)          # the journal before the start: nothing in it


class PlcCore:
    """Holds one library for the service's lifetime."""

    def __init__(self, lib_path, period_ns, plc_id=None, workdir=".", rows=None,
                 tick_modulus=0, emit=print, journal_size=JOURNAL_SIZE):
        self.emit = emit
        self.table = RowTable(load_rows(rows))
        self.period_ns = period_ns
        self.workdir = os.path.abspath(workdir)
        self.lib = Library.load(lib_path)
        if self.lib.running:
            raise QuendalError("the library is already running in this process")
        self.lib.plc_id = plc_id
        self.lib.period_ns = period_ns
        self.lib.greatest_tick_count = tick_modulus
        self.plc_id = plc_id
        self.modulus = tick_modulus or 2**32
        if not 2 <= journal_size <= 1 << 31:
            raise QuendalError(f"journal_size must be from 2 to 2^31 changes, not {journal_size}")
        self.journal_size = journal_size
        self._reader = None              # reader.NativeReader or PythonReader, from start()
        self.on_fault = None             # called (from any thread) if the reader dies
        self.field = {}                  # path -> value written by a field bus
        self.operator = {}               # path -> value forced by an operator
        self._inputs = threading.Lock()
        self.logs = collections.deque(maxlen=LOG_KEEP)
        self.log_counts = collections.Counter()
        self.log_hooks = []              # called with each LogEntry on the log thread
        self._log_seq = 0
        self._log_lock = threading.Lock()
        self.started_mono = None
        self._worker = None
        self._log_thread = None
        self._log_stop = threading.Event()
        self.realtime = None             # set by start() when asked for
        self._cpu_latency = None         # the wake-up latency request under realtime
        self.durability = None           # the retain save watch (durable.SaveFlusher), if any
        self.audit = None                # the audit trail (audit.AuditLog), None when off

    # ---- rows and values -----------------------------------------------------------

    def row(self, path):
        """The typed row of a path, or UnknownPath."""
        try:
            row = self.table.find(path)
        except QuendalError as e:
            raise UnknownPath(str(e)) from None
        if row.type is None:
            raise UnknownPath(f"{row.path} has no type")
        return row

    def parse(self, path, value):
        """A client's value for a row, typed and range-checked (wire.parse_value):
        UnknownPath or BadValue if it cannot be applied."""
        return parse_value(self.row(path), value)

    # ---- the two layers of inputs ---------------------------------------------------

    def write_field(self, path, value, who="unknown"):
        """A field bus's write: the program sees it in the next cycle unless an
        operator's force stands on the row.  Returns a Future done once applied.
        who: the writer, as the audit trail names it."""
        return self._set_layer(self.field, path, value, who, "write", "field")

    def write_fields(self, items, who="unknown"):
        """Several field writes as one change (one Modbus request of several
        registers): every value is checked before any is kept, and all come
        into force in the same cycle.  items: (path, value) pairs."""
        with audit.change(self, who, "write", "field") as c:
            parsed = [(self.row(p).path, self.parse(p, v)) for p, v in items]
            with self._inputs:
                c.before(dict(parsed))
                self.field.update(parsed)
                return c.submitted(self._apply_locked())

    def force(self, path, value, who="unknown"):
        """An operator's force: wins over field writes while it stands."""
        return self._set_layer(self.operator, path, value, who, "force", "operator")

    def release(self, path, who="unknown"):
        """Lift an operator's force; the field value, if any, takes over."""
        with audit.change(self, who, "release", "operator", path) as c:
            row = self.row(path)
            with self._inputs:
                c.before([row.path])
                self.operator.pop(row.path, None)
                return c.submitted(self._apply_locked())

    def release_all(self, who="unknown"):
        with audit.change(self, who, "release-all", "operator") as c:
            with self._inputs:
                c.before(sorted(self.operator))
                self.operator.clear()
                return c.submitted(self._apply_locked())

    def _set_layer(self, layer, path, value, who="unknown", action="write", name="field"):
        with audit.change(self, who, action, name, path, value) as c:
            row = self.row(path)
            value = self.parse(row.path, value)
            with self._inputs:
                c.before([row.path])
                layer[row.path] = value
                return c.submitted(self._apply_locked())

    def effective(self, path):
        """The value a row is held at, and by which layer (None if neither)."""
        if path in self.operator:
            return self.operator[path], "operator"
        if path in self.field:
            return self.field[path], "field"
        return None, None

    def _apply_locked(self):
        """Bring the library's forces in line with the layers, on the reader
        thread at its next snapshot: every row either layer holds is forced to
        its effective value, every other row released."""
        held = {p: self.effective(p)[0] for p in set(self.field) | set(self.operator)}
        if self._reader is None or not self.lib.running:
            raise NotRunning("the PLC is not running")
        return self._reader.apply(held)

    # ---- start and stop -------------------------------------------------------------

    def start(self, realtime=None, cpu=None, cpu_latency_us=0):
        """Start the PLC in the working directory, then the reader, the worker
        and the log pump.  realtime: SCHED_FIFO priority of the cycle thread;
        cpu: the CPU it runs on (both set around startPLC, whose thread the
        cycle thread inherits them from); cpu_latency_us: under realtime, the
        CPUs' wake-up latency asked of the kernel while the PLC runs (None:
        left to the kernel)."""
        from . import realtime as rt
        os.makedirs(self.workdir, exist_ok=True)
        os.chdir(self.workdir)
        # Under a real-time policy the collector looks for each snapshot just
        # after its cycle's hand-over, so the cycle wakes no one.
        self._reader, why = open_reader(self, self.journal_size, paced=realtime is not None)
        if why:
            self.emit(f"quendal: snapshots are read in Python, more slowly: {why}")
        self._reader.on_death = self._reader_died
        self.emit(f"journal: {self.journal_size} changes kept, read by {self._reader.kind}")
        with rt.cycle_thread_policy(realtime, cpu) as applied:
            if applied and realtime is not None:
                self._hold_cpu_latency(rt, cpu_latency_us, applied)
            self.lib.start()
        self.realtime = applied
        self.started_mono = time.monotonic()
        try:
            self._worker = PythonWorker(self.lib)
            self._worker.start()
            notes = []
            self._reader.start(rt.reader_thread_policy(realtime, cpu, notes) if applied else None)
            for note in notes:
                self.emit(note)
            if realtime is not None and isinstance(self._reader, NativeReader):
                place = self._reader.place
                if place is not None and place.guard is not None:
                    self.emit(f"realtime: the snapshot collector runs just behind the cycle "
                              f"thread on CPU {place.cpu} (the cycle wakes no one; a guard at "
                              f"priority {place.guard} lifts it above the cycle when the next "
                              f"cycle is almost due and the snapshot before it not yet taken)")
                else:
                    self.emit("realtime: each snapshot taken just after its cycle's hand-over "
                              "(the cycle wakes no one)")
            self._logs = LogReader(self.lib)
            self._log_thread = threading.Thread(target=self._pump_logs, name="quendal-logs",
                                                daemon=True)
            self._log_thread.start()
        except BaseException:
            self.stop()
            raise

    def _hold_cpu_latency(self, rt, us, applied):
        # A cycle that overruns its period is followed at once by the next,
        # and the collector then has microseconds to take the first one's
        # snapshot; waking a CPU from a deep idle state takes longer.
        if us is None:
            applied["cpu_latency_us"] = None
            return
        self._cpu_latency = rt.CpuLatency(us)
        if self._cpu_latency.open():
            applied["cpu_latency_us"] = us
            self.emit(f"realtime: CPUs kept within {us} us of waking ({self._cpu_latency.path})")
        else:
            applied["cpu_latency_us"] = None
            self.emit(f"quendal: --realtime: CPU wake-up latency left to the kernel: "
                      f"{self._cpu_latency.why}; a cycle that overruns its period may then "
                      "lose its snapshot")
            self._cpu_latency = None

    @property
    def running(self):
        return self.lib.running

    def stop(self):
        """stopPLC (its last cycle saves the retain file), then the host
        threads end.  Returns the cycles run since the start."""
        if self._reader:
            self._reader.prepare_stop()
        self.lib.stop()
        if self._reader:
            self._reader.close()
        if self._worker:
            self._worker.join(5)
        self._log_stop.set()
        if self._log_thread:
            self._log_thread.join(5)
        self._poll_logs()
        if self._cpu_latency:
            self._cpu_latency.close()
            self._cpu_latency = None
        return self.cycles_run

    @property
    def native(self):
        """Whether the native collector reads the snapshots."""
        return getattr(self._reader, "kind", "") == "the native collector"

    @property
    def journal(self):
        return self._reader.journal if self._reader else _EMPTY

    @property
    def latest(self) -> Optional[Values]:
        """The latest cycle, whole; None before the first."""
        return self._reader.latest if self._reader else None

    def next_snapshot_ns(self):
        """When the next cycle's changes should be in the journal, on the
        time.monotonic_ns() clock: the latest one's arrival plus a period
        (None before the first).  A reader of the journal waits for this
        rather than looking on a fixed short tick."""
        at = self._reader.received_ns() if self._reader else None
        return None if at is None else at + self.period_ns

    @property
    def published(self):
        """Whether a cycle has been published (latest is not None), told
        without decoding the latest one."""
        return self._reader.published if self._reader else False

    @property
    def late_cycles(self):
        """Cycles that started a period or more late (lateness.py)."""
        return self._reader.counts()["late"] if self._reader else 0

    @property
    def cycles_seen(self):
        return self._reader.counts()["seen"] if self._reader else 0

    @property
    def cycles_run(self):
        if self._reader is None:
            return 0
        k = self._reader.counts()
        return k["seen"] + k["missed"]

    def _reader_died(self, why):
        self.emit(f"quendal: the snapshot collector died: {why}; the service stops so that "
                  "its supervisor restarts it")
        if self.on_fault:
            self.on_fault(why)

    # ---- logs ------------------------------------------------------------------------

    # The library's messages reach the journal of logs within LOG_POLL_S
    # where this thread looks for them itself, each look a thread's wake.
    # The native collector reads their counts at each snapshot: this thread
    # then sleeps until they move (within a cycle of a message), looking
    # anyway every LOG_WAIT_S, and itself again for a message whose writer
    # had not finished it at the last look.
    LOG_POLL_S = 0.1
    LOG_WAIT_S = 1.0

    def _pump_logs(self):
        wait = getattr(self._reader, "wait_logs", None)
        while not self._log_stop.is_set():
            told = None
            if wait is not None and not self._logs.pending:
                told = wait(self.LOG_WAIT_S)
            if told is None and self._log_stop.wait(self.LOG_POLL_S):
                return
            self._poll_logs()

    def _poll_logs(self):
        reader = getattr(self, "_logs", None)
        if reader is None:
            return
        with self._log_lock:
            for rec in reader.poll():
                entry = LogEntry(self._log_seq, rec.level, rec.index, rec.tick, rec.sec,
                                 rec.nsec, rec.text)
                self._log_seq += 1
                self.logs.append(entry)
                self.log_counts[rec.level] += 1
                self.emit(f"log[{rec.level}] #{rec.index} tick {rec.tick}: {rec.text}")
                for hook in list(self.log_hooks):
                    hook(entry)

    def logs_since(self, seq=0, level=None):
        """Kept messages from sequence number seq on, optionally of levels up
        to `level` (0 the most severe)."""
        with self._log_lock:
            items = list(self.logs)
        return [e for e in items if e.seq >= seq and (level is None or e.level <= level)]

    # ---- figures ---------------------------------------------------------------------

    def status(self):
        v = self.latest
        reader = self.reader_status()               # one reading of the reader's counts
        return {
            "running": self.running,
            "tick": v.tick if v else None,
            "period_ns": self.period_ns,
            "plc_id": self.plc_id,
            "uptime_s": round(time.monotonic() - self.started_mono, 3) if self.started_mono else 0,
            "cycles_seen": self.cycles_seen,
            "cycles_run": self.cycles_run,
            # Cycles whose snapshot the reader did not collect in time (the
            # library publishes only into a free buffer): their values are
            # not in the journal.
            "cycles_missed": reader["missed"] if reader else 0,
            "late_cycles": self.late_cycles,
            "snapshot_age_s": self.snapshot_age(),
            "forced": sorted(self.operator),
            "field": sorted(self.field),
            "realtime": self.realtime,
            "retain_saves": self.durability.status() if self.durability else None,
            "reader": reader,
        }

    def reader_status(self):
        """What reads the snapshots and its own counts (reader.py)."""
        return self._reader.status() if self._reader else None

    def snapshot_age(self):
        v = self.latest
        return None if v is None else round((time.monotonic_ns() - v.received_ns) / 1e9, 6)
