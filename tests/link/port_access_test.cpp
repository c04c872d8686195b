// The port layer of the link: byte, bit and bit-field operations against a
// recording port, the interrupt acknowledge hook, and opening and closing the
// provider.
#include "engine/link/port_access.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/shell/exit_program.h"
#include "tests/shell/console_test_fixture.h"

namespace
{

// Serves for register writes and for interrupt acknowledges alike. Equality takes port and value
// together, so a test can compare a whole vector and check the order as well.
struct PortWrite
{
    uint16_t port;
    uint8_t value;
    bool operator==(const PortWrite& other) const { return port == other.port && value == other.value; }
};

// What the recording port saw; it outlives the port, which the layer owns.
struct PortRecord
{
    // Tests preset a port here, and WriteByte stores here too, so a read after a write gives back
    // the written value.
    std::map<uint16_t, uint8_t> registers;
    std::vector<PortWrite> writes;
    std::vector<uint16_t> reads;
    std::vector<PortWrite> acknowledges;
    uint32_t version = 0x100;
    int versionCalls = 0;
    int opens = 0;
    bool failOpen = false;
};

// The factory and the exit handler are free functions with no test object to reach, so their
// records live at namespace scope and SetUp renews them before each test.
PortRecord g_record;

class CRecordingPort final : public platform::ILptPort
{
public:
    // A port without an entry reads 0xFF, so a test must set a register before it can expect any
    // other value.
    uint8_t ReadByte(uint16_t port) override
    {
        g_record.reads.push_back(port);
        const auto found = g_record.registers.find(port);
        return found != g_record.registers.end() ? found->second : 0xFF;
    }
    void WriteByte(uint16_t port, uint8_t value) override
    {
        g_record.writes.push_back({port, value});
        g_record.registers[port] = value;
    }
    size_t FifoReceiveBurst(uint16_t, uint8_t*) override { return 0; }
    size_t FifoSendBurst(uint16_t, const uint8_t*) override { return 0; }
    uint32_t Version() override
    {
        ++g_record.versionCalls;
        return g_record.version;
    }
    // Kept apart from WriteByte, so that a test can tell an acknowledge through the hook from a
    // plain write to the same port number.
    void AcknowledgeInterrupt(uint16_t port, uint8_t value) override { g_record.acknowledges.push_back({port, value}); }
    bool Reserve(std::string*) override { return true; }
    uint16_t KnownBase() const override { return 0; }
    std::string Describe() const override { return "recording"; }
};

// The attempt is counted before the failure is decided, so opens also includes the attempts that
// returned no port.
std::unique_ptr<platform::ILptPort> MakeRecordingPort(std::string* error)
{
    ++g_record.opens;
    if (g_record.failOpen) {
        *error = "no such port here";
        return nullptr;
    }
    return std::make_unique<CRecordingPort>();
}

std::vector<std::pair<uint32_t, std::string>> g_exits;

// Returns to its caller instead of ending the process, so the code under test runs on after an
// exit and the test can look at the recorded code.
void RecordExit(uint32_t code, const std::string& text)
{
    g_exits.emplace_back(code, text);
}

class PortAccessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        console_test::ConsoleTestOptions options;
        options.fakeClock = true;
        m_console.Open(options);
        g_record = PortRecord();
        g_exits.clear();
        // Must come before the tests open anything: a port still open would be returned as it is,
        // and the recording factory would not be asked.
        CloseIoDriver();
        SetLptPortFactoryForTest(&MakeRecordingPort);
        SetLinkExitHandler(&RecordExit);
    }
    void TearDown() override
    {
        CloseIoDriver();
        SetLptPortFactoryForTest(nullptr);
        SetLinkExitHandler(nullptr);
        // A successful open leaves a closing function in this hook; it is cleared so that nothing
        // set by one test is still there for the next.
        g_exitHooks.closePort = nullptr;
        m_console.Close();
    }

    // Drops the reads and writes made while opening, so a test sees only its own traffic. The
    // registers and the counts of opens and version calls stay.
    void OpenPort()
    {
        ASSERT_NE(OpenIoDriver(), nullptr);
        g_record.reads.clear();
        g_record.writes.clear();
    }

    console_test::CConsoleTestEnvironment m_console;
};

TEST_F(PortAccessTest, ReadsAndWritesReachTheProvider)
{
    OpenPort();
    g_record.registers[0x379] = 0x87;
    EXPECT_EQ(PortReadByte(0x379), 0x87);
    EXPECT_EQ(PortWriteByte(0x378, 0x5A), 0x5A);
    // Like PortWriteByte, it returns the value it was given.
    EXPECT_EQ(ForwardPortWrite(0x37A, 0x04), 0x04);
    const std::vector<PortWrite> expected = {{0x378, 0x5A}, {0x37A, 0x04}};
    EXPECT_EQ(g_record.writes, expected);
}

