// iec_cell.h - the conventions every generated body and init routine follows.
//
// A cell is a value followed by its flag byte (see quendal.h).  Bodies read
// a cell through GET and assign only through SET, which skips the assignment
// - and the evaluation of its right-hand side, so a standard function whose
// result cell is forced is not called at all - while the cell is forced.
// Init routines store through INIT, unconditionally, and mark the cell
// retained by OR.  Block bodies open with EN_ENO.  A host thread may force a
// cell while the cycle runs, so every one of these accesses is atomic.
#pragma once

#include "quendal.h"
#include "runtime/shared.h"

#define IEC_FALSE 0
#define IEC_TRUE 1

// The value of a cell.
#define GET(cell) shared_load((cell).value)

// Guarded assignment: the only way a body writes a cell.
#define SET(cell, expr)                                                        \
    do {                                                                       \
        if (!(shared_load((cell).flags) & CELL_FORCED))                        \
            shared_store((cell).value, decltype((cell).value)(expr));          \
    } while (0)

// Init store: unconditional; CELL_RETAIN is added when `retain` holds.
#define INIT(cell, init_value, retain)                                         \
    do {                                                                       \
        shared_store((cell).value, decltype((cell).value)(init_value));        \
        if (retain)                                                            \
            shared_store((cell).flags, uint8_t(shared_load((cell).flags) | CELL_RETAIN)); \
    } while (0)

// Init store of a variable declared RETAIN: always retained.
#define INIT_RETAINED(cell, init_value) INIT(cell, init_value, 1)

// The EN/ENO convention that opens every block body: with EN FALSE only
// ENO := FALSE happens and the body ends; otherwise ENO := TRUE.
#define EN_ENO(data__)                        \
    do {                                      \
        if (!IS_TRUE((data__)->EN)) {         \
            SET((data__)->ENO, IEC_FALSE);    \
            return;                           \
        }                                     \
        SET((data__)->ENO, IEC_TRUE);         \
    } while (0)

// Every test of a BOOL takes any non-zero byte as TRUE.
#define IS_TRUE(cell) (GET(cell) != 0)

// The zero values of the types that have no plain literal.
inline constexpr IEC_TIME TIME_ZERO = {0, 0};
inline constexpr IEC_STRING STRING_EMPTY = {};
