// Res0_python.cpp - the Python blocks of the resource: PYTHON_EVAL sends its
// text once per rising edge of REQUEST, PYTHON_POLL again and again while
// REQUEST is TRUE, and PYTHON_GEAR every CYCLES calls through an embedded
// PYTHON_EVAL.  The exchange with the host's worker is the bridge's
// (__PythonEvalFB); these routines only initialise the cells and gate on EN.
#include "ieclib/iec_cell.h"
#include "ieclib/iec_std.h"
#include "quendal.h"

// PYTHON_EVAL and PYTHON_POLL share one record and one init.
static void evaluator_init(PYTHON_EVAL *data__, IEC_BOOL retain) {
    INIT(data__->EN, IEC_TRUE, retain);
    INIT(data__->ENO, IEC_TRUE, retain);
    INIT(data__->REQUEST, IEC_FALSE, retain);
    INIT(data__->EXPR, STRING_EMPTY, retain);
    INIT(data__->READY, IEC_FALSE, retain);
    INIT(data__->ANSWER, STRING_EMPTY, retain);
    INIT(data__->REQ_STATE, IEC_DWORD(REQ_IDLE), retain);
    INIT(data__->EXCHANGE, STRING_EMPTY, retain);
    INIT(data__->STAGED, STRING_EMPTY, retain);
    INIT(data__->REQUEST_PREV, IEC_FALSE, retain);
    INIT(data__->PENDING, IEC_FALSE, retain);
}

void PYTHON_EVAL_init__(PYTHON_EVAL *data__, IEC_BOOL retain) { evaluator_init(data__, retain); }

void PYTHON_EVAL_body__(PYTHON_EVAL *data__) {
    EN_ENO(data__);
    __PythonEvalFB(0, data__);
}

void PYTHON_POLL_init__(PYTHON_POLL *data__, IEC_BOOL retain) { evaluator_init(data__, retain); }

void PYTHON_POLL_body__(PYTHON_POLL *data__) {
    EN_ENO(data__);
    __PythonEvalFB(1, data__);
}

void PYTHON_GEAR_init__(PYTHON_GEAR *data__, IEC_BOOL retain) {
    INIT(data__->EN, IEC_TRUE, retain);
    INIT(data__->ENO, IEC_TRUE, retain);
    INIT(data__->CYCLES, IEC_UINT(0), retain);
    INIT(data__->REQUEST, IEC_FALSE, retain);
    INIT(data__->EXPR, STRING_EMPTY, retain);
    INIT(data__->READY, IEC_FALSE, retain);
    INIT(data__->ANSWER, STRING_EMPTY, retain);
    PYTHON_EVAL_init__(&data__->EVALUATOR, retain);
    INIT(data__->CYCLE_COUNT, IEC_UINT(0), retain);
    INIT(data__->TMP_ADD, IEC_UINT(0), retain);
    INIT(data__->TMP_EQ, IEC_FALSE, retain);
    INIT(data__->TMP_SEL, IEC_UINT(0), retain);
    INIT(data__->TMP_AND, IEC_FALSE, retain);
}

void PYTHON_GEAR_body__(PYTHON_GEAR *data__) {
    EN_ENO(data__);
    // Count the calls; the call that reaches CYCLES (or wraps to 0 when
    // CYCLES is 0) restarts the count and pulses the evaluator's REQUEST.
    SET(data__->TMP_ADD, ADD__UINT__UINT(IEC_TRUE, nullptr, 2, GET(data__->CYCLE_COUNT), IEC_UINT(1)));
    SET(data__->TMP_EQ, EQ__BOOL__UINT(IEC_TRUE, nullptr, 2, GET(data__->CYCLES), GET(data__->TMP_ADD)));
    SET(data__->TMP_SEL, IS_TRUE(data__->TMP_EQ) ? IEC_UINT(0) : GET(data__->TMP_ADD));
    SET(data__->CYCLE_COUNT, GET(data__->TMP_SEL));
    SET(data__->TMP_AND, AND__BOOL__BOOL(IEC_TRUE, nullptr, 2, GET(data__->TMP_EQ), GET(data__->REQUEST)));
    SET(data__->EVALUATOR.REQUEST, GET(data__->TMP_AND));
    SET(data__->EVALUATOR.EXPR, GET(data__->EXPR));
    PYTHON_EVAL_body__(&data__->EVALUATOR);
    SET(data__->READY, GET(data__->EVALUATOR.READY));
    SET(data__->ANSWER, GET(data__->EVALUATOR.ANSWER));
}
