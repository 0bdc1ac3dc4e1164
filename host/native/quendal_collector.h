/*
 * quendal_collector.h - the host's native snapshot collector.
 *
 * A collector runs a thread of its own that takes every snapshot the library
 * offers (GetDebugData / FreeDebugData), decodes it by the watched layout,
 * compares it row by row with the cycle before and appends fixed-size change
 * records to a ring allocated once.  It keeps the latest cycle whole for
 * readers, counts what it saw and missed, and applies queued watch / force /
 * release batches only while it holds a snapshot.  It never calls into the
 * host's interpreter and allocates nothing per cycle.
 *
 * It does not load the library: the host hands it the library's functions
 * and the addresses of __tick, __CURRENT_TIME and the stop flag
 * (PLC_shutdown).  Rows are fixed-size only; a STRING row is refused at
 * creation, and the host then reads snapshots its own way.
 *
 * Every function is safe to call from any host thread, several at once.
 */
#ifndef QUENDAL_COLLECTOR_H
#define QUENDAL_COLLECTOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QC_API __attribute__((visibility("default")))

/* Bumped whenever a struct below or a function's meaning changes. */
#define QC_ABI_VERSION 5

/* Results; every error is negative. */
#define QC_OK 0
#define QC_EINVAL (-1)    /* a bad argument: unknown row, op, id, position, ... */
#define QC_EFULL (-2)     /* the command queue has no room for the batch */
#define QC_ESTATE (-3)    /* not allowed in this state (start while running, ...) */
#define QC_ETIMEDOUT (-4) /* the thread has not ended within the time given */
#define QC_EDIED (-5)     /* the thread died: the collector takes no more work */
#define QC_EBUSY (-6)     /* the latest cycle kept changing while it was copied */
#define QC_ENOMEM (-7)
#define QC_EPERM (-8)     /* a scheduling priority the process may not take */

/* The library's functions and words the collector uses (include/quendal.h). */
typedef int32_t (*qc_get_data_fn)(uint32_t *tick, uint32_t *size, void **buffer);
typedef int32_t (*qc_free_data_fn)(void);
typedef void (*qc_register_fn)(uint32_t idx, void *force);
typedef void (*qc_reset_fn)(void);
typedef int32_t (*qc_suspend_fn)(int32_t disable);
typedef int32_t (*qc_resume_fn)(void);
typedef uint32_t (*qc_log_count_fn)(uint8_t level);

typedef struct qc_time {
    int32_t sec;
    int32_t nsec;
} qc_time;

/* A row the collector may watch: its number in the debug table, its type
 * code (plain, reference or output form, 0..59) and the bytes its value
 * takes in a snapshot (the type's size). */
typedef struct qc_row {
    uint32_t index;
    uint32_t type;
    uint32_t size;
} qc_row;

/* Creation flags. */
#define QC_RECORD_CYCLES 0x1u /* one cycle record in the ring before each cycle's changes */
#define QC_VALUES_ONLY 0x2u   /* a change record only where the value changed, not where
                               * only the row's forced state did */
#define QC_PACED 0x4u         /* with period_ns known: look for each snapshot just after the
                               * cycle is due to have handed it over (QC_PACE_MARGIN_NS past
                               * the moment the last one waited for came, a period on)
                               * instead of waiting for it, so that the cycle's hand-over
                               * finds no one to wake; a cycle later than that is waited for */
#define QC_PACE_MARGIN_NS 200000u
#define QC_PACE_LEAD_NS 20000u /* behind the cycle (qc_pace_behind): the longest lead */

