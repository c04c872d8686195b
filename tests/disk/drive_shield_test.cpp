// The drive shield on sparse disk images: put on and taken off again gives
// the disk back byte for byte, sfdisk sees only the one 0xDA partition while
// it is on, the switch values act as they should, markers that name a
// sector the shield never uses are refused, and failing reads and writes
// leave the disk as it was.
#include "engine/disk/drive_shield.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/shell/messages.h"
#include "engine/shell/text_view.h"
#include "platform/drives.h"
#include "tests/disk/disk_console_fixture.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/shell/console_test_fixture.h"

namespace
{

using disk_test::Quoted;
using disk_test::ReadFileBytes;
using disk_test::ReadImageSector;
using disk_test::RunCommand;
using disk_test::Sector;
using disk_test::WriteImageSector;

const std::string kSbin = "PATH=$PATH:/sbin:/usr/sbin ";
constexpr uint64_t kFixtureSectors = 32768;

// The engine's CRC-32 done bit by bit (MSB first, polynomial 0x04C11DB7, no
// reflection, no final inversion), to check the marker with.
uint32_t BitwiseCrc(uint32_t value, const uint8_t* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        value ^= uint32_t(bytes[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 0x80000000u) != 0 ? (value << 1) ^ 0x04C11DB7u : value << 1;
    }
    return value;
}

uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

Sector PatternSector(uint32_t pattern)
{
    Sector s{};
    for (size_t i = 0; i < 512; i += 4)
        PutLe32(s.data() + i, pattern);
    return s;
}

// A sector that holds no single 32-bit value.
Sector MixedSector(uint32_t seed)
{
    Sector s{};
    for (size_t i = 0; i < 512; ++i)
        s[i] = uint8_t(seed * 7 + i * 13 + 1);
    return s;
}

// A shielded-looking MBR built by hand: the marker naming `spare` with a
// correct check value.
Sector HandMadeShieldMbr(uint32_t spare, uint32_t pattern)
{
    Sector s{};
    s[0x1BE + 4] = 0xDA;
    PutLe32(s.data() + 0x1BE + 8, 1);
    PutLe32(s.data() + 0x1BE + 12, 1000);
    PutLe32(s.data() + 0x1A0, pattern);
    PutLe32(s.data() + 0x1A4, spare);
    PutLe32(s.data() + 0x1A8, ~BitwiseCrc(0, s.data() + 0x1A0, 8));
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

std::string Sha(const std::string& path)
{
    return RunCommand("sha256sum " + Quoted(path)).output.substr(0, 64);
}

struct ToolPartition
{
    uint64_t start;
    uint64_t size;
    std::string type;
};

std::vector<ToolPartition> SfdiskJson(const std::string& image)
{
    const auto result = RunCommand(kSbin + "sfdisk --json " + Quoted(image) + " 2>/dev/null");
    std::vector<ToolPartition> parts;
    static const std::regex object(R"re("start":\s*(\d+),\s*"size":\s*(\d+),\s*"type":\s*"([0-9a-f]+)")re");
    for (std::sregex_iterator it(result.output.begin(), result.output.end(), object), end; it != end; ++it)
        parts.push_back({std::stoull((*it)[1]), std::stoull((*it)[2]), (*it)[3]});
    return parts;
}

class CDriveShieldTest : public disk_test::CDiskImageTest
{
protected:
    void SetUp() override
    {
        CDiskImageTest::SetUp();
        console_test::ConsoleTestOptions options;
        options.fakeClock = true;
        options.interactive = false;
        m_console.Open(options);
        disk_test::s_printed.clear();
        SetProtocolLogSink(&disk_test::CollectPrinted);
    }
    void TearDown() override
    {
        SetProtocolLogSink(nullptr);
        m_injector.reset();
        m_drive.reset();
        m_console.Close();
        CDiskImageTest::TearDown();
    }

    // Opens `image` for the shield, through a fault-injecting drive.
    DriveShieldDisk Open(const std::string& image)
    {
        m_injector.reset();
        m_drive = std::make_unique<platform::CDrive>();
        EXPECT_EQ(m_drive->Open(image, true), 0) << image;
        m_injector = std::make_unique<platform::CFaultInjectingDrive>(*m_drive);
        DriveShieldDisk disk = DriveShieldDiskOf(*m_injector);
        return disk;
    }

    // A 16 MiB disk with two partitions by sfdisk, mixed bytes in sectors
    // 1..9 and the pattern 0xDEADBEEF in sector 10, so that the shield has to
    // pick sector 10 and give it back.
    std::string MakeFixture(const std::string& name)
    {
        const std::string image = MakeImage(name, kFixtureSectors);
        Partition(image, "label: dos\nstart=2048, size=10240, type=7\nstart=12288, type=c\n");
        for (uint32_t lba = 1; lba < 10; ++lba)
            WriteImageSector(image, lba, MixedSector(lba));
        WriteImageSector(image, 10, PatternSector(0xDEADBEEF));
        return image;
    }

    console_test::CConsoleTestEnvironment m_console;
    std::unique_ptr<platform::CDrive> m_drive;
    std::unique_ptr<platform::CFaultInjectingDrive> m_injector;
};

TEST_F(CDriveShieldTest, OnThenOffGivesTheDiskBackAndSfdiskSeesOnlyTheShield)
{
    const std::string image = MakeFixture("disk.img");
    const std::string original = m_folder + "original.img";
    ASSERT_EQ(RunCommand("cp --sparse=always " + Quoted(image) + " " + Quoted(original)).exitCode, 0);
    const Sector mbr = ReadImageSector(image, 0);

    DriveShieldDisk disk = Open(image);
    DriveShieldOutcome outcome;
    // Slots 0..2 of an unshielded disk under switch 1 do nothing.
    for (unsigned slot = 0; slot < 3; ++slot)
        EXPECT_EQ(DriveShieldStep(disk, 1, slot, mbr[0x1BE + 16 * slot + 4], &outcome), kShieldNone);
    EXPECT_EQ(Sha(image), Sha(original));
    ASSERT_EQ(DriveShieldStep(disk, 1, 3, 0, &outcome), kShieldPutOn);
    EXPECT_EQ(outcome.spareSector, 10u);
    EXPECT_EQ(outcome.pattern, 0xDEADBEEFu);

    // The real MBR is parked in sector 10; sector 0 holds the marker.
    EXPECT_EQ(ReadImageSector(image, 10), mbr);
    const Sector shielded = ReadImageSector(image, 0);
    EXPECT_EQ(Le32(shielded.data() + 0x1A0), 0xDEADBEEFu);
    EXPECT_EQ(Le32(shielded.data() + 0x1A4), 10u);
    EXPECT_EQ(Le32(shielded.data() + 0x1A8), ~BitwiseCrc(0, shielded.data() + 0x1A0, 8));
    EXPECT_EQ(shielded[0x1BE + 1], 1);  // start head
    EXPECT_EQ(shielded[0x1BE + 2], 1);  // start sector
    EXPECT_EQ(shielded[0x1BE + 3], 0);  // start cylinder
    // The end address of the last sector on 255 x 63.
    const uint64_t last = kFixtureSectors - 1;
    EXPECT_EQ(shielded[0x1BE + 5], (last % 16065) / 63);
    EXPECT_EQ(shielded[0x1BE + 6], last % 63 + 1);
    EXPECT_EQ(shielded[0x1BE + 7], last / 16065);
    // The boot code stays.
    EXPECT_EQ(0, std::memcmp(shielded.data(), mbr.data(), 0x1A0));

    const std::vector<ToolPartition> parts = SfdiskJson(image);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].start, 1u);
    EXPECT_EQ(parts[0].size, kFixtureSectors - 1);
    EXPECT_EQ(parts[0].type, "da");

