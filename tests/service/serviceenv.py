"""What the service tests share: `quendal serve` started as a user starts it,
on port 0 in a working directory of the test's own, its listen lines read
back (no test names a port), its output collected, and the process stopped
however the test ends -- even when the test process itself is killed (a
time-out of the test runner): every service is started to die with it.

Split starts the service with standard output and standard error on pipes
of the test's own (or files such as /dev/full), for the tests of a reader
that goes away or stops reading; Api talks to its HTTP front-end."""

import contextlib
import ctypes
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SOURCE = os.environ.get("QUENDAL_SOURCE") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
HOST_DIR = os.path.join(SOURCE, "host")
PYTHON = os.environ.get("QUENDAL_PYTHON") or sys.executable
_LISTEN = re.compile(r"^(\w+) listening on (?:([\w.]+)://)?\[?([\w.:]+?)\]?:(\d+)(\S*)$")
_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def die_with_parent(sig=signal.SIGKILL):
    """A preexec_fn: the child gets sig when the thread that started it ends
    (the test process killed by a time-out included), so no service outlives
    its test.  The kernel ties this to the starting thread, not the process:
    start services from a thread that lives as long as they do (unittest's
    main thread).  A parent already gone by the time the child sets it up
    ends the child at once."""
    parent = os.getpid()

    def preexec():
        _libc.prctl(PR_SET_PDEATHSIG, int(sig), 0, 0, 0)
        if os.getppid() != parent:
            os._exit(1)
    return preexec


# A command prefix for a service started by another program (strace): the
# prefix sets the same in the service, tied to that program, and then runs
# the rest of the command line.
DYING_WITH_PARENT = [PYTHON, "-c", "import ctypes, os, sys; "
                     "ctypes.CDLL(None).prctl(1, 9, 0, 0, 0); os.execv(sys.argv[1], sys.argv[1:])"]


def damaged_audit_db(path):
    """An SQLite file whose schema names an index with a byte that is no
    UTF-8 (audit\xbbpath), as a damaged disk leaves one: SQLite's message
    about it quotes that byte."""
    import sqlite3
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE audit (id INTEGER PRIMARY KEY, path TEXT)")
    db.execute("CREATE INDEX audit_path ON audit (path)")
    db.commit()
    db.close()
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data.replace(b"audit_path", b"audit\xbbpath", 1))


def scratch_dir():
    """Where working directories go: tmpfs where there is one.  The library
    saves its retain file from the cycle thread, and on a disk shared with a
    busy machine (a CI run building beside the tests) a save's rename can
    wait for the disk longer than a period; a test of the service is not a
    test of the disk (docs/realtime.md measures both)."""
    shm = "/dev/shm"
    return shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else None


def wait_until(pred, timeout=5.0, step=0.002, fail=True):
    """pred()'s first true value, looked for every `step` seconds; at the
    time-out an AssertionError, or with fail=False pred()'s last value."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    if fail:
        raise AssertionError("condition not reached in time")
    return pred()


def first_from(cond, items, pred, timeout, start, alive, failure):
    """The first of items[start:] for which pred holds, as a reader thread
    appends them under the condition variable cond (and notifies it); None
    or AssertionError(failure()) once the time is up or alive() is false."""
    end = time.monotonic() + timeout
    with cond:
        i = start
        while True:
            while i < len(items):
                if pred(items[i]):
                    return items[i]
                i += 1
            left = end - time.monotonic()
            if left <= 0 or not alive():
                if failure is not None:
                    raise AssertionError(failure())
                return None
            cond.wait(min(left, 0.1))


def public_copy(d):
    """A copy of the host package and the library (with its rows file) in
    the folder d, open to every user, so that a test can run the service as
    another user wherever this checkout lives (a home directory other users
    cannot enter, say).  Returns (PYTHONPATH, library path)."""
    import shutil
    host = os.path.join(d, "host")
    shutil.copytree(os.path.join(HOST_DIR, "quendal"), os.path.join(host, "quendal"),
                    ignore=shutil.ignore_patterns("node_modules", "__pycache__"))
    lib_dir = os.path.join(d, "lib")
    os.makedirs(lib_dir)
    lib = shutil.copy2(lib_path(), lib_dir)
    native = os.path.join(os.path.dirname(lib_path()), "quendal_collector.so")
    if os.path.isfile(native):                    # the snapshot collector, beside it as installed
        shutil.copy2(native, lib_dir)
    rows = os.path.join(os.path.dirname(lib_path()), "debug_rows.inc")
    if not os.path.isfile(rows):
        rows = os.path.join(SOURCE, "debugger", "debug_rows.inc")
    shutil.copy2(rows, lib_dir)
    shutil.copy2(rows, os.path.join(host, "quendal"))     # as an installed package has it
    for root, dirs, files in os.walk(d):
        os.chmod(root, 0o755)
        for f in files:
            os.chmod(os.path.join(root, f), 0o644)
    return host, lib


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
                                     text=True, env=full_env, start_new_session=True,
                                     preexec_fn=die_with_parent())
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
        return first_from(self._cond, self.lines, pred, timeout, start,
                          lambda: self.proc.poll() is None or self._reader.is_alive(),
                          (lambda: f"no such line; output:\n{self.output()}") if fail else None)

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
                          text=True, timeout=timeout, env=full_env, preexec_fn=die_with_parent())


# ---- output on pipes of the test's own -----------------------------------------------

class OutPipe:
    """One output stream of a child as a pipe of the test's own, read line by
    line until the test stops reading it (fill() then fills it, so the
    child's next write waits) or closes its reading end (the reader gone:
    the child's next write fails with EPIPE)."""

    def __init__(self):
        self.r, self.w = os.pipe()
        self.lines = []
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        poller = select.poll()
        poller.register(self.r, select.POLLIN)
        partial = b""
        while not self._stop.is_set():
            if not poller.poll(50):
                continue
            data = os.read(self.r, 65536)
            if not data:
                break
            *whole, partial = (partial + data).split(b"\n")
            with self._cond:
                self.lines.extend(l.decode(errors="replace") for l in whole)
                self._cond.notify_all()

    def wait_for(self, pred, timeout=10):
        """The first line for which pred holds, or None once timeout passed."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if pred(line):
                        return line
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(min(left, 0.1))

    def text(self):
        with self._cond:
            return "\n".join(self.lines)

    def stop_reading(self):
        self._stop.set()
        self._thread.join(5)

    def fill(self):
        """Stop reading and fill the pipe to the brim (bytes put in).  The
        test writes through a descriptor of its own opened non-blocking, so
        the child's stays as it was: blocking."""
        self.stop_reading()
        fd = os.open(f"/proc/self/fd/{self.w}", os.O_WRONLY | os.O_NONBLOCK)
        n = 0
        try:
            while True:
                n += os.write(fd, b"f" * 4096)
        except BlockingIOError:
            pass
        finally:
            os.close(fd)
        return n

    def close_reader(self):
        self.stop_reading()
        if self.r is not None:
            os.close(self.r)
            self.r = None

    def close(self):
        self.close_reader()
        if self.w is not None:
            os.close(self.w)
            self.w = None


def listen_ports(pid):
    """The TCP ports process pid listens on, read from /proc."""
    inodes = set()
    with contextlib.suppress(OSError):
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with contextlib.suppress(FileNotFoundError), open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


TOKEN = "test-token-0123456789"
CHATTY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "chatty_serve.py")


