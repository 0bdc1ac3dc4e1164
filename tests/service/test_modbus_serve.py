"""The Modbus front-end in the service's life: the retain file saved at
SIGTERM and restored by a restart (no start-up pulse), starts refused for a
port in use, a bad map or bad settings; and, in this process, the front-end
over the real core (an operator's force standing over a field write) and
over a small table of the types this program lacks (32-bit values, one
cycle per response, no snapshot yet)."""

import asyncio
import concurrent.futures
import os
import socket
import sys
import tempfile
import threading
import time
import unittest

from pymodbus.mei_message import ReadDeviceInformationRequest

from quendal.errors import QuendalError
from quendal.retain import read_retain
from quendal.rows import RowTable, parse_rows
from quendal.service import config
from quendal.service.modbus import requests as modbus_requests
from quendal.service.modbus import server as modbus
from quendal.service.core import PlcCore, Values
from quendal.service.modbus import ModbusFrontEnd

import modbusenv as mb
import serviceenv
from modbusenv import client, exception_code, outputs


def write_text(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


class Lifecycle(unittest.TestCase):
    def test_sigterm_saves_and_a_restart_restores(self):
        with tempfile.TemporaryDirectory(prefix="quendal-mb-", dir=serviceenv.scratch_dir()) as d:
            with serviceenv.serve("--modbus", "127.0.0.1:0", period="2ms", workdir=d) as s:
                with client(s.port("modbus")) as c:
                    first = mb.wait_outputs(c, lambda o: True)
                    self.assertEqual(first[:2], (65535, 65535))          # the start-up pulse
                    mb.wait_outputs(c, lambda o: o[:2] == (0, 0))
                code = s.stop()
            out = s.output()
            self.assertEqual(code, 0, out)
            self.assertRegex(out, r"(?m)^stopped after \d+ cycles$")
            self.assertIn("RETAIN memory invalid", out)
            self.assertTrue(read_retain(os.path.join(d, "retain_buffer_file")).crc_ok)

            with serviceenv.serve("--modbus", "127.0.0.1:0", period="2ms", workdir=d) as s:
                with client(s.port("modbus")) as c:
                    seen = {mb.wait_outputs(c, lambda o: True)[:2]}
                    end = time.monotonic() + 0.5
                    while time.monotonic() < end:
                        seen.add(outputs(c)[:2])
                self.assertEqual(s.stop(), 0)
            self.assertEqual(seen, {(0, 0)})                           # restored: no pulse
            self.assertNotIn("RETAIN memory invalid", s.output())

    def assert_refused(self, r, *words):
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        lines = r.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertTrue(lines[0].startswith("quendal: "), lines[0])
        for w in words:
            self.assertIn(w, lines[0])
        self.assertNotIn("ready", r.stdout)
        self.assertNotIn("listening", r.stdout)

    def serve_args(self, d, *more):
        return ("--lib", serviceenv.lib_path(), "--period", "2ms", "--workdir", d, *more)

    def test_port_in_use(self):
        with tempfile.TemporaryDirectory(prefix="quendal-mb-") as d, \
                socket.socket(socket.AF_INET, socket.SOCK_STREAM) as held:
            held.bind(("127.0.0.1", 0))
            held.listen(1)
            port = held.getsockname()[1]
            r = serviceenv.run_serve(*self.serve_args(d, "--modbus", f"127.0.0.1:{port}"))
            self.assert_refused(r, "address already in use", str(port))
            self.assertFalse(os.path.exists(os.path.join(d, "retain_buffer_file")))

    def test_bad_maps(self):
        cases = [
            ('holding_registers = [ { address = 0, path = "NOPE" } ]', "unknown variable 'NOPE'"),
            ('input_registers = [ { address = 0, path = "OUT_1" }, { address = 0, path = "OUT_2" } ]',
             "address 0 is mapped twice"),
            ('coils = [ { address = 0, path = "IN_1" } ]', "WORD does not fit coils"),
            ('input_registers = [ { address = 0, path = "OUT_1", writable = true } ]',
             "input_registers are read only"),
            ("holding_registers = [", "not valid TOML"),
        ]
        with tempfile.TemporaryDirectory(prefix="quendal-mb-") as d:
            for i, (text, words) in enumerate(cases):
                with self.subTest(words):
                    path = write_text(d, f"map{i}.toml", text)
                    r = serviceenv.run_serve(*self.serve_args(d, "--modbus", "127.0.0.1:0",
                                                              "--modbus-map", path))
                    self.assert_refused(r, f"Modbus map {path}", words)
            # Through the config file, relative to it.
            os.makedirs(os.path.join(d, "etc"))
            write_text(d, "etc/bad.toml", cases[0][0])
            conf = write_text(d, "etc/quendal.toml",
                              '[modbus]\nlisten = "127.0.0.1:0"\nmap = "bad.toml"\n')
            r = serviceenv.run_serve(*self.serve_args(d, "--config", conf))
            self.assert_refused(r, f"Modbus map {os.path.join(d, 'etc', 'bad.toml')}", "NOPE")
            r = serviceenv.run_serve(*self.serve_args(d, "--modbus", "127.0.0.1:0",
                                                      "--modbus-map", os.path.join(d, "no.toml")))
            self.assert_refused(r, "cannot read the Modbus map", "no.toml")
            self.assertFalse(os.path.exists(os.path.join(d, "retain_buffer_file")))

    def test_bad_settings(self):
        cases = [
            ('unit = "one"', "modbus.unit must be an integer"),
            ("port = 5020", "unknown key 'modbus.port'"),
            ("read_only = 1", "modbus.read_only must be true or false"),
            ('listen = "5020"', "modbus listen '5020' is not HOST:PORT"),
            ("unit = 256", "modbus unit must be 0 to 255"),
            ("max_connections = 0", "modbus max_connections must be 1 or more"),
        ]
        with tempfile.TemporaryDirectory(prefix="quendal-mb-") as d:
            for i, (line, words) in enumerate(cases):
                with self.subTest(line):
                    body = line if line.startswith("listen") else f'listen = "127.0.0.1:0"\n{line}'
                    conf = write_text(d, f"q{i}.toml", f"[modbus]\n{body}\n")
                    r = serviceenv.run_serve(*self.serve_args(d, "--config", conf))
                    self.assert_refused(r, conf, words)
            r = serviceenv.run_serve(*self.serve_args(d, "--modbus", "127.0.0.1"))
            self.assert_refused(r, "the command line", "is not HOST:PORT")
            self.assertFalse(os.path.exists(os.path.join(d, "retain_buffer_file")))


class LoopThread:
    """An asyncio loop of its own thread, as the service's main loop."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def run(self, coro, timeout=10):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        self.loop.close()


def frontend(core, **modbus):
    settings = config.Settings(modbus={"listen": "127.0.0.1:0", **modbus}, source="test")
    lines = []
    fe = ModbusFrontEnd(core, settings, lambda line, stream=None: lines.append(line))
    return fe, lines


class Layers(unittest.TestCase):
    """The real core: Modbus writes are the field layer, under an operator."""

    def setUp(self):
        self._cwd = os.getcwd()
        self._dir = tempfile.TemporaryDirectory(prefix="quendal-mb-",
                                                dir=serviceenv.scratch_dir())
        self.core = PlcCore(serviceenv.lib_path(), 2_000_000, plc_id="0A1B",
                            workdir=self._dir.name, emit=lambda *a: None)
        self.loop = LoopThread()
        self.fe, self.lines = frontend(self.core)
        self.port = int(self.loop.run(self.fe.start())[0].rsplit(":", 1)[1])
        self.core.start()
        mb.wait_served(self.port)

    def tearDown(self):
        self.loop.run(self.fe.stop())
        self.loop.close()
        self.core.stop()
        os.chdir(self._cwd)
        self._dir.cleanup()

    def in_1(self):
        return self.core.latest.values["IN_1"]

    def test_an_operator_force_stands_over_field_writes(self):
        with client(self.port) as c:
            self.assertFalse(c.write_register(0, 40000).isError())
            self.assertEqual(self.in_1(), 40000)                     # shown when answered
            self.assertEqual(self.core.effective("IN_1"), (40000, "field"))
            self.core.force("IN_1", 100).result(5)
            mb.wait_outputs(c, lambda o: self.in_1() == 100)
            self.assertFalse(c.write_register(0, 500).isError())     # answered, kept
            self.assertEqual(self.core.field["IN_1"], 500)
            self.assertEqual(self.core.effective("IN_1"), (100, "operator"))
            seq = self.core.latest.seq
            mb.wait_outputs(c, lambda o: self.core.latest.seq >= seq + 5)
            self.assertEqual(c.read_holding_registers(0, 1).registers, [100])
            self.core.release("IN_1").result(5)
            mb.wait_outputs(c, lambda o: c.read_holding_registers(0, 1).registers == [500])
            self.assertEqual(self.core.effective("IN_1"), (500, "field"))
        self.assertEqual(self.lines, [])              # on loopback: no warning, no notice

    def test_requests_and_connections_in_the_metrics(self):
        from quendal.service import metrics
        value = lambda name, **labels: metrics.REGISTRY.get_sample_value(name, labels) or 0  # noqa
        reads = dict(function="read_holding_registers", outcome="ok")
        bad = dict(function="write_single_register", outcome="exception_2")
        other = dict(function="other", outcome="exception_1")
        before = [value("quendal_modbus_requests_total", **k) for k in (reads, bad, other)]
        with client(self.port) as c, client(self.port) as c2:
            for _ in range(3):
                c.read_holding_registers(0, 2)
            self.assertEqual(exception_code(c2.write_register(9, 1)), 2)
            self.assertEqual(exception_code(c2.execute(ReadDeviceInformationRequest())), 1)
            self.assertEqual(value("quendal_modbus_connections"), 2)
        after = [value("quendal_modbus_requests_total", **k) for k in (reads, bad, other)]
        self.assertEqual([a - b for a, b in zip(after, before)], [3, 1, 1])
        end = time.monotonic() + 5
        while value("quendal_modbus_connections") != 0 and time.monotonic() < end:
            time.sleep(0.01)
        self.assertEqual(value("quendal_modbus_connections"), 0)


TYPES = "DEBUG_ROW(DINT, D)\nDEBUG_ROW(REAL, R)\nDEBUG_ROW(UDINT, U)\nDEBUG_ROW(INT, I)\n"
MAP = """
holding_registers = [
  { address = 0, path = "D", writable = true },
  { address = 2, path = "R", writable = true },
  { address = 4, path = "U" },
  { address = 6, path = "I", writable = true },
]
"""


class TableCore:
    """The core's table, checks and latest values over rows this program
    lacks; writes land in the next snapshot at once."""

    row = PlcCore.row
    parse = PlcCore.parse
    period_ns = 1_000_000
    late_cycles = 0

    def __init__(self, values):
        self.table = RowTable(parse_rows(TYPES))
        self.latest = None if values is None else Values(0, 1, 0, dict(values), frozenset(), 0)
        self.writes = []

    def publish(self, values):
        old = self.latest
        self.latest = Values(old.seq + 1, old.tick + 1, 0, dict(values), frozenset(), 0)

    def write_fields(self, items, who="unknown"):
        parsed = [(self.row(p).path, self.parse(p, v)) for p, v in items]
        self.writes.append(parsed)
        self.publish({**self.latest.values, **dict(parsed)})
        f = concurrent.futures.Future()
        f.set_result(None)
        return f


class Registers(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="quendal-mb-")
        self.map = write_text(self._dir.name, "map.toml", MAP)
        self.loop = LoopThread()
        self._fes = []

    def tearDown(self):
        for fe in self._fes:
            self.loop.run(fe.stop())
        self.loop.close()
        self._dir.cleanup()

    def serve(self, core):
        fe, _ = frontend(core, map=self.map)
        self._fes.append(fe)
        return int(self.loop.run(fe.start())[0].rsplit(":", 1)[1])

    def test_32_bit_values_high_word_first(self):
        core = TableCore({"D": -2, "R": 1.5, "U": 0xDEADBEEF, "I": -5})
        with client(self.serve(core)) as c:
            self.assertEqual(c.read_holding_registers(0, 7).registers,
                             [0xFFFF, 0xFFFE, 0x3FC0, 0x0000, 0xDEAD, 0xBEEF, 0xFFFB])
            self.assertEqual(c.read_holding_registers(5, 1).registers, [0xBEEF])  # a part reads
            self.assertFalse(c.write_registers(0, [0x8000, 0x0000, 0x4049, 0x0FDB]).isError())
            (d, r), = [core.writes[-1]]
            self.assertEqual(d, ("D", -2**31))
            self.assertAlmostEqual(r[1], 3.14159274, places=6)
            self.assertFalse(c.write_register(6, 0x8000).isError())
            self.assertEqual(core.writes[-1], [("I", -32768)])
            n = len(core.writes)
            for what, call in [("half of D", lambda: c.write_register(0, 1)),
                               ("D's low word and R's high word", lambda: c.write_registers(1, [1, 2])),
                               ("U is read only", lambda: c.write_registers(4, [0, 1])),
                               ("R then half of U", lambda: c.write_registers(2, [0, 0, 0]))]:
                with self.subTest(what):
                    self.assertEqual(exception_code(call()), 2)
            self.assertEqual(len(core.writes), n)
            self.assertEqual(c.read_holding_registers(0, 2).registers, [0x8000, 0x0000])

    def test_one_response_is_one_cycle(self):
        core = TableCore({"D": 0, "R": 0.0, "U": 0, "I": 0})
        stop = threading.Event()

        def cycles():                      # a new "cycle" as fast as it goes
            k = 0
            while not stop.is_set():
                k = (k + 1) % 30000
                core.publish({"D": k, "R": float(k), "U": k, "I": k})
        old = sys.getswitchinterval()
        sys.setswitchinterval(1e-5)
        t = threading.Thread(target=cycles)
        t.start()
        try:
            with client(self.serve(core)) as c:
                seen = set()
                for _ in range(300):
                    w = c.read_holding_registers(0, 7).registers
                    d, u, i = (w[0] << 16) | w[1], (w[4] << 16) | w[5], w[6]
                    self.assertEqual(d, u)
                    self.assertEqual(d, i)
                    seen.add(d)
        finally:
            stop.set()
            t.join(5)
            sys.setswitchinterval(old)
        self.assertGreater(len(seen), 10)               # the values did move under the reads

    def test_a_write_that_does_not_come_into_force_is_a_device_failure(self):
        core = TableCore({"D": 0, "R": 0.0, "U": 0, "I": 0})
        never = concurrent.futures.Future()
        failed = concurrent.futures.Future()
        failed.set_exception(QuendalError("the library stopped before the change was applied"))
        old, modbus_requests.WRITE_TIMEOUT = modbus_requests.WRITE_TIMEOUT, 0.3
        try:
            with client(self.serve(core)) as c:
                for fut in (never, failed):
                    core.write_fields = lambda items, who=None, fut=fut: fut
                    self.assertEqual(exception_code(c.write_register(6, 1)), 4)
                    self.assertEqual(len(c.read_holding_registers(0, 7).registers), 7)
        finally:
            modbus_requests.WRITE_TIMEOUT = old
        self.assertFalse(never.cancelled())          # the core's future is left to the core

    def test_a_listener_beyond_loopback_is_warned_of(self):
        # Decided on the address bound; the test binds loopback only and
        # has the decision say otherwise.
        old, modbus.is_loopback = modbus.is_loopback, lambda host: False
        try:
            fe, lines = frontend(TableCore(None), map=self.map)
            self._fes.append(fe)
            self.loop.run(fe.start())
        finally:
            modbus.is_loopback = old
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("quendal: warning: modbus listens on 127.0.0.1:"))
        self.assertIn("Modbus has no authentication", lines[0])

    def test_no_snapshot_yet_is_busy(self):
        core = TableCore(None)
        with client(self.serve(core)) as c:
            self.assertEqual(exception_code(c.read_holding_registers(0, 1)), 6)
            self.assertEqual(exception_code(c.write_register(6, 1)), 6)
        self.assertEqual(core.writes, [])


if __name__ == "__main__":
    unittest.main()
