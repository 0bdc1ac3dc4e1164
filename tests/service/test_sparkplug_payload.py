"""Sparkplug B payloads without a broker: every datatype the runtime sends,
and a payload using every part of the schema, read back by the independent
decoder (npm's sparkplug-payload); the values commands carry, as each row
type reads them; and the edge node's rules on a core of the test's own
(bdSeq from one CONNECT to the next, the birth's own cycle not sent again,
a slow link holding data back without losing it, a journal overrun answered
by a new birth)."""

import types
import unittest

import sparkplugenv as spenv
from quendal.errors import QuendalError
from quendal.iectypes import BY_NAME, Time
from quendal.service.journal import Change
from quendal.service.mqtt import sparkplug as sp
from quendal.service.mqtt.sparkplug_node import MAX_PENDING, EdgeNode, Row

MS = 1798262275378


def metric_payload(rows):
    p = sp.Payload(timestamp=MS, seq=0)
    for n, (type_name, value) in enumerate(rows, 1):
        dt = sp.datatype(BY_NAME[type_name])
        m = p.metrics.add(name=f"m{n}", alias=n, datatype=dt, timestamp=MS)
        sp.set_value(m, dt, value)
    return p.SerializeToString()


class TestAgainstTheDecoder(unittest.TestCase):
    def setUp(self):
        spenv.need_decoder(self)

    def test_every_type_is_read_back_as_sent(self):
        cases = [  # type, value, datatype, value field, value as decoded
            ("BOOL", True, "Boolean", "booleanValue", True),
            ("SINT", -128, "Int8", "intValue", -128),
            ("SINT", 127, "Int8", "intValue", 127),
            ("INT", -2, "Int16", "intValue", -2),
            ("DINT", -2**31, "Int32", "intValue", -2**31),
            ("LINT", -2**63, "Int64", "longValue", -2**63),
            ("LINT", 2**53 + 1, "Int64", "longValue", 2**53 + 1),
            ("USINT", 255, "UInt8", "intValue", 255),
            ("UINT", 65535, "UInt16", "intValue", 65535),
            ("UDINT", 4_000_000_000, "UInt32", "longValue", 4_000_000_000),
            ("ULINT", 2**64 - 1, "UInt64", "longValue", 2**64 - 1),
            ("BYTE", 0xA5, "UInt8", "intValue", 0xA5),
            ("WORD", 0x9C40, "UInt16", "intValue", 0x9C40),
            ("DWORD", 0xFFFFFFFF, "UInt32", "longValue", 0xFFFFFFFF),
            ("LWORD", 2**63, "UInt64", "longValue", 2**63),
            ("REAL", 1.5, "Float", "floatValue", 1.5),
            ("LREAL", -0.1, "Double", "doubleValue", -0.1),
            ("TIME", Time(2, 500_000_000), "Int64", "longValue", 2_500_000_000),
            ("TIME", Time(-1, -500_000_000), "Int64", "longValue", -1_500_000_000),
            ("TOD", Time(3600, 0), "Int64", "longValue", 3600 * 10**9),
            ("DT", Time(1_700_000_000, 123_456_789), "DateTime", "longValue", 1_700_000_000_123),
            ("DATE", Time(0, 0), "DateTime", "longValue", 0),
            ("DT", Time(-86400, 0), "DateTime", None, None),      # before 1970: null
            ("STRING", "Pumpe 3 – läuft", "String", "stringValue", "Pumpe 3 – läuft"),
        ]
        msg, = spenv.decode_hex([metric_payload([(t, v) for t, v, *_ in cases])])
        self.assertEqual(len(msg.metrics), len(cases))
        for (type_name, value, dt, field, decoded), m, f in zip(cases, msg.metrics, msg.fields):
            with self.subTest(type=type_name, value=value):
                self.assertEqual((m["type"], f), (dt, field))
                if isinstance(decoded, float):
                    self.assertAlmostEqual(m["value"], decoded, places=6)
                else:
                    self.assertEqual(m["value"], decoded)
                self.assertEqual(m["timestamp"], MS)

    def test_every_part_of_the_schema_is_where_the_decoder_reads_it(self):
        p = sp.Payload(timestamp=MS, seq=7, uuid="quendal-test", body=b"\x01\x02")
        m = p.metrics.add(name="Folder/Tank level", alias=12, timestamp=MS,
                          datatype=sp.DT["Double"], is_historical=True, is_transient=True,
                          double_value=42.25)
        m.metadata.content_type = "text/plain"
        m.metadata.size = 99
        m.metadata.seq = 3
        m.metadata.file_name = "a.txt"
        m.metadata.file_type = "txt"
        m.metadata.md5 = "d41d8cd9"
        m.metadata.description = "level"
        m.metadata.is_multi_part = False
        m.properties.keys.extend(["Quality", "engUnit", "limits"])
        m.properties.values.add(type=sp.DT["Int32"], int_value=192)
        m.properties.values.add(type=sp.DT["String"], string_value="m")
        inner = m.properties.values.add(type=sp.DT["PropertySet"]).propertyset_value
        inner.keys.append("high")
        inner.values.add(type=sp.DT["Double"], double_value=9.5)
        ds = p.metrics.add(name="Recipe", alias=13, timestamp=MS, datatype=sp.DT["DataSet"])
        ds.dataset_value.num_of_columns = 2
        ds.dataset_value.columns.extend(["step", "ok"])
        ds.dataset_value.types.extend([sp.DT["UInt32"], sp.DT["Boolean"]])
        row = ds.dataset_value.rows.add()
        row.elements.add(long_value=4)              # UInt32, as Tahu reads it
        row.elements.add(boolean_value=True)
        tm = p.metrics.add(name="Motor", alias=14, timestamp=MS, datatype=sp.DT["Template"])
        tm.template_value.version = "v1"
        tm.template_value.template_ref = "MotorType"
        tm.template_value.is_definition = False
        tm.template_value.parameters.add(name="rating", type=sp.DT["Float"], float_value=7.5)
        tm.template_value.metrics.add(name="rpm", datatype=sp.DT["UInt16"], int_value=1450)
        msg, = spenv.decode_hex([p.SerializeToString()])
        d = msg.payload
        self.assertEqual((d["timestamp"], d["seq"], d["uuid"], d["body"]),
                         (MS, 7, "quendal-test", "0102"))
        level, recipe, motor = d["metrics"]
        self.assertEqual((level["name"], level["alias"], level["type"], level["value"],
                          level["isHistorical"], level["isTransient"]),
                         ("Folder/Tank level", 12, "Double", 42.25, True, True))
        self.assertEqual(level["metadata"], {
            "contentType": "text/plain", "size": 99, "seq": 3, "fileName": "a.txt",
            "fileType": "txt", "md5": "d41d8cd9", "description": "level",
            "isMultiPart": False})
        props = level["properties"]
        self.assertEqual(props["Quality"], {"type": "Int32", "value": 192})
        self.assertEqual(props["engUnit"], {"type": "String", "value": "m"})
        self.assertEqual(props["limits"]["value"]["high"], {"type": "Double", "value": 9.5})
        self.assertEqual(recipe["value"]["columns"], ["step", "ok"])
        self.assertEqual(recipe["value"]["types"], ["UInt32", "Boolean"])
        self.assertEqual(len(recipe["value"]["rows"]), 1)
        self.assertEqual(recipe["value"]["rows"][0][1], True)
        t = motor["value"]
        self.assertEqual((t["version"], t["templateRef"], t["isDefinition"]),
                         ("v1", "MotorType", False))
        self.assertEqual(t["parameters"], [{"name": "rating", "type": "Float", "value": 7.5}])
        self.assertEqual([(x["name"], x["type"], x["value"]) for x in t["metrics"]],
                         [("rpm", "UInt16", 1450)])