typedef struct qc_config {
    uint32_t abi;   /* QC_ABI_VERSION */
    uint32_t flags; /* QC_RECORD_CYCLES */
    qc_get_data_fn get_data;
    qc_free_data_fn free_data;
    qc_register_fn register_variable;
    qc_reset_fn reset_variables;
    qc_suspend_fn suspend_debug;
    qc_resume_fn resume_debug;
    const uint32_t *tick;         /* __tick */
    const qc_time *current_time;  /* __CURRENT_TIME */
    const int32_t *stopping;      /* non-zero once the library's stop has begun (PLC_shutdown) */
    const qc_row *rows;           /* the rows that may be watched, any order, each once */
    uint32_t row_count;
    uint32_t tick_modulus;        /* greatest_tick_count__; 0: ticks run modulo 2^32 */
    uint64_t ring_capacity;       /* records kept; 0: QC_DEFAULT_RING */
    uint32_t queue_capacity;      /* queued ops; 0: QC_DEFAULT_QUEUE */
    uint32_t late_block;          /* snapshots per block of the late-cycle count; 0: no count */
    uint64_t period_ns;           /* the cycle's period (common_ticktime__); 0: unknown */
    qc_log_count_fn log_count;    /* GetLogCount, read at each snapshot for qc_wait_logs; may be NULL */
    uint32_t log_levels;          /* the levels it counts, 0..log_levels - 1 (at most QC_MAX_LOG_LEVELS) */
} qc_config;

#define QC_MAX_LOG_LEVELS 8u

#define QC_DEFAULT_RING (1ull << 20)
#define QC_DEFAULT_QUEUE 1024u

/* A value by its row's type code (the tag): REAL in `real` (the snapshot's
 * four bytes as they were), LREAL in `lreal`, the signed integers (SINT,
 * INT, DINT, LINT) sign-extended in `i`, the unsigned ones and the bit
 * strings in `u`, BOOL as 0 or 1 in `u`, TIME, DATE, TOD and DT in `time`.
 * The bytes not used are zero. */
typedef union qc_value {
    uint64_t u;
    int64_t i;
    float real;
    double lreal;
    qc_time time;
} qc_value;

/* Flags of a record, of a latest cycle and of its rows. */
#define QC_F_CYCLE 0x01u    /* a cycle record, not a change (row 0xFFFF, type 0xFF) */
#define QC_F_FIRST 0x02u    /* the row's first value in this run: `prev` means nothing */
#define QC_F_FORCED 0x04u   /* the row was forced when the cycle filled the snapshot */
#define QC_F_STAMPED 0x08u  /* stamp_ns is the cycle's start (__tick held still) */
#define QC_F_FINAL 0x10u    /* collected after the library's stop began: its last cycle
                             * (and the one in hand when the stop came) */
#define QC_F_MISMATCH 0x20u /* a cycle record of a snapshot whose size did not fit */

#define QC_CYCLE_ROW 0xFFFFu
#define QC_CYCLE_TYPE 0xFFu

/* One record of the ring.  A change record holds a row's new value (and the
 * one before, unless QC_F_FIRST); one is written when the value or the
 * row's forced state changed, and for every row of the first snapshot.  A
 * cycle record (QC_F_CYCLE) comes first among its cycle's records: value.u
 * is how many change records follow, prev.u how many cycles were missed
 * just before it.  Without QC_F_STAMPED stamp_ns is an estimate: with the
 * period known, the last sure stamp plus the periods since (never before the
 * time read at collection less the periods since the snapshot's cycle);
 * without it, 0. */
typedef struct qc_record {
    uint64_t seq;      /* position in the ring's sequence, from 0 */
    int64_t stamp_ns;  /* the cycle's start, ns since 1970 */
    uint32_t tick;
    uint16_t row;
    uint8_t type;      /* plain type code 0..19 (QC_CYCLE_TYPE for a cycle) */
    uint8_t flags;
    qc_value value;
    qc_value prev;
} qc_record;

/* The latest decoded cycle. */
typedef struct qc_latest {
    uint64_t snapshot; /* decoded snapshots so far; 0: none yet */
    int64_t stamp_ns;
    uint32_t tick;
    uint32_t flags;    /* QC_F_STAMPED, QC_F_FINAL */
    uint32_t count;    /* rows in that cycle's layout */
    uint32_t reserved;
    int64_t received_ns; /* CLOCK_MONOTONIC when the thread had the snapshot */
} qc_latest;

