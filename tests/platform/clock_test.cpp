// Tests of the platform time services: the real clocks against the kernel's
// own clocks, a sleep that survives signals, and the replaceable time source.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace
{

using std::chrono::milliseconds;
using std::chrono::steady_clock;

int64_t MsSince(steady_clock::time_point start)
{
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

// How long this process has existed, in ms: the system's uptime minus the
// process's start time, both as /proc shows them (10 ms resolution).
// INT64_MIN on failure.
int64_t ProcessAgeMs()
{
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (!std::getline(stat, line))
        return INT64_MIN;
    // The command name (field 2) is in parentheses and may hold blanks; field 22
    // (starttime, in clock ticks after boot) is the 20th after the parenthesis.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return INT64_MIN;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    for (int i = 0; i < 19; ++i)
        rest >> field;
    unsigned long long startTicks = 0;
    if (!(rest >> startTicks))
        return INT64_MIN;
    std::ifstream uptimeFile("/proc/uptime");
    double uptimeSeconds = 0;
    if (!(uptimeFile >> uptimeSeconds))
        return INT64_MIN;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    const int64_t startMs = static_cast<int64_t>(startTicks * 1000 / static_cast<unsigned long long>(ticksPerSecond));
    return static_cast<int64_t>(uptimeSeconds * 1000) - startMs;
}

TEST(PlatformClock, CountsFromTheStartOfTheProcess)
{
    const int32_t clock = platform::ClockMs();
    const int64_t age = ProcessAgeMs();
    ASSERT_NE(age, INT64_MIN);
    EXPECT_GE(clock, 0);
    // Not the time since boot: the clock cannot be ahead of the process's age
    // (allowing for the 10 ms steps of both /proc values).
    EXPECT_LE(clock, age + 30);
}

TEST(PlatformClock, RunsOnWhileTheProcessSleeps)
{
    // A clock of CPU time would hardly move across a sleep.
    const int32_t before = platform::ClockMs();
    platform::SleepMs(300);
    const int32_t passed = platform::ClockMs() - before;
    EXPECT_GE(passed, 300);
    EXPECT_LE(passed, 1500);
}

TEST(PlatformClock, RawClockAdvancesAcrossASleep)
{
    const uint64_t before = platform::MonotonicRawNs();
    ASSERT_NE(before, 0u);
    platform::SleepMs(50);
    const uint64_t after = platform::MonotonicRawNs();
    EXPECT_GE(after - before, 50u * 1000 * 1000);
    EXPECT_LE(after - before, 1500u * 1000 * 1000);
}

TEST(PlatformClock, TickCounterWhereTheCpuHasOne)
{
    uint64_t first = 0xDEADu;
#if defined(__x86_64__) || defined(__i386__)
    ASSERT_TRUE(platform::ReadTickCounter(&first));
    platform::SleepMs(20);
    uint64_t second = 0;
    ASSERT_TRUE(platform::ReadTickCounter(&second));
    EXPECT_GT(second, first);
#else
    EXPECT_FALSE(platform::ReadTickCounter(&first));
    EXPECT_EQ(first, 0xDEADu);
#endif
    EXPECT_FALSE(platform::ReadTickCounter(nullptr));
}

std::atomic<int> g_signalsCaught{0};

extern "C" void CountSignal(int)
{
    g_signalsCaught.fetch_add(1);
}

TEST(PlatformSleep, ResumesAfterASignal)
{
    // A handler without SA_RESTART makes nanosleep return early with EINTR.
    struct sigaction action{};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    struct sigaction previous{};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    g_signalsCaught = 0;

    std::atomic<bool> sleeping{false};
    int64_t sleptMs = 0;
    std::thread sleeper([&] {
        const steady_clock::time_point start = steady_clock::now();
        sleeping = true;
        platform::SleepMs(300);
        sleptMs = MsSince(start);
    });
    while (!sleeping)
        std::this_thread::yield();
    // Three signals well inside the 300 ms.
    for (int i = 0; i < 3; ++i)
    {
        std::this_thread::sleep_for(milliseconds(40));
        pthread_kill(sleeper.native_handle(), SIGUSR1);
    }
    sleeper.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GE(g_signalsCaught.load(), 1);
    EXPECT_GE(sleptMs, 300);
}

// A fake that only replaces the millisecond clock.
int32_t FixedClock()
{
    return 4242;
}

int32_t OtherFixedClock()
{
    return -7;
}

int g_fakeSleeps = 0;

void RecordSleep(uint32_t)
{
    ++g_fakeSleeps;
}

TEST(PlatformTimeSource, ReplacesOnlyTheServicesItSets)
{
    const platform::TimeSource clockOnly{FixedClock, nullptr, nullptr, nullptr};
    EXPECT_EQ(platform::SetTimeSourceForTest(&clockOnly), nullptr);
    EXPECT_EQ(platform::ClockMs(), 4242);
    // The services it leaves null are the real ones.
    EXPECT_NE(platform::MonotonicRawNs(), 0u);
    const steady_clock::time_point start = steady_clock::now();
    platform::SleepMs(30);
    EXPECT_GE(MsSince(start), 30);

    EXPECT_EQ(platform::SetTimeSourceForTest(nullptr), &clockOnly);
    EXPECT_NE(platform::ClockMs(), 4242);
    EXPECT_GE(platform::ClockMs(), 0);
}

TEST(PlatformTimeSource, ScopedSourcesNestAndRestore)
{
    const platform::TimeSource outer{FixedClock, RecordSleep, nullptr, nullptr};
    const platform::TimeSource inner{OtherFixedClock, nullptr, nullptr, nullptr};
    g_fakeSleeps = 0;
    {
        platform::CScopedTimeSource outerScope(&outer);
        platform::SleepMs(10000);    // recorded, not slept
        EXPECT_EQ(g_fakeSleeps, 1);
        {
            platform::CScopedTimeSource innerScope(&inner);
            EXPECT_EQ(platform::ClockMs(), -7);
        }
        EXPECT_EQ(platform::ClockMs(), 4242);
    }
    EXPECT_NE(platform::ClockMs(), 4242);
    EXPECT_EQ(platform::SetTimeSourceForTest(nullptr), nullptr);
}

} // namespace
