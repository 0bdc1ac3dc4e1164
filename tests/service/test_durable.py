"""The retain save watch (quendal.service.durable) with the library running
in this process: every save flushed, the library's stderr tapped without
ever blocking the cycle, and failing saves (a read-only working directory,
a disk without free space or inodes) reported once per change of state
while the last good save's bytes stay on disk."""

import contextlib
import ctypes
import os
import shutil
import tempfile
import threading
import time
import unittest

from quendal.retain import BACKUP_FILE, MAIN_FILE, parse_retain
from quendal.service import durable, linuxfs
from quendal.service.core import PlcCore

import faultfs
import serviceenv

LIB = os.environ.get("QUENDAL_LIB")
PERIOD_NS = 1_000_000


def eventually(pred, timeout):
    """pred()'s first true value within timeout, else its last (false) one."""
    return serviceenv.wait_until(pred, timeout, step=0.05, fail=False)


class Lines:
    """An emit() that keeps what it is given."""

    def __init__(self):
        self.items = []
        self._lock = threading.Lock()

    def __call__(self, line, stream=None):
        with self._lock:
            self.items.append(line)

    def count(self, prefix):
        with self._lock:
            return sum(1 for l in self.items if l.startswith(prefix))

    def text(self):
        with self._lock:
            return "\n".join(self.items)


FAILING = "quendal: retain saves failing:"
RECOVERED = "retain saves work again"


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def whole(raw):
    if raw is None:
        return False
    try:
        return parse_retain(raw).crc_ok
    except Exception:
        return False


@contextlib.contextmanager
def running(workdir, fsync=True):
    """The library running in workdir with a save watch; (core, flusher, lines)."""
    lines = Lines()
    core = PlcCore(LIB, PERIOD_NS, plc_id="0A1B", workdir=workdir, emit=lines)
    flusher = durable.SaveFlusher(workdir, core, lines, fsync=fsync)
    flusher.start()
    try:
        core.start()
    except BaseException:
        flusher.stop()
        raise
    try:
        yield core, flusher, lines
    finally:
        core.stop()
        flusher.stop()
        os.chdir(faultfs.SAFE_DIR)


def set_input(core, value):
    core.write_field("IN_1", value).result(5)


