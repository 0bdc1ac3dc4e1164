"""The MQTT front-end against a real broker (Debian's mosquitto, started here
on a free loopback port) with its own clients mosquitto_sub and mosquitto_pub:
values published on change in order, writes through set, refused writes,
the last will, a broker that goes away and comes back, a password and TLS,
and the starts that must fail."""

import json
import os
import signal
import tempfile
import time
import unittest
import urllib.request

import mosquittoenv as mq
import serviceenv

PREFIX = "quendal/0A1B/"
SIX = ("OUT_1", "OUT_2", "POWER_ON", "IDLE", "IN_1", "IN_2")


def values(messages):
    return [json.loads(m.payload)["value"] for m in messages]


def is_value(topic, value):
    def pred(m):
        return m.topic == PREFIX + topic and json.loads(m.payload)["value"] == value
    return pred


def write_config(workdir, text, name="quendal.toml"):
    path = os.path.join(workdir, name)
    with open(path, "w") as f:
        f.write(text)
    return path


class MqttCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="quendal-mqtt-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def enter(self, cm):
        return self.enterContext(cm)

    def serve(self, *args, **kw):
        s = self.enter(serviceenv.serve(*args, **kw))
        return s

    def connected(self, s, start=0):
        return s.wait_for(lambda l: l.startswith("mqtt connected to"), 15, start=start)

    def writes_on(self, extra=""):
        """A config taking writes on set/ ([mqtt] writes is off unless set)."""
        return write_config(self.dir, f"[mqtt]\nwrites = true\n{extra}", "writes.toml")


# The stamps this test holds to the program's two seconds are the cycles'
# own only where the collector read them before the next cycle began; one
# at the normal policy on a loaded machine (ctest -j beside it) may come
# later and give an estimate, a few periods off (seen: 1996 ms).  As root
# the cycle and the collector run as a 1 ms PLC is deployed, under
# SCHED_FIFO, where the collector looks just after each hand-over.
REALTIME = ["--realtime", "80"] if hasattr(os, "geteuid") and os.geteuid() == 0 else []


