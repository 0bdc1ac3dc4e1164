// test_retain.cpp - the retain store on its own: CRC-32, the file it writes,
// the choice of main file or backup, refused files, the save throttle and a
// file that cannot be created.  The number of retained bytes is the test's.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "quendal.h"
#include "tests/support/fake_platform.h"
#include "tests/support/temp_dir.h"

// The size of the retained data is the test's.
static uint32_t retained_bytes_of_program = 2;
uint32_t GetRetainSize(void) { return retained_bytes_of_program; }

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr uint32_t kResidue = 0x2144DF1C;

uint32_t zlib_crc(const Bytes &b) { return uint32_t(crc32(0, b.data(), uInt(b.size()))); }

void append_u32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}

// The bytes followed by their CRC-32, little-endian: what a sealed file holds.
Bytes sealed(Bytes b) {
    append_u32(b, zlib_crc(b));
    return b;
}

// A file's contents: header, hash, retained bytes, then the CRC.
Bytes retain_file(uint32_t stored_count, uint32_t hash_length, const Bytes &hash, const Bytes &data) {
    Bytes b;
    append_u32(b, stored_count);
    append_u32(b, hash_length);
    b.insert(b.end(), hash.begin(), hash.end());
    b.insert(b.end(), data.begin(), data.end());
    return sealed(b);
}

Bytes read_file(const char *name) {
    std::ifstream f(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const char *name, const Bytes &b) {
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

class RetainStore : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>("unit_retain");
        ASSERT_TRUE(dir_->ok());
        PLC_ID = nullptr;
        PLC_shutdown = 0;
        retained_bytes_of_program = 2;
        fake::advance_clock_ms(10000);  // well past any earlier save decision
        InitRetain();
    }
    void TearDown() override {
        close_stream();
        CleanupRetain();
        PLC_ID = nullptr;
        dir_.reset();
    }

    static void close_stream() {
        if (retain_buffer) fclose(retain_buffer);
        retain_buffer = nullptr;
    }

    // A new program identity: the store is set up again as at a start.
    static void restart_with(const char *id) {
        close_stream();
        CleanupRetain();
        PLC_ID = const_cast<char *>(id);
        InitRetain();
    }

    // One save, a byte per piece as the traversal hands them over.
    static void save(Bytes data) {
        fake::advance_clock_ms(2000);
        InValidateRetainBuffer();
        ASSERT_NE(retain_buffer, nullptr);
        for (uint32_t i = 0; i < data.size(); i++) Retain(i, 1, &data[i]);
        ValidateRetainBuffer();
        EXPECT_EQ(retain_buffer, nullptr);
    }

    // A save that a crash cuts short after the given number of pieces: what
    // was written so far reaches the file, the seal never does.
    static void save_cut_short(Bytes data, size_t pieces) {
        fake::advance_clock_ms(2000);
        InValidateRetainBuffer();
        ASSERT_NE(retain_buffer, nullptr);
        for (uint32_t i = 0; i < pieces; i++) Retain(i, 1, &data[i]);
        close_stream();
    }

    // The check at start, then the retained bytes read back; bytes that could
    // not be read keep the marker 0xEE.
    static int restore(Bytes &out) {
        out.assign(retained_bytes_of_program, 0xEE);
        int ok = CheckRetainBuffer();
        if (ok)
            for (uint32_t i = 0; i < out.size(); i++) Remind(i, 1, &out[i]);
        close_stream();
        return ok;
    }

    std::unique_ptr<TempDir> dir_;
};

TEST(Crc32, MatchesZlibAndContinuesOverPieces) {
    Bytes random(1000);
    uint32_t x = 12345;
    for (auto &b : random) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
    const std::vector<Bytes> inputs = {
        {}, {0x00}, {0xFF}, Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, random};
    for (const Bytes &in : inputs) {
        SCOPED_TRACE(in.size());
        EXPECT_EQ(GenerateCRC32Sum(in.data(), uint32_t(in.size()), 0), zlib_crc(in));
        for (size_t cut : {size_t(0), in.size() / 3, in.size()}) {
            uint32_t head = GenerateCRC32Sum(in.data(), uint32_t(cut), 0);
            EXPECT_EQ(GenerateCRC32Sum(in.data() + cut, uint32_t(in.size() - cut), head), zlib_crc(in));
        }
        Bytes s = sealed(in);
        EXPECT_EQ(GenerateCRC32Sum(s.data(), uint32_t(s.size()), 0), kResidue);
    }
    const char check[] = "123456789";
    EXPECT_EQ(GenerateCRC32Sum(check, 9, 0), 0xCBF43926u);
    // Four zero bytes are a sealed empty text, so they pass the CRC test.
    const Bytes zeros(4, 0);
    EXPECT_EQ(GenerateCRC32Sum(zeros.data(), 4, 0), kResidue);
    EXPECT_EQ(GenerateCRC32Sum(nullptr, 5, 0x1234), 0x1234u);  // no bytes: nothing added
}