// The cell is shared by all ports: 0x6F was read from 0x379, and after the close a read of 0x378
// gives 0x6F again. A write without a port still returns its argument but reaches no provider.
// Closing returns 0 when a port was open and 1 when there was none.
TEST_F(PortAccessTest, WithoutAPortTheReadCellKeepsItsLastValue)
{
    OpenPort();
    g_record.registers[0x379] = 0x6F;
    EXPECT_EQ(PortReadByte(0x379), 0x6F);
    EXPECT_EQ(CloseIoDriver(), 0);
    EXPECT_EQ(CloseIoDriver(), 1);
    EXPECT_EQ(PortReadByte(0x378), 0x6F);
    EXPECT_EQ(PortWriteByte(0x378, 0x12), 0x12);
    EXPECT_TRUE(g_record.writes.empty());
}

struct FieldCase
{
    uint8_t value;
    uint8_t lo;
    uint8_t hi;
    uint8_t field;
};

TEST_F(PortAccessTest, BitFieldsAreShiftedDownToBitZero)
{
    OpenPort();
    // Both ends of the range are included. 0x74 is 0111 0100, so bits 5 to 7 are 011, which is 3.
    // 0xA5 is 1010 0101, so bits 2 to 5 are 1001, which is 9. With lo equal to hi a single bit is
    // left.
    const FieldCase cases[] = {
        {0x74, 5, 7, 3}, {0x74, 0, 3, 4}, {0xA5, 2, 5, 9}, {0xA5, 0, 7, 0xA5},
        {0xA5, 7, 7, 1}, {0xA5, 6, 6, 0}, {0x01, 0, 0, 1}, {0xFF, 3, 4, 3},
    };
    for (const FieldCase& c : cases) {
        g_record.registers[0x77A] = c.value;
        EXPECT_EQ(GetPortBitField(0x77A, c.lo, c.hi), c.field)
            << std::hex << int(c.value) << " bits " << int(c.lo) << ".." << int(c.hi);
    }
    g_record.registers[0x379] = 0x40;
    // The result is 0 or 1, not the mask: bit 6 of 0x40 comes back as 1.
    EXPECT_EQ(GetPortBit(0x379, 6), 1);
    EXPECT_EQ(GetPortBit(0x379, 7), 0);
    EXPECT_TRUE(g_record.writes.empty());
}

struct SetBitCase
{
    uint8_t before;
    uint8_t bit;
    uint8_t on;
    // Wider than a byte, so that -1 cannot be mistaken for a written value such as 0xFF.
    int written;  // -1: no write
};

TEST_F(PortAccessTest, SetPortBitWritesOnlyWhenTheBitDiffers)
{
    OpenPort();
    // Any non-zero `on` sets just the one bit: with 0x04, bit 0 and an `on` of 7, the result is
    // 0x05, not 0x07. Clearing bit 5 of 0x24 leaves 0x04.
    const SetBitCase cases[] = {
        {0x24, 5, 1, -1}, {0x24, 5, 0, 0x04}, {0x04, 5, 1, 0x24}, {0x04, 0, 0, -1},
        {0x04, 0, 7, 0x05}, {0xFF, 7, 1, -1}, {0xFF, 7, 0, 0x7F}, {0x00, 1, 0, -1},
    };
    for (const SetBitCase& c : cases) {
        g_record.writes.clear();
        // Put straight into the register map, which leaves the list of writes empty for the check
        // below.
        g_record.registers[0x37A] = c.before;
        SetPortBit(0x37A, c.bit, c.on);
        SCOPED_TRACE(::testing::Message() << std::hex << int(c.before) << " bit " << int(c.bit));
        if (c.written < 0) {
            EXPECT_TRUE(g_record.writes.empty());
        } else {
            ASSERT_EQ(g_record.writes.size(), 1u);
            EXPECT_EQ(g_record.writes[0], (PortWrite{0x37A, uint8_t(c.written)}));
        }
    }
}

struct SetFieldCase
{
    uint8_t before;
    uint8_t lo;
    uint8_t hi;
    uint8_t value;
    int written;
};

TEST_F(PortAccessTest, SetPortBitFieldWritesOnlyWhenTheFieldDiffers)
{
    OpenPort();
    // The old field is masked out and the new value shifted in. For 0x74, bits 5 to 7 and value 1:
    // 0x74 without the field is 0x14, and 1 shifted by 5 is 0x20, giving 0x34. In the last row
    // 0xFB is cut to its low three bits, 3, which gives 0x60.
    const SetFieldCase cases[] = {
        {0x74, 5, 7, 3, -1},   {0x74, 5, 7, 1, 0x34}, {0x35, 5, 7, 3, 0x75}, {0x74, 0, 3, 4, -1},
        {0x74, 0, 1, 3, 0x77}, {0xA5, 2, 5, 9, -1},   {0xA5, 2, 5, 0, 0x81},
        // A value wider than the field touches no bit outside it.
        {0x00, 5, 7, 0xFB, 0x60},
    };
    for (const SetFieldCase& c : cases) {
        g_record.writes.clear();
        g_record.registers[0x77A] = c.before;
        SetPortBitField(0x77A, c.lo, c.hi, c.value);
        SCOPED_TRACE(::testing::Message() << std::hex << int(c.before) << " <- " << int(c.value));
        if (c.written < 0) {
            EXPECT_TRUE(g_record.writes.empty());
        } else {
            ASSERT_EQ(g_record.writes.size(), 1u);
            EXPECT_EQ(g_record.writes[0].value, uint8_t(c.written));
        }
    }
}

