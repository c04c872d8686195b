// The disk map, the disk-list reader and the caption functions.
#include "frontend/core/disk_map.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "frontend/core/string_helpers.h"
#include "frontend/core/system_helpers.h"
#include "platform/cp850.h"
#include "platform/drive_map.h"
#include "platform/drives.h"
#include "platform/file_io.h"

// The code fills maps of disks and partitions from a disk-list text in INI form, builds the button
// captions, and handles selecting partitions and refusing disks that hold the running system.
// ReadDiskList loads the file and hands its text to ReadDisks or ReadPartitions, which cut out one
// section and look up their keys in it. The source, target and image maps are shared globals.
// Disks are read first, because that clears the selected disk, and ReadPartitions derives its
// section from the selection unless the image source dialog asks. CheckTargetNotSystemDisk relies
// on g_protectedVolumes being filled beforehand with what FindProtectedVolumes returns.
CDiskMap g_sourceMap(0);
CDiskMap g_targetMap(1);
// SelectTargetPartition recognises the image map by the instance number 2, so this number must not
// change on its own.
CDiskMap g_imageMap(2);
LayoutArrow g_layoutArrow;
// CheckTargetNotSystemDisk reads this on each call. While its diskDevices list is empty, the check
// by disk device is off and letters alone decide.
ProtectedVolumes g_protectedVolumes;

namespace
{

constexpr size_t kIniValueMax = 1023;        // the reader's 1,024-byte buffer
// Counted in bytes of the engine text, before conversion to UTF-8. One code page 850 byte is one
// character, so the cut cannot split one.
constexpr size_t kRecordTextMax = 80;        // partition line and label
constexpr size_t kAccessTypeMax = 15;
constexpr size_t kIdentificationMax = 254;
// 64u << 20 is 67,108,864 bytes. ReadWholeFile takes the file's size into memory at once, so a
// larger file is turned away with EINVAL before anything is allocated.
constexpr size_t kDiskListMaxBytes = 64u << 20;
constexpr uint64_t kOneGiBSectors = uint64_t{1} << 21;
constexpr uint32_t kImagePartitionSerial = 0xF7F6F5F4u;

// Written here in UTF-8 and passed through Utf8ToCp850 when stored, because the label of a record
// holds engine text that the captions convert back.
constexpr const char kImageLabelTaken[] = "<LW-Bezeichnung derzeit nicht verfügbar>";
constexpr const char kImageLabelInserted[] = "<LW-Bezeichnung nicht verfügbar>";
constexpr const char kImagePartitionTip[] =
    "Diese Partition wird zurückgesichert!\n\nLinke Maustaste:\nPartitionsdetails\n\nRechte Maustaste:\n"
    "In diesem Dialog ist hierfür keine Funktion zugeordnet.";
constexpr const char kExtendedLayoutTip[] =
    "Rechts:\r\nDie Partitionsstruktur, die im Image gespeichert ist!\r\n\r\nSogenannte logische Laufwerke "
    "werden innerhalb der erweiterten Partition idR. nicht angezeigt\r\n";

bool IsBlankOrTab(char c)
{
    return c == ' ' || c == '\t';
}

// Strips blanks and tabs only. A carriage return stays, which is why IniValue removes it before it
// trims. Text made of blanks alone gives an empty string.
std::string TrimBlanks(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlankOrTab(text[begin]))
        ++begin;
    while (end > begin && IsBlankOrTab(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    return AsciiUpper(a) == AsciiUpper(b);
}

// Only the low byte counts: 0x80 gives "80" and 0x100 gives "00". Section names use the result as
// it is, key names its lower-case form; IniValue ignores case, so both match either way.
std::string Hex2Upper(unsigned value)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text(2, '0');
    text[0] = kDigits[(value >> 4) & 0xF];
    text[1] = kDigits[value & 0xF];
    return text;
}

// A hex number at `pos` as the C library's "%x" reads it: blanks skipped, an
// optional "0x", at least one digit; more than 32 bits do not parse.
std::optional<uint32_t> ParseHexAt(const std::string& text, size_t pos, size_t* end = nullptr)
{
    while (pos < text.size() && (IsBlankOrTab(text[pos]) || text[pos] == '\r' || text[pos] == '\n'))
        ++pos;
    // The prefix is skipped only when a hex digit follows it. A bare "0x" therefore reads as the
    // number 0 and stops at the x, instead of failing for want of digits.
    if (pos + 2 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(text[pos + 2])))
        pos += 2;
    uint64_t value = 0;
    size_t digits = 0;
    while (pos < text.size() && std::isxdigit(static_cast<unsigned char>(text[pos]))) {
        const char c = text[pos];
        // Setting bit 0x20 turns an upper-case letter into its lower-case one, so 'F' and 'f' both
        // give 15.
        const unsigned digit = (c >= '0' && c <= '9') ? unsigned(c - '0')
                                                      : unsigned((c | 0x20) - 'a' + 10);
        value = value * 16 + digit;
        // Tested after each digit, so the 64-bit value can never wrap. Leading zeros cost nothing:
        // "0000000001" is 1, while "100000000" fails at its ninth digit.
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
        ++pos;
        ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    // Written on success only; a caller must not use its end position after a nullopt.
    if (end != nullptr)
        *end = pos;
    return static_cast<uint32_t>(value);
}

// The first word of `text` (blanks before it skipped, as "%Ns" reads), at
// most `limit` bytes; nullopt when there is none.
std::optional<std::string> FirstWord(const std::string& text, size_t limit)
{
    size_t pos = 0;
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (pos < text.size() && isSpace(text[pos]))
        ++pos;
    size_t end = pos;
    // A word longer than the limit is cut there, not rejected, and its remaining bytes are
    // dropped.
    while (end < text.size() && !isSpace(text[end]) && end - pos < limit)
        ++end;
    if (end == pos)
        return std::nullopt;
    return text.substr(pos, end - pos);
}

// The text after the first `key` up to the next '@'; nullopt without the key.
std::optional<std::string> SegmentAfter(const std::string& value, const std::string& key)
{
    // With the key "@T:", the value "@T:LBA@C:3FF" gives "LBA". A key with nothing behind it gives
    // an empty string, not nullopt; FirstWord and ParseHexAt then turn that into nullopt, so the
    // field keeps its reset value.
    const size_t hit = value.find(key);
    if (hit == std::string::npos)
        return std::nullopt;
    const size_t from = hit + key.size();
    const size_t at = value.find('@', from);
    return value.substr(from, at == std::string::npos ? std::string::npos : at - from);
}

// The character right after the first `key` ("%c"); nullopt when there is none.
std::optional<char> CharAfter(const std::string& value, const std::string& key)
{
    const size_t hit = value.find(key);
    if (hit == std::string::npos || hit + key.size() >= value.size())
        return std::nullopt;
    return value[hit + key.size()];
}

std::string Cut(const std::string& text, size_t limit)
{
    return text.size() > limit ? text.substr(0, limit) : text;
}

// "%.2f" of mb / 1024 with a decimal comma, rounded as printf rounds (the
// quotient is exact in binary, so a tie goes to the even hundredth).
std::string GigabytesWithComma(uint64_t megabytes)
{
    // Integer arithmetic avoids floating point and the locale's decimal sign. 1,536 MB gives
    // 153,600 / 1,024 = 150 and so "1,50". Ties: 1,152 MB gives 112 with rest 512, and the even
    // 112 stays ("1,12"); 1,408 MB gives 137 with rest 512, and the odd 137 becomes 138 ("1,38").
    const uint64_t scaled = megabytes * 100;   // megabytes < 2^53: no overflow
    uint64_t hundredths = scaled / 1024;
    const uint64_t rest = scaled % 1024;
    if (rest > 512 || (rest == 512 && (hundredths & 1) != 0))
        ++hundredths;
    std::string text = std::to_string(hundredths / 100) + ",";
    const unsigned fraction = unsigned(hundredths % 100);
    text += char('0' + fraction / 10);
    text += char('0' + fraction % 10);
    return text;
}

// The first `count` characters of engine text as they are shown: colour
// escapes and control bytes go first, so that they take no place; then one
// CP850 byte is one character.
std::string FirstCharactersForDisplay(const std::string& cp850Text, size_t count)
{
    std::string text = cp850Text;
    CleanText(text, false);
    // The cut comes before the conversion. Afterwards a character may take several bytes, and
    // cutting by count could split one.
    return Cp850ToUtf8(text.substr(0, count));
}

// 'D' gives "(D:)". A value that is no ASCII letter gives an empty text, so a caption shows no
// parentheses for a partition without a letter.
std::string LetterText(char letter)
{
    const unsigned char c = static_cast<unsigned char>(letter);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return std::string("(") + letter + ":)";
    return std::string();
}

// What the reader takes from the drive-letter map: one scan per read.
struct LetterFacts
{
    platform::CDriveMap map;
    bool scanned = false;

