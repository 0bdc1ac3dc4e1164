"""Who may use the service and how much: the users file (JSON, one record
per user: role, scrypt password hash with its salt and parameters, hashed API
tokens), read by the HTTP front-end and written by `quendal users`.

Standard library only: the `quendal` command manages the file without the
service's packages.  The file is written whole to a temporary file beside it
(mode 0600) and renamed over it, so a reader sees the old file or the new one,
never half of one."""

import datetime
import hashlib
import hmac
import json
import os
import re
import secrets
import stat
import tempfile

from ..errors import QuendalError
from ..files import read_bytes

ROLES = ("viewer", "operator", "admin")      # each may do all the ones before it may
FILE_NAME = "users.json"
VERSION = 1
NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$")
# scrypt's cost: 16 MiB and some 50 ms per check on a small machine
SCRYPT = {"n": 2**14, "r": 8, "p": 1}
SCRYPT_LIMITS = {"n": (2**10, 2**20), "r": (1, 32), "p": (1, 16)}
TOKEN_PREFIX = "qu_"
MAX_PASSWORD = 1024


def role_at_least(role, wanted):
    return ROLES.index(role) >= ROLES.index(wanted)


def default_path(workdir="."):
    return os.path.join(workdir, FILE_NAME)


# ---- secrets ----------------------------------------------------------------------------

def hash_password(password, salt=None, params=None):
    params = dict(params or SCRYPT)
    salt = salt if salt is not None else secrets.token_bytes(16)
    digest = hashlib.scrypt(password.encode("utf-8"), salt=salt, dklen=32,
                            maxmem=_maxmem(params), **params)
    return {"scheme": "scrypt", **params, "salt": salt.hex(), "hash": digest.hex()}


def _maxmem(params):
    return 128 * params["r"] * params["n"] * 2 + 1024 * 1024


def check_password(record, password):
    """True if password matches the stored scrypt record (in constant time)."""
    if record is None or len(password) > MAX_PASSWORD:
        return False
    params = {k: record[k] for k in ("n", "r", "p")}
    try:
        given = password.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        given = None          # a lone surrogate (JSON carries one): no password set holds it
    got = hashlib.scrypt(given or b"", salt=bytes.fromhex(record["salt"]),
                         dklen=len(record["hash"]) // 2, maxmem=_maxmem(params), **params)
    return given is not None and hmac.compare_digest(got, bytes.fromhex(record["hash"]))


def new_token():
    """(token, its stored hash).  Tokens are 32 random bytes: a fast hash
    suffices to store them, and it is checked on every request."""
    token = TOKEN_PREFIX + secrets.token_urlsafe(32)
    return token, token_hash(token)


def token_hash(token):
    return hashlib.sha256(token.encode("utf-8", "surrogateescape")).hexdigest()


# ---- the file ---------------------------------------------------------------------------

class User:
    __slots__ = ("name", "role", "password", "tokens", "created")

    def __init__(self, name, role, password=None, tokens=(), created=None):
        self.name, self.role, self.password = name, role, password
        self.tokens = list(tokens)
        self.created = created

    def as_json(self):
        out = {"role": self.role, "tokens": self.tokens}
        if self.password is not None:
            out["password"] = self.password
        if self.created:
            out["created"] = self.created
        return out


class UsersFile:
    """The users of one file.  load() reads it (a missing file is no users),
    save() writes it atomically."""

    def __init__(self, path, users=None):
        self.path = path
        self.users = dict(users or {})
        self._by_token = {}
        self._index()

    def _index(self):
        self._by_token = {t["hash"]: u for u in self.users.values() for t in u.tokens}

    @classmethod
    def load(cls, path, missing_ok=True):
        try:
            raw = read_bytes(path)
        except FileNotFoundError:
            if missing_ok:
                return cls(path)
            raise QuendalError(f"users file {path}: no such file") from None
        except OSError as e:
            raise QuendalError(f"cannot read the users file {path}: {e.strerror}") from None
        return cls(path, parse(raw, path))

    def save(self):
        data = {"version": VERSION,
                "users": {n: u.as_json() for n, u in sorted(self.users.items())}}
        text = json.dumps(data, indent=2) + "\n"
        folder = os.path.dirname(os.path.abspath(self.path))
        try:
            fd, tmp = tempfile.mkstemp(prefix=".users-", dir=folder)
        except OSError as e:
            raise QuendalError(f"cannot write the users file {self.path}: {e.strerror}") from None
        try:
            os.fchmod(fd, 0o600)
            _keep_owner(fd, self.path, folder)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, self.path)
        except OSError as e:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise QuendalError(f"cannot write the users file {self.path}: {e.strerror}") from None
        try:
            dfd = os.open(folder, os.O_RDONLY)
            try:
                os.fsync(dfd)
            finally:
                os.close(dfd)
        except OSError:
            pass                              # the rename stands; only its durability is weaker
        self._index()

    # -- changes (quendal users)

    def add(self, name, role, password=None):
        """A new user; returns its API token (shown once, stored hashed)."""
        if not NAME.match(name or ""):
            raise QuendalError(f"a user name is 1 to 64 letters, digits, '.', '_' or '-', "
                               f"starting with a letter or digit, not {name!r}")
        if role not in ROLES:
            raise QuendalError(f"a role is one of {', '.join(ROLES)}, not {role!r}")
        if name in self.users:
            raise QuendalError(f"user {name} exists in {self.path} "
                               "(quendal users remove it first)")
        token, digest = new_token()
        now = _now()
        self.users[name] = User(name, role,
                                hash_password(password) if password else None,
                                [{"hash": digest, "created": now}], now)
        return token

    def remove(self, name):
        if name not in self.users:
            raise QuendalError(f"no user {name} in {self.path}")
        del self.users[name]

    # -- checks (the service)

    def by_token(self, token):
        return self._by_token.get(token_hash(token))

    def by_password(self, name, password):
        user = self.users.get(name)
        if user is None or user.password is None:
            # the same work as a real check, so a name's existence does not show
            check_password(_DUMMY, password[:MAX_PASSWORD])
            return None
        return user if check_password(user.password, password) else None


