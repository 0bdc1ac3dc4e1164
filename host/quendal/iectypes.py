"""The library's elementary types as the host sees them: type codes and sizes,
the bytes of a value as the library stores it, and the texts a user writes
and reads (16#FFFF, TRUE, T#2s)."""

import re
import struct
from decimal import Decimal, InvalidOperation
from typing import NamedTuple

from .errors import QuendalError

STRING_LEN = 126            # characters of a STRING; the value is 127 bytes
TYPE_NONE = 60              # a row every walk skips
REF_BASE, OUT_BASE = 20, 40

CELL_DEBUG, CELL_FORCED, CELL_RETAIN, CELL_OUTPUT = 0x01, 0x02, 0x04, 0x08


class IecType(NamedTuple):
    name: str
    code: int       # plain-cell type code
    size: int       # bytes of the value (127 for STRING)
    fmt: str        # struct format of the value, native byte order
    kind: str       # "int", "bits", "bool", "real", "time", "string"
    low: int = 0    # range of integer kinds
    high: int = 0


def _int(name, code, fmt, signed):
    bits = struct.calcsize("=" + fmt) * 8
    low, high = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    return IecType(name, code, bits // 8, fmt, "int", low, high)


def _bits(name, code, fmt):
    t = _int(name, code, fmt, False)
    return t._replace(kind="bits")


# In type-code order, as the library numbers them.
TYPES = [
    IecType("REAL", 0, 4, "f", "real"),
    IecType("LREAL", 1, 8, "d", "real"),
    _int("SINT", 2, "b", True),
    _int("INT", 3, "h", True),
    _int("DINT", 4, "i", True),
    _int("LINT", 5, "q", True),
    _int("USINT", 6, "B", False),
    _int("UINT", 7, "H", False),
    _int("UDINT", 8, "I", False),
    _int("ULINT", 9, "Q", False),
    IecType("TIME", 10, 8, "ii", "time"),
    _bits("BYTE", 11, "B"),
    _bits("WORD", 12, "H"),
    _bits("DWORD", 13, "I"),
    _bits("LWORD", 14, "Q"),
    IecType("BOOL", 15, 1, "B", "bool", 0, 1),
    IecType("STRING", 16, STRING_LEN + 1, "", "string"),
    IecType("DATE", 17, 8, "ii", "time"),
    IecType("TOD", 18, 8, "ii", "time"),
    IecType("DT", 19, 8, "ii", "time"),
]
BY_NAME = {t.name: t for t in TYPES}


def type_of_code(code):
    """The elementary type of a type code in any of its three cell forms,
    or None for TYPE_NONE and codes above it."""
    if 0 <= code < TYPE_NONE:
        return TYPES[code % 20]
    return None


class Time(NamedTuple):
    """A TIME value: seconds, then nanoseconds, both signed 32-bit; a negative
    duration has both parts zero or below."""
    sec: int
    nsec: int

    @property
    def ns(self):
        return self.sec * 1_000_000_000 + self.nsec

    @classmethod
    def from_ns(cls, total):
        sec = int(abs(total) // 1_000_000_000) * (1 if total >= 0 else -1)
        return cls(sec, int(total - sec * 1_000_000_000))

    def __str__(self):
        return format_duration(self.ns)


# ---- durations ------------------------------------------------------------------

_UNITS = {"d": 86400 * 10**9, "h": 3600 * 10**9, "m": 60 * 10**9, "s": 10**9,
          "ms": 10**6, "us": 10**3, "ns": 1}
_PART = re.compile(r"(\d+(?:\.\d*)?|\.\d+)(ms|us|ns|d|h|m|s)", re.IGNORECASE)


def parse_duration(text, what="duration"):
    """Nanoseconds of a duration such as 20ms, 1.5s, T#1m30s, TIME#-200ms or
    2s500ms.  A bare number is refused: the unit must be said."""
    s = str(text).strip()
    body = re.sub(r"^(?:T|TIME)#", "", s, flags=re.IGNORECASE).replace("_", "")
    sign = 1
    if body.startswith("-"):
        sign, body = -1, body[1:]
    elif body.startswith("+"):
        body = body[1:]
    pos, total = 0, Decimal(0)
    for m in _PART.finditer(body):
        if m.start() != pos:
            break
        total += Decimal(m.group(1)) * _UNITS[m.group(2).lower()]
        pos = m.end()
    if not body or pos != len(body):
        raise QuendalError(f"{what} {s!r} does not parse: write a number with a unit, "
                           "e.g. 20ms, 1.5s, 2s500ms or T#1m30s")
    if total != total.to_integral_value():
        raise QuendalError(f"{what} {s!r} is finer than one nanosecond")
    return sign * int(total)


def format_duration(ns):
    """T#-1.2s, T#2s, T#0.02s: seconds with as many decimals as needed."""
    text = str((Decimal(abs(ns)) / 10**9).normalize())
    if "E" in text:                       # Decimal('0E+1') and friends
        text = format(Decimal(abs(ns)) / 10**9, "f")
    return f"T#{'-' if ns < 0 else ''}{text}s"


# ---- values: bytes ----------------------------------------------------------------

def encode(t, value):
    """The full-size bytes (127 for a STRING) of a value, as a cell holds it."""
    if t.kind == "string":
        try:
            raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
        except UnicodeEncodeError:          # a lone surrogate, as JSON can carry one
            raise QuendalError(f"text {value!r} holds a character UTF-8 cannot hold "
                               "(a lone surrogate)") from None
        if len(raw) > STRING_LEN:
            raise QuendalError(f"text of {len(raw)} bytes is too long for STRING "
                               f"(at most {STRING_LEN})")
        return bytes([len(raw)]) + raw + bytes(STRING_LEN - len(raw))
    if t.kind == "time":
        v = value if isinstance(value, Time) else Time.from_ns(int(value))
        return struct.pack("=ii", v.sec, v.nsec)
    if t.kind == "bool":
        return struct.pack("=B", 1 if value else 0)
    return struct.pack("=" + t.fmt, value)


def decode(t, data):
    """The value held in `data`: the type's full size, or for a STRING the
    length byte and at least as many characters as it counts."""
    if t.kind == "string":
        n = min(data[0], STRING_LEN)
        return bytes(data[1:1 + n]).decode("utf-8", errors="replace")
    if t.kind == "time":
        return Time(*struct.unpack("=ii", bytes(data[:8])))
    if t.kind == "bool":
        return data[0] != 0
    return struct.unpack("=" + t.fmt, bytes(data[:t.size]))[0]


def snapshot_length(t, data, pos):
    """Bytes that a value of type t takes in a snapshot starting at pos:
    the type's size, or for a STRING its length byte plus that many."""
    if t.kind == "string":
        return data[pos] + 1 if pos < len(data) else 1
    return t.size


# ---- values: texts ----------------------------------------------------------------

_RADIX = re.compile(r"^(2|8|16)#([0-9A-Fa-f_]+)$")


def _parse_int(text, t):
    s = text.strip()
    try:
        m = _RADIX.match(s)
        if m:
            n = int(m.group(2).replace("_", ""), int(m.group(1)))
        elif re.fullmatch(r"[+-]?0[xX][0-9A-Fa-f]+", s):
            n = int(s, 16)
        else:
            n = int(s.replace("_", ""), 10)
    except ValueError:
        raise QuendalError(f"{text!r} is not a number for {t.name}") from None
    if not t.low <= n <= t.high:
        raise QuendalError(f"value {text} is out of range for {t.name} ({t.low} to {t.high})")
    return n


def parse_value(t, text):
    """The value a user wrote for a variable of type t, range-checked."""
    s = str(text).strip()
    if t.kind == "bool":
        u = s.upper()
        if u in ("TRUE", "1"):
            return True
        if u in ("FALSE", "0"):
            return False
        raise QuendalError(f"{text!r} is not a BOOL: write TRUE, FALSE, 1 or 0")
    if t.kind in ("int", "bits"):
        return _parse_int(s, t)
    if t.kind == "real":
        try:
            v = float(Decimal(s))
        except (InvalidOperation, ValueError):
            raise QuendalError(f"{text!r} is not a number for {t.name}") from None
        if t.name == "REAL" and abs(v) > 3.4028234663852886e38:
            raise QuendalError(f"value {text} is out of range for REAL")
        return v
    if t.kind == "time":
        ns = parse_duration(s, what=f"{t.name} value")
        v = Time.from_ns(ns)
        if not -2**31 <= v.sec < 2**31:
            raise QuendalError(f"value {text} is out of range for {t.name} "
                               "(seconds must fit 32 bits)")
        return v
    if t.kind == "string":
        encode(t, s)                      # length check
        return s
    raise QuendalError(f"cannot write a value of type {t.name}")


def format_value(t, value):
    """The text the toolkit shows for a value: IEC literals where they help."""
    if t.kind == "bool":
        return "TRUE" if value else "FALSE"
    if t.kind == "bits":
        return f"16#{value:0{t.size * 2}X}"
    if t.kind == "time":
        return format_duration(value.ns)
    if t.kind == "string":
        return repr(value)
    return str(value)
