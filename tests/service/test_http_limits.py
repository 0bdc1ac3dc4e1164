"""The HTTP front-end's limits (http/limits.py) over raw sockets on loopback,
each client from a loopback address of its own where addresses matter: a
request's head and body cut off when they come too slowly, the caps on
connections in all and per address (the longest-waiting connection making
room, a newcomer refused only when none waits), unmasked WebSocket frames
closed with 1002, clients that drop their connection or send garbage
counted and noted in one line, never a traceback; and a live scrape of
/metrics checked by promtool."""

import asyncio
import base64
import contextlib
import json
import os
import secrets
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.request

from quendal.errors import QuendalError
from quendal.service import config, metrics
from quendal.service.core import PlcCore
from quendal.service.http import limits
from quendal.service.http import server as http_fe

import serviceenv
from serviceenv import wait_until

os.environ.pop(http_fe.TOKEN_ENV, None)
HEAD_S, BODY_S = 0.6, 1.0
PROMTOOL = shutil.which("promtool")


def figure(metric, *labels):
    return metric.labels(*labels)._value.get() if labels else metric._value.get()


async def async_until(pred, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        await asyncio.sleep(0.005)
    raise AssertionError("condition not reached in time")


class Conn:
    """One raw client connection from a loopback address of its own."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    @classmethod
    async def open(cls, port, src="127.0.0.1"):
        r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=(src, 0))
        w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return cls(r, w)

    async def send(self, data):
        self.writer.write(data)
        await self.writer.drain()

    async def response(self, timeout=5.0):
        """(status, body bytes) of one response, or None at EOF before one."""
        try:
            head = await asyncio.wait_for(self.reader.readuntil(b"\r\n\r\n"), timeout)
        except asyncio.IncompleteReadError as e:
            if not e.partial:
                return None
            raise AssertionError(f"a cut response head: {e.partial!r}")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        length = next((int(l.split(":", 1)[1]) for l in lines
                       if l.lower().startswith("content-length:")), 0)
        body = await asyncio.wait_for(self.reader.readexactly(length), timeout)
        return status, body

    async def closed(self, timeout=5.0):
        """True once the server closes (EOF or reset) within timeout."""
        try:
            return await asyncio.wait_for(self.reader.read(65536), timeout) == b""
        except (ConnectionError, asyncio.IncompleteReadError):
            return True
        except asyncio.TimeoutError:
            return False

    def reset(self):
        """Leave with a TCP reset (SO_LINGER 0), as a dying client does."""
        sock = self.writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.writer.transport.abort()

    def close(self):
        with contextlib.suppress(Exception):
            self.writer.transport.abort()


def request(method, path, body=b"", headers=(), length=None):
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1", *headers]
    if body or length is not None or method == "POST":
        lines.append(f"Content-Length: {len(body) if length is None else length}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class GatedFrontEnd(http_fe.HttpFrontEnd):
    """The front-end with one more route, /test/slow, whose answer waits
    for the test's gate: a request in the service's hands for as long as
    the test wants."""

    def make_app(self):
        self.gate = asyncio.Event()
        return super().make_app()

    def more_routes(self):
        return [("GET", "/test/slow", self._slow)]

    async def _slow(self, request):
        await self.gate.wait()
        return http_fe.json_response({"ok": True})


class LimitsCase(unittest.IsolatedAsyncioTestCase):
    """One PLC per class; a front-end per test with small limits."""
    http = {"max_connections": 6, "max_per_peer": 3, "head_timeout": f"{HEAD_S}s",
            "body_timeout": f"{BODY_S}s"}

    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="quendal-limits-")
        cls._cwd = os.getcwd()
        cls.core = PlcCore(serviceenv.lib_path(), 1_000_000, plc_id="0A1B",
                           workdir=cls._dir.name, emit=lambda line: None)
        cls.core.start()
        wait_until(lambda: cls.core.latest)

    @classmethod
    def tearDownClass(cls):
        cls.core.stop()
        os.chdir(cls._cwd)
        cls._dir.cleanup()

    async def asyncSetUp(self):
        self.token = secrets.token_urlsafe(16)
        settings = config.Settings(http={"listen": "127.0.0.1:0", "token": self.token,
                                         **self.http})
        self.lines = []
        self.fe = GatedFrontEnd(self.core, settings,
                                lambda line, stream=None: self.lines.append(line))
        await self.fe.start()
        self.port = self.fe.bound[1]
        self.conns = []
        self.head0 = figure(metrics.HTTP_TIMEOUTS, "head")
        self.body0 = figure(metrics.HTTP_TIMEOUTS, "body")

    async def asyncTearDown(self):
        for c in self.conns:
            c.close()
        await self.fe.stop()

    async def conn(self, src="127.0.0.1"):
        c = await Conn.open(self.port, src)
        self.conns.append(c)
        return c

    async def held(self, src):
        """A kept-alive connection that has had one answer: waiting, idle."""
        c = await self.conn(src)
        await c.send(request("GET", "/healthz"))
        self.assertEqual((await c.response())[0], 200)
        return c

    def auth(self):
        return [f"Authorization: Bearer {self.token}", "Content-Type: application/json"]

    async def open_count(self, n):
        await async_until(lambda: len(self.fe.limits.open) == n)

    async def busy(self, src):
        """A connection whose request the service holds (until the gate opens)."""
        c = await self.conn(src)
        await c.send(request("GET", "/test/slow", headers=self.auth()))
        return c


async def trickle(c, first, piece, every_s):
    """Send first, then piece every every_s seconds, until the server closes."""
    with contextlib.suppress(ConnectionError):
        await c.send(first)
        for _ in range(200):
            await asyncio.sleep(every_s)
            await c.send(piece)


@contextlib.asynccontextmanager
async def beside(coro):
    """coro running in the background for the block's length."""
    task = asyncio.ensure_future(coro)
    try:
        yield task
    finally:
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)