class TestValuesAndWrites(MqttCase):
    def test_start_up_pulse_and_the_road_of_one_event_in_order(self):
        broker = self.enter(mq.broker(self.dir))
        sub = self.enter(mq.subscriber(broker, PREFIX + "#"))
        s = self.serve("--mqtt", broker.url, "--config", self.writes_on(), *REALTIME)
        self.assertIn(f"mqtt connecting to {broker.url} as {PREFIX}", s.output())
        self.connected(s)
        status = json.loads(sub.wait_for(lambda m: m.topic == PREFIX + "status").payload)
        self.assertEqual((status["status"], status["period_ns"], status["plc_id"]),
                         ("online", 1_000_000, "0A1B"))
        self.assertRegex(status["version"], r"^\d+\.\d+")
        # The start-up pulse: both outputs at 16#FFFF, back to 0 two seconds on.
        sub.wait_for(is_value("OUT_1", 0), 10)
        sub.wait_for(is_value("OUT_2", 0), 10)
        mq.publish(broker, PREFIX + "set/IN_1", b"40000")
        sub.wait_for(is_value("IN_1", 40000))
        mq.publish(broker, PREFIX + "set/IN_1", b"100")
        n = len(sub.messages)
        sub.wait_for(is_value("OUT_1", 65535), start=n)
        sub.wait_for(is_value("OUT_1", 0), 10, start=n)

        out1, in1 = sub.on(PREFIX + "OUT_1"), sub.on(PREFIX + "IN_1")
        self.assertEqual(values(out1), [65535, 0, 65535, 0])
        self.assertEqual(values(in1), [0, 40000, 100])
        self.assertEqual(values(sub.on(PREFIX + "POWER_ON")), [True])
        p = [json.loads(m.payload) for m in out1]
        q = [json.loads(m.payload) for m in in1]
        for seq in (p, q):          # one cycle's stamp per tick, both rising
            self.assertEqual(sorted(x["tick"] for x in seq), [x["tick"] for x in seq])
            self.assertEqual(sorted(x["stamp_ns"] for x in seq), [x["stamp_ns"] for x in seq])
        # 100 below the limit after 40000 above it: OUT_1 rises in that very
        # cycle and falls two seconds later (by the cycles' clock: a loaded
        # machine may drop a few 1 ms cycles, not stretch the time).
        self.assertEqual(p[2]["tick"], q[2]["tick"])
        for rise, fall in ((p[0], p[1]), (p[2], p[3])):
            self.assertAlmostEqual((fall["stamp_ns"] - rise["stamp_ns"]) / 1e6, 2000, delta=2)
            self.assertLessEqual(fall["tick"] - rise["tick"], 2002)

        # Retained: a newcomer is told the current value of all six at once.
        late = self.enter(mq.subscriber(broker, PREFIX + "+"))
        for path, want in zip(SIX, (0, 0, True, True, 100, 0)):
            m = late.wait_for(lambda m, t=PREFIX + path: m.topic == t)
            self.assertTrue(m.retained, path)
            self.assertEqual(json.loads(m.payload)["value"], want, path)

        # The audit trail names the broker the writes came through.
        import sqlite3
        db = sqlite3.connect(f"file:{os.path.join(s.workdir, 'audit.sqlite')}?mode=ro", uri=True)
        try:
            writes = serviceenv.wait_until(lambda: db.execute(
                "SELECT who, path, before, after, outcome FROM audit WHERE action = 'write' "
                "ORDER BY id").fetchall() if len(db.execute(
                    "SELECT id FROM audit WHERE action = 'write'").fetchall()) >= 2 else None)
        finally:
            db.close()
        self.assertEqual(writes, [(f"mqtt {broker.url}", "IN_1", None, "40000", "applied"),
                                  (f"mqtt {broker.url}", "IN_1", "40000", "100", "applied")])

    def test_refused_writes_are_answered_logged_and_never_applied(self):
        broker = self.enter(mq.broker(self.dir))
        sub = self.enter(mq.subscriber(broker, PREFIX + "#"))
        # A write the broker kept from before: stale, refused when it is
        # handed over at the subscription (a live one comes unflagged).
        mq.publish(broker, PREFIX + "set/IN_2", b"5", retain=True)
        self.addCleanup(mq.publish, broker, PREFIX + "set/IN_2", b"", retain=True)
        s = self.serve("--mqtt", broker.url, "--config", self.writes_on())
        self.connected(s)
        stale = json.loads(sub.wait_for(lambda m: m.topic == PREFIX + "error").payload)
        self.assertEqual(stale["topic"], PREFIX + "set/IN_2")
        self.assertIn("retained write is refused", stale["error"])
        sub.wait_for(is_value("IN_1", 0))
        cases = [  # topic under the prefix, payload, what the answer says
            ("set/IN_9", b"1", "'IN_9' is not a variable of the MQTT map"),
            ("set/TOF0.PT", b"1", "'TOF0.PT' is not a variable of the MQTT map"),
            ("set/IN_1/x", b"1", "'IN_1/x' is not a variable"),
            ("set/OUT_1", b"100", "OUT_1 is read-only over MQTT"),
            ("set/POWER_ON", b"false", "POWER_ON is read-only"),
            ("set/IN_1", b"70000", "out of range"),
            ("set/IN_1", b"-1", "out of range"),
            ("set/IN_1", b'"16#10000"', "out of range"),
            ("set/IN_1", b"1.5", "whole number"),
            ("set/IN_1", b"true", "not BOOL"),
            ("set/IN_1", b"abc", "not JSON"),
            ("set/IN_1", b"NaN", "not JSON"),
            ("set/IN_1", b"", "not JSON"),
            ("set/IN_1", b"\xff\xfe1", "not UTF-8"),
            ("set/IN_1", b'{"v": 5}', 'no "value"'),
            ("set/IN_1", b"[5]", "no single value"),
            ("set/IN_1", b"null", "no single value"),
            ("set/IN_1", b"1" * 300, "longer than"),
        ]
        for suffix, data, says in cases:
            with self.subTest(topic=suffix, payload=data[:20]):
                n = len(sub.messages)
                mq.publish(broker, PREFIX + suffix, data)
                m = sub.wait_for(lambda m: m.topic == PREFIX + "error", start=n)
                answer = json.loads(m.payload)
                self.assertEqual(answer["topic"], PREFIX + suffix)
                self.assertIn(says, answer["error"])
                self.assertFalse(m.retained)
                s.wait_for(lambda l, t=PREFIX + suffix: l.startswith(f"quendal: mqtt: refused {t}:"))
        # Still serving, and nothing refused reached the PLC.
        mq.publish(broker, PREFIX + "set/IN_1", b'{"value": 7}')
        mq.publish(broker, PREFIX + "set/IN_2", b'"16#0010"')
        sub.wait_for(is_value("IN_1", 7))
        sub.wait_for(is_value("IN_2", 16))
        self.assertEqual(values(sub.on(PREFIX + "IN_1")), [0, 7])
        self.assertEqual(values(sub.on(PREFIX + "IN_2")), [0, 16])
        self.assertEqual(values(sub.on(PREFIX + "OUT_1")), [65535])
        self.assertEqual(len(sub.on(PREFIX + "error")), len(cases) + 1)

    def test_rate_limit_sends_the_latest_value_when_the_interval_ends(self):
        broker = self.enter(mq.broker(self.dir))
        mapfile = write_config(self.dir, """
variables = [
  { path = "TOF0.NOW" },
  { path = "IN_1", writable = true, min_interval = "1s" },
]
""", "map.toml")
        config = self.writes_on(f'map = "{mapfile}"\nmin_interval = "200ms"\n')
        sub = self.enter(mq.subscriber(broker, PREFIX + "#"))
        s = self.serve("--mqtt", broker.url, "--config", config)
        self.connected(s)
        sub.wait_for(is_value("IN_1", 0))
        time.sleep(1.2)                          # IN_1's interval is over
        for v in (b"1", b"2", b"3"):
            mq.publish(broker, PREFIX + "set/IN_1", v)
        three = sub.wait_for(is_value("IN_1", 3), 5)
        in1 = sub.on(PREFIX + "IN_1")
        self.assertEqual(values(in1), [0, 1, 3])       # 2 was overtaken, 3 not dropped
        self.assertGreater(three.received - in1[1].received, 0.9)
        # TOF0.NOW changes every cycle: one message per 200 ms, not per cycle.
        msgs = sub.on(PREFIX + "TOF0.NOW")
        now = [json.loads(m.payload) for m in msgs]
        span = msgs[-1].received - msgs[0].received
        self.assertGreaterEqual(len(msgs), 5)
        self.assertLessEqual(len(msgs) - 1, span / 0.2 + 1)
        gaps = [(b["stamp_ns"] - a["stamp_ns"]) / 1e6 for a, b in zip(now, now[1:])]
        self.assertGreaterEqual(min(gaps), 100, gaps)      # the reader may lag a little
        self.assertEqual(sub.on(PREFIX + "OUT_1"), [])             # not in this map


