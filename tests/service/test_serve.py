"""`quendal serve` as a process: ready and stopped as an operator sees it,
starts that fail with exit 2 and one line, the retain file saved by the
stop, and the real-time start of the cycle thread."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from quendal.retain import read_retain

import serviceenv


def threads(pid):
    """(tid, name, policy, cpus allowed) of each thread of a process."""
    out = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        base = f"/proc/{pid}/task/{tid}"
        with open(f"{base}/stat") as f:
            stat = f.read()
        fields = stat[stat.rindex(")") + 2:].split()
        policy = int(fields[38])                      # field 41 of stat
        with open(f"{base}/status") as f:
            status = dict(line.split(":\t", 1) for line in f if ":\t" in line)
        out.append((int(tid), status["Name"].strip(), policy,
                    status["Cpus_allowed_list"].strip()))
    return out


def cpu_list(text):
    """The CPUs of a list such as 0-3,6."""
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


class Lifecycle(unittest.TestCase):
    def test_sigterm_stops_and_saves(self):
        with serviceenv.serve(period="2ms") as s:
            s.wait_for(lambda l: "RETAIN memory invalid" in l)   # the log pump prints
            time.sleep(0.3)
            code = s.stop()
            out = s.output()
            rf = read_retain(os.path.join(s.workdir, "retain_buffer_file"))
        self.assertEqual(code, 0, out)
        last = [l for l in out.splitlines() if l.startswith("stopped after")]
        self.assertEqual(len(last), 1, out)
        self.assertGreater(int(last[0].split()[2]), 50)
        self.assertTrue(rf.crc_ok)
        self.assertEqual(rf.hash, bytes.fromhex("0A1B"))

    def test_a_second_signal_does_not_cut_the_stop_short(self):
        with tempfile.TemporaryDirectory(prefix="quendal-svc-") as d:
            with serviceenv.serve(workdir=d) as s:
                s.signal(signal.SIGTERM)
                s.signal(signal.SIGINT)
                s.signal(signal.SIGTERM)
                code = s.proc.wait(30)
                s.wait_for(lambda l: l.startswith("stopped after"))
            self.assertEqual(code, 0, s.output())
            self.assertIn("still stopping", s.output())
            self.assertTrue(read_retain(os.path.join(d, "retain_buffer_file")).crc_ok)

    def test_failed_starts(self):
        with tempfile.TemporaryDirectory(prefix="quendal-svc-") as d:
            text = os.path.join(d, "not-a-library.so")
            with open(text, "w") as f:
                f.write("hello\n")
            lib = serviceenv.lib_path()
            keep = {}
            for name, days in (("negative", -1), ("past_64_bits", 2147483648)):
                keep[name] = os.path.join(d, f"keep-{name}.toml")
                with open(keep[name], "w") as f:
                    f.write(f"[audit]\nkeep_days = {days}\n")
            damaged = {}
            for name in ("not_sqlite", "schema_not_utf8"):
                damaged[name] = os.path.join(d, f"audit-{name}.toml")
                trail = os.path.join(d, f"{name}.sqlite")
                if name == "not_sqlite":
                    with open(trail, "w") as f:
                        f.write("this is no database " * 100)
                else:
                    serviceenv.damaged_audit_db(trail)
                with open(damaged[name], "w") as f:
                    f.write(f"[audit]\nfile = {json.dumps(trail)}\n")
            # Files that are no settings file: a FIFO (whose open waits for
            # a writer), a device without end, text that is no UTF-8.
            fifo = os.path.join(d, "fifo")
            os.mkfifo(fifo)
            latin1 = os.path.join(d, "latin1.toml")
            with open(latin1, "wb") as f:
                f.write(b'period = "10ms"  # caf\xe9\n')
            map_fifo = os.path.join(d, "map-fifo.toml")
            with open(map_fifo, "w") as f:
                f.write(f"[modbus]\nmap = {json.dumps(fifo)}\n")
            cases = [
                (["--lib", os.path.join(d, "missing.so")], "library not found"),
                (["--lib", text], "cannot load library"),
                (["--lib", lib, "--period", "1.5ms"], "whole number of milliseconds"),
                (["--lib", lib, "--plc-id", "XYZ"], "not pairs of hexadecimal digits"),
                (["--lib", lib, "--config", os.path.join(d, "none.toml")],
                 "cannot read the config file"),
                (["--lib", lib, "--realtime", "100"], "SCHED_FIFO priorities are 1 to 99"),
                (["--lib", lib, "--cpu", "100000"], "--cpu 100000"),
                (["--lib", lib, "--cpu-latency", "5"], "write a number with a unit"),
                (["--lib", lib, "--cpu-latency=-1us"], "whole microseconds from 0us"),
                (["--lib", lib, "--cpu-latency", "1500ns"], "whole microseconds from 0us"),
                # of the right type, and still refused before the start
                (["--lib", lib, "--config", keep["negative"]],
                 "audit.keep_days must be a whole number of days"),
                (["--lib", lib, "--config", keep["past_64_bits"]],
                 "audit.keep_days must be a whole number of days"),
                (["--lib", lib, "--config", damaged["not_sqlite"]],
                 "cannot open the audit database"),
                (["--lib", lib, "--config", damaged["schema_not_utf8"]],
                 "cannot open the audit database"),
                (["--lib", lib, "--config", fifo],
                 "the config file " + fifo + ": not a regular file"),
                (["--lib", lib, "--config", "/dev/zero"], "/dev/zero: not a regular file"),
                (["--lib", lib, "--config", latin1], "not UTF-8 text"),
                (["--lib", lib, "--config", map_fifo, "--modbus", "127.0.0.1:0"],
                 "cannot read the Modbus map " + fifo + ": not a regular file"),
            ]
            for args, words in cases:
                with self.subTest(args=args):
                    r = serviceenv.run_serve("--workdir", d, *args)
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    lines = r.stderr.strip().splitlines()
                    self.assertEqual(len(lines), 1, r.stderr)
                    self.assertTrue(lines[0].startswith("quendal: "), lines[0])
                    self.assertIn(words, lines[0])
                    self.assertNotIn("ready", r.stdout)
            # None of them ran the PLC: no retain file was written.
            self.assertFalse(os.path.exists(os.path.join(d, "retain_buffer_file")))


class OpenFiles(unittest.TestCase):
    def test_the_service_takes_the_whole_open_file_limit(self):
        # Connections held open must not leave the library without a
        # descriptor for its retain file.
        r = subprocess.run(["prlimit", "--nofile=256:4096", serviceenv.PYTHON, "-c",
                            "import sys; sys.argv[1:] = ['--version']\n"
                            "import resource\nfrom quendal.service import serve\n"
                            "serve._raise_open_files()\n"
                            "print(*resource.getrlimit(resource.RLIMIT_NOFILE))"],
                           capture_output=True, text=True, timeout=30,
                           env=dict(os.environ, PYTHONPATH=serviceenv.HOST_DIR))
        self.assertEqual(r.stdout.split(), ["4096", "4096"], r.stderr)
        with serviceenv.serve() as s:
            with open(f"/proc/{s.proc.pid}/limits") as f:
                line = [l for l in f if l.startswith("Max open files")][0]
        soft, hard = line.split()[3:5]
        self.assertEqual(soft, hard, line)


# A service whose collector's wait on the library fails after a few
# snapshots, as a collector thread that dies would: the get_data given to
# the collector is a stand-in that hands back the snapshot and fails.
DYING_COLLECTOR = """
import sys
from quendal.service import reader, serve
real_open = reader.native.open_session

