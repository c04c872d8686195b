// The port providers: the ZT_LPT choice, the kernel's port description, the
// ppdev provider against a stand-in for its ioctl calls, the io provider's
// address limits, and the simulated cable (its wiring, FIFO and faults, in
// one process and between two).
#include "platform/lpt_port.h"

#include <gtest/gtest.h>

#include <linux/ppdev.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace platform;

namespace
{

std::string MakeTempFolder()
{
    // mkdtemp fills in the six X characters in place, so the pattern has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/lpt_port_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    return made != nullptr ? std::string(made) : std::string("/tmp");
}

// Replaces whatever the file held. The stream closes when the function returns, so the text is on
// disk before a test calls the code that reads it.
void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class CTempFolder
{
public:
    CTempFolder() : m_path(MakeTempFolder()) {}
    // The error_code overload reports a failed removal through the code, so a leftover folder does
    // not turn into an exception thrown from a destructor.
    ~CTempFolder()
    {
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// ---- ZT_LPT --------------------------------------------------------------

bool Exists(const std::string&)
{
    return true;
}

bool Missing(const std::string&)
{
    return false;
}

// The existence check is passed in as a function, so neither outcome depends on the devices of the
// machine running the test. Having no device is not an error here: the kind is None and the error
// stays empty, unlike a text that cannot be read.
TEST(LptChoiceTest, UnsetTakesTheFirstPpdevDeviceOnlyWhenItExists)
{
    const LptChoice present = ParseLptChoice(nullptr, &Exists);
    EXPECT_EQ(present.kind, LptProviderKind::Ppdev);
    EXPECT_EQ(present.path, "/dev/parport0");
    EXPECT_TRUE(present.error.empty());

    const LptChoice absent = ParseLptChoice(nullptr, &Missing);
    EXPECT_EQ(absent.kind, LptProviderKind::None);
    EXPECT_TRUE(absent.error.empty());
}

// One text for ZT_LPT and what it must be read as. A field that the provider does not use is
// expected empty or 0, and kind None also means that an error text is expected.
struct ChoiceCase
{
    const char* text;
    LptProviderKind kind;
    const char* path;
    uint16_t base;
};

TEST(LptChoiceTest, ReadsEachProviderAndRefusesWhatIsNoPort)
{
    // The io address is hexadecimal with or without a prefix, so "278" means 0x278. The highest
    // register used is base + 0x402: 0xFBFD + 0x402 is 0xFFFF and just fits, while 0xFBFE would
    // give 0x10000. 0x10378 has to be refused and not cut to 16 bits, where it would pass for
    // 0x378.
    const ChoiceCase cases[] = {
        {"ppdev:/dev/parport1", LptProviderKind::Ppdev, "/dev/parport1", 0},
        {"sim:/tmp/cable", LptProviderKind::Sim, "/tmp/cable", 0},
        {"io:0x378", LptProviderKind::Io, "", 0x378},
        {"io:278", LptProviderKind::Io, "", 0x278},
        {"io:0XBC", LptProviderKind::Io, "", 0xBC},
        {"io:0xFBFD", LptProviderKind::Io, "", 0xFBFD},
        // The ECP range would run past the last port number.
        {"io:0xFBFE", LptProviderKind::None, "", 0},
        {"io:0", LptProviderKind::None, "", 0},
        {"io:", LptProviderKind::None, "", 0},
        {"io:37g", LptProviderKind::None, "", 0},
        {"io:0x10378", LptProviderKind::None, "", 0},
        {"ppdev:", LptProviderKind::None, "", 0},
        {"sim:relative/cable", LptProviderKind::None, "", 0},
        {"lpt1", LptProviderKind::None, "", 0},
        {"", LptProviderKind::None, "", 0},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.text);
        const LptChoice choice = ParseLptChoice(c.text, &Exists);
        EXPECT_EQ(choice.kind, c.kind);
        EXPECT_EQ(choice.path, c.path);
        EXPECT_EQ(choice.ioBase, c.base);
        // In this table an error text comes exactly with kind None. The unset variable, which
        // gives None without an error, has its own test above.
        EXPECT_EQ(choice.error.empty(), c.kind != LptProviderKind::None);
    }
}

TEST(LptChoiceTest, OpeningNoPortSaysWhy)
{
    std::string error;
    // The parse error travels inside the choice, so opening a choice of kind None can return null
    // and still quote the text that was refused.
    EXPECT_EQ(OpenLptPort(ParseLptChoice("bogus"), &error), nullptr);
    EXPECT_NE(error.find("bogus"), std::string::npos);
}

// ---- /proc/sys/dev/parport -----------------------------------------------

TEST(ParportInfoTest, ReadsBaseIrqDmaAndModes)
{
    CTempFolder root;
    const std::string folder = root.Path() + "/parport1";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // The kernel writes these numbers in decimal: 888 is 0x378 and 1912 is 0x778, the second range
    // 0x400 above the first.
    WriteText(folder + "/base-addr", "888\t1912\n");
    WriteText(folder + "/irq", "7\n");
    WriteText(folder + "/dma", "-1\n");
    WriteText(folder + "/modes", "PCSPP,TRISTATE,COMPAT,ECP\n");

    ParportInfo info;
    ASSERT_TRUE(ReadParportInfo(root.Path(), 1, info));
    EXPECT_EQ(info.base, 0x378);
    EXPECT_EQ(info.baseHigh, 0x778);
    EXPECT_EQ(info.irq, 7);
    EXPECT_EQ(info.dma, -1);
    EXPECT_TRUE(info.HasMode("TRISTATE"));
    EXPECT_TRUE(info.HasMode("ECP"));
    EXPECT_FALSE(info.HasMode("EPP"));
    // ECP is the last mode on its line. If the reader kept the line end, this lookup would succeed
    // and the plain "ECP" above would fail.
    EXPECT_FALSE(info.HasMode("ECP\n"));

    // "-1" is no IRQ; a port without base-addr is no port.
    WriteText(folder + "/irq", "-1\n");
    // The same info is filled again, so -1 also shows that the 7 from the first read does not
    // survive.
    ASSERT_TRUE(ReadParportInfo(root.Path(), 1, info));
    EXPECT_EQ(info.irq, -1);
    EXPECT_FALSE(ReadParportInfo(root.Path(), 0, info));
    // -1 is what ParportIndex returns for a name without a number, so it must be refused here and
    // not be made into a folder name.
    EXPECT_FALSE(ReadParportInfo(root.Path(), -1, info));
    WriteText(folder + "/base-addr", "garbage\n");
    EXPECT_FALSE(ReadParportInfo(root.Path(), 1, info));
}

// The number may have several digits. A missing number, a letter in its place or another device
// name each give -1.
TEST(ParportInfoTest, TheDeviceNumberComesFromTheName)
{
    EXPECT_EQ(ParportIndex("/dev/parport0"), 0);
    EXPECT_EQ(ParportIndex("/dev/parport12"), 12);
    EXPECT_EQ(ParportIndex("/dev/parport"), -1);
    EXPECT_EQ(ParportIndex("/dev/parportX"), -1);
    EXPECT_EQ(ParportIndex("/dev/lp0"), -1);
}

// ---- ppdev ---------------------------------------------------------------

// Stands in for the kernel: records every call and answers reads from its
// registers.
class CFakePpdev final : public IPpdevCalls
{
public:
    struct Call
    {
        unsigned long request;
        int value;  // the argument's value for writes, -1 otherwise
    };

    // Succeeds with the fixed descriptor 42, which Ioctl checks on each call and Close records. A
    // set openError makes it fail the way the system call does, with -1 and errno.
    int Open(const std::string& path) override
    {
        opened = path;
        if (openError != 0) {
            errno = openError;
            return -1;
        }
        return 42;
    }
    int Close(int fd) override
    {
        closed = fd;
        return 0;
    }
    int Ioctl(int fd, unsigned long request, void* argument) override
    {
        EXPECT_EQ(fd, 42);
        int value = -1;
        // The argument's type depends on the request: the register writes pass an unsigned char,
        // the direction an int. Each is read at its own width, since a wider read of a byte would
        // run past the caller's variable.
        if (request == PPWDATA || request == PPWCONTROL)
            value = *static_cast<unsigned char*>(argument);
        else if (request == PPDATADIR)
            value = *static_cast<int*>(argument);
        // The call is recorded before a claim can fail, so a refused PPCLAIM is in the list too.
        calls.push_back({request, value});
        // Only the claim can be made to fail. Clearing claimError later plays the other program
        // letting go of the port.
        if (request == PPCLAIM && claimError != 0) {
            errno = claimError;
            return -1;
        }
        if (request == PPRDATA)
            *static_cast<unsigned char*>(argument) = data;
        else if (request == PPRSTATUS)
            *static_cast<unsigned char*>(argument) = status;
        else if (request == PPRCONTROL)
            *static_cast<unsigned char*>(argument) = control;
        return 0;
    }

    std::vector<Call> calls;
    std::string opened;
    int closed = -1;
    int openError = 0;
    int claimError = 0;
    unsigned char data = 0x11;
    unsigned char status = 0x87;
    unsigned char control = 0xF5;  // the kernel adds bits ppdev does not own
};

// The port keeps using m_fake until its destructor has released and closed the device. Tests hold
// the port in a local variable, which is gone before the fixture's members are. m_root starts
// empty, so unless a test writes a port description there, the registers answer from 0x378.
class PpdevPortTest : public ::testing::Test
{
protected:
    std::unique_ptr<ILptPort> Open()
    {
        std::string error;
        auto port = OpenPpdevLptPort("/dev/parport0", &error, &m_fake, m_root.Path());
        EXPECT_NE(port, nullptr) << error;
        return port;
    }

    CFakePpdev m_fake;
    CTempFolder m_root;
};

TEST_F(PpdevPortTest, OpenTakesThePortExclusivelyThenClaimsIt)
{
    auto port = Open();
    // The order counts: ppdev takes PPEXCL only before the port has been claimed, so the exclusive
    // request has to come first.
    ASSERT_EQ(m_fake.calls.size(), 2u);
    EXPECT_EQ(m_fake.calls[0].request, PPEXCL);
    EXPECT_EQ(m_fake.calls[1].request, PPCLAIM);
    EXPECT_EQ(m_fake.opened, "/dev/parport0");
    std::string reason;
    // The open has already claimed the port, so Reserve has only to confirm it.
    EXPECT_TRUE(port->Reserve(&reason));
    EXPECT_EQ(port->Version(), kLptInterfaceVersion);
    port.reset();
    EXPECT_EQ(m_fake.calls.back().request, PPRELEASE);
    EXPECT_EQ(m_fake.closed, 42);
}

TEST_F(PpdevPortTest, ControlBitFiveGoesThroughTheDirectionCallAndTheLineBitsThroughTheControlWrite)
{
    auto port = Open();
    // Drops the two calls made by the open, so that index 0 is the first call caused by the
    // register write.
    m_fake.calls.clear();

    // 0x24 splits into 0x20, the direction bit, and 0x04, the line bits. The first becomes
    // PPDATADIR with 1, the second PPWCONTROL with 0x04.
    port->WriteByte(0x37A, 0x24);
    ASSERT_EQ(m_fake.calls.size(), 2u);
    EXPECT_EQ(m_fake.calls[0].request, PPDATADIR);
    EXPECT_EQ(m_fake.calls[0].value, 1);  // reverse
    EXPECT_EQ(m_fake.calls[1].request, PPWCONTROL);
    EXPECT_EQ(m_fake.calls[1].value, 0x04);

    // The direction stays: only the lines are written.
    m_fake.calls.clear();
    port->WriteByte(0x37A, 0x25);
    ASSERT_EQ(m_fake.calls.size(), 1u);
    EXPECT_EQ(m_fake.calls[0].request, PPWCONTROL);
    EXPECT_EQ(m_fake.calls[0].value, 0x05);

    m_fake.calls.clear();
    // Bit 5 is clear in 0x0B after two values that had it set, so the direction call is due again,
    // this time with 0.
    port->WriteByte(0x37A, 0x0B);
    ASSERT_EQ(m_fake.calls.size(), 2u);
    EXPECT_EQ(m_fake.calls[0].request, PPDATADIR);
    EXPECT_EQ(m_fake.calls[0].value, 0);  // forward
    EXPECT_EQ(m_fake.calls[1].value, 0x0B);

    // Reading control gives the kernel's four line bits and the direction
    // last written.
    port->WriteByte(0x37A, 0x20);
    // The fake's control register stays 0xF5 whatever is written. Its low four bits give 0x05, its
    // upper bits must be masked off, and the 0x20 comes from the port's own memory of the
    // direction: 0x25 in all.
    EXPECT_EQ(port->ReadByte(0x37A), 0x25);
}

TEST_F(PpdevPortTest, DataAndStatusGoThroughTheirCallsAndTheEcpRangeIsNotThere)
{
    auto port = Open();
    m_fake.calls.clear();
    EXPECT_EQ(port->ReadByte(0x378), 0x11);
    EXPECT_EQ(port->ReadByte(0x379), 0x87);
    port->WriteByte(0x378, 0xA5);
    ASSERT_EQ(m_fake.calls.size(), 3u);
    EXPECT_EQ(m_fake.calls[0].request, PPRDATA);
    EXPECT_EQ(m_fake.calls[1].request, PPRSTATUS);
    EXPECT_EQ(m_fake.calls[2].request, PPWDATA);
    EXPECT_EQ(m_fake.calls[2].value, 0xA5);

    m_fake.calls.clear();
    // The neighbours just below and above the three registers, the three ECP addresses and the
    // data register of another base. Reads give 0xFF, as from an empty bus, and writes vanish.
    for (uint16_t address : {0x377, 0x37B, 0x778, 0x779, 0x77A, 0x278}) {
        EXPECT_EQ(port->ReadByte(address), 0xFF) << std::hex << address;
        port->WriteByte(address, 0x74);
    }
    port->WriteByte(0x379, 0x00);  // status takes no write
    // A return of 0 tells the caller that no byte was moved in either direction, so it must not
    // count the burst as sent or received.
    uint8_t burst[kLptBurstSize] = {};
    EXPECT_EQ(port->FifoSendBurst(0x778, burst), 0u);
    EXPECT_EQ(port->FifoReceiveBurst(0x778, burst), 0u);
    // The value 0xFF alone would not show that the kernel was left alone; the empty list does, for
    // the reads, the writes and both bursts.
    EXPECT_TRUE(m_fake.calls.empty());
}

TEST_F(PpdevPortTest, TheRegistersAnswerWhereTheSystemPlacesThePort)
{
    // The description has to be in place before the port is opened below. Without it the port
    // would answer from 0x378, as in the other tests.
    const std::string folder = m_root.Path() + "/parport0";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    WriteText(folder + "/base-addr", "53264\t53256\n");  // 0xD010
    WriteText(folder + "/irq", "5\n");
    auto port = Open();
    EXPECT_EQ(port->KnownBase(), 0xD010);
    EXPECT_EQ(port->KnownIrq(), 5);
    EXPECT_EQ(port->ReadByte(0xD011), 0x87);
    // With a known base the usual address is no longer part of the port, so its status register
    // reads as empty.
    EXPECT_EQ(port->ReadByte(0x379), 0xFF);
}

// A device that opens but cannot be claimed still gives a port object, so that the claim can be
// tried again later. Until then reads give 0xFF and writes are dropped without a call to the
// kernel.
TEST_F(PpdevPortTest, AFailedClaimLeavesThePortSilentAndReserveSaysWhy)
{
    m_fake.claimError = EBUSY;
    auto port = Open();
    m_fake.calls.clear();
    EXPECT_EQ(port->ReadByte(0x379), 0xFF);
    port->WriteByte(0x378, 0x01);
    EXPECT_TRUE(m_fake.calls.empty());
    std::string reason;
    EXPECT_FALSE(port->Reserve(&reason));
    EXPECT_NE(reason.find("PPCLAIM"), std::string::npos);
    EXPECT_NE(reason.find(std::strerror(EBUSY)), std::string::npos);
    // Once the other program lets go, the claim succeeds.
    m_fake.claimError = 0;
    // Reserve has to repeat the claim and not return the earlier result. The register read after
    // it shows that the port has come alive.
    EXPECT_TRUE(port->Reserve(&reason));
    EXPECT_EQ(port->ReadByte(0x379), 0x87);
    m_fake.calls.clear();
    // The claim now held came from Reserve and not from the open, and it must be released all the
    // same.
    port.reset();
    ASSERT_FALSE(m_fake.calls.empty());
    EXPECT_EQ(m_fake.calls.back().request, PPRELEASE);
}

// Unlike a failed claim, a failed open gives no object at all. The error has to carry both the
// device name and the system's reason.
TEST_F(PpdevPortTest, ADeviceThatCannotBeOpenedIsNoPort)
{
    m_fake.openError = EACCES;
    std::string error;
    EXPECT_EQ(OpenPpdevLptPort("/dev/parport0", &error, &m_fake, m_root.Path()), nullptr);
    EXPECT_NE(error.find("/dev/parport0"), std::string::npos);
    EXPECT_NE(error.find(std::strerror(EACCES)), std::string::npos);
}

// ---- io ------------------------------------------------------------------

TEST(IoPortTest, RefusesCleanlyWithoutPermissionAndNeverReachesOtherAddresses)
{
    std::string error;
    auto port = OpenIoLptPort(0x378, &error);
    // Whether the process may use I/O ports depends on the machine, so both outcomes pass. A
    // refusal must come with a reason, and the rest of the test needs a port.
    if (port == nullptr) {
        EXPECT_FALSE(error.empty());
        return;
    }
    // Permitted: the addresses outside both ranges are never read.
    for (uint16_t address : {0x80, 0x377, 0x37B, 0x3FF, 0x77B, 0x20, 0xA0})
        EXPECT_EQ(port->ReadByte(address), 0xFF) << std::hex << address;
    uint8_t burst[kLptBurstSize] = {};
    // 0x379 is the status register and not the FIFO at base + 0x400, so the burst must move
    // nothing.
    EXPECT_EQ(port->FifoReceiveBurst(0x379, burst), 0u);
    EXPECT_EQ(port->Version(), kLptInterfaceVersion);
}

// ---- The simulated cable -------------------------------------------------

class SimCableTest : public ::testing::Test
{
protected:
    // Only names the file. The first open creates a cable with the default settings if none is
    // there, and a test that needs other settings calls CreateSimCable first.
    void SetUp() override { m_path = m_folder.Path() + "/cable"; }

    // The first call takes one end of the cable and the second the other. Each end stays taken
    // until its port object is destroyed.
    std::unique_ptr<ISimLptPort> OpenEnd()
    {
        std::string error;
        auto port = OpenSimLptPort(m_path, &error);
        EXPECT_NE(port, nullptr) << error;
        return port;
    }

    CTempFolder m_folder;
    std::string m_path;
};

TEST_F(SimCableTest, AnEndWithoutPartnerReadsNoCable)
{
    auto end = OpenEnd();
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->ReadByte(0x379), 0x7F);
    // Masked with 0xF9, 0x7F becomes 0x79. That is the value by which a missing cable is told from
    // a connected one, and the next test checks that a connected end does not produce it.
    EXPECT_EQ(end->ReadByte(0x379) & 0xF9, 0x79);
    end->WriteByte(0x37A, 0x20);  // reverse: nobody drives the data lines
    EXPECT_EQ(end->ReadByte(0x378), 0xFF);
    // Every address outside the port is empty.
    EXPECT_EQ(end->ReadByte(0x377), 0xFF);
    EXPECT_EQ(end->ReadByte(0x37B), 0xFF);
}

TEST_F(SimCableTest, EachControlLineArrivesAsTheWiredStatusLine)
{
    auto a = OpenEnd();
    auto b = OpenEnd();
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->Side(), b->Side());
    // control written on one end -> status read on the other: bit 0 -> 6
    // inverted, 1 -> 7, 2 -> 5, 3 -> 3 inverted, bits 0..2 high, bit 4 low.
    const std::pair<uint8_t, uint8_t> table[] = {
        {0x00, 0x4F}, {0x01, 0x0F}, {0x02, 0xCF}, {0x04, 0x6F},
        {0x08, 0x47}, {0x0F, 0xA7}, {0x24, 0x6F}, {0x2A, 0xC7},
    };
    // With control 0x00 both inverted lines are high (0x40 and 0x08), and the three fixed bits add
    // 0x07: 0x4F. With 0x0F the inverted lines fall, bits 7 and 5 rise, and the sum is 0xA7. Bit 5
    // is not wired across, so 0x24 arrives like 0x04.
    for (const auto& [control, status] : table) {
        a->WriteByte(0x37A, control);
        EXPECT_EQ(b->ReadByte(0x379), status) << std::hex << int(control);
        // A connected end keeps bit 4 low, while 0x79 has it set, so the two cannot be confused.
        EXPECT_NE(b->ReadByte(0x379) & 0xF9, 0x79);
        b->WriteByte(0x37A, control);
        EXPECT_EQ(a->ReadByte(0x379), status) << std::hex << int(control);
        // Control reads back this end's own latch, including the direction bit that the partner
        // does not see.
        EXPECT_EQ(a->ReadByte(0x37A), control);
    }
    b.reset();
    EXPECT_EQ(a->ReadByte(0x379), 0x7F);
}

