// test_system_collector.cpp - the host's native snapshot collector
// (host/native) driving the built library, loaded with dlopen as a host
// loads it.  The collector is handed wrappers of the library's functions
// that call the real ones and note whether a snapshot is held, so that the
// tests see every watch, force and release land inside a held snapshot (or
// with debugging off), every buffer given back, and the stop's own moves.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/native/quendal_collector.h"
#include "quendal.h"
#include "tests/support/dl_library.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The debug table, from the list the library's own table is built from.
struct TableRow {
    const char *path;
    uint32_t type;
    uint32_t size;
};
#define DEBUG_ROW(T, path) {#path, TYPE_##T, sizeof(IEC_##T)},
const TableRow kTable[] = {
#include "debugger/debug_rows.inc"
};
#undef DEBUG_ROW
constexpr uint32_t kRows = sizeof kTable / sizeof kTable[0];
static_assert(kRows == QUENDAL_DEBUG_ROWS);

uint32_t row_of(const char *path) {
    for (uint32_t i = 0; i < kRows; i++)
        if (strcmp(kTable[i].path, path) == 0) return i;
    ADD_FAILURE() << "no row " << path;
    return 0;
}

qc_row row(uint32_t index) { return qc_row{index, kTable[index].type, kTable[index].size}; }

std::vector<qc_row> all_rows() {
    std::vector<qc_row> rows;
    for (uint32_t i = 0; i < kRows; i++) rows.push_back(row(i));
    return rows;
}

struct Library {
    DlLibrary dl;
    decltype(&startPLC) start = dl.get<int32_t(int32_t, char **)>("startPLC");
    decltype(&stopPLC) stop = dl.get<int32_t()>("stopPLC");
    decltype(&GetDebugData) get_data = dl.get<int32_t(uint32_t *, uint32_t *, void **)>("GetDebugData");
    decltype(&FreeDebugData) free_data = dl.get<int32_t()>("FreeDebugData");
    decltype(&RegisterDebugVariable) register_variable = dl.get<void(uint32_t, void *)>("RegisterDebugVariable");
    decltype(&ResetDebugVariables) reset_variables = dl.get<void()>("ResetDebugVariables");
    decltype(&suspendDebug) suspend = dl.get<int32_t(int32_t)>("suspendDebug");
    decltype(&resumeDebug) resume = dl.get<int32_t()>("resumeDebug");
    decltype(&GetLogCount) log_count = dl.get<uint32_t(uint8_t)>("GetLogCount");
    decltype(&LogMessage) log = dl.get<int(uint8_t, const char *, uint32_t)>("LogMessage");
    uint32_t *tick = dl.get<uint32_t>("__tick");
    quendal_time *now = dl.get<quendal_time>("__CURRENT_TIME");
    int32_t *shutdown = dl.get<int32_t>("PLC_shutdown");
    uint8_t *debug = dl.get<uint8_t>("__DEBUG");
    uint64_t *ticktime = dl.get<uint64_t>("common_ticktime__");
    uint32_t *modulus = dl.get<uint32_t>("greatest_tick_count__");

    bool debugging() const { return std::atomic_ref<uint8_t>(*debug).load() != 0; }
};

Library &lib() {
    static Library l;
    return l;
}

// ---- the wrappers the collector calls ---------------------------------------------

std::atomic<bool> g_held{false};
std::atomic<uint64_t> g_gets{0}, g_frees{0};
std::atomic<uint64_t> g_holds{0};            // snapshots handed out (the wake-up at stop not counted)
std::atomic<bool> g_fail_get{false};         // the next GetDebugData fails (after giving its buffer back)
std::atomic<uint64_t> g_changes_outside{0};  // register/reset while debugging on and not held
std::atomic<int> g_suspended_held{-1};       // whether the last suspendDebug came while held
std::vector<uint64_t> g_change_holds;        // the hold of every register/reset (collector thread)
std::function<void()> g_on_hold;             // called on the collector thread while it holds

void note_change() {
    if (!g_held && lib().debugging()) g_changes_outside++;
    g_change_holds.push_back(g_held ? g_holds.load() : 0);
}

int32_t w_get(uint32_t *tick, uint32_t *size, void **buffer) {
    int32_t rc = lib().get_data(tick, size, buffer);
    if (rc == 0 && g_fail_get) {
        lib().free_data();
        return 1;
    }
    if (rc == 0) {
        g_gets++;
        g_held = true;
        if (*size) {
            g_holds++;
            if (g_on_hold) g_on_hold();
        }
    }
    return rc;
}
int32_t w_free() {
    g_held = false;
    g_frees++;
    return lib().free_data();
}
void w_register(uint32_t idx, void *force) {
    note_change();
    lib().register_variable(idx, force);
}
void w_reset() {
    note_change();
    lib().reset_variables();
}
int32_t w_suspend(int32_t disable) {
    g_suspended_held = g_held ? 1 : 0;
    return lib().suspend(disable);
}
int32_t w_resume() { return lib().resume(); }

qc_config config(const std::vector<qc_row> &rows, uint64_t ring = 0, uint32_t queue = 0,
                 const int32_t *stopping = nullptr) {
    qc_config c{};
    c.abi = QC_ABI_VERSION;
    c.flags = QC_RECORD_CYCLES;
    c.get_data = w_get;
    c.free_data = w_free;
    c.register_variable = w_register;
    c.reset_variables = w_reset;
    c.suspend_debug = w_suspend;
    c.resume_debug = w_resume;
    c.tick = lib().tick;
    c.current_time = reinterpret_cast<const qc_time *>(lib().now);
    c.stopping = stopping ? stopping : lib().shutdown;
    c.rows = rows.data();
    c.row_count = uint32_t(rows.size());
    c.tick_modulus = *lib().modulus;
    c.ring_capacity = ring;
    c.queue_capacity = queue;
    return c;
}

