"""Who gets one of the Modbus server's places, and for how long, so that no
idle or hostile client can lock a working one out:

- at most `max_connections` connections, and at most `max_per_peer` from one
  client address;
- at either limit, the connection idle longest gives way to the new one:
  first among those that have not completed a request yet (oldest first),
  then among all (longest since its last request); one with a write in
  progress never does, and only when every candidate has one is the new
  connection refused;
- a connection with no complete request for `idle_timeout` is closed;
- accepted sockets probe a silent peer after 30 s, every 10 s, 3 times, and
  give up on unacknowledged data after 60 s, so a vanished client frees
  its place within about a minute rather than the kernel's two hours.

It also decides, once per connection, whether its writes are taken
(access.py, `write_from`)."""

import asyncio
import socket
import time

from ...errors import QuendalError
from ...iectypes import parse_duration
from .access import WRITE_FUNCTIONS, WriteAccess, peer_address
from .framing import peer_text

try:
    from .. import metrics
except ImportError:                  # python3-prometheus-client: only /metrics reads them
    metrics = None

DEFAULT_IDLE_TIMEOUT = "60s"
# (option, value) on each accepted socket: the first probe after 30 s of
# silence, then every 10 s, and the peer is given up after 3 unanswered.
KEEPALIVE = (("TCP_KEEPIDLE", 30), ("TCP_KEEPINTVL", 10), ("TCP_KEEPCNT", 3))
USER_TIMEOUT_MS = 60_000             # unacknowledged answers: given up after this


def tune(sock):
    """Keepalive with short timers on an accepted socket (where the platform
    has the options; a socket already reset is left as it is)."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        for name, value in KEEPALIVE:
            opt = getattr(socket, name, None)
            if opt is not None:
                sock.setsockopt(socket.IPPROTO_TCP, opt, value)
        opt = getattr(socket, "TCP_USER_TIMEOUT", None)
        if opt is not None:
            sock.setsockopt(socket.IPPROTO_TCP, opt, USER_TIMEOUT_MS)
    except OSError:
        pass


class Admission:
    """The places of one front-end: its `connections` set, counted per peer
    address, with the limits, the idle timeout and the write check."""

    def __init__(self, frontend, settings, max_connections):
        where = settings.source
        self.fe = frontend
        self.connections = frontend.connections
        self.stats, self.notices = frontend.stats, frontend.notices
        self.max_connections = max_connections
        self.max_per_peer = settings.get("modbus", "max_per_peer", (max_connections + 1) // 2)
        if self.max_per_peer < 1:
            raise QuendalError(f"{where}: modbus max_per_peer must be 1 or more, "
                               f"not {self.max_per_peer}")
        self.idle_text = settings.get("modbus", "idle_timeout", DEFAULT_IDLE_TIMEOUT)
        ns = parse_duration(self.idle_text, what=f"{where}: modbus idle_timeout")
        if ns < 0:
            raise QuendalError(f"{where}: modbus idle_timeout {self.idle_text!r} is negative "
                               "(0 turns it off)")
        self.idle_timeout = ns / 1e9 or None          # None: never
        self.access = WriteAccess(settings)
        self.by_peer = {}                             # address -> its connections
        self._sweeper = None

    # ---- the sweep of idle connections ------------------------------------------------

    def start(self):
        if self.idle_timeout is not None:
            self._sweeper = asyncio.ensure_future(self._sweep())

    def stop(self):
        if self._sweeper is not None:
            self._sweeper.cancel()
            self._sweeper = None

    async def _sweep(self):
        # Closed between idle_timeout and a quarter of it (at most 1 s) later.
        every = min(1.0, max(0.02, self.idle_timeout / 4))
        while True:
            await asyncio.sleep(every)
            now = time.monotonic()
            for conn in list(self.connections):
                if conn.task is None and now - last_request(conn) >= self.idle_timeout:
                    self._drop(conn)
                    self.stats["idle_closed"] += 1
                    if metrics is not None:
                        metrics.modbus_idle_closed()
                    self.notices.say("idle connections",
                                     f"closed the connection from {peer_text(conn.peer)}: no "
                                     f"request for {self.idle_text} (idle_timeout)")

    # ---- admission ------------------------------------------------------------------

    def admit(self, conn):
        """True if the new connection is taken (making room if need be)."""
        ip = peer_address(conn.peer)
        key = ip if ip is not None else str(conn.peer)
        mine = self.by_peer.get(key, ())
        if len(mine) >= self.max_per_peer:
            if not self._make_room(conn, mine, "max_per_peer",
                                   f"{len(mine)} open from {key}", self.max_per_peer):
                return False
        elif len(self.connections) >= self.max_connections:
            if not self._make_room(conn, self.connections, "max_connections",
                                   f"{len(self.connections)} open", self.max_connections):
                return False
        conn.key, conn.opened = key, time.monotonic()
        conn.may_write = self.access.allows(ip)
        self.connections.add(conn)
        self.by_peer.setdefault(key, set()).add(conn)
        self.fe.connections_changed()
        sock = conn.transport.get_extra_info("socket")
        if sock is not None:
            tune(sock)
        return True

    def _make_room(self, conn, among, limit, open_text, value):
        victim = min((c for c in among if c.task is None and not c.closed),
                     key=lambda c: (c.active is not None, last_request(c)), default=None)
        new = peer_text(conn.peer)
        if victim is None:
            self.stats["refused"] += 1
            if metrics is not None:
                metrics.modbus_refused(limit)
            self.notices.say("refused connections",
                             f"refused a connection from {new}: {open_text}, the limit "
                             f"({limit}) is {value}, and each has a write in progress")
            return False
        idle = time.monotonic() - last_request(victim)
        idle = f"{idle:.1f}" if idle >= 1 else f"{idle:.3f}"
        self._drop(victim)
        self.stats["evicted"] += 1
        if metrics is not None:
            metrics.modbus_evicted(limit)
        self.notices.say("evicted connections",
                         f"closed the connection from {peer_text(victim.peer)}, idle "
                         f"{idle} s, for one from {new}: {open_text}, the limit ({limit}) is "
                         f"{value}")
        return True

    def left(self, conn):
        """A connection closed (or given up): its place is free."""
        if conn in self.connections:
            self.connections.discard(conn)
            mine = self.by_peer.get(conn.key)
            if mine is not None:
                mine.discard(conn)
                if not mine:
                    del self.by_peer[conn.key]
            self.fe.connections_changed()

    def _drop(self, conn):
        self.left(conn)
        conn.closed = True
        transport = conn.transport
        if transport.get_write_buffer_size():       # a client that does not read
            transport.abort()
        else:
            transport.close()

    # ---- writes ---------------------------------------------------------------------

    def may_write(self, conn, fc):
        """False (counted and noted) for a write from outside write_from."""
        if conn is None or conn.may_write or fc not in WRITE_FUNCTIONS:
            return True
        self.stats["writes_refused"] += 1
        if metrics is not None:
            metrics.modbus_write_refused()
        self.notices.say("refused writes",
                         f"refused a write (function {fc}) from {peer_text(conn.peer)} with "
                         f"exception 1: {conn.key} is outside write_from "
                         f"({self.access.text()})")
        return False


def last_request(conn):
    """When the connection last completed a request (or opened, if never)."""
    return conn.opened if conn.active is None else conn.active
