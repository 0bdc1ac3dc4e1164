// debug_table.cpp - the table of debuggable variables and their type codes.
//
// Each row names one cell of RES0__INSTANCE0 (rows kept in debug_rows.inc) and
// a type code: the elementary type, and whether the row points at a plain
// cell, a reference cell or an output cell.  UnpackVar turns a row into the
// address to show, the variable's own address and the flags; the walk visits
// the rows in order, which is also the order of snapshots and retained data.
#include "debugger/debug_table.h"

#include <stddef.h>
#include <string.h>

#include "quendal.h"
#include "runtime/shared.h"

uint32_t retain_size = 0;

namespace {

constexpr uint32_t kPlainCodes = 20;
constexpr uint32_t kRefBase = 20;
constexpr uint32_t kOutBase = 40;

// Sizes by type code: the twenty plain codes, then the same for the
// reference and output forms.  These numbers fix the layout of snapshots and
// of the retain file.
constexpr uint8_t type_sizes[TYPE_NONE] = {
    4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 8, 1, 2, 4, 8, 1, 127, 8, 8, 8,
    4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 8, 1, 2, 4, 8, 1, 127, 8, 8, 8,
    4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 8, 1, 2, 4, 8, 1, 127, 8, 8, 8,
};

// Where the flag byte and the forced value lie in each cell form, per type,
// taken from the cell structs themselves.
#define PLAIN_FLAGS_AT(T) offsetof(cell_##T, flags),
#define REF_FLAGS_AT(T) offsetof(ref_##T, flags),
#define REF_FORCED_AT(T) offsetof(ref_##T, forced),
constexpr size_t plain_flags_at[kPlainCodes] = {QUENDAL_ELEMENTARY_TYPES(PLAIN_FLAGS_AT)};
constexpr size_t ref_flags_at[kPlainCodes] = {QUENDAL_ELEMENTARY_TYPES(REF_FLAGS_AT)};
constexpr size_t ref_forced_at[kPlainCodes] = {QUENDAL_ELEMENTARY_TYPES(REF_FORCED_AT)};
#undef PLAIN_FLAGS_AT
#undef REF_FLAGS_AT
#undef REF_FORCED_AT

// The cell layouts this table relies on: a plain cell's flag byte follows its
// value directly, the value sizes are the table's, and output cells are laid
// out like reference cells.
#define CHECK_CELLS(T)                                                              \
    static_assert(sizeof(IEC_##T) == type_sizes[TYPE_##T], "size of " #T);         \
    static_assert(offsetof(cell_##T, flags) == sizeof(IEC_##T), "flags of " #T);    \
    static_assert(offsetof(out_##T, flags) == offsetof(ref_##T, flags), "out " #T); \
    static_assert(offsetof(out_##T, forced) == offsetof(ref_##T, forced), "out " #T);
QUENDAL_ELEMENTARY_TYPES(CHECK_CELLS)
#undef CHECK_CELLS

#define DEBUG_ROW(T, path) {&RES0__INSTANCE0.path, TYPE_##T},
const quendal_dbgrow dbgvardsc[] = {
#include "debugger/debug_rows.inc"
};
#undef DEBUG_ROW

constexpr size_t kRows = sizeof(dbgvardsc) / sizeof(dbgvardsc[0]);
static_assert(kRows == QUENDAL_DEBUG_ROWS, "the table has 69 rows");

// The largest snapshot is every row at its full size; debug_buffer must hold it.
#define DEBUG_ROW(T, path) +type_sizes[TYPE_##T]
constexpr uint32_t kAllRowsBytes = 0
#include "debugger/debug_rows.inc"
    ;
#undef DEBUG_ROW
static_assert(kAllRowsBytes <= QUENDAL_DEBUG_BUFFER, "debug_buffer holds every row");

uint8_t *cell_bytes(const quendal_dbgrow *row) { return static_cast<uint8_t *>(row->cell); }

}  // namespace

uint32_t debug_type_size(uint32_t type) { return type < TYPE_NONE ? type_sizes[type] : 0; }

bool debug_type_is_string(uint32_t type) {
    return type == TYPE_STRING || type == TYPE_STRING_REF || type == TYPE_STRING_OUT;
}

uint8_t *debug_row_flag_byte(const quendal_dbgrow *row) {
    if (!row || row->type >= TYPE_NONE) return nullptr;
    uint32_t t = row->type % kPlainCodes;
    return cell_bytes(row) + (row->type < kRefBase ? plain_flags_at[t] : ref_flags_at[t]);
}

void *debug_row_forced_value(const quendal_dbgrow *row) {
    if (!row || row->type < kRefBase || row->type >= TYPE_NONE) return nullptr;
    return cell_bytes(row) + ref_forced_at[row->type % kPlainCodes];
}

void debug_value_load(uint32_t type, const void *cell_value, void *out) {
    if (type >= TYPE_NONE) return;
    void *from = const_cast<void *>(cell_value);
    switch (type % kPlainCodes) {
#define LOAD_CASE(T)                                              \
    case TYPE_##T: {                                              \
        IEC_##T v = shared_load(*static_cast<IEC_##T *>(from));   \
        memcpy(out, &v, sizeof v);                                \
        return;                                                   \
    }
        QUENDAL_ELEMENTARY_TYPES(LOAD_CASE)
#undef LOAD_CASE
    }
}

void debug_value_store(uint32_t type, void *cell_value, const void *in) {
    if (type >= TYPE_NONE) return;
    switch (type % kPlainCodes) {
#define STORE_CASE(T)                                             \
    case TYPE_##T: {                                              \
        IEC_##T v;                                                \
        memcpy(&v, in, sizeof v);                                 \
        shared_store(*static_cast<IEC_##T *>(cell_value), v);     \
        return;                                                   \
    }
        QUENDAL_ELEMENTARY_TYPES(STORE_CASE)
#undef STORE_CASE
    }
}

const quendal_dbgrow *debug_row(uint32_t idx) { return idx < kRows ? &dbgvardsc[idx] : nullptr; }

void debug_walk(const quendal_dbgrow *rows, size_t count, quendal_row_fn fn) {
    if (!rows || !fn) return;
    for (size_t i = 0; i < count; i++)
        if (rows[i].type != TYPE_NONE) fn(&rows[i]);
}

void *UnpackVar(const quendal_dbgrow *row, void **real_value, uint8_t *flags) {
    // A null row is treated like a TYPE_NONE row; null out-parameters are
    // simply not written.
    if (flags) *flags = 0;
    void *preset = real_value ? *real_value : nullptr;
    if (!row || row->type >= TYPE_NONE) return preset;

    uint8_t found = shared_load(*debug_row_flag_byte(row));
    void *real;
    void *value;
    if (row->type < kRefBase) {
        real = value = row->cell;
    } else {
        // Reference and output cells start with the variable's address.
        real = *static_cast<void **>(row->cell);
        value = (found & CELL_FORCED) ? debug_row_forced_value(row) : real;
        if (row->type >= kOutBase) found |= CELL_OUTPUT;
    }
    if (flags) *flags = found;
    if (real_value) *real_value = real;
    return value;
}

void __for_each_variable_do(quendal_row_fn fn) { debug_walk(dbgvardsc, kRows, fn); }

void GetRetainSizeIterator(const quendal_dbgrow *row) {
    void *real = nullptr;
    uint8_t flags;
    UnpackVar(row, &real, &flags);
    if (flags & CELL_RETAIN) retain_size += debug_type_size(row->type);
}

uint32_t GetRetainSize(void) {
    retain_size = 0;
    __for_each_variable_do(GetRetainSizeIterator);
    return retain_size;
}
