"""The live WebSocket (/api/live): each client subscribes to rows and gets,
at most about 20 times a second, one frame with every change of those rows
since its last frame, each with its tick, so a pulse of one cycle is never
lost between two frames.

Every client reads the core's change journal through its own cursor at its
own pace; nothing is queued per client beyond that cursor.  A client that
reads slowly therefore gets merged frames (everything since its last one),
and one that falls too far behind the journal, or whose socket takes no data
for SEND_TIMEOUT_S, is dropped: the cycle, the reader thread, the Modbus
server and the other clients never wait for it.

Client -> server (text frames, JSON):
    {"subscribe": ["IN_1", "OUT_1"]}       or "*" for every row; replaces the set
    {"subscribe": [...], "since": N}       replay from journal position N first
Server -> client:
    {"type": "subscribed", ...}            the set, and the current values
    {"type": "changes", ...}               the changes since the last frame
    {"error": "...", "status": 400}        a message the server could not use
"""

import asyncio
import json
import math
import sys
import traceback

from .. import metrics
from ..errors import InputError
from .frames import Frames
from ..journal import CHUNK, tick_after
from ..wire import dumps, json_value
from .api import input_status

FRAME_INTERVAL_S = 0.05       # at most about 20 frames a second
KEEPALIVE_S = 1.0             # an empty frame (tick only) at least this often
SEND_TIMEOUT_S = 5.0          # a socket that takes no frame for this long is dropped
MAX_SCAN = 5_000              # journal changes one frame looks at (catching up takes several)
MAX_MESSAGE = 64 * 1024
OUTBOX = 16                   # replies to client messages waiting to be sent


class Dropped(Exception):
    """A client the service closes; args: (close code, reason)."""


def drop(code, reason, why):
    """The Dropped to raise, counted at the decision (the socket may well
    report its end before the sender does)."""
    metrics.WS_DROPPED.labels(why).inc()
    return Dropped(code, reason)


