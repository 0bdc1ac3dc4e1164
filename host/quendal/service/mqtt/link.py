"""The connection to the broker, on a thread of its own.  paho's client is
driven by this thread's own select() on its socket (paho's read, write and
housekeeping steps) rather than by paho's loop, so that every packet is
written from one thread and a publish costs no hand-over between two, nor a
wake-up byte: the thread waits on the socket until the next poll is due
(Pace: just after the PLC's next cycle should be in the journal, not on a
fixed short tick), then sends what is due.  It connects, and reconnects
after a loss or a failed attempt, with a back-off that doubles from the
first to the second figure of `backoff` and starts over once a connection
is accepted."""

import collections
import math
import select
import socket
import sys
import threading
import time

import paho.mqtt.client as mqtt

OUTBOX = 1024               # error answers waiting for the next round (beyond: the oldest dropped)
OUTBOX_WINDOW = 64          # they go while fewer messages than this are unacknowledged, so
                            # that paho's own queue of them stays bounded too, and below the
                            # published values' bound (128), so that a stream of refused
                            # writes never takes the values' room
MAX_WAIT_S = 0.05           # the longest wait on the socket: how late an error answer or a
                            # stop can be seen
HELD_S = 0.001              # how often a link that stopped reading (a full hand-over) looks
                            # again
SLACK_S = 0.0002            # after a cycle's expected arrival, so that it is there


class Pace:
    """When the link reads the journal next, tied to the PLC's cycles: just
    after the cycle due `periods` periods after the latest one collected
    (the fewest periods that make at least floor_s, so a fast PLC is read
    every few cycles, each read taking all of them), or sooner when due()
    (monotonic ns, or None) says a value held for its interval may go.  A
    cycle that has not come when expected (a late cycle, a collector that
    stalled, the PLC stopped) is looked for again after a quarter of the
    step, then after ever longer gaps, up to MAX_WAIT_S.  next_snapshot_ns()
    is the core's (monotonic ns, None before the first cycle)."""

    def __init__(self, next_snapshot_ns, period_ns, floor_s, due=None):
        self.next_snapshot_ns, self.due = next_snapshot_ns, due
        self.period = period_ns / 1e9
        self.periods = max(1, math.ceil(floor_s / self.period - 1e-9))
        self.step = self.periods * self.period

    def __call__(self, now):
        """The time.monotonic() at which to poll next, after one at `now`."""
        nxt = self.next_snapshot_ns()
        if nxt is None:
            t = now + min(self.step, MAX_WAIT_S)
        else:
            t = nxt / 1e9 + (self.periods - 1) * self.period + SLACK_S
            if t <= now:                  # not come yet: look again soon, then less often
                t = now + min(MAX_WAIT_S, max(self.step / 4, now - t))
        if self.due is not None:
            d = self.due()
            if d is not None and d / 1e9 > now:   # one past is held by the backlog
                t = min(t, d / 1e9)
        return min(t, now + MAX_WAIT_S)


