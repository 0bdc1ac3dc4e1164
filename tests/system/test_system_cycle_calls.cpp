// test_system_cycle_calls.cpp - a cycle of the built library allocates
// nothing and makes no blocking call, while host threads watch and force
// rows, collect and free snapshots, hold the Python lock and log; only the
// cycles that save the retain file (whose buffered streams allocate) may.
//
// This program defines its own malloc family, operator new and delete, the
// blocking calls and fopen; the library, loaded with dlopen, binds to them
// (the program exports its symbols).  Each forwards to the next definition
// and, on a thread that has switched counting on, counts the call and keeps
// the name of the first one.  The test thread runs the cycle itself by
// calling __run, the library having been started with a period of an hour.
// The run lasts QUENDAL_CYCLE_CALLS_MS milliseconds (default 2500; more than
// one second, so that a second save falls into it).
#include <dlfcn.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include "quendal.h"
#include "tests/support/dl_library.h"
#include "tests/support/temp_dir.h"

// ---- The probe ----------------------------------------------------------------

// The probe runs inside the allocator, also while a sanitizer's run-time is
// still setting itself up, so its own code is not instrumented, and its
// shared words are reached with the compiler's atomic built-ins (no calls).
#define PROBE_RAW __attribute__((no_sanitize("address", "undefined", "thread")))

namespace probe {

struct Counts {
    int allocations = 0;  // malloc family, new and delete
    int blocking = 0;     // calls that may wait
    int fopens = 0;
    const char *first = nullptr;  // the first allocation or blocking call
};

thread_local bool counting = false;
thread_local Counts counts;

PROBE_RAW void note_allocation(const char *what) {
    if (!counting) return;
    counts.allocations++;
    if (!counts.first) counts.first = what;
}

PROBE_RAW void note_blocking(const char *what) {
    if (!counting) return;
    counts.blocking++;
    if (!counts.first) counts.first = what;
}

// Counts the calls made by fn on this thread.
Counts count(const std::function<void()> &fn) {
    counts = Counts{};
    counting = true;
    fn();
    counting = false;
    return counts;
}

// Until this program's constructor has looked up the next allocator (dlsym
// may allocate, and a sanitizer's run-time allocates before it is ready),
// requests are served from here; such blocks are never given back.  The
// pages are touched only as far as used.
alignas(16) char arena[8 << 20];
size_t arena_used = 0;

PROBE_RAW void *arena_alloc(size_t n) {
    size_t need = (n + 16 + 15) & ~size_t(15);
    size_t at = __atomic_fetch_add(&arena_used, need, __ATOMIC_RELAXED);
    if (at + need > sizeof arena) abort();
    memcpy(arena + at, &n, sizeof n);  // the size, for realloc
    return arena + at + 16;
}

PROBE_RAW bool in_arena(const void *p) {
    auto *c = static_cast<const char *>(p);
    return c >= arena && c < arena + sizeof arena;
}

template <class F>
PROBE_RAW F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using malloc_fn = void *(*)(size_t);
using calloc_fn = void *(*)(size_t, size_t);
using realloc_fn = void *(*)(void *, size_t);
using free_fn = void (*)(void *);
using aligned_alloc_fn = void *(*)(size_t, size_t);
using posix_memalign_fn = int (*)(void **, size_t, size_t);

// Set once, before allocator_resolved is.
malloc_fn real_malloc = nullptr;
calloc_fn real_calloc = nullptr;
realloc_fn real_realloc = nullptr;
free_fn real_free = nullptr;
aligned_alloc_fn real_aligned_alloc = nullptr;
posix_memalign_fn real_posix_memalign = nullptr;
bool allocator_resolved = false;

PROBE_RAW bool allocator_ready() { return __atomic_load_n(&allocator_resolved, __ATOMIC_ACQUIRE); }

PROBE_RAW void resolve_allocator() {
    real_malloc = next<malloc_fn>("malloc");
    real_calloc = next<calloc_fn>("calloc");
    real_realloc = next<realloc_fn>("realloc");
    real_aligned_alloc = next<aligned_alloc_fn>("aligned_alloc");
    real_posix_memalign = next<posix_memalign_fn>("posix_memalign");
    real_free = next<free_fn>("free");
    __atomic_store_n(&allocator_resolved, true, __ATOMIC_RELEASE);
}

// The blocking calls, looked up before main so that no look-up happens on a
// counting thread.
template <class F>
struct Next {
    const char *name;
    F fn = nullptr;
    PROBE_RAW F get() {
        F f = __atomic_load_n(&fn, __ATOMIC_ACQUIRE);
        if (!f) {
            f = next<F>(name);
            __atomic_store_n(&fn, f, __ATOMIC_RELEASE);
        }
        return f;
    }
};

Next<int (*)(pthread_mutex_t *)> mutex_lock{"pthread_mutex_lock"};
Next<int (*)(pthread_cond_t *, pthread_mutex_t *)> cond_wait{"pthread_cond_wait"};
Next<int (*)(pthread_cond_t *, pthread_mutex_t *, const timespec *)> cond_timedwait{"pthread_cond_timedwait"};
Next<int (*)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const timespec *)> cond_clockwait{
    "pthread_cond_clockwait"};
