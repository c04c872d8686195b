// DOS-style file calls over Linux: find first/next with DOS dates, times and
// attributes, 8.3 names, and the open, create, attribute, time and delete
// calls of the file list and file transfer code.
//
// The engine-wide long-name mode byte is g_longFileNames (path_helpers.h):
// 1 long names, 0 after the option NoLfn (8.3 mode). The calls that depend on
// it read it on every call.
//
// Linux decisions:
//   - Attributes. On a FAT file system (vfat, msdos) the attribute byte is
//     read and written through the FAT attribute ioctls, so read-only,
//     hidden, system and archive are the real ones. Elsewhere they are
//     derived: read-only = the owner cannot write, directory = a directory,
//     hidden = the name begins with '.', archive, system and volume clear.
//     Setting there maps read-only to the write bits of a file (a directory
//     keeps its mode, so a folder marked read-only stays usable) and accepts
//     hidden, system and archive as success without storing them.
//   - Short names exist only on FAT, where the find calls report them.
//     Elsewhere the short name of a find is the found name when that is a
//     valid 8.3 name, and empty otherwise.
//   - Times. DOS words are local time of the file's own date, clamped to
//     1980-01-01 .. 2107-12-31 (dos_time.h); they are set as the last-write
//     and last-access time. Linux keeps no creation time; that is not a
//     failure.
//   - Open flags are the callers' C run time values (kOpen*). They are
//     translated, never passed on: on Linux 0x100 is O_NOCTTY and 0x400
//     O_APPEND. Share modes mean nothing on Linux and are ignored.
//   - Finds return folders and regular files; a symbolic link to a regular
//     file is returned with its target's size, time and mode. Links to
//     folders, dangling links, FIFOs, devices and sockets are not returned,
//     so a tree walk can neither loop nor block on them. The opens refuse
//     anything but a regular file for the same reason.
//   - Names Linux cannot hold (longer than the file system allows, or with
//     characters a FAT file system refuses) fail with the file system's
//     error; they are never changed into other names.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>

// DOS attribute bits.
constexpr uint8_t kDosAttrReadOnly = 0x01;
constexpr uint8_t kDosAttrHidden = 0x02;
constexpr uint8_t kDosAttrSystem = 0x04;
constexpr uint8_t kDosAttrVolume = 0x08;
constexpr uint8_t kDosAttrDirectory = 0x10;
constexpr uint8_t kDosAttrArchive = 0x20;

// Open flags as the callers pass them (the C run time values of the
// original platform).
constexpr uint32_t kOpenReadOnly = 0x0000;
constexpr uint32_t kOpenWriteOnly = 0x0001;
constexpr uint32_t kOpenReadWrite = 0x0002;
constexpr uint32_t kOpenAccessMask = 0x0003;
constexpr uint32_t kOpenAppend = 0x0008;
constexpr uint32_t kOpenCreate = 0x0100;
constexpr uint32_t kOpenTruncate = 0x0200;
constexpr uint32_t kOpenExclusive = 0x0400;
constexpr uint32_t kOpenText = 0x4000;
constexpr uint32_t kOpenBinary = 0x8000;

// Permission of a created file: readable, writable (0x180 both).
constexpr uint32_t kPermissionRead = 0x0100;
constexpr uint32_t kPermissionWrite = 0x0080;
constexpr uint32_t kPermissionReadWrite = kPermissionRead | kPermissionWrite;

// Handles of the transfer that are no files: the shared memory file and the
// null endpoint. TruncateFile leaves them alone.
constexpr int kSharedMemoryHandle = -2;
constexpr int kNullEndpointHandle = -3;

// The folder and the remaining entries of one find in progress.
struct LfnFindState;

// One find in progress. Move-only: it owns its open folder.
struct LfnFindRecord
{
    LfnFindRecord();
    ~LfnFindRecord();
    LfnFindRecord(LfnFindRecord&& other) noexcept;
    LfnFindRecord& operator=(LfnFindRecord&& other) noexcept;
    LfnFindRecord(const LfnFindRecord&) = delete;
    LfnFindRecord& operator=(const LfnFindRecord&) = delete;

    // True from a successful lfn_findfirst until lfn_findclose.
    bool IsOpen() const { return find != nullptr; }

