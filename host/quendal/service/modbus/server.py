"""The Modbus TCP front-end: SCADA systems and operator panels read the
program's outputs and write its inputs through the map (modbus_map.py).

The framing (the MBAP header before each request) is done here on an
asyncio protocol, so that a malformed header closes exactly that one
connection and a client that sends nothing costs nothing; pymodbus's PDU
classes decode the requests and encode the answers.  Reads answer from the
core's latest snapshot, taken once per request, so one response is one
cycle.  Writes go through the core's field layer and are answered once they
are in force.  Every request the map cannot serve gets its Modbus exception:
1 a function not served, 2 an address outside the map, 3 a bad count or
value, 4 a write that could not be applied, 6 no snapshot yet, 11 another
unit id than the configured one."""

import asyncio
import collections
import ipaddress
import socket
import struct
import sys

from pymodbus.bit_read_message import (ReadCoilsRequest, ReadCoilsResponse,
                                       ReadDiscreteInputsRequest, ReadDiscreteInputsResponse)
from pymodbus.bit_write_message import (WriteMultipleCoilsRequest, WriteMultipleCoilsResponse,
                                        WriteSingleCoilRequest, WriteSingleCoilResponse)
from pymodbus.pdu import ExceptionResponse
from pymodbus.register_read_message import (ReadHoldingRegistersRequest,
                                            ReadHoldingRegistersResponse,
                                            ReadInputRegistersRequest,
                                            ReadInputRegistersResponse)
from pymodbus.register_write_message import (WriteMultipleRegistersRequest,
                                             WriteMultipleRegistersResponse,
                                             WriteSingleRegisterRequest,
                                             WriteSingleRegisterResponse)

from ...errors import QuendalError
from ..listen import Notices, is_loopback, parse_listen, show
from . import map as modbus_map
from ..errors import InputError

try:
    from .. import metrics
except ImportError:                  # python3-prometheus-client: only /metrics reads them
    metrics = None

ILLEGAL_FUNCTION, ILLEGAL_ADDRESS, ILLEGAL_VALUE, DEVICE_FAILURE, BUSY = 1, 2, 3, 4, 6
GATEWAY_NO_RESPONSE = 11

_MBAP = struct.Struct(">HHHB")       # transaction, protocol (0), length, unit
_MAX_LENGTH = 254                    # unit id + the longest PDU (253 bytes)
_BITS_MAX, _REGS_MAX = 2000, 125     # per read
_WRITE_BITS_MAX, _WRITE_REGS_MAX = 1968, 123
WRITE_TIMEOUT = 5.0                  # s a write may take to come into force
SHOWN_WITHIN = 4                     # snapshots after a write's by which it shows
DEFAULT_MAX_CONNECTIONS = 16
# The function label of the request counter: a fixed set, whatever clients send.
FUNCTION_NAMES = {1: "read_coils", 2: "read_discrete_inputs", 3: "read_holding_registers",
                  4: "read_input_registers", 5: "write_single_coil", 6: "write_single_register",
                  15: "write_multiple_coils", 16: "write_multiple_registers"}


