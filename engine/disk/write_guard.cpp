// The write guard: whether any part of a drive is in use by the system.
#include "engine/disk/write_guard.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

// Judge asks this with each device's node path. A true answer passes over that device's mounts,
// swap entries and holders, since its use is this run's own. While the function is empty no device
// is passed over.
std::function<bool(const std::string& devicePath)> g_volumeLockedByRun;
CWriteGuard g_writeGuard;

// One block device to test: the drive, a loop device over an image file, or a partition of either.
// The number, the folder and the path each serve a different test in Judge, so all of them are
// filled in before the device joins the list.
struct CWriteGuard::Device
{
    std::string name;    // the sysfs name ("sda1", "loop0p1")
    uint64_t number = 0; // its device number
    std::string folder;  // its sysfs folder
    // Built from devRoot and the sysfs name, not looked up, so it is compared as text with mount
    // sources and swap names.
    std::string path;    // its device node ("/dev/sda1")
};

struct CWriteGuard::MountEntry
{
    uint64_t number = 0;        // the device number of the mounted file system
    uint64_t sourceNumber = 0;  // the source's device number when it is a block device, else 0
    std::string source;
    std::string mountPoint;
};

// An entry whose file could not be examined keeps both flags false; it can then match a device
// only by the text of its name.
struct CWriteGuard::SwapEntry
{
    std::string file;
    bool blockDevice = false;
    bool regularFile = false;
    uint64_t number = 0;  // block device: its number
    uint64_t fileDev = 0; // swap file: st_dev and st_ino
    uint64_t fileInode = 0;
};

// The devices found for one drive path, kept between checks. The identity is stored with them
// because the same path can later name another drive or file.
struct CWriteGuard::DriveDevices
{
    GuardedDriveIdentity identity;
    std::vector<Device> devices;
};

namespace
{

// Reads to the end of the stream instead of asking for the size, since files under /proc report a
// size of 0. An empty file gives true and an empty text. On failure `error` is never 0 and `text`
// keeps what it held before.
bool ReadWholeFile(const std::string& path, std::string& text, int& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = errno != 0 ? errno : ENOENT;
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    error = 0;
    return true;
}

// The first line of a small sysfs file, without its line end; empty when it
// cannot be read.
std::string ReadFirstLine(const std::string& path)
{
    std::string text;
    int error = 0;
    if (!ReadWholeFile(path, text, error))
        return std::string();
    const size_t end = text.find('\n');
    if (end != std::string::npos)
        text.resize(end);
    return text;
}

// A run of spaces or tabs counts as one separator, so no field is ever empty, even where a table
// pads its columns. Blanks inside a path do not split it, because the kernel writes them as octal
// escapes.
std::vector<std::string> SplitBlanks(const std::string& line)
{
    std::vector<std::string> fields;
    size_t at = 0;
    while (at < line.size()) {
        const size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string::npos)
            break;
        size_t end = line.find_first_of(" \t", start);
        if (end == std::string::npos)
            end = line.size();
        fields.push_back(line.substr(start, end - start));
        at = end;
    }
    return fields;
}

// A last line without a line end is kept, and a final line end adds no empty line: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The names in a folder (without "." and ".."); false when it cannot be read.
bool ListFolder(const std::string& folder, std::vector<std::string>& names)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return true;
}

// The first name in a folder, empty when it is empty or cannot be read.
std::string FirstEntry(const std::string& folder)
{
    std::string first;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return first;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            // The order of the folder decides which name is first; it is enough to show that the
            // folder has an entry.
            first = name;
            break;
        }
    }
    ::closedir(dir);
    return first;
}

