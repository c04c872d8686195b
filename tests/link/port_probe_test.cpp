// Port probing and the choice of the link mode, on the simulated cable with
// scripted register maps, read back from the in-memory screen and the logs.
#include "engine/link/port_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/link/port_access.h"
#include "engine/shell/console_window.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/logs.h"
#include "engine/shell/options.h"
#include "engine/shell/text_view.h"
#include "platform/lpt_port.h"
#include "tests/shell/console_test_fixture.h"
#include "tests/link/link_test_setup.h"

namespace
{

using link_test::g_cablePath;
using link_test::g_printed;
using link_test::CollectPrinted;
using link_test::Printed;

// Reads the path at the moment of opening, so a test can still point it elsewhere after SetUp.
std::unique_ptr<platform::ILptPort> OpenTestCable(std::string* error)
{
    return platform::OpenSimLptPort(g_cablePath, error);
}

std::vector<std::pair<uint32_t, std::string>> g_exits;

// Only records and returns, so the opening code goes on to its own return value; tests check that
// value together with the recorded exit.
void RecordExit(uint32_t code, const std::string& text)
{
    g_exits.emplace_back(code, text);
}

// A prompt that waits for more keys than the test scripted: counted and
// cancelled, so that the test fails instead of hanging.
// (Timed waits poll too, far fewer times than this.)
int g_unscriptedWaits = 0;
// Counts idle polls over the whole test, not for one prompt; it goes back to zero only in SetUp
// and when a wait is cancelled.
int g_idlePolls = 0;

// The first 199999 polls return at once. The 200000th starts the count afresh, notes the wait and
// pushes an Escape to cancel the prompt. TearDown expects no noted waits, so a prompt that nobody
// scripted fails the test.
void CancelUnscriptedWait(platform::CMemoryConsoleBackend& backend)
{
    if (++g_idlePolls < 200000)
        return;
    g_idlePolls = 0;
    ++g_unscriptedWaits;
    backend.PushText("\x1b");
}

const platform::CConsoleScreen& Screen()
{
    return platform::CConsole::Instance().Screen();
}

class PortProbeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        console_test::ConsoleTestOptions options;
        options.fakeClock = true;
        options.folderPrefix = "port_probe";
        m_console.Open(options);
        // Needs the console to be open already, since the cable file lies in the folder made for
        // this test.
        g_cablePath = m_console.Folder() + "cable";
        g_exits.clear();
        g_printed.clear();
        g_unscriptedWaits = 0;
        g_idlePolls = 0;
        m_console.Backend()->SetIdleHook(&CancelUnscriptedWait);
        SetProtocolLogSink(&CollectPrinted);
        // Opening returns a port that is already open, so it has to be closed before the cable
        // factory can take effect.
        CloseIoDriver();
        SetLptPortFactoryForTest(&OpenTestCable);
        SetLinkExitHandler(&RecordExit);
        // From here on the globals are set as if nothing were configured, which leaves base, IRQ
        // and DMA channel to the probe. AConfiguredPortIsTakenAsConfigured overrides them to test
        // the other path.
        g_portOptions = 0xFF;
        g_basePort = 0;
        g_ecpBase = 0;
        g_dmaChannel = 0xFF;
        g_irq = 0xFF;
        g_dmaMode = 0;
        // A code that no test here expects, so a matching code must have been set by the open.
        g_linkModeCode = 3;
        g_portDisplayHidden = false;
        ResetLogsForTest();
        // Puts the logs in the test's own folder, where the tests read them back.
        SetLogFolder(m_console.Folder());
    }

    void TearDown() override
    {
        // Catches a prompt that was cancelled by the idle hook even if the test's own checks
        // passed.
        EXPECT_EQ(g_unscriptedWaits, 0);
        CloseIoDriver();
        SetProtocolLogSink(nullptr);
        SetLptPortFactoryForTest(nullptr);
        SetLinkExitHandler(nullptr);
        g_exitHooks.closePort = nullptr;
        g_protocolLogOn = 0;
        ResetLogsForTest();
        g_portOptions = 0xFF;
        g_basePort = 0;
        g_dmaChannel = 0xFF;
        g_irq = 0xFF;
        m_console.Close();
    }

    // A base of 0 makes a cable on which the probe finds no port. An irq of -1 stands for a system
    // that does not know the interrupt, which makes the open prompt for it.
    void MakeCable(uint16_t base, platform::SimEcpRange range, int irq = 7)
    {
        platform::SimCableConfig config;
        config.base = base;
        config.ecpRange = range;
        config.irq = irq;
        ASSERT_EQ(platform::CreateSimCable(g_cablePath, config), 0);
    }

    console_test::CConsoleTestEnvironment m_console;
};

