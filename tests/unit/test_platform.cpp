// test_platform.cpp - what every backend of the platform seam promises, run on
// real threads against the backend this build uses (POSIX, or Win32 under
// wine): 0/1 semaphores, the auto-reset periodic cycle timer and its close,
// null handles, threads, the lock, the compare-exchange and the clock.
// Time bounds are wide: the suite runs on loaded machines and under wine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/platform.h"

// The backend's load hook (constructor on ELF, DllMain on Windows) calls
// into the runtime, which this program does not link.
void vornix_dll_init(void) {}
void vornix_dll_destroy(void) {}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How much earlier than its due time an expiry may seem on the steady clock:
// Windows' timers run on the interrupt time, not on the performance counter.
#ifdef _WIN32
constexpr auto early = 5ms;
#else
constexpr auto early = 1ms;
#endif

// ---- Semaphores ------------------------------------------------------------

TEST(Seam, SemaphoreCountsZeroAndOneOnly) {
    plat_handle s = plat_sem_create(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(plat_sem_try(s), 0);
    EXPECT_NE(plat_sem_post(s), 0);
    EXPECT_EQ(plat_sem_post(s), 0);  // refused at count 1
    EXPECT_EQ(plat_sem_try(s), 1);
    EXPECT_EQ(plat_sem_try(s), 0);  // the refused release added nothing
    EXPECT_NE(plat_sem_close(s), 0);

    plat_handle one = plat_sem_create(1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(plat_sem_wait(one), 0);
    EXPECT_EQ(plat_sem_try(one), 0);
    EXPECT_NE(plat_sem_close(one), 0);
}

TEST(Seam, BlockedSemaphoreWaitTakesTheRelease) {
    plat_handle s = plat_sem_create(0);
    ASSERT_NE(s, nullptr);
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

// ---- Failed calls ------------------------------------------------------------

// Each call runs on a fresh thread, whose error number starts out clear, so
// that the number seen afterwards is the one this call left.
TEST(Seam, BadCallsFailCleanlyAndLeaveAnErrorNumber) {
    plat_handle full = plat_sem_create(1);
    ASSERT_NE(full, nullptr);
    plat_handle timer = plat_timer_create();
    ASSERT_NE(timer, nullptr);
    struct Case {
        const char *call;
        std::function<bool()> failed;
    } cases[] = {
        {"sem_create(2)", [] { return plat_sem_create(2) == nullptr; }},
        {"sem_create(-1)", [] { return plat_sem_create(-1) == nullptr; }},
        {"sem_post at count 1", [&] { return plat_sem_post(full) == 0; }},
        {"sem_try(null)", [] { return plat_sem_try(nullptr) == 0; }},
        {"sem_wait(null)", [] { return plat_sem_wait(nullptr) != 0; }},
        {"sem_post(null)", [] { return plat_sem_post(nullptr) == 0; }},
        {"sem_close(null)", [] { return plat_sem_close(nullptr) == 0; }},
        {"timer_set(null)", [] { return plat_timer_set(nullptr, 0, 1) == 0; }},
        {"timer_set period -1", [&] { return plat_timer_set(timer, 0, -1) == 0; }},
        {"timer_wait(null)", [] { return plat_timer_wait(nullptr) != 0; }},
        {"timer_close(null)", [] { return plat_timer_close(nullptr) == 0; }},
        {"thread_join(null)", [] { return plat_thread_join(nullptr) != 0; }},
        {"thread_close(null)", [] { return plat_thread_close(nullptr) == 0; }},
    };
    for (const Case &c : cases) {
        bool failed = false;
        int32_t error = 0;
        std::thread([&] {
            failed = c.failed();
            error = plat_last_error();
        }).join();
        EXPECT_TRUE(failed) << c.call;
        EXPECT_NE(error, 0) << c.call;
    }
    // The refused release added nothing and took nothing.
    EXPECT_EQ(plat_sem_try(full), 1);
    EXPECT_EQ(plat_sem_try(full), 0);
    EXPECT_NE(plat_sem_close(full), 0);
    EXPECT_NE(plat_timer_close(timer), 0);
}

// ---- The cycle timer -----------------------------------------------------------

TEST(SeamTimer, DueTimeAtOnceAndRelative) {
    plat_handle t = plat_timer_create();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(plat_timer_set(t, 0, 1000), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(plat_timer_wait(t), 0);
    EXPECT_LT(Clock::now() - t0, 500ms);
    ASSERT_NE(plat_timer_set(t, -300000, 1000), 0);  // 30 ms
    t0 = Clock::now();
    EXPECT_EQ(plat_timer_wait(t), 0);
    auto waited = Clock::now() - t0;
    EXPECT_GE(waited, 30ms - early);
    EXPECT_LT(waited, 900ms);  // well before the 1 s period
    EXPECT_NE(plat_timer_close(t), 0);
}

// Expiries that fall inside an overlong cycle are not counted, and the next
// one comes at its place on the grid of the first arming, not a period after
// the late wait.
TEST(SeamTimer, ExpiriesWithinAnOverlongCycleCountOnceAndKeepTheGrid) {
    constexpr auto period = 200ms;
    plat_handle t = plat_timer_create();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(plat_timer_set(t, -2000000, 200), 0);  // 200 ms, then every 200 ms
    auto armed = Clock::now();
    std::this_thread::sleep_for(period * 11 / 2);  // five expiries pass unserved
    auto t0 = Clock::now();
    EXPECT_EQ(plat_timer_wait(t), 0);  // one is pending and returns at once
    auto first = Clock::now();
    EXPECT_LT(first - t0, 60ms);
    EXPECT_LT(first - armed, period * 6 - 20ms);  // before the sixth expiry
    EXPECT_EQ(plat_timer_wait(t), 0);  // the others were not counted: it waits
    auto second = Clock::now();
    EXPECT_GE(second - armed, period * 6 - early);
    EXPECT_GE(second - first, 5ms);
    // The sixth expiry of the grid; a grid restarted at the first wait would
    // put it a whole period after that wait, at 6.5 periods or later.
    EXPECT_LT(second - armed, period * 6 + 90ms);
    EXPECT_LT(second - first, 400ms);
    EXPECT_NE(plat_timer_close(t), 0);
}

TEST(SeamTimer, RearmingReplacesTheEarlierArming) {
    plat_handle t = plat_timer_create();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(plat_timer_set(t, -100000000, 10000), 0);  // 10 s away
    std::atomic<int> rearmed{0};
    std::thread rearm([&] {
        std::this_thread::sleep_for(20ms);
        rearmed = plat_timer_set(t, 0, 10000);
    });
    auto t0 = Clock::now();
    EXPECT_EQ(plat_timer_wait(t), 0);
    EXPECT_LT(Clock::now() - t0, 2s);
    rearm.join();
    EXPECT_NE(rearmed, 0);
    plat_timer_close(t);
}

TEST(SeamTimer, UnarmedTimerWaitsUntilArmed) {
    plat_handle t = plat_timer_create();
    ASSERT_NE(t, nullptr);
    std::atomic<int> result{99};
    std::thread waiter([&] { result = plat_timer_wait(t); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(result, 99);
    EXPECT_NE(plat_timer_set(t, 0, 5), 0);
    waiter.join();
    EXPECT_EQ(result, 0);
    plat_timer_close(t);
}

// Left alone the wait would end only in 10 s, or never: the close ends it.
TEST(SeamTimer, CloseFailsAWaitUnderWayAndLaterCalls) {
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

// ---- Threads, lock, compare-exchange, clock -------------------------------------

quendal_dword QUENDAL_THREADCALL set_flag(void *arg) {
    static_cast<std::atomic<int> *>(arg)->store(1);
    return 0;
}

TEST(Seam, ThreadStartsJoinsAndCloses) {
    std::atomic<int> flag{0};
    plat_handle th = plat_thread_start(set_flag, &flag);
    ASSERT_NE(th, nullptr);
    EXPECT_EQ(plat_thread_join(th), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_NE(plat_thread_close(th), 0);
}

TEST(Seam, LockExcludes) {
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

TEST(Seam, CompareExchangeTakesTheNewValueFirst) {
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

TEST(Seam, ClockIsOneReadingOfTheWallClock) {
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
