#!/usr/bin/python3
"""The HTTP front-end of `quendal serve` against an aiohttp hello-world, with wrk.

Two servers side by side on 127.0.0.1, port 0 each: `quendal serve --period
1ms --http 127.0.0.1:0` (the PLC running, its HTTP front-end as a user
starts it) and a hello-world aiohttp application in a process of its own,
run by the same interpreter, that answers GET /healthz and GET /api/values
with constant JSON (the service's own /healthz body, and the body of one
/api/values answer of the service read at the start, encoded per request
as aiohttp's json_response does).  In alternating rounds `wrk -t2 -c32`
runs against each route of each server, with the service's token as
Authorization: Bearer (the hello-world gets the same header); a Lua done()
hands back requests, errors and latency percentiles as JSON.  Around every
round the service's /api/status gives the cycles run, the cycles whose
snapshot the reader missed and the late cycles, so that the rounds on the
service show what the load does to the cycle and the rounds on the
hello-world what the machine does with the service left alone.

    /usr/bin/python3 bench/bench_http.py --lib build/Quendal.so
        [--rounds 5] [--seconds 5] [--connections 32] [--threads 2]
        [--realtime PRIO [--cpu N]] [--period 1ms]

Prints each round, then medians, the ratios service / hello-world against
their targets (/healthz >= 0.8, /api/values >= 0.5) and the missed cycles
under wrk (target 0).  Needs wrk (Debian's wrk) and /usr/bin/python3 with
Debian's python3-aiohttp.  Every process it starts is stopped on every way
out: the servers are tied to this process (they die with it) and stopped in
a finally, wrk runs under a time limit."""

import argparse
import contextlib
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "service"))
import serviceenv  # noqa: E402

ROUTES = ("/healthz", "/api/values")
TARGETS = {"/healthz": 0.8, "/api/values": 0.5}
TICKS = os.sysconf("SC_CLK_TCK")
# wrk's summary as one JSON line; latencies in microseconds.
DONE_LUA = r"""
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    'WRK {"requests":%d,"duration_us":%.0f,"bytes":%.0f,"connect":%d,"read":%d,' ..
    '"write":%d,"status":%d,"timeout":%d,"p50":%.1f,"p90":%.1f,"p99":%.1f,' ..
    '"max":%.1f,"mean":%.1f}\n',
    summary.requests, summary.duration, summary.bytes, e.connect, e.read, e.write,
    e.status, e.timeout, latency:percentile(50), latency:percentile(90),
    latency:percentile(99), latency.max, latency.mean))
end
"""


# ---- the hello-world, in a process of its own --------------------------------------------

def hello_world(values_file):
    """aiohttp with the two routes and nothing else; prints its port, runs
    until its standard input closes or SIGTERM."""
    import asyncio
    from aiohttp import web

    with open(values_file) as f:
        values = json.load(f)
    health = {"ok": True, "running": True}

    async def healthz(request):
        return web.json_response(health)

    async def api_values(request):
        return web.json_response(values)

    async def main():
        app = web.Application()
        app.router.add_get("/healthz", healthz)
        app.router.add_get("/api/values", api_values)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        print(f"listening on {runner.addresses[0][1]}", flush=True)
        loop = asyncio.get_running_loop()
        done = asyncio.Event()
        loop.add_signal_handler(signal.SIGTERM, done.set)
        reader = loop.run_in_executor(None, sys.stdin.read)
        reader.add_done_callback(lambda _: done.set())
        await done.wait()
        await runner.cleanup()
    asyncio.run(main())
    os._exit(0)                  # the executor thread may still sit in stdin.read


class HelloWorld:
    def __init__(self, values_file):
        self.proc = subprocess.Popen(
            [serviceenv.PYTHON, os.path.abspath(__file__), "--hello-world", values_file],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            start_new_session=True, preexec_fn=serviceenv.die_with_parent())
        self.lines = []
        self.port = None
        end = time.monotonic() + 30
        while time.monotonic() < end:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.lines.append(line.rstrip())
            if line.startswith("listening on "):
                self.port = int(line.split()[-1])
                return
        self.stop()
        raise SystemExit("the hello-world did not start:\n" + "\n".join(self.lines))

    def stop(self):
        if self.proc.poll() is None:
            with contextlib.suppress(OSError):
                self.proc.stdin.close()
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)


# ---- measuring ---------------------------------------------------------------------------

