/*
 * Carries the engine's DOS-style file calls over to Linux: finds with long and short names,
 * attributes, opening, path expansion and time conversion. A find starts in lfn_findfirst, which
 * reads the FAT short names once and leaves an LfnFindState in the record; lfn_findnext goes on
 * from there and lfn_findclose drops it. Attributes come from the FAT driver where it gives them,
 * otherwise from the mode bits and a leading dot. g_longFileNames decides whether new folders get
 * shortened names and how files are created. Failures are reported by return codes, often with
 * errno still telling the cause.
 */
#include "engine/shell/lfn_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "engine/shell/dos_time.h"
#include "engine/shell/message_box.h"
#include "engine/shell/options.h"
#include "engine/shell/path_helpers.h"
#include "engine/shell/run_pass.h"
#include "engine/shell/text_helpers.h"
#include "engine/shell/text_view.h"
#include "platform/cp850.h"
#include "platform/file_io.h"
#include "platform/win_error.h"

// Remembers the short names given out so far, grouped by folder as the caller spells it, so "x/"
// and "./x/" are separate groups. The table does not look at the disk.
CShortNameTable g_shortNameTable;

namespace {

// Log level bit that traces every lfn_findnext.
constexpr uint32_t kLogFindTrace = 0x10;

// The attribute bits the FAT attribute ioctl may change.
constexpr uint32_t kFatSettableAttributes = kDosAttrReadOnly | kDosAttrHidden | kDosAttrSystem | kDosAttrArchive;

// Owns a descriptor until it is handed to the caller; closing it on the way
// out keeps errno, so that the caller reports the error that mattered.
class CPendingDescriptor
{
public:
    explicit CPendingDescriptor(int fd) : m_fd(fd) {}
    ~CPendingDescriptor()
    {
        if (m_fd >= 0) {
            const int saved = errno;
            ::close(m_fd);
            errno = saved;
        }
    }
    // Two owners of one number would close it twice, and the second close could hit a descriptor
    // opened in between.
    CPendingDescriptor(const CPendingDescriptor&) = delete;
    CPendingDescriptor& operator=(const CPendingDescriptor&) = delete;
    int Get() const { return m_fd; }
    // Gives up ownership: with m_fd at -1 the destructor closes nothing, and the caller must close
    // the result.
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// FAT mounts made as msdos and as vfat share this number. exFAT has another one and is therefore
// handled by the Linux rules.
bool IsFatFileSystem(long type)
{
    return type == MSDOS_SUPER_MAGIC;
}

// A failing fstatfs counts as "not FAT", so callers fall back to the derived attributes instead of
// failing.
bool IsOnFat(int fd)
{
    struct statfs info = {};
    return ::fstatfs(fd, &info) == 0 && IsFatFileSystem(static_cast<long>(info.f_type));
}

bool PathIsOnFat(const std::string& path)
{
    struct statfs info = {};
    return ::statfs(path.c_str(), &info) == 0 && IsFatFileSystem(static_cast<long>(info.f_type));
}

// Leaves attributes untouched on failure, so a caller may keep a value it derived before. The low
// byte of the driver's answer holds the DOS attributes.
bool FatGetAttributes(int fd, uint8_t& attributes)
{
    uint32_t value = 0;
    if (::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &value) != 0)
        return false;
    attributes = static_cast<uint8_t>(value & 0xFF);
    return true;
}

// The last name element of a path, trailing separators ignored ("/a/b/"
// gives "b"; "/" gives "").
std::string LastElement(const std::string& path)
{
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/')
        --end;
    // Searching from end - 1 skips the trailing separators: in "/a/b/" end is 4, the '/' at 2 is
    // found, and the one character from 3 on is the name. For "/" end is 0 and begin is 0, which
    // gives the empty string below.
    const size_t begin = path.find_last_of('/', end == 0 ? 0 : end - 1);
    if (begin == std::string::npos)
        return path.substr(0, end);
    return end > begin ? path.substr(begin + 1, end - begin - 1) : std::string();
}

// Attributes for files without FAT ones. Read-only looks at the owner's write bit alone, and a
// leading dot means hidden, except for "." and "..": a file ".rc" with mode 0444 gets read-only
// and hidden. System and archive are not reported this way.
uint8_t DerivedAttributes(const struct stat& status, const std::string& name)
{
    uint8_t attributes = 0;
    if (S_ISDIR(status.st_mode))
        attributes |= kDosAttrDirectory;
    if ((status.st_mode & S_IWUSR) == 0)
        attributes |= kDosAttrReadOnly;
    if (!name.empty() && name[0] == '.' && name != "." && name != "..")
        attributes |= kDosAttrHidden;
    return attributes;
}

// Opens a regular file without waiting for a FIFO or device; anything else
// is refused with EINVAL. The descriptor is blocking again on return.
int OpenRegularFile(const std::string& path, int flags, mode_t mode)
{
    CPendingDescriptor file(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
    if (file.Get() < 0)
        return -1;
    // The type is checked on the open descriptor, not on the path, so the answer holds for the
    // very file returned even if the name is replaced meanwhile.
    struct stat status = {};
    if (::fstat(file.Get(), &status) != 0)
        return -1;
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK was needed for the open only; the other status flags, such as O_APPEND, are kept
    // by changing the value just read.
    const int current = ::fcntl(file.Get(), F_GETFL);
    if (current < 0 || ::fcntl(file.Get(), F_SETFL, current & ~O_NONBLOCK) != 0)
        return -1;
    return file.Release();
}

// Sets the DOS attributes of a path (Linux rules in the header).
int ApplyDosAttributes(const std::string& path, uint8_t attributes)
{
    struct stat status = {};
    if (::stat(path.c_str(), &status) != 0)
        return 1;
    // FAT can hold the four settable bits itself. Directory and other bits in the argument are
    // masked off before the call.
    if (PathIsOnFat(path)) {
        platform::CFileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!file.IsOpen())
            return 1;
        uint32_t value = attributes & kFatSettableAttributes;
        return ::ioctl(file.Get(), FAT_IOCTL_SET_ATTRIBUTES, &value) == 0 ? 0 : 1;
    }
    // Success without a change: taking the write bits from a folder would stop files being created
    // or deleted in it, which the DOS read-only bit does not mean.
    if (S_ISDIR(status.st_mode))
        return 0;
    const mode_t mode = status.st_mode & 07777;
    // Setting read-only removes all three write bits (0664 becomes 0444); clearing it gives back
    // the owner's only (0444 becomes 0644). A file its owner can already write keeps its mode.
    // Hidden, system and archive have no counterpart here and are ignored without an error.
    mode_t wanted = mode;
    if ((attributes & kDosAttrReadOnly) != 0)
        wanted = mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else if ((mode & S_IWUSR) == 0)
        wanted = mode | S_IWUSR;
    if (wanted != mode && ::chmod(path.c_str(), wanted) != 0)
        return 1;
    return 0;
}

// '*' any run of bytes, '?' one byte, everything else itself.
bool MatchesMask(const std::string& mask, const char* name)
{
    // As in DOS, "*.*" also takes names without a dot, which the loop below would refuse.
    if (mask == "*" || mask == "*.*")
        return true;
    const size_t nameLength = std::strlen(name);
    size_t m = 0;
    size_t n = 0;
    size_t starMask = std::string::npos;
    size_t starName = 0;
    while (n < nameLength) {
        if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
            ++m;
            ++n;
        } else if (m < mask.size() && mask[m] == '*') {
            // Notes where to resume and lets the '*' cover nothing at first; each later mismatch
            // makes it cover one byte more.
            starMask = m++;
            starName = n;
        } else if (starMask != std::string::npos) {
            m = starMask + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    // Stars left at the end of the mask cover an empty rest; any other leftover means the name was
    // too short.
    while (m < mask.size() && mask[m] == '*')
        ++m;
    return m == mask.size();
}

// Long name -> short name of every entry of a FAT folder, as the file system
// keeps them. Empty when the folder cannot be read that way.
std::unordered_map<std::string, std::string> ReadFatShortNames(const std::string& folder)
{
    std::unordered_map<std::string, std::string> names;
    platform::CFileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.IsOpen())
        return names;
    struct __fat_dirent entries[2];
    for (;;) {
        // Clears the names of the previous round, so that they cannot show up in this one.
        std::memset(entries, 0, sizeof entries);
        // Each call gives one entry in both forms: the short name in entries[0] and the long one
        // in entries[1]. Zero marks the end of the folder and a negative value an error, for
        // instance where the driver lacks this call; both end the loop with what was gathered.
        if (::ioctl(dir.Get(), VFAT_IOCTL_READDIR_BOTH, entries) <= 0)
            break;
        const std::string shortName(entries[0].d_name, strnlen(entries[0].d_name, sizeof entries[0].d_name));
        const std::string longName(entries[1].d_name, strnlen(entries[1].d_name, sizeof entries[1].d_name));
        if (shortName.empty())
            continue;
        // An entry without a long name is listed under its short name, so the lookup by the name
        // readdir gives works for both kinds.
        names[longName.empty() ? shortName : longName] = shortName;
    }
    return names;
}

// Cuts a name that is too long and always writes the terminator: a size of 13 holds at most 12
// characters. The size must be at least 1, as size - 1 would otherwise wrap around.
void CopyName(char* target, size_t size, const std::string& name)
{
    const size_t length = std::min(name.size(), size - 1);
    std::memcpy(target, name.data(), length);
    target[length] = '\0';
}

// The data of one found entry, filled before anything reaches the record, so
// that a failed step leaves the record as it was.
struct CFoundEntry
{
    uint8_t attributes = 0;
    DosStamp stamp;
    uint64_t size = 0;
    std::string longName;
    std::string shortName;
};

}  // namespace

