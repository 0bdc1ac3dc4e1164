#!/usr/bin/python3
"""The OPC UA front-end under load, over loopback: SESSIONS sessions of
node-opcua's client (bench/opcua_load.js), each monitoring every row, for a
bounded time, against

  service    the service's OPC UA server as `quendal serve --opcua` builds it,
             PLC at 1 ms, in a process of its own; with --churn every row is
             forced to its other value at every snapshot, so every row changes
             in every cycle the reader sees (as bench_mqtt.py does);
  quiet      the same service with no client, as long: its late cycles are
             what the machine does without the load;
  yardstick  a plain node-opcua server (bench/opcua_yardstick.js) with the same
             variables and server settings, updated from memory every 1 ms at
             the rates the service's round showed for each row.

Per round it reports notifications/s, the share of the changes made in the
measured window that reached every session (1.00: every change delivered),
the overflow bits seen, the time from SourceTimestamp to receipt, and the
cycle punctuality: the service's late cycles (target 0) and the yardstick's
late ticks.

    bench/bench_opcua.py --lib build-bench/Quendal.so [--rounds 3] [--seconds 5]
        [--sessions 20] [--sampling 0] [--queue 1000] [--publish 100] [--churn]
        [--realtime PRIO]

Needs /usr/bin/python3, Node.js and node-opcua (scripts/opcua-deps.sh).
Every process it starts is stopped at the end."""

import argparse
import asyncio
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(SOURCE, "host"), os.path.join(SOURCE, "tests", "service"), HERE]
NODE_DIR = os.path.join(SOURCE, "host", "quendal", "service", "opcua", "node")
NODE = shutil.which("nodejs") or shutil.which("node")
NODE_ENV = dict(os.environ, NODE_PATH=os.path.join(NODE_DIR, "node_modules"))
KINDS = ("service", "quiet", "yardstick")


def load_cmd(a, port):
    return [NODE, os.path.join(HERE, "opcua_load.js"), f"opc.tcp://127.0.0.1:{port}",
            str(a.sessions), str(a.seconds), str(a.sampling), str(a.queue), str(a.publish)]


async def run_load(a, port):
    """The load's result: its last JSON line."""
    p = await asyncio.create_subprocess_exec(*load_cmd(a, port), env=NODE_ENV, cwd=NODE_DIR,
                                             stdout=asyncio.subprocess.PIPE,
                                             stderr=asyncio.subprocess.PIPE)
    try:
        out, err = await asyncio.wait_for(p.communicate(), a.seconds + 180)
    finally:
        if p.returncode is None:
            p.kill()
            await p.wait()
    lines = [l for l in out.decode().splitlines() if l.startswith("{")]
    if p.returncode != 0 or not lines:
        raise RuntimeError(f"the load failed ({p.returncode}): {err.decode()[-2000:]}")
    return json.loads(lines[-1])


# ---- the service round, in a process of its own -----------------------------------

def serve_child(a):
    from quendal.service import serve
    from quendal.service.opcua import OpcuaFrontEnd
    sys.setswitchinterval(serve.SWITCH_INTERVAL_S)          # as `quendal serve` runs
    argv = ["--lib", a.lib, "--period", "1ms", "--plc-id", "0A1B", "--workdir", a.workdir,
            "--no-fsync", "--opcua", "127.0.0.1:0"]
    if a.realtime:
        argv += ["--realtime", str(a.realtime)]
    service = serve.Service(serve.settings_from(serve.build_parser().parse_args(argv)))
    fe = next(f for f in service.frontends if isinstance(f, OpcuaFrontEnd))
    print(json.dumps(asyncio.run(drive(service, fe, a))), flush=True)


