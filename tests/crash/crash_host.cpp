// crash_host.cpp - the host that the crash test kills: it loads the built
// library, reports what the start restored, runs the program every
// millisecond while it flips the two input words at random (so the retained
// edge memories change all the time), and reports every retain save.
//
//     crash_host <directory> <PLC_ID> <report fd> <pause per piece, us> <seed>
//
// The saves are seen from inside: this program defines fopen, fseek, fwrite
// and fclose, which the loaded library then calls in place of the C
// library's, and passes each call on to the real one.  Reports are single
// lines written with one write() each to the report descriptor:
//
//     restore <M0> <M1> <defaults logged>   after the start, before any cycle
//     backup                                the check went on to the backup
//     start                                 a save opens the main file
//     sealing <hex retained bytes>          the save's last bytes are written
//     closed                                the save's stream is closed
//
// Each write to the file being saved pauses a little first, which widens the
// window in which a kill cuts a save short.
#include <dlfcn.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include "quendal.h"

namespace {

int report_fd = -1;
unsigned piece_pause_us = 0;

void report(const char *format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0 || report_fd < 0) return;
    if (n > int(sizeof line) - 2) n = int(sizeof line) - 2;
    line[n++] = '\n';
    ssize_t ignored = write(report_fd, line, size_t(n));
    (void)ignored;
}

template <class F>
F real(const char *name) {
    static_assert(sizeof(F) == sizeof(void *));
    void *p = dlsym(RTLD_NEXT, name);
    if (!p) abort();
    return reinterpret_cast<F>(p);
}

// The file being saved, as its writes lay it out.
std::atomic<FILE *> save_stream{nullptr};
uint8_t image[4096];
size_t image_pos = 0, image_len = 0;
bool sealing_reported = false;

uint32_t image_u32(size_t at) {
    return uint32_t(image[at]) | uint32_t(image[at + 1]) << 8 | uint32_t(image[at + 2]) << 16 |
           uint32_t(image[at + 3]) << 24;
}

// The whole file's size once its header is written: header, hash, retained
// bytes and CRC; 0 before that.
size_t expected_size() {
    if (image_len < 8) return 0;
    return size_t(8) + image_u32(4) + image_u32(0) + 4;
}

bool is_name(const char *path, const char *name) { return path && strcmp(path, name) == 0; }

// Whether f is the stream of the save under way.
bool is_save(FILE *f) {
    FILE *s = save_stream;
    return s != nullptr && f == s;
}

}  // namespace

// Visible to the loaded library although this build hides symbols by default.
#define INTERPOSED __attribute__((visibility("default")))

extern "C" {

INTERPOSED FILE *fopen(const char *path, const char *mode) {
    static auto real_fopen = real<FILE *(*)(const char *, const char *)>("fopen");
    bool save = is_name(path, "retain_buffer_file") && mode && strcmp(mode, "wb+") == 0;
    if (save) report("start");
    if (is_name(path, "retain_buffer_file.bak") && mode && strcmp(mode, "rb") == 0) report("backup");
    FILE *f = real_fopen(path, mode);
    if (save && f) {
        image_pos = image_len = 0;
        sealing_reported = false;
        save_stream = f;
    }
    return f;
}

INTERPOSED int fseek(FILE *f, long offset, int whence) {
    static auto real_fseek = real<int (*)(FILE *, long, int)>("fseek");
    if (is_save(f)) {
        long base = whence == SEEK_SET ? 0 : whence == SEEK_END ? long(image_len) : long(image_pos);
        long to = base + offset;
        if (to >= 0 && size_t(to) <= sizeof image) image_pos = size_t(to);
    }
    return real_fseek(f, offset, whence);
}

INTERPOSED size_t fwrite(const void *data, size_t size, size_t count, FILE *f) {
    static auto real_fwrite = real<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
    if (is_save(f)) {
        size_t bytes = size * count;
        if (image_pos + bytes <= sizeof image) {
            memcpy(image + image_pos, data, bytes);
            image_pos += bytes;
            if (image_pos > image_len) image_len = image_pos;
        }
        // Before the piece that completes the file goes out, tell what the
        // file holds: from now on it may be whole on disk.
        size_t full = expected_size();
        if (!sealing_reported && full != 0 && image_len >= full && full <= sizeof image) {
            char hex[2 * 64 + 1] = "";
            size_t hash = image_u32(4), retained = image_u32(0);
            for (size_t i = 0; i < retained && i < 64; i++)
                snprintf(hex + 2 * i, 3, "%02X", image[8 + hash + i]);
            report("sealing %s", hex);
            sealing_reported = true;
        }
        if (piece_pause_us) usleep(piece_pause_us);
    }
    return real_fwrite(data, size, count, f);
}

INTERPOSED int fclose(FILE *f) {
    static auto real_fclose = real<int (*)(FILE *)>("fclose");
    bool save = is_save(f);
    if (save) save_stream = nullptr;
    int result = real_fclose(f);
    if (save) report("closed");
    return result;
}

}  // extern "C"

int main(int argc, char **argv) {
    if (argc != 6) return 2;
    // Never outlive the test that started this process.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    report_fd = atoi(argv[3]);
    piece_pause_us = unsigned(atoi(argv[4]));
    std::mt19937 rng(unsigned(strtoul(argv[5], nullptr, 10)));
    if (chdir(argv[1]) != 0) return 3;

    void *lib = dlopen(QUENDAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        report("error %s", dlerror());
        return 4;
    }
    auto sym = [&](const char *name) {
        void *p = dlsym(lib, name);
        if (!p) {
            report("error missing %s", name);
            exit(5);
        }
        return p;
    };
    auto start = reinterpret_cast<decltype(&startPLC)>(sym("startPLC"));
    auto set_timer = reinterpret_cast<decltype(&PLC_SetTimer)>(sym("PLC_SetTimer"));
    auto log_count = reinterpret_cast<decltype(&GetLogCount)>(sym("GetLogCount"));
    auto force = reinterpret_cast<decltype(&RegisterDebugVariable)>(sym("RegisterDebugVariable"));
    auto plc_id = static_cast<char **>(sym("PLC_ID"));
    auto ticktime = static_cast<uint64_t *>(sym("common_ticktime__"));
    auto program = static_cast<QUENDAL *>(sym("RES0__INSTANCE0"));

    // A first period of a minute: the restored memories are read before any
    // cycle can change them; then the timer is re-armed to 1 ms.
    *plc_id = argv[2];
    *ticktime = 60000000000ull;
    if (start(0, nullptr) != 0) {
        report("error startPLC");
        return 6;
    }
    report("restore %d %d %u", int(program->F_TRIG0.M.value), int(program->F_TRIG1.M.value),
           unsigned(log_count(1)));
    *ticktime = 1000000;
    set_timer(1000000, 1000000);

    // IN_2 is row 4, IN_1 row 5; their falls and rises set the memories.
    const IEC_WORD levels[2] = {100, 40000};
    for (int round = 0; round < 60000; round++) {
        IEC_WORD in1 = levels[rng() & 1], in2 = levels[rng() & 1];
        force(5, &in1);
        force(4, &in2);
        usleep(500 + rng() % 2500);
    }
    report("error not killed");
    return 7;
}
