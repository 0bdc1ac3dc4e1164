// platform_win32.cpp - the platform seam on 32-bit Windows (Quendal.dll).
//
// Each seam function is one Win32 service: the thread is CreateThread's, the
// lock is a CRITICAL_SECTION laid over quendal_lock, the clock is _ftime32.
//
// Semaphores are CreateSemaphoreA objects with maximum count 1, each in a
// record beside a manual-reset "closed" event.  Windows gives no defined
// outcome to a wait on a handle closed under it, and a host may have more
// than one thread waiting at a stop, so a wait waits for the semaphore and
// the event together: the close sets the event, which fails every wait under
// way, while a count released before the close still goes to a wait (the
// semaphore comes first in the wait, so it wins when both are signalled).
// The Win32 handles are closed by the last call to let go of the record.
// Records sit in a fixed pool inside the library and are never freed; taking
// and letting go of one is a compare-exchange, so the cycle thread's try and
// release never wait for a host thread.
//
// The cycle timer is a record too, for the same reason: the runtime stops its
// cycle thread by closing the timer.  The handle the runtime holds is a small
// record around the waitable timer: the close marks it closed and re-arms the
// timer to expire at once, which ends a wait under way, and the woken wait
// sees the mark and reports failure.  The Win32 handle itself is closed only
// when the last user (the owner, or a wait under way) lets go of the record.
// Records are freed only when the library is unloaded: a closed one is reused
// by the next create, so a late caller never touches freed memory.

#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <mmsystem.h>
#include <sys/timeb.h>

#include <atomic>
#include <cstddef>
#include <new>

// quendal_lock is the header's picture of CRITICAL_SECTION, so that a host
// can mirror Atomic64CS; it must be the real thing, field for field.
static_assert(sizeof(quendal_lock) == sizeof(CRITICAL_SECTION), "quendal_lock size");
static_assert(alignof(quendal_lock) == alignof(CRITICAL_SECTION), "quendal_lock alignment");
static_assert(offsetof(quendal_lock, debug_info) == offsetof(RTL_CRITICAL_SECTION, DebugInfo));
static_assert(offsetof(quendal_lock, lock_count) == offsetof(RTL_CRITICAL_SECTION, LockCount));
static_assert(offsetof(quendal_lock, recursion_count) ==
              offsetof(RTL_CRITICAL_SECTION, RecursionCount));
static_assert(offsetof(quendal_lock, owning_thread) ==
              offsetof(RTL_CRITICAL_SECTION, OwningThread));
static_assert(offsetof(quendal_lock, lock_semaphore) ==
              offsetof(RTL_CRITICAL_SECTION, LockSemaphore));
static_assert(offsetof(quendal_lock, spin_count) == offsetof(RTL_CRITICAL_SECTION, SpinCount));

// quendal_timeb is the 32-bit time-of-day record that _ftime32 fills.
static_assert(sizeof(quendal_timeb) == sizeof(__timeb32), "quendal_timeb size");
static_assert(offsetof(quendal_timeb, time) == offsetof(__timeb32, time));
static_assert(offsetof(quendal_timeb, millitm) == offsetof(__timeb32, millitm));
static_assert(offsetof(quendal_timeb, timezone) == offsetof(__timeb32, timezone));
static_assert(offsetof(quendal_timeb, dstflag) == offsetof(__timeb32, dstflag));

static_assert(sizeof(LONG) == sizeof(int32_t), "LONG is the 32-bit word");
static_assert(sizeof(quendal_dword) == sizeof(DWORD), "thread exit code");

