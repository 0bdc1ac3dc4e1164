// align.cpp - ties the cycle to an outside periodic event (the sync events).
//
// The host calls align_tick once per sync event.  Negative arguments count
// events and measure their mean period on the wall clock; the first call of
// zero or more ends that calibration, and from then on each such call re-arms
// the cycle timer so that a cycle begins lead_percent of a period before the
// next event and the cycle period follows the sync period.  The state lives
// as long as the library is loaded, across stop and start.  Calls come from
// one host thread at a time; __tick and __CURRENT_TIME are read as the cycle
// thread last stored them.
#include <stdint.h>

#include "quendal.h"
#include "runtime/shared.h"

static constexpr int32_t kNotCalibrated = -1;
static constexpr int32_t kCalibrated = -2;
static constexpr int64_t kNsPerSecond = 1000000000;
static constexpr uint64_t kOneMs = 1000000;

// -1 not calibrated, -2 calibrated, n >= 0 calibrating with n events after
// the first.
static int32_t calibration_count = kNotCalibrated;
static quendal_time cal_begin = {0, 0};
static int64_t Tsync = 0;       // measured sync period, ns
static int32_t Nticks = 0;      // whole cycle periods in one sync period
static int64_t FreqCorr = 0;    // what whole periods leave over (see end_calibration)
static uint32_t last_tick = 0;  // __tick at the last fast-sync correction

// Signed 32-bit difference that wraps instead of overflowing.
static int32_t diff32(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }

// Two's-complement 64-bit arithmetic without signed-overflow UB; in range it
// is the ordinary result.
static int64_t add64(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
static int64_t sub64(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
static int64_t mul64(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }

// The cycle period as the timer gets it; 0 stands for 1 ms, which the start
// stores in its place, so a call before the first start must not divide by it.
static uint64_t cycle_period() {
    uint64_t period = shared_load(common_ticktime__);
    return period == 0 ? kOneMs : period;
}

static void calibration_event() {
    if (calibration_count == kCalibrated) calibration_count = kNotCalibrated;
    if (calibration_count == kNotCalibrated) PLC_GetTime(&cal_begin);
    // Saturates rather than overflowing after 2^31 events.
    if (calibration_count < INT32_MAX) calibration_count++;
}

// Ends a calibration with this call as its last event.  False, and back to
// not calibrated, when the measured period is unusable: zero (every event in
// one millisecond of the clock) or negative (the clock was set back).
static bool end_calibration(uint64_t cycle) {
    quendal_time now;
    PLC_GetTime(&now);
    int64_t elapsed = int64_t(diff32(now.sec, cal_begin.sec)) * kNsPerSecond +
                      diff32(now.nsec, cal_begin.nsec);
    int64_t measured = elapsed / (int64_t(calibration_count) + 1);
    if (measured <= 0) {
        calibration_count = kNotCalibrated;
        return false;
    }
    Tsync = measured;
    Nticks = int32_t(uint32_t(uint64_t(Tsync) / cycle));
    if (Nticks > 0) {
        FreqCorr = int64_t(uint64_t(Tsync) % cycle);
    } else {
        // cycle + FreqCorr is the smallest multiple of Tsync above the cycle.
        FreqCorr = Tsync - int64_t(cycle % uint64_t(Tsync));
    }
    calibration_count = kCalibrated;
    return true;
}

// Time since the current cycle began, or false when it lies outside the
// signed 32-bit range of nanoseconds (about 2.147 s either way), where it
// would give no meaningful correction.
static bool cycle_phase(int64_t *phase) {
    quendal_time now;
    PLC_GetTime(&now);
    int32_t began_sec = shared_load(__CURRENT_TIME.sec);
    int32_t began_nsec = shared_load(__CURRENT_TIME.nsec);
    int64_t wide = int64_t(diff32(now.sec, began_sec)) * kNsPerSecond +
                   (int64_t(now.nsec) - int64_t(began_nsec));
    if (wide < INT32_MIN || wide > INT32_MAX) return false;
    *phase = wide;
    return true;
}

static void alignment_event(int32_t lead_percent) {
    if (calibration_count < 0 && calibration_count != kCalibrated) return;
    uint64_t cycle = cycle_period();
    if (calibration_count >= 0 && !end_calibration(cycle)) return;

    int64_t phase;
    if (!cycle_phase(&phase)) return;
    int64_t period_ns = int64_t(cycle);

    if (Nticks > 0) {
        // One sync period spans Nticks cycles: spread the phase error over them.
        int64_t base = add64(period_ns, FreqCorr / Nticks);
        int64_t lead = int64_t((uint64_t(int64_t(lead_percent)) * uint64_t(base)) / 100);
        int64_t target = add64(period_ns, add64(sub64(phase, lead), FreqCorr) / Nticks);
        int64_t period = Nticks == 1 ? base : target;
        PLC_SetTimer(uint64_t(sub64(target, phase)), uint64_t(period));
        return;
    }

    // The sync is faster than the cycle: one correction per cycle.  Comparing
    // for inequality keeps corrections going after __tick wraps.
    uint32_t tick = shared_load(__tick);
    if (tick == last_tick) return;
    last_tick = tick;
    int64_t lead = mul64(lead_percent, Tsync) / 100;
    int64_t target = sub64(add64(add64(period_ns, FreqCorr), phase), lead);
    PLC_SetTimer(uint64_t(sub64(target, phase)), uint64_t(target));
}

void align_tick(int32_t lead_percent) {
    if (lead_percent < 0)
        calibration_event();
    else
        alignment_event(lead_percent);
}
