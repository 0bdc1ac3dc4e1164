// test_system_debugger.cpp - the debugger as a host uses it, on the built
// library cycling every millisecond: a reader thread collects and decodes a
// snapshot whenever it has given the previous one back, the control thread
// forces an input and the retained memories, and after the stop a new
// process (this program run again) finds the memories restored.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "quendal.h"
#include "tests/support/dl_library.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const char kChildFlag[] = "--child-restore";
char kPlcId[] = "0123ABCD";

// The library's debugger and lifecycle as a host reaches them.
struct Host {
    DlLibrary lib;
    decltype(&startPLC) start = lib.get<int32_t(int32_t, char **)>("startPLC");
    decltype(&stopPLC) stop = lib.get<int32_t()>("stopPLC");
    decltype(&resumeDebug) resume = lib.get<int32_t()>("resumeDebug");
    decltype(&RegisterDebugVariable) watch = lib.get<void(uint32_t, void *)>("RegisterDebugVariable");
    decltype(&GetDebugData) get_data = lib.get<int32_t(uint32_t *, uint32_t *, void **)>("GetDebugData");
    decltype(&FreeDebugData) free_data = lib.get<int32_t()>("FreeDebugData");
    decltype(&GetLogCount) log_count = lib.get<uint32_t(uint8_t)>("GetLogCount");
    decltype(&GenerateCRC32Sum) crc = lib.get<uint32_t(const void *, uint32_t, uint32_t)>("GenerateCRC32Sum");
    char **plc_id = lib.get<char *>("PLC_ID");
    uint64_t *ticktime = lib.get<uint64_t>("common_ticktime__");
    uint32_t *tick = lib.get<uint32_t>("__tick");
    QUENDAL *program = lib.get<QUENDAL>("RES0__INSTANCE0");

    uint32_t tick_now() const { return std::atomic_ref<uint32_t>(*tick).load(); }
};

// Started again as a child: start with a long period, so that no cycle runs
// before the memories are read, report them and whether defaults were logged.
int child_main(char *id, int expected) {
    Host host;
    if (!host.lib.loaded() || !host.program) return 10;
    *host.plc_id = id;
    *host.ticktime = 10000000000ull;  // 10 s
    if (host.start(0, nullptr) != 0) return 11;
    int m0 = host.program->F_TRIG0.M.value;
    int m1 = host.program->F_TRIG1.M.value;
    uint32_t defaults_logged = host.log_count(1);
    host.stop();
    printf("child %s: M %d %d, defaults logged %u\n", id, m0, m1, defaults_logged);
    fflush(stdout);
    return m0 == expected && m1 == expected && defaults_logged == (expected ? 0u : 1u) ? 0 : 1;
}

