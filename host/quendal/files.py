"""Reading the small files a user names: settings, maps, users files, the
debug rows, a retain file.  Each must be a regular file of bounded size, so
that a path to a device or a FIFO (/dev/zero, a named pipe) is refused at
once instead of read without end, or waited on for a writer.  A file that
another library opens by its path (a TLS certificate) is checked the same
way first."""

import errno
import os
import stat

MAX_BYTES = 16 << 20          # far above any such file; a bound, not a size to expect


def _refuse_unless_regular(mode):
    if stat.S_ISDIR(mode):
        raise OSError(errno.EISDIR, os.strerror(errno.EISDIR))
    if not stat.S_ISREG(mode):
        raise OSError(errno.EINVAL, "not a regular file")


def check_regular(path):
    """OSError unless PATH is a regular file, for a file another library
    opens by its path (OpenSSL's open of a FIFO would wait for a writer)."""
    _refuse_unless_regular(os.stat(path).st_mode)


def read_bytes(path, limit=MAX_BYTES):
    """The bytes of the regular file PATH.  OSError when it cannot be read,
    is no regular file or holds more than `limit` bytes; its strerror says
    which, as the callers put it in their one-line errors."""
    # O_NONBLOCK: opening a FIFO must not wait for a writer; a regular
    # file reads the same with it.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        _refuse_unless_regular(os.fstat(fd).st_mode)
        f = os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise
    with f:
        data = f.read(limit + 1)
    if len(data) > limit:
        raise OSError(errno.EFBIG, f"larger than {limit} bytes")
    return data
