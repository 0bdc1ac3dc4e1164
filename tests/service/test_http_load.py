"""Load on loopback: 20 WebSocket clients watching every row and 8 Modbus
clients reading flat out, for 30 s, against `quendal serve` running the
library at 1 ms.  While they run, the test forces short pulses of IN_2
(two forces back to back, a few cycles apart) through the API.

Passes on what is robust: every WebSocket client got every pulse (both
edges) and every one-cycle pulse of F_TRIG0.Q (IN_1 is pulsed too), the
service's memory grew under load no more than while idle plus a margin,
and the cycle was not held up for good: the late cycles under the
load at most those the same service had in its quiet stretch just before,
scaled to the load's length, plus LATE_SHARE of the cycles run, as the
hostile test judges them (a host thread that delayed the cycle would make
thousands; the machine itself, a virtual one here, makes tens to hundreds
with no client at all).
Reports the figures: the late cycles (target 0: a punctuality target, judged
from these reports and the benchmarks, not asserted, since on a
non-preemptible kernel another program's system call can delay even a
SCHED_FIFO cycle by a period), the time from a cycle's stamp to a client's
receipt of each change (p50 / p99 / max, target p99 <= 100 ms), the cycles
of each OUT_1 pulse with a change of TOF0.ET (/api/trace), frames and
changes received, Modbus requests per second, memory.

The clients run in processes of their own (this file, run with `ws` or
`modbus`), so their work does not blur the receipt times; all of them stop
on their own at the end of the run, and are killed if they do not.

For measuring by hand: QUENDAL_LOAD_SECONDS, QUENDAL_LOAD_WS and
QUENDAL_LOAD_MODBUS (client counts), QUENDAL_LOAD_MODBUS_INTERVAL (seconds
between one client's reads, 0 flat out), QUENDAL_LOAD_REALTIME (the cycle
thread's SCHED_FIFO priority, 0 for none) and QUENDAL_LOAD_CPU (its CPU;
default the last one allowed where there are four or more, "" for none)."""

import asyncio
import json
import os
import re
import select
import statistics
import subprocess
import sys
import time
import unittest
import urllib.request

import serviceenv

WS_CLIENTS = int(os.environ.get("QUENDAL_LOAD_WS", "20"))
MODBUS_CLIENTS = int(os.environ.get("QUENDAL_LOAD_MODBUS", "8"))
LOAD_S = float(os.environ.get("QUENDAL_LOAD_SECONDS", "30"))
MODBUS_INTERVAL_S = float(os.environ.get("QUENDAL_LOAD_MODBUS_INTERVAL", "0"))
# The cycle thread under SCHED_FIFO, as a 1 ms PLC is deployed: the clients
# of this test run on the same machine, and without it the scheduler may
# hand the cycle's CPU to them.  "0" runs without.
REALTIME = os.environ.get("QUENDAL_LOAD_REALTIME", "80")
# On a CPU of its own, as a 1 ms PLC is deployed (the snapshot collector
# then shares it, behind the cycle, its guard above); on a machine of fewer than four CPUs
# the service's threads are not crowded onto the rest.  "" runs unpinned.
_ALLOWED = sorted(os.sched_getaffinity(0))
CPU = os.environ.get("QUENDAL_LOAD_CPU", str(_ALLOWED[-1]) if len(_ALLOWED) >= 4 else "")
IDLE_S = 10.0
LATE_SHARE = 0.01               # of the cycles run under the load, beyond the quiet rate
PULSE_EVERY_S = 2.5
MEMORY_MARGIN_KB = 16 * 1024
_LINE = re.compile(r"^http listening on http://127\.0\.0\.1:(\d+)/\?token=(\S+)$")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def slope_kb_per_s(samples):
    """Least-squares slope of (t, kB) samples."""
    ts = [t for t, _ in samples]
    ks = [k for _, k in samples]
    mt, mk = statistics.fmean(ts), statistics.fmean(ks)
    den = sum((t - mt) ** 2 for t in ts)
    return sum((t - mt) * (k - mk) for t, k in samples) / den if den else 0.0


def percentile(sorted_values, q):
    if not sorted_values:
        return None
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


# ---- the client processes ---------------------------------------------------------------

