// The boot-sector adjustment of copied partitions, the new serials, the
// target tables of a clone and the checks that protect a target, on file
// systems and layouts made by the real tools (mkfs.fat, mkntfs, sfdisk) and
// checked by them (fsck.fat, ntfsfix, blkid, file, sfdisk).
#include "engine/imaging/partition_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/imaging/partition_resize.h"
#include "engine/shell/message_box.h"
#include "engine/shell/run_settings.h"
#include "tests/imaging/imaging_test_fixture.h"

namespace {

using disk_test::CommandResult;
using disk_test::Quoted;
using disk_test::ReadImageSector;
using disk_test::RunCommand;
using disk_test::Sector;
using disk_test::WriteImageSector;

// Sectors in one cylinder with 255 heads and 63 sectors per track, 255 x 63 = 16065. The clone
// tests pass the same geometry to BuildCloneTables.
constexpr uint64_t kCylinder = 16065;

// Reads four bytes with the lowest first, so the result depends neither on the byte order of the
// machine nor on alignment; the serial at 0x27 is an odd offset. The casts come before the shifts
// because a byte moved up by 24 as a signed int could reach the sign bit.
uint32_t Le32(const Sector& s, std::size_t offset)
{
    return uint32_t(s[offset]) | uint32_t(s[offset + 1]) << 8 | uint32_t(s[offset + 2]) << 16 |
           uint32_t(s[offset + 3]) << 24;
}

// The low half comes first, as in the NTFS boot sector fields read with it.
uint64_t Le64(const Sector& s, std::size_t offset)
{
    return uint64_t(Le32(s, offset)) | uint64_t(Le32(s, offset + 4)) << 32;
}

// Two bytes fit into an int, so no cast is needed before the shift.
uint16_t Le16(const Sector& s, std::size_t offset)
{
    return static_cast<uint16_t>(s[offset] | s[offset + 1] << 8);
}

// Adds the system folders to PATH, since mkfs and sfdisk often live there and an ordinary user may
// not have them. Error output is merged into the result, so tests can search and print everything
// a tool said.
CommandResult Tool(const std::string& command)
{
    return RunCommand("PATH=$PATH:/sbin:/usr/sbin; " + command + " 2>&1");
}

// Copies `count` sectors from `from` at `skip` to `to` at `seek` (sparse).
void Dd(const std::string& from, uint64_t skip, const std::string& to, uint64_t seek, uint64_t count)
{
    // The notrunc option keeps what lies behind the copied range. With sparse, blocks of zeros are
    // skipped rather than written, so the destination range must read as zeros beforehand or old
    // data would show through. The callers use new files or untouched ranges for this reason.
    const CommandResult result =
        Tool("dd if=" + Quoted(from) + " of=" + Quoted(to) + " bs=512 skip=" + std::to_string(skip) +
             " seek=" + std::to_string(seek) + " count=" + std::to_string(count) +
             " conv=notrunc,sparse status=none");
    ASSERT_EQ(result.exitCode, 0) << result.output;
}

class CPartitionCopyTest : public imaging_test::CImagingTest
{
protected:
    // A file system of `kind` ("fat16", "fat32", "ntfs") of `sectors`
    // sectors in a file of its own, made by the real tools, with a file in
    // the FAT ones. False when the tool is missing.
    bool MakeVolume(const std::string& kind, const std::string& path, uint64_t sectors, uint64_t hidden)
    {
        // MakeImage wants a name inside the test folder, so the folder is cut off the front. The
        // path passed in must therefore begin with m_folder.
        MakeImage(path.substr(m_folder.size()), sectors);
        CommandResult made;
        if (kind == "ntfs") {
            // A missing mkntfs is no failure; the caller decides whether to skip or end the test.
            // The FAT branch makes no such check.
            if (!disk_test::HaveTool("mkntfs"))
                return false;
            // The -p, -H and -S options supply the hidden sectors and the geometry, which mkntfs
            // cannot learn from an ordinary file. The others allow it to work on such a file,
            // format quickly and keep quiet.
            made = Tool("mkntfs -F -Q -q -p " + std::to_string(hidden) + " -H 255 -S 63 " + Quoted(path));
        } else {
            const std::string bits = kind == "fat32" ? "32" : "16";
            // One sector per cluster gives a volume of 140000 sectors enough clusters for FAT32,
            // which needs at least 65525. The last argument counts blocks of 1024 bytes, hence
            // half the number of sectors.
            made = Tool("mkfs.fat -F " + bits + (kind == "fat32" ? " -s 1" : "") + " -h " +
                        std::to_string(hidden) + " " + Quoted(path) + " " + std::to_string(sectors / 2));
            // Checked here as well, because the result of mcopy replaces `made` two lines further
            // down.
            EXPECT_EQ(made.exitCode, 0) << made.output;
            disk_test::WriteFileBytes(m_folder + "hello.txt", "hello from the source volume\n");
            made = Tool("mcopy -i " + Quoted(path) + " " + Quoted(m_folder + "hello.txt") + " ::/HELLO.TXT");
        }
        EXPECT_EQ(made.exitCode, 0) << made.output;
        return made.exitCode == 0;
    }

    // Writes the adjustment's sectors into `disk` at `start`.
    static void WriteSectors(const std::string& disk, uint64_t start,
                             const std::vector<PartitionSectorWrite>& writes)
    {
        // relativeLba counts from the start of the partition, so `start` turns it into a position
        // on the disk. With start 0 the same writes go into a volume that has a file of its own.
        for (const PartitionSectorWrite& write : writes) {
            Sector sector;
            std::memcpy(sector.data(), write.sector.data(), sector.size());
            WriteImageSector(disk, start + write.relativeLba, sector);
        }
    }

