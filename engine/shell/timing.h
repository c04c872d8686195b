// The engine's timing: elapsed milliseconds and seconds on the millisecond
// clock, a stopwatch, the calibrated rate of the CPU's time-stamp counter,
// microsecond delays and millisecond sleeps.
//
// The millisecond clock is platform::ClockMs (milliseconds since the process
// started, 32 bits). Every clock, counter and sleep goes through the platform's
// time source, so tests can replace all of them.
#pragma once

#include <cstdint>

// Time-stamp counter ticks per microsecond, measured by CalibrateCpuClock;
// 1 when the CPU has no usable counter, 0 before calibration. Written once at
// start-up on the main thread.
extern uint32_t g_cpuTicksPerMicro;

// Reads the millisecond clock into *now (when now is not null) and returns the
// whole seconds since start: (now - start) / 1000, truncated toward zero. The
// difference is taken modulo 2^32, so a clock that wrapped past 2^31 between
// start and now still gives the time that passed.
int32_t ElapsedSeconds(int32_t start, int32_t* now);

// Reads the millisecond clock into *now (when now is not null) and returns the
// milliseconds since start, at least 1 so that a rate divided by it never
// divides by zero. A negative clock value returns 1,000,000.
int32_t ElapsedMs(int32_t start, int32_t* now);

// Measures milliseconds on the millisecond clock from the last start.
class CStopwatch
{
public:
    // Starts the stopwatch.
    CStopwatch();

    // Restarts it: the start becomes the clock's current value.
    void Start();

    // Clock - start, in milliseconds (0 right after Start; taken modulo 2^32).
    int32_t ElapsedMs() const;

private:
    int32_t m_start;
};

// Reads the CPU's time-stamp counter into *out and returns 1. Without a counter
// returns 0 and sets *out to 0. out must not be null.
int ReadTimeStampCounter(uint64_t* out);

// Sets g_cpuTicksPerMicro: the counter ticks during a 63 ms sleep shifted right
// by 16 (63 ms is close to 65,536 microseconds), the smaller of two such
// measurements when the second one saw more than 65,536 ticks. 1 when there is
// no counter; never 0 afterwards.
void CalibrateCpuClock();

// Waits microseconds. 0 returns at once. After calibration it busy-waits on the
// raw monotonic clock until the time has passed (a failed clock read ends the
// wait at once). Before calibration it sleeps microseconds / 1000 ms, plus 1 ms
// when that quotient is not 0, so that delays under 1,000 microseconds sleep
// 0 ms and longer ones never sleep short.
void DelayMicro(uint16_t microseconds);

// Sleeps ms milliseconds (the platform's sleep: a signal does not cut it short).
void SleepMs(uint16_t ms);
