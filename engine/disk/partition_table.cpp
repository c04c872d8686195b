/*
 * Edits the four partition entries of one boot sector in a private copy. Load copies them out of
 * the caller's buffer, changes go through the view or EntryAt, and nothing reaches the sector
 * until Store copies them back. The view is empty until Select points it at an entry, so its
 * setters do nothing before that. It refers straight into the table's own array, and for that
 * reason copying a table has to repoint it. The view also turns sector numbers into the packed
 * cylinder/head/sector bytes, using the geometry handed over by Select.
 */
#include "engine/disk/partition_table.h"

#include <cstring>

namespace {

uint32_t ReadLe32(const uint8_t* p)
{
    // Each byte is widened before its shift: a plain uint8_t becomes a signed int, and a top byte
    // of 0x80 or more shifted by 24 would run into the sign bit. Bytes 00 08 00 00 give 2048.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void WriteLe32(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

// Cylinder bits 8-9 go into bits 6-7 of the sector byte.
uint8_t SectorByte(const ChsAddress& chs)
{
    // Cylinder 300 with sector 1 gives (75 & 0xC0) | 1 = 0x41; the caller stores the low cylinder
    // byte, 44, separately.
    return static_cast<uint8_t>(((chs.cylinder >> 2) & 0xC0) | (chs.sector & 0x3F));
}

ChsAddress DecodeChs(uint8_t head, uint8_t sectorByte, uint8_t cylinderByte)
{
    ChsAddress chs;
    // Reverses SectorByte: 0x41 with cylinder byte 44 gives (0x40 << 2) + 44 = 300.
    chs.cylinder = static_cast<uint16_t>(((sectorByte & 0xC0) << 2) + cylinderByte);
    chs.head = head;
    chs.sector = static_cast<uint8_t>(sectorByte & 0x3F);
    return chs;
}

constexpr uint64_t kLbaLimit = uint64_t{1} << 32;
// The largest cylinder that the ten bits of an entry can hold.
constexpr uint64_t kMaxCylinder = 1023;

}  // namespace

// ---- PartitionEntry -------------------------------------------------------

uint32_t PartitionEntry::FirstSector() const { return ReadLe32(firstSector); }
uint32_t PartitionEntry::SectorCount() const { return ReadLe32(sectorCount); }
void PartitionEntry::SetFirstSector(uint32_t value) { WriteLe32(firstSector, value); }
void PartitionEntry::SetSectorCount(uint32_t value) { WriteLe32(sectorCount, value); }

// ---- PartitionEntryRef ----------------------------------------------------

void PartitionEntryRef::Set(PartitionEntry* entry, uint8_t heads, uint8_t sectorsPerTrack)
{
    m_entry = entry;
    m_heads = heads;
    m_sectorsPerTrack = sectorsPerTrack;
}

uint8_t PartitionEntryRef::BootFlag() const { return m_entry != nullptr ? m_entry->bootFlag : 0; }

void PartitionEntryRef::SetBootFlag(uint8_t flag)
{
    if (m_entry != nullptr)
        m_entry->bootFlag = flag;
}

uint8_t PartitionEntryRef::Type() const { return m_entry != nullptr ? m_entry->type : 0; }

void PartitionEntryRef::SetType(uint8_t type)
{
    if (m_entry != nullptr)
        m_entry->type = type;
}

uint32_t PartitionEntryRef::LbaStart() const
{
    return m_entry != nullptr ? m_entry->FirstSector() : 0;
}

void PartitionEntryRef::GetChsLba(ChsAddress* start, ChsAddress* end, uint32_t* firstSector,
                                  uint32_t* length) const
{
    // Outputs are zeroed, not left alone, so a caller never goes on with stale values from an
    // earlier entry.
    if (m_entry == nullptr) {
        if (start != nullptr)
            *start = ChsAddress{};
        if (end != nullptr)
            *end = ChsAddress{};
        if (firstSector != nullptr)
            *firstSector = 0;
        if (length != nullptr)
            *length = 0;
        return;
    }
    if (start != nullptr)
        *start = DecodeChs(m_entry->startHead, m_entry->startSector, m_entry->startCylinder);
    if (end != nullptr)
        *end = DecodeChs(m_entry->endHead, m_entry->endSector, m_entry->endCylinder);
    if (firstSector != nullptr)
        *firstSector = m_entry->FirstSector();
    if (length != nullptr)
        *length = m_entry->SectorCount();
}

// Sector numbers that do not fit the 32-bit entry keep the address 0/0/0, as
// does a geometry without heads or sectors. From cylinder 1023 on the
// cylinder stays 1023; an end address there becomes the last sector of
// cylinder 1023, while a start address keeps its head and sector.
void PartitionEntryRef::LbaToChs(bool endAddress, uint64_t lba, ChsAddress& out) const
{
    out = ChsAddress{};
    // Also keeps the divisions below from dividing by zero.
    if (lba >= kLbaLimit || m_heads == 0 || m_sectorsPerTrack == 0)
        return;
    const uint64_t perCylinder = uint64_t{m_heads} * m_sectorsPerTrack;
    uint64_t cylinder = lba / perCylinder;
    out.head = static_cast<uint8_t>((lba % perCylinder) / m_sectorsPerTrack);
    // Sectors count from 1, heads and cylinders from 0. With 255 heads and 63 sectors, sector 2048
    // becomes cylinder 0, head 32, sector 33.
    out.sector = static_cast<uint8_t>(lba % m_sectorsPerTrack + 1);
    // With 255 heads and 63 sectors the limit starts at sector 1023 * 16065 = 16434495. The
    // cylinder is clamped before the cast to 16 bits, so a large disk cannot wrap to a low
    // cylinder.
    if (lba >= kMaxCylinder * perCylinder) {
        cylinder = kMaxCylinder;
        if (endAddress) {
            out.head = static_cast<uint8_t>(m_heads - 1);
            out.sector = m_sectorsPerTrack;
        }
    }
    out.cylinder = static_cast<uint16_t>(cylinder);
}

// Rewrites both packed addresses from the view's geometry; boot flag and type stay as they are.
void PartitionEntryRef::SetChsLba(uint32_t firstSector, uint32_t length)
{
    if (m_entry == nullptr)
        return;
    ChsAddress start;
    ChsAddress end;
    LbaToChs(false, firstSector, start);
    // In 64 bits: an end at or past 2^32 (and the empty 0 + 0 - 1) gives 0/0/0.
    LbaToChs(true, uint64_t{firstSector} + length - 1, end);
    m_entry->startHead = start.head;
    m_entry->startSector = SectorByte(start);
    m_entry->startCylinder = static_cast<uint8_t>(start.cylinder & 0xFF);
    m_entry->endHead = end.head;
    m_entry->endSector = SectorByte(end);
    m_entry->endCylinder = static_cast<uint8_t>(end.cylinder & 0xFF);
    // A 0 leaves the stored number as it was, although the address bytes above are already
    // rewritten, so this call cannot reset either number to 0.
    if (firstSector != 0)
        m_entry->SetFirstSector(firstSector);
    if (length != 0)
        m_entry->SetSectorCount(length);
}

// ---- CPartitionTable ------------------------------------------------------

CPartitionTable::CPartitionTable(uint8_t heads, uint8_t sectorsPerTrack)
    : m_sectorsPerTrack(sectorsPerTrack), m_heads(heads)
{
}

// The copy gets its own entries but shares the sector buffer pointer, so Store on either table
// writes into the same sector.
CPartitionTable::CPartitionTable(const CPartitionTable& other)
    : m_currentSlot(other.m_currentSlot),
      m_validMask(other.m_validMask),
      m_sectorBuffer(other.m_sectorBuffer),
      m_extendedFlag(other.m_extendedFlag),
      m_sectorsPerTrack(other.m_sectorsPerTrack),
      m_heads(other.m_heads),
      m_entryView(other.m_entryView)
{
    std::memcpy(m_entries, other.m_entries, sizeof m_entries);
    RebindView();
}

CPartitionTable& CPartitionTable::operator=(const CPartitionTable& other)
{
    if (this != &other) {
        m_currentSlot = other.m_currentSlot;
        m_validMask = other.m_validMask;
        std::memcpy(m_entries, other.m_entries, sizeof m_entries);
        m_sectorBuffer = other.m_sectorBuffer;
        m_extendedFlag = other.m_extendedFlag;
        m_sectorsPerTrack = other.m_sectorsPerTrack;
        m_heads = other.m_heads;
        m_entryView = other.m_entryView;
        // Must come after m_currentSlot and m_entryView are copied, since it works from both.
        RebindView();
    }
    return *this;
}

// A copied view still points into the other table: point it at our own copy
// of the same slot.
void CPartitionTable::RebindView()
{
    // The geometry comes from the view, not from the table, so a view set with other values keeps
    // them.
    if (!m_entryView.IsEmpty() && m_currentSlot < kPartitionSlots)
        m_entryView.Set(&m_entries[m_currentSlot], m_entryView.Heads(),
                        m_entryView.SectorsPerTrack());
    else if (!m_entryView.IsEmpty())
        m_entryView.Set(nullptr, m_entryView.Heads(), m_entryView.SectorsPerTrack());
}

void CPartitionTable::Select(uint8_t slot)
{
    m_currentSlot = slot;
    // Reads m_currentSlot, so the slot has to be assigned first.
    UpdateExtendedFlag();
    // A slot above 3 would lie outside the four entries: the view stays empty.
    if (slot < kPartitionSlots)
        m_entryView.Set(&m_entries[slot], m_heads, m_sectorsPerTrack);
    else
        m_entryView.Set(nullptr, m_heads, m_sectorsPerTrack);
}

void CPartitionTable::UpdateExtendedFlag()
{
    if (m_currentSlot > 3)
        m_extendedFlag = 1;
}

void CPartitionTable::Load(uint8_t* sector)
{
    // A null sector drops the remembered buffer, and Store then returns 1; the entries and the
    // valid mask of an earlier Load remain.
    m_sectorBuffer = sector;
    if (sector == nullptr)
        return;
    // The array is overwritten in place, so a view selected earlier shows the new entries without
    // another Select, and changes not yet stored are lost.
    std::memcpy(m_entries, sector + kPartitionTableOffset, sizeof m_entries);
    m_validMask = static_cast<uint8_t>(m_validMask | 0x0F);
}

int CPartitionTable::Store()
{
    if (m_sectorBuffer == nullptr)
        return 1;
    std::memcpy(m_sectorBuffer + kPartitionTableOffset, m_entries, sizeof m_entries);
    return 0;
}

// The view and the current slot stay on their slot number, so after swapping the current slot the
// view shows the entry that moved in.
bool CPartitionTable::Swap(uint8_t slotA, uint8_t slotB)
{
    if (slotA > 3 || slotB > 3)
        return false;
    if (slotA == slotB)
        return true;
    const PartitionEntry saved = m_entries[slotA];
    m_entries[slotA] = m_entries[slotB];
    m_entries[slotB] = saved;
    const unsigned bitA = (m_validMask >> slotA) & 1u;
    const unsigned bitB = (m_validMask >> slotB) & 1u;
    // Both bits are cleared, then set crosswise: mask 0001 with slots 0 and 2 swapped becomes
    // 0100.
    unsigned mask = m_validMask & ~((1u << slotA) | (1u << slotB));
    mask |= bitB << slotA;
    mask |= bitA << slotB;
    m_validMask = static_cast<uint8_t>(mask);
    return true;
}

void CPartitionTable::ClearCurrentEntry()
{
    // The current slot is 0 before any Select, so the call then clears entry 0.
    if (m_currentSlot < kPartitionSlots)
        std::memset(&m_entries[m_currentSlot], 0, sizeof(PartitionEntry));
}

void CPartitionTable::ClearAll() { std::memset(m_entries, 0, sizeof m_entries); }

const PartitionEntry* CPartitionTable::EntryAt(unsigned slot) const
{
    return slot < kPartitionSlots ? &m_entries[slot] : nullptr;
}

// The pointer leads into the table's own copy: changes through it need a Store to reach the
// sector, and it must not outlive the table.
PartitionEntry* CPartitionTable::EntryAt(unsigned slot)
{
    return slot < kPartitionSlots ? &m_entries[slot] : nullptr;
}
