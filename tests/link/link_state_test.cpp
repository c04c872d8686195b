// The link primitives: blocks between two processes over the simulated cable
// in port mode and FIFO mode, the answer bytes, the abort flag, the time-out
// cap, the direction switch and a partner that stops mid-block.
#include "engine/link/link_state.h"

#include <gtest/gtest.h>

#include "tests/link/sim_port_forwarder.h"
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/link/port_access.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/logs.h"
#include "engine/shell/options.h"
#include "platform/clock.h"
#include "platform/lpt_port.h"
#include "tests/link/link_test_setup.h"
#include "tests/shell/console_test_fixture.h"

namespace
{

using link_test::g_cablePath;
using link_test::WaitChild;

// The other addresses follow from the base: status 0x379, control 0x37A, FIFO 0x778. They have to
// stay equal to the values ConfigureLink puts into the link fields, because the counting port
// recognises FIFO writes by this address and the tests read the lines here directly.
constexpr uint16_t kBase = 0x378;
constexpr uint16_t kStatus = kBase + 1;
constexpr uint16_t kControl = kBase + 2;
constexpr uint16_t kFifo = kBase + 0x400;
// In milliseconds, as PrepareSender compares it with differences of ClockMs. A side whose partner
// has gone ends with a time-out instead of hanging the test run.
constexpr uint32_t kTestTimeout = 30000;

// What the counting port saw in this process.
struct PortCounts
{
    unsigned accesses = 0;     // every read, write and burst
    unsigned fifoSingles = 0;  // single bytes written to the FIFO port
    // Bursts that moved bytes; a burst that moved nothing adds to accesses alone.
    unsigned sendBursts = 0;
    unsigned burstBytes = 0;
};

// After a fork each process counts in its own copy, so the parent's numbers hold nothing of what
// the child did. The tests take a copy before the call they look at and compare the difference.
PortCounts g_counts;
// Stays -1 until a port has been opened. The frozen-partner test needs the side to put its fault
// on the end that sends.
int g_side = -1;

// The simulated cable end, counted.
class CCountingPort final : public CSimPortForwarder
{
public:
    // The pointer has already moved into the base when the body runs, so the side is asked for
    // through Cable() and not through the emptied parameter.
    explicit CCountingPort(std::unique_ptr<platform::ISimLptPort> port) : CSimPortForwarder(std::move(port))
    {
        g_side = Cable().Side();
    }

