// The partner synchronisation between two processes over the simulated
// cable: both pattern bases in port and FIFO mode, the exact bytes the
// receiver takes, the final line state on both ends, damaged and hostile
// patterns, the time-out, the abort key and an aborted link.
#include "engine/link/partner_sync.h"

#include <gtest/gtest.h>

#include "tests/link/sim_port_forwarder.h"
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "platform/lpt_port.h"
#include "tests/link/link_test_setup.h"
#include "tests/shell/console_test_fixture.h"

namespace
{

using link_test::g_cablePath;
using link_test::g_printed;
using link_test::CollectPrinted;
using link_test::WaitChild;

// The registers sit at fixed offsets from the base: control at base + 2 (0x37A), the extended
// control register at base + 0x402 (0x77A).
constexpr uint16_t kBase = 0x378;
constexpr uint16_t kControl = kBase + 2;
constexpr uint16_t kEcr = kBase + 0x402;
constexpr uint32_t kHold = 60001;

// Counts port operations in this process only. After a fork the child counts in its own copy, so
// the tests can use it just for what the parent does.
unsigned g_accesses = 0;

// Wraps the simulated port and counts a call before passing it on unchanged. A burst counts as one
// access however many bytes it moves. Only the four operations overridden here are counted.
class CCountingPort final : public CSimPortForwarder
{
public:
    using CSimPortForwarder::CSimPortForwarder;

    uint8_t ReadByte(uint16_t port) override
    {
        ++g_accesses;
        return CSimPortForwarder::ReadByte(port);
    }
    void WriteByte(uint16_t port, uint8_t value) override
    {
        ++g_accesses;
        CSimPortForwarder::WriteByte(port, value);
    }
    size_t FifoReceiveBurst(uint16_t fifoPort, uint8_t* bytes) override
    {
        ++g_accesses;
        return CSimPortForwarder::FifoReceiveBurst(fifoPort, bytes);
    }
    size_t FifoSendBurst(uint16_t fifoPort, const uint8_t* bytes) override
    {
        ++g_accesses;
        return CSimPortForwarder::FifoSendBurst(fifoPort, bytes);
    }
};

// The factory SetUp installs for the port. It reads g_cablePath at the moment of opening, so the
// path must be set and the cable created before the driver is opened. A failed open is passed on
// as null, not wrapped.
std::unique_ptr<platform::ILptPort> OpenCable(std::string* error)
{
    auto port = platform::OpenSimLptPort(g_cablePath, error);
    if (port == nullptr)
        return nullptr;
    return std::make_unique<CCountingPort>(std::move(port));
}

void RecordExit(uint32_t, const std::string&) {}

// A clock that runs 5 s on with every look at it: a 120 s countdown ends
// after a few dozen looks, whatever the machine's speed.
int32_t g_rushedNow = 1000;
// Steps first and then returns, so the first look gives 6000 and 120 s pass in 24 looks. The value
// is not reset between tests: a later test carries on where the last one stopped, so only
// differences between looks mean anything.
int32_t RushedClockMs()
{
    g_rushedNow += 5000;
    return g_rushedNow;
}
// Returns at once without moving the clock, so time passes only through looks at RushedClockMs.
void RushedSleepMs(uint32_t) {}
const platform::TimeSource kRushedTime{&RushedClockMs, &RushedSleepMs, nullptr, nullptr};

// Opens the port and turns it into the role's direction.
bool TakeSide(bool fifo, bool sender)
{
    if (OpenIoDriver() == nullptr)
        return false;
    link_test::ConfigureLink(g_lptLink, fifo, false);
    if (fifo)
        SetEcpMode(g_lptLink);
    // Start from the opposite direction, so that the call below has a real switch to make and can
    // report kDirectionSwitched.
    g_linkDirection = sender ? kLinkReceive : kLinkSend;
    return SetLinkDirection(g_lptLink, 0, sender ? kLinkSend : kLinkReceive, false, false) == kDirectionSwitched;
}

// The final lines: control bit 1 off, bit 2 on; with ECP registers the ECR
// in ECP mode (ECP is wanted).
bool FinalLinesSet(bool fifo)
{
    // The mask 0x06 keeps bits 1 and 2, and all other bits are ignored: 0x0C passes, 0x0E fails
    // because bit 1 is on.
    if ((PortReadByte(kControl) & 0x06) != 0x04)
        return false;
    // The top three bits of the ECR hold the mode, and 011 (0x60) is ECP. Without FIFO mode the
    // register is not read at all.
    return !fifo || (PortReadByte(kEcr) & 0xE0) == 0x60;
}

// Exit codes of the forked child. A gtest expectation failing in the child would not reach the
// parent's result, so the child reports the step that failed through its exit status, which
// WaitChild hands to the parent.
constexpr int kChildOk = 0;
constexpr int kChildNoPort = 3;
constexpr int kChildSyncFailed = 4;
constexpr int kChildLines = 5;
constexpr int kChildMarker = 6;

// Four different values, so a lost, doubled or shifted byte shows up in the comparison.
const uint8_t kMarker[4] = {0x11, 0x22, 0x33, 0x44};

class PartnerSyncTest : public ::testing::Test
{
protected:
    // Prepares the globals the link code shares between tests. The cable path comes from the
    // console's folder, so the console opens first, and NewCable comes last because it needs that
    // path.
    void SetUp() override
    {
        console_test::ConsoleTestOptions options;
        options.folderPrefix = "partner_sync";
        m_console.Open(options);
        g_cablePath = m_console.Folder() + "cable";
        CloseIoDriver();
        SetLptPortFactoryForTest(&OpenCable);
        SetLinkExitHandler(&RecordExit);
        ResetLogsForTest();
        SetLogFolder(m_console.Folder());
        g_lptLink = CLptLinkState();
        ResetLinkPortFields(g_lptLink);
        g_linkDirection = kLinkReceive;
        g_eppHandshake = 0;
        g_doNotExit = 0;
        g_printed.clear();
        // Printed searches what CollectPrinted gathers, so both the switch and the sink are needed
        // for the checks on the log text.
        g_protocolLogOn = 1;
        SetProtocolLogSink(&CollectPrinted);
        NewCable();
    }

