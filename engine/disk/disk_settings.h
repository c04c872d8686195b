// What the disk layer reads of the run it serves: the job's values for the
// disks (filled from the job file or the interactive choice), the target
// list of the disk functions, and the state their steps leave behind.
//
// The disk layer only reads these, except where a comment says otherwise;
// the job file reader and the disk functions own them.
#pragma once

#include <array>
#include <cstdint>

constexpr unsigned kTargetListSlots = 16;
constexpr uint8_t kNoDrive = 0xFF;

// Task flags of the job ([HDTASKFLAGS]).
constexpr uint16_t kTaskInfo = 0x0001;
constexpr uint16_t kTaskCopy = 0x0002;
constexpr uint16_t kTaskCompare = 0x0004;
constexpr uint16_t kTaskErase = 0x0008;
constexpr uint16_t kTaskBackup = 0x0010;
constexpr uint16_t kTaskRevBackup = 0x0020;

struct DiskRunSettings
{
    // The job's task flags (kTask...).
    uint16_t taskFlags = 0;
    // COPY value of the job: 1 copy, 2 turbo, 3 new layout, 4 copy with
    // partition expansion (clone); bits 0x30 FAT conversion, 0xC0 FAT gaps.
    uint8_t copyMode = 0;
    // PARTLOC of the first target section; bit 0x80 = the multi-clone
    // "targets must be empty" question was answered (BuildDiskList sets it).
    uint32_t partLoc = 0;
    // MINSECS / MAXSECS of the first target section (0 = no limit).
    uint32_t minSectors = 0;
    uint32_t maxSectors = 0;
    // PRESIZE of the job (a resize was asked for).
    uint32_t preSize = 0;
    // DISKDRVL: drive letters (bit 0 = A) the job keeps out of the letter mask.
    uint32_t diskDriveLetters = 0;
    // DISCONN: switch the targets of a multi-clone run off afterwards.
    uint8_t disconnect = 0;
    // The source drive of the run (kNoDrive: none chosen).
    uint8_t sourceDrive = kNoDrive;
    // A run that writes the same data to several targets at once.
    bool multiClone = false;
    // Copy with partition expansion (the expand mode of the list box is 2).
    bool partitionExpansion = false;
    // Scan-only mode of the image set: sector writes to anything but the
    // image pseudo-disk are skipped.
    bool scanOnly = false;
    // The disk functions wrote a target in this run.
    bool targetWritten = false;
    // The layout-change state of the volume layer (0 = nothing changed,
    // 3 = do not refresh the layout).
    uint8_t layoutChangeState = 0;
    bool powerOffRequested = false;
    // Letters present before the work began (bit 0 = A), noted by the disk
    // listing.
    uint32_t lettersBefore = 0;
    // The targets of the run: drive numbers, kNoDrive = empty.
    std::array<uint8_t, kTargetListSlots> targetDrives;

    DiskRunSettings() { targetDrives.fill(kNoDrive); }
};

extern DiskRunSettings g_diskRun;

// Clears everything back to the start values (a new pass; tests).
void ResetDiskRunSettings();
