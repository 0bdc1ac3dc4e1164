// test_crash_retain.cpp - the retain files survive a kill at any moment.
//
// Chains of host processes (crash_host), each chain in a directory of its
// own and all chains at once: every process restores what the ones before it
// left, runs the program every millisecond with its inputs changing, and is
// killed with SIGKILL - mostly inside a save, soon after the save opened the
// main file, otherwise at a random moment.  From the processes' reports the
// test knows every save: the last one whose stream was closed, and a later one
// whose last bytes were on their way when the kill came.  Every restore must
// give the one or the other; the defaults only while no save has been closed.
//
// QUENDAL_CRASH_KILLS (default 300) sets the number of kills over all chains,
// QUENDAL_CRASH_SEED the seed of the kill plans (default: from the clock; the
// seed is printed either way, so a failing run can be repeated).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

uint64_t env_number(const char *name, uint64_t fallback) {
    const char *v = getenv(name);
    if (!v || !*v) return fallback;
    return strtoull(v, nullptr, 10);
}

std::string hex(const Bytes &b) {
    std::string s;
    char two[3];
    for (uint8_t v : b) {
        snprintf(two, sizeof two, "%02X", v);
        s += two;
    }
    return s;
}

std::optional<Bytes> from_hex(const std::string &s) {
    if (s.size() % 2) return std::nullopt;
    Bytes b;
    for (size_t i = 0; i < s.size(); i += 2) {
        char *end = nullptr;
        std::string two = s.substr(i, 2);
        unsigned long v = strtoul(two.c_str(), &end, 16);
        if (*end) return std::nullopt;
        b.push_back(uint8_t(v));
    }
    return b;
}

std::string show(const std::optional<Bytes> &b) { return b ? hex(*b) : std::string("none"); }

// How the kill of one process is timed.
enum class Plan {
    first_save,   // soon after the first save has opened the main file
    later_save,   // the same in the second or third save (a second or two in)
    any_moment,   // at a uniformly random moment of the first 1.5 s
    after_restore  // the last process of a chain: only its restore is wanted
};

struct Totals {
    uint64_t kills = 0;
    uint64_t kills_in_save = 0;         // between a save's open and its close
    uint64_t kills_before_seal = 0;     // ... before its last bytes were written
    uint64_t restores_checked = 0;
    uint64_t restores_from_backup = 0;  // the main file was refused
    uint64_t restores_of_sealed = 0;    // gave the save that was being closed
    uint64_t defaults = 0;              // while no save had been closed
    uint64_t saves_closed = 0;
    uint64_t failures = 0;

    void add(const Totals &o) {
        kills += o.kills;
        kills_in_save += o.kills_in_save;
        kills_before_seal += o.kills_before_seal;
        restores_checked += o.restores_checked;
        restores_from_backup += o.restores_from_backup;
        restores_of_sealed += o.restores_of_sealed;
        defaults += o.defaults;
        saves_closed += o.saves_closed;
        failures += o.failures;
    }
};

// What one chain knows of its files, from the reports of its processes.
struct Saves {
    std::optional<Bytes> closed;  // the last save whose stream was closed
    std::optional<Bytes> sealed;  // a later one whose last bytes went out
};

class Chain {
public:
    Chain(int index, uint64_t seed, int kills, fs::path dir)
        : index_(index), kills_(kills), dir_(std::move(dir)), rng_(seed) {
        char id[16];
        snprintf(id, sizeof id, "%08X", unsigned(rng_()));
        plc_id_ = id;
    }

    void run() {
        for (int round = 0; round <= kills_; round++) {
            Plan plan = round == kills_ ? Plan::after_restore : pick_plan();
            if (!run_process(round, plan)) break;
        }
    }

    const Totals &totals() const { return totals_; }
    const std::vector<std::string> &errors() const { return errors_; }

private:
    Plan pick_plan() {
        unsigned r = unsigned(rng_() % 100);
        if (r < 50) return Plan::first_save;
        if (r < 65) return Plan::later_save;
        return Plan::any_moment;
    }

    void fail(int round, const std::string &what) {
        totals_.failures++;
        if (errors_.size() < 5) {
            std::ostringstream s;
            s << "chain " << index_ << " round " << round << ": " << what << " (closed "
              << show(saves_.closed) << ", sealed " << show(saves_.sealed) << ")";
            errors_.push_back(s.str());
        }
    }

