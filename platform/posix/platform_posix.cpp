// platform_posix.cpp - the platform seam on Linux and other POSIX systems.
//
// Semaphores are one atomic word each, a futex on Linux: a try and a release
// never take a lock, so the cycle thread never waits for a host thread there.
// The cycle timer is a small monitor: its state under a mutex, and on Linux
// a futex word its waiter sleeps on until the due time (elsewhere a
// condition variable on CLOCK_MONOTONIC).  Both kinds of object live in
// fixed pools inside the library and are never freed: a closed one is reused
// by a later create, and every close and create moves the object to a new
// generation, which makes waits under way, and waits through a stale handle,
// fail.  So a host thread that is still inside a wait, or that calls in
// after a stop, never touches freed memory, and unloading the library leaves
// nothing allocated.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#ifdef __linux__
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <new>

#include "platform/platform.h"

namespace {

thread_local int32_t last_error = 0;

int fail(int err) {
    last_error = err;
    return 0;
}

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

timespec to_timespec(int64_t ns) {
    timespec ts;
    ts.tv_sec = time_t(ns / 1000000000);
    ts.tv_nsec = long(ns % 1000000000);
    return ts;
}

// ---- Sleeping on a word --------------------------------------------------------

#ifdef __linux__
// Sleeps while *word holds `expected` (returns at once otherwise, or on a
// signal; callers look again).
void word_wait(std::atomic<uint32_t> &word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void word_wake(std::atomic<uint32_t> &word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}
// As word_wait, and at the latest until `until` (monotonic ns).
void word_wait_until(std::atomic<uint32_t> &word, uint32_t expected, int64_t until) {
    timespec at = to_timespec(until);
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected, &at, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}
#else
// Elsewhere a short sleep stands in for the futex; a semaphore wait is a
// host thread's, never the cycle's.
void word_wait(std::atomic<uint32_t> &word, uint32_t expected) {
    if (word.load() != expected) return;
    timespec pause = {0, 200000};
    nanosleep(&pause, nullptr);
}
void word_wake(std::atomic<uint32_t> &, int) {}
#endif

// ---- Semaphores --------------------------------------------------------------------

// The word of a semaphore: bit 0 the count, bit 1 open, the rest the
// generation.  A close moves an open semaphore to the next generation and
// keeps its count; a create moves a closed one on again.  A count released
// before the close still goes to a wait that was under way (a release hands
// it over at once on Windows); a count of a later life never does.
constexpr uint32_t SEM_COUNT = 1u;
constexpr uint32_t SEM_OPEN = 2u;
constexpr uint32_t SEM_GENERATION = 4u;

struct Sem {
    std::atomic<uint32_t> word{0};
    std::atomic<uint32_t> waiters{0};
    std::atomic<bool> taken{false};  // in use between a create and its close
};

constexpr int kSems = 64;
Sem sems[kSems];

uint32_t generation_of(uint32_t word) { return word & ~(SEM_COUNT | SEM_OPEN); }

Sem *as_sem(plat_handle h) {
    Sem *s = static_cast<Sem *>(h);
    return s >= sems && s < sems + kSems ? s : nullptr;
}

// Takes the count from `seen` if it still holds it; false when the word moved.
bool take_count(Sem *s, uint32_t &seen) {
    return s->word.compare_exchange_weak(seen, seen & ~SEM_COUNT, std::memory_order_acquire,
                                         std::memory_order_relaxed);
}

// ---- The cycle timer's monitor ---------------------------------------------------

struct Timer {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    // Moves on at each change a waiter must see (set, close), under the
    // mutex; the Linux waiter sleeps on it without the mutex.  (A timed
    // condition wait took the mutex back marked contended, so that every
    // expiry cost the cycle one more system call, a futex wake for no one.)
    std::atomic<uint32_t> changes{0};
    bool ready = false;  // the condition is set up
    bool taken = false;  // in use between a create and its close
    uint64_t generation = 0;
    bool open = false;
    bool armed = false;
    int64_t due = 0;     // monotonic ns of the next expiry
    int64_t period = 0;  // ns; 0 means a single expiry
};

constexpr int kTimers = 16;
Timer timers[kTimers];
pthread_mutex_t pool_mutex = PTHREAD_MUTEX_INITIALIZER;

Timer *as_timer(plat_handle h) {
    Timer *t = static_cast<Timer *>(h);
    return t >= timers && t < timers + kTimers ? t : nullptr;
}

// With the mutex held: sleeps, the mutex let go meanwhile, until a change
// or the monotonic time `until` (0: no time).  Callers look again.
void timer_sleep(Timer *t, int64_t until) {
#ifdef __linux__
    uint32_t seen = t->changes.load(std::memory_order_relaxed);
    pthread_mutex_unlock(&t->mutex);
    if (until)
        word_wait_until(t->changes, seen, until);
    else
        word_wait(t->changes, seen);
    pthread_mutex_lock(&t->mutex);
#else
    if (!until) {
        pthread_cond_wait(&t->cond, &t->mutex);
        return;
    }
    timespec at = to_timespec(until);
    pthread_cond_timedwait(&t->cond, &t->mutex, &at);
#endif
}

// With the mutex held, after a change a waiter must see; the waiter is
// woken by timer_wake once the mutex is let go.
void timer_changed(Timer *t) {
    t->changes.fetch_add(1, std::memory_order_relaxed);
#ifndef __linux__
    pthread_cond_broadcast(&t->cond);
#endif
}

void timer_wake(Timer *t) { word_wake(t->changes, INT_MAX); }

bool setup_cond(pthread_cond_t *cond) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return false;
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    bool ok = pthread_cond_init(cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    return ok;
}

struct Thread {
    pthread_t id;
    plat_thread_fn fn;
    void *arg;
    bool joined = false;
};

void *thread_main(void *p) {
    Thread *t = static_cast<Thread *>(p);
    t->fn(t->arg);
    return nullptr;
}

struct PosixLock {
    pthread_mutex_t mutex;
};
static_assert(sizeof(PosixLock) <= sizeof(quendal_lock), "quendal_lock too small");
static_assert(alignof(PosixLock) <= alignof(quendal_lock), "quendal_lock misaligned");

pthread_mutex_t *as_mutex(quendal_lock *lock) {
    return &reinterpret_cast<PosixLock *>(lock)->mutex;
}

}  // namespace

// ---- Semaphores -----------------------------------------------------------

plat_handle plat_sem_create(int32_t initial) {
    if (initial < 0 || initial > 1) return fail(EINVAL), nullptr;
    for (Sem &s : sems) {
        bool expected = false;
        if (!s.taken.compare_exchange_strong(expected, true)) continue;
        uint32_t w = s.word.load();
        s.word.store(generation_of(w) + SEM_GENERATION + SEM_OPEN + uint32_t(initial));
        return &s;
    }
    return fail(ENOMEM), nullptr;
}

int plat_sem_try(plat_handle h) {
    Sem *s = as_sem(h);
    if (!s) return fail(EINVAL);
    uint32_t w = s->word.load(std::memory_order_relaxed);
    while ((w & (SEM_OPEN | SEM_COUNT)) == (SEM_OPEN | SEM_COUNT))
        if (take_count(s, w)) return 1;
    return 0;
}

int plat_sem_wait(plat_handle h) {
    Sem *s = as_sem(h);
    if (!s) return fail(EINVAL), -1;
    uint32_t w = s->word.load();
    if (!(w & SEM_OPEN)) return fail(EBADF), -1;
    uint32_t generation = generation_of(w);
    s->waiters.fetch_add(1);
    int result = -1;
    for (;;) {
        w = s->word.load();
        bool same_life = generation_of(w) == generation && (w & SEM_OPEN);
        bool closed_after = generation_of(w) == generation + SEM_GENERATION && !(w & SEM_OPEN);
        if (!same_life && !(closed_after && (w & SEM_COUNT))) break;  // closed, or a later life
        if (w & SEM_COUNT) {
            if (take_count(s, w)) {
                result = 0;
                break;
            }
            continue;
        }
        word_wait(s->word, w);
    }
    s->waiters.fetch_sub(1);
    if (result != 0) last_error = EBADF;
    return result;
}

int plat_sem_post(plat_handle h) {
    Sem *s = as_sem(h);
    if (!s) return fail(EINVAL);
    uint32_t w = s->word.load(std::memory_order_relaxed);
    for (;;) {
        if ((w & (SEM_OPEN | SEM_COUNT)) != SEM_OPEN) return fail(EOVERFLOW);
        if (s->word.compare_exchange_weak(w, w | SEM_COUNT)) break;
    }
    if (s->waiters.load() != 0) word_wake(s->word, 1);
    return 1;
}

int plat_sem_close(plat_handle h) {
    Sem *s = as_sem(h);
    if (!s) return fail(EINVAL);
    uint32_t w = s->word.load();
    for (;;) {
        if (!(w & SEM_OPEN)) return fail(EBADF);
        if (s->word.compare_exchange_weak(w, generation_of(w) + SEM_GENERATION + (w & SEM_COUNT))) break;
    }
    word_wake(s->word, INT_MAX);
    s->taken.store(false);
    return 1;
}

// ---- The cycle timer ----------------------------------------------------------

plat_handle plat_timer_create(void) {
    Timer *found = nullptr;
    pthread_mutex_lock(&pool_mutex);
    for (Timer &t : timers) {
        if (t.taken) continue;
        if (!t.ready) t.ready = setup_cond(&t.cond);
        if (!t.ready) break;
        t.taken = true;
        found = &t;
        break;
    }
    pthread_mutex_unlock(&pool_mutex);
    if (!found) return fail(ENOMEM), nullptr;
    pthread_mutex_lock(&found->mutex);
    found->generation++;
    found->armed = false;
    found->open = true;
    pthread_mutex_unlock(&found->mutex);
    return found;
}

int plat_timer_set(plat_handle h, int64_t due_100ns, int32_t period_ms) {
    Timer *t = as_timer(h);
    if (!t || period_ms < 0) return fail(EINVAL);
    int64_t now = mono_ns();
    pthread_mutex_lock(&t->mutex);
    int ok = t->open;
    if (ok) {
        t->due = due_100ns < 0 ? now + (-due_100ns) * 100 : now;
        t->period = int64_t(period_ms) * 1000000;
        t->armed = true;
        timer_changed(t);
    }
    pthread_mutex_unlock(&t->mutex);
    if (ok) timer_wake(t);
    return ok ? 1 : fail(EBADF);
}

int plat_timer_wait(plat_handle h) {
    Timer *t = as_timer(h);
    if (!t) return fail(EINVAL), -1;
    pthread_mutex_lock(&t->mutex);
    uint64_t generation = t->generation;
    int result = -1;
    while (t->open && t->generation == generation) {
        if (!t->armed) {
            timer_sleep(t, 0);
            continue;
        }
        int64_t now = mono_ns();
        if (now >= t->due) {
            // Consume the expiry; those that fell inside an overlong cycle
            // are dropped and the next one keeps the original grid.
            if (t->period > 0)
                t->due += ((now - t->due) / t->period + 1) * t->period;
            else
                t->armed = false;
            result = 0;
            break;
        }
        timer_sleep(t, t->due);
    }
    pthread_mutex_unlock(&t->mutex);
    if (result != 0) last_error = EBADF;
    return result;
}

int plat_timer_close(plat_handle h) {
    Timer *t = as_timer(h);
    if (!t) return fail(EINVAL);
    pthread_mutex_lock(&t->mutex);
    bool was_open = t->open;
    t->open = false;
    t->generation++;
    timer_changed(t);
    pthread_mutex_unlock(&t->mutex);
    timer_wake(t);
    if (!was_open) return fail(EBADF);
    pthread_mutex_lock(&pool_mutex);
    t->taken = false;
    pthread_mutex_unlock(&pool_mutex);
    return 1;
}

// ---- Threads ---------------------------------------------------------------------

plat_handle plat_thread_start(plat_thread_fn fn, void *arg) {
    Thread *t = new (std::nothrow) Thread{};
    if (!t) return fail(ENOMEM), nullptr;
    t->fn = fn;
    t->arg = arg;
    int err = pthread_create(&t->id, nullptr, thread_main, t);
    if (err != 0) {
        delete t;
        return fail(err), nullptr;
    }
    return t;
}

int plat_thread_join(plat_handle h) {
    if (!h) return fail(EINVAL), -1;
    Thread *t = static_cast<Thread *>(h);
    if (!t->joined) {
        int err = pthread_join(t->id, nullptr);
        if (err != 0) return fail(err), -1;
        t->joined = true;
    }
    return 0;
}

int plat_thread_close(plat_handle h) {
    if (!h) return fail(EINVAL);
    Thread *t = static_cast<Thread *>(h);
    if (!t->joined) pthread_detach(t->id);
    delete t;
    return 1;
}

// ---- Lock, atomics, clock ----------------------------------------------------------

void plat_lock_init(quendal_lock *lock) { pthread_mutex_init(as_mutex(lock), nullptr); }
void plat_lock_delete(quendal_lock *lock) { pthread_mutex_destroy(as_mutex(lock)); }
void plat_lock_enter(quendal_lock *lock) { pthread_mutex_lock(as_mutex(lock)); }
void plat_lock_leave(quendal_lock *lock) { pthread_mutex_unlock(as_mutex(lock)); }

int32_t plat_cas32(int32_t volatile *target, int32_t exchange, int32_t compared) {
    return __sync_val_compare_and_swap(target, compared, exchange);
}

void plat_clock(quendal_timeb *out) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    out->time = int32_t(ts.tv_sec);
    out->millitm = uint16_t(ts.tv_nsec / 1000000);
    out->timezone = 0;
    out->dstflag = 0;
}

void plat_timer_resolution_1ms(void) {
#ifdef __linux__
    // The closest Linux has to a process-wide timer resolution: the timer
    // slack of this thread, inherited by the threads it starts afterwards.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

int32_t plat_last_error(void) { return last_error; }

// ---- Load and unload ---------------------------------------------------------------

__attribute__((constructor)) static void library_loaded(void) { vornix_dll_init(); }
__attribute__((destructor)) static void library_unloaded(void) { vornix_dll_destroy(); }
