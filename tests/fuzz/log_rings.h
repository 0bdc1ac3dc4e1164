// log_rings.h - the fuzzer's view of the log module's rings and cursors.
#pragma once

#include <stdint.h>

constexpr uint32_t kFuzzLogLevels = 4;
constexpr uint32_t kFuzzLogRingSize = 16384;

// The ring of a level (kFuzzLogRingSize bytes) and its cursor word:
// write position in the low 32 bits, message count in the high 32 bits.
uint8_t *fuzz_log_ring(uint32_t level);
int64_t *fuzz_log_cursor(uint32_t level);
