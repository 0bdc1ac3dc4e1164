"""A debug session: watch and force variables by path, collect the library's
snapshots on a reader thread and decode them into typed values.

A snapshot carries no layout of its own: it is the watched rows' values in
ascending row order, so it can only be read with the list of rows that was
watched when the cycle filled it.  The session therefore changes what is
watched or forced only at moments when no snapshot can be filled or be on
its way: before debugging is switched on, or on the reader thread while it
holds a snapshot (the library does not refill a buffer the host holds).
Every snapshot after such a change has the new layout, every one before it
the old, and the reader decodes each with the right one.  Debugging is
switched off on the reader thread too, while it holds a snapshot, so that no
snapshot is left behind announced but uncollected."""

import concurrent.futures
import ctypes
import queue
import struct
import threading
from ctypes import byref, c_uint32, c_void_p
from typing import NamedTuple, Optional

from . import iectypes
from .errors import QuendalError


class Snapshot(NamedTuple):
    tick: int                    # cycle number the library gave the snapshot
    stamp_ns: Optional[int]      # that cycle's start (ns since 1970), None if unsure
    values: dict                 # path -> typed value
    forced: frozenset            # paths of forced rows
    final: bool = False          # collected after the stop began: the last
                                 # cycle runs at once, off the timer's grid


class _Command:
    def __init__(self, action):
        self.action = action
        self.done = threading.Event()
        self.error = None


