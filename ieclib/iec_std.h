// iec_std.h - the typed standard functions, TIME arithmetic and the standard
// blocks TOF and F_TRIG, private to the library.
//
// A typed standard function takes EN, a pointer that receives ENO (or null),
// the number of operands and the operands themselves, by value.  With a
// count below 2 no operand after the first is read.
#pragma once

#include "quendal.h"

// The workers behind them: `given` operands in an array, of which the first
// `count` are used (never more than are given).
IEC_WORD or_words(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, const IEC_WORD *ops, unsigned given);
IEC_UINT add_uints(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, const IEC_UINT *ops, unsigned given);
IEC_BOOL eq_uints(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, const IEC_UINT *ops, unsigned given);
IEC_BOOL and_bools(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, const IEC_BOOL *ops, unsigned given);
IEC_BOOL le_times(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, const IEC_TIME *ops, unsigned given);

// Each typed function takes its operands as a typed pack, converted to the
// operand type, so that no operand is read that the call did not pass.
#define QUENDAL_STD_FUNCTION(name, result, operand, worker)                              \
    template <class... Ops>                                                              \
    inline result name(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, operand op1, Ops... ops) { \
        const operand operands[] = {op1, operand(ops)...};                               \
        return worker(EN, ENO, count, operands, unsigned(sizeof...(Ops) + 1));           \
    }
QUENDAL_STD_FUNCTION(OR__WORD__WORD, IEC_WORD, IEC_WORD, or_words)
QUENDAL_STD_FUNCTION(ADD__UINT__UINT, IEC_UINT, IEC_UINT, add_uints)
QUENDAL_STD_FUNCTION(EQ__BOOL__UINT, IEC_BOOL, IEC_UINT, eq_uints)
QUENDAL_STD_FUNCTION(AND__BOOL__BOOL, IEC_BOOL, IEC_BOOL, and_bools)
QUENDAL_STD_FUNCTION(LE_TIME, IEC_BOOL, IEC_TIME, le_times)
#undef QUENDAL_STD_FUNCTION

// TIME arithmetic, normalised so that the nanoseconds follow the seconds' sign.
IEC_TIME time_add(IEC_TIME a, IEC_TIME b);
IEC_TIME time_sub(IEC_TIME a, IEC_TIME b);

void TOF_init__(TOF *data__, IEC_BOOL retain);
void TOF_body__(TOF *data__);
void F_TRIG_init__(F_TRIG *data__, IEC_BOOL retain);
void F_TRIG_body__(F_TRIG *data__);
