// Volume bitmaps of FAT and NTFS volumes, the scanner that turns them into
// runs, and the cluster-list files.
#include "engine/disk/volume_bitmap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/shell/console_screen.h"
#include "engine/shell/message_box.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/text_view.h"
#include "engine/shell/timing.h"
#include "platform/desktop_user.h"
#include "platform/file_io.h"

// Reads the allocation map of a FAT or NTFS volume and turns it into runs of used and free units.
// Sectors come in through a VolumeSectorReader, CByteReader cuts byte ranges out of them, and one
// of two readers delivers the map with one bit per unit, set meaning in use. CVolumeBitmapScanner
// fetches that map piece by piece, collects runs in a batch and hands the free ones on as sector
// ranges. CreateClusterList saves the same map to a file, an 8-byte unit count followed by the
// bits, which the scanner reads when the volume itself fails. A scanner needs a Reset with a
// nonzero scale before it yields runs, and its position lives in the object, so one scanner serves
// one pass at a time.
std::string g_clusterListFolder;

namespace
{

// Both Open methods refuse a volume with another sector size, so byte and sector conversions below
// can rely on this one constant.
constexpr uint32_t kSectorBytes = 512;
// Sectors read at a time by the readers.
constexpr uint32_t kReadChunkSectors = 256;

// Values are put together byte by byte, so the pointer needs no alignment and the result does not
// depend on the byte order of the host.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const uint8_t* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

// The counterpart of Le64, used for the header of a cluster-list file: 0x0102 is stored as 02 01
// followed by six zero bytes.
void PutLe64(uint8_t* p, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Zero needs its own test, because 0 & (0 - 1) is 0 and would pass. 8 & 7 gives 0, while 12 & 11
// gives 8 and fails.
bool IsPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Bytes of a volume read through the sector reader, bounded by the volume.
class CByteReader
{
public:
    CByteReader(VolumeSectorReader reader, uint64_t sectors) : m_reader(std::move(reader)), m_sectors(sectors) {}

    // Reads whole sectors into m_chunk and copies out the wanted part. After a failure `out` may
    // already hold the chunks that were read before it, so a caller must drop the buffer.
    bool Read(uint64_t offset, size_t length, uint8_t* out)
    {
        const uint64_t limit = m_sectors * kSectorBytes;
        // Compared by subtraction, since offset + length could wrap around for values taken from a
        // damaged volume.
        if (offset > limit || length > limit - offset)
            return false;
        uint64_t sector = offset / kSectorBytes;
        size_t skip = static_cast<size_t>(offset % kSectorBytes);
        while (length > 0) {
            // Rounds up to the sectors the rest touches. Offset 1000 with length 100 starts in
            // sector 1 at skip 488, and (488 + 100 + 511) / 512 gives 2 sectors, although 100
            // bytes would fit in one.
            const uint64_t needed = (skip + length + kSectorBytes - 1) / kSectorBytes;
            const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(needed, kReadChunkSectors));
            m_chunk.resize(static_cast<size_t>(count) * kSectorBytes);
            if (!m_reader(sector, count, m_chunk.data()))
                return false;
            const size_t take = std::min(length, m_chunk.size() - skip);
            std::memcpy(out, m_chunk.data() + skip, take);
            out += take;
            length -= take;
            sector += count;
            // Later chunks start on a sector boundary; just the first one can begin inside a
            // sector.
            skip = 0;
        }
        return true;
    }

private:
    VolumeSectorReader m_reader;
    uint64_t m_sectors;
    // Kept between calls so that its memory can be used again; the content has no meaning after
    // Read returns.
    std::vector<uint8_t> m_chunk;
};

// ---------------------------------------------------------------- FAT

class CFatBitmapReader : public CVolumeBitmapReader
{
public:
    CFatBitmapReader(VolumeSectorReader reader, uint64_t partitionSectors)
        : m_bytes(std::move(reader), partitionSectors), m_partitionSectors(partitionSectors)
    {
    }

    // Checks the boot sector and derives the layout from it. Members are assigned while the checks
    // still run, so the object may be used only after true; OpenVolumeBitmapReader drops it
    // otherwise.
    bool Open(const uint8_t* boot)
    {
        if (Le16(boot + 0x1FE) != 0xAA55 || Le16(boot + 0x0B) != kSectorBytes)
            return false;
        const uint32_t spc = boot[0x0D];
        const uint32_t reserved = Le16(boot + 0x0E);
        const uint32_t fats = boot[0x10];
        const uint32_t rootEntries = Le16(boot + 0x11);
        const uint32_t total16 = Le16(boot + 0x13);
        const uint32_t fatSize16 = Le16(boot + 0x16);
        // The 16-bit sector count wins when it is set; larger volumes leave it 0 and use the
        // 32-bit field. The FAT size on the next line follows the same pattern.
        const uint64_t total = total16 != 0 ? total16 : Le32(boot + 0x20);
        const uint64_t fatSize = fatSize16 != 0 ? fatSize16 : Le32(boot + 0x24);
        // These tests come before the arithmetic: spc is a divisor further down, and a total
        // beyond the partition would lead to reads outside it.
        if (!IsPowerOfTwo(spc) || reserved == 0 || fats == 0 || fats > 16 || fatSize == 0 || total == 0 ||
            total > m_partitionSectors)
            return false;
        // Root directory entries take 32 bytes each, rounded up to whole sectors: 224 entries give
        // 14 sectors. FAT32 has no fixed root directory and gets 0 here.
        const uint64_t rootSectors = (static_cast<uint64_t>(rootEntries) * 32 + kSectorBytes - 1) / kSectorBytes;
        // With 1 reserved sector, 2 FATs of 9 sectors and 14 root sectors the data starts at
        // sector 33. A total of 2880 at one sector per cluster then leaves 2847 clusters, which
        // makes the volume FAT12.
        m_dataStart = reserved + fats * fatSize + rootSectors;
        if (m_dataStart >= total)
            return false;
        // Rounded down: sectors behind the last whole cluster belong to no cluster, and ReadUnits
        // reports them as used.
        m_clusters = (total - m_dataStart) / spc;
        if (m_clusters == 0)
            return false;
        uint32_t activeFat = 0;
        if (fatSize16 == 0) {
            // Only FAT32 keeps its FAT size in the 32-bit field.
            m_bits = 32;
            // The highest cluster number is m_clusters + 1, so this limit keeps it below the FAT32
            // mark for bad clusters and inside the 28 bits that Entry keeps.
            if (rootEntries != 0 || m_clusters > 0x0FFFFFF5u)
                return false;
            const uint16_t extFlags = Le16(boot + 0x28);
            if ((extFlags & 0x80) != 0)
                activeFat = extFlags & 0x0F;  // mirroring off: one FAT is the live one
            // With mirroring off the low four bits can name a FAT the volume does not have; its
            // offset would point into the data region.
            if (activeFat >= fats)
                return false;
            m_fileSystem = VolumeFileSystem::Fat32;
        } else if (m_clusters < 4085) {
            // The entry width follows from the cluster count alone, as FAT defines it; the type
            // text in the boot sector is not consulted.
            m_bits = 12;
            m_fileSystem = VolumeFileSystem::Fat12;
        } else {
            // So many clusters would mean FAT32, which contradicts the 16-bit FAT size found
            // above, so the volume is refused.
            if (m_clusters >= 65525)
                return false;
            m_bits = 16;
            m_fileSystem = VolumeFileSystem::Fat16;
        }
        // The FAT must hold an entry for every cluster.
        if (fatSize * kSectorBytes * 8 / m_bits < m_clusters + 2)
            return false;
        // Byte offset of the live FAT from the start of the volume. LoadEntries adds the position
        // of an entry to it.
        m_fatOffset = (reserved + activeFat * fatSize) * kSectorBytes;
        m_sectorsPerUnit = spc;
        m_volumeSectors = total;
        // A unit is spc sectors counted from sector 0 of the volume, not from the data region, so
        // unit and cluster borders need not coincide. Rounding up gives a last, shorter unit a bit
        // of its own.
        m_units = (total + spc - 1) / spc;
        m_dataEnd = m_dataStart + m_clusters * spc;
        return true;
    }

