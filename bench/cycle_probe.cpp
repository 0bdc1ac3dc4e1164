// cycle_probe.cpp - the interposed calls that stamp the library's cycles on
// its own thread, the bare loop beside it, and the tables they print.
// See cycle_probe.h for which call marks what.
#include "bench/cycle_probe.h"

#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <new>

// With the initial-exec model a thread-local is read at a fixed offset from the thread pointer,
// with no call into the dynamic loader. The interposed functions test such a flag on entry, so
// that test can't allocate or call back into them.
#define PROBE_TLS __attribute__((tls_model("initial-exec")))
// The interposed calls must be in the dynamic symbol table whatever the
// build's default visibility.
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace probe {
namespace {

// ---- The C library's own functions ----------------------------------------------

using clock_fn = int (*)(clockid_t, timespec *);
using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
using syscall_fn = long (*)(long, ...);
using fopen_fn = FILE *(*)(const char *, const char *);
using rename_fn = int (*)(const char *, const char *);
using stream_fn = int (*)(FILE *);

// RTLD_NEXT searches the objects after this one, so a wrapper gets the definition it hides and not
// itself. Two threads that find the slot empty look up the same address and store the same value,
// so relaxed order is enough.
template <class F>
F next(std::atomic<F> &slot, const char *name) {
    F f = slot.load(std::memory_order_relaxed);
    if (!f) {
        f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
        if (!f) abort();  // no C library below us: nothing sensible to do
        slot.store(f, std::memory_order_relaxed);
    }
    return f;
}

// The slots are constant-initialized to null before any constructor runs. An interposed call made
// that early finds null and looks its function up itself through next().
std::atomic<clock_fn> real_clock{nullptr};
std::atomic<create_fn> real_create{nullptr};
std::atomic<syscall_fn> real_syscall{nullptr};
std::atomic<fopen_fn> real_fopen{nullptr};
std::atomic<rename_fn> real_rename{nullptr};
std::atomic<stream_fn> real_fflush{nullptr};
std::atomic<stream_fn> real_fclose{nullptr};

// Fills the slots at load time so that the lookup cost does not fall into a measured cycle. The
// wrappers still go through next(), because another object's constructor may call them before this
// one has run.
__attribute__((constructor)) void resolve_early() {
    next(real_clock, "clock_gettime");
    next(real_create, "pthread_create");
    next(real_syscall, "syscall");
    next(real_fopen, "fopen");
    next(real_rename, "rename");
    next(real_fflush, "fflush");
    next(real_fclose, "fclose");
}

// The seconds are widened before the multiplication so the product is 64-bit: {2 s, 5 ns} gives
// 2000000005.
int64_t ns_of(const timespec &ts) { return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

// ---- Shared state -----------------------------------------------------------------

int64_t period = 1000000;
// Shared without a lock because each thread writes its own part: the bare loop writes rec.bare,
// the cycle thread the other members. The fields are plain, so a consistent reading needs both
// threads to be quiet.
Record rec;
std::atomic<bool> recording{false};
Hooks hooks;

// The window of the preloaded probe, relative to the first cycle's start.
bool trace_wake = false;
// Once set, the cycle thread itself decides at each start whether recording is on, so a
// set_recording() call lasts only until the next start. reset() leaves the window in force and
// clears just its origin.
bool window_on = false;
// An origin of 0 means that no start has been seen yet. With a skip of 5 s and a length of 10 s,
// starts are recorded from origin + 5 s up to, but not including, origin + 15 s.
int64_t window_skip = 0, window_length = 0, window_origin = 0;

// Published by the cycle thread, read by the bare loop.
std::atomic<int64_t> first_due{0};
// 0 until the cycle thread has stored its id; copy_cycle_policy() then does nothing.
std::atomic<int> cycle_tid_value{0};

// The library's module, once a thread start routine has been found in it.
std::atomic<void *> library_base{nullptr};

thread_local bool on_cycle_thread PROBE_TLS = false;

// What the cycle thread knows between two calls; only it touches this while
// the library runs.
struct CycleState {
    // Set by on_wall_clock() and cleared by the next on_monotonic(). This pairing makes the first
    // wall-clock reading the start and the first monotonic reading after it the end, and lets
    // other readings pass without effect.
    bool in_cycle = false;
    bool counted = false;      // the current cycle's start was recorded
    bool saving = false;       // the current cycle saves the retain file
    int64_t last_mono = 0;     // the library's latest monotonic reading
    int64_t wait_due = 0;      // deadline of the timed wait since the last cycle
    int64_t woke = 0;          // when that wait returned, if traced
    int64_t due = 0;           // the next due time as the timer works it out
    // The previous values are kept for unrecorded cycles too, so the first recorded cycle already
    // has an interval and can be judged against an overrun. 0 means there was none.
    int64_t start = 0, prev_start = 0, prev_end = 0;
    // Sums for the current cycle, cleared at each start and copied into the record at its end if
    // the cycle saved.
    SavePhases phases = {};
} cs;

// `last_saved`: the cycle that has just ended saved the retain file.
void account_start(int64_t start, int64_t due, bool last_saved) {
    // Must run before on_wall_clock() overwrites the state, since prev_start, prev_end and the
    // saving flag still describe the cycle before.
    rec.cycles++;
    int64_t late = start - due;
    // An early start is counted apart and enters the histogram as 0, because Histogram::add()
    // needs a sample that is not negative.
    if (late < 0) {
        rec.library.early++;
        late = 0;
    }
    rec.library.lateness.add(late);
    // Early and late deviations count alike: with a period of 1000000 ns, starts 970000 or 1030000
    // ns apart both add 30000.
    if (cs.prev_start) rec.library.interval.add(std::llabs(start - cs.prev_start - period));
    bool after_overrun = cs.prev_end > due;
    if (after_overrun) rec.late_after_overrun++;
    // Example with a 1 ms period: due at 5.0 ms, the cycle before ended at 6.2 ms, start at 6.3
    // ms. The lateness of 1.3 ms counts as late by a period and as the library's own; had the
    // cycle before ended at 4.8 ms, only the first count would rise.
    if (late >= period) {
        rec.library.late_by_period++;
        if (after_overrun) rec.late_by_period_own++;
        if (after_overrun && last_saved) rec.late_by_period_save++;
    }
    if (last_saved) rec.after_save_max_ns = std::max(rec.after_save_max_ns, late);
    // Nonzero only if the wait's return was traced. A return before the due time enters as 0.
    if (cs.woke) {
        rec.wake.add(cs.woke > due ? cs.woke - due : 0);
        rec.path.add(start - cs.woke);
    }
}

void on_wall_clock(int64_t start) {
    if (cs.in_cycle) return;  // a later reading inside the cycle (retain check, log stamp)
    rec.starts++;
    // The due time worked out at the last start serves when no timed wait came in between, as when
    // an overrun let the next cycle begin at once. When there was a wait, its real deadline wins,
    // and a difference is counted before the grid continues from that deadline.
    int64_t due = cs.due;
    if (cs.wait_due) {
        if (due && due != cs.wait_due) rec.grid_mismatches++;
        due = cs.wait_due;
    }
    // Stored once, with release order, so that a thread that reads it with acquire also sees the
    // cycle thread's id, which was stored earlier. The bare loop aligns its own grid to this
    // value.
    if (due && first_due.load(std::memory_order_relaxed) == 0) first_due.store(due, std::memory_order_release);
    if (window_on) {
        if (!window_origin) window_origin = start;
        int64_t from = window_origin + window_skip;
        // Decided before the start is accounted for, so the first start inside the window is
        // itself recorded.
        bool on = start >= from && (window_length == 0 || start < from + window_length);
        if (on != recording.load(std::memory_order_relaxed)) recording.store(on, std::memory_order_relaxed);
    }
    // Without a due time there is no lateness to measure, so such a start is left out even while
    // recording is on. The decision is kept in the state so that the end of the cycle follows it,
    // even if recording is switched in between.
    cs.counted = due && recording.load(std::memory_order_relaxed);
    if (cs.counted) account_start(start, due, cs.saving);
    // The timer consumed this expiry at its last look at the clock and moved
    // its deadline past that look, keeping the grid.
    if (due) {
        // Example with a period of 1000000: due 10000000 and a last look at 12300000 give 2300000
        // / 1000000 + 1 = 3 periods, so the next due time is 13000000. A last look at or before
        // the due time moves it by one period.
        int64_t seen = cs.last_mono > due ? cs.last_mono : due;
        cs.due = due + ((seen - due) / period + 1) * period;
    }
    // Cleared only now, because account_start() above needed to know whether the cycle before had
    // saved.
    cs.saving = false;
    cs.phases = {};
    cs.prev_start = start;
    cs.start = start;
    cs.wait_due = 0;
    cs.woke = 0;
    cs.in_cycle = true;
}

void on_monotonic(int64_t value) {
    // Updated on every reading, also between cycles: the next start uses the latest one to tell
    // how many expiries the timer passed over.
    cs.last_mono = value;
    if (!cs.in_cycle) return;
    cs.in_cycle = false;
    if (cs.counted) {
        int64_t took = value - cs.start;
        (cs.saving ? rec.save_duration : rec.duration).add(took);
        // The start has already moved the due time on to the next cycle's, so a later end means
        // that this cycle ran into its successor's time.
        if (cs.due && value > cs.due) rec.overruns++;
        // When the table is full, later saves still enter the duration histogram; only their
        // phases are dropped.
        if (cs.saving && rec.saves < kMaxSaves) {
            cs.phases.total_ns = took;
            rec.save[rec.saves++] = cs.phases;
        }
    }
    cs.prev_end = value;
}

// Times one stream call of a retain save on the cycle thread.
template <class F>
auto timed(int64_t SavePhases::*phase, bool marks_save, F call) {
    // Calls from other threads, or on the cycle thread between a cycle's end and the next start,
    // are forwarded untimed.
    if (!on_cycle_thread || !cs.in_cycle) return call();
    // now_ns() calls the C library's clock directly. Through the interposed clock_gettime this
    // reading would be taken for the end of the cycle.
    int64_t t0 = now_ns();
    auto result = call();
    // Added rather than assigned, so several calls of one kind within a cycle are summed.
    cs.phases.*phase += now_ns() - t0;
    if (marks_save) cs.saving = true;
    return result;
}

// ---- The cycle thread ----------------------------------------------------------------

struct Trampoline {
    // Carries the library's routine and argument to the new thread. It lives on the heap because
    // pthread_create may return before the thread reads it; the new thread frees it, or the
    // creator if the thread could not be started.
    void *(*fn)(void *);
    void *arg;
};

void *cycle_main(void *p) {
    Trampoline t = *static_cast<Trampoline *>(p);
    delete static_cast<Trampoline *>(p);
    // Stored before the library's routine runs, and so before any due time can be published.
    cycle_tid_value.store(int(gettid()), std::memory_order_relaxed);
    on_cycle_thread = true;
    void *result = t.fn(t.arg);
    // Cleared before the hook, so that clock and stream calls made there are not taken for part of
    // a cycle.
    on_cycle_thread = false;
    if (hooks.cycle_ended) hooks.cycle_ended();
    return result;
}

// Whether a thread start routine lies in the library: the module holding
// it exports PlcLoop from that same module.
bool in_library(void *fn) {
    Dl_info info;
    if (!dladdr(fn, &info) || !info.dli_fname || !info.dli_fname[0]) return false;
    void *known = library_base.load(std::memory_order_relaxed);
    // Once the library is known, comparing load addresses replaces the symbol lookup for later
    // threads.
    if (known) return info.dli_fbase == known;
    // RTLD_NOLOAD only yields a handle to a module that is already loaded. It still takes a
    // reference, which the dlclose below gives back.
    void *h = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!h) return false;
    void *loop = dlsym(h, "PlcLoop");
    Dl_info loop_info;
    // dlsym on a handle also searches the module's dependencies. Comparing load addresses rejects
    // a module that merely links against the library and finds PlcLoop there.
    bool found = loop && dladdr(loop, &loop_info) && loop_info.dli_fbase == info.dli_fbase;
    dlclose(h);
    if (found) library_base.store(info.dli_fbase, std::memory_order_relaxed);
    return found;
}

// ---- The bare loop ---------------------------------------------------------------------

pthread_t bare_thread;
// Not atomic: start_bare() and stop_bare() must not run at the same time.
bool bare_running = false;
std::atomic<bool> bare_stop{false};
// Written before the thread is created, which makes the plain value visible to it.
bool bare_follow = false;

// The cycle thread's policy and priority; the CPUs of the process's main
// thread.  A cycle thread pinned to one CPU shares it with nothing here, so
// that a long saving cycle never holds the bare loop up.
void copy_cycle_policy() {
    int tid = cycle_tid_value.load(std::memory_order_relaxed);
    if (!tid) return;
    sched_param sp;
    int policy = sched_getscheduler(tid);
    // The 0 means the calling thread, so this has to run on the bare loop's own thread. Results
    // are ignored: if the system refuses, the loop goes on with the policy it has.
    if (policy >= 0 && sched_getparam(tid, &sp) == 0) sched_setscheduler(0, policy, &sp);
    cpu_set_t cpus;
    if (sched_getaffinity(getpid(), sizeof cpus, &cpus) == 0) sched_setaffinity(0, sizeof cpus, &cpus);
}

void *bare_main(void *) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // as the library asks for its cycle thread
    timespec pause = {0, 1000000};
    // Gives the library 3000 naps of 1 ms, at least 3 s, to reach its first due time; after that
    // the loop starts on a grid of its own.
    for (int i = 0; i < 3000 && !first_due.load(std::memory_order_acquire); i++) nanosleep(&pause, nullptr);
    int64_t next = first_due.load(std::memory_order_acquire);
    int64_t now = now_ns();
    // Half a period keeps the two threads' wakeups apart. With a first due time of 10 ms and a
    // period of 2 ms the loop aims at 11 ms, then steps by whole periods until the deadline lies
    // ahead, which preserves the offset.
    next = next ? next + period / 2 : now + period;
    while (next <= now) next += period;
    int64_t prev = 0;
    bool was_recording = false;
    while (!bare_stop.load(std::memory_order_relaxed)) {
        timespec until = {time_t(next / 1000000000), long(next % 1000000000)};
        // A signal ends the sleep early with a nonzero result. The deadline is absolute, so
        // sleeping again adds no drift.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
        }
        int64_t t = now_ns();
        bool on = recording.load(std::memory_order_relaxed);
        // Done at each change from off to on, because by then the cycle thread is running and its
        // settings can be read.
        if (on && !was_recording && bare_follow) copy_cycle_policy();
        was_recording = on;
        if (on) {
            int64_t late = t - next;
            if (late < 0) {
                rec.bare.early++;
                late = 0;
            }
            rec.bare.lateness.add(late);
            if (prev) rec.bare.interval.add(std::llabs(t - prev - period));
            if (late >= period) rec.bare.late_by_period++;
        }
        prev = t;
        // With a 2 ms period and a deadline of 11 ms, waking at 11.1 ms gives 13 ms, and waking at
        // 15.5 ms gives 11 + (2 + 1) * 2 = 17 ms. Missed deadlines are skipped, not made up.
        next += ((t - next) / period + 1) * period;  // the library's rule for missed expiries
    }
    return nullptr;
}

