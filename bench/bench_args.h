// bench_args.h - the numeric options of the timing tools: "--name value".
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// The value after `name` on the command line, or `fallback` when absent.
inline uint32_t arg(int argc, char **argv, const char *name, uint32_t fallback) {
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], name) == 0) return uint32_t(strtoul(argv[i + 1], nullptr, 10));
    return fallback;
}