class Fault(Exception):
    """A request answered with a Modbus exception."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


class ModbusFrontEnd:
    """Serves the core over Modbus TCP through a map."""

    def __init__(self, core, settings, emit):
        where = settings.source
        self.core, self.emit = core, emit
        self.host, self.port = parse_listen(settings.get("modbus", "listen"), f"{where}: modbus listen")
        path = settings.get("modbus", "map")
        self.map = modbus_map.load(core.table, path)
        self.read_only = settings.get("modbus", "read_only", False)
        self.unit = settings.get("modbus", "unit")
        if self.unit is not None and not 0 <= self.unit <= 255:
            raise QuendalError(f"{where}: modbus unit must be 0 to 255, not {self.unit}")
        self.max_connections = settings.get("modbus", "max_connections", DEFAULT_MAX_CONNECTIONS)
        if self.max_connections < 1:
            raise QuendalError(f"{where}: modbus max_connections must be 1 or more, "
                               f"not {self.max_connections}")
        self.notices = Notices(emit, "modbus: ")
        self.connections = set()
        self.stats = collections.Counter()
        self._counters = {}               # (function code, outcome) -> metrics counter
        self._server = None
        self._handlers = self._served()

    # ---- listening ------------------------------------------------------------------

    async def start(self):
        loop = asyncio.get_running_loop()
        self._server = await loop.create_server(lambda: _Connection(self), self.host, self.port,
                                                family=self._family(), backlog=64)
        host, port = self._server.sockets[0].getsockname()[:2]
        if not is_loopback(host):
            self.emit(f"quendal: warning: modbus listens on {show(host, port)}, beyond this "
                      "machine; Modbus has no authentication: anyone who reaches this port can "
                      "read the map and write its writable entries (consider read_only = true "
                      "and a firewall)", sys.stderr)
        return [f"modbus listening on {show(host, port)}"]

    def _family(self):
        """One address family, so that port 0 gives one port."""
        try:
            return socket.AF_INET6 if ipaddress.ip_address(self.host).version == 6 \
                else socket.AF_INET
        except ValueError:
            return socket.AF_INET        # a name: its IPv4 address

    async def stop(self):
        if self._server is None:
            return
        self._server.close()
        for conn in list(self.connections):
            conn.close()
        await self._server.wait_closed()
        self._server = None
        self.notices.flush()

    def status(self):
        return {"connections": len(self.connections), **self.stats}

    def admit(self, conn, peer):
        if len(self.connections) >= self.max_connections:
            self.stats["refused"] += 1
            self.notices.say("refused connections",
                             f"refused a connection from {_peer(peer)}: "
                             f"{len(self.connections)} open, the limit "
                             f"(max_connections) is {self.max_connections}")
            return False
        self.connections.add(conn)
        self.connections_changed()
        return True

    def connections_changed(self):
        if metrics is not None:
            metrics.modbus_connections(len(self.connections))

    def count(self, fc, pdu):
        """One answered request in the metrics: ok or exception_N."""
        outcome = f"exception_{pdu[1]}" if pdu[0] & 0x80 else "ok"
        counter = self._counters.get((fc, outcome))
        if counter is None:
            if metrics is None:
                return
            counter = metrics.MODBUS_REQUESTS.labels(FUNCTION_NAMES.get(fc, "other"), outcome)
            self._counters[(fc, outcome)] = counter
        counter.inc()

    def malformed(self, peer, why):
        self.stats["malformed"] += 1
        self.notices.say("malformed frames", f"closed the connection from {_peer(peer)}: {why}")

    # ---- requests -------------------------------------------------------------------

    def _served(self):
        """Function code -> handler, for the functions this map serves."""
        m, out = self.map, {}
        if m.serves("coils"):
            out[1] = self._bit_reader("coils", ReadCoilsRequest, ReadCoilsResponse)
        if m.serves("discrete_inputs"):
            out[2] = self._bit_reader("discrete_inputs", ReadDiscreteInputsRequest,
                                      ReadDiscreteInputsResponse)
        if m.serves("holding_registers"):
            out[3] = self._register_reader("holding_registers", ReadHoldingRegistersRequest,
                                           ReadHoldingRegistersResponse)
        if m.serves("input_registers"):
            out[4] = self._register_reader("input_registers", ReadInputRegistersRequest,
                                           ReadInputRegistersResponse)
        if not self.read_only and m.writable("coils"):
            out[5], out[15] = self._write_coil, self._write_coils
        if not self.read_only and m.writable("holding_registers"):
            out[6], out[16] = self._write_register, self._write_registers
        return out

    def answer(self, unit, pdu):
        """The response PDU to a request PDU, or a coroutine giving it (writes)."""
        fc = pdu[0]
        self.stats["requests"] += 1
        try:
            if self.unit is not None and unit != self.unit:
                raise Fault(GATEWAY_NO_RESPONSE)
            handler = self._handlers.get(fc)
            if handler is None:
                raise Fault(ILLEGAL_FUNCTION)
            try:
                out = handler(pdu)
            except struct.error:          # a body of the wrong length for its function
                raise Fault(ILLEGAL_VALUE) from None
        except Fault as f:
            out = self._exception(fc, f.code)
        if type(out) is bytes:            # a write counts once it is answered
            self.count(fc, out)
        return out

    def _exception(self, fc, code):
        self.stats["exceptions"] += 1
        return bytes([fc | 0x80]) + ExceptionResponse(fc, code).encode()

    def _snapshot(self):
        snap = self.core.latest
        if snap is None:
            raise Fault(BUSY)
        return snap

    def _slots(self, table, address, count, limit):
        if not 1 <= count <= limit:
            raise Fault(ILLEGAL_VALUE)
        if address + count > 0x10000:
            raise Fault(ILLEGAL_ADDRESS)
        lookup = self.map.lookup[table]
        try:
            return [lookup[a] for a in range(address, address + count)]
        except KeyError:
            raise Fault(ILLEGAL_ADDRESS) from None

    def _bit_reader(self, table, request, response):
        def read(pdu):
            req = request()
            req.decode(pdu[1:])
            slots = self._slots(table, req.address, req.count, _BITS_MAX)
            snap, core = self._snapshot(), self.core
            bits = [bool(e.read(snap, core)) for e, _ in slots]
            return pdu[:1] + response(bits).encode()
        return read

    def _register_reader(self, table, request, response):
        def read(pdu):
            req = request()
            req.decode(pdu[1:])
            slots = self._slots(table, req.address, req.count, _REGS_MAX)
            snap, core = self._snapshot(), self.core
            words, last, last_words = [], None, None
            for e, i in slots:
                if e is not last:
                    last, last_words = e, e.words(e.read(snap, core))
                words.append(last_words[i])
            return pdu[:1] + response(words).encode()
        return read

    def _writable(self, table, address, count):
        """The entries a write of count units from address sets, each whole."""
        slots = self._slots(table, address, count, 0x10000)
        entries = []
        for e, i in slots:
            if not e.writable:
                raise Fault(ILLEGAL_ADDRESS)
            if i == 0:
                entries.append(e)
        if slots[0][1] != 0 or slots[-1][1] != slots[-1][0].width - 1:
            raise Fault(ILLEGAL_ADDRESS)  # a part of a 32-bit value
        return entries

    def _write_coil(self, pdu):
        if len(pdu) == 5 and pdu[3:5] not in (b"\xff\x00", b"\x00\x00"):
            raise Fault(ILLEGAL_VALUE)
        req = WriteSingleCoilRequest()
        req.decode(pdu[1:])
        (e,) = self._writable("coils", req.address, 1)
        reply = pdu[:1] + WriteSingleCoilResponse(req.address, req.value).encode()
        return self._write([(e.path, req.value)], reply)

    def _write_coils(self, pdu):
        count, size = _counted(pdu, _WRITE_BITS_MAX)
        if size != (count + 7) // 8:
            raise Fault(ILLEGAL_VALUE)
        req = WriteMultipleCoilsRequest()
        req.decode(pdu[1:])
        entries = self._writable("coils", req.address, count)
        items = [(e.path, bool(v)) for e, v in zip(entries, req.values)]
        reply = pdu[:1] + WriteMultipleCoilsResponse(req.address, count).encode()
        return self._write(items, reply)

    def _write_register(self, pdu):
        req = WriteSingleRegisterRequest()
        req.decode(pdu[1:])
        (e,) = self._writable("holding_registers", req.address, 1)
        reply = pdu[:1] + WriteSingleRegisterResponse(req.address, req.value).encode()
        return self._write([(e.path, e.value((req.value,)))], reply)

    def _write_registers(self, pdu):
        count, size = _counted(pdu, _WRITE_REGS_MAX)
        if size != 2 * count:
            raise Fault(ILLEGAL_VALUE)
        req = WriteMultipleRegistersRequest()
        req.decode(pdu[1:])
        entries = self._writable("holding_registers", req.address, count)
        items, at = [], 0
        for e in entries:
            items.append((e.path, e.value(req.values[at:at + e.width])))
            at += e.width
        reply = pdu[:1] + WriteMultipleRegistersResponse(req.address, count).encode()
        return self._write(items, reply)

    def _write(self, items, reply):
        """Check every value first (a bad one: exception 3, nothing written),
        then hand them to the field layer as one change."""
        core = self.core
        snap = core.latest
        if snap is None:
            raise Fault(BUSY)
        try:
            fut = core.write_fields(items)
        except InputError:
            raise Fault(ILLEGAL_VALUE) from None
        except QuendalError:              # the PLC is not running (yet, or any more)
            raise Fault(BUSY) from None
        self.stats["writes"] += 1
        return self._applied(fut, items, snap.seq, reply)

    async def _applied(self, fut, items, seq, reply):
        """The answer once the write is in force and the latest snapshot shows
        it, so that a client reading back after the answer reads its value."""
        async def in_force():
            # shielded: a timeout or a closed connection must not cancel the
            # core's future, which its reader thread completes
            await asyncio.shield(asyncio.wrap_future(fut))
            await self._shown(items, seq)
        try:
            await asyncio.wait_for(in_force(), WRITE_TIMEOUT)
        except asyncio.CancelledError:
            raise
        except Exception:
            reply = self._exception(reply[0], DEVICE_FAILURE)
        self.count(reply[0] & 0x7F, reply)
        return reply

    async def _shown(self, items, seq):
        """Until the latest snapshot holds the written values, or (where an
        operator's force stands over them) until it is surely one taken after
        the change: the change is applied while the reader holds the next
        snapshot, and comes into a cycle within two more."""
        core = self.core
        pause = min(0.005, max(0.0005, core.period_ns / 4e9))
        want = [(p, core.parse(p, v)) for p, v in items]
        while True:
            snap = core.latest
            if snap.seq >= seq + SHOWN_WITHIN:
                return
            if snap.seq > seq and all(snap.values.get(p) == v for p, v in want):
                return
            await asyncio.sleep(pause)


def _counted(pdu, limit):
    """(count, byte count) of a multiple write, its length checked."""
    if len(pdu) < 6:
        raise Fault(ILLEGAL_VALUE)
    count, size = struct.unpack_from(">HB", pdu, 3)
    if not 1 <= count <= limit or len(pdu) != 6 + size:
        raise Fault(ILLEGAL_VALUE)
    return count, size


def _peer(peer):
    if isinstance(peer, tuple) and len(peer) >= 2:
        return show(str(peer[0]), peer[1])
    return str(peer)


class _Connection(asyncio.Protocol):
    """One client: frames cut from the byte stream, answered in order."""

    def __init__(self, frontend):
        self.fe = frontend
        self.transport = None
        self.peer = None
        self.buf = bytearray()
        self.task = None                  # the write being applied, if any
        self.closed = False

    def connection_made(self, transport):
        self.transport = transport
        self.peer = transport.get_extra_info("peername")
        if not self.fe.admit(self, self.peer):
            self.closed = True
            transport.abort()
            return
        sock = transport.get_extra_info("socket")
        if sock is not None:              # a vanished client frees its place at last
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)

    def connection_lost(self, exc):
        self.closed = True
        if self in self.fe.connections:
            self.fe.connections.discard(self)
            self.fe.connections_changed()
        if self.task is not None:
            self.task.cancel()

    def close(self):
        self.closed = True
        self.transport.close()

    def pause_writing(self):              # a client that does not read its answers
        self.transport.pause_reading()

    def resume_writing(self):
        if self.task is None:
            self.transport.resume_reading()

    def data_received(self, data):
        if self.closed:
            return
        self.buf += data
        if self.task is None:
            self._serve()

    def _serve(self):
        buf, fe = self.buf, self.fe
        while len(buf) >= 7:
            tid, pid, length, unit = _MBAP.unpack_from(buf)
            if pid != 0 or not 2 <= length <= _MAX_LENGTH:
                why = f"protocol id {pid}, not Modbus (0)" if pid else \
                    f"a frame length of {length} (2 to {_MAX_LENGTH})"
                fe.malformed(self.peer, why)
                buf.clear()
                self.close()
                return
            end = 6 + length
            if len(buf) < end:
                return
            pdu = bytes(buf[7:end])
            del buf[:end]
            out = fe.answer(unit, pdu)
            if type(out) is bytes:
                self._send(tid, unit, out)
            else:                         # a write: the next request waits for it
                self.transport.pause_reading()
                self.task = asyncio.ensure_future(self._finish(tid, unit, out))
                return

    def _send(self, tid, unit, pdu):
        self.transport.write(_MBAP.pack(tid, 0, len(pdu) + 1, unit) + pdu)

    async def _finish(self, tid, unit, pending):
        pdu = await pending
        self.task = None
        if self.closed:
            return
        self._send(tid, unit, pdu)
        self.transport.resume_reading()
        self._serve()