struct Collector {
    qc_collector *c = nullptr;
    std::string error;
    explicit Collector(const qc_config &cfg) {
        char text[256];
        c = qc_create(&cfg, text, sizeof text);
        error = text;
    }
    ~Collector() { qc_destroy(c); }
    qc_counters counters() const {
        qc_counters k{};
        qc_get_counters(c, &k);
        return k;
    }
};

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s) {
    auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

qc_op watch(uint32_t r) { return qc_op{QC_OP_WATCH, r, {}}; }
qc_op release_all() { return qc_op{QC_OP_RELEASE_ALL, 0, {}}; }
template <class T>
qc_op force(uint32_t r, T value) {
    qc_op op{QC_OP_FORCE, r, {}};
    memcpy(op.bytes, &value, sizeof value);
    return op;
}

uint64_t submit(qc_collector *c, std::vector<qc_op> ops) {
    uint64_t id = 0;
    EXPECT_EQ(qc_submit(c, ops.data(), uint32_t(ops.size()), &id), QC_OK);
    return id;
}

bool applied(qc_collector *c, uint64_t id) {
    return wait_until([&] { return qc_batch_status(c, id) == QC_BATCH_APPLIED; });
}

std::vector<qc_record> read_all(qc_collector *c, uint64_t *lost = nullptr) {
    std::vector<qc_record> out, chunk(4096);
    uint64_t pos = 0, lost_total = 0;
    for (;;) {
        qc_read_result res{};
        int32_t n = qc_read(c, pos, chunk.data(), uint32_t(chunk.size()), &res);
        EXPECT_GE(n, 0);
        if (n <= 0) break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + n);
        lost_total += res.lost;
        pos = res.next;
    }
    if (lost) *lost = lost_total;
    return out;
}

// The library running with a given period in a directory of its own; the
// wrappers' notes cleared.
class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib().dl.loaded()) << dlerror();
        ASSERT_TRUE(dir_.ok());
        g_held = false;
        g_gets = g_frees = g_holds = g_changes_outside = 0;
        g_suspended_held = -1;
        g_change_holds.clear();
        g_on_hold = nullptr;
        g_fail_get = false;
        *lib().modulus = 0;
        *lib().debug = 0;  // as a host does before each start: no cycle thread yet
    }
    void start(uint64_t period_ns) {
        *lib().ticktime = period_ns;
        ASSERT_EQ(lib().start(0, nullptr), 0);
        running_ = true;
    }
    void stop() {
        if (running_) lib().stop();
        running_ = false;
    }
    void TearDown() override {
        stop();
        g_on_hold = nullptr;
    }
    TempDir dir_{"system_collector"};
    bool running_ = false;
};

