// The parts of a partition copy that work on sectors and plain values:
//
//  (a) the adjustment of a copied partition's boot sector to its new place
//      and size (FAT12/16, FAT32, NTFS): the size field, the hidden sectors,
//      the geometry and the volume serial, and the copies of the boot sector
//      the file system keeps (FAT32 backup boot sector, NTFS boot sector at
//      the volume's end);
//  (b) new volume serials that differ for every partition of a run;
//  (c) the target's partition tables (MBR and extended chain) of a clone
//      onto a larger disk from the planned layout (g_partSizeTable after
//      PlanPartitionResize), returned as the sectors to write;
//  (d) the checks that protect a copy's target, as functions of plain values
//      that return what to show and whether the run goes on.
//
// Nothing here reads or writes a disk; the run reads the sectors, calls
// these functions and writes what they return. Only AskBootSectorAdjust and
// the Confirm* helpers show boxes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/disk/part_size_table.h"
#include "engine/disk/partition_chain.h"

// ---- (a) boot-sector adjustment ---------------------------------------------

// File systems recognised in a copied boot sector.
constexpr int kCopyFsNone = 0;
constexpr int kCopyFsFat16 = 1;  // "FAT1" at 0x36 (FAT12 and FAT16)
constexpr int kCopyFsFat32 = 2;  // "FAT3" at 0x52
constexpr int kCopyFsNtfs = 3;   // "NTFS" at 3

// Results of the adjustment (0 = the sector was adjusted).
constexpr int kAdjustDone = 0;
constexpr int kAdjustNoFileSystem = 1;  // no known file system: nothing changed
constexpr int kAdjustBadInput = 2;      // null sector, or a start/size that does not fit the fields
constexpr int kAdjustUserBreak = 3;     // AskBootSectorAdjust: the user stopped the copy
constexpr int kAdjustRefused = 4;       // AskBootSectorAdjust: a FAT volume cannot be cut to the new length

// Offsets of the fields the adjustment touches.
constexpr std::size_t kBootSectorsPerTrackOffset = 0x18;  // 16-bit
constexpr std::size_t kBootHeadsOffset = 0x1A;            // 16-bit
constexpr std::size_t kBootHiddenSectorsOffset = 0x1C;    // 32-bit
constexpr std::size_t kBootFatTotal16Offset = 0x13;       // FAT: 16-bit total
constexpr std::size_t kBootFatTotal32Offset = 0x20;       // FAT: 32-bit total
constexpr std::size_t kBootNtfsTotalOffset = 0x28;        // NTFS: 64-bit total (length - 1)
constexpr std::size_t kBootNtfsMirrorOffset = 0x38;       // NTFS: 64-bit cluster of the MFT mirror
constexpr std::size_t kBootFat32BackupOffset = 0x32;      // FAT32: 16-bit sector of the backup
constexpr std::size_t kBootSerialOffsetFat16 = 0x27;
constexpr std::size_t kBootSerialOffsetFat32 = 0x43;
constexpr std::size_t kBootSerialOffsetNtfs = 0x48;

// What a boot sector tells about its file system (plain reads, no change).
struct CopiedBootInfo
{
    int fs = kCopyFsNone;
    std::size_t serialOffset = 0;
    uint32_t serial = 0;
    // The partition length the size field stands for: FAT = the 16-bit total
    // when not 0, else the 32-bit total; NTFS = the 64-bit total + 1.
    uint64_t currentLength = 0;
    // NTFS: the sector of the MFT mirror (cluster x sectors per cluster), 0
    // for FAT.
    uint64_t mftMirrorSector = 0;
    // FAT: the most sectors the FAT tables could address (reserved + FATs +
    // root + clusters the FAT has entries for, within the FAT type's cluster
    // limit); shown to tell how far a volume is from its limit. NTFS: 0.
    uint64_t fatAddressableLength = 0;
    // FAT32: the relative sector of the backup boot sector (0 = none).
    uint32_t fat32BackupSector = 0;
};

// Recognises the file system of the 512-byte `boot` (needs 0x55 0xAA at 510)
// and reads its fields.
CopiedBootInfo ReadCopiedBootInfo(const uint8_t* boot);

// How the copied partition's boot sector is to be adjusted.
struct BootAdjustRequest
{
    // The partition's first sector on the target (absolute): the hidden
    // sectors field. Above 0xFFFFFFFF is refused (kAdjustBadInput).
    uint64_t newStart = 0;
    // The partition's new length in sectors. 0 = keep the size as it is
    // (PRESIZE 0 without an expansion): no shrink check, no FAT extension
    // question, the size field is not touched.
    uint64_t newLength = 0;
    // NTFS: the size field takes newLength even when the MFT mirror then
    // lies outside the volume (the user chose to continue).
    bool shrinkBelowMirror = false;
    // A disk target: sectors per track and heads take the target's values.
    bool setGeometry = false;
    uint16_t heads = 255;
    uint16_t sectorsPerTrack = 63;
    // Write `serial` into the serial field (the NTFS field's low 32 bits).
    bool setSerial = false;
    uint32_t serial = 0;
};

