/* c_host.c - a host in C.  Loads Quendal.so by path, runs it at 1 ms,
 * watches OUT_1 and forces IN_1 through the debugger (40000, then 100 after
 * half a second) and prints OUT_1 each time it changes.  OUT_1 is 16#FFFF
 * while IN_1 is above its limit and for 2 s after it falls below, then 0;
 * the host stops there.  It runs in the current directory, where the
 * library keeps its retain file.
 *
 *   c_host [LIBRARY]      (default: the library it was built against)
 *
 * Built against an installed Quendal (prefix P) with CMake (CMakeLists.txt
 * here, -DCMAKE_PREFIX_PATH=P) or with pkg-config
 * (PKG_CONFIG_PATH=P/<libdir>/pkgconfig):
 *   cc -std=c11 $(pkg-config --cflags quendal) \
 *      -DQUENDAL_LIBRARY="\"$(pkg-config --variable=library quendal)\"" \
 *      -DQUENDAL_ROWS_FILE="\"$(pkg-config --variable=rowsfile quendal)\"" \
 *      c_host.c $(pkg-config --libs quendal) -o c_host
 */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "quendal.h"

#define PERIOD_NS 1000000u       /* 1 ms */
#define SECOND_FORCE_MS 500.0    /* IN_1 = 100 from here on */
#define GIVE_UP_MS 10000.0

/* The row paths in row order, from the installed rows file. */
static const char *const row_paths[] = {
#define DEBUG_ROW(type, path) #path,
#include QUENDAL_ROWS_FILE
#undef DEBUG_ROW
};

static int row_of(const char *path) {
    for (size_t i = 0; i < sizeof row_paths / sizeof row_paths[0]; i++)
        if (strcmp(row_paths[i], path) == 0) return (int)i;
    return -1;
}

/* The library's functions this host calls. */
static struct {
    int32_t (*startPLC)(int32_t, char **);
    int32_t (*stopPLC)(void);
    void (*ResetDebugVariables)(void);
    void (*RegisterDebugVariable)(uint32_t, void *);
    int32_t (*resumeDebug)(void);
    int32_t (*suspendDebug)(int32_t);
    int32_t (*GetDebugData)(uint32_t *, uint32_t *, void **);
    int32_t (*FreeDebugData)(void);
    uint64_t *common_ticktime__;
} plc;

static int resolve(void *lib, const char *name, void *slot) {
    void *p = dlsym(lib, name);
    if (!p) {
        fprintf(stderr, "c_host: the library has no %s\n", name);
        return -1;
    }
    memcpy(slot, &p, sizeof p);   /* POSIX: object and function pointers agree */
    return 0;
}

static int load(const char *path) {
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "c_host: cannot load %s: %s\n", path, dlerror());
        return -1;
    }
    return resolve(lib, "startPLC", &plc.startPLC) | resolve(lib, "stopPLC", &plc.stopPLC) |
           resolve(lib, "ResetDebugVariables", &plc.ResetDebugVariables) |
           resolve(lib, "RegisterDebugVariable", &plc.RegisterDebugVariable) |
           resolve(lib, "resumeDebug", &plc.resumeDebug) |
           resolve(lib, "suspendDebug", &plc.suspendDebug) |
           resolve(lib, "GetDebugData", &plc.GetDebugData) |
           resolve(lib, "FreeDebugData", &plc.FreeDebugData) |
           resolve(lib, "common_ticktime__", &plc.common_ticktime__);
}

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static uint16_t word_at(const uint8_t *p) {   /* a WORD as the snapshot holds it */
    uint16_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : QUENDAL_LIBRARY;
    int out_1 = row_of("OUT_1"), in_1 = row_of("IN_1");
    if (out_1 < 0 || in_1 < 0 || out_1 > in_1) {
        fprintf(stderr, "c_host: the rows file has no OUT_1 before IN_1\n");
        return 2;
    }
    if (load(path) != 0) return 2;
    printf("c_host: %s, period 1 ms, OUT_1 row %d, IN_1 row %d\n", path, out_1, in_1);

    *plc.common_ticktime__ = PERIOD_NS;
    if (plc.startPLC(0, (char *[]){NULL}) != 0) {
        fprintf(stderr, "c_host: startPLC failed\n");
        return 2;
    }
    /* The start's initialisation wrote every value: force after it. */
    IEC_WORD force = 40000;
    plc.ResetDebugVariables();
    plc.RegisterDebugVariable((uint32_t)out_1, NULL);
    plc.RegisterDebugVariable((uint32_t)in_1, &force);
    printf("c_host: forced IN_1 = %u\n", (unsigned)force);
    plc.resumeDebug();

    double t0 = now_ms(), fell_at = -1, high_from = -1, high_for = -1;
    int last = -1, snapshots = 0;
    for (;;) {
        uint32_t tick, size;
        void *buf;
        if (plc.GetDebugData(&tick, &size, &buf) != 0) break;
        double t = now_ms() - t0;
        int done = t > GIVE_UP_MS;
        if (size == 4) {           /* OUT_1 then IN_1, in row order */
            snapshots++;
            int value = word_at(buf);
            if (value != last) {
                printf("%9.3f s  tick %6u  OUT_1 = %5d  (IN_1 = %u)\n", t / 1e3, (unsigned)tick,
                       value, (unsigned)word_at((uint8_t *)buf + 2));
                if (value == 0xFFFF) high_from = t;
                if (value == 0 && high_from >= 0 && fell_at >= 0) {
                    high_for = t - fell_at;
                    done = 1;
                }
                last = value;
            }
        }
        /* Forces change while the host holds a snapshot, so that the next
         * one has the new layout and values. */
        if (fell_at < 0 && t >= SECOND_FORCE_MS) {
            force = 100;
            plc.RegisterDebugVariable((uint32_t)in_1, &force);
            fell_at = t;
            printf("%9.3f s  c_host: forced IN_1 = %u\n", t / 1e3, (unsigned)force);
        }
        if (done) plc.suspendDebug(1);
        plc.FreeDebugData();
        if (done) break;
    }
    plc.stopPLC();
    if (high_for < 0) {
        fprintf(stderr, "c_host: OUT_1 did not go to 0 after IN_1 fell (%d snapshots)\n",
                snapshots);
        return 1;
    }
    printf("c_host: OUT_1 stayed 16#FFFF for %.3f s after IN_1 fell to 100 (%d snapshots)\n",
           high_for / 1e3, snapshots);
    return 0;
}