// One scripted machine and what the probe must make of it.
struct ProbeCase
{
    const char* name;
    uint16_t base;
    platform::SimEcpRange range;
    uint16_t capabilities;  // as configuration left them before the probe
    uint16_t dmaChannel;
    // The modes the user allows, as a mask: 0xFFB7 lacks bits 0x40 and 0x08, so ECP is not used
    // even though the registers offer it.
    uint16_t wanted;
    uint16_t foundBase;
    uint16_t foundCapabilities;
    uint16_t mode;
    // The value left in g_linkModeCode, numbered separately from the mode bits: mode 0x88 goes
    // with code 10, mode 8 with code 11.
    uint8_t code;
    const char* message;    // a text that must appear (null: none)
};

TEST_F(PortProbeTest, TheProbeAndTheModeFollowTheRegisters)
{
    using platform::SimEcpRange;
    // Where ECP is found, the mode leaves out bit 0: capabilities 0x89 give mode 0x88. Without
    // ECP, bit 0 alone remains as mode 1. Configured bits do not survive a failed check: 0x80 is
    // dropped when there is no DMA channel, and 0x08 when the ECR does not answer. The mirrored
    // range ends with no capability at all.
    const ProbeCase cases[] = {
        {"port only at 0x278", 0x278, SimEcpRange::Own, 0, kLptUnset, kLptWantedStart, 0x278, 0x09, 8, 11, nullptr},
        {"ECP with a DMA channel", 0x378, SimEcpRange::Own, 0x80, 3, kLptWantedStart, 0x378, 0x89, 0x88, 10, nullptr},
        {"the fast variant allowed and found", 0x378, SimEcpRange::Own, 0xC0, 3, 0xFFFF, 0x378, 0xC9, 0xC8, 15,
         nullptr},
        {"ECP with DMA but no channel", 0x378, SimEcpRange::Own, 0x80, kLptNoDma, kLptWantedStart, 0x378, 0x09, 8, 11,
         "ECP available without DMA support!"},
        {"an ECR that does not answer", 0x378, SimEcpRange::Absent, 0x08, kLptUnset, kLptWantedStart, 0x378, 0x01, 1,
         14, "but the ECR-Offset Port 0x77a is not accessible!"},
        {"ECP not wanted", 0x378, SimEcpRange::Own, 0, kLptUnset, 0xFFB7, 0x378, 0x01, 1, 14, nullptr},
        {"a mirrored ECP range", 0x378, SimEcpRange::Mirror, 0, kLptUnset, kLptWantedStart, 0x378, 0x00, 0, 9,
         "(L0) Port 378:  No port found at this address! Further information see help!"},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a new cable, so the port of the case before must be closed or the open
        // would go on using it.
        CloseIoDriver();
        g_printed.clear();
        // Messages are looked for in the printed text and on the screen, so both are emptied;
        // otherwise a message from an earlier case could satisfy a later one.
        g_statusView.Clear();
        MakeCable(c.base, c.range);
        LptPortFields link;
        link.capabilities = c.capabilities;
        link.dmaChannel = c.dmaChannel;
        link.wantedModes = c.wanted;
        // False means that the open went through, true that it ended in an exit. Even the mirrored
        // range, with mode 0, returns false and records no exit.
        EXPECT_FALSE(OpenParallelLink(link, 0));
        EXPECT_TRUE(g_exits.empty());
        EXPECT_EQ(link.basePort, c.foundBase);
        EXPECT_EQ(link.statusPort, c.foundBase + 1);
        EXPECT_EQ(link.controlPort, c.foundBase + 2);
        // The extended registers lie 0x400 above the base: for 0x378 the FIFO is at 0x778 and the
        // ECR at 0x77A.
        EXPECT_EQ(link.ecrPort, c.foundBase + 0x402);
        EXPECT_EQ(link.ecpFifoPort, c.foundBase + 0x400);
        EXPECT_EQ(link.irq, 7);
        EXPECT_EQ(link.capabilities, c.foundCapabilities);
        EXPECT_EQ(link.linkMode, c.mode);
        EXPECT_EQ(g_linkModeCode, c.code);
        if (c.message != nullptr) {
            EXPECT_TRUE(Printed(c.message) || console_test::ScreenHolds(Screen(), c.message)) << c.message;
        }
        // The two warnings are checked in every case, so they must also stay away where they do
        // not belong. The DMA hint depends on kLptNoDma; a channel that is merely unset does not
        // raise it.
        const bool ecrFailure = c.range == SimEcpRange::Absent;
        EXPECT_EQ(Printed("ECP-Capability DISABLED!"), ecrFailure);
        EXPECT_EQ(console_test::ScreenHolds(Screen(), "ECP available without DMA support!"),
                  c.dmaChannel == kLptNoDma);
    }
}

