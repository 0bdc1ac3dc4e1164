// The Sparkplug tests' independent decoder: npm's sparkplug-payload reads
// the service's messages, and this prints each one as a JSON line for the
// Python tests to judge.
//
//   node decode.js sub ARGS...   runs mosquitto_sub ARGS (host, port, -t
//                                topics) and prints one line per message
//   node decode.js hex           decodes payloads given as hex, one a line
//                                on standard input
//
// A line: {"received": s, "retained": bool, "topic": ..., "payload": the
// decoded Sparkplug payload or null, "text": the payload as text when it is
// not one (STATE, the subscription's probe), "fields": the value field each
// metric used, "keys": the fields each metric carried of name, alias,
// datatype and timestamp}.  Data messages carry no datatypes; their metrics are decoded
// with the datatypes of the edge node's last birth, as a host does.
"use strict";

const child = require("child_process");
const readline = require("readline");
const Long = require("long");
const sparkplug = require("sparkplug-payload").get("spBv1.0");
const Proto = require("sparkplug-payload/lib/sparkplugPayloadProto").org.eclipse.tahu.protobuf;

const VALUE_FIELDS = ["intValue", "longValue", "floatValue", "doubleValue", "booleanValue",
  "stringValue", "bytesValue", "datasetValue", "templateValue", "extensionValue"];
const KEYS = ["name", "alias", "datatype", "timestamp"];
const births = new Map();          // "group/node" -> Map(alias -> datatype)

function plain(key, v) {
  if (v !== null && typeof v === "object" && Long.isLong(v)) {
    const n = v.toNumber();
    return Number.isSafeInteger(n) ? n : v.toString();
  }
  if (v instanceof Uint8Array) return Buffer.from(v).toString("hex");
  if (v !== null && typeof v === "object" && v.type === "Buffer" && Array.isArray(v.data)) {
    return Buffer.from(v.data).toString("hex");
  }
  if (typeof v === "number" && !Number.isFinite(v)) return String(v);
  return v;
}

function decode(topic, bytes) {
  const parts = topic.split("/");
  const kind = parts[0] === "spBv1.0" && parts.length >= 4 ? parts[2] : null;
  if (kind === null || kind === "STATE") return { payload: null, text: bytes.toString("utf8") };
  const raw = Proto.Payload.decode(bytes);
  const fields = raw.metrics.map((m) => VALUE_FIELDS.find((f) => m.hasOwnProperty(f)) || null);
  const keys = raw.metrics.map((m) => KEYS.filter((k) => m.hasOwnProperty(k)));
  const node = parts[1] + "/" + parts[3];
  if (kind === "NBIRTH") {
    const types = new Map();
    for (const m of raw.metrics) {
      if (m.hasOwnProperty("alias")) types.set(Long.fromValue(m.alias).toString(), m.datatype);
    }
    births.set(node, types);
  } else if (kind === "NDATA" || kind === "NCMD") {
    const types = births.get(node) || new Map();
    for (const m of raw.metrics) {
      if (!m.hasOwnProperty("datatype") && m.hasOwnProperty("alias")) {
        const t = types.get(Long.fromValue(m.alias).toString());
        if (t !== undefined) m.datatype = t;
      }
    }
    bytes = Buffer.from(Proto.Payload.encode(raw).finish());
  }
  return { payload: sparkplug.decodePayload(bytes), fields, keys };
}

function print(line) {
  process.stdout.write(JSON.stringify(line, plain) + "\n");
}

function decodeLine(received, retained, topic, bytes) {
  try {
    print({ received, retained, topic, ...decode(topic, bytes) });
  } catch (e) {
    print({ received, retained, topic, payload: null, error: String(e) });
  }
}

const mode = process.argv[2];
if (mode === "hex") {
  readline.createInterface({ input: process.stdin }).on("line", (hex) => {
    decodeLine(0, false, "spBv1.0/test/NBIRTH/test", Buffer.from(hex.trim(), "hex"));
  });
} else if (mode === "sub") {
  const sub = child.spawn("mosquitto_sub", [...process.argv.slice(3), "-F", "%U\t%r\t%t\t%x"],
    { stdio: ["ignore", "pipe", "inherit"] });
  const stop = () => { sub.kill("SIGTERM"); };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  sub.on("exit", (code) => process.exit(code === null ? 1 : code));
  readline.createInterface({ input: sub.stdout }).on("line", (line) => {
    const [received, retained, topic, hex] = line.split("\t");
    decodeLine(parseFloat(received), retained === "1", topic, Buffer.from(hex || "", "hex"));
  });
} else {
  process.stderr.write("usage: node decode.js sub MOSQUITTO_SUB_ARGS... | node decode.js hex\n");
  process.exit(2);
}