// Both latches are filled first, and what is read then depends on the direction bits alone. The
// 0x33 that b writes while reversed is kept but not put on the lines; it appears at the end, when
// b turns forward.
TEST_F(SimCableTest, TheDataLinesCarryTheSideThatDrivesThem)
{
    auto a = OpenEnd();
    auto b = OpenEnd();
    a->WriteByte(0x37A, 0x00);
    b->WriteByte(0x37A, 0x20);
    a->WriteByte(0x378, 0x5A);
    b->WriteByte(0x378, 0x33);
    EXPECT_EQ(b->ReadByte(0x378), 0x5A);  // reversed: the partner's byte
    EXPECT_EQ(a->ReadByte(0x378), 0x5A);  // forward: its own latch
    a->WriteByte(0x37A, 0x20);
    EXPECT_EQ(b->ReadByte(0x378), 0xFF);  // nobody drives
    EXPECT_EQ(a->ReadByte(0x378), 0xFF);
    b->WriteByte(0x37A, 0x00);
    EXPECT_EQ(a->ReadByte(0x378), 0x33);
}

TEST_F(SimCableTest, TheFifoHoldsSixteenBytesAndTheEcrShowsItsState)
{
    auto a = OpenEnd();
    auto b = OpenEnd();
    a->WriteByte(0x77A, 0x74);
    b->WriteByte(0x77A, 0x74);
    b->WriteByte(0x37A, 0x20);
    // 0x75 is the written mode 0x74 plus bit 0, which says that the FIFO is empty. Bit 1 says that
    // it is full.
    EXPECT_EQ(a->ReadByte(0x77A), 0x75);  // ECP mode, empty
    for (int i = 0; i < 17; ++i)
        a->WriteByte(0x778, uint8_t(0x40 + i));
    EXPECT_EQ(a->ReadByte(0x77A) & 0x03, 0x02);  // full; the 17th byte was lost
    // Both ends look at one FIFO, so the receiver sees the same full and empty states as the
    // sender.
    EXPECT_EQ(b->ReadByte(0x77A) & 0x03, 0x02);
    uint8_t burst[kLptBurstSize] = {};
    ASSERT_EQ(b->FifoReceiveBurst(0x778, burst), kLptBurstSize);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(burst[i], 0x40 + i);
    EXPECT_EQ(b->ReadByte(0x77A) & 0x03, 0x01);
    EXPECT_EQ(a->ReadByte(0x77A) & 0x03, 0x01);
    EXPECT_EQ(b->ReadByte(0x778), 0xFF);  // nothing left

    // A burst goes in as one; single bytes come out in order.
    uint8_t out[kLptBurstSize];
    for (size_t i = 0; i < kLptBurstSize; ++i)
        out[i] = uint8_t(0xA0 + i);
    // The burst is taken whole or not at all. It needs an empty FIFO here, and the repeat just
    // below returns 0 and does not overwrite what is waiting.
    EXPECT_EQ(a->FifoSendBurst(0x778, out), kLptBurstSize);
    EXPECT_EQ(a->FifoSendBurst(0x778, out), 0u);  // no room
    EXPECT_EQ(b->FifoSendBurst(0x778, out), 0u);  // b receives
    for (size_t i = 0; i < kLptBurstSize; ++i)
        EXPECT_EQ(b->ReadByte(0x778), 0xA0 + i);
    // The count is of bytes offered and not of bytes received: 17 single writes, the lost one
    // included, and one burst of 16 make 33. The refused burst adds nothing.
    EXPECT_EQ(a->BytesSent(), 33u);
}