class TimeLimits(LimitsCase):
    async def test_a_head_that_comes_too_slowly_is_cut_off_with_408(self):
        async def silent(c):
            pass

        async def trickled(c):               # a header line every 0.2 s: the limit is for
            await trickle(c, b"GET /healthz HTTP/1.1\r\n", b"X-Slow: x\r\n", 0.2)   # the head

        async def second_request_half_sent(c):
            await c.send(request("GET", "/healthz"))
            self.assertEqual((await c.response())[0], 200)
            await asyncio.sleep(HEAD_S * 2)      # idle on a kept-alive connection: no limit
            await c.send(b"GET /healthz HTTP/1.1\r\nHo")

        async def second_request_half_sent_soon(c):
            await c.send(request("GET", "/healthz"))
            self.assertEqual((await c.response())[0], 200)
            await asyncio.sleep(HEAD_S / 2)      # the limit counts from this head, not the first
            await c.send(b"GET /healthz HTTP/1.1\r\nHo")

        for what, client in [("nothing sent", silent), ("a header line at a time", trickled),
                             ("the second request's head cut short",
                              second_request_half_sent),
                             ("the second request's head cut short, soon after the first",
                              second_request_half_sent_soon)]:
            with self.subTest(what):
                before = figure(metrics.HTTP_TIMEOUTS, "head")
                c = await self.conn()
                t0 = time.monotonic()
                async with beside(client(c)) as sending:
                    if what.startswith("the second"):
                        await sending
                        t0 = time.monotonic()
                    answer = await c.response(timeout=10)
                    took = time.monotonic() - t0
                self.assertIsNotNone(answer)
                self.assertEqual(answer[0], 408, answer)
                self.assertIn("head", json.loads(answer[1])["error"])
                self.assertTrue(await c.closed())
                self.assertGreaterEqual(took, HEAD_S * 0.9)
                self.assertEqual(figure(metrics.HTTP_TIMEOUTS, "head"), before + 1)
                await self.open_count(0)

    async def test_a_kept_alive_connection_and_a_websocket_outlive_both_limits(self):
        c = await self.conn()
        await c.send(request("GET", "/healthz"))
        self.assertEqual((await c.response())[0], 200)
        ws = await WsClient.open(self.port, self.token)
        self.conns.append(ws.conn)
        await asyncio.sleep(HEAD_S + BODY_S + 0.3)
        await c.send(request("GET", "/healthz"))
        self.assertEqual((await c.response())[0], 200)
        await ws.send_text(b'{"subscribe": ["IN_1"]}')
        self.assertEqual((await ws.message())["type"], "subscribed")
        self.assertEqual((figure(metrics.HTTP_TIMEOUTS, "head"),
                          figure(metrics.HTTP_TIMEOUTS, "body")),
                         (self.head0, self.body0))

    async def test_a_body_that_comes_too_slowly_is_cut_off(self):
        post = request("POST", "/api/release-all", headers=self.auth(), length=64)

        async def stalled(c):
            await c.send(post + b"{  ")

        async def trickled(c):
            await trickle(c, post, b" ", 0.1)

        async def unread(c):
            await c.send(request("POST", "/healthz", length=64) + b"{")

        # (what, client, the answer: 408 from the handler waiting for the
        # body; 405 where the answer goes out before the body is read)
        cases = [("stalled", stalled, 408), ("a byte at a time", trickled, 408),
                 ("a route that does not read it", unread, 405)]
        for what, client, status in cases:
            with self.subTest(what):
                before = figure(metrics.HTTP_TIMEOUTS, "body")
                c = await self.conn()
                t0 = time.monotonic()
                async with beside(client(c)):
                    answer = await c.response(timeout=10)
                    self.assertEqual(answer[0], status, answer)
                    if status == 408:
                        self.assertIn("body", json.loads(answer[1])["error"])
                    # Closed at the limit, not after aiohttp's 10 s of lingering.
                    self.assertTrue(await c.closed(timeout=BODY_S + 5))
                    self.assertGreaterEqual(time.monotonic() - t0, BODY_S * 0.9)
                await async_until(lambda: figure(metrics.HTTP_TIMEOUTS, "body") == before + 1)
                await self.open_count(0)

    async def test_a_body_in_pieces_within_the_limit_is_served(self):
        c = await self.conn()
        await c.send(request("POST", "/api/release-all", headers=self.auth(), length=2) + b"{")
        await asyncio.sleep(BODY_S / 3)
        await c.send(b"}")
        self.assertEqual((await c.response())[0], 200)
        await c.send(request("GET", "/healthz"))              # kept alive
        self.assertEqual((await c.response())[0], 200)
        self.assertEqual(figure(metrics.HTTP_TIMEOUTS, "body"), self.body0)