    void TearDown() override
    {
        CloseIoDriver();
        SetLptPortFactoryForTest(nullptr);
        SetLinkExitHandler(nullptr);
        // Takes out the hook the forced switch test installs, so that direction switches in later
        // tests do not start a synchronisation.
        SetLinkPartnerSync(nullptr);
        SetProtocolLogSink(nullptr);
        g_protocolLogOn = 0;
        ResetLogsForTest();
        g_lptLink = CLptLinkState();
        g_linkDirection = kLinkReceive;
    }

    // The port is closed before the cable is created anew under the same path. Tests that fork
    // call this first, so that both processes open the same new cable. The assertion leaves only
    // this helper; the calling test would carry on.
    void NewCable()
    {
        CloseIoDriver();
        ASSERT_EQ(platform::CreateSimCable(g_cablePath, platform::SimCableConfig()), 0);
        g_accesses = 0;
    }

    // Looks within each collected text on its own, so a phrase split over two texts is not found.
    static bool Printed(const std::string& part)
    {
        return std::any_of(g_printed.begin(), g_printed.end(),
                           [&](const std::string& text) { return text.find(part) != std::string::npos; });
    }

    console_test::CConsoleTestEnvironment m_console;
};

TEST_F(PartnerSyncTest, ThePatternsCountDownFromTheirBases)
{
    const std::vector<uint8_t> link = SyncPattern(1);
    const std::vector<uint8_t> sw = SyncPattern(0);
    ASSERT_EQ(link.size(), 34u);
    ASSERT_EQ(sw.size(), 34u);
    // Each byte gives away its own position: with selector 1, 0x5A is 0x64 - 10 and so index 10.
    // The last index, 33, gives 0x64 - 33 = 0x43 and 0x8C - 33 = 0x6B, so the two patterns share
    // no value.
    for (size_t i = 0; i < 34; ++i) {
        EXPECT_EQ(link[i], 0x64 - i);
        EXPECT_EQ(sw[i], 0x8C - i);
    }
    EXPECT_EQ(link.back(), 0x43);
    EXPECT_EQ(sw.back(), 0x6B);
    // The preamble byte lies outside both ranges.
    EXPECT_TRUE(kSyncPreambleByte > sw.front() || kSyncPreambleByte < sw.back());
    EXPECT_TRUE(kSyncPreambleByte > link.front() || kSyncPreambleByte < link.back());
}

struct StepCase
{
    bool fifo;
    uint8_t patternSelect;
};

TEST_F(PartnerSyncTest, TheReceiverTakesExactlyThePatternAndBothEndsLeaveWithTheSameLines)
{
    const StepCase cases[] = {{false, 1}, {false, 0}, {true, 1}, {true, 0}};
    for (const StepCase& c : cases) {
        SCOPED_TRACE(std::string(c.fifo ? "fifo " : "port ") + std::to_string(c.patternSelect));
        NewCable();
        // The fork comes before either side opens the driver, so each process opens its own end of
        // the cable.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child leaves through _exit throughout, so it never returns into the test runner
            // or runs the parent's exit handlers.
            if (!TakeSide(c.fifo, true))
                ::_exit(kChildNoPort);
            // The third argument picks the role: 1 sends the pattern, 0 receives it.
            if (!SynchroniseLinkPartner(g_lptLink, c.patternSelect, 1, kHold))
                ::_exit(kChildSyncFailed);
            if (!FinalLinesSet(c.fifo))
                ::_exit(kChildLines);
            // A block right behind the pattern: it arrives whole only when
            // the receiver took exactly the pattern.
            uint8_t status = 0;
            if (LinkSendBytes(g_lptLink, 0, kMarker, 4, 30000, &status) != 4)
                ::_exit(kChildMarker);
            ::_exit(kChildOk);
        }
        ASSERT_TRUE(TakeSide(c.fifo, false));
        // Results are kept in variables and judged only after WaitChild, so a failed check cannot
        // leave the child behind.
        const bool inStep = SynchroniseLinkPartner(g_lptLink, c.patternSelect, 0, kHold);
        const bool lines = FinalLinesSet(c.fifo);
        uint8_t marker[4] = {};
        uint8_t status = 0;
        // Must come before WaitChild, because the child exits only once its own send of the block
        // is over.
        const uint16_t got = LinkReceiveBytes(g_lptLink, 0, marker, 4, 30000, &status, false);
        EXPECT_EQ(WaitChild(child), kChildOk);
        EXPECT_TRUE(inStep);
        EXPECT_TRUE(lines);
        EXPECT_EQ(got, 4);
        EXPECT_EQ(std::vector<uint8_t>(marker, marker + 4), std::vector<uint8_t>(kMarker, kMarker + 4));
        const SyncReceiveTrace& trace = LastSyncReceiveTrace();
        // The preamble byte by byte, ten single pattern bytes, 23, then one.
        std::vector<uint16_t> expected(kSyncPreambleLength + 10, 1);
        // The ten single reads take P[0] to P[9], this block takes P[10] to P[32], and the last
        // read takes P[33]: 10 + 23 + 1 = 34.
        expected.push_back(23);
        expected.push_back(1);
        EXPECT_EQ(trace.receiveLengths, expected);
        EXPECT_EQ(trace.hits, 10u);
        // Ten hits plus the block of 23; the closing single byte is not in this count.
        EXPECT_EQ(trace.count, 33u);
        EXPECT_FALSE(Printed("Handshake_Corrected"));
        EXPECT_EQ(g_lptLink.linkFlags & kLinkFlagSyncFailed, 0);
    }
}

