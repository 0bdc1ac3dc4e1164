"""Reading the library's four log rings, levels 0 to 3, by message index.

GetLogMessage returns the message's stored size, 0 when the message is gone;
a message of 0 bytes also returns 0 but fills the tick and time stamp, so
the reader presets those and tells the two apart by whether they changed."""

import ctypes
from ctypes import byref, c_int32, c_uint32
from typing import NamedTuple

from .errors import QuendalError

LEVELS = (0, 1, 2, 3)
RING_BYTES = 16384
_NO_TICK, _NO_SEC = 0xFFFFFFFF, -2**31


class LogRecord(NamedTuple):
    level: int
    index: int
    tick: int
    sec: int
    nsec: int
    data: bytes

    @property
    def text(self):
        """The message as text; the library's own messages end in a zero byte."""
        return self.data.rstrip(b"\0").decode("utf-8", errors="replace")


def read_message(lib, level, index):
    """One message, or None when the ring no longer (or never) held it."""
    buf = ctypes.create_string_buffer(RING_BYTES)
    tick, sec, nsec = c_uint32(_NO_TICK), c_int32(_NO_SEC), c_int32(0)
    n = lib.fn("GetLogMessage")(level, index, buf, RING_BYTES, byref(tick), byref(sec),
                                byref(nsec))
    if n == 0 and tick.value == _NO_TICK and sec.value == _NO_SEC:
        return None
    return LogRecord(level, index, tick.value, sec.value, nsec.value, buf.raw[:min(n, RING_BYTES)])


def log_message(lib, level, text):
    """Append a message (bytes as given; a str is sent as UTF-8). True when
    the library stored it."""
    if level not in LEVELS:
        raise QuendalError(f"log level {level} has no ring: levels are 0 to 3")
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    return bool(lib.fn("LogMessage")(level, data, len(data)))


class LogReader:
    """Follows the four rings: each poll returns the messages that arrived
    since the last one, and counts those overwritten before they were read.

    The library finds a message by its trailer alone, so the oldest message
    it still finds may have lost its first bytes to newer records: when that
    message's record and all newer ones add up to more than the ring, its
    text is no longer whole.  The reader counts such a message as lost
    instead of handing out the bytes."""

    def __init__(self, lib, levels=LEVELS, start_at_end=False):
        self.lib = lib
        self.levels = tuple(levels)
        self.next = {lvl: (self.count(lvl) if start_at_end else 0) for lvl in self.levels}
        self.lost = {lvl: 0 for lvl in self.levels}
        self._waits = {lvl: 0 for lvl in self.levels}

    def count(self, level):
        return self.lib.fn("GetLogCount")(level)

    @property
    def pending(self):
        """Whether the last poll left a message its writer had not finished:
        the next poll is to look again."""
        return any(self._waits.values())

    def poll(self):
        records = []
        for lvl in self.levels:
            count = self.count(lvl)
            if count < self.next[lvl]:       # the counters were reset
                self.next[lvl] = 0
            if count > self.next[lvl] and read_message(self.lib, lvl, count - 1) is None \
                    and self._waits[lvl] < 50:
                # A writer has claimed its space but not yet written its
                # trailer; until it has, the walk finds no older message
                # either.  Look again at the next poll.
                self._waits[lvl] += 1
                continue
            self._waits[lvl] = 0
            found = []
            index = self.next[lvl]
            while True:
                for i in range(index, count):
                    found.append((i, read_message(self.lib, lvl, i)))
                index, count = count, self.count(lvl)
                if count <= index:                   # no writer came meanwhile
                    break
            # From the newest back: a record is whole while it and all newer
            # records fit in the ring.
            span, whole = 0, []
            for i, rec in reversed(found):
                if rec is None:
                    span = RING_BYTES + 1
                else:
                    span += len(rec.data) + 20
                if rec is None or span > RING_BYTES:
                    self.lost[lvl] += 1
                else:
                    whole.append(rec)
            records.extend(reversed(whole))
            self.next[lvl] = index
        records.sort(key=lambda r: (r.sec, r.nsec, r.level, r.index))
        return records
