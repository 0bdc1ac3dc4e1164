// py_ext.cpp - the Python evaluation bridge.
//
// IEC blocks queue texts in a request slot on the cycle thread; the host's
// Python worker takes them out through PythonIterator, evaluates them between
// two calls and hands the answer back with the next call.  The two sides meet
// under the Python lock: the cycle only tries it once at the start of each
// cycle and keeps it to the end, the worker blocks on it and on the Python
// signal.  The slot, the indices, a block's REQ_STATE and EXCHANGE are touched
// only under the lock; PythonState is the cycle's own word, which the worker
// reads without the lock to see the stop flag.
#include <string.h>

#include "ieclib/iec_cell.h"
#include "quendal.h"
#include "runtime/shared.h"

namespace {

constexpr uint32_t PYSTATE_HELD = 0x01;  // the current cycle holds the Python lock
constexpr uint32_t PYSTATE_WAKE = 0x02;  // a request was queued: wake the worker at the end
constexpr uint32_t PYSTATE_STOP = 0x04;  // the bridge is shutting down

constexpr uint32_t SLOTS = 1;

}  // namespace

// Blocks whose request is queued or being evaluated; one request in flight.
static PYTHON_EVAL *EvalFBs[SLOTS] = {nullptr};
// Slot the cycle fills next and slot the worker serves; both stay 0.
static uint32_t Current_PLC_EvalFB = 0;
static uint32_t Current_Python_EvalFB = 0;
static uint32_t PythonState = 0;

// The text last handed to the worker, zero-terminated.  A STRING cell has no
// room for the zero after 126 characters, so the worker gets this copy; it
// stays unchanged until the worker's next call.
static char handed_text[IEC_STRING_LEN + 1];

int32_t __init_py_ext(int32_t, char **) {
    Current_Python_EvalFB = 0;
    Current_PLC_EvalFB = 0;
    shared_store(PythonState, uint32_t(0));
    EvalFBs[0] = nullptr;
    return 0;
}

void __retrieve_py_ext(void) {
    shared_store(PythonState, TryLockPython() ? PYSTATE_HELD : uint32_t(0));
}

void __publish_py_ext(void) {
    uint32_t state = shared_load(PythonState);
    if (!(state & PYSTATE_HELD)) return;
    if (state & PYSTATE_WAKE) UnBlockPythonCommands();
    UnLockPython();
}

void __cleanup_py_ext(void) {
    shared_store(PythonState, PYSTATE_STOP);
    UnBlockPythonCommands();
}

void __PythonEvalFB(int poll, PYTHON_EVAL *data__) {
    // Latching runs in every cycle, lock or not: these cells are the cycle's.
    IEC_BOOL request = IS_TRUE(data__->REQUEST);
    if (!request) SET(data__->READY, IEC_FALSE);
    if (request && (poll || !IS_TRUE(data__->REQUEST_PREV)) && !IS_TRUE(data__->PENDING)) {
        SET(data__->PENDING, IEC_TRUE);
        SET(data__->STAGED, GET(data__->EXPR));
    }
    SET(data__->REQUEST_PREV, request);

    // Collecting and queuing need the lock, which the whole cycle holds or not.
    if (!(shared_load(PythonState) & PYSTATE_HELD)) return;
    if (GET(data__->REQ_STATE) == REQ_REPLIED) {
        SET(data__->ANSWER, GET(data__->EXCHANGE));
        SET(data__->READY, IEC_TRUE);
        SET(data__->REQ_STATE, IEC_DWORD(REQ_IDLE));
        if (!poll) SET(data__->PENDING, IEC_FALSE);
    } else if (poll) {
        SET(data__->READY, IEC_FALSE);
    }
    // One request in flight: while another block holds the slot this one
    // stays latched and queues in a later cycle, so neither loses its answer.
    if (IS_TRUE(data__->PENDING) && GET(data__->REQ_STATE) == REQ_IDLE && !EvalFBs[Current_PLC_EvalFB]) {
        EvalFBs[Current_PLC_EvalFB] = data__;
        SET(data__->EXCHANGE, GET(data__->STAGED));
        if (poll)
            SET(data__->PENDING, IEC_FALSE);
        else
            SET(data__->READY, IEC_FALSE);
        SET(data__->REQ_STATE, IEC_DWORD(REQ_QUEUED));
        shared_store(PythonState, shared_load(PythonState) | PYSTATE_WAKE);
        Current_PLC_EvalFB = 0;
    }
}

// Stores the worker's answer in EXCHANGE: its first 126 characters at most,
// counted by the length byte, with no terminating zero.
static void store_answer(PYTHON_EVAL *block, const char *result) {
    if (shared_load(block->EXCHANGE.flags) & CELL_FORCED) return;
    IEC_STRING answer = GET(block->EXCHANGE);
    answer.len = 0;
    if (result) {
        while (answer.len < IEC_STRING_LEN && result[answer.len] != '\0') answer.len++;
        memcpy(answer.body, result, answer.len);
    }
    shared_store(block->EXCHANGE.value, answer);
}

// Copies EXCHANGE's text into handed_text with its zero; a length byte above
// 126 is taken as 126, so nothing beyond the cell is read.
static char *hand_out(PYTHON_EVAL *block) {
    IEC_STRING text = GET(block->EXCHANGE);
    uint8_t length = text.len > IEC_STRING_LEN ? uint8_t(IEC_STRING_LEN) : text.len;
    memcpy(handed_text, text.body, length);
    handed_text[length] = '\0';
    return handed_text;
}

char *PythonIterator(char *result, void **id) {
    if (shared_load(PythonState) & PYSTATE_STOP) return nullptr;
    LockPython();
    PYTHON_EVAL *p = EvalFBs[Current_Python_EvalFB];

    // The answer to the text the previous call handed out; any other result
    // (the first call's, or one with no text out) is ignored.
    if (p && GET(p->REQ_STATE) == REQ_TAKEN) {
        store_answer(p, result);
        EvalFBs[Current_Python_EvalFB] = nullptr;
        SET(p->REQ_STATE, IEC_DWORD(REQ_REPLIED));
        Current_Python_EvalFB = 0;
        p = EvalFBs[Current_Python_EvalFB];
    }

    while (!p || GET(p->REQ_STATE) != REQ_QUEUED) {
        UnLockPython();
        if (WaitPythonCommands() != 0) return nullptr;
        if (shared_load(PythonState) & PYSTATE_STOP) return nullptr;
        LockPython();
        p = EvalFBs[Current_Python_EvalFB];
    }

    SET(p->REQ_STATE, IEC_DWORD(REQ_TAKEN));
    char *text = hand_out(p);
    if (id) *id = p;
    UnLockPython();
    return text;
}