def ws_clients(port, token, n, seconds):
    """n WebSocket clients subscribed to every row: prints "subscribed" once
    every one is, then, `seconds` after that, one JSON line."""
    import aiohttp

    async def one(session, i, window):
        lat, pulses, frames, changes, trig = [], [], 0, 0, 0
        async with session.ws_connect(f"ws://127.0.0.1:{port}/api/live",
                                      max_msg_size=64 << 20) as ws:
            await ws.send_json({"subscribe": "*"})
            first = await ws.receive_json(timeout=30)
            assert first["type"] == "subscribed", first
            window.subscribed += 1
            if window.subscribed == n:
                window.end.set_result(asyncio.get_running_loop().time() + seconds)
                print("subscribed", flush=True)
            end = await window.end          # what comes meanwhile waits in the socket
            loop = asyncio.get_running_loop()
            while loop.time() < end:
                try:
                    msg = await ws.receive(timeout=max(0.1, end - loop.time()))
                except asyncio.TimeoutError:
                    break
                now = time.time_ns()
                if msg.type != aiohttp.WSMsgType.TEXT:
                    raise AssertionError(f"client {i}: {msg.type} {msg.data} {msg.extra}")
                frame = json.loads(msg.data)
                frames += 1
                for tick, path, value, stamp in frame["changes"]:
                    lat.append((now - stamp) / 1e6)
                    if path == "IN_2":
                        pulses.append(value)
                    elif path == "F_TRIG0.Q" and value is True:
                        trig += 1
                changes += len(frame["changes"])
        return lat, pulses, frames, changes, trig

    class Window:
        subscribed = 0
        end = None

    async def main():
        async with aiohttp.ClientSession(
                headers={"Authorization": f"Bearer {token}"}) as session:
            window = Window()
            window.end = asyncio.get_running_loop().create_future()
            return await asyncio.gather(*(one(session, i, window) for i in range(n)))

    results = asyncio.run(main())
    lat = sorted(x for r in results for x in r[0])
    print(json.dumps({
        "pulses": [r[1] for r in results], "frames": [r[2] for r in results],
        "changes": [r[3] for r in results], "trig": [r[4] for r in results], "count": len(lat),
        "p50_ms": percentile(lat, 0.50), "p99_ms": percentile(lat, 0.99),
        "max_ms": lat[-1] if lat else None}), flush=True)


def modbus_client(port, seconds, interval_s):
    """One Modbus client reading the outputs every interval_s (0: flat out);
    prints one JSON line."""
    from pymodbus.client import ModbusTcpClient
    c = ModbusTcpClient("127.0.0.1", port=port, timeout=5, retries=0)
    assert c.connect(), "no Modbus connection"
    ok = errors = 0
    t0 = time.monotonic()
    due = t0
    while time.monotonic() - t0 < seconds:
        r = c.read_input_registers(0, 4)
        if r.isError():
            errors += 1
        else:
            ok += 1
        if interval_s:
            due += interval_s
            time.sleep(max(0.0, due - time.monotonic()))
    c.close()
    print(json.dumps({"ok": ok, "errors": errors, "seconds": time.monotonic() - t0}), flush=True)


# ---- the test ----------------------------------------------------------------------------