    // Builds the bits from FAT entries. A unit counts as used when any part of it lies outside the
    // clusters or in a cluster whose entry is not 0.
    bool ReadUnits(uint64_t first, uint64_t count, uint8_t* bits) override
    {
        // Bit 0 of the first output byte stands for `first`, so that the pieces can be joined as
        // bytes; a start that is not a multiple of 8 would shift the map.
        if (first % 8 != 0 || first > m_units || count > m_units - first)
            return false;
        std::memset(bits, 0, static_cast<size_t>((count + 7) / 8));
        if (count == 0)
            return true;
        const uint64_t spc = m_sectorsPerUnit;
        const uint64_t firstSector = first * spc;
        const uint64_t endSector = (first + count) * spc;
        // The clusters any unit of the range touches.
        const uint64_t dataFrom = std::max(firstSector, m_dataStart);
        // Ends at the last whole cluster, so lastCluster below stays within m_clusters + 1 and
        // LoadEntries accepts the range.
        const uint64_t dataTo = std::min(endSector, m_dataEnd);
        uint64_t firstCluster = 0;
        // When the range touches no cluster nothing is loaded. Each of its units then fails the
        // bounds test in the loop, so Entry is not asked with stale data.
        if (dataFrom < dataTo) {
            firstCluster = (dataFrom - m_dataStart) / spc + 2;
            const uint64_t lastCluster = (dataTo - 1 - m_dataStart) / spc + 2;
            if (!LoadEntries(firstCluster, lastCluster - firstCluster + 1))
                return false;
        }
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t a = (first + i) * spc;
            const uint64_t b = a + spc;
            // Boot sectors, FATs, root directory and the tail behind the last cluster have no FAT
            // entry. Marking them used keeps them out of the free runs.
            bool used = a < m_dataStart || b > m_dataEnd;
            if (!used) {
                // A unit has the size of a cluster and can straddle two of them. With spc 4 and
                // data from sector 33, unit 10 covers sectors 40 to 43: the first lies in cluster
                // 3, the last in cluster 4, and either one in use makes the unit used.
                const uint64_t c1 = (a - m_dataStart) / spc + 2;
                const uint64_t c2 = (b - 1 - m_dataStart) / spc + 2;
                used = Entry(c1 - firstCluster) != 0 || Entry(c2 - firstCluster) != 0;
            }
            if (used)
                bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (1u << (i % 8)));
        }
        return true;
    }

    // Counts clusters rather than units, so the area before the data region is left out. Any
    // nonzero entry counts, marks for bad clusters included. After false, `used` holds a partial
    // sum.
    bool CountUsedClusters(uint64_t& used, uint64_t& total) override
    {
        used = 0;
        total = m_clusters;
        // Bounds the memory for one step: 262144 entries of FAT32 take 1 MiB.
        constexpr uint64_t kStep = 1u << 18;
        // Cluster numbers begin at 2, so the last one is m_clusters + 1.
        for (uint64_t c = 2; c < m_clusters + 2; c += kStep) {
            const uint64_t n = std::min(kStep, m_clusters + 2 - c);
            if (!LoadEntries(c, n))
                return false;
            for (uint64_t i = 0; i < n; ++i)
                used += Entry(i) != 0 ? 1 : 0;
        }
        return true;
    }

