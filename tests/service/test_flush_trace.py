"""Every retain save of `quendal serve` is flushed to disk, seen from the
outside: the service runs under strace, and each close of the saved file by
the cycle thread must be followed, before the next save begins, by an fsync
of that file and of the directory from another thread; the save of the stop
too.  With --no-fsync there are saves and no flushes."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import serviceenv

STRACE = shutil.which("strace")
# 12345 1797928135.825163 close(13</tmp/x/retain_buffer_file>) = 0
_LINE = re.compile(r"^(\d+) +(\d+\.\d+) (?:<\.\.\. )?(\w+)(?: resumed>)?\(?(.*)$")
MAIN = "retain_buffer_file"


def parse(trace, workdir):
    """[(tid, t, call, what)] with what one of: "main", "bak", "dir", "rename",
    or None for the calls on anything else; a call cut in two by another
    thread is taken at its start."""
    out = []
    for line in trace.splitlines():
        m = _LINE.match(line)
        if not m or "resumed>" in line:
            continue
        tid, t, call, rest = int(m.group(1)), float(m.group(2)), m.group(3), m.group(4)
        if call == "rename":
            what = "rename" if f'"{MAIN}", "{MAIN}.bak"' in rest else None
        elif call in ("close", "fsync", "fdatasync"):
            path = re.match(r"\d+<([^>]*)>", rest)
            path = path.group(1) if path else ""
            what = {os.path.join(workdir, MAIN): "main", os.path.join(workdir, MAIN + ".bak"): "bak",
                    workdir: "dir"}.get(path)
            ok = re.search(r"= (-?\d+)", rest)
            if call != "close" and what and ok and ok.group(1) != "0":
                what += " failed"
        else:
            continue
        out.append((tid, t, call, what))
    return out


def saves_and_flushes(calls):
    """The saves (closes of the main file by the thread that renames) with
    the flushes that follow each before the next save: [(t, {what: t})]."""
    savers = {tid for tid, _, call, what in calls if what == "rename"}
    saves, current = [], None
    for tid, t, call, what in calls:
        if tid in savers and call == "close" and what == "main":
            current = (t, {})
            saves.append(current)
        elif tid in savers and what == "rename":
            current = None                      # the next save begins
        elif current and tid not in savers and call in ("fsync", "fdatasync") and what:
            current[1].setdefault(what, t)
    return savers, saves


@unittest.skipUnless(STRACE, "strace is not installed (Debian package strace)")
class FlushTrace(unittest.TestCase):
    def run_traced(self, *flags, seconds=3.5):
        workdir = tempfile.mkdtemp(prefix="quendal-trace-")
        self.addCleanup(shutil.rmtree, workdir, True)
        trace = os.path.join(workdir + ".strace")
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        env = dict(os.environ, PYTHONPATH=serviceenv.HOST_DIR, PYTHONDONTWRITEBYTECODE="1",
                   PYTHONUNBUFFERED="1")
        cmd = [STRACE, "-f", "-y", "-ttt", "--seccomp-bpf", "-e",
               "trace=fsync,fdatasync,rename,close", "-o", trace, *serviceenv.DYING_WITH_PARENT,
               serviceenv.PYTHON, "-m", "quendal", "serve", "--lib", serviceenv.lib_path(),
               "--period", "1ms", "--plc-id", "0A1B", "--workdir", workdir, *flags]
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             env=env, start_new_session=True,
                             preexec_fn=serviceenv.die_with_parent())
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(p.stdout), daemon=True)
        reader.start()
        try:
            end = time.monotonic() + 30
            while "ready\n" not in lines and time.monotonic() < end and p.poll() is None:
                time.sleep(0.05)
            self.assertIn("ready\n", lines, "".join(lines))
            time.sleep(seconds)
            os.killpg(p.pid, signal.SIGTERM)    # strace itself holds on to fatal signals
            self.assertEqual(p.wait(30), 0, "".join(lines))
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(10)
            reader.join(5)
            p.stdout.close()
        with open(trace) as f:
            return parse(f.read(), workdir), "".join(lines)

    def test_each_save_is_followed_by_the_flushes_of_the_file_and_the_directory(self):
        calls, out = self.run_traced()
        savers, saves = saves_and_flushes(calls)
        self.assertEqual(len(savers), 1, f"renames from threads {savers}")
        self.assertGreaterEqual(len(saves), 4, out)   # three or more in the run, and the stop's
        failed = [c for c in calls if c[3] and c[3].endswith("failed")]
        self.assertEqual(failed, [])
        windows = []
        for i, (t, flushed) in enumerate(saves):
            self.assertIn("main", flushed, f"save {i} of {len(saves)} at {t} not flushed: {flushed}")
            self.assertIn("dir", flushed, f"save {i} of {len(saves)}: no directory flush")
            windows.append(max(flushed.values()) - t)
        windows.sort()
        m = re.search(r"retain saves: (\d+) seen, (\d+) good, (\d+) failed, (\d+) flushed.*", out)
        print(f"\n{len(saves)} saves; close to last flush under strace: "
              f"p50 {windows[len(windows) // 2] * 1e3:.2f} ms, max {windows[-1] * 1e3:.2f} ms; "
              f"the service's own line: {m and m.group(0)}")
        self.assertIsNotNone(m, out)
        seen, good, failed_n, flushes = map(int, m.groups())
        self.assertEqual((good, failed_n, flushes), (seen, 0, seen), out)
        self.assertEqual(seen, len(saves), "the service's count and the trace disagree")

    def test_no_fsync_saves_without_flushing(self):
        calls, out = self.run_traced("--no-fsync", seconds=2.5)
        savers, saves = saves_and_flushes(calls)
        self.assertGreaterEqual(len(saves), 3, out)
        flushes = [c for c in calls if c[2] in ("fsync", "fdatasync") and c[3]]
        self.assertEqual(flushes, [])
        self.assertRegex(out, r"retain saves: (\d+) seen, \1 good, 0 failed, 0 flushed")


if __name__ == "__main__":
    unittest.main()
