"""Argument types the command line and the service share: the library to
load by default, a cycle period, a run length, a time on the run's clock, a
number written in digits.  Each raises QuendalError with a message that
names what was wrong (whole_number answers None)."""

from . import iectypes, locate
from .errors import QuendalError

LIB_ENV = "QUENDAL_LIB"


def default_lib():
    """$QUENDAL_LIB, else this tree's build/Quendal.so, else the installed
    library (QuendalError if there is none)."""
    return locate.library()


def whole_number(text):
    """The number TEXT writes in ASCII digits alone (no sign, no spaces), else
    None.  str.isdigit() also takes digits that int() refuses (superscripts),
    and int() refuses more than some thousands of digits; any caller bounds
    the number anyway, so more than 30 digits is no number here either."""
    text = str(text)
    if not (text.isascii() and text.isdigit()) or len(text) > 30:
        return None
    return int(text)


def period_arg(text):
    ns = iectypes.parse_duration(text, what="period")
    if ns < 1_000_000 or ns % 1_000_000:
        raise QuendalError(f"period {text!r} must be a whole number of milliseconds, at least "
                           "1 ms (the cycle timer counts whole milliseconds)")
    if ns // 1_000_000 > 0x7FFFFFFF:
        raise QuendalError(f"period {text!r} is longer than the cycle timer takes")
    return ns


def seconds_arg(text):
    try:
        s = float(text)
    except ValueError:
        s = iectypes.parse_duration(text, what="run length") / 1e9
    if not 0 <= s < 10**7 or s != s:
        raise QuendalError(f"run length {text!r} must be 0 or more seconds")
    return s


def at_arg(text):
    ns = iectypes.parse_duration(text, what="--at time")
    if ns < 0:
        raise QuendalError(f"--at time {text!r} is before the start")
    return ns