    // Off again: slot 0 holds the 0xDA entry.
    ASSERT_EQ(DriveShieldStep(disk, 1, 0, 0xDA, &outcome), kShieldTakenOff);
    EXPECT_EQ(outcome.spareSector, 10u);
    EXPECT_EQ(RunCommand("cmp " + Quoted(image) + " " + Quoted(original)).exitCode, 0);
}

TEST_F(CDriveShieldTest, SwitchValuesThatOnlyPutOnOrOnlyTakeOffLeaveTheOtherStateAlone)
{
    const std::string image = MakeFixture("disk.img");
    DriveShieldDisk disk = Open(image);
    const std::string before = Sha(image);

    // Take off only, on an unshielded disk: the planner returns at once.
    for (unsigned slot = 0; slot < 4; ++slot)
        EXPECT_EQ(DriveShieldStep(disk, kShieldSwitchTakeOffOnly, slot, 7), kShieldReturnNow);
    EXPECT_EQ(Sha(image), before);
    // Switch 0 reads nothing at all.
    m_injector->FailReadOf(0);
    const unsigned readsBefore = m_injector->ReadCalls();
    EXPECT_EQ(DriveShieldStep(disk, kShieldSwitchOff, 3, 7), kShieldNone);
    EXPECT_EQ(m_injector->ReadCalls(), readsBefore);
    disk = Open(image);

    ASSERT_EQ(DriveShieldStep(disk, kShieldSwitchPutOnOnly, 3, 0), kShieldPutOn);
    const std::string shielded = Sha(image);
    EXPECT_NE(shielded, before);
    // Put on only, on a shielded disk: nothing written, whatever the slot.
    for (unsigned slot = 0; slot < 4; ++slot)
        EXPECT_EQ(DriveShieldStep(disk, kShieldSwitchPutOnOnly, slot, slot == 0 ? 0xDA : 0), kShieldReturnNow);
    EXPECT_EQ(Sha(image), shielded);
    // A shielded disk is never shielded twice (the real MBR would be lost).
    EXPECT_EQ(PutDriveShield(disk), kShieldReturnNow);
    EXPECT_EQ(Sha(image), shielded);
    // Either way, a checking marker on a slot that is not 0xDA does nothing.
    EXPECT_EQ(DriveShieldStep(disk, 1, 1, 0), kShieldNone);
    EXPECT_EQ(Sha(image), shielded);
    EXPECT_EQ(DriveShieldStep(disk, kShieldSwitchTakeOffOnly, 0, 0xDA), kShieldTakenOff);
    EXPECT_EQ(Sha(image), before);
}

