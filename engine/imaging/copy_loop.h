// The copy and compare loop: one pass of a disk function moves the selected
// sector range from the source disk object (g_sourceDisk) to every target
// (g_targetDisk, switched per target), block by block, or compares the two.
// The image pseudo-disk 0xA0 is just another drive here.
//
// Per block the loop decides whether the block is read at all (cluster scan),
// where it goes on the target (partition moves and expansion, the backup-disk
// offset, the partition-image offset), scrambles or descrambles it, writes it
// to each target or compares it, shows the progress and reacts to the abort
// key. What later work supplies (the boot-sector adjustment of a first block,
// the planned layout, the volume bitmaps, the finish of an image set) comes
// through CopyLoopHooks; an empty hook means the plain behaviour, never a
// pretended one.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/disk/disk_settings.h"

class CFrameBox;

// Pass kinds.
constexpr uint8_t kPassCopy = 2;
constexpr uint8_t kPassCompare = 4;

// Scramble modes.
constexpr uint8_t kScrambleNone = 0;
constexpr uint8_t kScrambleDescramble = 1;  // after reading (restore from a backup disk)
constexpr uint8_t kScrambleScramble = 2;    // after reading (backup onto a backup disk)

// Sector tags of the loop's requests.
constexpr uint8_t kTagLoopWrite = 9;
constexpr uint8_t kTagLoopRead = 8;
constexpr uint8_t kTagLoopCompareRead = 0x0A;

// The first dword of the buffer of an end mark.
constexpr uint32_t kEndMarkDword = 0x11111111u;
// The result code that stops a compare at its second difference in the
// log level 0x10; turned back into 0 at the end of the pass.
constexpr uint32_t kCompareStopCode = 0x71;
// Box flags of the first compare difference (Yes / No).
constexpr uint32_t kCompareBoxFlags = 0x10004;
// The log level bit that stops a compare at its second difference.
constexpr uint32_t kLogLevelCompareStop = 0x10;
// The fill pattern of an image that has not got one yet.
constexpr uint32_t kUnsetFillPattern = 0xE7E7E7E7u;

// A partition of the planned layout (expansion): where it starts on the
// source and on the target, and where the next planned partition starts on
// the source (0: none; a block is cut so that it ends there).
struct PlannedPartition
{
    uint32_t sourceStart = 0;
    uint32_t targetStart = 0;
    uint32_t nextSourceStart = 0;
};

// A volume the cluster scan reads the bitmap of: its sectors on the source
// and its free runs in order (absolute source sectors). `nextFreeRun`
// returns false when no free run is left.
struct ScanVolume
{
    uint32_t firstSector = 0;
    uint32_t sectors = 0;
    std::function<bool(uint64_t& start, uint64_t& length)> nextFreeRun;
};

// A piece of a block read: `sectors` sectors from sector `offset` of the
// block go to `targetSector`; `partitionBegins` when the piece begins a
// partition (its boot sector is adjusted first).
struct BlockPiece
{
    uint32_t offset = 0;
    uint32_t sectors = 0;
    uint64_t targetSector = 0;
    bool partitionBegins = false;
};

struct CopyLoopHooks
{
    // The boot-sector adjustment of the first block of a partition copy and
    // of a block that begins a planned partition: `block` holds `sectors`
    // sectors bound for `targetSector`. 0 = go on; kResultUserBreak = the
    // user refused a shrink (the loop stops and restoreSectorZero runs at
    // the end); any other value ends the pass with it. Empty: the block is
    // written as read.
    std::function<uint32_t(uint8_t* block, uint16_t sectors, uint32_t targetSector, bool partitionStart)>
        adjustBootSector;
    // A copy spread over several places of the target whose source gives
    // its blocks only whole and in order (a clone from an image set): the
    // pieces of the block read at `position` (`sectors` sectors) and where
    // each goes; the sectors in no piece are not written. Empty: each block
    // goes whole to one place.
    std::function<void(uint64_t position, uint32_t sectors, std::vector<BlockPiece>& pieces)> splitBlock;
    // Writes the target's own sector 0 back after a refused shrink.
    std::function<void()> restoreSectorZero;
    // The planned partition that holds the source sector; false = none.
    // Required when the expand mode is not 0.
    std::function<bool(uint32_t sector, PlannedPartition& partition)> findPlannedPartition;
    // The locked volume that holds the source sector (the cluster scan);
    // false = none, and the rest of the pass goes sector by sector. Empty:
    // every block is read.
    std::function<bool(uint32_t sector, ScanVolume& volume)> findScanVolume;
    // Fills the 512 bytes of the prepared sector that the first block of a
    // partition copy carries in its first sector; false = none.
    std::function<bool(uint8_t* sector)> preparedSectorZero;
    // Finishes the image target at the end of a copy pass (the image set's
    // finish): 0 = done. Empty: the image object of the target disk is
    // finished by itself.
    std::function<uint8_t()> finishImageTarget;
    // A new fill pattern for the target image (a skipped block while it has
    // none). Empty: one is made from the clock.
    std::function<uint32_t()> newFillPattern;
    // The sector request 170 with the final position - 1 to a target
    // through the cable; 0 = sent. Empty: nothing is sent.
    std::function<int(uint32_t lastSector)> finishCableTarget;
};

