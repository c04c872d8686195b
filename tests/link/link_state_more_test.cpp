// More of the link primitives: the front-end's cancel key through the key
// FIFO during a wait, the answer byte sent byte-wide from FIFO mode, a FIFO
// that never drains, the option that keeps waits going, and the notice of
// a status that changes during a wait.
#include "engine/link/link_state.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/link/port_access.h"
#include "engine/shell/console_input.h"
#include "engine/shell/logs.h"
#include "engine/shell/options.h"
#include "engine/shell/text_view.h"
#include "platform/clock.h"
#include "platform/key_fifo.h"
#include "platform/lpt_port.h"
#include "tests/link/link_test_setup.h"
#include "tests/shell/console_test_fixture.h"

namespace
{

using link_test::g_cablePath;
using link_test::g_exits;
using link_test::g_printed;
using link_test::RecordExit;
using link_test::CollectPrinted;
using link_test::Printed;
using link_test::OpenCable;
using link_test::WaitChild;

// Standard parallel port addresses worked out from the base: status at 0x379, and the extended
// registers 0x400 above the base, so the FIFO is at 0x778 and the extended control register at
// 0x77A.
constexpr uint16_t kBase = 0x378;
constexpr uint16_t kStatus = kBase + 1;
constexpr uint16_t kFifo = kBase + 0x400;
// The top three bits of this register select the port mode, so a value masked with 0xE0 that gives
// 0x60 means ECP. Bit 0 reads 1 while the FIFO is empty.
constexpr uint16_t kEcr = kBase + 0x402;

// A clock that moves 100 ms at every reading, and the reading at which the
// abort key is posted (0: never).
std::atomic<int32_t> g_steppedNow{1000};
std::atomic<int32_t> g_abortAt{0};
// Stands in for the real clock, so a long time-out runs out after a number of readings and not
// after real time. A wait of 3,000 ms is over after about 30 readings, or sooner if the code also
// sleeps.
int32_t SteppedClockMs()
{
    // fetch_add gives back the old value, so the 100 is added again to return the new time: from
    // 1000 the first reading is 1100.
    const int32_t now = g_steppedNow.fetch_add(100) + 100;
    const int32_t abortAt = g_abortAt.load();
    // The key is posted once. Clearing g_abortAt first stops later readings from posting it again,
    // and a zero afterwards tells a test that the key was sent.
    if (abortAt != 0 && now >= abortAt) {
        g_abortAt.store(0);
        g_consoleInput.PostAbortKey();
    }
    return now;
}
// Moves the time on without sleeping. A due abort key is not posted here but at the next clock
// reading.
void SteppedSleepMs(uint32_t ms)
{
    g_steppedNow.fetch_add(int32_t(ms));
}
const platform::TimeSource kSteppedTime{&SteppedClockMs, &SteppedSleepMs, nullptr, nullptr};

// A port whose status reads follow a script: `first` for the first reads,
// then `later`.
class CScriptedStatusPort final : public platform::ILptPort
{
public:
    // The script is static because the driver creates the port through the factory, so a test has
    // no object to set it on.
    static inline unsigned s_switchAfter = 0;
    static inline uint8_t s_first = 0x7F;
    static inline uint8_t s_later = 0x7F;

    uint8_t ReadByte(uint16_t port) override
    {
        // Reads of other registers get a fixed value and do not use up the script; only status
        // reads are counted.
        if (port != kStatus)
            return 0xFF;
        // With s_switchAfter at 3000, reads 0 to 2999 give s_first and the rest s_later; with 0
        // the very first read already gives s_later.
        return m_reads++ < s_switchAfter ? s_first : s_later;
    }
    void WriteByte(uint16_t, uint8_t) override {}
    size_t FifoReceiveBurst(uint16_t, uint8_t*) override { return 0; }
    size_t FifoSendBurst(uint16_t, const uint8_t*) override { return 0; }
    uint32_t Version() override { return 0x100; }
    void AcknowledgeInterrupt(uint16_t, uint8_t) override {}
    bool Reserve(std::string*) override { return true; }
    uint16_t KnownBase() const override { return kBase; }
    std::string Describe() const override { return "scripted"; }

private:
    // Counted per port object, so closing and reopening the driver starts the script again.
    unsigned m_reads = 0;
};

std::unique_ptr<platform::ILptPort> OpenScripted(std::string*)
{
    return std::make_unique<CScriptedStatusPort>();
}

class LinkStateMoreTest : public ::testing::Test
{
protected:
    // Each test calls this itself instead of relying on SetUp, because the clock differs from test
    // to test. It resets the link globals, so a test sets its own options, such as g_doNotExit,
    // after this call.
    void Open(const platform::TimeSource* time)
    {
        console_test::ConsoleTestOptions options;
        options.folderPrefix = "link_more";
        options.time = time;
        m_console.Open(options);
        g_cablePath = m_console.Folder() + "cable";
        ASSERT_EQ(platform::CreateSimCable(g_cablePath, platform::SimCableConfig()), 0);
        CloseIoDriver();
        SetLptPortFactoryForTest(&OpenCable);
        SetLinkExitHandler(&RecordExit);
        ResetLogsForTest();
        SetLogFolder(m_console.Folder());
        SetProtocolLogSink(&CollectPrinted);
        g_printed.clear();
        g_exits.clear();
        g_lptLink = CLptLinkState();
        ResetLinkPortFields(g_lptLink);
        g_linkDirection = kLinkReceive;
        g_eppHandshake = 0;
        g_doNotExit = 0;
        g_abortAt.store(0);
    }

