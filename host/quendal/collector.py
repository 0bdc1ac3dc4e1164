"""The native snapshot collector (host/native, quendal_collector.so) through
ctypes: a session like debug.DebugSession whose snapshots are taken,
decoded and compared with the cycle before on a thread of the collector's
own, which never waits for the interpreter, so a busy interpreter does not
make it miss cycles.  The session reads the collector's ring of change
records when asked (pump, changes) and hands on typed values equal to those
DebugSession.decode gives.

open_session() gives (None, reason) when the shared object is missing or
cannot be used, or a row it is to watch is a STRING (whose length in a
snapshot varies): the caller then reads snapshots with DebugSession.
$QUENDAL_COLLECTOR names the shared object to use, or is "off"."""

import ctypes
import os
import queue
import struct
import threading
import time
from ctypes import (CFUNCTYPE, POINTER, Structure, Union, byref, c_char_p, c_double, c_float,
                    c_int32, c_int64, c_uint8, c_uint16, c_uint32, c_uint64, c_void_p)
from typing import NamedTuple, Optional

from . import iectypes, locate
from .debug import Snapshot
from .errors import QuendalError
from .logs import LEVELS as LOG_LEVELS

COLLECTOR_ENV = "QUENDAL_COLLECTOR"
NATIVE_NAME = "quendal_collector.so"
ABI_VERSION = 5

OK, EINVAL, EFULL, ESTATE, ETIMEDOUT, EDIED, EBUSY, ENOMEM, EPERM = 0, -1, -2, -3, -4, -5, -6, -7, -8
RECORD_CYCLES = 0x1
VALUES_ONLY = 0x2
PACED = 0x4
DEFAULT_RING = 1 << 20        # records the ring keeps unless told (QC_DEFAULT_RING)
F_CYCLE, F_FIRST, F_FORCED, F_STAMPED, F_FINAL, F_MISMATCH = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20
OP_WATCH, OP_FORCE, OP_RELEASE_ALL = 1, 2, 3
BATCH_PENDING, BATCH_APPLIED, BATCH_FAILED = 0, 1, 2
STATES = {0: "idle", 1: "running", 2: "stopped", 3: "library stopped", 4: "died"}
STATE_RUNNING, STATE_DIED = 1, 4


# ---- the C interface's records (host/native/quendal_collector.h) ------------------------

class QcTime(Structure):
    _fields_ = [("sec", c_int32), ("nsec", c_int32)]


class QcRow(Structure):
    _fields_ = [("index", c_uint32), ("type", c_uint32), ("size", c_uint32)]


class QcConfig(Structure):
    _fields_ = [("abi", c_uint32), ("flags", c_uint32),
                ("get_data", c_void_p), ("free_data", c_void_p),
                ("register_variable", c_void_p), ("reset_variables", c_void_p),
                ("suspend_debug", c_void_p), ("resume_debug", c_void_p),
                ("tick", c_void_p), ("current_time", c_void_p), ("stopping", c_void_p),
                ("rows", POINTER(QcRow)), ("row_count", c_uint32), ("tick_modulus", c_uint32),
                ("ring_capacity", c_uint64), ("queue_capacity", c_uint32),
                ("late_block", c_uint32), ("period_ns", c_uint64),
                ("log_count", c_void_p), ("log_levels", c_uint32)]


class QcValue(Union):
    _fields_ = [("u", c_uint64), ("i", c_int64), ("real", c_float), ("lreal", c_double),
                ("time", QcTime)]


class QcRecord(Structure):
    _fields_ = [("seq", c_uint64), ("stamp_ns", c_int64), ("tick", c_uint32), ("row", c_uint16),
                ("type", c_uint8), ("flags", c_uint8), ("value", QcValue), ("prev", QcValue)]


class QcLatest(Structure):
    _fields_ = [("snapshot", c_uint64), ("stamp_ns", c_int64), ("tick", c_uint32),
                ("flags", c_uint32), ("count", c_uint32), ("reserved", c_uint32),
                ("received_ns", c_int64)]


class QcSlot(Structure):
    _fields_ = [("row", c_uint16), ("type", c_uint8), ("flags", c_uint8),
                ("reserved", c_uint32), ("value", QcValue)]


class QcOp(Structure):
    _fields_ = [("kind", c_uint32), ("row", c_uint32), ("bytes", c_uint8 * 8)]


