"""What the core refuses, by kind, so that each front-end answers in its own
protocol's terms (an HTTP status, a Modbus exception, an MQTT error topic)
and the core knows nothing of any of them."""

from ..errors import QuendalError


class InputError(QuendalError):
    """A value, path or request a client sent that cannot be applied."""


class UnknownPath(InputError):
    """No typed row has this path."""


class BadValue(InputError):
    """The value does not fit the row: wrong kind, out of range, bad text."""


class NotRunning(QuendalError):
    """The PLC is not running (not yet, or no longer): try again later."""
