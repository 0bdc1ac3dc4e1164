"""The Modbus map: which variable answers at which address of which of the four
Modbus tables.  A map is data, a TOML file (the default one is below, and
docs/modbus.md shows it as a table); this module reads it, checks it against
the debug rows, and turns it into the address lookups the server answers from.

    holding_registers = [ { address = 0, path = "IN_1", writable = true } ]
    input_registers   = [ { address = 2, path = "@tick" } ]

16-bit (and 8-bit) types take one register, 32-bit types two, high word
first; BOOL takes a coil or a discrete input.  Only holding registers and
coils can be writable.  Besides the rows, two figures of the service can be
mapped (read only, 32 bits): "@tick", the cycle counter of the latest
snapshot, and "@late_cycles", the cycles that started late."""

import struct
import tomllib
from typing import NamedTuple

from ...errors import QuendalError
from ...files import read_bytes
from ..config import check_entry

DEFAULT_MAP = """\
# The program's inputs, read and write.
holding_registers = [
  { address = 0, path = "IN_1", writable = true },
  { address = 1, path = "IN_2", writable = true },
]
# Its outputs, then the cycle counter (32 bits, high word first).
input_registers = [
  { address = 0, path = "OUT_1" },
  { address = 1, path = "OUT_2" },
  { address = 2, path = "@tick" },
]
discrete_inputs = [
  { address = 0, path = "POWER_ON" },
  { address = 1, path = "IDLE" },
]
"""

# table -> (holds bits, may be written)
TABLES = {
    "coils": (True, True),
    "discrete_inputs": (True, False),
    "holding_registers": (False, True),
    "input_registers": (False, False),
}

# What the service itself offers besides the rows: always 32-bit unsigned.
FIGURES = {
    "@tick": lambda snap, core: snap.tick,
    "@late_cycles": lambda snap, core: core.late_cycles,
}

_ENTRY_KEYS = {"address": int, "path": str, "writable": bool}
_MAX_ADDRESS = 0xFFFF


class Entry(NamedTuple):
    """One mapped variable."""
    table: str
    address: int
    path: str
    width: int          # registers (1 or 2), or 1 for a bit
    form: str           # "bool", "u16", "s16", "u32", "s32", "f32"
    writable: bool
    figure: object      # a FIGURES getter, or None for a row

    def read(self, snap, core):
        """The entry's value in a snapshot."""
        if self.figure is not None:
            return self.figure(snap, core)
        return snap.values[self.path]

    def words(self, value):
        """The registers of a value, high word first."""
        form = self.form
        if form == "f32":
            hi, lo = struct.unpack(">HH", struct.pack(">f", value))
            return (hi, lo)
        if self.width == 2:
            value &= 0xFFFFFFFF
            return (value >> 16, value & 0xFFFF)
        return (value & 0xFFFF,)

    def value(self, words):
        """The value that registers written by a client stand for (range
        checks are the core's: a SINT's register may say 300)."""
        form = self.form
        if form == "f32":
            return struct.unpack(">f", struct.pack(">HH", *words))[0]
        if self.width == 2:
            n = (words[0] << 16) | words[1]
            return n - (1 << 32) if form == "s32" and n & 0x80000000 else n
        n = words[0]
        return n - (1 << 16) if form == "s16" and n & 0x8000 else n


class ModbusMap:
    """A checked map: entries by table, and per table the address lookup
    address -> (entry, word of the entry)."""

    def __init__(self, entries, source):
        self.source = source
        self.entries = entries
        self.lookup = {t: {} for t in TABLES}
        for e in entries:
            for i in range(e.width):
                self.lookup[e.table][e.address + i] = (e, i)

    def serves(self, table):
        return bool(self.lookup[table])

    def writable(self, table):
        return any(e.writable for e in self.entries if e.table == table)


