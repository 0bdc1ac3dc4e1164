// log_rings.cpp - the log module itself, compiled together with accessors to
// its private rings and cursors, so that the fuzzer can set them to anything.
// Only the fuzz targets build this file; the library's boundary is unchanged.
#include "runtime/log.cpp"

#include "tests/fuzz/log_rings.h"

static_assert(kFuzzLogLevels == kLevels && kFuzzLogRingSize == kRingSize, "the fuzzer's view of the rings");
static_assert(sizeof LogBuff[0] == kRingSize, "a ring is its positions' bytes in order, whatever its element type");

uint8_t *fuzz_log_ring(uint32_t level) { return reinterpret_cast<uint8_t *>(LogBuff[level]); }
int64_t *fuzz_log_cursor(uint32_t level) { return &LogCursor[level]; }
