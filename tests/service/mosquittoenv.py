"""What the MQTT tests and benchmark share: Debian's mosquitto broker started
on a free loopback port with a config of its own (anonymous, password file
with or without an ACL file, or TLS), and its clients mosquitto_sub / mosquitto_pub.  Every process started
here is stopped when its context ends, however the test ends."""

import contextlib
import ctypes
import os
import pwd
import shutil
import socket
import subprocess
import threading
import time
import uuid

import serviceenv

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
TRIES = 5                   # fresh ports tried when another process takes ours


def _die_with_parent():
    """In the child: SIGTERM when the test process dies, even by SIGKILL."""
    ctypes.CDLL(None).prctl(1, 15)          # PR_SET_PDEATHSIG, SIGTERM


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """One mosquitto process, restartable on the same port."""

    def __init__(self, workdir, password_file=None, tls=None, extra=(), acl_file=None):
        self.dir = workdir
        self.extra = list(extra)           # more lines of mosquitto.conf
        self.password_file = password_file
        self.acl_file = acl_file           # who may publish and subscribe where
        self.tls = tls                     # (cafile, certfile, keyfile) or None
        self.port = None
        self.proc = None
        self.log = []

    def config(self, port):
        lines = [f"listener {port} 127.0.0.1", "persistence false", "log_dest stderr",
                 "log_type error", "log_type warning", "log_type notice",
                 "log_type information", "max_queued_messages 100000",
                 # run as we do (as root it would switch to a user who cannot
                 # read the test's files)
                 f"user {pwd.getpwuid(os.geteuid()).pw_name}"]
        if self.password_file:
            lines += ["allow_anonymous false", f"password_file {self.password_file}"]
        else:
            lines += ["allow_anonymous true"]
        if self.acl_file:
            lines += [f"acl_file {self.acl_file}"]
        if self.tls:
            ca, cert, key = self.tls
            lines += [f"cafile {ca}", f"certfile {cert}", f"keyfile {key}"]
        lines += self.extra
        path = os.path.join(self.dir, "mosquitto.conf")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def start(self, port=None):
        """Start on port (the same one again after stop()), else on a free one."""
        fixed = port or self.port
        for _ in range(TRIES if fixed is None else 50):
            p = fixed or free_port()
            if self._start_on(p):
                self.port = p
                return self
            if fixed is not None:
                time.sleep(0.1)            # our own port, still held a moment
        raise RuntimeError("mosquitto did not start:\n" + "\n".join(self.log[-20:]))

    def _start_on(self, port):
        conf = self.config(port)
        # Its log on stderr, which it does not buffer.
        self.proc = subprocess.Popen([MOSQUITTO, "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True,
                                     preexec_fn=_die_with_parent)
        ready, running = threading.Event(), []

        def read(proc=self.proc):
            for line in proc.stderr:
                self.log.append(line.rstrip())
                if line.rstrip().endswith(" running"):
                    running.append(True)
                    ready.set()
            ready.set()
            proc.stderr.close()
        threading.Thread(target=read, daemon=True).start()
        ready.wait(10)
        if not running:
            self.stop()
            return False
        return True

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc = None

    @property
    def url(self):
        return f"{'mqtts' if self.tls else 'mqtt'}://127.0.0.1:{self.port}"

    def client_args(self, user=None, password=None):
        args = ["-h", "127.0.0.1", "-p", str(self.port)]
        if self.tls:
            args += ["--cafile", self.tls[0]]
        if user:
            args += ["-u", user, "-P", password]
        return args


class Message:
    __slots__ = ("received", "retained", "topic", "payload")

    def __init__(self, received, retained, topic, payload):
        self.received, self.retained, self.topic, self.payload = \
            received, retained, topic, payload

    def __repr__(self):
        return f"Message({self.topic} {self.payload!r}{' retained' if self.retained else ''})"


class Subscriber:
    """mosquitto_sub on some topics, its messages collected in order.  The
    subscription is known to stand once a probe message has come back."""

    def __init__(self, broker, *topics, user=None, password=None):
        self.broker = broker
        self.messages = []
        self._cond = threading.Condition()
        self._probe = f"probe/{uuid.uuid4().hex}"
        self._auth = (user, password)
        args = ["mosquitto_sub", *broker.client_args(user, password), "-q", "1",
                "-F", "%U %r %t %p"]
        for t in (*topics, self._probe):
            args += ["-t", t]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=_die_with_parent)
        threading.Thread(target=self._read, daemon=True).start()
        try:
            self._await_probe()
        except BaseException:
            self.close()
            raise

    def _read(self):
        for raw in self.proc.stdout:
            parts = raw.rstrip(b"\n").split(b" ", 3)
            if len(parts) < 3:
                continue
            m = Message(float(parts[0]), parts[1] == b"1", parts[2].decode(),
                        parts[3] if len(parts) > 3 else b"")
            with self._cond:
                self.messages.append(m)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _await_probe(self):
        for _ in range(50):
            publish(self.broker, self._probe, b"probe", *self._auth)
            if self.wait_for(lambda m: m.topic == self._probe, 0.2, fail=False):
                return
            if self.proc.poll() is not None:
                break
        raise AssertionError("mosquitto_sub did not subscribe: "
                             f"{self.proc.stderr.read().decode(errors='replace')}")

    def wait_for(self, pred, timeout=10, fail=True, start=0):
        """The first message from index start on for which pred holds."""
        return serviceenv.first_from(
            self._cond, self.messages, pred, timeout, start, lambda: self.proc.poll() is None,
            (lambda: f"no such message; got {self.messages[-30:]}") if fail else None)

    def on(self, topic):
        with self._cond:
            return [m for m in self.messages if m.topic == topic]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc.stdout.close()
        self.proc.stderr.close()