async def drive(service, fe, a):
    import array
    import signal
    import threading
    run = asyncio.ensure_future(service.run())
    core = service.core
    end = time.monotonic() + 60
    while not (core.latest and fe.port and fe.channel.stats) and time.monotonic() < end:
        if run.done():
            run.result()                   # the start failed: its error
        await asyncio.sleep(0.05)
    if not fe.channel.stats:
        raise RuntimeError("the service's OPC UA server did not come up within 60 s")
    stop = threading.Event()
    if a.churn:
        from bench_mqtt import churn
        churn(core, stop)
    await asyncio.sleep(0.5)
    # every change from here on, kept small (stamp, row index), read from
    # the journal as it comes so that its ring never drops one
    index = {r.path: i for i, r in enumerate(core.table)}
    stamps, rows = array.array("q"), array.array("H")
    pos = [core.journal.next]

    async def keep():
        while True:
            items, pos[0], _ = core.journal.since(pos[0], 200000)
            stamps.extend(c.stamp_ns for c in items)
            rows.extend(index[c.path] for c in items)
            await asyncio.sleep(0.05)
    keeper = asyncio.ensure_future(keep())
    st0 = core.status()
    if a.child == "quiet":
        t0 = int(time.time() * 1000) + 3000
        await asyncio.sleep(3 + a.seconds + 1.5)
        result = {"t0": t0, "t1": t0 + int(a.seconds * 1000), "per_session": [0],
                  "overflows": 0, "p50_ms": None, "p99_ms": None, "max_ms": None}
    else:
        result = await run_load(a, fe.port)
    st1 = core.status()
    stop.set()
    await asyncio.sleep(0.2)
    keeper.cancel()
    # as the load compares them: whole milliseconds, both ends in
    lo, hi = result["t0"], result["t1"]
    per = {}
    for st, r in zip(stamps, rows):
        if lo <= st // 1_000_000 <= hi:
            per[r] = per.get(r, 0) + 1
    window_cycles = round((hi - lo) * 1_000_000 / core.period_ns)
    # the rows whose count in the first session differs from the journal's
    got = result.pop("per_node", {}) or {}
    differ = {core.table[r].path: [n, got.get(core.table[r].path, 0)] for r, n in per.items()
              if got.get(core.table[r].path, 0) != n}
    differ.update({p: [0, n] for p, n in got.items() if index.get(p) not in per})
    os.kill(os.getpid(), signal.SIGTERM)
    await run
    return {"load": result, "changes": sum(per.values()), "differ": differ,
            "rates": {core.table[r].path: n / window_cycles for r, n in per.items()},
            "late": st1["late_cycles"] - st0["late_cycles"],
            "cycles": st1["cycles_run"] - st0["cycles_run"],
            "seen": st1["cycles_seen"] - st0["cycles_seen"], "channel_lost": fe.channel.lost,
            "server_overflows": fe.channel.stats.get("overflows", 0)}


# ---- the orchestrator ---------------------------------------------------------------

def child(a, workdir, kind="service"):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", kind, "--lib", a.lib,
           "--workdir", os.path.join(workdir, "plc"), "--seconds", str(a.seconds),
           "--sessions", str(a.sessions), "--sampling", str(a.sampling), "--queue", str(a.queue),
           "--publish", str(a.publish), "--realtime", str(a.realtime or 0)]
    if a.churn:
        cmd.append("--churn")
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = p.communicate(timeout=a.seconds + 240)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    lines = [l for l in out.splitlines() if l.startswith("{")]
    if p.returncode != 0 or not lines:
        raise RuntimeError(f"the service round failed ({p.returncode}):\n{out}\n{err[-3000:]}")
    return json.loads(lines[-1])


