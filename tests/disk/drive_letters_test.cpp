// Drive letters and volumes: the serial map over a fixture letter map, the
// drive-letter list, the volume queries and checks, the GUID-table test,
// the refresh after a layout change and the marking of FAT drives, checked
// with sfdisk, mkfs.fat, fsck.fat, mtools and blkid.
#include "engine/disk/drive_letters.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "engine/disk/disk_settings.h"
#include "engine/shell/message_box.h"
#include "engine/shell/messages.h"
#include "engine/shell/text_view.h"
#include "platform/drives.h"
#include "tests/disk/disk_console_fixture.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/shell/console_test_fixture.h"

namespace
{

using disk_test::CountPrinted;
using disk_test::Formatted;
using disk_test::PrintedSomething;
using disk_test::Quoted;
using disk_test::RunCommand;

// Goes in front of a tool's name in a shell command. The trailing space makes it an assignment for
// that one command, so tools kept in the sbin folders are found even when the caller's PATH lacks
// them.
const std::string kSbin = "PATH=$PATH:/sbin:/usr/sbin ";

// Whether two images hold the same bytes; names the first difference
// instead of printing them.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    // The walk stops at the end of the shorter string, so when one image is a prefix of the other
    // the reported byte is the shorter size. A difference at byte 1030 is reported as sector 2,
    // since 1030 / 512 = 2.
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                         << ", first difference at byte " << at << " (sector " << at / 512 << ")";
}

// Points the drive-letter code at a made-up machine: a small sysfs tree under m_sys and a
// mountinfo file, both in the test's folder. The settings live in globals such as
// g_driveLetterHooks, g_volumeSerialMap and g_driveMap, so SetUp and TearDown both reset them. A
// test adds disks and a mount table first, then scans.
class CDriveLettersTest : public disk_test::CDiskImageTest
{
protected:
    void SetUp() override
    {
        // Runs before the lines that build paths from m_folder, which this class inherits rather
        // than declares.
        CDiskImageTest::SetUp();
        console_test::ConsoleTestOptions options;
        options.fakeClock = true;
        options.interactive = false;
        options.folderPrefix = "zt_driveletters_work";
        m_console.Open(options);
        ResetDiskRunSettings();
        g_driveLetterHooks = DriveLetterHooks();
        // Waits in the tested code return at once, so no test spends real time on them. The
        // loop-device test puts a real sleep back.
        g_driveLetterHooks.sleepMs = [](uint32_t) {};
        // The map scans once and then keeps its pairs, so pairs left by an earlier test would hide
        // this test's mount table.
        g_volumeSerialMap.Reset();
        m_sys = m_folder + "sys";
        Mkdirs(m_sys + "/dev/block");
        Mkdirs(m_sys + "/block");
        g_driveLetterHooks.mapSources.sysRoot = m_sys;
        g_driveLetterHooks.mapSources.mountInfo = m_folder + "mountinfo";
        // An empty table gives no letters. Tests that need volumes replace it through
        // SetMountTable or MountMany.
        disk_test::WriteFileBytes(m_folder + "mountinfo", "");
        // Cleared before the sink is attached, so the counts made by CountPrinted cover this
        // test's messages only.
        disk_test::s_printed.clear();
        SetProtocolLogSink(&disk_test::CollectPrinted);
    }

    void TearDown() override
    {
        // The sink is detached first, so nothing logged during the rest of the teardown lands in
        // s_printed.
        SetProtocolLogSink(nullptr);
        g_driveLetterHooks = DriveLetterHooks();
        g_volumeSerialMap.Reset();
        // Replaces the scanned map with an empty one; otherwise letters of this test's images
        // would still be found after their files are gone.
        g_driveMap = platform::CDriveMap();
        ResetDiskRunSettings();
        m_console.Close();
        CDiskImageTest::TearDown();
    }

    // ASSERT_EQ needs a void function and leaves only this one. After a failure the caller carries
    // on, with the failure recorded.
    static void Mkdirs(const std::string& path)
    {
        ASSERT_EQ(RunCommand("mkdir -p " + Quoted(path)).exitCode, 0) << path;
    }