class TestCommandValues(unittest.TestCase):
    def test_values_as_each_type_reads_them(self):
        cases = [  # row type, Metric fields, the value handed to the core
            ("WORD", {"int_value": 40000}, 40000),
            ("WORD", {"long_value": 40000}, 40000),            # UInt32/64 habits
            ("WORD", {"string_value": "16#9C40"}, "16#9C40"),  # the core parses it
            ("SINT", {"int_value": 2**32 - 5}, -5),            # 32-bit two's complement
            ("LINT", {"long_value": 2**64 - 1}, -1),
            ("ULINT", {"long_value": 2**64 - 1}, 2**64 - 1),
            ("UDINT", {"int_value": 2**32 - 1}, 2**32 - 1),
            ("BOOL", {"boolean_value": True}, True),
            ("REAL", {"float_value": 0.5}, 0.5),
            ("LREAL", {"double_value": -2.25}, -2.25),
            ("TIME", {"long_value": 2_000_000_000}, 2_000_000_000),
            ("TIME", {"long_value": 2**64 - 1_000_000}, -1_000_000),
            ("DT", {"long_value": 1_700_000_000_123}, 1_700_000_000_123_000_000),
        ]
        for type_name, fields, want in cases:
            with self.subTest(type=type_name, fields=fields):
                got = sp.command_value(sp.Metric(**fields), BY_NAME[type_name])
                self.assertEqual(got, want)
                self.assertEqual(type(got), type(want))

    def test_metrics_without_a_plain_value_are_refused(self):
        cases = [
            ({}, "no value"),
            ({"is_null": True}, "null"),
            ({"bytes_value": b"\x01"}, "a bytes value cannot be written"),
        ]
        for fields, says in cases:
            with self.subTest(fields=fields):
                with self.assertRaises(QuendalError) as e:
                    sp.command_value(sp.Metric(**fields), BY_NAME["WORD"])
                self.assertIn(says, str(e.exception))
        m = sp.Metric()
        m.dataset_value.num_of_columns = 1
        with self.assertRaisesRegex(QuendalError, "a dataset value cannot be written"):
            sp.command_value(m, BY_NAME["WORD"])


