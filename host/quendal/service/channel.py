"""The local channel: how a front-end that runs as a process of its own (the
OPC UA server, on Node.js) reaches the core without loading the library.

A Unix socket in a folder only the service's user can open (the folder
0700, the socket 0600), newline-delimited JSON both ways.  The front-end
asks, the channel answers; answers carry the request's "id":

    {"op": "hello"}                  -> {"op": "hello", "info": {...}}
        info: what the front-end was configured with (describe())
    {"op": "watch"}                  -> the stream, on this connection:
        {"op": "snapshot", "tick", "stamp_ns": "NS", "values": {path: value}}
        {"op": "changes", "items": [["NS", path, value], ...]}
        every change of the journal from the snapshot on, in order, in
        batches; a reader that fell so far behind that the journal lost
        changes it had not read gets {"op": "lost", "count": N} and a new
        snapshot.
    {"op": "write", "path", "value"} -> {"ok": true}, once the value is in
        force and the changes up to it are sent, or {"error": CODE,
        "message"}: CODE is "not_writable", "out_of_range", "type_mismatch",
        "unknown" (no such row) or "unavailable" (no PLC running, the write
        not applied in time).
    {"op": "stats", ...}             (no answer) the front-end's own figures

Values as JSON: BOOL true/false, numbers as numbers, the 64-bit integer
types and every TIME-like type (as nanoseconds) as decimal strings, since a
JSON reader in JavaScript keeps only 53 bits of a number; so are the cycle
stamps (nanoseconds since 1970), which a 53-bit number would put a
millisecond early now and then."""

import asyncio
import json
import math
import os
import shutil
import sys
import tempfile

from .. import iectypes
from ..errors import QuendalError
from .errors import InputError

BATCH = 4096                 # changes per message at most
WRITE_TIMEOUT = 5.0          # s a write may take to come into force
SHOWN_WITHIN = 4             # snapshots after a write's by which it shows
MAX_LINE = 1 << 20           # the longest request a front-end may send
FLOAT_MAX = 3.4028234663852886e38


def runtime_folder():
    """Where the channel's private folder goes: the service's runtime
    folder under systemd ($RUNTIME_DIRECTORY), the user's ($XDG_RUNTIME_DIR),
    else the system's temporary folder."""
    for var in ("RUNTIME_DIRECTORY", "XDG_RUNTIME_DIR"):
        d = os.environ.get(var, "").split(":")[0]
        if d and os.path.isdir(d) and os.access(d, os.W_OK):
            return d
    return tempfile.gettempdir()


def encoder(row_type):
    """The JSON form of a value of this type."""
    kind = row_type.kind
    if kind == "time":
        return lambda v: str(v.ns)
    if kind in ("int", "bits") and row_type.size == 8:
        return str
    return lambda v: v


