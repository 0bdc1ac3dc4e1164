"""The service's Prometheus figures, in a registry of its own (not the
client library's global one, which would mix in the interpreter's).

Front-ends count their requests here:
    metrics.http_request(route, method, outcome)      # the HTTP front-end
    metrics.modbus_request(function, outcome)         # the Modbus front-end
    metrics.modbus_connections(n)                     # open Modbus connections
    metrics.modbus_refused(reason), modbus_evicted(reason), modbus_idle_closed(),
    metrics.modbus_write_refused()                    # Modbus admission and write_from
The MQTT front-end hands over its link (metrics.watch_mqtt), read at scrape
time like the core.
    HTTP_CONNECTIONS, HTTP_REFUSED, HTTP_EVICTED, HTTP_TIMEOUTS, HTTP_RESETS  # limits.py
The PLC's own figures (cycles, late cycles, snapshot age, forced rows, log
messages by level) are read from the core at each scrape, so a scrape shows
what the core holds at that moment, never a copy that could lag; so are the
counts of the service's own output (output.py).

Labels stay from small fixed sets (route templates, function names, status
codes): a label made of client input would let any client grow the registry
without bound.

A scrape passes `promtool check metrics`: no counter carries a `_created`
series (the client library adds one to each; the scrape leaves them out,
whatever the library's version), and figures with quantiles are summaries."""

import math
import threading

from prometheus_client import CollectorRegistry, Counter, Gauge, generate_latest
from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, SummaryMetricFamily
from prometheus_client.exposition import CONTENT_TYPE_LATEST

from . import output

LOG_LEVELS = (0, 1, 2, 3)

try:                                     # newer clients: no _created series made at all
    from prometheus_client import disable_created_metrics
    disable_created_metrics()
except ImportError:                      # older ones (Debian 12's 0.16): left out at the scrape
    pass

REGISTRY = CollectorRegistry(auto_describe=True)

HTTP_REQUESTS = Counter(
    "quendal_http_requests", "HTTP requests answered, by route template, method and status",
    ["route", "method", "outcome"], registry=REGISTRY)
MODBUS_REQUESTS = Counter(
    "quendal_modbus_requests", "Modbus requests answered, by function and outcome "
    "(ok, or exception_N for a Modbus exception N)", ["function", "outcome"], registry=REGISTRY)
MODBUS_CONNECTIONS = Gauge(
    "quendal_modbus_connections", "Modbus TCP connections open", registry=REGISTRY)
# Which limit a new Modbus connection met: the whole service's or its peer's.
MODBUS_LIMITS = ("max_connections", "max_per_peer")
MODBUS_REFUSED = Counter(
    "quendal_modbus_refused", "Modbus connections refused at a limit, by the limit "
    "(max_connections, max_per_peer): no connection there could give way, each having "
    "a write in progress", ["reason"], registry=REGISTRY)
MODBUS_EVICTED = Counter(
    "quendal_modbus_evicted", "Modbus connections closed to make room for a new one at a "
    "limit (max_connections, max_per_peer): the one idle longest", ["reason"],
    registry=REGISTRY)
MODBUS_IDLE_CLOSED = Counter(
    "quendal_modbus_idle_closed", "Modbus connections closed after idle_timeout without a "
    "complete request", registry=REGISTRY)
MODBUS_WRITES_REFUSED = Counter(
    "quendal_modbus_writes_refused", "Modbus writes refused with exception 1 because the "
    "client's address is outside write_from", registry=REGISTRY)
for _limit in MODBUS_LIMITS:                 # shown at 0 from the start
    MODBUS_REFUSED.labels(_limit)
    MODBUS_EVICTED.labels(_limit)
WS_CLIENTS = Gauge(
    "quendal_websocket_clients", "Live WebSocket clients connected", registry=REGISTRY)
WS_REFUSED = Counter(
    "quendal_websocket_refused", "WebSocket clients refused at the handshake, by reason",
    ["reason"], registry=REGISTRY)
HTTP_CONNECTIONS = Gauge(
    "quendal_http_connections", "HTTP connections open (WebSockets included)",
    registry=REGISTRY)
HTTP_REFUSED = Counter(
    "quendal_http_connections_refused", "New HTTP connections closed at once, none of the "
    "open ones waiting on its client, by reason: limit (max_connections open), peer "
    "(max_per_peer open from that address)", ["reason"], registry=REGISTRY)
HTTP_EVICTED = Counter(
    "quendal_http_connections_evicted", "HTTP connections waiting on their client (a slow "
    "head or body, or idle) closed to make room for a new one, by reason: limit, peer",
    ["reason"], registry=REGISTRY)
HTTP_TIMEOUTS = Counter(
    "quendal_http_timeouts", "HTTP requests cut off because their head or body came too "
    "slowly, by phase (head, body)", ["phase"], registry=REGISTRY)
HTTP_RESETS = Counter(
    "quendal_http_resets", "HTTP requests whose client dropped the connection before the "
    "answer", registry=REGISTRY)
for _label in ("limit", "peer"):
    HTTP_REFUSED.labels(_label)
    HTTP_EVICTED.labels(_label)
