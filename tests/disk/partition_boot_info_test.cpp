// What the partition list reads from a partition's boot sector, on file
// systems made by the real tools inside partitioned fixture disks, checked
// against the boot sector's own fields and against fsck.fat; the type
// correction of placement mode; and the letter of a partition whose serial
// two volumes of its disk carry.
#include "engine/disk/partition_boot_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "engine/disk/drive_letters.h"
#include "engine/disk/partition_id.h"
#include "engine/shell/messages.h"
#include "engine/shell/text_view.h"
#include "tests/disk/disk_console_fixture.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/shell/console_test_fixture.h"

namespace
{

using disk_test::Quoted;
using disk_test::ReadImageSector;
using disk_test::RunCommand;
using disk_test::Sector;

// The formatting and checking tools often sit in the sbin folders, which an ordinary user's PATH
// may lack. The trailing space ends the assignment, so it applies only to the command appended
// after it.
const std::string kSbin = "PATH=$PATH:/sbin:/usr/sbin ";

// The two bytes are promoted to int before the shift, so the high byte is not lost; bytes 0x34
// 0x12 give 0x1234.
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p)
{
    // Each byte is widened first. Left as an int, a top byte of 0x80 or more shifted by 24 would
    // reach the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

class CPartitionBootInfoTest : public disk_test::CDiskImageTest
{
protected:
    // The recorders for printed text and sleeps are shared by all tests of the program, so they
    // are emptied here before the log sink is attached. A count such as "printed once" or "slept
    // 5000 ms" then covers one test only.
    void SetUp() override
    {
        CDiskImageTest::SetUp();
        console_test::ConsoleTestOptions options;
        options.fakeClock = true;
        options.interactive = false;
        options.folderPrefix = "zt_bootinfo_work";
        m_console.Open(options);
        // With the fake clock, a pause is recorded through this observer, so a test can check its
        // length from the recorded value.
        console_test::CFakeClock::SetSleepObserver(&disk_test::RecordSleep);
        disk_test::s_printed.clear();
        disk_test::s_sleeps.clear();
        SetProtocolLogSink(&disk_test::CollectPrinted);
    }
    // The sink is detached first, so that nothing from the cleanup lands in the recorder. The
    // hooks, serial map and drive map are program-wide; left as a test set them, they would leak
    // its fixture disks into the next test. The base fixture, set up first, is torn down last.
    void TearDown() override
    {
        SetProtocolLogSink(nullptr);
        g_driveLetterHooks = DriveLetterHooks();
        g_volumeSerialMap.Reset();
        g_driveMap = platform::CDriveMap();
        m_console.Close();
        CDiskImageTest::TearDown();
    }

    // A 64 MiB disk with one partition at 2048 of `type`, formatted by
    // mkfs.fat through --offset; returns the partition's boot sector.
    Sector MakeFatPartition(const std::string& name, const std::string& bits, const std::string& options,
                            const std::string& type, std::string* extracted = nullptr)
    {
        // 131072 sectors of 512 bytes are 64 MiB. The partition takes 2048 + 129024 = 131072 of
        // them, so it ends exactly with the image.
        const std::string image = MakeImage(name, 131072);
        Partition(image, "label: dos\nstart=2048, size=129024, type=" + type + "\n");
        // 129024 sectors = 64512 blocks of 1 KiB.
        const auto made = RunCommand(kSbin + "mkfs.fat -F " + bits + " " + options + " --offset 2048 " +
                                     Quoted(image) + " 64512 2>&1");
        // This helper returns a value, so the ASSERT macros, which need a void function, cannot be
        // used. After a failure it goes on and returns whatever the sector holds.
        EXPECT_EQ(made.exitCode, 0) << made.output;
        // The copy begins with the volume itself, so a tool run on it counts sectors from the boot
        // sector and not from the start of the disk.
        if (extracted != nullptr) {
            *extracted = m_folder + name + ".part";
            EXPECT_EQ(RunCommand("dd if=" + Quoted(image) + " of=" + Quoted(*extracted) +
                                 " bs=512 skip=2048 count=129024 status=none")
                          .exitCode,
                      0);
        }
        return ReadImageSector(image, 2048);
    }

    // The first data sector as fsck.fat reports it.
    static int64_t FsckDataSector(const std::string& volume)
    {
        // With -n the check writes nothing to the volume, and -v makes it print the line about the
        // data area that is searched for below.
        const auto result = RunCommand(kSbin + "fsck.fat -vn " + Quoted(volume) + " 2>&1");
        static const std::regex line(R"(Data area starts at byte \d+ \(sector (\d+)\))");
        std::smatch m;
        // -2 stands for "no such line". It differs from the -1 that the analyser gives for "no
        // first data sector", so unreadable tool output cannot pass as agreement.
        if (!std::regex_search(result.output, m, line))
            return -2;
        return std::stoll(m[1]);
    }

    static void Mkdirs(const std::string& path)
    {
        ASSERT_EQ(RunCommand("mkdir -p " + Quoted(path)).exitCode, 0) << path;
    }

    console_test::CConsoleTestEnvironment m_console;
};

TEST_F(CPartitionBootInfoTest, FatVolumesMadeByMkfs)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    ZT_REQUIRE_TOOL("fsck.fat");
    // One row per FAT variant. The type byte agrees with the format, so the offset found in the
    // sector and the one expected from the type must be equal: 0x27 for FAT12 and FAT16, 0x43 for
    // FAT32. Labels are the full 11 bytes with their padding blanks; the row without -n expects
    // the "NO NAME" text that mkfs.fat writes.
    struct Case
    {
        const char* bits;
        const char* type;
        uint8_t typeByte;
        const char* options;
        int fs;
        uint16_t serialOffset;
        uint32_t serial;
        const char* label;
        uint8_t cluster;
    };
    const Case cases[] = {
        {"12", "1", 0x01, "-i 0A0B0C0D -n SMALL -s 64", kBootFsFat, 0x27, 0x0A0B0C0D, "SMALL      ", 64},
        {"16", "6", 0x06, "-i 12345678 -n MIDDLE -s 4", kBootFsFat16, 0x27, 0x12345678, "MIDDLE     ", 4},
        {"32", "c", 0x0C, "-i CAFEF00D -n LARGEVOLUME -s 1", kBootFsFat32, 0x43, 0xCAFEF00D, "LARGEVOLUME", 1},
        {"16", "e", 0x0E, "-i 00000001 -r 64 -s 8", kBootFsFat16, 0x27, 0x00000001, "NO NAME    ", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("FAT") + c.bits + " " + c.options);
        std::string volume;
        // c refers into the array, so the pointer difference is the row's index and gives each row
        // its own image name.
        const Sector boot = MakeFatPartition(std::string("fat") + std::to_string(&c - cases) + ".img", c.bits,
                                             c.options, c.type, &volume);
        const PartitionBootInfo info = AnalysePartitionBootSector(c.typeByte, boot.data());
        EXPECT_EQ(info.fs, c.fs);
        EXPECT_EQ(info.serialOffset, c.serialOffset);
        EXPECT_EQ(info.expectedOffset, c.serialOffset);
        EXPECT_FALSE(info.typeMismatch);
        EXPECT_EQ(info.serial, c.serial);
        EXPECT_EQ(info.label, c.label);
        EXPECT_EQ(info.clusterSize, c.cluster);
        // The first data sector by the boot sector's fields, and by fsck.fat.
        const bool fat32 = c.fs == kBootFsFat32;
        // FAT32 keeps its FAT size in 32 bits at offset 36; the older formats keep it in 16 bits
        // at offset 22.
        const int64_t fatSize = fat32 ? Le32(boot.data() + 36) : Le16(boot.data() + 22);
        // FAT32 has no fixed root folder area. The others use 32 bytes per entry, rounded up to
        // sectors: the row with -r 64 has 2048 bytes, and (2048 + 511) / 512 gives 4.
        const int64_t rootSectors = fat32 ? 0 : (int64_t(Le16(boot.data() + 17)) * 32 + 511) / 512;
        EXPECT_EQ(info.firstDataSector, int64_t(Le16(boot.data() + 14)) + boot[16] * fatSize + rootSectors);
        EXPECT_EQ(info.firstDataSector, FsckDataSector(volume));
    }
}