    // The file system check of the partition cut out of `disk`.
    CommandResult CheckVolume(const std::string& kind, const std::string& disk, uint64_t start, uint64_t length)
    {
        // Cuts the partition out first, because the checkers expect a volume to begin at the start
        // of the file.
        const std::string cut = m_folder + "cut.img";
        // The old file has to go: the sparse copy skips zero blocks, and data from an earlier cut
        // would remain in those places.
        RunCommand("rm -f " + Quoted(cut));
        Dd(disk, start, cut, 0, length);
        // Gives the file exactly `length` sectors even if the copy ended in skipped zeros. The
        // NTFS check needs this, since the alternate boot sector is looked for at the end of the
        // volume.
        Tool("truncate -s " + std::to_string(length * 512) + " " + Quoted(cut));
        if (kind == "ntfs")
            return Tool("ntfsfix -n " + Quoted(cut));
        CommandResult checked = Tool("fsck.fat -n " + Quoted(cut));
        // The file is read back only from a volume that passed, which shows that its contents came
        // along and not just a consistent structure. The -n option keeps the check from repairing
        // anything.
        if (checked.exitCode == 0) {
            const CommandResult typed = Tool("mtype -i " + Quoted(cut) + " ::/HELLO.TXT");
            EXPECT_EQ(typed.output, "hello from the source volume\n");
        }
        return checked;
    }
};

// ---- boot-sector adjustment on real file systems ---------------------------------

struct AdjustCase
{
    const char* kind;
    uint64_t sectors;     // the source volume
    uint64_t newLength;   // the request (0 = keep)
    bool sizeChanges;     // the size field takes the new length
};

class CBootAdjustTest : public CPartitionCopyTest, public ::testing::WithParamInterface<AdjustCase>
{
};

// Copies a volume to another disk, adjusts its boot sector and lets the real tools judge the
// outcome. After that the sector is compared byte by byte with its state before the adjustment, so
// a stray change elsewhere in it is noticed too.
TEST_P(CBootAdjustTest, CopiedVolumeIsCleanAtItsNewPlace)
{
    const AdjustCase& c = GetParam();
    ZT_REQUIRE_TOOL("fsck.fat");
    const uint64_t sourceStart = 2048;
    // Sector 48258, in the fourth cylinder behind one track. It differs from the source's 2048, so
    // a hidden sector count that was not updated would be noticed.
    const uint64_t targetStart = 3 * kCylinder + 63;
    // The space the partition takes on the target: the requested length, or the volume's own size
    // when the request is 0.
    const uint64_t room = c.newLength != 0 ? c.newLength : c.sectors;
    const std::string volume = m_folder + "volume.img";
    if (!MakeVolume(c.kind, volume, c.sectors, sourceStart))
        GTEST_SKIP() << "no tool for " << c.kind;
    if (std::string(c.kind) == "ntfs")
        ZT_REQUIRE_TOOL("ntfsfix");
    // The source disk holds the volume at 2048; the copy goes to another
    // place of a second disk (the partition there may be larger).
    const std::string source = MakeImage("source.img", sourceStart + c.sectors + 100);
    Dd(volume, 0, source, sourceStart, c.sectors);
    const std::string target = MakeImage("target.img", targetStart + room + 100);
    Dd(source, sourceStart, target, targetStart, c.sectors);
    // Read after the copy and before the adjustment, this is the reference for all later
    // comparisons.
    const Sector before = ReadImageSector(target, targetStart);

    // AskBootSectorAdjust works on the caller's buffer, so it gets a copy and `before` stays
    // untouched.
    Sector boot = before;
    BootAdjustRequest request;
    request.newStart = targetStart;
    request.newLength = c.newLength;
    // 240 heads and 62 sectors are not the 255 and 63 given to mkntfs, so finding them later
    // proves that they were written.
    request.setGeometry = true;
    request.heads = 240;
    request.sectorsPerTrack = 62;
    uint8_t newSerial = 2;  // do not ask, no new serial
    std::vector<PartitionSectorWrite> writes;
    ASSERT_EQ(AskBootSectorAdjust(boot.data(), request, false, 0, newSerial, &writes), kAdjustDone);
    // The adjustment only returns the sectors to write; nothing reaches the disk until the caller
    // writes them, relative to the partition's start.
    WriteSectors(target, targetStart, writes);

    // The whole room is checked, not just the copied sectors. For an enlarged NTFS volume the
    // alternate boot sector must therefore be found at the new end.
    const CommandResult checked = CheckVolume(c.kind, target, targetStart, room);
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    if (std::string(c.kind) == "ntfs") {
        EXPECT_NE(checked.output.find("Checking the alternate boot sector... OK"), std::string::npos)
            << checked.output;
    }

    const Sector after = ReadImageSector(target, targetStart);
    // The size field: NTFS takes length - 1; a FAT volume keeps its own.
    if (std::string(c.kind) == "ntfs") {
        // NTFS leaves out the last sector, where the alternate boot sector lies. The volume of
        // 131072 sectors enlarged to 262144 must hold 262143 here, and 131071 when its size is
        // kept.
        EXPECT_EQ(Le64(after, 0x28) + 1, c.sizeChanges ? c.newLength : c.sectors);
    } else {
        // FAT keeps a small size in 16 bits at 0x13 and puts 0 there when the number does not fit,
        // with the size at 0x20 instead. The 65536 sectors used here are just one too many for 16
        // bits.
        const uint32_t size = Le16(after, 0x13) != 0 ? Le16(after, 0x13) : Le32(after, 0x20);
        EXPECT_EQ(size, c.sectors);
        // Both raw fields are compared as well, so the size cannot move from one to the other
        // unnoticed.
        EXPECT_EQ(Le16(after, 0x13), Le16(before, 0x13));
        EXPECT_EQ(Le32(after, 0x20), Le32(before, 0x20));
    }
    // Hidden sectors and geometry as `file` reads them.
    Dd(target, targetStart, m_folder + "boot.bin", 0, 1);
    const CommandResult described = Tool("file -s " + Quoted(m_folder + "boot.bin"));
    EXPECT_NE(described.output.find("hidden sectors " + std::to_string(targetStart)), std::string::npos)
        << described.output;
    EXPECT_NE(described.output.find("heads 240"), std::string::npos) << described.output;
    EXPECT_NE(described.output.find("sectors/track 62"), std::string::npos) << described.output;
    // Nothing but the fields named changed.
    for (std::size_t i = 0; i < 512; ++i) {
        // Skips the bytes that may differ: 0x18 to 0x1F hold sectors per track, heads and hidden
        // sectors, and 0x28 to 0x2F the NTFS size. The serial is not skipped, because newSerial 2
        // must leave it alone.
        if ((i >= 0x18 && i < 0x20) || (i >= 0x28 && i < 0x30 && std::string(c.kind) == "ntfs"))
            continue;
        EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, CBootAdjustTest,
    ::testing::Values(AdjustCase{"fat16", 65536, 2 * 65536, false}, AdjustCase{"fat16", 65536, 0, false},
                      AdjustCase{"fat32", 140000, 2 * 140000, false}, AdjustCase{"fat32", 140000, 0, false},
                      AdjustCase{"ntfs", 131072, 2 * 131072, true}, AdjustCase{"ntfs", 131072, 0, false}),
    [](const ::testing::TestParamInfo<AdjustCase>& param) {
        // A test name may hold only letters, digits and underscores and must be unique. Each kind
        // occurs once with a new length and once with 0, so kind and suffix are enough.
        return std::string(param.param.kind) + (param.param.newLength != 0 ? "_larger" : "_presize0");
    });

// FAT32 keeps a second boot sector, and changing only the first would make the two disagree. The
// adjustment must hand back both, and fsck.fat is the judge.
TEST_F(CPartitionCopyTest, Fat32BackupBootSectorFollowsTheAdjustment)
{
    ZT_REQUIRE_TOOL("fsck.fat");
    const std::string volume = m_folder + "volume.img";
    ASSERT_TRUE(MakeVolume("fat32", volume, 140000, 63));
    Sector boot = ReadImageSector(volume, 0);
    // The field at 0x32 holds the backup's sector number, counted from the start of the volume. It
    // must not be 0, or there would be no backup to follow.
    const uint16_t backup = Le16(boot, 0x32);
    ASSERT_NE(backup, 0);
    BootAdjustRequest request;
    request.newStart = 5 * kCylinder;
    request.setSerial = true;
    // A fixed serial makes the output of blkid predictable: 0x12345678 is shown as 1234-5678.
    request.serial = 0x12345678;
    std::vector<PartitionSectorWrite> writes;
    ASSERT_EQ(AdjustCopiedBootSector(boot.data(), request, &writes), kAdjustDone);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].relativeLba, backup);
    // The volume is a file of its own, so the writes go to its start although newStart names
    // sector 80325; that value only goes into the hidden sectors field.
    WriteSectors(volume, 0, writes);
    // fsck.fat compares the boot sector with its backup.
    const CommandResult checked = Tool("fsck.fat -n " + Quoted(volume));
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    EXPECT_EQ(checked.output.find("differences"), std::string::npos) << checked.output;
    const CommandResult probed = Tool("blkid -p -o value -s UUID " + Quoted(volume));
    EXPECT_EQ(probed.output, "1234-5678\n");
}