class Client:
    def __init__(self, ws, core, abort=None, frames=None):
        self.ws = ws
        self.core = core
        self.abort = abort           # cuts the connection off
        self.frames_made = frames    # the frames shared with the other clients
        self.paths = None            # subscribed rows (None: not subscribed yet)
        self.rows = None             # "*" or the set of paths: the frame's key
        self.cursor = 0              # next journal position to read
        self.after_tick = None       # skip leading changes of cycles up to this tick
        self.request = None          # a subscription waiting for the sender
        self.outbox = []
        self.wake = asyncio.Event()
        self.frames = 0

    # -- messages from the client (the receive loop)

    def on_message(self, text):
        try:
            msg = json.loads(text, parse_constant=_reject)
        except (ValueError, RecursionError) as e:
            return self._reply_error(400, f"not valid JSON: {e}")
        if not isinstance(msg, dict) or "subscribe" not in msg:
            return self._reply_error(400, 'send {"subscribe": ["PATH", ...]} or '
                                          '{"subscribe": "*"}')
        try:
            self.request = self._subscription(msg)
        except InputError as e:
            return self._reply_error(input_status(e), str(e))
        self.wake.set()

    def _subscription(self, msg):
        unknown = sorted(set(msg) - {"subscribe", "since"})
        if unknown:
            raise InputError(f"unknown field {unknown[0]!r} (a subscription takes subscribe "
                             "and since)")
        want, since = msg["subscribe"], msg.get("since")
        if want == "*":
            paths, rows = [r.path for r in self.core.table if r.type is not None], "*"
        elif isinstance(want, list) and all(isinstance(p, str) for p in want):
            paths = list(dict.fromkeys(self.core.row(p).path for p in want))
            rows = frozenset(paths)
        else:
            raise InputError('subscribe takes a list of paths or "*"')
        if since is not None:
            if isinstance(since, bool) or not isinstance(since, int) or since < 0:
                raise InputError("since must be a journal position (a whole number >= 0)")
            if since > self.core.journal.next:
                raise InputError(f"since {since} is beyond the journal's end "
                                 f"({self.core.journal.next})")
        return paths, since, rows

    def _reply_error(self, status, message):
        if len(self.outbox) >= OUTBOX:
            raise drop(1008, "too many messages without reading the replies", "flood")
        self.outbox.append({"error": message, "status": status})
        self.wake.set()

    # -- the sender task

    async def run(self):
        loop = asyncio.get_running_loop()
        next_frame = loop.time()
        last_sent = 0.0
        while not self.ws.closed:
            if not self.wake.is_set():
                timeout = None if self.paths is None else max(0.0, next_frame - loop.time())
                try:
                    await asyncio.wait_for(self.wake.wait(), timeout)
                except asyncio.TimeoutError:
                    pass
            self.wake.clear()
            while self.outbox:
                await self._send(self.outbox.pop(0))
            if self.request is not None:
                await self._send(self._subscribe(*self.request))
                self.request = None
            now = loop.time()
            if self.paths is None or now < next_frame:
                continue
            # Frames on a grid shared by all clients, so that those in step
            # share each frame.
            next_frame = (math.floor(now / FRAME_INTERVAL_S) + 1) * FRAME_INTERVAL_S
            text, count = self._frame(now)
            self._check_lag()
            if count or now - last_sent >= KEEPALIVE_S:
                await self._send(text)
                last_sent = now

    def _frame(self, now):
        """(JSON text, changes in it) of the next frame."""
        if self.after_tick is None and self.frames_made is not None:
            got = self.frames_made.frame(self.rows, self.paths, self.cursor, now, MAX_SCAN)
            if got is not None:
                text, self.cursor, count = got
                return text, count
        frame = self._collect()
        return dumps(frame), len(frame["changes"])

    def _check_lag(self):
        journal = self.core.journal
        if journal.next - self.cursor > journal.size // 2:
            raise drop(1013, "too slow: fell behind the change journal", "behind")

    def _subscribe(self, paths, since, rows):
        core = self.core
        self.paths, self.rows = set(paths), rows
        out = {"type": "subscribed", "paths": paths}
        if since is not None:
            self.cursor, self.after_tick = since, None
            out["seq"] = since
            return out
        # The cursor is read before the values: changes the journal gets in
        # between belong to cycles up to the values' tick (skipped) or later.
        self.cursor = core.journal.next
        latest = core.latest
        if latest is None:
            self.cursor, self.after_tick = 0, None     # the first cycle's values come as changes
        else:
            self.after_tick = latest.tick
            out.update(tick=latest.tick, stamp_ns=latest.stamp_ns,
                       values={p: json_value(latest.values[p]) for p in paths
                               if p in latest.values})
        out["seq"] = self.cursor
        return out

    def _collect(self):
        """The frame of the changes since the cursor."""
        journal, paths, modulus = self.core.journal, self.paths, self.core.modulus
        out, scanned = [], 0
        while scanned < MAX_SCAN:
            chunk, nxt, lost = journal.since(self.cursor, limit=CHUNK)
            if lost:
                raise drop(1013, f"too slow: {lost} changes went by unread", "behind")
            self.cursor = nxt
            scanned += len(chunk)
            for c in chunk:
                if self.after_tick is not None:
                    if not tick_after(c.tick, self.after_tick, modulus):
                        continue
                    self.after_tick = None
                if c.path in paths:
                    out.append([c.tick, c.path, json_value(c.value), c.stamp_ns])
            if len(chunk) < CHUNK:
                break
        latest = self.core.latest
        frame = {"type": "changes", "seq": self.cursor, "changes": out}
        if latest is not None:
            frame["tick"], frame["stamp_ns"] = latest.tick, latest.stamp_ns
        return frame

    async def _send(self, data):
        """One frame out.  A socket that takes nothing for SEND_TIMEOUT_S is cut
        off (a close frame would only queue behind the frames it does not take)."""
        text = data if isinstance(data, str) else dumps(data)
        send = asyncio.ensure_future(self.ws.send_str(text))
        done, _ = await asyncio.wait({send}, timeout=SEND_TIMEOUT_S)
        if not done:
            dropped = drop(1013, f"too slow: no frame taken for {SEND_TIMEOUT_S:g} s",
                           "send_timeout")
            if self.abort is not None:
                self.abort()
            await asyncio.wait({send}, timeout=1.0)
            if send.done() and not send.cancelled():
                send.exception()             # the reset it ended with: expected here
            else:
                send.cancel()
            raise dropped
        send.result()
        self.frames += 1


