// test_align.cpp - cycle alignment on the controlled clock: the calibration,
// the re-armings it makes, and the cases in which it must arm nothing.
//
// The alignment state is static and lives as long as the process, so every
// test first brings it to a known state through align_tick itself.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "quendal.h"
#include "tests/support/fake_platform.h"

namespace {

constexpr int32_t kEpoch = 1700000000;  // seconds; scenario times are ms after it
constexpr int64_t kMs = 1000000;        // ns

void clock_at(int64_t ms) { fake::set_clock(int32_t(kEpoch + ms / 1000), uint16_t(ms % 1000)); }

void cycle_began_at(int64_t ms) {
    __CURRENT_TIME.sec = int32_t(kEpoch + ms / 1000);
    __CURRENT_TIME.nsec = int32_t(ms % 1000) * 1000000;
}

// What the fake timer records for PLC_SetTimer(next, period): the relative
// due time in 100-ns units, made negative (0: at once), and whole milliseconds.
struct Armed {
    int64_t due_100ns;
    int32_t period_ms;
    bool operator==(const Armed &) const = default;
};

Armed set_timer(int64_t next, int64_t period) {
    return {next < 100 ? 0 : -(next / 100), period < kMs ? 1 : int32_t(period / kMs)};
}

std::vector<Armed> armed() {
    std::vector<Armed> out;
    for (const fake::Arming &a : fake::armings()) out.push_back({a.due_100ns, a.period_ms});
    return out;
}

std::string show(const std::vector<Armed> &v) {
    std::string s = "[";
    for (const Armed &a : v)
        s += " (" + std::to_string(a.due_100ns) + ", " + std::to_string(a.period_ms) + " ms)";
    return s + " ]";
}

// Calibration events at start, start + s, ..., (events - 1) apart, then the
// ending call with lead at start + events * s, the current cycle having
// begun p before it.
void calibrate_and_end(int64_t start, int64_t s, int32_t lead, int64_t p, int events = 3) {
    for (int i = 0; i < events; i++) {
        clock_at(start + i * s);
        align_tick(-1);
    }
    clock_at(start + events * s);
    cycle_began_at(start + events * s - p);
    align_tick(lead);
}

class Align : public ::testing::Test {
protected:
    void SetUp() override { known_state(); }
    void TearDown() override { common_ticktime__ = 20000000; }

