// The disk map: the disk-list reader on hand-made lists and on lists the real
// engine writes for sfdisk-made disks, the captions, the letter mask, the
// marker-folder test and the protection of the running system's disks.
#include "frontend/core/disk_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "frontend/core/system_helpers.h"
#include "platform/cp850.h"
#include "tests/frontend/core/core_fixture.h"

namespace
{

using core_test::CFakeMounts;
using core_test::Quoted;
using core_test::RunCommand;

// "@Sl:..@Sh:.." and the second line of one disk, as the engine writes them.
std::string DiskLines(const char* key, const char* low, const char* high, const char* details = nullptr)
{
    // The line break is CR LF, as in the other lists of these tests. Without `details` the second
    // line, the key with an added x, is left out altogether rather than written empty.
    std::string lines = std::string(key) + "=@Sl:" + low + "@Sh:" + high + "\r\n";
    if (details != nullptr)
        lines += std::string(key) + "x=" + details + "\r\n";
    return lines;
}

// Gives the low 32 bits as eight upper-case hex digits. A 64-bit value needs two calls, the second
// with the value shifted right by 32: 0x100000004 becomes 00000004 for the low half and 00000001
// for the high half.
std::string Hex8(uint64_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", unsigned(value & 0xFFFFFFFFu));
    return text;
}

// One "#nnI" line of a partition section.
std::string InfoLine(const std::string& key, unsigned type, unsigned boot, uint64_t start, uint64_t length,
                     uint64_t diskSectors = 0x64000, uint32_t signature = 0x1234ABCD)
{
    // The type is written in upper-case and the boot flag in lower-case hex, so the reader has to
    // take both. Type 0x0C with boot 0x80 gives "@Pat:0C@Akt:80".
    char text[64];
    std::snprintf(text, sizeof text, "@Pat:%02X@Akt:%02x", type, boot);
    // Each sector count goes out as a low and a high half. The default disk size 0x64000 is 409600
    // sectors, or 200 MiB at 512 bytes each.
    return key + "=" + text + "@Sdl:" + Hex8(signature) + "@Sdh:00000000@Dsl:" + Hex8(diskSectors) +
           "@Dsh:" + Hex8(diskSectors >> 32) + "@Stl:" + Hex8(start) + "@Sth:" + Hex8(start >> 32) +
           "@Lel:" + Hex8(length) + "@Leh:" + Hex8(length >> 32) + "\r\n";
}

// Keys number the partitions from zero in two upper-case hex digits, so KeyOf(10, 'I') is "#0AI"
// and KeyOf(54, 'I') is "#36I".
std::string KeyOf(unsigned number, char kind)
{
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%c", number, kind);
    return text;
}

// The three maps, the protected volumes and the message box handler are global and outlive a test.
// The fixture therefore puts them into a known state before each test and replaces the message box
// by a recorder, so nothing waits for a user.
class DiskMapTest : public disk_test::CDiskImageTest
{
protected:
    void SetUp() override
    {
        disk_test::CDiskImageTest::SetUp();
        for (CDiskMap* map : {&g_sourceMap, &g_targetMap, &g_imageMap})
            map->Reset(kResetAll);
        g_protectedVolumes = ProtectedVolumes{};
        // The handler captures `this`, so it may stay installed only while the fixture lives. Each
        // box is kept as caption, a bar and the text, and is answered with OK.
        SetMsgBoxHandler([this](const std::string& text, const std::string& caption, unsigned) {
            m_boxes.push_back(caption + "|" + text);
            return kIdOk;
        });
    }
    void TearDown() override
    {
        // Removed before the base class tears down and the fixture is destroyed; a later box would
        // otherwise be recorded through a dangling pointer.
        SetMsgBoxHandler(nullptr);
        g_protectedVolumes = ProtectedVolumes{};
        disk_test::CDiskImageTest::TearDown();
    }

    // Writes the list into the test's own folder and returns the path, for the tests that go
    // through ReadDiskList instead of handing the text over directly.
    std::string WriteList(const std::string& text)
    {
        const std::string path = m_folder + "@DISKLIST.ZT@";
        disk_test::WriteFileBytes(path, text);
        return path;
    }

