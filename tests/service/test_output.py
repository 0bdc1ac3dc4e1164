"""The service's output when its reader goes away or stops reading.  In
this process: the queue and its writer (a write that fails is counted,
a full pipe never holds up the caller, lines beyond the bound are dropped
and counted, the rest come out whole and in order), and the save watch
passing the library's stderr on through it.  As a process: standard output
and standard error each closed under the service, each a full pipe nobody
reads, each /dev/full; every time the log pump keeps counting, /metrics
answers and counts the failures, and SIGTERM stops with the save."""

import contextlib
import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

from quendal.service import durable, output

import serviceenv
from serviceenv import sample, wait_until
from test_signals import STOP_WAIT_S, assert_stopped_with_the_save, hold_memories, mark


def full_pipe():
    """(r, w) of a pipe already full; w stays blocking."""
    r, w = os.pipe()
    fd = os.open(f"/proc/self/fd/{w}", os.O_WRONLY | os.O_NONBLOCK)
    with contextlib.suppress(BlockingIOError):
        while True:
            os.write(fd, b"f" * 4096)
    os.close(fd)
    return r, w


def drain(fd, into):
    """Read fd to its end into the bytearray `into` (a thread's target)."""
    while data := os.read(fd, 65536):
        into.extend(data)


class Queue(unittest.TestCase):
    def test_a_write_that_fails_is_counted_and_raises_nowhere(self):
        r, w = os.pipe()
        os.close(r)                                       # the reader gone: EPIPE
        self.addCleanup(os.close, w)
        full = os.open("/dev/full", os.O_WRONLY)          # ENOSPC
        self.addCleanup(os.close, full)
        for name, fd, error in [("a pipe without reader", w, os.strerror(32)),
                                ("/dev/full", full, os.strerror(28))]:
            with self.subTest(name):
                out = output.Output()
                for i in range(5):
                    self.assertTrue(out.line(f"line {i}", fd))
                self.assertTrue(out.flush(10))
                got = {k: v for k, v in out._counts.items() if v}
                self.assertEqual(got, {(str(fd), "failed"): 5})
                self.assertEqual(out.errors[str(fd)], error)

    def test_a_full_pipe_never_holds_up_the_caller_and_drops_beyond_the_bound(self):
        r, w = full_pipe()
        out = output.Output(max_bytes=4096)
        lines = [f"line {i:04d}" for i in range(2000)]    # 22 kB: five times the bound
        done = threading.Event()

        def writer():
            for line in lines:
                out.line(line, w)
            done.set()
        threading.Thread(target=writer, daemon=True).start()
        self.assertTrue(done.wait(30), "a line waited for the pipe")
        self.assertLessEqual(out.queued_bytes, 4096)
        dropped = out._counts[(str(w), "dropped")]
        self.assertGreater(dropped, 0)
        # The reader comes back: what was kept comes out whole, in order.
        got = bytearray()
        reader = threading.Thread(target=drain, args=(r, got), daemon=True)
        reader.start()
        self.assertTrue(out.flush(10))
        os.close(w)
        reader.join(10)
        os.close(r)
        kept = bytes(got).lstrip(b"f").decode().splitlines()
        self.assertEqual(kept, lines[:len(kept)])         # the newest were the ones dropped
        self.assertEqual(len(kept) + dropped, len(lines))
        self.assertEqual(out._counts[(str(w), "written")], len(kept))

    def test_python_streams_go_out_a_line_at_a_time(self):
        r, w = os.pipe()
        out = output.Output()
        stream = output._Stream(out, w, None)
        print("one", "two", file=stream)
        stream.write("part")
        stream.write("ial\nrest")
        self.assertTrue(out.flush(5))
        self.assertEqual(out._counts[(str(w), "written")], 2)
        stream.flush()
        self.assertTrue(out.flush(5))
        os.close(w)
        got = bytearray()
        drain(r, got)
        os.close(r)
        self.assertEqual(bytes(got), b"one two\npartial\nrest")

    def test_a_fault_nothing_foresaw_is_told_before_the_service_exits(self):
        # The traceback of an exception out of the service goes through the
        # queue like every other line, so it must be queued before the last
        # flush, not printed by the interpreter after it (lost then).
        code = ("import sys\n"
                "from quendal.service import serve\n"
                "def fault(args):\n"
                "    raise ZeroDivisionError('a fault of its own')\n"
                "serve._main = fault\n"
                "sys.exit(serve.main(['--period', '10ms']))\n")
        env = dict(os.environ, PYTHONPATH=serviceenv.HOST_DIR, PYTHONDONTWRITEBYTECODE="1")
        for _ in range(3):
            done = subprocess.run([serviceenv.PYTHON, "-c", code], env=env, capture_output=True,
                                  text=True, timeout=30)
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertIn("quendal: internal error:\nTraceback", done.stderr)
            self.assertIn("ZeroDivisionError: a fault of its own", done.stderr)

    def test_the_save_watch_passes_the_library_stderr_on_without_waiting(self):
        r, w = full_pipe()
        out = output.Output()
        lines = []

        class Core:
            running = True
        workdir = tempfile.mkdtemp(prefix="quendal-out-")
        self.addCleanup(shutil.rmtree, workdir, True)
        flusher = durable.SaveFlusher(workdir, Core(), lambda *a: lines.append(a[0]),
                                      forward=lambda data: out.write(w, bytes(data)))
        flusher.start()
        libc = ctypes.CDLL(None)
        try:
            text = b"Failed to create retain file : retain_buffer_file\n"
            for _ in range(3):
                libc.fputs(text, ctypes.c_void_p.in_dll(libc, "stderr").value)
            self.assertTrue(wait_until(lambda: flusher.saves_failed >= 3, 10), lines)
            self.assertGreater(out.queued_bytes, 0)       # still waiting for the pipe
        finally:
            got = bytearray()
            reader = threading.Thread(target=drain, args=(r, got), daemon=True)
            reader.start()
            flusher.stop()
            self.assertTrue(out.flush(10))
            os.close(w)
            reader.join(10)
            os.close(r)
        self.assertEqual(bytes(got).lstrip(b"f"), text * 3)


