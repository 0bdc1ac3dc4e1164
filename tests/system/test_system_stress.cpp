// test_system_stress.cpp - many starts and stops of the built library in one
// process, each stop with host threads blocked inside the library: a debug
// reader in GetDebugData and a Python worker in PythonIterator.  Every stop
// must release both with their documented results - the reader with an
// empty snapshot of the last cycle, the worker with null - and nothing may
// hang; a watchdog ends the program with a failure rather than letting CTest
// wait.  Under the address sanitizer, LeakSanitizer checks at exit that the
// rounds leave nothing behind.
//
// QUENDAL_STRESS_ROUNDS sets the number of rounds (default 1000).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "quendal.h"
#include "tests/support/dl_library.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_state.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int rounds_from_env() {
    const char *s = getenv("QUENDAL_STRESS_ROUNDS");
    if (!s || !*s) return 1000;
    int n = atoi(s);
    return n > 0 ? n : 1000;
}

// Ends the process with a message when a round takes longer than its bound:
// a hang fails the test at once instead of holding CTest up.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds bound) : bound_(bound), thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // A new stage begins; the bound counts from now.
    void stage(int round, const char *what) {
        std::lock_guard<std::mutex> lock(m_);
        round_ = round;
        what_ = what;
        deadline_ = Clock::now() + bound_;
    }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(m_);
        deadline_ = Clock::now() + bound_;
        while (!done_) {
            if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && !done_ &&
                Clock::now() >= deadline_) {
                fprintf(stderr, "watchdog: round %d hung (%s) for more than %lld s\n", round_, what_,
                        static_cast<long long>(bound_.count()));
                fflush(stderr);
                std::_Exit(3);
            }
        }
    }

    std::chrono::seconds bound_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    int round_ = -1;
    const char *what_ = "setting up";
    Clock::time_point deadline_;
    std::thread thread_;
};

// A host thread that announces each call it is about to make, so that the
// test can tell when it sits blocked inside the library.
struct Caller {
    std::atomic<int> calls{0};
#if defined(__linux__)
    std::atomic<long> tid{0};
    void entering() {
        tid = thread_id();
        calls++;
    }
#else
    void entering() { calls++; }
#endif
};

// True once the caller has made at least `calls` calls and sleeps inside the
// last one; where the platform cannot show thread states, a pause stands in.
bool blocked_in_call(const Caller &c, int calls, std::chrono::milliseconds limit = 5s) {
    auto end = Clock::now() + limit;
    while (c.calls.load() < calls) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(100us);
    }
#if defined(__linux__)
    for (;;) {
        int seen = c.calls.load();
        if (thread_state(c.tid.load()) == 'S') {
            std::this_thread::sleep_for(1ms);
            if (c.calls.load() == seen && thread_state(c.tid.load()) == 'S') return true;
        }
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(100us);
    }
#else
    std::this_thread::sleep_for(5ms);
    return c.calls.load() >= calls;
#endif
}

struct Api {
    DlLibrary lib;
    decltype(&startPLC) start = lib.get<int32_t(int32_t, char **)>("startPLC");
    decltype(&stopPLC) stop = lib.get<int32_t()>("stopPLC");
    decltype(&resumeDebug) resume = lib.get<int32_t()>("resumeDebug");
    decltype(&suspendDebug) suspend = lib.get<int32_t(int32_t)>("suspendDebug");
    decltype(&RegisterDebugVariable) watch = lib.get<void(uint32_t, void *)>("RegisterDebugVariable");
    decltype(&ResetDebugVariables) reset_rows = lib.get<void()>("ResetDebugVariables");
    decltype(&GetDebugData) get_data = lib.get<int32_t(uint32_t *, uint32_t *, void **)>("GetDebugData");
    decltype(&FreeDebugData) free_data = lib.get<int32_t()>("FreeDebugData");
    decltype(&PythonIterator) python_iterator = lib.get<char *(char *, void **)>("PythonIterator");
    uint64_t *ticktime = lib.get<uint64_t>("common_ticktime__");
    uint32_t *tick = lib.get<uint32_t>("__tick");
    int32_t *shutdown = lib.get<int32_t>("PLC_shutdown");
    uint8_t *debug_buffer = lib.get<uint8_t>("debug_buffer");

    uint32_t tick_now() const { return std::atomic_ref<uint32_t>(*tick).load(); }
};

