"""The service's settings: a TOML file under the flags.  Bad files are clear
errors naming the key and the file, and `quendal serve` exits 2 on them."""

import os
import tempfile
import textwrap
import unittest

from quendal.errors import QuendalError
from quendal.service import config

import serviceenv


class ConfigFiles(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="quendal-config-")
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def write(self, text, name="quendal.toml"):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text))
        return path

    def test_a_whole_file(self):
        path = self.write("""
            period = "5ms"
            plc_id = "0A1B"
            workdir = "state"
            fsync = false
            realtime = 80
            [modbus]
            listen = "127.0.0.1:5020"
            map = "map.toml"
            read_only = true
            [http]
            listen = "127.0.0.1:0"
            [mqtt]
            url = "mqtt://127.0.0.1:1883"
            """)
        s = config.load_file(path)
        self.assertEqual(s.get("", "period"), "5ms")
        self.assertIs(s.get("", "fsync"), False)
        # Paths in a file are taken from the file's own folder.
        self.assertEqual(s.get("", "workdir"), os.path.join(self.dir, "state"))
        self.assertEqual(s.get("modbus", "map"), os.path.join(self.dir, "map.toml"))
        self.assertIs(s.get("modbus", "read_only"), True)
        self.assertEqual(s.get("mqtt", "url"), "mqtt://127.0.0.1:1883")

    def test_flags_win(self):
        path = self.write('period = "5ms"\n[modbus]\nlisten = "127.0.0.1:5020"\n')
        s = config.merge(config.load_file(path), {("", "period"): "1ms",
                                                  ("modbus", "listen"): None,
                                                  ("", "plc_id"): "0A1B"})
        self.assertEqual(s.get("", "period"), "1ms")
        self.assertEqual(s.get("modbus", "listen"), "127.0.0.1:5020")   # not given: the file's
        self.assertEqual(s.get("", "plc_id"), "0A1B")

    def test_bad_files(self):
        cases = [
            ('perod = "1ms"\n', "unknown key 'perod'"),
            ('[modbus]\nlisten = 5020\n', "modbus.listen must be a string, not int"),
            ('[modbus]\nread_only = "yes"\n', "modbus.read_only must be true or false"),
            ('realtime = true\n', "realtime must be an integer, not bool"),
            ('[modbsu]\nlisten = "x"\n', "unknown section [modbsu]"),
            ('[http]\nport = 8080\n', "unknown key 'http.port'"),
            ('period = 1ms\n', "not valid TOML"),
        ]
        for text, words in cases:
            with self.subTest(text=text):
                path = self.write(text)
                with self.assertRaises(QuendalError) as e:
                    config.load_file(path)
                self.assertIn(words, str(e.exception))
                self.assertIn(path, str(e.exception))

    def test_missing_file(self):
        with self.assertRaises(QuendalError) as e:
            config.load_file(os.path.join(self.dir, "none.toml"))
        self.assertIn("cannot read the config file", str(e.exception))

    def test_serve_refuses_a_bad_file(self):
        path = self.write('[modbus]\nlisten = 5020\n')
        r = serviceenv.run_serve("--config", path, "--lib", serviceenv.lib_path())
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertEqual(r.stderr.strip().splitlines(),
                         [f"quendal: {path}: modbus.listen must be a string, not int 5020"])
        self.assertNotIn("ready", r.stdout)


if __name__ == "__main__":
    unittest.main()
