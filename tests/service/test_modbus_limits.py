"""The Modbus server's places and writes under clients that would take them:
an attacker holding every place and re-grabbing each one freed while a
SCADA client reconnects and is served; the limit per client address;
connections closed after idle_timeout; a write in progress never evicted;
keepalive timers on accepted sockets; writes from outside write_from
refused with exception 1 while reads are served; bad settings refused at
start.  Client addresses are told apart on loopback by binding clients to
127.0.0.2, 127.0.0.3, ..."""

import asyncio
import concurrent.futures
import os
import select
import shutil
import socket
import tempfile
import threading
import time
import unittest

from pymodbus.client import ModbusTcpClient
from pymodbus.exceptions import ModbusException

from quendal.rows import RowTable, parse_rows
from quendal.service import config, metrics
from quendal.service.core import PlcCore, Values
from quendal.service.modbus import ModbusFrontEnd
from quendal.service.modbus import access

import modbusenv as mb
import serviceenv
from modbusenv import HOST, exception_code, frame, recv_frame

READ = frame(b"\x04\x00\x00\x00\x01")                    # input register 0


def write_text(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def connect(port, source="127.0.0.1", timeout=2.0):
    s = socket.create_connection((HOST, port), timeout=timeout, source_address=(source, 0))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def served(s):
    """True if a read on this connection is answered."""
    try:
        s.sendall(READ)
        got = recv_frame(s)
    except OSError:
        return False
    return got is not None and got[2][0] == 4


def open_now(s):
    """True while the server has not closed the connection (no EOF or reset
    waiting); unread answers are taken."""
    while select.select([s], [], [], 0)[0]:
        try:
            if not s.recv(4096, socket.MSG_DONTWAIT):
                return False
        except BlockingIOError:
            return True
        except OSError:
            return False
    return True


def sample(name, **labels):
    return metrics.REGISTRY.get_sample_value(name, labels) or 0


# ---- the service as a user starts it -------------------------------------------------------

class Service:
    """`quendal serve` with a [modbus] section of the test's own."""

    def __init__(self, test, modbus, map_text=None):
        d = tempfile.mkdtemp(prefix="quendal-mbl-", dir=serviceenv.scratch_dir())
        test.addCleanup(shutil.rmtree, d, True)
        body = 'listen = "127.0.0.1:0"\n' + modbus
        if map_text is not None:
            body += f'map = "{write_text(d, "map.toml", map_text)}"\n'
        conf = write_text(d, "quendal.toml", f"[modbus]\n{body}")
        self.ctx = serviceenv.serve("--config", conf, period="2ms")
        self.s = self.ctx.__enter__()
        test.addCleanup(self.ctx.__exit__, None, None, None)
        self.port = self.s.port("modbus")
        mb.wait_served(self.port)


class Attacker:
    """Holds n connections, spread over the given addresses, and re-opens
    each one the server closes within 50 ms.  `hello` is what each sends
    once connected (nothing, half a frame, one read)."""

    def __init__(self, port, sources, n, hello):
        self.port, self.sources, self.hello = port, sources, hello
        self.socks = [None] * n
        self.regrabs = 0
        self.errors = []
        self.stop = threading.Event()
        for i in range(n):
            self.socks[i] = self._open(i)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self, i):
        s = connect(self.port, self.sources[i % len(self.sources)])
        if self.hello:
            s.sendall(self.hello)
        return s

    def _run(self):
        while not self.stop.wait(0.05):
            for i, s in enumerate(self.socks):
                if not open_now(s):
                    s.close()
                    try:
                        self.socks[i] = self._open(i)
                        self.regrabs += 1
                    except OSError as e:         # reported by the test
                        self.errors.append(e)
                        self.stop.set()
                        return

    def close(self):
        self.stop.set()
        self.thread.join(5)
        for s in self.socks:
            s.close()


def scada_read(port, within=5.0):
    """A plain reconnecting client: connect, read input registers 0-3, and
    on any failure start again.  (seconds until served, attempts), or
    (None, attempts) if not served within `within`."""
    start, tries = time.monotonic(), 0
    while time.monotonic() - start < within:
        tries += 1
        c = ModbusTcpClient(HOST, port=port, timeout=1, retries=0)
        try:
            if c.connect():
                r = c.read_input_registers(0, 4)
                if not r.isError() and len(r.registers) == 4:
                    return time.monotonic() - start, tries
        except (ModbusException, OSError):
            pass
        finally:
            c.close()
        time.sleep(0.01)
    return None, tries