    // One entry per box shown since SetUp, so the size also proves how many boxes a step raised.
    std::vector<std::string> m_boxes;
};

// Ends with the section line open, so disk lines can be appended directly. The section before it
// and the commented-out #80 line make sure that the reader neither takes the first lines it meets
// nor reads a size from a comment.
const char kHead[] = "[TIME]\r\nT=6B264D23\r\n; comment\r\n;#80=@Sl:FFFFFFFF@Sh:00000000\r\n[DISKLIST]\r\n";

TEST_F(DiskMapTest, DiskSizesFromBothHalves)
{
    // 0x04A85000 is 78139392 sectors. The second disk has the same low half and a high half of 1,
    // which adds 2^32. The third has all low bits set, so a low half that was sign-extended before
    // the halves are joined would show.
    const std::string list = std::string(kHead) + DiskLines("#80", "04A85000", "00000000") +
                             DiskLines("#81", "04A85000", "00000001") +
                             DiskLines("#82", "FFFFFFFF", "00000001");
    CDiskMap map(0);
    // With false as the last argument the reader fills the disk records; with true it fills the
    // partition records of the selected disk. Slot i belongs to key #80 plus i.
    ReadDiskListText(list, map, false);
    EXPECT_EQ(map.m_disks[0].sectors, 78139392u);
    EXPECT_EQ(map.m_disks[0].driveNumber, 0x80);
    EXPECT_EQ(map.m_disks[1].sectors, 78139392u + (uint64_t{1} << 32));
    EXPECT_EQ(map.m_disks[1].driveNumber, 0x81);
    EXPECT_EQ(map.m_disks[2].sectors, 0x1FFFFFFFFull);
    // Nothing else was listed.
    for (unsigned i = 3; i < kMapDisks; ++i) {
        EXPECT_EQ(map.m_disks[i].driveNumber, 0) << i;
        EXPECT_EQ(map.m_disks[i].sectors, 0u) << i;
    }
}

TEST_F(DiskMapTest, DiskDetailsAndBrokenValues)
{
    // The first disk has only good values. The second mixes values that parse with some that do
    // not, to show that a bad one spoils its own field and leaves the others.
    const std::string list =
        std::string(kHead) +
        DiskLines("#80", "00064000", "00000000",
                  "@T:incl.MBR@C:0019@H:ff@S:3f@B:00000800@I:Disk image a b.img") +
        DiskLines("#81", "00004000", "00000000", "@T: may be free?@C:zz@H:ff@S:3f@B:@I:") +
        // No size, a broken size, a size without its high half: absent.
        "#82x=@T:incl.MBR@C:0001\r\n" + DiskLines("#83", "xyz", "00000000", "@T:incl.MBR") +
        "#84=@Sl:00004000\r\n" +
        // An upper-case key and a lower-case section name still match.
        "#8A=@Sl:00000800@Sh:00000000\r\n#8AX=@T:incl.MBR@C:0002@H:10@S:20@B:0@I:x\r\n" +
        // 33-bit values do not parse.
        DiskLines("#8B", "100000000", "00000000") +
        // A second section of the same name is not read.
        "[diskList]\r\n" + DiskLines("#8C", "00000800", "00000000") +
        DiskLines("#80", "00000001", "00000000");
    CDiskMap map(0);
    ReadDiskListText(list, map, false);
    const DiskRecord& a = map.m_disks[0];
    // The later section of the same name gives #80 a size of 1, so 0x64000 here also shows that
    // the first section won.
    EXPECT_EQ(a.sectors, 0x64000u);
    EXPECT_EQ(a.accessType, "incl.MBR");
    EXPECT_EQ(a.cylinders, 0x19);
    EXPECT_EQ(a.heads, 0xFF);
    EXPECT_EQ(a.sectorsPerTrack, 0x3F);
    EXPECT_EQ(a.bootValue, 0x800u);
    // The identification keeps its first word.
    EXPECT_EQ(a.identification, "Disk");

    const DiskRecord& b = map.m_disks[1];
    EXPECT_EQ(b.sectors, 0x4000u);
    // The blank after the key is skipped and the text ends at the next blank, which leaves "may"
    // of " may be free?".
    EXPECT_EQ(b.accessType, "may");
    EXPECT_EQ(b.cylinders, 0) << "a value that does not parse leaves its field";
    EXPECT_EQ(b.heads, 0xFF);
    EXPECT_EQ(b.bootValue, 0u);
    EXPECT_EQ(b.identification, "");

    // Slots 2, 3 and 4 are the keys #82 to #84, slots 11 and 12 are #8B and #8C. The details of
    // #82 and #83 must not show up either: without a valid size the whole disk counts as absent.
    for (unsigned i : {2u, 3u, 4u, 11u, 12u}) {
        EXPECT_EQ(map.m_disks[i].driveNumber, 0) << i;
        EXPECT_EQ(map.m_disks[i].accessType, "") << i;
    }
    const DiskRecord& j = map.m_disks[10];
    EXPECT_EQ(j.driveNumber, 0x8A);
    EXPECT_EQ(j.sectors, 0x800u);
    EXPECT_EQ(j.cylinders, 2);
    EXPECT_EQ(j.heads, 0x10);
    EXPECT_EQ(j.sectorsPerTrack, 0x20);
}

TEST_F(DiskMapTest, LongFieldsAreCut)
{
    // Longer than the identification may get: 254 of the 400 characters stay. The access type
    // keeps 15 of its 19 letters.
    const std::string longWord(400, 'W');
    const std::string list = std::string(kHead) +
                             DiskLines("#80", "00000800", "00000000",
                                       ("@T:ABCDEFGHIJKLMNOPQRS@I:" + longWord).c_str());
    CDiskMap map(0);
    ReadDiskListText(list, map, false);
    EXPECT_EQ(map.m_disks[0].accessType, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(map.m_disks[0].identification, std::string(254, 'W'));
}

TEST_F(DiskMapTest, MissingFileLeavesTheMapAndShowsTheBox)
{
    // The map is filled and a disk selected beforehand, so that the checks below can tell a map
    // left alone from one that was cleared.
    CDiskMap map(1);
    ReadDiskListText(std::string(kHead) + DiskLines("#80", "00000800", "00000000"), map, false);
    map.m_selectedDisk = 1;
    // The folder "none" is not created, so opening the file has to fail.
    const std::string path = m_folder + "none/@DISKLIST.ZT@";
    EXPECT_EQ(ReadDiskList(path, map, false), kDiskListMissing);
    EXPECT_EQ(ReadDiskList(path, map, true), kDiskListMissing);
    EXPECT_EQ(map.m_disks[0].sectors, 0x800u);
    EXPECT_EQ(map.m_selectedDisk, 1);
    // One box for each of the two failed reads, whichever part of the list was asked for.
    ASSERT_EQ(m_boxes.size(), 2u);
    // rfind with position 0 finds the text only at the very start, so this is a prefix test. What
    // follows "Grund:" is left open.
    EXPECT_EQ(m_boxes[0].rfind("Datei konnte nicht geoeffnet werden. Schreibgeschuetzt/hidden? |Fehler: Datei '" +
                                   path + "' nicht gefunden.\n Grund:",
                               0),
              0u)
        << m_boxes[0];

    // The same file present is read.
    const std::string real = WriteList(std::string(kHead) + DiskLines("#81", "00001000", "00000000"));
    EXPECT_EQ(ReadDiskList(real, map, false), kDiskListRead);
    // A successful read of the disk list replaces everything: the disk from the earlier list is
    // gone and the selection is back at 0. Callers that want partitions must therefore select the
    // disk after this kind of read.
    EXPECT_EQ(map.m_disks[0].sectors, 0u);
    EXPECT_EQ(map.m_disks[1].sectors, 0x1000u);
    EXPECT_EQ(map.m_selectedDisk, 0);
}

TEST_F(DiskMapTest, PartitionRecordsOfTheSelectedDisk)
{
    // The section for #80 is a decoy with another type, start and length. If the reader took the
    // wrong disk, slot 0 would hold type 0x0C instead of 0x07.
    std::string list = std::string(kHead) + DiskLines("#80", "00064000", "00000000") +
                       DiskLines("#81", "00064000", "00000000") + "[PARTITIONSONDISK#80]\r\n" +
                       InfoLine("#00I", 0x0C, 0x80, 1, 2) + "[PARTITIONSONDISK#81]\r\n";
    // Start and length differ for each n, so a record in the wrong slot is noticed: n = 3 starts
    // at 14336, is 4003 sectors long and is the only one with the boot flag. The 55th line has no
    // slot, since slot 53 is the last.
    for (unsigned n = 0; n < 55; ++n)
        list += InfoLine(KeyOf(n, 'I'), 0x07, n == 3 ? 0x80 : 0, 2048 + n * 4096, 4000 + n);
    // The text lines stand after all the info lines, which shows that they are found by key and
    // not by position. The quotes around the label are not part of it.
    list += "#00T=NTFS DATA 999 MB\r\n#00V=\"DATA\"\r\n";
    // Partition 10 written with a lower-case key.
    list += "#0aV=lower\r\n";
    // A record whose values stop parsing half-way.
    CDiskMap map(0);
    // The selection counts from one and 0 means none, so 2 stands for key #81.
    map.m_selectedDisk = 2;
    ReadDiskListText(list, map, true);
    for (unsigned i = 0; i < kMapPartitions; ++i) {
        const PartitionRecord& record = map.m_partitions[i];
        EXPECT_EQ(record.type, 0x07) << i;
        EXPECT_EQ(record.startSector, 2048u + i * 4096u) << i;
        EXPECT_EQ(record.lengthSectors, 4000u + i) << i;
        EXPECT_EQ(record.bootFlag, i == 3 ? 0x80 : 0) << i;
        EXPECT_EQ(record.diskSerial, 0x1234ABCDu) << i;
        EXPECT_EQ(record.diskSectors, 0x64000u) << i;
        EXPECT_EQ(map.m_partitionButtons[i].number, int(i) + 1) << i;
    }
    EXPECT_EQ(map.m_partitions[0].label, "DATA");
    EXPECT_EQ(map.m_partitions[0].partitionLine, "NTFS DATA 999 MB");
    EXPECT_EQ(map.m_partitions[10].label, "lower");
    EXPECT_EQ(map.m_hasExtended, 0);
}

TEST_F(DiskMapTest, KeysMatchWithoutRegardToCase)
{
    // The engine writes "#0AI"; the reader's lower-case key finds it, and the
    // other way round.
    std::string list = "[partitionsondisk#80]\r\n";
    // Number 10 gets the upper-case key "#0AI" and number 11 the lower-case "#0bi"; the section
    // name above is in lower case too.
    for (unsigned n = 0; n < 12; ++n) {
        std::string key = KeyOf(n, 'I');
        if (n == 11)
            key = "#0bi";
        list += InfoLine(key, 0x83, 0, 100 + n, 50);
    }
    CDiskMap map(1);
    map.m_selectedDisk = 1;
    ReadDiskListText(list, map, true);
    EXPECT_EQ(map.m_partitions[10].type, 0x83);
    EXPECT_EQ(map.m_partitions[10].startSector, 110u);
    EXPECT_EQ(map.m_partitions[11].startSector, 111u);
    EXPECT_EQ(map.m_partitions[12].type, 0);
    // The constructor argument sets the hundreds of the button numbers: map 0 counts from 1, map 1
    // from 101 and map 2 from 201. Slot 53 of map 1 is therefore 154.
    EXPECT_EQ(map.m_partitionButtons[0].number, 101);
    EXPECT_EQ(map.m_partitionButtons[53].number, 154);
}

TEST_F(DiskMapTest, ValuesStopAtTheFirstThatDoesNotParse)
{
    // The first line breaks off at the high half of the signature, the second lacks the high half
    // of the length, and the third has the type and the boot flag in swapped order.
    const std::string list = "[PARTITIONSONDISK#80]\r\n"
                             "#00I=@Pat:07@Akt:80@Sdl:11112222@Sdh:zz@Dsl:00064000@Dsh:0@Stl:800@Sth:0@Lel:1@Leh:0\r\n"
                             "#01I=@Pat:0B@Akt:00@Sdl:1@Sdh:0@Dsl:2@Dsh:0@Stl:3@Sth:0@Lel:4\r\n"
                             "#02I=@Akt:00@Pat:06@Sdl:1@Sdh:0@Dsl:2@Dsh:0@Stl:3@Sth:0@Lel:4@Leh:1\r\n";
    CDiskMap map(0);
    map.m_selectedDisk = 1;
    ReadDiskListText(list, map, true);
    EXPECT_EQ(map.m_partitions[0].type, 0x07);
    EXPECT_EQ(map.m_partitions[0].bootFlag, 0x80);
    EXPECT_EQ(map.m_partitions[0].diskSerial, 0x11112222u);
    // The line does hold a good disk size and start, but they come after the value that failed, so
    // both stay 0 while the three values before it are kept.
    EXPECT_EQ(map.m_partitions[0].diskSectors, 0u);
    EXPECT_EQ(map.m_partitions[0].startSector, 0u);
    EXPECT_EQ(map.m_partitions[1].startSector, 3u);
    EXPECT_EQ(map.m_partitions[1].lengthSectors, 4u);   // the low half came
    // Each value is found after its key wherever it stands.
    EXPECT_EQ(map.m_partitions[2].type, 0x06);
    // High half 1 and low half 4 give 0x100000004 sectors.
    EXPECT_EQ(map.m_partitions[2].lengthSectors, (uint64_t{1} << 32) | 4u);
}

TEST_F(DiskMapTest, TextsLettersAndCaptions)
{
    // Must live until the last letter lookup, because its destructor puts the drive map sources
    // back.
    CFakeMounts mounts(m_folder);
    mounts.AddDisk("vdq", 252, 0);
    const std::string plain = m_folder + "plain";
    const std::string store = m_folder + "store";
    const std::string lower = m_folder + "lower";
    mounts.AddPartition("vdq", "vdq1", 252, 1, lower);
    mounts.AddPartition("vdq", "vdq2", 252, 2, plain);
    mounts.AddPartition("vdq", "vdq3", 252, 3, store);
    // The folders can be made only now, as AddPartition has just created the mount points. The two
    // names differ in case alone.
    ASSERT_EQ(::mkdir((store + "/ZantExt").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((lower + "/zantext").c_str(), 0755), 0);
    // The letters are asked from the drive map and not written down here, as their choice belongs
    // to the map. The list below is then built from them, so each must be a real letter.
    const char plainLetter = mounts.LetterOf(plain);
    const char storeLetter = mounts.LetterOf(store);
    const char lowerLetter = mounts.LetterOf(lower);
    ASSERT_NE(plainLetter, 0);
    ASSERT_NE(storeLetter, 0);
    ASSERT_NE(lowerLetter, 0);

    // Longer than a partition line may be; the record keeps 80 characters, of which the button
    // caption shows the first five.
    const std::string longLine(100, 'L');
    // Four records: a mounted volume with a label, one with the marker folder and an empty label,
    // one without a letter, and one whose folder has the marker name in lower case. The lengths
    // are multiples of 2048 sectors, which is 1 MiB, so 1536 * 2048 shows as 1,50 GB.
    const std::string list =
        std::string("[PARTITIONSONDISK#80]\r\n") + InfoLine("#00I", 0x07, 0x80, 2048, 999u * 2048) +
        "#00T=NTFS 999 MB\r\n#00S=@Spl:C0372423@Sph:00000001@Dlo:x@Dlc:" + std::string(1, plainLetter) +
        "\r\n#00V=\"Daten\"\r\n" + InfoLine("#01I", 0x0C, 0, 4096000, 1536u * 2048) + "#01T=" + longLine +
        "\r\n#01S=@Spl:1@Sph:0@Dlo:x@Dlc:" + std::string(1, storeLetter) + "\r\n#01V=\"\"\r\n" +
        InfoLine("#02I", 0x0B, 0, 8192000, 2048) + "#02T=FAT32\r\n#02S=@Spl:2@Sph:0@Dlo:x@Dlc: \r\n#02V=\"" +
        std::string(90, 'v') + "\"\r\n" + InfoLine("#03I", 0x0B, 0, 8200000, 2048) + "#03S=@Dlc:" +
        std::string(1, lowerLetter) + "\r\n";
    CDiskMap map(0);
    map.m_selectedDisk = 1;
    ReadDiskListText(list, map, true);

    const PartitionRecord& first = map.m_partitions[0];
    EXPECT_EQ(first.currentLetter, plainLetter);
    EXPECT_EQ(first.recordedLetter, 'x');
    // The serial is joined from two halves as well: high 1 and low C0372423.
    EXPECT_EQ(first.partitionSerial, 0x1C0372423ull);
    EXPECT_EQ(first.label, "Daten");
    ASSERT_TRUE(first.freeSectors.has_value());
    EXPECT_GT(*first.freeSectors, 0u);
    // The button code is a sum of the base, the letter's character code and the flags. This volume
    // has a label and no marker folder, so no flag is added.
    EXPECT_EQ(map.m_partitionButtons[0].code, kButtonCodeBase + static_cast<unsigned char>(plainLetter));
    EXPECT_EQ(map.m_partitionButtons[0].caption,
              std::string("Daten (") + plainLetter + ":)\r\n999 MB  NTFS ");

    const PartitionRecord& second = map.m_partitions[1];
    // Cut to 80 of the 100 characters. The empty quoted label below stays empty and adds the
    // no-label flag to the code.
    EXPECT_EQ(second.partitionLine, std::string(80, 'L'));
    EXPECT_EQ(second.label, "");
    EXPECT_EQ(map.m_partitionButtons[1].code,
              kButtonCodeBase + static_cast<unsigned char>(storeLetter) + kButtonCodeTova + kButtonCodeNoLabel);
    EXPECT_EQ(map.m_partitionButtons[1].caption, std::string(" (") + storeLetter + ":)\r\n1,50 GB  LLLLL");

    // No letter: no "(X:)", no space, no marker.
    const PartitionRecord& third = map.m_partitions[2];
    EXPECT_EQ(third.currentLetter, ' ');
    EXPECT_EQ(third.label, std::string(80, 'v'));
    // Without a letter the free space is a known 0, not an unknown value; the 99 would reveal a
    // missing value.
    EXPECT_EQ(third.freeSectors.value_or(99), 0u);
    EXPECT_EQ(map.m_partitionButtons[2].code, kButtonCodeBase + ' ');
    EXPECT_EQ(map.m_partitionButtons[2].caption, std::string(80, 'v') + " \r\n1 MB  FAT32");

    // The marker folder's name is case-sensitive.
    EXPECT_EQ(map.m_partitionButtons[3].code & kButtonCodeTova, 0);
    EXPECT_TRUE(IsTovaMountPoint(store));
    EXPECT_FALSE(IsTovaMountPoint(lower));
    EXPECT_FALSE(IsTovaMountPoint(plain));
    EXPECT_TRUE(IsTovaLetter(storeLetter));
    // The same letter in lower case has to give the same answer, while a character that is no
    // letter, such as '*', gives false.
    EXPECT_TRUE(IsTovaLetter(static_cast<char>(storeLetter - 'A' + 'a')));
    EXPECT_FALSE(IsTovaLetter(lowerLetter));
    EXPECT_FALSE(IsTovaLetter('*'));

    // An unmounted letter: free space unknown.
    const std::string unmounted = std::string("[PARTITIONSONDISK#80]\r\n") + InfoLine("#00I", 7, 0, 1, 2) +
                                  "#00S=@Dlc:Y\r\n";
    // Y serves as a letter without a volume, which would not hold if the map had given it to the
    // folder `plain`.
    if (mounts.LetterOf(plain) != 'Y') {
        ReadDiskListText(unmounted, map, true);
        EXPECT_EQ(map.m_partitions[0].currentLetter, 'Y');
        EXPECT_FALSE(map.m_partitions[0].freeSectors.has_value());
    }
}

TEST_F(DiskMapTest, ExtendedRecordsGetNoVolumeValues)
{
    // The extended partition has a text, a label and a letter line of its own in the list, so the
    // empty fields below show that these lines are passed over and not merely absent.
    const std::string list = std::string("[PARTITIONSONDISK#80]\r\n") + InfoLine("#00I", 0x0F, 0, 2048, 100000) +
                             "#00T=should not be read\r\n#00V=\"no\"\r\n#00S=@Dlc:Q\r\n" +
                             InfoLine("#01I", 0x83, 0, 4096, 1000);
    CDiskMap map(0);
    map.m_selectedDisk = 1;
    ReadDiskListText(list, map, true);
    // The flag and HasMarkedPartition have to agree, here with an extended partition and further
    // down without one.
    EXPECT_EQ(map.m_hasExtended, 1);
    EXPECT_TRUE(HasMarkedPartition(map));
    EXPECT_EQ(map.m_partitions[0].type, 0x0F);
    EXPECT_EQ(map.m_partitions[0].label, "");
    EXPECT_EQ(map.m_partitions[0].partitionLine, "");
    EXPECT_EQ(map.m_partitions[0].currentLetter, ' ');
    EXPECT_EQ(map.m_partitionButtons[0].caption, "");
    EXPECT_EQ(map.m_partitions[1].type, 0x83);
    EXPECT_EQ(map.m_layoutTip, "") << "the tip belongs to the image-source dialog";
    // Reading again without the extended one clears the flag.
    ReadDiskListText(std::string("[PARTITIONSONDISK#80]\r\n") + InfoLine("#00I", 7, 0, 1, 2), map, true);
    EXPECT_EQ(map.m_hasExtended, 0);
    EXPECT_FALSE(HasMarkedPartition(map));
}

TEST_F(DiskMapTest, ImagePartitionInsertedAfterItsExtendedPartition)
{
    // With the image-source context the partitions come from section #A0, the layout stored in the
    // image. The section for #80 is a decoy, although disk 1 is selected.
    DiskListContext context;
    context.imageSourceDialog = true;
    DiskListImage image;
    // The image covers the sectors from 300000 up to 350000, inside the extended partition that
    // runs from 200000 to 400000. No listed record starts at 300000, so one has to be inserted.
    image.startSector = 300000;
    image.lengthSectors = 50000;
    image.type = 0x07;
    image.bootFlag = 0;
    image.recordedLetter = 'E';
    context.image = image;
    const std::string list = std::string("[PARTITIONSONDISK#80]\r\n") + InfoLine("#00I", 0x83, 0, 2048, 1000) +
                             "[PARTITIONSONDISK#A0]\r\n" + InfoLine("#00I", 0x0C, 0x80, 2048, 100000) +
                             InfoLine("#01I", 0x05, 0, 200000, 200000) + InfoLine("#02I", 0x83, 0, 210000, 5000);
    g_sourceMap.m_selectedDisk = 1;
    // A leftover that has to vanish when the source map is read.
    g_imageMap.m_partitions[5].type = 0x0B;
    ReadDiskListText(list, g_sourceMap, true, context);
    // Reading the source map clears the image map as well.
    EXPECT_EQ(g_imageMap.m_partitions[5].type, 0);

    const auto& records = g_sourceMap.m_partitions;
    // Expected order: the primary, the extended partition, the inserted image record, then the
    // listed logical one. Key #02 thus ends up in slot 3, and from there on slot and key number
    // differ by one.
    EXPECT_EQ(records[0].type, 0x0C);
    EXPECT_EQ(records[1].type, 0x05);
    EXPECT_EQ(records[2].startSector, 300000u);
    EXPECT_EQ(records[2].lengthSectors, 50000u);
    EXPECT_EQ(records[2].type, 0x07);
    // '*' takes the place of a current letter; the letter recorded in the image is kept beside it.
    EXPECT_EQ(records[2].currentLetter, '*');
    EXPECT_EQ(records[2].recordedLetter, 'E');
    EXPECT_EQ(records[2].partitionSerial, 0xF7F6F5F4u);
    EXPECT_EQ(records[2].state, kPartitionChosen);
    // The record holds the label in CP850, like the labels the engine writes, while the button
    // caption below holds it in UTF-8.
    EXPECT_EQ(records[2].label, Utf8ToCp850("<LW-Bezeichnung nicht verfügbar>"));
    // Like the disk selection this counts from one, so 3 is slot 2.
    EXPECT_EQ(g_sourceMap.m_selectedPartition, 3);
    // 50000 sectors are a little over 24 MiB and are shown as whole megabytes.
    EXPECT_EQ(g_sourceMap.m_partitionButtons[2].caption, "<LW-Bezeichnung nicht verfügbar> \r\n24 MB  ");
    // The record after it comes from key #02.
    EXPECT_EQ(records[3].startSector, 210000u);
    EXPECT_EQ(records[3].type, 0x83);
    EXPECT_EQ(records[4].type, 0);
    EXPECT_NE(g_sourceMap.m_layoutTip.find("Die Partitionsstruktur, die im Image gespeichert ist!"),
              std::string::npos);

    // A record at the image's start is taken over by the image.
    const std::string same = std::string("[PARTITIONSONDISK#A0]\r\n") + InfoLine("#00I", 0x0C, 0x80, 2048, 100000) +
                             InfoLine("#01I", 0x0B, 0, 300000, 3000u * 2048) + "#01V=\"OLD\"\r\n#01T=FAT32 OLD\r\n";
    image.lengthSectors = 3000u * 2048;
    context.image = image;
    ReadDiskListText(same, g_sourceMap, true, context);
    EXPECT_EQ(g_sourceMap.m_partitions[1].type, 0x07);
    EXPECT_EQ(g_sourceMap.m_partitions[1].label, Utf8ToCp850("<LW-Bezeichnung derzeit nicht verfügbar>"));
    EXPECT_EQ(g_sourceMap.m_selectedPartition, 2);
    // 3000 MiB are about 2,93 GiB, but this caption shows whole units and so says 2 GB. The
    // partition line is kept from the list and is not cut to five characters here.
    EXPECT_EQ(g_sourceMap.m_partitionButtons[1].caption,
              "<LW-Bezeichnung derzeit nicht verfügbar> \r\n2 GB  FAT32 OLD");
    EXPECT_NE(g_sourceMap.m_partitionButtons[1].tip.find("Diese Partition wird zurückgesichert!"),
              std::string::npos);
}

TEST_F(DiskMapTest, ImageListingWithTheExtendedRecordInTheLastSlot)
{
    DiskListContext context;
    context.imageSourceDialog = true;
    DiskListImage image;
    image.startSector = 900000;
    image.lengthSectors = 1000;
    image.type = 0x07;
    context.image = image;
    std::string list = "[PARTITIONSONDISK#A0]\r\n";
    // 53 ordinary records fill slots 0 to 52, which puts the extended one into slot 53, the last.
    // An image record after it would lie behind the end of the array.
    for (unsigned n = 0; n < 53; ++n)
        list += InfoLine(KeyOf(n, 'I'), 0x83, 0, 2048 + n * 1000, 1000);
    list += InfoLine(KeyOf(53, 'I'), 0x05, 0, 800000, 200000);
    list += InfoLine(KeyOf(54, 'I'), 0x83, 0, 800100, 100);
    CDiskMap map(2);
    // No disk is selected in this map; the context alone leads the reader to section #A0.
    ReadDiskListText(list, map, true, context);
    EXPECT_EQ(map.m_partitions[53].type, 0x05);
    EXPECT_EQ(map.m_partitions[53].startSector, 800000u);
    EXPECT_EQ(map.m_selectedPartition, 0) << "no slot is left for the image's record";
    EXPECT_EQ(map.m_partitionButtons[0].number, 201);
    // 1000 sectors are less than 1 MiB and show as 0 MB. Label and partition line are empty, which
    // leaves just the separators.
    EXPECT_EQ(map.m_partitionButtons[0].caption, " \r\n0 MB  ");
    // No slot may carry the '*' of an image record, so the image was not squeezed in somewhere
    // else.
    for (unsigned i = 0; i < 53; ++i)
        EXPECT_EQ(map.m_partitions[i].currentLetter, ' ') << i;

    // The extended record one slot earlier still gets its image record.
    std::string earlier = "[PARTITIONSONDISK#A0]\r\n";
    // One ordinary record fewer than above: the extended one moves to slot 52 and the image record
    // gets slot 53. The listed record with key 53 is the one that finds no room.
    for (unsigned n = 0; n < 52; ++n)
        earlier += InfoLine(KeyOf(n, 'I'), 0x83, 0, 2048 + n * 1000, 1000);
    earlier += InfoLine(KeyOf(52, 'I'), 0x0F, 0, 800000, 200000);
    earlier += InfoLine(KeyOf(53, 'I'), 0x83, 0, 800100, 100);
    ReadDiskListText(earlier, map, true, context);
    EXPECT_EQ(map.m_partitions[52].type, 0x0F);
    EXPECT_EQ(map.m_partitions[53].startSector, 900000u);
    EXPECT_EQ(map.m_selectedPartition, 54);
}

TEST(DiskMapRecords, HexFieldsAndIniValues)
{
    // The fallback 1 differs from each expected value, so a missing result cannot pass for a right
    // one.
    EXPECT_EQ(HexField("@Pat:0C@Akt:80", "@Akt:").value_or(1), 0x80u);
    EXPECT_EQ(HexField("@Pat: 0x1f", "@Pat:").value_or(1), 0x1Fu);
    EXPECT_EQ(HexField("@Sl:FFFFFFFF", "@Sl:").value_or(1), 0xFFFFFFFFu);
    // Nine digits exceed 32 bits and are refused as a whole, not cut to the low half.
    EXPECT_FALSE(HexField("@Sl:100000000", "@Sl:").has_value());
    // A sign is refused. Plain strtoul would accept it and turn -1 into the largest value.
    EXPECT_FALSE(HexField("@Sl:-1", "@Sl:").has_value());
    EXPECT_FALSE(HexField("@Sl:", "@Sl:").has_value());
    EXPECT_FALSE(HexField("@Sl:g1", "@Sl:").has_value());
    EXPECT_FALSE(HexField("@Sh:1", "@Sl:").has_value());
    // The first occurrence of the key counts.
    EXPECT_EQ(HexField("@S:3f@S:10", "@S:").value_or(1), 0x3Fu);

    // Section b stands here twice in different case, with blanks around key and value and with
    // paired, single and missing quotes.
    const std::string text = "[A]\r\nk=1\r\n; k=2\r\n[b]\r\n  Key = \"quoted value\" \r\nq='x'\r\nh=\"half\r\n"
                             "e=\r\n[B]\r\nkey=later\r\nonly=here\r\n";
    // The fallback "-" keeps a missing key apart from one with an empty value, which matters for
    // the key e below.
    EXPECT_EQ(IniValue(text, "a", "K").value_or("-"), "1");
    EXPECT_EQ(IniValue(text, "B", "key").value_or("-"), "quoted value");
    EXPECT_EQ(IniValue(text, "B", "q").value_or("-"), "x");
    // Quotes are removed only as a pair, so a lone one stays part of the value.
    EXPECT_EQ(IniValue(text, "B", "h").value_or("-"), "\"half");
    EXPECT_EQ(IniValue(text, "B", "e").value_or("-"), "");
    EXPECT_FALSE(IniValue(text, "B", "only").has_value()) << "a second section of the name is not read";
    EXPECT_FALSE(IniValue(text, "C", "k").has_value());
    // A comment line is not a key, even when asked for with its semicolon.
    EXPECT_FALSE(IniValue(text, "A", "; k").has_value());
    const std::string longValue = "[S]\nv=" + std::string(2000, 'z') + "\n";
    // Longer values are cut to 1023 characters and not refused.
    EXPECT_EQ(IniValue(longValue, "S", "v").value_or("").size(), 1023u);
}

TEST_F(DiskMapTest, EngineTextsBecomeUtf8InCaptions)
{
    // A CP850 label with umlauts and a colour escape in the partition line.
    const std::string list = std::string("[PARTITIONSONDISK#80]\r\n") + InfoLine("#00I", 0x07, 0, 2048, 2048) +
                             "#00T=\xDA\x0ENTFS\xDA\x07 x\r\n#00S=@Dlc: \r\n#00V=\"B\x81ro\x84\"\r\n";
    CDiskMap map(0);
    map.m_selectedDisk = 1;
    ReadDiskListText(list, map, true);
    // The record keeps the engine's CP850 bytes unchanged; conversion happens only for the
    // caption.
    EXPECT_EQ(map.m_partitions[0].label, "B\x81ro\x84");
    // 0x81 and 0x84 become the two-byte UTF-8 forms of ü and ä. Each 0xDA goes away together with
    // the byte after it, and only then is the text cut to five characters: "NTFS x" leaves "NTFS
    // ".
    EXPECT_EQ(map.m_partitionButtons[0].caption, "B\xC3\xBCro\xC3\xA4 \r\n1 MB  NTFS ");
}

TEST(DiskMapRecords, LetterMaskBits)
{
    // Bit 0 is A and bit 25 is Z, in either case, so C is bit 2.
    EXPECT_EQ(LetterMaskBit('C'), 1u << 2);
    EXPECT_EQ(LetterMaskBit('c'), 1u << 2);
    EXPECT_EQ(LetterMaskBit('A'), 1u);
    EXPECT_EQ(LetterMaskBit('z'), 1u << 25);
    // '@', '[', '`' and '{' are the direct neighbours of the two letter ranges and would catch a
    // bound that is off by one.
    for (char c : {' ', '*', '#', '@', '[', '`', '{', '0', '\0'})
        EXPECT_EQ(LetterMaskBit(c), 0u) << int(c);
    // Where char is signed these values are negative, which must not lead to a shift by a wrong
    // amount.
    for (int c = 0x80; c < 0x100; ++c)
        EXPECT_EQ(LetterMaskBit(static_cast<char>(c)), 0u) << c;
}

TEST(DiskMapRecords, SizeTextsAndCaptions)
{
    // The count is in 512-byte sectors. From 2^21 sectors, 1 GiB, the text changes to gigabytes
    // with two decimals and a comma; one sector less still gives 1023 MB, as megabytes are cut and
    // not rounded. The trailing blank is part of the text.
    EXPECT_EQ(FormatSizeText(999u * 2048), "999 MB ");
    EXPECT_EQ(FormatSizeText(1536u * 2048), "1,50 GB ");
    EXPECT_EQ(FormatSizeText((uint64_t{1} << 21) - 1), "1023 MB ");
    EXPECT_EQ(FormatSizeText(uint64_t{1} << 21), "1,00 GB ");
    EXPECT_EQ(FormatSizeText(78139392), "37,26 GB ");
    EXPECT_EQ(FormatSizeText(0), "0 MB ");
    // 1 GiB + 5 MiB is 1.0048828125 GiB: rounded to 1,00; + 6 MiB to 1,01.
    EXPECT_EQ(FormatSizeText((1024u + 5u) * 2048), "1,00 GB ");
    EXPECT_EQ(FormatSizeText((1024u + 6u) * 2048), "1,01 GB ");
    // 2^43 sectors divided by 2^21 are 4194304 GB. The multiplication has to be done in 64 bits.
    EXPECT_EQ(FormatSizeText((uint64_t{1} << 32) * 2048), "4194304,00 GB ");

    CDiskMap map(1);
    map.m_disks[3].sectors = 1536u * 2048;
    EXPECT_EQ(FormatDiskCaption(3, &map), "# 3 \r\n1,50 GB ");
    // Without a map argument the caption comes from the source map. This test runs without the
    // fixture, so it clears that global map itself, before and after use.
    g_sourceMap.Reset(kResetAll);
    g_sourceMap.m_disks[0].sectors = 999u * 2048;
    EXPECT_EQ(FormatDiskCaption(0), "# 0 \r\n999 MB ");
    g_sourceMap.Reset(kResetAll);

    // The two blanks before "kann" are the trailing one of the size text and the one of the
    // sentence.
    EXPECT_EQ(FormatTovaDiskRefusal(1536u * 2048),
              "Diese Festplatte 1,50 GB  kann nicht gewählt werden, da diese als Datenträger(Image)- speicher "
              "(TOVA-HD) markiert und vor versehentlichem Ueberschreiben, seitens dieser Anwendung, geschuetzt ist!");

    std::tm date{};
    // std::tm counts years from 1900 and months from zero, so month 2 is March. The file name pads
    // the month to two digits but not the day.
    date.tm_year = 2026 - 1900;
    date.tm_mon = 2;
    date.tm_mday = 7;
    EXPECT_EQ(DefaultBackupFileName(true, &date), "Sicherung_Partition_am_2026_03_7.000");
    EXPECT_EQ(DefaultBackupFileName(false, &date), "Sicherung_ganze_Festplatte_am_2026_03_7.000");
    EXPECT_EQ(ExtendedTypeOf(0x05), 0x05);
    EXPECT_EQ(ExtendedTypeOf(0x0F), 0x0F);
    // 0x85 is not treated as an extended partition here; other types give 0 as well.
    EXPECT_EQ(ExtendedTypeOf(0x85), 0);
    EXPECT_EQ(ExtendedTypeOf(0x07), 0);
}

TEST_F(DiskMapTest, SelectionAndTheJobDriveMask)
{
    SelectionContext active;
    active.active = true;
    SelectionContext inactive;
    // Starts with many bits set, so the checks can tell a mask left alone from one set to 0.
    uint32_t mask = 0xFFFF;
    g_imageMap.m_partitions[0].currentLetter = 'c';
    g_imageMap.m_partitions[1].currentLetter = '*';
    g_imageMap.m_partitions[2].currentLetter = '#';
    g_imageMap.m_partitions[2].startSector = 2048;
    g_imageMap.m_partitions[2].lengthSectors = 100;
    g_imageMap.m_partitions[2].type = 7;
    g_imageMap.m_partitions[3].currentLetter = 'D';

    // An inactive context changes nothing, and FirstSelected gives 0, which means no selection.
    EXPECT_FALSE(SelectTargetPartition(g_imageMap, 0, inactive, mask));
    EXPECT_EQ(mask, 0xFFFFu);
    EXPECT_EQ(FirstSelected(g_imageMap, inactive), 0u);

    EXPECT_TRUE(SelectTargetPartition(g_imageMap, 0, active, mask));
    // Slot 0 has the letter 'c', so bit 2 is set. The old bits are gone: the mask is replaced by
    // each selection, not added to.
    EXPECT_EQ(mask, 1u << 2);
    EXPECT_EQ(g_imageMap.m_partitions[0].state, kPartitionSelectedTarget);
    EXPECT_EQ(g_imageMap.m_selectedPartition, 1);
    EXPECT_EQ(FirstSelected(g_imageMap, active), 1u);

    EXPECT_TRUE(SelectTargetPartition(g_imageMap, 3, active, mask));
    EXPECT_EQ(mask, 1u << 3);
    // Only one record is selected at a time; choosing slot 3 puts slot 0 back to normal.
    EXPECT_EQ(g_imageMap.m_partitions[0].state, kPartitionNormal);
    EXPECT_EQ(FirstSelected(g_imageMap, active), 4u);

    // Selecting a record without a real letter succeeds too, but it empties the mask. The same
    // holds for '#' as long as nothing else gives a letter.
    EXPECT_TRUE(SelectTargetPartition(g_imageMap, 1, active, mask));
    EXPECT_EQ(mask, 0u);
    EXPECT_TRUE(SelectTargetPartition(g_imageMap, 2, active, mask));
    EXPECT_EQ(mask, 0u);

    // A planned partition stands for the present one of the same place.
    g_targetMap.m_partitions[4] = g_imageMap.m_partitions[2];
    g_targetMap.m_partitions[4].currentLetter = '#';
    g_targetMap.m_partitions[6] = g_imageMap.m_partitions[2];
    g_targetMap.m_partitions[6].currentLetter = 'f';
    SelectionContext placement = active;
    placement.restorePlacement = 4;
    EXPECT_TRUE(SelectTargetPartition(g_imageMap, 2, placement, mask));
    // With restorePlacement set the mask takes the letter 'f' of slot 6, which is bit 5.
    EXPECT_EQ(mask, 1u << 5);
    uint32_t cleared = 0xFF;
    // Returns the slot counted from one, so 7 is slot 6; slot 4 lies at the same place but has no
    // real letter and is passed over. Without restorePlacement the mask ends at 0 and gets no
    // letter.
    EXPECT_EQ(FindMatchingPartition(g_targetMap, g_imageMap.m_partitions[2], active, cleared), 7u);
    EXPECT_EQ(cleared, 0u);

    // Other maps mark the chosen record 1 and leave the mask alone.
    mask = 0x55;
    // Set by hand so that the next selection has an old mark to take back.
    g_targetMap.m_partitions[6].state = kPartitionSelectedTarget;
    EXPECT_TRUE(SelectTargetPartition(g_targetMap, 4, active, mask));
    EXPECT_EQ(mask, 0x55u);
    EXPECT_EQ(g_targetMap.m_partitions[4].state, kPartitionChosen);
    EXPECT_EQ(g_targetMap.m_partitions[6].state, kPartitionNormal);
    EXPECT_EQ(g_targetMap.m_selectedPartition, 5);
}

TEST_F(DiskMapTest, ASystemLetterRefusesTheTargetDisk)
{
    // The mask is built from 'E' while the record says 'e', so the comparison has to ignore case.
    // Disk selection 2 means slot 1 in the records and buttons.
    g_protectedVolumes.letterMask = LetterMaskBit('E');
    g_targetMap.m_selectedDisk = 2;
    g_imageMap.m_selectedDisk = 2;
    g_targetMap.m_partitions[3].currentLetter = 'e';
    // Shown at first, so that hiding them after the refusal can be seen.
    g_targetMap.m_partitionButtons[0].visible = true;
    g_imageMap.m_partitionButtons[0].visible = true;

    // Quiet: marked, but the selection stays.
    EXPECT_TRUE(CheckTargetNotSystemDisk(true));
    EXPECT_EQ(g_targetMap.m_disks[1].refusedAsTarget, 1u);
    // The mark is set on the same disk in both the source and the target map.
    EXPECT_EQ(g_sourceMap.m_disks[1].refusedAsTarget, 1u);
    EXPECT_EQ(g_targetMap.m_selectedDisk, 2);
    EXPECT_TRUE(g_targetMap.m_partitionButtons[0].visible);
    EXPECT_EQ(g_targetMap.m_diskButtons[1].tip, "");

    EXPECT_TRUE(CheckTargetNotSystemDisk(false));
    // The tip names the letter in upper case, although the record holds it in lower case.
    EXPECT_EQ(g_targetMap.m_diskButtons[1].tip,
              "Festplatte kann nicht als Ziel gewählt werden, da diese das derzeit aktive Betriebssystemlaufwerk "
              "E: enthält!");
    EXPECT_TRUE(g_targetMap.m_diskButtons[1].refusedFaces);
    EXPECT_EQ(g_targetMap.m_selectedDisk, 0);
    EXPECT_EQ(g_imageMap.m_selectedDisk, 0);
    EXPECT_FALSE(g_targetMap.m_partitionButtons[0].visible);
    EXPECT_FALSE(g_imageMap.m_partitionButtons[0].visible);

    // No protected letter: nothing happens.
    for (CDiskMap* map : {&g_sourceMap, &g_targetMap, &g_imageMap})
        map->Reset(kResetAll);
    // The mask still protects E only. D is a letter outside it, and the blank and '*' have no bit
    // at all.
    g_targetMap.m_selectedDisk = 1;
    g_targetMap.m_partitions[0].currentLetter = 'D';
    g_targetMap.m_partitions[1].currentLetter = ' ';
    g_targetMap.m_partitions[2].currentLetter = '*';
    EXPECT_FALSE(CheckTargetNotSystemDisk(false));
    EXPECT_EQ(g_targetMap.m_disks[0].refusedAsTarget, 0u);
    EXPECT_EQ(g_targetMap.m_selectedDisk, 1);

    // 'C' is always the system letter.
    g_targetMap.m_partitions[1].currentLetter = 'C';
    // The mask holds no C at this point, so the hit comes from the fixed rule for that letter.
    EXPECT_TRUE(CheckTargetNotSystemDisk(false));
    EXPECT_NE(g_targetMap.m_diskButtons[0].tip.find("Betriebssystemlaufwerk C: "), std::string::npos);
}

TEST_F(DiskMapTest, PartitionRestoreOfAnImageIgnoresTargetHits)
{
    // The same kind of hit as in the test before. What differs is the context: a partition restore
    // with a known image start, where a protected letter on the target disk does not refuse it.
    g_protectedVolumes.letterMask = LetterMaskBit('C');
    TargetCheckContext restore;
    restore.wizardMode = kWizardModePartitionRestore;
    restore.imageStartKnown = true;
    g_targetMap.m_selectedDisk = 1;
    g_targetMap.m_partitions[0].currentLetter = 'C';
    EXPECT_FALSE(CheckTargetNotSystemDisk(false, restore));
    EXPECT_EQ(g_targetMap.m_selectedDisk, 1);

    // A source hit counts; in mode 175 only the target map's record is marked.
    g_sourceMap.m_selectedDisk = 3;
    // Source disk 3 is slot 2, while target disk 1 is slot 0, so a mark on the wrong disk would
    // show up.
    g_sourceMap.m_partitions[7].currentLetter = 'C';
    EXPECT_TRUE(CheckTargetNotSystemDisk(false, restore));
    EXPECT_EQ(g_targetMap.m_disks[2].refusedAsTarget, 1u);
    EXPECT_EQ(g_sourceMap.m_disks[2].refusedAsTarget, 0u);
    EXPECT_EQ(g_targetMap.m_selectedDisk, 1) << "a source hit leaves the target selection";
    EXPECT_EQ(g_targetMap.m_diskButtons[2].tip, "");
}

TEST_F(DiskMapTest, ProtectedVolumesOfTheSystem)
{
    // Four disks of 16 minor numbers each, as Linux numbers sd disks: the first partition of the
    // second disk is 8:17. Root and EFI share the first disk, and work folder, plain data and swap
    // file have a disk each.
    CFakeMounts mounts(m_folder);
    mounts.AddDisk("sdq", 8, 0);
    mounts.AddDisk("sdr", 8, 16);
    mounts.AddDisk("sds", 8, 32);
    mounts.AddDisk("sdt", 8, 48);
    mounts.AddPartition("sdq", "sdq1", 8, 1, "/");
    mounts.AddPartition("sdq", "sdq2", 8, 2, "/boot/efi", "vfat");
    const std::string work = m_folder + "work";
    const std::string data = m_folder + "data";
    const std::string swapHome = m_folder + "swaphome";
    mounts.AddPartition("sdr", "sdr1", 8, 17, work);
    mounts.AddPartition("sds", "sds1", 8, 33, data);
    mounts.AddPartition("sdt", "sdt1", 8, 49, swapHome);
    ASSERT_EQ(::mkdir((work + "/zt").c_str(), 0755), 0);
    disk_test::WriteFileBytes(swapHome + "/swapfile", "");
    const std::string swaps = m_folder + "swaps";
    // Laid out like /proc/swaps, with a title line that is no entry. The area is a file here, so
    // the volume it lies on is the one to protect.
    disk_test::WriteFileBytes(swaps, "Filename\tType\tSize\tUsed\tPriority\n" + swapHome +
                                         "/swapfile                       file\t\t1024\t0\t-2\n");
    // The volumes to protect follow from the system's mounts, the two folders and the swap areas.
    // The work folder is a subfolder of its mount point, so its volume has to be found from a path
    // that is no mount point.
    const ProtectedVolumes found = FindProtectedVolumes("/usr/lib/nowhere/", work + "/zt/", swaps);
    const char root = mounts.LetterOf("/");
    const char efi = mounts.LetterOf("/boot/efi");
    const char workLetter = mounts.LetterOf(work);
    const char dataLetter = mounts.LetterOf(data);
    const char swapLetter = mounts.LetterOf(swapHome);
    EXPECT_EQ(root, 'C');
    EXPECT_NE(found.letterMask & LetterMaskBit(root), 0u);
    EXPECT_NE(found.letterMask & LetterMaskBit(efi), 0u);
    EXPECT_NE(found.letterMask & LetterMaskBit(workLetter), 0u);
    EXPECT_NE(found.letterMask & LetterMaskBit(swapLetter), 0u);
    // Nothing of the system lies on the data volume, so it stays free; this keeps the test from
    // passing when simply everything is protected.
    EXPECT_EQ(found.letterMask & LetterMaskBit(dataLetter), 0u);
    auto has = [](const std::vector<uint64_t>& list, uint64_t value) {
        return std::find(list.begin(), list.end(), value) != list.end();
    };
    // diskDevices holds the numbers of whole disks, for instance 8:16 for the partition 8:17.
    // volumeDevices holds the partitions' own numbers.
    EXPECT_TRUE(has(found.diskDevices, makedev(8, 0)));
    EXPECT_TRUE(has(found.diskDevices, makedev(8, 16)));
    EXPECT_TRUE(has(found.diskDevices, makedev(8, 48)));
    EXPECT_FALSE(has(found.diskDevices, makedev(8, 32)));
    EXPECT_TRUE(has(found.volumeDevices, makedev(8, 2)));
    EXPECT_FALSE(has(found.volumeDevices, makedev(8, 33)));

    // The program folder on the data volume protects it too.
    const ProtectedVolumes withProgram = FindProtectedVolumes(data + "/", work + "/zt/", swaps);
    EXPECT_NE(withProgram.letterMask & LetterMaskBit(dataLetter), 0u);
    EXPECT_TRUE(has(withProgram.diskDevices, makedev(8, 32)));
}

TEST_F(DiskMapTest, TheRunningSystemsRootIsProtected)
{
    // The real mount table: when '/' lies on a block device, its letter C and
    // its disk are protected, and so is the volume of the work folder.
    platform::CDriveMap map;
    platform::DriveMapSources sources;
    sources.readVolumes = false;
    ASSERT_EQ(map.Scan(sources), platform::CDriveMap::kScanOk);
    const platform::DriveMapEntry* root = map.FindMountPoint("/");
    // In a container, for example, '/' often lies on an overlay without a block device of its own;
    // then there is nothing to compare.
    if (root == nullptr)
        GTEST_SKIP() << "'/' is no block device here";
    // The global sources are put back directly after the call and before the checks, since a
    // failing ASSERT leaves the test at once.
    const platform::DriveMapSources saved = g_driveMapSources;
    g_driveMapSources = sources;
    const ProtectedVolumes found = FindProtectedVolumes("", m_folder);
    g_driveMapSources = saved;
    EXPECT_EQ(root->letter, 'C');
    EXPECT_NE(found.letterMask & LetterMaskBit('C'), 0u);
    EXPECT_NE(std::find(found.volumeDevices.begin(), found.volumeDevices.end(), root->device),
              found.volumeDevices.end());
    // 0 means that no whole disk is known for the volume, so only the volume itself can be
    // checked.
    if (root->diskDevice != 0) {
        EXPECT_NE(std::find(found.diskDevices.begin(), found.diskDevices.end(), root->diskDevice),
                  found.diskDevices.end());
    }
    struct stat st;
    ASSERT_EQ(::stat(m_folder.c_str(), &st), 0);
    // The work folder may lie on a file system the map does not list, such as tmpfs; then no
    // letter can be expected for it.
    if (const platform::DriveMapEntry* work = map.FindDevice(st.st_dev)) {
        EXPECT_NE(found.letterMask & LetterMaskBit(work->letter), 0u) << work->mountPoint;
    }
}

TEST_F(DiskMapTest, ASwapPartitionProtectsItsDiskWithoutALetter)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making device nodes needs root";
    CFakeMounts mounts(m_folder);
    mounts.AddDisk("sdq", 8, 0);
    // The empty mount point makes the partition known in sysfs only. There is no line in the mount
    // table, and therefore no letter.
    mounts.AddPartition("sdq", "sdq5", 8, 5, "");
    const std::string swapNode = m_folder + "swapnode";
    const std::string diskNode = m_folder + "disknode";
    // Even root may be refused this, for instance in a container, so a failure skips the test.
    if (::mknod(swapNode.c_str(), S_IFBLK | 0600, makedev(8, 5)) != 0 ||
        ::mknod(diskNode.c_str(), S_IFBLK | 0600, makedev(8, 0)) != 0)
        GTEST_SKIP() << "device nodes cannot be made here";
    const std::string swaps = m_folder + "swaps";
    // The swap entry names a device node. Its number 8:5 leads in the fake sysfs to a folder
    // inside that of sdq, which is 8:0.
    disk_test::WriteFileBytes(swaps, "Filename Type Size Used Priority\n" + swapNode + " partition 1024 0 -2\n");
    g_protectedVolumes = FindProtectedVolumes("", "", swaps);
    ASSERT_EQ(g_protectedVolumes.diskDevices.size(), 1u);
    EXPECT_EQ(g_protectedVolumes.diskDevices[0], makedev(8, 0));

    // Drive 0x81 of this process is that disk: refused as a target although
    // none of its partitions has a letter.
    const char* saved = std::getenv("ZT_DISKS");
    // Copied at once, because the setenv below may make the pointer from getenv invalid.
    const std::string savedValue = saved != nullptr ? saved : "";
    const std::string image = MakeImage("plain.img", 2048);
    ::setenv("ZT_DISKS", (image + ":" + diskNode).c_str(), 1);
    // The colon-separated list gives index 0 to the image and index 1 to the node. An ordinary
    // file is no device, so index 0 has no number.
    EXPECT_EQ(DiskDeviceOfIndex(1).value_or(0), makedev(8, 0));
    EXPECT_FALSE(DiskDeviceOfIndex(0).has_value());
    // Selection 1 is the plain image, which must stay allowed; only selection 2, the disk with the
    // swap partition, is refused.
    g_targetMap.m_selectedDisk = 1;
    EXPECT_FALSE(CheckTargetNotSystemDisk(false));
    g_targetMap.m_selectedDisk = 2;
    EXPECT_TRUE(CheckTargetNotSystemDisk(false));
    EXPECT_EQ(g_targetMap.m_disks[1].refusedAsTarget, 1u);
    EXPECT_EQ(g_targetMap.m_selectedDisk, 0);
    // An unset variable is removed again and not left behind as an empty one.
    if (saved != nullptr)
        ::setenv("ZT_DISKS", savedValue.c_str(), 1);
    else
        ::unsetenv("ZT_DISKS");
}

// ---- Lists written by the real engine ------------------------------------

struct SfdiskPartition
{
    uint64_t start = 0;
    uint64_t size = 0;
    unsigned type = 0;
    bool bootable = false;
};

// Takes the partitions from sfdisk's JSON output as an independent reading of the same table. It
// gives an empty list when the command fails or nothing matches.
std::vector<SfdiskPartition> SfdiskJson(const std::string& image)
{
    // The sbin folders are added because an ordinary user's PATH often lacks them.
    const disk_test::CommandResult result =
        RunCommand("PATH=$PATH:/sbin:/usr/sbin sfdisk --json " + Quoted(image));
    std::vector<SfdiskPartition> partitions;
    // Matches one innermost object at a time, since [^{}]* cannot cross a brace. It needs start,
    // size and type in this order; the rest of the object is kept as the fourth group for the boot
    // flag.
    const std::regex entry(R"re(\{[^{}]*"start":\s*(\d+),\s*"size":\s*(\d+),\s*"type":\s*"([0-9a-fA-F]+)"([^{}]*)\})re");
    for (std::sregex_iterator it(result.output.begin(), result.output.end(), entry), end; it != end; ++it) {
        SfdiskPartition partition;
        partition.start = std::stoull((*it)[1]);
        partition.size = std::stoull((*it)[2]);
        // The type is hex without a prefix, so "c" becomes 0x0C.
        partition.type = unsigned(std::stoul((*it)[3], nullptr, 16));
        partition.bootable = (*it)[4].str().find("\"bootable\": true") != std::string::npos;
        partitions.push_back(partition);
    }
    return partitions;
}

// Adds the built engine to the fixture, so the reader is checked against lists that the test did
// not write itself. A test has to set and create m_home before it calls RunEngine.
class EngineDiskListTest : public DiskMapTest
{
protected:
    // Runs the engine headless on `disks` with the work folder m_home.
    int RunEngine(const std::string& disks, const std::string& function)
    {
        // The process number in the name keeps test runs that go on at the same time from sharing
        // one status block.
        const std::string block = "/zt-core-test-" + std::to_string(::getpid());
        // The empty DISPLAY and the null input keep the engine from opening windows or waiting for
        // keys. After 120 seconds timeout ends it with a non-zero code, so a hang becomes a failed
        // test. Its output goes to engine.out, which the callers print on failure.
        const disk_test::CommandResult result = RunCommand(
            "cd " + Quoted(m_folder) + " && ZT_DISKS=" + Quoted(disks) + " ZT_HOME=" + Quoted(m_home) +
            " ZT_STATUS_BLOCK=" + Quoted(block) + " DISPLAY='' timeout 120 " + Quoted(ZT_BUILT_ENGINE) +
            " -LGE -HDFunctions " + function + " </dev/null >" + Quoted(m_folder + "engine.out") + " 2>&1");
        ::unlink(("/dev/shm" + block).c_str());
        return result.exitCode;
    }

    // Has to end in a slash, because the list's file name is appended to it directly.
    std::string m_home;
};

TEST_F(EngineDiskListTest, ListsMatchSfdisk)
{
    ZT_REQUIRE_TOOL("sfdisk");
    ZT_REQUIRE_TOOL("mkfs.fat");
    m_home = m_folder + "home/";
    ASSERT_EQ(::mkdir(m_home.c_str(), 0700), 0);
    // Disk a: a FAT primary with the boot flag, an extended partition with
    // two logical ones; disk b: two primaries.
    const std::string a = MakeImage("a disk.img", 409600);
    const std::string b = MakeImage("b.img", 131072);
    // The extended partition runs from 104448 to 404448. The logical ones, 106496 to 156496 and
    // 159744 to 219744, lie inside it with gaps for the links of the chain.
    Partition(a, "label: dos\nstart=2048, size=100000, type=c, bootable\nstart=104448, size=300000, type=5\n"
                 "start=106496, size=50000, type=83\nstart=159744, size=60000, type=7\n");
    Partition(b, "label: dos\nstart=2048, size=40000, type=83\nstart=43008, size=80000, type=b, bootable\n");
    // The offset is in sectors and the size in blocks of 1024 bytes: 50000 blocks are the 100000
    // sectors of the first partition.
    ASSERT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin mkfs.fat -F 16 -n FIXTURE --offset 2048 " + Quoted(a) +
                         " 50000 >/dev/null 2>&1")
                  .exitCode,
              0);
    const std::vector<std::string> images = {a, b};
    const std::string disks = a + ":" + b;

