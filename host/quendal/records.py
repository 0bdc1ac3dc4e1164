"""ctypes mirrors of the library's cells and instance records, field for field
in the record order of include/quendal.h with natural alignment, so that the
host can reach a variable's value and flag byte in the library's memory."""

import ctypes
from ctypes import Structure, c_double, c_float, c_int8, c_int16, c_int32, c_int64
from ctypes import c_uint8, c_uint16, c_uint32, c_uint64

from . import iectypes


class IEC_TIME(Structure):
    _fields_ = [("sec", c_int32), ("nsec", c_int32)]


class IEC_STRING(Structure):
    _fields_ = [("len", c_uint8), ("body", c_uint8 * iectypes.STRING_LEN)]

    def get(self):
        return bytes(self.body[:min(self.len, iectypes.STRING_LEN)])

    def set(self, raw):
        raw = raw.encode("utf-8") if isinstance(raw, str) else bytes(raw)
        raw = raw[:iectypes.STRING_LEN]
        ctypes.memset(ctypes.addressof(self), 0, ctypes.sizeof(self))
        self.len = len(raw)
        ctypes.memmove(ctypes.addressof(self.body), raw, len(raw))


_VALUE = {
    "REAL": c_float, "LREAL": c_double, "SINT": c_int8, "INT": c_int16, "DINT": c_int32,
    "LINT": c_int64, "USINT": c_uint8, "UINT": c_uint16, "UDINT": c_uint32,
    "ULINT": c_uint64, "TIME": IEC_TIME, "BYTE": c_uint8, "WORD": c_uint16,
    "DWORD": c_uint32, "LWORD": c_uint64, "BOOL": c_uint8, "STRING": IEC_STRING,
    "DATE": IEC_TIME, "TOD": IEC_TIME, "DT": IEC_TIME,
}

# cell_T: the value, immediately followed by the flag byte.
CELL = {name: type(f"cell_{name}", (Structure,),
                   {"_fields_": [("value", ctype), ("flags", c_uint8)]})
        for name, ctype in _VALUE.items()}
globals().update({f"cell_{name}": cls for name, cls in CELL.items()})


def _record(name, fields):
    return type(name, (Structure,), {"_fields_": fields})


def _cells(*pairs):
    """Fields from (name, TYPE) pairs; TYPE is an elementary type name or a
    record class."""
    return [(n, CELL[t] if isinstance(t, str) else t) for n, t in pairs]


TOF = _record("TOF", _cells(("EN", "BOOL"), ("ENO", "BOOL"), ("IN", "BOOL"), ("PT", "TIME"),
                            ("Q", "BOOL"), ("ET", "TIME"), ("PHASE", "SINT"),
                            ("LAST_IN", "BOOL"), ("NOW", "TIME"), ("START", "TIME")))
F_TRIG = _record("F_TRIG", _cells(("EN", "BOOL"), ("ENO", "BOOL"), ("CLK", "BOOL"),
                                  ("Q", "BOOL"), ("M", "BOOL")))
_W_TO_B = _cells(("EN", "BOOL"), ("ENO", "BOOL"), ("IN", "WORD"), ("OUT", "BOOL"),
                 ("LIMIT", "WORD"), ("PICK", "BOOL"), ("LOW_VALUE", "BOOL"),
                 ("HIGH_VALUE", "BOOL"))
W_TO_B_ON = _record("W_TO_B_ON", _W_TO_B)
W_TO_B_OFF = _record("W_TO_B_OFF", _W_TO_B)
B_TO_W_ON = _record("B_TO_W_ON", _cells(("EN", "BOOL"), ("ENO", "BOOL"), ("IN", "BOOL"),
                                        ("OUT", "WORD"), ("PICK", "WORD"),
                                        ("LOW_VALUE", "WORD"), ("HIGH_VALUE", "WORD")))
QUENDAL = _record("QUENDAL", _cells(
    ("OUT_1", "WORD"), ("OUT_2", "WORD"), ("POWER_ON", "BOOL"), ("IDLE", "BOOL"),
    ("IN_2", "WORD"), ("IN_1", "WORD"), ("W_TO_B_ON0", W_TO_B_ON), ("TOF0", TOF),
    ("F_TRIG0", F_TRIG), ("B_TO_W_ON0", B_TO_W_ON), ("TOF1", TOF), ("F_TRIG1", F_TRIG),
    ("B_TO_W_ON1", B_TO_W_ON), ("W_TO_B_ON1", W_TO_B_ON), ("TMP_OR", "WORD"),
    ("TMP_NOT", "WORD"), ("TMP_WORD_TO_BOOL", "BOOL")))
LOGGER = _record("LOGGER", _cells(("EN", "BOOL"), ("ENO", "BOOL"), ("TRIGGER", "BOOL"),
                                  ("TEXT", "STRING"), ("LOG_LEVEL", "DINT"),
                                  ("LAST_TRIGGER", "BOOL")))
_PYTHON_BLOCK = _cells(("EN", "BOOL"), ("ENO", "BOOL"), ("REQUEST", "BOOL"),
                       ("EXPR", "STRING"), ("READY", "BOOL"), ("ANSWER", "STRING"),
                       ("REQ_STATE", "DWORD"), ("EXCHANGE", "STRING"),
                       ("STAGED", "STRING"), ("REQUEST_PREV", "BOOL"), ("PENDING", "BOOL"))
PYTHON_EVAL = _record("PYTHON_EVAL", _PYTHON_BLOCK)
PYTHON_POLL = _record("PYTHON_POLL", _PYTHON_BLOCK)
PYTHON_GEAR = _record("PYTHON_GEAR", _cells(
    ("EN", "BOOL"), ("ENO", "BOOL"), ("CYCLES", "UINT"), ("REQUEST", "BOOL"),
    ("EXPR", "STRING"), ("READY", "BOOL"), ("ANSWER", "STRING"), ("EVALUATOR", PYTHON_EVAL),
    ("CYCLE_COUNT", "UINT"), ("TMP_ADD", "UINT"), ("TMP_EQ", "BOOL"), ("TMP_SEL", "UINT"),
    ("TMP_AND", "BOOL")))

REQ_IDLE, REQ_QUEUED, REQ_TAKEN, REQ_REPLIED = 0, 1, 2, 3


def cell_at(record, path):
    """The cell of a dotted path (IN_1, TOF0.PT) inside a record."""
    node = record
    for part in path.split("."):
        node = getattr(node, part)
    return node


def cell_offset(record_type, path):
    """Byte offset of a path's cell from the start of a record type."""
    offset, node = 0, record_type
    for part in path.split("."):
        field = getattr(node, part)
        offset += field.offset
        node = dict(node._fields_)[part]
    return offset
