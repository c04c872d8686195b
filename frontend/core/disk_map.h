// The disk map: the model behind one picture of the wizards (up to 16 disks as
// a row of boxes, up to 54 partitions of the disk that is looked at as a strip
// of buttons), the reader that fills it from the engine's disk-list file
// "@DISKLIST.ZT@", and the small record and caption functions the wizards
// share.
//
// Three maps exist: g_sourceMap (instance 0: the disks and the source disk's
// partitions), g_targetMap (instance 1: target disks and the target's present
// layout) and g_imageMap (instance 2: the layout after the operation, or the
// image's layout).
//
// Texts read from the disk-list file (identification, partition line, label)
// are kept as the file's code page 850 bytes; captions and tips, which are
// shown, are UTF-8. Captions hold "\r\n" between their two lines.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

constexpr unsigned kMapDisks = 16;
constexpr unsigned kMapPartitions = 54;
constexpr uint8_t kFirstBiosDisk = 0x80;
// The drive number of the pseudo-disk of an image (its partition section).
constexpr uint8_t kImageDiskNumber = 0xA0;

// Partition record states.
constexpr uint32_t kPartitionNormal = 0;
constexpr uint32_t kPartitionChosen = 1;
constexpr uint32_t kPartitionSelectedTarget = 3;

// Partition button code word: 0xF000 + current letter, and these bits.
constexpr uint16_t kButtonCodeBase = 0xF000;
constexpr uint16_t kButtonCodeTova = 0x100;      // the drive holds the ZantExt marker folder
constexpr uint16_t kButtonCodeNoLabel = 0x200;   // the volume has no label

// Partition letters that are not drive letters.
constexpr char kNoLetter = ' ';
constexpr char kImageLetter = '*';     // the image's own partition
constexpr char kPlannedLetter = '#';   // a planned partition

// Reset flags.
constexpr unsigned kResetDisks = 1;
constexpr unsigned kResetPartitions = 2;
constexpr unsigned kResetConnectors = 0x80;
constexpr unsigned kResetAll = 0xFF;

// The wizard mode of the restore of a partition image.
constexpr uint8_t kWizardModePartitionRestore = 175;

struct MapPoint
{
    int32_t x = 0;
    int32_t y = 0;
};

struct MapRect
{
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    bool IsEmpty() const { return right <= left || bottom <= top; }
};

// One disk of the [DISKLIST] section.
struct DiskRecord
{
    uint8_t driveNumber = 0;       // 0x80 + index; 0 = the disk is absent
    uint64_t sectors = 0;          // @Sl / @Sh
    uint16_t cylinders = 0;        // @C (hex)
    uint16_t heads = 0;            // @H (hex)
    uint16_t sectorsPerTrack = 0;  // @S (hex)
    uint64_t bootValue = 0;        // @B (hex, low 32 bits filled)
    uint32_t refusedAsTarget = 0;  // 1 = the disk holds a volume of the running system
    std::string identification;    // @I, first word (at most 254 bytes)
    std::string accessType;        // @T, first word (at most 15 bytes)
    uint8_t sizeRank = 0;          // set by the wizards' disk-box layout
};

// One partition of a "PARTITIONSONDISK#nn" section.
struct PartitionRecord
{
    uint16_t type = 0;             // @Pat
    uint16_t bootFlag = 0;         // @Akt
    uint64_t diskSerial = 0;       // @Sdl / @Sdh
    uint64_t diskSectors = 0;      // @Dsl / @Dsh
    uint64_t startSector = 0;      // @Stl / @Sth
    uint64_t lengthSectors = 0;    // @Lel / @Leh
    uint64_t partitionSerial = 0;  // @Spl / @Sph
    // Free space of the current letter's drive in 512-byte sectors; nullopt =
    // unknown (no letter, not mounted, or statvfs failed).
    std::optional<uint64_t> freeSectors;
    std::string partitionLine;     // key "#nnT", at most 80 bytes
    std::string label;             // key "#nnV", at most 80 bytes
    char currentLetter = kNoLetter;   // @Dlc
    char recordedLetter = 0;          // @Dlo
    uint32_t state = kPartitionNormal;
};

// What a partition button shows of its record.
struct PartitionButtonState
{
    int number = 0;         // instance x 100 + index + 1
    uint16_t code = 0;      // kButtonCodeBase + letter | kButtonCodeTova | kButtonCodeNoLabel
    std::string caption;    // UTF-8
    std::string tip;        // UTF-8
    bool visible = false;
};

