/*
 * Decodes a partition's boot sector and finds the drive letter that belongs to a partition.
 * AnalysePartitionBootSector does the decoding and changes nothing outside its result;
 * ReadPartitionBootInfo hands that result out through optional pointers and, from mode 2 up,
 * announces and applies a corrected partition type. The letter search is a separate path:
 * FindLetterByTemporarySerial collects candidates from the global serial and drive maps and from
 * sysfs, and ChooseLetterForPartition decides among them by start sector first and serial second.
 */
#include "engine/disk/partition_boot_info.h"

#include <cstdio>
#include <string>
#include <vector>

#include "engine/disk/drive_letters.h"
#include "engine/disk/partition_id.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/text_view.h"
#include "engine/shell/timing.h"

namespace
{

// Built byte by byte, so it works at odd offsets such as 11 and with either host byte order: the
// bytes 00 02 give 512.
uint16_t LoadLe16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

uint32_t LoadLe32(const uint8_t* p)
{
    // The casts come before the shifts because a top byte of 0x80 or more would not fit a signed
    // int after << 24.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Byte offsets in a FAT boot sector; the one at 36 holds a FAT size on FAT32 alone.
constexpr std::size_t kBytesPerSectorOffset = 11;
constexpr std::size_t kClusterSizeOffset = 13;
constexpr std::size_t kReservedSectorsOffset = 14;
constexpr std::size_t kFatCountOffset = 16;
constexpr std::size_t kRootEntriesOffset = 17;
constexpr std::size_t kFat16SizeOffset = 22;
constexpr std::size_t kFat32SizeOffset = 36;

// The result counts from the start of the partition, not of the disk; -1 means the sector size is
// not 512 and the sums below would not hold.
int64_t FatFirstDataSector(int fs, const uint8_t* boot)
{
    if (LoadLe16(boot + kBytesPerSectorOffset) != 512)
        return -1;
    const uint64_t reserved = LoadLe16(boot + kReservedSectorsOffset);
    const uint64_t fats = boot[kFatCountOffset];
    if (fs == kBootFsFat32)
        return int64_t(reserved + fats * LoadLe32(boot + kFat32SizeOffset));
    // The root folder of FAT12/16 follows the FATs; a partly used last
    // sector of it still counts as a whole one.
    const uint64_t rootSectors = (uint64_t{LoadLe16(boot + kRootEntriesOffset)} * 32 + 511) / 512;
    // With 1 reserved sector, 2 FATs of 250 sectors and 512 root entries (32 sectors), the data
    // starts at sector 533.
    return int64_t(reserved + fats * LoadLe16(boot + kFat16SizeOffset) + rootSectors);
}

// Reads a short sysfs value.
bool ReadSysfsNumber(const std::string& path, uint64_t& value)
{
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return false;
    // A separate variable matches %llu exactly, whatever type uint64_t is, and leaves the caller's
    // value untouched when parsing fails.
    unsigned long long number = 0;
    const bool ok = std::fscanf(file, "%llu", &number) == 1;
    std::fclose(file);
    if (ok)
        value = number;
    return ok;
}

}  // namespace

// Returns 0 for a type outside these classes, which switches the mismatch test off for it.
uint16_t ExpectedSerialOffset(uint8_t type)
{
    switch (PartitionTypeClass(type)) {
    case kTypeClassFat12:
    case kTypeClassFat16:
        return kSerialOffsetFat16;
    case kTypeClassFat32:
        return kSerialOffsetFat32;
    case kTypeClassNtfs:
    case kTypeClassDynamic:
        return kSerialOffsetNtfs;
    default:
        return 0;
    }
}

// The result 0 means that there is no type to correct to; ReadPartitionBootInfo then leaves the
// type alone.
uint8_t CorrectedPartitionType(int bootFs)
{
    switch (bootFs) {
    case kBootFsFat32:
        return 0x0B;
    case kBootFsFat16:
    case kBootFsFat:
        return 0x06;
    case kBootFsNtfs:
        return 0x07;
    default:
        return 0;
    }
}

const char* BootFsFamilyName(int bootFs)
{
    switch (bootFs) {
    case kBootFsFat32:
    case kBootFsFat16:
    case kBootFsFat:
        return "FAT12/16/32";
    case kBootFsNtfs:
        return "NTFS";
    default:
        return "";
    }
}

PartitionBootInfo AnalysePartitionBootSector(uint8_t type, const uint8_t* bootSector)
{
    PartitionBootInfo info;
    info.expectedOffset = ExpectedSerialOffset(type);
    // The null test must stay first, as the others read the sector. On this exit the result keeps
    // its defaults apart from expectedOffset.
    if (bootSector == nullptr || bootSector[510] != 0x55 || bootSector[511] != 0xAA ||
        bootSector[0] == 0xDA)
        return info;
    uint16_t serialOffset = 0;
    info.fs = DetectBootSectorFs(&serialOffset, nullptr, bootSector);
    if (info.fs == kBootFsNone)
        return info;
    info.serialOffset = serialOffset;
    info.serial = LoadLe32(bootSector + serialOffset);
    info.clusterSize = bootSector[kClusterSizeOffset];
    if (info.fs == kBootFsNtfs) {
        // The boot sector of NTFS holds no volume label, so a fixed text is brought to the same
        // length as a FAT label. firstDataSector keeps its default here.
        info.label = kNtfsLabelText;
        info.label.resize(kBootLabelLength, ' ');
    } else {
        // In a FAT boot sector the label follows directly after the four serial bytes.
        info.label.assign(reinterpret_cast<const char*>(bootSector) + serialOffset + 4, kBootLabelLength);
        info.firstDataSector = FatFirstDataSector(info.fs, bootSector);
    }
    // Only a type that names one of these file systems is corrected: a
    // partition of any other type keeps its type whatever its sector holds.
    if (info.expectedOffset != 0 && info.expectedOffset != info.serialOffset) {
        info.typeMismatch = true;
        info.correctedType = CorrectedPartitionType(info.fs);
    }
    return info;
}

int ReadPartitionBootInfo(uint8_t mode, uint8_t& type, const uint8_t* bootSector,
                          uint16_t* serialOffset, std::string* label, uint8_t* clusterSize,
                          int64_t* firstDataSector, uint32_t pauseMs)
{
    const PartitionBootInfo info = AnalysePartitionBootSector(type, bootSector);
    if (serialOffset != nullptr)
        *serialOffset = info.serialOffset;
    if (label != nullptr)
        *label = info.label;
    if (clusterSize != nullptr)
        *clusterSize = info.clusterSize;
    if (firstDataSector != nullptr)
        *firstDataSector = info.firstDataSector;
    if (info.typeMismatch && mode >= 2 && info.correctedType != 0) {
        // Must run before the assignment below, since the message shows both the old and the new
        // type.
        PrintInfo(g_mainView, MsgToken(kMsgPartitionTypeCorrected), BootFsFamilyName(info.fs),
                  unsigned(type), unsigned(info.correctedType));
        type = info.correctedType;
        for (uint32_t left = pauseMs; left > 0;) {
            // A step has to fit 16 bits, so a long pause is split: 150000 ms becomes 60000, 60000
            // and 30000.
            const uint16_t step = left > 60000 ? uint16_t(60000) : uint16_t(left);
            SleepMs(step);
            left -= step;
        }
    }
    return info.fs;
}

char ChooseLetterForPartition(const VolumeLetterCandidate* candidates, std::size_t count,
                              uint32_t serial, uint64_t partitionFirstSector)
{
    if (candidates == nullptr)
        return 0;
    char bySerial = 0;
    std::size_t serialMatches = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const VolumeLetterCandidate& c = candidates[i];
        if (!c.onDisk || c.letter == 0)
            continue;
        if (c.firstSectorKnown) {
            // The device's own start names the partition beyond doubt; a
            // serial read from it (when there is one) must agree.
            if (c.firstSector == partitionFirstSector && (!c.serialKnown || c.serial == serial))
                return c.letter;
            // A known start that differs rules the letter out even when its serial agrees, because
            // a copied partition can carry the same serial.
            continue;
        }
        if (c.serialKnown && c.serial == serial) {
            bySerial = c.letter;
            ++serialMatches;
        }
    }
    // Otherwise only a serial that one letter alone carries decides (letters
    // whose start is known and differs are out already).
    return serialMatches == 1 ? bySerial : 0;
}

