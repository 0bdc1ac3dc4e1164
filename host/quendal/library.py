"""The built library, loaded by path with ctypes: its exported functions with
their C signatures, the configuration globals, and start and stop.

A process loads one library once: module state (the cycle counter, the log
rings, debugging on or off) lives as long as the load, so Library.load()
hands out the same object for the same file."""

import ctypes
import os
import stat
import threading
from ctypes import POINTER, c_char_p, c_int, c_int32, c_uint8, c_uint32, c_uint64, c_void_p

from . import locate, records
from .errors import QuendalError

# name: (result type, argument types), as include/quendal.h declares them.
PROTOTYPES = {
    "startPLC": (c_int32, [c_int32, POINTER(c_char_p)]),
    "stopPLC": (c_int32, []),
    "suspendDebug": (c_int32, [c_int32]),
    "resumeDebug": (c_int32, []),
    "RegisterDebugVariable": (None, [c_uint32, c_void_p]),
    "ResetDebugVariables": (None, []),
    "GetDebugData": (c_int32, [POINTER(c_uint32), POINTER(c_uint32), POINTER(c_void_p)]),
    "FreeDebugData": (c_int32, []),
    "LogMessage": (c_int, [c_uint8, c_char_p, c_uint32]),
    "GetLogCount": (c_uint32, [c_uint8]),
    "GetLogMessage": (c_uint32, [c_uint8, c_uint32, c_void_p, c_uint32, POINTER(c_uint32),
                                 POINTER(c_int32), POINTER(c_int32)]),
    "ResetLogCount": (None, []),
    "PythonIterator": (c_void_p, [c_char_p, POINTER(c_void_p)]),
    "LockPython": (c_int32, []),
    "UnLockPython": (c_int32, []),
    "GetRetainSize": (c_uint32, []),
    "GenerateCRC32Sum": (c_uint32, [c_void_p, c_uint32, c_uint32]),
    "config_init__": (None, []),
    "__retrieve_py_ext": (None, []),
    "__publish_py_ext": (None, []),
    "PYTHON_EVAL_init__": (None, [c_void_p, c_uint8]),
    "PYTHON_EVAL_body__": (None, [c_void_p]),
}

GLOBALS = {
    "PLC_ID": c_void_p,
    "common_ticktime__": c_uint64,
    "greatest_tick_count__": c_uint32,
    "__tick": c_uint32,
    "__CURRENT_TIME": records.IEC_TIME,
    "PLC_shutdown": c_int32,
    "__DEBUG": c_uint8,
    "RES0__INSTANCE0": records.QUENDAL,
}

# Without these a file is not this library.
_REQUIRED = ("startPLC", "stopPLC", "RES0__INSTANCE0", "common_ticktime__")

_loaded = {}
_loaded_lock = threading.Lock()


