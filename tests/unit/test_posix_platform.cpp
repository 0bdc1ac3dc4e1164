// test_posix_platform.cpp - the Linux backend of the platform seam, on real
// threads: 0/1 semaphores, the auto-reset periodic timer and its close, and
// handles used after their close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/platform.h"

// The backend's load constructor calls into the runtime.
void vornix_dll_init(void) {}
void vornix_dll_destroy(void) {}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PosixSemaphore, CountsZeroAndOneOnly) {
    plat_handle s = plat_sem_create(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(plat_sem_try(s), 0);
    EXPECT_NE(plat_sem_post(s), 0);
    EXPECT_EQ(plat_sem_post(s), 0);  // refused at count 1
    EXPECT_EQ(plat_sem_try(s), 1);
    EXPECT_EQ(plat_sem_try(s), 0);  // the refused release added nothing
    EXPECT_EQ(plat_sem_create(2), nullptr);
    EXPECT_NE(plat_last_error(), 0);
    plat_sem_close(s);
}

TEST(PosixSemaphore, CloseFailsAWaitUnderWayAndEveryLaterCall) {
    plat_handle s = plat_sem_create(0);
    std::atomic<int> result{99};
    std::thread waiter([&] { result = plat_sem_wait(s); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(result, 99);
    EXPECT_NE(plat_sem_close(s), 0);
    waiter.join();
    EXPECT_NE(result, 0);
    EXPECT_NE(plat_sem_wait(s), 0);  // a stale handle fails at once
    EXPECT_EQ(plat_sem_post(s), 0);
    EXPECT_EQ(plat_sem_try(s), 0);
    EXPECT_EQ(plat_sem_close(s), 0);
    EXPECT_NE(plat_sem_wait(nullptr), 0);
}

TEST(PosixSemaphore, AReleaseJustBeforeTheCloseStillReachesTheWaitUnderWay) {
    // The stop path releases the debug signal and closes it at once; the
    // reader that was waiting must get the release, as on Windows.
    for (int i = 0; i < 50; i++) {
        plat_handle s = plat_sem_create(0);
        std::atomic<int> result{99};
        std::atomic<bool> started{false};
        std::thread waiter([&] {
            started = true;
            result = plat_sem_wait(s);
        });
        while (!started) std::this_thread::yield();
        std::this_thread::sleep_for(2ms);
        EXPECT_NE(plat_sem_post(s), 0);
        plat_sem_close(s);
        waiter.join();
        EXPECT_EQ(result, 0) << "round " << i;
        EXPECT_NE(plat_sem_wait(s), 0);  // a wait after the close fails
    }
}

TEST(PosixSemaphore, AReusedObjectGivesNothingToAStaleHandle) {
    plat_handle old_sem = plat_sem_create(0);
    plat_sem_close(old_sem);
    plat_handle fresh = plat_sem_create(1);  // may reuse the same object
    if (fresh == old_sem) {
        EXPECT_EQ(plat_sem_try(fresh), 1);  // the new life works
        plat_sem_post(fresh);
    }
    plat_sem_close(fresh);
}

TEST(PosixTimer, DueTimeAtOnceAndRelative) {
    plat_handle t = plat_timer_create();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(plat_timer_set(t, 0, 1000), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(plat_timer_wait(t), 0);
    EXPECT_LT(Clock::now() - t0, 100ms);
    ASSERT_NE(plat_timer_set(t, -300000, 1000), 0);  // 30 ms
    t0 = Clock::now();
    EXPECT_EQ(plat_timer_wait(t), 0);
    EXPECT_GE(Clock::now() - t0, 29ms);
    plat_timer_close(t);
}

TEST(PosixTimer, ExpiriesWithinAnOverlongCycleCountOnce) {
    // Wide margins: this checks what is counted, not how punctually.
    plat_handle t = plat_timer_create();
    ASSERT_NE(plat_timer_set(t, -1000000, 100), 0);  // 100 ms, then every 100 ms
    auto armed = Clock::now();
    std::this_thread::sleep_for(550ms);  // five expiries pass unserved
    EXPECT_EQ(plat_timer_wait(t), 0);    // one is pending and returns at once
    auto first = Clock::now();
    EXPECT_LT(first - armed, 590ms);
    EXPECT_EQ(plat_timer_wait(t), 0);  // the next keeps the grid: at 600 ms
    auto second = Clock::now();
    EXPECT_GE(second - armed, 599ms);
    EXPECT_LT(second - armed, 690ms);
    plat_timer_close(t);
}

TEST(PosixTimer, RearmingReplacesTheEarlierArming) {
    plat_handle t = plat_timer_create();
    ASSERT_NE(plat_timer_set(t, -10000000, 1000), 0);  // 1 s away
    std::thread rearm([&] {
        std::this_thread::sleep_for(20ms);
        plat_timer_set(t, 0, 1000);
    });
    auto t0 = Clock::now();
    EXPECT_EQ(plat_timer_wait(t), 0);
    EXPECT_LT(Clock::now() - t0, 500ms);
    rearm.join();
    plat_timer_close(t);
}

TEST(PosixTimer, CloseFailsAWaitUnderWayAndLaterWaits) {
    plat_handle t = plat_timer_create();
    ASSERT_NE(plat_timer_set(t, -100000000, 10000), 0);  // 10 s away
    std::atomic<int> result{99};
    std::thread waiter([&] { result = plat_timer_wait(t); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(result, 99);
    EXPECT_NE(plat_timer_close(t), 0);
    waiter.join();
    EXPECT_NE(result, 0);
    EXPECT_NE(plat_timer_wait(t), 0);
    EXPECT_EQ(plat_timer_set(t, 0, 1), 0);
    EXPECT_EQ(plat_timer_set(nullptr, 0, 1), 0);
}

TEST(PosixTimer, UnarmedTimerWaitsUntilArmed) {
    plat_handle t = plat_timer_create();
    std::atomic<int> result{99};
    std::thread waiter([&] { result = plat_timer_wait(t); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(result, 99);
    plat_timer_set(t, 0, 5);
    waiter.join();
    EXPECT_EQ(result, 0);
    plat_timer_close(t);
}

quendal_dword QUENDAL_THREADCALL set_flag(void *arg) {
    static_cast<std::atomic<int> *>(arg)->store(1);
    return 0;
}

TEST(PosixThread, StartsJoinsAndCloses) {
    std::atomic<int> flag{0};
    plat_handle th = plat_thread_start(set_flag, &flag);
    ASSERT_NE(th, nullptr);
    EXPECT_EQ(plat_thread_join(th), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_NE(plat_thread_close(th), 0);
    EXPECT_NE(plat_thread_join(nullptr), 0);
}

TEST(PosixClock, MillisecondsOfOneReading) {
    quendal_timeb a;
    plat_clock(&a);
    EXPECT_LT(a.millitm, 1000);
    EXPECT_GT(a.time, 1600000000);
}

}  // namespace
