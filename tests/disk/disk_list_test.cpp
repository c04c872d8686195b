// The disk-list file for the front-end: its head byte for byte, the state of
// a disk read from sector 0, the disk lines with 64-bit sizes, the partition
// sections and their INI edit, the file written through a temporary name,
// and whole listings over sparse disk images checked with sfdisk and blkid.
#include "engine/disk/disk_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <regex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/disk/disk_settings.h"
#include "engine/disk/disk_table.h"
#include "engine/disk/hard_disk.h"
#include "engine/disk/partition_id.h"
#include "engine/disk/physical_drive.h"
#include "engine/shell/list_box_switches.h"
#include "engine/shell/marked_string_array.h"
#include "engine/shell/message_box.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/status_block.h"
#include "engine/shell/text_view.h"
#include "platform/drives.h"
#include "platform/win_error.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/shell/console_test_fixture.h"

namespace
{

using disk_test::CDiskImageTest;
using disk_test::Quoted;
using disk_test::ReadFileBytes;
using disk_test::ReadImageSector;
using disk_test::RunCommand;
using disk_test::Sector;
using disk_test::WriteFileBytes;
using disk_test::WriteImageSector;

// Put in front of a single command, hence the trailing space. The assignment holds for that
// command alone and lets the shell find sfdisk, mkfs.fat and blkid where the user's PATH has no
// sbin folders.
const std::string kSbin = "PATH=$PATH:/sbin:/usr/sbin ";
constexpr uint64_t kGoldenTime = 1234567890;  // 0x499602D2

// A missing variable is recorded as a failure, but the function still returns a path under the
// current folder, because EXPECT_NE does not stop the caller and a null root must not reach
// std::string.
std::string GoldenPath(const std::string& name)
{
    const char* root = std::getenv("ZT_TEST_SOURCE_DIR");
    EXPECT_NE(root, nullptr) << "ZT_TEST_SOURCE_DIR names the source tree";
    return std::string(root != nullptr ? root : ".") + "/tests/disk/golden/" + name;
}

// Has the shape of std::time, so it can take the place of the listing's clock. With the time
// fixed, the T= line is known and the head of a whole listing can be compared with the golden
// file.
std::time_t GoldenClock(std::time_t* out)
{
    if (out != nullptr)
        *out = std::time_t(kGoldenTime);
    return std::time_t(kGoldenTime);
}

// The check word of the partition-table marker, computed bit by bit:
// polynomial 0x04C11DB7, most significant bit first, start 0, result
// complemented.
uint32_t MarkerCrc(const uint8_t* bytes, size_t length)
{
    // With a start value of 0, leading zero bytes leave the register at 0. A run of nothing but
    // zero bytes therefore ends as 0xFFFFFFFF, which comes from the final complement alone.
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        // The byte enters at bits 24 to 31, since the top bit is the one tested and shifted out
        // first.
        crc ^= uint32_t(bytes[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return ~crc;
}

// Stores the value low byte first, as partition tables and boot sectors hold their numbers,
// whatever the byte order of the host: 0x12345678 becomes 78 56 34 12.
void Put32(uint8_t* at, uint32_t value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
    at[2] = uint8_t(value >> 16);
    at[3] = uint8_t(value >> 24);
}

// Copies the bytes without a terminator and without a bounds check, so offset plus length must
// stay within 512. The tightest cases here end at 510, just before the boot signature.
void PutText(Sector& sector, size_t offset, const std::string& text)
{
    std::memcpy(sector.data() + offset, text.data(), text.size());
}

// The signature fills the last two bytes of the sector. Cases that put text at 500 or later rely
// on that text ending before them.
void Sign(Sector& sector)
{
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

// Fills one of the four 16-byte slots of the table, so slot must be 0 to 3. Slot 3 starts at 0x1EE
// and ends at 509, directly before the signature. The bytes between the named fields keep what
// they held, which is zero in a fresh sector.
void SetEntry(Sector& sector, unsigned slot, uint8_t boot, uint8_t type, uint32_t start, uint32_t length,
              uint8_t endHead = 0xFE)
{
    uint8_t* entry = sector.data() + 0x1BE + 16 * slot;
    entry[0] = boot;
    entry[4] = type;
    entry[5] = endHead;
    Put32(entry + 8, start);
    Put32(entry + 12, length);
}

// Writes eight marker bytes at 0x1A0 and their check word at 0x1A8. The word ends at 0x1AB, well
// before the table at 0x1BE, so this can be combined with SetEntry in either order.
void SetValidMarker(Sector& sector)
{
    const uint8_t pattern[8] = {0xF6, 0xF6, 0xF6, 0xF6, 0x3E, 0x00, 0x00, 0x00};
    std::memcpy(sector.data() + 0x1A0, pattern, sizeof pattern);
    Put32(sector.data() + 0x1A8, MarkerCrc(pattern, sizeof pattern));
}

// Counts matches that do not overlap, because the search goes on behind the whole match: "aa" is
// found twice in "aaaa". The part must not be empty, or the position would not move on.
size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Every line feed follows a carriage return, and no carriage return stands
// alone.
bool AllLinesEndInCrLf(const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        // The test for i == 0 comes first, so the look back at i - 1 stays inside the text.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            return false;
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))
            return false;
    }
    // The loop accepts "a\r\nb", whose last line has no end, so the final two bytes are tested
    // separately. An empty text counts as a failure, which keeps a missing file from passing.
    return !text.empty() && text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
}

std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        // A last line without its CR LF is still returned. A text that does end in CR LF gives no
        // extra empty line: start then equals the size and the loop stops.
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        // After an unfinished last line this goes two past the size, which simply ends the loop.
        start = end + 2;
    }
    return lines;
}

// The value of `key` in the first section `section` of an INI text, read
// the way the front-end reads it: section and key without regard to case,
// comment lines skipped. False when absent.
bool IniValue(const std::string& text, const std::string& section, const std::string& key, std::string& value)
{
    const auto upper = [](std::string s) {
        for (char& c : s)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    // The two flags together keep the search to the first section of the name. The value is
    // written on success alone, so a caller's old value survives a miss.
    bool inSection = false;
    bool seen = false;
    for (const std::string& line : LinesOf(text)) {
        if (!line.empty() && line[0] == '[') {
            // A new heading while inside the wanted section ends it. A second section of the same
            // name is not looked at, so a key that stands there alone is reported as absent.
            if (seen && inSection)
                return false;
            inSection = upper(line) == "[" + upper(section) + "]";
            seen = seen || inSection;
            continue;
        }
        if (!inSection || line.empty() || line[0] == ';')
            continue;
        // The key is everything before the first equals sign, with no blanks removed, and the
        // value is everything behind it. "Other = 1" would thus need the key "Other " with its
        // blank.
        const size_t equals = line.find('=');
        if (equals != std::string::npos && upper(line.substr(0, equals)) == upper(key)) {
            value = line.substr(equals + 1);
            return true;
        }
    }
    return false;
}

// Pads to eight digits but does not cut: 262144 gives 00040000, while 0x100000000 would give nine
// digits. Callers that compare one half of a 64-bit number pass values below that limit.
std::string Hex8(uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%08llX", static_cast<unsigned long long>(value));
    return text;
}

// ---- The head ---------------------------------------------------------------

TEST(DiskListHeadTest, MatchesTheGoldenFileByteForByte)
{
    const std::string golden = ReadFileBytes(GoldenPath("disk_list_head.bin"));
    // ReadFileBytes returns an empty string for a file it cannot open, so a missing golden file is
    // told apart here from a head that differs.
    ASSERT_FALSE(golden.empty());
    const std::string head = BuildDiskListHead(kGoldenTime);
    EXPECT_EQ(head, golden);

    EXPECT_TRUE(AllLinesEndInCrLf(head));
    const std::vector<std::string> lines = LinesOf(head);
    // The 20 lines are the [TIME] heading, the T line, 17 comment lines and the [DISKLIST]
    // heading. As neither the first two nor the last can begin with a semicolon, the count of 17
    // further down proves that everything between them is a comment.
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.front(), "[TIME]");
    EXPECT_EQ(lines[1], "T=499602D2");
    EXPECT_EQ(lines.back(), "[DISKLIST]");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l[0] == ';'; }), 17);
    EXPECT_EQ(lines[17], ";#??V=\"VolumeLabel\"");
}

TEST(DiskListHeadTest, TimeIsUpperCaseHexWithoutLeadingZeros)
{
    // The time is printed without padding, unlike the sizes in the disk lines. Zero still needs
    // one digit, and the third value is the largest that fits in eight.
    struct Case
    {
        uint64_t time;
        const char* line;
    } cases[] = {{0, "T=0"}, {0xABCDEF, "T=ABCDEF"}, {0xFFFFFFFFu, "T=FFFFFFFF"}};
    for (const Case& c : cases)
        EXPECT_EQ(LinesOf(BuildDiskListHead(c.time))[1], c.line);
}

// ---- Sector 0 -----------------------------------------------------------------

TEST(SectorZeroTest, IndependentMarkerCrcMatchesTheKnownCheckValue)
{
    // This checks the helper of the tests against the customary CRC test input. The shield cases
    // below build their check word with it, so they do not depend on the engine's own calculation.
    const char* text = "123456789";
    EXPECT_EQ(MarkerCrc(reinterpret_cast<const uint8_t*>(text), 9), 0x765E7680u);
}

// One row of the classification table: how to fill a zeroed sector, the flags the disk had before,
// and the three results expected from ClassifySectorZero.
struct SectorCase
{
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*build)(Sector& sector);
    uint16_t oldFlags;
    std::string text;
    uint16_t flags;
    uint32_t bootStart;
};

