// The OPC UA front-end of `quendal serve`: node-opcua's server over the
// service's core, which it reaches only through the local channel (a Unix
// socket, newline-delimited JSON; service/channel.py has the other side).
//
//   node server.js CHANNEL_SOCKET
//
// It learns its settings and the rows from the channel's hello, builds one
// variable per row, starts listening and prints `listening HOST PORT` on
// standard output, then follows the core's stream of changes: every change
// of every cycle is set on its variable with the cycle's start as its
// SourceTimestamp, in order, so a monitored item with sampling interval 0
// gets each of them.  Writes go back over the channel to the core's field
// layer and are answered once in force.  It exits when the channel closes
// (the service is gone) and shuts down its sessions on SIGTERM.
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const net = require("net");
const os = require("os");
const path = require("path");

const opcua = require("node-opcua");
const {
  OPCUAServer, OPCUACertificateManager, Variant, DataType, StatusCodes, MessageSecurityMode,
  SecurityPolicy, NumericRange, RegisterServerMethod, MonitoredItem, Subscription,
  MonitoredItemCreateResult
} = opcua;

function fail(message) {
  process.stdout.write(`error ${message}\n`);
  process.exit(2);
}

// ---- the channel --------------------------------------------------------------------

class Channel {
  constructor(sockPath, onMessage) {
    this.pending = new Map();
    this.nextId = 1;
    this.onMessage = onMessage;
    this.buf = "";
    this.sock = net.createConnection(sockPath);
    this.sock.setEncoding("utf8");
    this.sock.on("data", (d) => this._data(d));
    this.sock.on("error", (e) => { if (!this.closed) fail(`the channel: ${e.message}`); });
    this.sock.on("close", () => {
      // the service is gone or stopped us: nothing to serve any more
      this.closed = true;
      process.exit(shuttingDown ? 0 : 3);
    });
  }
  _data(d) {
    this.buf += d;
    let i;
    while ((i = this.buf.indexOf("\n")) >= 0) {
      const line = this.buf.slice(0, i);
      this.buf = this.buf.slice(i + 1);
      if (!line) continue;
      const msg = JSON.parse(line);
      if (msg.id !== undefined && msg.id !== null && this.pending.has(msg.id)) {
        const resolve = this.pending.get(msg.id);
        this.pending.delete(msg.id);
        resolve(msg);
      } else {
        this.onMessage(msg);
      }
    }
  }
  send(msg) {
    this.sock.write(JSON.stringify(msg) + "\n");
  }
  request(msg) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.send({ ...msg, id });
    });
  }
}

// ---- types --------------------------------------------------------------------------

// IEC type -> OPC UA built-in type.  TIME and TOD are Durations (milliseconds,
// a Double), DATE and DT DateTimes.
const TYPES = {
  BOOL: DataType.Boolean, SINT: DataType.SByte, INT: DataType.Int16, DINT: DataType.Int32,
  LINT: DataType.Int64, USINT: DataType.Byte, BYTE: DataType.Byte, UINT: DataType.UInt16,
  WORD: DataType.UInt16, UDINT: DataType.UInt32, DWORD: DataType.UInt32,
  ULINT: DataType.UInt64, LWORD: DataType.UInt64, REAL: DataType.Float, LREAL: DataType.Double,
  STRING: DataType.String, TIME: DataType.Double, TOD: DataType.Double,
  DATE: DataType.DateTime, DT: DataType.DateTime
};
const DURATION = new Set(["TIME", "TOD"]);
const DATES = new Set(["DATE", "DT"]);
const INTEGERS = new Set([DataType.SByte, DataType.Byte, DataType.Int16, DataType.UInt16,
  DataType.Int32, DataType.UInt32, DataType.Int64, DataType.UInt64]);
const NUMBERS = new Set([...INTEGERS, DataType.Float, DataType.Double]);

// A value from the core (JSON) as the variant's value.
function fromCore(row, v) {
  if (DURATION.has(row.type)) return Number(BigInt(v)) / 1e6;
  if (DATES.has(row.type)) return new Date(Number(BigInt(v) / 1000000n));
  return v;   // numbers, booleans, strings; Int64/UInt64 as decimal strings, which node-opcua takes
}

// What a variable holds before the first cycle's values (with a Bad status).
function initial(dataType) {
  if (dataType === DataType.Boolean) return false;
  if (dataType === DataType.String) return "";
  if (dataType === DataType.DateTime) return new Date(0);
  if (dataType === DataType.Int64 || dataType === DataType.UInt64) return "0";
  return 0;
}