// What a running find keeps between calls. fatShortNames is a snapshot taken at the start, so an
// entry created later is found without its FAT short name. With folder null there is nothing to go
// on with, and lfn_findnext reports the end.
struct LfnFindState
{
    struct CDirCloser
    {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    std::unique_ptr<DIR, CDirCloser> folder;  // null: a find of one named entry
    std::string mask;
    bool onFat = false;
    std::unordered_map<std::string, std::string> fatShortNames;
};

namespace {

// Gathers the data of one name, or returns false for entries a find does not show: devices,
// sockets, FIFOs, names that vanished since they were listed, and links that do not lead to a
// regular file.
bool ReadEntry(int dirFd, const std::string& name, const LfnFindState& state, CFoundEntry& found)
{
    // Refuses a name that would not fit with its terminator, since a shortened one would point to
    // no file or to another.
    if (name.empty() || name.size() >= sizeof(LfnFindRecord::longName))
        return false;
    struct stat status = {};
    if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // The first fstatat looks at the link itself and the second at its target, so a link to a file
    // is shown with the target's size and time. Links to folders are left out, which keeps a walk
    // down the tree from running in circles.
    const bool isLink = S_ISLNK(status.st_mode);
    if (isLink) {
        if (::fstatat(dirFd, name.c_str(), &status, 0) != 0 || !S_ISREG(status.st_mode))
            return false;
    } else if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        return false;
    }

