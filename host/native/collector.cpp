// collector.cpp - the host's native snapshot collector (quendal_collector.h).
//
// One thread per collector takes the library's snapshots in a loop.  While
// it holds one it copies the bytes, reads the cycle stamp, applies the
// queued command batches and, when asked to end, switches debugging off;
// then it gives the buffer back and only afterwards decodes the copy by the
// layout that was in force when the cycle filled it, compares each row with
// its previous value and appends records to the ring.
//
// What readers share with the thread is made of atomic words: the ring's
// records, the latest cycle (a sequence lock: odd while it is rewritten)
// and the counters.  The thread stores record words with release after
// announcing the positions it is about to overwrite (`reserve`); a reader
// loads them with acquire and then checks `reserve`, so a record the thread
// may have overwritten meanwhile is dropped and counted as lost, never
// returned torn.  Nothing is allocated after creation; the only lock the
// thread takes is at its very end.
#include "host/native/quendal_collector.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kPlainTypes = 20;
constexpr uint32_t kTypeString = 16;
constexpr uint32_t kTypeNone = 60;
constexpr uint32_t kMaxRowIndex = 0xFFFE;  // 0xFFFF marks a cycle record
constexpr uint64_t kMaxRing = 1ull << 32;
constexpr uint32_t kRecordWords = 5;
constexpr uint32_t kLatestHeader = 5;

enum class Kind : uint8_t { Real, LReal, Signed, Unsigned, Time, Bool, String };

struct TypeInfo {
    const char *name;
    uint8_t size;
    Kind kind;
};

// In type-code order, as the library numbers them.
constexpr TypeInfo kTypes[kPlainTypes] = {
    {"REAL", 4, Kind::Real},      {"LREAL", 8, Kind::LReal},   {"SINT", 1, Kind::Signed},
    {"INT", 2, Kind::Signed},     {"DINT", 4, Kind::Signed},   {"LINT", 8, Kind::Signed},
    {"USINT", 1, Kind::Unsigned}, {"UINT", 2, Kind::Unsigned}, {"UDINT", 4, Kind::Unsigned},
    {"ULINT", 8, Kind::Unsigned}, {"TIME", 8, Kind::Time},     {"BYTE", 1, Kind::Unsigned},
    {"WORD", 2, Kind::Unsigned},  {"DWORD", 4, Kind::Unsigned}, {"LWORD", 8, Kind::Unsigned},
    {"BOOL", 1, Kind::Bool},      {"STRING", 0, Kind::String}, {"DATE", 8, Kind::Time},
    {"TOD", 8, Kind::Time},       {"DT", 8, Kind::Time},
};

void say(char *out, uint32_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
void say(char *out, uint32_t size, const char *format, ...) {
    if (!out || size == 0) return;
    va_list args;
    va_start(args, format);
    vsnprintf(out, size, format, args);
    va_end(args);
}

// The plain type of a row if it can be collected; otherwise false with the
// reason in `why`.
bool check_row(const qc_row &row, uint8_t *plain, char *why, uint32_t why_size) {
    if (row.type >= kTypeNone) {
        say(why, why_size, "row %u has type code %u, which no snapshot carries", row.index, row.type);
        return false;
    }
    uint32_t t = row.type % kPlainTypes;
    if (t == kTypeString) {
        say(why, why_size,
            "row %u is a STRING, whose length in a snapshot varies: the native collector takes "
            "fixed-size rows only",
            row.index);
        return false;
    }
    if (row.size != kTypes[t].size) {
        say(why, why_size, "row %u is a %s of %u bytes, but its size was given as %u", row.index,
            kTypes[t].name, unsigned(kTypes[t].size), row.size);
        return false;
    }
    if (row.index > kMaxRowIndex) {
        say(why, why_size, "row %u is past the largest row number %u", row.index, kMaxRowIndex);
        return false;
    }
    *plain = uint8_t(t);
    return true;
}

template <class T>
T signed_at(const uint8_t *p) {
    T x;
    memcpy(&x, p, sizeof x);
    return x;
}

// One value of a snapshot as the bits of a qc_value.
uint64_t decode_value(uint8_t plain, const uint8_t *p) {
    qc_value v;
    v.u = 0;
    const TypeInfo &t = kTypes[plain];
    switch (t.kind) {
    case Kind::Real: memcpy(&v.real, p, 4); break;
    case Kind::LReal: memcpy(&v.lreal, p, 8); break;
    case Kind::Time: memcpy(&v.time, p, 8); break;
    case Kind::Bool: v.u = p[0] != 0; break;
    case Kind::Signed:
        switch (t.size) {
        case 1: v.i = signed_at<int8_t>(p); break;
        case 2: v.i = signed_at<int16_t>(p); break;
        case 4: v.i = signed_at<int32_t>(p); break;
        default: v.i = signed_at<int64_t>(p); break;
        }
        break;
    case Kind::Unsigned:
        switch (t.size) {
        case 1: v.u = p[0]; break;
        case 2: v.u = signed_at<uint16_t>(p); break;
        case 4: v.u = signed_at<uint32_t>(p); break;
        default: v.u = signed_at<uint64_t>(p); break;
        }
        break;
    case Kind::String: break;  // refused before any snapshot is decoded
    }
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    return bits;
}

qc_value value_of(uint64_t bits) {
    qc_value v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

// A word of the library's, read as the library writes it: whole, relaxed.
template <class T>
T load_shared(const T *p) {
    return std::atomic_ref<T>(*const_cast<T *>(p)).load(std::memory_order_relaxed);
}

struct Slot {
    uint32_t index;
    uint8_t type;  // plain type code
    uint8_t size;
};

// The watched rows in snapshot order (ascending row number), with each
// one's forced state, as of one moment.
struct Layout {
    std::unique_ptr<uint16_t[]> slots;
    std::unique_ptr<uint8_t[]> forced;
    uint32_t count = 0;
    uint32_t bytes = 0;
};

struct QueuedOp {
    qc_op op;
    uint64_t batch;
    bool last;  // the batch's last op
};

template <class T>
std::unique_ptr<T[]> make_array(uint64_t n) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[n ? n : 1]());
}

// The ring's words.  A position is read only once it has been written, but
// every page is touched here, once: the memory is the host's from the first
// cycle (flat from then on), and no record waits for the kernel to supply
// a page while the cycles go on.
std::unique_ptr<uint64_t[]> make_words(uint64_t n) {
    std::unique_ptr<uint64_t[]> w(new (std::nothrow) uint64_t[n]);
    if (w) memset(w.get(), 0, n * sizeof(uint64_t));
    return w;
}

using Word = std::atomic_ref<uint64_t>;

constexpr uint64_t pack_record_meta(uint32_t tick, uint16_t row, uint8_t type, uint8_t flags) {
    return uint64_t(tick) | uint64_t(row) << 32 | uint64_t(type) << 48 | uint64_t(flags) << 56;
}

// Cycles from tick `from` to tick `to`, the ticks counting modulo `modulus`.
uint64_t ticks_between(uint32_t from, uint32_t to, uint64_t modulus) {
    return (uint64_t(to) % modulus + modulus - uint64_t(from) % modulus) % modulus;
}

