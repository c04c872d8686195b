// DOS date and time words, their parts and text forms, and the size, date,
// time and attribute columns of a file listing line.
//
// The file transfer and the file lists keep file times as the packed words
// of the FAT file system, in local time:
//   date word: bits 9-15 year - 1980, bits 5-8 month, bits 0-4 day
//   time word: bits 11-15 hour, bits 5-10 minute, bits 0-4 seconds / 2
//
// Linux keeps file times as seconds since 1970 (UTC). A Linux time becomes a
// pair of words through the local time of that moment (so the summer-time
// offset of the file's own date applies, not today's); times outside the
// range the words can carry are clamped to its first or last day, because
// the invalid word 0xFFFF would make every file before 1980 (often 1970, the
// time of files that never had one) or after the range unlistable.
//
// Main thread only where a text holds message tokens (CMsgString).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "engine/shell/msg_string.h"

// Date parts. Valid: year 1980 to 2099, month 1 to 12, day 1 to 31.
struct DosDateParts
{
    uint16_t year = 0;
    uint16_t month = 0;
    uint16_t day = 0;
};

// Time parts. Valid: hour up to 23, minute and second up to 59.
struct DosTimeParts
{
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
};

// The word PackDosDate and PackDosTime give for invalid parts.
constexpr uint16_t kInvalidDosWord = 0xFFFF;

// The first year a date word carries, and the last one of each range: the
// parts and the listing stop at 2099, the file calls use the whole word
// (year field 127).
constexpr uint16_t kDosFirstYear = 1980;
constexpr uint16_t kDosLastListedYear = 2099;
constexpr uint16_t kDosLastWordYear = 2107;

// True when a part lies outside the valid range.
bool IsInvalidDosDate(const DosDateParts& parts);
bool IsInvalidDosTime(const DosTimeParts& parts);

// The date word (year counted from 1980); kInvalidDosWord for invalid parts.
uint16_t PackDosDate(const DosDateParts& parts);
// The time word, the seconds halved (an odd second is dropped);
// kInvalidDosWord for invalid parts.
uint16_t PackDosTime(const DosTimeParts& parts);

// Unpacks the date word into `parts` (all 0 when they are invalid) and, when
// `text` is given, appends "%4.4u.%2u.%2.2u" (year, month, day).
void DosDateToText(DosDateParts& parts, uint16_t date, CMsgString* text);
// Unpacks the time word into `parts`, the seconds doubled (all 0 when they
// are invalid) and, when `text` is given, appends "%2u:%2u:%2u" (hour,
// minute, second).
void DosTimeToText(DosTimeParts& parts, uint16_t time, CMsgString* text);

// The local date now as "%u.%u.%u" (year, month, day) and the local time as
// "%2.2u:%2.2u:%2.2u", each assigned only when its target is given.
void CurrentDateTimeText(CMsgString* dateText, CMsgString* timeText);

// The width of the size column.
constexpr size_t kSizeColumnWidth = 13;

// Assigns to `text` the size with thousands separators, right-aligned in
// kSizeColumnWidth characters. A size with more digits (from 10 TB up) widens
// the column instead of losing its leading digits.
void FormatSizeColumn(uint64_t size, CMsgString& text);

// Appends two characters per flag, in the order read-only " R", archive
// " A", system " S", hidden " H", volume " V", directory " D"; two blanks
// for a flag that is clear. Twelve characters in all.
void AppendAttributeLetters(uint32_t attributes, CMsgString& text);

// The listing columns of one file. The file is opened for reading without
// following a final symbolic link and without waiting (a FIFO or device in a
// listed folder cannot block the listing); only a regular file is listed.
// Appends the size column of its 64-bit size and then its attribute letters
// to `sizeAndAttributes`, and its date text, two blanks and its time text
// (the DOS words of its last write, local time, clamped to 1980-01-01 ..
// 2099-12-31) to `dateAndTime`. Returns the date word shifted left by 16
// combined with the time word; -1, with both texts unchanged, when the file
// cannot be opened or is not a regular file.
int32_t FormatFileListingLine(const std::string& path, CMsgString& sizeAndAttributes, CMsgString& dateAndTime);

// The DOS date and time words of one moment.
struct DosStamp
{
    uint16_t date = 0;
    uint16_t time = 0;
};

// The words of a Linux time (seconds since 1970, UTC) in local time. A local
// time before 1980-01-01 gives 1980-01-01 00:00:00; one after the end of
// `lastYear` (kDosLastListedYear or kDosLastWordYear) gives 23:59:58 on
// 31 December of that year. Seconds are rounded down to the two-second step.
DosStamp UnixTimeToDosStamp(time_t seconds, uint16_t lastYear);

// The Linux time of a pair of words read as local time. False for words
// that name no moment: a month outside 1 to 12, a day outside the month
// (29 February only in leap years), an hour above 23, a minute above 59 or a
// seconds field above 29. A local time that falls into the hour the clocks
// skip when summer time begins is read as standard time, which puts it
// the same distance behind the change (02:30 on that day becomes 03:30
// summer time). Of the hour that repeats when summer time ends, the C
// library's choice is taken; both give the same words back.
bool DosStampToUnixTime(uint16_t date, uint16_t time, time_t& seconds);

// The moment of a local wall-clock time (fields as localtime_r gives them;
// tm_isdst and tm_wday are ignored). A time the clocks skip on that day is
// read as standard time. false when mktime cannot represent it.
bool LocalTimeToUnixTime(const struct tm& wanted, time_t& seconds);
