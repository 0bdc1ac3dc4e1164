"""The quendal command as a user runs it: a short run with forces at given
times, Ctrl-C, and bad input that ends with one clear message."""

import os
import signal
import subprocess
import sys
import tempfile
import unittest

from hostenv import HOST_DIR, lib_path, run_cli

# A shared library that is not this one.
OTHER_LIB = next(p for p in ("/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/x86_64-linux-gnu/libm.so.6",
                             "/lib64/libm.so.6", "/lib/aarch64-linux-gnu/libm.so.6",
                             "/usr/lib/libm.so.6") if os.path.exists(p))


class Run(unittest.TestCase):
    def test_run_shows_the_event_and_writes_trace_and_chart(self):
        with tempfile.TemporaryDirectory() as d:
            work = os.path.join(d, "work")
            res = run_cli("run", "--lib", lib_path(), "--period", "20ms", "--plc-id", "0A1B",
                          "--watch", "OUT_1,IDLE", "--force", "IN_1=40000",
                          "--at", "300ms", "--force", "IN_1=100", "--seconds", "0.8",
                          "--workdir", work, "--vcd", os.path.join(d, "t.vcd"),
                          "--svg", os.path.join(d, "t.svg"))
            self.assertEqual(res.returncode, 0, res.stderr)
            self.assertEqual(res.stderr, "")
            out = res.stdout
            lines = [l.split() for l in out.splitlines()]
            # tick, elapsed, time, variable, value [, (forced)]
            in1 = [l for l in lines if len(l) >= 5 and l[3] == "IN_1"]
            self.assertEqual([(l[4], l[-1]) for l in in1],
                             [("16#9C40", "(forced)"), ("16#0064", "(forced)")])
            out1 = [l[4] for l in lines if len(l) >= 5 and l[3] == "OUT_1"]
            self.assertEqual(out1, ["16#0000", "16#FFFF"])
            self.assertIn("quendal: at 0.3s forced IN_1 = 16#0064", out)
            self.assertIn("log[1] #", out)                  # RETAIN memory invalid ...
            self.assertRegex(out, r"cycles: \d+ run \(ticks \d+ to \d+\), \d+ snapshots")
            self.assertRegex(out, r"period: min [\d.]+ ms, mean [\d.]+ ms, max [\d.]+ ms")
            self.assertRegex(out, r"overruns: \d+ cycles lost")
            for f in ("t.vcd", "t.svg", "work/retain_buffer_file"):
                self.assertTrue(os.path.getsize(os.path.join(d, f)) > 0, f)

    def test_ctrl_c_stops_cleanly(self):
        with tempfile.TemporaryDirectory() as d:
            env = dict(os.environ, PYTHONPATH=HOST_DIR, PYTHONDONTWRITEBYTECODE="1")
            p = subprocess.Popen([sys.executable, "-m", "quendal", "run", "--lib", lib_path(),
                                  "--watch", "OUT_1", "--workdir", d, "--svg",
                                  os.path.join(d, "c.svg")],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=env,
                                 # Ctrl-C must reach it even if this process ignores it.
                                 preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
            try:
                for line in p.stdout:
                    if "OUT_1" in line and "16#" in line:   # the first snapshot is in
                        break
                p.send_signal(signal.SIGINT)
                out, err = p.communicate(timeout=30)
            finally:
                if p.poll() is None:
                    p.kill()
            self.assertEqual(p.returncode, 0, err)
            self.assertIn("interrupted, library stopped", out)
            self.assertIn("cycles:", out)
            self.assertNotIn("Traceback", err)
            self.assertTrue(os.path.exists(os.path.join(d, "retain_buffer_file")))
            self.assertTrue(os.path.exists(os.path.join(d, "c.svg")))


class BadInput(unittest.TestCase):
    def test_one_clear_message_and_nothing_started(self):
        with tempfile.TemporaryDirectory() as d:
            text = os.path.join(d, "notes.txt")
            with open(text, "w") as f:
                f.write("not a library\n")
            retain = os.path.join(d, "retain_buffer_file")
            with open(retain, "wb") as f:
                f.write(b"\x02\x00\x00\x00junk")
            latin1 = os.path.join(d, "latin1.inc")
            with open(latin1, "wb") as f:
                f.write(b"DEBUG_ROW(BOOL, CAF\xc9)\n")
            fifo = os.path.join(d, "fifo")
            os.mkfifo(fifo)                   # its open would wait for a writer
            work = os.path.join(d, "work")
            lib = ["--lib", lib_path(), "--workdir", work]
            cases = [
                (["run", *lib, "--watch", "OUT_1,IN_3"], "unknown variable 'IN_3'"),
                (["run", *lib, "--force", "IN_1=70000"], "value 70000 is out of range for WORD"),
                (["run", *lib, "--force", "POWER_ON=maybe"], "is not a BOOL"),
                (["run", *lib, "--force", "IN_1"], "write VAR=VALUE"),
                (["run", *lib, "--period", "fast"], "period 'fast' does not parse"),
                (["run", *lib, "--period", "20"], "period '20' does not parse"),
                (["run", *lib, "--period", "0.5ms"], "whole number of milliseconds"),
                (["run", *lib, "--at", "2s", "--force", "IN_1=1", "--seconds", "1"],
                 "after the end of the run"),
                (["run", *lib, "--plc-id", "0A1"], "not pairs of hexadecimal digits"),
                (["run", *lib, "--vcd", os.path.join(d, "no", "such", "t.vcd")],
                 "no directory"),
                (["run", "--lib", os.path.join(d, "missing.so"), "--workdir", work],
                 "library not found"),
                (["run", "--lib", text, "--workdir", work], "cannot load library"),
                (["run", "--lib", fifo, "--workdir", work], "not a regular file"),
                (["run", "--lib", OTHER_LIB, "--workdir", work],
                 "is not a Quendal library: it does not export startPLC"),
                (["retain", "show", retain], "is not a retain file"),
                (["retain", "show", os.path.join(d, "none")], "cannot read"),
                (["logs", "--lib", lib_path(), "--add", "7:x"], "level 0 to 3"),
                (["run", *lib, "--rows", os.path.join(d, "none.inc")], "cannot read the debug rows"),
                (["run", *lib, "--rows", latin1], "are not UTF-8 text"),
                (["run", *lib, "--rows", fifo], "not a regular file"),
                (["retain", "show", fifo], "not a regular file"),
                (["retain", "show", "/dev/zero"], "not a regular file"),
            ]
            for args, message in cases:
                with self.subTest(args=args[:1] + args[-2:]):
                    res = run_cli(*args)
                    self.assertEqual(res.returncode, 1, res.stdout + res.stderr)
                    err = res.stderr.strip().splitlines()
                    self.assertEqual(len(err), 1, res.stderr)
                    self.assertTrue(err[0].startswith("quendal: "), err[0])
                    self.assertIn(message, err[0])
            # Every run above stopped before it started: nothing was written.
            self.assertFalse(os.path.exists(work))


if __name__ == "__main__":
    unittest.main()