// Cycles that started a period or more late, from the snapshots as they
// arrive.  The cycle timer keeps its grid on the monotonic clock and drops
// the expiries that fall inside an overlong cycle, so each late start leaves
// the cycle count one period behind the grid for good.  Two views of that
// are combined: the arrival offset (arrival less cycles run times the
// period), at its least over a block of snapshots, rises by a period for
// each one lost (and for a while when this thread is kept from running);
// the cycles' own stamps (wall clock, 1 ms resolution) over the last blocks
// show the periods lost there too.  A period counts when both say so.
struct LateCount {
    uint64_t period = 0;
    uint32_t block = 0;
    uint64_t modulus = 1ull << 32;
    uint64_t late = 0;
    bool have_tick = false;
    uint32_t tick = 0;
    int64_t ticks = 0;       // cycles run since the first snapshot
    bool have_low = false;
    int64_t low = 0;         // least offset in the block under way
    uint32_t n = 0;
    bool have_base = false;
    int64_t base = 0;        // least offset of the first block
    int64_t last = 0;        // arrival deficit of the previous block
    int64_t held_back = 0;   // arrival deficit already accounted for
    int64_t end_stamp[4] = {}, end_ticks[4] = {};
    uint32_t ends = 0;       // block ends kept, the newest last
    int64_t counted[2] = {0, 0};
    bool have_stamp = false;
    int64_t stamp = 0, stamp_ticks = 0;

    static int64_t rounded(int64_t a, int64_t b) {
        return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b);
    }

    void feed(int64_t arrival, uint32_t t, bool stamped, int64_t stamp_ns) {
        if (!block || !period) return;
        if (have_tick) ticks += int64_t(ticks_between(tick, t, modulus));
        have_tick = true;
        tick = t;
        int64_t offset = arrival - ticks * int64_t(period);
        low = have_low ? std::min(low, offset) : offset;
        have_low = true;
        if (stamped) {
            have_stamp = true;
            stamp = stamp_ns;
            stamp_ticks = ticks;
        }
        if (++n >= block) end_block();
    }

    void end_block() {
        int64_t l = low;
        have_low = false;
        n = 0;
        if (have_stamp) {
            if (ends == 4) {
                for (int i = 0; i < 3; i++) {
                    end_stamp[i] = end_stamp[i + 1];
                    end_ticks[i] = end_ticks[i + 1];
                }
                ends = 3;
            }
            end_stamp[ends] = stamp;
            end_ticks[ends] = stamp_ticks;
            ends++;
        }
        have_stamp = false;
        if (!have_base) {
            have_base = true;
            base = l;
            return;
        }
        int64_t deficit = rounded(l - base, int64_t(period));
        int64_t held = std::min(deficit, last);
        last = deficit;
        if (held < held_back) held_back = held;  // a delay of this thread's that has passed
        int64_t now_counted = 0;
        if (held > held_back) {
            int64_t room = stamped_loss() - counted[0] - counted[1];
            now_counted = std::max<int64_t>(0, std::min(held - held_back, room));
            late += uint64_t(now_counted);
            held_back = held;
        }
        counted[0] = counted[1];
        counted[1] = now_counted;
    }

    int64_t stamped_loss() const {
        if (ends < 2) return 0;
        int64_t periods = rounded(end_stamp[ends - 1] - end_stamp[0], int64_t(period));
        return std::max<int64_t>(0, periods - (end_ticks[ends - 1] - end_ticks[0]));
    }
};

}  // namespace

// When to look for the next snapshot (QC_PACED).  The cycle timer keeps its
// grid on the monotonic clock: a snapshot this thread had to wait for
// arrived at its cycle's hand-over, which less the cycles run times the
// period gives where the grid lies (plus that cycle's lateness).  The look
// comes a margin after the next hand-over as the earliest of the last few
// such samples puts it: a look too early only makes the thread wait (a new
// sample), one too late would let the next cycle find the buffer still
// held, so the estimate errs early.  A look that finds the snapshot already
// handed over says nothing new; one in every kFreshEvery waits instead, so
// that a late estimate comes back.  After an expiry the timer dropped (the
// grid a period on) every look is early until the samples say so.  It paces
// only once kSamples waits in a row have set the grid, and starts over
// after any gap in the ticks (cycles missed, or a start's first cycles
// coming faster than the period).
//
// Behind the cycle (qc_pace_behind) the look comes a lead *before* the
// hand-over instead: the thread, one priority below the cycle on its CPU,
// is then woken while the cycle runs and takes the CPU as the cycle sleeps.
// Looking so costs little; a look in the idle CPU before the cycle's own
// wake, or after it, costs a wake of its own.  The lead starts at
// QC_PACE_LEAD_NS (at most a quarter period): measured on a virtual
// machine, whose wakes are slow, a look that much before the hand-over
// comes just after the cycle's wake.  Where wakes are quick it may come
// before it; a look that then had to wait shortens the lead by kLeadBack,
// and kLeadProbe looks in a row that did not wait lengthen it by kLeadStep,
// never past where it started.  (A longer lead would not show itself as
// early on a slow machine, whose wake of the thread then comes after the
// cycle's anyway, but costs a wake of its own: measured, 2 % of a CPU at
// 1 ms against 1 %.)
struct Pacer {
    // A wait this long was a wait for the cycle: asked at once after the
    // snapshot before, or after a look (where a slow call, a thread
    // preempted inside it or one run under a sanitizer, must not pass for a
    // late cycle: its arrival would put the grid later than it is).
    static constexpr int64_t kWaitedNs = 10000;
    static constexpr int64_t kWaitedAfterLookNs = 100000;
    static constexpr uint32_t kFreshEvery = 128;
    static constexpr int kSamples = 8;
    int64_t period = 0, margin = 0;
    uint64_t modulus = 1ull << 32;
    bool have_tick = false;
    uint32_t tick = 0;
    int64_t ticks = 0;                 // cycles run since the first snapshot
    int64_t sample[kSamples] = {};     // hand-over less ticks * period
    int samples = 0, next_sample = 0;
    int64_t grid = 0;                  // the least of them
    bool have_grid = false;            // learnt once: kept while it is learnt again
    uint32_t found = 0;                // snapshots found handed over since the last wait

    static constexpr int64_t kEarlyNs = 3000;
    static constexpr int64_t kLeadStep = 1000, kLeadBack = 4000;
    static constexpr uint32_t kLeadProbe = 32;
    bool behind = false;
    int64_t lead = 0, max_lead = 0;
    uint32_t quick = 0;                // looks in a row that did not wait

    void reset(uint64_t period_ns, uint64_t tick_modulus, bool behind_cycle = false) {
        *this = Pacer{};
        period = int64_t(period_ns);
        margin = std::min<int64_t>(QC_PACE_MARGIN_NS, period / 4);
        modulus = tick_modulus ? tick_modulus : 1ull << 32;
        behind = behind_cycle;
        max_lead = std::min<int64_t>(QC_PACE_LEAD_NS, period / 4);
        lead = max_lead;
    }

    // After a look: how long the snapshot was then waited for.
    void looked(int64_t wait_ns) {
        if (!behind) return;
        if (wait_ns >= kEarlyNs) {
            lead = std::max<int64_t>(0, lead - kLeadBack);
            quick = 0;
        } else if (++quick >= kLeadProbe) {
            quick = 0;
            lead = std::min(max_lead, lead + kLeadStep);
        }
    }

    static bool waited(bool looked, int64_t asked, int64_t arrival) {
        return arrival - asked >= (looked ? kWaitedAfterLookNs : kWaitedNs);
    }

