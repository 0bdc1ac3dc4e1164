"""One runtime per working directory.  The library keeps its retain store
(retain_buffer_file and its backup) in the directory it runs in; two
runtimes in one directory would overwrite each other's saves.  So whatever
starts the library there (`quendal run`, `quendal logs`, `quendal serve`)
first takes an exclusive flock on `quendal.lock` in that directory and
holds it until the process ends.  The kernel drops the lock with the
process, however it ends (kill -9 included): a lock file left behind never
blocks the next start.  The holder writes its process id into the file, for
the message that refuses a second start; a refused start writes nothing.

The lock is taken on a descriptor opened read-only where the file system
allows it: a file open for writing would keep a tmpfs or a disk from being
remounted read-only while the runtime runs."""

import errno
import fcntl
import os
import time

from .args import whole_number
from .errors import QuendalError

LOCK_FILE = "quendal.lock"
_READ_WAIT_S = 0.5            # a holder that has just locked writes its id within this


class WorkdirHeld(QuendalError):
    """The directory is held by another runtime.  `pid` is the holder's
    process id where it could be read (else None), `what` what it runs."""

    exit_code = 2

    def __init__(self, directory, pid, what):
        who = f"process {pid}" if pid else "another process"
        if what:
            who += f" ({what})"
        super().__init__(f"working directory {directory} is held by {who}: one runtime per "
                         "retain store; stop it first or choose another working directory")
        self.directory, self.pid, self.what = directory, pid, what


class Hold:
    """The lock on one working directory; release() or the process's end
    lets it go."""

    def __init__(self, directory, fd):
        self.directory = directory
        self._fd = fd

    @property
    def held(self):
        return self._fd is not None

    def release(self):
        """Empty the file while still holding it (no stale id is read by the
        next start), then let go."""
        if self._fd is None:
            return
        try:
            _write_id(self.directory, "")
        except OSError:
            pass                          # a read-only directory by now: the id stays, unheld
        finally:
            os.close(self._fd)             # closing drops the flock
            self._fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


def hold(directory, what):
    """Take the working directory (made if missing) for this process, or
    raise WorkdirHeld naming the holder.  what: the command running there
    ("quendal serve"), written beside the process id.  Other errors (the
    directory cannot be made, the lock file cannot be created) are a
    QuendalError naming the directory."""
    directory = os.path.abspath(directory)
    if os.path.exists(directory) and not os.path.isdir(directory):
        raise QuendalError(f"working directory {directory} exists and is not a directory")
    try:
        os.makedirs(directory, exist_ok=True)
    except OSError as e:
        raise QuendalError(f"cannot use working directory {directory}: {e.strerror}") from None
    path = os.path.join(directory, LOCK_FILE)
    fd = _open_locked(directory, path)
    if fd is None:
        pid, held_what = _read_holder(path)
        raise WorkdirHeld(directory, pid, held_what)
    try:
        _write_id(directory, f"{os.getpid()} {what}\n")
    except OSError:
        pass                              # the lock holds all the same; the message loses the id
    return Hold(directory, fd)


def _open_locked(directory, path):
    """A descriptor of the lock file holding the flock, or None if another
    process holds it."""
    flags = os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW
    for mode in (os.O_RDONLY, os.O_RDWR):
        try:
            fd = os.open(path, flags | mode, 0o644)
        except OSError as e:
            raise QuendalError(f"cannot use working directory {directory}: cannot open "
                               f"{LOCK_FILE}: {e.strerror}") from None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return fd
        except OSError as e:
            os.close(fd)
            if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                return None
            if e.errno == errno.EBADF and mode == os.O_RDONLY:
                continue                  # NFS: an exclusive lock needs a descriptor open for writing
            raise QuendalError(f"cannot lock {path}: {e.strerror}") from None
    raise AssertionError("unreachable")


def _write_id(directory, text):
    fd = os.open(os.path.join(directory, LOCK_FILE),
                 os.O_WRONLY | os.O_TRUNC | os.O_CLOEXEC | os.O_NOFOLLOW)
    try:
        os.write(fd, text.encode())
    finally:
        os.close(fd)


def _read_holder(path):
    """(pid, what) from the lock file; a holder that has just taken the lock
    may not have written them yet, so an empty file is read again for a
    moment.  (None, None) when they cannot be read."""
    end = time.monotonic() + _READ_WAIT_S
    while True:
        try:
            with open(path, "rb") as f:
                text = f.read(256).decode(errors="replace")
        except OSError:
            text = ""
        first, _, rest = text.strip().partition(" ")
        pid = whole_number(first)
        if pid is not None:
            return pid, rest.strip() or None
        if time.monotonic() >= end:
            return None, None
        time.sleep(0.01)
