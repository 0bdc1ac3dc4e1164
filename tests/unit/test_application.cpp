// test_application.cpp - the signal conversion blocks, and the control
// program driven cycle by cycle with a chosen time stamp per cycle: start-up
// pulses, falls of the input words, IDLE, forcing, and the init routines.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ieclib/iec_cell.h"
#include "quendal.h"
#include "tests/support/fake_platform.h"

namespace {

// Writes the value first and then sets CELL_FORCED. From then on the block bodies and the program
// leave the value alone, while everything computed from it sees it. The init routines are
// different: they overwrite a forced value but keep the mark, so a test has to force after init,
// not before.
template <class Cell, class V>
void force(Cell &cell, V value) {
    cell.value = value;
    cell.flags |= CELL_FORCED;
}

// Clears the forced bit and leaves the other marks as they are. The forced value itself stays in
// the cell until something writes it again.
template <class Cell>
void unforce(Cell &cell) {
    cell.flags &= uint8_t(~CELL_FORCED);
}

// ---- signal conversion blocks ---------------------------------------------------

TEST(ThresholdBlocks, StrictlyAboveAndStrictlyBelowUnsigned) {
    struct Case {
        IEC_WORD in;
        IEC_BOOL on, off;
    };
    // 0x8000 is 32768 as an unsigned word but negative as a signed one, so a signed comparison
    // would swap the two results in that row and in the 0xFFFF row.
    const Case cases[] = {
        {32753, IEC_FALSE, IEC_FALSE},  // the threshold itself is neither
        {32754, IEC_TRUE, IEC_FALSE},
        {32752, IEC_FALSE, IEC_TRUE},
        {0xFFFF, IEC_TRUE, IEC_FALSE},  // unsigned: not -1
        {0x8000, IEC_TRUE, IEC_FALSE},
        {0, IEC_FALSE, IEC_TRUE},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.in);
        W_TO_B_ON on{};
        W_TO_B_OFF off{};
        W_TO_B_ON_init__(&on, IEC_FALSE);
        W_TO_B_OFF_init__(&off, IEC_FALSE);
        on.IN.value = k.in;
        off.IN.value = k.in;
        W_TO_B_ON_body__(&on);
        W_TO_B_OFF_body__(&off);
        EXPECT_EQ(on.OUT.value, k.on);
        // PICK is the stage just before OUT; with nothing forced the two must agree.
        EXPECT_EQ(on.PICK.value, k.on);
        EXPECT_EQ(off.OUT.value, k.off);
        EXPECT_EQ(off.PICK.value, k.off);
        EXPECT_EQ(on.ENO.value, IEC_TRUE);
        EXPECT_EQ(off.ENO.value, IEC_TRUE);
    }
}

TEST(BoolToWord, AllOnesForAnyTrueByte) {
    struct Case {
        IEC_BOOL in;
        IEC_WORD out;
    };
    // 0x40 is true but not equal to IEC_TRUE. A block that compared its input with IEC_TRUE, or
    // merely widened the byte, would not give 0xFFFF here.
    for (const Case &k : {Case{IEC_TRUE, 0xFFFF}, Case{IEC_FALSE, 0}, Case{0x40, 0xFFFF}}) {
        SCOPED_TRACE(int(k.in));
        B_TO_W_ON b{};
        B_TO_W_ON_init__(&b, IEC_FALSE);
        b.IN.value = k.in;
        B_TO_W_ON_body__(&b);
        EXPECT_EQ(b.OUT.value, k.out);
        EXPECT_EQ(b.PICK.value, k.out);
    }
}

