// Tests of the engine's timing: elapsed times, the stopwatch, counter
// calibration and microsecond delays on a fake clock, then the real clock.
#include "engine/shell/timing.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <vector>

namespace
{

// A fake of every time service. A sleep records its length and moves every
// clock on by it; the tick counter also moves by a scripted number of ticks
// for each sleep (ticksPerMs x ms once the script is used up).
struct FakeTime
{
    int32_t clockMs = 0;

    bool hasCounter = true;
    int counterFailsFromRead = 0;    // 1-based read that fails first; 0: none
    uint64_t counter = 0x123456789ull;
    uint64_t ticksPerMs = 1000000;    // 1 GHz
    std::vector<uint64_t> ticksPerSleep;
    int counterReads = 0;

    uint64_t rawNs = 5000000000ull;
    uint64_t rawStepNs = 0;           // added after every read
    uint64_t lastRawRead = 0;
    int rawReads = 0;

    std::vector<uint32_t> sleeps;
};

FakeTime g_fake;

int32_t FakeClockMs()
{
    return g_fake.clockMs;
}

void FakeSleepMs(uint32_t ms)
{
    const size_t index = g_fake.sleeps.size();
    g_fake.sleeps.push_back(ms);
    g_fake.clockMs = static_cast<int32_t>(static_cast<uint32_t>(g_fake.clockMs) + ms);
    g_fake.rawNs += static_cast<uint64_t>(ms) * 1000000;
    g_fake.counter += index < g_fake.ticksPerSleep.size() ? g_fake.ticksPerSleep[index]
                                                          : g_fake.ticksPerMs * ms;
}

bool FakeReadTickCounter(uint64_t* out)
{
    ++g_fake.counterReads;
    if (!g_fake.hasCounter)
        return false;
    if (g_fake.counterFailsFromRead != 0 && g_fake.counterReads >= g_fake.counterFailsFromRead)
        return false;
    *out = g_fake.counter;
    return true;
}

uint64_t FakeMonotonicRawNs()
{
    ++g_fake.rawReads;
    g_fake.lastRawRead = g_fake.rawNs;
    g_fake.rawNs += g_fake.rawStepNs;
    return g_fake.lastRawRead;
}

const platform::TimeSource kFakeTime{FakeClockMs, FakeSleepMs, FakeReadTickCounter,
                                     FakeMonotonicRawNs};

// Runs a test on the fake time source, uncalibrated, and puts back the real
// source and the rate afterwards.
class FakeTimingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_fake = FakeTime{};
        m_savedRate = g_cpuTicksPerMicro;
        g_cpuTicksPerMicro = 0;
    }
    void TearDown() override { g_cpuTicksPerMicro = m_savedRate; }

private:
    platform::CScopedTimeSource m_source{&kFakeTime};
    uint32_t m_savedRate = 0;
};

struct ElapsedCase
{
    int32_t start;
    int32_t clock;
    int32_t expected;
};

TEST_F(FakeTimingTest, ElapsedMsIsAtLeastOneAndCapsANegativeClock)
{
    const ElapsedCase cases[] = {
        {5000, 5000, 1},                  // right after its start: 1, never 0
        {5000, 5001, 1},
        {5000, 5250, 250},
        {5000, 4000, 1},                  // a start in the future still gives 1
        {0, INT32_MAX, INT32_MAX},
        {INT32_MAX - 99, INT32_MAX, 99},
        {5000, -1, 1000000},              // negative clock
        {INT32_MAX - 10, INT32_MIN, 1000000},
        {-100, -50, 1000000},
    };
    for (const ElapsedCase& c : cases)
    {
        g_fake.clockMs = c.clock;
        int32_t now = 0x5A5A;
        EXPECT_EQ(ElapsedMs(c.start, &now), c.expected) << c.start << " -> " << c.clock;
        EXPECT_EQ(now, c.clock);
    }
    EXPECT_EQ(ElapsedMs(-1, nullptr), 1000000);
}

TEST_F(FakeTimingTest, ElapsedMsRightAfterReadingTheClock)
{
    g_fake.clockMs = 777;
    int32_t start = 0;
    ElapsedMs(0, &start);
    EXPECT_EQ(ElapsedMs(start, nullptr), 1);
}