TEST_F(CPartitionBootInfoTest, RootFolderSectorsAreRoundedUp)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    Sector boot = MakeFatPartition("root.img", "16", "-i 11111111", "6");
    // 100 root entries take 3200 bytes: 6.25 sectors, so 7 of them.
    boot[17] = 100;
    // Only the copy in memory is changed. Offsets 17 and 18 hold the entry count with the low byte
    // first, so this zero keeps it at 100.
    boot[18] = 0;
    const PartitionBootInfo info = AnalysePartitionBootSector(0x06, boot.data());
    EXPECT_EQ(info.firstDataSector, int64_t(Le16(boot.data() + 14)) + boot[16] * Le16(boot.data() + 22) + 7);
    // Another sector size: no first data sector.
    boot[11] = 0x00;
    // The other fields still hold good values, so the sector size alone must lead to the -1.
    boot[12] = 0x10;  // 4096
    EXPECT_EQ(AnalysePartitionBootSector(0x06, boot.data()).firstDataSector, -1);
}

TEST_F(CPartitionBootInfoTest, NtfsVolumeMadeByMkntfs)
{
    if (!disk_test::HaveTool("mkntfs"))
        GTEST_SKIP() << "mkntfs is not installed";
    const std::string image = MakeImage("ntfs.img", 131072);
    Partition(image, "label: dos\nstart=2048, size=129024, type=7\n");
    // The volume is made in a file of its own and copied into the partition afterwards; -p tells
    // mkntfs the start sector to record.
    const std::string volume = MakeImage("ntfs.part", 129024);
    const auto made = RunCommand(kSbin + "mkntfs -F -f -q -c 4096 -p 2048 -L DATA " + Quoted(volume) + " 2>&1");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    // 16 sectors are enough, because only the boot sector is read from the image. Without
    // conv=notrunc, dd would cut the image off behind the copied part.
    ASSERT_EQ(RunCommand("dd if=" + Quoted(volume) + " of=" + Quoted(image) +
                         " bs=512 seek=2048 count=16 conv=notrunc status=none")
                  .exitCode,
              0);
    const Sector boot = ReadImageSector(image, 2048);
    const PartitionBootInfo info = AnalysePartitionBootSector(0x07, boot.data());
    EXPECT_EQ(info.fs, kBootFsNtfs);
    EXPECT_EQ(info.serialOffset, 0x48);
    EXPECT_FALSE(info.typeMismatch);
    // blkid names the volume by its 64-bit serial at 0x48; we keep its low half.
    const auto uuid = RunCommand(kSbin + "blkid -p -o value -s UUID " + Quoted(volume));
    ASSERT_EQ(uuid.exitCode, 0);
    // The serial is printed as 16 hex digits, and the lower half is taken from the eighth position
    // on; a shorter answer would make that parse fail.
    ASSERT_GE(uuid.output.size(), 16u);
    // The highest digit comes first in blkid's output, so the low half is the second group of
    // eight: 0123456789ABCDEF would give 0x89ABCDEF.
    EXPECT_EQ(info.serial, uint32_t(std::stoul(uuid.output.substr(8, 8), nullptr, 16)));
    // The volume was labelled DATA, yet the analyser is expected to give this fixed 11-character
    // text for NTFS and not the label on the volume.
    EXPECT_EQ(info.label, "-Key F7!-  ");
    EXPECT_EQ(info.clusterSize, 8);  // 4096-byte clusters
    EXPECT_EQ(info.firstDataSector, -1);
}

