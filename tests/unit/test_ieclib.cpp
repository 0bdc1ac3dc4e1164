// test_ieclib.cpp - the typed standard functions, TIME arithmetic and
// comparison, the guarded assignment, and the blocks TOF and F_TRIG.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "ieclib/iec_cell.h"
#include "ieclib/iec_std.h"
#include "quendal.h"

// Beside the TIME type itself, where the test macros look for them.
inline bool operator==(IEC_TIME a, IEC_TIME b) { return a.sec == b.sec && a.nsec == b.nsec; }

// Lets a failed comparison print the time as seconds and nanoseconds.
inline std::ostream &operator<<(std::ostream &os, IEC_TIME t) {
    return os << "(" << t.sec << " s, " << t.nsec << " ns)";
}

namespace {

// Writes value and flag directly, as SET would refuse to change a cell that is already forced.
// From then on guarded assignments leave the value alone.
template <class Cell, class V>
void force(Cell &cell, V value) {
    cell.value = value;
    cell.flags |= CELL_FORCED;
}

// ---- typed standard functions -------------------------------------------------

// Three operands are always passed; count says how many the function may use,
// so an operand beyond count that is read anyway changes the result.
struct WordCase {
    const char *what;
    IEC_UINT count;
    IEC_UINT a, b, c;
    IEC_UINT or_result, add_result;
    IEC_BOOL eq_result;
};

// One table drives three functions, as each row holds the OR, the sum and the equality of the same
// operands. For 7, 7, 8 with count 3 these are 0x000F, 22 and FALSE. With count 2 the 8 is not
// used, so the pair is equal and the sum is 14.
TEST(StandardFunctions, WordAndUintOperands) {
    const WordCase cases[] = {
        {"two operands", 2, 0x00F0, 0x0F01, 0xF000, 0x0FF1, 0x0FF1, IEC_FALSE},
        {"three operands", 3, 0x0001, 0x0002, 0x0004, 0x0007, 7, IEC_FALSE},
        {"UINT sum wraps", 2, 65535, 1, 9, 0xFFFF, 0, IEC_FALSE},
        {"equal pair", 2, 7, 7, 8, 7, 14, IEC_TRUE},
        {"all three equal", 3, 7, 7, 7, 7, 21, IEC_TRUE},
        {"third differs", 3, 7, 7, 8, 0x000F, 22, IEC_FALSE},
        {"second differs, third equals the first", 3, 7, 8, 7, 0x000F, 22, IEC_FALSE},
        {"count 1 uses the first only", 1, 0x1234, 0x4321, 0x1111, 0x1234, 0x1234, IEC_TRUE},
        {"count 0 likewise", 0, 0x1234, 0x4321, 0x1111, 0x1234, 0x1234, IEC_TRUE},
    };
    for (const WordCase &k : cases) {
        SCOPED_TRACE(k.what);
        // 7 is neither TRUE nor FALSE, so the check below fails if the function does not store
        // ENO.
        IEC_BOOL eno = 7;
        EXPECT_EQ(OR__WORD__WORD(IEC_TRUE, &eno, k.count, k.a, k.b, k.c), k.or_result);
        EXPECT_EQ(eno, IEC_TRUE);
        eno = 7;
        EXPECT_EQ(ADD__UINT__UINT(IEC_TRUE, &eno, k.count, k.a, k.b, k.c), k.add_result);
        EXPECT_EQ(eno, IEC_TRUE);
        eno = 7;
        EXPECT_EQ(EQ__BOOL__UINT(IEC_TRUE, &eno, k.count, k.a, k.b, k.c), k.eq_result);
        EXPECT_EQ(eno, IEC_TRUE);
    }
}

struct AndCase {
    const char *what;
    IEC_UINT count;
    IEC_BOOL a, b, c;
    IEC_BOOL result;
};

// Operands count as logical values, not bit patterns: 4 & 2 would be 0, yet both are non-zero and
// the result is TRUE.
TEST(StandardFunctions, AndOfBools) {
    const AndCase cases[] = {
        {"all TRUE", 3, 1, 1, 1, IEC_TRUE},
        {"one FALSE", 3, 1, 0, 1, IEC_FALSE},
        {"first FALSE", 2, 0, 1, 1, IEC_FALSE},
        {"non-zero bytes with no common bit are TRUE", 2, 4, 2, 0, IEC_TRUE},
        {"count 1 gives the first operand", 1, 1, 0, 0, IEC_TRUE},
        {"count 1 with FALSE", 1, 0, 1, 1, IEC_FALSE},
    };
    for (const AndCase &k : cases) {
        SCOPED_TRACE(k.what);
        IEC_BOOL eno = 7;
        EXPECT_EQ(AND__BOOL__BOOL(IEC_TRUE, &eno, k.count, k.a, k.b, k.c), k.result);
        EXPECT_EQ(eno, IEC_TRUE);
    }
}

// The operands are chosen so that the enabled result would not be zero, for instance 3 equal to 3
// or t not later than itself. A zero result therefore comes from EN alone.
TEST(StandardFunctions, EnFalseGivesZeroAndEnoFalse) {
    const IEC_TIME t = {1, 0};
    IEC_BOOL eno = 7;
    EXPECT_EQ(OR__WORD__WORD(IEC_FALSE, &eno, 2, 0x00FF, 0xFF00), 0);
    EXPECT_EQ(eno, IEC_FALSE);
    eno = 7;
    EXPECT_EQ(ADD__UINT__UINT(IEC_FALSE, &eno, 2, 3, 4), 0);
    EXPECT_EQ(eno, IEC_FALSE);
    eno = 7;
    EXPECT_EQ(EQ__BOOL__UINT(IEC_FALSE, &eno, 2, 3, 3), IEC_FALSE);
    EXPECT_EQ(eno, IEC_FALSE);
    eno = 7;
    EXPECT_EQ(AND__BOOL__BOOL(IEC_FALSE, &eno, 2, 1, 1), IEC_FALSE);
    EXPECT_EQ(eno, IEC_FALSE);
    eno = 7;
    EXPECT_EQ(LE_TIME(IEC_FALSE, &eno, 2, t, t), IEC_FALSE);
    EXPECT_EQ(eno, IEC_FALSE);

    // With a null ENO pointer there is nothing to store.
    EXPECT_EQ(OR__WORD__WORD(IEC_FALSE, nullptr, 2, 0x00FF, 0xFF00), 0);
    EXPECT_EQ(EQ__BOOL__UINT(IEC_FALSE, nullptr, 1, 3), IEC_FALSE);
    EXPECT_EQ(LE_TIME(IEC_FALSE, nullptr, 1, t), IEC_FALSE);
}

TEST(StandardFunctions, NullEnoWithEnTrueStillComputes) {
    EXPECT_EQ(OR__WORD__WORD(IEC_TRUE, nullptr, 2, 0x00FF, 0xFF00), 0xFFFF);
    // 40000 + 30000 = 70000, which wraps in 16 bits to 70000 - 65536 = 4464.
    EXPECT_EQ(ADD__UINT__UINT(IEC_TRUE, nullptr, 2, 40000, 30000), 4464);
    EXPECT_EQ(AND__BOOL__BOOL(IEC_TRUE, nullptr, 2, 1, 1), IEC_TRUE);
}

// ---- TIME comparison ------------------------------------------------------------

struct LeCase {
    const char *what;
    IEC_TIME a, b;
    IEC_BOOL result;
};

// Seconds decide first and nanoseconds only when they are equal. In the wrapped rows the order is
// that of a 32-bit difference: INT32_MAX - (-INT32_MAX) is 4294967294, which reads as -2 when
// signed, so the larger number ranks as the earlier time.
TEST(TimeCompare, NeighbouringPairs) {
    const LeCase cases[] = {
        {"later seconds, fewer nanoseconds", {2, 0}, {1, 999000000}, IEC_FALSE},
        {"equal", {1, 5}, {1, 5}, IEC_TRUE},
        {"same seconds, fewer nanoseconds", {1, 4}, {1, 5}, IEC_TRUE},
        {"same seconds, more nanoseconds", {1, 6}, {1, 5}, IEC_FALSE},
        {"negative below zero", {-1, 0}, {0, 0}, IEC_TRUE},
        {"zero above negative", {0, 0}, {-1, 0}, IEC_FALSE},
        {"wrapped seconds: maximum below minimum", {INT32_MAX, 0}, {-INT32_MAX, 0}, IEC_TRUE},
        {"wrapped seconds swapped", {-INT32_MAX, 0}, {INT32_MAX, 0}, IEC_FALSE},
    };
    for (const LeCase &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(LE_TIME(IEC_TRUE, nullptr, 2, k.a, k.b), k.result);
    }
}

TEST(TimeCompare, EveryNeighbouringPairCounts) {
    const IEC_TIME t1 = {1, 0}, t2 = {2, 0}, t3 = {3, 0}, t4 = {4, 0};
    IEC_BOOL eno = 7;
    EXPECT_EQ(LE_TIME(IEC_TRUE, &eno, 3, t1, t2, t3), IEC_TRUE);
    EXPECT_EQ(eno, IEC_TRUE);
    // First below last, but the middle pair is out of order.
    EXPECT_EQ(LE_TIME(IEC_TRUE, nullptr, 3, t1, t3, t2), IEC_FALSE);
    EXPECT_EQ(LE_TIME(IEC_TRUE, nullptr, 4, t1, t3, t2, t4), IEC_FALSE);
    // Each operand against the next, not against the first.
    EXPECT_EQ(LE_TIME(IEC_TRUE, nullptr, 3, t1, t4, t2), IEC_FALSE);
}

// The operands are passed in falling order, so comparing them at all would give FALSE. With fewer
// than two operands there is no pair to break the order.
TEST(TimeCompare, CountBelowTwoIsTrue) {
    const IEC_TIME late = {9, 0}, early = {1, 0};
    EXPECT_EQ(LE_TIME(IEC_TRUE, nullptr, 1, late, early), IEC_TRUE);
    EXPECT_EQ(LE_TIME(IEC_TRUE, nullptr, 0, late, early), IEC_TRUE);
}

// ---- TIME arithmetic ------------------------------------------------------------

struct ArithCase {
    // Each pair is both added and subtracted, so one row covers both functions.
    const char *what;
    IEC_TIME a, b, sum, difference;
};

TEST(TimeArithmetic, AddAndSubtractNormalise) {
    const ArithCase cases[] = {
        {"nanoseconds carry into seconds", {1, 600000000}, {0, 600000000},
         {2, 200000000}, {1, 0}},
        {"borrow from seconds", {5, 100000000}, {3, 900000000},
         {8, 1000000000}, {1, 200000000}},
        {"negative result", {3, 900000000}, {5, 100000000},
         {8, 1000000000}, {-1, -200000000}},
        // Both tests are strict: exactly one second of nanoseconds stays.
        {"exactly 1e9 ns is left as it is", {1, 500000000}, {0, 500000000},
         {1, 1000000000}, {1, 0}},
        {"below -1e9 ns borrows", {-1, -600000000}, {0, -600000000},
         {-2, -200000000}, {-1, 0}},
        {"negative seconds, positive nanoseconds", {-2, 0}, {0, -500000000},
         {-2, -500000000}, {-1, -500000000}},
        {"positive seconds, negative nanoseconds", {2, 0}, {0, 300000000},
         {2, 300000000}, {1, 700000000}},
        {"seconds wrap", {INT32_MAX, 0}, {1, 0}, {INT32_MIN, 0}, {INT32_MAX - 1, 0}},
        {"seconds wrap downwards", {INT32_MIN, 0}, {-1, 0}, {INT32_MAX, 0}, {INT32_MIN + 1, 0}},
    };
    for (const ArithCase &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(time_add(k.a, k.b), k.sum);
        EXPECT_EQ(time_sub(k.a, k.b), k.difference);
    }
}

// ---- the guarded assignment -------------------------------------------------------

TEST(GuardedAssignment, ForcedCellKeepsItsValueAndSkipsTheRightHandSide) {
    // Counts how often the right-hand side is evaluated. SET has to be a macro for this to stay at
    // 1, since a function would have its argument computed before it could look at the flag.
    int calls = 0;
    auto computed = [&calls] {
        calls++;
        return IEC_WORD(0x1234);
    };
    cell_WORD cell = {0, 0};
    SET(cell, computed());
    EXPECT_EQ(cell.value, 0x1234);
    EXPECT_EQ(calls, 1);

    // From here the cell holds 0x00FF under the flag, and the second SET must change neither the
    // value nor the flag.
    force(cell, IEC_WORD(0x00FF));
    SET(cell, computed());
    EXPECT_EQ(cell.value, 0x00FF);
    EXPECT_EQ(calls, 1);  // not evaluated
    EXPECT_EQ(cell.flags, CELL_FORCED);
}

// ---- TOF ------------------------------------------------------------------------------

constexpr int32_t T0 = 1700000000;

class Tof : public ::testing::Test {
protected:
    void SetUp() override {
        // The record is zeroed first because TOF_init__ keeps flags it finds. Without this, a cell
        // forced earlier would stay forced when a test calls SetUp() again.
        tof = TOF{};
        TOF_init__(&tof, IEC_FALSE);
        // Two seconds of delay, which the due times in the tests below rely on.
        tof.PT.value = {2, 0};
    }
    // One call at T0 + ms, with IN as the caller sets it.
    void call(bool in, int64_t ms) {
        tof.IN.value = in ? IEC_TRUE : IEC_FALSE;
        // The block takes its time from __CURRENT_TIME, so setting it here replaces waiting. For
        // ms = 2019 it is T0 + 2 s and 19000000 ns. ms must not be negative, or the remainder
        // would give negative nanoseconds.
        __CURRENT_TIME = {int32_t(T0 + ms / 1000), int32_t(ms % 1000) * 1000000};
        TOF_body__(&tof);
    }
    TOF tof;
};

// The fall at 20 ms plus PT of 2000 ms makes 2020 ms the due time. One millisecond earlier Q still
// holds with ET at 1.999 s. At 2020 PHASE goes from 1 to 2, and from then on ET stays at PT
// however late the next call comes.
TEST_F(Tof, QFallsInTheFirstCallAtOrAfterStartPlusPt) {
    call(true, 0);
    EXPECT_TRUE(tof.Q.value);
    EXPECT_EQ(tof.PHASE.value, 0);
    call(false, 20);  // the fall: timing starts here
    EXPECT_TRUE(tof.Q.value);
    EXPECT_EQ(tof.PHASE.value, 1);
    EXPECT_EQ(tof.START.value, (IEC_TIME{T0, 20000000}));
    call(false, 1020);
    EXPECT_TRUE(tof.Q.value);
    EXPECT_EQ(tof.ET.value, (IEC_TIME{1, 0}));
    call(false, 2019);
    EXPECT_TRUE(tof.Q.value);
    EXPECT_EQ(tof.ET.value, (IEC_TIME{1, 999000000}));
    call(false, 2020);
    EXPECT_FALSE(tof.Q.value);
    EXPECT_EQ(tof.PHASE.value, 2);
    EXPECT_EQ(tof.ET.value, (IEC_TIME{2, 0}));
    call(false, 9000);
    EXPECT_FALSE(tof.Q.value);
    EXPECT_EQ(tof.ET.value, (IEC_TIME{2, 0}));
    EXPECT_EQ(tof.ENO.value, IEC_TRUE);
}

// From 0.9 s to 1.1 s the raw difference is 1 s and -800000000 ns; the borrow turns it into 0 s
// and 200000000 ns.
TEST_F(Tof, ElapsedTimeBorrowsAcrossASecond) {
    call(true, 0);
    call(false, 900);
    call(false, 1100);
    EXPECT_EQ(tof.ET.value, (IEC_TIME{0, 200000000}));
}

// The call that sees the fall only starts the timing, and the due time is first tested in the next
// call. Even a zero PT therefore keeps Q TRUE for one call. ET is limited to PT and so stays zero.
TEST_F(Tof, ZeroDelayHoldsQForTheCallOfTheFallOnly) {
    tof.PT.value = TIME_ZERO;
    call(true, 0);
    call(false, 20);
    EXPECT_TRUE(tof.Q.value);
    call(false, 40);
    EXPECT_FALSE(tof.Q.value);
    EXPECT_EQ(tof.ET.value, TIME_ZERO);
}

// After init LAST_IN is FALSE, so a first call with IN FALSE is not a fall and the timer stays
// idle with Q FALSE.
TEST_F(Tof, InFalseFromTheStartNeverTimes) {
    for (int ms = 0; ms < 5000; ms += 500) {
        call(false, ms);
        EXPECT_FALSE(tof.Q.value);
        EXPECT_EQ(tof.PHASE.value, 0);
    }
}

// The rise at 1020 ms drops the running delay and clears ET. The next fall at 1040 ms sets a new
// START, so the due time is 3040 ms and nothing of the first second is carried over.
TEST_F(Tof, RiseWhileTimingReturnsToIdle) {
    call(true, 0);
    call(false, 20);
    call(false, 1000);
    call(true, 1020);
    EXPECT_TRUE(tof.Q.value);
    EXPECT_EQ(tof.PHASE.value, 0);
    EXPECT_EQ(tof.ET.value, TIME_ZERO);
    // A new fall restarts the full delay.
    call(false, 1040);
    call(false, 3039);
    EXPECT_TRUE(tof.Q.value);
    call(false, 3040);
    EXPECT_FALSE(tof.Q.value);
}

// The block stores the clock into its NOW cell by guarded assignment and calculates from that
// cell. With NOW held at 0.5 s and START at 0.02 s, ET stays at 0.48 s however far the clock
// moves.
TEST_F(Tof, ForcedNowFreezesTiming) {
    call(true, 0);
    call(false, 20);
    call(false, 500);
    force(tof.NOW, IEC_TIME{T0, 500000000});
    call(false, 5000);
    call(false, 9000);
    EXPECT_TRUE(tof.Q.value);
    EXPECT_EQ(tof.ET.value, (IEC_TIME{0, 480000000}));
    // Once released, NOW takes the clock again in the next call. 9020 ms is well past the due time
    // of 2020 ms, so Q falls at once.
    tof.NOW.flags &= uint8_t(~CELL_FORCED);
    call(false, 9020);
    EXPECT_FALSE(tof.Q.value);
}

// START is copied from the NOW cell, not from __CURRENT_TIME, so it may lie before the call that
// started the timing.
TEST_F(Tof, ForcedNowAtTheFallBecomesStart) {
    call(true, 0);
    force(tof.NOW, IEC_TIME{T0 - 10, 0});
    call(false, 20);
    EXPECT_EQ(tof.START.value, (IEC_TIME{T0 - 10, 0}));
}

TEST_F(Tof, ForcedStateOutsideTimingDoesNothing) {
    // Only an idle timer starts on a fall; any other phase, as the debugger
    // may force it, leaves START and ET alone and gives Q FALSE.
    for (IEC_SINT phase : {IEC_SINT(2), IEC_SINT(5)}) {
        SCOPED_TRACE(int(phase));
        // Each phase needs a fresh block, as force() leaves PHASE flagged and at the earlier
        // value.
        SetUp();
        call(true, 0);
        force(tof.PHASE, phase);
        call(false, 20);
        // IN is FALSE and PHASE is neither idle nor timing, which are the two phases where Q can
        // be TRUE after a fall.
        EXPECT_FALSE(tof.Q.value);
        EXPECT_EQ(tof.START.value, TIME_ZERO);
        EXPECT_EQ(tof.ET.value, TIME_ZERO);
    }
}

// The call at 5000 ms would end the delay if it were enabled. NOW still shows the 1020 ms of the
// last enabled call, ET is still 1 s and Q is still TRUE, so the body stops right after storing
// ENO.
TEST_F(Tof, EnFalseChangesOnlyEno) {
    call(true, 0);
    call(false, 20);
    call(false, 1020);
    tof.EN.value = IEC_FALSE;
    call(false, 5000);
    EXPECT_EQ(tof.ENO.value, IEC_FALSE);
    EXPECT_EQ(tof.PHASE.value, 1);
    EXPECT_TRUE(tof.Q.value);
    EXPECT_EQ(tof.ET.value, (IEC_TIME{1, 0}));
    EXPECT_EQ(tof.LAST_IN.value, IEC_FALSE);
    EXPECT_EQ(tof.NOW.value, (IEC_TIME{T0 + 1, 20000000}));

    // Not even ENO changes while it is forced.
    call(false, 5020);
    // EN is still FALSE here, so an unforced ENO would be stored as FALSE.
    force(tof.ENO, IEC_TRUE);
    call(false, 5040);
    EXPECT_EQ(tof.ENO.value, IEC_TRUE);
}

// Q is compared with IEC_TRUE itself, so the 0x80 must not be copied through as it is. The later
// move to phase 1 shows that LAST_IN also took that byte as TRUE.
TEST_F(Tof, NonZeroByteInIsTrue) {
    tof.IN.value = 0x80;
    __CURRENT_TIME = {T0, 0};
    TOF_body__(&tof);
    EXPECT_EQ(tof.Q.value, IEC_TRUE);
    call(false, 20);
    EXPECT_EQ(tof.PHASE.value, 1);
}

// ---- F_TRIG ------------------------------------------------------------------------------

TEST(FTrig, ReportsEachFallForOneCall) {
    // One call: the CLK given and the Q expected after it.
    struct Step {
        IEC_BOOL clk;
        IEC_BOOL q;
    };
    // A fresh detector takes an earlier TRUE, so a first FALSE is a fall.
    const std::vector<std::vector<Step>> runs = {
        {{0, 1}, {0, 0}, {1, 0}, {0, 1}, {0, 0}},
        {{1, 0}, {0, 1}, {0, 0}, {1, 0}, {1, 0}, {2, 0}, {0, 1}},
    };
    for (const std::vector<Step> &steps : runs) {
        // Each run needs its own detector, as M carries the state from call to call.
        F_TRIG f{};
        F_TRIG_init__(&f, IEC_FALSE);
        int i = 0;
        for (const Step &s : steps) {
            SCOPED_TRACE(i++);
            f.CLK.value = s.clk;
            F_TRIG_body__(&f);
            EXPECT_EQ(f.Q.value, s.q);
            // M keeps the negated CLK for the next call, and Q is TRUE when both CLK and the M
            // found on entry are FALSE. A second FALSE in a row finds M TRUE and gives no pulse.
            // The CLK byte 2 counts as TRUE and clears M, so the FALSE after it is a fall again.
            EXPECT_EQ(f.M.value, IEC_BOOL(!s.clk));
        }
    }
}

// Enabled, the second call would see CLK TRUE and set both Q and M to FALSE. Both staying TRUE
// shows that only ENO was written.
TEST(FTrig, EnFalseKeepsState) {
    F_TRIG f{};
    F_TRIG_init__(&f, IEC_FALSE);
    f.CLK.value = IEC_FALSE;
    F_TRIG_body__(&f);  // the start-up fall
    ASSERT_EQ(f.Q.value, IEC_TRUE);
    f.EN.value = IEC_FALSE;
    f.CLK.value = IEC_TRUE;
    F_TRIG_body__(&f);
    EXPECT_EQ(f.ENO.value, IEC_FALSE);
    EXPECT_EQ(f.Q.value, IEC_TRUE);
    EXPECT_EQ(f.M.value, IEC_TRUE);
}

// The call with CLK TRUE would normally clear M. As M is forced it stays TRUE, so the following
// FALSE looks like a CLK that was low all along.
TEST(FTrig, ForcedMSuppressesTheFall) {
    F_TRIG f{};
    F_TRIG_init__(&f, IEC_FALSE);
    force(f.M, IEC_TRUE);  // as if CLK had been FALSE already
    f.CLK.value = IEC_TRUE;
    F_TRIG_body__(&f);
    f.CLK.value = IEC_FALSE;
    F_TRIG_body__(&f);
    EXPECT_EQ(f.Q.value, IEC_FALSE);
    EXPECT_EQ(f.M.value, IEC_TRUE);
}

// ---- init routines -------------------------------------------------------------------------

TEST(BlockInit, RetainFalseMarksOnlyTheDeclaredRetainCell) {
    F_TRIG f{};
    // Flags are set before init to show that it keeps them: the retain mark is added to what a
    // cell already has and does not replace it.
    f.EN.flags = CELL_DEBUG;
    f.Q.flags = CELL_OUTPUT;
    force(f.CLK, IEC_TRUE);
    force(f.M, IEC_TRUE);
    F_TRIG_init__(&f, IEC_FALSE);
    EXPECT_EQ(f.EN.flags, CELL_DEBUG);
    EXPECT_EQ(f.ENO.flags, 0);
    EXPECT_EQ(f.CLK.flags, CELL_FORCED);
    EXPECT_EQ(f.Q.flags, CELL_OUTPUT);
    // M is the cell of F_TRIG that is marked even when the caller passes retain FALSE, and its
    // forced flag survives next to the mark.
    EXPECT_EQ(f.M.flags, CELL_FORCED | CELL_RETAIN);
    // Init stores are unconditional, forced or not.
    EXPECT_EQ(f.CLK.value, IEC_FALSE);
    EXPECT_EQ(f.M.value, IEC_FALSE);
    EXPECT_EQ(f.EN.value, IEC_TRUE);
    EXPECT_EQ(f.ENO.value, IEC_TRUE);

    // TOF has no cell of that kind, so with retain FALSE its flags are exactly as they were
    // before, including the forced flag on PT whose value was cleared.
    TOF t{};
    t.PHASE.flags = CELL_DEBUG;
    force(t.PT, IEC_TIME{5, 0});
    TOF_init__(&t, IEC_FALSE);
    EXPECT_EQ(t.PT.value, TIME_ZERO);
    EXPECT_EQ(t.PT.flags, CELL_FORCED);
    EXPECT_EQ(t.PHASE.flags, CELL_DEBUG);
    for (uint8_t flags : {t.EN.flags, t.ENO.flags, t.IN.flags, t.Q.flags, t.ET.flags,
                          t.LAST_IN.flags, t.NOW.flags, t.START.flags}) {
        EXPECT_EQ(flags, 0);
    }
}

// The records start zeroed, so the flags must equal CELL_RETAIN exactly: every cell is marked,
// inputs and outputs included, and no other bit is set.
TEST(BlockInit, RetainTrueMarksEveryCell) {
    TOF t{};
    TOF_init__(&t, IEC_TRUE);
    for (uint8_t flags : {t.EN.flags, t.ENO.flags, t.IN.flags, t.PT.flags, t.Q.flags, t.ET.flags,
                          t.PHASE.flags, t.LAST_IN.flags, t.NOW.flags, t.START.flags}) {
        EXPECT_EQ(flags, CELL_RETAIN);
    }
    F_TRIG f{};
    F_TRIG_init__(&f, IEC_TRUE);
    for (uint8_t flags : {f.EN.flags, f.ENO.flags, f.CLK.flags, f.Q.flags, f.M.flags}) {
        EXPECT_EQ(flags, CELL_RETAIN);
    }
}

// The fill leaves no field at its initial value by chance, so a store missing from TOF_init__
// would show. Only values are checked, because init keeps the flag bits it finds.
TEST(BlockInit, TofStartsIdleFromAnyState) {
    TOF t;
    memset(&t, 0x5A, sizeof t);
    TOF_init__(&t, IEC_FALSE);
    EXPECT_EQ(t.EN.value, IEC_TRUE);
    EXPECT_EQ(t.ENO.value, IEC_TRUE);
    EXPECT_EQ(t.IN.value, IEC_FALSE);
    EXPECT_EQ(t.PT.value, TIME_ZERO);
    EXPECT_EQ(t.Q.value, IEC_FALSE);
    EXPECT_EQ(t.ET.value, TIME_ZERO);
    EXPECT_EQ(t.PHASE.value, 0);
    EXPECT_EQ(t.LAST_IN.value, IEC_FALSE);
    EXPECT_EQ(t.NOW.value, TIME_ZERO);
    EXPECT_EQ(t.START.value, TIME_ZERO);
}

}  // namespace
