"""The Modbus map without a library: the default map as docs/modbus.md shows
it, the register forms of each type (32 bits high word first), the maps a
start refuses and why, and the listen addresses the front-end accepts."""

import os
import tempfile
import unittest

from quendal.errors import QuendalError
from quendal.rows import RowTable, load_rows, parse_rows
from quendal.service.modbus import map as modbus_map

TABLE = RowTable(load_rows())
# A table of the types this program lacks, for the register forms.
TYPES = RowTable(parse_rows("\n".join(f"DEBUG_ROW({t}, {t}_V)" for t in (
    "SINT", "INT", "UINT", "WORD", "BYTE", "USINT", "DINT", "UDINT", "DWORD", "REAL",
    "LINT", "LREAL", "TIME", "STRING", "BOOL", "DT"))))


def one(table, path, **kw):
    parts = [f'address = {kw.get("address", 0)}', f'path = "{path}"']
    if "writable" in kw:
        parts.append(f"writable = {str(kw['writable']).lower()}")
    item = ", ".join(parts)
    return modbus_map.parse(f"{table} = [ {{ {item} }} ]", TYPES, "test map").entries[0]


class DefaultMap(unittest.TestCase):
    def test_default_map_is_the_documented_one(self):
        m = modbus_map.default(TABLE)
        got = {(e.table, e.address): (e.path, e.width, e.writable) for e in m.entries}
        self.assertEqual(got, {
            ("holding_registers", 0): ("IN_1", 1, True),
            ("holding_registers", 1): ("IN_2", 1, True),
            ("input_registers", 0): ("OUT_1", 1, False),
            ("input_registers", 1): ("OUT_2", 1, False),
            ("input_registers", 2): ("@tick", 2, False),
            ("discrete_inputs", 0): ("POWER_ON", 1, False),
            ("discrete_inputs", 1): ("IDLE", 1, False),
        })
        self.assertEqual(sorted(m.lookup["input_registers"]), [0, 1, 2, 3])
        self.assertFalse(m.serves("coils"))
        self.assertTrue(m.writable("holding_registers"))
        self.assertFalse(m.writable("input_registers"))

    def test_the_docs_show_the_default_map(self):
        source = os.environ.get("QUENDAL_SOURCE") or os.path.join(os.path.dirname(__file__),
                                                                   "..", "..")
        with open(os.path.join(source, "docs", "modbus.md"), encoding="utf-8") as f:
            doc = f.read()
        for e in modbus_map.default(TABLE).entries:
            self.assertRegex(doc, rf"\| *{e.table.replace('_', ' ')}[^|]*\| *{e.address}\b"
                             rf"[^|]*\| *`{e.path}`", e)


class Forms(unittest.TestCase):
    def test_register_forms(self):
        # (type, value, registers): high word first, two's complement
        cases = [
            ("SINT", -1, (0xFFFF,)),
            ("SINT", 127, (0x007F,)),
            ("INT", -32768, (0x8000,)),
            ("UINT", 65535, (0xFFFF,)),
            ("WORD", 0x1234, (0x1234,)),
            ("BYTE", 0xAB, (0x00AB,)),
            ("USINT", 200, (200,)),
            ("DINT", -2, (0xFFFF, 0xFFFE)),
            ("DINT", 0x12345678, (0x1234, 0x5678)),
            ("DINT", -2**31, (0x8000, 0x0000)),
            ("UDINT", 0xDEADBEEF, (0xDEAD, 0xBEEF)),
            ("DWORD", 0x00010000, (0x0001, 0x0000)),
            ("REAL", 1.0, (0x3F80, 0x0000)),
            ("REAL", -2.5, (0xC020, 0x0000)),
        ]
        for t, value, words in cases:
            with self.subTest(type=t, value=value):
                e = one("holding_registers", f"{t}_V", writable=True)
                self.assertEqual(e.width, len(words))
                self.assertEqual(e.words(value), words)
                self.assertEqual(e.value(words), value)

    def test_bits(self):
        for table in ("coils", "discrete_inputs"):
            e = one(table, "BOOL_V")
            self.assertEqual((e.form, e.width), ("bool", 1))

    def test_figures_take_two_registers(self):
        m = modbus_map.parse('input_registers = [ { address = 7, path = "@late_cycles" },'
                             ' { address = 0, path = "@tick" } ]', TABLE, "test map")
        self.assertEqual(sorted(m.lookup["input_registers"]), [0, 1, 7, 8])
        self.assertEqual(m.lookup["input_registers"][1][0].words(0x10002), (1, 2))

    def test_both_toml_forms_and_a_row_in_two_tables(self):
        text = ('[[holding_registers]]\naddress = 5\npath = "IN_1"\nwritable = true\n'
                '[[input_registers]]\naddress = 5\npath = "IN_1"\n')
        m = modbus_map.parse(text, TABLE, "test map")
        self.assertEqual([(e.table, e.address, e.path) for e in m.entries],
                         [("holding_registers", 5, "IN_1"), ("input_registers", 5, "IN_1")])