class ConnectionLimits(LimitsCase):
    async def test_per_address_a_waiting_connection_makes_room(self):
        a, b = await self.held("127.0.0.21"), await self.held("127.0.0.21")
        fresh = await self.conn("127.0.0.21")            # connected, nothing sent yet
        await async_until(lambda: self.fe.limits.per_peer["127.0.0.21"] == 3)
        before = figure(metrics.HTTP_EVICTED, "peer")

        async def newcomer():
            c = await self.conn("127.0.0.21")
            await c.send(request("GET", "/healthz"))
            self.assertEqual((await c.response())[0], 200)
        # First the one that never had an answer, though it came last: a 503
        # in place of the answer to the request it never sent.
        await newcomer()
        answer = await fresh.response()
        self.assertEqual(answer[0], 503, answer)
        self.assertIn("make room", json.loads(answer[1])["error"])
        self.assertTrue(await fresh.closed())
        # Then the longest-waiting of those served, closed at rest without a
        # word (a 503 there would read as the answer to its next request).
        await newcomer()
        self.assertIsNone(await a.response())
        self.assertEqual(figure(metrics.HTTP_EVICTED, "peer"), before + 2)
        await b.send(request("GET", "/healthz"))
        self.assertEqual((await b.response())[0], 200)
        # Another address is not touched by this one's limit.
        other = await self.held("127.0.0.22")
        await other.send(request("GET", "/healthz"))
        self.assertEqual((await other.response())[0], 200)

    async def test_per_address_a_newcomer_is_refused_when_none_waits(self):
        busy = [await self.busy("127.0.0.23") for _ in range(3)]
        await async_until(lambda: self.fe.limits.per_peer["127.0.0.23"] == 3
                          and not self.fe.limits.waiting_by_peer.get("127.0.0.23"))
        before = figure(metrics.HTTP_REFUSED, "peer")
        newcomer = await self.conn("127.0.0.23")
        answer = await newcomer.response()      # 503 at once, not a time-out
        self.assertEqual(answer[0], 503, answer)
        self.assertIn("address", json.loads(answer[1])["error"])
        self.assertTrue(await newcomer.closed())
        self.assertEqual(figure(metrics.HTTP_REFUSED, "peer"), before + 1)
        self.fe.gate.set()
        for c in busy:                       # the requests in hand were not disturbed
            self.assertEqual((await c.response())[0], 200)

    async def test_in_all_the_cap_holds_and_a_waiting_connection_makes_room(self):
        idle = [await self.held(f"127.0.0.{31 + i // 2}") for i in range(6)]   # 2 per address
        await self.open_count(6)
        self.assertEqual(figure(metrics.HTTP_CONNECTIONS), 6)
        before = figure(metrics.HTTP_EVICTED, "limit")
        newcomer = await self.conn("127.0.0.40")
        await newcomer.send(request("GET", "/healthz"))
        self.assertEqual((await newcomer.response())[0], 200)
        self.assertIsNone(await idle[0].response())      # the longest-waiting, closed
        self.assertEqual(figure(metrics.HTTP_EVICTED, "limit"), before + 1)
        self.assertLessEqual(len(self.fe.limits.open), 6)
        # Everything closed: nothing left counted against anyone.
        for c in self.conns:
            c.close()
        await self.open_count(0)
        self.assertEqual((dict(self.fe.limits.per_peer), len(self.fe.limits.waiting)), ({}, 0))
        self.assertEqual(figure(metrics.HTTP_CONNECTIONS), 0)

    async def test_in_all_a_newcomer_is_refused_when_none_waits(self):
        busy = [await self.busy(f"127.0.0.{50 + i}") for i in range(6)]
        await async_until(lambda: len(self.fe.limits.open) == 6 and not self.fe.limits.waiting)
        before = figure(metrics.HTTP_REFUSED, "limit")
        newcomer = await self.conn("127.0.0.60")
        answer = await newcomer.response()
        self.assertEqual(answer[0], 503, answer)
        self.assertTrue(await newcomer.closed())
        self.assertEqual(figure(metrics.HTTP_REFUSED, "limit"), before + 1)
        self.assertEqual(len(self.fe.limits.open), 6)
        self.fe.gate.set()
        for c in busy:
            self.assertEqual((await c.response())[0], 200)

    def test_peer_key_groups_ipv6_by_64_and_maps_ipv4(self):
        table = [(("127.0.0.1", 5), "127.0.0.1"),
                 (("::ffff:192.0.2.7", 5, 0, 0), "192.0.2.7"),
                 (("2001:db8::1", 5, 0, 0), "2001:db8::/64"),
                 (("2001:db8::ffff:1", 9, 0, 0), "2001:db8::/64"),
                 (("2001:db8:0:1::1", 5, 0, 0), "2001:db8:0:1::/64"),
                 (("fe80::1%eth0", 5, 0, 2), "fe80::/64"),
                 (None, "None")]
        for peer, key in table:
            with self.subTest(peer):
                self.assertEqual(limits.peer_key(peer), key)


