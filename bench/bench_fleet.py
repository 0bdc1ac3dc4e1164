#!/usr/bin/python3
"""A fleet on one machine: N `quendal serve` runtimes publishing into one
mosquitto and scraped by one Prometheus server, all on loopback, with the
road of one event driven in every runtime; what the broker, Prometheus and
the machine carry.

    bench/bench_fleet.py 10 50 100 --lib build/Quendal.so [--period 10ms 1ms]
        [--seconds 30] [--realtime PRIO] [--every 4] [--drive mqtt|modbus]
        [--scrape-interval 2] [--tokens shared|each] [--json FILE] [--keep-messages FILE]

Each round (one N at one period) starts, fresh:
  - one mosquitto on a free loopback port ($SYS every second);
  - one mosquitto_sub (QoS 1) on every runtime's topics and the broker's
    packet and byte counters, writing each message with its receipt time to
    a file;
  - N `quendal serve --http 127.0.0.1:0 --mqtt URL` (distinct PLC ids, each
    in its own working directory on tmpfs, every port 0 and read back from
    its listen lines), with --realtime PRIO when given;
  - one Prometheus server (Debian's `prometheus`, on a loopback port found
    by binding port 0 and closing, its storage in the round's temporary
    folder) scraping every runtime's /metrics through a generated file_sd
    list, with the bearer token from a file: one token for the fleet
    (`--tokens shared`, one job), or one for each runtime (`--tokens each`,
    one job and token file per runtime).
Prometheus loads the alert rules of packaging/prometheus/quendal.rules.yml.
Once every runtime is up in Prometheus, the window opens: in every runtime,
every --every seconds (phases spread over the fleet), IN_1 := 40000, then a
quarter period later IN_1 := 100, over MQTT `set/IN_1` or Modbus holding
register 0; each such event makes OUT_1 rise, and fall two seconds later.

Printed per round: PUBLISH messages a second into and out of the broker
(counted by the subscriber, which takes every one), all MQTT packets and
bytes a second (the broker's own $SYS counters), cycle stamp to subscriber
p50 / p99 / max over every value message, OUT_1 pulses seen against the
events driven (every runtime's every rise and fall), late and missed cycles
per runtime (/api/status at the window's ends), CPU (share of one CPU) and
memory (RSS and PSS) per runtime and for the broker and Prometheus, the
machine's busy CPUs, and from Prometheus's HTTP API: the lowest `up` of each
runtime since its first scrape, the scrapes taken, scrape durations, and the
alerts that fired.  Beside the
fleet, for the window, runs the yardstick: a bare loop in a process of its
own at the runtimes' period and policy, sleeping to each start on its grid;
its starts late by a period or more are what this machine does to any
thread at that period, and the runtimes' late cycles are judged against it.

Needs /usr/bin/python3 with python3-paho-mqtt, mosquitto and
mosquitto-clients, and prometheus.  Bounded in time (about N/10 + seconds
+ 15 s a round, every wait bounded); every process it starts is stopped on every way out,
Ctrl-C and SIGTERM included."""

import argparse
import concurrent.futures
import contextlib
import ctypes
import json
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
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(SOURCE, "host"), os.path.join(SOURCE, "tests", "service")]

import mosquittoenv as mq   # noqa: E402
import serviceenv           # noqa: E402

PYTHON = "/usr/bin/python3"
PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"
RULES = os.path.join(SOURCE, "packaging", "prometheus", "quendal.rules.yml")
BROKER_CONF = ["sys_interval 1", "max_inflight_messages 1000"]
LIMIT, BELOW = 40000, 100           # the road of one event: above the limit, then below
PULSE_S = 2.0                       # OUT_1 falls this long after it rose
GRACE_S = 3.0                       # after the window: the last pulses' messages still count
# The broker's own counters of MQTT packets of every kind (PUBLISH, PUBACK,
# PINGREQ ...): this mosquitto's PUBLISH counters leave retained messages out.
SYS_TOPICS = ("$SYS/broker/messages/received", "$SYS/broker/messages/sent",
              "$SYS/broker/bytes/received", "$SYS/broker/bytes/sent")


def plc_id(i):
    return f"{0x1000 + i:04X}"


# ---- the processes ------------------------------------------------------------------

def proc_cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError):
        return 0.0


