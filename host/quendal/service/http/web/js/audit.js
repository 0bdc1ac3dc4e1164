// The audit card: who changed which input and when, from /api/audit, newest
// first, with each outcome (a refusal in red, its reason beside it); sign-ins,
// starts and stops too.  Polled; "Older" pages back with the API's cursor.

import { api } from "./api.js";
import { $, el } from "./dom.js";

const PAGE = 100;
const KEEP = 1000;
const seen = { newest: 0, next: null, items: [] };

export function initAudit() {
  $("#audit-older").addEventListener("click", older);
}

function time(ns) {
  const d = new Date(Math.floor(ns / 1e6));
  const two = (n) => String(n).padStart(2, "0");
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

const text = (v) => (v === null || v === undefined ? "\u2013" : JSON.stringify(v));

function item(e) {
  const li = el("li", "audit-entry");
  li.dataset.id = String(e.id);
  li.dataset.outcome = e.outcome;
  li.dataset.action = e.action;
  let what = e.action + (e.path ? ` ${e.path}` : "");
  if (e.before !== null || e.after !== null) what += ` ${text(e.before)} \u2192 ${text(e.after)}`;
  const outcome = el("span", "audit-outcome", e.outcome);
  if (e.detail) outcome.title = e.detail;
  const whatEl = el("span", "audit-what", what + (e.detail ? ` (${e.detail})` : ""));
  li.title = `${e.time}${e.tick != null ? `, tick ${e.tick}` : ""}`;
  li.append(el("span", "audit-time", time(e.time_ns)), el("span", "audit-who", e.who),
            whatEl, outcome);
  return li;
}

function shown() {
  $("#audit-empty").hidden = seen.items.length > 0;
  $("#audit-older").hidden = seen.next === null;
}

// The entries since the newest shown, put on top.
export async function pollAudit() {
  const d = await api(`/api/audit?limit=${PAGE}`);
  const fresh = d.entries.filter((e) => e.id > seen.newest);
  if (seen.items.length === 0) seen.next = d.next;
  if (!fresh.length) { shown(); return; }
  const list = $("#audit-list");
  const first = list.firstChild;
  for (const e of fresh) {
    const li = item(e);
    list.insertBefore(li, first);
    seen.items.unshift(li);
  }
  seen.newest = fresh[0].id;
  while (seen.items.length > KEEP) seen.items.pop().remove();
  shown();
}

async function older() {
  if (seen.next === null) return;
  const d = await api(`/api/audit?limit=${PAGE}&cursor=${seen.next}`);
  for (const e of d.entries) {
    const li = item(e);
    $("#audit-list").appendChild(li);
    seen.items.push(li);
  }
  seen.next = d.next;
  shown();
}