// What a disk box shows.
struct DiskButtonState
{
    std::string tip;        // UTF-8; the refusal text of a protected disk
    bool refusedFaces = false;  // shows the refused faces
};

class CDiskMap
{
public:
    explicit CDiskMap(uint8_t instance);
    virtual ~CDiskMap() = default;

    // Flags (kReset*): 0x80 clears the connectors; 1 clears the selected disk
    // and all disk records; 2 clears all partition records, renumbers the
    // buttons and hides them. Always clears m_hasExtended.
    void Reset(unsigned flags);
    void HideAllPartitions();

    std::array<DiskRecord, kMapDisks> m_disks{};
    std::array<PartitionRecord, kMapPartitions> m_partitions{};
    std::array<PartitionButtonState, kMapPartitions> m_partitionButtons{};
    std::array<DiskButtonState, kMapDisks> m_diskButtons{};
    std::array<std::array<MapPoint, 6>, 4> m_connectors{};
    uint8_t m_selectedDisk = 0;       // 1-based; 0 = none
    uint8_t m_hasExtended = 0;
    MapRect m_rect{};
    uint8_t m_instance = 0;
    uint8_t m_selectedPartition = 0;  // 1-based; 0 = none
    // The tip of the image-source dialog's layout box (item 1214), set when the
    // image's partition table there holds an extended partition; UTF-8.
    std::string m_layoutTip;
};

extern CDiskMap g_sourceMap;
extern CDiskMap g_targetMap;
extern CDiskMap g_imageMap;

// ---- Reading the disk list ---------------------------------------------

// The image being restored, as the image-source dialog knows it.
struct DiskListImage
{
    uint64_t startSector = 0;
    uint64_t lengthSectors = 0;
    uint16_t type = 0;           // from the image's saved partition record
    uint16_t bootFlag = 0;
    char recordedLetter = 0;
};

struct DiskListContext
{
    // The image-source dialog is open: partitions come from section 0xA0 and
    // the image's own partition is marked.
    bool imageSourceDialog = false;
    // The image's partition, when the image's start sector is known.
    std::optional<DiskListImage> image;
};

// Results of ReadDiskList.
constexpr int kDiskListRead = 0;
constexpr int kDiskListMissing = 1;   // the file could not be opened; the map is unchanged

// Fills `map` from the disk-list file at `path`. `partitions` false: the
// [DISKLIST] section (Reset 1, up to 16 disks); true: the partition section of
// the map's selected disk (0xA0 in the image-source dialog), up to 54 records
// (Reset 2; g_imageMap is reset too when `map` is g_sourceMap). Keys and
// section names are matched without regard to case; each hex value is parsed
// as 32 bits, a value that does not parse leaves its field as it was (0).
// A file that cannot be opened shows a box and leaves the map unchanged.
int ReadDiskList(const std::string& path, CDiskMap& map, bool partitions,
                 const DiskListContext& context = {});

// The same on the file's text (no box).
void ReadDiskListText(const std::string& text, CDiskMap& map, bool partitions,
                      const DiskListContext& context = {});

// The value of `key` in `section` of an INI text (first section and first key
// that match without regard to case; the value trimmed of blanks and tabs,
// at most 1,023 bytes); nullopt when absent.
std::optional<std::string> IniValue(const std::string& text, const std::string& section,
                                    const std::string& key);

// A hex field after the first occurrence of `key` in `value` ("@Sl:" ...):
// leading blanks skipped, an optional "0x", at least one hex digit, at most 32
// bits; nullopt otherwise.
std::optional<uint32_t> HexField(const std::string& value, const std::string& key);

// ---- Records and captions ----------------------------------------------

// True when any of the 54 records has an extended type.
bool HasMarkedPartition(const CDiskMap& map);

// The type for 0x05 and 0x0F, else 0.
uint16_t ExtendedTypeOf(uint16_t type);

// The size text of a caption: "%lu MB " of sectors >> 11 below 1 GiB, else
// "%.2f GB " of (sectors >> 11) / 1024 with a decimal comma.
std::string FormatSizeText(uint64_t sectors);

// "# n \r\n" + the size text of disk `diskIndex` (0..15) of `map` (null =
// g_sourceMap).
std::string FormatDiskCaption(unsigned diskIndex, const CDiskMap* map = nullptr);

// The refusal of a disk prepared as an image store.
std::string FormatTovaDiskRefusal(uint64_t sectors);

// "Sicherung_Partition_am_2026_12_19.000" / "..._ganze_Festplatte_..." for the
// local date `date` (null = now).
std::string DefaultBackupFileName(bool partition, const std::tm* date = nullptr);

