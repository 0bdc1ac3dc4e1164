"""What the Sparkplug B tests share: the independent decoder (npm's
sparkplug-payload, driven by sparkplug/decode.js under Node) as a subscriber
on the test's broker or as a decoder of payloads given as hex, and the
commands a host sends, built with the service's own schema.  Every process
started here is stopped when its context ends, however the test ends."""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import threading
import time
import uuid

import mosquittoenv as mq

HERE = os.path.dirname(os.path.abspath(__file__))
DECODER = os.path.join(HERE, "sparkplug", "decode.js")
MODULE = os.path.join(HERE, "sparkplug", "node_modules", "sparkplug-payload", "package.json")
NODE = shutil.which("node") or shutil.which("nodejs")


def missing():
    """Why the decoder cannot run, or None."""
    if NODE is None:
        return "node is not installed"
    if not os.path.isfile(MODULE):
        return "sparkplug-payload is not installed (run scripts/sparkplug-deps.sh)"
    return None


def need_decoder(case):
    why = missing()
    if why:
        if os.environ.get("CI"):
            raise AssertionError(f"the Sparkplug tests cannot run: {why}")
        case.skipTest(why)


def _value(v):
    """The decoder's numbers: a 64-bit one beyond 2**53 comes as a string."""
    return int(v) if isinstance(v, str) and v.lstrip("-").isdigit() else v


class Message:
    """One decoded message: topic, retained, received (s since 1970), payload
    (the decoded Sparkplug payload, None for a text message), text, fields
    (each metric's value field, as sent)."""

    def __init__(self, line):
        self.__dict__.update(line)
        p = self.payload
        if p:
            for m in p.get("metrics", []):
                m["value"] = _value(m.get("value"))
        self.kind = self.topic.split("/")[2] if self.topic.startswith("spBv1.0/") else None

    @property
    def seq(self):
        return self.payload.get("seq")

    @property
    def metrics(self):
        return self.payload.get("metrics", [])

    def __repr__(self):
        return f"Message({self.topic} seq={self.payload and self.payload.get('seq')} " \
               f"{len(self.metrics) if self.payload else self.text!r})"


class Decoder:
    """decode.js subscribed to topics on a broker, its messages in order."""

    def __init__(self, broker, *topics):
        self.broker = broker
        self.messages = []
        self.errors = []
        self._cond = threading.Condition()
        self._probe = f"probe/{uuid.uuid4().hex}"
        args = [NODE, DECODER, "sub", *broker.client_args(), "-q", "1"]
        for t in (*topics, self._probe):
            args += ["-t", t]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, start_new_session=True,
                                     preexec_fn=mq._die_with_parent)
        threading.Thread(target=self._read, daemon=True).start()
        try:
            self._await_probe()
        except BaseException:
            self.close()
            raise

    def _read(self):
        for raw in self.proc.stdout:
            line = json.loads(raw)
            with self._cond:
                if "error" in line:
                    self.errors.append(line)
                else:
                    self.messages.append(Message(line))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _await_probe(self):
        for _ in range(50):
            mq.publish(self.broker, self._probe, b"probe")
            if self.wait_for(lambda m: m.topic == self._probe, 0.2, fail=False):
                return
            if self.proc.poll() is not None:
                break
        raise AssertionError(f"the decoder did not subscribe: {self.proc.stderr.read()}")

    def wait_for(self, pred, timeout=10, fail=True, start=0):
        """The first message from index start on for which pred holds."""
        end = time.monotonic() + timeout
        with self._cond:
            i = start
            while True:
                while i < len(self.messages):
                    if pred(self.messages[i]):
                        return self.messages[i]
                    i += 1
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    if fail:
                        raise AssertionError(f"no such message; got {self.messages[-20:]}")
                    return None
                self._cond.wait(min(left, 0.1))

    def of(self, kind, start=0):
        with self._cond:
            return [m for m in self.messages[start:] if m.kind == kind]

    def close(self):
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        self.proc.stdout.close()
        self.proc.stderr.close()


@contextlib.contextmanager
def decoder(broker, *topics):
    d = Decoder(broker, *topics)
    try:
        yield d
    finally:
        d.close()


def decode_hex(payloads):
    """Each payload (bytes) as the decoder reads it: Message objects."""
    text = "".join(p.hex() + "\n" for p in payloads)
    r = subprocess.run([NODE, DECODER, "hex"], input=text, capture_output=True, text=True,
                       timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"the decoder failed: {r.stderr}")
    out = [json.loads(line) for line in r.stdout.splitlines()]
    for line in out:
        if "error" in line:
            raise AssertionError(f"the decoder could not read a payload: {line['error']}")
    return [Message(line) for line in out]


# ---- what a host sends -----------------------------------------------------------


def command(*metrics, timestamp=None):
    """An NCMD payload; each metric a dict of Metric fields."""
    from quendal.service.mqtt import sparkplug as sp
    p = sp.Payload(timestamp=timestamp or time.time_ns() // 1_000_000)
    for m in metrics:
        p.metrics.add(**m)
    return p.SerializeToString()


def state(online, timestamp):
    return json.dumps({"online": online, "timestamp": timestamp}).encode()