TEST_F(PortProbeTest, TheOpenLeavesTheLinesForwardAndTheEcrInEcpMode)
{
    MakeCable(0x378, platform::SimEcpRange::Own);
    LptPortFields link;
    ASSERT_FALSE(OpenParallelLink(link, 0));
    // The mask takes control bits 0, 1 and 5. Bit 5 is the direction bit, and 0 means that the
    // data lines drive outward.
    EXPECT_EQ(PortReadByte(0x37A) & 0x23, 0);
    // The top three bits of the ECR select its mode: 0x60 is 011, the ECP mode.
    EXPECT_EQ(PortReadByte(0x77A) & 0xE0, 0x60);
    EXPECT_TRUE(g_ecpInUse);
    // No partner on the cable: the cable hint is shown.
    EXPECT_TRUE(Printed("Is the link cable connected?"));
}

TEST_F(PortProbeTest, APartnerOnTheCableGivesNoCableHint)
{
    MakeCable(0x378, platform::SimEcpRange::Own);
    std::string error;
    // The second end is opened before the link, so that it is already on the cable when the open
    // looks for a partner.
    auto partner = platform::OpenSimLptPort(g_cablePath, &error);
    ASSERT_NE(partner, nullptr) << error;
    LptPortFields link;
    ASSERT_FALSE(OpenParallelLink(link, 0));
    EXPECT_FALSE(Printed("Is the link cable connected?"));
    // The partner sees our control lines settle: bits 0 and 1 low.
    EXPECT_EQ(partner->ReadByte(0x379) & 0xC0, 0x40);
}

TEST_F(PortProbeTest, APortTheSystemPlacesElsewhereIsTriedAfterTheTwoAddresses)
{
    // An address other than 0x378 and 0x278, so only the base reported by the system can lead to
    // it.
    MakeCable(0x3BC, platform::SimEcpRange::Own);
    LptPortFields link;
    EXPECT_FALSE(OpenParallelLink(link, 0));
    EXPECT_EQ(link.basePort, 0x3BC);
    // A link with untouched fields allows ECP, so a port with its own ECP registers ends in mode
    // 8.
    EXPECT_EQ(link.linkMode, 8);
}

TEST_F(PortProbeTest, NoPortAtEitherAddressEndsWith253)
{
    MakeCable(0, platform::SimEcpRange::Own);
    // Has to be on before the open, because the exit line is looked for in the protocol log file
    // below.
    g_protocolLogOn = 1;
    LptPortFields link;
    EXPECT_TRUE(OpenParallelLink(link, 0));
    ASSERT_EQ(g_exits.size(), 1u);
    EXPECT_EQ(g_exits[0].first, kExitNoParallelPort);
    EXPECT_EQ(g_exits[0].second, "Couldn't get parallel port configuration!");
    EXPECT_TRUE(Printed("The parallel port seems not to work!"));
    EXPECT_TRUE(Printed("Try a BIOS update"));
    const std::string log = console_test::ReadFile(m_console.Folder() + kProtocolLogName);
    EXPECT_NE(log.find("#253 = Couldn't get parallel port configuration!"), std::string::npos) << log;
}

TEST_F(PortProbeTest, NoProviderEndsWith219AndSaysWhy)
{
    // No cable is made, and the folder does not exist, so the provider cannot open. The exit text
    // must name the path that was tried and the ZT_LPT setting.
    g_cablePath = "/nonexistent-folder/cable";
    LptPortFields link;
    EXPECT_TRUE(OpenParallelLink(link, 0));
    ASSERT_EQ(g_exits.size(), 1u);
    EXPECT_EQ(g_exits[0].first, kExitNoIoDriver);
    EXPECT_NE(g_exits[0].second.find("/nonexistent-folder/cable"), std::string::npos);
    EXPECT_NE(g_exits[0].second.find("ZT_LPT"), std::string::npos);
}