// The rows vary one condition at a time, often next to a row that succeeds. Two rows pin what
// happens to old flags without a signature: a zero sector hands back 0x0002 unchanged. The
// expected flags are sums of single bits, so 0x0028 means 0x0008 with 0x0020.
const SectorCase kSectorCases[] = {
    {"all zero", [](Sector&) {}, 0x0000, " may be free?", 0x0000, 0},
    {"all zero keeps the flags it had", [](Sector&) {}, 0x0002, " may be free?", 0x0002, 0},
    {"boot signature only", [](Sector& s) { Sign(s); }, 0x0000, "no Partitions", 0x0001, 0},
    {"prepared free drive", [](Sector& s) { PutText(s, 16, "Zantorium"); }, 0x0000, "FreeDriveReady4Backup",
     0x0002, 0},
    {"prepared free drive off by one", [](Sector& s) { PutText(s, 17, "Zantorium"); }, 0x0000,
     " may be free?", 0x0000, 0},
    {"prepared free drive with an empty table",
     [](Sector& s) {
         // The same text without a signature gives "FreeDriveReady4Backup" in an earlier row. With
         // the signature present the empty table decides, and both the text and flag 0x0002 are
         // gone.
         PutText(s, 16, "Zantorium");
         Sign(s);
     },
     0x0000, "no Partitions", 0x0001, 0},
    {"typed entry without the boot signature", [](Sector& s) { SetEntry(s, 0, 0x80, 0x07, 2048, 1000); },
     0x0000, " may be free?", 0x0000, 0},
    {"boot flag without a type",
     [](Sector& s) {
         // An entry of type 0 does not count as a partition for the text, yet its boot flag still
         // sets 0x0008 and its start, 63, becomes the boot start.
         Sign(s);
         SetEntry(s, 1, 0x80, 0x00, 63, 0);
     },
     0x0000, "no Partitions", 0x0008, 63},
    {"the last entry with a boot flag gives B",
     [](Sector& s) {
         // Slots 0 and 2 both have the boot flag, and the later one wins, so 0x12345678 is
         // expected and not 2048. Slot 3 comes later still but has no boot flag, so its start must
         // not be taken.
         Sign(s);
         SetEntry(s, 0, 0x80, 0x07, 2048, 1000);
         SetEntry(s, 2, 0x80, 0x0C, 0x12345678, 1000);
         SetEntry(s, 3, 0x00, 0x83, 0x7FFFFFFF, 1000);
     },
     0x0000, "incl.MBR", 0x0008, 0x12345678},
    {"image store marker",
     [](Sector& s) {
         // The text changes to the image store's, but the partition bit stays: 0x0008 with 0x0020
         // gives 0x0028. The entry has no boot flag, so the boot start is 0.
         Sign(s);
         SetEntry(s, 0, 0x00, 0x07, 2048, 1000);
         PutText(s, 300, "ToVa");
     },
     0x0000, kTovaStateText, 0x0028, 0},
    {"image store marker at 506",
     [](Sector& s) {
         // 506 is the last offset at which four characters fit before the signature at 510. The
         // table is empty, so 0x0001 is combined with 0x0020.
         Sign(s);
         PutText(s, 506, "ToVa");
     },
     0x0000, kTovaStateText, 0x0021, 0},
    {"image store marker in the wrong case",
     [](Sector& s) {
         // The search for the marker minds upper and lower case, so this sector counts as having
         // an empty table and nothing more.
         Sign(s);
         PutText(s, 300, "TOVA");
     },
     0x0000, "no Partitions", 0x0001, 0},
    {"image store marker without the boot signature", [](Sector& s) { PutText(s, 300, "ToVa"); }, 0x0000,
     " may be free?", 0x0000, 0},
    {"backup disk",
     [](Sector& s) {
         // Type 0xDA in slot 0 and the text "@BD:" together make a backup disk. The eight
         // characters behind the text become the end of the state text.
         Sign(s);
         SetEntry(s, 0, 0x00, 0xDA, 1, 1000);
         PutText(s, 100, "@BD:20240131");
     },
     0x0000, "Backup20240131", 0x0004, 0},
    {"backup disk by its end head",
     [](Sector& s) {
         // The type is 0 here and the end head is 0x99 instead of the default 0xFE. Either sign in
         // the first entry is enough to have the backup text taken.
         Sign(s);
         SetEntry(s, 0, 0x00, 0x00, 0, 0, 0x99);
         PutText(s, 100, "@BD:31.01.24");
     },
     0x0000, "Backup31.01.24", 0x0004, 0},
    {"backup marker at 500 with its date up to the sector end",
     [](Sector& s) {
         // The date field is eight bytes long and starts at 504, so it reaches exactly to 511. Six
         // characters are written, and the signature supplies the other two: 0x55 shows as U,
         // followed by 0xAA.
         SetEntry(s, 0, 0x00, 0xDA, 1, 1000);
         PutText(s, 500, "@BD:202401");
         Sign(s);
     },
     0x0000, "Backup202401U\xAA", 0x0004, 0},
    {"backup marker at 506 is not taken",
     [](Sector& s) {
         // The marker itself fits in front of the signature, but its date would run from 510 to
         // 517, past the end of the sector. The entry then counts as an ordinary partition.
         SetEntry(s, 0, 0x00, 0xDA, 1, 1000);
         PutText(s, 506, "@BD:");
         Sign(s);
     },
     0x0000, "incl.MBR", 0x0008, 0},
    {"backup marker at 501 is not taken",
     [](Sector& s) {
         // The nearest miss: 501 plus 4 for the marker plus 8 for the date is 513, one byte more
         // than the sector has. The row at 500 is the last that fits.
         SetEntry(s, 0, 0x00, 0xDA, 1, 1000);
         PutText(s, 501, "@BD:");
         Sign(s);
     },
     0x0000, "incl.MBR", 0x0008, 0},
    {"backup marker without the marker entry",
     [](Sector& s) {
         // The text alone is not enough. With type 0x07 and the default end head the disk is an
         // ordinary partitioned one, whatever stands at offset 100.
         Sign(s);
         SetEntry(s, 0, 0x00, 0x07, 2048, 1000);
         PutText(s, 100, "@BD:20240131");
     },
     0x0000, "incl.MBR", 0x0008, 0},
    {"control bytes in the backup date",
     [](Sector& s) {
         Sign(s);
         SetEntry(s, 0, 0x00, 0xDA, 1, 1000);
         // The length 12 is given because the text holds a zero byte. The literal is split behind
         // \x1F so that the following 4 is not read as another hex digit. The four control bytes
         // come out as four blanks.
         PutText(s, 100, std::string("@BD:20\r\n\0\x1F" "4X", 12));
     },
     0x0000, "Backup20    4X", 0x0004, 0},
    {"backup disk that is an image store",
     [](Sector& s) {
         // Both markers are present. The backup text is the one shown, while the flags record
         // both: 0x0004 with 0x0020.
         Sign(s);
         SetEntry(s, 0, 0x00, 0xDA, 1, 1000);
         PutText(s, 100, "@BD:20240131");
         PutText(s, 200, "ToVa");
     },
     0x0000, "Backup20240131", 0x0024, 0},
    {"shielded table",
     [](Sector& s) {
         // The same first entry as a backup disk, but with the check-worded marker in place of
         // "@BD:". That makes the table a shielded one with flag 0x0010 and no partition bit.
         Sign(s);
         SetEntry(s, 0, 0x00, 0xDA, 1, 1000);
         SetValidMarker(s);
     },
     0x0000, "SHIELD-55AA", 0x0010, 0},
    {"shielded table with a marker at 506 that is not taken",
     [](Sector& s) {
         // A backup marker without room for its date must not end the classification early: the
         // shield marker is still looked at and gives the state.
         SetEntry(s, 0, 0x00, 0xDA, 1, 1000);
         SetValidMarker(s);
         PutText(s, 506, "@BD:");
         Sign(s);
     },
     0x0000, "SHIELD-55AA", 0x0010, 0},
    {"shield marker with a wrong check word",
     [](Sector& s) {
         Sign(s);
         SetEntry(s, 0, 0x00, 0xDA, 1, 1000);
         SetValidMarker(s);
         // Changing one bit of the stored check word is enough to make the marker invalid, and the
         // disk falls back to an ordinary partitioned one.
         s[0x1A8] ^= 0x01;
     },
     0x0000, "incl.MBR", 0x0008, 0},
    {"valid shield marker without the marker entry",
     [](Sector& s) {
         // The marker and its check word are right, but the first entry is of type 0x07, so the
         // marker is ignored.
         Sign(s);
         SetEntry(s, 0, 0x00, 0x07, 2048, 1000);
         SetValidMarker(s);
     },
     0x0000, "incl.MBR", 0x0008, 0},
};

TEST(SectorZeroTest, ClassifiesByTheTableInItsOrder)
{
    // Each row starts from its own zeroed sector, so nothing carries over. The checks are EXPECT
    // and print the row's name, so one failing row does not hide the others.
    for (const SectorCase& c : kSectorCases) {
        Sector sector{};
        c.build(sector);
        const SectorZeroState state = ClassifySectorZero(sector.data(), c.oldFlags);
        EXPECT_EQ(state.stateText, c.text) << c.name;
        EXPECT_EQ(state.contentFlags, c.flags) << c.name;
        EXPECT_EQ(state.bootStart, c.bootStart) << c.name;
    }
}

TEST(SectorZeroTest, UnreadableSectorKeepsTheFlags)
{
    // A null pointer stands for a sector that could not be read. The flags passed in come back
    // unchanged, so an earlier finding is not lost through a read error.
    const SectorZeroState state = ClassifySectorZero(nullptr, 0x0024);
    EXPECT_EQ(state.stateText, "-------");
    EXPECT_EQ(state.contentFlags, 0x0024);
    EXPECT_EQ(state.bootStart, 0u);
}

TEST(SectorZeroTest, ImageStoreStateTextKeepsItsColourEscapes)
{
    const std::string text = kTovaStateText;
    // The 19 bytes are a two-byte colour escape, 15 characters of name and a second two-byte
    // escape. An edit that drops or adds a byte shows up here before the parts are compared.
    ASSERT_EQ(text.size(), 19u);
    EXPECT_EQ(text.substr(0, 2), "\xDA\x5B");
    EXPECT_EQ(text.substr(2, 15), "Zantorium-drive");
    EXPECT_EQ(text.substr(17), "\xDA\xFF");
    // The front-end reads 15 characters of the state and looks for the name.
    std::string first15 = text.substr(0, 15);
    // The first 15 bytes include the opening escape, so 13 characters of the name remain, enough
    // for the six that are looked for.
    for (char& c : first15)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(first15.find("ZANTOR"), std::string::npos);
}

// Adds nothing to its base. It gives the tests that work on image files a suite name of their own.
class CDiskListImageTest : public CDiskImageTest
{
};

TEST_F(CDiskListImageTest, BootablePartitionMadeBySfdisk)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string image = MakeImage("boot.img", 200000);
    // sfdisk writes the table, so the classification is tried on a sector that the test did not
    // lay out itself.
    Partition(image, "label: dos\nstart=2048, size=100000, type=7, bootable\n");
    const Sector sector = ReadImageSector(image, 0);
    const SectorZeroState state = ClassifySectorZero(sector.data(), 0);
    EXPECT_EQ(state.stateText, "incl.MBR");
    EXPECT_EQ(state.contentFlags, kContentPartitions);
    EXPECT_EQ(state.bootStart, 2048u);
    // The geometry is passed in and not derived from the image: 12, 255 and 63 print as 000c, ff
    // and 3f. The 200000 sectors are 0x30D40, printed in upper case in the first line, and the
    // boot start 2048 is 800 in the second.
    const std::vector<std::string> lines = LinesOf(FormatDiskLines(0x80, 200000, 12, 255, 63, state));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "#80=@Sl:00030D40@Sh:00000000");
    EXPECT_EQ(lines[1], "#80x=@T:incl.MBR@C:000c@H:ff@S:3f@B:00000800@I:");
}

