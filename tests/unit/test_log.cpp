// test_log.cpp - the log rings and the LOGGER block: records and trailers
// round the ring end, the size limit and its refusal message, short copies,
// overwritten and forged records, levels without a ring, the block's edge
// rule, and writers racing a reader.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quendal.h"
#include "tests/support/fake_platform.h"

namespace {

constexpr uint32_t kRing = 16384;
constexpr uint32_t kMaxMessage = 16363;
constexpr int32_t kSec = 1700000123;
constexpr uint16_t kMs = 456;
constexpr uint32_t kUntouched = 0xA5A5A5A5u;
constexpr char kGuard = '\x5A';
const std::string kTooBig("Logging error : message too big", 32);  // with its zero byte

// n bytes that differ from one seed to the next and from one offset to the next.
std::string pattern(size_t n, char base) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char(base + i % 26);
    return s;
}

int append(uint8_t level, const std::string &text) {
    return LogMessage(level, text.data(), uint32_t(text.size()));
}

// The 20 trailer bytes as the ring stores them.
std::string trailer(uint32_t index, uint32_t size, uint32_t tick, int32_t sec, int32_t nsec) {
    uint32_t words[5] = {index, size, tick, uint32_t(sec), uint32_t(nsec)};
    return std::string(reinterpret_cast<const char *>(words), sizeof(words));
}

// What GetLogMessage left in the caller's buffer (with 16 guard bytes after
// dest_size) and in the three outputs.
struct Got {
    uint32_t result;
    std::string dest;
    uint32_t tick;
    int32_t sec;
    int32_t nsec;

    std::string copied(size_t n) const { return dest.substr(0, n); }
    bool untouched_from(size_t from) const {
        return dest.find_first_not_of(kGuard, from) == std::string::npos;
    }
    bool outputs_untouched() const {
        return tick == kUntouched && uint32_t(sec) == kUntouched && uint32_t(nsec) == kUntouched;
    }
    bool all_untouched() const { return outputs_untouched() && untouched_from(0); }
};

Got get(uint8_t level, uint32_t index, uint32_t dest_size = kRing) {
    Got g{0, std::string(size_t(dest_size) + 16, kGuard), kUntouched, int32_t(kUntouched),
          int32_t(kUntouched)};
    g.result = GetLogMessage(level, index, g.dest.data(), dest_size, &g.tick, &g.sec, &g.nsec);
    return g;
}

uint32_t counts_sum() {
    uint32_t sum = 0;
    for (uint8_t level = 0; level < 4; level++) sum += GetLogCount(level);
    return sum;
}

class Log : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLogCount();
        __tick = 0;
        fake::set_clock(kSec, kMs);
    }
};

TEST_F(Log, EmptyLevelsReadAsEmpty) {
    for (uint8_t level = 0; level < 4; level++) {
        SCOPED_TRACE(int(level));
        EXPECT_EQ(GetLogCount(level), 0u);
        for (uint32_t index : {0u, 1u, 0xFFFFFFFFu}) {
            Got g = get(level, index);
            EXPECT_EQ(g.result, 0u);
            EXPECT_TRUE(g.all_untouched());
        }
    }
}