Next<int (*)(sem_t *)> sem_wait_next{"sem_wait"};
Next<int (*)(sem_t *, const timespec *)> sem_timedwait_next{"sem_timedwait"};
Next<int (*)(const timespec *, timespec *)> nanosleep_next{"nanosleep"};
Next<int (*)(clockid_t, int, const timespec *, timespec *)> clock_nanosleep_next{"clock_nanosleep"};
Next<int (*)(useconds_t)> usleep_next{"usleep"};
Next<int (*)(pollfd *, nfds_t, int)> poll_next{"poll"};
Next<int (*)(int, fd_set *, fd_set *, fd_set *, timeval *)> select_next{"select"};
Next<ssize_t (*)(int, void *, size_t)> read_next{"read"};
Next<ssize_t (*)(int, const void *, size_t)> write_next{"write"};
Next<long (*)(long, ...)> syscall_next{"syscall"};
Next<FILE *(*)(const char *, const char *)> fopen_next{"fopen"};
Next<FILE *(*)(const char *, const char *)> fopen64_next{"fopen64"};

__attribute__((constructor)) PROBE_RAW void resolve_all() {
    resolve_allocator();
    mutex_lock.get();
    cond_wait.get();
    cond_timedwait.get();
    cond_clockwait.get();
    sem_wait_next.get();
    sem_timedwait_next.get();
    nanosleep_next.get();
    clock_nanosleep_next.get();
    usleep_next.get();
    poll_next.get();
    select_next.get();
    read_next.get();
    write_next.get();
    syscall_next.get();
    fopen_next.get();
    fopen64_next.get();
}

PROBE_RAW bool futex_waits(long op) {
    switch (op & FUTEX_CMD_MASK) {
    case FUTEX_WAIT:
    case FUTEX_WAIT_BITSET:
    case FUTEX_LOCK_PI:
    case FUTEX_WAIT_REQUEUE_PI:
        return true;
    default:
        return false;
    }
}

}  // namespace probe

// ---- The interposed functions -------------------------------------------------

// Visible to the library, whatever the build's default visibility.
#define INTERPOSED __attribute__((visibility("default"))) PROBE_RAW

extern "C" {

INTERPOSED void *malloc(size_t n) {
    probe::note_allocation("malloc");
    if (!probe::allocator_ready()) return probe::arena_alloc(n);
    return probe::real_malloc(n);
}

INTERPOSED void *calloc(size_t count, size_t size) {
    probe::note_allocation("calloc");
    if (!probe::allocator_ready()) {
        void *p = probe::arena_alloc(count * size);  // the arena is zero and never reused
        return p;
    }
    return probe::real_calloc(count, size);
}

INTERPOSED void *realloc(void *p, size_t n) {
    probe::note_allocation("realloc");
    bool ready = probe::allocator_ready();
    if (p && (probe::in_arena(p) || !ready)) {
        // An arena block moves to a new block; the arena never takes one back.
        if (!probe::in_arena(p)) abort();  // before the look-up every block is the arena's
        size_t old;
        memcpy(&old, static_cast<char *>(p) - 16, sizeof old);
        void *fresh = ready ? probe::real_malloc(n) : probe::arena_alloc(n);
        if (fresh) memcpy(fresh, p, old < n ? old : n);
        return fresh;
    }
    if (!ready) return probe::arena_alloc(n);
    return probe::real_realloc(p, n);
}

INTERPOSED void free(void *p) {
    if (!p) return;
    probe::note_allocation("free");
    if (probe::in_arena(p)) return;
    probe::real_free(p);  // not from the arena, so from the next allocator
}

INTERPOSED void *aligned_alloc(size_t alignment, size_t n) {
    probe::note_allocation("aligned_alloc");
    if (!probe::allocator_ready()) abort();  // not needed before main
    return probe::real_aligned_alloc(alignment, n);
}

INTERPOSED int posix_memalign(void **out, size_t alignment, size_t n) {
    probe::note_allocation("posix_memalign");
    if (!probe::allocator_ready()) abort();  // not needed before main
    return probe::real_posix_memalign(out, alignment, n);
}

INTERPOSED int pthread_mutex_lock(pthread_mutex_t *m) {
    probe::note_blocking("pthread_mutex_lock");
    return probe::mutex_lock.get()(m);
}

INTERPOSED int pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m) {
    probe::note_blocking("pthread_cond_wait");
    return probe::cond_wait.get()(c, m);
}

