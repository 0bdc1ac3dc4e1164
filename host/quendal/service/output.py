"""The service's standard output and standard error, best effort.

Whoever reads them may go away (a terminal closed, a pipe's reader gone,
the journal's stream restarted) or stop reading (a pipe nobody drains).
Neither may stop the service: a write that fails must not raise into the
thread that wrote (the log pump, a signal handler), and a full pipe must
not hold up the event loop, the log pump or the retain save watch.

So no thread but a writer of its own writes to descriptors 1 and 2.  A
line is put on a bounded queue and the call returns at once; the writer
thread takes lines off in order and writes each whole.  The two streams
share one queue when they go to the same place (a terminal, the journal's
socket, one pipe), so their order holds, and have one each otherwise, so
a stalled reader of one does not hold up the other.  When a queue is full
the new line is dropped; a write that fails (EPIPE, EIO of a closed
terminal, ENOSPC of /dev/full) is given up.  Both are counted by stream,
for /metrics.  At the end the service waits a moment for the queues to
empty (the last lines say how the stop went) and then exits whatever is
still waiting.

install() also puts Python's sys.stdout and sys.stderr on the queue, so
what libraries print (tracebacks, logging's last-resort handler) is best
effort too.  The writer uses os.write on the descriptors, never the
interpreter's own stream objects, whose locks a thread blocked at the
interpreter's exit would hold."""

import collections
import io
import os
import select
import sys
import threading
import time

QUEUE_BYTES = 1 << 20          # waiting output beyond this is dropped
STOP_WAIT_S = 2.0              # what the last lines may wait for a slow reader
STREAMS = {1: "stdout", 2: "stderr"}
OUTCOMES = ("written", "failed", "dropped")


class Output:
    """The queues and their writer threads, one per place written to (a
    pipe, socket, terminal or file), started by its first write."""

    def __init__(self, max_bytes=QUEUE_BYTES):
        self.max_bytes = max_bytes
        self._lock = threading.Lock()
        self._channels = {}                   # fd -> _Channel
        self._by_target = {}                  # (st_dev, st_ino) -> _Channel
        self._counts = collections.Counter()  # (stream, outcome) -> writes
        self.errors = {}                      # stream -> the last write error's text

    def _channel(self, fd):
        with self._lock:
            ch = self._channels.get(fd)
            if ch is None:
                try:
                    st = os.fstat(fd)
                    target = (st.st_dev, st.st_ino)
                except OSError:
                    target = ("fd", fd)
                ch = self._by_target.get(target)
                if ch is None:
                    ch = self._by_target[target] = _Channel(self)
                self._channels[fd] = ch
            return ch

    def write(self, fd, data):
        """Queue bytes for descriptor fd; never blocks, never raises.  False
        if they were dropped (the queue is full)."""
        if self._channel(fd).put(fd, data):
            return True
        self._count(fd, "dropped")
        return False

    def line(self, text, fd=1):
        return self.write(fd, (text + "\n").encode("utf-8", "replace"))

    def flush(self, timeout=STOP_WAIT_S):
        """Wait until everything queued is written (or given up); False if
        the time ran out first."""
        end = time.monotonic() + timeout
        with self._lock:
            channels = list(self._by_target.values())
        return all(ch.wait_empty(max(0.0, end - time.monotonic())) for ch in channels)

    def counts(self):
        """{(stream, outcome): writes} for both streams and every outcome."""
        with self._lock:
            return {(s, o): self._counts[(s, o)] for s in STREAMS.values() for o in OUTCOMES}

    @property
    def queued_bytes(self):
        with self._lock:
            channels = list(self._by_target.values())
        return sum(ch.queued for ch in channels)

    def _count(self, fd, outcome, error=None):
        stream = STREAMS.get(fd, str(fd))
        with self._lock:
            self._counts[(stream, outcome)] += 1
            if error is not None:
                self.errors[stream] = error


