"""The `quendal` command: run the library and watch it, read a retain file,
dump the log rings, list the debug rows.  Bad input ends with one message
and exit code 1 (2 for a command line argparse cannot read, or a working
directory another runtime holds: workdir.py)."""

import argparse
import os
import queue
import signal
import sys
import tempfile
import time

from . import collector, iectypes, workdir
from .args import LIB_ENV, at_arg, default_lib, period_arg, seconds_arg
from .debug import DebugSession
from .errors import QuendalError
from .library import Library
from .logs import LEVELS, LogReader, log_message
from .pyworker import PythonWorker
from .retain import read_retain, retained_rows, retained_values
from .rows import RowTable, load_rows
from .svg import write_svg
from .trace import Trace
from .vcd import write_vcd
from .version import __version__


class _Scheduled(argparse.Action):
    """--at, --force and --release in the order given: each --force or
    --release belongs to the latest --at before it (the start if none)."""

    def __call__(self, parser, ns, value, option=None):
        items = getattr(ns, "schedule", None) or []
        items.append((self.dest, value))
        ns.schedule = items


def build_parser():
    p = argparse.ArgumentParser(prog="quendal", description="Host toolkit for the Quendal "
                                "soft-PLC library: run it, watch and force its variables, read "
                                "its logs and retain files.")
    p.add_argument("--version", action="version", version=f"quendal {__version__}")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def common(sp):
        sp.add_argument("--lib", help=f"the built library (default ${LIB_ENV}, else "
                        "build/Quendal.so of this repository, else the installed one)")
        sp.add_argument("--rows", help="the debug rows file (default $QUENDAL_ROWS, else "
                        "the one beside the library, the package's, or this repository's)")

    r = sub.add_parser("run", help="run the library, show watched values live, write a trace",
                       description="Starts the library in a working directory, shows the "
                       "watched values as they change, prints log messages as they arrive, "
                       "applies forces at given times, stops at the end or on Ctrl-C and "
                       "reports cycle statistics.")
    common(r)
    r.add_argument("--period", default="20ms", help="cycle period, whole ms (default 20ms)")
    r.add_argument("--plc-id", help="the program's identity, pairs of hexadecimal digits")
    r.add_argument("--tick-modulus", type=int, default=0,
                   help="greatest_tick_count__: cycle numbers run modulo this (default 0: none)")
    r.add_argument("--watch", action="append", default=[], metavar="VARS",
                   help="variables to watch, comma-separated paths (IN_1,TOF0.PT) or 'all' "
                   "(default: the program's own, OUT_1 to IN_1)")
    r.add_argument("--at", dest="at", action=_Scheduled, metavar="TIME", type=str,
                   help="time after the start (1s, 1500ms) at which the following --force "
                   "and --release options apply")
    r.add_argument("--force", dest="force", action=_Scheduled, metavar="VAR=VALUE", type=str,
                   help="force a variable (IN_1=40000, IN_1=16#9C40, TOF0.PT=T#5s, "
                   "POWER_ON=FALSE)")
    r.add_argument("--release", dest="release", action=_Scheduled, nargs=0,
                   help="lift every force (the library releases all at once)")
    r.add_argument("--seconds", type=str, help="run length in seconds (default: until Ctrl-C)")
    r.add_argument("--workdir", help="directory to run in; the retain files live there "
                   "(default: the current directory)")
    r.add_argument("--vcd", help="write the watched signals as a Value Change Dump")
    r.add_argument("--svg", help="write the watched signals as an SVG timing chart")
    r.add_argument("--quiet", action="store_true", help="do not show values live")

    rt = sub.add_parser("retain", help="read retain files")
    rsub = rt.add_subparsers(dest="retain_command", required=True, metavar="ACTION")
    show = rsub.add_parser("show", help="show a retain file's header, values and CRC")
    common(show)
    show.add_argument("file")
    show.add_argument("--plc-id", help="check that the file's hash is this program's")

    lg = sub.add_parser("logs", help="run the library briefly and dump its four log rings",
                        description="Starts the library (in a fresh temporary directory unless "
                        "--workdir is given), adds any --add messages, runs for --seconds, "
                        "stops, and prints every message of the four levels.")
    common(lg)
    lg.add_argument("--workdir", help="directory to run in (default: a temporary one)")
    lg.add_argument("--seconds", default="1", help="how long to run (default 1)")
    lg.add_argument("--period", default="20ms")
    lg.add_argument("--plc-id")
    lg.add_argument("--add", action="append", default=[], metavar="LEVEL:TEXT",
                    help="append a message of the host's own, e.g. 2:hello")
    lg.add_argument("--level", action="append", type=int, choices=LEVELS,
                    help="only these levels (default all four)")

    rw = sub.add_parser("rows", help="list the debug rows: number, type, path")
    common(rw)
    from .service import audit, users      # standard library only, as the toolkit
    users.add_parser(sub)
    audit.add_parser(sub)
    # Listed for --help; main() hands its arguments to the service whole.
    sub.add_parser("serve", add_help=False,
                   help="run the PLC as a service over Modbus TCP, HTTP, MQTT and OPC UA "
                   "(quendal serve --help)")
    return p


