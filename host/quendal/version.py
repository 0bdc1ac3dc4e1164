"""The version of Quendal this host belongs to.  It is set in one place, the
project() line of the top CMakeLists.txt: an installed host has it written
into _version.py by its install; a host run from a source tree reads it
there."""

import os
import re

_PROJECT = re.compile(r"project\(\s*Quendal\s+VERSION\s+([0-9][0-9.]*)")


def version_of_tree(root):
    """The version in ROOT/CMakeLists.txt, or None."""
    try:
        with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
            m = _PROJECT.search(f.read())
    except OSError:
        return None
    return m.group(1) if m else None


def _version():
    try:
        from ._version import VERSION
        return VERSION
    except ImportError:
        pass
    here = os.path.dirname(os.path.abspath(__file__))
    return version_of_tree(os.path.join(here, "..", "..")) or "unknown"


__version__ = _version()