private:
    // Loads the FAT entries of clusters first .. first + count - 1 (all
    // inside 2 .. clusters + 1); Entry(i) is then the one of first + i.
    bool LoadEntries(uint64_t first, uint64_t count)
    {
        if (first < 2 || count == 0 || first + count > m_clusters + 2)
            return false;
        m_loadedFirst = first;
        m_loadedCount = count;
        // Rounded down to the byte in which the first entry begins, and `to` is rounded up. For
        // FAT12 clusters 3 and 4 this gives bytes 4 to 7 of the FAT, and m_entryBase 4 lets Entry
        // find cluster 3 at index 0.
        const uint64_t from = first * m_bits / 8;
        const uint64_t to = ((first + count) * m_bits + 7) / 8;
        m_entryBase = from;
        m_entries.assign(static_cast<size_t>(to - from) + 1, 0);
        return m_bytes.Read(m_fatOffset + from, static_cast<size_t>(to - from), m_entries.data());
    }

    // Returns the raw entry; the callers test it for 0, which marks a free cluster.
    uint32_t Entry(uint64_t index) const
    {
        if (index >= m_loadedCount)
            return 1;  // never asked for; counts as used
        const uint64_t cluster = m_loadedFirst + index;
        if (m_bits == 12) {
            const size_t at = static_cast<size_t>(cluster * 3 / 2 - m_entryBase);
            const uint16_t pair = Le16(&m_entries[at]);
            // Two FAT12 entries share three bytes. The odd cluster takes the upper 12 bits of its
            // byte pair, the even one the lower 12.
            return (cluster & 1) != 0 ? pair >> 4 : pair & 0x0FFFu;
        }
        const size_t at = static_cast<size_t>(cluster * m_bits / 8 - m_entryBase);
        if (m_bits == 16)
            return Le16(&m_entries[at]);
        // The top four bits of a FAT32 entry are reserved. Without the mask a free cluster with
        // one of them set would look used.
        return Le32(&m_entries[at]) & 0x0FFFFFFFu;
    }

    CByteReader m_bytes;
    uint64_t m_partitionSectors;
    uint64_t m_dataStart = 0;
    // First sector behind the last whole cluster, counted from the start of the volume like
    // m_dataStart.
    uint64_t m_dataEnd = 0;
    uint64_t m_clusters = 0;
    uint32_t m_bits = 0;
    uint64_t m_fatOffset = 0;
    std::vector<uint8_t> m_entries;  // one spare byte behind for the FAT12 pair
    // Byte offset within the FAT of m_entries[0].
    uint64_t m_entryBase = 0;
    uint64_t m_loadedFirst = 0;
    uint64_t m_loadedCount = 0;
};

// ---------------------------------------------------------------- NTFS

struct NtfsRun
{
    // Position of the run within the attribute's data, in clusters; lcn is its place on the volume
    // and length its number of clusters.
    uint64_t vcn = 0;
    uint64_t lcn = 0;
    uint64_t length = 0;
};

// The unnamed data attribute of a file record.
struct NtfsData
{
    bool resident = false;
    std::vector<uint8_t> value;  // resident data
    std::vector<NtfsRun> runs;   // non-resident: from VCN 0 on
    uint64_t dataSize = 0;
    // ReadStream checks dataSize alone, so a user of the data has to check this size first, as
    // Open does for the bitmap. Clusters behind it may hold old content.
    uint64_t initializedSize = 0;
};

constexpr uint32_t kNtfsAttributeData = 0x80;
constexpr uint32_t kNtfsAttributeEnd = 0xFFFFFFFFu;
constexpr uint32_t kNtfsBitmapRecord = 6;

class CNtfsBitmapReader : public CVolumeBitmapReader
{
public:
    CNtfsBitmapReader(VolumeSectorReader reader, uint64_t partitionSectors)
        : m_bytes(std::move(reader), partitionSectors), m_partitionSectors(partitionSectors)
    {
    }

    // Goes from the boot sector to the first MFT record, through that record's runs to record 6,
    // and keeps the data attribute found there in m_bitmap for ReadUnits. Anything inconsistent on
    // the way returns false.
    bool Open(const uint8_t* boot)
    {
        if (std::memcmp(boot + 3, "NTFS    ", 8) != 0 || Le16(boot + 0x0B) != kSectorBytes ||
            Le16(boot + 0x1FE) != 0xAA55)
            return false;
        const uint8_t spcCode = boot[0x0D];
        uint64_t spc = spcCode;
        // Values above 0x80 are a negative power of two: 0xF8 gives shift 8 and thus 256 sectors
        // per cluster. 0x80 itself stays a plain 128.
        if (spcCode > 0x80) {
            const unsigned shift = 256u - spcCode;
            if (shift > 16)
                return false;
            spc = 1ull << shift;
        }
        const uint64_t total = Le64(boot + 0x28);
        if (!IsPowerOfTwo(spc) || total == 0 || total > m_partitionSectors)
            return false;
        m_clusterBytes = spc * kSectorBytes;
        m_clusters = total / spc;
        // A positive code counts clusters, a negative one is the exponent of a byte size: 0xF6 is
        // -10, so a record has 1024 bytes. Code 0 yields size 1 and fails the range test below.
        const int8_t recordCode = static_cast<int8_t>(boot[0x40]);
        uint64_t recordSize = 0;
        if (recordCode > 0)
            recordSize = static_cast<uint64_t>(recordCode) * m_clusterBytes;
        else if (recordCode >= -16)
            recordSize = 1ull << static_cast<unsigned>(-recordCode);
        // FixRecord steps through the record in whole sectors, and the header fields read later
        // all lie within the first 512 bytes.
        if (recordSize < kSectorBytes || recordSize > 65536 || recordSize % kSectorBytes != 0)
            return false;
        m_recordSize = static_cast<size_t>(recordSize);
        const uint64_t mftCluster = Le64(boot + 0x30);
        if (m_clusters == 0 || mftCluster >= m_clusters)
            return false;

        // The MFT's own record gives where the MFT lies; record 6 is $Bitmap.
        std::vector<uint8_t> record(m_recordSize);
        if (!m_bytes.Read(mftCluster * m_clusterBytes, m_recordSize, record.data()) || !FixRecord(record))
            return false;
        NtfsData mft;
        if (!FindData(record, mft) || mft.resident)
            return false;
        // Read through the runs, because the MFT may be fragmented and record 6 need not follow
        // record 0 on the disk. With 1024-byte records it starts at byte 6144 of the MFT.
        if (!ReadStream(mft, kNtfsBitmapRecord * recordSize, m_recordSize, record.data()) || !FixRecord(record))
            return false;
        if (!FindData(record, m_bitmap))
            return false;
        // The map needs a bit for each cluster: 1001 clusters take 126 bytes. A shorter map would
        // make later reads fail halfway through a scan.
        const uint64_t bitmapBytes = (m_clusters + 7) / 8;
        if (m_bitmap.dataSize < bitmapBytes || m_bitmap.initializedSize < bitmapBytes)
            return false;
        m_fileSystem = VolumeFileSystem::Ntfs;
        // Here a unit is exactly a cluster, because NTFS clusters count from sector 0; no shifting
        // as for FAT is needed.
        m_sectorsPerUnit = static_cast<uint32_t>(spc);
        m_units = m_clusters;
        m_volumeSectors = total;
        return true;
    }