class LockOut(unittest.TestCase):
    """Every place held by an attacker from four addresses (two places each,
    under the limit per address), each re-taken within 50 ms of being freed:
    a SCADA client is served within 1 s of asking, round after round, each
    time in the place of one of the attacker's."""

    MAX = 8
    ROUNDS = 5
    ATTACKS = [("silent", b""),
               ("half a frame", READ[:5]),
               ("one read, then silent", READ)]

    def test_a_reconnecting_client_is_served_while_an_attacker_holds_every_place(self):
        svc = Service(self, f"max_connections = {self.MAX}\n")
        sources = ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"]
        for what, hello in self.ATTACKS:
            with self.subTest(what):
                attacker = Attacker(svc.port, sources, self.MAX, hello)
                try:
                    time.sleep(0.2)                          # every place taken
                    self.assertEqual(attacker.regrabs, 0, "the attacker fits in the places")
                    for r in range(self.ROUNDS):
                        before = attacker.regrabs
                        took, tries = scada_read(svc.port)
                        self.assertIsNotNone(took, f"round {r}: not served in {tries} attempts")
                        self.assertLess(took, 1.0, f"round {r}: {tries} attempts")
                        # ... in a place the attacker held, which it takes back
                        serviceenv.wait_until(lambda: attacker.regrabs > before, 3)
                        time.sleep(0.1)
                    self.assertEqual(attacker.errors, [])
                finally:
                    attacker.close()
        svc.s.wait_for(lambda l: l.startswith("modbus: closed the connection from 127.0.0.")
                       and ", for one from 127.0.0.1:" in l
                       and "the limit (max_connections) is 8" in l)

    def test_a_flood_of_new_connections_does_not_push_out_a_working_client(self):
        # New connections that have not asked anything give way to each
        # other before one that works does, though it last asked 10 ms ago.
        svc = Service(self, "max_connections = 6\n")
        failures, reads, stop = [], [], threading.Event()

        def work():
            with mb.client(svc.port) as c:
                while not stop.is_set():
                    try:
                        r = c.read_input_registers(0, 4)
                        (failures if r.isError() else reads).append(r)
                    except (ModbusException, OSError) as e:
                        failures.append(e)
                    time.sleep(0.01)
        worker = threading.Thread(target=work)
        worker.start()
        flood = []
        try:
            serviceenv.wait_until(lambda: len(reads) > 5 or failures, 5)
            sources = ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"]
            for i in range(300):
                flood.append(connect(svc.port, sources[i % 4]))
            n = len(reads)
            serviceenv.wait_until(lambda: len(reads) > n + 5 or failures, 5)
        finally:
            stop.set()
            worker.join(10)
            for s in flood:
                s.close()
        self.assertEqual(failures, [])
        svc.s.wait_for(lambda l: l.startswith("modbus: closed the connection from 127.0.0.")
                       and "the limit (max_connections) is 6" in l)   # the places were full


class PerPeer(unittest.TestCase):
    """One address takes at most max_per_peer places (by default half of
    max_connections): beyond that its own connection idle longest gives
    way, and no other address's connection does, though they are idle
    longer."""

    CASES = [("max_connections = 8\nmax_per_peer = 2\n", 2),
             ("max_connections = 5\n", 3)]                  # the default: half, rounded up

    def test_one_address_takes_at_most_its_share(self):
        for modbus, limit in self.CASES:
            with self.subTest(modbus=modbus):
                svc = Service(self, modbus)
                others = [connect(svc.port, "127.0.0.3") for _ in range(2)]
                mine = []
                try:
                    for o in others:
                        self.assertTrue(served(o))
                    for i in range(limit + 3):
                        mine.append(connect(svc.port, "127.0.0.2"))
                        self.assertTrue(served(mine[-1]), i)
                    # The first three gave way, oldest first; the rest are served.
                    for i, s in enumerate(mine):
                        if i < 3:
                            self.assertTrue(mb.closed_by_server(s, 2), i)
                        else:
                            self.assertTrue(served(s), i)
                    for o in others:
                        self.assertTrue(served(o))
                    svc.s.wait_for(lambda l: l.startswith("modbus: closed the connection from "
                                                          "127.0.0.2:")
                                   and f"open from 127.0.0.2, the limit (max_per_peer) is {limit}"
                                   in l)
                finally:
                    for s in others + mine:
                        s.close()


WRITE_MAP = """
holding_registers = [
  { address = 0, path = "IN_1", writable = true },
  { address = 1, path = "IN_2", writable = true },
]
input_registers = [ { address = 0, path = "OUT_1" } ]
coils = [ { address = 0, path = "TMP_WORD_TO_BOOL", writable = true } ]
"""


