"""The runtime as a Sparkplug B edge node ([mqtt] format = "sparkplug"): the
variables of the MQTT map are the node's metrics, and SCADA hosts find the
node by its birth, know it dead by its death and write to it by command.

Topics (group: [mqtt] group, default "quendal"; node: [mqtt] edge_node,
default the PLC id, else the host name):
  spBv1.0/<group>/NBIRTH/<node>  every metric with name, alias, datatype and
                                 value, with bdSeq and Node Control/Rebirth;
                                 seq 0.  After each connection, on a
                                 Node Control/Rebirth command, and when the
                                 node could not send every change in time
  spBv1.0/<group>/NDATA/<node>   the changes since, by alias, each stamped
                                 with the start of the cycle it comes from;
                                 at most one message per [mqtt] min_interval,
                                 holding every change in between; seq 1..255,
                                 then 0 on
  spBv1.0/<group>/NDEATH/<node>  the last will, and said at a clean stop: the
                                 bdSeq of the connection's birth
  spBv1.0/<group>/NCMD/<node>    subscribed: field writes (the map's writable
                                 metrics, all of one command in one cycle, or
                                 none; only with [mqtt] writes = true, else
                                 refused and logged) and Node Control/Rebirth
  spBv1.0/STATE/<primary_host>   subscribed when [mqtt] primary_host is set:
                                 no birth before it says online; offline ends
                                 the connection (NDEATH first) and the node
                                 connects again and waits for online

The node's messages are built on the link's thread (mqtt_link), as the JSON
format's are; writes go over to the asyncio loop and into the core's field
layer, where an operator's force stands over them.  The messages themselves
are in sparkplug.py."""

import asyncio
import json
import os
import socket
import sys
import time
from typing import NamedTuple

from google.protobuf.message import DecodeError

from ...errors import QuendalError
from ...iectypes import IecType
from ..errors import InputError
from . import map as mqtt_map
from . import sparkplug as sp
from .client import (BACKOFF_S, DEFAULT_INTERVAL, KEEPALIVE_S, MAX_BACKLOG, MAX_WRITES,
                     POLL_S, MqttFrontEnd, _LogLimit, _printable, credentials, metrics,
                     new_client, parse_url)
from .handover import Handover
from .link import Link, Pace

DEFAULT_GROUP = "quendal"
MAX_METRICS = 2048          # metrics in one NDATA; more make several messages
MAX_PENDING = 1 << 17       # changes waiting to be sent; beyond them, a new birth
MAX_COMMAND = 65536         # bytes of a command's payload
MAX_COMMAND_METRICS = 1024  # metrics in one command
REBIRTH_GAP_NS = 1_000_000_000  # asked-for births at most this often (more are one)


class Row(NamedTuple):
    path: str
    alias: int                # the row's number in the table, plus one
    dt: int                   # Sparkplug datatype
    type: IecType
    writable: bool


def node_rows(table, mqtt_map_):
    """The map's entries as the node's metrics, in the map's order.  An
    alias is the row's number plus one, so it does not change when the map
    lists the rows in another order."""
    out = []
    for e in mqtt_map_.entries.values():
        row = table.find(e.path)
        out.append(Row(row.path, row.index + 1, sp.datatype(row.type), row.type, e.writable))
    return out