    // The map is scanned at the first valid letter asked for, so a listing without letters costs
    // no scan. The returned pointer leads into this object's map and must not outlive it. Null
    // means either no valid letter or a letter the map does not have; ReadPartitions tells the two
    // apart with NormalizeDriveLetter.
    const platform::DriveMapEntry* Entry(char letter)
    {
        const char normal = NormalizeDriveLetter(letter);
        if (normal == 0)
            return nullptr;
        if (!scanned) {
            // A copy, so that switching readVolumes off does not change the global sources for
            // other users.
            platform::DriveMapSources sources = g_driveMapSources;
            sources.readVolumes = false;
            map.Scan(sources);
            scanned = true;
        }
        return map.FindLetter(normal);
    }
};

// The first section named `section` (without regard to case) as a text of
// its own, so that the many look-ups of one listing scan only it.
std::string SectionText(const std::string& text, const std::string& section)
{
    std::string result;
    bool inSection = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const std::string trimmed = TrimBlanks(line);
        if (!trimmed.empty() && trimmed[0] == '[') {
            // The next header ends the search, so a later section of the same name adds nothing,
            // the same rule that IniValue keeps.
            if (inSection)
                break;
            const size_t close = trimmed.find(']');
            const std::string name =
                TrimBlanks(trimmed.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            inSection = EqualsNoCase(name, section);
            // The header is written again in front of the lines because IniValue looks for it in
            // the extracted text. When the section is missing the result is empty and each look-up
            // in it gives nullopt.
            if (inSection)
                result = "[" + section + "]\n";
            continue;
        }
        if (inSection)
            result += line + "\n";
    }
    return result;
}

// Overwrites a slot with the image's partition and makes it the map's selected one. The slot must
// be below kMapPartitions. Fields not set here stay: an inserted slot has them as Reset left them,
// while a slot taken over keeps the partition line, free space and button code read for the
// partition it replaces.
void FillImageRecord(CDiskMap& map, unsigned slot, const DiskListImage& image, bool inserted)
{
    PartitionRecord& record = map.m_partitions[slot];
    PartitionButtonState& button = map.m_partitionButtons[slot];
    record.startSector = image.startSector;
    record.lengthSectors = image.lengthSectors;
    record.label = Utf8ToCp850(inserted ? kImageLabelInserted : kImageLabelTaken);
    record.state = kPartitionChosen;
    // Selections count from 1, because 0 stands for nothing selected.
    map.m_selectedPartition = static_cast<uint8_t>(slot + 1);
    record.currentLetter = kImageLetter;
    record.recordedLetter = image.recordedLetter;
    record.type = image.type;
    record.bootFlag = image.bootFlag;
    record.partitionSerial = kImagePartitionSerial;
    // A sector is 512 bytes, so 2,048 sectors make one MB (shift 11) and 2^21 sectors one GB. The
    // GB figure is truncated to a whole number here: 3,145,728 sectors show as "1 GB ", where
    // FormatSizeText gives "1,50 GB ".
    const uint64_t megabytes = record.lengthSectors >> 11;
    const std::string size = (record.lengthSectors >> 21) == 0 ? std::to_string(megabytes) + " MB "
                                                               : std::to_string(megabytes / 1024) + " GB ";
    button.caption = EngineTextToDisplay(record.label) + " " + LetterText(record.currentLetter) + "\r\n" + size +
                     " " + EngineTextToDisplay(record.partitionLine);
    button.tip = kImagePartitionTip;
}

// Each disk has its fixed place: index 0 belongs to the first BIOS disk number, and a number
// missing from the list leaves an empty record instead of moving later disks up. The reset happens
// even if the section turns out to be missing, so no old disk survives a new read.
void ReadDisks(const std::string& text, CDiskMap& map)
{
    map.Reset(kResetDisks);
    const std::string sectionText = SectionText(text, "DISKLIST");
    for (unsigned index = 0; index < kMapDisks; ++index) {
        const std::string key = "#" + AsciiLower(Hex2Upper(kFirstBiosDisk + index));
        const std::optional<std::string> sizeValue = IniValue(sectionText, "DISKLIST", key);
        if (!sizeValue)
            continue;
        // "@Sl:%lX@Sh:%lX": the value begins with the low half.
        const std::string& value = *sizeValue;
        // The two halves must stand at the start and directly one after the other; otherwise the
        // disk is skipped. "@Sl:800000@Sh:1" gives the high half 1 and the low half 0x800000,
        // together 0x100800000 or 4,303,355,904 sectors.
        if (value.compare(0, 4, "@Sl:") != 0)
            continue;
        size_t end = 0;
        const std::optional<uint32_t> low = ParseHexAt(value, 4, &end);
        if (!low || value.compare(end, 4, "@Sh:") != 0)
            continue;
        const std::optional<uint32_t> high = ParseHexAt(value, end + 4);
        if (!high)
            continue;
        DiskRecord& disk = map.m_disks[index];
        disk.sectors = (uint64_t{*high} << 32) | *low;
        disk.driveNumber = static_cast<uint8_t>(kFirstBiosDisk + index);

        // The details stand under the same key with an x added. They are optional: size and drive
        // number are already stored, so a disk without them still counts.
        const std::optional<std::string> details = IniValue(sectionText, "DISKLIST", key + "x");
        if (!details)
            continue;
        if (const auto segment = SegmentAfter(*details, "@T:")) {
            if (const auto word = FirstWord(*segment, kAccessTypeMax))
                disk.accessType = *word;
        }
        // A missing, unreadable or too large number leaves the field at its reset value instead of
        // storing a truncated one. "@C:3FF" gives 1,023, "@C:10000" changes nothing.
        auto hex16 = [&](const char* fieldKey, uint16_t& field) {
            if (const auto segment = SegmentAfter(*details, fieldKey)) {
                const std::optional<uint32_t> number = ParseHexAt(*segment, 0);
                if (number && *number <= 0xFFFF)
                    field = static_cast<uint16_t>(*number);
            }
        };
        hex16("@C:", disk.cylinders);
        hex16("@H:", disk.heads);
        hex16("@S:", disk.sectorsPerTrack);
        if (const auto segment = SegmentAfter(*details, "@B:")) {
            if (const std::optional<uint32_t> number = ParseHexAt(*segment, 0))
                disk.bootValue = (disk.bootValue & ~uint64_t{0xFFFFFFFFu}) | *number;
        }
        if (const auto segment = SegmentAfter(*details, "@I:")) {
            if (const auto word = FirstWord(*segment, kIdentificationMax))
                disk.identification = *word;
        }
    }
}

void ReadPartitions(const std::string& text, CDiskMap& map, const DiskListContext& context)
{
    map.Reset(kResetPartitions);
    // A newly read source disk also empties the image map's partitions, its tip and its extended
    // mark, so no layout made for the earlier disk stays there.
    if (&map == &g_sourceMap)
        g_imageMap.Reset(kResetPartitions);
    // The selected disk counts from 1: disk 1 gives 0x80 and the section PARTITIONSONDISK#80. The
    // image source dialog reads its own fixed disk number instead and ignores the selection.
    const unsigned diskNumber =
        context.imageSourceDialog ? kImageDiskNumber : unsigned(map.m_selectedDisk) + 0x7F;
    const std::string section = "PARTITIONSONDISK#" + Hex2Upper(diskNumber & 0xFF);
    const std::string sectionText = SectionText(text, section);
    const bool imageKnown = context.imageSourceDialog && context.image.has_value();
    LetterFacts letters;

    // Counts slots filled with an image partition that has no entry of its own in the list. It
    // keeps keys and slots in step: if #01 is extended and the image goes into slot 2, the loop
    // continues at slot 3 and reads key #02.
    unsigned inserted = 0;
    for (unsigned slot = 0; slot < kMapPartitions; ++slot) {
        const unsigned number = slot - inserted;
        const std::string keyBase = "#" + AsciiLower(Hex2Upper(number & 0xFF));
        PartitionRecord& record = map.m_partitions[slot];
        PartitionButtonState& button = map.m_partitionButtons[slot];
        // Set before the entry is looked up, so that slots without an entry also hold kNoLetter,
        // not whatever a reset record contains.
        record.currentLetter = kNoLetter;
        button.code = 0;

        const std::optional<std::string> info = IniValue(sectionText, section, keyBase + "I");
        // A gap in the numbering does not end the list; the remaining slots are still tried.
        if (!info)
            continue;
        // The first field that is missing or unreadable makes all later ones read as 0, while
        // those before it keep their values. The record is not dropped. This makes the order of
        // the calls below matter, though the fields may stand in any order in the text.
        bool ok = true;
        auto hex = [&](const char* key) -> uint32_t {
            if (!ok)
                return 0;
            const std::optional<uint32_t> value = HexField(*info, key);
            if (!value) {
                ok = false;
                return 0;
            }
            return *value;
        };
        auto hex64 = [&](const char* lowKey, const char* highKey) -> uint64_t {
            // Two statements, because the low half must be read first: the operands of a single
            // expression have no fixed order, and a failure in one half decides whether the other
            // is read.
            const uint64_t low = hex(lowKey);
            const uint64_t high = hex(highKey);
            return (high << 32) | low;
        };
        const uint32_t type = hex("@Pat:");
        record.type = ok && type <= 0xFFFF ? static_cast<uint16_t>(type) : 0;
        // A type that does not fit 16 bits counts as a failed field: it is stored as 0 and stops
        // the reading of the fields after it.
        if (ok && type > 0xFFFF)
            ok = false;
        const uint32_t boot = hex("@Akt:");
        record.bootFlag = ok && boot <= 0xFFFF ? static_cast<uint16_t>(boot) : 0;
        if (ok && boot > 0xFFFF)
            ok = false;
        record.diskSerial = hex64("@Sdl:", "@Sdh:");
        record.diskSectors = hex64("@Dsl:", "@Dsh:");
        record.startSector = hex64("@Stl:", "@Sth:");
        record.lengthSectors = hex64("@Lel:", "@Leh:");

        // The record keeps type, start and length but gets no letter, label or caption. Outside
        // the image source dialog nothing more is done with it.
        if (ExtendedTypeOf(record.type) != 0) {
            map.m_hasExtended = 1;
            if (!context.imageSourceDialog)
                continue;
            map.m_layoutTip = kExtendedLayoutTip;
            if (!imageKnown)
                continue;
            const DiskListImage& image = *context.image;
            // Start below the image's and end at or beyond its end, computed
            // without sums that could wrap for damaged values.
            const uint64_t lead = image.startSector - record.startSector;
            const bool spansImage = record.startSector < image.startSector && record.lengthSectors >= lead &&
                                    record.lengthSectors - lead >= image.lengthSectors;
            // The image's partition goes into the next slot, when there is one:
            // the map holds 54 records and never more.
            if (spansImage && slot + 1 < kMapPartitions) {
                // Moves the loop's own counter onto the filled slot, so the next round starts
                // behind it and does not overwrite the image.
                ++slot;
                ++inserted;
                FillImageRecord(map, slot, image, true);
            }
            continue;
        }

        if (const std::optional<std::string> volume = IniValue(sectionText, section, keyBase + "S")) {
            if (const std::optional<char> letter = CharAfter(*volume, "@Dlc:"))
                record.currentLetter = *letter;
            // The code carries the letter as an offset from the base, with flags added by OR
            // later. The cast to unsigned char keeps a byte above 0x7F from becoming a negative
            // offset.
            button.code = static_cast<uint16_t>(kButtonCodeBase + static_cast<unsigned char>(record.currentLetter));
            if (const platform::DriveMapEntry* entry = letters.Entry(record.currentLetter)) {
                if (IsTovaMountPoint(entry->mountPoint))
                    button.code |= kButtonCodeTova;
                // Free space is asked of the mounted file system, not taken from the list. A valid
                // letter that is not in the map leaves the field as Reset set it, which differs
                // from the 0 given for no drive.
                record.freeSectors = FreeSpaceSectorsOfPath(entry->mountPoint);
            } else if (NormalizeDriveLetter(record.currentLetter) == 0) {
                record.freeSectors = uint64_t{0};   // no drive: no space
            }
            if (const std::optional<char> letter = CharAfter(*volume, "@Dlo:"))
                record.recordedLetter = *letter;
            // The two halves are merged one at a time, so either may be missing without disturbing
            // the other.
            if (const std::optional<uint32_t> low = HexField(*volume, "@Spl:"))
                record.partitionSerial = (record.partitionSerial & ~uint64_t{0xFFFFFFFFu}) | *low;
            if (const std::optional<uint32_t> high = HexField(*volume, "@Sph:"))
                record.partitionSerial = (record.partitionSerial & 0xFFFFFFFFu) | (uint64_t{*high} << 32);
        }
        if (const std::optional<std::string> label = IniValue(sectionText, section, keyBase + "V"))
            record.label = Cut(*label, kRecordTextMax);
        if (const std::optional<std::string> line = IniValue(sectionText, section, keyBase + "T"))
            record.partitionLine = Cut(*line, kRecordTextMax);

        // The start sector alone decides the match. This runs after the entries were read, so the
        // image's label, letters, type and serial win over those of the partition now on the disk,
        // and the ordinary caption is skipped.
        if (imageKnown && record.startSector == context.image->startSector) {
            FillImageRecord(map, slot, *context.image, false);
            continue;
        }
        // A slot of type 0 keeps an empty caption, even when a label was read for it.
        if (record.type != 0) {
            button.caption = EngineTextToDisplay(record.label) + " " + LetterText(record.currentLetter) + "\r\n" +
                             FormatSizeText(record.lengthSectors) + " " +
                             FirstCharactersForDisplay(record.partitionLine, 5);
            if (record.label.empty())
                button.code |= kButtonCodeNoLabel;
        }
    }
}

std::string ReadWholeFile(const std::string& path, int& error)
{
    error = 0;
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The
    // descriptor's owner closes it on each return below.
    platform::CFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.IsOpen()) {
        error = errno;
        return std::string();
    }
    struct stat st;
    // Asked of the open descriptor, so the answer belongs to the very file that is read, even if
    // the name is replaced meanwhile. Folders and devices are refused with EINVAL. An empty file
    // is no error and gives an empty text.
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kDiskListMaxBytes) {
        error = EINVAL;
        return std::string();
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    const ssize_t got = platform::ReadFully(fd.Get(), &text[0], text.size());
    if (got < 0) {
        // The caller takes error 0 for success, so a failed read must report something even if
        // errno is 0.
        error = errno != 0 ? errno : EIO;
        return std::string();
    }
    // The file may have shrunk since its size was taken; the unread zero bytes at the end must not
    // count as text.
    text.resize(static_cast<size_t>(got));
    return text;
}

}  // namespace