function bigOf(dataType, v) {
  if (Array.isArray(v)) {
    const u = (BigInt(v[0] >>> 0) << 32n) | BigInt(v[1] >>> 0);
    return dataType === DataType.Int64 ? BigInt.asIntN(64, u) : u;
  }
  return BigInt(v);
}

class Refusal extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

// A written variant as the core takes it: any numeric type to a numeric
// row (the core checks the range), else the row's own type only.
function toCore(row, variant) {
  const t = variant.dataType;
  if (variant.arrayType !== undefined && variant.arrayType !== opcua.VariantArrayType.Scalar) {
    throw new Refusal(StatusCodes.BadTypeMismatch, "arrays are not taken");
  }
  const want = row.dataType;
  const v = variant.value;
  if (want === DataType.Boolean || want === DataType.String || want === DataType.DateTime) {
    if (t !== want) throw new Refusal(StatusCodes.BadTypeMismatch, "wrong type");
    if (want === DataType.DateTime) {
      if (!(v instanceof Date) || isNaN(v.getTime())) throw new Refusal(StatusCodes.BadOutOfRange, "bad date");
      return (BigInt(v.getTime()) * 1000000n).toString();
    }
    return v;
  }
  if (!NUMBERS.has(t)) throw new Refusal(StatusCodes.BadTypeMismatch, "not a number");
  if (DURATION.has(row.type)) {
    const ms = (t === DataType.Int64 || t === DataType.UInt64) ? Number(bigOf(t, v)) : v;
    if (!Number.isFinite(ms)) throw new Refusal(StatusCodes.BadOutOfRange, "not finite");
    return BigInt(Math.round(ms * 1e6)).toString();
  }
  if (t === DataType.Int64 || t === DataType.UInt64) return bigOf(t, v).toString();
  if (INTEGERS.has(want) && !Number.isFinite(v)) throw new Refusal(StatusCodes.BadOutOfRange, "not finite");
  if (Number.isNaN(v)) return "NaN";   // refused by the core as not a number of a row's type
  return v;
}

const REFUSALS = {
  not_writable: StatusCodes.BadNotWritable,
  out_of_range: StatusCodes.BadOutOfRange,
  type_mismatch: StatusCodes.BadTypeMismatch,
  unknown: StatusCodes.BadNodeIdUnknown,
  unavailable: StatusCodes.BadResourceUnavailable
};

// ---- users --------------------------------------------------------------------------

// Lines NAME:scrypt:N:r:p:SALT:HASH (base64), as quendal's opcua users tool writes them.
function loadUsers(file) {
  const users = new Map();
  for (const line of fs.readFileSync(file, "utf8").split("\n")) {
    const s = line.trim();
    if (!s || s.startsWith("#")) continue;
    const [name, scheme, N, r, p, salt, hash] = s.split(":");
    if (scheme !== "scrypt") continue;            // the service checked the file at its start
    users.set(name, { N: +N, r: +r, p: +p, salt: Buffer.from(salt, "base64"), hash: Buffer.from(hash, "base64") });
  }
  return users;
}

function checkPassword(users, name, password, callback) {
  const u = users.get(name);
  // an unknown name costs the same as a wrong password
  const entry = u || { N: 16384, r: 8, p: 1, salt: Buffer.alloc(16), hash: Buffer.alloc(32) };
  crypto.scrypt(String(password), entry.salt, entry.hash.length,
    { N: entry.N, r: entry.r, p: entry.p, maxmem: 256 * entry.N * entry.r + (1 << 20) },
    (err, key) => callback(null, !err && !!u && crypto.timingSafeEqual(key, entry.hash)));
}

// ---- the server ---------------------------------------------------------------------

let shuttingDown = false;
const stats = { overflows: 0, changes: 0, lost: 0, resyncs: 0, writes: 0, refused_writes: 0,
  items_refused: 0 };

// Each notification a full queue drops gets the standard overflow bit from
// node-opcua; count them too, for /metrics.
if (MonitoredItem && typeof MonitoredItem.prototype._setOverflowBit === "function") {
  const setOverflowBit = MonitoredItem.prototype._setOverflowBit;
  MonitoredItem.prototype._setOverflowBit = function (notification) {
    stats.overflows++;
    return setOverflowBit.call(this, notification);
  };
}

