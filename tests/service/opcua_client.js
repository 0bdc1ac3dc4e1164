// A real OPC UA client for the service's tests: node-opcua's client, driven
// by the Python tests through newline-delimited JSON on standard input; each
// command is answered with one JSON line carrying its "id", and monitored
// values arrive as {"ev": "change", ...} lines between answers.
//
//   {"cmd": "connect", "url", "security": "none"|"sign"|"encrypt",
//    "user", "password", "pki": FOLDER}
//   {"cmd": "browse"}              every node under Objects' PLC folder
//   {"cmd": "read", "nodes": [...]} value, status, timestamps and data type
//   {"cmd": "write", "node", "dataType", "value"} -> {"status": NAME}
//   {"cmd": "subscribe", "nodes", "sampling", "queue", "publish"}
//                                  -> each node's revised figures and status, and
//                                     "items": each item's, in order
//   {"cmd": "endpoints", "url"}    what the server lists, asked without security
//   {"cmd": "close"}
// Node's module path is given as NODE_PATH by the test (the service's own
// node_modules).
"use strict";

const readline = require("readline");
const opcua = require("node-opcua");
const {
  OPCUAClient, AttributeIds, MessageSecurityMode, SecurityPolicy, DataType, TimestampsToReturn,
  ClientSubscription, ClientMonitoredItem, OPCUACertificateManager, BrowseDirection, NodeClass
} = opcua;

let client = null, session = null;
const subs = [];

function out(msg) { process.stdout.write(JSON.stringify(msg) + "\n"); }

function jsonValue(v) {
  if (v === null || v === undefined) return null;
  if (v instanceof Date) return { date: v.getTime() };
  if (Array.isArray(v) && v.length === 2 && typeof v[0] === "number") {
    return { int64: ((BigInt(v[0] >>> 0) << 32n) | BigInt(v[1] >>> 0)).toString() };
  }
  if (typeof v === "number" && !Number.isFinite(v)) return { float: String(v) };
  return v;
}

function dataValueJson(dv) {
  return {
    value: jsonValue(dv.value ? dv.value.value : null),
    type: dv.value ? DataType[dv.value.dataType] : null,
    status: dv.statusCode.name,
    overflow: !!(dv.statusCode.hasOverflowBit),
    source: dv.sourceTimestamp ? dv.sourceTimestamp.getTime() : null,
    server: dv.serverTimestamp ? dv.serverTimestamp.getTime() : null
  };
}

async function connect(c) {
  const modes = { none: MessageSecurityMode.None, sign: MessageSecurityMode.Sign,
    encrypt: MessageSecurityMode.SignAndEncrypt };
  const security = c.security || "none";
  const options = {
    applicationName: "quendal-test-client",
    applicationUri: c.applicationUri || "urn:quendal-test-client",
    securityMode: modes[security],
    securityPolicy: security === "none" ? SecurityPolicy.None : SecurityPolicy.Basic256Sha256,
    endpointMustExist: false,
    connectionStrategy: { maxRetry: c.retries || 0, initialDelay: 200, maxDelay: 1000 },
    keepSessionAlive: true,
    requestedSessionTimeout: 60000
  };
  if (c.pki) {
    options.clientCertificateManager = new OPCUACertificateManager({
      rootFolder: c.pki, automaticallyAcceptUnknownCertificate: true
    });
    await options.clientCertificateManager.initialize();
  }
  client = OPCUAClient.create(options);
  client.on("connection_lost", () => out({ ev: "connection_lost" }));
  client.on("connection_reestablished", () => out({ ev: "connection_reestablished" }));
  client.on("after_reconnection", () => out({ ev: "after_reconnection" }));
  await client.connect(c.url);
  const identity = c.user ? { type: opcua.UserTokenType.UserName, userName: c.user, password: c.password }
    : { type: opcua.UserTokenType.Anonymous };
  session = await client.createSession(identity);
  session.on("session_closed", () => out({ ev: "session_closed" }));
  return { ok: true };
}

