"""The live WebSocket's frames, made once for all clients.  Each change of the
journal is turned into its JSON text once, and a frame (the changes of a set
of rows from one journal position to another) is built once per 50 ms slot
for every client that asks for the same one.  Clients in step, the usual
case, then cost one frame between them: less work on the event loop, and so
less time the reader thread waits for the interpreter lock."""

import json
import math

from ..journal import CHUNK
from ..wire import json_text

KEEP = 16384                  # changes kept as text (several seconds' worth)


class Frames:
    def __init__(self, core, interval_s):
        self.core = core
        self.interval = interval_s
        self.start = None            # journal position of texts[0]
        self.texts = []              # (path, "[tick,path,value,stamp]")
        self._paths = {}             # path -> its JSON text
        self._slot = None
        self._end = 0                # the journal's end, fixed for the slot
        self._built = {}             # (rows, cursor, end) -> frame of this slot

    def frame(self, rows, paths, cursor, now, limit):
        """(text, new cursor, changes in it) of the frame from cursor to this
        slot's end (at most `limit` journal changes on), or None when the
        cursor lies before the changes kept as text.  rows: "*" or a key
        naming the set `paths`."""
        slot = math.floor(now / self.interval)
        if slot != self._slot:
            self._slot, self._end, self._built = slot, self.core.journal.next, {}
        end = min(self._end, cursor + limit)
        key = (rows, cursor, end)
        got = self._built.get(key)
        if got is None:
            span = self._span(cursor, end)
            if span is None:
                return None
            texts = [t for _, t in span] if rows == "*" else [t for p, t in span if p in paths]
            latest = self.core.latest
            head = f'{{"type":"changes","seq":{end}'
            if latest is not None:
                head += f',"tick":{latest.tick},"stamp_ns":{latest.stamp_ns}'
            got = (f'{head},"changes":[{",".join(texts)}]}}', end, len(texts))
            self._built[key] = got
        return got

    def _span(self, cursor, end):
        if self.start is None or cursor > self.start + len(self.texts) + KEEP:
            self.start, self.texts = cursor, []         # nothing kept near: start afresh
        self._fill(end)
        if cursor < self.start:
            return None
        return self.texts[cursor - self.start:end - self.start]

    def _fill(self, end):
        journal = self.core.journal
        have = self.start + len(self.texts)
        while have < end:
            chunk, nxt, lost = journal.since(have, limit=min(CHUNK, end - have))
            if lost:                                    # fell behind the ring: keep what is there
                self.start, self.texts = nxt - len(chunk), []
            for c in chunk:
                p = self._paths.get(c.path)
                if p is None:
                    p = self._paths[c.path] = json.dumps(c.path)
                self.texts.append((c.path, f"[{c.tick},{p},{json_text(c.value)},{c.stamp_ns}]"))
            have = nxt
            if not chunk:
                break
        extra = len(self.texts) - KEEP
        if extra > 0:
            del self.texts[:extra]
            self.start += extra
