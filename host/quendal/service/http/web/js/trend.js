// The trend card: the chosen rows (up to 8) drawn cycle by cycle with
// uPlot, numbers sharing the upper chart and each BOOL in a lane of its own
// below, logic-analyser style; the cursor reads every chosen row at one
// cycle; Pause holds the chart while the data go on.  A new choice loads the
// last minute from /api/trace, then follows the live frames from where the
// trace ended.  uPlot is the global the page's classic script defines.

/* global uPlot */

import { api } from "./api.js";
import { showBannerError } from "./bar.js";
import { $, el } from "./dom.js";
import { TIME_TYPES, formatTime, formatValue } from "./format.js";
import { state } from "./state.js";
import { KEEP_S, TrendData } from "./trend-data.js";

const MAX_ROWS = 8;
const DEFAULT_ROWS = ["OUT_1", "OUT_2", "IN_1", "IDLE"];
const COLORS = ["#2563eb", "#dc2626", "#059669", "#d97706", "#7c3aed", "#0891b2",
                "#db2777", "#4b5563"];
const AXIS = { stroke: "#64748b", ticks: { stroke: "#cbd5e1", size: 4 }, font: "11px system-ui, sans-serif" };
const LEFT = 128;                 // both charts' left axis: their plots line up
const MIN_CHART_H = 120;          // the charts' least height, in a window too short for more
const EMPTY = "Tick rows in the table to trend them.";

function periodS() { return (state.periodNs || 1e6) / 1e9; }

function kindOf(path) {
  const e = state.byPath.get(path);
  const t = e ? e.type : "";
  if (t === "BOOL") return "bit";
  if (TIME_TYPES.has(t)) return "time";
  return "num";
}

function shortName(p) {
  return p.length > 17 ? "\u2026" + p.slice(-16) : p;
}

function numRange(min, max) {
  if (min == null || max == null) return [0, 1];
  if (min === max) return min === 0 ? [0, 1] : [Math.min(0, min), max * 1.1];
  const pad = (max - min) * 0.08;
  return [min >= 0 ? Math.max(0, min - pad) : min - pad, max + pad];
}