def proc_memory(pid):
    """(RSS, PSS) in MiB: RSS counts every shared page in every process, PSS
    shares them out, so the fleet's PSS adds up to what it takes."""
    out = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("Rss", "Pss"):
                    out[k] = int(v.split()[0]) / 1024
    except OSError:
        pass
    return out.get("Rss", 0.0), out.get("Pss", 0.0)


def machine_busy():
    """(busy, steal) jiffies of the whole machine, summed over its CPUs;
    steal: time a hypervisor gave this machine's CPUs to another."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    return sum(v[:8]) - v[3] - v[4], v[7]


def stop_all(procs, timeout=30):
    """SIGTERM to all at once, then wait; SIGKILL to the process group of any
    still there at the deadline."""
    for p in procs:
        if p.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                p.send_signal(signal.SIGTERM)
    end = time.monotonic() + timeout
    for p in procs:
        try:
            p.wait(max(0.1, end - time.monotonic()))
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(p.pid, signal.SIGKILL)
            p.wait(10)


class Runtime:
    """One `quendal serve`, its output read by a thread of its own.  Started
    from the main thread: the child's death signal follows the thread that
    started it."""

    def __init__(self, i, a, broker_url, token, scratch):
        self.index, self.plc_id, self.token = i, plc_id(i), token
        self.workdir = os.path.join(scratch, self.plc_id)
        os.mkdir(self.workdir)
        cmd = [PYTHON, "-m", "quendal", "serve", "--lib", a.lib, "--period", a.period_text,
               "--plc-id", self.plc_id, "--workdir", self.workdir,
               "--http", "127.0.0.1:0", "--mqtt", broker_url]
        if a.drive == "modbus":
            cmd += ["--modbus", "127.0.0.1:0"]
        else:                               # set/ is taken only when asked for
            config = os.path.join(self.workdir, "quendal.toml")
            with open(config, "w") as f:
                f.write("[mqtt]\nwrites = true\n")
            cmd += ["--config", config]
        if a.realtime:
            cmd += ["--realtime", str(a.realtime)]
        env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "host"),
                   PYTHONDONTWRITEBYTECODE="1", PYTHONUNBUFFERED="1", QUENDAL_TOKEN=token)
        self.lines, self.listeners = [], {}
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, env=env, start_new_session=True,
                                     preexec_fn=mq._die_with_parent)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            m = serviceenv._LISTEN.match(line)
            with self.cond:
                if m:
                    self.listeners[m.group(1)] = (m.group(3), int(m.group(4)))
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_up(self, deadline):
        """Ready, and connected to the broker, by the deadline (monotonic)."""
        with self.cond:
            while not ("ready" in self.lines and
                       any(l.startswith("mqtt connected to") for l in self.lines)):
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return False
                self.cond.wait(min(left, 0.5))
            return True

    def output(self):
        with self.cond:
            return "\n".join(self.lines[-20:])

    def address(self, name):
        return self.listeners[name]

    def status(self):
        host, port = self.address("http")
        req = urllib.request.Request(f"http://{host}:{port}/api/status",
                                     headers={"Authorization": f"Bearer {self.token}"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())


class Prometheus:
    """Debian's Prometheus server on a loopback port of its own (it cannot
    report one it chose: a port found free by binding port 0 is passed)."""

    def __init__(self, folder, runtimes, tokens, interval_s):
        self.folder = folder
        self.proc = None
        self.config = self._write_config(runtimes, tokens, interval_s)

    def _write_config(self, runtimes, tokens, interval_s):
        def target(r):
            host, port = r.address("http")
            return {"targets": [f"{host}:{port}"], "labels": {"plc_id": r.plc_id}}

        def job(name, group, token):
            sd = os.path.join(self.folder, f"{name}.targets.json")
            with open(sd, "w") as f:
                json.dump([target(r) for r in group], f)
            tf = os.path.join(self.folder, f"{name}.token")
            with open(tf, "w") as f:
                f.write(token)
            os.chmod(tf, 0o600)
            return (f"  - job_name: {name}\n"
                    f"    authorization:\n      credentials_file: {tf}\n"
                    f"    file_sd_configs:\n      - files: [{sd}]\n")
        if tokens == "shared":
            jobs = [job("quendal", runtimes, runtimes[0].token)]
        else:
            jobs = [job(f"quendal_{r.plc_id}", [r], r.token) for r in runtimes]
        path = os.path.join(self.folder, "prometheus.yml")
        with open(path, "w") as f:
            f.write(f"global:\n  scrape_interval: {interval_s}s\n  scrape_timeout: "
                    f"{interval_s}s\n  evaluation_interval: {interval_s}s\n"
                    f"rule_files: [{RULES}]\nscrape_configs:\n" + "".join(jobs))
        return path

    def start(self, timeout=60):
        for _ in range(5):
            self.port = mq.free_port()
            self.log = open(os.path.join(self.folder, "prometheus.log"), "w")
            self.proc = subprocess.Popen(
                [PROMETHEUS, f"--config.file={self.config}",
                 f"--storage.tsdb.path={os.path.join(self.folder, 'data')}",
                 f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
                stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True,
                preexec_fn=mq._die_with_parent)
            end = time.monotonic() + timeout
            while time.monotonic() < end and self.proc.poll() is None:
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready",
                                                timeout=2) as r:
                        if r.status == 200:
                            return self
                except OSError:
                    pass
                time.sleep(0.2)
            self.stop()                     # another process took the port: again
        raise RuntimeError("prometheus did not start; its log:\n" + self.tail())

    def tail(self):
        with open(os.path.join(self.folder, "prometheus.log")) as f:
            return "".join(f.readlines()[-20:])

    def query(self, q, at=None):
        """The vector result of an instant query: [(labels, value)]."""
        params = {"query": q}
        if at is not None:
            params["time"] = f"{at:.3f}"
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=30) as r:
            body = json.loads(r.read())
        if body.get("status") != "success":
            raise RuntimeError(f"prometheus query {q}: {body}")
        return [(s["metric"], float(s["value"][1])) for s in body["data"]["result"]]

    def stop(self):
        if self.proc is not None:
            stop_all([self.proc], 20)
            self.proc = None
            self.log.close()


@contextlib.contextmanager
def subscribed(broker, path):
    """mosquitto_sub on the runtimes' topics and the broker's counters,
    writing to a file; known to stand once a probe came back."""
    args = ["mosquitto_sub", *broker.client_args(), "-q", "1", "-F", "%U %r %t %p",
            "-t", "quendal/#", "-t", "probe"]
    for t in SYS_TOPICS:
        args += ["-t", t]
    with open(path, "wb") as out:
        p = subprocess.Popen(args, stdout=out, stderr=subprocess.DEVNULL,
                             start_new_session=True, preexec_fn=mq._die_with_parent)
        try:
            for _ in range(50):
                mq.publish(broker, "probe", b"probe")
                time.sleep(0.1)
                with open(path, "rb") as f:
                    if b" probe probe" in f.read():
                        break
            else:
                raise RuntimeError("mosquitto_sub did not subscribe")
            yield p
        finally:
            stop_all([p], 5)


# ---- the yardstick: a bare loop beside the fleet ----------------------------------

class _Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


def bare_loop(period_ms, seconds, prio):
    """In a process of its own: a loop that only sleeps to the next start on
    the period's grid (absolute clock_nanosleep), at the runtimes' policy.
    Counts the starts late by a period or more, dropping the periods they
    cover as the library's cycle timer does; prints JSON."""
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    if prio:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(prio))
        libc.mlockall(1 | 2)
    period = period_ms * 1_000_000
    clock, abstime = time.CLOCK_MONOTONIC, 1
    due = time.clock_gettime_ns(clock) + period
    end = due + int(seconds * 1e9)
    late = cycles = 0
    lateness = []
    ts = _Timespec()
    while due < end:
        ts.tv_sec, ts.tv_nsec = divmod(due, 1_000_000_000)
        libc.clock_nanosleep(clock, abstime, ctypes.byref(ts), None)
        now = time.clock_gettime_ns(clock)
        lateness.append(now - due)
        cycles += 1
        behind = (now - due) // period
        late += behind > 0
        due += (behind + 1) * period
    print(json.dumps({"late": late, "cycles": cycles, "p99_us": pct(lateness, 0.99) / 1e3,
                      "max_us": max(lateness) / 1e3}), flush=True)


