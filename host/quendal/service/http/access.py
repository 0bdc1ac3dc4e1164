"""Who is asking, and may they: the HTTP front-end's sign-in, sessions, API
tokens, roles and the rate limit on failed attempts.

A request shows who it is by one of:
  - the session cookie quendal_session_PORT, from POST /api/login;
  - Authorization: Bearer T, T a user's API token (quendal users add) or the
    start-up token the service prints;
  - the start-up token as /?token=T (the address printed at the start), which
    sets the cookie quendal_token_PORT that then stands for it.
The start-up token is the admin's.  Roles: viewer (reads everything, the live
stream), operator (also forces and releases), admin (also the users).  The
page and its files are open to all (they hold no values; the page asks for a
sign-in); every other route needs someone, /healthz no one.

Failed sign-ins and wrong tokens are counted per client address: past the
limit within a minute its attempts are answered 429 until the oldest failure
is a minute old (a valid session still works)."""

import asyncio
import collections
import hmac
import json
import secrets
import sys
import time
from typing import NamedTuple

from .. import users as users_mod
from ..listen import Notices
from .api import ApiError, fields

STARTUP_USER = "start-up token"
SESSION_IDLE_S = 8 * 3600
SESSION_MAX_S = 24 * 3600
MAX_SESSIONS = 1000
DEFAULT_FAILURES = 10          # failed attempts per client address per window
FAILURE_WINDOW_S = 60.0
MAX_PEERS = 10000              # client addresses whose failures are remembered
PASSWORD_CHECKS = 2            # scrypt checks at once (each some 16 MiB, tens of ms)

PUBLIC = {("GET", "/"), ("HEAD", "/"), ("POST", "/api/login"), ("POST", "/api/logout")}
# What each route needs beyond viewer (by method and route template).
NEEDS = {("POST", "/api/force"): "operator", ("POST", "/api/release"): "operator",
         ("POST", "/api/release-all"): "operator", ("GET", "/api/users"): "admin"}
ACTIONS = {"/api/force": "force", "/api/release": "release", "/api/release-all": "release-all"}
_SAFE_METHODS = ("GET", "HEAD", "OPTIONS")


class Identity(NamedTuple):
    name: str
    role: str
    how: str                   # session, bearer, query, cookie


def route_of(request):
    route = getattr(request.match_info, "route", None)
    resource = getattr(route, "resource", None)
    return resource.canonical if resource is not None else None


def is_public(request):
    route = route_of(request)
    if route is None:
        return False
    return (request.method, route) in PUBLIC or (
        request.method in ("GET", "HEAD") and route.startswith("/static/"))


class Failures:
    """Failed attempts per client address in a sliding window."""

    def __init__(self, limit, window_s=FAILURE_WINDOW_S, clock=time.monotonic):
        self.limit, self.window_s, self.clock = limit, window_s, clock
        self.peers = collections.OrderedDict()       # address -> deque of failure times

    def _recent(self, peer):
        times = self.peers.get(peer)
        if times is None:
            return None
        cutoff = self.clock() - self.window_s
        while times and times[0] <= cutoff:
            times.popleft()
        if not times:
            del self.peers[peer]
            return None
        return times

    def retry_after(self, peer):
        """Seconds until peer may try again, or None if it may now."""
        times = self._recent(peer)
        if times is None or len(times) < self.limit:
            return None
        return max(1, int(times[0] + self.window_s - self.clock() + 0.999))

    def charge(self, peer):
        """Count one failure (made before a password check, so that checks
        running at once count too); returns what refund() takes."""
        times = self.peers.get(peer)
        if times is None:
            if len(self.peers) >= MAX_PEERS:
                self.peers.popitem(last=False)
            times = self.peers[peer] = collections.deque()
        else:
            self.peers.move_to_end(peer)
        t = self.clock()
        times.append(t)
        return t

    def refund(self, peer, t):
        times = self.peers.get(peer)
        if times is not None:
            try:
                times.remove(t)
            except ValueError:
                pass


