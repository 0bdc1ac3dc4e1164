"""The MQTT front-end: the runtime publishes its mapped variables to a broker
and takes field writes from it, so a fleet of runtimes can be watched and fed
through one broker.

This is the JSON format, the default; [mqtt] format = "sparkplug" makes the
runtime a Sparkplug B edge node instead (sparkplug_node.py).

Topics, under the prefix (default quendal/<PLC id or host name>/):
  PREFIX<path>       each published variable, on change: JSON value, tick and
                     cycle stamp; retained, QoS 1, at most one per min_interval
                     (the latest value is sent when the interval ends)
  PREFIX status      {"status": "online", ...} on connect; the last will and a
                     clean stop say offline
  PREFIX set/<path>  writes, for the variables the map marks writable; only
                     with [mqtt] writes = true (off, set/ is not subscribed)
  PREFIX error       the answer to every refused write

The connection runs on a thread of its own (mqtt_link), which also reads the
change journal, just after the cycles it waits for should be there, and
publishes (mqtt_values); writes are handed to the asyncio
loop and go to the core's field layer.  Nothing here runs on the PLC reader
thread."""

import asyncio
import json
import os
import socket
import sys
import time
import urllib.parse

import paho.mqtt.client as mqtt

from ...errors import QuendalError
from ...files import check_regular
from ...version import __version__
from . import map as mqtt_map
from ..errors import InputError
from .handover import Handover
from .link import Link, Pace
from .values import Publisher, write_value

try:
    from .. import metrics
except ImportError:                  # python3-prometheus-client: only /metrics reads them
    metrics = None

POLL_S = 0.002              # the journal is read at most this often: after the cycle that
                            # ends a spell at least this long (link.Pace)
MAX_BACKLOG = 128           # published but not yet acknowledged; beyond it values wait
MAX_INFLIGHT = 128          # paho's window of QoS 1 messages awaiting PUBACK
MAX_WRITES = 256            # writes waiting for the PLC at once
KEEPALIVE_S = 15
BACKOFF_S = (1, 30)         # reconnection delay, doubling from the first to the second
DEFAULT_INTERVAL = "100ms"
PORTS = {"mqtt": 1883, "mqtts": 8883}


def parse_url(url):
    """(scheme, host, port) of mqtt://HOST[:PORT] or mqtts://HOST[:PORT]."""
    try:
        u = urllib.parse.urlsplit(url)
        port = u.port
    except ValueError as e:
        raise QuendalError(f"mqtt url: {e}") from None
    if u.username is not None or u.password is not None:
        # Said without the URL: it holds a password.
        raise QuendalError("mqtt url: a user name or password in the URL is refused; set "
                           "[mqtt] username/password in the config, or QUENDAL_MQTT_USERNAME "
                           "and QUENDAL_MQTT_PASSWORD")
    if u.scheme not in PORTS:
        raise QuendalError(f"mqtt url {url!r}: the scheme must be mqtt:// or mqtts://")
    if not u.hostname:
        raise QuendalError(f"mqtt url {url!r}: no host")
    if u.path not in ("", "/") or u.query or u.fragment:
        raise QuendalError(f"mqtt url {url!r}: only mqtt[s]://HOST[:PORT] is understood "
                           "(set the topic prefix with [mqtt] prefix)")
    if port == 0:
        raise QuendalError(f"mqtt url {url!r}: port 0 names no broker")
    return u.scheme, u.hostname, port or PORTS[u.scheme]


def check_prefix(prefix):
    if not prefix or any(c in prefix for c in "+#\0") or prefix.startswith("$"):
        raise QuendalError(f"mqtt prefix {prefix!r}: must be a topic without + or # "
                           "that does not start with $")
    return prefix if prefix.endswith("/") else prefix + "/"