class TestConnection(MqttCase):
    def test_status_says_offline_when_the_service_ends(self):
        for how, reason in ((signal.SIGKILL, "connection lost"), (signal.SIGTERM, "stopped")):
            with self.subTest(signal=how.name):
                broker = self.enter(mq.broker(self.dir))
                sub = self.enter(mq.subscriber(broker, PREFIX + "status"))
                with serviceenv.serve("--mqtt", broker.url) as s:
                    self.connected(s)
                    sub.wait_for(lambda m: b'"online"' in m.payload)
                    if how == signal.SIGKILL:
                        s.kill()
                    else:
                        self.assertEqual(s.stop(), 0)
                    m = sub.wait_for(lambda m: b'"offline"' in m.payload, 10)
                self.assertEqual(json.loads(m.payload), {"status": "offline", "reason": reason})
                late = self.enter(mq.subscriber(broker, PREFIX + "status"))
                self.assertIn(b'"offline"', late.wait_for(lambda m: m.retained).payload)
                broker.stop()

    def test_broker_down_at_start_then_restarted_values_published_again(self):
        broker = mq.Broker(self.dir)
        broker.port = mq.free_port()             # nothing listens there yet
        self.addCleanup(broker.stop)
        s = self.serve("--mqtt", broker.url, "--http", "127.0.0.1:0")   # ready all the same
        s.wait_for(lambda l: l.startswith(f"quendal: mqtt: cannot connect to {broker.url}"))
        self.assertEqual(self.link_figure(s), 0)
        broker.start()
        self.connected(s)
        serviceenv.wait_until(lambda: self.link_figure(s) == 1, 10)
        with mq.subscriber(broker, PREFIX + "OUT_1") as sub:
            sub.wait_for(is_value("OUT_1", 0), 10)          # the start-up pulse is over
        first = self.first_values(broker)
        broker.stop()
        s.wait_for(lambda l: "connection to" in l and "lost" in l)
        self.assertEqual(self.link_figure(s), 0)
        time.sleep(1.0)
        self.assertIsNone(s.proc.poll())
        n = len(s.lines)
        broker.start()                           # same port; it kept nothing
        self.connected(s, start=n)
        serviceenv.wait_until(lambda: self.link_figure(s) == 1, 10)
        again = self.first_values(broker)
        self.assertEqual({p: v["value"] for p, v in again.items()},
                         {p: v["value"] for p, v in first.items()})
        for path in SIX:                         # the current cycle, which ran on
            self.assertGreater(again[path]["tick"], first[path]["tick"] + 500, path)
        self.assertEqual(s.stop(), 0)

    def link_figure(self, s):
        """quendal_mqtt_connected in the service's /metrics (None: not there)."""
        host, port, rest = s.listeners["http"]
        req = urllib.request.Request(f"http://{host}:{port}/metrics", headers={
            "Authorization": f"Bearer {rest.split('token=', 1)[1]}"})
        with urllib.request.urlopen(req, timeout=5) as r:
            text = r.read().decode()
        for line in text.splitlines():
            if line.startswith("quendal_mqtt_connected "):
                return float(line.split()[1])
        return None

    def first_values(self, broker):
        """The retained value of each of the six, once all are there."""
        with mq.subscriber(broker, PREFIX + "+") as sub:
            sub.wait_for(lambda m: b'"online"' in m.payload)
            out = {}
            for path in SIX:
                m = sub.wait_for(lambda m, t=PREFIX + path: m.topic == t)
                self.assertTrue(m.retained)
                out[path] = json.loads(m.payload)
            return out

    def test_password_protected_broker(self):
        user, good = "plc7", "Wq7-secret-xyzzy"
        broker = self.enter(mq.broker(self.dir, password_file=mq.password_file(
            self.dir, user, good)))
        cases = [  # [mqtt] keys in the config file, environment, connects
            ({"username": user}, {"QUENDAL_MQTT_PASSWORD": good}, True),
            ({}, {"QUENDAL_MQTT_USERNAME": user, "QUENDAL_MQTT_PASSWORD": good}, True),
            ({"username": user, "password": good}, {}, True),
            ({}, {"QUENDAL_MQTT_USERNAME": user, "QUENDAL_MQTT_PASSWORD": "Wrong-pw-1234"},
             False),
            ({}, {}, False),
        ]
        for i, (keys, env, ok) in enumerate(cases):
            with self.subTest(config=sorted(keys), env=sorted(env)):
                text = "[mqtt]\n" + "".join(f'{k} = "{v}"\n' for k, v in keys.items())
                config = write_config(self.dir, text, f"c{i}.toml")
                env = {"QUENDAL_MQTT_USERNAME": "", "QUENDAL_MQTT_PASSWORD": "", **env}
                with serviceenv.serve("--mqtt", broker.url, "--config", config,
                                      env=env) as s:
                    if ok:
                        self.connected(s)
                        with mq.subscriber(broker, PREFIX + "OUT_1", user=user,
                                           password=good) as sub:
                            sub.wait_for(lambda m: m.retained)
                    else:
                        s.wait_for(lambda l: "refused the connection" in l and
                                   "not authori" in l)
                        self.assertNotIn("mqtt connected", s.output())
                    self.assertEqual(s.stop(), 0)
                    out = s.output()
                for secret in (good, "Wrong-pw-1234"):
                    self.assertNotIn(secret, out)

    def test_tls_with_a_ca_file(self):
        tls = mq.tls_files(self.dir)
        other_ca = mq.tls_files(self.dir, "other")[0]
        broker = self.enter(mq.broker(self.dir, tls=tls))
        for ca, ok in ((tls[0], True), (other_ca, False)):
            with self.subTest(ca=os.path.basename(ca)):
                config = write_config(self.dir, f'[mqtt]\nca_file = "{ca}"\n')
                with serviceenv.serve("--mqtt", broker.url, "--config", config) as s:
                    self.assertTrue(broker.url.startswith("mqtts://"))
                    if ok:
                        self.connected(s)
                        with mq.subscriber(broker, PREFIX + "POWER_ON") as sub:
                            self.assertEqual(values([sub.wait_for(lambda m: m.retained)]),
                                             [True])
                    else:
                        s.wait_for(lambda l: "cannot connect" in l and "certificate" in l)
                        self.assertNotIn("mqtt connected", s.output())


