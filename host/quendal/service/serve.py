"""`quendal serve`: the PLC as a long-running service.  One process holds the
library (the core) and serves it through one front-end per protocol.

Start: settings are read and checked, every front-end checks its own
(maps, certificates), the working directory is taken for this process (a
second runtime there is refused: quendal/workdir.py), every listener is bound, then
the PLC starts; only then does it print one line per listener and `ready`.
A start that fails prints one `quendal: ...` line and exits 2 with nothing
bound and the PLC not running.  Stop: SIGTERM, SIGINT or SIGHUP (the
terminal or ssh session closed) closes the listeners, then stopPLC, whose
last cycle saves the retain file; a second signal does not cut that short.
Output is best effort (output.py): a reader that went away or stopped
reading never stops the service."""

import argparse
import asyncio
import importlib
import os
import resource
import signal
import sys
import traceback

import quendal
from .. import workdir
from ..args import default_lib, period_arg
from ..errors import QuendalError
from . import config, deps, output, realtime
from .core import JOURNAL_SIZE, PlcCore

# name, module, class, the imports it needs, the setting that enables it
FRONTENDS = [
    ("modbus", "modbus", "ModbusFrontEnd", ("pymodbus", "serial", "serial_asyncio"), "listen"),
    ("http", "http", "HttpFrontEnd", ("aiohttp", "prometheus_client"), "listen"),
    ("mqtt", "mqtt", "front_end", ("paho.mqtt.client",), "url"),
    # OPC UA runs in Node.js; its default map is the Modbus default's inputs
    ("opcua", "opcua", "OpcuaFrontEnd", ("pymodbus",), "listen"),
]

# The signals that stop the service, each with the retain save.
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def emit(line, stream=None):
    """One line on standard output (or stream: sys.stderr), whole, from any
    thread; best effort, never blocking or raising (output.py)."""
    output.emit(line, stream)


def build_parser():
    p = argparse.ArgumentParser(
        prog="quendal serve", description="Run the PLC as a service and serve it over "
        "Modbus TCP, HTTP/WebSocket, MQTT and OPC UA until SIGTERM, SIGINT or SIGHUP.")
    p.add_argument("--config", help="settings file (TOML); flags win over it")
    p.add_argument("--lib", help="the built library (default: the config's, $QUENDAL_LIB, "
                   "or the installed one)")
    p.add_argument("--rows", help="the debug rows file")
    p.add_argument("--period", help="cycle period, whole ms (default 20ms)")
    p.add_argument("--plc-id", help="the program's identity, pairs of hexadecimal digits")
    p.add_argument("--workdir", help="directory the PLC runs in and keeps its retain files")
    p.add_argument("--realtime", type=int, metavar="PRIO",
                   help="run the cycle thread under SCHED_FIFO at PRIO, memory locked")
    p.add_argument("--cpu", type=int, metavar="N", help="pin the cycle thread to CPU N")
    p.add_argument("--cpu-latency", metavar="US", help="with --realtime, the CPUs' wake-up "
                   "latency asked of the kernel, e.g. 0us (the default) or 50us; off leaves it")
    p.add_argument("--no-fsync", action="store_true",
                   help="do not flush retain saves to disk (flash media)")
    p.add_argument("--modbus", metavar="HOST:PORT", help="serve Modbus TCP (port 0: any free)")
    p.add_argument("--modbus-map", metavar="FILE", help="Modbus map (TOML)")
    p.add_argument("--http", metavar="HOST:PORT", help="serve the web panel and API")
    p.add_argument("--tls-cert", metavar="FILE", help="serve HTTPS with this certificate")
    p.add_argument("--tls-key", metavar="FILE", help="the certificate's private key")
    p.add_argument("--mqtt", metavar="URL", help="publish to an MQTT broker "
                   "(mqtt://HOST:PORT or mqtts://HOST:PORT)")
    p.add_argument("--opcua", metavar="HOST:PORT", help="serve OPC UA (opc.tcp; port 0: any free)")
    p.add_argument("--opcua-map", metavar="FILE", help="OPC UA map (TOML): the writable rows")
    p.add_argument("--version", action="version", version=f"quendal {getattr(quendal, '__version__', 'unknown')}")
    return p