TEST_F(FakeTimingTest, ElapsedSecondsTruncatesTowardZero)
{
    const ElapsedCase cases[] = {
        {0, 0, 0},
        {0, 999, 0},
        {0, 1000, 1},
        {0, 1999, 1},
        {1000, 3999, 2},
        {2500, 1000, -1},                         // -1.5 s: toward zero, not -2
        {-5000, -2000, 3},                        // no special case for a negative clock
        {INT32_MAX - 499, INT32_MIN + 1500, 2},   // 2,000 ms across the wrap to negative
    };
    for (const ElapsedCase& c : cases)
    {
        g_fake.clockMs = c.clock;
        int32_t now = 0x5A5A;
        EXPECT_EQ(ElapsedSeconds(c.start, &now), c.expected) << c.start << " -> " << c.clock;
        EXPECT_EQ(now, c.clock);
    }
}

TEST_F(FakeTimingTest, StopwatchMeasuresFromItsLastStart)
{
    g_fake.clockMs = 100;
    CStopwatch stopwatch;
    EXPECT_EQ(stopwatch.ElapsedMs(), 0);
    g_fake.clockMs = 350;
    EXPECT_EQ(stopwatch.ElapsedMs(), 250);
    stopwatch.Start();
    EXPECT_EQ(stopwatch.ElapsedMs(), 0);
    g_fake.clockMs = INT32_MIN + 49;    // 2^31 - 350 + 49 ms later, across the wrap
    EXPECT_EQ(stopwatch.ElapsedMs(), INT32_MAX - 350 + 50);
}

TEST_F(FakeTimingTest, ReadTimeStampCounter)
{
    uint64_t value = 0;
    EXPECT_EQ(ReadTimeStampCounter(&value), 1);
    EXPECT_EQ(value, g_fake.counter);

    g_fake.hasCounter = false;
    value = 99;
    EXPECT_EQ(ReadTimeStampCounter(&value), 0);
    EXPECT_EQ(value, 0u);
}

struct CalibrationCase
{
    const char* name;
    bool hasCounter;
    uint64_t counterStart;
    int counterFailsFromRead;
    std::vector<uint64_t> ticksPerSleep;
    uint32_t expectedRate;
    std::vector<uint32_t> expectedSleeps;
};

TEST_F(FakeTimingTest, CalibrationTable)
{
    const std::vector<uint32_t> two = {63, 63};
    const std::vector<uint32_t> one = {63};
    const std::vector<uint32_t> none;
    // Rates by hand: 63,000,000 / 65,536 = 961.3, 50,000,000 / 65,536 = 762.9.
    const CalibrationCase cases[] = {
        {"1 GHz", true, 0x123456789ull, 0, {}, 961, two},
        {"first smaller", true, 1, 0, {50000000, 63000000}, 762, two},
        {"second smaller", true, 1, 0, {63000000, 50000000}, 762, two},
        {"second of 65,536 ignored", true, 1, 0, {63000000, 65536}, 961, two},
        {"second of 65,537 counts", true, 1, 0, {63000000, 65537}, 1, two},
        {"second of 0 ignored", true, 1, 0, {63000000, 0}, 961, two},
        {"0 becomes 1", true, 1, 0, {1000, 1000}, 1, two},
        {"smaller 0 becomes 1", true, 1, 0, {65535, 63000000}, 1, two},
        {"no counter", false, 1, 0, {}, 1, none},
        {"counter reads 0", true, 0, 0, {}, 1, none},
        {"second read fails", true, 1, 2, {63000000}, 1, one},
        {"third read fails", true, 1, 3, {50000000}, 762, one},
        {"fourth read fails", true, 1, 4, {50000000, 10000000}, 762, two},
    };
    for (const CalibrationCase& c : cases)
    {
        g_fake = FakeTime{};
        g_fake.hasCounter = c.hasCounter;
        g_fake.counter = c.counterStart;
        g_fake.counterFailsFromRead = c.counterFailsFromRead;
        g_fake.ticksPerSleep = c.ticksPerSleep;
        g_cpuTicksPerMicro = 0;
        CalibrateCpuClock();
        EXPECT_EQ(g_cpuTicksPerMicro, c.expectedRate) << c.name;
        EXPECT_EQ(g_fake.sleeps, c.expectedSleeps) << c.name;
    }
}

