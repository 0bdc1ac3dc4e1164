// cycle_probe.h - stamps taken on the library's own cycle thread, and a bare
// clock_nanosleep(TIMER_ABSTIME) loop beside it, for the real-time benchmark
// (bench_realtime) and for the preloaded probe of a running service.
//
// The program the probe is linked into defines clock_gettime,
// pthread_create, syscall (for the timer's futex wait) and the stream calls
// of a retain save; the library, loaded afterwards, binds to those
// definitions (an executable exports them with ENABLE_EXPORTS, a preloaded
// object comes first anyway).  Each forwards to the C library's own.  The
// thread the library starts for its cycle is marked when it is created; on
// it:
//   - the first wall-clock reading after the timer wait is the cycle's start
//     (PLC_GetTime at the top of each cycle), stamped on the monotonic clock;
//   - the first monotonic reading after that is the cycle's end (the timer
//     wait's look at the clock);
//   - the timed wait's deadline is the cycle's due time on the ideal grid;
//   - fopen and rename mark a retain-saving cycle, and with fflush and
//     fclose they are timed, phase by phase.
// Everything goes into fixed histograms of 1 us bins: nothing is allocated,
// nothing written out while a measurement runs.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <atomic>

namespace probe {

constexpr int64_t kBinNs = 1000;     // 1 us bins
constexpr int kBins = 50000;         // up to 50 ms; one overflow bin beyond
constexpr int64_t kOverNs = 100000;  // the "over 100 us" count
constexpr int kMaxSaves = 1024;      // saving cycles whose phases are kept

struct Histogram {
    uint32_t bins[kBins + 1];
    uint64_t count;
    uint64_t over;  // samples over kOverNs
    int64_t max_ns;
    void clear();
    void add(int64_t ns);
};

// A histogram's quantiles in microseconds, interpolated within a bin.
struct Figures {
    uint64_t n = 0;
    double p50 = 0, p99 = 0, p999 = 0, max = 0;
    uint64_t over = 0;
};
Figures figures(const Histogram &h);

// One punctual thread: the library's cycle thread, or the bare loop.
struct Series {
    Histogram lateness;  // start - due on the ideal grid
    Histogram interval;  // |start - previous start - period|
    uint64_t late_by_period;  // starts a whole period or more late
    uint64_t early;           // starts before their due: the grid was lost
};

// Where the time of one retain-saving cycle went.
struct SavePhases {
    int64_t rename_ns, fopen_ns, fflush_ns, fclose_ns, total_ns;
};

struct Record {
    Series library, bare;
    Histogram duration;       // start to end, cycles that do not save
    Histogram save_duration;  // start to end, cycles that save
    // With set_trace_wake: the timed wait's return against the due time,
    // and the way from that return to the cycle's start.
    Histogram wake, path;
    uint64_t starts;                // library starts seen, recorded or not
    uint64_t cycles;                // library starts recorded
    uint64_t overruns;              // cycles that ended after the next one was due
    uint64_t late_after_overrun;    // starts due while the cycle before still ran
    uint64_t late_by_period_own;    // of those a period late, the ones after an overrun
    uint64_t late_by_period_save;   // ... of which the overrunning cycle saved
    int64_t after_save_max_ns;      // worst lateness of a cycle right after a save
    uint64_t grid_mismatches;       // timer deadlines other than the grid worked out
    uint32_t saves;                 // entries in save[]
    SavePhases save[kMaxSaves];
};

// The cycle period, whole milliseconds as the library's timer takes it.
void configure(int64_t period_ns);
int64_t period_ns();
// Clears the record and the cycle thread's state; the library must be stopped.
void reset();
// Starts and stops recording (both threads look at it at each start).
void set_recording(bool on);
// Records from `skip_ns` after the first cycle for `length_ns` (0: to the end).
void set_window(int64_t skip_ns, int64_t length_ns);
Record &record();
// Also stamps the return of the cycle thread's timed wait (one more clock
// reading on its way to the start, so off unless asked for).
void set_trace_wake(bool on);
// The C library's monotonic clock, in ns, bypassing the interposed one.
int64_t now_ns();
// Whether the cycle thread has been created and its first due time seen.
bool cycle_started();
int cycle_tid();

// The bare loop: a thread that sleeps to absolute deadlines half a period
// after the library's grid.  `follow` copies the cycle thread's policy and
// priority, and the CPUs of the process's main thread, when recording begins.
bool start_bare(bool follow);
void stop_bare();

// Called (on the thread that starts the library) when the library creates
// its cycle thread, and on the cycle thread when its loop has returned.
struct Hooks {
    void (*cycle_created)() = nullptr;
    void (*cycle_ended)() = nullptr;
};
void set_hooks(const Hooks &hooks);

// The record as "name key=value ..." lines, for programs that compare runs.
void print_raw(FILE *out, const Record &r);
// The record as a table; `reference` is cyclictest's lateness, if any.
void print_table(FILE *out, const Record &r, const Figures *reference);

}  // namespace probe