// The second argument is the mask of bits to keep, the third the bits to set afterwards. 0x0C kept
// by 0xD0 leaves 0, and 0x08 is added; the next call drops that 0x08 again and leaves 0x24. Each
// step starts from the value the one before it wrote.
TEST_F(PortAccessTest, ModifyPortBitsAlwaysWrites)
{
    OpenPort();
    g_record.registers[0x37A] = 0x0C;
    ModifyPortBits(0x37A, 0xFF, 0x00);  // no change, still written
    ModifyPortBits(0x37A, 0xD0, 0x08);
    ModifyPortBits(0x37A, 0xD0, 0x24);
    const std::vector<PortWrite> expected = {{0x37A, 0x0C}, {0x37A, 0x08}, {0x37A, 0x24}};
    EXPECT_EQ(g_record.writes, expected);
}

TEST_F(PortAccessTest, TheInterruptAcknowledgeGoesToTheHookAndWritesNoPort)
{
    OpenPort();
    SendEoi(7);
    const std::vector<PortWrite> master = {{0x20, 0x20}};
    EXPECT_EQ(g_record.acknowledges, master);
    g_record.acknowledges.clear();
    // From interrupt 8 on, the second controller at 0xA0 is acknowledged first and then the first
    // at 0x20, through which it is cascaded. Up to 7 the one at 0x20 is enough. The vector
    // comparison fixes this order.
    SendEoi(8);
    const std::vector<PortWrite> both = {{0xA0, 0x20}, {0x20, 0x20}};
    EXPECT_EQ(g_record.acknowledges, both);
    g_record.acknowledges.clear();
    SendEoi(15);
    EXPECT_EQ(g_record.acknowledges, both);
    EXPECT_TRUE(g_record.writes.empty());
}

TEST_F(PortAccessTest, ASecondOpenReturnsTheOpenPortWithoutAskingTheProvider)
{
    platform::ILptPort* first = OpenIoDriver();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(g_record.opens, 1);
    EXPECT_EQ(g_record.versionCalls, 1);
    EXPECT_EQ(OpenIoDriver(), first);
    EXPECT_EQ(g_record.opens, 1);
    EXPECT_EQ(g_record.versionCalls, 1);
    EXPECT_EQ(CurrentLptPort(), first);
    // The exit closes the port.
    ASSERT_NE(g_exitHooks.closePort, nullptr);
    // Calls the hook as a program exit would; afterwards there is no current port.
    g_exitHooks.closePort();
    EXPECT_EQ(CurrentLptPort(), nullptr);
}

TEST_F(PortAccessTest, ANewerProviderIsAskedTwiceShownAndDrivenAtTheFirstVersion)
{
    g_record.version = 0x200;
    // Cleared first, so that the 0x100 checked below can only come from this open.
    g_ioDriverVersion = 0;
    ASSERT_NE(OpenIoDriver(), nullptr);
    EXPECT_EQ(g_record.versionCalls, 2);
    // The provider reports 0x200, yet the stored version is 0x100; the reported number appears
    // only on the screen, in hexadecimal.
    EXPECT_EQ(g_ioDriverVersion, 0x100u);
    EXPECT_TRUE(console_test::ScreenHolds(platform::CConsole::Instance().Screen(), "DrvVer:200"));
}

TEST_F(PortAccessTest, TheFirstVersionIsNotShown)
{
    g_ioDriverVersion = 0;
    ASSERT_NE(OpenIoDriver(), nullptr);
    EXPECT_EQ(g_record.versionCalls, 1);
    EXPECT_EQ(g_ioDriverVersion, 0x100u);
    EXPECT_FALSE(console_test::ScreenHolds(platform::CConsole::Instance().Screen(), "DrvVer"));
}

// One call to OpenIoDriver asks the factory twice before it gives up. The factory's error text is
// kept for LptOpenFailure, and since no port was opened, closing returns 1.
TEST_F(PortAccessTest, AFailedOpenIsTriedTwiceAndSaysWhy)
{
    g_record.failOpen = true;
    EXPECT_EQ(OpenIoDriver(), nullptr);
    EXPECT_EQ(g_record.opens, 2);
    EXPECT_EQ(LptOpenFailure(), "no such port here");
    EXPECT_EQ(CloseIoDriver(), 1);
}

// Both requests are refused, and the text comes back holding the driver name.
TEST_F(PortAccessTest, ThereIsNoDriverServiceToControl)
{
    std::string text;
    EXPECT_FALSE(ControlDriverService(kIoDriverName, 0, text));
    EXPECT_FALSE(ControlDriverService(kIoDriverName, 1, text));
    EXPECT_EQ(text, kIoDriverName);
}

TEST_F(PortAccessTest, TheLinkExitReachesTheHandler)
{
    LinkExit(219, "gone");
    ASSERT_EQ(g_exits.size(), 1u);
    EXPECT_EQ(g_exits[0].first, 219u);
    EXPECT_EQ(g_exits[0].second, "gone");
}

}  // namespace
