// fuzz_input.h - reading a fuzzer's input as a stream of fields, and the
// matching writer that the seed generator uses to build well-formed inputs.
// A read past the end yields zeros, so every input, however short, is a
// complete description.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace fuzz {

class Reader {
public:
    Reader(const uint8_t *data, size_t size) : p_(data), n_(size) {}

    uint8_t u8() {
        if (n_ == 0) return 0;
        n_--;
        return *p_++;
    }
    // Little-endian; each part read in its own statement, so the order is fixed.
    uint16_t u16() {
        uint16_t lo = u8();
        return uint16_t(lo | u8() << 8);
    }
    uint32_t u32() {
        uint32_t lo = u16();
        return lo | uint32_t(u16()) << 16;
    }
    uint64_t u64() {
        uint64_t lo = u32();
        return lo | uint64_t(u32()) << 32;
    }
    // Up to k bytes: fewer when the input ends first.
    std::vector<uint8_t> bytes(size_t k) {
        if (k > n_) k = n_;
        std::vector<uint8_t> out(p_, p_ + k);
        p_ += k;
        n_ -= k;
        return out;
    }
    bool empty() const { return n_ == 0; }

private:
    const uint8_t *p_;
    size_t n_;
};

class Writer {
public:
    Writer &u8(uint8_t v) {
        out_.push_back(v);
        return *this;
    }
    Writer &u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
    Writer &u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
    Writer &u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
    Writer &bytes(const std::vector<uint8_t> &b) {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    Writer &text(const std::string &s) { return bytes(std::vector<uint8_t>(s.begin(), s.end())); }
    const std::vector<uint8_t> &data() const { return out_; }

private:
    std::vector<uint8_t> out_;
};

// The standard CRC-32 (reflected, polynomial 0xEDB88320), bit by bit: an
// oracle of its own, not the library's table.
inline uint32_t crc32(const uint8_t *p, size_t n, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

inline void le32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
}

// A broken promise: say which, and stop as a crash, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char *file, int line, const char *what) {
    fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    fflush(stderr);
    abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond) \
    do {                 \
        if (!(cond)) ::fuzz::fail(__FILE__, __LINE__, #cond); \
    } while (0)
