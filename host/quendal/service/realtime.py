"""Real-time scheduling of the cycle thread.  The library's cycle thread is
created by startPLC and inherits the scheduling policy and CPU affinity of
the thread that calls it, so the service sets them on its own thread around
that call and puts them back at once: only the cycle thread runs under
SCHED_FIFO, every host thread at the normal policy.  All memory is locked
(current and future pages), so that no page fault stalls a cycle.  Without
the rights this is an error naming what is missing, never a silent
fallback."""

import collections
import contextlib
import ctypes
import ctypes.util
import os
import resource

from ..errors import QuendalError

MCL_CURRENT, MCL_FUTURE, MCL_ONFAULT = 1, 2, 4


def _libc():
    return ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)


def _limit(which):
    soft, _ = resource.getrlimit(which)
    return "unlimited" if soft == resource.RLIM_INFINITY else str(soft)


def check_priority(prio):
    low, high = os.sched_get_priority_min(os.SCHED_FIFO), os.sched_get_priority_max(os.SCHED_FIFO)
    if not low <= prio <= high:
        raise QuendalError(f"--realtime {prio}: SCHED_FIFO priorities are {low} to {high}")


def _online_cpus():
    """The CPUs the kernel runs, isolated ones included (an isolated CPU is
    left out of every process's mask at boot, which is the point of pinning
    the cycle thread to it)."""
    try:
        with open("/sys/devices/system/cpu/online") as f:
            text = f.read().strip()
    except OSError:
        return set(range(os.cpu_count() or 1))
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def check_cpu(cpu):
    online = _online_cpus()
    if cpu not in online:
        raise QuendalError(f"--cpu {cpu}: no such CPU online (CPUs "
                           f"{','.join(map(str, sorted(online)))})")


def pin(cpu):
    try:
        os.sched_setaffinity(0, {cpu})
    except OSError as e:
        raise QuendalError(f"--cpu {cpu}: cannot run there ({e.strerror}); a cpuset "
                           "of this service (systemd: CPUAffinity=, AllowedCPUs=) may "
                           "leave it out") from None


def lock_memory():
    """Every page mapped now is made resident and locked; every page mapped
    later is locked once it is touched.  Locking later mappings whole would
    fault in each thread's full stack (8 MiB) at its start, stalling the
    host's event loop for tens of milliseconds per thread."""
    libc = _libc()
    if libc.mlockall(MCL_CURRENT) != 0 or libc.mlockall(MCL_FUTURE | MCL_ONFAULT) != 0:
        err = ctypes.get_errno()
        raise QuendalError(f"--realtime: cannot lock memory (mlockall: {os.strerror(err)}); "
                           f"it needs CAP_IPC_LOCK or RLIMIT_MEMLOCK unlimited "
                           f"(now {_limit(resource.RLIMIT_MEMLOCK)} bytes; systemd: "
                           "LimitMEMLOCK=infinity)")


def _threads():
    return {int(t) for t in os.listdir("/proc/self/task")}


def _keep_off(cpu, mask, spare):
    """Every thread of the process but the spared ones leaves cpu to the
    cycle thread; threads started later inherit the caller's mask."""
    rest = set(mask) - {cpu}
    if not rest:
        return                           # nowhere else to go: share it
    for tid in _threads() - spare:
        try:
            os.sched_setaffinity(tid, rest)
        except OSError:
            pass                         # a thread that has just ended


@contextlib.contextmanager
def cycle_thread_policy(prio=None, cpu=None):
    """Around startPLC: the calling thread under SCHED_FIFO at prio and/or
    pinned to cpu, restored afterwards; with cpu, the host's threads, those
    there and those to come, keep off that CPU.  Yields what was applied."""
    applied = {}
    old_policy = os.sched_getscheduler(0)
    old_param = os.sched_getparam(0)
    old_mask = os.sched_getaffinity(0)
    before = _threads()
    try:
        if prio is not None:
            check_priority(prio)
            try:
                os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(prio))
            except PermissionError:
                raise QuendalError(
                    f"--realtime {prio}: not allowed to use SCHED_FIFO; it needs CAP_SYS_NICE "
                    f"or RLIMIT_RTPRIO of at least {prio} (now "
                    f"{_limit(resource.RLIMIT_RTPRIO)}; systemd: LimitRTPRIO={prio})") from None
            lock_memory()
            applied["policy"] = "SCHED_FIFO"
            applied["priority"] = prio
            applied["memory_locked"] = True
        if cpu is not None:
            check_cpu(cpu)
            pin(cpu)
            applied["cpu"] = cpu
        yield applied or None
    finally:
        if prio is not None:
            os.sched_setscheduler(0, old_policy, old_param)
        if cpu is not None:
            os.sched_setaffinity(0, old_mask)
            _keep_off(cpu, old_mask, spare=_threads() - before)