// ---- The disk lines -------------------------------------------------------------

TEST(DiskLinesTest, SizeIsSplitOverBothHalves)
{
    // The values stand on both sides of the 32-bit limit. 0xFFFFFFFF still has a zero upper half,
    // and one sector more turns the lower half to zero and the upper to 1.
    struct Case
    {
        uint64_t sectors;
        const char* line;
    } cases[] = {
        {5, "#81=@Sl:00000005@Sh:00000000"},
        {0xFFFFFFFFull, "#81=@Sl:FFFFFFFF@Sh:00000000"},
        {0x100000000ull, "#81=@Sl:00000000@Sh:00000001"},
        {0x100000005ull, "#81=@Sl:00000005@Sh:00000001"},
        {0xABCDEF0123456789ull, "#81=@Sl:23456789@Sh:ABCDEF01"},
    };
    SectorZeroState state;
    state.stateText = "no Partitions";
    for (const Case& c : cases)
        EXPECT_EQ(LinesOf(FormatDiskLines(0x81, c.sectors, 0, 0, 0, state))[0], c.line) << c.sectors;
}

TEST(DiskLinesTest, StateGeometryAndBootStartInLowerCaseHex)
{
    SectorZeroState state;
    state.stateText = kTovaStateText;
    state.bootStart = 0xABCDEF12;
    // The number in the key is in upper case, 8E, although the x behind it and the values in the
    // line are in lower case.
    const std::string lines = FormatDiskLines(0x8E, 1, 0xFFFF, 0xFF, 0x3F, state);
    EXPECT_TRUE(AllLinesEndInCrLf(lines));
    EXPECT_EQ(LinesOf(lines)[1], std::string("#8Ex=@T:") + kTovaStateText + "@C:ffff@H:ff@S:3f@B:abcdef12@I:");

    // The length 10 keeps the zero byte and the X behind it in the string. CR, LF and zero each
    // become a blank, so the state stays on one line of the file.
    state.stateText = std::string("Backup\r\n\0X", 10);
    state.bootStart = 0;
    EXPECT_EQ(LinesOf(FormatDiskLines(0x80, 1, 1, 2, 3, state))[1],
              "#80x=@T:Backup   X@C:0001@H:02@S:03@B:00000000@I:");
}

// ---- The partition keys -----------------------------------------------------------

DiskListPartition Recognised(uint8_t type, uint64_t start, const std::string& label)
{
    // Gives an entry that has everything the four keys need, so tests change just the field they
    // are about.
    DiskListPartition p;
    p.type = type;
    p.diskSignature = 0x11223344;
    p.diskSectors = 1000000;
    p.firstSector = start;
    p.length = 2048;
    p.description = "FAT32 " + label + " 1 MB";
    // The serial is built from the start sector so that entries can be told apart in the S key: a
    // start of 2048 gives A0000800.
    p.volumeSerial = uint32_t(0xA0000000u + start);
    p.label = label;
    p.recognised = true;
    p.currentLetter = 'E';
    return p;
}

DiskListPartition Extended(uint64_t start)
{
    // Gives an extended entry that is also marked as recognised and has a description. If its T, S
    // or V key is missing from the result, the type alone must be the reason.
    DiskListPartition p;
    p.type = 0x05;
    p.firstSector = start;
    p.length = 100000;
    p.description = "should not be listed";
    p.recognised = true;
    return p;
}

TEST(PartitionKeysTest, TwelveChainEntriesAreNumberedInOneRun)
{
    // The MBR: a partition, the extended one and two empty slots; then four
    // extended tables with a logical drive and the link to the next, and a
    // last table with two logical drives.
    std::vector<DiskListPartition> chain = {Recognised(0x0B, 2048, "P0"), Extended(10000), DiskListPartition(),
                                            DiskListPartition()};
    // Each pass adds two entries. Logical drive L0 is at 20000 and the link after it at 22000, and
    // the next pair lies 3000 sectors further on.
    for (unsigned table = 0; table < 4; ++table) {
        chain.push_back(Recognised(0x06, 20000 + 3000 * table, "L" + std::to_string(table)));
        chain.push_back(Extended(22000 + 3000 * table));
    }
    chain.push_back(Recognised(0x06, 40000, "TEN"));
    chain.push_back(Recognised(0x0B, 45000, "ELEVEN"));
    // Two entries from the MBR, eight from the loop and the last two make 12. The two empty slots
    // have type 0 and are not counted.
    ASSERT_EQ(std::count_if(chain.begin(), chain.end(), [](const DiskListPartition& p) { return p.type != 0; }), 12);

    const IniKeyList keys = BuildPartitionKeys(chain);
    std::vector<std::string> iKeys;
    std::map<std::string, std::string> byName;
    for (const auto& key : keys) {
        EXPECT_EQ(byName.count(key.first), 0u) << key.first;
        byName[key.first] = key.second;
        if (key.first.back() == 'I')
            iKeys.push_back(key.first);
    }
    const std::vector<std::string> expectedI = {"#00I", "#01I", "#02I", "#03I", "#04I", "#05I",
                                                "#06I", "#07I", "#08I", "#09I", "#0AI", "#0BI"};
    EXPECT_EQ(iKeys, expectedI);
    // The extended entries (1, 3, 5, 7, 9) carry only their I key.
    for (unsigned n : {1u, 3u, 5u, 7u, 9u}) {
        char upper[8];
        char lower[8];
        // Both forms give two digits. Entry 10 shows the difference: #0A for the I, T and V keys
        // and #0a for the S key.
        std::snprintf(upper, sizeof upper, "#%2.2X", n);
        std::snprintf(lower, sizeof lower, "#%2.2x", n);
        EXPECT_EQ(byName.count(std::string(upper) + "T"), 0u) << n;
        EXPECT_EQ(byName.count(std::string(lower) + "S"), 0u) << n;
        EXPECT_EQ(byName.count(std::string(upper) + "V"), 0u) << n;
        EXPECT_EQ(byName[std::string(upper) + "I"].substr(0, 8), "@Pat:05@") << n;
    }
    // S keys in lower case, the others in upper case.
    EXPECT_EQ(byName.count("#0aS"), 1u);
    EXPECT_EQ(byName.count("#0bS"), 1u);
    EXPECT_EQ(byName.count("#0AS"), 0u);
    EXPECT_EQ(byName.count("#0BS"), 0u);
    // Reading a missing key through the map's brackets gives an empty string, so an absent key
    // fails the comparison instead of stopping the test.
    EXPECT_EQ(byName["#0AV"], "\"TEN\"");
    EXPECT_EQ(byName["#0BV"], "\"ELEVEN\"");
    EXPECT_EQ(byName.count("#0AT"), 1u);
    EXPECT_EQ(byName.count("#0BT"), 1u);
    // The 14 characters are "@Spl:", eight digits and the next @. The start 45000 is 0xAFC8, so
    // the serial is A000AFC8.
    EXPECT_EQ(byName["#0bS"].substr(0, 14), "@Spl:" + Hex8(0xA0000000u + 45000) + "@");
    // The number runs on over the empty MBR slots.
    EXPECT_EQ(byName["#02V"], "\"L0\"");
    EXPECT_NE(byName["#02I"].find("@Stl:" + Hex8(20000) + "@"), std::string::npos);
    EXPECT_EQ(keys.size(), 12u + 7u * 3u);
}

TEST(PartitionKeysTest, ValuesOfOneEntry)
{
    DiskListPartition p;
    p.type = 0x0C;
    p.bootFlag = 0x80;
    p.diskSignature = 0x12345678;
    // Both numbers are above 32 bits to show the split: 0x100000007 gives Dsl 00000007 and Dsh
    // 00000001, and the start below gives Stl 00000800 and Sth 00000010.
    p.diskSectors = 0x100000007ull;
    p.firstSector = 0x1000000800ull;
    p.length = 100000;
    // The two colour escapes are removed with the byte that follows each \xDA, the CR becomes a
    // blank and the blanks at both ends are cut off, which leaves "FAT32 DATA 48 MB".
    p.description = std::string("\xDA\x0E FAT32 DATA\r48 MB \xDA\xFF ");
    p.volumeSerial = 0xDEADBEEF;
    p.label = "DATA";
    p.recognised = true;
    p.currentLetter = 'D';
    const IniKeyList keys = BuildPartitionKeys({p});
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].first, "#00I");
    EXPECT_EQ(keys[0].second, "@Pat:0C@Akt:80@Sdl:12345678@Sdh:00000000@Dsl:00000007@Dsh:00000001"
                              "@Stl:00000800@Sth:00000010@Lel:000186A0@Leh:00000000");
    std::map<std::string, std::string> byName(keys.begin(), keys.end());
    EXPECT_EQ(byName["#00T"], "FAT32 DATA 48 MB");
    EXPECT_EQ(byName["#00S"], "@Spl:DEADBEEF@Sph:00000000@Dlo:x@Dlc:D");
    EXPECT_EQ(byName["#00V"], "\"DATA\"");
}

TEST(PartitionKeysTest, LabelsAndLetters)
{
    // The default label counts as no label, with or without its padding, but "NONAME" is a real
    // one. In the fourth row the length 7 takes in the written zero byte and the literal's own
    // terminator, and both vanish from the end of the label. A control character as drive letter
    // becomes a blank.
    struct Case
    {
        std::string label;
        char letter;
        const char* v;
        const char* dlc;
    } cases[] = {
        {"NO NAME", 'C', "\"\"", "C"},
        {"NO NAME    ", ' ', "\"\"", " "},
        {"NONAME", 'Z', "\"NONAME\"", "Z"},
        {std::string("A\rB\nC\0", 7), '\n', "\"A B C\"", " "},
        {"", 'x', "\"\"", "x"},
    };
    for (const Case& c : cases) {
        DiskListPartition p = Recognised(0x0C, 2048, c.label);
        p.currentLetter = c.letter;
        std::map<std::string, std::string> byName;
        for (const auto& key : BuildPartitionKeys({p}))
            byName[key.first] = key.second;
        EXPECT_EQ(byName["#00V"], c.v) << c.label;
        EXPECT_EQ(byName["#00S"], "@Spl:A0000800@Sph:00000000@Dlo:x@Dlc:" + std::string(c.dlc)) << c.label;
    }
}

