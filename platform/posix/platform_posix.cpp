// platform_posix.cpp - the platform seam on Linux and other POSIX systems.
//
// Semaphores and the cycle timer are small monitors (a mutex and a condition
// variable on CLOCK_MONOTONIC).  Their objects are never freed: a closed one
// goes to a free list and is reused by the next create, and every close bumps
// a generation number that makes waits under way, and waits through a stale
// handle, fail.  So a host thread that is still inside a wait, or that calls
// in after a stop, never touches freed memory.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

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

// Common part of the monitors: the lock, the condition, liveness.
struct Monitor {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint64_t generation = 0;
    bool open = false;
    Monitor *next_free = nullptr;

    bool setup() {
        pthread_condattr_t attr;
        if (pthread_condattr_init(&attr) != 0) return false;
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        bool ok = pthread_cond_init(&cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
        return ok && pthread_mutex_init(&mutex, nullptr) == 0;
    }
};

struct Sem : Monitor {
    int count = 0;
    uint64_t count_generation = 0;  // the generation in which count became 1
};

struct Timer : Monitor {
    bool armed = false;
    int64_t due = 0;     // monotonic ns of the next expiry
    int64_t period = 0;  // ns; 0 means a single expiry
};

// Free lists of closed objects, reused by the next create.
pthread_mutex_t pool_mutex = PTHREAD_MUTEX_INITIALIZER;
Monitor *free_sems = nullptr;
Monitor *free_timers = nullptr;

template <class T>
T *take(Monitor *&free_list) {
    pthread_mutex_lock(&pool_mutex);
    Monitor *m = free_list;
    if (m) free_list = m->next_free;
    pthread_mutex_unlock(&pool_mutex);
    if (m) return static_cast<T *>(m);
    T *fresh = new (std::nothrow) T;
    if (!fresh) return nullptr;
    if (!fresh->setup()) {
        delete fresh;
        return nullptr;
    }
    return fresh;
}

void give_back(Monitor *m, Monitor *&free_list) {
    pthread_mutex_lock(&pool_mutex);
    m->next_free = free_list;
    free_list = m;
    pthread_mutex_unlock(&pool_mutex);
}

// Marks the object closed and wakes every waiter; they see the new
// generation and fail.  Returns false for a handle that was not open.
bool close_monitor(Monitor *m) {
    pthread_mutex_lock(&m->mutex);
    bool was_open = m->open;
    m->open = false;
    m->generation++;
    pthread_cond_broadcast(&m->cond);
    pthread_mutex_unlock(&m->mutex);
    return was_open;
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
    Sem *s = take<Sem>(free_sems);
    if (!s) return fail(ENOMEM), nullptr;
    pthread_mutex_lock(&s->mutex);
    s->count = initial;
    s->count_generation = s->generation;
    s->open = true;
    pthread_mutex_unlock(&s->mutex);
    return s;
}

int plat_sem_try(plat_handle h) {
    if (!h) return fail(EINVAL);
    Sem *s = static_cast<Sem *>(h);
    pthread_mutex_lock(&s->mutex);
    int taken = s->open && s->count == 1;
    if (taken) s->count = 0;
    pthread_mutex_unlock(&s->mutex);
    return taken;
}

int plat_sem_wait(plat_handle h) {
    if (!h) return fail(EINVAL), -1;
    Sem *s = static_cast<Sem *>(h);
    pthread_mutex_lock(&s->mutex);
    uint64_t generation = s->generation;
    int result = -1;
    if (s->open) {
        while (s->open && s->generation == generation && s->count == 0)
            pthread_cond_wait(&s->cond, &s->mutex);
        // A count released before a close still goes to a wait that was under
        // way, as a release hands it over at once on Windows; a count of a
        // later life of the object never does.
        if (s->count == 1 && s->count_generation == generation) {
            s->count = 0;
            result = 0;
        }
    }
    pthread_mutex_unlock(&s->mutex);
    if (result != 0) last_error = EBADF;
    return result;
}

int plat_sem_post(plat_handle h) {
    if (!h) return fail(EINVAL);
    Sem *s = static_cast<Sem *>(h);
    pthread_mutex_lock(&s->mutex);
    int released = s->open && s->count == 0;
    if (released) {
        s->count = 1;
        s->count_generation = s->generation;
        pthread_cond_signal(&s->cond);
    }
    pthread_mutex_unlock(&s->mutex);
    if (!released) last_error = EOVERFLOW;
    return released;
}

int plat_sem_close(plat_handle h) {
    if (!h) return fail(EINVAL);
    Sem *s = static_cast<Sem *>(h);
    if (!close_monitor(s)) return fail(EBADF);
    give_back(s, free_sems);
    return 1;
}

// ---- The cycle timer ----------------------------------------------------------

plat_handle plat_timer_create(void) {
    Timer *t = take<Timer>(free_timers);
    if (!t) return fail(ENOMEM), nullptr;
    pthread_mutex_lock(&t->mutex);
    t->armed = false;
    t->open = true;
    pthread_mutex_unlock(&t->mutex);
    return t;
}

int plat_timer_set(plat_handle h, int64_t due_100ns, int32_t period_ms) {
    if (!h || period_ms < 0) return fail(EINVAL);
    Timer *t = static_cast<Timer *>(h);
    int64_t now = mono_ns();
    pthread_mutex_lock(&t->mutex);
    int ok = t->open;
    if (ok) {
        t->due = due_100ns < 0 ? now + (-due_100ns) * 100 : now;
        t->period = int64_t(period_ms) * 1000000;
        t->armed = true;
        pthread_cond_broadcast(&t->cond);
    }
    pthread_mutex_unlock(&t->mutex);
    return ok ? 1 : fail(EBADF);
}

int plat_timer_wait(plat_handle h) {
    if (!h) return fail(EINVAL), -1;
    Timer *t = static_cast<Timer *>(h);
    pthread_mutex_lock(&t->mutex);
    uint64_t generation = t->generation;
    int result = -1;
    while (t->open && t->generation == generation) {
        if (!t->armed) {
            pthread_cond_wait(&t->cond, &t->mutex);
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
        timespec until = to_timespec(t->due);
        pthread_cond_timedwait(&t->cond, &t->mutex, &until);
    }
    pthread_mutex_unlock(&t->mutex);
    if (result != 0) last_error = EBADF;
    return result;
}

int plat_timer_close(plat_handle h) {
    if (!h) return fail(EINVAL);
    Timer *t = static_cast<Timer *>(h);
    if (!close_monitor(t)) return fail(EBADF);
    give_back(t, free_timers);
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