// What the debug reader saw: snapshots of the watched WORD row until the
// empty one that the stop hands out.
struct ReaderResult {
    int snapshots = 0;
    int32_t last_rc = -1;
    uint32_t last_tick = 0;
    uint32_t last_size = 0;
    void *last_buffer = nullptr;
    bool bad_snapshot = false;
};

// In "keep" rounds the reader holds its first snapshot, so the cycle
// publishes no more and its next call waits for the stop; in the others it
// gives each back, and debugging is switched off under it.
void run_reader(Api &api, Caller &caller, bool keep, ReaderResult &r) {
    for (;;) {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        caller.entering();
        int32_t rc = api.get_data(&tick, &size, &buffer);
        r.last_rc = rc;
        r.last_tick = tick;
        r.last_size = size;
        r.last_buffer = buffer;
        if (rc != 0 || size == 0) return;  // the stop's release (or a failure, checked by the test)
        if (size != sizeof(IEC_WORD) || buffer != api.debug_buffer) r.bad_snapshot = true;
        r.snapshots++;
        if (!keep) api.free_data();
    }
}

TEST(SystemStress, StartsAndStopsReleaseEveryBlockedHostThread) {
    const int rounds = rounds_from_env();
    TempDir dir("system_stress");  // the retain file of every stop lands here
    ASSERT_TRUE(dir.ok());
    Api api;
    ASSERT_TRUE(api.lib.loaded()) << dlerror();
    Watchdog watchdog(60s);
    *api.ticktime = 1000000;  // 1 ms
    static char id[] = "0A1B2C3D";  // a hash for each start to allocate and each stop to free
    char **plc_id = api.lib.get<char *>("PLC_ID");
    ASSERT_NE(plc_id, nullptr);
    *plc_id = id;
    const uint32_t kWatchedRow = 0;  // OUT_1, a WORD

    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool keep = round % 2 == 0;
        uint32_t tick_before = api.tick_now();

        watchdog.stage(round, "start");
        api.reset_rows();
        api.watch(kWatchedRow, nullptr);
        ASSERT_EQ(api.start(0, nullptr), 0);
        if (keep)
            api.resume();
        else
            api.suspend(1);

        ReaderResult reader;
        Caller reader_calls;
        std::thread reader_thread([&] { run_reader(api, reader_calls, keep, reader); });

        char *python_text = reinterpret_cast<char *>(1);
        char *python_after_stop = reinterpret_cast<char *>(1);
        void *python_id = &python_text;  // a text would overwrite it
        Caller worker_calls;
        std::thread worker([&] {
            worker_calls.entering();
            python_text = api.python_iterator(nullptr, &python_id);
            // After the stop every call returns at once.
            python_after_stop = api.python_iterator(nullptr, &python_id);
        });

        watchdog.stage(round, "waiting for the host threads to block");
        // A reader that keeps its snapshot blocks in its second call.  On a
        // failure the round still stops, so that the threads can be joined.
        EXPECT_TRUE(blocked_in_call(reader_calls, keep ? 2 : 1)) << "the reader never blocked";
        EXPECT_TRUE(blocked_in_call(worker_calls, 1)) << "the worker never blocked";

        watchdog.stage(round, "stopPLC with a reader and a worker blocked");
        EXPECT_NE(api.stop(), 0);
        watchdog.stage(round, "joining the released host threads");
        reader_thread.join();
        worker.join();

        uint32_t last_cycle = api.tick_now();
        EXPECT_GT(last_cycle - tick_before, 0u);  // at least the last cycle ran
        EXPECT_EQ(*api.shutdown, 1);
        // The reader: released with an empty snapshot of the last cycle.
        EXPECT_EQ(reader.last_rc, 0);
        EXPECT_EQ(reader.last_size, 0u);
        EXPECT_EQ(reader.last_buffer, api.debug_buffer);
        EXPECT_EQ(reader.last_tick, last_cycle);
        EXPECT_FALSE(reader.bad_snapshot);
        if (keep) {
            EXPECT_EQ(reader.snapshots, 1);
            EXPECT_EQ(api.free_data(), 1);  // the snapshot it kept is given back now
        } else {
            EXPECT_EQ(api.free_data(), 0);  // it gave every snapshot back
        }
        // The worker: released with null, and null at once afterwards; no id written.
        EXPECT_EQ(python_text, nullptr);
        EXPECT_EQ(python_after_stop, nullptr);
        EXPECT_EQ(python_id, static_cast<void *>(&python_text));

        if (HasFailure()) break;  // one broken round says enough
    }
    api.reset_rows();
    *plc_id = nullptr;
}

}  // namespace
