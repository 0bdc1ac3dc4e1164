/* bench_modbus.c - libmodbus on both ends of the Modbus benchmark
 * (bench/bench_modbus.py drives it):
 *
 *   bench_modbus client PORT [--connections 8] [--ms 3000] [--address 0] [--count 2]
 *       N connections to 127.0.0.1:PORT, each reading COUNT holding registers
 *       in a loop for MS milliseconds, one request in flight per connection;
 *       prints one line: requests, errors, req/s, round-trip p50 and p99 (us).
 *   bench_modbus server
 *       libmodbus's own server on 127.0.0.1, a free port (printed as
 *       "listening on PORT"), ten holding registers in memory, until stdin
 *       closes: the ceiling the others are set against.
 */
#include <errno.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Runs as either end of a Modbus TCP measurement, chosen by the first argument. In client mode the
   main thread starts one thread per connection, holds them at two barriers while it sets a common
   deadline, then joins them and merges their private sample arrays into one sorted array for the
   percentiles. In server mode a single select loop answers all connections from one register
   mapping until stdin ends. The two modes share the connection limit but exchange no state. */
#define MAX_CONNECTIONS 64
/* Four-byte samples make this 16 MiB per connection; a worker that fills its array stops before
   its deadline. */
#define MAX_SAMPLES (1u << 22)       /* per connection: far more than a run makes */

/* The scan starts at 2 to skip the mode word. A name given last, with no value after it, is
   ignored and the fallback applies; text that is not a number reads as 0. */
static int opt(int argc, char **argv, const char *name, int fallback) {
    for (int i = 2; i + 1 < argc; i++)
        if (strcmp(argv[i], name) == 0) return atoi(argv[i + 1]);
    return fallback;
}

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* ---- client ------------------------------------------------------------------ */

struct worker {
    /* While a worker runs, it alone writes its samples and counters, so they need no lock; the
       main thread reads them after the join. */
    pthread_t thread;
    int port, address, count;
    uint64_t end_ns;
    pthread_barrier_t *connected, *start;
    uint32_t *samples;               /* round trips, ns */
    uint32_t n, errors;
    int failed;                      /* could not connect */
};

static void *run_worker(void *arg) {
    struct worker *w = arg;
    /* 125 registers is the most one Modbus read may carry; libmodbus refuses a larger count, which
       then shows up as errors. */
    uint16_t regs[125];
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", w->port);
    int ok = ctx && modbus_connect(ctx) == 0;
    if (ok) modbus_set_response_timeout(ctx, 2, 0);
    else w->failed = 1;
    /* A worker that failed to connect still passes both barriers, since they wait for a fixed
       number of threads and the run would otherwise hang. */
    pthread_barrier_wait(w->connected);
    pthread_barrier_wait(w->start);     /* end_ns is set between the two */
    while (ok && w->n < MAX_SAMPLES) {
        uint64_t t0 = now_ns();
        /* The deadline is tested before a request, so one already in flight may finish after it. */
        if (t0 >= w->end_ns) break;
        int rc = modbus_read_registers(ctx, w->address, w->count, regs);
        uint64_t t1 = now_ns();
        /* Round trips count when all registers arrived; the time is capped at about 4.29 s to fit
           32 bits. */
        if (rc == w->count) w->samples[w->n++] = (uint32_t)(t1 - t0 > UINT32_MAX ? UINT32_MAX : t1 - t0);
        else if (++w->errors > 1000) break;
    }
    if (ctx) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    return NULL;
}

static int by_value(const void *a, const void *b) {
    uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
    /* Comparing instead of subtracting avoids unsigned wraparound: 3 against 5 gives 0 - 1 = -1. */
    return (x > y) - (x < y);
}

