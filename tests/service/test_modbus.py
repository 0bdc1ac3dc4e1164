"""The Modbus TCP server of `quendal serve`, with clients nobody here wrote
(mbpoll, pymodbus's own client) and raw frames for what no client sends: the
program's road through the default map, exceptions, malformed frames,
idle and many clients, unit ids, read_only, the connection limit and a
map of one's own."""

import os
import tempfile
import threading
import time
import unittest

from pymodbus.mei_message import ReadDeviceInformationRequest

import modbusenv as mb
import serviceenv
from modbusenv import client, exception_code, frame, mbpoll, outputs, raw, recv_frame


def write_text(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


@unittest.skipUnless(mb.MBPOLL, "needs mbpoll (Debian package mbpoll)")
class Program(unittest.TestCase):
    """The road of one event on a fresh start, at 20 ms so that cycles can
    be counted from outside."""

    def test_pulse_then_in_1_from_40000_to_100(self):
        with serviceenv.serve("--modbus", "127.0.0.1:0", period="20ms") as s:
            port = s.port("modbus")
            mb.wait_served(port)
            # The start-up pulse (no retain file yet): both outputs high for 2 s.
            code, values, out = mbpoll(port, "-t", "3", "-r", "0", "-c", "2")
            self.assertEqual(code, 0, out)
            self.assertEqual(values, {0: 65535, 1: 65535}, out)
            code, values, out = mbpoll(port, "-t", "1", "-r", "0", "-c", "2")
            self.assertEqual((code, values[0]), (0, 1), out)          # POWER_ON
            with client(port) as c:
                _, _, end = mb.wait_outputs(c, lambda o: o[0] == 0 and o[1] == 0)
                # 2 s of 20 ms cycles (fewer if the machine delays some)
                self.assertTrue(90 <= end <= 110, end)
                code, _, out = mbpoll(port, "-t", "4", "-r", "0", values=["40000"])
                self.assertEqual(code, 0, out)
                self.assertEqual(c.read_holding_registers(0, 1).registers, [40000])
                # Write 100 just after a cycle began, so that the cycles
                # counted are the program's, not the client's timing.
                t0 = outputs(c)[2]
                t0 = mb.wait_outputs(c, lambda o: o[2] != t0)[2]
                self.assertFalse(c.write_register(0, 100).isError())
                _, _, high = mb.wait_outputs(c, lambda o: o[0] == 65535)
                self.assertLessEqual(high - t0, 2)
                self.assertEqual(outputs(c)[1], 0)                     # OUT_2 did not move
                _, _, low = mb.wait_outputs(c, lambda o: o[0] == 0)
                self.assertTrue(90 <= low - high <= 102, (high, low))   # TOF: 2 s
            code, values, out = mbpoll(port, "-t", "3:int", "-B", "-r", "2")
            self.assertEqual(code, 0, out)
            self.assertGreater(values[2], low)                         # the cycle counter, 32 bits


class Protocol(unittest.TestCase):
    """One service with the default map at 1 ms."""

    @classmethod
    def setUpClass(cls):
        cls._ctx = serviceenv.serve("--modbus", "127.0.0.1:0")
        cls.s = cls._ctx.__enter__()
        cls.port = cls.s.port("modbus")
        mb.wait_served(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls._ctx.__exit__(None, None, None)

    def test_exceptions(self):
        with client(self.port) as c:
            cases = [
                ("unmapped holding register", lambda: c.read_holding_registers(2, 1), 2),
                ("range running off the map", lambda: c.read_holding_registers(1, 2), 2),
                ("range past 65535", lambda: c.read_input_registers(65535, 2), 2),
                ("unmapped discrete input", lambda: c.read_discrete_inputs(5, 1), 2),
                ("count 0", lambda: c.read_input_registers(0, 0), 3),
                ("count 126 registers", lambda: c.read_input_registers(0, 126), 3),
                ("count 2001 bits", lambda: c.read_discrete_inputs(0, 2001), 3),
                ("no coils mapped: read", lambda: c.read_coils(0, 1), 1),
                ("no coils mapped: write", lambda: c.write_coil(0, True), 1),
                ("input registers are not written", lambda: c.write_register(5, 1), 2),
                ("write past the map", lambda: c.write_registers(1, [1, 2]), 2),
                ("diagnostics", lambda: c.diag_read_diagnostic_register(), 1),
                ("device identification", lambda: c.execute(ReadDeviceInformationRequest()), 1),
            ]
            for what, call, code in cases:
                with self.subTest(what):
                    self.assertEqual(exception_code(call()), code)
            self.assertEqual(len(c.read_input_registers(0, 4).registers), 4)  # still served

    def test_exceptions_of_raw_requests(self):
        cases = [
            ("unknown function", b"\x55\x00\x00", 0xD5, 1),
            ("read with a short body", b"\x03\x00\x00\x00", 0x83, 3),
            ("read with a long body", b"\x04\x00\x00\x00\x01\x00", 0x84, 3),
            ("byte count against count", b"\x10\x00\x00\x00\x01\x04\x00\x01\x00\x02", 0x90, 3),
            ("byte count against length", b"\x10\x00\x00\x00\x02\x04\x00\x01", 0x90, 3),
            ("write of 124 registers", b"\x10\x00\x00\x00\x7c\x02\x00\x01", 0x90, 3),
            ("write of 0 registers", b"\x10\x00\x00\x00\x00\x00", 0x90, 3),
            ("write with no body", b"\x06", 0x86, 3),
            ("read/write registers", b"\x17\x00\x00\x00\x01\x00\x00\x00\x01\x02\x00\x01", 0x97, 1),
            ("mask write", b"\x16\x00\x00\xff\xff\x00\x00", 0x96, 1),
            ("a response sent as a request", b"\x83\x02", 0x83, 1),
        ]
        with raw(self.port) as s:
            for i, (what, pdu, fc, code) in enumerate(cases):
                with self.subTest(what):
                    s.sendall(frame(pdu, tid=100 + i, unit=9))
                    self.assertEqual(recv_frame(s), (100 + i, 9, bytes([fc, code])))

    def test_mbpoll_reports_the_exceptions(self):
        if not mb.MBPOLL:
            self.skipTest("needs mbpoll (Debian package mbpoll)")
        for args, words in [(["-t", "4", "-r", "7"], "Illegal data address"),
                            (["-t", "0", "-r", "0"], "Illegal function")]:
            code, _, out = mbpoll(self.port, *args)
            self.assertNotEqual(code, 0, out)
            self.assertIn(words, out)

    def test_malformed_frames_close_only_their_connection(self):
        cases = [
            ("protocol id 1", frame(b"\x03\x00\x00\x00\x01", protocol=1)),
            ("length 0", frame(b"", length=0)),
            ("length 1", frame(b"", length=1)),
            ("length 255", frame(b"\x03" + bytes(253), length=255)),
            ("length 65535", frame(b"\x03\x00\x00\x00\x01", length=0xFFFF)),
            ("a text line", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
        ]
        with client(self.port) as good:
            for what, data in cases:
                with self.subTest(what):
                    with raw(self.port) as bad:
                        bad.sendall(frame(b"\x04\x00\x00\x00\x01", tid=7))    # served first
                        self.assertEqual(recv_frame(bad)[0], 7)
                        bad.sendall(data)
                        self.assertTrue(mb.closed_by_server(bad), what)
                    self.assertEqual(len(outputs(good)), 3)
        with client(self.port) as fresh:
            self.assertEqual(len(outputs(fresh)), 3)
        # (one line a second: which of them shows depends on what came before)
        self.s.wait_for(lambda l: l.startswith("modbus: closed the connection from 127.0.0.1:"))

    def test_idle_and_half_sent_clients_hold_no_one_up(self):
        request = frame(b"\x04\x00\x00\x00\x04", tid=42)
        idle = [raw(self.port) for _ in range(3)]
        half = raw(self.port)
        try:
            half.sendall(request[:5])                       # half a header, then nothing
            with client(self.port, timeout=1) as c:
                start = time.monotonic()
                ticks = [outputs(c)[2] for _ in range(50)]
                self.assertLess(time.monotonic() - start, 5)
                self.assertEqual(ticks, sorted(ticks))
            half.sendall(request[5:])                       # the rest: still served
            tid, _, pdu = recv_frame(half)
            self.assertEqual((tid, pdu[:2]), (42, b"\x04\x08"))
        finally:
            for s in idle + [half]:
                s.close()

    def test_pipelined_requests_are_answered_in_order(self):
        batch = (frame(b"\x04\x00\x00\x00\x04", tid=1) +
                 frame(b"\x06\x00\x01\x12\x34", tid=2) +           # IN_2 := 16#1234
                 frame(b"\x03\x00\x01\x00\x01", tid=3) +
                 frame(b"\x03\x00\x09\x00\x01", tid=4) +           # unmapped
                 frame(b"\x10\x00\x01\x00\x01\x02\x00\x00", tid=5))  # IN_2 := 0
        with raw(self.port) as s:
            s.sendall(batch)
            answers = [recv_frame(s) for _ in range(5)]
        self.assertEqual([a[0] for a in answers], [1, 2, 3, 4, 5])
        self.assertEqual(answers[1][2], b"\x06\x00\x01\x12\x34")      # the echo
        self.assertEqual(answers[2][2], b"\x03\x02\x12\x34")          # in force before tid 3
        self.assertEqual(answers[3][2], b"\x83\x02")
        self.assertEqual(answers[4][2], b"\x10\x00\x01\x00\x01")

    def test_any_unit_id_is_answered_with_its_own(self):
        with raw(self.port) as s:
            for unit in (0, 1, 17, 255):
                s.sendall(frame(b"\x02\x00\x00\x00\x02", tid=unit, unit=unit))
                self.assertEqual(recv_frame(s), (unit, unit, b"\x02\x01\x01"))  # POWER_ON, not IDLE

    def test_eight_clients_at_once(self):
        errors, ticks = [], {}
        barrier = threading.Barrier(8)

        def run(n):
            try:
                with client(self.port) as c:
                    barrier.wait(10)
                    seen = []
                    for i in range(150):
                        seen.append(outputs(c)[2])
                        if n % 2 and i % 30 == 0:          # half of them also write
                            r = c.write_register(1, n)
                            if r.isError():
                                errors.append((n, r))
                    ticks[n] = seen
            except Exception as e:                          # reported below
                errors.append((n, e))
        threads = [threading.Thread(target=run, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(errors, [])
        self.assertEqual(len(ticks), 8)
        for n, seen in ticks.items():
            self.assertEqual(seen, sorted(seen), n)        # each client sees cycles in order
        self.assertGreater(max(max(s) for s in ticks.values()),
                           min(min(s) for s in ticks.values()))
        with client(self.port) as c:
            self.assertFalse(c.write_register(1, 0).isError())


class Configured(unittest.TestCase):
    """A map of one's own; read_only, unit and max_connections from the config file."""

    def test_own_map(self):
        with tempfile.TemporaryDirectory(prefix="quendal-mb-") as d:
            path = write_text(d, "map.toml", """
holding_registers = [
  { address = 10, path = "IN_1", writable = true },
  { address = 11, path = "TOF0.PHASE", writable = true },
  { address = 12, path = "OUT_1" },
]
input_registers = [
  { address = 0, path = "@tick" },
  { address = 2, path = "@late_cycles" },
]
coils = [ { address = 3, path = "TMP_WORD_TO_BOOL", writable = true } ]
""")
            with serviceenv.serve("--modbus", "127.0.0.1:0", "--modbus-map", path,
                                  period="2ms") as s, client(s.port("modbus")) as c:
                mb.wait_served(s.port("modbus"))
                hi, lo = c.read_input_registers(0, 2).registers
                time.sleep(0.2)
                hi2, lo2 = c.read_input_registers(0, 2).registers
                dt = ((hi2 << 16) | lo2) - ((hi << 16) | lo)
                self.assertTrue(40 <= dt <= 200, dt)                   # @tick counts 2 ms cycles
                self.assertEqual(len(c.read_input_registers(0, 4).registers), 4)
                # A SINT: -1 is FFFF; 300 does not fit, and then nothing of
                # the request is written.
                self.assertFalse(c.write_registers(10, [40000, 0xFFFF]).isError())
                self.assertEqual(c.read_holding_registers(10, 2).registers, [40000, 0xFFFF])
                self.assertEqual(exception_code(c.write_registers(10, [7, 300])), 3)
                self.assertEqual(exception_code(c.write_register(11, 0x8000)), 3)
                self.assertEqual(c.read_holding_registers(10, 2).registers, [40000, 0xFFFF])
                self.assertEqual(exception_code(c.write_register(12, 1)), 2)   # OUT_1: read only
                self.assertEqual(exception_code(c.write_registers(11, [1, 1])), 2)
                self.assertEqual(exception_code(c.read_holding_registers(0, 1)), 2)
                self.assertEqual(exception_code(c.read_discrete_inputs(0, 1)), 1)  # none mapped
                # A coil forces a BOOL row.
                for value in (True, False, True):
                    self.assertFalse(c.write_coil(3, value).isError())
                    self.assertEqual(c.read_coils(3, 1).bits[0], value)
                self.assertEqual(exception_code(c.write_coils(2, [True, True])), 2)
                self.assertEqual(exception_code(c.write_coils(3, [True] * 1969)), 3)
                with raw(s.port("modbus")) as r:
                    r.sendall(frame(b"\x05\x00\x03\x12\x34"))           # neither FF00 nor 0000
                    self.assertEqual(recv_frame(r)[2], b"\x85\x03")
                    r.sendall(frame(b"\x0f\x00\x03\x00\x01\x02\x00\x00"))  # byte count 2 for 1 coil
                    self.assertEqual(recv_frame(r)[2], b"\x8f\x03")

    def test_read_only_unit_and_connection_limit(self):
        with tempfile.TemporaryDirectory(prefix="quendal-mb-") as d:
            conf = write_text(d, "quendal.toml", """
[modbus]
listen = "127.0.0.1:0"
read_only = true
unit = 5
max_connections = 3
max_per_peer = 4
""")
            with serviceenv.serve("--config", conf) as s:
                port = s.port("modbus")
                mb.wait_served(port, unit=5)
                with client(port) as c:
                    before = c.read_holding_registers(0, 1, slave=5).registers
                    for call in (lambda: c.write_register(0, 40000, slave=5),
                                 lambda: c.write_registers(0, [1, 2], slave=5)):
                        self.assertEqual(exception_code(call()), 1)
                    self.assertEqual(c.read_holding_registers(0, 1, slave=5).registers, before)
                    self.assertEqual(exception_code(c.read_holding_registers(0, 1, slave=1)), 11)
                    if mb.MBPOLL:
                        code, values, out = mbpoll(port, "-a", "5", "-t", "1", "-r", "0")
                        self.assertEqual((code, values.get(0)), (0, 1), out)
                    # c holds one of the three places; two more fill them.
                    others = [raw(port), raw(port)]
                    for o in others:
                        o.sendall(frame(b"\x04\x00\x00\x00\x01", unit=5))
                        self.assertIsNotNone(recv_frame(o))
                    # A fourth takes the place of the one idle longest: c,
                    # whose last request came before the others'.
                    extra = raw(port)
                    try:
                        extra.sendall(frame(b"\x04\x00\x00\x00\x01", unit=5))
                        self.assertIsNotNone(recv_frame(extra))
                        self.assertTrue(mb.closed_by_server(c.socket))
                        s.wait_for(lambda l: l.startswith("modbus: closed the connection from "
                                                          "127.0.0.1:") and
                                   "the limit (max_connections) is 3" in l)
                        for o in others + [extra]:
                            o.sendall(frame(b"\x04\x00\x00\x00\x01", unit=5))
                            self.assertIsNotNone(recv_frame(o))
                    finally:
                        for o in others + [extra]:
                            o.close()


if __name__ == "__main__":
    unittest.main()