TEST(PartitionKeysTest, UnrecognisedAndEmptyDescriptions)
{
    DiskListPartition p;
    p.type = 0x83;
    // Nothing is left of this description once the escape and the blanks are gone, so no T key is
    // written. The entry is not marked as recognised, so S and V are missing too.
    p.description = "  \xDA\x0E  ";
    const IniKeyList keys = BuildPartitionKeys({p});
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].first, "#00I");

    // With real text the T key appears even though the file system is unknown.
    p.description = "83h 1 MB";
    const IniKeyList withText = BuildPartitionKeys({p});
    ASSERT_EQ(withText.size(), 2u);
    EXPECT_EQ(withText[1].first, "#00T");
    EXPECT_EQ(withText[1].second, "83h 1 MB");
}

TEST(PartitionKeysTest, EntryKeyPattern)
{
    // The digits and the final letter are accepted in both cases, because the S keys use lower
    // case and a file may hold older spellings.
    for (const char* key : {"#00I", "#0bS", "#0BS", "#ffv", "#1At"})
        EXPECT_TRUE(IsPartitionEntryKey(key)) << key;
    // The last item is the form of a disk line. It must not match, or a removal of stale partition
    // keys could take disk lines with it.
    for (const char* key : {"#00", "#0GI", "#000I", "00I", "#00X", "T", "#80x"})
        EXPECT_FALSE(IsPartitionEntryKey(key)) << key;
}

// ---- The INI edit -------------------------------------------------------------------

TEST(IniEditTest, MissingSectionIsAddedAtTheEnd)
{
    const IniKeyList keys = {{"#00I", "a"}, {"#00V", "\"\""}};
    // In an empty text the heading comes first, without a blank line before it.
    EXPECT_EQ(SetIniKeys("", "PARTITIONSONDISK#80", keys, false), "[PARTITIONSONDISK#80]\r\n#00I=a\r\n#00V=\"\"\r\n");
    // The last line has no end here. It gets its CR LF before the new heading, which would
    // otherwise run on behind T=1.
    EXPECT_EQ(SetIniKeys("[TIME]\r\nT=1", "S", {{"k", "v"}}, false), "[TIME]\r\nT=1\r\n[S]\r\nk=v\r\n");
}

TEST(IniEditTest, KeysAreReplacedOrAddedInTheirSection)
{
    // The heading and one key differ in case from what is asked for, and both commented keys and
    // the section of disk 81 hold names that a careless search would hit.
    const std::string before = "[TIME]\r\n"
                               ";#00I=comment\r\n"
                               "[partitionsondisk#80]\r\n"
                               ";#0aS=comment in the section\r\n"
                               "#0AS=old\r\n"
                               "Other = 1\r\n"
                               "\r\n"
                               "[PARTITIONSONDISK#81]\r\n"
                               "#00I=disk 81\r\n";
    // The old #0AS is replaced in its place and takes the new spelling #0aS, while the heading
    // keeps its own. #00I is new, so it goes behind the last filled line of the section and before
    // the blank one.
    const std::string after = SetIniKeys(before, "PARTITIONSONDISK#80", {{"#0aS", "new"}, {"#00I", "first"}}, false);
    EXPECT_EQ(after, "[TIME]\r\n"
                     ";#00I=comment\r\n"
                     "[partitionsondisk#80]\r\n"
                     ";#0aS=comment in the section\r\n"
                     "#0aS=new\r\n"
                     "Other = 1\r\n"
                     "#00I=first\r\n"
                     "\r\n"
                     "[PARTITIONSONDISK#81]\r\n"
                     "#00I=disk 81\r\n");
}

TEST(IniEditTest, StaleEntryKeysGoOnlyWhenAsked)
{
    const std::string before = "[PARTITIONSONDISK#80]\r\n#00I=a\r\n#05I=stale\r\n#05v=\"old\"\r\nOther=1\r\n";
    // #05I and #05v fit the pattern of entry keys and are not among the new keys, so they go.
    // Other does not fit the pattern and stays, and #00I is replaced and not removed.
    EXPECT_EQ(SetIniKeys(before, "PARTITIONSONDISK#80", {{"#00I", "b"}}, true),
              "[PARTITIONSONDISK#80]\r\n#00I=b\r\nOther=1\r\n");
    EXPECT_EQ(SetIniKeys(before, "PARTITIONSONDISK#80", {{"#00I", "b"}}, false),
              "[PARTITIONSONDISK#80]\r\n#00I=b\r\n#05I=stale\r\n#05v=\"old\"\r\nOther=1\r\n");
}

TEST(IniEditTest, FirstOfTwoSectionsAndALastLineWithoutItsEnd)
{
    const std::string before = "[S]\r\na=1\r\n[S]\r\nb=2";
    // The key is missing from the first section and is added there, although the second one has
    // it. The second section keeps its value and its missing line end.
    EXPECT_EQ(SetIniKeys(before, "s", {{"b", "3"}}, false), "[S]\r\na=1\r\nb=3\r\n[S]\r\nb=2");
    // The section's last line is completed before the new key is added behind it. The next line
    // does the same for a section that is nothing but an unfinished heading.
    EXPECT_EQ(SetIniKeys("[S]\r\na=1", "S", {{"b", "3"}}, false), "[S]\r\na=1\r\nb=3\r\n");
    EXPECT_EQ(SetIniKeys("[S]", "S", {{"b", "3"}}, false), "[S]\r\nb=3\r\n");
}

// ---- The file -----------------------------------------------------------------------

class CDiskListFileTest : public CDiskImageTest
{
protected:
    std::string ListPath() const { return m_folder + kDiskListFileName; }

    // The names in the test folder.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        // The -A option also shows names that begin with a dot, so a temporary file cannot hide
        // from the tests that count names.
        const disk_test::CommandResult listing = RunCommand("ls -A " + Quoted(m_folder));
        size_t start = 0;
        while (start < listing.output.size()) {
            const size_t end = listing.output.find('\n', start);
            // For a last name without a line feed, end is npos and the length is cut at the end of
            // the output. The loop then has to stop, as end + 1 would wrap round to 0.
            names.push_back(listing.output.substr(start, end - start));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return names;
    }
};

TEST_F(CDiskListFileTest, HeadWrittenToTheFileComparesWithCmp)
{
    CDiskListFile file;
    ASSERT_EQ(file.Open(ListPath()), 0);
    file.Append(BuildDiskListHead(kGoldenTime));
    ASSERT_EQ(file.Commit(), 0);
    // cmp exits with 0 for equal files. It compares the bytes on disk, so the way from the text in
    // memory through Append and Commit is covered as well.
    EXPECT_EQ(RunCommand("cmp " + Quoted(ListPath()) + " " + Quoted(GoldenPath("disk_list_head.bin"))).exitCode, 0);
    EXPECT_EQ(Names(), std::vector<std::string>{kDiskListFileName});
}

TEST_F(CDiskListFileTest, SecondListingIsAppendedAndBytesAreKept)
{
    // The state text and the second listing hold bytes above 0x7F, which must reach the file
    // unchanged and not be converted to another encoding.
    const std::string first = BuildDiskListHead(1) + "#80x=@T:" + kTovaStateText + "@I:\r\n";
    const std::string second = BuildDiskListHead(2) + "#80x=@T:\x81\xE1\xFE@I:\r\n";
    // A new file object per listing, as in two separate runs. The second Open has to bring in what
    // the first one committed, or the file would end up with the second listing alone.
    for (const std::string& part : {first, second}) {
        CDiskListFile file;
        ASSERT_EQ(file.Open(ListPath()), 0);
        file.Append(part);
        ASSERT_EQ(file.Commit(), 0);
    }
    const std::string text = ReadFileBytes(ListPath());
    EXPECT_EQ(text, first + second);
    EXPECT_EQ(CountOf(text, "[TIME]\r\n"), 2u);
    EXPECT_EQ(CountOf(text, "[DISKLIST]\r\n"), 2u);
    EXPECT_EQ(Names(), std::vector<std::string>{kDiskListFileName});
}