    found.attributes = DerivedAttributes(status, name);
    // A link is left with the derived attributes: its target may lie on another file system, and
    // O_NOFOLLOW would refuse to open it. If the open or the driver call fails, the derived value
    // stays as well.
    if (state.onFat && !isLink) {
        platform::CFileDescriptor entry(
            ::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        uint8_t fatAttributes = 0;
        if (entry.IsOpen() && FatGetAttributes(entry.Get(), fatAttributes))
            found.attributes = fatAttributes;
    }
    found.attributes &= 0x7F;
    found.stamp = UnixTimeToDosStamp(status.st_mtim.tv_sec, kDosLastWordYear);
    found.size = S_ISDIR(status.st_mode) ? 0 : static_cast<uint64_t>(status.st_size);
    found.longName = name;
    const auto fat = state.fatShortNames.find(name);
    // Off FAT a name that already fits 8.3 is its own short name. A longer one gets an empty short
    // name, which ShortNameOf answers by using the long name.
    if (fat != state.fatShortNames.end())
        found.shortName = fat->second;
    else
        found.shortName = IsLongName(name) == 0 ? name : std::string();
    return true;
}

void StoreEntry(const CFoundEntry& found, LfnFindRecord& record)
{
    record.attributes = found.attributes;
    record.time = found.stamp.time;
    record.date = found.stamp.date;
    record.size64 = found.size;
    // The older field gets the low 32 bits only: a file of 5 GiB shows 1073741824 here, so sizes
    // from 4 GiB on must be taken from size64.
    record.size = static_cast<uint32_t>(found.size & 0xFFFFFFFFu);
    CopyName(record.longName, sizeof record.longName, found.longName);
    CopyName(record.shortName, sizeof record.shortName, found.shortName);
}

// The next entry of a folder find that matches the mask.
bool NextMatch(LfnFindState& state, CFoundEntry& found)
{
    DIR* dir = state.folder.get();
    // This descriptor belongs to the DIR and must not be closed separately.
    const int dirFd = ::dirfd(dir);
    for (;;) {
        // readdir returns null both at the end and on an error. Clearing errno first lets the two
        // be told apart: it stays 0 at the end.
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (entry == nullptr)
            return false;
        if (!MatchesMask(state.mask, entry->d_name))
            continue;
        if (ReadEntry(dirFd, entry->d_name, state, found))
            return true;
    }
}

}  // namespace

// These members stand behind the definition of LfnFindState because the record owns one through
// find, and destroying or replacing it needs the complete type.
LfnFindRecord::LfnFindRecord() = default;
LfnFindRecord::~LfnFindRecord() = default;
LfnFindRecord::LfnFindRecord(LfnFindRecord&& other) noexcept = default;
LfnFindRecord& LfnFindRecord::operator=(LfnFindRecord&& other) noexcept = default;

// Splits the pattern at its last '/': "*.txt" searches ".", "/x" searches "/", and "a/" has no
// mask and fails. A find already running in the record is closed first, even when the new one
// fails; the other fields are changed only on success.
int lfn_findfirst(const std::string& pattern, uint32_t attributeMask, LfnFindRecord& record)
{
    (void)attributeMask;  // every entry is returned
    record.find.reset();

    const size_t slash = pattern.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : pattern.substr(0, slash));
    const std::string mask = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    // Nothing stands behind the last '/', so there is neither a name nor a mask to look for.
    if (mask.empty())
        return -1;

    auto state = std::make_unique<LfnFindState>();
    state->mask = mask;
    CFoundEntry found;
    // HasWildcards is negative for a plain name. O_PATH then needs no read permission on the
    // folder, so a known file can be found in a folder that cannot be listed.
    if (HasWildcards(mask) < 0) {
        // One named entry: the folder need only be searchable.
        platform::CFileDescriptor dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir.IsOpen())
            return -1;
        state->onFat = IsOnFat(dir.Get());
        if (state->onFat)
            state->fatShortNames = ReadFatShortNames(folder);
        if (!ReadEntry(dir.Get(), mask, *state, found))
            return -1;
    } else {
        state->folder.reset(::opendir(folder.c_str()));
        if (!state->folder)
            return -1;
        state->onFat = IsOnFat(::dirfd(state->folder.get()));
        if (state->onFat)
            state->fatShortNames = ReadFatShortNames(folder);
        // A folder without a match gives -1 here, and the local state closes the folder again
        // because it was not yet handed to the record.
        if (!NextMatch(*state, found))
            return -1;
    }
    StoreEntry(found, record);
    // Handed over last, so the record holds an open find only after a hit.
    record.find = std::move(state);
    return 0;
}