TEST_F(Log, MessagesReadBackWithTheirTickAndStamp) {
    __tick = 41;
    ASSERT_EQ(append(2, "first"), 1);
    __tick = 42;
    fake::advance_clock_ms(5);
    ASSERT_EQ(append(2, "second message"), 1);
    EXPECT_EQ(GetLogCount(2), 2u);
    EXPECT_EQ(GetLogCount(1), 0u);

    Got newest = get(2, 1);
    EXPECT_EQ(newest.result, 14u);
    EXPECT_EQ(newest.copied(14), "second message");
    EXPECT_TRUE(newest.untouched_from(14));  // no terminating zero added
    EXPECT_EQ(newest.tick, 42u);
    EXPECT_EQ(newest.sec, kSec);
    EXPECT_EQ(newest.nsec, 461000000);

    Got older = get(2, 0);
    EXPECT_EQ(older.result, 5u);
    EXPECT_EQ(older.copied(5), "first");
    EXPECT_EQ(older.tick, 41u);
    EXPECT_EQ(older.nsec, 456000000);

    for (uint32_t index : {2u, 3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(index);
        Got g = get(2, index);
        EXPECT_EQ(g.result, 0u);
        EXPECT_TRUE(g.all_untouched());
    }
}

// A filler record from position 0, then the message right after it.  Where
// the message's record runs past the ring end, its last bytes land on the
// filler's first ones, which the filler's read-back then shows.
TEST_F(Log, RecordsStraddlingTheRingEndReadBackIntact) {
    struct Case {
        const char *name;
        uint32_t filler;
        uint32_t message;
    };
    const Case cases[] = {
        {"message bytes wrap", 16363, 30},        // 1 byte at the end, 29 at 0
        {"trailer bytes wrap", 16300, 50},        // 14 trailer bytes at the end, 6 at 0
        {"trailer begins at 0", 16300, 64},
        {"record ends at the ring end", 16300, 44},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetLogCount();
        __tick = 7;
        std::string filler = pattern(c.filler, 'a');
        std::string message = pattern(c.message, 'A');
        ASSERT_EQ(append(1, filler), 1);
        ASSERT_EQ(append(1, message), 1);

        Got m = get(1, 1);
        EXPECT_EQ(m.result, c.message);
        EXPECT_EQ(m.copied(c.message), message);
        EXPECT_EQ(m.tick, 7u);

        uint32_t end = c.filler + 20 + c.message + 20;
        size_t wrapped = end > kRing ? end - kRing : 0;
        std::string record = message + trailer(1, c.message, 7, kSec, kMs * 1000000);
        std::string expected = record.substr(record.size() - wrapped) + filler.substr(wrapped);
        Got f = get(1, 0);
        EXPECT_EQ(f.result, c.filler);
        EXPECT_EQ(f.copied(c.filler), expected);
    }
}

TEST_F(Log, LongestMessageIsAcceptedAndOneMoreIsRefused) {
    std::string longest = pattern(kMaxMessage, 'a');
    ASSERT_EQ(append(2, longest), 1);
    Got g = get(2, 0);
    EXPECT_EQ(g.result, kMaxMessage);
    EXPECT_EQ(g.copied(kMaxMessage), longest);

    std::string too_long = pattern(kMaxMessage + 1, 'b');
    struct Case {
        uint8_t level;
        const char *text;
        uint32_t size;
    };
    const Case cases[] = {
        {2, too_long.data(), kMaxMessage + 1},
        {0, too_long.data(), kMaxMessage + 1},
        {3, nullptr, 0xFFFFFFFFu},  // the text is never read
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.level));
        uint32_t level_before = GetLogCount(c.level);
        uint32_t zero_before = GetLogCount(0);
        EXPECT_EQ(LogMessage(c.level, c.text, c.size), 0);
        EXPECT_EQ(GetLogCount(0), zero_before + 1);
        if (c.level != 0) {
            EXPECT_EQ(GetLogCount(c.level), level_before);
        }
        Got refusal = get(0, zero_before);
        EXPECT_EQ(refusal.result, 32u);
        EXPECT_EQ(refusal.copied(32), kTooBig);
    }
    EXPECT_EQ(GetLogCount(2), 1u);
}

TEST_F(Log, EmptyMessageFillsTheOutputsButCopiesNothing) {
    __tick = 9;
    EXPECT_EQ(LogMessage(3, "ignored", 0), 1);
    EXPECT_EQ(LogMessage(3, nullptr, 0), 1);
    EXPECT_EQ(GetLogCount(3), 2u);
    for (uint32_t index : {0u, 1u}) {
        Got g = get(3, index);
        EXPECT_EQ(g.result, 0u);
        EXPECT_TRUE(g.untouched_from(0));
        EXPECT_EQ(g.tick, 9u);
        EXPECT_EQ(g.sec, kSec);
        EXPECT_EQ(g.nsec, 456000000);
    }
}

TEST_F(Log, CopyIsCutToTheCallersCapacity) {
    __tick = 3;
    ASSERT_EQ(append(0, "0123456789"), 1);
    for (uint32_t dest_size : {0u, 1u, 9u, 10u, 11u}) {
        SCOPED_TRACE(dest_size);
        Got g = get(0, 0, dest_size);
        EXPECT_EQ(g.result, 10u);  // the full size tells the caller it was cut
        size_t n = std::min<size_t>(dest_size, 10);
        EXPECT_EQ(g.copied(n), std::string("0123456789").substr(0, n));
        EXPECT_TRUE(g.untouched_from(n));
        EXPECT_EQ(g.tick, 3u);
    }
}