def close(pipe):
    pipe.close_reader()


def fill(pipe):
    pipe.fill()


@unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full here")
class Service(unittest.TestCase):
    # name, the stream at fault, /dev/full for it (else a pipe of the
    # test's), what is done to the pipe once it runs, whether its writes fail
    CASES = [
        ("standard output closed", "stdout", False, close, True),
        ("standard error closed", "stderr", False, close, True),
        ("standard output full, nobody reading", "stdout", False, fill, False),
        ("standard error full, nobody reading", "stderr", False, fill, False),
        ("standard output /dev/full", "stdout", True, None, True),
        ("standard error /dev/full", "stderr", True, None, True),
    ]

    def test_the_service_serves_on_and_stops_with_the_save(self):
        for name, stream, dev_full, fault, fails in self.CASES:
            files = {stream: "/dev/full"} if dev_full else {}
            with self.subTest(name), \
                    tempfile.TemporaryDirectory(prefix="quendal-out-",
                                                dir=serviceenv.scratch_dir()) as d, \
                    serviceenv.Split(d, **files) as s:
                self.assertTrue(s.ready, s.output())
                at_fault, other = (s.out, s.err) if stream == "stdout" else (s.err, s.out)
                if fault:
                    fault(at_fault)
                self.check(s, stream if fails else None, other)

    def check(self, s, failing, other):
        api = s.api
        logs = lambda m: sample(m, "quendal_log_messages_total", level="2")
        writes = lambda m, stream, outcome: sample(m, "quendal_output_writes_total",
                                                   stream=stream, outcome=outcome)
        first, lines = api.metrics(), len(other.lines)
        # The log pump goes on (the messages keep reaching /metrics), so do
        # the cycles, and the other stream's lines keep coming out.
        wait_until(lambda: logs(api.metrics()) >= logs(first) + 50, 20)
        now = api.metrics()
        self.assertGreater(sample(now, "quendal_cycles_total"),
                           sample(first, "quendal_cycles_total"))
        wait_until(lambda: len(other.lines) >= lines + 20, 10)
        if failing:
            wait_until(lambda: writes(api.metrics(), failing, "failed") >= 10, 10)
        else:                            # nobody reads: the lines wait in the queue
            wait_until(lambda: sample(api.metrics(), "quendal_output_queued_bytes") > 0, 10)
        hold_memories(api)
        marked = mark(s.workdir)
        s.signal(signal.SIGTERM)
        code = s.wait(STOP_WAIT_S)
        assert_stopped_with_the_save(self, s, code, marked)
        if other is s.out:               # the stop's own lines still come out
            self.assertIsNotNone(other.wait_for(lambda l: l.startswith("stopped after"), 2),
                                 s.output()[-2000:])


if __name__ == "__main__":
    unittest.main()