    // Also called by hand at the end of each pass of a looping test, after which the framework
    // calls it once more, so it has to stand being run twice in a row.
    void TearDown() override
    {
        CloseIoDriver();
        SetLptPortFactoryForTest(nullptr);
        SetLinkExitHandler(nullptr);
        SetProtocolLogSink(nullptr);
        g_protocolLogOn = 0;
        g_eppHandshake = 0;
        g_doNotExit = 0;
        g_abortAt.store(0);
        ResetLogsForTest();
        g_lptLink = CLptLinkState();
        g_linkDirection = kLinkReceive;
        m_console.Close();
    }

    console_test::CConsoleTestEnvironment m_console;
};

TEST_F(LinkStateMoreTest, TheCancelKeyFromTheKeyFifoEndsAWaitForThePartner)
{
    Open(nullptr);
    g_protocolLogOn = 1;
    // The FIFO is opened before the key is posted, so the record waits in it until the wait for
    // the partner reads it.
    ASSERT_EQ(g_consoleInput.OpenKeyFifo(m_console.Folder()), 0);
    ASSERT_NE(OpenIoDriver(), nullptr);
    link_test::ConfigureLink(g_lptLink, false);
    // Posted from outside, as the front-end posts it.
    const std::string fifo = platform::KeyFifoPath(m_console.Folder(), ::getpid());
    ASSERT_EQ(platform::PostKeyRecord(fifo, platform::kKeyMessageDown, kVirtualKeyEngineAbort), 0);
    // No partner: the lines never read 0x08, and the wait runs 100,000 ms
    // unless the key ends it.
    EXPECT_EQ(WaitForLinkStatus(g_lptLink, 0, 0x08, 100000), kWaitAborted);
    EXPECT_TRUE(IsLinkAborted(g_lptLink));
    const std::string log = console_test::ReadFile(m_console.Folder() + kProtocolLogName);
    EXPECT_NE(log.find("#Warning = Transfer partner not ready!"), std::string::npos) << log;
    g_consoleInput.CloseKeyFifo();
}

TEST_F(LinkStateMoreTest, AnOtherKeyFromTheKeyFifoDoesNotEndTheWait)
{
    Open(&kSteppedTime);
    ASSERT_EQ(g_consoleInput.OpenKeyFifo(m_console.Folder()), 0);
    ASSERT_NE(OpenIoDriver(), nullptr);
    link_test::ConfigureLink(g_lptLink, false);
    const std::string fifo = platform::KeyFifoPath(m_console.Folder(), ::getpid());
    ASSERT_EQ(platform::PostKeyRecord(fifo, platform::kKeyMessageDown, 0x41), 0);
    // The key is queued before the wait starts, so a wait that took any key for a cancel would
    // return kWaitAborted here.
    EXPECT_EQ(WaitForLinkStatus(g_lptLink, 0, 0x08, 3000), kWaitTimedOut);
    EXPECT_FALSE(IsLinkAborted(g_lptLink));
    g_consoleInput.CloseKeyFifo();
}

TEST_F(LinkStateMoreTest, WithTheHandshakeOptionTheAnswerGoesByteWideFromFifoMode)
{
    Open(nullptr);
    constexpr int kChildNoPort = 3;
    // The fork comes before either side opens the driver, so each process opens its own end of the
    // cable. The child leaves with _exit, which keeps it out of the test framework's clean-up, and
    // hands the received byte back as its exit status.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The partner takes the answer in port mode.
        if (OpenIoDriver() == nullptr)
            ::_exit(kChildNoPort);
        link_test::ConfigureLink(g_lptLink, false);
        g_linkDirection = kLinkSend;
        SetLinkDirection(g_lptLink, 0, kLinkReceive, false, false);
        ::_exit(ReceiveAnswerByte(g_lptLink, 0, 0));
    }
    ASSERT_NE(OpenIoDriver(), nullptr);
    link_test::ConfigureLink(g_lptLink, true);
    // Set after the fork, so only this process uses the option; the child's copy stays 0.
    g_eppHandshake = 1;
    g_linkDirection = kLinkReceive;
    EXPECT_FALSE(SendAnswerByte(g_lptLink, kAnswerDone, 0));
    EXPECT_EQ(WaitChild(child), kAnswerDone);
    EXPECT_TRUE(g_exits.empty());
    // The port is back in ECP mode afterwards.
    EXPECT_EQ(PortReadByte(kEcr) & 0xE0, 0x60);
    EXPECT_TRUE(IsEcpModeActive(g_lptLink));
}

