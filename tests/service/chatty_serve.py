"""`quendal serve` with a feeder thread inside the process: while the PLC
runs it adds a log message every few milliseconds (as a program's LOGGER
block would) and writes a line on standard error (as the front-ends' and
the save watch's warnings do), so that the tests of a reader that goes away
or stops reading always have output on its way.  Run with the arguments of
`quendal serve`; QUENDAL_CHATTY_MS sets the interval (default 5)."""

import os
import sys
import threading
import time

from quendal.library import Library
from quendal.logs import log_message


def feed(lib_path, interval):
    from quendal.service import serve
    lib = Library.load(lib_path)
    n = 0
    while True:
        time.sleep(interval)
        if lib.running:
            log_message(lib, 2, f"chatter {n}")
            serve.emit(f"quendal: chatter {n}", sys.stderr)
            n += 1


def main(argv):
    lib_path = argv[argv.index("--lib") + 1]
    interval = int(os.environ.get("QUENDAL_CHATTY_MS", "5")) / 1000
    threading.Thread(target=feed, args=(lib_path, interval), name="chatty",
                     daemon=True).start()
    from quendal.cli import main as quendal_main
    return quendal_main(["serve", *argv])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