class Load(unittest.TestCase):
    def test_websocket_and_modbus_clients_at_1ms(self):
        rt = ["--realtime", REALTIME] if REALTIME != "0" else []
        if rt and CPU:
            rt += ["--cpu", CPU]
        with serviceenv.serve("--http", "127.0.0.1:0", "--modbus", "127.0.0.1:0", *rt,
                              period="1ms") as s:
            line = s.wait_for(lambda l: l.startswith("http listening on "))
            port, token = _LINE.match(line).groups()
            port, mb_port, pid = int(port), s.port("modbus"), s.proc.pid
            api = API(port, token)
            time.sleep(3)                                   # past the start-up
            quiet0 = api.get("/api/status")
            idle = self.sample_memory(pid, IDLE_S)
            before = api.get("/api/status")
            late0 = before["late_cycles"]
            procs = []
            try:
                procs.append(self.child("ws", port, token, WS_CLIENTS, LOAD_S))
                procs += [self.child("modbus", mb_port, LOAD_S, MODBUS_INTERVAL_S)
                          for _ in range(MODBUS_CLIENTS)]
                # No pulse before every WebSocket client has subscribed: on a
                # busy machine their start alone has taken longer than 1.5 s
                self.wait_line(procs[0], "subscribed", 60)
                time.sleep(0.5)                             # the Modbus clients under way
                v0 = api.get("/api/values?paths=IDLE")
                load, sent = self.run_pulses(api, pid, LOAD_S - 3.0)
                v1 = api.get("/api/values?paths=IDLE")
                time.sleep(2.2)                             # the last OUT_1 pulse ends
                trace = api.get(f"/api/trace?paths=F_TRIG0.Q,TOF0.ET,OUT_1&seconds={LOAD_S:g}")
                missed_after = api.get("/api/status")["cycles_missed"]
                results = [self.result(p, LOAD_S + 30) for p in procs]
            finally:
                for p in procs:
                    if p.poll() is None:
                        p.kill()
                        p.wait(10)
            status = api.get("/api/status")
            figures = api.text("/metrics")
        ws, mb = results[0], results[1:]
        grid = round((v1["stamp_ns"] - v0["stamp_ns"]) / 1e6) - (v1["tick"] - v0["tick"])
        self.report(ws, mb, idle, load, before, status, figures, grid)
        quiet_late = before["late_cycles"] - quiet0["late_cycles"]
        quiet_cycles = max(1, before["cycles_run"] - quiet0["cycles_run"])
        load_cycles = status["cycles_run"] - before["cycles_run"]
        allowed = quiet_late * load_cycles / quiet_cycles + LATE_SHARE * load_cycles
        print(f"  late cycles allowed under the load: {allowed:.0f} ({quiet_late} in the "
              f"{quiet_cycles} quiet cycles before, scaled, + {LATE_SHARE:.0%} of {load_cycles})")
        self.assertLessEqual(status["late_cycles"] - late0, allowed,
                             "cycles started late under load")
        for i, got in enumerate(ws["pulses"]):
            with self.subTest(client=i):
                edges = [v for v in got if v >= 1000]
                want = [v for pair in sent for v in pair]
                self.assertEqual(edges, want, "a pulse edge was lost or reordered")
        self.assertTrue(all(m["ok"] > 0 and m["errors"] == 0 for m in mb), mb)
        # Every one-cycle pulse of F_TRIG0.Q reached every client.
        self.assertEqual(ws["trig"], [len(sent)] * WS_CLIENTS, "a one-cycle pulse was lost")
        # TOF0.ET changes in every cycle of an OUT_1 pulse (a figure: the
        # stamps have a resolution of 1 ms, so the cycle that follows a late
        # one at once has the same ET, and a missed cycle's change is not
        # in the journal either).
        pulses = timer_pulses(trace["changes"])
        self.assertEqual(len(pulses), len(sent), trace["changes"][:20])
        print(f"  TOF0.ET: changes in {', '.join(f'{c}/{n}' for n, c in pulses)} cycles of "
              f"the {len(pulses)} OUT_1 pulses; cycles missed over the load: "
              f"{missed_after - before['cycles_missed']}", file=sys.stderr)
        growth = (load[-1][1] - load[0][1]) - slope_kb_per_s(idle) * (load[-1][0] - load[0][0])
        self.assertLess(growth, MEMORY_MARGIN_KB, "memory grew under load beyond idle")

    def child(self, *args):
        return subprocess.Popen([serviceenv.PYTHON, os.path.abspath(__file__),
                                 *map(str, args)], stdout=subprocess.PIPE, text=True,
                                env=dict(os.environ, PYTHONPATH=os.pathsep.join(
                                    [serviceenv.HOST_DIR, os.path.dirname(__file__)])))

    def wait_line(self, proc, want, timeout):
        ready, _, _ = select.select([proc.stdout], [], [], timeout)
        line = proc.stdout.readline() if ready else ""
        self.assertEqual(line.strip(), want, f"the clients did not say {want!r} in {timeout} s")

    def result(self, proc, timeout):
        out, _ = proc.communicate(timeout=timeout)
        self.assertEqual(proc.returncode, 0, out)
        return json.loads(out.strip().splitlines()[-1])

    def sample_memory(self, pid, seconds):
        t0, out = time.monotonic(), []
        while time.monotonic() - t0 < seconds:
            out.append((time.monotonic() - t0, rss_kb(pid)))
            time.sleep(0.5)
        return out

    def run_pulses(self, api, pid, seconds):
        """Short pulses of IN_2 every PULSE_EVERY_S, memory every 0.5 s."""
        t0, memory, sent, k = time.monotonic(), [], [], 0
        next_pulse = t0
        while time.monotonic() - t0 < seconds:
            now = time.monotonic()
            memory.append((now - t0, rss_kb(pid)))
            if now >= next_pulse:
                k += 1
                pair = (1000 + k, 2000 + k)
                for v in pair:
                    api.post("/api/force", {"path": "IN_2", "value": v})
                # IN_1 high, then low: F_TRIG0.Q for one cycle, then OUT_1
                # for 2 s while TOF0.ET changes in every cycle.
                for v in (40000, 100):
                    api.post("/api/force", {"path": "IN_1", "value": v})
                sent.append(pair)
                next_pulse += PULSE_EVERY_S
            time.sleep(0.5)
        api.post("/api/release-all", {})
        return memory, sent

    def report(self, ws, mb, idle, load, before, status, figures, grid):
        mb_ok = sum(m["ok"] for m in mb)
        mb_s = max((m["seconds"] for m in mb), default=0)
        lines = [
            f"load: {WS_CLIENTS} WebSocket clients (every row) and {MODBUS_CLIENTS} Modbus "
            f"clients (flat out) for {LOAD_S:g} s at 1 ms"
            f"{f', cycle thread SCHED_FIFO {REALTIME}' if REALTIME != '0' else ''}"
            f"{f' on CPU {CPU}' if REALTIME != '0' and CPU else ''}",
            f"  stamp to receipt: p50 {ms(ws['p50_ms'])}, p99 {ms(ws['p99_ms'])} "
            f"(target <= 100 ms), max {ms(ws['max_ms'])}, over {ws['count']} changes",
            f"  frames per client: {min(ws['frames'], default=0)} to "
            f"{max(ws['frames'], default=0)}; changes per client: "
            f"{min(ws['changes'], default=0)} to {max(ws['changes'], default=0)}",
            f"  Modbus: {mb_ok} reads, {mb_ok / mb_s if mb else 0:.0f} per second over "
            f"{len(mb)} clients",
            f"  late cycles: {status['late_cycles']} (before the load "
            f"{before['late_cycles']}); periods without a cycle by the stamps over the load: "
            f"{grid}",
            f"  cycles missed by the reader: {status['cycles_missed']} of "
            f"{status['cycles_run']} (before the load {before['cycles_missed']} of "
            f"{before['cycles_run']})",
            f"  memory: idle {idle[0][1] / 1024:.1f} -> {idle[-1][1] / 1024:.1f} MiB "
            f"({slope_kb_per_s(idle):.0f} kB/s), under load {load[0][1] / 1024:.1f} -> "
            f"{load[-1][1] / 1024:.1f} MiB ({slope_kb_per_s(load):.0f} kB/s)",
        ]
        drops = [l for l in figures.splitlines() if l.startswith("quendal_websocket_dropped")]
        lines.append(f"  WebSocket clients dropped: {drops or 'none'}")
        print("\n" + "\n".join(lines), file=sys.stderr, flush=True)