    // A fixed disk <name> (major:minor) with partition <name>1 in the
    // fixture sysfs.
    void AddSysDisk(const std::string& name, unsigned major, unsigned minor)
    {
        // Copies the sysfs layout: real directories under devices, and links by number under
        // dev/block. AddSysDisk("sdb", 8, 16) makes sdb as 8:16 and sdb1 as 8:17, the partition's
        // directory lying inside the disk's. That nesting lets a partition number from the mount
        // table be traced to its disk.
        const std::string disk = m_sys + "/devices/pci0/" + name + "/block/" + name;
        const std::string part = disk + "/" + name + "1";
        Mkdirs(part);
        disk_test::WriteFileBytes(disk + "/dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
        // "0" marks the medium as fixed rather than removable.
        disk_test::WriteFileBytes(disk + "/removable", "0\n");
        disk_test::WriteFileBytes(part + "/dev", std::to_string(major) + ":" + std::to_string(minor + 1) + "\n");
        disk_test::WriteFileBytes(part + "/partition", "1\n");
        // One link for the disk and one for the partition, whose minor is one higher. symlink
        // fails if the link exists, so a device number can be added only once per tree.
        for (const auto& [target, number] : {std::make_pair(disk, minor), std::make_pair(part, minor + 1)}) {
            const std::string link = m_sys + "/dev/block/" + std::to_string(major) + ":" + std::to_string(number);
            ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        }
    }

    // Returns the path of a whole-image FAT volume without a partition table. The serial is passed
    // to mkfs.fat as hex digits. With sectors left at 0, FAT12 gets 8192 sectors (4 MiB) and the
    // other types 70000. EXPECT_EQ is used because an ASSERT cannot return from a function with a
    // result.
    std::string MakeFat(const std::string& name, const std::string& bits, const std::string& serial,
                        uint64_t sectors = 0, const std::string& extra = std::string())
    {
        const std::string image = MakeImage(name, sectors != 0 ? sectors : bits == "12" ? 8192 : 70000);
        EXPECT_EQ(RunCommand(kSbin + "mkfs.fat -F " + bits + " -i " + serial + " " + extra + " " + Quoted(image) +
                             " >/dev/null 2>&1")
                      .exitCode,
                  0);
        return image;
    }

    // Builds one line in the format of /proc/self/mountinfo, with the parent id fixed at 1.
    // Line(2, 8, 17, "/data", data) gives "2 1 8:17 / /data rw - vfat <data> rw". The source may
    // be an image path, which is how a letter comes to stand for a file. Spaces are not escaped
    // here.
    static std::string Line(unsigned id, unsigned major, unsigned minor, const std::string& mountPoint,
                            const std::string& source)
    {
        return std::to_string(id) + " 1 " + std::to_string(major) + ":" + std::to_string(minor) + " / " +
               mountPoint + " rw - vfat " + source + " rw\n";
    }

    // Replaces the whole table. Maps already scanned keep their old letters until something scans
    // again.
    void SetMountTable(const std::string& table)
    {
        disk_test::WriteFileBytes(m_folder + "mountinfo", table);
    }

    // A mount table of `count` fixed disks mounted at "/" and /m/NN, each
    // volume an image file; no boot sectors are read.
    void MountMany(unsigned count)
    {
        std::string table;
        for (unsigned i = 0; i < count; ++i) {
            // Names run sda, sdb and so on, and each disk takes 16 minors as SCSI disks do. For i
            // = 1 that is sdb at 8:16 with sdb1 at 8:17, mounted at /m/01. One letter per disk
            // limits count to 26.
            const std::string name = "sd" + std::string(1, char('a' + i));
            AddSysDisk(name, 8, i * 16);
            char mountPoint[16];
            std::snprintf(mountPoint, sizeof mountPoint, "/m/%02u", i);
            table += Line(i + 1, 8, i * 16 + 1, i == 0 ? "/" : mountPoint, "/dev/" + name + "1");
        }
        SetMountTable(table);
        // The sources are node names such as /dev/sda1, which may be absent or belong to the
        // machine running the test, so the scan must not open them.
        g_driveLetterHooks.mapSources.readVolumes = false;
    }

    console_test::CConsoleTestEnvironment m_console;
    std::string m_sys;
};

// ---- The serial map ------------------------------------------------------------------

TEST_F(CDriveLettersTest, TwoLettersWithTheSameSerial)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    AddSysDisk("sda", 8, 0);
    AddSysDisk("sdb", 8, 16);
    AddSysDisk("sdc", 8, 32);
    const std::string first = MakeFat("first.img", "16", "12345678");
    const std::string second = MakeFat("second.img", "32", "12345678");
    const std::string other = MakeFat("other.img", "12", "0BADCAFE");
    // The root volume is listed second but still gets C. The volume at /mnt/x becomes D and the
    // one at /mnt/y becomes E.
    SetMountTable(Line(1, 8, 17, "/mnt/x", second) + Line(2, 8, 1, "/", first) + Line(3, 8, 33, "/mnt/y", other));

    std::string letters;
    // Disk 0 sets no limit to one disk, and true asks for a fresh scan. Both C and D carry the
    // serial, so the count is 2 and the letters are joined before a single colon.
    EXPECT_EQ(g_volumeSerialMap.LettersOfDisk(0, true, 0x12345678, letters), 2);
    EXPECT_EQ(letters, "CD:");
    EXPECT_TRUE(g_volumeSerialMap.Scanned());
    // With false the pairs from the previous call are used again.
    EXPECT_EQ(g_volumeSerialMap.LettersOfDisk(0, false, 0x0BADCAFE, letters), 1);
    EXPECT_EQ(letters, "E:");
    // An unknown serial must also empty the string, which still holds "E:" from the call before.
    EXPECT_EQ(g_volumeSerialMap.LettersOfDisk(0, false, 0x11111111, letters), 0);
    EXPECT_EQ(letters, "");

    // For a physical disk only the letters on that disk count.
    g_driveLetterHooks.diskDevices = [](uint8_t code) {
        return code == 0x81 ? std::vector<uint64_t>{makedev(8, 16)} : std::vector<uint64_t>{};
    };
    EXPECT_EQ(g_volumeSerialMap.LettersOfDisk(0x81, false, 0x12345678, letters), 1);
    EXPECT_EQ(letters, "D:");
    // The hook returns no device for 0x80, so nothing matches although two letters have this
    // serial.
    EXPECT_EQ(g_volumeSerialMap.LettersOfDisk(0x80, false, 0x12345678, letters), 0);
}

TEST_F(CDriveLettersTest, ScanKeepsOnlyFixedAndRemovableLettersWithASerial)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    AddSysDisk("sda", 8, 0);
    // Both FAT images carry the same serial, so the pair that survives shows that the optical
    // drive was left out for its type and not for its serial.
    const std::string fat = MakeFat("fat.img", "16", "0000BEEF");
    // sr0 is optical; the network share has no boot sector.
    const std::string sr = m_sys + "/devices/pci0/sr0/block/sr0";
    Mkdirs(sr);
    disk_test::WriteFileBytes(sr + "/dev", "11:0\n");
    // The optical drive is mounted as a whole device, so its number links straight to the disk
    // directory with no partition below it.
    ASSERT_EQ(::symlink(sr.c_str(), (m_sys + "/dev/block/11:0").c_str()), 0);
    const std::string optical = MakeFat("cd.img", "12", "0000BEEF");
    // The network line is written out by hand because Line always puts vfat as the type.
    SetMountTable(Line(1, 8, 1, "/", fat) + Line(2, 11, 0, "/cd", optical) +
                  "3 1 0:60 / /net rw - nfs4 server:/x rw\n");
    g_volumeSerialMap.ScanLogicalDrives();
    ASSERT_EQ(g_volumeSerialMap.Pairs().size(), 1u);
    EXPECT_EQ(g_volumeSerialMap.Pairs()[0].letter, 'C');
    EXPECT_EQ(g_volumeSerialMap.Pairs()[0].serial, 0xBEEFu);
    // Scanned once: a new table is not read until a rescan is asked for.
    SetMountTable(std::string());
    g_volumeSerialMap.ScanLogicalDrives();
    EXPECT_EQ(g_volumeSerialMap.Pairs().size(), 1u);
    std::string letters;
    // Passing true forces the rescan, which reads the empty table and drops the pair that the call
    // above still kept.
    EXPECT_EQ(g_volumeSerialMap.LettersOfDisk(0, true, 0xBEEF, letters), 0);
}