// This thread under SCHED_FIFO while it starts the cycle thread and the
// collector, which inherit it, as the service runs them under --realtime
// (refused where this process may not: the normal policy); back to the
// normal policy at the end of the scope.  A test that needs every cycle
// collected runs them so: at the normal policy on a loaded machine (ctest -j
// beside it) a thread may wait longer than a period for a CPU.
struct Fifo {
    Fifo() { set(10); }
    ~Fifo() { normal(); }
    // This thread under SCHED_FIFO at prio; false where that is refused.
    static bool set(int prio) {
        sched_param p{};
        p.sched_priority = prio;
        return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    }
    static void normal() {
        sched_param p{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
    }
};

#if defined(__SANITIZE_THREAD__)
#define QUENDAL_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUENDAL_TEST_UNDER_TSAN 1
#endif
#endif
#ifndef QUENDAL_TEST_UNDER_TSAN
#define QUENDAL_TEST_UNDER_TSAN 0
#endif

// ---- the tests -------------------------------------------------------------------------

// Each fall of IN_1 below the threshold makes F_TRIG0.Q TRUE for exactly
// one cycle; with every row watched, the ring must hold every pulse: its
// rise in the cycle IN_1 fell and its fall in the next one.  A cycle the
// collector could not take is reported missed (the cycle record after it
// says how many), and a pulse in or next to one cannot be checked: the
// second case makes the collector hold one snapshot for 12 ms (two periods
// and more) just after a pulse's rise, so that cycles are missed there, and
// every other pulse must still be whole.  (A virtual machine's host can
// take a CPU away for longer than a period even from a SCHED_FIFO thread,
// so the first case allows such misses too, but only where reported.)
TEST_F(CollectorTest, EveryChangeOfAOneCyclePulseIsCollected) {
    for (int stall_at : {-1, 5}) {
        SCOPED_TRACE(stall_at < 0 ? "no stall" : "a 12 ms hold after the rise of pulse 5");
        const uint32_t in1 = row_of("IN_1"), q = row_of("F_TRIG0.Q"), now = row_of("TOF0.NOW");
        // Watched and forced before the library starts, so that no cycle sees
        // IN_1 at 0 (which a first cycle takes for a fall).
        auto rows = all_rows();
        // Set before the collector's thread starts (the last case's thread has
        // been joined): the thread reads it at each hold.
        std::atomic<bool> stall{false};
        g_on_hold = [&] {
            if (stall.exchange(false)) std::this_thread::sleep_for(12ms);
        };
        Collector col(config(rows));
        ASSERT_NE(col.c, nullptr) << col.error;
        std::vector<qc_op> watch_all;
        for (uint32_t i = 0; i < kRows; i++) watch_all.push_back(watch(i));
        submit(col.c, watch_all);
        submit(col.c, {force(in1, IEC_WORD(40000))});
        {
            Fifo fifo;
            start(5000000);  // 5 ms
            ASSERT_EQ(qc_start(col.c), QC_OK);  // forces IN_1 again before the first cycle
        }
        ASSERT_TRUE(wait_until([&] { return col.counters().snapshots > 5; }));
        constexpr int kPulses = 20;
        for (int i = 0; i < kPulses; i++) {
            for (IEC_WORD v : {IEC_WORD(100), IEC_WORD(40000)}) {
                uint64_t id = submit(col.c, {force(in1, v)});
                ASSERT_TRUE(applied(col.c, id));
                // Applied in one hold; the next cycle is the rise, and its
                // snapshot the next hold.
                if (i == stall_at && v == 100) stall = true;
                uint64_t seen = col.counters().snapshots;
                ASSERT_TRUE(wait_until([&] { return col.counters().snapshots >= seen + 3; }));
            }
        }
        ASSERT_EQ(qc_stop(col.c, 5000), QC_OK);
        stop();
        EXPECT_EQ(qc_state(col.c, nullptr, 0), QC_STATE_STOPPED);
        qc_counters k = col.counters();
        EXPECT_EQ(k.mismatched, 0u);
        EXPECT_EQ(g_changes_outside, 0u);
        if (stall_at >= 0) {
            EXPECT_GE(k.missed, 1u) << "the hold made no cycle missed";
        }

        uint64_t lost = 0;
        auto records = read_all(col.c, &lost);
        EXPECT_EQ(lost, 0u);
        ASSERT_EQ(records.size(), k.records);
        // Every record in sequence; each cycle record counts the changes after
        // it and the cycles missed before it.
        uint64_t cycles = 0;
        std::set<uint32_t> missed;
        for (size_t i = 0; i < records.size(); i++) {
            ASSERT_EQ(records[i].seq, i);
            if (records[i].flags & QC_F_CYCLE) {
                cycles++;
                for (uint64_t j = 1; j <= records[i].prev.u; j++) missed.insert(records[i].tick - uint32_t(j));
                ASSERT_LE(i + 1 + records[i].value.u, records.size());
                for (uint64_t j = 1; j <= records[i].value.u; j++) {
                    EXPECT_FALSE(records[i + j].flags & QC_F_CYCLE);
                    EXPECT_EQ(records[i + j].tick, records[i].tick);
                }
            }
        }
        EXPECT_EQ(cycles, k.snapshots);
        EXPECT_EQ(missed.size(), k.missed);
        // The first snapshot: every row, each marked first.
        ASSERT_TRUE(records[0].flags & QC_F_CYCLE);
        EXPECT_EQ(records[0].value.u, kRows);
        for (uint32_t i = 1; i <= kRows; i++) EXPECT_TRUE(records[i].flags & QC_F_FIRST);

        std::set<uint32_t> rises, falls;
        std::vector<uint32_t> in1_down;
        for (const qc_record &r : records) {
            if (r.flags & QC_F_CYCLE) continue;
            if (r.row == q && !(r.flags & QC_F_FIRST)) (r.value.u ? rises : falls).insert(r.tick);
            if (r.row == in1 && r.value.u == 100) {
                in1_down.push_back(r.tick);
                EXPECT_TRUE(r.flags & QC_F_FORCED);
                EXPECT_EQ(r.prev.u, 40000u);
            }
            // TOF0.NOW is the cycle's own stamp: a trusted stamp must agree.
            if (r.row == now && (r.flags & QC_F_STAMPED)) {
                EXPECT_EQ(r.stamp_ns, int64_t(r.value.time.sec) * 1000000000 + r.value.time.nsec);
            }
        }
        // A force holds for three cycles and more, so each one shows, in the
        // first cycle taken after it if not in its own.
        ASSERT_EQ(in1_down.size(), size_t(kPulses));
        auto near_missed = [&](uint32_t t) {
            return missed.count(t - 1) || missed.count(t) || missed.count(t + 1);
        };
        size_t whole = 0;
        for (uint32_t down : in1_down) {
            if (near_missed(down)) continue;     // the pulse may lie in a missed cycle
            whole++;
            EXPECT_TRUE(rises.count(down)) << "no rise in cycle " << down;
            EXPECT_TRUE(falls.count(down + 1)) << "no fall in cycle " << down + 1;
        }
        // No pulse made up: every rise falls in the next cycle, unless missed.
        for (uint32_t r : rises) {
            if (!missed.count(r + 1)) {
                EXPECT_TRUE(falls.count(r + 1)) << "a rise in " << r;
            }
        }
        EXPECT_LE(rises.size(), size_t(kPulses));
        // The pulses left out are those beside the misses: a few, not all.
        EXPECT_GE(whole + 3 * missed.size(), size_t(kPulses));
        if (stall_at < 0 && k.missed == 0) {
            EXPECT_EQ(whole, size_t(kPulses));
        }
        if (stall_at >= 0) {
            EXPECT_LT(whole, size_t(kPulses)) << "the missed cycles were not beside pulse 5";
        }
    }
}

TEST_F(CollectorTest, RingWrapIsCountedAsLost) {
    start(1000000);
    std::vector<qc_row> rows = {row(row_of("TOF0.NOW"))};  // changes every cycle
    const uint64_t cap = 16;
    Collector col(config(rows, cap));
    ASSERT_NE(col.c, nullptr) << col.error;
    submit(col.c, {watch(rows[0].index)});
    ASSERT_EQ(qc_start(col.c), QC_OK);

    // While it runs: whatever a reader gets is in sequence and accounted for.
    std::vector<qc_record> buf(cap);
    uint64_t pos = 0, got = 0, lost = 0;
    while (col.counters().records < 40 * cap) {
        qc_read_result res{};
        int32_t n = qc_read(col.c, pos, buf.data(), uint32_t(buf.size()), &res);
        ASSERT_GE(n, 0);
        for (int32_t i = 0; i < n; i++) ASSERT_EQ(buf[i].seq, res.next - n + i);
        ASSERT_EQ(res.next - pos, res.lost + uint64_t(n));
        got += n;
        lost += res.lost;
        pos = res.next;
        std::this_thread::sleep_for(20ms);  // ten cycles, more than the ring holds
    }
    ASSERT_EQ(qc_stop(col.c, 5000), QC_OK);
    EXPECT_GT(lost, 0u);
    EXPECT_GT(got, 0u);

    // After the stop: from 0, everything but the last `cap` records is lost.
    uint64_t head = col.counters().records;
    std::vector<qc_record> all(2 * cap);
    qc_read_result res{};
    int32_t n = qc_read(col.c, 0, all.data(), uint32_t(all.size()), &res);
    EXPECT_EQ(n, int32_t(cap));
    EXPECT_EQ(res.lost, head - cap);
    EXPECT_EQ(res.next, head);
    EXPECT_EQ(all[0].seq, head - cap);
    // A reader ahead of the ring gets an error; one at the end gets nothing.
    EXPECT_EQ(qc_read(col.c, head + 1, all.data(), 1, &res), QC_EINVAL);
    EXPECT_EQ(qc_read(col.c, head, all.data(), 1, &res), 0);
    EXPECT_EQ(res.lost, 0u);
}

TEST_F(CollectorTest, CommandsApplyInOneHeldSnapshotAndTheLayoutChangesThen) {
    const uint32_t in1 = row_of("IN_1"), in2 = row_of("IN_2"), out1 = row_of("OUT_1"),
                   phase = row_of("TOF1.PHASE"), start_row = row_of("TOF1.START");
    start(1000000);
    std::vector<qc_row> rows = {row(in1), row(in2), row(out1), row(phase), row(start_row)};
    Collector col(config(rows));
    ASSERT_NE(col.c, nullptr) << col.error;
    submit(col.c, {watch(out1)});  // debugging off: applied at once
    EXPECT_EQ(qc_batch_status(col.c, 1), QC_BATCH_APPLIED);
    ASSERT_EQ(qc_start(col.c), QC_OK);
    ASSERT_TRUE(wait_until([&] { return col.counters().snapshots > 3; }));
    size_t outside_before_start = g_change_holds.size();

    // Batches: the layout grows from 2 to 15 bytes, forces of three types,
    // then a release that keeps the rows watched, then a force again.
    std::vector<uint64_t> ids;
    ids.push_back(submit(col.c, {force(in1, IEC_WORD(40000)), watch(in2)}));
    ids.push_back(submit(col.c, {force(phase, IEC_SINT(-5)), force(start_row, quendal_time{-1, -200000000})}));
    ASSERT_TRUE(applied(col.c, ids.back()));
    ASSERT_TRUE(wait_until([&] {
        qc_latest h{};
        qc_slot s[8];
        return qc_read_latest(col.c, &h, s, 8) == QC_OK && h.count == 5;
    }));
    qc_latest h{};
    qc_slot latest[8];
    ASSERT_EQ(qc_read_latest(col.c, &h, latest, 8), QC_OK);
    ASSERT_EQ(h.count, 5u);
    // In row order, with the forced ones marked and the values as forced.
    std::vector<uint16_t> order;
    for (uint32_t i = 0; i < h.count; i++) order.push_back(latest[i].row);
    EXPECT_EQ(order, (std::vector<uint16_t>{uint16_t(out1), uint16_t(in2), uint16_t(in1),
                                            uint16_t(phase), uint16_t(start_row)}));
    std::map<uint16_t, qc_slot> by_row;
    for (uint32_t i = 0; i < h.count; i++) by_row[latest[i].row] = latest[i];
    EXPECT_EQ(by_row[in1].value.u, 40000u);
    EXPECT_TRUE(by_row[in1].flags & QC_F_FORCED);
    EXPECT_FALSE(by_row[in2].flags & QC_F_FORCED);
    EXPECT_EQ(by_row[phase].value.i, -5);
    EXPECT_EQ(by_row[start_row].value.time.sec, -1);
    EXPECT_EQ(by_row[start_row].value.time.nsec, -200000000);
    qc_slot small[2];
    EXPECT_EQ(qc_read_latest(col.c, &h, small, 2), QC_EINVAL);
    EXPECT_EQ(h.count, 5u);

    ids.push_back(submit(col.c, {release_all()}));
    ASSERT_TRUE(applied(col.c, ids.back()));
    ids.push_back(submit(col.c, {release_all(), force(in1, IEC_WORD(7))}));
    ASSERT_TRUE(applied(col.c, ids.back()));
    uint64_t seen = col.counters().snapshots;
    ASSERT_TRUE(wait_until([&] { return col.counters().snapshots > seen + 2; }));
    ASSERT_EQ(qc_stop(col.c, 5000), QC_OK);

    EXPECT_EQ(col.counters().mismatched, 0u);  // each held snapshot read by its own layout
    EXPECT_EQ(g_changes_outside, 0u);
    // One batch, one hold: the ops of each batch share a hold number.
    std::vector<uint64_t> holds(g_change_holds.begin() + long(outside_before_start), g_change_holds.end());
    ASSERT_FALSE(holds.empty());
    for (uint64_t hold : holds) EXPECT_NE(hold, 0u);
    // Batch 2: force + watch (2 calls); batch 3: 2 forces; batch 4: reset +
    // 5 watched rows again; batch 5: reset + 5 + force.
    std::vector<size_t> sizes = {2, 2, 6, 7};
    ASSERT_EQ(holds.size(), 17u);
    size_t at = 0;
    for (size_t b = 0; b < sizes.size(); b++) {
        for (size_t i = 1; i < sizes[b]; i++) EXPECT_EQ(holds[at + i], holds[at]) << "batch " << b;
        at += sizes[b];
    }
    // Forced state as the records tell it: IN_1 forced, released, forced to 7.
    std::vector<std::pair<uint64_t, bool>> in1_history;
    for (const qc_record &r : read_all(col.c))
        if (!(r.flags & QC_F_CYCLE) && r.row == in1)
            in1_history.emplace_back(r.value.u, (r.flags & QC_F_FORCED) != 0);
    ASSERT_GE(in1_history.size(), 3u);
    EXPECT_EQ(in1_history.front(), (std::pair<uint64_t, bool>{40000, true}));
    EXPECT_EQ(in1_history[1], (std::pair<uint64_t, bool>{40000, false}));
    EXPECT_EQ(in1_history.back(), (std::pair<uint64_t, bool>{7, true}));
}

TEST_F(CollectorTest, StopWhileHoldingGivesTheBufferBack) {
    start(1000000);
    std::vector<qc_row> rows = {row(row_of("TOF0.NOW"))};
    Collector col(config(rows));
    ASSERT_NE(col.c, nullptr) << col.error;
    submit(col.c, {watch(rows[0].index)});
    std::atomic<int32_t> asked{1};
    g_on_hold = [&] {
        if (g_holds == 10) asked = qc_stop(col.c, 0);  // from inside the hold
    };
    ASSERT_EQ(qc_start(col.c), QC_OK);
    ASSERT_TRUE(wait_until([&] { return qc_state(col.c, nullptr, 0) != QC_STATE_RUNNING; }));
    g_on_hold = nullptr;
    EXPECT_EQ(asked, QC_ETIMEDOUT);  // asked; it cannot wait for itself
    EXPECT_EQ(qc_stop(col.c, 5000), QC_OK);
    EXPECT_EQ(qc_state(col.c, nullptr, 0), QC_STATE_STOPPED);
    EXPECT_EQ(g_holds, 10u);
    EXPECT_EQ(g_gets, g_frees);
    EXPECT_EQ(g_suspended_held, 1);
    EXPECT_FALSE(lib().debugging());
    EXPECT_EQ(col.counters().snapshots, 10u);

    // The buffer is free: the next session gets snapshots.  Started again
    // the collector records every row anew.
    ASSERT_EQ(qc_start(col.c), QC_OK);
    ASSERT_TRUE(wait_until([&] { return col.counters().snapshots > 12; }));
    ASSERT_EQ(qc_stop(col.c, 5000), QC_OK);
    auto records = read_all(col.c);
    size_t firsts = 0;
    for (const qc_record &r : records) firsts += !(r.flags & QC_F_CYCLE) && (r.flags & QC_F_FIRST);
    EXPECT_EQ(firsts, 2u);
    EXPECT_EQ(g_gets, g_frees);
}

// Waiting for each snapshot, or paced (looking just after each hand-over)
// and told of the stop first (qc_unpace), as the service does: either way
// the last cycle's snapshot is collected, as final.  A paced thread not
// told sleeps through the stop and finds the library's semaphores gone.
TEST_F(CollectorTest, FinalSnapshotAtTheLibrarysStop) {
    for (bool paced : {false, true}) {
        SCOPED_TRACE(paced ? "paced" : "waiting");
        g_gets = g_frees = 0;
        const uint64_t period = 50000000;  // 50 ms: the collector idle nearly all the time
        start(period);
        std::vector<qc_row> rows = {row(row_of("TOF0.NOW")), row(row_of("POWER_ON"))};
        qc_config cfg = config(rows);
        if (paced) {
            cfg.flags |= QC_PACED;
            cfg.period_ns = period;
        }
        Collector col(cfg);
        ASSERT_NE(col.c, nullptr) << col.error;
        submit(col.c, {watch(rows[0].index), watch(rows[1].index)});
        ASSERT_EQ(qc_start(col.c), QC_OK);
        ASSERT_TRUE(wait_until([&] { return col.counters().snapshots > 3; }));
        // Between two cycles, with the buffer given back: the last cycle runs at
        // once and finds the buffer free to fill (one the host still held would
        // keep the last cycle's values out of any snapshot).
        ASSERT_TRUE(wait_until([&] { return !g_held; }));
        if (paced) {
            EXPECT_EQ(qc_unpace(col.c, 5000), QC_OK);
        }
        stop();  // stopPLC: the last cycle, then the wake-up
        // The thread ends by itself at the library's stop.  (Asked to end
        // before it has taken the last cycle's snapshot, as a slow thread
        // on a loaded machine may be, it would end there, stopped.)
        ASSERT_TRUE(wait_until([&] { return qc_state(col.c, nullptr, 0) != QC_STATE_RUNNING; }));
        ASSERT_EQ(qc_stop(col.c, 5000), QC_OK);
        EXPECT_EQ(qc_state(col.c, nullptr, 0), QC_STATE_LIBRARY_STOPPED);
        EXPECT_EQ(g_gets, g_frees);

        qc_counters k = col.counters();
        EXPECT_EQ(k.last_tick, *lib().tick);  // the last cycle's snapshot was collected
        auto records = read_all(col.c);
        std::vector<const qc_record *> cycles;
        for (const qc_record &r : records)
            if (r.flags & QC_F_CYCLE) cycles.push_back(&r);
        ASSERT_EQ(cycles.size(), k.snapshots);
        EXPECT_TRUE(cycles.back()->flags & QC_F_FINAL);
        EXPECT_EQ(cycles.back()->tick, *lib().tick);
        // Final means collected after the stop began: the last cycle's, and the
        // one the collector may have had in hand when the stop came.
        size_t finals = 0;
        for (size_t i = 0; i < cycles.size(); i++) {
            if (cycles[i]->flags & QC_F_FINAL)
                finals++;
            else
                EXPECT_EQ(finals, 0u) << "a snapshot before the stop after a final one";
        }
        EXPECT_LE(finals, 2u);
        qc_latest h{};
        qc_slot s[2];
        ASSERT_EQ(qc_read_latest(col.c, &h, s, 2), QC_OK);
        EXPECT_TRUE(h.flags & QC_F_FINAL);
        EXPECT_EQ(h.tick, *lib().tick);
        // Changes after the end apply at once, as before the start.
        uint64_t id = 0;
        qc_op op = watch(rows[0].index);
        EXPECT_EQ(qc_submit(col.c, &op, 1, &id), QC_OK);
        EXPECT_EQ(qc_batch_status(col.c, id), QC_BATCH_APPLIED);
    }
}

// Paced, the thread finds nearly every snapshot already handed over (the
// cycle wakes no one); waiting, it is woken for each.  Every cycle is
// collected either way.  At 20 ms a look 200 us after the hand-over is
// early only for a cycle that started later than that, so the cycle thread
// and the collector run under SCHED_FIFO where this process may (both
// inherit it from the thread that starts them), as the service runs them
// when it paces: at the normal policy on a loaded machine cycles start
// milliseconds late.
TEST_F(CollectorTest, PacedTheCycleWakesNoOne) {
    struct Case {
        bool paced;
        bool most_waited;
    };
    for (Case t : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(t.paced ? "paced" : "waiting");
        const uint64_t period = 20000000;
        Fifo fifo;
        start(period);
        std::vector<qc_row> rows = {row(row_of("TOF0.NOW"))};
        qc_config cfg = config(rows);
        cfg.period_ns = period;
        if (t.paced) cfg.flags |= QC_PACED;
        Collector col(cfg);
        ASSERT_NE(col.c, nullptr) << col.error;
        submit(col.c, {watch(rows[0].index)});
        ASSERT_EQ(qc_start(col.c), QC_OK);
        Fifo::normal();
        // Past the start (the first snapshot may be one the library's last
        // run left, and pacing begins once eight waits have set the grid).
        ASSERT_TRUE(wait_until([&] { return col.counters().snapshots >= 12; }, 20s));
        qc_counters k0 = col.counters();
        ASSERT_TRUE(wait_until([&] { return col.counters().snapshots >= k0.snapshots + 60; }, 20s));
        qc_counters k1 = col.counters();
        stop();
        ASSERT_EQ(qc_stop(col.c, 5000), QC_OK);
        uint64_t n = k1.snapshots - k0.snapshots, waited = k1.waited - k0.waited;
        EXPECT_EQ(k1.missed, k0.missed);
        if (t.most_waited)
            EXPECT_GT(waited * 2, n) << waited << " of " << n;
        else
            EXPECT_LT(waited * 2, n) << waited << " of " << n;
    }
}

// The scheduling priority of this process's thread named `name` (0 if none).
int priority_of(const char *name) {
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir("/proc/self/task"), closedir);
    if (!dir) return 0;
    while (dirent *e = readdir(dir.get())) {
        if (e->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        FILE *f = std::fopen((base + "/comm").c_str(), "r");
        if (!f) continue;
        char comm[32] = "";
        bool named = std::fgets(comm, sizeof comm, f) && std::string(comm) == std::string(name) + "\n";
        std::fclose(f);
        if (!named) continue;
        sched_param p{};
        if (sched_getparam(atoi(e->d_name), &p) == 0) return p.sched_priority;
    }
    return 0;
}

// Behind the cycle: the collector one below the cycle thread on its CPU,
// its guard one above.  A thread at the cycle's priority that holds that
// CPU for four periods keeps both the cycle and the collector off it; before
// the next cycle is due the guard lifts the collector above it, where it
// waits for the next snapshot, and the collector drops back below
// the cycle once it has it.  Then a thread that takes the CPU whenever the
// cycle sleeps costs no snapshot.  The looks keep within their lead.  (Needs
// SCHED_FIFO: skipped where this process may not.)
TEST_F(CollectorTest, BehindTheCycleTheGuardLiftsTheCollectorOverAThreadHoldingTheCPU) {
    const uint64_t period = 5000000;
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int cpu = -1;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &all)) cpu = i;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    auto restore = [&] {
        Fifo::normal();
        pthread_setaffinity_np(pthread_self(), sizeof all, &all);
    };
    if (!Fifo::set(20)) GTEST_SKIP() << "SCHED_FIFO refused here";
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    start(period);  // the cycle thread: FIFO 20 on `cpu`
    std::vector<qc_row> rows = {row(row_of("TOF0.NOW")), row(row_of("IN_1"))};
    qc_config cfg = config(rows);
    cfg.period_ns = period;
    cfg.flags |= QC_PACED;
    Collector col(cfg);
    ASSERT_NE(col.c, nullptr) << col.error;
    submit(col.c, {watch(rows[0].index), watch(rows[1].index)});
    EXPECT_EQ(qc_pace_behind(col.c, 0), QC_EINVAL);
    ASSERT_EQ(qc_pace_behind(col.c, 21), QC_OK);
    Fifo::set(19);
    int32_t started = qc_start(col.c);
    restore();
    ASSERT_EQ(started, QC_OK);
    EXPECT_EQ(qc_pace_behind(col.c, 21), QC_ESTATE);
    ASSERT_TRUE(wait_until([&] { return col.counters().snapshots >= 40; }, 20s));
    // (Lifted for a cycle if this machine's host took the CPU away for two
    // periods, back at the next snapshot.)
    EXPECT_TRUE(wait_until([&] { return priority_of("quendal-collect") == 19; }, 2s));
    EXPECT_EQ(priority_of("quendal-guard"), 21);

    qc_counters k0 = col.counters();
    std::atomic<bool> lifted_seen{false};
    std::thread hog([&] {
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        if (!Fifo::set(20)) return;
        auto end = Clock::now() + 4 * std::chrono::nanoseconds(period);
        while (Clock::now() < end)
            if (priority_of("quendal-collect") == 21) lifted_seen = true;
        Fifo::normal();
    });
    hog.join();
    ASSERT_TRUE(wait_until([&] { return col.counters().snapshots >= k0.snapshots + 20; }, 20s));
    EXPECT_TRUE(wait_until([&] { return priority_of("quendal-collect") == 19; }, 2s));
    qc_counters k1 = col.counters();

    // A thread at the cycle's priority that takes the CPU whenever the
    // cycle sleeps (it yields to the cycle, never to the collector below):
    // the guard lifts the collector before each next cycle is due, so that
    // it takes every snapshot before the cycle after it publishes.  (A
    // guard that waited for two periods without a snapshot lifted it only
    // after the next cycle had found the buffer still held: every other
    // cycle missed.)
    std::thread yielder([&] {
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        if (!Fifo::set(20)) return;
        auto end = Clock::now() + 20 * std::chrono::nanoseconds(period);
        while (Clock::now() < end) sched_yield();
        Fifo::normal();
    });
    yielder.join();
    ASSERT_TRUE(wait_until([&] { return col.counters().snapshots >= k1.snapshots + 25; }, 20s));
    qc_counters k2 = col.counters();
    EXPECT_GE(k2.lifts, k1.lifts + 10);
