// plc_main.cpp - the runtime's spine: start and stop, the cycle thread and its
// timer, the clock, the cycle counter and the compare-and-exchange services.
//
// startPLC creates the hand-off semaphores, the cycle timer and the cycle
// thread and runs every subsystem's initialisation in a fixed order; each
// timer expiry then runs one cycle on the cycle thread.  stopPLC closes the
// timer, which makes the cycle thread run one last cycle with PLC_shutdown
// set, waits for it and tears the rest down.
#include <locale.h>
#include <stdio.h>

#include <initializer_list>

#include "platform/platform.h"
#include "quendal.h"
#include "runtime/shared.h"

char *PLC_ID = nullptr;
uint64_t common_ticktime__ = 20000000;  // 20 ms
uint32_t greatest_tick_count__ = 0;
uint32_t __tick = 0;
quendal_time __CURRENT_TIME = {0, 0};
int32_t PLC_shutdown = 0;
quendal_handle PLC_timer = nullptr;
quendal_handle PLC_thread = nullptr;
quendal_timeb timetmp = {0, 0, 0, 0};
quendal_lock Atomic64CS;
quendal_handle debug_sem = nullptr;
quendal_handle debug_wait_sem = nullptr;
quendal_handle python_sem = nullptr;
quendal_handle python_wait_sem = nullptr;

// 0 until __init has got past the debugger's initialisation; decides whether
// __cleanup runs the Python bridge's clean-up.
static int32_t init_level = 0;

// True from a successful startPLC to the end of stopPLC.  Guards against a
// second start over a running cycle thread and against a stop without a
// start, both of which would otherwise run the clean-up hooks twice.
static bool running = false;

void vornix_dll_init(void) { plat_lock_init(&Atomic64CS); }
void vornix_dll_destroy(void) { plat_lock_delete(&Atomic64CS); }

static bool create_sem(quendal_handle &sem, int32_t initial, const char *name) {
    shared_store(sem, plat_sem_create(initial));
    if (sem) return true;
    printf("startPLC CreateSemaphore %s error: %d\n", name, plat_last_error());
    fflush(stdout);
    return false;
}

int32_t startPLC(int32_t argc, char **argv) {
    if (running) {
        printf("startPLC: the PLC is already running\n");
        fflush(stdout);
        return 1;
    }
    setlocale(LC_NUMERIC, "C");
    if (!create_sem(debug_sem, 1, "debug_sem")) return 1;
    if (!create_sem(debug_wait_sem, 0, "debug_wait_sem")) return 1;
    if (!create_sem(python_sem, 1, "python_sem")) return 1;
    if (!create_sem(python_wait_sem, 0, "python_wait_sem")) return 1;
    plat_timer_resolution_1ms();
    shared_store(PLC_timer, plat_timer_create());
    if (!PLC_timer) {
        printf("CreateWaitableTimer failed (%d)\n", plat_last_error());
        fflush(stdout);
        return 1;
    }
    if (__init(argc, argv) != 0) return 1;
    PLC_SetTimer(common_ticktime__, common_ticktime__);
    PLC_thread = plat_thread_start(PlcLoop, nullptr);
    if (!PLC_thread) {
        // A start without a cycle thread is no start: say so.
        printf("startPLC CreateThread error: %d\n", plat_last_error());
        fflush(stdout);
        return 1;
    }
    running = true;
    return 0;
}

int32_t stopPLC(void) {
    if (!running) return 0;
    plat_timer_close(PLC_timer);
    plat_thread_join(PLC_thread);
    __cleanup();
    plat_sem_close(debug_wait_sem);
    plat_sem_close(debug_sem);
    plat_sem_close(python_wait_sem);
    plat_sem_close(python_sem);
    int32_t closed = plat_thread_close(PLC_thread);
    // Later calls through the lock operations find no semaphore and fail
    // cleanly, as do re-armings of the closed timer.
    for (quendal_handle *h : {&debug_wait_sem, &debug_sem, &python_wait_sem, &python_sem, &PLC_timer})
        shared_store(*h, quendal_handle(nullptr));
    PLC_thread = nullptr;
    running = false;
    return closed;
}

int32_t __init(int32_t argc, char **argv) {
    init_level = 0;
    if (common_ticktime__ == 0) common_ticktime__ = 1000000;  // 1 ms
    config_init__();
    __init_debug();
    init_level = 1;
    return __init_py_ext(argc, argv);
}

void __cleanup(void) {
    if (init_level > 0) __cleanup_py_ext();
    __cleanup_debug();
}

void __run(void) {
    uint32_t tick = shared_load(__tick) + 1;
    uint32_t modulus = shared_load(greatest_tick_count__);
    if (modulus != 0) tick %= modulus;
    shared_store(__tick, tick);
    __retrieve_py_ext();
    config_run__(tick);
    __publish_debug();
    __publish_py_ext();
}

void PLC_timer_notify(void) {
    quendal_time now;
    PLC_GetTime(&now);
    shared_store(__CURRENT_TIME.sec, now.sec);
    shared_store(__CURRENT_TIME.nsec, now.nsec);
    __run();
}

quendal_dword QUENDAL_THREADCALL PlcLoop(void *) {
    shared_store(PLC_shutdown, 0);
    do {
        if (plat_timer_wait(shared_load(PLC_timer)) != 0) shared_store(PLC_shutdown, 1);
        PLC_timer_notify();
    } while (shared_load(PLC_shutdown) == 0);
    return quendal_dword(shared_load(PLC_shutdown));
}

void PLC_SetTimer(uint64_t next, uint64_t period) {
    // The due time is relative, in 100-ns units, negative; a next below 100 ns
    // or negative as a signed number expires at once.
    int64_t signed_next = int64_t(next);
    int64_t due = signed_next < 100 ? 0 : -(signed_next / 100);
    // The period is whole milliseconds, at least 1; one that does not fit the
    // platform's signed 32-bit count is clamped to the largest it takes.
    uint64_t period_ms = period < 1000000 ? 1 : period / 1000000;
    if (period_ms > 0x7FFFFFFF) period_ms = 0x7FFFFFFF;
    if (!plat_timer_set(shared_load(PLC_timer), due, int32_t(period_ms))) {
        printf("SetWaitableTimer failed (%d)\n", plat_last_error());
        fflush(stdout);
    }
}

void PLC_GetTime(quendal_time *out) {
    // One reading into a local record, so that concurrent callers never mix
    // the fields of two readings; timetmp keeps a copy of the latest.
    quendal_timeb now;
    plat_clock(&now);
    shared_store(timetmp.time, now.time);
    shared_store(timetmp.millitm, now.millitm);
    shared_store(timetmp.timezone, now.timezone);
    shared_store(timetmp.dstflag, now.dstflag);
    if (!out) return;
    out->sec = now.time;
    out->nsec = int32_t(now.millitm) * 1000000;
}

int32_t ForceSaveRetainReq(void) { return shared_load(PLC_shutdown); }

int32_t AtomicCompareExchange(int32_t *target, int32_t compared, int32_t exchange) {
    if (!target) return 0;
    return plat_cas32(target, exchange, compared);
}

int64_t AtomicCompareExchange64(int64_t *target, int64_t compared, int64_t exchange) {
    if (!target) return 0;
    plat_lock_enter(&Atomic64CS);
    int64_t found = shared_load(*target);
    if (found == compared) shared_store(*target, exchange);
    plat_lock_leave(&Atomic64CS);
    return found;
}