INTERPOSED int pthread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, const timespec *t) {
    probe::note_blocking("pthread_cond_timedwait");
    return probe::cond_timedwait.get()(c, m, t);
}

INTERPOSED int pthread_cond_clockwait(pthread_cond_t *c, pthread_mutex_t *m, clockid_t clock, const timespec *t) {
    probe::note_blocking("pthread_cond_clockwait");
    return probe::cond_clockwait.get()(c, m, clock, t);
}

INTERPOSED int sem_wait(sem_t *s) {
    probe::note_blocking("sem_wait");
    return probe::sem_wait_next.get()(s);
}

INTERPOSED int sem_timedwait(sem_t *s, const timespec *t) {
    probe::note_blocking("sem_timedwait");
    return probe::sem_timedwait_next.get()(s, t);
}

INTERPOSED int nanosleep(const timespec *t, timespec *rest) {
    probe::note_blocking("nanosleep");
    return probe::nanosleep_next.get()(t, rest);
}

INTERPOSED int clock_nanosleep(clockid_t clock, int flags, const timespec *t, timespec *rest) {
    probe::note_blocking("clock_nanosleep");
    return probe::clock_nanosleep_next.get()(clock, flags, t, rest);
}

INTERPOSED int usleep(useconds_t us) {
    probe::note_blocking("usleep");
    return probe::usleep_next.get()(us);
}

INTERPOSED int poll(pollfd *fds, nfds_t n, int timeout) {
    probe::note_blocking("poll");
    return probe::poll_next.get()(fds, n, timeout);
}

INTERPOSED int select(int n, fd_set *r, fd_set *w, fd_set *e, timeval *t) {
    probe::note_blocking("select");
    return probe::select_next.get()(n, r, w, e, t);
}

INTERPOSED ssize_t read(int fd, void *buf, size_t n) {
    probe::note_blocking("read");
    return probe::read_next.get()(fd, buf, n);
}

INTERPOSED ssize_t write(int fd, const void *buf, size_t n) {
    probe::note_blocking("write");
    return probe::write_next.get()(fd, buf, n);
}

INTERPOSED long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &x : a) x = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_futex && probe::futex_waits(a[1])) probe::note_blocking("futex wait");
    return probe::syscall_next.get()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

INTERPOSED FILE *fopen(const char *path, const char *mode) {
    if (probe::counting) probe::counts.fopens++;
    return probe::fopen_next.get()(path, mode);
}

INTERPOSED FILE *fopen64(const char *path, const char *mode) {
    if (probe::counting) probe::counts.fopens++;
    return probe::fopen64_next.get()(path, mode);
}

}  // extern "C"

