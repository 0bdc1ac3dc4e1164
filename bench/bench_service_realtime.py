#!/usr/bin/python3
"""bench_service_realtime.py - the cycle's punctuality inside `quendal serve
--realtime`, while its own front-ends are loaded flat out, against the
library alone.

    /usr/bin/python3 bench/bench_service_realtime.py [--build build-rt]
        [--seconds 20] [--skip 3] [--priority 80] [--cpu N]
        [--modbus-clients 8] [--ws-clients 20] [--workdir-base .]

1. The library alone, twice: bench_realtime --only quiet-fifo (SCHED_FIFO,
   memory locked, stamped on the cycle thread, a bare loop beside it), then
   the same with --paced-reader (every row watched, a bare reader taking
   each snapshot 200 us after its hand-over, so that the cycle wakes no
   one; with --cpu on the cycle's CPU one priority above it): what
   publishing to any host costs the cycle.  Both with --cpu-latency (the CPUs kept
   within 0 us of waking, as the service keeps them) and --cpu when given.
2. The service: quendal serve --realtime PRIO at 1 ms with Modbus and HTTP on
   127.0.0.1 port 0, the probe (quendal_probe.so) preloaded into it.  Once it
   is ready, eight Modbus TCP clients (reads of both register tables and
   writes of a holding register, back to back) and twenty WebSocket clients
   (every row subscribed, each frame answered by a fresh subscription) run
   in processes of their own for the probe's window and a second more; then
   the service gets SIGTERM.  The probe writes the same figures as in 1, for
   the cycle thread and for a bare loop it runs in the service's process at
   the cycle thread's policy and priority (on the CPUs of the service's main
   thread: with --cpu the cycle thread has its CPU to itself).

Printed: both sets of figures, the ratios service / library alone, and the
requests and frames the clients got through.  Every process started here is
stopped on every way out; the whole run takes about 2 x (seconds + skip) + 10 s.
"""

import argparse
import asyncio
import multiprocessing
import os
import re
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "service"))
from serviceenv import die_with_parent  # noqa: E402

LISTEN = re.compile(r"^(\w+) listening on (?:\w+://)?\[?([\w.:]+?)\]?:(\d+)")
RAW = re.compile(r"^([\w.]+) ((?:\w+=\S+ ?)+)$")


def parse_raw(text):
    """The probe's "name key=value ..." lines as {name: {key: number}}."""
    out = {}
    for line in text.splitlines():
        m = RAW.match(line.strip())
        if m:
            out[m.group(1)] = {k: float(v) for k, v in
                               (kv.split("=", 1) for kv in m.group(2).split())}
    return out


# ---- The library alone ---------------------------------------------------------------

