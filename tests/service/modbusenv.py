"""What the Modbus tests share: the two real clients (mbpoll, pymodbus's own
client), raw MBAP frames for what no client would send, and the program's
outputs read as one response (OUT_1, OUT_2 and the cycle counter)."""

import contextlib
import re
import shutil
import socket
import struct
import subprocess
import time

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse

HOST = "127.0.0.1"
MBPOLL = shutil.which("mbpoll")
_MBPOLL_VALUE = re.compile(r"^\[(\d+)\]:\s+(-?\d+)")


@contextlib.contextmanager
def client(port, **kw):
    """pymodbus's synchronous client, connected."""
    c = ModbusTcpClient(HOST, port=port, timeout=kw.pop("timeout", 2), retries=0, **kw)
    if not c.connect():
        raise AssertionError(f"no Modbus connection to port {port}")
    try:
        yield c
    finally:
        c.close()


class Busy(AssertionError):
    """Exception 6: the service has no snapshot yet (a moment after `ready`)."""


def outputs(c):
    """(OUT_1, OUT_2, cycle counter) from input registers 0 to 3, one response."""
    r = c.read_input_registers(0, 4)
    if exception_code(r) == 6:
        raise Busy("the service is busy: no snapshot yet")
    if r.isError():
        raise AssertionError(f"reading input registers 0-3: {r}")
    a, b, hi, lo = r.registers
    return a, b, (hi << 16) | lo


def exception_code(response):
    """The exception code of a response, or None for a normal one."""
    return response.exception_code if isinstance(response, ExceptionResponse) else None


def wait_outputs(c, pred, timeout=10.0):
    """The first outputs() for which pred holds (busy at first is waited out)."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = outputs(c)
        except Busy:
            time.sleep(0.002)
            continue
        if pred(last):
            return last
        time.sleep(0.002)
    raise AssertionError(f"outputs never matched; last {last}")


def wait_served(port, unit=1):
    """Until the service answers reads of input register 0 (it has its
    first snapshot)."""
    with client(port) as c:
        end = time.monotonic() + 10
        while exception_code(c.read_input_registers(0, 1, slave=unit)) == 6:
            if time.monotonic() > end:
                raise AssertionError("the service stayed busy")
            time.sleep(0.002)


def mbpoll(port, *args, values=()):
    """Run mbpoll once against the service (PDU addresses, 0-based); returns
    (exit code, {reference: value}, output)."""
    cmd = [MBPOLL, "-m", "tcp", "-p", str(port), "-0", "-1", "-o", "2", *args, HOST, *values]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=20)
    found = {}
    for line in r.stdout.splitlines():
        m = _MBPOLL_VALUE.match(line)
        if m:
            found[int(m.group(1))] = int(m.group(2))
    return r.returncode, found, r.stdout + r.stderr


def frame(pdu, tid=1, unit=1, protocol=0, length=None):
    """A Modbus TCP frame around a PDU (length computed unless given)."""
    n = len(pdu) + 1 if length is None else length
    return struct.pack(">HHHB", tid, protocol, n, unit) + pdu


def raw(port, timeout=2.0):
    s = socket.create_connection((HOST, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_frame(s):
    """(transaction id, unit, PDU) of the next answer, or None when the
    server closed the connection."""
    head = _recv_exact(s, 7)
    if head is None:
        return None
    tid, _, length, unit = struct.unpack(">HHHB", head)
    pdu = _recv_exact(s, length - 1)
    return None if pdu is None else (tid, unit, pdu)


def _recv_exact(s, n):
    data = b""
    while len(data) < n:
        try:
            part = s.recv(n - len(data))
        except ConnectionResetError:
            return None
        if not part:
            return None
        data += part
    return data


def closed_by_server(s, timeout=3.0):
    """True once the server has closed the connection (EOF or reset)."""
    s.settimeout(timeout)
    try:
        while True:
            part = s.recv(4096)
            if not part:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
