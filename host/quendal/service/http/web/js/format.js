// Values as an operator reads and writes them: TIME as T#..., WORDs with
// their hexadecimal form, typed text turned into what the API takes; and the
// bar's period and uptime.

export const TIME_TYPES = new Set(["TIME", "LTIME"]);

export function formatTime(ns) {
  const neg = ns < 0;
  const s = Math.abs(ns) / 1e9;
  let text;
  if (s === 0) text = "0s";
  else if (s >= 1) text = `${+s.toFixed(3)}s`;
  else if (s >= 1e-3) text = `${+(s * 1e3).toFixed(3)}ms`;
  else text = `${+(s * 1e6).toFixed(3)}us`;
  return `T#${neg ? "-" : ""}${text}`;
}

export function formatValue(type, v) {
  if (v === null || v === undefined) return "\u2014";
  if (typeof v === "boolean") return v ? "TRUE" : "FALSE";
  if (TIME_TYPES.has(type) && typeof v === "number") return formatTime(v);
  if (typeof v === "number" && !Number.isInteger(v)) return String(+v.toPrecision(7));
  return String(v);
}

export function hexHint(type, v) {
  if (typeof v !== "number" || !["WORD", "DWORD", "BYTE", "LWORD"].includes(type)) return "";
  const digits = { BYTE: 2, WORD: 4, DWORD: 8, LWORD: 16 }[type];
  return "16#" + v.toString(16).toUpperCase().padStart(digits, "0");
}

// What the API gets for a typed text: a JSON number when it reads as one,
// else the text as a user writes it (16#FFFF, TRUE, T#2s), which the
// service parses and range-checks.  A whole number beyond what a double
// holds exactly (an LWORD) goes as text too.
export function parseInput(text) {
  const t = text.trim();
  if (!/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(t)) return t;
  const n = Number(t);
  return /^[-+]?\d+$/.test(t) && !Number.isSafeInteger(n) ? t : n;
}

export function formatPeriod(ns) {
  if (ns == null) return "\u2014";
  if (ns % 1e6 === 0) return `${ns / 1e6} ms`;
  return `${ns / 1e3} \u00b5s`;
}

export function formatUptime(s) {
  if (s == null) return "\u2014";
  s = Math.floor(s);
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), sec = s % 60;
  const two = (n) => String(n).padStart(2, "0");
  return h ? `${h}:${two(m)}:${two(sec)}` : `${m}:${two(sec)}`;
}
