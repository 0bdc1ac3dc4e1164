// log.cpp - the four in-memory log rings, one per level 0 to 3.
//
// A record is the message bytes followed by a 20-byte trailer; records follow
// one another round each ring without gaps, the newest overwriting the
// oldest.  A writer claims its region with one 64-bit compare-exchange on the
// level's cursor (write position in the low half, message count in the high
// half) and then copies into it without a lock.  A reader starts at the
// newest trailer and walks backwards over the stored sizes; since a writer
// may be copying while the reader walks, every trailer is untrusted and every
// ring position is reduced modulo the ring size.
#include <string.h>

#include "quendal.h"
#include "runtime/shared.h"

namespace {

constexpr uint32_t kLevels = 4;
constexpr uint32_t kRingSize = 16384;
constexpr uint32_t kRingMask = kRingSize - 1;
constexpr uint32_t kTrailerSize = 20;
// One byte short of a whole ring, so that a record never covers itself.
constexpr uint32_t kMaxMessage = kRingSize - kTrailerSize - 1;
// The most trailers a ring can hold at once; a walk longer than this is
// going round stale bytes.
constexpr uint32_t kMaxTrailers = kRingSize / kTrailerSize;

static_assert((kRingSize & kRingMask) == 0, "the ring size must be a power of two");

struct LogTrailer {
    uint32_t message_index;
    uint32_t message_size;
    uint32_t cycle_tick;
    int32_t sec;
    int32_t nsec;
};
static_assert(sizeof(LogTrailer) == kTrailerSize, "a trailer is five 32-bit words");

// "Logging error : message too big" with its terminating zero: 32 bytes.
constexpr char kTooBig[] = "Logging error : message too big";
static_assert(sizeof(kTooBig) == 32, "the refusal message is 31 characters and a zero");

}  // namespace

// Aligned so that whole 32- and 64-bit words of a ring can move at once.
alignas(8) static uint8_t LogBuff[kLevels][kRingSize];
// Position in the low 32 bits, count in the high 32 bits.  Aligned for the
// 64-bit atomic view, which 32-bit x86 does not give an int64_t by itself.
alignas(8) static int64_t LogCursor[kLevels];

static uint32_t cursor_position(int64_t cursor) { return uint32_t(uint64_t(cursor)); }
static uint32_t cursor_count(int64_t cursor) { return uint32_t(uint64_t(cursor) >> 32); }
static int64_t make_cursor(uint32_t position, uint32_t count) {
    return int64_t((uint64_t(count) << 32) | position);
}

// The ring bytes are written by writers and read by readers at the same
// time, so every access is atomic: ordinary moves, but no data race in the
// language's sense.  Where the ring position is a multiple of 8 (or 4) a
// whole word moves at once; the ring's end is such a position, so a word
// never straddles it.  The word views may alias the bytes and each other.
// The caller's side of a copy is its own memory and may have any alignment.
typedef uint32_t __attribute__((may_alias)) ring_u32;
typedef uint64_t __attribute__((may_alias)) ring_u64;

static uint8_t *ring_at(uint8_t *ring, uint32_t pos) { return ring + (pos & kRingMask); }

static void put8(uint8_t *ring, uint32_t pos, uint8_t v, int order = __ATOMIC_RELAXED) {
    __atomic_store_n(ring_at(ring, pos), v, order);
}
static uint8_t get8(uint8_t *ring, uint32_t pos, int order = __ATOMIC_RELAXED) {
    return __atomic_load_n(ring_at(ring, pos), order);
}
static void put32(uint8_t *ring, uint32_t pos, uint32_t v, int order = __ATOMIC_RELAXED) {
    __atomic_store_n(reinterpret_cast<ring_u32 *>(ring_at(ring, pos)), v, order);
}
static uint32_t get32(uint8_t *ring, uint32_t pos, int order = __ATOMIC_RELAXED) {
    return __atomic_load_n(reinterpret_cast<ring_u32 *>(ring_at(ring, pos)), order);
}
static void put64(uint8_t *ring, uint32_t pos, uint64_t v) {
    __atomic_store_n(reinterpret_cast<ring_u64 *>(ring_at(ring, pos)), v, __ATOMIC_RELAXED);
}
static uint64_t get64(uint8_t *ring, uint32_t pos) {
    return __atomic_load_n(reinterpret_cast<ring_u64 *>(ring_at(ring, pos)), __ATOMIC_RELAXED);
}