    // Polling a status line counts here as well, so the total depends on timing. The tests
    // therefore check only that it has not changed, not how large it is.
    uint8_t ReadByte(uint16_t port) override
    {
        ++g_counts.accesses;
        return CSimPortForwarder::ReadByte(port);
    }
    void WriteByte(uint16_t port, uint8_t value) override
    {
        ++g_counts.accesses;
        // Data that port mode sends goes to another register and leaves this count at 0, which is
        // how a test sees that port mode keeps off the FIFO.
        if (port == kFifo)
            ++g_counts.fifoSingles;
        CSimPortForwarder::WriteByte(port, value);
    }
    size_t FifoReceiveBurst(uint16_t fifoPort, uint8_t* bytes) override
    {
        ++g_counts.accesses;
        return CSimPortForwarder::FifoReceiveBurst(fifoPort, bytes);
    }
    size_t FifoSendBurst(uint16_t fifoPort, const uint8_t* bytes) override
    {
        ++g_counts.accesses;
        const size_t moved = CSimPortForwarder::FifoSendBurst(fifoPort, bytes);
        // A result of 0 means nothing moved. Leaving it out lets the 17-byte case ask for exactly
        // one burst, however often the sender had to try.
        if (moved != 0) {
            ++g_counts.sendBursts;
            g_counts.burstBytes += unsigned(moved);
        }
        return moved;
    }
};

// SetUp installs this as the port factory, so OpenIoDriver works on the counted port. g_cablePath
// must be set before the first open. When the cable cannot be opened, nullptr goes back and the
// error text is the one OpenSimLptPort left.
std::unique_ptr<platform::ILptPort> OpenCountedCable(std::string* error)
{
    auto port = platform::OpenSimLptPort(g_cablePath, error);
    if (port == nullptr)
        return nullptr;
    return std::make_unique<CCountingPort>(std::move(port));
}

std::vector<uint32_t> g_exitCodes;

// Records the code and returns, so the engine code that asked for the exit carries on in the test
// process.
void RecordExit(uint32_t code, const std::string&)
{
    g_exitCodes.push_back(code);
}

// Both processes compute the expected bytes from index and length alone. The length shifts the
// whole sequence, and index >> 8 keeps it from repeating after 256 bytes. With length 4096, index
// 0 gives 4109, cut to 13; index 256 gives 5901, also cut to 13, but XOR 1 makes it 12. A block
// shifted by 256 bytes is noticed that way.
uint8_t PatternByte(size_t index, size_t length)
{
    return uint8_t((index * 7 + length + 13) ^ (index >> 8));
}

std::vector<uint8_t> Pattern(size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = PatternByte(i, length);
    return bytes;
}

// The receiving side turns its port round before the block; it comes from
// sending so that the switch really happens.
int PrepareReceiver(CLptLinkState& link, bool fifo)
{
    link_test::ConfigureLink(link, fifo, false);
    // ConfigureLink was told to leave the ECR alone, so the ECP mode is switched on here, before
    // the port is turned round.
    if (fifo)
        SetEcpMode(link);
    g_linkDirection = kLinkSend;
    return SetLinkDirection(link, 0, kLinkReceive, false, false);
}

// The sending side switches to send and waits until the receiver shows it
// is ready (status bit 7), so both begin the block from known lines.
bool PrepareSender(CLptLinkState& link, bool fifo)
{
    link_test::ConfigureLink(link, fifo, false);
    if (fifo)
        SetEcpMode(link);
    // SetLinkDirection answers kDirectionAlready and leaves the lines as they are when the
    // direction already matches. Starting from the opposite one forces a real switch, which the
    // next check demands.
    g_linkDirection = kLinkReceive;
    if (SetLinkDirection(link, 0, kLinkSend, false, false) != kDirectionSwitched)
        return false;
    const int32_t start = platform::ClockMs();
    // Polls without sleeping. The cap covers a receiver that ended before it turned its port
    // round; the caller then gets false and sends nothing.
    while ((PortReadByte(kStatus) & 0x80) == 0) {
        if (platform::ClockMs() - start > int32_t(kTestTimeout))
            return false;
    }
    return true;
}

// Child results.
constexpr int kChildOk = 0;
// The child's test macros would not reach the parent's result, so a failed step travels as an exit
// code. The codes stay below 100 because WaitChild reports a child ended by a signal as 100 plus
// the signal number.
constexpr int kChildNoPort = 3;
constexpr int kChildDirection = 4;
constexpr int kChildCount = 5;
constexpr int kChildData = 6;
constexpr int kChildStatus = 7;
constexpr int kChildGuard = 8;

// The child receives length bytes and checks them against the pattern.
[[noreturn]] void ReceiveInChild(bool fifo, uint16_t length)
{
    // The child leaves with _exit on each path. Returning would carry the forked copy on into the
    // test runner, and a normal exit would run handlers that belong to the parent.
    if (OpenIoDriver() == nullptr)
        ::_exit(kChildNoPort);
    if (PrepareReceiver(g_lptLink, fifo) != kDirectionSwitched)
        ::_exit(kChildDirection);
    const uint8_t kGuard = 0xA7;
    // Sixteen guard bytes follow the block, and for length 0 the buffer is guard alone. A receive
    // that writes up to 16 bytes too far changes one of them and ends as kChildGuard.
    std::vector<uint8_t> buffer(size_t(length) + 16, kGuard);
    // A value the receive has to overwrite: if it left the status untouched, the check for 0 below
    // would fail.
    uint8_t status = 0xEE;
    const uint16_t got = LinkReceiveBytes(g_lptLink, 0, buffer.data(), length, kTestTimeout, &status, false);
    // Looked at before the count, so a time-out is reported as a status error and not as a short
    // block.
    if (status != 0)
        ::_exit(kChildStatus);
    if (got != length)
        ::_exit(kChildCount);
    const std::vector<uint8_t> expected = Pattern(length);
    for (size_t i = 0; i < length; ++i) {
        if (buffer[i] != expected[i])
            ::_exit(kChildData);
    }
    for (size_t i = length; i < buffer.size(); ++i) {
        if (buffer[i] != kGuard)
            ::_exit(kChildGuard);
    }
    ::_exit(kChildOk);
}

// Gives each test a new cable file and the engine's globals in a known state. SetUp opens no port:
// where a test forks, both processes call OpenIoDriver after the fork, so that each takes its own
// end of the cable.
class LinkStateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        console_test::ConsoleTestOptions options;
        options.folderPrefix = "link_state";
        m_console.Open(options);
        // The path is set before the fork, so the child inherits it and opens the same cable.
        g_cablePath = m_console.Folder() + "cable";
        ASSERT_EQ(platform::CreateSimCable(g_cablePath, platform::SimCableConfig()), 0);
        // Closed before the factory changes, so that the next OpenIoDriver has to ask the counting
        // factory for its port.
        CloseIoDriver();
        SetLptPortFactoryForTest(&OpenCountedCable);
        SetLinkExitHandler(&RecordExit);
        ResetLogsForTest();
        SetLogFolder(m_console.Folder());
        g_exitCodes.clear();
        g_counts = PortCounts();
        g_side = -1;
        g_lptLink = CLptLinkState();
        ResetLinkPortFields(g_lptLink);
        g_linkDirection = kLinkReceive;
        g_eppHandshake = 0;
        g_doNotExit = 0;
    }

    // The hooks and link globals outlive the fixture object, so they are taken back here for
    // whichever test runs next. This also happens when an ASSERT ended the test early, which is
    // why the tests that turn the protocol log on do not turn it off themselves.
    void TearDown() override
    {
        CloseIoDriver();
        SetLptPortFactoryForTest(nullptr);
        SetLinkExitHandler(nullptr);
        g_exitHooks.closePort = nullptr;
        g_protocolLogOn = 0;
        ResetLogsForTest();
        g_lptLink = CLptLinkState();
        g_linkDirection = kLinkReceive;
    }

    // A fresh cable for the next pair of processes.
    void NewCable()
    {
        // An open driver still holds an end of the old cable, so it is closed before the file is
        // made anew. Call this before the fork; otherwise the two processes could open different
        // cables.
        CloseIoDriver();
        ASSERT_EQ(platform::CreateSimCable(g_cablePath, platform::SimCableConfig()), 0);
        g_counts = PortCounts();
    }

    console_test::CConsoleTestEnvironment m_console;
};

