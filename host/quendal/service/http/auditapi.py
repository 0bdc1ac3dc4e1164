"""GET /api/audit: the audit trail, newest first, read from the database in a
worker thread over a read-only connection (what is committed; the queue
not yet written shows a moment later).

    ?since=T&until=T       a time range (ISO 8601 or ns since 1970), until excluded
    ?path=P  ?who=W        one variable, one user or client
    ?limit=N&cursor=C      a page of N (default 100, at most 1000); the answer's
                           "next" is the cursor of the page after, null at the end"""

import asyncio
import json

from ...errors import QuendalError
from .. import audit
from .api import ApiError, query_int


class AuditRoutes:
    def __init__(self, fe):
        self.fe = fe

    def routes(self):
        return [("GET", "/api/audit", self.entries)]

    async def entries(self, request):
        sink = self.fe.core.audit
        if sink is None:
            raise ApiError(404, "the audit trail is off ([audit] enabled = false)")
        q = request.query
        unknown = sorted(set(q) - {"since", "until", "path", "who", "limit", "cursor"})
        if unknown:
            raise ApiError(400, f"unknown parameter {unknown[0]!r} (this route takes since, "
                                "until, path, who, limit and cursor)")
        try:
            since = audit.parse_time(q.get("since"), "since")
            until = audit.parse_time(q.get("until"), "until")
        except QuendalError as e:
            raise ApiError(400, str(e)) from None
        limit = query_int(request, "limit", 1, audit.MAX_LIMIT, audit.DEFAULT_LIMIT)
        cursor = query_int(request, "cursor", 1, 2**63 - 1)
        entries, more = await asyncio.get_running_loop().run_in_executor(
            None, _read, sink.path, since, until, q.get("path"), q.get("who"), limit, cursor)
        for e in entries:
            e["time"] = audit.iso(e["time_ns"])
            for key in ("before", "after"):
                if e[key] is not None:
                    e[key] = json.loads(e[key])
        return {"entries": entries, "next": more, "queued": sink.queued}


def _read(path, *args):
    try:
        db = audit.open_read_only(path)
    except QuendalError as e:
        raise ApiError(503, str(e)) from None
    try:
        return audit.query(db, *args)
    except QuendalError as e:
        raise ApiError(503, str(e)) from None
    finally:
        db.close()