// ---- The map -----------------------------------------------------------

CDiskMap::CDiskMap(uint8_t instance) : m_instance(instance)
{
    Reset(kResetAll);
}

void CDiskMap::Reset(unsigned flags)
{
    // Cleared whatever the flags say, so even a reset of the disks alone makes the mark invalid
    // until the partitions are read again.
    m_hasExtended = 0;
    if (flags & kResetConnectors)
        m_connectors = {};
    if (flags & kResetDisks) {
        m_selectedDisk = 0;
        m_disks = {};
        m_diskButtons = {};
    }
    if (flags & kResetPartitions) {
        m_partitions = {};
        m_layoutTip.clear();
        for (unsigned i = 0; i < kMapPartitions; ++i) {
            m_partitionButtons[i] = PartitionButtonState{};
            // Gives each map its own range of numbers: the first slot is 1 in the source map, 101
            // in the target map and 201 in the image map. The ranges stay apart as long as a map
            // has no more than 100 slots.
            m_partitionButtons[i].number = int(m_instance) * 100 + int(i) + 1;
        }
        HideAllPartitions();
    }
}

// Only the buttons' visible flag changes; records, captions and selection stay as they are.
void CDiskMap::HideAllPartitions()
{
    for (PartitionButtonState& button : m_partitionButtons)
        button.visible = false;
}