// One layout of the register map: where the port sits and what answers 0x400 above it.
struct RangeCase
{
    SimEcpRange range;
    uint16_t base;
};

TEST_F(SimCableTest, TheRegisterMapAnswersAsConfigured)
{
    const RangeCase cases[] = {
        {SimEcpRange::Own, 0x378},
        {SimEcpRange::Absent, 0x378},
        {SimEcpRange::Mirror, 0x378},
        {SimEcpRange::Own, 0x278},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(int(c.range));
        SimCableConfig config;
        config.base = c.base;
        config.ecpRange = c.range;
        config.irq = -1;
        // Each round puts a new cable in the same path. The port of the round before has been
        // destroyed by then, since it lives inside the loop.
        ASSERT_EQ(CreateSimCable(m_path, config), 0);
        auto end = OpenEnd();
        EXPECT_EQ(end->KnownBase(), c.base);
        EXPECT_EQ(end->KnownIrq(), -1);
        // Control and data get values that can be recognised when they are read back 0x400 higher,
        // which is how the mirrored case is told from the other two.
        end->WriteByte(uint16_t(c.base + 2), 0x0C);
        end->WriteByte(c.base, 0x99);
        const uint16_t other = c.base == 0x378 ? 0x278 : 0x378;
        EXPECT_EQ(end->ReadByte(uint16_t(other + 1)), 0xFF);
        EXPECT_EQ(end->ReadByte(uint16_t(other + 2)), 0xFF);
        EXPECT_EQ(end->ReadByte(uint16_t(c.base + 1)), 0x7F);
        const uint8_t ecr = end->ReadByte(uint16_t(c.base + 0x402));
        const uint8_t fifo = end->ReadByte(uint16_t(c.base + 0x400));
        switch (c.range) {
        case SimEcpRange::Own:
            EXPECT_EQ(ecr, 0x21);  // PS/2 mode, FIFO empty
            EXPECT_EQ(fifo, 0xFF);
            break;
        case SimEcpRange::Absent:
            EXPECT_EQ(ecr, 0xFF);
            EXPECT_EQ(fifo, 0xFF);
            break;
        // A mirror ignores the 0x400 in the address, so 0x77A reads the control register at 0x37A
        // and 0x778 the data register at 0x378. An ECP probe has to tell this from a real ECR.
        case SimEcpRange::Mirror:
            EXPECT_EQ(ecr, 0x0C);
            EXPECT_EQ(fifo, 0x99);
            EXPECT_EQ(end->ReadByte(uint16_t(c.base + 0x401)), 0x7F);
            break;
        }
    }
}