// ---- The drive-letter list ----------------------------------------------------------

TEST_F(CDriveLettersTest, ListEntriesAreWrittenInTheirFormatAndFoundAgain)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    AddSysDisk("sda", 8, 0);
    AddSysDisk("sdb", 8, 16);
    const std::string root = MakeFat("root.img", "16", "0000C0C0", 0, "-n ROOT");
    const std::string data = MakeFat("data.img", "32", "DA7A0001", 0, "-n DATAVOL");
    // A label that would break the entry: '|' and '"' in the boot sector.
    disk_test::Sector boot = disk_test::ReadImageSector(data, 0);
    // 0x47 is where a FAT32 boot sector keeps its 11-byte label; FAT12 and FAT16 keep it at 0x2B.
    // The text fills all 11 bytes, padding included. In the list both separators must come out as
    // '_' and the padding must be gone: DA_TA_VOL.
    std::memcpy(boot.data() + 0x47, "DA|TA\"VOL  ", 11);
    disk_test::WriteImageSector(data, 0, boot);
    SetMountTable(Line(1, 8, 1, "/", root) + Line(2, 8, 17, "/data", data));
    // WriteDriveLetterEntry looks letters up in the scanned map, so the scan has to come after the
    // mount table is set.
    ASSERT_EQ(RescanDriveMap(), platform::CDriveMap::kScanOk);

    uint32_t serial = 0;
    std::string label, device;
    ASSERT_EQ(g_volumeSerialMap.WriteDriveLetterEntry('D', &serial, &label, &device),
              CVolumeSerialMap::kEntryWritten);
    EXPECT_EQ(serial, 0xDA7A0001u);
    EXPECT_EQ(device, data);
    // Asking for a serial also records the letter: the list read below has a line for C, though
    // WriteDriveLetterEntry is called only for D.
    EXPECT_EQ(GetVolumeSerialOfLetter('C'), 0xC0C0u);
    EXPECT_EQ(GetVolumeSerialOfLetter('D'), 0xDA7A0001u) << "the same key again replaces its line";

    const std::string list = m_console.Folder() + "ZTDRVLTR.LST";
    const std::string text = disk_test::ReadFileBytes(list);
    // Entries are keyed by the serial as eight hex digits, so 0xC0C0 becomes 0000C0C0. The value
    // holds letter, label, file system and device. D was written first and again last, yet it
    // stays on the first line, so a repeated key is replaced in place.
    EXPECT_EQ(text, "[ZTDRVLTR.LST]\r\nDA7A0001=\"D|DA_TA_VOL|FAT32|" + data + "\"\r\n0000C0C0=\"C|ROOT|FAT16|" +
                        root + "\"\r\n");

    // The letter recorded is handed out first at the next scan.
    const std::string edited = "[ZTDRVLTR.LST]\r\nDA7A0001=\"R|x|FAT32|" + data + "\"\r\n";
    disk_test::WriteFileBytes(list, edited);
    ASSERT_EQ(RescanDriveMap(), platform::CDriveMap::kScanOk);
    ASSERT_NE(g_driveMap.FindLetter('R'), nullptr);
    EXPECT_EQ(g_driveMap.FindLetter('R')->devicePath, data);
    EXPECT_EQ(g_driveMap.FindLetter('D'), nullptr);
    // No volume has Q. The output pointers may be null, here and in the failure test below.
    EXPECT_EQ(g_volumeSerialMap.WriteDriveLetterEntry('Q', nullptr, nullptr, nullptr),
              CVolumeSerialMap::kEntryNoLetter);
}

TEST_F(CDriveLettersTest, AListThatCannotBeWrittenIsReportedOnceAndCounted)
{
    MountMany(2);
    // The folder is never created, so the list cannot be opened for writing. The scan must still
    // succeed without it.
    const std::string folder = m_folder + "not-there/";
    g_driveLetterHooks.mapSources.workFolder = folder;
    ASSERT_EQ(RescanDriveMap(), platform::CDriveMap::kScanOk);
    // Tries C, D and C again. Each failure is counted, but the message appears once, whatever the
    // letter.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(g_volumeSerialMap.WriteDriveLetterEntry(i == 1 ? 'D' : 'C', nullptr, nullptr, nullptr),
                  CVolumeSerialMap::kEntryNotWritten);
    EXPECT_EQ(g_volumeSerialMap.FailedWrites(), 3u);
    const std::string message = Formatted(kMsgDriveLetterMapNotWritten, folder + "ZTDRVLTR.LST");
    EXPECT_EQ(CountPrinted(message, kAttrError), 1u);

    // A list that is a link is never followed.
    g_volumeSerialMap.Reset();
    disk_test::s_printed.clear();
    g_driveLetterHooks.mapSources.workFolder = m_folder;
    const std::string target = m_folder + "elsewhere";
    disk_test::WriteFileBytes(target, "keep");
    // The link sits where the list belongs and points to an existing, writable file. If it were
    // followed, "keep" would be overwritten.
    ASSERT_EQ(::symlink(target.c_str(), (m_folder + "ZTDRVLTR.LST").c_str()), 0);
    EXPECT_EQ(g_volumeSerialMap.WriteDriveLetterEntry('C', nullptr, nullptr, nullptr),
              CVolumeSerialMap::kEntryNotWritten);
    EXPECT_EQ(disk_test::ReadFileBytes(target), "keep");
    EXPECT_EQ(g_volumeSerialMap.FailedWrites(), 1u);
}

// ---- Letters --------------------------------------------------------------------------

TEST_F(CDriveLettersTest, FreeLetters)
{
    // Letters are handed out from C. Five volumes take C to G and leave H; 23 take C to Y and
    // leave Z; 24 use up the alphabet, which is reported as '*'.
    struct Case
    {
        unsigned mounted;
        char expected;
    } cases[] = {{0, 'C'}, {1, 'D'}, {5, 'H'}, {23, 'Z'}, {24, '*'}};
    for (const Case& item : cases) {
        SCOPED_TRACE(item.mounted);
        // Each round adds sda again, and its symlinks would fail on those of the round before, so
        // the tree is rebuilt.
        RunCommand("rm -rf " + Quoted(m_sys) + " && mkdir -p " + Quoted(m_sys + "/dev/block"));
        MountMany(item.mounted);
        // No rescan is requested between rounds, so the function has to read the new mount table
        // itself.
        EXPECT_EQ(FindFreeDriveLetter(), item.expected);
    }
}

