"""Limits that keep the HTTP front-end reachable when clients are slow, many
or rude: a cap on open connections and one per client address (past either,
a connection waiting on its client makes room, see Limits), a time limit
for a request's head and one for its body, WebSocket frames from clients
masked, and a client that drops its connection mid-request counted and
noted in one line per ten seconds at most, never a traceback per
connection.

aiohttp's protocol (web_protocol.RequestHandler, one per connection) is
subclassed here, and LimitedSite listens with it in place of web.TCPSite:

    site = LimitedSite(runner, limits, host, port, ssl_context=..., shutdown_timeout=...)

Settings ([http]): max_connections (256), max_per_peer (64; 0: no limit per
address), head_timeout ("10s"), body_timeout ("30s").  Every address counts
against max_per_peer, loopback included; IPv6 addresses count by their /64,
which one host usually holds whole."""

import asyncio
import collections
import contextlib
import ipaddress
import json
import socket

from aiohttp import web
from aiohttp.http_exceptions import HttpProcessingError
from aiohttp.http_websocket import WebSocketError, WebSocketReader, WSCloseCode
from aiohttp.web_protocol import RequestHandler

from ...errors import QuendalError
from ...iectypes import parse_duration
from .. import metrics
from ..listen import Notices, show

DEFAULT_MAX_CONNECTIONS = 256
DEFAULT_MAX_PER_PEER = 64
DEFAULT_HEAD_TIMEOUT = "10s"
DEFAULT_BODY_TIMEOUT = "30s"
ACCEPT_BATCH = 16                   # connections asyncio accepts at once
LISTEN_QUEUE = 1024                 # connections the kernel holds until then
NOTICE_INTERVAL_S = 10.0            # at most one line per kind of notice in this time


def _canned(status, reason, message):
    """A whole response written straight to the transport, for a connection
    no handler serves (refused, cut off in its head)."""
    body = json.dumps({"error": message}).encode()
    retry = "Retry-After: 5\r\n" if status == 503 else ""
    return (f"HTTP/1.1 {status} {reason}\r\nContent-Type: application/json; charset=utf-8\r\n"
            f"Content-Length: {len(body)}\r\n{retry}Connection: close\r\n\r\n"
            ).encode() + body


def peer_key(peer):
    """What max_per_peer counts by: the IPv4 address, an IPv6 address's /64
    (an IPv4-mapped one as IPv4), or the peer as given when it is no address."""
    if not isinstance(peer, tuple) or not peer:
        return str(peer)
    try:
        ip = ipaddress.ip_address(str(peer[0]).split("%")[0])
    except ValueError:
        return str(peer[0])
    if ip.version == 6 and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    if ip.version == 6:
        return str(ipaddress.ip_network(f"{ip}/64", strict=False))
    return str(ip)


def peer_text(peer):
    if isinstance(peer, tuple) and len(peer) >= 2:
        return show(str(peer[0]), peer[1])
    return "an unknown peer"


def _seconds(settings, key, default):
    text = settings.get("http", key, default)
    ns = parse_duration(text, what=f"http.{key}")
    if ns <= 0:
        raise QuendalError(f"http.{key} must be more than 0, not {text!r}")
    return ns / 1e9