TEST(ConversionBlocks, EnFalseFreezesOutAndPick) {
    W_TO_B_ON on{};
    W_TO_B_ON_init__(&on, IEC_FALSE);
    on.IN.value = 40000;
    W_TO_B_ON_body__(&on);
    // The enabled run above left TRUE in OUT and PICK. An input of 100 would turn both FALSE if it
    // were evaluated, so their staying TRUE shows that a disabled body leaves them alone, though
    // it still writes ENO.
    on.EN.value = IEC_FALSE;
    on.IN.value = 100;
    W_TO_B_ON_body__(&on);
    EXPECT_EQ(on.OUT.value, IEC_TRUE);
    EXPECT_EQ(on.PICK.value, IEC_TRUE);
    EXPECT_EQ(on.ENO.value, IEC_FALSE);

    B_TO_W_ON b{};
    B_TO_W_ON_init__(&b, IEC_FALSE);
    b.IN.value = IEC_TRUE;
    B_TO_W_ON_body__(&b);
    b.EN.value = IEC_FALSE;
    b.IN.value = IEC_FALSE;
    B_TO_W_ON_body__(&b);
    EXPECT_EQ(b.OUT.value, 0xFFFF);
    EXPECT_EQ(b.PICK.value, 0xFFFF);
    EXPECT_EQ(b.ENO.value, IEC_FALSE);

    // Enabled again, the block follows its input at once.
    b.EN.value = IEC_TRUE;
    B_TO_W_ON_body__(&b);
    EXPECT_EQ(b.OUT.value, 0);
    EXPECT_EQ(b.ENO.value, IEC_TRUE);
}

TEST(ConversionBlocks, ForcedStagesReachOut) {
    W_TO_B_ON on{};
    W_TO_B_ON_init__(&on, IEC_FALSE);
    on.IN.value = 40000;
    // 40000 selects TRUE, but the write to the forced PICK is dropped and OUT copies the FALSE it
    // finds there.
    force(on.PICK, IEC_FALSE);
    W_TO_B_ON_body__(&on);
    EXPECT_EQ(on.OUT.value, IEC_FALSE);

    W_TO_B_ON_init__(&on, IEC_FALSE);
    // Init keeps the mark on PICK. Left forced, PICK would stay FALSE and the HIGH_VALUE check
    // below would pass for the wrong reason.
    unforce(on.PICK);
    on.IN.value = 40000;
    force(on.HIGH_VALUE, IEC_FALSE);
    W_TO_B_ON_body__(&on);
    EXPECT_EQ(on.PICK.value, IEC_FALSE);
    EXPECT_EQ(on.OUT.value, IEC_FALSE);

    W_TO_B_OFF off{};
    W_TO_B_OFF_init__(&off, IEC_FALSE);
    off.IN.value = 40000;
    // 40000 is not below the limit, so the block selects LOW_VALUE, normally FALSE. The forced
    // TRUE therefore travels through PICK to OUT.
    force(off.LOW_VALUE, IEC_TRUE);
    W_TO_B_OFF_body__(&off);
    EXPECT_EQ(off.OUT.value, IEC_TRUE);

    // A forced LIMIT moves the threshold.
    W_TO_B_ON_init__(&on, IEC_FALSE);
    unforce(on.HIGH_VALUE);
    // 40000 is above the initial limit of 32753 but not above 50000, so the block now selects
    // LOW_VALUE, which is FALSE.
    force(on.LIMIT, IEC_WORD(50000));
    on.IN.value = 40000;
    W_TO_B_ON_body__(&on);
    EXPECT_EQ(on.OUT.value, IEC_FALSE);

    B_TO_W_ON b{};
    B_TO_W_ON_init__(&b, IEC_FALSE);
    b.IN.value = IEC_TRUE;
    force(b.HIGH_VALUE, IEC_WORD(0x1234));
    B_TO_W_ON_body__(&b);
    EXPECT_EQ(b.OUT.value, 0x1234);
    b.IN.value = IEC_FALSE;
    // HIGH_VALUE is still forced to 0x1234, but a FALSE input selects LOW_VALUE, which is 0. That
    // write to PICK is dropped, so OUT receives 0x00FF.
    force(b.PICK, IEC_WORD(0x00FF));
    B_TO_W_ON_body__(&b);
    EXPECT_EQ(b.OUT.value, 0x00FF);
}

