// The disk-list file and the disk lines of the selection list.
#include "engine/disk/disk_list.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/disk/disk_settings.h"
#include "engine/disk/disk_table.h"
#include "engine/disk/hard_disk.h"
#include "engine/disk/partition_id.h"
#include "engine/disk/physical_drive.h"
#include "engine/shell/console_screen.h"
#include "engine/shell/list_box.h"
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
#include "engine/shell/timing.h"
#include "platform/desktop_user.h"
#include "platform/file_io.h"
#include "platform/win_error.h"

namespace
{

// Default of g_diskListClock; a plain function gives that pointer a fixed signature to hold.
std::time_t SystemTime(std::time_t* out)
{
    return std::time(out);
}

// ---- Small text pieces -----------------------------------------------------

// `value` in hex with at least `digits` digits (more when it needs them).
std::string Hex(uint64_t value, unsigned digits, bool upper)
{
    const char* const set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Filled from the back, because the low digit comes out first. Hex(0x1A, 4, true) puts 'A' at
    // index 16 and '1' at 15, then adds two zeros in front: "001A". A 64-bit value needs at most
    // 16 digits.
    char buffer[17];
    unsigned length = 0;
    // The test comes last so that 0 still yields one digit.
    do {
        buffer[16 - length] = set[value & 0xF];
        value >>= 4;
        ++length;
    } while (value != 0);
    std::string text;
    if (length < digits)
        text.assign(digits - length, '0');
    text.append(buffer + 17 - length, length);
    return text;
}

std::string Decimal(uint64_t value)
{
    return std::to_string(value);
}

// Built byte by byte, so neither the host's byte order nor alignment matters. The start field of
// the first partition entry, for instance, lies at sector offset 0x1C6, which is not a multiple of
// four.
uint32_t LittleEndian32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

// Strips spaces but not tabs. The callers run ReplaceControlBytes first, which has already turned
// tabs into spaces. A text of blanks alone becomes empty.
std::string TrimBlanks(const std::string& text)
{
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

// Covers ASCII letters and ignores the locale, so key and section names compare the same on every
// system.
char AsciiUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

bool EqualNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiUpper(a[i]) != AsciiUpper(b[i]))
            return false;
    }
    return true;
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ---- Sector 0 ----------------------------------------------------------------

constexpr size_t kFreeDriveOffset = 16;
constexpr char kFreeDriveName[] = "Zantorium";
constexpr size_t kEntriesOffset = 0x1BE;
constexpr size_t kEntrySize = 16;
constexpr char kBackupMarker[] = "@BD:";
constexpr size_t kBackupMarkerLength = 4;
constexpr size_t kBackupDateLength = 8;
// The last offset at which the marker and its date stay inside the sector.
constexpr size_t kLastBackupMarkerOffset = 512 - kBackupMarkerLength - kBackupDateLength;
constexpr uint8_t kBackupEntryType = 0xDA;
constexpr uint8_t kBackupEntryEndHead = 0x99;

// ---- The head ----------------------------------------------------------------

const char* const kCommentLines[] = {
    ";[PARTITIONSONDISK#??]",
    ";#00I=@Pat:07@Akt:80@Sdl:59BF727E@Sdh:00000000@Dsl:59BF727E@Dsh:00000000@Stl:00003EC1@Sth:00000000"
    "@Lel:0080B1CD@Leh:00000000",
    ";#00S=@Spl:C0372423@Sph:00000000@Dlo:x@Dlc:C",
    ";#00V=MyVolume01",
    ";",
    ";#??I=Pat     __int64  PType",
    ";     Sdl Sdh __int64  SerialNumberDisk",
    ";     Dsl Dsh __int64  DiskSize",
    ";     Stl Sth __int64  PStart",
    ";     Lel Leh __int64  PLength",
    ";",
    ";#??S=Spl Sph __int64  SerialNumberPartition",
    ";     Dlo        char  OriginalDriveLetter",
    ";     Dlc        char  CurrentDriveLetter",
    ";",
    ";#??V=\"VolumeLabel\"",
    ";",
};
// Adjacent string literals join silently, as the first #00I line does on purpose. A comma lost
// elsewhere would merge two lines, and this count then stops the build.
static_assert(sizeof kCommentLines / sizeof kCommentLines[0] == 17, "the head has 17 comment lines");

constexpr const char kCrLf[] = "\r\n";

// ---- The INI edit ------------------------------------------------------------

// A line without its line end.
std::string LineText(const std::string& line)
{
    // Cuts every trailing CR and LF, so files with "\n" and with "\r\n" line ends are read alike.
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r'))
        --end;
    return line.substr(0, end);
}

bool IsBlankLine(const std::string& line)
{
    return LineText(line).find_first_not_of(" \t") == std::string::npos;
}

// The name of a section header line; false for other lines.
bool SectionNameOf(const std::string& line, std::string& name)
{
    const std::string text = LineText(line);
    const size_t open = text.find_first_not_of(" \t");
    if (open == std::string::npos || text[open] != '[')
        return false;
    const size_t close = text.find(']', open + 1);
    if (close == std::string::npos)
        return false;
    // Blanks inside the brackets are trimmed and text behind the bracket is ignored: "[ TIME ] x"
    // gives "TIME". Empty brackets still count as a header, with an empty name, and so still end
    // the section before them.
    name = text.substr(open + 1, close - open - 1);
    const size_t first = name.find_first_not_of(" \t");
    const size_t last = name.find_last_not_of(" \t");
    name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
    return true;
}