TEST_F(CDriveShieldTest, MarkersNamingSectorsTheShieldNeverUsesAreRefused)
{
    struct Case
    {
        uint32_t spare;
        uint64_t total;
        bool accepted;
    };
    const Case cases[] = {
        {0, 4096, false},     // sector 0 itself
        {5000, 4096, false},  // beyond a smaller disk
        {4096, 4096, false},  // the first sector past the end
        {1000, 8192, false},  // beyond the spare range
        {999, 8192, true},
        {1, 4096, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "spare " << c.spare << " total " << c.total);
        const std::string image = MakeImage("m" + std::to_string(c.spare) + ".img", c.total);
        const Sector marker = HandMadeShieldMbr(c.spare, 0x11223344);
        WriteImageSector(image, 0, marker);
        const Sector saved = MixedSector(99);
        if (c.spare != 0 && c.spare < c.total)
            WriteImageSector(image, c.spare, saved);
        const std::string before = ReadFileBytes(image);
        uint32_t spare = 0;
        EXPECT_EQ(ReadShieldMarker(marker.data(), c.total, &spare, nullptr), c.accepted);
        EXPECT_EQ(spare, c.spare);

        DriveShieldDisk disk = Open(image);
        const int result = DriveShieldStep(disk, 1, 0, 0xDA);
        if (!c.accepted) {
            EXPECT_EQ(result, kShieldRefused);
            EXPECT_TRUE(ShieldStepEndsPlanner(result));
            EXPECT_FALSE(ShieldStepClearsSwitch(result));
            EXPECT_EQ(m_injector->WriteCalls(), 0u);
            EXPECT_EQ(ReadFileBytes(image), before);
        } else {
            EXPECT_EQ(result, kShieldTakenOff);
            EXPECT_EQ(ReadImageSector(image, 0), saved);
            EXPECT_EQ(ReadImageSector(image, c.spare), PatternSector(0x11223344));
        }
    }
}

