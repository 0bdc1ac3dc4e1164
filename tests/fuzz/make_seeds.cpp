// make_seeds.cpp - writes the seed corpora of the fuzz targets:
//     fuzz_seeds DIR      ->  DIR/retain/*, DIR/log/*
// A handful of inputs in each target's layout (see the comments at the top of
// fuzz_retain.cpp and fuzz_log.cpp) that reach past the CRC and along the
// trailer chain, from which the fuzzer mutates.
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/fuzz/fuzz_input.h"

namespace {

using fuzz::Writer;

bool save(const std::string &path, const Writer &w) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        return false;
    }
    const auto &d = w.data();
    bool ok = fwrite(d.data(), 1, d.size(), f) == d.size();
    return fclose(f) == 0 && ok;
}

// ---- retain: flags, id, pieces, delta, then main and backup ----
enum : uint8_t {
    kIdNull = 0x01,
    kMain = 0x02,
    kBackup = 0x04,
    kMainFramed = 0x08,
    kBackupFramed = 0x10,
    kMainCrc = 0x20,
    kBackupCrc = 0x40,
    kCountOff = 0x80,
};
// Piece selectors: index into {1, 2, 4, 8, 127}.
constexpr uint8_t kBool = 0, kWord = 1, kDint = 2, kTime = 3, kString = 4;

Writer retain_seed(uint8_t flags, const std::string &id, const std::vector<uint8_t> &pieces, int8_t delta) {
    Writer w;
    w.u8(flags).u8(uint8_t(id.size())).text(id).u8(uint8_t(pieces.size()));
    for (uint8_t p : pieces) w.u8(p);
    w.u8(uint8_t(delta));
    return w;
}

// A framed file whose data is as long as its stored count says; with a
// foreign byte, of another program.
void framed(Writer &w, const std::vector<uint8_t> &data, uint8_t foreign = 0) {
    w.u16(0).u8(foreign).bytes(data);
}
void raw(Writer &w, const std::vector<uint8_t> &bytes) { w.u16(uint16_t(bytes.size())).bytes(bytes); }

// ---- log: cursors, tick, then operations ----
enum : uint8_t { kPatch = 0, kTrailer = 1, kRead = 2, kWrite = 3, kReset = 4 };

uint64_t cursor(uint32_t position, uint32_t count) { return uint64_t(count) << 32 | position; }

