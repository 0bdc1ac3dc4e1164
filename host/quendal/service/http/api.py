"""The JSON routes of the HTTP front-end: status, rows, values, the operator
layer (force / release), logs, the retain file and the trace.  Each handler
reads the core once (core.latest is swapped whole per cycle, so one response
is one cycle) and answers JSON; errors are raised as ApiError and turned into
{"error": ...} with their status by the front-end's wrapper around every route."""

import asyncio
import datetime
import json
import math
import os
import tempfile

from ...errors import QuendalError
from ...retain import BACKUP_FILE, MAIN_FILE, read_retain, retained_rows, retained_values
from ...vcd import write_vcd
from ...version import __version__
from ..errors import InputError, UnknownPath
from ..journal import CHUNK
from ..journal import window as journal_window
from ..wire import dumps, json_value

APPLY_TIMEOUT_S = 5.0         # a force is in effect within a cycle; this is for a stuck PLC
TRACE_MAX_S = 3600.0


class ApiError(Exception):
    def __init__(self, status, message, headers=None):
        super().__init__(message)
        self.status = status
        self.headers = headers or {}


def input_status(e):
    """The HTTP status of an input the core refused: 404 for a path it does
    not know, 400 for anything else a client sent."""
    return 404 if isinstance(e, UnknownPath) else 400


def busy():
    return ApiError(503, "the PLC has not published a cycle yet; try again in a moment",
                    {"Retry-After": "1"})


def iso_time(stamp_ns):
    t = datetime.datetime.fromtimestamp(stamp_ns / 1e9, datetime.timezone.utc)
    return t.isoformat(timespec="milliseconds").replace("+00:00", "Z")


# ---- request input ----------------------------------------------------------------------

def _reject_constant(name):
    raise ValueError(f"{name} is not JSON")


def parse_body(raw):
    """A request body: a JSON object (an empty body is an empty object)."""
    if not raw.strip():
        return {}
    try:
        data = json.loads(raw.decode("utf-8"), parse_constant=_reject_constant)
    except (UnicodeDecodeError, ValueError, RecursionError) as e:
        raise ApiError(400, f"the body is not valid JSON: {e}") from None
    if not isinstance(data, dict):
        raise ApiError(400, f"the body must be a JSON object, not {type(data).__name__}")
    return data


def fields(body, required, optional=()):
    unknown = sorted(set(body) - set(required) - set(optional))
    if unknown:
        raise ApiError(400, f"unknown field {unknown[0]!r} (this route takes "
                            f"{', '.join(list(required) + list(optional)) or 'no fields'})")
    for name in required:
        if body.get(name) is None:
            raise ApiError(400, f"missing field {name!r}")
    return [body.get(n) for n in (*required, *optional)]


def path_field(body_value):
    if not isinstance(body_value, str):
        raise ApiError(400, f"'path' must be a string, not {type(body_value).__name__}")
    return body_value


def query_int(request, name, low, high, default=None):
    text = request.query.get(name)
    if text is None:
        return default
    try:
        value = int(text)
    except ValueError:
        raise ApiError(400, f"{name} must be a whole number from {low} to {high}, "
                            f"not {text!r}") from None
    if not low <= value <= high:
        raise ApiError(400, f"{name} must be from {low} to {high}, not {value}")
    return value


def query_paths(request, core):
    """The rows named by ?paths=A,B (all typed rows when not given)."""
    text = request.query.get("paths")
    if text is None:
        return [r.path for r in core.table if r.type is not None]
    names = [p.strip() for p in text.split(",") if p.strip()]
    if not names:
        raise ApiError(400, "paths names no variable")
    out = []
    for name in names:
        path = core.row(name).path           # InputError 404 for an unknown one
        if path not in out:
            out.append(path)
    return out


# ---- the routes -----------------------------------------------------------------------

