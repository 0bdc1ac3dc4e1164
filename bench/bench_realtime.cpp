// bench_realtime.cpp - how late the library's cycles start, measured on the
// cycle thread itself, quiet and under full CPU load, at the normal policy
// and at SCHED_FIFO with memory locked; with a bare clock_nanosleep loop in
// the same process and cyclictest beside it, and what each cycle (and each
// retain save) costs from start to end.  --cpu pins the cycle thread (only
// it: the bare loop and cyclictest stay on every CPU).  --reader watches
// every row and runs a reader thread that takes each snapshot, copies it and
// gives it back (with --cpu on the cycle's CPU one priority above it, else
// one below on any CPU; the service's collector, under --cpu, runs one
// below the cycle on its CPU instead): the library's own share of a cycle
// that publishes to a host, without a host.
// --paced-reader: the reader looks for each snapshot 200 us after the cycle
// is due to have handed it over (from the last one it had to wait for)
// instead of waiting for it, so that the cycle wakes no one: what is left is
// the library's own copy into the snapshot.
// --cpu-latency holds /dev/cpu_dma_latency at 0 us for the whole run, as
// `quendal serve --realtime` does (a reader woken on an idle CPU otherwise
// waits for that CPU to leave its idle state, inside the cycle's post).
//
//     bench_realtime [--seconds S] [--period-ms P] [--priority N]
//                    [--only NAME,...] [--workdir DIR] [--tmpfs DIR]
//                    [--no-cyclictest] [--raw] [--trace-wake] [--cpu N]
//                    [--reader] [--paced-reader] [--cpu-latency]
//     (defaults: 20 s per condition, 1 ms, priority 80, every condition,
//      retain files in the current directory and in /dev/shm)
//
// The stamps come from cycle_probe.cpp, which this program's exported
// definitions of clock_gettime and friends put under the library.  stress-ng
// and cyclictest are started and stopped here, bounded by their own
// timeouts as well, in process groups of their own that die with this
// program.  Exit status: 0 when every condition ran, 1 on bad options or a
// missing tool, 2 when the probe saw no cycle (the interposition failed).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "bench/bench_library.h"
#include "bench/cycle_probe.h"
#include "quendal.h"

namespace {

// ---- Options -------------------------------------------------------------------------

const char *text_arg(int argc, char **argv, const char *name, const char *fallback) {
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

bool flag(int argc, char **argv, const char *name) {
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], name) == 0) return true;
    return false;
}

bool in_path(const char *tool) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t from = 0;
    while (from <= dirs.size()) {
        size_t to = dirs.find(':', from);
        if (to == std::string::npos) to = dirs.size();
        std::string candidate = dirs.substr(from, to - from) + "/" + tool;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        from = to + 1;
    }
    return false;
}

// ---- Children ----------------------------------------------------------------------------

// Process groups this program started; every exit path ends them.
constexpr int kMaxChildren = 4;
std::atomic<pid_t> children[kMaxChildren];

