"""The OPC UA front-end: node-opcua's server in a Node.js process of its own
(node/server.js), reaching the core over the local channel; frontend.py
starts, supervises and stops it."""

from .frontend import OpcuaFrontEnd

__all__ = ["OpcuaFrontEnd"]
