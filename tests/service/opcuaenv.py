"""What the OPC UA tests share: a real client (node-opcua's, in
opcua_client.js) run as a child and driven over its standard input, its
notifications collected as they come, and the process stopped however the
test ends."""

import json
import os
import queue
import shutil
import subprocess
import threading
import time
import unittest

import serviceenv

NODE_DIR = os.path.join(serviceenv.SOURCE, "host", "quendal", "service", "opcua", "node")
CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "opcua_client.js")
NODE = shutil.which("nodejs") or shutil.which("node")


def missing():
    """Why these tests cannot run here, or None.  Under CI a missing tool fails."""
    if NODE is None:
        why = "no Node.js (install nodejs)"
    elif not os.path.isfile(os.path.join(NODE_DIR, "node_modules", "node-opcua", "package.json")):
        why = "node-opcua is not installed (scripts/opcua-deps.sh)"
    else:
        return None
    if os.environ.get("CI"):
        raise RuntimeError(why)
    return why


def skip_without_node(cls):
    why = missing()
    return unittest.skip(why)(cls) if why else cls


class Client:
    """One client process with one session at most."""

    def __init__(self):
        env = dict(os.environ, NODE_PATH=os.path.join(NODE_DIR, "node_modules"))
        self.proc = subprocess.Popen([NODE, CLIENT], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env, cwd=NODE_DIR)
        self._answers = {}
        self.events = queue.Queue()
        self.stderr = []
        self._cond = threading.Condition()
        self._next = 1
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if "ev" in msg:
                msg["t"] = time.monotonic()
                self.events.put(msg)
            else:
                with self._cond:
                    self._answers[msg.get("id")] = msg
                    self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _read_err(self):
        for line in self.proc.stderr:
            self.stderr.append(line.rstrip())

    def call(self, cmd, timeout=30, **args):
        with self._cond:
            rid = self._next
            self._next += 1
        self.proc.stdin.write(json.dumps({"id": rid, "cmd": cmd, **args}) + "\n")
        self.proc.stdin.flush()
        end = time.monotonic() + timeout
        with self._cond:
            while rid not in self._answers:
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise AssertionError(f"no answer to {cmd}; client stderr:\n"
                                         + "\n".join(self.stderr[-20:]))
                self._cond.wait(min(left, 0.1))
            return self._answers.pop(rid)

    def ok(self, cmd, **args):
        r = self.call(cmd, **args)
        if "error" in r:
            raise AssertionError(f"{cmd}: {r['error']}")
        return r

    def connect(self, port, host="127.0.0.1", **args):
        return self.call("connect", url=f"opc.tcp://{host}:{port}", **args)

    def changes(self, timeout, until=None):
        """Notifications for timeout seconds, or until until(list) holds."""
        got, end = [], time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                ev = self.events.get(timeout=min(0.05, max(0.001, end - time.monotonic())))
            except queue.Empty:
                continue
            got.append(ev)
            if until is not None and until(got):
                break
        return got

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(15)
            except (subprocess.TimeoutExpired, BrokenPipeError, OSError):
                self.proc.kill()
                self.proc.wait(5)
        for f in (self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