// ---- Printing ----------------------------------------------------------------------------

double ratio(double a, double b) { return b > 0 ? a / b : (a > 0 ? INFINITY : 1.0); }

void print_figures_raw(FILE *out, const char *name, const Histogram &h) {
    Figures f = figures(h);
    fprintf(out, "%s n=%llu p50=%.2f p99=%.2f p999=%.2f max=%.2f over100=%llu\n", name, (unsigned long long)f.n,
            f.p50, f.p99, f.p999, f.max, (unsigned long long)f.over);
}

// Median and maximum of one phase over the recorded saves, in us.
void phase_stats(const Record &r, int64_t SavePhases::*phase, double *median, double *max) {
    // Large enough for any record, since on_monotonic() stops adding saves at kMaxSaves.
    int64_t v[kMaxSaves];
    uint32_t n = r.saves;
    for (uint32_t i = 0; i < n; i++) v[i] = r.save[i].*phase;
    *median = *max = 0;
    if (n == 0) return;
    // After sorting, the middle element is the median; for an even count the upper of the two is
    // taken, so 4 saves give the third smallest.
    std::sort(v, v + n);
    *median = double(v[n / 2]) / 1000.0;
    *max = double(v[n - 1]) / 1000.0;
}

// Only total_ns is filled in, and it holds what the four timed calls leave: a total of 900 us with
// 200, 100, 50 and 150 us in the calls gives 400 us.
SavePhases rest_of(const SavePhases &s) {
    SavePhases r = {};
    r.total_ns = s.total_ns - s.rename_ns - s.fopen_ns - s.fflush_ns - s.fclose_ns;
    return r;
}