// The key of a key line; false for comments and lines without '='.
bool KeyOf(const std::string& line, std::string& key)
{
    const std::string text = LineText(line);
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos || text[start] == ';')
        return false;
    // The first '=' ends the key, so the value may hold more of them. "#00I = @Pat:07" gives
    // "#00I". Callers pass lines from inside a section, so header lines do not get here.
    const size_t equals = text.find('=', start);
    if (equals == std::string::npos)
        return false;
    size_t end = equals;
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    key = text.substr(start, end - start);
    return true;
}

// Each line keeps its own line end, so joining the pieces gives the content back byte for byte.
// SetIniKeys relies on this to leave untouched lines exactly as they were. A last line without a
// line end is kept as it is, and empty content gives no lines.
std::vector<std::string> SplitLines(const std::string& content)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        const size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        lines.push_back(content.substr(start, end + 1 - start));
        start = end + 1;
    }
    return lines;
}

// Needed before anything is put behind a line that may have been the file's last, or the two would
// run together.
void EnsureLineEnd(std::string& line)
{
    if (line.empty() || line.back() != '\n')
        line += kCrLf;
}

// ---- The file ----------------------------------------------------------------

// The largest old file the writer takes in; anything bigger is no disk list.
constexpr off_t kMaxDiskListBytes = 16 * 1024 * 1024;

// Goes on after a short write and repeats one broken off by a signal. A write of zero bytes is
// reported as EIO, since repeating it could loop without end. The result is 0 or an errno value,
// not -1.
int WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written < 0 ? errno : EIO;
        done += size_t(written);
    }
    return 0;
}

// Keeps the trailing slash, so a file name can be added directly. A bare name gives "./", which
// also works where the folder itself is opened.
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string NameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- The listing -------------------------------------------------------------

constexpr uint16_t kContentMultiCloneBusy =
    kContentBackupDisk | kContentPartitions | kContentMarkerValid | kContentTova;
// Bit in g_diskRun.partLoc, set once the user has agreed to overwrite targets that are not empty,
// so that further targets do not ask again.
constexpr uint32_t kPartLocQuestionAnswered = 0x80;
constexpr uint32_t kMbSetForeground = 0x10000;
constexpr uint32_t kMbSecondButtonDefault = 0x100;
// Two bits, tested together against zero, so either of them is enough.
constexpr uint16_t kTaskImageAsDisk = 0x0C00;
constexpr uint8_t kCopyModeImageBit = 0x04;
constexpr uint32_t kDiskListProgress = 2;
constexpr uint8_t kFirstPhysicalDrive = 0x80;
constexpr uint8_t kLastPhysicalDrive = 0x8F;
constexpr char kTooManyTargets[] = "QuickMultiFormat/MultiClone: Too many target disk-drives connected!\n";
constexpr char kImageLineCharacter = char(0xB0);
constexpr char kImageLineLead = char(0xC9);

bool InListingOrJobMode()
{
    return g_listMode != 0 || g_jobMode != 0;
}

// Overwrites the first character instead of inserting one, so texts handed in should begin with a
// filler such as a blank. An empty text becomes the character alone.
void ReplaceFirstCharacter(std::string& text, char c)
{
    if (text.empty())
        text.assign(1, c);
    else
        text[0] = c;
}

std::string CatalogueText(unsigned number)
{
    return CMsgString(MsgToken(number)).Str();
}

// Reads one sector of the selected disk into `buffer`. The sector path
// counts a sector it could not read as done (filled, listed as bad, or
// zeroed in fill mode), so a read error is told by its counters.
bool ReadOneSector(CHardDisk& disk, uint32_t lba, const CByteBuffer& buffer)
{
    // Both counters are read before the call, because a difference afterwards is what reveals a
    // bad sector.
    const uint32_t badBefore = disk.BadSectorCount();
    const uint16_t errorsBefore = disk.ErrorCounter();
    CCount64 position(lba);
    // Describes the whole buffer, reserved bytes included. Callers therefore allocate 512 +
    // BlockRef::kReservedBytes and take the sector from the first 512 bytes.
    const BlockRefEx block(uint16_t(buffer.Size()), buffer.DataOrNull(), nullptr);
    const int result = disk.ReadSectorsChecked(kTagSilent, false, &position, 1, block, 0);
    return result == kSectorsDone && disk.BadSectorCount() == badBefore && disk.ErrorCounter() == errorsBefore;
}

}  // namespace

// A pointer, so that the time written to the head can be supplied from outside; BuildDiskList
// calls it with a null argument.
DiskListClock g_diskListClock = &SystemTime;
// Each hook may stay unset: the code here tests it before the call. Without the letter hooks, for
// example, no drive letters are counted as present.
DiskListHooks g_diskListHooks;

// Each 0xDA is an escape that takes the following byte as its attribute. The '[' therefore belongs
// to the first escape and not to the text, by the same rule CleanDescriptionText follows.
const char kTovaStateText[] = "\xDA[Zantorium-drive\xDA\xFF";

std::string DiskListPath()
{
    // Joined without a separator, so one of the two parts has to bring it.
    return g_programFolder + kDiskListFileName;
}

// ---- The head and the disk lines ---------------------------------------------

std::string BuildDiskListHead(uint64_t timeValue)
{
    std::string head = "[TIME]\r\nT=";
    head += Hex(timeValue, 1, true);
    head += kCrLf;
    for (const char* line : kCommentLines) {
        head += line;
        head += kCrLf;
    }
    // The head ends with this section opened, so the disk lines appended behind it fall into
    // [DISKLIST] without any further header.
    head += "[DISKLIST]\r\n";
    return head;
}

