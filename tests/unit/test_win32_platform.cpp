// test_win32_platform.cpp - what only the Windows backend of the platform seam
// does, on real Win32 objects: Win32's own error numbers, the thread's exit
// code, the cycle timer's name and a second timer being its own, the close
// ending every wait under way, closes that let go of every Win32 handle (also
// when the last waiter lets go of a semaphore), and a full semaphore pool.
// The contract shared with every backend is tested in test_platform.cpp.
// Time bounds are wide: the suite also runs under wine.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

// The backend's DllMain calls into the runtime; unused in a test program.
void vornix_dll_init(void) {}
void vornix_dll_destroy(void) {}

namespace {

using namespace std::chrono_literals;

// How many handles the process holds.  Wine's GetProcessHandleCount says 0;
// there, where a new handle takes the lowest free slot, the highest of 256
// fresh handles stands in: every handle left open pushes it one slot up.
DWORD handles_in_use() {
    DWORD n = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &n) && n != 0) return n;
    HANDLE probe[256];
    uintptr_t top = 0;
    for (HANDLE &h : probe) {
        h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (uintptr_t(h) > top) top = uintptr_t(h);
    }
    for (HANDLE h : probe)
        if (h) CloseHandle(h);
    return DWORD(top / 4);
}

// The threads' own run-time may hold a handle or two a little longer than
// the join; a leak of the object under test grows with the rounds (one or
// two handles a round, 50 rounds), far beyond this slack.
constexpr DWORD kHandleSlack = 3;

// The runtime prints these numbers in its start-up failure lines, so they
// are Win32's own.
TEST(Win32Seam, FailuresLeaveWin32ErrorNumbers) {
    plat_handle s = plat_sem_create(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(plat_sem_post(s), 0);  // refused at count 1
    EXPECT_EQ(plat_last_error(), ERROR_TOO_MANY_POSTS);
    plat_sem_close(s);

    EXPECT_NE(plat_sem_wait(nullptr), 0);
    EXPECT_EQ(plat_last_error(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(plat_thread_close(nullptr), 0);
    EXPECT_EQ(plat_last_error(), ERROR_INVALID_HANDLE);
}

// A semaphore closed while threads wait on it keeps its Win32 objects until
// the last of them has let go; then they are closed, so that starts and
// stops with waiters blocked at each stop leave no handle behind.
TEST(Win32Semaphore, ClosesWithWaitersUnderWayLeaveNoHandle) {
    auto round = [](int i) {
        plat_handle s = plat_sem_create(0);
        ASSERT_NE(s, nullptr) << i;
        std::atomic<int> failed{0};
        std::thread a([&] { failed += plat_sem_wait(s) != 0; });
        std::thread b([&] { failed += plat_sem_wait(s) != 0; });
        std::this_thread::sleep_for(5ms);
        ASSERT_NE(plat_sem_close(s), 0) << i;
        a.join();
        b.join();
        EXPECT_EQ(failed, 2) << i;
    };
    round(-1);  // whatever the first threads leave for good
    DWORD before = handles_in_use();
    for (int i = 0; i < 50; i++) round(i);
    EXPECT_LE(handles_in_use(), before + kHandleSlack);
}

// Semaphores come from a fixed pool: when it is used up a create fails with
// an error number, and a close makes room again.
TEST(Win32Semaphore, AFullPoolFailsTheCreateUntilAClose) {
    std::vector<plat_handle> made;
    plat_handle s;
    while (made.size() < 10000 && (s = plat_sem_create(0)) != nullptr) made.push_back(s);
    ASSERT_LT(made.size(), 10000u);
    EXPECT_GE(made.size(), 8u);  // room for the runtime's four, and more
    EXPECT_EQ(plat_last_error(), ERROR_TOO_MANY_SEMAPHORES);
    ASSERT_NE(plat_sem_close(made.back()), 0);
    made.pop_back();
    plat_handle again = plat_sem_create(1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(plat_sem_try(again), 1);
    made.push_back(again);
    for (plat_handle h : made) EXPECT_NE(plat_sem_close(h), 0);
}

TEST(Win32Timer, CloseEndsEveryWaitUnderWay) {
    plat_handle t = plat_timer_create();
    ASSERT_NE(t, nullptr);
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
    DWORD before = handles_in_use();
    for (int i = 0; i < 200; i++) {
        plat_handle t = plat_timer_create();
        ASSERT_NE(t, nullptr) << i;
        ASSERT_NE(plat_timer_set(t, 0, 1), 0) << i;
        ASSERT_EQ(plat_timer_wait(t), 0) << i;
        ASSERT_NE(plat_timer_close(t), 0) << i;
    }
    EXPECT_LE(handles_in_use(), before + kHandleSlack);
}

quendal_dword QUENDAL_THREADCALL set_flag(void *arg) {
    static_cast<std::atomic<int> *>(arg)->store(1);
    return 7;
}

// The seam's thread handle is the Win32 thread handle itself.
TEST(Win32Thread, HandleCarriesTheExitCode) {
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

}  // namespace
