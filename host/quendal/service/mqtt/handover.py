"""Messages from the link's thread to the asyncio loop, in order and a
bounded number at once.

A broker can deliver writes faster than the loop can take them: thousands a
second from a publisher flat out.  Handed over one callback each, they would
queue on the loop without end, and HTTP, Modbus and the rest of the service
would wait behind them (seconds, under such a flood).  Here they wait in one
queue instead; once `most` wait, the link stops reading its socket until the
loop has caught up, so that the rest stay in TCP's buffers and then with the
broker, under the broker's own bounds (its queue for a slow subscriber), as
MQTT means them to.  The loop takes at most `batch` of them a turn, so that
its other clients are served between batches."""

import collections
import threading

HANDOVER = 32              # messages waiting for the loop at which the link stops reading
BATCH = 4                  # taken by the loop in one turn


class Handover:
    def __init__(self, most=HANDOVER, batch=BATCH):
        self.most, self.batch = most, batch
        self.loop = None                  # set by the front-end's start()
        self.full_times = 0               # how often the link stopped reading for it
        self._items = collections.deque()
        self._lock = threading.Lock()
        self._scheduled = False           # a drain is due on the loop
        self._was_full = False

    def __len__(self):
        return len(self._items)

    def full(self):
        """On the link's thread: read no more from the broker for now."""
        full = len(self._items) >= self.most
        if full and not self._was_full:
            self.full_times += 1
        self._was_full = full
        return full

    def put(self, fn, *args):
        """On the link's thread: fn(*args) on the loop, after those put before."""
        with self._lock:
            self._items.append((fn, args))
            if self._scheduled:
                return
            self._scheduled = True
        try:
            self.loop.call_soon_threadsafe(self._drain)
        except RuntimeError:              # the loop is closing: the service is stopping
            pass

    def _drain(self):
        """On the loop: a batch, then the loop's other work, then the next."""
        more = True
        try:
            for _ in range(self.batch):
                with self._lock:
                    if not self._items:
                        self._scheduled = more = False
                        return
                    fn, args = self._items.popleft()
                fn(*args)
        finally:
            if more:                      # also after a callback that raised
                self.loop.call_soon(self._drain)
