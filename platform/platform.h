// platform.h - the seam between the runtime and the operating system.
//
// Everything the runtime needs from the OS is declared here and nothing
// above this header includes an OS header.  Each declaration maps onto one
// platform service: platform/posix implements them for Linux, platform/win32
// onto the Win32 calls the runtime was designed around, and the unit tests
// link a controllable fake (tests/support) in their place.
#pragma once

#include <stdint.h>

#include "quendal.h"

typedef quendal_handle plat_handle;
typedef quendal_dword(QUENDAL_THREADCALL *plat_thread_fn)(void *arg);

// Semaphores with counts 0 and 1 (CreateSemaphoreA with maximum count 1).
plat_handle plat_sem_create(int32_t initial);  // null on failure
int plat_sem_try(plat_handle sem);             // 1 when a count was taken, never blocks
int plat_sem_wait(plat_handle sem);            // 0 when a count was taken; else the wait failed
int plat_sem_post(plat_handle sem);            // non-zero when released; 0 refused at count 1
// Every wait under way fails, but a count released before the close still goes
// to one of them; every later call fails at once.  A host with more than one
// thread waiting at a stop gets them all back.
int plat_sem_close(plat_handle sem);

// The cycle timer: auto-reset, one wait released per expiry, an expiry that
// comes while the timer is still signalled is not counted.
plat_handle plat_timer_create(void);  // unarmed; null on failure
// due_100ns < 0: relative due time in 100-ns units (0 or above: at once);
// period_ms: expiries after the first.  Replaces any earlier arming.
int plat_timer_set(plat_handle timer, int64_t due_100ns, int32_t period_ms);  // 0 on failure
int plat_timer_wait(plat_handle timer);  // 0 on an expiry; else the wait failed
// After the close a wait under way fails by the next expiry at the latest and
// every later wait fails at once.
int plat_timer_close(plat_handle timer);

// A joinable thread that runs at once.
plat_handle plat_thread_start(plat_thread_fn fn, void *arg);  // null on failure
int plat_thread_join(plat_handle thread);   // 0 when the thread has ended
int plat_thread_close(plat_handle thread);  // non-zero on success

// A mutual-exclusion lock in storage the caller owns.
void plat_lock_init(quendal_lock *lock);
void plat_lock_delete(quendal_lock *lock);
void plat_lock_enter(quendal_lock *lock);
void plat_lock_leave(quendal_lock *lock);

// One indivisible compare-and-exchange of a 32-bit word; the new value comes
// before the compared one, as the platform takes them.  Returns the value found.
int32_t plat_cas32(int32_t volatile *target, int32_t exchange, int32_t compared);

// One wall-clock reading: whole seconds since 1970 UTC and milliseconds.
void plat_clock(quendal_timeb *out);

// Timer resolution of 1 ms for the rest of the process's life.
void plat_timer_resolution_1ms(void);

// The error number of the calling thread's last failed platform call.
int32_t plat_last_error(void);

// Provided by the runtime; each backend runs them when the library is loaded
// and unloaded (a constructor and destructor on ELF, DllMain on Windows).
void vornix_dll_init(void);
void vornix_dll_destroy(void);