// The tests run from weak to strong evidence, and a later match replaces the text and flags of an
// earlier one. The old flags survive only when the sector is unreadable, or carries neither the
// free-drive name nor the 55 AA signature.
SectorZeroState ClassifySectorZero(const uint8_t* sector, uint16_t oldFlags, bool hasTova)
{
    SectorZeroState state;
    state.contentFlags = oldFlags;
    // A failed read proves nothing about the content, so what was known of the disk before is
    // kept.
    if (sector == nullptr) {
        state.stateText = "-------";
        return state;
    }
    state.stateText = " may be free?";
    // The terminating zero of the literal is left out of the comparison, so the name in the sector
    // needs none.
    if (std::memcmp(sector + kFreeDriveOffset, kFreeDriveName, sizeof kFreeDriveName - 1) == 0) {
        state.stateText = "FreeDriveReady4Backup";
        state.contentFlags = kContentFreeDrive;
    }
    // Without the signature the four table entries are just bytes, so they are not interpreted,
    // and hasTova has no effect either. With it, the lines below discard the old flags and a
    // free-drive match.
    if (sector[510] != 0x55 || sector[511] != 0xAA)
        return state;

    state.stateText = "no Partitions";
    state.contentFlags = kContentBootSignature;
    bool typed = false;
    bool bootable = false;
    for (size_t slot = 0; slot < 4; ++slot) {
        const uint8_t* entry = sector + kEntriesOffset + slot * kEntrySize;
        // Type and boot flag are tracked apart, because an entry may have one without the other.
        // If several entries carry a boot flag, bootStart holds the start of the last of them.
        if (entry[4] != 0)
            typed = true;
        if (entry[0] != 0) {
            bootable = true;
            state.bootStart = LittleEndian32(entry + 8);
        }
    }
    if (typed) {
        state.stateText = "incl.MBR";
        state.contentFlags = kContentPartitions;
    }
    // A boot flag alone, with every type 0, is enough to count the disk as holding partitions,
    // although the text then still reads "no Partitions".
    if (bootable)
        state.contentFlags = kContentPartitions;
    if (hasTova) {
        state.stateText = kTovaStateText;
        state.contentFlags |= kContentTova;
    }
    // The image-store bit stays with every later state: it is what keeps the
    // disk from being chosen as a source or target by mistake.
    const uint16_t tovaBit = state.contentFlags & kContentTova;
    const uint8_t* first = sector + kEntriesOffset;
    // Only the first entry is looked at, and either of the two values suffices to go on to the
    // marker tests.
    if (first[4] == kBackupEntryType || first[5] == kBackupEntryEndHead) {
        // The date behind the marker must lie inside the sector.
        const uint8_t* marker = nullptr;
        // The last offset tried is 512 - 4 - 8 = 500: the marker then fills bytes 500 to 503 and
        // the date 504 to 511, the end of the sector. The first match wins.
        for (size_t offset = 0; offset <= kLastBackupMarkerOffset; ++offset) {
            if (std::memcmp(sector + offset, kBackupMarker, kBackupMarkerLength) == 0) {
                marker = sector + offset;
                break;
            }
        }
        if (marker != nullptr) {
            const std::string date(reinterpret_cast<const char*>(marker + kBackupMarkerLength),
                                   kBackupDateLength);
            state.stateText = "Backup" + ReplaceControlBytes(date);
            // Assigned, not added, so the partitions flag set above is dropped and just the
            // image-store bit is carried over.
            state.contentFlags = uint16_t(kContentBackupDisk | tovaBit);
        } else if (CheckMbrMarker(sector, nullptr)) {
            // Reached only when no backup marker was found, so a sector carrying both counts as a
            // backup disk.
            state.stateText = "SHIELD-55AA";
            state.contentFlags = uint16_t(kContentMarkerValid | tovaBit);
        }
    }
    return state;
}

SectorZeroState ClassifySectorZero(const uint8_t* sector, uint16_t oldFlags)
{
    // The null test comes first, so the marker check is not run on an unread sector.
    return ClassifySectorZero(sector, oldFlags, sector != nullptr && HasTovaMarker(sector));
}

// Gives two lines, keyed "#80" and "#80x" for drive 0x80. The sector count is split into 32-bit
// halves: 2^32 + 16 sectors become "@Sl:00000010@Sh:00000001".
std::string FormatDiskLines(uint8_t driveNumber, uint64_t totalSectors, uint16_t cylinders,
                            uint16_t heads, uint16_t sectorsPerTrack, const SectorZeroState& state)
{
    const std::string key = "#" + Hex(driveNumber, 2, true);
    std::string lines = key + "=@Sl:" + Hex(totalSectors & 0xFFFFFFFFu, 8, true) +
                        "@Sh:" + Hex(totalSectors >> 32, 8, true) + kCrLf;
    // The state text can hold bytes taken from the disk; a line end among them would break the
    // entry in two, so control bytes become blanks first.
    lines += key + "x=@T:" + ReplaceControlBytes(state.stateText) + "@C:" + Hex(cylinders, 4, false) +
             "@H:" + Hex(heads, 2, false) + "@S:" + Hex(sectorsPerTrack, 2, false) +
             "@B:" + Hex(state.bootStart, 8, false) + "@I:" + kCrLf;
    return lines;
}

// ---- Text from the disk --------------------------------------------------------

std::string ReplaceControlBytes(std::string text)
{
    for (char& c : text) {
        // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative,
        // compare below 0x20 and be blanked too.
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    }
    return text;
}

std::string CleanDescriptionText(const std::string& text)
{
    std::string clean;
    clean.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape as the very last byte has no attribute; the index then just passes the end and
        // the loop stops.
        if (static_cast<unsigned char>(text[i]) == 0xDA) {
            ++i;  // the escape and its attribute byte
            continue;
        }
        clean += text[i];
    }
    // Trimmed last, so blanks that replaced control bytes at either end go as well.
    return TrimBlanks(ReplaceControlBytes(clean));
}

