// The disk-list file "@DISKLIST.ZT@" in the work folder: how the engine tells
// the front-end which disks exist and what is on them.
//
// The file is an INI-style text file with CR LF line ends, in the engine's
// 8-bit code page (never converted). A disk listing (CHardDisk::BuildDiskList)
// appends a [TIME] block with a fixed comment block and a [DISKLIST] section
// with two lines per disk; a partition listing creates or replaces the keys
// of one "PARTITIONSONDISK#nn" section. The file is never written in place:
// its old content and the new part go to a temporary file in the same folder,
// which is synced and renamed over it, so a reader never sees half a file.
//
// The pure pieces (the head, the disk lines, the sector-0 classification, the
// partition keys, the INI edit) take plain values and are used by the
// listing and by the tests alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/disk/partition_chain.h"

class CHardDisk;

// The name of the file in the work folder (g_programFolder).
constexpr const char kDiskListFileName[] = "@DISKLIST.ZT@";

// The full path: g_programFolder + kDiskListFileName.
std::string DiskListPath();

// The clock of the [TIME] block (seconds since 1970); tests inject their own.
using DiskListClock = std::time_t (*)(std::time_t*);
extern DiskListClock g_diskListClock;

// What the listing needs of layers above the disk layer; each may be empty.
struct DiskListHooks
{
    // The drive letters present before the work (bit 0 = A). Empty: none.
    std::function<uint32_t()> presentLetters;
    // Letters of removable drives without a medium, taken out of the mask
    // afterwards. Empty: none.
    std::function<uint32_t()> lettersWithoutMedium;
    // Opens the image set of a task that reads or writes an image as a disk
    // (and sets the pseudo-disk's total); returns 1 when opening failed.
    // Empty: nothing is opened.
    std::function<uint8_t(CHardDisk& disk)> openImageSet;
    // The current drive letter of the partition of `driveNumber` starting at
    // `firstSector`; ' ' when it has none. Empty: every partition has none.
    std::function<char(uint8_t driveNumber, uint64_t firstSector)> partitionLetter;
};

extern DiskListHooks g_diskListHooks;

// ---------------------------------------------------------------------------
// The head and the disk lines.

// "[TIME]", "T=" with the time in upper-case hex, the 17 comment lines and
// "[DISKLIST]", each line ending in CR LF.
std::string BuildDiskListHead(uint64_t timeValue);

// What sector 0 of a disk showed.
struct SectorZeroState
{
    // The state text (engine text: may hold colour escapes, never a byte
    // below 0x20 that came from the disk).
    std::string stateText;
    uint16_t contentFlags = 0;
    // The first sector of the last MBR entry with a boot flag; 0 when none.
    uint32_t bootStart = 0;
};

// The state text of a disk prepared as an image store.
extern const char kTovaStateText[];

// Classifies sector 0 (512 bytes; null = it could not be read). `oldFlags`
// are the content flags before; they stay when the sector shows nothing
// that sets them. `hasTova` is whether the sector carries the image-store
// marker (HasTovaMarker).
SectorZeroState ClassifySectorZero(const uint8_t* sector, uint16_t oldFlags, bool hasTova);

// The same, asking HasTovaMarker itself.
SectorZeroState ClassifySectorZero(const uint8_t* sector, uint16_t oldFlags);

// The two [DISKLIST] lines of one disk (both ending in CR LF): the size split
// over Sl/Sh, then the state, geometry, boot start and an empty
// identification.
std::string FormatDiskLines(uint8_t driveNumber, uint64_t totalSectors, uint16_t cylinders,
                            uint16_t heads, uint16_t sectorsPerTrack, const SectorZeroState& state);

// ---------------------------------------------------------------------------
// Text from the disk.

// Every byte below 0x20 replaced by a blank.
std::string ReplaceControlBytes(std::string text);
// Colour escapes (0xDA and the byte after it) removed, bytes below 0x20
// replaced by blanks, blanks trimmed at both ends.
std::string CleanDescriptionText(const std::string& text);

// ---------------------------------------------------------------------------
// The partition sections.

// One entry of a disk's partition chain as the partition section lists it.
struct DiskListPartition
{
    uint8_t type = 0;
    uint8_t bootFlag = 0;
    uint32_t diskSignature = 0;
    uint64_t diskSectors = 0;
    uint64_t firstSector = 0;  // absolute
    uint64_t length = 0;
    std::string description;   // file system, label, size (engine text)
    uint32_t volumeSerial = 0;
    std::string label;
    bool recognised = false;   // its boot sector holds a FAT or NTFS file system
    char currentLetter = ' ';  // ' ' = none
};

using IniKeyList = std::vector<std::pair<std::string, std::string>>;

// The section name of a disk: "PARTITIONSONDISK#" + the drive number.
std::string PartitionSectionName(uint8_t driveNumber);

// The keys of one listing, in order. Entries of type 0 are left out and not
// counted; every other entry (extended ones too) gets the next number and
// an I key; non-extended entries a T key when their cleaned description is
// not empty; recognised ones an S and a V key.
IniKeyList BuildPartitionKeys(const std::vector<DiskListPartition>& partitions);

