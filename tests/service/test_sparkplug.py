"""The Sparkplug B edge node against a real broker (Debian's mosquitto on a
free loopback port), every message read by an independent decoder (npm's
sparkplug-payload): the birth's metrics and datatypes, the road of one event
as data stamped with its cycles, a one-cycle pulse, seq past 255, bdSeq
through a reconnection and the death on SIGKILL and on SIGTERM, rebirth on
request, commands written through the field layer under an operator's
force, refused commands, the primary host's STATE, and the starts that must
fail."""

import json
import os
import subprocess
import tempfile
import time
import unittest
import urllib.request

import mosquittoenv as mq
import serviceenv
import sparkplugenv as spenv
from quendal.rows import RowTable, load_rows
from quendal.service.mqtt import sparkplug as sp

GROUP, NODE = "plant", "0A1B"
TABLE = RowTable(load_rows(None))


def topic(kind):
    return f"spBv1.0/{GROUP}/{kind}/{NODE}"


def alias(path):
    return TABLE.find(path).index + 1


def bdseq(msg):
    return next(m["value"] for m in msg.metrics if m.get("name") == "bdSeq")


def is_kind(kind):
    return lambda m: m.topic == topic(kind)


def metrics_of(s):
    """The service's /metrics without labels: name -> value."""
    host, port, rest = s.listeners["http"]
    figures = serviceenv.Api(port, rest.split("token=", 1)[1]).metrics()
    return {name: v for (name, labels), v in figures.items() if not labels}


