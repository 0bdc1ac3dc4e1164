"""The MQTT front-end: the runtime publishes its mapped variables to a broker
and takes field writes from it, so a fleet of runtimes can be watched and fed
through one broker.

Topics, under the prefix (default quendal/<PLC id or host name>/):
  PREFIX<path>       each published variable, on change: JSON value, tick and
                     cycle stamp; retained, QoS 1, at most one per min_interval
                     (the latest value is sent when the interval ends)
  PREFIX status      {"status": "online", ...} on connect; the last will and a
                     clean stop say offline
  PREFIX set/<path>  writes, for the variables the map marks writable
  PREFIX error       the answer to every refused write

paho runs the connection on its own thread and reconnects with back-off; its
callbacks only hand events to the asyncio loop, where the journal is read
and writes go to the core.  Nothing here runs on the PLC reader thread."""

import asyncio
import json
import math
import os
import socket
import sys
import time
import urllib.parse

import paho.mqtt.client as mqtt

from ..errors import QuendalError
from ..iectypes import Time
from . import mqtt_map
from .core import InputError

POLL_S = 0.002              # how often the journal is read
MAX_BACKLOG = 2000          # published but not yet acknowledged; beyond it values wait
MAX_INFLIGHT = 256          # paho's window of QoS 1 messages awaiting PUBACK
MAX_PAYLOAD = 256           # bytes of a write's payload
MAX_WRITES = 256            # writes waiting for the PLC at once
KEEPALIVE_S = 15
BACKOFF_S = (1, 30)         # reconnection delay, doubling from the first to the second
DEFAULT_INTERVAL = "100ms"
PORTS = {"mqtt": 1883, "mqtts": 8883}


def _version():
    try:
        from ..version import __version__
        return __version__
    except ImportError:
        return "unknown"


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


def payload(value, tick, stamp_ns):
    """One published value: JSON with the value (TIME in ns), tick and stamp."""
    if isinstance(value, Time):
        value = value.ns
    elif isinstance(value, float) and not math.isfinite(value):
        value = None                      # JSON has no NaN or infinity
    return json.dumps({"value": value, "tick": tick, "stamp_ns": stamp_ns},
                      separators=(",", ":"))


def _no_constant(name):
    raise ValueError(f"{name} is not a JSON number")


def write_value(data):
    """The value a write's payload carries, or InputError saying why not: a
    JSON number, true/false, a text as a user writes it ("16#FFFF", "T#2s"),
    or an object with "value" (as published)."""
    if len(data) > MAX_PAYLOAD:
        raise InputError(f"payload of {len(data)} bytes is longer than {MAX_PAYLOAD}")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise InputError("payload is not UTF-8 text") from None
    try:
        value = json.loads(text, parse_constant=_no_constant)
    except ValueError:
        raise InputError('payload is not JSON: send a number, true/false, a text such as '
                         '"16#FFFF", or {"value": ...}') from None
    if isinstance(value, dict):
        if "value" not in value:
            raise InputError('payload object has no "value"')
        value = value["value"]
    if value is None or isinstance(value, (dict, list)):
        raise InputError("payload holds no single value")
    return value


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


class _Client(mqtt.Client):
    """paho's client, keeping why the last connection attempt failed (its
    loop retries without saying)."""

    last_error = None

    def reconnect(self):
        try:
            return super().reconnect()
        except OSError as e:
            self.last_error = e
            raise


def _new_client(**kw):
    api = getattr(mqtt, "CallbackAPIVersion", None)      # paho 2 asks which callbacks
    return _Client(api.VERSION1, **kw) if api else _Client(**kw)