TEST_F(FakeTimingTest, CalibrationMeasuresEachSleepFromItsOwnStart)
{
    // Ticks also pass between the sleeps: the second measurement must start at
    // its own first reading, not at the end of the first sleep. The 63 ms sleeps
    // see 63,000,000 ticks each; 100,000,000 more pass between them.
    struct Counting
    {
        static bool Read(uint64_t* out)
        {
            ++g_fake.counterReads;
            // The 3rd reading (start of the second measurement) comes after the
            // extra ticks.
            if (g_fake.counterReads == 3)
                g_fake.counter += 100000000;
            *out = g_fake.counter;
            return true;
        }
    };
    const platform::TimeSource source{FakeClockMs, FakeSleepMs, Counting::Read, nullptr};
    platform::CScopedTimeSource scope(&source);
    g_fake.ticksPerSleep = {63000000, 50000000};
    CalibrateCpuClock();
    EXPECT_EQ(g_cpuTicksPerMicro, 762u);
}

struct UncalibratedDelayCase
{
    uint16_t microseconds;
    std::vector<uint32_t> expectedSleeps;
};

TEST_F(FakeTimingTest, DelayBeforeCalibrationSleepsWholeMilliseconds)
{
    const UncalibratedDelayCase cases[] = {
        {0, {}},         // returns at once, no sleep at all
        {1, {0}},
        {500, {0}},
        {999, {0}},
        {1000, {2}},
        {2500, {3}},
        {65535, {66}},
    };
    for (const UncalibratedDelayCase& c : cases)
    {
        g_fake.sleeps.clear();
        DelayMicro(c.microseconds);
        EXPECT_EQ(g_fake.sleeps, c.expectedSleeps) << c.microseconds;
    }
    EXPECT_EQ(g_fake.rawReads, 0);
    EXPECT_EQ(g_fake.counterReads, 0);
}

struct CalibratedDelayCase
{
    uint32_t rate;
    uint16_t microseconds;
    uint64_t rawStepNs;
    uint64_t expectedLastReadOffsetNs;    // the first reading at or past the end
};

TEST_F(FakeTimingTest, DelayAfterCalibrationBusyWaitsOnTheRawClock)
{
    const CalibratedDelayCase cases[] = {
        {1, 5, 100, 5000},
        {961, 5, 100, 5000},
        {961, 1, 300, 1200},
        {961, 7, 2000, 8000},
        {3000, 65535, 1000, 65535000},
    };
    for (const CalibratedDelayCase& c : cases)
    {
        g_fake = FakeTime{};
        g_fake.rawStepNs = c.rawStepNs;
        const uint64_t start = g_fake.rawNs;
        g_cpuTicksPerMicro = c.rate;
        DelayMicro(c.microseconds);
        EXPECT_EQ(g_fake.lastRawRead - start, c.expectedLastReadOffsetNs)
            << c.rate << " " << c.microseconds;
        EXPECT_TRUE(g_fake.sleeps.empty());
        EXPECT_EQ(g_fake.counterReads, 0);    // the counter serves calibration only
    }
}

TEST_F(FakeTimingTest, DelayEndsAtOnceOnAFailedClockRead)
{
    g_cpuTicksPerMicro = 961;
    g_fake.rawNs = 0;
    g_fake.rawStepNs = 0;
    DelayMicro(1000);
    EXPECT_EQ(g_fake.rawReads, 1);

    g_fake.rawReads = 0;
    DelayMicro(0);
    EXPECT_EQ(g_fake.rawReads, 0);
    EXPECT_TRUE(g_fake.sleeps.empty());
}

TEST_F(FakeTimingTest, SleepMsUsesThePlatformSleep)
{
    SleepMs(0);
    SleepMs(63);
    SleepMs(65535);
    EXPECT_EQ(g_fake.sleeps, (std::vector<uint32_t>{0, 63, 65535}));
}

// The real clock and sleep.
class RealTimingTest : public ::testing::Test
{
protected:
    void SetUp() override { m_savedRate = g_cpuTicksPerMicro; }
    void TearDown() override { g_cpuTicksPerMicro = m_savedRate; }

private:
    uint32_t m_savedRate = 0;
};

TEST_F(RealTimingTest, StopwatchAcrossARealSleep)
{
    // A clock of CPU time would read close to 0 here.
    CStopwatch stopwatch;
    SleepMs(2000);
    const int32_t elapsed = stopwatch.ElapsedMs();
    EXPECT_GE(elapsed, 2000);
    EXPECT_LE(elapsed, 2300);
}

TEST_F(RealTimingTest, DelayAfterCalibrationLastsItsTime)
{
    g_cpuTicksPerMicro = 0;
    CalibrateCpuClock();
    EXPECT_GE(g_cpuTicksPerMicro, 1u);

    const uint64_t before = platform::MonotonicRawNs();
    DelayMicro(1000);
    const uint64_t after = platform::MonotonicRawNs();
    EXPECT_GE(after - before, 950000u);
}

} // namespace
