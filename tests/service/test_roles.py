"""Who may do what over HTTP, on the real library in this process: every
route and the live WebSocket as each role (a table of role x route ->
status), sign-in and sign-out with the session cookie, API tokens, a user
removed from the file losing access, refusals in the audit trail, and the
rate limit on failed sign-ins and wrong tokens."""

import asyncio
import json
import os
import secrets
import ssl
import subprocess
import tempfile
import unittest

import aiohttp

from quendal.service import audit, config, users
from quendal.service.core import PlcCore
from quendal.service.http import access
from quendal.service.http import server as http_fe

import serviceenv
from serviceenv import wait_until

os.environ.pop(http_fe.TOKEN_ENV, None)

PASSWORDS = {"vera": "v-secret", "otto": "o-secret", "ada": "a-secret"}
ROLE_OF = {"vera": "viewer", "otto": "operator", "ada": "admin"}

FORCE = {"path": "IN_2", "value": 7}
# (method, path, body): each route of the API and the page
ROUTES = [
    ("GET", "/api/status", None), ("GET", "/api/rows", None), ("GET", "/api/values", None),
    ("GET", "/api/logs", None), ("GET", "/api/retain", None),
    ("GET", "/api/trace?paths=IN_1&seconds=1", None), ("GET", "/metrics", None),
    ("GET", "/api/whoami", None), ("GET", "/api/audit", None), ("GET", "/api/users", None),
    ("POST", "/api/force", FORCE), ("POST", "/api/release", {"path": "IN_2"}),
    ("POST", "/api/release-all", {}),
    ("GET", "/", None), ("GET", "/static/app.js", None), ("GET", "/healthz", None),
]
# the status each role gets; None: no credentials at all
OK, NO, WHO = 200, 403, 401
EXPECT = {
    #                        none  viewer operator admin start-up
    "GET /api/status":       (WHO, OK, OK, OK, OK),
    "GET /api/rows":         (WHO, OK, OK, OK, OK),
    "GET /api/values":       (WHO, OK, OK, OK, OK),
    "GET /api/logs":         (WHO, OK, OK, OK, OK),
    "GET /api/retain":       (WHO, OK, OK, OK, OK),
    "GET /api/trace?paths=IN_1&seconds=1": (WHO, OK, OK, OK, OK),
    "GET /metrics":          (WHO, OK, OK, OK, OK),
    "GET /api/whoami":       (WHO, OK, OK, OK, OK),
    "GET /api/audit":        (WHO, OK, OK, OK, OK),
    "GET /api/users":        (WHO, NO, NO, OK, OK),
    "POST /api/force":       (WHO, NO, OK, OK, OK),
    "POST /api/release":     (WHO, NO, OK, OK, OK),
    "POST /api/release-all": (WHO, NO, OK, OK, OK),
    "GET /":                 (OK, OK, OK, OK, OK),
    "GET /static/app.js":    (OK, OK, OK, OK, OK),
    "GET /healthz":          (OK, OK, OK, OK, OK),
}
WHOS = (None, "vera", "otto", "ada", "start-up")


