"""Hostile clients for `quendal serve`, on loopback only: a test tool.

    hostile.py --modbus PORT --http PORT --token TOKEN [--pid PID]
               [--case NAME ...] [--seed N] [--list]

Each case attacks one way (random and truncated Modbus frames, frames that
announce more bytes than they bring, a thousand idle connections, slow
senders, oversized HTTP headers and bodies, invalid WebSocket frames, JSON
nested a thousand deep) and sorts every answer it gets into an outcome:
"answer" / "exception N" (Modbus), "status N" (HTTP), "close N" (a WebSocket
close code), "closed" (the server ended the connection), "silent" (no answer
while the connection stays open).  Each attempt has the outcomes its case
allows; anything else is listed as unexpected.  Meanwhile a probe, a
well-behaved Modbus client and HTTP client on a thread of their own (from
127.0.0.1; the attacks come from 127.0.0.2), keeps reading, and the
service's memory (with --pid) and late-cycle count are taken around each
case.  Prints one JSON line per case.

Bounded: every case sends a fixed number of attempts, every wait has a
timeout, every connection is closed at the end of its case."""

import argparse
import asyncio
import base64
import collections
import contextlib
import json
import os
import random
import resource
import socket
import struct
import sys
import threading
import time

HOST = "127.0.0.1"
# The attacks come from an address of their own, the probe from HOST, as an
# attack from another machine comes (the Modbus server limits the places one
# address takes).
ATTACKER = "127.0.0.2"
MBAP = struct.Struct(">HHHB")
MODBUS_EXCEPTIONS = {1, 2, 3, 4, 6, 11}
ANSWER_S = 3.0               # an answer that is due comes within this
SILENT_S = 0.3               # no answer for this long, connection open: "silent"
BASELINE_S = 3.0


# ---- outcomes ----------------------------------------------------------------------------

class Tally:
    """Outcomes of one case, and the attempts whose outcome was not allowed."""

    def __init__(self):
        self.outcomes = collections.Counter()
        self.unexpected = []
        self.notes = []

    def add(self, what, outcome, allowed):
        self.outcomes[outcome] += 1
        if outcome not in allowed and len(self.unexpected) < 20:
            self.unexpected.append(f"{what}: {outcome} (allowed: {', '.join(sorted(allowed))})")


async def _read_some(reader, timeout):
    """Bytes, b"" for the end of the stream, None for nothing within timeout."""
    try:
        return await asyncio.wait_for(reader.read(65536), timeout)
    except asyncio.TimeoutError:
        return None
    except (ConnectionError, OSError):
        return b""


async def _read_exact(reader, n, timeout):
    try:
        return await asyncio.wait_for(reader.readexactly(n), timeout)
    except asyncio.TimeoutError:
        return None
    except (asyncio.IncompleteReadError, ConnectionError, OSError):
        return b""


async def _connect(port):
    reader, writer = await asyncio.open_connection(HOST, port, local_addr=(ATTACKER, 0))
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return reader, writer


def _close(writer):
    with contextlib.suppress(Exception):
        writer.transport.abort()


# ---- Modbus ------------------------------------------------------------------------------

def modbus_frame(pdu, tid=1, unit=1, protocol=0, length=None):
    return MBAP.pack(tid, protocol, len(pdu) + 1 if length is None else length, unit) + pdu


def modbus_expect(data):
    """What the MBAP framing makes of a byte stream: (the complete frames,
    as (tid, unit, fc); whether it ends in a bad header, which closes the
    connection).  A rest too short for its frame waits for more bytes."""
    frames, at = [], 0
    while len(data) - at >= 7:
        tid, pid, length, unit = MBAP.unpack_from(data, at)
        if pid != 0 or not 2 <= length <= 254:
            return frames, True
        if len(data) - at < 6 + length:
            break
        frames.append((tid, unit, data[at + 7]))
        at += 6 + length
    return frames, False