TEST_F(SimCableTest, AFlippedByteArrivesChangedAndOnlyThatOne)
{
    auto a = OpenEnd();
    auto b = OpenEnd();
    SimCableFaults faults;
    // Indexes start at 0, so 2 is the third byte, and the mask is applied by exclusive or: 0x30 ^
    // 0x81 is 0xB1. The fault belongs to the sending side and is set through the file while both
    // ends are open.
    faults.flipIndex = 2;
    faults.flipMask = 0x81;
    ASSERT_EQ(SetSimCableFaults(m_path, a->Side(), faults), 0);
    b->WriteByte(0x37A, 0x20);
    const uint8_t sent[] = {0x10, 0x20, 0x30, 0x40};
    const uint8_t seen[] = {0x10, 0x20, 0xB1, 0x40};
    for (size_t i = 0; i < 4; ++i) {
        a->WriteByte(0x378, sent[i]);
        EXPECT_EQ(b->ReadByte(0x378), seen[i]) << i;
    }
}

TEST_F(SimCableTest, ADroppedFifoByteNeverArrives)
{
    auto a = OpenEnd();
    auto b = OpenEnd();
    SimCableFaults faults;
    // Dropping two bytes from index 1 loses the values 2 and 3. Nothing takes their place: 4
    // follows 1 directly, and the FIFO is empty after 5.
    faults.dropIndex = 1;
    faults.dropCount = 2;
    ASSERT_EQ(SetSimCableFaults(m_path, a->Side(), faults), 0);
    b->WriteByte(0x37A, 0x20);
    for (uint8_t value : {1, 2, 3, 4, 5})
        a->WriteByte(0x778, value);
    for (uint8_t value : {1, 4, 5})
        EXPECT_EQ(b->ReadByte(0x778), value);
    EXPECT_EQ(b->ReadByte(0x77A) & 0x01, 0x01);
}