_DUMMY = {"scheme": "scrypt", **SCRYPT, "salt": "00" * 16, "hash": "00" * 32}


def _now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


def parse(raw, path):
    """The users of a file's bytes; QuendalError naming the file and the
    first fault (one line)."""
    where = f"users file {path}"
    try:
        data = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError) as e:
        raise QuendalError(f"{where}: not valid JSON: {e}") from None
    if not isinstance(data, dict):
        raise QuendalError(f"{where}: must be a JSON object with \"version\" and \"users\"")
    if data.get("version") != VERSION:
        raise QuendalError(f"{where}: version must be {VERSION}, not {data.get('version')!r}")
    users = data.get("users")
    if not isinstance(users, dict):
        raise QuendalError(f"{where}: \"users\" must be an object of user name -> user")
    unknown = sorted(set(data) - {"version", "users"})
    if unknown:
        raise QuendalError(f"{where}: unknown key {unknown[0]!r}")
    out = {}
    for name, item in users.items():
        out[name] = _user(name, item, f"{where}: user {name!r}")
    return out


def _user(name, item, where):
    if not NAME.match(name):
        raise QuendalError(f"{where}: a user name is 1 to 64 letters, digits, '.', '_' or '-'")
    if not isinstance(item, dict):
        raise QuendalError(f"{where}: must be an object")
    unknown = sorted(set(item) - {"role", "password", "tokens", "created"})
    if unknown:
        raise QuendalError(f"{where}: unknown key {unknown[0]!r}")
    role = item.get("role")
    if role not in ROLES:
        raise QuendalError(f"{where}: role must be one of {', '.join(ROLES)}, not {role!r}")
    password = item.get("password")
    if password is not None:
        _password(password, f"{where}: password")
    tokens = item.get("tokens", [])
    if not isinstance(tokens, list) or not all(
            isinstance(t, dict) and _is_hex(t.get("hash"), 64) for t in tokens):
        raise QuendalError(f"{where}: tokens must be a list of {{\"hash\": 64 hexadecimal "
                           "digits}")
    return User(name, role, password, tokens, item.get("created"))


def _password(rec, where):
    if not isinstance(rec, dict) or rec.get("scheme") != "scrypt":
        raise QuendalError(f"{where}: must be an object with \"scheme\": \"scrypt\"")
    for key, (low, high) in SCRYPT_LIMITS.items():
        v = rec.get(key)
        if isinstance(v, bool) or not isinstance(v, int) or not low <= v <= high:
            raise QuendalError(f"{where}: {key} must be a whole number from {low} to {high}, "
                               f"not {v!r}")
    if rec["n"] & (rec["n"] - 1):
        raise QuendalError(f"{where}: n must be a power of 2, not {rec['n']}")
    if not _is_hex(rec.get("salt")) or len(rec["salt"]) < 16:
        raise QuendalError(f"{where}: salt must be at least 8 bytes as hexadecimal digits")
    if not _is_hex(rec.get("hash")) or not 32 <= len(rec["hash"]) <= 128:
        raise QuendalError(f"{where}: hash must be 16 to 64 bytes as hexadecimal digits")