class Channel:
    """The channel's server, on the service's event loop."""

    def __init__(self, core, describe, writable, emit, name="channel"):
        self.core, self.describe, self.writable, self.emit = core, describe, writable, emit
        self.name = name
        self.folder = None
        self.path = None
        self.stats = {}                  # the latest figures a front-end sent
        self.lost = 0                    # changes a reader lost to the journal's ring
        self._server = None
        self._conns = set()
        self._enc = {r.path: encoder(r.type) for r in core.table if r.type is not None}
        period = core.period_ns / 1e9
        # how often a stream looks for new changes: half a period, 1 to 5 ms
        self._pause = min(0.005, max(0.001, period / 2))

    async def start(self):
        self.folder = tempfile.mkdtemp(prefix="quendal-", dir=runtime_folder())  # 0700
        self.path = os.path.join(self.folder, f"{self.name}.sock")
        self._server = await asyncio.start_unix_server(self._serve, self.path, limit=MAX_LINE)
        os.chmod(self.path, 0o600)
        return self.path

    async def stop(self):
        if self._server is not None:
            self._server.close()
            for conn in list(self._conns):
                conn.close()
            await self._server.wait_closed()
            self._server = None
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    def close_connections(self):
        for conn in list(self._conns):
            conn.close()

    async def _serve(self, reader, writer):
        conn = _Conn(self, writer)
        self._conns.add(conn)
        try:
            while True:
                try:
                    line = await reader.readline()
                except (asyncio.LimitOverrunError, ValueError):
                    self.emit(f"{self.name}: closed a connection: a request over "
                              f"{MAX_LINE} bytes", sys.stderr)
                    break
                except ConnectionError:
                    break
                if not line:
                    break
                try:
                    msg = json.loads(line)
                    if not isinstance(msg, dict):
                        raise ValueError("not an object")
                except (ValueError, RecursionError) as e:   # nested past the parser's depth
                    await conn.send({"error": "bad_request", "message": f"not a JSON object: {e}"})
                    continue
                conn.handle(msg)
        finally:
            conn.close()
            self._conns.discard(conn)

    # ---- writes ----------------------------------------------------------------------

    def check(self, path, value):
        """(row path, typed value) of a front-end's write, or raise _Refused."""
        core = self.core
        try:
            row = core.row(path)
        except InputError as e:
            raise _Refused("unknown", str(e)) from None
        if row.path not in self.writable:
            raise _Refused("not_writable", f"{row.path} is not writable here")
        t = row.type
        kind = t.kind
        if kind in ("int", "bits", "time") and isinstance(value, str):
            try:
                value = int(value)
            except ValueError:
                raise _Refused("type_mismatch", f"{row.path} is {t.name}: "
                               f"{value!r} is not a whole number") from None
        if isinstance(value, bool) != (kind == "bool") or \
                (kind != "string" and not isinstance(value, (bool, int, float))) or \
                (kind == "string" and not isinstance(value, str)):
            raise _Refused("type_mismatch", f"{row.path} is {t.name}: cannot take "
                           f"{type(value).__name__} {value!r}")
        if kind in ("int", "bits"):
            if isinstance(value, float):
                if not value.is_integer():
                    raise _Refused("type_mismatch", f"{row.path} is {t.name}: "
                                   f"{value!r} is not a whole number")
                value = int(value)
            if not t.low <= value <= t.high:
                raise _Refused("out_of_range", f"{value} is out of range for {row.path} "
                               f"({t.name}, {t.low} to {t.high})")
        elif kind == "real":
            # a whole number past a double's range is refused, not rounded to infinity
            if isinstance(value, int) and abs(value) > sys.float_info.max or \
                    t.name == "REAL" and math.isfinite(value) and abs(value) > FLOAT_MAX:
                raise _Refused("out_of_range", f"{value} is out of range for {row.path} ({t.name})")
            value = float(value)
        elif kind == "time":
            if isinstance(value, float):
                if not math.isfinite(value):
                    raise _Refused("type_mismatch", f"{row.path} is {t.name}: "
                                   f"{value!r} is not a whole number of nanoseconds")
                value = round(value)
            v = iectypes.Time.from_ns(value)
            if not -2**31 <= v.sec < 2**31:
                raise _Refused("out_of_range", f"{value} ns is out of range for {row.path} "
                               f"({t.name}: seconds must fit 32 bits)")
            value = v
        elif kind == "string":
            try:
                iectypes.encode(t, value)
            except QuendalError as e:
                raise _Refused("out_of_range", f"{row.path}: {e}") from None
        return row.path, value

    async def write(self, path, value):
        """Apply a write through the field layer; returns once it is in force
        and the latest snapshot shows it (or, under an operator's force,
        surely after it came into a cycle)."""
        core = self.core
        path, value = self.check(path, value)
        snap = core.latest
        if snap is None:
            raise _Refused("unavailable", "the PLC has not sent its first values yet")
        try:
            fut = core.write_field(path, value)
        except InputError as e:
            raise _Refused("type_mismatch", str(e)) from None
        except QuendalError as e:
            raise _Refused("unavailable", str(e)) from None

        async def in_force():
            # shielded: a timeout must not cancel the core's future, which
            # its reader thread completes
            await asyncio.shield(asyncio.wrap_future(fut))
            pause = self._pause
            while True:
                now = core.latest
                if now.seq >= snap.seq + SHOWN_WITHIN:
                    return
                if now.seq > snap.seq and now.values.get(path) == value:
                    return
                await asyncio.sleep(pause)
        try:
            await asyncio.wait_for(in_force(), WRITE_TIMEOUT)
        except asyncio.TimeoutError:
            raise _Refused("unavailable", f"the write of {path} did not come into force "
                           f"within {WRITE_TIMEOUT:g} s") from None
        except InputError as e:
            raise _Refused("type_mismatch", str(e)) from None
        except QuendalError as e:
            raise _Refused("unavailable", str(e)) from None


