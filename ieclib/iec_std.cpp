// iec_std.cpp - the typed standard functions and TIME arithmetic that
// generated code calls.
//
// Each function takes EN, an optional ENO pointer, the operand count and the
// operands by value.  Operands after the first are read only while count
// asks for them, and the comparing functions stop at the first operand that
// decides the result.
#include "ieclib/iec_std.h"

#include "ieclib/iec_cell.h"

namespace {

constexpr int32_t NSEC_PER_SEC = 1000000000;

// Signed 32-bit arithmetic that wraps instead of overflowing.
int32_t wrap_add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
int32_t wrap_sub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }

// Brings the nanoseconds into line with the sign of the seconds; each step
// runs at most once and both tests are strict.
IEC_TIME normalise(IEC_TIME t) {
    if (t.nsec < -NSEC_PER_SEC || (t.sec > 0 && t.nsec < 0)) {
        t.sec = wrap_sub(t.sec, 1);
        t.nsec = wrap_add(t.nsec, NSEC_PER_SEC);
    }
    if (t.nsec > NSEC_PER_SEC || (t.sec < 0 && t.nsec > 0)) {
        t.sec = wrap_add(t.sec, 1);
        t.nsec = wrap_sub(t.nsec, NSEC_PER_SEC);
    }
    return t;
}

// a <= b.  Seconds that differ compare through their wrapped difference, so
// a count just below the 32-bit maximum is below one just above the minimum.
bool time_le(IEC_TIME a, IEC_TIME b) {
    if (a.sec != b.sec) return wrap_sub(a.sec, b.sec) < 0;
    return a.nsec <= b.nsec;
}

// The common EN/ENO step: false when the function must return zero.
bool enter(IEC_BOOL EN, IEC_BOOL *ENO) {
    if (!EN) {
        if (ENO) *ENO = IEC_FALSE;
        return false;
    }
    if (ENO) *ENO = IEC_TRUE;
    return true;
}

}  // namespace

IEC_TIME time_add(IEC_TIME a, IEC_TIME b) {
    return normalise({wrap_add(a.sec, b.sec), wrap_add(a.nsec, b.nsec)});
}

IEC_TIME time_sub(IEC_TIME a, IEC_TIME b) {
    return normalise({wrap_sub(a.sec, b.sec), wrap_sub(a.nsec, b.nsec)});
}

// With `count` above the operands given, only those given are used.
static unsigned used(IEC_UINT count, unsigned given) { return count < given ? count : given; }

IEC_WORD or_words(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, const IEC_WORD *ops, unsigned given) {
    if (!enter(EN, ENO)) return 0;
    IEC_WORD result = ops[0];
    for (unsigned i = 1; i < used(count, given); i++) result = IEC_WORD(result | ops[i]);
    return result;
}

IEC_UINT add_uints(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, const IEC_UINT *ops, unsigned given) {
    if (!enter(EN, ENO)) return 0;
    IEC_UINT result = ops[0];
    for (unsigned i = 1; i < used(count, given); i++) result = IEC_UINT(result + ops[i]);
    return result;
}

IEC_BOOL eq_uints(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, const IEC_UINT *ops, unsigned given) {
    if (!enter(EN, ENO)) return IEC_FALSE;
    for (unsigned i = 1; i < used(count, given); i++)
        if (ops[i] != ops[0]) return IEC_FALSE;
    return IEC_TRUE;
}

IEC_BOOL and_bools(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, const IEC_BOOL *ops, unsigned given) {
    if (!enter(EN, ENO)) return IEC_FALSE;
    if (count < 2) return ops[0];
    for (unsigned i = 0; i < used(count, given); i++)
        if (!ops[i]) return IEC_FALSE;
    return IEC_TRUE;
}

IEC_BOOL le_times(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, const IEC_TIME *ops, unsigned given) {
    if (!enter(EN, ENO)) return IEC_FALSE;
    for (unsigned i = 1; i < used(count, given); i++)
        if (!time_le(ops[i - 1], ops[i])) return IEC_FALSE;
    return IEC_TRUE;
}
