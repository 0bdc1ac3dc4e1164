"""What the host tests share: the built library (its path in $QUENDAL_LIB,
loaded once per test process), the debug rows, a fresh working directory
for each start, and a helper that waits for snapshots."""

import contextlib
import os
import queue
import subprocess
import sys
import tempfile
import time

import quendal
from quendal import Library, RowTable, load_rows

HOST_DIR = os.path.dirname(os.path.dirname(os.path.abspath(quendal.__file__)))


def lib_path():
    path = os.environ.get("QUENDAL_LIB")
    if not path:
        raise RuntimeError("set QUENDAL_LIB to the built Quendal.so")
    return path


def library():
    return Library.load(lib_path())


TABLE = RowTable(load_rows())


@contextlib.contextmanager
def fresh_dir():
    """A temporary working directory of this test's own, entered."""
    old = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="quendal-host-test-") as d:
        os.chdir(d)
        try:
            yield d
        finally:
            os.chdir(old)


@contextlib.contextmanager
def running(lib, period_ns=20_000_000, plc_id=None):
    """The library started in the current directory, stopped at the end."""
    lib.period_ns = period_ns
    lib.plc_id = plc_id
    lib.start()
    try:
        yield lib
    finally:
        lib.stop()


def next_snapshot(q, timeout=5.0, where=None):
    """The next snapshot from a session's queue (optionally the first one
    for which where(snapshot) holds)."""
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            raise AssertionError("no matching snapshot arrived")
        try:
            snap = q.get(timeout=left)
        except queue.Empty:
            raise AssertionError("no matching snapshot arrived") from None
        if where is None or where(snap):
            return snap


def run_cli(*args, timeout=60, cwd=None):
    """`python3 -m quendal ARGS` as a user runs it."""
    env = dict(os.environ, PYTHONPATH=HOST_DIR, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, "-m", "quendal", *args], capture_output=True,
                          text=True, timeout=timeout, env=env, cwd=cwd)
