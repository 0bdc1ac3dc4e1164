// test_frame.cpp - the runtime frame against the controllable platform:
// start and stop with their failures, the order of the hooks, the cycle
// counter, the timer arithmetic, the clock and the compare-and-exchanges.
//
// The hooks are this test's own, recording what the runtime calls.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "quendal.h"
#include "tests/support/fake_platform.h"

namespace {

// The hooks fill these records and the tests compare them. config_run__ writes run_ticks and
// run_shutdown under calls_mutex, but the tests read and clear them without it, so touch them only
// when no cycle can be running.
std::mutex calls_mutex;
std::vector<std::string> calls;
std::vector<uint32_t> run_ticks;
std::vector<int32_t> run_shutdown;
// Result handed back by __init_py_ext; a non-zero value makes startPLC return 1.
int32_t py_init_result = 0;
// Makes config_init__ call __cleanup() from inside __init(), which is how a test reaches the
// clean-up before initialisation has got past its first step.
bool cleanup_inside_config_init = false;

void record(const std::string &what) {
    std::lock_guard<std::mutex> g(calls_mutex);
    calls.push_back(what);
}

// The swap empties the log while reading it, so a call returns only what was recorded since the
// previous one. Tests also call it just to drop entries they do not compare.
std::vector<std::string> take_calls() {
    std::lock_guard<std::mutex> g(calls_mutex);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
}

}  // namespace

extern "C" {
void config_init__(void) {
    record("config_init__");
    if (cleanup_inside_config_init) __cleanup();
}
// record() takes calls_mutex and releases it before returning. A std::mutex is not recursive, so
// the lock here has to come after that call.
void config_run__(uint32_t tick) {
    record("config_run__");
    std::lock_guard<std::mutex> g(calls_mutex);
    run_ticks.push_back(tick);
    // Sampled inside the cycle, so that the last cycle of a stop (1) can be told from an ordinary
    // one (0).
    run_shutdown.push_back(PLC_shutdown);
}
void __init_debug(void) { record("__init_debug"); }
void __publish_debug(void) { record("__publish_debug"); }
void __cleanup_debug(void) { record("__cleanup_debug"); }
int32_t __init_py_ext(int32_t, char **) {
    record("__init_py_ext");
    return py_init_result;
}
void __retrieve_py_ext(void) { record("__retrieve_py_ext"); }
void __publish_py_ext(void) { record("__publish_py_ext"); }
void __cleanup_py_ext(void) { record("__cleanup_py_ext"); }
}

namespace {

// SetUp neither sets __tick back nor calls stopPLC. Tests therefore count from a saved tick or set
// __tick themselves, and a test whose start succeeds stops the PLC before it ends.
class Frame : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        take_calls();
        run_ticks.clear();
        run_shutdown.clear();
        py_init_result = 0;
        cleanup_inside_config_init = false;
        // 20 ms in nanoseconds. With a modulus of 0 the counter wraps only at the end of its 32
        // bits.
        common_ticktime__ = 20000000;
        greatest_tick_count__ = 0;
    }
};

using Calls = std::vector<std::string>;
// The hooks of one cycle in the order they must run: inputs are fetched before config_run__,
// results published after it.
const Calls kCycle = {"__retrieve_py_ext", "config_run__", "__publish_debug", "__publish_py_ext"};