typedef struct qc_slot {
    uint16_t row;
    uint8_t type;
    uint8_t flags; /* QC_F_FORCED */
    uint32_t reserved;
    qc_value value;
} qc_slot;

/* Commands.  FORCE's bytes are the value as a cell holds it (the row's
 * size of them); a forced row is watched too.  RELEASE_ALL lifts every
 * force and keeps every watched row watched. */
#define QC_OP_WATCH 1u
#define QC_OP_FORCE 2u
#define QC_OP_RELEASE_ALL 3u

typedef struct qc_op {
    uint32_t kind;
    uint32_t row;
    uint8_t bytes[8];
} qc_op;

#define QC_BATCH_PENDING 0
#define QC_BATCH_APPLIED 1
#define QC_BATCH_FAILED 2

/* States. */
#define QC_STATE_IDLE 0            /* made, or never started */
#define QC_STATE_RUNNING 1
#define QC_STATE_STOPPED 2         /* ended by qc_stop */
#define QC_STATE_LIBRARY_STOPPED 3 /* ended at the library's stop */
#define QC_STATE_DIED 4            /* ended for any other reason */

typedef struct qc_counters {
    uint64_t snapshots;      /* snapshots collected (the wake-up at stop not counted) */
    uint64_t mismatched;     /* of them, those whose size did not fit the layout */
    uint64_t missed;         /* cycles between collected snapshots that were not collected */
    uint64_t unstamped;      /* snapshots whose cycle stamp could not be trusted */
    uint64_t records;        /* records written: the ring's next position */
    uint64_t last_submitted; /* id of the latest batch taken */
    uint64_t last_applied;   /* id of the latest batch applied */
    uint32_t last_tick;      /* tick of the latest snapshot */
    uint32_t state;          /* QC_STATE_* */
    uint64_t late;           /* cycles that started a period or more late (late_block set) */
    uint64_t waited;         /* snapshots the thread had to wait for (QC_PACED: the few that
                              * set its pace, and the cycles that came 100 us or more after
                              * its look) */
    uint64_t lifts;          /* behind the cycle (qc_pace_behind): the times the guard lifted
                              * the thread above the cycle, the next cycle almost due */
    int64_t lead_ns;         /* behind the cycle: how long before the expected hand-over
                              * the thread looks now */
} qc_counters;

typedef struct qc_read_result {
    uint64_t next; /* the position to read from next */
    uint64_t lost; /* records overwritten before this read came for them */
} qc_read_result;

typedef struct qc_collector qc_collector;

QC_API uint32_t qc_abi_version(void);

/* A static text for a result code. */
QC_API const char *qc_strerror(int32_t code);

/* A collector, not yet started, with nothing watched: it resets the
 * library's debug table (ResetDebugVariables).  NULL on a bad
 * configuration, a STRING row among them, or no memory; `error` (of
 * error_size bytes, may be NULL) then says why. */
QC_API qc_collector *qc_create(const qc_config *config, char *error, uint32_t error_size);

/* Stops the thread (waits for it) and frees everything. */
QC_API void qc_destroy(qc_collector *c);

/* Forces again the rows forced before (the library's start rewrote them),
 * switches debugging on (resumeDebug) and starts the thread.  The first
 * snapshot records every watched row.  QC_ESTATE while running or after
 * the thread died. */
QC_API int32_t qc_start(qc_collector *c);

/* Asks the thread to end and waits up to timeout_ms for it.  At its next
 * snapshot it switches debugging off (suspendDebug) and gives the buffer
 * back.  QC_OK once it has ended (or was not running), QC_ETIMEDOUT if it
 * is still running (the request stands; 0 only asks). */
QC_API int32_t qc_stop(qc_collector *c, uint32_t timeout_ms);

/* Before the library's stop (stopPLC), with QC_PACED: the thread stops
 * pacing and waits for the snapshots in the library from now on, so that
 * the last cycle's snapshot and the wake-up at the stop reach it there
 * (a thread asleep between two looks when the library closes its
 * semaphores would find nothing to wait on).  Returns once the thread is
 * no longer asleep, or after timeout_ms: QC_OK, QC_ETIMEDOUT. */