namespace {

constexpr const char *timer_name = "WaitableTimer";

int fail(DWORD err) {
    SetLastError(err);
    return 0;
}

struct Timer {
    HANDLE handle = nullptr;
    std::atomic<bool> closed{true};
    // The owner's reference plus one per call under way; the Win32 handle is
    // closed when it drops to 0, and no call can enter the record again.
    std::atomic<LONG> users{0};
    Timer *next_free = nullptr;
};

// Closed timer records, reused by the next create.  Made when the library is
// loaded and freed when it is unloaded, so that a host that loads and unloads
// it again and again keeps nothing of it.
struct Pool {
    CRITICAL_SECTION lock;
    Timer *free_timers = nullptr;
    Pool() { InitializeCriticalSection(&lock); }
    ~Pool() {
        while (Timer *t = free_timers) {
            free_timers = t->next_free;
            delete t;
        }
        DeleteCriticalSection(&lock);
    }
};
Pool pool;

Timer *take_record() {
    EnterCriticalSection(&pool.lock);
    Timer *t = pool.free_timers;
    if (t) pool.free_timers = t->next_free;
    LeaveCriticalSection(&pool.lock);
    return t ? t : new (std::nothrow) Timer;
}

void give_back(Timer *t) {
    EnterCriticalSection(&pool.lock);
    t->next_free = pool.free_timers;
    pool.free_timers = t;
    LeaveCriticalSection(&pool.lock);
}

// Takes a reference for one call; false once the record has been let go.
bool enter(Timer *t) {
    LONG n = t->users.load();
    while (n > 0)
        if (t->users.compare_exchange_weak(n, n + 1)) return true;
    return false;
}

void leave(Timer *t) {
    if (t->users.fetch_sub(1) != 1) return;
    CloseHandle(t->handle);
    t->handle = nullptr;
    give_back(t);
}

// A semaphore and the event its close sets.  `users` is the owner's
// reference plus one per call under way, 0 when the record is free, and
// kBusy while a create fills it or the last user closes its handles; no call
// enters it then.
struct Sem {
    HANDLE sem = nullptr;
    HANDLE closed = nullptr;
    std::atomic<bool> open{false};
    std::atomic<LONG> users{0};
};

constexpr LONG kBusy = -1;
constexpr int kSems = 64;
Sem sems[kSems];

Sem *as_sem(plat_handle h) {
    uintptr_t p = reinterpret_cast<uintptr_t>(h), first = reinterpret_cast<uintptr_t>(sems);
    if (p < first || p >= first + sizeof(sems) || (p - first) % sizeof(Sem) != 0) return nullptr;
    return static_cast<Sem *>(h);
}

// A free record, held busy for the caller to fill; null when all are in use.
Sem *claim_sem() {
    for (Sem &s : sems) {
        LONG idle = 0;
        if (s.users.compare_exchange_strong(idle, kBusy)) return &s;
    }
    return nullptr;
}

// Takes a reference for one call; false when the record is free or busy.
bool enter(Sem *s) {
    LONG n = s->users.load();
    while (n > 0)
        if (s->users.compare_exchange_weak(n, n + 1)) return true;
    return false;
}

// The last user closes the Win32 handles before the record is free again,
// so a create never fills a record whose old handles a call still uses.
void leave(Sem *s) {
    LONG n = s->users.load();
    for (;;) {
        LONG next = n > 1 ? n - 1 : kBusy;
        if (!s->users.compare_exchange_weak(n, next)) continue;
        if (next != kBusy) return;
        break;  // this was the last user: no call can enter any more
    }
    CloseHandle(s->sem);
    CloseHandle(s->closed);
    s->sem = s->closed = nullptr;
    s->users.store(0);
}

// Lets the timer expire at once, with no period: releases one wait.
BOOL expire_now(HANDLE h) {
    LARGE_INTEGER due;
    due.QuadPart = 0;
    return SetWaitableTimer(h, &due, 0, nullptr, nullptr, FALSE);
}

}  // namespace

// ---- Semaphores -----------------------------------------------------------