TEST_F(Log, NullPointersAreSkipped) {
    __tick = 5;
    ASSERT_EQ(append(1, "0123456789"), 1);

    uint32_t tick = kUntouched;
    int32_t sec = 0, nsec = 0;
    EXPECT_EQ(GetLogMessage(1, 0, nullptr, 100, &tick, &sec, &nsec), 10u);
    EXPECT_EQ(tick, 5u);
    EXPECT_EQ(sec, kSec);

    char dest[16] = {};
    EXPECT_EQ(GetLogMessage(1, 0, dest, sizeof(dest), nullptr, nullptr, nullptr), 10u);
    EXPECT_EQ(std::string(dest, 10), "0123456789");

    // A null text with bytes to read is refused and stores nothing anywhere.
    uint32_t before = counts_sum();
    EXPECT_EQ(LogMessage(1, nullptr, 5), 0);
    EXPECT_EQ(counts_sum(), before);
}

// 600 records of 60 bytes (36000 in all) at one level.  Record j's trailer
// survives only while the 599 - j newer records leave it alone: 327 to 599
// read back, 326 and older are gone, and all 600 stay counted.
TEST_F(Log, OldestMessagesAreOverwrittenButStillCounted) {
    auto text = [](uint32_t j) {
        char head[16];
        snprintf(head, sizeof(head), "message %05u ", j);
        return std::string(head) + pattern(40 - strlen(head), char('a' + j % 7));
    };
    for (uint32_t j = 0; j < 600; j++) ASSERT_EQ(append(3, text(j)), 1);
    EXPECT_EQ(GetLogCount(3), 600u);

    for (uint32_t j : {599u, 450u, 327u}) {
        SCOPED_TRACE(j);
        Got g = get(3, j);
        EXPECT_EQ(g.result, 40u);
        EXPECT_EQ(g.copied(40), text(j));
    }
    for (uint32_t j : {326u, 100u, 0u}) {
        SCOPED_TRACE(j);
        Got g = get(3, j);
        EXPECT_EQ(g.result, 0u);
        EXPECT_TRUE(g.all_untouched());
    }
}

TEST_F(Log, ResetEmptiesEveryLevelAndStartsAgainAtPositionZero) {
    for (uint8_t level = 0; level < 4; level++)
        for (int i = 0; i < 3; i++) ASSERT_EQ(append(level, "seven b"), 1);
    ResetLogCount();
    for (uint8_t level = 0; level < 4; level++) {
        SCOPED_TRACE(int(level));
        EXPECT_EQ(GetLogCount(level), 0u);
        for (uint32_t index : {0u, 2u}) EXPECT_TRUE(get(level, index).all_untouched());
    }

    // The filler's first bytes show the wrapped message only if the filler
    // began at position 0.
    std::string filler = pattern(kMaxMessage, 'a');
    std::string message = pattern(30, 'A');
    ASSERT_EQ(append(1, filler), 1);
    ASSERT_EQ(append(1, message), 1);
    EXPECT_EQ(get(1, 1).copied(30), message);
    Got f = get(1, 0);
    EXPECT_EQ(f.result, kMaxMessage);
    EXPECT_EQ(f.copied(29), message.substr(1));
    EXPECT_EQ(f.dest.substr(49, kMaxMessage - 49), filler.substr(49));
}

TEST_F(Log, LevelsWithoutARingStoreAndFindNothing) {
    for (uint8_t level = 0; level < 4; level++) ASSERT_EQ(append(level, "here"), 1);
    for (int level : {4, 5, 128, 255}) {
        SCOPED_TRACE(level);
        EXPECT_EQ(append(uint8_t(level), "abc"), 0);
        EXPECT_EQ(counts_sum(), 4u);
        EXPECT_EQ(GetLogCount(uint8_t(level)), 0u);
        Got g = get(uint8_t(level), 0);
        EXPECT_EQ(g.result, 0u);
        EXPECT_TRUE(g.all_untouched());
    }
    // A message too big is refused as such whatever its level.
    EXPECT_EQ(LogMessage(7, nullptr, kMaxMessage + 1), 0);
    EXPECT_EQ(GetLogCount(0), 2u);
    EXPECT_EQ(get(0, 1).copied(32), kTooBig);
}