TEST_F(RetainStore, WritesHeaderHashRetainedBytesAndCrc) {
    struct Case {
        const char *id;
        Bytes hash;
    };
    const Case cases[] = {
        {"0A1B2C", {0x0A, 0x1B, 0x2C}},
        {"ff", {0xFF}},
        {nullptr, {}},
        {"", {}},
        {"ABC", {0xAB}},  // an odd last digit is ignored
        {"0AZZ", {0x0A, 0x00}},  // a pair that does not convert stays 0
        {"DEADBEEF00112233445566778899AABBCCDDEEFF", {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                                                       0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id ? c.id : "(null)");
        restart_with(c.id);
        uint32_t n = uint32_t(c.hash.size());
        EXPECT_EQ(retain_info.retained_bytes, 2u);
        EXPECT_EQ(retain_info.hash_length, n);
        EXPECT_EQ(retain_info.data_offset, 8 + n);
        ASSERT_TRUE(n == 0 || retain_info.hash_bytes != nullptr);
        EXPECT_EQ(Bytes(retain_info.hash_bytes, retain_info.hash_bytes + n), c.hash);
        Bytes header = retain_file(2, n, c.hash, {});
        header.resize(8 + n);
        EXPECT_EQ(retain_info.header_checksum, zlib_crc(header));

        save({0x01, 0x00});
        Bytes file = read_file(rb_file);
        EXPECT_EQ(file, retain_file(2, n, c.hash, {0x01, 0x00}));
        EXPECT_EQ(file.size(), n + 14);
    }
}

TEST_F(RetainStore, RestoresTheMainFileAndKeepsThePreviousAsBackup) {
    restart_with("C0FFEE");
    save({1, 0});
    save({0, 1});
    EXPECT_EQ(read_file(rb_file_bckp), retain_file(2, 3, {0xC0, 0xFF, 0xEE}, {1, 0}));
    Bytes got;
    EXPECT_EQ(restore(got), 1);
    EXPECT_EQ(got, (Bytes{0, 1}));
}

TEST_F(RetainStore, EachSaveReplacesTheBackupButNeverLosesTheLastGoodCopy) {
    restart_with("C0FFEE");
    save({1, 0});
    save({0, 1});
    save({1, 1});  // the backup is replaced, also where rename does not replace
    EXPECT_EQ(read_file(rb_file_bckp), retain_file(2, 3, {0xC0, 0xFF, 0xEE}, {0, 1}));
    fs::remove(rb_file);  // nothing to move: the backup stays as it is
    save({0, 0});
    EXPECT_EQ(read_file(rb_file_bckp), retain_file(2, 3, {0xC0, 0xFF, 0xEE}, {0, 1}));
    EXPECT_EQ(read_file(rb_file), retain_file(2, 3, {0xC0, 0xFF, 0xEE}, {0, 0}));
}

TEST_F(RetainStore, DamagedMainFileRestoresFromTheBackup) {
    restart_with("C0FFEE");
    save({1, 0});
    save({0, 1});
    const Bytes good = read_file(rb_file);
    // Every single changed byte, a cut-short file and a missing one.
    std::vector<Bytes> damaged;
    for (size_t i = 0; i < good.size(); i++) {
        Bytes b = good;
        b[i] ^= 0x10;
        damaged.push_back(b);
    }
    damaged.push_back(Bytes(good.begin(), good.begin() + 9));
    for (const Bytes &b : damaged) {
        SCOPED_TRACE(testing::PrintToString(b));
        write_file(rb_file, b);
        Bytes got;
        EXPECT_EQ(restore(got), 1);
        EXPECT_EQ(got, (Bytes{1, 0}));
    }
    fs::remove(rb_file);
    Bytes got;
    EXPECT_EQ(restore(got), 1);
    EXPECT_EQ(got, (Bytes{1, 0}));

    // With the backup damaged too there is nothing to restore.
    write_file(rb_file_bckp, Bytes{1, 2, 3});
    EXPECT_EQ(restore(got), 0);
    EXPECT_EQ(retain_buffer, nullptr);
    EXPECT_EQ(got, (Bytes{0xEE, 0xEE}));
}

TEST_F(RetainStore, SavesCutShortAfterARestoreFromTheBackupNeverReplaceIt) {
    const Bytes hash{0xC0, 0xFF, 0xEE};
    const Bytes good = retain_file(2, 3, hash, {1, 0});
    struct Main {
        const char *what;
        bool present;
        Bytes file;
    };
    const Main mains[] = {
        {"cut after its header", true, Bytes(good.begin(), good.begin() + 11)},
        {"cut before its seal", true, Bytes(good.begin(), good.end() - 4)},
        {"empty", true, {}},
        {"missing", false, {}},
        {"of another program", true, retain_file(2, 3, {0xC0, 0xFF, 0xEF}, {1, 1})},
    };
    for (const Main &m : mains) {
        for (size_t pieces : {size_t(0), size_t(1), size_t(2)}) {
            SCOPED_TRACE(std::string(m.what) + ", save cut after " + std::to_string(pieces) + " pieces");
            restart_with("C0FFEE");
            write_file(rb_file_bckp, good);
            fs::remove(rb_file);
            if (m.present) write_file(rb_file, m.file);
            Bytes got;
            ASSERT_EQ(restore(got), 1);  // the start finds the backup
            ASSERT_EQ(got, (Bytes{1, 0}));

            // Two runs in a row, each killed in its first save.
            for (int run = 0; run < 2; run++) {
                restart_with("C0FFEE");
                ASSERT_EQ(restore(got), 1);
                save_cut_short({0, 1}, pieces);
                restart_with("C0FFEE");
                EXPECT_EQ(restore(got), 1);
                EXPECT_EQ(got, (Bytes{1, 0}));
                EXPECT_EQ(read_file(rb_file_bckp), good);
            }

            // A save that completes is whole: the next one moves it aside, and
            // a crash in that one restores it.
            restart_with("C0FFEE");
            ASSERT_EQ(restore(got), 1);
            save({1, 1});
            save_cut_short({0, 0}, pieces);
            restart_with("C0FFEE");
            EXPECT_EQ(restore(got), 1);
            EXPECT_EQ(got, (Bytes{1, 1}));
        }
    }
}

#if !defined(_WIN32)
TEST_F(RetainStore, SaveWhoseWritesFailIsNotWhole) {
    restart_with("C0FFEE");
    const Bytes good = retain_file(2, 3, {0xC0, 0xFF, 0xEE}, {1, 0});
    write_file(rb_file_bckp, good);
    Bytes got;
    ASSERT_EQ(restore(got), 1);
    // Every write to the main file now fails (a full disk).
    fs::create_symlink("/dev/full", rb_file);
    save({0, 1});
    // So the next save must not move it over the backup.
    fake::advance_clock_ms(2000);
    InValidateRetainBuffer();
    ASSERT_FALSE(fs::is_symlink(rb_file_bckp));
    EXPECT_EQ(read_file(rb_file_bckp), good);
    close_stream();
    fs::remove(rb_file);
}
#endif

TEST_F(RetainStore, FileOfAnotherProgramIsRefused) {
    restart_with("AABB");
    save({1, 1});
    save({1, 1});
    for (const char *other : {"AABC", "AABBCC", "AA", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(other ? other : "(null)");
        restart_with(other);
        Bytes got;
        EXPECT_EQ(restore(got), 0);
        EXPECT_EQ(got, (Bytes{0xEE, 0xEE}));
    }
    restart_with("aabb");  // the same digits in lower case are the same hash
    Bytes got;
    EXPECT_EQ(restore(got), 1);
    EXPECT_EQ(got, (Bytes{1, 1}));
}

TEST_F(RetainStore, FilesTooShortOrTooLongForTheirCountsAreRefused) {
    struct Case {
        const char *what;
        const char *id;
        Bytes file;
    };
    const Case cases[] = {
        {"four zero bytes", nullptr, Bytes(4, 0)},
        {"header cut after the count", nullptr, sealed({2, 0, 0, 0})},
        {"header without retained bytes", nullptr, retain_file(2, 0, {}, {})},
        {"one retained byte of two", nullptr, retain_file(2, 0, {}, {7})},
        {"hash bytes missing", "AABB", retain_file(2, 2, {}, {})},
        {"hash cut short", "AABB", retain_file(2, 2, {0xAA}, {})},
        {"huge hash length", nullptr, retain_file(2, 0xFFFFFFFF, {}, {1, 1})},
        {"huge retained count", nullptr, retain_file(0xFFFFFFF0, 0, {}, {1, 1})},
        {"a byte more than its counts", nullptr, retain_file(2, 0, {}, {1, 1, 1})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        restart_with(c.id);
        write_file(rb_file, c.file);
        fs::remove(rb_file_bckp);
        // Each passes the CRC test ...
        FILE *f = fopen(rb_file, "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(CheckFileCRC(f), 1);
        fclose(f);
        // ... and is refused all the same; nothing is read back.
        Bytes got;
        EXPECT_EQ(restore(got), 0);
        EXPECT_EQ(retain_buffer, nullptr);
        EXPECT_EQ(got, (Bytes{0xEE, 0xEE}));
    }
}

TEST_F(RetainStore, StoredCountOfAnotherSizeRestoresOnlyWhatTheFileHolds) {
    write_file(rb_file, retain_file(1, 0, {}, {1}));
    Bytes got;
    EXPECT_EQ(restore(got), 1);           // passes the check
    EXPECT_EQ(got, (Bytes{1, 0xEE}));     // the second byte was never saved

    write_file(rb_file, retain_file(3, 0, {}, {1, 0, 1}));
    EXPECT_EQ(restore(got), 1);
    EXPECT_EQ(got, (Bytes{1, 0}));
}

TEST_F(RetainStore, NothingRetainedTouchesNoFile) {
    retained_bytes_of_program = 0;
    restart_with("AABB");
    write_file(rb_file, Bytes{9, 9, 9});
    EXPECT_EQ(CheckRetainBuffer(), 1);
    EXPECT_EQ(retain_buffer, nullptr);
    fs::remove(rb_file);

    PLC_shutdown = 1;
    EXPECT_EQ(RetainSaveNeeded(), 0);
    InValidateRetainBuffer();
    EXPECT_EQ(retain_buffer, nullptr);
    ValidateRetainBuffer();
    EXPECT_TRUE(fs::is_empty(fs::current_path()));
}

TEST_F(RetainStore, SavesStrictlyAfterOneSecondOrAtStop) {
    ASSERT_EQ(RetainSaveNeeded(), 1);  // the reference decision
    struct Step {
        int64_t advance_ms;
        int32_t shutdown;
        int expected;
    };
    const Step steps[] = {
        {999, 0, 0},    // 0.999 s
        {1, 0, 0},      // exactly 1.000 s: not more than a second
        {1, 0, 1},      // 1.001 s: saves, and counts from here
        {500, 0, 0},
        {-5500, 0, 0},  // the clock set back
        {0, 1, 1},      // the last cycle saves whatever the time
        {100, 0, 0},    // counted from that save
        {1001, 0, 1},
    };
    int i = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(i++);
        fake::advance_clock_ms(s.advance_ms);
        PLC_shutdown = s.shutdown;
        EXPECT_EQ(RetainSaveNeeded(), s.expected);
    }
    PLC_shutdown = 0;
}

TEST_F(RetainStore, RestoreStreamIsClosedByTheFirstCycle) {
    save({1, 1});
    const Bytes before = read_file(rb_file);
    ASSERT_EQ(CheckRetainBuffer(), 1);
    ASSERT_NE(retain_buffer, nullptr);
    InValidateRetainBuffer();  // within the second: closes, saves nothing
    EXPECT_EQ(retain_buffer, nullptr);
    ValidateRetainBuffer();
    EXPECT_EQ(read_file(rb_file), before);
}

TEST_F(RetainStore, FileThatCannotBeCreatedIsReportedAndNothingIsSaved) {
    // A directory cannot be moved over a file, nor opened as a stream.
    fs::create_directory(rb_file);
    write_file(rb_file_bckp, Bytes{5});
    fake::advance_clock_ms(2000);
    testing::internal::CaptureStderr();
    InValidateRetainBuffer();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create retain file : retain_buffer_file\n");
    EXPECT_EQ(retain_buffer, nullptr);
    uint8_t v = 1;
    Retain(0, 1, &v);
    ValidateRetainBuffer();
    EXPECT_EQ(retain_crc, retain_info.header_checksum);  // set before the open; Retain added nothing
    EXPECT_TRUE(fs::is_directory(rb_file));
    EXPECT_EQ(read_file(rb_file_bckp), Bytes{5});
}

TEST_F(RetainStore, CallsWithoutAStreamOrDataDoNothing) {
    EXPECT_EQ(retain_buffer, nullptr);
    uint8_t v = 0x5A;
    EXPECT_EQ(Remind(0, 1, &v), 0);
    EXPECT_EQ(v, 0x5A);
    EXPECT_EQ(CheckFileCRC(nullptr), 0);
    EXPECT_EQ(CheckFilehash(), 0);
    EXPECT_EQ(CheckRetainFile(nullptr), 0);

    save({1, 1});
    ASSERT_EQ(CheckRetainBuffer(), 1);
    EXPECT_EQ(Remind(0, 1, nullptr), 0);
    EXPECT_EQ(Remind(1, 2, &v), 0);  // beyond the two bytes the file holds
    EXPECT_EQ(v, 0x5A);
    close_stream();

    fake::advance_clock_ms(2000);
    InValidateRetainBuffer();
    ASSERT_NE(retain_buffer, nullptr);
    uint32_t crc = retain_crc;
    Retain(0, 2, nullptr);
    EXPECT_EQ(retain_crc, crc);
    EXPECT_EQ(Remind(0, 1, &v), 0);  // the stream is being written, not read
    uint8_t data[2] = {1, 0};
    Retain(0, 2, data);
    ValidateRetainBuffer();
    Bytes got;
    EXPECT_EQ(restore(got), 1);
    EXPECT_EQ(got, (Bytes{1, 0}));
}

}  // namespace
