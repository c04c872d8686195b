// The volume locks: unmount and hold the partitions of a range, refuse the
// running system's volumes, release and report, and the reboot and
// power-off prompts.
#include "engine/disk/volume_locks.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/disk/disk_settings.h"
#include "engine/disk/write_guard.h"
#include "engine/shell/console_screen.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/message_box.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/startup.h"
#include "engine/shell/text_view.h"
#include "platform/console.h"

extern char** environ;

VolumeLockRunInfo g_volumeLockRun;

namespace
{

// The running system's backend; it outlives the global list (same file,
// defined before it).
CLinuxVolumeLockBackend g_systemBackend;

constexpr uint32_t kExitRunEnded = 255;
constexpr uint32_t kDenialBoxFlags = 0x10030;  // OK, exclamation, foreground
constexpr uint32_t kDefaultSecond = 0x100;
constexpr const char* kDenialText = "RESTORE TO ACTIVE SYSTEM DENIED!";
constexpr const char* kCriticalRestoreCaption = "Critical restore selected!";

void DefaultExit(uint32_t code, const std::string& text)
{
    ExitProgram(code, text);
}

VolumeLockExitHandler g_exitHandler = &DefaultExit;

std::string CatalogueText(unsigned number)
{
    return CMsgString(MsgToken(number)).Str();
}

template <typename... Args>
std::string FormatMessage(unsigned number, const Args&... args)
{
    CMsgString text;
    text.Format(MsgToken(number), args...);
    return text.Str();
}

// ---- Small readers of proc and sysfs ----------------------------------------

bool ReadWholeFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return true;
}

std::string ReadFirstLine(const std::string& path)
{
    std::string text;
    if (!ReadWholeFile(path, text))
        return std::string();
    const size_t end = text.find('\n');
    if (end != std::string::npos)
        text.resize(end);
    return text;
}

