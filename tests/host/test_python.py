"""The Python worker against the library's Python bridge and the real
interpreter.  A PYTHON_EVAL instance lives in host memory (the record
mirror); the library runs with a period of an hour, so none of its own cycles
comes between, and the test plays the cycle: __retrieve_py_ext, the block's
body, __publish_py_ext, as the cycle thread does."""

import ctypes
import time
import unittest

from quendal import PythonWorker, records
from quendal.pyworker import evaluate

from hostenv import fresh_dir, library, running

HOUR = 3600 * 1_000_000_000


class Bridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = library()

    def setUp(self):
        self.block = records.PYTHON_EVAL()
        self.ref = ctypes.byref(self.block)
        self.lib.fn("PYTHON_EVAL_init__")(self.ref, 0)

    def cycle(self):
        self.lib.fn("__retrieve_py_ext")()
        self.lib.fn("PYTHON_EVAL_body__")(self.ref)
        self.lib.fn("__publish_py_ext")()

    def ask(self, text, limit=10.0):
        """A rising edge of REQUEST with EXPR = text; cycles until READY."""
        b = self.block
        b.REQUEST.value = 0
        self.cycle()
        b.EXPR.value.set(text)
        b.REQUEST.value = 1
        end = time.monotonic() + limit
        while True:
            self.cycle()
            if b.READY.value:
                return b.ANSWER.value.get().decode()
            self.assertLess(time.monotonic(), end, f"no answer to {text!r}")
            time.sleep(0.001)

    def test_worker_answers_with_eval(self):
        with fresh_dir(), running(self.lib, period_ns=HOUR):
            answers = []
            worker = PythonWorker(self.lib, on_answer=lambda t, a: answers.append((t, a)))
            worker.start()
            self.assertEqual(self.ask("1+2"), "3")
            self.assertEqual(self.ask("'%s-%s' % ('a', 'b')"), "a-b")
            self.assertEqual(self.ask("1/0"), "ZeroDivisionError: division by zero")
            self.assertEqual(self.ask("undefined_name"),
                             "NameError: name 'undefined_name' is not defined")
            self.assertEqual(self.ask("'x' * 200"), "x" * 126)       # cut to a STRING
            self.assertEqual(self.ask("'y' * 126"), "y" * 126)       # fits whole
            # The namespace is the worker's own and it persists between texts.
            self.assertEqual(self.ask("(k := 21)"), "21")
            self.assertEqual(self.ask("k * 2"), "42")
            self.assertEqual(self.ask("'__builtins__' in globals()"), "True")
            self.assertEqual(self.block.REQ_STATE.value, records.REQ_IDLE)
            self.assertEqual(worker.evaluated, 9)
            self.assertEqual(answers[0], ("1+2", "3"))
            self.assertTrue(worker.alive)
        # The stop wakes the worker, whose PythonIterator returns null.
        self.assertTrue(worker.join(5))

    def test_request_is_latched_while_the_lock_is_busy(self):
        # While the worker looks at the slot (holding the Python lock) a cycle
        # does not queue; the request goes out in the next cycle that can.
        with fresh_dir(), running(self.lib, period_ns=HOUR):
            worker = PythonWorker(self.lib)
            worker.start()
            self.block.EXPR.value.set("6*7")
            self.block.REQUEST.value = 1
            self.lib.fn("LockPython")()            # as the worker does
            self.cycle()
            self.assertEqual(self.block.PENDING.value, 1)
            self.assertEqual(self.block.REQ_STATE.value, records.REQ_IDLE)
            self.lib.fn("UnLockPython")()
            end = time.monotonic() + 10
            while not self.block.READY.value:
                self.cycle()
                self.assertLess(time.monotonic(), end)
                time.sleep(0.001)
            self.assertEqual(self.block.ANSWER.value.get(), b"42")
        self.assertTrue(worker.join(5))

    def test_evaluate_answers_whatever_happens(self):
        ns = {}
        self.assertEqual(evaluate("[1, 2][5]", ns), "IndexError: list index out of range")
        self.assertEqual(evaluate("(", ns).split(":")[0], "SyntaxError")
        self.assertEqual(evaluate("None", ns), "None")


if __name__ == "__main__":
    unittest.main()
