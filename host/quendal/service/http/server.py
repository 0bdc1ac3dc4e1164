"""The HTTP front-end of `quendal serve` (aiohttp): the operator page, its
JSON API, the live WebSocket and the Prometheus figures.

URL layout (the JSON shapes are in docs/http.md):
  GET  /                        the page, web/index.html; opened as /?token=T it
                                also sets the token cookie
  GET  /static/NAME             web/NAME, the page's own files (app.js and the modules
                                it imports from js/, style.css, ...)
  GET  /static/vendor/NAME      web/node_modules/uplot/dist/NAME
                                (uPlot.iife.min.js, uPlot.min.css)
  GET  /healthz                 200 {"ok": true} while the PLC runs, else 503; no token
  GET  /api/status              run state, tick, period, identity, uptime, cycles, retain
  GET  /api/rows                every row: index, path, type, retained, forced, writable
  GET  /api/values[?paths=A,B]  one cycle's values
  POST /api/force               {"path": P, "value": V}   the operator layer
  POST /api/release             {"path": P}
  POST /api/release-all
  GET  /api/logs[?level=L][&since=N]
  GET  /api/retain              the retain file decoded
  GET  /api/trace?paths=A,B&seconds=S[&format=vcd]
  GET  /api/live                WebSocket: changes of subscribed rows, cycle by cycle
  GET  /metrics                 Prometheus text format

  POST /api/login               {"user": U, "password": P}: the session cookie
  POST /api/logout
  GET  /api/whoami              the user and role asking
  GET  /api/users               the users (admin)
  GET  /api/audit               the audit trail (auditapi.py)

Access (access.py): the page and its files are open; every other route but
/healthz needs someone: a session from /api/login, a user's API token or the
start-up token as `Authorization: Bearer T`, or the start-up token's cookie
quendal_token_PORT (HttpOnly, SameSite=Strict) that / sets when opened with
?token=T; without one 401, with a role short of the route's 403.  A request
that changes something (POST) and the WebSocket must come from this origin
when they say one.  Errors are {"error": "..."} with their status."""

import asyncio
import os
import re
import secrets
import ssl
import sys
import traceback
import urllib.parse

from aiohttp import web

from ...errors import QuendalError
from ...files import check_regular
from .. import metrics
from ..errors import InputError
from ..listen import is_loopback, parse_listen
from ..wire import dumps
from .access import Access
from .api import Api, ApiError, JsonText, Streamed, VcdText, input_status, parse_body
from .auditapi import AuditRoutes
from .limits import Limits, LimitedSite
from .live import MAX_MESSAGE, LiveHub

WEB_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "web")
VENDOR_DIR = os.path.join(WEB_DIR, "node_modules", "uplot", "dist")
BODY_LIMIT = 64 * 1024
DEFAULT_MAX_CLIENTS = 32
TOKEN_ENV = "QUENDAL_TOKEN"
_TOKEN_CHARS = re.compile(r"^[A-Za-z0-9._~+/=-]+$")
STATIC_TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css",
                ".svg": "image/svg+xml", ".png": "image/png", ".ico": "image/x-icon",
                ".json": "application/json", ".map": "application/json",
                ".woff2": "font/woff2"}
_SAFE_METHODS = ("GET", "HEAD", "OPTIONS")
_METHODS = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}   # any other: "other"


# ---- settings ---------------------------------------------------------------------------

def choose_token(settings, environ=os.environ):
    """$QUENDAL_TOKEN, else [http] token, else a fresh one."""
    token = environ.get(TOKEN_ENV)
    where = f"${TOKEN_ENV}"
    if token is None:
        token, where = settings.get("http", "token"), f"http.token in {settings.source}"
    if token is None:
        return secrets.token_urlsafe(24)
    if not _TOKEN_CHARS.match(token):
        raise QuendalError(f"{where} must be letters, digits and . _ ~ + / = - only "
                           "(it travels in a URL, a header and a cookie), at least one")
    return token