TEST_F(PortProbeTest, TheIrqPromptCancelledEndsWith253)
{
    MakeCable(0x378, platform::SimEcpRange::Own, -1);
    g_protocolLogOn = 1;
    // The IRQ prompt is cancelled, and then the DMA prompt too.
    m_console.Backend()->PushText("\x1b\x1b");
    LptPortFields link;
    // The DMA bit makes the open ask for a channel too, which is why two Escapes are scripted.
    link.capabilities = 0x80;
    link.dmaChannel = 3;
    EXPECT_TRUE(OpenParallelLink(link, 0));
    // A cancelled prompt leaves a number outside the valid interrupts 0 to 15. Although both
    // prompts are cancelled, only one exit is recorded.
    EXPECT_GE(link.irq, 16);
    ASSERT_EQ(g_exits.size(), 1u);
    EXPECT_EQ(g_exits[0].first, kExitNoParallelPort);
    const std::string log = console_test::ReadFile(m_console.Folder() + kProtocolLogName);
    EXPECT_NE(log.find("#253"), std::string::npos) << log;
}

// Each scripted answer begins with a backspace, which removes the digit already in the field, so
// that the typed digit stands alone when Enter is pressed.
TEST_F(PortProbeTest, TheIrqPromptAsksUntilANumberInRangeComes)
{
    MakeCable(0x378, platform::SimEcpRange::Own, -1);
    // 1 is refused; then 9 for the IRQ, and 2 for the DMA channel after a 4.
    m_console.Backend()->PushText("\b1\r\b9\r\b4\r\b2\r");
    LptPortFields link;
    link.capabilities = 0x80;
    // Differs from the 2 typed later, so the final channel shows that the answer was taken.
    link.dmaChannel = 3;
    EXPECT_FALSE(OpenParallelLink(link, 0));
    EXPECT_TRUE(g_exits.empty());
    EXPECT_EQ(link.irq, 9);
    EXPECT_EQ(link.dmaChannel, 2);
    // With no key left over, all four answers were read, which means that the 1 and the 4 were
    // each refused and asked again.
    EXPECT_EQ(m_console.Backend()->PendingEvents(), 0u);
}

TEST_F(PortProbeTest, WithoutAPersonThePromptTakesItsDefaults)
{
    MakeCable(0x378, platform::SimEcpRange::Own, -1);
    // Reopens the console as one that nobody can answer, so the prompts must not wait for keys.
    ASSERT_EQ(m_console.ReopenConsole(false), 0);
    const std::string copy = m_console.Folder() + "copy.log";
    ASSERT_EQ(OpenConsoleCopy(copy), 0);
    LptPortFields link;
    link.capabilities = 0x80;
    // Starts away from the default: the result is 3, so the prompt's default replaces the channel
    // the link came with instead of keeping it.
    link.dmaChannel = 1;
    EXPECT_FALSE(OpenParallelLink(link, 0));
    EXPECT_EQ(link.irq, 7);
    EXPECT_EQ(link.dmaChannel, 3);
    EXPECT_TRUE(g_exits.empty());
    // Closed before it is read back, so that the file holds the complete text.
    CloseConsoleCopy();
    const std::string log = console_test::ReadFile(copy);
    EXPECT_NE(log.find("No one can answer: the IRQ of the parallel port 0x378 is taken as 7."), std::string::npos)
        << log;
    EXPECT_NE(log.find("the DMA channel of the parallel port 0x378 is taken as 3."), std::string::npos) << log;
}

// No keys are scripted. If a prompt came up all the same, the idle hook would cancel it and
// TearDown would fail the test.
TEST_F(PortProbeTest, AnIrqTheSystemKnowsNeedsNoPrompt)
{
    MakeCable(0x378, platform::SimEcpRange::Own, 5);
    LptPortFields link;
    link.capabilities = 0x80;
    link.dmaChannel = 3;
    EXPECT_FALSE(OpenParallelLink(link, 0));
    EXPECT_EQ(link.irq, 5);
    EXPECT_EQ(link.dmaChannel, 3);
}