// ---- Reading -----------------------------------------------------------

std::optional<std::string> IniValue(const std::string& text, const std::string& section, const std::string& key)
{
    bool inSection = false;
    bool sectionSeen = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string trimmed = TrimBlanks(line);
        if (!trimmed.empty() && trimmed[0] == '[') {
            if (inSection)
                return std::nullopt;   // only the first section of that name counts
            const size_t close = trimmed.find(']');
            const std::string name = TrimBlanks(trimmed.substr(1, close == std::string::npos ? std::string::npos
                                                                                          : close - 1));
            inSection = !sectionSeen && EqualsNoCase(name, section);
            sectionSeen = sectionSeen || inSection;
            continue;
        }
        // Lines before the section, empty lines and lines that begin with a semicolon are passed
        // over.
        if (!inSection || trimmed.empty() || trimmed[0] == ';')
            continue;
        // The first equals sign divides the line, so a value may contain more of them. The first
        // line with the key wins over later ones.
        const size_t equals = trimmed.find('=');
        if (equals == std::string::npos)
            continue;
        if (!EqualsNoCase(TrimBlanks(trimmed.substr(0, equals)), key))
            continue;
        std::string value = TrimBlanks(trimmed.substr(equals + 1));
        // A value in matching quotes loses them.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        return Cut(value, kIniValueMax);
    }
    return std::nullopt;
}