class _Slot:
    """The rate limit of one variable."""
    __slots__ = ("interval", "sent_ns", "pending", "tick")

    def __init__(self, interval):
        self.interval = interval
        self.sent_ns = -interval          # the first change goes out at once
        self.pending = None               # the latest change not yet sent
        self.tick = None                  # tick of the last value sent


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
        self.slots = {e.path: _Slot(interval if e.min_interval_ns is None else e.min_interval_ns)
                      for e in self.map.published}
        self.topics = {p: self.prefix + p for p in self.slots}
        self.status_topic = self.prefix + "status"
        self.error_topic = self.prefix + "error"
        self.set_prefix = self.prefix + "set/"
        self.client_id = settings.get("mqtt", "client_id") or \
            self.prefix.rstrip("/").replace("/", "-")
        self._user, self._password = credentials(settings, env)
        self._ca_file = settings.get("mqtt", "ca_file")
        if self._ca_file and self.scheme != "mqtts":
            raise QuendalError("mqtt.ca_file is set but the url is mqtt:// (no TLS); "
                               "use mqtts://")
        self.client = self._make_client()
        self._loop = None
        self._pump = None
        self._writes = set()
        self._live = False                # connected, values flowing
        self._seq = 0                     # next journal entry to read
        self._failures = 0                # connection attempts failed in a row
        self._refused = _LogLimit(emit)
        self.sent = 0                     # PUBLISH handed to paho
        self._acked = 0                   # of those, acknowledged (paho thread)
        self.superseded = 0               # changes replaced by a later one before sending
        self.lost = 0                     # changes the journal overwrote before we read them

    # ---- the client ----------------------------------------------------------------

    def _make_client(self):
        c = _new_client(client_id=self.client_id, clean_session=True)
        c.max_inflight_messages_set(MAX_INFLIGHT)
        c.reconnect_delay_set(*BACKOFF_S)
        c.will_set(self.status_topic, self._status("offline", reason="connection lost"),
                   qos=1, retain=True)
        if self._user is not None:
            c.username_pw_set(self._user, self._password)
        if self.scheme == "mqtts":
            import ssl
            try:
                c.tls_set(ca_certs=self._ca_file, cert_reqs=ssl.CERT_REQUIRED,
                          tls_version=ssl.PROTOCOL_TLS_CLIENT)
            except (OSError, ssl.SSLError) as e:
                raise QuendalError(f"mqtt.ca_file {self._ca_file}: "
                                   f"{getattr(e, 'strerror', None) or e}") from None
        c.on_connect = self._paho_connect
        c.on_disconnect = self._paho_disconnect
        c.on_connect_fail = self._paho_connect_fail
        c.on_message = self._paho_message
        c.on_publish = self._paho_published
        return c

    def _status(self, state, **extra):
        return json.dumps({"status": state, **extra}, separators=(",", ":"))

    def _online(self):
        return self._status("online", period_ns=self.core.period_ns,
                            version=_version(), plc_id=self.core.plc_id)

    def _publish(self, topic, data, retain):
        self.sent += 1
        return self.client.publish(topic, data, qos=1, retain=retain)

    @property
    def backlog(self):
        return self.sent - self._acked

    # ---- start and stop ------------------------------------------------------------

    async def start(self):
        self._loop = asyncio.get_running_loop()
        # Connects (and keeps reconnecting) on paho's thread: a broker that is
        # down does not keep the PLC from starting.
        self.client.connect_async(self.host, self.port, keepalive=KEEPALIVE_S)
        self.client.loop_start()
        self._pump = asyncio.ensure_future(self._run())
        return [f"mqtt connecting to {self.scheme}://{self._hostport()} as {self.prefix}"]

    def _hostport(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{host}:{self.port}"

    async def stop(self):
        if self._pump:
            self._pump.cancel()
        for task in list(self._writes):
            task.cancel()
        if self._live:
            info = self._publish(self.status_topic, self._status("offline", reason="stopped"),
                                 True)
            end = time.monotonic() + 2
            while not info.is_published() and time.monotonic() < end:
                await asyncio.sleep(0.01)
        self._live = False
        self.client.disconnect()
        await asyncio.get_running_loop().run_in_executor(None, self.client.loop_stop)

    # ---- paho's thread: hand over to the loop ----------------------------------------

    def _hand(self, fn, *args):
        try:
            self._loop.call_soon_threadsafe(fn, *args)
        except RuntimeError:            # the loop is closing: the service is stopping
            pass

    def _paho_connect(self, client, userdata, flags, rc):
        if rc == 0:
            client.publish(self.status_topic, self._online(), qos=1, retain=True)
            client.subscribe(self.set_prefix + "#", qos=1)
        self._hand(self._connected, rc)

    def _paho_disconnect(self, client, userdata, rc):
        self._hand(self._disconnected, rc)

    def _paho_connect_fail(self, client, userdata):
        self._hand(self._connect_failed, client.last_error)

    def _paho_message(self, client, userdata, msg):
        self._hand(self._on_set, msg.topic, msg.payload, bool(msg.retain))

    def _paho_published(self, client, userdata, mid):
        self._acked += 1

    # ---- connection events, on the loop ----------------------------------------------

    def _connected(self, rc):
        where = f"{self.scheme}://{self._hostport()}"
        if rc != 0:
            self._failures += 1
            self.emit(f"quendal: mqtt: {where} refused the connection: "
                      f"{mqtt.connack_string(rc)}; retrying", sys.stderr)
            return
        self._failures = 0
        self.emit(f"mqtt connected to {where} as {self.prefix}")
        self._live = True
        self._resync()

    def _disconnected(self, rc):
        was, self._live = self._live, False
        if was and rc != 0:
            self.emit(f"quendal: mqtt: connection to {self.scheme}://{self._hostport()} lost "
                      f"({mqtt.error_string(rc)}); reconnecting, the PLC runs on", sys.stderr)

    def _connect_failed(self, error):
        self._failures += 1
        n = self._failures
        if n & (n - 1) == 0:                # 1st, 2nd, 4th, 8th ... failure in a row
            why = getattr(error, "strerror", None) or error or "failed"
            self.emit(f"quendal: mqtt: cannot connect to {self.scheme}://{self._hostport()} "
                      f"({why}; attempt {n}); retrying", sys.stderr)

    # ---- values ----------------------------------------------------------------------

    async def _run(self):
        while True:
            await asyncio.sleep(POLL_S)
            if self._live:
                self._poll()

    def _resync(self):
        """Publish every variable's current value (one cycle) and go on from
        the journal's end: after a (re)connection or after falling behind."""
        self._seq = self.core.journal.next
        latest = self.core.latest
        now = time.monotonic_ns()
        for path, slot in self.slots.items():
            slot.pending = None
            if latest is None or path not in latest.values:
                continue                     # the first snapshot brings them all
            self._publish(self.topics[path],
                          payload(latest.values[path], latest.tick, latest.stamp_ns), True)
            slot.sent_ns, slot.tick = now, latest.tick

    def _poll(self):
        changes, self._seq, lost = self.core.journal.since(self._seq)
        if lost:
            self.lost += lost
            self._resync()
            return
        now = time.monotonic_ns()
        slots = self.slots
        for c in changes:
            slot = slots.get(c.path)
            if slot is None or c.tick == slot.tick:
                continue                     # not published, or sent by a resync
            if slot.pending is None and now - slot.sent_ns >= slot.interval \
                    and self.backlog < MAX_BACKLOG:
                self._send(c, slot, now)
            else:
                if slot.pending is not None:
                    self.superseded += 1
                slot.pending = c
        for slot in slots.values():
            c = slot.pending
            if c is not None and now - slot.sent_ns >= slot.interval \
                    and self.backlog < MAX_BACKLOG:
                slot.pending = None
                self._send(c, slot, now)

    def _send(self, c, slot, now):
        self._publish(self.topics[c.path], payload(c.value, c.tick, c.stamp_ns), True)
        slot.sent_ns, slot.tick = now, c.tick

    # ---- writes ----------------------------------------------------------------------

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
            fut = self.core.write_field(path, write_value(data))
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
        if self._live:
            self._publish(self.error_topic,
                          json.dumps({"topic": topic, "error": reason}, separators=(",", ":")),
                          False)