// Trailers are untrusted: message bytes can hold anything, including what
// looks like a trailer.  This builds a ring in which the walk steps into the
// bytes of a newer message:
//   records of 8192 bytes until position 0 comes round again (index 999 last);
//   A: 20 bytes at 0, trailer at 20 (index 1000);
//   B: 0 bytes, trailer at 40 (index 1001);
//   C: 16324 bytes from 60 to the ring end, trailer wrapped to 0 (index 1002).
// Walking back from C, B and A, the walk expects index 999 at position 16364,
// which now holds C's bytes 16304 onward - forged trailers, chained 20 bytes
// apart downwards.
class ForgedLog : public Log {
protected:
    static constexpr uint32_t kAfterA = 999;

    void build(const std::vector<std::string> &forged) {
        for (int i = 0; i < 1000; i++) ASSERT_EQ(append(2, pattern(8172, 'a')), 1);
        std::string c(16324, '\0');
        for (size_t j = 0; j < forged.size(); j++) c.replace(16304 - 20 * j, 20, forged[j]);
        ASSERT_EQ(append(2, pattern(20, 'A')), 1);
        ASSERT_EQ(append(2, ""), 1);
        ASSERT_EQ(append(2, c), 1);
        ASSERT_EQ(GetLogCount(2), 1003u);
        // The layout is as drawn: A's bytes now hold C's wrapped trailer.
        Got a = get(2, 1000);
        ASSERT_EQ(a.result, 20u);
        ASSERT_EQ(a.copied(20), trailer(1002, 16324, 0, kSec, kMs * 1000000));
    }
};

TEST_F(ForgedLog, ImpossibleSizeIsNotFound) {
    build({trailer(kAfterA, 0xFFFFFF00u, 1, 2, 3)});
    for (uint32_t index : {kAfterA, 5u}) {
        SCOPED_TRACE(index);
        Got g = get(2, index);
        EXPECT_EQ(g.result, 0u);
        EXPECT_TRUE(g.all_untouched());
    }
}

// The walk expects 999 where it finds 5: a trailer off the chain is stale,
// even when it carries the index asked for.
TEST_F(ForgedLog, TrailerOffTheChainIsNotFound) {
    build({trailer(5, 10, 1, 2, 3)});
    Got g = get(2, 5);
    EXPECT_EQ(g.result, 0u);
    EXPECT_TRUE(g.all_untouched());
}

TEST_F(ForgedLog, LargestSizeCopiesOnlyWhatTheCallerHasRoomFor) {
    build({trailer(kAfterA, kMaxMessage, 77, 2, 3)});
    Got g = get(2, kAfterA, 64);
    EXPECT_EQ(g.result, kMaxMessage);
    EXPECT_EQ(g.tick, 77u);
    EXPECT_TRUE(g.untouched_from(64));
}

// 816 forged trailers of 0 bytes with indices 999 down to 184: with C, B and
// A that is 819 trailers, as many as a ring can hold.  The last is still
// found; a walk that would go on past it ends there, not found.
TEST_F(ForgedLog, WalkEndsAtTheMostTrailersARingHolds) {
    std::vector<std::string> forged;
    for (uint32_t j = 0; j < 816; j++) forged.push_back(trailer(kAfterA - j, 0, j, 2, 3));
    build(forged);

    Got last = get(2, kAfterA - 815);
    EXPECT_EQ(last.result, 0u);
    EXPECT_EQ(last.tick, 815u);
    Got beyond = get(2, kAfterA - 816);
    EXPECT_EQ(beyond.result, 0u);
    EXPECT_TRUE(beyond.all_untouched());
}

// ---- writers racing a reader ----------------------------------------------

constexpr int kWriters = 4;
constexpr uint32_t kPerWriter = 100000;
constexpr uint32_t kLongestRecord = 60 + 20;