static void ring_write(uint8_t *ring, uint32_t pos, const uint8_t *src, uint32_t n) {
    for (; n > 0 && (pos & 3) != 0; pos++, src++, n--) put8(ring, pos, *src);
    uint32_t w32;
    uint64_t w64;
    if (n >= 4 && (pos & 7) != 0) {
        memcpy(&w32, src, 4);
        put32(ring, pos, w32);
        pos += 4, src += 4, n -= 4;
    }
    for (; n >= 8; pos += 8, src += 8, n -= 8) {
        memcpy(&w64, src, 8);
        put64(ring, pos, w64);
    }
    if (n >= 4) {
        memcpy(&w32, src, 4);
        put32(ring, pos, w32);
        pos += 4, src += 4, n -= 4;
    }
    for (; n > 0; pos++, src++, n--) put8(ring, pos, *src);
}

static void ring_read(uint8_t *ring, uint32_t pos, uint8_t *dst, uint32_t n) {
    for (; n > 0 && (pos & 3) != 0; pos++, dst++, n--) *dst = get8(ring, pos);
    uint32_t w32;
    uint64_t w64;
    if (n >= 4 && (pos & 7) != 0) {
        w32 = get32(ring, pos);
        memcpy(dst, &w32, 4);
        pos += 4, dst += 4, n -= 4;
    }
    for (; n >= 8; pos += 8, dst += 8, n -= 8) {
        w64 = get64(ring, pos);
        memcpy(dst, &w64, 8);
    }
    if (n >= 4) {
        w32 = get32(ring, pos);
        memcpy(dst, &w32, 4);
        pos += 4, dst += 4, n -= 4;
    }
    for (; n > 0; pos++, dst++, n--) *dst = get8(ring, pos);
}

// A trailer's index is stored last, with release, and read first, with
// acquire: a reader that finds the index a writer stored also finds that
// writer's size, tick, stamp and message bytes, never a mix of them with
// what an older record left there.  Writer and reader choose the index's
// access by its position alone (one 32-bit word where it is 4-aligned, else
// four bytes), so the two always pair up.  An aligned trailer moves as its
// five words straight from and to the fields, never through a byte buffer.
constexpr uint32_t kIndexSize = sizeof(LogTrailer::message_index);

// The index of a trailer that is not 4-aligned, as four bytes.
static void store_index(uint8_t *ring, uint32_t pos, const uint8_t *bytes) {
    for (uint32_t i = 0; i < kIndexSize; i++) put8(ring, pos + i, bytes[i], __ATOMIC_RELEASE);
}

static void load_index(uint8_t *ring, uint32_t pos, uint8_t *bytes) {
    for (uint32_t i = 0; i < kIndexSize; i++) bytes[i] = get8(ring, pos + i, __ATOMIC_ACQUIRE);
}

static void write_trailer(uint8_t *ring, uint32_t pos, const LogTrailer &trailer) {
    if ((pos & 3) == 0) {
        put32(ring, pos + 4, trailer.message_size);
        put32(ring, pos + 8, trailer.cycle_tick);
        put32(ring, pos + 12, uint32_t(trailer.sec));
        put32(ring, pos + 16, uint32_t(trailer.nsec));
        put32(ring, pos, trailer.message_index, __ATOMIC_RELEASE);
        return;
    }
    uint8_t bytes[kTrailerSize];
    memcpy(bytes, &trailer, kTrailerSize);
    ring_write(ring, pos + kIndexSize, bytes + kIndexSize, kTrailerSize - kIndexSize);
    store_index(ring, pos, bytes);
}

