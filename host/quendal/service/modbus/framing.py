"""Modbus TCP framing: each connection's byte stream cut into MBAP frames
(transaction, protocol 0, length, unit, then the PDU), answered in order.  A
malformed header closes exactly that one connection; a client that sends
nothing costs nothing; a write holds the next request back until it is
answered.  What a frame means is the front-end's business (server.py)."""

import asyncio
import socket
import struct

from ..listen import show

MBAP = struct.Struct(">HHHB")        # transaction, protocol (0), length, unit
MAX_LENGTH = 254                     # unit id + the longest PDU (253 bytes)


def peer_text(peer):
    if isinstance(peer, tuple) and len(peer) >= 2:
        return show(str(peer[0]), peer[1])
    return str(peer)


class Connection(asyncio.Protocol):
    """One client: frames cut from the byte stream, answered in order.  The
    front-end admits it (admit), answers each request PDU (answer: bytes, or
    a coroutine giving them for a write), and is told of a malformed frame
    (malformed) and of the connection's end (connections)."""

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
            tid, pid, length, unit = MBAP.unpack_from(buf)
            if pid != 0 or not 2 <= length <= MAX_LENGTH:
                why = f"protocol id {pid}, not Modbus (0)" if pid else \
                    f"a frame length of {length} (2 to {MAX_LENGTH})"
                fe.malformed(self.peer, why)
                buf.clear()
                self.close()
                return
            end = 6 + length
            if len(buf) < end:
                return
            pdu = bytes(buf[7:end])
            del buf[:end]
            out = fe.answer(unit, pdu, self.peer)
            if type(out) is bytes:
                self._send(tid, unit, out)
            else:                         # a write: the next request waits for it
                self.transport.pause_reading()
                self.task = asyncio.ensure_future(self._finish(tid, unit, out))
                return

    def _send(self, tid, unit, pdu):
        self.transport.write(MBAP.pack(tid, 0, len(pdu) + 1, unit) + pdu)

    async def _finish(self, tid, unit, pending):
        pdu = await pending
        self.task = None
        if self.closed:
            return
        self._send(tid, unit, pdu)
        self.transport.resume_reading()
        self._serve()
