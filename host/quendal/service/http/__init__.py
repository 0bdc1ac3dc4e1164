"""The HTTP front-end: the aiohttp server (server.py), its JSON routes
(api.py), the live WebSocket (live.py) with its shared frames (frames.py),
and the operator page in web/."""

from .server import HttpFrontEnd

__all__ = ["HttpFrontEnd"]