// Monitored items on one node, all sessions together, are at most
// max_items_per_node: every change of a row is handed to each of its items
// at once, so it is the items on a row that changes every cycle that cost
// the server work every cycle (node-opcua bounds only the items in all).
// An item past either bound is refused with BadTooManyMonitoredItems and
// counted for /metrics, the operator's sign that clients want more.
const itemsOn = new Map();          // node id -> its live monitored items
let maxItemsPerNode = Infinity;      // from the service, at the start
if (Subscription && typeof Subscription.prototype.preCreateMonitoredItem === "function" &&
    MonitoredItem && typeof MonitoredItem.prototype.dispose === "function") {
  const preCreate = Subscription.prototype.preCreateMonitoredItem;
  Subscription.prototype.preCreateMonitoredItem = function (addressSpace, timestamps, request, ...rest) {
    const target = request && request.itemToMonitor && addressSpace.findNode(request.itemToMonitor.nodeId);
    const key = target ? target.nodeId.toString() : null;
    if (key !== null && (itemsOn.get(key) || 0) >= maxItemsPerNode) {
      stats.items_refused++;
      return { createResult: new MonitoredItemCreateResult({ statusCode: StatusCodes.BadTooManyMonitoredItems }),
        monitoredItemCreateRequest: request };
    }
    const got = preCreate.call(this, addressSpace, timestamps, request, ...rest);
    if (got && got.monitoredItem && key !== null) {
      itemsOn.set(key, (itemsOn.get(key) || 0) + 1);
      got.monitoredItem.quendalNode = key;
    }
    const status = got && got.createResult && got.createResult.statusCode;
    if (status && status.value === StatusCodes.BadTooManyMonitoredItems.value) stats.items_refused++;
    return got;
  };
  const dispose = MonitoredItem.prototype.dispose;
  MonitoredItem.prototype.dispose = function (...args) {
    const key = this.quendalNode;
    if (key !== undefined) {
      this.quendalNode = undefined;
      const n = (itemsOn.get(key) || 1) - 1;
      if (n > 0) itemsOn.set(key, n); else itemsOn.delete(key);
    }
    return dispose.apply(this, args);
  };
}

// The rejected folder keeps the certificates last refused, at most `keep`
// of them (the oldest go first): a client refused leaves its certificate
// there for the operator to trust, and anyone who can reach the port could
// otherwise fill the disk (and the manager's index of the folder, which
// follows the folder) with certificates of their own making.  Prunings
// never overlap; one asked for meanwhile runs after.
function rejectedPruner(folder, keep) {
  let busy = false, again = false;
  async function prune() {
    if (busy) {
      again = true;
      return;
    }
    busy = true;
    try {
      do {
        again = false;
        let names;
        try {
          names = await fs.promises.readdir(folder);
        } catch (e) {
          return;
        }
        if (names.length <= keep) continue;
        const aged = [];
        for (const name of names) {
          try {
            const st = await fs.promises.lstat(path.join(folder, name));
            if (st.isFile()) aged.push([st.mtimeMs, name]);
          } catch (e) { /* gone meanwhile */ }
        }
        aged.sort((a, b) => a[0] - b[0] || (a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0));
        for (const [, name] of aged.slice(0, Math.max(0, aged.length - keep))) {
          await fs.promises.unlink(path.join(folder, name)).catch(() => {});
        }
      } while (again);
    } finally {
      busy = false;
    }
  }
  return prune;
}

// A secure server still answers discovery (GetEndpoints, FindServers) on a
// channel without security, as clients ask there first for the endpoints and
// the server's certificate; it lists only its secure endpoints, and refuses
// a session on such a channel.  node-opcua opens a channel only for a mode
// and policy one of its endpoints has, so a channel of None is let in on the
// secure endpoint's description, and the session services check the mode.
function discoveryOverNone(server) {
  for (const ep of server.endpoints) {
    const lookup = ep.getEndpointDescription.bind(ep);
    ep.getEndpointDescription = (mode, policy, url) => {
      const found = lookup(mode, policy, url);
      if (found || mode !== MessageSecurityMode.None || policy !== SecurityPolicy.None) return found;
      return lookup(MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Basic256Sha256, url);
    };
  }
  for (const service of ["_on_CreateSessionRequest", "_on_ActivateSessionRequest"]) {
    const handler = server[service];
    server[service] = function (message, channel) {
      if (channel.securityMode === MessageSecurityMode.None || channel.securityMode === undefined) {
        const fault = new opcua.ServiceFault({
          responseHeader: { serviceResult: StatusCodes.BadSecurityModeRejected }
        });
        channel.send_response("MSG", fault, message);
        return;
      }
      return handler.call(this, message, channel);
    };
  }
}