#if !QUENDAL_TEST_UNDER_TSAN
    // (Under ThreadSanitizer every instrumented thread, the cycle's too,
    // shares the run-time's own locks, whatever its priority: a thread kept
    // waiting while it holds one holds up the others.  Nothing real-time
    // can be promised there.)
    EXPECT_EQ(k2.missed, k1.missed);
#endif
    stop();
    ASSERT_EQ(qc_stop(col.c, 5000), QC_OK);
    EXPECT_GT(k1.lifts, k0.lifts);
    EXPECT_TRUE(lifted_seen);
    EXPECT_GE(k1.lead_ns, 0);
    EXPECT_LE(k1.lead_ns, int64_t(QC_PACE_LEAD_NS));
    EXPECT_EQ(priority_of("quendal-guard"), 0);  // ended with the collector
}

TEST_F(CollectorTest, AFullQueueIsAnErrorToTheCaller) {
    start(500000000);  // 500 ms: the first snapshot is far off
    const uint32_t in1 = row_of("IN_1");
    std::vector<qc_row> rows = {row(in1)};
    Collector col(config(rows, 0, 4));
    ASSERT_NE(col.c, nullptr) << col.error;
    ASSERT_EQ(qc_start(col.c), QC_OK);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 2; i++) ids.push_back(submit(col.c, {watch(in1)}));
    ids.push_back(submit(col.c, {force(in1, IEC_WORD(1)), force(in1, IEC_WORD(2))}));
    qc_op more[5] = {watch(in1), watch(in1), watch(in1), watch(in1), watch(in1)};
    uint64_t id = 0;
    EXPECT_EQ(qc_submit(col.c, more, 1, &id), QC_EFULL);
    EXPECT_EQ(qc_submit(col.c, more, 5, &id), QC_EINVAL);  // larger than the queue
    EXPECT_EQ(col.counters().last_submitted, ids.back());
    for (uint64_t i : ids) EXPECT_EQ(qc_batch_status(col.c, i), QC_BATCH_PENDING);
    EXPECT_EQ(qc_batch_status(col.c, ids.back() + 1), QC_EINVAL);
    EXPECT_EQ(g_gets, 0u);  // all of it before the first snapshot

    ASSERT_TRUE(applied(col.c, ids.back()));
    for (uint64_t i : ids) EXPECT_EQ(qc_batch_status(col.c, i), QC_BATCH_APPLIED);
    EXPECT_EQ(qc_submit(col.c, more, 4, &id), QC_OK);  // room again
    // The stop comes at the next snapshot, which applies what is queued.
    ASSERT_EQ(qc_stop(col.c, 5000), QC_OK);
    EXPECT_EQ(qc_batch_status(col.c, id), QC_BATCH_APPLIED);
    EXPECT_EQ(g_gets, 2u);  // an empty first snapshot (nothing watched yet) and that one
    EXPECT_EQ(g_changes_outside, 0u);
}

