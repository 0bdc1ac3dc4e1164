#!/usr/bin/python3
"""MQTT writes flat out, over loopback: how the rest of the service fares
while publishers flood `set/` with writes faster than the PLC takes them.

One mosquitto, one `quendal serve --mqtt --http` ([mqtt] writes = true, PLC
at 1 ms).  The benchmark asks for /api/status every 0.2 s throughout, from a
process with nothing else to do, and times the answers:
  quiet      --quiet seconds with no publisher: the yardstick, the same
             service and machine without the flood;
  flood      --seconds with --publishers processes, each publishing QoS 0
             writes to set/IN_1 as fast as paho lets it;
  after      3 s more once they stop.
It prints the answers' p50, p99 and maximum in each phase, the flood's p99
against the quiet one's, the service's resident memory at the start, at the
end of the flood and after, the writes applied and refused, the cycles the
service did not collect, and how often its link stopped reading to let the
service catch up.

    bench/bench_mqtt_writes.py --lib build-bench/Quendal.so [--seconds 30] [--publishers 3] [--sparkplug]

--sparkplug runs the service as a Sparkplug B edge node and floods its NCMD
topic with one write a command instead.

Needs /usr/bin/python3 with Debian's python3-paho-mqtt, and mosquitto.
Every process it starts is stopped at the end."""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(SOURCE, "host"), os.path.join(SOURCE, "tests", "service")]

TOPIC = "quendal/0A1B/set/IN_1"
NCMD = "spBv1.0/bench/NCMD/0A1B"


def publish_child(url, seconds, sparkplug):
    """Writes flat out for `seconds`; prints how many."""
    import paho.mqtt.client as mqtt
    if sparkplug:
        from quendal.service.mqtt import sparkplug as sp

        def message(n):
            p = sp.Payload(timestamp=time.time_ns() // 1_000_000)
            p.metrics.add(name="IN_1", datatype=sp.DT["UInt16"], int_value=n)
            return NCMD, p.SerializeToString()
    else:
        def message(n):
            return TOPIC, str(n).encode()
    host, port = url.split("//")[1].rsplit(":", 1)
    c = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2) \
        if hasattr(mqtt, "CallbackAPIVersion") else mqtt.Client()
    c.connect(host, int(port))
    c.loop_start()
    n, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        for _ in range(500):
            c.publish(*message(n % 60000), qos=0)
            n += 1
        time.sleep(0.001)
    c.loop_stop()
    c.disconnect()
    print(n)


def rss_mib(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / (1 << 20)


def total(figures, name):
    """A metric of a scrape (serviceenv.Api.metrics), summed over its labels."""
    return sum(v for (n, _), v in figures.items() if n == name)


def probe(api, phase, stop):
    """Time /api/status every 0.2 s until stop is set; (phase, ms) pairs."""
    out = []
    while not stop.is_set():
        t = time.monotonic()
        api.get("/api/status", timeout=60)
        out.append((phase[0], 1000 * (time.monotonic() - t)))
        stop.wait(0.2)
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--lib", default=os.environ.get("QUENDAL_LIB"))
    p.add_argument("--seconds", type=float, default=30.0)
    p.add_argument("--quiet", type=float, default=10.0)
    p.add_argument("--publishers", type=int, default=3)
    p.add_argument("--sparkplug", action="store_true")
    p.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.child:
        return publish_child(a.child[0], float(a.child[1]), a.sparkplug)
    if not a.lib:
        p.error("--lib (or QUENDAL_LIB): the built Quendal.so")
    os.environ["QUENDAL_LIB"] = os.path.abspath(a.lib)
    import mosquittoenv as mq
    import serviceenv
    from bench_mqtt import pct

    with tempfile.TemporaryDirectory(prefix="quendal-bench-") as d:
        conf = os.path.join(d, "writes.toml")
        with open(conf, "w") as f:
            f.write("[mqtt]\nwrites = true\n" +
                    ('format = "sparkplug"\ngroup = "bench"\n' if a.sparkplug else ""))
        with mq.broker(d) as broker, serviceenv.serve(
                "--mqtt", broker.url, "--config", conf, "--http", "127.0.0.1:0",
                env={"QUENDAL_TOKEN": serviceenv.TOKEN}) as s:
            s.wait_for(lambda l: l.startswith("mqtt connected to"), 15)
            api, pid = serviceenv.Api(s.port("http")), s.proc.pid
            phase, stop, times = ["quiet"], threading.Event(), []
            t = threading.Thread(target=lambda: times.extend(probe(api, phase, stop)))
            rss = {"start": rss_mib(pid)}
            t.start()
            time.sleep(a.quiet)
            phase[0] = "flood"
            pubs = [subprocess.Popen([sys.executable, __file__, "--child", broker.url,
                                      str(a.seconds)] + ["--sparkplug"] * a.sparkplug,
                                     stdout=subprocess.PIPE, text=True)
                    for _ in range(a.publishers)]
            try:
                sent = sum(int(q.communicate(timeout=a.seconds + 60)[0] or 0) for q in pubs)
            finally:
                for q in pubs:
                    if q.poll() is None:
                        q.kill()
                        q.wait()
            rss["flood end"] = rss_mib(pid)
            phase[0] = "after"
            time.sleep(3)
            stop.set()
            t.join()
            rss["after"] = rss_mib(pid)
            status = api.get("/api/status")
            m = api.metrics()

    print(f"writes published: {sent:,} by {a.publishers} publishers in {a.seconds:g} s; "
          f"applied {total(m, 'quendal_field_writes_total'):,.0f}")
    by = {k: [ms for ph, ms in times if ph == k] for k in ("quiet", "flood", "after")}
    print(f"{'/api/status':12} {'answers':>8} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8}")
    for k, xs in by.items():
        if xs:
            print(f"{k:12} {len(xs):8} {statistics.median(xs):8.1f} {pct(xs, 0.99):8.1f} "
                  f"{max(xs):8.1f}")
    if by["quiet"] and by["flood"]:
        print(f"flood p99 / quiet p99: {pct(by['flood'], 0.99) / pct(by['quiet'], 0.99):.1f}")
    print("resident memory: " + ", ".join(f"{k} {v:.0f} MiB" for k, v in rss.items()))
    print(f"cycles not collected: {status.get('cycles_missed')}; link stopped reading "
          f"{total(m, 'quendal_mqtt_reads_held_total'):.0f} times")


if __name__ == "__main__":
    sys.exit(main())
