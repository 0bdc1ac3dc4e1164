// debug_table.h - what the debugger's two files share about the table rows:
// type sizes, where a cell keeps its flag byte and forced value, lookup of a
// row by number and the walk itself over any array of rows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "quendal.h"

// Size of a value of the type a code names; 0 for TYPE_NONE and above.
uint32_t debug_type_size(uint32_t type);

// True for the three STRING codes, whose snapshot entry depends on the value.
bool debug_type_is_string(uint32_t type);

// The flag byte of the row's cell (after the value of a plain cell, after the
// pointer of a reference or output cell); null for a code above 59.
uint8_t *debug_row_flag_byte(const quendal_dbgrow *row);

// The forced value kept inside a reference or output cell; null otherwise.
void *debug_row_forced_value(const quendal_dbgrow *row);

// A value of the type a code names, loaded from a cell that another thread
// may write at the same time (into `out`, which needs no alignment), or
// stored into one from `in`: atomically, a word of the value's width at a
// time.  Codes of TYPE_NONE and above do nothing.
void debug_value_load(uint32_t type, const void *cell_value, void *out);
void debug_value_store(uint32_t type, void *cell_value, const void *in);

// Room for a value of any type, as debug_value_load leaves it.
union debug_value {
    IEC_LWORD aligned;
    uint8_t bytes[sizeof(IEC_STRING)];
};

// Row `idx` of the library's table, or null when there is no such row.
const quendal_dbgrow *debug_row(uint32_t idx);

// Calls fn for each row of rows[0 .. count-1] in order, skipping TYPE_NONE.
void debug_walk(const quendal_dbgrow *rows, size_t count, quendal_row_fn fn);
