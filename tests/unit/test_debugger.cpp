// test_debugger.cpp - snapshots, forcing and the retain traversal, on the
// real program with the controllable platform: each cycle runs when the test
// lets the timer expire, so every snapshot and every file is the test's to
// check between cycles.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "quendal.h"
#include "tests/support/fake_platform.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

struct Snapshot {
    int32_t rc = -1;
    uint32_t tick = 0;
    uint32_t size = 0;
    void *buffer = nullptr;
    Bytes bytes;
};

template <class Cell>
Bytes bytes_of(const Cell &cell) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&cell.value);
    return Bytes(p, p + sizeof cell.value);
}

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes read_file(const char *name) {
    std::ifstream f(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class Debugger : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>("unit_debugger");
        ASSERT_TRUE(dir_->ok());
        fake::reset();
        PLC_ID = nullptr;
        common_ticktime__ = 1000000;
        fake::advance_clock_ms(10000);  // the first cycle saves
    }
    void TearDown() override {
        stop();
        ResetDebugVariables();
        __DEBUG = 0;
        dir_.reset();
    }

    void start() {
        ASSERT_EQ(startPLC(0, nullptr), 0);
        started_ = true;
        ASSERT_TRUE(fake::timer_has_waiter());
    }
    void stop() {
        if (started_) stopPLC();
        started_ = false;
    }
    static void cycle(int64_t advance_ms = 1) {
        fake::advance_clock_ms(advance_ms);
        ASSERT_TRUE(fake::expire());
    }

    // GetDebugData on a thread of its own, as a host's reader calls it.
    static std::optional<Snapshot> collect(std::chrono::milliseconds limit = 5s) {
        auto promise = std::make_shared<std::promise<Snapshot>>();
        auto result = promise->get_future();
        std::thread([promise] {
            Snapshot s;
            s.rc = GetDebugData(&s.tick, &s.size, &s.buffer);
            if (s.rc == 0) s.bytes.assign(static_cast<uint8_t *>(s.buffer), static_cast<uint8_t *>(s.buffer) + s.size);
            promise->set_value(s);
        }).detach();
        if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return result.get();
    }

    // True when a snapshot has been announced and not yet collected; takes
    // nothing when there is none.
    static bool announced() {
        if (!plat_sem_try(debug_wait_sem)) return false;
        plat_sem_post(debug_wait_sem);
        return true;
    }

    std::unique_ptr<TempDir> dir_;
    bool started_ = false;
};

TEST_F(Debugger, SnapshotHoldsTheWatchedRowsInRowOrder) {
    start();
    resumeDebug();
    QUENDAL &p = RES0__INSTANCE0;
    for (uint32_t row : {66u, 2u, 17u}) RegisterDebugVariable(row, nullptr);
    cycle();
    auto s = collect();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->rc, 0);
    EXPECT_EQ(s->tick, __tick);
    EXPECT_EQ(s->buffer, debug_buffer);
    ASSERT_EQ(s->size, 11u);
    EXPECT_EQ(s->bytes, bytes_of(p.POWER_ON) + bytes_of(p.TOF0.PT) + bytes_of(p.TMP_OR));
    EXPECT_EQ(s->bytes[0], 1);  // POWER_ON
    quendal_time pt;
    memcpy(&pt, &s->bytes[1], sizeof pt);
    EXPECT_EQ(pt.sec, 2);
    EXPECT_EQ(pt.nsec, 0);
    EXPECT_EQ(FreeDebugData(), 1);

    RegisterDebugVariable(20, nullptr);  // TOF0.PHASE goes between rows 17 and 66
    cycle();
    s = collect();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size, 12u);
    EXPECT_EQ(s->bytes, bytes_of(p.POWER_ON) + bytes_of(p.TOF0.PT) + bytes_of(p.TOF0.PHASE) + bytes_of(p.TMP_OR));
    EXPECT_EQ(FreeDebugData(), 1);
    EXPECT_EQ(FreeDebugData(), 0);  // nothing held: nothing changes

    // With no row watched every cycle still publishes, an empty snapshot.
    ResetDebugVariables();
    cycle();
    s = collect();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->rc, 0);
    EXPECT_EQ(s->size, 0u);
    EXPECT_EQ(FreeDebugData(), 1);
    EXPECT_TRUE(p.F_TRIG0.M.flags & CELL_RETAIN);  // the retained layout stays
    EXPECT_TRUE(p.F_TRIG1.M.flags & CELL_RETAIN);
}