def publish(broker, topic, data, user=None, password=None, retain=False):
    """mosquitto_pub of one message (bytes; empty: a zero-length message)."""
    args = ["mosquitto_pub", *broker.client_args(user, password), "-q", "1", "-t", topic]
    if retain:
        args.append("-r")
    if data:
        subprocess.run(args + ["-s"], input=data, check=True, timeout=10,
                       capture_output=True)
    else:
        subprocess.run(args + ["-n"], check=True, timeout=10, capture_output=True)


@contextlib.contextmanager
def broker(workdir, **kw):
    b = Broker(workdir, **kw)
    try:
        yield b.start()
    finally:
        b.stop()


@contextlib.contextmanager
def subscriber(b, *topics, **kw):
    s = Subscriber(b, *topics, **kw)
    try:
        yield s
    finally:
        s.close()


def password_file(workdir, user, password, *more):
    """A mosquitto password file holding one user, or more: more is further
    user, password pairs."""
    path = os.path.join(workdir, "passwords")
    pairs = [(user, password), *zip(more[::2], more[1::2])]
    for i, (u, p) in enumerate(pairs):
        subprocess.run(["mosquitto_passwd", *(["-c"] if i == 0 else []), "-b", path, u, p],
                       check=True, capture_output=True, timeout=10)
    return path


def acl_file(workdir, text):
    """A mosquitto ACL file (acl_file in mosquitto.conf) of the given text."""
    path = os.path.join(workdir, "acl")
    with open(path, "w") as f:
        f.write(text)
    return path


def tls_files(workdir, name="server"):
    """A CA and a server certificate it signed for 127.0.0.1:
    (cafile, certfile, keyfile)."""
    def ssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60,
                       cwd=workdir)
    ca, ca_key = f"{name}-ca.crt", f"{name}-ca.key"
    cert, key, csr, ext = f"{name}.crt", f"{name}.key", f"{name}.csr", f"{name}.ext"
    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
        f"/CN=quendal test CA {name}", "-keyout", ca_key, "-out", ca)
    ssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key,
        "-out", csr)
    with open(os.path.join(workdir, ext), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    ssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-days", "2", "-extfile", ext, "-out", cert)
    return tuple(os.path.join(workdir, p) for p in (ca, cert, key))
