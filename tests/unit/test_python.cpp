// test_python.cpp - the Python bridge and the Python blocks.
//
// The test plays the cycle thread (__retrieve_py_ext, block bodies,
// __publish_py_ext) on the real Python lock and signal, and a thread of its
// own plays the host's worker, calling PythonIterator one call at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "quendal.h"
#include "tests/support/fake_platform.h"

namespace {

using namespace std::chrono_literals;

// The host's Python worker: runs one job at a time on a thread of its own.
class Worker {
public:
    Worker() : thread_([this] { loop(); }) {}
    ~Worker() {
        {
            std::lock_guard<std::mutex> g(m_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // Starts fn on the worker thread; the previous job must have finished.
    void start(std::function<void()> fn) {
        std::lock_guard<std::mutex> g(m_);
        job_ = std::move(fn);
        busy_ = true;
        cv_.notify_all();
    }
    // Waits until the job under way has finished; false after `limit`.
    bool finished(std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, limit, [this] { return !busy_; });
    }

    // Starts one PythonIterator call that hands back `answer` (none: null).
    void iterate(std::optional<std::string> answer, bool with_id = true) {
        start([this, answer, with_id]() mutable {
            void *id = nullptr;
            char *text = PythonIterator(answer ? answer->data() : nullptr, with_id ? &id : nullptr);
            std::lock_guard<std::mutex> g(m_);
            text_ = text ? std::optional<std::string>(text) : std::nullopt;
            id_ = id;
        });
    }
    // The text the last finished call returned (nullopt: null) and its id.
    std::optional<std::string> text() {
        std::lock_guard<std::mutex> g(m_);
        return text_;
    }
    void *id() {
        std::lock_guard<std::mutex> g(m_);
        return id_;
    }

private:
    void loop() {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            cv_.wait(l, [this] { return quit_ || job_; });
            if (!job_) return;
            auto job = std::move(job_);
            job_ = nullptr;
            l.unlock();
            job();
            l.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool busy_ = false;
    bool quit_ = false;
    std::optional<std::string> text_;
    void *id_ = nullptr;
    std::thread thread_;
};

void set_text(IEC_STRING &s, const std::string &text) {
    s = IEC_STRING{};
    s.len = uint8_t(text.size());
    memcpy(s.body, text.data(), text.size());
}

std::string text_of(const IEC_STRING &s) {
    return std::string(reinterpret_cast<const char *>(s.body), s.len);
}

class Python : public ::testing::Test {
protected:
    void SetUp() override {
        python_sem = plat_sem_create(1);
        python_wait_sem = plat_sem_create(0);
        ASSERT_EQ(__init_py_ext(0, nullptr), 0);
    }
    void TearDown() override {
        // Release a worker left waiting for a request.
        __cleanup_py_ext();
        if (worker_) {
            bool released = worker_->finished();
            EXPECT_TRUE(released);
            if (!released) {  // fail whatever wait holds it, so that it can be joined
                plat_sem_close(python_sem);
                plat_sem_close(python_wait_sem);
            }
            worker_.reset();
        }
        for (quendal_handle *h : {&python_sem, &python_wait_sem}) {
            plat_sem_close(*h);
            *h = nullptr;
        }
    }

    Worker &worker() {
        if (!worker_) worker_ = std::make_unique<Worker>();
        return *worker_;
    }

    // One cycle as the runtime runs it, with `app` as the application.
    template <class F>
    static void cycle(F &&app) {
        __retrieve_py_ext();
        app();
        __publish_py_ext();
    }
    // Takes the Python signal if it was given.
    static bool signal_given() { return plat_sem_try(python_wait_sem) == 1; }
    // The Python lock is free when a try takes it; give it back at once.
    static bool lock_free() {
        if (!plat_sem_try(python_sem)) return false;
        plat_sem_post(python_sem);
        return true;
    }
    // Waits, looking under the Python lock, until the worker has brought the
    // block's request into `state`; false after 5 s.
    static bool reaches(const PYTHON_EVAL &b, uint32_t state) {
        for (int i = 0; i < 5000; i++) {
            LockPython();
            uint32_t now = b.REQ_STATE.value;
            UnLockPython();
            if (now == state) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // Hands out the block's queued text to the worker and returns it.
    std::optional<std::string> take() {
        worker().iterate(std::nullopt);
        EXPECT_TRUE(worker().finished());
        return worker().text();
    }

    std::unique_ptr<Worker> worker_;
};

PYTHON_EVAL fresh_eval(bool retain = false) {
    PYTHON_EVAL b;
    memset(&b, 0, sizeof b);
    PYTHON_EVAL_init__(&b, retain);
    return b;
}

TEST_F(Python, EdgeInACycleWithTheLockIsQueuedThereAndWakesTheWorkerAtItsEnd) {
    PYTHON_EVAL b = fresh_eval();
    b.REQUEST.value = 1;
    set_text(b.EXPR.value, "1+2");

    __retrieve_py_ext();
    PYTHON_EVAL_body__(&b);
    EXPECT_EQ(b.REQ_STATE.value, uint32_t(REQ_QUEUED));
    EXPECT_EQ(text_of(b.EXCHANGE.value), "1+2");
    EXPECT_TRUE(b.PENDING.value);
    EXPECT_FALSE(b.READY.value);
    EXPECT_FALSE(signal_given());  // not before the cycle's end
    EXPECT_FALSE(lock_free());
    __publish_py_ext();
    EXPECT_TRUE(signal_given());
    EXPECT_TRUE(lock_free());

    EXPECT_EQ(take(), "1+2");  // found in the slot without a wait
    EXPECT_EQ(worker().id(), &b);

    // A cycle that queues nothing gives no signal.
    cycle([&] { PYTHON_EVAL_body__(&b); });
    EXPECT_FALSE(signal_given());
}

TEST_F(Python, EdgeInACycleWithoutTheLockIsLatchedAndQueuedInTheNextThatHasIt) {
    PYTHON_EVAL b = fresh_eval();
    worker().start([] { LockPython(); });
    ASSERT_TRUE(worker().finished());

    b.REQUEST.value = 1;
    set_text(b.EXPR.value, "first");
    cycle([&] { PYTHON_EVAL_body__(&b); });
    EXPECT_TRUE(b.PENDING.value);
    EXPECT_EQ(text_of(b.STAGED.value), "first");
    EXPECT_EQ(b.REQ_STATE.value, uint32_t(REQ_IDLE));
    EXPECT_FALSE(signal_given());
    EXPECT_FALSE(lock_free());  // still the worker's

    set_text(b.EXPR.value, "later");  // the latched text is kept
    worker().start([] { UnLockPython(); });
    ASSERT_TRUE(worker().finished());
    cycle([&] { PYTHON_EVAL_body__(&b); });
    EXPECT_EQ(b.REQ_STATE.value, uint32_t(REQ_QUEUED));
    EXPECT_EQ(text_of(b.EXCHANGE.value), "first");
    EXPECT_TRUE(signal_given());
}

TEST_F(Python, SecondEdgeWhileARequestIsInFlightIsIgnored) {
    PYTHON_EVAL b = fresh_eval();
    b.REQUEST.value = 1;
    set_text(b.EXPR.value, "a");
    cycle([&] { PYTHON_EVAL_body__(&b); });
    ASSERT_EQ(take(), "a");

    b.REQUEST.value = 0;
    cycle([&] { PYTHON_EVAL_body__(&b); });
    b.REQUEST.value = 1;
    set_text(b.EXPR.value, "b");
    cycle([&] { PYTHON_EVAL_body__(&b); });  // the second edge
    EXPECT_EQ(text_of(b.STAGED.value), "a");
    EXPECT_EQ(b.REQ_STATE.value, uint32_t(REQ_TAKEN));

    worker().iterate(std::string("answer a"));  // stores it, then waits
    ASSERT_TRUE(reaches(b, REQ_REPLIED));
    cycle([&] { PYTHON_EVAL_body__(&b); });
    EXPECT_EQ(text_of(b.ANSWER.value), "answer a");
    EXPECT_TRUE(b.READY.value);
    EXPECT_FALSE(b.PENDING.value);
    EXPECT_EQ(b.REQ_STATE.value, uint32_t(REQ_IDLE));
    cycle([&] { PYTHON_EVAL_body__(&b); });
    EXPECT_EQ(b.REQ_STATE.value, uint32_t(REQ_IDLE));
    EXPECT_FALSE(worker().finished(100ms));  // no text for the worker
}

TEST_F(Python, TheWorkersFirstResultIsIgnoredAndItWaitsForARequest) {
    PYTHON_EVAL b = fresh_eval();
    worker().iterate(std::string("stale"));
    EXPECT_FALSE(worker().finished(100ms));

    b.REQUEST.value = 1;
    set_text(b.EXPR.value, "2*3");
    cycle([&] { PYTHON_EVAL_body__(&b); });
    ASSERT_TRUE(worker().finished());
    EXPECT_EQ(worker().text(), "2*3");
    LockPython();
    EXPECT_EQ(b.REQ_STATE.value, uint32_t(REQ_TAKEN));
    EXPECT_EQ(b.ANSWER.value.len, 0);
    UnLockPython();

    worker().iterate(std::string("6"));
    ASSERT_TRUE(reaches(b, REQ_REPLIED));
    cycle([&] { PYTHON_EVAL_body__(&b); });
    EXPECT_EQ(text_of(b.ANSWER.value), "6");
    EXPECT_TRUE(b.READY.value);
}

TEST_F(Python, AnswersArriveCutTo126Characters) {
    const std::string long_answer(200, 'x');
    const std::string full(126, 'y');
    const struct {
        const char *what;
        std::optional<std::string> answer;
        std::string expected;
    } cases[] = {
        {"200 characters", long_answer, long_answer.substr(0, 126)},
        {"exactly 126", full, full},
        {"short", std::string("42"), "42"},
        {"empty", std::string(""), ""},
        {"null", std::nullopt, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PYTHON_EVAL b = fresh_eval(true);
        set_text(b.ANSWER.value, "old answer");
        b.REQUEST.value = 1;
        set_text(b.EXPR.value, "q");
        cycle([&] { PYTHON_EVAL_body__(&b); });
        ASSERT_EQ(take(), "q");
        worker().iterate(c.answer);
        ASSERT_TRUE(reaches(b, REQ_REPLIED));
        cycle([&] { PYTHON_EVAL_body__(&b); });
        EXPECT_EQ(b.ANSWER.value.len, c.expected.size());
        EXPECT_EQ(text_of(b.ANSWER.value), c.expected);
        EXPECT_TRUE(b.READY.value);
        // The answer stayed inside EXCHANGE: its flag byte and STAGED are intact.
        EXPECT_EQ(b.EXCHANGE.flags, CELL_RETAIN);
        EXPECT_EQ(text_of(b.STAGED.value), "q");

        __cleanup_py_ext();  // release the waiting worker for the next case
        ASSERT_TRUE(worker().finished());
        EXPECT_EQ(worker().text(), std::nullopt);
        __init_py_ext(0, nullptr);
    }
}

TEST_F(Python, TextsReachTheWorkerWholeAndZeroTerminatedWithoutWritingPastTheCell) {
    std::string chars;
    for (int i = 0; i < 126; i++) chars += char('A' + i % 26);
    const struct {
        const char *what;
        uint8_t length_byte;
        std::string expected;
    } cases[] = {
        {"126 characters", 126, chars},
        {"125 characters", 125, chars.substr(0, 125)},
        {"length byte 127", 127, chars},
        {"length byte 255", 255, chars},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        __init_py_ext(0, nullptr);  // forget the previous case's block
        PYTHON_EVAL b = fresh_eval(true);
        b.REQUEST.value = 1;
        memcpy(b.EXPR.value.body, chars.data(), 126);
        b.EXPR.value.len = c.length_byte;
        cycle([&] { PYTHON_EVAL_body__(&b); });
        EXPECT_EQ(take(), c.expected);  // read up to its zero byte
        EXPECT_EQ(b.EXCHANGE.flags, CELL_RETAIN);
        EXPECT_EQ(b.STAGED.value.len, c.length_byte);
        EXPECT_EQ(memcmp(b.EXCHANGE.value.body, chars.data(), 126), 0);
    }
}

TEST_F(Python, ACallWithoutAnIdStillHandsOutTheText) {
    PYTHON_EVAL b = fresh_eval();
    b.REQUEST.value = 1;
    set_text(b.EXPR.value, "no id");
    cycle([&] { PYTHON_EVAL_body__(&b); });
    worker().iterate(std::nullopt, false);
    ASSERT_TRUE(worker().finished());
    EXPECT_EQ(worker().text(), "no id");
    EXPECT_EQ(b.REQ_STATE.value, uint32_t(REQ_TAKEN));

    worker().iterate(std::string("done"), false);
    ASSERT_TRUE(reaches(b, REQ_REPLIED));
}


TEST_F(Python, PollHeldTrueSendsOneRequestPerAnswerAndIsReadyOnlyWhenItCollects) {
    PYTHON_POLL b;
    memset(&b, 0, sizeof b);
    PYTHON_POLL_init__(&b, 0);
    const auto &as_eval = reinterpret_cast<const PYTHON_EVAL &>(b);
    b.REQUEST.value = 1;
    set_text(b.EXPR.value, "poll");

    cycle([&] { PYTHON_POLL_body__(&b); });
    EXPECT_FALSE(b.READY.value);
    EXPECT_TRUE(signal_given());
    ASSERT_EQ(take(), "poll");
    for (int round = 1; round <= 4; round++) {
        SCOPED_TRACE(round);
        // While the worker evaluates: no request, and READY stays FALSE.
        for (int idle = 0; idle < round; idle++) {
            cycle([&] { PYTHON_POLL_body__(&b); });
            EXPECT_FALSE(b.READY.value);
            EXPECT_FALSE(signal_given());
        }
        std::string answer = "answer " + std::to_string(round);
        worker().iterate(answer);
        ASSERT_TRUE(reaches(as_eval, REQ_REPLIED));
        EXPECT_FALSE(worker().finished(0ms));  // waiting for the next request
        // One call collects the answer and queues the next request.
        cycle([&] { PYTHON_POLL_body__(&b); });
        EXPECT_TRUE(b.READY.value);
        EXPECT_EQ(text_of(b.ANSWER.value), answer);
        ASSERT_TRUE(worker().finished());
        EXPECT_EQ(worker().text(), "poll");
    }
    cycle([&] { PYTHON_POLL_body__(&b); });
    EXPECT_FALSE(b.READY.value);
    EXPECT_FALSE(signal_given());
}

TEST_F(Python, ABlockWithEnFalseOnlyClearsEno) {
    auto check = [&](auto &b, auto init, auto body) {
        memset(&b, 0, sizeof b);
        init(&b, 0);
        b.EN.value = 0;
        b.REQUEST.value = 1;
        set_text(b.EXPR.value, "x");
        b.REQ_STATE.value = REQ_REPLIED;  // an answer waits to be collected
        set_text(b.EXCHANGE.value, "answer");
        cycle([&] { body(&b); });
        EXPECT_FALSE(b.ENO.value);
        EXPECT_FALSE(b.PENDING.value);
        EXPECT_FALSE(b.REQUEST_PREV.value);
        EXPECT_FALSE(b.READY.value);
        EXPECT_EQ(b.ANSWER.value.len, 0);
        EXPECT_EQ(b.REQ_STATE.value, uint32_t(REQ_REPLIED));
        EXPECT_FALSE(signal_given());
    };
    PYTHON_EVAL e;
    check(e, PYTHON_EVAL_init__, PYTHON_EVAL_body__);
    PYTHON_POLL p;
    check(p, PYTHON_POLL_init__, PYTHON_POLL_body__);
}

TEST_F(Python, GearPulsesItsEvaluatorEveryCyclesCalls) {
    const struct {
        IEC_UINT cycles;
        bool request;
        uint32_t calls;
        std::vector<uint32_t> pulses;
        IEC_UINT count_after;
    } cases[] = {
        {3, true, 10, {3, 6, 9}, 1},
        {2, true, 7, {2, 4, 6}, 1},
        {1, true, 4, {1, 2, 3, 4}, 0},
        {0, true, 140000, {65536, 131072}, IEC_UINT(140000 - 131072)},
        {3, false, 10, {}, 1},  // counts, sends nothing
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cycles);
        PYTHON_GEAR g;
        memset(&g, 0, sizeof g);
        PYTHON_GEAR_init__(&g, 0);
        g.CYCLES.value = c.cycles;
        g.REQUEST.value = c.request;
        set_text(g.EXPR.value, "tick");
        std::vector<uint32_t> pulses;
        for (uint32_t call = 1; call <= c.calls; call++) {
            PYTHON_GEAR_body__(&g);
            if (g.EVALUATOR.REQUEST.value) pulses.push_back(call);
        }
        EXPECT_EQ(pulses, c.pulses);
        EXPECT_EQ(g.CYCLE_COUNT.value, c.count_after);
        EXPECT_EQ(text_of(g.EVALUATOR.STAGED.value), c.pulses.empty() ? "" : "tick");
    }
}

TEST_F(Python, GearWithEnFalseDoesNotCount) {
    PYTHON_GEAR g;
    memset(&g, 0, sizeof g);
    PYTHON_GEAR_init__(&g, 0);
    g.CYCLES.value = 2;
    g.REQUEST.value = 1;
    PYTHON_GEAR_body__(&g);
    g.EN.value = 0;
    PYTHON_GEAR_body__(&g);
    EXPECT_FALSE(g.ENO.value);
    g.EN.value = 1;
    PYTHON_GEAR_body__(&g);
    EXPECT_TRUE(g.EVALUATOR.REQUEST.value);  // the second counted call
}

TEST_F(Python, GearIsReadyOnlyInTheCallThatCollectsAndDropsAPulseWhileInFlight) {
    PYTHON_GEAR g;
    memset(&g, 0, sizeof g);
    PYTHON_GEAR_init__(&g, 0);
    g.CYCLES.value = 2;
    g.REQUEST.value = 1;
    set_text(g.EXPR.value, "gear");
    auto call = [&] { cycle([&] { PYTHON_GEAR_body__(&g); }); };

    call();
    EXPECT_FALSE(signal_given());
    call();  // pulse: queued
    EXPECT_TRUE(signal_given());
    ASSERT_EQ(take(), "gear");
    call();
    EXPECT_FALSE(g.READY.value);
    worker().iterate(std::string("geared"));
    ASSERT_TRUE(reaches(g.EVALUATOR, REQ_REPLIED));
    call();  // a pulse, but the answer is collected first: no new request
    EXPECT_TRUE(g.READY.value);
    EXPECT_EQ(text_of(g.ANSWER.value), "geared");
    EXPECT_EQ(g.EVALUATOR.REQ_STATE.value, uint32_t(REQ_IDLE));
    call();
    EXPECT_FALSE(g.READY.value);
    EXPECT_EQ(g.EVALUATOR.REQ_STATE.value, uint32_t(REQ_IDLE));
    EXPECT_EQ(text_of(g.ANSWER.value), "geared");
    call();  // the next pulse sends again
    ASSERT_TRUE(worker().finished());
    EXPECT_EQ(worker().text(), "gear");
}

// Every cell of a block, with the initial value its init routine gives it.
struct Cell {
    const char *name;
    const uint8_t *value;
    size_t size;
    const uint8_t *flags;
    uint8_t initial;  // every byte of the value (EN and ENO: TRUE)
};

template <class C>
Cell cell_of(const char *name, const C &c, uint8_t initial = 0) {
    return {name, reinterpret_cast<const uint8_t *>(&c.value), sizeof c.value, &c.flags, initial};
}

template <class B>
void add_evaluator_cells(std::vector<Cell> &out, const B &b) {
    out.push_back(cell_of("EN", b.EN, 1));
    out.push_back(cell_of("ENO", b.ENO, 1));
    out.push_back(cell_of("REQUEST", b.REQUEST));
    out.push_back(cell_of("EXPR", b.EXPR));
    out.push_back(cell_of("READY", b.READY));
    out.push_back(cell_of("ANSWER", b.ANSWER));
    out.push_back(cell_of("REQ_STATE", b.REQ_STATE));
    out.push_back(cell_of("EXCHANGE", b.EXCHANGE));
    out.push_back(cell_of("STAGED", b.STAGED));
    out.push_back(cell_of("REQUEST_PREV", b.REQUEST_PREV));
    out.push_back(cell_of("PENDING", b.PENDING));
}

std::vector<Cell> cells_of(const PYTHON_EVAL &b) {
    std::vector<Cell> out;
    add_evaluator_cells(out, b);
    return out;
}

std::vector<Cell> cells_of(const PYTHON_GEAR &g) {
    std::vector<Cell> out = {
        cell_of("EN", g.EN, 1),         cell_of("ENO", g.ENO, 1),       cell_of("CYCLES", g.CYCLES),
        cell_of("REQUEST", g.REQUEST),  cell_of("EXPR", g.EXPR),        cell_of("READY", g.READY),
        cell_of("ANSWER", g.ANSWER),
    };
    add_evaluator_cells(out, g.EVALUATOR);
    for (Cell c : {cell_of("CYCLE_COUNT", g.CYCLE_COUNT), cell_of("TMP_ADD", g.TMP_ADD),
                   cell_of("TMP_EQ", g.TMP_EQ), cell_of("TMP_SEL", g.TMP_SEL),
                   cell_of("TMP_AND", g.TMP_AND)})
        out.push_back(c);
    return out;
}

// Runs init over a record filled with 0x5A (flags: forced and output set,
// retain clear) and checks every cell's value and flag byte.
template <class B>
void check_init(void (*init)(B *, IEC_BOOL), IEC_BOOL retain, size_t expected_cells) {
    B b;
    memset(&b, 0x5A, sizeof b);
    init(&b, retain);
    std::vector<Cell> cells = cells_of(b);
    EXPECT_EQ(cells.size(), expected_cells);
    for (const Cell &c : cells) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(*c.flags, retain ? 0x5A | CELL_RETAIN : 0x5A);
        for (size_t i = 0; i < c.size; i++) ASSERT_EQ(c.value[i], i == 0 ? c.initial : 0) << i;
    }
}

TEST_F(Python, InitSetsEveryCellAndMarksEachRetainedOnlyWhenAsked) {
    for (IEC_BOOL retain : {IEC_BOOL(1), IEC_BOOL(0)}) {
        SCOPED_TRACE(int(retain));
        check_init(PYTHON_EVAL_init__, retain, 11);
        check_init(PYTHON_POLL_init__, retain, 11);
        check_init(PYTHON_GEAR_init__, retain, 23);  // EVALUATOR's cells included
    }
}

TEST_F(Python, StopReleasesAWaitingWorkerWithNull) {
    worker().iterate(std::nullopt);
    EXPECT_FALSE(worker().finished(100ms));
    __cleanup_py_ext();
    ASSERT_TRUE(worker().finished());
    EXPECT_EQ(worker().text(), std::nullopt);
}

TEST_F(Python, AfterStopEveryCallReturnsNullAtOnceAndStoresNothing) {
    PYTHON_EVAL b = fresh_eval();
    b.REQUEST.value = 1;
    set_text(b.EXPR.value, "out");
    cycle([&] { PYTHON_EVAL_body__(&b); });
    ASSERT_EQ(take(), "out");
    __cleanup_py_ext();

    // The test holds the lock: a call that tried to take it would not return.
    ASSERT_EQ(TryLockPython(), 1);
    for (int i = 0; i < 2; i++) {
        worker().iterate(std::string("too late"));
        ASSERT_TRUE(worker().finished());
        EXPECT_EQ(worker().text(), std::nullopt);
    }
    UnLockPython();
    EXPECT_EQ(b.REQ_STATE.value, uint32_t(REQ_TAKEN));
    EXPECT_EQ(text_of(b.EXCHANGE.value), "out");
}

TEST_F(Python, AFailedWaitForTheSignalReturnsNull) {
    worker().iterate(std::nullopt);
    EXPECT_FALSE(worker().finished(100ms));
    plat_sem_close(python_wait_sem);
    ASSERT_TRUE(worker().finished());
    EXPECT_EQ(worker().text(), std::nullopt);
}

TEST_F(Python, ASecondBlockWaitsForTheSlotInsteadOfTakingItOver) {
    PYTHON_EVAL a = fresh_eval();
    PYTHON_EVAL b = fresh_eval();
    a.REQUEST.value = 1;
    set_text(a.EXPR.value, "from a");
    cycle([&] { PYTHON_EVAL_body__(&a); });
    ASSERT_EQ(take(), "from a");

    b.REQUEST.value = 1;
    set_text(b.EXPR.value, "from b");
    cycle([&] {
        PYTHON_EVAL_body__(&a);
        PYTHON_EVAL_body__(&b);
    });
    EXPECT_TRUE(b.PENDING.value);
    EXPECT_EQ(b.REQ_STATE.value, uint32_t(REQ_IDLE));

    worker().iterate(std::string("answer a"));  // a's answer, then b's text
    ASSERT_TRUE(reaches(a, REQ_REPLIED));
    cycle([&] {
        PYTHON_EVAL_body__(&a);
        PYTHON_EVAL_body__(&b);
    });
    EXPECT_EQ(text_of(a.ANSWER.value), "answer a");
    EXPECT_TRUE(a.READY.value);
    ASSERT_TRUE(worker().finished());
    EXPECT_EQ(worker().text(), "from b");
    EXPECT_EQ(worker().id(), &b);
}

}  // namespace