class WriteFrom(unittest.TestCase):
    def test_writes_from_outside_write_from_get_exception_1_and_reads_are_served(self):
        svc = Service(self, 'write_from = ["127.0.0.1/32"]\n', WRITE_MAP)
        writes = [("write_single_coil (5)", lambda c, v: c.write_coil(0, v % 2 == 1)),
                  ("write_single_register (6)", lambda c, v: c.write_register(0, v)),
                  ("write_multiple_coils (15)", lambda c, v: c.write_coils(0, [v % 2 == 1])),
                  ("write_multiple_registers (16)", lambda c, v: c.write_registers(0, [v, v]))]
        state = lambda c: (c.read_holding_registers(0, 2).registers,  # noqa: E731
                           c.read_coils(0, 1).bits[0])
        with mb.client(svc.port) as inside, \
                mb.client(svc.port, source_address=("127.0.0.2", 0)) as outside:
            for what, write in writes:                     # from inside: taken
                with self.subTest(what, client="127.0.0.1"):
                    self.assertFalse(write(inside, 7).isError())
            self.assertEqual(state(inside), ([7, 7], True))
            for what, write in writes:
                with self.subTest(what, client="127.0.0.2"):
                    self.assertEqual(exception_code(write(outside, 8)), 1)
            self.assertEqual(state(outside), ([7, 7], True))          # read, and unchanged
            self.assertEqual(len(outside.read_input_registers(0, 1).registers), 1)
        svc.s.wait_for(lambda l: l.startswith("modbus: refused a write (function 5) from "
                                              "127.0.0.2:")
                       and "127.0.0.2 is outside write_from (127.0.0.1/32)" in l)

    def test_client_addresses_against_networks(self):
        default = access.WriteAccess(config.Settings(source="test"))
        lan = access.WriteAccess(config.Settings(
            modbus={"write_from": ["192.168.1.0/24", "10.0.0.7", "fd00::/64"]}, source="test"))
        cases = [
            (("127.0.0.1", 5020), default, True),
            (("127.200.3.4", 5020), default, True),
            (("::1", 5020, 0, 0), default, True),
            (("::ffff:127.0.0.1", 5020, 0, 0), default, True),   # a dual-stack listener's
            (("10.0.0.1", 5020), default, False),
            (("::ffff:10.0.0.1", 5020, 0, 0), default, False),
            (("::2", 5020, 0, 0), default, False),
            (("192.168.1.77", 1), lan, True),
            (("192.168.2.1", 1), lan, False),
            (("10.0.0.7", 1), lan, True),
            (("10.0.0.8", 1), lan, False),
            (("::ffff:192.168.1.5", 1, 0, 0), lan, True),
            (("fd00::1234", 1, 0, 0), lan, True),
            (("fe80::1%eth0", 1, 0, 2), lan, False),
            (("fd01::1", 1, 0, 0), lan, False),
            ("/run/not-an-address", lan, False),
        ]
        for peer, gate, want in cases:
            with self.subTest(peer=peer):
                self.assertIs(gate.allows(access.peer_address(peer)), want)


class BadSettings(unittest.TestCase):
    CASES = [
        ('write_from = ["10.0.0.0/33"]', "modbus write_from: '10.0.0.0/33' is not an address"),
        ('write_from = ["plant-lan"]', "modbus write_from: 'plant-lan' is not an address"),
        ('write_from = ["192.168.1.5/24"]', "the network is 192.168.1.0/24"),
        ('write_from = "127.0.0.1"', "modbus.write_from must be a list of strings"),
        ("write_from = [1]", "modbus.write_from must be a list of strings"),
        ("max_per_peer = 0", "modbus max_per_peer must be 1 or more"),
        ('idle_timeout = "60"', "modbus idle_timeout '60' does not parse"),
        ('idle_timeout = "-1s"', "modbus idle_timeout '-1s' is negative"),
        ("idle_timeout = 60", "modbus.idle_timeout must be a string"),
    ]

    def test_bad_settings_stop_the_start_with_one_line(self):
        with tempfile.TemporaryDirectory(prefix="quendal-mbl-") as d:
            for i, (line, words) in enumerate(self.CASES):
                with self.subTest(line):
                    conf = write_text(d, f"q{i}.toml",
                                      f'[modbus]\nlisten = "127.0.0.1:0"\n{line}\n')
                    r = serviceenv.run_serve("--lib", serviceenv.lib_path(), "--period", "2ms",
                                             "--workdir", d, "--config", conf)
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    lines = r.stderr.strip().splitlines()
                    self.assertEqual(len(lines), 1, r.stderr)
                    self.assertTrue(lines[0].startswith(f"quendal: {conf}: "), lines[0])
                    self.assertIn(words, lines[0])
                    self.assertNotIn("listening", r.stdout)
            self.assertFalse(os.path.exists(os.path.join(d, "retain_buffer_file")))