class QcCounters(Structure):
    _fields_ = [("snapshots", c_uint64), ("mismatched", c_uint64), ("missed", c_uint64),
                ("unstamped", c_uint64), ("records", c_uint64), ("last_submitted", c_uint64),
                ("last_applied", c_uint64), ("last_tick", c_uint32), ("state", c_uint32),
                ("late", c_uint64), ("waited", c_uint64), ("lifts", c_uint64),
                ("lead_ns", c_int64)]


class QcReadResult(Structure):
    _fields_ = [("next", c_uint64), ("lost", c_uint64)]


GET_DATA_FN = CFUNCTYPE(c_int32, POINTER(c_uint32), POINTER(c_uint32), POINTER(c_void_p))

_PROTOTYPES = {
    "qc_abi_version": (c_uint32, []),
    "qc_strerror": (c_char_p, [c_int32]),
    "qc_create": (c_void_p, [POINTER(QcConfig), c_char_p, c_uint32]),
    "qc_destroy": (None, [c_void_p]),
    "qc_start": (c_int32, [c_void_p]),
    "qc_stop": (c_int32, [c_void_p, c_uint32]),
    "qc_unpace": (c_int32, [c_void_p, c_uint32]),
    "qc_wait_logs": (c_int32, [c_void_p, c_uint32]),
    "qc_pace_behind": (c_int32, [c_void_p, c_int32]),
    "qc_submit": (c_int32, [c_void_p, POINTER(QcOp), c_uint32, POINTER(c_uint64)]),
    "qc_batch_status": (c_int32, [c_void_p, c_uint64]),
    "qc_read": (c_int32, [c_void_p, c_uint64, POINTER(QcRecord), c_uint32,
                          POINTER(QcReadResult)]),
    "qc_read_latest": (c_int32, [c_void_p, POINTER(QcLatest), POINTER(QcSlot), c_uint32]),
    "qc_get_counters": (None, [c_void_p, POINTER(QcCounters)]),
    "qc_state": (c_int32, [c_void_p, c_char_p, c_uint32]),
    "qc_decode": (c_int32, [POINTER(QcRow), c_uint32, c_void_p, c_uint32, POINTER(QcValue)]),
}

_RECORD = struct.Struct("=QqIHBB8s8s")
assert _RECORD.size == ctypes.sizeof(QcRecord)
_SLOT = struct.Struct("=HBBI8s")              # row, type, flags, reserved, value
assert _SLOT.size == ctypes.sizeof(QcSlot)


# ---- values --------------------------------------------------------------------------------

def _value_decoder(t):
    """The typed value of a qc_value's eight bytes for type t, as
    iectypes.decode gives it from a snapshot: REAL from its four bytes with
    struct 'f', integers widened by the collector, TIME as Time."""
    if t.kind == "real":
        st = struct.Struct("=f" if t.size == 4 else "=d")
        return lambda raw: st.unpack_from(raw)[0]
    if t.kind == "bool":
        return lambda raw: raw[0] != 0
    if t.kind == "time":
        st = struct.Struct("=ii")
        return lambda raw: iectypes.Time(*st.unpack(raw))
    st = struct.Struct("=q" if t.low < 0 else "=Q")
    return lambda raw: st.unpack(raw)[0]


_DECODERS = {t.code: _value_decoder(t) for t in iectypes.TYPES if t.kind != "string"}


# ---- finding and loading the shared object -------------------------------------------------

_natives = {}
_natives_lock = threading.Lock()


def candidates(lib_path=None):
    """Where the shared object may be: $QUENDAL_COLLECTOR, else beside the
    library, this tree's build, beside an installed library."""
    env = os.environ.get(COLLECTOR_ENV)
    if env:
        return [env]
    return locate.beside_library(NATIVE_NAME, lib_path)


def load_native(lib_path=None):
    """(the loaded shared object, None) or (None, why not)."""
    if os.environ.get(COLLECTOR_ENV, "").strip().lower() in ("off", "0", "no"):
        return None, f"the native collector is switched off (${COLLECTOR_ENV})"
    found = [p for p in candidates(lib_path) if os.path.isfile(p)]
    if not found:
        return None, f"no {NATIVE_NAME} (looked for {', '.join(candidates(lib_path))})"
    path = os.path.realpath(found[0])
    with _natives_lock:
        if path in _natives:
            return _natives[path], None
        try:
            dll = ctypes.CDLL(path)
        except OSError as e:
            return None, f"cannot load {found[0]}: {e}"
        for name, (restype, argtypes) in _PROTOTYPES.items():
            try:
                f = getattr(dll, name)       # the object that dll.name gives from now on
            except AttributeError:
                return None, f"{found[0]} does not export {name}"
            f.restype, f.argtypes = restype, argtypes
        abi = dll.qc_abi_version()
        if abi != ABI_VERSION:
            return None, (f"{found[0]} has interface version {abi}, this toolkit "
                          f"version {ABI_VERSION}")
        _natives[path] = dll
        return dll, None


