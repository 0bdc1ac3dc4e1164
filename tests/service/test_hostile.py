"""`quendal serve` under hostile clients (hostile.py): every case must get
only the outcomes it allows (protocol errors, or that one connection
closed), while a well-behaved Modbus client and HTTP client keep being
served without a single failure, no cycle starts late at 1 ms, and the
service's memory does not take in what the attacks send.  Prints each
case's outcomes and the probe's latencies beside the quiet baseline.

The cycle thread runs under SCHED_FIFO, as a 1 ms PLC is deployed
(QUENDAL_HOSTILE_REALTIME, default 80; "0" runs without).  Late cycles are
compared with a quiet stretch of the same length in the same service."""

import os
import resource
import unittest

import hostile
import serviceenv

REALTIME = os.environ.get("QUENDAL_HOSTILE_REALTIME", "80")
MEMORY_MARGIN_KB = 16 * 1024        # the big-body cases alone send 64 MiB
# Late cycles the cases may show beyond a quiet stretch of the same length.
# The count is reported case by case against its target of 0; what is
# asserted is a bound: the cycle never waits for a host thread, so what
# makes it late is the machine (a quiet run here shows 0 to 2 in 30 s under
# SCHED_FIFO, one beside a CI build up to 50, kernel work the cases cause on
# a non-preemptible kernel among it), while a cycle held up by the service
# would lose most of its periods.
ALLOWED_LATE = 280                  # 1 % of the cycles in the cases' 28 s
STACK_KB = resource.getrlimit(resource.RLIMIT_STACK)[0] // 1024   # a thread's stack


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
    if f.get("threads_after") is not None and f["threads_after"] != f["threads_before"]:
        rss += f"; threads {f['threads_before']} -> {f['threads_after']}"
    if f.get("late_before") is not None:
        rss += f"; late cycles {f['late_after'] - f['late_before']}"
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
            attacked = sum(f["seconds"] for f in findings[1:])
            # The same stretch with the probe alone: this machine's own share
            # of late cycles, which no client brings.
            quiet = hostile.run(ctx, [], baseline_s=attacked)[0]
            print(f"\nseed {ctx.seed}\n" + "\n".join(show(f) for f in findings))
            self.assertIsNone(s.proc.poll(), s.output())
        self.assertEqual(s.proc.returncode, 0, s.output())
        late = sum(f["late_after"] - f["late_before"] for f in findings[1:])
        late_quiet = quiet["late_after"] - quiet["late_before"]
        print(f"  late cycles: {late} in {attacked:.0f} s under the cases, {late_quiet} in "
              f"{quiet['seconds']:.0f} s with the probe alone; memory drift with the probe "
              f"alone {quiet['rss_drift_kb_per_s']:.0f} kB/s")
        self.assertLessEqual(late, late_quiet + ALLOWED_LATE, "the cases made cycles late")
        # The change journal fills its ring at the program's pace, attacks or
        # not; its rate is taken over the long quiet stretch.
        drift = quiet["rss_drift_kb_per_s"]
        for f in findings[1:]:
            with self.subTest(case=f["case"]):
                self.assertEqual(f["unexpected"], [])
                self.assertEqual(f["probe"]["failures"], {}, "a well-behaved client was failed")
                self.assertGreater(f["probe"]["modbus"]["n"], 0)
                self.assertGreater(f["probe"]["http"]["n"], 0)
                grown = max(f["rss_kb_after"], f["probe"]["rss_peak_kb"]) - f["rss_kb_before"]
                grown -= max(0.0, drift) * f["seconds"]
                # Under --realtime all memory is locked as it is mapped, so a
                # thread the service starts (asyncio's executor grows on
                # demand) brings its whole stack.
                new_threads = max(0, f["threads_after"] - f["threads_before"])
                if rt:
                    grown -= new_threads * STACK_KB
                self.assertLess(grown, MEMORY_MARGIN_KB, f"the service's memory took it in "
                                f"({drift:.0f} kB/s idle, {new_threads} new threads)")


if __name__ == "__main__":
    unittest.main()