TEST_F(SimCableTest, ADroppedPortByteHidesItsStrobeAndTheSenderSeesItTaken)
{
    auto a = OpenEnd();
    auto b = OpenEnd();
    // Without a FIFO, losing a byte means losing its handshake as well. The sender must still see
    // bit 7 fall, or it would wait forever for an answer from a receiver that saw no strobe.
    SimCableFaults faults;
    faults.dropIndex = 0;
    faults.dropCount = 1;
    ASSERT_EQ(SetSimCableFaults(m_path, a->Side(), faults), 0);
    b->WriteByte(0x37A, 0x22);  // reverse, ready
    a->WriteByte(0x378, 0x77);  // lost
    a->WriteByte(0x37A, 0x01);  // strobe
    EXPECT_EQ(b->ReadByte(0x379) & 0x40, 0x40);  // b sees no strobe
    EXPECT_EQ(a->ReadByte(0x379) & 0x80, 0x00);  // a sees its byte taken
    a->WriteByte(0x37A, 0x00);
    // Once the strobe is withdrawn, bit 7 shows the partner's real line again. That line was high
    // throughout, because b never moved.
    EXPECT_EQ(a->ReadByte(0x379) & 0x80, 0x80);  // b still ready
    a->WriteByte(0x378, 0x78);  // the next one goes through
    a->WriteByte(0x37A, 0x01);
    EXPECT_EQ(b->ReadByte(0x379) & 0x40, 0x00);
    EXPECT_EQ(b->ReadByte(0x378), 0x78);
}