bool ReadNumber(const std::string& path, uint64_t& value)
{
    const std::string text = ReadFirstLine(path);
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = uint64_t(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

std::vector<std::string> SplitBlanks(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (in >> field)
        fields.push_back(field);
    return fields;
}

std::vector<std::string> ListFolder(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool IsRegularFile(const std::string& path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

uint64_t BlockDeviceNumber(const std::string& path)
{
    struct stat info = {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISBLK(info.st_mode))
        return 0;
    return uint64_t(info.st_rdev);
}

std::string SysfsFolderOf(const std::string& sysRoot, uint64_t number)
{
    return sysRoot + "/dev/block/" + std::to_string(major(dev_t(number))) + ":" +
           std::to_string(minor(dev_t(number)));
}

std::string Resolved(const std::string& path)
{
    std::string resolved = path;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        resolved = real;
        std::free(real);
    }
    return resolved;
}

std::string NodePath(const std::string& devRoot, std::string name)
{
    // sysfs writes the '/' of a device name (cciss/c0d0) as '!'.
    std::replace(name.begin(), name.end(), '!', '/');
    return devRoot + name;
}

struct MountLine
{
    uint64_t number = 0;
    uint64_t sourceNumber = 0;
    std::string mountPoint;
    std::string source;
    std::string options;
    std::string fsType;
    std::string superOptions;
};

bool ReadMounts(const std::string& path, const std::string& devRoot, std::vector<MountLine>& mounts, int& error)
{
    std::string text;
    if (!ReadWholeFile(path, text)) {
        error = errno != 0 ? errno : ENOENT;
        return false;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // id parent M:m root mount-point options [optional fields] - type source super-options
        const std::vector<std::string> fields = SplitBlanks(line);
        if (fields.size() < 7)
            continue;
        size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-")
            ++separator;
        MountLine mount;
        if (!ParseDeviceNumber(fields[2], mount.number))
            continue;
        mount.mountPoint = DecodeProcField(fields[4]);
        mount.options = fields[5];
        if (separator + 1 < fields.size())
            mount.fsType = DecodeProcField(fields[separator + 1]);
        if (separator + 2 < fields.size())
            mount.source = DecodeProcField(fields[separator + 2]);
        if (separator + 3 < fields.size())
            mount.superOptions = DecodeProcField(fields[separator + 3]);
        if (mount.source.compare(0, 5, "/dev/") == 0 || mount.source.compare(0, devRoot.size(), devRoot) == 0)
            mount.sourceNumber = BlockDeviceNumber(mount.source);
        mounts.push_back(mount);
    }
    error = 0;
    return true;
}

// The mount that holds `path`: the one with the longest mount point that is
// a folder prefix of the resolved path (the last such line when several are
// stacked); null when none.
const MountLine* MountHolding(const std::vector<MountLine>& mounts, const std::string& path)
{
    const std::string resolved = Resolved(path);
    const MountLine* best = nullptr;
    for (const MountLine& mount : mounts) {
        const std::string& point = mount.mountPoint;
        const bool holds = point == "/" || resolved == point ||
                           (resolved.compare(0, point.size(), point) == 0 && resolved.size() > point.size() &&
                            resolved[point.size()] == '/');
        if (holds && (best == nullptr || point.size() >= best->mountPoint.size()))
            best = &mount;
    }
    return best;
}

// The nearest existing folder or file of a path that may not exist yet.
std::string ExistingAncestor(std::string path)
{
    while (!path.empty()) {
        struct stat info = {};
        if (::stat(path.c_str(), &info) == 0)
            return path;
        const size_t slash = path.find_last_of('/');
        if (slash == std::string::npos)
            return ".";
        path.resize(slash == 0 ? 1 : slash);
        if (path == "/")
            return path;
    }
    return ".";
}

bool IsLetter(char c)
{
    return c >= 'A' && c <= 'Z';
}

char UpperLetter(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

// The letter of a record's text: its first character when that is A..Z and
// the text up to ':' or a colour escape holds it.
char LetterOfText(const std::string& text)
{
    if (text.empty())
        return 0;
    const char first = UpperLetter(text[0]);
    return IsLetter(first) ? first : 0;
}

std::string JoinPoints(const std::vector<std::string>& points)
{
    std::string joined;
    for (const std::string& point : points)
        joined += (joined.empty() ? "" : ", ") + point;
    return joined;
}

std::string NameInList(const VolumeLockRecord& record)
{
    const char letter = LetterOfText(record.letter);
    if (letter != 0)
        return std::string(1, letter);
    if (!record.device.empty())
        return record.device;
    return VolumeDisplayName(record);
}

void AppendName(std::string& list, const std::string& name)
{
    if (!list.empty())
        list += ' ';
    list += name;
}

bool SameDevice(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    const uint64_t na = BlockDeviceNumber(a);
    return na != 0 && na == BlockDeviceNumber(b);
}

}  // namespace

CVolumeLockList g_volumeLockList;

namespace
{

// A disk the run only reads: the source, when it is not also a target.
bool IsUnchangedSource(uint8_t disk)
{
    // A run that writes nothing (a compare) leaves every disk as it was.
    if ((g_diskRun.taskFlags & (kTaskCopy | kTaskErase | kTaskBackup | kTaskRevBackup)) == 0)
        return true;
    if (disk != g_diskRun.sourceDrive)
        return false;
    return std::find(g_diskRun.targetDrives.begin(), g_diskRun.targetDrives.end(), disk) ==
           g_diskRun.targetDrives.end();
}

}  // namespace

// ---- The Linux backend --------------------------------------------------------

CLinuxVolumeLockBackend::CLinuxVolumeLockBackend(const VolumeLockSources& sources) : m_sources(sources)
{
    if (m_sources.devRoot.empty() || m_sources.devRoot.back() != '/')
        m_sources.devRoot += '/';
}

int CLinuxVolumeLockBackend::MountsOf(const std::string& device, std::vector<std::string>& mountPoints)
{
    mountPoints.clear();
    std::vector<MountLine> mounts;
    int error = 0;
    if (!ReadMounts(m_sources.mountInfo, m_sources.devRoot, mounts, error))
        return error;
    const uint64_t number = BlockDeviceNumber(device);
    for (const MountLine& mount : mounts) {
        if ((number != 0 && (mount.number == number || mount.sourceNumber == number)) || mount.source == device)
            mountPoints.push_back(mount.mountPoint);
    }
    return 0;
}

bool CLinuxVolumeLockBackend::DescribeMount(const std::string& mountPoint, MountDescription& described)
{
    std::vector<MountLine> mounts;
    int error = 0;
    if (!ReadMounts(m_sources.mountInfo, m_sources.devRoot, mounts, error))
        return false;
    // The last line of the point is the mount on top.
    const MountLine* found = nullptr;
    for (const MountLine& mount : mounts)
        if (mount.mountPoint == mountPoint)
            found = &mount;
    if (found == nullptr || found->source.empty() || found->fsType.empty())
        return false;
    described.source = found->source;
    described.mountPoint = found->mountPoint;
    described.fsType = found->fsType;
    described.options = found->options;
    described.superOptions = found->superOptions;
    return true;
}

int CLinuxVolumeLockBackend::MountAgain(const MountDescription& mount)
{
    // The per-mount options become flags; the file system's own options go
    // as its data, without the read-only or read-write word that the flags
    // carry already.
    unsigned long flags = 0;
    std::istringstream options(mount.options);
    for (std::string option; std::getline(options, option, ',');) {
        if (option == "ro")
            flags |= MS_RDONLY;
        else if (option == "nosuid")
            flags |= MS_NOSUID;
        else if (option == "nodev")
            flags |= MS_NODEV;
        else if (option == "noexec")
            flags |= MS_NOEXEC;
        else if (option == "noatime")
            flags |= MS_NOATIME;
        else if (option == "nodiratime")
            flags |= MS_NODIRATIME;
        else if (option == "relatime")
            flags |= MS_RELATIME;
        else if (option == "sync")
            flags |= MS_SYNCHRONOUS;
        else if (option == "dirsync")
            flags |= MS_DIRSYNC;
    }
    std::string data;
    std::istringstream super(mount.superOptions);
    for (std::string option; std::getline(super, option, ',');) {
        if (option == "rw" || option == "ro" || option.empty())
            continue;
        data += (data.empty() ? "" : ",") + option;
    }
    if (::mount(mount.source.c_str(), mount.mountPoint.c_str(), mount.fsType.c_str(), flags,
                data.empty() ? nullptr : data.c_str()) == 0)
        return 0;
    return errno;
}

int CLinuxVolumeLockBackend::Unmount(const std::string& mountPoint)
{
    return ::umount2(mountPoint.c_str(), UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
}

int CLinuxVolumeLockBackend::OpenExclusive(const std::string& device, int& handle)
{
    handle = kVolumeNotOpen;
    struct stat info = {};
    if (::stat(device.c_str(), &info) != 0)
        return errno;
    if (!S_ISBLK(info.st_mode))
        return ENOTBLK;
    const int fd = ::open(device.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd < 0)
        return errno;
    handle = fd;
    return 0;
}

int CLinuxVolumeLockBackend::Release(int handle)
{
    int error = 0;
    if (::fdatasync(handle) != 0)
        error = errno;
    if (::close(handle) != 0 && error == 0)
        error = errno;
    return error;
}

int CLinuxVolumeLockBackend::RereadPartitions(const std::string& diskDevice)
{
    if (BlockDeviceNumber(diskDevice) == 0)
        return ENOTBLK;
    const int fd = ::open(diskDevice.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = ::ioctl(fd, BLKRRPART) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

bool CLinuxVolumeLockBackend::SpaceOf(const std::string& mountPoint, uint64_t& totalBytes, uint64_t& freeBytes)
{
    struct statvfs info = {};
    if (::statvfs(mountPoint.c_str(), &info) != 0)
        return false;
    const uint64_t unit = info.f_frsize != 0 ? uint64_t(info.f_frsize) : uint64_t(info.f_bsize);
    totalBytes = uint64_t(info.f_blocks) * unit;
    freeBytes = uint64_t(info.f_bfree) * unit;
    return true;
}

uint8_t CLinuxVolumeLockBackend::SystemVolumeBits(const std::string& device)
{
    const uint64_t number = BlockDeviceNumber(device);
    if (number == 0)
        return 0;

    // The device numbers of the system's file systems, with their reasons.
    std::vector<std::pair<uint64_t, uint8_t>> system;
    auto add = [&system](uint64_t n, uint8_t bits) {
        if (n != 0)
            system.emplace_back(n, bits);
    };
    std::vector<MountLine> mounts;
    int error = 0;
    if (!ReadMounts(m_sources.mountInfo, m_sources.devRoot, mounts, error)) {
        // Without the mount table nothing can be told apart: everything is
        // treated as the system's, so nothing is unmounted or written.
        return kSystemVolume;
    }
    for (const MountLine& mount : mounts) {
        uint8_t bits = 0;
        if (mount.mountPoint == "/" || mount.mountPoint == "/boot" || mount.mountPoint == "/boot/efi")
            bits = kSystemStartVolume;
        else if (mount.mountPoint == "/usr" || mount.mountPoint == "/var")
            bits = kSystemVolume;
        if (bits != 0) {
            add(mount.number, bits);
            add(mount.sourceNumber, bits);
        }
    }
    std::string swaps;
    if (ReadWholeFile(m_sources.swaps, swaps)) {
        std::istringstream lines(swaps);
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            const std::vector<std::string> fields = SplitBlanks(line);
            if (fields.empty())
                continue;
            const std::string file = DecodeProcField(fields[0]);
            struct stat info = {};
            if (::stat(file.c_str(), &info) != 0)
                continue;
            if (S_ISBLK(info.st_mode)) {
                add(uint64_t(info.st_rdev), kSystemVolume);
            } else {
                add(uint64_t(info.st_dev), kSystemVolume);
                if (const MountLine* mount = MountHolding(mounts, file))
                    add(mount->sourceNumber, kSystemVolume);
            }
        }
    }
    auto addPath = [&](const std::string& path, uint8_t bits) {
        if (path.empty())
            return;
        const std::string existing = ExistingAncestor(path);
        struct stat info = {};
        if (::stat(existing.c_str(), &info) == 0)
            add(uint64_t(info.st_dev), bits);
        // The part that does not exist yet stays in the path: a mount point
        // on the way may still hold it.
        std::string full = Resolved(existing);
        if (path.compare(0, existing.size(), existing) == 0 && path.size() > existing.size()) {
            std::string rest = path.substr(existing.size());
            if (!full.empty() && full.back() == '/' && !rest.empty() && rest.front() == '/')
                rest.erase(0, 1);
            else if ((full.empty() || full.back() != '/') && !rest.empty() && rest.front() != '/')
                rest.insert(0, "/");
            full += rest;
        }
        if (const MountLine* mount = MountHolding(mounts, full)) {
            add(mount->number, bits);
            add(mount->sourceNumber, bits);
        }
    };
    addPath(g_programFileFolder, kProgramVolume);
    addPath(g_programFolder, kProgramVolume);
    for (const std::string& path : g_volumeLockRun.imageSetPaths)
        addPath(path, kImageSetVolume);

    auto bitsOf = [&system](uint64_t n) {
        uint8_t bits = 0;
        for (const auto& entry : system) {
            if (entry.first == n)
                bits |= entry.second;
        }
        return bits;
    };

    // The device itself, every device that holds it (through any depth), and
    // for a whole disk its partitions.
    uint8_t bits = 0;
    std::vector<std::string> folders{Resolved(SysfsFolderOf(m_sources.sysRoot, number))};
    std::set<std::string> seen;
    bits |= bitsOf(number);
    for (const std::string& name : ListFolder(folders.front())) {
        const std::string part = folders.front() + "/" + name;
        uint64_t partNumber = 0;
        if (IsRegularFile(part + "/partition") && ParseDeviceNumber(ReadFirstLine(part + "/dev"), partNumber)) {
            bits |= bitsOf(partNumber);
            folders.push_back(part);
        }
    }
    while (!folders.empty()) {
        const std::string folder = folders.back();
        folders.pop_back();
        if (!seen.insert(folder).second || seen.size() > 256)
            continue;
        for (const std::string& holder : ListFolder(folder + "/holders")) {
            const std::string holderFolder = Resolved(folder + "/holders/" + holder);
            uint64_t holderNumber = 0;
            if (ParseDeviceNumber(ReadFirstLine(holderFolder + "/dev"), holderNumber))
                bits |= bitsOf(holderNumber);
            folders.push_back(holderFolder);
        }
    }
    return bits;
}

// ---- The list ------------------------------------------------------------------

void SetVolumeLockExitHandler(VolumeLockExitHandler handler)
{
    g_exitHandler = handler != nullptr ? handler : &DefaultExit;
}

std::string VolumeDisplayName(const VolumeLockRecord& record)
{
    const char letter = LetterOfText(record.letter);
    if (letter != 0 && !record.device.empty())
        return std::string(1, letter) + ": (" + record.device + ")";
    if (letter != 0)
        return std::string(1, letter) + ":";
    if (!record.device.empty())
        return record.device;
    char text[64];
    std::snprintf(text, sizeof text, "#%2.2x/%u", unsigned(record.disk), unsigned(record.start));
    return text;
}

CVolumeLockList::CVolumeLockList()
{
    m_current.handle = kVolumeNotOpen;
    m_current.length = 0x7FFFFFFF;
}

CVolumeLockList::~CVolumeLockList()
{
    for (VolumeLockRecord& record : m_records)
        ReleaseRecord(record, true);
    m_records.clear();
}

void CVolumeLockList::SetBackend(IVolumeLockBackend* backend)
{
    m_backend = backend;
}

IVolumeLockBackend& CVolumeLockList::Backend() const
{
    return m_backend != nullptr ? *m_backend : g_systemBackend;
}

uint8_t CVolumeLockList::AddOrUpdate(uint8_t disk, uint32_t start, uint32_t length, const std::string& letter,
                                     int handle, uint32_t extra, const std::string& device,
                                     const std::string& diskDevice)
{
    for (VolumeLockRecord& record : m_records) {
        if (record.disk != disk || record.start != start)
            continue;
        if (record.handle == handle)
            return 1;
        // A held device is released before its handle is replaced: the old
        // descriptor would otherwise stay open (and the device locked) for
        // the rest of the run.
        if (record.handle >= 0)
            ReleaseRecord(record, true);
        record.letter = letter;
        record.handle = handle;
        if (!device.empty()) {
            record.device = device;
            record.diskDevice = diskDevice;
        }
        return 2;
    }
    VolumeLockRecord record;
    record.disk = disk;
    record.start = start;
    record.length = length;
    record.letter = letter;
    record.handle = handle;
    record.extra = extra;
    record.device = device;
    record.diskDevice = diskDevice;
    m_records.push_back(record);
    return 0;
}

char CVolumeLockList::FindLetterForExtent(uint8_t disk, uint32_t sector, uint32_t& serial) const
{
    serial = 0;
    const VolumeLockRecord* nearest = nullptr;
    for (const VolumeLockRecord& record : m_records) {
        if (record.disk != disk)
            continue;
        if (sector >= record.start && uint64_t(sector) < uint64_t(record.start) + record.length &&
            LetterOfText(record.letter) != 0) {
            serial = record.extra;
            return LetterOfText(record.letter);
        }
        if (record.start > sector && (nearest == nullptr || record.start < nearest->start))
            nearest = &record;
    }
    if (nearest == nullptr)
        return 0;
    serial = nearest->extra;
    return LetterOfText(nearest->letter);
}

bool CVolumeLockList::TryLock(VolumeLockRecord& record)
{
    IVolumeLockBackend& backend = Backend();
    std::vector<std::string> mounts;
    backend.MountsOf(record.device, mounts);
    // The newest mount first: a bind mount stacked on an older one goes
    // before it.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
        MountDescription described;
        const bool known = backend.DescribeMount(*it, described);
        if (backend.Unmount(*it) == 0 &&
            std::find(record.unmounted.begin(), record.unmounted.end(), *it) == record.unmounted.end()) {
            record.unmounted.push_back(*it);
            if (known)
                record.unmountedMounts.push_back(described);
        }
    }
    int handle = kVolumeNotOpen;
    if (backend.OpenExclusive(record.device, handle) != 0 || handle < 0)
        return false;
    record.handle = handle;
    return true;
}

void CVolumeLockList::EndRun(uint32_t code, const std::string& text)
{
    g_exitHandler(code, text);
}

int CVolumeLockList::LockForRestore(uint8_t disk, uint32_t start, uint32_t length, bool secondPass,
                                    std::string& letters)
{
    IVolumeLockBackend& backend = Backend();
    m_lockedCount = 0;
    m_unlockedCount = 0;
    m_totalBytes = 0;
    m_freeBytes = 0;
    m_lockedText.clear();
    m_unlockedText.clear();
    m_compareDropped = false;
    m_imageOnRange = false;

    std::vector<size_t> chosen;
    for (size_t i = 0; i < m_records.size(); ++i) {
        const VolumeLockRecord& record = m_records[i];
        const bool inRange = record.start == start ||
                             (record.start >= start && uint64_t(record.start) < uint64_t(start) + length);
        if (record.disk == disk && inRange &&
            (record.handle == kVolumeNotOpen || record.handle == kVolumeReleasedByLetter))
            chosen.push_back(i);
    }

    // A disk other than the run's source is written. The running system's
    // volumes are refused before anything of the range is touched.
    const bool target = disk != g_diskRun.sourceDrive;
    const bool copyTask = (g_diskRun.taskFlags & kTaskCopy) != 0;
    const bool backupTask = (g_diskRun.taskFlags & kTaskBackup) != 0;
    std::vector<uint8_t> systemBits(chosen.size(), 0);
    for (size_t k = 0; k < chosen.size(); ++k) {
        const VolumeLockRecord& record = m_records[chosen[k]];
        if (record.device.empty())
            continue;
        systemBits[k] = backend.SystemVolumeBits(record.device);
        if (systemBits[k] != 0 && target) {
            m_current = record;
            letters = record.letter;
            ShowMessageBox(CatalogueText(kMsgActiveSystemRestoreDenied), kDenialText, kDenialBoxFlags);
            PrintError(g_mainView, "%s", std::string("\n") + kDenialText + " " + VolumeDisplayName(record) + "\n");
            EndRun(kExitRunEnded, kDenialText);
            return kLockRunEnded;
        }
    }

    for (size_t k = 0; k < chosen.size(); ++k) {
        VolumeLockRecord& record = m_records[chosen[k]];
        m_current = record;
        letters = record.letter;
        // Nothing can mount a partition without a device: nothing to lock.
        if (record.device.empty())
            continue;
        const std::string name = VolumeDisplayName(record);

        if (systemBits[k] != 0) {
            // A source volume of the running system: read as it is.
            if ((systemBits[k] & kImageSetVolume) != 0)
                m_imageOnRange = true;
            if (backupTask && g_volumeLockRun.targetIsImage && (systemBits[k] & kSystemStartVolume) != 0)
                PrintInfo(g_mainView, MsgToken(kMsgSystemStartPartitionBackup));
            else if (backupTask && (systemBits[k] & kProgramVolume) != 0)
                PrintInfo(g_mainView, MsgToken(kMsgProgramPartitionBackup));
            PrintInfo(g_mainView, MsgToken(kMsgSystemVolumeNotLocked), name);
            if (copyTask)
                m_compareDropped = true;
            ++m_unlockedCount;
            AppendName(m_unlockedText, NameInList(record));
            continue;
        }

        std::vector<std::string> mounts;
        backend.MountsOf(record.device, mounts);
        uint64_t total = 0;
        uint64_t free = 0;
        if (!mounts.empty() && backend.SpaceOf(mounts.front(), total, free)) {
            const char letter = LetterOfText(record.letter);
            if (letter != 0 && !g_volumeLockRun.dataRecovery)
                PrintColor(g_mainView, kAttrNormal, MsgToken(kMsgVolumeSpace), letter, total, total - free, free);
            m_totalBytes += total;
            m_freeBytes += free;
        }

        bool locked = TryLock(record);
        const bool asking = (g_diskRun.taskFlags & (kTaskCopy | kTaskBackup | kTaskRevBackup)) != 0 && g_jobMode == 0;
        while (!locked && asking) {
            const int answer = ShowMessageBox(FormatMessage(kMsgVolumeCannotBeLocked, name),
                                              CatalogueText(kMsgHintCaption), kMbYesNo | kDefaultSecond);
            if (answer != kIdYes)
                break;
            locked = TryLock(record);
        }
        m_current = record;
        if (locked) {
            ++m_lockedCount;
            AppendName(m_lockedText, NameInList(record));
            continue;
        }

        if (target) {
            // Linux lets writes reach a mounted file system: a target that
            // stays unlocked ends the run before it is written.
            if (g_volumeLockRun.sourceIsImage && !g_volumeLockRun.targetIsImage)
                ShowMessageBox(FormatMessage(kMsgCriticalRestoreUnlocked, name), kCriticalRestoreCaption,
                               kDenialBoxFlags);
            const std::string text = FormatMessage(kMsgTargetVolumeNotLocked, name);
            PrintError(g_mainView, "%s", text);
            EndRun(kExitRunEnded, text);
            return kLockRunEnded;
        }
        if (copyTask)
            m_compareDropped = true;
        ++m_unlockedCount;
        AppendName(m_unlockedText, NameInList(record));
    }

    if (!m_unlockedText.empty())
        PrintInfo(g_mainView, MsgToken(kMsgVolumesNotProtected), m_unlockedText);
    if (!secondPass) {
        if (!m_unlockedText.empty())
            PrintColor(g_mainView, kAttrNormal, "%s:-", m_unlockedText);
        if (!m_lockedText.empty()) {
            PrintColor(g_mainView, kAttrNormal, MsgToken(m_lockedCount == 1 ? kMsgOneVolumeLocked : kMsgVolumesLocked));
            PrintColor(g_mainView, kAttrNormal, "%s:+", m_lockedText);
        }
    }
    return kLockDone;
}

void CVolumeLockList::ReleaseRecord(VolumeLockRecord& record, bool quiet)
{
    if (record.handle < 0)
        return;
    const int error = Backend().Release(record.handle);
    record.handle = kVolumeNotOpen;
    if (error != 0 && !quiet)
        PrintError(g_mainView, MsgToken(kMsgVolumeSyncFailed), VolumeDisplayName(record), std::strerror(error));
}

void CVolumeLockList::Unlock(char letter)
{
    const char wanted = UpperLetter(letter);
    std::vector<size_t> released;
    for (size_t i = 0; i < m_records.size(); ++i) {
        VolumeLockRecord& record = m_records[i];
        if (record.handle < 0)
            continue;
        if (wanted != 0 && LetterOfText(record.letter) != wanted)
            continue;
        ReleaseRecord(record, false);
        released.push_back(i);
        if (wanted != 0) {
            record.handle = kVolumeReleasedByLetter;
            break;
        }
    }

    // The partition table of a written disk is read again once none of its
    // volumes is held any more (the kernel refuses while a partition is
    // open).
    std::set<std::string> disks;
    for (size_t i : released) {
        const VolumeLockRecord& record = m_records[i];
        // A disk that was only read keeps its table (and its partition
        // nodes, which its volumes are mounted from again below).
        if (record.diskDevice.empty() || IsUnchangedSource(record.disk) || !disks.insert(record.diskDevice).second)
            continue;
        const bool stillHeld = std::any_of(m_records.begin(), m_records.end(), [&record](const VolumeLockRecord& r) {
            return r.handle >= 0 && r.diskDevice == record.diskDevice;
        });
        if (!stillHeld)
            Backend().RereadPartitions(record.diskDevice);
    }
    // A source that was only read is mounted again as it was, oldest mount
    // first; written targets stay unmounted (their layout may be new).
    for (size_t i : released) {
        VolumeLockRecord& record = m_records[i];
        if (!IsUnchangedSource(record.disk))
            continue;
        for (auto it = record.unmountedMounts.rbegin(); it != record.unmountedMounts.rend(); ++it) {
            if (Backend().MountAgain(*it) != 0)
                continue;
            record.unmounted.erase(std::remove(record.unmounted.begin(), record.unmounted.end(), it->mountPoint),
                                   record.unmounted.end());
        }
        record.unmountedMounts.clear();
    }
    // The others stay unmounted; with 0 so do those that were unmounted but
    // could not be held.
    if (wanted == 0) {
        released.clear();
        for (size_t i = 0; i < m_records.size(); ++i)
            released.push_back(i);
    }
    for (size_t i : released) {
        VolumeLockRecord& record = m_records[i];
        if (!record.unmounted.empty())
            PrintInfo(g_mainView, MsgToken(kMsgVolumeStaysUnmounted), VolumeDisplayName(record),
                      JoinPoints(record.unmounted));
        record.unmounted.clear();
        record.unmountedMounts.clear();
    }

    // A restart that a new table may need is not offered here: the drives
    // are finished (flushed, the kernel told about their tables) after this
    // release, and the end request of the program offers the restart then,
    // once, when the kernel still has the old table. A restart now would
    // come before the written data reached the disk.
    if (wanted == 0)
        m_records.clear();
}

bool CVolumeLockList::HoldsOpen(const std::string& devicePath) const
{
    for (const VolumeLockRecord& record : m_records) {
        if (record.handle >= 0 && !record.device.empty() && SameDevice(record.device, devicePath))
            return true;
    }
    return false;
}

void InstallVolumeLockGuard()
{
    g_volumeLockedByRun = [](const std::string& devicePath) { return g_volumeLockList.HoldsOpen(devicePath); };
}

// ---- Records from the partition chain -------------------------------------------

namespace
{

struct CandidateDevice
{
    uint64_t start = 0;
    uint64_t size = 0;
    bool wholeLoop = false;  // a loop device with an offset: its whole range
    std::string path;
    std::string diskPath;
};

// The partitions of the device in `folder` (a sysfs folder), their starts
// moved by `base` sectors.
void AddPartitions(const std::string& folder, uint64_t base, const std::string& diskPath,
                   const VolumeLockSources& sources, std::vector<CandidateDevice>& candidates)
{
    for (const std::string& name : ListFolder(folder)) {
        const std::string part = folder + "/" + name;
        if (!IsRegularFile(part + "/partition"))
            continue;
        CandidateDevice candidate;
        if (!ReadNumber(part + "/start", candidate.start) || !ReadNumber(part + "/size", candidate.size))
            continue;
        candidate.start += base;
        candidate.path = NodePath(sources.devRoot, name);
        candidate.diskPath = diskPath;
        candidates.push_back(candidate);
    }
}

}  // namespace

int FillVolumeLocksFromChain(CVolumeLockList& list, uint8_t disk, const std::string& drivePath,
                             const CPartitionChain& chain, const VolumeLockSources& sources)
{
    struct stat info = {};
    if (::stat(drivePath.c_str(), &info) != 0)
        return errno;
    std::string devRoot = sources.devRoot;
    if (devRoot.empty() || devRoot.back() != '/')
        devRoot += '/';
    VolumeLockSources fixed = sources;
    fixed.devRoot = devRoot;

    std::vector<CandidateDevice> candidates;
    if (S_ISBLK(info.st_mode)) {
        const std::string folder = Resolved(SysfsFolderOf(sources.sysRoot, uint64_t(info.st_rdev)));
        struct stat folderInfo = {};
        if (::stat(folder.c_str(), &folderInfo) != 0)
            return errno;
        AddPartitions(folder, 0, drivePath, fixed, candidates);
    } else if (S_ISREG(info.st_mode)) {
        const std::string blockFolder = sources.sysRoot + "/block";
        struct stat folderInfo = {};
        if (::stat(blockFolder.c_str(), &folderInfo) != 0)
            return errno;
        for (const std::string& name : ListFolder(blockFolder)) {
            if (name.compare(0, 4, "loop") != 0)
                continue;
            const std::string folder = blockFolder + "/" + name;
            const std::string backing = ReadFirstLine(folder + "/loop/backing_file");
            struct stat backingInfo = {};
            if (backing.empty() || ::stat(backing.c_str(), &backingInfo) != 0)
                continue;
            if (backingInfo.st_dev != info.st_dev || backingInfo.st_ino != info.st_ino)
                continue;
            uint64_t offset = 0;
            uint64_t size = 0;
            ReadNumber(folder + "/loop/offset", offset);
            if (offset % 512 != 0)
                continue;  // no partition of the image can line up with it
            const std::string loopPath = NodePath(devRoot, name);
            if (offset != 0 && ReadNumber(folder + "/size", size)) {
                CandidateDevice whole;
                whole.start = offset / 512;
                whole.size = size;
                whole.wholeLoop = true;
                whole.path = loopPath;
                whole.diskPath = loopPath;
                candidates.push_back(whole);
            }
            AddPartitions(Resolved(folder), offset / 512, loopPath, fixed, candidates);
        }
    } else {
        return ENOTBLK;
    }

    IVolumeLockBackend& backend = list.Backend();
    for (const PartitionChainRecord& entry : chain.Records()) {
        if (entry.type == 0 || entry.extended || entry.length == 0 || entry.firstSector > 0xFFFFFFFFu)
            continue;
        const uint32_t start = uint32_t(entry.firstSector);
        const CandidateDevice* found = nullptr;
        for (const CandidateDevice& candidate : candidates) {
            if (candidate.start == entry.firstSector && (candidate.wholeLoop || candidate.size == entry.length)) {
                found = &candidate;
                break;
            }
        }
        const bool known = std::any_of(list.Records().begin(), list.Records().end(),
                                       [&](const VolumeLockRecord& r) { return r.disk == disk && r.start == start; });
        if (known)
            continue;
        std::string letter;
        if (found != nullptr) {
            const char c = UpperLetter(backend.LetterOf(found->path));
            if (IsLetter(c))
                letter = std::string(1, c) + ":";
        }
        list.AddOrUpdate(disk, start, entry.length, letter, kVolumeNotOpen, 0,
                         found != nullptr ? found->path : std::string(),
                         found != nullptr ? found->diskPath : std::string());
    }
    return 0;
}

// ---- Reboot and power-off ---------------------------------------------------------

int RunPowerCommand(const char* action)
{
    std::string program;
    const char* custom = std::getenv("ZT_POWER_CMD");
    if (custom != nullptr && custom[0] != '\0') {
        program = custom;
        struct stat info = {};
        if (program[0] != '/' || ::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            ::access(program.c_str(), X_OK) != 0) {
            PrintError(g_mainView, MsgToken(kMsgPowerCommandInvalid), program);
            return kPowerFailed;
        }
    } else {
        for (const char* candidate :
             {"/usr/bin/systemctl", "/bin/systemctl", "/usr/sbin/systemctl", "/sbin/systemctl"}) {
            if (::access(candidate, X_OK) == 0) {
                program = candidate;
                break;
            }
        }
        if (program.empty()) {
            PrintError(g_mainView, MsgToken(kMsgPowerCommandFailed), std::string("systemctl ") + action, ENOENT);
            return kPowerFailed;
        }
    }
    std::vector<char> programText(program.begin(), program.end());
    programText.push_back('\0');
    std::string actionText = action;
    std::vector<char> actionChars(actionText.begin(), actionText.end());
    actionChars.push_back('\0');
    char* argv[] = {programText.data(), actionChars.data(), nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ);
    if (spawned != 0) {
        PrintError(g_mainView, MsgToken(kMsgPowerCommandFailed), program + " " + action, spawned);
        return kPowerFailed;
    }
    int status = 0;
    pid_t waited = 0;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const int result = waited == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        PrintError(g_mainView, MsgToken(kMsgPowerCommandFailed), program + " " + action, result);
        return kPowerFailed;
    }
    return kPowerStarted;
}

namespace
{

// A restart or power-off is only ever started by a person who saw the box
// and chose OK: questions are allowed and someone sits at the console. An
// unattended run would get the box's default at once, and the machine must
// never go down from an answer nobody gave.
bool PersonCanConfirm()
{
    return (g_questionMode & 1) != 0 && platform::CConsole::Instance().IsInteractive();
}

}  // namespace

int RebootPrompt()
{
    const std::string caption = CatalogueText(kMsgRebootRequired);
    if (!PersonCanConfirm()) {
        if (g_diskRun.scanOnly)
            ShowMessageBox(CatalogueText(kMsgSimulationNoReboot), caption, kMbOk);
        else
            PrintError(g_mainView, MsgToken(kMsgRebootNotConfirmed));
        return kPowerNotStarted;
    }
    if (ShowMessageBox(CatalogueText(kMsgRebootRequiredText), caption, kMbOkCancel) != kIdOk)
        return kPowerNotStarted;
    if (g_diskRun.scanOnly) {
        ShowMessageBox(CatalogueText(kMsgSimulationNoReboot), caption, kMbOk);
        return kPowerNotStarted;
    }
    return RunPowerCommand("reboot");
}

int PowerOffPrompt()
{
    const std::string caption = CatalogueText(kMsgShutdownRequired);
    if (!PersonCanConfirm()) {
        if (g_diskRun.scanOnly)
            ShowMessageBox(CatalogueText(kMsgSimulationNoReboot), caption, kMbOk);
        else
            PrintError(g_mainView, MsgToken(kMsgPowerOffNotConfirmed));
        return kPowerNotStarted;
    }
    for (int round = 0;; ++round) {
        if (ShowMessageBox(CatalogueText(kMsgUnplugSourceAfterShutdown), caption, kMbOkCancel) == kIdOk)
            break;
        if (round == 1)
            return kPowerNotStarted;
        PrintError(g_mainView, MsgToken(kMsgConfirmNoShutdown));
    }
    if (g_diskRun.scanOnly) {
        ShowMessageBox(CatalogueText(kMsgSimulationNoReboot), caption, kMbOk);
        return kPowerNotStarted;
    }
    return RunPowerCommand("poweroff");
}