@unittest.skipUnless(LIB, "set QUENDAL_LIB to the built Quendal.so")
class Flushing(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quendal-durable-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_every_save_is_seen_checked_and_flushed_or_only_checked(self):
        for fsync in (True, False):
            with self.subTest(fsync=fsync):
                workdir = os.path.join(self.dir, str(fsync))
                with running(workdir, fsync) as (core, flusher, lines):
                    self.assertTrue(eventually(lambda: flusher.saves_seen >= 3, 10), lines.text())
                    st = core.status()["retain_saves"]
                self.assertEqual(st["state"], "ok", st)
                self.assertEqual(st["saves_failed"], 0, st)
                self.assertEqual(st["saves_good"], st["saves_seen"], st)
                self.assertEqual(lines.count(FAILING), 0, lines.text())
                w = st["window"]
                if fsync:
                    self.assertEqual(st["flushes"], st["saves_seen"], st)
                    self.assertEqual(w["count"], st["flushes"], st)
                    self.assertTrue(0 <= w["p50_s"] <= w["p99_s"] <= w["max_s"], w)
                else:
                    self.assertEqual((st["flushes"], w["count"]), (0, 0), st)
                # The last save (the stop's) was seen too: the files are whole.
                self.assertTrue(whole(read(os.path.join(workdir, MAIN_FILE))))
                self.assertEqual(flusher.saves_seen, flusher.saves_good)
                self.assertGreater(flusher.saves_seen, st["saves_seen"])


@unittest.skipUnless(LIB, "set QUENDAL_LIB to the built Quendal.so")
class StderrTap(unittest.TestCase):
    """What the library writes on its C stderr while the tap is in place."""

    def fputs(self, text):
        libc = ctypes.CDLL(None)
        libc.fputs.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
        stream = ctypes.c_void_p.in_dll(libc, "stderr").value
        return libc.fputs(text, stream)

    def drain(self, fd):
        got = 0
        with contextlib.suppress(BlockingIOError):
            while data := os.read(fd, 1 << 20):
                got += len(data)
        return got

    def test_a_full_pipe_loses_the_text_instead_of_blocking_the_writer(self):
        tap = linuxfs.StderrTap()
        tap.open()
        os.set_blocking(tap.read_fd, False)   # the test's own reads never wait
        try:
            done = threading.Event()
            chunk = b"x" * 65535 + b"\n"

            def flood():                 # eight times what the pipe holds, nobody reading
                for _ in range(8 * linuxfs.PIPE_SIZE // len(chunk)):
                    self.fputs(chunk)
                done.set()
            t = threading.Thread(target=flood, daemon=True)
            t.start()
            blocked = not done.wait(20)
            got = self.drain(tap.read_fd)
            while blocked and not done.is_set():   # free the writer, then fail
                self.drain(tap.read_fd)
                time.sleep(0.01)
            self.assertFalse(blocked, "a write on the tapped stderr blocked")
            self.assertGreater(got, 0)
            self.assertLessEqual(got, linuxfs.PIPE_SIZE)
        finally:
            tap.close()
            tap.close_reader()

    def test_the_message_is_recognised_and_every_byte_forwarded(self):
        # Descriptor 2 goes to a file for the test; the tap's reader forwards to it.
        out = tempfile.TemporaryFile()
        self.addCleanup(out.close)
        saved = os.dup(2)
        os.dup2(out.fileno(), 2)
        try:
            lines = Lines()

            class Core:
                running = True
            workdir = tempfile.mkdtemp(prefix="quendal-tap-")
            self.addCleanup(shutil.rmtree, workdir, True)
            flusher = durable.SaveFlusher(workdir, Core(), lines)
            flusher.start()
            try:
                cases = [b"unrelated text\n",
                         b"Failed to create retain file : retain_buffer_file\n",
                         b"Failed to create retain",          # split across two writes
                         b" file : retain_buffer_file\n",
                         b"x" * 10000 + b"\n"]                # longer than a kept line
                for text in cases:
                    self.fputs(text)
                self.assertTrue(eventually(lambda: flusher.saves_failed >= 2, 5), lines.text())
            finally:
                flusher.stop()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        out.seek(0)
        self.assertEqual(out.read(), b"".join(cases))
        st = flusher.status()
        self.assertEqual((st["state"], st["failure_kind"], st["saves_failed"]),
                         ("failing", "create", 2), st)
        self.assertEqual(lines.count(FAILING), 1, lines.text())


@unittest.skipUnless(LIB, "set QUENDAL_LIB to the built Quendal.so")
class FailingSaves(unittest.TestCase):
    """Each fault: saves work, the inputs change so later saves would hold
    other bytes, the fault comes, and the watch must report it once, keep
    the last good save on disk, and report the recovery once."""

    # name, the kind of failure reported, the fault
    CASES = [
        ("read-only", "create", faultfs.read_only),
        ("no free inodes", "create", faultfs.no_inodes),
        ("disk full", "incomplete", faultfs.disk_full),
    ]

    def test_fault_is_reported_once_the_last_good_save_kept_and_recovery_reported_once(self):
        for name, kind, fault in self.CASES:
            with self.subTest(name), faultfs.small_fs(self) as workdir:
                self.run_case(workdir, kind, fault)

    def run_case(self, workdir, kind, fault):
        files = [os.path.join(workdir, n) for n in (MAIN_FILE, BACKUP_FILE)]
        with running(workdir) as (core, flusher, lines):
            set_input(core, 40000)
            seen = flusher.saves_seen
            self.assertTrue(eventually(lambda: flusher.saves_good >= seen + 2, 10), lines.text())
            before = [read(f) for f in files]
            with fault(workdir) as words:
                set_input(core, 100)        # saves from now on would hold other bytes
                self.assertTrue(eventually(lambda: flusher.saves_failed >= 1, 15),
                                f"no failed save seen\n{lines.text()}")
                at_failure, last = [read(f) for f in files], flusher.last_good
                failed = flusher.saves_failed
                self.assertTrue(eventually(lambda: flusher.saves_failed >= failed + 3, 10))
                st = core.status()["retain_saves"]
                self.assertEqual((st["state"], st["failure_kind"], st["failure_episodes"]),
                                 ("failing", kind, 1), st)
                self.assertIn(words, st["failure"])
                self.assertEqual(lines.count(FAILING), 1, lines.text())
                self.assertEqual(lines.count(RECOVERED), 0, lines.text())
                self.assert_last_good_kept(before, at_failure, [read(f) for f in files], last)
            self.assertTrue(eventually(lambda: flusher.state == "ok", 10), lines.text())
            self.assertEqual(lines.count(RECOVERED), 1, lines.text())
            good = flusher.saves_good
            self.assertTrue(eventually(lambda: flusher.saves_good >= good + 2, 10))
            self.assertEqual(lines.count(FAILING), 1, lines.text())
            self.assertEqual(core.status()["retain_saves"]["failure_episodes"], 1)
        after = parse_retain(read(files[0]))
        self.assertTrue(after.crc_ok)
        self.assertNotEqual(after.data, parse_retain(before[0]).data,
                            "the saves after the recovery do not hold the new inputs")

    def assert_last_good_kept(self, before, at_failure, now, last):
        """The last good save (as the watch read it back at its close) is on
        disk under one of the two names when the failures begin, and no
        failed attempt changes a whole file."""
        self.assertIn(last, at_failure, "the last good save is on disk under neither name")
        # What a start would restore: the main file when whole, else the backup.
        taken = now[0] if whole(now[0]) else now[1] if whole(now[1]) else None
        self.assertEqual(taken, last, "a start now would not restore the last good save")
        for name, was, is_now in zip((MAIN_FILE, BACKUP_FILE), at_failure, now):
            if whole(was):
                self.assertEqual(is_now, was, f"{name} changed while saves were failing")
        if not _rotating(before, at_failure):
            self.assertEqual(at_failure, before)


def _rotating(before, at_failure):
    """Whether saves went on between the fault and the first failure (a full
    file system still lends a save the space its rename frees)."""
    return at_failure != before


if __name__ == "__main__":
    unittest.main()