plat_handle plat_sem_create(int32_t initial) {
    if (initial < 0 || initial > 1) return fail(ERROR_INVALID_PARAMETER), nullptr;
    Sem *s = claim_sem();
    if (!s) return fail(ERROR_TOO_MANY_SEMAPHORES), nullptr;
    s->sem = CreateSemaphoreA(nullptr, LONG(initial), 1, nullptr);
    s->closed = s->sem ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
    if (!s->closed) {
        DWORD err = GetLastError();
        if (s->sem) CloseHandle(s->sem);
        s->sem = nullptr;
        s->users.store(0);
        return fail(err), nullptr;
    }
    s->open.store(true);
    s->users.store(1);  // the owner's reference; publishes the handles
    return s;
}

int plat_sem_try(plat_handle sem) {
    Sem *s = as_sem(sem);
    if (!s || !enter(s)) return fail(ERROR_INVALID_HANDLE);
    int taken = 0;
    if (!s->open.load())
        SetLastError(ERROR_INVALID_HANDLE);
    else
        taken = WaitForSingleObject(s->sem, 0) == WAIT_OBJECT_0;
    DWORD err = GetLastError();
    leave(s);
    SetLastError(err);
    return taken;
}

int plat_sem_wait(plat_handle sem) {
    Sem *s = as_sem(sem);
    if (!s || !enter(s)) return fail(ERROR_INVALID_HANDLE), -1;
    int result = -1;
    DWORD err = ERROR_INVALID_HANDLE;
    if (s->open.load()) {
        // The close sets its event after clearing `open`, so a wait that saw
        // the semaphore open cannot miss the close.
        HANDLE both[2] = {s->sem, s->closed};
        DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0)
            result = 0;
        else if (r == WAIT_FAILED)
            err = GetLastError();
    }
    leave(s);
    if (result != 0) SetLastError(err);
    return result;
}

int plat_sem_post(plat_handle sem) {
    Sem *s = as_sem(sem);
    if (!s || !enter(s)) return fail(ERROR_INVALID_HANDLE);
    int released = 0;
    if (!s->open.load())
        SetLastError(ERROR_INVALID_HANDLE);
    else  // refused with ERROR_TOO_MANY_POSTS when the count is already 1
        released = ReleaseSemaphore(s->sem, 1, nullptr) != 0;
    DWORD err = GetLastError();
    leave(s);
    SetLastError(err);
    return released;
}

int plat_sem_close(plat_handle sem) {
    Sem *s = as_sem(sem);
    if (!s || !enter(s)) return fail(ERROR_INVALID_HANDLE);
    bool was_open = s->open.exchange(false);
    if (was_open) {
        SetEvent(s->closed);  // fails every wait under way
        leave(s);             // the owner's reference
    }
    leave(s);
    return was_open ? 1 : fail(ERROR_INVALID_HANDLE);
}

// ---- The cycle timer ----------------------------------------------------------

plat_handle plat_timer_create(void) {
    Timer *t = take_record();
    if (!t) return fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    HANDLE h = CreateWaitableTimerA(nullptr, FALSE, timer_name);
    if (h && GetLastError() == ERROR_ALREADY_EXISTS) {
        // The name belongs to a live timer of another cycle thread (another
        // PLC in this session).  Sharing one auto-reset timer would split the
        // expiries between the two and let one's stop end the other's cycles,
        // so this one goes without the name.
        CloseHandle(h);
        h = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    }
    if (!h) {
        DWORD err = GetLastError();
        give_back(t);
        return fail(err), nullptr;
    }
    t->handle = h;
    t->closed.store(false);
    t->users.store(1);
    return t;
}