INTERPOSED void *operator new(size_t n) {
    probe::note_allocation("operator new");
    void *p = malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
INTERPOSED void *operator new[](size_t n) { return operator new(n); }
INTERPOSED void *operator new(size_t n, const std::nothrow_t &) noexcept { return malloc(n ? n : 1); }
INTERPOSED void *operator new[](size_t n, const std::nothrow_t &) noexcept { return malloc(n ? n : 1); }
INTERPOSED void *operator new(size_t n, std::align_val_t a) {
    size_t align = size_t(a) < sizeof(void *) ? sizeof(void *) : size_t(a);
    void *p = nullptr;
    if (posix_memalign(&p, align, n ? n : 1) != 0) throw std::bad_alloc();
    return p;
}
INTERPOSED void *operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
INTERPOSED void operator delete(void *p) noexcept { free(p); }
INTERPOSED void operator delete[](void *p) noexcept { free(p); }
INTERPOSED void operator delete(void *p, size_t) noexcept { free(p); }
INTERPOSED void operator delete[](void *p, size_t) noexcept { free(p); }
INTERPOSED void operator delete(void *p, std::align_val_t) noexcept { free(p); }
INTERPOSED void operator delete[](void *p, std::align_val_t) noexcept { free(p); }
INTERPOSED void operator delete(void *p, size_t, std::align_val_t) noexcept { free(p); }
INTERPOSED void operator delete[](void *p, size_t, std::align_val_t) noexcept { free(p); }

// ---- The tests ------------------------------------------------------------------

namespace {

using namespace std::chrono_literals;

// The probe itself: each interposed call, made so that it returns at once,
// is counted on a counting thread and on no other.
TEST(CycleCallsProbe, CountsEachInterposedCall) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t cond_mutex = PTHREAD_MUTEX_INITIALIZER;  // held by this thread throughout
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    pthread_mutex_lock(&cond_mutex);
    sem_t sem;
    ASSERT_EQ(sem_init(&sem, 0, 2), 0);
    timespec zero = {0, 0};
    timespec past = {0, 0};  // an absolute time long gone
    uint32_t futex_word = 0;
    char byte = 'x';
    void *volatile block = malloc(32);  // grown by the realloc case

    struct Case {
        const char *name;
        std::function<void()> call;
        bool allocates;
    };
    std::vector<Case> cases = {
        // Kept in a volatile so that the compiler cannot drop the pair.
        {"malloc", [] { void *volatile p = malloc(16); free(p); }, true},
        {"calloc", [] { void *volatile p = calloc(2, 8); free(p); }, true},
        {"realloc", [&] { block = realloc(block, 64); }, true},
        {"operator new", [] { int *volatile p = new int(1); delete p; }, true},
        {"pthread_mutex_lock", [&] { pthread_mutex_lock(&mutex), pthread_mutex_unlock(&mutex); }, false},
        {"pthread_cond_timedwait", [&] { pthread_cond_timedwait(&cond, &cond_mutex, &past); }, false},
        {"sem_wait", [&] { sem_wait(&sem); }, false},
        {"nanosleep", [&] { nanosleep(&zero, nullptr); }, false},
        {"clock_nanosleep", [&] { clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &past, nullptr); }, false},
        {"usleep", [] { usleep(0); }, false},
        {"poll", [] { poll(nullptr, 0, 0); }, false},
        {"select",
         [] {
             timeval none = {0, 0};
             select(0, nullptr, nullptr, nullptr, &none);
         },
         false},
        {"write", [&] { (void)!write(fds[1], &byte, 1); }, false},
        {"read", [&] { (void)!read(fds[0], &byte, 1); }, false},
        // The word is not 1, so the wait returns at once.
        {"futex wait", [&] { syscall(SYS_futex, &futex_word, FUTEX_WAIT_PRIVATE, 1, nullptr, nullptr, 0); },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        probe::Counts seen = probe::count(c.call);
        if (c.allocates)
            EXPECT_GE(seen.allocations, 1);
        else
            EXPECT_EQ(seen.blocking, 1);
        ASSERT_NE(seen.first, nullptr);
        EXPECT_STREQ(seen.first, c.name);
        // Not counted where counting is off.
        probe::counts = probe::Counts{};
        c.call();
        EXPECT_EQ(probe::counts.allocations + probe::counts.blocking, 0);
    }
    // A futex wake does not wait.
    EXPECT_EQ(probe::count([&] { syscall(SYS_futex, &futex_word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); })
                  .blocking,
              0);
    pthread_mutex_unlock(&cond_mutex);
    free(block);
    sem_destroy(&sem);
    close(fds[0]);
    close(fds[1]);
}

uint32_t run_ms() {
    const char *text = getenv("QUENDAL_CYCLE_CALLS_MS");
    long ms = text ? strtol(text, nullptr, 10) : 2500;
    return ms < 1200 ? 1200 : uint32_t(ms);  // a second save needs more than 1 s
}

struct CycleRecord {
    uint32_t number;
    double at_ms;
    probe::Counts counts;
};

TEST(CycleCalls, NoAllocationOrBlockingCallOutsideRetainSaves) {
    TempDir dir("system_cycle_calls");
    ASSERT_TRUE(dir.ok());
    DlLibrary lib;
    ASSERT_TRUE(lib.loaded()) << dlerror();
    auto start = lib.get<int32_t(int32_t, char **)>("startPLC");
    auto stop = lib.get<int32_t()>("stopPLC");
    auto run = lib.get<void()>("__run");
    auto suspend = lib.get<int32_t(int32_t)>("suspendDebug");
    auto resume = lib.get<int32_t()>("resumeDebug");
    auto watch = lib.get<void(uint32_t, void *)>("RegisterDebugVariable");
    auto reset_rows = lib.get<void()>("ResetDebugVariables");
    auto get_data = lib.get<int32_t(uint32_t *, uint32_t *, void **)>("GetDebugData");
    auto free_data = lib.get<int32_t()>("FreeDebugData");
    auto lock_python = lib.get<void()>("LockPython");
    auto unlock_python = lib.get<void()>("UnLockPython");
    auto log = lib.get<int(uint8_t, const char *, uint32_t)>("LogMessage");
    auto ticktime = lib.get<uint64_t>("common_ticktime__");
    ASSERT_FALSE(::testing::Test::HasFailure());

    *ticktime = 3600ull * 1000000000;  // the cycle thread only waits; this thread cycles
    ASSERT_EQ(start(0, nullptr), 0);

    std::atomic<bool> done{false};
    std::atomic<uint32_t> snapshots{0}, messages{0}, python_holds{0};
    // Control thread: holds the debug section while it changes what is
    // watched and forced, now and then releases every row.
    std::thread control([&] {
        IEC_WORD low = 100, high = 40000;
        IEC_BOOL off = 0;
        IEC_TIME pt = {1, 0};
        for (uint32_t round = 0; !done.load(); round++) {
            suspend(0);
            for (uint32_t row = round % 3; row < 69; row += 3) watch(row, nullptr);
            watch(5, round % 2 ? &low : &high);  // IN_1
            watch(4, round % 2 ? &high : &low);  // IN_2
            watch(2, &off);                      // POWER_ON
            watch(17, &pt);                      // TOF0.PT
            watch(35, &high);                    // B_TO_W_ON0.OUT
            resume();
            if (round % 7 == 6) reset_rows();
            std::this_thread::sleep_for(300us);
        }
    });
    // Debug reader: collects every snapshot and gives it back.
    std::thread reader([&] {
        uint32_t tick, size;
        void *buffer;
        while (get_data(&tick, &size, &buffer) == 0 && !done.load()) {
            snapshots++;
            free_data();
        }
    });
    // A Python worker's lock traffic, which makes the cycle's try fail at times.
    std::thread python([&] {
        while (!done.load()) {
            lock_python();
            python_holds++;
            std::this_thread::sleep_for(50us);
            unlock_python();
            std::this_thread::sleep_for(200us);
        }
    });
    // A host writer on the log rings, which share the 64-bit lock.
    std::thread logger([&] {
        const char text[] = "host message";
        while (!done.load()) {
            if (log(uint8_t(messages.load() % 4), text, sizeof text)) messages++;
            std::this_thread::sleep_for(100us);
        }
    });

    std::vector<CycleRecord> cycles;
    cycles.reserve(20000);
    auto begin = std::chrono::steady_clock::now();
    auto end = begin + std::chrono::milliseconds(run_ms());
    for (uint32_t n = 0; std::chrono::steady_clock::now() < end; n++) {
        probe::Counts seen = probe::count(run);
        double at = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        cycles.push_back({n, at, seen});
        std::this_thread::sleep_for(500us);
    }

    done = true;
    control.join();
    python.join();
    logger.join();
    stop();  // wakes the reader
    reader.join();

    // The probe saw the library's calls: the saves open files, which allocate.
    std::vector<const CycleRecord *> saves;
    for (const CycleRecord &c : cycles)
        if (c.counts.fopens > 0) saves.push_back(&c);
    ASSERT_GE(saves.size(), 2u) << "the retain file was not saved in the first cycle and once more";
    EXPECT_EQ(saves[0]->number, 0u) << "the first cycle saves";
    EXPECT_GT(saves[1]->at_ms, 1000.0);
    for (const CycleRecord *s : saves) EXPECT_GT(s->counts.allocations, 0) << "save in cycle " << s->number;

    // And every other cycle neither allocated nor blocked.
    int bad = 0;
    for (const CycleRecord &c : cycles) {
        if (c.counts.fopens > 0) continue;
        if (c.counts.allocations == 0 && c.counts.blocking == 0) continue;
        if (++bad <= 10)
            ADD_FAILURE() << "cycle " << c.number << " at " << c.at_ms << " ms: " << c.counts.allocations
                          << " allocation calls, " << c.counts.blocking << " blocking calls, first: "
                          << (c.counts.first ? c.counts.first : "?");
    }
    EXPECT_EQ(bad, 0) << "of " << cycles.size() << " cycles";

    printf("%zu cycles, %zu of them saving; %u snapshots, %u messages, %u Python lock holds\n", cycles.size(),
           saves.size(), snapshots.load(), messages.load(), python_holds.load());
    // The host threads did their part while the cycles ran.
    EXPECT_GT(cycles.size(), 500u);
    EXPECT_GT(snapshots.load(), 0u);
    EXPECT_GT(messages.load(), 0u);
    EXPECT_GT(python_holds.load(), 0u);
}

}  // namespace
