// test_system_frame.cpp - the built library on real threads and real time:
// start and stop, the last cycle, restarts, and the hand-off locks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quendal.h"
#include "tests/support/dl_library.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Loads the built library and drives it through its exported functions and variables, with the
// library's cycle running on real time. A test sets the cycle period through `ticktime` before it
// calls `start`, then takes the cycle counter behind `tick` as its evidence of which cycles ran.
// The counter carries on across restarts within a test, so checks compare it with a value read
// earlier, not with zero.
struct Api {
    TempDir dir{"system_frame"};  // the library writes its retain files here
    // Declared before the pointers, whose initialisers call it, and after `dir`, so that the
    // directory is destroyed last.
    DlLibrary lib;
    decltype(&startPLC) start = lib.get<int32_t(int32_t, char **)>("startPLC");
    decltype(&stopPLC) stop = lib.get<int32_t()>("stopPLC");
    decltype(&ForceSaveRetainReq) force_save = lib.get<int32_t()>("ForceSaveRetainReq");
    decltype(&TryLockPython) try_lock_python = lib.get<int32_t()>("TryLockPython");
    decltype(&LockPython) lock_python = lib.get<int32_t()>("LockPython");
    decltype(&UnLockPython) unlock_python = lib.get<int32_t()>("UnLockPython");
    decltype(&WaitPythonCommands) wait_python = lib.get<int32_t()>("WaitPythonCommands");
    decltype(&UnBlockPythonCommands) unblock_python = lib.get<int32_t()>("UnBlockPythonCommands");
    uint64_t *ticktime = lib.get<uint64_t>("common_ticktime__");
    uint32_t *tick = lib.get<uint32_t>("__tick");
    int32_t *shutdown = lib.get<int32_t>("PLC_shutdown");

    // The counter is a plain integer that can change during the read, hence the atomic load.
    uint32_t tick_now() const { return std::atomic_ref<uint32_t>(*tick).load(); }

    // Waits until the cycle counter has moved past `from`.
    bool wait_tick_past(uint32_t from, std::chrono::milliseconds limit = 5s) const {
        auto end = std::chrono::steady_clock::now() + limit;
        // Tests for a difference, not for a greater value, so a counter that wraps to 0 still
        // counts as progress.
        while (tick_now() == from) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

TEST(SystemFrame, LibraryLoads) {
    Api api;
    ASSERT_TRUE(api.lib.loaded()) << dlerror();
    EXPECT_EQ(*api.ticktime, 20000000u);
}

TEST(SystemFrame, StopRunsExactlyOneLastCycleAndRestartContinuesTheTick) {
    Api api;
    *api.ticktime = 300000000;  // 300 ms: no ordinary cycle races the stop
    ASSERT_EQ(api.start(0, nullptr), 0);
    EXPECT_EQ(api.force_save(), 0);
    uint32_t first = api.tick_now();
    ASSERT_TRUE(api.wait_tick_past(first));
    uint32_t before_stop = api.tick_now();
    EXPECT_NE(api.stop(), 0);
    EXPECT_EQ(api.tick_now(), before_stop + 1);  // the one last cycle
    EXPECT_EQ(*api.shutdown, 1);
    EXPECT_EQ(api.force_save(), 1);
    // Longer than the 300 ms period, so a cycle still scheduled would show in the counter.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(api.tick_now(), before_stop + 1);  // nothing runs after the stop

    ASSERT_EQ(api.start(0, nullptr), 0);
    ASSERT_TRUE(api.wait_tick_past(before_stop + 1));
    EXPECT_EQ(api.tick_now(), before_stop + 2);
    api.stop();
}

TEST(SystemFrame, HundredStartsAndStopsAtOneMillisecond) {
    Api api;
    *api.ticktime = 1000000;
    for (int i = 0; i < 100; i++) {
        // Read before the start, so that even an immediate first cycle counts as progress.
        uint32_t t = api.tick_now();
        ASSERT_EQ(api.start(0, nullptr), 0) << "start " << i;
        // Rounds 0, 10, up to 90 wait for a cycle; the others stop straight after starting.
        if (i % 10 == 0) {
            ASSERT_TRUE(api.wait_tick_past(t));
        }
        ASSERT_NE(api.stop(), 0) << "stop " << i;
    }
}

TEST(SystemFrame, TryNeverBlocksAndTwoSignalsCountOnce) {
    Api api;
    *api.ticktime = 1000000000;  // 1 s: the cycle keeps out of the way
    ASSERT_EQ(api.start(0, nullptr), 0);

    EXPECT_NE(api.lock_python(), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(api.try_lock_python(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
    api.unlock_python();

    api.unblock_python();
    api.unblock_python();
    // Uses up the one pending signal, so the worker's wait below has to block.
    EXPECT_EQ(api.wait_python(), 0);
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        api.wait_python();
        returned = true;
    });
    std::this_thread::sleep_for(200ms);
    // A fatal assertion here would leave the test with the thread still joinable, which terminates
    // the process.
    EXPECT_FALSE(returned);  // the second signal was not counted
    api.unblock_python();
    worker.join();
    EXPECT_TRUE(returned);
    api.stop();
}

}  // namespace