struct DamageCase
{
    const char* name;
    bool fifo;
    bool tenLastBytes;  // ten bytes P[33] after the preamble (else: 24 pattern bytes dropped)
};

// Both kinds of damage leave the receiver exactly ten valid pattern bytes, the tenth being P[33].
// That is the edge case where a fixed block of 23 more bytes would run past the 34 byte pattern.
TEST_F(PartnerSyncTest, ADamagedPatternIsCorrectedWithoutOverrunningTheBuffer)
{
    const DamageCase cases[] = {
        {"ten last bytes, port", false, true},
        {"ten last bytes, fifo", true, true},
        {"first 24 dropped, port", false, false},
        {"first 24 dropped, fifo", true, false},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        NewCable();
        g_printed.clear();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (!TakeSide(c.fifo, true))
                ::_exit(kChildNoPort);
            // Here the child plays the sender by hand: a full preamble, then P[33] ten times in
            // place of the pattern. It then pauses, so its port stays open until the parent kills
            // it.
            if (c.tenLastBytes) {
                std::vector<uint8_t> bytes(kSyncPreambleLength, kSyncPreambleByte);
                uint8_t status = 0;
                LinkSendBytes(g_lptLink, kLinkContextKeepLines, bytes.data(), uint16_t(bytes.size()), 30000,
                              &status);
                const std::vector<uint8_t> last(10, SyncPattern(1).back());
                for (uint8_t byte : last)
                    LinkSendBytes(g_lptLink, kLinkContextLinesPrepared, &byte, 1, 30000, &status);
                ::pause();
            }
            SynchroniseLinkPartner(g_lptLink, 1, 1, kHold);
            ::pause();
            ::_exit(kChildOk);
        }
        if (!c.tenLastBytes) {
            // The sender's bytes 40 .. 63 (the pattern's first 24) never
            // arrive; which end the sender holds the cable decides.
            platform::SimCableFaults faults;
            // Dropping P[0] to P[23] leaves P[24] to P[33], 0x4C down to 0x43, which is just the
            // ten hits the search needs.
            faults.dropIndex = kSyncPreambleLength;
            faults.dropCount = 24;
            ASSERT_EQ(platform::SetSimCableFaults(g_cablePath, 0, faults), 0);
            ASSERT_EQ(platform::SetSimCableFaults(g_cablePath, 1, faults), 0);
        }
        ASSERT_TRUE(TakeSide(c.fifo, false));
        const bool result = SynchroniseLinkPartner(g_lptLink, 1, 0, kHold);
        ::kill(child, SIGKILL);
        // Only reaps the child: it was ended by a signal, so its status says nothing about the
        // exchange.
        WaitChild(child);
        const SyncReceiveTrace& trace = LastSyncReceiveTrace();
        EXPECT_TRUE(result) << "the tenth hit ends the search";
        EXPECT_EQ(trace.hits, 10u);
        // The tenth hit was the pattern's last byte: nothing more to take.
        EXPECT_EQ(trace.count, 34u);
        EXPECT_EQ(trace.receiveLengths, std::vector<uint16_t>(kSyncPreambleLength + 10, 1));
        std::string printed;
        for (const std::string& text : g_printed)
            printed += text + "|";
        // The count, the buffer's head (the one byte, right-aligned in nine
        // columns) and the last byte received.
        EXPECT_TRUE(Printed("*Handshake_Corrected(34'        C'C') ")) << printed;
    }
}

