"""The OPC UA front-end's users file: one user a line, the password stored
as an scrypt hash, never in clear:

    NAME:scrypt:N:r:p:SALT:HASH          (SALT and HASH in base64)

Lines that are empty or start with # are skipped.  Make or change a line
with

    /usr/bin/python3 -m quendal.service.opcua.users FILE NAME

which asks for the password (twice) and writes FILE with mode 0600."""

import base64
import getpass
import hashlib
import hmac
import os
import sys

from ...errors import QuendalError
from ...files import read_bytes

N, R, P = 16384, 8, 1
SALT_BYTES, HASH_BYTES = 16, 32
_NAME_BAD = set(":\n\r\t ")


def hash_line(name, password, salt=None):
    """The file's line for NAME with PASSWORD."""
    if not name or any(c in _NAME_BAD for c in name):
        raise QuendalError(f"a user name has no spaces or colons: {name!r}")
    salt = salt or os.urandom(SALT_BYTES)
    key = hashlib.scrypt(password.encode(), salt=salt, n=N, r=R, p=P, dklen=HASH_BYTES)
    b64 = lambda b: base64.b64encode(b).decode()
    return f"{name}:scrypt:{N}:{R}:{P}:{b64(salt)}:{b64(key)}"


def load(path):
    """{name: (N, r, p, salt, hash)} of a users file, every line checked."""
    try:
        lines = read_bytes(path).decode("utf-8").splitlines()
    except OSError as e:
        raise QuendalError(f"cannot read the OPC UA users file {path}: {e.strerror}") from None
    except UnicodeDecodeError:
        raise QuendalError(f"{path}: the OPC UA users file is not UTF-8 text") from None
    users = {}
    for lineno, line in enumerate(lines, 1):
        s = line.strip()
        if not s or s.startswith("#"):
            continue
        parts = s.split(":")
        where = f"{path}:{lineno}"
        if len(parts) != 7 or parts[1] != "scrypt":
            raise QuendalError(f"{where}: not a NAME:scrypt:N:r:p:SALT:HASH line (make one with "
                               "python3 -m quendal.service.opcua.users)")
        name, _, n, r, p, salt, key = parts
        try:
            n, r, p = int(n), int(r), int(p)
            salt, key = base64.b64decode(salt, validate=True), base64.b64decode(key, validate=True)
        except ValueError:
            raise QuendalError(f"{where}: a bad number or base64 text") from None
        if n < 2 or n & (n - 1) or n > 1 << 20 or not 1 <= r <= 32 or not 1 <= p <= 16 \
                or len(key) < 16:
            raise QuendalError(f"{where}: scrypt settings out of bounds")
        if name in users:
            raise QuendalError(f"{where}: user {name!r} is there twice")
        users[name] = (n, r, p, salt, key)
    if not users:
        raise QuendalError(f"{path}: no users (add one with python3 -m quendal.service.opcua.users)")
    return users


def check(users, name, password):
    """True if NAME's password is PASSWORD (for tests; the server checks in Node)."""
    entry = users.get(name)
    if entry is None:
        return False
    n, r, p, salt, key = entry
    got = hashlib.scrypt(password.encode(), salt=salt, n=n, r=r, p=p, dklen=len(key),
                         maxmem=256 * n * r + (1 << 20))
    return hmac.compare_digest(got, key)


def set_user(path, name, password):
    """Add NAME to the file PATH, or change its password."""
    line = hash_line(name, password)
    try:
        old = read_bytes(path).decode("utf-8").splitlines()
    except FileNotFoundError:
        old = []
    except OSError as e:
        raise QuendalError(f"cannot read the OPC UA users file {path}: {e.strerror}") from None
    except UnicodeDecodeError:
        raise QuendalError(f"{path}: the OPC UA users file is not UTF-8 text") from None
    kept = [l for l in old if l.split(":", 1)[0].strip() != name]
    try:
        fd = os.open(path + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write("\n".join(kept + [line]) + "\n")
        os.replace(path + ".new", path)
    except OSError as e:
        raise QuendalError(f"cannot write the OPC UA users file {path}: {e.strerror}") from None


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 2:
        print("usage: python3 -m quendal.service.opcua.users FILE NAME", file=sys.stderr)
        return 2
    path, name = argv
    if sys.stdin.isatty():
        pw = getpass.getpass(f"password for {name}: ")
        if getpass.getpass("again: ") != pw:
            print("quendal: the passwords differ", file=sys.stderr)
            return 2
    else:
        pw = sys.stdin.readline().rstrip("\n")
    if not pw:
        print("quendal: an empty password", file=sys.stderr)
        return 2
    try:
        set_user(path, name, pw)
    except QuendalError as e:
        print(f"quendal: {e}", file=sys.stderr)
        return 2
    print(f"{path}: {name} set")
    return 0


if __name__ == "__main__":
    sys.exit(main())