class RolesCase(unittest.IsolatedAsyncioTestCase):
    period_ns = 1_000_000
    http = {}

    @classmethod
    def setUpClass(cls):
        cls._cwd = os.getcwd()
        cls._dir = tempfile.TemporaryDirectory(prefix="quendal-roles-")
        d = cls._dir.name
        cls.users_path = os.path.join(d, "users.json")
        f = users.UsersFile(cls.users_path)
        cls.tokens = {n: f.add(n, ROLE_OF[n], PASSWORDS[n]) for n in PASSWORDS}
        f.save()
        cls.core = PlcCore(serviceenv.lib_path(), cls.period_ns, plc_id="0A1B",
                           workdir=d, emit=lambda line: None)
        cls.audit = audit.AuditLog(os.path.join(d, "audit.sqlite"))
        cls.audit.start()
        cls.audit.core = cls.core
        cls.core.audit = cls.audit
        cls.core.start()
        wait_until(lambda: cls.core.latest)

    @classmethod
    def tearDownClass(cls):
        cls.core.stop()
        cls.core.audit = None
        cls.audit.close()
        os.chdir(cls._cwd)
        cls._dir.cleanup()

    async def asyncSetUp(self):
        self.token = secrets.token_urlsafe(16)
        self.lines = []
        self.fe = await self.start_fe({"token": self.token, "users": self.users_path,
                                       **self.http})
        self.base = f"{self.scheme}://127.0.0.1:{self.fe.bound[1]}"
        self.session = aiohttp.ClientSession(cookie_jar=aiohttp.CookieJar(unsafe=True))

    scheme, ssl_context = "http", None

    async def start_fe(self, http):
        settings = config.Settings(http={"listen": "127.0.0.1:0", **http})
        fe = http_fe.HttpFrontEnd(self.core, settings,
                                  lambda line, stream=None: self.lines.append(line))
        await fe.start()
        return fe

    async def asyncTearDown(self):
        await self.session.close()
        await self.fe.stop()
        await asyncio.wait_for(asyncio.shield(asyncio.wrap_future(self.core.release_all())), 10)

    def bearer(self, who):
        if who is None:
            return {}
        token = self.token if who == "start-up" else self.tokens[who]
        return {"Authorization": f"Bearer {token}"}

    async def call(self, method, path, body=None, headers=None, session=None):
        s = session or self.session
        async with s.request(method, self.base + path, headers=headers or {},
                             data=None if body is None else json.dumps(body),
                             ssl=self.ssl_context) as r:
            text = await r.text()
            try:
                data = json.loads(text)
            except ValueError:
                data = text
            return r.status, data, r.headers

    async def login(self, name, password=None, session=None):
        return await self.call("POST", "/api/login",
                               {"user": name, "password": password or PASSWORDS[name]},
                               session=session)

    async def committed(self, pred):
        """The audit entries once one for which pred holds is committed."""
        def read():
            db = audit.open_read_only(self.audit.path)
            try:
                return audit.query(db, limit=1000)[0]
            finally:
                db.close()
        for _ in range(500):
            entries = read()
            if any(pred(e) for e in entries):
                return entries
            await asyncio.sleep(0.01)
        raise AssertionError(f"no such audit entry in {entries[:10]}")


class Table(RolesCase):
    async def test_every_route_as_every_role(self):
        for method, path, body in ROUTES:
            want = EXPECT[f"{method} {path}"]
            for who, status in zip(WHOS, want):
                with self.subTest(route=f"{method} {path}", who=who):
                    got, data, _ = await self.call(method, path, body, self.bearer(who))
                    self.assertEqual(got, status, data)
                    if status in (NO, WHO):
                        self.assertIsInstance(data.get("error"), str)
                        self.assertTrue(data["error"])

    async def test_the_same_table_over_a_session(self):
        """A signed-in browser gets what the role's token gets."""
        for i, name in enumerate(("vera", "otto", "ada")):
            async with aiohttp.ClientSession(cookie_jar=aiohttp.CookieJar(unsafe=True)) as s:
                got, data, _ = await self.login(name, session=s)
                self.assertEqual((got, data), (200, {"user": name, "role": ROLE_OF[name]}))
                for method, path, body in ROUTES:
                    with self.subTest(route=f"{method} {path}", who=name):
                        got, data, _ = await self.call(method, path, body,
                                                       {"Origin": self.base}, session=s)
                        self.assertEqual(got, EXPECT[f"{method} {path}"][i + 1], data)

    async def test_whoami(self):
        for who, role in (("vera", "viewer"), ("otto", "operator"), ("ada", "admin"),
                          ("start-up", "admin")):
            with self.subTest(who=who):
                got, data, _ = await self.call("GET", "/api/whoami", headers=self.bearer(who))
                self.assertEqual(got, 200)
                name = access.STARTUP_USER if who == "start-up" else who
                self.assertEqual((data["user"], data["role"], data["via"]),
                                 (name, role, "bearer"))
                self.assertEqual(data["may"]["force"], role != "viewer")

    async def test_the_live_stream_is_every_roles(self):
        for who in ("vera", "otto"):
            with self.subTest(who=who):
                async with self.session.ws_connect(self.base + "/api/live",
                                                   headers=self.bearer(who)) as ws:
                    await ws.send_json({"subscribe": ["IN_1"]})
                    msg = await ws.receive_json(timeout=5)
                    self.assertEqual(msg["type"], "subscribed")
                    self.assertIn("IN_1", msg["values"])
        with self.assertRaises(aiohttp.WSServerHandshakeError) as e:
            async with self.session.ws_connect(self.base + "/api/live"):
                pass
        self.assertEqual(e.exception.status, 401)

    async def test_a_viewers_force_is_refused_and_recorded(self):
        got, data, _ = await self.call("POST", "/api/force", FORCE, self.bearer("vera"))
        self.assertEqual(got, 403)
        self.assertIn("viewer", data["error"])
        self.assertNotIn("IN_2", self.core.operator)
        entries = await self.committed(lambda e: e["who"] == "vera" and e["action"] == "force")
        e = next(e for e in entries if e["who"] == "vera")
        self.assertEqual((e["path"], e["outcome"]), ("IN_2", "refused"))
        self.assertIn("viewer may not force", e["detail"])

    async def test_a_viewers_force_of_any_body_is_refused_as_such(self):
        # The refusal reads the body for the path it records; a body that is
        # no JSON object, however deep, is still a 403 (the path unknown).
        for body in (b"[" * 50000, b"\xff\xfe", b"nonsense", b'{"path": 5}', b"[1]"):
            with self.subTest(body=body[:10]):
                async with self.session.post(self.base + "/api/force", data=body,
                                             headers=self.bearer("vera"),
                                             ssl=self.ssl_context) as r:
                    self.assertEqual(r.status, 403, await r.text())
                    self.assertIn("viewer", (await r.json())["error"])

    async def test_an_operators_force_is_recorded_with_before_and_after(self):
        got, _, _ = await self.call("POST", "/api/force", FORCE, self.bearer("otto"))
        self.assertEqual(got, 200)
        got, _, _ = await self.call("POST", "/api/release", {"path": "IN_2"}, self.bearer("otto"))
        self.assertEqual(got, 200)
        entries = await self.committed(lambda e: e["who"] == "otto" and e["action"] == "release")
        mine = [(e["action"], e["path"], e["before"], e["after"], e["layer"], e["outcome"])
                for e in reversed(entries) if e["who"] == "otto"][-2:]
        self.assertEqual(mine, [("force", "IN_2", None, "7", "operator", "applied"),
                                ("release", "IN_2", "7", None, "operator", "applied")])


