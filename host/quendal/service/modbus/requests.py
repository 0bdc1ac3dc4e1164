"""The Modbus requests the map serves: reads answered from the core's latest
snapshot, taken once per request (one response, one cycle), and writes
through the core's field layer, answered once they are in force.  Every
request the map cannot serve gets its Modbus exception: 1 a function not
served, 2 an address outside the map, 3 a bad count or value, 4 a write that
could not be applied, 6 no snapshot yet, 11 another unit id than the
configured one; a write from a client the gate refuses (write_from) gets 1."""

import asyncio
import struct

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
from ..errors import InputError
from .framing import peer_text

try:
    from .. import metrics
except ImportError:                  # python3-prometheus-client: only /metrics reads them
    metrics = None

ILLEGAL_FUNCTION, ILLEGAL_ADDRESS, ILLEGAL_VALUE, DEVICE_FAILURE, BUSY = 1, 2, 3, 4, 6
GATEWAY_NO_RESPONSE = 11

_BITS_MAX, _REGS_MAX = 2000, 125     # per read
_WRITE_BITS_MAX, _WRITE_REGS_MAX = 1968, 123
WRITE_TIMEOUT = 5.0                  # s a write may take to come into force
SHOWN_WITHIN = 4                     # snapshots after a write's by which it shows
# The function label of the request counter: a fixed set, whatever clients send.
FUNCTION_NAMES = {1: "read_coils", 2: "read_discrete_inputs", 3: "read_holding_registers",
                  4: "read_input_registers", 5: "write_single_coil", 6: "write_single_register",
                  15: "write_multiple_coils", 16: "write_multiple_registers"}


class Fault(Exception):
    """A request answered with a Modbus exception."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


class Requests:
    """Answers request PDUs for one map: `answer(unit, pdu)` gives the
    response PDU, or a coroutine giving it for a write."""

    def __init__(self, core, map, unit, read_only, stats, gate=None):
        self.core, self.map, self.unit, self.read_only = core, map, unit, read_only
        self.stats = stats
        self.gate = gate                  # (connection, function) -> whether it may
        self.peer = None                  # the client of the request being answered
        self._counters = {}               # (function code, outcome) -> metrics counter
        self._handlers = self._served()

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

    def answer(self, unit, pdu, conn=None):
        """The response PDU to a request PDU, or a coroutine giving it (writes);
        conn: the connection it came on, for the gate, and whose client the
        audit trail names a write by."""
        fc = pdu[0]
        self.peer = getattr(conn, "peer", None)
        self.stats["requests"] += 1
        try:
            if self.unit is not None and unit != self.unit:
                raise Fault(GATEWAY_NO_RESPONSE)
            handler = self._handlers.get(fc)
            if handler is None or (self.gate is not None and not self.gate(conn, fc)):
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
            fut = core.write_fields(items, who=f"modbus {peer_text(self.peer)}")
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
