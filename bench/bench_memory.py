#!/usr/bin/python3
"""bench_memory.py - the service's memory over a long run at 1 ms with every
row changing in every cycle and a WebSocket client taking every change.

    /usr/bin/python3 bench/bench_memory.py [--build build] [--seconds 600]
        [--warmup 30] [--realtime 80 [--cpu N]]

The service is `quendal serve --period 1ms --http 127.0.0.1:0`, built from
those flags in a process of its own (this file with --child).  Once it has
its first cycle, a thread there forces every row to the other of two values
at every cycle through the native collector's command queue (a batch of
every row, the next one queued once the collector has applied the last), so
that the journal takes one change of every row per cycle.  One WebSocket
client (tests/service/test_http_load.py's, in a process of its own)
subscribes to every row and reads every frame.

After the warm-up the resident size of the service's process is read every
5 s: printed are its first and last value over the window, the growth and
the least-squares slope, and the cycles run, missed and late
(/api/status).  Target: growth under 2 MiB over 10 minutes.  Loopback and
port 0 only; every process started here is stopped on every way out."""

import argparse
import asyncio
import json
import os
import re
import secrets
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "service"))
from test_http_load import rss_kb, slope_kb_per_s  # noqa: E402  (the load test's own measures)
from serviceenv import die_with_parent  # noqa: E402
LISTEN = re.compile(r"^http listening on http://127\.0\.0\.1:(\d+)/")


# ---- the service, in a process of its own ---------------------------------------------

def child(a):
    sys.path[:0] = [os.path.join(SOURCE, "host"), HERE]
    from quendal.service import serve
    from bench_mqtt import churn         # every row forced at every cycle
    argv = ["--lib", os.path.join(a.build, "Quendal.so"), "--period", "1ms", "--plc-id", "0A1B",
            "--workdir", a.workdir, "--no-fsync", "--http", "127.0.0.1:0"]
    if a.realtime:
        argv += ["--realtime", str(a.realtime)]
    if a.cpu is not None:
        argv += ["--cpu", str(a.cpu)]
    service = serve.Service(serve.settings_from(serve.build_parser().parse_args(argv)))
    stop = threading.Event()

    async def drive():
        run = asyncio.ensure_future(service.run())
        end = time.monotonic() + 30
        while service.core.latest is None and time.monotonic() < end:
            await asyncio.sleep(0.05)
        if not service.core.native:
            sys.exit("the native collector is not in use: build it (quendal_collector.so)")
        churn(service.core, stop)
        print("churning", flush=True)
        try:
            await run
        finally:
            stop.set()
    asyncio.run(drive())


# ---- the measurement ---------------------------------------------------------------------

def status(port, token):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/status",
                                 headers={"Authorization": f"Bearer {token}"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.load(r)


def stop_group(proc, timeout=30):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)
        except ProcessLookupError:
            pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--warmup", type=float, default=30)
    ap.add_argument("--realtime", type=int, default=0)
    ap.add_argument("--cpu", type=int)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--workdir", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        return child(a)
    # SIGTERM as an exit, so that the finally blocks stop what was started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    token = secrets.token_hex(16)
    env = dict(os.environ, QUENDAL_TOKEN=token, PYTHONPATH=os.path.join(SOURCE, "host"))
    procs = []
    with tempfile.TemporaryDirectory(prefix="quendal-bench-", dir="/dev/shm") as d:
        try:
            cmd = [sys.executable, os.path.abspath(__file__), "--child", "--build", a.build,
                   "--workdir", d, "--realtime", str(a.realtime)]
            if a.cpu is not None:
                cmd += ["--cpu", str(a.cpu)]
            svc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True, env=env, start_new_session=True,
                                   preexec_fn=die_with_parent())
            procs.append(svc)
            port, lines = None, []
            end = time.monotonic() + 60
            while time.monotonic() < end:
                line = svc.stdout.readline()
                if not line:
                    break
                lines.append(line.rstrip())
                m = LISTEN.match(line)
                port = int(m.group(1)) if m else port
                if line.strip() == "churning":
                    break
            if port is None or lines[-1:] != ["churning"]:
                sys.exit("the service did not start:\n" + "\n".join(lines))
            threading.Thread(target=lambda: [None for _ in svc.stdout], daemon=True).start()
            ws = subprocess.Popen(
                [sys.executable, os.path.join(SOURCE, "tests", "service", "test_http_load.py"),
                 "ws", str(port), token, "1", str(a.warmup + a.seconds + 5)],
                stdout=subprocess.PIPE, text=True, start_new_session=True,
                preexec_fn=die_with_parent(),
                env=dict(env, PYTHONPATH=os.pathsep.join(
                    [env["PYTHONPATH"], os.path.join(SOURCE, "tests", "service")])))
            procs.append(ws)
            time.sleep(a.warmup)
            st0, t0, samples = status(port, token), time.monotonic(), []
            while time.monotonic() - t0 < a.seconds:
                samples.append((time.monotonic() - t0, rss_kb(svc.pid)))
                time.sleep(5)
            samples.append((time.monotonic() - t0, rss_kb(svc.pid)))
            st1 = status(port, token)
            out, _ = ws.communicate(timeout=60)
        finally:
            for p in reversed(procs):
                stop_group(p)
    got = json.loads(out.strip().splitlines()[-1]) if out.strip() else {}
    growth = (samples[-1][1] - samples[0][1]) / 1024
    print(f"{a.seconds:g} s at 1 ms after {a.warmup:g} s, every row changing every cycle"
          f"{f', --realtime {a.realtime}' if a.realtime else ''}"
          f"{f' --cpu {a.cpu}' if a.cpu is not None else ''}")
    print(f"  resident: {samples[0][1] / 1024:.1f} -> {samples[-1][1] / 1024:.1f} MiB, growth "
          f"{growth:+.2f} MiB (target under 2 MiB), slope {slope_kb_per_s(samples):.2f} kB/s over "
          f"{len(samples)} samples, max {max(k for _, k in samples) / 1024:.1f} MiB")
    print(f"  cycles: {st1['cycles_run'] - st0['cycles_run']} run, "
          f"{st1['cycles_missed'] - st0['cycles_missed']} missed, "
          f"{st1['late_cycles'] - st0['late_cycles']} late")
    print(f"  WebSocket client: {sum(got.get('changes', [0]))} changes in "
          f"{sum(got.get('frames', [0]))} frames")


if __name__ == "__main__":
    main()
