// Small shared pieces of the partition code: the one-byte partition
// identifier and its display name, the recognition of FAT and NTFS boot
// sectors, the classes of partition types, the partition-table marker kept
// in the MBR, and the one-line text bar of a disk's layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A partition named by its slot (1-4; 0 = none) and its table (0 = the MBR,
// n = the n-th extended table of the chain). {0, 0} = none.
struct PartitionPair
{
    uint8_t slot = 0;
    uint8_t table = 0;
};

inline bool operator==(const PartitionPair& a, const PartitionPair& b)
{
    return a.slot == b.slot && a.table == b.table;
}
inline bool operator!=(const PartitionPair& a, const PartitionPair& b) { return !(a == b); }

// The one-byte identifier: ((table & 63) << 2) | ((slot - 1) & 3). Identifier
// 0 stands both for none and for slot 1 of the MBR.
using PartitionId = uint8_t;

// The identifier of a pair; 0 for slot 0.
PartitionId EncodePartitionId(const PartitionPair& pair);
// Fills `pair` from `id` only while it is still {0, 0}.
void DecodePartitionId(PartitionId id, PartitionPair& pair);

// The list's branch character in front of every partition name.
constexpr char kPartitionNameBranch = static_cast<char>(0xC8);

// The display name: the branch character, "Partition#" and the slot digit,
// then for an extended table "." and its number, and a closing blank; so
// 13 characters for the MBR and up to 16 for table 63.
void FormatPartitionName(PartitionId id, std::string& text);

// File systems recognised in a partition's boot sector.
constexpr int kBootFsNone = 0;
constexpr int kBootFsFat32 = 1;
constexpr int kBootFsFat16 = 2;
constexpr int kBootFsFat = 3;  // any other "FAT..." name (FAT12)
constexpr int kBootFsNtfs = 4;

// Looks for the file-system names in a 512-byte boot sector in the order
// FAT32, FAT16, FAT, NTFS and returns the first that matches (kBootFs*), or
// kBootFsNone. The offsets of the volume serial number and of the name are
// returned through the outputs, each of which may be absent (0 when nothing
// was recognised).
int DetectBootSectorFs(uint16_t* serialOffset, uint16_t* nameOffset, const uint8_t* bootSector);

// Classes of partition types.
constexpr uint8_t kTypeClassOther = 0;
constexpr uint8_t kTypeClassExtended = 1;
constexpr uint8_t kTypeClassFat12 = 2;
constexpr uint8_t kTypeClassFat16 = 4;
constexpr uint8_t kTypeClassFat32 = 8;
constexpr uint8_t kTypeClassNtfs = 16;
constexpr uint8_t kTypeClassDynamic = 32;

uint8_t PartitionTypeClass(uint8_t type);

// The partition-table marker in the MBR: eight bytes at 0x1A0 and, at 0x1A8,
// the complement of their CRC-32 (start value 0), little-endian.
constexpr std::size_t kMbrMarkerOffset = 0x1A0;
constexpr std::size_t kMbrMarkerCheckOffset = 0x1A8;

// True when the marker of the 512-byte `sector` checks. `expected` (may be
// absent) receives the value the check word must hold.
bool CheckMbrMarker(const uint8_t* sector, uint32_t* expected);

// Draws one partition into a layout bar of `width` cells: the cells from
// start / unit up to (start + length) / unit - 1 that lie below `width` get
// `character` ('?' for 0), and the last cell (width - 1) becomes the
// terminator. Nothing happens when `unit` (sectors per cell) or `width` is 0.
void FillLayoutBar(char* bar, std::size_t width, uint64_t start, uint64_t length, uint64_t unit,
                   char character);

// Turns every run of three or more equal characters other than '+' into a
// label: "(" and the character, ':' for a run of 4 or more, '\' for 5 or
// more, blanks, and ")" in the run's last cell. The bar ends at its
// terminator or after `width` cells.
void LabelLayoutBar(char* bar, std::size_t width);