struct TransferCase
{
    bool fifo;
    uint16_t length;
};

TEST_F(LinkStateTest, BlocksArriveWholeBetweenTwoProcessesInBothModes)
{
    // The lengths lie around the burst size: 16 bytes still go singly, 17 is the shortest block
    // with a burst in it. 0 and 1 are the lower edge, and 32768 no longer fits a signed 16-bit
    // count.
    const TransferCase cases[] = {
        {false, 0}, {false, 1}, {false, 16}, {false, 17}, {false, 4096}, {false, 32768},
        {true, 0},  {true, 1},  {true, 16},  {true, 17},  {true, 4096},  {true, 32768},
    };
    for (const TransferCase& c : cases) {
        SCOPED_TRACE(std::string(c.fifo ? "fifo " : "port ") + std::to_string(c.length));
        NewCable();
        // Forked while the driver is closed. A port opened before the fork would be one end shared
        // by both processes.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            ReceiveInChild(c.fifo, c.length);

        ASSERT_NE(OpenIoDriver(), nullptr);
        // A failure is only noted here and checked after WaitChild, because leaving the test at
        // this point would leave the child running.
        const bool ready = PrepareSender(g_lptLink, c.fifo);
        const std::vector<uint8_t> data = Pattern(c.length);
        uint8_t status = 0xEE;
        // Taken after the set-up, so the differences below cover LinkSendBytes alone.
        const PortCounts before = g_counts;
        // With nothing to send the FIFO sender would drop its start lines
        // at once; it keeps them, so the receiver still sees the block begin.
        const uint8_t code = c.length == 0 ? kLinkContextKeepLines : 0;
        const uint16_t sent =
            ready ? LinkSendBytes(g_lptLink, code, data.data(), c.length, kTestTimeout, &status) : 0;
        const int childResult = WaitChild(child);
        EXPECT_TRUE(ready);
        EXPECT_EQ(childResult, kChildOk);
        EXPECT_EQ(sent, c.length);
        EXPECT_EQ(status, 0);
        // ConfigureLink sets transferActive to 1, so this shows that the send took it back.
        EXPECT_EQ(g_lptLink.transferActive, 0);
        const unsigned singles = g_counts.fifoSingles - before.fifoSingles;
        const unsigned burstBytes = g_counts.burstBytes - before.burstBytes;
        if (c.fifo) {
            // Each byte has to reach the FIFO once, singly or in a burst: a block of 17 is 16 + 1,
            // one of 16 is 0 + 16 singles.
            EXPECT_EQ(singles + burstBytes, c.length);
            if (c.length <= platform::kLptBurstSize) {
                EXPECT_EQ(burstBytes, 0u) << "a burst needs more than 16 bytes left";
            }
        } else {
            EXPECT_EQ(singles + burstBytes, 0u) << "port mode never touches the FIFO";
        }
        if (c.fifo && c.length == 17) {
            EXPECT_EQ(g_counts.sendBursts - before.sendBursts, 1u);
            EXPECT_EQ(burstBytes, 16u);
            EXPECT_EQ(singles, 1u);
        }
    }
}

