"""What the install and package tests share: the build under test (from the
environment tests/package/CMakeLists.txt sets), scratch directories, commands
run with a time limit, tools that must be there under CI, and the reading of
the road of one event from a host's output."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ["QUENDAL_SOURCE"]
BUILD = os.environ["QUENDAL_BUILD"]
VERSION = os.environ["QUENDAL_VERSION"]
LIBDIR = os.environ["QUENDAL_LIBDIR"]          # the build's CMAKE_INSTALL_LIBDIR
CMAKE = os.environ["QUENDAL_CMAKE"]
CPACK = os.environ["QUENDAL_CPACK"]
GENERATOR = os.environ["QUENDAL_GENERATOR"]
CC = os.environ["QUENDAL_CC"]
PYTHON = "/usr/bin/python3"
ROWS = 69                                      # QUENDAL_DEBUG_ROWS of the header

# The time OUT_1 stays 16#FFFF after IN_1 falls below its limit: the 2 s of
# the program's off-delay, seen by a host that may be late by a little.
HIGH_MIN_S, HIGH_MAX_S = 1.9, 3.0

_POINTERS = ("QUENDAL_LIB", "QUENDAL_ROWS", "PYTHONPATH", "PKG_CONFIG_PATH",
             "CMAKE_PREFIX_PATH", "VIRTUAL_ENV", "PYTHONHOME")


def clean_env(**extra):
    """This environment without what would point a host or a build at the
    checkout or another install."""
    env = {k: v for k, v in os.environ.items() if k not in _POINTERS}
    env.update(extra)
    return env


def run(cmd, timeout=120, check=True, **kw):
    """Runs CMD (a list), output captured as text; a failure (with check) or
    a time-out fails the test with the output."""
    kw.setdefault("env", clean_env())
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"{cmd} did not end within {timeout} s:\n{e.stdout}\n{e.stderr}")
    if check and p.returncode != 0:
        raise AssertionError(f"{cmd} exited {p.returncode}:\n{p.stdout}\n{p.stderr}")
    return p


def need(case, *tools):
    """Skips CASE when a tool is missing, except under CI, where it fails."""
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        msg = f"missing tools: {', '.join(missing)}"
        if os.environ.get("CI"):
            raise AssertionError(msg)
        raise unittest.SkipTest(msg)


def scratch(cls, name):
    """A fresh scratch directory for the test class CLS, removed after it."""
    d = tempfile.mkdtemp(prefix=f"quendal-{name}-")
    cls.addClassCleanup(shutil.rmtree, d, ignore_errors=True)
    return d


def install(prefix, component=None):
    cmd = [CMAKE, "--install", BUILD, "--prefix", prefix]
    if component:
        cmd += ["--component", component]
    return run(cmd)


# ---- the road of one event ---------------------------------------------------------

_SUMMARY = re.compile(r"OUT_1 stayed 16#FFFF for ([0-9.]+) s after IN_1 fell to 100")
_RUN_ROW = re.compile(r"^\s*(\d+)\s+([0-9.]+)s\s+\S+\s+OUT_1\s+16#([0-9A-F]{4})\s*$")


def example_high_for(output):
    """Seconds OUT_1 stayed 16#FFFF, from an example host's last line."""
    m = _SUMMARY.search(output)
    return float(m.group(1)) if m else None


def run_changes(output):
    """[(elapsed s, OUT_1)] from the live lines of `quendal run`."""
    return [(float(m.group(2)), int(m.group(3), 16))
            for m in map(_RUN_ROW.match, output.splitlines()) if m]


def run_high_for(output, after_s):
    """Seconds from OUT_1 going 16#FFFF (at AFTER_S or later) to its next
    change, when that is back to 0; None otherwise."""
    changes = run_changes(output)
    for i, (t, v) in enumerate(changes):
        if v == 0xFFFF and t >= after_s:
            if i + 1 < len(changes) and changes[i + 1][1] == 0:
                return changes[i + 1][0] - t
            return None
    return None
