// Volume bitmaps: which parts of a FAT12/16/32 or NTFS volume hold data.
//
// The readers take the volume's own structures (the FAT, or the $Bitmap file
// found through the MFT) from the partition's raw sectors, so they work on
// image files and block devices alike, mounted or not. Other file systems
// have no reader: their volumes are copied sector by sector.
//
// The map is kept in units of sectors-per-cluster sectors counted from the
// volume's sector 0 (unit n = volume sectors n x spc .. n x spc + spc - 1),
// which is what the copy loop counts in. On NTFS a unit is a cluster. On FAT
// cluster 2 starts behind the FATs and the root folder, which need not be a
// whole number of clusters away from sector 0: there the system area counts
// as used and a unit is used when any cluster it touches is used (every FAT
// entry other than 0, bad clusters included), so no sector that holds data
// ever lies in a free unit.
//
// CVolumeBitmapScanner fetches the map in pieces of 524,288 units and turns
// it into runs of used and free units, handed out in batches of at most 19.
// CreateClusterList saves a volume's map into the cluster-list file
// "%sClusterlistDriveLetter_%c.clu" of the work folder (8 bytes of the size
// in units, then the bits, least significant first); the scanner reads the
// file when the volume cannot answer. A list file that is short in any way
// is refused, never read as free space: the volume is then copied whole.
//
// Main thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Reads `count` 512-byte sectors of the partition, from the partition-
// relative `sector` on, into `buffer`; true only when all were read.
using VolumeSectorReader = std::function<bool(uint64_t sector, uint32_t count, uint8_t* buffer)>;

// A sector reader over a descriptor (image file or block device) whose
// partition begins at sector `firstSector` of it and holds `sectors`
// sectors; reads that reach beyond the partition fail. The descriptor must
// stay open while the reader is used.
VolumeSectorReader MakeDescriptorSectorReader(int fd, uint64_t firstSector, uint64_t sectors);

enum class VolumeFileSystem : uint8_t
{
    None,
    Fat12,
    Fat16,
    Fat32,
    Ntfs,
};

// The used-unit map of one volume, read on demand piece by piece.
class CVolumeBitmapReader
{
public:
    virtual ~CVolumeBitmapReader() = default;

    VolumeFileSystem FileSystem() const { return m_fileSystem; }
    // Sectors per unit: the sectors per cluster of the file system.
    uint32_t SectorsPerUnit() const { return m_sectorsPerUnit; }
    // Units of the map.
    uint64_t Units() const { return m_units; }
    // The volume's sectors as its boot sector gives them (never more than
    // the partition's).
    uint64_t VolumeSectors() const { return m_volumeSectors; }

    // Writes the bits of units first .. first + count - 1 into `bits`
    // (ceil(count / 8) bytes, least significant bit first, set = used).
    // `first` must be a multiple of 8 and the range inside the map. False
    // when the sectors cannot be read or the structures are damaged.
    virtual bool ReadUnits(uint64_t first, uint64_t count, uint8_t* bits) = 0;

    // The file system's clusters and how many of them are in use, counted as
    // its own checker counts them (FAT: entries other than 0 of clusters
    // 2 ..; NTFS: set bits of $Bitmap).
    virtual bool CountUsedClusters(uint64_t& used, uint64_t& total) = 0;

protected:
    VolumeFileSystem m_fileSystem = VolumeFileSystem::None;
    uint32_t m_sectorsPerUnit = 1;
    uint64_t m_units = 0;
    uint64_t m_volumeSectors = 0;
};

// Recognises a FAT12/16/32 or NTFS volume by its boot sector and returns its
// reader; null for any other file system, a sector size other than 512
// bytes, a volume larger than its partition or damaged structures.
std::unique_ptr<CVolumeBitmapReader> OpenVolumeBitmapReader(const VolumeSectorReader& reader,
                                                            uint64_t partitionSectors);

// Statuses of a bitmap fetch.
constexpr uint32_t kBitmapStatusOk = 0;              // the rest of the map is in the answer
constexpr uint32_t kBitmapStatusMore = 0x80000005u;  // more pieces follow
constexpr uint32_t kBitmapStatusError = 0xC0000001u;
constexpr uint32_t kBitmapStatusNoVolume = 0xC0000008u;  // no volume bound: the file is not tried

// Sizes of the answer of a fetch.
constexpr size_t kBitmapPieceBytes = 65536;
constexpr uint64_t kBitmapPieceUnits = kBitmapPieceBytes * 8;  // 524,288
constexpr size_t kBitmapAnswerSize = 16 + kBitmapPieceBytes;   // 65,552

// The answer of a fetch: the first unit of the piece (a multiple of 8), the
// units from there to the end of the map, and up to 65,536 bytes of bits.
struct VolumeBitmapAnswer
{
    uint64_t startingUnit = 0;
    uint64_t bitmapSize = 0;
    std::array<uint8_t, kBitmapPieceBytes> bits{};
};

// Results of FetchBitmapPiece.
constexpr uint8_t kPieceComplete = 0;
constexpr uint8_t kPieceBatchFull = 1;
constexpr uint8_t kPieceFailed = 2;

// Sources of the map.
constexpr uint8_t kBitmapFromVolume = 0;
constexpr uint8_t kBitmapFromFile = 1;
constexpr uint8_t kBitmapVolumeFailed = 2;

constexpr uint64_t kNoNextUnit = ~0ull;
// The start a finished scan gives.
constexpr uint64_t kScanEndStart = 0x7FFFFFFFFFFFFFFFull;
// Marks a free run in the batch.
constexpr uint64_t kFreeRunMark = 1ull << 63;