struct CopyPassSetup
{
    uint8_t passKind = kPassCopy;
    // The range of source sectors (before the source offset).
    uint32_t rangeStart = 0;
    uint32_t rangeLength = 0;
    // Forensic sector mode (the partition-analysis switch off): the start
    // sector in the range is asked ("Enter startsector"); this is the value
    // offered, and the one taken when no question may be asked.
    uint32_t forensicStart = 0;
    // Sectors per block (0: the transfer limit of the copy buffers). Never
    // more than the copy buffers carry.
    uint16_t blockSectors = 0;
    // Sectors added to the source position (4 when restoring from a backup
    // disk).
    uint32_t sourceOffset = 0;
    // Added to the position as a 32-bit sector number (4 for a backup onto
    // a backup disk; planned start - extent start for a moved partition,
    // negative values wrap).
    uint32_t targetOffset = 0;
    // Subtracted from the position when a partition goes into an image.
    uint32_t imageOffset = 0;
    uint8_t scrambleMode = kScrambleNone;
    // Read only the used clusters of the locked volumes.
    bool clusterScan = false;
    // The fill pattern of the image (the target's, or the source's).
    uint32_t fillPattern = kUnsetFillPattern;
    // Expand mode (0: none): the planned layout decides the target position.
    uint8_t expandMode = 0;
    // A partition range (not the whole disk) is copied.
    bool partitionRange = false;
    // The whole disk is copied onto a disk: the partition area of its first
    // block is zeroed (the table is written after the copy).
    bool wholeDiskToDisk = false;
    // The partition-analysis switch (off: the forensic sector mode).
    bool partitionAnalysis = true;
    uint8_t sourceDrive = kNoDrive;
    // The targets in order; kNoDrive ends the list.
    std::array<uint8_t, kTargetListSlots> targets{};
    // The pass title's word ("Copy", "Create", "Backup", "Restore(...)").
    std::string titleWord;
    // The progress box (may be null: nothing drawn, the status still posted).
    CFrameBox* box = nullptr;
    CopyLoopHooks hooks;

    CopyPassSetup() { targets.fill(kNoDrive); }
};

struct CopyPassOutcome
{
    uint32_t resultCode = 0;
    // Differences counted by a compare (one per differing block) and the
    // sector of the last one.
    uint32_t differences = 0;
    uint32_t lastDifferentSector = 0;
    // Sectors not handled: free clusters, holes of an image source, blocks
    // jumped over after read errors.
    uint32_t skippedSectors = 0;
    // The user pressed the abort key: no further pass runs.
    bool aborted = false;
    // The start sector taken in the forensic sector mode.
    uint32_t startSector = 0;
    // Sectors of the source the sector path could not read (filled) and
    // write requests that failed, during this pass.
    uint32_t unreadableSectors = 0;
    uint32_t failedWrites = 0;
};

// The number of whole blocks of a range and the sectors of the shorter last
// one (0: none).
struct CopyBlockPlan
{
    uint32_t blocks = 0;
    uint32_t remainder = 0;
};
CopyBlockPlan PlanCopyBlocks(uint32_t rangeLength, uint16_t blockSectors);

// The target sector of a range position: position - image offset when an
// image offset is set; else (position + target offset) as a 32-bit sector
// number; else the position.
uint64_t CopyTargetSector(uint64_t position, uint32_t targetOffset, uint32_t imageOffset);

// What a compare of two blocks found: the offset of the first differing
// byte that counts and the differing bytes of the block. A dword at
// byte 0x28 of a sector that begins with "FILE" (a file record, whose
// update sequence number changes) is passed over alone; the rest of the
// block is still compared.
struct BlockDifference
{
    bool found = false;
    uint32_t offset = 0;
    uint32_t differingBytes = 0;
};
BlockDifference CompareCopyBlocks(const uint8_t* source, const uint8_t* target, uint32_t bytes);

// One pass; the result code (also in the outcome): 0 success, 1 aborted or
// refused or sectors the disks did not give or take, 2 the user stopped the
// compare at a difference, 7 the image could not be finished, any other a
// transfer's failure.
uint32_t RunCopyPass(const CopyPassSetup& setup, CopyPassOutcome& outcome);
