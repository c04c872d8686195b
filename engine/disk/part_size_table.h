// The planned layout of a target disk: every partition the partition planner
// met on the disk, in the order of its walk, with the fields the enlargement
// of a copied layout fills in.
//
// One global instance (g_partSizeTable) lives for the whole run; the planner
// fills it while it lists a disk and the copy and restore functions read it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/shell/count64.h"

// At most this many partitions are kept.
constexpr std::size_t kPartSizeEntries = 53;

struct PartSizeEntry
{
    uint8_t type = 0;
    // 1 = this FAT partition is converted to NTFS after the copy (its type
    // was set to 0x07 by the enlargement planning).
    uint8_t convert = 0;
    CCount64 absoluteStart;  // first sector on the disk
    // The first-sector value as it stands in the partition entry (relative
    // to its table for logical drives).
    CCount64 storedStart;
    CCount64 length;    // sectors
    CCount64 reserved;  // always zero
    // Filled by the enlargement planning: the entry's new first sector, its
    // moving stored start and its new length.
    CCount64 newStart;
    CCount64 currentSize;
    CCount64 newSize;
};

class CPartSizeTable
{
public:
    CPartSizeTable() = default;

    // Appends an entry and returns the new count; a full table adds nothing
    // and returns kPartSizeEntries.
    std::size_t Add(uint8_t type, uint64_t absoluteStart, uint64_t storedStart, uint64_t length);
    // Back to the state of a new table.
    void Clear();

    std::size_t Count() const { return m_count; }
    uint8_t Flag() const { return m_flag; }
    void SetFlag(uint8_t flag) { m_flag = flag; }
    PartSizeEntry& At(std::size_t index) { return m_entries[index]; }
    const PartSizeEntry& At(std::size_t index) const { return m_entries[index]; }

private:
    uint8_t m_count = 0;
    uint8_t m_flag = 0;
    std::array<PartSizeEntry, kPartSizeEntries> m_entries{};
};

extern CPartSizeTable g_partSizeTable;