# ---- in this process: the front-end over a small table ---------------------------------

ROWS = "DEBUG_ROW(WORD, W)\nDEBUG_ROW(BOOL, B)\n"
MAP = """
holding_registers = [ { address = 0, path = "W", writable = true } ]
input_registers = [ { address = 0, path = "W" } ]
coils = [ { address = 0, path = "B", writable = true } ]
"""


class TableCore:
    """The core's table, checks and latest values over two rows; a write
    comes into force when the test says (`hold`), or at once."""

    row = PlcCore.row
    parse = PlcCore.parse
    period_ns = 1_000_000
    late_cycles = 0

    def __init__(self):
        self.table = RowTable(parse_rows(ROWS))
        self.latest = Values(0, 1, 0, {"W": 0, "B": False}, frozenset(), 0)
        self.hold = False
        self.pending = []

    def write_fields(self, items, who="unknown"):
        parsed = dict((self.row(p).path, self.parse(p, v)) for p, v in items)
        f = concurrent.futures.Future()
        if self.hold:
            self.pending.append((f, parsed))
        else:
            self._apply(f, parsed)
        return f

    def _apply(self, f, parsed):
        old = self.latest
        self.latest = Values(old.seq + 1, old.tick + 1, 0, {**old.values, **parsed},
                             frozenset(), 0)
        f.set_result(None)

    def release(self):
        for f, parsed in self.pending:
            self._apply(f, parsed)
        self.pending = []