TEST(ConversionBlocks, ForcedOutStillLetsPickFollow) {
    W_TO_B_ON on{};
    W_TO_B_ON_init__(&on, IEC_FALSE);
    force(on.OUT, IEC_FALSE);
    on.IN.value = 40000;
    W_TO_B_ON_body__(&on);
    EXPECT_EQ(on.PICK.value, IEC_TRUE);
    EXPECT_EQ(on.OUT.value, IEC_FALSE);

    B_TO_W_ON b{};
    B_TO_W_ON_init__(&b, IEC_FALSE);
    force(b.OUT, IEC_WORD(0x0F0F));
    b.IN.value = IEC_TRUE;
    B_TO_W_ON_body__(&b);
    EXPECT_EQ(b.PICK.value, 0xFFFF);
    EXPECT_EQ(b.OUT.value, 0x0F0F);
}

TEST(ConversionBlocks, InitSetsDeclaredValuesAndRetainOnlyOnRequest) {
    W_TO_B_ON on;
    // The fill pattern makes any value that init fails to write show up. The flag byte is read
    // before init because a call without retain must leave it unchanged.
    memset(&on, 0xA5, sizeof on);
    const uint8_t before = on.OUT.flags;
    W_TO_B_ON_init__(&on, IEC_FALSE);
    EXPECT_EQ(on.EN.value, IEC_TRUE);
    EXPECT_EQ(on.ENO.value, IEC_TRUE);
    EXPECT_EQ(on.IN.value, 0);
    EXPECT_EQ(on.OUT.value, IEC_FALSE);
    EXPECT_EQ(on.LIMIT.value, 32753);
    EXPECT_EQ(on.PICK.value, IEC_FALSE);
    EXPECT_EQ(on.LOW_VALUE.value, IEC_FALSE);
    EXPECT_EQ(on.HIGH_VALUE.value, IEC_TRUE);
    EXPECT_EQ(on.OUT.flags, before);

    W_TO_B_ON_init__(&on, IEC_FALSE);
    // The 0xA5 pattern already contains the CELL_RETAIN bit and others. Starting from zeroed flags
    // lets the loop check that init adds exactly that one bit.
    on = W_TO_B_ON{};
    W_TO_B_ON_init__(&on, IEC_TRUE);
    for (uint8_t f : {on.EN.flags, on.ENO.flags, on.IN.flags, on.OUT.flags, on.LIMIT.flags,
                      on.PICK.flags, on.LOW_VALUE.flags, on.HIGH_VALUE.flags}) {
        EXPECT_EQ(f, CELL_RETAIN);
    }

    B_TO_W_ON b;
    memset(&b, 0xA5, sizeof b);
    B_TO_W_ON_init__(&b, IEC_FALSE);
    EXPECT_EQ(b.EN.value, IEC_TRUE);
    EXPECT_EQ(b.ENO.value, IEC_TRUE);
    EXPECT_EQ(b.IN.value, IEC_FALSE);
    EXPECT_EQ(b.OUT.value, 0);
    EXPECT_EQ(b.PICK.value, 0);
    EXPECT_EQ(b.LOW_VALUE.value, 0);
    EXPECT_EQ(b.HIGH_VALUE.value, 0xFFFF);
}

// ---- the control program, cycle by cycle ---------------------------------------------

constexpr int32_t T0 = 1700000000;