def cpu_s(pid, thread=None):
    """CPU seconds of process pid, or of its thread `thread` (the main
    thread, which runs the event loop, is the one whose id is pid)."""
    path = f"/proc/{pid}/stat" if thread is None else f"/proc/{pid}/task/{thread}/stat"
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def wrk(a, script, port, route, token):
    cmd = [a.wrk, f"-t{a.threads}", f"-c{a.connections}", f"-d{a.seconds}s", "--timeout", "2s",
           "-s", script, "-H", f"Authorization: Bearer {token}",
           f"http://127.0.0.1:{port}{route}"]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=a.seconds + 30)
    line = next((l for l in r.stdout.splitlines() if l.startswith("WRK ")), None)
    if r.returncode != 0 or line is None:
        raise SystemExit(f"wrk on {route} (port {port}) failed ({r.returncode}):\n"
                         f"{r.stdout}{r.stderr}")
    out = json.loads(line[4:])
    out["rps"] = out["requests"] / (out["duration_us"] / 1e6)
    out["errors"] = sum(out[k] for k in ("connect", "read", "write", "status", "timeout"))
    return out


def cycles(api):
    s = api.get("/api/status")
    return s["cycles_run"], s["cycles_missed"], s["late_cycles"]


def one_round(a, script, name, port, pid, route, token, api):
    c0, t0, l0 = cycles(api), cpu_s(pid), cpu_s(pid, pid)
    w = time.monotonic()
    r = wrk(a, script, port, route, token)
    span = time.monotonic() - w
    t1, l1, c1 = cpu_s(pid), cpu_s(pid, pid), cycles(api)
    r.update(server=name, route=route, cpu=(t1 - t0) / span, loop=(l1 - l0) / span,
             us=(l1 - l0) / max(r["requests"], 1) * 1e6, run=c1[0] - c0[0],
             missed=c1[1] - c0[1], late=c1[2] - c0[2])
    return r


def show(r):
    errors = f"  ERRORS {r['errors']} (status {r['status']})" if r["errors"] else ""
    print(f"  {r['server']:<14} {r['route']:<11} {r['rps']:>9.0f} {r['p50'] / 1e3:>7.2f} "
          f"{r['p90'] / 1e3:>7.2f} {r['p99'] / 1e3:>7.2f} {100 * r['cpu']:>5.0f}% "
          f"{100 * r['loop']:>4.0f}% {r['us']:>6.1f} "
          f"{r['run']:>6} {r['missed']:>6} {r['late']:>5}{errors}", flush=True)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--hello-world":
        return hello_world(sys.argv[2])
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--lib", required=True, help="the built Quendal.so (the collector beside it)")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--seconds", type=int, default=5, help="length of one wrk run")
    p.add_argument("--connections", type=int, default=32)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--period", default="1ms")
    p.add_argument("--realtime", type=int, metavar="PRIO",
                   help="run the service's cycle thread under SCHED_FIFO at PRIO")
    p.add_argument("--cpu", type=int, metavar="N",
                   help="with --realtime, the service's cycle thread on CPU N")
    p.add_argument("--wrk", default=shutil.which("wrk") or "/usr/bin/wrk")
    a = p.parse_args()
    if not 1 <= a.rounds <= 20 or not 1 <= a.seconds <= 120 or not 1 <= a.connections <= 200 \
            or not 1 <= a.threads <= a.connections:
        raise SystemExit("--rounds 1..20, --seconds 1..120, --connections 1..200, "
                         "--threads 1..connections")
    if not os.access(a.wrk, os.X_OK):
        raise SystemExit("wrk is missing: install Debian's package wrk")
    # SIGTERM as an exit, so the finally blocks stop the servers (which would
    # die with this process anyway) and wrk.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    os.environ["QUENDAL_LIB"] = os.path.abspath(a.lib)
    os.environ.pop("QUENDAL_TOKEN", None)

    load0 = os.getloadavg()
    results = []
    with contextlib.ExitStack() as stack:
        work = stack.enter_context(tempfile.TemporaryDirectory(prefix="quendal-bench-http-",
                                                               dir=serviceenv.scratch_dir()))
        script = os.path.join(work, "done.lua")
        with open(script, "w") as f:
            f.write(DONE_LUA)
        rt = ["--realtime", str(a.realtime)] if a.realtime else []
        if rt and a.cpu is not None:
            rt += ["--cpu", str(a.cpu)]
        service = stack.enter_context(serviceenv.serve(
            "--http", "127.0.0.1:0", "--no-fsync", *rt, period=a.period,
            workdir=os.path.join(work, "plc")))
        host, port, rest = service.listeners["http"]
        token = rest.split("token=", 1)[1]
        api = serviceenv.Api(port, token)
        values = serviceenv.wait_until(lambda: _values(api), timeout=10)
        values_file = os.path.join(work, "values.json")
        with open(values_file, "w") as f:
            f.write(values)
        hello = HelloWorld(values_file)
        stack.callback(hello.stop)
        servers = [("quendal serve", port, service.proc.pid), ("aiohttp", hello.port,
                                                               hello.proc.pid)]
        print(f"wrk -t{a.threads} -c{a.connections} -d{a.seconds}s, {a.rounds} rounds; the PLC "
              f"at {a.period}{f', SCHED_FIFO {a.realtime}' if a.realtime else ''}"
              f"{f' on CPU {a.cpu}' if a.realtime and a.cpu is not None else ''}; "
              f"/api/values body {len(values)} bytes; load average "
              f"{load0[0]:.2f} {load0[1]:.2f} {load0[2]:.2f} on {os.cpu_count()} CPUs")
        print(f"  {'server':<14} {'route':<11} {'req/s':>9} {'p50 ms':>7} {'p90 ms':>7} "
              f"{'p99 ms':>7} {'CPU':>6} {'loop':>5} {'us/req':>6} {'cycles':>6} {'missed':>6} "
              f"{'late':>5}")
        for i in range(a.rounds):
            order = servers if i % 2 == 0 else servers[::-1]
            print(f" round {i + 1}")
            for route in ROUTES:
                for name, sport, pid in order:
                    r = one_round(a, script, name, sport, pid, route, token, api)
                    results.append(r)
                    show(r)
    stop_lines = [l for l in service.lines if l.startswith(("stopped after", "quendal:"))]
    load1 = os.getloadavg()
    report(a, results, load0, load1)
    for line in stop_lines:
        print(line)


