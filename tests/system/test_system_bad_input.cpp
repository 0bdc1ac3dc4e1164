// test_system_bad_input.cpp - what a host gets for bad input, on the built
// library loaded as a host loads it: one table per kind of input, each case
// with its defined outcome (docs/bad_input.md lists the same tables).
//   row numbers outside the debug table;
//   log levels without a ring (LogMessage, GetLogCount, GetLogMessage, LOGGER);
//   null pointers, with zero and with non-zero sizes;
//   STRING values whose length byte is above 126, watched and forced;
//   PLC_ID texts that are empty, odd, not hexadecimal or absent;
//   cycle periods of 0, below 1 ms and beyond what the timer takes;
//   the lifecycle called out of order, and calls while the library is stopped.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "quendal.h"
#include "tests/support/dl_library.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// An exported function of the library, by its own name and type.
#define QUENDAL_FN(name) \
    decltype(&::name) name = lib.get<std::remove_pointer_t<decltype(&::name)>>(#name)

struct Api {
    DlLibrary lib;
    QUENDAL_FN(startPLC);
    QUENDAL_FN(stopPLC);
    QUENDAL_FN(resumeDebug);
    QUENDAL_FN(suspendDebug);
    QUENDAL_FN(RegisterDebugVariable);
    QUENDAL_FN(ResetDebugVariables);
    QUENDAL_FN(GetDebugData);
    QUENDAL_FN(FreeDebugData);
    QUENDAL_FN(DebugIterator);
    QUENDAL_FN(RetainIterator);
    QUENDAL_FN(RemindIterator);
    QUENDAL_FN(InitiateDebugTransfer);
    QUENDAL_FN(UnpackVar);
    QUENDAL_FN(__for_each_variable_do);
    QUENDAL_FN(LogMessage);
    QUENDAL_FN(GetLogCount);
    QUENDAL_FN(GetLogMessage);
    QUENDAL_FN(LOGGER_init__);
    QUENDAL_FN(LOGGER_body__);
    QUENDAL_FN(PythonIterator);
    QUENDAL_FN(LockPython);
    QUENDAL_FN(WaitPythonCommands);
    QUENDAL_FN(GenerateCRC32Sum);
    QUENDAL_FN(CheckRetainFile);
    QUENDAL_FN(CheckFileCRC);
    QUENDAL_FN(Remind);
    QUENDAL_FN(Retain);
    QUENDAL_FN(AtomicCompareExchange);
    QUENDAL_FN(AtomicCompareExchange64);
    QUENDAL_FN(PLC_GetTime);
    char **plc_id = lib.get<char *>("PLC_ID");
    uint64_t *ticktime = lib.get<uint64_t>("common_ticktime__");
    uint32_t *tick = lib.get<uint32_t>("__tick");
    int32_t *shutdown = lib.get<int32_t>("PLC_shutdown");
    uint8_t *debug_buffer = lib.get<uint8_t>("debug_buffer");
    RetainInfo *retain_info = lib.get<RetainInfo>("retain_info");
    quendal_timeb *timetmp = lib.get<quendal_timeb>("timetmp");
    QUENDAL *program = lib.get<QUENDAL>("RES0__INSTANCE0");

    // A test that ends early leaves no cycle thread running into the unload.
    ~Api() {
        if (stopPLC) stopPLC();
    }

    uint32_t tick_now() const { return std::atomic_ref<uint32_t>(*tick).load(); }
    int32_t shutdown_now() const { return std::atomic_ref<int32_t>(*shutdown).load(); }
    uint32_t counts_sum() const {
        uint32_t sum = 0;
        for (uint8_t l = 0; l < 4; l++) sum += GetLogCount(l);
        return sum;
    }
    // Waits until the cycle counter has moved at least `cycles` past `from`.
    bool wait_ticks(uint32_t from, uint32_t cycles, std::chrono::milliseconds limit = 5s) const {
        auto end = Clock::now() + limit;
        while (tick_now() - from < cycles) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};
#undef QUENDAL_FN

// A snapshot collected on a thread of its own; nothing when none came in time.
struct Snapshot {
    int32_t rc = -1;
    uint32_t tick = 0;
    Bytes bytes;
};
std::optional<Snapshot> collect(Api &api, std::chrono::milliseconds limit = 5s) {
    std::atomic<bool> done{false};
    Snapshot s;
    std::thread reader([&] {
        uint32_t size = 0;
        void *buffer = nullptr;
        s.rc = api.GetDebugData(&s.tick, &size, &buffer);
        if (s.rc == 0) s.bytes.assign(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size);
        done = true;
    });
    auto end = Clock::now() + limit;
    while (!done && Clock::now() < end) std::this_thread::sleep_for(1ms);
    if (!done) {
        // Stopping releases the reader, so the thread can still be joined.
        api.stopPLC();
        reader.join();
        return std::nullopt;
    }
    reader.join();
    return s;
}

Bytes read_file(const char *name) {
    std::ifstream f(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

Bytes instance_bytes(const Api &api) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(api.program);
    return Bytes(p, p + sizeof(QUENDAL));
}

// ---- row numbers ---------------------------------------------------------

// Rows 0 to 68 exist; any other number is ignored, with or without a forced
// value: no flag set, nothing written, nothing in a snapshot.
const uint32_t kBadRows[] = {69, 70, 255, 1000, 0x7FFFFFFFu, 0xFFFFFFFFu};

TEST(BadInput, RowNumbersOutsideTheTableAreIgnored) {
    TempDir dir("system_bad_rows");
    ASSERT_TRUE(dir.ok());
    Api api;
    ASSERT_TRUE(api.lib.loaded()) << dlerror();

    // Stopped, so that nothing else changes the instance: not one byte moves.
    uint8_t forced[127];
    memset(forced, 0xFF, sizeof forced);
    Bytes before = instance_bytes(api);
    for (uint32_t row : kBadRows) {
        SCOPED_TRACE(row);
        api.RegisterDebugVariable(row, nullptr);
        api.RegisterDebugVariable(row, forced);
        EXPECT_EQ(instance_bytes(api), before);
    }

    // Running: a snapshot holds the valid rows only; row 68 is the last valid one.
    *api.ticktime = 1000000;
    api.ResetDebugVariables();
    api.RegisterDebugVariable(2, nullptr);  // POWER_ON, one byte
    for (uint32_t row : kBadRows) api.RegisterDebugVariable(row, forced);
    ASSERT_EQ(api.startPLC(0, nullptr), 0);
    api.resumeDebug();
    auto s = collect(api);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->rc, 0);
    EXPECT_EQ(s->bytes.size(), 1u);
    api.RegisterDebugVariable(68, nullptr);  // while the snapshot is held: TMP_WORD_TO_BOOL
    EXPECT_EQ(api.FreeDebugData(), 1);
    s = collect(api);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->bytes.size(), 2u);
    api.FreeDebugData();
    api.suspendDebug(1);
    api.stopPLC();
    api.ResetDebugVariables();
}

// ---- log levels ----------------------------------------------------------

// Levels 0 to 3 have a ring; any other level stores nothing and reads empty.
const uint8_t kLevelsWithoutRing[] = {4, 5, 128, 255};

TEST(BadInput, LogLevelsAboveThreeStoreNothingAndReadEmpty) {
    Api api;
    ASSERT_TRUE(api.lib.loaded()) << dlerror();
    for (uint8_t level : kLevelsWithoutRing) {
        SCOPED_TRACE(int(level));
        uint32_t before = api.counts_sum();
        EXPECT_EQ(api.LogMessage(level, "abc", 3), 0);
        EXPECT_EQ(api.counts_sum(), before);
        EXPECT_EQ(api.GetLogCount(level), 0u);
        char dest[8] = "xxxxxxx";
        uint32_t tick = 7;
        int32_t sec = 8, nsec = 9;
        EXPECT_EQ(api.GetLogMessage(level, 0, dest, sizeof dest, &tick, &sec, &nsec), 0u);
        EXPECT_STREQ(dest, "xxxxxxx");
        EXPECT_EQ(tick, 7u);
        EXPECT_EQ(sec, 8);
        EXPECT_EQ(nsec, 9);
    }
    // Too big is refused as such at any level: the refusal goes to level 0.
    std::vector<char> big(16364, 'x');
    uint32_t level0 = api.GetLogCount(0), before = api.counts_sum();
    EXPECT_EQ(api.LogMessage(7, big.data(), uint32_t(big.size())), 0);
    EXPECT_EQ(api.counts_sum(), before + 1);
    char refusal[40] = {};
    EXPECT_EQ(api.GetLogMessage(0, level0, refusal, sizeof refusal, nullptr, nullptr, nullptr), 32u);
    EXPECT_STREQ(refusal, "Logging error : message too big");
}

// The LOGGER block passes the low 8 bits of LOG_LEVEL: a level without a
// ring logs nothing, a large number logs at the level of its low bits.
struct LoggerLevel {
    int32_t log_level;
    int logged_at;  // -1: nowhere
};
const LoggerLevel kLoggerLevels[] = {{4, -1}, {-1, -1}, {0x103, 3}, {256 + 2, 2}, {-256, 0}};

TEST(BadInput, LoggerLevelIsItsLowEightBits) {
    Api api;
    ASSERT_TRUE(api.lib.loaded()) << dlerror();
    for (const LoggerLevel &c : kLoggerLevels) {
        SCOPED_TRACE(c.log_level);
        LOGGER block;
        api.LOGGER_init__(&block, 0);
        block.TEXT.value.len = 2;
        memcpy(block.TEXT.value.body, "hi", 2);
        block.LOG_LEVEL.value = c.log_level;
        uint32_t counts[4];
        for (uint8_t l = 0; l < 4; l++) counts[l] = api.GetLogCount(l);
        block.TRIGGER.value = 1;
        api.LOGGER_body__(&block);
        for (uint8_t l = 0; l < 4; l++) EXPECT_EQ(api.GetLogCount(l), counts[l] + (l == c.logged_at)) << int(l);
        if (c.logged_at >= 0) {
            char dest[4] = {};
            EXPECT_EQ(api.GetLogMessage(uint8_t(c.logged_at), counts[c.logged_at], dest, sizeof dest, nullptr,
                                        nullptr, nullptr),
                      2u);
            EXPECT_STREQ(dest, "hi");
        }
    }
}

// ---- null pointers -------------------------------------------------------

// Each case: the call, and what must hold afterwards.  The log cases use
// level 3; the library is loaded but not running.
struct NullCase {
    const char *call;
    std::function<void(Api &)> check;
};

const NullCase kNullCases[] = {
    {"LogMessage(3, NULL, 0): a message of 0 bytes",
     [](Api &a) {
         uint32_t k = a.GetLogCount(3);
         EXPECT_EQ(a.LogMessage(3, nullptr, 0), 1);
         EXPECT_EQ(a.GetLogCount(3), k + 1);
         uint32_t tick = 7;
         EXPECT_EQ(a.GetLogMessage(3, k, nullptr, 0, &tick, nullptr, nullptr), 0u);
         EXPECT_EQ(tick, a.tick_now());  // found: the outputs are filled
     }},
    {"LogMessage(3, NULL, 5): refused, nothing stored",
     [](Api &a) {
         uint32_t before = a.counts_sum();
         EXPECT_EQ(a.LogMessage(3, nullptr, 5), 0);
         EXPECT_EQ(a.counts_sum(), before);
     }},
    {"GetLogMessage with a null destination, capacity 0 or not: the size, nothing copied",
     [](Api &a) {
         ASSERT_EQ(a.LogMessage(3, "hello", 5), 1);
         uint32_t k = a.GetLogCount(3) - 1;
         for (uint32_t capacity : {0u, 64u}) {
             uint32_t tick = 7;
             int32_t sec = 0, nsec = -1;
             EXPECT_EQ(a.GetLogMessage(3, k, nullptr, capacity, &tick, &sec, &nsec), 5u);
             EXPECT_EQ(tick, a.tick_now());
             EXPECT_GT(sec, 0);
             EXPECT_EQ(nsec % 1000000, 0);
         }
     }},
    {"GetLogMessage with null outputs: the message, outputs skipped",
     [](Api &a) {
         ASSERT_EQ(a.LogMessage(3, "hello", 5), 1);
         char dest[8] = {};
         EXPECT_EQ(a.GetLogMessage(3, a.GetLogCount(3) - 1, dest, sizeof dest, nullptr, nullptr, nullptr), 5u);
         EXPECT_STREQ(dest, "hello");
     }},
    {"GetDebugData(NULL, NULL, NULL): 1 at once",
     [](Api &a) {
         EXPECT_EQ(a.GetDebugData(nullptr, nullptr, nullptr), 1);
         uint32_t tick = 5, size = 6;
         EXPECT_EQ(a.GetDebugData(&tick, &size, nullptr), 1);
         EXPECT_EQ(tick, 5u);
         EXPECT_EQ(size, 6u);
     }},
    {"PythonIterator(NULL, NULL) while stopped: null at once",
     [](Api &a) { EXPECT_EQ(a.PythonIterator(nullptr, nullptr), nullptr); }},
    {"RegisterDebugVariable(row, NULL): watched, value and forcing untouched",
     [](Api &a) {
         a.ResetDebugVariables();
         IEC_WORD before = a.program->TMP_OR.value;
         a.RegisterDebugVariable(66, nullptr);
         EXPECT_EQ(a.program->TMP_OR.flags & (CELL_DEBUG | CELL_FORCED), CELL_DEBUG);
         EXPECT_EQ(a.program->TMP_OR.value, before);
         a.ResetDebugVariables();
     }},
    {"UnpackVar(NULL, ...): the preset address, flags 0",
     [](Api &a) {
         int preset_target = 0;
         void *real = &preset_target;
         uint8_t flags = 0xFF;
         EXPECT_EQ(a.UnpackVar(nullptr, &real, &flags), &preset_target);
         EXPECT_EQ(real, &preset_target);
         EXPECT_EQ(flags, 0);
         EXPECT_EQ(a.UnpackVar(nullptr, nullptr, nullptr), nullptr);
     }},
    {"__for_each_variable_do(NULL): nothing", [](Api &a) { a.__for_each_variable_do(nullptr); }},
    {"GenerateCRC32Sum(NULL, 0 or 10, c): c",
     [](Api &a) {
         EXPECT_EQ(a.GenerateCRC32Sum(nullptr, 0, 0x1234u), 0x1234u);
         EXPECT_EQ(a.GenerateCRC32Sum(nullptr, 10, 0x1234u), 0x1234u);
     }},
    {"AtomicCompareExchange(NULL, ...) and the 64-bit one: 0",
     [](Api &a) {
         EXPECT_EQ(a.AtomicCompareExchange(nullptr, 0, 1), 0);
         EXPECT_EQ(a.AtomicCompareExchange64(nullptr, 0, 1), 0);
     }},
    {"PLC_GetTime(NULL): only timetmp is filled",
     [](Api &a) {
         a.timetmp->time = 0;
         a.PLC_GetTime(nullptr);
         EXPECT_GT(a.timetmp->time, 0);
     }},
    {"CheckRetainFile(NULL), CheckFileCRC(NULL): 0",
     [](Api &a) {
         EXPECT_EQ(a.CheckRetainFile(nullptr), 0);
         EXPECT_EQ(a.CheckFileCRC(nullptr), 0);
     }},
    {"Remind(0, n, NULL): 0; Retain(0, n, NULL): nothing",
     [](Api &a) {
         EXPECT_EQ(a.Remind(0, 4, nullptr), 0);
         a.Retain(0, 4, nullptr);
     }},
};

TEST(BadInput, NullPointersHaveDefinedOutcomes) {
    Api api;
    ASSERT_TRUE(api.lib.loaded()) << dlerror();
    for (const NullCase &c : kNullCases) {
        SCOPED_TRACE(c.call);
        c.check(api);
    }
}

// A reader that gives no place for the answer is refused at once even while
// running with debugging off, where a real call would wait for the stop.
TEST(BadInput, NullDebugOutputsAreRefusedWithoutWaiting) {
    TempDir dir("system_bad_null");
    ASSERT_TRUE(dir.ok());
    Api api;
    ASSERT_TRUE(api.lib.loaded()) << dlerror();
    *api.ticktime = 1000000;
    ASSERT_EQ(api.startPLC(0, nullptr), 0);
    api.suspendDebug(1);
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    auto t0 = Clock::now();
    EXPECT_EQ(api.GetDebugData(nullptr, &size, &buffer), 1);
    EXPECT_EQ(api.GetDebugData(&tick, nullptr, &buffer), 1);
    EXPECT_EQ(api.GetDebugData(&tick, &size, nullptr), 1);
    EXPECT_LT(Clock::now() - t0, 1s);
    api.stopPLC();
}

// ---- STRING length bytes above 126 -----------------------------------------

// The table of this program has no STRING row, so a host meets this only
// through its own row handed to the exported per-row step.  A watched STRING
// whose length byte is above 126 enters the snapshot as its 126 characters
// with the length byte 126; a forced output keeps its variable at all 127
// bytes of the forced value; an entry that no longer fits the buffer is left
// out, and nothing is written beyond it.
struct StringCase {
    uint8_t length;
    enum { kPlain, kReference, kForcedOutput } form;
};
const StringCase kStringCases[] = {
    {127, StringCase::kPlain},     {200, StringCase::kPlain},        {255, StringCase::kPlain},
    {200, StringCase::kReference}, {127, StringCase::kForcedOutput}, {255, StringCase::kForcedOutput},
};
const char *const kStringForms[] = {"plain", "reference", "forced output"};

TEST(BadInput, StringLengthAbove126IsCutInTheSnapshot) {
    TempDir dir("system_bad_string");
    ASSERT_TRUE(dir.ok());
    Api api;
    ASSERT_TRUE(api.lib.loaded()) << dlerror();
    *api.ticktime = 1000000;
    for (const StringCase &c : kStringCases) {
        SCOPED_TRACE(std::to_string(c.length) + " " + kStringForms[c.form]);
        ASSERT_EQ(api.startPLC(0, nullptr), 0);
        api.suspendDebug(1);  // the cycles leave the snapshot buffer to this test

        IEC_STRING text;
        text.len = c.length;
        for (int i = 0; i < IEC_STRING_LEN; i++) text.body[i] = uint8_t('A' + i % 26);
        IEC_STRING variable = text, forced_variable{};
        cell_STRING plain{text, CELL_DEBUG};
        ref_STRING reference{&variable, CELL_DEBUG, {}};
        out_STRING output{&forced_variable, CELL_DEBUG | CELL_FORCED, text};
        quendal_dbgrow rows[] = {{&plain, TYPE_STRING}, {&reference, TYPE_STRING_REF}, {&output, TYPE_STRING_OUT}};
        quendal_dbgrow &row = rows[c.form];
        api.DebugIterator(&row);  // 127 bytes
        api.DebugIterator(&row);  // does not fit the 16 left: left out
        api.InitiateDebugTransfer();
        auto s = collect(api);
        ASSERT_TRUE(s);
        ASSERT_EQ(s->bytes.size(), 127u);
        EXPECT_EQ(s->bytes[0], 126);
        EXPECT_EQ(Bytes(s->bytes.begin() + 1, s->bytes.end()), Bytes(text.body, text.body + 126));
        // The variable itself keeps its length byte; a forced output gets all
        // of the forced value.
        EXPECT_EQ(plain.value.len, c.length);
        EXPECT_EQ(variable.len, c.length);
        if (c.form == StringCase::kForcedOutput) {
            EXPECT_EQ(memcmp(&forced_variable, &text, sizeof text), 0);
            EXPECT_EQ(output.forced.len, c.length);
        }
        api.stopPLC();
    }
}

// A reference or output row handed in from outside the table whose variable
// address is null: the snapshot shows zeros for it, a forced output has
// nowhere to go, and the retain walk reads and writes nothing through it.
TEST(BadInput, RowsWithoutAVariableShowAsZero) {
    TempDir dir("system_bad_null_row");
    ASSERT_TRUE(dir.ok());
    Api api;
    ASSERT_TRUE(api.lib.loaded()) << dlerror();
    *api.ticktime = 1000000;
    ASSERT_EQ(api.startPLC(0, nullptr), 0);
    api.suspendDebug(1);  // the cycles leave the snapshot buffer to this test

    ref_UINT reference{nullptr, CELL_DEBUG, 7};
    out_TIME output{nullptr, CELL_DEBUG, {3, 4}};
    ref_STRING text{nullptr, CELL_DEBUG, {}};
    quendal_dbgrow rows[] = {{&reference, TYPE_UINT_REF}, {&output, TYPE_TIME_OUT}, {&text, TYPE_STRING_REF}};
    for (const quendal_dbgrow &row : rows) api.DebugIterator(&row);
    // Forced, an output row shows its forced value and has no variable to set.
    output.flags |= CELL_FORCED;
    api.DebugIterator(&rows[1]);
    api.InitiateDebugTransfer();
    auto s = collect(api);
    ASSERT_TRUE(s);
    Bytes expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
    EXPECT_EQ(s->bytes, expected);
    EXPECT_EQ(reference.forced, 7);
    api.stopPLC();

    // The retain walk is the cycle's: with the library stopped, retained
    // rows without a variable go through it without a read or a write.
    reference.flags |= CELL_RETAIN;
    output.flags |= CELL_RETAIN;
    text.flags |= CELL_RETAIN;
    for (const quendal_dbgrow &row : rows) {
        api.RetainIterator(&row);
        api.RemindIterator(&row);
        api.DebugIterator(&row);
    }
    EXPECT_EQ(reference.forced, 7);
}

// ---- PLC_ID ----------------------------------------------------------------

// The identity is the text's pairs of characters, each read as one
// hexadecimal number of at most two digits; an odd last character is
// ignored and a pair that does not read as a number gives 0.  So distinct
// texts can name the same program: a file saved under the text is restored
// under its twin and refused under the stranger.
struct IdCase {
    const char *id;  // null: PLC_ID not set
    Bytes hash;
    const char *twin;
    const char *stranger;
};
const IdCase kIdCases[] = {
    {nullptr, {}, "", "00"},
    {"", {}, nullptr, "00"},
    {"A", {}, "", "0A"},
    {"ABC", {0xAB}, "AB", "AC"},
    {"ZZ", {0x00}, "00", "01"},
    {"G1", {0x00}, "00", "01"},
    {"1G", {0x01}, "01", "10"},
    {"0a1B", {0x0A, 0x1B}, "0A1b", "0A1C"},
};

TEST(BadInput, PlcIdTextsNameTheProgramByTheirPairs) {
    Api api;
    ASSERT_TRUE(api.lib.loaded()) << dlerror();
    *api.ticktime = 1000000000;  // 1 s: the stop's last cycle is the one save
    for (const IdCase &c : kIdCases) {
        SCOPED_TRACE(c.id ? std::string("\"") + c.id + "\"" : "null");
        TempDir dir("system_bad_plc_id");
        ASSERT_TRUE(dir.ok());
        std::string id = c.id ? c.id : "", twin = c.twin ? c.twin : "", stranger = c.stranger;
        auto start_with = [&](const char *text, std::string &storage) {
            *api.plc_id = text ? storage.data() : nullptr;
            return api.startPLC(0, nullptr);
        };

        ASSERT_EQ(start_with(c.id, id), 0);
        EXPECT_EQ(api.retain_info->hash_length, c.hash.size());
        api.stopPLC();
        Bytes file = read_file("retain_buffer_file");
        ASSERT_EQ(file.size(), c.hash.size() + 14);  // header 8, hash, 2 retained bytes, CRC 4
        EXPECT_EQ(file[4], c.hash.size());
        EXPECT_EQ(Bytes(file.begin() + 8, file.begin() + 8 + c.hash.size()), c.hash);

        uint32_t invalid = api.GetLogCount(1);
        ASSERT_EQ(start_with(c.twin, twin), 0);
        api.stopPLC();
        EXPECT_EQ(api.GetLogCount(1), invalid) << "the twin's start found no valid file";

        ASSERT_EQ(start_with(c.stranger, stranger), 0);
        api.stopPLC();
        EXPECT_EQ(api.GetLogCount(1), invalid + 1) << "the stranger's start took another program's file";
    }
    *api.plc_id = nullptr;
}

// ---- the cycle period --------------------------------------------------------

// common_ticktime__ as the host may set it.  The timer counts whole
// milliseconds, at least 1; a first delay that is negative as a signed
// number expires at once; a period beyond the timer's range is cut to it.
struct PeriodCase {
    uint64_t set;
    uint64_t reads_after_start;
    enum { kOneMillisecond, kOneCycleThenNone, kNoCycle } runs;
};
const PeriodCase kPeriodCases[] = {
    {0, 1000000, PeriodCase::kOneMillisecond},
    {999999, 999999, PeriodCase::kOneMillisecond},
    {~uint64_t(0), ~uint64_t(0), PeriodCase::kOneCycleThenNone},
    {uint64_t(1) << 63, uint64_t(1) << 63, PeriodCase::kOneCycleThenNone},
    {uint64_t(1) << 62, uint64_t(1) << 62, PeriodCase::kNoCycle},
};

TEST(BadInput, PeriodsOutsideTheTimersRangeAreDefined) {
    TempDir dir("system_bad_period");
    ASSERT_TRUE(dir.ok());
    Api api;
    ASSERT_TRUE(api.lib.loaded()) << dlerror();
    for (const PeriodCase &c : kPeriodCases) {
        SCOPED_TRACE(std::to_string(c.set));
        *api.ticktime = c.set;
        uint32_t first = api.tick_now();
        auto t0 = Clock::now();
        ASSERT_EQ(api.startPLC(0, nullptr), 0);
        EXPECT_EQ(*api.ticktime, c.reads_after_start);
        switch (c.runs) {
        case PeriodCase::kOneMillisecond:
            // 100 cycles well before 20 ms periods could have given them
            // (2 s), with room for a loaded machine.
            ASSERT_TRUE(api.wait_ticks(first, 100));
            EXPECT_LT(Clock::now() - t0, 1500ms);
            break;
        case PeriodCase::kOneCycleThenNone:
            ASSERT_TRUE(api.wait_ticks(first, 1));
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(api.tick_now(), first + 1);
            break;
        case PeriodCase::kNoCycle:
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(api.tick_now(), first);
            break;
        }
        uint32_t before_stop = api.tick_now();
        auto t_stop = Clock::now();
        EXPECT_NE(api.stopPLC(), 0);
        EXPECT_LT(Clock::now() - t_stop, 2s);  // the stop does not wait for the period
        // The last cycle; at 1 ms one more regular cycle may come between
        // the reading and the stop.
        uint32_t last_cycles = api.tick_now() - before_stop;
        if (c.runs == PeriodCase::kOneMillisecond) {
            EXPECT_GE(last_cycles, 1u);
            EXPECT_LE(last_cycles, 2u);
        } else {
            EXPECT_EQ(last_cycles, 1u);
        }
        EXPECT_EQ(api.shutdown_now(), 1);
    }
    *api.ticktime = 20000000;
}

// ---- the lifecycle out of order, and calls while stopped ---------------------

struct LifecycleCase {
    const char *what;
    std::function<void(Api &)> check;
};

const LifecycleCase kLifecycleCases[] = {
    {"stopPLC without a start: 0, no cycle, nothing cleaned up",
     [](Api &a) {
         uint32_t t = a.tick_now();
         int32_t shutdown = a.shutdown_now();
         EXPECT_EQ(a.stopPLC(), 0);
         EXPECT_EQ(a.tick_now(), t);
         EXPECT_EQ(a.shutdown_now(), shutdown);
     }},
    {"a second startPLC while running: 1 with a message; the first run goes on",
     [](Api &a) {
         *a.ticktime = 1000000;
         ASSERT_EQ(a.startPLC(0, nullptr), 0);
         testing::internal::CaptureStdout();
         EXPECT_EQ(a.startPLC(0, nullptr), 1);
         EXPECT_EQ(testing::internal::GetCapturedStdout(), "startPLC: the PLC is already running\n");
         uint32_t t = a.tick_now();
         EXPECT_TRUE(a.wait_ticks(t, 3));
         EXPECT_EQ(a.shutdown_now(), 0);
         EXPECT_NE(a.stopPLC(), 0);
         EXPECT_EQ(a.shutdown_now(), 1);
     }},
    {"stopPLC twice: the second returns 0 and runs no cycle",
     [](Api &a) {
         *a.ticktime = 1000000;
         ASSERT_EQ(a.startPLC(0, nullptr), 0);
         EXPECT_NE(a.stopPLC(), 0);
         uint32_t t = a.tick_now();
         EXPECT_EQ(a.stopPLC(), 0);
         EXPECT_EQ(a.tick_now(), t);
     }},
    {"startPLC with arguments: they are not used",
     [](Api &a) {
         char arg[] = "--anything";
         char *argv[] = {arg, nullptr};
         ASSERT_EQ(a.startPLC(1, argv), 0);
         EXPECT_NE(a.stopPLC(), 0);
         ASSERT_EQ(a.startPLC(3, nullptr), 0);
         EXPECT_NE(a.stopPLC(), 0);
     }},
    {"after a stop, the blocking calls return at once",
     [](Api &a) {
         *a.ticktime = 1000000;
         ASSERT_EQ(a.startPLC(0, nullptr), 0);
         a.stopPLC();
         uint32_t tick = 0, size = 77;
         void *buffer = nullptr;
         auto t0 = Clock::now();
         EXPECT_EQ(a.GetDebugData(&tick, &size, &buffer), 1);
         EXPECT_EQ(tick, a.tick_now());
         EXPECT_EQ(size, 77u);
         EXPECT_EQ(a.PythonIterator(nullptr, nullptr), nullptr);
         EXPECT_EQ(a.LockPython(), 0);
         EXPECT_NE(a.WaitPythonCommands(), 0);
         EXPECT_EQ(a.suspendDebug(0), 0);  // no section to hold: it only switches debugging on
         a.suspendDebug(1);
         EXPECT_LT(Clock::now() - t0, 1s);
     }},
    {"FreeDebugData with no snapshot held: 0", [](Api &a) { EXPECT_EQ(a.FreeDebugData(), 0); }},
};

TEST(BadInput, LifecycleOutOfOrderAndCallsWhileStopped) {
    TempDir dir("system_bad_lifecycle");
    ASSERT_TRUE(dir.ok());
    Api api;
    ASSERT_TRUE(api.lib.loaded()) << dlerror();
    for (const LifecycleCase &c : kLifecycleCases) {
        SCOPED_TRACE(c.what);
        c.check(api);
    }
}

// One debug reader and one Python worker are what the library serves; a
// host that blocks two of either at a stop gets one released as documented
// and the other with the failure of a wait on a closed semaphore.
TEST(BadInput, TwoReadersOrTwoWorkersBlockedAtAStopAreBothReleased) {
    TempDir dir("system_bad_two_waiters");
    ASSERT_TRUE(dir.ok());
    Api api;
    ASSERT_TRUE(api.lib.loaded()) << dlerror();
    *api.ticktime = 1000000;
    ASSERT_EQ(api.startPLC(0, nullptr), 0);
    api.suspendDebug(1);  // no snapshots: the readers wait for the stop

    int32_t reader_rc[2] = {-1, -1};
    uint32_t reader_size[2] = {77, 77};
    char *worker_text[2] = {reinterpret_cast<char *>(1), reinterpret_cast<char *>(1)};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++) {
        threads.emplace_back([&, i] {
            uint32_t tick = 0;
            void *buffer = nullptr;
            reader_rc[i] = api.GetDebugData(&tick, &reader_size[i], &buffer);
        });
        threads.emplace_back([&, i] { worker_text[i] = api.PythonIterator(nullptr, nullptr); });
    }
    std::this_thread::sleep_for(100ms);  // all four are waiting by now
    api.stopPLC();
    for (auto &t : threads) t.join();

    // One reader gets the empty snapshot; the other the failure, size untouched.
    EXPECT_EQ(reader_rc[0] + reader_rc[1], 1);
    for (int i = 0; i < 2; i++) EXPECT_EQ(reader_size[i], reader_rc[i] == 0 ? 0u : 77u);
    EXPECT_EQ(worker_text[0], nullptr);
    EXPECT_EQ(worker_text[1], nullptr);
}

}  // namespace