class DebugSession:
    """Watches and forces rows of one library; one session at a time."""

    def __init__(self, lib, table, on_snapshot=None, command_timeout=None):
        self.lib = lib
        self.table = table
        self.snapshots = queue.Queue()
        self._on_snapshot = on_snapshot or self.snapshots.put
        self._watched = set()        # row indices with CELL_DEBUG
        self._forced = {}            # row index -> value
        self._commands = []
        self._lock = threading.Lock()
        self._reader = None
        self._on = False
        self._command_timeout = command_timeout
        self.mismatched = 0          # snapshots whose size did not fit the rows
        self.received = 0
        if lib.running and lib.var("__DEBUG").value:
            raise QuendalError("debugging is already on: another debug session is open")
        # Start from a clean table: nothing watched or forced.
        lib.fn("ResetDebugVariables")()

    # ---- what is watched ---------------------------------------------------------

    @property
    def layout(self):
        """The watched rows in snapshot order."""
        return [self.table[i] for i in sorted(self._watched)]

    def watch(self, *names):
        rows = [self._row(n) for n in names]
        self._change(lambda: self._do_watch(rows))

    def force(self, name, value):
        """Force a row to a value: a typed value, or a text as a user writes
        it (16#FFFF, TRUE, T#5s; for a STRING row the text itself)."""
        row = self._row(name)
        if isinstance(value, str) and row.type.kind != "string":
            value = iectypes.parse_value(row.type, value)
        data = iectypes.encode(row.type, value)
        self._change(lambda: self._do_force(row, value, data))

    def release(self):
        """Lift every force (the library releases all rows at once) and keep
        watching the rows that were watched."""
        self._change(self._do_release)

    def forced(self):
        return {self.table[i].path: v for i, v in self._forced.items()}

    def submit(self, action):
        """Run action() on the reader thread while it holds a snapshot (at once
        while debugging is off) without waiting for it: returns a Future, done
        once the action ran, with its exception if it raised one.  The action
        may call set_forces(); the reader goes on whatever it raises."""
        fut = concurrent.futures.Future()

        def run():
            try:
                action()
            except Exception as e:
                _settle(fut.set_exception, e)
                return
            _settle(fut.set_result, None)
        with self._lock:
            if self._on:
                self._commands.append(_Command(run))
                return fut
        run()
        return fut

    def submit_forces(self, forced):
        """set_forces(forced) at the next snapshot, without waiting: a Future."""
        return self.submit(lambda: self.set_forces(forced))

    def set_forces(self, forced):
        """Make the library's forces exactly `forced` (path -> typed value),
        keeping every watched row watched.  Only on the reader thread (from an
        action given to submit()) or while debugging is off.  The library only
        releases all rows at once, so when a forced row is to be freed every
        force is reset and the held ones are forced again in the same step;
        otherwise only rows whose value changes are forced."""
        rows = [(self._row(p), v) for p, v in forced.items()]
        data = [iectypes.encode(row.type, v) for row, v in rows]
        held = {row.index for row, _ in rows}
        if any(i not in held for i in self._forced):
            self._do_release()
        for (row, value), d in zip(rows, data):
            if row.index not in self._forced or self._forced[row.index] != value:
                self._do_force(row, value, d)

    def _row(self, name):
        row = self.table.find(name)
        if row.type is None:
            raise QuendalError(f"row {row.index} ({row.path}) has no type and cannot be watched")
        return row

    def _do_watch(self, rows):
        for row in rows:
            self.lib.fn("RegisterDebugVariable")(row.index, None)
            self._watched.add(row.index)

    def _do_force(self, row, value, data):
        buf = ctypes.create_string_buffer(data, len(data))
        self.lib.fn("RegisterDebugVariable")(row.index, ctypes.cast(buf, c_void_p))
        self._watched.add(row.index)
        self._forced[row.index] = value

    def _do_release(self):
        self.lib.fn("ResetDebugVariables")()
        self._forced.clear()
        for i in sorted(self._watched):
            self.lib.fn("RegisterDebugVariable")(i, None)

    def _change(self, action):
        with self._lock:
            if not self._on:
                action()
                return
            cmd = _Command(action)
            self._commands.append(cmd)
        self._await(cmd)

    def _await(self, cmd):
        limit = self._command_timeout or max(2.0, 10 * self.lib.period_ns / 1e9)
        if not cmd.done.wait(limit):
            with self._lock:
                queued = cmd in self._commands
                if queued:
                    self._commands.remove(cmd)
            if queued:
                raise QuendalError(f"no snapshot came within {limit:g} s to apply the "
                                   "change at; is the library running?")
            cmd.done.wait()                  # the reader has it in hand
        if cmd.error:
            raise cmd.error

    # ---- on and off ----------------------------------------------------------------

    def start(self):
        """Switch debugging on and start collecting snapshots."""
        with self._lock:
            if self._on:
                return
            if not self.lib.running:
                raise QuendalError("start the library before the debug session")
            # The start's initialisation rewrote every value, forced ones
            # included: force them again before the first snapshot.
            for i, value in list(self._forced.items()):
                row = self.table[i]
                self._do_force(row, value, iectypes.encode(row.type, value))
            self.lib.fn("resumeDebug")()
            self._on = True
            self._reader = threading.Thread(target=self._read, name="quendal-debug",
                                            daemon=True)
            self._reader.start()

    def close(self, timeout=5.0):
        """Switch debugging off and end the reader."""
        with self._lock:
            reader, on = self._reader, self._on
        if reader is None:
            return
        if on and self.lib.running and reader.is_alive():
            cmd = _Command(self._off)
            with self._lock:
                self._commands.append(cmd)
            try:
                self._await(cmd)
            except QuendalError:
                pass                 # the reader ended with the library
        reader.join(timeout)
        with self._lock:
            self._on = False
            self._reader = None
        # Debugging is off now; later changes apply at once.

    def _off(self):
        self.lib.fn("suspendDebug")(1)
        raise _ReaderDone()

    # ---- the reader ----------------------------------------------------------------

    def _stamp(self, tick):
        """The cycle's start time, if the cycle counter still shows the
        snapshot's cycle after it was read."""
        sec, nsec = self.lib.current_time
        if self.lib.tick != tick:
            return None
        return sec * 1_000_000_000 + nsec

    _decoder = None                  # (layout's row indices, its decoder)

    def decode(self, data, layout):
        """Values of a snapshot read with a list of rows; None if the bytes do
        not fit them.  The decoder is made once per layout."""
        key = tuple(r.index for r in layout)
        if self._decoder is None or self._decoder[0] != key:
            self._decoder = (key, snapshot_decoder(layout))
        return self._decoder[1](data)

    def _read(self):
        _name_thread(b"quendal-debug")
        get, free = self.lib.fn("GetDebugData"), self.lib.fn("FreeDebugData")
        tick, size, buf = c_uint32(), c_uint32(), c_void_p()
        done = False
        while not done:
            if get(byref(tick), byref(size), byref(buf)) != 0:
                break                            # the wait failed: the library stopped
            if self.lib.stopping and size.value == 0:
                free()
                break                            # the wake-up at stop, not a snapshot
            stamp = self._stamp(tick.value)
            data = ctypes.string_at(buf.value, size.value) if size.value else b""
            layout = self.layout
            forced = frozenset(self.table[i].path for i in self._forced)
            with self._lock:
                commands, self._commands = self._commands, []
            for cmd in commands:
                try:
                    cmd.action()
                except _ReaderDone:
                    done = True
                except QuendalError as e:
                    cmd.error = e
                cmd.done.set()
            # The library fills the next snapshot only once this one is
            # handed back: decode the copy afterwards, so that a cycle
            # resolution host keeps up.
            free()
            values = self.decode(data, layout)
            self.received += 1
            if values is None:
                self.mismatched += 1
            else:
                self._on_snapshot(Snapshot(tick.value, stamp, values, forced,
                                           self.lib.stopping))
        with self._lock:
            for cmd in self._commands:
                cmd.error = QuendalError("the library stopped before the change was applied")
                cmd.done.set()
            self._commands = []
            # Off, or the library stopped (it starts the next run with
            # debugging off): from here on changes apply at once.
            self._on = False