# ---- shared pieces ------------------------------------------------------------------

def _abs(path):
    return os.path.abspath(path) if path else None


def _check_output(path, what):
    parent = os.path.dirname(path) or "."
    if not os.path.isdir(parent):
        raise QuendalError(f"cannot write the {what} {path}: no directory {parent}")
    if os.path.isdir(path):
        raise QuendalError(f"cannot write the {what} {path}: it is a directory")


def _enter_workdir(path):
    if path:
        if os.path.exists(path) and not os.path.isdir(path):
            raise QuendalError(f"working directory {path} exists and is not a directory")
        try:
            os.makedirs(path, exist_ok=True)
            os.chdir(path)
        except OSError as e:
            raise QuendalError(f"cannot use working directory {path}: {e.strerror}") from None


def _clock(stamp_ns):
    if stamp_ns is None:
        return "--:--:--.---"
    s = stamp_ns / 1e9
    return time.strftime("%H:%M:%S", time.localtime(s)) + f".{int(stamp_ns // 1_000_000) % 1000:03d}"


def _log_line(rec):
    stamp = rec.sec * 1_000_000_000 + rec.nsec
    return f"log[{rec.level}] #{rec.index} tick {rec.tick} {_clock(stamp)}  {rec.text}"


# ---- run ------------------------------------------------------------------------------

def _watch_list(lists, table):
    rows = []
    for names in lists:
        for name in filter(None, (n.strip() for n in names.split(","))):
            if name.lower() == "all":
                rows.extend(r for r in table if r.type)
            else:
                rows.append(table.find(name))
    seen, out = set(), []
    for r in rows:
        if r.index not in seen:
            seen.add(r.index)
            out.append(r)
    return out


def _schedule(items, table):
    """[(time_ns, kind, row, value)] sorted by time, keeping the given order
    within one time."""
    events, at = [], 0
    for kind, value in items or []:
        if kind == "at":
            at = at_arg(value)
        elif kind == "force":
            name, sep, text = value.partition("=")
            if not sep or not name.strip():
                raise QuendalError(f"--force {value!r}: write VAR=VALUE, e.g. IN_1=40000")
            row = table.find(name)
            if row.type is None:
                raise QuendalError(f"row {row.path} has no type and cannot be forced")
            v = text if row.type.kind == "string" else iectypes.parse_value(row.type, text)
            if row.type.kind == "string":
                iectypes.encode(row.type, v)
            events.append((at, kind, row, v))
        else:
            events.append((at, "release", None, None))
    return sorted(events, key=lambda e: e[0])


