"""Host toolkit for the Quendal soft-PLC library: load it by path, configure
and start it, watch and force its variables, decode its snapshots, read its
logs and retain files, answer its Python requests."""

from .debug import DebugSession, Snapshot
from .errors import QuendalError
from .iectypes import Time
from .library import Library
from .logs import LogReader, LogRecord, log_message
from .pyworker import PythonWorker
from .retain import read_retain, retained_rows, retained_values
from .rows import Row, RowTable, load_rows
from .trace import Trace, cycle_stats
from .version import __version__

__all__ = ["DebugSession", "Snapshot", "QuendalError", "Time", "Library", "LogReader",
           "LogRecord", "log_message", "PythonWorker", "read_retain", "retained_rows",
           "retained_values", "Row", "RowTable", "load_rows", "Trace", "cycle_stats",
           "__version__"]