async def modbus_answers(reader, frames):
    """Each awaited answer checked against its request: "answer",
    "exception N", or what went wrong; then what the connection does."""
    out = []
    for tid, unit, fc in frames:
        head = await _read_exact(reader, 7, ANSWER_S)
        if not head:
            out.append("closed" if head == b"" else "silent")
            return out
        rtid, pid, length, runit = MBAP.unpack(head)
        pdu = await _read_exact(reader, length - 1, ANSWER_S) if 2 <= length <= 254 else None
        if not pdu or (rtid, pid, runit) != (tid, 0, unit):
            out.append("malformed answer")
            return out
        if pdu[0] == fc | 0x80 and len(pdu) == 2 and pdu[1] in MODBUS_EXCEPTIONS:
            out.append(f"exception {pdu[1]}")
        elif pdu[0] == fc and fc < 0x80:
            out.append("answer")
        else:
            out.append("malformed answer")
    return out


async def modbus_exchange(port, data, tally, what):
    """Send data on a fresh connection; every complete frame must be
    answered in order, then the connection must close (a bad header) or
    stay open (a rest waiting for more)."""
    frames, bad = modbus_expect(data)
    reader, writer = await _connect(port)
    try:
        writer.write(data)
        await writer.drain()
        for got in await modbus_answers(reader, frames):
            tally.add(what, got, {"answer", "exception 1", "exception 2", "exception 3",
                                  "exception 4", "exception 6", "exception 11"})
        rest = await _read_some(reader, SILENT_S if not bad else ANSWER_S)
        end = "closed" if rest == b"" else "silent" if rest is None else "unasked bytes"
        tally.add(what, end, {"closed"} if bad else {"silent"})
    finally:
        _close(writer)


def _random_pdu(rng):
    fc = rng.choice([1, 2, 3, 4, 5, 6, 15, 16, 7, 8, 17, 43, 0x81, rng.randrange(256)])
    return bytes([fc]) + rng.randbytes(rng.randrange(0, 20))