    // The bitmap on disk has the bit order the callers expect, so its bytes are copied as they
    // are.
    bool ReadUnits(uint64_t first, uint64_t count, uint8_t* bits) override
    {
        if (first % 8 != 0 || first > m_units || count > m_units - first)
            return false;
        const size_t bytes = static_cast<size_t>((count + 7) / 8);
        if (bytes == 0)
            return true;
        if (!ReadStream(m_bitmap, first / 8, bytes, bits))
            return false;
        // Clears the bits behind the last requested unit, which may be set on disk and would be
        // counted as used clusters. For a count of 13 the mask of the second byte is 0x1F.
        if (count % 8 != 0)
            bits[bytes - 1] = static_cast<uint8_t>(bits[bytes - 1] & ((1u << (count % 8)) - 1));
        return true;
    }

    bool CountUsedClusters(uint64_t& used, uint64_t& total) override
    {
        used = 0;
        total = m_clusters;
        std::vector<uint8_t> bits(kBitmapPieceBytes);
        for (uint64_t first = 0; first < m_units; first += kBitmapPieceUnits) {
            const uint64_t count = std::min<uint64_t>(kBitmapPieceUnits, m_units - first);
            if (!ReadUnits(first, count, bits.data()))
                return false;
            // Counting set bits by whole bytes works because ReadUnits has cleared the surplus
            // bits of the last one.
            for (size_t i = 0; i < (count + 7) / 8; ++i)
                used += static_cast<uint64_t>(__builtin_popcount(bits[i]));
        }
        return true;
    }

private:
    // Checks a file record and undoes its update sequence: the last two bytes
    // of every sector must hold the sequence number and get back their value.
    bool FixRecord(std::vector<uint8_t>& record) const
    {
        if (std::memcmp(record.data(), "FILE", 4) != 0)
            return false;
        const size_t usaOffset = Le16(&record[4]);
        const size_t usaCount = Le16(&record[6]);
        // The array holds the sequence number and one saved pair per sector, so a 1024-byte record
        // needs a count of 3. An offset below 8 would overlap the two fields just read.
        if (usaCount != m_recordSize / kSectorBytes + 1 || usaOffset < 8 ||
            usaOffset + 2 * usaCount > m_recordSize)
            return false;
        const uint16_t sequence = Le16(&record[usaOffset]);
        for (size_t i = 1; i < usaCount; ++i) {
            uint8_t* tail = &record[i * kSectorBytes - 2];
            // A different value means that this sector was not written together with the others,
            // so the record cannot be relied on.
            if (Le16(tail) != sequence)
                return false;
            tail[0] = record[usaOffset + 2 * i];
            tail[1] = record[usaOffset + 2 * i + 1];
        }
        return (Le16(&record[0x16]) & 1) != 0;  // in use
    }

    // The unnamed data attribute of the record (runs from VCN 0).
    bool FindData(const std::vector<uint8_t>& record, NtfsData& data) const
    {
        // The length in use comes from the record itself and is capped, so that a wrong value
        // cannot lead the loop beyond the buffer.
        const size_t used = std::min<size_t>(Le32(&record[0x18]), m_recordSize);
        size_t at = Le16(&record[0x14]);
        while (at + 8 <= used) {
            const uint8_t* a = &record[at];
            const uint32_t type = Le32(a);
            if (type == kNtfsAttributeEnd)
                break;
            const uint32_t length = Le32(a + 4);
            // At least 24 bytes guarantee that the fields ParseData reads for resident data exist,
            // and that the loop moves forward.
            if (length < 24 || length % 8 != 0 || length > used - at)
                return false;
            // Offset 9 is the length of the name. A named data stream is passed over, as its
            // content is not the file's main data.
            if (type == kNtfsAttributeData && a[9] == 0)
                return ParseData(a, length, data);
            at += length;
        }
        // An attribute list is not followed: data whose attribute stands in another record counts
        // as not found.
        return false;
    }

    bool ParseData(const uint8_t* a, uint32_t length, NtfsData& data) const
    {
        const uint16_t flags = Le16(a + 12);
        if ((flags & 0x4001) != 0)  // compressed or encrypted
            return false;
        if (a[8] == 0) {
            const uint32_t valueLength = Le32(a + 16);
            const uint32_t valueOffset = Le16(a + 20);
            // Subtracting after the first comparison avoids a sum that could exceed 32 bits.
            if (valueOffset > length || valueLength > length - valueOffset)
                return false;
            data.resident = true;
            data.value.assign(a + valueOffset, a + valueOffset + valueLength);
            data.dataSize = data.initializedSize = valueLength;
            return true;
        }
        // The non-resident header fields read below reach to byte 63. A first VCN other than 0
        // would leave the beginning of the data without runs.
        if (length < 64 || Le64(a + 16) != 0)  // an extent that does not start the data
            return false;
        const uint32_t runsOffset = Le16(a + 32);
        if (runsOffset >= length || Le16(a + 34) != 0)
            return false;
        data.resident = false;
        data.dataSize = Le64(a + 48);
        data.initializedSize = Le64(a + 56);
        return ParseRuns(a + runsOffset, length - runsOffset, data.runs);
    }

