// The operator panel's behaviour, the module index.html loads: it wires the
// parts in js/ together (the API client, the sign-in, the bar, the table, the
// trend, the live WebSocket, the log, the audit) and polls the service.  No build step: the
// browser loads these modules as they are.  No other code is loaded and
// nothing is asked of any other host.  For tests, window.quendalTrend
// exposes the trend's data.

import { api, onContact } from "./js/api.js";
import { initAudit, pollAudit } from "./js/audit.js";
import { renderStatus, showContact, showTick } from "./js/bar.js";
import { createLive } from "./js/live.js";
import { clearLogs, initLog, pollLogs } from "./js/log.js";
import { applyValues, buildTable, initTable, markChosen, showAllForced } from "./js/table.js";
import { createTrend } from "./js/trend.js";
import { initSession, lostSession, signedIn } from "./js/session.js";

const POLL_VALUES_MS = 250;
const POLL_STATUS_MS = 1000;
const POLL_LOGS_MS = 1000;
const POLL_AUDIT_MS = 2000;

// fn now and every ms after, never two at once; a failure waits for the
// next round (the banner shows it).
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

async function pollValues() {
  const v = await api("/api/values");
  if (v && v.tick != null) {
    showTick(v.tick);
    trend.now(v.tick, v.stamp_ns);
  }
  applyValues(v);
}

let lastUptime = null;
async function pollStatus() {
  const s = await api("/api/status");
  // A service started anew (same address and token): its log starts over.
  if (lastUptime != null && s.uptime_s < lastUptime) clearLogs();
  lastUptime = s.uptime_s;
  renderStatus(s);
  showAllForced();
}

onContact((st) => {
  showContact(st);
  if (st === "unauthorized") lostSession();
});
const live = createLive({ onFrame: (f) => trend.applyFrame(f), onReopen: () => trend.restart() });
const trend = createTrend({ subscribe: (paths, since) => live.subscribe(paths, since),
                            chosen: markChosen });

async function boot() {
  // The token has become a cookie by now; keep it out of the address bar.
  const url = new URL(location.href);
  if (url.searchParams.has("token")) {
    url.searchParams.delete("token");
    history.replaceState(null, "", url.pathname + url.search + url.hash);
  }
  initSession();
  await signedIn();
  initTable({ pick: (path, on) => trend.choose(path, on),
              refreshValues: pollValues, refreshStatus: pollStatus });
  initLog();
  initAudit();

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
  markChosen(trend.paths());
  every(POLL_VALUES_MS, pollValues);
  every(POLL_STATUS_MS, pollStatus);
  every(POLL_LOGS_MS, pollLogs);
  every(POLL_AUDIT_MS, pollAudit);
  trend.start(trend.saved());
  document.body.dataset.ready = "true";
}

window.quendalTrend = trend;
boot();
