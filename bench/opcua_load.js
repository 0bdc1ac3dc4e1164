// The OPC UA benchmark's load (bench/bench_opcua.py): SESSIONS sessions of
// node-opcua's client, each with one subscription monitoring every variable
// under the PLC folder, for SECONDS; prints one JSON line: per session the
// notifications whose SourceTimestamp falls in the measured window, the
// overflow bits seen, and the latency from SourceTimestamp to receipt.
//
//   node opcua_load.js URL SESSIONS SECONDS SAMPLING_MS QUEUE PUBLISH_MS
"use strict";

const opcua = require("node-opcua");
const { OPCUAClient, AttributeIds, TimestampsToReturn, ClientSubscription, ClientMonitoredItemGroup,
  BrowseDirection, NodeClass } = opcua;

const [url, sessionsArg, secondsArg, samplingArg, queueArg, publishArg] = process.argv.slice(2);
const SESSIONS = +sessionsArg, SECONDS = +secondsArg, SAMPLING = +samplingArg;
const QUEUE = +queueArg, PUBLISH = +publishArg;
const WARMUP_MS = 1500, DRAIN_MS = 1500;

async function variables(session) {
  const out = [];
  const objects = await session.browse({ nodeId: "ns=0;i=85", browseDirection: BrowseDirection.Forward,
    referenceTypeId: "HierarchicalReferences", includeSubtypes: true, resultMask: 63 });
  const todo = objects.references.filter((r) => r.nodeId.namespace === 1).map((r) => r.nodeId);
  while (todo.length) {
    const id = todo.shift();
    const r = await session.browse({ nodeId: id, browseDirection: BrowseDirection.Forward,
      referenceTypeId: "HierarchicalReferences", includeSubtypes: true, resultMask: 63 });
    for (const c of r.references) {
      if (c.nodeClass === NodeClass.Variable) out.push(c.nodeId.toString());
      else if (c.nodeClass === NodeClass.Object) todo.push(c.nodeId);
    }
  }
  return out;
}

async function main() {
  const clients = [];
  const stats = [];
  let window = null;                 // [t0, t1] in ms since 1970
  for (let i = 0; i < SESSIONS; i++) {
    const client = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 2 },
      requestedSessionTimeout: 60000 });
    await client.connect(url);
    const session = await client.createSession();
    clients.push({ client, session });
  }
  const nodes = await variables(clients[0].session);
  let revised = null;
  for (const { session } of clients) {
    const s = { notifications: 0, overflows: 0, latencies: [], all: 0, perNode: {} };
    stats.push(s);
    const sub = ClientSubscription.create(session, {
      requestedPublishingInterval: PUBLISH, requestedLifetimeCount: 1000, requestedMaxKeepAliveCount: 20,
      maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1 });
    await new Promise((resolve) => sub.on("started", resolve));
    const group = await ClientMonitoredItemGroup.create(sub,
      nodes.map((n) => ({ nodeId: n, attributeId: AttributeIds.Value })),
      { samplingInterval: SAMPLING, discardOldest: true, queueSize: QUEUE }, TimestampsToReturn.Both);
    revised = revised || group.monitoredItems[0].monitoringParameters.samplingInterval;
    group.on("changed", (item, dv) => {
      const now = Date.now();
      s.all++;
      if (dv.statusCode.hasOverflowBit) s.overflows++;
      const src = dv.sourceTimestamp ? dv.sourceTimestamp.getTime() : 0;
      if (window && src >= window[0] && src <= window[1]) {
        s.notifications++;
        const id = item.itemToMonitor.nodeId.value;
        s.perNode[id] = (s.perNode[id] || 0) + 1;
        if (s.latencies.length < 200000) s.latencies.push(now - src);
      }
    });
  }
  await new Promise((r) => setTimeout(r, WARMUP_MS));
  const t0 = Date.now();
  window = [t0, t0 + SECONDS * 1000];
  process.stdout.write(JSON.stringify({ started: t0, nodes: nodes.length }) + "\n");
  await new Promise((r) => setTimeout(r, SECONDS * 1000 + DRAIN_MS));
  for (const { client, session } of clients) {
    await session.close().catch(() => {});
    await client.disconnect().catch(() => {});
  }
  const lat = stats.flatMap((s) => s.latencies).sort((a, b) => a - b);
  const q = (p) => (lat.length ? lat[Math.min(lat.length - 1, Math.floor(p * lat.length))] : null);
  process.stdout.write(JSON.stringify({
    t0: window[0], t1: window[1], nodes: nodes.length, revised_sampling: revised,
    per_session: stats.map((s) => s.notifications), per_node: stats[0].perNode, overflows: stats.reduce((a, s) => a + s.overflows, 0),
    p50_ms: q(0.5), p99_ms: q(0.99), max_ms: lat.length ? lat[lat.length - 1] : null
  }) + "\n");
  process.exit(0);
}

main().catch((e) => { process.stderr.write(String(e && e.stack || e) + "\n"); process.exit(1); });