// A null b leaves the interval half empty, as for the cyclictest row, which has lateness only.
void print_row(FILE *out, const char *name, const Figures &a, const Figures *b) {
    fprintf(out, "%-10s %6llu | %6.1f %6.1f %6.1f %8.1f %6llu", name, (unsigned long long)a.n, a.p50, a.p99, a.p999,
            a.max, (unsigned long long)a.over);
    if (b)
        fprintf(out, " | %6.1f %6.1f %6.1f %8.1f %6llu\n", b->p50, b->p99, b->p999, b->max,
                (unsigned long long)b->over);
    else
        fprintf(out, " |\n");
}

// a over b is the lateness and c over d the interval, library over bare loop, so a value above 1
// means the library did worse. A zero divisor prints infinity, or 1 if both are zero.
void print_ratio(FILE *out, const Figures &a, const Figures &b, const Figures &c, const Figures &d) {
    fprintf(out, "%-10s %6s | %6.2f %6.2f %6.2f %8.2f %6.2f | %6.2f %6.2f %6.2f %8.2f %6.2f\n", "ratio", "",
            ratio(a.p50, b.p50), ratio(a.p99, b.p99), ratio(a.p999, b.p999), ratio(a.max, b.max),
            ratio(double(a.over), double(b.over)), ratio(c.p50, d.p50), ratio(c.p99, d.p99), ratio(c.p999, d.p999),
            ratio(c.max, d.max), ratio(double(c.over), double(d.over)));
}

}  // namespace