// An NTFS volume must not become so short that the copy of its master file table falls outside.
// The test tries a length just too small and then one just large enough.
TEST_F(CPartitionCopyTest, NtfsShrinkBelowMirrorStopsAndChangesNothing)
{
    ZT_REQUIRE_TOOL("mkntfs");
    const std::string volume = m_folder + "volume.img";
    ASSERT_TRUE(MakeVolume("ntfs", volume, 131072, 2048));
    Sector boot = ReadImageSector(volume, 0);
    const Sector before = boot;
    // The field at 0x38 gives the mirror as a cluster number and the byte at 0x0D the sectors per
    // cluster, so the product is a sector inside the volume.
    const uint64_t mirror = Le64(boot, 0x38) * boot[0x0D];
    ASSERT_GT(mirror, 0u);

    BootAdjustRequest request;
    request.newStart = 4096;
    request.newLength = mirror;  // the mirror's sector would be the last one
    // With 1 a new serial would be written without asking, so an unchanged boot sector also shows
    // that the stop comes before the serial is touched.
    uint8_t newSerial = 1;
    std::vector<PartitionSectorWrite> writes;
    // The plan only reports the problem. AskBootSectorAdjust turns it into a stop, which happens
    // here with questions switched off as well.
    EXPECT_TRUE(PlanBootSectorAdjust(boot.data(), request).shrinkBelowMirror);
    EXPECT_EQ(AskBootSectorAdjust(boot.data(), request, false, 0, newSerial, &writes), kAdjustUserBreak);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(boot, before);

    // Two sectors more keep the mirror inside: no question, the size is set.
    request.newLength = mirror + 2;
    EXPECT_FALSE(PlanBootSectorAdjust(boot.data(), request).shrinkBelowMirror);
    newSerial = 2;
    EXPECT_EQ(AskBootSectorAdjust(boot.data(), request, false, 0, newSerial, &writes), kAdjustDone);
    // The new length is mirror + 2, and the size field holds one less, mirror + 1.
    EXPECT_EQ(Le64(boot, 0x28), mirror + 1);
    ASSERT_EQ(writes.size(), 2u);
    // The second write is the alternate boot sector. It goes to the last sector, which is number
    // mirror + 1 in a volume of mirror + 2 sectors.
    EXPECT_EQ(writes[1].relativeLba, mirror + 1);
}

// A FAT volume of 65536 sectors cannot be cut to 40000. The answer is a refusal rather than the
// user break of NTFS. The new start and the new serial in the request must not be applied either.
TEST_F(CPartitionCopyTest, FatShrinkIsRefusedAndChangesNothing)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    const std::string volume = m_folder + "volume.img";
    ASSERT_TRUE(MakeVolume("fat16", volume, 65536, 63));
    Sector boot = ReadImageSector(volume, 0);
    const Sector before = boot;
    BootAdjustRequest request;
    request.newStart = 99;
    request.newLength = 40000;
    uint8_t newSerial = 1;
    std::vector<PartitionSectorWrite> writes;
    EXPECT_EQ(AskBootSectorAdjust(boot.data(), request, false, 0, newSerial, &writes), kAdjustRefused);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(boot, before);
}

