// What the partition list shows of a partition's boot sector: its file
// system, the volume serial's offset, the label, the cluster size and the
// first data sector of a FAT volume; and the drive letter of a partition
// whose serial more than one letter of its disk carries.
//
// The core (AnalysePartitionBootSector) takes the partition type and the
// boot sector's bytes and returns a struct; ReadPartitionBootInfo adds the
// type correction of placement mode with its message and pause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Serial offsets that a partition type leads the planner to expect.
constexpr uint16_t kSerialOffsetFat16 = 0x27;  // FAT12/16 types
constexpr uint16_t kSerialOffsetFat32 = 0x43;  // FAT32 types
constexpr uint16_t kSerialOffsetNtfs = 0x48;   // NTFS/HPFS and dynamic types

// The label shown for an NTFS volume, whose label is not in its boot sector.
constexpr const char kNtfsLabelText[] = "-Key F7!-";
constexpr std::size_t kBootLabelLength = 11;

// The serial offset a partition of `type` is expected to have: 0x27, 0x43,
// 0x48, or 0 for types with no boot sector of interest (0, 0x05, 0x0F and
// every other type).
uint16_t ExpectedSerialOffset(uint8_t type);

// The type that a file system found in the boot sector (kBootFs*) makes of
// a partition: FAT32 -> 0x0B, FAT16 and FAT -> 0x06, NTFS -> 0x07; 0 for
// kBootFsNone.
uint8_t CorrectedPartitionType(int bootFs);

struct PartitionBootInfo
{
    // kBootFs* of DetectBootSectorFs; kBootFsNone when the sector has no
    // 0x55 0xAA at 510, begins with 0xDA, or names no known file system.
    int fs = 0;
    uint16_t serialOffset = 0;      // of the file system found (0 when none)
    uint16_t expectedOffset = 0;    // by the partition type
    uint32_t serial = 0;            // the 32-bit value at serialOffset
    // The 11 bytes after the serial (FAT), or "-Key F7!-" padded with blanks
    // to 11 characters (NTFS); empty when no file system was found.
    std::string label;
    uint8_t clusterSize = 0;        // byte 13: sectors per cluster
    // FAT with 512 bytes per sector: reserved sectors + FATs x sectors per
    // FAT (FAT32: 32-bit size at 36; FAT12/16: 16-bit size at 22) + for
    // FAT12/16 the root folder's sectors (entries x 32 / 512, rounded up);
    // -1 otherwise (other sector sizes, NTFS, no file system).
    int64_t firstDataSector = -1;
    // True when the type expects a serial offset (a FAT, NTFS or dynamic
    // type) and the file system found has another one.
    bool typeMismatch = false;
    uint8_t correctedType = 0;      // CorrectedPartitionType(fs) when typeMismatch
};

// The plain-value core: examines the 512-byte `bootSector` of a partition
// of `type`. Shows nothing, changes nothing.
PartitionBootInfo AnalysePartitionBootSector(uint8_t type, const uint8_t* bootSector);

// The planner's step: AnalysePartitionBootSector, then, when the type does
// not match the file system and `mode` is 2 or more (placement), `type` is
// corrected and message 2191 names "FAT12/16/32" or "NTFS" with the old and
// new type, followed by a pause of 5000 ms (pauseMs; tests pass 0). Returns
// the file-system result (kBootFs*); the outputs may each be absent.
int ReadPartitionBootInfo(uint8_t mode, uint8_t& type, const uint8_t* bootSector,
                          uint16_t* serialOffset, std::string* label, uint8_t* clusterSize,
                          int64_t* firstDataSector, uint32_t pauseMs = 5000);

// The family name shown by the type correction: "NTFS" for kBootFsNtfs,
// "FAT12/16/32" for the FAT results, "" otherwise.
const char* BootFsFamilyName(int bootFs);

// A volume of the letter map, as far as the letter choice needs it.
struct VolumeLetterCandidate
{
    char letter = 0;
    uint32_t serial = 0;
    bool serialKnown = false;
    bool onDisk = false;             // the volume lies on the disk in question
    uint64_t firstSector = 0;        // its start on that disk (sysfs "start")
    bool firstSectorKnown = false;
};

// The plain-value core of the letter choice: among the candidates on the
// disk, the one whose start is `partitionFirstSector` (and whose serial, when
// known, is `serial`); else, among those whose start is unknown, the only one
// with `serial` (none when several share it). 0 when nothing fits.
char ChooseLetterForPartition(const VolumeLetterCandidate* candidates, std::size_t count,
                              uint32_t serial, uint64_t partitionFirstSector);

// The drive letter of the partition starting at `partitionFirstSector` of
// disk `diskCode` (0x80 + n) whose boot sector is `bootSector` (serial at
// `serialOffset`). Nothing is written to the disk: the letter comes from the
// partition's device in the letter map (g_driveMap; its sysfs tells each
// volume's disk and start). Disk codes outside 0x80..0x8F get no letter,
// since only for those does the map know which volumes lie on the disk.
// Returns 1 and sets `letter` when found, else 0 with `letter` 0.
int FindLetterByTemporarySerial(uint8_t diskCode, uint64_t partitionFirstSector,
                                const uint8_t* bootSector, uint16_t serialOffset, char& letter);