TEST_F(SimCableTest, AFrozenSideChangesNothingThePartnerSees)
{
    auto a = OpenEnd();
    auto b = OpenEnd();
    b->WriteByte(0x37A, 0x20);
    a->WriteByte(0x378, 0x11);
    a->WriteByte(0x37A, 0x02);
    SimCableFaults faults;
    // Bytes sent before the fault was set count too: 0x11 was index 0, so the freeze takes effect
    // from the next byte, 0x22.
    faults.freezeIndex = 1;
    ASSERT_EQ(SetSimCableFaults(m_path, a->Side(), faults), 0);
    const uint8_t status = b->ReadByte(0x379);
    a->WriteByte(0x378, 0x22);
    a->WriteByte(0x37A, 0x0D);
    // The freeze covers the FIFO as well as the data and control lines, so b must still find it
    // empty.
    a->WriteByte(0x778, 0x33);
    EXPECT_EQ(b->ReadByte(0x378), 0x11);
    EXPECT_EQ(b->ReadByte(0x379), status);
    EXPECT_EQ(b->ReadByte(0x77A) & 0x01, 0x01);
    // Lifting the fault lets the lines move again.
    ASSERT_EQ(SetSimCableFaults(m_path, a->Side(), SimCableFaults()), 0);
    // The same value as during the freeze, now let through. Control 0x02 gave b the status 0xCF,
    // and 0x0D gives 0x27.
    a->WriteByte(0x37A, 0x0D);
    EXPECT_NE(b->ReadByte(0x379), status);
}

