"""The audit trail: who changed the plant's inputs, and when, in an SQLite
database in the working directory (the standard library's sqlite3, WAL).

Entries are made where inputs change (the core's input layers, through a
Change per call) and where people sign in; the service adds its starts and
stops.  Making an entry only queues it: one thread of its own writes the
queue in batches (each batch one transaction, synchronous=FULL), so neither
the cycle, the reader thread nor the event loop ever waits for the disk.
What a batch commits survives a kill -9 and a power cut; what is still
queued is lost with the process (docs/security.md measures that window).
With the service's fsync = false (flash media) it flushes nothing
(synchronous=OFF): a commit then survives a kill -9, not a power cut.

Standard library only: `quendal audit` reads the database without the
service's packages, read-only, while the service writes it."""

import collections
import datetime
import os
import sqlite3
import sys
import threading
import time

from ..args import whole_number
from ..errors import QuendalError
from .errors import InputError
from .wire import dumps, json_value

FILE_NAME = "audit.sqlite"
DEFAULT_KEEP_DAYS = 365
MAX_KEEP_DAYS = 100_000       # more puts the prune's cutoff before 1677, out of 64-bit ns
MAX_QUEUED = 100_000          # entries waiting for the writer; beyond that they are counted lost
MAX_TEXT = 200                # a client's path or value as an entry keeps it
PRUNE_EVERY_S = 3600.0
DEFAULT_LIMIT, MAX_LIMIT = 100, 1000
MAX_WRITERS = 64              # distinct field writers counted by name in /metrics

COLUMNS = ("id", "time_ns", "tick", "who", "action", "path", "before", "after", "layer",
           "outcome", "detail")
SCHEMA = """
CREATE TABLE IF NOT EXISTS audit (
    id      INTEGER PRIMARY KEY,     -- the order entries were made in; the cursor
    time_ns INTEGER NOT NULL,        -- when, ns since 1970 (UTC)
    tick    INTEGER,                 -- the cycle the PLC was at
    who     TEXT NOT NULL,           -- a user, "modbus HOST:PORT", "mqtt BROKER", "service"
    action  TEXT NOT NULL,           -- write force release release-all sign-in sign-out start stop
    path    TEXT,
    before  TEXT,                    -- the row's effective value before, as JSON
    after   TEXT,                    -- and after
    layer   TEXT,                    -- field or operator
    outcome TEXT NOT NULL,           -- applied, refused, ok
    detail  TEXT                     -- why refused, and other notes
);
CREATE INDEX IF NOT EXISTS audit_time ON audit (time_ns);
CREATE INDEX IF NOT EXISTS audit_path ON audit (path, id);
CREATE INDEX IF NOT EXISTS audit_who ON audit (who, id);
"""
_INSERT = ("INSERT INTO audit (time_ns, tick, who, action, path, before, after, layer, "
           "outcome, detail) VALUES (?,?,?,?,?,?,?,?,?,?)")


def default_path(workdir="."):
    return os.path.join(workdir, FILE_NAME)


def _text(v, limit=MAX_TEXT):
    s = v if isinstance(v, str) else dumps(v)
    return s if len(s) <= limit else s[:limit] + "..."


def _storable(v):
    """Text as SQLite can store it: UTF-8.  JSON lets a client send a lone
    surrogate (\\ud800), which no UTF-8 holds; it is kept as that escape."""
    if isinstance(v, str) and not v.isascii():
        try:
            v.encode("utf-8")
        except UnicodeEncodeError:
            return v.encode("utf-8", "backslashreplace").decode("utf-8")
    return v


# What a call into SQLite may raise.  On a damaged file SQLite's message can
# quote bytes of that file that are no UTF-8 ("malformed database schema
# (audit\xbbpath)"); Python's sqlite3 then raises UnicodeDecodeError for the
# message instead of the sqlite3.Error it carries.
DB_ERRORS = (sqlite3.Error, UnicodeDecodeError)


def db_error_text(e):
    if isinstance(e, UnicodeDecodeError) and isinstance(e.object, bytes):
        return e.object.decode("utf-8", "backslashreplace")
    return str(e)


def value_json(v):
    return None if v is None else dumps(json_value(v))


# ---- the writer -------------------------------------------------------------------------