class EdgeNode:
    """The node's behaviour, on the link's thread: send(topic, payload)
    publishes a message at QoS 0, not retained; backlog() is the count sent
    but not yet out; drop(farewell) ends the connection after saying
    farewell (the link connects again); log(line) reports a fault."""

    def __init__(self, core, rows, group, edge_node, primary_host, send, backlog,
                 interval_ns, drop, log, max_backlog=MAX_BACKLOG, clock=time.monotonic_ns,
                 wall=time.time_ns):
        self.core, self.rows = core, rows
        self.by_path = {r.path: r for r in rows}
        self.by_alias = {r.alias: r for r in rows}
        self.send, self.backlog, self.max_backlog = send, backlog, max_backlog
        self.interval, self.drop, self.log = interval_ns, drop, log
        self.clock, self.wall = clock, wall
        self.birth_topic = sp.topic(group, "NBIRTH", edge_node)
        self.data_topic = sp.topic(group, "NDATA", edge_node)
        self.death_topic = sp.topic(group, "NDEATH", edge_node)
        self.command_topic = sp.topic(group, "NCMD", edge_node)
        self.primary_host = primary_host
        self.state_topic = sp.state_topic(primary_host) if primary_host else None
        self.bd_seq = None                # the current connection's
        self._will_bd = None
        self._next_bd = 0
        self.seq = 0                      # of the next message after a birth
        self.born = False                 # a birth went out on this connection
        self.want_birth = False           # one is due as soon as it may go
        self.asked = False                # by a host (command, STATE), so spaced
        self.birth_ns = None              # when the last birth went out
        self.host_online = primary_host is None
        self.host_stamp = None            # the newest STATE timestamp seen
        self.pending = []                 # metrics for the next NDATA
        self.jseq = 0                     # next journal entry to read
        self.birth_tick = None            # the cycle the last birth's values come from
        self.sent_ns = None               # when the last NDATA (or birth) went out
        self.births = 0
        self.overruns = 0                 # births made because changes could not wait

    # ---- the connection ------------------------------------------------------------

    def will(self):
        """The NDEATH to register with the next CONNECT: bdSeq one more than
        the last connection's (0 after 255), 0 for the first."""
        self._will_bd = self._next_bd
        return sp.death(self._will_bd, self.wall() // 1_000_000)

    def connect_sent(self):
        self.bd_seq = self._will_bd
        self._next_bd = (self._will_bd + 1) % 256

    def connected(self):
        self.born = False
        self.want_birth = True
        self.host_online = self.primary_host is None
        self.pending.clear()
        self.try_birth()

    def farewell(self):
        """What a clean stop says: NDEATH with the connection's bdSeq."""
        if self.bd_seq is None:
            return None
        return (self.death_topic, sp.death(self.bd_seq, self.wall() // 1_000_000), False, 1)

    # ---- births and data -----------------------------------------------------------

    def try_birth(self):
        if not (self.want_birth and self.host_online and self.core.latest is not None):
            return
        if self.asked and self.born and self.clock() - self.birth_ns < REBIRTH_GAP_NS:
            return                        # a host asking again and again: once a second
        self.birth()

    def birth(self):
        # The journal's end first, then the values: a change that lands
        # between the two reads is in both, and poll() skips it by its tick.
        jnext = self.core.journal.next
        latest = self.core.latest
        now = self.wall() // 1_000_000
        p = sp.Payload(timestamp=now, seq=0)
        p.metrics.add(name=sp.BDSEQ, timestamp=now, datatype=sp.DT["Int64"],
                      long_value=self.bd_seq)
        p.metrics.add(name=sp.REBIRTH, timestamp=now, datatype=sp.DT["Boolean"],
                      boolean_value=False)
        stamp = sp.ms(latest.stamp_ns)
        for r in self.rows:
            m = p.metrics.add(name=r.path, alias=r.alias, datatype=r.dt, timestamp=stamp)
            value = latest.values.get(r.path)
            if value is None:
                m.is_null = True
            else:
                sp.set_value(m, r.dt, value)
        self.send(self.birth_topic, p.SerializeToString())
        self.seq = 1
        self.jseq, self.birth_tick = jnext, latest.tick
        self.pending.clear()
        self.born, self.want_birth, self.asked = True, False, False
        self.sent_ns = self.birth_ns = self.clock()
        self.births += 1

    def rebirth(self):
        """A new birth at the next poll (once the host is online, if one is
        set), a second after the last one at the earliest."""
        self.want_birth = self.asked = True

    def poll(self):
        if self.want_birth:
            self.try_birth()
        if not self.born:
            return
        changes, self.jseq, lost = self.core.journal.since(self.jseq)
        if lost:
            self._overrun(f"{lost} changes were overwritten in the journal before they "
                          "were read")
            return
        by_path, pending, birth_tick = self.by_path, self.pending, self.birth_tick
        modulus = self.core.modulus
        for c in changes:
            r = by_path.get(c.path)
            if r is None:
                continue
            if birth_tick is not None:
                d = (c.tick - birth_tick) % modulus
                if d == 0 or d > modulus // 2:
                    continue              # the birth has it
            m = sp.Metric(alias=r.alias, timestamp=sp.ms(c.stamp_ns))
            sp.set_value(m, r.dt, c.value)
            pending.append(m)
        self.birth_tick = None
        if len(pending) > MAX_PENDING:
            self._overrun(f"{len(pending)} changes waited for a slow link")
            return
        self._flush()

    def due(self):
        """When the changes held for the interval may go (monotonic ns), or None."""
        if not self.pending or self.sent_ns is None:
            return None
        return self.sent_ns + self.interval

    def _flush(self):
        pending = self.pending
        if not pending:
            return
        now = self.clock()
        if len(pending) < MAX_METRICS and now - self.sent_ns < self.interval:
            return
        while pending and self.backlog() < self.max_backlog:
            batch = pending[:MAX_METRICS]
            del pending[:MAX_METRICS]
            p = sp.Payload(timestamp=self.wall() // 1_000_000, seq=self.seq)
            p.metrics.extend(batch)
            self.send(self.data_topic, p.SerializeToString())
            self.seq = (self.seq + 1) % 256
            self.sent_ns = now

    def _overrun(self, why):
        self.overruns += 1
        self.log(f"quendal: mqtt: {why}; a new birth carries the current values")
        self.pending.clear()
        self.want_birth = True
        self.try_birth()

    # ---- what comes in -------------------------------------------------------------

    def on_state(self, data):
        """The primary host's STATE: {"online": true|false, "timestamp": ms}.
        One older than the newest seen is stale and ignored."""
        try:
            msg = json.loads(data)
            online, stamp = msg["online"], msg["timestamp"]
            if not isinstance(online, bool) or not isinstance(stamp, int) \
                    or isinstance(stamp, bool):
                raise ValueError
        except (ValueError, TypeError, KeyError, UnicodeDecodeError, RecursionError):
            self.log(f"quendal: mqtt: ignored a STATE of {self.primary_host} that is not "
                     '{"online": true|false, "timestamp": ms}: '
                     f"{_printable(data[:80])}")
            return
        if self.host_stamp is not None and stamp < self.host_stamp:
            return
        newer = self.host_stamp is None or stamp > self.host_stamp
        self.host_stamp = stamp
        if online:
            self.host_online = True
            if self.born and newer:
                self.rebirth()            # a host that came back: it has nothing of ours
            self.try_birth()
            return
        self.host_online = False
        if self.born:
            self.born = self.want_birth = False
            self.drop(self.farewell())

    def command(self, data, retained):
        """An NCMD: asks for a rebirth if it says so; returns the writes it
        holds as [(path, value)], or raises QuendalError saying why they are
        all refused (one bad metric refuses the command's writes)."""
        if retained:
            raise QuendalError("a retained command is refused: a command must be live "
                               "(publish it without retain)")
        if len(data) > MAX_COMMAND:
            raise QuendalError(f"payload of {len(data)} bytes is longer than {MAX_COMMAND}")
        p = sp.Payload()
        try:
            p.ParseFromString(data)
        except DecodeError:
            raise QuendalError("not a Sparkplug B payload") from None
        if len(p.metrics) > MAX_COMMAND_METRICS:
            raise QuendalError(f"{len(p.metrics)} metrics in one command; at most "
                               f"{MAX_COMMAND_METRICS}")
        writes, faults, rebirth = [], [], False
        for m in p.metrics:
            try:
                if m.HasField("name") and m.name == sp.REBIRTH:
                    if m.WhichOneof("value") != "boolean_value":
                        raise QuendalError(f"{sp.REBIRTH} takes a Boolean")
                    rebirth = rebirth or m.boolean_value
                    continue
                r = self._row(m)
                if not r.writable:
                    raise QuendalError(f"{r.path} is read-only over MQTT")
                try:
                    writes.append((r.path, sp.command_value(m, r.type)))
                except QuendalError as e:
                    raise QuendalError(f"{r.path}: {e}") from None
            except QuendalError as e:
                faults.append(str(e))
        if rebirth:
            self.rebirth()
        if faults:
            raise QuendalError("; ".join(faults[:5]) +
                               (f" (and {len(faults) - 5} more)" if len(faults) > 5 else ""))
        return writes

    def _row(self, m):
        by_alias = self.by_alias.get(m.alias) if m.HasField("alias") else None
        by_name = self.by_path.get(m.name) if m.HasField("name") else None
        if m.HasField("alias") and by_alias is None:
            raise QuendalError(f"alias {m.alias} is not a metric of this node")
        if m.HasField("name") and by_name is None:
            raise QuendalError(f"{_printable(m.name, 60)!r} is not a metric of this node")
        if by_alias and by_name and by_alias is not by_name:
            raise QuendalError(f"alias {m.alias} is {by_alias.path}, not {by_name.path}")
        row = by_alias or by_name
        if row is None:
            raise QuendalError("a metric with neither name nor alias")
        return row


class SparkplugFrontEnd(MqttFrontEnd):
    """MqttFrontEnd with format = "sparkplug": the same broker settings (url,
    TLS, credentials, map), the node's topics instead of the prefix's."""

    def __init__(self, core, settings, emit, env=None):
        env = os.environ if env is None else env
        self.core, self.emit = core, emit
        self.url = settings.get("mqtt", "url")
        self.scheme, self.host, self.port = parse_url(self.url)
        if settings.get("mqtt", "prefix") is not None:
            raise QuendalError("mqtt.prefix belongs to the JSON format; a Sparkplug B node's "
                               "topics are spBv1.0/<group>/.../<edge_node>")
        self.group = sp.check_id(settings.get("mqtt", "group", DEFAULT_GROUP), "group")
        edge_node = settings.get("mqtt", "edge_node")
        if edge_node is None:
            edge_node = core.plc_id or socket.gethostname()
        self.edge_node = sp.check_id(edge_node, "edge_node")
        primary = settings.get("mqtt", "primary_host")
        if primary is not None:
            sp.check_id(primary, "primary_host")
        self.map = mqtt_map.load(core.table, settings.get("mqtt", "map"))
        where = settings.get("mqtt", "map") or "the default MQTT map"
        for e in self.map.entries.values():
            if not e.publish or e.min_interval_ns is not None:
                key = "publish" if not e.publish else "min_interval"
                raise QuendalError(f"{where}: {e.path}: {key} has no meaning with "
                                   'format = "sparkplug" (every metric is in the birth and '
                                   "its data; [mqtt] min_interval spaces the data messages)")
        interval = mqtt_map.interval_ns(settings.get("mqtt", "min_interval", DEFAULT_INTERVAL),
                                        "mqtt.min_interval")
        self.client_id = settings.get("mqtt", "client_id") or \
            f"quendal-{self.group}-{self.edge_node}"
        user, password = credentials(settings, env)
        ca_file = settings.get("mqtt", "ca_file")
        if ca_file and self.scheme != "mqtts":
            raise QuendalError("mqtt.ca_file is set but the url is mqtt:// (no TLS); "
                               "use mqtts://")
        self.client = new_client(self.client_id, self.scheme, user, password, ca_file)
        self.client.on_message = self._paho_message
        self.link = Link(self.client, self.host, self.port, KEEPALIVE_S, self.where, emit,
                         BACKOFF_S, POLL_S)
        self._state_log = _LogLimit(emit)            # on the link's thread
        self.node = EdgeNode(core, node_rows(core.table, self.map), self.group,
                             self.edge_node, primary,
                             lambda topic, data: self.link.publish(topic, data, False, 0),
                             self.link.backlog, interval, self.link.drop,
                             lambda line: self._state_log(line))
        self.link.subscribe = [self.node.command_topic] + \
            ([self.node.state_topic] if primary else [])
        self.link.suffix = f" as Sparkplug B node {self.group}/{self.edge_node}"
        self.link.handover = Handover()
        self.link.on_connecting = self._set_will
        self.link.on_connect_sent = self.node.connect_sent
        self.link.on_connected = self.node.connected
        self.link.on_poll = self.node.poll
        self.link.next_poll = Pace(core.next_snapshot_ns, core.period_ns, POLL_S, self.node.due)
        self._writes = set()
        self._refused = _LogLimit(emit)              # on the loop
        # Off: NCMD is still subscribed for Rebirth, its writes are refused.
        self.writes = settings.get("mqtt", "writes", False)

    def _set_will(self):
        self.client.will_set(self.node.death_topic, self.node.will(), qos=1, retain=False)

    async def start(self):
        self.link.handover.loop = asyncio.get_running_loop()
        if metrics is not None:
            metrics.watch_mqtt(self.link)
        self.link.start()
        if not self.writes:
            self.emit(f"quendal: mqtt: writes in {self.node.command_topic} are off, Rebirth "
                      "still taken ([mqtt] writes = true takes them)", sys.stderr)
        return [f"mqtt connecting to {self.where}{self.link.suffix}"]

    async def stop(self):
        for task in list(self._writes):
            task.cancel()
        await asyncio.get_running_loop().run_in_executor(None, self.link.stop,
                                                         self.node.farewell())

    # ---- commands ------------------------------------------------------------------

    def _paho_message(self, client, userdata, msg):
        """On the link's thread: STATE and rebirth are the node's; writes go
        over to the loop."""
        node = self.node
        if msg.topic == node.state_topic:
            node.on_state(msg.payload)
            return
        if msg.topic != node.command_topic:
            return
        try:
            writes = node.command(msg.payload, bool(msg.retain))
            call = (self._write, writes) if writes else None
        except QuendalError as e:
            call = (self._refuse, str(e))
        if call:
            self.link.handover.put(*call)

    def _write(self, writes):
        try:
            if not self.writes:
                raise InputError("writes are off ([mqtt] writes = true takes them)")
            if self.core.latest is None:
                raise InputError("the PLC has not started yet; send it again")
            if len(self._writes) >= MAX_WRITES:
                raise InputError("too many writes waiting for the PLC; send it again")
            fut = self.core.write_fields(writes)
        except QuendalError as e:
            self._refuse(str(e))
            return
        task = asyncio.ensure_future(self._applied(fut))
        self._writes.add(task)
        task.add_done_callback(self._writes.discard)

    async def _applied(self, fut):
        try:
            await asyncio.wrap_future(fut)
        except QuendalError as e:
            self._refuse(str(e))

    def _refuse(self, reason):
        self._refused(f"quendal: mqtt: refused a command on {_printable(self.node.command_topic)}"
                      f": {_printable(reason, 300)}")