    static void known_state() {
        if (!PLC_timer) PLC_timer = plat_timer_create();
        common_ticktime__ = 20000000;
        greatest_tick_count__ = 0;
        // End whatever calibration a previous test left running; then a fast
        // sync calibrated and aligned at __tick 0 leaves last_tick at 0, as at
        // load (it arms unless last_tick already was 0).  The next negative
        // call starts a calibration afresh.
        align_tick(0);
        __tick = 0;
        calibrate_and_end(0, 7, 0, 3);
        fake::reset();
    }
};

// ---- Examples on a 20 ms cycle -------------------------------------------------

struct Example {
    const char *name;
    int64_t s_ms;     // calibration events s apart
    int32_t lead;     // lead_percent of the ending call
    int64_t p_ms;     // the current cycle began p before the ending call
    uint32_t tick;    // __tick at the ending call
    bool arms;
    int64_t next;     // PLC_SetTimer arguments, ns
    int64_t period;
    bool rearms;      // a second event in the same cycle arms the same again
};

TEST_F(Align, WorkedExamplesOnATwentyMillisecondCycle) {
    const Example examples[] = {
        {"Nticks 5, no lead", 100, 0, 4, 7, true, 16800000, 20800000, true},
        {"Nticks 5, lead 10", 100, 10, 4, 7, true, 16400000, 20400000, true},
        {"Nticks 2, lead 50", 40, 50, 2, 7, true, 14000000, 16000000, true},
        {"Nticks 1, FreqCorr 1 ms", 21, 0, 5, 7, true, 21000000, 21000000, true},
        {"Nticks 1, lead 100: at once", 20, 100, 5, 7, true, 0, 20000000, true},
        {"fast sync at __tick 1", 7, 0, 3, 1, true, 21000000, 24000000, false},
        {"fast sync at __tick 0", 7, 0, 3, 0, false, 0, 0, false},
    };
    int64_t start = 100000;
    for (const Example &e : examples) {
        SCOPED_TRACE(e.name);
        known_state();
        __tick = e.tick;
        calibrate_and_end(start, e.s_ms, e.lead, e.p_ms);
        std::vector<Armed> want;
        if (e.arms) want.push_back(set_timer(e.next, e.period));
        EXPECT_EQ(armed(), want) << show(armed());

        align_tick(e.lead);  // the same cycle, the same moment
        if (e.rearms) want.push_back(set_timer(e.next, e.period));
        EXPECT_EQ(armed(), want) << show(armed());
        start += 10000;
    }
}

TEST_F(Align, FastSyncAtTickZeroStillStoresTheCalibration) {
    __tick = 0;
    calibrate_and_end(200000, 7, 0, 3);
    EXPECT_TRUE(armed().empty()) << show(armed());
    __tick = 1;  // the next cycle: the stored calibration corrects it
    align_tick(0);
    EXPECT_EQ(armed(), std::vector<Armed>{set_timer(21000000, 24000000)}) << show(armed());
}

// ---- Calibration ---------------------------------------------------------------

TEST_F(Align, NegativeCallAfterCalibrationStartsAfresh) {
    __tick = 5;
    calibrate_and_end(300000, 100, 0, 4);
    ASSERT_EQ(armed(), std::vector<Armed>{set_timer(16800000, 20800000)}) << show(armed());

    // Events at 0 and 10 ms since the restart, the ending call at 42 ms: a
    // mean of 21 ms over the two intervals since the first of them.
    fake::reset();
    clock_at(400000);
    align_tick(-1);
    clock_at(400010);
    align_tick(-1);
    clock_at(400042);
    cycle_began_at(400037);
    align_tick(0);
    EXPECT_EQ(armed(), std::vector<Armed>{set_timer(21000000, 21000000)}) << show(armed());
}

TEST_F(Align, CalibrationEventsArmNothing) {
    const int32_t leads[] = {-1, -2, -100, INT32_MIN, -1};
    for (int i = 0; i < 5; i++) {
        clock_at(500000 + 30 * i);
        cycle_began_at(500000 + 30 * i - 4);
        align_tick(leads[i]);
    }
    EXPECT_TRUE(armed().empty()) << show(armed());
}

TEST_F(Align, ZeroSyncPeriodIsRefusedAndLeavesItUncalibrated) {
    // Every event and the ending call in one millisecond of the clock.
    calibrate_and_end(600000, 0, 0, 4);
    EXPECT_TRUE(armed().empty()) << show(armed());
    // Neither the refused measurement nor the calibration before it is used.
    clock_at(600050);
    cycle_began_at(600046);
    __tick = 9;
    align_tick(0);
    EXPECT_TRUE(armed().empty()) << show(armed());
    // A proper calibration works again.
    calibrate_and_end(610000, 100, 0, 4);
    EXPECT_EQ(armed(), std::vector<Armed>{set_timer(16800000, 20800000)}) << show(armed());
}

TEST_F(Align, ClockSetBackDuringCalibrationIsRefused) {
    clock_at(700000);
    align_tick(-1);
    clock_at(700100);
    align_tick(-1);
    clock_at(699500);  // the ending call reads an earlier time than the first
    cycle_began_at(699496);
    align_tick(0);
    EXPECT_TRUE(armed().empty()) << show(armed());
    clock_at(699600);
    cycle_began_at(699596);
    align_tick(0);
    EXPECT_TRUE(armed().empty()) << show(armed());
}

TEST_F(Align, ZeroCyclePeriodCountsAsOneMillisecond) {
    common_ticktime__ = 0;  // as a host may leave it before the first start
    calibrate_and_end(800000, 3, 0, 0);
    // Nticks 3, FreqCorr 0: the next cycle in 1 ms, then every 1 ms.
    EXPECT_EQ(armed(), std::vector<Armed>{set_timer(1000000, 1000000)}) << show(armed());
    EXPECT_EQ(common_ticktime__, 0u);
}

// ---- The phase -----------------------------------------------------------------

struct PhaseCase {
    int64_t p_ms;  // time since the current cycle began
    bool arms;
};

TEST_F(Align, PhaseOutsideTheSigned32BitRangeArmsNothing) {
    // Nticks 1: the phase cancels out of the due time, so every accepted
    // phase arms (21 ms, 21 ms).
    const PhaseCase cases[] = {
        {5, true}, {2147, true}, {2148, false}, {3000, false}, {100000, false},
        {-2147, true}, {-2148, false}, {-3000, false},
    };
    int64_t start = 900000;
    for (const PhaseCase &c : cases) {
        SCOPED_TRACE("p = " + std::to_string(c.p_ms) + " ms");
        known_state();
        calibrate_and_end(start, 21, 0, c.p_ms);
        std::vector<Armed> want;
        if (c.arms) want.push_back(set_timer(21000000, 21000000));
        EXPECT_EQ(armed(), want) << show(armed());
        start += 10000;
    }
}

TEST_F(Align, RefusedPhaseStillStoresTheCalibration) {
    calibrate_and_end(1000000, 21, 0, 5000);
    EXPECT_TRUE(armed().empty()) << show(armed());
    cycle_began_at(1000063 - 5);
    align_tick(0);
    EXPECT_EQ(armed(), std::vector<Armed>{set_timer(21000000, 21000000)}) << show(armed());
}

TEST_F(Align, NoCycleYetArmsNothing) {
    calibrate_and_end(1100000, 21, 0, 0);
    fake::reset();
    __CURRENT_TIME = {0, 0};  // as at load: no cycle has begun
    align_tick(0);
    EXPECT_TRUE(armed().empty()) << show(armed());
}

// ---- One correction per cycle when the sync is faster --------------------------

TEST_F(Align, FastSyncCorrectsOncePerCycleAndAfterTheTickWraps) {
    struct Step {
        uint32_t tick;
        bool arms;
    };
    const Step steps[] = {
        {4, false}, {5, true}, {5, false}, {6, true},
        {0, true},  // wrapped by greatest_tick_count__ 7
        {0, false}, {1, true},
        {4294967295u, true}, {0, true},  // wrapped at 2^32
    };
    __tick = 4;
    calibrate_and_end(1200000, 7, 0, 3);
    ASSERT_EQ(armed(), std::vector<Armed>{set_timer(21000000, 24000000)}) << show(armed());
    for (const Step &s : steps) {
        SCOPED_TRACE("__tick " + std::to_string(s.tick));
        fake::reset();
        __tick = s.tick;
        align_tick(0);
        std::vector<Armed> want;
        if (s.arms) want.push_back(set_timer(21000000, 24000000));
        EXPECT_EQ(armed(), want) << show(armed());
    }
}

// ---- At load -------------------------------------------------------------------

// Alignment events in a process that has never calibrated, then a
// calibration; 0 when the first armed nothing and the second armed.
int alignment_from_load() {
    PLC_timer = plat_timer_create();
    __tick = 3;
    clock_at(50);
    cycle_began_at(46);
    for (int32_t lead : {0, 10, 100, 250}) align_tick(lead);
    bool none_before = fake::armings().empty();
    calibrate_and_end(1000, 100, 0, 4);
    bool armed_after = armed() == std::vector<Armed>{set_timer(16800000, 20800000)};
    return none_before && armed_after ? 0 : 1;
}

}  // namespace

// In a process of its own, so that the alignment state is the one at load.
TEST(AlignAtLoadDeathTest, AlignmentBeforeAnyCalibrationDoesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_Exit(alignment_from_load()), ::testing::ExitedWithCode(0), "");
}