TEST_F(CDriveShieldTest, NoUniformSectorMeansNothingIsWritten)
{
    // 1..999 all mixed; a uniform sector at 1000 is outside the range.
    const std::string big = MakeImage("big.img", 4096);
    Partition(big, "label: dos\nstart=2048, type=7\n");
    for (uint32_t lba = 1; lba <= 999; ++lba)
        WriteImageSector(big, lba, MixedSector(lba));
    // A small disk: every sector it has is mixed.
    const std::string small = MakeImage("small.img", 300);
    for (uint32_t lba = 1; lba < 300; ++lba)
        WriteImageSector(small, lba, MixedSector(lba));
    for (const std::string& image : {big, small}) {
        SCOPED_TRACE(image);
        const std::string before = ReadFileBytes(image);
        DriveShieldDisk disk = Open(image);
        EXPECT_EQ(ApplyDriveShieldStep(disk, 1, 3, 0), kShieldNoSpare);
        EXPECT_FALSE(ShieldStepEndsPlanner(kShieldNoSpare));
        EXPECT_EQ(m_injector->WriteCalls(), 0u);
        EXPECT_EQ(ReadFileBytes(image), before);
    }
    // And nothing is shown.
    EXPECT_TRUE(disk_test::s_printed.empty());
}

TEST_F(CDriveShieldTest, UnreadableSpareCandidatesArePassedOver)
{
    const std::string image = MakeFixture("disk.img");
    WriteImageSector(image, 3, PatternSector(0));  // uniform, but it will not read
    DriveShieldDisk disk = Open(image);
    m_injector->FailReadOf(3);
    DriveShieldOutcome outcome;
    ASSERT_EQ(PutDriveShield(disk, &outcome), kShieldPutOn);
    EXPECT_EQ(outcome.spareSector, 10u);
}

TEST_F(CDriveShieldTest, FailedReadsAndWritesGiveTheFailureAndKeepTheDisk)
{
    struct Case
    {
        const char* what;
        bool shieldedFirst;
        uint64_t failRead;   // 0xFFFF = none
        uint64_t failWrite;  // 0xFFFF = none
        bool mbrBackAfterwards;  // take off: sector 0 already holds the real MBR
    };
    const uint64_t none = 0xFFFF;
    const Case cases[] = {
        {"put on, sector 0 unreadable", false, 0, none, false},
        {"put on, spare not writable", false, none, 10, false},
        {"put on, sector 0 not writable", false, none, 0, false},
        {"take off, spare unreadable", true, 10, none, false},
        {"take off, sector 0 not writable", true, none, 0, false},
        {"take off, spare not writable", true, none, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = MakeFixture(std::string("f") + std::to_string(&c - cases) + ".img");
        const Sector realMbr = ReadImageSector(image, 0);
        DriveShieldDisk disk = Open(image);
        if (c.shieldedFirst) {
            ASSERT_EQ(PutDriveShield(disk), kShieldPutOn);
        }
        const std::string before = ReadFileBytes(image);
        disk = Open(image);
        if (c.failRead != none)
            m_injector->FailReadOf(c.failRead);
        if (c.failWrite != none)
            m_injector->FailWriteOf(c.failWrite);
        const int result = c.shieldedFirst ? DriveShieldStep(disk, 1, 0, 0xDA) : DriveShieldStep(disk, 1, 3, 0);
        EXPECT_EQ(result, kShieldFailed);
        if (c.mbrBackAfterwards) {
            EXPECT_EQ(ReadImageSector(image, 0), realMbr);
        } else {
            EXPECT_EQ(ReadFileBytes(image), before);
        }
    }
}

TEST_F(CDriveShieldTest, TheWrapperShowsItsMessages)
{
    const std::string image = MakeFixture("disk.img");
    DriveShieldDisk disk = Open(image);
    ASSERT_EQ(ApplyDriveShieldStep(disk, 1, 3, 0), kShieldPutOn);
    EXPECT_EQ(disk_test::CountPrinted(disk_test::Formatted(kMsgShieldPutOn)), 1u);
    ASSERT_EQ(ApplyDriveShieldStep(disk, 1, 0, 0xDA), kShieldTakenOff);
    EXPECT_EQ(disk_test::CountPrinted(disk_test::Formatted(kMsgShieldTakenOff)), 1u);

    const std::string bad = MakeImage("bad.img", 4096);
    WriteImageSector(bad, 0, HandMadeShieldMbr(5000, 0));
    disk = Open(bad);
    ASSERT_EQ(ApplyDriveShieldStep(disk, 1, 0, 0xDA), kShieldRefused);
    EXPECT_EQ(disk_test::CountPrinted(disk_test::Formatted(kMsgShieldMarkerInvalid, 5000u)), 1u);
    EXPECT_TRUE(disk_test::PrintedSomething("5000"));
}

TEST_F(CDriveShieldTest, FailureEndsTheEngineWithExitCode255)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(EndOnShieldFailure(), ::testing::ExitedWithCode(255), "Error at function SHIELD DISK");
}