    uint8_t attributes = 0;  // DOS attributes, ANDed with 0x7F
    uint16_t time = 0;       // DOS time of the last write (local time)
    uint16_t date = 0;       // DOS date of the last write (local time)
    uint32_t size = 0;       // the low 32 bits of the size (0 for a folder)
    // The whole size: callers that cannot carry 4 GiB or more test this one.
    uint64_t size64 = 0;
    char longName[260] = {};   // the found name
    char shortName[14] = {};   // its 8.3 name (see above); always NUL-ended
    std::unique_ptr<LfnFindState> find;  // null when no find is open
};

// Starts a find. `pattern` is a path whose last element may hold '*' (any
// run of bytes) and '?' (one byte); "*.*" matches every name. Names are
// compared byte for byte (Linux names are case-sensitive); a last element
// without wildcards finds that one entry. The attribute mask is not used:
// every entry is returned, "." and ".." too. 0 found (the record holds the
// first entry and the find stays open); -1 nothing found (no find open).
int lfn_findfirst(const std::string& pattern, uint32_t attributeMask, LfnFindRecord& record);

// The next entry: 0 found, -1 no more entries (the record keeps the last
// entry found). With bit 0x10 of the log level the line
// "DBG: lfn_findnext is '%s'  alt='%s'\n" goes to the main view.
int lfn_findnext(LfnFindRecord& record);

// Ends the find, when one is open.
void lfn_findclose(LfnFindRecord& record);

// IsLongName: 2 the text holds a path separator ('\\' or '/'); 1 the name is
// not a valid 8.3 name by its lengths (first dot beyond position 8, an
// extension of more than three characters, 13 or more characters, or 9 or
// more without a dot); 0 otherwise.
uint8_t IsLongName(const std::string& text);

// MakeShortName on a name without a folder part: blanks removed; a name
// without a dot and longer than 8 becomes its first 6 characters and "~1";
// with a dot at position d (the last dot), the base is the part before it,
// all its dots removed when the name holds more than one, and cut to 6
// characters and "~1" when d is above 8; the extension follows as it is.
void MakeShortName(std::string& name);
// The same in a caller's buffer of `size` bytes (the result cut to size - 1
// characters and NUL-ended).
void MakeShortName(char* buffer, size_t size);

// The short names given out per folder, so that two long names that shorten
// alike get different short names: "Report January.doc" gives Report~1.doc
// and then "Report February.doc" Report~2.doc. Callers route every name
// they write into a folder in 8.3 mode through it.
class CShortNameTable
{
public:
    // The name for `name` in `folder`: MakeShortName's form (a valid 8.3
    // name stands for itself; blanks and extra dots go, as 8.3 has none). When
    // that is already given to another name of the folder (names compared
    // without regard to case, as FAT compares them), the number goes up:
    // ~2, ~3, ... with the base cut to keep it within 8 characters. The
    // same name in the same folder always gets the same short name back.
    // Empty when no short name can be made (a result of blanks and dots
    // only, or all numbers up to 999999 taken): the caller refuses the name.
    std::string ShortNameFor(const std::string& folder, const std::string& name);

    // Forgets every name given out.
    void Clear() { m_folders.clear(); }

private:
    struct CFolderNames
    {
        std::map<std::string, std::string> byLongName;  // name -> short name
        std::map<std::string, std::string> byShortKey;  // upper-cased short name -> name
    };
    std::map<std::string, CFolderNames> m_folders;
};

// The table MakeDirectoryCompat uses in 8.3 mode; the receive code uses it
// for its file names.
extern CShortNameTable g_shortNameTable;

// The DOS attributes of an entry from its status: the FAT attributes through
// the ioctl where `fd` is an open descriptor on a FAT file system, else
// derived from `status` and the entry's `name` (its last path element).
uint8_t DosAttributesOf(int fd, const struct stat& status, const std::string& name);

// The DOS attributes of a path (following symbolic links). false when the
// path cannot be reached.
bool QueryDosAttributes(const std::string& path, uint8_t& attributes);

// chdir: 0 or -1.
int ChangeDirectory(const std::string& path);

// Makes a folder (mode 0777 less the umask): 0 or -1. In 8.3 mode a last
// element that IsLongName calls long is given its short name from
// g_shortNameTable first.
int MakeDirectoryCompat(const std::string& path);