TEST_F(LinkStateMoreTest, AFifoThatNeverDrainsEndsTheWaitWithItsStatus)
{
    Open(&kSteppedTime);
    ASSERT_NE(OpenIoDriver(), nullptr);
    link_test::ConfigureLink(g_lptLink, true);
    // Nobody at the other end takes the byte out of this side's FIFO.
    PortWriteByte(kFifo, 0x5A);
    ASSERT_NE(PortReadByte(kEcr) & 0x01, 0x01) << "the FIFO holds the byte";
    EXPECT_EQ(WaitLinkDrained(g_lptLink, 3, 2000), 0);
    EXPECT_TRUE(Printed("The ECP FIFO did not drain!")) << g_printed.size();
    // The 3 and the 2000 passed to the wait come back in the printed lines.
    EXPECT_TRUE(Printed("3--- InternalStatus( ECR 0x")) << g_printed.size();
    EXPECT_TRUE(Printed("TO 2000,3")) << g_printed.size();
}

// One row of the table: the option's value, whether the link is flagged as aborted before the
// wait, and the result expected from it.
struct DoNotExitCase
{
    const char* what;
    uint8_t doNotExit;
    bool aborted;
    int result;
};

TEST_F(LinkStateMoreTest, TheDoNotExitOptionKeepsAWaitGoingUntilTheAbortKey)
{
    const DoNotExitCase cases[] = {
        {"plain", 0, false, kWaitTimedOut},
        {"do not exit", 1, false, kWaitAborted},
        {"do not exit, link aborted", 1, true, kWaitTimedOut},
    };
    for (const DoNotExitCase& c : cases) {
        // Names the row in a failure message, since all rows share the same checks.
        SCOPED_TRACE(c.what);
        Open(&kSteppedTime);
        ASSERT_NE(OpenIoDriver(), nullptr);
        link_test::ConfigureLink(g_lptLink, false);
        g_doNotExit = c.doNotExit;
        if (c.aborted)
            SetLinkFlags(g_lptLink, kLinkFlagAborted);
        // Long after the time-out of 1,000 ms the abort key comes.
        g_abortAt.store(g_steppedNow.load() + 60000);
        EXPECT_EQ(WaitForLinkStatus(g_lptLink, 0, 0x08, 1000), c.result);
        if (c.result == kWaitAborted) {
            // g_abortAt drops to 0 only when the clock posts the key, 60,000 ms on, so it shows
            // which of the two ended the wait.
            EXPECT_EQ(g_abortAt.load(), 0) << "the wait outlasted its time-out";
        } else {
            EXPECT_NE(g_abortAt.load(), 0) << "the wait ended at its time-out";
        }
        // A key still due, or one already posted, must not reach the next row.
        g_abortAt.store(0);
        g_consoleInput.Reset();
        TearDown();
    }
}

TEST_F(LinkStateMoreTest, AStatusThatChangesDuringAWaitIsShownAfterASecond)
{
    Open(&kSteppedTime);
    // Replaces the cable factory that Open installed, so it must come after Open and before
    // OpenIoDriver.
    SetLptPortFactoryForTest(&OpenScripted);
    // The status starts as an open end and turns into something else that
    // still does not match.
    CScriptedStatusPort::s_switchAfter = 3000;
    CScriptedStatusPort::s_first = 0x7F;
    CScriptedStatusPort::s_later = 0x5F;
    ASSERT_NE(OpenIoDriver(), nullptr);
    link_test::ConfigureLink(g_lptLink, false);
    EXPECT_EQ(WaitForLinkStatus(g_lptLink, 0, 0x20, 30000), kWaitTimedOut);
    EXPECT_TRUE(Printed("(7f!=5f)"));
    // An unchanged status is never shown.
    g_printed.clear();
    CloseIoDriver();
    // Now each status read gives 0x7F from the start. The printed lines were cleared above, so the
    // notice from the first wait cannot be found by the last check.
    CScriptedStatusPort::s_switchAfter = 0;
    CScriptedStatusPort::s_later = 0x7F;
    ASSERT_NE(OpenIoDriver(), nullptr);
    link_test::ConfigureLink(g_lptLink, false);
    EXPECT_EQ(WaitForLinkStatus(g_lptLink, 0, 0x20, 30000), kWaitTimedOut);
    EXPECT_FALSE(Printed("!="));
}

}  // namespace
