// iec_std.h - the typed standard functions, TIME arithmetic and the standard
// blocks TOF and F_TRIG, private to the library.
//
// A typed standard function takes EN, a pointer that receives ENO (or null),
// the number of operands and the operands themselves, by value.
#pragma once

#include "quendal.h"

IEC_WORD OR__WORD__WORD(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_WORD op1, ...);
IEC_UINT ADD__UINT__UINT(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_UINT op1, ...);
IEC_BOOL EQ__BOOL__UINT(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_UINT op1, ...);
IEC_BOOL AND__BOOL__BOOL(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_BOOL op1, ...);
IEC_BOOL LE_TIME(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_TIME op1, ...);

// TIME arithmetic, normalised so that the nanoseconds follow the seconds' sign.
IEC_TIME time_add(IEC_TIME a, IEC_TIME b);
IEC_TIME time_sub(IEC_TIME a, IEC_TIME b);

void TOF_init__(TOF *data__, IEC_BOOL retain);
void TOF_body__(TOF *data__);
void F_TRIG_init__(F_TRIG *data__, IEC_BOOL retain);
void F_TRIG_body__(F_TRIG *data__);
