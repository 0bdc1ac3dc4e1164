/* The MQTT benchmark's load (bench_mqtt.py): a thread outside the
 * interpreter that forces every row to the other of two values at every
 * cycle through the native collector's command queue, so that every row
 * changes in every cycle and the service's own threads are all that use
 * its interpreter.  It hands the collector one batch of forces for all rows
 * as soon as the one before was applied (the collector applies every queued
 * batch at its next snapshot), then sleeps most of a period.  The
 * collector's qc_submit and qc_batch_status are passed in as pointers, so
 * this module links against nothing of the service. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <time.h>

#include "quendal_collector.h"

typedef int32_t (*submit_fn)(qc_collector *, const qc_op *, uint32_t, uint64_t *);
typedef int32_t (*status_fn)(qc_collector *, uint64_t);

static struct {
    qc_collector *c;
    submit_fn submit;
    status_fn status;
    const qc_op *ops[2];
    uint32_t n;
    long wait_ns, poll_ns;
    atomic_int stop;
    atomic_uint_fast64_t batches;
    atomic_int error;
    pthread_t thread;
    int running;
} churn;

static void nap(long ns) {
    struct timespec ts = {ns / 1000000000L, ns % 1000000000L};
    nanosleep(&ts, NULL);
}

static void *run(void *arg) {
    (void)arg;
    uint64_t id = 0;
    int k = 0;
    while (!atomic_load(&churn.stop)) {
        if (id) {
            int32_t st = churn.status(churn.c, id);
            if (st == QC_BATCH_PENDING) {
                nap(churn.poll_ns);
                continue;
            }
            if (st != QC_BATCH_APPLIED) {
                atomic_store(&churn.error, st < 0 ? st : -100 - st);
                break;
            }
        }
        int32_t rc = churn.submit(churn.c, churn.ops[k], churn.n, &id);
        if (rc != QC_OK) {
            atomic_store(&churn.error, rc);
            break;
        }
        k ^= 1;
        atomic_fetch_add(&churn.batches, 1);
        nap(churn.wait_ns);
    }
    return NULL;
}

/* Starts the thread: a and b are the two batches of n ops, alternated;
 * after each submit it sleeps wait_us, then looks every poll_us.  0, or -1
 * if already running or the thread could not start. */
__attribute__((visibility("default")))
int churn_start(void *collector, void *submit, void *status, const qc_op *a, const qc_op *b,
                uint32_t n, uint32_t wait_us, uint32_t poll_us) {
    if (churn.running) return -1;
    churn.c = collector;
    churn.submit = (submit_fn)submit;
    churn.status = (status_fn)status;
    churn.ops[0] = a;
    churn.ops[1] = b;
    churn.n = n;
    churn.wait_ns = 1000L * wait_us;
    churn.poll_ns = 1000L * (poll_us ? poll_us : 1);
    atomic_store(&churn.stop, 0);
    atomic_store(&churn.batches, 0);
    atomic_store(&churn.error, 0);
    if (pthread_create(&churn.thread, NULL, run, NULL) != 0) return -1;
    churn.running = 1;
    return 0;
}

/* Ends the thread; the batches submitted, or the collector's error that
 * stopped it (negative). */
__attribute__((visibility("default")))
int64_t churn_stop(void) {
    if (!churn.running) return -1;
    atomic_store(&churn.stop, 1);
    pthread_join(churn.thread, NULL);
    churn.running = 0;
    int err = atomic_load(&churn.error);
    return err ? err : (int64_t)atomic_load(&churn.batches);
}