def credentials(settings, env):
    """(username, password): each from the config, else the environment."""
    user = settings.get("mqtt", "username") or env.get("QUENDAL_MQTT_USERNAME") or None
    password = settings.get("mqtt", "password") or env.get("QUENDAL_MQTT_PASSWORD") or None
    if password is not None and user is None:
        raise QuendalError("mqtt: a password without a user name (set [mqtt] username "
                           "or QUENDAL_MQTT_USERNAME)")
    return user, password


def _printable(text, limit=160):
    """Network text made safe for one log line."""
    out = "".join(c if c.isprintable() else "?" for c in str(text))
    return out if len(out) <= limit else out[:limit] + "..."


class _LogLimit:
    """At most `burst` lines per `window` seconds; the rest are counted and
    the count said when the next window opens."""

    def __init__(self, emit, burst=20, window=10.0):
        self.emit, self.burst, self.window = emit, burst, window
        self.start, self.shown, self.hidden = 0.0, 0, 0

    def __call__(self, line):
        now = time.monotonic()
        if now - self.start >= self.window:
            if self.hidden:
                self.emit(f"quendal: mqtt: {self.hidden} more refused writes not shown",
                          sys.stderr)
            self.start, self.shown, self.hidden = now, 0, 0
        if self.shown < self.burst:
            self.shown += 1
            self.emit(line, sys.stderr)
        else:
            self.hidden += 1


def _new_client(**kw):
    api = getattr(mqtt, "CallbackAPIVersion", None)      # paho 2 asks which callbacks
    return mqtt.Client(api.VERSION1, **kw) if api else mqtt.Client(**kw)


def new_client(client_id, scheme, user, password, ca_file):
    """A paho client with a clean session, its window, credentials and TLS."""
    c = _new_client(client_id=client_id, clean_session=True)
    c.max_inflight_messages_set(MAX_INFLIGHT)
    if user is not None:
        c.username_pw_set(user, password)
    if scheme == "mqtts":
        import ssl
        try:
            if ca_file:
                check_regular(ca_file)
            c.tls_set(ca_certs=ca_file, cert_reqs=ssl.CERT_REQUIRED,
                      tls_version=ssl.PROTOCOL_TLS_CLIENT)
        except (OSError, ssl.SSLError) as e:
            raise QuendalError(f"mqtt.ca_file {ca_file}: "
                               f"{getattr(e, 'strerror', None) or e}") from None
    return c


FORMATS = ("json", "sparkplug")