def _random_stream(rng):
    kind = rng.randrange(5)
    if kind == 0:                                   # well-framed, random function and body
        return modbus_frame(_random_pdu(rng), tid=rng.randrange(65536), unit=rng.randrange(256))
    if kind == 1:                                   # random header fields
        return MBAP.pack(rng.randrange(65536), rng.choice([0, 0, 1, rng.randrange(65536)]),
                         rng.randrange(65536), rng.randrange(256)) + rng.randbytes(rng.randrange(20))
    if kind == 2:                                   # a good request cut short
        f = modbus_frame(bytes([4, 0, 0, 0, 4]))
        return f[:rng.randrange(1, len(f))]
    if kind == 3:                                   # several frames back to back, the last cut
        s = b"".join(modbus_frame(_random_pdu(rng), tid=i) for i in range(rng.randrange(1, 5)))
        return s[:rng.randrange(len(s) // 2, len(s) + 1)]
    return rng.randbytes(rng.randrange(1, 300))    # noise


async def case_modbus_random(ctx):
    """Random, truncated and back-to-back frames, one stream per connection."""
    tally, rng = Tally(), ctx.rng
    streams = [_random_stream(rng) for _ in range(240)]
    for i in range(0, len(streams), 8):             # stays under the connection limit
        await asyncio.gather(*(modbus_exchange(ctx.modbus, s, tally, f"stream {i + k} {s[:24].hex()}")
                               for k, s in enumerate(streams[i:i + 8])))
    return tally


async def case_modbus_announce_more(ctx):
    """Headers that announce more bytes than follow: the server must wait
    (no answer, no close), hold no one else up, and answer once the rest
    comes."""
    tally, rng = Tally(), ctx.rng
    conns = []
    try:
        for i in range(8):
            full = modbus_frame(bytes([4, 0, 0, 0, 2]) + bytes(rng.randrange(0, 200)), tid=i)
            cut = rng.randrange(7, len(full))
            reader, writer = await _connect(ctx.modbus)
            conns.append((reader, writer, full, cut, i))
            writer.write(full[:cut])
        await asyncio.sleep(1.0)
        for reader, writer, full, cut, i in conns:
            got = await _read_some(reader, 0.05)
            tally.add(f"frame {i} cut at {cut} of {len(full)}",
                      "silent" if got is None else "closed" if got == b"" else "answered early",
                      {"silent"})
        for reader, writer, full, cut, i in conns:
            writer.write(full[cut:])
            # a read request with trailing bytes: exception 3 (a body of the wrong length)
            # or a plain answer when nothing trails
            for got in await modbus_answers(reader, [(i, 1, 4)]):
                tally.add(f"frame {i} completed", got, {"answer", "exception 3"})
    finally:
        for _, writer, *_ in conns:
            _close(writer)
    return tally


async def case_modbus_slow(ctx):
    """Valid requests sent a byte at a time, 30 ms apart, on 4 connections."""
    tally = Tally()

    async def one(i):
        reader, writer = await _connect(ctx.modbus)
        try:
            for b in modbus_frame(bytes([4, 0, 0, 0, 4]), tid=100 + i):
                writer.write(bytes([b]))
                await writer.drain()
                await asyncio.sleep(0.03)
            for got in await modbus_answers(reader, [(100 + i, 1, 4)]):
                tally.add(f"slow sender {i}", got, {"answer"})
        finally:
            _close(writer)
    await asyncio.gather(*(one(i) for i in range(4)))
    return tally


def _held_by_server(port):
    """The client ports of the loopback connections whose server side (local
    port `port`) is established: the connections the kernel has for the
    service, accepted or in its listen queue."""
    held = set()
    with contextlib.suppress(OSError), open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, remote, state = line.split()[1:4]
            if state == "01" and int(local.split(":")[1], 16) == port:
                held.add(int(remote.split(":")[1], 16))
    return held


async def _flood(port, n, hold_s, limit=None):
    """n connections opened at once and left idle; (conns, kept, refused,
    failed, dropped).  kept: still open at both ends; dropped: open here
    with no socket at the service's end, handshakes the kernel completed
    here and then dropped from a full listen queue while the service was
    held off its CPU (the service never saw them; TCP tells this end only
    when it sends).  With limit, the count goes on until at most limit are
    kept or 5 s have passed: a service held off its CPU for a while closes
    the rest late, one that keeps too many still keeps them then."""
    async def one():
        try:
            return await asyncio.wait_for(_connect(port), 5)
        except (OSError, asyncio.TimeoutError):
            return None
    conns = await asyncio.gather(*(one() for _ in range(n)))
    ports = [c[1].get_extra_info("sockname")[1] if c is not None else None for c in conns]
    await asyncio.sleep(hold_s)
    # A connection the service has not accepted yet (still in its listen
    # queue) or whose close is still on its way looks open from here: count
    # again until the count stops falling, the service having worked
    # through what it was given.
    closed, kept, end = set(), None, time.monotonic() + 5.0
    while True:
        open_now = [i for i, c in enumerate(conns) if c is not None and i not in closed]
        got = await asyncio.gather(*(_read_some(conns[i][0], 0.001) for i in open_now))
        closed.update(i for i, g in zip(open_now, got) if g == b"")
        held = _held_by_server(port)
        still = [i for i, c in enumerate(conns) if c is not None and i not in closed]
        now_kept = sum(1 for i in still if ports[i] in held)
        settled = now_kept <= limit if limit is not None else now_kept == kept
        if settled or time.monotonic() > end:
            break
        kept = now_kept
        await asyncio.sleep(0.2)
    return (conns, now_kept, len(closed), sum(1 for c in conns if c is None),
            len(still) - now_kept)


async def case_modbus_idle_flood(ctx):
    """A thousand connections opened and left idle.  Up to the limit (the
    places one address may take) they are kept, the others closed at once;
    a client connected before goes on being served (the probe); whether one
    that comes during the flood is served is noted; once the idle ones go,
    a new client is served."""
    tally = Tally()
    conns, kept, refused, failed, dropped = await _flood(ctx.modbus, 1000, 1.0, ctx.modbus_limit)
    try:
        tally.outcomes.update({"kept": kept, "refused": refused, "connect failed": failed,
                               "dropped by the kernel": dropped})
        if kept > ctx.modbus_limit:
            tally.unexpected.append(f"{kept} idle connections kept, over the limit {ctx.modbus_limit}")
        newcomer = Tally()
        await modbus_exchange(ctx.modbus, modbus_frame(bytes([4, 0, 0, 0, 1])), newcomer, "newcomer")
        served = newcomer.outcomes["answer"] > 0
        tally.notes.append("a new client during the flood was " +
                           ("served" if served else "refused (closed at once)"))
    finally:
        for c in conns:
            if c:
                _close(c[1])
    await asyncio.sleep(0.3)
    await modbus_exchange(ctx.modbus, modbus_frame(bytes([4, 0, 0, 0, 1])), tally, "after the flood")
    return tally


# ---- HTTP --------------------------------------------------------------------------------

def _request(ctx, method, path, body=b"", headers=(), content_length=True):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {HOST}:{ctx.http}",
             f"Authorization: Bearer {ctx.token}"]
    if content_length:
        lines.append(f"Content-Length: {len(body)}")
    lines += list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


async def http_outcome(reader, timeout=ANSWER_S):
    """("status N", body) of the answer, ("closed", b"") or ("silent", b"")."""
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    except asyncio.TimeoutError:
        return "silent", b""
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, OSError):
        return "closed", b""
    status = head.split(b" ", 2)[1].decode(errors="replace") if head.count(b" ") >= 2 else "?"
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    body = await _read_exact(reader, min(length, 1 << 20), timeout) if length else b""
    return f"status {status}", body or b""


