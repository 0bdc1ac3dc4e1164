// fake_platform.cpp - the controllable platform of the unit tests.
#include "tests/support/fake_platform.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "platform/platform.h"

namespace {

using namespace std::chrono_literals;

// Implements the plat_ functions on standard mutexes, condition variables and threads, while the
// clock, the timer expiries and the failures come from the test. The fake:: controls write shared
// state that the plat_ functions read, under state_mutex; each semaphore or timer guards its own
// fields with its own mutex. The two kinds of mutex are never held together, so they have no order
// to keep. A cycle thread blocks in plat_timer_wait until expire() signals the newest timer or the
// timer is closed.
std::mutex state_mutex;  // guards everything below but the objects' own state
int64_t clock_ms = int64_t(1700000000) * 1000;
std::vector<fake::Arming> armings_made;
int sem_fail_countdown = 0;
int32_t sem_fail_err = 0;
int32_t timer_create_err = 0;
int32_t timer_set_err = 0;
int32_t thread_start_err = 0;
int resolution_count = 0;
int sem_create_count = 0;
int sem_close_count = 0;
int thread_start_count = 0;
// Per thread, so a failure must be read on the thread that met it. Neither a later success nor
// reset() clears it.
thread_local int32_t last_error = 0;

// A binary semaphore: waits wake on a count of exactly 1, so the initial count must be 0 or 1.
struct Sem {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    bool open = true;
};

struct Timer {
    std::mutex m;
    std::condition_variable cv;
    bool open = true;
    bool signalled = false;
    int waiting = 0;
    // Only ever grows, which lets expire() tell a new wait from the one it has just released.
    uint64_t waits_begun = 0;
};

Timer *the_timer = nullptr;  // the most recently created timer

// Semaphores and timers are kept to the end of the process rather than freed
// at their close, so that a late waiter never touches freed memory; the
// tests create few.
std::deque<Sem> all_sems;
// A deque that grows at its end leaves its elements in place, so the handles given out, which
// point at them, stay valid.
std::deque<Timer> all_timers;

struct Thread {
    std::thread t;
};

struct MutexLock {
    std::mutex m;
};
static_assert(sizeof(MutexLock) <= sizeof(quendal_lock), "quendal_lock too small");

}  // namespace

namespace fake {

// sem_fail_err may keep its old value, as it is read only when a countdown reaches 0. The newest
// timer also stays selected.
void reset() {
    std::lock_guard<std::mutex> g(state_mutex);
    armings_made.clear();
    sem_fail_countdown = 0;
    timer_create_err = timer_set_err = thread_start_err = 0;
    resolution_count = sem_create_count = sem_close_count = thread_start_count = 0;
}

void set_clock(int32_t seconds, uint16_t milliseconds) {
    std::lock_guard<std::mutex> g(state_mutex);
    clock_ms = int64_t(seconds) * 1000 + milliseconds;
}

void advance_clock_ms(int64_t ms) {
    std::lock_guard<std::mutex> g(state_mutex);
    clock_ms += ms;
}

void fail_sem_create(int n, int32_t err) {
    std::lock_guard<std::mutex> g(state_mutex);
    sem_fail_countdown = n;
    sem_fail_err = err;
}

void fail_timer_create(int32_t err) {
    std::lock_guard<std::mutex> g(state_mutex);
    timer_create_err = err;
}

void fail_timer_set(int32_t err) {
    std::lock_guard<std::mutex> g(state_mutex);
    timer_set_err = err;
}

void fail_thread_start(int32_t err) {
    std::lock_guard<std::mutex> g(state_mutex);
    thread_start_err = err;
}

// Returns a copy, so the caller can walk it while the cycle thread goes on arming.
std::vector<Arming> armings() {
    std::lock_guard<std::mutex> g(state_mutex);
    return armings_made;
}

int resolution_requests() {
    std::lock_guard<std::mutex> g(state_mutex);
    return resolution_count;
}

int sems_created() {
    std::lock_guard<std::mutex> g(state_mutex);
    return sem_create_count;
}

int sems_closed() {
    std::lock_guard<std::mutex> g(state_mutex);
    return sem_close_count;
}

int threads_started() {
    std::lock_guard<std::mutex> g(state_mutex);
    return thread_start_count;
}

bool expire() {
    Timer *t;
    {
        std::lock_guard<std::mutex> g(state_mutex);
        t = the_timer;
    }
    if (!t) return false;
    std::unique_lock<std::mutex> lk(t->m);
    if (!t->cv.wait_for(lk, 5s, [&] { return t->waiting > 0 || !t->open; })) return false;
    // Read before the signal and under the same lock. The released thread still counts in waiting
    // until it wakes, so waiting > 0 alone would be true at once; with begun at 4, only the wait
    // that makes it 5 ends this call.
    uint64_t begun = t->waits_begun;
    t->signalled = true;
    t->cv.notify_all();
    // The cycle has run once the thread begins its next wait.
    return t->cv.wait_for(lk, 5s, [&] { return t->waits_begun > begun && t->waiting > 0; });
}

bool timer_has_waiter() {
    Timer *t;
    {
        std::lock_guard<std::mutex> g(state_mutex);
        t = the_timer;
    }
    if (!t) return false;
    std::unique_lock<std::mutex> lk(t->m);
    return t->cv.wait_for(lk, 5s, [&] { return t->waiting > 0; });
}

}  // namespace fake