for _label in ("head", "body"):
    HTTP_TIMEOUTS.labels(_label)
WS_DROPPED = Counter(
    "quendal_websocket_dropped", "WebSocket clients the service closed because they fell "
    "behind, by reason", ["reason"], registry=REGISTRY)


_HTTP_CHILDREN = {}           # (route, method, outcome) -> its counter; few: routes are templates


def http_request(route, method, outcome):
    child = _HTTP_CHILDREN.get((route, method, outcome))
    if child is None:
        child = _HTTP_CHILDREN[(route, method, outcome)] = HTTP_REQUESTS.labels(
            route, method, str(outcome))
    child.inc()


def modbus_request(function, outcome):
    """function: the request's function name (read_holding_registers, ...)
    or code; outcome: "ok", or "exception_N" for a Modbus exception reply."""
    MODBUS_REQUESTS.labels(str(function), str(outcome)).inc()


def modbus_connections(n):
    MODBUS_CONNECTIONS.set(n)


def modbus_refused(reason):
    """reason: one of MODBUS_LIMITS."""
    MODBUS_REFUSED.labels(reason).inc()


def modbus_evicted(reason):
    """reason: one of MODBUS_LIMITS."""
    MODBUS_EVICTED.labels(reason).inc()


def modbus_idle_closed():
    MODBUS_IDLE_CLOSED.inc()


def modbus_write_refused():
    MODBUS_WRITES_REFUSED.inc()


class _CoreFigures:
    """Reads the PLC's figures from the core at scrape time."""

    def __init__(self, core):
        self.core = self.source = core

    def describe(self):
        return []                       # figures exist only with a core to read

    def collect(self):
        core = self.core
        latest = core.latest
        running = bool(core.running)
        yield _gauge("quendal_running", "1 while the PLC runs", 1 if running else 0)
        yield _gauge("quendal_period_seconds", "The cycle period", core.period_ns / 1e9)
        yield _counter("quendal_cycles", "Cycles the PLC has run", core.cycles_run)
        yield _counter("quendal_cycles_seen", "Cycles whose snapshot the service collected",
                       core.cycles_seen)
        yield _counter("quendal_cycles_missed", "Cycles whose snapshot was not collected "
                       "(their values are not in the change journal)",
                       max(0, core.cycles_run - core.cycles_seen))
        yield _counter("quendal_late_cycles", "Cycles that started a period or more late",
                       core.late_cycles)
        reader = core.reader_status()
        if reader and reader.get("behind_cycle"):
            yield _counter("quendal_guard_lifts", "Times the collector, behind the cycle "
                           "thread, was lifted above it: the next cycle almost due, the "
                           "snapshot before it not yet taken",
                           reader["guard_lifts"])
        age = core.snapshot_age()
        yield _gauge("quendal_snapshot_age_seconds", "Age of the latest values "
                     "(NaN before the first cycle)", math.nan if age is None else age)
        forced = GaugeMetricFamily("quendal_forced_rows", "Rows held, by layer: operator "
                                   "forces, field writes, and all rows forced in the library",
                                   labels=["layer"])
        forced.add_metric(["operator"], len(core.operator))
        forced.add_metric(["field"], len(core.field))
        forced.add_metric(["library"], len(latest.forced) if latest else 0)
        yield forced
        logs = CounterMetricFamily("quendal_log_messages", "Log messages of the PLC, by level "
                                   "(0 the most severe)", labels=["level"])
        counts = dict(core.log_counts)
        for level in LOG_LEVELS:
            logs.add_metric([str(level)], counts.get(level, 0))
        yield logs
        yield _counter("quendal_journal_changes", "Value changes recorded in the journal",
                       core.journal.next)
        yield from _retain_saves(getattr(core, "durability", None))
        yield from _output()
        yield from _audit(getattr(core, "audit", None))


def _output():
    """Lines of standard output and standard error, by outcome: written,
    failed (the reader is gone: EPIPE, EIO, ENOSPC) or dropped (nobody
    reads and the queue is full)."""
    writes = CounterMetricFamily("quendal_output_writes", "Writes to standard output and "
                                 "standard error, by stream and outcome (written, failed: "
                                 "the write failed, dropped: the queue was full)",
                                 labels=["stream", "outcome"])
    counts = output.counts()
    for stream in output.STREAMS.values():
        for outcome in output.OUTCOMES:
            writes.add_metric([stream, outcome], counts.get((stream, outcome), 0))
    yield writes
    yield _gauge("quendal_output_queued_bytes", "Output waiting for a reader (beyond "
                 f"{output.QUEUE_BYTES} bytes, new lines are dropped)", output.queued_bytes())


