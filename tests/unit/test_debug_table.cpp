// test_debug_table.cpp - UnpackVar on the three cell forms, the table walk,
// the library's own table and the size of its retained data.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "debugger/debug_table.h"
#include "quendal.h"

namespace {

// What one UnpackVar call hands back: the address to read the value from, the address of the
// variable itself, and the flags.
struct Unpacked {
    void *value;
    void *real;
    uint8_t flags;
};

// preset is what the real pointer holds before the call, so a test can tell whether UnpackVar
// wrote it. The 0xEE in flags serves the same end, as no test here expects that value.
Unpacked unpack(const quendal_dbgrow &row, void *preset = nullptr) {
    Unpacked u{nullptr, preset, 0xEE};
    u.value = UnpackVar(&row, &u.real, &u.flags);
    return u;
}

TEST(UnpackVar, PlainCellsReadTheFlagByteAfterTheWholeValue) {
    cell_WORD w{0x1234, 0x05};
    cell_TIME t{{2, 0}, 0x01};
    cell_LREAL d{1.5, 0x04};
    cell_STRING s{};
    s.value.len = 3;
    // The string is 3 characters long. Code that looked for the flag byte right after the text, at
    // offset 4, would read 0x7F instead of the 0x04 stored at offset 127.
    memset(s.value.body, 0x7F, sizeof s.value.body);  // not a flag byte anywhere
    s.flags = 0x04;
    struct Case {
        quendal_dbgrow row;
        uint8_t flags;
    };
    const Case cases[] = {
        {{&w, TYPE_WORD}, 0x05},
        {{&t, TYPE_TIME}, 0x01},
        {{&d, TYPE_LREAL}, 0x04},
        {{&s, TYPE_STRING}, 0x04},  // after 127 bytes, whatever the length
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row.type);
        Unpacked u = unpack(c.row);
        EXPECT_EQ(u.flags, c.flags);
        // A plain cell holds its own value at its start, so both pointers equal the cell address,
        // forced or not.
        EXPECT_EQ(u.value, c.row.cell);
        EXPECT_EQ(u.real, c.row.cell);
    }
}

TEST(UnpackVar, ReferenceAndOutputCellsPointAtTheVariableOrTheForcedValue) {
    IEC_BOOL b = 1;
    IEC_WORD w = 7;
    IEC_LREAL d = 2.5;
    IEC_STRING s{};
    ref_BOOL ref_plain{&b, CELL_DEBUG, 0};
    ref_BOOL ref_forced{&b, CELL_DEBUG | CELL_FORCED, 0};
    out_WORD out_idle{&w, 0, 0};
    out_WORD out_forced{&w, CELL_DEBUG | CELL_FORCED, 9};
    out_LREAL out_lreal{&d, CELL_DEBUG | CELL_FORCED | CELL_RETAIN, 0.5};
    ref_STRING ref_string{&s, CELL_FORCED, {}};
    struct Case {
        quendal_dbgrow row;
        void *value;
        void *real;
        uint8_t flags;
    };
    // The real pointer leads to the variable in each row, while the value pointer moves to the
    // cell's own forced field once CELL_FORCED is set. Output types add 0x08 to the reported
    // flags: the stored 0x03 of out_forced comes back as 0x0B.
    const Case cases[] = {
        {{&ref_plain, TYPE_BOOL_REF}, &b, &b, 0x01},
        {{&ref_forced, TYPE_BOOL_REF}, &ref_forced.forced, &b, 0x03},
        {{&out_idle, TYPE_WORD_OUT}, &w, &w, 0x08},
        {{&out_forced, TYPE_WORD_OUT}, &out_forced.forced, &w, 0x0B},
        {{&out_lreal, TYPE_LREAL_OUT}, &out_lreal.forced, &d, 0x0F},
        {{&ref_string, TYPE_STRING_REF}, &ref_string.forced, &s, 0x02},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row.type);
        Unpacked u = unpack(c.row);
        EXPECT_EQ(u.flags, c.flags);
        EXPECT_EQ(u.value, c.value);
        EXPECT_EQ(u.real, c.real);
    }
    EXPECT_EQ(out_idle.flags, 0);  // the output bit is reported, never stored
}

