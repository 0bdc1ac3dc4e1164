"""Values as they travel on the wire, one place for every protocol: a typed
value as JSON carries it (TIME and its kin as nanoseconds, REALs JSON cannot
hold as text), as ready-made JSON text, any figure as JSON text, and a
client's value checked and typed for a row."""

import json
import math

from .. import iectypes
from ..errors import QuendalError
from .errors import BadValue


def json_value(value, finite_only=False):
    """A typed value as JSON carries it: TIME as nanoseconds; a REAL that is
    not finite as the text "NaN", "Infinity" or "-Infinity", or as null with
    finite_only (where a consumer reads numbers only)."""
    if isinstance(value, iectypes.Time):
        return value.ns
    if isinstance(value, float) and not math.isfinite(value):
        if finite_only:
            return None
        return "NaN" if math.isnan(value) else ("Infinity" if value > 0 else "-Infinity")
    return value


def json_text(v):
    """json_value(v) as JSON text, the common kinds without json.dumps."""
    if v is True:
        return "true"
    if v is False:
        return "false"
    t = type(v)
    if t is int:
        return str(v)
    if t is float:
        if math.isfinite(v):
            return repr(v)
        return '"NaN"' if math.isnan(v) else ('"Infinity"' if v > 0 else '"-Infinity"')
    if isinstance(v, iectypes.Time):
        return str(v.ns)
    return json.dumps(v)


def dumps(data):
    """JSON text, always valid JSON: whatever a figure holds that JSON cannot
    (a NaN, a set) is carried as JSON can.  Typed values go through
    json_value() first (a TIME is a tuple to json)."""
    try:
        return _ENCODER.encode(data)
    except ValueError:
        return json.dumps(_finite(data), allow_nan=False, separators=(",", ":"),
                          default=_plain)


def _plain(obj):
    if isinstance(obj, iectypes.Time):
        return obj.ns
    if isinstance(obj, (set, frozenset)):
        return sorted(obj)
    return str(obj)


# json.dumps with these settings makes an encoder per call; this one keeps no
# state between calls.
_ENCODER = json.JSONEncoder(allow_nan=False, separators=(",", ":"), default=_plain)


def _finite(obj):
    if isinstance(obj, float):
        return json_value(obj)
    if isinstance(obj, dict):
        return {k: _finite(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [_finite(v) for v in obj]
    return obj


def parse_value(row, value):
    """A client's value for a row, typed and range-checked: a JSON number or
    boolean, or a text as a user writes it (16#FFFF, TRUE, T#2s).  BadValue
    says what the row takes."""
    t = row.type
    try:
        if isinstance(value, str):
            return iectypes.parse_value(t, value)
        if t.kind == "bool":
            if isinstance(value, bool) or value in (0, 1):
                return bool(value)
            raise BadValue(f"{row.path} is BOOL: send true, false, 0 or 1")
        if isinstance(value, bool):
            raise BadValue(f"{row.path} is {t.name}, not BOOL: send a number")
        if t.kind in ("int", "bits"):
            if isinstance(value, float) and value.is_integer():
                value = int(value)
            if not isinstance(value, int):
                raise BadValue(f"{row.path} is {t.name}: send a whole number "
                               f"from {t.low} to {t.high}")
            if not t.low <= value <= t.high:
                raise BadValue(f"value {value} is out of range for {row.path} "
                               f"({t.name}, {t.low} to {t.high})")
            return value
        if t.kind == "real" and isinstance(value, (int, float)):
            return iectypes.parse_value(t, repr(float(value)))
        if t.kind == "time" and isinstance(value, int):
            v = iectypes.Time.from_ns(value)
            if not -2**31 <= v.sec < 2**31:
                raise BadValue(f"value {value} ns is out of range for {t.name}")
            return v
    except BadValue:
        raise
    except QuendalError as e:
        raise BadValue(f"{row.path}: {e}") from None
    raise BadValue(f"{row.path} is {t.name}: cannot take {type(value).__name__} {value!r}")
