// The volume header block: built byte for byte as the format defines it
// (against a fixture written by hand with printf), read back from valid,
// damaged and hostile blocks, and rewritten into the volumes of a set on
// real files, including the failures that must not pass as success.
#include "engine/imaging/volume_header.h"

#include <gtest/gtest.h>

#include "engine/shell/message_catalogue.h"
#include "platform/file_io.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/imaging/imaging_test_fixture.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using disk_test::Quoted;
using disk_test::ReadFileBytes;
using disk_test::RunCommand;
using disk_test::WriteFileBytes;

using Block = uint8_t[kVolumeHeaderSize];

// A block on the heap with nothing around it, so that a read past its end is
// caught by the address sanitizer.
struct HeapBlock
{
    // The array sits in a struct because std::make_unique refuses an array of known bound.
    // make_unique also clears the bytes, so a fresh block starts as zeros.
    Block bytes;
};

std::string GoldenPath(const std::string& name)
{
    // Without the variable the path starts at the current directory, so the tests must then be run
    // from the top of the source tree.
    const char* root = std::getenv("ZT_TEST_SOURCE_DIR");
    return std::string(root ? root : ".") + "/tests/imaging/golden/" + name;
}

// Takes 32 bits; a 64-bit value is passed as two calls, high half first. 0x123456789 becomes
// 00000001 and 23456789.
std::string Hex8(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// The text part of a block: up to its first NUL.
std::string BlockText(const uint8_t* block)
{
    // A block without a NUL gives all its bytes instead of a read past its end.
    const void* end = std::memchr(block, 0, kVolumeHeaderSize);
    const size_t length = end ? size_t(static_cast<const uint8_t*>(end) - block) : kVolumeHeaderSize;
    return std::string(reinterpret_cast<const char*>(block), length);
}

// A block holding `text` (cut at 480) and a NUL, zero elsewhere.
void TextBlock(const std::string& text, Block& block)
{
    // The parameter is a reference to the array, so sizeof gives the full block size; with a plain
    // pointer this would clear just a few bytes.
    std::memset(block, 0, sizeof block);
    // One byte less than the record offset is copied at most, which keeps the last text byte zero
    // as the terminator even for a text that is too long.
    std::memcpy(block, text.data(), std::min(text.size(), kHeaderRecordOffset - 1));
}

// The record of the fixture: partition 1 of the first table, C:, NTFS, active.
SavedPartitionRecord FixtureRecord()
{
    // The braces clear the bytes that are not set below. The tests compare the full 32 bytes of
    // the record with memcmp and with the golden file, so stray bytes here would fail them.
    SavedPartitionRecord record{};
    record.partitionId = 0x04;
    record.type = 0x07;
    record.bootFlag = 0x80;
    record.driveLetter = 'C';
    // Bytes 8 to 11 hold the start and bytes 12 to 15 the length, both little-endian: start 0x3F,
    // length 0x3FFFC1. The last sector is therefore 0x3F + 0x3FFFC1 - 1 = 0x3FFFFF, the value
    // FixtureTotals gives. Change the two together.
    const uint8_t entry[16] = {0x80, 0x01, 0x01, 0x00, 0x07, 0xFE, 0xFF, 0xFF,
                               0x3F, 0x00, 0x00, 0x00, 0xC1, 0xFF, 0x3F, 0x00};
    std::memcpy(&record.entry, entry, sizeof entry);
    return record;
}

// These values are also in the golden file, so a change here needs a new golden file. setTotal is
// above 32 bits on purpose: its high half is not zero, so swapped or lost halves show up.
VolumeTotals FixtureTotals()
{
    VolumeTotals totals;
    totals.volumeCount = 3;
    totals.setTotal = 0x123456789ull;
    totals.firstSector = 0x3F;
    totals.lastSector = 0x3FFFFF;
    totals.diskSize = 0xEE7C2F;
    totals.blockStart = 0x12345;
    totals.fillPattern = kNoFillPattern;
    totals.sectorsStored = 0x200000;
    return totals;
}

// The totals text the format defines for `t`, written out here key by key.
std::string ExpectedTotals(const VolumeTotals& t)
{
    // The volume count is the one number of this text without padding, in lower-case digits: 3
    // gives "3" and 0x1A gives "1a". The others go through Hex8.
    char count[16];
    std::snprintf(count, sizeof count, "%x", t.volumeCount);
    return t.title + "@TF:" + count + "@FSH:" + Hex8(uint32_t(t.setTotal >> 32)) +
           "@FSL:" + Hex8(uint32_t(t.setTotal)) + "@ISL:" + Hex8(t.firstSector) +
           "@ILH:" + Hex8(uint32_t(t.lastSector >> 32)) + "@ILL:" + Hex8(uint32_t(t.lastSector)) +
           "@HDH:" + Hex8(uint32_t(t.diskSize >> 32)) + "@HDL:" + Hex8(uint32_t(t.diskSize)) +
           "@BLH:" + Hex8(uint32_t(t.blockStart >> 32)) + "@BLL:" + Hex8(uint32_t(t.blockStart)) +
           "@WPT:" + Hex8(t.fillPattern) + "@AMH:" + Hex8(uint32_t(t.sectorsStored >> 32)) +
           "@AML:" + Hex8(uint32_t(t.sectorsStored)) + "@";
}

// Sets TZ for one test and puts the old value back.
class CTimeZone
{
public:
    // tzset follows setenv so that the C library takes the new zone at once; a time conversion is
    // not bound to look at TZ by itself.
    explicit CTimeZone(const char* zone)
    {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer be valid after the environment changes.
        if (m_had)
            m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A variable that was not set is removed again rather than set to an empty text, since the C
    // library treats the two differently.
    ~CTimeZone()
    {
        if (m_had)
            ::setenv("TZ", m_old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // A copy would restore the zone a second time, possibly in the middle of another test's work.
    CTimeZone(const CTimeZone&) = delete;
    CTimeZone& operator=(const CTimeZone&) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

constexpr std::time_t kFixtureTime = 1204621507;  // 2008-03-04 09:05:07 UTC

class VolumeHeaderTest : public imaging_test::CImagingTest
{
protected:

    // The zone object lives until the return value is built, so the time text is in UTC on any
    // machine. The split size comes out as 0x7FFF0000 - 0x10000 = 0x7FFE0000, which the tests
    // expect to read back.
    std::string FixturePrefix()
    {
        CTimeZone utc("UTC");
        return BuildHeaderPrefix(kImageMarkerNew, HeaderTimeText(kFixtureTime), 0x7FFF0000 - 65536);
    }

};

// ---------------------------------------------------------------------------
// Building

TEST_F(VolumeHeaderTest, BlockOfFixedInputsMatchesTheHandWrittenFixture)
{
    std::string totals;
    // The totals text has to exist before the block, which takes it as finished input. ASSERT
    // stops here, as a comparison made with a failed text would say nothing.
    ASSERT_EQ(BuildTotalsText(FixtureTotals(), totals), kHeaderOk);
    Block block;
    ASSERT_EQ(BuildVolumeHeader(FixturePrefix(), "/media/backup/PC1-DISK/20080304.001", 1,
                                "(WORKSTATION-D80-Part-C:-2047MB-080304)-weekly", totals, FixtureRecord(), block),
              kHeaderOk);
    // The block goes to a real file so that cmp and od, which share no code with the engine, judge
    // the bytes.
    const std::string built = m_folder + "built.bin";
    WriteFileBytes(built, std::string(reinterpret_cast<const char*>(block), sizeof block));

    const std::string golden = GoldenPath("volume_header_vol1.bin");
    // The error output is joined in, so a missing golden file is named in the failure message as
    // well as a differing byte.
    const disk_test::CommandResult cmp = RunCommand("cmp " + Quoted(golden) + " " + Quoted(built) + " 2>&1");
    EXPECT_EQ(cmp.exitCode, 0) << cmp.output;
    // Looks at the record alone: partition id, type, boot flag and drive letter, twelve zero
    // bytes, then the 16 bytes of the partition entry. If this passes and cmp fails, the
    // difference lies in the text part.
    const disk_test::CommandResult od = RunCommand("od -An -tx1 -j480 -N32 " + Quoted(built));
    EXPECT_EQ(od.output,
              " 04 07 80 43 00 00 00 00 00 00 00 00 00 00 00 00\n"
              " 80 01 01 00 07 fe ff ff 3f 00 00 00 c1 ff 3f 00\n");
}

TEST_F(VolumeHeaderTest, TotalsTextIsTheFormatsInBothLanguages)
{
    VolumeTotals totals = FixtureTotals();
    totals.volumeCount = 0x1A;  // lower-case hexadecimal, without leading zeros
    totals.lastSector = 0xFFFFFFFEull;
    // Expected as HDH 00000001 and HDL FFFFFFFF.
    totals.diskSize = 0x1FFFFFFFFull;  // a 64-bit value splits into both halves
    totals.sectorsStored = 0;
    // The keys belong to the file format, so the text must not differ between the language halves
    // of the catalogue entry.
    for (char language : {'E', 'G'}) {
        g_languageLetter = language;
        GetMessageText(nullptr);
        std::string text;
        EXPECT_EQ(BuildTotalsText(totals, text), kHeaderOk) << language;
        EXPECT_EQ(text, ExpectedTotals(totals)) << language;
        // The title is empty here, so the text opens directly with the first key.
        EXPECT_EQ(text.compare(0, 7, "@TF:1a@"), 0) << text;
    }
}

TEST_F(VolumeHeaderTest, TotalsTextWithoutTheCatalogueIsRefused)
{
    // The totals come from the catalogue; a text that does not carry the
    // values must never reach a header.
    SetMessageSource("\xF9\x82\xAA\r\nU\"%s@TF:%x@FSH:%8.8lX@|%s@TF:%x@FSH:%8.8lX@\"\r\n");
    std::string text;
    // The planted entry ends after the FSH key. The builder has to notice that the remaining
    // values are absent from the result instead of handing back a shortened text.
    EXPECT_EQ(BuildTotalsText(FixtureTotals(), text), kHeaderBadTotalsText);
    SetMessageSource(std::string());
    EXPECT_EQ(BuildTotalsText(FixtureTotals(), text), kHeaderBadTotalsText);
    // The catalogue is process-wide state. Loading the built engine's texts puts it back for the
    // tests that follow, and the build below shows that the two refusals left nothing behind.
    ASSERT_EQ(LoadMessageFileFrom(ZT_BUILT_ENGINE, "/nonexistent"), 0);
    EXPECT_EQ(BuildTotalsText(FixtureTotals(), text), kHeaderOk);
}

TEST_F(VolumeHeaderTest, PrefixTable)
{
    struct Case
    {
        const char* marker;
        const char* time;
        uint32_t split;
        const char* expected;
    };
    // The split size is written in upper-case digits without padding: 1440000 - 65536 = 1374464
    // gives 14F900. In the last row the '@' inside the time text turns into '-', so that the real
    // SpS key stays the first one a reader finds.
    const Case cases[] = {
        {kImageMarkerNew, "Tue Mar  4 09:05:07 2008", 0x7FFE0000,
         "@Zantoz:BackupValue@TM:Tue Mar  4 09:05:07 2008@SpS:7FFE0000@"},
        {kImageMarkerNew, "Sat Jan  1 00:00:00 2000", 1440000 - 65536,
         "@Zantoz:BackupValue@TM:Sat Jan  1 00:00:00 2000@SpS:14F900@"},
        {kImageMarkerReopen, "Sun Dec 31 23:59:59 2099", 0xA, "@Zantoy:BackupValue@TM:Sun Dec 31 23:59:59 2099@SpS:A@"},
        {kImageMarkerNew, "x", 0, "@Zantoz:BackupValue@TM:x@SpS:0@"},
        {kImageMarkerNew, "a@SpS:1", 0xFFFFFFFF, "@Zantoz:BackupValue@TM:a-SpS:1@SpS:FFFFFFFF@"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BuildHeaderPrefix(c.marker, c.time, c.split), c.expected);
}

TEST_F(VolumeHeaderTest, TimeTextIsCtimeOfTheLocalTimeWithoutLineEnd)
{
    {
        // The inner scope ends the UTC setting before the second zone is tried.
        CTimeZone utc("UTC");
        EXPECT_EQ(HeaderTimeText(kFixtureTime), "Tue Mar  4 09:05:07 2008");
        // Seven days and one hour later the day has two digits. Together with the line above this
        // covers the day field, which is filled with a space when it has one digit.
        EXPECT_EQ(HeaderTimeText(kFixtureTime + 7 * 86400 + 3600), "Tue Mar 11 10:05:07 2008");
    }
    // Needs the zone database. Without the file the C library would fall back to UTC and the
    // expected hour would be wrong. In early March Berlin is one hour ahead, so 09:05 reads 10:05.
    if (::access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0) {
        CTimeZone berlin("Europe/Berlin");
        EXPECT_EQ(HeaderTimeText(kFixtureTime), "Tue Mar  4 10:05:07 2008");
    }
}

TEST_F(VolumeHeaderTest, HeaderIsWrittenAtTheCurrentPositionOverThePlaceholder)
{
    // A volume as it stands while written: placeholder, then payload.
    const std::string volume = m_folder + "SET.000";
    std::string payload(70000, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = char((i * 131 + 7) & 0xFF);
    WriteFileBytes(m_folder + "payload", payload);
    // The placeholder is filled with 0x11 rather than zeros, so a header that leaves out its own
    // zero bytes would differ from the golden file.
    WriteFileBytes(volume, std::string(512, '\x11') + payload);

    std::string totals;
    ASSERT_EQ(BuildTotalsText(FixtureTotals(), totals), kHeaderOk);
    // The file is opened without O_TRUNC and the descriptor stands at 0. The header replaces the
    // placeholder in place and the payload behind it has to survive.
    const platform::CFileDescriptor fd(::open(volume.c_str(), O_RDWR));
    ASSERT_TRUE(fd.IsOpen());
    EXPECT_EQ(WriteVolumeHeader(fd.Get(), FixturePrefix(), "/media/backup/PC1-DISK/20080304.001", 1,
                                "(WORKSTATION-D80-Part-C:-2047MB-080304)-weekly", totals, FixtureRecord()),
              kHeaderOk);
    // The position shows that the full 512 bytes went out and that the descriptor now stands at
    // the first payload byte.
    EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), 512);

    const disk_test::CommandResult head =
        RunCommand("head -c 512 " + Quoted(volume) + " | cmp - " + Quoted(GoldenPath("volume_header_vol1.bin")));
    EXPECT_EQ(head.exitCode, 0) << head.output;
    // tail counts from 1, so +513 starts at offset 512. The exit code of the pipeline is that of
    // cmp, its last command.
    const disk_test::CommandResult tail =
        RunCommand("tail -c +513 " + Quoted(volume) + " | cmp - " + Quoted(m_folder + "payload"));
    EXPECT_EQ(tail.exitCode, 0) << tail.output;
}

TEST_F(VolumeHeaderTest, FailedHeaderWriteIsReported)
{
    const std::string volume = m_folder + "SET.000";
    WriteFileBytes(volume, std::string(1024, '\0'));
    std::string totals;
    ASSERT_EQ(BuildTotalsText(FixtureTotals(), totals), kHeaderOk);
    // A read-only descriptor makes the kernel refuse the write, whichever user runs the test; file
    // permissions would not stop root.
    const platform::CFileDescriptor readOnly(::open(volume.c_str(), O_RDONLY));
    ASSERT_TRUE(readOnly.IsOpen());
    EXPECT_EQ(WriteVolumeHeader(readOnly.Get(), FixturePrefix(), volume, 0, "", totals, FixtureRecord()),
              kHeaderWriteFailed);
    // Nothing may have reached the file when the write is reported as failed.
    EXPECT_EQ(ReadFileBytes(volume), std::string(1024, '\0'));
}

TEST_F(VolumeHeaderTest, InfoTextKeepsItsBytesAndLosesItsAtSigns)
{
    // A message token in the comment stays three bytes; '@' would plant keys.
    const std::string info = std::string("(PC-D80-1:1-C:-5MB-080304)-\xF9\x82\xAA") + " a@AML:FFFFFFFF z\x84";
    std::string totals;
    ASSERT_EQ(BuildTotalsText(FixtureTotals(), totals), kHeaderOk);
    Block block;
    ASSERT_EQ(BuildVolumeHeader(FixturePrefix(), "/img/A.000", 0, info, totals, FixtureRecord(), block), kHeaderOk);
    ParsedVolumeHeader parsed;
    ASSERT_EQ(ParseImageHeader(block, parsed), kHeaderOk);
    // Each '@' of the info text is stored as '-'. The info text stands in front of the totals and
    // the parser takes the first occurrence of a key, so an unchanged "@AML:" would win over the
    // real one.
    EXPECT_EQ(parsed.infoText, std::string("(PC-D80-1:1-C:-5MB-080304)-\xF9\x82\xAA") + " a-AML:FFFFFFFF z\x84");
    EXPECT_EQ(parsed.sectorsStored, 0x200000u);
}

TEST_F(VolumeHeaderTest, PrefixAndTotalsThatLeaveNoRoomGiveAnEmptyBlock)
{
    std::string totals;
    ASSERT_EQ(BuildTotalsText(FixtureTotals(), totals), kHeaderOk);
    // The marker alone takes 400 characters and the totals text 162, which is more than the 479
    // available even before a path or an info text is added.
    const std::string prefix = BuildHeaderPrefix(std::string(400, 'M'), "t", 1);
    Block block;
    // The block is filled with 0x55 first, so the check for zeros proves that the builder clears
    // it on failure and does not merely leave it alone.
    std::memset(block, 0x55, sizeof block);
    EXPECT_EQ(BuildVolumeHeader(prefix, "/a", 0, "", totals, FixtureRecord(), block), kHeaderTextTooLong);
    EXPECT_TRUE(std::all_of(std::begin(block), std::end(block), [](uint8_t b) { return b == 0; }));
}

// Long and awkward inputs: the text with its NUL always ends before the
// record, no key is lost or planted, and what has to go goes from the left of
// the path first, then from the end of the info text.
TEST_F(VolumeHeaderTest, LongInputsFitAndEveryKeyReadsBack)
{
    const std::string host64(64, 'H');
    // The final '!' differs from the rest, so a comment that lost its last character would be
    // noticed.
    const std::string comment79 = std::string(78, 'c') + "!";
    const std::string folder300 = "/mnt/" + std::string(294, 'f') + "/";
    struct Case
    {
        const char* name;
        std::string host;
        std::string comment;
        std::string folder;
        unsigned index;
        bool pathCut;  // the path cannot be kept whole
        bool infoCut;  // the info text cannot be kept whole either
    };
    // Apart from the path and the info text the block needs 61 characters of prefix, 165 of
    // totals, 16 for the four keys in between and the digits of the index. With index 17 that
    // leaves 479 - 244 = 235. In "everything long" the info text takes 172 of them, so the path
    // keeps its last 63 characters.
    const Case cases[] = {
        {"short", "PC", "weekly", "/img/", 0, false, false},
        {"64-character host", host64, "", "/img/", 1, false, false},
        {"79-byte comment", "PC", comment79, "/img/", 2, false, false},
        {"host and comment", host64, comment79, "/media/usb/backups/", 3, false, false},
        {"300-character folder", "PC", "weekly", folder300, 4095, true, false},
        {"everything long", host64, comment79, folder300, 17, true, false},
        {"folder with keys", "PC", "x", "/mnt/x@AMH:FFFFFFFF@ILL:00000000@WPT:0/", 5, false, false},
        {"huge comment", host64, std::string(400, 'k'), folder300, 9, true, true},
    };
    VolumeTotals totals = FixtureTotals();
    totals.volumeCount = 0x1000;
    totals.setTotal = 0xFFFFFFFFFFFFull;
    // With first sector 0x3F the extent is 0xFFFFFFFE - 0x3F + 1 = 0xFFFFFFC0, which still fits 32
    // bits. One that did not would make the parse below fail.
    totals.lastSector = 0xFFFFFFFE;
    totals.diskSize = 0xFFFFFFFF;
    totals.blockStart = 0xFFFFFFFFFFFFFFFFull;
    totals.fillPattern = 0x12345678;
    totals.sectorsStored = 0xFFFFFFFFFFull;
    std::string totalsText;
    ASSERT_EQ(BuildTotalsText(totals, totalsText), kHeaderOk);
    const std::string prefix = FixturePrefix();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string info = "(" + c.host + "-D80-1:1-C:-76319MB-080304)-" + c.comment;
        const std::string path = c.folder + "20080304.003";
        // The path comes before the totals in the block, so keys in a folder name would be found
        // first if their '@' were kept.
        std::string storedPath = path;
        std::replace(storedPath.begin(), storedPath.end(), '@', '-');

        // A heap block per case lets the sanitizer also catch a write past the end by the builder.
        auto heap = std::make_unique<HeapBlock>();
        ASSERT_EQ(BuildVolumeHeader(prefix, path, c.index, info, totalsText, FixtureRecord(), heap->bytes), kHeaderOk);
        const std::string text = BlockText(heap->bytes);
        EXPECT_LE(text.size() + 1, kHeaderRecordOffset);
        // Four signs come from the prefix, four from FN, FI, II and AI, thirteen from the keys of
        // the totals and one closes them: 22. More would mean a planted key, fewer a lost one.
        EXPECT_EQ(std::count(text.begin(), text.end(), '@'), 22) << text;
        const SavedPartitionRecord record = FixtureRecord();
        EXPECT_EQ(std::memcmp(heap->bytes + kHeaderRecordOffset, &record, 32), 0);
        // A shortened path must fill the text part to its last usable byte, so no more is cut off
        // than necessary.
        if (c.pathCut) {
            EXPECT_EQ(text.size(), kHeaderRecordOffset - 1) << "room left unused";
        }

        ParsedVolumeHeader parsed;
        ASSERT_EQ(ParseImageHeader(heap->bytes, parsed), kHeaderOk);
        EXPECT_EQ(parsed.volumeIndex, c.index);
        EXPECT_EQ(parsed.volumeCount, 0x1000u);
        EXPECT_EQ(parsed.splitSize, 0x7FFE0000u);
        EXPECT_EQ(parsed.setTotal, totals.setTotal);
        EXPECT_EQ(parsed.firstSector, totals.firstSector);
        EXPECT_EQ(parsed.lastSector, totals.lastSector);
        EXPECT_EQ(parsed.diskSize, totals.diskSize);
        EXPECT_EQ(parsed.blockStart, totals.blockStart);
        EXPECT_EQ(parsed.fillPattern, totals.fillPattern);
        EXPECT_EQ(parsed.sectorsStored, totals.sectorsStored);
        EXPECT_TRUE(parsed.title.empty());
        // The info text may lose characters once the path is gone completely, and what stays is
        // its beginning.
        if (c.infoCut) {
            EXPECT_TRUE(parsed.volumePath.empty());
            EXPECT_LT(parsed.infoText.size(), info.size());
            EXPECT_EQ(info.compare(0, parsed.infoText.size(), parsed.infoText), 0);
        } else {
            EXPECT_EQ(parsed.infoText, info);
            if (c.pathCut) {
                // What remains must be a true ending of the path: the file name at the right end
                // says more than the leading folders.
                ASSERT_LT(parsed.volumePath.size(), storedPath.size());
                EXPECT_EQ(storedPath.compare(storedPath.size() - parsed.volumePath.size(), std::string::npos,
                                             parsed.volumePath),
                          0)
                    << parsed.volumePath;
            } else {
                EXPECT_EQ(parsed.volumePath, storedPath);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(VolumeHeaderTest, ParseOfTheFixtureGivesEveryValue)
{
    const std::string golden = ReadFileBytes(GoldenPath("volume_header_vol1.bin"));
    // Guards the copy below, which would read past the end of a shorter file.
    ASSERT_EQ(golden.size(), kVolumeHeaderSize);
    Block block;
    std::memcpy(block, golden.data(), sizeof block);
    ParsedVolumeHeader h;
    ASSERT_EQ(ParseImageHeader(block, h), kHeaderOk);
    EXPECT_EQ(std::memcmp(&h.record, golden.data() + 480, 32), 0);
    EXPECT_EQ(h.record.driveLetter, 'C');
    EXPECT_EQ(h.record.entry.SectorCount(), 0x3FFFC1u);
    EXPECT_EQ(h.infoText, "(WORKSTATION-D80-Part-C:-2047MB-080304)-weekly");
    EXPECT_EQ(h.volumePath, "/media/backup/PC1-DISK/20080304.001");
    EXPECT_EQ(h.volumeIndex, 1u);
    EXPECT_EQ(h.volumeCount, 3u);
    EXPECT_EQ(h.setTotal, 0x123456789ull);
    EXPECT_EQ(h.splitSize, 0x7FFE0000u);
    EXPECT_EQ(h.firstSector, 0x3Fu);
    // The extent is derived from the two sectors, both included: 0x3FFFFF - 0x3F + 1 = 0x3FFFC1,
    // the same number as the length in the partition entry.
    EXPECT_EQ(h.lastSector, 0x3FFFFFu);
    EXPECT_EQ(h.diskSize, 0xEE7C2Fu);
    EXPECT_EQ(h.blockStart, 0x12345u);
    EXPECT_EQ(h.fillPattern, kNoFillPattern);
    EXPECT_EQ(h.sectorsStored, 0x200000u);
    // A partition image: the extent is the partition's length.
    EXPECT_EQ(h.extentLength, 0x3FFFC1u);
}

TEST_F(VolumeHeaderTest, ParseTable)
{
    // The double '@' is normal: the prefix ends with one and the next key starts with one. The
    // title is empty, so the text of each case follows AI directly.
    const std::string head = "@Zantoz:BackupValue@TM:Tue Mar  4 09:05:07 2008@SpS:14F900@@FN:/i/A.000@FI:0@II:c@AI:";
    struct Case
    {
        const char* name;
        std::string text;
        int result;
        uint32_t firstSector;
        uint64_t lastSector;
        uint32_t extent;
        uint32_t fill;
        uint64_t total;
        uint64_t stored;
        uint32_t split;
    };
    // The extent is last - first + 1, as in 0x8FFF - 0x800 + 1 = 0x8800. Absent keys and keys
    // without digits count as 0, which is why an empty block has extent 1. A high half is cut to
    // 32 bits before it is used: AMH 100000001 gives 0x100000000. An extent of 2^32 sectors does
    // not fit its 32-bit field, wraps to 0 and is refused.
    const Case cases[] = {
        {"whole disk", head + "@TF:1@FSL:00001000@ISL:00000000@ILL:00EE7C2E@WPT:E7E7E7E7@AML:00000010@", 0, 0,
         0xEE7C2E, 0xEE7C2F, 0xE7E7E7E7, 0x1000, 0x10, 0x14F900},
        {"partition", head + "@TF:1@ISL:00000800@ILH:00000000@ILL:00008FFF@WPT:00000000@", 0, 0x800, 0x8FFF,
         0x8800, 0, 0, 0, 0x14F900},
        {"one sector", head + "@ISL:00000005@ILL:00000005@", 0, 5, 5, 1, 0, 0, 0, 0x14F900},
        {"no WPT: reads 0, not the no-fill pattern", head + "@TF:1@ISL:00000000@ILL:000003FF@", 0, 0, 0x3FF,
         0x400, 0, 0, 0, 0x14F900},
        {"lower-case digits", head + "@ILL:00abcdef@FSH:0000000a@FSL:ffffffff@", 0, 0, 0xABCDEF, 0xABCDF0, 0,
         0xAFFFFFFFFull, 0, 0x14F900},
        {"nine digits keep the low 32 bits", head + "@ILL:123456789@FSL:1FFFFFFFF@AMH:100000001@", 0, 0,
         0x23456789, 0x2345678A, 0, 0xFFFFFFFF, 0x100000000ull, 0x14F900},
        {"twenty digits", head + "@ILL:FFFFFFFFFFFFFFFFFFFF@ISL:00000001@", 0, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0,
         0x14F900},
        {"no digits behind a key", head + "@ILL:@ISL:zz@WPT:-@", 0, 0, 0, 1, 0, 0, 0, 0x14F900},
        {"last below first", head + "@ISL:00000800@ILL:000007FF@", kHeaderBadExtent, 0x800, 0x7FF, 0, 0, 0, 0,
         0x14F900},
        {"last above 32 bits", head + "@ISL:00000800@ILH:00000001@ILL:00000000@", kHeaderBadExtent, 0x800,
         0x100000000ull, 0xFFFFF801, 0, 0, 0, 0x14F900},
        {"extent of 2^32 sectors", head + "@ISL:00000000@ILL:FFFFFFFF@", kHeaderBadExtent, 0, 0xFFFFFFFF, 0, 0, 0,
         0, 0x14F900},
        {"first occurrence wins", head + "@ILL:00000010@ILL:00000020@SpS:1@", 0, 0, 0x10, 0x11, 0, 0, 0, 0x14F900},
        {"empty block", "", 0, 0, 0, 1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Block block;
        TextBlock(c.text, block);
        ParsedVolumeHeader h;
        // Not an ASSERT, because the fields are compared for the refused cases too: the parser
        // fills them in before it reports a bad extent. It does not look at the marker either, as
        // the empty block shows; that is the task of IsAcceptedHeaderMarker.
        EXPECT_EQ(ParseImageHeader(block, h), c.result);
        EXPECT_EQ(h.firstSector, c.firstSector);
        EXPECT_EQ(h.lastSector, c.lastSector);
        EXPECT_EQ(h.extentLength, c.extent);
        EXPECT_EQ(h.fillPattern, c.fill);
        EXPECT_EQ(h.setTotal, c.total);
        EXPECT_EQ(h.sectorsStored, c.stored);
        EXPECT_EQ(h.splitSize, c.split);
    }
}

TEST_F(VolumeHeaderTest, TextFieldsEndAtTheNextAtSign)
{
    Block block;
    TextBlock("@Zantoz:x@FN:/a/B.000@FI:12@II:(PC-D80)-comment@AI:title@TF:2@", block);
    ParsedVolumeHeader h;
    ASSERT_EQ(ParseImageHeader(block, h), kHeaderOk);
    EXPECT_EQ(h.volumePath, "/a/B.000");
    // The volume index is read as decimal, so "12" is twelve, while the volume count behind TF is
    // hexadecimal.
    EXPECT_EQ(h.volumeIndex, 12u);
    EXPECT_EQ(h.infoText, "(PC-D80)-comment");
    EXPECT_EQ(h.title, "title");
    EXPECT_EQ(h.volumeCount, 2u);

    // The NUL ends a text as well as '@' does. The same result object is used for all three parses
    // here, so values of an earlier block must not shine through.
    TextBlock("@Zantoz:x@FN:/a/B.000@FI:1@AI:@TF:2@II:runs to the end", block);
    ASSERT_EQ(ParseImageHeader(block, h), kHeaderOk);
    EXPECT_EQ(h.infoText, "runs to the end");
    EXPECT_EQ(h.title, "");

    TextBlock("@Zantoz:x@TF:2@", block);
    ASSERT_EQ(ParseImageHeader(block, h), kHeaderOk);
    // The previous parse left a text in this field; it has to be emptied when the key is absent.
    EXPECT_EQ(h.infoText, "");
    EXPECT_EQ(h.volumePath, "");
}

TEST_F(VolumeHeaderTest, MarkerTable)
{
    struct Case
    {
        std::string block;
        bool newMarker;  // accepted against the new set's marker
    };
    // The first six bytes must agree and the seventh may be anything up to 'z', compared as an
    // unsigned byte. With a signed comparison 0xFF would count as -1 and be let through. "@Zantaz"
    // already fails at the sixth byte.
    const Case cases[] = {
        {"@Zantoz:BackupValue@TM:", true},
        {"@Zantoy:BackupValue@TM:", true},
        {"@Zantoa:BackupValue", true},           // not above 'z'
        {std::string("@Zanto\0", 7), true},      // not above 'z' either
        {"@Zanto{:BackupValue", false},          // '{' is the byte after 'z'
        {"@Zanto\xFF:BackupValue", false},       // a high byte is above 'z'
        {"@ZANTOZ:BackupValue", false},
        {"@Zantaz:BackupValue", false},
        {" @Zantoz:BackupValue", false},
        {std::string(16, '\0'), false},          // a placeholder of volume 0
        {"@Zanto", false},                       // no seventh byte
    };
    for (const Case& c : cases) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.block.data());
        EXPECT_EQ(IsAcceptedHeaderMarker(bytes, c.block.size(), kImageMarkerNew), c.newMarker) << c.block;
        // The same verdicts are expected with the other marker: the limit stays at 'z' although
        // that marker has 'y' in seventh place.
        EXPECT_EQ(IsAcceptedHeaderMarker(bytes, c.block.size(), kImageMarkerReopen), c.newMarker) << c.block;
    }
    const uint8_t six[] = {'@', 'Z', 'a', 'n', 't', 'o', 'z'};
    // A marker text of five characters is too short for the comparison and is refused, even though
    // the block agrees with all five.
    EXPECT_FALSE(IsAcceptedHeaderMarker(six, sizeof six, "@Zant"));
    EXPECT_FALSE(IsAcceptedHeaderMarker(nullptr, 512, kImageMarkerNew));
}

// Blocks read from damaged or hostile files: no NUL anywhere, keys whose
// digits run into the last byte, texts that run into the record. The parse
// must stay inside the 512 bytes (the sanitizer build checks it).
TEST_F(VolumeHeaderTest, HostileBlocksAreReadInsideTheirBytes)
{
    struct Case
    {
        const char* name;
        uint8_t fill;
        size_t keyAt;
        const char* key;
        uint32_t sectorsStored;
        std::string info;
    };
    // In the first case the digits start at 505, so seven of them fit: 0x0FFFFFFF. In the second
    // the key ends exactly at 512 and leaves none. The info text starts at 494 and runs for 18
    // bytes. In the last case 37 sevens exceed 64 bits; the value then stops at its maximum, so
    // its low half is all ones and not 0x77777777.
    const Case cases[] = {
        {"digits up to the last byte", 'F', 500, "@AML:", 0x0FFFFFFF, ""},
        {"key at the very end", 'F', 507, "@AML:", 0, ""},
        {"info text into the end", 'x', 490, "@II:", 0, std::string(18, 'x')},
        {"high bytes only", 0xFF, 0, "", 0, ""},
        {"digits over the record offset", '7', 470, "@AML:", 0xFFFFFFFF, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto heap = std::make_unique<HeapBlock>();
        std::memset(heap->bytes, c.fill, kVolumeHeaderSize);
        // The key is copied without its NUL, which would otherwise end the search early and spoil
        // the case.
        std::memcpy(heap->bytes + c.keyAt, c.key, std::strlen(c.key));
        const std::string before(reinterpret_cast<const char*>(heap->bytes), kVolumeHeaderSize);
        ParsedVolumeHeader h;
        // The result is not looked at: these cases are about which bytes are read, not about the
        // verdict.
        ParseImageHeader(heap->bytes, h);
        EXPECT_EQ(uint32_t(h.sectorsStored), c.sectorsStored);
        EXPECT_EQ(h.infoText, c.info);
        // The record is taken from its fixed offset, whatever the text in front of it looks like.
        EXPECT_EQ(std::memcmp(&h.record, heap->bytes + kHeaderRecordOffset, 32), 0);
        // The block itself is left as it was.
        EXPECT_TRUE(before == std::string(reinterpret_cast<const char*>(heap->bytes), kVolumeHeaderSize));
    }
}

TEST_F(VolumeHeaderTest, PlaceholderHoldsHighThenLowDwords)
{
    Block block;
    // Each value is stored as two dwords, the high one first, with the bytes of each dword
    // little-endian. 0x100000200 becomes 01 00 00 00 00 02 00 00, which is not how a plain 64-bit
    // integer would lie in the file.
    BuildVolumePlaceholder(0x100000200ull, 0x12345678, block);
    const std::string path = m_folder + "placeholder";
    WriteFileBytes(path, std::string(reinterpret_cast<const char*>(block), sizeof block));
    EXPECT_EQ(RunCommand("od -An -tx1 -N16 " + Quoted(path)).output,
              " 01 00 00 00 00 02 00 00 00 00 00 00 78 56 34 12\n");
    // Deletes the NULs behind the first 16 bytes and counts what is left. The block was not
    // cleared before the call, so the zeros are the builder's own work.
    EXPECT_EQ(RunCommand("tail -c +17 " + Quoted(path) + " | tr -d '\\000' | wc -c").output, "0\n");
    uint64_t position = 0;
    uint64_t sector = 0;
    ParseVolumePlaceholder(block, position, sector);
    EXPECT_EQ(position, 0x100000200ull);
    EXPECT_EQ(sector, 0x12345678u);
}

// ---------------------------------------------------------------------------
// Rewriting the headers of a finished set

class RewriteHeadersTest : public VolumeHeaderTest
{
protected:
    // A volume as the writer leaves it: placeholder (start position, start
    // sector, high dword first, written here byte by byte), then payload.
    std::string MakeVolume(unsigned index, const std::string& startPosition, const std::string& startSector,
                           size_t payloadBytes)
    {
        char name[32];
        // The '@' in the file name is deliberate: it must stay in the path used to open the volume
        // and become '-' in the path stored in the header.
        std::snprintf(name, sizeof name, "Backup@1.%03x", index);
        const std::string path = m_folder + name;
        std::string payload(payloadBytes, '\0');
        // The index is part of the pattern, so payload that ended up in the wrong volume would not
        // match.
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = char((i * 7 + index * 13 + 1) & 0xFF);
        // Both strings must be 8 bytes long, otherwise the start sector would slide out of its
        // place at offset 8.
        std::string placeholder = startPosition + startSector;
        placeholder.resize(512, '\0');
        WriteFileBytes(path, placeholder + payload);
        // A separate copy of the payload lets cmp check the volume after its header has been
        // rewritten.
        WriteFileBytes(path + ".payload", payload);
        return path;
    }

    // The values common to the whole set. Volume count, set total and the start of each volume are
    // not among them; the rewrite finds those from the volumes. The extent is 0x4AFF - 0 + 1 =
    // 0x4B00, the size of the whole disk.
    HeaderSetValues SetValues()
    {
        HeaderSetValues set;
        set.prefix = FixturePrefix();
        set.infoText = "(PC-D81-1:1-D:-9MB-080304)-set";
        set.firstSector = 0;
        set.lastSector = 0x4AFF;
        set.diskSize = 0x4B00;
        set.fillPattern = 0x00000000;
        set.sectorsStored = 0x4A00;
        set.record = FixtureRecord();
        return set;
    }

    // Each start position is the sum of the payloads in front: 1000 = 0x3E8, then 1000 + 70000 =
    // 71000 = 0x11558. The explicit length 8 is needed because the literals contain NULs. Each
    // call writes all three files anew.
    void MakeThreeVolumes()
    {
        m_volumes = {
            MakeVolume(0, std::string(8, '\0'), std::string(8, '\0'), 1000),
            // second: set position 1000, start sector 0x1234 (high dword, then low)
            MakeVolume(1, std::string("\0\0\0\0\xE8\x03\0\0", 8), std::string("\0\0\0\0\x34\x12\0\0", 8), 70000),
            // third: set position 71000, start sector 0x1_00000010
            MakeVolume(2, std::string("\0\0\0\0\x58\x15\x01\0", 8), std::string("\x01\0\0\0\x10\0\0\0", 8), 333),
        };
    }

    // Paths in volume order; the place in this list is the index written into the header.
    std::vector<std::string> m_volumes;
};

TEST_F(RewriteHeadersTest, ThreeVolumesShareTheTotalsAndKeepTheirPayload)
{
    MakeThreeVolumes();
    const uint64_t blockStarts[] = {0, 0x1234, 0x100000010ull};
    CMsgString error;
    uint64_t total = 0;
    ASSERT_EQ(RewriteVolumeHeaders(m_volumes, SetValues(), &error, &total), kHeaderOk) << error.Str();
    EXPECT_TRUE(error.empty());
    // The total counts payload only: the 512 header bytes of each volume are left out.
    EXPECT_EQ(total, 1000u + 70000u + 333u);

    for (size_t i = 0; i < m_volumes.size(); ++i) {
        SCOPED_TRACE(m_volumes[i]);
        const disk_test::CommandResult tail = RunCommand("tail -c +513 " + Quoted(m_volumes[i]) + " | cmp - " +
                                                         Quoted(m_volumes[i] + ".payload"));
        EXPECT_EQ(tail.exitCode, 0) << tail.output;

        const std::string bytes = ReadFileBytes(m_volumes[i]);
        ASSERT_GE(bytes.size(), 512u);
        VolumeTotals expected;
        expected.volumeCount = 3;
        expected.setTotal = 71333;
        expected.firstSector = 0;
        expected.lastSector = 0x4AFF;
        expected.diskSize = 0x4B00;
        expected.blockStart = blockStarts[i];
        expected.fillPattern = 0;
        expected.sectorsStored = 0x4A00;
        std::string storedPath = m_volumes[i];
        std::replace(storedPath.begin(), storedPath.end(), '@', '-');
        const std::string text = "@Zantoz:BackupValue@TM:Tue Mar  4 09:05:07 2008@SpS:7FFE0000@@FN:" + storedPath +
                                 "@FI:" + std::to_string(i) + "@II:(PC-D81-1:1-D:-9MB-080304)-set@AI:" +
                                 ExpectedTotals(expected);
        EXPECT_EQ(BlockText(reinterpret_cast<const uint8_t*>(bytes.data())), text);
        // Between the end of the text and the record there may be nothing but zeros, and the
        // record's first byte is not zero, so the search must stop exactly at 480.
        EXPECT_EQ(bytes.find_first_not_of('\0', text.size()), 480u);
        const SavedPartitionRecord record = FixtureRecord();
        EXPECT_EQ(bytes.compare(480, 32, reinterpret_cast<const char*>(&record), 32), 0);

        Block block;
        std::memcpy(block, bytes.data(), sizeof block);
        EXPECT_TRUE(IsAcceptedHeaderMarker(block, sizeof block, kImageMarkerNew));
        ParsedVolumeHeader h;
        ASSERT_EQ(ParseImageHeader(block, h), kHeaderOk);
        EXPECT_EQ(h.volumeCount, 3u);
        EXPECT_EQ(h.volumeIndex, i);
        EXPECT_EQ(h.setTotal, 71333u);
        EXPECT_EQ(h.extentLength, 0x4B00u);
        EXPECT_EQ(h.blockStart, blockStarts[i]);
    }

    // A second rewrite finds headers, not placeholders, and changes nothing.
    std::vector<std::string> before;
    // After the first pass the placeholders are gone, and the first 16 bytes are marker text. The
    // start sector must now come from the header's own keys; taken as a placeholder, the text
    // would give a senseless number.
    for (const std::string& volume : m_volumes)
        before.push_back(ReadFileBytes(volume));
    ASSERT_EQ(RewriteVolumeHeaders(m_volumes, SetValues()), kHeaderOk);
    for (size_t i = 0; i < m_volumes.size(); ++i)
        EXPECT_TRUE(ReadFileBytes(m_volumes[i]) == before[i]) << m_volumes[i];
}

TEST_F(RewriteHeadersTest, VolumesThatCannotTakeTheirHeaderFailTheSet)
{
    struct Case
    {
        const char* name;
        int damaged;  // index of the volume that is damaged
        const char* how;
        int result;
    };
    const Case cases[] = {
        {"middle volume missing", 1, "remove", kHeaderOpenFailed},
        {"last volume missing", 2, "remove", kHeaderOpenFailed},
        {"volume shorter than its header", 1, "short", kHeaderVolumeTooShort},
        {"volume is a folder", 2, "folder", kHeaderOpenFailed},
        {"volume is a FIFO", 0, "fifo", kHeaderOpenFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The set is built again for each case, since the previous one removed or cut a volume.
        MakeThreeVolumes();
        const std::string& damaged = m_volumes[size_t(c.damaged)];
        const std::string how = c.how;
        if (how == "remove") {
            ASSERT_EQ(::unlink(damaged.c_str()), 0);
        } else if (how == "short") {
            ASSERT_EQ(::truncate(damaged.c_str(), 100), 0);
        } else if (how == "folder") {
            ASSERT_EQ(::unlink(damaged.c_str()), 0);
            ASSERT_EQ(::mkdir(damaged.c_str(), 0700), 0);
        } else {
            // Opening a FIFO can wait for a process at the other end, so the rewrite has to turn
            // it away without hanging.
            ASSERT_EQ(::unlink(damaged.c_str()), 0);
            ASSERT_EQ(::mkfifo(damaged.c_str(), 0600), 0);
        }
        std::vector<std::string> before;
        // A removed volume, a folder and a FIFO have no content to remember, and reading the FIFO
        // would block the test. A cut volume is still a file and is compared as well.
        for (const std::string& volume : m_volumes)
            before.push_back(how == "short" || volume != damaged ? ReadFileBytes(volume) : std::string());

        CMsgString error;
        EXPECT_EQ(RewriteVolumeHeaders(m_volumes, SetValues(), &error), c.result);
        EXPECT_NE(error.Str().find(damaged), std::string::npos) << error.Str();
        EXPECT_NE(error.Str().find("could not be written"), std::string::npos) << error.Str();
        // No volume claims the set whole when one of them is bad.
        for (size_t i = 0; i < m_volumes.size(); ++i) {
            // The intact volumes must be unchanged even when the bad one is last, so all volumes
            // have to be checked before the first header is written.
            if (m_volumes[i] != damaged || how == "short") {
                EXPECT_TRUE(ReadFileBytes(m_volumes[i]) == before[i]) << m_volumes[i];
            }
        }
        // A leftover folder or FIFO would get in the way when the next case writes a plain file
        // under the same name.
        RunCommand("rm -rf " + Quoted(damaged));
    }

    CMsgString error;
    EXPECT_EQ(RewriteVolumeHeaders({}, SetValues(), &error), kHeaderNoVolumes);
    EXPECT_FALSE(error.empty());
}

// A medium that takes only part of the header (here: a file-size limit below
// 512 bytes, so the kernel writes a short piece and then refuses) must fail.
TEST_F(RewriteHeadersTest, ShortHeaderWriteFailsTheSet)
{
    MakeThreeVolumes();
    // The size limit applies to the whole process, and a lowered hard limit cannot be raised again
    // without privileges. A child process keeps it away from the other tests.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The default action of SIGXFSZ would kill the child; with the signal ignored, write
        // returns an error instead. A 512-byte write at offset 0 is first cut to 100 bytes, and
        // the attempt for the rest fails.
        const struct rlimit limit = {100, 100};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(100);
        CMsgString error;
        const int result = RewriteVolumeHeaders(m_volumes, SetValues(), &error);
        // The result travels back as the exit status. 100 means that the limit could not be set
        // and 101 that the message did not name the first volume. _exit leaves out the exit
        // handlers and buffers inherited from the parent.
        const bool named = error.Str().find(m_volumes[0]) != std::string::npos;
        ::_exit(named ? result : 101);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to look at, so this has to hold before the
    // next check.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kHeaderWriteFailed);
    // Only the first 100 bytes reached the file: it is no valid header.
    const std::string first = ReadFileBytes(m_volumes[0]);
    Block block;
    std::memcpy(block, first.data(), sizeof block);
    EXPECT_TRUE(IsAcceptedHeaderMarker(block, sizeof block, kImageMarkerNew));
    // Bytes 100 to 511 are still the zeros of the first volume's placeholder.
    EXPECT_EQ(first.compare(100, 412, std::string(412, '\0')), 0);
    // The rewrite stops at the first failure: the second volume still has its placeholder with set
    // position 1000 and start sector 0x1234.
    EXPECT_EQ(ReadFileBytes(m_volumes[1]).substr(0, 16), std::string("\0\0\0\0\xE8\x03\0\0\0\0\0\0\x34\x12\0\0", 16));
}

}  // namespace
