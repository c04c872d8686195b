/*
 * Adjusts boot sectors, makes volume serials, rebuilds partition tables for a clone and decides
 * whether a copy may go on, all on memory the caller hands in. For a boot sector the path is read,
 * plan, change: ReadCopiedBootInfo finds the fields, PlanBootSectorAdjust compares them with the
 * wanted length, and AdjustCopiedBootSector edits the buffer and queues the sectors to write;
 * AskBootSectorAdjust puts the questions in front of that. BuildCloneTables works on copies of the
 * source's tables and hands out a result only when the whole layout passes. The target checks
 * return a CopyCheck that the caller must act on. The only state kept between calls is the counter
 * and last value in NextVolumeSerial.
 */
#include "engine/imaging/partition_copy.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>

#include "engine/disk/partition_table.h"
#include "engine/shell/message_box.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/text_view.h"

namespace {

// On-disk fields are little-endian and may sit at odd offsets, so the readers and writers here go
// byte by byte; the bytes 0x55 0xAA read as 0xAA55 on any host.
uint16_t Get16(const uint8_t* p, std::size_t offset)
{
    return static_cast<uint16_t>(p[offset] | (p[offset + 1] << 8));
}

uint32_t Get32(const uint8_t* p, std::size_t offset)
{
    // Each byte is widened to uint32_t before the shift, since a top byte of 0x80 or more shifted
    // by 24 as a plain int would run into the sign bit.
    return uint32_t(p[offset]) | (uint32_t(p[offset + 1]) << 8) | (uint32_t(p[offset + 2]) << 16) |
           (uint32_t(p[offset + 3]) << 24);
}

uint64_t Get64(const uint8_t* p, std::size_t offset)
{
    return uint64_t(Get32(p, offset)) | (uint64_t(Get32(p, offset + 4)) << 32);
}

void Put16(uint8_t* p, std::size_t offset, uint16_t value)
{
    p[offset] = static_cast<uint8_t>(value);
    p[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(uint8_t* p, std::size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[offset + std::size_t(i)] = static_cast<uint8_t>(value >> (8 * i));
}

void Put64(uint8_t* p, std::size_t offset, uint64_t value)
{
    Put32(p, offset, static_cast<uint32_t>(value));
    Put32(p, offset + 4, static_cast<uint32_t>(value >> 32));
}

// Compares just the characters of the text, without its terminating zero, so "FAT1" matches both
// "FAT12" and "FAT16".
bool HasText(const uint8_t* p, std::size_t offset, const char* text)
{
    return std::memcmp(p + offset, text, std::strlen(text)) == 0;
}

// The cluster counts at which the FAT type changes (the FAT type of a volume
// is decided by its cluster count alone).
constexpr uint64_t kFat12MaxClusters = 4084;
constexpr uint64_t kFat16MaxClusters = 65524;
constexpr uint64_t kFat32MaxClusters = 0x0FFFFFF4;

// Needs info.fs set beforehand, because FAT32 is told from the smaller types by the signature
// found, not by the cluster count. The count only separates FAT12 from FAT16.
void ReadFatFields(const uint8_t* boot, CopiedBootInfo& info)
{
    const uint16_t total16 = Get16(boot, kBootFatTotal16Offset);
    const uint32_t total32 = Get32(boot, kBootFatTotal32Offset);
    info.currentLength = total16 != 0 ? total16 : total32;
    const uint64_t reserved = Get16(boot, 0x0E);
    const uint64_t fats = boot[0x10];
    // Root entries take 32 bytes each, rounded up to whole sectors: 512 entries are 16384 bytes,
    // so 32 sectors. A count of 0 gives 0 sectors.
    const uint64_t rootSectors = (uint64_t(Get16(boot, 0x11)) * 32 + 511) / 512;
    const uint64_t clusterSize = boot[0x0D];
    uint64_t fatSize = Get16(boot, 0x16);
    // A 16-bit FAT size of 0 means the size is in the 32-bit field instead.
    if (fatSize == 0)
        fatSize = Get32(boot, 0x24);
    // Without these values there is no layout to compute and the division below would be by zero.
    // currentLength is already set at this point; the addressable length and the backup sector
    // stay 0.
    if (clusterSize == 0 || fats == 0 || fatSize == 0)
        return;
    const uint64_t overhead = reserved + fats * fatSize + rootSectors;
    // Guards the unsigned subtraction below, which would wrap to a huge cluster count if the total
    // were smaller than the overhead.
    if (info.currentLength < overhead)
        return;
    const uint64_t clusters = (info.currentLength - overhead) / clusterSize;
    uint64_t entries = 0;
    uint64_t typeLimit = 0;
    if (info.fs == kCopyFsFat32) {
        entries = fatSize * 512 / 4;
        typeLimit = kFat32MaxClusters;
    } else if (clusters <= kFat12MaxClusters) {
        // A FAT12 entry takes one and a half bytes, hence bytes * 2 / 3: 9 sectors hold 4608
        // bytes, or 3072 entries.
        entries = fatSize * 512 * 2 / 3;
        typeLimit = kFat12MaxClusters;
    } else {
        entries = fatSize * 512 / 2;
        typeLimit = kFat16MaxClusters;
    }
    // The first two FAT entries stand for no cluster, so they are taken off, and the ternary keeps
    // a tiny table from wrapping. Example for FAT16 with 250 sectors per FAT, 2 FATs, 1 reserved
    // sector, 32 root sectors and 4 sectors per cluster: 64000 entries leave 63998 clusters, the
    // overhead is 533, and the result is 533 + 63998 * 4 = 256525 sectors.
    const uint64_t addressable = std::min(entries >= 2 ? entries - 2 : 0, typeLimit);
    info.fatAddressableLength = std::max<uint64_t>(overhead + addressable * clusterSize, info.currentLength);
    if (info.fs == kCopyFsFat32) {
        // The backup sector is accepted only inside the reserved area. A value outside it would
        // make the later backup write land in the FATs or the data; 0 and 0xFFFF both count as no
        // backup.
        const uint16_t backup = Get16(boot, kBootFat32BackupOffset);
        if (backup != 0 && backup != 0xFFFF && backup < reserved)
            info.fat32BackupSector = backup;
    }
}

std::string Text(unsigned number)
{
    return CMsgString(MsgToken(number)).Str();
}

}  // namespace

// ---- (a) -----------------------------------------------------------------------

CopiedBootInfo ReadCopiedBootInfo(const uint8_t* boot)
{
    CopiedBootInfo info;
    // The null test must come first, as the rest reads the buffer. A sector size other than 512 is
    // turned away because all the arithmetic here counts in 512-byte sectors.
    if (boot == nullptr || boot[510] != 0x55 || boot[511] != 0xAA || Get16(boot, 0x0B) != 512)
        return info;
    if (HasText(boot, 3, "NTFS")) {
        info.fs = kCopyFsNtfs;
        info.serialOffset = kBootSerialOffsetNtfs;
        const uint64_t total = Get64(boot, kBootNtfsTotalOffset);
        info.currentLength = total + 1;
        // Sectors per cluster; values above 0x80 give the size as a power
        // of two (clusters of 128 KiB and more).
        const uint8_t code = boot[0x0D];
        // Example: code 8 is 8 sectors, while code 0xF8 (248) gives 1 << 8 = 256 sectors, or 128
        // KiB. The cap of 40 keeps the shift within 64 bits for codes just above 0x80, where 256 -
        // code reaches 127.
        const uint64_t clusterSectors = code <= 0x80 ? code : (uint64_t(1) << std::min(256 - code, 40));
        info.mftMirrorSector = Get64(boot, kBootNtfsMirrorOffset) * clusterSectors;
    } else if (HasText(boot, 0x52, "FAT3")) {
        info.fs = kCopyFsFat32;
        info.serialOffset = kBootSerialOffsetFat32;
        ReadFatFields(boot, info);
    } else if (HasText(boot, 0x36, "FAT1")) {
        info.fs = kCopyFsFat16;
        info.serialOffset = kBootSerialOffsetFat16;
        ReadFatFields(boot, info);
    } else {
        // fs is still kCopyFsNone here, which callers take as "leave this sector alone".
        return info;
    }
    // Read last because serialOffset depends on the file system chosen above.
    info.serial = Get32(boot, info.serialOffset);
    return info;
}

// Only reads the sector, so it can be called again after the request has changed. A null or
// unknown sector, or a newLength of 0, returns with all the flags false.
BootAdjustPlan PlanBootSectorAdjust(const uint8_t* boot, const BootAdjustRequest& request)
{
    BootAdjustPlan plan;
    plan.info = ReadCopiedBootInfo(boot);
    if (plan.info.fs == kCopyFsNone || request.newLength == 0)
        return plan;
    // With the mirror at sector 16, a newLength of 17 gives a volume of 16 sectors (0 to 15) and
    // raises the flag, while 18 still holds the mirror. newLength is not 0 here, so the
    // subtraction cannot wrap.
    if (plan.info.fs == kCopyFsNtfs) {
        // The volume ends one sector before the partition does (the boot
        // sector's copy sits there).
        plan.shrinkBelowMirror = request.newLength - 1 <= plan.info.mftMirrorSector;
        plan.minimumMb = static_cast<uint32_t>(std::min<uint64_t>(plan.info.mftMirrorSector / 2000, 0xFFFFFFFFu));
    } else {
        plan.fatExtension = request.newLength > plan.info.currentLength;
        plan.fatShrink = request.newLength < plan.info.currentLength;
    }
    return plan;
}

int AdjustCopiedBootSector(uint8_t* boot, const BootAdjustRequest& request,
                           std::vector<PartitionSectorWrite>* writes)
{
    // Tested before any write into the buffer, so a refused call leaves it as it was. The hidden
    // sectors field has 32 bits and would silently lose the upper part of a larger start.
    if (boot == nullptr || request.newStart > 0xFFFFFFFFu)
        return kAdjustBadInput;
    // The plan is taken before the first edit, so its lengths and offsets describe the sector as
    // it was copied.
    const BootAdjustPlan plan = PlanBootSectorAdjust(boot, request);
    if (plan.info.fs == kCopyFsNone)
        return kAdjustNoFileSystem;

    if (request.setGeometry) {
        Put16(boot, kBootSectorsPerTrackOffset, request.sectorsPerTrack);
        Put16(boot, kBootHeadsOffset, request.heads);
    }
    Put32(boot, kBootHiddenSectorsOffset, static_cast<uint32_t>(request.newStart));

    // The size: only a change the file system can take. An NTFS volume whose
    // MFT mirror would lie outside it and any change of a FAT volume's size
    // (its FAT tables are sized for the clusters it has) keep the size.
    const bool resize = request.newLength != 0 && request.newLength != plan.info.currentLength &&
                        plan.info.fs == kCopyFsNtfs && (!plan.shrinkBelowMirror || request.shrinkBelowMirror);
    if (resize)
        Put64(boot, kBootNtfsTotalOffset, request.newLength - 1);

    // Four bytes are written for each file system; on NTFS the upper half of the longer serial
    // field keeps its source value.
    if (request.setSerial)
        Put32(boot, plan.info.serialOffset, request.serial);

    // Queued after all the edits, so the backup copies carry the same geometry, start, size and
    // serial as the main sector. A null list changes the buffer only.
    if (writes != nullptr) {
        PartitionSectorWrite write;
        std::memcpy(write.sector.data(), boot, write.sector.size());
        write.relativeLba = 0;
        writes->push_back(write);
        if (plan.info.fs == kCopyFsFat32 && plan.info.fat32BackupSector != 0) {
            write.relativeLba = plan.info.fat32BackupSector;
            writes->push_back(write);
        }
        // The total is read back from the edited buffer, so it is right whether or not the size
        // was changed: a newLength of 2048000 stores 2047999, and the copy goes to relative sector
        // 2047999, the last of the partition. If the size was kept, the copy goes where the old
        // total points.
        if (plan.info.fs == kCopyFsNtfs) {
            // The copy of the boot sector behind the volume's last sector.
            write.relativeLba = Get64(boot, kBootNtfsTotalOffset);
            writes->push_back(write);
        }
    }
    return kAdjustDone;
}

// The buffer is not touched until the final call, so each early return leaves the boot sector
// unchanged. The request and newSerialByte are updated along the way and belong to the caller.
int AskBootSectorAdjust(uint8_t* boot, BootAdjustRequest& request, bool questionsAllowed, uint8_t questionMode,
                        uint8_t& newSerialByte, std::vector<PartitionSectorWrite>* writes)
{
    const BootAdjustPlan plan = PlanBootSectorAdjust(boot, request);
    if (plan.info.fs == kCopyFsNone)
        return kAdjustNoFileSystem;
    // Raised for NTFS only, while the two FAT flags below are raised for FAT only, so at most one
    // of the size questions comes up per call.
    if (plan.shrinkBelowMirror) {
        CMsgString text;
        text.Format(MsgToken(kMsgShrinkBelowMirror), plan.minimumMb);
        // Without a person to answer the partition is not cut below its
        // mirror: the volume would not mount any more.
        if (!questionsAllowed || questionMode == 0 || ShowMessageBox(text.Str(), "", 0x10114) != kIdYes)
            return kAdjustUserBreak;
        request.shrinkBelowMirror = true;
    }
    // Only an extension with questions allowed gets a box. A shrink takes the other branch even
    // when questions are allowed and ends in a refusal; an extension without questions prints the
    // message and goes on at the old size.
    if (plan.fatExtension || plan.fatShrink) {
        if (questionsAllowed && plan.fatExtension) {
            const std::string text = Text(kMsgFatExtensionRefused);
            if (ShowMessageBox(text, "", 0x10031) != kIdOk)
                return kAdjustUserBreak;
        } else {
            CMsgString text;
            text.Format(MsgToken(kMsgFatSizeKept), static_cast<uint32_t>(plan.info.currentLength));
            PrintError(g_mainView, "%s", text.Str());
            if (plan.fatShrink)
                return kAdjustRefused;
        }
        request.newLength = 0;
    }
    // Yes is stored in the caller's byte, so a caller that passes the same byte for the next
    // partition is not asked again. No leaves it 0 and the question returns.
    if (questionsAllowed && newSerialByte == 0) {
        if (ShowMessageBox(Text(kMsgNewSerialQuestion), "", 0x10004) == kIdYes)
            newSerialByte = 1;
    }
    // Only bit 0 counts: a byte of 2 suppresses the question and still writes no new serial.
    if ((newSerialByte & 1) != 0) {
        request.setSerial = true;
        request.serial = NextVolumeSerial();
    }
    return AdjustCopiedBootSector(boot, request, writes);
}

// ---- (b) -----------------------------------------------------------------------

uint32_t MakeVolumeSerial(uint64_t clockNanoseconds, uint32_t counter)
{
    // Microseconds in the low bits (they change between partitions copied
    // milliseconds apart), seconds above them, and the counter spread over
    // the whole value by an odd multiplier so that two calls in the same
    // microsecond still differ.
    const uint64_t micros = clockNanoseconds / 1000;
    // Folds the upper half of the microsecond count into the lower. Example: 1000000 ns are 1000
    // microseconds (0x3E8), and with counter 1 the result is 0x3E8 + 0x9E3779B1 = 0x9E377D99.
    uint32_t value = static_cast<uint32_t>(micros) ^ static_cast<uint32_t>(micros >> 32);
    // The product wraps modulo 2^32 on purpose; with an odd multiplier, different counters still
    // give different products.
    value += counter * 0x9E3779B1u;
    return value;
}

uint32_t NextVolumeSerial()
{
    static uint32_t s_counter = 0;
    static uint32_t s_last = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t nanos = uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
    uint32_t serial = MakeVolumeSerial(nanos, ++s_counter);
    // The clock value stays fixed while the counter moves on, so each round gives a different
    // serial. Only two values are barred, so at most two extra rounds are needed.
    while (serial == 0 || serial == s_last)
        serial = MakeVolumeSerial(nanos, ++s_counter);
    s_last = serial;
    return serial;
}

// ---- (c) -----------------------------------------------------------------------

namespace {

// Start and length in absolute target sectors, for data partitions and extended ones alike.
struct PlannedPlace
{
    uint64_t newStart = 0;
    uint64_t newLength = 0;
};

}  // namespace

namespace {

// The work of BuildCloneTables; `out` may be left half built on failure.
int BuildCloneTablesInto(const CPartitionChain& source, const CPartSizeTable& plan, uint64_t targetSectors,
                         uint8_t heads, uint8_t sectorsPerTrack, CloneTableResult& out)
{
    const std::vector<PartitionChainTable>& tables = source.Tables();
    // The first table must be the MBR at sector 0; the slot lookups and the table moves below
    // build on it.
    if (tables.empty() || tables[0].number != 0 || tables[0].lba != 0) {
        return kCloneTableNoMbr;
    }
    const std::vector<PartitionChainRecord>& records = source.Records();

    // Each typed record's planned place, matched by its start and by being
    // an extended entry or not (a link and a logical drive never share a
    // start).
    std::vector<bool> used(plan.Count(), false);
    // Runs parallel to the records by index; the place of an empty record (type 0) stays zero and
    // is skipped in every later pass.
    std::vector<PlannedPlace> places(records.size());
    for (std::size_t r = 0; r < records.size(); ++r) {
        const PartitionChainRecord& record = records[r];
        if (record.type == 0)
            continue;
        bool found = false;
        for (std::size_t i = 0; i < plan.Count(); ++i) {
            const PartSizeEntry& entry = plan.At(i);
            if (used[i] || entry.absoluteStart.Value() != record.firstSector ||
                IsExtendedPartitionType(entry.type) != record.extended)
                continue;
            // Each planned entry serves one record only, so a duplicate record finds no match and
            // the build fails as unplanned.
            used[i] = true;
            found = true;
            places[r].newStart = entry.newStart.Value();
            places[r].newLength = entry.newSize.Value();
            // An entry the planning did not reach keeps its place.
            if (places[r].newStart == 0 && places[r].newLength == 0) {
                places[r].newStart = entry.absoluteStart.Value();
                places[r].newLength = entry.length.Value();
            }
            break;
        }
        if (!found) {
            return kCloneTableUnplanned;
        }
        // Must come before the sum below: with both values within 32 bits, the 64-bit addition
        // cannot overflow.
        if (places[r].newStart > 0xFFFFFFFFu || places[r].newLength > 0xFFFFFFFFu) {
            return kCloneTableTooLarge;
        }
        // The end is exclusive: on a target of 1000 sectors, start 900 with length 100 fits and
        // length 101 does not.
        if (places[r].newLength == 0 || places[r].newStart + places[r].newLength > targetSectors) {
            return kCloneTableOutsideDisk;
        }
    }

    // Where each extended table moves: to the new start of the entry that
    // points at it (the extended partition for the first, a link after).
    std::map<uint32_t, uint64_t> newTableLba;  // old table lba -> new
    // The MBR does not move and no record points at it, so its mapping is entered by hand.
    newTableLba[0] = 0;
    // The extended partition of each MBR slot: its new place.
    std::map<uint8_t, PlannedPlace> extendedOfSlot;
    for (std::size_t r = 0; r < records.size(); ++r) {
        const PartitionChainRecord& record = records[r];
        if (record.type == 0 || !record.extended)
            continue;
        newTableLba[static_cast<uint32_t>(record.firstSector)] = places[r].newStart;
        // Only extended entries of the MBR itself act as containers; links inside the chain are
        // measured against them later through the record's mbrSlot.
        if (record.table == 0)
            extendedOfSlot[record.slot] = places[r];
    }

    // The new sectors: each source table with its entries moved.
    std::map<uint8_t, std::size_t> sectorOfTable;  // table number -> index in out.sectors
    for (const PartitionChainTable& table : tables) {
        // A table that no extended record points at has no new place, so the build stops.
        auto moved = newTableLba.find(table.lba);
        if (moved == newTableLba.end()) {
            return kCloneTableUnplanned;
        }
        CloneTableSector sector;
        sector.lba = moved->second;
        // The whole sector is copied, which keeps the boot code, the signature and the unused
        // slots; only the used entries are rewritten below.
        sector.sector = table.sector;
        // An index is kept rather than a pointer, since a later push_back may move the vector's
        // contents.
        sectorOfTable[table.number] = out.sectors.size();
        out.sectors.push_back(sector);
    }

    // A half-open range of sectors: end is the first sector after it.
    struct Interval
    {
        uint64_t start;
        uint64_t end;
    };
    std::vector<Interval> occupied;
    for (const CloneTableSector& sector : out.sectors) {
        if (sector.lba >= targetSectors) {
            return kCloneTableOutsideDisk;
        }
        // Each extended table claims its own sector, so a partition planned on top of it is
        // reported as an overlap.
        if (sector.lba != 0)
            occupied.push_back({sector.lba, sector.lba + 1});
    }

    for (std::size_t r = 0; r < records.size(); ++r) {
        const PartitionChainRecord& record = records[r];
        if (record.type == 0 || record.slot < 1 || record.slot > kPartitionSlots)
            continue;
        auto where = sectorOfTable.find(record.table);
        if (where == sectorOfTable.end()) {
            return kCloneTableUnplanned;
        }
        CloneTableSector& sector = out.sectors[where->second];
        const PlannedPlace& place = places[r];
        uint64_t stored = place.newStart;
        if (record.table != 0) {
            auto extended = extendedOfSlot.find(record.mbrSlot);
            if (extended == extendedOfSlot.end()) {
                return kCloneTableUnplanned;
            }
            const PlannedPlace& container = extended->second;
            // Example: extended partition at 1000000 and a table at 3000000. A logical drive at
            // 3000063 is stored as 63, relative to its table, while a link to a table at 5000000
            // is stored as 4000000, relative to the extended partition.
            const uint64_t base = record.extended ? container.newStart : sector.lba;
            // A drive or link must also start behind the table that holds it. That keeps the chain
            // running forward and the subtraction below from wrapping.
            if (place.newStart < container.newStart ||
                place.newStart + place.newLength > container.newStart + container.newLength ||
                sector.lba < container.newStart || place.newStart <= sector.lba) {
                return kCloneTableOutsideExtended;
            }
            stored = place.newStart - base;
        }
        auto* entry = reinterpret_cast<PartitionEntry*>(sector.sector.data() + kPartitionTableOffset) +
                      (record.slot - 1);
        PartitionEntryRef view;
        view.Set(entry, heads, sectorsPerTrack);
        // The CHS fields take the absolute start while the 32-bit start field takes the relative
        // one. The casts lose nothing because both values were limited to 32 bits above.
        view.SetChsLba(static_cast<uint32_t>(place.newStart), static_cast<uint32_t>(place.newLength));
        entry->SetFirstSector(static_cast<uint32_t>(stored));
        entry->SetSectorCount(static_cast<uint32_t>(place.newLength));
        // Extended entries are left out: they enclose their logical drives and would always count
        // as overlapping them, and they hold no file system data to move.
        if (!record.extended) {
            occupied.push_back({place.newStart, place.newStart + place.newLength});
            CloneTableResult::Move move;
            move.oldStart = record.firstSector;
            move.newStart = place.newStart;
            move.oldLength = record.length;
            move.newLength = place.newLength;
            move.type = record.type;
            out.moves.push_back(move);
        }
    }

    std::sort(occupied.begin(), occupied.end(),
              [](const Interval& a, const Interval& b) { return a.start < b.start; });
    // After sorting by start, comparing neighbours is enough: if any two ranges overlap, some
    // neighbouring pair does too. Ranges that only touch, such as 63 to 1000 and 1000 to 2000,
    // pass.
    for (std::size_t i = 1; i < occupied.size(); ++i) {
        if (occupied[i].start < occupied[i - 1].end)
            return kCloneTableOverlap;
    }
    return kCloneTableOk;
}

}  // namespace

// Clears a partly built result on failure, so a caller that overlooks the code finds nothing to
// write.
CloneTableResult BuildCloneTables(const CPartitionChain& source, const CPartSizeTable& plan,
                                  uint64_t targetSectors, uint8_t heads, uint8_t sectorsPerTrack)
{
    CloneTableResult out;
    out.result = BuildCloneTablesInto(source, plan, targetSectors, heads, sectorsPerTrack, out);
    if (out.result != kCloneTableOk) {
        out.sectors.clear();
        out.moves.clear();
    }
    return out;
}

// ---- (d) -----------------------------------------------------------------------

CopyCheck CheckCopyRange(uint64_t targetSectors, uint64_t minSectors, uint64_t maxSectors, uint8_t drive)
{
    CopyCheck check;
    // Both bounds are inclusive. With a minimum of 1000 and a maximum of 0, any target of 1000
    // sectors or more passes.
    if (targetSectors >= minSectors && (maxSectors == 0 || targetSectors <= maxSectors))
        return check;
    CMsgString text;
    // The message takes a 32-bit number, so a larger total is shown as 4294967295 instead of being
    // cut to its low bits.
    text.Format(MsgToken(kMsgCopyRangeMismatch), static_cast<uint32_t>(std::min<uint64_t>(targetSectors, 0xFFFFFFFFu)),
                unsigned(drive));
    check.action = kCheckRefuse;
    check.text = text.Str();
    check.waitMs = 4000;
    return check;
}

CopyCheck CheckPartitionedTarget(bool wholeDisk, uint16_t contentFlags, uint32_t partLoc, bool questionsAllowed,
                                 uint8_t drive)
{
    CopyCheck check;
    // Any one of the three bits in 0x1C is enough to stop. A partLoc of 0x80 or 0x81 overrides
    // them, with or without questions allowed.
    if (!wholeDisk || (contentFlags & 0x1C) == 0 || (partLoc & 0x80) != 0)
        return check;
    if (!questionsAllowed) {
        check.action = kCheckRefuse;
        check.text =
            "\n\n Disk copy job canceled,because target drive contains Partitions!\n "
            "Clear MBR beforehand via script, or set PARTLOC bit 7 (0x80) in sript!\n";
        check.waitMs = 4000;
        return check;
    }
    CMsgString warning;
    warning.Format(MsgToken(kMsgTargetHoldsPartitions), unsigned(drive));
    // Inserted literally between the two message parts, so the box shows one continuous text.
    warning += "FreeDriveReady4Backup";
    warning += Text(kMsgTargetHoldsPartitionsEnd);
    check.action = kCheckAsk;
    check.text = warning.Str();
    check.caption = Text(kMsgMixUpDanger);
    check.boxFlags = 0x10104;
    return check;
}

CopyCheck CheckTovaTarget(uint16_t contentFlags)
{
    CopyCheck check;
    if ((contentFlags & 0x20) == 0)
        return check;
    check.action = kCheckAsk;
    check.text = Text(kMsgTovaTargetDanger);
    check.caption = Text(kMsgMixUpDanger);
    check.boxFlags = 0x10004;
    return check;
}

CopyCheck CheckBackupStamp(const std::string& stampText, bool copyOrBackup)
{
    CopyCheck check;
    // An empty stamp means there is no backup to protect.
    if (stampText.empty() || !copyOrBackup)
        return check;
    CMsgString text;
    text.Format(MsgToken(kMsgTargetHoldsBackup), stampText);
    check.action = kCheckAsk;
    check.text = text.Str();
    check.boxFlags = 0x10001;
    check.resultText = Text(kMsgTaskTerminatedByUserNote);
    return check;
}

CopyCheck CheckRestoreSize(uint64_t copyLimit, uint64_t sourceSectors, uint64_t targetSectors)
{
    CopyCheck check;
    // The limit must fit both sides; being equal to either total is still fine.
    if (copyLimit <= sourceSectors && copyLimit <= targetSectors)
        return check;
    CMsgString text;
    text.Format(MsgToken(kMsgRestoreSizeTooBig), static_cast<uint32_t>(std::min<uint64_t>(copyLimit, 0xFFFFFFFFu)));
    check.action = kCheckRefuse;
    // text stays empty, so the reason reaches the caller only through the result text, with no
    // waiting time.
    check.resultText = text.Str();
    return check;
}

SourceBiggerCheck CheckSourceBigger(const SourceBiggerRequest& request)
{
    SourceBiggerCheck check;
    // An offset at or past the total leaves 0 usable sectors; a plain subtraction would wrap and
    // make a tiny disk look huge.
    const uint64_t source =
        request.sourceSectors > request.sourceOffset ? request.sourceSectors - request.sourceOffset : 0;
    const uint64_t target =
        request.targetSectors > request.targetOffset ? request.targetSectors - request.targetOffset : 0;
    // Both limits must be strictly below the usable target. With a source of 2000 and a target of
    // 1000, a copyLimit of 999 goes on, while 1000 still raises the question.
    if (request.targetSectors == 0 || source <= target ||
        (request.copyLimit != 0 && request.copyLimit < target) ||
        (!request.wholeDisk && request.selectedLength < target))
        return check;
    // The target total is not 0 here, so the subtraction is sound. Example for a backup: total
    // 1000 and offset 100 give 999 - 100 = 899 sectors. When the check lets the run go on,
    // copiedLength stays 0 and is no limit to apply.
    check.copiedLength = request.targetSectors - 1;
    if (request.backup)
        check.copiedLength =
            check.copiedLength > request.targetOffset ? check.copiedLength - request.targetOffset : 0;
    // At most one hint follows the warning, and the order decides: comparing wins over backup, and
    // the equal-size hint looks at the raw totals, since there it is the offsets alone that make
    // the source bigger.
    std::string text = Text(kMsgSourceBiggerWarning);
    if (request.compareOnly)
        text += Text(kMsgCompareLimitedToSmaller);
    else if (request.backup && request.sourceSectors == request.targetSectors)
        text += Text(kMsgBackupLastSectorsHint);
    else if (!request.revBackup)
        text += Text(kMsgNotAllSectorsRestored);
    check.action = kCheckAsk;
    check.text = text;
    check.resultText = Text(kMsgSourceBiggerRefused);
    return check;
}

CopyCheck CheckFatConversionRequest(uint8_t fatChoice)
{
    CopyCheck check;
    // Every choice other than 4 passes without a message.
    if (fatChoice != 4)
        return check;
    check.action = kCheckRefuse;
    check.text = Text(kMsgFatConversionUnavailable);
    check.resultText = check.text;
    return check;
}