class NoPerPeerLimit(LimitsCase):
    http = dict(LimitsCase.http, max_per_peer=0)

    async def test_max_per_peer_0_leaves_one_address_the_whole_cap(self):
        evicted = figure(metrics.HTTP_EVICTED, "peer")
        conns = [await self.held("127.0.0.70") for _ in range(6)]
        await self.open_count(6)
        self.assertEqual(figure(metrics.HTTP_EVICTED, "peer"), evicted)
        for c in conns:                      # none was closed to make room
            await c.send(request("GET", "/healthz"))
            self.assertEqual((await c.response())[0], 200)


class Settings(unittest.TestCase):
    def test_bad_limits_are_refused_naming_the_key(self):
        table = [({"max_connections": 0}, "http.max_connections"),
                 ({"max_per_peer": -1}, "http.max_per_peer"),
                 ({"head_timeout": "0s"}, "http.head_timeout"),
                 ({"body_timeout": "soon"}, "http.body_timeout"),
                 ({"head_timeout": "10"}, "http.head_timeout")]
        for given, key in table:
            with self.subTest(given):
                with self.assertRaises(QuendalError) as e:
                    limits.Limits(config.Settings(http=given), lambda *a: None)
                self.assertIn(key, str(e.exception))

    def test_defaults(self):
        lim = limits.Limits(config.Settings(), lambda *a: None)
        self.assertEqual((lim.max_connections, lim.max_per_peer, lim.head_timeout,
                          lim.body_timeout), (256, 64, 10.0, 30.0))

    def test_the_config_file_takes_the_keys(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "q.toml")
            with open(path, "w") as f:
                f.write('[http]\nmax_connections = 9\nmax_per_peer = 2\n'
                        'head_timeout = "2s"\nbody_timeout = "1.5s"\n')
            lim = limits.Limits(config.load_file(path), lambda *a: None)
        self.assertEqual((lim.max_connections, lim.max_per_peer, lim.head_timeout,
                          lim.body_timeout), (9, 2, 2.0, 1.5))