async def http_exchange(ctx, data, tally, what, allowed, chunks=None, pause=0.0, json_error=False):
    reader, writer = await _connect(ctx.http)

    async def send():
        for part in chunks or [data]:
            writer.write(part)
            await writer.drain()
            if pause:
                await asyncio.sleep(pause)
    try:
        try:
            # a server that has answered may stop reading what is left
            await asyncio.wait_for(send(), ANSWER_S + pause * len(chunks or ()))
        except (ConnectionError, OSError, asyncio.TimeoutError):
            pass
        outcome, body = await http_outcome(reader)
        tally.add(what, outcome, allowed)
        if json_error and outcome.startswith("status 4"):
            try:
                ok = "error" in json.loads(body)
            except ValueError:
                ok = False
            if not ok:
                tally.unexpected.append(f"{what}: the error is not JSON: {body[:80]!r}")
        return outcome
    finally:
        _close(writer)


async def case_http_garbage(ctx):
    """Request lines and headers of random bytes."""
    tally, rng = Tally(), ctx.rng
    for i in range(60):
        data = rng.randbytes(rng.randrange(1, 2000))
        if rng.random() < 0.5:
            data += b"\r\n\r\n"
        await http_exchange(ctx, data, tally, f"garbage {i} {data[:16].hex()}",
                            {"status 400", "status 404", "status 405", "status 413",
                             "status 414", "status 431", "status 501", "closed", "silent"})
    return tally


async def case_http_big_headers(ctx):
    """A header line of 64 KiB, 2000 small headers, a path of 1 MiB."""
    tally = Tally()
    allowed = {"status 400", "status 413", "status 414", "status 431", "closed"}
    cases = [("one 64 KiB header", _request(ctx, "GET", "/api/status", headers=["X-Big: " + "a" * 65536])),
             ("2000 headers", _request(ctx, "GET", "/api/status",
                                        headers=[f"X-H{i}: {'b' * 40}" for i in range(2000)])),
             ("a 1 MiB path", _request(ctx, "GET", "/api/values?paths=" + "A" * (1 << 20)))]
    for what, data in cases:
        await http_exchange(ctx, data, tally, what, allowed)
    return tally