// Finds the key anywhere in the value, with case respected, and reads the number behind it. The
// next '@' is no hex digit and so ends the number; an empty field gives nullopt.
std::optional<uint32_t> HexField(const std::string& value, const std::string& key)
{
    const size_t hit = value.find(key);
    if (hit == std::string::npos)
        return std::nullopt;
    return ParseHexAt(value, hit + key.size());
}

void ReadDiskListText(const std::string& text, CDiskMap& map, bool partitions, const DiskListContext& context)
{
    if (partitions)
        ReadPartitions(text, map, context);
    else
        ReadDisks(text, map);
}

int ReadDiskList(const std::string& path, CDiskMap& map, bool partitions, const DiskListContext& context)
{
    int error = 0;
    // Read before the map is touched, so after a failure the map still holds its earlier contents.
    const std::string text = ReadWholeFile(path, error);
    if (error != 0) {
        std::string message;
        FormatString(message, "Fehler: Datei '%s' nicht gefunden.\n Grund:%u '%s'", path.c_str(), unsigned(error),
                     std::strerror(error));
        MsgBox(message, "Datei konnte nicht geoeffnet werden. Schreibgeschuetzt/hidden? ",
               kMbOk | kMbIconError | kMbTopMost | kMbSetForeground);
        return kDiskListMissing;
    }
    ReadDiskListText(text, map, partitions, context);
    return kDiskListRead;
}

