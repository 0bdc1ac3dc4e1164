#!/usr/bin/python3
"""The audit trail's commit window: from an entry's making (a force applied,
a field write) to its commit in the SQLite database, which is what a kill -9
or a power cut can take.  Read from the service's own figures
(quendal_audit_commit_window_{p50,p99,max}_seconds over the last 1000
batches), in two runs of `quendal serve` (1 ms PLC, HTTP and Modbus):

  quiet   one operator force every 100 ms;
  load    8 HTTP clients forcing and 4 Modbus connections writing changing
          values, each as fast as the service answers.

The yardstick beside them: one-row commits of the same database settings
(WAL, synchronous=FULL) on the same file system, timed in a bare loop, so
that the window reads as a multiple of what the disk takes for one commit.

    bench/bench_audit.py --lib build/Quendal.so [--seconds 10] [--dir /var/tmp]

Needs /usr/bin/python3 with Debian's python3-aiohttp and python3-pymodbus.
Every process it starts is stopped at the end."""

import argparse
import json
import os
import sqlite3
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "service"))
import serviceenv  # noqa: E402


def force(base, token, path, value):
    req = urllib.request.Request(base + "/api/force", data=json.dumps(
        {"path": path, "value": value}).encode(), headers={"Authorization": f"Bearer {token}"})
    with urllib.request.urlopen(req, timeout=10) as r:
        r.read()


def figures(base, token):
    req = urllib.request.Request(base + "/metrics", headers={"Authorization": f"Bearer {token}"})
    out = {}
    for line in urllib.request.urlopen(req, timeout=10).read().decode().splitlines():
        if line.startswith("quendal_audit_commit_window_"):
            name = line.split(" ", 1)[0][len("quendal_audit_commit_window_"):]
            q = {"p50_seconds": "0.5", "p99_seconds": "0.99", "max_seconds": "1"}.get(name)
            if q:
                out[q] = float(line.rsplit(" ", 1)[1])
        elif line.startswith("quendal_audit_entries_total "):
            out["entries"] = float(line.rsplit(" ", 1)[1])
    return out


def run(lib, workdir, seconds, loaded):
    os.environ["QUENDAL_LIB"] = lib
    with serviceenv.serve("--http", "127.0.0.1:0", "--modbus", "127.0.0.1:0",
                          workdir=workdir) as s:
        host, port, rest = s.listeners["http"]
        base, token = f"http://{host}:{port}", rest.split("token=", 1)[1]
        stop = threading.Event()
        threads = []
        if loaded:
            def http_client(i):
                n = 0
                while not stop.is_set():
                    n += 1
                    force(base, token, "W_TO_B_ON0.LIMIT" if i % 2 else "IN_2", n % 65536)

            def modbus_client(i):
                from pymodbus.client import ModbusTcpClient
                c = ModbusTcpClient("127.0.0.1", port=s.port("modbus"))
                c.connect()
                n = 0
                while not stop.is_set():
                    n += 1
                    c.write_register(0, (n * 4 + i) % 65536)
                c.close()
            threads = [threading.Thread(target=http_client, args=(i,)) for i in range(8)]
            threads += [threading.Thread(target=modbus_client, args=(i,)) for i in range(4)]
            for t in threads:
                t.start()
            time.sleep(seconds)
        else:
            end = time.monotonic() + seconds
            n = 0
            while time.monotonic() < end:
                n += 1
                force(base, token, "IN_2", n)
                time.sleep(0.1)
        stop.set()
        for t in threads:
            t.join(30)
        time.sleep(0.5)
        return figures(base, token)


def bare_commits(folder, count=200):
    path = os.path.join(folder, "yardstick.sqlite")
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE t (a INTEGER, b TEXT)")
    times = []
    for i in range(count):
        t0 = time.perf_counter()
        db.execute("BEGIN IMMEDIATE")
        db.execute("INSERT INTO t VALUES (?, ?)", (i, "x" * 80))
        db.execute("COMMIT")
        times.append(time.perf_counter() - t0)
    db.close()
    times.sort()
    return {"0.5": times[len(times) // 2], "0.99": times[int(len(times) * 0.99)],
            "1": times[-1]}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--lib", required=True)
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--dir", default="/var/tmp", help="where the databases go (a disk, not tmpfs)")
    a = p.parse_args()
    ms = lambda v: f"{v * 1e3:8.2f} ms"       # noqa: E731
    with tempfile.TemporaryDirectory(prefix="quendal-bench-audit-", dir=a.dir) as d:
        bare = bare_commits(d)
        print(f"yardstick: one-row commit  p50 {ms(bare['0.5'])}  p99 {ms(bare['0.99'])}  "
              f"max {ms(bare['1'])}")
        for name, loaded in (("quiet", False), ("load", True)):
            w = os.path.join(d, name)
            os.makedirs(w)
            f = run(os.path.abspath(a.lib), w, a.seconds, loaded)
            print(f"{name:5}: {int(f['entries']):6d} entries; record to commit  "
                  f"p50 {ms(f['0.5'])}  p99 {ms(f['0.99'])}  max {ms(f['1'])};  "
                  f"p99 / yardstick p99 {f['0.99'] / bare['0.99']:.1f}")


if __name__ == "__main__":
    main()