class TestStartErrors(MqttCase):
    def test_a_malformed_url_map_or_setting_stops_the_start(self):
        bad_map = {
            "unknown.toml": ('[[variables]]\npath = "IN_9"\n', "unknown variable 'IN_9'"),
            "twice.toml": ('[[variables]]\npath = "IN_1"\n[[variables]]\npath = "IN_1"\n',
                           "IN_1 is listed twice"),
            "key.toml": ('[[variables]]\npath = "IN_1"\nwriteable = true\n',
                         "unknown key 'writeable'"),
            "type.toml": ('[[variables]]\npath = "IN_1"\nwritable = "yes"\n',
                          "writable must be true or false"),
            "empty.toml": ("", "no variables listed"),
            "nopath.toml": ("[[variables]]\nwritable = true\n", "no path"),
            "neither.toml": ('[[variables]]\npath = "IN_1"\npublish = false\n',
                             "neither published nor writable"),
            "interval.toml": ('[[variables]]\npath = "IN_1"\nmin_interval = "soon"\n',
                              "does not parse"),
            "toml.toml": ("[[variables]\n", "not valid TOML"),
            "text.toml": ('variables = ["IN_1"]\n', "must be a table with a path"),
            "other.toml": ('variables = [{ path = "IN_1" }]\nholding_registers = []\n',
                           "unknown key 'holding_registers'"),
            "int.toml": ('variables = [{ path = "IN_1", writable = 1 }]\n',
                            "writable must be true or false"),
        }
        url = "mqtt://127.0.0.1:9"
        cases = [  # the [mqtt] section, flags, what the one line says
            ("", ["--mqtt", "http://127.0.0.1:1883"], "mqtt:// or mqtts://"),
            ("", ["--mqtt", "mqtt://127.0.0.1:99999"], "out of range"),
            ("", ["--mqtt", "mqtt://127.0.0.1:0"], "port 0"),
            ("", ["--mqtt", "mqtt://:1883"], "no host"),
            ("", ["--mqtt", "mqtt://127.0.0.1:1883/plant"], "only mqtt[s]://HOST[:PORT]"),
            ("", ["--mqtt", "mqtt://op:Hidden-77@127.0.0.1:1883"], "in the URL is refused"),
            ('prefix = "plant/#/"', ["--mqtt", url], "mqtt prefix"),
            ('prefix = "$SYS/q/"', ["--mqtt", url], "mqtt prefix"),
            ('min_interval = "fast"', ["--mqtt", url], "does not parse"),
            ('writes = "yes"', ["--mqtt", url], "writes must be true or false"),
            ('password = "Hidden-77"', ["--mqtt", url], "a password without a user name"),
            (f'ca_file = "{self.dir}/none.crt"', ["--mqtt", url], "no TLS"),
            (f'ca_file = "{self.dir}/none.crt"', ["--mqtt", "mqtts://127.0.0.1:9"],
             "none.crt"),
            (f'ca_file = "{self.dir}/fifo.crt"', ["--mqtt", "mqtts://127.0.0.1:9"],
             "fifo.crt: not a regular file"),
        ] + [(f'map = "{self.dir}/{name}"', ["--mqtt", url], says)
             for name, (_, says) in bad_map.items()]
        for name, (text, _) in bad_map.items():
            write_config(self.dir, text, name)
        os.mkfifo(os.path.join(self.dir, "fifo.crt"))   # OpenSSL's open would wait on it
        for i, (section, flags, says) in enumerate(cases):
            with self.subTest(section=section, flags=flags):
                config = write_config(self.dir, f"[mqtt]\n{section}\n", f"bad{i}.toml")
                r = serviceenv.run_serve("--lib", serviceenv.lib_path(), "--period", "1ms",
                                         "--plc-id", "0A1B", "--workdir",
                                         os.path.join(self.dir, "w"), "--config", config,
                                         *flags)
                out = (r.stdout + r.stderr).strip()
                self.assertEqual(r.returncode, 2, out)
                self.assertEqual(len(out.splitlines()), 1, out)
                self.assertTrue(out.startswith("quendal: "), out)
                self.assertIn(says, out)
                self.assertNotIn("Hidden-77", out)
                self.assertNotIn("ready", out)


if __name__ == "__main__":
    unittest.main()
