"""`quendal serve --http` as a user starts it: the listen line with the real
port and the token, the token from the environment or the config file, the
live-client limit from the config, TLS with a self-signed certificate made
here by openssl, starts that must fail, and a stop with clients connected."""

import asyncio
import json
import os
import re
import socket
import ssl
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.request

import aiohttp

import serviceenv

os.environ.pop("QUENDAL_TOKEN", None)        # the tests choose where tokens come from
_LINE = re.compile(r"^http listening on (https?)://127\.0\.0\.1:(\d+)/\?token=(\S+)$")


def http_line(served):
    line = served.wait_for(lambda l: l.startswith("http listening on "))
    m = _LINE.match(line)
    if not m:
        raise AssertionError(f"not the listen line: {line!r}")
    return m.group(1), int(m.group(2)), m.group(3)


def get(url, token=None, context=None):
    """(status, body) of a GET."""
    req = urllib.request.Request(url)
    if token:
        req.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(req, timeout=10, context=context) as r:
            return r.status, r.read(), r.headers
    except urllib.error.HTTPError as e:
        return e.code, e.read(), e.headers


async def live_client(base, token, ssl_context=None):
    """A session and a WebSocket subscribed to IN_1."""
    session = aiohttp.ClientSession(headers={"Authorization": f"Bearer {token}"})
    try:
        ws = await session.ws_connect(base.replace("http", "ws", 1) + "/api/live",
                                      ssl=ssl_context)
        await ws.send_json({"subscribe": ["IN_1"]})
        reply = await ws.receive_json(timeout=10)
        assert reply["type"] == "subscribed", reply
    except BaseException:
        await session.close()
        raise
    return session, ws


class Serve(unittest.TestCase):
    def test_listen_line_and_token_from_the_environment(self):
        env = {"QUENDAL_TOKEN": "from-the-environment"}
        with serviceenv.serve("--http", "127.0.0.1:0", env=env) as s:
            scheme, port, token = http_line(s)
            self.assertEqual((scheme, token), ("http", "from-the-environment"))
            self.assertNotEqual(port, 0)
            lines = s.output().splitlines()
            self.assertLess(lines.index(f"http listening on http://127.0.0.1:{port}/?token={token}"),
                            lines.index("ready"))
            base = f"http://127.0.0.1:{port}"
            self.assertEqual(get(base + "/api/status")[0], 401)
            status, body, _ = get(base + "/api/status", token)
            self.assertEqual(status, 200)
            self.assertIs(json.loads(body)["running"], True)
            self.assertEqual(get(base + "/healthz")[0], 200)
            self.assertNotIn("warning", s.output())
            self.assertEqual(s.stop(), 0)

    def test_generated_token_differs_per_start(self):
        tokens = set()
        for _ in range(2):
            with serviceenv.serve("--http", "127.0.0.1:0") as s:
                tokens.add(http_line(s)[2])
        self.assertEqual(len(tokens), 2)
        self.assertTrue(all(len(t) >= 32 for t in tokens))

    def test_config_file_token_and_client_limit(self):
        with tempfile.TemporaryDirectory() as d:
            cfg = os.path.join(d, "quendal.toml")
            with open(cfg, "w") as f:
                f.write('[http]\nlisten = "127.0.0.1:0"\ntoken = "from-the-file"\n'
                        'max_clients = 1\n')
            with serviceenv.serve("--config", cfg) as s:
                _, port, token = http_line(s)
                self.assertEqual(token, "from-the-file")

                async def two_clients():
                    base = f"http://127.0.0.1:{port}"
                    session, ws = await live_client(base, token)
                    try:
                        with self.assertRaises(aiohttp.WSServerHandshakeError) as e:
                            await session.ws_connect(f"ws://127.0.0.1:{port}/api/live")
                        return e.exception.status
                    finally:
                        await ws.close()
                        await session.close()
                self.assertEqual(asyncio.run(two_clients()), 503)

    def test_stop_with_clients_connected(self):
        with serviceenv.serve("--http", "127.0.0.1:0") as s:
            _, port, token = http_line(s)

            async def run():
                base = f"http://127.0.0.1:{port}"
                clients = [await live_client(base, token) for _ in range(3)]
                s.signal()
                codes = []
                for session, ws in clients:
                    while not ws.closed:
                        await ws.receive(timeout=10)
                    codes.append(ws.close_code)
                    await session.close()
                return codes
            self.assertEqual(asyncio.run(run()), [1001] * 3)
            self.assertEqual(s.proc.wait(30), 0)
            s.wait_for(lambda l: l.startswith("stopped after "))


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="quendal-tls-")
        d = cls._dir.name
        cls.cert, cls.key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", cls.key, "-out", cls.cert, "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def test_https_and_wss(self):
        trust = ssl.create_default_context(cafile=self.cert)
        with serviceenv.serve("--http", "127.0.0.1:0", "--tls-cert", self.cert,
                              "--tls-key", self.key) as s:
            scheme, port, token = http_line(s)
            self.assertEqual(scheme, "https")
            base = f"https://127.0.0.1:{port}"
            status, body, _ = get(base + "/api/status", token, trust)
            self.assertEqual(status, 200, body)
            self.assertEqual(get(base + "/api/status", None, trust)[0], 401)
            status, _, headers = get(f"{base}/?token={token}", None, trust)
            self.assertEqual(status, 200)
            cookie = headers["Set-Cookie"]
            self.assertIn("Secure", cookie)
            self.assertIn("HttpOnly", cookie)
            # A client that does not trust the certificate is refused by TLS.
            with self.assertRaises(urllib.error.URLError):
                get(base + "/healthz", None, ssl.create_default_context())
            # Plain HTTP on the TLS port gets no answer from the API.
            with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                c.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                try:
                    reply = c.recv(1024)
                except ConnectionResetError:
                    reply = b""
                self.assertFalse(reply.startswith(b"HTTP/1.1 200"))

            async def wss():
                session, ws = await live_client(base, token, trust)
                await ws.close()
                await session.close()
                return True
            self.assertTrue(asyncio.run(wss()))
            self.assertEqual(get(base + "/healthz", None, trust)[0], 200)   # still serving
            self.assertEqual(s.stop(), 0)