async function browseTree() {
  const found = [];
  const objects = await session.browse({ nodeId: "ns=0;i=85", browseDirection: BrowseDirection.Forward,
    referenceTypeId: "HierarchicalReferences", includeSubtypes: true, resultMask: 63 });
  const plc = objects.references.filter((r) => r.nodeId.namespace === 1);
  const todo = plc.map((r) => ({ ref: r, path: [] }));
  while (todo.length) {
    const { ref, path } = todo.shift();
    const entry = { nodeId: ref.nodeId.toString(), browseName: ref.browseName.toString(),
      nodeClass: NodeClass[ref.nodeClass], path: [...path, ref.browseName.name] };
    found.push(entry);
    if (ref.nodeClass === NodeClass.Object) {
      const r = await session.browse({ nodeId: ref.nodeId, browseDirection: BrowseDirection.Forward,
        referenceTypeId: "HierarchicalReferences", includeSubtypes: true, resultMask: 63 });
      for (const c of r.references) todo.push({ ref: c, path: entry.path });
    }
  }
  const ns = await session.read({ nodeId: "ns=0;i=2255", attributeId: AttributeIds.Value });
  return { nodes: found, namespaces: ns.value.value };
}

async function read(c) {
  const items = [];
  for (const n of c.nodes) {
    items.push({ nodeId: n, attributeId: AttributeIds.Value });
    items.push({ nodeId: n, attributeId: AttributeIds.DataType });
    items.push({ nodeId: n, attributeId: AttributeIds.AccessLevel });
  }
  const dvs = await session.read(items, 0);
  const result = {};
  c.nodes.forEach((n, i) => {
    const v = dataValueJson(dvs[3 * i]);
    const dt = dvs[3 * i + 1].value.value;
    v.dataType = dt ? dt.toString() : null;
    v.accessLevel = dvs[3 * i + 2].value.value;
    result[n] = v;
  });
  return { values: result };
}

async function write(c) {
  let value = c.value;
  if (c.dataType === "DateTime") value = new Date(value);
  const status = await session.write({
    nodeId: c.node, attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType[c.dataType], value } }
  });
  return { status: status.name };
}

async function subscribe(c) {
  const sub = ClientSubscription.create(session, {
    requestedPublishingInterval: c.publish || 100, requestedLifetimeCount: 1000,
    requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0,
    publishingEnabled: true, priority: 1
  });
  await new Promise((resolve) => sub.on("started", resolve));
  subs.push(sub);
  const revised = {}, items = [];        // by node; each item's, in order
  for (const n of c.nodes) {
    const item = ClientMonitoredItem.create(sub, { nodeId: n, attributeId: AttributeIds.Value },
      { samplingInterval: c.sampling === undefined ? 0 : c.sampling, discardOldest: true,
        queueSize: c.queue || 1000 }, TimestampsToReturn.Both);
    item.on("changed", (dv) => out({ ev: "change", node: n, ...dataValueJson(dv) }));
    // the server's answer: the revised figures, or the item refused
    await new Promise((resolve) => { item.once("initialized", resolve); item.once("err", resolve); });
    revised[n] = { sampling: item.monitoringParameters.samplingInterval,
      queue: item.monitoringParameters.queueSize, status: item.statusCode.name };
    items.push(revised[n]);
  }
  return { revised, items, publish: sub.publishingInterval };
}

// The endpoints a server lists, asked over a channel without security.
async function endpoints(c) {
  const probe = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 } });
  await probe.connect(c.url);
  try {
    const list = await probe.getEndpoints();
    return { endpoints: list.map((e) => ({
      mode: MessageSecurityMode[e.securityMode], policy: e.securityPolicyUri.split("#")[1],
      tokens: e.userIdentityTokens.map((t) => opcua.UserTokenType[t.tokenType]) })) };
  } finally {
    await probe.disconnect();
  }
}

const commands = {
  connect, browse: browseTree, read, write, subscribe, endpoints,
  close: async () => {
    for (const s of subs) await s.terminate().catch(() => {});
    if (session) await session.close().catch(() => {});
    if (client) await client.disconnect();
    session = client = null;
    return { ok: true };
  },
  state: async () => ({ connected: !!(client && client.isReconnecting === false), reconnecting: !!(client && client.isReconnecting) })
};

const rl = readline.createInterface({ input: process.stdin });
let chain = Promise.resolve();
rl.on("line", (line) => {
  const c = JSON.parse(line);
  chain = chain.then(async () => {
    try {
      out({ id: c.id, ...(await commands[c.cmd](c)) });
    } catch (e) {
      out({ id: c.id, error: (e && e.stack) || String(e) });
    }
  });
});
rl.on("close", () => { chain.then(() => commands.close()).finally(() => process.exit(0)); });