struct AnswerCase
{
    bool fifo;
    uint8_t sent;
    uint8_t expected;
};

TEST_F(LinkStateTest, OnlyAnswersWhoseNibblesAddUpToFifteenAreTaken)
{
    // The two hex digits are added: 0x78 is 7 + 8 = 15 and 0xD2 is 13 + 2 = 15, both taken; 0x77
    // is 14 and is refused. A refused answer reads as 0, so the last case, 0x00 itself, looks the
    // same as a refusal.
    const AnswerCase cases[] = {
        {false, 0x78, 0x78}, {false, 0x77, 0x00}, {true, 0x78, 0x78},
        {true, 0x77, 0x00},  {true, 0xD2, 0xD2},  {false, 0x00, 0x00},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(std::string(c.fifo ? "fifo " : "port ") + std::to_string(c.sent));
        NewCable();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // Here the child sends and the parent receives, the other way round from the block test. A
        // true result of SendAnswerByte counts as a failure and becomes kChildStatus.
        if (child == 0) {
            if (OpenIoDriver() == nullptr)
                ::_exit(kChildNoPort);
            if (!PrepareSender(g_lptLink, c.fifo))
                ::_exit(kChildDirection);
            ::_exit(SendAnswerByte(g_lptLink, c.sent, 0) ? kChildStatus : kChildOk);
        }
        ASSERT_NE(OpenIoDriver(), nullptr);
        const int switched = PrepareReceiver(g_lptLink, c.fifo);
        const uint8_t answer = ReceiveAnswerByte(g_lptLink, 0, 0);
        // The child must succeed for 0x77 and 0x00 too: sending does not judge the byte, the
        // refusal is the receiver's.
        EXPECT_EQ(WaitChild(child), kChildOk);
        EXPECT_EQ(switched, kDirectionSwitched);
        EXPECT_EQ(answer, c.expected);
    }
}

TEST_F(LinkStateTest, TheSixAnswersAreValidAndNeighboursAreNot)
{
    for (uint8_t answer : {kAnswerAccepted, kAnswerSkipped, kAnswerDone, kAnswerSendAgain, kAnswerWriteError,
                           kAnswerCrcError})
        EXPECT_TRUE(IsValidAnswerByte(answer)) << int(answer);
    // None of these digit sums is 15: 0x77, 0x68 and 0x0E give 14, 0x79 and 0xA6 give 16, 0x00
    // gives 0 and 0xFF gives 30.
    for (uint8_t answer : {0x77, 0x79, 0x68, 0x00, 0xFF, 0x0E, 0xA6})
        EXPECT_FALSE(IsValidAnswerByte(uint8_t(answer))) << int(answer);
}

TEST_F(LinkStateTest, AReceiveOfNoBytesTouchesNoPort)
{
    ASSERT_NE(OpenIoDriver(), nullptr);
    for (bool fifo : {false, true}) {
        link_test::ConfigureLink(g_lptLink, fifo, false);
        // The opposite of what a receive needs. A needless turn would show in g_linkDirection as
        // well as in the access count.
        g_linkDirection = kLinkSend;
        const unsigned before = g_counts.accesses;
        uint8_t buffer[4] = {0x11, 0x22, 0x33, 0x44};
        uint8_t status = 0xEE;
        EXPECT_EQ(LinkReceiveBytes(g_lptLink, 0, buffer, 0, kTestTimeout, &status, false), 0);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(g_counts.accesses, before);
        EXPECT_EQ(buffer[0], 0x11);
        EXPECT_EQ(g_linkDirection, kLinkSend) << "the direction stays";
    }
}