    // A snapshot of cycle t, had at `arrival` after a wait for it or not.
    void feed(uint32_t t, bool was_waited, int64_t arrival) {
        if (!period) return;
        if (have_tick) {
            int64_t gap = int64_t(ticks_between(tick, t, modulus));
            ticks += gap;
            // Cycles missed, or come faster than the grid says (the first
            // ones after a start): the grid is learnt again, waiting.
            if (gap != 1) samples = next_sample = 0;
        }
        have_tick = true;
        tick = t;
        if (!was_waited) {
            found++;
            return;
        }
        found = 0;
        sample[next_sample] = arrival - ticks * period;
        next_sample = (next_sample + 1) % kSamples;
        if (samples < kSamples) samples++;
        if (samples < kSamples && have_grid) return;  // the last grid stands meanwhile
        grid = sample[0];
        for (int i = 1; i < samples; i++) grid = std::min(grid, sample[i]);
        if (samples == kSamples) have_grid = true;
    }

    // Behind the cycle, when the guard is to lift this thread unless it has
    // taken the next snapshot by then: an eighth of a period before the
    // cycle after that is due (on the grid, which lies a hand-over after
    // the due times; the last one learnt while it is learnt again after a
    // gap, which a lost snapshot is; until then, from this arrival).
    // Later would let a cycle that overran its period by less than this
    // thread's delay behind it be followed by the next one (which starts
    // at once) before the guard woke: that snapshot would be lost.
    int64_t guard_deadline(int64_t arrival) const {
        int64_t handed = have_grid ? std::min(arrival, grid + ticks * period) : arrival;
        return handed + 2 * period - period / 8;
    }

    // The moment to look for the next snapshot, or 0: ask at once (until
    // kSamples waits in a row have set the grid, and for the fresh one).
    int64_t next_look(int64_t now) const {
        if (samples < kSamples || found >= kFreshEvery) return 0;
        int64_t after = behind ? -lead : margin;
        int64_t look = grid + (ticks + 1) * period + after;
        return look > now && look - now <= period + std::max<int64_t>(after, 0) ? look : 0;
    }
};

struct qc_collector {
    qc_config cfg{};
    uint32_t n = 0;                      // rows that may be watched
    std::unique_ptr<Slot[]> slots;       // ascending row number
    std::unique_ptr<int32_t[]> slot_of;  // row number -> slot, -1 if not given
    uint32_t slot_of_size = 0;

    // What is watched and forced now.  Owned by the thread while it runs,
    // otherwise by callers holding `mu`.
    std::unique_ptr<uint8_t[]> watched, forced;
    std::unique_ptr<uint8_t[]> force_bytes;  // 8 per slot
    Layout layouts[2];
    Layout *cur = &layouts[0];   // the layout of the snapshot in hand
    Layout *next = &layouts[1];  // the one after the commands applied in this hold
    bool layout_changed = false;
    uint64_t settled = 0;        // batches up to this id are applied or failed

    // The comparison with the cycle before (thread only).
    std::unique_ptr<uint64_t[]> prev_value;
    std::unique_ptr<uint8_t[]> prev_forced, have_prev;
    std::unique_ptr<uint8_t[]> copy;  // the snapshot's bytes, taken while holding it
    bool have_tick = false;
    uint32_t prev_tick = 0;
    Pacer pacer;
    uint64_t decoded = 0;
    uint64_t latest_version = 0;

    // The ring.
    uint64_t cap = 0;
    std::unique_ptr<uint64_t[]> ring;  // kRecordWords per record, used as atomic words
    std::atomic<uint64_t> head{0};     // next position; records below it are whole
    std::atomic<uint64_t> reserve{0};  // positions below it may be being written
    uint64_t pos = 0;                  // thread's copy of head

    // The latest cycle: words behind a sequence lock.
    std::atomic<uint64_t> latest_seq{0};
    std::unique_ptr<std::atomic<uint64_t>[]> latest;

    std::atomic<uint64_t> snapshots{0}, mismatched{0}, missed{0}, unstamped{0}, waited{0};
    std::atomic<uint32_t> last_tick{0};

    // Late cycles (thread only, but for the count) and the last sure stamp.
    LateCount lateness;
    std::atomic<uint64_t> late{0};
    bool have_sure = false;
    uint32_t sure_tick = 0;
    int64_t sure_stamp = 0;

    // The command queue: producers under `mu`; the thread takes ops up to
    // `published` and hands the room back through `consumed`.
    uint32_t qcap = 0;
    std::unique_ptr<QueuedOp[]> queue;
    uint64_t tail = 0;
    std::atomic<uint64_t> published{0}, consumed{0};
    uint64_t last_id = 0;
    std::atomic<uint64_t> last_submitted{0}, last_applied{0};
    std::vector<std::pair<uint64_t, uint64_t>> failed;  // id ranges the thread ended before

    // Pacing: the sleep between looks, a futex on `unpaced`, which
    // qc_unpace sets and wakes.  (A timed condition wait would leave its
    // mutex marked contended at each timeout: a system call more a look.)
    std::atomic<uint32_t> unpaced{0};
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free, "a futex word");
    std::atomic<bool> asleep{false};

    // The library's message counts as the thread last read them; a change
    // bumps `log_gen`, a futex qc_wait_logs sleeps on (`log_waiters` while
    // it does) and that the thread's end bumps too.
    uint32_t log_seen[QC_MAX_LOG_LEVELS] = {};
    std::atomic<uint32_t> log_gen{0}, log_waiters{0}, log_taken{0};

    // Behind the cycle: the guard, a thread above the cycle asleep on a
    // timer this thread pushes on at each snapshot (Pacer::guard_deadline);
    // when it expires it lifts this thread to its own priority (`lifted`),
    // which this thread drops again at its next snapshot.  The timer comes
    // before the cycle's next one, so each push reprograms the CPU's timer:
    // on a virtual machine a cost of its own, which the cycle thread paid
    // at its own timer's arming before (measured at 1 ms: about 0.6 % of a
    // CPU more here, about as much less on the cycle thread).
    int32_t guard_prio = 0;              // 0: not behind
    int guard_fd = -1;                   // the timer (timerfd)
    std::thread guard;
    std::atomic<bool> guard_stop{false}, lifted{false};
    // The collector thread's own id: its priority is changed with the
    // system call itself, never with pthread_setschedparam, which holds the
    // thread's lock in the C library meanwhile.  A thread dropping back
    // below the cycle can be preempted inside that call (it runs lower from
    // the system call on) while holding the lock, and a guard lifting it
    // would then wait for that lock behind it: no lift while the CPU stays
    // taken, which is when the lift is needed.
    std::atomic<pid_t> collector_tid{0};
    std::atomic<uint64_t> lifts{0};
    std::atomic<int64_t> lead_ns{0};

    std::mutex mu;
    std::condition_variable ended;
    std::atomic<uint32_t> state{QC_STATE_IDLE};
    std::atomic<bool> stop_requested{false};
    std::thread thread;
    char reason[200] = "";
};

