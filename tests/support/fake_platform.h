// fake_platform.h - a controllable platform for the unit tests.
//
// It implements the seam of platform/platform.h in the test process: the
// clock reads what the test sets, the cycle timer expires only when the test
// says so, every arming is recorded, and creations can be made to fail with
// a chosen error number.  Semaphores, threads and the lock are real.
#pragma once

#include <stdint.h>

#include <vector>

namespace fake {

struct Arming {
    int64_t due_100ns;
    int32_t period_ms;
};

// Forgets armings, injected failures and counters; the clock keeps its value.
void reset();

void set_clock(int32_t seconds, uint16_t milliseconds);
// Advances the clock by whole milliseconds (may be negative).
void advance_clock_ms(int64_t ms);

// The n-th semaphore creation from now (1 = the next) fails with err.
void fail_sem_create(int n, int32_t err);
void fail_timer_create(int32_t err);
void fail_timer_set(int32_t err);   // every arming fails until reset()
void fail_thread_start(int32_t err);

std::vector<Arming> armings();
int resolution_requests();
int sems_created();
int sems_closed();
int threads_started();

// Lets the cycle timer expire once and waits until the cycle thread has run
// the cycle and waits again.  False if that did not happen within 5 s.
bool expire();
// True when a thread is blocked in a wait on the cycle timer (within 5 s).
bool timer_has_waiter();

}  // namespace fake