// ---- Records and captions ----------------------------------------------

bool HasMarkedPartition(const CDiskMap& map)
{
    // The type alone decides: true when some record is an extended partition, whatever its state
    // or selection. It looks at the records, not at m_hasExtended.
    for (const PartitionRecord& record : map.m_partitions) {
        if (ExtendedTypeOf(record.type) != 0)
            return true;
    }
    return false;
}

// Returns the type itself as the yes and 0 as the no. 0x05 and 0x0F are the two usual MBR types of
// an extended partition; other types, 0x85 among them, count as ordinary.
uint16_t ExtendedTypeOf(uint16_t type)
{
    return (type == 0x05 || type == 0x0F) ? type : 0;
}

// Whole MB below one GB, two decimals from there on: 2,097,151 sectors give "1023 MB " and
// 2,097,152 give "1,00 GB ". The text ends in a blank that callers build upon.
std::string FormatSizeText(uint64_t sectors)
{
    const uint64_t megabytes = sectors >> 11;
    if ((sectors >> 21) == 0)
        return std::to_string(megabytes) + " MB ";
    return GigabytesWithComma(megabytes) + " GB ";
}

std::string FormatDiskCaption(unsigned diskIndex, const CDiskMap* map)
{
    // A null map means the source map. An index beyond the table gives an empty caption instead of
    // a read outside it.
    const CDiskMap& source = map != nullptr ? *map : g_sourceMap;
    if (diskIndex >= kMapDisks)
        return std::string();
    return "# " + std::to_string(diskIndex) + " \r\n" + FormatSizeText(source.m_disks[diskIndex].sectors);
}

std::string FormatTovaDiskRefusal(uint64_t sectors)
{
    // Shown in GB at any size, so a disk of 512 MB appears as 0,50.
    return "Diese Festplatte " + GigabytesWithComma(sectors >> 11) +
           " GB  kann nicht gewählt werden, da diese als Datenträger(Image)- speicher (TOVA-HD) markiert und vor "
           "versehentlichem Ueberschreiben, seitens dieser Anwendung, geschuetzt ist!";
}

std::string DefaultBackupFileName(bool partition, const std::tm* date)
{
    // Declared outside the block below because date may point to it until the name is formatted.
    std::tm now{};
    if (date == nullptr) {
        const std::time_t seconds = std::time(nullptr);
        localtime_r(&seconds, &now);
        date = &now;
    }
    std::string name;
    // The C library counts years from 1900 and months from 0. The day is padded to two digits but
    // the month is not: month 3, day 5 ends in "_3_05.000".
    FormatString(name, "Sicherung_%s_am_%u_%2.2u_%u.000", partition ? "Partition" : "ganze_Festplatte",
                 unsigned(date->tm_year + 1900), unsigned(date->tm_mon + 1), unsigned(date->tm_mday));
    return name;
}

// 'A' is bit 0, so 'C' or 'c' gives 4. A value that is no letter gives 0, which matches no mask
// and adds nothing to one.
uint32_t LetterMaskBit(char letter)
{
    char c = letter;
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z')
        return 0;
    return 1u << (c - 'A');
}

