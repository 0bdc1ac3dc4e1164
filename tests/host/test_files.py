"""Reading a file a user names (quendal/files.py): its bytes when it is a
regular file within the bound; otherwise an OSError whose strerror the
callers' one-line errors quote, at once (a FIFO without a writer, a device
without end) and without a descriptor left open."""

import os
import tempfile
import unittest

from quendal.files import read_bytes


def open_fds():
    return len(os.listdir("/proc/self/fd"))


class ReadBytes(unittest.TestCase):
    def test_regular_files_within_the_bound_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as d:
            at_limit = os.path.join(d, "ten")
            with open(at_limit, "wb") as f:
                f.write(b"0123456789")
            over = os.path.join(d, "eleven")
            with open(over, "wb") as f:
                f.write(b"0123456789x")
            fifo = os.path.join(d, "fifo")
            os.mkfifo(fifo)
            cases = [
                (at_limit, b"0123456789"),
                (over, "larger than 10 bytes"),
                (d, "Is a directory"),
                (fifo, "not a regular file"),
                ("/dev/zero", "not a regular file"),
                (os.path.join(d, "none"), "No such file or directory"),
            ]
            before = open_fds()
            for path, want in cases:
                with self.subTest(path=path):
                    if isinstance(want, bytes):
                        self.assertEqual(read_bytes(path, limit=10), want)
                    else:
                        with self.assertRaises(OSError) as e:
                            read_bytes(path, limit=10)
                        self.assertEqual(e.exception.strerror, want)
            self.assertEqual(open_fds(), before)


if __name__ == "__main__":
    unittest.main()
