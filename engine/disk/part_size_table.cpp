/*
 * Fills and empties the table of planned partitions, a fixed array whose first m_count entries are
 * the ones in use.
 */
#include "engine/disk/part_size_table.h"

CPartSizeTable g_partSizeTable;

std::size_t CPartSizeTable::Add(uint8_t type, uint64_t absoluteStart, uint64_t storedStart, uint64_t length)
{
    if (m_count >= kPartSizeEntries)
        return kPartSizeEntries;
    PartSizeEntry& entry = m_entries[m_count];
    entry = PartSizeEntry{};
    entry.type = type;
    entry.absoluteStart = CCount64(absoluteStart);
    entry.storedStart = CCount64(storedStart);
    entry.length = CCount64(length);
    // Filling the last slot also returns 53, as a full table does.
    return ++m_count;
}

void CPartSizeTable::Clear()
{
    m_count = 0;
    m_flag = 0;
    m_entries.fill(PartSizeEntry{});
}