def run_alone(args, reader=False):
    exe = os.path.join(args.build, "bench", "bench_realtime")
    # Its scratch inside one of ours, which goes however the run ends (a
    # bench_realtime killed on the way out leaves its own behind).
    scratch = tempfile.mkdtemp(prefix="quendal-rt-alone-", dir=os.path.abspath(args.workdir_base))
    cmd = [exe, "--only", "quiet-fifo", "--seconds", str(args.seconds), "--raw",
           "--no-cyclictest", "--priority", str(args.priority), "--workdir", scratch,
           "--cpu-latency"]
    if args.cpu is not None:
        cmd += ["--cpu", str(args.cpu)]
    if reader:
        cmd.append("--paced-reader")
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=args.seconds + 60)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if done.returncode != 0:
        sys.exit(f"bench_realtime failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return parse_raw(done.stdout), done.stdout


# ---- The clients ---------------------------------------------------------------------------

def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        part = sock.recv(n - len(buf))
        if not part:
            raise ConnectionError("the server closed the connection")
        buf += part
    return buf


def modbus_client(host, port, deadline, results):
    """Reads and writes back to back until the deadline; puts (kind, done, errors)."""
    done = errors = 0
    pdus = [struct.pack(">BHH", 3, 0, 2),          # holding registers 0-1 (IN_1, IN_2)
            struct.pack(">BHH", 4, 0, 4),          # input registers 0-3 (OUT_1, OUT_2, @tick)
            struct.pack(">BHH", 6, 1, 0)]          # IN_2 := value (below)
    try:
        with socket.create_connection((host, port), timeout=5) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            tid = 0
            while time.monotonic() < deadline:
                pdu = pdus[tid % 3]
                if pdu[0] == 6:
                    pdu = struct.pack(">BHH", 6, 1, 0xFFFF if tid % 2 else 0)
                tid = (tid + 1) & 0xFFFF
                s.sendall(struct.pack(">HHHB", tid, 0, len(pdu) + 1, 1) + pdu)
                _, _, length, _ = struct.unpack(">HHHB", recv_exact(s, 7))
                body = recv_exact(s, length - 1)
                errors += bool(body[0] & 0x80)
                done += 1
    except (OSError, ConnectionError):
        errors += 1
    results.put(("modbus", done, errors))


async def ws_one(session, url, token, deadline, counts):
    import aiohttp
    try:
        async with session.ws_connect(url, headers={"Authorization": f"Bearer {token}"},
                                      autoping=True) as ws:
            await ws.send_str('{"subscribe": "*"}')
            while time.monotonic() < deadline:
                left = max(0.1, deadline - time.monotonic())
                try:
                    msg = await asyncio.wait_for(ws.receive(), timeout=left)
                except asyncio.TimeoutError:
                    break
                if msg.type != aiohttp.WSMsgType.TEXT:
                    counts[1] += 1
                    break
                counts[0] += 1
                await ws.send_str('{"subscribe": "*"}')
    except (OSError, aiohttp.ClientError):
        counts[1] += 1


def ws_clients(url, token, n, deadline, results):
    """n WebSocket clients in one event loop; puts (kind, frames, errors)."""
    import aiohttp
    counts = [0, 0]

    async def main():
        async with aiohttp.ClientSession() as session:
            await asyncio.gather(*(ws_one(session, url, token, deadline, counts) for _ in range(n)))
    asyncio.run(main())
    results.put(("ws", counts[0], counts[1]))


# ---- The service -----------------------------------------------------------------------------

class Service:
    """quendal serve with the probe preloaded; its output read by a thread."""

    def __init__(self, args, workdir, probe_out, token):
        env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "host"), PYTHONUNBUFFERED="1",
                   QUENDAL_TOKEN=token,
                   LD_PRELOAD=os.path.join(args.build, "bench", "quendal_probe.so"),
                   QUENDAL_PROBE_OUT=probe_out, QUENDAL_PROBE_PERIOD_MS="1",
                   QUENDAL_PROBE_SKIP_S=str(args.skip), QUENDAL_PROBE_SECONDS=str(args.seconds))
        cmd = ["/usr/bin/python3", "-m", "quendal", "serve",
               "--lib", os.path.join(args.build, "Quendal.so"), "--period", "1ms",
               "--plc-id", "0A1B", "--workdir", workdir, "--modbus", "127.0.0.1:0",
               "--http", "127.0.0.1:0", "--realtime", str(args.priority)]
        if args.cpu is not None:
            cmd += ["--cpu", str(args.cpu)]
        self.lines, self.ports = [], {}
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, env=env, start_new_session=True,
                                     preexec_fn=die_with_parent())
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            with self.cond:
                m = LISTEN.match(line)
                if m:
                    self.ports[m.group(1)] = (m.group(2), int(m.group(3)))
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_line(self, text, timeout):
        end = time.monotonic() + timeout
        with self.cond:
            while not any(l.startswith(text) for l in self.lines):
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return False
                self.cond.wait(min(left, 0.2))
            return True

    def cpu_seconds(self):
        try:
            with open(f"/proc/{self.proc.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except OSError:
            return 0.0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def run_service(args):
    # Absolute: the service works in its own directory, where the probe writes.
    scratch = tempfile.mkdtemp(prefix="quendal-rt-service-", dir=os.path.abspath(args.workdir_base))
    workdir = os.path.join(scratch, "work")
    os.mkdir(workdir)
    probe_out = os.path.join(scratch, "probe.txt")
    try:
        return _run_service(args, workdir, probe_out)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)   # the probe's file, the service's work


def _run_service(args, workdir, probe_out):
    token = secrets.token_urlsafe(16)
    service = Service(args, workdir, probe_out, token)
    clients = []
    try:
        if not service.wait_line("ready", 30):
            sys.exit("quendal serve did not get ready:\n" + "\n".join(service.lines))
        deadline = time.monotonic() + args.skip + args.seconds + 1.0
        mb_host, mb_port = service.ports["modbus"]
        http_host, http_port = service.ports["http"]
        url = f"ws://{http_host}:{http_port}/api/live"
        ctx = multiprocessing.get_context("spawn")
        results = ctx.Queue()
        for _ in range(args.modbus_clients):
            clients.append(ctx.Process(target=modbus_client, args=(mb_host, mb_port, deadline, results)))
        per = 10
        for first in range(0, args.ws_clients, per):
            n = min(per, args.ws_clients - first)
            clients.append(ctx.Process(target=ws_clients, args=(url, token, n, deadline, results)))
        for c in clients:
            c.start()
        time.sleep(args.skip)
        cpu0, t0 = service.cpu_seconds(), time.monotonic()
        time.sleep(max(0.0, deadline - time.monotonic()))
        cpu1, t1 = service.cpu_seconds(), time.monotonic()
        got = {"modbus": [0, 0], "ws": [0, 0]}
        for _ in clients:
            try:
                kind, done, errors = results.get(timeout=15)
            except Exception:
                break
            got[kind][0] += done
            got[kind][1] += errors
        for c in clients:
            c.join(5)
    finally:
        for c in clients:
            if c.is_alive():
                c.kill()
                c.join()
        service.stop()
    window = args.skip + args.seconds + 1.0
    try:
        with open(probe_out) as f:
            text = f.read()
    except FileNotFoundError:
        sys.exit("the probe wrote nothing: was the cycle thread found?\n" + "\n".join(service.lines))
    load = {"modbus": got["modbus"], "ws": got["ws"], "window": window,
            "cpu": (cpu1 - cpu0) / max(1e-9, t1 - t0), "output": service.lines}
    return parse_raw(text), text, load