class Limits:
    """The limits of one HTTP front-end and the connections it holds.

    A connection is waiting while the service waits for its client: for a
    request's head or body, or for the next request on a kept-alive
    connection.  When a newcomer would pass max_per_peer (or
    max_connections), a waiting connection of that address (of all) is
    closed to make room: the longest-waiting of those that never had an
    answer, else the longest-waiting of the others; only when none waits
    is the newcomer closed at once.  So clients that hold connections
    without finishing requests cannot lock out one that asks and reads
    its answer, even from their own address, and a kept-alive client that
    was served goes only when nothing else can, while descriptors stay
    within max_connections."""

    def __init__(self, settings, emit):
        self.max_connections = settings.get("http", "max_connections", DEFAULT_MAX_CONNECTIONS)
        if self.max_connections < 1:
            raise QuendalError(f"http.max_connections must be 1 or more, "
                               f"not {self.max_connections}")
        self.max_per_peer = settings.get("http", "max_per_peer", DEFAULT_MAX_PER_PEER)
        if self.max_per_peer < 0:
            raise QuendalError(f"http.max_per_peer must be 0 (no limit) or more, "
                               f"not {self.max_per_peer}")
        self.head_timeout = _seconds(settings, "head_timeout", DEFAULT_HEAD_TIMEOUT)
        self.body_timeout = _seconds(settings, "body_timeout", DEFAULT_BODY_TIMEOUT)
        self.notices = Notices(emit, "http: ", NOTICE_INTERVAL_S)
        self.open = set()
        self.per_peer = collections.Counter()
        self.waiting = _Waiting()
        self.waiting_by_peer = {}                      # key -> _Waiting

    def protocol_factory(self, server):
        """What the listener makes per connection, in place of server()
        (aiohttp's web_server.Server, whose settings it takes)."""
        loop = asyncio.get_running_loop()
        kwargs = dict(getattr(server, "_kwargs", {}))
        return lambda: LimitedHandler(server, self, loop=loop, **kwargs)

    def admit(self, handler, key, peer):
        """None when the connection may stay, else why not."""
        if self.max_per_peer and self.per_peer[key] >= self.max_per_peer:
            if not self._make_room(self.waiting_by_peer.get(key), "peer", peer):
                return self._refuse("peer", peer, f"{self.per_peer[key]} open from there "
                                    f"and none waiting, the limit (max_per_peer) is "
                                    f"{self.max_per_peer}", "too many connections from your "
                                    "address")
        if len(self.open) >= self.max_connections:
            if not self._make_room(self.waiting, "limit", peer):
                return self._refuse("limit", peer, f"{len(self.open)} open and none waiting, "
                                    f"the limit (max_connections) is {self.max_connections}",
                                    "too many connections")
        self.open.add(handler)
        self.per_peer[key] += 1
        self.wait_begins(handler, key, False)
        metrics.HTTP_CONNECTIONS.set(len(self.open))
        return None

    def _refuse(self, reason, peer, why, answer):
        metrics.HTTP_REFUSED.labels(reason).inc()
        self.notices.say(f"refused connections ({reason})",
                         f"closed a connection from {peer_text(peer)} at once: {why}")
        return answer

    def _make_room(self, waiting, reason, peer):
        if not waiting:
            return False
        victim = waiting.first()
        metrics.HTTP_EVICTED.labels(reason).inc()
        self.notices.say(f"evicted connections ({reason})",
                         f"closed a connection waiting on its client, from "
                         f"{peer_text(victim._peer)}, to let one from {peer_text(peer)} in "
                         f"({'max_per_peer' if reason == 'peer' else 'max_connections'})")
        victim.evict()
        return True

    def wait_begins(self, handler, key, served):
        if handler in self.open:
            self.waiting[handler] = served
            mine = self.waiting_by_peer.get(key)
            if mine is None:
                mine = self.waiting_by_peer[key] = _Waiting()
            mine[handler] = served

    def wait_ends(self, handler, key):
        self.waiting.pop(handler, None)
        mine = self.waiting_by_peer.get(key)
        if mine is not None:
            mine.pop(handler, None)
            if not mine:
                del self.waiting_by_peer[key]

    def release(self, handler, key):
        self.wait_ends(handler, key)
        if handler in self.open:
            self.open.discard(handler)
            self.per_peer[key] -= 1
            if self.per_peer[key] <= 0:
                del self.per_peer[key]
            metrics.HTTP_CONNECTIONS.set(len(self.open))

    def timed_out(self, phase, peer, seconds):
        metrics.HTTP_TIMEOUTS.labels(phase).inc()
        self.notices.say(f"{phase} time-outs",
                         f"cut off a request from {peer_text(peer)}: its {phase} took more "
                         f"than {seconds:g} s ({phase}_timeout)")

    def reset(self, peer):
        metrics.HTTP_RESETS.inc()
        self.notices.say("resets", f"a client at {peer_text(peer)} dropped its connection "
                                   "before the answer")

    def fault(self, peer, what, exc):
        self.notices.say("bad requests", f"{what} from {peer_text(peer)}: "
                                         f"{type(exc).__name__}: {exc}")


class _Waiting(dict):
    """Waiting connections, each to whether it has had an answer, in the
    order their waits began: a request costs a removal when its wait ends
    and an insertion when the next begins, and the longest-waiting is
    looked for only when a newcomer needs room."""

    __slots__ = ()

    def first(self):
        """The longest-waiting of those never answered, else of all."""
        for handler, served in self.items():
            if not served:
                return handler
        return next(iter(self))