class Api:
    """The handlers, bound to one front-end (its core and figures)."""

    def __init__(self, fe):
        self.fe = fe
        self.core = fe.core
        self._retained = None
        self._cycle_text = (None, None)      # (Values, its JSON up to "forced")

    def routes(self):
        return [
            ("GET", "/api/status", self.status),
            ("GET", "/api/rows", self.rows),
            ("GET", "/api/values", self.values),
            ("POST", "/api/force", self.force),
            ("POST", "/api/release", self.release),
            ("POST", "/api/release-all", self.release_all),
            ("GET", "/api/logs", self.logs),
            ("GET", "/api/retain", self.retain),
            ("GET", "/api/trace", self.trace),
        ]

    # -- figures

    async def status(self, request):
        out = dict(self.core.status())
        out["retain"] = await _in_thread(retain_file, self._retain_path(MAIN_FILE),
                                         self.core.plc_id)
        out["http"] = {"clients": self.fe.live.count, "max_clients": self.fe.max_clients}
        out["version"] = __version__
        return out

    async def rows(self, request):
        retained = {r.path for r in self.retained_rows()}
        latest = self.core.latest
        forced = latest.forced if latest else frozenset()
        out = []
        for r in self.core.table:
            t = r.type
            item = {"index": r.index, "path": r.path, "type": r.type_name,
                    "retained": r.path in retained, "forced": r.path in forced,
                    "held_by": self.core.effective(r.path)[1], "writable": t is not None}
            if t is not None and t.kind in ("int", "bits", "bool"):
                item["low"], item["high"] = t.low, t.high
            out.append(item)
        return {"count": len(out), "rows": out}

    def retained_rows(self):
        """The retained rows; the library tells them once it runs."""
        if self._retained is None:
            if not self.core.running:
                raise busy()
            self._retained = retained_rows(self.core.lib, self.core.table)
        return self._retained

    async def values(self, request):
        if request.query_string and "paths" in request.query:
            paths = query_paths(request, self.core)
            v = self.core.latest
            if v is None:
                raise busy()
            return self._values_of(v, {p: v.values[p] for p in paths if p in v.values})
        v = self.core.latest
        if v is None:
            raise busy()
        # Every row: the cycle's part is made once per cycle, as text; the
        # two input layers, which change between cycles, per request.
        held, text = self._cycle_text
        if held is not v:
            text = dumps(self._values_of(v, v.values, layers=False))[:-1]
            self._cycle_text = (v, text)
        return JsonText(f'{text},"operator":{dumps(sorted(self.core.operator))},'
                        f'"field":{dumps(sorted(self.core.field))}}}')

    def _values_of(self, v, chosen, layers=True):
        # json_value() leaves integers and booleans as they are: most rows.
        values = {p: x if type(x) is int or type(x) is bool else json_value(x)
                  for p, x in chosen.items()}
        out = {"seq": v.seq, "tick": v.tick, "stamp_ns": v.stamp_ns, "time": iso_time(v.stamp_ns),
               "values": values, "forced": sorted(v.forced)}
        if layers:
            out.update(operator=sorted(self.core.operator), field=sorted(self.core.field))
        return out

    # -- the operator layer

    async def force(self, request):
        path, value = fields(await self.fe.body(request), ("path", "value"))
        path = self.core.row(path_field(path)).path
        await self._applied(self.core.force(path, value, who=_who(request)))
        held, by = self.core.effective(path)
        return {"path": path, "value": json_value(held), "held_by": by}

    async def release(self, request):
        (path,) = fields(await self.fe.body(request), ("path",))
        path = self.core.row(path_field(path)).path
        await self._applied(self.core.release(path, who=_who(request)))
        held, by = self.core.effective(path)
        return {"path": path, "value": json_value(held), "held_by": by}

    async def release_all(self, request):
        fields(await self.fe.body(request), ())
        released = sorted(self.core.operator)
        await self._applied(self.core.release_all(who=_who(request)))
        return {"released": released}

    async def _applied(self, fut):
        """Wait until the change is in force and the latest values show it,
        so that a client reading after the answer reads what it set.  The
        wait for the core's future is shielded: a client that goes away must
        not cancel it, the reader thread completes it."""
        try:
            await asyncio.wait_for(asyncio.shield(asyncio.wrap_future(fut)), APPLY_TIMEOUT_S)
            await asyncio.wait_for(self._shown(), APPLY_TIMEOUT_S)
        except asyncio.TimeoutError:
            raise ApiError(504, f"the change is queued but no cycle applied it within "
                                f"{APPLY_TIMEOUT_S:g} s") from None
        except InputError:
            raise
        except QuendalError as e:
            raise ApiError(503, str(e)) from None

    async def _shown(self):
        """Until a snapshot of a cycle run with the change is the latest: the
        change is made while the reader holds one snapshot, whose values
        were read before it; the one after comes from a cycle that had it."""
        core = self.core
        seq = core.latest.seq if core.latest else -1
        pause = min(0.005, max(0.0005, core.period_ns / 4e9))
        while core.latest is None or core.latest.seq < seq + 2:
            await asyncio.sleep(pause)

    # -- logs

    async def logs(self, request):
        level = query_int(request, "level", 0, 3)
        since = query_int(request, "since", 0, 2**63 - 1, 0)
        entries = self.core.logs_since(since, level)
        return {"logs": [{"seq": e.seq, "level": e.level, "index": e.index, "tick": e.tick,
                          "sec": e.sec, "nsec": e.nsec, "time_ns": e.sec * 10**9 + e.nsec,
                          "text": e.text} for e in entries],
                "next": entries[-1].seq + 1 if entries else since,
                "counts": {str(k): self.core.log_counts.get(k, 0) for k in range(4)}}

    # -- the retain file

    async def retain(self, request):
        rows = self.retained_rows()
        main = await _in_thread(retain_file, self._retain_path(MAIN_FILE), self.core.plc_id, rows)
        main["backup"] = await _in_thread(retain_file, self._retain_path(BACKUP_FILE),
                                          self.core.plc_id, rows)
        return main

    def _retain_path(self, name):
        return os.path.join(self.core.workdir, name)

    # -- the trace

    async def trace(self, request):
        paths = query_paths(request, self.core)
        seconds = _seconds(request.query.get("seconds"))
        fmt = request.query.get("format", "json")
        if fmt not in ("json", "vcd"):
            raise ApiError(400, f"format must be json or vcd, not {fmt!r}")
        latest = self.core.latest
        if latest is None:
            raise busy()
        window = await journal_window(self.core, latest, set(paths), seconds)
        if fmt == "vcd":
            return await _in_thread(_vcd_text, self.core, paths, window)
        return window_json(window, paths, latest)