class TlsLimits(LimitsCase):
    """The same limits with TLS: the handshake is timed like a head."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        d = cls._dir.name
        cls.cert, cls.key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", cls.key, "-out", cls.cert, "-days", "1",
                        "-subj", "/CN=localhost"], check=True, capture_output=True)
        cls.http = dict(LimitsCase.http, tls_cert=cls.cert, tls_key=cls.key)

    async def asyncSetUp(self):
        # asyncio's debug mode (the test case's) logs each aborted handshake;
        # the service runs without it.
        asyncio.get_running_loop().set_debug(False)
        await super().asyncSetUp()

    async def test_a_handshake_or_head_that_does_not_come_is_cut_off(self):
        import ssl
        for what in ("no handshake", "a handshake, then no head"):
            with self.subTest(what):
                t0 = time.monotonic()
                if what == "no handshake":
                    c = await self.conn()
                else:
                    trust = ssl.create_default_context(cafile=self.cert)
                    trust.check_hostname = False
                    r, w = await asyncio.open_connection("127.0.0.1", self.port, ssl=trust)
                    c = Conn(r, w)
                    self.conns.append(c)
                    answer = await c.response(timeout=10)
                    self.assertEqual(answer[0], 408, answer)
                self.assertTrue(await c.closed(timeout=10))
                self.assertGreaterEqual(time.monotonic() - t0, HEAD_S * 0.9)
                await self.open_count(0)


# ---- WebSocket frames ----------------------------------------------------------------------

def ws_frame(opcode, payload, mask=True):
    n = len(payload)
    head = bytes([0x80 | opcode])
    m = 0x80 if mask else 0
    if n < 126:
        head += bytes([m | n])
    elif n < 65536:
        head += bytes([m | 126]) + struct.pack(">H", n)
    else:
        head += bytes([m | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class WsClient:
    def __init__(self, conn):
        self.conn = conn

    @classmethod
    async def open(cls, port, token, src="127.0.0.1"):
        c = await Conn.open(port, src)
        key = base64.b64encode(os.urandom(16)).decode()
        await c.send(request("GET", "/api/live", headers=[
            f"Authorization: Bearer {token}", "Upgrade: websocket", "Connection: Upgrade",
            f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]))
        head = await asyncio.wait_for(c.reader.readuntil(b"\r\n\r\n"), 5)
        assert head.startswith(b"HTTP/1.1 101"), head
        return cls(c)

    async def send_text(self, payload, mask=True, pieces=1):
        """One text frame, in `pieces` sends (a frame head split after its
        first byte for pieces "head")."""
        data = ws_frame(1, payload, mask)
        if pieces == "head":
            cuts = [0, 1, len(data)]
        else:
            step = max(1, len(data) // pieces)
            cuts = [*range(0, len(data), step), len(data)]
        for a, b in zip(cuts, cuts[1:]):
            await self.conn.send(data[a:b])
            if b < len(data):
                await asyncio.sleep(0.01)

    async def frame(self, timeout=5.0):
        """(opcode, payload)."""
        r = self.conn.reader
        head = await asyncio.wait_for(r.readexactly(2), timeout)
        n = head[1] & 0x7F
        if n == 126:
            n = struct.unpack(">H", await r.readexactly(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", await r.readexactly(8))[0]
        return head[0] & 0x0F, await asyncio.wait_for(r.readexactly(n), timeout)

    async def message(self):
        while True:
            op, payload = await self.frame()
            if op == 1:
                msg = json.loads(payload)
                if msg.get("type") != "changes":
                    return msg
            if op == 8:
                raise AssertionError(f"closed: {payload!r}")

    async def close_code(self):
        while True:
            op, payload = await self.frame()
            if op == 8:
                return struct.unpack(">H", payload[:2])[0]


class WebSocketFrames(LimitsCase):
    http = dict(LimitsCase.http, max_connections=32, max_per_peer=0)

    async def test_client_frames_must_be_masked(self):
        sub = b'{"subscribe": ["IN_1"]}'
        big = b'{"subscribe": ["IN_1"]' + b" " * 300 + b'}'
        # (what, steps: (payload, masked, pieces, answered), how it ends:
        # None still open, or the close code)
        table = [("masked", [(sub, True, 1, True)], None),
                 ("masked, a byte or so at a time", [(sub, True, 20, True)], None),
                 ("masked, its head split", [(sub, True, "head", True)], None),
                 ("masked, 16-bit length, in pieces", [(big, True, 7, True)], None),
                 ("unmasked", [(sub, False, 1, False)], 1002),
                 ("masked, then unmasked", [(sub, True, 1, True), (sub, False, 1, False)], 1002),
                 ("unmasked, its head split", [(sub, False, "head", False)], 1002),
                 ("unmasked, 16-bit length", [(big, False, 1, False)], 1002)]
        for what, steps, end in table:
            with self.subTest(what):
                ws = await WsClient.open(self.port, self.token)
                self.conns.append(ws.conn)
                for payload, masked, pieces, answered in steps:
                    await ws.send_text(payload, masked, pieces)
                    if answered:
                        self.assertEqual((await ws.message())["type"], "subscribed")
                if end is None:
                    await ws.send_text(sub)
                    self.assertEqual((await ws.message())["type"], "subscribed")
                else:
                    self.assertEqual(await ws.close_code(), end)
                    self.assertTrue(await ws.conn.closed())


# ---- clients that leave, and garbage ----------------------------------------------------

class Leaving(LimitsCase):
    http = dict(LimitsCase.http, max_connections=64, max_per_peer=0, head_timeout="10s",
                body_timeout="10s")           # no client here is cut off for slowness

    async def test_a_client_that_leaves_mid_request_is_counted_and_noted_once(self):
        post = request("POST", "/api/release-all", headers=self.auth(), length=100)

        async def mid_body(c):
            await c.send(post + b"{")

        async def mid_head(c):
            await c.send(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")

        # (what, what the client sends, how it leaves, counted)
        table = [("reset mid-body", mid_body, "reset", True),
                 ("closed mid-body", mid_body, "close", True),
                 ("reset mid-head", mid_head, "reset", True),
                 ("reset before sending anything", None, "reset", False),
                 ("reset after its answer", "answered", "reset", False)]
        for what, send, leave, counted in table:
            with self.subTest(what):
                with self.assertNoLogs("aiohttp", level="WARNING"):
                    before = figure(metrics.HTTP_RESETS)
                    lines = len(self.lines)
                    n = 20
                    clients = [await self.conn() for _ in range(n)]
                    for c in clients:
                        if send == "answered":
                            await c.send(request("GET", "/healthz"))
                            self.assertEqual((await c.response())[0], 200)
                        elif send is not None:
                            await send(c)
                    await asyncio.sleep(0.1)             # the handlers are waiting
                    for c in clients:
                        if leave == "reset":
                            c.reset()
                        else:
                            c.writer.close()
                    await self.open_count(0)
                    await asyncio.sleep(0.05)
                self.assertEqual(figure(metrics.HTTP_RESETS), before + (n if counted else 0))
                noted = [l for l in self.lines[lines:] if "dropped" in l]
                self.assertLessEqual(len(noted), 1, noted)
        self.assertTrue(any("dropped its connection" in l for l in self.lines), self.lines)

    async def test_garbage_gets_400_and_one_line(self):
        with self.assertNoLogs("aiohttp", level="WARNING"):
            for i in range(20):
                c = await self.conn()
                await c.send(b"\x16\x03\x01 NOT HTTP %d\r\n\r\n" % i)
                answer = await c.response()
                self.assertEqual(answer[0], 400, answer)
        noted = [l for l in self.lines if "could not read" in l]
        self.assertEqual(len(noted), 1, self.lines)


# ---- /metrics, checked by promtool ------------------------------------------------------------

class Promtool(unittest.TestCase):
    def test_a_live_scrape_passes_promtool(self):
        if PROMTOOL is None:
            if os.environ.get("CI"):
                self.fail("promtool is missing (Debian package prometheus): .ci/run installs it")
            self.skipTest("needs promtool (Debian package prometheus)")
        with serviceenv.serve("--http", "127.0.0.1:0") as s:
            _, port, rest = s.listeners["http"]
            token = rest.split("token=", 1)[1]
            base = f"http://127.0.0.1:{port}"

            def get(path, auth=True):
                req = urllib.request.Request(base + path, headers={
                    "Authorization": f"Bearer {token}"} if auth else {})
                try:
                    with urllib.request.urlopen(req, timeout=10) as r:
                        return r.read().decode()
                except urllib.error.HTTPError as e:
                    return e.read().decode()

            # Every kind of figure with samples: labelled counters, the
            # flush window's summary once a retain save was flushed.
            get("/healthz"), get("/api/status"), get("/nowhere"), get("/api/live")
            get("/api/status", auth=False)
            text = wait_until(lambda: (t := get("/metrics")) and
                              "quendal_retain_flush_window_seconds_count 0" not in t and t,
                              timeout=20)
            self.assertIn("# TYPE quendal_retain_flush_window_seconds summary", text)
            self.assertIn('quendal_retain_flush_window_seconds{quantile="0.99"}', text)
            self.assertIn('quendal_http_requests_total{method="GET",outcome="404"', text)
            self.assertNotIn("_created", text)
            run = subprocess.run([PROMTOOL, "check", "metrics"], input=text, text=True,
                                 capture_output=True, timeout=30)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertEqual((run.stdout + run.stderr).strip(), "")


if __name__ == "__main__":
    unittest.main()