// Opens a file with translated open flags; the share modes are ignored.
// With kOpenCreate the file is created with `permission` (kPermission*; a
// file without kPermissionWrite is created read-only) less the umask, and a
// final symbolic link is not followed, so a created or truncated file is
// always the one named. Anything but a regular file is refused (EINVAL),
// without waiting for a FIFO. Handle or -1 (errno set).
int OpenShared(const std::string& path, uint32_t openFlags, uint32_t permission);

// Opens a file: 0 with the handle in `handle`, or -1 with -1 in it (errno
// set). `tag` is the caller's name and not used. Long-name mode: OpenShared
// with read and write permission; flags that are exactly kOpenCreate (with
// or without kOpenBinary) also get kOpenExclusive. 8.3 mode: with
// kOpenCreate the file is made for reading and writing with dos_creat (when
// kOpenTruncate is given) or dos_creatnew (otherwise); without it the file
// is opened as in long-name mode.
int OpenFileCompat(const char* tag, const std::string& path, uint32_t openFlags, int& handle);

// Closes a handle: 0 or -1. `tag` is not used.
int CloseFileCompat(const char* tag, int handle);

// Sets the DOS attributes of a path (16 bits in long-name mode, 8 in 8.3
// mode; see above for Linux): 0 success, 1 failure.
int SetFileAttributesCompat(const std::string& path, uint32_t attributes);

// The DOS attributes of a path, into `attributes` and as the result; 0xFFFF
// in both when the path cannot be reached. 8.3 mode gives the low 8 bits.
uint16_t GetFileAttributesCompat(const std::string& path, uint16_t& attributes);

// The DOS creation calls: dos_creat creates a file or empties an existing
// one, dos_creatnew creates a file that must not exist; both open it for
// reading and writing, read-only when `attributes` has kDosAttrReadOnly.
// 0 with the descriptor in `handle`; else the Windows error code of the
// failure and -1 in `handle`.
uint32_t dos_creat(const std::string& path, uint32_t attributes, int& handle);
uint32_t dos_creatnew(const std::string& path, uint32_t attributes, int& handle);
// The attribute byte of a path into `attributes`: 0, or the Windows error
// code (attributes untouched).
uint32_t dos_getfileattr(const std::string& path, uint32_t& attributes);
// Sets the attribute byte: 0 success, 1 failure.
uint32_t dos_setfileattr(const std::string& path, uint8_t attributes);

// Moves the file position of `handle` to 0 and sets the file's length to
// `size`: 0 or -1. The transfer's handles kSharedMemoryHandle and
// kNullEndpointHandle are left alone with 0.
int TruncateFile(int handle, uint64_t size);

// Deletes a file: 0 deleted; 1 it does not exist; 2 its attributes cannot be
// cleared; 3 it still cannot be deleted. When the first delete fails and the
// file exists, its attributes are set to 0 and it is deleted once more.
uint8_t DeleteFileForced(const std::string& path);

// Sets the last-write and last-access time of a file to the DOS date and
// time (local time, DosStampToUnixTime): 0 success, 1 failure (words that
// name no moment, or a file whose times cannot be set).
uint8_t SetFileDosDateTime(const std::string& path, uint16_t date, uint16_t time);

// The 8.3 name of the last element of `path` as the file system reports it
// (on FAT its short name, elsewhere its own name) into `output` (`size`
// bytes, cut to size - 1 characters and NUL-ended); when the path is not
// found, the path itself. Returns 1.
uint8_t ShortNameOf(const std::string& path, char* output, size_t size);

// The full path of `name`: absolute (relative names are taken from the
// current folder), separator runs collapsed, "." and ".." steps removed
// without looking at the disk (".." stops at '/'); a final separator is
// kept. When that path holds a '~', every element is looked up in its
// folder and replaced by its long name (on FAT a short name "PROGRA~1"
// becomes the long name the folder holds for it); an element that cannot be
// found stays as it is written. The result goes to `output` (`size`
// bytes). A result that does not fit is not cut, because a cut path names
// another file: the output is emptied then. 1 when the output is not empty.
uint8_t ExpandLongPath(const std::string& name, char* output, size_t size);