// Each flags_of overload lists the cells of one block type by hand. A cell added to a block has to
// be added here too, or the row count check in RetainFalseMarksOnlyTheEdgeDetectorsM fails.
std::vector<uint8_t *> flags_of(W_TO_B_ON &b) {
    return {&b.EN.flags, &b.ENO.flags, &b.IN.flags, &b.OUT.flags,
            &b.LIMIT.flags, &b.PICK.flags, &b.LOW_VALUE.flags, &b.HIGH_VALUE.flags};
}
std::vector<uint8_t *> flags_of(B_TO_W_ON &b) {
    return {&b.EN.flags, &b.ENO.flags, &b.IN.flags, &b.OUT.flags,
            &b.PICK.flags, &b.LOW_VALUE.flags, &b.HIGH_VALUE.flags};
}
std::vector<uint8_t *> flags_of(TOF &t) {
    return {&t.EN.flags, &t.ENO.flags, &t.IN.flags, &t.PT.flags, &t.Q.flags,
            &t.ET.flags, &t.PHASE.flags, &t.LAST_IN.flags, &t.NOW.flags, &t.START.flags};
}
std::vector<uint8_t *> flags_of(F_TRIG &f) {
    return {&f.EN.flags, &f.ENO.flags, &f.CLK.flags, &f.Q.flags, &f.M.flags};
}

// Every flag byte of the program instance.
std::vector<uint8_t *> all_flags(QUENDAL &p) {
    // The total is 6 + 8 + 10 + 5 + 7 + 10 + 5 + 7 + 8 + 3 = 69 cells. A position in this list is
    // not always a debug row: W_TO_B_ON0.OUT is at index 9 here but at row 13 in the table.
    std::vector<uint8_t *> all = {&p.OUT_1.flags, &p.OUT_2.flags, &p.POWER_ON.flags,
                                  &p.IDLE.flags, &p.IN_2.flags, &p.IN_1.flags};
    auto add = [&all](std::vector<uint8_t *> more) { all.insert(all.end(), more.begin(), more.end()); };
    add(flags_of(p.W_TO_B_ON0));
    add(flags_of(p.TOF0));
    add(flags_of(p.F_TRIG0));
    add(flags_of(p.B_TO_W_ON0));
    add(flags_of(p.TOF1));
    add(flags_of(p.F_TRIG1));
    add(flags_of(p.B_TO_W_ON1));
    add(flags_of(p.W_TO_B_ON1));
    add({&p.TMP_OR.flags, &p.TMP_NOT.flags, &p.TMP_WORD_TO_BOOL.flags});
    return all;
}

// Drives the global instance, because that is what config_init__ and config_run__ work on. The
// state is shared between tests, so SetUp rebuilds it, and tests choose their inputs by forcing
// IN_1 and IN_2.
class Program : public ::testing::Test {
protected:
    QUENDAL &p = RES0__INSTANCE0;

    void SetUp() override {
        // Has to come before config_init__, which keeps forced marks: without it, cells forced by
        // an earlier test would stay forced in this one.
        p = QUENDAL{};
        config_init__();
    }

    // One cycle stamped T0 + ms.
    void cycle(int64_t ms) {
        // Splits milliseconds into seconds and nanoseconds: 2499 becomes T0 + 2 s and 499000000
        // ns. A negative ms would give a negative nanosecond part.
        __CURRENT_TIME = {int32_t(T0 + ms / 1000), int32_t(ms % 1000) * 1000000};
        config_run__(++tick);
        now = ms;
    }
    // Cycles every 20 ms from the last one until (and including) `until`.
    void run_to(int64_t until) {
        while (now + 20 <= until) cycle(now + 20);
    }
    // Start-up with IN_1 held at `in_1`, run until both start-up pulses are over.
    void settle(IEC_WORD in_1) {
        // Forced ahead of the first cycle, so channel 1 sees a single level throughout start-up.
        // The second cycle, at 20, starts the delays, the outputs drop by 2020 and IDLE follows a
        // cycle later, well before 3000.
        force(p.IN_1, in_1);
        cycle(0);
        run_to(3000);
        // A failed ASSERT here leaves settle but not the calling test, which carries on with its
        // own checks.
        ASSERT_EQ(p.OUT_1.value, 0);
        ASSERT_EQ(p.OUT_2.value, 0);
        ASSERT_EQ(p.IDLE.value, IEC_TRUE);
    }

    uint32_t tick = 0;
    // Stamp of the last cycle in milliseconds after T0; run_to and the loops in the tests step on
    // from it.
    int64_t now = 0;
};

