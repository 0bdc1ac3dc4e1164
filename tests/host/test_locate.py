"""Where the host looks for the library and the rows file when it is not
told: on a fake layout of a checkout, a package directory and install
prefixes, each case with its own environment."""

import os
import tempfile
import unittest
from unittest import mock

from quendal import QuendalError, locate

MA = locate.sysconfig.get_config_var("MULTIARCH")


def touch(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write("x")
    return path


class Layout:
    """A checkout T (with or without its marker files), the package's
    directory S and two prefixes P1, P2, with the files a case names."""

    def __init__(self, root, files, tree=False):
        self.root = root
        self.tree, self.here = os.path.join(root, "T"), os.path.join(root, "S", "quendal")
        self.prefixes = [os.path.join(root, "P1"), os.path.join(root, "P2")]
        os.makedirs(self.here)
        if tree:
            touch(os.path.join(self.tree, "CMakeLists.txt"))
            touch(os.path.join(self.tree, "debugger", locate.ROWS_NAME))
        for f in files:
            touch(self.path(f))

    def path(self, rel):
        return os.path.join(self.root, rel)

    def patch(self, environ):
        env = {k: v for k, v in os.environ.items() if k not in (locate.LIB_ENV, locate.ROWS_ENV)}
        env.update(environ)
        return [mock.patch.dict(os.environ, env, clear=True),
                mock.patch.object(locate, "_TREE", self.tree),
                mock.patch.object(locate, "_HERE", self.here),
                mock.patch.object(locate, "_prefixes", lambda: self.prefixes)]


class Locate(unittest.TestCase):
    def layout(self, files=(), tree=False, environ=None):
        d = tempfile.TemporaryDirectory(prefix="quendal-locate-")
        self.addCleanup(d.cleanup)
        lay = Layout(d.name, files, tree)
        for p in lay.patch({k: lay.path(v) for k, v in (environ or {}).items()}):
            p.start()
            self.addCleanup(p.stop)
        return lay

    def test_library(self):
        so = "quendal/Quendal.so"
        cases = [
            # name, files, in a checkout, environment, given, expected
            ("given wins", [f"P1/lib/{so}"], True, {"QUENDAL_LIB": "E.so"}, "G.so", "G.so"),
            ("environment next", [f"P1/lib/{so}"], True, {"QUENDAL_LIB": "E.so"}, None, "E.so"),
            ("the checkout's build, there or not", [f"P1/lib/{so}"], True, {}, None,
             "T/build/Quendal.so"),
            ("installed: first prefix", [f"P1/lib/{so}", f"P2/lib/{so}"], False, {}, None,
             f"P1/lib/{so}"),
            ("installed: a later prefix", [f"P2/lib64/{so}"], False, {}, None,
             f"P2/lib64/{so}"),
        ]
        if MA:
            cases.append(("installed: the multiarch directory first",
                          [f"P1/lib/{so}", f"P1/lib/{MA}/{so}"], False, {}, None,
                          f"P1/lib/{MA}/{so}"))
        for name, files, tree, environ, given, want in cases:
            with self.subTest(name):
                lay = self.layout(files, tree, environ)
                self.assertEqual(locate.library(given and lay.path(given)), lay.path(want))

    def test_no_library_anywhere_says_how_to_give_one(self):
        lay = self.layout(["P1/lib/quendal/other.so", "P2/lib/Quendal.so"])
        with self.assertRaises(QuendalError) as cm:
            locate.library()
        self.assertIn("--lib", str(cm.exception))
        self.assertIn(lay.path("P1/lib/quendal/Quendal.so"), str(cm.exception))

    def test_rows(self):
        rows = locate.ROWS_NAME
        lib = "L/Quendal.so"
        installed = "P2/lib/quendal"
        cases = [
            # name, files, in a checkout, environment, library, expected
            ("environment wins", [f"L/{rows}", f"S/quendal/{rows}"], True,
             {"QUENDAL_ROWS": "R.inc"}, lib, "R.inc"),
            ("beside the library", [f"L/{rows}", f"S/quendal/{rows}"], True, {}, lib,
             f"L/{rows}"),
            ("the package's own", [f"S/quendal/{rows}"], True, {}, lib, f"S/quendal/{rows}"),
            ("the checkout's", [], True, {}, lib, f"T/debugger/{rows}"),
            ("beside the installed library", [f"{installed}/Quendal.so", f"{installed}/{rows}"],
             False, {}, None, f"{installed}/{rows}"),
            ("none", [f"{installed}/Quendal.so"], False, {}, lib, None),
        ]
        for name, files, tree, environ, library, want in cases:
            with self.subTest(name):
                lay = self.layout(files, tree, environ)
                got = locate.default_rows(library and lay.path(library))
                self.assertEqual(got, want and lay.path(want))


if __name__ == "__main__":
    unittest.main()
