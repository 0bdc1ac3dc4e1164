"""The operator page in a real browser: headless Chromium driven by Selenium
against `quendal serve --http 127.0.0.1:0` on the real library.  The page
is used as an operator uses it (typing, clicking, reading what it shows);
the API is asked directly only to learn what the page ought to show.  A
screenshot of the page after the road of one event goes to out/page.png."""

import contextlib
import ctypes
import importlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import serviceenv

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WEB = os.path.join(serviceenv.SOURCE, "host", "quendal", "service", "http", "web")
UPLOT = os.path.join(WEB, "node_modules", "uplot", "dist", "uPlot.iife.min.js")
SHOT = os.path.join(serviceenv.SOURCE, "out", "page.png")
WAIT_S = 10                 # for anything the page shows within a few polls
PERIOD_S = 0.001            # the services below run at 1 ms


def missing():
    """What this machine lacks for the test, as the line that fixes it."""
    try:
        importlib.import_module("selenium.webdriver")
    except ImportError:
        return "install python3-selenium"
    if not os.path.exists(CHROMIUM):
        return "install chromium"
    if not os.path.exists(CHROMEDRIVER):
        return "install chromium-driver"
    if not os.path.exists(UPLOT):
        return "run scripts/web-deps.sh (puts uPlot into the page's folder)"
    return None


def _die_with_parent():
    """In chromedriver: SIGTERM when the test process dies, even by SIGKILL."""
    ctypes.CDLL(None).prctl(1, 15)          # PR_SET_PDEATHSIG, SIGTERM


# Chromium outlives a chromedriver that dies; this watcher ends the whole
# process group of the driver once the test process is gone, however it went.
WATCHDOG = """
import os, signal, sys, time
parent, group = int(sys.argv[1]), int(sys.argv[2])
while os.getppid() == parent:
    time.sleep(0.2)
try:
    os.killpg(group, signal.SIGKILL)
except ProcessLookupError:
    pass
"""


class Browser:
    """One headless Chromium with a fresh profile, and its driver; quit()
    ends both and whatever they started (they share a process group)."""

    def __init__(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        self.profile = tempfile.mkdtemp(prefix="quendal-chromium-")
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--window-size=1600,1000",
                    f"--user-data-dir={self.profile}"):
            opts.add_argument(arg)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            opts.add_argument("--no-sandbox")
        self.service = Service(CHROMEDRIVER, popen_kw={"start_new_session": True,
                                                       "preexec_fn": _die_with_parent})
        self.driver = webdriver.Chrome(service=self.service, options=opts)
        self.watchdog = subprocess.Popen(
            [sys.executable, "-c", WATCHDOG, str(os.getpid()), str(self.service.process.pid)],
            start_new_session=True)
        self.driver.set_page_load_timeout(30)
        self.driver.set_script_timeout(10)

    def quit(self):
        pid = self.service.process.pid if self.service.process else None
        with contextlib.suppress(Exception):
            self.driver.quit()
        if pid:
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.killpg(pid, signal.SIGKILL)
        self.watchdog.kill()
        self.watchdog.wait(5)
        shutil.rmtree(self.profile, ignore_errors=True)


def setUpModule():
    global BROWSER
    why = missing()
    if why:
        if os.environ.get("CI"):
            raise AssertionError(f"the page test cannot run: {why}")
        raise unittest.SkipTest(why)
    BROWSER = Browser()
    unittest.addModuleCleanup(BROWSER.quit)


class PageCase(unittest.TestCase):
    """A service of the class's own, and the page opened on it."""

    @classmethod
    def setUpClass(cls):
        cls.served = cls.enterClassContext(serviceenv.serve("--http", "127.0.0.1:0",
                                                            period="1ms"))
        host, port, rest = cls.served.listeners["http"]
        cls.base = f"http://{host}:{port}"
        cls.token = rest.split("token=", 1)[1]
        cls.d = BROWSER.driver

    # -- the API, asked directly to know what the page should show

    def api(self, path, body=None):
        req = urllib.request.Request(self.base + path,
                                     headers={"Authorization": f"Bearer {self.token}"})
        if body is not None:
            req.data = json.dumps(body).encode()
            req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.load(r)

    # -- the page

    def open(self):
        self.d.get(f"{self.base}/?token={self.token}")
        self.wait(lambda: self.js("return document.body.dataset.ready === 'true'"
                                  " && document.querySelectorAll('#rows-body tr').length"))

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def wait(self, pred, timeout=WAIT_S, what="the page to show it"):
        """pred()'s first true value.  An element found in a document the
        page replaced meanwhile (a reload, as signing out does) is looked
        for again in the new one."""
        from selenium.common.exceptions import StaleElementReferenceException
        end = time.monotonic() + timeout
        while True:
            try:
                got = pred()
            except StaleElementReferenceException:
                got = None
            if got:
                return got
            if time.monotonic() > end:
                self.fail(f"waited {timeout} s for {what}")
            time.sleep(0.02)

    def row(self, path):
        from selenium.webdriver.common.by import By
        return self.d.find_element(By.CSS_SELECTOR, f'#rows-body tr[data-path="{path}"]')

    def shown(self, path):
        """The value the table shows for a row, as JSON had it."""
        text = self.js("const e = document.querySelector(arguments[0]);"
                       "return e ? e.dataset.value : null;",
                       f'#rows-body tr[data-path="{path}"] .value')
        return None if text is None else json.loads(text)

    def force_with_editor(self, path, text):
        from selenium.webdriver.common.by import By
        row = self.row(path)
        box = row.find_element(By.CSS_SELECTOR, "input.force-value")
        box.clear()
        box.send_keys(text)
        row.find_element(By.CSS_SELECTOR, "button.force").click()

    def error_of(self, path):
        from selenium.webdriver.common.by import By
        return self.row(path).find_element(By.CSS_SELECTOR, ".error").text

    def trend(self):
        return self.js("return window.quendalTrend.data()")