TEST_F(Frame, StartRunsInitInOrderCyclesAndStopsWithOneLastCycle) {
    uint32_t tick0 = __tick;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(take_calls(), (Calls{"config_init__", "__init_debug", "__init_py_ext"}));
    EXPECT_EQ(fake::resolution_requests(), 1);
    // Start arms the timer once, with a period. The due time is in units of 100 ns, and negative
    // means relative to now: 20000000 ns / 100 = 200000.
    ASSERT_EQ(fake::armings().size(), 1u);
    EXPECT_EQ(fake::armings()[0].due_100ns, -200000);  // 20 ms
    EXPECT_EQ(fake::armings()[0].period_ms, 20);

    ASSERT_TRUE(fake::expire());
    ASSERT_TRUE(fake::expire());
    // Each expiry gives one whole cycle, so two of them leave 2 * 4 = 8 entries.
    EXPECT_EQ(take_calls().size(), 2 * kCycle.size());
    EXPECT_EQ(ForceSaveRetainReq(), 0);

    // A non-zero result says that a running PLC was stopped; 0 is kept for having nothing to stop.
    EXPECT_NE(stopPLC(), 0);
    Calls stop = take_calls();
    Calls expected = kCycle;
    expected.insert(expected.end(), {"__cleanup_py_ext", "__cleanup_debug"});
    EXPECT_EQ(stop, expected);  // exactly one last cycle, then the clean-up
    // The two timed cycles see PLC_shutdown 0 and the extra one run by the stop sees 1.
    EXPECT_EQ(run_shutdown, (std::vector<int32_t>{0, 0, 1}));
    EXPECT_EQ(run_ticks, (std::vector<uint32_t>{tick0 + 1, tick0 + 2, tick0 + 3}));
    EXPECT_EQ(ForceSaveRetainReq(), 1);
    // All four semaphores made by the start are closed, and the globals go back to null.
    EXPECT_EQ(fake::sems_closed(), 4);
    EXPECT_EQ(debug_sem, nullptr);
    EXPECT_EQ(PLC_timer, nullptr);

    // A second start in the same load goes on counting.
    ASSERT_EQ(startPLC(0, nullptr), 0);
    take_calls();
    ASSERT_TRUE(fake::expire());
    EXPECT_EQ(run_ticks.back(), tick0 + 4);
    stopPLC();
    EXPECT_EQ(run_ticks.back(), tick0 + 5);
}

TEST_F(Frame, TickTimeIsStampedBeforeTheCycle) {
    // The fake clock takes seconds and milliseconds, so 567 arrives in the cycle as 567000000 ns.
    fake::set_clock(1234, 567);
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(fake::expire());
    EXPECT_EQ(__CURRENT_TIME.sec, 1234);
    EXPECT_EQ(__CURRENT_TIME.nsec, 567000000);
    stopPLC();
}

// The default is written back into common_ticktime__ itself, not just used for the arming: 1000000
// ns gives a due time of 10000 units of 100 ns and a period of 1 ms.
TEST_F(Frame, ZeroTicktimeBecomesOneMillisecond) {
    common_ticktime__ = 0;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(common_ticktime__, 1000000u);
    ASSERT_EQ(fake::armings().size(), 1u);
    EXPECT_EQ(fake::armings()[0].due_100ns, -10000);
    EXPECT_EQ(fake::armings()[0].period_ms, 1);
    stopPLC();
}