def timer_pulses(changes):
    """[(cycles, cycles with a TOF0.ET change)] of each OUT_1 pulse started
    by F_TRIG0.Q in a trace: from the trigger's cycle to OUT_1's fall."""
    out, start = [], None
    et_ticks = {tick for tick, path, _, _ in changes if path == "TOF0.ET"}
    for tick, path, value, _ in changes:
        if path == "F_TRIG0.Q" and value is True:
            start = tick
        elif path == "OUT_1" and value == 0 and start is not None:
            out.append((tick - start + 1, sum(1 for t in range(start, tick + 1) if t in et_ticks)))
            start = None
    return out


def ms(x):
    return "n/a" if x is None else f"{x:.1f} ms"


class API:
    def __init__(self, port, token):
        self.base, self.token = f"http://127.0.0.1:{port}", token

    def _open(self, path, body=None):
        req = urllib.request.Request(self.base + path, headers={
            "Authorization": f"Bearer {self.token}", "Content-Type": "application/json"},
            data=None if body is None else json.dumps(body).encode())
        return urllib.request.urlopen(req, timeout=10)

    def get(self, path):
        with self._open(path) as r:
            return json.load(r)

    def text(self, path):
        with self._open(path) as r:
            return r.read().decode()

    def post(self, path, body):
        with self._open(path, body) as r:
            return json.load(r)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "ws":
        ws_clients(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
    elif len(sys.argv) > 1 and sys.argv[1] == "modbus":
        modbus_client(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]))
    else:
        unittest.main()
