// The link passes: no port, no partner on the cable, a send pass and a
// file packet from the partner (the file transfer is not in this build), and
// the ends after the partner quits.
#include "engine/link/link_loop.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/disk/hard_disk.h"
#include "engine/link/link_packet.h"
#include "engine/link/partner_sync.h"
#include "engine/link/port_access.h"
#include "engine/link/port_probe.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/logs.h"
#include "engine/shell/options.h"
#include "engine/shell/run_pass.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/text_view.h"
#include "platform/clock.h"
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

// The child in PartnerSendsInChild derives its whole register block from this base: status 0x379,
// control 0x37A, ECP FIFO 0x778 and ECR 0x77A.
constexpr uint16_t kBase = 0x378;
// These two codes share the child's exit status with the result of SendRecord, so a failed set-up
// shows up as a mismatch with the expected answer in WaitChild.
constexpr int kChildNoPort = 3;
constexpr int kChildNoSync = 4;

// Stands in for OpenCable as the port factory: a null port together with an error text is how it
// reports failure.
std::unique_ptr<platform::ILptPort> NoPort(std::string* error)
{
    *error = "no parallel port here";
    return nullptr;
}

// A clock that moves 200 ms at every reading: the long waits for a partner
// that is not there end after a few thousand polls.
std::atomic<int32_t> g_steppedNow{1000};
int32_t SteppedClockMs()
{
    // fetch_add returns the value before the step, so 200 is added again to return the new time:
    // from 1000 the first reading is 1200, the next 1400.
    return g_steppedNow.fetch_add(200) + 200;
}
void SteppedSleepMs(uint32_t ms)
{
    // Nothing really sleeps; the wait is only booked on the clock. After a reading of 1200, a
    // sleep of 50 makes the next reading 1450.
    g_steppedNow.fetch_add(int32_t(ms));
}
const platform::TimeSource kSteppedTime{&SteppedClockMs, &SteppedSleepMs, nullptr, nullptr};

// The engine's clock four times faster than real time, for two engines
// that really talk.
const platform::TimeSource kFastTime{&link_test::ScaledClockMs<4>, &link_test::ScaledSleepMs<4>, nullptr, nullptr};

// The partner: its end of the cable in the mode this side's probe picks
// (ECP), synchronised as a sender, then one record of the given type.
int PartnerSendsInChild(uint32_t type)
{
    // Open closed the driver before the fork, so the child opens its own instead of sharing one
    // with the parent.
    if (OpenIoDriver() == nullptr)
        return kChildNoPort;
    // No probe runs in the child, so the fields are filled in by hand, and all of them before
    // SetEcpMode is given the link state.
    g_lptLink.basePort = kBase;
    g_lptLink.statusPort = kBase + 1;
    g_lptLink.controlPort = kBase + 2;
    g_lptLink.ecpFifoPort = kBase + 0x400;
    g_lptLink.ecrPort = kBase + 0x402;
    g_lptLink.capabilities = uint16_t(kLptCapBidirect | kLptCapEcp);
    g_lptLink.linkMode = kLinkModeEcp;
    SetEcpMode(g_lptLink);
    // Starting from receive makes the call below a real change of direction to send.
    g_linkDirection = kLinkReceive;
    if (SetLinkDirection(g_lptLink, 0x0D, kLinkSend, true, false) != 0)
        return kChildNoSync;
    LinkPacketHeader header;
    header.type = type;
    // The caller passes this result to _exit, which is how the parent learns what answer the
    // partner got to its record.
    return SendRecord(g_lptLink, header);
}

// Open is a helper rather than SetUp because each test picks its own clock, and the table tests
// call Open and TearDown once per case. The framework then runs TearDown once more after the last
// case, so whatever is added there must bear being run twice in a row.
class LinkLoopTest : public ::testing::Test
{
protected:
    void Open(const platform::TimeSource* time)
    {
        console_test::ConsoleTestOptions options;
        options.folderPrefix = "link_loop";
        options.interactive = false;
        options.time = time;
        // The console comes first because its folder holds both the cable and the logs set up
        // below.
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
        g_portOptions = 0xFF;
        g_basePort = 0;
        g_ecpBase = 0;
        g_dmaChannel = 0xFF;
        g_irq = 0xFF;
        g_dmaMode = 0;
        g_portDisplayHidden = false;
        g_sendFlag = 0;
        g_receiveFlag = 0;
        g_commandWord = 0;
        g_loopEndFlag = 0;
        g_lptLink = CLptLinkState();
        // TearDown clears the hooks, so they have to be installed before the reset hook is called
        // on the next line.
        InstallLinkLoop();
        g_resetLinkStateHook();
        g_linkDirection = kLinkReceive;
    }

    void TearDown() override
    {
        CloseIoDriver();
        SetLptPortFactoryForTest(nullptr);
        SetLinkExitHandler(nullptr);
        SetProtocolLogSink(nullptr);
        SetLinkPartnerSync(nullptr);
        g_resetLinkStateHook = nullptr;
        g_runLinkPassHook = nullptr;
        g_protocolLogOn = 0;
        g_sendFlag = 0;
        g_receiveFlag = 0;
        g_commandWord = 0;
        ResetLogsForTest();
        g_lptLink = CLptLinkState();
        g_linkDirection = kLinkReceive;
        g_sourceDisk.reset();
        g_targetDisk.reset();
        // Closed last, after the driver and the logs that use its folder have been let go.
        m_console.Close();
    }

    console_test::CConsoleTestEnvironment m_console;
};