TEST_F(CollectorTest, TickGapsCountModuloTheTickModulus) {
    *lib().modulus = 7;
    start(2000000);
    std::vector<qc_row> rows = {row(row_of("TOF0.NOW"))};
    Collector col(config(rows));
    ASSERT_NE(col.c, nullptr) << col.error;
    submit(col.c, {watch(rows[0].index)});
    std::atomic<bool> dawdle{false};
    std::atomic<uint64_t> dawdled_in{0};
    g_on_hold = [&] {
        if (dawdle.exchange(false)) {
            dawdled_in = g_holds.load();
            std::this_thread::sleep_for(7ms);  // the next cycles find the buffer held
        }
    };
    ASSERT_EQ(qc_start(col.c), QC_OK);
    ASSERT_TRUE(wait_until([&] { return col.counters().snapshots > 30; }));  // ticks wrapped at 7 often
    uint64_t before = col.counters().missed;
    dawdle = true;
    ASSERT_TRUE(wait_until([&] { return !dawdle && col.counters().snapshots > 40; }));
    ASSERT_EQ(qc_stop(col.c, 5000), QC_OK);
    qc_counters k = col.counters();
    EXPECT_LT(before, 1000u);  // no wrap at 7 counted as 2^32 cycles missed
    std::vector<qc_record> cycles;
    for (const qc_record &r : read_all(col.c))
        if (r.flags & QC_F_CYCLE) cycles.push_back(r);
    ASSERT_EQ(cycles.size(), k.snapshots);
    // The snapshot after the dawdling hold says the cycles it could not take.
    ASSERT_GT(dawdled_in, 0u);
    ASSERT_LT(dawdled_in, cycles.size());
    EXPECT_GE(cycles[dawdled_in].prev.u, 2u);
    // Each cycle record says how many were missed before it.
    uint64_t sum = 0;
    uint32_t prev_tick = 0;
    bool first = true;
    for (const qc_record &r : cycles) {
        EXPECT_LT(r.tick, 7u);
        uint32_t d = (r.tick + 7 - prev_tick) % 7;
        if (!first) {
            EXPECT_EQ(r.prev.u, d > 1 ? d - 1 : 0u);
        }
        first = false;
        prev_tick = r.tick;
        sum += r.prev.u;
    }
    EXPECT_EQ(sum, k.missed);
}

