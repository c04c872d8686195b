// DOS date and time words, their texts, and the columns of a file listing
// line, checked against files made with the standard tools and against the
// words mtools writes into a FAT image.
#include "engine/shell/dos_time.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/shell/lfn_files.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/shell/time_zone_scope.h"

namespace {

using disk_test::Quoted;
using disk_test::RunCommand;

using shell_test::CTimeZoneScope;

// The words from their fields, as the FAT directory entry lays them out.
uint16_t DateWord(unsigned yearField, unsigned month, unsigned day)
{
    // The day takes the low five bits, the month starts at bit 5 and the year since 1980 at bit 9.
    // 2008-02-01 gives 28 << 9 | 2 << 5 | 1 = 0x3841. Nothing is range-checked, so the tables can
    // build words with month 0 or 13 on purpose.
    return static_cast<uint16_t>(yearField << 9 | month << 5 | day);
}
uint16_t TimeWord(unsigned hour, unsigned minute, unsigned secondField)
{
    // Seconds are stored in steps of two, so the caller passes the halved value. 23:59:58 is
    // passed as 23, 59, 29 and gives 0xBF7D. Hour 24, minute 60 and seconds field 30 still fit
    // their bits, which lets the tests build invalid words.
    return static_cast<uint16_t>(hour << 11 | minute << 5 | secondField);
}

// The seconds since 1970 of a local time, as date(1) computes them in the
// current TZ.
time_t DateCommandSeconds(const std::string& localTime)
{
    // The text is read as local time, so the zone has to be set before this call. A failure is
    // reported with EXPECT because ASSERT cannot be used in a function that returns a value.
    const disk_test::CommandResult result = RunCommand("date -d " + Quoted(localTime) + " +%s");
    EXPECT_EQ(result.exitCode, 0) << localTime;
    // strtoll stops at the newline that ends the output.
    return static_cast<time_t>(std::strtoll(result.output.c_str(), nullptr, 10));
}

void SetMtime(const std::string& path, time_t seconds)
{
    // The first entry is the access time and the second the modification time. Both get whole
    // seconds, so no fraction can disturb the rounding under test.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(DosTimeTest, PackDateTable)
{
    struct Case
    {
        DosDateParts parts;
        uint16_t word;
    };
    // Packing accepts the years 1980 to 2099, although seven bits would reach 2107. Each bound is
    // tried from inside and outside, and a refused date gives kInvalidDosWord instead of a clamped
    // one.
    const Case cases[] = {
        {{2008, 2, 1}, DateWord(28, 2, 1)},
        {{1980, 1, 1}, DateWord(0, 1, 1)},
        {{2099, 12, 31}, DateWord(119, 12, 31)},
        {{2100, 1, 1}, kInvalidDosWord},
        {{1979, 12, 31}, kInvalidDosWord},
        {{2008, 0, 1}, kInvalidDosWord},
        {{2008, 13, 1}, kInvalidDosWord},
        {{2008, 2, 0}, kInvalidDosWord},
        {{2008, 2, 32}, kInvalidDosWord},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.parts.year << "-" << c.parts.month << "-" << c.parts.day);
        EXPECT_EQ(PackDosDate(c.parts), c.word);
        // The separate check has to agree with the packer in every row, so callers may use either
        // to detect a bad date.
        EXPECT_EQ(IsInvalidDosDate(c.parts), c.word == kInvalidDosWord);
    }
}

TEST(DosTimeTest, PackTimeTable)
{
    struct Case
    {
        DosTimeParts parts;
        uint16_t word;
    };
    // An odd second is rounded down: 59 and 58 both give field 29, and 57 gives 28. Second 60 is
    // refused, not carried into the next minute.
    const Case cases[] = {
        {{23, 59, 59}, TimeWord(23, 59, 29)},
        {{23, 59, 58}, TimeWord(23, 59, 29)},
        {{0, 0, 0}, TimeWord(0, 0, 0)},
        {{12, 34, 57}, TimeWord(12, 34, 28)},
        {{24, 0, 0}, kInvalidDosWord},
        {{0, 60, 0}, kInvalidDosWord},
        {{0, 0, 60}, kInvalidDosWord},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.parts.hour << ":" << c.parts.minute << ":" << c.parts.second);
        EXPECT_EQ(PackDosTime(c.parts), c.word);
        EXPECT_EQ(IsInvalidDosTime(c.parts), c.word == kInvalidDosWord);
    }
}

