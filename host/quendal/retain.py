"""Reading "retain_buffer_file" and its backup: the header (retained byte
count R, hash length n, the n hash bytes), the R retained bytes, and the
trailing CRC-32 of everything before it (little-endian integers).

The file does not say which variable each byte belongs to.  The retained
variables are the rows whose cells carry CELL_RETAIN, in row order, each at
its full size; the flags are set by the application's initialisation, so the
host learns them from the library itself: after a start (or after running
config_init__ on a library that is not running) it reads every row's flag
byte through the record mirror, and checks the total against the library's
own GetRetainSize()."""

import struct
import zlib
from typing import NamedTuple, Optional

from . import iectypes, records
from .errors import QuendalError
from .files import read_bytes

MAIN_FILE, BACKUP_FILE = "retain_buffer_file", "retain_buffer_file.bak"
CRC_RESIDUE = 0x2144DF1C


class RetainFile(NamedTuple):
    path: str
    retained_bytes: int
    hash: bytes
    data: bytes
    stored_crc: int
    computed_crc: int
    size: int

    @property
    def crc_ok(self):
        return self.stored_crc == self.computed_crc

    def hash_matches(self, plc_id):
        """Whether the file belongs to the program with this PLC id (pairs of
        hexadecimal digits; the library ignores an odd last digit)."""
        want = bytes.fromhex(plc_id[:len(plc_id) // 2 * 2]) if plc_id else b""
        return self.hash == want


def parse_retain(raw, path="<data>"):
    """A retain file's contents; QuendalError when the bytes cannot be one."""
    if len(raw) < 12:
        raise QuendalError(f"{path} is not a retain file: {len(raw)} bytes, fewer than "
                           "a header and a CRC take")
    r, n = struct.unpack_from("<II", raw, 0)
    if 8 + n + r + 4 != len(raw):
        raise QuendalError(f"{path} is not a retain file: its header announces {n} hash bytes "
                           f"and {r} retained bytes ({8 + n + r + 4} bytes in all), but the "
                           f"file has {len(raw)}")
    body = raw[:-4]
    (stored,) = struct.unpack_from("<I", raw, len(raw) - 4)
    return RetainFile(path, r, bytes(raw[8:8 + n]), bytes(raw[8 + n:8 + n + r]), stored,
                      zlib.crc32(body) & 0xFFFFFFFF, len(raw))


def read_retain(path):
    try:
        raw = read_bytes(path)
    except OSError as e:
        raise QuendalError(f"cannot read {path}: {e.strerror}") from None
    return parse_retain(raw, path)


def retained_rows(lib, table):
    """The rows whose cells carry CELL_RETAIN, in row order.  The flags exist
    once the application has been initialised: run config_init__ first on a
    library that has never been started in this process."""
    if not lib.started_once and not lib.running:
        lib.fn("config_init__")()
    inst = lib.instance
    rows = [r for r in table if r.type and
            records.cell_at(inst, r.path).flags & iectypes.CELL_RETAIN]
    total = sum(r.type.size for r in rows)
    if lib.has("GetRetainSize"):
        library_total = lib.fn("GetRetainSize")()
        if library_total != total:
            raise QuendalError(f"the rows' flags give {total} retained bytes but the library "
                               f"counts {library_total}: the rows file and the library disagree")
    return rows


class RetainedValue(NamedTuple):
    row: Optional[object]
    offset: int
    value: object


def retained_values(rf, rows):
    """The file's values by variable; None when the file's byte count is not
    what these rows take (a file of another program)."""
    if sum(r.type.size for r in rows) != rf.retained_bytes:
        return None
    out, offset = [], 0
    for r in rows:
        out.append(RetainedValue(r, offset, iectypes.decode(r.type, rf.data[offset:offset + r.type.size])))
        offset += r.type.size
    return out