// With selector 0 a time-out sets kLinkFlagSyncFailed. From then on a call returns true in either
// role without touching the port, so true does not prove that the partners are in step.
TEST_F(PartnerSyncTest, ATimeoutWhileSwitchingMarksTheLinkAndLaterCallsPass)
{
    ASSERT_NE(OpenIoDriver(), nullptr);
    link_test::ConfigureLink(g_lptLink, false, false);
    g_linkDirection = kLinkReceive;
    {
        // The rushed clock holds only inside this block; the later calls run after it has gone out
        // of scope.
        const platform::CScopedTimeSource rushed(&kRushedTime);
        // No partner on the cable: nothing ever arrives.
        EXPECT_FALSE(SynchroniseLinkPartner(g_lptLink, 0, 0, kHold));
    }
    EXPECT_EQ(g_lptLink.linkFlags & kLinkFlagSyncFailed, kLinkFlagSyncFailed);
    const unsigned before = g_accesses;
    EXPECT_TRUE(SynchroniseLinkPartner(g_lptLink, 0, 0, kHold));
    EXPECT_TRUE(SynchroniseLinkPartner(g_lptLink, 1, 1, kHold));
    EXPECT_EQ(g_accesses, before) << "a marked link is not touched";
}

// The same time-out with selector 1 also returns false, but leaves the flag clear.
TEST_F(PartnerSyncTest, TheCountdownEndsTheLinkStartSyncWithoutMarkingTheLink)
{
    ASSERT_NE(OpenIoDriver(), nullptr);
    link_test::ConfigureLink(g_lptLink, false, false);
    g_linkDirection = kLinkReceive;
    const platform::CScopedTimeSource rushed(&kRushedTime);
    EXPECT_FALSE(SynchroniseLinkPartner(g_lptLink, 1, 0, kHold));
    EXPECT_EQ(g_lptLink.linkFlags & kLinkFlagSyncFailed, 0);
}