// Each message names its writer and sequence number and has a length and
// body that follow from them, so a reader can tell exactly what it must be.
std::string race_message(int writer, uint32_t seq) {
    char head[16];
    snprintf(head, sizeof(head), "w%d s%06u ", writer, seq);
    size_t fill = 1 + (seq * 7 + uint32_t(writer) * 3) % 49;
    std::string s(head);
    for (size_t i = 0; i < fill; i++) s += char('a' + (uint32_t(writer) * 5 + seq + i) % 26);
    return s;
}

struct Seen {
    int writer;
    uint32_t seq;
};

// Checks what GetLogMessage found at index; returns false with a reason if it
// is not exactly one writer's message.
bool well_formed(const char *buf, uint32_t size, Seen &seen, std::string &why) {
    std::string text(buf, std::min<uint32_t>(size, 64));
    int writer = -1;
    unsigned seq = 0;
    if (sscanf(text.c_str(), "w%d s%6u ", &writer, &seq) != 2 || writer < 0 ||
        writer >= kWriters || seq >= kPerWriter) {
        why = "not a writer's message: " + text;
        return false;
    }
    std::string expected = race_message(writer, seq);
    if (size != expected.size() || text != expected) {
        why = "expected '" + expected + "', found '" + text + "'";
        return false;
    }
    seen = {writer, seq};
    return true;
}

// The writers wrap the ring hundreds of times.  A writer must finish its
// copy before a whole ring of newer records has been claimed after its own,
// or it writes over them; so the writers meet every kBurst messages each,
// which keeps any writer's lag below half a ring.  The reader is not held.
constexpr uint32_t kBurst = 25;