bool IsTovaMountPoint(const std::string& mountPoint)
{
    // The call of back() below needs at least one character.
    if (mountPoint.empty())
        return false;
    std::string marker = mountPoint;
    if (marker.back() != '/')
        marker += '/';
    marker += platform::kMarkerFolderName;
    struct stat st;
    // stat follows symbolic links, so a link to a folder also counts; a plain file of that name
    // does not.
    return ::stat(marker.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsTovaLetter(char letter)
{
    const std::optional<std::string> mountPoint = MountPointOfLetter(letter);
    return mountPoint && IsTovaMountPoint(*mountPoint);
}

// ---- Selection ---------------------------------------------------------

unsigned FindMatchingPartition(const CDiskMap& map, const PartitionRecord& record, const SelectionContext& context,
                               uint32_t& driveMask)
{
    // An inactive context leaves driveMask untouched; otherwise it becomes 0 whether or not a
    // match is found. The result counts from 1, with 0 for none.
    if (!context.active)
        return 0;
    driveMask = 0;
    for (unsigned i = 0; i < kMapPartitions; ++i) {
        const PartitionRecord& candidate = map.m_partitions[i];
        // Start, length and type must all agree. Partitions with the planned letter are passed
        // over.
        if (candidate.startSector == record.startSector && candidate.lengthSectors == record.lengthSectors &&
            candidate.type == record.type && candidate.currentLetter != kPlannedLetter)
            return i + 1;
    }
    return 0;
}

bool SelectTargetPartition(CDiskMap& map, unsigned recordIndex, const SelectionContext& context,
                           uint32_t& driveMask)
{
    if (!context.active || recordIndex >= kMapPartitions)
        return false;
    const bool imageMap = map.m_instance == 2;
    map.m_selectedPartition = 0;
    // Every other record goes back to normal, so at most one is marked afterwards. FirstSelected
    // looks for kPartitionSelectedTarget, which this function gives in the image map only; other
    // maps get kPartitionChosen.
    for (unsigned i = 0; i < kMapPartitions; ++i) {
        if (i == recordIndex) {
            map.m_partitions[i].state = imageMap ? kPartitionSelectedTarget : kPartitionChosen;
            map.m_selectedPartition = static_cast<uint8_t>(i + 1);
        } else {
            map.m_partitions[i].state = kPartitionNormal;
        }
    }
    // driveMask changes only for the image map. For the others the caller's value stays.
    if (imageMap) {
        driveMask = 0;
        const PartitionRecord& chosen = map.m_partitions[recordIndex];
        char letter = chosen.currentLetter;
        if (letter == kPlannedLetter && context.restorePlacement == 4) {
            // FindMatchingPartition clears the mask it is given, so it gets a spare one. A planned
            // partition takes the letter of the target partition with the same start, length and
            // type; without a match no letter bit is set.
            uint32_t ignored = 0;
            const unsigned match = FindMatchingPartition(g_targetMap, chosen, context, ignored);
            letter = match != 0 ? g_targetMap.m_partitions[match - 1].currentLetter : kNoLetter;
        }
        driveMask = LetterMaskBit(letter);
    }
    return true;
}

unsigned FirstSelected(const CDiskMap& map, const SelectionContext& context)
{
    if (!context.active)
        return 0;
    for (unsigned i = 0; i < kMapPartitions; ++i) {
        if (map.m_partitions[i].state == kPartitionSelectedTarget)
            return i + 1;
    }
    return 0;
}

// ---- Protection of the running system ----------------------------------

namespace
{

// Device number 0 means unknown here and is never listed, so two unknown devices cannot be taken
// for the same one.
void AddUnique(std::vector<uint64_t>& list, uint64_t value)
{
    if (value != 0 && std::find(list.begin(), list.end(), value) == list.end())
        list.push_back(value);
}

// Letter, volume and disk are recorded independently: a mount without a letter still protects its
// devices.
void Protect(ProtectedVolumes& result, const platform::DriveMapEntry& entry)
{
    result.letterMask |= LetterMaskBit(entry.letter);
    AddUnique(result.volumeDevices, entry.device);
    AddUnique(result.diskDevices, entry.diskDevice);
}

// The mount of the map that holds `path`: by the path's device number, else
// by the longest mount point that is a prefix of its real path.
const platform::DriveMapEntry* EntryHolding(const platform::CDriveMap& map, const std::string& path)
{
    if (path.empty())
        return nullptr;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        // The cheap and exact way first. It can miss on file systems such as Btrfs, whose files
        // may report a device number that differs from that of the mounted device; the path
        // comparison below covers that.
        if (const platform::DriveMapEntry* entry = map.FindDevice(st.st_dev))
            return entry;
    }
    // Links and ".." must be resolved before prefixes are compared. A path that does not exist
    // gives null and no entry. With a null buffer the library allocates the result, so it is freed
    // after the copy.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return nullptr;
    const std::string real = resolved;
    std::free(resolved);
    const platform::DriveMapEntry* best = nullptr;
    for (const platform::DriveMapEntry& entry : map.Entries()) {
        const std::string& point = entry.mountPoint;
        // The character after the prefix must be a slash, so "/usr" holds "/usr/lib" but not
        // "/usrlocal". "/" holds everything and loses to any longer match.
        const bool holds = point == "/" || real == point ||
                           (real.size() > point.size() && real.compare(0, point.size(), point) == 0 &&
                            real[point.size()] == '/');
        if (holds && (best == nullptr || point.size() > best->mountPoint.size()))
            best = &entry;
    }
    return best;
}

// The octal escapes of /proc/swaps and /proc/mounts ("\040" for a blank).
std::string UnescapeOctal(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() &&
            std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            // Three octal digits make one byte: "\040" gives 4 << 3 = 32, a blank. The index then
            // skips the digits, and the loop itself steps over the backslash.
            out += static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// Collects the system's mounts, the volumes of the program and work folders, and the swap areas.
// The result is a snapshot and g_protectedVolumes is not changed, so the caller must store it
// there for the target check to see it.
ProtectedVolumes FindProtectedVolumes(const std::string& programFolder, const std::string& workFolder,
                                      const std::string& swapsPath)
{
    ProtectedVolumes result;
    platform::DriveMapSources sources = g_driveMapSources;
    sources.readVolumes = false;
    platform::CDriveMap map;
    map.Scan(sources);
    // These can lie on different disks, so each is looked up by itself; one the map does not find
    // adds nothing.
    static const char* const kSystemMounts[] = {"/", "/boot", "/boot/efi", "/usr", "/var"};
    for (const char* point : kSystemMounts) {
        if (const platform::DriveMapEntry* entry = map.FindMountPoint(point))
            Protect(result, *entry);
    }
    for (const std::string* folder : {&programFolder, &workFolder}) {
        if (const platform::DriveMapEntry* entry = EntryHolding(map, *folder))
            Protect(result, *entry);
    }
    // If the file cannot be opened, the loop ends at once and no swap area is added.
    std::ifstream swaps(swapsPath);
    std::string line;
    bool header = true;
    while (std::getline(swaps, line)) {
        if (header) {
            // The first line of /proc/swaps holds the column titles.
            header = false;
            continue;
        }
        std::istringstream fields(line);
        std::string name, type;
        if (!(fields >> name >> type))
            continue;
        // Unescaped only after the line is split: blanks within a name are escaped, so they do not
        // break the fields apart.
        name = UnescapeOctal(name);
        struct stat st;
        if (::stat(name.c_str(), &st) != 0)
            continue;
        if (S_ISBLK(st.st_mode)) {
            // st_rdev is the swap device itself; st_dev would be the file system in which its
            // device node lies.
            AddUnique(result.volumeDevices, st.st_rdev);
            uint64_t disk = 0;
            platform::DriveKindFromSysfs(sources.sysRoot, ::major(st.st_rdev), ::minor(st.st_rdev), disk);
            // When no parent disk is reported, the device counts as its own disk. No letter is
            // added for swap, so only the disk comparison in CheckTargetNotSystemDisk can catch
            // it.
            AddUnique(result.diskDevices, disk != 0 ? disk : uint64_t(st.st_rdev));
        } else if (const platform::DriveMapEntry* entry = EntryHolding(map, name)) {
            // A swap file: the volume that holds it.
            Protect(result, *entry);
        }
    }
    return result;
}

std::optional<uint64_t> DiskDeviceOfIndex(unsigned diskIndex)
{
    // The drives are enumerated anew on each call, so the answer follows disks that come and go.
    // The result is a kernel device number, comparable with ProtectedVolumes::diskDevices.
    const platform::DriveEnumeration drives = platform::EnumerateDrives();
    for (const platform::DriveListEntry& drive : drives.drives) {
        if (drive.driveNumber != kFirstBiosDisk + diskIndex)
            continue;
        struct stat st;
        if (::stat(drive.path.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            return uint64_t(st.st_rdev);
        return std::nullopt;
    }
    return std::nullopt;
}

std::string FormatSystemDiskRefusal(char letter)
{
    return std::string("Festplatte kann nicht als Ziel gewählt werden, da diese das derzeit aktive "
                       "Betriebssystemlaufwerk ") +
           letter + ": enthält!";
}

// True means that a protected volume was found and the disk is refused. Letters are checked first,
// whole disks after that. With quiet, the refusedAsTarget marks are still set, but tips, buttons
// and selection stay unchanged.
bool CheckTargetNotSystemDisk(bool quiet, const TargetCheckContext& context)
{
    // 'C' is the system letter; the other protected volumes come with it.
    const uint32_t letters = g_protectedVolumes.letterMask | LetterMaskBit('C');
    // In a partition restore with a known image start, hits in the target map are ignored and the
    // source map alone can cause a refusal.
    const bool targetCounts = !(context.wizardMode == kWizardModePartitionRestore && context.imageStartKnown);
    auto protectedLetter = [letters](char letter) { return (LetterMaskBit(letter) & letters) != 0; };
    auto protectedDisk = [](const CDiskMap& map) {
        // No selected disk or an empty list answers at once, which also saves the enumeration of
        // the drives.
        if (map.m_selectedDisk == 0 || g_protectedVolumes.diskDevices.empty())
            return false;
        const std::optional<uint64_t> device = DiskDeviceOfIndex(map.m_selectedDisk - 1u);
        return device && std::find(g_protectedVolumes.diskDevices.begin(), g_protectedVolumes.diskDevices.end(),
                                   *device) != g_protectedVolumes.diskDevices.end();
    };

    bool sourceHit = false;
    bool targetHit = false;
    // Stays 'C' when the hit comes from the disk check, so the refusal text has a letter to show.
    char letter = 'C';
    // The first hit ends the search. Within one slot the source map goes before the target map,
    // and so decides which map's selected disk is marked.
    for (unsigned i = 0; i < kMapPartitions && !sourceHit && !targetHit; ++i) {
        if (protectedLetter(g_sourceMap.m_partitions[i].currentLetter)) {
            sourceHit = true;
            letter = g_sourceMap.m_partitions[i].currentLetter;
        } else if (targetCounts && protectedLetter(g_targetMap.m_partitions[i].currentLetter)) {
            targetHit = true;
            letter = g_targetMap.m_partitions[i].currentLetter;
        }
    }
    if (!sourceHit && !targetHit) {
        // A protected volume without a letter (swap, a file system the map
        // does not list) still protects its whole disk.
        if (protectedDisk(g_sourceMap))
            sourceHit = true;
        else if (targetCounts && protectedDisk(g_targetMap))
            targetHit = true;
    }
    if (!sourceHit && !targetHit)
        return false;
    if (letter >= 'a' && letter <= 'z')
        letter = static_cast<char>(letter - 'a' + 'A');

    // Taken before the selection is cleared further down. The range check then keeps 0, no disk
    // selected, from becoming an index below the table.
    const uint8_t selected = sourceHit ? g_sourceMap.m_selectedDisk : g_targetMap.m_selectedDisk;
    if (selected >= 1 && selected <= kMapDisks) {
        const unsigned disk = selected - 1u;
        g_targetMap.m_disks[disk].refusedAsTarget = 1;
        // In a partition restore the source map's disk is left unmarked; the target map's is
        // marked in each mode.
        if (context.wizardMode != kWizardModePartitionRestore)
            g_sourceMap.m_disks[disk].refusedAsTarget = 1;
        if (!quiet && targetHit) {
            g_targetMap.m_diskButtons[disk].tip = FormatSystemDiskRefusal(letter);
            g_targetMap.m_diskButtons[disk].refusedFaces = true;
        }
    }
    // Must follow the marking above, which needs the selected disk. Both maps lose their selection
    // and their visible partitions, so another disk has to be chosen before partitions can be read
    // for them.
    if (!quiet && targetHit) {
        g_targetMap.HideAllPartitions();
        g_imageMap.HideAllPartitions();
        g_targetMap.m_selectedDisk = 0;
        g_imageMap.m_selectedDisk = 0;
    }
    return true;
}
