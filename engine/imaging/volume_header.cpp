/*
 * Builds, parses and rewrites the fixed-size header block that opens each volume of an image set.
 * The block holds text of '@'-led keys closed by a NUL, with a binary partition record at a fixed
 * offset behind it. RewriteVolumeHeaders drives the rest: it measures the whole set first, then
 * takes each volume's block start from its old header or 16-byte placeholder and writes a full
 * header over it. BuildTotalsText and ParseImageHeader share one key reader, so a totals text is
 * accepted only if it reads back to the same numbers.
 */
#include "engine/imaging/volume_header.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/text_helpers.h"
#include "platform/file_io.h"
#include "platform/win_error.h"

namespace
{

// "@FN:", "@FI:", "@II:" and "@AI:" around the volume's own fields.
constexpr size_t kVolumeFieldKeys = 16;

// The header keys carry 64-bit values as two 32-bit halves: 0x123456789 is split into high 0x1 and
// low 0x23456789, and Join64 puts them together again.
uint32_t Low32(uint64_t value) { return uint32_t(value & 0xFFFFFFFFu); }
uint32_t High32(uint64_t value) { return uint32_t(value >> 32); }
uint64_t Join64(uint32_t high, uint32_t low) { return (uint64_t(high) << 32) | low; }

// Reading byte by byte keeps the result independent of the host's byte order and of alignment. The
// cast before each shift keeps a top byte of 0x80 or more out of the sign bit of int.
uint32_t GetLe32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

void PutLe32(uint8_t* at, uint32_t value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
    at[2] = uint8_t(value >> 16);
    at[3] = uint8_t(value >> 24);
}

// The text behind the first occurrence of `key` in a NUL-terminated text, or
// nullptr.
const char* FindKey(const char* text, const char* key)
{
    // The first match wins, so free text in front of a key must not be able to imitate it.
    // StoredHeaderText ensures that by taking every '@' out of paths, titles and info texts.
    const char* at = std::strstr(text, key);
    return at ? at + std::strlen(key) : nullptr;
}

// The number behind `key` in `base` (16 or 10): read into the full width of
// unsigned long and kept to its low 32 bits; 0 when the key is missing or no
// digit follows it.
uint32_t KeyNumber(const char* text, const char* key, int base = 16)
{
    const char* value = FindKey(text, key);
    if (value == nullptr)
        return 0;
    // Parsing stops at the '@' of the next key, so "@ISL:3F@" gives 63. A missing key and a stored
    // zero look the same to the caller.
    const unsigned long long number = std::strtoull(value, nullptr, base);
    return Low32(number);
}

// The text behind `key` up to the next '@' (or the end of the text).
std::string KeyText(const char* text, const char* key)
{
    const char* value = FindKey(text, key);
    if (value == nullptr)
        return std::string();
    // A value needs no closing '@' when it is the last in the text. A missing key and an empty
    // value both give an empty string.
    const char* end = std::strchr(value, '@');
    return end ? std::string(value, size_t(end - value)) : std::string(value);
}

// The totals keys of a NUL-terminated text.
VolumeTotals ReadTotalsKeys(const char* text)
{
    // The title stays empty here; ParseImageHeader takes it from "@AI:" itself.
    VolumeTotals totals;
    totals.volumeCount = KeyNumber(text, "@TF:");
    totals.setTotal = Join64(KeyNumber(text, "@FSH:"), KeyNumber(text, "@FSL:"));
    totals.firstSector = KeyNumber(text, "@ISL:");
    totals.lastSector = Join64(KeyNumber(text, "@ILH:"), KeyNumber(text, "@ILL:"));
    totals.diskSize = Join64(KeyNumber(text, "@HDH:"), KeyNumber(text, "@HDL:"));
    totals.blockStart = Join64(KeyNumber(text, "@BLH:"), KeyNumber(text, "@BLL:"));
    totals.fillPattern = KeyNumber(text, "@WPT:");
    totals.sectorsStored = Join64(KeyNumber(text, "@AMH:"), KeyNumber(text, "@AML:"));
    return totals;
}

size_t DecimalDigits(unsigned value)
{
    // Starting at one makes 0 count as one digit; 1234 passes the loop three times and gives 4.
    size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// Writes all of `length` bytes at the current position (offset < 0) or at
// `offset`; false with errno set when that fails (a write that makes no
// progress counts as a full medium).
bool WriteAll(int fd, const uint8_t* data, size_t length, off_t offset)
{
    size_t done = 0;
    while (done < length) {
        // A short write resumes behind the bytes already written. With an offset given, pwrite
        // leaves the descriptor's file position alone.
        const ssize_t wrote = offset < 0 ? ::write(fd, data + done, length - done)
                                         : ::pwrite(fd, data + done, length - done, offset + off_t(done));
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (wrote == 0) {
            // A write of zero bytes sets no errno, so one is set here for the caller's message.
            errno = ENOSPC;
            return false;
        }
        done += size_t(wrote);
    }
    return true;
}

// Hands `result` back unchanged, so that callers can report and return in one statement. A null
// errorText only drops the message.
int Fail(int result, CMsgString* errorText, const std::string& path, uint32_t winError)
{
    if (errorText != nullptr)
        errorText->Format(MsgToken(kMsgImageHeaderNotWritten), path, winError, GetWindowsErrorText(winError));
    return result;
}

int FailErrno(int result, CMsgString* errorText, const std::string& path)
{
    // An errno of 0 would be reported as success, so it becomes a general I/O error. Callers clear
    // errno before the operation to keep an older value out of the message.
    const int error = errno != 0 ? errno : EIO;
    return Fail(result, errorText, path, MapErrnoToWinError(error));
}

// Opens an existing volume for reading and writing; only a regular file is
// taken. Its length goes to `length`.
platform::CFileDescriptor OpenVolume(const std::string& path, uint64_t& length)
{
    platform::CFileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!fd.IsOpen())
        return fd;
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0)
        return platform::CFileDescriptor();
    // st_size is the length of the contents only for a regular file, and the callers calculate
    // with it.
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return platform::CFileDescriptor();
    }
    length = uint64_t(info.st_size);
    return fd;
}

}  // namespace