TEST_F(Program, StartUpPulseEndsTwoSecondsAfterTheSecondCycle) {
    cycle(0);
    EXPECT_EQ(p.OUT_1.value, 0xFFFF);
    EXPECT_EQ(p.OUT_2.value, 0xFFFF);
    EXPECT_EQ(p.IDLE.value, IEC_TRUE);  // from the initial outputs
    EXPECT_EQ(p.POWER_ON.value, IEC_TRUE);
    EXPECT_EQ(TASK0, IEC_TRUE);

    cycle(500);  // the second cycle: both timers take this stamp as START
    EXPECT_EQ(p.IDLE.value, IEC_FALSE);
    run_to(2480);
    EXPECT_EQ(p.OUT_1.value, 0xFFFF);
    EXPECT_EQ(p.OUT_2.value, 0xFFFF);
    // 1999 ms after START the pulse is still on. At 2500 the elapsed time equals the 2 s delay,
    // and reaching it is enough to end the pulse.
    cycle(2499);
    EXPECT_EQ(p.OUT_1.value, 0xFFFF);
    cycle(2500);
    EXPECT_EQ(p.OUT_1.value, 0);
    EXPECT_EQ(p.OUT_2.value, 0);
    EXPECT_EQ(p.IDLE.value, IEC_FALSE);  // one cycle behind the outputs
    cycle(2520);
    EXPECT_EQ(p.IDLE.value, IEC_TRUE);
}

TEST_F(Program, FallOfIn1GivesATwoSecondPulseOnOut1Only) {
    settle(40000);
    cycle(4000);
    EXPECT_EQ(p.OUT_1.value, 0);

    force(p.IN_1, IEC_WORD(100));
    cycle(4020);  // the fall
    EXPECT_EQ(p.OUT_1.value, 0xFFFF);
    EXPECT_EQ(p.IDLE.value, IEC_TRUE);
    // The 35 ms step tells the two possible starting points apart: counted from the fall the pulse
    // would end at 6020, counted from this cycle it ends at 6055.
    cycle(4055);  // the following cycle: START
    EXPECT_EQ(p.OUT_1.value, 0xFFFF);
    EXPECT_EQ(p.IDLE.value, IEC_FALSE);
    // The strict comparison makes 6035 the last cycle of the loop and leaves 6055 for the check of
    // the end. Unlike run_to, the loop checks the outputs in each cycle.
    while (now + 20 < 6055) {
        cycle(now + 20);
        ASSERT_EQ(p.OUT_1.value, 0xFFFF) << now;
        ASSERT_EQ(p.OUT_2.value, 0) << now;
        ASSERT_EQ(p.IDLE.value, IEC_FALSE) << now;
    }
    cycle(6055);
    EXPECT_EQ(p.OUT_1.value, 0);
    EXPECT_EQ(p.OUT_2.value, 0);
    EXPECT_EQ(p.IDLE.value, IEC_FALSE);
    cycle(6075);
    EXPECT_EQ(p.IDLE.value, IEC_TRUE);
    EXPECT_EQ(p.TOF0.ET.value.sec, 2);
    EXPECT_EQ(p.TOF1.PHASE.value, 2);  // channel 2 left as start-up left it
}

TEST_F(Program, DropOntoTheThresholdIsAFall) {
    // 32754 is the lowest word above the limit, so a drop of one count turns the threshold block
    // from TRUE to FALSE.
    settle(32754);
    force(p.IN_1, IEC_WORD(32753));
    cycle(3020);
    EXPECT_EQ(p.OUT_1.value, 0xFFFF);
}

TEST_F(Program, RiseChangesNothing) {
    settle(100);
    force(p.IN_1, IEC_WORD(40000));
    // 200 cycles of 20 ms cover 4 s, twice the delay, so a late pulse would be noticed as well.
    for (int i = 0; i < 200; i++) {
        cycle(now + 20);
        ASSERT_EQ(p.OUT_1.value, 0);
        ASSERT_EQ(p.OUT_2.value, 0);
        ASSERT_EQ(p.IDLE.value, IEC_TRUE);
    }
}

