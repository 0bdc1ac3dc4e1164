// test_posix_platform.cpp - the Linux backend's semaphores on real threads:
// its futex word through a close under a wait, a release just before the
// close, and a closed object reused by the next create, which gives nothing
// to a wait of its earlier life.  Every backend promises the same at a close;
// the shared contract, with more waiters, is tested in test_platform.cpp, and
// these stay as the backend's own cases.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "tests/support/thread_state.h"

// The backend's load constructor calls into the runtime.
void vornix_dll_init(void) {}
void vornix_dll_destroy(void) {}

namespace {

using namespace std::chrono_literals;

// Until thread `tid` (0 until the thread has said which it is) is asleep: a
// waiter that sets it and goes straight into its wait has then looked at the
// semaphore and is inside the wait.  A fixed pause is no such promise on a
// loaded machine (a waiter two milliseconds late began its wait after the
// close, which then fails it).
bool until_asleep(const std::atomic<long> &tid) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        if (long t = tid.load(); t && thread_state(t) == 'S') return true;
        std::this_thread::sleep_for(100us);
    }
    return false;
}

TEST(PosixSemaphore, CloseFailsAWaitUnderWayAndEveryLaterCall) {
    plat_handle s = plat_sem_create(0);
    ASSERT_NE(s, nullptr);
    std::atomic<int> result{99};
    std::atomic<long> tid{0};
    std::thread waiter([&] {
        tid = thread_id();
        result = plat_sem_wait(s);
    });
    EXPECT_TRUE(until_asleep(tid));
    EXPECT_EQ(result, 99);
    EXPECT_NE(plat_sem_close(s), 0);
    waiter.join();
    EXPECT_NE(result, 0);
    EXPECT_NE(plat_sem_wait(s), 0);  // a stale handle fails at once
    EXPECT_EQ(plat_sem_post(s), 0);
    EXPECT_EQ(plat_sem_try(s), 0);
    EXPECT_EQ(plat_sem_close(s), 0);
}

TEST(PosixSemaphore, AReleaseJustBeforeTheCloseStillReachesTheWaitUnderWay) {
    // The stop path releases the debug signal and closes it at once; the
    // reader that was waiting must get the release, as on Windows.
    for (int i = 0; i < 50; i++) {
        plat_handle s = plat_sem_create(0);
        ASSERT_NE(s, nullptr);
        std::atomic<int> result{99};
        std::atomic<long> tid{0};
        std::thread waiter([&] {
            tid = thread_id();
            result = plat_sem_wait(s);
        });
        EXPECT_TRUE(until_asleep(tid)) << "round " << i;
        EXPECT_NE(plat_sem_post(s), 0);
        plat_sem_close(s);
        waiter.join();
        EXPECT_EQ(result, 0) << "round " << i;
        EXPECT_NE(plat_sem_wait(s), 0);  // a wait after the close fails
    }
}

TEST(PosixSemaphore, AReusedObjectGivesNothingToAStaleHandle) {
    plat_handle old_sem = plat_sem_create(0);
    ASSERT_NE(old_sem, nullptr);
    plat_sem_close(old_sem);
    plat_handle fresh = plat_sem_create(1);  // may reuse the same object
    ASSERT_NE(fresh, nullptr);
    if (fresh == old_sem) {
        EXPECT_EQ(plat_sem_try(fresh), 1);  // the new life works
        plat_sem_post(fresh);
    }
    plat_sem_close(fresh);

    // A wait of the earlier life that has not yet seen the close must fail
    // rather than take the count the object's next life is given.
    for (int i = 0; i < 20; i++) {
        plat_handle s = plat_sem_create(0);
        ASSERT_NE(s, nullptr);
        std::atomic<int> result{99};
        std::atomic<long> tid{0};
        std::thread waiter([&] {
            tid = thread_id();
            result = plat_sem_wait(s);
        });
        EXPECT_TRUE(until_asleep(tid)) << "round " << i;
        EXPECT_EQ(result, 99);
        EXPECT_NE(plat_sem_close(s), 0);
        plat_handle next = plat_sem_create(0);
        int posted = next ? plat_sem_post(next) : 0;
        waiter.join();
        ASSERT_NE(next, nullptr);
        EXPECT_NE(posted, 0);
        // Closed objects are reused, last closed first; the case needs it.
        EXPECT_EQ(next, s) << "round " << i;
        EXPECT_NE(result, 0) << "round " << i;
        EXPECT_EQ(plat_sem_try(next), 1) << "round " << i;  // the count is still there
        plat_sem_close(next);
    }
}

}  // namespace