// ---- Histograms ----------------------------------------------------------------------------

void Histogram::clear() {
    memset(bins, 0, sizeof bins);
    count = over = 0;
    max_ns = 0;
}

// The sample must not be negative, as the bin is limited only at the top. 2999 ns falls into bin
// 2, and 50 ms or more into the last bin; the exact maximum is kept separately. Exactly 100000 ns
// does not count as over.
void Histogram::add(int64_t ns) {
    int64_t bin = ns / kBinNs;
    bins[bin < kBins ? bin : kBins]++;
    count++;
    if (ns > kOverNs) over++;
    if (ns > max_ns) max_ns = ns;
}

Figures figures(const Histogram &h) {
    Figures f;
    f.n = h.count;
    f.over = h.over;
    f.max = double(h.max_ns) / 1000.0;
    if (h.count == 0) return f;
    // Bins are 1 us wide, so a bin's index is its lower edge in us. With 4 samples in bin 2 and 6
    // in bin 3, the median has rank 5 and becomes 3 + (5 - 4) / 6 = 3.17 us. The result is capped
    // at the largest sample, which interpolation could otherwise exceed.
    auto at = [&](double q) {
        double rank = q * double(h.count);
        double below = 0;
        for (int i = 0; i <= kBins; i++) {
            if (below + h.bins[i] >= rank && h.bins[i] > 0) {
                double v = double(i) + (rank - below) / double(h.bins[i]);
                return std::min(v, f.max);
            }
            below += h.bins[i];
        }
        // Reached only if no bin satisfies the rank.
        return f.max;
    };
    f.p50 = at(0.5);
    f.p99 = at(0.99);
    f.p999 = at(0.999);
    return f;
}

