// test_locks.cpp - the debug section, the debug signal, the Python lock and
// the Python signal on their 0/1 semaphores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "quendal.h"
#include "tests/support/fake_platform.h"

namespace {

using namespace std::chrono_literals;

// Runs fn on a thread and reports whether it was still blocked after a while.
class Blocked {
public:
    template <class F>
    explicit Blocked(F fn) : thread_([this, fn] { fn(); done_ = true; }) {}
    bool still_blocked() {
        std::this_thread::sleep_for(100ms);
        return !done_;
    }
    bool finishes() {
        for (int i = 0; i < 500 && !done_; i++) std::this_thread::sleep_for(10ms);
        return done_;
    }
    ~Blocked() { thread_.join(); }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class Locks : public ::testing::Test {
protected:
    void SetUp() override {
        debug_sem = plat_sem_create(1);
        debug_wait_sem = plat_sem_create(0);
        python_sem = plat_sem_create(1);
        python_wait_sem = plat_sem_create(0);
        __DEBUG = 0;
    }
    void TearDown() override {
        for (quendal_handle *h : {&debug_sem, &debug_wait_sem, &python_sem, &python_wait_sem}) {
            plat_sem_close(*h);
            *h = nullptr;
        }
    }
    // The debug section is free when a try takes it; give it back at once.
    static bool section_free() {
        if (!plat_sem_try(debug_sem)) return false;
        plat_sem_post(debug_sem);
        return true;
    }
};

TEST_F(Locks, DebugOffAtLoadNeverEntersAndLeavesTheSectionFree) {
    for (int i = 0; i < 3; i++) EXPECT_EQ(TryEnterDebugSection(), 0);
    EXPECT_TRUE(section_free());
}

TEST_F(Locks, ResumeFromOffTurnsDebuggingOnWithoutRaisingTheCount) {
    EXPECT_EQ(resumeDebug(), 0);  // the release is refused: already free
    EXPECT_EQ(__DEBUG, 1);
    EXPECT_EQ(TryEnterDebugSection(), 1);
    EXPECT_EQ(TryEnterDebugSection(), 0);  // held: a count of 1 at most
    EXPECT_NE(LeaveDebugSection(), 0);
    EXPECT_EQ(LeaveDebugSection(), 0);  // leaving a free section changes nothing
    EXPECT_TRUE(section_free());
}

TEST_F(Locks, SuspendHoldsTheSectionUntilResume) {
    resumeDebug();
    EXPECT_EQ(suspendDebug(0), 0);
    EXPECT_EQ(__DEBUG, 1);
    EXPECT_EQ(TryEnterDebugSection(), 0);  // Suspended: fails at once
    resumeDebug();
    EXPECT_EQ(TryEnterDebugSection(), 1);
    LeaveDebugSection();
}

TEST_F(Locks, SuspendWithDisableWaitsForTheCycleThenLeavesTheSectionFree) {
    resumeDebug();
    ASSERT_EQ(TryEnterDebugSection(), 1);  // the cycle is publishing
    Blocked host([] { EXPECT_EQ(suspendDebug(1), 0); });
    EXPECT_TRUE(host.still_blocked());
    LeaveDebugSection();
    EXPECT_TRUE(host.finishes());
    EXPECT_EQ(__DEBUG, 0);
    EXPECT_EQ(TryEnterDebugSection(), 0);
    EXPECT_TRUE(section_free());
}

TEST_F(Locks, TwoAnnouncementsBeforeOneWaitCountOnceWithTheLaterTick) {
    __tick = 41;
    InitiateDebugTransfer();
    __tick = 42;
    EXPECT_EQ(InitiateDebugTransfer(), 0);  // refused at count 1, tick still stored
    uint32_t tick = 0;
    EXPECT_EQ(WaitDebugData(&tick), 0);
    EXPECT_EQ(tick, 42u);
    Blocked reader([] {
        uint32_t t = 0;
        EXPECT_EQ(WaitDebugData(&t), 0);
        EXPECT_EQ(t, 43u);
    });
    EXPECT_TRUE(reader.still_blocked());
    __tick = 43;
    InitiateDebugTransfer();
    EXPECT_TRUE(reader.finishes());
}

TEST_F(Locks, FailedDebugWaitStillStoresTheTick) {
    __tick = 7;
    InitiateDebugTransfer();
    plat_sem_close(debug_wait_sem);  // a wait on a closed semaphore fails
    uint32_t tick = 0;
    EXPECT_EQ(WaitDebugData(&tick), 1);
    EXPECT_EQ(tick, 7u);
    debug_wait_sem = nullptr;
    EXPECT_EQ(WaitDebugData(nullptr), 1);
}

TEST_F(Locks, PythonTryNeverBlocksWhileTheWorkerHoldsTheLock) {
    EXPECT_NE(LockPython(), 0);
    EXPECT_EQ(TryLockPython(), 0);
    UnLockPython();
    EXPECT_EQ(TryLockPython(), 1);
    EXPECT_EQ(UnLockPython(), 1);
    EXPECT_EQ(UnLockPython(), 0);  // a free lock stays at count 1
}

TEST_F(Locks, TwoPythonSignalsBeforeOneWaitCountOnce) {
    EXPECT_EQ(UnBlockPythonCommands(), 1);
    EXPECT_EQ(UnBlockPythonCommands(), 0);
    EXPECT_EQ(WaitPythonCommands(), 0);
    Blocked worker([] { EXPECT_EQ(WaitPythonCommands(), 0); });
    EXPECT_TRUE(worker.still_blocked());
    UnBlockPythonCommands();
    EXPECT_TRUE(worker.finishes());
}

TEST_F(Locks, AWaitUnderWayFailsWhenTheSemaphoreCloses) {
    Blocked worker([] { EXPECT_NE(WaitPythonCommands(), 0); });
    EXPECT_TRUE(worker.still_blocked());
    plat_sem_close(python_wait_sem);
    EXPECT_TRUE(worker.finishes());
}

TEST_F(Locks, AfterStopEveryOperationHasADefinedOutcome) {
    TearDown();  // as stopPLC leaves them: no semaphores
    uint32_t tick = 99;
    __tick = 5;
    EXPECT_EQ(TryEnterDebugSection(), 0);
    EXPECT_EQ(LeaveDebugSection(), 0);
    EXPECT_EQ(suspendDebug(0), 0);
    EXPECT_EQ(resumeDebug(), 0);
    EXPECT_EQ(InitiateDebugTransfer(), 0);
    EXPECT_EQ(WaitDebugData(&tick), 1);
    EXPECT_EQ(tick, 5u);
    EXPECT_EQ(TryLockPython(), 0);
    EXPECT_EQ(LockPython(), 0);
    EXPECT_EQ(UnLockPython(), 0);
    EXPECT_NE(WaitPythonCommands(), 0);
    EXPECT_EQ(UnBlockPythonCommands(), 0);
    SetUp();
}

}  // namespace
