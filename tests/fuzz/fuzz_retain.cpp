// fuzz_retain.cpp - the retain store's check and restore on arbitrary file
// contents and PLC_ID texts.
//
// Each input describes a PLC_ID (or none), the retained pieces of a program
// (their sizes, as the debugger's rows would give them) and the contents of
// "retain_buffer_file" and "retain_buffer_file.bak" in a directory of the
// fuzzer's own.  The store then runs as a start does - InitRetain,
// CheckRetainBuffer, Remind for each retained piece - followed by one save
// and a second check, and CleanupRetain.  What must hold whatever the files:
//   - a file that is valid and well formed (its CRC, its hash, a size that
//     matches its counts) is accepted, the main file before the backup;
//   - a file that is accepted has a good CRC and this program's hash;
//   - every byte Remind hands back is the accepted file's own, from its
//     retained bytes - never the header, the CRC or beyond the end;
//   - a save writes exactly header, retained bytes and CRC, the file it
//     replaces is kept as the backup when it was the good one, and the next
//     check restores what was saved;
//   - with nothing retained no file is read, written or moved.
// The address sanitizer catches any read or write outside the buffers.
//
// Input layout (see fuzz_input.h; missing bytes read as 0):
//   u8 flags: 0x01 PLC_ID null, 0x02 main file exists, 0x04 backup exists,
//             0x08 main framed, 0x10 backup framed, 0x20 main gets a good CRC,
//             0x40 backup gets a good CRC, 0x80 the framed header's count is
//             off by the delta below
//   u8 id length, then that many bytes of PLC_ID text (cut at a zero byte)
//   u8 pieces (mod 17), then one u8 per piece: its size, {1,2,4,8,127}[b % 5]
//   u8 delta (signed) for the stored count
//   for the main file, then the backup: u16 length word, then content bytes.
//     Raw file: the content is the first (word % 1024) bytes.
//     Framed file: a u8 next, then this program's header (count, hash
//     length, hash; hash byte u8 % length xor u8 when the u8 is not 0, a
//     file of another program) and then the retained bytes: as many as the
//     stored count says when the word is even, else (word >> 1) % 1024.
//   Either kind is followed by the CRC-32 of all before it when its flag says so.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "quendal.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kResidue = 0x2144DF1C;
constexpr uint32_t kMaxFile = 1024;
const uint8_t kPieceSizes[] = {1, 2, 4, 8, 127};

// The program's retained size, as the debugger would report it.
uint32_t program_retained = 0;

std::string work_dir;

void remove_work_dir() {
    if (work_dir.empty()) return;
    remove((work_dir + "/" + rb_file).c_str());
    remove((work_dir + "/" + rb_file_bckp).c_str());
    rmdir(work_dir.c_str());
}

// What the fuzzer knows of one retain file on disk.
struct File {
    bool exists = false;
    Bytes bytes;
    dev_t dev = 0;
    ino_t ino = 0;

    uint32_t word(size_t at) const {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    }
    bool crc_good() const { return exists && fuzz::crc32(bytes.data(), bytes.size()) == kResidue; }
    // A good CRC and this program's hash: what the check is asked to find.
    bool valid() const {
        if (!crc_good() || bytes.size() < 8) return false;
        uint32_t n = word(4);
        if (n != retain_info.hash_length || bytes.size() < 8 + uint64_t(n)) return false;
        return n == 0 || memcmp(bytes.data() + 8, retain_info.hash_bytes, n) == 0;
    }
    // Valid, and exactly as long as its header says: header, data, CRC.
    bool well_formed() const {
        return valid() && bytes.size() == 8 + uint64_t(word(4)) + word(0) + 4;
    }
};

File read_file(const char *name) {
    File f;
    FILE *s = fopen(name, "rb");
    if (!s) return f;
    f.exists = true;
    uint8_t buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, s)) > 0) f.bytes.insert(f.bytes.end(), buf, buf + got);
    fclose(s);
    struct stat st;
    if (stat(name, &st) == 0) {
        f.dev = st.st_dev;
        f.ino = st.st_ino;
    }
    return f;
}

void write_file(const char *name, const std::optional<Bytes> &content) {
    if (!content) {
        remove(name);
        return;
    }
    FILE *s = fopen(name, "wb");
    FUZZ_CHECK(s != nullptr);
    if (!content->empty()) FUZZ_CHECK(fwrite(content->data(), 1, content->size(), s) == content->size());
    FUZZ_CHECK(fclose(s) == 0);
}

