// The operator panel's behaviour: polls the service's API for the figures,
// the rows' values and the log, forces and releases rows through it, and
// draws a trend of chosen rows, change by change from the live WebSocket,
// with uPlot.  No other code is loaded and nothing is asked of any other
// host.  For tests, window.quendalTrend exposes the trend's data.
(function () {
  "use strict";

  const $ = (sel, root) => (root || document).querySelector(sel);
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };

  const POLL_VALUES_MS = 250;
  const POLL_STATUS_MS = 1000;
  const POLL_LOGS_MS = 1000;
  const TREND_KEEP_S = 60;           // the longest window offered
  const TREND_MAX = 8;
  const LOG_KEEP = 500;
  const DEFAULT_TREND = ["OUT_1", "OUT_2", "IN_1", "IDLE"];
  const COLORS = ["#2563eb", "#dc2626", "#059669", "#d97706", "#7c3aed", "#0891b2",
                  "#db2777", "#4b5563"];
  const TIME_TYPES = new Set(["TIME", "LTIME"]);

  // ---- the API ------------------------------------------------------------

  class ApiError extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  async function api(path, body) {
    const init = { credentials: "same-origin", headers: {} };
    if (body !== undefined) {
      init.method = "POST";
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(path, init);
    } catch (e) {
      connection.lost();
      throw new ApiError(0, "the service does not answer");
    }
    let data = null;
    try {
      data = await res.json();
    } catch (e) {
      data = null;
    }
    if (res.status === 401) connection.unauthorized();
    else connection.ok();
    if (!res.ok) {
      const msg = data && data.error ? data.error : `${res.status} ${res.statusText}`;
      throw new ApiError(res.status, msg);
    }
    return data;
  }

  const connection = {
    state: "ok",
    lost() { this.set("lost", "Lost contact with the service; retrying\u2026"); },
    unauthorized() {
      this.set("unauthorized",
        "Not authorized (401): open the address with ?token= that quendal serve printed.");
    },
    ok() { this.set("ok", null); },
    set(state, text) {
      if (state === this.state) return;
      this.state = state;
      const b = $("#banner");
      b.hidden = !text;
      b.textContent = text || "";
      b.dataset.state = state;
      document.body.dataset.conn = state;       // the figures shown are stale
    },
  };

  // ---- values as an operator reads and writes them -------------------------

  function formatTime(ns) {
    const neg = ns < 0;
    let s = Math.abs(ns) / 1e9;
    let text;
    if (s === 0) text = "0s";
    else if (s >= 1) text = `${+s.toFixed(3)}s`;
    else if (s >= 1e-3) text = `${+(s * 1e3).toFixed(3)}ms`;
    else text = `${+(s * 1e6).toFixed(3)}us`;
    return `T#${neg ? "-" : ""}${text}`;
  }

  function formatValue(type, v) {
    if (v === null || v === undefined) return "\u2014";
    if (typeof v === "boolean") return v ? "TRUE" : "FALSE";
    if (TIME_TYPES.has(type) && typeof v === "number") return formatTime(v);
    if (typeof v === "number" && !Number.isInteger(v)) return String(+v.toPrecision(7));
    return String(v);
  }

  function hexHint(type, v) {
    if (typeof v !== "number" || !["WORD", "DWORD", "BYTE", "LWORD"].includes(type)) return "";
    const digits = { BYTE: 2, WORD: 4, DWORD: 8, LWORD: 16 }[type];
    return "16#" + v.toString(16).toUpperCase().padStart(digits, "0");
  }

  // What the API gets for a typed text: a JSON number when it reads as one,
  // else the text as a user writes it (16#FFFF, TRUE, T#2s), which the
  // service parses and range-checks.  A whole number beyond what a double
  // holds exactly (an LWORD) goes as text too.
  function parseInput(text) {
    const t = text.trim();
    if (!/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(t)) return t;
    const n = Number(t);
    return /^[-+]?\d+$/.test(t) && !Number.isSafeInteger(n) ? t : n;
  }

  // ---- the state the page holds ---------------------------------------------

  const state = {
    rows: [],              // from /api/rows
    byPath: new Map(),     // path -> the row's entry (its elements, see buildRow)
    values: {},
    forced: new Set(),     // forced in the library (either layer)
    operator: new Set(),   // forced by an operator
    field: new Set(),      // held by a field write
    periodNs: null,
    tick: null,
  };

  // ---- the header -----------------------------------------------------------

  function formatPeriod(ns) {
    if (ns == null) return "\u2014";
    if (ns % 1e6 === 0) return `${ns / 1e6} ms`;
    return `${ns / 1e3} \u00b5s`;
  }

  function formatUptime(s) {
    if (s == null) return "\u2014";
    s = Math.floor(s);
    const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), sec = s % 60;
    const two = (n) => String(n).padStart(2, "0");
    return h ? `${h}:${two(m)}:${two(sec)}` : `${m}:${two(sec)}`;
  }

  function setFigure(id, text, st) {
    const d = document.getElementById(id);
    if (d.textContent !== text) d.textContent = text;
    if (st !== undefined) d.dataset.state = st;
  }

  function renderStatus(s) {
    const running = s.running === true;
    setFigure("run-state", running ? "running" : "stopped", running ? "ok" : "bad");
    if (typeof s.period_ns === "number") state.periodNs = s.period_ns;
    setFigure("period", formatPeriod(state.periodNs));
    const late = s.late_cycles ?? 0;
    setFigure("late-cycles", String(late), late > 0 ? "warn" : "ok");
    setFigure("uptime", formatUptime(s.uptime_s));
    if (s.plc_id !== undefined) setFigure("plc-id", s.plc_id ? `PLC ${s.plc_id}` : "no PLC id");
    if (s.tick != null && state.tick == null) setFigure("tick", String(s.tick));
    state.operator = new Set(s.forced || []);
    state.field = new Set(s.field || []);
    if (s.retain !== undefined) renderRetain(s.retain);
  }

  // The retain file's state in a word, as the API puts it.
  const RETAIN_STATES = {
    valid: ["valid", "ok"],
    missing: ["none yet", "idle"],
    empty: ["empty", "warn"],
    "other program": ["other program", "warn"],
    "CRC bad": ["CRC bad", "bad"],
    "not a retain file": ["not a retain file", "bad"],
  };

  function retainSummary(r) {
    if (r == null) return ["\u2014", "unknown"];
    return RETAIN_STATES[r.state] || [r.state || "\u2014", "unknown"];
  }

  function renderRetain(r) {
    const [text, st] = retainSummary(r);
    setFigure("retain-state", text, st);
    const d = document.getElementById("retain-state");
    if (r && r.path) d.title = r.path;
  }

  // ---- the table of rows ------------------------------------------------------

  function buildTable(rows) {
    const body = $("#rows-body");
    body.textContent = "";
    state.rows = rows;
    state.byPath.clear();
    for (const row of rows) {
      const entry = buildRow(row);
      state.byPath.set(row.path, entry);
      body.appendChild(entry.tr);
    }
    $("#row-count").textContent = String(rows.length);
    applyFilter();
    trend.markChosen();
  }

  function buildRow(row) {
    const type = row.type || "";         // a row without a type has none
    const tr = el("tr");
    tr.dataset.path = row.path;
    tr.dataset.type = type;
    const writable = row.writable !== false;

    const tdTrend = el("td", "c-trend");
    const pick = el("input", "trend-pick");
    pick.type = "checkbox";
    pick.setAttribute("aria-label", `Show ${row.path} in the trend`);
    pick.addEventListener("change", () => trend.choose(row.path, pick.checked));
    tdTrend.appendChild(pick);

    const tdIndex = el("td", "c-index", String(row.index));
    const tdPath = el("td", "c-path");
    tdPath.appendChild(el("span", "path", row.path));
    if (row.retained) tdPath.appendChild(el("span", "tag retained", "R")).title = "retained";
    const mark = el("span", "tag forced-mark", "F");
    mark.hidden = true;
    tdPath.appendChild(mark);
    const tdType = el("td", "c-type", type);

    const tdValue = el("td", "c-value");
    const value = el("span", "value", "\u2014");
    const hex = el("span", "hex");
    tdValue.append(value, hex);

    const tdForce = el("td", "c-force");
    const editor = el("div", "editor");
    const error = el("div", "error");
    error.setAttribute("role", "status");
    let input = null;
    let toggle = null;
    if (type === "BOOL") {
      toggle = el("button", "toggle");
      toggle.type = "button";
      toggle.setAttribute("role", "switch");
      toggle.setAttribute("aria-checked", "false");
      toggle.setAttribute("aria-label", `Force ${row.path} to the other state`);
      toggle.appendChild(el("span", "knob"));
      toggle.addEventListener("click", () => {
        const on = state.values[row.path] === true;
        force(row.path, !on);
      });
      editor.appendChild(toggle);
    } else {
      input = el("input", "force-value");
      input.type = "text";
      input.spellcheck = false;
      input.placeholder = TIME_TYPES.has(type) ? "T#2s" : type;
      input.setAttribute("aria-label", `Value to force ${row.path} to`);
      input.addEventListener("keydown", (ev) => {
        if (ev.key === "Enter") force(row.path, parseInput(input.value));
      });
      const go = el("button", "btn force", "Force");
      go.type = "button";
      go.addEventListener("click", () => force(row.path, parseInput(input.value)));
      editor.append(input, go);
    }
    const release = el("button", "btn subtle release", "Release");
    release.type = "button";
    release.addEventListener("click", () => releaseRow(row.path));
    editor.appendChild(release);
    if (!writable) {
      for (const c of editor.querySelectorAll("input,button")) c.disabled = true;
      tr.classList.add("read-only");
    }
    tdForce.append(editor, error);

    tr.append(tdTrend, tdIndex, tdPath, tdType, tdValue, tdForce);
    return { row, type, tr, pick, value, hex, mark, input, toggle, error, shown: undefined };
  }

  function applyValues(v) {
    if (!v) return;
    const values = v.values || {};
    Object.assign(state.values, values);
    if (v.forced) state.forced = new Set(v.forced);
    if (v.operator) state.operator = new Set(v.operator);
    if (v.field) state.field = new Set(v.field);
    if (v.tick != null) {
      state.tick = v.tick;
      setFigure("tick", String(v.tick));
      // Between live frames (one a second when nothing changes) the trend's
      // right edge follows the cycles the values come from.
      trend.now(v.tick, v.stamp_ns);
    }
    for (const [path, entry] of state.byPath) {
      if (path in values) showValue(entry, values[path]);
      showForced(entry);
    }
    if ($("#filter-forced").checked) applyFilter();
  }

  function showValue(entry, v) {
    if (entry.shown === v) return;
    entry.shown = v;
    entry.value.textContent = formatValue(entry.type, v);
    entry.value.title = entry.value.textContent;
    entry.value.dataset.value = JSON.stringify(v);
    entry.hex.textContent = hexHint(entry.type, v);
    if (entry.toggle) {
      entry.toggle.setAttribute("aria-checked", v === true ? "true" : "false");
      entry.value.dataset.bool = v === true ? "true" : "false";
    }
  }

  function showForced(entry) {
    const path = entry.row.path;
    const by = state.operator.has(path) ? "operator"
      : state.field.has(path) ? "field"
      : state.forced.has(path) ? "operator" : "";
    if (entry.tr.dataset.forced === by) return;
    entry.tr.dataset.forced = by;
    entry.mark.hidden = !by;
    entry.mark.title = by === "field" ? "held by a field write" : "forced by the operator";
    entry.mark.textContent = by === "field" ? "W" : "F";
  }

  function applyFilter() {
    const q = $("#filter").value.trim().toLowerCase();
    const forcedOnly = $("#filter-forced").checked;
    let shown = 0;
    for (const [path, entry] of state.byPath) {
      const hit = (!q || path.toLowerCase().includes(q) || entry.type.toLowerCase() === q
                   || entry.type.toLowerCase().includes(q))
                  && (!forcedOnly || !!entry.tr.dataset.forced);
      entry.tr.hidden = !hit;
      if (hit) shown++;
    }
    $("#row-count").textContent = shown === state.byPath.size
      ? String(shown) : `${shown} of ${state.byPath.size}`;
  }

  function showError(path, message) {
    const entry = state.byPath.get(path);
    if (!entry) return;
    entry.error.textContent = message || "";
    entry.tr.classList.toggle("has-error", !!message);
  }

  async function force(path, value) {
    showError(path, "");
    if (value === "") {
      showError(path, "type a value first");
      return;
    }
    try {
      await api("/api/force", { path, value });
      state.operator.add(path);
      const entry = state.byPath.get(path);
      if (entry) showForced(entry);
      pollValues();
    } catch (e) {
      showError(path, e.message);
    }
  }

  async function releaseRow(path) {
    showError(path, "");
    try {
      await api("/api/release", { path });
      state.operator.delete(path);
      pollStatus();
      pollValues();
    } catch (e) {
      showError(path, e.message);
    }
  }

  async function releaseAll() {
    try {
      await api("/api/release-all", {});
      state.operator.clear();
      for (const entry of state.byPath.values()) showError(entry.row.path, "");
      pollStatus();
      pollValues();
    } catch (e) {
      showBannerError(e.message);
    }
  }

  function showBannerError(message) {
    const b = $("#banner");
    b.hidden = false;
    b.dataset.state = "error";
    b.textContent = message;
    setTimeout(() => { if (b.textContent === message) b.hidden = true; }, 5000);
  }

  // ---- the trend ----------------------------------------------------------------

  // One row per cycle at which a chosen row changed, each carrying every
  // chosen row's value then (a step holds until the next change), so the
  // chart and the readout show the value of any cycle exactly.
  function createTrend() {
    let paths = [];
    let kinds = [];                 // "bit" | "num" | "time"
    let ticks = [], xs = [], cols = [];
    let stamps = [];                // each row's cycle time stamp (ns), as the service gave it
    let last = [];
    let headTick = null, headStamp = null;
    let ref = null;                 // {tick, s}: where the time axis is counted from
    let windowS = 30;
    let paused = false;
    let plots = [];                 // {u, key}: the numbers' chart, the bits' chart
    let shown = null;               // the data the chart holds now
    let dirty = true;
    let generation = 0;

    function periodS() { return (state.periodNs || 1e6) / 1e9; }
    function xOf(tick) { return ref.s + (tick - ref.tick) * periodS(); }

    function kindOf(path) {
      const e = state.byPath.get(path);
      const t = e ? e.type : "";
      if (t === "BOOL") return "bit";
      if (TIME_TYPES.has(t)) return "time";
      return "num";
    }

    function plotValue(kind, v) {
      if (v === null || v === undefined) return null;
      if (typeof v === "boolean") return v ? 1 : 0;
      if (kind === "time") return v / 1e6;       // ms on the chart
      return typeof v === "number" ? v : null;
    }

    function reset() {
      ticks = []; xs = []; stamps = []; cols = paths.map(() => []); last = paths.map(() => null);
      headTick = null; headStamp = null; ref = null; dirty = true;
    }

    function setRef(tick, stampNs) {
      if (ref) return;
      ref = { tick, s: stampNs != null ? stampNs / 1e9 : Date.now() / 1e3 };
    }

    // A tick far behind the newest: the cycle counter wrapped (at the
    // service's tick_modulus).  The trend then starts over from that cycle
    // with the values it holds; what came before the wrap is dropped.
    function wrapped(tick) {
      const newest = Math.max(headTick ?? -Infinity, ticks.length ? ticks[ticks.length - 1] : -Infinity);
      return tick < newest - Math.round(5 / periodS());
    }

    function rebase(tick, stampNs) {
      ref = null;
      setRef(tick, stampNs);
      ticks = [tick]; xs = [xOf(tick)]; stamps = [stampNs ?? null];
      cols = last.map((v) => [v]);
      headTick = tick; headStamp = stampNs ?? null;
      dirty = true;
    }

    function head(tick, stampNs) {
      if (tick == null) return;
      setRef(tick, stampNs);
      if (headTick == null || tick > headTick) {
        headTick = tick;
        headStamp = stampNs ?? null;
        dirty = true;
      }
    }

    function apply(tick, stampNs, path, value) {
      const i = paths.indexOf(path);
      if (i < 0 || tick == null) return;
      setRef(tick, stampNs);
      if (wrapped(tick)) rebase(tick, stampNs);
      const n = ticks.length;
      if (n && tick < ticks[n - 1]) return;      // history already holds it
      const y = plotValue(kinds[i], value);
      head(tick, stampNs);
      if (last[i] === y) return;
      if (!n || tick > ticks[n - 1]) {
        ticks.push(tick);
        stamps.push(stampNs ?? null);
        xs.push(xOf(tick));
        for (let j = 0; j < paths.length; j++) cols[j].push(last[j]);
      }
      cols[i][cols[i].length - 1] = y;
      last[i] = y;
      dirty = true;
    }

    // Rows older than the longest window go, but the last of them stays so
    // the value at the left edge is still known.
    function trim() {
      if (headTick == null) return;
      const limit = xOf(headTick) - TREND_KEEP_S;
      let k = 0;
      while (k + 1 < xs.length && xs[k + 1] < limit) k++;
      if (k > 256 || (k > 0 && xs.length < 4096)) {
        ticks = ticks.slice(k); xs = xs.slice(k); stamps = stamps.slice(k);
        cols = cols.map((c) => c.slice(k));
      }
    }

    // Numbers share the upper chart; each BOOL gets a lane of its own in a
    // lower one, logic-analyser style.  The two share the time axis and the
    // cursor.
    function split() {
      const num = [], bit = [];
      kinds.forEach((k, i) => (k === "bit" ? bit : num).push(i));
      return { num, bit };
    }

    function laneBase(bit, i) {
      return (bit.length - 1 - bit.indexOf(i)) * 1.5;
    }

    function chartData() {
      const hx = headTick != null ? xOf(headTick) : null;
      const x = xs.slice();
      const raw = cols.map((c) => c.slice());
      const tk = ticks.slice();
      const st = stamps.slice();
      if (hx != null && (!x.length || hx > x[x.length - 1])) {
        x.push(hx);
        tk.push(headTick);
        st.push(headStamp);
        raw.forEach((c, j) => c.push(last[j]));
      }
      const { num, bit } = split();
      const numData = [x, ...num.map((i) => raw[i])];
      const bitData = [x, ...bit.map((i) => {
        const base = laneBase(bit, i);
        return raw[i].map((v) => (v == null ? null : base + v));
      })];
      return { x, ticks: tk, stamps: st, raw, hx, numData, bitData };
    }

    const AXIS = { stroke: "#64748b", ticks: { stroke: "#cbd5e1", size: 4 }, font: "11px system-ui, sans-serif" };
    const LEFT = 128;                 // both charts' left axis: their plots line up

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
        label: paths[i],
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
          values: () => idx.map((i) => shortName(paths[i])),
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
              const hx = headTick != null ? xOf(headTick) : 0;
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

    function shortName(p) {
      return p.length > 17 ? "\u2026" + p.slice(-16) : p;
    }

    // The trend takes about two fifths of the window's height.
    function heights() {
      const { num, bit } = split();
      const bitH = bit.length ? 26 * bit.length + 40 : 0;
      const total = Math.min(520, Math.max(320, Math.round(window.innerHeight * 0.42)));
      const numH = num.length ? Math.max(170, total - bitH) : 0;
      return { numH, bitH };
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
      if (!paths.length) target.appendChild(el("p", "empty", "Tick rows in the table to trend them."));
      dirty = false;
    }

    function draw() {
      for (const p of plots) p.u.setData(shown[p.key]);
    }

    function numRange(min, max) {
      if (min == null || max == null) return [0, 1];
      if (min === max) return min === 0 ? [0, 1] : [Math.min(0, min), max * 1.1];
      const pad = (max - min) * 0.08;
      return [min >= 0 ? Math.max(0, min - pad) : min - pad, max + pad];
    }

    // Time on the axis: seconds before the newest cycle.
    function relTime(x) {
      if (headTick == null) return "";
      const d = Math.round(x - xOf(headTick));
      return d === 0 ? "now" : `${d} s`;
    }

    function readout(u) {
      const out = $("#trend-readout");
      const left = u.cursor.left;
      if (!shown || left == null || left < 0 || !ref || !shown.x.length) {
        out.textContent = "Move the cursor over the trend to read values.";
        delete out.dataset.tick;
        return;
      }
      const x = u.posToVal(left, "x");
      const tick = ref.tick + Math.round((x - ref.s) / periodS());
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
      paths.forEach((p, j) => {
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
      const type = (state.byPath.get(paths[j]) || {}).type;
      if (kinds[j] === "bit") return v ? "TRUE" : "FALSE";
      if (kinds[j] === "time") return formatTime(v * 1e6);
      return formatValue(type, v);
    }

    function render() {
      if (!plots.length || paused || !dirty) return;
      trim();
      shown = chartData();
      draw();
      dirty = false;
      renderLegend();
    }

    function renderLegend() {
      const box = $("#trend-legend");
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
        if (!paths.length) box.appendChild(el("span", "empty", "Tick rows in the table to trend them."));
      }
      paths.forEach((p, j) => {
        const chip = box.querySelector(`.chip[data-path="${CSS.escape(p)}"] .chip-value`);
        if (chip) chip.textContent = rawText(j, last[j]);
      });
    }

    // A new set of rows: a fresh chart, the last minute from /api/trace, then
    // the live frames from the journal position the trace ended at, so not
    // one change falls between the two.
    async function start(newPaths) {
      paths = newPaths.slice();
      kinds = paths.map(kindOf);
      reset();
      build();
      renderLegend();
      markChosen();
      save();
      const gen = ++generation;
      let since = null;
      if (paths.length) {
        try {
          const q = encodeURIComponent(paths.join(","));
          const t = await api(`/api/trace?paths=${q}&seconds=${TREND_KEEP_S}`);
          if (gen !== generation) return;
          applyTrace(t);
          if (typeof t.next_seq === "number") since = t.next_seq;
        } catch (e) {
          // without the history the live frames still draw from now on
        }
      }
      if (gen !== generation) return;
      live.subscribe(paths, since);
      build();
    }

    // The live connection came back: start over, history first.
    function restart() { start(paths); }

    function applyTrace(t) {
      if (!t) return;
      // The window's first tick, counted back from the newest (the server's
      // is modulo the cycle counter, which wraps before the service's start).
      const start = t.start;
      if (start && start.values && t.tick != null) {
        const back = Math.round((t.stamp_ns - start.stamp_ns) / (t.period_ns || periodS() * 1e9));
        const first = t.tick - back;
        setRef(t.tick, t.stamp_ns);
        for (const [p, v] of Object.entries(start.values)) apply(first, start.stamp_ns, p, v);
      }
      for (const c of changesOf(t)) apply(c.tick, c.stamp_ns, c.path, c.value);
      if (t.tick != null) head(t.tick, t.stamp_ns);
    }

    function applyFrame(f) {
      if (f.type === "subscribed" && f.values && f.tick != null) {
        for (const [p, v] of Object.entries(f.values)) apply(f.tick, f.stamp_ns, p, v);
      }
      for (const c of changesOf(f)) apply(c.tick, c.stamp_ns, c.path, c.value);
      if (f.tick != null) {
        if (wrapped(f.tick)) rebase(f.tick, f.stamp_ns);
        head(f.tick, f.stamp_ns);
      }
    }

    function choose(path, on) {
      const has = paths.includes(path);
      if (on && !has) {
        if (paths.length >= TREND_MAX) {
          showBannerError(`The trend shows at most ${TREND_MAX} rows.`);
          markChosen();
          return;
        }
        start([...paths, path]);
      } else if (!on && has) {
        start(paths.filter((p) => p !== path));
      }
    }

    function markChosen() {
      for (const [p, e] of state.byPath) e.pick.checked = paths.includes(p);
    }

    function save() {
      try { localStorage.setItem("quendal.trend", JSON.stringify(paths)); } catch (e) { /* private mode */ }
    }

    function saved() {
      try {
        const p = JSON.parse(localStorage.getItem("quendal.trend"));
        if (Array.isArray(p)) return p.filter((x) => state.byPath.has(x));
      } catch (e) { /* none kept */ }
      return DEFAULT_TREND.filter((x) => state.byPath.has(x));
    }

    function setPaused(p) {
      paused = p;
      const b = $("#trend-pause");
      b.textContent = p ? "Resume" : "Pause";
      b.setAttribute("aria-pressed", p ? "true" : "false");
      $("#trend").classList.toggle("paused", p);
      dirty = true;
      if (!p) render();
    }

    function setWindow(s) {
      windowS = s;
      dirty = true;
      if (plots.length && shown) draw();
      render();
    }

    function resize() {
      const target = $("#trend");
      const width = Math.max(300, target.clientWidth - 16);
      const { numH, bitH } = heights();
      for (const p of plots) p.u.setSize({ width, height: p.key === "numData" ? numH : bitH });
    }

    setInterval(render, 100);

    return {
      start, restart, choose, markChosen, now: head, saved, applyFrame, setPaused, setWindow, resize,
      isPaused: () => paused,
      paths: () => paths.slice(),
      // The newest tick the chart shows (held while paused).
      shownHead: () => (shown && shown.ticks.length ? shown.ticks[shown.ticks.length - 1] : null),
      // Where a tick is across the plotting area, in CSS pixels from its left.
      position: (tick) => (plots.length && ref ? plots[0].u.valToPos(xOf(tick), "x") : null),
      // Everything the trend holds: per chosen row, its value at each tick
      // listed (the ticks at which any chosen row changed), plus the newest.
      data: () => {
        const d = chartData();
        const series = {};
        paths.forEach((p, j) => { series[p] = d.raw[j].map((v) => (
          v == null ? null : kinds[j] === "time" ? v * 1e6 : v)); });
        return { paths: paths.slice(), kinds: kinds.slice(), ticks: d.ticks, stamps: d.stamps,
                 x: d.x, series,
                 head: headTick, periodNs: state.periodNs, paused, windowS };
      },
    };
  }

  // The changes of a trace or a live frame: [tick, path, value, stamp_ns].
  function changesOf(f) {
    return (f.changes || []).map((c) => ({ tick: c[0], path: c[1], value: c[2], stamp_ns: c[3] }));
  }

  // ---- the live WebSocket -------------------------------------------------------

  // One connection for the page's life, reopened when it drops.  Frames of
  // an earlier subscription that are still on their way are ignored until
  // the server confirms the current one.
  const live = {
    ws: null,
    request: null,           // {paths, since}
    current: false,          // the server has confirmed the request
    backoff: 500,
    opened: false,
    subscribe(paths, since) {
      this.request = { paths: paths.slice(), since };
      this.current = false;
      if (this.ws && this.ws.readyState === WebSocket.OPEN) this.send();
      else if (!this.ws) this.open();
    },
    send() {
      const msg = { subscribe: this.request.paths };
      if (this.request.since != null) msg.since = this.request.since;
      this.ws.send(JSON.stringify(msg));
    },
    onFrame(f) {
      if (f.error) {
        showBannerError(`live: ${f.error}`);
        return;
      }
      if (f.type === "subscribed") {
        this.current = this.request
          && (f.paths || []).join("\n") === this.request.paths.join("\n");
      }
      if (this.current) trend.applyFrame(f);
    },
    open() {
      const proto = location.protocol === "https:" ? "wss:" : "ws:";
      const ws = new WebSocket(`${proto}//${location.host}/api/live`);
      this.ws = ws;
      setFigure("conn-state", "connecting", "idle");
      ws.onopen = () => {
        this.backoff = 500;
        setFigure("conn-state", "live", "ok");
        if (this.opened) trend.restart();
        else if (this.request) this.send();
        this.opened = true;
      };
      ws.onmessage = (ev) => {
        let f;
        try { f = JSON.parse(ev.data); } catch (e) { return; }
        this.onFrame(f);
      };
      ws.onclose = () => {
        this.ws = null;
        this.current = false;
        setFigure("conn-state", "offline", "bad");
        setTimeout(() => this.open(), this.backoff);
        this.backoff = Math.min(this.backoff * 2, 8000);
      };
    },
  };

  // ---- the log ------------------------------------------------------------------

  const logs = { next: 0, entries: [] };

  function logTime(e) {
    if (e.sec == null) return "";
    const d = new Date(e.sec * 1000 + Math.floor((e.nsec || 0) / 1e6));
    const two = (n) => String(n).padStart(2, "0");
    return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.`
      + String(d.getMilliseconds()).padStart(3, "0");
  }

  function addLogs(list) {
    const ol = $("#log-list");
    for (const e of list) {
      if (e.seq != null && e.seq < logs.next) continue;
      logs.next = (e.seq ?? logs.next) + 1;
      const li = el("li", "log-entry");
      li.dataset.level = String(e.level);
      li.dataset.seq = String(e.seq);
      li.append(
        el("span", "log-time", logTime(e)),
        el("span", `log-level l${e.level}`, `L${e.level}`),
        el("span", "log-tick", `tick ${e.tick}`),
        el("span", "log-text", e.text));
      ol.appendChild(li);
      logs.entries.push(li);
    }
    while (logs.entries.length > LOG_KEEP) logs.entries.shift().remove();
    if (list.length) {
      filterLogs();
      ol.scrollTop = ol.scrollHeight;
    }
  }

  function clearLogs() {
    logs.next = 0;
    for (const li of logs.entries) li.remove();
    logs.entries = [];
    filterLogs();
  }

  function filterLogs() {
    const max = Number($("#log-level").value);
    let n = 0;
    for (const li of logs.entries) {
      const hit = Number(li.dataset.level) <= max;
      li.hidden = !hit;
      if (hit) n++;
    }
    $("#log-empty").hidden = n > 0;
    $("#log-count").textContent = n ? String(n) : "";
  }

  // ---- polling ------------------------------------------------------------------

  function every(ms, fn) {
    let busy = false;
    const run = async () => {
      if (busy) return;
      busy = true;
      try { await fn(); } catch (e) { /* shown by the banner; the next round retries */ }
      busy = false;
    };
    run();
    return setInterval(run, ms);
  }

  async function pollValues() { applyValues(await api("/api/values")); }
  let lastUptime = null;
  async function pollStatus() {
    const s = await api("/api/status");
    // A service started anew (same address and token): its log starts over.
    if (lastUptime != null && s.uptime_s < lastUptime) clearLogs();
    lastUptime = s.uptime_s;
    renderStatus(s);
    for (const entry of state.byPath.values()) showForced(entry);
  }
  async function pollLogs() {
    const d = await api(`/api/logs?since=${logs.next}`);
    addLogs(d.logs || []);
    if (typeof d.next === "number") logs.next = Math.max(logs.next, d.next);
  }

  // ---- start ----------------------------------------------------------------------

  const trend = createTrend();

  async function boot() {
    // The token has become a cookie by now; keep it out of the address bar.
    const url = new URL(location.href);
    if (url.searchParams.has("token")) {
      url.searchParams.delete("token");
      history.replaceState(null, "", url.pathname + url.search + url.hash);
    }
    $("#filter").addEventListener("input", applyFilter);
    $("#filter-forced").addEventListener("change", applyFilter);
    $("#release-all").addEventListener("click", releaseAll);
    $("#trend-pause").addEventListener("click", () => trend.setPaused(!trend.isPaused()));
    $("#trend-window").addEventListener("change", (ev) => trend.setWindow(Number(ev.target.value)));
    $("#log-level").addEventListener("change", filterLogs);
    new ResizeObserver(() => trend.resize()).observe($("#trend"));
    window.addEventListener("resize", () => trend.resize());

    let rows = null;
    while (!rows) {
      try {
        rows = (await api("/api/rows")).rows;
      } catch (e) {
        await new Promise((r) => setTimeout(r, 1000));
      }
    }
    try { renderStatus(await api("/api/status")); } catch (e) { /* polled below */ }
    buildTable(rows);
    every(POLL_VALUES_MS, pollValues);
    every(POLL_STATUS_MS, pollStatus);
    every(POLL_LOGS_MS, pollLogs);
    trend.start(trend.saved());
    document.body.dataset.ready = "true";
  }

  window.quendalTrend = trend;
  boot();
})();
