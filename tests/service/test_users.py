"""The users file and the two commands that read the service's records:
`quendal users` (add, remove, list; the file written whole, mode 0600; each
bad form of the file one clear line) and `quendal audit` (the trail read
read-only, filtered, newest first)."""

import hashlib
import json
import os
import stat
import subprocess
import tempfile
import unittest

from quendal.service import audit, users

import serviceenv


def quendal(*args, stdin=None):
    env = dict(os.environ, PYTHONPATH=serviceenv.HOST_DIR, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([serviceenv.PYTHON, "-m", "quendal", *args], input=stdin or "",
                          capture_output=True, text=True, timeout=60, env=env)


GOOD_PASSWORD = users.hash_password("pw", params={"n": 2**10, "r": 8, "p": 1})
TOKEN = {"hash": "ab" * 32}


def user(**over):
    u = {"role": "viewer", "password": dict(GOOD_PASSWORD), "tokens": [TOKEN]}
    u.update(over)
    return u


def file_of(**users_):
    return {"version": 1, "users": users_}


# (case, file content, what the one line says)
BAD_FILES = [
    ("not JSON", "{", "not valid JSON"),
    ("not UTF-8", b"\xff\xfe", "not valid JSON"),
    ("a list", [], "must be a JSON object"),
    ("another version", {"version": 2, "users": {}}, "version must be 1, not 2"),
    ("no version", {"users": {}}, "version must be 1, not None"),
    ("users a list", {"version": 1, "users": []}, '"users" must be an object'),
    ("an unknown key", {"version": 1, "users": {}, "admins": []}, "unknown key 'admins'"),
    ("a user not an object", file_of(ann="viewer"), "user 'ann': must be an object"),
    ("a bad name", file_of(**{"an n": user()}), "user 'an n': a user name is"),
    ("an unknown role", file_of(ann=user(role="root")), "role must be one of viewer, operator, admin"),
    ("no role", file_of(ann={"tokens": []}), "role must be one of"),
    ("an unknown user key", file_of(ann=user(group="x")), "unknown key 'group'"),
    ("another hash scheme", file_of(ann=user(password={"scheme": "md5"})),
     'password: must be an object with "scheme": "scrypt"'),
    ("n not a power of 2", file_of(ann=user(password=dict(GOOD_PASSWORD, n=3000))),
     "n must be a power of 2"),
    ("n too large", file_of(ann=user(password=dict(GOOD_PASSWORD, n=2**30))),
     "n must be a whole number from 1024 to 1048576"),
    ("r not a number", file_of(ann=user(password=dict(GOOD_PASSWORD, r="8"))),
     "r must be a whole number"),
    ("a salt not hex", file_of(ann=user(password=dict(GOOD_PASSWORD, salt="zz" * 16))),
     "salt must be"),
    ("a short hash", file_of(ann=user(password=dict(GOOD_PASSWORD, hash="ab"))),
     "hash must be 16 to 64 bytes"),
    ("tokens not a list", file_of(ann=user(tokens="x")), "tokens must be a list"),
    ("a token hash too short", file_of(ann=user(tokens=[{"hash": "ab"}])), "tokens must be a list"),
]


class UsersFileForms(unittest.TestCase):
    def setUp(self):
        self._d = tempfile.TemporaryDirectory(prefix="quendal-users-")
        self.d = self._d.name
        self.path = os.path.join(self.d, "users.json")

    def tearDown(self):
        self._d.cleanup()

    def write(self, content):
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(self.path, mode) as f:
            f.write(content if isinstance(content, (str, bytes)) else json.dumps(content))

    def test_each_bad_form_is_one_clear_line(self):
        for case, content, says in BAD_FILES:
            with self.subTest(case=case):
                self.write(content)
                r = quendal("users", "--file", self.path, "list")
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertEqual(r.stdout, "")
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertTrue(lines[0].startswith(f"quendal: users file {self.path}: "),
                                lines[0])
                self.assertIn(says, lines[0])

    def test_a_good_file_reads(self):
        self.write(file_of(ann=user(role="operator")))
        f = users.UsersFile.load(self.path)
        self.assertEqual(f.users["ann"].role, "operator")
        self.assertIsNotNone(f.by_password("ann", "pw"))
        self.assertIsNone(f.by_password("ann", "pW"))
        self.assertIsNone(f.by_password("bob", "pw"))

    def test_the_service_does_not_start_on_a_bad_users_file(self):
        self.write(file_of(ann=user(role="root")))
        r = serviceenv.run_serve("--lib", serviceenv.lib_path(), "--workdir", self.d,
                                 "--http", "127.0.0.1:0")
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "")
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertIn(f"quendal: users file {self.path}: user 'ann': role must be", lines[0])