// ---- Control -------------------------------------------------------------------------------

void configure(int64_t ns) { period = ns < 1000000 ? 1000000 : ns / 1000000 * 1000000; }
int64_t period_ns() { return period; }

// The bare loop must be stopped as well, since its series is cleared here without a lock. The
// period, window, recording flag, wake tracing and hooks stay as they were set.
void reset() {
    for (Series *s : {&rec.library, &rec.bare}) {
        s->lateness.clear();
        s->interval.clear();
        s->late_by_period = s->early = 0;
    }
    rec.duration.clear();
    rec.save_duration.clear();
    rec.wake.clear();
    rec.path.clear();
    rec.starts = rec.cycles = rec.overruns = rec.late_after_overrun = rec.late_by_period_own = rec.late_by_period_save = rec.grid_mismatches = 0;
    rec.after_save_max_ns = 0;
    rec.saves = 0;
    memset(rec.save, 0, sizeof rec.save);
    cs = CycleState{};
    // Back to 0, so that cycle_started() is false again and the next run publishes a due time of
    // its own.
    first_due.store(0);
    cycle_tid_value.store(0);
    window_origin = 0;
}

void set_trace_wake(bool on) { trace_wake = on; }

void set_recording(bool on) { recording.store(on, std::memory_order_relaxed); }