async def case_http_big_bodies(ctx):
    """Bodies over the 64 KiB limit: announced (100 MiB), chunked without end,
    and one byte over the limit."""
    tally = Tally()
    big = b"{" + b" " * (1 << 20)
    announced = _request(ctx, "POST", "/api/force", content_length=False,
                         headers=["Content-Type: application/json",
                                  f"Content-Length: {100 << 20}"])
    await http_exchange(ctx, None, tally, "100 MiB announced", {"status 413", "closed"},
                        chunks=[announced] + [big] * 32, json_error=True)
    chunked = _request(ctx, "POST", "/api/force", content_length=False,
                       headers=["Content-Type: application/json", "Transfer-Encoding: chunked"])
    piece = b"%x\r\n" % len(big) + big + b"\r\n"
    await http_exchange(ctx, None, tally, "chunked without end", {"status 413", "closed"},
                        chunks=[chunked] + [piece] * 32, json_error=True)
    over = b'{"path": "IN_1", "value": 1' + b" " * (64 * 1024) + b"}"
    await http_exchange(ctx, _request(ctx, "POST", "/api/force", over,
                                      headers=["Content-Type: application/json"]),
                        tally, "one byte over", {"status 413"}, json_error=True)
    return tally


async def case_http_slow(ctx):
    """Slow senders: requests a byte every 20 ms (they are answered once
    whole), and bodies announced longer than sent (the server waits)."""
    tally = Tally()
    req = _request(ctx, "GET", "/api/status")

    async def slow(i):
        await http_exchange(ctx, None, tally, f"slow request {i}", {"status 200"},
                            chunks=[req[k:k + 1] for k in range(len(req))], pause=0.02)
    await asyncio.gather(*(slow(i) for i in range(4)))
    short = _request(ctx, "POST", "/api/force", b'{"path":', content_length=False,
                     headers=["Content-Type: application/json", "Content-Length: 1000"])
    await asyncio.gather(*(http_exchange(ctx, short, tally, f"body announced longer {i}",
                                         {"silent"}) for i in range(4)))
    return tally


async def case_http_idle_flood(ctx):
    """A thousand connections to the HTTP port opened and left idle; the
    probe's requests go on meanwhile, and a new request is answered."""
    tally = Tally()
    conns, kept, refused, failed, dropped = await _flood(ctx.http, 1000, 1.0)
    try:
        tally.outcomes.update({"kept": kept, "refused": refused, "connect failed": failed,
                               "dropped by the kernel": dropped})
        await http_exchange(ctx, _request(ctx, "GET", "/api/status"), tally, "newcomer",
                            {"status 200"})
    finally:
        for c in conns:
            if c:
                _close(c[1])
    return tally


def _nested(depth, kind):
    if kind == "list":
        return "[" * depth + "]" * depth
    return '{"a":' * depth + "1" + "}" * depth


async def case_json_deep(ctx):
    """JSON nested 1000 and 10000 deep (under the 64 KiB limits), in API
    bodies and live messages."""
    tally = Tally()
    for depth in (1000, 10000):
        for kind in ("list", "object"):
            body = _nested(depth, kind).encode()
            await http_exchange(ctx, _request(ctx, "POST", "/api/force", body,
                                              headers=["Content-Type: application/json"]),
                                tally, f"force body {kind} {depth} deep", {"status 400"},
                                json_error=True)
            await ws_exchange(ctx, [ws_frame(1, body)], tally, f"live {kind} {depth} deep",
                              {"error reply"})
    return tally


# ---- WebSocket ---------------------------------------------------------------------------

def ws_frame(opcode, payload=b"", fin=True, rsv=0, mask=True, length=None):
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | rsv << 4 | opcode])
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