TEST_F(SimCableTest, OnlyTwoEndsAndInterruptAcknowledgesAreRecordedNotWritten)
{
    auto a = OpenEnd();
    auto b = OpenEnd();
    std::string error;
    // The refused third open must leave the two ends in use as they were; the test goes on working
    // with both.
    EXPECT_EQ(OpenSimLptPort(m_path, &error), nullptr);
    EXPECT_NE(error.find("both ends"), std::string::npos);
    a->AcknowledgeInterrupt(0xA0, 0x20);
    a->AcknowledgeInterrupt(0x20, 0x20);
    // Acknowledges are kept in call order as pairs of address and value, for the end that made
    // them. They appear neither at the partner nor in the count of sent bytes.
    ASSERT_EQ(a->Acknowledges().size(), 2u);
    EXPECT_EQ(a->Acknowledges()[0], std::make_pair(uint16_t(0xA0), uint8_t(0x20)));
    EXPECT_EQ(b->Acknowledges().size(), 0u);
    EXPECT_EQ(a->BytesSent(), 0u);
    // A freed end can be taken again.
    b.reset();
    EXPECT_NE(OpenSimLptPort(m_path, &error), nullptr);
}

TEST_F(SimCableTest, AFileThatIsNoCableIsRefused)
{
    // Opening creates a cable only where there is no file yet. Something else at that path is
    // refused with a reason.
    WriteText(m_path, "not a cable");
    std::string error;
    EXPECT_EQ(OpenSimLptPort(m_path, &error), nullptr);
    EXPECT_FALSE(error.empty());
    const std::string link = m_folder.Path() + "/link";
    ASSERT_EQ(::symlink(m_path.c_str(), link.c_str()), 0);
    EXPECT_EQ(OpenSimLptPort(link, &error), nullptr);
}

// ---- Two processes -------------------------------------------------------

std::vector<uint8_t> Pattern(size_t length)
{
    std::vector<uint8_t> bytes(length);
    // The seed depends only on the length, so a failing run can be repeated with the same bytes.
    uint32_t state = 0x12345678u ^ uint32_t(length);
    for (uint8_t& byte : bytes) {
        // The unsigned arithmetic wraps at 32 bits by design. The byte is taken from bits 16 to 23
        // because the lowest bits of such a generator repeat after a few steps.
        state = state * 1103515245u + 12345u;
        byte = uint8_t(state >> 16);
    }
    return bytes;
}

// The sending child; the receiving side stops waiting once it is gone.
pid_t g_sender = 0;
// A child can be waited for only once, so the status that SenderGone collects is kept here for the
// test to judge.
int g_senderStatus = 0;
bool g_senderGone = false;

// Asks without blocking and remembers a yes. In the child g_sender is 0, so the answer there is
// always no and its waits are bounded by the alarm alone.
bool SenderGone()
{
    if (g_sender == 0)
        return false;
    if (!g_senderGone && ::waitpid(g_sender, &g_senderStatus, WNOHANG) == g_sender)
        g_senderGone = true;
    return g_senderGone;
}

// Polls until (read & mask) == value; false when the partner died first.
bool WaitFor(ILptPort& port, uint16_t address, uint8_t mask, uint8_t value)
{
    // The register is read before each check, so a value already there wins even if the partner
    // has left. The child is asked about only on every 65536th miss, which keeps system calls out
    // of the fast path.
    for (uint32_t polls = 1; (port.ReadByte(address) & mask) != value; ++polls) {
        if ((polls & 0xFFFF) == 0 && SenderGone())
            return false;
    }
    return true;
}

// The port-mode handshake: the sender strobes each byte (control bit 0), the
// receiver answers on control bit 1.
void SendPortMode(ILptPort& port, const std::vector<uint8_t>& bytes)
{
    port.WriteByte(0x37A, 0x00);
    for (uint8_t byte : bytes) {
        WaitFor(port, 0x379, 0x80, 0x80);  // receiver ready
        // The data must be on the lines before the strobe rises, because the receiver reads as
        // soon as it sees the strobe.
        port.WriteByte(0x378, byte);
        port.WriteByte(0x37A, 0x01);
        WaitFor(port, 0x379, 0x80, 0x00);  // taken
        port.WriteByte(0x37A, 0x00);
    }
}