class ReaderPlace(collections.namedtuple("ReaderPlace", "priority cpu guard")):
    """Where reader_thread_policy starts the collector's thread: its
    SCHED_FIFO priority, the CPU it is pinned to (None: any) and the
    priority of its guard (None: it runs without one, not behind the
    cycle)."""


@contextlib.contextmanager
def reader_thread_policy(prio=None, cpu=None, notes=None):
    """Around the start of the native snapshot collector's thread: the
    calling thread under SCHED_FIFO, restored afterwards; threads started
    inside inherit it.  Only native threads are started inside: a Python
    thread at SCHED_FIFO would hold the interpreter lock against everyone.

    The collector must take each snapshot before the next cycle publishes.
    With a CPU of the cycle's own (cpu), it runs there one below the cycle
    thread and looks for each snapshot as the cycle runs, so that one wake
    of that CPU serves both (a wake costs more than either's work); a cycle
    that runs on past its period starts the next one at once and leaves it
    no CPU between, so a guard one above the cycle thread lifts it there
    until it has the snapshot (ReaderPlace.guard, which the collector is
    told).  Where RLIMIT_RTPRIO allows no priority above the cycle's (said
    in `notes`), or without a CPU, it runs one below the cycle thread on any
    CPU and looks just after each hand-over.  Yields a ReaderPlace."""
    if prio is None:
        yield None
        return
    old_policy, old_param = os.sched_getscheduler(0), os.sched_getparam(0)
    old_mask = os.sched_getaffinity(0)
    below = max(os.sched_get_priority_min(os.SCHED_FIFO), prio - 1)
    place = ReaderPlace(below, None, None)
    try:
        if cpu is not None:
            above = min(os.sched_get_priority_max(os.SCHED_FIFO), prio + 1)
            try:
                os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(above))
                place = ReaderPlace(below, cpu, above)
            except PermissionError:
                if notes is not None:
                    notes.append(
                        f"quendal: --cpu {cpu}: the snapshot collector runs one below the "
                        f"cycle thread on another CPU: RLIMIT_RTPRIO "
                        f"{_limit(resource.RLIMIT_RTPRIO)} allows no priority above the "
                        f"cycle's {prio} for its guard (systemd: LimitRTPRIO={above}); a "
                        "cycle that overruns its period may then lose its snapshot")
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(below))
        if place.cpu is not None:
            os.sched_setaffinity(0, {place.cpu})
        yield place
    finally:
        os.sched_setscheduler(0, old_policy, old_param)
        os.sched_setaffinity(0, old_mask)


# The kernel's CPU wake-up latency request (PM QoS): while a process holds
# this file open with a value written, no idle CPU sleeps in a state it
# takes longer than that many microseconds to wake from.
CPU_LATENCY_FILE = "/dev/cpu_dma_latency"
CPU_LATENCY_DEFAULT = "0us"
_CPU_LATENCY_MAX_US = 2**31 - 1


def parse_cpu_latency(text, what="cpu_latency"):
    """Microseconds of a wake-up latency such as 0us or 20us; None for
    "off" (the CPUs' idle states left to the kernel)."""
    from ..iectypes import parse_duration
    if str(text).strip().lower() == "off":
        return None
    ns = parse_duration(text, what=what)
    if ns < 0 or ns % 1000 or ns // 1000 > _CPU_LATENCY_MAX_US:
        raise QuendalError(f"{what} {text!r}: give whole microseconds from 0us to "
                           f"{_CPU_LATENCY_MAX_US}us, or off")
    return ns // 1000


class CpuLatency:
    """The request held for the service's life: open() writes it, close()
    (or the process's end) withdraws it.  A request that cannot be made is
    no error: the cycle runs as before, and `why` says what was missing."""

    def __init__(self, us, path=CPU_LATENCY_FILE):
        self.us, self.path = us, path
        self.fd = None
        self.why = None

    def open(self):
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_CLOEXEC)
        except OSError as e:
            self.why = (f"{self.path}: {e.strerror.lower()}" +
                        (" (root only unless a udev rule opens it to the service's group: "
                         "see docs/realtime.md)" if isinstance(e, PermissionError) else ""))
            return False
        try:
            os.write(fd, self.us.to_bytes(4, "little", signed=True))
        except OSError as e:
            os.close(fd)
            self.why = f"{self.path}: {e.strerror.lower()}"
            return False
        self.fd = fd
        return True

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