void set_window(int64_t skip_ns, int64_t length_ns) {
    window_on = true;
    window_skip = skip_ns;
    window_length = length_ns;
}

Record &record() { return rec; }

int64_t now_ns() {
    timespec ts;
    next(real_clock, "clock_gettime")(CLOCK_MONOTONIC, &ts);
    return ns_of(ts);
}

bool cycle_started() { return first_due.load(std::memory_order_acquire) != 0; }
int cycle_tid() { return cycle_tid_value.load(std::memory_order_relaxed); }

bool start_bare(bool follow) {
    // A second call while the loop runs succeeds without effect; its follow argument is ignored.
    if (bare_running) return true;
    bare_follow = follow;
    bare_stop.store(false);
    // Uses the C library's function directly, so the bare thread is never examined as a possible
    // cycle thread.
    bare_running = next(real_create, "pthread_create")(&bare_thread, nullptr, bare_main, nullptr) == 0;
    return bare_running;
}

void stop_bare() {
    if (!bare_running) return;
    // The loop looks at the flag once per wakeup, so the join lasts until its next deadline, or
    // longer if it is still waiting for the library's first due time.
    bare_stop.store(true);
    pthread_join(bare_thread, nullptr);
    bare_running = false;
}

void set_hooks(const Hooks &h) { hooks = h; }

void print_raw(FILE *out, const Record &r) {
    print_figures_raw(out, "library.lateness", r.library.lateness);
    print_figures_raw(out, "library.interval", r.library.interval);
    print_figures_raw(out, "bare.lateness", r.bare.lateness);
    print_figures_raw(out, "bare.interval", r.bare.interval);
    print_figures_raw(out, "library.duration", r.duration);
    print_figures_raw(out, "library.save_duration", r.save_duration);
    if (r.wake.count) {
        print_figures_raw(out, "library.wake", r.wake);
        print_figures_raw(out, "library.path", r.path);
    }
    fprintf(out,
            "counts cycles=%llu overruns=%llu late_after_overrun=%llu late_by_period=%llu late_by_period_own=%llu "
            "late_by_period_save=%llu bare_late_by_period=%llu early=%llu bare_early=%llu grid_mismatches=%llu after_save_max=%.2f saves=%u\n",
            (unsigned long long)r.cycles, (unsigned long long)r.overruns, (unsigned long long)r.late_after_overrun,
            (unsigned long long)r.library.late_by_period, (unsigned long long)r.late_by_period_own,
            (unsigned long long)r.late_by_period_save, (unsigned long long)r.bare.late_by_period,
            (unsigned long long)r.library.early,
            (unsigned long long)r.bare.early, (unsigned long long)r.grid_mismatches, double(r.after_save_max_ns) / 1000.0,
            r.saves);
}