class Sessions(RolesCase):
    async def test_sign_in_sets_a_strict_http_only_cookie_and_sign_out_ends_it(self):
        got, data, h = await self.login("otto")
        self.assertEqual(got, 200, data)
        cookies = h.getall("Set-Cookie")
        session = next(c for c in cookies if c.startswith(f"quendal_session_{self.fe.bound[1]}="))
        self.assertIn("HttpOnly", session)
        self.assertIn("SameSite=Strict", session)
        self.assertNotIn("Secure", session)             # plain HTTP
        got, data, _ = await self.call("GET", "/api/whoami")
        self.assertEqual((got, data["user"], data["via"]), (200, "otto", "session"))
        got, data, _ = await self.call("POST", "/api/logout", {}, {"Origin": self.base})
        self.assertEqual((got, data), (200, {"signed_out": True}))
        got, _, _ = await self.call("GET", "/api/whoami")
        self.assertEqual(got, 401)
        entries = await self.committed(lambda e: e["action"] == "sign-out")
        self.assertIn(("otto", "sign-in", "ok"),
                      [(e["who"], e["action"], e["outcome"]) for e in entries])

    async def test_wrong_sign_ins_are_401_and_recorded(self):
        for body in ({"user": "otto", "password": "nope"}, {"user": "nobody", "password": "x"},
                     {"user": "otto", "password": PASSWORDS["vera"]},
                     {"user": "otto", "password": "\ud800"}, {"user": "nobody", "password": "\udfff"}):
            with self.subTest(body=body):
                got, data, _ = await self.call("POST", "/api/login", body)
                self.assertEqual((got, data), (401, {"error": "wrong user name or password"}))
        for body, why in (({"user": "otto"}, "missing field 'password'"),
                          ({"user": 1, "password": "x"}, "must be strings"),
                          ({"user": "otto", "password": "x", "role": "admin"}, "unknown field")):
            with self.subTest(body=body):
                got, data, _ = await self.call("POST", "/api/login", body)
                self.assertEqual(got, 400)
                self.assertIn(why, data["error"])
        entries = await self.committed(lambda e: e["who"] == "nobody")
        self.assertIn(("nobody", "sign-in", "refused"),
                      [(e["who"], e["action"], e["outcome"]) for e in entries])

    async def test_sign_in_from_another_origin_is_refused(self):
        got, _, _ = await self.call("POST", "/api/login",
                                    {"user": "otto", "password": PASSWORDS["otto"]},
                                    {"Origin": "http://evil.example"})
        self.assertEqual(got, 403)

    async def test_a_removed_user_loses_token_and_session_within_a_check(self):
        self.fe.access.users.CHECK_S = 0.0
        async with aiohttp.ClientSession(cookie_jar=aiohttp.CookieJar(unsafe=True)) as s:
            self.assertEqual((await self.login("vera", session=s))[0], 200)
            f = users.UsersFile.load(self.users_path)
            f.remove("vera")
            f.save()
            try:
                got, _, _ = await self.call("GET", "/api/status", headers=self.bearer("vera"))
                self.assertEqual(got, 401)
                got, _, _ = await self.call("GET", "/api/status", session=s)
                self.assertEqual(got, 401)
                got, _, _ = await self.call("GET", "/api/status", headers=self.bearer("otto"))
                self.assertEqual(got, 200)
            finally:
                f = users.UsersFile.load(self.users_path)
                self.tokens["vera"] = f.add("vera", "viewer", PASSWORDS["vera"])
                f.save()