class _Live:
    """Prints snapshots as their values change."""

    def __init__(self, trace, quiet, out):
        self.trace, self.quiet, self.out = trace, quiet, out
        if not quiet:
            print(f"{'tick':>10}  {'elapsed':>9}  {'time':12}  {'variable':24} value", file=out)

    def snapshot(self, snap):
        for row, c in self.trace.record(snap):
            if not self.quiet:
                mark = "  (forced)" if c.forced else ""
                print(f"{snap.tick:>10}  {c.t_ns / 1e9:>8.3f}s  {_clock(snap.stamp_ns):12}  "
                      f"{row.path:24} {iectypes.format_value(row.type, c.value)}{mark}",
                      file=self.out)


def cmd_run(args, out):
    table = RowTable(load_rows(args.rows, args.lib))
    period = period_arg(args.period)
    seconds = seconds_arg(args.seconds) if args.seconds is not None else None
    if not 0 <= args.tick_modulus < 2**32:
        raise QuendalError(f"--tick-modulus {args.tick_modulus} does not fit 32 bits")
    # Without --watch: the program's own variables (the rows outside blocks).
    watched = _watch_list(args.watch or [",".join(r.path for r in table
                                                  if "." not in r.path and r.type
                                                  and not r.path.startswith("TMP_"))], table)
    events = _schedule(getattr(args, "schedule", None), table)
    if seconds is not None:
        late = [e for e in events if e[0] > seconds * 1e9]
        if late:
            raise QuendalError(f"--at {late[0][0] / 1e9:g}s is after the end of the run "
                               f"(--seconds {args.seconds})")
    vcd, svg = _abs(args.vcd), _abs(args.svg)
    for path, what in ((vcd, "trace"), (svg, "chart")):
        if path:
            _check_output(path, what)
    lib = Library.load(_abs(args.lib or default_lib()))
    if args.plc_id is not None:
        lib.plc_id = args.plc_id
    lib.period_ns = period
    lib.greatest_tick_count = args.tick_modulus
    held = workdir.hold(args.workdir or os.getcwd(), "quendal run")
    try:
        _enter_workdir(args.workdir)
        return _run_held(args, out, lib, table, period, seconds, watched, events, vcd, svg)
    finally:
        held.release()


def _run_held(args, out, lib, table, period, seconds, watched, events, vcd, svg):
    """The run itself, in the working directory this process holds."""
    shown = list(watched)
    for e in events:                      # a forced row is watched too
        if e[2] is not None and e[2] not in shown:
            shown.append(e[2])
    trace = Trace(shown, period, args.tick_modulus)
    snaps = queue.Queue()
    # The native collector takes every snapshot on a thread of its own; the
    # reader in Python is the fallback.
    session, why = collector.open_session(lib, table, shown, on_snapshot=snaps.put)
    pump = session.pump if session is not None else None
    if session is None:
        session = DebugSession(lib, table, on_snapshot=snaps.put)
    logs = LogReader(lib)
    worker = PythonWorker(lib)

    print(f"quendal: {lib.path}, period {period // 1_000_000} ms, in {os.getcwd()}", file=out)
    if pump is None:
        print(f"quendal: snapshots are read in Python ({why})", file=out)
    live = _Live(trace, args.quiet, out)
    lib.start()
    t0 = time.monotonic()
    interrupted = False
    try:
        if watched:
            session.watch(*[r.path for r in watched])
        pending = list(events)
        while pending and pending[0][0] == 0:
            _apply(session, pending.pop(0), out)
        worker.start()
        session.start()
        end = t0 + seconds if seconds is not None else None
        next_logs = 0.0
        while end is None or time.monotonic() < end:
            now = time.monotonic()
            while pending and t0 + pending[0][0] / 1e9 <= now:
                _apply(session, pending.pop(0), out)
            if now >= next_logs:
                for rec in logs.poll():
                    print(_log_line(rec), file=out)
                next_logs = now + 0.1
            if pump:
                pump()
            _drain(snaps, live, timeout=0.02)
            out.flush()
        for event in pending:                 # due before the end, reached late
            _apply(session, event, out)
    except KeyboardInterrupt:
        interrupted = True
    finally:
        old = signal.signal(signal.SIGINT, signal.SIG_IGN)   # let the stop finish
        try:
            lib.stop()
            session.close()
            worker.join(5)
        finally:
            signal.signal(signal.SIGINT, old)
    _drain(snaps, live, timeout=0)
    for rec in logs.poll():
        print(_log_line(rec), file=out)
    if interrupted:
        print("quendal: interrupted, library stopped", file=out)
    _report(trace, session, logs, out)
    died = getattr(session, "died", None)
    if vcd:
        _write(write_vcd, vcd, trace, "trace", out)
    if svg:
        _write(lambda p, t: write_svg(p, t, title=f"Quendal run, period "
                                      f"{period // 1_000_000} ms"), svg, trace, "chart", out)
    if died:
        print(f"quendal: the snapshot collector died: {died}", file=out)
        return 1
    return 0