// ---- The seam -------------------------------------------------------------------

plat_handle plat_sem_create(int32_t initial) {
    std::lock_guard<std::mutex> g(state_mutex);
    // With n = 2 the first creation brings the countdown to 1 and succeeds, the second brings it
    // to 0 and fails, and later ones succeed again. A failed creation is not counted.
    if (sem_fail_countdown > 0 && --sem_fail_countdown == 0) {
        last_error = sem_fail_err;
        return nullptr;
    }
    sem_create_count++;
    Sem *s = &all_sems.emplace_back();
    s->count = initial;
    return s;
}

int plat_sem_try(plat_handle h) {
    if (!h) return 0;
    Sem *s = static_cast<Sem *>(h);
    std::lock_guard<std::mutex> g(s->m);
    if (!s->open || s->count == 0) return 0;
    s->count = 0;
    return 1;
}

int plat_sem_wait(plat_handle h) {
    if (!h) return -1;
    Sem *s = static_cast<Sem *>(h);
    std::unique_lock<std::mutex> lk(s->m);
    // A wait that starts after the close fails even if a count is left.
    if (!s->open) return -1;
    s->cv.wait(lk, [&] { return !s->open || s->count == 1; });
    // A count released before the close still goes to a wait under way.
    if (s->count == 0) return -1;
    s->count = 0;
    return 0;
}

int plat_sem_post(plat_handle h) {
    if (!h) return 0;
    Sem *s = static_cast<Sem *>(h);
    std::lock_guard<std::mutex> g(s->m);
    if (!s->open || s->count == 1) return 0;
    s->count = 1;
    // Every waiter wakes, but the first to get the mutex takes the count; the others find 0 and
    // sleep on.
    s->cv.notify_all();
    return 1;
}

int plat_sem_close(plat_handle h) {
    if (!h) return 0;
    Sem *s = static_cast<Sem *>(h);
    {
        std::lock_guard<std::mutex> g(s->m);
        s->open = false;
        s->cv.notify_all();
    }
    std::lock_guard<std::mutex> g(state_mutex);
    sem_close_count++;
    return 1;
}

plat_handle plat_timer_create(void) {
    std::lock_guard<std::mutex> g(state_mutex);
    if (timer_create_err) {
        last_error = timer_create_err;
        return nullptr;
    }
    the_timer = &all_timers.emplace_back();
    return the_timer;
}

int plat_timer_set(plat_handle h, int64_t due_100ns, int32_t period_ms) {
    std::lock_guard<std::mutex> g(state_mutex);
    if (timer_set_err || !h) {
        last_error = timer_set_err;
        return 0;
    }
    // Arming only records the request: no real time runs, and a refused arming leaves no record.
    armings_made.push_back({due_100ns, period_ms});
    return 1;
}

