// The log card: the PLC's messages from /api/logs, newest at the bottom,
// the last 500 kept, shown up to the level chosen.

import { api } from "./api.js";
import { $, el } from "./dom.js";

const KEEP = 500;
const logs = { next: 0, entries: [] };

export function initLog() {
  $("#log-level").addEventListener("change", filterLogs);
}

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
  while (logs.entries.length > KEEP) logs.entries.shift().remove();
  if (list.length) {
    filterLogs();
    ol.scrollTop = ol.scrollHeight;
  }
}

// A service started anew: its log starts over from 0.
export function clearLogs() {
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

// The messages since the last one shown.
export async function pollLogs() {
  const d = await api(`/api/logs?since=${logs.next}`);
  addLogs(d.logs || []);
  if (typeof d.next === "number") logs.next = Math.max(logs.next, d.next);
}
