"""`quendal serve` under hostile clients (hostile.py): every case must get
only the outcomes it allows (protocol errors, or that one connection
closed), while a well-behaved Modbus client and HTTP client keep being
served without a single failure, no cycle starts late at 1 ms, and the
service's memory does not take in what the attacks send.  Prints each
case's outcomes and the probe's latencies beside the quiet baseline.

The cycle thread runs under SCHED_FIFO, as a 1 ms PLC is deployed
(QUENDAL_HOSTILE_REALTIME, default 50; "0" runs without)."""

import os
import unittest

import hostile
import serviceenv

REALTIME = os.environ.get("QUENDAL_HOSTILE_REALTIME", "50")
MEMORY_MARGIN_KB = 16 * 1024        # the big-body cases alone send 64 MiB


def show(f):
    p = f["probe"]
    lat = "; ".join(f"{k} p50 {p[k]['p50_ms']} p99 {p[k]['p99_ms']} max {p[k]['max_ms']} ms"
                    for k in ("modbus", "http"))
    out = ", ".join(f"{k} {v}" for k, v in sorted(f["outcomes"].items()))
    rss = ""
    if f.get("rss_kb_before"):
        rss = f"; rss {f['rss_kb_before'] // 1024} -> {f['rss_kb_after'] // 1024} MiB"
    if f.get("rss_drift_kb_per_s") is not None:
        rss += f" (idle drift {f['rss_drift_kb_per_s']:.0f} kB/s)"
    notes = "".join(f"; {n}" for n in f["notes"])
    return f"  {f['case']}: {out or '-'}{notes}\n    probe: {lat}{rss}"


class Hostile(unittest.TestCase):
    def test_hostile_clients_get_protocol_errors_and_hold_no_one_up(self):
        rt = ["--realtime", REALTIME] if REALTIME != "0" else []
        with serviceenv.serve("--modbus", "127.0.0.1:0", "--http", "127.0.0.1:0", *rt,
                              period="1ms") as s:
            _, http_port, rest = s.listeners["http"]
            ctx = hostile.Context(s.port("modbus"), http_port, rest.split("token=", 1)[1],
                                  pid=s.proc.pid)
            findings = hostile.run(ctx)
            print(f"\nseed {ctx.seed}\n" + "\n".join(show(f) for f in findings))
            self.assertIsNone(s.proc.poll(), s.output())
        self.assertEqual(s.proc.returncode, 0, s.output())
        drift = findings[0]["rss_drift_kb_per_s"]
        for f in findings[1:]:
            with self.subTest(case=f["case"]):
                self.assertEqual(f["unexpected"], [])
                self.assertEqual(f["probe"]["failures"], {}, "a well-behaved client was failed")
                self.assertGreater(f["probe"]["modbus"]["n"], 0)
                self.assertGreater(f["probe"]["http"]["n"], 0)
                self.assertEqual(f["late_after"] - f["late_before"], 0, "cycles started late")
                grown = max(f["rss_kb_after"], f["probe"]["rss_peak_kb"]) - f["rss_kb_before"]
                self.assertLess(grown - max(0.0, drift) * f["seconds"], MEMORY_MARGIN_KB,
                                f"the service's memory took it in ({drift:.0f} kB/s idle)")


if __name__ == "__main__":
    unittest.main()
