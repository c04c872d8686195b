// A disk's whole partition layout: the four entries of the MBR, then the
// chain of extended boot records behind each extended partition.
//
// The reader is given a sector reader and the disk's size, so it works on
// any disk the caller can reach. It guards against damaged chains: a table
// that links to itself, a loop over several tables, a table sector outside
// the disk and more records than the engine keeps each end the walk of that
// chain with their own result, without reading outside the disk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/disk/partition_id.h"
#include "engine/disk/partition_table.h"

// Reads one 512-byte sector; 0 = done.
using PartitionSectorReader = std::function<int(uint32_t lba, uint8_t* sector512)>;
// Writes one 512-byte sector; 0 = done.
using PartitionSectorWriter = std::function<int(uint32_t lba, const uint8_t* sector512)>;

// Results of CPartitionChain::Read (the first damage found wins).
constexpr int kChainOk = 0;
constexpr int kChainReadFailed = 1;      // a table sector could not be read
constexpr int kChainSelfLink = 2;        // a table links to itself
constexpr int kChainLoop = 3;            // a table links to one read before
constexpr int kChainOutsideDisk = 4;     // a table sector lies outside the disk
constexpr int kChainTooManyRecords = 5;  // the walk stopped at kMaxChainRecords
constexpr int kChainNoSignature = 6;     // an extended table without 0x55 0xAA

// Records kept for one disk: the four MBR slots and the typed entries of the
// extended tables.
constexpr std::size_t kMaxChainRecords = 29;

// Results of WritePartitionTable.
constexpr int kTableWriteOk = 0;
constexpr int kTableWriteNoSector = 1;  // the table was never loaded
constexpr int kTableWriteFailed = 2;    // the sector writer failed

using PartitionSector = std::array<uint8_t, 512>;

// The partition types that open an extended table.
bool IsExtendedPartitionType(uint8_t type);

// True when the 512-byte MBR carries the boot signature and a protective
// entry of type 0xEE: the disk is partitioned by a GUID table, and only
// functions on the whole disk are allowed on it.
bool IsGptDisk(const uint8_t* sector0);

struct PartitionChainRecord
{
    uint8_t slot = 0;      // 1-4 within its table
    uint8_t table = 0;     // 0 = the MBR, n = the n-th extended table read
    // The MBR slot (1-4) of the extended partition whose chain holds the
    // record; for an MBR entry its own slot.
    uint8_t mbrSlot = 0;
    PartitionEntry raw = {};  // the 16 bytes as they stand
    uint8_t type = 0;
    uint8_t bootFlag = 0;
    uint64_t firstSector = 0;  // absolute
    uint32_t length = 0;
    // An extended partition (MBR) or the link to the next table (extended
    // table): type 0x05 or 0x0F.
    bool extended = false;
    uint32_t tableLba = 0;  // the sector of the table the entry was read from

    // The identifier by which the engine names the partition: the slot for
    // the MBR, the MBR slot of the extended partition for its chain.
    PartitionId Id() const;
};

// A table sector as it was read.
struct PartitionChainTable
{
    uint32_t lba = 0;
    uint8_t number = 0;  // 0 = the MBR, n = the n-th extended table read
    PartitionSector sector = {};
};

class CPartitionChain
{
public:
    // Walks the disk of `totalSectors` sectors: the MBR first (its four
    // slots are always recorded, empty ones and those of a sector without the
    // boot signature as zeros), then for each extended MBR entry in slot
    // order its chain, depth first: every entry of an extended table that has
    // a type is recorded. A logical drive starts at its table's sector plus
    // its stored start; a link points to the extended partition's start plus
    // its stored start. Returns kChainOk or the first damage met (kChain*);
    // what was read before the damage stays available.
    int Read(const PartitionSectorReader& reader, uint64_t totalSectors);

    int Result() const { return m_result; }
    bool IsGpt() const { return m_gpt; }
    const std::vector<PartitionChainRecord>& Records() const { return m_records; }
    // The tables in the order read (the MBR first); a caller may change one
    // with CPartitionTable and write it back with WritePartitionTable.
    const std::vector<PartitionChainTable>& Tables() const { return m_tables; }
    std::vector<PartitionChainTable>& Tables() { return m_tables; }

private:
    void NoteDamage(int result);
    // Reads the chain behind the MBR's extended entry `mbrRecord`; false once
    // the record limit stops the whole walk.
    bool WalkChain(const PartitionChainRecord& mbrRecord, const PartitionSectorReader& reader,
                   uint64_t totalSectors, std::vector<uint64_t>& visited);

    int m_result = kChainOk;
    bool m_gpt = false;
    std::vector<PartitionChainRecord> m_records;
    std::vector<PartitionChainTable> m_tables;
};

// Stores `table` into the sector it was loaded from and writes that sector
// to `lba` (kTableWrite*).
int WritePartitionTable(CPartitionTable& table, uint32_t lba, const PartitionSectorWriter& writer);