std::string own_path() {
#if defined(_WIN32)
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::string(path, n);
#else
    return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

int run_child(const char *id, int expected) {
    // Built by appends: g++ 12 at -O3 takes "\"" + string for an overlapping
    // copy (a false -Wrestrict).
    std::string cmd(1, '"');
    cmd += own_path();
    cmd += "\" ";
    cmd += kChildFlag;
    cmd += " ";
    cmd += id;
    cmd += " ";
    cmd += std::to_string(expected);
#if defined(_WIN32)
    cmd = "\"" + cmd + "\"";  // cmd.exe strips one pair of outer quotes
#endif
    return std::system(cmd.c_str());
}

// The rows the host watches, in row order, and where each lies in a snapshot.
struct Watched {
    uint32_t row;
    uint32_t offset;
};
constexpr Watched kOut1{0, 0}, kPowerOn{2, 2}, kIn1{5, 3}, kPt{17, 5}, kM0{28, 13}, kM1{50, 14}, kTmpOr{66, 15};
constexpr uint32_t kSnapshotSize = 17;

uint16_t word_at(const uint8_t *b, Watched w) {
    uint16_t v;
    memcpy(&v, b + w.offset, sizeof v);
    return v;
}

struct Seen {
    uint32_t tick;
    uint32_t earliest, latest;  // the bounds the cycle of this snapshot must lie in
    uint32_t size;
    uint16_t out1, in1, tmp_or;
    uint8_t power_on, m0, m1;
    quendal_time pt;
};

TEST(SystemDebugger, WatchForceCollectAndRestoreInANewProcess) {
    TempDir dir("system_debugger");
    ASSERT_TRUE(dir.ok());
    {
        Host host;
        ASSERT_TRUE(host.lib.loaded()) << dlerror();
        *host.plc_id = kPlcId;
        *host.ticktime = 1000000;  // 1 ms
        ASSERT_EQ(host.start(0, nullptr), 0);
        EXPECT_EQ(host.log_count(1), 1u);  // no retain file yet: defaults

        IEC_WORD high = 40000, low = 100;
        IEC_BOOL on = 1;
        host.watch(kIn1.row, &high);
        for (Watched w : {kOut1, kPowerOn, kPt, kM0, kM1, kTmpOr}) host.watch(w.row, nullptr);
        host.resume();

        std::vector<Seen> seen;
        seen.reserve(100000);
        std::atomic<uint32_t> count{0};
        std::atomic<uint32_t> last_out1{0xFFFFFFFF}, last_in1{0};
        int32_t final_rc = -1;
        uint32_t final_size = 99;
        std::thread reader([&] {
            uint32_t earliest = 0;
            for (;;) {
                uint32_t tick = 0, size = 0;
                void *buffer = nullptr;
                int32_t rc = host.get_data(&tick, &size, &buffer);
                if (rc != 0 || size == 0) {
                    final_rc = rc;
                    final_size = size;
                    return;
                }
                const uint8_t *b = static_cast<const uint8_t *>(buffer);
                Seen s{};
                s.tick = tick;
                s.size = size;
                if (size == kSnapshotSize) {
                    s.out1 = word_at(b, kOut1);
                    s.in1 = word_at(b, kIn1);
                    s.tmp_or = word_at(b, kTmpOr);
                    s.power_on = b[kPowerOn.offset];
                    s.m0 = b[kM0.offset];
                    s.m1 = b[kM1.offset];
                    memcpy(&s.pt, b + kPt.offset, sizeof s.pt);
                }
                // The next snapshot belongs to the cycle running when this one
                // is given back, or to the one after it.
                s.earliest = earliest;
                earliest = host.tick_now();
                EXPECT_EQ(host.free_data(), 1);
                s.latest = host.tick_now() + 1;
                seen.push_back(s);
                last_out1 = s.out1;
                last_in1 = s.in1;
                count++;
            }
        });
        auto wait_for = [&](auto done, std::chrono::seconds limit) {
            auto end = std::chrono::steady_clock::now() + limit;
            while (!done()) {
                if (std::chrono::steady_clock::now() > end) return false;
                std::this_thread::sleep_for(1ms);
            }
            return true;
        };

        // Let the reader collect a while with IN_1 high and OUT_1 quiet (a
        // first cycle that saw IN_1 still at 0 reports a fall, the memories
        // starting FALSE), then force IN_1 down across the threshold.
        EXPECT_TRUE(wait_for([&] { return count > 500 && last_out1 == 0 && last_in1 == high; }, 10s));
        host.watch(kIn1.row, &low);
        EXPECT_TRUE(wait_for([&] { return last_in1 == low && last_out1 == 0xFFFF; }, 5s));
        host.watch(kM0.row, &on);
        host.watch(kM1.row, &on);
        uint32_t after_forcing = count;
        EXPECT_TRUE(wait_for([&] { return count > after_forcing + 20; }, 5s));
        // The stop releases a reader waiting in GetDebugData with an empty
        // snapshot.  This reader calls again at once after each snapshot, but
        // on a loaded machine it can be off the CPU between two calls when the
        // stop comes; its next call then finds the stop done and fails, as
        // every call after a stop does.  (A reader known to be waiting is
        // released: system_stress.)
        host.stop();
        reader.join();
        if (final_rc == 0) {
            EXPECT_EQ(final_size, 0u);
        } else {
            EXPECT_EQ(final_rc, 1);
        }

        ASSERT_GT(seen.size(), 500u);
        uint32_t previous_tick = 0;
        for (size_t i = 0; i < seen.size(); i++) {
            const Seen &s = seen[i];
            SCOPED_TRACE(i);
            ASSERT_EQ(s.size, kSnapshotSize);
            EXPECT_GT(s.tick, previous_tick);
            if (i > 0) {
                EXPECT_GE(s.tick, s.earliest);
                EXPECT_LE(s.tick, s.latest);
            }
            previous_tick = s.tick;
            EXPECT_EQ(s.power_on, 1);
            EXPECT_EQ(s.pt.sec, 2);
            EXPECT_EQ(s.pt.nsec, 0);
            EXPECT_TRUE(s.in1 == high || s.in1 == low);
            EXPECT_TRUE(s.out1 == 0 || s.out1 == 0xFFFF);
            EXPECT_TRUE(s.tmp_or == 0 || s.tmp_or == 0xFFFF);
        }
        EXPECT_EQ(seen.back().m0, 1);
        EXPECT_EQ(seen.back().m1, 1);

        // The last cycle saved: header, the 4 hash bytes, both memories, CRC.
        std::ifstream f("retain_buffer_file", std::ios::binary);
        Bytes file{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        ASSERT_EQ(file.size(), 18u);
        EXPECT_EQ(Bytes(file.begin() + 8, file.begin() + 14), (Bytes{0x01, 0x23, 0xAB, 0xCD, 1, 1}));
        EXPECT_EQ(host.crc(file.data(), uint32_t(file.size()), 0), 0x2144DF1Cu);
    }

    // A new process with the same program finds both memories restored; one
    // of another program gets the defaults.
    EXPECT_EQ(run_child(kPlcId, 1), 0);
    EXPECT_EQ(run_child("FEDC", 0), 0);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], kChildFlag) == 0) return child_main(argv[2], atoi(argv[3]));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