TEST_F(LinkLoopTest, ThePassStartsFromTheLinksStartValues)
{
    Open(&kSteppedTime);
    // Open has already run the reset hook once; these fields are changed afterwards so that the
    // second call has something to undo.
    g_lptLink.basePort = 0x278;
    g_lptLink.capabilities = 0x89;
    g_lptLink.linkFlags = kLinkFlagAborted | kLinkFlagShortTimeout;
    g_linkModeCode = kModeCodeEcp;
    g_resetLinkStateHook();
    EXPECT_EQ(g_lptLink.basePort, 0);
    EXPECT_EQ(g_lptLink.capabilities, 0);
    EXPECT_EQ(g_lptLink.irq, kLptUnset);
    EXPECT_EQ(g_lptLink.dmaChannel, kLptUnset);
    EXPECT_EQ(g_lptLink.wantedModes, kLptWantedStart);
    EXPECT_EQ(g_lptLink.linkFlags, 0);
    EXPECT_EQ(g_linkModeCode, 3);
}

TEST_F(LinkLoopTest, WithoutAPortThePassReturns220)
{
    Open(&kSteppedTime);
    // Must follow Open, which installs the cable factory.
    SetLptPortFactoryForTest(&NoPort);
    g_receiveFlag = 1;
    const LinkLoopEnd end = RunLinkLoop();
    EXPECT_EQ(end.kind, LinkLoopEnd::Kind::kNoPort);
    EXPECT_EQ(RunLinkPass(), 220);
    // The provider's failure took the port layer's own end (219).
    ASSERT_FALSE(g_exits.empty());
    // Both runs above may record exits, so only the first entry, from RunLinkLoop, is checked.
    EXPECT_EQ(g_exits[0], kExitNoIoDriver);
}

TEST_F(LinkLoopTest, AReceivePassWithoutAPartnerEndsAsNoPartner)
{
    Open(&kSteppedTime);
    g_receiveFlag = 1;
    const LinkLoopEnd end = RunLinkLoop();
    EXPECT_TRUE(Printed("Is the link cable connected?"));
    ASSERT_EQ(end.kind, LinkLoopEnd::Kind::kExit);
    EXPECT_EQ(end.code, kExitNoPartnerReceive);
    EXPECT_EQ(end.logKey, "#242");
    EXPECT_NE(end.text.find("No communication partner found"), std::string::npos) << end.text;
}

TEST_F(LinkLoopTest, TheExitOfAPassWithoutAPartnerCarriesItsKey)
{
    Open(&kSteppedTime);
    g_receiveFlag = 1;
    g_protocolLogOn = 1;
    // The pass runs in a child because, without the recording handler, an exit may end the whole
    // process. If the pass returns instead, its code becomes the exit status, so the parent checks
    // the same number either way.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SetLinkExitHandler(nullptr);
        ::_exit(RunLinkPass());
    }
    // Waiting comes before reading the log, so the child has finished writing it.
    EXPECT_EQ(WaitChild(child), int(kExitNoPartnerReceive));
    const std::string log = console_test::ReadFile(m_console.Folder() + kProtocolLogName);
    EXPECT_NE(log.find("#242"), std::string::npos) << log;
}

struct NotAvailableCase
{
    const char* what;
    uint8_t send;
    int16_t commandWord;
};

TEST_F(LinkLoopTest, SendAndCommandPassesEndAsNotAvailable)
{
    const NotAvailableCase cases[] = {{"send", 1, 0}, {"command", 0, 1}};
    for (const NotAvailableCase& c : cases) {
        SCOPED_TRACE(c.what);
        Open(&kSteppedTime);
        g_sendFlag = c.send;
        g_commandWord = c.commandWord;
        g_listOrCommand = "dir";
        const LinkLoopEnd end = RunLinkLoop();
        ASSERT_EQ(end.kind, LinkLoopEnd::Kind::kExit);
        EXPECT_EQ(end.code, kExitLinkMissing);
        EXPECT_NE(end.text.find("not available"), std::string::npos) << end.text;
        // TearDown does not clear this global, so the test does it before the next case.
        g_listOrCommand.clear();
        TearDown();
    }
}

struct PartnerCase
{
    // The last field is the partner's side of the case: the child's exit status, while code and
    // text are what this side's loop reports. With two errors counted beforehand, a quit still
    // gets kRecordSent but ends this side with kExitLinkErrors.
    const char* what;
    uint32_t type;
    uint16_t errorCount;
    uint32_t code;
    const char* text;
    uint8_t answerGot;
};

TEST_F(LinkLoopTest, TheReceiveLoopEndsAsThePartnersRecordSays)
{
    const PartnerCase cases[] = {
        {"a file", kPacketFile, 0, kExitLinkMissing, "File transfer over the cable is not available", kRecordRefused},
        {"quit", kPacketQuitProgram, 0, kExitSuccess, "* * O K * *(@QuitProgram flag set in filelist)", kRecordSent},
        {"quit after errors", kPacketQuitProgram, 2, kExitLinkErrors, "* * O K * *(@QuitProgram", kRecordSent},
    };
    for (const PartnerCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Two processes really exchange bytes here; the stepped clock would use up a time-out
        // after a few readings, before the other side could answer.
        Open(&kFastTime);
        // Installed before the fork, so both processes have it.
        InstallPartnerSync();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            ::_exit(PartnerSendsInChild(c.type));
        g_receiveFlag = 1;
        // Set after Open, which replaces the whole link state, and after the fork, so the count
        // exists only on the receiving side.
        g_lptLink.errorCount = c.errorCount;
        const LinkLoopEnd end = RunLinkLoop();
        EXPECT_EQ(WaitChild(child), c.answerGot);
        ASSERT_EQ(end.kind, LinkLoopEnd::Kind::kExit);
        EXPECT_EQ(end.code, c.code);
        EXPECT_NE(end.text.find(c.text), std::string::npos) << end.text;
        EXPECT_TRUE(g_exits.empty());
        TearDown();
    }
}

}  // namespace