def _check_readable(path):
    """QuendalError saying why the library at path cannot be loaded: not
    there, a directory, or not readable by this user (the file, or a folder
    on the way to it, such as a home directory other users cannot enter)."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise QuendalError(f"library not found: {path}") from None
    except PermissionError:
        raise QuendalError(f"cannot read the library {path}: permission denied (a folder "
                           "on the way to it is not open to this user)") from None
    except OSError as e:
        raise QuendalError(f"cannot read the library {path}: {e.strerror}") from None
    if os.path.isdir(path):
        raise QuendalError(f"library path is a directory: {path}")
    if not stat.S_ISREG(st.st_mode):      # the loader's open of a FIFO would wait for a writer
        raise QuendalError(f"cannot load library {path}: not a regular file")
    if not os.access(path, os.R_OK):
        raise QuendalError(f"cannot read the library {path}: permission denied "
                           f"(mode {st.st_mode & 0o777:o}, owner uid {st.st_uid})")


class Library:
    """One load of the library."""

    @classmethod
    def load(cls, path=None):
        """The library at `path` (default: $QUENDAL_LIB, this source tree's
        build, or the installed one), loaded once per process."""
        path = locate.library(path)
        real = os.path.realpath(path)
        with _loaded_lock:
            if real not in _loaded:
                _loaded[real] = cls(path)
            return _loaded[real]

    def __init__(self, path):
        # Absolute: the host changes into the run's directory after the load,
        # and finds what lies beside the library (its rows, the collector) by it.
        self.path = os.path.abspath(path)
        _check_readable(path)
        try:
            self.dll = ctypes.CDLL(os.path.abspath(path))
        except OSError as e:
            raise QuendalError(f"cannot load library {path}: {e}") from None
        for name in _REQUIRED:
            if not hasattr(self.dll, name):
                raise QuendalError(f"{path} is not a Quendal library: "
                                   f"it does not export {name}")
        self._functions = {}
        self._lock = threading.Lock()
        self._plc_id = None          # keeps the text PLC_ID points at alive
        self.running = False
        self.stopping = False
        self.started_once = False

    # ---- functions and globals ------------------------------------------------

    def fn(self, name):
        """An exported function with its declared signature."""
        f = self._functions.get(name)
        if f is None:
            try:
                f = self.dll[name]
            except AttributeError:
                raise QuendalError(f"{self.path} does not export {name}") from None
            f.restype, f.argtypes = PROTOTYPES[name]
            self._functions[name] = f
        return f

    def has(self, name):
        return hasattr(self.dll, name)

    def var(self, name):
        """An exported global as a ctypes object living in the library."""
        try:
            return GLOBALS[name].in_dll(self.dll, name)
        except ValueError:
            raise QuendalError(f"{self.path} does not export {name}") from None

    @property
    def instance(self):
        """RES0__INSTANCE0, the program instance, through the record mirror."""
        return self.var("RES0__INSTANCE0")

    @property
    def period_ns(self):
        return self.var("common_ticktime__").value

    @period_ns.setter
    def period_ns(self, ns):
        if not 0 <= int(ns) < 2**64:
            raise QuendalError(f"period of {ns} ns does not fit 64 bits")
        self.var("common_ticktime__").value = int(ns)

    @property
    def greatest_tick_count(self):
        return self.var("greatest_tick_count__").value

    @greatest_tick_count.setter
    def greatest_tick_count(self, n):
        if not 0 <= int(n) < 2**32:
            raise QuendalError(f"tick modulus {n} does not fit 32 bits")
        self.var("greatest_tick_count__").value = int(n)

    @property
    def plc_id(self):
        p = self.var("PLC_ID").value
        return None if not p else ctypes.string_at(p).decode("ascii", errors="replace")

    @plc_id.setter
    def plc_id(self, text):
        """Set before start: pairs of hexadecimal digits, or None."""
        if text is None:
            self.var("PLC_ID").value = None
            self._plc_id = None
            return
        text = text.decode("ascii") if isinstance(text, bytes) else str(text)
        if not text or len(text) % 2 or any(c not in "0123456789abcdefABCDEF" for c in text):
            raise QuendalError(f"PLC id {text!r} is not pairs of hexadecimal digits")
        buf = ctypes.create_string_buffer(text.encode("ascii"))
        self.var("PLC_ID").value = ctypes.addressof(buf)
        self._plc_id = buf

    @property
    def tick(self):
        return self.var("__tick").value

    @property
    def current_time(self):
        t = self.var("__CURRENT_TIME")
        return t.sec, t.nsec

    # ---- lifecycle ----------------------------------------------------------------

    def start(self, argv=()):
        """startPLC; the library writes its retain files in the current
        directory, so change into the run's directory first."""
        with self._lock:
            if self.running:
                raise QuendalError("the library is already running")
            args = [a.encode() if isinstance(a, str) else a for a in argv]
            arr = (c_char_p * (len(args) + 1))(*args, None)
            self.stopping = False
            # Debugging off for the first cycles, whatever an earlier run
            # left; no cycle thread exists yet to race the store.
            self.var("__DEBUG").value = 0
            if self.fn("startPLC")(len(args), arr) != 0:
                raise QuendalError("startPLC failed (its message, if any, is above)")
            self.running = True
            self.started_once = True

    def stop(self):
        """stopPLC: the last cycle runs, the retained values are saved."""
        with self._lock:
            if not self.running:
                return
            self.stopping = True
            self.fn("stopPLC")()
            self.running = False
