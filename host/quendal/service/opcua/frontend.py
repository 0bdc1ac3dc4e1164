"""The OPC UA front-end's Python side: it checks the settings, opens the
local channel (service/channel.py) and runs node-opcua's server
(node/server.js) on Debian's Node.js as a child process, which it
supervises: a child that dies is started again on the same port after a
back-off, each restart logged and counted in /metrics; the service's stop
stops it (SIGTERM: node-opcua closes every session), and the child dies with
the service in any case (the kernel's parent-death signal, and the child's
own exit when the channel closes).

Settings, section [opcua]:
    listen        HOST:PORT (port 0 picks a free one)
    map           a TOML file: writable = ["IN_1", ...] (default: the
                  program's inputs, those the default Modbus map writes)
    security      "none" (loopback only, anonymous) or "basic256sha256"
                  (Sign and SignAndEncrypt, users with passwords, no
                  anonymous); default "none" on loopback, and a listen
                  beyond loopback without security is refused
    users         the users file (opcua/users.py), for basic256sha256
    certificates  the certificate folder (default: opcua-pki in the
                  working directory): the server's own certificate made at
                  the first start, client certificates trusted or rejected
    max_sessions  sessions at once (default 50)
    max_monitored_items
                  monitored items at once, all sessions together (default
                  10000)
    max_items_per_node
                  monitored items on one node (a row) at once, all sessions
                  together (default 50, each of 50 sessions one): each
                  change of a row is work for the server for every item on
                  it, so items on a row that changes every cycle are work
                  every cycle, and past what the server can do it would
                  answer no client in time
    keep_rejected the client certificates kept in the certificate folder's
                  rejected/ (default 100, the oldest deleted first)"""

import asyncio
import ctypes
import ipaddress
import os
import shutil
import signal
import sys
import time

import quendal
from ...args import whole_number
from ...errors import QuendalError
from ..channel import Channel
from ..config import read_toml
from ..modbus import map as modbus_map
from . import users as users_file

try:
    from .. import metrics
except ImportError:                      # python3-prometheus-client: only /metrics reads them
    metrics = None

NODE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node")
SECURITY = ("none", "basic256sha256")
DEFAULT_MAX_SESSIONS = 50
DEFAULT_MAX_MONITORED_ITEMS = 10000
DEFAULT_MAX_ITEMS_PER_NODE = 50
DEFAULT_KEEP_REJECTED = 100
START_TIMEOUT = 120.0                    # s for node to listen (a first start makes a key)
STOP_TIMEOUT = 5.0
BACKOFF_FIRST, BACKOFF_MAX = 0.25, 10.0
STEADY_S = 30.0                          # a run this long resets the back-off
LINES_PER_S = 20                         # of the server's output in the log


def parse_listen(text, where):
    host, sep, port = str(text).rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    number = whole_number(port)
    if not sep or not host or number is None or number > 65535:
        raise QuendalError(f"{where}: opcua listen {text!r} is not HOST:PORT "
                           "(e.g. 127.0.0.1:4840, [::1]:4840; port 0 picks a free one)")
    try:
        ipaddress.ip_address(host)
    except ValueError:
        raise QuendalError(f"{where}: opcua listen {text!r}: give an IP address "
                           "(127.0.0.1, 0.0.0.0, ::1, ...), not a name") from None
    return host, number


def is_loopback(host):
    return ipaddress.ip_address(host).is_loopback


def _show(host, port):
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def find_node():
    """The Node.js interpreter, or a clear error."""
    for name in ("nodejs", "node"):
        found = shutil.which(name)
        if found:
            return found
    raise QuendalError("the OPC UA server needs Node.js: install the nodejs package")