class SparkplugCase(unittest.TestCase):
    def setUp(self):
        spenv.need_decoder(self)
        tmp = tempfile.TemporaryDirectory(prefix="quendal-spb-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def config(self, extra="", variables=None, writes=True):
        lines = ['[mqtt]', 'format = "sparkplug"', f'group = "{GROUP}"',
                 f'writes = {str(writes).lower()}', extra]
        if variables:
            lines.append(f'map = "{self.write("map.toml", f"variables = [{variables}]")}"')
        return self.write("quendal.toml", "\n".join(lines) + "\n")

    def serve(self, broker, config, *args, **kw):
        s = self.enterContext(serviceenv.serve("--mqtt", broker.url, "--config", config,
                                               *args, **kw))
        self.connected(s)
        return s

    def connected(self, s, start=0):
        return s.wait_for(lambda l: l.startswith("mqtt connected to"), 15, start=start)

    def nth(self, dec, kind, n, timeout=10):
        """The n-th message of a kind (1 the first), once it has come."""
        dec.wait_for(lambda m: len(dec.of(kind)) >= n, timeout)
        return dec.of(kind)[n - 1]

    def ncmd(self, broker, *metrics, retain=False):
        mq.publish(broker, topic("NCMD"), spenv.command(*metrics), retain=retain)

    def data(self, dec, birth):
        """(path, value, timestamp) of every NDATA metric after birth, its
        aliases resolved with the birth's."""
        names = {m["alias"]: m["name"] for m in birth.metrics if "alias" in m}
        start = dec.messages.index(birth)
        return [(names[m["alias"]], m["value"], m["timestamp"])
                for msg in dec.of("NDATA", start) for m in msg.metrics]


class TestBirthAndData(SparkplugCase):
    def test_birth_holds_every_metric_with_its_datatype_and_current_value(self):
        broker = self.enterContext(mq.broker(self.dir))
        dec = self.enterContext(spenv.decoder(broker, "spBv1.0/#"))
        config = self.config(variables='{ path = "OUT_1" }, { path = "POWER_ON" }, '
                             '{ path = "TOF0.PT" }, { path = "TOF0.PHASE" }, '
                             '{ path = "IN_1", writable = true }')
        s = self.serve(broker, config)
        self.assertIn(f"mqtt connecting to {broker.url} as Sparkplug B node {GROUP}/{NODE}",
                      s.output())
        birth = dec.wait_for(is_kind("NBIRTH"))
        self.assertEqual([m.kind for m in dec.messages if m.kind][0], "NBIRTH")
        self.assertFalse(birth.retained)
        self.assertEqual(birth.seq, 0)
        by_name = {m["name"]: m for m in birth.metrics}
        self.assertEqual(len(by_name), 7)
        want = [  # name, datatype, alias, value field, value (None: checked below)
            ("bdSeq", "Int64", None, "longValue", 0),
            ("Node Control/Rebirth", "Boolean", None, "booleanValue", False),
            ("OUT_1", "UInt16", alias("OUT_1"), "intValue", None),
            ("POWER_ON", "Boolean", alias("POWER_ON"), "booleanValue", True),
            ("TOF0.PT", "Int64", alias("TOF0.PT"), "longValue", 2_000_000_000),
            ("TOF0.PHASE", "Int8", alias("TOF0.PHASE"), "intValue", None),
            ("IN_1", "UInt16", alias("IN_1"), "intValue", 0),
        ]
        fields = dict(zip((m["name"] for m in birth.metrics), birth.fields))
        for name, dt, al, field, value in want:
            with self.subTest(metric=name):
                m = by_name[name]
                self.assertEqual((m["type"], m.get("alias"), fields[name]), (dt, al, field))
                if value is not None:
                    self.assertEqual(m["value"], value)
        self.assertIn(by_name["OUT_1"]["value"], (0, 65535))     # the start-up pulse
        self.assertIn(by_name["TOF0.PHASE"]["value"], (0, 1, 2))
        aliases = [m["alias"] for m in birth.metrics if "alias" in m]
        self.assertEqual(len(set(aliases)), len(aliases))
        # The variables' values come from one cycle, no later than the birth.
        stamps = {by_name[p]["timestamp"] for p in ("OUT_1", "POWER_ON", "IN_1")}
        self.assertEqual(len(stamps), 1)
        self.assertLessEqual(stamps.pop(), birth.payload["timestamp"])
        self.assertLess(abs(birth.payload["timestamp"] - birth.received * 1000), 5000)

    def test_the_road_of_one_event_as_data_stamped_with_its_cycles(self):
        broker = self.enterContext(mq.broker(self.dir))
        dec = self.enterContext(spenv.decoder(broker, "spBv1.0/#"))
        config = self.config('min_interval = "50ms"',
                             '{ path = "OUT_1" }, { path = "IN_1", writable = true }, '
                             '{ path = "F_TRIG0.Q" }')
        # The stamps held to two seconds below are the cycles' own only where
        # the collector read them before the next cycle began; as root it
        # runs as a PLC is deployed, under SCHED_FIFO (at the normal policy
        # on a loaded machine a stamp may be an estimate, periods off).
        rt = ["--realtime", "80"] if hasattr(os, "geteuid") and os.geteuid() == 0 else []
        self.serve(broker, config, *rt, period="10ms")
        birth = dec.wait_for(is_kind("NBIRTH"))
        if {m["name"]: m["value"] for m in birth.metrics}["OUT_1"] != 0:
            dec.wait_for(lambda m: m.kind == "NDATA" and
                         any(x["alias"] == alias("OUT_1") for x in m.metrics), 10)
        # Written by a host: by name, then by alias, as NBIRTH named them.
        self.ncmd(broker, {"name": "IN_1", "datatype": sp.DT["UInt16"], "int_value": 40000})
        dec.wait_for(lambda m: m.kind == "NDATA" and any(
            x["alias"] == alias("IN_1") and x["value"] == 40000 for x in m.metrics))
        self.ncmd(broker, {"alias": alias("IN_1"), "int_value": 100})
        n = len(dec.messages)
        dec.wait_for(lambda m: m.kind == "NDATA" and any(
            x["alias"] == alias("OUT_1") and x["value"] == 0 for x in m.metrics), 10, start=n)

        road = self.data(dec, birth)
        out1 = [(v, t) for p, v, t in road if p == "OUT_1"]
        in1 = [(v, t) for p, v, t in road if p == "IN_1"]
        trig = [(v, t) for p, v, t in road if p == "F_TRIG0.Q" and t >= in1[-1][1]]
        self.assertEqual([v for v, _ in out1][-2:], [65535, 0])
        self.assertEqual([v for v, _ in in1], [40000, 100])
        self.assertEqual([v for v, _ in trig], [True, False])
        # 100 after 40000 starts the timer in the cycle IN_1 takes 100; OUT_1
        # falls two seconds on by the cycles' stamps, and F_TRIG0.Q is true
        # for that one 10 ms cycle.
        # (A cycle is never early; on a loaded machine one can be late.)
        (_, rise), (_, fall) = out1[-2:]
        self.assertEqual(rise, in1[1][1])
        self.assertEqual(trig[0][1], rise)
        self.assertGreaterEqual(fall - rise, 1999)
        self.assertLess(fall - rise, 2100)
        self.assertGreaterEqual(trig[1][1] - trig[0][1], 9)
        self.assertLess(trig[1][1] - trig[0][1], 100)
        # Data by alias only: no name, no datatype; each metric stamped.
        for msg in dec.of("NDATA"):
            self.assertFalse(msg.retained)
            for keys in msg.keys:
                self.assertEqual(keys, ["alias", "timestamp"])
        seqs = [m.seq for m in dec.messages[dec.messages.index(birth):] if m.kind == "NDATA"]
        self.assertEqual(seqs, list(range(1, len(seqs) + 1)))

    def test_seq_wraps_from_255_to_0(self):
        broker = self.enterContext(mq.broker(self.dir))
        dec = self.enterContext(spenv.decoder(broker, topic("+")))
        config = self.config('min_interval = "0ms"', '{ path = "TOF0.NOW" }')
        self.serve(broker, config)
        dec.wait_for(lambda m: m.kind == "NDATA" and len(dec.of("NDATA")) >= 300, 30)
        seqs = [m.seq for m in dec.messages if m.kind in ("NBIRTH", "NDATA")][:300]
        self.assertEqual(seqs, [n % 256 for n in range(300)])
        self.assertEqual(len(dec.of("NBIRTH")), 1)


class TestSession(SparkplugCase):
    def test_bdseq_through_a_reconnection_and_the_death_on_sigkill(self):
        broker = self.enterContext(mq.broker(self.dir))
        dec = self.enterContext(spenv.decoder(broker, topic("+")))
        s = self.serve(broker, self.config())
        self.assertEqual(bdseq(dec.wait_for(is_kind("NBIRTH"))), 0)
        # Another client with the node's client id takes the session over:
        # the broker says the node's will, and the node connects again.
        n = len(s.lines)
        subprocess.run(["mosquitto_pub", *broker.client_args(), "-i", f"quendal-{GROUP}-{NODE}",
                        "-t", "spb-test/takeover", "-m", "1"], check=True, timeout=10)
        s.wait_for(lambda l: "connection to" in l and "lost" in l, start=n)
        self.connected(s, start=n)
        birth = self.nth(dec, "NBIRTH", 2)
        self.assertEqual((bdseq(birth), birth.seq), (1, 0))
        self.assertEqual([bdseq(m) for m in dec.of("NDEATH")], [0])
        s.kill()
        death = self.nth(dec, "NDEATH", 2)
        self.assertFalse(death.retained)
        self.assertEqual([(m["name"], m["type"], m["value"]) for m in death.metrics],
                         [("bdSeq", "Int64", 1)])
        self.assertNotIn("seq", death.payload)
        self.assertEqual(len(dec.of("NBIRTH")), 2)

    def test_the_link_shows_on_metrics_down_and_up(self):
        """The alert on a lost broker reads quendal_mqtt_connected: an edge
        node shows it as the JSON format does."""
        broker = mq.Broker(self.dir)
        broker.port = mq.free_port()             # nothing listens there yet
        self.addCleanup(broker.stop)
        s = self.enterContext(serviceenv.serve("--mqtt", broker.url, "--config", self.config(),
                                               "--http", "127.0.0.1:0"))
        s.wait_for(lambda l: l.startswith(f"quendal: mqtt: cannot connect to {broker.url}"))
        self.assertEqual(metrics_of(s).get("quendal_mqtt_connected"), 0)
        broker.start()
        self.connected(s)
        serviceenv.wait_until(lambda: metrics_of(s).get("quendal_mqtt_connected") == 1, 10)
        shown = metrics_of(s)
        self.assertEqual(shown.get("quendal_mqtt_writes_waiting"), 0)
        self.assertIn("quendal_mqtt_reads_held_total", shown)

    def test_a_clean_stop_says_its_death(self):
        broker = self.enterContext(mq.broker(self.dir))
        dec = self.enterContext(spenv.decoder(broker, topic("+")))
        with serviceenv.serve("--mqtt", broker.url, "--config", self.config()) as s:
            self.connected(s)
            dec.wait_for(is_kind("NBIRTH"))
            self.assertEqual(s.stop(), 0)
        death = dec.wait_for(is_kind("NDEATH"))
        self.assertEqual(bdseq(death), 0)
        self.assertEqual(len(dec.of("NDEATH")), 1)

    def test_rebirth_on_request(self):
        broker = self.enterContext(mq.broker(self.dir))
        dec = self.enterContext(spenv.decoder(broker, topic("+")))
        self.serve(broker, self.config('min_interval = "10ms"'))
        first = dec.wait_for(is_kind("NBIRTH"))
        self.ncmd(broker, {"name": "Node Control/Rebirth", "boolean_value": False})
        self.ncmd(broker, {"name": "IN_2", "int_value": 3})          # a marker after it
        dec.wait_for(lambda m: m.kind == "NDATA" and
                     any(x["alias"] == alias("IN_2") for x in m.metrics))
        self.assertEqual(len(dec.of("NBIRTH")), 1)                   # false: nothing
        self.ncmd(broker, {"name": "Node Control/Rebirth", "datatype": sp.DT["Boolean"],
                           "boolean_value": True})
        again = dec.wait_for(lambda m: m.kind == "NBIRTH" and m is not first)
        self.assertEqual((again.seq, bdseq(again)), (0, 0))
        values = {m["name"]: m["value"] for m in again.metrics}
        self.assertEqual(values["IN_2"], 3)
        self.ncmd(broker, {"name": "IN_2", "int_value": 4})
        after = dec.wait_for(lambda m: m.kind == "NDATA" and
                             dec.messages.index(m) > dec.messages.index(again))
        self.assertEqual(after.seq, 1)


class TestCommands(SparkplugCase):
    def test_writes_off_refuses_every_write_and_still_takes_rebirth(self):
        broker = self.enterContext(mq.broker(self.dir))
        dec = self.enterContext(spenv.decoder(broker, topic("+")))
        s = self.serve(broker, self.config('min_interval = "10ms"', writes=False))
        self.assertIn(f"quendal: mqtt: writes in {topic('NCMD')} are off", s.output())
        first = dec.wait_for(is_kind("NBIRTH"))
        self.ncmd(broker, {"name": "IN_2", "int_value": 3})
        s.wait_for(lambda l: "refused a command" in l and "writes are off" in l)
        # A write and a rebirth in one command: the rebirth is taken, the write not.
        self.ncmd(broker, {"name": "IN_2", "int_value": 4},
                  {"name": "Node Control/Rebirth", "boolean_value": True})
        again = dec.wait_for(lambda m: m.kind == "NBIRTH" and m is not first)
        self.assertEqual({m["name"]: m["value"] for m in again.metrics}["IN_2"], 0)
        self.assertEqual(len([l for l in s.lines if "writes are off" in l and
                              "refused a command" in l]), 2)
        self.assertFalse([m for m in dec.of("NDATA")
                          if any(x.get("alias") == alias("IN_2") for x in m.metrics)])

    def test_refused_commands_are_logged_and_never_applied(self):
        broker = self.enterContext(mq.broker(self.dir))
        dec = self.enterContext(spenv.decoder(broker, topic("+")))
        # A command the broker kept from before: stale, refused.
        self.ncmd(broker, {"name": "IN_2", "int_value": 5}, retain=True)
        self.addCleanup(mq.publish, broker, topic("NCMD"), b"", retain=True)
        s = self.serve(broker, self.config('min_interval = "10ms"'))
        s.wait_for(lambda l: "refused a command" in l and "retained command" in l)
        birth = dec.wait_for(is_kind("NBIRTH"))
        cases = [  # metrics of the command (or raw bytes), what the log line says
            ([{"name": "OUT_1", "int_value": 100}], "OUT_1 is read-only over MQTT"),
            ([{"alias": 999, "int_value": 1}], "alias 999 is not a metric of this node"),
            ([{"name": "IN_9", "int_value": 1}], "'IN_9' is not a metric of this node"),
            ([{"alias": alias("IN_1"), "name": "IN_2", "int_value": 1}],
             f"alias {alias('IN_1')} is IN_1, not IN_2"),
            ([{"int_value": 1}], "neither name nor alias"),
            ([{"name": "IN_1", "int_value": 70000}], "out of range"),
            ([{"name": "IN_1", "long_value": 2**64 - 1}], "out of range"),
            ([{"name": "IN_1", "string_value": "abc"}], "is not a number"),
            ([{"name": "IN_1", "boolean_value": True}], "not BOOL"),
            ([{"name": "IN_1", "float_value": 1.5}], "whole number"),
            ([{"name": "IN_1", "bytes_value": b"\x01"}], "a bytes value cannot be written"),
            ([{"name": "IN_1", "is_null": True}], "IN_1: null"),
            ([{"name": "IN_1"}], "IN_1: no value"),
            ([{"name": "IN_1", "int_value": 5}, {"name": "OUT_1", "int_value": 5}],
             "OUT_1 is read-only"),                      # one bad: none applied
            ([{"name": "Node Control/Rebirth", "int_value": 1}], "takes a Boolean"),
            (b"\xff\xff\xff\xff", "not a Sparkplug B payload"),
            (b"\x01" * 70000, "longer than 65536"),
        ]
        for metrics, says in cases:
            with self.subTest(says=says):
                n = len(s.lines)
                if isinstance(metrics, bytes):
                    mq.publish(broker, topic("NCMD"), metrics)
                else:
                    self.ncmd(broker, *metrics)
                line = s.wait_for(lambda l: "refused a command" in l, start=n)
                self.assertTrue(line.startswith(
                    f"quendal: mqtt: refused a command on {topic('NCMD')}: "), line)
                self.assertIn(says, line)
        # Still serving; one command's writes come into force in one cycle.
        self.ncmd(broker, {"name": "IN_1", "int_value": 7}, {"name": "IN_2", "int_value": 8})
        dec.wait_for(lambda m: m.kind == "NDATA" and
                     any(x["alias"] == alias("IN_2") for x in m.metrics))
        time.sleep(0.3)
        road = [(p, v, t) for p, v, t in self.data(dec, birth) if p.startswith("IN_")]
        self.assertEqual(sorted((p, v) for p, v, _ in road), [("IN_1", 7), ("IN_2", 8)])
        self.assertEqual(road[0][2], road[1][2])
        self.assertNotIn(("OUT_1", 100), [(p, v) for p, v, _ in self.data(dec, birth)])
        self.assertEqual(len(dec.of("NBIRTH")), 1)

    def test_an_operators_force_stands_over_commands(self):
        broker = self.enterContext(mq.broker(self.dir))
        dec = self.enterContext(spenv.decoder(broker, topic("+")))
        s = self.serve(broker, self.config('min_interval = "10ms"'), "--http", "127.0.0.1:0",
                       env={"QUENDAL_TOKEN": "spb-test-token-0123456789"})
        birth = dec.wait_for(is_kind("NBIRTH"))
        port = s.port("http")

        def post(path, body):
            req = urllib.request.Request(f"http://127.0.0.1:{port}{path}",
                                         data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json",
                                                  "Authorization": "Bearer "
                                                  "spb-test-token-0123456789"})
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status
        self.assertEqual(post("/api/force", {"path": "IN_1", "value": 7}), 200)
        dec.wait_for(lambda m: m.kind == "NDATA" and
                     any(x["alias"] == alias("IN_1") and x["value"] == 7 for x in m.metrics))
        self.ncmd(broker, {"name": "IN_1", "int_value": 40000})
        self.ncmd(broker, {"name": "IN_2", "int_value": 1})           # a marker after it
        dec.wait_for(lambda m: m.kind == "NDATA" and
                     any(x["alias"] == alias("IN_2") for x in m.metrics))
        time.sleep(0.2)
        self.assertEqual([v for p, v, _ in self.data(dec, birth) if p == "IN_1"], [7])
        self.assertEqual(post("/api/release", {"path": "IN_1"}), 200)
        dec.wait_for(lambda m: m.kind == "NDATA" and any(
            x["alias"] == alias("IN_1") and x["value"] == 40000 for x in m.metrics))
        self.assertEqual([v for p, v, _ in self.data(dec, birth) if p == "IN_1"], [7, 40000])