// One zeroed sector is changed step by step, so each result can be traced to a single difference:
// first the FAT32 name alone, then the 55 AA signature, then the first byte.
TEST_F(CPartitionBootInfoTest, SectorsWithoutAFileSystem)
{
    Sector boot{};
    std::memcpy(boot.data() + 0x52, "FAT32   ", 8);
    // Without the signature nothing is recognised.
    EXPECT_EQ(AnalysePartitionBootSector(0x0C, boot.data()).fs, kBootFsNone);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    EXPECT_EQ(AnalysePartitionBootSector(0x0C, boot.data()).fs, kBootFsFat32);
    // A sector that begins with 0xDA (a shielded disk's first sector) neither.
    boot[0] = 0xDA;
    // The FAT32 name and the signature are still in place, so the first byte must overrule both.
    const PartitionBootInfo info = AnalysePartitionBootSector(0x0C, boot.data());
    EXPECT_EQ(info.fs, kBootFsNone);
    EXPECT_EQ(info.serialOffset, 0);
    EXPECT_TRUE(info.label.empty());
    // Type 0x0C expects a serial at 0x43 and none was found, but without a recognised file system
    // this does not count as a mismatch.
    EXPECT_FALSE(info.typeMismatch);
    EXPECT_EQ(AnalysePartitionBootSector(0x0C, nullptr).fs, kBootFsNone);
}