def load_map(path, table):
    """The writable rows: the map file's, or the default Modbus map's."""
    if not path:
        return sorted({e.path for e in modbus_map.default(table).entries if e.writable})
    data = read_toml(path, "the OPC UA map")
    for key in data:
        if key != "writable":
            raise QuendalError(f"OPC UA map {path}: unknown key {key!r} (known: writable)")
    paths = data.get("writable", [])
    if not isinstance(paths, list) or not all(isinstance(p, str) for p in paths):
        raise QuendalError(f"OPC UA map {path}: writable must be a list of paths "
                           '(writable = ["IN_1", "IN_2"])')
    out = []
    for p in paths:
        try:
            row = table.find(p)
        except QuendalError as e:
            raise QuendalError(f"OPC UA map {path}: {e}") from None
        if row.path != p or row.type is None:
            raise QuendalError(f"OPC UA map {path}: unknown path {p!r}")
        out.append(p)
    return sorted(set(out))


def _parent_death_signal():
    """In the child, before exec: SIGKILL when the service dies."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)   # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class OpcuaFrontEnd:
    """node-opcua's server over the core, supervised."""

    def __init__(self, core, settings, emit):
        where = settings.source
        self.core, self.emit = core, emit
        self.host, self.port = parse_listen(settings.get("opcua", "listen"), where)
        sec = settings.get("opcua", "security")
        if sec is not None and sec not in SECURITY:
            raise QuendalError(f"{where}: opcua security must be one of "
                               f"{', '.join(SECURITY)}, not {sec!r}")
        if sec is None:
            if not is_loopback(self.host):
                raise QuendalError(
                    f"opcua listens on {_show(self.host, self.port)}, beyond this machine, "
                    "without security: set [opcua] security = \"basic256sha256\" and a users "
                    "file (docs/opcua.md), or listen on 127.0.0.1")
            sec = "none"
        if sec == "none" and not is_loopback(self.host):
            raise QuendalError(f"opcua security \"none\" is for loopback only, not "
                               f"{_show(self.host, self.port)}: use \"basic256sha256\"")
        self.security = sec
        self.users_path = settings.get("opcua", "users")
        if sec != "none":
            if not self.users_path:
                raise QuendalError(f"{where}: opcua security {sec!r} needs a users file "
                                   "([opcua] users = FILE; docs/opcua.md)")
            users_file.load(self.users_path)
            self.users_path = os.path.abspath(self.users_path)
        self.writable = load_map(settings.get("opcua", "map"), core.table)
        def count(key, default, most):
            n = settings.get("opcua", key, default)
            if not 1 <= n <= most:
                raise QuendalError(f"{where}: opcua {key} must be 1 to {most}, not {n}")
            return n
        self.max_sessions = count("max_sessions", DEFAULT_MAX_SESSIONS, 10000)
        self.max_items = count("max_monitored_items", DEFAULT_MAX_MONITORED_ITEMS, 100000)
        self.max_per_node = count("max_items_per_node", DEFAULT_MAX_ITEMS_PER_NODE, 100000)
        self.keep_rejected = count("keep_rejected", DEFAULT_KEEP_REJECTED, 100000)
        certs = settings.get("opcua", "certificates")
        self.certificates = os.path.abspath(certs or os.path.join(
            settings.get("", "workdir", "."), "opcua-pki"))
        self.node = find_node()
        self.script = os.path.join(NODE_DIR, "server.js")
        if not os.path.isfile(os.path.join(NODE_DIR, "node_modules", "node-opcua", "package.json")):
            raise QuendalError(f"node-opcua is not installed in {NODE_DIR} (run "
                               "scripts/opcua-deps.sh in a checkout, or npm install --omit=dev "
                               "in that folder)")
        self.channel = Channel(core, self._describe, set(self.writable), emit, name="opcua")
        self.proc = None
        self.restarts = 0
        self._stopping = False
        self._supervisor = None
        self._readers = set()
        self._window, self._shown, self._held = 0.0, 0, 0
        _figures.watch(self)

    # ---- what the Node side is told ----------------------------------------------------

    def _describe(self):
        plc_id = self.core.plc_id or "0"
        return {
            "host": self.host, "port": self.port, "security": self.security,
            "users": self.users_path, "certificates": self.certificates,
            "max_sessions": self.max_sessions, "max_monitored_items": self.max_items,
            "max_items_per_node": self.max_per_node, "keep_rejected": self.keep_rejected,
            "plc_id": plc_id,
            "namespace": f"urn:quendal:plc:{plc_id}",
            "version": getattr(quendal, "__version__", "unknown"),
            "build_date_ms": int(os.path.getmtime(self.script) * 1000),
            "rows": [{"path": r.path, "type": r.type.name, "writable": r.path in self.writable}
                     for r in self.core.table if r.type is not None],
        }

    # ---- start, supervise, stop ------------------------------------------------------------

    async def start(self):
        os.makedirs(self.certificates, mode=0o700, exist_ok=True)
        await self.channel.start()
        try:
            host, self.port = await self._spawn()
        except BaseException:
            await self.channel.stop()
            raise
        self._supervisor = asyncio.ensure_future(self._supervise())
        if self.security == "none":
            note = "security none, anonymous (loopback only)"
        else:
            note = f"Basic256Sha256 Sign and SignAndEncrypt, users from {self.users_path}"
        self.emit(f"opcua: {note}; certificates in {self.certificates}", sys.stderr)
        return [f"opcua listening on opc.tcp://{_show(host, self.port)}"]

    async def _spawn(self):
        """Start node and wait for its listening line; (host, port)."""
        env = dict(os.environ, NODE_ENV="production")
        proc = await asyncio.create_subprocess_exec(
            self.node, self.script, self.channel.path, cwd=NODE_DIR, env=env,
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE, preexec_fn=_parent_death_signal)
        self.proc = proc
        started = asyncio.get_running_loop().create_future()
        self._read(proc.stdout, started)
        self._read(proc.stderr, None)
        waiter = asyncio.ensure_future(proc.wait())
        done, _ = await asyncio.wait({started, waiter}, timeout=START_TIMEOUT,
                                     return_when=asyncio.FIRST_COMPLETED)
        if started in done and started.exception() is None:
            waiter.cancel()
            self.started_at = time.monotonic()
            return started.result()
        waiter.cancel()
        if proc.returncode is None:
            proc.kill()
            await proc.wait()
        why = started.exception() if started.done() else None
        if why is None:
            why = QuendalError("the OPC UA server did not start within "
                               f"{START_TIMEOUT:g} s" if not done else
                               f"the OPC UA server exited at its start ({proc.returncode})")
        raise why

    def _read(self, stream, started):
        async def pump():
            while True:
                line = await stream.readline()
                if not line:
                    break
                text = line.decode(errors="replace").rstrip()
                if started is not None and text.startswith("listening ") and not started.done():
                    _, host, port = text.split()
                    started.set_result((host, int(port)))
                elif started is not None and text.startswith("error ") and not started.done():
                    started.set_exception(QuendalError(f"opcua: {text[6:]}"))
                elif text.startswith("error ") or text.startswith("warning "):
                    self._say(text.partition(" ")[2])
                elif text and not _noise(text):
                    self._say(text)
        t = asyncio.ensure_future(pump())
        self._readers.add(t)
        t.add_done_callback(self._readers.discard)

    def _say(self, text):
        """One line of the server's output in the service's log, at most
        LINES_PER_S a second: a client that makes node-opcua complain in a
        loop cannot flood the log (the lines held back are counted)."""
        now = time.monotonic()
        if now - self._window >= 1.0:
            if self._held:
                self.emit(f"opcua: ({self._held} more lines of the OPC UA server not shown)",
                          sys.stderr)
            self._window, self._shown, self._held = now, 0, 0
        if self._shown >= LINES_PER_S:
            self._held += 1
            return
        self._shown += 1
        self.emit(f"opcua: {text}", sys.stderr)

    async def _supervise(self):
        delay = BACKOFF_FIRST
        while not self._stopping:
            proc = self.proc
            code = await proc.wait()
            if self._stopping:
                return
            ran = time.monotonic() - self.started_at
            if ran >= STEADY_S:
                delay = BACKOFF_FIRST
            self.channel.close_connections()
            how = f"killed by {signal.Signals(-code).name}" if code < 0 else f"exit code {code}"
            while not self._stopping:
                self.restarts += 1
                self.emit(f"opcua: the OPC UA server stopped ({how}) after {ran:.1f} s; "
                          f"restart {self.restarts} in {delay:g} s", sys.stderr)
                await asyncio.sleep(delay)
                delay = min(BACKOFF_MAX, delay * 2)
                if self._stopping:
                    return
                try:
                    await self._spawn()
                    self.emit(f"opcua: the OPC UA server is back on port {self.port}", sys.stderr)
                    break
                except QuendalError as e:
                    how, ran = str(e), 0.0

    async def stop(self):
        self._stopping = True
        if self._supervisor is not None:
            self._supervisor.cancel()
        proc = self.proc
        if proc is not None and proc.returncode is None:
            proc.send_signal(signal.SIGTERM)          # node-opcua closes its sessions
            try:
                await asyncio.wait_for(proc.wait(), STOP_TIMEOUT)
            except asyncio.TimeoutError:
                self.emit(f"opcua: the OPC UA server did not stop within {STOP_TIMEOUT:g} s; "
                          "killed", sys.stderr)
                proc.kill()
                await proc.wait()
        for t in list(self._readers):
            t.cancel()
        await self.channel.stop()

    def status(self):
        st = self.channel.stats
        return {"restarts": self.restarts, "sessions": st.get("sessions", 0),
                "overflows": st.get("overflows", 0), "lost": self.channel.lost}