class Link:
    """on_connected() runs on this thread once the broker accepted us, after
    the status is queued; on_poll() while connected, at the times
    next_poll(now) gives (by default every poll_s); on_room(), if set, after
    any round that leaves no more than room_at messages unacknowledged, so
    that values held back by a full backlog go in batches as the broker
    catches up rather than at the next poll; on_connecting() before
    each connection attempt (where a will that changes from one connection
    to the next is set) and on_connect_sent() once the attempt has sent its
    CONNECT."""

    def __init__(self, client, host, port, keepalive, where, emit, backoff, poll_s):
        self.client, self.host, self.port, self.keepalive = client, host, port, keepalive
        self.where, self.emit = where, emit
        self.backoff, self.poll_s = backoff, poll_s
        self.on_connected = lambda: None
        self.on_poll = lambda: None
        self.next_poll = lambda now: now + poll_s
        self.on_room = None
        self.room_at = 0
        self.on_connecting = lambda: None
        self.on_connect_sent = lambda: None
        self.suffix = ""                  # after the address in the "connected" line
        self.online = None                # (topic, payload) said at each connection
        self.subscribe = None             # topic filter (or a list of them) subscribed at
                                          # each connection
        self.handover = None              # messages for the loop (Handover); while full,
                                          # the socket is not read
        self.live = False                 # the broker accepted us; values flow
        self.sent = 0                     # QoS 1 messages handed to paho
        self.acked = 0                    # of those, acknowledged by the broker
        self.failures = 0                 # attempts failed in a row
        self._delay = None
        self._fresh = False               # connected, status and values not yet sent
        self._outbox = collections.deque(maxlen=OUTBOX)
        self._farewell = None
        self._drop = None                 # (topic, payload, retain, qos) to say, then reconnect
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="quendal-mqtt", daemon=True)
        client.on_connect = self._connack
        client.on_disconnect = self._gone
        client.on_publish = self._acked

    def start(self):
        self.client.connect_async(self.host, self.port, keepalive=self.keepalive)
        self._thread.start()

    def stop(self, farewell=None, timeout=10):
        """Say farewell (topic, payload) if connected, disconnect, end the thread."""
        self._farewell = farewell
        self._stop.set()
        self._thread.join(timeout)

    def backlog(self):
        return self.sent - self.acked

    def publish(self, topic, data, retain=True, qos=1):
        """On this thread only: one message (QoS 1 unless told)."""
        self.sent += 1
        return self.client.publish(topic, data, qos=qos, retain=retain)

    def drop(self, farewell):
        """On this thread only: after this round, say farewell (topic,
        payload, retain, qos), disconnect and connect again."""
        self._drop = farewell

    def post(self, topic, data, retain=False):
        """From any thread: a message sent on the next round if connected."""
        self._outbox.append((topic, data, retain))

    # ---- the thread ---------------------------------------------------------------

    def _run(self):
        while not self._stop.is_set():
            try:
                if self._connect():
                    self._serve()
            except Exception as e:        # the PLC serves on; so does this link
                self.live = False
                self.emit(f"quendal: mqtt: {type(e).__name__}: {e}; reconnecting", sys.stderr)
            if not self._stop.is_set():
                self._wait()
        self._close()

    def _connect(self):
        try:
            self.on_connecting()
            self.client.reconnect()
            self.on_connect_sent()
            self._no_delay()
            return True
        except OSError as e:
            self.failures += 1
            n = self.failures
            if n & (n - 1) == 0:          # the 1st, 2nd, 4th, 8th ... failure in a row
                self.emit(f"quendal: mqtt: cannot connect to {self.where} "
                          f"({e.strerror or e}; attempt {n}); retrying", sys.stderr)
            return False

    def _no_delay(self):
        """Each packet leaves when it is written.  With Nagle's algorithm on
        (paho leaves it on), a publish written while an earlier small packet
        is unacknowledged, as the PUBACK of a write just taken is, waits for
        the broker's delayed ACK: 40 ms on Linux, whatever the period."""
        sock = self.client.socket()
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def _wait(self):
        low, high = self.backoff
        self._delay = low if self._delay is None else min(self._delay * 2, high)
        self._stop.wait(self._delay)

    def _serve(self):
        """Run the connection until it is lost or the front-end stops."""
        next_poll = 0.0
        while not self._stop.is_set():
            wait = self.poll_s if not self.live else \
                min(MAX_WAIT_S, max(0.0, next_poll - time.monotonic()))
            if self._round(wait) != mqtt.MQTT_ERR_SUCCESS:
                return
            if self._drop is not None:
                farewell, self._drop = self._drop, None
                self._say(farewell)
                self.live = False
                self.client.disconnect()
                return
            if not self.live:
                continue
            if self._fresh:
                self._fresh = False
                if self.online:
                    self.publish(*self.online)
                self.on_connected()
            while self._outbox and self.sent - self.acked < OUTBOX_WINDOW:
                topic, data, retain = self._outbox.popleft()
                self.publish(topic, data, retain)
            if self.on_room is not None and self.sent - self.acked <= self.room_at:
                self.on_room()
            now = time.monotonic()
            if now >= next_poll:
                self.on_poll()
                next_poll = self.next_poll(now)

    def _round(self, timeout):
        """Wait for the socket up to timeout, then paho's read, write and
        keepalive steps; paho's error code."""
        c = self.client
        sock = c.socket()
        if sock is None:
            return mqtt.MQTT_ERR_NO_CONN
        taking = self.handover is None or not self.handover.full()
        if not taking:                    # look again soon: the loop drains it in moments
            timeout = min(timeout, HELD_S)
        buffered = sock.pending() if taking and hasattr(sock, "pending") else 0   # TLS read ahead
        try:
            readable, writable, _ = select.select(
                [sock] if taking else [], [sock] if c.want_write() else [], [],
                0 if buffered else timeout)
        except (OSError, ValueError):
            return mqtt.MQTT_ERR_CONN_LOST
        if readable or buffered:
            rc = c.loop_read()
            if rc != mqtt.MQTT_ERR_SUCCESS:
                return rc
        if writable:
            rc = c.loop_write()
            if rc != mqtt.MQTT_ERR_SUCCESS:
                return rc
        return c.loop_misc()

    def _say(self, farewell):
        """Publish farewell and wait for the broker's acknowledgement (2 s at most)."""
        info = self.publish(*farewell)
        end = time.monotonic() + 2
        while not info.is_published() and time.monotonic() < end:
            if self._round(0.01) != mqtt.MQTT_ERR_SUCCESS:
                break

    def _close(self):
        try:
            if self.live and self._farewell:
                self._say(self._farewell)
            self.live = False
            self.client.disconnect()
        except (OSError, ValueError, RuntimeError):
            pass                          # going down anyway; the will says offline

    # ---- paho's callbacks, called from inside loop() on this thread ----------------

    def _connack(self, client, userdata, flags, rc):
        if rc != 0:
            self.failures += 1
            self.emit(f"quendal: mqtt: {self.where} refused the connection: "
                      f"{mqtt.connack_string(rc)}; retrying", sys.stderr)
            return
        self.failures, self._delay, self.live = 0, None, True
        self._drop = None
        self.emit(f"mqtt connected to {self.where}{self.suffix}")
        if self.subscribe:
            filters = [self.subscribe] if isinstance(self.subscribe, str) else self.subscribe
            client.subscribe([(f, 1) for f in filters])
        # paho sends the messages a lost connection left unacknowledged right
        # after this callback: the status and current values go on the next
        # round, after them, so that the broker keeps the fresh ones.
        self._fresh = True

    def _gone(self, client, userdata, rc):
        was, self.live = self.live, False
        self._outbox.clear()
        if was and rc != 0:
            self.emit(f"quendal: mqtt: connection to {self.where} lost "
                      f"({mqtt.error_string(rc)}); reconnecting, the PLC runs on", sys.stderr)

    def _acked(self, client, userdata, mid):
        self.acked += 1