// ---- The partition sections ------------------------------------------------------

std::string PartitionSectionName(uint8_t driveNumber)
{
    return "PARTITIONSONDISK#" + Hex(driveNumber, 2, true);
}

// Turns the records into key lines "I", "T", "S" and "V". Every used entry gets an "I"; extended
// ones get nothing more. "S" and "V" are written only where a file system was recognised.
IniKeyList BuildPartitionKeys(const std::vector<DiskListPartition>& partitions)
{
    IniKeyList keys;
    unsigned number = 0;
    for (const DiskListPartition& partition : partitions) {
        // Skipped before the number is counted up, so numbering has no gaps: types 07, 00, 0B give
        // #00 and #01.
        if (partition.type == 0)
            continue;
        // The "S" keys use lower-case hex and the others upper-case, so partition 10 has both
        // "#0AI" and "#0aS". SetIniKeys compares keys without regard to case, so both spellings
        // match old lines.
        const std::string upper = "#" + Hex(number, 2, true);
        const std::string lower = "#" + Hex(number, 2, false);
        ++number;
        // 64-bit values are written as a low and a high half of eight digits each. The disk
        // signature has 32 bits, so its high half is the constant 0.
        keys.emplace_back(upper + "I",
                          "@Pat:" + Hex(partition.type, 2, true) + "@Akt:" + Hex(partition.bootFlag, 2, false) +
                              "@Sdl:" + Hex(partition.diskSignature, 8, true) + "@Sdh:" + Hex(0, 8, true) +
                              "@Dsl:" + Hex(partition.diskSectors & 0xFFFFFFFFu, 8, true) +
                              "@Dsh:" + Hex(partition.diskSectors >> 32, 8, true) +
                              "@Stl:" + Hex(partition.firstSector & 0xFFFFFFFFu, 8, true) +
                              "@Sth:" + Hex(partition.firstSector >> 32, 8, true) +
                              "@Lel:" + Hex(partition.length & 0xFFFFFFFFu, 8, true) +
                              "@Leh:" + Hex(partition.length >> 32, 8, true));
        if (IsExtendedPartitionType(partition.type))
            continue;
        const std::string description = CleanDescriptionText(partition.description);
        if (!description.empty())
            keys.emplace_back(upper + "T", description);
        if (!partition.recognised)
            continue;
        // An unset letter becomes a blank, which keeps the field one character wide and control
        // bytes out of the line.
        const char letter =
            static_cast<unsigned char>(partition.currentLetter) < 0x20 ? ' ' : partition.currentLetter;
        keys.emplace_back(lower + "S", "@Spl:" + Hex(partition.volumeSerial, 8, true) + "@Sph:" + Hex(0, 8, true) +
                                           "@Dlo:x@Dlc:" + std::string(1, letter));
        std::string label = TrimBlanks(ReplaceControlBytes(partition.label));
        // "NO NAME" is what FAT volumes carry when they have no label. The key is still written,
        // with empty quotes, so an older label does not stay behind.
        if (label == "NO NAME")
            label.clear();
        keys.emplace_back(upper + "V", "\"" + label + "\"");
    }
    return keys;
}

// Matches exactly '#', two hex digits and one of the four kinds: "#1fS" does, "#80x" does not.
// This limits what SetIniKeys may delete, so other keys in the section survive.
bool IsPartitionEntryKey(const std::string& key)
{
    if (key.size() != 4 || key[0] != '#' || !IsHexDigit(key[1]) || !IsHexDigit(key[2]))
        return false;
    const char kind = AsciiUpper(key[3]);
    return kind == 'I' || kind == 'T' || kind == 'S' || kind == 'V';
}