// With questions allowed and nobody at the console each box gives its
// default: the FAT box keeps the size (it has no conversion choice), the
// serial question says Yes, the shrink box says No.
TEST_F(CPartitionCopyTest, QuestionsTakeTheBoxDefaults)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    const std::string volume = m_folder + "volume.img";
    ASSERT_TRUE(MakeVolume("fat16", volume, 65536, 63));
    Sector boot = ReadImageSector(volume, 0);
    // Offset 0x27 is the serial of a FAT16 boot sector.
    const uint32_t oldSerial = Le32(boot, 0x27);
    BootAdjustRequest request;
    request.newStart = 63;
    request.newLength = 2 * 65536;
    // With 0 the serial is asked about, and the answer comes back through the same variable: Yes
    // turns it into 1.
    uint8_t newSerial = 0;
    std::vector<PartitionSectorWrite> writes;
    ASSERT_EQ(AskBootSectorAdjust(boot.data(), request, true, 3, newSerial, &writes), kAdjustDone);
    EXPECT_EQ(newSerial, 1);
    EXPECT_NE(Le32(boot, 0x27), oldSerial);
    EXPECT_EQ(Le16(boot, 0x13) != 0 ? Le16(boot, 0x13) : Le32(boot, 0x20), 65536u);
    // The request is changed as well: keeping the size is recorded as length 0. That is why the
    // length has to be set again before the next call.
    EXPECT_EQ(request.newLength, 0u);
    EXPECT_NE(LastMessageBoxText().find("Should a new serial number be written"), std::string::npos)
        << LastMessageBoxText();

    request.newLength = 2 * 65536;
    // With 2 the serial question is left out, so the last box on record is the one about the size.
    newSerial = 2;
    ASSERT_EQ(AskBootSectorAdjust(boot.data(), request, true, 3, newSerial, &writes), kAdjustDone);
    EXPECT_NE(LastMessageBoxText().find("Only partitions of type NTFS can be extended"), std::string::npos)
        << LastMessageBoxText();
    EXPECT_EQ(LastMessageBoxText().find("YES -> Convert"), std::string::npos) << LastMessageBoxText();

    // The FAT part is complete at this point, so without mkntfs the test simply ends here.
    if (!MakeVolume("ntfs", volume, 131072, 63))
        return;
    Sector ntfs = ReadImageSector(volume, 0);
    const Sector before = ntfs;
    // A new request drops the start and the length left over from the FAT calls.
    request = BootAdjustRequest();
    // 100 sectors do not reach the mirror of this volume, so the shrink box opens and its default,
    // No, breaks off.
    request.newLength = 100;
    // The list still holds the sectors of the FAT calls; it is emptied so that the last check
    // speaks for this call.
    writes.clear();
    EXPECT_EQ(AskBootSectorAdjust(ntfs.data(), request, true, 3, newSerial, &writes), kAdjustUserBreak);
    EXPECT_NE(LastMessageBoxText().find("ERROR Shrink partition"), std::string::npos) << LastMessageBoxText();
    EXPECT_EQ(ntfs, before);
    EXPECT_TRUE(writes.empty());
}

// Two results are kept apart: a sector that is no known file system, and input that cannot be
// used. In neither case may a sector be handed back for writing.
TEST_F(CPartitionCopyTest, UnknownOrDamagedBootSectorsAreLeftAlone)
{
    Sector blank{};
    BootAdjustRequest request;
    request.newStart = 63;
    request.newLength = 1000;
    std::vector<PartitionSectorWrite> writes;
    EXPECT_EQ(AdjustCopiedBootSector(blank.data(), request, &writes), kAdjustNoFileSystem);
    // A FAT name without the boot signature is no file system either.
    std::memcpy(blank.data() + 0x36, "FAT16   ", 8);
    // The bytes 0 and 2 make 0x0200, a sector size of 512. Together with the name, only the
    // signature is then missing.
    blank[0x0B] = 0;
    blank[0x0C] = 2;
    EXPECT_EQ(AdjustCopiedBootSector(blank.data(), request, &writes), kAdjustNoFileSystem);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(AdjustCopiedBootSector(nullptr, request, &writes), kAdjustBadInput);
    // With the signature in place the sector is no longer turned down as unknown, so the next
    // result comes from the start sector alone.
    blank[510] = 0x55;
    blank[511] = 0xAA;
    // This is 2 to the power of 32, one more than the 32-bit field for hidden sectors can hold.
    request.newStart = 0x100000000ull;
    EXPECT_EQ(AdjustCopiedBootSector(blank.data(), request, &writes), kAdjustBadInput);
    EXPECT_TRUE(writes.empty());
}

// ---- new serials -------------------------------------------------------------------

TEST_F(CPartitionCopyTest, SerialsOfOneRunNeverRepeat)
{
    // The set remembers each serial of the loop, and insert reports false in `second` when a value
    // comes back. Zero is checked separately, because it must never be handed out.
    std::set<uint32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const uint32_t serial = NextVolumeSerial();
        EXPECT_NE(serial, 0u);
        EXPECT_TRUE(seen.insert(serial).second) << "serial " << i << " repeats";
    }
    // Clock values 10 ms apart (the copy's pause between two partitions)
    // and the same counter, and one clock with consecutive counters.
    const uint64_t t0 = 1766100000ull * 1000000000ull;
    // With clock and counter given, the outcome is the same in each run, unlike the loop above,
    // which draws serials from NextVolumeSerial. The clock counts nanoseconds, so 10000000 is the
    // 10 ms step.
    for (uint32_t counter = 1; counter < 200; ++counter) {
        EXPECT_NE(MakeVolumeSerial(t0, counter), MakeVolumeSerial(t0 + 10000000, counter));
        EXPECT_NE(MakeVolumeSerial(t0, counter), MakeVolumeSerial(t0, counter + 1));
    }
}

// A copied file system keeps its serial, so two copies would look alike to the system. Each copy
// must get a serial that differs from the other copy and from the original.
TEST_F(CPartitionCopyTest, TwoCopiesOfOnePartitionGetDifferentSerials)
{
    ZT_REQUIRE_TOOL("blkid");
    const std::string volume = m_folder + "volume.img";
    if (!MakeVolume("fat16", volume, 65536, 63))
        GTEST_SKIP();
    const std::string target = MakeImage("target.img", 200000);
    std::vector<std::string> uuids;
    // The first copy ends before sector 65599 and the second begins at 80388, so they do not
    // overlap and both fit into the 200000 sectors.
    for (uint64_t start : {uint64_t(63), uint64_t(63 + kCylinder * 5)}) {
        Dd(volume, 0, target, start, 65536);
        Sector boot = ReadImageSector(target, start);
        BootAdjustRequest request;
        request.newStart = start;
        uint8_t newSerial = 1;  // new serials, without asking
        std::vector<PartitionSectorWrite> writes;
        ASSERT_EQ(AskBootSectorAdjust(boot.data(), request, false, 0, newSerial, &writes), kAdjustDone);
        WriteSectors(target, start, writes);
        // The start in the name gives each copy a new file, which the sparse copy needs.
        const std::string cut = m_folder + "cut" + std::to_string(start) + ".img";
        Dd(target, start, cut, 0, 65536);
        const CommandResult probed = Tool("blkid -p -o value -s UUID " + Quoted(cut));
        char expected[16];
        // blkid prints the high half of the serial first, so the same form is built from the
        // adjusted boot sector in memory. A match proves that the serial also reached the disk.
        std::snprintf(expected, sizeof expected, "%04X-%04X\n", Le32(boot, 0x27) >> 16, Le32(boot, 0x27) & 0xFFFF);
        EXPECT_EQ(probed.output, expected);
        uuids.push_back(probed.output);
    }
    const std::string original = Tool("blkid -p -o value -s UUID " + Quoted(volume)).output;
    EXPECT_NE(uuids[0], uuids[1]);
    EXPECT_NE(uuids[0], original);
    EXPECT_NE(uuids[1], original);
}

