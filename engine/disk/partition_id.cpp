/*
 * Converts partition identifiers and names, classifies boot sectors and partition types, checks
 * the MBR marker and draws the layout bar. The functions keep no state between calls and work on
 * the caller's buffers. The bar has a fixed order of calls: FillLayoutBar once per partition, then
 * LabelLayoutBar once at the end, because labelling replaces the runs of equal characters that it
 * looks for.
 */
#include "engine/disk/partition_id.h"

#include <cstring>

#include "engine/shell/crc32.h"

PartitionId EncodePartitionId(const PartitionPair& pair)
{
    if (pair.slot == 0)
        return 0;
    // Slot 3 of table 2 becomes (2 << 2) | 2 = 10, and DecodePartitionId turns 10 back into slot
    // 3, table 2. The mask makes table numbers repeat from 64 on.
    return static_cast<PartitionId>(((pair.table & 63u) << 2) | ((pair.slot - 1u) & 3u));
}

void DecodePartitionId(PartitionId id, PartitionPair& pair)
{
    // A pair that is already set wins over the identifier, so callers that want `id` decoded must
    // pass a fresh pair.
    if (pair.slot != 0 || pair.table != 0)
        return;
    pair.slot = static_cast<uint8_t>((id & 3u) + 1u);
    pair.table = static_cast<uint8_t>(id >> 2);
}

void FormatPartitionName(PartitionId id, std::string& text)
{
    PartitionPair pair;
    DecodePartitionId(id, pair);
    text.assign(1, kPartitionNameBranch);
    text += "Partition#";
    text += static_cast<char>('0' + pair.slot);
    if (pair.table > 0) {
        text += '.';
        // At most 63: one or two digits.
        if (pair.table >= 10)
            text += static_cast<char>('0' + pair.table / 10);
        text += static_cast<char>('0' + pair.table % 10);
    }
    text += ' ';
}

namespace {

struct BootFsSignature
{
    int result;
    const char* name;
    uint16_t nameOffset;
    uint16_t serialOffset;
};

// Tested in this order: a FAT32 boot sector may carry "FAT16" at the FAT16
// offset too, and "FAT" alone matches every FAT12/16 name.
constexpr BootFsSignature kBootFsSignatures[] = {
    {kBootFsFat32, "FAT32", 0x52, 0x43},
    {kBootFsFat16, "FAT16", 0x36, 0x27},
    {kBootFsFat, "FAT", 0x36, 0x27},
    {kBootFsNtfs, "NTFS", 0x03, 0x48},
};

}  // namespace

int DetectBootSectorFs(uint16_t* serialOffset, uint16_t* nameOffset, const uint8_t* bootSector)
{
    // Cleared before any return, so the outputs are defined for a null sector too.
    if (serialOffset != nullptr)
        *serialOffset = 0;
    if (nameOffset != nullptr)
        *nameOffset = 0;
    if (bootSector == nullptr)
        return kBootFsNone;
    for (const BootFsSignature& signature : kBootFsSignatures) {
        // Compares without the terminator, so "FAT" also matches the start of "FAT12".
        if (std::memcmp(bootSector + signature.nameOffset, signature.name,
                        std::strlen(signature.name)) == 0) {
            if (serialOffset != nullptr)
                *serialOffset = signature.serialOffset;
            if (nameOffset != nullptr)
                *nameOffset = signature.nameOffset;
            return signature.result;
        }
    }
    return kBootFsNone;
}

uint8_t PartitionTypeClass(uint8_t type)
{
    switch (type) {
    case 0x05:
    case 0x0F:
        return kTypeClassExtended;
    case 0x01:
        return kTypeClassFat12;
    case 0x04:
    case 0x06:
    case 0x0E:
    case 0x86:
        return kTypeClassFat16;
    case 0x0B:
    case 0x0C:
    case 0x1B:
    case 0x1C:
    case 0x1E:
    case 0x8B:
    case 0x8C:
        return kTypeClassFat32;
    case 0x07:
    case 0x87:
    case 0xC7:
        return kTypeClassNtfs;
    case 0x42:
        return kTypeClassDynamic;
    default:
        return kTypeClassOther;
    }
}

bool CheckMbrMarker(const uint8_t* sector, uint32_t* expected)
{
    if (sector == nullptr) {
        if (expected != nullptr)
            *expected = 0;
        return false;
    }
    CCrc32 crc(0);
    const uint32_t check = ~crc.Update(sector + kMbrMarkerOffset, 8);
    if (expected != nullptr)
        *expected = check;
    const uint8_t* stored = sector + kMbrMarkerCheckOffset;
    // Put together byte by byte, which makes the result independent of the host's byte order and
    // of alignment.
    const uint32_t value = static_cast<uint32_t>(stored[0]) |
                           static_cast<uint32_t>(stored[1]) << 8 |
                           static_cast<uint32_t>(stored[2]) << 16 |
                           static_cast<uint32_t>(stored[3]) << 24;
    return value == check;
}

void FillLayoutBar(char* bar, std::size_t width, uint64_t start, uint64_t length, uint64_t unit,
                   char character)
{
    if (bar == nullptr || unit == 0 || width == 0)
        return;
    if (character == 0)
        character = '?';
    // With unit 20, start 100 and length 50 give first = 5 and end = 150 / 20 = 7: cells 5 and 6
    // are drawn. A length of 10 gives end = 5, so a partition that crosses no cell border stays
    // invisible.
    const uint64_t first = start / unit;
    // The end cell is exclusive; a sum past 2^64 is clamped.
    const uint64_t end = (start + length < start ? UINT64_MAX : start + length) / unit;
    for (uint64_t cell = first; cell < end && cell < width; ++cell)
        bar[cell] = character;
    bar[width - 1] = '\0';
}

void LabelLayoutBar(char* bar, std::size_t width)
{
    if (bar == nullptr)
        return;
    std::size_t position = 0;
    while (position < width && bar[position] != '\0') {
        const char character = bar[position];
        std::size_t run = 1;
        while (position + run < width && bar[position + run] == character)
            ++run;
        // A run of 7 'C' becomes "(C:\", two blanks and ")"; a run of 4 becomes "(C:)".
        // Neighbouring partitions with the same character form one run and share a label.
        if (character != '+' && run >= 3) {
            char* cell = bar + position;
            cell[0] = '(';
            cell[1] = character;
            for (std::size_t i = 2; i + 1 < run; ++i)
                cell[i] = ' ';
            if (run >= 4)
                cell[2] = ':';
            if (run >= 5)
                cell[3] = '\\';
            cell[run - 1] = ')';
        }
        position += run;
    }
}