TEST_F(CDiskListFileTest, UncommittedListingLeavesTheOldFile)
{
    WriteFileBytes(ListPath(), "old\r\n");
    // A mode other than the usual default, so it can be seen whether the file that replaces the
    // old one takes over its permissions.
    ASSERT_EQ(::chmod(ListPath().c_str(), 0640), 0);
    {
        // The scope ends without a Commit, so the destructor has to remove the temporary file and
        // leave the old one as it was.
        CDiskListFile file;
        ASSERT_EQ(file.Open(ListPath()), 0);
        EXPECT_EQ(file.Content(), "old\r\n");
        file.Append("new\r\n");
        EXPECT_EQ(Names().size(), 2u);  // the temporary file beside it
    }
    EXPECT_EQ(ReadFileBytes(ListPath()), "old\r\n");
    EXPECT_EQ(Names(), std::vector<std::string>{kDiskListFileName});

    // The same steps with a Commit. The old content comes first and the mode is still 0640,
    // although the new file was written under another name.
    CDiskListFile file;
    ASSERT_EQ(file.Open(ListPath()), 0);
    file.Append("new\r\n");
    ASSERT_EQ(file.Commit(), 0);
    struct stat info {};
    ASSERT_EQ(::stat(ListPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(ReadFileBytes(ListPath()), "old\r\nnew\r\n");
}

TEST_F(CDiskListFileTest, SymbolicLinkFifoAndFolderAreRefused)
{
    const std::string target = m_folder + "elsewhere";
    WriteFileBytes(target, "keep");
    // Following the link would write to a file outside the agreed name. Open and
    // WritePartitionSection must both report ELOOP, and the target is read again after each.
    ASSERT_EQ(::symlink(target.c_str(), ListPath().c_str()), 0);
    CDiskListFile file;
    EXPECT_EQ(file.Open(ListPath()), ELOOP);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(ReadFileBytes(target), "keep");
    EXPECT_EQ(WritePartitionSection(ListPath(), 0x80, {Recognised(0x0C, 2048, "X")}), ELOOP);
    EXPECT_EQ(ReadFileBytes(target), "keep");

    ASSERT_EQ(::unlink(ListPath().c_str()), 0);
    // Opening a FIFO in the ordinary way waits for the other end, so this also shows that the
    // refusal comes back at once.
    ASSERT_EQ(::mkfifo(ListPath().c_str(), 0600), 0);
    EXPECT_EQ(file.Open(ListPath()), EINVAL);

    ASSERT_EQ(::unlink(ListPath().c_str()), 0);
    ASSERT_EQ(::mkdir(ListPath().c_str(), 0700), 0);
    EXPECT_EQ(file.Open(ListPath()), EISDIR);
    // The two names are the file "elsewhere" and the folder made in place of the list.
    EXPECT_EQ(Names().size(), 2u);  // no temporary file was left behind
}

TEST_F(CDiskListFileTest, PartitionSectionIsCreatedThenReplaced)
{
    const std::string head = BuildDiskListHead(kGoldenTime);
    WriteFileBytes(ListPath(), head);
    std::vector<DiskListPartition> first = {Recognised(0x0C, 2048, "ONE"), Recognised(0x0C, 9000, "TWO")};
    // The file has no section for this disk yet, so it is added behind the head.
    ASSERT_EQ(WritePartitionSection(ListPath(), 0x80, first), 0);
    std::string text = ReadFileBytes(ListPath());
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_TRUE(AllLinesEndInCrLf(text));
    std::string value;
    ASSERT_TRUE(IniValue(text, "PARTITIONSONDISK#80", "#01V", value));
    EXPECT_EQ(value, "\"TWO\"");

    // The next listing of the same disk has one partition: nothing of the
    // second one stays.
    ASSERT_EQ(WritePartitionSection(ListPath(), 0x80, {Recognised(0x0B, 4096, "NEW")}), 0);
    text = ReadFileBytes(ListPath());
    // The section was replaced, not added a second time. IniValue reads the first section of a
    // name alone and would not notice a duplicate.
    EXPECT_EQ(CountOf(text, "[PARTITIONSONDISK#80]"), 1u);
    EXPECT_FALSE(IniValue(text, "PARTITIONSONDISK#80", "#01I", value));
    EXPECT_FALSE(IniValue(text, "PARTITIONSONDISK#80", "#01V", value));
    ASSERT_TRUE(IniValue(text, "PARTITIONSONDISK#80", "#00V", value));
    EXPECT_EQ(value, "\"NEW\"");
    ASSERT_TRUE(IniValue(text, "PARTITIONSONDISK#80", "#00I", value));
    EXPECT_EQ(value.substr(0, 8), "@Pat:0B@");
    // The comment block of the head is left alone.
    EXPECT_EQ(text.substr(0, head.size()), head);
}

// ---- Records of a disk --------------------------------------------------------------

// Sectors of an image file, read without the code under test.
PartitionSectorReader ImageReader(const std::string& image)
{
    // The path is captured by value, so the reader may outlive the string it was made from. It
    // returns 0 for a full sector and 1 for a failure, and a sector past the end of the image
    // counts as one.
    return [image](uint32_t lba, uint8_t* sector512) {
        const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 1;
        // The sector number is widened before it is multiplied: sector 8388608 times 512 is 2 to
        // the power of 32, which would become 0 in 32 bits.
        const ssize_t got = ::pread(fd, sector512, 512, off_t(uint64_t(lba) * 512));
        ::close(fd);
        return got == 512 ? 0 : 1;
    };
}

// A partition as sfdisk reports it, the independent view that the engine's records are measured
// against.
struct ToolPartition
{
    uint64_t start;
    uint64_t size;
    unsigned type;
    bool bootable;
};

std::vector<ToolPartition> SfdiskJson(const std::string& image)
{
    const disk_test::CommandResult result = RunCommand(kSbin + "sfdisk --json " + Quoted(image) + " 2>/dev/null");
    std::vector<ToolPartition> partitions;
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The fields are expected in the order node, start, size, type, with bootable as an optional
    // last one. An object of another form is passed over in silence, so callers check the number
    // of partitions they get.
    static const std::regex object(R"re(\{\s*"node":\s*"[^"]*",\s*"start":\s*(\d+),\s*"size":\s*(\d+),\s*)re"
                                   R"re("type":\s*"([0-9a-f]+)"(,\s*"bootable":\s*true)?\s*\})re");
    for (std::sregex_iterator it(result.output.begin(), result.output.end(), object), end; it != end; ++it) {
        const std::smatch& m = *it;
        // The type is text in hex, so "c" becomes 12. Whether the optional group matched says if
        // the partition is bootable.
        partitions.push_back({std::stoull(m[1]), std::stoull(m[2]), unsigned(std::stoul(m[3], nullptr, 16)),
                              m[4].matched});
    }
    return partitions;
}

// blkid -p of the file system at `startSector` of an image: its values by
// name (TYPE, UUID, LABEL ...).
std::map<std::string, std::string> Blkid(const std::string& image, uint64_t startSector)
{
    // Sectors are turned into the byte offset that blkid takes. The -p option makes it probe the
    // image itself.
    const disk_test::CommandResult result =
        RunCommand(kSbin + "blkid -p -o export -O " + std::to_string(startSector * 512) + " " + Quoted(image));
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < result.output.size()) {
        size_t end = result.output.find('\n', start);
        if (end == std::string::npos)
            end = result.output.size();
        const std::string line = result.output.substr(start, end - start);
        const size_t equals = line.find('=');
        // Lines without an equals sign are dropped. Where no file system is found the map stays
        // empty, so callers ask for TYPE before they read other values.
        if (equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
        start = end + 1;
    }
    return values;
}

// A FAT serial as blkid writes it: "ABCD-1234".
std::string FatUuid(uint32_t serial)
{
    // The upper half comes first, so 0x12345678 is written as 1234-5678.
    char text[16];
    std::snprintf(text, sizeof text, "%04X-%04X", unsigned(serial >> 16), unsigned(serial & 0xFFFF));
    return text;
}

class CDiskListDiskTest : public CDiskImageTest
{
protected:
    // 262144 sectors of 512 bytes are 128 MiB. At 255 heads and 63 sectors this is 16 whole
    // cylinders.
    static constexpr uint64_t kListedDiskSectors = 262144;

    // 128 MiB: a bootable FAT32 partition, an extended one with a FAT16
    // logical drive labelled by default ("NO NAME") and an unformatted one.
    std::string MakeListedDisk()
    {
        const std::string image = MakeImage("a.img", kListedDiskSectors);
        // The extended partition runs from 94208 to the end of the disk. Each logical drive has
        // 2048 free sectors before it, which leaves room for its own table. The last drive stays
        // unformatted, to have an entry without a file system.
        Partition(image, "label: dos\n"
                         "start=2048, size=90112, type=c, bootable\n"
                         "start=94208, size=167936, type=5\n"
                         "start=96256, size=40960, type=6\n"
                         "start=139264, size=20480, type=83\n");
        // The offset is in sectors but the size is in blocks of 1024 bytes, so 45056 stands for
        // 90112 sectors. One sector per cluster keeps the cluster count above the minimum for
        // FAT32, which such a small volume would miss with larger clusters.
        EXPECT_EQ(RunCommand(kSbin + "mkfs.fat -F 32 -s 1 -n ZTDATA --offset 2048 " + Quoted(image) +
                             " 45056 >/dev/null 2>&1")
                      .exitCode,
                  0);
        // No -n option, so the boot sector gets the default label.
        EXPECT_EQ(RunCommand(kSbin + "mkfs.fat -F 16 --offset 96256 " + Quoted(image) + " 20480 >/dev/null 2>&1")
                      .exitCode,
                  0);
        return image;
    }
};

TEST_F(CDiskListDiskTest, RecordsMatchSfdiskAndBlkid)
{
    ZT_REQUIRE_TOOL("sfdisk");
    ZT_REQUIRE_TOOL("mkfs.fat");
    ZT_REQUIRE_TOOL("blkid");
    const std::string image = MakeListedDisk();
    std::vector<DiskListPartition> records;
    ASSERT_EQ(BuildPartitionRecords(ImageReader(image), kListedDiskSectors, 0x80, records), kChainOk);

    const std::vector<ToolPartition> tool = SfdiskJson(image);
    ASSERT_EQ(tool.size(), 4u);
    // Every partition sfdisk sees is a record; the records it does not show
    // are the links between the extended tables.
    for (const ToolPartition& partition : tool) {
        // Records are matched by start sector, because the two lists differ in number: the engine
        // also keeps the link between the extended tables.
        const auto found = std::find_if(records.begin(), records.end(), [&](const DiskListPartition& r) {
            return r.firstSector == partition.start;
        });
        ASSERT_NE(found, records.end()) << partition.start;
        EXPECT_EQ(found->length, partition.size);
        EXPECT_EQ(found->type, partition.type);
        EXPECT_EQ(found->bootFlag != 0, partition.bootable);
    }
    for (const DiskListPartition& record : records) {
        // The other direction: a record that sfdisk does not list must be of an extended type, so
        // the engine cannot have invented a partition.
        const bool listed = std::any_of(tool.begin(), tool.end(),
                                        [&](const ToolPartition& p) { return p.start == record.firstSector; });
        if (!listed) {
            EXPECT_TRUE(IsExtendedPartitionType(record.type)) << record.firstSector;
        }
    }
    // In chain order: the MBR entries first.
    ASSERT_GE(records.size(), 5u);
    // The MBR gives the FAT32 partition and the extended one, and the first logical drive follows
    // directly from the extended table.
    EXPECT_EQ(records[0].firstSector, 2048u);
    EXPECT_EQ(records[1].type, 0x05);
    EXPECT_EQ(records[2].firstSector, 96256u);

    // The disk signature is put together from its four bytes, low byte first, so it does not
    // depend on the engine's way of reading it.
    const uint32_t signature = [&] {
        const Sector mbr = ReadImageSector(image, 0);
        return uint32_t(mbr[0x1B8]) | uint32_t(mbr[0x1B9]) << 8 | uint32_t(mbr[0x1BA]) << 16 |
               uint32_t(mbr[0x1BB]) << 24;
    }();
    for (const DiskListPartition& record : records) {
        EXPECT_EQ(record.diskSignature, signature);
        EXPECT_EQ(record.diskSectors, kListedDiskSectors);
        if (IsExtendedPartitionType(record.type))
            continue;
        const std::map<std::string, std::string> probe = Blkid(image, record.firstSector);
        // Being recognised must agree with what blkid finds: true for the two FAT volumes and
        // false for the unformatted drive. The checks of serial and label make sense just for the
        // first kind.
        const bool fat = probe.count("TYPE") != 0 && probe.at("TYPE") == "vfat";
        EXPECT_EQ(record.recognised, fat) << record.firstSector;
        if (!fat)
            continue;
        EXPECT_EQ(FatUuid(record.volumeSerial), probe.at("UUID")) << record.firstSector;
        // blkid shows no label where the boot sector holds the default one.
        const std::string label = probe.count("LABEL") != 0 ? probe.at("LABEL") : std::string();
        const std::string keyLabel = record.label == "NO NAME" ? std::string() : record.label;
        EXPECT_EQ(keyLabel, label) << record.firstSector;
    }
    EXPECT_EQ(records[0].label, "ZTDATA");
    // 90112 sectors divided by 2048 sectors per MB are 44 MB.
    EXPECT_EQ(records[0].description, "FAT32 ZTDATA 44 MB");
    EXPECT_EQ(records[2].label, "NO NAME");
}

TEST(PartitionRecordsTest, NtfsHasSerialButNoLabel)
{
    // A disk held in memory: two sectors are filled, and the reader hands out zeros for the rest.
    std::map<uint32_t, Sector> disk;
    Sector mbr{};
    Sign(mbr);
    SetEntry(mbr, 0, 0x80, 0x07, 100, 400);
    Put32(mbr.data() + 0x1B8, 0xCAFEF00D);
    disk[0] = mbr;
    Sector boot{};
    PutText(boot, 3, "NTFS    ");
    // This is where a FAT16 boot sector keeps its label. The text is planted there to show that an
    // NTFS volume is not read by that layout.
    PutText(boot, 0x2B, "NOT A LABEL");
    // The serial is read from 0x48 as 32 bits, the lower half of the NTFS serial. The S key prints
    // its upper half as zero.
    Put32(boot.data() + 0x48, 0x89ABCDEF);
    Sign(boot);
    disk[100] = boot;
    const PartitionSectorReader reader = [&](uint32_t lba, uint8_t* out) {
        const auto it = disk.find(lba);
        if (it == disk.end())
            std::memset(out, 0, 512);
        else
            std::memcpy(out, it->second.data(), 512);
        return 0;
    };
    std::vector<DiskListPartition> records;
    ASSERT_EQ(BuildPartitionRecords(reader, 1000, 0x81, records), kChainOk);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].recognised);
    EXPECT_EQ(records[0].volumeSerial, 0x89ABCDEFu);
    EXPECT_EQ(records[0].label, "");
    EXPECT_EQ(records[0].diskSignature, 0xCAFEF00Du);
    // 400 sectors are 200 KB, which rounds down to 0 MB.
    EXPECT_EQ(records[0].description, "NTFS 0 MB");
    std::map<std::string, std::string> byName;
    for (const auto& key : BuildPartitionKeys(records))
        byName[key.first] = key.second;
    EXPECT_EQ(byName["#00V"], "\"\"");
    EXPECT_EQ(byName["#00S"], "@Spl:89ABCDEF@Sph:00000000@Dlo:x@Dlc: ");
}