TEST_F(Debugger, ForcedValueTakesThePlaceOfTheProgramsOnEveryPath) {
    start();
    QUENDAL &p = RES0__INSTANCE0;
    IEC_BOOL off = 0;
    RegisterDebugVariable(2, &off);  // POWER_ON, which the program sets TRUE
    EXPECT_EQ(p.POWER_ON.flags & (CELL_DEBUG | CELL_FORCED), CELL_DEBUG | CELL_FORCED);
    cycle();  // debugging off
    EXPECT_EQ(p.POWER_ON.value, 0);

    resumeDebug();
    cycle();  // a snapshot is taken
    auto s = collect();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->bytes, Bytes{0});
    cycle();  // the host holds it: no snapshot
    EXPECT_FALSE(announced());
    EXPECT_EQ(p.POWER_ON.value, 0);

    RegisterDebugVariable(2, nullptr);  // watching again keeps it forced
    EXPECT_TRUE(p.POWER_ON.flags & CELL_FORCED);
    ResetDebugVariables();
    cycle();
    EXPECT_EQ(p.POWER_ON.value, 1);
    EXPECT_EQ(FreeDebugData(), 1);
}

TEST_F(Debugger, RowsOutsideTheTableAreIgnored) {
    start();
    uint8_t before[sizeof(QUENDAL)];
    memcpy(before, &RES0__INSTANCE0, sizeof before);
    uint8_t value[127];
    memset(value, 0x5A, sizeof value);
    for (uint32_t row : {69u, 1000u, 0xFFFFFFFFu}) {
        RegisterDebugVariable(row, value);
        RegisterDebugVariable(row, nullptr);
    }
    EXPECT_EQ(memcmp(before, &RES0__INSTANCE0, sizeof before), 0);
}

TEST_F(Debugger, ForcedOutputCellsAreRewrittenReferenceCellsNever) {
    IEC_WORD output = 0, referenced = 0, watched = 0;
    out_WORD out_cell{&output, CELL_DEBUG | CELL_FORCED, 0x1234};
    ref_WORD ref_cell{&referenced, CELL_DEBUG | CELL_FORCED, 0x5678};
    out_WORD watched_cell{&watched, CELL_DEBUG, 0x1111};
    const quendal_dbgrow rows[] = {
        {&out_cell, TYPE_WORD_OUT}, {&ref_cell, TYPE_WORD_REF}, {&watched_cell, TYPE_WORD_OUT}};
    // The snapshot path and the path of a cycle without a snapshot.
    for (quendal_row_fn step : {DebugIterator, RetainIterator}) {
        output = referenced = watched = 0;
        for (const quendal_dbgrow &r : rows) step(&r);
        EXPECT_EQ(output, 0x1234);
        EXPECT_EQ(referenced, 0);
        EXPECT_EQ(watched, 0);
    }
}

TEST_F(Debugger, HostThatKeepsItsSnapshotStillGetsForcingAndRetaining) {
    start();
    resumeDebug();
    QUENDAL &p = RES0__INSTANCE0;
    IEC_BOOL off = 0, on = 1;
    RegisterDebugVariable(2, &off);
    RegisterDebugVariable(28, &on);
    RegisterDebugVariable(50, &on);
    cycle();
    auto first = collect();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size, 3u);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        fs::remove(rb_file);
        cycle(1500);  // more than a second: this cycle saves
        EXPECT_FALSE(announced());
        EXPECT_EQ(p.POWER_ON.value, 0);
        // Header of 8 bytes (no PLC_ID), the two M values, the CRC.
        Bytes file = read_file(rb_file);
        ASSERT_EQ(file.size(), 14u);
        EXPECT_EQ(file[8], 1);
        EXPECT_EQ(file[9], 1);
    }
    EXPECT_EQ(FreeDebugData(), 1);
    cycle();
    auto next = collect();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->tick, __tick);
    EXPECT_EQ(next->bytes, (Bytes{0, 1, 1}));
    EXPECT_EQ(FreeDebugData(), 1);
}