class BareLoop:
    def __init__(self, a):
        self.proc = subprocess.Popen(
            [PYTHON, os.path.abspath(__file__), "--bare-loop", str(a.period_ms),
             str(a.seconds), str(a.realtime or 0)], stdout=subprocess.PIPE, text=True,
            start_new_session=True, preexec_fn=mq._die_with_parent)

    def result(self, timeout):
        """Its figures once it ends (None if it does not end in time: it is
        stopped)."""
        if self.proc.returncode is None:
            try:
                out, _ = self.proc.communicate(timeout=timeout)
                self.figures = json.loads(out.strip().splitlines()[-1])
            except (subprocess.TimeoutExpired, ValueError, IndexError):
                self.figures = None
            finally:
                stop_all([self.proc], 5)
        return self.figures


# ---- the road of one event, driven --------------------------------------------------

class Driver:
    """Writes IN_1 in every runtime on a schedule, from one thread: over MQTT
    through one paho client, or over Modbus through one connection per
    runtime.  Counts the events (the write of 100 after 40000) it made."""

    def __init__(self, a, broker, runtimes):
        self.a, self.runtimes = a, runtimes
        self.events = {r.plc_id: 0 for r in runtimes}
        self.errors = 0
        self.stop = threading.Event()
        self.thread = None
        if a.drive == "mqtt":
            import paho.mqtt.client as mqtt
            api = getattr(mqtt, "CallbackAPIVersion", None)
            kw = {"client_id": "fleet-driver"}
            self.client = mqtt.Client(api.VERSION1, **kw) if api else mqtt.Client(**kw)
            self.client.max_inflight_messages_set(1000)
            self.client.connect("127.0.0.1", broker.port)
            self.client.loop_start()
        else:
            self.socks = {}
            for r in runtimes:
                s = socket.create_connection(r.address("modbus"), timeout=5)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.socks[r.plc_id] = s

    def write(self, r, value):
        if self.a.drive == "mqtt":
            info = self.client.publish(f"quendal/{r.plc_id}/set/IN_1", str(value), qos=1)
            return info.rc == 0
        s = self.socks[r.plc_id]
        s.sendall(struct.pack(">HHHBBHH", 1, 0, 6, 1, 6, 0, value))
        reply = b""
        while len(reply) < 12:
            part = s.recv(12 - len(reply))
            if not part:
                return False
            reply += part
        return not reply[7] & 0x80

    def start(self, t0, t1):
        """Events from t0 (epoch) on, the last one's fall before t1."""
        every, n = self.a.every, len(self.runtimes)
        plan = []
        for k, r in enumerate(self.runtimes):
            at = t0 + every * k / n
            while at + every / 4 + PULSE_S + 0.5 < t1:
                plan += [(at, k, LIMIT), (at + every / 4, k, BELOW)]
                at += every
        plan.sort()
        self.thread = threading.Thread(target=self._run, args=(plan,), daemon=True)
        self.thread.start()

    def _run(self, plan):
        for at, k, value in plan:
            if self.stop.wait(max(0.0, at - time.time())):
                return
            r = self.runtimes[k]
            try:
                ok = self.write(r, value)
            except OSError:
                ok = False
            if not ok:
                self.errors += 1
            elif value == BELOW:
                self.events[r.plc_id] += 1

    def close(self):
        self.stop.set()
        if self.thread:
            self.thread.join(10)
        if self.a.drive == "mqtt":
            self.client.loop_stop()
            self.client.disconnect()
        else:
            for s in self.socks.values():
                s.close()


