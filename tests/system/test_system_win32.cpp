// test_system_win32.cpp - Quendal.dll as a Windows host sees it: loaded with
// LoadLibraryA, the lock made ready by DllMain, undecorated names, and a stop
// that does not wait for the next expiry and leaves no handle open.
#include "quendal.h"
#include "tests/support/dl_library.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SystemWin32, DllMainReadiesTheLockOnEveryLoad) {
    for (int load = 0; load < 3; load++) {
        DlLibrary lib;
        ASSERT_TRUE(lib.loaded()) << dlerror();
        auto cas64 = lib.get<int64_t(int64_t *, int64_t, int64_t)>("AtomicCompareExchange64");
        ASSERT_NE(cas64, nullptr);
        int64_t word = int64_t(0x100000005);
        EXPECT_EQ(cas64(&word, 5, 9), int64_t(0x100000005));  // lower half only: no exchange
        EXPECT_EQ(word, int64_t(0x100000005));
        EXPECT_EQ(cas64(&word, int64_t(0x100000005), -1), int64_t(0x100000005));
        EXPECT_EQ(word, -1);
    }
}

TEST(SystemWin32, NamesAreUndecorated) {
    DlLibrary lib;
    ASSERT_TRUE(lib.loaded()) << dlerror();
    // PlcLoop is __stdcall: the linker's _PlcLoop@4 is exported as PlcLoop.
    EXPECT_NE(lib.get<void>("PlcLoop"), nullptr);
    HMODULE module = GetModuleHandleA("Quendal.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetProcAddress(module, "PlcLoop@4"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "_PlcLoop@4"), nullptr);
}

TEST(SystemWin32, StopEndsTheTimersWaitAtOnce) {
    TempDir dir("system_win32");
    ASSERT_TRUE(dir.ok());
    DlLibrary lib;
    ASSERT_TRUE(lib.loaded()) << dlerror();
    auto start = lib.get<int32_t(int32_t, char **)>("startPLC");
    auto stop = lib.get<int32_t()>("stopPLC");
    uint64_t *ticktime = lib.get<uint64_t>("common_ticktime__");
    uint32_t *tick = lib.get<uint32_t>("__tick");
    int32_t *shutdown = lib.get<int32_t>("PLC_shutdown");
    auto tick_now = [&] { return std::atomic_ref<uint32_t>(*tick).load(); };

    DWORD handles_before = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles_before));
    for (int run = 0; run < 3; run++) {
        *ticktime = 10000000000ull;  // 10 s: no expiry comes during the test
        uint32_t before = tick_now();
        ASSERT_EQ(start(0, nullptr), 0);
        auto t0 = Clock::now();
        EXPECT_NE(stop(), 0);
        EXPECT_LT(Clock::now() - t0, 2s) << "stopPLC waited for the next expiry";
        EXPECT_EQ(tick_now(), before + 1) << "exactly the one last cycle";
        EXPECT_EQ(*shutdown, 1);
    }
    // Semaphores, timer and thread are all closed again.
    DWORD handles_after = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles_after));
    EXPECT_EQ(handles_after, handles_before);
}

}  // namespace