constexpr size_t kBatchSlots = 21;
constexpr uint8_t kBatchCapacity = 19;

class CVolumeBitmapScanner
{
public:
    // `volume` may be null (only the list file of `letter` is read then).
    // Reset(0): nothing is handed out until a scale is set.
    explicit CVolumeBitmapScanner(std::unique_ptr<CVolumeBitmapReader> volume = nullptr, char letter = 0);

    // Clears counters, runs and sums; batch capacity 19; the source becomes
    // the file after a failed volume, else the volume. `scale`: the position
    // units per map unit (positions given to the scanner are divided by it;
    // the sectors per cluster when positions are volume sectors).
    void Reset(uint64_t scale);

    // Append a used run / a free run (start | 2^63) to the batch. Nothing is
    // stored beyond the 21 slots: the scan is then marked failed and ends (a
    // whole copy). True while the batch has room (count below the capacity).
    bool AddRun(uint64_t start, uint64_t length);
    bool AddMarkedRun(uint64_t start, uint64_t length);

    // The next run of the batch, the next batch fetched when it is used up;
    // true at the end (start = 2^63 - 1 divided by the scale, length 0).
    bool NextBatchRun(uint64_t& start, uint64_t& length);

    // The next free run (in units); a start of 0 restarts the scan. True at
    // the end (start 2^63 - 1, length 0).
    bool NextRun(uint64_t& start, uint64_t& length);

    // Fetches the piece of the map that holds `unit` into the answer: from the
    // volume while it is the source (a failure other than "no volume" makes
    // the list file the source), else from the list file, which must hold
    // every byte the piece needs. A status above.
    uint32_t GetVolumeBitmap(uint64_t unit);

    // The same from the volume alone (the list file is never read).
    uint32_t GetVolumePiece(uint64_t unit);

    // Fills the batch from position (position / scale = the first unit):
    // kPieceComplete at the end of the map, kPieceBatchFull (next unit set to
    // where it stopped), kPieceFailed.
    uint8_t FetchBitmapPiece(uint64_t position);

    // For the copy loop: the next free run in sectors of the source, units
    // converted with the sectors per unit and moved by `firstSector` (the
    // volume's first sector), cut to the sectors the map covers. The first
    // call starts the scan. False when no free run is left, also after any
    // failure, so every remaining sector is copied.
    bool NextFreeSectors(uint64_t firstSector, uint64_t& start, uint64_t& length);

    const VolumeBitmapAnswer& Answer() const { return *m_answer; }
    CVolumeBitmapReader* Volume() const { return m_volume.get(); }
    char DriveLetter() const { return m_driveLetter; }
    bool Failed() const { return m_failed; }

    uint32_t m_freeRunCount = 0;
    uint64_t m_freeUnits = 0;
    uint64_t m_usedUnits = 0;
    uint32_t m_piecesFetched = 0;
    uint8_t m_source = kBitmapFromVolume;
    uint64_t m_scale = 0;
    uint64_t m_totalUnits = 0;
    uint64_t m_nextUnit = kNoNextUnit;
    uint32_t m_runIndex = 0;
    uint32_t m_runCount = 0;
    std::array<uint64_t, kBatchSlots> m_runStarts{};
    std::array<uint64_t, kBatchSlots> m_runLengths{};
    uint8_t m_batchCapacity = kBatchCapacity;

private:
    uint32_t FetchFromFile(uint64_t unit);
    bool StoreRun(uint64_t start, uint64_t length);

    std::unique_ptr<CVolumeBitmapReader> m_volume;
    std::unique_ptr<VolumeBitmapAnswer> m_answer;
    char m_driveLetter = 0;
    bool m_failed = false;
    bool m_sectorScanStarted = false;
    // The answer holds a piece fetched by FetchBitmapPiece, with its status.
    bool m_answerValid = false;
    uint32_t m_answerStatus = kBitmapStatusOk;
};

// The scanner of the volume the sector reader reaches (a partition of
// `partitionSectors` sectors), set to count in volume sectors (scale = the
// sectors per unit); null when the volume has no map (another file system,
// or damaged): it is then copied sector by sector.
std::shared_ptr<CVolumeBitmapScanner> OpenVolumeScanner(const VolumeSectorReader& reader,
                                                        uint64_t partitionSectors, char letter);

// The free runs of `scanner` as absolute sectors of the source, for a volume
// that begins at `firstSector`: each call gives the next run, false when none
// is left (what the copy loop's volume hook asks for).
std::function<bool(uint64_t& start, uint64_t& length)> FreeSectorRunsOf(std::shared_ptr<CVolumeBitmapScanner> scanner,
                                                                         uint64_t firstSector);

// The folder of the cluster-list files, ending in '/'; chosen by the first
// CreateClusterList of the run (the work folder) when it is empty.
extern std::string g_clusterListFolder;

// "<folder>ClusterlistDriveLetter_<letter>.clu".
std::string ClusterListPath(char letter);

// Saves the map of the scanner's volume into the list file of `letter`:
// 0 when the whole map was written; 1 when the file cannot be created (or no
// writable folder exists); any other value is the failed fetch's status, or
// kBitmapStatusError for a write that did not take every byte. On every
// failure the file is deleted, so the scanner never reads a part of a map.
uint32_t CreateClusterList(CVolumeBitmapScanner& scanner, char letter);

// Deletes the list files of the letters A..Z in the folder.
void DeleteClusterLists();
