// bench_log.cpp - what appending to and reading from the log rings costs.
//
// Loads the built library as a host does and times LogMessage by message
// size and with several writers on one level, and GetLogMessage by how far
// back the wanted message lies (the walk passes every newer trailer).  A
// plain memcpy of the same sizes is the floor to compare the append with.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "quendal.h"

namespace {

decltype(&LogMessage) log_message;
decltype(&GetLogMessage) get_log_message;
decltype(&GetLogCount) get_log_count;
decltype(&ResetLogCount) reset_log_count;

std::string text(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char('a' + i % 26);
    return s;
}

void BM_LogMessage(benchmark::State &state) {
    std::string m = text(size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(log_message(3, m.data(), uint32_t(m.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.size()));
}
BENCHMARK(BM_LogMessage)->Arg(0)->Arg(16)->Arg(64)->Arg(1024)->Arg(16363);

void BM_MemcpyFloor(benchmark::State &state) {
    std::string m = text(size_t(state.range(0)));
    static char ring[16384];
    for (auto _ : state) {
        memcpy(ring, m.data(), m.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.size()));
}
BENCHMARK(BM_MemcpyFloor)->Arg(16)->Arg(64)->Arg(1024)->Arg(16363);

// Writers contending for the claim on one level.
void BM_LogMessageContended(benchmark::State &state) {
    std::string m = text(64);
    for (auto _ : state) benchmark::DoNotOptimize(log_message(2, m.data(), uint32_t(m.size())));
}
BENCHMARK(BM_LogMessageContended)->Threads(1)->Threads(2)->Threads(4);

// The ring full of 64-byte messages; read the one `back` places behind the
// newest (a ring holds about 195 of them).
void BM_GetLogMessage(benchmark::State &state) {
    reset_log_count();
    std::string m = text(64);
    for (int i = 0; i < 400; i++) log_message(1, m.data(), uint32_t(m.size()));
    uint32_t index = get_log_count(1) - 1 - uint32_t(state.range(0));
    char dest[128];
    uint32_t tick;
    int32_t sec, nsec;
    for (auto _ : state) {
        uint32_t size = get_log_message(1, index, dest, sizeof(dest), &tick, &sec, &nsec);
        if (size != 64) {
            state.SkipWithError("message not found");
            break;
        }
        benchmark::DoNotOptimize(dest);
    }
}
BENCHMARK(BM_GetLogMessage)->Arg(0)->Arg(10)->Arg(100)->Arg(190);

}  // namespace

int main(int argc, char **argv) {
    void *lib = dlopen(QUENDAL_LIBRARY, RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    log_message = reinterpret_cast<decltype(&LogMessage)>(dlsym(lib, "LogMessage"));
    get_log_message = reinterpret_cast<decltype(&GetLogMessage)>(dlsym(lib, "GetLogMessage"));
    get_log_count = reinterpret_cast<decltype(&GetLogCount)>(dlsym(lib, "GetLogCount"));
    reset_log_count = reinterpret_cast<decltype(&ResetLogCount)>(dlsym(lib, "ResetLogCount"));
    if (!log_message || !get_log_message || !get_log_count || !reset_log_count) {
        fprintf(stderr, "missing log exports\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    dlclose(lib);
    return 0;
}