def _values(api):
    """One /api/values answer's body, once the PLC has published a cycle."""
    try:
        return api.call("GET", "/api/values")[1].decode()
    except urllib.error.HTTPError:
        return None


def report(a, results, load0, load1):
    def runs(server, route):
        return [r for r in results if r["server"] == server and r["route"] == route]

    print(f"\nmedians of {a.rounds} rounds (CPU: the server process's, of one CPU; loop: its "
          "main thread's, which runs the event loop, and its CPU per request)")
    for route in ROUTES:
        for server in ("quendal serve", "aiohttp"):
            rs = runs(server, route)
            print(f"  {server:<14} {route:<11} {statistics.median(r['rps'] for r in rs):>9.0f} "
                  f"req/s  p50 {statistics.median(r['p50'] for r in rs) / 1e3:.2f} ms  "
                  f"p99 {statistics.median(r['p99'] for r in rs) / 1e3:.2f} ms  "
                  f"CPU {100 * statistics.median(r['cpu'] for r in rs):.0f}%  "
                  f"loop {100 * statistics.median(r['loop'] for r in rs):.0f}%, "
                  f"{statistics.median(r['us'] for r in rs):.1f} us/request")
    print("\nratios service / hello-world (medians of rounds)")
    for route in ROUTES:
        svc, yard = runs("quendal serve", route), runs("aiohttp", route)
        ratio = statistics.median(r["rps"] for r in svc) / statistics.median(
            r["rps"] for r in yard)
        per = ", ".join(f"{x['rps'] / y['rps']:.2f}" for x, y in zip(svc, yard))
        target = TARGETS[route]
        print(f"  {route:<11} req/s {ratio:.2f} (target >= {target}: "
              f"{'met' if ratio >= target else 'MISSED'}; rounds {per}); p99 "
              f"{statistics.median(r['p99'] for r in svc) / statistics.median(r['p99'] for r in yard):.2f}"
              " (information)")
    bad = [r for r in results if r["errors"]]
    if bad:
        print(f"  {len(bad)} wrk runs had errors or non-2xx answers: their req/s are not "
              "comparable")
    print("\ncycles of the service while wrk ran")
    for server, what in (("quendal serve", "on the service"), ("aiohttp", "on the hello-world")):
        rs = [r for r in results if r["server"] == server]
        run, missed, late = (sum(r[k] for r in rs) for k in ("run", "missed", "late"))
        print(f"  wrk {what:<18} cycles {run:>7}  missed {missed:>5} "
              f"({100 * missed / max(run, 1):.2f} %)  late {late:>5}")
    missed = sum(r["missed"] for r in results if r["server"] == "quendal serve")
    print(f"  target 0 missed with wrk on the service: {'met' if missed == 0 else 'MISSED'}")
    print(f"load average at the end {load1[0]:.2f} {load1[1]:.2f} {load1[2]:.2f}")


if __name__ == "__main__":
    main()
