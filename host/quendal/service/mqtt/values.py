"""What the MQTT front-end sends and takes: the JSON of a published value,
the value a write's payload carries, and the rate-limited publisher that
turns the core's change journal into messages.

The publisher keeps one slot per published variable: a change goes out at
once when the variable's last message is at least min_interval old, else it
waits in the slot, a later change replacing it, and the slot's latest goes
out when the interval ends.  So the rate is bounded and the last value is
never lost.  The same holds when the broker is slow: beyond a bound of
unacknowledged messages new values wait in their slots (staying fresh)
instead of queueing in the client."""

import json
import time

from ..errors import InputError
from ..wire import json_value

MAX_PAYLOAD = 256           # bytes of a write's payload


def payload(value, tick, stamp_ns):
    """One published value: JSON with the value (TIME in ns), tick and stamp."""
    # JSON has no NaN or infinity: a consumer of numbers gets null
    return json.dumps({"value": json_value(value, finite_only=True), "tick": tick,
                       "stamp_ns": stamp_ns},
                      separators=(",", ":"))


def _no_constant(name):
    raise ValueError(f"{name} is not a JSON number")


def write_value(data):
    """The value a write's payload carries, or InputError saying why not: a
    JSON number, true/false, a text as a user writes it ("16#FFFF", "T#2s"),
    or an object with "value" (as published)."""
    if len(data) > MAX_PAYLOAD:
        raise InputError(f"payload of {len(data)} bytes is longer than {MAX_PAYLOAD}")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise InputError("payload is not UTF-8 text") from None
    try:
        value = json.loads(text, parse_constant=_no_constant)
    except ValueError:
        raise InputError('payload is not JSON: send a number, true/false, a text such as '
                         '"16#FFFF", or {"value": ...}') from None
    if isinstance(value, dict):
        if "value" not in value:
            raise InputError('payload object has no "value"')
        value = value["value"]
    if value is None or isinstance(value, (dict, list)):
        raise InputError("payload holds no single value")
    return value


class _Slot:
    __slots__ = ("topic", "interval", "sent_ns", "pending", "tick")

    def __init__(self, topic, interval):
        self.topic = topic
        self.interval = interval
        self.sent_ns = None               # when the last message went out
        self.pending = None               # the latest change not yet sent
        self.tick = None                  # tick of the last value sent

    def due(self, now):
        return self.sent_ns is None or now - self.sent_ns >= self.interval


class Publisher:
    """Reads the journal from where it left off and sends what is due:
    send(topic, payload) publishes one retained message; backlog() is the
    count sent but not yet acknowledged.

    Variables that wait are served first come, first served: when the
    backlog is what holds them, a change that comes later waits behind them,
    so under a load the link cannot carry every variable still gets its
    turn (the rows early in the table do not take it all)."""

    def __init__(self, core, intervals, prefix, send, backlog, max_backlog,
                 clock=time.monotonic_ns):
        self.core, self.clock = core, clock
        self.slots = {p: _Slot(prefix + p, ns) for p, ns in intervals.items()}
        self.send, self.backlog, self.max_backlog = send, backlog, max_backlog
        self.waiting = {}                 # path -> slot with a pending change, in arrival order
        self.pressed = False              # due values wait for room in the backlog
        self.seq = 0                      # next journal entry to read
        self.superseded = 0               # changes replaced by a later one before sending
        self.lost = 0                     # changes the journal overwrote before we read them
        self.wake_ns = None               # when the first value held for its interval may go

    def resync(self):
        """Send every variable's current value (one cycle) and go on from the
        journal's end: after a (re)connection or after falling behind."""
        self.seq = self.core.journal.next
        latest = self.core.latest
        now = self.clock()
        self.waiting.clear()
        self.pressed = False
        self.wake_ns = None
        for path, slot in self.slots.items():
            slot.pending = None
            if latest is None or path not in latest.values:
                continue                  # the first snapshot will bring them all
            self.send(slot.topic, payload(latest.values[path], latest.tick, latest.stamp_ns))
            slot.sent_ns, slot.tick = now, latest.tick

    def poll(self):
        changes, self.seq, lost = self.core.journal.since(self.seq)
        if lost:
            self.lost += lost
            self.resync()
            return
        now = self.clock()
        slots, waiting = self.slots, self.waiting
        for c in changes:
            slot = slots.get(c.path)
            if slot is None or c.tick == slot.tick:
                continue                  # not published, or already sent by a resync
            if slot.pending is None and not self.pressed and slot.due(now):
                if self.backlog() < self.max_backlog:
                    self._send(slot, c, now)
                    continue
                self.pressed = True
            if slot.pending is None:
                waiting[c.path] = slot
            else:
                self.superseded += 1
            slot.pending = c
        if waiting:
            self._flush(now)

    def room(self):
        """Room in the backlog again: the values it held back go now."""
        if self.pressed:
            self._flush(self.clock())

    def due(self):
        """When a value held for its interval may go (monotonic ns), or None."""
        return self.wake_ns if self.waiting else None

    def _flush(self, now):
        room = self.max_backlog - self.backlog()
        done = []
        self.pressed = False
        wake = None
        for path, slot in self.waiting.items():
            if not slot.due(now):
                at = slot.sent_ns + slot.interval
                if wake is None or at < wake:
                    wake = at
                continue
            if room <= 0:
                self.pressed = True
                break
            self._send(slot, slot.pending, now)
            slot.pending = None
            done.append(path)
            room -= 1
        for path in done:
            del self.waiting[path]
        self.wake_ns = wake

    def _send(self, slot, c, now):
        self.send(slot.topic, payload(c.value, c.tick, c.stamp_ns))
        slot.sent_ns, slot.tick = now, c.tick