// The writers' meeting point: all of them arrive before any goes on.  (A
// plain mutex and condition, which every toolchain's threads get right.)
class Meeting {
public:
    explicit Meeting(int parties) : parties_(parties) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lk(m_);
        uint64_t round = round_;
        if (++arrived_ == parties_) {
            arrived_ = 0;
            round_++;
            cv_.notify_all();
            return;
        }
        cv_.wait(lk, [&] { return round_ != round; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    const int parties_;
    int arrived_ = 0;
    uint64_t round_ = 0;
};
static_assert(kWriters * kBurst * kLongestRecord <= kRing / 2, "a burst must stay within half a ring");

TEST(LogRace, FourWritersAndAReaderAtOnce) {
    ResetLogCount();
    std::atomic<int> running{kWriters};
    Meeting meet(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++)
        writers.emplace_back([w, &running, &meet] {
            for (uint32_t seq = 0; seq < kPerWriter; seq++) {
                if (seq % kBurst == 0) meet.arrive_and_wait();
                std::string m = race_message(w, seq);
                if (LogMessage(1, m.data(), uint32_t(m.size())) != 1) break;
            }
            running--;
        });

    std::map<uint32_t, std::vector<Seen>> found;  // index -> every reading of it
    std::mt19937 rng(12345);
    int bad = 0, guard_hits = 0;
    uint32_t checked_while_racing = 0;
    std::string first_bad;
    char buf[64 + 16];
    auto read_one = [&](uint32_t index) {
        memset(buf, kGuard, sizeof(buf));
        uint32_t tick;
        int32_t sec, nsec;
        uint32_t size = GetLogMessage(1, index, buf, 64, &tick, &sec, &nsec);
        uint32_t count_after = GetLogCount(1);
        for (size_t i = 64; i < sizeof(buf); i++)
            if (buf[i] != kGuard) guard_hits++;
        if (size > kMaxMessage) guard_hits++;
        // Only while no newer claim can have reached the record since it
        // was written is its content certain.
        if (size == 0 || uint64_t(count_after - index) * kLongestRecord > kRing) return false;
        Seen seen;
        std::string why;
        if (!well_formed(buf, size, seen, why)) {
            if (bad++ == 0) first_bad = "index " + std::to_string(index) + ": " + why;
            return false;
        }
        found[index].push_back(seen);
        return true;
    };

    while (running > 0) {
        uint32_t count = GetLogCount(1);
        if (count == 0) continue;
        // Mostly the newest few, where writers are still at work; some way
        // back; now and then anywhere, overwritten or not.
        uint32_t pick = rng() % 16;
        uint32_t back = pick == 0 ? rng() % count
                        : pick < 9 ? rng() % std::min<uint32_t>(count, 4)
                                   : rng() % std::min<uint32_t>(count, 150);
        if (read_one(count - 1 - back)) checked_while_racing++;
    }
    for (std::thread &t : writers) t.join();

    uint32_t total = GetLogCount(1);
    ASSERT_EQ(total, kWriters * kPerWriter);
    // At rest the newest records are all there.
    for (uint32_t index = total - kRing / kLongestRecord; index < total; index++)
        EXPECT_TRUE(read_one(index)) << "index " << index;

    EXPECT_EQ(bad, 0) << first_bad;
    EXPECT_EQ(guard_hits, 0);
    // Every index names one message, and no message has two indices; each
    // writer's messages come in its own order.
    std::map<std::pair<int, uint32_t>, uint32_t> index_of;
    std::vector<int64_t> last_seq(kWriters, -1);
    for (const auto &[index, readings] : found) {
        const Seen &s = readings.front();
        for (const Seen &r : readings)
            EXPECT_TRUE(r.writer == s.writer && r.seq == s.seq) << "index " << index << " changed";
        auto [it, fresh] = index_of.emplace(std::make_pair(s.writer, s.seq), index);
        EXPECT_TRUE(fresh) << "w" << s.writer << " s" << s.seq << " at " << it->second << " and " << index;
        EXPECT_GT(int64_t(s.seq), last_seq[size_t(s.writer)]) << "index " << index;
        last_seq[size_t(s.writer)] = s.seq;
    }
    EXPECT_GT(checked_while_racing, 0u) << "the reader found nothing while the writers ran";
    printf("messages checked while the writers ran: %u\n", checked_while_racing);
}

// ---- the LOGGER block --------------------------------------------------------

void set_text(LOGGER &b, const std::string &text) {
    b.TEXT.value.len = uint8_t(text.size());
    memcpy(b.TEXT.value.body, text.data(), std::min<size_t>(text.size(), IEC_STRING_LEN));
}

class Logger : public Log {
protected:
    void SetUp() override {
        Log::SetUp();
        memset(&b, 0, sizeof(b));
        LOGGER_init__(&b, IEC_BOOL(0));
        set_text(b, "hello");
    }
    LOGGER b;
};

TEST_F(Logger, InitSetsTheInitialValuesAndRetainsOnlyWhenAsked) {
    for (IEC_BOOL retain : {IEC_BOOL(0), IEC_BOOL(1)}) {
        SCOPED_TRACE(int(retain));
        LOGGER r;
        memset(&r, 0xEE, sizeof(r));
        uint8_t *flags[] = {&r.EN.flags, &r.ENO.flags, &r.TRIGGER.flags,
                            &r.TEXT.flags, &r.LOG_LEVEL.flags, &r.LAST_TRIGGER.flags};
        for (uint8_t *f : flags) *f = CELL_DEBUG | CELL_FORCED;
        LOGGER_init__(&r, retain);
        EXPECT_EQ(r.EN.value, 1);
        EXPECT_EQ(r.ENO.value, 1);
        EXPECT_EQ(r.TRIGGER.value, 0);
        EXPECT_EQ(r.TEXT.value.len, 0);
        for (uint8_t byte : r.TEXT.value.body) ASSERT_EQ(byte, 0);
        EXPECT_EQ(r.LOG_LEVEL.value, 2);
        EXPECT_EQ(r.LAST_TRIGGER.value, 0);
        uint8_t expected = CELL_DEBUG | CELL_FORCED | (retain ? CELL_RETAIN : 0);
        for (uint8_t *f : flags) EXPECT_EQ(*f, expected);
    }
}

TEST_F(Logger, EachRisingEdgeLogsOnce) {
    const uint8_t trigger[] = {0, 1, 1, 1, 0, 1, 0, 0, 7};
    const uint32_t count[] = {0, 1, 1, 1, 1, 2, 2, 2, 3};
    for (size_t i = 0; i < sizeof(trigger); i++) {
        SCOPED_TRACE(i);
        b.TRIGGER.value = trigger[i];
        LOGGER_body__(&b);
        EXPECT_EQ(b.ENO.value, 1);
        EXPECT_EQ(GetLogCount(2), count[i]);
    }
    for (uint32_t index = 0; index < 3; index++) EXPECT_EQ(get(2, index).copied(6), std::string("hello") + kGuard);
}

TEST_F(Logger, DisabledBlockKeepsLastTriggerAndLogsLater) {
    b.EN.value = 0;
    b.TRIGGER.value = 1;
    LOGGER_body__(&b);
    LOGGER_body__(&b);
    EXPECT_EQ(b.ENO.value, 0);
    EXPECT_EQ(b.LAST_TRIGGER.value, 0);
    EXPECT_EQ(counts_sum(), 0u);

    b.EN.value = 1;
    LOGGER_body__(&b);
    EXPECT_EQ(b.ENO.value, 1);
    EXPECT_EQ(b.LAST_TRIGGER.value, 1);
    EXPECT_EQ(GetLogCount(2), 1u);

    // Disabled again with TRIGGER fallen: LAST_TRIGGER still holds TRUE, and
    // a forced ENO keeps its value.
    b.EN.value = 0;
    b.TRIGGER.value = 0;
    b.ENO.flags |= CELL_FORCED;
    LOGGER_body__(&b);
    EXPECT_EQ(b.LAST_TRIGGER.value, 1);
    EXPECT_EQ(b.ENO.value, 1);
}

TEST_F(Logger, ForcedLastTriggerIsNotUpdated) {
    b.LAST_TRIGGER.flags |= CELL_FORCED;
    b.TRIGGER.value = 1;
    for (int i = 0; i < 3; i++) LOGGER_body__(&b);
    EXPECT_EQ(b.LAST_TRIGGER.value, 0);
    EXPECT_EQ(GetLogCount(2), 3u);
}

TEST_F(Logger, EmptyTextAppendsAnEmptyRecord) {
    set_text(b, "");
    __tick = 12;
    b.TRIGGER.value = 1;
    LOGGER_body__(&b);
    ASSERT_EQ(GetLogCount(2), 1u);
    Got g = get(2, 0);
    EXPECT_EQ(g.result, 0u);
    EXPECT_EQ(g.tick, 12u);
}

TEST_F(Logger, LevelIsTheLowEightBitsOfLogLevel) {
    struct Case {
        int32_t log_level;
        int level;  // -1: no ring takes it
    };
    const Case cases[] = {{0, 0}, {2, 2}, {3, 3}, {256, 0}, {258, 2}, {0x103, 3},
                          {-255, 1}, {4, -1}, {255, -1}, {-1, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log_level);
        ResetLogCount();
        LOGGER_init__(&b, IEC_BOOL(0));
        set_text(b, "hello");
        b.LOG_LEVEL.value = c.log_level;
        b.TRIGGER.value = 1;
        LOGGER_body__(&b);
        EXPECT_EQ(counts_sum(), c.level < 0 ? 0u : 1u);
        if (c.level >= 0) {
            EXPECT_EQ(get(uint8_t(c.level), 0).copied(5), "hello");
        }
    }
}

// The length byte reads as a signed number.  126 is the longest STRING;
// 127 would reach past the body, so the body alone is logged; 128 and more
// turn into sizes no message may have.
TEST_F(Logger, LengthByteBeyondTheBody) {
    std::string body = pattern(IEC_STRING_LEN, 'a');
    struct Case {
        uint8_t len;
        uint32_t logged;  // 0: refused
    };
    const Case cases[] = {{126, 126}, {127, 126}, {128, 0}, {255, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.len));
        ResetLogCount();
        LOGGER_init__(&b, IEC_BOOL(0));
        set_text(b, body);
        b.TEXT.value.len = c.len;
        b.TEXT.flags = 0xFF;  // the byte right after the body
        b.TRIGGER.value = 1;
        LOGGER_body__(&b);
        if (c.logged) {
            Got g = get(2, 0);
            EXPECT_EQ(g.result, c.logged);
            EXPECT_EQ(g.copied(c.logged), body);
        } else {
            EXPECT_EQ(GetLogCount(2), 0u);
            EXPECT_EQ(get(0, 0).copied(32), kTooBig);
        }
    }
}

}  // namespace
