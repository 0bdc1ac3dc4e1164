// realtime_probe.cpp - the cycle probe as an object to preload into a host
// that loads the library itself, such as `quendal serve`:
//
//     LD_PRELOAD=build/bench/quendal_probe.so QUENDAL_PROBE_OUT=FILE
//         [QUENDAL_PROBE_PERIOD_MS=1] [QUENDAL_PROBE_SKIP_S=3] [QUENDAL_PROBE_SECONDS=20]
//         quendal serve ...         (all on one line, as environment settings)
//
// It records the cycles that start from SKIP_S after the first one for
// SECONDS (a window that should end before the host stops the library, so
// that the early last cycle of a stop is left out), runs a bare loop beside
// the cycle thread at its policy and priority (on the CPUs of the host's main
// thread, not on a CPU the cycle thread is pinned to), and writes the
// table and the "name key=value" lines to FILE when the cycle thread ends.
// Without QUENDAL_PROBE_OUT it only passes the calls on.  Programs the host
// starts inherit the settings; only one that runs a cycle thread writes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench/cycle_probe.h"

namespace {

// Plain storage: the constructor below may run before any C++ object of
// this file is initialised.
char out_path[4096];
char part_path[4096 + 8];

void on_created() { probe::start_bare(true); }

void on_ended() {
    probe::stop_bare();
    FILE *f = fopen(part_path, "w");
    if (!f) return;
    fprintf(f, "period_ms=%lld cycle_tid=%d\n", (long long)(probe::period_ns() / 1000000), probe::cycle_tid());
    probe::print_table(f, probe::record(), nullptr);
    probe::print_raw(f, probe::record());
    if (fclose(f) == 0) rename(part_path, out_path);
}

double env_number(const char *name, double fallback) {
    const char *v = getenv(name);
    return v && *v ? strtod(v, nullptr) : fallback;
}

__attribute__((constructor)) void start_probe() {
    const char *out = getenv("QUENDAL_PROBE_OUT");
    if (!out || !*out || strlen(out) >= sizeof out_path) return;
    snprintf(out_path, sizeof out_path, "%s", out);
    snprintf(part_path, sizeof part_path, "%s.part", out);
    probe::configure(int64_t(env_number("QUENDAL_PROBE_PERIOD_MS", 1) * 1e6));
    probe::reset();  // touches every page of the record before the measurement
    probe::set_window(int64_t(env_number("QUENDAL_PROBE_SKIP_S", 3) * 1e9),
                      int64_t(env_number("QUENDAL_PROBE_SECONDS", 20) * 1e9));
    probe::Hooks hooks;
    hooks.cycle_created = on_created;
    hooks.cycle_ended = on_ended;
    probe::set_hooks(hooks);
}

}  // namespace