TEST_F(Frame, StartAndStopGuardAgainstMisuse) {
    EXPECT_EQ(stopPLC(), 0);  // no start: nothing to do
    EXPECT_TRUE(take_calls().empty());
    ASSERT_EQ(startPLC(0, nullptr), 0);
    take_calls();
    testing::internal::CaptureStdout();
    // The second start is refused before any hook runs, so the configuration already running is
    // not initialised again.
    EXPECT_EQ(startPLC(0, nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "startPLC: the PLC is already running\n");
    EXPECT_TRUE(take_calls().empty());
    stopPLC();
    take_calls();
    EXPECT_EQ(stopPLC(), 0);
    EXPECT_TRUE(take_calls().empty());
}

// One way for startPLC to fail: the injected fault, the exact text printed, and how far the start
// had got.
struct StartFailure {
    const char *what;
    void (*inject)();
    const char *message;
    int sems;  // semaphores created before the failure
};

// The first argument of fail_sem_create picks which creation fails, the second is the error code
// printed. Failing the third leaves two semaphores made. Timer and thread come after all four,
// hence 4 in both rows.
const StartFailure kStartFailures[] = {
    {"debug_sem", [] { fake::fail_sem_create(1, 8); },
     "startPLC CreateSemaphore debug_sem error: 8\n", 0},
    {"debug_wait_sem", [] { fake::fail_sem_create(2, 9); },
     "startPLC CreateSemaphore debug_wait_sem error: 9\n", 1},
    {"python_sem", [] { fake::fail_sem_create(3, 10); },
     "startPLC CreateSemaphore python_sem error: 10\n", 2},
    {"python_wait_sem", [] { fake::fail_sem_create(4, 11); },
     "startPLC CreateSemaphore python_wait_sem error: 11\n", 3},
    {"timer", [] { fake::fail_timer_create(6); }, "CreateWaitableTimer failed (6)\n", 4},
    {"thread", [] { fake::fail_thread_start(12); }, "startPLC CreateThread error: 12\n", 4},
};

TEST_F(Frame, EachStartFailurePrintsItsMessageAndReturnsOne) {
    for (const StartFailure &f : kStartFailures) {
        SCOPED_TRACE(f.what);
        // The reset must precede the injection. It also sets the creation counts back, so that
        // "the third semaphore" is counted from this start.
        fake::reset();
        take_calls();
        f.inject();
        testing::internal::CaptureStdout();
        EXPECT_EQ(startPLC(0, nullptr), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), f.message);
        EXPECT_EQ(fake::sems_created(), f.sems);
        EXPECT_EQ(fake::sems_closed(), 0);  // nothing is undone
        EXPECT_EQ(stopPLC(), 0);            // and no stop follows a failed start
    }
}

