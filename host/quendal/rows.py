"""The debug rows: number, path and type of every debuggable variable, read
from debugger/debug_rows.inc, the one list the library's table is built from
(a build and an install keep a copy beside the library).
The row number is the line's position among the DEBUG_ROW lines."""

import re
from typing import NamedTuple, Optional

from . import iectypes, locate
from .args import whole_number
from .errors import QuendalError
from .files import read_bytes

ROWS_ENV = locate.ROWS_ENV
_ROW = re.compile(r"^\s*DEBUG_ROW\(\s*(\w+)\s*,\s*([A-Za-z_][\w.]*)\s*\)\s*$")


class Row(NamedTuple):
    index: int
    path: str
    code: int                        # type code: plain, reference or output form
    type: Optional[iectypes.IecType]  # None for TYPE_NONE

    @property
    def type_name(self):
        return self.type.name if self.type else "NONE"


def default_rows_path(lib=None):
    """$QUENDAL_ROWS, else the file beside the library LIB, the source tree's
    own, or the one beside the installed library (locate.default_rows)."""
    path = locate.default_rows(lib)
    if not path:
        raise QuendalError(f"no debug rows file found: give one with --rows or ${ROWS_ENV}")
    return path


def _code_of(name, where):
    if name == "NONE":
        return iectypes.TYPE_NONE
    base, _, form = name.partition("_")
    if name in iectypes.BY_NAME:
        return iectypes.BY_NAME[name].code
    if form in ("REF", "OUT") and base in iectypes.BY_NAME:
        offset = iectypes.REF_BASE if form == "REF" else iectypes.OUT_BASE
        return iectypes.BY_NAME[base].code + offset
    raise QuendalError(f"{where}: unknown type {name!r}")


def _strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def parse_rows(text, source="<rows>"):
    rows = []
    for lineno, line in enumerate(_strip_comments(text).splitlines(), 1):
        if not line.strip():
            continue
        m = _ROW.match(line)
        if not m:
            raise QuendalError(f"{source}:{lineno}: not a DEBUG_ROW(TYPE, path) line: "
                               f"{line.strip()!r}")
        code = _code_of(m.group(1), f"{source}:{lineno}")
        rows.append(Row(len(rows), m.group(2), code, iectypes.type_of_code(code)))
    if not rows:
        raise QuendalError(f"{source}: no DEBUG_ROW lines")
    return rows


def load_rows(path=None, lib=None):
    """The rows of the file PATH, else of the default file for the library
    LIB (a path; None: the default library)."""
    path = path or default_rows_path(lib)
    try:
        text = read_bytes(path).decode("utf-8")
    except OSError as e:
        raise QuendalError(f"cannot read the debug rows {path}: {e.strerror} "
                           f"(give another with --rows or ${ROWS_ENV})") from None
    except UnicodeDecodeError:
        raise QuendalError(f"the debug rows {path} are not UTF-8 text "
                           f"(give another with --rows or ${ROWS_ENV})") from None
    return parse_rows(text, path)


class RowTable:
    """The rows, looked up by path or number."""

    def __init__(self, rows):
        self.rows = list(rows)
        self._by_path = {r.path: r for r in self.rows}

    def __iter__(self):
        return iter(self.rows)

    def __len__(self):
        return len(self.rows)

    def __getitem__(self, index):
        return self.rows[index]

    def find(self, name):
        """The row named by its path (IN_1, TOF0.PT) or its number."""
        key = str(name).strip()
        if key in self._by_path:
            return self._by_path[key]
        number = whole_number(key)
        if number is not None and number < len(self.rows):
            return self.rows[number]
        close = [p for p in self._by_path if p.upper() == key.upper()]
        hint = f"; did you mean {close[0]}?" if close else ""
        raise QuendalError(f"unknown variable {key!r}{hint} "
                           f"(the {len(self.rows)} rows are listed by 'quendal rows')")
