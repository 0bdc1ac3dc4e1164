// fuzz_log.cpp - the log reader (and writer) on arbitrary ring contents and
// cursor words.
//
// The rings are shared memory that writers fill while readers walk them, so
// a reader must trust nothing it finds there.  Each input sets the four
// cursor words and patches the rings - raw bytes, or trailers laid out as a
// walkable chain from the newest record so that the walk gets deep - and
// then mixes reads, writes and resets.  What must hold:
//   - no read or write outside the rings or the caller's buffer (the address
//     sanitizer watches the rings, and every destination is exactly as large
//     as the caller says);
//   - a message that is reported found is a record the ring really holds: a
//     trailer with the index asked for, the size returned and the tick and
//     stamp handed out, right after the bytes copied; nothing more than the
//     caller's capacity is copied, and nothing at all when nothing is found;
//   - a level above 3 reads as empty and stores nothing;
//   - a message just written is found whole at its index, whatever the ring
//     held before; one too big is replaced by the level-0 refusal.
//
// Input layout (see fuzz_input.h; missing bytes read as 0):
//   u64 x 4: the cursor words of levels 0 to 3; u32: the cycle counter
//   then operations, each an op byte and its fields, (op & 0x0F) % 5 choosing:
//     0 raw patch:  u8 level, u16 position, u8 length, the bytes
//     1 trailer:    u8 level, u8 perturbation, u16 size, u16 tick; placed at
//                   the level's next chain position with the next expected
//                   index (xor the perturbation when op & 0x40; size with
//                   the high half set when op & 0x80)
//     2 read:       u8 level, u32 index, u16 capacity; the level raw when
//                   op & 0x80 (else mod 4), the index raw when op & 0x40
//                   (else that many below the newest), a null destination
//                   when op & 0x10, null outputs when op & 0x20
//     3 write:      u8 level, u16 size (near the largest when op & 0x40),
//                   the level raw when op & 0x80
//     4 reset of all counters.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "quendal.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/log_rings.h"

namespace {

constexpr uint32_t kMask = kFuzzLogRingSize - 1;
constexpr uint32_t kTrailer = 20;
constexpr uint32_t kMaxMessage = kFuzzLogRingSize - kTrailer - 1;
constexpr int kMaxOps = 64;
const char kTooBig[] = "Logging error : message too big";

uint32_t position_of(uint32_t level) { return uint32_t(uint64_t(*fuzz_log_cursor(level))) & kMask; }
uint32_t count_of(uint32_t level) { return uint32_t(uint64_t(*fuzz_log_cursor(level)) >> 32); }

uint32_t ring_word(const uint8_t *ring, uint32_t at) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; i++) v |= uint32_t(ring[(at + i) & kMask]) << (8 * i);
    return v;
}

void ring_put(uint8_t *ring, uint32_t at, const uint8_t *src, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) ring[(at + i) & kMask] = src[i];
}

void ring_put_word(uint8_t *ring, uint32_t at, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    ring_put(ring, at, b, 4);
}

// Where the next forged trailer of each level goes, and its index: a chain
// that the reader's walk follows from the newest record backwards.
struct Chain {
    uint32_t at;
    uint32_t index;
};
Chain chains[kFuzzLogLevels];

void restart_chain(uint32_t level) {
    chains[level] = {(position_of(level) - kTrailer) & kMask, count_of(level) - 1};
}

// Is there a record in the ring that matches what the reader handed out?
bool ring_holds(uint32_t level, uint32_t index, uint32_t size, const uint32_t *tick, const int32_t *sec,
                const int32_t *nsec, const char *copied, uint32_t n) {
    const uint8_t *ring = fuzz_log_ring(level);
    for (uint32_t t = 0; t < kFuzzLogRingSize; t++) {
        if (ring_word(ring, t) != index || ring_word(ring, t + 4) != size) continue;
        if (tick && ring_word(ring, t + 8) != *tick) continue;
        if (sec && int32_t(ring_word(ring, t + 12)) != *sec) continue;
        if (nsec && int32_t(ring_word(ring, t + 16)) != *nsec) continue;
        bool same = true;
        uint32_t start = (t - size) & kMask;
        for (uint32_t i = 0; copied && i < n && same; i++) same = uint8_t(copied[i]) == ring[(start + i) & kMask];
        if (same) return true;
    }
    return false;
}

constexpr uint32_t kTickMark = 0x5EED0001u;
constexpr int32_t kSecMark = 0x5EED0002;
constexpr int32_t kNsecMark = 0x5EED0003;
constexpr uint8_t kDestMark = 0xC3;

void read_and_check(uint8_t level, uint32_t index, uint32_t capacity, bool null_dest, bool null_outputs) {
    char *dest = null_dest ? nullptr : static_cast<char *>(malloc(capacity ? capacity : 1));
    if (dest) memset(dest, kDestMark, capacity);
    uint32_t tick = kTickMark;
    int32_t sec = kSecMark, nsec = kNsecMark;
    uint32_t *tick_out = null_outputs ? nullptr : &tick;
    int32_t *sec_out = null_outputs ? nullptr : &sec;
    int32_t *nsec_out = null_outputs ? nullptr : &nsec;

    uint32_t size = GetLogMessage(level, index, dest, capacity, tick_out, sec_out, nsec_out);
    bool outputs_written = tick != kTickMark || sec != kSecMark || nsec != kNsecMark;
    uint32_t copied = size < capacity ? size : capacity;

    if (level >= kFuzzLogLevels) FUZZ_CHECK(size == 0 && !outputs_written);
    FUZZ_CHECK(size <= kMaxMessage);
    if (dest) {
        uint32_t untouched_from = size ? copied : 0;
        for (uint32_t i = untouched_from; i < capacity; i++) FUZZ_CHECK(uint8_t(dest[i]) == kDestMark);
    }
    if (size != 0 || outputs_written)
        FUZZ_CHECK(ring_holds(level, index, size, tick_out, sec_out, nsec_out, dest, copied));
    free(dest);
}

