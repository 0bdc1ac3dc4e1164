"""What the service tests share: `quendal serve` started as a user starts it,
on port 0 in a working directory of the test's own, its listen lines read
back (no test names a port), its output collected, and the process stopped
however the test ends."""

import contextlib
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.environ.get("QUENDAL_SOURCE") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
HOST_DIR = os.path.join(SOURCE, "host")
PYTHON = os.environ.get("QUENDAL_PYTHON") or sys.executable
_LISTEN = re.compile(r"^(\w+) listening on (?:([\w.]+)://)?\[?([\w.:]+?)\]?:(\d+)(\S*)$")


def scratch_dir():
    """Where working directories go: tmpfs where there is one.  The library
    saves its retain file from the cycle thread, and on a disk shared with a
    busy machine (a CI run building beside the tests) a save's rename can
    wait for the disk longer than a period; a test of the service is not a
    test of the disk (docs/realtime.md measures both)."""
    shm = "/dev/shm"
    return shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else None


def wait_until(pred, timeout=5.0):
    """pred()'s first true value, looked for every 2 ms."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.002)
    raise AssertionError("condition not reached in time")


def lib_path():
    path = os.environ.get("QUENDAL_LIB")
    if not path:
        raise RuntimeError("set QUENDAL_LIB to the built Quendal.so")
    return path


class Served:
    """One `quendal serve` process."""

    def __init__(self, args, workdir, env=None, ready_timeout=30):
        self.workdir = workdir
        self.lines = []
        self.listeners = {}            # name -> (host, port, rest of the line)
        self._cond = threading.Condition()
        full_env = dict(os.environ, PYTHONPATH=HOST_DIR, PYTHONDONTWRITEBYTECODE="1",
                        PYTHONUNBUFFERED="1")
        full_env.update(env or {})
        self.proc = subprocess.Popen([PYTHON, "-m", "quendal", "serve", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, env=full_env, start_new_session=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.ready = self.wait_for(lambda l: l == "ready", ready_timeout, fail=False) is not None

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            m = _LISTEN.match(line)
            with self._cond:
                if m:
                    self.listeners[m.group(1)] = (m.group(3), int(m.group(4)), m.group(5))
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, pred, timeout=10, fail=True, start=0):
        """The first output line from index start on for which pred holds."""
        end = time.monotonic() + timeout
        with self._cond:
            i = start
            while True:
                while i < len(self.lines):
                    if pred(self.lines[i]):
                        return self.lines[i]
                    i += 1
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    if fail:
                        raise AssertionError(f"no such line; output:\n{self.output()}")
                    return None
                self._cond.wait(min(left, 0.1))

    def port(self, name):
        return self.listeners[name][1]

    def output(self):
        with self._cond:
            return "\n".join(self.lines)

    def signal(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def stop(self, timeout=30):
        """SIGTERM and wait; the exit code."""
        self.signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"the service did not stop; output:\n{self.output()}")
        finally:
            self._close()

    def _close(self):
        self._reader.join(5)
        if not self._reader.is_alive():
            self.proc.stdout.close()

    def kill(self):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(10)
        self._close()


@contextlib.contextmanager
def serve(*args, period="1ms", plc_id="0A1B", workdir=None, env=None, lib=True):
    """A running service (Served), stopped at the end.  The working directory
    is a fresh one unless given."""
    with contextlib.ExitStack() as stack:
        if workdir is None:
            workdir = stack.enter_context(tempfile.TemporaryDirectory(
                prefix="quendal-svc-", dir=scratch_dir()))
        base = ["--period", period, "--workdir", workdir]
        if plc_id:
            base += ["--plc-id", plc_id]
        if lib:
            base += ["--lib", lib_path()]
        s = Served([*base, *args], workdir, env=env)
        try:
            if not s.ready:
                raise AssertionError(f"the service did not become ready:\n{s.output()}")
            yield s
        finally:
            if s.proc.poll() is None:
                try:
                    s.stop()
                except AssertionError:
                    pass
            else:
                s._close()


def run_serve(*args, timeout=30, env=None):
    """`quendal serve ARGS` to its end (for starts that must fail)."""
    full_env = dict(os.environ, PYTHONPATH=HOST_DIR, PYTHONDONTWRITEBYTECODE="1")
    full_env.update(env or {})
    return subprocess.run([PYTHON, "-m", "quendal", "serve", *args], capture_output=True,
                          text=True, timeout=timeout, env=full_env)