TEST(UnpackVar, CodesAboveTheLastTypeReportNothingAndKeepThePreset) {
    cell_WORD w{1, 0x07};
    int sentinel = 0;
    for (uint32_t code : {60u, 61u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        Unpacked u = unpack({&w, code}, &sentinel);
        EXPECT_EQ(u.flags, 0);
        EXPECT_EQ(u.real, &sentinel);
        // The return value is whatever the real pointer held before the call, here the sentinel.
        EXPECT_EQ(u.value, &sentinel);
    }
    // A null row counts as such a row; null out-parameters are not written.
    uint8_t flags = 0xEE;
    EXPECT_EQ(UnpackVar(nullptr, nullptr, &flags), nullptr);
    EXPECT_EQ(flags, 0);
    quendal_dbgrow row{&w, TYPE_WORD};
    EXPECT_EQ(UnpackVar(&row, nullptr, nullptr), &w);
}

// The walk passes its callback nothing but the row, so the rows are collected in this shared list.
// Each test must clear it before walking.
std::vector<const quendal_dbgrow *> visited;
void record(const quendal_dbgrow *row) { visited.push_back(row); }

TEST(TableWalk, SkipsNoneRowsAndKeepsTheOrder) {
    cell_BOOL b{};
    const quendal_dbgrow rows[] = {
        {&b, TYPE_BOOL}, {&b, TYPE_NONE}, {&b, TYPE_WORD}, {&b, TYPE_BOOL}, {&b, TYPE_NONE}, {&b, TYPE_SINT},
    };
    visited.clear();
    debug_walk(rows, 6, record);
    // Compares row addresses, not contents: rows 0 and 3 are identical, and their addresses alone
    // show that each was visited in its turn.
    EXPECT_EQ(visited, (std::vector<const quendal_dbgrow *>{&rows[0], &rows[2], &rows[3], &rows[5]}));
    __for_each_variable_do(nullptr);  // nothing to call: nothing happens
}

TEST(DebugTable, HasSixtyNineRowsInOrderPointingIntoTheInstance) {
    visited.clear();
    __for_each_variable_do(record);
    ASSERT_EQ(visited.size(), 69u);
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(&RES0__INSTANCE0);
    const uint8_t *end = begin + sizeof RES0__INSTANCE0;
    uint32_t all_rows = 0;
    for (size_t i = 0; i < visited.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(visited[i], debug_row(uint32_t(i)));
        // Checking that the cell starts inside the instance and that its flag byte, which follows
        // the value, lies before the end bounds the whole cell.
        const uint8_t *flag = debug_row_flag_byte(visited[i]);
        EXPECT_GE(static_cast<const uint8_t *>(visited[i]->cell), begin);
        EXPECT_LT(flag, end);
        // Despite its name, all_rows adds up bytes. The sum must equal the buffer size, so that a
        // snapshot with all rows watched just fits.
        all_rows += debug_type_size(visited[i]->type);
    }
    EXPECT_EQ(all_rows, uint32_t(QUENDAL_DEBUG_BUFFER));
    EXPECT_EQ(debug_row(69), nullptr);

    // Rows whose place tells the table's order from the record's.
    QUENDAL &p = RES0__INSTANCE0;
    struct Row {
        uint32_t idx;
        void *cell;
        uint32_t type;
    };
    // OUT takes the last row of its conversion block: rows 13 and 65 close runs of eight, row 35 a
    // run of seven. The timers and edge detectors around them fix where each run begins.
    const Row rows[] = {
        {0, &p.OUT_1, TYPE_WORD},           {5, &p.IN_1, TYPE_WORD},
        {13, &p.W_TO_B_ON0.OUT, TYPE_BOOL}, {17, &p.TOF0.PT, TYPE_TIME},
        {20, &p.TOF0.PHASE, TYPE_SINT},     {28, &p.F_TRIG0.M, TYPE_BOOL},
        {35, &p.B_TO_W_ON0.OUT, TYPE_WORD}, {50, &p.F_TRIG1.M, TYPE_BOOL},
        {60, &p.W_TO_B_ON1.IN, TYPE_WORD},  {65, &p.W_TO_B_ON1.OUT, TYPE_BOOL},
        {66, &p.TMP_OR, TYPE_WORD},         {68, &p.TMP_WORD_TO_BOOL, TYPE_BOOL},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.idx);
        EXPECT_EQ(debug_row(r.idx)->cell, r.cell);
        EXPECT_EQ(debug_row(r.idx)->type, r.type);
    }
}

TEST(DebugTable, RetainedDataOfTheProgramIsTwoBytes) {
    // Init sets the retain marks on the two M cells, one byte each, so it has to run before the
    // size is asked for.
    config_init__();
    EXPECT_EQ(GetRetainSize(), 2u);
    // The second call shows that the total is counted afresh and not added to the previous one.
    EXPECT_EQ(GetRetainSize(), 2u);
    EXPECT_EQ(retain_size, 2u);
    EXPECT_TRUE(RES0__INSTANCE0.F_TRIG0.M.flags & CELL_RETAIN);
    EXPECT_TRUE(RES0__INSTANCE0.F_TRIG1.M.flags & CELL_RETAIN);
}

TEST(DebugTable, RetainSizeCountsWholeStringsAndNothingForUnknownCodes) {
    cell_STRING s{};
    s.value.len = 5;
    s.flags = CELL_RETAIN;
    cell_BOOL b{1, CELL_RETAIN};
    cell_BOOL unretained{1, CELL_DEBUG};
    const quendal_dbgrow rows[] = {
        {&s, TYPE_STRING}, {&b, TYPE_BOOL}, {&unretained, TYPE_BOOL}, {&b, 61},
    };
    // The iterator adds to this global, so a walk by hand must zero it first. The string counts
    // 127 bytes despite its length of 5 and the BOOL 1, giving 128; the unmarked cell and code 61
    // add nothing.
    retain_size = 0;
    for (const quendal_dbgrow &r : rows) GetRetainSizeIterator(&r);
    EXPECT_EQ(retain_size, 128u);
}

TEST(DebugTable, ResetClearsOnlyWatchAndForceBits) {
    cell_WORD w{0, 0xFF};
    IEC_BOOL b = 0;
    ref_BOOL r{&b, 0xF7, 1};
    const quendal_dbgrow rows[] = {{&w, TYPE_WORD}, {&r, TYPE_BOOL_REF}};
    // Watch and force are bits 0x01 and 0x02, so 0xFF becomes 0xFC and 0xF7 becomes 0xF4, with the
    // retain bit 0x04 kept in both.
    for (const quendal_dbgrow &row : rows) ResetDebugVariablesIterator(&row);
    EXPECT_EQ(w.flags, 0xFC);
    EXPECT_EQ(r.flags, 0xF4);
    EXPECT_EQ(r.forced, 1);  // values are not touched
    EXPECT_EQ(w.value, 0);
}

}  // namespace