// Works on whole lines and rebuilds the text from the part before the section, the edited body and
// the rest. Comments, unknown keys and other sections thus pass through unchanged, apart from a
// missing line end that has to be added.
std::string SetIniKeys(const std::string& content, const std::string& section, const IniKeyList& keys,
                       bool removeStaleEntryKeys)
{
    std::vector<std::string> lines = SplitLines(content);
    size_t header = lines.size();
    std::string name;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The first section of that name is the one edited; a second one further down is left
        // alone.
        if (SectionNameOf(lines[i], name) && EqualNoCase(name, section)) {
            header = i;
            break;
        }
    }

    // No such section: it is added at the end with all its keys. An unfinished last line is closed
    // first, so that the new header starts a line of its own.
    if (header == lines.size()) {
        std::string result = content;
        if (!result.empty() && result.back() != '\n')
            result += kCrLf;
        result += "[" + section + "]" + kCrLf;
        for (const auto& key : keys)
            result += key.first + "=" + key.second + kCrLf;
        return result;
    }

    // Ends at the next header of any name, or at the end of the file; the name found here is not
    // used.
    size_t end = header + 1;
    while (end < lines.size() && !SectionNameOf(lines[end], name))
        ++end;
    std::vector<std::string> body(lines.begin() + long(header) + 1, lines.begin() + long(end));

    std::string key;
    // When a disk goes from three partitions to two, the old "#02" keys have no counterpart in the
    // new list and are dropped here. Keys that do have one stay for now, so that the loop below
    // can replace them in their old place.
    if (removeStaleEntryKeys) {
        std::vector<std::string> kept;
        for (const std::string& line : body) {
            if (KeyOf(line, key) && IsPartitionEntryKey(key)) {
                const bool wanted = std::any_of(keys.begin(), keys.end(), [&](const auto& entry) {
                    return EqualNoCase(entry.first, key);
                });
                if (!wanted)
                    continue;
            }
            kept.push_back(line);
        }
        body.swap(kept);
    }

    std::vector<std::string> added;
    // A key already present is rewritten where it stands, which keeps the order of the section;
    // the rest are collected in list order and inserted together.
    for (const auto& entry : keys) {
        const std::string line = entry.first + "=" + entry.second + kCrLf;
        bool replaced = false;
        for (std::string& old : body) {
            if (KeyOf(old, key) && EqualNoCase(key, entry.first)) {
                old = line;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            added.push_back(line);
    }
    // New keys go in front of the blank lines that close the section, so the gap before the next
    // header is kept.
    size_t insertAt = body.size();
    while (insertAt > 0 && IsBlankLine(body[insertAt - 1]))
        --insertAt;
    if (insertAt > 0)
        EnsureLineEnd(body[insertAt - 1]);
    body.insert(body.begin() + long(insertAt), added.begin(), added.end());

    // The header can be the last line of the file and lack a line end, and keys may now follow it.
    EnsureLineEnd(lines[header]);
    if (end < lines.size() && !body.empty())
        EnsureLineEnd(body.back());
    std::string result;
    for (size_t i = 0; i <= header; ++i)
        result += lines[i];
    for (const std::string& line : body)
        result += line;
    for (size_t i = end; i < lines.size(); ++i)
        result += lines[i];
    return result;
}

// The label fields of FAT boot sectors are 11 bytes, padded with blanks and without a terminating
// zero, hence the fixed length and the trim. They lie at 0x47 for FAT32 and at 0x2B for the older
// kinds; other file systems give an empty label.
std::string BootSectorLabel(int fs, const uint8_t* bootSector)
{
    size_t offset = 0;
    if (fs == kBootFsFat32)
        offset = 0x47;
    else if (fs == kBootFsFat16 || fs == kBootFsFat)
        offset = 0x2B;
    else
        return std::string();
    const std::string raw(reinterpret_cast<const char*>(bootSector + offset), 11);
    return TrimBlanks(ReplaceControlBytes(raw));
}

// Joins kind, label and size. An unlabelled NTFS volume of 0x80B1CD sectors reads "NTFS 4118 MB";
// with no known file system the type byte stands in, as in "83h".
std::string PartitionDescription(int fs, uint8_t type, const std::string& label, uint64_t length)
{
    std::string text;
    switch (fs) {
    case kBootFsFat32:
        text = "FAT32";
        break;
    case kBootFsFat16:
        text = "FAT16";
        break;
    case kBootFsFat:
        text = "FAT";
        break;
    case kBootFsNtfs:
        text = "NTFS";
        break;
    default:
        text = Hex(type, 2, true) + "h";
        break;
    }
    if (!label.empty())
        text += " " + label;
    // 2,048 sectors of 512 bytes make one megabyte, so the shift by 11 divides by that and drops
    // the remainder.
    text += " " + Decimal(length >> 11) + " MB";
    return text;
}

// Collects whatever records the chain yielded, even if reading it failed, and hands its result
// back. The caller can thus warn about damage and still list what was found. Old contents of the
// output list are cleared.
int BuildPartitionRecords(const PartitionSectorReader& reader, uint64_t totalSectors, uint8_t driveNumber,
                          std::vector<DiskListPartition>& partitions)
{
    partitions.clear();
    CPartitionChain chain;
    const int result = chain.Read(reader, totalSectors);
    uint32_t signature = 0;
    // The signature at offset 0x1B8 is taken from table number 0. If that table is not the first
    // one held, all records get 0.
    if (!chain.Tables().empty() && chain.Tables().front().number == 0)
        signature = LittleEndian32(chain.Tables().front().sector.data() + 0x1B8);

    for (const PartitionChainRecord& record : chain.Records()) {
        if (record.type == 0)
            continue;
        DiskListPartition partition;
        partition.type = record.type;
        partition.bootFlag = record.bootFlag;
        partition.diskSignature = signature;
        partition.diskSectors = totalSectors;
        partition.firstSector = record.firstSector;
        partition.length = record.length;
        if (!record.extended) {
            int fs = kBootFsNone;
            PartitionSector boot{};
            // The reader takes a 32-bit sector number, so a start beyond that range must be
            // refused before the cast: 0x100000000 would turn into sector 0. A start outside the
            // disk or a failed read leaves the partition listed but unrecognised.
            if (record.firstSector < totalSectors && record.firstSector <= 0xFFFFFFFFu &&
                reader(uint32_t(record.firstSector), boot.data()) == 0) {
                uint16_t serialOffset = 0;
                fs = DetectBootSectorFs(&serialOffset, nullptr, boot.data());
                if (fs != kBootFsNone) {
                    partition.recognised = true;
                    // A serial that would reach past the sector is not read, and the field keeps
                    // its default.
                    if (serialOffset + 4u <= boot.size())
                        partition.volumeSerial = LittleEndian32(boot.data() + serialOffset);
                    partition.label = BootSectorLabel(fs, boot.data());
                }
            }
            partition.description = PartitionDescription(fs, record.type, partition.label, record.length);
            if (g_diskListHooks.partitionLetter)
                partition.currentLetter = g_diskListHooks.partitionLetter(driveNumber, record.firstSector);
        }
        // Extended entries are added too, without description, label or letter; BuildPartitionKeys
        // gives them an "I" key alone.
        partitions.push_back(partition);
    }
    return result;
}

// ---- The file --------------------------------------------------------------------

CDiskListFile::~CDiskListFile()
{
    // An object that goes away without a Commit thus removes its temporary file and leaves the old
    // list as it was.
    Discard();
}

// Can be called in any state: -1 and an empty name mean there is nothing to close or delete. Open,
// a failed Commit and the destructor all rely on that.
void CDiskListFile::Discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_temporary.empty()) {
        ::unlink(m_temporary.c_str());
        m_temporary.clear();
    }
    m_open = false;
}

