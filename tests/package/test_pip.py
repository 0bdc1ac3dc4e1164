"""The host as a pip package, the way the README installs it: a venv made
with --system-site-packages from /usr/bin/python3, `pip install
--no-build-isolation --no-index` of a copy of the checkout's host with the
extra "service" (satisfied by Debian's packages), the library installed into
the venv's prefix with `cmake --install --component library`.  The
installed host carries its version and rows file, finds that library
without --lib ($QUENDAL_LIB and --lib still win), and the Python example
runs the road of one event with it."""

import os
import shutil
import unittest

import packageenv as env
from packageenv import LIBDIR, VERSION


def copy_sources(dest):
    """What building the host needs of the checkout: host/, the project's
    CMakeLists.txt (the version) and the rows file."""
    os.makedirs(os.path.join(dest, "debugger"))
    shutil.copy(os.path.join(env.SOURCE, "CMakeLists.txt"), dest)
    shutil.copy(os.path.join(env.SOURCE, "debugger", "debug_rows.inc"),
                os.path.join(dest, "debugger"))
    shutil.copytree(os.path.join(env.SOURCE, "host"), os.path.join(dest, "host"),
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))


class PipPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = env.scratch(cls, "pip")
        cls.src = os.path.join(cls.dir, "src")
        copy_sources(cls.src)
        cls.venv = os.path.join(cls.dir, "venv")
        env.run([env.PYTHON, "-m", "venv", "--system-site-packages", cls.venv])
        cls.pip = env.run([os.path.join(cls.venv, "bin", "pip"), "install",
                           "--no-build-isolation", "--no-index",
                           os.path.join(cls.src, "host") + "[service]"], timeout=240)
        env.install(cls.venv, component="library")
        cls.python = os.path.join(cls.venv, "bin", "python")
        cls.quendal = os.path.join(cls.venv, "bin", "quendal")
        cls.lib = os.path.join(cls.venv, LIBDIR, "quendal", "Quendal.so")
        site = env.run([cls.python, "-c", "import quendal, os; "
                        "print(os.path.dirname(quendal.__file__))"], cwd=cls.dir)
        cls.package = site.stdout.strip()

    def test_installed_into_the_venv_with_version(self):
        self.assertTrue(self.package.startswith(self.venv + os.sep), self.package)
        self.assertEqual(env.run([self.quendal, "--version"]).stdout.strip(),
                         f"quendal {VERSION}")
        p = env.run([self.python, "-c", "import quendal; print(quendal.__version__)"],
                    cwd=self.dir)
        self.assertEqual(p.stdout.strip(), VERSION)

    def test_package_data_travels_with_it(self):
        cases = ["debug_rows.inc", "_version.py", "service/serve.py", "service/config.py"]
        web = os.path.join(self.src, "host", "quendal", "service", "http", "web")
        modules = sorted(f"js/{n}" for n in os.listdir(os.path.join(web, "js"))
                         if n.endswith(".js"))
        self.assertTrue(modules, "the page's modules in web/js/")
        for name in ("index.html", "app.js", "style.css", *modules,
                     "node_modules/uplot/dist/uPlot.iife.min.js"):
            if os.path.isfile(os.path.join(web, name)):     # what the page has today
                cases.append(f"service/http/web/{name}")
        for rel in cases:
            with self.subTest(rel):
                self.assertTrue(os.path.isfile(os.path.join(self.package, rel)), rel)
        with open(os.path.join(self.package, "debug_rows.inc"), encoding="utf-8") as a, \
                open(os.path.join(env.SOURCE, "debugger", "debug_rows.inc"),
                     encoding="utf-8") as b:
            self.assertEqual(a.read(), b.read())

    def test_service_extra_is_met_by_debians_packages(self):
        self.assertNotIn("ERROR", self.pip.stdout + self.pip.stderr)
        env.run([self.python, "-c", "import quendal.service.serve, aiohttp, pymodbus, paho, "
                 "prometheus_client, serial, serial_asyncio, google.protobuf"], cwd=self.dir)

    def test_library_chosen_by_flag_environment_or_install(self):
        alt = {}
        for name in ("env", "flag"):
            alt[name] = os.path.join(self.dir, f"alt-{name}", "Quendal.so")
            os.makedirs(os.path.dirname(alt[name]))
            shutil.copy(os.path.join(env.BUILD, "Quendal.so"), alt[name])
        cases = [
            ("installed", [], {}, self.lib),
            ("environment", [], {"QUENDAL_LIB": alt["env"]}, alt["env"]),
            ("flag over environment", ["--lib", alt["flag"]], {"QUENDAL_LIB": alt["env"]},
             alt["flag"]),
        ]
        for name, args, extra, want in cases:
            with self.subTest(name):
                p = env.run([self.quendal, "run", "--seconds", "0", "--quiet",
                             "--workdir", os.path.join(self.dir, "w-" + name.replace(" ", "-")),
                             *args], env=env.clean_env(**extra), cwd=self.dir, timeout=60)
                self.assertTrue(p.stdout.startswith(f"quendal: {want}, "), p.stdout)
        # The collector installed beside the library (--component library).
        self.assertNotIn("read in Python", env.run(
            [self.quendal, "run", "--seconds", "0.2", "--quiet", "--workdir",
             os.path.join(self.dir, "w-collector")], env=env.clean_env(), cwd=self.dir,
            timeout=60).stdout)

    def test_rows_without_a_checkout(self):
        p = env.run([self.quendal, "rows"], cwd=self.dir)
        lines = p.stdout.splitlines()
        self.assertEqual(len(lines), env.ROWS)
        self.assertEqual(lines[0].split(), ["0", "WORD", "OUT_1"])

    def test_python_example_runs_the_road(self):
        p = env.run([self.python, os.path.join(env.SOURCE, "examples", "python-host",
                                               "python_host.py")], cwd=self.dir, timeout=60)
        self.assertIn(f"python_host: quendal {VERSION}, {self.lib}, period 1 ms", p.stdout)
        high = env.example_high_for(p.stdout)
        self.assertIsNotNone(high, p.stdout)
        self.assertGreaterEqual(high, env.HIGH_MIN_S, p.stdout)
        self.assertLessEqual(high, env.HIGH_MAX_S, p.stdout)


if __name__ == "__main__":
    unittest.main()
