/*
 * Converts between packed 16-bit DOS date and time words, their separate fields, local Unix time
 * and listing text. PackDosDate and PackDosTime refuse fields out of range, whereas
 * UnixTimeToDosStamp clamps to the first or last allowed year. A listing line sends a file's
 * modification time through that clamp, then unpacks the words again for display. The way back,
 * DosStampToUnixTime, checks the calendar strictly before LocalTimeToUnixTime does the conversion.
 */
#include "engine/shell/dos_time.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>

#include "engine/shell/lfn_files.h"
#include "engine/shell/text_helpers.h"
#include "platform/file_io.h"

namespace {

// Bits 15-9 hold the years since kDosFirstYear, bits 8-5 the month, bits 4-0 the day: year offset
// 44, month 3, day 15 gives 0x586F. Fields are masked, not checked, so callers must pass values in
// range.
uint16_t PackDateWord(unsigned year, unsigned month, unsigned day)
{
    return static_cast<uint16_t>((((year - kDosFirstYear) & 0x7F) << 9) | ((month & 0x0F) << 5) | (day & 0x1F));
}

// Seconds are stored halved, so odd ones are lost: 13:45:31 gives 0x6DAF, which reads back as
// 13:45:30.
uint16_t PackTimeWord(unsigned hour, unsigned minute, unsigned second)
{
    return static_cast<uint16_t>(((hour & 0x1F) << 11) | ((minute & 0x3F) << 5) | ((second / 2) & 0x1F));
}

bool IsLeapYear(unsigned year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1-12, since it indexes the table directly.
unsigned DaysInMonth(unsigned year, unsigned month)
{
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && IsLeapYear(year))
        return 29;
    return kDays[month - 1];
}

// The last name element of a path.
std::string LastElement(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The day is checked against 31 whatever the month, so 30 February passes here; DosStampToUnixTime
// tests the real month length.
bool IsInvalidDosDate(const DosDateParts& parts)
{
    return parts.year < kDosFirstYear || parts.year > kDosLastListedYear || parts.month < 1 || parts.month > 12 ||
           parts.day < 1 || parts.day > 31;
}

bool IsInvalidDosTime(const DosTimeParts& parts)
{
    return parts.hour > 23 || parts.minute > 59 || parts.second > 59;
}

uint16_t PackDosDate(const DosDateParts& parts)
{
    if (IsInvalidDosDate(parts))
        return kInvalidDosWord;
    return PackDateWord(parts.year, parts.month, parts.day);
}

uint16_t PackDosTime(const DosTimeParts& parts)
{
    if (IsInvalidDosTime(parts))
        return kInvalidDosWord;
    return PackTimeWord(parts.hour, parts.minute, parts.second);
}

// parts is an output and is filled even when text is null. A word with bad fields, such as 0 with
// its month 0, gives default parts, and these are then appended.
void DosDateToText(DosDateParts& parts, uint16_t date, CMsgString* text)
{
    parts.year = static_cast<uint16_t>(kDosFirstYear + (date >> 9));
    parts.month = static_cast<uint16_t>((date >> 5) & 0x0F);
    parts.day = static_cast<uint16_t>(date & 0x1F);
    if (IsInvalidDosDate(parts))
        parts = DosDateParts{};
    if (text != nullptr)
        text->AppendFormat("%4.4u.%2u.%2.2u", parts.year, parts.month, parts.day);
}

void DosTimeToText(DosTimeParts& parts, uint16_t time, CMsgString* text)
{
    parts.hour = static_cast<uint16_t>(time >> 11);
    parts.minute = static_cast<uint16_t>((time >> 5) & 0x3F);
    parts.second = static_cast<uint16_t>((time & 0x1F) * 2);
    // Five bits of doubled seconds reach 62, so stored values 30 and 31 fail this check and reset
    // the whole time.
    if (IsInvalidDosTime(parts))
        parts = DosTimeParts{};
    if (text != nullptr)
        text->AppendFormat("%2u:%2u:%2u", parts.hour, parts.minute, parts.second);
}

void CurrentDateTimeText(CMsgString* dateText, CMsgString* timeText)
{
    const time_t now = std::time(nullptr);
    struct tm local = {};
    if (localtime_r(&now, &local) == nullptr)
        return;
    if (dateText != nullptr)
        dateText->Format("%u.%u.%u", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    if (timeText != nullptr)
        timeText->Format("%2.2u:%2.2u:%2.2u", local.tm_hour, local.tm_min, local.tm_sec);
}

void FormatSizeColumn(uint64_t size, CMsgString& text)
{
    std::string column = FormatThousands(size);
    // The guard keeps the unsigned difference from wrapping; a longer number stays whole and
    // widens the column.
    if (column.size() < kSizeColumnWidth)
        column.insert(0, kSizeColumnWidth - column.size(), ' ');
    text = CMsgString::Raw(std::move(column));
}

void AppendAttributeLetters(uint32_t attributes, CMsgString& text)
{
    struct Letter
    {
        uint32_t bit;
        const char* text;
    };
    static const Letter kLetters[] = {
        {kDosAttrReadOnly, " R"}, {kDosAttrArchive, " A"}, {kDosAttrSystem, " S"},
        {kDosAttrHidden, " H"},   {kDosAttrVolume, " V"},  {kDosAttrDirectory, " D"},
    };
    // A clear bit adds two spaces, so the result is 12 characters wide whatever is set and columns
    // line up.
    for (const Letter& letter : kLetters)
        text += (attributes & letter.bit) != 0 ? letter.text : "  ";
}

int32_t FormatFileListingLine(const std::string& path, CMsgString& sizeAndAttributes, CMsgString& dateAndTime)
{
    // Non-blocking and not through a final link: a FIFO opens at once and a
    // link cannot lead the listing elsewhere; both are then refused below.
    platform::CFileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!file.IsOpen())
        return -1;
    struct stat status = {};
    // Type and size come from the open descriptor, so they describe the same file even if the path
    // is replaced meanwhile. Nothing has been appended yet, so a -1 return leaves both texts
    // unchanged.
    if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        return -1;

    // The cap is the same last year that IsInvalidDosDate uses, so a clamped date is not rejected
    // when unpacked for display.
    const DosStamp stamp = UnixTimeToDosStamp(status.st_mtim.tv_sec, kDosLastListedYear);
    const uint8_t attributes = DosAttributesOf(file.Get(), status, LastElement(path));

    CMsgString column;
    FormatSizeColumn(static_cast<uint64_t>(status.st_size), column);
    sizeAndAttributes += column.Str();
    AppendAttributeLetters(attributes, sizeAndAttributes);

    DosDateParts dateParts;
    DosTimeParts timeParts;
    DosDateToText(dateParts, stamp.date, &dateAndTime);
    dateAndTime += "  ";
    DosTimeToText(timeParts, stamp.time, &dateAndTime);
    // Date 0x586F and time 0x6DAF return 0x586F6DAF. A real stamp cannot equal -1, as its month
    // field never reaches 15.
    return static_cast<int32_t>((static_cast<uint32_t>(stamp.date) << 16) | stamp.time);
}

DosStamp UnixTimeToDosStamp(time_t seconds, uint16_t lastYear)
{
    const DosStamp first{PackDateWord(kDosFirstYear, 1, 1), 0};
    const DosStamp last{PackDateWord(lastYear, 12, 31), PackTimeWord(23, 59, 58)};
    struct tm local = {};
    if (localtime_r(&seconds, &local) == nullptr)
        return seconds < 0 ? first : last;  // beyond what the C library can convert
    const long year = static_cast<long>(local.tm_year) + 1900;
    // Years outside the range are clamped because PackDateWord keeps only seven bits of the year
    // offset and would wrap them.
    if (year < kDosFirstYear)
        return first;
    if (year > lastYear)
        return last;
    // A leap second (60) stays in its minute.
    const unsigned second = local.tm_sec > 59 ? 59u : static_cast<unsigned>(local.tm_sec);
    return DosStamp{PackDateWord(static_cast<unsigned>(year), static_cast<unsigned>(local.tm_mon + 1),
                                 static_cast<unsigned>(local.tm_mday)),
                    PackTimeWord(static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min), second)};
}

bool DosStampToUnixTime(uint16_t date, uint16_t time, time_t& seconds)
{
    const unsigned year = kDosFirstYear + (date >> 9);
    const unsigned month = (date >> 5) & 0x0F;
    const unsigned day = date & 0x1F;
    const unsigned hour = time >> 11;
    const unsigned minute = (time >> 5) & 0x3F;
    const unsigned second = (time & 0x1F) * 2;
    // The month test must precede DaysInMonth, whose table it indexes. On failure seconds is not
    // written.
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 58)
        return false;