TEST_F(CDriveLettersTest, PartitionsAreNeverMappedToLetters)
{
    MountMany(3);
    char letter = 'Q';
    // Q is free, as three volumes only take C to E, yet the request is answered as if it were
    // taken and the letter is left unchanged.
    EXPECT_EQ(MapPartitionToLetter(letter, 0, 1), kMapLetterTaken);
    EXPECT_EQ(letter, 'Q');
    EXPECT_EQ(MapPartitionsOfDisk(0), 0);
    EXPECT_EQ(FindFreeDriveLetter(), 'F') << "nothing was mapped";
}

TEST_F(CDriveLettersTest, VolumeQueriesNeverChangeTheVolume)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    AddSysDisk("sda", 8, 0);
    AddSysDisk("sdb", 8, 16);
    AddSysDisk("sdc", 8, 32);
    const std::string fat = MakeFat("fat.img", "12", "00000001");
    const std::string empty = m_folder + "empty.img";
    disk_test::WriteFileBytes(empty, "");
    // Three kinds of volume: a usable one, one whose image has no sectors, and one whose image was
    // never created. All three get letters, but CountVolumes counts only the first.
    SetMountTable(Line(1, 8, 1, "/", fat) + Line(2, 8, 17, "/e", empty) + Line(3, 8, 33, "/g", m_folder + "gone"));
    // Read before the scan, so the comparison at the end covers the scan as well as the queries.
    const std::string before = disk_test::ReadFileBytes(fat);
    ASSERT_EQ(RescanDriveMap(), platform::CDriveMap::kScanOk);
    EXPECT_EQ(CheckVolumeLetter('C'), kVolumeHasSectors);
    EXPECT_EQ(CheckVolumeLetter('D'), kVolumeUnusable) << "no sectors";
    EXPECT_EQ(CheckVolumeLetter('E'), kVolumeUnusable) << "the device is gone";
    EXPECT_EQ(CheckVolumeLetter('F'), kVolumeUnusable) << "no such letter";
    EXPECT_EQ(CountVolumes(), 1);
    EXPECT_TRUE(SameBytes(disk_test::ReadFileBytes(fat), before));
}

// ---- Boot-sector serials --------------------------------------------------------------

TEST_F(CDriveLettersTest, BootSerialIsReadAndWrittenAtTheFileSystemsOffset)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    ZT_REQUIRE_TOOL("fsck.fat");
    // FAT12 and FAT16 keep the serial at 0x27 of the boot sector, FAT32 at 0x43. A fixed offset
    // would fail for one of the groups.
    for (const char* bits : {"12", "16", "32"}) {
        SCOPED_TRACE(bits);
        const std::string image = MakeFat(std::string("serial") + bits + ".img", bits, "1234ABCD");
        platform::CDrive drive;
        ASSERT_EQ(drive.Open(image, true), platform::kDriveOk);
        const VolumeSectorRead readSector = MakeDriveSectorRead(drive, 0);
        const VolumeSectorWrite writeSector = MakeDriveSectorWrite(drive, 0);
        uint8_t buffer[512];
        uint32_t serial = 0;
        // The first argument selects writing. The serial is a result when reading and an input
        // when writing, and 1 means success.
        ASSERT_EQ(ReadWriteBootSerial(false, readSector, writeSector, buffer, serial), 1);
        EXPECT_EQ(serial, 0x1234ABCDu);
        serial = 0xCAFEF00D;
        ASSERT_EQ(ReadWriteBootSerial(true, readSector, writeSector, buffer, serial), 1);
        // Closed before other programs open the image, so they look at the finished file. blkid
        // prints the serial as two groups of four hex digits, high half first.
        drive.Close();
        EXPECT_EQ(RunCommand(kSbin + "blkid -p -o value -s UUID " + Quoted(image)).output, "CAFE-F00D\n");
        EXPECT_EQ(RunCommand(kSbin + "fsck.fat -n " + Quoted(image) + " >/dev/null 2>&1").exitCode, 0);
    }
}

TEST_F(CDriveLettersTest, BootSerialRefusesSectorsWithoutAFileSystem)
{
    const std::string image = MakeImage("blank.img", 64);
    disk_test::Sector sector{};
    // Only the start of a boot jump is present, without the signature or a file-system name. The
    // jump alone must not be enough for the sector to be accepted.
    sector[0] = 0xEB;
    sector[1] = 0x3C;
    disk_test::WriteImageSector(image, 0, sector);
    const std::string before = disk_test::ReadFileBytes(image);
    platform::CDrive drive;
    ASSERT_EQ(drive.Open(image, true), platform::kDriveOk);
    uint8_t buffer[512];
    uint32_t serial = 0x55555555;
    const VolumeSectorRead readSector = MakeDriveSectorRead(drive, 0);
    const VolumeSectorWrite writeSector = MakeDriveSectorWrite(drive, 0);
    EXPECT_EQ(ReadWriteBootSerial(false, readSector, writeSector, buffer, serial), 0);
    // Gives the write attempt the same bytes as the image's sector, so the refusal does not depend
    // on what the read left in the buffer.
    std::memcpy(buffer, sector.data(), 512);
    EXPECT_EQ(ReadWriteBootSerial(true, readSector, writeSector, buffer, serial), 0);
    drive.Close();
    EXPECT_TRUE(SameBytes(disk_test::ReadFileBytes(image), before)) << "the jump stays as it was";

    // Sector callbacks report failure with a nonzero value, the reverse of ReadWriteBootSerial,
    // where 0 means that nothing was done.
    const VolumeSectorRead failing = [](uint64_t, uint8_t*) { return 1; };
    EXPECT_EQ(ReadWriteBootSerial(false, failing, writeSector, buffer, serial), 0);
}

// ---- GUID tables -------------------------------------------------------------------------