def tls_context(cert, key):
    if not cert and not key:
        return None
    if not (cert and key):
        raise QuendalError("TLS needs both --tls-cert and --tls-key (http.tls_cert and "
                           "http.tls_key)")
    for path in (cert, key):
        try:
            check_regular(path)
        except FileNotFoundError:
            raise QuendalError(f"cannot read the TLS file {path}: no such file") from None
        except OSError as e:
            raise QuendalError(f"cannot read the TLS file {path}: {e.strerror}") from None
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    try:
        ctx.load_cert_chain(cert, key)
    except (ssl.SSLError, OSError) as e:
        raise QuendalError(f"cannot use the TLS certificate {cert} with the key {key}: "
                           f"{getattr(e, 'reason', None) or e}") from None
    return ctx


def url_host(host):
    return f"[{host}]" if ":" in host else host


# ---- responses --------------------------------------------------------------------------

def json_response(data, status=200, headers=None):
    return web.Response(text=dumps(data), status=status, headers=headers,
                        content_type="application/json")


def error_response(status, message, headers=None):
    return json_response({"error": message}, status, headers)


def secure(request, resp):
    """The headers every answer carries, set on `resp` before it goes out:
    by the wrapper around every route (_answered) on what the route
    returns, by a route itself on an answer it sends as it goes (a stream,
    the WebSocket).  Where a route set one of them already (the static
    files' Cache-Control), its own stands."""
    h = resp.headers
    h.setdefault("X-Content-Type-Options", "nosniff")
    h.setdefault("Referrer-Policy", "no-referrer")
    h.setdefault("Cache-Control", "no-store")
    # The header as set: resp.content_type parses it with the email
    # package on every response.
    if h.get("Content-Type", "").partition(";")[0].strip().lower() == "text/html":
        host = request.host
        h["Content-Security-Policy"] = (
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            f"img-src 'self' data:; connect-src 'self' ws://{host} wss://{host}; "
            "frame-ancestors 'none'; base-uri 'none'; form-action 'self'")
        h["X-Frame-Options"] = "DENY"


def _http_error(request, e):
    """aiohttp's own refusals (no route, wrong method, body too large) as JSON."""
    if e.status == 404:
        return f"no such route: {request.method} {request.path}"
    if e.status == 405:
        allowed = ", ".join(sorted(getattr(e, "allowed_methods", ()) or ()))
        return f"{request.path} does not take {request.method} (it takes {allowed})"
    if e.status == 413:
        return f"the body is over {BODY_LIMIT // 1024} KiB"
    return e.reason


def _headers_of(e):
    keep = ("Allow", "Retry-After", "WWW-Authenticate")
    return {k: v for k, v in e.headers.items() if k in keep}