// ---- the clone's target tables --------------------------------------------------------

// A source disk of 64 cylinders: NTFS at 63, FAT16, an extended partition
// with NTFS, FAT32 and NTFS logical drives.
class CCloneTableTest : public CPartitionCopyTest
{
protected:
    // Builds the layout with sfdisk and reads it back into m_chain, which the tests hand to
    // BuildCloneTables as the source.
    void SetUp() override
    {
        CPartitionCopyTest::SetUp();
        // 64 cylinders are 1028160 sectors. The partitions end at cylinder 48, so a quarter of the
        // source is free.
        m_sourceSectors = 64 * kCylinder;
        m_source = MakeImage("source.img", m_sourceSectors);
        const uint64_t c = kCylinder;
        auto line = [](uint64_t start, uint64_t size, const char* type) {
            return "start=" + std::to_string(start) + ", size=" + std::to_string(size) + ", type=" + type + "\n";
        };
        // The extended partition covers cylinders 16 to 48. Each logical drive begins 63 sectors
        // after a cylinder boundary, which leaves room for its own table in front of it.
        Partition(m_source, "unit: sectors\n" + line(63, c * 8 - 63, "7, bootable") + line(c * 8, c * 8, "6") +
                                line(c * 16, c * 32, "5") + line(c * 16 + 63, c * 8 - 63, "7") +
                                line(c * 24 + 63, c * 8 - 63, "b") + line(c * 32 + 63, c * 16 - 63, "7"));
        ASSERT_EQ(ReadChain(m_source, m_sourceSectors, m_chain), kChainOk);
    }

    // Reads all partition tables of an image by giving the chain a sector reader. The reader
    // returns 0 for success; `sectors` is the size of the disk.
    static int ReadChain(const std::string& image, uint64_t sectors, CPartitionChain& chain)
    {
        return chain.Read(
            [&image](uint32_t lba, uint8_t* out) {
                const Sector s = ReadImageSector(image, lba);
                std::memcpy(out, s.data(), s.size());
                return 0;
            },
            sectors);
    }

    // The planned layout as the partition list records it, enlarged onto
    // `targetSectors` by the resize planning.
    CPartSizeTable Plan(uint64_t targetSectors) const
    {
        CPartSizeTable table;
        for (const PartitionChainRecord& record : m_chain.Records()) {
            // Unused table entries have type 0 and take no part in the planning.
            if (record.type != 0)
                table.Add(record.type, record.firstSector, record.raw.FirstSector(), record.length);
        }
        ResizeInput input;
        input.entries = ResizeEntriesFromTable(table);
        // The target must not be smaller than the source, because this unsigned difference would
        // wrap. An equal size gives 0 and leaves nothing to distribute.
        input.extraSectors = targetSectors - m_sourceSectors;
        // The planner works on entries of its own, so its result is written back to the table,
        // where BuildCloneTables reads the new starts and sizes.
        StoreResizePlan(table, PlanResizeLayout(input));
        return table;
    }

    struct Dumped
    {
        uint64_t start;
        uint64_t size;
        std::string type;
        unsigned number;
    };
    // The partitions as `sfdisk -d` reads them from `image`.
    static std::vector<Dumped> Dump(const std::string& image)
    {
        std::vector<Dumped> out;
        const CommandResult dumped = Tool("sfdisk -d " + Quoted(image));
        std::size_t pos = 0;
        while ((pos = dumped.output.find(image, pos)) != std::string::npos) {
            // In the dump each partition line begins with the image path followed by its number,
            // so what comes after the path is scanned. The path also stands in the header, where
            // no number follows; fewer than four values are read there and the place is passed
            // over.
            pos += image.size();
            unsigned long long start = 0;
            unsigned long long size = 0;
            // Room for seven characters and the terminating zero, matching the limit of 7 in the
            // format.
            char type[8] = {};
            unsigned number = 0;
            if (std::sscanf(dumped.output.c_str() + pos, "%u : start= %llu, size= %llu, type=%7[0-9a-f]", &number,
                            &start, &size, type) == 4)
                out.push_back({start, size, type, number});
        }
        return out;
    }

    uint64_t m_sourceSectors = 0;
    std::string m_source;
    CPartitionChain m_chain;
};