// ---- Whole listings -------------------------------------------------------------------

class CDiskListingTest : public CDiskListDiskTest
{
protected:
    // The base comes first because it makes the image folder. The console then opens its own work
    // folder, where the list file is written, so the images and the listing stay apart. The modes
    // are saved before they are changed.
    void SetUp() override
    {
        CDiskListDiskTest::SetUp();
        console_test::ConsoleTestOptions options;
        options.fakeClock = true;
        options.interactive = false;
        options.folderPrefix = "zt_disklist_work";
        m_console.Open(options);
        ResetDiskRunSettings();
        m_savedListMode = g_listMode;
        m_savedQuestionMode = g_questionMode;
        m_savedJobMode = g_jobMode;
        g_listMode = 1;
        g_jobMode = 0;
        // With the clock fixed, two listings of the same disks have the same bytes.
        g_diskListClock = &GoldenClock;
        g_diskListHooks = DiskListHooks();
        s_printed.clear();
        SetProtocolLogSink(&CollectPrinted);
    }

    void TearDown() override
    {
        // The engine's state is global and outlives the test, so the sink, wrapper, disk object,
        // handles, table, hooks and modes are all put back for the next one. The console and the
        // image folder go last, after the disk object that used them.
        SetProtocolLogSink(nullptr);
        g_driveIoWrapper = nullptr;
        m_disk.reset();
        g_targetHandles.Clear();
        g_diskTable.Reset(platform::DriveEnumeration());
        g_diskListHooks = DiskListHooks();
        g_listMode = m_savedListMode;
        g_questionMode = m_savedQuestionMode;
        g_jobMode = m_savedJobMode;
        ResetDiskRunSettings();
        m_console.Close();
        CDiskListDiskTest::TearDown();
    }

    // Static so that it can be installed as a plain function, which is also why the texts it
    // collects are in a static member.
    static void CollectPrinted(const std::string& text) { s_printed.push_back(text); }

    // A fresh table over `paths` and one listing.
    uint8_t List(const std::vector<std::string>& paths, CMarkedStringArray& lines)
    {
        // The paths are joined with colons, as in "a:b", so a path must not contain one. They
        // become drives 0x80, 0x81 and so on in the order given.
        std::string list;
        for (const std::string& path : paths)
            list += (list.empty() ? "" : ":") + path;
        g_diskTable.Reset(platform::EnumerateDrivesFromList(list));
        g_diskTable.EnsureScanned();
        // The disk object is made once per test and kept, so ListDiskPartitions can be called on
        // it after a listing. The table, in contrast, is built again on each call.
        if (m_disk == nullptr)
            m_disk = std::make_unique<CHardDisk>();
        return m_disk->BuildDiskList(lines);
    }

    std::string ListText() const { return ReadFileBytes(m_console.Folder() + kDiskListFileName); }

    bool Printed(const std::string& part) const
    {
        return std::any_of(s_printed.begin(), s_printed.end(),
                           [&](const std::string& text) { return text.find(part) != std::string::npos; });
    }

    static inline std::vector<std::string> s_printed;
    console_test::CConsoleTestEnvironment m_console;
    std::unique_ptr<CHardDisk> m_disk;
    uint8_t m_savedListMode = 0;
    uint8_t m_savedQuestionMode = 0;
    uint8_t m_savedJobMode = 0;
};

TEST_F(CDiskListingTest, TwoSparseImagesGiveTheirLines)
{
    ZT_REQUIRE_TOOL("sfdisk");
    ZT_REQUIRE_TOOL("mkfs.fat");
    const std::string a = MakeListedDisk();
    const std::string b = MakeImage("b.img", 16384);
    // Set to a value other than 0 to show that the listing clears it.
    g_questionMode = 3;
    // The process number in the name keeps test runs side by side from sharing one block.
    const std::string blockName = "/zt-disklist-test-" + std::to_string(::getpid());
    ASSERT_EQ(OpenEngineBlock(blockName), 0);
    CMarkedStringArray lines;
    const uint8_t count = List({a, b}, lines);
    EXPECT_EQ(g_questionMode, 0);
    // The front-end saw the listing's status: its text and progress 2.
    uint32_t payload[platform::kSharedPayloadWords];
    uint32_t header = 0;
    // The record is read before the block is closed, and the name is removed afterwards so that
    // nothing is left in shared memory.
    EXPECT_EQ(g_engineBlock.ReadRecord(payload, header), 0);
    CloseEngineBlock();
    ::shm_unlink(blockName.c_str());
    EXPECT_EQ(payload[8], 2u);
    // Word 14 holds the byte offset of the status text within the payload. It is checked against
    // the size before it is used to form a pointer.
    ASSERT_LT(payload[14], platform::kSharedPayloadBytes);
    EXPECT_STREQ(reinterpret_cast<const char*>(payload) + payload[14], kDiskListStatusText);

    const std::string text = ListText();
    const std::string head = ReadFileBytes(GoldenPath("disk_list_head.bin"));
    ASSERT_GE(text.size(), head.size());
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_TRUE(AllLinesEndInCrLf(text));

    // The boot start as sfdisk reports it.
    uint64_t bootStart = 0;
    for (const ToolPartition& partition : SfdiskJson(a)) {
        if (partition.bootable)
            bootStart = partition.start;
    }
    ASSERT_EQ(bootStart, 2048u);
    char expectedB[16];
    std::snprintf(expectedB, sizeof expectedB, "%08llx", static_cast<unsigned long long>(bootStart));
    std::string value;
    ASSERT_TRUE(IniValue(text, "DISKLIST", "#80", value));
    EXPECT_EQ(value, "@Sl:" + Hex8(kListedDiskSectors) + "@Sh:00000000");
    ASSERT_TRUE(IniValue(text, "DISKLIST", "#80x", value));
    // 262144 sectors divided by 255 times 63, which is 16065, give 16 whole cylinders, printed as
    // 0010.
    EXPECT_EQ(value, "@T:incl.MBR@C:0010@H:ff@S:3f@B:" + std::string(expectedB) + "@I:");
    ASSERT_TRUE(IniValue(text, "DISKLIST", "#81", value));
    EXPECT_EQ(value, "@Sl:" + Hex8(16384) + "@Sh:00000000");
    ASSERT_TRUE(IniValue(text, "DISKLIST", "#81x", value));
    // 16384 sectors are just over one cylinder, so 0001. The blank in front of the text belongs to
    // the state.
    EXPECT_EQ(value, "@T: may be free?@C:0001@H:ff@S:3f@B:00000000@I:");
    // Two disks with two lines each, #80, #80x, #81 and #81x.
    EXPECT_EQ(CountOf(text, "\r\n#8"), 4u);  // nothing else is listed

    const DiskTableEntry* first = g_diskTable.EntryAt(0);
    const DiskTableEntry* second = g_diskTable.EntryAt(1);
    EXPECT_EQ(static_cast<long long>(first->contentFlags), kContentPartitions);
    EXPECT_EQ(static_cast<long long>(second->contentFlags), 0);

    // Two disks and the image line, each with its continuation and an
    // empty line.
    EXPECT_EQ(count, 3);
    // Three entries of three lines. The first disk starts at index 0, the second at 3 and the
    // image line at 6.
    ASSERT_EQ(lines.GetSize(), 9u);
    CMsgString diskLine;
    // The 128 is the size in MB, followed by the same size in sectors.
    diskLine.Format(MsgToken(kMsgDiskLine), 0x80u, uint32_t(0), 0u, uint32_t(128), uint32_t(kListedDiskSectors));
    EXPECT_EQ(lines.GetAt(0), diskLine.Str());
    EXPECT_EQ(lines.GetAt(1), std::string("\xC8 incl.MBR"));
    EXPECT_EQ(lines.GetAt(2), "");
    // The continuation line belongs to the entry above it and must not be chosen on its own.
    EXPECT_EQ(lines.EntryState(1), CMarkedStringArray::kStateNotSelectable);
    EXPECT_EQ(static_cast<unsigned char>(lines.GetAt(6)[0]), 0xC9);
    EXPECT_EQ(static_cast<unsigned char>(lines.GetAt(7)[0]), 0xC8);

    // The images were only read.
    EXPECT_EQ(RunCommand(kSbin + "sfdisk --verify " + Quoted(a) + " >/dev/null 2>&1").exitCode, 0);
    // The second image was blank, so its first sector must still be equal to zeros.
    EXPECT_EQ(RunCommand("cmp -n 512 " + Quoted(b) + " /dev/zero").exitCode, 0);

    // A second listing into the same file is appended.
    CMarkedStringArray again;
    List({a, b}, again);
    const std::string twice = ListText();
    EXPECT_EQ(twice.substr(0, text.size()), text);
    EXPECT_EQ(CountOf(twice, "[TIME]\r\n"), 2u);
    EXPECT_EQ(CountOf(twice, "[DISKLIST]\r\n"), 2u);
    // The fixed clock makes the second listing as long as the first, so the file doubles exactly.
    EXPECT_EQ(twice.size(), 2 * text.size());
}