int plat_timer_set(plat_handle timer, int64_t due_100ns, int32_t period_ms) {
    Timer *t = static_cast<Timer *>(timer);
    if (!t || period_ms < 0) return fail(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    if (!enter(t)) return fail(ERROR_INVALID_HANDLE);
    int ok = 0;
    if (t->closed.load()) {
        SetLastError(ERROR_INVALID_HANDLE);
    } else {
        // Negative: relative to now, in 100-ns units; 0 lies in the past and
        // so expires at once.
        LARGE_INTEGER due;
        due.QuadPart = due_100ns < 0 ? due_100ns : 0;
        ok = SetWaitableTimer(t->handle, &due, LONG(period_ms), nullptr, nullptr, FALSE) != 0;
    }
    DWORD err = GetLastError();
    leave(t);
    if (!ok) SetLastError(err);
    return ok;
}

int plat_timer_wait(plat_handle timer) {
    Timer *t = static_cast<Timer *>(timer);
    if (!t) return fail(ERROR_INVALID_HANDLE), -1;
    if (!enter(t)) return fail(ERROR_INVALID_HANDLE), -1;
    int result = -1;
    if (!t->closed.load()) {
        DWORD r = WaitForSingleObject(t->handle, INFINITE);
        if (r == WAIT_OBJECT_0 && !t->closed.load()) {
            result = 0;
        } else if (r == WAIT_OBJECT_0) {
            // Woken by the close: pass the wake-up on to any other wait
            // under way before letting go.
            expire_now(t->handle);
        }
    }
    DWORD err = result == 0 ? 0 : GetLastError();
    leave(t);
    if (result != 0) SetLastError(err ? err : ERROR_INVALID_HANDLE);
    return result;
}

int plat_timer_close(plat_handle timer) {
    Timer *t = static_cast<Timer *>(timer);
    if (!t) return fail(ERROR_INVALID_HANDLE);
    if (!enter(t)) return fail(ERROR_INVALID_HANDLE);
    bool was_open = !t->closed.exchange(true);
    if (was_open) {
        // The mark is set before the expiry, so the wait it wakes fails; a
        // wait that starts later sees the mark and fails at once.
        expire_now(t->handle);
        leave(t);  // the owner's reference
    }
    leave(t);
    return was_open ? 1 : fail(ERROR_INVALID_HANDLE);
}

// ---- Threads ---------------------------------------------------------------------

plat_handle plat_thread_start(plat_thread_fn fn, void *arg) {
    return CreateThread(nullptr, 0, fn, arg, 0, nullptr);
}

int plat_thread_join(plat_handle thread) {
    if (!thread) return fail(ERROR_INVALID_HANDLE), -1;
    return WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0 ? 0 : -1;
}

int plat_thread_close(plat_handle thread) {
    if (!thread) return fail(ERROR_INVALID_HANDLE);
    return CloseHandle(thread) != 0;
}

// ---- Lock, atomics, clock ----------------------------------------------------------

static CRITICAL_SECTION *as_cs(quendal_lock *lock) {
    return reinterpret_cast<CRITICAL_SECTION *>(lock);
}

void plat_lock_init(quendal_lock *lock) { InitializeCriticalSection(as_cs(lock)); }
void plat_lock_delete(quendal_lock *lock) { DeleteCriticalSection(as_cs(lock)); }
void plat_lock_enter(quendal_lock *lock) { EnterCriticalSection(as_cs(lock)); }
void plat_lock_leave(quendal_lock *lock) { LeaveCriticalSection(as_cs(lock)); }

int32_t plat_cas32(int32_t volatile *target, int32_t exchange, int32_t compared) {
    return int32_t(InterlockedCompareExchange(reinterpret_cast<LONG volatile *>(target),
                                              LONG(exchange), LONG(compared)));
}

void plat_clock(quendal_timeb *out) {
    __timeb32 now;
    _ftime32(&now);
    out->time = int32_t(now.time);
    out->millitm = uint16_t(now.millitm);
    out->timezone = int16_t(now.timezone);
    out->dstflag = int16_t(now.dstflag);
}

void plat_timer_resolution_1ms(void) { timeBeginPeriod(1); }

int32_t plat_last_error(void) { return int32_t(GetLastError()); }

// ---- Load and unload ---------------------------------------------------------------

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) vornix_dll_init();
    if (reason == DLL_PROCESS_DETACH) vornix_dll_destroy();
    return TRUE;
}