// On -1 the record keeps the data of the last hit. A find of a single named entry has no folder
// and ends here at once.
int lfn_findnext(LfnFindRecord& record)
{
    if (!record.IsOpen() || !record.find->folder)
        return -1;
    CFoundEntry found;
    if (!NextMatch(*record.find, found))
        return -1;
    StoreEntry(found, record);
    if ((g_logLevel & kLogFindTrace) != 0)
        PrintColor(g_mainView, 7, "DBG: lfn_findnext is '%s'  alt='%s'\n", record.longName, record.shortName);
    return 0;
}

void lfn_findclose(LfnFindRecord& record)
{
    record.find.reset();
}

// 0 when the name fits 8.3, 1 when it is too long, 2 when it holds a separator and is no single
// name. Lengths count from the first dot: "README.TXT" gives 0, "index.html" gives 1 (10 > 5 + 4),
// and so does ".profile", whose base is empty and whose extension has seven characters.
uint8_t IsLongName(const std::string& text)
{
    if (text.find_first_of("\\/") != std::string::npos)
        return 2;
    const size_t dot = text.find('.');
    if (dot != std::string::npos) {
        if (dot > 8)
            return 1;
        if (text.size() > dot + 4)
            return 1;
    }
    if (text.size() >= 13 || (dot == std::string::npos && text.size() >= 9))
        return 1;
    return 0;
}

namespace {

// The short form of a name with the number n: n = 1 is MakeShortName's form;
// a higher n replaces the end of the base by "~n", the base cut so that it
// stays within 8 characters.
std::string NumberedShortName(const std::string& name, unsigned n)
{
    // Blanks are dropped before anything is measured, so "My File.txt" becomes "MyFile.txt" and
    // needs no number.
    std::string stripped;
    stripped.reserve(name.size());
    for (char c : name) {
        if (c != ' ')
            stripped += c;
    }
    // The last dot starts the extension and earlier dots are removed from the base: "a.b.txt"
    // becomes "ab.txt".
    const size_t dot = stripped.find_last_of('.');
    std::string base = dot == std::string::npos ? stripped : stripped.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : stripped.substr(dot);
    if (dot != std::string::npos && std::count(stripped.begin(), stripped.end(), '.') > 1)
        base.erase(std::remove(base.begin(), base.end(), '.'), base.end());
    // Measured with the inner dots still counted: "a.b.c.d.e.f" has its last dot at 9, so it
    // becomes "abcde~1.f" although the base without dots has only five characters.
    const bool cut = dot == std::string::npos ? stripped.size() > 8 : dot > 8;
    if (n == 1) {
        if (cut)
            base = base.substr(0, 6) + "~1";
    } else {
        const std::string suffix = "~" + std::to_string(n);
        // The number takes its room from the base: "LongFileName.txt" gives "LongFi~2.txt" for 2
        // and "LongF~10.txt" for 10. The suffix must stay within 8 characters, or the subtraction
        // would wrap; ShortNameFor stops at six digits, which leaves one character of the base.
        base = base.substr(0, 8 - suffix.size()) + suffix;
    }
    return base + extension;
}

}  // namespace

void MakeShortName(std::string& name)
{
    name = NumberedShortName(name, 1);
}

// Works in place within the given size. strnlen accepts a buffer without a terminator, and
// CopyName writes one, cutting the name if needed.
void MakeShortName(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return;
    std::string name(buffer, strnlen(buffer, size));
    MakeShortName(name);
    CopyName(buffer, size, name);
}

// Gives a long name the same short name every time within a folder, and two long names different
// ones. An empty result means that no name could be made. A name that already has its number
// returns early, before a new one is tried.
std::string CShortNameTable::ShortNameFor(const std::string& folder, const std::string& name)
{
    CFolderNames& names = m_folders[folder];
    const auto given = names.byLongName.find(name);
    if (given != names.byLongName.end())
        return given->second;

    constexpr unsigned kLastNumber = 999999;
    // Counts up from the plain form until a name is free: if "LongFi~1.txt" belongs to another
    // file of the folder, "LongFi~2.txt" is tried next.
    for (unsigned n = 1; n <= kLastNumber; ++n) {
        const std::string candidate = NumberedShortName(name, n);
        // Blanks and dots alone name no file of their own ("." and ".."
        // are the folders themselves).
        if (candidate.find_first_not_of(". ") == std::string::npos)
            return std::string();
        // Taken names are compared in upper case, as DOS would: after "a.txt", the name "A.txt"
        // collides and becomes "A~2.txt". The candidate itself keeps its case.
        std::string key = candidate;
        Cp850UpperInPlace(key);
        if (names.byShortKey.count(key) != 0)
            continue;
        // Both maps must be filled together: one answers repeated questions for the same name, the
        // other keeps the short name from being given twice.
        names.byShortKey.emplace(key, name);
        names.byLongName.emplace(name, candidate);
        return candidate;
    }
    return std::string();
}