void print_table(FILE *out, const Record &r, const Figures *reference) {
    Figures ll = figures(r.library.lateness), li = figures(r.library.interval);
    Figures bl = figures(r.bare.lateness), bi = figures(r.bare.interval);
    fprintf(out, "%-10s %6s | %-41s | %-41s\n", "", "", "lateness against the grid, us", "|interval - period|, us");
    fprintf(out, "%-10s %6s | %6s %6s %6s %8s %6s | %6s %6s %6s %8s %6s\n", "", "n", "p50", "p99", "p99.9", "max",
            ">100", "p50", "p99", "p99.9", "max", ">100");
    print_row(out, "library", ll, &li);
    print_row(out, "bare loop", bl, &bi);
    print_ratio(out, ll, bl, li, bi);
    if (reference) print_row(out, "cyclictest", *reference, nullptr);

    Figures d = figures(r.duration), s = figures(r.save_duration);
    fprintf(out, "cycle start to end, us: %llu cycles p50 %.1f p99 %.1f max %.1f; %llu saving cycles p50 %.1f p99 %.1f "
                 "max %.1f\n",
            (unsigned long long)d.n, d.p50, d.p99, d.max, (unsigned long long)s.n, s.p50, s.p99, s.max);
    if (r.saves > 0) {
        // Indices 0 to 3 are the timed calls in print order, 4 the rest of the cycle.
        double m[5], x[5];
        phase_stats(r, &SavePhases::rename_ns, &m[0], &x[0]);
        phase_stats(r, &SavePhases::fopen_ns, &m[1], &x[1]);
        phase_stats(r, &SavePhases::fflush_ns, &m[2], &x[2]);
        phase_stats(r, &SavePhases::fclose_ns, &m[3], &x[3]);
        int64_t v[kMaxSaves];
        // The rest is worked out for each save and then sorted, because the median of the
        // differences is not the difference of the medians.
        for (uint32_t i = 0; i < r.saves; i++) v[i] = rest_of(r.save[i]).total_ns;
        std::sort(v, v + r.saves);
        m[4] = double(v[r.saves / 2]) / 1000.0;
        x[4] = double(v[r.saves - 1]) / 1000.0;
        fprintf(out, "a save's phases, median/max us over %u saves: rename %.1f/%.1f, fopen %.1f/%.1f, "
                     "fflush %.1f/%.1f, fclose %.1f/%.1f, the rest of the cycle %.1f/%.1f\n",
                r.saves, m[0], x[0], m[1], x[1], m[2], x[2], m[3], x[3], m[4], x[4]);
    }
    fprintf(out, "late by a period or more: library %llu (%llu of them after an overrun, %llu after a saving one), bare "
                 "loop %llu; cycles that ran past the next due time: %llu; worst lateness right after a save: %.1f us\n",
            (unsigned long long)r.library.late_by_period, (unsigned long long)r.late_by_period_own,
            (unsigned long long)r.late_by_period_save,
            (unsigned long long)r.bare.late_by_period, (unsigned long long)r.overruns,
            double(r.after_save_max_ns) / 1000.0);
    if (r.wake.count) {
        Figures w = figures(r.wake), p = figures(r.path);
        fprintf(out, "the library's timed wait returned, against the due time, us: p50 %.1f p99 %.1f p99.9 %.1f max "
                     "%.1f; from that return to the start: p50 %.2f p99 %.2f p99.9 %.2f max %.1f\n",
                w.p50, w.p99, w.p999, w.max, p.p50, p.p99, p.p999, p.max);
    }
    if (r.grid_mismatches || r.library.early || r.bare.early)
        fprintf(out, "grid checks: %llu timer deadlines off the grid, %llu library and %llu bare starts before due\n",
                (unsigned long long)r.grid_mismatches, (unsigned long long)r.library.early,
                (unsigned long long)r.bare.early);
}

}  // namespace probe