def retain_file(path, plc_id, rows=None):
    """A retain file's state, header and CRC check, and with the retained
    rows given, its values by variable."""
    out = {"path": path, "exists": os.path.exists(path)}
    if not out["exists"]:
        out["state"] = "missing"
        return out
    try:
        rf = read_retain(path)
    except QuendalError as e:
        empty = os.path.exists(path) and os.path.getsize(path) == 0
        out.update(state="empty" if empty else "not a retain file", error=str(e))
        return out
    hash_ok = rf.hash_matches(plc_id or "")
    out.update(size=rf.size, retained_bytes=rf.retained_bytes, hash=rf.hash.hex(),
               hash_ok=hash_ok, crc_ok=rf.crc_ok, stored_crc=f"{rf.stored_crc:08x}",
               computed_crc=f"{rf.computed_crc:08x}",
               state="CRC bad" if not rf.crc_ok else "valid" if hash_ok else "other program")
    if rows is not None:
        values = retained_values(rf, rows)
        out["values"] = None if values is None else [
            {"path": v.row.path, "type": v.row.type_name, "offset": v.offset,
             "value": json_value(v.value)} for v in values]
    return out


def _seconds(text):
    if text is None:
        return 10.0
    try:
        s = float(text)
    except ValueError:
        s = math.nan
    if not (0 < s <= TRACE_MAX_S):
        raise ApiError(400, f"seconds must be a number above 0 and at most {TRACE_MAX_S:g}, "
                            f"not {text!r}")
    return s


class Streamed:
    """A JSON body sent in pieces, so that a long trace never holds the
    event loop (and the interpreter lock the reader thread needs) for long."""

    def __init__(self, chunks):
        self.chunks = chunks


def window_json(w, paths, latest):
    head = {"paths": paths, "from_ns": w["from_ns"], "to_ns": w["to_ns"],
            "tick": latest.tick, "stamp_ns": latest.stamp_ns, "period_ns": w["period_ns"],
            "complete": w["complete"], "next_seq": w["next_seq"],
            "start": {"tick": w["start_tick"], "stamp_ns": w["from_ns"],
                      "values": {p: json_value(w["initial"][p]) for p in paths}}}

    async def chunks():
        yield (dumps(head)[:-1] + ',"changes":[').encode()
        changes = w["changes"]
        for i in range(0, len(changes), CHUNK):
            part = dumps([[c.tick, c.path, json_value(c.value), c.stamp_ns]
                          for c in changes[i:i + CHUNK]])[1:-1]
            yield ((',' if i else '') + part).encode()
            await asyncio.sleep(0)
        yield b"]}"
    return Streamed(chunks())


class _WindowTrace:
    """What the toolkit's VCD writer reads from a run's trace."""

    def __init__(self, core, paths, w):
        from ...trace import Change
        self.rows = [core.row(p) for p in paths]
        self.changes = {p: [] for p in paths}
        for p in paths:
            if w["initial"][p] is not None:
                self.changes[p].append(Change(0, w["start_tick"], w["initial"][p], False))
        for c in w["changes"]:
            t = max(0, c.stamp_ns - w["from_ns"])
            self.changes[c.path].append(Change(t, c.tick, c.value, False))
        self.end_ns = w["to_ns"] - w["from_ns"]


def _vcd_text(core, paths, w):
    trace = _WindowTrace(core, paths, w)
    fd, path = tempfile.mkstemp(prefix="quendal-trace-", suffix=".vcd")
    os.close(fd)
    try:
        write_vcd(path, trace, comment=f"quendal serve, the last "
                                       f"{(w['to_ns'] - w['from_ns']) / 1e9:g} s")
        with open(path, "rb") as f:
            return VcdText(f.read())
    finally:
        os.unlink(path)


class VcdText(bytes):
    """A response body that is a VCD file, not JSON."""


class JsonText(str):
    """A response body that is JSON text already."""


def _who(request):
    """The user asking, as the audit trail names them (access.py)."""
    who = request.get("who")
    return who.name if who is not None else "unknown"


async def _in_thread(fn, *args):
    return await asyncio.get_running_loop().run_in_executor(None, fn, *args)