namespace {

void rebuild(qc_collector *c, Layout *l) {
    l->count = 0;
    l->bytes = 0;
    for (uint32_t s = 0; s < c->n; s++) {
        if (!c->watched[s]) continue;
        l->slots[l->count] = uint16_t(s);
        l->forced[l->count] = c->forced[s];
        l->count++;
        l->bytes += c->slots[s].size;
    }
}

void apply_op(qc_collector *c, const qc_op &op) {
    switch (op.kind) {
    case QC_OP_WATCH: {
        uint32_t s = uint32_t(c->slot_of[op.row]);
        c->cfg.register_variable(c->slots[s].index, nullptr);
        c->watched[s] = 1;
        break;
    }
    case QC_OP_FORCE: {
        uint32_t s = uint32_t(c->slot_of[op.row]);
        uint8_t value[8];
        memcpy(value, op.bytes, sizeof value);
        memcpy(&c->force_bytes[s * 8u], op.bytes, sizeof value);
        c->cfg.register_variable(c->slots[s].index, value);
        c->watched[s] = 1;
        c->forced[s] = 1;
        break;
    }
    case QC_OP_RELEASE_ALL:
        // The library lifts every mark at once: watch the watched rows again.
        c->cfg.reset_variables();
        for (uint32_t s = 0; s < c->n; s++) {
            c->forced[s] = 0;
            if (c->watched[s]) c->cfg.register_variable(c->slots[s].index, nullptr);
        }
        break;
    }
}

// On the thread, while it holds a snapshot: every whole batch queued so far.
void apply_queued(qc_collector *c) {
    uint64_t end = c->published.load(std::memory_order_acquire);
    uint64_t k = c->consumed.load(std::memory_order_relaxed);
    if (k == end) return;
    for (; k < end; k++) {
        const QueuedOp &q = c->queue[k % c->qcap];
        apply_op(c, q.op);
        if (q.last) {
            c->settled = q.batch;
            c->last_applied.store(q.batch, std::memory_order_release);
        }
    }
    c->consumed.store(end, std::memory_order_release);
    rebuild(c, c->next);
    c->layout_changed = true;
}

void store_record(qc_collector *c, uint64_t seq, uint64_t meta, int64_t stamp, uint64_t value,
                  uint64_t prev) {
    uint64_t *w = &c->ring[(seq % c->cap) * kRecordWords];
    Word(w[0]).store(seq, std::memory_order_release);
    Word(w[1]).store(meta, std::memory_order_release);
    Word(w[2]).store(uint64_t(stamp), std::memory_order_release);
    Word(w[3]).store(value, std::memory_order_release);
    Word(w[4]).store(prev, std::memory_order_release);
}

// A record at the next position, announced before it is written.
void append(qc_collector *c, uint64_t meta, int64_t stamp, uint64_t value, uint64_t prev) {
    uint64_t seq = c->pos++;
    c->reserve.store(seq + 1, std::memory_order_relaxed);
    store_record(c, seq, meta, stamp, value, prev);
}

void latest_store(qc_collector *c, uint32_t word, uint64_t value) {
    c->latest[word].store(value, std::memory_order_release);
}

// After the buffer went back: the copy decoded by the layout in force when
// the cycle filled it.
// The time a cycle started when its stamp could not be read for sure: the
// last sure stamp plus the periods since, but never before the time read at
// collection less the periods between that cycle and this one (cycles are
// only ever late).  0 where the period is not known.
int64_t estimate_stamp(const qc_collector *c, uint32_t tick, int64_t now_stamp, uint32_t now_tick) {
    int64_t period = int64_t(c->cfg.period_ns);
    if (!period) return 0;
    uint64_t m = c->cfg.tick_modulus ? c->cfg.tick_modulus : 1ull << 32;
    auto between = [m](uint32_t a, uint32_t b) { return int64_t(ticks_between(a, b, m)); };
    int64_t guess = now_stamp - between(tick, now_tick) * period;
    if (!c->have_sure) return guess;
    return std::max(guess, c->sure_stamp + between(c->sure_tick, tick) * period);
}

void collect(qc_collector *c, uint32_t tick, int64_t stamp, uint8_t cycle_flags, bool fits,
             int64_t arrival) {
    c->snapshots.fetch_add(1, std::memory_order_relaxed);
    if (cycle_flags & QC_F_STAMPED) {
        c->have_sure = true;
        c->sure_tick = tick;
        c->sure_stamp = stamp;
    }
    if (!(cycle_flags & QC_F_FINAL)) {   // the last cycle runs at once, off the timer's grid
        c->lateness.feed(arrival, tick, cycle_flags & QC_F_STAMPED, stamp);
        c->late.store(c->lateness.late, std::memory_order_relaxed);
    }
    uint64_t gap_missed = 0;
    if (c->have_tick) {
        uint64_t m = c->cfg.tick_modulus ? c->cfg.tick_modulus : 1ull << 32;
        uint64_t d = ticks_between(c->prev_tick, tick, m);
        if (d > 1) gap_missed = d - 1;
    }
    c->have_tick = true;
    c->prev_tick = tick;
    c->last_tick.store(tick, std::memory_order_relaxed);
    if (gap_missed) c->missed.fetch_add(gap_missed, std::memory_order_relaxed);
    if (!(cycle_flags & QC_F_STAMPED)) c->unstamped.fetch_add(1, std::memory_order_relaxed);

    const bool cycles = c->cfg.flags & QC_RECORD_CYCLES;
    const bool values_only = c->cfg.flags & QC_VALUES_ONLY;
    const uint64_t cycle_at = c->pos;
    if (cycles) {
        c->pos++;
        c->reserve.store(c->pos, std::memory_order_relaxed);
    }
    uint32_t changes = 0;
    if (fits) {
        const Layout *l = c->cur;
        uint64_t version = c->latest_version;
        c->latest_seq.store(version + 1, std::memory_order_relaxed);
        const uint8_t *p = c->copy.get();
        for (uint32_t k = 0; k < l->count; k++) {
            uint32_t s = l->slots[k];
            const Slot &slot = c->slots[s];
            uint64_t v = decode_value(slot.type, p);
            p += slot.size;
            uint8_t f = l->forced[k];
            bool first = !c->have_prev[s];
            if (first || c->prev_value[s] != v || (c->prev_forced[s] != f && !values_only)) {
                uint8_t flags = uint8_t(cycle_flags | (first ? QC_F_FIRST : 0) | (f ? QC_F_FORCED : 0));
                append(c, pack_record_meta(tick, uint16_t(slot.index), slot.type, flags), stamp, v,
                       first ? 0 : c->prev_value[s]);
                changes++;
            }
            c->prev_value[s] = v;
            c->prev_forced[s] = f;
            c->have_prev[s] = 1;
            latest_store(c, kLatestHeader + 2 * k,
                         uint64_t(slot.index) | uint64_t(slot.type) << 16 |
                             uint64_t(f ? QC_F_FORCED : 0) << 24);
            latest_store(c, kLatestHeader + 2 * k + 1, v);
        }
        c->decoded++;
        latest_store(c, 0, c->decoded);
        latest_store(c, 1, uint64_t(stamp));
        latest_store(c, 2, uint64_t(tick) | uint64_t(cycle_flags) << 32);
        latest_store(c, 3, l->count);
        latest_store(c, 4, uint64_t(arrival));
        c->latest_version = version + 2;
        c->latest_seq.store(version + 2, std::memory_order_release);
    } else {
        c->mismatched.fetch_add(1, std::memory_order_relaxed);
    }
    if (cycles) {
        uint8_t flags = uint8_t(QC_F_CYCLE | cycle_flags | (fits ? 0 : QC_F_MISMATCH));
        store_record(c, cycle_at, pack_record_meta(tick, QC_CYCLE_ROW, QC_CYCLE_TYPE, flags), stamp,
                     changes, gap_missed);
    }
    c->head.store(c->pos, std::memory_order_release);
}

void futex_wake_all(std::atomic<uint32_t> *word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

// Sleeps while *word holds `expected`, until at_ns on the monotonic clock
// (which the steady clock reads) or a wake; 0, or the failure's errno
// (ETIMEDOUT; EAGAIN: the word had changed; EINTR).
int futex_wait_until(std::atomic<uint32_t> *word, uint32_t expected, int64_t at_ns) {
    timespec at{time_t(at_ns / 1000000000), long(at_ns % 1000000000)};
    long r = syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_BITSET_PRIVATE,
                     expected, &at, nullptr, FUTEX_BITSET_MATCH_ANY);
    return r == 0 ? 0 : errno;
}

// Sequentially consistent with the waiter's count and its look at the
// word: either it sees the new value or this sees it waiting.
void bump_logs(qc_collector *c) {
    c->log_gen.fetch_add(1);
    if (c->log_waiters.load()) futex_wake_all(&c->log_gen);
}

// After each snapshot (given back): whether the library's messages moved.
void note_logs(qc_collector *c) {
    bool moved = false;
    for (uint32_t level = 0; level < c->cfg.log_levels; level++) {
        uint32_t n = c->cfg.log_count(uint8_t(level));
        if (n != c->log_seen[level]) {
            c->log_seen[level] = n;
            moved = true;
        }
    }
    if (moved) bump_logs(c);
}

// The thread's last step: the state, and every batch it did not come to
// failed.  The one time it takes the lock.
void finish(qc_collector *c, uint32_t state, const char *why) {
    std::lock_guard<std::mutex> lock(c->mu);
    if (why) say(c->reason, sizeof c->reason, "%s", why);
    if (c->last_id > c->settled) c->failed.emplace_back(c->settled + 1, c->last_id);
    c->settled = c->last_id;
    c->consumed.store(c->published.load(std::memory_order_relaxed), std::memory_order_release);
    c->state.store(state, std::memory_order_release);
    c->ended.notify_all();
    bump_logs(c);  // a waiter for messages is told the thread no longer looks
}

bool library_stopping(const qc_collector *c) { return load_shared(c->cfg.stopping) != 0; }

int64_t stamp_of(const qc_time &t) { return int64_t(t.sec) * 1000000000 + t.nsec; }

int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The wake-up at stop: an empty snapshot, given back.  The library empties
// it even when its last cycle had just handed out a snapshot this thread
// had not taken yet; the buffer then still holds that cycle's values, in
// the current layout.  FreeDebugData says whether it was handed out, and a
// tick one past the last one collected says it is the last cycle's and not
// an earlier one's: then it is collected as the final snapshot.
void wake_up_at_stop(qc_collector *c, uint32_t tick, const void *buffer) {
    uint32_t bytes = c->cur->bytes;
    uint64_t m = c->cfg.tick_modulus ? c->cfg.tick_modulus : 1ull << 32;
    bool next_cycle = c->have_tick && (uint64_t(c->prev_tick) + 1) % m == tick;
    bool keep = bytes && buffer && next_cycle;
    if (keep) memcpy(c->copy.get(), buffer, bytes);
    qc_time now{load_shared(&c->cfg.current_time->sec), load_shared(&c->cfg.current_time->nsec)};
    uint32_t now_tick = load_shared(c->cfg.tick);
    bool stamped = now_tick == tick;
    bool handed_out = c->cfg.free_data() == 1;
    if (keep && handed_out)
        collect(c, tick, stamped ? stamp_of(now) : estimate_stamp(c, tick, stamp_of(now), now_tick),
                uint8_t(QC_F_FINAL | (stamped ? QC_F_STAMPED : 0)), true, monotonic_ns());
    finish(c, QC_STATE_LIBRARY_STOPPED, nullptr);
}

// Paced: sleeps until the look for the next snapshot, unless pacing was
// ended (qc_unpace), the library's stop has begun, a stop is asked for or
// commands wait (each wants the next snapshot at once).
// True if it slept.
bool pace(qc_collector *c) {
    if (!(c->cfg.flags & QC_PACED) || c->unpaced.load(std::memory_order_acquire) ||
        library_stopping(c) || c->stop_requested.load(std::memory_order_acquire) ||
        c->published.load(std::memory_order_acquire) != c->consumed.load(std::memory_order_relaxed))
        return false;
    int64_t look = c->pacer.next_look(monotonic_ns());
    if (!look) return false;
    c->asleep.store(true, std::memory_order_release);
    // Until the look, or woken with `unpaced` set; a wake-up for nothing
    // (EINTR, or the word changed: EAGAIN) looks again.
    while (!c->unpaced.load(std::memory_order_acquire)) {
        int err = futex_wait_until(&c->unpaced, 0, look);
        if (err != 0 && err != EINTR && err != EAGAIN) break;  // the time came, or a fault
        if (monotonic_ns() >= look) break;
    }
    c->asleep.store(false, std::memory_order_release);
    return true;
}

// ---- the guard, behind the cycle ----------------------------------------------------

void guard_arm(qc_collector *c, int64_t at_ns) {
    itimerspec t{};
    t.it_value.tv_sec = time_t(at_ns / 1000000000);
    t.it_value.tv_nsec = long(at_ns % 1000000000);
    timerfd_settime(c->guard_fd, TFD_TIMER_ABSTIME, &t, nullptr);
}

void guard_run(qc_collector *c) {
    pthread_setname_np(pthread_self(), "quendal-guard");
    for (;;) {
        uint64_t expiries = 0;
        ssize_t got = read(c->guard_fd, &expiries, sizeof expiries);
        if (c->guard_stop.load(std::memory_order_acquire)) return;
        if (got != ssize_t(sizeof expiries)) {
            if (got < 0 && errno == EINTR) continue;
            return;
        }
        // The next cycle is almost due and this thread has not taken the
        // snapshot before it: the cycle it waits behind runs on, or another
        // thread holds the CPU.  Lifted first, said after,
        // so that the thread never drops a lift it has not seen.
        sched_param p{};
        p.sched_priority = c->guard_prio;
        pid_t tid = c->collector_tid.load(std::memory_order_acquire);
        if (tid != 0 && sched_setscheduler(tid, SCHED_FIFO, &p) == 0) {  // 0 would be this thread
            c->lifts.fetch_add(1, std::memory_order_relaxed);
            c->lifted.store(true, std::memory_order_release);
        }
    }
}

// Ends the guard (from the collector's thread at its end, or from qc_start
// when the guard could not have its priority) and leaves its timer unarmed.
void guard_end(qc_collector *c) {
    if (!c->guard.joinable()) return;
    c->guard_stop.store(true, std::memory_order_release);
    guard_arm(c, 1);  // long past: expires at once
    c->guard.join();
    itimerspec off{};
    timerfd_settime(c->guard_fd, 0, &off, nullptr);
    c->guard_stop.store(false);
}

void collect_loop(qc_collector *c, bool behind, int base_policy, const sched_param &base) {
    const int64_t period = int64_t(c->cfg.period_ns);
    if (behind) guard_arm(c, monotonic_ns() + 2 * period);
    for (;;) {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        bool looked = pace(c);
        int64_t asked = monotonic_ns();
        if (c->cfg.get_data(&tick, &size, &buffer) != 0) {
            // The wait fails once the library has torn its semaphores down
            // at its stop; at any other time the thread has lost the library.
            if (library_stopping(c))
                finish(c, QC_STATE_LIBRARY_STOPPED, nullptr);
            else
                finish(c, QC_STATE_DIED, "GetDebugData failed while the library was not stopping");
            return;
        }
        bool stopping = library_stopping(c);
        if (stopping && size == 0) {
            wake_up_at_stop(c, tick, buffer);
            return;
        }
        int64_t arrival = monotonic_ns();
        if (looked) {
            c->pacer.looked(arrival - asked);
            c->lead_ns.store(c->pacer.lead, std::memory_order_relaxed);
        }
        bool waited = Pacer::waited(looked, asked, arrival);
        if (waited) c->waited.fetch_add(1, std::memory_order_relaxed);
        c->pacer.feed(tick, waited, arrival);
        qc_time now{load_shared(&c->cfg.current_time->sec), load_shared(&c->cfg.current_time->nsec)};
        uint32_t now_tick = load_shared(c->cfg.tick);
        bool stamped = now_tick == tick;
        bool fits = size == c->cur->bytes && (size == 0 || buffer != nullptr);
        if (fits && size) memcpy(c->copy.get(), buffer, size);
        apply_queued(c);
        bool stop = c->stop_requested.load(std::memory_order_acquire);
        if (stop) c->cfg.suspend_debug(1);  // while holding: no snapshot is left announced
        c->cfg.free_data();

        int64_t stamp = stamped ? stamp_of(now) : estimate_stamp(c, tick, stamp_of(now), now_tick);
        uint8_t flags = uint8_t((stamped ? QC_F_STAMPED : 0) | (stopping ? QC_F_FINAL : 0));
        collect(c, tick, stamp, flags, fits, arrival);
        if (c->cfg.log_count) note_logs(c);
        if (c->layout_changed) {
            std::swap(c->cur, c->next);
            c->layout_changed = false;
        }
        if (behind) {
            guard_arm(c, c->pacer.guard_deadline(arrival));
            if (c->lifted.exchange(false, std::memory_order_acq_rel))
                sched_setscheduler(0, base_policy, &base);
        }
        if (stop) {
            finish(c, QC_STATE_STOPPED, nullptr);
            return;
        }
    }
}

void run(qc_collector *c) {
    // Named, so that a look at the process's threads tells it apart.
    pthread_setname_np(pthread_self(), "quendal-collect");
    c->collector_tid.store(gettid(), std::memory_order_release);
    int base_policy = SCHED_OTHER;
    sched_param base{};
    pthread_getschedparam(pthread_self(), &base_policy, &base);
    bool behind = c->guard.joinable();
    collect_loop(c, behind, base_policy, base);
    if (behind) guard_end(c);
}

bool on_collector_thread(const qc_collector *c) {
    return c->thread.joinable() && c->thread.get_id() == std::this_thread::get_id();
}

}  // namespace

