// temp_dir.h - a fresh, empty working directory for one test.
//
// The library writes its retain files into the current directory and CTest
// runs test programs in parallel, so a test that starts the library first
// moves into a directory of its own:
//
//     TempDir dir("system_frame");   // made and entered
//     ...                            // retain files land in dir.path()
//                                    // left and removed at scope end
//
// or, for a whole test program, enter_fresh_temp_dir("system_frame") once.
// Works on Linux and on Windows (also under wine).
#pragma once

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

// Makes a new empty directory under the system's temporary directory, named
// after tag, and makes it the current directory.  Returns its path, or an
// empty path (with a test failure recorded) when that could not be done.
inline std::filesystem::path enter_fresh_temp_dir(const std::string &tag) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) {
        ADD_FAILURE() << "no temporary directory: " << ec.message();
        return {};
    }
    std::mt19937_64 rng(std::random_device{}() ^
                        uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100; attempt++) {
        fs::path dir = base / ("quendal-" + tag + "-" + std::to_string(rng() % 1000000000000ull));
        if (!fs::create_directory(dir, ec)) continue;  // exists already, or failed: next name
        fs::current_path(dir, ec);
        if (ec) {
            ADD_FAILURE() << "cannot enter " << dir.string() << ": " << ec.message();
            return {};
        }
        return dir;
    }
    ADD_FAILURE() << "cannot make a temporary directory under " << base.string();
    return {};
}

// Enters a fresh temporary directory for its lifetime; on destruction goes
// back to the directory it came from and removes the one it made.
class TempDir {
public:
    explicit TempDir(const std::string &tag) {
        std::error_code ec;
        previous_ = std::filesystem::current_path(ec);
        path_ = enter_fresh_temp_dir(tag);
    }
    ~TempDir() {
        std::error_code ec;
        if (!previous_.empty()) std::filesystem::current_path(previous_, ec);
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    bool ok() const { return !path_.empty(); }

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};