// Doubles the disk and checks the new tables from three sides: sfdisk accepts them, each partition
// has moved and grown by the rules, and the chain reader finds the positions in the list of moves.
TEST_F(CCloneTableTest, EasyCloneOntoTwiceTheSizeIsAValidEnlargedLayout)
{
    const uint64_t targetSectors = 2 * m_sourceSectors;
    const CPartSizeTable plan = Plan(targetSectors);
    const CloneTableResult built = BuildCloneTables(m_chain, plan, targetSectors, 255, 63);
    ASSERT_EQ(built.result, kCloneTableOk);
    ASSERT_EQ(built.sectors.size(), 4u);  // the MBR and three extended tables
    EXPECT_EQ(built.sectors[0].lba, 0u);

    const std::string target = MakeImage("target.img", targetSectors);
    // Only the tables are written. The contents of the partitions do not matter to this test.
    for (const CloneTableSector& sector : built.sectors) {
        Sector s;
        std::memcpy(s.data(), sector.sector.data(), s.size());
        WriteImageSector(target, sector.lba, s);
    }
    const CommandResult verified = Tool("sfdisk --verify " + Quoted(target));
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_NE(verified.output.find("No errors detected"), std::string::npos) << verified.output;

    const std::vector<Dumped> before = Dump(m_source);
    const std::vector<Dumped> after = Dump(target);
    // Two primary partitions, the extended one and three logical drives.
    ASSERT_EQ(before.size(), 6u);
    ASSERT_EQ(after.size(), before.size());
    uint64_t grown = 0;
    // Points into `after`, which is const and does not change, so the pointer stays valid through
    // the loop below.
    const Dumped* extended = nullptr;
    for (const Dumped& d : after) {
        if (d.type == "5")
            extended = &d;
    }
    ASSERT_NE(extended, nullptr);
    for (std::size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(after[i].number);
        EXPECT_EQ(after[i].type, before[i].type);
        EXPECT_EQ(after[i].number, before[i].number);
        // Moves and growth in whole cylinders.
        ASSERT_GE(after[i].start, before[i].start);
        ASSERT_GE(after[i].size, before[i].size);
        // A move by whole cylinders keeps the distance to the cylinder boundary, so a partition
        // that began 63 sectors behind one still does.
        EXPECT_EQ((after[i].start - before[i].start) % kCylinder, 0u);
        EXPECT_EQ((after[i].size - before[i].size) % kCylinder, 0u);
        EXPECT_LE(after[i].start + after[i].size, targetSectors);
        // FAT keeps its size; NTFS grows.
        if (after[i].type == "6" || after[i].type == "b") {
            EXPECT_EQ(after[i].size, before[i].size);
        }
        if (after[i].type == "7") {
            EXPECT_GT(after[i].size, before[i].size);
            grown += after[i].size - before[i].size;
        }
        // Logical drives are numbered from 5. Their start must lie strictly behind that of the
        // extended partition, whose first sector holds its table, and their end may coincide with
        // its end.
        if (after[i].number >= 5) {
            EXPECT_GT(after[i].start, extended->start);
            EXPECT_LE(after[i].start + after[i].size, extended->start + extended->size);
        }
    }
    // Most of the extra room went to the NTFS partitions.
    EXPECT_GT(grown, (targetSectors - m_sourceSectors) / 2);
    EXPECT_LE(grown, targetSectors - m_sourceSectors);
    // The boot flag and the MBR's boot code stay.
    EXPECT_NE(Tool("sfdisk -d " + Quoted(target)).output.find("type=7, bootable"), std::string::npos);
    const Sector sourceMbr = ReadImageSector(m_source, 0);
    const Sector targetMbr = ReadImageSector(target, 0);
    // The partition table begins at byte 446, so the comparison covers just the bytes in front of
    // it.
    EXPECT_TRUE(std::equal(sourceMbr.begin(), sourceMbr.begin() + 446, targetMbr.begin()));

    // The chain reader agrees with the moves handed to the copy.
    CPartitionChain reread;
    // The new tables are read back by the same code that read the source, as a later run on the
    // target would do.
    ASSERT_EQ(ReadChain(target, targetSectors, reread), kChainOk);
    std::size_t matched = 0;
    for (const CloneTableResult::Move& move : built.moves) {
        for (const PartitionChainRecord& record : reread.Records()) {
            // The extended partition is left out because it is a container with no contents to
            // copy; empty entries are left out as well.
            if (!record.extended && record.type != 0 && record.firstSector == move.newStart &&
                record.length == move.newLength)
                ++matched;
        }
    }
    // Six partitions without the container make five moves. Each must have its counterpart in the
    // tables, or the copy would write data where no partition is.
    EXPECT_EQ(matched, 5u);
    EXPECT_EQ(built.moves.size(), 5u);
}

// Goes the whole way for the FAT partitions: tables, contents, boot sector adjustment, and then a
// file system check at the new place.
TEST_F(CCloneTableTest, ClonedPartitionsAreCleanAtTheirNewPlaces)
{
    ZT_REQUIRE_TOOL("fsck.fat");
    // Real FAT16 and FAT32 volumes in the source's FAT partitions.
    std::vector<std::pair<uint64_t, uint64_t>> fats;  // start, length
    for (const PartitionChainRecord& record : m_chain.Records()) {
        // Type 6 is the FAT16 partition and 0x0B the FAT32 one, written as "b" in the sfdisk
        // script.
        if (record.type != 6 && record.type != 0x0B)
            continue;
        const std::string volume = m_folder + "v" + std::to_string(record.firstSector) + ".img";
        // The hidden sectors are those of the old place, as on a real disk, so the adjustment has
        // something to correct.
        ASSERT_TRUE(MakeVolume(record.type == 6 ? "fat16" : "fat32", volume, record.length, record.firstSector));
        Dd(volume, 0, m_source, record.firstSector, record.length);
        fats.emplace_back(record.firstSector, record.length);
    }
    ASSERT_EQ(fats.size(), 2u);

    const uint64_t targetSectors = 2 * m_sourceSectors;
    const CloneTableResult built = BuildCloneTables(m_chain, Plan(targetSectors), targetSectors, 255, 63);
    ASSERT_EQ(built.result, kCloneTableOk);
    const std::string target = MakeImage("target.img", targetSectors);
    for (const CloneTableSector& sector : built.sectors) {
        Sector s;
        std::memcpy(s.data(), sector.sector.data(), s.size());
        WriteImageSector(target, sector.lba, s);
    }
    unsigned checked = 0;
    for (const CloneTableResult::Move& move : built.moves) {
        // A move is recognised by its old start, the one value it shares with the list made before
        // the clone.
        const bool fat = std::any_of(fats.begin(), fats.end(), [&](const auto& f) { return f.first == move.oldStart; });
        if (!fat)
            continue;
        ASSERT_NE(move.newStart, move.oldStart);  // every FAT partition lies behind a growing NTFS one
        // The contents come from the old place at the old length, since a partition has no more
        // data than that.
        Dd(m_source, move.oldStart, target, move.newStart, move.oldLength);
        Sector boot = ReadImageSector(target, move.newStart);
        BootAdjustRequest request;
        // The request takes the start and length from the move, so the boot sector is adjusted to
        // the very place the tables name.
        request.newStart = move.newStart;
        request.newLength = move.newLength;
        request.setGeometry = true;
        uint8_t newSerial = 2;
        std::vector<PartitionSectorWrite> writes;
        ASSERT_EQ(AskBootSectorAdjust(boot.data(), request, false, 0, newSerial, &writes), kAdjustDone);
        WriteSectors(target, move.newStart, writes);
        const CommandResult result = CheckVolume(move.type == 6 ? "fat16" : "fat32", target, move.newStart,
                                                 move.newLength);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        ++checked;
    }
    // Guards against a loop that skips everything and passes without having checked a volume.
    EXPECT_EQ(checked, 2u);
}

