#!/usr/bin/python3
"""bench_reader.py - the service's two snapshot readers side by side: the
native collector and the Python fallback (QUENDAL_COLLECTOR=off), each in a
`quendal serve --period 1ms --http 127.0.0.1:0` of its own with no client,
running at the same time on the same machine.

    /usr/bin/python3 bench/bench_reader.py [--build build] [--seconds 30]
        [--warmup 5] [--realtime PRIO [--cpu N]] [--stress]

With --cpu the native service's cycle thread runs on CPU N and the Python
one's on N - 1; with --stress, `stress-ng --cpu $(nproc)` runs beside both
over the window (and is stopped with them).

For each: the CPU the service's host side used over the window, as a share
of one CPU: the whole process (user + system, /proc/PID/stat) less the
library's cycle thread (the one thread left with the interpreter's name,
python3, that wakes every cycle: the readers' threads are named
quendal-collect and quendal-debug); the cycle thread's own share beside it;
its resident memory
at the window's start and end; the cycles run, seen and missed by the
reader, and the late cycles (/api/status).  Printed as a table with the
ratio native / Python.  Loopback and port 0 only; both services are stopped
with SIGTERM on every way out (this process's own SIGTERM included), and
are killed with it if it is killed."""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "service"))
from serviceenv import die_with_parent  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
LISTEN = re.compile(r"^http listening on http://([\d.]+):(\d+)/\?token=(\S+)")
TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


class Service:
    def __init__(self, build, workdir, native, realtime, cpu=None):
        env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "host"),
                   QUENDAL_LIB=os.path.join(build, "Quendal.so"))
        env.pop("QUENDAL_TOKEN", None)
        if not native:
            env["QUENDAL_COLLECTOR"] = "off"
        args = [sys.executable, "-m", "quendal", "serve", "--period", "1ms", "--plc-id", "0A1B",
                "--workdir", workdir, "--http", "127.0.0.1:0"]
        if realtime:
            args += ["--realtime", str(realtime)]
        if cpu is not None:
            args += ["--cpu", str(cpu)]
        self.name = "native collector" if native else "Python reader"
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, env=env, start_new_session=True,
                                     preexec_fn=die_with_parent())
        self.lines = []
        end = time.monotonic() + 30
        self.url = self.token = None
        while time.monotonic() < end:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.lines.append(line.rstrip())
            m = LISTEN.match(line)
            if m:
                self.url, self.token = f"http://{m.group(1)}:{m.group(2)}", m.group(3)
            if line.strip() == "ready":
                return
        raise SystemExit(f"{self.name}: no ready line:\n" + "\n".join(self.lines))

    def cpu_s(self):
        """(the process's CPU seconds, the cycle thread's), and per thread
        its name and voluntary switches."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total = (int(fields[11]) + int(fields[12])) / TICKS
        threads = {}
        for tid in os.listdir(f"/proc/{self.proc.pid}/task"):
            base = f"/proc/{self.proc.pid}/task/{tid}"
            try:
                with open(base + "/stat") as f:
                    t = f.read().rsplit(")", 1)[1].split()
                with open(base + "/comm") as f:
                    name = f.read().strip()
                with open(base + "/status") as f:
                    switches = int(next(l for l in f if l.startswith("voluntary_ctxt"))
                                   .split()[1])
            except (OSError, StopIteration):
                continue
            threads[tid] = (name, switches, (int(t[11]) + int(t[12])) / TICKS)
        return total, threads

    def rss_mib(self):
        with open(f"/proc/{self.proc.pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE / (1 << 20)

    def status(self):
        req = urllib.request.Request(self.url + "/api/status",
                                     headers={"Authorization": f"Bearer {self.token}"})
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.load(r)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--warmup", type=float, default=5)
    ap.add_argument("--realtime", type=int, default=0)
    ap.add_argument("--cpu", type=int)
    ap.add_argument("--stress", action="store_true")
    a = ap.parse_args()
    # SIGTERM as an exit, so that the finally blocks stop what was started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if a.stress and not shutil.which("stress-ng"):
        sys.exit("--stress needs stress-ng (Debian package stress-ng)")
    services, stress = [], None
    with tempfile.TemporaryDirectory(prefix="quendal-bench-", dir="/dev/shm") as d:
        try:
            for native in (True, False):
                w = os.path.join(d, "native" if native else "python")
                os.makedirs(w)
                cpu = None if a.cpu is None else a.cpu - (0 if native else 1)
                services.append(Service(a.build, w, native, a.realtime, cpu))
            if a.stress:
                stress = subprocess.Popen(["stress-ng", "--cpu", str(os.cpu_count()), "--timeout",
                                           f"{a.warmup + a.seconds + 30:.0f}s"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                          start_new_session=True, preexec_fn=die_with_parent())
            time.sleep(a.warmup)
            before = [(s.cpu_s(), s.rss_mib(), s.status()) for s in services]
            t0 = time.monotonic()
            time.sleep(a.seconds)
            span = time.monotonic() - t0
            after = [(s.cpu_s(), s.rss_mib(), s.status()) for s in services]
        finally:
            if stress is not None:
                os.killpg(stress.pid, signal.SIGTERM)
                stress.wait(30)
            for s in services:
                s.stop()
    rows = []
    for s, (c0, m0, st0), (c1, m1, st1) in zip(services, before, after):
        run = st1["cycles_run"] - st0["cycles_run"]
        (p0, t0), (p1, t1) = c0, c1
        # The cycle thread: of the threads still called python3, the one
        # that switched the most over the window (once a cycle).
        plain = [(t1[k][1] - t0[k][1], t1[k][2] - t0[k][2]) for k in t1
                 if k in t0 and t1[k][0] == "python3"]
        cycle = max(plain)[1] if plain else 0.0
        rows.append({"reader": s.name, "cpu": (p1 - p0 - cycle) / span,
                     "cycle": cycle / span, "rss0": m0, "rss1": m1,
                     "run": run, "seen": st1["cycles_seen"] - st0["cycles_seen"],
                     "missed": st1["cycles_missed"] - st0["cycles_missed"],
                     "late": st1["late_cycles"] - st0["late_cycles"]})
    print(f"{a.seconds:g} s at 1 ms, no client, both at once"
          f"{f', --realtime {a.realtime}' if a.realtime else ''}"
          f"{f', --cpu {a.cpu} / {a.cpu - 1}' if a.cpu is not None else ''}"
          f"{', stress-ng --cpu ' + str(os.cpu_count()) + ' beside' if a.stress else ''}; CPU of the host side "
          "(the process less the cycle thread) and of the cycle thread")
    print(f"{'reader':18} {'host CPU':>8} {'cycle':>6} {'RSS start':>10} {'RSS end':>8} "
          f"{'cycles':>7} {'seen':>7} {'missed':>7} {'late':>5}")
    for r in rows:
        print(f"{r['reader']:18} {100 * r['cpu']:7.2f}% {100 * r['cycle']:5.2f}% "
              f"{r['rss0']:9.1f}M {r['rss1']:7.1f}M "
              f"{r['run']:7d} {r['seen']:7d} {r['missed']:7d} {r['late']:5d}")
    print(f"host CPU native / Python: {rows[0]['cpu'] / max(rows[1]['cpu'], 1e-9):.3f}")


if __name__ == "__main__":
    main()
