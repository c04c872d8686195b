/*
 * Collects a disk's partition entries through the caller's sector reader, and writes a changed
 * table back through a writer. Read clears the old result, records the MBR's slots and hands each
 * extended one to WalkChain, which appends to the same m_records and m_tables. All chains share
 * one list of visited sectors, so no extended table is read twice in one call. Damage in a chain
 * drops the link or table concerned; only the record limit stops the walk of all chains.
 */
#include "engine/disk/partition_chain.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kTypeGptProtective = 0xEE;

bool HasBootSignature(const PartitionSector& sector)
{
    return sector[510] == 0x55 && sector[511] == 0xAA;
}

PartitionEntry EntryOf(const PartitionSector& sector, unsigned slot)
{
    PartitionEntry entry;
    // Copied instead of cast, since the entry's place in the sector need not suit the alignment of
    // PartitionEntry.
    std::memcpy(&entry, sector.data() + kPartitionTableOffset + slot * sizeof(PartitionEntry),
                sizeof entry);
    return entry;
}

PartitionChainRecord MakeRecord(const PartitionEntry& entry, unsigned slot, uint8_t table,
                                uint8_t mbrSlot, uint32_t tableLba, uint64_t firstSector)
{
    PartitionChainRecord record;
    record.slot = static_cast<uint8_t>(slot + 1);
    record.table = table;
    record.mbrSlot = mbrSlot;
    record.raw = entry;
    record.type = entry.type;
    record.bootFlag = entry.bootFlag;
    record.firstSector = firstSector;
    record.length = entry.SectorCount();
    record.extended = IsExtendedPartitionType(entry.type);
    record.tableLba = tableLba;
    return record;
}

}  // namespace

bool IsExtendedPartitionType(uint8_t type) { return type == 0x05 || type == 0x0F; }

bool IsGptDisk(const uint8_t* sector0)
{
    if (sector0 == nullptr || sector0[510] != 0x55 || sector0[511] != 0xAA)
        return false;
    for (unsigned slot = 0; slot < kPartitionSlots; ++slot) {
        const uint8_t type = sector0[kPartitionTableOffset + slot * sizeof(PartitionEntry) + 4];
        if (type == kTypeGptProtective)
            return true;
    }
    return false;
}

PartitionId PartitionChainRecord::Id() const
{
    PartitionPair pair;
    // Partitions of a chain go by the MBR slot, not their own: table 2 behind MBR slot 3 gives (2
    // << 2) | 2 = 10. Records of one extended table therefore share an identifier.
    pair.slot = table == 0 ? slot : mbrSlot;
    pair.table = table;
    return EncodePartitionId(pair);
}

void CPartitionChain::NoteDamage(int result)
{
    if (m_result == kChainOk)
        m_result = result;
}

int CPartitionChain::Read(const PartitionSectorReader& reader, uint64_t totalSectors)
{
    m_result = kChainOk;
    m_gpt = false;
    m_records.clear();
    m_tables.clear();

    if (totalSectors == 0) {
        NoteDamage(kChainOutsideDisk);
        return m_result;
    }
    PartitionChainTable mbr;
    // After an empty reader or a failed first read Records() stays empty, without even the four
    // MBR slots.
    if (!reader || reader(0, mbr.sector.data()) != 0) {
        NoteDamage(kChainReadFailed);
        return m_result;
    }
    m_tables.push_back(mbr);
    m_gpt = IsGptDisk(mbr.sector.data());

    // Without the boot signature the sector holds no table: its slots count
    // as empty.
    const bool signature = HasBootSignature(mbr.sector);
    for (unsigned slot = 0; slot < kPartitionSlots; ++slot) {
        const PartitionEntry entry = signature ? EntryOf(mbr.sector, slot) : PartitionEntry{};
        m_records.push_back(MakeRecord(entry, slot, 0, static_cast<uint8_t>(slot + 1), 0,
                                       entry.FirstSector()));
    }

    std::vector<uint64_t> visited{0};
    for (unsigned slot = 0; slot < kPartitionSlots; ++slot) {
        // A copy, because WalkChain appends to m_records and a reallocation would leave a
        // reference dangling.
        const PartitionChainRecord mbrRecord = m_records[slot];
        if (!mbrRecord.extended)
            continue;
        if (!WalkChain(mbrRecord, reader, totalSectors, visited))
            break;
    }
    return m_result;
}

bool CPartitionChain::WalkChain(const PartitionChainRecord& mbrRecord,
                                const PartitionSectorReader& reader, uint64_t totalSectors,
                                std::vector<uint64_t>& visited)
{
    // The base of every link in this chain: the extended partition's start.
    const uint64_t base = mbrRecord.firstSector;

    struct Pending
    {
        uint64_t lba;
        uint64_t from;  // the table that points here
    };
    std::vector<Pending> pending{{base, mbrRecord.tableLba}};

    while (!pending.empty()) {
        // Taken from the back, so the list works as a stack: a table's own links are followed
        // before those found earlier.
        const Pending next = pending.back();
        pending.pop_back();

        // Tested before the visited list, which already holds the table itself: the other order
        // would report a self link as kChainLoop.
        if (next.lba == next.from) {
            NoteDamage(kChainSelfLink);
            continue;
        }
        if (std::find(visited.begin(), visited.end(), next.lba) != visited.end()) {
            NoteDamage(kChainLoop);
            continue;
        }
        // The reader takes 32-bit sector numbers, so on a larger disk a link above UINT32_MAX is
        // refused instead of being cut by the cast.
        if (next.lba >= totalSectors || next.lba > UINT32_MAX) {
            NoteDamage(kChainOutsideDisk);
            continue;
        }
        visited.push_back(next.lba);

        PartitionChainTable table;
        table.lba = static_cast<uint32_t>(next.lba);
        if (reader(table.lba, table.sector.data()) != 0) {
            NoteDamage(kChainReadFailed);
            continue;
        }
        // The count before the append: 1 for the first extended table. Each of these tables comes
        // from its own extended record, so the limit of 29 records keeps the number within the 6
        // bits of a PartitionId.
        table.number = static_cast<uint8_t>(m_tables.size());
        m_tables.push_back(table);
        if (!HasBootSignature(table.sector)) {
            NoteDamage(kChainNoSignature);
            continue;
        }

        std::vector<uint64_t> links;
        for (unsigned slot = 0; slot < kPartitionSlots; ++slot) {
            const PartitionEntry entry = EntryOf(table.sector, slot);
            if (entry.type == 0)
                continue;
            if (m_records.size() >= kMaxChainRecords) {
                NoteDamage(kChainTooManyRecords);
                return false;
            }
            const bool link = IsExtendedPartitionType(entry.type);
            // With the extended partition at 1000 and this table at 5000, a logical drive stored
            // as 63 starts at 5063, while a link stored as 8000 leads to 9000.
            const uint64_t first = (link ? base : next.lba) + entry.FirstSector();
            m_records.push_back(
                MakeRecord(entry, slot, table.number, mbrRecord.slot, table.lba, first));
            if (link)
                links.push_back(first);
        }
        // Depth first, the links in slot order.
        for (auto it = links.rbegin(); it != links.rend(); ++it)
            pending.push_back({*it, next.lba});
    }
    return true;
}

int WritePartitionTable(CPartitionTable& table, uint32_t lba, const PartitionSectorWriter& writer)
{
    // Store comes first so that the buffer holds the current entries; when it fails, the writer is
    // not called.
    if (table.Store() != 0)
        return kTableWriteNoSector;
    if (!writer || writer(lba, table.SectorBuffer()) != 0)
        return kTableWriteFailed;
    return kTableWriteOk;
}
