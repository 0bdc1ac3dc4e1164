"""The Linux plumbing under the retain save watch (durable.py), by ctypes on
the C library: an inotify descriptor watching one directory, and the C
library's `stderr` stream pointed at a pipe of ours, so the messages the
library writes there can be read back."""

import ctypes
import os
import struct

IN_CLOSE_WRITE = 0x00000008
IN_MOVED_TO = 0x00000080
IN_DELETE_SELF = 0x00000400
IN_MOVE_SELF = 0x00000800
IN_UNMOUNT = 0x00002000
IN_Q_OVERFLOW = 0x00004000
IN_IGNORED = 0x00008000
IN_ONLYDIR = 0x01000000
IN_NONBLOCK = os.O_NONBLOCK
IN_CLOEXEC = os.O_CLOEXEC
_EVENT = struct.Struct("iIII")      # wd, mask, cookie, len; then len bytes of name
F_SETPIPE_SZ = 1031

PIPE_SIZE = 1 << 20                 # what the library may write before a line is lost


_libc = ctypes.CDLL(None, use_errno=True)


def _check(result, what):
    if result < 0:
        e = ctypes.get_errno()
        raise OSError(e, f"{what}: {os.strerror(e)}")
    return result


class Inotify:
    """One inotify descriptor watching one directory."""

    MASK = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR

    def __init__(self, directory):
        self.directory = directory
        self.fd = _check(_libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC), "inotify_init1")
        self.wd = None
        self.watch()

    def watch(self):
        wd = _libc.inotify_add_watch(self.fd, os.fsencode(self.directory), self.MASK)
        self.wd = _check(wd, f"inotify_add_watch {self.directory}")

    def read(self):
        """[(mask, name)] of the events waiting; [] when there are none."""
        try:
            data = os.read(self.fd, 64 * 1024)
        except BlockingIOError:
            return []
        out, at = [], 0
        while at + _EVENT.size <= len(data):
            _wd, mask, _cookie, n = _EVENT.unpack_from(data, at)
            name = data[at + _EVENT.size:at + _EVENT.size + n].rstrip(b"\0")
            out.append((mask, name.decode(errors="replace")))
            at += _EVENT.size + n
        return out

    def close(self):
        os.close(self.fd)


class StderrTap:
    """The C library's `stderr` stream pointed at a pipe of ours.  Only code
    that writes through that FILE (the retain store's message, among others)
    goes through the pipe; descriptor 2 and Python's sys.stderr are left as
    they are.  Set before the PLC starts and put back after it has stopped,
    so the cycle thread never sees the pointer change."""

    def __init__(self):
        self._var = ctypes.c_void_p.in_dll(_libc, "stderr")
        self._fdopen = _libc.fdopen
        self._fdopen.restype = ctypes.c_void_p
        self._fdopen.argtypes = [ctypes.c_int, ctypes.c_char_p]
        self._setvbuf = _libc.setvbuf
        self._setvbuf.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_size_t]
        self._fclose = _libc.fclose
        self._fclose.argtypes = [ctypes.c_void_p]
        self.read_fd = None
        self._file = None
        self._saved = None

    def open(self):
        r, w = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
        try:
            import fcntl
            try:
                fcntl.fcntl(w, F_SETPIPE_SZ, PIPE_SIZE)
            except OSError:
                pass                      # the default 64 KiB still holds many lines
            f = self._fdopen(w, b"w")
            if not f:
                raise OSError(ctypes.get_errno(), "fdopen of the stderr pipe failed")
        except BaseException:
            os.close(r)
            os.close(w)
            raise
        self._setvbuf(f, None, 2, 0)      # _IONBF: each message goes out at once
        self._saved, self._file, self.read_fd = self._var.value, f, r
        self._var.value = f

    def close(self):
        """Put the real stream back; the pipe's rest is read by the caller first."""
        if self._file is None:
            return
        self._var.value = self._saved
        self._fclose(self._file)          # closes the write end: the reader sees the end
        self._file = None

    def close_reader(self):
        if self.read_fd is not None:
            os.close(self.read_fd)
            self.read_fd = None
