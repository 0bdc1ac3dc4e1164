"""Measures the window between a retain save's close and its flush in a
running `quendal serve` (a tool for docs/reliability.md, not a test).

    flush_window.py [--seconds 120] [--modbus-clients 8] [--io 2] [--realtime 50]

Starts the service at 1 ms on loopback (port 0), optionally with Modbus
clients reading flat out (and one writing) and stress-ng workers writing
and fsyncing files in the working directory's file system, and samples the
window of every save from /api/status.  Prints one JSON line: the count,
p50 / p99 / max of the windows after the first seconds, the late cycles,
and what ran.  Every process it starts is stopped at the end."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import modbusenv  # noqa: E402
import serviceenv  # noqa: E402

WARM_S = 3.0


def modbus_load(port, stop, write, counts):
    with modbusenv.client(port) as c:
        k = 0
        while not stop.is_set():
            r = c.write_registers(0, [40000 if k & 1 else 100]) if write else c.read_input_registers(0, 4)
            counts["ok" if not r.isError() else "error"] += 1
            k += 1
            if write:
                time.sleep(0.01)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=120)
    p.add_argument("--modbus-clients", type=int, default=0)
    p.add_argument("--io", type=int, default=0, help="stress-ng --hdd workers (fsync each write)")
    p.add_argument("--realtime", default="0")
    p.add_argument("--no-fsync", action="store_true", help="the service's --no-fsync (late cycles only)")
    p.add_argument("--io-path", help="where stress-ng writes (default: the working directory)")
    p.add_argument("--workdir", help="where the service keeps its files (default: a fresh one)")
    a = p.parse_args(argv)
    rt = ["--realtime", a.realtime] if a.realtime != "0" else []
    rt += ["--no-fsync"] if a.no_fsync else []
    workdir = a.workdir or tempfile.mkdtemp(prefix="quendal-window-")
    stop, counts, threads, stress = threading.Event(), {"ok": 0, "error": 0}, [], None
    samples, late = [], None
    with serviceenv.serve("--modbus", "127.0.0.1:0", "--http", "127.0.0.1:0", *rt,
                          workdir=workdir) as s:
        host, port, rest = s.listeners["http"]
        token = rest.split("token=", 1)[1]

        def status():
            req = urllib.request.Request(f"http://{host}:{port}/api/status",
                                         headers={"Authorization": f"Bearer {token}"})
            with urllib.request.urlopen(req, timeout=5) as r:
                return json.loads(r.read())
        try:
            for i in range(a.modbus_clients):
                t = threading.Thread(target=modbus_load, daemon=True,
                                     args=(s.port("modbus"), stop, i == 0, counts))
                t.start()
                threads.append(t)
            if a.io:
                stress = subprocess.Popen(
                    ["stress-ng", "--hdd", str(a.io), "--hdd-opts", "fsync", "--hdd-bytes", "64M",
                     "--temp-path", a.io_path or workdir, "--timeout", f"{int(a.seconds + WARM_S + 10)}s"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(WARM_S)
            late0 = status()["late_cycles"]
            seen, end = status()["retain_saves"]["window"]["count"], time.monotonic() + a.seconds
            while time.monotonic() < end:
                st = status()
                w = st["retain_saves"]["window"]
                if w["count"] > seen:
                    if w["count"] == seen + 1:   # one save since the last look: its window
                        samples.append(w["last_s"])
                    seen = w["count"]
                late = st["late_cycles"] - late0
                time.sleep(0.2)
            final = status()["retain_saves"]
        finally:
            stop.set()
            if stress:
                stress.terminate()
                stress.wait(30)
            for t in threads:
                t.join(10)
    if not a.workdir:
        shutil.rmtree(workdir, True)
    samples.sort()

    def pct(q):
        return round(samples[min(len(samples) - 1, int(q * len(samples)))] * 1e3, 2) if samples else None
    print(json.dumps({"saves": len(samples), "p50_ms": pct(0.5), "p99_ms": pct(0.99),
                      "max_ms": round(samples[-1] * 1e3, 2) if samples else None,
                      "late_cycles": late, "modbus_clients": a.modbus_clients,
                      "modbus_requests": counts, "io_workers": a.io, "realtime": a.realtime,
                      "fsync": not a.no_fsync,
                      "saves_failed": final["saves_failed"], "flushes": final["flushes"]}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