TEST_F(PortProbeTest, AConfiguredPortIsTakenAsConfigured)
{
    MakeCable(0x278, platform::SimEcpRange::Own);
    g_basePort = 0x278;
    // The cable reports interrupt 7, so the 5 expected below can only come from the configuration.
    g_irq = 5;
    g_dmaChannel = 1;
    g_portOptions = 0;
    g_dmaMode = 0x40;
    LptPortFields link;
    EXPECT_FALSE(OpenParallelLink(link, 0));
    EXPECT_EQ(link.basePort, 0x278);
    EXPECT_EQ(link.irq, 5);
    EXPECT_EQ(link.dmaChannel, 1);
    // Bit 0 is missing here, while the probed port with DMA has 0x89: the capabilities are derived
    // from the configuration and not from the probe.
    EXPECT_EQ(link.capabilities, 0x88);
    EXPECT_EQ(link.linkMode, 0x88);
    EXPECT_EQ(g_linkModeCode, 10);
    const std::string row3 = console_test::RowText(Screen(), 3);
    EXPECT_EQ(row3.substr(61, 12), "(DMA-SINGLE)");
    // The ECP address shown is the base plus 0x400, so 0x278 gives 678. The 35 columns include the
    // closing space.
    const std::string row0 = console_test::RowText(Screen(), 0);
    EXPECT_EQ(row0.substr(39, 35), "LPT-PORT:278 IRQ:5 DMA:1 (ECP:678) ");
}

TEST_F(PortProbeTest, AFoundPortThatDisagreesWithTheConfigurationIsDropped)
{
    MakeCable(0x378, platform::SimEcpRange::Own);
    g_irq = 5;
    // The probe steps are called directly here and not through OpenParallelLink, so the provider
    // must be opened first.
    ASSERT_NE(OpenIoDriver(), nullptr);
    LptPortFields link;
    link.irq = 7;
    link.capabilities = 0x80;
    link.dmaChannel = 3;
    ProbeLptBaseAddress(link);
    ASSERT_EQ(link.basePort, 0x378);
    // The configured interrupt 5 does not match the link's 7, so the whole find is thrown away:
    // the base and capabilities go to 0, the interrupt and channel to the unset value 0xFF.
    ResetPortIfConfigChanged(link);
    EXPECT_EQ(link.basePort, 0);
    EXPECT_EQ(link.irq, 0xFF);
    EXPECT_EQ(link.dmaChannel, 0xFF);
    EXPECT_EQ(link.capabilities, 0);
    // A base set already is kept.
    link.basePort = 0x3BC;
    // Returns 1 without searching: the cable is at 0x378, yet the preset 0x3BC stays.
    EXPECT_EQ(ProbeLptBaseAddress(link), 1);
    EXPECT_EQ(link.basePort, 0x3BC);
}

// A mirror answers in the ECP range with the base registers themselves, so what is written at one
// address shows up at the other. The echo test returns 1 for that and 0 for registers of their
// own.
TEST_F(PortProbeTest, TheEchoTestTellsOwnRegistersFromAMirror)
{
    using platform::SimEcpRange;
    const std::pair<SimEcpRange, int> cases[] = {{SimEcpRange::Own, 0}, {SimEcpRange::Mirror, 1}};
    for (const auto& [range, result] : cases) {
        CloseIoDriver();
        MakeCable(0x378, range);
        ASSERT_NE(OpenIoDriver(), nullptr);
        LptPortFields link;
        // No probe has run, so the addresses are filled in by hand with the usual offsets from the
        // base.
        link.basePort = 0x378;
        link.statusPort = 0x379;
        link.controlPort = 0x37A;
        link.ecrPort = 0x77A;
        EXPECT_EQ(TestPortEcho(link), result);
    }
}

// The attribute of the first cell of `name` in screen row y.
int NameAttribute(int y, const std::string& name)
{
    const std::string row = console_test::RowText(Screen(), y);
    const size_t at = row.find(name);
    // No cell has the attribute -1, so a missing name fails the comparison instead of reading a
    // wrong cell.
    if (at == std::string::npos)
        return -1;
    return Screen().Cell(int(at), y).attribute;
}

struct ModesCase
{
    uint16_t capabilities;
    uint16_t wanted;
    uint16_t mode;
    int found[5];      // ECP, _FT, _DMA, EPP, BIDIRECT in row 1 (-1: the row names no capability)
    int permitted[5];  // the same in row 2
    int speed[4];      // TURBO, 2, HIGH, MEDIUM in row 3
};