// For a file that may already be open. A negative fd, another file system or a failed driver call
// leads to the derived attributes; name is needed only for those.
uint8_t DosAttributesOf(int fd, const struct stat& status, const std::string& name)
{
    uint8_t attributes = 0;
    if (fd >= 0 && IsOnFat(fd) && FatGetAttributes(fd, attributes))
        return attributes;
    return DerivedAttributes(status, name);
}

// False only when stat fails, with errno telling why; dos_getfileattr builds its error code from
// that. A file on FAT that cannot be opened still gets an answer from its mode bits.
bool QueryDosAttributes(const std::string& path, uint8_t& attributes)
{
    struct stat status = {};
    if (::stat(path.c_str(), &status) != 0)
        return false;
    // Devices and FIFOs are not opened, since opening one can have effects of its own.
    if ((S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) && PathIsOnFat(path)) {
        platform::CFileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (file.IsOpen() && FatGetAttributes(file.Get(), attributes))
            return true;
    }
    attributes = DerivedAttributes(status, LastElement(path));
    return true;
}

int ChangeDirectory(const std::string& path)
{
    return ::chdir(path.c_str()) == 0 ? 0 : -1;
}

// Without long names the last element is shortened through g_shortNameTable; the folders above it
// are used as written. "/a/Long Folder/" is split into "/a/" and "Long Folder", and "/a/LongFo~1"
// is created. The mode 0777 is still reduced by the umask.
int MakeDirectoryCompat(const std::string& path)
{
    std::string target = path;
    if (g_longFileNames == 0) {
        std::string trimmed = path;
        // A trailing '/' would leave the name empty. The first character stays, so "/" remains the
        // root.
        while (trimmed.size() > 1 && trimmed.back() == '/')
            trimmed.pop_back();
        const size_t slash = trimmed.find_last_of('/');
        const std::string folder = slash == std::string::npos ? std::string("./") : trimmed.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
        if (IsLongName(name) != 0) {
            const std::string shortName = g_shortNameTable.ShortNameFor(folder, name);
            if (shortName.empty()) {
                errno = EINVAL;
                return -1;
            }
            target = (slash == std::string::npos ? std::string() : folder) + shortName;
        }
    }
    return ::mkdir(target.c_str(), 0777) == 0 ? 0 : -1;
}

