// The drive-letter map that the engine and the front-end both compute.
//
// Linux has no drive letters. Both programs build the same map from the same
// sources with this code: 'C' is the file system mounted at '/', then 'D',
// 'E', ... the other mounted block-device (and network) file systems in order
// of their mount points. Letters that the engine assigned and recorded in
// ZTDRVLTR.LST of the work folder are handed out first: an entry whose
// device (field 4 of its value, by name or device number) is mounted gets
// its recorded letter unless an earlier entry took it. The serial is not
// compared, so that a program that cannot read the devices computes the
// same map.
//
// Each letter carries its device (path and number), mount point, file-system
// type, drive type (from sysfs), the label and serial from the file system's
// boot sector, the free and total bytes of its mount, and whether the marker
// folder "ZantExt" stands at its root.
//
// A device mounted more than once gets one letter, at its shortest mount
// point; a mount hidden by a later mount on the same point is left out.
// Everything read comes from the sources, so tests run the map over fixture
// files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform
{

// Drive types, numbered as the engine has always numbered them.
enum class DriveKind : uint8_t
{
    Unknown = 0,
    Removable = 2,
    Fixed = 3,
    Network = 4,
    Optical = 5,
    Ram = 6,
};

// The name of the drive-letter list in the work folder and its section.
constexpr const char kDriveLetterListName[] = "ZTDRVLTR.LST";
constexpr const char kDriveLetterListSection[] = "ZTDRVLTR.LST";
// The folder that marks a drive prepared for image files.
constexpr const char kMarkerFolderName[] = "ZantExt";

struct DriveMapSources
{
    // The mount table (a file in the format of /proc/self/mountinfo).
    std::string mountInfo = "/proc/self/mountinfo";
    // sysfs: dev/block/M:m and the device folders behind it.
    std::string sysRoot = "/sys";
    // The folder holding ZTDRVLTR.LST, ending in '/'; empty: no list.
    std::string workFolder;
    // Read the boot sectors, the mounts' sizes and the marker folders (off:
    // only the table and sysfs are read).
    bool readVolumes = true;
};

struct DriveMapEntry
{
    char letter = 0;           // 'C' .. 'Z'; 0 when no letter was left
    std::string devicePath;    // the mount's source, such as "/dev/sda1"
    uint64_t device = 0;       // its number (makedev(major, minor))
    uint32_t major = 0;
    uint32_t minor = 0;
    uint64_t diskDevice = 0;   // the whole disk holding it (from sysfs); 0 = unknown
    std::string mountPoint;
    std::string fsType;        // as the mount table names it ("vfat", "ntfs3", ...)
    DriveKind kind = DriveKind::Unknown;
    bool fromList = false;     // the letter came from ZTDRVLTR.LST
    // From the boot sector.
    bool bootSectorRead = false;
    std::string bootFsName;    // "FAT12", "FAT16", "FAT32", "NTFS"; empty when none
    std::string label;         // blanks at the end removed; empty for "NO NAME"
    uint32_t serial = 0;
    bool serialKnown = false;
    // From statvfs of the mount point.
    bool sizesKnown = false;
    uint64_t freeBytes = 0;    // free for the user
    uint64_t totalBytes = 0;
    bool markerFolder = false;  // <mount point>/ZantExt is a folder
};

// One entry of ZTDRVLTR.LST: key = serial, value "\"L|label|fs|device\"".
struct DriveLetterListEntry
{
    uint32_t serial = 0;
    char letter = 0;
    std::string label;
    std::string fsName;
    std::string device;
};

// The entries of the list text (INI format, the section above). Lines that
// do not parse are skipped.
std::vector<DriveLetterListEntry> ParseDriveLetterList(const std::string& text);

// Serial, file-system name and label of a 512-byte boot sector: FAT32 (serial
// 0x43, label 0x47), FAT12/16 (0x27, 0x2B), NTFS (0x48, no label in the boot
// sector). False when the sector holds none of them.
bool ReadBootSectorIdentity(const uint8_t* sector, std::string& fsName, uint32_t& serial,
                            std::string& label);

// The type of the drive of a block device from sysfs: `sysRoot`/dev/block/M:m
// leads to the device's folder (a partition's disk is its parent). Names sr*
// and SCSI type 5 are optical, ram*, zram* and brd are RAM, a removable flag
// of 1 or a USB or MMC transport is removable, anything else fixed. `disk`
// receives the whole disk's number when sysfs gives it.
DriveKind DriveKindFromSysfs(const std::string& sysRoot, uint32_t major, uint32_t minor,
                             uint64_t& disk);

// True for the network file systems the map lists (nfs, nfs4, cifs, smb3,
// smbfs).
bool IsNetworkFileSystem(const std::string& fsType);

class CDriveMap
{
public:
    // Results of Scan.
    static constexpr int kScanOk = 0;
    static constexpr int kScanNoMountTable = 1;  // the mount table could not be read

    // Builds the map anew from `sources`. On failure the map is empty.
    int Scan(const DriveMapSources& sources);

    const std::vector<DriveMapEntry>& Entries() const { return m_entries; }
    const DriveMapSources& Sources() const { return m_sources; }

    // Lookups; null when nothing matches.
    const DriveMapEntry* FindLetter(char letter) const;
    const DriveMapEntry* FindDevice(uint64_t device) const;
    const DriveMapEntry* FindMountPoint(const std::string& mountPoint) const;

    // The letters in use, bit 0 = 'A'.
    uint32_t LetterMask() const;

private:
    DriveMapSources m_sources;
    std::vector<DriveMapEntry> m_entries;  // in letter order; those without one last
};

}  // namespace platform
