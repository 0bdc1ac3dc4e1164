// test_win32_platform.cpp - the Windows backend of the platform seam, on real
// Win32 objects: 0/1 semaphores, the auto-reset periodic timer, its close
// ending a wait under way, its name, and calls through closed or null handles.
// Time bounds are wide: the suite also runs under wine.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

// The backend's DllMain calls into the runtime; unused in a test program.
void vornix_dll_init(void) {}
void vornix_dll_destroy(void) {}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Win32Semaphore, CountsZeroAndOneOnly) {
    plat_handle s = plat_sem_create(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(plat_sem_try(s), 0);
    EXPECT_NE(plat_sem_post(s), 0);
    EXPECT_EQ(plat_sem_post(s), 0);  // refused at count 1
    EXPECT_EQ(plat_last_error(), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(plat_sem_try(s), 1);
    EXPECT_EQ(plat_sem_try(s), 0);  // the refused release added nothing
    EXPECT_NE(plat_sem_close(s), 0);

    plat_handle one = plat_sem_create(1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(plat_sem_wait(one), 0);
    EXPECT_EQ(plat_sem_try(one), 0);
    plat_sem_close(one);

    EXPECT_EQ(plat_sem_create(2), nullptr);
    EXPECT_NE(plat_last_error(), 0);
}

TEST(Win32Semaphore, BlockedWaitTakesTheRelease) {
    plat_handle s = plat_sem_create(0);
    std::atomic<int> result{99};
    std::thread waiter([&] { result = plat_sem_wait(s); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(result, 99);
    EXPECT_NE(plat_sem_post(s), 0);
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(plat_sem_try(s), 0);  // the wait took the count
    plat_sem_close(s);
}

TEST(Win32Seam, NullHandlesFailCleanly) {
    EXPECT_EQ(plat_sem_try(nullptr), 0);
    EXPECT_NE(plat_sem_wait(nullptr), 0);
    EXPECT_EQ(plat_last_error(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(plat_sem_post(nullptr), 0);
    EXPECT_EQ(plat_sem_close(nullptr), 0);
    EXPECT_EQ(plat_timer_set(nullptr, 0, 1), 0);
    EXPECT_NE(plat_timer_wait(nullptr), 0);
    EXPECT_EQ(plat_timer_close(nullptr), 0);
    EXPECT_NE(plat_thread_join(nullptr), 0);
    EXPECT_EQ(plat_thread_close(nullptr), 0);
    EXPECT_EQ(plat_last_error(), ERROR_INVALID_HANDLE);
}

TEST(Win32Timer, DueTimeAtOnceAndRelative) {
    plat_handle t = plat_timer_create();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(plat_timer_set(t, 0, 1000), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(plat_timer_wait(t), 0);
    EXPECT_LT(Clock::now() - t0, 500ms);
    ASSERT_NE(plat_timer_set(t, -300000, 1000), 0);  // 30 ms
    t0 = Clock::now();
    EXPECT_EQ(plat_timer_wait(t), 0);
    EXPECT_GE(Clock::now() - t0, 25ms);
    EXPECT_LT(Clock::now() - t0, 900ms);  // well before the 1 s period
    EXPECT_NE(plat_timer_close(t), 0);
}

TEST(Win32Timer, ExpiriesWithinAnOverlongCycleCountOnce) {
    plat_handle t = plat_timer_create();
    ASSERT_NE(plat_timer_set(t, -1000000, 100), 0);  // 100 ms, then every 100 ms
    std::this_thread::sleep_for(550ms);  // five expiries pass unserved
    auto t0 = Clock::now();
    EXPECT_EQ(plat_timer_wait(t), 0);  // one is pending and returns at once
    EXPECT_LT(Clock::now() - t0, 40ms);
    auto t1 = Clock::now();
    EXPECT_EQ(plat_timer_wait(t), 0);  // the others were not counted: it waits
    auto waited = Clock::now() - t1;
    EXPECT_GE(waited, 5ms);
    EXPECT_LT(waited, 400ms);
    plat_timer_close(t);
}

TEST(Win32Timer, RearmingReplacesTheEarlierArming) {
    plat_handle t = plat_timer_create();
    ASSERT_NE(plat_timer_set(t, -100000000, 10000), 0);  // 10 s away
    std::thread rearm([&] {
        std::this_thread::sleep_for(20ms);
        plat_timer_set(t, 0, 10000);
    });
    auto t0 = Clock::now();
    EXPECT_EQ(plat_timer_wait(t), 0);
    EXPECT_LT(Clock::now() - t0, 2s);
    rearm.join();
    plat_timer_close(t);
}

TEST(Win32Timer, UnarmedTimerWaitsUntilArmed) {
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

// Left alone the wait would end only in 10 s, or never: the close ends it.
TEST(Win32Timer, CloseEndsAWaitUnderWayWithFailure) {
    for (int64_t due : {int64_t(-100000000), int64_t(0)}) {
        plat_handle t = plat_timer_create();
        ASSERT_NE(t, nullptr);
        std::atomic<int> result{99};
        Clock::time_point woke;
        if (due != 0) {
            ASSERT_NE(plat_timer_set(t, due, 10000), 0);
        }  // else unarmed
        std::thread waiter([&] {
            result = plat_timer_wait(t);
            woke = Clock::now();
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(result, 99);
        auto closed = Clock::now();
        EXPECT_NE(plat_timer_close(t), 0);
        waiter.join();
        EXPECT_NE(result, 0) << "due " << due;
        EXPECT_LT(woke - closed, 2s) << "due " << due;
        // Every later use of the closed handle fails at once.
        auto t0 = Clock::now();
        EXPECT_NE(plat_timer_wait(t), 0);
        EXPECT_LT(Clock::now() - t0, 1s);
        EXPECT_EQ(plat_timer_set(t, 0, 1), 0);
        EXPECT_EQ(plat_timer_close(t), 0);
    }
}

TEST(Win32Timer, CloseEndsEveryWaitUnderWay) {
    plat_handle t = plat_timer_create();
    ASSERT_NE(plat_timer_set(t, -100000000, 10000), 0);
    std::atomic<int> failed{0};
    std::thread a([&] { failed += plat_timer_wait(t) != 0; });
    std::thread b([&] { failed += plat_timer_wait(t) != 0; });
    std::this_thread::sleep_for(50ms);
    plat_timer_close(t);
    a.join();
    b.join();
    EXPECT_EQ(failed, 2);
}

TEST(Win32Timer, CarriesItsNameAndASecondTimerIsItsOwn) {
    plat_handle first = plat_timer_create();
    ASSERT_NE(first, nullptr);
    HANDLE opened = OpenWaitableTimerA(SYNCHRONIZE, FALSE, "WaitableTimer");
    EXPECT_NE(opened, nullptr);  // the name is the first timer's
    if (opened) CloseHandle(opened);

    // While the name is taken the next timer must not share its object, or
    // the arming of one would replace the other's and take its expiries.
    plat_handle second = plat_timer_create();
    ASSERT_NE(second, nullptr);
    ASSERT_NE(plat_timer_set(first, -100000000, 10000), 0);  // 10 s away
    ASSERT_NE(plat_timer_set(second, 0, 10000), 0);          // at once
    std::atomic<int> result{99};
    std::thread waiter([&] { result = plat_timer_wait(first); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(result, 99) << "the first timer expired with the second";
    plat_timer_close(first);  // ends the wait
    waiter.join();
    EXPECT_NE(result, 0);
    EXPECT_EQ(plat_timer_wait(second), 0);  // its expiry is its own
    plat_timer_close(second);
}

// Each close lets go of the Win32 handle, also after a wait.
TEST(Win32Timer, RestartsManyTimesAndLeavesNoHandle) {
    DWORD before = 0, after = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
    for (int i = 0; i < 200; i++) {
        plat_handle t = plat_timer_create();
        ASSERT_NE(t, nullptr) << i;
        ASSERT_NE(plat_timer_set(t, 0, 1), 0) << i;
        ASSERT_EQ(plat_timer_wait(t), 0) << i;
        ASSERT_NE(plat_timer_close(t), 0) << i;
    }
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
    EXPECT_EQ(after, before);
}

quendal_dword QUENDAL_THREADCALL set_flag(void *arg) {
    static_cast<std::atomic<int> *>(arg)->store(1);
    return 7;
}

TEST(Win32Thread, StartsJoinsAndCloses) {
    std::atomic<int> flag{0};
    plat_handle th = plat_thread_start(set_flag, &flag);
    ASSERT_NE(th, nullptr);
    EXPECT_EQ(plat_thread_join(th), 0);
    EXPECT_EQ(flag, 1);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(th, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_NE(plat_thread_close(th), 0);
}

TEST(Win32Lock, CriticalSectionExcludes) {
    quendal_lock lock;
    plat_lock_init(&lock);
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; i++) {
            plat_lock_enter(&lock);
            int seen = counter;
            std::this_thread::yield();
            counter = seen + 1;
            plat_lock_leave(&lock);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
    plat_lock_delete(&lock);
}

TEST(Win32Atomic, CompareExchangeTakesTheNewValueFirst) {
    struct Case {
        int32_t start, exchange, compared, found, after;
    } cases[] = {
        {5, 9, 5, 5, 9},
        {5, 9, 4, 5, 5},
        {-1, 0, -1, -1, 0},
        {INT32_MIN, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX},
    };
    for (const Case &c : cases) {
        int32_t volatile word = c.start;
        EXPECT_EQ(plat_cas32(&word, c.exchange, c.compared), c.found);
        EXPECT_EQ(word, c.after);
    }
}

TEST(Win32Clock, OneReadingOfTheWallClock) {
    quendal_timeb a;
    plat_clock(&a);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    EXPECT_LT(a.millitm, 1000);
    EXPECT_GT(a.time, 1600000000);
    EXPECT_LE(std::abs(int64_t(a.time) - int64_t(now)), 2);
}

}  // namespace
