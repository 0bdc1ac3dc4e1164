"""The Prometheus files of packaging/prometheus/ checked by Prometheus's own
promtool: the scrape example (with its token file and a target list), the
alert rules, and their unit tests (prometheus/quendal.rules.test.yml); and
every metric the rules read is one a running service shows.  Without
promtool (Debian's prometheus) these skip, and under CI they fail."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.request

import mosquittoenv as mq
import serviceenv

PACKAGING = os.path.join(serviceenv.SOURCE, "packaging", "prometheus")
RULES = os.path.join(PACKAGING, "quendal.rules.yml")
RULES_TEST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "prometheus",
                          "quendal.rules.test.yml")
PROMTOOL = shutil.which("promtool")


def setUpModule():
    if PROMTOOL is None:
        why = "promtool is missing (Debian: prometheus)"
        if os.environ.get("CI"):
            raise AssertionError(f"the Prometheus checks cannot run: {why}")
        raise unittest.SkipTest(why)


def promtool(*args):
    return subprocess.run([PROMTOOL, *args], capture_output=True, text=True, timeout=60)


class TestPromtool(unittest.TestCase):
    def test_rules_are_valid_and_their_unit_tests_pass(self):
        for args in (("check", "rules", RULES), ("test", "rules", RULES_TEST)):
            with self.subTest(args=args[:2]):
                done = promtool(*args)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn("SUCCESS", done.stdout)

    def test_scrape_example_as_installed(self):
        """Copied as the example says, beside a token and a target list, the
        config is valid; without the token, or with a malformed target list,
        it is not (promtool reads both)."""
        with tempfile.TemporaryDirectory(prefix="quendal-prom-") as d:
            for name in ("prometheus.yml", "quendal.rules.yml"):
                shutil.copy(os.path.join(PACKAGING, name), d)
            os.mkdir(os.path.join(d, "quendal.targets"))
            targets = os.path.join(d, "quendal.targets", "plant3.json")
            shutil.copy(os.path.join(PACKAGING, "targets.example.json"), targets)
            token = os.path.join(d, "quendal.token")
            with open(token, "w") as f:
                f.write("fleet-token\n")
            config = os.path.join(d, "prometheus.yml")
            done = promtool("check", "config", config)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertNotIn("WARNING", done.stdout + done.stderr)   # the targets were found

            os.unlink(token)
            done = promtool("check", "config", config)
            self.assertNotEqual(done.returncode, 0)
            self.assertIn("quendal.token", done.stdout + done.stderr)
            with open(token, "w") as f:
                f.write("fleet-token\n")
            with open(targets, "w") as f:
                f.write('[{"targets": "plc:8080"}]')                 # not a list
            done = promtool("check", "config", config)
            self.assertNotEqual(done.returncode, 0)
            self.assertIn("SD file", done.stdout + done.stderr)


class TestRulesReadRealMetrics(unittest.TestCase):
    def test_every_metric_in_the_rules_is_on_a_services_metrics(self):
        """A service with HTTP and MQTT (its broker away: the link's figure
        shows all the same) shows every quendal_ metric the rules read."""
        with open(RULES) as f:
            wanted = set(re.findall(r"\bquendal_[a-z_]+\b", "".join(
                l for l in f if l.strip().startswith("expr:"))))
        self.assertGreaterEqual(len(wanted), 5, wanted)
        url = f"mqtt://127.0.0.1:{mq.free_port()}"      # nothing listens there
        with serviceenv.serve("--http", "127.0.0.1:0", "--mqtt", url) as s:
            host, port, rest = s.listeners["http"]
            req = urllib.request.Request(f"http://{host}:{port}/metrics", headers={
                "Authorization": f"Bearer {rest.split('token=', 1)[1]}"})
            with urllib.request.urlopen(req, timeout=5) as r:
                text = r.read().decode()
        shown = {l.split("{")[0].split()[0] for l in text.splitlines()
                 if l and not l.startswith("#")}
        self.assertEqual(wanted - shown, set(), "read by the rules, not on /metrics")


if __name__ == "__main__":
    unittest.main()
