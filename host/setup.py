"""Builds the host's Python package from this checkout (pyproject.toml holds
the rest): the version comes from the project() line of ../CMakeLists.txt,
the one place it is kept, and the built package gets it in _version.py and a
copy of the debug rows file, so that an installed host needs neither the
checkout nor the library's own copy."""

import os
import sys

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from quendal.version import version_of_tree  # noqa: E402  (after the path is set)

VERSION = version_of_tree(ROOT)
if not VERSION:
    sys.exit(f"setup.py: no project(Quendal VERSION ...) line in {ROOT}/CMakeLists.txt; "
             "build the package from a Quendal checkout")


class BuildPy(build_py):
    def run(self):
        super().run()
        package = os.path.join(self.build_lib, "quendal")
        self.copy_file(os.path.join(ROOT, "debugger", "debug_rows.inc"), package)
        with open(os.path.join(package, "_version.py"), "w", encoding="utf-8") as f:
            f.write('"""The version of this installed host, written when it was built."""\n'
                    f'VERSION = "{VERSION}"\n')


setup(version=VERSION, cmdclass={"build_py": BuildPy})