# ---- Report ------------------------------------------------------------------------------------

def ratio(a, b):
    return a / b if b > 0 else (float("inf") if a > 0 else 1.0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(SOURCE, "build-rt"))
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--skip", type=int, default=3)
    ap.add_argument("--priority", type=int, default=80)
    ap.add_argument("--cpu", type=int)
    ap.add_argument("--modbus-clients", type=int, default=8)
    ap.add_argument("--ws-clients", type=int, default=20)
    ap.add_argument("--workdir-base", default=".")
    args = ap.parse_args()
    # SIGTERM as an exit, so that the finally blocks stop what was started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    args.build = os.path.abspath(args.build)
    if not 1 <= args.seconds <= 300 or not 1 <= args.skip <= 30:
        sys.exit("--seconds 1..300, --skip 1..30")

    alone, alone_text = run_alone(args)
    print("== the library alone (bench_realtime --only quiet-fifo)")
    table = alone_text.split("== quiet-fifo", 1)[-1].split("== summary", 1)[0]
    print("\n".join(l for l in table.splitlines()[1:] if l.strip() and not RAW.match(l.strip())))
    read, read_text = run_alone(args, reader=True)
    print("\n== the library alone with every row watched and a bare reader (--paced-reader)")
    table = read_text.split("== quiet-fifo", 1)[-1].split("== summary", 1)[0]
    print("\n".join(l for l in table.splitlines()[1:] if l.strip() and not RAW.match(l.strip())))
    served, served_text, load = run_service(args)
    print(f"\n== quendal serve --realtime {args.priority} at 1 ms, under its clients")
    print("\n".join(l for l in served_text.splitlines() if not RAW.match(l.strip())))
    secs = load["window"]
    print(f"clients: {args.modbus_clients} Modbus, {load['modbus'][0] / secs:.0f} requests/s "
          f"({load['modbus'][1]} errors); {args.ws_clients} WebSocket, "
          f"{load['ws'][0] / secs:.0f} frames/s ({load['ws'][1]} errors); "
          f"the service's process used {load['cpu']:.2f} CPUs")

    print("\n== service / library alone (lateness against the grid and |interval - period|, us)")
    print(f"{'':26} {'alone':>9} {'service':>9} {'ratio':>7}")
    verdicts = []
    for series in ("library.lateness", "library.interval"):
        for key in ("p50", "p99", "p999", "max", "over100"):
            a, s = alone[series][key], served[series][key]
            r = ratio(s, a)
            print(f"{series + ' ' + key:26} {a:9.1f} {s:9.1f} {r:7.2f}")
            if key == "p99":
                verdicts.append((f"{series} p99 within 1.1 of the library alone", r <= 1.1))
            if key == "over100":
                verdicts.append((f"{series} over 100 us within 1.1 of the library alone",
                                 s <= 1.1 * a))
    for series in ("bare.lateness",):
        for key in ("p50", "p99", "p999", "max", "over100"):
            a, s = alone[series][key], served[series][key]
            print(f"{'bare loop ' + key:26} {a:9.1f} {s:9.1f} {ratio(s, a):7.2f}")
    print("\n== the cycle's own duration (start to end, us)")
    print(f"{'':26} {'alone':>9} {'reader':>9} {'service':>9} {'/alone':>7} {'/reader':>8}")
    for key in ("p50", "p99", "max"):
        a, r_, s_ = (x["library.duration"][key] for x in (alone, read, served))
        print(f"{'duration ' + key:26} {a:9.1f} {r_:9.1f} {s_:9.1f} {ratio(s_, a):7.2f} "
              f"{ratio(s_, r_):8.2f}")
        if key == "p50":
            verdicts.append(("cycle duration p50 within 1.5 of the library alone", s_ <= 1.5 * a))
            verdicts.append(("cycle duration p50 within 1.5 of the library alone with a reader",
                             s_ <= 1.5 * r_))
    own = served["counts"]["late_by_period_own"]
    verdicts.append(("no cycle late by a period after an overrun of the one before", own == 0))
    print("\ntargets:")
    for text, met in verdicts:
        print(f"  {text}: {'met' if met else 'MISSED'}")


if __name__ == "__main__":
    main()