def _audit(sink):
    """The audit trail's figures (audit.AuditLog), while it is on."""
    if sink is None:
        return
    writes = CounterMetricFamily("quendal_field_writes", "Field writes by writer (Modbus "
                                 "client address, MQTT broker), a value repeated included",
                                 labels=["writer"])
    for who, n in list(sink.writes.items()):
        writes.add_metric([who], n)
    yield writes
    yield _counter("quendal_audit_entries", "Audit entries committed", sink.committed)
    yield _counter("quendal_audit_lost", "Audit entries that could not be written",
                   sink.lost)
    yield _gauge("quendal_audit_queued", "Audit entries waiting to be committed", sink.queued)
    w = sink.window()
    # Gauges, not a summary's quantiles: the window is over the last batches,
    # the largest since the start, and has no sum a summary would need.
    for name, key, what in (("p50", "p50_s", "median over the last batches"),
                            ("p99", "p99_s", "99th percentile over the last batches"),
                            ("max", "max_s", "the largest since the start")):
        yield _gauge(f"quendal_audit_commit_window_{name}_seconds",
                     f"From an audit entry's making to its commit: {what}",
                     math.nan if w[key] is None else w[key])


def _retain_saves(watch):
    """The retain save watch's figures (durable.SaveFlusher), when there is one."""
    if watch is None:
        return
    st = watch.status()
    yield _gauge("quendal_retain_saves_failing", "1 while retain saves fail (the reason is "
                 "in /api/status)", 1 if st["state"] == "failing" else 0)
    saves = CounterMetricFamily("quendal_retain_saves", "Retain saves seen, by outcome",
                                labels=["outcome"])
    saves.add_metric(["good"], st["saves_good"])
    saves.add_metric(["failed"], st["saves_failed"])
    yield saves
    yield _counter("quendal_retain_save_failure_episodes", "Times retain saves began to fail",
                   st["failure_episodes"])
    yield _counter("quendal_retain_flushes", "Retain saves flushed to disk (file and directory)",
                   st["flushes"])
    yield _counter("quendal_retain_flush_errors", "Flushes of a retain save that failed",
                   st["flush_errors"])
    age = st["last_good_save_age_s"]
    yield _gauge("quendal_retain_last_good_save_age_seconds", "Time since the last good "
                 "retain save (NaN before the first)", math.nan if age is None else age)
    w = st["window"]
    name = "quendal_retain_flush_window_seconds"
    window = SummaryMetricFamily(name, "From a save's close to its flush: quantiles over "
                                 "the last saves, count and sum since the start")
    for q, key in (("0.5", "p50_s"), ("0.99", "p99_s")):
        window.add_sample(name, {"quantile": q}, math.nan if w[key] is None else w[key])
    window.add_sample(name + "_sum", {}, w.get("sum_s", 0.0))
    window.add_sample(name + "_count", {}, w["count"])
    yield window
    yield _gauge("quendal_retain_flush_window_max_seconds", "The largest close-to-flush "
                 "window since the start (NaN before the first)",
                 math.nan if w["max_s"] is None else w["max_s"])


class _MqttFigures:
    """The MQTT link's state (mqtt/link.py), read at scrape time."""

    def __init__(self, link):
        self.link = self.source = link

    def describe(self):
        return []

    def collect(self):
        link = self.link
        yield _gauge("quendal_mqtt_connected", "1 while the broker has accepted the "
                     "connection and values flow", 1 if link.live else 0)
        yield _counter("quendal_mqtt_messages_sent", "Messages handed to the broker "
                       "connection", link.sent)
        yield _gauge("quendal_mqtt_unacknowledged", "Messages sent that the broker has not "
                     "acknowledged yet", link.backlog())
        if link.handover is not None:
            yield _gauge("quendal_mqtt_writes_waiting", "Messages from the broker not yet "
                         "taken by the service", len(link.handover))
            yield _counter("quendal_mqtt_reads_held", "Times the link stopped reading from "
                           "the broker until the service caught up", link.handover.full_times)


def _gauge(name, doc, value):
    g = GaugeMetricFamily(name, doc)
    g.add_metric([], value)
    return g


def _counter(name, doc, value):
    c = CounterMetricFamily(name, doc)
    c.add_metric([], value)
    return c


_watch_lock = threading.Lock()
_shown = {}                      # kind -> the collector registered for it


def _show(kind, source, make):
    """Register make(source) as the one collector of its kind; a later call
    with another source replaces the earlier one (as tests that make several
    cores in one process do), the same source again changes nothing."""
    with _watch_lock:
        old = _shown.get(kind)
        if old is not None:
            if old.source is source:
                return
            REGISTRY.unregister(old)
        _shown[kind] = make(source)
        REGISTRY.register(_shown[kind])


def watch_core(core):
    """Show this core's figures (one core per service)."""
    _show("core", core, _CoreFigures)


def watch_mqtt(link):
    """Show this MQTT link's figures.  A service without MQTT shows none."""
    _show("mqtt", link, _MqttFigures)


class _Scrape:
    """The registry as a scrape shows it: without `_created` series."""

    def collect(self):
        for m in REGISTRY.collect():
            if m.type in ("counter", "summary", "histogram"):
                m.samples = [s for s in m.samples if not s.name.endswith("_created")]
            yield m


_SCRAPE = _Scrape()


def exposition():
    """(body, content type) of a scrape."""
    return generate_latest(_SCRAPE), CONTENT_TYPE_LATEST
