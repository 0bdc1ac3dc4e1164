// retain.cpp - the retain store: the file that keeps retained variables
// across restarts.
//
// A file is a little-endian header (retained byte count, hash length, the
// program hash parsed from PLC_ID), the retained bytes and a trailing CRC-32
// of everything before it.  At start the main file, or else its backup, is
// checked and left open for the restore; during operation a fresh main file
// is written at most once a second, and always in the last cycle before a
// stop, while the previous one, when it is known to be whole, waits under the
// backup name.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quendal.h"

RetainInfo retain_info = {0, 0, nullptr, 0, 0};
FILE *retain_buffer = nullptr;
uint32_t retain_crc = 0;
const char rb_file[] = "retain_buffer_file";
const char rb_file_bckp[] = "retain_buffer_file.bak";

namespace {

// What the CRC of a whole file comes to when it ends with its own CRC-32.
constexpr uint32_t kCrcResidue = 0x2144DF1C;
constexpr uint32_t kHeaderWords = 8;  // retained byte count, hash length
constexpr uint32_t kCrcBytes = 4;

struct Crc32Table {
    uint32_t entry[256];
};

// The reflected CRC-32 of IEEE 802.3 (polynomial 0xEDB88320), one entry per
// byte value: the register after eight shift steps.
constexpr Crc32Table make_crc32_table() {
    Crc32Table t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i;
        for (int k = 0; k < 8; k++) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        t.entry[i] = r;
    }
    return t;
}
constexpr Crc32Table crc32_table = make_crc32_table();

// Time of the last save decision; zero at load, so the first call saves.
quendal_time last_save = {0, 0};

// Retained bytes the open restore stream really holds (the count stored in
// its header once the file has been checked); 0 while no checked stream is
// open.  Remind reads nothing beyond it.
uint32_t restorable_bytes = 0;

// Whether the file under the main name is known to be whole: accepted by the
// check at start, or sealed by this run's last save.  Only such a file is
// moved to the backup name before a save.  A main file cut short by a crash
// stays where it is and is simply rewritten, so that the backup, which the
// start restored from, is never replaced by it.
bool main_file_good = false;

void put_u32(FILE *f, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    fwrite(b, 1, sizeof b, f);
}

bool get_u32(FILE *f, uint32_t *v) {
    uint8_t b[4];
    if (fread(b, 1, sizeof b, f) != sizeof b) return false;
    *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

uint32_t crc_u32(uint32_t v, uint32_t crc) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return GenerateCRC32Sum(b, sizeof b, crc);
}

void close_stream() {
    if (retain_buffer) fclose(retain_buffer);
    retain_buffer = nullptr;
    restorable_bytes = 0;
}

}  // namespace

uint32_t GenerateCRC32Sum(const void *data, uint32_t length, uint32_t initial) {
    if (!data) return initial;  // no bytes to add
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t r = ~initial;
    for (uint32_t i = 0; i < length; i++) r = crc32_table.entry[(r ^ p[i]) & 0xFF] ^ (r >> 8);
    return ~r;
}

void InitRetain(void) {
    retain_info.retained_bytes = GetRetainSize();
    const char *id = PLC_ID;
    uint32_t n = id ? uint32_t(strlen(id) / 2) : 0;  // an odd last digit is ignored
    uint8_t *hash = static_cast<uint8_t *>(malloc(n));
    if (!hash) n = 0;  // no memory for the hash: the program goes without one
    for (uint32_t i = 0; i < n; i++) {
        unsigned int byte = 0;  // a pair that does not convert stays 0
        sscanf(id + 2 * i, "%02X", &byte);
        hash[i] = uint8_t(byte);
    }
    retain_info.hash_bytes = hash;
    retain_info.hash_length = n;
    retain_info.data_offset = kHeaderWords + n;
    uint32_t crc = crc_u32(retain_info.retained_bytes, 0);
    crc = crc_u32(n, crc);
    retain_info.header_checksum = GenerateCRC32Sum(hash, n, crc);
}

int CheckRetainBuffer(void) {
    retain_buffer = nullptr;
    restorable_bytes = 0;
    main_file_good = false;
    if (retain_info.retained_bytes == 0) return 1;
    if (CheckRetainFile(rb_file)) {
        main_file_good = true;
        return 1;
    }
    return CheckRetainFile(rb_file_bckp);
}

int CheckRetainFile(const char *path) {
    if (!path) return 0;
    retain_buffer = fopen(path, "rb");
    restorable_bytes = 0;
    if (!retain_buffer) return 0;
    if (CheckFileCRC(retain_buffer) && CheckFilehash()) return 1;
    close_stream();
    return 0;
}

int CheckFileCRC(FILE *stream) {
    if (!stream) return 0;
    uint32_t crc = 0;
    uint8_t b;
    while (fread(&b, 1, 1, stream) == 1) crc = GenerateCRC32Sum(&b, 1, crc);
    // A read error is not the end of the file: such a file is not trusted.
    if (ferror(stream)) return 0;
    return crc == kCrcResidue;
}