def settings_from(args):
    base = config.load_file(args.config) if args.config else None
    flags = {
        ("", "lib"): args.lib, ("", "rows"): args.rows, ("", "period"): args.period,
        ("", "plc_id"): args.plc_id, ("", "workdir"): args.workdir,
        ("", "realtime"): args.realtime, ("", "cpu"): args.cpu,
        ("", "cpu_latency"): args.cpu_latency,
        ("", "fsync"): False if args.no_fsync else None,
        ("modbus", "listen"): args.modbus, ("modbus", "map"): args.modbus_map,
        ("http", "listen"): args.http, ("http", "tls_cert"): args.tls_cert,
        ("http", "tls_key"): args.tls_key, ("mqtt", "url"): args.mqtt,
        ("opcua", "listen"): args.opcua, ("opcua", "map"): args.opcua_map,
    }
    return config.merge(base, flags)


def make_core(settings):
    period = period_arg(settings.get("", "period", "20ms"))
    lib = settings.get("", "lib") or default_lib()
    return PlcCore(lib, period, plc_id=settings.get("", "plc_id"),
                   workdir=settings.get("", "workdir", "."), rows=settings.get("", "rows"),
                   tick_modulus=settings.get("", "tick_modulus", 0), emit=emit,
                   journal_size=settings.get("", "journal_size", JOURNAL_SIZE))


def make_frontends(core, settings):
    out = []
    for name, module, cls, needs, key in FRONTENDS:
        if not settings.get(name, key):
            continue
        deps.need(*needs)
        mod = importlib.import_module(f"{__package__}.{module}")
        out.append(getattr(mod, cls)(core, settings, emit))
    return out


def make_audit(core, settings):
    """The audit trail of settings' [audit] (on unless enabled = false)."""
    if not settings.get("audit", "enabled", True):
        return None
    from .audit import DEFAULT_KEEP_DAYS, AuditLog, default_path
    return AuditLog(settings.get("audit", "file") or default_path(core.workdir),
                    settings.get("audit", "keep_days", DEFAULT_KEEP_DAYS), emit,
                    sync=settings.get("", "fsync", True))