TEST_F(CollectorTest, DiesWhenTheLibraryGoesAwayWithoutItsStopFlag) {
    start(1000000);
    std::vector<qc_row> rows = {row(row_of("TOF0.NOW"))};
    const int32_t never = 0;  // a stop flag that never comes up
    Collector col(config(rows, 0, 0, &never));
    ASSERT_NE(col.c, nullptr) << col.error;
    submit(col.c, {watch(rows[0].index)});
    ASSERT_EQ(qc_start(col.c), QC_OK);
    ASSERT_TRUE(wait_until([&] { return col.counters().snapshots > 5; }));
    stop();  // the last cycle and the wake-up look like snapshots; then the wait fails
    ASSERT_TRUE(wait_until([&] { return qc_state(col.c, nullptr, 0) != QC_STATE_RUNNING; }));
    ASSERT_EQ(qc_stop(col.c, 5000), QC_OK);
    char reason[200];
    EXPECT_EQ(qc_state(col.c, reason, sizeof reason), QC_STATE_DIED);
    EXPECT_NE(std::string(reason).find("GetDebugData failed"), std::string::npos) << reason;
    // The wake-up's empty buffer, unless the library had torn its
    // semaphores down before this thread came to it (a loaded machine).
    EXPECT_LE(col.counters().mismatched, 1u);
    EXPECT_EQ(g_gets, g_frees);
    qc_op op = watch(rows[0].index);
    EXPECT_EQ(qc_submit(col.c, &op, 1, nullptr), QC_EDIED);
    EXPECT_EQ(qc_start(col.c), QC_ESTATE);
}