TEST_F(Program, SecondFallRestartsTheDelay) {
    settle(40000);
    force(p.IN_1, IEC_WORD(100));
    cycle(4000);
    cycle(4020);
    run_to(5000);
    force(p.IN_1, IEC_WORD(40000));  // the rise changes nothing
    cycle(5000 + 20);
    EXPECT_EQ(p.OUT_1.value, 0xFFFF);
    force(p.IN_1, IEC_WORD(100));
    cycle(5040);  // the second fall, 1 s after the first
    cycle(5060);  // START of the new delay
    run_to(7040);
    EXPECT_EQ(p.OUT_1.value, 0xFFFF);  // the first delay would have ended at 6020
    cycle(7059);
    EXPECT_EQ(p.OUT_1.value, 0xFFFF);
    cycle(7060);
    EXPECT_EQ(p.OUT_1.value, 0);
}

TEST_F(Program, IdleFollowsTheOredOutputsOfThePreviousCycle) {
    settle(40000);
    struct Case {
        IEC_WORD out_1;
        IEC_BOOL idle;
    };
    for (const Case &k : {Case{0x00FF, IEC_TRUE}, Case{0xFFFF, IEC_FALSE}, Case{0xFFFE, IEC_TRUE}}) {
        SCOPED_TRACE(k.out_1);
        // IDLE tells whether the inverted OR has any bit set. 0x00FF inverts to 0xFF00 and 0xFFFE
        // to 0x0001, both TRUE; 0xFFFF inverts to 0, which is FALSE. Forcing keeps the value in
        // place through the cycle that reads it.
        force(p.OUT_1, k.out_1);
        cycle(now + 20);
        EXPECT_EQ(p.IDLE.value, k.idle);
        EXPECT_EQ(p.OUT_1.value, k.out_1);
    }
    // The OR of both outputs counts.
    force(p.OUT_1, IEC_WORD(0xFF00));
    // Neither output has all bits set, but 0xFF00 OR 0x00FF is 0xFFFF.
    force(p.OUT_2, IEC_WORD(0x00FF));
    cycle(now + 20);
    EXPECT_EQ(p.TMP_OR.value, 0xFFFF);
    EXPECT_EQ(p.TMP_NOT.value, 0);
    EXPECT_EQ(p.IDLE.value, IEC_FALSE);
}

TEST_F(Program, ForcedTmpOrKeepsIdleTrue) {
    // The cycles run from 0 to 200 ms, inside the start-up pulse. Both outputs are then 0xFFFF,
    // and without the force IDLE would turn FALSE from the second cycle on.
    force(p.TMP_OR, IEC_WORD(0));
    cycle(0);
    for (int i = 0; i < 10; i++) {
        cycle(now + 20);
        ASSERT_EQ(p.OUT_1.value, 0xFFFF);
        ASSERT_EQ(p.TMP_OR.value, 0);  // the OR's result never lands
        ASSERT_EQ(p.TMP_NOT.value, 0xFFFF);
        ASSERT_EQ(p.IDLE.value, IEC_TRUE);
    }
}

TEST_F(Program, ForcedPtLengthensOneChannelOnly) {
    settle(40000);
    // The program assigns 2 s to PT while it runs; the force makes channel 1 keep 5 s.
    force(p.TOF0.PT, IEC_TIME{5, 0});
    force(p.IN_1, IEC_WORD(100));
    // settle leaves IN_2 at 0, so it must rise before it can fall. Channel 2 falls at 3040, starts
    // at 3060 and ends at 5060; channel 1 falls at 3020, starts at 3040 and ends at 8040.
    force(p.IN_2, IEC_WORD(40000));
    cycle(3020);
    force(p.IN_2, IEC_WORD(0));
    cycle(3040);  // channel 1's START; channel 2's fall
    cycle(3060);  // channel 2's START
    run_to(5040);
    EXPECT_EQ(p.OUT_2.value, 0xFFFF);
    cycle(5060);
    EXPECT_EQ(p.OUT_2.value, 0);
    EXPECT_EQ(p.OUT_1.value, 0xFFFF);
    cycle(8039);
    EXPECT_EQ(p.OUT_1.value, 0xFFFF);
    cycle(8040);
    EXPECT_EQ(p.OUT_1.value, 0);
    EXPECT_EQ(p.TOF0.PT.value.sec, 5);
    EXPECT_EQ(p.TOF1.PT.value.sec, 2);
}