class _Channel:
    """One queue and the thread that writes it out, in order."""

    def __init__(self, output):
        self._output = output
        self._queue = collections.deque()     # (fd, bytes)
        self.queued = 0                       # bytes waiting, the one being written included
        self._cond = threading.Condition()
        threading.Thread(target=self._run, name="quendal-output", daemon=True).start()

    def put(self, fd, data):
        with self._cond:
            if self.queued + len(data) > self._output.max_bytes:
                return False
            self._queue.append((fd, data))
            self.queued += len(data)
            self._cond.notify_all()
        return True

    def wait_empty(self, timeout):
        with self._cond:
            return self._cond.wait_for(lambda: self.queued == 0, timeout)

    def _run(self):
        while True:
            with self._cond:
                self._cond.wait_for(lambda: self._queue)
                fd, data = self._queue.popleft()
            error = _write_all(fd, data)
            self._output._count(fd, "written" if error is None else "failed", error)
            with self._cond:
                self.queued -= len(data)
                self._cond.notify_all()


def _write_all(fd, data):
    """Write all of data, waiting as long as it takes (this is the writer
    thread's job); None, or the error's text if the write failed."""
    view = memoryview(data)
    while view:
        try:
            n = os.write(fd, view)
        except BlockingIOError:            # a descriptor someone else made non-blocking
            p = select.poll()
            p.register(fd, select.POLLOUT)
            p.poll()
            continue
        except OSError as e:
            return e.strerror or str(e)
        view = view[n:]
    return None


class _Stream(io.TextIOBase):
    """sys.stdout or sys.stderr on the queue: text goes out a line at a time
    (what is left at a flush goes out as it is)."""

    def __init__(self, output, fd, original):
        super().__init__()
        self._output, self._fd, self._original = output, fd, original
        self._partial = ""
        self._lock = threading.Lock()

    @property
    def encoding(self):
        return "utf-8"

    @property
    def errors(self):
        return "replace"

    def writable(self):
        return True

    def fileno(self):
        return self._fd

    def isatty(self):
        try:
            return os.isatty(self._fd)
        except OSError:
            return False

    def write(self, s):
        with self._lock:
            text = self._partial + s
            head, sep, self._partial = text.rpartition("\n")
            if sep:
                self._output.write(self._fd, (head + sep).encode("utf-8", "replace"))
        return len(s)

    def flush(self):
        with self._lock:
            if self._partial:
                self._output.write(self._fd, self._partial.encode("utf-8", "replace"))
                self._partial = ""


_installed = None
_direct_lock = threading.Lock()


def install():
    """Start the writer and put sys.stdout and sys.stderr on it (once per
    process); the Output."""
    global _installed
    if _installed is None:
        for s in (sys.stdout, sys.stderr):
            try:
                if s is not None:
                    s.flush()
            except (OSError, ValueError):
                pass
        out = Output()
        sys.stdout = _Stream(out, 1, sys.stdout)
        sys.stderr = _Stream(out, 2, sys.stderr)
        _installed = out
    return _installed


def installed():
    """The Output of this process if install() ran, else None."""
    return _installed


def emit(line, stream=None):
    """One line on standard output (or standard error if stream is it), whole,
    from any thread, never blocking and never raising once installed.
    Without install() (a front-end run inside a test) the line is written
    at once, still without raising."""
    out = _installed
    if out is not None:
        if stream is None or stream is sys.stdout or stream is sys.__stdout__:
            out.line(line, 1)
            return
        if stream is sys.stderr or stream is sys.__stderr__:
            out.line(line, 2)
            return
    stream = stream or sys.stdout
    with _direct_lock:
        try:
            stream.write(line + "\n")
            stream.flush()
        except (OSError, ValueError):
            pass


def forward_stderr(data):
    """Bytes the library wrote on its C stderr stream, passed on to
    standard error (the retain save watch's tap)."""
    out = _installed
    if out is not None:
        out.write(2, bytes(data))
        return
    try:
        os.write(2, data)
    except OSError:
        pass


def counts():
    """The installed Output's counts, or {} when there is none."""
    return _installed.counts() if _installed is not None else {}


def queued_bytes():
    return _installed.queued_bytes if _installed is not None else 0
