"""Seeded random requests to every route of the HTTP API, as a careless or
hostile client may send them: each gets an answer below 500, a refusal with
a JSON error body; the audit trail goes on committing and the service goes
on serving.  The values are the kinds that have broken parsers before:
digits int() refuses, numbers past 64 bits, lone surrogates, deep nesting,
bytes that are no UTF-8."""

import http.client
import json
import random
import time
import unittest
import urllib.parse

import serviceenv

SEEDS = (1, 2, 3)
REQUESTS = 400                        # a seed's requests, each on a connection of its own

ROUTES = [("GET", "/api/status"), ("GET", "/api/rows"), ("GET", "/api/values"),
          ("POST", "/api/force"), ("POST", "/api/force"), ("POST", "/api/force"),
          ("POST", "/api/release"), ("POST", "/api/release-all"),
          ("GET", "/api/logs"), ("GET", "/api/retain"), ("GET", "/api/trace"),
          ("POST", "/api/login"), ("POST", "/api/logout"), ("GET", "/api/whoami"),
          ("GET", "/api/users"), ("GET", "/api/audit"), ("GET", "/metrics"), ("GET", "/healthz")]
KEYS = ["paths", "path", "since", "until", "seconds", "who", "limit", "cursor", "format",
        "level", "value", "user", "password", "x"]
PATHS = ["IN_1", "IN_2", "OUT_1", "TOF0.PT", "TOF0.ET", "POWER_ON", "13", "68", "69", "in_1",
         "", "\u00b2", "\u0661", "\ud800", "IN_\udfff", "9" * 5000, "a" * 300, "\x00"]
ATOMS = [0, -1, 1, 65535, 65536, 2**63, -2**64, 10**30, 1.5, 1e308, True, False, None, "",
         "1", "-1", "nan", "1e400", "16#FFFF", "16#FFFFFFFFFFFFFFFFFFFF", "T#2s", "T#-1s",
         "T#1000000000000000000000d", "2#102", "9223372036854775808", "0001-01-01",
         "9999-12-31T00:00:00Z", "2262-04-12T00:00:00Z", "\u00b2", "\ud800", "x" * 3000]


def atom(rng):
    return rng.choice(ATOMS + PATHS)


def value(rng, depth=0):
    r = rng.random()
    if depth < 3 and r < 0.15:
        return [value(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    if depth < 3 and r < 0.3:
        return {rng.choice(KEYS): value(rng, depth + 1) for _ in range(rng.randint(0, 3))}
    return atom(rng)


def query(rng):
    # Within aiohttp's 8190 bytes of request line, whose refusal is its own.
    parts = []
    for _ in range(rng.randint(0, 3)):
        text = urllib.parse.quote(str(atom(rng)), errors="surrogatepass")
        if sum(map(len, parts)) + len(text) < 7000:
            parts.append(f"{rng.choice(KEYS)}={text}")
    return "&".join(parts)


def body(rng, path):
    r = rng.random()
    if path in ("/api/force", "/api/release") and r < 0.6:
        # Mostly a row that takes writes, so that the value is what is refused.
        d = {"path": rng.choice(["IN_1", "IN_2", "TOF0.PT"] if rng.random() < 0.6 else PATHS),
             "value": atom(rng)}
        if rng.random() < 0.2:
            d[rng.choice(KEYS)] = value(rng)
        return json.dumps(d).encode()
    if r < 0.8:
        return json.dumps(value(rng)).encode()
    return rng.choice([b"[" * 50000, b"\xff\xfe{}", b"{", b"NaN", b'{"path": "IN_1", "value": NaN}',
                       bytes(rng.randrange(256) for _ in range(32))])


class RandomRequests(unittest.TestCase):
    def test_no_request_gets_a_5xx_and_the_service_serves_on(self):
        with serviceenv.serve("--http", "127.0.0.1:0", period="1ms") as s:
            _, port, rest = s.listeners["http"]
            token = urllib.parse.unquote(rest.split("token=", 1)[1])
            auth = {"Authorization": f"Bearer {token}"}

            def send(method, target, data=None, content_type="application/json"):
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
                try:
                    headers = dict(auth)
                    if data is not None:
                        headers["Content-Type"] = content_type
                    c.request(method, target, body=data, headers=headers)
                    r = c.getresponse()
                    return r.status, r.read()
                finally:
                    c.close()

            for seed in SEEDS:
                rng = random.Random(seed)
                for n in range(REQUESTS):
                    method, path = rng.choice(ROUTES)
                    q = query(rng)
                    data = body(rng, path) if method == "POST" else None
                    status, answer = send(method, path + ("?" + q if q else ""), data,
                                          rng.choice(["application/json", "text/plain"]))
                    what = f"seed {seed} request {n}: {method} {path}?{q[:80]} {(data or b'')[:80]!r}"
                    self.assertLess(status, 500, f"{what}: {answer[:300]!r}")
                    if status >= 400:
                        try:
                            refusal = json.loads(answer)
                        except ValueError:
                            refusal = None
                        self.assertIsInstance(refusal, dict, f"{what}: {status} {answer[:300]!r}")
                        self.assertIn("error", refusal, what)
            # The audit trail still commits: a force made now is read back.
            self.assertEqual(send("POST", "/api/force",
                                  json.dumps({"path": "IN_2", "value": 4321}).encode())[0], 200)
            deadline = time.monotonic() + 10
            while True:
                entries = json.loads(send("GET", "/api/audit?path=IN_2&limit=1")[1])["entries"]
                if entries and entries[0]["after"] == 4321 or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            self.assertEqual((entries[0]["action"], entries[0]["after"], entries[0]["outcome"]),
                             ("force", 4321, "applied"))
            self.assertEqual(send("GET", "/healthz")[0], 200)
            self.assertNotIn("Traceback", s.output())


if __name__ == "__main__":
    unittest.main()