async def ws_open(ctx):
    """A live connection after a good handshake; (reader, writer) or None."""
    reader, writer = await _connect(ctx.http)
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write(_request(ctx, "GET", "/api/live", content_length=False, headers=[
        "Upgrade: websocket", "Connection: Upgrade", f"Sec-WebSocket-Key: {key}",
        "Sec-WebSocket-Version: 13"]))
    outcome, _ = await http_outcome(reader)
    if outcome != "status 101":
        _close(writer)
        return None, outcome
    return (reader, writer), outcome


async def ws_outcome(reader, timeout=ANSWER_S):
    """What the server does next: "close N", "closed", "silent", "error
    reply" (a JSON error message) or "served" (any other message)."""
    head = await _read_exact(reader, 2, timeout)
    if head is None:
        return "silent"
    if not head:
        return "closed"
    n = head[1] & 0x7F
    if n == 126:
        n = struct.unpack(">H", await _read_exact(reader, 2, timeout) or b"\0\0")[0]
    elif n == 127:
        n = struct.unpack(">Q", await _read_exact(reader, 8, timeout) or bytes(8))[0]
    payload = await _read_exact(reader, n, timeout) if n else b""
    if payload is None:
        return "silent"
    opcode = head[0] & 0x0F
    if opcode == 8:
        return f"close {struct.unpack('>H', payload[:2])[0]}" if len(payload) >= 2 else "close"
    if opcode == 1:
        try:
            return "error reply" if "error" in json.loads(payload) else "served"
        except ValueError:
            return "served"
    return "served"


async def ws_exchange(ctx, frames, tally, what, allowed):
    conn, outcome = await ws_open(ctx)
    if conn is None:
        tally.add(what, f"handshake {outcome}", set())
        return
    reader, writer = conn
    try:
        try:
            for f in frames:
                writer.write(f)
            await writer.drain()
        except (ConnectionError, OSError):
            pass
        tally.add(what, await ws_outcome(reader), allowed)
    finally:
        _close(writer)


async def case_ws_invalid(ctx):
    """Invalid WebSocket frames after a good handshake."""
    tally = Tally()
    protocol = {"close 1002", "closed"}
    cases = [
        ("reserved bits set", [ws_frame(1, b"{}", rsv=4)], protocol),
        ("unknown opcode 3", [ws_frame(3, b"x")], protocol),
        ("ping of 126 bytes", [ws_frame(9, b"p" * 126)], protocol),
        ("fragmented ping", [ws_frame(9, b"p", fin=False)], protocol),
        ("continuation with nothing to continue", [ws_frame(0, b"x")], protocol),
        ("text that is not UTF-8", [ws_frame(1, b"\xff\xfe\xfd")], {"close 1007", "closed"}),
        ("2^63 bytes announced", [ws_frame(2, b"", length=(1 << 63) - 1)],
         {"close 1009", "close 1002", "closed"}),
        ("a message over 64 KiB", [ws_frame(1, b"[" + b" " * 70000 + b"]")], {"close 1009", "closed"}),
        ("close code 999", [ws_frame(8, struct.pack(">H", 999))], protocol),
        ("close with one byte", [ws_frame(8, b"\x03")], protocol),
        ("an unmasked frame", [ws_frame(1, b'{"subscribe": ["IN_1"]}', mask=False)], protocol),
        ("a binary message", [ws_frame(2, b"\x00\x01")], {"error reply", "close 1003", "closed"}),
        ("random bytes", [os.urandom(64)], protocol | {"close 1007", "close 1009"}),
        ("a text of a thousand opening brackets", [ws_frame(1, b"[" * 1000)], {"error reply"}),
    ]
    for what, frames, allowed in cases:
        await ws_exchange(ctx, frames, tally, what, allowed)
    return tally


