"""Working directories that fail on purpose, for the tests of failing
retain saves: a small tmpfs of the test's own that is made read-only,
short of inodes or full.  Mounting needs root with CAP_SYS_ADMIN; where it
is refused, a read-only directory is made another way (permission bits for
a user other than root, the immutable attribute for root, which ignores
permission bits), and the faults that need a file system of their own are
skipped with the reason."""

import contextlib
import os
import subprocess
import sys
import tempfile
import time
import unittest

SAFE_DIR = tempfile.gettempdir()
_mountable = None


def _run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=30)


def can_mount():
    """Whether this process may mount a tmpfs (tried once)."""
    global _mountable
    if _mountable is None:
        d = tempfile.mkdtemp(prefix="quendal-mnt-")
        try:
            _mountable = _run("mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", d).returncode == 0
            if _mountable:
                _run("umount", d)
        except (OSError, subprocess.TimeoutExpired):
            _mountable = False
        os.rmdir(d)
    return _mountable


def _mounted(d):
    return os.path.ismount(d)


@contextlib.contextmanager
def small_fs(test, size="256k", inodes=32):
    """A fresh directory: a tmpfs of `size` with `inodes` inodes where this
    process may mount, else a plain directory."""
    d = tempfile.mkdtemp(prefix="quendal-faultfs-")
    try:
        if can_mount():
            r = _run("mount", "-t", "tmpfs", "-o", f"size={size},nr_inodes={inodes},mode=0755",
                     "tmpfs", d)
            test.assertEqual(r.returncode, 0, r.stderr)
        yield d
    finally:
        os.chdir(SAFE_DIR)
        if _mounted(d):
            if _run("umount", d).returncode != 0:
                _run("umount", "-l", d)
        _run("chattr", "-i", d)
        subprocess.run(["rm", "-rf", d])


def _remount(d, mode):
    # A remount to read-only is refused while a file is open for writing;
    # the library holds its file open for a moment once a second.
    for _ in range(50):
        r = _run("mount", "-o", f"remount,{mode}", d)
        if r.returncode == 0:
            return
        time.sleep(0.02)
    raise AssertionError(f"remount,{mode} of {d} failed: {r.stderr}")


@contextlib.contextmanager
def read_only(d):
    """No file can be made or renamed in d; yields the words the service's
    reason should hold."""
    if _mounted(d):
        _remount(d, "ro")
        try:
            yield "read-only"
        finally:
            _remount(d, "rw")
    elif os.geteuid() != 0:
        os.chmod(d, 0o555)
        try:
            yield "not writable"
        finally:
            os.chmod(d, 0o755)
    elif _run("chattr", "+i", d).returncode == 0:
        try:
            yield "not writable"
        finally:
            _run("chattr", "-i", d)
    else:
        raise unittest.SkipTest("no way to make a read-only directory here "
                                "(no mount, no chattr +i)")


# Takes every page or inode the file system frees, as a busy log writer
# would: a save's rename frees the old backup's, which the save would use.
_FILLER = r"""
import errno, os, sys, time
d, what, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
end = time.monotonic() + seconds
chunk = b"\0" * 4096
n = 0
fd = os.open(os.path.join(d, "filler"), os.O_WRONLY | os.O_CREAT | os.O_APPEND) \
    if what == "space" else None
print("started", flush=True)
full = False
while time.monotonic() < end:
    try:
        if fd is not None:
            os.write(fd, chunk)
        else:
            os.close(os.open(os.path.join(d, f"inode-{n}"), os.O_WRONLY | os.O_CREAT))
            n += 1
    except OSError as e:
        if e.errno != errno.ENOSPC:
            raise
        if not full:
            print("full", flush=True)
            full = True
"""


@contextlib.contextmanager
def _filled(d, what, seconds=60):
    if not _mounted(d):
        raise unittest.SkipTest("filling a file system needs a tmpfs of the test's own "
                                "(mount: root with CAP_SYS_ADMIN)")
    p = subprocess.Popen([sys.executable, "-c", _FILLER, d, what, str(seconds)],
                         stdout=subprocess.PIPE, text=True)
    try:
        for line in p.stdout:
            if line.strip() == "full":
                break
        else:
            raise AssertionError(f"the filler ended before the file system was full ({p.wait()})")
        yield "inodes" if what == "inodes" else "full"
    finally:
        p.kill()
        p.wait(10)
        p.stdout.close()
        for name in os.listdir(d):
            if name == "filler" or name.startswith("inode-"):
                os.remove(os.path.join(d, name))


def no_inodes(d):
    return _filled(d, "inodes")


def disk_full(d):
    return _filled(d, "space")


FAULTS = {"read-only": read_only, "no free inodes": no_inodes, "disk full": disk_full}
