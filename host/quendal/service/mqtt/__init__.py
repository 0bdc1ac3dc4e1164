"""The MQTT front-end: the client (client.py) on its broker link (link.py),
the published values and the writes it takes (values.py), the map of which
rows it publishes and takes writes for (map.py), and, with [mqtt] format =
"sparkplug", a Sparkplug B edge node instead (sparkplug.py, sparkplug_node.py).
front_end() is the face the service starts it by."""

from ...errors import QuendalError
from .client import FORMATS, MqttFrontEnd

__all__ = ["MqttFrontEnd", "front_end"]


def front_end(core, settings, emit, env=None):
    """[mqtt] format chooses the front-end: the JSON topics (MqttFrontEnd),
    or a Sparkplug B edge node (SparkplugFrontEnd, a kind of it)."""
    fmt = settings.get("mqtt", "format", "json")
    if fmt not in FORMATS:
        raise QuendalError(f"mqtt.format {fmt!r}: must be one of {', '.join(FORMATS)}")
    if fmt == "sparkplug":
        from .. import deps
        deps.need("google.protobuf")
        from .sparkplug_node import SparkplugFrontEnd
        return SparkplugFrontEnd(core, settings, emit, env)
    for key in ("group", "edge_node", "primary_host"):
        if settings.get("mqtt", key) is not None:
            raise QuendalError(f"mqtt.{key} is a Sparkplug B setting: it needs "
                               'format = "sparkplug"')
    return MqttFrontEnd(core, settings, emit, env)
