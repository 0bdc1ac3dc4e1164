#!/usr/bin/python3
"""The MQTT front-end through a real broker, over loopback: how many value
messages a second the runtime gets to a subscriber when every row of the
table changes in every 1 ms cycle, the cycles that start late meanwhile,
the time from a cycle's stamp to the subscriber's receipt, and the cycles
the service's snapshot reader did not collect (from the core's status).

Each round runs, one after the other, against one mosquitto with one
mosquitto_sub (QoS 1) writing what it receives, with its own receipt time,
to a file:
  service    the service as `quendal serve` builds it from its flags, in a
             process of its own (PLC at 1 ms, every row in the map,
             min_interval 0ms), with every row forced to its other value at
             every cycle (churn): forcing is the library's input path, so
             every row changes in every cycle the reader sees;
  quiet      the same, with min_interval 1s: the PLC, the reader and the
             forcing as loaded, 69 messages a second; its late cycles are what
             the machine does without the publishing;
  yardstick  a bare paho client in a process of its own publishing messages
             of the same size and QoS flat out, with the same bound on
             unacknowledged messages: what paho alone gets through here.

    bench/bench_mqtt.py --lib build-bench/Quendal.so [--rounds 3] [--seconds 5] [--realtime PRIO [--cpu N]]

Needs /usr/bin/python3 with Debian's python3-paho-mqtt, and mosquitto and
mosquitto-clients.  Every process it starts is stopped at the end."""

import argparse
import asyncio
import contextlib
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(SOURCE, "host"), os.path.join(SOURCE, "tests", "service")]

import mosquittoenv as mq   # noqa: E402

PREFIX = "bench/0A1B/"
KINDS = ("service", "quiet", "yardstick")
BROKER_CONF = ["max_inflight_messages 1000", "max_queued_messages 1000000"]


# ---- the service round, in a process of its own -----------------------------------

def serve_child(a):
    from quendal.rows import RowTable, load_rows
    from quendal.service import serve
    from quendal.service.mqtt import MqttFrontEnd
    if hasattr(serve, "SWITCH_INTERVAL_S"):
        sys.setswitchinterval(serve.SWITCH_INTERVAL_S)      # as `quendal serve` runs
    rows = [r for r in RowTable(load_rows(None)) if r.type is not None]
    mapfile = a.config + ".map"
    with open(mapfile, "w") as f:
        f.write("variables = [\n" + "".join(f'  {{ path = "{r.path}" }},\n' for r in rows)
                + "]\n")
    with open(a.config, "w") as f:
        f.write(f'[mqtt]\nprefix = "{PREFIX}"\nmin_interval = "{a.min_interval}"\n'
                f'map = "{mapfile}"\n')
    argv = ["--lib", a.lib, "--period", "1ms", "--plc-id", "0A1B", "--workdir", a.workdir,
            "--no-fsync", "--mqtt", a.url, "--config", a.config]
    if a.realtime:
        argv += ["--realtime", str(a.realtime)]
        if a.cpu is not None:
            argv += ["--cpu", str(a.cpu)]
    service = serve.Service(serve.settings_from(serve.build_parser().parse_args(argv)))
    fe = next(f for f in service.frontends if isinstance(f, MqttFrontEnd))
    print(json.dumps(asyncio.run(drive(service, fe, a.seconds))), flush=True)


async def drive(service, fe, seconds):
    run = asyncio.ensure_future(service.run())
    core = service.core
    end = time.monotonic() + 30
    while not (fe.link.live and core.latest) and time.monotonic() < end:
        await asyncio.sleep(0.05)
    await asyncio.sleep(1.0)
    st0, j0, sent0, sup0 = core.status(), core.journal.next, fe.link.sent, fe.publisher.superseded
    stop = threading.Event()
    churner = churn(core, stop)
    link_tid = fe.link._thread.native_id
    cpu0 = thread_cpu(link_tid), thread_cpu(churner), time.monotonic()
    t0 = time.time()
    backlog = 0
    while time.time() < t0 + seconds:
        await asyncio.sleep(0.05)
        backlog = max(backlog, fe.link.backlog())
    t1 = time.time()
    cpu1 = thread_cpu(link_tid), thread_cpu(churner), time.monotonic()
    stop.set()
    st1, j1, sent1, sup1 = core.status(), core.journal.next, fe.link.sent, fe.publisher.superseded
    await asyncio.sleep(1.0)                         # let the last ones through
    os.kill(os.getpid(), signal.SIGTERM)
    await run
    return {"t0": t0, "t1": t1, "changes": j1 - j0, "sent": sent1 - sent0,
            "superseded": sup1 - sup0, "lost": fe.publisher.lost, "max_backlog": backlog,
            "late": st1["late_cycles"] - st0["late_cycles"],
            "missed": st1["cycles_missed"] - st0["cycles_missed"], "native": core.native,
            "cycles": st1["cycles_run"] - st0["cycles_run"],
            "seen": st1["cycles_seen"] - st0["cycles_seen"],
            "link_cpu": (cpu1[0] - cpu0[0]) / (cpu1[2] - cpu0[2]),
            "churn_cpu": (cpu1[1] - cpu0[1]) / (cpu1[2] - cpu0[2])}