// ---- The interposed calls ------------------------------------------------------------------

using namespace probe;

PROBE_EXPORT int clock_gettime(clockid_t id, timespec *ts) {
    clock_fn real = next(real_clock, "clock_gettime");
    // Other threads get the plain call, so the cycle state stays with the one thread that owns it.
    if (!on_cycle_thread) return real(id, ts);
    if (id == CLOCK_REALTIME) {
        // The stamp comes first, before the probe touches anything of its own.
        timespec stamp;
        real(CLOCK_MONOTONIC, &stamp);
        int result = real(id, ts);
        on_wall_clock(ns_of(stamp));
        return result;
    }
    int result = real(id, ts);
    // The caller's own reading serves as the stamp, so the end of a cycle costs no extra clock
    // call. A failed call leaves no usable time and is ignored.
    if (result == 0 && id == CLOCK_MONOTONIC) on_monotonic(ns_of(*ts));
    return result;
}

PROBE_EXPORT int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
    create_fn create = next(real_create, "pthread_create");
    // Threads whose start routine lies outside the library are created unchanged.
    if (!in_library(reinterpret_cast<void *>(fn))) return create(thread, attr, fn, arg);
    // If memory runs out, the library still gets its thread, but it runs unmeasured.
    auto *t = new (std::nothrow) Trampoline{fn, arg};
    if (!t) return create(thread, attr, fn, arg);
    int err = create(thread, attr, cycle_main, t);
    // The new thread never ran, so the trampoline is still owned here. On success it must not be
    // touched again, as the thread may already have freed it.
    if (err != 0)
        delete t;
    else if (hooks.cycle_created)
        hooks.cycle_created();
    return err;
}

// The timer's wait is a futex wait with an absolute deadline (the only one
// on the cycle thread; its semaphore calls are wakes).  syscall() takes at
// most six arguments after the number and reads them whatever the call, so
// passing six on is what the C library's own does.
PROBE_EXPORT long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &x : a) x = va_arg(ap, long);
    va_end(ap);
    syscall_fn real = next(real_syscall, "syscall");
    // The mask strips the flag bits, such as the private and clock ones, so the command matches in
    // any variant. A null timeout in the fourth argument would mean a wait without a deadline,
    // which has no due time to offer.
    bool timed_wait = on_cycle_thread && number == SYS_futex &&
                      (int(a[1]) & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET && a[3] != 0;
    if (!timed_wait) return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    // Noted before blocking. If several waits precede a start, the last deadline counts.
    cs.wait_due = ns_of(*reinterpret_cast<const timespec *>(a[3]));
    long result = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    // Taken whatever the result, since reaching the deadline is itself reported as an error by the
    // futex call.
    if (trace_wake) cs.woke = now_ns();
    return result;
}

// Marks the cycle as saving even if the open fails, because the result is passed on without being
// looked at.
PROBE_EXPORT FILE *fopen(const char *path, const char *mode) {
    return timed(&SavePhases::fopen_ns, true, [&] { return next(real_fopen, "fopen")(path, mode); });
}

PROBE_EXPORT int rename(const char *from, const char *to) {
    return timed(&SavePhases::rename_ns, true, [&] { return next(real_rename, "rename")(from, to); });
}

// Timed but not taken as a sign of a save. The time reaches the record only if fopen or rename
// marks the same cycle.
PROBE_EXPORT int fflush(FILE *stream) {
    return timed(&SavePhases::fflush_ns, false, [&] { return next(real_fflush, "fflush")(stream); });
}

PROBE_EXPORT int fclose(FILE *stream) {
    return timed(&SavePhases::fclose_ns, false, [&] { return next(real_fclose, "fclose")(stream); });
}