TEST_F(CDiskListingTest, DiskOverTwoTerabytesIsListedWithItsTrueSize)
{
    // The image is sparse, so it takes almost no space. Its size of 2 to the power of 32 plus 5
    // would shrink to 5 sectors if the upper half were lost.
    const std::string big = MakeImage("big.img", (uint64_t(1) << 32) + 5);
    CMarkedStringArray lines;
    List({big}, lines);
    std::string value;
    ASSERT_TRUE(IniValue(ListText(), "DISKLIST", "#80", value));
    EXPECT_EQ(value, "@Sl:00000005@Sh:00000001");
}

TEST_F(CDiskListingTest, TovaDiskAndTheDiskListInfoLines)
{
    // Two full cylinders of 16065 sectors each, so the line shows @C:0002.
    const std::string a = MakeImage("tova.img", 16065 * 2);
    Sector sector{};
    Sign(sector);
    SetEntry(sector, 0, 0, 0x07, 63, 16000);
    PutText(sector, 400, "ToVa");
    WriteImageSector(a, 0, sector);
    // With this task flag the on-screen state line also shows the geometry. The line in the file
    // is the same with or without it.
    g_diskRun.taskFlags = kTaskInfo;
    CMarkedStringArray lines;
    List({a}, lines);
    std::string value;
    ASSERT_TRUE(IniValue(ListText(), "DISKLIST", "#80x", value));
    EXPECT_EQ(value, std::string("@T:") + kTovaStateText + "@C:0002@H:ff@S:3f@B:00000000@I:");
    EXPECT_EQ(static_cast<long long>(g_diskTable.EntryAt(0)->contentFlags), kContentPartitions | kContentTova);
    CMsgString stateLine;
    stateLine.Format(MsgToken(kMsgDiskStateLineInfo), std::string(kTovaStateText), 2u, 255u, 63u);
    std::string expected = stateLine.Str();
    // The list puts its own byte in the first place of the formatted text, so the expected text
    // gets the same change.
    expected[0] = '\xC8';
    ASSERT_GE(lines.GetSize(), 2u);
    EXPECT_EQ(lines.GetAt(1), expected);
}

TEST_F(CDiskListingTest, UnreadableSectorZeroIsNotTakenForAnEmptyDisk)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string a = MakeImage("bad.img", 20000);
    // The disk does hold a bootable partition. If the failed read were taken for a sector of
    // zeros, it would be listed as possibly free.
    Partition(a, "label: dos\nstart=2048, size=8000, type=7, bootable\n");
    const std::string b = MakeImage("good.img", 20000);
    // A null result leaves the drive as it was opened, so the second disk shows that the failure
    // stays with drive 0x80.
    g_driveIoWrapper = [](uint8_t drive, platform::IDriveIo& opened) -> std::unique_ptr<platform::IDriveIo> {
        if (drive != 0x80)
            return nullptr;
        auto faulty = std::make_unique<platform::CFaultInjectingDrive>(opened);
        faulty->FailReadOf(0);
        return faulty;
    };
    CMarkedStringArray lines;
    List({a, b}, lines);
    g_driveIoWrapper = nullptr;
    std::string value;
    ASSERT_TRUE(IniValue(ListText(), "DISKLIST", "#80x", value));
    // The geometry comes from the size, 20000 divided by 16065, and is listed although sector 0
    // could not be read.
    EXPECT_EQ(value, "@T:-------@C:0001@H:ff@S:3f@B:00000000@I:");
    ASSERT_TRUE(IniValue(ListText(), "DISKLIST", "#81x", value));
    EXPECT_EQ(value, "@T: may be free?@C:0001@H:ff@S:3f@B:00000000@I:");
    // The flags stay as the scan left them, so a disk that cannot be read
    // is never counted as an empty target.
    EXPECT_EQ(static_cast<long long>(g_diskTable.EntryAt(0)->contentFlags), 0);
    g_diskRun.partitionExpansion = true;
    g_diskRun.copyMode = 4;
    g_jobMode = 1;
    g_driveIoWrapper = [](uint8_t drive, platform::IDriveIo& opened) -> std::unique_ptr<platform::IDriveIo> {
        if (drive != 0x80)
            return nullptr;
        auto faulty = std::make_unique<platform::CFaultInjectingDrive>(opened);
        faulty->FailReadOf(0);
        return faulty;
    };
    CMarkedStringArray clone;
    List({a}, clone);
    g_driveIoWrapper = nullptr;
    ASSERT_EQ(clone.GetSize(), 3u);
    EXPECT_EQ(clone.EntryState(0), CMarkedStringArray::kStateMarked);
}

TEST_F(CDiskListingTest, FileThatCannotBeOpenedIsShownAndTheListingGoesOn)
{
    const std::string a = MakeImage("a.img", 20000);
    const std::string target = m_folder + "elsewhere";
    WriteFileBytes(target, "keep");
    // The link makes the opening of the list file fail with ELOOP, while the disks themselves can
    // be read.
    ASSERT_EQ(::symlink(target.c_str(), (m_console.Folder() + kDiskListFileName).c_str()), 0);
    CMarkedStringArray lines;
    // The disk and the image line are still counted, three lines each, so the screen listing does
    // not depend on the file.
    EXPECT_EQ(List({a}, lines), 2);
    EXPECT_EQ(lines.GetSize(), 6u);
    EXPECT_EQ(ReadFileBytes(target), "keep");
    EXPECT_NE(LastMessageBoxTitle().find(CMsgString(MsgToken(kMsgCannotOpenFile)).Str()), std::string::npos);
    // The expected code and text come from the same mapping that the message uses. The system text
    // is cut to 100 characters in the message, hence the same cut below.
    const uint32_t code = MapErrnoToWinError(ELOOP);
    CMsgString expected;
    expected.Format(MsgToken(kMsgFileNotFoundCause), m_console.Folder() + kDiskListFileName, unsigned(code),
                    WinErrorText(code).substr(0, 100));
    EXPECT_EQ(LastMessageBoxText(), expected.Str());
}

TEST_F(CDiskListingTest, PartitionListingMatchesSfdiskAndBlkid)
{
    ZT_REQUIRE_TOOL("sfdisk");
    ZT_REQUIRE_TOOL("mkfs.fat");
    ZT_REQUIRE_TOOL("blkid");
    const std::string a = MakeListedDisk();
    const std::string b = MakeImage("b.img", 16384);
    CMarkedStringArray lines;
    List({a, b}, lines);
    // The hook gives a letter to one partition, recognised by drive and start, so a letter that
    // ends up at another entry would be noticed. It is asked during the partition listings below.
    g_diskListHooks.partitionLetter = [](uint8_t drive, uint64_t start) {
        return drive == 0x80 && start == 2048 ? 'E' : ' ';
    };
    ASSERT_EQ(ListDiskPartitions(*m_disk, 0x80), 0);
    ASSERT_EQ(ListDiskPartitions(*m_disk, 0x81), 0);
    EXPECT_EQ(ListDiskPartitions(*m_disk, 0x85), 1);  // not in the table
    const std::string text = ListText();
    EXPECT_TRUE(AllLinesEndInCrLf(text));

    const std::vector<ToolPartition> tool = SfdiskJson(a);
    // Every partition sfdisk sees has its I key with its start, length and
    // type; the keys run without a gap.
    unsigned keys = 0;
    std::string value;
    std::map<uint64_t, unsigned> numberOfStart;
    // The number is written as two hex digits, the upper from keys >> 4 and the lower from keys &
    // 15, so 11 becomes 0B. The loop ends at the first number without a key, and a gap would
    // therefore show as too small a count.
    while (IniValue(text, "PARTITIONSONDISK#80", "#" + std::string(1, "0123456789ABCDEF"[keys >> 4]) +
                                                     "0123456789ABCDEF"[keys & 15] + "I",
                    value)) {
        // The upper halves are fixed at zero, since the disk has far fewer than 2 to the power of
        // 32 sectors. Type, boot flag, disk size, start and length are captured.
        static const std::regex pattern("@Pat:([0-9A-F]{2})@Akt:([0-9a-f]{2})@Sdl:[0-9A-F]{8}@Sdh:00000000"
                                        "@Dsl:([0-9A-F]{8})@Dsh:00000000@Stl:([0-9A-F]{8})@Sth:00000000"
                                        "@Lel:([0-9A-F]{8})@Leh:00000000");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(value, m, pattern)) << value;
        EXPECT_EQ(std::stoull(m[3], nullptr, 16), kListedDiskSectors);
        const uint64_t start = std::stoull(m[4], nullptr, 16);
        // Keeps the entry number for each start, so the second loop can find the S and V keys that
        // go with a partition of sfdisk.
        numberOfStart[start] = keys;
        const auto found =
            std::find_if(tool.begin(), tool.end(), [&](const ToolPartition& p) { return p.start == start; });
        if (found == tool.end()) {
            EXPECT_EQ(m[1].str(), "05") << value;  // a link between extended tables
        } else {
            EXPECT_EQ(std::stoul(m[1], nullptr, 16), found->type);
            EXPECT_EQ(std::stoull(m[5], nullptr, 16), found->size);
            EXPECT_EQ(m[2].str() == "80", found->bootable);
        }
        ++keys;
    }
    // The four partitions that sfdisk lists and one link between the extended tables.
    EXPECT_EQ(keys, 5u);

    for (const ToolPartition& partition : tool) {
        ASSERT_EQ(numberOfStart.count(partition.start), 1u) << partition.start;
        const unsigned n = numberOfStart[partition.start];
        char upper[8];
        char lower[8];
        std::snprintf(upper, sizeof upper, "#%2.2X", n);
        std::snprintf(lower, sizeof lower, "#%2.2x", n);
        const std::map<std::string, std::string> probe = Blkid(a, partition.start);
        const bool fat = probe.count("TYPE") != 0 && probe.at("TYPE") == "vfat";
        std::string s;
        std::string v;
        const bool hasS = IniValue(text, "PARTITIONSONDISK#80", std::string(lower) + "S", s);
        const bool hasV = IniValue(text, "PARTITIONSONDISK#80", std::string(upper) + "V", v);
        // Extended entries have no file system of their own, and the unformatted drive has none
        // that blkid knows. Neither may carry a serial or a label.
        if (partition.type == 0x05 || !fat) {
            EXPECT_FALSE(hasS) << partition.start;
            EXPECT_FALSE(hasV) << partition.start;
            continue;
        }
        ASSERT_TRUE(hasS && hasV) << partition.start;
        const std::string uuid = probe.at("UUID");
        // Drops the dash of the blkid form: ABCD-1234 becomes ABCD1234, the eight digits of the S
        // key.
        const std::string serial = uuid.substr(0, 4) + uuid.substr(5, 4);
        EXPECT_EQ(s, "@Spl:" + serial + "@Sph:00000000@Dlo:x@Dlc:" + (partition.start == 2048 ? "E" : " "));
        const std::string label = probe.count("LABEL") != 0 ? probe.at("LABEL") : std::string();
        // For the FAT16 drive blkid gives no label, so an empty pair of quotes is expected and not
        // the default label.
        EXPECT_EQ(v, "\"" + label + "\"");
    }
    ASSERT_TRUE(IniValue(text, "PARTITIONSONDISK#80", "#00T", value));
    EXPECT_EQ(value, "FAT32 ZTDATA 44 MB");
    // The empty disk has a section without entries.
    EXPECT_EQ(CountOf(text, "[PARTITIONSONDISK#81]\r\n"), 1u);
    EXPECT_FALSE(IniValue(text, "PARTITIONSONDISK#81", "#00I", value));
}

