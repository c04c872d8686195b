// The end of a byte-wide block: the sender against a scripted receiver that
// answers its strobes and then, after the last byte, keeps its ready line,
// turns round to send before the sender can look, goes away or stops; and
// two engines that turn the port round at once after every block.
#include "engine/link/link_state.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/link/port_access.h"
#include "engine/shell/logs.h"
#include "engine/shell/options.h"
#include "platform/clock.h"
#include "platform/lpt_port.h"
#include "tests/link/link_test_setup.h"
#include "tests/shell/console_test_fixture.h"

namespace
{

using link_test::g_cablePath;
using link_test::OpenCable;
using link_test::WaitChild;

using link_test::kBase;
using link_test::kControl;
using link_test::kStatus;

// A clock that moves 50 ms at every reading: a wait's time-out comes after a
// known number of looks at the clock, however fast the port answers.
std::atomic<int32_t> g_steppedNow{1000};
int32_t SteppedClockMs()
{
    return g_steppedNow.fetch_add(50) + 50;
}
void SteppedSleepMs(uint32_t ms)
{
    g_steppedNow.fetch_add(int32_t(ms));
}
const platform::TimeSource kSteppedTime{&SteppedClockMs, &SteppedSleepMs, nullptr, nullptr};

// What the receiver does once it has seen the strobe of the last byte go.
enum class BlockEnd
{
    KeepsReady,  // raises its ready line and leaves it up
    TurnsRound,  // raises it and turns round to send before the sender looks
    GoesAway,    // its end of the cable is left (every line floats high)
    Stops,       // never sees the strobe go: its lines stay at "taken"
};

// The receiver at the far end of the cable, as the sender's status register
// shows its control lines: bit 1 -> status 7 (ready), bit 2 -> 5, bit 3 ->
// 3 inverted (set by a sender), bit 0 -> 6 inverted.
struct ScriptedReceiver
{
    uint16_t length = 0;
    BlockEnd end = BlockEnd::KeepsReady;
    // After this many bytes (before the last) it turns round instead of
    // raising its ready line; -1: never.
    int turnsEarlyAfter = -1;
    // Its lines: ready (bit 1) at the start, or those of a partner that is
    // itself sending (bit 3).
    uint8_t lines = 0x02;
    bool present = true;
    uint8_t control = 0;
    uint8_t data = 0;
    std::vector<uint8_t> bytes;

    uint8_t Status() const
    {
        if (!present)
            return 0x7F;
        uint8_t status = 0x07;
        if ((lines & 0x01) == 0)
            status |= 0x40;
        if ((lines & 0x02) != 0)
            status |= 0x80;
        if ((lines & 0x04) != 0)
            status |= 0x20;
        if ((lines & 0x08) == 0)
            status |= 0x08;
        return status;
    }

    // The sender writes its control register.
    void Control(uint8_t value)
    {
        const bool strobeUp = (control & 0x01) == 0 && (value & 0x01) != 0;
        const bool strobeDown = (control & 0x01) != 0 && (value & 0x01) == 0;
        control = value;
        if (!present || (end == BlockEnd::Stops && bytes.size() == length))
            return;
        if (strobeUp) {
            bytes.push_back(data);
            lines = uint8_t(lines & ~0x02);  // taken
            return;
        }
        if (!strobeDown)
            return;
        const size_t taken = bytes.size();
        const uint8_t turnedRound = 0x08;  // sender done: bit 3 on, bits 1 and 2 off
        if (taken < length) {
            lines = int(taken) == turnsEarlyAfter ? turnedRound : uint8_t(lines | 0x02);
            return;
        }
        switch (end) {
        case BlockEnd::KeepsReady:
            lines = uint8_t(lines | 0x02);
            break;
        case BlockEnd::TurnsRound:
            lines = turnedRound;
            break;
        case BlockEnd::GoesAway:
            present = false;
            break;
        case BlockEnd::Stops:
            break;
        }
    }
};

ScriptedReceiver g_receiver;

class CScriptedReceiverPort final : public platform::ILptPort
{
public:
    uint8_t ReadByte(uint16_t port) override
    {
        if (port == kStatus)
            return g_receiver.Status();
        if (port == kControl)
            return g_receiver.control;
        if (port == kBase)
            return g_receiver.data;
        return 0xFF;
    }
    void WriteByte(uint16_t port, uint8_t value) override
    {
        if (port == kBase)
            g_receiver.data = value;
        else if (port == kControl)
            g_receiver.Control(value);
    }
    size_t FifoReceiveBurst(uint16_t, uint8_t*) override { return 0; }
    size_t FifoSendBurst(uint16_t, const uint8_t*) override { return 0; }
    uint32_t Version() override { return 0x100; }
    void AcknowledgeInterrupt(uint16_t, uint8_t) override {}
    bool Reserve(std::string*) override { return true; }
    uint16_t KnownBase() const override { return kBase; }
    std::string Describe() const override { return "scripted receiver"; }
};

std::unique_ptr<platform::ILptPort> OpenScriptedReceiver(std::string*)
{
    return std::make_unique<CScriptedReceiverPort>();
}

class LinkPortBlockTest : public ::testing::Test
{
protected:
    void Open(const platform::TimeSource* time)
    {
        console_test::ConsoleTestOptions options;
        options.folderPrefix = "link_port_block";
        options.time = time;
        m_console.Open(options);
        g_cablePath = m_console.Folder() + "cable";
        CloseIoDriver();
        ResetLogsForTest();
        SetLogFolder(m_console.Folder());
        g_lptLink = CLptLinkState();
        ResetLinkPortFields(g_lptLink);
        g_linkDirection = kLinkSend;
        g_eppHandshake = 0;
        g_doNotExit = 0;
    }