// The bit of a drive letter in a drive mask: the letter is upper-cased
// first; 'A'..'Z' give bit 0..25, every other character (' ', '*', '#') 0.
uint32_t LetterMaskBit(char letter);

// True when `mountPoint` + "/ZantExt" is a folder (the name is compared as
// the file system does: case-sensitive).
bool IsTovaMountPoint(const std::string& mountPoint);

// The same for a drive letter through the drive-letter map.
bool IsTovaLetter(char letter);

// ---- Selection ---------------------------------------------------------

// Whether the wizard that is open lets partitions be chosen (the backup wizard
// in partition mode, the image-source dialog with a mode, or the restore
// dialog with a mode and a known image start). Selection functions do nothing
// (false / 0) without it.
struct SelectionContext
{
    bool active = false;
    uint8_t restorePlacement = 0;   // 4: a planned target partition stands for a present one
};

// The clicked record (0-based index) becomes the selected partition of `map`:
// state 3 in g_imageMap, 1 in the other maps, all other records 0. In
// g_imageMap the job's drive mask `driveMask` is rebuilt from the chosen
// record's letter. False when the context is not active.
bool SelectTargetPartition(CDiskMap& map, unsigned recordIndex, const SelectionContext& context,
                           uint32_t& driveMask);

// 1-based index of the first record with state 3, or 0.
unsigned FirstSelected(const CDiskMap& map, const SelectionContext& context);

// Clears `driveMask`; 1-based index of the first record of `map` whose start,
// length and type equal `record`'s and whose letter is not '#', or 0.
unsigned FindMatchingPartition(const CDiskMap& map, const PartitionRecord& record,
                               const SelectionContext& context, uint32_t& driveMask);

// ---- Protection of the running system ----------------------------------

// What the running system must not lose: the letters of the volumes mounted
// at /, /boot, /boot/efi, /usr and /var and of those holding the program and
// the work folder, and the whole-disk devices holding any of them or an
// active swap area.
struct ProtectedVolumes
{
    uint32_t letterMask = 0;                 // bit n = 'A' + n
    std::vector<uint64_t> diskDevices;       // makedev numbers of whole disks
    std::vector<uint64_t> volumeDevices;     // device numbers of the volumes themselves
};

// The protected volumes of this system (drive map of g_driveMapSources,
// /proc/swaps, the given folders).
ProtectedVolumes FindProtectedVolumes(const std::string& programFolder,
                                      const std::string& workFolder,
                                      const std::string& swapsPath = "/proc/swaps");

// Used by CheckTargetNotSystemDisk; the UI sets it once at start-up, tests set
// their own.
extern ProtectedVolumes g_protectedVolumes;

// Device number of the whole disk behind drive 0x80 + `diskIndex` of this
// process (ZT_DISKS or /sys/block, as the engine counts them): st_rdev of a
// block device; nullopt for an image file or an unknown drive.
std::optional<uint64_t> DiskDeviceOfIndex(unsigned diskIndex);

struct TargetCheckContext
{
    uint8_t wizardMode = 0;       // kWizardModePartitionRestore: target hits do not count...
    bool imageStartKnown = false; // ... when the image start is known
};

// The refusal tip of a target disk that holds the system letter `letter`.
std::string FormatSystemDiskRefusal(char letter);

// Looks for a protected volume among the partitions of g_sourceMap and
// g_targetMap (by letter, and by the disk device of the map's selected disk).
// At the first hit the disk's record in g_targetMap gets refusedAsTarget = 1,
// in g_sourceMap too unless the mode is 175; when not `quiet` and the hit was
// in the target map, the target disk box gets the refusal tip and the refused
// faces, the partition buttons of g_targetMap and g_imageMap are hidden and
// both maps' selected disk becomes 0. True after a hit.
bool CheckTargetNotSystemDisk(bool quiet, const TargetCheckContext& context = {});

// ---- The connector arrow -----------------------------------------------

struct LayoutArrow
{
    int32_t sourceLeft = 0;
    int32_t sourceY = 0;
    int32_t sourceRight = 0;
    int32_t targetLeft = 0;
    int32_t targetY = 0;
    int32_t targetRight = 0;

    void Init() { *this = LayoutArrow{}; }
    void Clear() { *this = LayoutArrow{}; }
    bool IsSet() const { return sourceY > 0 && targetY > 0; }
    int32_t MidX() const { return (sourceLeft + sourceRight) / 2; }
    int32_t MidY() const { return (targetLeft + targetRight) / 2; }
};

extern LayoutArrow g_layoutArrow;