    // One process: started, watched through its reports, killed as planned,
    // and its restore checked against what the processes before it saved.
    bool run_process(int round, Plan plan) {
        // Reports on a pipe of their own; the host's standard error on another,
        // where nothing is expected (a sanitizer's report, a retain file that
        // could not be created).
        int fds[2], err[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return fail(round, "pipe failed"), false;
        if (pipe2(err, O_CLOEXEC) != 0) {
            close(fds[0]);
            close(fds[1]);
            return fail(round, "pipe failed"), false;
        }
        const int child_fd = 200 + index_;  // where the child finds the pipe
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], child_fd);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::string fd_arg = std::to_string(child_fd), dir_arg = dir_.string();
        std::string seed_arg = std::to_string(rng_() & 0xFFFFFFFF);
        std::string pause_arg = "300";
        char *args[] = {const_cast<char *>(CRASH_HOST), dir_arg.data(), plc_id_.data(), fd_arg.data(),
                        pause_arg.data(), seed_arg.data(), nullptr};
        pid_t pid = -1;
        int rc = posix_spawn(&pid, CRASH_HOST, &actions, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        close(err[1]);
        if (rc != 0) {
            close(fds[0]);
            close(err[0]);
            return fail(round, std::string("cannot start the host: ") + strerror(rc)), false;
        }
        reader_ = Reader{fds[0], err[0], {}, {}};
        process_ = Process{};
        round_ = round;

        const auto started = Clock::now();
        const auto limit = started + std::chrono::seconds(30);
        bool on_time = true;
        if (plan == Plan::first_save || plan == Plan::later_save) {
            int target = plan == Plan::first_save ? 1 : 2 + int(rng_() % 2);
            on_time = read_until(limit, [&] { return process_.saves_started >= target; });
            if (on_time) std::this_thread::sleep_for(std::chrono::microseconds(rng_() % 2500));
        } else if (plan == Plan::any_moment) {
            auto at = started + std::chrono::microseconds(rng_() % 1500000);
            read_until(at, [] { return false; });
        } else {
            on_time = read_until(limit, [&] { return process_.restored; });
        }
        kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        read_until(Clock::now() + std::chrono::seconds(10), [] { return false; });  // to the end
        close(reader_.fd);
        close(reader_.err_fd);

        if (!on_time) fail(round, "the host did not get as far as its kill plan needs");
        if (!reader_.err.empty()) fail(round, "the host wrote on standard error: " + reader_.err.substr(0, 2000));
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
            std::string why = WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                                                : "died of signal " + std::to_string(WTERMSIG(status));
            fail(round, "the host was not killed but " + why);
            return false;
        }
        if (plan != Plan::after_restore) {
            totals_.kills++;
            if (process_.in_save) totals_.kills_in_save++;
            if (process_.in_save && !process_.sealing) totals_.kills_before_seal++;
        }
        return true;
    }

    struct Reader {
        int fd = -1, err_fd = -1;
        std::string pending, err;
    };
    struct Process {
        bool restored = false;
        bool checked_backup = false;
        bool in_save = false;
        bool sealing = false;
        int saves_started = 0;
    };

    // Reads reports (and the host's standard error) until done() holds
    // (true) or the time is up (false); the end of both pipes counts as the
    // time being up.
    template <class Done>
    bool read_until(Clock::time_point until, Done done) {
        bool open[2] = {true, true};
        for (;;) {
            if (done()) return true;
            if (!open[0] && !open[1]) return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left < 0) return false;
            pollfd p[2] = {{open[0] ? reader_.fd : -1, POLLIN, 0}, {open[1] ? reader_.err_fd : -1, POLLIN, 0}};
            int n = poll(p, 2, int(std::min<long long>(left, 1000)) + 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) continue;
            for (int i = 0; i < 2; i++) {
                if (!p[i].revents) continue;
                char buffer[4096];
                ssize_t got = read(p[i].fd, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    open[i] = false;
                    continue;
                }
                if (i == 1) {
                    reader_.err.append(buffer, size_t(got));
                    continue;
                }
                reader_.pending.append(buffer, size_t(got));
                size_t end;
                while ((end = reader_.pending.find('\n')) != std::string::npos) {
                    std::string line = reader_.pending.substr(0, end);
                    reader_.pending.erase(0, end + 1);
                    on_report(line);
                }
            }
        }
    }

    void on_report(const std::string &line) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "restore") {
            int m0 = -1, m1 = -1;
            unsigned logged = 99;
            in >> m0 >> m1 >> logged;
            process_.restored = true;
            check_restore(Bytes{uint8_t(m0), uint8_t(m1)}, logged);
        } else if (word == "backup") {
            process_.checked_backup = true;
        } else if (word == "start") {
            process_.saves_started++;
            process_.in_save = true;
            process_.sealing = false;
        } else if (word == "sealing") {
            std::string h;
            in >> h;
            std::optional<Bytes> data = from_hex(h);
            if (!data || data->size() != 2) return fail(round_, "bad report: " + line);
            process_.sealing = true;
            saves_.sealed = data;
        } else if (word == "closed") {
            if (!process_.in_save || !process_.sealing) return fail(round_, "a save closed unsealed");
            process_.in_save = false;
            saves_.closed = saves_.sealed;
            saves_.sealed.reset();
            totals_.saves_closed++;
        } else {
            fail(round_, "host reports: " + line);
        }
    }

    void check_restore(const Bytes &got, unsigned logged) {
        totals_.restores_checked++;
        if (logged == 1) {
            // Defaults: right only while no save has been closed.  After a
            // loss the chain starts afresh, so each loss counts once.
            if (saves_.closed) fail(round_, "the defaults were used though a save had been closed");
            if (got != Bytes{0, 0}) fail(round_, "defaults logged, yet the memories are " + hex(got));
            if (!saves_.closed) totals_.defaults++;
            saves_.closed.reset();
        } else if (logged != 0) {
            fail(round_, "unexpected level-1 log count " + std::to_string(logged));
        } else if (saves_.closed && got == *saves_.closed) {
            if (process_.checked_backup) totals_.restores_from_backup++;
        } else if (saves_.sealed && got == *saves_.sealed) {
            // The save that was being closed had reached the disk whole.
            totals_.restores_of_sealed++;
            if (process_.checked_backup) totals_.restores_from_backup++;
            saves_.closed = saves_.sealed;
        } else {
            fail(round_, "restored " + hex(got) + ", which is neither the last closed save nor the one being closed");
            saves_.closed = got;
        }
        saves_.sealed.reset();
    }

    int index_;
    int kills_;
    fs::path dir_;
    std::mt19937_64 rng_;
    std::string plc_id_;
    Saves saves_;
    Reader reader_;
    Process process_;
    int round_ = 0;
    Totals totals_;
    std::vector<std::string> errors_;
};

