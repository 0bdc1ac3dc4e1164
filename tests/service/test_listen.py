"""Listen addresses, loopback hosts and rate-limited notices, shared by every
front-end."""

import sys
import unittest
from unittest import mock

from quendal.errors import QuendalError
from quendal.service import listen


class Addresses(unittest.TestCase):
    def test_listen_addresses(self):
        cases = [("127.0.0.1:8080", ("127.0.0.1", 8080)), (":0", ("127.0.0.1", 0)),
                 ("[::1]:9000", ("::1", 9000)), ("0.0.0.0:80", ("0.0.0.0", 80)),
                 ("localhost:65535", ("localhost", 65535)), ("[fe80::1%eth0]:502", ("fe80::1%eth0", 502))]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(listen.parse_listen(text, "http.listen", default_host="127.0.0.1"), want)
        for text in ("8080", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "h:-1", "h:x", "",
                     "h:\u00b2", "h:\u0661", "h: 80", "h:" + "9" * 5000):
            with self.subTest(text=text[:12]), \
                    self.assertRaisesRegex(QuendalError, "^modbus listen .* is not HOST:PORT"):
                listen.parse_listen(text, "modbus listen")

    def test_modbus_listen_needs_a_host(self):
        # Modbus takes no :PORT shorthand; HTTP's is loopback.
        good = [("127.0.0.1:5020", ("127.0.0.1", 5020)), ("[::1]:0", ("::1", 0)),
                ("localhost:502", ("localhost", 502)), ("0.0.0.0:65535", ("0.0.0.0", 65535))]
        for text, want in good:
            self.assertEqual(listen.parse_listen(text, "f.toml: modbus listen"), want)
        with self.assertRaisesRegex(QuendalError, "f.toml: modbus listen ':5020' is not HOST:PORT"):
            listen.parse_listen(":5020", "f.toml: modbus listen")

    def test_loopback(self):
        for host, want in (("127.0.0.1", True), ("127.3.4.5", True), ("::1", True),
                           ("localhost", True), ("0.0.0.0", False), ("::", False),
                           ("192.168.1.5", False), ("plc.example", False), ("::1%lo", True),
                           ("fe80::1%eth0", False), ("10.0.0.1", False)):
            with self.subTest(host=host):
                self.assertEqual(listen.is_loopback(host), want)

    def test_show(self):
        self.assertEqual(listen.show("::1", 502), "[::1]:502")
        self.assertEqual(listen.show("127.0.0.1", 502), "127.0.0.1:502")


class RateLimitedNotices(unittest.TestCase):
    def test_one_line_a_second_per_kind_and_the_held_back_counted(self):
        lines = []
        n = listen.Notices(lambda line, stream=None: lines.append(line), "modbus: ")
        clock = [100.0]
        with mock.patch.object(listen.time, "monotonic", lambda: clock[0]):
            for _ in range(5):
                n.say("bad frames", "bad frame from A")
            n.say("resets", "reset by B")               # another kind is not held back
            clock[0] += 1.0
            n.say("bad frames", "bad frame from C")
            n.say("bad frames", "bad frame from D")
            n.flush()
        self.assertEqual(lines, ["modbus: bad frame from A", "modbus: reset by B",
                                 "modbus: bad frame from C (and 4 more like it before)",
                                 "modbus: 1 more bad frames not shown"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