    // This run lists the disks only; the partitions of each disk are asked for one by one in the
    // loop below.
    ASSERT_EQ(RunEngine(disks, "@ListDisk"), 0) << disk_test::ReadFileBytes(m_folder + "engine.out");
    const std::string list = m_home + "@DISKLIST.ZT@";
    ASSERT_EQ(ReadDiskList(list, g_sourceMap, false), kDiskListRead);
    for (unsigned i = 0; i < images.size(); ++i) {
        struct stat st;
        ASSERT_EQ(::stat(images[i].c_str(), &st), 0);
        EXPECT_EQ(g_sourceMap.m_disks[i].driveNumber, 0x80 + i);
        EXPECT_EQ(g_sourceMap.m_disks[i].sectors, uint64_t(st.st_size) / 512) << i;
        EXPECT_EQ(g_sourceMap.m_disks[i].heads, 255);
        EXPECT_EQ(g_sourceMap.m_disks[i].sectorsPerTrack, 63);
        // 16065 is 255 * 63, the sectors of one cylinder. Disk a with 409600 sectors has 25 whole
        // cylinders, and the rest is dropped.
        EXPECT_EQ(g_sourceMap.m_disks[i].cylinders, uint64_t(st.st_size) / 512 / 16065);
    }
    EXPECT_EQ(g_sourceMap.m_disks[0].bootValue, 2048u) << "the boot partition's start";
    EXPECT_EQ(g_sourceMap.m_disks[1].bootValue, 43008u);
    for (unsigned i = 2; i < kMapDisks; ++i)
        EXPECT_EQ(g_sourceMap.m_disks[i].driveNumber, 0) << i;