# ---- what the subscriber saw ----------------------------------------------------------

ID_TOPIC = re.compile(rb"^quendal/([0-9A-F]+)/(.+)$")


def read_messages(path, t0, t1, grace):
    """From the subscriber's file: latencies (ms) of the value messages
    received in [t0, t1]; OUT_1's rises and falls per runtime with a cycle
    stamp from t0 on, received up to grace seconds after t1 (the events end
    before t1, but a machine that cannot carry the fleet applies their
    writes late); the value messages and all messages on the runtimes'
    topics (writes to them included) received in [t0, t1]; and the broker's
    own counters [(receipt, topic, count)]."""
    lat, rises, falls, n, every, counters = [], {}, {}, 0, 0, []
    with open(path, "rb") as f:
        for raw in f:
            parts = raw.rstrip(b"\n").split(b" ", 3)
            if len(parts) < 4:
                continue
            at = float(parts[0])
            if parts[2].startswith(b"$SYS/"):
                counters.append((at, parts[2].decode(), int(parts[3])))
                continue
            m = ID_TOPIC.match(parts[2])
            if not m or not t0 <= at <= t1 + grace or parts[1] == b"1":
                continue
            path_ = m.group(2)
            if path_ in (b"status", b"error") or path_.startswith(b"set/"):
                every += at <= t1
                continue
            msg = json.loads(parts[3])
            if path_ == b"OUT_1" and msg["stamp_ns"] >= t0 * 1e9:
                pid = m.group(1).decode()
                side = rises if msg["value"] == 65535 else falls
                side[pid] = side.get(pid, 0) + 1
            if at <= t1:
                every += 1
                n += 1
                lat.append((at * 1e9 - msg["stamp_ns"]) / 1e6)
    return lat, rises, falls, n, every, counters


