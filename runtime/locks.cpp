// locks.cpp - the hand-off locks between the cycle thread and host threads.
//
// Two meetings, each a lock and a signal on the 0/1 semaphores that startPLC
// creates: the debug section (debug_sem with __DEBUG) and the debug signal
// (debug_wait_sem with the snapshot's cycle number), the Python lock
// (python_sem) and the Python signal (python_wait_sem).  The cycle thread
// only ever tries; host threads block.  After stopPLC the handles are null:
// tries and waits then fail and releases do nothing.
#include "platform/platform.h"
#include "quendal.h"
#include "runtime/shared.h"

uint8_t __DEBUG = 0;

// Cycle number of the last announced snapshot; stored before the signal is
// given and read after it is taken, so the semaphore orders the two.
static uint32_t __debug_tick = 0;

int32_t TryEnterDebugSection(void) {
    quendal_handle sem = shared_load(debug_sem);
    if (!plat_sem_try(sem)) return 0;
    if (shared_load(__DEBUG)) return 1;
    plat_sem_post(sem);
    return 0;
}

int32_t LeaveDebugSection(void) { return plat_sem_post(shared_load(debug_sem)); }

int32_t suspendDebug(int32_t disable) {
    quendal_handle sem = shared_load(debug_sem);
    plat_sem_wait(sem);  // a failed wait goes on as if the section were held
    shared_store(__DEBUG, uint8_t(disable ? 0 : 1));
    if (disable) plat_sem_post(sem);
    return 0;
}

int32_t resumeDebug(void) {
    shared_store(__DEBUG, uint8_t(1));
    return plat_sem_post(shared_load(debug_sem));
}

int32_t InitiateDebugTransfer(void) {
    shared_store(__debug_tick, shared_load(__tick));
    return plat_sem_post(shared_load(debug_wait_sem));
}

int32_t WaitDebugData(uint32_t *tick) {
    int32_t failed = plat_sem_wait(shared_load(debug_wait_sem)) != 0;
    if (tick) *tick = shared_load(__debug_tick);
    return failed;
}

int32_t TryLockPython(void) { return plat_sem_try(shared_load(python_sem)); }

int32_t LockPython(void) { return plat_sem_wait(shared_load(python_sem)) == 0; }

int32_t UnLockPython(void) { return plat_sem_post(shared_load(python_sem)); }

int32_t WaitPythonCommands(void) { return plat_sem_wait(shared_load(python_wait_sem)) != 0; }

int32_t UnBlockPythonCommands(void) { return plat_sem_post(shared_load(python_wait_sem)); }