TEST_F(PartnerSyncTest, AnAbortedLinkPassesWithNothingSent)
{
    ASSERT_NE(OpenIoDriver(), nullptr);
    link_test::ConfigureLink(g_lptLink, true, false);
    SetLinkFlags(g_lptLink, kLinkFlagAborted);
    // Taken after the set-up, so that only accesses made by the two calls can change the count.
    const unsigned before = g_accesses;
    EXPECT_TRUE(SynchroniseLinkPartner(g_lptLink, 1, 1, kHold));
    EXPECT_TRUE(SynchroniseLinkPartner(g_lptLink, 0, 0, kHold));
    EXPECT_EQ(g_accesses, before);
}

TEST_F(PartnerSyncTest, TheAbortKeyEndsTheReceiver)
{
    ASSERT_NE(OpenIoDriver(), nullptr);
    link_test::ConfigureLink(g_lptLink, false, false);
    g_linkDirection = kLinkReceive;
    // Posted before the call, so the key is already waiting when the receiver starts. The clock is
    // the normal one here, and the aborted state checked below tells this ending from a plain
    // time-out.
    g_consoleInput.PostAbortKey();
    EXPECT_FALSE(SynchroniseLinkPartner(g_lptLink, 1, 0, kHold));
    EXPECT_TRUE(IsLinkAborted(g_lptLink));
}

TEST_F(PartnerSyncTest, AForcedDirectionSwitchSynchronisesThroughTheInstalledHook)
{
    // Installed before the fork, so the child inherits the hook and both ends synchronise from
    // within SetLinkDirection.
    InstallPartnerSync();
    for (bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "fifo" : "port");
        NewCable();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (OpenIoDriver() == nullptr)
                ::_exit(kChildNoPort);
            link_test::ConfigureLink(g_lptLink, fifo, false);
            if (fifo)
                SetEcpMode(g_lptLink);
            g_linkDirection = kLinkReceive;
            // The fourth argument forces the switch; TakeSide passes false there and calls the
            // synchronisation itself.
            const int result = SetLinkDirection(g_lptLink, 0, kLinkSend, true, false);
            ::_exit(result == 0 ? (FinalLinesSet(fifo) ? kChildOk : kChildLines) : kChildSyncFailed);
        }
        ASSERT_NE(OpenIoDriver(), nullptr);
        link_test::ConfigureLink(g_lptLink, fifo, false);
        if (fifo)
            SetEcpMode(g_lptLink);
        g_linkDirection = kLinkSend;
        // Both ends must be inside their switch at the same time, so the parent makes its own
        // before it waits for the child.
        const int result = SetLinkDirection(g_lptLink, 0, kLinkReceive, true, false);
        EXPECT_EQ(WaitChild(child), kChildOk);
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(FinalLinesSet(fifo));
        // The count of an undamaged exchange, 10 + 23, which shows that the switch took in the
        // pattern.
        EXPECT_EQ(LastSyncReceiveTrace().count, 33u);
    }
}

}  // namespace