Writer log_seed(const uint64_t (&cursors)[4], uint32_t tick) {
    Writer w;
    for (uint64_t c : cursors) w.u64(c);
    w.u32(tick);
    return w;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    mkdir(dir.c_str(), 0777);
    mkdir((dir + "/retain").c_str(), 0777);
    mkdir((dir + "/log").c_str(), 0777);
    bool ok = true;
    auto put = [&](const std::string &name, const Writer &w) { ok = save(dir + "/" + name, w) && ok; };

    // Both files good: the main one is restored.
    Writer r1 = retain_seed(kMain | kBackup | kMainFramed | kBackupFramed | kMainCrc | kBackupCrc,
                            "0123ABCD", {kBool, kBool}, 0);
    framed(r1, {1, 0});
    framed(r1, {0, 1});
    put("retain/both_good", r1);
    // A damaged main file: the backup is restored.
    Writer r2 = retain_seed(kMain | kBackup | kBackupFramed | kBackupCrc, "0123ABCD", {kBool, kBool}, 0);
    raw(r2, {2, 0, 0, 0, 4, 0, 0, 0, 1, 0x23, 0xAB, 0xCD, 1, 1, 9, 9, 9, 9});
    framed(r2, {1, 1});
    put("retain/main_damaged", r2);
    // No PLC_ID, a STRING and a DINT retained, the main file alone.
    Writer r3 = retain_seed(kIdNull | kMain | kMainFramed | kMainCrc, "", {kString, kDint}, 0);
    framed(r3, std::vector<uint8_t>(131, 0x41));
    raw(r3, {});
    put("retain/no_id_string", r3);
    // An odd-length PLC_ID and a stored count one short of the program's.
    Writer r4 = retain_seed(kMain | kMainFramed | kMainCrc | kCountOff, "ABC", {kWord, kTime, kBool}, -1);
    framed(r4, std::vector<uint8_t>(10, 7));
    raw(r4, {});
    put("retain/odd_id_short_count", r4);
    // PLC_ID texts that are not pairs of hexadecimal digits.
    Writer r5 = retain_seed(kMain | kMainFramed | kMainCrc, "ZZ G1 -1 0x", {kBool}, 0);
    framed(r5, {1});
    raw(r5, {});
    put("retain/non_hex_id", r5);
    // The main file of another program, the backup of this one.
    Writer r8 = retain_seed(kMain | kBackup | kMainFramed | kBackupFramed | kMainCrc | kBackupCrc,
                            "0123ABCD", {kBool, kBool}, 0);
    framed(r8, {1, 0}, 0x21);
    framed(r8, {0, 1});
    put("retain/main_of_another_program", r8);
    // A good CRC over a header that claims more than the file holds.
    Writer r6 = retain_seed(kMain | kMainCrc, "00", {kBool, kBool}, 0);
    raw(r6, {0xFF, 0xFF, 0xFF, 0x7F, 1, 0, 0, 0, 0});
    raw(r6, {});
    put("retain/count_beyond_file", r6);
    // Nothing retained: no file is touched.
    Writer r7 = retain_seed(kMain | kMainFramed | kMainCrc, "0A1B", {}, 0);
    framed(r7, {});
    raw(r7, {});
    put("retain/nothing_retained", r7);

    // Writes on empty rings, read back, then a reset.
    Writer l1 = log_seed({0, 0, 0, 0}, 5);
    l1.u8(kWrite).u8(1).u16(10).u8(kWrite).u8(2).u16(100);
    l1.u8(kRead).u8(1).u32(0).u16(64).u8(kRead).u8(2).u32(0).u16(50).u8(kReset);
    put("log/write_read_reset", l1);
    // A chain of forged trailers from a cursor near the ring's end, walked deep.
    Writer l2 = log_seed({0, 0, cursor(16380, 1000), 0}, 9);
    for (uint16_t s : {30, 0, 16300, 5}) l2.u8(kTrailer).u8(2).u8(0).u16(s).u16(s);
    for (uint32_t back = 0; back < 5; back++) l2.u8(kRead).u8(2).u32(back).u16(16384);
    put("log/forged_chain", l2);
    // Messages of the largest sizes, and a level without a ring.
    Writer l3 = log_seed({cursor(16000, 7), 0, 0, cursor(1, 0xFFFFFFFF)}, 1);
    l3.u8(kWrite | 0x40).u8(0).u16(0).u8(kWrite | 0x40).u8(3).u16(1).u8(kWrite | 0x40).u8(3).u16(2);
    l3.u8(kWrite | 0x80).u8(7).u16(12).u8(kRead | 0x80).u8(200).u32(0).u16(8);
    l3.u8(kRead | 0x40).u8(0).u32(7).u16(100);
    put("log/largest_and_no_ring", l3);
    // Raw bytes over a trailer, an impossible size, null destinations.
    Writer l4 = log_seed({0, cursor(40, 2), 0, 0}, 3);
    l4.u8(kTrailer).u8(1).u8(0).u16(0).u16(1).u8(kTrailer | 0x80).u8(1).u8(0).u16(0xFF00).u16(2);
    l4.u8(kRead | 0x10).u8(1).u32(0).u16(10).u8(kRead | 0x20).u8(1).u32(1).u16(10);
    l4.u8(kPatch).u8(1).u16(16382).u8(6).bytes({1, 0, 0, 0, 0, 0});
    l4.u8(kRead).u8(1).u32(1).u16(4);
    put("log/patches_and_nulls", l4);

    return ok ? 0 : 1;
}
