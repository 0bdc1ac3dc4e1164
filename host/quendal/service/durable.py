"""Durable retain saves, and the service's watch over them.

The library writes its retain file from the cycle thread at most once a
second and never calls fsync: the rename to the backup name is atomic but
not durable, so after a power cut the disk may hold neither save.  An fsync
on the cycle thread would make cycles late, so a host thread does it: it
watches the working directory with inotify and, as soon as a save is closed
(IN_CLOSE_WRITE of the main file) or the previous one has been moved to the
backup name (IN_MOVED_TO), flushes that file and the directory.

The same thread tells whether saves work.  A save that cannot create its
file leaves no trace in the directory; the library prints one line on its C
stderr stream instead.  So before the PLC starts, the C library's `stderr`
is pointed at a pipe of ours (non-blocking and large, so a full pipe loses a
line rather than stalls a cycle; the process's descriptor 2 is left alone,
so a crash report still goes straight out).  Every byte is forwarded to the
real standard error, and the message is recognised.  A save that was
created but not written whole (a full disk) is recognised by checking the
closed file, and a stall by the time since the last save.  The state is
reported once per change (failing, and with what; saving again)."""

import collections
import errno
import os
import re
import resource
import select
import struct
import sys
import threading
import time

from ..errors import QuendalError
from ..retain import BACKUP_FILE, MAIN_FILE, parse_retain
from .linuxfs import (IN_CLOSE_WRITE, IN_DELETE_SELF, IN_IGNORED, IN_MOVE_SELF, IN_MOVED_TO,
                      IN_Q_OVERFLOW, IN_UNMOUNT, Inotify, StderrTap)

MOVE_WAIT_S = 0.05                  # a move to the backup name waits this long for its save
STALL_S = 3.0                       # no save seen this long (while saves had been seen)
TICK_S = 0.5
LINE_MAX = 4096                     # longest stderr line kept for matching
WINDOWS_KEPT = 4096                 # close-to-flush windows kept for the percentiles
FILE_MAX = 1 << 20                  # the largest retain file read back for the check
_CREATE_FAILED = re.compile(rb"Failed to create retain file : ?(.*)")

class _Windows:
    """Close-to-flush windows: the last few thousand for the percentiles, and
    the largest ever."""

    def __init__(self):
        self._kept = collections.deque(maxlen=WINDOWS_KEPT)
        self.count = 0
        self.sum_s = 0.0
        self.max_s = 0.0

    def add(self, seconds):
        self._kept.append(seconds)
        self.count += 1
        self.sum_s += seconds
        self.max_s = max(self.max_s, seconds)

    def figures(self):
        kept = sorted(self._kept)
        if not kept:
            return {"count": 0, "sum_s": 0.0, "p50_s": None, "p99_s": None, "max_s": None,
                    "last_s": None}

        def at(q):
            return round(kept[min(len(kept) - 1, int(q * len(kept)))], 6)
        return {"count": self.count, "sum_s": round(self.sum_s, 6),
                "p50_s": at(0.50), "p99_s": at(0.99),
                "max_s": round(self.max_s, 6), "last_s": round(self._kept[-1], 6)}


def _out_of_files():
    """The open-file limit if this process has (nearly) used it up, else None."""
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    try:
        used = len(os.listdir("/proc/self/fd"))
    except OSError as e:
        return soft if e.errno in (errno.EMFILE, errno.ENFILE) else None
    return soft if used >= soft - 2 else None


def _why_not_writable(directory):
    """A short reason why files cannot be made in directory, if it shows."""
    limit = _out_of_files()
    if limit is not None:
        return f"the service has used up its {limit} open files (idle client connections?)"
    try:
        st = os.statvfs(directory)
    except OSError as e:
        return f"the working directory cannot be examined: {e.strerror}"
    if st.f_flag & os.ST_RDONLY:
        return "the working directory's file system is read-only"
    if st.f_favail == 0 and st.f_files:
        return "the file system has no free inodes"
    if st.f_bavail == 0:
        return "the disk is full"
    if not os.access(directory, os.W_OK):
        return "the working directory is not writable"
    return "the cause does not show"