class InProcess(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="quendal-mbl-")
        self.map = write_text(self._dir.name, "map.toml", MAP)
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.fe = None
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()
        if self.fe is not None:
            self.on_loop(self.fe.stop())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        self.loop.close()
        self._dir.cleanup()

    def on_loop(self, coro, timeout=10):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def serve(self, core, **modbus):
        settings = config.Settings(modbus={"listen": "127.0.0.1:0", "map": self.map, **modbus},
                                   source="test")
        self.lines = []
        self.fe = ModbusFrontEnd(core, settings, lambda line, stream=None: self.lines.append(line))
        self.port = int(self.on_loop(self.fe.start())[0].rsplit(":", 1)[1])

    def connect(self, source="127.0.0.1"):
        s = connect(self.port, source)
        self.socks.append(s)
        return s

    def server_sockets(self):
        async def get():
            return [c.transport.get_extra_info("socket") for c in self.fe.connections]
        return self.on_loop(get())

    def test_accepted_sockets_probe_a_silent_peer_soon(self):
        self.serve(TableCore())
        self.assertTrue(served(self.connect()))
        (sock,) = self.server_sockets()
        for level, name, want in [(socket.SOL_SOCKET, "SO_KEEPALIVE", 1),
                                  (socket.IPPROTO_TCP, "TCP_KEEPIDLE", 30),
                                  (socket.IPPROTO_TCP, "TCP_KEEPINTVL", 10),
                                  (socket.IPPROTO_TCP, "TCP_KEEPCNT", 3),
                                  (socket.IPPROTO_TCP, "TCP_USER_TIMEOUT", 60_000)]:
            with self.subTest(name):
                self.assertEqual(sock.getsockopt(level, getattr(socket, name)), want)

    def test_idle_connections_are_closed_after_idle_timeout(self):
        before = sample("quendal_modbus_idle_closed_total")
        self.serve(TableCore(), idle_timeout="300ms")
        start = time.monotonic()
        silent, half, once, busy = (self.connect() for _ in range(4))
        half.sendall(READ[:5])                       # a part of a request is no request
        self.assertTrue(served(once))
        time.sleep(0.15)
        for s in (silent, half, once):
            self.assertTrue(open_now(s), "closed before idle_timeout")
        end = start + 3
        while time.monotonic() < end and any(open_now(s) for s in (silent, half, once)):
            self.assertTrue(served(busy))
            time.sleep(0.05)
        took = time.monotonic() - start
        self.assertFalse(any(open_now(s) for s in (silent, half, once)), f"open after {took:.2f} s")
        self.assertGreaterEqual(took, 0.3)
        self.assertTrue(served(busy))
        self.assertEqual(sample("quendal_modbus_idle_closed_total") - before, 3)
        self.assertEqual(self.fe.status()["idle_closed"], 3)
        noted = [l for l in self.lines if "(idle_timeout)" in l]
        self.assertEqual(len(noted), 1, self.lines)          # one line a second at most
        self.assertRegex(noted[0], r"^modbus: closed the connection from 127\.0\.0\.1:\d+: "
                         r"no request for 300ms \(idle_timeout\)")
        self.on_loop(self.fe.stop())
        self.fe = None
        self.assertIn("modbus: 2 more idle connections not shown", self.lines)

    def test_no_idle_timeout_with_0(self):
        self.serve(TableCore(), idle_timeout="0s")
        silent = self.connect()
        time.sleep(0.5)
        self.assertTrue(open_now(silent))
        self.assertTrue(served(silent))

    # Every client here is 127.0.0.1: the limit met is the service's or the peer's.
    def test_a_write_in_progress_never_gives_way_at_max_connections(self):
        self.write_in_progress(max_conn=2, per_peer=4, limit="max_connections", value=2)

    def test_a_write_in_progress_never_gives_way_at_max_per_peer(self):
        self.write_in_progress(max_conn=8, per_peer=2, limit="max_per_peer", value=2)

    def write_in_progress(self, max_conn, per_peer, limit, value):
        evicted = sample("quendal_modbus_evicted_total", reason=limit)
        refused = sample("quendal_modbus_refused_total", reason=limit)
        core = TableCore()
        core.hold = True
        self.serve(core, max_connections=max_conn, max_per_peer=per_peer, idle_timeout="300ms")
        writer, reader = self.connect(), self.connect()
        writer.sendall(frame(b"\x06\x00\x00\x00\x05", tid=9))    # W := 5, held
        serviceenv.wait_until(lambda: core.pending, 3)
        self.assertTrue(served(reader))
        # The writer is idle longest, but its write is in progress: the
        # reader gives way.
        newcomer = self.connect()
        newcomer.sendall(frame(b"\x05\x00\x00\xff\x00", tid=10))  # B := TRUE, held
        serviceenv.wait_until(lambda: len(core.pending) == 2, 3)
        self.assertTrue(mb.closed_by_server(reader, 2))
        # Past idle_timeout, their writes still in progress, both stay.
        time.sleep(0.6)
        self.assertTrue(open_now(writer))
        self.assertTrue(open_now(newcomer))
        # Every place has a write in progress: a new connection is refused.
        late = self.connect()
        self.assertTrue(mb.closed_by_server(late, 2))
        self.assertTrue(any(l.startswith("modbus: refused a connection from 127.0.0.1:") and
                            f"the limit ({limit}) is {value}, and each has a write in progress"
                            in l for l in self.lines),
                        self.lines)
        self.loop.call_soon_threadsafe(core.release)
        self.assertEqual(recv_frame(writer), (9, 1, b"\x06\x00\x00\x00\x05"))
        self.assertEqual(recv_frame(newcomer), (10, 1, b"\x05\x00\x00\xff\x00"))
        self.assertEqual((core.latest.values["W"], core.latest.values["B"]), (5, True))
        self.assertEqual(sample("quendal_modbus_evicted_total", reason=limit) - evicted, 1)
        self.assertEqual(sample("quendal_modbus_refused_total", reason=limit) - refused, 1)

    def test_writes_refused_are_counted(self):
        before = sample("quendal_modbus_writes_refused_total")
        core = TableCore()
        self.serve(core, write_from=["127.0.0.1/32", "::1"])
        outside, inside = self.connect("127.0.0.2"), self.connect()
        for i, pdu in enumerate([b"\x05\x00\x00\xff\x00", b"\x06\x00\x00\x00\x05",
                                 b"\x0f\x00\x00\x00\x01\x01\x01",
                                 b"\x10\x00\x00\x00\x01\x02\x00\x05"]):
            outside.sendall(frame(pdu, tid=i))
            self.assertEqual(recv_frame(outside), (i, 1, bytes([pdu[0] | 0x80, 1])))
        self.assertEqual(core.latest.values, {"W": 0, "B": False})
        self.assertTrue(served(outside))
        inside.sendall(frame(b"\x06\x00\x00\x00\x05"))
        self.assertEqual(recv_frame(inside)[2], b"\x06\x00\x00\x00\x05")
        self.assertEqual(sample("quendal_modbus_writes_refused_total") - before, 4)
        self.assertEqual(self.fe.status()["writes_refused"], 4)


if __name__ == "__main__":
    unittest.main()
