/*
 * Builds a drive-letter map by joining the mount table, sysfs, boot sectors and a list of recorded
 * letters. Scan does the work in a fixed order: parse the table, drop hidden mounts, merge mounts
 * of one device, sort by mount point, read the volumes if asked, then hand out letters and sort by
 * letter. The free functions parse the separate sources and keep no state. The lookups search the
 * entries of the last Scan, so they find nothing before one has succeeded.
 */
#include "platform/drive_map.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/file_io.h"

namespace platform
{

namespace
{

// One visible line of the mount table.
struct MountLine
{
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string root;
    std::string mountPoint;
    std::string fsType;
    std::string source;
};

// Decodes the octal escapes of a mount-table field (\040 blank, \011 tab,
// \012 line feed, \134 backslash, and any other three-digit one).
std::string DecodeMountField(const std::string& field)
{
    // A backslash without three octal digits behind it is copied as it stands. The first digit may
    // be at most 3 so that the value fits one byte: \040 gives 0*64 + 4*8 + 0 = 32, a blank, and
    // \377 gives 255.
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Takes "8:1" apart into 8 and 1. The first number must end exactly at the colon and the second at
// the end of the text, so "8x:1" and "8:1x" fail. On failure the two outputs keep their old
// values.
bool ParseMajorMinor(const std::string& text, uint32_t& major, uint32_t& minor)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size())
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long ma = std::strtoul(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + colon || ma > UINT32_MAX)
        return false;
    const unsigned long mi = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (errno != 0 || *end != '\0' || mi > UINT32_MAX)
        return false;
    major = static_cast<uint32_t>(ma);
    minor = static_cast<uint32_t>(mi);
    return true;
}

// A line: id parent M:m root mount-point options [optional ...] - type source super.
bool ParseMountLine(const std::string& line, MountLine& mount)
{
    // The line is split at blanks before the escapes are decoded. Decoding first would turn \040
    // in a path into a real blank and break that path into two fields.
    std::istringstream in(line);
    std::vector<std::string> fields{std::istream_iterator<std::string>(in),
                                    std::istream_iterator<std::string>()};
    if (fields.size() < 9)
        return false;
    // The optional fields start at index 6 and their number varies, so the type and the source can
    // only be found from the "-" that ends them. Without optional fields the dash is at 6, the
    // type at 7 and the source at 8.
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-")
        ++dash;
    if (dash + 2 >= fields.size())
        return false;
    if (!ParseMajorMinor(fields[2], mount.major, mount.minor))
        return false;
    mount.root = DecodeMountField(fields[3]);
    mount.mountPoint = DecodeMountField(fields[4]);
    mount.fsType = DecodeMountField(fields[dash + 1]);
    mount.source = DecodeMountField(fields[dash + 2]);
    // Lines whose mount point is not an absolute path are refused; Scan then passes over them.
    return !mount.mountPoint.empty() && mount.mountPoint[0] == '/';
}

bool ReadTextFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // Reads up to end of file instead of asking for the size first, because files under /proc and
    // /sys do not report their real length.
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// A file that cannot be read gives an empty string, the same as an empty file. Callers compare the
// result with values such as "1" or "5", so a missing sysfs attribute simply does not match.
std::string FirstLineOf(const std::string& path)
{
    std::string text;
    if (!ReadTextFile(path, text))
        return std::string();
    const size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos)
        text.resize(end);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

bool PathExists(const std::string& path)
{
    // stat follows links, so a link whose target is gone counts as not existing.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Resolves links to an absolute path, or returns an empty string when the path does not exist or
// cannot be resolved.
std::string RealPath(const std::string& path)
{
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr)
        return std::string();
    return buffer;
}

std::string ParentFolder(const std::string& path)
{
    // "/a/b" gives "/a"; "/a" and a name without a slash both give "/".
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool StartsWith(const std::string& text, const char* prefix)
{
    // compare clips the range to the text's length, so a text shorter than the prefix does not
    // match and nothing past its end is read.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

uint32_t LoadLe32(const uint8_t* p)
{
    // Assembled byte by byte, so neither the host's byte order nor the alignment of p matters: 78
    // 56 34 12 gives 0x12345678.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Mount points in the order the letters follow: byte order, '/' first.
bool MountPointBefore(const std::string& a, const std::string& b)
{
    return a < b;
}

// Of two mount points of one device the one to show: '/' first, then the
// shorter, then byte order.
bool PreferredMountPoint(const std::string& a, const std::string& b)
{
    // When both are "/" the answer is false, so an equal mount point does not replace the one
    // already held.
    if (a == "/" || b == "/")
        return a == "/" && b != "/";
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

// Fills in what the volume itself can tell. The steps are independent: one that fails leaves its
// fields at their defaults and the others still run.
void ReadVolume(DriveMapEntry& entry)
{
    // A network source is no local device, and an optical drive's boot sector is left unread. A
    // source that is not an absolute path cannot be opened as a device either.
    if (entry.kind != DriveKind::Network && entry.kind != DriveKind::Optical &&
        !entry.devicePath.empty() && entry.devicePath[0] == '/') {
        // O_NONBLOCK keeps the open from waiting when the source turns out to be a FIFO; the type
        // can only be checked once the descriptor exists.
        CFileDescriptor fd(::open(entry.devicePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        uint8_t sector[512];
        struct stat st;
        // Only a device or an image file is read, never a pipe or terminal
        // that a mount table names.
        const bool readable =
            fd.IsOpen() && ::fstat(fd.Get(), &st) == 0 && (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode));
        if (readable && ReadFullyAt(fd.Get(), sector, sizeof sector, 0) == ssize_t(sizeof sector)) {
            // Set once the full 512 bytes arrived, even if no known file system is found in them.
            // bootSectorRead without serialKnown therefore means a readable but unrecognised
            // sector.
            entry.bootSectorRead = true;
            entry.serialKnown =
                ReadBootSectorIdentity(sector, entry.bootFsName, entry.serial, entry.label);
        }
    }
    struct statvfs vfs;
    if (::statvfs(entry.mountPoint.c_str(), &vfs) == 0) {
        // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is zero. With
        // f_blocks 1000 and f_frsize 4096 the total is 4096000 bytes. The casts make the products
        // 64 bits wide.
        const uint64_t unit = vfs.f_frsize != 0 ? uint64_t(vfs.f_frsize) : uint64_t(vfs.f_bsize);
        entry.sizesKnown = true;
        // f_bavail leaves out the blocks reserved for root, so this can be less than the space
        // that is physically free.
        entry.freeBytes = uint64_t(vfs.f_bavail) * unit;
        entry.totalBytes = uint64_t(vfs.f_blocks) * unit;
    }
    std::string marker = entry.mountPoint;
    // Only a mount point such as "/" already ends in a slash; the others need one before the
    // folder name.
    if (marker.empty() || marker.back() != '/')
        marker += '/';
    marker += kMarkerFolderName;
    struct stat st;
    entry.markerFolder = ::stat(marker.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<DriveLetterListEntry> ParseDriveLetterList(const std::string& text)
{
    std::vector<DriveLetterListEntry> entries;
    bool inSection = false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = Trimmed(line);
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            // A header without its closing bracket gives an empty name, which ends the current
            // section. The name is put in upper case because the constant it is compared with is
            // upper case, so the file may use either.
            std::string name = close == std::string::npos ? std::string() : line.substr(1, close - 1);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return char(std::toupper(c)); });
            inSection = name == kDriveLetterListSection;
            continue;
        }
        if (!inSection)
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = Trimmed(line.substr(0, equals));
        std::string value = Trimmed(line.substr(equals + 1));
        // At most eight hexadecimal digits, so the strtoul further down cannot exceed 32 bits.
        if (key.empty() || key.size() > 8 ||
            key.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            continue;
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        std::vector<std::string> parts;
        size_t start = 0;
        for (int i = 0; i < 3; ++i) {
            const size_t bar = value.find('|', start);
            if (bar == std::string::npos)
                break;
            parts.push_back(value.substr(start, bar - start));
            start = bar + 1;
        }
        parts.push_back(value.substr(start));
        // The letter must be one character, while an empty label, file system or device is
        // accepted here. Scan is the one that passes over entries without a device.
        if (parts.size() != 4 || parts[0].size() != 1)
            continue;
        const char letter = char(std::toupper(static_cast<unsigned char>(parts[0][0])));
        if (letter < 'A' || letter > 'Z')
            continue;
        DriveLetterListEntry entry;
        entry.serial = static_cast<uint32_t>(std::strtoul(key.c_str(), nullptr, 16));
        entry.letter = letter;
        entry.label = parts[1];
        entry.fsName = parts[2];
        entry.device = parts[3];
        entries.push_back(entry);
    }
    return entries;
}

// The caller must supply the start of the sector, in practice all 512 bytes: the checks reach up
// to offset 0x56. The outputs are cleared first, so a false result leaves them empty and zero.
bool ReadBootSectorIdentity(const uint8_t* sector, std::string& fsName, uint32_t& serial,
                            std::string& label)
{
    struct Layout
    {
        const char* name;
        size_t nameOffset;
        size_t serialOffset;
        size_t labelOffset;  // 0: none
    };
    // The order matters: a FAT32 sector may carry "FAT" at the FAT16 offset.
    static constexpr Layout kLayouts[] = {
        {"FAT32", 0x52, 0x43, 0x47},
        {"FAT16", 0x36, 0x27, 0x2B},
        {"FAT12", 0x36, 0x27, 0x2B},
        {"FAT", 0x36, 0x27, 0x2B},
        {"NTFS", 0x03, 0x48, 0},
    };
    fsName.clear();
    label.clear();
    serial = 0;
    if (sector == nullptr)
        return false;
    for (const Layout& layout : kLayouts) {
        if (std::memcmp(sector + layout.nameOffset, layout.name, std::strlen(layout.name)) != 0)
            continue;
        // A bare "FAT" is reported as FAT12. It is tried after the two longer names, because it
        // would match both of them as well.
        fsName = std::strcmp(layout.name, "FAT") == 0 ? "FAT12" : layout.name;
        // For NTFS these are the low four bytes of a serial that is eight bytes long on disk.
        serial = LoadLe32(sector + layout.serialOffset);
        if (layout.labelOffset != 0) {
            // The label field is 11 bytes, padded with blanks and without a terminator, so the
            // string is built with an explicit length and then cut.
            std::string text(reinterpret_cast<const char*>(sector + layout.labelOffset), 11);
            const size_t nul = text.find('\0');
            if (nul != std::string::npos)
                text.resize(nul);
            while (!text.empty() && text.back() == ' ')
                text.pop_back();
            // "NO NAME" is what FAT formatters write when there is no label; it is reported as an
            // empty one.
            if (text != "NO NAME")
                label = text;
        }
        return true;
    }
    return false;
}

DriveKind DriveKindFromSysfs(const std::string& sysRoot, uint32_t major, uint32_t minor, uint64_t& disk)
{
    disk = 0;
    const std::string link =
        sysRoot + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    // The link leads to the real device folder, whose path also shows the bus. For 8:1 that may
    // end in block/sda/sda1; the "partition" file there sends the search up to block/sda, whose
    // "dev" file reads 8:0 and gives the disk number.
    std::string folder = RealPath(link);
    if (folder.empty())
        return DriveKind::Unknown;
    if (PathExists(folder + "/partition"))
        folder = ParentFolder(folder);
    uint32_t diskMajor = 0, diskMinor = 0;
    if (ParseMajorMinor(FirstLineOf(folder + "/dev"), diskMajor, diskMinor))
        disk = makedev(diskMajor, diskMinor);
    const std::string name = BaseName(folder);
    // Tested before the removable flag, because optical drives usually set that flag too and would
    // otherwise be reported as Removable.
    if (StartsWith(name, "sr") || FirstLineOf(folder + "/device/type") == "5")
        return DriveKind::Optical;
    if (StartsWith(name, "ram") || StartsWith(name, "zram") || StartsWith(name, "brd"))
        return DriveKind::Ram;
    if (FirstLineOf(folder + "/removable") == "1")
        return DriveKind::Removable;
    // The transport: a disk on USB or a card reader is removable even when
    // it does not say so itself.
    if (folder.find("/usb") != std::string::npos || StartsWith(name, "mmcblk"))
        return DriveKind::Removable;
    return DriveKind::Fixed;
}

bool IsNetworkFileSystem(const std::string& fsType)
{
    static const char* const kNetwork[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs"};
    for (const char* name : kNetwork) {
        if (fsType == name)
            return true;
    }
    return false;
}

int CDriveMap::Scan(const DriveMapSources& sources)
{
    // Kept before anything can fail, so Sources() describes the latest attempt even when the map
    // stays empty.
    m_sources = sources;
    m_entries.clear();

    std::string table;
    if (!ReadTextFile(sources.mountInfo, table))
        return kScanNoMountTable;

    // The visible mount of every mount point: a later line on the same point
    // hides the earlier ones.
    std::vector<MountLine> mounts;
    {
        std::istringstream in(table);
        std::string line;
        std::map<std::string, size_t> byMountPoint;
        while (std::getline(in, line)) {
            MountLine mount;
            if (!ParseMountLine(line, mount))
                continue;
            const auto known = byMountPoint.find(mount.mountPoint);
            if (known != byMountPoint.end()) {
                // The later mount takes over the slot of the earlier one. If a tmpfs is mounted
                // over a disk at /mnt, the disk's line is gone here and the disk gets no entry
                // unless it is also mounted elsewhere.
                mounts[known->second] = mount;
            } else {
                byMountPoint[mount.mountPoint] = mounts.size();
                mounts.push_back(mount);
            }
        }
    }

    // One entry per device: block devices (sysfs knows the number, or the
    // source is a device node) and network file systems.
    std::map<uint64_t, size_t> byDevice;
    for (const MountLine& mount : mounts) {
        uint32_t major = mount.major;
        uint32_t minor = mount.minor;
        const bool network = IsNetworkFileSystem(mount.fsType);
        const std::string sysLink =
            sources.sysRoot + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
        // Major 0 marks numbers the kernel hands to file systems without a block device of their
        // own, so those go on to the checks below.
        bool block = major != 0 && PathExists(sysLink);
        if (!block && !network && StartsWith(mount.source, "/dev/")) {
            // File systems such as btrfs report an anonymous number; their
            // source names the device.
            struct stat st;
            if (::stat(mount.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
                major = ::major(st.st_rdev);
                minor = ::minor(st.st_rdev);
                block = true;
            }
        }
        if (!block && !network)
            continue;
        // Built from the corrected numbers, so a btrfs mount is keyed by its real device. Network
        // mounts keep the anonymous number, which still tells them apart.
        const uint64_t device = makedev(major, minor);
        const auto known = byDevice.find(device);
        if (known != byDevice.end()) {
            DriveMapEntry& entry = m_entries[known->second];
            // Only the mount point changes; the source, the type and the kind remain those of the
            // first mount seen for the device.
            if (PreferredMountPoint(mount.mountPoint, entry.mountPoint))
                entry.mountPoint = mount.mountPoint;
            continue;
        }
        DriveMapEntry entry;
        entry.devicePath = mount.source;
        entry.device = device;
        entry.major = major;
        entry.minor = minor;
        entry.mountPoint = mount.mountPoint;
        entry.fsType = mount.fsType;
        if (network)
            entry.kind = DriveKind::Network;
        else
            entry.kind = DriveKindFromSysfs(sources.sysRoot, major, minor, entry.diskDevice);
        // The index is taken before the push, when the size is still the position the new entry
        // will get. Both maps hold indexes because a growing vector moves its elements.
        byDevice[device] = m_entries.size();
        m_entries.push_back(entry);
    }

    // This sort must come before the letters are given, since the unrecorded devices receive
    // theirs in this order. It also makes the indexes in byDevice stale, so that map must not be
    // used from here on.
    std::stable_sort(m_entries.begin(), m_entries.end(),
                     [](const DriveMapEntry& a, const DriveMapEntry& b) {
                         return MountPointBefore(a.mountPoint, b.mountPoint);
                     });
    if (sources.readVolumes) {
        for (DriveMapEntry& entry : m_entries)
            ReadVolume(entry);
    }

    // Letters: C for '/', then the recorded ones, then the rest in order.
    uint32_t used = 0;
    auto take = [&used](DriveMapEntry& entry, char letter) {
        entry.letter = letter;
        used |= 1u << (letter - 'A');
    };
    // If nothing visible is mounted at "/", C stays unused: recorded letters below D are refused
    // and the last step starts at D.
    for (DriveMapEntry& entry : m_entries) {
        if (entry.mountPoint == "/") {
            take(entry, 'C');
            break;
        }
    }
    if (!sources.workFolder.empty()) {
        std::string list;
        if (ReadTextFile(sources.workFolder + kDriveLetterListName, list)) {
            for (const DriveLetterListEntry& recorded : ParseDriveLetterList(list)) {
                // When two recorded entries claim the same letter, the first whose device is
                // mounted gets it. An entry whose device is absent does not reserve its letter.
                if (recorded.letter < 'D' || (used & (1u << (recorded.letter - 'A'))) != 0 ||
                    recorded.device.empty())
                    continue;
                struct stat recordedNode;
                // The recorded name is resolved to a device number so that a link also matches. If
                // it does not lead to a block device, as with a network share, the names alone are
                // compared.
                const bool recordedIsDevice = ::stat(recorded.device.c_str(), &recordedNode) == 0 &&
                                              S_ISBLK(recordedNode.st_mode);
                for (DriveMapEntry& entry : m_entries) {
                    // The same node by name, or another name of the same
                    // device (such as a link under /dev/disk).
                    const bool sameDevice = entry.devicePath == recorded.device ||
                                            (recordedIsDevice && uint64_t(recordedNode.st_rdev) == entry.device);
                    // The serial is not compared: a program that may not
                    // read the device (the front-end) must give the same map.
                    if (entry.letter != 0 || !sameDevice)
                        continue;
                    take(entry, recorded.letter);
                    entry.fromList = true;
                    break;
                }
            }
        }
    }
    char next = 'D';
    for (DriveMapEntry& entry : m_entries) {
        if (entry.letter != 0)
            continue;
        // Skips letters handed out above. With C and E in use, the remaining entries get D, F, G
        // and so on.
        while (next <= 'Z' && (used & (1u << (next - 'A'))) != 0)
            ++next;
        // After Z the remaining entries keep letter 0. They stay in the map and can still be found
        // by device or mount point.
        if (next > 'Z')
            break;
        take(entry, next);
    }
    std::stable_sort(m_entries.begin(), m_entries.end(),
                     [](const DriveMapEntry& a, const DriveMapEntry& b) {
                         // 0x100 is greater than any character value, so entries without a letter
                         // sort behind 'Z'. The stable sort keeps those in mount-point order.
                         const int la = a.letter == 0 ? 0x100 : static_cast<unsigned char>(a.letter);
                         const int lb = b.letter == 0 ? 0x100 : static_cast<unsigned char>(b.letter);
                         return la < lb;
                     });
    return kScanOk;
}

const DriveMapEntry* CDriveMap::FindLetter(char letter) const
{
    const char upper = char(std::toupper(static_cast<unsigned char>(letter)));
    // Without this check a letter of 0 would match the first entry that was left without one.
    if (upper < 'A' || upper > 'Z')
        return nullptr;
    for (const DriveMapEntry& entry : m_entries) {
        if (entry.letter == upper)
            return &entry;
    }
    return nullptr;
}

// The pointer refers into the map's own list, so it must not be used after the next Scan, which
// clears that list. The same holds for the other lookups.
const DriveMapEntry* CDriveMap::FindDevice(uint64_t device) const
{
    for (const DriveMapEntry& entry : m_entries) {
        if (entry.device == device)
            return &entry;
    }
    return nullptr;
}

const DriveMapEntry* CDriveMap::FindMountPoint(const std::string& mountPoint) const
{
    std::string wanted = mountPoint;
    // Mount points are stored without a trailing slash, so "/mnt/data/" is looked up as
    // "/mnt/data"; "/" itself is kept. The match is exact: a folder below a mount point does not
    // find it.
    while (wanted.size() > 1 && wanted.back() == '/')
        wanted.pop_back();
    for (const DriveMapEntry& entry : m_entries) {
        if (entry.mountPoint == wanted)
            return &entry;
    }
    return nullptr;
}

uint32_t CDriveMap::LetterMask() const
{
    // With C and D in use the result is binary 1100, or 12.
    uint32_t mask = 0;
    for (const DriveMapEntry& entry : m_entries) {
        if (entry.letter >= 'A' && entry.letter <= 'Z')
            mask |= 1u << (entry.letter - 'A');
    }
    return mask;
}

}  // namespace platform