def thread_cpu(tid):
    """CPU seconds a thread of this process has used (0 for None)."""
    if tid is None:
        return 0.0
    with open(f"/proc/self/task/{tid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def churn(core, stop):
    """Force every row to the other of two values at every cycle: forcing
    is the library's input path, so every row changes in every cycle.  With
    the native collector, a thread hands it a batch of forces for all rows,
    made once, as soon as the one before was applied (at the next cycle);
    with the Python reader, an action on the reader thread queues itself
    again for the next snapshot, the first one forcing through the session
    (which then knows every row as forced), later ones handing the library
    the value buffers made once."""
    import ctypes
    from quendal import iectypes
    rows = [r for r in core.table if r.type is not None]

    def pair(t):
        if t.kind == "bool":
            return False, True
        if t.kind == "time":
            return iectypes.Time.from_ns(0), iectypes.Time.from_ns(1_000_000)
        return t.low, t.low + 1
    pairs = [pair(r.type) for r in rows]
    if core.native:
        return native_churn(core, rows, pairs, stop)
    session = core._reader.session
    register = core.lib.fn("RegisterDebugVariable")
    values = [[(r, p[k], iectypes.encode(r.type, p[k])) for r, p in zip(rows, pairs)]
              for k in (0, 1)]
    buffers = [[ctypes.create_string_buffer(d, len(d)) for _, _, d in side] for side in values]
    calls = [[(r.index, ctypes.cast(b, ctypes.c_void_p)) for (r, _, _), b in zip(side, bufs)]
             for side, bufs in zip(values, buffers)]
    n = [0]

    def first():
        session.set_forces({row.path: value for row, value, _ in values[0]})
        session.submit(again)

    def again():
        n[0] ^= 1
        for index, ptr in calls[n[0]]:
            register(index, ptr)
        if not stop.is_set():
            session.submit(again)
    churn.keep = buffers                      # alive while the library may read them
    session.submit(first)
    return None


def native_churn(core, rows, pairs, stop):
    """Through the collector's command queue: from a thread of
    quendal_churn.so (bench/mqtt_churn.c, built beside the benchmarks) if
    there is one, outside the interpreter; else from a Python thread with
    the collector's functions loaded again as a PyDLL, which keeps the
    interpreter lock through the call (two short calls a cycle, not four
    hand-overs of the lock)."""
    import ctypes
    from quendal import collector as native
    s = core._reader.s
    batches = [(native.QcOp * len(rows))(*[native.force_op(r, p[k]) for r, p in zip(rows, pairs)])
               for k in (0, 1)]
    churn.keep = batches
    period_us = core.period_ns // 1000
    module = os.path.join(os.path.dirname(os.path.abspath(core.lib.path)), "bench",
                          "quendal_churn.so")
    if os.path.exists(module):
        lib = ctypes.CDLL(module)
        lib.churn_start.restype, lib.churn_stop.restype = ctypes.c_int, ctypes.c_int64
        lib.churn_start.argtypes = [ctypes.c_void_p] * 5 + [ctypes.c_uint32] * 3
        addr = lambda f: ctypes.cast(f, ctypes.c_void_p).value      # noqa: E731
        if lib.churn_start(s._c, addr(s.native.qc_submit), addr(s.native.qc_batch_status),
                           ctypes.addressof(batches[0]), ctypes.addressof(batches[1]),
                           len(rows), period_us * 8 // 10, max(1, period_us // 20)) != 0:
            raise RuntimeError("quendal_churn.so did not start")

        def end():
            stop.wait()
            n = lib.churn_stop()
            if n < 0:
                print(f"churn: the collector refused the forces ({n})", file=sys.stderr)
        threading.Thread(target=end, name="bench-churn-end", daemon=True).start()
        return None
    print(f"churn: no {module}: forcing from a Python thread", file=sys.stderr)
    dll = ctypes.PyDLL(s.native._name)
    submit, status = dll.qc_submit, dll.qc_batch_status
    submit.restype = status.restype = ctypes.c_int32
    submit.argtypes = [ctypes.c_void_p, ctypes.POINTER(native.QcOp), ctypes.c_uint32,
                       ctypes.POINTER(ctypes.c_uint64)]
    status.argtypes = [ctypes.c_void_p, ctypes.c_uint64]
    period = core.period_ns / 1e9

    def run():
        k, bid = 0, ctypes.c_uint64(0)
        ref = ctypes.byref(bid)
        while not stop.is_set():
            if bid.value and status(s._c, bid.value) == native.BATCH_PENDING:
                time.sleep(period / 10)
                continue
            if submit(s._c, batches[k], len(rows), ref) != native.OK:
                raise RuntimeError("the collector refused the forces")
            k ^= 1
            time.sleep(period * 0.8)
    t = threading.Thread(target=run, name="bench-churn", daemon=True)
    t.start()
    return t.native_id


# ---- the yardstick, in a process of its own -----------------------------------------

def yardstick_child(a):
    import paho.mqtt.client as mqtt
    from quendal.service.mqtt import client as front
    from quendal.service.mqtt.values import payload
    api = getattr(mqtt, "CallbackAPIVersion", None)
    c = mqtt.Client(api.VERSION1, client_id="yardstick") if api else \
        mqtt.Client(client_id="yardstick")
    c.max_inflight_messages_set(front.MAX_INFLIGHT)
    acked = [0]
    c.on_publish = lambda *args: acked.__setitem__(0, acked[0] + 1)
    host, port = a.url.rsplit("//", 1)[1].split(":")
    c.connect(host, int(port))
    end = time.monotonic() + 0.5
    while time.monotonic() < end:
        c.loop(timeout=0.01)
    # Driven as the service's link drives it: one thread, publishing while
    # fewer than MAX_BACKLOG wait for their acknowledgement.
    topics = [f"{PREFIX}row{i}" for i in range(69)]
    sent, t0 = 0, time.time()
    while time.time() < t0 + a.seconds:
        c.loop(timeout=0 if sent - acked[0] < front.MAX_BACKLOG else front.POLL_S)
        while sent - acked[0] < front.MAX_BACKLOG:
            c.publish(topics[sent % 69], payload(sent & 0xFFFF, sent, time.time_ns()),
                      qos=1, retain=True)
            sent += 1
    t1 = time.time()
    end = time.monotonic() + 1
    while time.monotonic() < end:
        c.loop(timeout=0.01)
    c.disconnect()
    print(json.dumps({"t0": t0, "t1": t1, "sent": sent}), flush=True)


# ---- the orchestrator ---------------------------------------------------------------

def child(kind, a, url, workdir):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", kind, "--url", url,
           "--seconds", str(a.seconds), "--lib", a.lib or "", "--realtime", str(a.realtime or 0),
           *(["--cpu", str(a.cpu)] if a.cpu is not None else []), "--workdir", os.path.join(workdir, "plc"), "--config",
           os.path.join(workdir, "bench.toml")]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = p.communicate(timeout=a.seconds + 60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    lines = [l for l in out.splitlines() if l.startswith("{")]
    if p.returncode != 0 or not lines:
        raise RuntimeError(f"{kind} failed ({p.returncode}):\n{out}\n{err}")
    return json.loads(lines[-1])


def received(path, t0, t1):
    """(count, latencies in ms) of the value messages received in [t0, t1]."""
    n, lat = 0, []
    with open(path, "rb") as f:
        for raw in f:
            parts = raw.rstrip(b"\n").split(b" ", 3)
            if len(parts) < 4 or not parts[2].startswith(PREFIX.encode()) \
                    or parts[2].endswith(b"/status"):
                continue
            at = float(parts[0])
            if not t0 <= at <= t1:
                continue
            n += 1
            lat.append((at * 1e9 - json.loads(parts[3])["stamp_ns"]) / 1e6)
    return n, lat


def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))] if xs else float("nan")