class _ReaderDone(Exception):
    """Raised by the switch-off command to end the reader."""


def _name_thread(name):
    """The OS's name of the calling thread (Linux), so that a look at the
    process's threads tells the reader apart; elsewhere nothing."""
    try:
        ctypes.CDLL(None).prctl(15, name[:15], 0, 0, 0)      # PR_SET_NAME
    except (OSError, AttributeError):
        pass


def _settle(setter, value):
    """Complete a change's future on the reader thread.  A waiter that gave
    up may have cancelled it; the change stands all the same, and the reader
    must not die of it (it would leave the library's snapshot buffer held)."""
    try:
        setter(value)
    except concurrent.futures.InvalidStateError:
        pass


def snapshot_decoder(layout):
    """A function from a snapshot's bytes to {path: typed value} for this list
    of rows (None where the bytes do not fit).  Without a STRING row, whose
    length varies, the whole snapshot is one struct unpack."""
    if any(row.type.kind == "string" for row in layout):
        return lambda data: _decode_rows(data, layout)
    fmt, steps = "=", []
    for row in layout:
        fmt += row.type.fmt
        steps.append((row.path, row.type.kind, len(row.type.fmt)))
    st = struct.Struct(fmt)
    Time = iectypes.Time

    def unpack(data):
        if len(data) != st.size:
            return None
        raw, out, i = st.unpack(data), {}, 0
        for path, kind, n in steps:
            if kind == "bool":
                out[path] = raw[i] != 0
            elif kind == "time":
                out[path] = Time(raw[i], raw[i + 1])
            else:
                out[path] = raw[i]
            i += n
        return out
    return unpack


def _decode_rows(data, layout):
    values, pos = {}, 0
    for row in layout:
        n = iectypes.snapshot_length(row.type, data, pos)
        if pos + n > len(data):
            return None
        values[row.path] = iectypes.decode(row.type, data[pos:pos + n])
        pos += n
    return values if pos == len(data) else None