TEST(DosTimeTest, UnpackDateTable)
{
    struct Case
    {
        uint16_t word;
        DosDateParts parts;
        const char* text;
    };
    // The text pads the month with a blank but the day with a zero, as in "2008. 2.01". A word
    // that names no date yields zero in all three parts and a text of the same width, so columns
    // stay aligned.
    const Case cases[] = {
        {DateWord(28, 2, 1), {2008, 2, 1}, "2008. 2.01"},
        {DateWord(119, 12, 31), {2099, 12, 31}, "2099.12.31"},
        {DateWord(0, 1, 1), {1980, 1, 1}, "1980. 1.01"},
        // Month 0, day 0, month 13 and the years beyond 2099 are invalid.
        {DateWord(28, 0, 1), {0, 0, 0}, "0000. 0.00"},
        {DateWord(28, 2, 0), {0, 0, 0}, "0000. 0.00"},
        {DateWord(28, 13, 1), {0, 0, 0}, "0000. 0.00"},
        {DateWord(120, 1, 1), {0, 0, 0}, "0000. 0.00"},
        {kInvalidDosWord, {0, 0, 0}, "0000. 0.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The parts start as non-zero values, so a decoder that merely left them alone for an
        // invalid word would fail here.
        DosDateParts parts{1, 1, 1};
        CMsgString text = CMsgString::Raw("x");
        DosDateToText(parts, c.word, &text);
        EXPECT_EQ(parts.year, c.parts.year);
        EXPECT_EQ(parts.month, c.parts.month);
        EXPECT_EQ(parts.day, c.parts.day);
        EXPECT_EQ(text.Str(), std::string("x") + c.text);  // appended
        DosDateParts again;
        // A null text pointer means that only the parts are wanted.
        DosDateToText(again, c.word, nullptr);
        EXPECT_EQ(again.year, c.parts.year);
    }
}

TEST(DosTimeTest, UnpackTimeTable)
{
    struct Case
    {
        uint16_t word;
        DosTimeParts parts;
        const char* text;
    };
    // The seconds field is doubled on the way out: 29 becomes 58 and 2 becomes 4. Hour, minute and
    // second are all padded with blanks. An invalid word reads exactly like midnight, so neither
    // the parts nor the text can tell the two apart.
    const Case cases[] = {
        {TimeWord(23, 59, 29), {23, 59, 58}, "23:59:58"},
        {TimeWord(1, 2, 2), {1, 2, 4}, " 1: 2: 4"},
        {TimeWord(0, 0, 0), {0, 0, 0}, " 0: 0: 0"},
        // Hour 24, minute 60 and a seconds field of 30 (60 s) are invalid.
        {TimeWord(24, 0, 0), {0, 0, 0}, " 0: 0: 0"},
        {TimeWord(1, 60, 0), {0, 0, 0}, " 0: 0: 0"},
        {TimeWord(1, 1, 30), {0, 0, 0}, " 0: 0: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DosTimeParts parts{9, 9, 9};
        CMsgString text = CMsgString::Raw("t=");
        DosTimeToText(parts, c.word, &text);
        EXPECT_EQ(parts.hour, c.parts.hour);
        EXPECT_EQ(parts.minute, c.parts.minute);
        EXPECT_EQ(parts.second, c.parts.second);
        EXPECT_EQ(text.Str(), std::string("t=") + c.text);
    }
}

TEST(DosTimeTest, SizeColumnTable)
{
    struct Case
    {
        uint64_t size;
        const char* text;
    };
    // The column is 13 characters wide, right-aligned, with a dot after each group of three
    // digits. 1234567 takes nine characters with its dots and so gets four blanks in front.
    const Case cases[] = {
        {1234567, "    1.234.567"},
        {0, "            0"},
        {999, "          999"},
        {1000, "        1.000"},
        // 5 GiB keeps its high part instead of showing 1.073.741.824.
        {5368709120ull, "5.368.709.120"},
        // Wider than the column: widened, no digit lost.
        {10000000000000ull, "10.000.000.000.000"},
        {UINT64_MAX, "18.446.744.073.709.551.615"},
    };
    for (const Case& c : cases) {
        // The old content has to disappear: this function replaces the text, whereas
        // AppendAttributeLetters below adds to it.
        CMsgString text = CMsgString::Raw("old");
        FormatSizeColumn(c.size, text);
        EXPECT_EQ(text.Str(), c.text) << c.size;
    }
}

TEST(DosTimeTest, AttributeLetterTable)
{
    struct Case
    {
        uint32_t attributes;
        const char* text;
    };
    // Each attribute owns a fixed pair of characters, a blank and its letter, in the order R A S H
    // V D. An attribute that is not set leaves blanks, so the result always has 12 characters and
    // a letter never moves to another column.
    const Case cases[] = {
        {kDosAttrReadOnly | kDosAttrArchive, " R A        "},
        {0, "            "},
        {0x3F, " R A S H V D"},
        {kDosAttrDirectory, "           D"},
        {kDosAttrHidden | kDosAttrSystem, "     S H    "},
        {kDosAttrVolume, "         V  "},
    };
    for (const Case& c : cases) {
        CMsgString text = CMsgString::Raw(">");
        AppendAttributeLetters(c.attributes, text);
        EXPECT_EQ(text.Str(), std::string(">") + c.text) << c.attributes;
    }
}

TEST(DosTimeTest, CurrentDateTimeTextIsTheLocalClock)
{
    CTimeZoneScope zone("Europe/Berlin");
    // Month and day are expected without padding here, so the first of February 2008 would read
    // "2008.2.1", unlike the "2008. 2.01" of a listing line.
    const auto dateOf = [](time_t t) {
        struct tm local = {};
        localtime_r(&t, &local);
        return std::to_string(local.tm_year + 1900) + "." + std::to_string(local.tm_mon + 1) + "." +
               std::to_string(local.tm_mday);
    };
    // The clock is read before and after the call, and either date is accepted, because midnight
    // may pass in between.
    const time_t before = std::time(nullptr);
    CMsgString date = CMsgString::Raw("old date");
    CMsgString time = CMsgString::Raw("old time");
    CurrentDateTimeText(&date, &time);
    const time_t after = std::time(nullptr);
    EXPECT_TRUE(date.Str() == dateOf(before) || date.Str() == dateOf(after)) << date.Str();
    // The seconds pattern also lets 60 through, which a clock may show in a leap second.
    EXPECT_TRUE(std::regex_match(time.Str(), std::regex("([01][0-9]|2[0-3]):[0-5][0-9]:[0-6][0-9]"))) << time.Str();

    // Each pointer may be null by itself. The eight characters of hh:mm:ss replace the old "keep"
    // instead of following it.
    CMsgString onlyTime = CMsgString::Raw("keep");
    CurrentDateTimeText(nullptr, &onlyTime);
    EXPECT_EQ(onlyTime.size(), 8u);
    CurrentDateTimeText(nullptr, nullptr);  // nothing to fill
}

TEST(DosTimeTest, UnixTimeClampsToTheRangeOfTheWords)
{
    // Clamping works on local fields, so the limits are tried in zones on both sides of UTC.
    for (const char* zone : {"UTC", "America/New_York", "Europe/Berlin"}) {
        SCOPED_TRACE(zone);
        CTimeZoneScope scope(zone);
        // 1970 (in New York still 1969) and any time before 1980.
        for (time_t t : {time_t(0), time_t(-86400), DateCommandSeconds("1979-12-31 23:59:59")}) {
            // Anything before 1980 becomes the first moment the words can hold, 1980-01-01
            // 00:00:00. The time of day is dropped too: 23:59:59 on the last day of 1979 gives
            // time word 0.
            const DosStamp stamp = UnixTimeToDosStamp(t, kDosLastListedYear);
            EXPECT_EQ(stamp.date, DateWord(0, 1, 1)) << t;
            EXPECT_EQ(stamp.time, 0) << t;
        }
        // The second argument sets the last year allowed. With kDosLastListedYear the result stops
        // at 2099-12-31 23:59:58; with kDosLastWordYear it stops in 2107, because 1980 + 127 is
        // the end of the seven-bit year field.
        const time_t late = DateCommandSeconds("2150-06-01 12:00:00");
        EXPECT_EQ(UnixTimeToDosStamp(late, kDosLastListedYear).date, DateWord(119, 12, 31));
        EXPECT_EQ(UnixTimeToDosStamp(late, kDosLastListedYear).time, TimeWord(23, 59, 29));
        EXPECT_EQ(UnixTimeToDosStamp(late, kDosLastWordYear).date, DateWord(127, 12, 31));
        // The first second of 2100 is beyond the listing, within the words.
        const time_t y2100 = DateCommandSeconds("2100-01-01 00:00:00");
        EXPECT_EQ(UnixTimeToDosStamp(y2100, kDosLastListedYear).date, DateWord(119, 12, 31));
        EXPECT_EQ(UnixTimeToDosStamp(y2100, kDosLastWordYear).date, DateWord(120, 1, 1));
        EXPECT_EQ(UnixTimeToDosStamp(y2100, kDosLastWordYear).time, 0);
        // Inside the range: the local fields, seconds rounded down.
        const time_t inside = DateCommandSeconds("2008-02-01 23:59:59");
        EXPECT_EQ(UnixTimeToDosStamp(inside, kDosLastListedYear).date, DateWord(28, 2, 1));
        EXPECT_EQ(UnixTimeToDosStamp(inside, kDosLastListedYear).time, TimeWord(23, 59, 29));
    }
}

TEST(DosTimeTest, WordsThatNameNoMomentAreRefused)
{
    // UTC has no clock changes, so each valid pair of words names exactly one moment and the way
    // back below must give the same pair.
    CTimeZoneScope scope("UTC");
    struct Case
    {
        uint16_t date;
        uint16_t time;
        bool valid;
    };
    // Unlike the plain range checks above, this conversion knows the calendar: day 30 in February
    // and day 31 in April fit their fields but are refused.
    const Case cases[] = {
        {DateWord(20, 2, 29), TimeWord(12, 0, 0), true},   // 2000 is a leap year
        {DateWord(21, 2, 29), TimeWord(12, 0, 0), false},  // 2001 is not
        {DateWord(20, 2, 30), TimeWord(12, 0, 0), false},
        {DateWord(28, 4, 31), TimeWord(12, 0, 0), false},
        {DateWord(28, 0, 1), TimeWord(12, 0, 0), false},
        {DateWord(28, 13, 1), TimeWord(12, 0, 0), false},
        {DateWord(28, 1, 0), TimeWord(12, 0, 0), false},
        {DateWord(28, 1, 1), TimeWord(24, 0, 0), false},
        {DateWord(28, 1, 1), TimeWord(0, 60, 0), false},
        {DateWord(28, 1, 1), TimeWord(0, 0, 30), false},
        {DateWord(127, 12, 31), TimeWord(23, 59, 29), true},
    };
    for (const Case& c : cases) {
        // An arbitrary value that must survive a refused conversion, so a caller can keep a
        // default in the variable.
        time_t seconds = 12345;
        EXPECT_EQ(DosStampToUnixTime(c.date, c.time, seconds), c.valid) << std::hex << c.date << " " << c.time;
        if (!c.valid) {
            EXPECT_EQ(seconds, 12345) << "untouched";
        } else {
            // The words hold even seconds only, so nothing is lost in rounding on the way back.
            // The last allowed year has to be the one of the words, since the 2107 row would
            // otherwise be clamped to 2099.
            const DosStamp back = UnixTimeToDosStamp(seconds, kDosLastWordYear);
            EXPECT_EQ(back.date, c.date);
            EXPECT_EQ(back.time, c.time);
        }
    }
    time_t seconds = 0;
    ASSERT_TRUE(DosStampToUnixTime(DateWord(28, 2, 1), TimeWord(23, 59, 29), seconds));
    // Field 29 comes back as second 58; the odd second is gone for good once a time is in the
    // words.
    EXPECT_EQ(seconds, DateCommandSeconds("2008-02-01 23:59:58"));
}

// Adds a helper that puts small files into the fixture's folder. The name is joined to m_folder
// without a separator, so the folder text has to end in a slash. The hidden-file test depends on
// this, as its file name must begin with the dot.
class DosListingTest : public disk_test::CDiskImageTest
{
protected:
    std::string MakeFile(const std::string& name, const std::string& bytes)
    {
        const std::string path = m_folder + name;
        disk_test::WriteFileBytes(path, bytes);
        return path;
    }
};

TEST_F(DosListingTest, SizeColumnOfRealFiles)
{
    CTimeZoneScope scope("UTC");
    struct Case
    {
        const char* size;
        const char* column;
    };
    const Case cases[] = {
        {"1234567", "    1.234.567"},
        {"5G", "5.368.709.120"},
        {"0", "            0"},
    };
    for (const Case& c : cases) {
        const std::string path = m_folder + "sized";
        // The file is deleted first because each case uses the same path. truncate sets the length
        // without writing data, so the 5 GiB case needs hardly any disk space. Its G is 1024 *
        // 1024 * 1024, hence 5368709120 bytes.
        ASSERT_EQ(RunCommand("rm -f " + Quoted(path) + " && truncate -s " + c.size + " " + Quoted(path)).exitCode, 0);
        CMsgString sizeAndAttributes;
        CMsgString dateAndTime;
        ASSERT_NE(FormatFileListingLine(path, sizeAndAttributes, dateAndTime), -1) << c.size;
        EXPECT_EQ(sizeAndAttributes.Str().substr(0, kSizeColumnWidth), c.column) << c.size;
        // The attribute letters of a plain writable file follow: all blank.
        EXPECT_EQ(sizeAndAttributes.Str().substr(kSizeColumnWidth), std::string(12, ' ')) << c.size;
    }
}

TEST_F(DosListingTest, DateTimeAndResultOfAFile)
{
    for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
        SCOPED_TRACE(zone);
        CTimeZoneScope scope(zone);
        const std::string path = MakeFile("dated.txt", "data");
        ASSERT_EQ(RunCommand("touch -d '2008-02-01 23:59:59' " + Quoted(path)).exitCode, 0);
        // The prefixes show that the listing adds to both texts. A caller who reuses the strings
        // has to clear them first, as done below.
        CMsgString sizeAndAttributes = CMsgString::Raw("A:");
        CMsgString dateAndTime = CMsgString::Raw("B:");
        const int32_t result = FormatFileListingLine(path, sizeAndAttributes, dateAndTime);
        // The date word is in the upper half and the time word in the lower, here 0x3841BF7D. From
        // 2044 on the year field reaches 64 and the int32_t turns negative, so a caller has to
        // compare with -1 and not test for less than zero. No listed date collides with -1, whose
        // month field would be 15.
        EXPECT_EQ(static_cast<uint32_t>(result), uint32_t(DateWord(28, 2, 1)) << 16 | TimeWord(23, 59, 29));
        EXPECT_EQ(dateAndTime.Str(), "B:2008. 2.01  23:59:58");
        EXPECT_EQ(sizeAndAttributes.Str(), "A:            4" + std::string(12, ' '));

        // Summer time of the file's own date, not of today.
        ASSERT_EQ(RunCommand("touch -d '2023-07-15 14:30:00' " + Quoted(path)).exitCode, 0);
        dateAndTime.clear();
        sizeAndAttributes.clear();
        FormatFileListingLine(path, sizeAndAttributes, dateAndTime);
        EXPECT_EQ(dateAndTime.Str(), "2023. 7.15  14:30: 0");
    }
}

TEST_F(DosListingTest, OutOfRangeTimesAreClamped)
{
    CTimeZoneScope scope("Europe/Berlin");
    const std::string path = MakeFile("old.txt", "x");
    // In Berlin this is one hour past midnight on 1970-01-01. That hour must not remain after
    // clamping, so the lower half of the result is 0.
    SetMtime(path, 0);
    CMsgString first;
    CMsgString second;
    const int32_t result = FormatFileListingLine(path, first, second);
    EXPECT_EQ(static_cast<uint32_t>(result), uint32_t(DateWord(0, 1, 1)) << 16);
    EXPECT_EQ(second.Str(), "1980. 1.01   0: 0: 0");

    SetMtime(path, DateCommandSeconds("2150-01-01 00:00:00"));
    // Only the second text is cleared, because the first one just grows here and is not checked.
    second.clear();
    FormatFileListingLine(path, first, second);
    EXPECT_EQ(second.Str(), "2099.12.31  23:59:58");
}

TEST_F(DosListingTest, AttributeLettersOfRealFiles)
{
    const std::string readOnly = MakeFile("ro.txt", "r");
    // Without any write permission the file is listed with the letter R.
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
    // A leading dot in the file name is what gives the letter H.
    const std::string hidden = MakeFile(".profile", "h");
    struct Case
    {
        std::string path;
        std::string letters;
    };
    const Case cases[] = {
        {readOnly, " R          "},
        {hidden, "       H    "},
    };
    for (const Case& c : cases) {
        CMsgString first;
        CMsgString second;
        ASSERT_NE(FormatFileListingLine(c.path, first, second), -1) << c.path;
        EXPECT_EQ(first.Str().substr(kSizeColumnWidth), c.letters) << c.path;
    }
}

TEST_F(DosListingTest, WhatCannotBeListedLeavesTheTextsAlone)
{
    const std::string target = MakeFile("target.txt", "t");
    const std::string fifo = m_folder + "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = m_folder + "link";
    // The link points to an ordinary file that could be listed, so the refusal shows that the link
    // itself is judged and not its target.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string folder = m_folder + "sub";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);

    // A FIFO without a writer would block an ordinary open for ever; the
    // listing returns at once.
    for (const std::string& path : {fifo, link, folder, m_folder + "missing"}) {
        // Both texts start with content, so a listing that cleared or filled one of them before
        // finding the problem would be caught.
        CMsgString first = CMsgString::Raw("first");
        CMsgString second = CMsgString::Raw("second");
        EXPECT_EQ(FormatFileListingLine(path, first, second), -1) << path;
        EXPECT_EQ(first.Str(), "first") << path;
        EXPECT_EQ(second.Str(), "second") << path;
    }
}

// The words mtools stores for a file copied with its time (mcopy -m), read
// from the directory entry in the image, are the words of the listing; and a
// file copied back out with its time lists with those words again.
TEST_F(DosListingTest, WordsAgreeWithMtools)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    ZT_REQUIRE_TOOL("mcopy");
    ZT_REQUIRE_TOOL("mdir");
    // Odd seconds test the rounding. 03:30 on 2023-03-26 lies just after the clocks go forward in
    // Berlin, and 01:30 on 2023-11-05 occurs twice in New York. The rest are the end of a year and
    // a leap day.
    const char* times[] = {"2008-02-01 23:59:59", "1999-12-31 00:00:01", "2023-03-26 03:30:07",
                           "2023-11-05 01:30:42", "2024-02-29 12:34:56"};
    for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
        CTimeZoneScope scope(zone);
        const std::string image = m_folder + "floppy.img";
        // mkfs.fat -C creates the image itself and will not take an existing file, so the one from
        // the previous zone goes first. The size is in units of 1024 bytes, which makes a 1.44 MB
        // floppy. The search path is extended because the tool often lives in an sbin folder.
        ASSERT_EQ(RunCommand("rm -f " + Quoted(image) + " && PATH=$PATH:/sbin:/usr/sbin mkfs.fat -C " + Quoted(image) +
                             " 1440 >/dev/null")
                      .exitCode,
                  0);
        // Root folder position from the boot sector.
        const disk_test::Sector boot = disk_test::ReadImageSector(image, 0);
        // FAT numbers are little-endian, low byte first. Bytes 14 and 15 count the reserved
        // sectors, byte 16 the FATs, and bytes 22 and 23 the sectors of one FAT. With 1 reserved
        // sector and two FATs of 9, the root folder starts at sector 19.
        const uint64_t reserved = boot[14] | boot[15] << 8;
        const uint64_t fatSectors = boot[22] | boot[23] << 8;
        const uint64_t rootSector = reserved + boot[16] * fatSectors;

        for (size_t i = 0; i < sizeof times / sizeof times[0]; ++i) {
            SCOPED_TRACE(testing::Message() << zone << " " << times[i]);
            // The name is upper case and fits 8.3, so it can be searched for below in the form a
            // short directory entry has.
            const std::string dosName = "F" + std::to_string(i) + ".TXT";
            const std::string path = MakeFile("f" + std::to_string(i), "content");
            ASSERT_EQ(RunCommand("touch -d " + Quoted(times[i]) + " " + Quoted(path)).exitCode, 0);
            ASSERT_EQ(RunCommand("mcopy -m -i " + Quoted(image) + " " + Quoted(path) + " ::" + dosName).exitCode, 0);

            CMsgString first;
            CMsgString second;
            const uint32_t words = static_cast<uint32_t>(FormatFileListingLine(path, first, second));

            // The entry of the file in the root folder.
            const disk_test::Sector root = disk_test::ReadImageSector(image, rootSector);
            // "F", one digit and six blanks fill the eight name bytes. This holds only while the
            // index has one digit, so more than ten times would need different padding.
            const std::string entryName = "F" + std::to_string(i) + "      TXT";  // 8 + 3, blank-padded
            bool found = false;
            // One sector holds 16 entries of 32 bytes. Only the first root sector is searched,
            // which is enough because each zone starts with a fresh image and adds just five
            // files.
            for (size_t e = 0; e < 512; e += 32) {
                if (std::string(reinterpret_cast<const char*>(&root[e]), 11) != entryName)
                    continue;
                found = true;
                // The modification time is at offset 22 of the entry and the date at 24, again low
                // byte first.
                const uint16_t time = static_cast<uint16_t>(root[e + 22] | root[e + 23] << 8);
                const uint16_t date = static_cast<uint16_t>(root[e + 24] | root[e + 25] << 8);
                EXPECT_EQ(words >> 16, date);
                EXPECT_EQ(words & 0xFFFF, time);
            }
            EXPECT_TRUE(found) << entryName;

            // mdir's date and minute match the texts of the words.
            const disk_test::CommandResult listed = RunCommand("mdir -i " + Quoted(image) + " ::" + dosName);
            // The match only points into listed.output, so that result has to live as long as the
            // match is read.
            std::smatch match;
            ASSERT_TRUE(std::regex_search(listed.output, match,
                                          std::regex("([0-9]{4})-([0-9]{2})-([0-9]{2}) +([0-9]{1,2}):([0-9]{2})")))
                << listed.output;
            DosDateParts date;
            DosTimeParts time;
            // Comparing numbers avoids the different padding of the two programs. Seconds are left
            // out because the pattern takes only hours and minutes from mdir.
            DosDateToText(date, static_cast<uint16_t>(words >> 16), nullptr);
            DosTimeToText(time, static_cast<uint16_t>(words & 0xFFFF), nullptr);
            EXPECT_EQ(std::stoi(match[1]), date.year);
            EXPECT_EQ(std::stoi(match[2]), date.month);
            EXPECT_EQ(std::stoi(match[3]), date.day);
            EXPECT_EQ(std::stoi(match[4]), time.hour);
            EXPECT_EQ(std::stoi(match[5]), time.minute);

            // Back out of the image with its time: the same words.
            const std::string back = m_folder + "back" + std::to_string(i);
            ASSERT_EQ(RunCommand("mcopy -m -i " + Quoted(image) + " ::" + dosName + " " + Quoted(back)).exitCode, 0);
            CMsgString backFirst;
            CMsgString backSecond;
            // The time in the image already has an even second, so rounding it once more must
            // change nothing.
            EXPECT_EQ(static_cast<uint32_t>(FormatFileListingLine(back, backFirst, backSecond)), words);
            EXPECT_EQ(backSecond.Str(), second.Str());
        }
    }
}

}  // namespace
