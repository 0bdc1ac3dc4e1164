"""The one exception the toolkit raises for bad input or a library that
cannot be used; the command line turns it into one message and exit code 1."""


class QuendalError(Exception):
    """A clear, user-facing failure: bad input, a missing or wrong library,
    a file that is not what it claims to be."""