int CheckFilehash(void) {
    FILE *f = retain_buffer;
    restorable_bytes = 0;
    if (!f) return 0;
    rewind(f);
    uint32_t stored_bytes, stored_length;
    if (!get_u32(f, &stored_bytes) || !get_u32(f, &stored_length)) return 0;
    // A file that passes the CRC test may still be too short (or too long) for
    // the counts it carries; only a file of exactly header, hash, retained
    // bytes and CRC is trusted, so no count ever leads a read past its end.
    if (fseek(f, 0, SEEK_END) != 0) return 0;
    long size = ftell(f);
    uint64_t expected = uint64_t(kHeaderWords) + stored_length + stored_bytes + kCrcBytes;
    if (size < 0 || uint64_t(size) != expected) return 0;
    if (stored_length != retain_info.hash_length) return 0;
    if (stored_length > 0) {
        if (!retain_info.hash_bytes || fseek(f, kHeaderWords, SEEK_SET) != 0) return 0;
        for (uint32_t i = 0; i < stored_length; i++) {
            uint8_t b;
            if (fread(&b, 1, 1, f) != 1 || b != retain_info.hash_bytes[i]) return 0;
        }
    }
    restorable_bytes = stored_bytes;
    return 1;
}

int Remind(uint32_t offset, uint32_t count, void *data) {
    // Only what the checked file holds is read back: a piece beyond its stored
    // retained bytes is refused and its destination left as it is.
    if (!retain_buffer || !data) return 0;
    if (uint64_t(offset) + count > restorable_bytes) return 0;
    if (fseek(retain_buffer, long(retain_info.data_offset) + long(offset), SEEK_SET) != 0) return 0;
    return fread(data, 1, count, retain_buffer) == count;
}

int RetainSaveNeeded(void) {
    if (retain_info.retained_bytes == 0) return 0;
    quendal_time now;
    PLC_GetTime(&now);
    // Differences wrap rather than overflow; the normalisation puts s and ns
    // on the same side of zero.
    int32_t s = int32_t(uint32_t(now.sec) - uint32_t(last_save.sec));
    int32_t ns = int32_t(uint32_t(now.nsec) - uint32_t(last_save.nsec));
    if (ns < -1000000000 || (s > 0 && ns < 0)) {
        s -= 1;
        ns += 1000000000;
    }
    if (ns > 1000000000 || (s < 0 && ns > 0)) {
        s += 1;
        ns -= 1000000000;
    }
    double elapsed = double(s) + double(ns) * 1e-9;
    if (elapsed > 1.0 || ForceSaveRetainReq() != 0) {
        last_save = now;
        return 1;
    }
    return 0;
}

// Keeps the previous file under the backup name while the new one is
// written; called only for a main file known to be whole.  Where rename does
// not replace an existing file (Windows), the old backup is removed and the
// move tried again - but only when there is a main file to move, so that the
// last good copy is never the one removed.
static void move_to_backup() {
    errno = 0;
    if (rename(rb_file, rb_file_bckp) == 0) return;
    if (errno != EEXIST && errno != EACCES) return;  // not a backup in the way
    FILE *main_file = fopen(rb_file, "rb");
    if (!main_file) return;
    fclose(main_file);
    remove(rb_file_bckp);
    rename(rb_file, rb_file_bckp);
}

void InValidateRetainBuffer(void) {
    close_stream();  // the restore stream, if the start left one open
    if (!RetainSaveNeeded()) return;
    if (main_file_good) move_to_backup();
    main_file_good = false;  // from here on the main name holds no whole file
    retain_crc = retain_info.header_checksum;
    retain_buffer = fopen(rb_file, "wb+");
    if (!retain_buffer) {
        fprintf(stderr, "Failed to create retain file : %s\n", rb_file);
        return;
    }
    put_u32(retain_buffer, retain_info.retained_bytes);
    put_u32(retain_buffer, retain_info.hash_length);
    if (retain_info.hash_length > 0 && retain_info.hash_bytes)
        fwrite(retain_info.hash_bytes, 1, retain_info.hash_length, retain_buffer);
}

void Retain(uint32_t offset, uint32_t count, void *data) {
    // Nothing to do without a file being written, or without bytes to write.
    if (!retain_buffer || !data) return;
    retain_crc = GenerateCRC32Sum(data, count, retain_crc);
    fseek(retain_buffer, long(retain_info.data_offset) + long(offset), SEEK_SET);
    fwrite(data, 1, count, retain_buffer);
}

void ValidateRetainBuffer(void) {
    if (!retain_buffer) return;
    fseek(retain_buffer, 0, SEEK_END);
    put_u32(retain_buffer, retain_crc);
    // Whole only when no write, the flush or the close failed; otherwise the
    // next save leaves the backup alone.
    bool whole = !ferror(retain_buffer) && fflush(retain_buffer) == 0;
    whole = fclose(retain_buffer) == 0 && whole;
    retain_buffer = nullptr;
    restorable_bytes = 0;
    main_file_good = whole;
}

void CleanupRetain(void) {
    free(retain_info.hash_bytes);
    retain_info.hash_bytes = nullptr;
}