static LogTrailer read_trailer(uint8_t *ring, uint32_t pos) {
    LogTrailer trailer;
    if ((pos & 3) == 0) {
        trailer.message_index = get32(ring, pos, __ATOMIC_ACQUIRE);
        trailer.message_size = get32(ring, pos + 4);
        trailer.cycle_tick = get32(ring, pos + 8);
        trailer.sec = int32_t(get32(ring, pos + 12));
        trailer.nsec = int32_t(get32(ring, pos + 16));
        return trailer;
    }
    uint8_t bytes[kTrailerSize];
    load_index(ring, pos, bytes);
    ring_read(ring, pos + kIndexSize, bytes + kIndexSize, kTrailerSize - kIndexSize);
    memcpy(&trailer, bytes, kTrailerSize);
    return trailer;
}

int LogMessage(uint8_t level, const char *text, uint32_t size) {
    if (size > kMaxMessage) {
        LogMessage(0, kTooBig, sizeof(kTooBig));
        return 0;
    }
    // No ring for this level; and a null text with bytes to read is refused
    // rather than followed.
    if (level >= kLevels || (!text && size > 0)) return 0;

    LogTrailer trailer;
    trailer.message_size = size;
    trailer.cycle_tick = shared_load(__tick);
    quendal_time now;
    PLC_GetTime(&now);
    trailer.sec = now.sec;
    trailer.nsec = now.nsec;

    int64_t &cursor = LogCursor[level];
    int64_t seen = shared_load(cursor);
    uint32_t position;
    for (;;) {
        position = cursor_position(seen) & kRingMask;
        uint32_t count = cursor_count(seen);
        int64_t next = make_cursor((position + size + kTrailerSize) & kRingMask, count + 1);
        int64_t found = AtomicCompareExchange64(&cursor, seen, next);
        if (found == seen) {
            trailer.message_index = count;
            break;
        }
        seen = found;  // another writer came first: retry from what it left
    }

    uint8_t *ring = LogBuff[level];
    ring_write(ring, position, reinterpret_cast<const uint8_t *>(text), size);
    write_trailer(ring, position + size, trailer);
    return 1;
}

uint32_t GetLogCount(uint8_t level) {
    if (level >= kLevels) return 0;
    return cursor_count(shared_load(LogCursor[level]));
}

uint32_t GetLogMessage(uint8_t level, uint32_t index, char *dest, uint32_t dest_size,
                       uint32_t *tick_out, int32_t *sec_out, int32_t *nsec_out) {
    if (level >= kLevels) return 0;
    // One load of the whole cursor, so that position and count are a pair
    // that one claim left.
    int64_t cursor = shared_load(LogCursor[level]);
    uint32_t position = cursor_position(cursor);
    uint32_t count = cursor_count(cursor);
    if (position == 0 && count == 0) return 0;

    uint8_t *ring = LogBuff[level];
    uint32_t expected = count - 1;
    uint32_t at = (position - kTrailerSize) & kRingMask;
    LogTrailer trailer = read_trailer(ring, at);
    for (uint32_t reads = 1; trailer.message_index == expected && trailer.message_index > index;
         reads++) {
        if (reads == kMaxTrailers) return 0;
        at = (at - kTrailerSize - trailer.message_size) & kRingMask;
        expected--;
        trailer = read_trailer(ring, at);
    }
    // Found only on the chain of trailers from the newest one; a trailer off
    // the chain or with a size no message can have is stale or half written.
    if (trailer.message_index != index || trailer.message_index != expected ||
        trailer.message_size > kMaxMessage)
        return 0;

    if (tick_out) *tick_out = trailer.cycle_tick;
    if (sec_out) *sec_out = trailer.sec;
    if (nsec_out) *nsec_out = trailer.nsec;
    if (dest) {
        uint32_t n = trailer.message_size < dest_size ? trailer.message_size : dest_size;
        ring_read(ring, (at - trailer.message_size) & kRingMask, reinterpret_cast<uint8_t *>(dest), n);
    }
    return trailer.message_size;
}

void ResetLogCount(void) {
    for (int64_t &cursor : LogCursor) shared_store(cursor, int64_t(0));
}