// The 7 is not passed on: startPLC returns a plain 1. All three init hooks have run by then, but
// neither the timer nor the thread has been touched.
TEST_F(Frame, FailedPythonInitFailsTheStartSilentlyWithoutArming) {
    py_init_result = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(startPLC(0, nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(take_calls(), (Calls{"config_init__", "__init_debug", "__init_py_ext"}));
    EXPECT_TRUE(fake::armings().empty());
    EXPECT_EQ(fake::threads_started(), 0);  // no cycle can run
}

TEST_F(Frame, CleanupRunsPythonCleanupOnlyPastDebuggerInit) {
    cleanup_inside_config_init = true;  // init_level is 0 while config_init__ runs
    EXPECT_EQ(__init(0, nullptr), 0);
    // The nested clean-up shows as __cleanup_debug right after config_init__, with no
    // __cleanup_py_ext before it; __init() then carries on with its remaining hooks.
    EXPECT_EQ(take_calls(),
              (Calls{"config_init__", "__cleanup_debug", "__init_debug", "__init_py_ext"}));
    cleanup_inside_config_init = false;
    __cleanup();  // init_level is 1 now
    EXPECT_EQ(take_calls(), (Calls{"__cleanup_py_ext", "__cleanup_debug"}));
}

// A wrap modulus, the value __tick starts from, and the tick each following cycle must see.
struct TickCase {
    uint32_t modulus;
    uint32_t start;
    std::vector<uint32_t> expected;
};

// The counter is advanced first and reduced after that. Modulus 0 means no reduction, so
// 4294967294 goes to 4294967295 and then to 0 by unsigned overflow.
TEST_F(Frame, TickAdvancesWithItsModulus) {
    const TickCase cases[] = {
        {0, 0, {1, 2, 3}},
        {0, 4294967294u, {4294967295u, 0, 1}},
        {3, 0, {1, 2, 0, 1, 2, 0}},
        {1, 0, {0, 0, 0}},
        {3, 10, {2, 0, 1}},  // 11 mod 3 first
    };
    for (const TickCase &c : cases) {
        SCOPED_TRACE(c.modulus);
        greatest_tick_count__ = c.modulus;
        __tick = c.start;
        run_ticks.clear();
        // __run() is one cycle without timer or thread. config_run__ sees the tick already
        // advanced, which is why __tick equals the last recorded value.
        for (size_t i = 0; i < c.expected.size(); i++) __run();
        EXPECT_EQ(run_ticks, c.expected);
        EXPECT_EQ(__tick, c.expected.back());
    }
    take_calls();
}

// The arguments are in nanoseconds; the expected due time is in units of 100 ns and the expected
// period in milliseconds.
struct ArmCase {
    uint64_t next, period;
    int64_t due_100ns;
    int32_t period_ms;
};

// Both conversions cut off the remainder: a period of 20800000 ns becomes 20 ms, and a due time of
// 99 ns becomes 0, which is at once. A period below 1 ms is raised to 1.
TEST_F(Frame, SetTimerConvertsDueTimeAndPeriod) {
    const ArmCase cases[] = {
        {0, 20000000, 0, 20},
        {50, 20000000, 0, 20},
        {99, 0, 0, 1},
        {100, 1500000, -1, 1},
        {20000000, 20000000, -200000, 20},
        {1500000, 1500000, -15000, 1},
        {999999, 999999, -9999, 1},
        {16800000, 20800000, -168000, 20},
        {uint64_t(-5), 1000000, 0, 1},                     // negative as signed: at once
        {1000, uint64_t(1) << 62, -10, 0x7FFFFFFF},        // clamped to the largest period
        {1000, 2147483647ull * 1000000, -10, 0x7FFFFFFF},  // the largest that fits
    };
    // PLC_SetTimer arms the global PLC_timer, so the test makes one by hand, then closes it and
    // sets the global back to null for the tests that follow.
    PLC_timer = plat_timer_create();
    for (const ArmCase &c : cases) {
        fake::reset();
        PLC_SetTimer(c.next, c.period);
        ASSERT_EQ(fake::armings().size(), 1u);
        EXPECT_EQ(fake::armings()[0].due_100ns, c.due_100ns) << c.next;
        EXPECT_EQ(fake::armings()[0].period_ms, c.period_ms) << c.period;
    }
    fake::fail_timer_set(87);
    testing::internal::CaptureStdout();
    PLC_SetTimer(0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SetWaitableTimer failed (87)\n");
    plat_timer_close(PLC_timer);
    PLC_timer = nullptr;
}

TEST_F(Frame, GetTimeDeliversOneReadingInMilliseconds) {
    fake::set_clock(1700000123, 999);
    // Starting from -1 shows that both fields are written. timetmp keeps the same reading in
    // milliseconds: 999 there, 999000000 ns in t.
    quendal_time t{-1, -1};
    PLC_GetTime(&t);
    EXPECT_EQ(t.sec, 1700000123);
    EXPECT_EQ(t.nsec, 999000000);
    EXPECT_EQ(timetmp.time, 1700000123);
    EXPECT_EQ(timetmp.millitm, 999);
    PLC_GetTime(nullptr);  // no place to store: only timetmp is refreshed
}

// The old value is returned whether or not the exchange took place, so a caller knows it succeeded
// when the result equals the comparand. A null pointer gives 0.
TEST(CompareExchange, ThirtyTwoBit) {
    int32_t v = 5;
    EXPECT_EQ(AtomicCompareExchange(&v, 5, 9), 5);
    EXPECT_EQ(v, 9);
    v = 5;
    EXPECT_EQ(AtomicCompareExchange(&v, 4, 9), 5);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(AtomicCompareExchange(nullptr, 0, 1), 0);
}

TEST(CompareExchange, SixtyFourBitComparesAllBits) {
    int64_t v = (int64_t(7) << 32) | 3;
    EXPECT_EQ(AtomicCompareExchange64(&v, 3, 11), (int64_t(7) << 32) | 3);
    EXPECT_EQ(v, (int64_t(7) << 32) | 3);  // low half alike only: no exchange
    EXPECT_EQ(AtomicCompareExchange64(&v, (int64_t(7) << 32) | 3, -1), (int64_t(7) << 32) | 3);
    EXPECT_EQ(v, -1);
}

}  // namespace