def _form(table, row_type, where):
    """The register form of a type in a table, or a clear error."""
    bits = TABLES[table][0]
    name = row_type.name
    if row_type.kind == "bool":
        if bits:
            return "bool", 1
        raise QuendalError(f"{where}: BOOL goes to coils or discrete_inputs, not {table}")
    if bits:
        raise QuendalError(f"{where}: {name} does not fit {table}, which hold single bits "
                           "(map it to holding_registers or input_registers)")
    signed = row_type.kind == "int" and row_type.low < 0
    if row_type.kind in ("int", "bits") and row_type.size <= 2:
        return ("s16" if signed else "u16"), 1
    if row_type.kind in ("int", "bits") and row_type.size == 4:
        return ("s32" if signed else "u32"), 2
    if name == "REAL":
        return "f32", 2
    raise QuendalError(f"{where}: {name} does not fit a Modbus register "
                       "(16-bit types take one, 32-bit types two)")


def _entry(table, item, where, table_rows):
    if not isinstance(item, dict):
        raise QuendalError(f"{where}: write an entry as {{ address = N, path = \"NAME\" }}")
    check_entry(item, _ENTRY_KEYS, where)
    for key in ("address", "path"):
        if key not in item:
            raise QuendalError(f"{where}: {key} is missing")
    address, path, writable = item["address"], item["path"], item.get("writable", False)
    if writable and not TABLES[table][1]:
        raise QuendalError(f"{where}: {table} are read only; only holding_registers "
                           "and coils can be writable")
    if path in FIGURES:
        if writable:
            raise QuendalError(f"{where}: {path} is the service's own figure and cannot be written")
        if TABLES[table][0]:
            raise QuendalError(f"{where}: {path} is 32 bits and does not fit {table}")
        form, width, figure = "u32", 2, FIGURES[path]
    else:
        try:
            row = table_rows.find(path)
        except QuendalError as e:
            raise QuendalError(f"{where}: {e}") from None
        if row.type is None or row.path != path:
            raise QuendalError(f"{where}: unknown path {path!r}"
                               + (f" (did you mean {row.path}?)" if row.type else ""))
        form, width = _form(table, row.type, f"{where} ({path})")
        figure = None
    last = _MAX_ADDRESS - width + 1
    if not 0 <= address <= last:
        raise QuendalError(f"{where}: address {address} is outside 0 to {last}")
    return Entry(table, address, path, width, form, writable, figure)


def parse(text, table_rows, source):
    """A checked ModbusMap from the TOML text of a map."""
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise QuendalError(f"{source}: not valid TOML: {e}") from None
    entries = []
    for table, items in data.items():
        if table not in TABLES:
            raise QuendalError(f"{source}: unknown table {table!r} "
                               f"(known: {', '.join(TABLES)})")
        if not isinstance(items, list):
            raise QuendalError(f"{source}: {table} must be a list of entries "
                               f"({table} = [ {{ address = 0, path = \"...\" }} ])")
        used = {}
        for i, item in enumerate(items):
            e = _entry(table, item, f"{source}: {table}[{i}]", table_rows)
            for a in range(e.address, e.address + e.width):
                if a in used:
                    raise QuendalError(f"{source}: {table} address {a} is mapped twice, "
                                       f"to {used[a]} and to {e.path}")
                used[a] = e.path
            entries.append(e)
    if not entries:
        raise QuendalError(f"{source}: the map maps nothing (see docs/modbus.md)")
    return ModbusMap(entries, source)


def load(table_rows, path=None):
    """The map in the file PATH (the default map when path is None)."""
    if path is None:
        return default(table_rows)
    try:
        text = read_bytes(path).decode("utf-8")
    except OSError as e:
        raise QuendalError(f"cannot read the Modbus map {path}: {e.strerror}") from None
    except UnicodeDecodeError:
        raise QuendalError(f"{path}: the Modbus map is not UTF-8 text") from None
    return parse(text, table_rows, f"Modbus map {path}")


def default(table_rows):
    return parse(DEFAULT_MAP, table_rows, "the default Modbus map")
