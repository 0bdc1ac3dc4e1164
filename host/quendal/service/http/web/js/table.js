// The table of rows: one line per variable with its value, the box that
// puts it in the trend, and its force controls (a value box and Force, a
// switch for a BOOL, Release); the filter by path or type and "forced only";
// Release all.  A refusal of the service shows under its row.

import { api } from "./api.js";
import { showBannerError } from "./bar.js";
import { $, el } from "./dom.js";
import { TIME_TYPES, formatValue, hexHint, parseInput } from "./format.js";
import { state } from "./state.js";

// What the table asks of the rest of the page: a row ticked or unticked
// for the trend, and fresh values and status after a force or a release.
const hooks = { pick: () => {}, refreshValues: () => {}, refreshStatus: () => {} };

export function initTable({ pick, refreshValues, refreshStatus }) {
  Object.assign(hooks, { pick, refreshValues, refreshStatus });
  $("#filter").addEventListener("input", applyFilter);
  $("#filter-forced").addEventListener("change", applyFilter);
  $("#release-all").addEventListener("click", releaseAll);
}

export function buildTable(rows) {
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
}

// The trend's boxes ticked for exactly these rows.
export function markChosen(paths) {
  for (const [p, e] of state.byPath) e.pick.checked = paths.includes(p);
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
  pick.addEventListener("change", () => hooks.pick(row.path, pick.checked));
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

// One answer of /api/values: the values it has and who holds which row.
export function applyValues(v) {
  if (!v) return;
  const values = v.values || {};
  Object.assign(state.values, values);
  if (v.forced) state.forced = new Set(v.forced);
  if (v.operator) state.operator = new Set(v.operator);
  if (v.field) state.field = new Set(v.field);
  for (const [path, entry] of state.byPath) {
    if (path in values) showValue(entry, values[path]);
    showForced(entry);
  }
  if ($("#filter-forced").checked) applyFilter();
}

// Every row's force mark as the state has it now.
export function showAllForced() {
  for (const entry of state.byPath.values()) showForced(entry);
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
    hooks.refreshValues();
  } catch (e) {
    showError(path, e.message);
  }
}

async function releaseRow(path) {
  showError(path, "");
  try {
    await api("/api/release", { path });
    state.operator.delete(path);
    hooks.refreshStatus();
    hooks.refreshValues();
  } catch (e) {
    showError(path, e.message);
  }
}

async function releaseAll() {
  try {
    await api("/api/release-all", {});
    state.operator.clear();
    for (const entry of state.byPath.values()) showError(entry.row.path, "");
    hooks.refreshStatus();
    hooks.refreshValues();
  } catch (e) {
    showBannerError(e.message);
  }
}