_NOISE = ("[NODE-OPCUA-W27]", "you need to use node flag --security-revert")


def _noise(text):
    """node-opcua's notice at load that Node 20 refuses RSA PKCS#1 v1.5
    decryption: Basic256Sha256 encrypts with OAEP, so it does not apply."""
    return any(n in text for n in _NOISE)


class _Figures:
    """The front-end's figures at each scrape: restarts, sessions, overflows."""

    def __init__(self):
        self.fe = None
        self.registered = False

    def watch(self, fe):
        self.fe = fe
        if metrics is not None and not self.registered:
            metrics.REGISTRY.register(self)
            self.registered = True

    def describe(self):
        return []

    def collect(self):
        fe = self.fe
        if fe is None:
            return
        from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily
        st = fe.channel.stats

        def one(family, name, doc, value):
            m = family(name, doc)
            m.add_metric([], value)
            return m
        yield one(CounterMetricFamily, "quendal_opcua_restarts",
                  "Times the OPC UA server process was started again after it stopped",
                  fe.restarts)
        yield one(GaugeMetricFamily, "quendal_opcua_sessions", "OPC UA sessions open",
                  st.get("sessions", 0))
        yield one(GaugeMetricFamily, "quendal_opcua_monitored_items",
                  "OPC UA monitored items", st.get("monitored_items", 0))
        yield one(CounterMetricFamily, "quendal_opcua_monitored_items_refused",
                  "Monitored items refused as past [opcua] max_monitored_items or "
                  "max_items_per_node (BadTooManyMonitoredItems), since the server process "
                  "started",
                  st.get("items_refused", 0))
        yield one(CounterMetricFamily, "quendal_opcua_queue_overflows",
                  "Notifications dropped from a full monitored item queue (each reported to "
                  "its client with the overflow bit), since the server process started",
                  st.get("overflows", 0))
        yield one(CounterMetricFamily, "quendal_opcua_changes_lost",
                  "Changes the OPC UA server fell too far behind to read from the journal",
                  fe.channel.lost)


_figures = _Figures()
