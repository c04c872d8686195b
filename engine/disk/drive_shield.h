// The drive shield: a disk whose real MBR is parked in a spare sector near
// the disk's start, while sector 0 holds one partition of type 0xDA over the
// whole disk, so that no system finds the disk's file systems.
//
// Putting it on: among sectors 1..999 (and below the disk's total) the first
// that holds one 32-bit value throughout is chosen; sector 0 is copied there,
// and sector 0 becomes an MBR with the single 0xDA entry (from sector 1 over
// total - 1 sectors, start head 1, start sector 1, cylinder 0) and the
// partition-table marker: 0x1A0 the sector's 32-bit pattern, 0x1A4 the
// sector's number, 0x1A8 the complement of the CRC of those eight bytes.
//
// Taking it off: the number at 0x1A4 must lie in 1..999 and below the disk's
// total (the shield never writes anything else there); the sector it names
// goes back to sector 0, and the sector is then filled with the pattern from
// 0x1A0, so it gets back its former content.
//
// The core works on a sector reader and writer and plain values and shows
// nothing; ApplyDriveShieldStep is the thin wrapper that prints messages
// 756, 757 and the refusal. A failure (kShieldFailed) is ended by the
// caller: exit code 255 with message 766 (EndOnShieldFailure does that).
#pragma once

#include <cstdint>

#include "engine/disk/partition_chain.h"
#include "platform/drives.h"

// The shield switch (job key SHIELD).
constexpr uint8_t kShieldSwitchOff = 0;
constexpr uint8_t kShieldSwitchPutOnOnly = 2;
constexpr uint8_t kShieldSwitchTakeOffOnly = 3;
// Any other non-zero value: put on or take off, whichever applies.

// The partition type of the shield's one entry.
constexpr uint8_t kShieldPartitionType = 0xDA;
// The spare sectors searched and accepted as the MBR's parking place.
constexpr uint32_t kShieldFirstSpareSector = 1;
constexpr uint32_t kShieldLastSpareSector = 999;
// Marker offsets in the shielded MBR.
constexpr unsigned kShieldPatternOffset = 0x1A0;  // 32-bit fill pattern of the spare sector
constexpr unsigned kShieldSectorOffset = 0x1A4;   // number of the spare sector
constexpr unsigned kShieldCheckOffset = 0x1A8;    // complement of the CRC of 0x1A0..0x1A7

// Results of the shield step (what the planner does next).
constexpr int kShieldNone = 0;        // nothing done for this slot; the planner goes on
constexpr int kShieldReturnNow = 1;   // nothing written; the planner returns 0 at once
                                      // (already shielded under SHIELD 2, or not
                                      // shielded under SHIELD 3)
constexpr int kShieldPutOn = 2;       // the shield was written; SHIELD := 0, the planner goes on
constexpr int kShieldTakenOff = 3;    // the shield was removed; SHIELD := 0, the planner returns 0
constexpr int kShieldNoSpare = 4;     // no uniform sector among 1..999: nothing written,
                                      // nothing shown; the planner goes on
constexpr int kShieldRefused = 5;     // the marker names a sector outside 1..999 or the
                                      // disk: nothing written; the planner returns 0
constexpr int kShieldFailed = 6;      // a read of sector 0 or the spare sector, or a
                                      // write, failed: exit 255 with message 766

// The disk the shield works on.
struct DriveShieldDisk
{
    PartitionSectorReader read;    // must be set
    PartitionSectorWriter write;   // must be set
    uint64_t totalSectors = 0;
    uint8_t heads = 255;           // geometry of the CHS addresses (0 -> 255)
    uint8_t sectorsPerTrack = 63;  // (0 -> 63)
};

// The shield disk over an open drive (which must outlive the result).
DriveShieldDisk DriveShieldDiskOf(platform::IDriveIo& drive, uint8_t heads = 255,
                                  uint8_t sectorsPerTrack = 63);

// What a shield step did besides its result.
struct DriveShieldOutcome
{
    uint32_t spareSector = 0;  // the sector that holds (or held) the real MBR; 0 = none
    uint32_t pattern = 0;      // its 32-bit fill pattern
};

// True when the 512 bytes hold one 32-bit value throughout; `pattern`
// (may be absent) receives it.
bool IsUniformSector(const uint8_t* sector512, uint32_t* pattern);

// True when the MBR `sector0` carries a checking marker whose sector number
// is one the shield may have written (1..999 and below `totalSectors`).
// `spareSector` and `pattern` (each may be absent) receive the marker's
// values whenever the marker checks.
bool ReadShieldMarker(const uint8_t* sector0, uint64_t totalSectors, uint32_t* spareSector,
                      uint32_t* pattern);

// Builds the shielded MBR into `sector0` (512 bytes, whose boot code is
// kept): the four entries cleared, entry 0 of type 0xDA from sector 1 over
// totalSectors - 1 sectors (at most 0xFFFFFFFF), start CHS 0/1/1, end CHS
// by the geometry; the marker for `spareSector` and `pattern`; 0x55 0xAA.
void BuildShieldedMbr(uint8_t* sector0, uint64_t totalSectors, uint8_t heads,
                      uint8_t sectorsPerTrack, uint32_t spareSector, uint32_t pattern);

// Puts the shield on: sector 0 read, spare sector searched (sectors that
// cannot be read are passed over), sector 0 copied to it and read back, the
// shielded MBR written. kShieldPutOn, kShieldNoSpare or kShieldFailed (when
// sector 0 could not be written, the spare sector is refilled with its
// pattern). A disk whose marker checks already is not touched
// (kShieldReturnNow).
int PutDriveShield(const DriveShieldDisk& disk, DriveShieldOutcome* outcome = nullptr);

// Takes the shield off: kShieldTakenOff, kShieldRefused (the marker does not
// check or names a sector the shield never uses; nothing written) or
// kShieldFailed. Sector 0 is written before the spare sector is refilled.
int TakeOffDriveShield(const DriveShieldDisk& disk, DriveShieldOutcome* outcome = nullptr);

// The planner's shield step for MBR slot `slot` (0..3) whose type is
// `slotType`, under the switch `shieldSwitch`:
//   switch 0: kShieldNone, nothing read;
//   sector 0 read (failure: kShieldFailed) and its marker tested;
//   marker checks, slot type 0xDA, switch not 2: take off;
//   marker checks, switch 2: kShieldReturnNow;
//   marker checks otherwise: kShieldNone;
//   no marker, switch 3: kShieldReturnNow;
//   no marker, slot 3: put on; other slots: kShieldNone.
int DriveShieldStep(const DriveShieldDisk& disk, uint8_t shieldSwitch, unsigned slot,
                    uint8_t slotType, DriveShieldOutcome* outcome = nullptr);

// True for the results after which the planner returns 0 at once.
inline bool ShieldStepEndsPlanner(int result)
{
    return result == kShieldReturnNow || result == kShieldTakenOff || result == kShieldRefused;
}
// True for the results after which the shield switch becomes 0.
inline bool ShieldStepClearsSwitch(int result)
{
    return result == kShieldPutOn || result == kShieldTakenOff;
}

// DriveShieldStep with its messages: 756 after putting on, 757 after taking
// off, 2190 (with the marker's sector number) for a refusal. Prints nothing
// for a failure: the caller ends the engine with EndOnShieldFailure.
int ApplyDriveShieldStep(const DriveShieldDisk& disk, uint8_t shieldSwitch, unsigned slot,
                         uint8_t slotType, DriveShieldOutcome* outcome = nullptr);

// Ends the engine with exit code 255 and message 766.
[[noreturn]] void EndOnShieldFailure();