def _error(native, rc):
    return native.qc_strerror(rc).decode("ascii", "replace")


def _qc_rows(rows):
    return (QcRow * max(1, len(rows)))(*[QcRow(r.index, r.code, r.type.size) for r in rows])


def decode(native, rows, data):
    """The values of one snapshot of these rows (in this order) as the
    collector decodes them, typed as DebugSession.decode gives them; None if
    the bytes do not fit the rows or a row is not fixed-size."""
    rows = list(rows)
    out = (QcValue * max(1, len(rows)))()
    buf = ctypes.create_string_buffer(bytes(data), max(1, len(data)))
    if native.qc_decode(_qc_rows(rows), len(rows), buf, len(data), out) != OK:
        return None
    return {r.path: _DECODERS[r.type.code](bytes(v)) for r, v in zip(rows, out)}


# ---- the session ---------------------------------------------------------------------------

class Change(NamedTuple):
    seq: int                 # position in the collector's ring
    tick: int
    stamp_ns: Optional[int]  # the cycle's start, None if unsure
    path: str
    value: object
    prev: object             # the value before (None the first time in a run)
    forced: bool


def force_op(row, value):
    """The op forcing a row to a typed value."""
    data = iectypes.encode(row.type, value)
    op = QcOp(OP_FORCE, row.index)
    ctypes.memmove(op.bytes, data, len(data))
    return op


def release_op():
    """The op lifting every force (the watched rows stay watched)."""
    return QcOp(OP_RELEASE_ALL, 0)


def open_session(lib, table, rows, on_snapshot=None, ring_capacity=0, queue_capacity=0,
                 command_timeout=None, get_data=None, record_cycles=True, period_ns=None,
                 late_block=0, paced=False):
    """A CollectorSession that may watch and force `rows` (Row objects of
    table), or (None, reason) when the host must read snapshots itself."""
    rows = sorted({r.index: r for r in rows}.values(), key=lambda r: r.index)
    for r in rows:
        if r.type is None:
            return None, f"row {r.index} ({r.path}) has no type"
        if r.type.kind == "string":
            return None, (f"{r.path} is a STRING, whose length in a snapshot varies: the native "
                          "collector takes fixed-size rows only")
    native, why = load_native(lib.path)
    if native is None:
        return None, why
    try:
        return CollectorSession(lib, table, rows, native, on_snapshot, ring_capacity,
                                queue_capacity, command_timeout, get_data, record_cycles,
                                period_ns, late_block, paced), None
    except _CreateError as e:
        return None, str(e)


class _CreateError(QuendalError):
    pass