TEST_F(LinkStateTest, AnAbortedLinkEndsEveryBlockRoutineAtOnce)
{
    ASSERT_NE(OpenIoDriver(), nullptr);
    link_test::ConfigureLink(g_lptLink, true, false);
    // Has to follow ConfigureLink, which sets linkFlags to 0 and would wipe the abort out.
    SetLinkFlags(g_lptLink, kLinkFlagAborted);
    // There is no partner, so a routine that overlooked the flag would touch the port and change
    // this count.
    const unsigned before = g_counts.accesses;
    uint8_t buffer[64] = {};
    uint8_t status = 0;
    // No status of an earlier call survives.
    status = 0xEE;
    // The link is in ECP mode, yet the port routines are called directly too: each of the four has
    // to look at the flag itself and not rely on the two dispatching calls tested last.
    EXPECT_EQ(SendPortBlock(g_lptLink, 0, buffer, 64, kTestTimeout, &status), 0);
    EXPECT_EQ(status, 0);
    status = 0xEE;
    EXPECT_EQ(ReceivePortBlock(g_lptLink, 0, buffer, 64, kTestTimeout, &status, false), 0);
    EXPECT_EQ(status, 0);
    status = 0xEE;
    EXPECT_EQ(SendFifoBlock(g_lptLink, 0, buffer, 64, kTestTimeout, &status), 0);
    EXPECT_EQ(status, 0);
    status = 0xEE;
    EXPECT_EQ(ReceFifoBlock(g_lptLink, 0, buffer, 64, kTestTimeout, &status, false), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(LinkSendBytes(g_lptLink, 0, buffer, 64, kTestTimeout, &status), 0);
    EXPECT_EQ(LinkReceiveBytes(g_lptLink, 0, buffer, 64, kTestTimeout, &status, false), 0);
    EXPECT_EQ(g_counts.accesses, before);
    EXPECT_TRUE(IsLinkAborted(g_lptLink));
}

struct ClampCase
{
    bool aborted;
    uint32_t in;
    uint32_t out;
};

TEST_F(LinkStateTest, TheTimeoutIsCappedOnlyWhileTheLinkIsAborted)
{
    // Link waits run to 650,000 ms; none of them may be cut to 16 bits.
    const ClampCase cases[] = {
        {true, 650000, 300}, {true, 100000, 300}, {true, 200, 200},
        {false, 650000, 650000}, {false, 100000, 100000}, {false, 300, 300},
    };
    // With the abort flag on, 300 is an upper limit and not a fixed value: 200 stays 200. Cut to
    // 16 bits, 100000 would become 34464 and 650000 would become 60176, so the cases without the
    // flag would notice a narrowing.
    for (const ClampCase& c : cases) {
        // Assigned directly, because SetLinkFlags adds to the bits of the case before.
        g_lptLink.linkFlags = c.aborted ? kLinkFlagAborted : 0;
        uint32_t ms = c.in;
        ClampLinkTimeout(g_lptLink, ms);
        EXPECT_EQ(ms, c.out) << c.in << (c.aborted ? " aborted" : "");
    }
}

TEST_F(LinkStateTest, ClearingTheFlagsTakesOnlyTheAbortBit)
{
    // SetLinkFlags adds bits, so the second call keeps the first one's. The value 0 is the
    // exception: it takes the abort bit away and leaves the failure bits for whoever reads them
    // later.
    SetLinkFlags(g_lptLink, kLinkFlagShortTimeout);
    SetLinkFlags(g_lptLink, kLinkFlagAborted | kLinkFlagWriteFailed);
    EXPECT_EQ(GetLinkFlags(g_lptLink), kLinkFlagShortTimeout | kLinkFlagAborted | kLinkFlagWriteFailed);
    EXPECT_TRUE(IsLinkAborted(g_lptLink));
    SetLinkFlags(g_lptLink, 0);
    EXPECT_EQ(GetLinkFlags(g_lptLink), kLinkFlagShortTimeout | kLinkFlagWriteFailed);
    EXPECT_FALSE(IsLinkAborted(g_lptLink));
}

TEST_F(LinkStateTest, SwitchingToSendTwiceDoesNothingTheSecondTime)
{
    ASSERT_NE(OpenIoDriver(), nullptr);
    link_test::ConfigureLink(g_lptLink, false, false);
    // 0xD7 has bits 7, 6, 4, 2, 1 and 0 on. Clearing 0 to 2 leaves 0xD0, and turning bit 3 on
    // gives the 0xD8 expected below.
    PortWriteByte(kControl, 0xD7);
    g_linkDirection = kLinkReceive;
    EXPECT_EQ(SetLinkDirection(g_lptLink, 0, kLinkSend, false, false), kDirectionSwitched);
    EXPECT_EQ(g_linkDirection, kLinkSend);
    // Forward, bit 3 on, the line bits 0..2 off; bits 4, 6, 7 kept.
    EXPECT_EQ(PortReadByte(kControl), 0xD8);
    // Taken after the control register was read back, since that read is an access too.
    const unsigned before = g_counts.accesses;
    EXPECT_EQ(SetLinkDirection(g_lptLink, 0, kLinkSend, false, false), kDirectionAlready);
    EXPECT_EQ(g_counts.accesses, before);
}

struct LineCase
{
    bool fifo;
    uint8_t code;
    bool keepLines;
    bool receiverDone;  // control bit 2 on at the end
};

TEST_F(LinkStateTest, TheReceiverSignalsDoneAsEachModeSays)
{
    // Port mode signals the end only when asked to (context 0x20 without
    // keep-lines); FIFO mode unless keep-lines is set without context 0x20.
    const LineCase cases[] = {
        {false, 0x00, false, false}, {false, 0x20, false, true},
        {false, 0x00, true, false},  {false, 0x20, true, false},
        {true, 0x00, false, true},   {true, 0x20, false, true},
        {true, 0x00, true, false},   {true, 0x20, true, true},
    };
    // Outside the range of the child codes above, so a failed set-up cannot pass for either state
    // of the line.
    constexpr int kDone = 20;
    constexpr int kNotDone = 21;
    for (const LineCase& c : cases) {
        SCOPED_TRACE(std::string(c.fifo ? "fifo " : "port ") + std::to_string(c.code) +
                     (c.keepLines ? " keep" : ""));
        NewCable();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (OpenIoDriver() == nullptr)
                ::_exit(kChildNoPort);
            if (PrepareReceiver(g_lptLink, c.fifo) != kDirectionSwitched)
                ::_exit(kChildDirection);
            uint8_t byte = 0;
            uint8_t status = 0;
            // The line is read in the receiving process straight after the receive, while that
            // process still holds its end.
            if (LinkReceiveBytes(g_lptLink, c.code, &byte, 1, kTestTimeout, &status, c.keepLines) != 1 ||
                byte != 0x5A)
                ::_exit(kChildCount);
            ::_exit((PortReadByte(kControl) & 0x04) != 0 ? kDone : kNotDone);
        }
        ASSERT_NE(OpenIoDriver(), nullptr);
        const bool ready = PrepareSender(g_lptLink, c.fifo);
        const uint8_t byte = 0x5A;
        uint8_t status = 0;
        // The sender's context stays 0 in all eight cases, so the different endings come from the
        // receiver's code and keep-lines alone.
        const uint16_t sent = ready ? LinkSendBytes(g_lptLink, 0, &byte, 1, kTestTimeout, &status) : 0;
        EXPECT_EQ(WaitChild(child), c.receiverDone ? kDone : kNotDone);
        EXPECT_EQ(sent, 1);
    }
}

