"""Who may write over MQTT.  With [mqtt] writes off the service does not
subscribe to set/, so a publish there changes nothing; and against a
mosquitto that enforces the password file and the ACL file of docs/mqtt.md
(read from there, so the docs show what ran), a write by the writing
account is applied and one by the read-only account is dropped by the
broker."""

import os
import re
import sqlite3
import tempfile
import time
import unittest
import urllib.parse

import mosquittoenv as mq
import serviceenv

PREFIX = "quendal/0A1B/"
CLIENT_ID = "quendal-0A1B"                  # the service's, from the prefix
OFF_LINE = ("quendal: mqtt: writes on quendal/0A1B/set/ are off "
            "([mqtt] writes = true takes them)")
DOCS = os.path.join(serviceenv.SOURCE, "docs", "mqtt.md")
# The test's own observer, which also publishes the subscriber's probe.
WATCH = "\nuser watch\ntopic readwrite #\n"


def docs_acl():
    """The ACL file given under "Who may write" in docs/mqtt.md."""
    with open(DOCS) as f:
        text = f.read()
    section = text.split("## Who may write", 1)[1].split("\n## ", 1)[0]
    m = re.search(r"```\n(# /etc/mosquitto/acl\n.*?)```", section, re.S)
    assert m, "no ACL block under 'Who may write' in docs/mqtt.md"
    return m.group(1)


def api(s):
    host, port, rest = s.listeners["http"]
    token = urllib.parse.unquote(rest.split("token=", 1)[1])
    return serviceenv.Api(port, token)


def in_1(s):
    return api(s).get("/api/values?paths=IN_1")["values"]["IN_1"]


def audit_writes(s):
    db = sqlite3.connect(f"file:{os.path.join(s.workdir, 'audit.sqlite')}?mode=ro", uri=True)
    try:
        return db.execute("SELECT who, path, before, after, outcome FROM audit "
                          "WHERE action = 'write' ORDER BY id").fetchall()
    finally:
        db.close()


def delivered_to_service(broker, topic):
    """The broker's debug log lines of a message it sent the service on topic."""
    return [l for l in broker.log
            if f"Sending PUBLISH to {CLIENT_ID} " in l and f"'{topic}'" in l]


class AclCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="quendal-mqttacl-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def config(self, text, name):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def connected(self, s):
        return s.wait_for(lambda l: l.startswith("mqtt connected to"), 15)


class TestWritesSetting(AclCase):
    def test_writes_off_takes_nothing_on_set_and_says_so(self):
        cases = [  # [mqtt] section, whether a write on set/IN_1 is applied
            ("", False),
            ("writes = false\n", False),
            ("writes = true\n", True),
        ]
        for i, (section, applied) in enumerate(cases):
            with self.subTest(section=section):
                broker = self.enterContext(mq.broker(self.dir, extra=["log_type debug"]))
                sub = self.enterContext(mq.subscriber(broker, PREFIX + "#"))
                config = self.config(f"[mqtt]\n{section}", f"c{i}.toml")
                s = self.enterContext(serviceenv.serve(
                    "--mqtt", broker.url, "--config", config, "--http", "127.0.0.1:0"))
                self.connected(s)
                sub.wait_for(lambda m: m.topic == PREFIX + "IN_1")
                self.assertEqual(OFF_LINE in s.lines, not applied, s.output())
                n = len(sub.messages)
                mq.publish(broker, PREFIX + "set/IN_1", b"4242")
                # Through the broker: our own subscriber has it, so the
                # broker has sent it to every subscriber it has.
                sub.wait_for(lambda m: m.topic == PREFIX + "set/IN_1", start=n)
                sent = delivered_to_service(broker, PREFIX + "set/IN_1")
                if applied:
                    self.assertTrue(sent, broker.log[-20:])
                    serviceenv.wait_until(lambda: in_1(s) == 4242, 10)
                else:
                    self.assertEqual(sent, [])
                    time.sleep(0.5)              # had it gone through, long applied
                    self.assertEqual(in_1(s), 0)
                    self.assertEqual(audit_writes(s), [])
                self.assertEqual(sub.on(PREFIX + "error"), [])
                self.assertEqual(s.stop(), 0)
                sub.close()
                broker.stop()


class TestBrokerAcl(AclCase):
    def test_only_the_writing_account_reaches_the_plc(self):
        pw = {"plc": "Plc-pw-4711", "scada": "Scada-pw-0815", "viewer": "View-pw-1234",
              "watch": "Watch-pw-9999"}
        passwords = mq.password_file(self.dir, *[x for kv in pw.items() for x in kv])
        acl = docs_acl()
        for user in ("plc", "scada", "viewer"):
            self.assertIn(f"user {user}\n", acl)
        broker = self.enterContext(mq.broker(
            self.dir, password_file=passwords, acl_file=mq.acl_file(self.dir, acl + WATCH),
            extra=["log_type debug"]))
        sub = self.enterContext(mq.subscriber(broker, PREFIX + "#", user="watch",
                                              password=pw["watch"]))
        config = self.config(f'[mqtt]\nwrites = true\nusername = "plc"\n'
                             f'password = "{pw["plc"]}"\n', "quendal.toml")
        s = self.enterContext(serviceenv.serve(
            "--mqtt", broker.url, "--config", config, "--http", "127.0.0.1:0",
            env={"QUENDAL_MQTT_USERNAME": "", "QUENDAL_MQTT_PASSWORD": ""}))
        self.connected(s)
        # The service's own account publishes its values under the ACL.
        sub.wait_for(lambda m: m.topic == PREFIX + "IN_1")

        # viewer: the broker acknowledges (MQTT 3.1.1 has no refusal) and drops it.
        mq.publish(broker, PREFIX + "set/IN_1", b"111", "viewer", pw["viewer"])
        serviceenv.wait_until(lambda: [l for l in broker.log if "Denied PUBLISH" in l and
                                       f"'{PREFIX}set/IN_1'" in l], 10)
        self.assertEqual(delivered_to_service(broker, PREFIX + "set/IN_1"), [])
        self.assertEqual(in_1(s), 0)
        # scada, after it: applied.  Had viewer's gone through, it would
        # stand before this one in the audit trail.
        mq.publish(broker, PREFIX + "set/IN_1", b"222", "scada", pw["scada"])
        serviceenv.wait_until(lambda: in_1(s) == 222, 10)
        writes = serviceenv.wait_until(lambda: audit_writes(s), 10)
        self.assertEqual(writes, [(f"mqtt {broker.url}", "IN_1", None, "222", "applied")])
        self.assertEqual(sub.on(PREFIX + "error"), [])
        self.assertEqual(s.stop(), 0)
        for secret in pw.values():
            self.assertNotIn(secret, s.output())


if __name__ == "__main__":
    unittest.main()