class UsersCommand(unittest.TestCase):
    def setUp(self):
        self._d = tempfile.TemporaryDirectory(prefix="quendal-users-")
        self.d = self._d.name
        self.path = os.path.join(self.d, "users.json")

    def tearDown(self):
        self._d.cleanup()

    def users(self, *args, stdin=None):
        return quendal("users", "--file", self.path, *args, stdin=stdin)

    def test_add_list_remove(self):
        r = self.users("add", "ann", "--role", "operator", "--password-stdin", stdin="s3cret\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        token = r.stdout.splitlines()[-1].rsplit(" ", 1)[1]
        self.assertTrue(token.startswith(users.TOKEN_PREFIX))
        r = self.users("add", "bob", "--role", "viewer")              # no terminal: token only
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(self.d)), ["users.json"])  # no temporary left
        text = open(self.path).read()
        self.assertNotIn(token, text)                                 # stored hashed only
        self.assertNotIn("s3cret", text)
        f = users.UsersFile.load(self.path)
        self.assertEqual(f.by_token(token).name, "ann")
        self.assertIsNone(f.by_token(token + "x"))
        self.assertEqual(f.by_password("ann", "s3cret").role, "operator")
        self.assertIsNone(f.users["bob"].password)
        self.assertIsNone(f.by_password("bob", ""))
        salt = f.users["ann"].password["salt"]
        r = self.users("list")
        self.assertEqual([l.split()[:2] for l in r.stdout.splitlines()],
                         [["ann", "operator"], ["bob", "viewer"]])
        r = self.users("remove", "ann")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("ann", users.UsersFile.load(self.path).users)
        r = self.users("add", "ann", "--role", "admin", "--password-stdin", stdin="s3cret\n")
        self.assertNotEqual(users.UsersFile.load(self.path).users["ann"].password["salt"], salt)

    def test_refusals(self):
        self.users("add", "ann", "--role", "viewer")
        for args, stdin, says in (
                (("add", "ann", "--role", "admin"), None, "user ann exists"),
                (("add", "-x", "--role", "admin"), None, None),
                (("add", "a/b", "--role", "admin"), None, "a user name is 1 to 64"),
                (("add", "cy", "--role", "admin", "--password-stdin"), "\n", "gave no password"),
                (("remove", "zed"), None, "no user zed"),
                (("add", "cy", "--role", "root"), None, None)):
            with self.subTest(args=args):
                before = open(self.path).read()
                r = self.users(*args, stdin=stdin)
                self.assertNotEqual(r.returncode, 0)
                if says:
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertIn(says, r.stderr)
                self.assertEqual(open(self.path).read(), before)       # nothing changed
        r = quendal("users", "--file", os.path.join(self.d, "none.json"), "list")
        self.assertEqual((r.returncode, r.stderr.strip()),
                         (1, f"quendal: users file {self.d}/none.json: no such file"))

    def test_the_config_names_the_file(self):
        conf = os.path.join(self.d, "quendal.toml")
        with open(conf, "w") as f:
            f.write('[http]\nusers = "etc/people.json"\n')
        os.makedirs(os.path.join(self.d, "etc"))
        r = quendal("users", "--config", conf, "add", "ann", "--role", "viewer")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("ann", users.UsersFile.load(os.path.join(self.d, "etc", "people.json")).users)


class AuditCommand(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._d = tempfile.TemporaryDirectory(prefix="quendal-audit-cli-")
        cls.path = os.path.join(cls._d.name, "audit.sqlite")
        log = audit.AuditLog(cls.path)
        log.start()
        t0 = 1_700_000_000 * 10**9
        log.record("service", "start", "ok", tick=0, time_ns=t0, detail="quendal")
        log.record("ann", "force", "applied", path="IN_1", before=None, after="5",
                   layer="operator", tick=10, time_ns=t0 + 10**9)
        log.record("modbus 127.0.0.1:5000", "write", "applied", path="IN_2", before="1",
                   after="2", layer="field", tick=20, time_ns=t0 + 2 * 10**9)
        log.record("ann", "release", "applied", path="IN_1", before="5", after=None,
                   layer="operator", tick=30, time_ns=t0 + 3 * 10**9)
        log.close()
        with open(cls.path, "rb") as f:
            cls.digest = hashlib.sha256(f.read()).hexdigest()

    @classmethod
    def tearDownClass(cls):
        cls._d.cleanup()

    def audit(self, *args):
        r = quendal("audit", "--file", self.path, *args)
        return r

    def test_newest_first_and_filters(self):
        r = self.audit()
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 4)
        self.assertEqual(lines[0], "2023-11-14T22:13:23.000Z tick 30  ann  release IN_1 5 -> -  "
                                   "applied")
        self.assertIn("modbus 127.0.0.1:5000  write IN_2 1 -> 2  applied", lines[1])
        self.assertIn("service  start  ok (quendal)", lines[3])
        for args, ticks in ((("--path", "IN_1"), [30, 10]), (("--who", "ann"), [30, 10]),
                            (("--since", "2023-11-14T22:13:22Z"), [30, 20]),
                            (("--since", "2023-11-14T22:13:21Z", "--until",
                              "2023-11-14T22:13:23Z"), [20, 10]),
                            (("--limit", "1"), [30]), (("--who", "nobody"), [])):
            with self.subTest(args=args):
                r = self.audit("--json", *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([json.loads(l)["tick"] for l in r.stdout.splitlines()], ticks)

    def test_reading_changes_nothing(self):
        self.audit()
        with open(self.path, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), self.digest)

    def test_refusals(self):
        for args, says in ((("--since", "yesterday"), "--since must be an ISO 8601 time"),
                           (("--limit", "0"), "--limit must be from 1")):
            with self.subTest(args=args):
                r = self.audit(*args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(len(r.stderr.splitlines()), 1)
                self.assertIn(says, r.stderr)
        r = quendal("audit", "--file", self.path + ".none")
        self.assertEqual((r.returncode, r.stderr.strip()),
                         (1, f"quendal: no audit database at {self.path}.none"))
        bad = os.path.join(self._d.name, "not.sqlite")
        with open(bad, "w") as f:
            f.write("this is no database " * 100)
        serviceenv.damaged_audit_db(damaged := os.path.join(self._d.name, "damaged.sqlite"))
        for path, says in ((bad, "file is not a database"),
                           (damaged, "malformed database schema (audit\\xbbpath)")):
            with self.subTest(path=path):
                r = quendal("audit", "--file", path)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.strip(),
                                 f"quendal: cannot read the audit database {path}: {says}")


if __name__ == "__main__":
    unittest.main()
