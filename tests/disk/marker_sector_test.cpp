// The marker sector of backup disks: the byte pattern, the product line at
// byte 16, the caller's text at byte 259, and that nothing is written past the
// length given.
#include "engine/disk/marker_sector.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/shell/console_test_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace
{

class CMarkerSectorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        console_test::ConsoleTestOptions options;
        options.openConsole = false;
        m_env.Open(options);
    }
    void TearDown() override { m_env.Close(); }

    console_test::CConsoleTestEnvironment m_env;
};

// Pattern bytes worked out by hand from (16 x i / (i mod 14 + 1)) + 0x4F.
struct PatternCase
{
    size_t offset;
    uint8_t value;
};

TEST_F(CMarkerSectorTest, PatternBytes)
{
    const PatternCase cases[] = {
        {0, 0x4F},    // 0 / 1 = 0
        {1, 0x57},    // 16 / 2 = 8
        {2, 0x59},    // 32 / 3 = 10
        {7, 0x5D},    // 112 / 8 = 14
        {13, 0x5D},   // 208 / 14 = 14
        {14, 0x2F},   // 224 / 1 = 224, + 0x4F = 0x12F cut to 8 bits
        {15, 0xC7},   // 240 / 2 = 120
        {300, 0xFC},  // 4800 / 7 = 685, + 79 = 764 = 0x2FC
        {511, 0x4D},  // 8176 / 8 = 1022, + 79 = 1101 = 0x44D
    };
    for (const PatternCase& c : cases)
        EXPECT_EQ(unsigned(MarkerPatternByte(c.offset)), unsigned(c.value)) << "offset " << c.offset;
}

TEST_F(CMarkerSectorTest, FullSectorLayout)
{
    std::array<uint8_t, 512> sector;
    sector.fill(0xEE);
    BuildMarkerSector(sector.data(), 512, "@TS:00000000.00000400@BD:200901311200@UN:Owner@");

    const std::string productLine = GetMessageTextByNumber(kMsgProductLine);
    ASSERT_EQ(productLine.compare(0, 9, "Zantorium"), 0) << productLine;
    const std::string text = "@TS:00000000.00000400@BD:200901311200@UN:Owner@";

    // Byte by byte: pattern, product line and NUL, pattern, text and NUL, pattern.
    for (size_t i = 0; i < 512; ++i) {
        uint8_t expected = 0;
        if (i >= 16 && i < 16 + productLine.size())
            expected = uint8_t(productLine[i - 16]);
        else if (i == 16 + productLine.size())
            expected = 0;
        else if (i >= 259 && i < 259 + text.size())
            expected = uint8_t(text[i - 259]);
        else if (i == 259 + text.size())
            expected = 0;
        else
            expected = uint8_t(16 * i / (i % 14 + 1) + 0x4F);
        ASSERT_EQ(unsigned(sector[i]), unsigned(expected)) << "byte " << i;
    }
    EXPECT_EQ(sector[0], 0x4F);
    EXPECT_EQ(sector[1], 0x57);
}

// A marked disk must be recognised whatever language the run has.
TEST_F(CMarkerSectorTest, SameProductLineInBothLanguages)
{
    std::array<uint8_t, 512> english{};
    std::array<uint8_t, 512> german{};
    g_languageLetter = 'E';
    BuildMarkerSector(english.data(), 512, "x");
    g_languageLetter = 'G';
    BuildMarkerSector(german.data(), 512, "x");
    g_languageLetter = 'E';
    EXPECT_EQ(english, german);
    EXPECT_EQ(std::memcmp(english.data() + 16, "Zantorium", 9), 0);
}

// The first 64 bytes, which identify a marked disk, do not depend on the text
// or on the length.
TEST_F(CMarkerSectorTest, IdentifyingBytesIndependentOfTextAndLength)
{
    std::array<uint8_t, 512> a{};
    std::array<uint8_t, 512> b{};
    std::array<uint8_t, 64> shortOne{};
    BuildMarkerSector(a.data(), 512, "");
    BuildMarkerSector(b.data(), 512, std::string(200, 'q'));
    BuildMarkerSector(shortOne.data(), 64, "ignored");
    EXPECT_EQ(std::memcmp(a.data(), b.data(), kMarkerCompareBytes), 0);
    EXPECT_EQ(std::memcmp(a.data(), shortOne.data(), kMarkerCompareBytes), 0);
}

struct LengthCase
{
    uint16_t length;
    size_t textSize;
};

// Nothing past the length is touched, and a cut text ends in a NUL inside the
// buffer.
TEST_F(CMarkerSectorTest, StaysInsideItsLength)
{
    const LengthCase cases[] = {{512, 252}, {512, 253}, {512, 400}, {300, 100}, {259, 10}, {260, 10}, {20, 0}, {1, 5}};
    for (const LengthCase& c : cases) {
        std::vector<uint8_t> buffer(size_t(c.length) + 32, 0xA5);
        const std::string text(c.textSize, 'T');
        BuildMarkerSector(buffer.data(), c.length, text);
        for (size_t i = c.length; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xA5) << "length " << c.length << " byte " << i;
        if (c.length > 259) {
            const size_t room = size_t(c.length) - 259;
            const size_t kept = std::min(c.textSize, room - 1);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()) + 259, kept), text.substr(0, kept));
            EXPECT_EQ(buffer[259 + kept], 0) << "length " << c.length;
        }
    }
}

// The sector read back from a disk image through the file system, as the
// disk functions would write it, carries the product name where the disk
// listing looks for it.
TEST_F(CMarkerSectorTest, MarkedImageSeenByTools)
{
    disk_test::CommandResult folder = disk_test::RunCommand("mktemp -d /tmp/zt_marker_XXXXXX");
    ASSERT_EQ(folder.exitCode, 0);
    std::string dir = folder.output.substr(0, folder.output.find('\n'));
    const std::string image = dir + "/marked.img";
    std::array<uint8_t, 512> sector{};
    BuildMarkerSector(sector.data(), 512, "@UN:someone@");
    disk_test::WriteFileBytes(image, std::string(reinterpret_cast<const char*>(sector.data()), 512) +
                                         std::string(512 * 7, '\0'));
    // dd and od read the name at byte 16 and the text at 259 independently.
    const disk_test::CommandResult name =
        disk_test::RunCommand("dd if=" + disk_test::Quoted(image) + " bs=1 skip=16 count=9 2>/dev/null");
    EXPECT_EQ(name.output, "Zantorium");
    const disk_test::CommandResult text =
        disk_test::RunCommand("dd if=" + disk_test::Quoted(image) + " bs=1 skip=259 count=13 2>/dev/null | od -An -c");
    EXPECT_NE(text.output.find("@   U   N   :   s   o   m   e   o   n   e   @  \\0"), std::string::npos) << text.output;
    disk_test::RunCommand("rm -rf " + disk_test::Quoted(dir));
}

}  // namespace
