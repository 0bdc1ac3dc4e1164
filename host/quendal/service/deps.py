"""The libraries the service's front-ends need, each from a Debian package
of the system interpreter: a missing one is one line naming the package."""

import importlib
import sys

from ..errors import QuendalError

PACKAGES = {
    "aiohttp": "python3-aiohttp",
    "pymodbus": "python3-pymodbus",
    "serial": "python3-serial",
    "serial_asyncio": "python3-serial-asyncio",
    "paho.mqtt.client": "python3-paho-mqtt",
    "prometheus_client": "python3-prometheus-client",
    "google.protobuf": "python3-protobuf",
}


def need(*modules):
    """Import each module, or say which Debian package brings it."""
    for name in modules:
        try:
            importlib.import_module(name)
        except ImportError:
            hint = "" if sys.executable == "/usr/bin/python3" else \
                f" (this is {sys.executable}; Debian's packages belong to /usr/bin/python3)"
            raise QuendalError(f"missing Python package {name}: install {PACKAGES[name]}"
                               f"{hint}") from None