// What the plan of an adjustment found (the questions the run may have to
// ask before anything is written).
struct BootAdjustPlan
{
    CopiedBootInfo info;
    // NTFS: the new length is not above the MFT mirror's sector (shrink
    // refused unless the user continues).
    bool shrinkBelowMirror = false;
    // FAT: the new length is above the current one (a FAT extension).
    bool fatExtension = false;
    // FAT: the new length is below the current one (the volume would lose
    // its end).
    bool fatShrink = false;
    // The minimum partition size in MB the shrink message shows (mirror / 2000).
    uint32_t minimumMb = 0;
};

BootAdjustPlan PlanBootSectorAdjust(const uint8_t* boot, const BootAdjustRequest& request);

// A sector to write, relative to the partition's first sector.
struct PartitionSectorWrite
{
    uint64_t relativeLba = 0;
    PartitionSector sector = {};
};

// Adjusts `boot` (512 bytes, changed in place) by `request` and appends to
// `writes` the sectors to write: the boot sector at 0, for FAT32 also its
// backup (when the backup sector lies inside the reserved area), for NTFS
// also the boot sector copy at the last sector of the volume (the sector
// the size field points at, after the change). Always: the hidden sectors
// field = newStart; geometry and serial when asked. The size field: NTFS
// gets length - 1 in its 64-bit total when newLength is not 0 and the MFT
// mirror stays inside (or request.shrinkBelowMirror is set); a FAT volume
// keeps its size whatever newLength says (its FAT tables and cluster count
// belong to its size; growing or cutting the field alone damages it).
// Returns kAdjust*.
int AdjustCopiedBootSector(uint8_t* boot, const BootAdjustRequest& request,
                           std::vector<PartitionSectorWrite>* writes);

// The run's step with its questions, on the settings of the run:
//  - NTFS new length not above the MFT mirror: message 118 in a Yes/No box
//    with No as default (0x10114) when questions are allowed and
//    questionMode (g_questionMode) is not 0; without the box, or No:
//    kAdjustUserBreak (stop the copy, result code 1), nothing changed. Yes:
//    the size field takes the new length all the same.
//  - FAT extension: message 116 in an OK/Cancel box (there is no conversion
//    to NTFS on this system): OK keeps the current size, Cancel =
//    kAdjustUserBreak. Without questions the size is kept and message 2231
//    says so in the error colour.
//  - FAT shrink: message 2231, kAdjustRefused (nothing changed).
//  - new serial: with questions allowed and `newSerialByte` 0, message 685
//    (Yes/No 0x10004) sets it to 1 on Yes; with bit 0 set the serial field
//    gets NextVolumeSerial().
// `request` is updated (newLength 0 when the size is kept, the serial), then
// AdjustCopiedBootSector does the change. Returns kAdjust*.
int AskBootSectorAdjust(uint8_t* boot, BootAdjustRequest& request, bool questionsAllowed,
                        uint8_t questionMode, uint8_t& newSerialByte,
                        std::vector<PartitionSectorWrite>* writes);

// ---- (b) volume serials -----------------------------------------------------

// A serial from a clock value in nanoseconds and a counter: the two are
// mixed so that clock values a few ms apart and consecutive counters give
// different serials. Plain function (tests).
uint32_t MakeVolumeSerial(uint64_t clockNanoseconds, uint32_t counter);

// The next new serial of this run: the real-time clock in ns with a per-run
// counter; never 0 and never the value given just before, so partitions
// copied one after the other (also within one microsecond) differ.
uint32_t NextVolumeSerial();

// ---- (c) the clone's target tables --------------------------------------------

// Results of BuildCloneTables.
constexpr int kCloneTableOk = 0;
constexpr int kCloneTableNoMbr = 1;          // the source chain holds no MBR sector
constexpr int kCloneTableUnplanned = 2;      // a source entry has no entry in the planned layout
constexpr int kCloneTableOutsideDisk = 3;    // a planned partition ends past the target's end
constexpr int kCloneTableOutsideExtended = 4;  // a logical drive or link leaves its extended partition
constexpr int kCloneTableTooLarge = 5;       // a start or length above 32 bits
constexpr int kCloneTableOverlap = 6;        // two planned partitions overlap

// One sector of the new layout: the MBR (lba 0) or an extended table.
struct CloneTableSector
{
    uint64_t lba = 0;
    PartitionSector sector = {};
};

struct CloneTableResult
{
    int result = kCloneTableOk;
    // The MBR first, then the extended tables in the order of the source
    // chain; empty unless result is kCloneTableOk.
    std::vector<CloneTableSector> sectors;
    // Where each copied partition (non-extended) lands: old absolute start,
    // new absolute start, new length - for the copy of the data and the boot
    // sector adjustment.
    struct Move
    {
        uint64_t oldStart = 0;
        uint64_t newStart = 0;
        uint64_t oldLength = 0;
        uint64_t newLength = 0;
        uint8_t type = 0;
    };
    std::vector<Move> moves;
};