class Service:
    def __init__(self, settings):
        self.settings = settings
        self.cpu_latency_us = realtime.parse_cpu_latency(
            settings.get("", "cpu_latency", realtime.CPU_LATENCY_DEFAULT),
            what=f"{settings.source}: cpu_latency")
        self.core = make_core(settings)
        self.audit = make_audit(self.core, settings)
        self.frontends = make_frontends(self.core, settings)
        self.extras = []                  # host-side helpers started with the PLC
        self._stop = None
        self._stopping = False
        self._held = None                 # the working directory's lock
        self.fault = None                 # why the service stopped on its own, if it did

    async def run(self):
        # Before anything is bound or written: a second runtime in this
        # directory is refused here.
        self._held = workdir.hold(self.core.workdir, "quendal serve")
        try:
            await self._run_held()
        finally:
            self._held.release()

    async def _run_held(self):
        loop = asyncio.get_running_loop()
        self._stop = asyncio.Event()
        self.core.on_fault = lambda why: loop.call_soon_threadsafe(self._on_fault, why)
        if self.audit is not None:
            os.makedirs(self.core.workdir, exist_ok=True)
            self.audit.start()
            self.audit.core = self.core
            self.core.audit = self.audit
        try:
            lines = await self._bind()
        except BaseException:
            self._close_audit()
            raise
        # From the PLC's start on, a stop signal stops with the save (one
        # that comes during the start stops the service once it has started).
        for sig in STOP_SIGNALS:
            loop.add_signal_handler(sig, self._on_signal, sig)
        try:
            self._start_plc()
            await self._first_snapshot()
        except BaseException:
            await self._unbind()
            if self.core.running:
                await loop.run_in_executor(None, self._stop_plc)
            self._close_audit()
            raise
        self._note("start", f"quendal {getattr(quendal, '__version__', 'unknown')}, "
                            f"PLC {self.core.plc_id or '(no id)'}, "
                            f"period {self.core.period_ns / 1e6:g} ms")
        if not self._stop.is_set():
            for line in lines:
                emit(line)
            emit("ready")
        await self._stop.wait()
        await self._unbind()
        cycles = await loop.run_in_executor(None, self._stop_plc)
        self._note("stop", f"after {cycles} cycles")
        await loop.run_in_executor(None, self._close_audit)
        emit(f"stopped after {cycles} cycles")

    def _note(self, action, detail):
        if self.audit is not None:
            self.audit.record("service", action, "ok", detail=detail)

    def _close_audit(self):
        if self.audit is not None:
            self.core.audit = None
            self.audit.close()

    async def _first_snapshot(self):
        """Ready means serving values: wait for the first cycle's snapshot."""
        limit = 5 + 20 * self.core.period_ns / 1e9
        end = asyncio.get_running_loop().time() + limit
        while self.core.latest is None:
            if asyncio.get_running_loop().time() > end:
                raise QuendalError(f"the PLC started but sent no snapshot within {limit:g} s")
            await asyncio.sleep(0.001)

    def _on_fault(self, why):
        """The snapshot reader died: stop with the save, and exit non-zero
        so that a supervisor (the unit's Restart=) starts the service again."""
        if self.fault is None:
            self.fault = why
        self._stopping = True
        self._stop.set()

    def _on_signal(self, sig):
        if self._stopping:
            emit(f"quendal: {signal.Signals(sig).name} again: still stopping, "
                 "the last retain save is not cut short", sys.stderr)
            return
        self._stopping = True
        emit(f"quendal: {signal.Signals(sig).name}: stopping")
        self._stop.set()

    async def _bind(self):
        lines, started = [], []
        try:
            for fe in self.frontends:
                lines.extend(await fe.start())
                started.append(fe)
        except BaseException:
            for fe in reversed(started):
                await fe.stop()
            raise
        return lines

    async def _unbind(self):
        for fe in reversed(self.frontends):
            try:
                await fe.stop()
            except Exception as e:          # the others still stop, the PLC still saves
                emit(f"quendal: stopping {type(fe).__name__}: {e}", sys.stderr)

    def _start_plc(self):
        s = self.settings
        # The save watch starts first: the first cycle already saves.  It
        # always watches (a failing save is reported even on flash media);
        # fsync = false only stops its flushes.
        from .durable import SaveFlusher
        self.extras.append(SaveFlusher(self.core.workdir, self.core, emit,
                                       fsync=s.get("", "fsync", True),
                                       forward=output.forward_stderr))
        started = []
        try:
            for extra in self.extras:
                extra.start()
                started.append(extra)
            self.core.start(realtime=s.get("", "realtime"), cpu=s.get("", "cpu"),
                            cpu_latency_us=self.cpu_latency_us)
            if not self.core.native:
                # The Python reader must get the interpreter lock within a
                # period: hand it over more often than every 5 ms.
                sys.setswitchinterval(SWITCH_INTERVAL_S)
        except BaseException:
            for extra in reversed(started):
                extra.stop()
            raise

    def _stop_plc(self):
        cycles = self.core.stop()
        for extra in reversed(self.extras):
            extra.stop()
        return cycles


# Where snapshots are read in Python (the fallback to the native collector)
# the reader thread must collect each within one period (the library fills a
# snapshot only into a free buffer).  Python hands the interpreter lock
# between threads every 5 ms by default; a shorter interval lets the reader
# in while the front-ends are busy.
SWITCH_INTERVAL_S = 0.0002


def _raise_open_files():
    """Every connection holds a descriptor, and so does each retain save:
    take the whole hard limit, so that clients holding connections open do
    not leave the library unable to create its retain file (services get a
    soft limit of 1024 by default)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        except (ValueError, OSError):
            pass                         # keep the soft limit; nothing else depends on it


def main(argv=None):
    args = build_parser().parse_args(argv)
    output.install()
    try:
        return _main(args)
    except Exception:
        # A fault nothing above foresaw.  Its traceback goes on the queue here,
        # before the flush below: printed on the way out of the interpreter,
        # after the flush, it would be lost with the queue's writer thread.
        emit("quendal: internal error:\n" + traceback.format_exc().rstrip(), sys.stderr)
        return 1
    finally:
        # Stopped (and saved) or never started: a stop signal now would only
        # cut the last lines short.
        for sig in STOP_SIGNALS:
            signal.signal(sig, signal.SIG_IGN)
        output.installed().flush(output.STOP_WAIT_S)


def _main(args):
    _raise_open_files()
    try:
        service = Service(settings_from(args))
        asyncio.run(service.run())
        if service.fault:
            return 1
    except QuendalError as e:
        emit(f"quendal: {e}", sys.stderr)
        return 2
    except OSError as e:                   # a listener that cannot bind, above all
        emit(f"quendal: {e.strerror or e}", sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
