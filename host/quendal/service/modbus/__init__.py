"""The Modbus TCP front-end: the server (server.py) answers from the core
through the map (map.py) that says which variable sits at which address."""

from .server import ModbusFrontEnd

__all__ = ["ModbusFrontEnd"]