TEST_F(LinkStateTest, APartnerFrozenMidBlockEndsTheFifoReceiveWithATimeout)
{
    // Set before the fork, so the child logs as well: its time-out lines are what the parent looks
    // for at the end.
    g_protocolLogOn = 1;
    constexpr uint16_t kLength = 4096;
    constexpr uint32_t kFreezeAt = 100;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (OpenIoDriver() == nullptr)
            ::_exit(kChildNoPort);
        if (PrepareReceiver(g_lptLink, true) != kDirectionSwitched)
            ::_exit(kChildDirection);
        std::vector<uint8_t> buffer(kLength);
        uint8_t status = 0;
        // One second, against 30 on the sending side, so the receiver is the one that gives up
        // first.
        const uint16_t got = LinkReceiveBytes(g_lptLink, 0, buffer.data(), kLength, 1000, &status, false);
        if (status != kLinkStatusTimeout)
            ::_exit(kChildStatus);
        // Indexes 0 to 99 pass before the freeze, which makes 100 bytes. They must be counted and
        // correct although the block as a whole failed.
        if (got != kFreezeAt)
            ::_exit(kChildCount);
        const std::vector<uint8_t> expected = Pattern(kLength);
        for (size_t i = 0; i < got; ++i) {
            if (buffer[i] != expected[i])
                ::_exit(kChildData);
        }
        ::_exit(kChildOk);
    }
    ASSERT_NE(OpenIoDriver(), nullptr);
    // The side is known once the port is open, and the fault has to be in place before the first
    // data byte goes out. That fixes its place between OpenIoDriver and PrepareSender.
    ASSERT_TRUE(g_side == 0 || g_side == 1);
    platform::SimCableFaults faults;
    faults.freezeIndex = kFreezeAt;
    ASSERT_EQ(platform::SetSimCableFaults(g_cablePath, g_side, faults), 0);
    const bool ready = PrepareSender(g_lptLink, true);
    const std::vector<uint8_t> data = Pattern(kLength);
    uint8_t status = 0;
    if (ready)
        LinkSendBytes(g_lptLink, 0, data.data(), kLength, kTestTimeout, &status);
    EXPECT_TRUE(ready);
    EXPECT_EQ(WaitChild(child), kChildOk);
    const std::string log = console_test::ReadFile(m_console.Folder() + kProtocolLogName);
    EXPECT_NE(log.find("#241"), std::string::npos) << log;
    // The second number is what was still to come, 4096 - 100 = 3996, not the length of the block.
    EXPECT_NE(log.find("ReceFifoBlock Timeout (1000ms)occured! Received=100 of 3996"), std::string::npos) << log;
}

}  // namespace