    // Decodes a run list; every run must lie inside the volume. A sparse run
    // (no clusters) is refused: the maps read here never have one.
    bool ParseRuns(const uint8_t* p, size_t size, std::vector<NtfsRun>& runs) const
    {
        // Each run gives its start as a signed distance from the previous one, so lcn accumulates.
        // The bytes 21 10 00 02 mean 16 clusters at 512; 11 08 F0 after them means 8 clusters at
        // 512 - 16 = 496, with vcn 16.
        uint64_t vcn = 0;
        int64_t lcn = 0;
        size_t at = 0;
        while (at < size && p[at] != 0) {
            // The low half of the header byte tells how many bytes hold the length, the high half
            // how many hold the distance.
            const unsigned lengthBytes = p[at] & 0x0F;
            const unsigned offsetBytes = p[at] >> 4;
            if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes == 0 || offsetBytes > 8 ||
                lengthBytes + offsetBytes >= size - at)
                return false;
            uint64_t runLength = 0;
            for (unsigned i = 0; i < lengthBytes; ++i)
                runLength |= static_cast<uint64_t>(p[at + 1 + i]) << (8 * i);
            uint64_t delta = 0;
            for (unsigned i = 0; i < offsetBytes; ++i)
                delta |= static_cast<uint64_t>(p[at + 1 + lengthBytes + i]) << (8 * i);
            // Eight bytes already fill the value, and a shift by 64 would be undefined. A single
            // byte F0 has bit 7 set and becomes -16.
            if (offsetBytes < 8 && (delta & (1ull << (8 * offsetBytes - 1))) != 0)
                delta |= ~0ull << (8 * offsetBytes);  // negative: sign-extend
            const int64_t step = static_cast<int64_t>(delta);
            // Tested before the addition, because overflow of a signed integer is undefined.
            if ((step > 0 && lcn > std::numeric_limits<int64_t>::max() - step) ||
                (step < 0 && lcn < std::numeric_limits<int64_t>::min() - step))
                return false;
            lcn += step;
            // Subtracting runLength, already known to be at most m_clusters, checks the end of the
            // run without a sum that could wrap.
            if (lcn < 0 || runLength == 0 || runLength > m_clusters ||
                static_cast<uint64_t>(lcn) > m_clusters - runLength)
                return false;
            runs.push_back({vcn, static_cast<uint64_t>(lcn), runLength});
            vcn += runLength;
            at += 1 + lengthBytes + offsetBytes;
        }
        return !runs.empty();
    }

    // Bytes offset .. offset + length - 1 of an attribute's data.
    bool ReadStream(const NtfsData& data, uint64_t offset, size_t length, uint8_t* out)
    {
        if (offset > data.dataSize || length > data.dataSize - offset)
            return false;
        if (data.resident) {
            std::memcpy(out, data.value.data() + offset, length);
            return true;
        }
        // Each pass copies up to the end of one run, since the next one may lie anywhere on the
        // volume.
        while (length > 0) {
            const uint64_t vcn = offset / m_clusterBytes;
            const NtfsRun* run = nullptr;
            for (const NtfsRun& r : data.runs) {
                if (vcn >= r.vcn && vcn - r.vcn < r.length) {
                    run = &r;
                    break;
                }
            }
            // The runs found in the record may cover less than dataSize claims; the read then
            // fails instead of returning invented bytes.
            if (run == nullptr)
                return false;
            const uint64_t runEnd = (run->vcn + run->length) * m_clusterBytes;
            const size_t take = static_cast<size_t>(std::min<uint64_t>(length, runEnd - offset));
            // With 4096-byte clusters and a run of 8 clusters from vcn 16 at lcn 496, offset 70000
            // lies 4464 bytes into the run, which is byte 2036080 of the volume.
            const uint64_t disk = run->lcn * m_clusterBytes + (offset - run->vcn * m_clusterBytes);
            if (!m_bytes.Read(disk, take, out))
                return false;
            out += take;
            offset += take;
            length -= take;
        }
        return true;
    }

    CByteReader m_bytes;
    uint64_t m_partitionSectors;
    uint64_t m_clusterBytes = 0;
    uint64_t m_clusters = 0;
    size_t m_recordSize = 0;
    // Filled once by Open. For a resident bitmap it holds the bytes themselves, otherwise the runs
    // that ReadStream follows on each request.
    NtfsData m_bitmap;
};

// write may accept fewer bytes than asked or be interrupted, so it is repeated with the remainder.
// A result of 0 counts as failure, which keeps the loop from spinning.
bool WriteFully(int fd, const uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// The bytes a piece from `start` holds of a map of `total` units.
size_t PieceBytes(uint64_t start, uint64_t total)
{
    // Rounds up to whole bytes: 20 remaining units take 3. `start` must not exceed `total`, or the
    // difference wraps around.
    return static_cast<size_t>(std::min<uint64_t>(kBitmapPieceBytes, (total - start + 7) / 8));
}

}  // namespace

// ---------------------------------------------------------------- readers

VolumeSectorReader MakeDescriptorSectorReader(int fd, uint64_t firstSector, uint64_t sectors)
{
    // The descriptor is captured as a number and not duplicated, so it must stay open as long as
    // the returned reader is in use.
    return [fd, firstSector, sectors](uint64_t sector, uint32_t count, uint8_t* buffer) {
        // Keeps a request inside the volume, so a wrong sector number cannot reach a neighbouring
        // partition.
        if (sector > sectors || count > sectors - sector)
            return false;
        const size_t bytes = static_cast<size_t>(count) * kSectorBytes;
        return platform::ReadFullyAt(fd, buffer, bytes, (firstSector + sector) * kSectorBytes) ==
               static_cast<ssize_t>(bytes);
    };
}

// Picks the file system from sector 0 and returns null when neither reader accepts it. A volume
// with the NTFS name that fails its checks is not tried as FAT.
std::unique_ptr<CVolumeBitmapReader> OpenVolumeBitmapReader(const VolumeSectorReader& reader,
                                                            uint64_t partitionSectors)
{
    uint8_t boot[kSectorBytes];
    if (!reader || partitionSectors == 0 || !reader(0, 1, boot))
        return nullptr;
    if (std::memcmp(boot + 3, "NTFS    ", 8) == 0) {
        auto ntfs = std::make_unique<CNtfsBitmapReader>(reader, partitionSectors);
        if (ntfs->Open(boot))
            return ntfs;
        return nullptr;
    }
    auto fat = std::make_unique<CFatBitmapReader>(reader, partitionSectors);
    if (fat->Open(boot))
        return fat;
    return nullptr;
}

// ---------------------------------------------------------------- scanner

CVolumeBitmapScanner::CVolumeBitmapScanner(std::unique_ptr<CVolumeBitmapReader> volume, char letter)
    : m_volume(std::move(volume)), m_answer(std::make_unique<VolumeBitmapAnswer>()), m_driveLetter(letter)
{
    // Scale 0 leaves the scanner idle: NextBatchRun reports the end at once until Reset sets the
    // sectors per unit.
    Reset(0);
}

