// Drive letters and volumes: which letter belongs to which partition (by
// the volume serial), the drive-letter list ZTDRVLTR.LST, the volume checks,
// the GUID-table test of a disk, the refresh after a layout change, and the
// preparation of a drive as a target for image files (label ZANTDRV and the
// folder ZantExt).
//
// Letters come from the one letter map of platform/drive_map (g_driveMap),
// which the front-end computes the same way. Linux mounts what it mounts by
// itself: the engine never defines letters (MapPartitionToLetter gives 2),
// and the volume queries never lock or unmount anything.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/drive_map.h"
#include "platform/drives.h"

// Sector access of a volume or disk: one 512-byte sector at `sector`
// (counted from the volume's or the disk's start); 0 = done.
using VolumeSectorRead = std::function<int(uint64_t sector, uint8_t* buffer512)>;
using VolumeSectorWrite = std::function<int(uint64_t sector, const uint8_t* buffer512)>;

// Sector access over an open drive, shifted by `firstSector` and held to
// `sectors` sectors (0: to the drive's end).
VolumeSectorRead MakeDriveSectorRead(platform::IDriveIo& drive, uint64_t firstSector, uint64_t sectors = 0);
VolumeSectorWrite MakeDriveSectorWrite(platform::IDriveIo& drive, uint64_t firstSector, uint64_t sectors = 0);

// What the volume layer reads and starts; tests replace the parts.
struct DriveLetterHooks
{
    // Where the letter map is read from. An empty work folder is taken from
    // g_programFolder at every scan.
    platform::DriveMapSources mapSources;
    // Runs a program from its argument vector (never a shell) and returns its
    // exit status (-1 when it could not be started); `output` receives what
    // it wrote. Empty: posix_spawn with the output read through a pipe.
    std::function<int(const std::vector<std::string>& argv, std::string& output)> runProgram;
    // The device numbers of the whole disk (and the loop devices over a
    // disk-image file) of disk code 0x80 + n. Empty: from EnumerateDrives,
    // stat and sysfs.
    std::function<std::vector<uint64_t>(uint8_t diskCode)> diskDevices;
    // Waits `ms` milliseconds; empty: SleepMs.
    std::function<void(uint32_t ms)> sleepMs;
    // The folder of the device nodes, ending in '/'.
    std::string devRoot = "/dev/";
    // How long RefreshDiskAfterLayoutChange waits for new device nodes, in
    // steps of 100 ms.
    unsigned nodeWaitSteps = 50;
};

extern DriveLetterHooks g_driveLetterHooks;

// The engine's letter map.
extern platform::CDriveMap g_driveMap;

// Builds g_driveMap anew from g_driveLetterHooks.mapSources (CDriveMap::Scan's
// result).
int RescanDriveMap();

// The pairs {volume serial, drive letter} of the fixed and removable drives,
// and the writer of the drive-letter list.
class CVolumeSerialMap
{
public:
    struct Pair
    {
        uint32_t serial = 0;
        char letter = 0;
    };

    // Once: rescans the letter map and adds every fixed or removable letter
    // C..Z whose boot sector gave a serial. Sets "scanned".
    void ScanLogicalDrives();

    // The letters with `serial`; with `rescan` the pairs are dropped and
    // scanned again. For disk codes 0x80..0x8F a letter counts only when its
    // volume lies on that disk. The first 11 letters found are written into
    // `letters` as "CD:" (each followed by ':', which the next overwrites).
    // Returns the number of matching letters.
    int LettersOfDisk(uint8_t diskCode, bool rescan, uint32_t serial, std::string& letters);

    // Results of WriteDriveLetterEntry.
    static constexpr int kEntryWritten = 0;
    static constexpr int kEntryNoLetter = 1;   // the letter is not in the map
    static constexpr int kEntryNotWritten = 2;  // the list could not be written

    // Writes the letter's entry into ZTDRVLTR.LST of the work folder (key
    // "%8.8lX" = serial, value "\"L|label|fs|device\""); serial, label and
    // device are returned through the outputs that are given. A failed write
    // prints message 749 for the first failure only; every failure is counted.
    int WriteDriveLetterEntry(char letter, uint32_t* serial, std::string* label, std::string* device);

    // Drops the pairs, the scanned mark and the failure count.
    void Reset();

    const std::vector<Pair>& Pairs() const { return m_pairs; }
    bool Scanned() const { return m_scanned; }
    uint16_t FailedWrites() const { return m_failedWrites; }

private:
    std::vector<Pair> m_pairs;
    bool m_scanned = false;
    uint16_t m_failedWrites = 0;
};

extern CVolumeSerialMap g_volumeSerialMap;

// The first letter C..Z that the letter map does not use, '*' when none.
char FindFreeDriveLetter();