def counter_rate(counters, topic, t0, t1):
    xs = [(at, v) for at, tp, v in counters if tp == topic and t0 <= at <= t1]
    if len(xs) < 2 or xs[-1][0] <= xs[0][0]:
        return float("nan")
    return (xs[-1][1] - xs[0][1]) / (xs[-1][0] - xs[0][0])


def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))] if xs else float("nan")


def statuses(runtimes):
    """Every runtime's /api/status, read side by side so that the first and
    the last are close in time."""
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        return dict(zip((r.plc_id for r in runtimes), pool.map(Runtime.status, runtimes)))


# ---- one round --------------------------------------------------------------------------

def one_round(a, n):
    with contextlib.ExitStack() as stack:
        scratch = stack.enter_context(tempfile.TemporaryDirectory(
            prefix="quendal-fleet-", dir=serviceenv.scratch_dir()))
        broker = stack.enter_context(mq.broker(scratch, extra=BROKER_CONF))
        subfile = os.path.join(scratch, "sub.txt")
        sub = stack.enter_context(subscribed(broker, subfile))
        shared = secrets.token_urlsafe(24)
        runtimes = []
        stack.callback(lambda: stop_all([r.proc for r in runtimes]))
        started = time.monotonic()
        for i in range(n):
            token = shared if a.tokens == "shared" else secrets.token_urlsafe(24)
            runtimes.append(Runtime(i, a, broker.url, token, scratch))
        deadline = time.monotonic() + 30 + n
        for r in runtimes:
            if not r.wait_up(deadline):
                raise RuntimeError(f"runtime {r.plc_id} did not get ready and connected:\n"
                                   + r.output())
        start_s = time.monotonic() - started

        prom = Prometheus(scratch, runtimes, a.tokens, a.scrape_interval)
        stack.callback(prom.stop)
        prom.start()
        # Every runtime scraped once (a machine that cannot carry the fleet
        # may never get there: the window opens all the same, and says so).
        end = time.monotonic() + 10 + 3 * a.scrape_interval
        while True:
            up = prom.query("up")
            up_at_start = sum(v for _, v in up)
            if (len(up) == n and up_at_start == n) or time.monotonic() > end:
                break
            time.sleep(0.5)
        prom_first = time.time()
        driver = Driver(a, broker, runtimes)
        stack.callback(driver.close)
        # The start-up pulse (outputs high for two seconds from the start) over.
        time.sleep(max(0.0, started + start_s + PULSE_S + 1 - time.monotonic()))

        pids = {"broker": broker.proc.pid, "prometheus": prom.proc.pid, "subscriber": sub.pid}
        procs = {**{r.plc_id: r.proc.pid for r in runtimes}, **pids}
        st0 = statuses(runtimes)
        cpu0 = {k: proc_cpu_seconds(p) for k, p in procs.items()}
        load = open("/proc/loadavg").read().split()[0]
        busy0, own0, t0 = machine_busy(), sum(os.times()[:2]), time.time()
        driver.start(t0, t0 + a.seconds)
        bare = BareLoop(a)
        stack.callback(bare.result, 0)
        time.sleep(max(0.0, t0 + a.seconds - time.time()))
        t1 = time.time()
        cpu1 = {k: proc_cpu_seconds(p) for k, p in procs.items()}
        busy1, own1 = machine_busy(), sum(os.times()[:2])
        st1 = statuses(runtimes)
        mem = {k: proc_memory(p) for k, p in procs.items()}
        yardstick = bare.result(10)
        driver.close()

        span = f"{int(t1 - prom_first) + 1}s"
        q = lambda text: {m.get("plc_id"): v for m, v in prom.query(text, t1)}   # noqa: E731
        up_min = q(f"min_over_time(up[{span}])")
        scrapes = q(f"count_over_time(up[{span}])")
        dur_max = q(f"max_over_time(scrape_duration_seconds[{span}])")
        dur_med = q(f"quantile_over_time(0.5, scrape_duration_seconds[{span}])")
        samples = q("scrape_samples_scraped")
        prom_late = q(f"increase(quendal_late_cycles_total[{span}])")
        alerts = {}
        for m, _ in prom.query(f'max_over_time(ALERTS{{alertstate="firing"}}[{span}])', t1):
            alerts[m["alertname"]] = alerts.get(m["alertname"], 0) + 1
        # The last pulses' messages, and the broker's counters once more.
        time.sleep(max(1.5, t1 + GRACE_S - time.time()))
        lat, rises, falls, msgs, every, counters = read_messages(subfile, t0, t1, GRACE_S)
        if a.keep_messages:
            shutil.copy(subfile, a.keep_messages)

    wall = t1 - t0
    ids = [r.plc_id for r in runtimes]
    share = {k: (cpu1[k] - cpu0[k]) / wall for k in cpu0}
    delta = lambda key: {i: st1[i][key] - st0[i][key] for i in ids}  # noqa: E731
    late, missed, cycles = delta("late_cycles"), delta("cycles_missed"), delta("cycles_run")
    # Periods the cycle count fell behind the runtime's own clock over the
    # same span: the late starts, counted without the service's estimate
    # (to within the two or so periods by which the latest snapshot lags).
    behind = {i: max(0, round((st1[i]["uptime_s"] - st0[i]["uptime_s"]) * 1000 / a.period_ms)
                     - cycles[i]) for i in ids}
    events = driver.events
    return {
        "n": n, "period_ms": a.period_ms, "realtime": a.realtime, "drive": a.drive,
        "tokens": a.tokens, "seconds": round(wall, 2), "start_s": round(start_s, 1),
        # PUBLISH into the broker: every runtime's messages and the writes to
        # them, all of which the subscriber takes; out: those to the
        # subscriber, and the writes again to their runtimes.
        "publish_in_per_s": every / wall,
        "publish_out_per_s": (every + (2 * sum(events.values()) if a.drive == "mqtt" else 0))
        / wall,
        "packets_in_per_s": counter_rate(counters, SYS_TOPICS[0], t0, t1 + 1.5),
        "packets_out_per_s": counter_rate(counters, SYS_TOPICS[1], t0, t1 + 1.5),
        "bytes_in_per_s": counter_rate(counters, SYS_TOPICS[2], t0, t1 + 1.5),
        "bytes_out_per_s": counter_rate(counters, SYS_TOPICS[3], t0, t1 + 1.5),
        "sub_per_s": msgs / wall, "messages": msgs,
        "p50_ms": pct(lat, 0.5), "p99_ms": pct(lat, 0.99), "max_ms": max(lat or [0]),
        "events": sum(events.values()), "write_errors": driver.errors,
        "rises": sum(rises.values()), "falls": sum(falls.values()),
        "short": sorted(i for i in ids if rises.get(i, 0) != events[i]
                        or falls.get(i, 0) != events[i]),
        "bare_loop": yardstick, "up_at_start": up_at_start, "late": late, "missed": missed,
        "cycles": cycles,
        "behind": behind, "alerts": alerts,
        "cpu": {i: share[i] for i in ids},
        "cpu_broker": share["broker"], "cpu_prometheus": share["prometheus"],
        "cpu_subscriber": share["subscriber"],
        "machine_busy_cpus": (busy1[0] - busy0[0]) / os.sysconf("SC_CLK_TCK") / wall,
        "steal_cpus": (busy1[1] - busy0[1]) / os.sysconf("SC_CLK_TCK") / wall,
        "cpu_bench": (own1 - own0) / wall, "load_at_start": float(load),
        "mem": {i: mem[i] for i in ids}, "mem_broker": mem["broker"],
        "mem_prometheus": mem["prometheus"],
        "up_min": {i: up_min.get(i) for i in ids}, "scrapes": {i: scrapes.get(i) for i in ids},
        "span_s": int(t1 - prom_first) + 1,
        "scrape_p50_ms": 1000 * pct([v for v in dur_med.values()], 0.5),
        "scrape_max_ms": 1000 * max(dur_max.values() or [float("nan")]),
        "samples_per_scrape": pct(list(samples.values()), 0.5),
        "prom_late": sum(prom_late.values()),
    }