class HttpFrontEnd:
    """One aiohttp server on one address."""

    def __init__(self, core, settings, emit):
        self.core = core
        self.emit = emit
        self.host, self.port = parse_listen(settings.get("http", "listen"), "http.listen",
                                             "127.0.0.1:8080, [::1]:8080", "127.0.0.1")
        self.token = choose_token(settings)
        self.ssl = tls_context(settings.get("http", "tls_cert"), settings.get("http", "tls_key"))
        self.max_clients = settings.get("http", "max_clients", DEFAULT_MAX_CLIENTS)
        if self.max_clients < 0:
            raise QuendalError(f"http.max_clients must be 0 or more, not {self.max_clients}")
        self.live = LiveHub(core, self.max_clients)
        self.limits = Limits(settings, emit)
        self.api = Api(self)
        self.cookie = "quendal_token"
        self.access = Access(self, settings, emit)
        self.audit_routes = AuditRoutes(self)
        self.runner = None
        self.bound = None
        metrics.watch_core(core)

    # -- start and stop

    async def start(self):
        self.runner = web.AppRunner(self.make_app(), handle_signals=False, access_log=None)
        await self.runner.setup()
        site = LimitedSite(self.runner, self.limits, self.host, self.port,
                           ssl_context=self.ssl, shutdown_timeout=2.0)
        try:
            await site.start()
        except OSError as e:
            await self.runner.cleanup()
            raise QuendalError(f"http cannot listen on {url_host(self.host)}:{self.port}: "
                               f"{e.strerror or e}") from None
        except BaseException:
            await self.runner.cleanup()
            raise
        self.bound = self.runner.addresses[0][:2]
        # Cookies are kept per host, not per port: two services on one
        # machine must not overwrite each other's.
        self.cookie = f"quendal_token_{self.bound[1]}"
        if self.ssl is None and not is_loopback(self.host):
            self.emit(f"quendal: warning: http listens on {self.host} without TLS: the token "
                      "and every value cross the network in clear text (give --tls-cert and "
                      "--tls-key)", sys.stderr)
        return [f"http listening on {self.url()}"]

    def url(self):
        scheme = "https" if self.ssl else "http"
        host, port = self.bound
        return f"{scheme}://{url_host(host)}:{port}/?token={urllib.parse.quote(self.token)}"

    async def stop(self):
        await self.live.close_all()
        if self.runner is not None:
            await self.runner.cleanup()
            self.runner = None
        self.limits.notices.flush()

    # -- the application

    def make_app(self):
        # No aiohttp middleware: with one, aiohttp wraps the handler anew in
        # a partial on every request (a sixth of what /healthz costs).  Each
        # route's handler is wrapped once here instead (_answered), and a
        # last route takes every request no other route has (_unmatched), so
        # those pass the same checks and are answered and counted the same.
        app = web.Application(client_max_size=BODY_LIMIT + 1)

        def get(path, handler, guard=self.access.guard, **kw):
            app.router.add_get(path, self._answered(handler, guard=guard), **kw)
        get("/", self.page)
        get("/healthz", self.healthz, guard=None)       # for a supervisor: no one to show
        get("/metrics", self.metrics)
        get("/api/live", self.live_socket, allow_head=False)
        for method, path, handler in (*self.api.routes(), *self.access.routes(),
                                      *self.audit_routes.routes()):
            app.router.add_route(method, path, self._answered(self._json(handler)))
        get("/static/vendor/{name}", self.vendor)
        get("/static/{name:.+}", self.static)
        for method, path, handler in self.more_routes():
            app.router.add_route(method, path, self._answered(handler))
        self._anything = app.router.add_route(
            "*", "/{path:.*}", self._answered(self._unmatched, "unmatched",
                                              self._unmatched_guard)).resource
        return app

    def _json(self, handler):
        async def route(request):
            result = await handler(request)
            if isinstance(result, Streamed):
                resp = web.StreamResponse(headers={"Content-Type":
                                                   "application/json; charset=utf-8"})
                secure(request, resp)
                await resp.prepare(request)
                async for chunk in result.chunks:
                    await resp.write(chunk)
                await resp.write_eof()
                return resp
            if isinstance(result, JsonText):
                return web.Response(text=result, content_type="application/json")
            if isinstance(result, VcdText):
                return web.Response(body=bytes(result), content_type="text/plain",
                                    charset="us-ascii", headers={
                                        "Content-Disposition":
                                            'attachment; filename="quendal-trace.vcd"'})
            return json_response(result)
        return route

    def more_routes(self):
        """(method, path, handler) of routes beyond the service's own, put
        before the route that takes everything else (none here)."""
        return ()

    def _answered(self, handler, route=None, guard=False):
        """The handler behind who asks and whether they may (`guard`: by
        default access.py's; None asks no one); every outcome as a response
        with its status and the headers every answer carries, errors as
        JSON; each counted by route template (`route`, or the matched
        one's, learnt at the first request), never by the raw path a client
        sent.  One coroutine a request: this is every route's way in."""
        label = [route]
        if guard is False:
            guard = self.access.guard

        async def answer(request):
            try:
                resp = await (guard(request, handler) if guard else handler(request))
            except web.HTTPException as e:
                resp = e if e.status < 400 else \
                    error_response(e.status, _http_error(request, e), _headers_of(e))
            except ApiError as e:
                resp = error_response(e.status, str(e), e.headers)
            except InputError as e:
                resp = error_response(input_status(e), str(e))
            except QuendalError as e:
                resp = error_response(503, str(e))
            except (asyncio.CancelledError, ConnectionError):
                raise
            except Exception as e:               # a fault of ours: say so, keep serving
                self.emit(f"quendal: http {request.method} {request.path}: "
                          f"{''.join(traceback.format_exception_only(e)).strip()}",
                          sys.stderr)
                resp = error_response(500, f"internal error: {type(e).__name__}")
            if not resp.prepared:
                secure(request, resp)
            if label[0] is None:
                label[0] = _route_of(request)
            method = request.method if request.method in _METHODS else "other"
            metrics.http_request(label[0], method, resp.status)
            return resp
        return answer

    async def _unmatched_guard(self, request, handler):
        # Another method on /healthz is refused as it is, without a token.
        if request.path == "/healthz":
            return await handler(request)
        return await self.access.guard(request, handler)

    async def _unmatched(self, request):
        """A request no route took: 405 where a route has its path but not
        its method, else 404 (aiohttp's own refusals, answered in JSON)."""
        allowed = set()
        for resource in request.app.router.resources():
            if resource is not self._anything:
                allowed |= (await resource.resolve(request))[1]
        if allowed:
            raise web.HTTPMethodNotAllowed(request.method, allowed)
        raise web.HTTPNotFound()

    def _origin_ok(self, request):
        """True/False for a request that names its origin, None for one
        without (a program, not a browser page)."""
        origin = request.headers.get("Origin")
        if origin is None:
            return None
        scheme = "https" if self.ssl else "http"
        return origin.strip().lower() == f"{scheme}://{request.host}".lower()

    async def body(self, request):
        """A request's JSON body (64 KiB at most)."""
        if request.content_length is not None and request.content_length > BODY_LIMIT:
            raise ApiError(413, f"the body is over {BODY_LIMIT // 1024} KiB")
        return parse_body(await request.read())

    # -- the page and its files

    async def page(self, request):
        return await self._file(os.path.join(WEB_DIR, "index.html"),
                                "the operator page is not installed "
                                "(host/quendal/service/http/web/index.html is missing)")

    async def static(self, request):
        parts = request.match_info["name"].split("/")
        if any(not p or p.startswith(".") or p == "node_modules" or "\\" in p for p in parts):
            raise ApiError(404, f"no such file: {request.path}")
        return await self._file(os.path.join(WEB_DIR, *parts), f"no such file: {request.path}")

    async def vendor(self, request):
        name = request.match_info["name"]
        if name.startswith(".") or "\\" in name:
            raise ApiError(404, f"no such file: {request.path}")
        return await self._file(os.path.join(VENDOR_DIR, name),
                                f"{name} is not installed: run scripts/web-deps.sh (npm "
                                "install in host/quendal/service/http/web)")

    async def _file(self, path, missing):
        kind = STATIC_TYPES.get(os.path.splitext(path)[1].lower())
        if kind is None:
            raise ApiError(404, missing)
        loop = asyncio.get_running_loop()
        try:
            data = await loop.run_in_executor(None, _read_file, path)
        except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
            raise ApiError(404, missing) from None
        charset = "utf-8" if kind.startswith("text/") or kind.endswith("json") else None
        return web.Response(body=data, content_type=kind, charset=charset,
                            headers={"Cache-Control": "no-cache"})

    # -- health and figures

    async def healthz(self, request):
        running = bool(self.core.running) and self.core.published
        return json_response({"ok": running, "running": bool(self.core.running)},
                             200 if running else 503)

    async def metrics(self, request):
        body, kind = metrics.exposition()
        return web.Response(body=body, headers={"Content-Type": kind})

    # -- the live WebSocket

    async def live_socket(self, request):
        origin = self._origin_ok(request)
        if origin is False:
            metrics.WS_REFUSED.labels("origin").inc()
            raise ApiError(403, f"a page from {request.headers['Origin']} may not watch "
                                "this service")
        if origin is None and request["auth"] != "bearer":
            metrics.WS_REFUSED.labels("origin").inc()
            raise ApiError(403, "a client that names no Origin must send the token as "
                                "Authorization: Bearer")
        ws = web.WebSocketResponse(heartbeat=30.0, compress=False, max_msg_size=MAX_MESSAGE,
                                   timeout=2.0)
        if not ws.can_prepare(request).ok:
            raise ApiError(400, "/api/live is a WebSocket: open it with a WebSocket client")
        reason = self.live.admit()
        if reason is not None:
            metrics.WS_REFUSED.labels("stopping" if self.live.closing else "limit").inc()
            raise ApiError(503, reason, {"Retry-After": "5"})
        try:
            secure(request, ws)
            await ws.prepare(request)
        except BaseException:
            self.live.release()
            raise
        return await self.live.serve(request, ws)


def _route_of(request):
    info = request.match_info
    route = getattr(info, "route", None)
    resource = getattr(route, "resource", None)
    return resource.canonical if resource is not None else "unmatched"


def _read_file(path):
    with open(path, "rb") as f:
        return f.read()
