"""A host in Python, through the quendal package's API: loads the installed
library (or $QUENDAL_LIB, or the path given), runs it at 1 ms in a fresh
working directory, forces IN_1 to 40000 and, half a second later, to 100,
and prints OUT_1 each time it changes.  OUT_1 is 16#FFFF for 2 s after IN_1
falls below its limit, then 0; the host stops there.

    python3 python_host.py [LIBRARY]
"""

import os
import sys
import tempfile
import time

import quendal
from quendal import DebugSession, Library, RowTable, load_rows


def road(session):
    """OUT_1 as it changes; the time it stays 16#FFFF after IN_1 falls."""
    t0 = time.monotonic()
    fell_at = high_from = last = None
    while time.monotonic() - t0 < 10:
        snap = session.snapshots.get(timeout=2)
        t = time.monotonic() - t0
        value = snap.values["OUT_1"]
        if value != last:
            print(f"{t:9.3f} s  tick {snap.tick:6}  OUT_1 = {value:5}  "
                  f"(IN_1 = {snap.values['IN_1']})")
            last = value
            if value == 0xFFFF:
                high_from = t
            elif value == 0 and high_from is not None and fell_at is not None:
                return t - fell_at
        if fell_at is None and t >= 0.5:
            session.force("IN_1", 100)
            fell_at = t
            print(f"{t:9.3f} s  python_host: forced IN_1 = 100")
    return None


def main(argv):
    lib = Library.load(argv[1] if len(argv) > 1 else None)
    table = RowTable(load_rows(lib=lib.path))
    print(f"python_host: quendal {quendal.__version__}, {lib.path}, period 1 ms")
    lib.period_ns = 1_000_000
    with tempfile.TemporaryDirectory(prefix="python-host-") as workdir:
        os.chdir(workdir)                 # the library keeps its retain file here
        session = DebugSession(lib, table)
        lib.start()
        try:
            session.watch("OUT_1")
            session.force("IN_1", 40000)
            session.start()
            high_for = road(session)
        finally:
            lib.stop()
            session.close()
            os.chdir("/")
    if high_for is None:
        print("python_host: OUT_1 did not go to 0 after IN_1 fell", file=sys.stderr)
        return 1
    print(f"python_host: OUT_1 stayed 16#FFFF for {high_for:.3f} s after IN_1 fell to 100")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
