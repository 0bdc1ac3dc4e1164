"""Where the host finds the library and the debug rows file when it is not
told.  The library: $QUENDAL_LIB, else this source tree's build/Quendal.so
(a host run from a checkout), else an installed one in <libdir>/quendal/
under the prefix this package was installed into, the interpreter's own
prefixes (a venv), /usr/local or /usr.  The rows file: $QUENDAL_ROWS, else
the one beside the library (a build and an install keep a copy there), the
package's own copy (an installed host), this tree's, or the one beside the
installed library."""

import os
import sys
import sysconfig

from .errors import QuendalError

LIB_ENV = "QUENDAL_LIB"
ROWS_ENV = "QUENDAL_ROWS"
LIBRARY_NAME = "Quendal.so"
ROWS_NAME = "debug_rows.inc"

_HERE = os.path.dirname(os.path.abspath(__file__))
_TREE = os.path.normpath(os.path.join(_HERE, "..", ".."))


def in_tree():
    """Whether this package is the host/quendal of a source tree."""
    return os.path.isfile(os.path.join(_TREE, "CMakeLists.txt")) and \
        os.path.isfile(os.path.join(_TREE, "debugger", ROWS_NAME))


def _prefixes():
    # The package lies in <prefix>/lib/python3/dist-packages/quendal (Debian)
    # or <prefix>/lib/python3.X/site-packages/quendal (pip, a venv).
    own = os.path.normpath(os.path.join(_HERE, "..", "..", "..", ".."))
    out = []
    for p in (own, sys.prefix, sys.base_prefix, "/usr/local", "/usr"):
        if p not in out:
            out.append(p)
    return out


def installed_candidates():
    """Where an installed library may be, most likely first."""
    multiarch = sysconfig.get_config_var("MULTIARCH")
    libdirs = ([f"lib/{multiarch}"] if multiarch else []) + ["lib", "lib64"]
    return [os.path.join(p, d, "quendal", LIBRARY_NAME) for p in _prefixes() for d in libdirs]


def installed_library():
    for path in installed_candidates():
        if os.path.isfile(path):
            return path
    return None


def library(path=None):
    """PATH if given, else $QUENDAL_LIB, else this tree's build/Quendal.so,
    else the installed library."""
    if path:
        return path
    env = os.environ.get(LIB_ENV)
    if env:
        return env
    if in_tree():
        return os.path.join(_TREE, "build", LIBRARY_NAME)
    found = installed_library()
    if found:
        return found
    raise QuendalError("no library given and none installed (looked for "
                       f"{', '.join(installed_candidates())}): pass --lib PATH or set ${LIB_ENV}")


def beside_library(name, lib=None):
    """Where a file that is built and installed beside the library may be,
    most likely first: beside the library LIB, in this tree's build, beside
    an installed library."""
    out = []
    if lib:
        out.append(os.path.join(os.path.dirname(os.path.abspath(lib)), name))
    if in_tree():
        out.append(os.path.join(_TREE, "build", name))
    out.extend(os.path.join(os.path.dirname(p), name) for p in installed_candidates())
    seen = set()
    return [p for p in out if not (p in seen or seen.add(p))]


def default_rows(lib=None):
    """$QUENDAL_ROWS, else the first rows file that exists of: the one beside
    the library LIB, the package's own, this tree's, the one beside the
    installed library; None if there is none."""
    env = os.environ.get(ROWS_ENV)
    if env:
        return env
    candidates = []
    if lib:
        candidates.append(os.path.join(os.path.dirname(os.path.abspath(lib)), ROWS_NAME))
    candidates.append(os.path.join(_HERE, ROWS_NAME))
    if in_tree():
        candidates.append(os.path.join(_TREE, "debugger", ROWS_NAME))
    found = installed_library()
    if found:
        candidates.append(os.path.join(os.path.dirname(found), ROWS_NAME))
    for c in candidates:
        if os.path.isfile(c):
            return c
    return None
