// bench_cycle.cpp - how punctually the library's cycles begin.
//
// Runs the built library at a 1 ms period (or the period given in ms as the
// first argument) for a few seconds and watches __tick from a spinning
// thread; each change marks the start of a cycle.  The same statistics are
// taken of a bare clock_nanosleep(TIMER_ABSTIME) loop as the baseline the
// machine allows.  Prints |interval - period| at the median, p99 and max.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "quendal.h"

namespace {

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void report(const char *what, const std::vector<int64_t> &starts, int64_t period) {
    std::vector<double> dev;
    for (size_t i = 1; i < starts.size(); i++)
        dev.push_back(std::fabs(double(starts[i] - starts[i - 1] - period)) / 1000.0);
    if (dev.empty()) {
        printf("%-10s no cycles seen\n", what);
        return;
    }
    std::sort(dev.begin(), dev.end());
    auto at = [&](double q) { return dev[size_t(q * double(dev.size() - 1))]; };
    printf("%-10s %6zu intervals  |interval - period| median %7.1f us  p99 %7.1f us  max %8.1f us\n",
           what, dev.size(), at(0.5), at(0.99), dev.back());
}

std::vector<int64_t> bare_loop(int64_t period, int count) {
    std::vector<int64_t> starts;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < count; i++) {
        next.tv_nsec += period;
        while (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            next.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        starts.push_back(now_ns());
    }
    return starts;
}

}  // namespace

int main(int argc, char **argv) {
    int64_t period = (argc > 1 ? atoll(argv[1]) : 1) * 1000000;
    int count = int(3000000000LL / period);
    char dir[] = "/tmp/quendal-bench-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) return 1;

    void *lib = dlopen(QUENDAL_LIBRARY, RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto start = reinterpret_cast<decltype(&startPLC)>(dlsym(lib, "startPLC"));
    auto stop = reinterpret_cast<decltype(&stopPLC)>(dlsym(lib, "stopPLC"));
    auto *ticktime = static_cast<uint64_t *>(dlsym(lib, "common_ticktime__"));
    auto *tick = static_cast<uint32_t *>(dlsym(lib, "__tick"));

    report("bare loop", bare_loop(period, count), period);

    *ticktime = uint64_t(period);
    if (start(0, nullptr) != 0) return 1;
    std::vector<int64_t> starts;
    starts.reserve(size_t(count) + 16);
    uint32_t last = std::atomic_ref<uint32_t>(*tick).load();
    while (int(starts.size()) < count) {
        uint32_t t = std::atomic_ref<uint32_t>(*tick).load(std::memory_order_relaxed);
        if (t != last) {
            starts.push_back(now_ns());
            last = t;
        }
    }
    stop();
    starts.erase(starts.begin());  // the first cycle follows the arming, not a period
    report("library", starts, period);
    dlclose(lib);
    return 0;
}