// Loads the old list into memory and creates the temporary file that Commit later renames over it;
// the file at the path is not changed here. Returns 0 or an errno value, and after a failure the
// object is not open.
int CDiskListFile::Open(const std::string& path)
{
    Discard();
    m_path = path;
    m_content.clear();
    // Mode for a list that does not exist yet; an old file's permissions replace it below. Commit
    // has to apply it, because mkostemp creates the temporary readable by its owner alone.
    m_mode = 0644;

    // The old file: never through a symbolic link, and only a plain file (a
    // FIFO must not block the listing).
    platform::CFileDescriptor old(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (old.IsOpen()) {
        struct stat info {};
        if (::fstat(old.Get(), &info) != 0)
            return errno;
        if (!S_ISREG(info.st_mode))
            return S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        if (info.st_size > kMaxDiskListBytes)
            return EFBIG;
        m_content.resize(size_t(info.st_size));
        const ssize_t got = platform::ReadFully(old.Get(), &m_content[0], m_content.size());
        if (got < 0)
            return errno;
        // The file may have become shorter since its size was asked, so the content is cut to what
        // was really read.
        m_content.resize(size_t(got));
        m_mode = unsigned(info.st_mode & 0777);
    } else if (errno != ENOENT) {
        // A missing file is the one accepted failure and leaves the content empty. Others, such as
        // a symbolic link at the path, end the call before a temporary exists.
        return errno;
    }

    // Made in the list's own folder, because rename can replace a file in one step only within a
    // file system.
    std::string pattern = FolderOf(path) + "." + NameOf(path) + ".XXXXXX";
    // Fills in the X characters in place, so the pattern holds the real name afterwards.
    const int fd = ::mkostemp(&pattern[0], O_CLOEXEC);
    if (fd < 0)
        return errno;
    m_fd = fd;
    m_temporary = pattern;
    m_open = true;
    return 0;
}

void CDiskListFile::ReplaceContent(std::string content)
{
    m_content = std::move(content);
}

// The order matters: content, mode and owner are settled on the temporary, which is flushed and
// closed before the rename. Readers thus see either the whole old list or the whole new one. The
// first error is kept, and later steps that depend on success are skipped.
int CDiskListFile::Commit()
{
    if (!m_open)
        return EBADF;
    int result = WriteAll(m_fd, m_content);
    if (result == 0 && ::fchmod(m_fd, mode_t(m_mode)) != 0)
        result = errno;
    if (result == 0)
        platform::HandToDesktopUser(m_fd);
    if (result == 0 && ::fsync(m_fd) != 0)
        result = errno;
    // Closed even after an error, and a failing close counts as a failed write. The descriptor is
    // set to -1 straight after, so Discard does not close it a second time.
    if (::close(m_fd) != 0 && result == 0)
        result = errno;
    m_fd = -1;
    if (result == 0 && ::rename(m_temporary.c_str(), m_path.c_str()) != 0)
        result = errno;
    // Nothing has replaced the old list at this point; only the temporary file has to go.
    if (result != 0) {
        Discard();
        return result;
    }
    // The temporary name no longer belongs to this object, so it is cleared before the destructor
    // could try to delete it.
    m_temporary.clear();
    m_open = false;
    // The rename itself reaches the disk with the folder.
    platform::CFileDescriptor folder(::open(FolderOf(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The result is ignored: the new list is already in place under its name, and a failure here
    // could not be undone.
    if (folder.IsOpen())
        (void)::fsync(folder.Get());
    return 0;
}

void ShowDiskListFileError(const std::string& path, int error)
{
    const uint32_t code = MapErrnoToWinError(error);
    std::string cause = WinErrorText(code);
    if (cause.size() > 100)
        cause.resize(100);
    CMsgString text;
    text.Format(MsgToken(kMsgFileNotFoundCause), path, unsigned(code), cause);
    ShowMessageBox(text.Str(), CatalogueText(kMsgCannotOpenFile), kMbSetForeground);
}

// Reads, edits and rewrites the whole file, so the head, the disk lines and other disks' sections
// are carried along. An empty partition list still leaves the section in place, stripped of its
// old entry keys.
int WritePartitionSection(const std::string& path, uint8_t driveNumber,
                          const std::vector<DiskListPartition>& partitions)
{
    CDiskListFile file;
    const int opened = file.Open(path);
    if (opened != 0)
        return opened;
    file.ReplaceContent(
        SetIniKeys(file.Content(), PartitionSectionName(driveNumber), BuildPartitionKeys(partitions), true));
    return file.Commit();
}

// Returns 1 when the drive is unknown, has no size, no buffer could be had or the list could not
// be written. A damaged chain or a GUID partition table is reported on the screen but still gives
// 0 once the section is written.
int ListDiskPartitions(CHardDisk& disk, uint8_t driveNumber)
{
    // SelectDisk ends the engine for a drive the table does not hold.
    if (g_diskTable.IndexOf(driveNumber) == 0)
        return 1;
    DiskTableEntry* entry = disk.SelectDisk(driveNumber);
    if (entry == nullptr)
        return 1;
    uint64_t total = g_diskTable.TrueSectors(entry);
    if (total == 0)
        total = entry->totalSectors;
    if (total == 0)
        return 1;
    CByteBuffer buffer(512 + BlockRef::kReservedBytes);
    if (buffer.DataOrNull() == nullptr)
        return 1;
    // Follows the reader contract BuildPartitionRecords expects: 0 means the sector was read. All
    // reads share one buffer, so each sector is copied out before the next read overwrites it.
    const PartitionSectorReader reader = [&](uint32_t lba, uint8_t* sector512) {
        if (!ReadOneSector(disk, lba, buffer))
            return 1;
        std::memcpy(sector512, buffer.DataOrNull(), 512);
        return 0;
    };
    std::vector<DiskListPartition> partitions;
    uint8_t sector0[512];
    if (reader(0, sector0) == 0 && IsGptDisk(sector0)) {
        // A GUID partition table: only whole-disk functions work on it, so
        // its partitions are not offered (the section is left empty).
        PrintInfo(g_mainView, MsgToken(kMsgGptPartitionFunctionsRefused), unsigned(driveNumber));
    } else {
        // The partitions found before the damage stay in the list and are written below.
        const int chain = BuildPartitionRecords(reader, total, driveNumber, partitions);
        if (chain != kChainOk)
            PrintError(g_mainView, MsgToken(kMsgPartitionChainDamaged), unsigned(driveNumber), unsigned(chain));
    }
    const std::string path = DiskListPath();
    const int written = WritePartitionSection(path, driveNumber, partitions);
    if (written != 0) {
        ShowDiskListFileError(path, written);
        return 1;
    }
    return 0;
}

// ---- The listing -------------------------------------------------------------------

uint8_t CHardDisk::BuildDiskList(CMarkedStringArray& lines, void* /*unused*/)
{
    SetImage(nullptr);
    Reset();

    CDiskListFile file;
    const std::string path = DiskListPath();
    // Only mode 1 writes the list file. In other modes, or when opening failed, the file stays
    // closed, and the IsOpen tests further down skip it.
    if (g_listMode == 1) {
        g_questionMode = 0;
        const int opened = file.Open(path);
        if (opened != 0)
            ShowDiskListFileError(path, opened);  // the listing goes on without a file
        else
            file.Append(BuildDiskListHead(uint64_t(g_diskListClock(nullptr))));
    }
    // Every end of the listing makes what was written the file.
    const auto finish = [&](uint8_t result) {
        if (file.IsOpen()) {
            const int committed = file.Commit();
            if (committed != 0)
                ShowDiskListFileError(path, committed);
        }
        return result;
    };

    unsigned first = 0;
    unsigned last = kDiskTableUsed;
    // Modes 0 and 1 go through the whole table; from 2 on the mode selects one entry. Mode 5 gives
    // first = 3 and last = 4. An index beyond the table makes the range empty, so no disk is
    // listed.
    if (g_listMode >= 2) {
        first = unsigned(g_listMode) - 2;
        last = std::min<unsigned>(first + 1, kDiskTableUsed);
    }

    // Stays 0 when no target is set, which switches off the check for surplus drives below.
    uint8_t highestTarget = 0;
    for (uint8_t target : g_diskRun.targetDrives) {
        if (target != kNoDrive)
            highestTarget = std::max(highestTarget, target);
    }

    const bool info = (g_diskRun.taskFlags & kTaskInfo) != 0;
    CByteBuffer buffer(512 + BlockRef::kReservedBytes);
    // Counts disks and the image entry, not text lines; it becomes the result of the listing.
    uint8_t count = 0;
    unsigned emptyDisks = 0;
    for (unsigned index = first; index < last; ++index) {
        DiskTableEntry* entry = g_diskTable.EntryAt(index);
        if (entry == nullptr || entry->driveNumber == kFreeEntryDrive)
            continue;
        // A disk of 2^32 sectors or more keeps only the low half in the entry.
        uint64_t total = g_diskTable.TrueSectors(entry);
        if (total == 0)
            total = entry->totalSectors;
        if (total == 0)
            continue;
        const uint8_t drive = entry->driveNumber;
        // The image pseudo-disk has its own line below; its sectors are read
        // only by the function that opens its set.
        if (drive == kImageDrive)
            continue;

        if (InListingOrJobMode())
            PostEngineStatus(std::string(), kDiskListStatusText, 0, 0, 0, 0, 0, kDiskListProgress, 0, 0);
        SelectDisk(drive);
        // A disk that cannot be read is still listed: the null pointer makes the classification
        // show dashes and keep the entry's old flags.
        const bool readable = buffer.DataOrNull() != nullptr && ReadOneSector(*this, 0, buffer);
        const SectorZeroState state =
            ClassifySectorZero(readable ? buffer.DataOrNull() : nullptr, entry->contentFlags);
        // Stored back in the table, so a later classification that cannot read the sector falls
        // back on this state.
        entry->contentFlags = state.contentFlags;

        if (g_diskRun.multiClone) {
            const bool target = std::find(g_diskRun.targetDrives.begin(), g_diskRun.targetDrives.end(),
                                          drive) != g_diskRun.targetDrives.end();
            if (target && (state.contentFlags & kContentMultiCloneBusy) != 0 &&
                (g_diskRun.partLoc & kPartLocQuestionAnswered) == 0) {
                // No is the default: without a person to answer, the run must
                // not go on over disks that hold data.
                const std::string question = CatalogueText(kMsgMultiCloneTargetsNotEmpty);
                const int answer =
                    ShowMessageBox(question, "Info", kMbSetForeground | kMbYesNo | kMbSecondButtonDefault);
                if (answer != kIdYes) {
                    PrintError(g_mainView, "%s", question + "\n");
                    SleepMs(5000);
                    return finish(0);
                }
                g_diskRun.partLoc |= kPartLocQuestionAnswered;
            }
            // The copy range of the job must fit every target.
            if (target && (total < g_diskRun.minSectors ||
                           (g_diskRun.maxSectors != 0 && total > g_diskRun.maxSectors))) {
                // The message takes a 32-bit count, so a larger disk is shown as 4294967295
                // sectors; the comparison above used the full value.
                PrintError(g_mainView, MsgToken(kMsgCopyRangeMismatch),
                           uint32_t(std::min<uint64_t>(total, 0xFFFFFFFFu)), unsigned(drive));
                SleepMs(4000);
                return finish(21);
            }
            // Only physical drives can be targets; the image pseudo-disk and
            // the partner's disks are no extra targets.
            if (highestTarget != 0 && drive >= kFirstPhysicalDrive && drive <= kLastPhysicalDrive &&
                drive > highestTarget) {
                PrintErrorText(g_mainView, kTooManyTargets);
                SleepMs(5000);
                return finish(0);
            }
        }

        if (file.IsOpen())
            file.Append(FormatDiskLines(drive, total, entry->cylinders, entry->heads, entry->sectorsPerTrack,
                                        state));

        // Megabytes come from the shift by 11 and gigabytes from another by 10: 976,773,168
        // sectors give 476,940 MB and 465 GB.
        const uint64_t megabytes = total >> 11;
        CMsgString line;
        line.Format(MsgToken(info ? kMsgDiskLineInfo : kMsgDiskLine), unsigned(drive),
                    uint32_t(megabytes >> 10), unsigned(drive) - kFirstPhysicalDrive,
                    uint32_t(std::min<uint64_t>(megabytes, 0xFFFFFFFFu)),
                    uint32_t(std::min<uint64_t>(total, 0xFFFFFFFFu)));
        // The index of the disk's first line is kept because MarkEntry is given that line, not the
        // ones added after it.
        const size_t firstLine = lines.Add(line.Str());
        CMsgString stateLine;
        if (info)
            stateLine.Format(MsgToken(kMsgDiskStateLineInfo), state.stateText, unsigned(entry->cylinders),
                             unsigned(entry->heads), unsigned(entry->sectorsPerTrack));
        else
            stateLine.Format("  %s", state.stateText);
        std::string continuation = stateLine.Str();
        // The heading byte takes the place of the first character, so "  %s" loses one of its two
        // leading blanks and the text keeps its width.
        ReplaceFirstCharacter(continuation, char(CMarkedStringArray::kHeadingByte));
        lines.Add(continuation);
        // Completes the fixed group of three lines per disk; the image entry below has the same
        // shape.
        lines.Add(std::string());
        ++count;

        if (g_diskRun.partitionExpansion) {
            // Tested for equality, so a disk with partitions that also carries the image-store bit
            // is marked as well.
            if (state.contentFlags != kContentPartitions)
                lines.MarkEntry(uint16_t(firstLine));
            // Flags of 0 or a bare boot signature mean that no partition, backup or marker was
            // recognised, so such a disk counts as an empty target.
            if (state.contentFlags == 0 || state.contentFlags == kContentBootSignature)
                ++emptyDisks;
        }
    }

    // The letters present before the work, without those the job keeps out.
    uint32_t letters = g_diskListHooks.presentLetters ? g_diskListHooks.presentLetters() : 0;
    // Without the hook no letters count as present, so this also gives 0.
    letters &= ~g_diskRun.diskDriveLetters;
    g_diskRun.lettersBefore = letters;
    if (g_diskRun.partitionExpansion && emptyDisks == 0 && g_jobMode == 0 && (g_questionMode & 1) != 0) {
        // Either answer ends the listing with 0; "Yes" additionally starts disk management. In
        // list mode 1 the question mode was set to 0 above, so this is not asked there.
        if (ShowMessageBox(CatalogueText(kMsgNoEmptyTargetDrive), "Info", kMbYesNo) ==
            kIdYes)
            LaunchDiskManagement(false);
        return finish(0);
    }
    if (g_diskListHooks.lettersWithoutMedium)
        g_diskRun.lettersBefore &= ~g_diskListHooks.lettersWithoutMedium();

    // Once the image is the source or the first target, it is not offered a second time.
    const bool imageChosen = g_diskRun.sourceDrive == kImageDrive || g_diskRun.targetDrives[0] == kImageDrive;
    // Quick formatting, a copy mode with the image bit and the backup tasks leave the image entry
    // out too.
    if (g_fat32FormatMode != kFat32QuickFormat && !imageChosen && (g_diskRun.copyMode & kCopyModeImageBit) == 0 &&
        (g_diskRun.taskFlags & (kTaskBackup | kTaskRevBackup)) == 0) {
        CMsgString imageLine;
        imageLine.Format(MsgToken(kMsgImageLine), kImageLineCharacter, g_imageFileName);
        std::string text = imageLine.Str();
        ReplaceFirstCharacter(text, kImageLineLead);
        lines.Add(text);
        text = CatalogueText(kMsgImageLineNote);
        ReplaceFirstCharacter(text, char(CMarkedStringArray::kHeadingByte));
        lines.Add(text);
        lines.Add(std::string());
        ++count;
    }

    // Runs after the lines are built. A result of 1 from the hook replaces the count; any other
    // result lets the listing end as usual.
    if ((g_diskRun.taskFlags & kTaskImageAsDisk) != 0 && g_diskListHooks.openImageSet) {
        if (g_diskListHooks.openImageSet(*this) == 1)
            return finish(1);
    }
    return finish(count);
}
