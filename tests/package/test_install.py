"""`cmake --install` into a scratch prefix: the files land where users and
hosts look for them, the CMake package and quendal.pc name that prefix and
the version, the C example builds against it both ways and runs the road of
one event, and the installed quendal command runs from the prefix alone."""

import os
import unittest

import packageenv as env
from packageenv import LIBDIR, VERSION


class InstallTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = env.scratch(cls, "install")
        cls.prefix = os.path.join(cls.dir, "prefix")
        env.install(cls.prefix)
        cls.lib = os.path.join(cls.prefix, LIBDIR, "quendal", "Quendal.so")

    def path(self, rel):
        return os.path.join(self.prefix, rel)

    def test_files_where_users_look(self):
        cases = [
            (f"{LIBDIR}/quendal/Quendal.so", "the library, loaded by path"),
            (f"{LIBDIR}/quendal/debug_rows.inc", "the rows file beside it"),
            (f"{LIBDIR}/quendal/quendal_collector.so", "the host's native collector beside it"),
            ("include/quendal.h", "the header"),
            (f"{LIBDIR}/cmake/Quendal/QuendalConfig.cmake", "the CMake package"),
            (f"{LIBDIR}/cmake/Quendal/QuendalConfigVersion.cmake", "its version file"),
            (f"{LIBDIR}/pkgconfig/quendal.pc", "pkg-config's file"),
            ("bin/quendal", "the command"),
            ("lib/python3/dist-packages/quendal/_version.py", "the host's version"),
            ("lib/python3/dist-packages/quendal/service/serve.py", "the service"),
            ("etc/quendal/quendal.toml", "the service's settings"),
            ("lib/systemd/system/quendal.service", "the unit"),
        ]
        for rel, what in cases:
            with self.subTest(what):
                self.assertTrue(os.path.isfile(self.path(rel)), rel)
        self.assertTrue(os.access(self.path("bin/quendal"), os.X_OK))

    def test_files_that_name_the_prefix_name_this_one(self):
        # Written at install time: --prefix, not the configured prefix.
        cases = [
            (f"{LIBDIR}/pkgconfig/quendal.pc", f"prefix={self.prefix}\n"),
            ("etc/quendal/quendal.toml", f"{self.prefix}/{LIBDIR}/quendal/Quendal.so"),
            ("lib/systemd/system/quendal.service",
             f"ExecStart={self.prefix}/bin/quendal serve --config "
             f"{self.prefix}/etc/quendal/quendal.toml\n"),
            ("lib/python3/dist-packages/quendal/_version.py", f'VERSION = "{VERSION}"'),
        ]
        for rel, text in cases:
            with self.subTest(rel):
                with open(self.path(rel), encoding="utf-8") as f:
                    self.assertIn(text, f.read())

    # ---- pkg-config ------------------------------------------------------------------

    def pkg_config(self, *args, check=True):
        env.need(self, "pkg-config")
        pcdir = self.path(f"{LIBDIR}/pkgconfig")
        return env.run(["pkg-config", *args, "quendal"], check=check,
                       env=env.clean_env(PKG_CONFIG_PATH=pcdir))

    def test_pkg_config_describes_the_install(self):
        cases = [
            (["--modversion"], VERSION),
            (["--variable=library"], self.lib),
            (["--variable=rowsfile"], self.path(f"{LIBDIR}/quendal/debug_rows.inc")),
            (["--cflags"], f"-I{self.path('include')}"),
        ]
        for args, want in cases:
            with self.subTest(args[0]):
                self.assertEqual(self.pkg_config(*args).stdout.strip(), want)
        for arg, ok in ((f"--atleast-version={VERSION}", True), ("--atleast-version=99", False)):
            with self.subTest(arg):
                self.assertEqual(self.pkg_config(arg, check=False).returncode == 0, ok)

    def test_c_example_built_with_pkg_config_runs_the_road(self):
        flags = self.pkg_config("--cflags").stdout.split()
        libs = self.pkg_config("--libs").stdout.split()
        library = self.pkg_config("--variable=library").stdout.strip()
        rows = self.pkg_config("--variable=rowsfile").stdout.strip()
        exe = os.path.join(self.dir, "c_host_pc")
        env.run([env.CC, "-std=c11", "-Wall", "-Wextra", "-pedantic", "-Werror", *flags,
                 f'-DQUENDAL_LIBRARY="{library}"', f'-DQUENDAL_ROWS_FILE="{rows}"',
                 os.path.join(env.SOURCE, "examples", "c-host", "c_host.c"), *libs, "-o", exe])
        self.check_c_road(exe)

    # ---- the CMake package -----------------------------------------------------------

    def cmake_project(self, name, body):
        src = os.path.join(self.dir, name)
        os.makedirs(src, exist_ok=True)
        with open(os.path.join(src, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write("cmake_minimum_required(VERSION 3.20)\nproject(probe LANGUAGES C)\n" + body)
        return env.run([env.CMAKE, "-S", src, "-B", os.path.join(src, "build"),
                        "-G", env.GENERATOR, f"-DCMAKE_PREFIX_PATH={self.prefix}"], check=False)

    def test_find_package_gives_target_variables_and_version_check(self):
        p = self.cmake_project("probe", "find_package(Quendal REQUIRED)\n"
                               'message(STATUS "LIB=${Quendal_LIBRARY}")\n'
                               'message(STATUS "ROWS=${Quendal_ROWS_FILE}")\n'
                               'message(STATUS "VERSION=${Quendal_VERSION}")\n'
                               "get_target_property(inc Quendal::Quendal "
                               "INTERFACE_INCLUDE_DIRECTORIES)\n"
                               'message(STATUS "INCLUDE=${inc}")\n')
        self.assertEqual(p.returncode, 0, p.stderr)
        for line in (f"LIB={self.lib}", f"ROWS={self.path(LIBDIR)}/quendal/debug_rows.inc",
                     f"VERSION={VERSION}", f"INCLUDE={self.path('include')}"):
            self.assertIn(f"-- {line}\n", p.stdout)
        major = int(VERSION.split(".")[0])
        cases = [(VERSION, True), (f"{major}.0", True), (f"{major + 1}.0", False)]
        for want, ok in cases:
            with self.subTest(want=want):
                p = self.cmake_project(f"probe-{want}", f"find_package(Quendal {want} REQUIRED)\n")
                self.assertEqual(p.returncode == 0, ok, p.stdout + p.stderr)

    def test_a_host_can_link_the_target(self):
        # Linked rather than loaded: the target carries the header and the
        # library, and the program finds the library when it runs.
        src = os.path.join(self.dir, "link")
        os.makedirs(src)
        with open(os.path.join(src, "main.c"), "w", encoding="utf-8") as f:
            f.write('#include "quendal.h"\n'
                    'int main(void) { return GenerateCRC32Sum("123456789", 9, 0) != '
                    '0xCBF43926u; }\n')
        p = self.cmake_project("link", "find_package(Quendal REQUIRED)\n"
                               "add_executable(linked main.c)\n"
                               "target_link_libraries(linked PRIVATE Quendal::Quendal)\n")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        env.run([env.CMAKE, "--build", os.path.join(src, "build")])
        exe = os.path.join(src, "build", "linked")
        env.run([exe])
        env.need(self, "readelf")
        self.assertIn("[Quendal.so]", env.run(["readelf", "-d", exe]).stdout)

    def test_c_example_built_with_find_package_runs_the_road(self):
        build = os.path.join(self.dir, "c-host")
        env.run([env.CMAKE, "-S", os.path.join(env.SOURCE, "examples", "c-host"), "-B", build,
                 "-G", env.GENERATOR, f"-DCMAKE_PREFIX_PATH={self.prefix}",
                 f"-DCMAKE_C_COMPILER={env.CC}", "-DCMAKE_C_FLAGS=-Werror"])
        env.run([env.CMAKE, "--build", build])
        self.check_c_road(os.path.join(build, "c_host"))

    def check_c_road(self, exe):
        work = os.path.join(self.dir, "work-" + os.path.basename(exe))
        os.makedirs(work)
        p = env.run([exe], cwd=work, timeout=60)
        self.assertIn(f"c_host: {self.lib}, period 1 ms", p.stdout)
        high = env.example_high_for(p.stdout)
        self.assertIsNotNone(high, p.stdout)
        self.assertGreaterEqual(high, env.HIGH_MIN_S, p.stdout)
        self.assertLessEqual(high, env.HIGH_MAX_S, p.stdout)
        self.assertTrue(os.path.isfile(os.path.join(work, "retain_buffer_file")))

    def test_c_example_given_a_wrong_library_fails_cleanly(self):
        exe = os.path.join(self.dir, "c-host-bad", "c_host")
        env.run([env.CMAKE, "-S", os.path.join(env.SOURCE, "examples", "c-host"), "-B",
                 os.path.dirname(exe), "-G", env.GENERATOR,
                 f"-DCMAKE_PREFIX_PATH={self.prefix}", f"-DCMAKE_C_COMPILER={env.CC}"])
        env.run([env.CMAKE, "--build", os.path.dirname(exe)])
        cases = [(os.path.join(self.dir, "missing.so"), "cannot load"),
                 (self.path(f"{LIBDIR}/quendal/debug_rows.inc"), "cannot load")]
        for lib, text in cases:
            with self.subTest(lib):
                p = env.run([exe, lib], cwd=self.dir, check=False, timeout=30)
                self.assertEqual(p.returncode, 2)
                self.assertIn(text, p.stderr)

    # ---- the installed command --------------------------------------------------------

    def test_installed_command_runs_from_the_prefix_alone(self):
        q = self.path("bin/quendal")
        self.assertEqual(env.run([q, "--version"]).stdout.strip(), f"quendal {VERSION}")
        rows = env.run([q, "rows"], cwd=self.dir).stdout.splitlines()
        self.assertEqual(len(rows), env.ROWS)
        work = os.path.join(self.dir, "run")
        p = env.run([q, "run", "--period", "10ms", "--watch", "OUT_1",
                     "--force", "IN_1=40000", "--at", "0.5s", "--force", "IN_1=100",
                     "--seconds", "3.5", "--workdir", work], cwd=self.dir, timeout=60)
        self.assertTrue(p.stdout.startswith(f"quendal: {self.lib}, period 10 ms"), p.stdout)
        self.assertNotIn("read in Python", p.stdout)     # the installed collector was found
        high = env.run_high_for(p.stdout, 0.4)
        self.assertIsNotNone(high, p.stdout)
        self.assertGreaterEqual(high, env.HIGH_MIN_S, p.stdout)
        self.assertLessEqual(high, env.HIGH_MAX_S, p.stdout)


if __name__ == "__main__":
    unittest.main()
