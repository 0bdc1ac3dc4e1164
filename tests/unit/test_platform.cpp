// test_platform.cpp - what every backend of the platform seam promises, run on
// real threads against the backend this build uses (POSIX, or Win32 under
// wine): 0/1 semaphores and their close, which gives back every thread
// waiting, the auto-reset periodic cycle timer and its close, null handles,
// threads, the lock, the compare-exchange and the clock.
// Time bounds are wide: the suite runs on loaded machines and under wine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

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

// Threads waiting on one semaphore.  Their results live in state the threads
// share, so that a wait that never ends fails the test instead of hanging it:
// such a thread is left behind.
class Waiters {
public:
    Waiters(plat_handle sem, int count) : state_(std::make_shared<State>(count)) {
        for (int i = 0; i < count; i++)
            threads_.emplace_back([st = state_, sem, i] {
                st->started++;
                st->result[i] = plat_sem_wait(sem);
                st->done++;
            });
    }
    ~Waiters() { finish(0ms); }
    void await_start() const {
        while (state_->started != int(threads_.size())) std::this_thread::yield();
    }
    int done() const { return state_->done; }
    // True when every wait has returned within `limit`.
    bool finish(std::chrono::milliseconds limit) {
        auto end = Clock::now() + limit;
        while (state_->done != int(threads_.size()) && Clock::now() < end)
            std::this_thread::sleep_for(1ms);
        bool all = state_->done == int(threads_.size());
        for (std::thread &t : threads_)
            if (t.joinable()) all ? t.join() : t.detach();
        return all;
    }
    int taken() const {  // waits that returned 0
        int n = 0;
        for (const auto &r : state_->result) n += r == 0;
        return n;
    }
    int failed() const {
        int n = 0;
        for (const auto &r : state_->result) n += r != 0 && r != kRunning;
        return n;
    }

private:
    static constexpr int kRunning = 99;
    struct State {
        explicit State(int count) : result(size_t(count)) {
            for (auto &r : result) r = kRunning;
        }
        std::atomic<int> started{0}, done{0};
        std::vector<std::atomic<int>> result;
    };
    std::shared_ptr<State> state_;
    std::vector<std::thread> threads_;
};

// The stop releases the debug and Python signals once and then closes them;
// a host that has more than one thread waiting there must get all of them
// back: the release goes to one, the close fails the others.
TEST(Seam, CloseGivesBackEveryThreadWaitingAndAReleaseJustBeforeGoesToOne) {
    struct Case {
        int waiters;
        bool release_first;
    } cases[] = {{1, false}, {2, false}, {3, false}, {1, true}, {2, true}, {3, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.waiters << " waiting, release first " << c.release_first);
        plat_handle s = plat_sem_create(0);
        ASSERT_NE(s, nullptr);
        Waiters w(s, c.waiters);
        w.await_start();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(w.done(), 0);
        if (c.release_first) {
            EXPECT_NE(plat_sem_post(s), 0);
        }
        EXPECT_NE(plat_sem_close(s), 0);
        ASSERT_TRUE(w.finish(5s)) << "a wait went on after the close";
        EXPECT_EQ(w.taken(), c.release_first ? 1 : 0);
        EXPECT_EQ(w.failed(), c.waiters - w.taken());
        // Every later call fails at once.
        auto t0 = Clock::now();
        EXPECT_NE(plat_sem_wait(s), 0);
        EXPECT_LT(Clock::now() - t0, 1s);
        EXPECT_EQ(plat_sem_try(s), 0);
        EXPECT_EQ(plat_sem_post(s), 0);
        EXPECT_EQ(plat_sem_close(s), 0);
    }
}

// A count left at the close is not handed to a wait that starts afterwards.
TEST(Seam, ACountLeftAtTheCloseGoesToNoLaterWait) {
    plat_handle s = plat_sem_create(1);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(plat_sem_close(s), 0);
    EXPECT_NE(plat_sem_wait(s), 0);
    EXPECT_EQ(plat_sem_try(s), 0);
}

// Release and close racing with waits at every stage of getting under way:
// every wait returns, and at most the one count released before the close
// is taken.
TEST(Seam, ReleaseAndCloseRacingWithWaitsLoseNoWait) {
    std::mt19937 random(20261222);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        bool release = random() % 2;
        int waiters = 1 + int(random() % 3);
        auto pause = std::chrono::microseconds(random() % 300);
        plat_handle s = plat_sem_create(0);
        ASSERT_NE(s, nullptr);
        Waiters w(s, waiters);
        std::this_thread::sleep_for(pause);
        int released = release ? plat_sem_post(s) : 0;
        EXPECT_EQ(released, release ? 1 : 0);
        EXPECT_NE(plat_sem_close(s), 0);
        ASSERT_TRUE(w.finish(5s)) << "a wait went on after the close";
        EXPECT_LE(w.taken(), released);
        EXPECT_EQ(w.failed(), waiters - w.taken());
    }
}

// The semaphore created right after a close, which may reuse the closed
// one's object, keeps its count from the waits that were under way on the
// earlier one.
TEST(Seam, WaitsUnderWayAtTheCloseTakeNothingOfTheNextSemaphore) {
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        plat_handle s = plat_sem_create(0);
        ASSERT_NE(s, nullptr);
        Waiters w(s, 2);
        w.await_start();
        std::this_thread::sleep_for(20ms);
        EXPECT_NE(plat_sem_close(s), 0);
        plat_handle next = plat_sem_create(0);
        ASSERT_NE(next, nullptr);
        EXPECT_NE(plat_sem_post(next), 0);
        ASSERT_TRUE(w.finish(5s)) << "a wait went on after the close";
        EXPECT_EQ(w.failed(), 2);
        EXPECT_EQ(plat_sem_try(next), 1);
        EXPECT_NE(plat_sem_close(next), 0);
    }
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
    // The grid starts inside the set, between these two readings (under a
    // sanitizer on a loaded machine, milliseconds apart: seen 5 ms).
    auto before = Clock::now();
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
    EXPECT_GE(second - before, period * 6 - early);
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