    struct tm wanted = {};
    wanted.tm_year = static_cast<int>(year) - 1900;
    wanted.tm_mon = static_cast<int>(month) - 1;
    wanted.tm_mday = static_cast<int>(day);
    wanted.tm_hour = static_cast<int>(hour);
    wanted.tm_min = static_cast<int>(minute);
    wanted.tm_sec = static_cast<int>(second);

    return LocalTimeToUnixTime(wanted, seconds);
}

bool LocalTimeToUnixTime(const struct tm& wanted, time_t& seconds)
{
    // mktime leaves tm_wday alone when it fails, so -1 there tells a failure
    // from the valid moment one second before 1970.
    struct tm work = wanted;
    work.tm_isdst = -1;
    work.tm_wday = -1;
    // mktime adjusts impossible fields instead of failing: 02:30 in a skipped hour comes back as
    // another time. Converting the result back and comparing it with the untouched wanted exposes
    // that.
    time_t result = std::mktime(&work);
    struct tm check = {};
    const bool exact = work.tm_wday >= 0 && localtime_r(&result, &check) != nullptr &&
                       check.tm_year == wanted.tm_year && check.tm_mon == wanted.tm_mon &&
                       check.tm_mday == wanted.tm_mday && check.tm_hour == wanted.tm_hour &&
                       check.tm_min == wanted.tm_min && check.tm_sec == wanted.tm_sec;
    if (!exact) {
        // The time does not exist on this day (the clocks skip it): read it
        // as standard time.
        work = wanted;
        // The fields were refilled because the first mktime may have changed them. This second
        // result is not compared with wanted, so callers must rule out dates such as 30 February
        // beforehand.
        work.tm_isdst = 0;
        work.tm_wday = -1;
        result = std::mktime(&work);
        if (work.tm_wday < 0)
            return false;
    }
    seconds = result;
    return true;
}