class TestPrimaryHost(SparkplugCase):
    def test_births_wait_for_the_host_and_follow_its_state(self):
        broker = self.enterContext(mq.broker(self.dir))
        state = "spBv1.0/STATE/scada"
        self.addCleanup(mq.publish, broker, state, b"", retain=True)
        dec = self.enterContext(spenv.decoder(broker, topic("+")))
        s = self.serve(broker, self.config('primary_host = "scada"'))
        mq.publish(broker, state, b"ONLINE")                     # the old form: not ours
        s.wait_for(lambda l: "ignored a STATE of scada" in l)
        # One nested past any parser's depth is ignored the same, the link kept.
        n = len(s.lines)
        mq.publish(broker, state, b"[" * 100000)
        s.wait_for(lambda l: "ignored a STATE of scada" in l, start=n)
        self.assertFalse([l for l in s.lines[n:] if "reconnecting" in l], s.output())
        time.sleep(0.5)
        self.assertEqual(dec.of("NBIRTH"), [])
        mq.publish(broker, state, spenv.state(True, 1000), retain=True)
        self.assertEqual(bdseq(dec.wait_for(is_kind("NBIRTH"))), 0)
        # Offline: the node says its death, connects again, and waits.
        n = len(s.lines)
        mq.publish(broker, state, spenv.state(False, 1000), retain=True)
        self.assertEqual(bdseq(dec.wait_for(is_kind("NDEATH"))), 0)
        self.connected(s, start=n)
        mq.publish(broker, state, spenv.state(True, 999))        # older: stale
        time.sleep(0.5)
        self.assertEqual(len(dec.of("NBIRTH")), 1)
        mq.publish(broker, state, spenv.state(True, 2000), retain=True)
        second = self.nth(dec, "NBIRTH", 2)
        self.assertEqual((bdseq(second), second.seq), (1, 0))
        # The host came back without our seeing it go: a new birth for it.
        mq.publish(broker, state, spenv.state(True, 3000), retain=True)
        third = self.nth(dec, "NBIRTH", 3)
        self.assertEqual(bdseq(third), 1)
        self.assertEqual(len(dec.of("NDEATH")), 1)


