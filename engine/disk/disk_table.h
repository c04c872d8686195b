// The disk table: what the engine knows of every disk once the drives were
// scanned, one entry per physical drive, the image pseudo-disk and the disks
// of the link partner.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/drives.h"

// Content flags: what sector 0 showed when the disks were listed.
constexpr uint16_t kContentBootSignature = 0x01;  // 55 AA, no partition entry
constexpr uint16_t kContentFreeDrive = 0x02;      // "Zantorium" at offset 16
constexpr uint16_t kContentBackupDisk = 0x04;     // "@BD:" marker
constexpr uint16_t kContentPartitions = 0x08;     // has partitions
constexpr uint16_t kContentMarkerValid = 0x10;    // partition-table marker checks
constexpr uint16_t kContentTova = 0x20;           // "ToVa" in sector 0 (OR-ed)

// Access flags: how the sectors of an entry are reached.
constexpr uint16_t kAccessHandle = 0x0001;        // "INT13_EXT": the open drive
constexpr uint16_t kAccessChs = 0x0002;           // "INT13_STD": always fails
constexpr uint16_t kAccessIdeStd = 0x0004;
constexpr uint16_t kAccessScsiAspi = 0x0008;
constexpr uint16_t kAccessParallel = 0x0010;      // a disk of the link partner
constexpr uint16_t kAccessImageFile = 0x0020;     // the image pseudo-disk
constexpr uint16_t kAccessImageViaLink = 0x0040;  // the partner's image pseudo-disk
constexpr uint16_t kAccessIdeUdma = 0x0100;

constexpr uint8_t kImageDrive = 0xA0;
constexpr uint8_t kFreeEntryDrive = 0xFF;
constexpr unsigned kDiskTableEntries = 20;
constexpr unsigned kDiskTableUsed = 18;       // entry 19 is the dummy
constexpr unsigned kDummyEntryIndex = 19;

#pragma pack(push, 1)
struct DiskTableEntry
{
    uint16_t contentFlags = 0;
    uint16_t sectorShift = 9;
    uint8_t stopped = 0;
    uint8_t present = 0;
    uint16_t cylinders = 0;       // clamped to 0xFFFF
    uint16_t heads = 0;
    uint16_t sectorsPerTrack = 0;
    uint32_t totalSectors = 0;    // low 32 bits (see CDiskTable::TrueSectors)
    uint8_t driveNumber = kFreeEntryDrive;
    uint16_t accessFlags = 0;

    void Reset() { *this = DiskTableEntry(); }
    // Every field but the content flags, the drive number and the access flags.
    void CopyGeometry(const DiskTableEntry& other);
    uint32_t SizeInMB() const { return totalSectors / (0x100000u >> sectorShift); }
};
#pragma pack(pop)
static_assert(sizeof(DiskTableEntry) == 19, "DiskTableEntry is a packed 19-byte record");

// The name of an access type ("INT13_EXT" ...); empty for other values.
const char* AccessTypeName(uint16_t accessFlags);

class CDiskTable
{
public:
    CDiskTable();

    // Scans the drives once: message 906, then ScanDisks. 0 when scanned before.
    unsigned EnsureScanned();
    DiskTableEntry* Entries();
    // The entry of a drive; an unknown drive ends the engine (exit code 20,
    // message 778).
    DiskTableEntry* EntryForDrive(uint8_t driveNumber);
    // The first free entry (drive 0xFF) and its 0-based index; the dummy when
    // all 18 are taken.
    DiskTableEntry* FirstFree(unsigned* index = nullptr);
    // 1-based index among the 18 used entries, 0 when absent.
    unsigned IndexOf(uint8_t driveNumber);
    DiskTableEntry* EntryAt(unsigned index);
    unsigned CountPresent(bool excludeHigh);
    // Number of drives found + 1 (the image pseudo-disk), 0 when the user
    // aborted while waiting for a target.
    unsigned ScanDisks();

    // The size of the drive of an entry in 64 bits (the entry keeps the low
    // half); 0 for entries that are not physical drives.
    uint64_t TrueSectors(const DiskTableEntry* entry) const;
    void SetTrueSectors(const DiskTableEntry* entry, uint64_t sectors);
    // False for a drive of more than 2^32 - 1 sectors: it is listed, and no
    // function may work on it.
    bool IsServable(const DiskTableEntry* entry) const;

    // The drives of this process (ZT_DISKS or /sys/block), read at the scan.
    const platform::DriveEnumeration& Drives() const { return m_drives; }
    // Reads the drives of this process when no scan or Reset did so yet.
    void EnsureDrivesRead();
    // Back to "not scanned" with the given drives (tests; a new disk table).
    void Reset(const platform::DriveEnumeration& drives);
    bool Scanned() const { return m_scanned != 0; }

private:
    unsigned IndexOfEntry(const DiskTableEntry* entry) const;

    uint8_t m_scanned = 0;
    std::array<DiskTableEntry, kDiskTableEntries> m_entries;
    std::array<uint64_t, kDiskTableEntries> m_trueSectors{};
    platform::DriveEnumeration m_drives;
    bool m_drivesGiven = false;
};

extern CDiskTable g_diskTable;

// Opens the drive path of a drive number; tests put a fault injector between
// the opened drive and its users by setting g_driveIoWrapper, which gets the
// opened drive and returns the object to use instead (or null to use it as it
// is).
using DriveIoWrapper = std::function<std::unique_ptr<platform::IDriveIo>(
    uint8_t driveNumber, platform::IDriveIo& opened)>;
extern DriveIoWrapper g_driveIoWrapper;