TEST_F(CDriveLettersTest, GuidTablesAreDetected)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string gpt = MakeImage("gpt.img", 8192);
    Partition(gpt, "label: gpt\nstart=2048, size=4096\n");
    const std::string mbr = MakeImage("mbr.img", 8192);
    Partition(mbr, "label: dos\nstart=2048, size=4096, type=c\n");
    const std::string efi = MakeImage("efi.img", 8192);
    Partition(efi, "label: dos\nstart=2048, size=4096, type=ef\n");
    // A GUID table whose protective MBR was wiped.
    const std::string wiped = MakeImage("wiped.img", 8192);
    Partition(wiped, "label: gpt\nstart=2048, size=4096\n");
    // Clears sector 0 only. The GUID header in sector 1 remains, and that must be enough to detect
    // the table.
    disk_test::WriteImageSector(wiped, 0, disk_test::Sector{});

    // The return value and the kind are separate answers. A DOS table with an EFI system partition
    // (type ef) is not a GUID table, yet it still sets its own kind.
    const struct
    {
        std::string image;
        bool gpt;
        int kind;
    } cases[] = {{gpt, true, kGptProtective}, {mbr, false, kGptNone}, {efi, false, kGptEfiSystem},
                 {wiped, true, kGptProtective}};
    for (const auto& item : cases) {
        SCOPED_TRACE(item.image);
        platform::CDrive drive;
        ASSERT_EQ(drive.Open(item.image, false), platform::kDriveOk);
        // Starts at a value that no row expects, so a call that forgets to set the kind is
        // noticed.
        int kind = -1;
        EXPECT_EQ(DetectGptDisk(MakeDriveSectorRead(drive, 0), kind), item.gpt);
        EXPECT_EQ(kind, item.kind);
    }
    int kind = -1;
    // When no sector can be read the answer is no, and the kind is still set.
    EXPECT_FALSE(DetectGptDisk([](uint64_t, uint8_t*) { return 1; }, kind));
    EXPECT_EQ(kind, kGptNone);
}

// ---- Checks and conversions ------------------------------------------------------------

TEST_F(CDriveLettersTest, ChkdskRunsFsckReadOnlyOnTheLettersDevice)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    AddSysDisk("sda", 8, 0);
    const std::string fat = MakeFat("fat.img", "12", "00000002");
    SetMountTable(Line(1, 8, 1, "/", fat));
    ASSERT_EQ(RescanDriveMap(), platform::CDriveMap::kScanOk);
    std::vector<std::vector<std::string>> calls;
    // Stands in for starting a program: it records the argument list and returns fixed output with
    // result 4. The checker's 4 is printed, while RunChkdsk itself returns 1.
    g_driveLetterHooks.runProgram = [&calls](const std::vector<std::string>& argv, std::string& output) {
        calls.push_back(argv);
        output = "checked\n";
        return 4;
    };
    EXPECT_EQ(RunChkdsk("C"), 1);
    ASSERT_EQ(calls.size(), 1u);
    // Exactly three arguments: the checker, -n for a check without changes, and the device path as
    // one piece.
    ASSERT_EQ(calls[0].size(), 3u);
    EXPECT_NE(calls[0][0].find("fsck"), std::string::npos);
    EXPECT_EQ(calls[0][1], "-n");
    EXPECT_EQ(calls[0][2], fat);
    EXPECT_TRUE(PrintedSomething(Formatted(kMsgCheckingVolume, std::string("C"))));
    EXPECT_TRUE(PrintedSomething(Formatted(kMsgContinueAfterCheck)));
    EXPECT_EQ(CountPrinted("checked\n"), 1u);
    EXPECT_EQ(CountPrinted("4 "), 1u) << "the checker's result";

    // A letter without a volume starts nothing.
    calls.clear();
    // The result is 1 here too, so callers cannot tell from it whether a check ran. Only the empty
    // call list shows that nothing was started.
    EXPECT_EQ(RunChkdsk("Q"), 1);
    EXPECT_TRUE(calls.empty());
}

TEST_F(CDriveLettersTest, ChkdskStartsTheRealCheckerWithoutAShell)
{
    ZT_REQUIRE_TOOL("fsck.fat");
    ZT_REQUIRE_TOOL("mkfs.fat");
    AddSysDisk("sda", 8, 0);
    // A name a shell would take apart.
    const std::string fat = MakeFat("a b;touch x.img", "12", "00000003");
    // mountinfo writes a space as \040, because spaces separate its fields. Line does not do this,
    // so the entry is built here. The scan has to decode it again, which the devicePath assertion
    // confirms before the checker runs.
    disk_test::WriteFileBytes(m_folder + "mountinfo",
                              "1 1 8:1 / / rw - vfat " + [&] {
                                  std::string escaped;
                                  for (char c : fat)
                                      escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
                                  return escaped;
                              }() + " rw\n");
    ASSERT_EQ(RescanDriveMap(), platform::CDriveMap::kScanOk);
    ASSERT_NE(g_driveMap.FindLetter('C'), nullptr);
    ASSERT_EQ(g_driveMap.FindLetter('C')->devicePath, fat);
    const std::string before = disk_test::ReadFileBytes(fat);
    // runProgram keeps its default in this test, so a real fsck.fat is started.
    EXPECT_EQ(RunChkdsk("C"), 1);
    EXPECT_EQ(CountPrinted("0 "), 1u) << "fsck -n found the volume clean";
    EXPECT_TRUE(PrintedSomething("fsck.fat")) << "the checker's output is shown";
    // Had a shell split the name at the semicolon, touch would have created x.img. Both the test
    // folder and the current directory are looked at.
    EXPECT_NE(::access((m_folder + "x.img").c_str(), F_OK), 0);
    EXPECT_NE(::access("x.img", F_OK), 0);
    EXPECT_TRUE(SameBytes(disk_test::ReadFileBytes(fat), before));
}

TEST_F(CDriveLettersTest, ConversionToNtfsIsRefused)
{
    // No volume is mounted in this test, so the refusal does not depend on the letter existing.
    EXPECT_EQ(RunConvertToNtfs("D"), 1);
    EXPECT_EQ(CountPrinted(Formatted(kMsgNtfsConversionRefused, std::string("D")), kAttrError), 1u);
}

// ---- The refresh after a layout change --------------------------------------------------

