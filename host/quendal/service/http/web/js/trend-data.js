// What the trend holds, apart from any chart: one entry per cycle at which
// a chosen row changed, each carrying every chosen row's value then (a step
// holds until the next change), so the chart and the readout show the value
// of any cycle exactly.  It takes the history of /api/trace and the live
// frames alike.  x is seconds on the service's clock, counted in cycles
// from the first tick seen.

export const KEEP_S = 60;              // the longest window offered

// The changes of a trace or a live frame: [tick, path, value, stamp_ns].
export function changesOf(f) {
  return (f.changes || []).map((c) => ({ tick: c[0], path: c[1], value: c[2], stamp_ns: c[3] }));
}

// A value as the chart plots it, by the row's kind ("bit" | "num" | "time").
function plotValue(kind, v) {
  if (v === null || v === undefined) return null;
  if (typeof v === "boolean") return v ? 1 : 0;
  if (kind === "time") return v / 1e6;       // ms on the chart
  return typeof v === "number" ? v : null;
}

export class TrendData {
  // periodS(): the seconds of one cycle, as the service says now.
  constructor(periodS) {
    this.periodS = periodS;
    this.paths = [];
    this.kinds = [];
    this.reset();
  }

  // A new set of rows, and nothing held yet.
  choose(paths, kinds) {
    this.paths = paths.slice();
    this.kinds = kinds.slice();
    this.reset();
  }

  reset() {
    this.ticks = [];
    this.xs = [];
    this.stamps = [];              // each entry's cycle time stamp (ns), as the service gave it
    this.cols = this.paths.map(() => []);
    this.last = this.paths.map(() => null);
    this.headTick = null;
    this.headStamp = null;
    this.ref = null;               // {tick, s}: where the time axis is counted from
    this.dirty = true;             // changed since the chart last drew it
  }

  xOf(tick) { return this.ref.s + (tick - this.ref.tick) * this.periodS(); }

  tickAt(x) { return this.ref.tick + Math.round((x - this.ref.s) / this.periodS()); }

  setRef(tick, stampNs) {
    if (this.ref) return;
    this.ref = { tick, s: stampNs != null ? stampNs / 1e9 : Date.now() / 1e3 };
  }

  // A tick far behind the newest: the cycle counter wrapped (at the
  // service's tick_modulus).  The trend then starts over from that cycle
  // with the values it holds; what came before the wrap is dropped.
  wrapped(tick) {
    const n = this.ticks.length;
    const newest = Math.max(this.headTick ?? -Infinity, n ? this.ticks[n - 1] : -Infinity);
    return tick < newest - Math.round(5 / this.periodS());
  }

  rebase(tick, stampNs) {
    this.ref = null;
    this.setRef(tick, stampNs);
    this.ticks = [tick];
    this.xs = [this.xOf(tick)];
    this.stamps = [stampNs ?? null];
    this.cols = this.last.map((v) => [v]);
    this.headTick = tick;
    this.headStamp = stampNs ?? null;
    this.dirty = true;
  }

  // The newest cycle known, changed or not.
  head(tick, stampNs) {
    if (tick == null) return;
    this.setRef(tick, stampNs);
    if (this.headTick == null || tick > this.headTick) {
      this.headTick = tick;
      this.headStamp = stampNs ?? null;
      this.dirty = true;
    }
  }

  apply(tick, stampNs, path, value) {
    const i = this.paths.indexOf(path);
    if (i < 0 || tick == null) return;
    this.setRef(tick, stampNs);
    if (this.wrapped(tick)) this.rebase(tick, stampNs);
    const n = this.ticks.length;
    if (n && tick < this.ticks[n - 1]) return;      // history already holds it
    const y = plotValue(this.kinds[i], value);
    this.head(tick, stampNs);
    if (this.last[i] === y) return;
    if (!n || tick > this.ticks[n - 1]) {
      this.ticks.push(tick);
      this.stamps.push(stampNs ?? null);
      this.xs.push(this.xOf(tick));
      for (let j = 0; j < this.paths.length; j++) this.cols[j].push(this.last[j]);
    }
    this.cols[i][this.cols[i].length - 1] = y;
    this.last[i] = y;
    this.dirty = true;
  }

  // Entries older than the longest window go, but the last of them stays
  // so the value at the left edge is still known.
  trim() {
    if (this.headTick == null) return;
    const limit = this.xOf(this.headTick) - KEEP_S;
    const xs = this.xs;
    let k = 0;
    while (k + 1 < xs.length && xs[k + 1] < limit) k++;
    if (k > 256 || (k > 0 && xs.length < 4096)) {
      this.ticks = this.ticks.slice(k);
      this.xs = xs.slice(k);
      this.stamps = this.stamps.slice(k);
      this.cols = this.cols.map((c) => c.slice(k));
    }
  }

  // Copies of what is held, with the newest cycle as a last entry when
  // nothing changed at it: x, ticks, stamps, raw (one column per row) and
  // hx, the newest cycle's x.
  series() {
    const hx = this.headTick != null ? this.xOf(this.headTick) : null;
    const x = this.xs.slice();
    const raw = this.cols.map((c) => c.slice());
    const ticks = this.ticks.slice();
    const stamps = this.stamps.slice();
    if (hx != null && (!x.length || hx > x[x.length - 1])) {
      x.push(hx);
      ticks.push(this.headTick);
      stamps.push(this.headStamp);
      raw.forEach((c, j) => c.push(this.last[j]));
    }
    return { x, ticks, stamps, raw, hx };
  }

  // The answer of /api/trace: each row's value at the window's start, then
  // every change since.
  applyTrace(t) {
    if (!t) return;
    // The window's first tick, counted back from the newest (the server's
    // is modulo the cycle counter, which wraps before the service's start).
    const start = t.start;
    if (start && start.values && t.tick != null) {
      const back = Math.round((t.stamp_ns - start.stamp_ns) / (t.period_ns || this.periodS() * 1e9));
      const first = t.tick - back;
      this.setRef(t.tick, t.stamp_ns);
      for (const [p, v] of Object.entries(start.values)) this.apply(first, start.stamp_ns, p, v);
    }
    for (const c of changesOf(t)) this.apply(c.tick, c.stamp_ns, c.path, c.value);
    if (t.tick != null) this.head(t.tick, t.stamp_ns);
  }

  // One frame of the live WebSocket.
  applyFrame(f) {
    if (f.type === "subscribed" && f.values && f.tick != null) {
      for (const [p, v] of Object.entries(f.values)) this.apply(f.tick, f.stamp_ns, p, v);
    }
    for (const c of changesOf(f)) this.apply(c.tick, c.stamp_ns, c.path, c.value);
    if (f.tick != null) {
      if (this.wrapped(f.tick)) this.rebase(f.tick, f.stamp_ns);
      this.head(f.tick, f.stamp_ns);
    }
  }
}