// The file the store left open for the restore: main, backup, or neither.
const File *open_file(const File &main_file, const File &backup) {
    if (!retain_buffer) return nullptr;
    struct stat st;
    FUZZ_CHECK(fstat(fileno(retain_buffer), &st) == 0);
    for (const File *f : {&main_file, &backup})
        if (f->exists && f->dev == st.st_dev && f->ino == st.st_ino) return f;
    FUZZ_CHECK(!"the restore stream is on neither retain file");
    return nullptr;
}

Bytes header_of_program(uint32_t stored_count) {
    Bytes out;
    fuzz::le32(out, stored_count);
    fuzz::le32(out, retain_info.hash_length);
    out.insert(out.end(), retain_info.hash_bytes, retain_info.hash_bytes + retain_info.hash_length);
    return out;
}

std::optional<Bytes> make_file(fuzz::Reader &in, bool exists, bool framed, bool good_crc,
                               uint32_t stored_count) {
    uint16_t word = in.u16();
    Bytes file;
    if (framed) {
        file = header_of_program(stored_count);
        // Another program's hash: one byte of it changed.
        uint8_t foreign = in.u8();
        if (foreign && retain_info.hash_length > 0) file[8 + foreign % retain_info.hash_length] ^= foreign;
        size_t data = (word & 1) == 0 ? stored_count : (word >> 1);
        if (data > kMaxFile) data = kMaxFile;
        Bytes body = in.bytes(data);
        body.resize(data, 0);
        file.insert(file.end(), body.begin(), body.end());
    } else {
        file = in.bytes(word % kMaxFile);
    }
    if (good_crc) fuzz::le32(file, fuzz::crc32(file.data(), file.size()));
    if (!exists) return std::nullopt;
    return file;
}

bool all_hex(char a, char b) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    return hex(a) && hex(b);
}

unsigned hex_value(char c) {
    if (c <= '9') return unsigned(c - '0');
    if (c <= 'F') return unsigned(c - 'A' + 10);
    return unsigned(c - 'a' + 10);
}

// What InitRetain made of the text: its length, offsets and header CRC, and
// every pair of two hexadecimal digits as its byte.
void check_identity(const char *id) {
    uint32_t n = id ? uint32_t(strlen(id) / 2) : 0;
    FUZZ_CHECK(retain_info.retained_bytes == program_retained);
    FUZZ_CHECK(retain_info.hash_length == n);
    FUZZ_CHECK(retain_info.data_offset == 8 + n);
    FUZZ_CHECK(n == 0 || retain_info.hash_bytes != nullptr);
    for (uint32_t i = 0; i < n; i++)
        if (all_hex(id[2 * i], id[2 * i + 1]))
            FUZZ_CHECK(retain_info.hash_bytes[i] == hex_value(id[2 * i]) * 16 + hex_value(id[2 * i + 1]));
    Bytes header = header_of_program(program_retained);
    FUZZ_CHECK(retain_info.header_checksum == fuzz::crc32(header.data(), header.size()));
}

// Reads every piece back as the restore does and checks each byte against
// the file the store opened.  Returns the bytes read, piece after piece.
void restore_and_check(const std::vector<uint32_t> &pieces, const File *from, const Bytes *expect) {
    uint32_t offset = 0;
    for (uint32_t count : pieces) {
        // Exactly count bytes, so that any write beyond them is caught.
        uint8_t *dest = static_cast<uint8_t *>(malloc(count));
        FUZZ_CHECK(dest != nullptr);
        memset(dest, 0xA5, count);
        int got = Remind(offset, count, dest);
        if (!from) {
            FUZZ_CHECK(got == 0);  // no stream, nothing read
        } else {
            uint64_t at = uint64_t(retain_info.data_offset) + offset;
            bool within = from->bytes.size() >= 4 && at + count <= from->bytes.size() - 4 &&
                          uint64_t(offset) + count <= from->word(0);
            if (got) {
                FUZZ_CHECK(within);
                FUZZ_CHECK(memcmp(dest, from->bytes.data() + at, count) == 0);
            } else {
                // A well-formed file gives back all the retained bytes it holds.
                FUZZ_CHECK(!(from->well_formed() && within));
            }
            if (expect) {
                FUZZ_CHECK(got == 1);
                FUZZ_CHECK(memcmp(dest, expect->data() + offset, count) == 0);
            }
        }
        free(dest);
        offset += count;
    }
    // A piece far beyond any file is refused.
    uint8_t far[16];
    FUZZ_CHECK(Remind(0xFFFFFFF0u, sizeof far, far) == 0);
}

}  // namespace

// The retain store asks the debugger's table for the retained size; here the
// input decides it.
uint32_t GetRetainSize(void) { return program_retained; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quendal-fuzz-retain-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        perror("fuzz_retain: work directory");
        abort();
    }
    work_dir = name.data();
    atexit(remove_work_dir);
    return 0;
}