std::string HeaderTimeText(std::time_t when)
{
    char buffer[64] = {};
    if (::ctime_r(&when, buffer) == nullptr)
        return std::string();
    std::string text(buffer);
    // ctime_r ends its text with a newline, which must not get into the "@TM:" value.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::string StoredHeaderText(std::string_view text)
{
    std::string stored(text);
    // Replacing one character by one keeps the length, which BuildVolumeHeader counts on when it
    // shares out the room. An '@' would end the value early and a NUL would end the whole text for
    // the reader: "a@b" is stored as "a-b".
    for (char& c : stored) {
        if (c == '@' || c == '\0')
            c = '-';
    }
    return stored;
}

std::string BuildHeaderPrefix(std::string_view marker, std::string_view timeText, uint32_t splitSize)
{
    CMsgString prefix;
    // The marker goes in unfiltered because readers compare its bytes. The split size is
    // hexadecimal, as KeyNumber expects by default: 650 becomes "28A".
    prefix.Format("%s@TM:%s@SpS:%lX@", marker, StoredHeaderText(timeText), splitSize);
    return prefix.Str();
}

int BuildTotalsText(const VolumeTotals& totals, std::string& text)
{
    CMsgString formatted;
    // The argument order must match the placeholders of the message text, with the high half in
    // front of the low half of each 64-bit value.
    const unsigned errors =
        formatted.Format(MsgToken(kMsgImageHeaderTotals), StoredHeaderText(totals.title), totals.volumeCount,
                         High32(totals.setTotal), Low32(totals.setTotal), totals.firstSector,
                         High32(totals.lastSector), Low32(totals.lastSector), High32(totals.diskSize),
                         Low32(totals.diskSize), High32(totals.blockStart), Low32(totals.blockStart),
                         totals.fillPattern, High32(totals.sectorsStored), Low32(totals.sectorsStored));
    text = formatted.Str();
    if (errors != 0)
        return kHeaderBadTotalsText;
    // A header whose keys do not read back would be refused or restored
    // wrongly later; better to know it now.
    const VolumeTotals back = ReadTotalsKeys(text.c_str());
    // The title is left out of the comparison because ReadTotalsKeys does not read it.
    const bool same = back.volumeCount == totals.volumeCount && back.setTotal == totals.setTotal &&
                      back.firstSector == totals.firstSector && back.lastSector == totals.lastSector &&
                      back.diskSize == totals.diskSize && back.blockStart == totals.blockStart &&
                      back.fillPattern == totals.fillPattern && back.sectorsStored == totals.sectorsStored;
    return same ? kHeaderOk : kHeaderBadTotalsText;
}

int BuildVolumeHeader(std::string_view prefix, std::string_view volumePath, unsigned volumeIndex,
                      std::string_view infoText, std::string_view totalsText,
                      const SavedPartitionRecord& record, uint8_t (&block)[kVolumeHeaderSize],
                      const uint32_t* payloadChecksum)
{
    // The zero fill also supplies the NUL that ends the text, since only the characters are copied
    // in below.
    std::memset(block, 0, sizeof block);
    // The text and its NUL end before the record.
    const size_t room = kHeaderRecordOffset - 1;
    std::string checksumText;
    if (payloadChecksum != nullptr) {
        char digits[16];
        // The leading '@' is missing here, so the reader finds "@PCK:" only if the totals text in
        // front ends with '@'. The 13 characters and the NUL fit the buffer.
        std::snprintf(digits, sizeof digits, "PCK:%8.8X@", unsigned(*payloadChecksum));
        checksumText = digits;
    }
    // Prefix, keys, index, totals and checksum are never shortened; if they alone exceed the room,
    // the header is refused.
    const size_t fixed = prefix.size() + kVolumeFieldKeys + DecimalDigits(volumeIndex) + totalsText.size() +
                         checksumText.size();
    if (fixed > room)
        return kHeaderTextTooLong;
    const size_t free = room - fixed;

    std::string path = StoredHeaderText(volumePath);
    std::string info = StoredHeaderText(infoText);
    if (path.size() + info.size() > free) {
        // The path goes first, from the left: its end names the volume.
        const size_t pathRoom = free > info.size() ? free - info.size() : 0;
        if (path.size() > pathRoom)
            path.erase(0, path.size() - pathRoom);
        if (info.size() > free - path.size())
            info.resize(free - path.size());
    }

    CMsgString text;
    text.Format("%s@FN:%s@FI:%u@II:%s@AI:%s%s", prefix, path, volumeIndex, info, totalsText, checksumText);
    if (text.size() > room)
        return kHeaderTextTooLong;  // cannot happen with the sizes above
    std::memcpy(block, text.c_str(), text.size());
    // The record is stored as its raw memory image; ParseImageHeader copies it back the same way,
    // so both sides need the same structure layout.
    std::memcpy(block + kHeaderRecordOffset, &record, sizeof record);
    return kHeaderOk;
}

// Writes at the current position and leaves it behind the block. No payload checksum goes in, and
// nothing is written when building fails.
int WriteVolumeHeader(int fd, std::string_view prefix, std::string_view volumePath, unsigned volumeIndex,
                      std::string_view infoText, std::string_view totalsText,
                      const SavedPartitionRecord& record)
{
    uint8_t block[kVolumeHeaderSize];
    const int built = BuildVolumeHeader(prefix, volumePath, volumeIndex, infoText, totalsText, record, block);
    if (built != kHeaderOk)
        return built;
    return WriteAll(fd, block, sizeof block, -1) ? kHeaderOk : kHeaderWriteFailed;
}

bool IsAcceptedHeaderMarker(const uint8_t* block, size_t length, std::string_view marker)
{
    // The length must exceed the compared part, because the byte right behind it is examined too.
    if (block == nullptr || length <= kMarkerCompareLength || marker.size() < kMarkerCompareLength)
        return false;
    // The byte behind the compared part may vary, up to 'z'.
    return std::memcmp(block, marker.data(), kMarkerCompareLength) == 0 && block[kMarkerCompareLength] <= 'z';
}

// Fills every field before it judges the extent, so the values can be used even when
// kHeaderBadExtent is returned. It does not check the marker; that is left to the caller.
int ParseImageHeader(const uint8_t (&block)[kVolumeHeaderSize], ParsedVolumeHeader& header)
{
    // The block comes from a file: search only a copy that surely ends.
    char text[kVolumeHeaderSize + 1];
    std::memcpy(text, block, kVolumeHeaderSize);
    text[kVolumeHeaderSize] = '\0';

    header = ParsedVolumeHeader();
    std::memcpy(&header.record, block + kHeaderRecordOffset, sizeof header.record);
    header.timeText = KeyText(text, "@TM:");
    header.infoText = KeyText(text, "@II:");
    header.title = KeyText(text, "@AI:");
    header.volumePath = KeyText(text, "@FN:");
    // The volume index is the one number written in decimal: "10" means ten here but would be
    // sixteen under the other keys.
    header.volumeIndex = KeyNumber(text, "@FI:", 10);
    header.splitSize = KeyNumber(text, "@SpS:");

    const VolumeTotals totals = ReadTotalsKeys(text);
    header.volumeCount = totals.volumeCount;
    header.setTotal = totals.setTotal;
    header.firstSector = totals.firstSector;
    header.lastSector = totals.lastSector;
    header.diskSize = totals.diskSize;
    header.blockStart = totals.blockStart;
    header.fillPattern = totals.fillPattern;
    header.sectorsStored = totals.sectorsStored;
    // Both ends are inclusive: first 63 and last 1062 give 1000 sectors. First 0 with last
    // 0xFFFFFFFF wraps to 0, which the check at the end refuses.
    header.extentLength = Low32(header.lastSector) - header.firstSector + 1;
    if (const char* checksum = FindKey(text, "@PCK:")) {
        // Exactly eight digits: anything else is not a checksum of ours.
        bool digits = true;
        // The loop stops at the first character that is no digit, the NUL included, so neither it
        // nor the look at the ninth character runs past the text's end.
        for (int i = 0; i < 8 && digits; ++i)
            digits = std::isxdigit(static_cast<unsigned char>(checksum[i])) != 0;
        if (digits && checksum[8] == '@') {
            header.hasPayloadChecksum = true;
            header.payloadChecksum = uint32_t(std::strtoul(std::string(checksum, 8).c_str(), nullptr, 16));
        }
    }

    // Sectors are 32-bit here: an area that ends before it starts, or whose
    // length does not fit, is damage, never something to restore.
    if (High32(header.lastSector) != 0 || Low32(header.lastSector) < header.firstSector ||
        header.extentLength == 0)
        return kHeaderBadExtent;
    return kHeaderOk;
}

// The high half comes first although each half is little-endian: 0x123456789 is stored as 01 00 00
// 00 89 67 45 23. ParseVolumePlaceholder must keep to the same order.
void BuildVolumePlaceholder(uint64_t startPosition, uint64_t startSector, uint8_t (&block)[kVolumeHeaderSize])
{
    std::memset(block, 0, sizeof block);
    PutLe32(block + 0, High32(startPosition));
    PutLe32(block + 4, Low32(startPosition));
    PutLe32(block + 8, High32(startSector));
    PutLe32(block + 12, Low32(startSector));
}

void ParseVolumePlaceholder(const uint8_t* block, uint64_t& startPosition, uint64_t& startSector)
{
    // Reads 16 bytes without a check, so the caller must supply at least that many.
    startPosition = Join64(GetLe32(block + 0), GetLe32(block + 4));
    startSector = Join64(GetLe32(block + 8), GetLe32(block + 12));
}

// A failure in the second pass leaves the earlier volumes with their new headers. The call can
// then be repeated, since the block start is also found in a rewritten header.
int RewriteVolumeHeaders(const std::vector<std::string>& volumePaths, const HeaderSetValues& set,
                         CMsgString* errorText, uint64_t* setTotal)
{
    if (errorText != nullptr)
        errorText->clear();
    if (volumePaths.empty())
        return Fail(kHeaderNoVolumes, errorText, std::string(), kWinErrorFileNotFound);

    // Every volume must be there before any header claims the set whole.
    uint64_t total = 0;
    for (const std::string& path : volumePaths) {
        uint64_t length = 0;
        errno = 0;
        const platform::CFileDescriptor fd = OpenVolume(path, length);
        if (!fd.IsOpen())
            return FailErrno(kHeaderOpenFailed, errorText, path);
        if (length < kVolumeHeaderSize)
            return Fail(kHeaderVolumeTooShort, errorText, path, kWinErrorHandleEof);
        // Only payload counts: volumes with 1000 and 500 bytes behind their headers give 1500. A
        // volume that is just a header adds 0.
        total += length - kVolumeHeaderSize;
    }
    if (setTotal != nullptr)
        *setTotal = total;

    // These values are the same for the whole set; only blockStart is filled anew for each volume
    // in the loop.
    VolumeTotals totals;
    totals.title = set.title;
    totals.volumeCount = uint32_t(volumePaths.size());
    totals.setTotal = total;
    totals.firstSector = set.firstSector;
    totals.lastSector = set.lastSector;
    totals.diskSize = set.diskSize;
    totals.fillPattern = set.fillPattern;
    totals.sectorsStored = set.sectorsStored;

    for (size_t index = 0; index < volumePaths.size(); ++index) {
        const std::string& path = volumePaths[index];
        uint64_t length = 0;
        errno = 0;
        const platform::CFileDescriptor fd = OpenVolume(path, length);
        if (!fd.IsOpen())
            return FailErrno(kHeaderOpenFailed, errorText, path);
        // The file was closed after the first pass and is opened again, so its length is checked
        // again.
        if (length < kVolumeHeaderSize)
            return Fail(kHeaderVolumeTooShort, errorText, path, kWinErrorHandleEof);

        uint8_t first[kVolumeHeaderSize];
        errno = 0;
        if (platform::ReadFullyAt(fd.Get(), first, sizeof first, 0) != ssize_t(sizeof first)) {
            // A read cut short by the end of the file leaves errno at 0, which tells it apart from
            // a real read error.
            if (errno == 0)
                return Fail(kHeaderReadFailed, errorText, path, kWinErrorHandleEof);
            return FailErrno(kHeaderReadFailed, errorText, path);
        }
        if (IsAcceptedHeaderMarker(first, sizeof first, kImageMarkerNew)) {
            // Rewritten before: the block start stands in the header itself.
            ParsedVolumeHeader old;
            // The result is ignored on purpose: only the block start is needed, and it is filled
            // in even when the old extent is refused.
            ParseImageHeader(first, old);
            totals.blockStart = old.blockStart;
        } else {
            uint64_t startPosition = 0;
            ParseVolumePlaceholder(first, startPosition, totals.blockStart);
        }

        std::string totalsText;
        if (BuildTotalsText(totals, totalsText) != kHeaderOk)
            return Fail(kHeaderBadTotalsText, errorText, path, kWinErrorInvalidParameter);
        uint8_t block[kVolumeHeaderSize];
        // Volumes beyond the end of the checksum list get a header without the "PCK:" field.
        const uint32_t* checksum =
            index < set.payloadChecksums.size() ? &set.payloadChecksums[index] : nullptr;
        if (BuildVolumeHeader(set.prefix, path, unsigned(index), set.infoText, totalsText, set.record, block,
                              checksum) != kHeaderOk)
            return Fail(kHeaderTextTooLong, errorText, path, kWinErrorInvalidParameter);

        // The payload is on the medium before the header says it is whole,
        // and the header before the set is reported finished.
        errno = 0;
        // The short-circuit keeps the order: if the first sync fails, the header is not written.
        if (::fdatasync(fd.Get()) != 0 || !WriteAll(fd.Get(), block, sizeof block, 0) ||
            ::fdatasync(fd.Get()) != 0)
            return FailErrno(kHeaderWriteFailed, errorText, path);
    }
    return kHeaderOk;
}