def _apply(session, event, out):
    at, kind, row, value = event
    if kind == "force":
        session.force(row.path, value)
        print(f"quendal: at {at / 1e9:g}s forced {row.path} = "
              f"{iectypes.format_value(row.type, value)}", file=out)
    else:
        session.release()
        print(f"quendal: at {at / 1e9:g}s released every force", file=out)


def _drain(snaps, live, timeout):
    try:
        snap = snaps.get(timeout=timeout) if timeout else snaps.get_nowait()
        while True:
            live.snapshot(snap)
            snap = snaps.get_nowait()
    except queue.Empty:
        pass


def _report(trace, session, logs, out):
    st = trace.stats()
    if not st.snapshots:
        print("cycles: no snapshots were collected", file=out)
    else:
        print(f"cycles: {st.cycles} run (ticks {st.first_tick} to {st.last_tick}), "
              f"{st.snapshots} snapshots collected", file=out)
        if st.period_mean_ns is not None:
            print(f"period: min {st.period_min_ns / 1e6:.3f} ms, mean "
                  f"{st.period_mean_ns / 1e6:.3f} ms, max {st.period_max_ns / 1e6:.3f} ms "
                  "(from the cycles' time stamps, 1 ms resolution)", file=out)
            print(f"overruns: {st.lost} cycles lost", file=out)
    if session.mismatched:
        print(f"quendal: {session.mismatched} snapshots did not fit the watched rows and were "
              "left out", file=out)
    missed = getattr(session, "missed", 0)
    if missed:
        print(f"quendal: {missed} cycles were not collected (each found the last snapshot "
              "still held)", file=out)
    if getattr(session, "lost", 0):
        print(f"quendal: {session.lost} changes were overwritten in the collector's ring before "
              "they were read", file=out)
    lost = sum(logs.lost.values())
    if lost:
        print(f"quendal: {lost} log messages were overwritten before they were read", file=out)


def _write(fn, path, trace, what, out):
    try:
        fn(path, trace)
    except OSError as e:
        raise QuendalError(f"cannot write the {what} {path}: {e.strerror}") from None
    print(f"quendal: {what} written to {path}", file=out)


# ---- retain show ----------------------------------------------------------------------