// Starts a new scan, and clears the unit totals of the previous one with it.
void CVolumeBitmapScanner::Reset(uint64_t scale)
{
    m_freeRunCount = 0;
    m_freeUnits = 0;
    m_usedUnits = 0;
    m_piecesFetched = 0;
    // If the volume failed during the last scan, this one reads the list file from the beginning.
    // The Reset after that returns to the volume.
    m_source = m_source == kBitmapVolumeFailed ? kBitmapFromFile : kBitmapFromVolume;
    m_scale = scale;
    m_totalUnits = 0;
    m_nextUnit = 0;
    m_runIndex = 0;
    m_runCount = 0;
    m_runStarts.fill(0);
    m_runLengths.fill(0);
    m_batchCapacity = kBatchCapacity;
    m_failed = false;
    m_sectorScanStarted = false;
    // Forces the first piece to be fetched again, so that a new scan does not work on the old map.
    m_answerValid = false;
}

// False means either that the run was stored and filled the batch, or that it was refused. Callers
// tell the two apart by m_failed.
bool CVolumeBitmapScanner::StoreRun(uint64_t start, uint64_t length)
{
    if (m_runCount >= kBatchSlots) {
        // Never written beyond the slots: the scan ends, the volume is copied whole.
        m_failed = true;
        PrintErrorText(g_mainView, "\nFatal ERROR at clusterscan! Data Index Error!\n");
        SleepMs(3000);
        return false;
    }
    m_runStarts[m_runCount] = start;
    m_runLengths[m_runCount] = length;
    ++m_runCount;
    return m_runCount < m_batchCapacity;
}

bool CVolumeBitmapScanner::AddRun(uint64_t start, uint64_t length) { return StoreRun(start, length); }

// The mark shares the word with the start, so a unit number must not reach that bit. NextRun uses
// it to pick out free runs and strips it.
bool CVolumeBitmapScanner::AddMarkedRun(uint64_t start, uint64_t length)
{
    return StoreRun(start | kFreeRunMark, length);
}

// Fills m_answer with the piece holding `unit`, starting at a multiple of 8: unit 13 starts at 8.
// bitmapSize counts the units from there to the end of the volume, not just those in the piece.
// FetchBitmapPiece sets m_answerValid after its own checks.
uint32_t CVolumeBitmapScanner::GetVolumePiece(uint64_t unit)
{
    m_answerValid = false;
    if (!m_volume)
        return kBitmapStatusNoVolume;
    const uint64_t total = m_volume->Units();
    const uint64_t start = unit & ~7ull;
    if (start >= total)
        return kBitmapStatusError;
    m_answer->startingUnit = start;
    m_answer->bitmapSize = total - start;
    const uint64_t count = std::min(kBitmapPieceUnits, total - start);
    if (!m_volume->ReadUnits(start, count, m_answer->bits.data()))
        return kBitmapStatusError;
    return total - start > kBitmapPieceUnits ? kBitmapStatusMore : kBitmapStatusOk;
}

// Reads one piece of a list written by CreateClusterList and leaves m_answer in the same form as
// GetVolumePiece does.
uint32_t CVolumeBitmapScanner::FetchFromFile(uint64_t unit)
{
    m_answerValid = false;
    const std::string path = ClusterListPath(m_driveLetter);
    if (path.empty())
        return kBitmapStatusError;
    // A symbolic link under this name is refused, so the map is not taken from some other file.
    platform::CFileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.IsOpen())
        return kBitmapStatusError;
    struct stat info {};
    uint8_t head[8];
    // Asks the open descriptor instead of the path, so the size checked belongs to the file that
    // is read.
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return kBitmapStatusError;
    if (platform::ReadFullyAt(file.Get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
        ShowMessageBox("LCNSIZEERROR", "LCN", 0);
        PrintError(g_mainView, MsgToken(kMsgClusterListDamaged), m_driveLetter);
        return kBitmapStatusError;
    }
    // The header is the unit count of the whole volume: 1001 units require a file of exactly 8 +
    // 126 = 134 bytes.
    const uint64_t total = Le64(head);
    const uint64_t start = unit & ~7ull;
    // The file must hold exactly the map of its size, and of the volume's
    // size when the volume is known; anything else is a damaged list.
    const bool sizeOk = total != 0 && total <= (std::numeric_limits<uint64_t>::max() - 7) &&
                        static_cast<uint64_t>(info.st_size) == 8 + (total + 7) / 8 &&
                        (!m_volume || m_volume->Units() == total);
    bool readOk = false;
    // PieceBytes subtracts start from total, so a start beyond the end has to be excluded first.
    if (sizeOk && start < total) {
        const size_t bytes = PieceBytes(start, total);
        readOk = platform::ReadFullyAt(file.Get(), m_answer->bits.data(), bytes, 8 + start / 8) ==
                 static_cast<ssize_t>(bytes);
    }
    if (!readOk) {
        PrintError(g_mainView, MsgToken(kMsgClusterListDamaged), m_driveLetter);
        return kBitmapStatusError;
    }
    m_answer->startingUnit = start;
    m_answer->bitmapSize = total - start;
    return total - start > kBitmapPieceUnits ? kBitmapStatusMore : kBitmapStatusOk;
}

// Asks the volume first and turns to the list file when it reports an error. A missing volume is
// returned as its own status, without trying the file.
uint32_t CVolumeBitmapScanner::GetVolumeBitmap(uint64_t unit)
{
    if (m_source == kBitmapFromVolume) {
        const uint32_t status = GetVolumePiece(unit);
        if (status == kBitmapStatusOk || status == kBitmapStatusMore || status == kBitmapStatusNoVolume)
            return status;
        // The rest of this scan stays with the file. Switching midway keeps the unit numbers
        // valid, because FetchFromFile demands the same unit count as the volume.
        m_source = kBitmapVolumeFailed;
    }
    return FetchFromFile(unit);
}