CASES = {
    "modbus_random": case_modbus_random,
    "modbus_announce_more": case_modbus_announce_more,
    "modbus_slow": case_modbus_slow,
    "modbus_idle_flood": case_modbus_idle_flood,
    "http_garbage": case_http_garbage,
    "http_big_headers": case_http_big_headers,
    "http_big_bodies": case_http_big_bodies,
    "http_slow": case_http_slow,
    "http_idle_flood": case_http_idle_flood,
    "ws_invalid": case_ws_invalid,
    "json_deep": case_json_deep,
}


# ---- the probe ---------------------------------------------------------------------------

def _status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return None


def rss_kb(pid):
    return _status_field(pid, "VmRSS")


def threads(pid):
    return _status_field(pid, "Threads")


class Probe:
    """A well-behaved Modbus client (input registers 0-3 every 10 ms) and
    HTTP client (/api/status every 50 ms, keep-alive), on a thread of their
    own; the latencies and failures of each stretch, the late-cycle count
    and the service's memory."""

    def __init__(self, ctx):
        self.ctx = ctx
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.times = {"modbus": [], "http": []}
        self.failures = collections.Counter()
        self.late = None
        self.rss_peak = 0
        self.thread = threading.Thread(target=self._run, daemon=True)

    def take(self):
        """The figures since the last take()."""
        with self.lock:
            times, failures = self.times, self.failures
            self.times, self.failures = {"modbus": [], "http": []}, collections.Counter()
            peak, self.rss_peak = self.rss_peak, 0
        out = {"failures": dict(failures), "late_cycles": self.late, "rss_peak_kb": peak}
        for name, ts in times.items():
            ts.sort()
            out[name] = {"n": len(ts), "p50_ms": _pct(ts, 0.5), "p99_ms": _pct(ts, 0.99),
                         "max_ms": round(ts[-1] * 1e3, 2) if ts else None}
        return out

    def _record(self, name, t0, ok, why=""):
        with self.lock:
            if ok:
                self.times[name].append(time.monotonic() - t0)
            else:
                self.failures[f"{name}: {why}"] += 1

    def _run(self):
        modbus = threading.Thread(target=self._modbus, daemon=True)
        modbus.start()
        self._http()
        modbus.join(5)

    def _modbus(self):
        sock = None
        tid = 0
        while not self.stop.is_set():
            t0 = time.monotonic()
            try:
                if sock is None:
                    sock = socket.create_connection((HOST, self.ctx.modbus), timeout=2)
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                tid = (tid + 1) & 0xFFFF
                sock.sendall(modbus_frame(bytes([4, 0, 0, 0, 4]), tid=tid))
                got = b""
                while len(got) < 7 + 9:
                    part = sock.recv(64)
                    if not part:
                        raise ConnectionError("closed")
                    got += part
                ok = got[:2] == struct.pack(">H", tid) and got[7] == 4
                self._record("modbus", t0, ok, "wrong answer")
            except (OSError, ConnectionError) as e:
                self._record("modbus", t0, False, type(e).__name__)
                if sock:
                    sock.close()
                sock = None
            self.stop.wait(0.01)
        if sock:
            sock.close()

    def _http(self):
        import http.client
        conn = None
        while not self.stop.is_set():
            t0 = time.monotonic()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection(HOST, self.ctx.http, timeout=2)
                conn.request("GET", "/api/status", headers={"Authorization": f"Bearer {self.ctx.token}"})
                r = conn.getresponse()
                body = r.read()
                ok = r.status == 200
                self._record("http", t0, ok, f"status {r.status}")
                if ok:
                    self.late = json.loads(body)["late_cycles"]
            except (OSError, http.client.HTTPException, ValueError) as e:
                self._record("http", t0, False, type(e).__name__)
                if conn:
                    conn.close()
                conn = None
            if self.ctx.pid:
                with contextlib.suppress(OSError, TypeError):
                    kb = rss_kb(self.ctx.pid)
                    with self.lock:
                        self.rss_peak = max(self.rss_peak, kb)
            self.stop.wait(0.05)
        if conn:
            conn.close()