class MqttFrontEnd:
    def __init__(self, core, settings, emit, env=None):
        env = os.environ if env is None else env
        self.core, self.emit = core, emit
        self.url = settings.get("mqtt", "url")
        self.scheme, self.host, self.port = parse_url(self.url)
        name = core.plc_id or socket.gethostname()
        self.prefix = check_prefix(settings.get("mqtt", "prefix") or f"quendal/{name}/")
        self.map = mqtt_map.load(core.table, settings.get("mqtt", "map"))
        interval = mqtt_map.interval_ns(settings.get("mqtt", "min_interval", DEFAULT_INTERVAL),
                                        "mqtt.min_interval")
        self.status_topic = self.prefix + "status"
        self.error_topic = self.prefix + "error"
        self.set_prefix = self.prefix + "set/"
        self.writes = settings.get("mqtt", "writes", False)
        # One runtime, one client: a second one on the same topics takes the
        # session over, which shows on the broker instead of mixing values.
        self.client_id = settings.get("mqtt", "client_id") or \
            self.prefix.rstrip("/").replace("/", "-")
        user, password = credentials(settings, env)
        ca_file = settings.get("mqtt", "ca_file")
        if ca_file and self.scheme != "mqtts":
            raise QuendalError("mqtt.ca_file is set but the url is mqtt:// (no TLS); "
                               "use mqtts://")
        client = self._make_client(user, password, ca_file)
        self.link = Link(client, self.host, self.port, KEEPALIVE_S, self.where, emit,
                         BACKOFF_S, POLL_S)
        self.link.online = (self.status_topic, self._status(
            "online", period_ns=core.period_ns, version=__version__, plc_id=core.plc_id))
        # Writes off: set/ is not even subscribed, so nothing published
        # there reaches the core, whatever the broker lets through.
        self.link.subscribe = self.set_prefix + "#" if self.writes else None
        self.link.suffix = f" as {self.prefix}"
        self.link.handover = Handover()
        self.publisher = Publisher(
            core, {e.path: interval if e.min_interval_ns is None else e.min_interval_ns
                   for e in self.map.published},
            self.prefix, self.link.publish, self.link.backlog, MAX_BACKLOG)
        self.link.on_connected = self.publisher.resync
        self.link.on_poll = self.publisher.poll
        self.link.on_room, self.link.room_at = self.publisher.room, MAX_BACKLOG // 2
        self.link.next_poll = Pace(core.next_snapshot_ns, core.period_ns, POLL_S,
                                   self.publisher.due)
        self._writes = set()
        self._refused = _LogLimit(emit)

    @property
    def where(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{self.scheme}://{host}:{self.port}"

    def _make_client(self, user, password, ca_file):
        c = new_client(self.client_id, self.scheme, user, password, ca_file)
        c.will_set(self.status_topic, self._status("offline", reason="connection lost"),
                   qos=1, retain=True)
        c.on_message = self._paho_message
        return c

    @staticmethod
    def _status(state, **extra):
        return json.dumps({"status": state, **extra}, separators=(",", ":"))

    # ---- start and stop ------------------------------------------------------------

    async def start(self):
        self.link.handover.loop = asyncio.get_running_loop()
        if metrics is not None:
            metrics.watch_mqtt(self.link)
        # Connects (and keeps reconnecting) on the link's thread: a broker
        # that is down does not keep the PLC from starting.
        self.link.start()
        if not self.writes:
            self.emit(f"quendal: mqtt: writes on {_printable(self.set_prefix)} are off "
                      "([mqtt] writes = true takes them)", sys.stderr)
        return [f"mqtt connecting to {self.where} as {self.prefix}"]

    async def stop(self):
        for task in list(self._writes):
            task.cancel()
        farewell = (self.status_topic, self._status("offline", reason="stopped"))
        await asyncio.get_running_loop().run_in_executor(None, self.link.stop, farewell)

    # ---- writes ----------------------------------------------------------------------

    def _paho_message(self, client, userdata, msg):
        """On the link's thread: over to the loop."""
        self.link.handover.put(self._on_set, msg.topic, msg.payload, bool(msg.retain))

    def _on_set(self, topic, data, retained):
        path = topic[len(self.set_prefix):]
        try:
            if retained:
                raise InputError("a retained write is refused: a write must be live "
                                 "(publish it without retain)")
            entry = self.map.entries.get(path)
            if entry is None:
                raise InputError(f"{path!r} is not a variable of the MQTT map")
            if not entry.writable:
                raise InputError(f"{path} is read-only over MQTT")
            if self.core.latest is None:
                raise InputError("the PLC has not started yet; send it again")
            if len(self._writes) >= MAX_WRITES:
                raise InputError("too many writes waiting for the PLC; send it again")
            fut = self.core.write_field(path, write_value(data), who=f"mqtt {self.where}")
        except QuendalError as e:            # InputError, or the PLC not running
            self._refuse(topic, str(e))
            return
        task = asyncio.ensure_future(self._applied(topic, fut))
        self._writes.add(task)
        task.add_done_callback(self._writes.discard)

    async def _applied(self, topic, fut):
        try:
            await asyncio.wrap_future(fut)
        except QuendalError as e:
            self._refuse(topic, str(e))

    def _refuse(self, topic, reason):
        self._refused(f"quendal: mqtt: refused {_printable(topic)}: {_printable(reason)}")
        self.link.post(self.error_topic,
                       json.dumps({"topic": topic, "error": reason}, separators=(",", ":")))