namespace
{

// The same set-up under a suite name of its own; it adds no state.
class LinkAbortTest : public LinkStateTest
{
};

TEST_F(LinkAbortTest, TheAbortKeyEndsAWaitForThePartner)
{
    g_protocolLogOn = 1;
    ASSERT_NE(OpenIoDriver(), nullptr);
    link_test::ConfigureLink(g_lptLink, false, false);
    // No partner: the lines float high and never read 0x08.
    g_consoleInput.PostAbortKey();
    // The key is already waiting when the wait begins. Without it the call could run for its full
    // 100000 ms; with it the result is kWaitAborted, and the link stays marked as aborted for the
    // calls that follow.
    EXPECT_EQ(WaitForLinkStatus(g_lptLink, 0, 0x08, 100000), kWaitAborted);
    EXPECT_TRUE(IsLinkAborted(g_lptLink));
    const std::string log = console_test::ReadFile(m_console.Folder() + kProtocolLogName);
    EXPECT_NE(log.find("#Warning = Transfer partner not ready!"), std::string::npos) << log;
}

TEST_F(LinkAbortTest, TheAbortKeyEndsAFifoReceiveWithStatusTwo)
{
    g_protocolLogOn = 1;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (OpenIoDriver() == nullptr)
            ::_exit(kChildNoPort);
        if (PrepareReceiver(g_lptLink, true) != kDirectionSwitched)
            ::_exit(kChildDirection);
        // Posted in the child, since the parent's g_consoleInput is a separate copy after the
        // fork. It comes after PrepareReceiver, so the abort meets the receive and not the turning
        // of the port.
        g_consoleInput.PostAbortKey();
        uint8_t buffer[64];
        uint8_t status = 0;
        const uint16_t got = LinkReceiveBytes(g_lptLink, 0, buffer, 64, kTestTimeout, &status, false);
        if (status != kLinkStatusAbort)
            ::_exit(kChildStatus);
        ::_exit(got == 0 ? kChildOk : kChildCount);
    }
    ASSERT_NE(OpenIoDriver(), nullptr);
    // The sender raises its start lines and then sends nothing.
    const bool ready = PrepareSender(g_lptLink, true);
    if (ready)
        SignalFifoSenderStart(g_lptLink);
    EXPECT_TRUE(ready);
    EXPECT_EQ(WaitChild(child), kChildOk);
    const std::string log = console_test::ReadFile(m_console.Folder() + kProtocolLogName);
    EXPECT_NE(log.find("#240c =  Benutzerabbruch!"), std::string::npos) << log;
}

}  // namespace