// ExpandLongPath, then the result is cut at its last '/': the part before it
// goes to `folder` ("" for a file in '/'), the part after it to the start of
// `output`. Without a '/' (an empty result) `folder` is emptied and the
// output stays as ExpandLongPath left it. Returns ExpandLongPath's result.
uint8_t ExpandAndSplitPath(const std::string& name, std::string& folder, char* output, size_t size);

// The current folder ending in '/' into `folder` (the whole path, however
// long; "./" when it cannot be read).
void CurrentDirWithBackslash(std::string& folder);

// The drive byte of the file system at '/': C (1 = A). Linux has no other
// drives.
constexpr uint8_t kRootDrive = 3;

// Makes `letter` (either case) the current drive (g_currentDrive, 1 = A):
// 0. Only C exists here; any other letter is refused with -1 and the
// current drive stays.
int ChangeDrive(char letter);

// A file time: 100-nanosecond steps since 1601-01-01 00:00 (UTC or local).
constexpr uint64_t kFileTimeTicksPerSecond = 10000000;
// The file time of 1970-01-01 00:00.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

// Direction 1: a UTC file time becomes the local time of that moment (the
// offset of its own date, summer time included). Direction 0: a local file
// time becomes UTC (a local time in the hour the clocks skip is read as
// standard time; of a repeated hour the C library's choice is taken).
// The fraction of a second is kept. 0 success; 1 (time unchanged) for a
// missing time or one whose conversion falls outside the file time range.
uint8_t ConvertFileTimeZone(uint64_t* fileTime, uint8_t direction);

// The DOS find block of a remembered find result: 47 bytes as the file
// list code keeps them (host byte order; the block is never written out).
#pragma pack(push, 1)
struct DosFindBlock
{
    uint8_t reserved[21];
    uint8_t attribute;
    uint16_t time;  // DOS time (local)
    uint16_t date;  // DOS date (local)
    uint32_t size;  // the low 32 bits of the size
    char name[13];  // 8.3 name, NUL-ended
    uint8_t spare[4];
};
#pragma pack(pop)
static_assert(sizeof(DosFindBlock) == 47, "DosFindBlock is 47 bytes");

// The find block of the entry an open find holds: attributes, date, time,
// the low 32 bits of the size, and its short name (at most 12 characters).
DosFindBlock FindBlockOf(const LfnFindRecord& record);

// One remembered find result. A new entry is all zero with an empty long
// name; a copy copies the whole block, the long name and the size.
struct FileEntry
{
    FileEntry();

    DosFindBlock find;
    std::string longName;
    // The whole size, beside the low 32 bits of the block, so that callers
    // can refuse files of 4 GiB or more.
    uint64_t size64 = 0;
};

// The found entries the folder browser and the tree walk keep, in order.
// The list owns its entries; destroying it deletes every one.
class CFindList
{
public:
    CFindList() = default;
    ~CFindList();
    CFindList(const CFindList&) = delete;
    CFindList& operator=(const CFindList&) = delete;

    // A new entry with the block's reserved bytes, attribute, time, date,
    // size and name (13 characters, NUL-ended) and the long name, added at
    // the tail; `size64` is the whole size (the block's size when not
    // given). 1 when no entry could be allocated, else 0.
    uint8_t AddFound(const DosFindBlock& block, const std::string& longName);
    uint8_t AddFound(const DosFindBlock& block, const std::string& longName, uint64_t size64);

    // Hands an entry to the list, at the tail or at the head: 1 for a
    // missing entry, else 0.
    uint8_t AddEntry(std::unique_ptr<FileEntry> entry);
    uint8_t AddFirst(std::unique_ptr<FileEntry> entry);

    // The entry at `index` (0 = head), still owned by the list. With
    // `remove` set the entry is taken out and deleted, and null is
    // returned. An index without an entry prints
    // "GAI: Illegal index found %u", waits for a key and gives null.
    FileEntry* GetEntry(uint16_t index, uint8_t remove);

    // 1 when the list is empty; otherwise the head entry is taken out and
    // deleted: 0.
    uint8_t RemoveHead();

    size_t GetCount() const { return m_entries.size(); }
    bool IsEmpty() const { return m_entries.empty(); }

private:
    std::deque<std::unique_ptr<FileEntry>> m_entries;
};