class TestStartErrors(SparkplugCase):
    def test_settings_that_stop_the_start(self):
        cases = [  # [mqtt] lines, map variables, what the one line says
            ('format = "xml"', None, "mqtt.format 'xml'"),
            ('format = "sparkplug"\ngroup = "a/b"', None, "mqtt.group 'a/b'"),
            ('format = "sparkplug"\ngroup = ""', None, "mqtt.group ''"),
            ('format = "sparkplug"\nedge_node = "n+1"', None, "mqtt.edge_node 'n+1'"),
            ('format = "sparkplug"\nedge_node = ""', None, "mqtt.edge_node ''"),
            ('format = "sparkplug"\nprimary_host = "#"', None, "mqtt.primary_host '#'"),
            ('group = "plant"', None, "mqtt.group is a Sparkplug B setting"),
            ('primary_host = "scada"', None, "mqtt.primary_host is a Sparkplug B setting"),
            ('format = "sparkplug"\nprefix = "plant/"', None, "mqtt.prefix belongs to the JSON"),
            ('format = "sparkplug"', '{ path = "IN_1", publish = false, writable = true }',
             "IN_1: publish has no meaning"),
            ('format = "sparkplug"', '{ path = "IN_1", min_interval = "1s" }',
             "IN_1: min_interval has no meaning"),
            ('format = "sparkplug"\nmin_interval = "soon"', None, "does not parse"),
            ('format = "sparkplug"', '{ path = "IN_9" }', "unknown variable 'IN_9'"),
        ]
        for i, (section, variables, says) in enumerate(cases):
            with self.subTest(section=section, variables=variables):
                text = f"[mqtt]\n{section}\n"
                if variables:
                    text += f'map = "{self.write(f"m{i}.toml", f"variables = [{variables}]")}"\n'
                config = self.write(f"bad{i}.toml", text)
                r = serviceenv.run_serve("--lib", serviceenv.lib_path(), "--period", "1ms",
                                         "--plc-id", "0A1B", "--workdir",
                                         os.path.join(self.dir, "w"), "--config", config,
                                         "--mqtt", "mqtt://127.0.0.1:9")
                out = (r.stdout + r.stderr).strip()
                self.assertEqual(r.returncode, 2, out)
                self.assertEqual(len(out.splitlines()), 1, out)
                self.assertTrue(out.startswith("quendal: "), out)
                self.assertIn(says, out)


if __name__ == "__main__":
    unittest.main()