class AuditLog:
    """The sink the core and the front-ends record into (record() from any
    thread, never blocking), and the thread that commits it."""

    def __init__(self, path, keep_days=DEFAULT_KEEP_DAYS, emit=None, sync=True):
        if isinstance(keep_days, bool) or not isinstance(keep_days, int) \
                or not 0 <= keep_days <= MAX_KEEP_DAYS:
            raise QuendalError(f"audit.keep_days must be a whole number of days up to "
                               f"{MAX_KEEP_DAYS}, 0 to keep everything, not {keep_days!r}")
        self.path = os.path.abspath(path)
        self.keep_days = keep_days
        self.sync = sync                  # False (fsync = false, flash media): no flushes
        self.emit = emit or (lambda line, stream=None: None)
        self._queue = collections.deque()
        self._wake = threading.Condition()
        self._stop = False
        self._thread = None
        self._db = None
        self.core = None                  # for the tick of each entry
        self.committed = 0
        self.lost = 0
        self.batches = 0
        self.window_last_s = None         # from an entry's record() to its commit
        self.window_max_s = 0.0
        self._windows = collections.deque(maxlen=1000)
        self.writes = collections.Counter()   # field writes by writer (changed or not)
        self.failed = None                # why the last commit failed, while it fails

    # -- start and stop

    def start(self):
        try:
            db = sqlite3.connect(self.path, isolation_level=None, check_same_thread=False)
            db.execute(f"PRAGMA synchronous={'FULL' if self.sync else 'OFF'}")
            db.execute("PRAGMA journal_mode=WAL")
            db.execute("PRAGMA busy_timeout=5000")
            db.executescript(SCHEMA)
        except DB_ERRORS as e:
            raise QuendalError(f"cannot open the audit database {self.path}: "
                               f"{db_error_text(e)}") from None
        try:
            os.chmod(self.path, 0o600)
        except OSError:
            pass
        self._db = db
        self._prune()
        self._thread = threading.Thread(target=self._run, name="quendal-audit", daemon=True)
        self._thread.start()

    def close(self):
        """Commit what is queued, then close (after the service's last entry)."""
        if self._thread is None:
            return
        with self._wake:
            self._stop = True
            self._wake.notify()
        self._thread.join(30)
        self._thread = None
        try:
            self._db.close()
        except DB_ERRORS:
            pass

    # -- making entries

    def record(self, who, action, outcome, path=None, before=None, after=None, layer=None,
               detail=None, tick=None, time_ns=None):
        """Queue one entry (before/after: JSON text or None)."""
        if tick is None and self.core is not None and self.core.latest is not None:
            tick = self.core.latest.tick
        row = (time_ns or time.time_ns(), tick, *map(_storable, (who, action, path, before,
                                                                  after, layer, outcome, detail)))
        with self._wake:
            if len(self._queue) >= MAX_QUEUED:
                self.lost += 1
                return
            self._queue.append((time.monotonic_ns(), row))
            self._wake.notify()

    def count_write(self, who):
        """One field write by `who`, counted by name (the port left out,
        MAX_WRITERS names at most, the rest as "other")."""
        key = who.rsplit(":", 1)[0] if who.startswith("modbus ") else who
        if key not in self.writes and len(self.writes) >= MAX_WRITERS:
            key = "other"
        self.writes[key] += 1

    @property
    def queued(self):
        return len(self._queue)

    def window(self):
        """The record-to-commit times of the last batches: p50, p99, max (s)."""
        w = sorted(self._windows)
        if not w:
            return {"p50_s": None, "p99_s": None, "max_s": None, "last_s": None}
        return {"p50_s": w[len(w) // 2], "p99_s": w[min(len(w) - 1, int(len(w) * 0.99))],
                "max_s": self.window_max_s, "last_s": self.window_last_s}

    # -- the thread

    def _run(self):
        next_prune = time.monotonic() + PRUNE_EVERY_S
        while True:
            with self._wake:
                if not self._queue and not self._stop:
                    self._wake.wait(max(0.001, min(60.0, next_prune - time.monotonic())))
                batch = list(self._queue)
                self._queue.clear()
                stopping = self._stop
            if batch:
                self._commit(batch)
            elif stopping:
                return
            if time.monotonic() >= next_prune:
                self._prune()
                next_prune = time.monotonic() + PRUNE_EVERY_S

    def _commit(self, batch):
        db = self._db
        for attempt in range(3):
            try:
                db.execute("BEGIN IMMEDIATE")
                db.executemany(_INSERT, [row for _, row in batch])
                db.execute("COMMIT")
                break
            except DB_ERRORS as e:
                try:
                    db.execute("ROLLBACK")
                except DB_ERRORS:
                    pass
                text = db_error_text(e)
                if self.failed != text:
                    self.failed = text
                    self.emit(f"quendal: audit: cannot write {self.path}: {text}", sys.stderr)
                time.sleep(0.1 * (attempt + 1))
        else:
            self.lost += len(batch)
            return
        self.failed = None
        done = time.monotonic_ns()
        window = (done - batch[0][0]) / 1e9
        self.window_last_s = window
        self.window_max_s = max(self.window_max_s, window)
        self._windows.append(window)
        self.committed += len(batch)
        self.batches += 1

    def _prune(self):
        if not self.keep_days:
            return
        cutoff = time.time_ns() - self.keep_days * 86400 * 10**9
        try:
            self._db.execute("DELETE FROM audit WHERE time_ns < ?", (cutoff,))
        except DB_ERRORS as e:
            self.emit(f"quendal: audit: cannot prune {self.path}: {db_error_text(e)}", sys.stderr)

    def status(self):
        return {"path": self.path, "committed": self.committed, "queued": self.queued,
                "lost": self.lost, "batches": self.batches, "keep_days": self.keep_days,
                "failing": self.failed, "window": self.window()}


# ---- one change of the input layers ---------------------------------------------------

class Change:
    """One call into the core's input layers (a write, a force, a release),
    made into entries: the core names the rows it touches under its lock
    before it changes them (before()), and hands over the future of the
    change once made (submitted()); the entries are queued when the reader
    thread has applied it, with its outcome.  A refusal (an exception out
    of the with block) is an entry of its own."""

    def __init__(self, core, who, action, layer, path=None, value=None):
        self.core, self.sink = core, core.audit
        self.who, self.action, self.layer = str(who), action, layer
        self.given = (path, value)
        self.old = None
        self.done = False
        self.time_ns = time.time_ns()

    def __enter__(self):
        return self

    def __exit__(self, kind, e, tb):
        if e is not None and not self.done and isinstance(e, (QuendalError, InputError)):
            path, value = self.given
            detail = str(e) if value is None else f"{e} (value {_text(value)})"
            paths = list(self.old) if self.old else [None if path is None else _text(path)]
            for p in paths:
                self.sink.record(self.who, self.action, "refused", path=p, layer=self.layer,
                                 detail=detail, time_ns=self.time_ns)
        return False

    def before(self, paths):
        core = self.core
        self.old = {p: (core.effective(p)[0], core.field.get(p, _NONE)) for p in paths}

    def submitted(self, fut):
        core, sink = self.core, self.sink
        self.done = True
        entries = []
        if self.action == "write":
            sink.count_write(self.who)
        for p, (old, old_field) in self.old.items():
            new, by = core.effective(p)
            if self.action == "write":
                if core.field.get(p, _NONE) == old_field:
                    continue                  # a field bus repeating itself
                detail = None if by == "field" else \
                    f"the field value {_text(value_json(core.field.get(p)))} waits under an " \
                    "operator's force"
            else:
                detail = None
                if self.action == "release" and old is None:
                    detail = "was not held"
                elif by == "field" and self.action != "force":
                    detail = "the field value takes over"
            entries.append((p, value_json(old), value_json(new), detail))
        if not entries and self.action == "release-all":
            entries.append((None, None, None, "nothing was forced"))
        if entries:
            fut.add_done_callback(lambda f: self._done(f, entries))
        return fut

    def _done(self, fut, entries):
        e = None if fut.cancelled() else fut.exception()
        outcome = "applied" if e is None and not fut.cancelled() else "refused"
        why = None if outcome == "applied" else str(e or "cancelled")
        for path, before, after, detail in entries:
            self.sink.record(self.who, self.action, outcome, path=path, before=before,
                             after=after, layer=self.layer,
                             detail=why if why else detail, time_ns=self.time_ns)


_NONE = object()


class _NoAudit:
    """What the core uses when the audit is off."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def before(self, paths):
        pass

    @staticmethod
    def submitted(fut):
        return fut


NO_AUDIT = _NoAudit()


def change(core, who, action, layer, path=None, value=None):
    """The Change for one call into the core (NO_AUDIT while there is no sink)."""
    if core.audit is None:
        return NO_AUDIT
    return Change(core, who, action, layer, path, value)


# ---- reading --------------------------------------------------------------------------

def open_read_only(path):
    if not os.path.isfile(path):
        raise QuendalError(f"no audit database at {path}")
    try:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        db.execute("PRAGMA busy_timeout=5000")
        db.execute("SELECT 1 FROM audit LIMIT 1")
    except DB_ERRORS as e:
        raise QuendalError(f"cannot read the audit database {path}: {db_error_text(e)}") from None
    return db


def parse_time(text, what):
    """ns since 1970 of an ISO 8601 time (UTC unless it says) or a whole
    number of ns."""
    if text is None:
        return None
    text = str(text).strip()
    ns = whole_number(text)
    if ns is None:
        try:
            t = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
        except ValueError:
            raise QuendalError(f"{what} must be an ISO 8601 time (2024-05-01T12:00:00Z) or "
                               f"ns since 1970, not {text!r}") from None
        if t.tzinfo is None:
            t = t.replace(tzinfo=datetime.timezone.utc)
        ns = int(t.timestamp()) * 10**9 + t.microsecond * 1000
    # The trail keeps its times as 64-bit ns since 1970.
    if not -2**63 <= ns < 2**63:
        raise QuendalError(f"{what} {text!r} lies outside the times the trail can hold "
                           "(1677-09-22 to 2262-04-11 UTC)")
    return ns


def query(db, since_ns=None, until_ns=None, path=None, who=None, limit=DEFAULT_LIMIT,
          cursor=None):
    """(entries newest first as dicts, the cursor of the next page or None).
    since/until: ns, until excluded; cursor: the id to continue below."""
    where, args = [], []
    for cond, value in (("time_ns >= ?", since_ns), ("time_ns < ?", until_ns),
                        ("path = ?", path), ("who = ?", who), ("id < ?", cursor)):
        if value is not None:
            where.append(cond)
            args.append(value)
    sql = f"SELECT {', '.join(COLUMNS)} FROM audit"
    if where:
        sql += " WHERE " + " AND ".join(where)
    sql += " ORDER BY id DESC LIMIT ?"
    try:
        rows = db.execute(sql, (*args, limit + 1)).fetchall()
    except DB_ERRORS as e:
        raise QuendalError(f"cannot read the audit database: {db_error_text(e)}") from None
    more = len(rows) > limit
    rows = rows[:limit]
    out = [dict(zip(COLUMNS, r)) for r in rows]
    return out, (out[-1]["id"] if more else None)


def iso(ns):
    t = datetime.datetime.fromtimestamp(ns / 1e9, datetime.timezone.utc)
    return t.isoformat(timespec="milliseconds").replace("+00:00", "Z")


# ---- quendal audit ----------------------------------------------------------------------

def add_parser(sub):
    a = sub.add_parser("audit", help="read quendal serve's audit trail",
                       description="Prints the audit trail of a service, newest first: who "
                       "changed which input, when and with what outcome; sign-ins, starts "
                       "and stops.  Reads the database read-only, also while the service "
                       "runs.")
    a.add_argument("--file", help=f"the audit database (default: audit.file of --config, "
                   f"else {FILE_NAME} in the config's workdir, else ./{FILE_NAME})")
    a.add_argument("--config", help="the service's settings file, to find the database")
    a.add_argument("--since", help="from this time on (ISO 8601, UTC unless it says)")
    a.add_argument("--until", help="before this time")
    a.add_argument("--path", help="only entries of this variable")
    a.add_argument("--who", help="only entries of this user or client (as the entries name it)")
    a.add_argument("--limit", type=int, default=50, help="entries at most (default 50)")
    a.add_argument("--json", action="store_true", help="one JSON object a line")


def audit_path(args):
    from .config import file_for_command
    return file_for_command(args, "audit", "file", default_path)


def main(args, out):
    import json
    if not 1 <= args.limit <= 1_000_000:
        raise QuendalError(f"--limit must be from 1 to 1000000, not {args.limit}")
    db = open_read_only(audit_path(args))
    try:
        entries, _ = query(db, parse_time(args.since, "--since"),
                           parse_time(args.until, "--until"), args.path, args.who, args.limit)
    finally:
        db.close()
    for e in entries:
        if args.json:
            print(json.dumps(e, separators=(",", ":")), file=out)
            continue
        what = e["action"] + (f" {e['path']}" if e["path"] else "")
        if e["before"] is not None or e["after"] is not None:
            what += f" {e['before'] or '-'} -> {e['after'] or '-'}"
        tick = "" if e["tick"] is None else f" tick {e['tick']}"
        note = f" ({e['detail']})" if e["detail"] else ""
        print(f"{iso(e['time_ns'])}{tick}  {e['who']}  {what}  {e['outcome']}{note}", file=out)
    return 0