class Access:
    """The front-end's users, sessions and checks."""

    def __init__(self, fe, settings, emit):
        self.fe = fe
        self.core = fe.core
        path = settings.get("http", "users") or users_mod.default_path(fe.core.workdir)
        self.users = users_mod.Watched(path, time.monotonic,
                                       lambda line: emit(line, sys.stderr))
        warn = users_mod.file_mode_warning(path)
        if warn:
            emit(warn, sys.stderr)
        limit = settings.get("http", "auth_failures", DEFAULT_FAILURES)
        if limit < 1:
            raise users_mod.QuendalError(f"http.auth_failures must be 1 or more, not {limit}")
        self.failures = Failures(limit)
        self.notices = Notices(emit, "quendal: http: ")
        self.sessions = collections.OrderedDict()    # id -> [user, created, last used]
        self._checks = asyncio.Semaphore(PASSWORD_CHECKS)

    @property
    def session_cookie(self):
        return self.fe.cookie.replace("quendal_token_", "quendal_session_")

    def _audit(self, *args, **kw):
        sink = self.core.audit
        if sink is not None:
            sink.record(*args, **kw)

    # -- before every handler (server.py wraps each in it)

    async def guard(self, request, handler):
        """Who asks and whether they may, then the handler (every route but
        /healthz, which server.py gives no guard)."""
        public = is_public(request)
        who = self.identify(request, public)
        if who is None and not public:
            raise ApiError(401, "this needs the token: open the address quendal serve printed "
                                "(/?token=...), sign in, or send Authorization: Bearer TOKEN",
                           {"WWW-Authenticate": 'Bearer realm="quendal"'})
        request["who"] = who
        request["auth"] = who.how if who else None
        if request.method not in _SAFE_METHODS and self.fe._origin_ok(request) is False:
            raise ApiError(403, f"a request from {request.headers['Origin']} may not change "
                                "anything here")
        if not public:
            await self._check_role(request, who)
        request["cookies"] = []
        resp = await handler(request)
        secure = self.fe.ssl is not None or None
        if who is not None and who.how == "query":
            resp.set_cookie(self.fe.cookie, self.fe.token, httponly=True, samesite="Strict",
                            secure=secure, path="/")
        for name, value in request["cookies"]:
            if value is None:
                resp.del_cookie(name, path="/")
            else:
                resp.set_cookie(name, value, httponly=True, samesite="Strict", secure=secure,
                                path="/")
        return resp

    def identify(self, request, public=False):
        """The Identity a request shows, or None.  A token shown and wrong is
        refused (401) even if another is right; past the failure limit, 429."""
        peer = _peer(request)
        auth = request.headers.get("Authorization")
        query = request.query.get("token") if request.path == "/" else None
        if auth is None and query is None:
            session = self._session(request.cookies.get(self.session_cookie))
            if session is not None:
                return session
        # The start-up token's cookie counts only where no token is shown.
        cookie = request.cookies.get(self.fe.cookie) if auth is None and query is None else None
        if public and query is None:
            auth = cookie = None          # the page opens whatever stale cookie it brings
        if auth is None and query is None and cookie is None:
            return None
        self._refuse_if_limited(peer)
        if auth is not None:
            scheme, _, given = auth.strip().partition(" ")
            if scheme.lower() != "bearer":
                raise ApiError(401, "the token goes as Authorization: Bearer TOKEN",
                               {"WWW-Authenticate": 'Bearer realm="quendal"'})
            who = self._token(given.strip(), "bearer")
        elif query is not None:
            who = self._token(query, "query", startup_only=True)
        else:
            who = self._token(cookie, "cookie", startup_only=True)
        if who is None:
            self._failed(peer, "a wrong token")
            raise ApiError(401, "this token is not (or no longer) valid: open the address "
                                "quendal serve printed, or sign in",
                           {"WWW-Authenticate": 'Bearer realm="quendal"'})
        return who

    def _token(self, given, how, startup_only=False):
        if hmac.compare_digest(given.encode("utf-8", "surrogateescape"), self.fe.token.encode()):
            return Identity(STARTUP_USER, "admin", how)
        if startup_only or not given.startswith(users_mod.TOKEN_PREFIX):
            return None
        user = self.users.get().by_token(given)
        return None if user is None else Identity(user.name, user.role, how)

    def _session(self, sid):
        if not sid:
            return None
        s = self.sessions.get(sid)
        if s is None:
            return None
        now = time.monotonic()
        name, created, last = s
        user = self.users.get().users.get(name)
        if user is None or now - last > SESSION_IDLE_S or now - created > SESSION_MAX_S:
            del self.sessions[sid]         # removed, or timed out: sign in again
            return None
        s[2] = now
        return Identity(name, user.role, "session")

    def _refuse_if_limited(self, peer):
        wait = self.failures.retry_after(peer)
        if wait is not None:
            self.notices.say("rate-limited clients",
                             f"{peer}: {self.failures.limit} failed sign-ins or wrong tokens "
                             f"within {self.failures.window_s:g} s; its attempts get 429 for "
                             f"{wait} s")
            raise ApiError(429, f"too many failed sign-ins or wrong tokens from {peer}: "
                                f"try again in {wait} s", {"Retry-After": str(wait)})

    def _failed(self, peer, what):
        self.failures.charge(peer)
        self.notices.say("refused credentials", f"refused {what} from {peer}")

    async def _check_role(self, request, who):
        route = route_of(request)
        need = NEEDS.get((request.method, route), "viewer")
        if users_mod.role_at_least(who.role, need):
            return
        action = ACTIONS.get(route)
        if action is not None:
            path = None
            try:
                body = json.loads(await request.read() or b"{}")
                path = body.get("path") if isinstance(body, dict) else None
            except (ValueError, UnicodeDecodeError, RecursionError):
                pass
            self._audit(who.name, action, "refused",
                        path=path if isinstance(path, str) else None,
                        layer="operator", detail=f"the role {who.role} may not {action}")
        raise ApiError(403, f"{who.name} is a {who.role}: {request.method} {request.path} "
                            f"needs the role {need} or above")

    # -- the routes

    def routes(self):
        return [("POST", "/api/login", self.login), ("POST", "/api/logout", self.logout),
                ("GET", "/api/whoami", self.whoami), ("GET", "/api/users", self.list_users)]

    async def login(self, request):
        peer = _peer(request)
        name, password = fields(await self.fe.body(request), ("user", "password"))
        if not isinstance(name, str) or not isinstance(password, str):
            raise ApiError(400, "user and password must be strings")
        self._refuse_if_limited(peer)
        charged = self.failures.charge(peer)
        users = self.users.get()
        async with self._checks:
            user = await asyncio.get_running_loop().run_in_executor(
                None, users.by_password, name, password)
        if user is None:
            self.notices.say("refused credentials", f"refused a sign-in from {peer}")
            self._audit(_printable(name), "sign-in", "refused",
                        detail=f"wrong user name or password, from {peer}")
            raise ApiError(401, "wrong user name or password")
        self.failures.refund(peer, charged)
        sid = secrets.token_urlsafe(32)
        if len(self.sessions) >= MAX_SESSIONS:
            self.sessions.popitem(last=False)
        now = time.monotonic()
        self.sessions[sid] = [user.name, now, now]
        request["cookies"] += [(self.session_cookie, sid), (self.fe.cookie, None)]
        self._audit(user.name, "sign-in", "ok", detail=f"from {peer}")
        return {"user": user.name, "role": user.role}

    async def logout(self, request):
        sid = request.cookies.get(self.session_cookie)
        gone = self.sessions.pop(sid, None) if sid else None
        if gone is not None:
            self._audit(gone[0], "sign-out", "ok", detail=f"from {_peer(request)}")
        request["cookies"] += [(self.session_cookie, None), (self.fe.cookie, None)]
        return {"signed_out": gone is not None}

    async def whoami(self, request):
        who = request["who"]
        return {"user": who.name, "role": who.role, "via": who.how,
                "may": {"force": users_mod.role_at_least(who.role, "operator"),
                        "manage": users_mod.role_at_least(who.role, "admin")}}

    async def list_users(self, request):
        users = self.users.get().users
        return {"users": [{"name": u.name, "role": u.role, "password": u.password is not None,
                           "tokens": len(u.tokens)} for _, u in sorted(users.items())]}


def _peer(request):
    return request.remote or "unknown"


def _printable(text, limit=64):
    text = "".join(c if c.isprintable() else "?" for c in text)
    return text if len(text) <= limit else text[:limit] + "..."