class RateLimit(RolesCase):
    http = {"auth_failures": 3}

    async def test_failed_sign_ins_then_429_even_for_the_right_password(self):
        for _ in range(3):
            got, _, _ = await self.login("otto", "wrong")
            self.assertEqual(got, 401)
        for attempt in ("wrong", PASSWORDS["otto"], PASSWORDS["otto"]):
            got, data, h = await self.login("otto", attempt)
            self.assertEqual(got, 429, data)
            self.assertIn("too many", data["error"])
            self.assertTrue(1 <= int(h["Retry-After"]) <= 60, h["Retry-After"])
        # wrong and right tokens alike, while it lasts
        for headers in ({"Authorization": "Bearer qu_not-a-token"}, self.bearer("otto")):
            got, _, _ = await self.call("GET", "/api/status", headers=headers)
            self.assertEqual(got, 429)
        limited = [l for l in self.lines if "get 429" in l]
        self.assertEqual(len(limited), 1, self.lines)     # one line per second at most
        # a client that was never wrong is served
        self.fe.access.failures.peers.clear()
        self.assertEqual((await self.call("GET", "/api/status", headers=self.bearer("otto")))[0],
                         200)

    async def test_wrong_tokens_count_and_a_session_still_works(self):
        got, _, _ = await self.login("ada")
        self.assertEqual(got, 200)
        for _ in range(3):
            got, _, _ = await self.call("GET", "/api/status",
                                        headers={"Authorization": "Bearer qu_wrong"})
            self.assertEqual(got, 401)
        got, _, _ = await self.call("GET", "/api/status",
                                    headers={"Authorization": "Bearer qu_wrong"})
        self.assertEqual(got, 429)
        got, data, _ = await self.call("GET", "/api/whoami")          # the session cookie
        self.assertEqual((got, data.get("user")), (200, "ada"))

    async def test_window_slides(self):
        clock = [1000.0]
        self.fe.access.failures.clock = lambda: clock[0]
        for _ in range(3):
            self.assertEqual((await self.login("otto", "wrong"))[0], 401)
        self.assertEqual((await self.login("otto"))[0], 429)
        clock[0] += access.FAILURE_WINDOW_S + 0.1
        self.assertEqual((await self.login("otto"))[0], 200)


def _openssl_cert(d):
    cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


class UnderTls(RolesCase):
    scheme = "https"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cert, cls.key = _openssl_cert(cls._dir.name)
        cls.ssl_context = ssl.create_default_context(cafile=cls.cert)
        cls.http = {"tls_cert": cls.cert, "tls_key": cls.key}

    async def test_the_session_cookie_is_secure(self):
        got, data, h = await self.login("otto")
        self.assertEqual(got, 200, data)
        session = next(c for c in h.getall("Set-Cookie") if c.startswith("quendal_session_"))
        self.assertIn("Secure", session)
        self.assertIn("HttpOnly", session)


if __name__ == "__main__":
    unittest.main()