class Split:
    """`quendal serve --http` with standard output and standard error each on
    an OutPipe (the default) or on a file opened for writing (such as
    /dev/full).  chatty: run it through chatty_serve.py, which keeps adding
    log messages and standard-error lines while the PLC runs.  Ready once
    `ready` is read, or, with standard output not on a pipe, once /healthz
    answers on the port it listens on."""

    def __init__(self, workdir, *args, stdout=None, stderr=None, chatty=True, period="2ms",
                 ready_timeout=30):
        self.workdir = workdir
        self.out = OutPipe() if stdout is None else None
        self.err = OutPipe() if stderr is None else None
        files = [open(f, "wb") for f in (stdout, stderr) if f is not None]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([HOST_DIR, os.path.dirname(CHATTY)]),
                   PYTHONDONTWRITEBYTECODE="1", QUENDAL_TOKEN=TOKEN)
        cmd = [PYTHON, CHATTY] if chatty else [PYTHON, "-m", "quendal", "serve"]
        cmd += ["--lib", lib_path(), "--period", period, "--plc-id", "0A1B",
                "--workdir", workdir, "--http", "127.0.0.1:0", *args]
        it = iter(files)
        try:
            self.proc = subprocess.Popen(
                cmd, stdin=subprocess.DEVNULL, env=env, start_new_session=True,
                stdout=self.out.w if self.out else next(it),
                stderr=self.err.w if self.err else next(it), preexec_fn=die_with_parent())
        finally:
            for f in files:
                f.close()
        self.api = None
        self.ready = self._wait_ready(ready_timeout)

    def _wait_ready(self, timeout):
        end = time.monotonic() + timeout
        if self.out:
            if self.out.wait_for(lambda l: l == "ready", timeout) is None:
                return False
            line = self.out.wait_for(lambda l: l.startswith("http listening on"), 1)
            self.api = Api(int(_LISTEN.match(line).group(4)))
            return True
        while time.monotonic() < end and self.proc.poll() is None:
            ports = listen_ports(self.proc.pid)
            if len(ports) == 1:
                api = Api(ports.pop())
                with contextlib.suppress(OSError):
                    if api.status("/healthz") == 200:
                        self.api = api
                        return True
            time.sleep(0.05)
        return False

    def output(self):
        return "\n".join(f"{name}:\n{p.text()}" for name, p in (("stdout", self.out),
                                                                ("stderr", self.err)) if p)

    def signal(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def wait(self, timeout):
        """The exit code, or None if it still runs after timeout."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(10)
        for p in (self.out, self.err):
            if p:
                p.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Api:
    """Requests to the HTTP front-end on a loopback port, with the token."""

    def __init__(self, port, token=TOKEN):
        self.base = f"http://127.0.0.1:{port}"
        self.token = token

    def call(self, method, path, body=None, timeout=5):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Authorization": f"Bearer {self.token}",
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()

    def status(self, path):
        try:
            return self.call("GET", path)[0]
        except urllib.error.HTTPError as e:
            return e.code

    def get(self, path, timeout=5):
        return json.loads(self.call("GET", path, timeout=timeout)[1])

    def post(self, path, body):
        return json.loads(self.call("POST", path, body)[1])

    def metrics(self, timeout=5):
        """{(name, ((label, value), ...)): value} of a scrape."""
        out = {}
        for line in self.call("GET", "/metrics", timeout=timeout)[1].decode().splitlines():
            m = re.match(r"^(\w+)(?:\{(.*)\})? (\S+)$", line)
            if m:
                labels = tuple(sorted(re.findall(r'(\w+)="([^"]*)"', m.group(2) or "")))
                out[(m.group(1), labels)] = float(m.group(3))
        return out


def sample(figures, name, **labels):
    return figures.get((name, tuple(sorted(labels.items()))), 0.0)