class LimitedHandler(RequestHandler):
    """aiohttp's per-connection protocol under the limits: admitted or
    closed at once, its head and body timed, its WebSocket frames checked."""

    __slots__ = ("_limits", "_key", "_peer", "_admitted", "_timer", "_deadline", "_seconds",
                 "_phase", "_body", "_began", "_busy", "_served")

    def __init__(self, manager, limits, **kwargs):
        super().__init__(manager, **kwargs)
        self._limits = limits
        self._key = self._peer = None
        self._admitted = False           # past admission, until the connection is lost
        self._timer = None               # armed for _deadline or earlier, see _time
        self._deadline = None            # loop time at which the timed phase runs out
        self._seconds = None             # the timed phase's limit
        self._phase = None               # "head" or "body" while one is timed
        self._body = None                # the payload being timed
        self._began = False              # bytes of the timed head have come
        self._busy = False               # a whole request in hand: the service's turn
        self._served = False             # an answer has gone out on this connection

    def connection_made(self, transport):
        self._peer = transport.get_extra_info("peername")
        self._key = peer_key(self._peer)
        refused = self._limits.admit(self, self._key, self._peer)
        if refused is not None:
            transport.write(_canned(503, "Service Unavailable", refused))
            transport.close()
            return
        self._admitted = True
        super().connection_made(transport)
        self._time("head")

    def connection_lost(self, exc):
        if not self._admitted:
            return
        self._admitted = False
        if not self._force_close and not self._upgrade and (
                self._phase == "body" or self._current_request is not None
                or (self._phase == "head" and self._began)):
            self._limits.reset(self._peer)       # the client left mid-request
        self._untime(disarm=True)
        self._limits.release(self, self._key)
        super().connection_lost(exc)

    def evict(self):
        """Closed to make room for a newcomer (Limits._make_room)."""
        in_head = self._phase == "head"
        self._limits.release(self, self._key)
        self._untime(disarm=True)
        # A 503 in place of the answer to a head not yet whole; none where an
        # answer went out or is on its way, nor on a kept-alive connection at
        # rest (its client would take it for the answer to its next request;
        # a closed idle connection it knows to open anew).
        if self.transport is not None and in_head and self._current_request is None \
                and not self._messages:
            self.transport.write(_canned(503, "Service Unavailable", "closed to make room "
                                         "for another client: finish requests promptly"))
        self.force_close()

    def data_received(self, data):
        if not self._admitted:
            return
        if self._phase is None and not self._busy and self._payload_parser is None \
                and not self._upgrade and (self._body is None or self._body.is_eof()):
            self._time("head")           # the first bytes of the next request
        if self._phase == "head":
            self._began = True
        heads = self._request_count
        super().data_received(data)
        if self._request_count != heads:
            self._untime()
            payload = self._messages[-1][1] if self._messages else None
            if payload is not None and not payload.is_eof() and not self._upgrade:
                self._time("body", payload)
            else:
                self._serving()
        elif self._phase == "body" and self._body.is_eof():
            self._untime()
            self._serving()

    def _serving(self):
        self._busy = True
        self._limits.wait_ends(self, self._key)

    def log_access(self, request, response, time):
        # Called once a response is out: the client's turn again (unless the
        # connection became a WebSocket, or more requests are queued).
        super().log_access(request, response, time)
        self._served = True
        if self._admitted and not self._messages and not self._upgrade:
            self._busy = False
            self._limits.wait_begins(self, self._key, True)
    # -- the two time limits

    # One timer per connection, not one per request: it stays armed when a
    # phase ends, and the next phase's limit takes it over (it fires, finds
    # the later deadline and waits on for it, or finds nothing timed and
    # goes); only a deadline earlier than the one it is armed for arms it anew.

    def _time(self, phase, body=None):
        self._began = False
        seconds = self._limits.head_timeout if phase == "head" else self._limits.body_timeout
        self._phase, self._body, self._seconds = phase, body, seconds
        self._deadline = self._loop.time() + seconds
        if self._timer is not None and self._timer.when() > self._deadline:
            self._timer.cancel()
            self._timer = None
        if self._timer is None:
            self._timer = self._loop.call_at(self._deadline, self._due)

    def _untime(self, disarm=False):
        if disarm and self._timer is not None:
            self._timer.cancel()
            self._timer = None
        self._deadline = None
        self._phase = None
        self._began = False

    def _due(self):
        self._timer = None
        if self._phase is None:
            return                       # the phase it was armed for is over
        if self._loop.time() < self._deadline:
            self._timer = self._loop.call_at(self._deadline, self._due)
            return
        self._expired(self._phase, self._seconds)

    def _expired(self, phase, seconds):
        self._timer = None
        self._deadline = None
        self._phase = None
        self._began = False
        if not self._admitted or self.transport is None:
            return
        self._limits.timed_out(phase, self._peer, seconds)
        if phase == "head" or self._current_request is None:
            # No handler runs: the answer goes straight out, and the end.
            if phase == "head" and not self._messages:
                self.transport.write(_canned(408, "Request Timeout",
                                             f"the request's head took over {seconds:g} s"))
            self.force_close()
            return
        # The handler waits for the body: it answers 408 (server.py's
        # wrapper around every route turns aiohttp's HTTP errors into JSON), then the
        # connection closes without waiting for the rest of the body.
        self._lingering_time = 0.0
        self._body.set_exception(web.HTTPRequestTimeout(
            reason=f"the request's body took over {seconds:g} s"))

    # -- errors aiohttp would log with a traceback per connection

    def handle_error(self, request, status=500, exc=None, message=None):
        if isinstance(exc, ConnectionError):
            # The client left while the handler read its body: counted by
            # connection_lost; aiohttp then ends the connection quietly.
            raise ConnectionError("the client dropped the connection")
        return super().handle_error(request, status, exc, message)

    def log_exception(self, *args, **kw):
        exc = kw.get("exc_info")
        if isinstance(exc, (HttpProcessingError, ConnectionError)):
            self._limits.fault(self._peer, "a request aiohttp could not read", exc)
            return
        super().log_exception(*args, **kw)

    # -- WebSocket frames

    def set_parser(self, parser):
        if isinstance(parser, WebSocketReader):
            parser = MaskedFramesOnly(parser)
        super().set_parser(parser)


