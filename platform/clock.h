// Time services: the engine's millisecond clock, sleeps, a raw monotonic
// nanosecond clock for busy-waits and the CPU's time-stamp counter.
//
// Every call goes through the active time source. That is the real one below
// unless a test has installed its own with SetTimeSourceForTest, so tests can
// drive the engine's timing with a fake clock and record its sleeps.
//
// The functions live in namespace platform because the engine has a 16-bit
// SleepMs of its own (engine/shell/timing.h) that calls this one.
#pragma once

#include <cstdint>

namespace platform
{

// Milliseconds since the process started, from CLOCK_MONOTONIC, cut to 32 bits.
// It takes the place of the C run time's clock(), which on Linux counts CPU
// time and so would stand still while the engine sleeps or waits for a device.
// The start is taken while the program initialises. After about 24.8 days the
// value turns negative, and after about 49.7 days it wraps to 0.
int32_t ClockMs();

// Sleeps for ms milliseconds. A signal that interrupts the sleep does not cut
// it short: the sleep is resumed with the time that was left.
void SleepMs(uint32_t ms);

// CLOCK_MONOTONIC_RAW in nanoseconds (not slewed by NTP), for busy-waits.
// 0 when the clock cannot be read.
uint64_t MonotonicRawNs();

// Reads the CPU's time-stamp counter into *out and returns true, where the CPU
// has one (x86 and x86-64). Elsewhere, or when out is null, returns false and
// leaves *out alone.
bool ReadTickCounter(uint64_t* out);

// A replacement for the real time services. A null member falls back to the
// real service, so a test fakes only what it needs.
struct TimeSource
{
    int32_t (*clockMs)();
    void (*sleepMs)(uint32_t ms);
    bool (*readTickCounter)(uint64_t* out);
    uint64_t (*monotonicRawNs)();
};

// Installs source as the active time source (nullptr restores the real one) and
// returns the one that was active before (nullptr for the real one). The source
// must stay alive while it is installed. Readers on any thread see either the
// old or the new source, never a mixture.
const TimeSource* SetTimeSourceForTest(const TimeSource* source);

// Installs a time source for the lifetime of the object and then puts back the
// one that was active before.
class CScopedTimeSource
{
public:
    explicit CScopedTimeSource(const TimeSource* source)
        : m_previous(SetTimeSourceForTest(source))
    {
    }
    ~CScopedTimeSource() { SetTimeSourceForTest(m_previous); }
    CScopedTimeSource(const CScopedTimeSource&) = delete;
    CScopedTimeSource& operator=(const CScopedTimeSource&) = delete;

private:
    const TimeSource* m_previous;
};

} // namespace platform