TEST_F(CollectorTest, BatchesTheThreadNeverCameToFail) {
    start(500000000);  // 500 ms
    std::vector<qc_row> rows = {row(row_of("IN_1"))};
    Collector col(config(rows));
    ASSERT_NE(col.c, nullptr) << col.error;
    ASSERT_EQ(qc_start(col.c), QC_OK);
    uint64_t id = submit(col.c, {force(rows[0].index, IEC_WORD(5))});
    g_fail_get = true;  // the wait in hand fails: no snapshot is ever held
    ASSERT_EQ(qc_stop(col.c, 5000), QC_OK);
    char reason[200];
    EXPECT_EQ(qc_state(col.c, reason, sizeof reason), QC_STATE_DIED);
    EXPECT_EQ(qc_batch_status(col.c, id), QC_BATCH_FAILED);
    EXPECT_EQ(col.counters().last_applied, 0u);
    EXPECT_EQ(g_changes_outside, 0u);
}

TEST_F(CollectorTest, BadConfigurationsAreRefusedWithTheirReason) {
    const uint32_t in1 = row_of("IN_1");
    struct Case {
        const char *what;
        std::function<void(qc_config &, std::vector<qc_row> &)> spoil;
        const char *says;
    };
    const Case cases[] = {
        {"a STRING row", [](qc_config &, std::vector<qc_row> &r) { r.push_back({3, TYPE_STRING, 127}); }, "STRING"},
        {"a STRING reference row", [](qc_config &, std::vector<qc_row> &r) { r.push_back({3, TYPE_STRING_REF, 127}); }, "STRING"},
        {"a row of no type", [](qc_config &, std::vector<qc_row> &r) { r.push_back({3, TYPE_NONE, 0}); }, "type code 60"},
        {"a wrong size", [](qc_config &, std::vector<qc_row> &r) { r[0].size = 4; }, "size was given as 4"},
        {"a row twice", [](qc_config &, std::vector<qc_row> &r) { r.push_back(r[0]); }, "given twice"},
        {"a row number too large", [](qc_config &, std::vector<qc_row> &r) { r.push_back({70000, TYPE_BOOL, 1}); }, "largest row number"},
        {"a ring too small", [](qc_config &c, std::vector<qc_row> &) { c.ring_capacity = 3; }, "ring of 3 records"},
        {"another interface version", [](qc_config &c, std::vector<qc_row> &) { c.abi = 99; }, "version 99"},
        {"no GetDebugData", [](qc_config &c, std::vector<qc_row> &) { c.get_data = nullptr; }, "function is missing"},
        {"no stop flag", [](qc_config &c, std::vector<qc_row> &) { c.stopping = nullptr; }, "stop flag"},
        {"too many message levels", [](qc_config &c, std::vector<qc_row> &) { c.log_count = lib().log_count; c.log_levels = 9; }, "9 message levels"},
        {"message levels, no counter", [](qc_config &c, std::vector<qc_row> &) { c.log_levels = 4; }, "4 message levels"},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.what);
        std::vector<qc_row> rows = {row(in1)};
        qc_config cfg = config(rows);
        t.spoil(cfg, rows);
        cfg.rows = rows.data();
        cfg.row_count = uint32_t(rows.size());
        char text[256];
        qc_collector *c = qc_create(&cfg, text, sizeof text);
        EXPECT_EQ(c, nullptr);
        EXPECT_NE(std::string(text).find(t.says), std::string::npos) << text;
        qc_destroy(c);
    }
    EXPECT_EQ(qc_create(nullptr, nullptr, 0), nullptr);
}