// Translates the engine's open flags. The exclusive flag counts only together with create, and
// permission matters only for a file that is newly made. Errors are reported as -1 with errno set.
int OpenShared(const std::string& path, uint32_t openFlags, uint32_t permission)
{
    int flags = 0;
    switch (openFlags & kOpenAccessMask) {
    case kOpenReadOnly:
        flags = O_RDONLY;
        break;
    case kOpenWriteOnly:
        flags = O_WRONLY;
        break;
    case kOpenReadWrite:
        flags = O_RDWR;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    // Emptying a file needs write access; Linux would empty it through a
    // read-only open as well.
    if ((openFlags & kOpenTruncate) != 0 && (openFlags & kOpenAccessMask) == kOpenReadOnly) {
        errno = EINVAL;
        return -1;
    }
    if ((openFlags & kOpenAppend) != 0)
        flags |= O_APPEND;
    if ((openFlags & kOpenTruncate) != 0)
        flags |= O_TRUNC;
    if ((openFlags & kOpenCreate) != 0) {
        // When a file may be created, a symbolic link under the last name is refused, so the data
        // cannot end up in a file elsewhere.
        flags |= O_CREAT | O_NOFOLLOW;
        if ((openFlags & kOpenExclusive) != 0)
            flags |= O_EXCL;
    }
    const mode_t mode = (permission & kPermissionWrite) != 0 ? 0666 : 0444;
    return OpenRegularFile(path, flags, mode);
}

// handle is written in both outcomes and is -1 on failure.
int OpenFileCompat(const char* tag, const std::string& path, uint32_t openFlags, int& handle)
{
    (void)tag;
    int fd = -1;
    if (g_longFileNames == 0 && (openFlags & kOpenCreate) != 0) {
        // Without long names a create call goes the DOS way: with truncate an existing file is
        // emptied, without it an existing file is an error. The file is opened for reading and
        // writing whatever access openFlags names.
        const uint32_t error = (openFlags & kOpenTruncate) != 0 ? dos_creat(path, 0, fd) : dos_creatnew(path, 0, fd);
        if (error != 0)
            fd = -1;
    } else {
        uint32_t flags = openFlags;
        // Create alone, binary or not, must make a new file here too, so an existing one is
        // refused. Together with other flags, an existing file may be opened.
        if (g_longFileNames != 0 && (flags & ~kOpenBinary) == kOpenCreate)
            flags |= kOpenExclusive;
        fd = OpenShared(path, flags, kPermissionReadWrite);
    }
    handle = fd;
    return fd >= 0 ? 0 : -1;
}

int CloseFileCompat(const char* tag, int handle)
{
    (void)tag;
    if (handle < 0) {
        errno = EBADF;
        return -1;
    }
    return ::close(handle) == 0 ? 0 : -1;
}

// Only the low byte reaches the file in either mode: 0x0121 acts as 0x21.
int SetFileAttributesCompat(const std::string& path, uint32_t attributes)
{
    const uint32_t used = g_longFileNames != 0 ? (attributes & 0xFFFF) : (attributes & 0xFF);
    return ApplyDosAttributes(path, static_cast<uint8_t>(used & 0xFF));
}

// Attributes fit in one byte, so 0xFFFF cannot be mistaken for a real result.
uint16_t GetFileAttributesCompat(const std::string& path, uint16_t& attributes)
{
    uint8_t found = 0;
    if (!QueryDosAttributes(path, found)) {
        attributes = 0xFFFF;
        return attributes;
    }
    attributes = found;
    return attributes;
}

namespace {

// The last flag is O_TRUNC or O_EXCL and decides what happens to an existing file. The read-only
// attribute affects later opens; the handle returned here can still write. An existing file that
// is emptied keeps its mode.
uint32_t CreateFile(const std::string& path, uint32_t attributes, int exclusiveOrTruncate, int& handle)
{
    const mode_t mode = (attributes & kDosAttrReadOnly) != 0 ? 0444 : 0666;
    handle = OpenRegularFile(path, O_RDWR | O_CREAT | O_NOFOLLOW | exclusiveOrTruncate, mode);
    return handle >= 0 ? 0 : MapErrnoToWinError(errno);
}

}  // namespace

uint32_t dos_creat(const std::string& path, uint32_t attributes, int& handle)
{
    return CreateFile(path, attributes, O_TRUNC, handle);
}

uint32_t dos_creatnew(const std::string& path, uint32_t attributes, int& handle)
{
    return CreateFile(path, attributes, O_EXCL, handle);
}

uint32_t dos_getfileattr(const std::string& path, uint32_t& attributes)
{
    uint8_t found = 0;
    if (!QueryDosAttributes(path, found))
        return MapErrnoToWinError(errno);
    attributes = found;
    return 0;
}

// Returns 0 or 1, not an error code as dos_getfileattr does.
uint32_t dos_setfileattr(const std::string& path, uint8_t attributes)
{
    return static_cast<uint32_t>(ApplyDosAttributes(path, attributes));
}

int TruncateFile(int handle, uint64_t size)
{
    // These two handle values stand for no disk file, so there is nothing to cut and the call
    // succeeds.
    if (handle == kSharedMemoryHandle || handle == kNullEndpointHandle)
        return 0;
    // Such a size would turn negative in the signed off_t.
    if (size > static_cast<uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return -1;
    }
    // ftruncate leaves the file position alone; without this step a write after cutting could
    // start behind the new end and leave a gap of zeros.
    if (::lseek(handle, 0, SEEK_SET) < 0)
        return -1;
    return ::ftruncate(handle, static_cast<off_t>(size)) == 0 ? 0 : -1;
}

// Tries to delete, then clears the attributes and tries once more. 0 means deleted, 1 that nothing
// can be found under the path, 2 that the attributes could not be changed, and 3 that the second
// attempt failed too. After a 3 the attributes remain cleared.
uint8_t DeleteFileForced(const std::string& path)
{
    if (::unlink(path.c_str()) == 0)
        return 0;
    struct stat status = {};
    if (::lstat(path.c_str(), &status) != 0)
        return 1;
    if (SetFileAttributesCompat(path, 0) != 0)
        return 2;
    return ::unlink(path.c_str()) == 0 ? 0 : 3;
}

// Sets access and modification time to the same moment. A stamp that cannot be converted gives 1
// before the file is touched.
uint8_t SetFileDosDateTime(const std::string& path, uint16_t date, uint16_t time)
{
    time_t seconds = 0;
    if (!DosStampToUnixTime(date, time, seconds))
        return 1;
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? 0 : 1;
}

uint8_t ShortNameOf(const std::string& path, char* output, size_t size)
{
    if (output == nullptr || size == 0)
        return 1;
    LfnFindRecord record;
    if (lfn_findfirst(path, 0, record) != 0) {
        CopyName(output, size, path);
        return 1;
    }
    // On success output holds the last name only, such as "b.txt" for "/a/b.txt"; when nothing is
    // found it holds the path as given. The long name steps in where the entry has no short one.
    CopyName(output, size, record.shortName[0] != '\0' ? record.shortName : record.longName);
    lfn_findclose(record);
    return 1;
}

namespace {

// Empty elements vanish, so "//a//b/" gives "a" and "b". Whether the path was absolute or ended in
// '/' is lost here; ExpandLongPath works that out itself.
std::vector<std::string> PathElements(const std::string& path)
{
    std::vector<std::string> elements;
    size_t start = 0;
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > start)
            elements.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return elements;
}

std::string UpperName(std::string name)
{
    Cp850UpperInPlace(name);
    return name;
}

// The name an element has in `folder` as the file system spells it: on FAT
// the long name of an entry whose long or short name it is (FAT compares
// names without regard to case), elsewhere the element itself when it
// exists. Empty when it cannot be found.
std::string LongElementName(const std::string& folder, const std::string& element)
{
    if (PathIsOnFat(folder)) {
        const std::string key = UpperName(element);
        std::string caseMatch;
        for (const auto& names : ReadFatShortNames(folder)) {
            // An exact match wins at once. A match that differs in case, or is by short name, is
            // only remembered, because an exact one may still follow in the map's arbitrary order.
            if (names.first == element)
                return names.first;
            if (caseMatch.empty() && (UpperName(names.first) == key || UpperName(names.second) == key))
                caseMatch = names.first;
        }
        return caseMatch;
    }
    struct stat status = {};
    const std::string path = folder == "/" ? folder + element : folder + "/" + element;
    return ::lstat(path.c_str(), &status) == 0 ? element : std::string();
}

}  // namespace

