// The OPC UA benchmark's yardstick (bench/bench_opcua.py): a plain
// node-opcua server with the same variables as the service's (same NodeIds,
// same DataTypes, same server settings), updated from memory every PERIOD
// ms: each variable of the plan changes on every EVERY-th tick, with
// setValueFromSource and the tick's time as SourceTimestamp, as the
// service's server sets each change of the journal.  Its late ticks: those
// made two periods or more after they were due.
//
//   node opcua_yardstick.js PLAN.json
// PLAN: {"period_ms", "rows": [{"path", "type", "every"}]} (every 0: never).
// Prints `listening PORT`; on a line `window T0 T1` on standard input it
// answers with the changes it made stamped in [T0, T1] and its late ticks.
"use strict";

const fs = require("fs");
const readline = require("readline");
const opcua = require("node-opcua");
const { OPCUAServer, DataType, StatusCodes } = opcua;

const TYPES = {
  BOOL: DataType.Boolean, SINT: DataType.SByte, INT: DataType.Int16, DINT: DataType.Int32,
  LINT: DataType.Int64, USINT: DataType.Byte, BYTE: DataType.Byte, UINT: DataType.UInt16,
  WORD: DataType.UInt16, UDINT: DataType.UInt32, DWORD: DataType.UInt32, ULINT: DataType.UInt64,
  LWORD: DataType.UInt64, REAL: DataType.Float, LREAL: DataType.Double, STRING: DataType.String,
  TIME: DataType.Double, TOD: DataType.Double, DATE: DataType.DateTime, DT: DataType.DateTime
};

function pair(dataType) {
  switch (dataType) {
    case DataType.Boolean: return [false, true];
    case DataType.String: return ["a", "b"];
    case DataType.DateTime: return [new Date(0), new Date(1)];
    case DataType.Int64: case DataType.UInt64: return ["0", "1"];
    default: return [0, 1];
  }
}

async function main() {
  const plan = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
  const server = new OPCUAServer({
    host: "127.0.0.1", port: 0, hostname: "127.0.0.1", resourcePath: "",
    serverCapabilities: { minSupportedSampleRate: 0, maxSessions: 50,
      maxMonitoredItems: 10000, maxMonitoredItemsPerSubscription: 10000,
      maxMonitoredItemsQueueSize: 5000 },
    maxConnectionsPerEndpoint: 50, disableDiscovery: true,
    registerServerMethod: opcua.RegisterServerMethod.HIDDEN, skipOwnNamespace: true,
    serverCertificateManager: new opcua.OPCUACertificateManager({ rootFolder: plan.pki,
      automaticallyAcceptUnknownCertificate: false })
  });
  await server.initialize();
  const addressSpace = server.engine.addressSpace;
  const ns = addressSpace.registerNamespace("urn:quendal:yardstick");
  const folder = ns.addFolder(addressSpace.rootFolder.objects, { nodeId: "i=1", browseName: "PLC" });
  const groups = new Map();
  const vars = [];
  for (const r of plan.rows) {
    const dataType = TYPES[r.type];
    const parts = r.path.split(".");
    let parent = folder;
    for (let i = 0; i < parts.length - 1; i++) {
      const key = parts.slice(0, i + 1).join(".");
      if (!groups.has(key)) groups.set(key, ns.addObject({ componentOf: parent, nodeId: `s=${key}`, browseName: parts[i] }));
      parent = groups.get(key);
    }
    const node = ns.addVariable({ componentOf: parent, nodeId: `s=${r.path}`, browseName: parts[parts.length - 1],
      dataType: DataType[dataType], minimumSamplingInterval: 0, accessLevel: "CurrentRead" });
    const values = pair(dataType);
    node.setValueFromSource({ dataType, value: values[0] }, StatusCodes.Good, new Date());
    vars.push({ node, dataType, values, every: r.every, n: 0 });
  }
  await server.start();
  process.stdout.write(`listening ${server.endpoints[0].port}\n`);

  // Ticks are due every PERIOD ms from the start; a timer that fires late
  // makes the ticks it missed then, each with its own time, so the rate of
  // changes is the plan's whatever Node's timer does.
  const ticks = [];                    // [time ms, changes made]
  const start = Date.now();
  let tick = 0, late = 0;
  setInterval(() => {
    const now = Date.now();
    const due = Math.floor((now - start) / plan.period_ms);
    while (tick < due) {
      tick++;
      const at = start + tick * plan.period_ms;
      if (now - at >= 2 * plan.period_ms) late++;
      const when = new Date(at);
      let made = 0;
      for (const v of vars) {
        if (v.every && tick % v.every === 0) {
          v.n ^= 1;
          v.node.setValueFromSource({ dataType: v.dataType, value: v.values[v.n] }, StatusCodes.Good, when);
          made++;
        }
      }
      ticks.push([at, made]);
    }
    if (ticks.length > 600000) ticks.splice(0, 100000);
  }, plan.period_ms);

  readline.createInterface({ input: process.stdin }).on("line", (line) => {
    const [word, t0, t1] = line.split(" ");
    if (word !== "window") return;
    let changes = 0, n = 0;
    for (const [t, made] of ticks) if (t >= +t0 && t <= +t1) { changes += made; n++; }
    process.stdout.write(JSON.stringify({ changes, ticks: n, late }) + "\n");
  }).on("close", () => process.exit(0));
}

main().catch((e) => { process.stderr.write(String(e && e.stack || e) + "\n"); process.exit(1); });
