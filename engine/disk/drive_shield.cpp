/*
 * Hides a disk's partition table by moving sector 0 into a spare sector and writing a
 * one-partition MBR with a marker in its place, and undoes this later. The spare must hold one
 * repeated 32-bit value, so the marker can keep its old content in four bytes. DriveShieldStep
 * reads sector 0 and picks the direction from the switch, the slot and the marker found there;
 * ApplyDriveShieldStep adds the messages. Both directions touch the disk only through the
 * callbacks of DriveShieldDisk, and write in an order that keeps the real MBR on disk in at least
 * one of the two sectors.
 */
#include "engine/disk/drive_shield.h"

#include <cstring>

#include "engine/disk/partition_id.h"
#include "engine/disk/partition_table.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/text_view.h"

namespace
{

uint32_t LoadLe32(const uint8_t* p)
{
    // The casts come before the shifts: a byte of 0x80 or more, promoted to int, would reach the
    // sign bit when shifted by 24.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreLe32(uint8_t* p, uint32_t value)
{
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = uint8_t(value >> 24);
}

// Inverse of IsUniformSector: rebuilds all 512 bytes of a spare sector from the value kept in the
// marker.
void FillPattern(uint8_t* sector, uint32_t pattern)
{
    for (std::size_t offset = 0; offset < 512; offset += 4)
        StoreLe32(sector + offset, pattern);
}

bool DiskUsable(const DriveShieldDisk& disk)
{
    // Two sectors are the least that can work, sector 0 and one more to park it in.
    return disk.read && disk.write && disk.totalSectors >= 2;
}

// The highest spare sector that the disk has.
uint32_t LastSpareSector(uint64_t totalSectors)
{
    // 0 means that the disk ends before the spare range; sector 0 can't be a spare itself, so the
    // value is free for this.
    if (totalSectors <= kShieldFirstSpareSector)
        return 0;
    const uint64_t last = totalSectors - 1;
    return last < kShieldLastSpareSector ? uint32_t(last) : kShieldLastSpareSector;
}

}  // namespace

// Compares in steps of four bytes, so a repeating 01 02 03 04 passes with pattern 0x04030201, as
// does a sector of zeros. The pattern is written only on success.
bool IsUniformSector(const uint8_t* sector512, uint32_t* pattern)
{
    if (sector512 == nullptr)
        return false;
    const uint32_t first = LoadLe32(sector512);
    for (std::size_t offset = 4; offset < 512; offset += 4) {
        if (LoadLe32(sector512 + offset) != first)
            return false;
    }
    if (pattern != nullptr)
        *pattern = first;
    return true;
}

// The outputs are filled as soon as the marker check passes, even when the result is then false
// for a number out of range. This lets the caller report the refused number. Without a marker they
// stay untouched.
bool ReadShieldMarker(const uint8_t* sector0, uint64_t totalSectors, uint32_t* spareSector,
                      uint32_t* pattern)
{
    if (!CheckMbrMarker(sector0, nullptr))
        return false;
    const uint32_t number = LoadLe32(sector0 + kShieldSectorOffset);
    if (spareSector != nullptr)
        *spareSector = number;
    if (pattern != nullptr)
        *pattern = LoadLe32(sector0 + kShieldPatternOffset);
    // A matching marker alone is not enough: the number must also lie on this disk, or a foreign
    // sector number would be followed. On a disk of 1000 sectors, 999 is the highest that can
    // pass.
    return number >= kShieldFirstSpareSector && number <= kShieldLastSpareSector &&
           uint64_t{number} < totalSectors;
}

void BuildShieldedMbr(uint8_t* sector0, uint64_t totalSectors, uint8_t heads,
                      uint8_t sectorsPerTrack, uint32_t spareSector, uint32_t pattern)
{
    if (heads == 0)
        heads = 255;
    if (sectorsPerTrack == 0)
        sectorsPerTrack = 63;
    CPartitionTable table(heads, sectorsPerTrack);
    table.Load(sector0);
    table.ClearAll();
    table.Select(0);
    PartitionEntryRef& entry = table.View();
    // An entry holds 32 bits; a larger disk is covered as far as it can be.
    const uint64_t rest = totalSectors > 1 ? totalSectors - 1 : 0;
    // The entry starts at sector 1, so 1000 sectors give a length of 999, and anything above
    // 0xFFFFFFFF is cut to that value.
    const uint32_t length = rest > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(rest);
    entry.SetChsLba(1, length);
    entry.SetType(kShieldPartitionType);
    entry.SetBootFlag(0);
    PartitionEntry* raw = entry.Entry();
    raw->startHead = 1;
    raw->startSector = 1;
    raw->startCylinder = 0;
    table.Store();

    StoreLe32(sector0 + kShieldPatternOffset, pattern);
    StoreLe32(sector0 + kShieldSectorOffset, spareSector);
    // The check is computed after pattern and spare number are in the sector, and stored last of
    // the three.
    uint32_t check = 0;
    CheckMbrMarker(sector0, &check);
    StoreLe32(sector0 + kShieldCheckOffset, check);
    sector0[510] = 0x55;
    sector0[511] = 0xAA;
}

int PutDriveShield(const DriveShieldDisk& disk, DriveShieldOutcome* outcome)
{
    if (outcome != nullptr)
        *outcome = DriveShieldOutcome{};
    if (!DiskUsable(disk))
        return kShieldFailed;
    PartitionSector mbr{};
    if (disk.read(0, mbr.data()) != 0)
        return kShieldFailed;
    if (CheckMbrMarker(mbr.data(), nullptr))
        return kShieldReturnNow;  // shielded already: a second shield would lose the real MBR

    PartitionSector spare{};
    uint32_t spareSector = 0;
    uint32_t pattern = 0;
    const uint32_t last = LastSpareSector(disk.totalSectors);
    // Takes the lowest uniform sector in the range. The test for 0 ends the loop if the counter
    // wraps around.
    for (uint32_t lba = kShieldFirstSpareSector; lba <= last && lba != 0; ++lba) {
        // A sector that cannot be read is no place to keep the MBR.
        if (disk.read(lba, spare.data()) != 0)
            continue;
        if (IsUniformSector(spare.data(), &pattern)) {
            spareSector = lba;
            break;
        }
    }
    // Nothing has been written up to here, so the disk is unchanged.
    if (spareSector == 0)
        return kShieldNoSpare;

    // Sector 0 is read again right before it is parked, as it stands now.
    if (disk.read(0, mbr.data()) != 0)
        return kShieldFailed;
    if (disk.write(spareSector, mbr.data()) != 0)
        return kShieldFailed;
    // The parked copy must read back as written before sector 0 changes.
    PartitionSector check{};
    if (disk.read(spareSector, check.data()) != 0 || check != mbr)
        return kShieldFailed;

    BuildShieldedMbr(mbr.data(), disk.totalSectors, disk.heads, disk.sectorsPerTrack, spareSector,
                     pattern);
    // Filled before sector 0 is written, so the caller sees the chosen spare even when that write
    // fails.
    if (outcome != nullptr) {
        outcome->spareSector = spareSector;
        outcome->pattern = pattern;
    }
    if (disk.write(0, mbr.data()) != 0) {
        // Sector 0 is as it was: the parking sector gets its content back,
        // so that the failed attempt leaves the disk unchanged.
        PartitionSector fill{};
        FillPattern(fill.data(), pattern);
        (void)disk.write(spareSector, fill.data());
        return kShieldFailed;
    }
    return kShieldPutOn;
}

int TakeOffDriveShield(const DriveShieldDisk& disk, DriveShieldOutcome* outcome)
{
    if (outcome != nullptr)
        *outcome = DriveShieldOutcome{};
    if (!DiskUsable(disk))
        return kShieldFailed;
    PartitionSector mbr{};
    if (disk.read(0, mbr.data()) != 0)
        return kShieldFailed;
    uint32_t spareSector = 0;
    uint32_t pattern = 0;
    const bool valid = ReadShieldMarker(mbr.data(), disk.totalSectors, &spareSector, &pattern);
    // Reported before the validity test, because the message for a refused marker shows the spare
    // number.
    if (outcome != nullptr) {
        outcome->spareSector = spareSector;
        outcome->pattern = pattern;
    }
    if (!valid)
        return kShieldRefused;

    PartitionSector saved{};
    if (disk.read(spareSector, saved.data()) != 0)
        return kShieldFailed;
    if (disk.write(0, saved.data()) != 0)
        return kShieldFailed;
    // Only once the real MBR is back in place does its parking sector get
    // its former content again.
    PartitionSector fill{};
    FillPattern(fill.data(), pattern);
    // A failure here comes after the real MBR has returned to sector 0; only the spare's old
    // content is missing.
    if (disk.write(spareSector, fill.data()) != 0)
        return kShieldFailed;
    return kShieldTakenOff;
}

// With a switch that is neither off nor one-way, a shielded disk is released only if the slot's
// type is the shield type, and an unshielded one is shielded only at slot 3; slot 2 gives
// kShieldNone. A one-way switch gives kShieldReturnNow when the disk is already in the wanted
// state.
int DriveShieldStep(const DriveShieldDisk& disk, uint8_t shieldSwitch, unsigned slot,
                    uint8_t slotType, DriveShieldOutcome* outcome)
{
    if (outcome != nullptr)
        *outcome = DriveShieldOutcome{};
    if (shieldSwitch == kShieldSwitchOff)
        return kShieldNone;
    if (!DiskUsable(disk))
        return kShieldFailed;
    PartitionSector mbr{};
    if (disk.read(0, mbr.data()) != 0)
        return kShieldFailed;
    if (CheckMbrMarker(mbr.data(), nullptr)) {
        if (shieldSwitch == kShieldSwitchPutOnOnly)
            return kShieldReturnNow;
        if (slotType == kShieldPartitionType)
            return TakeOffDriveShield(disk, outcome);
        return kShieldNone;
    }
    if (shieldSwitch == kShieldSwitchTakeOffOnly)
        return kShieldReturnNow;
    if (slot != 3)
        return kShieldNone;
    return PutDriveShield(disk, outcome);
}

int ApplyDriveShieldStep(const DriveShieldDisk& disk, uint8_t shieldSwitch, unsigned slot,
                         uint8_t slotType, DriveShieldOutcome* outcome)
{
    // Stands in when the caller passes no outcome, since the refusal message needs the spare
    // number.
    DriveShieldOutcome local;
    DriveShieldOutcome& out = outcome != nullptr ? *outcome : local;
    const int result = DriveShieldStep(disk, shieldSwitch, slot, slotType, &out);
    switch (result) {
    case kShieldPutOn:
        PrintOk(g_mainView, MsgToken(kMsgShieldPutOn));
        break;
    case kShieldTakenOff:
        PrintOk(g_mainView, MsgToken(kMsgShieldTakenOff));
        break;
    case kShieldRefused:
        PrintError(g_mainView, MsgToken(kMsgShieldMarkerInvalid), static_cast<uint32_t>(out.spareSector));
        break;
    // The remaining results, kShieldFailed among them, print nothing and are left to the caller.
    default:
        break;
    }
    return result;
}

void EndOnShieldFailure()
{
    ExitProgram(kExitUserAbort, GetMessageTextByNumber(kMsgShieldDiskError));
}

DriveShieldDisk DriveShieldDiskOf(platform::IDriveIo& drive, uint8_t heads, uint8_t sectorsPerTrack)
{
    DriveShieldDisk disk;
    // The callbacks hold a reference to the drive, so it must outlive the returned object and its
    // copies.
    disk.read = [&drive](uint32_t lba, uint8_t* sector) { return drive.ReadSectors(lba, 1, sector); };
    disk.write = [&drive](uint32_t lba, const uint8_t* sector) { return drive.WriteSectors(lba, 1, sector); };
    disk.totalSectors = drive.SectorCount();
    // Zero is allowed for the geometry: BuildShieldedMbr then uses 255 heads and 63 sectors.
    disk.heads = heads;
    disk.sectorsPerTrack = sectorsPerTrack;
    return disk;
}