def _is_hex(text, length=None):
    if not isinstance(text, str) or len(text) % 2 or (length and len(text) != length):
        return False
    try:
        bytes.fromhex(text)
    except ValueError:
        return False
    return True


def file_mode_warning(path):
    """A line to warn with when others may read the users file, else None."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return None
    if mode & (stat.S_IRWXG | stat.S_IRWXO):
        return (f"quendal: warning: the users file {path} is open to other users "
                f"(mode {stat.S_IMODE(mode):04o}); chmod 600 it")
    return None


def _keep_owner(fd, path, folder):
    """Written by root (quendal users under sudo), the file keeps the owner
    it had, or takes its folder's: the service's own user must still read it
    (the unit's state directory belongs to that user)."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        return
    try:
        st = os.stat(path)
    except FileNotFoundError:
        st = os.stat(folder)
    os.fchown(fd, st.st_uid, st.st_gid)


class Watched:
    """A users file the service reads again when it changes (checked at most
    once a second), so that `quendal users` takes effect without a restart.
    A file that turns bad keeps the users last read, and says why once."""

    CHECK_S = 1.0

    def __init__(self, path, clock, warn):
        self.path, self.clock, self.warn = path, clock, warn
        self.current = UsersFile.load(path)        # a bad file at the start: the start fails
        self._stamp = self._stat()
        self._checked = clock()
        self._bad = None

    def _stat(self):
        try:
            st = os.stat(self.path)
        except OSError:
            return None
        return (st.st_ino, st.st_mtime_ns, st.st_size)

    def get(self):
        now = self.clock()
        if now - self._checked >= self.CHECK_S:
            self._checked = now
            stamp = self._stat()
            if stamp != self._stamp:
                try:
                    self.current = UsersFile.load(self.path)
                    self._stamp, self._bad = stamp, None
                except QuendalError as e:
                    if str(e) != self._bad:
                        self._bad = str(e)
                        self.warn(f"quendal: {e} (keeping the users read before)")
        return self.current


# ---- quendal users ----------------------------------------------------------------------

def add_parser(sub):
    u = sub.add_parser("users", help="manage the users of quendal serve's HTTP front-end",
                       description="Add, remove and list the users who may sign in to the "
                       "service's page and API, each with a role: viewer (reads), operator "
                       "(also forces and releases), admin (also manages the service).")
    u.add_argument("--file", help=f"the users file (default: http.users of --config, else "
                   f"{FILE_NAME} in the config's workdir, else ./{FILE_NAME})")
    u.add_argument("--config", help="the service's settings file, to find the users file")
    us = u.add_subparsers(dest="users_command", required=True, metavar="ACTION")
    a = us.add_parser("add", help="add a user; prints its API token once")
    a.add_argument("name")
    a.add_argument("--role", required=True, choices=ROLES)
    a.add_argument("--password-stdin", action="store_true",
                   help="read the password from the first line of standard input (without "
                   "it: asked for on a terminal, none otherwise: the user has a token only)")
    r = us.add_parser("remove", help="remove a user (its sessions end within a second)")
    r.add_argument("name")
    us.add_parser("list", help="list the users and their roles")


def users_path(args):
    from .config import file_for_command
    return file_for_command(args, "http", "users", default_path)


def main(args, out, stdin=None):
    import sys
    path = users_path(args)
    stdin = stdin or sys.stdin
    if args.users_command == "list":
        f = UsersFile.load(path, missing_ok=False)
        for name, u in sorted(f.users.items()):
            how = ", ".join(w for w, on in (("password", u.password is not None),
                                            (f"{len(u.tokens)} token(s)", True)) if on)
            print(f"{name:24} {u.role:9} {how}", file=out)
        return 0
    f = UsersFile.load(path)
    if args.users_command == "remove":
        f.remove(args.name)
        f.save()
        print(f"removed {args.name} from {path}", file=out)
        return 0
    password = _read_password(args, stdin)
    token = f.add(args.name, args.role, password)
    f.save()
    print(f"added {args.name} ({args.role}) to {path}", file=out)
    print(f"API token (shown only now; send it as Authorization: Bearer): {token}", file=out)
    return 0


def _read_password(args, stdin):
    if args.password_stdin:
        line = stdin.readline().rstrip("\r\n")
        if not line:
            raise QuendalError("--password-stdin: standard input gave no password")
    elif stdin.isatty():
        import getpass
        line = getpass.getpass(f"password for {args.name} (empty: token only): ")
        if line and getpass.getpass("again: ") != line:
            raise QuendalError("the two passwords differ; nothing changed")
    else:
        return None
    if len(line) > MAX_PASSWORD:
        raise QuendalError(f"a password is at most {MAX_PASSWORD} characters")
    return line or None