// Ends the group led by `pid` and reaps its leader: SIGTERM first, so that
// stress-ng reaps its own workers (killed at once they would be left to
// init), SIGKILL after 3 s.  Only async-signal-safe calls: also used from
// the signal handler.
void end_group(pid_t pid) {
    kill(-pid, SIGTERM);
    timespec pause = {0, 10000000};
    for (int i = 0; i < 300; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            kill(-pid, SIGKILL);  // any member that outlived its leader
            return;
        }
        nanosleep(&pause, nullptr);
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

void end_children() {
    for (auto &c : children) {
        pid_t pid = c.exchange(0);
        if (pid > 0) end_group(pid);
    }
}

void on_signal(int sig) {
    end_children();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Starts argv[0] from PATH in a process group of its own, output to `out`.
pid_t spawn(const std::vector<std::string> &args, const std::string &out) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    for (auto &c : children) {
        pid_t none = 0;
        if (c.compare_exchange_strong(none, pid)) break;
    }
    return pid;
}

void forget(pid_t pid) {
    for (auto &c : children) {
        pid_t p = pid;
        c.compare_exchange_strong(p, 0);
    }
}

void sleep_ns(int64_t ns) {
    timespec ts = {time_t(ns / 1000000000), long(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

// Waits for the child up to `timeout_ns`; true if it exited.
bool wait_child(pid_t pid, int64_t timeout_ns) {
    int64_t until = probe::now_ns() + timeout_ns;
    while (probe::now_ns() < until) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            forget(pid);
            return true;
        }
        sleep_ns(10000000);
    }
    return false;
}

void stop_child(pid_t pid) {
    if (pid <= 0) return;
    forget(pid);
    end_group(pid);
}

// ---- cyclictest ----------------------------------------------------------------------------

constexpr int kCyclictestBins = 10000;  // its histogram, 1 us bins

probe::Histogram reference;  // filled from cyclictest's histogram

// Reads cyclictest's histogram output into `reference`; false if none.
bool read_cyclictest(const std::string &path, probe::Figures *out) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return false;
    reference.clear();
    char line[256];
    unsigned long long total = 0, overflows = 0, max = 0;
    bool seen = false;
    while (fgets(line, sizeof line, f)) {
        unsigned long bin, count;
        if (sscanf(line, "%lu %lu", &bin, &count) == 2 && bin < uint64_t(kCyclictestBins)) {
            reference.bins[bin] += uint32_t(count);
            if (bin >= 100) reference.over += count;
            continue;
        }
        if (sscanf(line, "# Total: %llu", &total) == 1) seen = true;
        sscanf(line, "# Max Latencies: %llu", &max);
        sscanf(line, "# Histogram Overflows: %llu", &overflows);
    }
    fclose(f);
    if (!seen) return false;
    reference.bins[probe::kBins] += uint32_t(overflows);
    reference.over += overflows;
    reference.count = total;
    reference.max_ns = int64_t(max) * 1000;
    *out = probe::figures(reference);
    return true;
}

// ---- Conditions ----------------------------------------------------------------------------

struct Condition {
    const char *name;
    bool load;
    bool fifo;
    bool tmpfs;
};

const Condition kConditions[] = {
    {"quiet-other", false, false, false},     {"quiet-fifo", false, true, false},
    {"load-other", true, false, false},       {"load-fifo", true, true, false},
    {"quiet-fifo-tmpfs", false, true, true},  {"load-fifo-tmpfs", true, true, true},
};

struct Settings {
    int64_t seconds;
    int64_t period;
    int priority;
    bool cyclictest;
    bool raw;
    int cpu;  // the cycle thread's CPU, or -1
    bool reader;
    bool paced;  // the reader looks after each hand-over instead of waiting
    std::string workdir, tmpdir;  // the scratch directories made in them
};

// What the closing summary needs of one condition.
struct Outcome {
    const Condition *c = nullptr;
    bool ran = false;
    std::string why;
    probe::Figures ll, li, bl, bi, duration, save, cyc;
    bool have_cyc = false;
    uint64_t late_by_period = 0, own = 0, own_save = 0, bare_late_by_period = 0, overruns = 0;
    double after_save = 0;
};

const char *fs_name(const std::string &dir) {
    struct statfs s;
    if (statfs(dir.c_str(), &s) != 0) return "?";
    switch (uint64_t(s.f_type)) {
        case 0xEF53: return "ext4";
        case 0x01021994: return "tmpfs";
        case 0x58465342: return "xfs";
        case 0x9123683E: return "btrfs";
        case 0x794C7630: return "overlayfs";
        case 0x6969: return "nfs";
        default: return "other";
    }
}

bool realtime_on(int priority, std::string &why) {
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        why = std::string("mlockall: ") + strerror(errno) + " (needs CAP_IPC_LOCK or RLIMIT_MEMLOCK)";
        return false;
    }
    sched_param sp = {};
    sp.sched_priority = priority;
    int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    if (err != 0) {
        munlockall();
        why = std::string("SCHED_FIFO: ") + strerror(err) + " (needs CAP_SYS_NICE or RLIMIT_RTPRIO)";
        return false;
    }
    return true;
}