bool IsRegularFile(const std::string& path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Tells whether a descriptor can serve as a change watch: the kernel signals changes of the mount
// and swap tables through poll on procfs files, which an ordinary file does not do. A failed open
// (-1) gives false.
bool IsProcFile(int fd)
{
    struct statfs info = {};
    return fd >= 0 && ::fstatfs(fd, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

std::string Describe(const std::string& path, int error)
{
    return path + ": " + std::strerror(error);
}

// The device number of a block device node, 0 when the path is none.
uint64_t BlockDeviceNumber(const std::string& path)
{
    struct stat info = {};
    // stat follows links, so a name that links to a device node gives the number of the node
    // itself.
    if (::stat(path.c_str(), &info) != 0 || !S_ISBLK(info.st_mode))
        return 0;
    return uint64_t(info.st_rdev);
}

}  // namespace

// Undoes the octal escapes that the kernel puts in place of blanks and backslashes in paths. A
// backslash without three octal digits after it is copied as it stands.
std::string DecodeProcField(const std::string& field)
{
    std::string decoded;
    decoded.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. The first digit is limited to 3 so
            // that the value stays within one byte (at most 255).
            decoded += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            decoded += field[i];
        }
    }
    return decoded;
}

// Takes "major:minor" in decimal, such as "8:1", and nothing else: a missing half, a sign, a blank
// or a second colon is refused. `device` is written only on success.
bool ParseDeviceNumber(const std::string& text, uint64_t& device)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size())
        return false;
    uint64_t parts[2] = {0, 0};
    const std::string pieces[2] = {text.substr(0, colon), text.substr(colon + 1)};
    for (int k = 0; k < 2; ++k) {
        // Ten digits hold every 32-bit value and cannot overflow the 64-bit sum, so the range test
        // after the loop is reliable.
        if (pieces[k].empty() || pieces[k].size() > 10)
            return false;
        for (char c : pieces[k]) {
            if (c < '0' || c > '9')
                return false;
            parts[k] = parts[k] * 10 + uint64_t(c - '0');
        }
        if (parts[k] > 0xFFFFFFFFu)
            return false;
    }
    // Packed the same way as st_rdev, so numbers from sysfs, the mount table and stat can be
    // compared directly.
    device = uint64_t(makedev(unsigned(parts[0]), unsigned(parts[1])));
    return true;
}

CWriteGuard::CWriteGuard() = default;
CWriteGuard::~CWriteGuard() = default;

void CWriteGuard::SetSources(const WriteGuardSources& sources)
{
    m_sources = sources;
    // Node paths are made by plain joining of devRoot and a name, so the slash has to be there.
    if (m_sources.devRoot.empty() || m_sources.devRoot.back() != '/')
        m_sources.devRoot += '/';
    Invalidate();
}

// Forgets the tables, the watches and the found devices together; the next check then reads
// everything again. Needed whenever the sources change, as the kept data came from the old ones.
void CWriteGuard::Invalidate()
{
    m_tablesValid = false;
    m_mountInfoWatch = platform::CFileDescriptor();
    m_swapsWatch = platform::CFileDescriptor();
    m_mounts.clear();
    m_swapEntries.clear();
    m_drives.clear();
}