TEST_F(CDriveLettersTest, RefreshTellsTheStateAndRescansTheMap)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string image = MakeImage("disk.img", 8192);
    Partition(image, "label: dos\nstart=2048, size=4096, type=c\n");
    // Without a drive, or with one that was never opened, the refresh returns 0.
    EXPECT_EQ(RefreshDiskAfterLayoutChange(1, nullptr, '0'), 0);
    platform::CDrive closed;
    EXPECT_EQ(RefreshDiskAfterLayoutChange(1, &closed, '0'), 0);

    platform::CDrive drive;
    ASSERT_EQ(drive.Open(image, true), platform::kDriveOk);
    MountMany(2);
    // State 1 turns into 2 once the refresh is done, while the 3 set further down must stay 3.
    g_diskRun.layoutChangeState = 1;
    EXPECT_EQ(RefreshDiskAfterLayoutChange(1, &drive, '0'), 1);
    EXPECT_EQ(g_diskRun.layoutChangeState, 2) << "no loop device reads the image: nobody needs telling";
    // Nothing in this test asked for a scan, so finding D shows that the refresh rescanned the
    // map.
    EXPECT_NE(g_driveMap.FindLetter('D'), nullptr);

    g_diskRun.layoutChangeState = 3;
    EXPECT_EQ(RefreshDiskAfterLayoutChange(0, &drive, '0'), 1);
    EXPECT_EQ(g_diskRun.layoutChangeState, 3);

    // No volume at all.
    SetMountTable(std::string());
    g_diskRun.layoutChangeState = 1;
    EXPECT_EQ(RefreshDiskAfterLayoutChange(1, &drive, '0'), 0xFF);
    EXPECT_TRUE(PrintedSomething("No volumes found!"));
}

TEST_F(CDriveLettersTest, RefreshMakesALoopDeviceReadTheNewLayout)
{
    ZT_REQUIRE_TOOL("losetup");
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string image = MakeImage("loop.img", 16384);
    Partition(image, "label: dos\nstart=2048, size=4096, type=c\n");
    const disk_test::CLoopDevice loop(image);
    if (loop.node.empty())
        GTEST_SKIP() << "no loop device can be attached here (needs root)";
    const std::string& name = loop.name;
    // Waits until pending device events are handled, so the first layout's partitions have had
    // time to appear before they are looked for.
    RunCommand(kSbin + "udevadm settle 2>/dev/null");
    if (!disk_test::KernelListsLoopPartition(loop.node))
        GTEST_SKIP() << "the kernel lists no partitions of loop devices here";

    // The file changes, but the kernel still holds the old layout: p1 with 4096 sectors and no p2.
    // The new one shrinks p1 to 2048 and adds p2 at 6144, so both values checked below can come
    // only from a re-read.
    Partition(image, "label: dos\nstart=2048, size=2048, type=c\nstart=6144, size=4096, type=83\n", "--no-reread");
    // Drops the fixture's paths, since the loop device exists only in the machine's real sysfs.
    g_driveLetterHooks = DriveLetterHooks();
    // Creating a device node takes real time, so each wait sleeps 100 ms, whatever length was
    // asked for.
    g_driveLetterHooks.sleepMs = [](uint32_t) { ::usleep(100000); };
    platform::CDrive drive;
    // Opens the image and not the loop device, so the refresh has to find out for itself which
    // loop device reads this file.
    ASSERT_EQ(drive.Open(image, true), platform::kDriveOk);
    g_diskRun.layoutChangeState = 1;
    EXPECT_EQ(RefreshDiskAfterLayoutChange(0, &drive, '0'), 1);
    EXPECT_EQ(g_diskRun.layoutChangeState, 2);
    EXPECT_EQ(disk_test::ReadFileBytes("/sys/block/" + name + "/" + name + "p1/size"), "2048\n");
    EXPECT_EQ(disk_test::ReadFileBytes("/sys/block/" + name + "/" + name + "p2/start"), "6144\n");
    struct stat st;
    EXPECT_EQ(::stat(("/dev/" + name + "p2").c_str(), &st), 0) << "the node was waited for";
}

// ---- Marking a FAT drive -------------------------------------------------------------------

class CTovaDriveTest : public CDriveLettersTest
{
protected:
    // Counted in sectors. mtools and blkid want bytes, so they are given 2048 * 512 = 1048576.
    static constexpr uint64_t kStart = 2048;

    // A disk image with one partition at sector 2048 formatted by mkfs.fat.
    std::string MakeFatDisk(const std::string& bits, uint64_t partitionSectors, const std::string& extra)
    {
        const std::string image = MakeImage("disk" + bits + ".img", kStart + partitionSectors + 2048);
        Partition(image, "label: dos\nstart=2048, size=" + std::to_string(partitionSectors) + ", type=c\n");
        // The units differ: --offset counts sectors, while the size argument counts 1 KiB blocks.
        // A partition of 8192 sectors is therefore passed as 4096.
        EXPECT_EQ(RunCommand(kSbin + "mkfs.fat -F " + bits + " " + extra + " --offset 2048 " + Quoted(image) + " " +
                             std::to_string(partitionSectors / 2) + " >/dev/null 2>&1")
                      .exitCode,
                  0);
        m_sectors = partitionSectors;
        return image;
    }

    // mtools takes the byte offset of a volume inside an image after "@@".
    std::string At(const std::string& image) const { return Quoted(image) + "@@" + std::to_string(kStart * 512); }