void write_and_check(uint8_t level, uint32_t size) {
    std::vector<char> text(size ? size : 1);
    for (uint32_t i = 0; i < size; i++) text[i] = char('a' + (i * 7 + size) % 26);
    uint32_t counts[kFuzzLogLevels];
    for (uint32_t l = 0; l < kFuzzLogLevels; l++) counts[l] = count_of(l);

    int stored = LogMessage(level, text.data(), size);

    uint8_t target = level;
    const char *expect = text.data();
    uint32_t expect_size = size;
    if (size > kMaxMessage) {
        FUZZ_CHECK(stored == 0);
        target = 0;  // the refusal takes the message's place
        expect = kTooBig;
        expect_size = sizeof kTooBig;
    } else if (level >= kFuzzLogLevels) {
        FUZZ_CHECK(stored == 0);
        for (uint32_t l = 0; l < kFuzzLogLevels; l++) FUZZ_CHECK(count_of(l) == counts[l]);
        return;
    } else {
        FUZZ_CHECK(stored == 1);
    }
    for (uint32_t l = 0; l < kFuzzLogLevels; l++) FUZZ_CHECK(count_of(l) == counts[l] + (l == target));
    restart_chain(target);
    // After 2^32 messages the cursor can come back to position 0 and count 0,
    // which reads as an empty level.
    if (*fuzz_log_cursor(target) == 0) return;

    std::vector<char> back(expect_size ? expect_size : 1);
    uint32_t tick = 0;
    int32_t sec = 0, nsec = 0;
    FUZZ_CHECK(GetLogMessage(target, counts[target], back.data(), expect_size, &tick, &sec, &nsec) == expect_size);
    FUZZ_CHECK(memcmp(back.data(), expect, expect_size) == 0);
    FUZZ_CHECK(tick == __tick);
    quendal_time now;
    PLC_GetTime(&now);
    FUZZ_CHECK(sec == now.sec && nsec == now.nsec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader in(data, size);
    for (uint32_t l = 0; l < kFuzzLogLevels; l++) {
        memset(fuzz_log_ring(l), 0, kFuzzLogRingSize);
        *fuzz_log_cursor(l) = int64_t(in.u64());
        restart_chain(l);
    }
    __tick = in.u32();

    for (int ops = 0; ops < kMaxOps && !in.empty(); ops++) {
        uint8_t op = in.u8();
        switch ((op & 0x0F) % 5) {
        case 0: {
            uint32_t level = in.u8() & 3;
            uint32_t at = in.u16() & kMask;
            std::vector<uint8_t> bytes = in.bytes(in.u8());
            ring_put(fuzz_log_ring(level), at, bytes.data(), uint32_t(bytes.size()));
            break;
        }
        case 1: {
            uint32_t level = in.u8() & 3;
            uint32_t perturb = in.u8();
            uint32_t msg_size = in.u16() | ((op & 0x80) ? 0xFFFF0000u : 0);
            uint32_t tick = in.u16();
            Chain &c = chains[level];
            uint8_t *ring = fuzz_log_ring(level);
            ring_put_word(ring, c.at, c.index ^ ((op & 0x40) ? perturb : 0));
            ring_put_word(ring, c.at + 4, msg_size);
            ring_put_word(ring, c.at + 8, tick);
            ring_put_word(ring, c.at + 12, 1700000000u + tick);
            ring_put_word(ring, c.at + 16, (tick % 1000) * 1000000u);
            c.at = (c.at - kTrailer - msg_size) & kMask;
            c.index--;
            break;
        }
        case 2: {
            uint8_t level = in.u8();
            if (!(op & 0x80)) level &= 3;
            uint32_t raw = in.u32();
            uint32_t index = (op & 0x40) ? raw : count_of(level & 3) - 1 - (raw & 0xFF);
            uint32_t capacity = in.u16() % 20000;
            read_and_check(level, index, capacity, op & 0x10, op & 0x20);
            break;
        }
        case 3: {
            uint8_t level = in.u8();
            if (!(op & 0x80)) level &= 3;
            uint32_t msg_size = in.u16();
            msg_size = (op & 0x40) ? kMaxMessage - 1 + msg_size % 3 : msg_size % 2048;
            write_and_check(level, msg_size);
            break;
        }
        default:
            ResetLogCount();
            for (uint32_t l = 0; l < kFuzzLogLevels; l++) {
                FUZZ_CHECK(GetLogCount(uint8_t(l)) == 0);
                uint32_t tick = kTickMark;
                int32_t sec = kSecMark, nsec = kNsecMark;
                char dest[16];
                FUZZ_CHECK(GetLogMessage(uint8_t(l), 0, dest, sizeof dest, &tick, &sec, &nsec) == 0);
                FUZZ_CHECK(tick == kTickMark && sec == kSecMark && nsec == kNsecMark);
                restart_chain(l);
            }
            break;
        }
    }
    return 0;
}
