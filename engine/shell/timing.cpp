// The engine's timing; see timing.h.
#include "engine/shell/timing.h"

#include "platform/clock.h"

#include <algorithm>
#include <limits>

uint32_t g_cpuTicksPerMicro = 0;

namespace
{

constexpr uint16_t kCalibrationSleepMs = 63;
constexpr unsigned kTicksToPerMicroShift = 16;    // 63 ms ~ 65,536 us
constexpr uint64_t kMinimumSecondTicks = 65536;
constexpr int32_t kNegativeClockElapsedMs = 1000000;

// a - b on 32-bit clock values, modulo 2^32 (no signed overflow).
int32_t ClockDifference(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Lets a sibling hyper-thread run while this one spins.
inline void SpinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

int32_t ElapsedSeconds(int32_t start, int32_t* now)
{
    const int32_t clock = platform::ClockMs();
    if (now != nullptr)
        *now = clock;
    // Signed division truncates toward zero.
    return ClockDifference(clock, start) / 1000;
}

int32_t ElapsedMs(int32_t start, int32_t* now)
{
    const int32_t clock = platform::ClockMs();
    if (now != nullptr)
        *now = clock;
    if (clock < 0)
        return kNegativeClockElapsedMs;
    return std::max<int32_t>(ClockDifference(clock, start), 1);
}

CStopwatch::CStopwatch()
{
    Start();
}

void CStopwatch::Start()
{
    m_start = platform::ClockMs();
}

int32_t CStopwatch::ElapsedMs() const
{
    return ClockDifference(platform::ClockMs(), m_start);
}

int ReadTimeStampCounter(uint64_t* out)
{
    if (platform::ReadTickCounter(out))
        return 1;
    *out = 0;
    return 0;
}

void CalibrateCpuClock()
{
    // A counter that cannot be read, or reads 0, is no counter.
    uint64_t before = 0;
    if (ReadTimeStampCounter(&before) == 0 || before == 0)
    {
        g_cpuTicksPerMicro = 1;
        return;
    }

    uint64_t after = 0;
    SleepMs(kCalibrationSleepMs);
    if (ReadTimeStampCounter(&after) == 0)
    {
        g_cpuTicksPerMicro = 1;
        return;
    }
    uint64_t rate = (after - before) >> kTicksToPerMicroShift;

    // A second measurement guards against a first one stretched by a late
    // wake-up; it counts only when it saw a plausible number of ticks.
    if (ReadTimeStampCounter(&before) != 0)
    {
        SleepMs(kCalibrationSleepMs);
        if (ReadTimeStampCounter(&after) != 0)
        {
            const uint64_t ticks = after - before;
            if (ticks > kMinimumSecondTicks)
                rate = std::min(rate, ticks >> kTicksToPerMicroShift);
        }
    }

    rate = std::min<uint64_t>(rate, std::numeric_limits<uint32_t>::max());
    g_cpuTicksPerMicro = rate == 0 ? 1 : static_cast<uint32_t>(rate);
}

void DelayMicro(uint16_t microseconds)
{
    if (microseconds == 0)
        return;

    if (g_cpuTicksPerMicro != 0)
    {
        // Busy-wait on the raw monotonic clock: it is exact to well under a
        // microsecond on every CPU, with no counter rate to trust.
        const uint64_t start = platform::MonotonicRawNs();
        if (start == 0)
            return;
        const uint64_t waitNs = static_cast<uint64_t>(microseconds) * 1000;
        for (;;)
        {
            const uint64_t now = platform::MonotonicRawNs();
            if (now == 0 || now - start >= waitNs)
                return;
            SpinPause();
        }
    }

    uint32_t ms = microseconds / 1000u;
    if (ms != 0)
        ms += 1;
    SleepMs(static_cast<uint16_t>(ms));
}

void SleepMs(uint16_t ms)
{
    platform::SleepMs(ms);
}