TEST(DriveShieldValues, UniformSectors)
{
    Sector s = PatternSector(0xA5A5A5A5);
    uint32_t pattern = 0;
    EXPECT_TRUE(IsUniformSector(s.data(), &pattern));
    EXPECT_EQ(pattern, 0xA5A5A5A5u);
    // A value made of different bytes is read little-endian.
    s = PatternSector(0x04030201);
    EXPECT_EQ(s[0], 1);
    EXPECT_TRUE(IsUniformSector(s.data(), &pattern));
    EXPECT_EQ(pattern, 0x04030201u);
    for (size_t at : {size_t(0), size_t(3), size_t(256), size_t(511)}) {
        Sector t = PatternSector(0);
        t[at] = 1;
        EXPECT_FALSE(IsUniformSector(t.data(), nullptr)) << at;
    }
}

TEST(DriveShieldValues, ShieldedMbrOfALargeDiskIsCappedAndMarked)
{
    Sector s = MixedSector(5);
    // 3 TiB in sectors: the entry holds 0xFFFFFFFF, the end address the CHS
    // limit.
    const uint64_t total = 3ull * 1024 * 1024 * 1024 * 2;
    BuildShieldedMbr(s.data(), total, 255, 63, 7, 0x55AA55AA);
    EXPECT_EQ(Le32(s.data() + 0x1BE + 8), 1u);
    EXPECT_EQ(Le32(s.data() + 0x1BE + 12), 0xFFFFFFFFu);
    EXPECT_EQ(s[0x1BE + 4], 0xDA);
    EXPECT_EQ(s[0x1BE + 0], 0);
    for (unsigned slot = 1; slot < 4; ++slot)
        for (unsigned b = 0; b < 16; ++b)
            EXPECT_EQ(s[0x1BE + 16 * slot + b], 0) << slot;
    EXPECT_EQ(s[510], 0x55);
    EXPECT_EQ(s[511], 0xAA);
    uint32_t spare = 0;
    uint32_t pattern = 0;
    EXPECT_TRUE(ReadShieldMarker(s.data(), total, &spare, &pattern));
    EXPECT_EQ(spare, 7u);
    EXPECT_EQ(pattern, 0x55AA55AAu);
    EXPECT_EQ(Le32(s.data() + 0x1A8), ~BitwiseCrc(0, s.data() + 0x1A0, 8));
}

}  // namespace
