"""The Modbus TCP front-end: SCADA systems and operator panels read the
program's outputs and write its inputs through the map (map.py).  This is
the server: its listener, the connections it admits and its figures; the
framing of each connection is framing.py's, the requests requests.py's."""

import asyncio
import collections
import ipaddress
import socket
import sys

from ...errors import QuendalError
from ..listen import Notices, is_loopback, parse_listen, show
from . import map as modbus_map
from .framing import Connection, peer_text
from .requests import Requests

try:
    from .. import metrics
except ImportError:                  # python3-prometheus-client: only /metrics reads them
    metrics = None

DEFAULT_MAX_CONNECTIONS = 16


class ModbusFrontEnd:
    """Serves the core over Modbus TCP through a map."""

    def __init__(self, core, settings, emit):
        where = settings.source
        self.core, self.emit = core, emit
        self.host, self.port = parse_listen(settings.get("modbus", "listen"), f"{where}: modbus listen")
        path = settings.get("modbus", "map")
        self.map = modbus_map.load(core.table, path)
        self.read_only = settings.get("modbus", "read_only", False)
        self.unit = settings.get("modbus", "unit")
        if self.unit is not None and not 0 <= self.unit <= 255:
            raise QuendalError(f"{where}: modbus unit must be 0 to 255, not {self.unit}")
        self.max_connections = settings.get("modbus", "max_connections", DEFAULT_MAX_CONNECTIONS)
        if self.max_connections < 1:
            raise QuendalError(f"{where}: modbus max_connections must be 1 or more, "
                               f"not {self.max_connections}")
        self.notices = Notices(emit, "modbus: ")
        self.connections = set()
        self.stats = collections.Counter()
        self.requests = Requests(core, self.map, self.unit, self.read_only, self.stats)
        self._server = None

    # ---- listening ------------------------------------------------------------------

    async def start(self):
        loop = asyncio.get_running_loop()
        self._server = await loop.create_server(lambda: Connection(self), self.host, self.port,
                                                family=self._family(), backlog=64)
        host, port = self._server.sockets[0].getsockname()[:2]
        if not is_loopback(host):
            self.emit(f"quendal: warning: modbus listens on {show(host, port)}, beyond this "
                      "machine; Modbus has no authentication: anyone who reaches this port can "
                      "read the map and write its writable entries (consider read_only = true "
                      "and a firewall)", sys.stderr)
        return [f"modbus listening on {show(host, port)}"]

    def _family(self):
        """One address family, so that port 0 gives one port."""
        try:
            return socket.AF_INET6 if ipaddress.ip_address(self.host).version == 6 \
                else socket.AF_INET
        except ValueError:
            return socket.AF_INET        # a name: its IPv4 address

    async def stop(self):
        if self._server is None:
            return
        self._server.close()
        for conn in list(self.connections):
            conn.close()
        await self._server.wait_closed()
        self._server = None
        self.notices.flush()

    def status(self):
        return {"connections": len(self.connections), **self.stats}

    def admit(self, conn, peer):
        if len(self.connections) >= self.max_connections:
            self.stats["refused"] += 1
            self.notices.say("refused connections",
                             f"refused a connection from {peer_text(peer)}: "
                             f"{len(self.connections)} open, the limit "
                             f"(max_connections) is {self.max_connections}")
            return False
        self.connections.add(conn)
        self.connections_changed()
        return True

    def connections_changed(self):
        if metrics is not None:
            metrics.modbus_connections(len(self.connections))

    def malformed(self, peer, why):
        self.stats["malformed"] += 1
        self.notices.say("malformed frames", f"closed the connection from {peer_text(peer)}: {why}")

    def answer(self, unit, pdu, peer=None):
        return self.requests.answer(unit, pdu, peer)