TEST(PartitionBootInfoValues, ExpectedOffsetsAndCorrectedTypes)
{
    struct Case
    {
        uint8_t type;
        uint16_t offset;
    };
    // An offset of 0 means that nothing is expected of the type, as for extended and Linux
    // partitions. Note that 0x1E goes with 0x43 although 0x0E goes with 0x27.
    const Case cases[] = {{0x01, 0x27}, {0x04, 0x27}, {0x06, 0x27}, {0x0E, 0x27}, {0x86, 0x27},
                          {0x07, 0x48}, {0x42, 0x48}, {0x87, 0x48}, {0xC7, 0x48}, {0x0B, 0x43},
                          {0x0C, 0x43}, {0x1B, 0x43}, {0x1C, 0x43}, {0x1E, 0x43}, {0x8B, 0x43},
                          {0x8C, 0x43}, {0x00, 0},    {0x05, 0},    {0x0F, 0},    {0x83, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(ExpectedSerialOffset(c.type), c.offset) << std::hex << unsigned(c.type);
    // The correction has one type per family: both older FAT kinds become 0x06, and 0 says that
    // there is no type to put in.
    EXPECT_EQ(CorrectedPartitionType(kBootFsFat32), 0x0B);
    EXPECT_EQ(CorrectedPartitionType(kBootFsFat16), 0x06);
    EXPECT_EQ(CorrectedPartitionType(kBootFsFat), 0x06);
    EXPECT_EQ(CorrectedPartitionType(kBootFsNtfs), 0x07);
    EXPECT_EQ(CorrectedPartitionType(kBootFsNone), 0);
}

TEST_F(CPartitionBootInfoTest, TypeIsCorrectedInPlacementModeOnly)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    const Sector boot = MakeFatPartition("fat32.img", "32", "-i 01020304 -n X", "7");
    // Mode 1 (choosing a source): reported, not corrected.
    uint8_t type = 0x07;
    // Mode 1 still fills in what it found through these pointers, although it must leave the type
    // alone.
    uint16_t serialOffset = 0;
    std::string label;
    uint8_t cluster = 0;
    int64_t dataSector = 0;
    EXPECT_EQ(ReadPartitionBootInfo(1, type, boot.data(), &serialOffset, &label, &cluster, &dataSector),
              kBootFsFat32);
    EXPECT_EQ(type, 0x07);
    EXPECT_TRUE(disk_test::s_printed.empty());
    EXPECT_EQ(disk_test::SleptMs(), 0u);
    EXPECT_EQ(serialOffset, 0x43);
    EXPECT_EQ(label, "X          ");

    // Mode 2 (placement): FAT32 under an NTFS type becomes 0x0B, with the
    // message naming the FAT family and a pause of 5 seconds.
    EXPECT_EQ(ReadPartitionBootInfo(2, type, boot.data(), nullptr, nullptr, nullptr, nullptr), kBootFsFat32);
    // The type is passed by reference and changed in the caller's variable; the boot sector is
    // const and stays as it was.
    EXPECT_EQ(type, 0x0B);
    EXPECT_EQ(disk_test::CountPrinted(disk_test::Formatted(kMsgPartitionTypeCorrected, "FAT12/16/32", 0x07u, 0x0Bu)),
              1u);
    EXPECT_TRUE(disk_test::PrintedSomething("FAT12/16/32"));
    // This is the total since the test began. Mode 1 added nothing to it, so all of it comes from
    // the one correction.
    EXPECT_EQ(disk_test::SleptMs(), 5000u);

    // Now it matches: nothing more.
    disk_test::s_printed.clear();
    EXPECT_EQ(ReadPartitionBootInfo(3, type, boot.data(), nullptr, nullptr, nullptr, nullptr), kBootFsFat32);
    // Type 0x0B expects the serial at 0x43, where FAT32 has it, so a second pass finds no mismatch
    // and prints no message.
    EXPECT_EQ(type, 0x0B);
    EXPECT_TRUE(disk_test::s_printed.empty());

    // A type the planner has no expectation for is never changed.
    type = 0x83;
    EXPECT_EQ(ReadPartitionBootInfo(2, type, boot.data(), nullptr, nullptr, nullptr, nullptr), kBootFsFat32);
    // The expected offset of 0x83 is 0, so even placement mode has nothing to compare the FAT32
    // volume with.
    EXPECT_EQ(type, 0x83);
}

TEST_F(CPartitionBootInfoTest, NtfsUnderAFatTypeNamesNtfs)
{
    Sector boot{};
    // This name at offset 3 marks an NTFS boot sector; with the signature set below, a sector
    // built by hand is enough and no mkntfs is needed.
    std::memcpy(boot.data() + 3, "NTFS    ", 8);
    boot[13] = 8;
    boot[510] = 0x55;
    boot[511] = 0xAA;
    // 0x0C expects a serial at 0x43, while NTFS has it at 0x48, and this difference triggers the
    // correction to 0x07.
    uint8_t type = 0x0C;
    EXPECT_EQ(ReadPartitionBootInfo(2, type, boot.data(), nullptr, nullptr, nullptr, nullptr, 0), kBootFsNtfs);
    EXPECT_EQ(type, 0x07);
    EXPECT_TRUE(disk_test::PrintedSomething("NTFS"));
    EXPECT_FALSE(disk_test::PrintedSomething("FAT12/16/32"));
}

TEST(PartitionBootInfoValues, LetterChoiceByStartThenSerial)
{
    const uint32_t serial = 0xABCD0001;
    struct Case
    {
        const char* what;
        std::vector<VolumeLetterCandidate> candidates;
        uint64_t start;
        char letter;
    };
    // The two "known" flags matter as much as the values: an unknown serial or start must not be
    // compared as if it were 0.
    auto make = [](char letter, uint32_t s, bool serialKnown, bool onDisk, uint64_t start, bool startKnown) {
        VolumeLetterCandidate c;
        c.letter = letter;
        c.serial = s;
        c.serialKnown = serialKnown;
        c.onDisk = onDisk;
        c.firstSector = start;
        c.firstSectorKnown = startKnown;
        return c;
    };
    // A known start that matches decides, unless a known serial contradicts it. Without known
    // starts a serial counts only if one candidate has it; two give 0, since either letter would
    // be a guess. A known start that differs rules a candidate out even when its serial matches,
    // and so does lying on another disk.
    const Case cases[] = {
        {"two with the serial, starts known", {make('D', serial, true, true, 2048, true), make('E', serial, true, true, 206848, true)}, 206848, 'E'},
        {"start matches, serial differs", {make('D', 0x1234, true, true, 2048, true)}, 2048, 0},
        {"start matches, serial unknown", {make('D', 0, false, true, 2048, true)}, 2048, 'D'},
        {"no starts, one serial", {make('D', serial, true, true, 0, false), make('E', 0x5, true, true, 0, false)}, 63, 'D'},
        {"no starts, two serials", {make('D', serial, true, true, 0, false), make('E', serial, true, true, 0, false)}, 63, 0},
        {"known start elsewhere", {make('D', serial, true, true, 4096, true)}, 2048, 0},
        {"not on the disk", {make('D', serial, true, false, 2048, true)}, 2048, 0},
        {"none", {}, 2048, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChooseLetterForPartition(c.candidates.data(), c.candidates.size(), serial, c.start), c.letter)
            << c.what;
}

TEST_F(CPartitionBootInfoTest, LetterOfTwoPartitionsWithOneSerialComesFromTheirDevices)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    // Disk sda (8:0) with sda1 at 2048 and sda2 at 206848, both FAT16 with
    // the serial 0x5EED5EED; mounted at / (C:) and /data (D:). Nothing may be
    // written to any boot sector to tell them apart.
    const std::string sys = m_folder + "sys";
    const std::string disk = sys + "/devices/pci0/sda/block/sda";
    Mkdirs(sys + "/dev/block");
    std::vector<std::string> volumes;
    for (unsigned n = 1; n <= 2; ++n) {
        const std::string part = disk + "/sda" + std::to_string(n);
        Mkdirs(part);
        disk_test::WriteFileBytes(part + "/dev", "8:" + std::to_string(n) + "\n");
        disk_test::WriteFileBytes(part + "/partition", std::to_string(n) + "\n");
        disk_test::WriteFileBytes(part + "/start", n == 1 ? "2048\n" : "206848\n");
        // As in the real sysfs, dev/block leads from a device number to the device's folder, so
        // 8:2 ends at sda2 and its start of 206848.
        ASSERT_EQ(::symlink(part.c_str(), (sys + "/dev/block/8:" + std::to_string(n)).c_str()), 0);
        const std::string volume = MakeImage("v" + std::to_string(n) + ".img", 70000);
        ASSERT_EQ(RunCommand(kSbin + "mkfs.fat -F 16 -i 5EED5EED " + Quoted(volume) + " >/dev/null 2>&1").exitCode, 0);
        volumes.push_back(volume);
    }
    disk_test::WriteFileBytes(disk + "/dev", "8:0\n");
    disk_test::WriteFileBytes(disk + "/removable", "0\n");
    ASSERT_EQ(::symlink(disk.c_str(), (sys + "/dev/block/8:0").c_str()), 0);
    disk_test::WriteFileBytes(m_folder + "mountinfo",
                              "1 1 8:1 / / rw - vfat " + volumes[0] + " rw\n2 1 8:2 / /data rw - vfat " +
                                  volumes[1] + " rw\n");
    g_driveLetterHooks = DriveLetterHooks();
    g_driveLetterHooks.mapSources.sysRoot = sys;
    g_driveLetterHooks.mapSources.mountInfo = m_folder + "mountinfo";
    // Only code 0x80 has a device, 8:0. Other codes get an empty list, which the later calls use
    // to check that no letter is guessed.
    g_driveLetterHooks.diskDevices = [](uint8_t code) {
        return code == 0x80 ? std::vector<uint64_t>{makedev(8, 0)} : std::vector<uint64_t>{};
    };
    g_volumeSerialMap.Reset();

    const std::string before0 = disk_test::ReadFileBytes(volumes[0]);
    const std::string before1 = disk_test::ReadFileBytes(volumes[1]);
    // One boot sector serves for both partitions, because the volumes were given the same serial;
    // only the start passed with it can tell them apart.
    const Sector boot = ReadImageSector(volumes[1], 0);
    char letter = 0;
    EXPECT_EQ(FindLetterByTemporarySerial(0x80, 206848, boot.data(), 0x27, letter), 1);
    EXPECT_EQ(letter, 'D');
    EXPECT_EQ(FindLetterByTemporarySerial(0x80, 2048, boot.data(), 0x27, letter), 1);
    EXPECT_EQ(letter, 'C');
    // A start that no volume of the disk has, another disk, a serial nobody has.
    EXPECT_EQ(FindLetterByTemporarySerial(0x80, 63, boot.data(), 0x27, letter), 0);
    // The call before left 'C' in the variable, so a failed search must clear it.
    EXPECT_EQ(letter, 0);
    EXPECT_EQ(FindLetterByTemporarySerial(0x81, 2048, boot.data(), 0x27, letter), 0);
    // A disk code the map cannot place (a partner's or an image's): no guess.
    EXPECT_EQ(FindLetterByTemporarySerial(0x90, 2048, boot.data(), 0x27, letter), 0);
    EXPECT_EQ(FindLetterByTemporarySerial(0xA0, 2048, boot.data(), 0x27, letter), 0);
    Sector other = boot;
    // The serial's lowest byte is at 0x27, so 0xED becomes 0x12 and the search is for 0x5EED5E12,
    // which neither volume has.
    other[0x27] ^= 0xFF;
    EXPECT_EQ(FindLetterByTemporarySerial(0x80, 2048, other.data(), 0x27, letter), 0);
    // Both volumes must be byte for byte what they were before the searches; a serial written for
    // a moment and not put back would show here.
    EXPECT_EQ(disk_test::ReadFileBytes(volumes[0]), before0);
    EXPECT_EQ(disk_test::ReadFileBytes(volumes[1]), before1);
}

}  // namespace