    void CopyIn(const std::string& image, const std::string& name)
    {
        const std::string file = m_folder + "in_" + name;
        // The 700 extra characters push each file past one sector: FIRST.TXT has 12 + 9 + 700 =
        // 721 bytes. With one-sector clusters it needs a chain of two.
        disk_test::WriteFileBytes(file, "contents of " + name + std::string(700, 'x'));
        ASSERT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + At(image) + " " + Quoted(file) + " " +
                             Quoted("::" + name) + " 2>&1")
                      .exitCode,
                  0)
            << name;
    }

    int Mark(const std::string& image)
    {
        platform::CDrive drive;
        EXPECT_EQ(drive.Open(image, true), platform::kDriveOk);
        // The accessors are shifted by kStart, so sector 0 is the partition's boot sector for the
        // code under test, and m_sectors gives them the partition's length.
        return WriteTovaMarks(MakeDriveSectorRead(drive, kStart, m_sectors),
                              MakeDriveSectorWrite(drive, kStart, m_sectors), m_sectors);
    }

    // fsck.fat -n on the partition copied out.
    int CheckPartition(const std::string& image, std::string* report = nullptr)
    {
        // fsck.fat expects a volume that starts at the beginning of its file, so the partition is
        // copied out first. Each call overwrites the same copy and leaves the image alone.
        const std::string part = m_folder + "part.img";
        RunCommand("dd if=" + Quoted(image) + " of=" + Quoted(part) + " bs=512 skip=" + std::to_string(kStart) +
                   " count=" + std::to_string(m_sectors) + " status=none");
        const disk_test::CommandResult result = RunCommand(kSbin + "fsck.fat -n " + Quoted(part) + " 2>&1");
        if (report != nullptr)
            *report = result.output;
        return result.exitCode;
    }

    void ExpectMarked(const std::string& image, const std::vector<std::string>& files)
    {
        std::string report;
        EXPECT_EQ(CheckPartition(image, &report), 0) << report;
        // FAT32 stores a count of free clusters. This text in the report would mean that a cluster
        // was taken without correcting the count.
        EXPECT_EQ(report.find("Free cluster summary"), std::string::npos) << report;
        const std::string listing =
            RunCommand("MTOOLS_SKIP_CHECK=1 mdir -i " + At(image) + " :: 2>&1").output;
        EXPECT_NE(listing.find("ZantExt"), std::string::npos) << listing;
        EXPECT_NE(listing.find("<DIR>"), std::string::npos) << listing;
        // A plain text search in the listing. mdir prints the short name and its extension in
        // separate columns, so callers pass "FIRST" and not "FIRST.TXT".
        for (const std::string& name : files)
            EXPECT_NE(listing.find(name), std::string::npos) << name << "\n" << listing;
        const std::string folder =
            RunCommand("MTOOLS_SKIP_CHECK=1 mdir -a -i " + At(image) + " ::ZantExt 2>&1").output;
        EXPECT_NE(folder.find("ZantExt"), std::string::npos) << folder;
        // Reads the label through a second, independent program; blkid's -O takes the offset in
        // bytes.
        EXPECT_EQ(RunCommand(kSbin + "blkid -p -O " + std::to_string(kStart * 512) + " -o value -s LABEL " +
                             Quoted(image))
                      .output,
                  "ZANTDRV\n");
    }

    uint64_t m_sectors = 0;
};

TEST_F(CTovaDriveTest, LabelAndFolderOnEveryFatType)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    ZT_REQUIRE_TOOL("fsck.fat");
    ZT_REQUIRE_TOOL("mdir");
    ZT_REQUIRE_TOOL("blkid");
    // FAT12 and FAT32 start with a label to replace, FAT16 without one. FAT16 also has three
    // reserved sectors, so the FAT's position must be read from the boot sector. 80000 one-sector
    // clusters, less the tables, stay above the 65525 that FAT32 needs.
    const struct
    {
        const char* bits;
        uint64_t sectors;
        const char* extra;
    } cases[] = {{"12", 8192, "-n OLDNAME"}, {"16", 70000, "-s 4 -R 3"}, {"32", 80000, "-s 1 -n OLDNAME"}};
    for (const auto& item : cases) {
        SCOPED_TRACE(item.bits);
        const std::string image = MakeFatDisk(item.bits, item.sectors, item.extra);
        CopyIn(image, "FIRST.TXT");
        // A name in lower case with a space needs long-name entries, so the root holds more than
        // plain short entries when it is searched.
        CopyIn(image, "second file.txt");
        // Proves the volume sound beforehand, so any later complaint comes from the marking.
        ASSERT_EQ(CheckPartition(image), 0);
        const std::string content = RunCommand("MTOOLS_SKIP_CHECK=1 mtype -i " + At(image) + " ::FIRST.TXT").output;

        EXPECT_EQ(Mark(image), kTovaPrepared);
        ExpectMarked(image, {"FIRST", "second file.txt"});
        EXPECT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 mtype -i " + At(image) + " ::FIRST.TXT").output, content);
        // A second run finds the folder and only sets the label again.
        const std::string once = disk_test::ReadFileBytes(image);
        EXPECT_EQ(Mark(image), kTovaPrepared);
        ExpectMarked(image, {"FIRST"});
        EXPECT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 mdir -i " + At(image) + " :: | grep -c ZantExt").output, "1\n");
        const std::string twice = disk_test::ReadFileBytes(image);
        EXPECT_EQ(once.size(), twice.size());
        size_t differing = 0;
        // Counts the bytes changed by the second run. A second folder or a newly taken cluster
        // would touch more than the 8 allowed.
        for (size_t i = 0; i < once.size(); ++i)
            differing += once[i] != twice[i];
        EXPECT_LE(differing, 8u) << "only the label entry's time may change";
    }
}

TEST_F(CTovaDriveTest, AFullFat32RootGrowsByACluster)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    ZT_REQUIRE_TOOL("fsck.fat");
    ZT_REQUIRE_TOOL("mdir");
    // One sector per cluster: the root holds 16 entries, of which mkfs.fat's
    // label takes one.
    const std::string image = MakeFatDisk("32", 80000, "-s 1 -n FULLROOT");
    std::vector<std::string> names;
    // Fifteen short upper-case names take one 32-byte entry each. With the label that makes 16 *
    // 32 = 512 bytes, exactly the root's single sector.
    for (int i = 0; i < 15; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%02d.BIN", i);
        names.push_back(name);
        CopyIn(image, name);
    }
    ASSERT_EQ(CheckPartition(image), 0);
    // The root's FAT entry: the end of its chain before, a link after.
    const disk_test::Sector boot = disk_test::ReadImageSector(image, kStart);
    // The root's first cluster is a little-endian 32-bit number at 0x2C. The top byte is widened
    // before its shift so that it cannot overflow a signed int.
    const uint32_t rootCluster = boot[0x2C] | boot[0x2D] << 8 | boot[0x2E] << 16 | uint32_t(boot[0x2F]) << 24;
    // The FAT follows the reserved sectors, whose count is the 16-bit number at 0x0E.
    const uint64_t fatStart = kStart + (boot[0x0E] | boot[0x0F] << 8);
    // Reads the image again on each call, so it sees the state before and after Mark. Entries are
    // four bytes, 128 to a sector: root cluster 2 is at byte 8 of the first FAT sector. The top
    // four bits are reserved and masked off.
    auto rootLink = [&]() {
        const disk_test::Sector fat = disk_test::ReadImageSector(image, fatStart + rootCluster * 4 / 512);
        const uint8_t* entry = fat.data() + rootCluster * 4 % 512;
        return (entry[0] | entry[1] << 8 | entry[2] << 16 | uint32_t(entry[3]) << 24) & 0x0FFFFFFFu;
    };
    // Values from 0x0FFFFFF8 end a chain, so the root has just one cluster at this point.
    ASSERT_GE(rootLink(), 0x0FFFFFF8u);
    EXPECT_EQ(Mark(image), kTovaPrepared);
    EXPECT_LT(rootLink(), 0x0FFFFFF8u) << "the root grew";
    // Clusters are numbered from 2, so 0 or 1 would not be a usable link.
    EXPECT_GE(rootLink(), 2u);
    std::vector<std::string> stems;
    for (const std::string& name : names)
        stems.push_back(name.substr(0, 3));
    ExpectMarked(image, stems);
}