extern "C" {

uint32_t qc_abi_version(void) { return QC_ABI_VERSION; }

const char *qc_strerror(int32_t code) {
    switch (code) {
    case QC_OK: return "ok";
    case QC_EINVAL: return "invalid argument";
    case QC_EFULL: return "the command queue is full";
    case QC_ESTATE: return "not allowed in the collector's state";
    case QC_ETIMEDOUT: return "the collector's thread has not ended yet";
    case QC_EDIED: return "the collector's thread died";
    case QC_EBUSY: return "the latest cycle kept changing while it was copied";
    case QC_ENOMEM: return "out of memory";
    case QC_EPERM: return "the guard thread may not take its priority";
    default: return "unknown result";
    }
}

qc_collector *qc_create(const qc_config *config, char *error, uint32_t error_size) {
    say(error, error_size, "%s", "");
    if (!config) {
        say(error, error_size, "no configuration given");
        return nullptr;
    }
    const qc_config &cfg = *config;
    if (cfg.abi != QC_ABI_VERSION) {
        say(error, error_size, "configuration of interface version %u, this collector is version %u",
            cfg.abi, unsigned(QC_ABI_VERSION));
        return nullptr;
    }
    if (!cfg.get_data || !cfg.free_data || !cfg.register_variable || !cfg.reset_variables ||
        !cfg.suspend_debug || !cfg.resume_debug) {
        say(error, error_size, "a library function is missing from the configuration");
        return nullptr;
    }
    if (!cfg.tick || !cfg.current_time || !cfg.stopping) {
        say(error, error_size, "the address of __tick, __CURRENT_TIME or the stop flag is missing");
        return nullptr;
    }
    if (cfg.log_levels > QC_MAX_LOG_LEVELS || (cfg.log_levels && !cfg.log_count)) {
        say(error, error_size, "%u message levels: give 0 to %u, with the counting function",
            cfg.log_levels, unsigned(QC_MAX_LOG_LEVELS));
        return nullptr;
    }
    if (cfg.row_count && !cfg.rows) {
        say(error, error_size, "%u rows announced but none given", cfg.row_count);
        return nullptr;
    }
    if (cfg.row_count > kMaxRowIndex + 1) {
        say(error, error_size, "%u rows are more than a collector takes", cfg.row_count);
        return nullptr;
    }
    uint64_t cap = cfg.ring_capacity ? cfg.ring_capacity : QC_DEFAULT_RING;
    uint64_t least = 2 * (uint64_t(cfg.row_count) + 1);
    if (cap < least || cap > kMaxRing) {
        say(error, error_size, "ring of %llu records: give %llu to %llu (two cycles of every row)",
            static_cast<unsigned long long>(cap), static_cast<unsigned long long>(least),
            static_cast<unsigned long long>(kMaxRing));
        return nullptr;
    }

    // The rows, in ascending order, each once.
    std::vector<qc_row> rows;
    std::vector<uint8_t> plain;
    try {
        rows.assign(cfg.rows, cfg.rows + cfg.row_count);
        plain.resize(cfg.row_count);
    } catch (const std::bad_alloc &) {
        say(error, error_size, "out of memory");
        return nullptr;
    }
    std::sort(rows.begin(), rows.end(), [](const qc_row &a, const qc_row &b) { return a.index < b.index; });
    for (uint32_t i = 0; i < cfg.row_count; i++) {
        if (!check_row(rows[i], &plain[i], error, error_size)) return nullptr;
        if (i > 0 && rows[i].index == rows[i - 1].index) {
            say(error, error_size, "row %u is given twice", rows[i].index);
            return nullptr;
        }
    }

    std::unique_ptr<qc_collector> c(new (std::nothrow) qc_collector());
    if (!c) {
        say(error, error_size, "out of memory");
        return nullptr;
    }
    c->cfg = cfg;
    c->cfg.rows = nullptr;  // not kept: the slots below are the collector's own copy
    c->n = cfg.row_count;
    c->cap = cap;
    c->qcap = cfg.queue_capacity ? cfg.queue_capacity : QC_DEFAULT_QUEUE;
    c->slot_of_size = c->n ? rows.back().index + 1 : 0;
    uint32_t max_bytes = 0;
    for (const qc_row &r : rows) max_bytes += r.size;

    c->slots = make_array<Slot>(c->n);
    c->slot_of = make_array<int32_t>(c->slot_of_size);
    c->watched = make_array<uint8_t>(c->n);
    c->forced = make_array<uint8_t>(c->n);
    c->force_bytes = make_array<uint8_t>(uint64_t(c->n) * 8);
    for (Layout &l : c->layouts) {
        l.slots = make_array<uint16_t>(c->n);
        l.forced = make_array<uint8_t>(c->n);
    }
    c->prev_value = make_array<uint64_t>(c->n);
    c->prev_forced = make_array<uint8_t>(c->n);
    c->have_prev = make_array<uint8_t>(c->n);
    c->copy = make_array<uint8_t>(max_bytes);
    c->ring = make_words(cap * kRecordWords);
    c->latest = make_array<std::atomic<uint64_t>>(kLatestHeader + 2ull * c->n);
    c->queue = make_array<QueuedOp>(c->qcap);
    if (!c->slots || !c->slot_of || !c->watched || !c->forced || !c->force_bytes ||
        !c->layouts[0].slots || !c->layouts[0].forced || !c->layouts[1].slots ||
        !c->layouts[1].forced || !c->prev_value || !c->prev_forced || !c->have_prev || !c->copy ||
        !c->ring || !c->latest || !c->queue) {
        say(error, error_size, "out of memory for a ring of %llu records",
            static_cast<unsigned long long>(cap));
        return nullptr;
    }
    for (uint32_t i = 0; i < c->slot_of_size; i++) c->slot_of[i] = -1;
    for (uint32_t s = 0; s < c->n; s++) {
        c->slots[s] = Slot{rows[s].index, plain[s], uint8_t(rows[s].size)};
        c->slot_of[rows[s].index] = int32_t(s);
    }
    // Start from a clean table, as every debug session does.
    c->cfg.reset_variables();
    return c.release();
}

void qc_destroy(qc_collector *c) {
    if (!c) return;
    {
        std::unique_lock<std::mutex> lock(c->mu);
        if (c->state.load() == QC_STATE_RUNNING) {
            c->stop_requested.store(true, std::memory_order_release);
            c->ended.wait(lock, [c] { return c->state.load() != QC_STATE_RUNNING; });
        }
        if (c->thread.joinable()) c->thread.join();
    }
    if (c->guard_fd >= 0) close(c->guard_fd);
    delete c;
}

int32_t qc_start(qc_collector *c) {
    if (!c) return QC_EINVAL;
    std::lock_guard<std::mutex> lock(c->mu);
    uint32_t state = c->state.load();
    if (state == QC_STATE_RUNNING || state == QC_STATE_DIED) return QC_ESTATE;
    if (c->thread.joinable()) c->thread.join();
    c->stop_requested.store(false);
    c->have_tick = false;
    c->have_sure = false;
    c->pacer.reset(c->cfg.period_ns, c->cfg.tick_modulus, c->guard_prio != 0);
    c->lead_ns.store(c->pacer.behind ? c->pacer.lead : 0);  // where it starts
    c->unpaced.store(0);
    std::fill(std::begin(c->log_seen), std::end(c->log_seen), 0u);  // the first snapshot tells of any
    c->lateness = LateCount{};
    c->lateness.period = c->cfg.period_ns;
    c->lateness.block = c->cfg.late_block;
    c->lateness.modulus = c->cfg.tick_modulus ? c->cfg.tick_modulus : 1ull << 32;
    c->late.store(0);
    for (uint32_t s = 0; s < c->n; s++) c->have_prev[s] = 0;
    // The library's start rewrote every value, forced ones too.
    for (uint32_t s = 0; s < c->n; s++) {
        if (!c->forced[s]) continue;
        uint8_t value[8];
        memcpy(value, &c->force_bytes[s * 8u], sizeof value);
        c->cfg.register_variable(c->slots[s].index, value);
    }
    if (c->guard_prio) {
        if (c->guard_fd < 0) c->guard_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        if (c->guard_fd < 0) return QC_ENOMEM;
        c->lifted.store(false);
        try {
            c->guard = std::thread(guard_run, c);
        } catch (...) {
            return QC_ENOMEM;
        }
        sched_param p{};
        p.sched_priority = c->guard_prio;
        if (pthread_setschedparam(c->guard.native_handle(), SCHED_FIFO, &p) != 0) {
            guard_end(c);
            return QC_EPERM;
        }
    }
    c->cfg.resume_debug();
    c->state.store(QC_STATE_RUNNING);
    try {
        c->thread = std::thread(run, c);
    } catch (...) {
        guard_end(c);
        c->cfg.suspend_debug(1);
        c->state.store(state);
        return QC_ENOMEM;
    }
    return QC_OK;
}

int32_t qc_pace_behind(qc_collector *c, int32_t guard_priority) {
    if (!c || !(c->cfg.flags & QC_PACED) || !c->cfg.period_ns) return QC_EINVAL;
    if (guard_priority < sched_get_priority_min(SCHED_FIFO) ||
        guard_priority > sched_get_priority_max(SCHED_FIFO) || guard_priority == 0)
        return QC_EINVAL;
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->state.load() == QC_STATE_RUNNING) return QC_ESTATE;
    c->guard_prio = guard_priority;
    return QC_OK;
}