def edges(ticks, values):
    """(tick, value) at each change of a trend series (None skipped)."""
    out, prev = [], None
    for t, v in zip(ticks, values):
        if v is not None and v != prev:
            out.append((t, v))
            prev = v
    return out


def held_s(data, t_on, t_off):
    """Seconds between two ticks of the trend, by the cycles' time stamps
    (a cycle the timer dropped under load shortens the tick count, not
    this)."""
    stamp = dict(zip(data["ticks"], data["stamps"]))
    return (stamp[t_off] - stamp[t_on]) / 1e9


class StartupPulseTest(PageCase):
    """A fresh working directory has no retain file, so both outputs give
    their start-up pulse; the page opened seconds later still shows it,
    from the history the trend loads first."""

    def test_the_start_up_pulse_is_in_the_trend(self):
        self.open()
        self.wait(lambda: self.trend()["head"] is not None)
        # The pulse lasts 2 s from the first cycle: wait until it is over
        # so the whole of it is in the data.
        status = self.api("/api/status")
        first_tick = status["tick"] - status["cycles_run"] + 1
        end = time.monotonic() + WAIT_S
        while self.api("/api/values?paths=OUT_1")["values"]["OUT_1"] != 0:
            self.assertLess(time.monotonic(), end, "OUT_1 never went back to 0")
            time.sleep(0.1)
        self.wait(lambda: edges(self.trend()["ticks"], self.trend()["series"]["OUT_1"])[-1][1] == 0,
                  what="the end of the pulse in the trend")
        data = self.trend()
        self.assertEqual(data["paths"][:4], ["OUT_1", "OUT_2", "IN_1", "IDLE"])
        for out in ("OUT_1", "OUT_2"):
            e = edges(data["ticks"], data["series"][out])
            self.assertGreaterEqual(len(e), 2, f"{out}: {e}")
            rise = next(i for i, (_, v) in enumerate(e) if v == 65535)
            (t_on, _), (t_off, v_off) = e[rise], e[rise + 1]
            self.assertEqual(v_off, 0, f"{out}: {e}")
            # (a first cycle the collector missed puts the rise on the next)
            self.assertLessEqual(t_on - first_tick, 5 + status["cycles_missed"],
                                 f"{out} rose at tick {t_on}, not in the first cycles "
                                 f"(the first was {first_tick}, "
                                 f"{status['cycles_missed']} cycles missed)")
            self.assertTrue(1.95 <= held_s(data, t_on, t_off) <= 2.2,
                            f"{out} was 65535 for {held_s(data, t_on, t_off)} s")
            self.assertGreater(t_off - t_on, 0.5 / PERIOD_S, "cycles in the pulse")


