// Time services on Linux; see clock.h.
#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define ZT_HAVE_TICK_COUNTER 1
#else
#define ZT_HAVE_TICK_COUNTER 0
#endif

namespace platform
{
namespace
{

constexpr uint64_t kNsPerMs = 1000000;
constexpr uint64_t kNsPerSecond = 1000000000;

uint64_t ReadClockNs(clockid_t id)
{
    timespec now{};
    if (clock_gettime(id, &now) != 0)
        return 0;
    return static_cast<uint64_t>(now.tv_sec) * kNsPerSecond + static_cast<uint64_t>(now.tv_nsec);
}

// The moment the process started, on CLOCK_MONOTONIC. A function-local static,
// so that a reading from another file's static initialiser still finds it set.
uint64_t ProcessStartNs()
{
    static const uint64_t start = ReadClockNs(CLOCK_MONOTONIC);
    return start;
}

// Takes the start while the program initialises rather than at the first
// reading of the clock.
[[maybe_unused]] const uint64_t g_processStartAtInit = ProcessStartNs();

int32_t RealClockMs()
{
    const uint64_t elapsedMs = (ReadClockNs(CLOCK_MONOTONIC) - ProcessStartNs()) / kNsPerMs;
    // Keep the low 32 bits, as a 32-bit millisecond counter would.
    return static_cast<int32_t>(static_cast<uint32_t>(elapsedMs));
}

void RealSleepMs(uint32_t ms)
{
    timespec request{};
    request.tv_sec = static_cast<time_t>(ms / 1000);
    request.tv_nsec = static_cast<long>(ms % 1000) * static_cast<long>(kNsPerMs);
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
        request = remaining;
}

uint64_t RealMonotonicRawNs()
{
    return ReadClockNs(CLOCK_MONOTONIC_RAW);
}

bool RealReadTickCounter(uint64_t* out)
{
#if ZT_HAVE_TICK_COUNTER
    if (out == nullptr)
        return false;
    *out = static_cast<uint64_t>(__rdtsc());
    return true;
#else
    (void)out;
    return false;
#endif
}

std::atomic<const TimeSource*> g_timeSource{nullptr};

const TimeSource* ActiveSource()
{
    return g_timeSource.load(std::memory_order_acquire);
}

} // namespace

int32_t ClockMs()
{
    const TimeSource* source = ActiveSource();
    if (source != nullptr && source->clockMs != nullptr)
        return source->clockMs();
    return RealClockMs();
}

void SleepMs(uint32_t ms)
{
    const TimeSource* source = ActiveSource();
    if (source != nullptr && source->sleepMs != nullptr)
        source->sleepMs(ms);
    else
        RealSleepMs(ms);
}

uint64_t MonotonicRawNs()
{
    const TimeSource* source = ActiveSource();
    if (source != nullptr && source->monotonicRawNs != nullptr)
        return source->monotonicRawNs();
    return RealMonotonicRawNs();
}

bool ReadTickCounter(uint64_t* out)
{
    const TimeSource* source = ActiveSource();
    if (source != nullptr && source->readTickCounter != nullptr)
        return source->readTickCounter(out);
    return RealReadTickCounter(out);
}

const TimeSource* SetTimeSourceForTest(const TimeSource* source)
{
    return g_timeSource.exchange(source, std::memory_order_acq_rel);
}

} // namespace platform