// Fills the batch with runs, starting at `position`, which is in sectors and is divided by the
// scale. It ends with a full batch, the end of the map or a failure, and just the full batch
// leaves a unit to go on with in m_nextUnit.
uint8_t CVolumeBitmapScanner::FetchBitmapPiece(uint64_t position)
{
    m_runIndex = 0;
    m_runCount = 0;
    // A failed piece leaves an empty batch: nothing of it is handed out.
    auto fail = [this]() {
        m_runCount = 0;
        m_nextUnit = kNoNextUnit;
        return kPieceFailed;
    };
    if (m_scale == 0 || m_failed)
        return fail();
    uint64_t unit = position / m_scale;
    m_nextUnit = kNoNextUnit;

    // The open run is kept outside the loop, so one that crosses from one piece into the next
    // comes out whole.
    bool haveRun = false;
    bool runUsed = false;
    uint64_t runStart = 0;
    // Closes the open run at `end`; false when the batch is full.
    auto closeRun = [&](uint64_t end) {
        const uint64_t length = end - runStart;
        if (runUsed) {
            m_usedUnits += length;
            return AddRun(runStart, length);
        }
        ++m_freeRunCount;
        m_freeUnits += length;
        return AddMarkedRun(runStart, length);
    };

    for (;;) {
        // A batch that ended inside the piece in hand goes on in it; only a
        // unit outside it fetches a new piece.
        uint32_t status = m_answerStatus;
        if (!m_answerValid || unit < m_answer->startingUnit ||
            unit - m_answer->startingUnit >= std::min(m_answer->bitmapSize, kBitmapPieceUnits)) {
            // Bits that a fetch leaves untouched read as used, so they cannot pass for free space.
            m_answer->bits.fill(0xFF);
            status = GetVolumeBitmap(unit);
            if (status != kBitmapStatusOk && status != kBitmapStatusMore)
                return fail();
            ++m_piecesFetched;
            const VolumeBitmapAnswer& fetched = *m_answer;
            // The piece must contain `unit` and start less than 8 units before it, and its status
            // must agree with its size. Otherwise the loop could skip units or fail to end.
            if (fetched.startingUnit > unit || unit - fetched.startingUnit >= 8 ||
                fetched.bitmapSize <= unit - fetched.startingUnit ||
                (status == kBitmapStatusMore) != (fetched.bitmapSize > kBitmapPieceUnits))
                return fail();
            m_answerValid = true;
            m_answerStatus = status;
        }
        const VolumeBitmapAnswer& answer = *m_answer;
        const uint64_t pieceStart = answer.startingUnit;
        // bitmapSize counts from the start of the piece, so it is the size of the whole map just
        // for the piece at unit 0.
        if (pieceStart == 0)
            m_totalUnits = answer.bitmapSize;
        const uint64_t end = pieceStart + std::min(answer.bitmapSize, kBitmapPieceUnits);
        const uint8_t* bits = answer.bits.data();
        uint64_t u = unit;
        while (u < end) {
            const uint64_t index = u - pieceStart;
            // Whole bytes that go on with the open run are passed over at once.
            if (haveRun && index % 8 == 0 && u + 8 <= end && bits[index / 8] == (runUsed ? 0xFF : 0x00)) {
                u += 8;
                continue;
            }
            // Bit 0 is the lowest unit. A map of 8 units with byte 0x0F gives a used run of 4
            // units from 0 and a free one of 4 from unit 4.
            const bool used = (bits[index / 8] >> (index % 8) & 1) != 0;
            if (!haveRun) {
                haveRun = true;
                runUsed = used;
                runStart = u;
            } else if (used != runUsed) {
                const bool room = closeRun(u);
                // Checked before `room`, because closeRun returns false both for a full batch and
                // for a run that was not stored.
                if (m_failed)
                    return fail();
                runStart = u;
                runUsed = used;
                if (!room) {
                    // The next batch begins with the run that is open here.
                    m_nextUnit = u;
                    return kPieceBatchFull;
                }
            }
            ++u;
        }
        if (status == kBitmapStatusMore) {
            // The open run is not closed at the border of a piece; the next piece continues it.
            unit = end;
            continue;
        }
        // The return value is not needed: a batch that becomes full here is complete anyway, as no
        // run follows.
        if (haveRun)
            closeRun(end);
        return m_failed ? fail() : kPieceComplete;
    }
}

// Returns true at the end and false when it hands out a run. Runs of both kinds come out, and
// `start` still carries the free mark.
bool CVolumeBitmapScanner::NextBatchRun(uint64_t& start, uint64_t& length)
{
    if (m_scale == 0) {
        m_nextUnit = kNoNextUnit;
        start = kScanEndStart;
        length = 0;
        return true;
    }
    // After a failure the runs left in the batch are not handed out either.
    if (m_failed || m_runIndex >= m_runCount) {
        bool filled = false;
        // The last comparison keeps the product of unit and scale from exceeding kScanEndStart and
        // wrapping around.
        if (!m_failed && m_nextUnit != kNoNextUnit && m_nextUnit <= kScanEndStart / m_scale)
            filled = FetchBitmapPiece(m_nextUnit * m_scale) != kPieceFailed && m_runCount > 0;
        if (!filled) {
            start = kScanEndStart / m_scale;
            length = 0;
            m_runCount = 0;
            m_runIndex = 0;
            // With the batch empty and no next unit, further calls report the end again until
            // Reset.
            m_nextUnit = kNoNextUnit;
            return true;
        }
    }
    start = m_runStarts[m_runIndex];
    length = m_runLengths[m_runIndex];
    ++m_runIndex;
    return false;
}

// Skips used runs and returns the next free one in units; true means the end. On entry `start` 0
// restarts the scan, and any other value continues from the scanner's own position, not from that
// value. A run that begins at unit 0 must therefore not be passed back unchanged.
bool CVolumeBitmapScanner::NextRun(uint64_t& start, uint64_t& length)
{
    if (start == 0)
        Reset(m_scale);
    for (;;) {
        uint64_t runStart = 0;
        uint64_t runLength = 0;
        if (NextBatchRun(runStart, runLength))
            break;
        if ((runStart & kFreeRunMark) != 0) {
            start = runStart & ~kFreeRunMark;
            length = runLength;
            return false;
        }
    }
    start = kScanEndStart;
    length = 0;
    return true;
}