// A host follows the library's messages through qc_wait_logs: woken by a
// message from before the start (at the first snapshot) and by one while it
// waits, told at once when nothing came, and woken by the thread's end,
// after which it must look for itself.
TEST_F(CollectorTest, ALibraryMessageWakesItsWaiter) {
    start(2000000);
    std::vector<qc_row> rows = {row(row_of("IN_1"))};
    qc_config cfg = config(rows);
    {
        Collector bare(cfg);  // no counting function: nothing to wait for
        ASSERT_NE(bare.c, nullptr) << bare.error;
        EXPECT_EQ(qc_wait_logs(bare.c, 0), QC_EINVAL);
    }
    cfg.log_count = lib().log_count;
    cfg.log_levels = 4;
    Collector col(cfg);
    ASSERT_NE(col.c, nullptr) << col.error;
    EXPECT_EQ(qc_wait_logs(col.c, 0), QC_ESTATE);  // not started
    ASSERT_EQ(lib().log(2, "before", 6), 1);
    ASSERT_EQ(qc_start(col.c), QC_OK);
    EXPECT_EQ(qc_wait_logs(col.c, 30000), QC_OK);

    // With no message it times out (the library's own, if any came
    // meanwhile, are taken first).
    int32_t rc = QC_OK;
    for (int i = 0; i < 20 && rc == QC_OK; i++) rc = qc_wait_logs(col.c, 50);
    EXPECT_EQ(rc, QC_ETIMEDOUT);

    // A message while it waits; then the thread's end while it waits.  A
    // waiter not woken would sit out its 30 s.
    for (bool end : {false, true}) {
        SCOPED_TRACE(end ? "the end" : "a message");
        std::atomic<int32_t> got{1};
        Clock::time_point returned;
        std::thread waiter([&] {
            got = qc_wait_logs(col.c, 30000);
            returned = Clock::now();
        });
        std::this_thread::sleep_for(20ms);
        auto told = Clock::now();
        if (end)
            EXPECT_EQ(qc_stop(col.c, 5000), QC_OK);
        else
            EXPECT_EQ(lib().log(1, "while waiting", 13), 1);
        waiter.join();  // before any assertion that returns
        EXPECT_EQ(got.load(), end ? QC_ESTATE : QC_OK);
        EXPECT_LT(returned - told, 10s) << "not woken";
    }
    EXPECT_EQ(qc_wait_logs(col.c, 30000), QC_ESTATE);
}

TEST_F(CollectorTest, BadCommandsChangeNothing) {
    const uint32_t in1 = row_of("IN_1");
    std::vector<qc_row> rows = {row(in1)};
    Collector col(config(rows));
    ASSERT_NE(col.c, nullptr) << col.error;
    size_t calls = g_change_holds.size();
    const qc_op cases[][2] = {
        {watch(in1), watch(row_of("IN_2"))},             // a row not given
        {force(in1, IEC_WORD(1)), qc_op{9, in1, {}}},    // an unknown op
        {watch(in1), watch(100000)},                     // past the table
    };
    for (const auto &ops : cases) EXPECT_EQ(qc_submit(col.c, ops, 2, nullptr), QC_EINVAL);
    EXPECT_EQ(qc_submit(col.c, cases[0], 0, nullptr), QC_EINVAL);
    EXPECT_EQ(g_change_holds.size(), calls);  // nothing of any of them applied
    EXPECT_EQ(col.counters().last_submitted, 0u);
    EXPECT_EQ(qc_batch_status(col.c, 1), QC_EINVAL);
}

TEST(CollectorDecode, EveryFixedSizeTypeAsTheHeaderDescribesIt) {
    struct Case {
        uint32_t type;
        std::vector<uint8_t> bytes;
        qc_value want;
    };
    auto u = [](uint64_t x) { qc_value v{}; v.u = x; return v; };
    auto i = [](int64_t x) { qc_value v{}; v.i = x; return v; };
    qc_value real{}, lreal{}, time{};
    real.real = -1.5f;
    lreal.lreal = 2.25;
    time.time = qc_time{-3, -4};
    const Case cases[] = {
        {TYPE_REAL, {0x00, 0x00, 0xC0, 0xBF}, real},
        {TYPE_LREAL, {0, 0, 0, 0, 0, 0, 0x02, 0x40}, lreal},
        {TYPE_SINT, {0xFB}, i(-5)},
        {TYPE_INT, {0x00, 0x80}, i(-32768)},
        {TYPE_DINT, {0xFF, 0xFF, 0xFF, 0xFF}, i(-1)},
        {TYPE_LINT, {1, 0, 0, 0, 0, 0, 0, 0x80}, i(INT64_MIN + 1)},
        {TYPE_USINT, {0xFB}, u(251)},
        {TYPE_UINT_REF, {0x00, 0x80}, u(32768)},
        {TYPE_UDINT_OUT, {0xFF, 0xFF, 0xFF, 0xFF}, u(0xFFFFFFFFu)},
        {TYPE_LWORD, {1, 2, 3, 4, 5, 6, 7, 8}, u(0x0807060504030201ull)},
        {TYPE_BOOL, {0x02}, u(1)},  // any non-zero byte is TRUE
        {TYPE_BOOL, {0x00}, u(0)},
        {TYPE_TIME, {0xFD, 0xFF, 0xFF, 0xFF, 0xFC, 0xFF, 0xFF, 0xFF}, time},
        {TYPE_DT, {0xFD, 0xFF, 0xFF, 0xFF, 0xFC, 0xFF, 0xFF, 0xFF}, time},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.type);
        qc_row r{0, t.type, uint32_t(t.bytes.size())};
        qc_value out{};
        memset(&out, 0xAA, sizeof out);
        ASSERT_EQ(qc_decode(&r, 1, t.bytes.data(), uint32_t(t.bytes.size()), &out), QC_OK);
        EXPECT_EQ(out.u, t.want.u);
    }
    qc_row two[] = {{0, TYPE_WORD, 2}, {1, TYPE_BOOL, 1}};
    uint8_t data[4] = {1, 2, 3, 4};
    qc_value out[2];
    EXPECT_EQ(qc_decode(two, 2, data, 4, out), QC_EINVAL);  // a byte too many
    EXPECT_EQ(qc_decode(two, 2, data, 2, out), QC_EINVAL);  // a byte short
    qc_row text{0, TYPE_STRING, 127};
    EXPECT_EQ(qc_decode(&text, 1, data, 1, out), QC_EINVAL);
}

}  // namespace
