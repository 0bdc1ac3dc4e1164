// bench_log.cpp - what the log rings and the CRC cost, each beside the
// yardstick it is judged by, in one run.
//
// LogMessage of 64-byte messages from 1 and from 4 threads is timed against
// a plain ring of the same size and record layout whose writers hold one
// mutex for the whole append.  Both stamp their records with the library's
// PLC_GetTime and __tick, so what differs is how the ring is shared.
// GetLogMessage is timed for the newest message and one 100 messages back,
// GenerateCRC32Sum over 4 KiB against zlib's crc32.
#include <string.h>
#include <zlib.h>

#include <mutex>
#include <string>

#include "bench/bench_library.h"
#include "bench/ratio_reporter.h"
#include "quendal.h"

namespace {

decltype(&LogMessage) log_message;
decltype(&GetLogMessage) get_log_message;
decltype(&GetLogCount) get_log_count;
decltype(&ResetLogCount) reset_log_count;
decltype(&GenerateCRC32Sum) crc32_sum;
decltype(&PLC_GetTime) get_time;
uint32_t *tick;

constexpr uint32_t kRing = 16384;
constexpr uint32_t kTrailer = 20;

std::string text(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char('a' + i % 26);
    return s;
}

// The yardstick: one mutex held over the claim and both copies.
struct MutexRing {
    std::mutex mutex;
    uint8_t bytes[kRing];
    uint32_t position = 0;
    uint32_t count = 0;

    void put(uint32_t at, const void *src, uint32_t n) {
        uint32_t first = std::min(n, kRing - at);
        memcpy(bytes + at, src, first);
        memcpy(bytes, static_cast<const uint8_t *>(src) + first, n - first);
    }

    int append(const char *msg, uint32_t size) {
        uint32_t trailer[5] = {0, size, __atomic_load_n(tick, __ATOMIC_RELAXED), 0, 0};
        quendal_time now;
        get_time(&now);
        trailer[3] = uint32_t(now.sec);
        trailer[4] = uint32_t(now.nsec);
        std::lock_guard<std::mutex> hold(mutex);
        trailer[0] = count++;
        uint32_t at = position;
        position = (at + size + kTrailer) % kRing;
        put(at, msg, size);
        put((at + size) % kRing, trailer, kTrailer);
        return 1;
    }
};
MutexRing mutex_ring;

const std::string kMessage = text(64);

void BM_LogMessage(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(log_message(2, kMessage.data(), uint32_t(kMessage.size())));
}
BENCHMARK(BM_LogMessage)->Threads(1)->Threads(4)->UseRealTime();

void BM_MutexRing(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(mutex_ring.append(kMessage.data(), uint32_t(kMessage.size())));
}
BENCHMARK(BM_MutexRing)->Threads(1)->Threads(4)->UseRealTime();

// The level full of 64-byte messages; read the one `back` places behind the
// newest (a ring holds about 195 of them).
void BM_GetLogMessage(benchmark::State &state) {
    reset_log_count();
    for (int i = 0; i < 400; i++) log_message(1, kMessage.data(), uint32_t(kMessage.size()));
    uint32_t index = get_log_count(1) - 1 - uint32_t(state.range(0));
    char dest[128];
    uint32_t t;
    int32_t sec, nsec;
    for (auto _ : state) {
        uint32_t size = get_log_message(1, index, dest, sizeof(dest), &t, &sec, &nsec);
        if (size != kMessage.size()) {
            state.SkipWithError("message not found");
            break;
        }
        benchmark::DoNotOptimize(dest);
    }
}
BENCHMARK(BM_GetLogMessage)->Arg(0)->Arg(100);

std::string crc_data = text(4096);

void BM_GenerateCRC32Sum(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(crc32_sum(crc_data.data(), uint32_t(crc_data.size()), 0));
}
BENCHMARK(BM_GenerateCRC32Sum);

void BM_ZlibCrc32(benchmark::State &state) {
    const Bytef *data = reinterpret_cast<const Bytef *>(crc_data.data());
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0, data, uInt(crc_data.size())));
}
BENCHMARK(BM_ZlibCrc32);

}  // namespace

int main(int argc, char **argv) {
    Library lib;
    log_message = lib.get<int(uint8_t, const char *, uint32_t)>("LogMessage");
    get_log_message = lib.get<uint32_t(uint8_t, uint32_t, char *, uint32_t, uint32_t *, int32_t *, int32_t *)>(
        "GetLogMessage");
    get_log_count = lib.get<uint32_t(uint8_t)>("GetLogCount");
    reset_log_count = lib.get<void()>("ResetLogCount");
    crc32_sum = lib.get<uint32_t(const void *, uint32_t, uint32_t)>("GenerateCRC32Sum");
    get_time = lib.get<void(quendal_time *)>("PLC_GetTime");
    tick = lib.get<uint32_t>("__tick");

    // The two CRCs must agree before their speeds are compared.
    uint32_t ours = crc32_sum(crc_data.data(), uint32_t(crc_data.size()), 0);
    uint32_t zlib = uint32_t(crc32(0, reinterpret_cast<const Bytef *>(crc_data.data()), uInt(crc_data.size())));
    if (ours != zlib) {
        fprintf(stderr, "GenerateCRC32Sum gives %08x, zlib %08x\n", ours, zlib);
        return 1;
    }
    return run_benchmarks(argc, argv,
                          {
                              {"LogMessage / mutex ring, 1 thread", "BM_LogMessage/threads:1",
                               "BM_MutexRing/threads:1", "<= 1", 1.0, false},
                              {"LogMessage / mutex ring, 4 threads", "BM_LogMessage/threads:4",
                               "BM_MutexRing/threads:4", "< 1", 1.0, true},
                              {"GetLogMessage 100 back / newest", "BM_GetLogMessage/100", "BM_GetLogMessage/0", "",
                               0, false},
                              {"GenerateCRC32Sum / zlib crc32, 4 KiB", "BM_GenerateCRC32Sum", "BM_ZlibCrc32", "", 0,
                               false},
                          });
}