class BadMaps(unittest.TestCase):
    def test_refused_maps(self):
        hr = "holding_registers"
        cases = [
            (f'{hr} = [ {{ address = 0, path = "NOPE" }} ]', "unknown variable 'NOPE'"),
            (f'{hr} = [ {{ address = 0, path = "in_1" }} ]', "did you mean IN_1"),
            (f'{hr} = [ {{ address = 0, path = "5" }} ]', "unknown path '5'"),
            (f'{hr} = [ {{ address = 0, path = "IN_1" }}, {{ address = 0, path = "IN_2" }} ]',
             "address 0 is mapped twice, to IN_1 and to IN_2"),
            ('input_registers = [ { address = 2, path = "@tick" }, { address = 3, path = "OUT_1" } ]',
             "address 3 is mapped twice, to @tick and to OUT_1"),
            (f'{hr} = [ {{ address = 0, path = "POWER_ON" }} ]',
             "BOOL goes to coils or discrete_inputs"),
            ('coils = [ { address = 0, path = "IN_1" } ]', "WORD does not fit coils"),
            ('discrete_inputs = [ { address = 0, path = "@tick" } ]', "does not fit discrete_inputs"),
            (f'{hr} = [ {{ address = 0, path = "TOF0.PT" }} ]', "TIME does not fit a Modbus register"),
            ('input_registers = [ { address = 0, path = "OUT_1", writable = true } ]',
             "input_registers are read only"),
            ('discrete_inputs = [ { address = 0, path = "IDLE", writable = true } ]',
             "discrete_inputs are read only"),
            (f'{hr} = [ {{ address = 0, path = "@tick", writable = true }} ]', "cannot be written"),
            (f'{hr} = [ {{ address = 65536, path = "IN_1" }} ]', "address 65536 is outside 0 to 65535"),
            (f'{hr} = [ {{ address = -1, path = "IN_1" }} ]', "address -1 is outside"),
            (f'{hr} = [ {{ address = 65535, path = "@tick" }} ]', "outside 0 to 65534"),
            (f'{hr} = [ {{ address = "0", path = "IN_1" }} ]', "address must be an integer"),
            (f'{hr} = [ {{ address = 0, path = "IN_1", writable = 1 }} ]', "writable must be true or false"),
            (f'{hr} = [ {{ address = 0, path = "IN_1", mode = "rw" }} ]', "unknown key 'mode'"),
            (f'{hr} = [ {{ path = "IN_1" }} ]', "address is missing"),
            (f'{hr} = [ 3 ]', "write an entry as"),
            (f'{hr} = {{ address = 0, path = "IN_1" }}', "must be a list of entries"),
            ('holding = [ { address = 0, path = "IN_1" } ]', "unknown table 'holding'"),
            ('holding_registers = [ { address = 0, path = "IN_1" ', "not valid TOML"),
            ("", "maps nothing"),
        ]
        for text, words in cases:
            with self.subTest(text=text):
                with self.assertRaises(QuendalError) as cm:
                    modbus_map.parse(text, TABLE, "Modbus map /etc/m.toml")
                msg = str(cm.exception)
                self.assertTrue(msg.startswith("Modbus map /etc/m.toml: "), msg)
                self.assertIn(words, msg)

    def test_types_without_a_register_form(self):
        for t in ("LINT", "LREAL", "STRING", "DT"):
            with self.subTest(type=t):
                with self.assertRaisesRegex(QuendalError, f"{t} does not fit a Modbus register"):
                    one("input_registers", f"{t}_V")

    def test_files(self):
        with tempfile.TemporaryDirectory() as d:
            missing = os.path.join(d, "none.toml")
            with self.assertRaisesRegex(QuendalError, f"cannot read the Modbus map {missing}"):
                modbus_map.load(TABLE, missing)
            binary = os.path.join(d, "bin.toml")
            with open(binary, "wb") as f:
                f.write(b"\xff\xfe\x00")
            with self.assertRaisesRegex(QuendalError, "not UTF-8"):
                modbus_map.load(TABLE, binary)
            good = os.path.join(d, "good.toml")
            with open(good, "w") as f:
                f.write('coils = [ { address = 3, path = "IDLE", writable = true } ]\n')
            m = modbus_map.load(TABLE, good)
            self.assertEqual(m.lookup["coils"][3][0].path, "IDLE")
            self.assertEqual(m.source, f"Modbus map {good}")


if __name__ == "__main__":
    unittest.main()