TEST_F(Program, DisabledThresholdBlockHidesFalls) {
    settle(40000);
    // While disabled, the block holds OUT at TRUE, so the edge detector behind it has no fall to
    // see although IN_1 is down at 100.
    force(p.W_TO_B_ON0.EN, IEC_FALSE);
    force(p.IN_1, IEC_WORD(100));
    for (int i = 0; i < 50; i++) {
        cycle(now + 20);
        ASSERT_EQ(p.OUT_1.value, 0);
    }
    EXPECT_EQ(p.W_TO_B_ON0.OUT.value, IEC_TRUE);
    EXPECT_EQ(p.W_TO_B_ON0.ENO.value, IEC_FALSE);
    EXPECT_EQ(p.W_TO_B_ON0.IN.value, 100);  // its input is still assigned

    // Enabled again, the block reports the fall it now sees.
    unforce(p.W_TO_B_ON0.EN);
    // Removing the mark leaves the forced FALSE in the cell, so the test puts TRUE back itself.
    p.W_TO_B_ON0.EN.value = IEC_TRUE;
    cycle(now + 20);
    EXPECT_EQ(p.OUT_1.value, 0xFFFF);
}

TEST_F(Program, ForcedPowerOnStaysUntilUnforced) {
    force(p.POWER_ON, IEC_FALSE);
    cycle(0);
    cycle(20);
    EXPECT_EQ(p.POWER_ON.value, IEC_FALSE);
    // Unforcing changes no value; POWER_ON turns TRUE because the next cycle assigns it again.
    unforce(p.POWER_ON);
    cycle(40);
    EXPECT_EQ(p.POWER_ON.value, IEC_TRUE);
}

TEST_F(Program, RunsForAnyCounterValue) {
    // Cleared by hand so that the check below shows this very call setting it, even with a counter
    // of 0.
    TASK0 = IEC_FALSE;
    __CURRENT_TIME = {T0, 0};
    config_run__(0);
    EXPECT_EQ(TASK0, IEC_TRUE);
    EXPECT_EQ(p.OUT_1.value, 0xFFFF);
}

// ---- init ------------------------------------------------------------------------------

TEST(ProgramInit, RetainFalseMarksOnlyTheEdgeDetectorsM) {
    QUENDAL &p = RES0__INSTANCE0;
    p = QUENDAL{};
    std::vector<uint8_t *> flags = all_flags(p);
    ASSERT_EQ(flags.size(), size_t(QUENDAL_DEBUG_ROWS));
    // Presetting a mark that init does not own shows that it adds its bit to the flag byte instead
    // of replacing the byte.
    for (uint8_t *f : flags) *f = CELL_DEBUG;
    p.OUT_1.flags = CELL_DEBUG | CELL_OUTPUT;

    config_init__();
    EXPECT_EQ(TASK0, IEC_FALSE);
    for (size_t i = 0; i < flags.size(); i++) {
        SCOPED_TRACE(i);
        uint8_t *f = flags[i];
        // The M cells of both edge detectors are retained even when the caller passes no retain
        // request.
        if (f == &p.F_TRIG0.M.flags || f == &p.F_TRIG1.M.flags) {
            EXPECT_EQ(*f, CELL_DEBUG | CELL_RETAIN);
        } else if (f == &p.OUT_1.flags) {
            EXPECT_EQ(*f, CELL_DEBUG | CELL_OUTPUT);
        } else {
            EXPECT_EQ(*f, CELL_DEBUG);
        }
    }
}