void normal_policy() {
    sched_param sp = {};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
}

struct Library_ {
    int32_t (*start)(int32_t, char **);
    int32_t (*stop)();
    uint32_t *tick;
    void (*for_each)(void (*)(const quendal_dbgrow *));
    void (*watch)(uint32_t, void *);
    void (*unwatch_all)();
    int32_t (*get_data)(uint32_t *, uint32_t *, void **);
    int32_t (*free_data)();
    int32_t (*resume)();
};

// ---- The reader (--reader) ---------------------------------------------------------------

struct Reader {
    const Library_ *lib = nullptr;
    bool paced = false;
    int64_t period = 0;
    const uint32_t *tick = nullptr;
    pthread_t thread;
    bool running = false;
    std::atomic<bool> stop{false};
    uint64_t taken = 0, bytes = 0;
    uint8_t copy[QUENDAL_DEBUG_BUFFER];
};

int64_t monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void *reader_main(void *p) {
    Reader *r = static_cast<Reader *>(p);
    int64_t anchor = 0;   // a hand-over waited for (monotonic), 0: none yet
    uint32_t anchor_tick = 0, found = 0;
    for (;;) {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        if (r->paced && anchor && found < 128 && !r->stop.load()) {
            uint32_t next = std::atomic_ref<const uint32_t>(*r->tick).load() + 1;
            int64_t look = anchor + int64_t(next - anchor_tick) * r->period + 200000;
            if (look - monotonic_now() <= r->period + 200000) {
                timespec until{time_t(look / 1000000000), long(look % 1000000000)};
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
                }
            }
        }
        int64_t asked = monotonic_now();
        if (r->lib->get_data(&tick, &size, &buffer) != 0) break;   // the library's semaphores closed
        int64_t arrival = monotonic_now();
        if (arrival - asked >= 10000 || !anchor) {
            anchor = arrival;
            anchor_tick = tick;
            found = 0;
        } else {
            found++;
        }
        if (size && buffer) memcpy(r->copy, buffer, size < sizeof r->copy ? size : sizeof r->copy);
        r->lib->free_data();
        if (r->stop.load() && size == 0) break;                       // the wake-up at stop
        r->taken++;
        r->bytes = size;
    }
    return nullptr;
}

uint32_t rows_seen;
void count_row(const quendal_dbgrow *) { rows_seen++; }

// Every row watched and the reader started at the policy the service gives
// its collector; false (with why) when the policy cannot be had.
bool start_reader(Reader &r, const Library_ &lib, const Condition &c, const Settings &s, std::string &why) {
    r.lib = &lib;
    r.paced = s.paced;
    r.period = s.period;
    r.tick = lib.tick;
    r.stop.store(false);
    r.taken = r.bytes = 0;
    rows_seen = 0;
    lib.for_each(count_row);
    for (uint32_t i = 0; i < rows_seen; i++) lib.watch(i, nullptr);
    lib.resume();  // debugging on: the cycles publish from now
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (c.fifo) {
        sched_param sp = {};
        sp.sched_priority = s.cpu >= 0 ? s.priority + 1 : s.priority - 1;
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        pthread_attr_setschedparam(&attr, &sp);
    }
    if (s.cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(s.cpu, &one);
        pthread_attr_setaffinity_np(&attr, sizeof one, &one);
    }
    int err = pthread_create(&r.thread, &attr, reader_main, &r);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        why = std::string("the reader thread: ") + strerror(err);
        lib.unwatch_all();
        return false;
    }
    r.running = true;
    return true;
}