    void TearDown() override
    {
        link_test::ReleasePartner();
        CloseIoDriver();
        SetLptPortFactoryForTest(nullptr);
        ResetLogsForTest();
        g_lptLink = CLptLinkState();
        g_linkDirection = kLinkReceive;
        m_console.Close();
    }

    console_test::CConsoleTestEnvironment m_console;
};

struct EndCase
{
    const char* name;
    uint16_t length;
    BlockEnd end;
    int turnsEarlyAfter;
    uint8_t startLines;
    uint8_t code;
    uint16_t sent;    // the count the sender reports
    uint8_t status;   // and its status
    uint8_t endLines; // the sender's control bits 0..3 afterwards
};

TEST_F(LinkPortBlockTest, TheSenderTakesTheReceiversTurnAsTheEndOfTheBlock)
{
    Open(&kSteppedTime);
    SetLptPortFactoryForTest(&OpenScriptedReceiver);
    ASSERT_NE(OpenIoDriver(), nullptr);
    link_test::ConfigureLink(g_lptLink, false);
    const uint8_t prepared = kLinkContextLinesPrepared;
    const uint8_t keep = kLinkContextKeepLines;
    // Sender done: bit 3 on, bit 2 off; sender start: bits 2 and 3 on.
    const EndCase cases[] = {
        {"ready stays up", 3, BlockEnd::KeepsReady, -1, 0x02, 0, 3, 0, 0x08},
        {"turns round at once", 3, BlockEnd::TurnsRound, -1, 0x02, 0, 3, 0, 0x08},
        {"one byte, turns round", 1, BlockEnd::TurnsRound, -1, 0x02, 0, 1, 0, 0x08},
        {"turns round, lines kept", 5, BlockEnd::TurnsRound, -1, 0x02, keep, 5, 0, 0x0C},
        {"lines prepared, turns round", 4, BlockEnd::TurnsRound, -1, 0x02, prepared, 4, 0, 0x08},
        // The sender's line of the partner alone never ends a block early.
        {"turns round after byte 1 of 3", 3, BlockEnd::KeepsReady, 1, 0x02, 0, 1, kLinkStatusTimeout, 0x0C},
        {"nothing sent to a sending partner", 0, BlockEnd::KeepsReady, -1, 0x08, prepared, 0, kLinkStatusTimeout,
         0x0C},
        {"goes away", 3, BlockEnd::GoesAway, -1, 0x02, 0, 3, kLinkStatusTimeout, 0x0C},
        {"stops", 3, BlockEnd::Stops, -1, 0x02, 0, 3, kLinkStatusTimeout, 0x0C},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_receiver = ScriptedReceiver();
        g_receiver.length = c.length;
        g_receiver.end = c.end;
        g_receiver.turnsEarlyAfter = c.turnsEarlyAfter;
        g_receiver.lines = c.startLines;
        g_lptLink.linkFlags = 0;
        g_linkDirection = kLinkSend;
        const std::vector<uint8_t> data = {0x5A, 0x00, 0xFF, 0x81, 0x3C};
        uint8_t status = 0xEE;
        const uint16_t sent = SendPortBlock(g_lptLink, c.code, data.data(), c.length, 4000, &status);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(g_lptLink.transferActive, 0);
        EXPECT_EQ(g_receiver.control & 0x0F, c.endLines);
        // The receiver took the bytes counted as sent, byte for byte.
        ASSERT_EQ(g_receiver.bytes.size(), size_t(c.sent));
        EXPECT_TRUE(std::equal(g_receiver.bytes.begin(), g_receiver.bytes.end(), data.begin()));
    }
}

// ---- Two engines that turn round at once ------------------------------------------

// The engine's clock sixteen times faster than real time: the pause at the
// end of every block passes quickly.
const platform::TimeSource kFastTime{&link_test::ScaledClockMs<16>, &link_test::ScaledSleepMs<16>, nullptr, nullptr};

constexpr int kRounds = 40;
constexpr uint32_t kRoundTimeout = 20000;

std::vector<uint8_t> RoundBytes(int round, uint16_t length, uint8_t side)
{
    std::vector<uint8_t> bytes(length);
    for (uint16_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(round * 31 + i * 7 + side * 101);
    return bytes;
}

// Each round: take a block, and send one back the moment it is in.
int EchoInChild(uint16_t length)
{
    if (OpenIoDriver() == nullptr)
        return 3;
    link_test::ConfigureLink(g_lptLink, false);
    ModifyPortBits(g_lptLink.controlPort, 0xD0, 0x08);
    g_linkDirection = kLinkSend;
    link_test::PartnerLinesSet();
    for (int round = 0; round < kRounds; ++round) {
        std::vector<uint8_t> got(length);
        uint8_t status = 0;
        if (ReceivePortBlock(g_lptLink, 0, got.data(), length, kRoundTimeout, &status, false) != length ||
            status != 0)
            return 10;
        if (got != RoundBytes(round, length, 0))
            return 11;
        const std::vector<uint8_t> back = RoundBytes(round, length, 1);
        if (SendPortBlock(g_lptLink, 0, back.data(), length, kRoundTimeout, &status) != length || status != 0)
            return 12;
    }
    return 0;
}

TEST_F(LinkPortBlockTest, BlocksGoBackAndForthWhenEachSideTurnsRoundAtOnce)
{
    Open(&kFastTime);
    SetLptPortFactoryForTest(&OpenCable);
    for (uint16_t length : {uint16_t(1), uint16_t(12)}) {
        SCOPED_TRACE(length);
        CloseIoDriver();
        ASSERT_EQ(platform::CreateSimCable(g_cablePath, platform::SimCableConfig()), 0);
        // Both ends start with their lines as a send leaves them; the
        // child turns round for its first block, this side for its first
        // answer.
        const pid_t child = link_test::ForkPartner([length] { return EchoInChild(length); });
        ASSERT_GE(child, 0);
        ASSERT_NE(OpenIoDriver(), nullptr);
        link_test::ConfigureLink(g_lptLink, false);
        ModifyPortBits(g_lptLink.controlPort, 0xD0, 0x08);
        g_linkDirection = kLinkSend;
        link_test::PartnerLinesSet();
        int failedRound = -1;
        for (int round = 0; round < kRounds && failedRound < 0; ++round) {
            const std::vector<uint8_t> out = RoundBytes(round, length, 0);
            uint8_t status = 0;
            if (SendPortBlock(g_lptLink, 0, out.data(), length, kRoundTimeout, &status) != length || status != 0) {
                failedRound = round;
                break;
            }
            std::vector<uint8_t> back(length);
            if (ReceivePortBlock(g_lptLink, 0, back.data(), length, kRoundTimeout, &status, false) != length ||
                status != 0 || back != RoundBytes(round, length, 1))
                failedRound = round;
        }
        EXPECT_EQ(failedRound, -1);
        if (failedRound >= 0)
            CloseIoDriver();  // the child's waits end with the cable's end
        EXPECT_EQ(WaitChild(child), 0);
    }
}

}  // namespace