# ---- the node on a core of the test's own ---------------------------------------------


class FakeJournal:
    def __init__(self):
        self.items, self.next, self.lost = [], 0, 0

    def add(self, tick, path, value):
        self.items.append(Change(len(self.items), tick, (MS + tick) * 1_000_000, path,
                                 value, None))
        self.next = len(self.items)

    def since(self, seq):
        lost, self.lost = self.lost, 0
        return [c for c in self.items if c.seq >= seq], len(self.items), lost


class Node:
    """An EdgeNode on a fake core, its messages decoded with the schema."""

    def __init__(self, room=10, interval_ns=0):
        self.journal = FakeJournal()
        self.core = types.SimpleNamespace(journal=self.journal, modulus=2**32, latest=None)
        self.sent, self.logs, self.drops = [], [], []
        self.room = room
        self.now = 0
        rows = [Row("IN_1", 6, sp.DT["UInt16"], BY_NAME["WORD"], True),
                Row("POWER_ON", 3, sp.DT["Boolean"], BY_NAME["BOOL"], False)]
        self.node = EdgeNode(self.core, rows, "g", "n", None, self._send, self._backlog,
                             interval_ns, self.drops.append, self.logs.append,
                             max_backlog=10, clock=lambda: self.now,
                             wall=lambda: MS * 1_000_000)

    def _send(self, topic, data):
        p = sp.Payload()
        p.ParseFromString(data)
        self.sent.append((topic.split("/")[2], p))

    def _backlog(self):
        return 10 - self.room

    def snapshot(self, tick, **values):
        self.core.latest = types.SimpleNamespace(tick=tick, stamp_ns=(MS + tick) * 1_000_000,
                                                 values=values)

    def kinds(self):
        return [k for k, _ in self.sent]