TEST(ProgramInit, RetainTrueMarksEveryCell) {
    QUENDAL q{};
    QUENDAL_init__(&q, IEC_TRUE);
    for (uint8_t *f : all_flags(q)) EXPECT_EQ(*f, CELL_RETAIN);
}

TEST(ProgramInit, InitOverwritesForcedCellsAndKeepsTheMark) {
    QUENDAL &p = RES0__INSTANCE0;
    p = QUENDAL{};
    config_init__();
    __CURRENT_TIME = {T0, 0};
    // One cycle moves the outputs and timers off their initial values, so the second init has
    // something to undo.
    config_run__(1);
    force(p.IN_1, IEC_WORD(40000));
    force(p.TOF0.PT, IEC_TIME{5, 0});
    force(p.F_TRIG1.M, IEC_TRUE);
    force(p.W_TO_B_ON1.LIMIT, IEC_WORD(1));

    config_init__();
    EXPECT_EQ(TASK0, IEC_FALSE);
    EXPECT_EQ(p.IN_1.value, 0);
    EXPECT_EQ(p.IN_1.flags, CELL_FORCED);
    EXPECT_EQ(p.TOF0.PT.value.sec, 0);
    // With the mark kept, PT would stay at 0 in later cycles until it is unforced.
    EXPECT_EQ(p.TOF0.PT.flags, CELL_FORCED);
    EXPECT_EQ(p.F_TRIG1.M.value, IEC_FALSE);
    EXPECT_EQ(p.F_TRIG1.M.flags, CELL_FORCED | CELL_RETAIN);
    EXPECT_EQ(p.W_TO_B_ON1.LIMIT.value, 32753);
    // Every other variable is back at its initial value.
    EXPECT_EQ(p.OUT_1.value, 0);
    EXPECT_EQ(p.OUT_2.value, 0);
    EXPECT_EQ(p.POWER_ON.value, IEC_TRUE);
    EXPECT_EQ(p.IDLE.value, IEC_TRUE);
    EXPECT_EQ(p.TOF0.Q.value, IEC_FALSE);
    EXPECT_EQ(p.TOF1.NOW.value.sec, 0);
    EXPECT_EQ(p.F_TRIG0.M.value, IEC_FALSE);
    EXPECT_EQ(p.B_TO_W_ON0.HIGH_VALUE.value, 0xFFFF);
    EXPECT_EQ(p.TMP_OR.value, 0);
    EXPECT_EQ(p.TMP_NOT.value, 0);
    EXPECT_EQ(p.TMP_WORD_TO_BOOL.value, IEC_FALSE);
}

// ---- through the runtime's own cycle ------------------------------------------------------

TEST(ProgramInTheCycle, TheFrameStampsAndRunsEveryCycle) {
    // Drops the forced marks an earlier test may have left on the global instance; a PT still
    // forced to 0 would spoil the pulse timing.
    RES0__INSTANCE0 = QUENDAL{};
    fake::reset();
    fake::set_clock(T0, 0);
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(fake::expire());
    EXPECT_EQ(TASK0, IEC_TRUE);
    EXPECT_EQ(RES0__INSTANCE0.OUT_1.value, 0xFFFF);
    fake::advance_clock_ms(20);
    ASSERT_TRUE(fake::expire());  // START = T0 + 20 ms
    fake::advance_clock_ms(1999);
    // This cycle is stamped T0 + 2019 ms, 1999 ms after START, so the output is still on; one more
    // millisecond completes the 2 s.
    ASSERT_TRUE(fake::expire());
    EXPECT_EQ(RES0__INSTANCE0.OUT_1.value, 0xFFFF);
    fake::advance_clock_ms(1);
    ASSERT_TRUE(fake::expire());
    EXPECT_EQ(RES0__INSTANCE0.OUT_1.value, 0);
    EXPECT_EQ(RES0__INSTANCE0.OUT_2.value, 0);
    stopPLC();
}

}  // namespace