    for (unsigned disk = 0; disk < images.size(); ++disk) {
        char function[32];
        std::snprintf(function, sizeof function, "@ListDisk:%02X", 0x80 + disk);
        ASSERT_EQ(RunEngine(disks, function), 0) << disk_test::ReadFileBytes(m_folder + "engine.out");
        // Has to be set in each pass before the read, because the selection decides which section
        // is taken; the read of the disk list above left it at 0.
        g_sourceMap.m_selectedDisk = static_cast<uint8_t>(disk + 1);
        ASSERT_EQ(ReadDiskList(list, g_sourceMap, true), kDiskListRead);

        const std::vector<SfdiskPartition> expected = SfdiskJson(images[disk]);
        // An empty result would let the comparison below pass without checking much.
        ASSERT_FALSE(expected.empty());
        // Every partition sfdisk reports, in its order; between them the
        // reader may only hold the extended chain's own links, which lie in
        // the extended partition.
        const SfdiskPartition* extended = nullptr;
        for (const SfdiskPartition& partition : expected) {
            if (partition.type == 0x05 || partition.type == 0x0F)
                extended = &partition;
        }
        // Both lists are walked side by side. `next` moves on only when a record matches in start
        // and size, so a missing or misplaced partition stops it and the count after the loop is
        // too small.
        size_t next = 0;
        unsigned records = 0;
        for (unsigned i = 0; i < kMapPartitions; ++i) {
            const PartitionRecord& record = g_sourceMap.m_partitions[i];
            if (record.type == 0)
                continue;
            ++records;
            EXPECT_EQ(record.diskSectors, g_sourceMap.m_disks[disk].sectors);
            if (next < expected.size() && record.startSector == expected[next].start &&
                record.lengthSectors == expected[next].size) {
                EXPECT_EQ(record.type, expected[next].type) << "disk " << disk << " record " << i;
                EXPECT_EQ(record.bootFlag, expected[next].bootable ? 0x80 : 0) << "disk " << disk << " record " << i;
                ++next;
                continue;
            }
            // A record sfdisk does not report is allowed only as a link of an extended chain. Disk
            // b has no extended partition, so any extra record there fails.
            ASSERT_NE(extended, nullptr) << "disk " << disk << " record " << i << " start " << record.startSector;
            EXPECT_NE(ExtendedTypeOf(record.type), 0) << "disk " << disk << " record " << i;
            EXPECT_GE(record.startSector, extended->start);
            // Compared by end sector, so the link has to lie in the extended partition as a whole
            // and not only with its start.
            EXPECT_LE(record.startSector + record.lengthSectors, extended->start + extended->size);
        }
        EXPECT_EQ(next, expected.size()) << "disk " << disk << ": not every partition of sfdisk was read";
        EXPECT_GE(records, expected.size());
        EXPECT_EQ(g_sourceMap.m_hasExtended, extended != nullptr ? 1 : 0);
    }
    // The FAT's label reached the record of disk a's first partition.
    g_sourceMap.m_selectedDisk = 1;
    // The engine last ran for the second disk, so the section of the first disk must still be in
    // the list.
    ASSERT_EQ(ReadDiskList(list, g_sourceMap, true), kDiskListRead);
    EXPECT_EQ(g_sourceMap.m_partitions[0].label, "FIXTURE");
    EXPECT_NE(g_sourceMap.m_partitions[0].partitionLine.find("FAT16"), std::string::npos);
    // 1048576 is the byte offset of the first partition, 2048 sectors of 512 bytes.
    const std::string blkid =
        RunCommand("PATH=$PATH:/sbin:/usr/sbin blkid -p -o value -s UUID -O 1048576 " + Quoted(a)).output;
    // Skipped when blkid is not there or prints nothing; a FAT serial has nine characters with its
    // dash.
    if (blkid.size() >= 9) {
        // The volume serial as blkid reads it ("D22C-7C1F").
        const std::string serial = blkid.substr(0, 4) + blkid.substr(5, 4);
        EXPECT_EQ(g_sourceMap.m_partitions[0].partitionSerial, std::stoull(serial, nullptr, 16));
    }
    // Every list was found, so no read may have raised a box.
    EXPECT_TRUE(m_boxes.empty());
}

}  // namespace