TEST(CrashRetain, EveryRestoreAfterAKillGivesACompletedSave) {
    const uint64_t kills = env_number("QUENDAL_CRASH_KILLS", 300);
    const uint64_t seed = env_number("QUENDAL_CRASH_SEED", uint64_t(Clock::now().time_since_epoch().count()));
    ASSERT_GT(kills, 0u);
    // Chains long enough for kills to follow kills (about 15 each, at most
    // 10 chains).
    const int chains = int(std::clamp<uint64_t>(kills / 15, 1, 10));
    printf("crash test: %llu kills in %d chains, QUENDAL_CRASH_SEED=%llu\n", (unsigned long long)kills, chains,
           (unsigned long long)seed);
    fflush(stdout);

    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec) / ("quendal-crash-" + std::to_string(getpid()));
    ASSERT_TRUE(fs::create_directories(base, ec)) << ec.message();
    std::vector<std::unique_ptr<Chain>> runs;
    for (int c = 0; c < chains; c++) {
        fs::path dir = base / std::to_string(c);
        ASSERT_TRUE(fs::create_directory(dir, ec)) << ec.message();
        int share = int(kills / chains + (uint64_t(c) < kills % chains ? 1 : 0));
        runs.push_back(std::make_unique<Chain>(c, seed + 0x9E3779B97F4A7C15ull * uint64_t(c + 1), share, dir));
    }
    std::vector<std::thread> threads;
    for (auto &r : runs) threads.emplace_back([&r] { r->run(); });
    for (auto &t : threads) t.join();

    Totals all;
    for (auto &r : runs) {
        all.add(r->totals());
        for (const std::string &e : r->errors()) ADD_FAILURE() << e;
    }
    printf("kills %llu: inside a save %llu (before its last bytes %llu); restores checked %llu: from the "
           "backup %llu, of the save being closed %llu, defaults before any closed save %llu; saves closed "
           "%llu; failures %llu\n",
           (unsigned long long)all.kills, (unsigned long long)all.kills_in_save,
           (unsigned long long)all.kills_before_seal, (unsigned long long)all.restores_checked,
           (unsigned long long)all.restores_from_backup, (unsigned long long)all.restores_of_sealed,
           (unsigned long long)all.defaults, (unsigned long long)all.saves_closed,
           (unsigned long long)all.failures);
    EXPECT_EQ(all.failures, 0u) << "QUENDAL_CRASH_SEED=" << seed;
    EXPECT_EQ(all.kills, kills);
    // The run must have done what it is for: saves were closed and kills cut
    // some of them short.
    EXPECT_GT(all.saves_closed, 0u);
    if (kills >= 20) {
        EXPECT_GT(all.kills_before_seal, 0u);
    }
    fs::remove_all(base, ec);
}

}  // namespace