// Each case spoils a valid plan in one point. BuildCloneTables must name the matching error and
// return neither sectors nor moves, so a caller has nothing it could write by mistake.
TEST_F(CCloneTableTest, BrokenPlansAreRefusedWithoutSectors)
{
    const uint64_t targetSectors = 2 * m_sourceSectors;
    struct Case
    {
        const char* name;
        int expected;
        // A plain function pointer is enough because the lambdas below capture nothing; the plan
        // and the size of the target come in as arguments.
        void (*change)(CPartSizeTable&, uint64_t);
    };
    const Case cases[] = {
        {"logical past its extended partition", kCloneTableOutsideExtended,
         [](CPartSizeTable& t, uint64_t) {
             // The first logical drive moves in front of its container.
             uint64_t containerStart = 0;
             // The container is found by its old start, but its new start is what counts, because
             // the planning has moved it.
             for (std::size_t i = 0; i < t.Count(); ++i) {
                 if (t.At(i).type == 5 && t.At(i).absoluteStart.Value() == 16 * kCylinder)
                     containerStart = t.At(i).newStart.Value();
             }
             // The first logical drive is the entry 63 sectors behind the old container start. Its
             // new start is put 1000 sectors in front of the container.
             for (std::size_t i = 0; i < t.Count(); ++i) {
                 if (t.At(i).absoluteStart.Value() == 16 * kCylinder + 63)
                     t.At(i).newStart = CCount64(containerStart - 1000);
             }
         }},
        {"partition past the disk", kCloneTableOutsideDisk,
         [](CPartSizeTable& t, uint64_t total) { t.At(0).newSize = CCount64(total); }},
        {"overlapping primaries", kCloneTableOverlap,
         [](CPartSizeTable& t, uint64_t) {
             // The FAT16 partition is moved to 100 sectors behind the start of the first
             // partition, well inside it.
             for (std::size_t i = 0; i < t.Count(); ++i) {
                 if (t.At(i).type == 6)
                     t.At(i).newStart = CCount64(t.At(0).newStart.Value() + 100);
             }
         }},
        {"entry missing from the plan", kCloneTableUnplanned,
         [](CPartSizeTable& t, uint64_t) { t.At(1).absoluteStart = CCount64(12345); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new plan for each case keeps the damage of one from reaching the next.
        CPartSizeTable plan = Plan(targetSectors);
        c.change(plan, targetSectors);
        const CloneTableResult built = BuildCloneTables(m_chain, plan, targetSectors, 255, 63);
        EXPECT_EQ(built.result, c.expected);
        EXPECT_TRUE(built.sectors.empty());
        EXPECT_TRUE(built.moves.empty());
    }
    // The same layout onto a disk of the source's size stays as it is.
    const CPartSizeTable same = Plan(m_sourceSectors);
    const CloneTableResult kept = BuildCloneTables(m_chain, same, m_sourceSectors, 255, 63);
    ASSERT_EQ(kept.result, kCloneTableOk);
    // With no extra room nothing moves, so the tables must match the source byte for byte and in
    // the same order. This also covers the boot code and the boot flag.
    for (std::size_t i = 0; i < kept.sectors.size(); ++i) {
        EXPECT_EQ(kept.sectors[i].lba, m_chain.Tables()[i].lba);
        EXPECT_EQ(kept.sectors[i].sector, m_chain.Tables()[i].sector) << "table " << i;
    }
}

// ---- the checks that protect a target -------------------------------------------------

TEST_F(CPartitionCopyTest, RefusalTable)
{
    // A case holds the finished result of a check, so the calls are made while the table is built
    // and the loop only compares.
    struct Case
    {
        const char* name;
        CopyCheck check;
        int action;
        const char* text;        // part of text ("" = empty)
        const char* resultText;  // part of the result text ("" = empty)
        uint32_t waitMs;
    };
    // The bounds count as inside: 5000 sectors pass a range of 5000 to 5000, a restore size equal
    // to both disks fits, and an upper bound of 0 means none. For partitioned targets, 0x04, 0x08
    // and 0x10 count as partitions while 0x03 does not, and bit 7 of PARTLOC lets the copy go on.
    // The backup stamp with %s%n must appear unchanged, so it may not be used as a format string.
    const Case cases[] = {
        {"total below MINSECS", CheckCopyRange(1000, 2000, 0, 0x81), kCheckRefuse,
         " (LBA)sectors(1000) of Drive(0x81) does not match with copy range set in script!", "", 4000},
        {"total above MAXSECS", CheckCopyRange(5000, 0, 4999, 0x82), kCheckRefuse, "sectors(5000) of Drive(0x82)",
         "", 4000},
        {"total inside the range", CheckCopyRange(5000, 5000, 5000, 0x81), kCheckGoOn, "", "", 0},
        {"MAXSECS 0 is no upper bound", CheckCopyRange(~0ull >> 1, 1, 0, 0x81), kCheckGoOn, "", "", 0},
        {"partitions, PARTLOC 0, job", CheckPartitionedTarget(true, 0x04, 0, false, 0x81), kCheckRefuse,
         "Disk copy job canceled,because target drive contains Partitions!", "", 4000},
        {"partitions, PARTLOC 0x80", CheckPartitionedTarget(true, 0x1C, 0x80, false, 0x81), kCheckGoOn, "", "", 0},
        {"partitions, PARTLOC 0x81", CheckPartitionedTarget(true, 0x10, 0x81, false, 0x81), kCheckGoOn, "", "", 0},
        {"partitions, PARTLOC 0x01", CheckPartitionedTarget(true, 0x08, 0x01, false, 0x81), kCheckRefuse,
         "set PARTLOC bit 7 (0x80) in sript!", "", 4000},
        {"partitions, questions", CheckPartitionedTarget(true, 0x08, 0, true, 0x83), kCheckAsk,
         "FreeDriveReady4Backup", "", 0},
        {"empty target", CheckPartitionedTarget(true, 0x03, 0, false, 0x81), kCheckGoOn, "", "", 0},
        {"partition copy", CheckPartitionedTarget(false, 0x1C, 0, false, 0x81), kCheckGoOn, "", "", 0},
        {"restore size too big", CheckRestoreSize(3000, 4000, 2999), kCheckRefuse, "",
         " /DUDeri RestoreSize(3000Sectors) is bigger then the destination drive!", 0},
        {"restore size bigger than source", CheckRestoreSize(3000, 2999, 4000), kCheckRefuse, "",
         "RestoreSize(3000Sectors)", 0},
        {"restore size fits", CheckRestoreSize(3000, 3000, 3000), kCheckGoOn, "", "", 0},
        {"FAT conversion asked", CheckFatConversionRequest(4), kCheckRefuse, "COPY bit 0x20", "COPY bit 0x20", 0},
        {"FAT kept", CheckFatConversionRequest(1), kCheckGoOn, "", "", 0},
        {"Tova target", CheckTovaTarget(0x24), kCheckAsk, "The Zantorium TOVA drive has been selected", "", 0},
        {"no Tova mark", CheckTovaTarget(0x1C), kCheckGoOn, "", "", 0},
        {"backup stamp, COPY", CheckBackupStamp("12.03.2026 10:00 %s%n", true), kCheckAsk,
         " Warning: Destination drive contains backup from 12.03.2026 10:00 %s%n!", " Task terminated by user.", 0},
        {"backup stamp, COMPARE", CheckBackupStamp("12.03.2026", false), kCheckGoOn, "", "", 0},
        {"no backup stamp", CheckBackupStamp("", true), kCheckGoOn, "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.check.action, c.action);
        // An empty expectation needs a comparison of its own, because find with an empty string
        // succeeds in any text.
        if (*c.text == 0) {
            EXPECT_EQ(c.check.text, "");
        } else {
            EXPECT_NE(c.check.text.find(c.text), std::string::npos) << c.check.text;
        }
        if (*c.resultText == 0) {
            EXPECT_EQ(c.check.resultText, "");
        } else {
            EXPECT_NE(c.check.resultText.find(c.resultText), std::string::npos) << c.check.resultText;
        }
        EXPECT_EQ(c.check.waitMs, c.waitMs);
    }
    // The questions get a closer look, since their wording, caption and box flags are what the
    // user decides by. The partition and Tova questions share a caption but differ by 0x100 in the
    // flags.
    const CopyCheck asked = CheckPartitionedTarget(true, 0x08, 0, true, 0x83);
    EXPECT_NE(asked.text.find("0x83"), std::string::npos) << asked.text;
    EXPECT_NE(asked.text.find("Proceed anyway?"), std::string::npos) << asked.text;
    EXPECT_EQ(asked.caption, "User hint: HD mix up danger of destination drive exist!");
    EXPECT_EQ(asked.boxFlags, 0x10104u);
    EXPECT_EQ(CheckTovaTarget(0x20).caption, asked.caption);
    EXPECT_EQ(CheckTovaTarget(0x20).boxFlags, 0x10004u);
    EXPECT_EQ(CheckBackupStamp("x", true).boxFlags, 0x10001u);
}

// Covers when a source counts as too big and how many sectors are then copied. A whole disk of 200
// onto one of 100 is asked about and copies 99, one less than the target holds.
TEST_F(CPartitionCopyTest, SourceBiggerTable)
{
    struct Case
    {
        const char* name;
        SourceBiggerRequest request;
        int action;
        uint64_t copied;
        const char* hint;
    };
    // Sets just the two sizes; the remaining fields keep their defaults, and each special case
    // below changes what it is about.
    auto make = [](uint64_t source, uint64_t target) {
        SourceBiggerRequest r;
        r.sourceSectors = source;
        r.targetSectors = target;
        return r;
    };
    // A limit of 99 is below the target's 100 sectors, so the size of the source no longer
    // matters.
    SourceBiggerRequest limited = make(200, 100);
    limited.copyLimit = 99;
    SourceBiggerRequest smallPartition = make(200, 100);
    smallPartition.wholeDisk = false;
    smallPartition.selectedLength = 99;
    // For a partition its own length counts and not that of the disk. A length equal to the target
    // is already too much, while 99 passes.
    SourceBiggerRequest bigPartition = make(200, 100);
    bigPartition.wholeDisk = false;
    bigPartition.selectedLength = 100;
    SourceBiggerRequest compare = make(200, 100);
    compare.compareOnly = true;
    // Disks of equal size still conflict when the data begins 4 sectors later on the target. The
    // copy then shrinks to 1000 - 4 - 1 = 995, which leaves out the last 5 sectors.
    SourceBiggerRequest backupEqual = make(1000, 1000);
    backupEqual.backup = true;
    backupEqual.targetOffset = 4;
    // The same offset on the source cancels that of the target, so everything fits again.
    SourceBiggerRequest backupSourceOffset = make(1000, 1000);
    backupSourceOffset.backup = true;
    backupSourceOffset.sourceOffset = 4;
    backupSourceOffset.targetOffset = 4;
    const Case cases[] = {
        {"fits", make(100, 100), kCheckGoOn, 0, ""},
        {"target total 0", make(100, 0), kCheckGoOn, 0, ""},
        {"bigger", make(200, 100), kCheckAsk, 99, "Not all sectors will be restored"},
        {"copy limit below the target", limited, kCheckGoOn, 0, ""},
        {"partition shorter than the target", smallPartition, kCheckGoOn, 0, ""},
        {"partition as long as the target", bigPartition, kCheckAsk, 99, "Not all sectors"},
        {"compare alone", compare, kCheckAsk, 99, "compare is limited to the smaller disk"},
        {"BACKUP onto an equal disk", backupEqual, kCheckAsk, 995, "the last 5 sectors will not be copied"},
        {"BACKUP, both offsets", backupSourceOffset, kCheckGoOn, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SourceBiggerCheck check = CheckSourceBigger(c.request);
        EXPECT_EQ(check.action, c.action);
        // When the copy may go on there must be no text. The copied length is not compared in that
        // case, so the 0 in the table is only a filler.
        if (c.action == kCheckGoOn) {
            EXPECT_EQ(check.text, "");
            continue;
        }
        EXPECT_EQ(check.copiedLength, c.copied);
        // rfind with position 0 can match only at the very beginning, so this tests that the
        // warning opens the text.
        EXPECT_EQ(check.text.rfind("Warning HD size: Source drive is bigger than destination drive", 0), 0u)
            << check.text;
        EXPECT_NE(check.text.find(c.hint), std::string::npos) << check.text;
        EXPECT_EQ(check.resultText, " /DUDeri Source drive bigger destination drive");
    }
}

}  // namespace