// Makes a path absolute, resolves "." and "..", and replaces short names by long ones. Returns 1
// on success; on 0 output is empty, provided it has room for a byte. The path need not exist.
uint8_t ExpandLongPath(const std::string& name, char* output, size_t size)
{
    if (output == nullptr || size == 0)
        return 0;
    output[0] = '\0';
    // A zero byte would end the path early for the system calls and in output.
    if (name.empty() || name.find('\0') != std::string::npos)
        return 0;

    const std::string absolute = name[0] == '/' ? name : CurrentFolderWithSlash() + name;
    std::vector<std::string> elements;
    for (std::string& element : PathElements(absolute)) {
        if (element == ".")
            continue;
        if (element == "..") {
            // ".." is resolved in the text alone: "/a/b/../c" becomes "/a/c" even when b is a
            // symbolic link to elsewhere. At the root it has no effect.
            if (!elements.empty())
                elements.pop_back();
            continue;
        }
        elements.push_back(std::move(element));
    }
    const bool finalSeparator = name.back() == '/' && !elements.empty();

    std::string result;
    // Without a '~' there is no short name to replace, and the disk is not touched. A '~' in the
    // current folder counts too, since it is part of absolute.
    if (absolute.find('~') == std::string::npos) {
        for (const std::string& element : elements)
            result += "/" + element;
    } else {
        // Each element is looked up in the folder the full path has reached
        // so far; one that cannot be found stays as it is written.
        std::string folder = "/";
        for (const std::string& element : elements) {
            const std::string found = LongElementName(folder, element);
            result += "/" + (found.empty() ? element : found);
            // The next folder is built from the element as written, not as found; the file system
            // accepts the short name as well.
            folder += (folder == "/" ? "" : "/") + element;
        }
    }
    // The root has no elements and would come out empty. Elsewhere a '/' that closed the input is
    // put back: "/a/./b/../c/" gives "/a/c/".
    if (result.empty() || finalSeparator)
        result += '/';
    // The terminator needs a byte too: a result of 10 characters takes a size of at least 11. A
    // longer one is refused, not cut.
    if (result.size() >= size)
        return 0;
    std::memcpy(output, result.c_str(), result.size() + 1);
    return 1;
}

uint8_t ExpandAndSplitPath(const std::string& name, std::string& folder, char* output, size_t size)
{
    const uint8_t expanded = ExpandLongPath(name, output, size);
    // After a failed expansion output is empty, or null, and the length is 0, so the cut below
    // reads nothing.
    size_t length = output != nullptr && size != 0 ? std::strlen(output) : 0;
    CutAtLastChar(&folder, output, length, '/');
    return expanded;
}

// Gives the same text that ExpandLongPath puts before a relative name.
void CurrentDirWithBackslash(std::string& folder)
{
    folder = CurrentFolderWithSlash();
}

// Linux has a single tree, so one letter is accepted, in either case; any other gives -1 and
// leaves g_currentDrive as it was. Drive numbers count from 1, so 1 would be 'A' and 3 would be
// 'C'.
int ChangeDrive(char letter)
{
    const char upper = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
    if (upper != static_cast<char>('A' + kRootDrive - 1))
        return -1;
    g_currentDrive = kRootDrive;
    return 0;
}

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeEpochSeconds = static_cast<int64_t>(kFileTimeUnixEpoch / kFileTimeTicksPerSecond);

// The UTC moment of a local wall-clock time given as seconds counted as if
// the wall clock were UTC.
bool LocalWallToUtc(time_t wall, time_t& utc)
{
    struct tm wanted = {};
    // gmtime_r only splits the seconds into date and clock fields, without a zone shift;
    // LocalTimeToUnixTime then reads these fields as local time.
    if (::gmtime_r(&wall, &wanted) == nullptr)
        return false;
    return LocalTimeToUnixTime(wanted, utc);
}

}  // namespace