def yardstick_round(a, workdir, rows, rates):
    """The plain server with the same variables, each changing at the rate
    the service's round showed for it (every tick with --churn)."""
    plan = {"period_ms": 1, "pki": os.path.join(workdir, "yardstick-pki"), "rows": []}
    for r in rows:
        rate = 1.0 if a.churn else rates.get(r.path, 0.0)
        plan["rows"].append({"path": r.path, "type": r.type.name,
                             "every": max(1, round(1 / rate)) if rate > 0.0005 else 0})
    path = os.path.join(workdir, "plan.json")
    with open(path, "w") as f:
        json.dump(plan, f)
    y = subprocess.Popen([NODE, os.path.join(HERE, "opcua_yardstick.js"), path], env=NODE_ENV,
                         cwd=NODE_DIR, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        line = "?"
        while line and not line.startswith("listening "):   # node-opcua's notices first
            line = y.stdout.readline()
        if not line:
            raise RuntimeError(f"the yardstick did not start: {y.stderr.read()[-2000:]}")
        port = int(line.split()[1])
        load = asyncio.run(run_load(a, port))
        y.stdin.write(f"window {load['t0']} {load['t1']}\n")
        y.stdin.flush()
        line = y.stdout.readline()
        while line and not line.startswith("{"):
            line = y.stdout.readline()
        made = json.loads(line)
    finally:
        if y.poll() is None:
            y.kill()
            y.wait()
        for f in (y.stdin, y.stdout, y.stderr):
            f.close()
    return {"load": load, "changes": made["changes"], "late": made["late"], "ticks": made["ticks"]}


def figures(r, a):
    load = r["load"]
    secs = (load["t1"] - load["t0"]) / 1000
    per = load["per_session"]
    r["rate"] = sum(per) / secs
    r["delivered"] = min(per) / r["changes"] if r["changes"] else float("nan")
    return r


def line(i, kind, r):
    load = r["load"]
    extra = (f"  late cycles {r['late']}  cycles {r['cycles']} seen {r['seen']}"
             f"  channel lost {r['channel_lost']}" if kind == "service"
             else f"  late ticks {r['late']}")
    return (f"round {i + 1} {kind:9}  notifications/s {r['rate']:9.0f}  changes {r['changes']:7d}"
            f"  delivered {r['delivered']:.4f}  overflows {load['overflows']}"
            f"  p50 {load['p50_ms']} ms  p99 {load['p99_ms']} ms  max {load['max_ms']} ms{extra}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--lib", default=os.environ.get("QUENDAL_LIB"))
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--seconds", type=float, default=5.0)
    p.add_argument("--sessions", type=int, default=20)
    p.add_argument("--sampling", type=float, default=0.0,
                   help="requested sampling interval, ms (0: every change)")
    p.add_argument("--queue", type=int, default=1000)
    p.add_argument("--publish", type=float, default=100.0, help="publishing interval, ms")
    p.add_argument("--churn", action="store_true", help="every row changes in every cycle")
    p.add_argument("--realtime", type=int, metavar="PRIO",
                   help="run the service's cycle thread under SCHED_FIFO at PRIO")
    p.add_argument("--child", choices=("service", "quiet"), help=argparse.SUPPRESS)
    p.add_argument("--workdir", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.child in ("service", "quiet"):
        return serve_child(a)
    if not a.lib:
        p.error("give --lib or set QUENDAL_LIB")
    if NODE is None:
        p.error("no Node.js: install nodejs")
    if not 1 <= a.rounds <= 20 or not 1 <= a.seconds <= 60 or not 1 <= a.sessions <= 50:
        p.error("--rounds 1..20, --seconds 1..60, --sessions 1..50")
    from quendal.rows import RowTable, load_rows
    rows = [r for r in RowTable(load_rows(lib=a.lib)) if r.type is not None]
    print(f"{a.sessions} sessions, every row ({len(rows)}) monitored at sampling {a.sampling:g} ms, "
          f"queue {a.queue}, publishing {a.publish:g} ms, {a.seconds:g} s measured"
          f"{', every row changing every cycle' if a.churn else ''}", flush=True)
    runs = {k: [] for k in KINDS}
    with tempfile.TemporaryDirectory(prefix="quendal-bench-opcua-") as workdir:
        for i in range(a.rounds):
            s = figures(child(a, workdir), a)
            runs["service"].append(s)
            print(line(i, "service", s), flush=True)
            if s.get("differ"):
                print(f"  rows counted differently (journal, session 1): {s['differ']}", flush=True)
            q = child(a, workdir, "quiet")
            runs["quiet"].append(q)
            print(f"round {i + 1} quiet      late cycles {q['late']}  cycles {q['cycles']} "
                  f"seen {q['seen']}", flush=True)
            y = figures(yardstick_round(a, workdir, rows, s["rates"]), a)
            runs["yardstick"].append(y)
            print(line(i, "yardstick", y), flush=True)
    report(runs)


def report(runs):
    loaded = ("service", "yardstick")
    med = {k: statistics.median(r["rate"] for r in runs[k]) for k in loaded}
    made = {k: statistics.median(r["changes"] for r in runs[k]) for k in loaded}
    dlv = {k: min(r["delivered"] for r in runs[k]) for k in loaded}
    late = sum(r["late"] for r in runs["service"])
    quiet = sum(r["late"] for r in runs["quiet"])
    p99 = {k: statistics.median(r["load"]["p99_ms"] for r in runs[k]) for k in loaded}
    print("\nratios")
    print(f"  service / plain node-opcua notifications/s  {med['service'] / med['yardstick']:.2f}"
          f"  ({med['service']:.0f} / {med['yardstick']:.0f}, medians; changes made in the"
          f" window {made['service']:.0f} / {made['yardstick']:.0f})")
    print(f"  every change delivered (lowest share, any session)  service {dlv['service']:.4f}"
          f"  yardstick {dlv['yardstick']:.4f}  target 1")
    print(f"  p99 SourceTimestamp to receipt  service {p99['service']} ms"
          f"  yardstick {p99['yardstick']} ms  (medians of rounds)")
    print(f"  late cycles under the load  {late}  target 0  {'met' if late == 0 else 'MISSED'}")
    print(f"  late cycles, same service, no client  {quiet}  (the machine without the load)")


if __name__ == "__main__":
    sys.exit(main())