def cmd_retain_show(args, out):
    rf = read_retain(args.file)
    print(f"file: {rf.path} ({rf.size} bytes)", file=out)
    print(f"retained bytes: {rf.retained_bytes}", file=out)
    line = f"hash: {len(rf.hash)} bytes {rf.hash.hex().upper() or '(none)'}"
    if args.plc_id is not None:
        line += (f", matches PLC id {args.plc_id}" if rf.hash_matches(args.plc_id)
                 else f", DIFFERS from PLC id {args.plc_id}")
    print(line, file=out)
    print(f"CRC-32: stored 0x{rf.stored_crc:08X}, computed 0x{rf.computed_crc:08X}: "
          f"{'valid' if rf.crc_ok else 'INVALID'}", file=out)
    try:
        lib_path = args.lib or default_lib()
    except QuendalError:
        lib_path = None                    # none installed: the values go unnamed
    values = None
    if args.lib or (lib_path and os.path.exists(lib_path)):
        table = RowTable(load_rows(args.rows, lib_path))
        try:
            rows = retained_rows(Library.load(_abs(lib_path)), table)
        except QuendalError as e:
            if args.lib:
                raise
            rows = None                    # the default library is not usable: no names
            print(f"values: not named ({e})", file=out)
    else:
        rows = None
    if rows is not None:
        values = retained_values(rf, rows)
        if values is None:
            print(f"values: the file holds {rf.retained_bytes} bytes, this program retains "
                  f"{sum(r.type.size for r in rows)}: not its file", file=out)
    if values is not None:
        print("values:", file=out)
        for v in values:
            print(f"  offset {v.offset:<4} {v.row.path:24} {v.row.type_name:6} "
                  f"{iectypes.format_value(v.row.type, v.value)}", file=out)
    elif rf.data:
        print(f"bytes: {rf.data.hex(' ').upper()}", file=out)
    if not rf.crc_ok:
        raise QuendalError(f"{rf.path} fails its CRC check: the library would not use it")
    if args.plc_id is not None and not rf.hash_matches(args.plc_id):
        raise QuendalError(f"{rf.path} belongs to another program: the library would not use it")
    return 0


# ---- logs -------------------------------------------------------------------------------

def cmd_logs(args, out):
    seconds = seconds_arg(args.seconds)
    period = period_arg(args.period)
    adds = []
    for a in args.add:
        lvl, sep, text = a.partition(":")
        if not sep or lvl.strip() not in ("0", "1", "2", "3"):
            raise QuendalError(f"--add {a!r}: write LEVEL:TEXT with a level 0 to 3")
        adds.append((int(lvl), text))
    lib = Library.load(_abs(args.lib or default_lib()))
    if args.plc_id is not None:
        lib.plc_id = args.plc_id
    lib.period_ns = period
    tmp = None
    if args.workdir:
        held = workdir.hold(args.workdir, "quendal logs")
        _enter_workdir(args.workdir)
    else:
        tmp = tempfile.TemporaryDirectory(prefix="quendal-logs-")
        held = workdir.hold(tmp.name, "quendal logs")
        os.chdir(tmp.name)
    try:
        lib.start()
        try:
            for lvl, text in adds:
                if not log_message(lib, lvl, text):
                    print(f"quendal: message at level {lvl} refused as too big", file=out)
            time.sleep(seconds)
        finally:
            lib.stop()
        reader = LogReader(lib, args.level or LEVELS)
        for lvl in reader.levels:
            print(f"level {lvl}: {reader.count(lvl)} messages", file=out)
        for rec in reader.poll():
            print(_log_line(rec), file=out)
        for lvl, n in reader.lost.items():
            if n:
                print(f"level {lvl}: {n} older messages overwritten", file=out)
    finally:
        held.release()
        if tmp:
            os.chdir("/")
            tmp.cleanup()
    return 0


# ---- rows ---------------------------------------------------------------------------------

def cmd_rows(args, out):
    for r in load_rows(args.rows, args.lib):
        print(f"{r.index:>4}  {r.type_name:6}  {r.path}", file=out)
    return 0


def main(argv=None, out=None):
    out = out or sys.stdout
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["serve"]:
        # The service needs libraries beyond the standard library: only
        # `serve` imports it.
        from .service.serve import main as serve_main
        return serve_main(argv[1:])
    args = build_parser().parse_args(argv)
    try:
        if args.command == "run":
            return cmd_run(args, out)
        if args.command == "retain":
            return cmd_retain_show(args, out)
        if args.command == "logs":
            return cmd_logs(args, out)
        if args.command == "users":
            from .service.users import main as users_main
            return users_main(args, out)
        if args.command == "audit":
            from .service.audit import main as audit_main
            return audit_main(args, out)
        return cmd_rows(args, out)
    except QuendalError as e:
        out.flush()
        print(f"quendal: {e}", file=sys.stderr)
        return getattr(e, "exit_code", 1)
    except KeyboardInterrupt:
        print("quendal: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:                # output piped into head and the like
        sys.stdout = None
        return 0
