// bench_jitter.cpp - how punctually the library's cycles begin, beside a
// bare clock_nanosleep(TIMER_ABSTIME) loop at the same period, in one run.
//
// Blocks of the two alternate (library, bare, library, ...) so that both
// see the same machine.  In a library block the library is started at the
// period and a spinning observer thread takes the monotonic clock each time
// __tick changes; in a bare block a thread of the same timer slack sleeps to
// absolute deadlines on CLOCK_MONOTONIC and bumps a counter after each wake,
// which the same observer watches in the same way.  Printed: p50, p99 and
// maximum of |interval - period| between consecutive starts, for both, and
// the ratios library / bare.
//
//     bench_jitter [--blocks N] [--cycles M] [--period-ms P]
//     (defaults: 10 blocks of 1000 cycles each, 1 ms)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "bench/bench_args.h"
#include "bench/bench_library.h"
#include "quendal.h"

namespace {

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One observed start: the counter's value and the time it was first seen.
struct Start {
    uint32_t value;
    int64_t at;
};

// Takes the clock at each change of the counter until it has advanced by
// `count`; false if it did not move for `patience` ns.
template <class Counter>
bool observe(const Counter &read, uint32_t count, int64_t patience, std::vector<Start> &starts) {
    uint32_t first = read(), last = first;
    int64_t since = now_ns();
    while (last - first < count) {
        uint32_t v = read();
        int64_t t = now_ns();
        if (v == last) {
            if (t - since > patience) return false;
            continue;
        }
        starts.push_back({v, t});
        since = t;
        last = v;
    }
    return true;
}

struct Deviations {
    std::vector<double> us;  // |interval - period| in microseconds
    size_t unseen = 0;       // intervals lost because the observer was away

    // Only intervals between two consecutive counter values count: when the
    // observer was descheduled past a start, it saw a jump instead.
    void add(const std::vector<Start> &starts, int64_t period) {
        for (size_t i = 1; i < starts.size(); i++) {
            if (starts[i].value != starts[i - 1].value + 1) {
                unseen += starts[i].value - starts[i - 1].value;
                continue;
            }
            us.push_back(std::fabs(double(starts[i].at - starts[i - 1].at - period)) / 1000.0);
        }
    }
    double at(double q) {
        std::sort(us.begin(), us.end());
        return us[size_t(q * double(us.size() - 1) + 0.5)];
    }
};

void bare_block(int64_t period, uint32_t cycles, std::atomic<uint32_t> &wakes) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // as the library asks for its cycle thread
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (uint32_t i = 0; i <= cycles; i++) {
        next.tv_nsec += long(period);
        while (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            next.tv_sec++;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
        }
        wakes.store(i + 1, std::memory_order_relaxed);
    }
}

}  // namespace

int main(int argc, char **argv) {
    uint32_t blocks = arg(argc, argv, "--blocks", 10);
    uint32_t cycles = arg(argc, argv, "--cycles", 1000);
    int64_t period = int64_t(arg(argc, argv, "--period-ms", 1)) * 1000000;
    if (blocks == 0 || cycles < 2 || period <= 0) {
        fprintf(stderr, "usage: %s [--blocks N] [--cycles M>=2] [--period-ms P]\n", argv[0]);
        return 1;
    }
    enter_scratch_dir("bench-jitter");
    Library lib;
    auto start = lib.get<int32_t(int32_t, char **)>("startPLC");
    auto stop = lib.get<int32_t()>("stopPLC");
    uint32_t *tick = lib.get<uint32_t>("__tick");
    *lib.get<uint64_t>("common_ticktime__") = uint64_t(period);

    Deviations library, bare;
    std::vector<Start> starts;
    starts.reserve(cycles + 1);
    for (uint32_t b = 0; b < blocks; b++) {
        // The library: `cycles` intervals between cycle starts.
        starts.clear();
        if (start(0, nullptr) != 0) {
            fprintf(stderr, "startPLC failed\n");
            return 1;
        }
        bool cycling = observe([&] { return std::atomic_ref<uint32_t>(*tick).load(std::memory_order_relaxed); },
                               cycles + 1, 1000 * period, starts);
        if (!cycling) {
            fprintf(stderr, "block %u: the library stopped cycling after %zu cycles (tick %u)\n", b, starts.size(),
                    std::atomic_ref<uint32_t>(*tick).load());
            return 2;
        }
        stop();
        library.add(starts, period);

        // The bare loop, watched the same way.
        starts.clear();
        std::atomic<uint32_t> wakes{0};
        std::thread sleeper(bare_block, period, cycles, std::ref(wakes));
        bool waking = observe([&] { return wakes.load(std::memory_order_relaxed); }, cycles + 1, 1000 * period, starts);
        sleeper.join();
        if (!waking) {
            fprintf(stderr, "block %u: the bare loop stopped after %zu wakes\n", b, starts.size());
            return 2;
        }
        bare.add(starts, period);
    }

    printf("%u blocks of %u cycles at %.3f ms, alternating; |interval - period| in us\n", blocks, cycles,
           double(period) / 1e6);
    printf("%-10s %8s %8s %8s %9s %7s\n", "", "p50", "p99", "max", "intervals", "unseen");
    double lp50 = library.at(0.5), lp99 = library.at(0.99), lmax = library.at(1.0);
    double bp50 = bare.at(0.5), bp99 = bare.at(0.99), bmax = bare.at(1.0);
    printf("%-10s %8.2f %8.2f %8.2f %9zu %7zu\n", "library", lp50, lp99, lmax, library.us.size(), library.unseen);
    printf("%-10s %8.2f %8.2f %8.2f %9zu %7zu\n", "bare loop", bp50, bp99, bmax, bare.us.size(), bare.unseen);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : INFINITY; };
    printf("%-10s %8.2f %8.2f %8.2f\n", "ratio", ratio(lp50, bp50), ratio(lp99, bp99), ratio(lmax, bmax));
    bool met = ratio(lp99, bp99) <= 1.2;
    printf("p99 target: library within 1.2x the bare loop: %s\n", met ? "met" : "MISSED");
    return 0;
}