class CollectorSession:
    """Watches and forces rows of one library through the native collector;
    one session at a time.  The same calls as DebugSession (watch, force,
    release, forced, start, close, layout, mismatched, received); snapshots
    reach on_snapshot (default: the queue `snapshots`) when pump() is
    called, whole cycles in order."""

    READ_CHUNK = 4096

    def __init__(self, lib, table, rows, native, on_snapshot=None, ring_capacity=0,
                 queue_capacity=0, command_timeout=None, get_data=None, record_cycles=True,
                 period_ns=None, late_block=0, paced=False):
        if lib.running and lib.var("__DEBUG").value:
            raise QuendalError("debugging is already on: another debug session is open")
        self.lib, self.table, self.native = lib, table, native
        self.rows = list(rows)
        self._declared = {r.index for r in self.rows}
        self.snapshots = queue.Queue()
        self._on_snapshot = on_snapshot or self.snapshots.put
        self._command_timeout = command_timeout
        self._watched = set()
        self._forced = {}
        self._lock = threading.Lock()
        self._read_lock = threading.Lock()   # the buffers below, shared by the readers
        # The reconstruction of whole cycles from the ring (pump).
        self._pos = 0
        self._values = {}
        self._forced_paths = set()
        self._cycle = None               # [tick, stamp, flags, changes still to come]
        self.lost = 0                    # records the ring overwrote before pump came
        self._buf = (QcRecord * self.READ_CHUNK)()
        self._slots = (QcSlot * max(1, len(self.rows)))()

        def fn(name):
            return ctypes.cast(lib.dll[name], c_void_p).value

        self._get_data = GET_DATA_FN(get_data) if get_data else None
        cfg = QcConfig()
        cfg.abi = ABI_VERSION
        # Cycle records are what pump() rebuilds whole cycles from; a reader
        # of changes alone goes without them, one position per change
        # (and of values alone: a row whose force comes or goes without its
        # value changing is no change to it)
        cfg.flags = RECORD_CYCLES if record_cycles else VALUES_ONLY
        # Paced: the thread looks for each snapshot just after its cycle is
        # due to have handed it over, so the cycle wakes no one (for a
        # thread at a real-time policy, whose look comes on time).
        if paced:
            cfg.flags |= PACED
        cfg.get_data = (ctypes.cast(self._get_data, c_void_p).value if self._get_data
                        else fn("GetDebugData"))
        cfg.free_data = fn("FreeDebugData")
        cfg.register_variable = fn("RegisterDebugVariable")
        cfg.reset_variables = fn("ResetDebugVariables")
        cfg.suspend_debug = fn("suspendDebug")
        cfg.resume_debug = fn("resumeDebug")
        cfg.tick = ctypes.addressof(lib.var("__tick"))
        cfg.current_time = ctypes.addressof(lib.var("__CURRENT_TIME"))
        cfg.stopping = ctypes.addressof(lib.var("PLC_shutdown"))
        self._qc_rows = _qc_rows(self.rows)
        cfg.rows = self._qc_rows
        cfg.row_count = len(self.rows)
        cfg.tick_modulus = lib.greatest_tick_count
        cfg.ring_capacity = ring_capacity
        cfg.queue_capacity = queue_capacity
        cfg.period_ns = lib.period_ns if period_ns is None else period_ns
        cfg.late_block = late_block
        # The thread reads the message counts at each snapshot (wait_logs).
        cfg.log_count = fn("GetLogCount")
        cfg.log_levels = len(LOG_LEVELS)
        self.capacity = ring_capacity or DEFAULT_RING
        error = ctypes.create_string_buffer(256)
        handle = native.qc_create(byref(cfg), error, len(error))
        if not handle:
            raise _CreateError(error.value.decode("utf-8", "replace"))
        self._c = c_void_p(handle)

    def __del__(self):
        # Never waits here: a thread still running is left to the process.
        c = getattr(self, "_c", None)
        try:
            if c and self.native.qc_state(c, None, 0) != STATE_RUNNING:
                self.native.qc_destroy(c)
                self._c = None
        except Exception:                # the interpreter is shutting down
            pass

    # ---- what is watched -----------------------------------------------------------------

    @property
    def layout(self):
        """The watched rows in snapshot order."""
        return [self.table[i] for i in sorted(self._watched)]

    def forced(self):
        return {self.table[i].path: v for i, v in self._forced.items()}

    def _row(self, name):
        row = self.table.find(name)
        if row.type is None:
            raise QuendalError(f"row {row.index} ({row.path}) has no type and cannot be watched")
        if row.index not in self._declared:
            raise QuendalError(f"{row.path} is not among the rows this collector was opened for")
        return row

    def watch(self, *names):
        rows = [self._row(n) for n in names]
        if rows:
            self._change([QcOp(OP_WATCH, r.index) for r in rows])
        self._watched.update(r.index for r in rows)

    def force(self, name, value):
        """Force a row to a value: a typed value, or a text as a user writes
        it (16#FFFF, TRUE, T#5s)."""
        row = self._row(name)
        if isinstance(value, str):
            value = iectypes.parse_value(row.type, value)
        data = iectypes.encode(row.type, value)
        op = QcOp(OP_FORCE, row.index)
        ctypes.memmove(op.bytes, data, len(data))
        self._change([op])
        self._watched.add(row.index)
        self._forced[row.index] = value

    def release(self):
        """Lift every force and keep watching the rows that were watched."""
        self._change([QcOp(OP_RELEASE_ALL, 0)])
        self._forced.clear()

    def submit(self, ops):
        """Queue QcOps as one batch without waiting; its id (batch_status)."""
        arr = (QcOp * len(ops))(*ops)
        bid = c_uint64()
        rc = self.native.qc_submit(self._c, arr, len(ops), byref(bid))
        if rc == EFULL:
            raise QuendalError("the collector's command queue is full: changes come faster than "
                               "the cycles that apply them")
        if rc == EDIED:
            raise QuendalError(f"the collector died: {self.died}")
        if rc != OK:
            raise QuendalError(f"the collector refused the change: {_error(self.native, rc)}")
        return bid.value

    def batch_status(self, batch_id):
        return self.native.qc_batch_status(self._c, batch_id)

    def _change(self, ops):
        bid = self.submit(ops)
        limit = self._command_timeout or max(2.0, 10 * self.lib.period_ns / 1e9)
        end = time.monotonic() + limit
        while True:
            st = self.batch_status(bid)
            if st == BATCH_APPLIED:
                return
            if st == BATCH_FAILED:
                raise QuendalError("the library stopped before the change was applied")
            if time.monotonic() > end:
                raise QuendalError(f"no snapshot came within {limit:g} s to apply the change "
                                   "at; is the library running?")
            time.sleep(0.0005)

    # ---- on and off ----------------------------------------------------------------------

    def start(self):
        """Switch debugging on and start collecting."""
        with self._lock:
            if self.state[0] == "running":
                return
            if not self.lib.running:
                raise QuendalError("start the library before the debug session")
            rc = self.native.qc_start(self._c)
            if rc != OK:
                raise QuendalError(f"the collector did not start: {_error(self.native, rc)}"
                                   + (f" ({self.died})" if self.died else ""))

    def pace_behind(self, guard_priority):
        """Before start, for a paced session whose thread will start one
        below the cycle thread on its CPU: look for each snapshot just as
        the cycle runs (one wake for both), with a guard at guard_priority
        that lifts the thread above a cycle running past its period."""
        rc = self.native.qc_pace_behind(self._c, int(guard_priority))
        if rc != OK:
            raise QuendalError(f"the collector cannot pace behind the cycle: "
                               f"{_error(self.native, rc)}")

    def unpace(self, timeout=1.0):
        """Before the library's stop, for a paced session: the thread waits
        in the library for every snapshot from now on, the last cycle's
        and the wake-up at the stop among them (one asleep between two
        looks would find the library's semaphores gone)."""
        self.native.qc_unpace(self._c, int(timeout * 1000))

    def wait_logs(self, timeout=1.0):
        """Wait up to `timeout` seconds for the library's messages to move
        on from where they were at the last True: True once they moved (at
        the first snapshot for messages from before it), False if not,
        None while the thread is not running (it ending wakes the wait):
        then it cannot tell, and the caller looks for itself.  The
        interpreter's lock is free meanwhile.  One waiting thread at a time."""
        rc = self.native.qc_wait_logs(self._c, max(0, int(timeout * 1000)))
        if rc == OK:
            return True
        if rc == ETIMEDOUT:
            return False
        return None

    def close(self, timeout=5.0):
        """Switch debugging off (at the next snapshot), end the collector's
        thread and hand on what it collected up to then."""
        self.native.qc_stop(self._c, int(timeout * 1000))
        self.pump()

    # ---- figures -------------------------------------------------------------------------

    def counters(self):
        k = QcCounters()
        self.native.qc_get_counters(self._c, byref(k))
        return {name: getattr(k, name) for name, _ in QcCounters._fields_}

    @property
    def received(self):
        return self.counters()["snapshots"]

    @property
    def mismatched(self):
        return self.counters()["mismatched"]

    @property
    def missed(self):
        return self.counters()["missed"]

    @property
    def state(self):
        """(state name, reason); the reason says why it died."""
        why = ctypes.create_string_buffer(256)
        st = self.native.qc_state(self._c, why, len(why))
        return STATES.get(st, str(st)), why.value.decode("utf-8", "replace")

    @property
    def died(self):
        """Why the collector's thread died, or None."""
        name, why = self.state
        return (why or "it ended on its own") if name == "died" else None

    # ---- reading ---------------------------------------------------------------------------

    def _read(self, pos):
        """(records as tuples of _RECORD, next, lost) from pos on."""
        res = QcReadResult()
        with self._read_lock:
            n = self.native.qc_read(self._c, pos, self._buf, self.READ_CHUNK, byref(res))
            if n < 0:
                raise QuendalError(f"reading the collector's ring at {pos}: "
                                   f"{_error(self.native, n)}")
            raw = ctypes.string_at(ctypes.addressof(self._buf), n * _RECORD.size)
        return list(_RECORD.iter_unpack(raw)), res.next, res.lost

    def _typed(self, type_code, raw):
        return _DECODERS[type_code](raw)

    def changes(self, seq=0):
        """(changes from ring position seq on, next position, lost): the
        change records as Change tuples, the cycle records left out."""
        records, nxt, lost = self._read(seq)
        out = []
        for pos, stamp, tick, row, code, flags, value, prev in records:
            if flags & F_CYCLE:
                continue
            # Unstamped, the stamp is the collector's estimate (0 if none).
            out.append(Change(pos, tick, stamp if flags & F_STAMPED or stamp else None,
                              self.table[row].path, self._typed(code, value),
                              None if flags & F_FIRST else self._typed(code, prev),
                              bool(flags & F_FORCED)))
        return out, nxt, lost

    def pump(self):
        """Hands every whole cycle collected since the last call to
        on_snapshot, as a Snapshot; returns how many.  A cycle whose records
        the ring overwrote first is left out, and the values of the rows
        that changed in it are unknown until they change again."""
        handed = 0
        with self._lock:
            while True:
                records, nxt, lost = self._read(self._pos)
                if lost:
                    self.lost += lost
                    self._values.clear()
                    self._forced_paths.clear()
                    self._cycle = None
                self._pos = nxt
                for _, stamp, tick, row, code, flags, value, _prev in records:
                    if flags & F_CYCLE:
                        self._cycle = [tick, stamp if flags & F_STAMPED else None, flags,
                                       struct.unpack("=Q", value)[0]]
                    elif self._cycle is not None:
                        path = self.table[row].path
                        if path not in self._values:
                            self._add_row(path)
                        self._values[path] = self._typed(code, value)
                        if flags & F_FORCED:
                            self._forced_paths.add(path)
                        else:
                            self._forced_paths.discard(path)
                        self._cycle[3] -= 1
                    else:
                        continue                 # the rest of a cycle the ring cut
                    if self._cycle[3] == 0:
                        tick_, stamp_, cflags, _ = self._cycle
                        self._cycle = None
                        if not cflags & F_MISMATCH:
                            self._on_snapshot(Snapshot(tick_, stamp_, dict(self._values),
                                                       frozenset(self._forced_paths),
                                                       bool(cflags & F_FINAL)))
                            handed += 1
                if len(records) < self.READ_CHUNK and not lost:
                    return handed

    def _add_row(self, path):
        # Snapshots list their values in row order, as DebugSession's do.
        self._values[path] = None
        order = sorted(self._values, key=lambda p: self.table.find(p).index)
        self._values = {p: self._values[p] for p in order}

    def latest(self):
        """The latest cycle the collector decoded, as a Snapshot; None before
        the first."""
        return self.latest_cycle()[1]

    def latest_head(self):
        """(cycles decoded so far, the time.monotonic_ns() at which the collector
        had the latest; 0 before the first): the latest cycle's header alone,
        one call that copies none of its rows."""
        head = QcLatest()
        rc = self.native.qc_read_latest(self._c, byref(head), None, 0)
        if rc not in (OK, EINVAL):          # EINVAL: the rows did not fit, the header did
            raise QuendalError(f"reading the collector's latest cycle: {_error(self.native, rc)}")
        return head.snapshot, head.received_ns

    def latest_cycle(self, known=None):
        """(cycles decoded so far, the latest as a Snapshot or None, the
        time.monotonic_ns() at which the collector had it).  known: the
        count of the cycle the caller holds already; while that is still
        the latest, it is not decoded again and the Snapshot is None."""
        head = QcLatest()
        with self._read_lock:
            rc = self.native.qc_read_latest(self._c, byref(head), self._slots, len(self._slots))
            if rc == OK and known is not None and head.snapshot == known:
                return known, None, head.received_ns
            raw = ctypes.string_at(ctypes.addressof(self._slots),
                                   min(head.count, len(self._slots)) * _SLOT.size)
        if rc != OK:
            raise QuendalError(f"reading the collector's latest cycle: {_error(self.native, rc)}")
        if head.snapshot == 0:
            return 0, None, 0
        values, forced = {}, set()
        table = self.table
        for row, code, flags, _, value in _SLOT.iter_unpack(raw):
            path = table[row].path
            values[path] = _DECODERS[code](value)
            if flags & F_FORCED:
                forced.add(path)
        return head.snapshot, Snapshot(head.tick, head.stamp_ns if head.flags & F_STAMPED
                                       else (head.stamp_ns or None), values,
                                       frozenset(forced), bool(head.flags & F_FINAL)), \
            head.received_ns