TEST_F(Debugger, WaitingReaderIsReleasedAtStopWithAnEmptySnapshot) {
    start();  // debugging off: no snapshot is ever published
    cycle();
    std::atomic<bool> returned{false};
    Snapshot s;
    std::thread reader([&] {
        s.rc = GetDebugData(&s.tick, &s.size, &s.buffer);
        returned = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned);
    stop();
    reader.join();
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(s.tick, __tick);  // the last cycle's number
    EXPECT_EQ(s.buffer, debug_buffer);
}

TEST_F(Debugger, NullOutParametersFailAtOnceAndTakeNothing) {
    start();
    resumeDebug();
    auto check_refused = [] {
        uint32_t tick = 77, size = 77;
        void *buffer = &tick;
        EXPECT_EQ(GetDebugData(nullptr, &size, &buffer), 1);
        EXPECT_EQ(GetDebugData(&tick, nullptr, &buffer), 1);
        EXPECT_EQ(GetDebugData(&tick, &size, nullptr), 1);
        EXPECT_EQ(GetDebugData(nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(tick, 77u);
        EXPECT_EQ(size, 77u);
        EXPECT_EQ(buffer, &tick);
    };
    check_refused();  // nothing announced: no wait either
    cycle();
    check_refused();  // announced: the announcement is left for a real call
    auto s = collect();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->rc, 0);
    EXPECT_EQ(s->tick, __tick);
    EXPECT_EQ(FreeDebugData(), 1);
}

TEST_F(Debugger, StringEntriesStayWithinTheValueAndTheBuffer) {
    start();
    resumeDebug();
    cycle();  // an empty snapshot: the buffer is the test's until it frees it
    ASSERT_TRUE(collect());

    cell_STRING bad{};
    bad.value.len = 200;  // no valid STRING
    for (int i = 0; i < IEC_STRING_LEN; i++) bad.value.body[i] = uint8_t('a' + i % 26);
    bad.flags = CELL_DEBUG;
    cell_BOOL flag{1, CELL_DEBUG};
    cell_STRING hello{};
    hello.value.len = 5;
    memcpy(hello.value.body, "hello", 5);
    hello.flags = CELL_DEBUG | CELL_RETAIN;
    const quendal_dbgrow bad_row{&bad, TYPE_STRING}, flag_row{&flag, TYPE_BOOL}, hello_row{&hello, TYPE_STRING};
    DebugIterator(&bad_row);    // 127 bytes
    DebugIterator(&bad_row);    // would not fit: left out
    DebugIterator(&flag_row);   // 1 byte
    DebugIterator(&hello_row);  // 6 bytes, whatever it retains
    InitiateDebugTransfer();
    auto s = collect();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size, 127u + 1 + 6);
    EXPECT_EQ(s->bytes[0], 126);
    EXPECT_EQ(Bytes(s->bytes.begin() + 1, s->bytes.begin() + 127), Bytes(bad.value.body, bad.value.body + 126));
    EXPECT_EQ(s->bytes[127], 1);
    EXPECT_EQ(Bytes(s->bytes.begin() + 128, s->bytes.end()), (Bytes{5, 'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(bad.value.len, 200);  // the variable itself is not changed
    EXPECT_EQ(FreeDebugData(), 1);
}

TEST_F(Debugger, RetainedValuesComeBackAtTheNextStart) {
    QUENDAL &p = RES0__INSTANCE0;
    start();
    IEC_BOOL on = 1;
    RegisterDebugVariable(28, &on);
    RegisterDebugVariable(50, &on);
    cycle();
    stop();  // the last cycle saves
    ResetDebugVariables();
    uint32_t logged = GetLogCount(1);

    start();  // no cycle has run yet: these are the restored values
    EXPECT_EQ(p.F_TRIG0.M.value, 1);
    EXPECT_EQ(p.F_TRIG1.M.value, 1);
    EXPECT_EQ(GetLogCount(1), logged);
    stop();

    fs::remove(rb_file);
    fs::remove(rb_file_bckp);
    start();
    EXPECT_EQ(p.F_TRIG0.M.value, 0);
    EXPECT_EQ(p.F_TRIG1.M.value, 0);
    ASSERT_EQ(GetLogCount(1), logged + 1);
    char text[64] = {};
    uint32_t tick;
    int32_t sec, nsec;
    ASSERT_EQ(GetLogMessage(1, logged, text, sizeof text, &tick, &sec, &nsec), 38u);
    EXPECT_EQ(std::string(text, 38), std::string("RETAIN memory invalid - defaults used", 38));
}

}  // namespace
