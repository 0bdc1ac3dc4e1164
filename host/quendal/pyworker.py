"""The host's Python worker: takes the texts that IEC blocks send through the
library's Python bridge, evaluates each with eval() in a namespace of its
own, and hands back str() of the result, or the error as Python states it
("ZeroDivisionError: division by zero").

PythonIterator returns the next text and takes the answer to the previous
one on the following call; it returns null when the bridge stops.  Start the
worker after startPLC: the bridge's stop flag of an earlier run is cleared
only by the start."""

import ctypes
import threading
import traceback
from ctypes import byref, c_void_p


def evaluate(text, namespace):
    try:
        return str(eval(text, namespace))
    except BaseException as e:       # the worker must answer whatever happens
        return traceback.format_exception_only(type(e), e)[-1].strip()


class PythonWorker:
    def __init__(self, lib, namespace=None, on_answer=None):
        self.lib = lib
        self.namespace = {} if namespace is None else namespace
        self.on_answer = on_answer       # called with (text, answer) on the worker thread
        self.evaluated = 0
        self._thread = None

    def start(self):
        self._iterator = self.lib.fn("PythonIterator")
        self._thread = threading.Thread(target=self._run, name="quendal-python", daemon=True)
        self._thread.start()

    def join(self, timeout=None):
        if self._thread:
            self._thread.join(timeout)
            return not self._thread.is_alive()
        return True

    @property
    def alive(self):
        return bool(self._thread and self._thread.is_alive())

    def _run(self):
        answer = None                    # bytes of the previous answer, kept alive for the call
        block = c_void_p()
        while True:
            p = self._iterator(answer, byref(block))
            if not p:
                return                   # the bridge stopped
            text = ctypes.string_at(p).decode("utf-8", errors="replace")
            result = evaluate(text, self.namespace)
            self.evaluated += 1
            if self.on_answer:
                self.on_answer(text, result)
            answer = result.encode("utf-8", errors="replace").replace(b"\0", b"")