class MaskedFramesOnly:
    """In front of aiohttp's WebSocket reader, which takes unmasked frames
    as well: every frame from a client must be masked, and the first that
    is not ends the socket with 1002 (protocol error).  Follows the frame
    boundaries with a parser of its own, so it relies on nothing of the
    reader's but feed_data, feed_eof and queue."""

    def __init__(self, reader):
        self.reader = reader
        self.queue = reader.queue
        self._head = bytearray()         # the frame head read so far
        self._skip = 0                   # bytes left of the current frame's payload
        self._failed = False

    def feed_eof(self):
        self.reader.feed_eof()

    def feed_data(self, data):
        if self._failed:
            return True, b""
        data = bytes(data)
        pos = 0
        while pos < len(data):
            if self._skip:
                n = min(self._skip, len(data) - pos)
                self._skip -= n
                pos += n
                continue
            self._head.append(data[pos])
            pos += 1
            need = self._head_length()
            if need is None or len(self._head) < need:
                continue
            if not self._head[1] & 0x80:
                keep = pos - len(self._head)       # the frames before this one
                if keep > 0:
                    self.reader.feed_data(data[:keep])
                self._failed = True
                self.queue.set_exception(WebSocketError(
                    WSCloseCode.PROTOCOL_ERROR, "frames from a client must be masked"))
                return True, b""
            self._skip = self._payload_length()
            self._head.clear()
        return self.reader.feed_data(data)

    def _head_length(self):
        """The frame head's full length once its length byte is in, else None."""
        if len(self._head) < 2:
            return None
        flag = self._head[1] & 0x7F
        extra = 2 if flag == 126 else 8 if flag == 127 else 0
        return 2 + extra + (4 if self._head[1] & 0x80 else 0)

    def _payload_length(self):
        flag = self._head[1] & 0x7F
        if flag == 126:
            return int.from_bytes(self._head[2:4], "big")
        if flag == 127:
            return int.from_bytes(self._head[2:10], "big")
        return flag


class LimitedSite(web.TCPSite):
    """web.TCPSite whose connections are LimitedHandler's."""

    __slots__ = ("_limits",)

    def __init__(self, runner, limits, host, port, **kwargs):
        kwargs.setdefault("backlog", ACCEPT_BATCH)
        super().__init__(runner, host, port, **kwargs)
        self._limits = limits

    async def start(self):
        await web.BaseSite.start(self)          # registers the site with the runner
        loop = asyncio.get_running_loop()
        extra = {"ssl_handshake_timeout": self._limits.head_timeout} \
            if self._ssl_context is not None else {}
        self._server = await loop.create_server(
            self._limits.protocol_factory(self._runner.server), self._host, self._port,
            ssl=self._ssl_context, backlog=self._backlog, reuse_address=self._reuse_address,
            reuse_port=self._reuse_port, **extra)
        # asyncio takes up to `backlog` connections from the queue at a time,
        # each a descriptor until weighed: a few.  The kernel's queue, which
        # costs none, is deeper, so that a burst of connections does not
        # drop a newcomer's SYN (a second's wait for its retry).
        for ts in self._server.sockets:
            with contextlib.suppress(OSError):
                with socket.fromfd(ts.fileno(), ts.family, ts.type) as sock:
                    sock.listen(LISTEN_QUEUE)