// After the library's stop, which wakes the reader with an empty snapshot.
void end_reader(Reader &r) {
    if (!r.running) return;
    pthread_join(r.thread, nullptr);
    r.running = false;
    r.lib->unwatch_all();
}

Reader reader;

Outcome run(const Condition &c, const Settings &s, const Library_ &lib) {
    Outcome o;
    o.c = &c;
    const std::string &dir = c.tmpfs ? s.tmpdir : s.workdir;
    if (chdir(dir.c_str()) != 0) {
        o.why = "cannot enter " + dir;
        return o;
    }
    printf("\n== %s: %s, %s, retain files on %s (%s), %lld s at %lld ms\n", c.name, c.load ? "full CPU load" : "quiet",
           c.fifo ? "SCHED_FIFO, memory locked" : "normal policy", fs_name(dir), dir.c_str(), (long long)s.seconds,
           (long long)(s.period / 1000000));
    fflush(stdout);

    pid_t stress = 0, cyclic = 0;
    if (c.load) {
        stress = spawn({"stress-ng", "--cpu", "0", "--timeout", std::to_string(s.seconds + 15) + "s", "--quiet"},
                       "/dev/null");
        if (stress < 0) {
            o.why = "cannot start stress-ng";
            return o;
        }
        sleep_ns(1000000000);  // its workers spinning on every CPU
    }
    std::string cyc_out = s.tmpdir + "/cyclictest-" + c.name + ".txt";
    if (s.cyclictest) {
        std::vector<std::string> args = {"cyclictest", "-q", "--default-system",
                                         "-i", std::to_string(s.period / 1000),
                                         "-l", std::to_string(s.seconds * 1000000000 / s.period),
                                         "-h", std::to_string(kCyclictestBins)};
        if (c.fifo) {
            for (const char *a : {"-m", "--policy=fifo", "-p"}) args.push_back(a);
            args.push_back(std::to_string(s.priority));
        } else {
            args.push_back("--policy=other");  // a -p after it would make it SCHED_FIFO again
        }
        cyclic = spawn(args, cyc_out);
    }

    if (c.fifo && !realtime_on(s.priority, o.why)) {
        stop_child(cyclic);
        stop_child(stress);
        printf("not run: %s\n", o.why.c_str());
        return o;
    }
    probe::reset();
    probe::set_recording(false);
    uint32_t tick0 = std::atomic_ref<uint32_t>(*lib.tick).load();
    // The cycle thread inherits this thread's policy and CPUs; the bare loop
    // only the policy.
    cpu_set_t all, one;
    sched_getaffinity(0, sizeof all, &all);
    if (s.cpu >= 0) {
        CPU_ZERO(&one);
        CPU_SET(s.cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    int32_t started = lib.start(0, nullptr);
    if (s.cpu >= 0) sched_setaffinity(0, sizeof all, &all);
    if (started != 0) {
        o.why = "startPLC failed";
        if (c.fifo) normal_policy(), munlockall();
        stop_child(cyclic);
        stop_child(stress);
        return o;
    }
    if (s.reader && !start_reader(reader, lib, c, s, o.why)) {
        lib.stop();
        if (c.fifo) normal_policy(), munlockall();
        stop_child(cyclic);
        stop_child(stress);
        printf("not run: %s\n", o.why.c_str());
        return o;
    }
    probe::start_bare(false);  // inherits this thread's policy, as the cycle thread did
    if (c.fifo) normal_policy();
    sleep_ns(100000000);  // past the first cycle and the bare loop's first wake
    probe::set_recording(true);
    sleep_ns(s.seconds * 1000000000);
    probe::set_recording(false);
    reader.stop.store(true);
    lib.stop();
    end_reader(reader);
    probe::stop_bare();
    uint32_t ticks = std::atomic_ref<uint32_t>(*lib.tick).load() - tick0;
    if (c.fifo) munlockall();

    if (cyclic > 0 && !wait_child(cyclic, 10000000000LL)) stop_child(cyclic);
    stop_child(stress);

    const probe::Record &r = probe::record();
    if (r.starts == 0) {
        fprintf(stderr, "the probe saw no cycle start (%u ticks): the clock interposition did not take effect\n", ticks);
        exit(2);
    }
    if (r.starts != ticks)
        printf("note: the probe saw %llu cycle starts, __tick advanced by %u\n", (unsigned long long)r.starts, ticks);
    o.have_cyc = s.cyclictest && read_cyclictest(cyc_out, &o.cyc);
    if (s.reader)
        printf("reader: %u rows watched, %llu snapshots of %llu bytes taken in %u cycles\n", rows_seen,
               (unsigned long long)reader.taken, (unsigned long long)reader.bytes, ticks);
    probe::print_table(stdout, r, o.have_cyc ? &o.cyc : nullptr);
    if (s.raw) probe::print_raw(stdout, r);
    fflush(stdout);
    o.ran = true;
    o.ll = probe::figures(r.library.lateness);
    o.li = probe::figures(r.library.interval);
    o.bl = probe::figures(r.bare.lateness);
    o.bi = probe::figures(r.bare.interval);
    o.duration = probe::figures(r.duration);
    o.save = probe::figures(r.save_duration);
    o.late_by_period = r.library.late_by_period;
    o.own = r.late_by_period_own;
    o.own_save = r.late_by_period_save;
    o.bare_late_by_period = r.bare.late_by_period;
    o.overruns = r.overruns;
    o.after_save = double(r.after_save_max_ns) / 1000.0;
    return o;
}

// ---- The verdicts ----------------------------------------------------------------------------

double ratio(double a, double b) { return b > 0 ? a / b : (a > 0 ? 1e9 : 1.0); }

const char *verdict(bool met) { return met ? "met" : "MISSED"; }

void summarise(const std::vector<Outcome> &outcomes, int64_t period) {
    printf("\n== summary (us; lateness against the grid; ratios library / bare loop)\n");
    printf("| condition | library p50 / p99 / p99.9 / max, >100 | bare loop p50 / p99 / p99.9 / max, >100 | "
           "cyclictest p50 / p99 / p99.9 / max, >100 | p99 ratio | >100 ratio |\n|---|---|---|---|---|---|\n");
    for (const Outcome &o : outcomes) {
        if (!o.ran) {
            printf("| %s | not run: %s | | | | |\n", o.c->name, o.why.c_str());
            continue;
        }
        printf("| %s | %.1f / %.1f / %.1f / %.1f, %llu | %.1f / %.1f / %.1f / %.1f, %llu | ", o.c->name, o.ll.p50,
               o.ll.p99, o.ll.p999, o.ll.max, (unsigned long long)o.ll.over, o.bl.p50, o.bl.p99, o.bl.p999, o.bl.max,
               (unsigned long long)o.bl.over);
        if (o.have_cyc)
            printf("%.1f / %.1f / %.1f / %.0f, %llu | ", o.cyc.p50, o.cyc.p99, o.cyc.p999, o.cyc.max,
                   (unsigned long long)o.cyc.over);
        else
            printf("- | ");
        printf("%.2f | %llu/%llu |\n", ratio(o.ll.p99, o.bl.p99), (unsigned long long)o.ll.over,
               (unsigned long long)o.bl.over);
    }
    printf("\n| condition | \\|interval - period\\| library p50 / p99 / p99.9 / max, >100 | bare loop | p99 ratio | "
           "cycle p50 / p99 / max | saving cycle n, p50 / p99 / max | overruns | late >= period (own) |\n"
           "|---|---|---|---|---|---|---|---|\n");
    for (const Outcome &o : outcomes) {
        if (!o.ran) continue;
        printf("| %s | %.1f / %.1f / %.1f / %.1f, %llu | %.1f / %.1f / %.1f / %.1f, %llu | %.2f | %.1f / %.1f / %.1f | "
               "%llu, %.1f / %.1f / %.1f | %llu | %llu (%llu) |\n",
               o.c->name, o.li.p50, o.li.p99, o.li.p999, o.li.max, (unsigned long long)o.li.over, o.bi.p50, o.bi.p99,
               o.bi.p999, o.bi.max, (unsigned long long)o.bi.over, ratio(o.li.p99, o.bi.p99), o.duration.p50,
               o.duration.p99, o.duration.max, (unsigned long long)o.save.n, o.save.p50, o.save.p99, o.save.max,
               (unsigned long long)o.overruns, (unsigned long long)o.late_by_period, (unsigned long long)o.own);
    }

    printf("\ntargets:\n");
    bool any = false;
    for (const Outcome &o : outcomes) {
        if (!o.ran || !(o.c->load && o.c->fifo)) continue;
        any = true;
        double p99l = ratio(o.ll.p99, o.bl.p99), p99i = ratio(o.li.p99, o.bi.p99);
        bool overl = double(o.ll.over) <= 1.2 * double(o.bl.over);
        bool overi = double(o.li.over) <= 1.2 * double(o.bi.over);
        printf("  %s: lateness p99 library / bare %.2f <= 1.1: %s; |interval - period| p99 %.2f <= 1.1: %s\n",
               o.c->name, p99l, verdict(p99l <= 1.1), p99i, verdict(p99i <= 1.1));
        printf("  %s: over 100 us, lateness %llu against %llu: %s; |interval - period| %llu against %llu: %s "
               "(within 1.2)\n",
               o.c->name, (unsigned long long)o.ll.over, (unsigned long long)o.bl.over, verdict(overl),
               (unsigned long long)o.li.over, (unsigned long long)o.bi.over, verdict(overi));
    }
    if (!any) printf("  (no condition under load at SCHED_FIFO ran)\n");
    // At the normal policy a cycle that runs long has mostly been preempted;
    // under SCHED_FIFO an overrun is the cycle's own time.
    for (const Outcome &o : outcomes) {
        if (!o.ran || !o.c->fifo) continue;
        printf("  %s: a %lld ms cycle late by a period because the one before ran past its due time: %llu times (%llu "
               "after a retain save): %s\n",
               o.c->name, (long long)(period / 1000000), (unsigned long long)o.own, (unsigned long long)o.own_save,
               verdict(o.own == 0));
    }
}

// Removes what the runs left in a scratch directory, and the directory.
void remove_scratch(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d) {
        while (dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

std::string make_scratch(const char *base) {
    std::string pattern = std::string(base) + "/quendal-rt-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return "";
    char *real = realpath(buf.data(), nullptr);
    std::string out = real ? real : buf.data();
    free(real);
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    Settings s;
    s.seconds = arg(argc, argv, "--seconds", 20);
    s.period = int64_t(arg(argc, argv, "--period-ms", 1)) * 1000000;
    s.priority = int(arg(argc, argv, "--priority", 80));
    s.cyclictest = !flag(argc, argv, "--no-cyclictest");
    s.raw = flag(argc, argv, "--raw");
    s.cpu = flag(argc, argv, "--cpu") ? int(arg(argc, argv, "--cpu", 0)) : -1;
    s.paced = flag(argc, argv, "--paced-reader");
    s.reader = s.paced || flag(argc, argv, "--reader");
    int latency_fd = -1;
    if (flag(argc, argv, "--cpu-latency")) {
        // Held while the file stays open; the kernel reads the 4 bytes as
        // microseconds.
        int32_t zero = 0;
        latency_fd = open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
        if (latency_fd < 0 || write(latency_fd, &zero, sizeof zero) != ssize_t(sizeof zero)) {
            fprintf(stderr, "--cpu-latency: /dev/cpu_dma_latency: %s\n", strerror(errno));
            return 1;
        }
    }
    probe::set_trace_wake(flag(argc, argv, "--trace-wake"));
    std::string only = text_arg(argc, argv, "--only", "");
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    bool bad_cpu = s.cpu >= 0 && (s.cpu >= CPU_SETSIZE || !CPU_ISSET(s.cpu, &allowed));
    if (s.seconds < 1 || s.seconds > 600 || s.period <= 0 || s.priority < 1 || s.priority > 99 || bad_cpu) {
        fprintf(stderr, "usage: %s [--seconds 1..600] [--period-ms P] [--priority 1..99] [--only NAME,...] "
                        "[--workdir DIR] [--tmpfs DIR] [--no-cyclictest] [--raw] [--trace-wake] [--cpu N] [--reader] [--paced-reader] "
                        "[--cpu-latency]\n",
                argv[0]);
        return 1;
    }
    std::vector<const Condition *> chosen;
    for (const Condition &c : kConditions)
        if (only.empty() || ("," + only + ",").find(std::string(",") + c.name + ",") != std::string::npos)
            chosen.push_back(&c);
    if (chosen.empty()) {
        fprintf(stderr, "--only: no such condition (quiet-other quiet-fifo load-other load-fifo quiet-fifo-tmpfs "
                        "load-fifo-tmpfs)\n");
        return 1;
    }
    bool need_load = false;
    for (const Condition *c : chosen) need_load |= c->load;
    if (need_load && !in_path("stress-ng")) {
        fprintf(stderr, "stress-ng not found (Debian package stress-ng)\n");
        return 1;
    }
    if (s.cyclictest && !in_path("cyclictest")) {
        fprintf(stderr, "cyclictest not found (Debian package rt-tests), or run with --no-cyclictest\n");
        return 1;
    }
    s.workdir = make_scratch(text_arg(argc, argv, "--workdir", "."));
    s.tmpdir = make_scratch(text_arg(argc, argv, "--tmpfs", "/dev/shm"));
    if (s.workdir.empty() || s.tmpdir.empty()) {
        perror("scratch directory");
        return 1;
    }
    atexit(end_children);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, on_signal);

    probe::configure(s.period);
    s.period = probe::period_ns();
    Library lib;
    Library_ entry = {lib.get<int32_t(int32_t, char **)>("startPLC"), lib.get<int32_t()>("stopPLC"),
                      lib.get<uint32_t>("__tick"),
                      lib.get<void(void (*)(const quendal_dbgrow *))>("__for_each_variable_do"),
                      lib.get<void(uint32_t, void *)>("RegisterDebugVariable"),
                      lib.get<void()>("ResetDebugVariables"),
                      lib.get<int32_t(uint32_t *, uint32_t *, void **)>("GetDebugData"),
                      lib.get<int32_t()>("FreeDebugData"), lib.get<int32_t()>("resumeDebug")};
    *lib.get<uint64_t>("common_ticktime__") = uint64_t(s.period);

    printf("bench_realtime: %zu conditions of %lld s, period %lld ms, SCHED_FIFO priority %d; %ld CPUs online",
           chosen.size(), (long long)s.seconds, (long long)(s.period / 1000000), s.priority,
           sysconf(_SC_NPROCESSORS_ONLN));
    if (s.cpu >= 0) printf("; the cycle thread on CPU %d", s.cpu);
    if (s.reader)
        printf("; every row watched, a reader taking each snapshot%s", s.paced ? " after its hand-over" : "");
    if (latency_fd >= 0) printf("; CPUs kept within 0 us of waking");
    printf("\n");
    std::vector<Outcome> outcomes;
    for (const Condition *c : chosen) outcomes.push_back(run(*c, s, entry));
    summarise(outcomes, s.period);

    if (chdir("/") != 0) perror("chdir");
    remove_scratch(s.workdir);
    remove_scratch(s.tmpdir);
    if (latency_fd >= 0) close(latency_fd);
    bool all = true;
    for (const Outcome &o : outcomes) all &= o.ran;
    return all ? 0 : 1;
}