def _reject(name):
    raise ValueError(f"{name} is not JSON")


class LiveHub:
    """The connected clients and their limit."""

    def __init__(self, core, max_clients):
        self.core = core
        self.max_clients = max_clients
        self.clients = set()
        self.pending = 0             # admitted, handshake under way
        self.closing = False
        self._stopping = asyncio.Event()
        self.frames = Frames(core, FRAME_INTERVAL_S)

    @property
    def count(self):
        return len(self.clients)

    def admit(self):
        """Reserve a place for one more client: None, or why it is refused.
        The place is taken before any await, so the limit holds however many
        handshakes run at once; serve() or release() gives it back."""
        if self.closing:
            return "the service is stopping"
        if len(self.clients) + self.pending >= self.max_clients:
            return f"too many live clients (the limit is {self.max_clients})"
        self.pending += 1
        return None

    def release(self):
        self.pending -= 1

    async def serve(self, request, ws):
        """Run one admitted client from the handshake to its end."""
        transport = request.transport
        client = Client(ws, self.core, transport.abort if transport is not None else None,
                        self.frames)
        self.pending -= 1
        self.clients.add(client)
        metrics.WS_CLIENTS.set(len(self.clients))
        sender = asyncio.create_task(client.run())
        try:
            await self._receive(client, ws, sender)
        finally:
            sender.cancel()
            await asyncio.gather(sender, return_exceptions=True)
            self.clients.discard(client)
            metrics.WS_CLIENTS.set(len(self.clients))
        return ws

    async def _receive(self, client, ws, sender):
        """Take the client's messages until it leaves, its sender ends or the
        service stops; then close with the reason."""
        end = None                           # (code, reason) to close with
        receiving = asyncio.ensure_future(ws.receive())
        stopping = asyncio.ensure_future(self._stopping.wait())
        try:
            while end is None:
                done, _ = await asyncio.wait({receiving, sender, stopping},
                                             return_when=asyncio.FIRST_COMPLETED)
                if stopping in done:
                    end = (1001, "service stopping")
                elif sender in done:
                    end = self._sender_end(sender)
                    if end is None:
                        return
                else:
                    if not self._take(client, receiving.result()):
                        return               # the client closed, or the socket failed
                    receiving = asyncio.ensure_future(ws.receive())
        except Dropped as d:
            end = d.args
        finally:
            # No receive may be pending at the close: aiohttp would then not
            # wait for the client's own close frame.
            for f in (receiving, stopping):
                f.cancel()
            await asyncio.gather(receiving, stopping, return_exceptions=True)
        await self._close(ws, *end)

    @staticmethod
    def _take(client, msg):
        """Hand one message to the client; False once the socket is done."""
        from aiohttp import WSMsgType
        if msg.type == WSMsgType.TEXT:
            client.on_message(msg.data)
        elif msg.type == WSMsgType.BINARY:
            client._reply_error(400, "send text frames of JSON")
        else:                                # close, closing, error
            return False
        return True

    @staticmethod
    def _sender_end(sender):
        err = sender.exception() if not sender.cancelled() else None
        if isinstance(err, Dropped):
            return err.args
        if err is not None and not isinstance(err, (ConnectionError, RuntimeError)):
            # A fault of ours: this client ends, the others go on.
            traceback.print_exception(err, file=sys.stderr)
            return (1011, "internal error")
        return None

    async def _close(self, ws, code, reason):
        try:
            await asyncio.wait_for(ws.close(code=code, message=reason.encode()), 3.0)
        except (asyncio.TimeoutError, ConnectionError, RuntimeError):
            pass

    async def close_all(self):
        """Close every client with 1001, each from its own handler."""
        self.closing = True
        self._stopping.set()
        end = asyncio.get_running_loop().time() + 3.0
        while self.clients and asyncio.get_running_loop().time() < end:
            await asyncio.sleep(0.01)