int32_t qc_stop(qc_collector *c, uint32_t timeout_ms) {
    if (!c) return QC_EINVAL;
    std::unique_lock<std::mutex> lock(c->mu);
    if (c->state.load() == QC_STATE_RUNNING) {
        c->stop_requested.store(true, std::memory_order_release);
        if (on_collector_thread(c)) return QC_ETIMEDOUT;  // it cannot wait for itself
        if (!c->ended.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [c] { return c->state.load() != QC_STATE_RUNNING; }))
            return QC_ETIMEDOUT;
    }
    if (c->thread.joinable() && !on_collector_thread(c)) c->thread.join();
    return QC_OK;
}

int32_t qc_unpace(qc_collector *c, uint32_t timeout_ms) {
    if (!c) return QC_EINVAL;
    c->unpaced.store(1, std::memory_order_release);
    futex_wake_all(&c->unpaced);
    // Woken, the thread goes straight to its wait in the library.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (c->asleep.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= end) return QC_ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return QC_OK;
}

int32_t qc_wait_logs(qc_collector *c, uint32_t timeout_ms) {
    if (!c || !c->cfg.log_count) return QC_EINVAL;
    const int64_t end = monotonic_ns() + int64_t(timeout_ms) * 1000000;
    for (;;) {
        uint32_t gen = c->log_gen.load();
        if (c->state.load(std::memory_order_acquire) != QC_STATE_RUNNING) return QC_ESTATE;
        if (gen != c->log_taken.load(std::memory_order_relaxed)) {
            c->log_taken.store(gen, std::memory_order_relaxed);
            return QC_OK;
        }
        if (monotonic_ns() >= end) return QC_ETIMEDOUT;
        c->log_waiters.fetch_add(1);
        futex_wait_until(&c->log_gen, gen, end);
        c->log_waiters.fetch_sub(1);
    }
}