// Returns 1 with the letter set, or 0 with the letter cleared.
int FindLetterByTemporarySerial(uint8_t diskCode, uint64_t partitionFirstSector,
                                const uint8_t* bootSector, uint16_t serialOffset, char& letter)
{
    letter = 0;
    // 508 is the last offset at which a four-byte serial still fits in the sector.
    if (bootSector == nullptr || serialOffset == 0 || serialOffset > 512 - 4)
        return 0;
    // Only for a local disk can the map tell which volumes lie on it; a copy
    // elsewhere carries the same serial, so no letter is guessed for others.
    if (diskCode < 0x80 || diskCode > 0x8F)
        return 0;
    const uint32_t serial = LoadLe32(bootSector + serialOffset);
    std::string letters;
    const int found = g_volumeSerialMap.LettersOfDisk(diskCode, false, serial, letters);
    if (found <= 0)
        return 0;
    // The letters with the serial on this disk; each one's device tells in
    // sysfs where its partition starts.
    std::vector<VolumeLetterCandidate> candidates;
    const std::string& sysRoot = g_driveLetterHooks.mapSources.sysRoot;
    for (const char each : letters) {
        // The list of letters ends at the first colon or NUL; what follows is not read as letters.
        if (each == ':' || each == 0)
            break;
        const platform::DriveMapEntry* entry = g_driveMap.FindLetter(each);
        if (entry == nullptr)
            continue;
        VolumeLetterCandidate candidate;
        candidate.letter = each;
        candidate.onDisk = true;
        candidate.serial = entry->serial;
        candidate.serialKnown = entry->serialKnown;
        char node[64];
        std::snprintf(node, sizeof node, "/dev/block/%u:%u/start", entry->major, entry->minor);
        // When the start cannot be read, the candidate stays in the list and can still win by its
        // serial.
        candidate.firstSectorKnown = ReadSysfsNumber(sysRoot + node, candidate.firstSector);
        candidates.push_back(candidate);
    }
    letter = ChooseLetterForPartition(candidates.data(), candidates.size(), serial, partitionFirstSector);
    return letter != 0 ? 1 : 0;
}