namespace {

// The retain files have fixed relative names: each input runs in the work
// directory, and the fuzzer's own paths (corpus, artifacts) stay as given.
class InWorkDir {
public:
    InWorkDir() : back_(open(".", O_RDONLY | O_DIRECTORY)) {
        FUZZ_CHECK(back_ >= 0 && chdir(work_dir.c_str()) == 0);
    }
    ~InWorkDir() {
        FUZZ_CHECK(fchdir(back_) == 0);
        close(back_);
    }

private:
    int back_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    InWorkDir here;
    fuzz::Reader in(data, size);
    uint8_t flags = in.u8();
    Bytes id_bytes = in.bytes(in.u8());
    std::vector<uint32_t> pieces(in.u8() % 17);
    program_retained = 0;
    for (uint32_t &p : pieces) {
        p = kPieceSizes[in.u8() % 5];
        program_retained += p;
    }
    int8_t delta = int8_t(in.u8());

    // The text exactly as long as it is, so that reading past its zero is caught.
    char *id = nullptr;
    if (!(flags & 0x01)) {
        id = static_cast<char *>(malloc(id_bytes.size() + 1));
        FUZZ_CHECK(id != nullptr);
        if (!id_bytes.empty()) memcpy(id, id_bytes.data(), id_bytes.size());
        id[id_bytes.size()] = '\0';
    }
    PLC_ID = id;
    InitRetain();
    check_identity(id);

    uint32_t stored = program_retained + ((flags & 0x80) ? uint32_t(int32_t(delta)) : 0);
    write_file(rb_file, make_file(in, flags & 0x02, flags & 0x08, flags & 0x20, stored));
    write_file(rb_file_bckp, make_file(in, flags & 0x04, flags & 0x10, flags & 0x40, stored));
    File main_file = read_file(rb_file), backup = read_file(rb_file_bckp);

    int accepted = CheckRetainBuffer();
    const File *from = open_file(main_file, backup);
    if (program_retained == 0) {
        FUZZ_CHECK(accepted == 1 && from == nullptr);  // nothing to restore, no file opened
    } else if (main_file.well_formed()) {
        FUZZ_CHECK(accepted == 1 && from == &main_file);
    } else if (backup.well_formed()) {
        FUZZ_CHECK(accepted == 1 && from != nullptr);
    }
    if (accepted && from) FUZZ_CHECK(from->valid());
    if (!accepted) FUZZ_CHECK(from == nullptr);
    restore_and_check(pieces, from, nullptr);

    // One save, forced as in the last cycle before a stop, with bytes of the
    // fuzzer's choosing; then the check must find exactly them.
    Bytes saved;
    for (uint32_t i = 0; i < program_retained; i++) saved.push_back(uint8_t(i * 37 + size));
    PLC_shutdown = 1;
    InValidateRetainBuffer();
    uint32_t offset = 0;
    for (uint32_t count : pieces) {
        Retain(offset, count, saved.data() + offset);
        offset += count;
    }
    ValidateRetainBuffer();
    PLC_shutdown = 0;
    FUZZ_CHECK(retain_buffer == nullptr);
    File new_main = read_file(rb_file), new_backup = read_file(rb_file_bckp);
    if (program_retained == 0) {
        FUZZ_CHECK(new_main.exists == main_file.exists && new_main.bytes == main_file.bytes);
        FUZZ_CHECK(new_backup.exists == backup.exists && new_backup.bytes == backup.bytes);
    } else {
        Bytes expected = header_of_program(program_retained);
        expected.insert(expected.end(), saved.begin(), saved.end());
        fuzz::le32(expected, fuzz::crc32(expected.data(), expected.size()));
        FUZZ_CHECK(new_main.exists && new_main.bytes == expected);
        // The backup is the file the save replaced, or stays as it was; it is
        // the replaced one whenever that one was good.
        bool kept = new_backup.exists == backup.exists && new_backup.bytes == backup.bytes;
        bool moved = main_file.exists && new_backup.exists && new_backup.bytes == main_file.bytes;
        FUZZ_CHECK(kept || moved);
        if (from == &main_file) FUZZ_CHECK(moved);

        FUZZ_CHECK(CheckRetainBuffer() == 1);
        File reread = read_file(rb_file), reread_backup = read_file(rb_file_bckp);
        FUZZ_CHECK(open_file(reread, reread_backup) == &reread);
        restore_and_check(pieces, &reread, &saved);
        InValidateRetainBuffer();  // closes the restore stream; no save is due
        FUZZ_CHECK(retain_buffer == nullptr);
    }

    CleanupRetain();
    PLC_ID = nullptr;
    free(id);
    return 0;
}