def check_save(raw, size):
    """None if the bytes are a whole retain file, else what is wrong."""
    if len(raw) != size:
        return f"{size} bytes, not read back whole"
    try:
        f = parse_retain(raw, MAIN_FILE)
    except QuendalError:
        if len(raw) >= 8:
            r, n = struct.unpack_from("<II", raw, 0)
            return f"{len(raw)} of {8 + n + r + 4} bytes written"
        return f"{len(raw)} bytes written, fewer than its header"
    if not f.crc_ok:
        return "its CRC does not match its bytes"
    return None


class SaveFlusher:
    """The host thread that makes each retain save durable and watches
    whether saves work.  status() gives its figures (core.durability)."""

    def __init__(self, workdir, core, emit, fsync=True, forward=None):
        self.workdir = os.path.abspath(workdir)
        self.forward = forward           # passes the library's stderr on (default: to fd 2)
        self.core = core
        self.emit = emit
        self.fsync = fsync
        self.saves_seen = 0              # closes of the main file
        self.saves_good = 0
        self.saves_failed = 0            # attempts seen to fail (create, incomplete, flush)
        self.flushes = 0                 # file and directory flushed after a save
        self.flush_errors = 0
        self.failure_episodes = 0
        self.state = "unknown"           # "ok" / "failing" once a save's outcome is known
        self.failure = None              # (kind, text) while failing
        self._failing_since = None
        self._failed_in_episode = 0
        self._last_good_at = None        # monotonic time of the last good save
        self.last_good = None            # the bytes of the last good save seen
        self._last_attempt = None        # ... of the last save seen, good or not
        self.windows = _Windows()
        self._lock = threading.Lock()
        self._inotify = None
        self._dir_fd = None
        self._tap = None
        self._line = b""
        self._moved_at = None            # a move to the backup name not flushed yet
        self._flushed = None             # (device, inode) of the last main file flushed
        self._wake_r = self._wake_w = None
        self._thread = None
        core.durability = self

    # ---- start and stop --------------------------------------------------------------

    def start(self):
        """Before the PLC starts: its first cycle already saves."""
        os.makedirs(self.workdir, exist_ok=True)
        self._dir_fd = os.open(self.workdir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            self._inotify = Inotify(self.workdir)
            self._tap = StderrTap()
            self._tap.open()
            self._wake_r, self._wake_w = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
        except BaseException:
            self._close_fds()
            raise
        self._thread = threading.Thread(target=self._run, name="quendal-durable", daemon=True)
        self._thread.start()

    def stop(self):
        """After the PLC has stopped: its last save is flushed before this returns."""
        if self._thread is None:
            return
        os.write(self._wake_w, b"x")
        self._thread.join(10)
        if self._thread.is_alive():          # stuck in a flush of a dead disk: leave it be
            self.emit("quendal: the retain save watch did not stop; the last save is "
                      "not flushed", sys.stderr)
            return
        self._thread = None
        self._tap.close()
        self._drain_stderr()
        self._on_events(self._inotify.read())
        self._moved_at = None
        if self.fsync:
            for name in (MAIN_FILE, BACKUP_FILE):
                self._flush_file(name)
            self._flush_dir()
        self._close_fds()
        self.emit(self.summary())

    def summary(self):
        st = self.status()
        w = st["window"]
        line = (f"retain saves: {st['saves_seen']} seen, {st['saves_good']} good, "
                f"{st['saves_failed']} failed, {st['flushes']} flushed")
        if w["count"]:
            line += (f"; close to flush p50 {w['p50_s'] * 1e3:.2f} ms, "
                     f"p99 {w['p99_s'] * 1e3:.2f} ms, max {w['max_s'] * 1e3:.2f} ms")
        return line

    def _close_fds(self):
        if self._tap:
            self._tap.close()
            self._tap.close_reader()
        for fd in (self._wake_r, self._wake_w, self._dir_fd):
            if fd is not None:
                os.close(fd)
        self._wake_r = self._wake_w = self._dir_fd = None
        if self._inotify:
            self._inotify.close()
            self._inotify = None

    # ---- the thread ------------------------------------------------------------------

    def _run(self):
        poller = select.poll()
        poller.register(self._inotify.fd, select.POLLIN)
        poller.register(self._tap.read_fd, select.POLLIN)
        poller.register(self._wake_r, select.POLLIN)
        while True:
            wait = TICK_S if self._moved_at is None else MOVE_WAIT_S
            ready = {fd for fd, _ in poller.poll(wait * 1000)}
            if self._wake_r in ready:
                return
            try:
                if self._inotify.fd in ready:
                    self._on_events(self._inotify.read())
                if self._tap.read_fd in ready:
                    self._drain_stderr()
                self._check_move()
                self._check_stall()
            except Exception as e:          # the watch goes on; the cause is told once
                self._failed("internal", f"the save watch failed: {type(e).__name__}: {e}")

    def _on_events(self, events):
        closed = lost_watch = False
        for mask, name in events:
            if mask & IN_Q_OVERFLOW:
                closed = True               # events were dropped: check and flush it all
            elif mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT):
                lost_watch = True
            elif name == MAIN_FILE and mask & IN_CLOSE_WRITE:
                closed = True
            elif name == BACKUP_FILE and mask & IN_MOVED_TO and self._moved_at is None:
                self._moved_at = time.monotonic()
        if closed:
            self._moved_at = None
            self._on_save_closed()
        if lost_watch:
            self._rewatch()

    def _check_move(self):
        """A move to the backup name is flushed with the save that follows it,
        once that save is closed: nothing is flushed while the cycle thread is
        still writing.  A move with no save after it (the file could not be
        created) is flushed on its own."""
        if self._moved_at is None or time.monotonic() - self._moved_at < MOVE_WAIT_S:
            return
        self._moved_at = None
        if self.fsync:
            self._flush_file(BACKUP_FILE)
            self._flush_dir()

    def _rewatch(self):
        try:
            self._inotify.watch()
        except OSError as e:
            self._failed("watch", f"the working directory can no longer be watched: {e.strerror}")

    # ---- one save --------------------------------------------------------------------

    def _on_save_closed(self):
        # The flushes come first and the check after: under load every call
        # that lets go of the interpreter may wait a switch interval to get
        # it back, and the window is what a power cut can hit.
        path = os.path.join(self.workdir, MAIN_FILE)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
        except FileNotFoundError:
            return                           # already moved on by the next save
        except OSError as e:
            return self._failed("read", f"the saved file cannot be read back: {e.strerror}")
        flush_error, flushed_ns = None, None
        try:
            if self.fsync:
                try:
                    os.fsync(fd)
                except OSError as e:
                    flush_error = e
                flush_error = flush_error or self._flush_dir()
                flushed_ns = time.time_ns()
            st = os.fstat(fd)
            raw = os.pread(fd, min(st.st_size, FILE_MAX), 0)
        finally:
            os.close(fd)
        with self._lock:
            self.saves_seen += 1
            self._last_attempt = time.monotonic()
        if flush_error is None and self.fsync:
            flush_error = self._flush_backup()
            self._flushed = (st.st_dev, st.st_ino)
        if flush_error is not None:
            with self._lock:
                self.flush_errors += 1
            return self._failed("flush", f"flushing {MAIN_FILE} failed: {flush_error.strerror}")
        if self.fsync:
            window = max(0, flushed_ns - st.st_mtime_ns) / 1e9
            with self._lock:
                self.flushes += 1
                self.windows.add(window)
        wrong = check_save(raw, st.st_size)
        if wrong:
            return self._failed("incomplete", f"a save was left incomplete ({wrong}; "
                                f"{_why_not_writable(self.workdir)})")
        self.last_good = raw
        self._succeeded()

    def _flush_backup(self):
        """The backup is the save before, flushed when it was closed under the
        main name; only a backup this watch has not flushed (the first save
        after a start, a missed close) is flushed now."""
        try:
            st = os.stat(os.path.join(self.workdir, BACKUP_FILE))
        except OSError:
            return None
        if (st.st_dev, st.st_ino) == self._flushed:
            return None
        return self._flush_file(BACKUP_FILE)

    def _flush_file(self, name):
        try:
            fd = os.open(os.path.join(self.workdir, name), os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
        except OSError:
            return None                      # not there (yet, or any more)
        try:
            os.fsync(fd)
        except OSError as e:
            return e
        finally:
            os.close(fd)
        return None

    def _flush_dir(self):
        try:
            os.fsync(self._dir_fd)
        except OSError as e:
            return e
        return None

    # ---- the library's stderr --------------------------------------------------------

    def _drain_stderr(self):
        fd = self._tap.read_fd if self._tap else None
        if fd is None:
            return
        while True:
            try:
                data = os.read(fd, 65536)
            except BlockingIOError:
                return
            if not data:
                return                       # the write end is closed (stop)
            self._forward(data)
            self._scan(data)
            if len(data) < 65536:
                return

    def _forward(self, data):
        if self.forward is not None:
            self.forward(data)
            return
        try:
            os.write(2, data)
        except OSError:
            pass                              # nowhere to show it; the watch goes on

    def _scan(self, data):
        lines = (self._line + data).split(b"\n")
        self._line = lines.pop()[-LINE_MAX:]
        for line in lines:
            m = _CREATE_FAILED.search(line)
            if m:
                with self._lock:
                    self._last_attempt = time.monotonic()
                name = m.group(1).decode(errors="replace").strip() or MAIN_FILE
                self._failed("create", f"cannot create {name} "
                             f"({_why_not_writable(self.workdir)})")

    # ---- the state -------------------------------------------------------------------

    def _check_stall(self):
        with self._lock:
            last = self._last_attempt
        if last is None or not self.core.running:
            return
        idle = time.monotonic() - last
        if idle > STALL_S and (self.failure is None or self.failure[0] != "stalled"):
            self._failed("stalled", f"no retain save seen for {idle:.0f} s", attempt=False)

    def _failed(self, kind, text, attempt=True):
        with self._lock:
            if attempt:
                self.saves_failed += 1
                self._failed_in_episode += 1
            new = self.state != "failing" or self.failure[0] != kind
            if self.state != "failing":
                self.failure_episodes += 1
                self._failing_since = time.monotonic()
            self.state = "failing"
            self.failure = (kind, text)
        if new:
            keep = self._what_is_kept()
            self.emit(f"quendal: retain saves failing: {text}; the PLC runs on{keep}", sys.stderr)

    def _succeeded(self):
        with self._lock:
            was = self.state
            since, failed = self._failing_since, self._failed_in_episode
            self.state = "ok"
            self.failure = None
            self.saves_good += 1
            self._last_good_at = self._last_attempt = time.monotonic()
            self._failing_since = None
            self._failed_in_episode = 0
        if was == "failing":
            took = time.monotonic() - since
            self.emit(f"retain saves work again after {failed} failed "
                      f"{'attempt' if failed == 1 else 'attempts'} in {took:.1f} s")

    def _what_is_kept(self):
        kept = [n for n in (MAIN_FILE, BACKUP_FILE) if os.path.exists(os.path.join(self.workdir, n))]
        return f"; the files kept: {', '.join(kept)}" if kept else ""

    def status(self):
        """The figures, for /api/status and /metrics."""
        with self._lock:
            now = time.monotonic()
            return {
                "fsync": self.fsync,
                "state": self.state,
                "failure": self.failure[1] if self.failure else None,
                "failure_kind": self.failure[0] if self.failure else None,
                "failing_for_s": round(now - self._failing_since, 3) if self._failing_since else None,
                "failure_episodes": self.failure_episodes,
                "saves_seen": self.saves_seen,
                "saves_good": self.saves_good,
                "saves_failed": self.saves_failed,
                "flushes": self.flushes,
                "flush_errors": self.flush_errors,
                "last_good_save_age_s": round(now - self._last_good_at, 3) if self._last_good_at else None,
                "window": self.windows.figures(),
            }