// Asks the kernel whether either table changed since ReadTables opened its watches. It is true
// only with valid tables, both watches open and no event pending; a failed poll counts as a
// change.
bool CWriteGuard::TablesCurrent()
{
    if (!m_tablesValid || !m_mountInfoWatch.IsOpen() || !m_swapsWatch.IsOpen())
        return false;
    // The timeout of 0 makes the poll a mere question that does not wait.
    pollfd watches[2] = {{m_mountInfoWatch.Get(), POLLPRI, 0}, {m_swapsWatch.Get(), POLLPRI, 0}};
    int ready = 0;
    do {
        ready = ::poll(watches, 2, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return false;
    for (const pollfd& watch : watches) {
        if ((watch.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0)
            return false;
    }
    return true;
}

bool CWriteGuard::ReadTables(std::string& why)
{
    // Cleared before anything can fail: a change may be signalled just once, so after a failed
    // read this flag is what makes the next check read again.
    m_tablesValid = false;
    m_mounts.clear();
    m_swapEntries.clear();

    // The watches are opened before the tables are read: a change after
    // this point shows at the next poll.
    m_mountInfoWatch = platform::CFileDescriptor(::open(m_sources.mountInfo.c_str(), O_RDONLY | O_CLOEXEC));
    m_swapsWatch = platform::CFileDescriptor(::open(m_sources.swaps.c_str(), O_RDONLY | O_CLOEXEC));
    // Both watches are kept or neither, since TablesCurrent needs the two. Without them every
    // check reads the tables anew.
    if (!IsProcFile(m_mountInfoWatch.Get()) || !IsProcFile(m_swapsWatch.Get())) {
        m_mountInfoWatch = platform::CFileDescriptor();
        m_swapsWatch = platform::CFileDescriptor();
    }

    std::string text;
    int error = 0;
    if (!ReadWholeFile(m_sources.mountInfo, text, error)) {
        why = Describe(m_sources.mountInfo, error);
        return false;
    }
    ++m_mountTableReads;
    for (const std::string& line : Lines(text)) {
        // id parent M:m root mount-point options [optional fields] - type source super-options
        const std::vector<std::string> fields = SplitBlanks(line);
        if (fields.size() < 7)
            continue;
        // Field 6 is the first place where the "-" can stand, when there are no optional fields;
        // the source is then field 8. With one optional field such as "shared:1" the "-" is field
        // 7 and the source field 9.
        size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-")
            ++separator;
        MountEntry entry;
        if (!ParseDeviceNumber(fields[2], entry.number))
            continue;
        entry.mountPoint = DecodeProcField(fields[4]);
        // A line without a source is still kept, because its device number alone can match a
        // device.
        if (separator + 2 < fields.size())
            entry.source = DecodeProcField(fields[separator + 2]);
        // File systems that report an anonymous device number (btrfs, for
        // one) name their block device as the source.
        if (entry.source.compare(0, 5, "/dev/") == 0 ||
            entry.source.compare(0, m_sources.devRoot.size(), m_sources.devRoot) == 0)
            entry.sourceNumber = BlockDeviceNumber(entry.source);
        m_mounts.push_back(entry);
    }

    if (!ReadWholeFile(m_sources.swaps, text, error)) {
        // A kernel without swap support has no table: nothing is swap space.
        if (error != ENOENT) {
            why = Describe(m_sources.swaps, error);
            return false;
        }
        // The failed read left the mount table in `text`; without this its lines would be taken
        // for swap entries.
        text.clear();
    }
    // The first line of the swap table holds the column titles.
    bool header = true;
    for (const std::string& line : Lines(text)) {
        if (header) {
            header = false;
            continue;
        }
        const std::vector<std::string> fields = SplitBlanks(line);
        if (fields.empty())
            continue;
        SwapEntry entry;
        entry.file = DecodeProcField(fields[0]);
        struct stat info = {};
        // An entry that cannot be examined is still added below, so that Judge can compare its
        // name with the device path.
        if (::stat(entry.file.c_str(), &info) == 0) {
            if (S_ISBLK(info.st_mode)) {
                entry.blockDevice = true;
                entry.number = uint64_t(info.st_rdev);
            } else if (S_ISREG(info.st_mode)) {
                entry.regularFile = true;
                entry.fileDev = uint64_t(info.st_dev);
                entry.fileInode = uint64_t(info.st_ino);
            }
        }
        m_swapEntries.push_back(entry);
    }
    m_tablesValid = true;
    return true;
}

// Appends the device of a sysfs folder, then its partitions. On false `devices` may already hold
// part of them, so the caller must discard the list.
bool CWriteGuard::AddDeviceWithPartitions(const std::string& folder, uint64_t knownNumber,
                                          std::vector<Device>& devices) const
{
    // A folder under dev/block is a link named by number ("8:0"). The resolved folder ends in the
    // kernel's name ("sda"), from which the node path is built.
    std::string resolved = folder;
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
        resolved = real;
        std::free(real);
    }
    Device whole;
    whole.folder = resolved;
    whole.name = resolved.substr(resolved.find_last_of('/') + 1);
    if (!ParseDeviceNumber(ReadFirstLine(resolved + "/dev"), whole.number))
        whole.number = knownNumber;
    // A loop device is passed with a known number of 0, so it fails here when its "dev" file
    // cannot be read.
    if (whole.number == 0 || whole.name.empty())
        return false;
    std::vector<std::string> names;
    if (!ListFolder(resolved, names))
        return false;
    auto pathOf = [this](std::string name) {
        // sysfs writes the '/' of a device name (cciss/c0d0) as '!'.
        for (char& c : name) {
            if (c == '!')
                c = '/';
        }
        return m_sources.devRoot + name;
    };
    whole.path = pathOf(whole.name);
    devices.push_back(whole);
    for (const std::string& name : names) {
        const std::string partFolder = resolved + "/" + name;
        // The "partition" file marks the folder of a partition; other folders, such as "holders"
        // and "queue", stand beside them.
        if (!IsRegularFile(partFolder + "/partition"))
            continue;
        Device part;
        part.name = name;
        part.folder = partFolder;
        part.path = pathOf(name);
        // A partition without a readable number fails the whole search, because leaving it out
        // would let its use go unnoticed.
        if (!ParseDeviceNumber(ReadFirstLine(partFolder + "/dev"), part.number))
            return false;
        devices.push_back(part);
    }
    return true;
}

// A block device is found through its number. An image file may have several loop devices or none;
// with none the result is true and an empty list, and Judge then has only the swap file test to
// make.
bool CWriteGuard::FindDevices(const GuardedDriveIdentity& identity, std::vector<Device>& devices,
                              std::string& why) const
{
    if (identity.blockDevice) {
        const std::string folder = m_sources.sysRoot + "/dev/block/" + std::to_string(major(dev_t(identity.rdev))) +
                                   ":" + std::to_string(minor(dev_t(identity.rdev)));
        if (!AddDeviceWithPartitions(folder, identity.rdev, devices)) {
            why = Describe(folder, errno != 0 ? errno : ENOENT);
            return false;
        }
        return true;
    }

    // An image file: every loop device that reads it.
    const std::string blockFolder = m_sources.sysRoot + "/block";
    std::vector<std::string> names;
    if (!ListFolder(blockFolder, names)) {
        why = Describe(blockFolder, errno);
        return false;
    }
    for (const std::string& name : names) {
        if (name.compare(0, 4, "loop") != 0)
            continue;
        std::string backing = ReadFirstLine(blockFolder + "/" + name + "/loop/backing_file");
        if (backing.empty())
            continue;  // not bound to a file
        struct stat info = {};
        if (::stat(backing.c_str(), &info) != 0)
            continue;  // a file that is gone, or one this process cannot see
        // Compared by device and inode, so the image is recognized under any path or link that
        // leads to it.
        if (uint64_t(info.st_dev) != identity.fileDev || uint64_t(info.st_ino) != identity.fileInode)
            continue;
        if (!AddDeviceWithPartitions(blockFolder + "/" + name, 0, devices)) {
            why = Describe(blockFolder + "/" + name, errno != 0 ? errno : ENOENT);
            return false;
        }
    }
    return true;
}

// Returns the first use it finds, in device order, and for each device tests mounts, then swap,
// then holders. When nothing matches, the finding is returned as it was constructed.
WriteGuardFinding CWriteGuard::Judge(const std::string& drivePath, const GuardedDriveIdentity& identity,
                                     const std::vector<Device>& devices) const
{
    WriteGuardFinding finding;
    // An image file can be swap space itself, without a loop device, so this is tested apart from
    // the device list.
    if (!identity.blockDevice) {
        for (const SwapEntry& swap : m_swapEntries) {
            if (swap.regularFile && swap.fileDev == identity.fileDev && swap.fileInode == identity.fileInode) {
                finding.verdict = WriteGuardVerdict::kSwap;
                finding.device = drivePath;
                return finding;
            }
        }
    }
    for (const Device& device : devices) {
        if (g_volumeLockedByRun && g_volumeLockedByRun(device.path))
            continue;
        for (const MountEntry& mount : m_mounts) {
            // The number finds ordinary mounts, the source's number those with an anonymous device
            // number, and the text those whose source could not be examined.
            if (mount.number == device.number || mount.sourceNumber == device.number ||
                mount.source == device.path) {
                finding.verdict = WriteGuardVerdict::kMounted;
                finding.device = device.path;
                finding.detail = mount.mountPoint;
                return finding;
            }
        }
        for (const SwapEntry& swap : m_swapEntries) {
            if ((swap.blockDevice && swap.number == device.number) || swap.file == device.path) {
                finding.verdict = WriteGuardVerdict::kSwap;
                finding.device = device.path;
                return finding;
            }
        }
        // A device mapper or RAID device built on this one is listed in "holders". The device is
        // then in use although no mount or swap entry names it; for instance, "dm-0" becomes the
        // detail.
        const std::string holder = FirstEntry(device.folder + "/holders");
        if (!holder.empty()) {
            finding.verdict = WriteGuardVerdict::kHeld;
            finding.device = device.path;
            finding.detail = holder;
            return finding;
        }
    }
    return finding;
}

WriteGuardFinding CWriteGuard::Check(const std::string& drivePath)
{
    struct stat info = {};
    if (::stat(drivePath.c_str(), &info) != 0) {
        WriteGuardFinding finding;
        finding.verdict = WriteGuardVerdict::kUnchecked;
        finding.device = drivePath;
        finding.detail = Describe(drivePath, errno);
        return finding;
    }
    GuardedDriveIdentity identity;
    if (S_ISBLK(info.st_mode)) {
        identity.blockDevice = true;
        identity.rdev = uint64_t(info.st_rdev);
    } else if (S_ISREG(info.st_mode)) {
        identity.fileDev = uint64_t(info.st_dev);
        identity.fileInode = uint64_t(info.st_ino);
    } else {
        // Neither a block device nor a regular file, such as a folder or a character device: no
        // table is read for it.
        return WriteGuardFinding();
    }
    return CheckIdentity(drivePath, identity);
}

// Brings the tables up to date, then the drive's devices, then judges. The identity decides what
// is examined; the path is the key of the kept devices and the name used in findings. A failure in
// either step gives kUnchecked.
WriteGuardFinding CWriteGuard::CheckIdentity(const std::string& drivePath, const GuardedDriveIdentity& identity)
{
    WriteGuardFinding finding;
    std::string why;
    if (!TablesCurrent()) {
        // The drives' devices are found again with the new tables: a change
        // of the mounts may come with new partitions or loop devices.
        m_drives.clear();
        if (!ReadTables(why)) {
            finding.verdict = WriteGuardVerdict::kUnchecked;
            finding.device = drivePath;
            finding.detail = why;
            return finding;
        }
    }
    std::unique_ptr<DriveDevices>& kept = m_drives[drivePath];
    // An entry just created by the lookup is null. A kept one is used again only when all four
    // values agree, so a path that now leads to another drive is searched anew.
    if (kept == nullptr || kept->identity.blockDevice != identity.blockDevice || kept->identity.rdev != identity.rdev ||
        kept->identity.fileDev != identity.fileDev || kept->identity.fileInode != identity.fileInode) {
        auto found = std::make_unique<DriveDevices>();
        found->identity = identity;
        // FindDevices reports errno as the reason; an old value would name the wrong one, while 0
        // is reported as ENOENT.
        errno = 0;
        if (!FindDevices(identity, found->devices, why)) {
            // `kept` refers to the erased entry, so it must not be used after this. The erase also
            // keeps an outdated or null entry from staying behind.
            m_drives.erase(drivePath);
            finding.verdict = WriteGuardVerdict::kUnchecked;
            finding.device = drivePath;
            finding.detail = why;
            return finding;
        }
        kept = std::move(found);
    }
    // Without change watches (fixture sources) TablesCurrent is false at
    // the next check, and everything is read again.
    return Judge(drivePath, identity, kept->devices);
}