TEST_F(CTovaDriveTest, AFullFat16RootIsRefusedAndNothingIsWritten)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    ZT_REQUIRE_TOOL("mcopy");
    // A FAT16 root has a fixed size, here 16 entries, and cannot grow as a FAT32 root does. The
    // label and 15 files fill it.
    const std::string image = MakeFatDisk("16", 40000, "-s 1 -r 16 -n FULL16");
    for (int i = 0; i < 15; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "G%02d.BIN", i);
        CopyIn(image, name);
    }
    const std::string before = disk_test::ReadFileBytes(image);
    EXPECT_EQ(Mark(image), kTovaNoRoom);
    // Even the label must be unchanged, so the lack of room has to be noticed before the first
    // write.
    EXPECT_TRUE(SameBytes(disk_test::ReadFileBytes(image), before));
}

TEST_F(CTovaDriveTest, AFileNamedLikeTheFolderIsLeftAlone)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    ZT_REQUIRE_TOOL("mcopy");
    const std::string image = MakeFatDisk("12", 8192, "");
    // FAT names ignore case, so this file occupies the folder's name. The image must stay the same
    // byte for byte, label included.
    CopyIn(image, "ZANTEXT");
    const std::string before = disk_test::ReadFileBytes(image);
    EXPECT_EQ(Mark(image), kTovaNameTaken);
    EXPECT_TRUE(SameBytes(disk_test::ReadFileBytes(image), before));
}

TEST_F(CTovaDriveTest, OtherFileSystemsAndFailingSectorsAreRefused)
{
    const std::string image = MakeImage("zero.img", 8192);
    // Set by hand because MakeFatDisk was not called. Sectors 2048 to 6143 lie within the image's
    // 8192.
    m_sectors = 4096;
    EXPECT_EQ(Mark(image), kTovaNoFat);

    ZT_REQUIRE_TOOL("mkfs.fat");
    const std::string fat = MakeFatDisk("12", 8192, "");
    platform::CDrive drive;
    ASSERT_EQ(drive.Open(fat, true), platform::kDriveOk);
    platform::CFaultInjectingDrive faulty(drive);
    // The root folder's sector of this layout cannot be written.
    const disk_test::Sector boot = disk_test::ReadImageSector(fat, kStart);
    // On FAT12 the root follows the reserved sectors and all FAT copies. With 1 reserved sector
    // and 2 FATs of 12 sectors it would be 2048 + 1 + 2 * 12 = 2073.
    const uint64_t rootSector = kStart + (boot[0x0E] | boot[0x0F] << 8) + uint64_t(boot[0x10]) *
                                                                             (boot[0x16] | boot[0x17] << 8);
    faulty.FailWriteOf(rootSector);
    EXPECT_EQ(WriteTovaMarks(MakeDriveSectorRead(faulty, kStart, m_sectors),
                             MakeDriveSectorWrite(faulty, kStart, m_sectors), m_sectors),
              kTovaIoFailed);
    drive.Close();
    // Exit code 1 means that fsck.fat found errors it can repair.
    EXPECT_EQ(CheckPartition(fat), 1) << "at most a lost cluster, which fsck.fat reports";
}

TEST_F(CTovaDriveTest, PrepareShowsTheResultBoxes)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    const std::string image = MakeFatDisk("16", 70000, "");
    std::vector<std::vector<std::string>> calls;
    // Keeps the preparation from starting a real program and reports success, so the test can
    // check the one call and that its last argument is the image.
    g_driveLetterHooks.runProgram = [&calls](const std::vector<std::string>& argv, std::string& output) {
        calls.push_back(argv);
        output.clear();
        return 0;
    };
    platform::CDrive drive;
    ASSERT_EQ(drive.Open(image, true), platform::kDriveOk);
    // Nonzero means success, unlike WriteTovaMarks, which returns one of several result codes.
    EXPECT_NE(PrepareTovaDrive('G', image, MakeDriveSectorRead(drive, kStart, m_sectors),
                               MakeDriveSectorWrite(drive, kStart, m_sectors), m_sectors),
              0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].back(), image);
    EXPECT_NE(LastMessageBoxTitle().find(Formatted(kMsgFat32FormatDone)), std::string::npos);
    std::string ready = Formatted(kMsgTovaDriveReady, 'G');
    // The box's text is kept without markup, so the expected message is stripped in the same way
    // before comparing.
    StripMarkup(ready);
    EXPECT_EQ(LastMessageBoxText(), ready);

    const std::string zero = MakeImage("zero.img", 8192);
    platform::CDrive blank;
    ASSERT_EQ(blank.Open(zero, true), platform::kDriveOk);
    // The accessors start at sector 0 and cover the whole image, which holds no FAT. The label
    // cannot be set, so the result is 0 and the box explains why.
    EXPECT_EQ(PrepareTovaDrive('H', std::string(), MakeDriveSectorRead(blank, 0), MakeDriveSectorWrite(blank, 0), 8192),
              0);
    EXPECT_NE(LastMessageBoxTitle().find(Formatted(kMsgFat32FormatIncomplete)), std::string::npos);
    std::string error = Formatted(kMsgLabelNotSet);
    StripMarkup(error);
    EXPECT_EQ(LastMessageBoxText(), error);
}

}  // namespace