class PageTest(PageCase):

    def setUp(self):
        self.open()

    def tearDown(self):
        self.api("/api/release-all", {})
        # The rows trended are kept in the browser's storage for the next
        # page of the same service: each test starts from the default ones.
        self.js("localStorage.removeItem('quendal.trend')")
        # Script errors and loads the page's security policy refused, in the
        # test just run (refused requests the tests make are answers, not
        # faults: the browser logs those as network errors).
        errors = [e["message"] for e in self.d.get_log("browser")
                  if e["level"] == "SEVERE" and e.get("source") != "network"]
        self.assertEqual(errors, [])

    def test_header_shows_the_run(self):
        status = self.api("/api/status")
        self.wait(lambda: self.d.find_element("id", "run-state").text == "running")
        self.assertEqual(self.d.find_element("id", "period").text, "1 ms")
        self.assertEqual(self.d.find_element("id", "plc-id").text, "PLC 0A1B")
        t1 = int(self.wait(lambda: self.d.find_element("id", "tick").text.isdigit()
                           and self.d.find_element("id", "tick").text))
        self.wait(lambda: int(self.d.find_element("id", "tick").text) > t1 + 100,
                  what="the tick to advance")
        self.assertTrue(self.d.find_element("id", "late-cycles").text.isdigit())
        want = {"valid": "valid", "missing": "none yet"}.get(status["retain"]["state"],
                                                            status["retain"]["state"])
        self.assertEqual(self.d.find_element("id", "retain-state").text, want)
        self.wait(lambda: self.d.find_element("id", "conn-state").text == "live",
                  what="the live connection")

    def test_the_token_leaves_the_address_bar_and_stays_out_of_scripts(self):
        self.assertNotIn("token", self.d.current_url)
        self.assertNotIn(self.token, self.js("return document.cookie"))
        # the page's own requests still get through on the cookie
        self.assertEqual(self.js("return fetch('/api/status').then(r => r.status)"), 200)

    def test_the_table_has_every_row_and_filters(self):
        rows = self.api("/api/rows")["rows"]
        paths = self.js("return [...document.querySelectorAll('#rows-body tr')]"
                        ".map(t => t.dataset.path)")
        self.assertEqual(paths, [r["path"] for r in rows])
        self.assertEqual(len(paths), 69)
        self.wait(lambda: self.shown("TOF0.PT") is not None)
        self.assertEqual(self.row("TOF0.PT").find_element("css selector", ".value").text, "T#2s")
        visible = "return [...document.querySelectorAll('#rows-body tr')]" \
                  ".filter(t => !t.hidden).map(t => t.dataset.path)"
        box = self.d.find_element("id", "filter")
        for text, want in [("TOF0.", [r["path"] for r in rows if "TOF0." in r["path"]]),
                           ("time", [r["path"] for r in rows if r["type"] == "TIME"]),
                           ("no such row", [])]:
            box.clear()
            box.send_keys(text)
            self.assertTrue(want or text == "no such row")
            self.assertEqual(self.js(visible), want, text)
        box.clear()
        box.send_keys(" ")
        self.assertEqual(len(self.js(visible)), 69)
        # forced only: the rows the operator holds, and no other
        self.api("/api/force", {"path": "IN_2", "value": 3})
        self.d.find_element("id", "filter-forced").click()
        self.wait(lambda: self.js(visible) == ["IN_2"], what="only the forced row")
        self.api("/api/release", {"path": "IN_2"})
        self.wait(lambda: self.js(visible) == [], what="no forced row")

    def test_the_road_of_one_event(self):
        """IN_1 forced to 40000 then to 100 with the page's editor: OUT_1 is
        65535 on the page and back to 0 about 2 s later, and the trend has
        the whole road cycle by cycle, the edge detector's pulse of a single
        cycle included."""
        # the service's start-up pulse over first (2 s from its first cycle)
        self.wait(lambda: self.api("/api/values?paths=OUT_1")["values"]["OUT_1"] == 0,
                  what="the start-up pulse's end")
        self.row("F_TRIG0.Q").find_element("css selector", "input.trend-pick").click()
        self.wait(lambda: "F_TRIG0.Q" in self.trend()["paths"]
                  and (self.trend()["series"]["F_TRIG0.Q"] or [None])[-1] == 0)
        self.force_with_editor("IN_1", "40000")
        self.wait(lambda: self.shown("IN_1") == 40000)
        self.wait(lambda: self.row("IN_1").get_attribute("data-forced") == "operator")
        self.assertTrue(self.row("IN_1").find_element("css selector", ".forced-mark").is_displayed())
        time.sleep(0.3)
        self.assertEqual(self.shown("OUT_1"), 0)

        missed = self.api("/api/status")["cycles_missed"]
        self.force_with_editor("IN_1", "100")
        self.wait(lambda: self.shown("OUT_1") == 65535, timeout=3)
        on = time.monotonic()
        self.wait(lambda: self.shown("OUT_1") == 0, timeout=5)
        held = time.monotonic() - on
        self.assertTrue(1.5 <= held <= 2.7, f"the page showed OUT_1 = 65535 for {held:.2f} s")
        self.assertEqual(self.shown("IN_1"), 100)

        def road():
            d = self.trend()
            out = edges(d["ticks"], d["series"]["OUT_1"])
            return out[-1][1] == 0 and len(out) >= 3 and d
        d = self.wait(road, what="the pulse's end in the trend")
        # A cycle whose snapshot the collector did not take in time (its
        # thread kept from running for a period, as on a loaded machine) is
        # in no journal and so on no chart: the next cycle collected carries
        # its changes.  The page is held to what the service recorded, and
        # to the cycle where the service says it collected every one.
        missed = self.api("/api/status")["cycles_missed"] - missed
        in1 = edges(d["ticks"], d["series"]["IN_1"])
        out1 = edges(d["ticks"], d["series"]["OUT_1"])
        self.assertEqual([v for _, v in in1[-2:]], [40000, 100], in1)
        t_low = in1[-1][0]
        (t_on, v_on), (t_off, v_off) = out1[-2:]
        self.assertEqual((v_on, v_off), (65535, 0), out1)
        q = edges(d["ticks"], d["series"]["F_TRIG0.Q"])
        recorded = self.recorded(["IN_1", "OUT_1", "F_TRIG0.Q"], in1[-2][0], t_off)
        for path, drawn in (("IN_1", in1), ("OUT_1", out1), ("F_TRIG0.Q", q)):
            self.assertEqual([e for e in drawn if in1[-2][0] <= e[0] <= t_off], recorded[path],
                             f"{path}: the trend against the service's trace")
        self.assertTrue(0 <= t_on - t_low <= 2 + missed,
                        f"OUT_1 rose {t_on - t_low} cycles after IN_1 fell to 100 "
                        f"({missed} cycles missed meanwhile)")
        pulse = [(t, v) for t, v in q if t_low <= t <= t_on + 2 + missed]
        self.assertEqual([v for _, v in pulse], [1, 0], q)
        self.assertTrue(1 <= pulse[1][0] - pulse[0][0] <= 1 + missed,
                        f"F_TRIG0.Q was TRUE for {q}, with {missed} cycles missed "
                        "while the road ran")
        self.assertTrue(1.95 <= held_s(d, t_on, t_off) <= 2.2,
                        f"OUT_1 was 65535 for {held_s(d, t_on, t_off)} s in the trend")
        self.assertGreater(t_off - t_on, 0.5 / PERIOD_S, "cycles in the pulse")

        self.point_at(t_on + (t_off - t_on) // 2)
        readout = self.d.find_element("id", "trend-readout")
        tick = int(self.wait(lambda: readout.get_attribute("data-tick")))
        self.assertTrue(t_on <= tick < t_off, f"readout at tick {tick}")
        values = self.js("return Object.fromEntries([...document.querySelectorAll("
                         "'#trend-readout .ro-item')].map(e => [e.dataset.path, "
                         "e.querySelector('.ro-value').textContent]))")
        self.assertEqual((values["OUT_1"], values["IN_1"], values["IDLE"]),
                         ("65535", "100", "FALSE"), values)
        os.makedirs(os.path.dirname(SHOT), exist_ok=True)
        self.assertTrue(self.d.save_screenshot(SHOT))

    def recorded(self, paths, first, last):
        """Per path, the (tick, value) of each change the service's trace
        holds from tick first to last, BOOLs as 0 and 1 as the trend has them."""
        t = self.api(f"/api/trace?paths={','.join(paths)}&seconds=60")
        prev = {p: t["start"]["values"][p] for p in paths}
        out = {p: [] for p in paths}
        for tick, path, value, _ in t["changes"]:
            if value != prev[path]:
                prev[path] = value
                if first <= tick <= last:
                    out[path].append((tick, int(value) if isinstance(value, bool) else value))
        return out

    def point_at(self, tick):
        """Move the mouse over the trend at a tick (its middle height)."""
        from selenium.webdriver.common.action_chains import ActionChains
        over = self.d.find_element("css selector", "#trend .u-over")
        left = self.js("return window.quendalTrend.position(arguments[0])", tick)
        self.assertIsNotNone(left, f"tick {tick} is not on the chart")
        ActionChains(self.d).move_to_element_with_offset(
            over, int(left - over.size["width"] / 2), 0).perform()

    def test_refusals_show_the_apis_error(self):
        """A value the row cannot take is refused with the API's own words
        next to the row, and the row keeps its value and its force."""
        self.force_with_editor("IN_1", "5")
        self.wait(lambda: self.shown("IN_1") == 5)
        messages = {}
        for text in ("70000", "-1", "16#1FFFF", "1.5", "banana", "TRUE"):
            self.force_with_editor("IN_1", text)
            messages[text] = self.wait(lambda: self.error_of("IN_1"),
                                       what=f"the error for {text}")
            self.assertIn("has-error", self.row("IN_1").get_attribute("class"))
            time.sleep(0.3)
            self.assertEqual(self.shown("IN_1"), 5, text)
            self.assertEqual(self.row("IN_1").get_attribute("data-forced"), "operator")
            self.force_with_editor("IN_1", "5")
            self.wait(lambda: self.error_of("IN_1") == "", what="a good value to clear it")
        for text in ("70000", "-1", "16#1FFFF"):
            self.assertIn("0 to 65535", messages[text])
        self.assertIn("out of range", messages["70000"])
        # the page shows exactly what the API says
        with self.assertRaises(urllib.error.HTTPError) as e:
            self.api("/api/force", {"path": "IN_1", "value": 70000})
        self.assertEqual(e.exception.code, 400)
        self.assertEqual(messages["70000"], json.load(e.exception)["error"])

    def test_a_bool_toggles_and_is_released(self):
        """IDLE is written by the program every cycle: forced, it holds the
        toggled value; released, the program's value is back."""
        self.wait(lambda: self.shown("IDLE") is True)
        toggle = self.row("IDLE").find_element("css selector", "button.toggle")
        self.assertEqual(toggle.get_attribute("aria-checked"), "true")
        toggle.click()
        self.wait(lambda: self.shown("IDLE") is False)
        self.assertEqual(toggle.get_attribute("aria-checked"), "false")
        self.wait(lambda: self.row("IDLE").get_attribute("data-forced") == "operator")
        self.assertIn("IDLE", self.api("/api/values")["operator"])
        time.sleep(0.5)
        self.assertIs(self.shown("IDLE"), False)
        self.row("IDLE").find_element("css selector", "button.release").click()
        self.wait(lambda: self.shown("IDLE") is True)
        self.wait(lambda: self.row("IDLE").get_attribute("data-forced") == "")
        self.assertFalse(self.row("IDLE").find_element("css selector",
                                                       ".forced-mark").is_displayed())
        self.assertNotIn("IDLE", self.api("/api/values")["operator"])

    def test_pause_holds_the_chart_not_the_data(self):
        shown = "return window.quendalTrend.shownHead()"
        self.wait(lambda: self.js(shown) is not None)
        pause = self.d.find_element("id", "trend-pause")
        pause.click()
        self.assertEqual(pause.get_attribute("aria-pressed"), "true")
        held = self.js(shown)
        head = self.trend()["head"]
        self.wait(lambda: self.trend()["head"] > head + 500, what="the data to go on")
        self.assertEqual(self.js(shown), held)
        # A row chosen while paused comes with its history, and the chart
        # built for it still ends at the held cycle (so does one built when
        # the history asked for at the page's start comes after the pause).
        self.row("TOF0.Q").find_element("css selector", "input.trend-pick").click()
        self.wait(lambda: (self.trend()["series"].get("TOF0.Q") or [None])[-1] is not None,
                  what="TOF0.Q's history")
        self.wait(lambda: self.d.find_elements("css selector",
                                               '#trend-legend .chip[data-path="TOF0.Q"]'),
                  what="TOF0.Q's chip")
        self.assertEqual(self.js(shown), held)
        self.assertGreater(self.trend()["head"], held + 500)
        pause.click()
        self.wait(lambda: self.js(shown) > held + 100, what="the chart to move again")

    def test_rows_join_and_leave_the_trend_with_their_history(self):
        """Ticking a row's box adds it with the last minute's history (the
        start-up pulse of the page's own service included); its chip's
        button takes it out again."""
        self.wait(lambda: self.trend()["head"] is not None)
        box = self.row("TOF0.Q").find_element("css selector", "input.trend-pick")
        self.assertFalse(box.is_selected())
        box.click()
        self.wait(lambda: "TOF0.Q" in self.trend()["paths"])
        # A row joins the trend before its history comes back from the trace:
        # its series is empty until then.
        self.wait(lambda: (self.trend()["series"]["TOF0.Q"] or [None])[-1] is not None,
                  what="TOF0.Q's values")
        d = self.trend()
        self.assertEqual(d["kinds"][d["paths"].index("TOF0.Q")], "bit")
        chip = self.d.find_element("css selector", '#trend-legend .chip[data-path="TOF0.Q"]')
        self.assertIn("TOF0.Q", chip.text)
        # the history agrees with the API's own trace of the same row
        trace = self.api("/api/trace?paths=TOF0.Q&seconds=60")
        want = [(t, 1 if v else 0) for t, _, v, _ in trace["changes"]]
        got = edges(d["ticks"], d["series"]["TOF0.Q"])
        self.assertTrue(want, "TOF0.Q changed in the last minute (the pulses)")
        for change in want:
            self.assertIn(change, got)
        chip.find_element("css selector", ".chip-remove").click()
        self.wait(lambda: "TOF0.Q" not in self.trend()["paths"])
        self.assertFalse(self.row("TOF0.Q").find_element(
            "css selector", "input.trend-pick").is_selected())

    def test_the_window_sets_the_time_span_shown(self):
        from selenium.webdriver.support.ui import Select
        self.wait(lambda: self.js("return window.quendalTrend.shownHead()") is not None)
        width = self.d.find_element("css selector", "#trend .u-over").size["width"]
        window = Select(self.d.find_element("id", "trend-window"))
        # one script, so the chart cannot move on between the two readings
        edges_at = "const t = window.quendalTrend, head = t.shownHead();" \
                   "return [t.position(head), t.position(head - arguments[0])]"
        for seconds in (10, 60, 20):
            window.select_by_value(str(seconds))
            right, left = self.js(edges_at, round(seconds / PERIOD_S))
            self.assertAlmostEqual(right, width, delta=2)
            self.assertAlmostEqual(left, 0, delta=2)

    def test_the_log_panel_and_its_level_filter(self):
        from selenium.webdriver.support.ui import Select
        logs = self.api("/api/logs")["logs"]
        self.assertTrue(logs, "the fresh service logs its missing retain file")
        items = "return [...document.querySelectorAll('#log-list li')]" \
                ".filter(li => !li.hidden).map(li => [Number(li.dataset.seq), " \
                "Number(li.dataset.level), li.querySelector('.log-text').textContent])"
        want = [[e["seq"], e["level"], e["text"]] for e in logs]
        self.wait(lambda: self.js(items)[:len(want)] == want, what="the log entries")
        level = Select(self.d.find_element("id", "log-level"))
        for top in range(4):
            level.select_by_value(str(top))
            got = self.js(items)
            self.assertEqual([g for g in got if g[0] < len(want) and g[1] <= top],
                             [w for w in want if w[1] <= top], top)
            self.assertTrue(all(g[1] <= top for g in got), got)
        self.assertEqual(self.js("return document.getElementById('log-empty').hidden"),
                         bool(self.js(items)))

    def viewport(self, width, height):
        """The page opened anew in a window of exactly this inner size
        (the browser's own window is put back after the test)."""
        self.d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        self.addCleanup(self.d.execute_cdp_cmd, "Emulation.clearDeviceMetricsOverride", {})
        self.open()
        self.assertEqual(self.js("return [innerWidth, innerHeight]"), [width, height])
        # the charts drawn at the size the card gives them
        self.wait(lambda: self.js("return document.querySelectorAll('#trend .uplot').length"))

    def box(self, selector):
        return self.js("const e = document.querySelector(arguments[0]), b = e.getBoundingClientRect();"
                       "return {left: b.left, top: b.top, right: b.right, bottom: b.bottom};",
                       selector)

    def test_the_page_fills_the_window_and_its_cards_scroll_inside(self):
        """On a desktop window the page is exactly as tall as the window (no
        page scrollbar), every card wholly in it, the log's bottom too; the
        rows scroll inside their card and the charts fit theirs."""
        for width, height in ((1280, 800), (1366, 768), (1920, 1080)):
            with self.subTest(size=f"{width}x{height}"):
                self.viewport(width, height)
                page = self.js("const e = document.documentElement;"
                               "return [e.scrollWidth, e.scrollHeight, e.clientWidth, e.clientHeight,"
                               " document.body.getBoundingClientRect().height]")
                self.assertEqual(page, [width, height, width, height, height])
                for card in (".rows-card", ".trend-card", ".log-card", ".audit-card"):
                    b = self.box(card)
                    self.assertTrue(b["top"] >= 0 and b["left"] >= 0 and b["right"] <= width
                                    and b["bottom"] <= height, f"{card}: {b}")
                log, log_card = self.box("#log-list"), self.box(".log-card")
                self.assertLessEqual(log["bottom"], log_card["bottom"])
                self.assertGreater(log["bottom"] - log["top"], 60, "room for the log's lines")
                wrap = self.js("const w = document.querySelector('.table-wrap');"
                               "return [w.scrollHeight, w.clientHeight]")
                self.assertGreater(wrap[0], wrap[1], "the rows scroll inside their card")
                # The charts follow their box's size from its resize
                # observer, which a loaded browser runs a frame or more after
                # the layout changed (the table and the log filling in):
                # measured until they fit, or the wait says they never did.
                last = []

                def fitted():
                    trend = self.box("#trend")
                    charts = self.js("return [...document.querySelectorAll('#trend .uplot')]"
                                     ".map(e => e.getBoundingClientRect().bottom)")
                    last[:] = [charts, trend]
                    return (trend["bottom"] - 12 < max(charts) <= trend["bottom"] + 0.5
                            and [charts, trend])
                try:
                    charts, trend = self.wait(fitted, timeout=5, what="the charts to fit their card")
                except AssertionError:
                    self.fail(f"the charts do not take the trend card's height: {last}")
                self.assertLessEqual(max(charts), trend["bottom"] + 0.5, (charts, trend))

    def test_on_a_phone_each_row_keeps_its_path_in_view_and_its_controls_in_reach(self):
        """At 420 px wide nothing needs a sideways scroll: scrolled to, every
        row shows its path and each of its controls inside the window, with
        nothing over them; a force typed there goes through."""
        width = 420
        self.viewport(width, 800)
        sideways = self.js("const w = document.querySelector('.table-wrap'),"
                           " e = document.documentElement;"
                           "return [w.scrollWidth - w.clientWidth, e.scrollWidth - e.clientWidth]")
        self.assertEqual(sideways, [0, 0])
        # One script for all rows: each scrolled into view, then measured,
        # then hit-tested at the middle of its path and of each control.
        faults = self.js("""
            const out = [], inner = document.documentElement.clientWidth;
            const inView = (b) => b.left >= 0 && b.right <= inner && b.top >= 0
                                  && b.bottom <= innerHeight && b.width > 0 && b.height > 0;
            const hits = (e, b) => {
              const at = document.elementFromPoint((b.left + b.right) / 2, (b.top + b.bottom) / 2);
              return at !== null && (at === e || e.contains(at));
            };
            for (const tr of document.querySelectorAll('#rows-body tr')) {
              tr.scrollIntoView({block: 'center'});
              const path = tr.querySelector('.c-path .path');
              const cell = tr.querySelector('.c-path').getBoundingClientRect();
              if (!inView(cell) || !hits(path, path.getBoundingClientRect()))
                out.push([tr.dataset.path, 'path', cell.left, cell.right, cell.top]);
              const controls = tr.querySelectorAll('.editor input, .editor button');
              if (controls.length < 2) out.push([tr.dataset.path, 'controls', controls.length]);
              for (const c of controls) {
                const b = c.getBoundingClientRect();
                if (!inView(b) || !hits(c, b))
                  out.push([tr.dataset.path, c.className, b.left, b.right, b.top]);
              }
            }
            return out;""")
        self.assertEqual(faults, [])
        self.force_with_editor("IN_2", "77")
        self.wait(lambda: self.shown("IN_2") == 77, what="the force made at 420 px")
        self.row("IN_2").find_element("css selector", "button.release").click()
        self.wait(lambda: self.row("IN_2").get_attribute("data-forced") == "")

    def test_without_credentials_the_page_asks_for_a_sign_in(self):
        """The page itself is open; what it shows is the form, and the API
        answers it 401.  A wrong token link is refused outright."""
        status = "return performance.getEntriesByType('navigation')[0].responseStatus"
        self.d.delete_all_cookies()
        self.d.get(f"{self.base}/")
        self.assertEqual(self.js(status), 200)
        self.wait(lambda: self.d.find_element("id", "signin").is_displayed(),
                  what="the sign-in form")
        self.assertFalse(self.d.find_element("css selector", ".grid").is_displayed())
        self.assertFalse(self.d.find_element("id", "banner").is_displayed())
        self.assertEqual(self.js("return document.querySelectorAll('#rows-body tr').length"), 0)
        self.assertEqual(self.js("return fetch('/api/status').then(r => r.status)"), 401)
        self.d.get(f"{self.base}/?token=not-{self.token}")
        self.assertEqual(self.js(status), 401)
        self.assertEqual(self.js("return document.contentType"), "application/json")
        self.assertIsNone(self.js("return document.getElementById('rows')"))

    def test_the_start_up_link_signs_in_as_admin(self):
        self.wait(lambda: self.d.find_element("id", "who").text == "start-up token (admin)",
                  what="the admin in the bar")
        self.assertTrue(self.d.find_element("id", "sign-out").is_displayed())
        self.assertTrue(self.row("IN_1").find_element("css selector", "button.force").is_displayed())
        self.force_with_editor("IN_1", "321")
        self.wait(lambda: self.audit_shows("start-up token", "force IN_1", "321"),
                  what="the force in the audit card")

    def audit_shows(self, who, what, value):
        return self.js("""
            return [...document.querySelectorAll('#audit-list .audit-entry')].some(li =>
              li.querySelector('.audit-who').textContent === arguments[0]
              && li.querySelector('.audit-what').textContent.startsWith(arguments[1])
              && li.querySelector('.audit-what').textContent.includes(arguments[2])
              && li.dataset.outcome === 'applied');""", who, what, value)


PASSWORDS = {"otto": "otto's password", "vera": "vera's password"}


class SignInTest(PageCase):
    """A service with two users of its own: an operator and a viewer, each
    signing in through the page's form."""

    @classmethod
    def setUpClass(cls):
        from quendal.service import users
        d = cls.enterClassContext(tempfile.TemporaryDirectory(prefix="quendal-page-",
                                                              dir=serviceenv.scratch_dir()))
        f = users.UsersFile(os.path.join(d, users.FILE_NAME))
        f.add("otto", "operator", PASSWORDS["otto"])
        f.add("vera", "viewer", PASSWORDS["vera"])
        f.save()
        cls.served = cls.enterClassContext(serviceenv.serve("--http", "127.0.0.1:0",
                                                            period="1ms", workdir=d))
        host, port, rest = cls.served.listeners["http"]
        cls.base = f"http://{host}:{port}"
        cls.token = rest.split("token=", 1)[1]
        cls.d = BROWSER.driver

    def tearDown(self):
        self.api("/api/release-all", {})
        errors = [e["message"] for e in self.d.get_log("browser")
                  if e["level"] == "SEVERE" and e.get("source") != "network"]
        self.assertEqual(errors, [])

    def sign_in(self, user, password):
        from selenium.webdriver.common.by import By
        self.d.delete_all_cookies()
        self.d.get(f"{self.base}/")
        self.wait(lambda: self.d.find_element("id", "signin").is_displayed(),
                  what="the sign-in form")
        box = self.d.find_element(By.ID, "signin-user")
        box.clear()
        box.send_keys(user)
        pw = self.d.find_element(By.ID, "signin-password")
        pw.clear()
        pw.send_keys(password)
        self.d.find_element(By.ID, "signin-go").click()

    def signed_in_as(self, user):
        self.sign_in(user, PASSWORDS[user])
        self.wait(lambda: self.js("return document.body.dataset.ready === 'true'"
                                  " && document.querySelectorAll('#rows-body tr').length"),
                  what=f"the page signed in as {user}")

    def visible(self, selector):
        return self.js("return [...document.querySelectorAll(arguments[0])]"
                       ".filter(e => e.getClientRects().length > 0).length", selector)

    def test_a_wrong_password_says_so_and_shows_nothing(self):
        self.sign_in("otto", "not it")
        self.wait(lambda: self.d.find_element("id", "signin-error").text
                  == "wrong user name or password", what="the refusal in the form")
        self.assertFalse(self.d.find_element("css selector", ".grid").is_displayed())
        self.assertEqual(self.js("return fetch('/api/values').then(r => r.status)"), 401)

    def test_an_operator_forces_and_the_audit_names_them(self):
        self.signed_in_as("otto")
        self.assertEqual(self.d.find_element("id", "who").text, "otto (operator)")
        self.assertGreater(self.visible("#rows-body button.force"), 0)
        self.assertTrue(self.d.find_element("id", "release-all").is_displayed())
        self.force_with_editor("IN_2", "55")
        self.wait(lambda: self.shown("IN_2") == 55, what="the force")
        self.wait(lambda: PageTest.audit_shows(self, "otto", "force IN_2", "55"),
                  what="otto's force in the audit card")
        self.row("IN_2").find_element("css selector", "button.release").click()
        self.wait(lambda: PageTest.audit_shows(self, "otto", "release IN_2", "55"),
                  what="otto's release in the audit card")
        # signing out: the form again, and the API no longer answers the page
        self.d.find_element("id", "sign-out").click()
        self.wait(lambda: self.d.find_element("id", "signin").is_displayed(),
                  what="the form after signing out")
        self.assertEqual(self.js("return fetch('/api/values').then(r => r.status)"), 401)

    def test_a_viewer_sees_everything_but_the_force_controls(self):
        self.signed_in_as("vera")
        self.assertEqual(self.d.find_element("id", "who").text, "vera (viewer)")
        self.assertEqual(self.visible("#rows-body .c-force"), 0)
        self.assertEqual(self.visible("#rows thead .c-force"), 0)
        self.assertFalse(self.d.find_element("id", "release-all").is_displayed())
        for card in (".rows-card", ".trend-card", ".log-card", ".audit-card"):
            self.assertTrue(self.d.find_element("css selector", card).is_displayed(), card)
        self.wait(lambda: self.shown("IN_1") is not None, what="the values")
        # the audit shows what others did, the sign-in first of all
        self.wait(lambda: self.js("return [...document.querySelectorAll('#audit-list li')]"
                                  ".some(li => li.dataset.action === 'sign-in' &&"
                                  " li.querySelector('.audit-who').textContent === 'vera')"),
                  what="vera's sign-in in the audit card")
        # the API refuses what the page does not offer
        got = self.js("return fetch('/api/force', {method: 'POST', body: JSON.stringify("
                      "{path: 'IN_1', value: 1}), headers: {'Content-Type': 'application/json'}})"
                      ".then(async r => [r.status, (await r.json()).error])")
        self.assertEqual(got[0], 403)
        self.assertIn("viewer", got[1])


if __name__ == "__main__":
    unittest.main()
