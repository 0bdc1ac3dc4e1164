"""`quendal serve` (HTTP and Modbus, 1 ms) under slowhttptest, a tool this
project did not write: slow headers (-H, slowloris) and slow bodies (-B),
4000 connections each for 60 s from loopback, while a probe asks /healthz
every 50 ms (a new connection each time, as a monitor does), /api/values
with the token and Modbus input registers.

Passes when no probe fails, /healthz answers within 100 ms at p99, the
service's descriptors stay within max_connections of where they started,
its memory grows by 32 MiB at most beyond what it grows by anyway (the
change journal fills for a few minutes at 1 ms: the slope of a quiet
stretch with the probe alone, measured first), and it writes a few
notices, no traceback.  Prints the figures, the quiet stretch's beside the
attacks'.  It judges latency, so it runs alone (SERIAL).  QUENDAL_SLOW_SECONDS, QUENDAL_SLOW_CONNECTIONS and
QUENDAL_SLOW_RATE change the attack for measuring by hand."""

import http.client
import os
import shutil
import statistics
import subprocess
import tempfile
import threading
import time
import unittest

import modbusenv
import serviceenv

SLOWHTTPTEST = shutil.which("slowhttptest")
SECONDS = int(os.environ.get("QUENDAL_SLOW_SECONDS", "60"))
CONNECTIONS = int(os.environ.get("QUENDAL_SLOW_CONNECTIONS", "4000"))
# New connections a second: 4000 over the whole minute.
RATE = int(os.environ.get("QUENDAL_SLOW_RATE", str(-(-CONNECTIONS // (SECONDS - 3)))))
QUIET_S = 20.0                      # long enough for a steady slope of the drift
PROBE_EVERY_S = 0.05
HEALTHZ_P99_S = 0.100
MEMORY_MARGIN_KB = 32 * 1024
MAX_CONNECTIONS = 256               # the service's default
NOTICE_LINES = 40                   # a line per kind per 10 s at most, a few kinds


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def slope_kb_per_s(samples):
    """Least-squares slope of (t, kB) samples."""
    ts = [t for t, _ in samples]
    ks = [k for _, k in samples]
    mt, mk = statistics.fmean(ts), statistics.fmean(ks)
    den = sum((t - mt) ** 2 for t in ts)
    return sum((t - mt) * (k - mk) for t, k in samples) / den if den else 0.0


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else None


class Probe(threading.Thread):
    """A well-behaved client of all three kinds; every failure kept."""

    def __init__(self, port, token, modbus_port):
        super().__init__(daemon=True)
        self.port, self.token, self.modbus_port = port, token, modbus_port
        self.stop = threading.Event()
        self.healthz, self.values, self.modbus = [], [], []      # seconds each
        self.failures = []

    def _get(self, path, headers=None):
        t = time.monotonic()
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        try:
            c.request("GET", path, headers=headers or {})
            r = c.getresponse()
            r.read()
            if r.status != 200:
                raise AssertionError(f"status {r.status}")
        finally:
            c.close()
        return time.monotonic() - t

    def run(self):
        auth = {"Authorization": f"Bearer {self.token}"}
        with modbusenv.client(self.modbus_port, timeout=5) as mb:
            i = 0
            while not self.stop.is_set():
                i += 1
                for what, out, call in [
                        ("healthz", self.healthz, lambda: self._get("/healthz")),
                        ("values", self.values,
                         lambda: self._get("/api/values?paths=OUT_1", auth) if i % 5 == 0
                         else None),
                        ("modbus", self.modbus, lambda: self._modbus(mb) if i % 5 == 0
                         else None)]:
                    try:
                        took = call()
                    except Exception as e:            # noqa: BLE001 - every failure counts
                        self.failures.append(f"{what}: {type(e).__name__}: {e}")
                    else:
                        if took is not None:
                            out.append(took)
                self.stop.wait(PROBE_EVERY_S)

    @staticmethod
    def _modbus(mb):
        t = time.monotonic()
        modbusenv.outputs(mb)
        return time.monotonic() - t


class SlowClients(unittest.TestCase):
    def setUp(self):
        if SLOWHTTPTEST is None:
            if os.environ.get("CI"):
                self.fail("slowhttptest is missing (Debian package slowhttptest): "
                          ".ci/run installs it")
            self.skipTest("needs slowhttptest (Debian package slowhttptest)")

    def test_slow_headers_and_slow_bodies_hold_no_one_up(self):
        with serviceenv.serve("--http", "127.0.0.1:0", "--modbus", "127.0.0.1:0",
                              period="1ms") as s, \
                tempfile.TemporaryDirectory(prefix="quendal-slow-") as d:
            _, port, rest = s.listeners["http"]
            token = rest.split("token=", 1)[1]
            pid = s.proc.pid
            base = f"http://127.0.0.1:{port}"
            report = [self.attack(s, pid, port, token, None, None, None, d)]
            slope = slope_kb_per_s(report[0]["rss"])
            for mode, url, extra in [
                    ("-H", f"{base}/healthz", []),
                    # With the token's cookie, so that the service reads the body.
                    ("-B", f"{base}/api/release-all",
                     ["-j", f"quendal_token_{port}={token}", "-s", "8192"])]:
                with self.subTest(mode):
                    figures = self.attack(s, pid, port, token, mode, url, extra, d)
                    report.append(figures)
            # Memory against the service before the first attack (what one
            # attack left behind counts in the next), less the quiet drift.
            t0, kb0 = report[0]["rss"][0]
            for f in report:
                f["rss_excess_kb"] = max(kb - kb0 - slope * (t - t0) for t, kb in f["rss"])
            print(f"\nmemory drift of the quiet stretch {slope:.0f} kB/s; slowhttptest "
                  f"{CONNECTIONS} connections at {RATE}/s for {SECONDS} s")
            print("\n".join(self.show(f) for f in report))
            for f in report[1:]:
                with self.subTest(f["mode"]):
                    self.assertEqual(f["failures"], [], "probes failed")
                    self.assertGreater(f["slow_connections"], 100,
                                       "slowhttptest hardly got through")
                    self.assertLessEqual(f["healthz_p99_s"], HEALTHZ_P99_S)
                    self.assertLessEqual(f["fd_max"] - f["fd_before"], MAX_CONNECTIONS)
                    self.assertLessEqual(f["rss_excess_kb"], MEMORY_MARGIN_KB)
                    self.assertEqual(f["tracebacks"], 0, f["lines"])
                    self.assertLessEqual(len(f["lines"]), NOTICE_LINES, f["lines"])

    def attack(self, s, pid, port, token, mode, url, extra, d):
        """The figures of one stretch: slowhttptest MODE against url, or
        for mode None the probe alone for QUIET_S."""
        time.sleep(2)                                 # the last attack's notices out
        first_line = len(s.lines)
        fd_before, rss_before = descriptors(pid), rss_kb(pid)
        samples = [(time.monotonic(), rss_before)]
        fd_max = fd_before
        probe = Probe(port, token, s.port("modbus"))
        probe.start()
        out = os.path.join(d, f"slowhttptest{mode}.log")
        tool_out = ""
        with open(out, "w") as log:
            tool = None
            if mode is not None:
                cmd = [SLOWHTTPTEST, mode, "-c", str(CONNECTIONS), "-r", str(RATE),
                       "-l", str(SECONDS), "-i", "5", "-p", "3", "-u", url, *extra]
                tool = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)
            try:
                end = time.monotonic() + (SECONDS + 30 if tool else QUIET_S)
                while (tool is None or tool.poll() is None) and time.monotonic() < end:
                    fd_max = max(fd_max, descriptors(pid))
                    samples.append((time.monotonic(), rss_kb(pid)))
                    time.sleep(0.2)
            finally:
                if tool is not None:
                    if tool.poll() is None:
                        tool.kill()
                    tool.wait(10)
                probe.stop.set()
                probe.join(15)
        time.sleep(1)
        lines = s.lines[first_line:]
        if tool is not None:
            with open(out, errors="replace") as f:
                tool_out = f.read()
        return {"mode": mode or "quiet", "failures": probe.failures[:20], "rss": samples,
                "probes": (len(probe.healthz), len(probe.values), len(probe.modbus)),
                "healthz_p50_s": percentile(probe.healthz, 0.5),
                "healthz_p99_s": percentile(probe.healthz, 0.99),
                "healthz_max_s": max(probe.healthz, default=None),
                "values_p99_s": percentile(probe.values, 0.99),
                "modbus_p99_s": percentile(probe.modbus, 0.99),
                "fd_before": fd_before, "fd_max": fd_max,
                "rss_before_kb": rss_before, "rss_max_kb": max(kb for _, kb in samples),
                "lines": lines, "tracebacks": sum("Traceback" in l for l in lines),
                "slow_connections": _last_figure(tool_out, "closed:") +
                _last_figure(tool_out, "connected:"),
                "tool_available": "service available:" in tool_out and
                _last_word(tool_out, "service available:")}

    @staticmethod
    def show(f):
        ms = lambda v: "-" if v is None else f"{v * 1e3:.1f}"        # noqa: E731
        return (f"{f['mode']}: probes {f['probes']} (healthz, values, modbus), "
                f"{len(f['failures'])} failed; healthz p50 {ms(f['healthz_p50_s'])} p99 "
                f"{ms(f['healthz_p99_s'])} max {ms(f['healthz_max_s'])} ms; values p99 "
                f"{ms(f['values_p99_s'])} ms; modbus p99 {ms(f['modbus_p99_s'])} ms; "
                f"descriptors {f['fd_before']} -> max {f['fd_max']}; rss "
                f"{f['rss_before_kb'] // 1024} -> max {f['rss_max_kb'] // 1024} MiB "
                f"({f['rss_excess_kb'] / 1024:.1f} MiB beyond the drift); "
                f"{len(f['lines'])} log lines" + (
                    "" if f["mode"] == "quiet" else
                    f"; slowhttptest's connections {f['slow_connections']}, its verdict: "
                    f"service available {f['tool_available']}") +
                "".join(f"\n    {line}" for line in f["lines"]))


def _strip(text):
    import re
    return re.sub(r"\x1b\[[0-9;]*m", "", text)


def _last_figure(text, label):
    """The last number slowhttptest printed after `label` (its status blocks)."""
    value = 0
    for line in _strip(text).splitlines():
        line = line.strip()
        if line.startswith(label):
            try:
                value = int(line[len(label):].strip())
            except ValueError:
                pass
    return value


def _last_word(text, label):
    word = None
    for line in _strip(text).splitlines():
        if line.strip().startswith(label):
            word = line.strip()[len(label):].strip()
    return word


if __name__ == "__main__":
    unittest.main()