std::vector<uint8_t> ReceivePortMode(ILptPort& port, size_t length)
{
    std::vector<uint8_t> bytes;
    // 0x22 is the direction bit plus control bit 1, which the sender sees as status bit 7 high:
    // ready for a byte.
    port.WriteByte(0x37A, 0x22);
    while (bytes.size() < length) {
        if (!WaitFor(port, 0x379, 0x40, 0x00))  // strobe
            break;
        // The byte is read before the answer below, since the sender is free to move on once it
        // sees bit 7 fall.
        bytes.push_back(port.ReadByte(0x378));
        port.WriteByte(0x37A, 0x20);
        // Ready may be shown again only after the strobe has gone, or the same strobe would be
        // taken for a second byte. If the sender has already left, bit 6 reads high and the wait
        // still ends.
        if (!WaitFor(port, 0x379, 0x40, 0x40))
            break;
        port.WriteByte(0x37A, 0x22);
    }
    return bytes;
}

void SendFifoMode(ILptPort& port, const std::vector<uint8_t>& bytes)
{
    port.WriteByte(0x37A, 0x00);
    port.WriteByte(0x77A, 0x74);
    size_t at = 0;
    while (at < bytes.size()) {
        const uint8_t ecr = port.ReadByte(0x77A);
        // A burst needs an empty FIFO and more than 16 bytes to go. So 16 bytes travel one at a
        // time, and 17 can go as a burst and a single byte. A full FIFO matches neither branch,
        // and the loop just polls again.
        if (bytes.size() - at > kLptBurstSize && (ecr & 0x03) == 0x01) {
            at += port.FifoSendBurst(0x778, &bytes[at]);
        } else if ((ecr & 0x02) == 0) {
            port.WriteByte(0x778, bytes[at++]);
        }
    }
    WaitFor(port, 0x77A, 0x01, 0x01);  // the partner took everything
}

std::vector<uint8_t> ReceiveFifoMode(ILptPort& port, size_t length)
{
    // The vector has its full size from the start, so a transfer that breaks off leaves zeros at
    // the end and not a shorter result.
    std::vector<uint8_t> bytes(length);
    port.WriteByte(0x37A, 0x20);
    port.WriteByte(0x77A, 0x74);
    size_t at = 0;
    for (uint32_t polls = 1; at < length; ++polls) {
        // The sender leaves only after the FIFO has been emptied, so stopping once it is gone
        // gives up no waiting byte.
        if ((polls & 0xFFFF) == 0 && SenderGone())
            break;
        const uint8_t ecr = port.ReadByte(0x77A);
        // At least 17 bytes must be outstanding, so a burst of 16 cannot write past the end of the
        // vector. The rest is read one byte at a time.
        if (length - at >= kLptBurstSize + 1 && (ecr & 0x02) != 0)
            at += port.FifoReceiveBurst(0x778, &bytes[at]);
        else if ((ecr & 0x01) == 0)
            bytes[at++] = port.ReadByte(0x778);
    }
    return bytes;
}

// The first parameter picks the FIFO transfer (true) or the port-mode handshake (false), the
// second is the number of bytes.
class SimCableProcessesTest : public ::testing::TestWithParam<std::tuple<bool, size_t>>
{
};

TEST_P(SimCableProcessesTest, BytesCrossTheCableBetweenTwoProcesses)
{
    const bool fifo = std::get<0>(GetParam());
    const size_t length = std::get<1>(GetParam());
    CTempFolder folder;
    const std::string path = folder.Path() + "/cable";
    // The cable is made before the fork, so the two processes do not race to create it.
    ASSERT_EQ(CreateSimCable(path, SimCableConfig()), 0);
    const std::vector<uint8_t> bytes = Pattern(length);

    const pid_t sender = ::fork();
    ASSERT_GE(sender, 0);
    // The child leaves through _exit on each path, so it never returns into the test runner or
    // runs the exit handlers it shares with the parent. Exit code 2 means that it could not open
    // its end.
    if (sender == 0) {
        g_sender = 0;
        ::alarm(60);
        std::string error;
        auto port = OpenSimLptPort(path, &error);
        if (port == nullptr)
            ::_exit(2);
        // 0x7F means that no partner is connected. A connected status has bit 4 low, so the loop
        // ends as soon as the parent has opened its end.
        while (port->ReadByte(0x379) == 0x7F) {
        }
        if (fifo)
            SendFifoMode(*port, bytes);
        else
            SendPortMode(*port, bytes);
        ::_exit(0);
    }
    g_sender = sender;
    g_senderGone = false;
    std::string error;
    auto port = OpenSimLptPort(path, &error);
    // Without a receiver the child would spin until its alarm, so it is ended at once.
    if (port == nullptr)
        ::kill(sender, SIGKILL);
    ASSERT_NE(port, nullptr) << error;
    const std::vector<uint8_t> received = fifo ? ReceiveFifoMode(*port, length) : ReceivePortMode(*port, length);
    int status = g_senderStatus;
    // If SenderGone has already collected the child, a second waitpid would fail, and the stored
    // status is used.
    if (!g_senderGone) {
        ASSERT_EQ(::waitpid(sender, &status, 0), sender);
    }
    g_sender = 0;
    ASSERT_TRUE(WIFEXITED(status)) << "the sender was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(received, bytes);
}

// Both modes run with each length. The lengths cover nothing at all, a single byte, exactly one
// full FIFO, one byte more than that, and a long run.
INSTANTIATE_TEST_SUITE_P(Lengths, SimCableProcessesTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(size_t(0), size_t(1), size_t(16), size_t(17),
                                                              size_t(4096))));

}  // namespace