int32_t qc_submit(qc_collector *c, const qc_op *ops, uint32_t n, uint64_t *batch_id) {
    if (!c || !ops || n == 0) return QC_EINVAL;
    for (uint32_t i = 0; i < n; i++) {
        const qc_op &op = ops[i];
        if (op.kind == QC_OP_RELEASE_ALL) continue;
        if (op.kind != QC_OP_WATCH && op.kind != QC_OP_FORCE) return QC_EINVAL;
        if (op.row >= c->slot_of_size || c->slot_of[op.row] < 0) return QC_EINVAL;
    }
    std::lock_guard<std::mutex> lock(c->mu);
    uint32_t state = c->state.load();
    if (state == QC_STATE_DIED) return QC_EDIED;
    if (state != QC_STATE_RUNNING) {
        // No snapshot can be filled or be on its way: apply at once.
        uint64_t id = ++c->last_id;
        for (uint32_t i = 0; i < n; i++) apply_op(c, ops[i]);
        rebuild(c, c->cur);
        c->settled = id;
        c->last_submitted.store(id);
        c->last_applied.store(id, std::memory_order_release);
        if (batch_id) *batch_id = id;
        return QC_OK;
    }
    if (n > c->qcap) return QC_EINVAL;
    uint64_t used = c->tail - c->consumed.load(std::memory_order_acquire);
    if (c->qcap - used < n) return QC_EFULL;
    uint64_t id = ++c->last_id;
    for (uint32_t i = 0; i < n; i++) c->queue[(c->tail + i) % c->qcap] = QueuedOp{ops[i], id, i + 1 == n};
    c->tail += n;
    c->last_submitted.store(id);
    c->published.store(c->tail, std::memory_order_release);
    if (batch_id) *batch_id = id;
    return QC_OK;
}

