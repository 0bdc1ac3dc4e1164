"""The log reader against the built library: messages of the host, of the
library itself, empty and refused ones, and rings that overflowed."""

import unittest

from quendal import LogReader, QuendalError, log_message
from quendal.logs import read_message

from hostenv import fresh_dir, library, running


class Logs(unittest.TestCase):
    def setUp(self):
        self.lib = library()

    def test_reads_the_four_levels_in_order(self):
        with fresh_dir(), running(self.lib):
            reader = LogReader(self.lib, start_at_end=True)
            for level in (3, 0, 2, 1):
                self.assertTrue(log_message(self.lib, level, f"level {level} says hi"))
            log_message(self.lib, 2, "second at 2")
            recs = reader.poll()
            self.assertEqual(reader.poll(), [])             # nothing new
        by_level = {}
        for r in recs:
            by_level.setdefault(r.level, []).append(r.text)
        self.assertEqual(by_level, {0: ["level 0 says hi"], 1: ["level 1 says hi"],
                                    2: ["level 2 says hi", "second at 2"],
                                    3: ["level 3 says hi"]})
        for r in recs:
            self.assertEqual(r.data, r.text.encode())       # no terminating zero added
            self.assertEqual(r.nsec % 1_000_000, 0)

    def test_library_logs_invalid_retain_memory_in_a_fresh_directory(self):
        reader = LogReader(self.lib, start_at_end=True)
        with fresh_dir(), running(self.lib):
            pass
        texts = [(r.level, r.text, len(r.data)) for r in reader.poll()]
        self.assertIn((1, "RETAIN memory invalid - defaults used", 38), texts)

    def test_empty_and_refused_messages(self):
        reader = LogReader(self.lib, start_at_end=True)
        self.assertTrue(log_message(self.lib, 2, b"y" * 16363))     # the largest there is
        self.assertEqual([len(r.data) for r in reader.poll()], [16363])
        self.assertTrue(log_message(self.lib, 2, b""))
        self.assertFalse(log_message(self.lib, 2, b"x" * 16364))
        recs = reader.poll()
        self.assertEqual(sorted((r.level, r.data) for r in recs),
                         [(0, b"Logging error : message too big\0"), (2, b"")])

    def test_overwritten_messages_are_counted_not_invented(self):
        reader = LogReader(self.lib, start_at_end=True)
        first = self.lib.fn("GetLogCount")(3)
        for i in range(1000):                               # 1000 * 45 bytes > 16384
            log_message(self.lib, 3, f"message {i:05d}{'.' * 12}")
        recs = [r for r in reader.poll() if r.level == 3]
        self.assertGreater(reader.lost[3], 0)
        self.assertEqual(len(recs) + reader.lost[3], 1000)
        # The messages that are read are the newest ones, intact and in order.
        self.assertEqual([r.index for r in recs], list(range(first + 1000 - len(recs), first + 1000)))
        for r in recs:
            self.assertEqual(r.text, f"message {r.index - first:05d}{'.' * 12}")
        self.assertIsNone(read_message(self.lib, 3, first))

    def test_message_whose_start_was_overwritten_is_not_handed_out(self):
        # The library still finds A by its trailer, but B has written over
        # A's first bytes: the reader must not pass those off as A's text.
        reader = LogReader(self.lib, levels=[1], start_at_end=True)
        log_message(self.lib, 1, b"A" * 10000)
        log_message(self.lib, 1, b"B" * 7000)
        a = read_message(self.lib, 1, reader.next[1])
        self.assertIsNotNone(a)
        self.assertNotEqual(a.data, b"A" * 10000)            # what the ring holds now
        recs = reader.poll()
        self.assertEqual([r.data for r in recs], [b"B" * 7000])
        self.assertEqual(reader.lost[1], 1)

    def test_reset_restarts_the_reader(self):
        reader = LogReader(self.lib, start_at_end=True)
        log_message(self.lib, 1, "before reset")
        reader.poll()
        self.lib.fn("ResetLogCount")()
        log_message(self.lib, 1, "after reset")
        self.assertEqual([(r.index, r.text) for r in reader.poll() if r.level == 1],
                         [(0, "after reset")])

    def test_level_outside_the_rings_is_refused_by_the_host(self):
        with self.assertRaisesRegex(QuendalError, "level 4"):
            log_message(self.lib, 4, "nowhere")


if __name__ == "__main__":
    unittest.main()
