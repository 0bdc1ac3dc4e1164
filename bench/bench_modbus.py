#!/usr/bin/python3
"""The Modbus TCP front-end against its yardsticks, over loopback.

libmodbus's client (bench_modbus client) reads two holding registers as fast
as the server answers, from 1 and from 8 connections, against three servers
running side by side: `quendal serve` (the PLC at 1 ms, the default map),
pymodbus's own server on plain in-memory blocks, and libmodbus's server
(bench_modbus server).  Rounds alternate the servers so that all meet the
same machine.  Then the cycles that started late while eight connections run
flat out against the service, read from its @late_cycles registers, and
the cycles its snapshot reader did not collect, from its /api/status.

    bench/bench_modbus.py --tool build-bench/bench/bench_modbus --lib build-bench/Quendal.so
        [--rounds 5] [--ms 3000] [--late-seconds 20] [--realtime PRIO] [--period 1ms]
        [--workdir-base /dev/shm]

The PLC's working directory (its retain files, saved once a second) is on
tmpfs by default: a save on a disk file system can make a cycle late by
itself (docs/realtime.md), which is not what this measures.

Needs /usr/bin/python3 with Debian's python3-pymodbus; prints the figures and
the ratios with their targets.  Every process it starts is stopped at the end."""

import argparse
import asyncio
import contextlib
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
MAP = """\
holding_registers = [
  { address = 0, path = "IN_1", writable = true },
  { address = 1, path = "IN_2", writable = true },
]
input_registers = [
  { address = 0, path = "OUT_1" },
  { address = 1, path = "OUT_2" },
  { address = 2, path = "@tick" },
  { address = 4, path = "@late_cycles" },
]
"""
_HTTP = re.compile(r"^http listening on http://127\.0\.0\.1:(\d+)/")
TOKEN = "bench-modbus-token"
_RESULT = re.compile(r"requests (\d+) errors (\d+) failed (\d+) seconds ([\d.]+) rps ([\d.]+) "
                     r"p50_us ([\d.]+) p99_us ([\d.]+)")


def pymodbus_server():
    """pymodbus's TCP server on blocks in memory, port 0; prints its port."""
    from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                    ModbusSlaveContext)
    from pymodbus.server.async_io import ModbusTcpServer

    async def main():
        block = lambda: ModbusSequentialDataBlock(0, [0] * 16)   # noqa: E731
        store = ModbusSlaveContext(di=block(), co=block(), hr=block(), ir=block())
        server = ModbusTcpServer(ModbusServerContext(slaves=store, single=True),
                                 address=("127.0.0.1", 0))
        task = asyncio.ensure_future(server.serve_forever())
        await server.serving
        print(f"listening on {server.server.sockets[0].getsockname()[1]}", flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)           # until the driver is done
        await server.server_close()
        task.cancel()
    asyncio.run(main())


class Process:
    """A server started for the run; its port from its output; stopped at the end."""

    def __init__(self, name, cmd, pattern, env=None):
        self.name = name
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=env)
        self.lines = []
        end = time.monotonic() + 30
        self.port = None
        while self.port is None and time.monotonic() < end:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.lines.append(line.rstrip())
            m = re.search(pattern, line)
            if m:
                self.port = int(m.group(1))
        if self.port is None:
            self.stop()
            raise SystemExit(f"{name} did not start:\n" + "\n".join(self.lines))

    def wait_line(self, text, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.lines.append(line.rstrip())
            if line.strip() == text:
                return
        raise SystemExit(f"{self.name}: no line {text!r}:\n" + "\n".join(self.lines))

    def stop(self):
        if self.proc.poll() is None:
            with contextlib.suppress(OSError):
                self.proc.stdin.close()
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        with contextlib.suppress(OSError):
            rest = self.proc.stdout.read()
            self.lines.extend(rest.splitlines())


def load(tool, port, connections, ms, address=0):
    r = subprocess.run([tool, "client", str(port), "--connections", str(connections),
                        "--ms", str(ms), "--address", str(address), "--count", "2"],
                       capture_output=True, text=True, timeout=ms / 1000 + 60)
    m = _RESULT.search(r.stdout)
    if r.returncode != 0 or not m:
        raise SystemExit(f"load on port {port} failed: {r.stdout}{r.stderr}")
    n, errors, failed, seconds, rps, p50, p99 = m.groups()
    return {"requests": int(n), "rps": float(rps), "p50": float(p50), "p99": float(p99)}


def read_u32(port, address):
    from pymodbus.client import ModbusTcpClient
    c = ModbusTcpClient("127.0.0.1", port=port, timeout=2, retries=0)
    try:
        c.connect()
        end = time.monotonic() + 10
        while True:
            r = c.read_input_registers(address, 2)
            if not r.isError():
                return (r.registers[0] << 16) | r.registers[1]
            if time.monotonic() > end:
                raise SystemExit(f"reading input registers {address}-{address + 1}: {r}")
            time.sleep(0.01)
    finally:
        c.close()


def status(service):
    """The service's /api/status (its HTTP front-end on loopback, the token
    the benchmark gave it)."""
    import json
    import urllib.request
    port = next(int(m.group(1)) for m in map(_HTTP.search, service.lines) if m)
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/status",
                                 headers={"Authorization": f"Bearer {TOKEN}"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.load(r)


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--pymodbus-server":
        return pymodbus_server()
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tool", required=True, help="the built bench_modbus")
    p.add_argument("--lib", required=True, help="the built Quendal.so")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--ms", type=int, default=3000, help="length of one load run")
    p.add_argument("--late-seconds", type=int, default=20)
    p.add_argument("--period", default="1ms", help="the PLC's period (the late cycles "
                   "are a figure of 1 ms)")
    p.add_argument("--workdir-base", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                   help="where the PLC's working directory is made (default: /dev/shm)")
    p.add_argument("--realtime", type=int, metavar="PRIO",
                   help="run the service's cycle thread under SCHED_FIFO at PRIO")
    a = p.parse_args()
    if not 1 <= a.rounds <= 50 or not 100 <= a.ms <= 60000 or not 1 <= a.late_seconds <= 600:
        raise SystemExit("--rounds 1..50, --ms 100..60000, --late-seconds 1..600")

    env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "host"), PYTHONDONTWRITEBYTECODE="1",
               PYTHONUNBUFFERED="1")
    servers = []
    with tempfile.TemporaryDirectory(prefix="quendal-bench-", dir=a.workdir_base) as work:
        map_path = os.path.join(work, "map.toml")
        with open(map_path, "w") as f:
            f.write(MAP)
        try:
            rt = ["--realtime", str(a.realtime)] if a.realtime else []
            service = Process("quendal serve", [
                sys.executable, "-m", "quendal", "serve", "--lib", a.lib, "--period", a.period,
                "--plc-id", "0A1B", "--workdir", os.path.join(work, "plc"), "--no-fsync",
                "--modbus", "127.0.0.1:0", "--modbus-map", map_path, "--http", "127.0.0.1:0",
                *rt], r"^modbus listening on [\d.]+:(\d+)$", env=dict(env, QUENDAL_TOKEN=TOKEN))
            servers.append(service)
            service.wait_line("ready")
            read_u32(service.port, 2)                      # the first snapshot is in
            servers.append(Process("pymodbus", [sys.executable, os.path.abspath(__file__),
                                                "--pymodbus-server"], r"^listening on (\d+)$"))
            servers.append(Process("libmodbus", [a.tool, "server"], r"^listening on (\d+)$"))
            st0 = status(service)
            run(a, servers)
            st1 = status(service)
            print(f"  cycles not collected during the rounds: "
                  f"{st1['cycles_missed'] - st0['cycles_missed']} of "
                  f"{st1['cycles_run'] - st0['cycles_run']}")
            late(a, servers)
        finally:
            for s in servers:
                s.stop()
        out = "\n".join(l for l in service.lines if l.startswith(("stopped after", "quendal:")))
        print(out)


