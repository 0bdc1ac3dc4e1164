"""Where front-ends listen and what they say about their clients: listen
addresses (HOST:PORT, [IPv6]:PORT, :PORT for loopback), whether a host is
loopback, an address as a log line shows it, and notices about clients
limited to one a second per kind, so a client misbehaving in a loop cannot
flood the log."""

import ipaddress
import sys
import time

from ..args import whole_number
from ..errors import QuendalError


def parse_listen(text, what, example="127.0.0.1:5020, [::1]:5020", default_host=None):
    """(host, port) of HOST:PORT or [IPv6]:PORT, and of :PORT where there is
    a default host; `what` names the setting in the error."""
    host, sep, port = str(text).rpartition(":")
    host = host.strip()
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    number = whole_number(port)
    if not sep or number is None or number > 65535 or not (host or default_host):
        raise QuendalError(f"{what} {text!r} is not HOST:PORT with a port from 0 to 65535 "
                           f"(e.g. {example}; port 0 picks a free one)")
    return host or default_host, number


def is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.split("%")[0]).is_loopback
    except ValueError:
        return False


def show(host, port):
    """An address as a log line shows it: [v6]:port, v4:port."""
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


class Notices:
    """Log lines about clients, at most one per `interval` per kind; the lines
    held back are counted and said with the next one."""

    def __init__(self, emit, prefix, interval=1.0):
        self.emit, self.prefix, self.interval = emit, prefix, interval
        self._last = {}                  # kind -> (time of the last line, lines held back)

    def say(self, kind, line):
        now = time.monotonic()
        last, held = self._last.get(kind, (None, 0))
        if last is not None and now - last < self.interval:
            self._last[kind] = (last, held + 1)
            return
        more = f" (and {held} more like it before)" if held else ""
        self.emit(f"{self.prefix}{line}{more}", sys.stderr)
        self._last[kind] = (now, 0)

    def flush(self):
        for kind, (_, held) in self._last.items():
            if held:
                self.emit(f"{self.prefix}{held} more {kind} not shown", sys.stderr)
        self._last.clear()
