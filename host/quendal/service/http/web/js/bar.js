// The bar across the top and the banner under it: the run's figures from
// /api/status, the tick, the live connection's state, and the banner that
// says when the service is out of reach or refuses who is asking, or shows a
// refusal that has no row to stand by.

import { $ } from "./dom.js";
import { formatPeriod, formatUptime } from "./format.js";
import { state } from "./state.js";

export function setFigure(id, text, st) {
  const d = document.getElementById(id);
  if (d.textContent !== text) d.textContent = text;
  if (st !== undefined) d.dataset.state = st;
}

export function showTick(tick) {
  state.tick = tick;
  setFigure("tick", String(tick));
}

export function renderStatus(s) {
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

// ---- the banner

const CONTACT = {
  ok: null,
  lost: "Lost contact with the service; retrying\u2026",
  unauthorized: "Not signed in (401): sign in, or open the address with ?token= that quendal serve printed.",
};
let contact = "ok";

// Whether the service answers and takes the token (see api.js).
export function showContact(st) {
  if (st === contact) return;
  contact = st;
  const text = CONTACT[st];
  const b = $("#banner");
  b.hidden = !text;
  b.textContent = text || "";
  b.dataset.state = st;
  document.body.dataset.conn = st;       // the figures shown are stale
}

export function showBannerError(message) {
  const b = $("#banner");
  b.hidden = false;
  b.dataset.state = "error";
  b.textContent = message;
  setTimeout(() => { if (b.textContent === message) b.hidden = true; }, 5000);
}