def run(a, servers):
    results = {(s.name, n): [] for s in servers for n in (1, 8)}
    print(f"{a.rounds} rounds of {a.ms} ms per server and connection count; "
          f"reading 2 holding registers; the PLC at {a.period}"
          f"{f', SCHED_FIFO {a.realtime}' if a.realtime else ''}, working in {a.workdir_base}")
    for i in range(a.rounds):
        order = servers[i % len(servers):] + servers[:i % len(servers)]
        for n in (1, 8):
            for s in order:
                results[(s.name, n)].append(load(a.tool, s.port, n, a.ms))
    print(f"\n{'server':<14} {'conns':>5} {'req/s':>10} {'p50 us':>8} {'p99 us':>8}   (medians)")
    for (name, n), runs in results.items():
        print(f"{name:<14} {n:>5} {median(runs, 'rps'):>10.0f} {median(runs, 'p50'):>8.1f} "
              f"{median(runs, 'p99'):>8.1f}")
    print("\nratios (medians)")
    for n in (1, 8):
        svc, pym, lm = (results[(name, n)] for name in ("quendal serve", "pymodbus", "libmodbus"))
        ratio = median(svc, "rps") / median(pym, "rps")
        per_round = ", ".join(f"{x['rps'] / y['rps']:.2f}" for x, y in zip(svc, pym))
        print(f"  {n} conn: service / pymodbus req/s = {ratio:.2f} (target >= 0.8: "
              f"{'met' if ratio >= 0.8 else 'MISSED'}; rounds {per_round})")
        print(f"  {n} conn: service / pymodbus p50 = {median(svc, 'p50') / median(pym, 'p50'):.2f}, "
              f"p99 = {median(svc, 'p99') / median(pym, 'p99'):.2f} (information)")
        print(f"  {n} conn: service / libmodbus req/s = "
              f"{median(svc, 'rps') / median(lm, 'rps'):.2f} (information)")


def late(a, servers):
    """Late cycles of the service over three spells of the same length: the
    machine as it is, eight connections flat out on the pymodbus server
    (the same load on the machine, none on the service), and eight flat out
    on the service.  Only the last one is the front-end's doing."""
    service, pym = servers[0], servers[1]
    print(f"\nlate cycles at {a.period}, {a.late_seconds} s per spell:")
    figures = {}
    for what, target in (("idle", None), ("8 conns on pymodbus", pym),
                         ("8 conns on the service", service)):
        before, t0, start = read_u32(service.port, 4), read_u32(service.port, 2), time.monotonic()
        missed0 = status(service)["cycles_missed"]
        if target is None:
            time.sleep(a.late_seconds)
            note = ""
        else:
            r = load(a.tool, target.port, 8, a.late_seconds * 1000)
            note = f", {r['requests']} requests, {r['rps']:.0f} req/s"
        t1, after = read_u32(service.port, 2), read_u32(service.port, 4)
        spent = time.monotonic() - start
        missed = status(service)["cycles_missed"] - missed0
        figures[what] = after - before
        print(f"  {what:<24} late {after - before:>4}; {(t1 - t0) % 2**32} cycles in "
              f"{spent:.3f} s, {missed} not collected{note}")
    n = figures["8 conns on the service"]
    print(f"  target 0 with 8 connections on the service: {'met' if n == 0 else 'MISSED'}")


if __name__ == "__main__":
    main()