async function main() {
  const sockPath = process.argv[2];
  if (!sockPath) fail("usage: server.js CHANNEL_SOCKET");
  const variables = new Map();     // path -> { node, row }
  let ready = false;
  const early = [];

  function apply(msg) {
    if (!ready) { early.push(msg); return; }
    if (msg.op === "changes") {
      for (const [stamp, p, v] of msg.items) {
        const x = variables.get(p);
        if (!x) continue;
        x.node.setValueFromSource({ dataType: x.row.dataType, value: fromCore(x.row, v) },
          StatusCodes.Good, new Date(Number(BigInt(stamp) / 1000000n)));
      }
      stats.changes += msg.items.length;
    } else if (msg.op === "snapshot") {
      const when = new Date(Number(BigInt(msg.stamp_ns) / 1000000n));
      for (const [p, v] of Object.entries(msg.values)) {
        const x = variables.get(p);
        if (x) x.node.setValueFromSource({ dataType: x.row.dataType, value: fromCore(x.row, v) }, StatusCodes.Good, when);
      }
      stats.resyncs++;
    } else if (msg.op === "lost") {
      stats.lost += msg.count;
      process.stdout.write(`warning fell behind the journal: ${msg.count} changes lost, values taken again from the latest cycle\n`);
    }
  }

  const channel = new Channel(sockPath, apply);
  const hello = await channel.request({ op: "hello" });
  const info = hello.info;
  maxItemsPerNode = info.max_items_per_node;
  const secure = info.security !== "none";

  const certificateManager = new OPCUACertificateManager({
    rootFolder: info.certificates,
    automaticallyAcceptUnknownCertificate: false
  });
  const users = secure ? loadUsers(info.users) : null;
  const applicationUri = `urn:quendal:${os.hostname()}:opcua`;
  const localHost = info.host === "0.0.0.0" || info.host === "::" ? undefined : info.host;

  const server = new OPCUAServer({
    host: info.host,
    port: info.port,
    hostname: localHost,
    resourcePath: "",
    maxConnectionsPerEndpoint: info.max_sessions,
    serverCertificateManager: certificateManager,
    securityPolicies: secure ? [SecurityPolicy.Basic256Sha256] : [SecurityPolicy.None],
    securityModes: secure ? [MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt]
      : [MessageSecurityMode.None],
    allowAnonymous: !secure,
    userManager: secure ? { isValidUserAsync: (name, pw, cb) => checkPassword(users, name, pw, cb) } : undefined,
    disableDiscovery: true,
    registerServerMethod: RegisterServerMethod.HIDDEN,
    serverInfo: {
      applicationUri,
      productUri: "urn:quendal",
      applicationName: { text: `Quendal PLC ${info.plc_id}`, locale: "en" }
    },
    buildInfo: {
      productName: "Quendal",
      productUri: "urn:quendal",
      manufacturerName: "Quendal",
      softwareVersion: info.version,
      buildNumber: info.version,
      buildDate: new Date(info.build_date_ms)
    },
    serverCapabilities: {
      // 0: a monitored item asking for sampling interval 0 is served on
      // each change (exception-based), never sampled
      minSupportedSampleRate: 0,
      maxSessions: info.max_sessions,
      maxSubscriptionsPerSession: 20,
      // All sessions together (and max_items_per_node on one node, above)
      maxMonitoredItems: info.max_monitored_items,
      maxMonitoredItemsPerSubscription: info.max_monitored_items,
      // node-opcua keeps at most 5000 values in an item's queue, whatever
      // is asked; this says so to the clients
      maxMonitoredItemsQueueSize: 5000,
      maxBrowseContinuationPoints: 10,
      maxStringLength: 127,
      maxArrayLength: 65535,
      operationLimits: {
        maxNodesPerRead: 10000, maxNodesPerWrite: 1000, maxNodesPerBrowse: 10000,
        maxMonitoredItemsPerCall: 10000, maxNodesPerTranslateBrowsePathsToNodeIds: 1000,
        maxNodesPerMethodCall: 100, maxNodesPerRegisterNodes: 1000
      }
    },
    skipOwnNamespace: true
  });

  try {
    await server.initialize();
  } catch (e) {
    fail(`cannot start the OPC UA server: ${e.message}`);
  }
  if (secure) discoveryOverNone(server);
  const pruneRejected = rejectedPruner(certificateManager.rejectedFolder, info.keep_rejected);
  certificateManager.on("certificateAdded", (e) => { if (e && e.store === "rejected") pruneRejected(); });
  setInterval(pruneRejected, 5000).unref();
  await pruneRejected();
  const addressSpace = server.engine.addressSpace;
  // node-opcua serves sampling interval 0 as asked (minSupportedSampleRate
  // 0 above) but shows at least 100 ms in the variable: show what it does
  const minRate = addressSpace.findNode("ns=0;i=2272");
  if (minRate) {
    minRate.bindVariable({ get: () => new Variant({ dataType: DataType.Double, value: 0 }) }, true);
  }
  const ns = addressSpace.registerNamespace(info.namespace);
  const plcFolder = ns.addFolder(addressSpace.rootFolder.objects, {
    nodeId: "i=1", browseName: `PLC ${info.plc_id}`,
    description: `The program of the PLC ${info.plc_id}, one variable per debug row`
  });
  const groups = new Map();        // "TOF0" -> its object
  function parentOf(parts) {
    let parent = plcFolder;
    for (let i = 0; i < parts.length - 1; i++) {
      const key = parts.slice(0, i + 1).join(".");
      let g = groups.get(key);
      if (!g) {
        g = ns.addObject({ componentOf: parent, nodeId: `s=${key}`, browseName: parts[i] });
        groups.set(key, g);
      }
      parent = g;
    }
    return parent;
  }
  for (const r of info.rows) {
    const row = { ...r, dataType: TYPES[r.type] };
    if (row.dataType === undefined) continue;
    const parts = r.path.split(".");
    const writable = r.writable;
    const node = ns.addVariable({
      componentOf: parentOf(parts),
      nodeId: `s=${r.path}`,
      browseName: parts[parts.length - 1],
      displayName: parts[parts.length - 1],
      description: `${r.path} (${r.type})`,
      dataType: DURATION.has(r.type) ? "Duration" : DataType[row.dataType],
      minimumSamplingInterval: 0,
      accessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
      userAccessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead"
    });
    node.setValueFromSource({ dataType: row.dataType, value: initial(row.dataType) },
      StatusCodes.BadWaitingForInitialData);
    if (writable) {
      node.writeValue = function (context, dataValue, ...args) {
        const callback = args[args.length - 1];
        const range = args.length === 2 ? NumericRange.coerce(args[0]) : null;
        if (range && !range.isEmpty()) return callback(null, StatusCodes.BadIndexRangeInvalid);
        if (!this.isWritable(context)) return callback(null, StatusCodes.BadNotWritable);
        let value;
        try {
          value = toCore(row, dataValue.value);
        } catch (e) {
          stats.refused_writes++;
          return callback(null, e instanceof Refusal ? e.status : StatusCodes.BadTypeMismatch);
        }
        channel.request({ op: "write", path: r.path, value }).then((reply) => {
          if (reply.ok) {
            stats.writes++;
            return callback(null, StatusCodes.Good);
          }
          stats.refused_writes++;
          callback(null, REFUSALS[reply.error] || StatusCodes.BadInternalError);
        });
      };
    }
    variables.set(r.path, { node, row });
  }

  try {
    await server.start();
  } catch (e) {
    const why = e && e.code === "EADDRINUSE" ? "address already in use" : (e && e.message) || String(e);
    fail(`cannot listen on ${info.host}:${info.port}: ${why}`);
  }
  const port = server.endpoints[0].port;
  ready = true;
  for (const m of early.splice(0)) apply(m);
  channel.send({ op: "watch" });
  process.stdout.write(`listening ${info.host} ${port}\n`);

  function report() {
    let subscriptions = 0, items = 0;
    try {
      for (const session of Object.values(server.engine._sessions || {})) {
        const subs = session.publishEngine ? session.publishEngine.subscriptions : [];
        subscriptions += subs.length;
        for (const sub of subs) items += sub.monitoredItemCount;
      }
    } catch (e) { /* figures only */ }
    channel.send({ op: "stats", sessions: server.currentSessionCount, subscriptions,
      monitored_items: items, ...stats });
  }
  setInterval(report, 1000).unref();
  report();

  async function shutdown() {
    if (shuttingDown) return;
    shuttingDown = true;
    try {
      await server.shutdown(0);
    } finally {
      process.exit(0);
    }
  }
  process.on("SIGTERM", shutdown);
  process.on("SIGINT", shutdown);
}

main().catch((e) => fail(e && e.stack ? e.stack.split("\n")[0] : String(e)));
