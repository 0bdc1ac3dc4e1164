// test_system_application.cpp - the built library running the control
// program on real time: a fall of IN_1, written into the program instance as
// a host would find it, becomes a 2 s pulse of 16#FFFF on OUT_1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "quendal.h"
#include "tests/support/dl_library.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

IEC_WORD read(cell_WORD &cell) { return std::atomic_ref<IEC_WORD>(cell.value).load(); }
void write(cell_WORD &cell, IEC_WORD v) { std::atomic_ref<IEC_WORD>(cell.value).store(v); }

// Polls every millisecond until `done` holds; the moment it was seen, or
// nothing after `limit`.
bool wait_for(const std::function<bool()> &done, Clock::time_point *seen,
              std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    if (seen) *seen = Clock::now();
    return true;
}

TEST(SystemApplication, FallOfIn1GivesATwoSecondPulse) {
    TempDir dir("system_application");  // the library's retain files go here
    ASSERT_TRUE(dir.ok());
    DlLibrary lib;
    ASSERT_TRUE(lib.loaded()) << dlerror();
    auto start = lib.get<int32_t(int32_t, char **)>("startPLC");
    auto stop = lib.get<int32_t()>("stopPLC");
    uint64_t *ticktime = lib.get<uint64_t>("common_ticktime__");
    uint32_t *tick = lib.get<uint32_t>("__tick");
    QUENDAL *program = lib.get<QUENDAL>("RES0__INSTANCE0");
    ASSERT_TRUE(start && stop && ticktime && tick && program);
    auto tick_now = [tick] { return std::atomic_ref<uint32_t>(*tick).load(); };

    *ticktime = 20000000;
    ASSERT_EQ(start(0, nullptr), 0);

    // The start-up pulse comes first, in both channels, and ends by itself.
    // __tick moves as a cycle begins: once it shows 2, cycle 1 has run in full.
    ASSERT_TRUE(wait_for([&] { return tick_now() >= 2; }, nullptr, 2s));
    EXPECT_EQ(read(program->OUT_1), 0xFFFF);
    ASSERT_TRUE(wait_for([&] { return read(program->OUT_1) == 0; }, nullptr, 4s));
    ASSERT_TRUE(wait_for([&] { return read(program->OUT_2) == 0; }, nullptr, 1s));

    // IN_1 goes above the threshold; after a few cycles it falls.
    write(program->IN_1, 40000);
    uint32_t t = tick_now();
    ASSERT_TRUE(wait_for([&] { return tick_now() >= t + 3; }, nullptr, 2s));
    EXPECT_EQ(read(program->OUT_1), 0);

    write(program->IN_1, 100);
    Clock::time_point rose, fell;
    ASSERT_TRUE(wait_for([&] { return read(program->OUT_1) == 0xFFFF; }, &rose, 1s));
    bool out_2_moved = false;
    ASSERT_TRUE(wait_for(
        [&] {
            if (read(program->OUT_2) != 0) out_2_moved = true;
            return read(program->OUT_1) == 0;
        },
        &fell, 4s));
    double pulse = std::chrono::duration<double>(fell - rose).count();
    EXPECT_GE(pulse, 1.9);
    EXPECT_LE(pulse, 2.3);
    EXPECT_FALSE(out_2_moved);

    EXPECT_NE(stop(), 0);
}

}  // namespace