int32_t qc_batch_status(qc_collector *c, uint64_t batch_id) {
    if (!c) return QC_EINVAL;
    std::lock_guard<std::mutex> lock(c->mu);
    if (batch_id == 0 || batch_id > c->last_id) return QC_EINVAL;
    for (const auto &range : c->failed)
        if (batch_id >= range.first && batch_id <= range.second) return QC_BATCH_FAILED;
    return batch_id <= c->last_applied.load(std::memory_order_acquire) ? QC_BATCH_APPLIED
                                                                       : QC_BATCH_PENDING;
}

int32_t qc_read(qc_collector *c, uint64_t pos, qc_record *out, uint32_t max, qc_read_result *result) {
    if (!c || !result || (max && !out)) return QC_EINVAL;
    uint64_t head = c->head.load(std::memory_order_acquire);
    if (pos > head) return QC_EINVAL;
    uint64_t first = head > c->cap ? head - c->cap : 0;
    uint64_t start = std::max(pos, first);
    uint64_t end = std::min(head, start + max);
    for (uint64_t i = start; i < end; i++) {
        uint64_t *w = &c->ring[(i % c->cap) * kRecordWords];
        qc_record &r = out[i - start];
        r.seq = Word(w[0]).load(std::memory_order_acquire);
        uint64_t meta = Word(w[1]).load(std::memory_order_acquire);
        r.stamp_ns = int64_t(Word(w[2]).load(std::memory_order_acquire));
        r.value = value_of(Word(w[3]).load(std::memory_order_acquire));
        r.prev = value_of(Word(w[4]).load(std::memory_order_acquire));
        r.tick = uint32_t(meta);
        r.row = uint16_t(meta >> 32);
        r.type = uint8_t(meta >> 48);
        r.flags = uint8_t(meta >> 56);
    }
    // Records the thread may have started to overwrite during the copy.
    uint64_t reserved = c->reserve.load(std::memory_order_relaxed);
    uint64_t valid = reserved > c->cap ? reserved - c->cap : 0;
    uint64_t kept = std::min(std::max(start, valid), end);
    if (kept > start && end > kept) memmove(out, out + (kept - start), size_t(end - kept) * sizeof *out);
    result->next = end;
    result->lost = kept - pos;
    return int32_t(end - kept);
}

int32_t qc_read_latest(qc_collector *c, qc_latest *latest, qc_slot *rows, uint32_t max) {
    if (!c || !latest || (max && !rows)) return QC_EINVAL;
    for (int attempt = 0; attempt < 100000; attempt++) {
        uint64_t before = c->latest_seq.load(std::memory_order_acquire);
        if (before & 1) {
            std::this_thread::yield();
            continue;
        }
        qc_latest h{};
        h.snapshot = c->latest[0].load(std::memory_order_acquire);
        h.stamp_ns = int64_t(c->latest[1].load(std::memory_order_acquire));
        uint64_t tf = c->latest[2].load(std::memory_order_acquire);
        h.tick = uint32_t(tf);
        h.flags = uint32_t(tf >> 32);
        h.count = uint32_t(c->latest[3].load(std::memory_order_acquire));
        h.received_ns = int64_t(c->latest[4].load(std::memory_order_acquire));
        uint32_t n = std::min(std::min(h.count, max), c->n);
        for (uint32_t k = 0; k < n; k++) {
            uint64_t meta = c->latest[kLatestHeader + 2 * k].load(std::memory_order_acquire);
            uint64_t v = c->latest[kLatestHeader + 2 * k + 1].load(std::memory_order_acquire);
            rows[k] = qc_slot{uint16_t(meta), uint8_t(meta >> 16), uint8_t(meta >> 24), 0, value_of(v)};
        }
        if (c->latest_seq.load(std::memory_order_relaxed) != before) continue;
        *latest = h;
        return h.count > max ? QC_EINVAL : QC_OK;
    }
    return QC_EBUSY;
}

void qc_get_counters(qc_collector *c, qc_counters *out) {
    if (!c || !out) return;
    qc_counters k{};
    k.snapshots = c->snapshots.load(std::memory_order_relaxed);
    k.mismatched = c->mismatched.load(std::memory_order_relaxed);
    k.missed = c->missed.load(std::memory_order_relaxed);
    k.unstamped = c->unstamped.load(std::memory_order_relaxed);
    k.records = c->head.load(std::memory_order_acquire);
    k.last_submitted = c->last_submitted.load();
    k.last_applied = c->last_applied.load(std::memory_order_acquire);
    k.last_tick = c->last_tick.load(std::memory_order_relaxed);
    k.state = c->state.load();
    k.late = c->late.load(std::memory_order_relaxed);
    k.waited = c->waited.load(std::memory_order_relaxed);
    k.lifts = c->lifts.load(std::memory_order_relaxed);
    k.lead_ns = c->lead_ns.load(std::memory_order_relaxed);
    *out = k;
}

int32_t qc_state(qc_collector *c, char *reason, uint32_t reason_size) {
    if (!c) return QC_EINVAL;
    uint32_t state = c->state.load();
    if (reason && reason_size) {
        std::lock_guard<std::mutex> lock(c->mu);
        say(reason, reason_size, "%s", state == QC_STATE_DIED ? c->reason : "");
    }
    return int32_t(state);
}

int32_t qc_decode(const qc_row *rows, uint32_t n, const void *data, uint32_t size, qc_value *out) {
    if ((n && (!rows || !out)) || (size && !data)) return QC_EINVAL;
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint8_t plain;
        if (!check_row(rows[i], &plain, nullptr, 0)) return QC_EINVAL;
        total += rows[i].size;
    }
    if (total != size) return QC_EINVAL;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (uint32_t i = 0; i < n; i++) {
        out[i] = value_of(decode_value(uint8_t(rows[i].type % kPlainTypes), p));
        p += rows[i].size;
    }
    return QC_OK;
}

}  // extern "C"