// subscribe(paths, since): follow these rows on the live connection from
// that journal position; chosen(paths): the rows now in the trend.
export function createTrend({ subscribe, chosen }) {
  const data = new TrendData(periodS);
  let windowS = 30;
  let paused = false;
  let held = null;                // {tick, stamp}: the newest cycle shown when paused
  let plots = [];                 // {u, key}: the numbers' chart, the bits' chart
  let shown = null;               // the data the chart holds now
  let generation = 0;

  // Numbers share the upper chart; each BOOL gets a lane of its own in a
  // lower one.  The two share the time axis and the cursor.
  function split() {
    const num = [], bit = [];
    data.kinds.forEach((k, i) => (k === "bit" ? bit : num).push(i));
    return { num, bit };
  }

  function laneBase(bit, i) {
    return (bit.length - 1 - bit.indexOf(i)) * 1.5;
  }

  // What is held up to a cycle: the entries up to it, and it as the last
  // (a chart built while paused, for a new choice or the history that came
  // after the pause, ends where the paused one did).
  function upTo(s, h) {
    if (!h || !data.ref) return s;
    let k = s.ticks.length;
    while (k > 0 && s.ticks[k - 1] > h.tick) k--;
    const out = { x: s.x.slice(0, k), ticks: s.ticks.slice(0, k), stamps: s.stamps.slice(0, k),
                  raw: s.raw.map((c) => c.slice(0, k)), hx: data.xOf(h.tick) };
    if (!k || out.ticks[k - 1] < h.tick) {
      out.x.push(out.hx);
      out.ticks.push(h.tick);
      out.stamps.push(h.stamp);
      out.raw.forEach((c) => c.push(k ? c[k - 1] : null));
    }
    return out;
  }

  function chartData() {
    const s = upTo(data.series(), paused ? held : null);
    const { num, bit } = split();
    s.numData = [s.x, ...num.map((i) => s.raw[i])];
    s.bitData = [s.x, ...bit.map((i) => {
      const base = laneBase(bit, i);
      return s.raw[i].map((v) => (v == null ? null : base + v));
    })];
    return s;
  }

  // The right edge: the newest cycle the chart holds (the live head until
  // the first chart is made).
  function rightEdge() {
    if (shown && shown.hx != null) return shown.hx;
    return data.headTick != null ? data.xOf(data.headTick) : null;
  }

  // Time on the axis: seconds before the newest cycle shown.
  function relTime(x) {
    const hx = rightEdge();
    if (hx == null) return "";
    const d = Math.round(x - hx);
    return d === 0 ? "now" : `${d} s`;
  }

  // Grid lines whole seconds back from the newest cycle, so they scroll
  // with the data.
  function xAxis(labels) {
    return Object.assign({}, AXIS, {
      grid: { stroke: "#eef2f7", width: 1 },
      size: labels ? 30 : 6,
      splits: (u, i, min, max) => {
        const step = windowS <= 10 ? 1 : windowS <= 20 ? 2 : windowS <= 30 ? 5 : 10;
        const out = [];
        for (let x = max; x >= min - 1e-9; x -= step) out.unshift(x);
        return out;
      },
      values: (u, splits) => splits.map((s) => (labels ? relTime(s) : "")),
    });
  }

  function seriesOf(i, kind) {
    const c = COLORS[i % COLORS.length];
    return {
      label: data.paths[i],
      scale: kind,
      stroke: c,
      width: kind === "bit" ? 1.5 : 2,
      fill: kind === "bit" ? c + "1f" : undefined,
      fillTo: kind === "bit" ? () => laneBase(split().bit, i) : undefined,
      paths: uPlot.paths.stepped({ align: 1 }),
      points: { show: false },
      spanGaps: false,
    };
  }

  function chartOpts(kind, idx, height, labels) {
    const width = Math.max(300, $("#trend").clientWidth - 16);
    const yAxis = kind === "num"
      ? Object.assign({}, AXIS, { scale: "num", size: LEFT, grid: { stroke: "#eef2f7", width: 1 } })
      : Object.assign({}, AXIS, {
        scale: "bit", size: LEFT, grid: { show: false }, ticks: { show: false },
        splits: () => idx.map((i) => laneBase(idx, i) + 0.5),
        values: () => idx.map((i) => shortName(data.paths[i])),
      });
    return {
      width,
      height,
      legend: { show: false },
      padding: [8, 12, 0, 0],
      cursor: { sync: { key: "quendal-trend" }, drag: { x: false, y: false }, points: { show: false } },
      scales: {
        x: {
          time: false,
          range: () => {
            const hx = rightEdge() ?? 0;
            return [hx - windowS, hx];
          },
        },
        num: { auto: true, range: (u, min, max) => numRange(min, max) },
        bit: { auto: false, range: () => [-0.3, Math.max(1, idx.length) * 1.5 - 0.2] },
      },
      series: [{ label: "time" }, ...idx.map((i) => seriesOf(i, kind))],
      axes: [xAxis(labels), yAxis],
      hooks: { setCursor: [readout] },
    };
  }

  // The charts fill the box the card leaves them (style.css sizes it to
  // the window): the BOOLs' lanes what they need, up to half of it when
  // numbers share it, the numbers the rest.
  function heights() {
    const { num, bit } = split();
    const total = Math.max(MIN_CHART_H, $("#trend").clientHeight - 4);
    const lanes = bit.length ? 26 * bit.length + 40 : 0;
    if (!num.length) return { numH: 0, bitH: Math.min(lanes, total) };
    const bitH = Math.min(lanes, Math.round(total / 2));
    return { numH: total - bitH, bitH };
  }

  function build() {
    const target = $("#trend");
    for (const p of plots) p.u.destroy();
    plots = [];
    target.textContent = "";
    shown = chartData();
    if (typeof uPlot === "undefined") {
      target.appendChild(el("p", "empty",
        "The chart library is not installed: run scripts/web-deps.sh and reload."));
      return;
    }
    const { num, bit } = split();
    const { numH, bitH } = heights();
    if (num.length) {
      plots.push({ u: new uPlot(chartOpts("num", num, numH, !bit.length), shown.numData, target),
                   key: "numData" });
    }
    if (bit.length) {
      plots.push({ u: new uPlot(chartOpts("bit", bit, bitH, true), shown.bitData, target),
                   key: "bitData" });
    }
    if (!data.paths.length) target.appendChild(el("p", "empty", EMPTY));
    data.dirty = false;
  }

  function draw() {
    for (const p of plots) p.u.setData(shown[p.key]);
  }

  function readout(u) {
    const out = $("#trend-readout");
    const left = u.cursor.left;
    if (!shown || left == null || left < 0 || !data.ref || !shown.x.length) {
      out.textContent = "Move the cursor over the trend to read values.";
      delete out.dataset.tick;
      return;
    }
    const x = u.posToVal(left, "x");
    const tick = data.tickAt(x);
    let k = -1;
    for (let lo = 0, hi = shown.x.length - 1; lo <= hi;) {
      const mid = (lo + hi) >> 1;
      if (shown.ticks[mid] <= tick) { k = mid; lo = mid + 1; } else hi = mid - 1;
    }
    out.textContent = "";
    out.dataset.tick = String(tick);
    const when = shown.hx != null ? (x - shown.hx).toFixed(3) : "";
    out.appendChild(el("span", "ro-tick", `tick ${tick}`));
    out.appendChild(el("span", "ro-time", `${when} s`));
    data.paths.forEach((p, j) => {
      const v = k >= 0 ? shown.raw[j][k] : null;
      const item = el("span", "ro-item");
      item.dataset.path = p;
      item.style.setProperty("--c", COLORS[j % COLORS.length]);
      item.append(el("span", "ro-name", p), el("span", "ro-value", rawText(j, v)));
      out.appendChild(item);
    });
  }

  function rawText(j, v) {
    if (v == null) return "\u2014";
    const type = (state.byPath.get(data.paths[j]) || {}).type;
    if (data.kinds[j] === "bit") return v ? "TRUE" : "FALSE";
    if (data.kinds[j] === "time") return formatTime(v * 1e6);
    return formatValue(type, v);
  }

  function render() {
    if (!plots.length || paused || !data.dirty) return;
    data.trim();
    shown = chartData();
    draw();
    data.dirty = false;
    renderLegend();
  }

  function renderLegend() {
    const box = $("#trend-legend");
    const paths = data.paths;
    const want = paths.join("|");
    if (box.dataset.paths !== want) {
      box.textContent = "";
      box.dataset.paths = want;
      paths.forEach((p, j) => {
        const chip = el("span", "chip");
        chip.dataset.path = p;
        chip.style.setProperty("--c", COLORS[j % COLORS.length]);
        chip.append(el("span", "swatch"), el("span", "chip-name", p), el("span", "chip-value"));
        const x = el("button", "chip-remove", "\u00d7");
        x.type = "button";
        x.setAttribute("aria-label", `Remove ${p} from the trend`);
        x.addEventListener("click", () => choose(p, false));
        chip.appendChild(x);
        box.appendChild(chip);
      });
      if (!paths.length) box.appendChild(el("span", "empty", EMPTY));
    }
    paths.forEach((p, j) => {
      const chip = box.querySelector(`.chip[data-path="${CSS.escape(p)}"] .chip-value`);
      if (chip) chip.textContent = rawText(j, data.last[j]);
    });
  }

  // A new set of rows: a fresh chart, the last minute from /api/trace, then
  // the live frames from the journal position the trace ended at, so not
  // one change falls between the two.
  async function start(newPaths) {
    data.choose(newPaths, newPaths.map(kindOf));
    const paths = data.paths;
    build();
    renderLegend();
    chosen(paths.slice());
    save();
    const gen = ++generation;
    let since = null;
    if (paths.length) {
      try {
        const q = encodeURIComponent(paths.join(","));
        const t = await api(`/api/trace?paths=${q}&seconds=${KEEP_S}`);
        if (gen !== generation) return;
        data.applyTrace(t);
        if (typeof t.next_seq === "number") since = t.next_seq;
      } catch (e) {
        // without the history the live frames still draw from now on
      }
    }
    if (gen !== generation) return;
    subscribe(paths, since);
    build();
  }

  function choose(path, on) {
    const paths = data.paths;
    const has = paths.includes(path);
    if (on && !has) {
      if (paths.length >= MAX_ROWS) {
        showBannerError(`The trend shows at most ${MAX_ROWS} rows.`);
        chosen(paths.slice());
        return;
      }
      start([...paths, path]);
    } else if (!on && has) {
      start(paths.filter((p) => p !== path));
    }
  }

  function save() {
    try { localStorage.setItem("quendal.trend", JSON.stringify(data.paths)); } catch (e) { /* private mode */ }
  }

  // The rows this browser trended last, or the default ones.
  function saved() {
    try {
      const p = JSON.parse(localStorage.getItem("quendal.trend"));
      if (Array.isArray(p)) return p.filter((x) => state.byPath.has(x));
    } catch (e) { /* none kept */ }
    return DEFAULT_ROWS.filter((x) => state.byPath.has(x));
  }

  function setPaused(p) {
    paused = p;
    const n = shown ? shown.ticks.length : 0;
    held = !p ? null : n ? { tick: shown.ticks[n - 1], stamp: shown.stamps[n - 1] }
      : data.headTick != null ? { tick: data.headTick, stamp: data.headStamp } : null;
    const b = $("#trend-pause");
    b.textContent = p ? "Resume" : "Pause";
    b.setAttribute("aria-pressed", p ? "true" : "false");
    $("#trend").classList.toggle("paused", p);
    data.dirty = true;
    if (!p) render();
  }

  function setWindow(s) {
    windowS = s;
    data.dirty = true;
    if (plots.length && shown) draw();
    render();
  }

  function resize() {
    const target = $("#trend");
    const width = Math.max(300, target.clientWidth - 16);
    const { numH, bitH } = heights();
    for (const p of plots) p.u.setSize({ width, height: p.key === "numData" ? numH : bitH });
  }

  $("#trend-pause").addEventListener("click", () => setPaused(!paused));
  $("#trend-window").addEventListener("change", (ev) => setWindow(Number(ev.target.value)));
  new ResizeObserver(resize).observe($("#trend"));
  window.addEventListener("resize", resize);
  setInterval(render, 100);

  return {
    start, choose, saved,
    // The live connection came back: start over, history first.
    restart: () => start(data.paths),
    // The newest cycle the values come from: between live frames (one a
    // second when nothing changes) the right edge follows it.
    now: (tick, stampNs) => data.head(tick, stampNs),
    applyFrame: (f) => data.applyFrame(f),
    paths: () => data.paths.slice(),
    // The newest tick the chart shows (held while paused).
    shownHead: () => (shown && shown.ticks.length ? shown.ticks[shown.ticks.length - 1] : null),
    // Where a tick is across the plotting area, in CSS pixels from its left.
    position: (tick) => (plots.length && data.ref ? plots[0].u.valToPos(data.xOf(tick), "x") : null),
    // Everything the trend holds: per chosen row, its value at each tick
    // listed (the ticks at which any chosen row changed), plus the newest.
    data: () => {
      const d = data.series();
      const series = {};
      data.paths.forEach((p, j) => {
        series[p] = d.raw[j].map((v) => (v == null ? null : data.kinds[j] === "time" ? v * 1e6 : v));
      });
      return { paths: data.paths.slice(), kinds: data.kinds.slice(), ticks: d.ticks,
               stamps: d.stamps, x: d.x, series,
               head: data.headTick, periodNs: state.periodNs, paused, windowS };
    },
  };
}