// Builds the target's tables of a clone. `source` is the source disk's chain
// (CPartitionChain::Read; its Tables() keep the sector contents: boot code,
// signature and unused slots are kept); `plan` the planned layout (the
// entries matched to the chain's records by absolute start and type;
// newStart / newSize used, entries without growth stay where they were).
// Every entry gets its new stored start (MBR: absolute; logical drive:
// relative to its table; link: relative to the extended partition), its new
// length and CHS addresses by PartitionEntryRef::SetChsLba with `heads` /
// `sectorsPerTrack` (absolute addresses also for the extended tables).
// Each extended table moves to the new start its link (or, for the first,
// its extended partition) points at. Checked before anything is returned:
// all inside `targetSectors`, every logical drive and link inside its
// extended partition, no overlaps.
CloneTableResult BuildCloneTables(const CPartitionChain& source, const CPartSizeTable& plan,
                                  uint64_t targetSectors, uint8_t heads, uint8_t sectorsPerTrack);

// ---- (d) the checks that protect a target ----------------------------------------

// What a check decided.
constexpr int kCheckGoOn = 0;
constexpr int kCheckRefuse = 1;  // print `text` in the error colour (when not empty), wait waitMs, fail (21)
constexpr int kCheckAsk = 2;     // box `text` captioned `caption` with `boxFlags`; anything but Yes fails

struct CopyCheck
{
    int action = kCheckGoOn;
    std::string text;        // engine text (tokens expanded) to print or to show
    std::string caption;
    uint32_t boxFlags = 0;
    uint32_t waitMs = 0;
    std::string resultText;  // the run's result text on refusal (may be empty)
};

// MINSECS / MAXSECS of a target of a copy onto a physical disk: the total
// must lie in [minSectors, maxSectors] (maxSectors 0 = no upper bound).
// Refused: message 286 with the total and the drive, 4000 ms.
CopyCheck CheckCopyRange(uint64_t targetSectors, uint64_t minSectors, uint64_t maxSectors,
                         uint8_t drive);

// A whole-disk copy onto a target whose disk-table flags report data or
// partitions (0x1C): bit 7 of PARTLOC (0x80, 0x81 ...) lets it go on; else
// without questions the PARTLOC refusal text (4000 ms), with questions the
// box of messages 174/175 captioned 176 (0x10104).
CopyCheck CheckPartitionedTarget(bool wholeDisk, uint16_t contentFlags, uint32_t partLoc,
                                 bool questionsAllowed, uint8_t drive);

// A target whose disk-table flags carry the Tova mark (0x20): the box of
// message 850 captioned message 176, Yes/No (0x10004); anything but Yes fails.
CopyCheck CheckTovaTarget(uint16_t contentFlags);

// The target's backup stamp (`stampText` empty = none) for COPY and BACKUP:
// the box of message 177 with the stamp, OK/Cancel (0x10001); on Cancel the
// run appends `resultText` (message 178) to its result text and fails.
// COMPARE and the other functions go on (the compare takes the stamp's
// extent itself).
CopyCheck CheckBackupStamp(const std::string& stampText, bool copyOrBackup);

// A backup extent or copy limit that does not fit the source or the target:
// result text message 179 with the limit.
CopyCheck CheckRestoreSize(uint64_t copyLimit, uint64_t sourceSectors, uint64_t targetSectors);

// The source is bigger than the target. The totals are the drives' own;
// sourceOffset / targetOffset (of the backup-disk format, else 0) are taken
// off both before they are compared. copyLimit 0 = none. Goes on when the
// source fits, the target total is 0, a copy limit below the target's
// sectors is set, or a selected partition (not the whole disk) is shorter
// than the target. Otherwise `action` is kCheckAsk: the run shows `text`
// (message 180 and the hint: 184 compare alone, 169 BACKUP onto a disk of
// the same size, 185 otherwise, nothing for REVBACKUP) in the key box
// (message 595, the countdown only in unattended runs); any answer but C
// fails with `resultText` (message 186); on C `copiedLength` sectors are
// copied (target total - 1, for BACKUP also minus the target offset).
struct SourceBiggerRequest
{
    uint64_t sourceSectors = 0;
    uint64_t targetSectors = 0;
    uint64_t sourceOffset = 0;
    uint64_t targetOffset = 0;
    uint64_t copyLimit = 0;
    bool wholeDisk = true;
    uint64_t selectedLength = 0;
    bool compareOnly = false;
    bool backup = false;
    bool revBackup = false;
};
struct SourceBiggerCheck : CopyCheck
{
    uint64_t copiedLength = 0;
};
SourceBiggerCheck CheckSourceBigger(const SourceBiggerRequest& request);

// FAT handling 4 (COPY bit 0x20: convert FAT partitions to NTFS after the
// copy) is not available on this system: a job asking for it is refused with
// message 2230 before anything is written. fatChoice is HdJobSettings::fatChoice.
CopyCheck CheckFatConversionRequest(uint8_t fatChoice);