# ---- the report ---------------------------------------------------------------------------

def summary(r):
    ids = list(r["cpu"])
    n, cpu, late, missed, behind = r["n"], r["cpu"], r["late"], r["missed"], r["behind"]
    rss = [m[0] for m in r["mem"].values()]
    pss = [m[1] for m in r["mem"].values()]
    down = [i for i in ids if r["up_min"][i] != 1]
    scrapes = [v or 0 for v in r["scrapes"].values()]
    short = r["short"]
    rt = f" --realtime {r['realtime']}" if r["realtime"] else ""
    alerts = ", ".join(f"{k} {v}" for k, v in sorted(r["alerts"].items())) or "none"

    def spread(d):
        return (f"{sum(d.values())} in all, max {max(d.values())} per runtime, "
                f"{sum(1 for v in d.values() if v > 0)} runtimes with any")
    return "\n".join([
        f"== N={n} at {r['period_ms']} ms{rt}, driven over {r['drive']}, tokens {r['tokens']}: "
        f"{r['seconds']:.0f} s window (all {n} ready and connected {r['start_s']} s after "
        f"the first start)",
        f"  broker         PUBLISH {r['publish_in_per_s']:.0f}/s in, "
        f"{r['publish_out_per_s']:.0f}/s out; all packets {r['packets_in_per_s']:.0f}/s in, "
        f"{r['packets_out_per_s']:.0f}/s out; {r['bytes_in_per_s'] / 1024:.0f} KiB/s in, "
        f"{r['bytes_out_per_s'] / 1024:.0f} KiB/s out",
        f"  subscriber     {r['sub_per_s']:.0f} value messages/s ({r['messages']} in the window)",
        f"  stamp->sub     p50 {r['p50_ms']:.2f} ms  p99 {r['p99_ms']:.2f} ms  "
        f"max {r['max_ms']:.2f} ms",
        f"  OUT_1 pulses   {r['events']} events driven, {r['rises']} rises and {r['falls']} "
        f"falls seen; runtimes short: {len(short)} {','.join(short[:8])}; "
        f"write errors {r['write_errors']}",
        f"  late cycles    {spread(late)} (Prometheus: {r['prom_late']:.0f}); by the "
        f"runtimes' clocks (to within 2 each) {spread(behind)}",
        "  bare loop      beside the fleet, same period and policy: " + (
            "no result" if not r["bare_loop"] else
            f"{r['bare_loop']['late']} starts late by a period or more in "
            f"{r['bare_loop']['cycles']}; lateness p99 {r['bare_loop']['p99_us']:.0f} us, "
            f"max {r['bare_loop']['max_us']:.0f} us"),
        f"  missed cycles  {spread(missed)}",
        f"  CPU            per runtime mean {100 * sum(cpu.values()) / n:.1f} % max "
        f"{100 * max(cpu.values()):.1f} %, fleet {100 * sum(cpu.values()):.0f} %; broker "
        f"{100 * r['cpu_broker']:.1f} %, prometheus {100 * r['cpu_prometheus']:.1f} %, "
        f"subscriber {100 * r['cpu_subscriber']:.1f} %, this bench {100 * r['cpu_bench']:.1f} %",
        f"  machine        busy {r['machine_busy_cpus']:.2f} of {os.cpu_count()} CPUs, of which "
        f"{others(r):.2f} outside this bench; steal {r['steal_cpus']:.2f}; "
        f"load average {r['load_at_start']} when the window opened",
        f"  memory         per runtime RSS {sum(rss) / n:.0f} MiB, PSS {sum(pss) / n:.0f} MiB "
        f"(fleet PSS {sum(pss) / 1024:.2f} GiB); broker RSS {r['mem_broker'][0]:.1f} MiB, "
        f"prometheus RSS {r['mem_prometheus'][0]:.0f} MiB",
        f"  prometheus     {r['up_at_start']:.0f} of {n} up when the window opened, "
        f"{n - len(down)} of {n} up at every scrape over {r['span_s']} s "
        f"({min(scrapes):.0f}..{max(scrapes):.0f} scrapes each); scrape p50 "
        f"{r['scrape_p50_ms']:.1f} ms, max {r['scrape_max_ms']:.1f} ms, "
        f"{r['samples_per_scrape']:.0f} samples a scrape; alerts fired: {alerts}",
    ])