class _Refused(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


class _Conn:
    """One front-end connection: its requests, its stream, its sends in order."""

    def __init__(self, channel, writer):
        self.ch, self.writer = channel, writer
        self.lock = asyncio.Lock()        # one message at a time, stream and answers in order
        self.tasks = set()
        self.watching = None              # the stream's task
        self.seq = None                   # the next journal position to send
        self.closed = False

    def close(self):
        if self.closed:
            return
        self.closed = True
        for t in list(self.tasks):
            t.cancel()
        self.writer.close()

    def _spawn(self, coro):
        async def guarded():
            try:
                await coro
            except (ConnectionError, OSError):
                self.close()              # the front-end went away
        t = asyncio.ensure_future(guarded())
        self.tasks.add(t)
        t.add_done_callback(self.tasks.discard)
        return t

    async def send(self, msg):
        async with self.lock:
            await self._send_locked(msg)

    async def _send_locked(self, msg):
        if self.closed:
            return
        self.writer.write(json.dumps(msg, separators=(",", ":")).encode() + b"\n")
        await self.writer.drain()

    def handle(self, msg):
        op, rid = msg.get("op"), msg.get("id")
        if op == "hello":
            self._spawn(self.send({"id": rid, "op": "hello", "info": self.ch.describe()}))
        elif op == "watch":
            if self.watching is None:
                self.watching = self._spawn(self._stream())
        elif op == "write":
            self._spawn(self._write(rid, msg.get("path"), msg.get("value")))
        elif op == "stats":
            self.ch.stats = {k: v for k, v in msg.items() if k != "op"}
        else:
            self._spawn(self.send({"id": rid, "error": "bad_request",
                                   "message": f"unknown op {op!r}"}))

    async def _write(self, rid, path, value):
        try:
            if not isinstance(path, str):
                raise _Refused("unknown", "a write names its row by path")
            await self.ch.write(path, value)
        except _Refused as e:
            await self.send({"id": rid, "error": e.code, "message": str(e)})
            return
        # the changes up to the write go out before its answer
        async with self.lock:
            if self.seq is not None:
                await self._pump_locked()
            await self._send_locked({"id": rid, "ok": True})

    async def _snapshot_locked(self):
        core = self.ch.core
        while core.latest is None:
            await asyncio.sleep(self.ch._pause)
        # the position first: changes published in between are in the
        # snapshot too, and the stream skips them by their stamp
        seq = core.journal.next
        snap = core.latest
        enc = self.ch._enc
        await self._send_locked({"op": "snapshot", "tick": snap.tick, "stamp_ns": str(snap.stamp_ns),
                                 "values": {p: enc[p](v) for p, v in snap.values.items()}})
        self.seq, self.skip_until = seq, snap.stamp_ns

    async def _pump_locked(self):
        """Send the journal's changes from self.seq on; True if any were."""
        journal, enc = self.ch.core.journal, self.ch._enc
        sent = False
        while True:
            items, nxt, lost = journal.since(self.seq, BATCH)
            if lost:
                self.ch.lost += lost
                await self._send_locked({"op": "lost", "count": lost})
                await self._snapshot_locked()
                continue
            if not items:
                return sent
            skip = self.skip_until
            out = [[str(c.stamp_ns), c.path, enc[c.path](c.value)] for c in items
                   if skip is None or c.stamp_ns > skip]
            self.skip_until = None if items[-1].stamp_ns > (skip or 0) else skip
            self.seq = nxt
            if out:
                await self._send_locked({"op": "changes", "items": out})
                sent = True

    async def _stream(self):
        async with self.lock:
            await self._snapshot_locked()
        pause = self.ch._pause
        while not self.closed:
            async with self.lock:
                await self._pump_locked()
            await asyncio.sleep(pause)
