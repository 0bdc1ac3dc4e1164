// test_system_align.cpp - cycle alignment on real time: a host thread
// delivers sync events every 30 ms to the library cycling at 20 ms,
// calibrates over ten of them and then aligns with a lead of 10 %, after
// which each cycle begins about 3 ms before the next event.
#include <gtest/gtest.h>
#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quendal.h"
#include "tests/support/dl_library.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

// Wall-clock milliseconds since 1970, the clock the library stamps cycles on.
double wall_ms(Wall::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// The test's threads (the sync source, the poller) and the library's cycle
// thread, which inherits it from the thread that starts it, under SCHED_FIFO
// where this process may, as a PLC synchronised to a fieldbus runs: at the
// normal policy on a loaded machine (ctest -j beside it) they wake
// milliseconds late, which moves events and cycle starts by more than the
// 3 ms lead held here (seen in a .ci/run: 5 of 40 intervals).  Refused: the
// normal policy.  Back to it at the end of the scope.  Linux only (the
// Windows build runs under wine, with the policy it has).
struct Fifo {
#ifdef __linux__
    Fifo() {
        sched_param p{};
        p.sched_priority = 10;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
    }
    ~Fifo() {
        sched_param p{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
    }
#endif
};

TEST(SystemAlign, CyclesBeginALeadBeforeEachSyncEvent) {
    [[maybe_unused]] Fifo fifo;
    TempDir dir("system_align");  // the retain files land here
    ASSERT_TRUE(dir.ok());
    DlLibrary lib;
    ASSERT_TRUE(lib.loaded()) << dlerror();
    auto start = lib.get<int32_t(int32_t, char **)>("startPLC");
    auto stop = lib.get<int32_t()>("stopPLC");
    auto align = lib.get<void(int32_t)>("align_tick");
    uint64_t *ticktime = lib.get<uint64_t>("common_ticktime__");
    uint32_t *tick = lib.get<uint32_t>("__tick");
    quendal_time *cycle_began = lib.get<quendal_time>("__CURRENT_TIME");

    constexpr int kCalibrationEvents = 10;
    constexpr int kAlignmentEvents = 41;
    constexpr auto kSyncPeriod = 30ms;
    constexpr double kLeadMs = 3.0;  // 10 % of the corrected 30 ms period

    *ticktime = 20000000;
    ASSERT_EQ(start(0, nullptr), 0);

    // Cycle starts as the library stamps them (__CURRENT_TIME, whole ms),
    // collected by a poll on __tick changes; a late poll still reads the
    // right stamp.
    std::vector<double> cycles;
    cycles.reserve(4096);
    std::atomic<bool> polling{true};
    std::thread poller([&] {
        uint32_t last = std::atomic_ref<uint32_t>(*tick).load();
        while (polling.load()) {
            uint32_t now = std::atomic_ref<uint32_t>(*tick).load();
            if (now != last) {
                int32_t sec = std::atomic_ref<int32_t>(cycle_began->sec).load();
                int32_t nsec = std::atomic_ref<int32_t>(cycle_began->nsec).load();
                cycles.push_back(double(sec) * 1000 + nsec / 1e6);
                last = now;
            }
            std::this_thread::sleep_for(200us);
        }
    });

    // The sync source: ten calibration events, then alignment events.
    std::vector<double> events;  // wall-clock ms
    std::vector<uint32_t> ticks;  // the cycles begun by then
    Clock::time_point first = Clock::now() + 50ms;
    for (int k = 0; k < kCalibrationEvents + kAlignmentEvents; k++) {
        std::this_thread::sleep_until(first + k * kSyncPeriod);
        events.push_back(wall_ms(Wall::now()));
        ticks.push_back(std::atomic_ref<uint32_t>(*tick).load());
        align(k < kCalibrationEvents ? -1 : 10);
    }
    std::this_thread::sleep_for(kSyncPeriod);
    polling = false;
    poller.join();
    stop();

    // For each interval between two alignment events, the last cycle that
    // began in it and how long before the interval's closing event it began
    // (the stamps are whole milliseconds, so up to 1 ms more).  Late wake-ups
    // of this host's threads move single samples, so the median and most
    // samples are held to the lead.
    std::vector<double> leads;
    std::string report;
    for (size_t k = kCalibrationEvents + 1; k < events.size(); k++) {
        double lead = 1e9;  // no cycle in the interval
        for (double c : cycles)
            if (c > events[k - 1] && c <= events[k]) lead = events[k] - c;
        leads.push_back(lead);
        // Two appends, not " " + string: g++ 12 at -O3 takes that for an
        // overlapping copy (a false -Wrestrict).
        report += ' ';
        report += std::to_string(lead).substr(0, 5);
    }
    ASSERT_FALSE(leads.empty());
    SCOPED_TRACE("lead before each event, ms:" + report);
    std::vector<double> sorted = leads;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NEAR(sorted[sorted.size() / 2], kLeadMs, 2.0);
    size_t close = size_t(std::count_if(leads.begin(), leads.end(),
                                        [&](double l) { return l >= kLeadMs - 3 && l <= kLeadMs + 3; }));
    EXPECT_GE(close * 3, leads.size() * 2) << close << " of " << leads.size() << " within 3 ms";

    // The cycle period follows the sync period: one cycle per event, not the
    // one and a half that 20 ms cycles would give.  Counted by the library's
    // own tick at the events, not by the poller, which takes two cycles for
    // one when it is held off a CPU for a period (seen under wine with
    // ctest -j: 34 cycles polled in 40 intervals).
    size_t aligned_cycles = size_t(uint32_t(ticks.back() - ticks[kCalibrationEvents]));
    size_t intervals = leads.size();
    EXPECT_GE(aligned_cycles * 10, intervals * 9) << aligned_cycles << " cycles in " << intervals << " intervals";
    EXPECT_LE(aligned_cycles * 10, intervals * 11) << aligned_cycles << " cycles in " << intervals << " intervals";
}

}  // namespace