class TestEdgeNode(unittest.TestCase):
    def test_bdseq_counts_the_connects_that_were_sent(self):
        n = Node().node
        wills = []

        def attempt(sent):
            p = sp.Payload()
            p.ParseFromString(n.will())
            wills.append(p.metrics[0].long_value)
            if sent:
                n.connect_sent()
        for sent in (True, False, False, True, True):   # refused at TCP: no CONNECT
            attempt(sent)
        self.assertEqual(wills, [0, 1, 1, 1, 2])
        self.assertEqual(n.bd_seq, 2)
        for _ in range(300):
            attempt(True)
        self.assertEqual(wills[-1], (2 + 300) % 256)
        self.assertTrue(all(0 <= w <= 255 for w in wills))

    def test_birth_waits_for_values_then_data_goes_on_from_its_cycle(self):
        t = Node()
        t.node.will()
        t.node.connect_sent()
        t.node.connected()
        self.assertEqual(t.sent, [])                     # no values yet: no birth
        t.journal.add(5, "IN_1", 0)
        t.journal.add(5, "POWER_ON", True)
        t.snapshot(5, IN_1=0, POWER_ON=True)
        # The reader thread lands cycle 6 between the birth's two reads: the
        # journal's end it read is before cycle 6, the values it read are
        # cycle 6's.  Cycle 6 is in the birth and must not come again.
        t.journal.add(6, "IN_1", 7)
        t.journal.next = 2
        t.snapshot(6, IN_1=7, POWER_ON=True)
        t.node.poll()
        kind, birth = t.sent[0]
        self.assertEqual((kind, birth.seq), ("NBIRTH", 0))
        by_name = {m.name: m for m in birth.metrics}
        self.assertEqual(by_name["IN_1"].int_value, 7)
        self.assertEqual(by_name[sp.BDSEQ].long_value, 0)
        t.journal.add(7, "IN_1", 8)
        t.node.poll()
        self.assertEqual(t.kinds(), ["NBIRTH", "NDATA"])
        data = t.sent[1][1]
        self.assertEqual([(m.alias, m.int_value, m.timestamp) for m in data.metrics],
                         [(6, 8, MS + 7)])
        self.assertEqual(data.seq, 1)

    def test_a_slow_link_holds_data_back_and_loses_none(self):
        t = Node(room=0)
        t.node.will()
        t.node.connect_sent()
        t.snapshot(1, IN_1=0, POWER_ON=False)
        t.node.connected()
        for tick in range(2, 12):
            t.journal.add(tick, "IN_1", tick)
            t.node.poll()
        self.assertEqual(t.kinds(), ["NBIRTH"])          # the birth goes regardless
        t.room = 10
        t.node.poll()
        self.assertEqual(t.kinds(), ["NBIRTH", "NDATA"])
        self.assertEqual([m.int_value for m in t.sent[1][1].metrics], list(range(2, 12)))

    def test_a_host_asking_for_births_again_and_again_gets_one_a_second(self):
        t = Node()
        t.node.will()
        t.node.connect_sent()
        t.snapshot(1, IN_1=0, POWER_ON=False)
        t.node.connected()
        ask = spenv.command({"name": sp.REBIRTH, "boolean_value": True})
        for _ in range(1500):                      # 3 s of 2 ms polls, a request in each
            self.assertEqual(t.node.command(ask, False), [])
            t.now += 2_000_000
            t.node.poll()
        self.assertEqual(t.kinds(), ["NBIRTH"] * 4)   # at connection, then at 1, 2 and 3 s
        t.node.poll()
        self.assertEqual(len(t.sent), 4)

    def test_changes_that_cannot_be_sent_in_time_bring_a_new_birth(self):
        for how in ("journal overwrote them", "too many waited"):
            with self.subTest(how=how):
                t = Node(room=0)
                t.node.will()
                t.node.connect_sent()
                t.snapshot(1, IN_1=0, POWER_ON=False)
                t.node.connected()
                if how == "journal overwrote them":
                    t.journal.lost = 1000
                else:
                    t.node.pending.extend(sp.Metric(alias=6, int_value=1)
                                          for _ in range(MAX_PENDING))
                    t.journal.add(2, "IN_1", 1)
                t.snapshot(40, IN_1=9, POWER_ON=True)
                t.node.poll()
                self.assertEqual(t.kinds(), ["NBIRTH", "NBIRTH"])
                birth = t.sent[1][1]
                self.assertEqual(birth.seq, 0)
                self.assertEqual({m.name: m.int_value for m in birth.metrics}["IN_1"], 9)
                self.assertEqual(t.node.pending, [])
                self.assertEqual(len(t.logs), 1)
                self.assertIn("a new birth carries the current values", t.logs[0])


if __name__ == "__main__":
    unittest.main()
