"""The MQTT front-end: the client (client.py) on its broker link (link.py),
the published values and the writes it takes (values.py), and the map of
which rows it publishes and takes writes for (map.py).  With format =
"sparkplug" it is a Sparkplug B edge node (sparkplug_node.py, its messages
in sparkplug.py)."""

from .client import MqttFrontEnd

__all__ = ["MqttFrontEnd"]