QC_API int32_t qc_unpace(qc_collector *c, uint32_t timeout_ms);

/* Before qc_start, with QC_PACED, for a thread started on the cycle
 * thread's CPU one priority below it (inherited from the caller): the thread
 * looks for each snapshot a lead *before* the cycle is due to hand it over,
 * so that it is woken while the cycle runs and takes the CPU as the cycle
 * sleeps (one wake of that CPU for both).  The lead is at most
 * QC_PACE_LEAD_NS: a look that had to wait for the snapshot came before
 * the cycle and shortens it, a run of looks that did not lengthens it
 * again.  Below the cycle, the thread
 * cannot take a snapshot while a cycle runs on past its period (the next
 * one starts at once); a guard thread at guard_priority (above the cycle's)
 * lifts it to that priority when the next cycle is an eighth of a period
 * from its due time and the snapshot before it is still not taken, until
 * it has that one (counted in `lifts`).  QC_EINVAL
 * without QC_PACED and a period, or for a priority outside SCHED_FIFO's
 * range; QC_ESTATE while running; at qc_start, QC_EPERM if the guard may
 * not take its priority. */
QC_API int32_t qc_pace_behind(qc_collector *c, int32_t guard_priority);

/* Takes a batch of n ops (1..queue capacity) as one change, applied in a
 * single held snapshot; *batch_id (may be NULL) gets its id, ids counting
 * from 1.  While the thread is not running the batch applies at once.
 * QC_EINVAL for an unknown row or op (nothing taken), QC_EFULL when the
 * queue has no room now, QC_EDIED after the thread died. */
QC_API int32_t qc_submit(qc_collector *c, const qc_op *ops, uint32_t n, uint64_t *batch_id);

/* QC_BATCH_PENDING, _APPLIED or _FAILED (the thread ended before it came
 * to the batch); QC_EINVAL for an id never given. */
QC_API int32_t qc_batch_status(qc_collector *c, uint64_t batch_id);

/* Copies up to max records from position pos on into out; returns how many
 * (or QC_EINVAL for a position past the end).  result->lost counts those
 * the ring overwrote before this read came for them (they are skipped);
 * result->next is where to read on.  Only whole cycles are ever visible. */
QC_API int32_t qc_read(qc_collector *c, uint64_t pos, qc_record *out, uint32_t max,
                       qc_read_result *result);

/* Copies the latest decoded cycle: its header and its rows in layout order.
 * QC_OK with latest->snapshot 0 before the first; QC_EINVAL (with
 * latest->count set) if max is smaller than the layout; QC_EBUSY if it kept
 * changing under the copy. */
QC_API int32_t qc_read_latest(qc_collector *c, qc_latest *latest, qc_slot *rows, uint32_t max);

QC_API void qc_get_counters(qc_collector *c, qc_counters *out);

/* The state; for QC_STATE_DIED `reason` gets why. */
QC_API int32_t qc_state(qc_collector *c, char *reason, uint32_t reason_size);

/* Waits up to timeout_ms for the library's message counts to move on
 * from where they were at this function's last QC_OK: the thread reads them
 * (config.log_count) at each snapshot, so that a host follows the library's
 * messages without a wake of its own while none come.  QC_OK once they
 * moved (at the first snapshot already, for messages from before it);
 * QC_ETIMEDOUT if not; QC_ESTATE, at once, while the thread is not running
 * (its end wakes a waiter with it): the host then looks for itself;
 * QC_EINVAL without config.log_count.  One waiter at a time. */
QC_API int32_t qc_wait_logs(qc_collector *c, uint32_t timeout_ms);

/* Decodes one snapshot of the given rows, in the given order, as the
 * collector does: out gets one value per row.  QC_EINVAL if a row is not
 * fixed-size or the size does not fit the rows. */
QC_API int32_t qc_decode(const qc_row *rows, uint32_t n, const void *data, uint32_t size,
                         qc_value *out);

#ifdef __cplusplus
}
#endif

#endif /* QUENDAL_COLLECTOR_H */