// Results of MapPartitionToLetter.
constexpr int kMapMapped = 0;
constexpr int kMapLetterTaken = 2;
constexpr int kMapAlreadyMapped = 3;

// Linux mounts partitions itself, so no letter is ever defined here: 2, and
// nothing changes.
int MapPartitionToLetter(char& letter, uint8_t disk, uint8_t partition);

// Maps partitions 1..15 of disk n to the free letters; the number mapped
// (always 0 here, see MapPartitionToLetter).
int MapPartitionsOfDisk(uint8_t disk);

// Results of CheckVolumeLetter.
constexpr int kVolumeHasSectors = 1;
constexpr int kVolumeUnusable = 2;
constexpr int kVolumeNeedsMount = 4;

// Queries the letter's volume without locking or unmounting it: 1 when its
// device opens and has sectors (BLKGETSIZE64, or the file size), 2 when
// there is no such letter or no usable volume.
int CheckVolumeLetter(char letter);

// The letters C..Z whose volume CheckVolumeLetter (run twice) calls usable;
// each letter is shown at column 78 of the header's top row while it is
// checked.
int CountVolumes();

// The letter's serial (0 when unknown); writes its list entry on the way.
uint32_t GetVolumeSerialOfLetter(char letter);

// Reads (write false) or writes the serial of a volume's boot sector through
// `buffer` (512 bytes). Reading: sector 0 into the buffer; the serial is the
// 32-bit value at the file system's serial offset. Writing: the serial is
// put at that offset of the buffer, which must hold a FAT or NTFS boot
// sector, and the buffer is written to sector 0. 1 = done, 0 = failed (a
// short read, no file system in the sector, a failed write).
int ReadWriteBootSerial(bool writeSerial, const VolumeSectorRead& readSector,
                        const VolumeSectorWrite& writeSector, uint8_t* buffer, uint32_t& serial);

// Kinds of DetectGptDisk.
constexpr int kGptNone = 0;
constexpr int kGptProtective = 1;  // a GUID partition table
constexpr int kGptEfiSystem = 2;   // an MBR entry of type 0xEF (no GUID table)

// True when the disk holds a GUID partition table: a protective MBR entry
// (0xEE) or the header signature "EFI PART" in sector 1; kind 1 then. An MBR
// with an EFI system entry (0xEF) gives kind 2 and false. Such disks allow
// functions on the whole disk only.
bool DetectGptDisk(const VolumeSectorRead& disk, int& kind);

// Checks the letter's volume with "fsck -n <device>" (read only; messages
// 982 and 983 around it). The program's result is shown; it never stops the
// run. Returns 1.
int RunChkdsk(const std::string& letterText);

// Conversion of a FAT volume to NTFS has no Linux tool: message 2130 and
// nothing changes. Returns 1 (not converted).
int RunConvertToNtfs(const std::string& letterText);

// After a disk's partition layout was written: tells the kernel (BLKRRPART,
// or BLKPG partition by partition while a partition is busy), waits (bounded)
// for the partitions' device nodes and rescans the letter map. The layout-
// change state of g_diskRun goes from 1 to 2 once the kernel has the new
// layout, and back to 1 when it could not be told (the end of the run then
// offers a restart). 0 for a drive that is not open, 0xFF when the map holds
// no volume at all, else 1.
int RefreshDiskAfterLayoutChange(uint8_t mode, platform::CDrive* drive, char driveDigit);

// Results of the FAT preparation.
constexpr int kTovaPrepared = 0;
constexpr int kTovaNoFat = 1;          // no FAT file system with 512-byte sectors
constexpr int kTovaIoFailed = 2;       // a sector could not be read or written
constexpr int kTovaNoRoom = 3;         // no free cluster or directory slot
constexpr int kTovaNameTaken = 4;      // "ZantExt" exists and is no folder
constexpr int kTovaDamaged = 5;        // the root folder's chain is damaged

// Writes the label "ZANTDRV" (boot sector, its FAT32 copy, and the root's
// label entry) and the folder "ZantExt" at the root (when it does not exist
// yet) into the FAT12/16/32 file system of a partition, through its sectors;
// the partition must not be mounted. kTova*.
int WriteTovaMarks(const VolumeSectorRead& readSector, const VolumeSectorWrite& writeSector,
                   uint64_t volumeSectors);

// Prepares a new FAT partition as a drive for image files: checks it with
// fsck -n when `devicePath` is given, writes the marks, and shows the box of
// messages 860/857 (`letter` in the text, '?' when it has none) or, on
// failure, ShowLabelError. Non-zero when label and folder were set.
int PrepareTovaDrive(char letter, const std::string& devicePath, const VolumeSectorRead& readSector,
                     const VolumeSectorWrite& writeSector, uint64_t volumeSectors);

// Clears the main view and shows message 863 in a box captioned 862.
void ShowLabelError();
