"""The MQTT map: which rows of the debug table the runtime publishes and which
it takes writes for.  Like the Modbus map it is data, a TOML file (the
default one is below, and docs/mqtt.md shows it as a table), checked against
the debug rows once at start:

    variables = [
      { path = "IN_1", writable = true },      # writable: default false
      { path = "TOF0.ET", min_interval = "1s" },  # default: [mqtt] min_interval
      { path = "IN_2", publish = false, writable = true },  # publish: default true
    ]

(or the same as [[variables]] tables)."""

import tomllib
from typing import NamedTuple, Optional

from ...iectypes import parse_duration
from ...errors import QuendalError
from ..config import check_entry, read_toml

DEFAULT_MAP = """\
# The program's six variables, published; its inputs also writable.
variables = [
  { path = "OUT_1" },
  { path = "OUT_2" },
  { path = "POWER_ON" },
  { path = "IDLE" },
  { path = "IN_1", writable = true },
  { path = "IN_2", writable = true },
]
"""

# Topic names of the runtime's own beside the variables' under the prefix.
RESERVED = ("status", "error", "set")

_KEYS = {"path": str, "writable": bool, "publish": bool, "min_interval": str}


class Entry(NamedTuple):
    path: str                      # the row's path as the table spells it
    writable: bool
    publish: bool
    min_interval_ns: Optional[int]  # None: the section's


class MqttMap:
    """Entries by path."""

    def __init__(self, entries):
        self.entries = {e.path: e for e in entries}

    @property
    def published(self):
        return [e for e in self.entries.values() if e.publish]

    def writable(self, path):
        e = self.entries.get(path)
        return e is not None and e.writable


def load(table, path=None):
    """The map from a TOML file (the default map when path is None), each
    entry checked against the row table."""
    where = path or "the default MQTT map"
    if path is None:
        data = tomllib.loads(DEFAULT_MAP)
    else:
        data = read_toml(path, "the MQTT map")
    return parse(table, data, where)


def parse(table, data, where):
    extra = set(data) - {"variables"}
    if extra:
        raise QuendalError(f"{where}: unknown key {sorted(extra)[0]!r} "
                           "(an MQTT map holds one list, variables)")
    items = data.get("variables", [])
    if not isinstance(items, list) or not items:
        raise QuendalError(f"{where}: no variables listed: the map publishes nothing")
    entries, seen = [], set()
    for n, item in enumerate(items, 1):
        e = _entry(table, item, f"{where}: variable {n}")
        if e.path in seen:
            raise QuendalError(f"{where}: variable {n}: {e.path} is listed twice")
        seen.add(e.path)
        entries.append(e)
    return MqttMap(entries)


def _entry(table, item, where):
    if not isinstance(item, dict):
        raise QuendalError(f"{where}: must be a table with a path")
    check_entry(item, _KEYS, where)
    if "path" not in item:
        raise QuendalError(f"{where}: no path")
    try:
        row = table.find(item["path"])
    except QuendalError as e:
        raise QuendalError(f"{where}: {e}") from None
    if row.type is None:
        raise QuendalError(f"{where}: {row.path} has no type")
    if row.path.lower() in RESERVED:
        raise QuendalError(f"{where}: {row.path} would share its topic with the "
                           f"runtime's own {row.path.lower()!r} topic")
    if not item.get("publish", True) and not item.get("writable", False):
        raise QuendalError(f"{where}: {row.path} is neither published nor writable")
    interval = None
    if "min_interval" in item:
        interval = interval_ns(item["min_interval"], f"{where}: min_interval")
    return Entry(row.path, item.get("writable", False), item.get("publish", True), interval)


def interval_ns(text, where):
    """A rate limit as a duration (0 allowed: every change is sent)."""
    ns = parse_duration(text, what=where)
    if ns < 0:
        raise QuendalError(f"{where}: {text!r} is negative")
    return ns