static int client(int argc, char **argv) {
    if (argc < 3) return 2;
    int port = atoi(argv[2]);
    int conns = opt(argc, argv, "--connections", 8);
    int ms = opt(argc, argv, "--ms", 3000);
    if (conns < 1 || conns > MAX_CONNECTIONS || ms < 1) {
        fprintf(stderr, "bench_modbus: 1 to %d connections, a positive --ms\n", MAX_CONNECTIONS);
        return 2;
    }
    struct worker w[MAX_CONNECTIONS];
    pthread_barrier_t connected, start;
    /* The extra party is the main thread. */
    pthread_barrier_init(&connected, NULL, (unsigned)conns + 1);
    pthread_barrier_init(&start, NULL, (unsigned)conns + 1);
    for (int i = 0; i < conns; i++) {
        memset(&w[i], 0, sizeof w[i]);
        w[i].port = port;
        w[i].address = opt(argc, argv, "--address", 0);
        w[i].count = opt(argc, argv, "--count", 2);
        w[i].connected = &connected;
        w[i].start = &start;
        w[i].samples = malloc(MAX_SAMPLES * sizeof(uint32_t));
        if (!w[i].samples) return 1;
    }
    for (int i = 0; i < conns; i++) pthread_create(&w[i].thread, NULL, run_worker, &w[i]);
    pthread_barrier_wait(&connected);   /* every connection is made before the clock starts */
    uint64_t t0 = now_ns();
    for (int i = 0; i < conns; i++) w[i].end_ns = t0 + (uint64_t)ms * 1000000u;
    pthread_barrier_wait(&start);
    uint64_t total = 0, errors = 0;
    int failed = 0;
    for (int i = 0; i < conns; i++) {
        pthread_join(w[i].thread, NULL);
        total += w[i].n;
        errors += w[i].errors;
        failed += w[i].failed;
    }
    /* Taken after the last join, so requests that overran the deadline are matched by the time
       they took. */
    double seconds = (double)(now_ns() - t0) / 1e9;
    uint32_t *all = malloc((total ? total : 1) * sizeof(uint32_t));
    uint64_t k = 0;
    for (int i = 0; i < conns; i++) {
        memcpy(all + k, w[i].samples, w[i].n * sizeof(uint32_t));
        k += w[i].n;
        free(w[i].samples);
    }
    qsort(all, total, sizeof(uint32_t), by_value);
    /* With 200 samples these are elements 100 and 198 of the sorted array; dividing by 1e3 turns
       ns into us. */
    double p50 = total ? all[total / 2] / 1e3 : 0, p99 = total ? all[total * 99 / 100] / 1e3 : 0;
    printf("connections %d requests %llu errors %llu failed %d seconds %.3f rps %.1f p50_us %.1f p99_us %.1f\n",
           conns, (unsigned long long)total, (unsigned long long)errors, failed, seconds,
           total / seconds, p50, p99);
    free(all);
    return failed || errors ? 1 : 0;
}

/* ---- server ------------------------------------------------------------------ */

static int server(void) {
    /* Port 0 lets the kernel choose; getsockname below finds out which port it was. */
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", 0);
    modbus_mapping_t *map = modbus_mapping_new(0, 0, 10, 10);
    if (!ctx || !map) return 1;
    int listener = modbus_tcp_listen(ctx, MAX_CONNECTIONS);
    if (listener < 0) {
        fprintf(stderr, "bench_modbus: listen: %s\n", modbus_strerror(errno));
        return 1;
    }
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    getsockname(listener, (struct sockaddr *)&addr, &len);
    printf("listening on %d\n", ntohs(addr.sin_port));
    /* Piped stdout is buffered, so without the flush a reader waiting for the port would not see
       it. */
    fflush(stdout);

    fd_set all;
    FD_ZERO(&all);
    FD_SET(listener, &all);
    FD_SET(STDIN_FILENO, &all);
    int top = listener > STDIN_FILENO ? listener : STDIN_FILENO;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        /* select overwrites the set it is given, so it gets a copy and the full set survives. */
        fd_set ready = all;
        if (select(top + 1, &ready, NULL, NULL, NULL) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (FD_ISSET(STDIN_FILENO, &ready)) {
            char c;
            if (read(STDIN_FILENO, &c, 1) <= 0) break;      /* the driver is done */
        }
        for (int fd = 0; fd <= top; fd++) {
            if (!FD_ISSET(fd, &ready) || fd == STDIN_FILENO) continue;
            if (fd == listener) {
                int s = accept(listener, NULL, NULL);
                /* FD_SET on a descriptor at or above FD_SETSIZE is undefined, so such a connection
                   is closed at once. */
                if (s >= 0 && s < FD_SETSIZE) {
                    FD_SET(s, &all);
                    if (s > top) top = s;
                } else if (s >= 0) {
                    close(s);
                }
                continue;
            }
            /* One context serves every connection in turn, which works because a query is answered
               before the next socket is selected. */
            modbus_set_socket(ctx, fd);
            int rc = modbus_receive(ctx, query);
            if (rc > 0) {
                modbus_reply(ctx, query, rc, map);
            } else if (rc == -1) {
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
    close(listener);
    modbus_mapping_free(map);
    modbus_free(ctx);
    return 0;
}

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "client") == 0) return client(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "server") == 0) return server();
    fprintf(stderr, "usage: bench_modbus client PORT [--connections N] [--ms MS] "
                    "[--address A] [--count C] | bench_modbus server\n");
    return 2;
}