class FailedStarts(unittest.TestCase):
    def test_clear_errors(self):
        with tempfile.TemporaryDirectory() as d, socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            busy = taken.getsockname()[1]
            junk = os.path.join(d, "junk.pem")
            with open(junk, "w") as f:
                f.write("not a certificate\n")
            fifo = os.path.join(d, "fifo.pem")
            os.mkfifo(fifo)                 # OpenSSL's open of it would wait for a writer
            cases = [
                (["--http", "127.0.0.1:99999"], {}, "http.listen"),
                (["--http", "nonsense"], {}, "http.listen"),
                (["--http", f"127.0.0.1:{busy}"], {}, f"http cannot listen on 127.0.0.1:{busy}"),
                (["--http", "127.0.0.1:0", "--tls-cert", junk], {}, "both"),
                (["--http", "127.0.0.1:0", "--tls-cert", junk, "--tls-key", junk], {},
                 "junk.pem"),
                (["--http", "127.0.0.1:0", "--tls-cert", os.path.join(d, "none.pem"),
                  "--tls-key", junk], {}, "none.pem"),
                (["--http", "127.0.0.1:0", "--tls-cert", fifo, "--tls-key", junk], {},
                 "fifo.pem: not a regular file"),
                (["--http", "127.0.0.1:0"], {"QUENDAL_TOKEN": "has spaces"}, "QUENDAL_TOKEN"),
            ]
            for args, env, fragment in cases:
                with self.subTest(args=args, env=env):
                    r = serviceenv.run_serve("--lib", serviceenv.lib_path(), "--period", "1ms",
                                             "--workdir", os.path.join(d, "w"), *args, env=env)
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    errors = [l for l in r.stderr.splitlines() if l.startswith("quendal: ")]
                    self.assertEqual(len(errors), 1, r.stderr)
                    self.assertIn(fragment, errors[0])
                    self.assertNotIn("ready", r.stdout)


if __name__ == "__main__":
    unittest.main()