def open_session(lib, *args, **kw):
    real_get, real_free = lib.fn("GetDebugData"), lib.fn("FreeDebugData")
    calls = [0]

    def get(tick, size, buf):
        rc = real_get(tick, size, buf)
        calls[0] += 1
        if calls[0] > 200 and rc == 0:
            real_free()
            return 1
        return rc
    return real_open(lib, *args, get_data=get, **kw)

reader.native.open_session = open_session
sys.exit(serve.main(sys.argv[1:]))
"""


class Reader(unittest.TestCase):
    def test_a_library_named_relative_to_the_start_still_finds_its_collector(self):
        # The service changes into its working directory after loading the
        # library; what lies beside the library is found from where it was.
        # A copy outside this tree, so that the tree's own build is no help.
        with tempfile.TemporaryDirectory(prefix="quendal-svc-") as d:
            host, lib = serviceenv.public_copy(os.path.join(d, "copy"))
            work = os.path.join(d, "work")
            env = dict(os.environ, PYTHONPATH=host, PYTHONDONTWRITEBYTECODE="1")
            env.pop("QUENDAL_LIB", None)
            p = subprocess.Popen(
                [serviceenv.PYTHON, "-m", "quendal", "serve", "--lib", os.path.basename(lib),
                 "--period", "5ms", "--workdir", work],
                cwd=os.path.dirname(lib), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                text=True, preexec_fn=serviceenv.die_with_parent(), env=env)
            lines = []
            try:
                for line in p.stdout:
                    lines.append(line.rstrip())
                    if line.strip() == "ready" or len(lines) > 50:
                        break
            finally:
                p.send_signal(signal.SIGTERM)
                rest, _ = p.communicate(timeout=30)
            out = "\n".join(lines) + rest
            self.assertEqual(p.returncode, 0, out)
            self.assertIn("read by the native collector", out)
            self.assertNotIn("read in Python", out)


class ReaderDies(unittest.TestCase):
    def test_a_collector_that_dies_stops_the_service_with_the_save_and_exit_1(self):
        with tempfile.TemporaryDirectory(prefix="quendal-svc-") as d:
            r = subprocess.run(
                [serviceenv.PYTHON, "-c", DYING_COLLECTOR, "--lib", serviceenv.lib_path(),
                 "--period", "1ms", "--workdir", d, "--plc-id", "0A1B"],
                capture_output=True, text=True, timeout=60,
                env=dict(os.environ, PYTHONPATH=serviceenv.HOST_DIR, PYTHONDONTWRITEBYTECODE="1"))
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("journal: 1048576 changes kept, read by the native collector", r.stdout)
            self.assertIn("quendal: the snapshot collector died: GetDebugData failed", r.stdout + r.stderr)
            self.assertIn("stopped after", r.stdout)
            self.assertTrue(os.path.exists(os.path.join(d, "retain_buffer_file")))


class CpuLatencyRequest(unittest.TestCase):
    def test_written_as_the_kernel_reads_it_or_said_why_not(self):
        from quendal.service.realtime import CpuLatency
        with tempfile.TemporaryDirectory(prefix="quendal-svc-") as d:
            stand_in = os.path.join(d, "cpu_dma_latency")
            open(stand_in, "wb").close()
            req = CpuLatency(20, path=stand_in)
            self.assertTrue(req.open(), req.why)
            with open(stand_in, "rb") as f:
                self.assertEqual(f.read(), (20).to_bytes(4, "little", signed=True))
            req.close()
            self.assertIsNone(req.fd)
            for path, words in ((os.path.join(d, "none", "x"), "no such file or directory"),
                                (d, "is a directory")):
                req = CpuLatency(0, path=path)
                self.assertFalse(req.open())
                self.assertIsNone(req.fd)
                self.assertIn(words, req.why)


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0,
                     "the real-time start needs root (CAP_SYS_NICE, CAP_IPC_LOCK)")
class Realtime(unittest.TestCase):
    def test_only_the_cycle_thread_runs_fifo_pinned(self):
        # The cycle thread under SCHED_FIFO on its CPU; the native collector
        # there too, one below it (it runs as the cycle sleeps), and its
        # guard one above (it lifts the collector above a cycle that runs
        # on past its period); every other thread at the normal policy, off
        # the cycle's CPU.
        cpu = sorted(os.sched_getaffinity(0))[-1]
        with serviceenv.serve("--realtime", "10", "--cpu", str(cpu), "--http", "127.0.0.1:0",
                              env={"QUENDAL_TOKEN": serviceenv.TOKEN}) as s:
            time.sleep(0.2)
            ts = threads(s.proc.pid)
            api = serviceenv.Api(s.port("http"))
            reader = api.get("/api/status")["reader"]
            figures = api.metrics()
            prios = {t[0]: os.sched_getparam(t[0]).sched_priority for t in ts}
            with open(f"/proc/{s.proc.pid}/status") as f:
                locked = [l for l in f if l.startswith("VmLck:")][0]
            # Paced: it looks as each cycle runs, not woken by its hand-over.
            self.assertIn(f"realtime: the snapshot collector runs just behind the cycle thread "
                          f"on CPU {cpu}", s.output())
        collector = [t for t in ts if t[1] == "quendal-collect"]
        guard = [t for t in ts if t[1] == "quendal-guard"]
        fifo = [t for t in ts if t[2] == os.SCHED_FIFO and t not in collector + guard]
        self.assertEqual(len(fifo), 1, ts)
        tid = fifo[0][0]
        self.assertEqual(fifo[0][3], str(cpu))
        self.assertEqual(prios[tid], 10)
        self.assertEqual(len(collector), 1, ts)
        self.assertEqual(collector[0][2], os.SCHED_FIFO, collector)
        self.assertEqual(prios[collector[0][0]], 9)
        self.assertEqual(collector[0][3], str(cpu), collector)
        self.assertEqual(len(guard), 1, ts)
        self.assertEqual((guard[0][2], prios[guard[0][0]], guard[0][3]),
                         (os.SCHED_FIFO, 11, str(cpu)))
        # /api/status says so, with the guard's lifts and the collector's lead.
        self.assertEqual((reader["kind"], reader["behind_cycle"], reader["cpu"],
                          reader["guard_priority"]), ("native", True, cpu, 11), reader)
        self.assertIsInstance(reader["guard_lifts"], int)
        self.assertIn(("quendal_guard_lifts_total", ()), figures)
        self.assertTrue(0 <= reader["lead_us"] <= 20, reader)
        others = [t for t in ts if t[0] != tid and t not in collector + guard]
        self.assertTrue(others)
        for t in others:                        # host threads: normal policy, kept off the CPU
            self.assertEqual(t[2], os.SCHED_OTHER, t)
            self.assertNotIn(cpu, cpu_list(t[3]), t)
        self.assertGreater(int(locked.split()[1]), 0, locked)

    def test_a_limit_at_the_cycles_priority_puts_the_collector_below_it(self):
        # RLIMIT_RTPRIO equal to --realtime (as "LimitRTPRIO=80" for 80):
        # one above is refused for the guard, and the collector's thread
        # starts one below, on any CPU, without one, said once.
        from unittest import mock
        from quendal.service import realtime
        real = os.sched_setscheduler

        def limited(pid, policy, param):
            if policy == os.SCHED_FIFO and param.sched_priority > 10:
                raise PermissionError(1, "Operation not permitted")
            return real(pid, policy, param)
        mask = os.sched_getaffinity(0)
        cpu = sorted(mask)[-1]
        notes = []
        with mock.patch.object(os, "sched_setscheduler", limited):
            with realtime.reader_thread_policy(10, cpu, notes) as place:
                inside = (os.sched_getscheduler(0), os.sched_getparam(0).sched_priority,
                          os.sched_getaffinity(0))
        self.assertEqual((place, inside), ((9, None, None), (os.SCHED_FIFO, 9, mask)))
        self.assertEqual(len(notes), 1, notes)
        self.assertIn(f"--cpu {cpu}: the snapshot collector runs one below", notes[0])
        self.assertIn("LimitRTPRIO=11", notes[0])
        self.assertEqual((os.sched_getscheduler(0), os.sched_getaffinity(0)),
                         (os.SCHED_OTHER, mask))

    def test_without_a_cpu_the_collector_runs_below_the_cycle(self):
        with serviceenv.serve("--realtime", "10") as s:
            time.sleep(0.2)
            ts = threads(s.proc.pid)
            prios = {t[0]: os.sched_getparam(t[0]).sched_priority for t in ts}
        collector = [t for t in ts if t[1] == "quendal-collect"]
        self.assertEqual(len(collector), 1, ts)
        self.assertEqual((collector[0][2], prios[collector[0][0]]), (os.SCHED_FIFO, 9))
        fifo = [t for t in ts if t[2] == os.SCHED_FIFO and t not in collector]
        self.assertEqual([prios[t[0]] for t in fifo], [10], ts)

    def test_the_cpus_wake_up_latency_is_held_while_it_runs(self):
        # Held open (the kernel's request lasts as long as the descriptor),
        # with the value asked for, and withdrawn with "off".
        def holding(pid):
            fds = os.listdir(f"/proc/{pid}/fd")
            held = []
            for fd in fds:
                try:
                    if os.readlink(f"/proc/{pid}/fd/{fd}") == "/dev/cpu_dma_latency":
                        held.append(fd)
                except OSError:
                    pass
            return held
        cases = [([], 0, "CPUs kept within 0 us of waking"),
                 (["--cpu-latency", "20us"], 20, "CPUs kept within 20 us of waking"),
                 (["--cpu-latency", "off"], None, None)]
        for flags, us, line in cases:
            with self.subTest(flags=flags):
                with serviceenv.serve("--realtime", "10", *flags, "--http", "127.0.0.1:0",
                                      env={"QUENDAL_TOKEN": serviceenv.TOKEN}) as s:
                    held = holding(s.proc.pid)
                    status = serviceenv.Api(s.port("http")).get("/api/status")
                out = s.output()
                self.assertEqual(status["realtime"].get("cpu_latency_us"), us, status["realtime"])
                self.assertEqual(len(held), 0 if us is None else 1, held)
                if line:
                    self.assertIn(line, out)
                else:
                    self.assertNotIn("of waking", out)

    @unittest.skipUnless(shutil.which("setpriv") and shutil.which("prlimit"),
                         "needs setpriv and prlimit (util-linux)")
    def test_without_the_rights_it_says_what_is_missing(self):
        with tempfile.TemporaryDirectory(prefix="quendal-svc-") as d:
            host, lib = serviceenv.public_copy(os.path.join(d, "copy"))
            os.chmod(d, 0o777)
            # An unprivileged user (limits can only be lowered here), once
            # with no capability at all, once allowed SCHED_FIFO but not
            # enough locked memory.
            user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            cases = [
                (["--rtprio=0"], ["--inh-caps=-all"], "CAP_SYS_NICE or RLIMIT_RTPRIO"),
                (["--memlock=65536"], ["--inh-caps=+sys_nice", "--ambient-caps=+sys_nice"],
                 "CAP_IPC_LOCK or RLIMIT_MEMLOCK"),
            ]
            for limits, caps, words in cases:
                with self.subTest(limits=limits):
                    env = dict(os.environ, PYTHONPATH=host, PYTHONDONTWRITEBYTECODE="1")
                    r = subprocess.run(
                        ["prlimit", *limits, *user, *caps, serviceenv.PYTHON, "-m", "quendal", "serve",
                         "--lib", lib, "--workdir", d, "--realtime", "50"],
                        capture_output=True, text=True, timeout=60, env=env, cwd=d)
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    self.assertIn(words, r.stderr)
                    self.assertNotIn("ready", r.stdout)


    @unittest.skipUnless(shutil.which("setpriv"), "needs setpriv (util-linux)")
    @unittest.skipIf(os.geteuid() != 0, "needs root to run as another user")
    def test_a_library_this_user_cannot_read_is_named_as_such(self):
        with tempfile.TemporaryDirectory(prefix="quendal-svc-") as d:
            host, lib = serviceenv.public_copy(os.path.join(d, "copy"))
            os.chmod(d, 0o777)
            locked = os.path.join(d, "home")           # as a 0700 home directory is
            os.mkdir(locked, 0o700)
            hidden = shutil.copy2(lib, locked)
            unreadable = os.path.join(d, "unreadable.so")
            shutil.copy2(lib, unreadable)
            os.chmod(unreadable, 0o600)
            cases = [(hidden, "permission denied (a folder on the way"),
                     (unreadable, "permission denied (mode 600"),
                     (os.path.join(d, "none.so"), "library not found")]
            for path, words in cases:
                with self.subTest(path=path):
                    r = subprocess.run(
                        ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         serviceenv.PYTHON, "-m", "quendal", "serve", "--lib", path,
                         "--workdir", d],
                        capture_output=True, text=True, timeout=60, cwd=d,
                        env=dict(os.environ, PYTHONPATH=host, PYTHONDONTWRITEBYTECODE="1"))
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    self.assertIn(words, r.stderr)
                    self.assertEqual(r.stderr.count("\n"), 1, r.stderr)


if __name__ == "__main__":
    unittest.main()