def _pct(ts, q):
    return round(ts[min(len(ts) - 1, int(q * len(ts)))] * 1e3, 2) if ts else None


# ---- running -----------------------------------------------------------------------------

class Context:
    def __init__(self, modbus, http, token, pid=None, seed=None, modbus_limit=16):
        self.modbus, self.http, self.token, self.pid = modbus, http, token, pid
        self.seed = seed if seed is not None else random.randrange(2**32)
        self.rng = random.Random(self.seed)
        self.modbus_limit = modbus_limit


def _raise_fd_limit(need=4096):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))


def run(ctx, names=None, settle_s=0.5, on_case=None, baseline_s=BASELINE_S):
    """Run the cases (all by default) with the probe; a list of findings:
    {"case", "outcomes", "unexpected", "notes", "probe", "rss_kb_before",
    "rss_kb_after", "late_before", "late_after"}."""
    _raise_fd_limit()
    probe = Probe(ctx)
    probe.thread.start()
    findings = []
    try:
        # The quiet baseline, and the memory's drift meanwhile (the change
        # journal fills its ring at the program's pace, attacks or not).
        time.sleep(0.5)                             # the probe's first figures
        late0, rss0, t0 = probe.late, rss_kb(ctx.pid) if ctx.pid else None, time.monotonic()
        time.sleep(baseline_s)
        rss1 = rss_kb(ctx.pid) if ctx.pid else None
        drift = (rss1 - rss0) / (time.monotonic() - t0) if ctx.pid else None
        findings.append({"case": "baseline", "seconds": round(time.monotonic() - t0, 2),
                         "probe": probe.take(), "outcomes": {}, "unexpected": [], "notes": [],
                         "rss_kb_before": rss0, "rss_kb_after": rss1,
                         "rss_drift_kb_per_s": drift, "late_before": late0,
                         "late_after": probe.late})
        for name in CASES if names is None else names:
            late0, rss0 = probe.late, rss_kb(ctx.pid) if ctx.pid else None
            threads0 = threads(ctx.pid) if ctx.pid else None
            t0 = time.monotonic()
            tally = asyncio.run(CASES[name](ctx))
            time.sleep(settle_s)                    # the probe reads once more after the case
            f = {"case": name, "seconds": round(time.monotonic() - t0, 2),
                 "outcomes": dict(tally.outcomes), "unexpected": tally.unexpected,
                 "notes": tally.notes, "probe": probe.take(), "late_before": late0,
                 "late_after": probe.late, "rss_kb_before": rss0,
                 "rss_kb_after": rss_kb(ctx.pid) if ctx.pid else None,
                 "threads_before": threads0, "threads_after": threads(ctx.pid) if ctx.pid else None}
            findings.append(f)
            if on_case:
                on_case(f)
    finally:
        probe.stop.set()
        probe.thread.join(10)
    return findings


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--modbus", type=int, required=False)
    p.add_argument("--http", type=int, required=False)
    p.add_argument("--token")
    p.add_argument("--pid", type=int)
    p.add_argument("--seed", type=int)
    p.add_argument("--modbus-limit", type=int, default=16)
    p.add_argument("--case", action="append", choices=sorted(CASES))
    p.add_argument("--list", action="store_true")
    a = p.parse_args(argv)
    if a.list:
        for name, fn in CASES.items():
            print(f"{name}: {fn.__doc__.split(chr(10))[0]}")
        return 0
    if not (a.modbus and a.http and a.token):
        p.error("--modbus, --http and --token are needed")
    ctx = Context(a.modbus, a.http, a.token, a.pid, a.seed, a.modbus_limit)
    print(json.dumps({"seed": ctx.seed}), flush=True)
    findings = run(ctx, a.case, on_case=lambda f: print(json.dumps(f), flush=True))
    return 1 if any(f["unexpected"] for f in findings) else 0


if __name__ == "__main__":
    sys.exit(main())