TEST_F(CDiskListingTest, MultiCloneTargetsThatHoldDataStopTheRun)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string source = MakeImage("s.img", 20000);
    const std::string target = MakeImage("t.img", 20000);
    Partition(target, "label: dos\nstart=2048, size=8000, type=7\n");
    g_listMode = 0;
    g_jobMode = 1;
    g_diskRun.multiClone = true;
    // The second image becomes drive 0x81, the target, and it already has a partition.
    g_diskRun.targetDrives[0] = 0x81;
    CMarkedStringArray lines;
    // Nobody answers: the run does not go on over the data.
    EXPECT_EQ(List({source, target}, lines), 0);
    EXPECT_TRUE(Printed(CMsgString(MsgToken(kMsgMultiCloneTargetsNotEmpty)).Str()));
    // The bit records a given answer. It must stay clear here, or a later listing would skip the
    // question.
    EXPECT_EQ(g_diskRun.partLoc & 0x80, 0u);

    // Answered before (PARTLOC bit 0x80): no question.
    s_printed.clear();
    g_diskRun.partLoc = 0x80;
    CMarkedStringArray answered;
    // The source, the target and the image line make 3.
    EXPECT_EQ(List({source, target}, answered), 3);
    EXPECT_FALSE(Printed(CMsgString(MsgToken(kMsgMultiCloneTargetsNotEmpty)).Str()));
}

TEST_F(CDiskListingTest, MultiCloneCopyRangeAndTooManyDisks)
{
    const std::string source = MakeImage("s.img", 20000);
    const std::string target = MakeImage("t.img", 20000);
    const std::string extra = MakeImage("x.img", 20000);
    g_listMode = 0;
    g_diskRun.multiClone = true;
    g_diskRun.targetDrives[0] = 0x81;

    // One sector more than the target has, so the target is too small and the listing ends with
    // 21.
    g_diskRun.minSectors = 20001;
    CMarkedStringArray lines;
    EXPECT_EQ(List({source, target}, lines), 21);
    CMsgString mismatch;
    mismatch.Format(MsgToken(kMsgCopyRangeMismatch), uint32_t(20000), 0x81u);
    EXPECT_TRUE(Printed(mismatch.Str()));

    g_diskRun.minSectors = 20000;
    // Now the lower limit fits and the target is one sector too large, which gives the same
    // result.
    g_diskRun.maxSectors = 19999;
    CMarkedStringArray over;
    EXPECT_EQ(List({source, target}, over), 21);

    // Both limits are 20000, exactly the size of the target, so the limits themselves are allowed.
    g_diskRun.maxSectors = 20000;
    CMarkedStringArray fits;
    EXPECT_EQ(List({source, target}, fits), 3);

    s_printed.clear();
    // One target is named, but two disks besides the source are connected, so the listing gives no
    // entries and reports the surplus.
    CMarkedStringArray tooMany;
    EXPECT_EQ(List({source, target, extra}, tooMany), 0);
    EXPECT_TRUE(Printed("Too many target disk-drives connected!"));
}

TEST_F(CDiskListingTest, PartitionExpansionMarksAndCountsEmptyDisks)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string full = MakeImage("f.img", 20000);
    Partition(full, "label: dos\nstart=2048, size=8000, type=7\n");
    const std::string empty = MakeImage("e.img", 20000);
    g_listMode = 0;
    g_diskRun.partitionExpansion = true;
    // Together with the expansion setting this selects the clone listing, which marks empty disks
    // and leaves out the image line.
    g_diskRun.copyMode = 4;
    CMarkedStringArray lines;
    EXPECT_EQ(List({full, empty}, lines), 2);
    ASSERT_EQ(lines.GetSize(), 6u);  // no image line in a clone
    EXPECT_EQ(lines.EntryState(0), CMarkedStringArray::kStatePlain);
    EXPECT_EQ(lines.EntryState(3), CMarkedStringArray::kStateMarked);

    // Without an empty disk the listing ends after the question (with no
    // display the disk manager cannot start and says so).
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // The values are copied because the pointers from getenv may no longer be valid once the
    // environment changes. Afterwards the pointers are compared with null and nothing more.
    const std::string savedDisplay = display != nullptr ? display : "";
    const std::string savedWayland = wayland != nullptr ? wayland : "";
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    g_questionMode = 1;
    CMarkedStringArray none;
    // An EXPECT, so a failure still reaches the lines that restore the display variables for later
    // tests.
    EXPECT_EQ(List({full}, none), 0);
    if (display != nullptr)
        ::setenv("DISPLAY", savedDisplay.c_str(), 1);
    if (wayland != nullptr)
        ::setenv("WAYLAND_DISPLAY", savedWayland.c_str(), 1);

    // In a job the question is not asked and the listing goes on.
    g_jobMode = 1;
    CMarkedStringArray job;
    EXPECT_EQ(List({full}, job), 1);
}

TEST_F(CDiskListingTest, LetterMaskAndImageSetHooks)
{
    const std::string a = MakeImage("a.img", 20000);
    g_listMode = 0;
    // The masks have bit 0 for A. C to F are present, 0x3C, and F has no medium, 0x20. Without F
    // and the two letters of the disk itself, 0x0C, the letter E remains: 0x10.
    g_diskRun.diskDriveLetters = 0x0C;  // C and D
    g_diskListHooks.presentLetters = [] { return uint32_t(0x3C); };
    g_diskListHooks.lettersWithoutMedium = [] { return uint32_t(0x20); };
    CMarkedStringArray lines;
    EXPECT_EQ(List({a}, lines), 2);
    EXPECT_EQ(g_diskRun.lettersBefore, 0x10u);

    g_diskRun.taskFlags = 0x0400;
    // The hook counts its calls and reports a failure. The listing must call it once and then
    // return 1 instead of the 2 before, as the image line is not counted.
    int opened = 0;
    g_diskListHooks.openImageSet = [&](CHardDisk&) {
        ++opened;
        return uint8_t(1);
    };
    CMarkedStringArray failed;
    EXPECT_EQ(List({a}, failed), 1);
    EXPECT_EQ(opened, 1);
}

}  // namespace

namespace
{

// Partition listings of disks whose tables cannot be offered as they stand:
// a GUID partition table is refused with its message and lists nothing; a
// chain that links back to itself is reported, and what stood before the
// damage is listed.
TEST_F(CDiskListingTest, GptDisksAndDamagedChainsAreReportedNotListedSilently)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string gpt = MakeImage("gpt.img", 20480);
    Partition(gpt, "label: gpt\nstart=2048, size=8192\n");
    const std::string looped = MakeImage("loop.img", 20480);
    // The primary partition starts at 2048 and the extended one at 8192, with one logical drive
    // inside it at 10240. sfdisk writes the first extended table into sector 8192.
    Partition(looped, "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=8192, type=5\n"
                      "start=10240, size=2048, type=83\n");
    // The extended table at 8192 gets a link entry that points to itself.
    disk_test::Sector ebr = disk_test::ReadImageSector(looped, 8192);
    // The second slot of an extended table holds the link to the next table, and the first slot
    // holds the logical drive, which is left as it is.
    uint8_t* link = ebr.data() + 0x1BE + 16;
    link[4] = 0x05;
    const uint32_t self = 0;  // relative to the extended partition: 8192 itself
    std::memcpy(link + 8, &self, 4);
    const uint32_t length = 4096;
    std::memcpy(link + 12, &length, 4);
    disk_test::WriteImageSector(looped, 8192, ebr);

    CMarkedStringArray lines;
    List({gpt, looped}, lines);
    // Texts from the disk listing are dropped, so the messages checked below come from the
    // partition listings.
    s_printed.clear();
    // A return of 0 means that the listing was carried out. Neither the refused table nor the
    // damaged chain makes it fail, and the messages are what reports them.
    ASSERT_EQ(ListDiskPartitions(*m_disk, 0x80), 0);
    ASSERT_EQ(ListDiskPartitions(*m_disk, 0x81), 0);
    const std::string text = ListText();

    CMsgString gptText;
    gptText.Format(MsgToken(kMsgGptPartitionFunctionsRefused), 0x80u);
    EXPECT_TRUE(Printed(gptText.Str()));
    std::string value;
    EXPECT_FALSE(IniValue(text, "PARTITIONSONDISK#80", "#00I", value)) << value;

    CMsgString damaged;
    // The message names the drive and the kind of damage, so a chain reported for a different
    // reason would not pass.
    damaged.Format(MsgToken(kMsgPartitionChainDamaged), 0x81u, unsigned(kChainSelfLink));
    EXPECT_TRUE(Printed(damaged.Str()));
    // The primary partition and the extended one stand before the damage.
    ASSERT_TRUE(IniValue(text, "PARTITIONSONDISK#81", "#00I", value));
    EXPECT_NE(value.find("@Pat:83@"), std::string::npos) << value;
    // The start 2048 is 0x800, which ties the entry to the primary partition made above.
    EXPECT_NE(value.find("@Stl:00000800@"), std::string::npos) << value;
    ASSERT_TRUE(IniValue(text, "PARTITIONSONDISK#81", "#01I", value));
    EXPECT_NE(value.find("@Pat:05@"), std::string::npos) << value;
}

}  // namespace
