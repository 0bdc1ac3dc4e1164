// bench_cycle.cpp - what one full cycle (__run) of the built library costs,
// with debugging off, with all 69 rows watched, and with several rows
// forced, in one run.
//
// The library is started with a period of an hour, so its cycle thread only
// waits on its timer, and the benchmark thread calls the exported __run
// itself.  With debugging on, each iteration is also the host's part: the
// snapshot the cycle published is collected with GetDebugData and given back
// with FreeDebugData, so that the next cycle fills it again.
#include <string.h>

#include "bench/bench_library.h"
#include "bench/ratio_reporter.h"
#include "quendal.h"

namespace {

decltype(&__run) run_cycle;
decltype(&suspendDebug) suspend_debug;
decltype(&resumeDebug) resume_debug;
decltype(&RegisterDebugVariable) register_row;
decltype(&ResetDebugVariables) reset_rows;
decltype(&GetDebugData) get_debug_data;
decltype(&FreeDebugData) free_debug_data;

constexpr uint32_t kRows = 69;

// One cycle and the host's collection of its snapshot; false when the cycle
// published none or one of another size.
bool cycle_and_collect(uint32_t expected_size) {
    run_cycle();
    if (free_debug_data() != 1) return false;  // the cycle did not take the buffer
    uint32_t tick, size;
    void *buffer;
    // The cycle has just signalled, so this returns at once.
    if (get_debug_data(&tick, &size, &buffer) != 0) return false;
    benchmark::DoNotOptimize(buffer);
    return size == expected_size;
}

void debugging_off() {
    suspend_debug(1);
    reset_rows();
}

void BM_CycleDebugOff(benchmark::State &state) {
    debugging_off();
    for (auto _ : state) run_cycle();
}
BENCHMARK(BM_CycleDebugOff);

// 18 WORD rows of 2 bytes, 8 TIME rows of 8, 2 SINT and 41 BOOL rows of 1.
constexpr uint32_t kAllRowsSize = 18 * 2 + 8 * 8 + 2 + 41;

void BM_CycleAllWatched(benchmark::State &state) {
    debugging_off();
    for (uint32_t row = 0; row < kRows; row++) register_row(row, nullptr);
    resume_debug();
    for (auto _ : state) {
        if (!cycle_and_collect(kAllRowsSize)) {
            state.SkipWithError("no snapshot of all rows");
            break;
        }
    }
    debugging_off();
}
BENCHMARK(BM_CycleAllWatched);

void BM_CycleForced(benchmark::State &state) {
    debugging_off();
    // IN_1, IN_2, POWER_ON, TOF0.PT, B_TO_W_ON0.OUT, OUT_1: inputs, a TIME,
    // an output of a block and an output of the program.
    IEC_WORD in_1 = 100, in_2 = 40000, out = 0xFFFF;
    IEC_BOOL power_on = 0;
    IEC_TIME pt = {1, 500000000};
    register_row(5, &in_1);
    register_row(4, &in_2);
    register_row(2, &power_on);
    register_row(17, &pt);
    register_row(35, &out);
    register_row(0, &out);
    resume_debug();
    for (auto _ : state) {
        if (!cycle_and_collect(2 + 2 + 1 + 8 + 2 + 2)) {
            state.SkipWithError("no snapshot of the forced rows");
            break;
        }
    }
    debugging_off();
}
BENCHMARK(BM_CycleForced);

}  // namespace

int main(int argc, char **argv) {
    enter_scratch_dir("bench-cycle");
    Library lib;
    run_cycle = lib.get<void()>("__run");
    suspend_debug = lib.get<int32_t(int32_t)>("suspendDebug");
    resume_debug = lib.get<int32_t()>("resumeDebug");
    register_row = lib.get<void(uint32_t, void *)>("RegisterDebugVariable");
    reset_rows = lib.get<void()>("ResetDebugVariables");
    get_debug_data = lib.get<int32_t(uint32_t *, uint32_t *, void **)>("GetDebugData");
    free_debug_data = lib.get<int32_t()>("FreeDebugData");
    *lib.get<uint64_t>("common_ticktime__") = 3600ull * 1000000000;  // the cycle thread just waits
    if (lib.get<int32_t(int32_t, char **)>("startPLC")(0, nullptr) != 0) {
        fprintf(stderr, "startPLC failed\n");
        return 1;
    }
    int rc = run_benchmarks(argc, argv,
                            {
                                {"cycle, all rows watched / debugging off", "BM_CycleAllWatched",
                                 "BM_CycleDebugOff", "<= 3", 3.0, false},
                                {"cycle, 6 rows forced / debugging off", "BM_CycleForced", "BM_CycleDebugOff", "", 0,
                                 false},
                            });
    lib.get<int32_t()>("stopPLC")();
    return rc;
}
