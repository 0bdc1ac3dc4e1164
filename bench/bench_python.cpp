// bench_python.cpp - in which cycle a PYTHON_EVAL request gets its answer,
// at a 1 ms period, when the host's worker answers at once.
//
// This program is the runtime frame, the Python bridge and the block library
// on the real platform, with an application of its own in place of the
// control program: one PYTHON_EVAL instance whose REQUEST the cycle raises,
// holds until READY, then lowers for one cycle before the next request.  A
// host thread is the worker: it answers every text through PythonIterator
// as soon as it gets it.  Requests begin once the worker is running.  For each of the requests it prints how many cycles
// after the rising edge READY came; the next cycle is 1.
//
//     bench_python [--requests N] [--period-ms P]   (defaults: 100, 1 ms)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bench/bench_args.h"
#include "ieclib/iec_cell.h"
#include "quendal.h"

namespace {

constexpr uint32_t kMaxRequests = 10000;

PYTHON_EVAL evaluator;
uint32_t wanted = 100;
uint32_t cycle = 0;      // cycles run, on the cycle thread
uint32_t raised_at = 0;  // cycle of the current request's rising edge
// REQUEST low for one call of the block, then raised, then held until READY.
enum class Phase { low, raise, wait } phase = Phase::low;
uint32_t latency[kMaxRequests];
std::atomic<uint32_t> answered{0};
// The worker is about to make its first call; requests begin ten cycles on,
// so that the first one does not wait for the thread to start.
std::atomic<bool> worker_ready{false};
uint32_t ready_at = 0;

}  // namespace

// The application: the runtime's hooks into it.
void config_init__(void) {
    PYTHON_EVAL_init__(&evaluator, IEC_FALSE);
    IEC_STRING expr = {};
    const char text[] = "6*7";
    expr.len = uint8_t(sizeof text - 1);
    memcpy(expr.body, text, sizeof text - 1);
    SET(evaluator.EXPR, expr);
}

void config_run__(uint32_t) {
    cycle++;
    uint32_t done = answered.load(std::memory_order_relaxed);
    if (ready_at == 0 && worker_ready.load(std::memory_order_acquire)) ready_at = cycle;
    if (ready_at == 0 || cycle < ready_at + 10) {
        PYTHON_EVAL_body__(&evaluator);
        return;
    }
    if (phase == Phase::low) {
        SET(evaluator.REQUEST, IEC_FALSE);
        phase = Phase::raise;
    } else if (phase == Phase::raise && done < wanted) {
        SET(evaluator.REQUEST, IEC_TRUE);  // the rising edge
        raised_at = cycle;
        phase = Phase::wait;
    }
    PYTHON_EVAL_body__(&evaluator);
    if (phase == Phase::wait && IS_TRUE(evaluator.READY)) {
        latency[done] = cycle - raised_at;
        phase = Phase::low;
        answered.store(done + 1, std::memory_order_release);
    }
}

namespace {

void worker() {
    static char answer[] = "42";
    char *result = nullptr;
    void *id = nullptr;
    worker_ready.store(true, std::memory_order_release);
    while (PythonIterator(result, &id) != nullptr) result = answer;  // evaluated at once
}

}  // namespace

int main(int argc, char **argv) {
    wanted = arg(argc, argv, "--requests", 100);
    uint32_t period_ms = arg(argc, argv, "--period-ms", 1);
    if (wanted == 0 || wanted > kMaxRequests || period_ms == 0) {
        fprintf(stderr, "usage: %s [--requests 1..%u] [--period-ms P]\n", argv[0], kMaxRequests);
        return 1;
    }
    char dir[] = "/tmp/quendal-bench-python-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) return 1;

    common_ticktime__ = uint64_t(period_ms) * 1000000;
    if (startPLC(0, nullptr) != 0) {
        fprintf(stderr, "startPLC failed\n");
        return 1;
    }
    std::thread python(worker);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 * wanted * period_ms + 5000);
    while (answered.load(std::memory_order_acquire) < wanted && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopPLC();  // the worker's wait ends with the stop
    python.join();

    uint32_t done = answered.load(std::memory_order_acquire);
    uint32_t histogram[4] = {};  // 0 (never), 1, 2, 3 or more cycles
    for (uint32_t i = 0; i < done; i++) histogram[latency[i] >= 3 ? 3 : latency[i]]++;
    printf("%u of %u requests answered at %u ms\n", done, wanted, period_ms);
    printf("  in the next cycle: %u\n  two cycles later:  %u\n  three or more:     %u\n", histogram[1],
           histogram[2], histogram[3]);
    if (histogram[0] > 0) printf("  in the same cycle: %u (unexpected)\n", histogram[0]);
    bool met = done == wanted && histogram[1] * 100 >= 99 * wanted;
    printf("target: at least 99 in 100 in the next cycle: %s\n", met ? "met" : "MISSED");
    return done == wanted ? 0 : 1;
}
