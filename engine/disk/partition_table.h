// One partition table: the four 16-byte entries at byte 0x1BE of a master
// boot record or of an extended boot record.
//
// CPartitionTable copies the entries out of a sector buffer, lets the caller
// select, read, change, clear and swap them, and copies them back into the
// same buffer for writing. PartitionEntryRef is the view of one entry; it
// also converts between sector numbers and cylinder/head/sector addresses
// (with the usual 1023-cylinder limit) for a given geometry.
#pragma once

#include <cstddef>
#include <cstdint>

// Offset of the first partition entry in an MBR or EBR sector.
constexpr std::size_t kPartitionTableOffset = 0x1BE;
// Number of entries in one table.
constexpr unsigned kPartitionSlots = 4;
// The boot flag of an active partition.
constexpr uint8_t kBootFlagActive = 0x80;

#pragma pack(push, 1)
// One entry as it stands on disk. The two 32-bit values are kept as bytes
// and read and written little-endian by the accessors, whatever the host.
struct PartitionEntry
{
    uint8_t bootFlag;        // 0x80 = active
    uint8_t startHead;
    uint8_t startSector;     // bits 0-5 sector, bits 6-7 cylinder bits 8-9
    uint8_t startCylinder;   // cylinder bits 0-7
    uint8_t type;
    uint8_t endHead;
    uint8_t endSector;       // bits 0-5 sector, bits 6-7 cylinder bits 8-9
    uint8_t endCylinder;     // cylinder bits 0-7
    uint8_t firstSector[4];  // LBA of the first sector
    uint8_t sectorCount[4];  // number of sectors

    uint32_t FirstSector() const;
    uint32_t SectorCount() const;
    void SetFirstSector(uint32_t value);
    void SetSectorCount(uint32_t value);
};
#pragma pack(pop)

static_assert(sizeof(PartitionEntry) == 16, "a partition entry is 16 bytes");

// A cylinder/head/sector address; the sector is 1-based.
struct ChsAddress
{
    uint16_t cylinder = 0;
    uint8_t head = 0;
    uint8_t sector = 0;
};

inline bool operator==(const ChsAddress& a, const ChsAddress& b)
{
    return a.cylinder == b.cylinder && a.head == b.head && a.sector == b.sector;
}
inline bool operator!=(const ChsAddress& a, const ChsAddress& b) { return !(a == b); }

// The view of one partition entry with the geometry used for its addresses.
// A view without an entry (the default, or after a slot outside the table
// was selected) is empty: every read gives 0 and every change does nothing.
class PartitionEntryRef
{
public:
    PartitionEntryRef() = default;

    void Set(PartitionEntry* entry, uint8_t heads, uint8_t sectorsPerTrack);

    bool IsEmpty() const { return m_entry == nullptr; }
    PartitionEntry* Entry() const { return m_entry; }
    uint8_t Heads() const { return m_heads; }
    uint8_t SectorsPerTrack() const { return m_sectorsPerTrack; }

    uint8_t BootFlag() const;
    void SetBootFlag(uint8_t flag);
    uint8_t Type() const;
    void SetType(uint8_t type);
    // The first sector as stored in the entry (relative to its table for the
    // entries of an extended table).
    uint32_t LbaStart() const;

    // Decodes the two addresses and the two 32-bit values; each output may be
    // absent. An empty view gives zeros.
    void GetChsLba(ChsAddress* start, ChsAddress* end, uint32_t* firstSector,
                   uint32_t* length) const;

    // The address of sector `lba` (see the .cpp for the rules). Works on an
    // empty view too: only the geometry is used.
    void LbaToChs(bool endAddress, uint64_t lba, ChsAddress& out) const;

    // Writes the start address of `firstSector` and the end address of
    // firstSector + length - 1 and, when they are not 0, the first sector and
    // the length themselves.
    void SetChsLba(uint32_t firstSector, uint32_t length);

private:
    uint8_t m_sectorsPerTrack = 63;
    uint8_t m_heads = 255;
    PartitionEntry* m_entry = nullptr;
};

class CPartitionTable
{
public:
    CPartitionTable(uint8_t heads, uint8_t sectorsPerTrack);
    // Copies rebind the view to their own entries.
    CPartitionTable(const CPartitionTable& other);
    CPartitionTable& operator=(const CPartitionTable& other);

    // Makes `slot` current. Slots 0-3 get a view of their entry; a slot above
    // 3 only marks the table as extended and leaves the view empty.
    void Select(uint8_t slot);
    // Sets the extended flag when the current slot lies above 3; never clears
    // it.
    void UpdateExtendedFlag();

    // Remembers `sector` (512 bytes, owned by the caller, which keeps it alive
    // while the table uses it) and copies the four entries out of it.
    void Load(uint8_t* sector);
    // Copies the four entries back into the remembered sector: 0, or 1 when
    // no sector was loaded. Nothing else in the sector is touched.
    int Store();

    // Exchanges two entries and their valid bits; false (nothing done) when
    // either slot lies above 3.
    bool Swap(uint8_t slotA, uint8_t slotB);

    // Zeroes the current entry (nothing for a slot above 3); the valid mask
    // is kept.
    void ClearCurrentEntry();
    // Zeroes all four entries; the valid mask is kept.
    void ClearAll();

    PartitionEntryRef& View() { return m_entryView; }
    const PartitionEntryRef& View() const { return m_entryView; }
    uint8_t CurrentSlot() const { return m_currentSlot; }
    uint8_t ValidMask() const { return m_validMask; }
    uint8_t ExtendedFlag() const { return m_extendedFlag; }
    uint8_t Heads() const { return m_heads; }
    uint8_t SectorsPerTrack() const { return m_sectorsPerTrack; }
    uint8_t* SectorBuffer() const { return m_sectorBuffer; }
    // Entry `slot` (0-3) of the copy; nullptr for a slot above 3.
    const PartitionEntry* EntryAt(unsigned slot) const;
    PartitionEntry* EntryAt(unsigned slot);

private:
    void RebindView();

    uint8_t m_currentSlot = 0;
    uint8_t m_validMask = 0;
    PartitionEntry m_entries[kPartitionSlots] = {};
    uint8_t* m_sectorBuffer = nullptr;
    uint8_t m_extendedFlag = 0;
    uint8_t m_sectorsPerTrack;
    uint8_t m_heads;
    PartitionEntryRef m_entryView;
};