// An example of the colour rule in the second case: ECP sets 0x0B, _FT 0x0F and _DMA 0x0A. EPP is
// not in 0xC9, so it takes the colour before the last one, 0x0F. In the first case only ECP comes
// before the absent _FT, so that falls back to the window's 0x17.
TEST_F(PortProbeTest, ShowPortModesColoursEveryName)
{
    // 0x17 is the window's own attribute; an escape b shows in b - 1, an
    // absent name takes the colour before the last one set.
    const ModesCase cases[] = {
        {0x09, 0xFFBF, 0x08, {0x0B, 0x17, 0x17, 0x17, 0x0E}, {0x0B, 0x17, 0x0A, 0x0D, 0x0E}, {0x17, 0x17, 0x0B, 0x17}},
        {0xC9, 0xFFFF, 0xC8, {0x0B, 0x0F, 0x0A, 0x0F, 0x0E}, {0x0B, 0x0F, 0x0A, 0x0D, 0x0E}, {0x0A, 0x0F, 0x0A, 0x0A}},
        {0x00, 0x0001, 0x01, {-1, -1, -1, -1, -1}, {0x17, 0x17, 0x17, 0x17, 0x0E}, {0x17, 0x17, 0x17, 0x0D}},
    };
    const char* const names[5] = {"ECP ", "_FT", "_DMA", "EPP1.9/1.7", "BIDIRECT"};
    for (const ModesCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.capabilities);
        // The rows are rewritten for each case; clearing keeps names from the case before out of
        // the search.
        g_headerView.Clear();
        LptPortFields link;
        link.basePort = 0x378;
        link.capabilities = c.capabilities;
        link.wantedModes = c.wanted;
        link.linkMode = c.mode;
        ShowPortModes(link);
        const std::string row1 = console_test::RowText(Screen(), 1);
        // With no capabilities, row 1 carries a single message instead of the names, so there are
        // no colours to compare. Rows 2 and 3 are checked as usual.
        if (c.found[0] < 0) {
            const std::string expected = "Parallel port 0x378: no capabilities detected - no transfer possible!";
            EXPECT_EQ(row1.substr(2, expected.size()), expected);
            EXPECT_EQ(NameAttribute(1, "Parallel port"), 0x17);
        } else {
            EXPECT_EQ(row1.substr(2, 37), "Parallel Port capabilities detected: ");
            for (int i = 0; i < 5; ++i)
                EXPECT_EQ(NameAttribute(1, names[i]), c.found[i]) << names[i];
        }
        EXPECT_EQ(console_test::RowText(Screen(), 2).substr(2, 27), "permitted capabilities are:");
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(NameAttribute(2, names[i]), c.permitted[i]) << names[i];
        const std::string row3 = console_test::RowText(Screen(), 3);
        EXPECT_EQ(row3.substr(2, 20), "transfer speed used:");
        const size_t turbo = row3.find("TURBO2 HIGH MEDIUM");
        ASSERT_NE(turbo, std::string::npos) << row3;
        // Offsets within the joined text: TURBO takes 0 to 4, the 2 stands at 5, HIGH starts at 7
        // and MEDIUM at 12. A search for the lone 2 could hit another place in the row.
        const int at[4] = {int(turbo), int(turbo + 5), int(turbo + 7), int(turbo + 12)};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(Screen().Cell(at[i], 3).attribute, c.speed[i]) << i;
    }
}

TEST_F(PortProbeTest, TheDisplaySettingHidesTheModes)
{
    MakeCable(0x378, platform::SimEcpRange::Own);
    g_portDisplayHidden = true;
    // Emptied first, so that row 2 can only hold the text if this open wrote it.
    g_headerView.Clear();
    LptPortFields link;
    ASSERT_FALSE(OpenParallelLink(link, 0));
    EXPECT_EQ(console_test::RowText(Screen(), 2).find("permitted"), std::string::npos);
    g_portDisplayHidden = false;
}

TEST_F(PortProbeTest, ThePciScanAndTheDmaResetChangeNothing)
{
    MakeCable(0x378, platform::SimEcpRange::Own);
    ASSERT_NE(OpenIoDriver(), nullptr);
    LptPortFields link;
    EXPECT_EQ(FindPciParallelCard(link), 0);
    EXPECT_EQ(link.basePort, 0);
    // The simulated port's own interface gives the byte counter and the acknowledges, which the
    // plain port does not offer.
    auto* port = dynamic_cast<platform::ISimLptPort*>(CurrentLptPort());
    ASSERT_NE(port, nullptr);
    const uint32_t before = port->BytesSent();
    // Channels 3 and 5 belong to different DMA controllers, the 8-bit and the 16-bit one; neither
    // reset may send a byte or acknowledge an interrupt.
    ResetDmaController(3);
    ResetDmaController(5);
    EXPECT_EQ(port->BytesSent(), before);
    EXPECT_TRUE(port->Acknowledges().empty());
}

}  // namespace