@contextlib.contextmanager
def subscribed(broker, path):
    """mosquitto_sub on the prefix writing to a file, known to stand."""
    with open(path, "wb") as out:
        p = subprocess.Popen(["mosquitto_sub", *broker.client_args(), "-q", "1",
                              "-F", "%U %r %t %p", "-t", PREFIX + "#", "-t", "probe"],
                             stdout=out, stderr=subprocess.DEVNULL,
                             preexec_fn=mq._die_with_parent)
        try:
            for _ in range(50):
                mq.publish(broker, "probe", b"probe")
                time.sleep(0.1)
                with open(path, "rb") as f:
                    if b" probe probe" in f.read():
                        break
            else:
                raise RuntimeError("mosquitto_sub did not subscribe")
            yield
        finally:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def round_of(kind, a, broker, workdir):
    path = os.path.join(workdir, f"{kind}.sub")
    with subscribed(broker, path):
        r = child(kind, a, broker.url, workdir)
        time.sleep(1.0)
    margin = 0.5                         # the first half second fills the pipes
    n, lat = received(path, r["t0"] + margin, r["t1"])
    r["rate"] = n / (r["t1"] - r["t0"] - margin)
    r["p50_ms"], r["p99_ms"], r["max_ms"] = pct(lat, 0.5), pct(lat, 0.99), max(lat or [0])
    os.unlink(path)
    return r


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--lib", default=os.environ.get("QUENDAL_LIB"))
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--seconds", type=float, default=5.0)
    p.add_argument("--realtime", type=int, metavar="PRIO",
                   help="run the service's cycle thread under SCHED_FIFO at PRIO")
    p.add_argument("--cpu", type=int, metavar="N",
                   help="with --realtime, the service's cycle thread on CPU N")
    p.add_argument("--child", choices=KINDS, help=argparse.SUPPRESS)
    p.add_argument("--url", help=argparse.SUPPRESS)
    p.add_argument("--workdir", help=argparse.SUPPRESS)
    p.add_argument("--config", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.child in ("service", "quiet"):
        a.min_interval = "0ms" if a.child == "service" else "1s"
        return serve_child(a)
    if a.child == "yardstick":
        return yardstick_child(a)
    if not a.lib:
        p.error("give --lib or set QUENDAL_LIB")
    if not 1 <= a.rounds <= 20 or not 1 <= a.seconds <= 60:
        p.error("--rounds 1..20, --seconds 1..60")
    with tempfile.TemporaryDirectory(prefix="quendal-bench-mqtt-") as workdir, \
            mq.broker(workdir, extra=BROKER_CONF) as broker:
        runs = {k: [] for k in KINDS}
        for i in range(a.rounds):
            for kind in KINDS:
                r = round_of(kind, a, broker, workdir)
                runs[kind].append(r)
                extra = "" if kind == "yardstick" else (
                    f"  changes/s {r['changes'] / (r['t1'] - r['t0']):8.0f}  late {r['late']}"
                    f"  cycles {r['cycles']} seen {r['seen']} missed {r['missed']}"
                    f"  superseded {r['superseded']}  CPU link {r['link_cpu']:.0%}"
                    f" churn {r['churn_cpu']:.0%}"
                    f"  lost {r['lost']}  max backlog {r['max_backlog']}")
                print(f"round {i + 1} {kind:9}  msgs/s {r['rate']:8.0f}  p50 {r['p50_ms']:6.2f} ms"
                      f"  p99 {r['p99_ms']:6.2f} ms  max {r['max_ms']:7.2f} ms{extra}",
                      flush=True)
        report(runs)


def report(runs):
    med = {k: statistics.median(r["rate"] for r in v) for k, v in runs.items()}
    late = sum(r["late"] for r in runs["service"])
    quiet = sum(r["late"] for r in runs["quiet"])
    missed = sum(r["missed"] for r in runs["service"])
    missed_quiet = sum(r["missed"] for r in runs["quiet"])
    cycles = sum(r["cycles"] for r in runs["service"])
    p99 = statistics.median(r["p99_ms"] for r in runs["service"])
    reader = "the native collector" if runs["service"][0]["native"] else "the Python reader"
    print(f"\nratios (snapshots read by {reader})")
    print(f"  service / bare paho messages/s  {med['service'] / med['yardstick']:.2f}"
          f"  ({med['service']:.0f} / {med['yardstick']:.0f}, medians)  information")
    print(f"  late cycles while publishing     {late}  target 0  "
          f"{'met' if late == 0 else 'MISSED'}")
    print(f"  late cycles, same load, 1s limit {quiet}  (the machine without the publishing)")
    print(f"  cycles not collected, publishing {missed} of {cycles}  target 0  "
          f"{'met' if missed == 0 else 'MISSED'}")
    print(f"  cycles not collected, 1s limit   {missed_quiet}")
    print(f"  p99 cycle stamp to receipt       {p99:.2f} ms (median of rounds)  information")


if __name__ == "__main__":
    sys.exit(main())