int plat_timer_wait(plat_handle h) {
    if (!h) return -1;
    Timer *t = static_cast<Timer *>(h);
    std::unique_lock<std::mutex> lk(t->m);
    // The mutex is held from here until the wait sleeps, so expire() cannot signal between the
    // announcement and the sleep.
    t->waiting++;
    t->waits_begun++;
    t->cv.notify_all();
    t->cv.wait(lk, [&] { return !t->open || t->signalled; });
    t->waiting--;
    // A close wins over a signal not yet consumed.
    if (!t->open) return -1;
    // Consumes the signal, so one expire() releases one wait.
    t->signalled = false;
    return 0;
}

int plat_timer_close(plat_handle h) {
    if (!h) return 0;
    Timer *t = static_cast<Timer *>(h);
    std::lock_guard<std::mutex> g(t->m);
    t->open = false;
    t->cv.notify_all();
    return 1;
}

plat_handle plat_thread_start(plat_thread_fn fn, void *arg) {
    {
        std::lock_guard<std::mutex> g(state_mutex);
        if (thread_start_err) {
            last_error = thread_start_err;
            return nullptr;
        }
        // Counted before the thread exists, so fn already finds itself included.
        thread_start_count++;
    }
    Thread *t = new Thread;
    t->t = std::thread([fn, arg] { fn(arg); });
    return t;
}

// The handle stays allocated until plat_thread_close; joining again returns 0 at once.
int plat_thread_join(plat_handle h) {
    if (!h) return -1;
    Thread *t = static_cast<Thread *>(h);
    if (t->t.joinable()) t->t.join();
    return 0;
}

int plat_thread_close(plat_handle h) {
    if (!h) return 0;
    Thread *t = static_cast<Thread *>(h);
    // Destroying a std::thread that is still joinable ends the process, so an unjoined one is let
    // go first.
    if (t->t.joinable()) t->t.detach();
    delete t;
    return 1;
}

void plat_lock_init(quendal_lock *lock) { new (lock) MutexLock; }
// The storage belongs to the caller, so only the destructor runs and nothing is freed.
void plat_lock_delete(quendal_lock *lock) { reinterpret_cast<MutexLock *>(lock)->~MutexLock(); }
void plat_lock_enter(quendal_lock *lock) { reinterpret_cast<MutexLock *>(lock)->m.lock(); }
void plat_lock_leave(quendal_lock *lock) { reinterpret_cast<MutexLock *>(lock)->m.unlock(); }

int32_t plat_cas32(int32_t volatile *target, int32_t exchange, int32_t compared) {
    // The builtin takes the compared value before the new one, the reverse of this signature. It
    // returns the old value, so the exchange took place exactly when the result equals compared.
    return __sync_val_compare_and_swap(target, compared, exchange);
}

void plat_clock(quendal_timeb *out) {
    std::lock_guard<std::mutex> g(state_mutex);
    // Rounds down, also before 1970, so that the milliseconds stay within 0 to 999: -750 gives s =
    // -(1749 / 1000) = -1 and millitm = -750 + 1000 = 250.
    int64_t s = clock_ms >= 0 ? clock_ms / 1000 : -((-clock_ms + 999) / 1000);
    out->time = int32_t(s);
    out->millitm = uint16_t(clock_ms - s * 1000);
    out->timezone = 0;
    out->dstflag = 0;
}

void plat_timer_resolution_1ms(void) {
    std::lock_guard<std::mutex> g(state_mutex);
    resolution_count++;
}

int32_t plat_last_error(void) { return last_error; }

// The library's load: Atomic64CS must be ready before any test runs.
namespace {
// Defined last because objects of one file are constructed in order, so the state above is ready
// when this constructor runs.
struct Loaded {
    Loaded() { vornix_dll_init(); }
} loaded;
}  // namespace