// True for the keys of the partition entries ("#" + two hex digits + one of
// I, T, S, V, in any case).
bool IsPartitionEntryKey(const std::string& key);

// Sets `keys` in the first section named `section` (compared without
// regard to case) of the INI text `content`: a key that stands there is
// replaced in place, a new one goes after the section's last line that is
// not empty. A missing section is added at the end. With
// `removeStaleEntryKeys`, partition entry keys (IsPartitionEntryKey) of the
// section that `keys` does not hold are removed. Lines keep their CR LF;
// comment lines (';') never match a key.
std::string SetIniKeys(const std::string& content, const std::string& section, const IniKeyList& keys,
                       bool removeStaleEntryKeys);

// The label of a boot sector of file system `fs` (kBootFs*): FAT32 at 0x47,
// FAT12/16 at 0x2B, 11 bytes, bytes below 0x20 as blanks, blanks trimmed;
// NTFS and others: empty.
std::string BootSectorLabel(int fs, const uint8_t* bootSector);

// The description of a partition: the file system's name (or the type as
// two hex digits and 'h'), the label when there is one, and the size in MB.
std::string PartitionDescription(int fs, uint8_t type, const std::string& label, uint64_t length);

// Builds the records of one disk: reads its chain through `reader`, then
// each typed, non-extended partition's boot sector to learn its file system,
// serial number and label. The letter comes from g_diskListHooks. Returns
// the chain reader's result (kChain*); the records read before damage are
// kept.
int BuildPartitionRecords(const PartitionSectorReader& reader, uint64_t totalSectors, uint8_t driveNumber,
                          std::vector<DiskListPartition>& partitions);

// ---------------------------------------------------------------------------
// The file.

// The disk-list file being written: the old content is read at Open, new
// parts are appended to a temporary file in the same folder, and Commit
// makes the whole the file by a rename. A file that was not committed is
// left as it was.
class CDiskListFile
{
public:
    CDiskListFile() = default;
    ~CDiskListFile();
    CDiskListFile(const CDiskListFile&) = delete;
    CDiskListFile& operator=(const CDiskListFile&) = delete;

    // Reads the file (when it exists; not through a symbolic link, and only a
    // plain file) and creates the temporary file holding its content.
    // 0, or the errno of what failed.
    int Open(const std::string& path);
    // The old content with `replace` put in its place (a partition section
    // edit); only before the first Append.
    void ReplaceContent(std::string content);
    const std::string& Content() const { return m_content; }
    void Append(const std::string& bytes) { m_content += bytes; }
    // Writes, syncs and renames. 0, or the errno of what failed (the old file
    // then stays as it was).
    int Commit();
    bool IsOpen() const { return m_open; }
    const std::string& Path() const { return m_path; }

private:
    void Discard();

    std::string m_path;
    std::string m_temporary;
    std::string m_content;
    int m_fd = -1;
    bool m_open = false;
    unsigned m_mode = 0644;
};

// The box of a disk-list file that cannot be opened or written: message 245
// (path, cause code, its text up to 100 characters) titled with message 246.
void ShowDiskListFileError(const std::string& path, int error);

// Writes the partition section of one disk into the disk-list file at `path`
// (keys created or replaced, stale entry keys removed). 0, or the errno.
int WritePartitionSection(const std::string& path, uint8_t driveNumber,
                          const std::vector<DiskListPartition>& partitions);

// ---------------------------------------------------------------------------
// The listing: CHardDisk::BuildDiskList (hard_disk.h).
//
// Clears the disk object's image and resets it; in list mode 1 sets the
// question mode to 0 and opens the file (a failure is shown by
// ShowDiskListFileError and the listing goes on without it) and appends the
// head. Then for every disk of the table with a size (list mode n + 2: only
// entry n): posts the listing status in listing or job mode, reads sector 0,
// sets the entry's content flags from ClassifySectorZero (a sector the path
// could not read counts as unreadable even when the path filled it in),
// checks the targets of a multi-clone run, appends the two disk lines in
// list mode 1 and adds the disk's three selection lines. Then notes the
// letters present (g_diskRun.lettersBefore), asks for the disk manager when
// a copy with partition expansion finds no empty disk, adds the image
// lines, and opens the image set of a task that uses an image as a disk.
// Returns the number of choosable lines added (one per disk, one for the
// image line); 0 when a multi-clone check or the disk-manager question ended
// the listing, 21 when a target does not fit the job's copy range, 1 when the
// image set could not be opened. What was appended to the file is kept
// whichever way the listing ends.

// The partition listing of one disk of the table (list mode n + 2): the
// chain read through `disk`, the section written into DiskListPath(); a file
// that cannot be written is shown in the box of ShowDiskListFileError.
// Returns 0 when the section was written, 1 when the disk is not listed or
// the file could not be written.
int ListDiskPartitions(CHardDisk& disk, uint8_t driveNumber);