def others(r):
    """The machine's busy CPUs not taken by this bench or what it started."""
    return r["machine_busy_cpus"] - sum(r["cpu"].values()) - r["cpu_broker"] \
        - r["cpu_prometheus"] - r["cpu_subscriber"] - r["cpu_bench"]


def verdicts(r):
    fleet_cpu = sum(r["cpu"].values())
    out = [("0 late cycles", sum(r["late"].values()) == 0),
           ("0 missed cycles", sum(r["missed"].values()) == 0),
           ("every OUT_1 pulse of every runtime seen", not r["short"] and r["events"] > 0),
           ("p99 cycle stamp -> subscriber <= 50 ms", r["p99_ms"] <= 50),
           ("every runtime up at every scrape", all(v == 1 for v in r["up_min"].values()))]
    if r["bare_loop"]:
        mean = sum(r["late"].values()) / r["n"]
        bare = r["bare_loop"]["late"]
        out.append((f"late cycles per runtime ({mean:.1f}) no more than the bare loop's "
                    f"({bare}), the machine's own", mean <= bare))
    if r["period_ms"] == 1:
        out.append((f"fleet within 5 CPUs ({fleet_cpu:.2f})", fleet_cpu <= 5))
    return out


def parse_period(text):
    m = re.fullmatch(r"(\d+)ms", text)
    if not m or not 1 <= int(m.group(1)) <= 1000:
        raise argparse.ArgumentTypeError(f"{text}: a whole number of ms, 1ms to 1000ms")
    return int(m.group(1))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("n", type=int, nargs="+", help="runtimes in a round (1..200)")
    p.add_argument("--lib", default=os.environ.get("QUENDAL_LIB"))
    p.add_argument("--period", type=parse_period, nargs="+", default=[10])
    p.add_argument("--seconds", type=float, default=30.0)
    p.add_argument("--realtime", type=int, metavar="PRIO",
                   help="every runtime's cycle thread under SCHED_FIFO at PRIO")
    p.add_argument("--every", type=float, default=4.0,
                   help="seconds between two events in one runtime (3..60)")
    p.add_argument("--drive", choices=("mqtt", "modbus"), default="mqtt")
    p.add_argument("--scrape-interval", type=int, default=2, help="seconds (1..60)")
    p.add_argument("--tokens", choices=("shared", "each"), default="shared")
    p.add_argument("--json", help="append each round's figures to this file (JSON lines)")
    p.add_argument("--keep-messages", metavar="FILE",
                   help="copy the last round's subscriber file here "
                        "(receipt, retained, topic, payload)")
    if sys.argv[1:2] == ["--bare-loop"]:
        return bare_loop(int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]))
    a = p.parse_args()
    if not a.lib:
        p.error("give --lib or set QUENDAL_LIB")
    a.lib = os.path.abspath(a.lib)
    if not all(1 <= n <= 200 for n in a.n) or not 5 <= a.seconds <= 300 \
            or not 3 <= a.every <= 60 or not 1 <= a.scrape_interval <= 60:
        p.error("N 1..200, --seconds 5..300, --every 3..60, --scrape-interval 1..60")
    for tool in (PROMETHEUS, mq.MOSQUITTO):
        if not os.access(tool, os.X_OK):
            sys.exit(f"bench_fleet: {tool} is missing (Debian: prometheus, mosquitto)")

    def on_term(sig, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_term)
    print(f"bench_fleet: {time.strftime('%Y-%m-%d %H:%M')} on {os.cpu_count()} CPUs, "
          f"load {open('/proc/loadavg').read().split()[0]} at the start", flush=True)
    results = []
    try:
        for period in a.period:
            for n in a.n:
                a.period_ms, a.period_text = period, f"{period}ms"
                r = one_round(a, n)
                results.append(r)
                print(summary(r), flush=True)
                for text, met in verdicts(r):
                    print(f"    {text}: {'met' if met else 'MISSED'}", flush=True)
                if a.json:
                    with open(a.json, "a") as f:
                        f.write(json.dumps({"date": time.strftime("%Y-%m-%d %H:%M"),
                                            "cpus": os.cpu_count(), **r}) + "\n")
    except KeyboardInterrupt:
        print("bench_fleet: interrupted; every process it started is stopped", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