// Here true means that a run was found, the opposite of NextRun. The range is in sectors, shifted
// by firstSector to count from where the volume's own start is counted.
bool CVolumeBitmapScanner::NextFreeSectors(uint64_t firstSector, uint64_t& start, uint64_t& length)
{
    if (m_scale == 0 || m_failed)
        return false;
    // The first call starts the scan; any start other than 0 goes on with it.
    uint64_t unit = m_sectorScanStarted ? kScanEndStart : 0;
    uint64_t units = 0;
    const bool end = NextRun(unit, units);
    m_sectorScanStarted = true;  // also after NextRun's restart
    if (end || m_failed)
        return false;
    const uint64_t limit = m_volume ? m_volume->VolumeSectors() : m_totalUnits * m_scale;
    // A unit behind the end would make the subtraction of `sector` from `limit` wrap around.
    if (unit >= (limit + m_scale - 1) / m_scale)
        return false;
    const uint64_t sector = unit * m_scale;
    const uint64_t available = limit - sector;
    start = firstSector + sector;
    // Cuts the run at the end of the volume. With a limit of 1003 sectors and scale 8, 6 units
    // from unit 120 start at sector 960 and have 43 sectors, not 48.
    length = units >= (available + m_scale - 1) / m_scale ? available : units * m_scale;
    return true;
}

std::shared_ptr<CVolumeBitmapScanner> OpenVolumeScanner(const VolumeSectorReader& reader,
                                                        uint64_t partitionSectors, char letter)
{
    std::unique_ptr<CVolumeBitmapReader> volume = OpenVolumeBitmapReader(reader, partitionSectors);
    if (!volume)
        return nullptr;
    // Read before the move, after which `volume` is empty.
    const uint32_t spc = volume->SectorsPerUnit();
    auto scanner = std::make_shared<CVolumeBitmapScanner>(std::move(volume), letter);
    scanner->Reset(spc);
    return scanner;
}

// Wraps the scanner as a function that yields one free range per call. A null scanner yields none.
std::function<bool(uint64_t& start, uint64_t& length)> FreeSectorRunsOf(std::shared_ptr<CVolumeBitmapScanner> scanner,
                                                                         uint64_t firstSector)
{
    // The captured pointer keeps the scanner alive. Copies of the function share its position and
    // so continue one another's scan.
    return [scanner, firstSector](uint64_t& start, uint64_t& length) {
        return scanner && scanner->NextFreeSectors(firstSector, start, length);
    };
}

// ---------------------------------------------------------------- list files

std::string ClusterListPath(char letter)
{
    if (letter >= 'a' && letter <= 'z')
        letter = static_cast<char>(letter - 'a' + 'A');
    // An empty path stands for "no list possible"; each caller tests for it before touching the
    // disk.
    if (letter < 'A' || letter > 'Z' || g_clusterListFolder.empty())
        return std::string();
    // The folder is joined without a separator, so it has to end in a slash. CreateClusterList
    // adds one when it chooses the folder.
    return g_clusterListFolder + "ClusterlistDriveLetter_" + letter + ".clu";
}

// A missing file is no error here, and while no folder is set nothing is removed.
void DeleteClusterLists()
{
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const std::string path = ClusterListPath(letter);
        if (!path.empty())
            ::unlink(path.c_str());
    }
}

// Writes the map of the volume to the list file of `letter` and returns the status of the last
// piece, or an error after which no list remains.
uint32_t CreateClusterList(CVolumeBitmapScanner& scanner, char letter)
{
    if (g_clusterListFolder.empty()) {
        std::string folder = g_programFolder;
        if (!folder.empty() && folder.back() != '/')
            folder += '/';
        if (folder.empty() || ::access(folder.c_str(), W_OK) != 0) {
            PrintErrorText(g_mainView, "This mode requires to run Zantorium 'zt32.exe' \nfrom a read and writeable media \n");
            SleepMs(8000);
            return 1;
        }
        g_clusterListFolder = folder;
        // Done once, when the folder is chosen. Lists from an earlier run could otherwise be taken
        // for current ones, while those made in this run for other letters are kept.
        DeleteClusterLists();
    }
    const std::string path = ClusterListPath(letter);
    int fd = -1;
    if (!path.empty()) {
        // A new file of our own: never through a link, never into another's file.
        ::unlink(path.c_str());
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        PrintError(g_mainView, "Could not create Clusterlistfile at %s\n", path);
        SleepMs(2000);
        return 1;
    }
    platform::CFileDescriptor file(fd);
    platform::HandToDesktopUser(fd);

    uint32_t result = kBitmapStatusOk;
    bool writeFailed = false;
    uint64_t unit = 0;
    for (bool first = true;; first = false) {
        // Asks the volume directly and not through GetVolumeBitmap, whose fallback would read the
        // very file being written.
        const uint32_t status = scanner.GetVolumePiece(unit);
        if (status != kBitmapStatusOk && status != kBitmapStatusMore) {
            result = status;
            break;
        }
        const VolumeBitmapAnswer& answer = scanner.Answer();
        // The first piece starts at unit 0, so its bitmapSize is the total that FetchFromFile
        // later compares with the file size.
        if (first) {
            uint8_t head[8];
            PutLe64(head, answer.bitmapSize);
            if (!WriteFully(fd, head, sizeof head)) {
                writeFailed = true;
                break;
            }
        }
        const size_t bytes = PieceBytes(answer.startingUnit, answer.startingUnit + answer.bitmapSize);
        if (!WriteFully(fd, answer.bits.data(), bytes)) {
            writeFailed = true;
            break;
        }
        if (status == kBitmapStatusOk)
            break;
        // Reached just when more units follow; the piece was then full, so its bytes times 8 is
        // exactly the number of units written.
        unit = answer.startingUnit + 8ull * bytes;
    }
    // Errors of delayed writes may show up first in fsync; without it an incomplete list could
    // pass as good.
    if (!writeFailed && result == kBitmapStatusOk && ::fsync(fd) != 0)
        writeFailed = true;
    if (writeFailed) {
        result = kBitmapStatusError;
        PrintError(g_mainView, MsgToken(kMsgClusterListNotWritten), letter);
    }
    // A partial list is removed, so that a later scan does not find it in place of the volume's
    // map.
    if (result != kBitmapStatusOk)
        ::unlink(path.c_str());
    return result;
}
