"""The OPC UA front-end: node-opcua's server in a Node.js process of its own
(node/server.js), reaching the core over the local channel; frontend.py
starts, supervises and stops it, users.py keeps the users file."""

__all__ = ["OpcuaFrontEnd"]


def __getattr__(name):
    # imported when asked for, so that `python3 -m quendal.service.opcua.users`
    # runs without the front-end (and its imports) loaded first
    if name == "OpcuaFrontEnd":
        from .frontend import OpcuaFrontEnd
        return OpcuaFrontEnd
    raise AttributeError(name)