// Converts in place: a direction other than 0 goes from UTC to local time, 0 goes back. Returns 1
// on failure and then leaves the value as it was.
uint8_t ConvertFileTimeZone(uint64_t* fileTime, uint8_t direction)
{
    if (fileTime == nullptr)
        return 1;
    // The part below a second is set aside and added back at the end, as the time functions work
    // in whole seconds. Moments before 1970 give negative seconds.
    const uint64_t fraction = *fileTime % kFileTimeTicksPerSecond;
    const time_t seconds = static_cast<time_t>(static_cast<int64_t>(*fileTime / kFileTimeTicksPerSecond) -
                                               kFileTimeEpochSeconds);
    int64_t converted = 0;
    if (direction != 0) {
        struct tm local = {};
        if (::localtime_r(&seconds, &local) == nullptr)
            return 1;
        // tm_gmtoff is the offset valid at that very moment, summer time included: one hour east
        // of UTC adds 3600.
        converted = static_cast<int64_t>(seconds) + local.tm_gmtoff;
    } else {
        time_t utc = 0;
        if (!LocalWallToUtc(seconds, utc))
            return 1;
        converted = static_cast<int64_t>(utc);
    }
    const int64_t fileSeconds = converted + kFileTimeEpochSeconds;
    // A time close to 1601 can fall below zero in a zone west of UTC, and one near the upper end
    // may not fit in 64 bits once multiplied; both are refused before anything is written.
    if (fileSeconds < 0 ||
        static_cast<uint64_t>(fileSeconds) > (UINT64_MAX - fraction) / kFileTimeTicksPerSecond)
        return 1;
    *fileTime = static_cast<uint64_t>(fileSeconds) * kFileTimeTicksPerSecond + fraction;
    return 0;
}

// The old-style block carries the short name, which is empty when the entry has none, and only the
// low 32 bits of the size. Clearing it first gives the reserved bytes a defined value.
DosFindBlock FindBlockOf(const LfnFindRecord& record)
{
    DosFindBlock block;
    std::memset(&block, 0, sizeof block);
    block.attribute = record.attributes;
    block.time = record.time;
    block.date = record.date;
    block.size = record.size;
    CopyName(block.name, sizeof block.name, record.shortName);
    return block;
}

FileEntry::FileEntry()
{
    // The whole block, not only the part the find fills, so that no stale
    // byte is ever copied on.
    std::memset(&find, 0, sizeof find);
}

// Relies on RemoveHead returning 1 once the list is empty; otherwise the loop would not end.
CFindList::~CFindList()
{
    while (RemoveHead() == 0) {
    }
}

// For callers that have only the block: the full size is then the 32-bit one.
uint8_t CFindList::AddFound(const DosFindBlock& block, const std::string& longName)
{
    return AddFound(block, longName, block.size);
}

// Copies everything into a new entry, so block and longName may go away afterwards. Returns 1 when
// memory runs out, with the list unchanged.
uint8_t CFindList::AddFound(const DosFindBlock& block, const std::string& longName, uint64_t size64)
{
    try {
        auto entry = std::make_unique<FileEntry>();
        std::memcpy(entry->find.reserved, block.reserved, sizeof block.reserved);
        entry->find.attribute = block.attribute;
        entry->find.time = block.time;
        entry->find.date = block.date;
        entry->find.size = block.size;
        std::memcpy(entry->find.name, block.name, sizeof block.name);
        // The block may come with a name that fills the field without a terminator; its last byte
        // is given up for one.
        entry->find.name[sizeof entry->find.name - 1] = '\0';
        entry->longName = longName;
        entry->size64 = size64;
        m_entries.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
        return 1;
    }
    return 0;
}

// Takes ownership in every case: when the call returns 1, the entry has been freed and not handed
// back. A null entry is refused, so the list holds no empty places.
uint8_t CFindList::AddEntry(std::unique_ptr<FileEntry> entry)
{
    if (!entry)
        return 1;
    try {
        m_entries.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
        return 1;
    }
    return 0;
}

// As AddEntry, but the new entry gets index 0 and the index of all others grows by one.
uint8_t CFindList::AddFirst(std::unique_ptr<FileEntry> entry)
{
    if (!entry)
        return 1;
    try {
        m_entries.push_front(std::move(entry));
    } catch (const std::bad_alloc&) {
        return 1;
    }
    return 0;
}

// Indexes count from 0. The pointer returned still belongs to the list and is valid until that
// entry is removed; adding others does not move it.
FileEntry* CFindList::GetEntry(uint16_t index, uint8_t remove)
{
    if (index >= m_entries.size()) {
        ShowF("GAI: Illegal index found %u", static_cast<unsigned>(index));
        WaitKeyAfterError(false);
        return nullptr;
    }
    // Removal destroys the entry and returns null too, so null is no sign of an error here. The
    // entries behind it move down by one index.
    if (remove != 0) {
        m_entries.erase(m_entries.begin() + index);
        return nullptr;
    }
    return m_entries[index].get();
}

// Frees the first entry; pointers to it from GetEntry are invalid afterwards.
uint8_t CFindList::RemoveHead()
{
    if (m_entries.empty())
        return 1;
    m_entries.pop_front();
    return 0;
}
