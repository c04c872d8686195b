/*
 * Finds which drive letter belongs to which volume, keeps that in a list file in the work folder,
 * tells the kernel about a changed partition table and marks a FAT volume with a label and a
 * folder. Letter queries read the shared g_driveMap, so they see the state of its last scan. After
 * a layout change the kernel is told first, then the map is scanned anew and the serial map
 * emptied, because both describe the old layout. The FAT part reaches its sectors through
 * callbacks and does not depend on the letters.
 */
#include "engine/disk/drive_letters.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <set>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/blkpg.h>

#include "engine/disk/disk_settings.h"
#include "engine/disk/partition_chain.h"
#include "engine/disk/partition_id.h"
#include "engine/disk/partition_table.h"
#include "engine/shell/console_screen.h"
#include "engine/shell/console_window.h"
#include "engine/shell/message_box.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/status_block.h"
#include "engine/shell/text_view.h"
#include "engine/shell/timing.h"
#include "platform/console.h"
#include "platform/cp850.h"
#include "platform/desktop_user.h"
#include "platform/file_io.h"

// Handed to posix_spawn, so a started program gets the engine's own environment.
extern char** environ;

DriveLetterHooks g_driveLetterHooks;
platform::CDriveMap g_driveMap;
CVolumeSerialMap g_volumeSerialMap;

namespace
{

// The box flag that brings the box to the front.
constexpr uint32_t kMbSetForeground = 0x10000;
// The longest label and file-system name the list keeps.
constexpr size_t kListLabelLimit = 32;
constexpr size_t kListFsNameLimit = 8;

// Built byte by byte, so it works at odd offsets within a sector and on a host of either byte
// order.
uint16_t LoadLe16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t LoadLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void StoreLe16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void StoreLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

std::string CatalogueText(unsigned number)
{
    return CMsgString(MsgToken(number)).Str();
}

void WaitMs(uint32_t ms)
{
    // The hook gets the full time. Without it the wait is cut to 0xFFFF ms first, because the cast
    // to 16 bits would turn 70000 ms into 4464 ms.
    if (g_driveLetterHooks.sleepMs)
        g_driveLetterHooks.sleepMs(ms);
    else
        SleepMs(uint16_t(std::min<uint32_t>(ms, 0xFFFF)));
}

// The folder of the letter list: the one set in the hooks, else g_programFolder. A non-empty
// result ends in '/', so callers append a file name directly.
std::string WorkFolder()
{
    std::string folder = g_driveLetterHooks.mapSources.workFolder;
    if (folder.empty())
        folder = g_programFolder;
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

// A value field of the list: the characters that would break the entry
// ('|', '"', line ends, NUL) become '_'; cut to `limit`.
std::string ListField(const std::string& text, size_t limit)
{
    // The cut comes first, so the limit counts bytes of the stored field. Replacing keeps the
    // length, and a label such as A|B is stored as A_B and does not add a fifth field to the
    // entry.
    std::string field = text.substr(0, limit);
    for (char& c : field) {
        if (c == '|' || c == '"' || c == '\r' || c == '\n' || c == '\0')
            c = '_';
    }
    return field;
}

// Appends blocks of 4096 bytes until one comes back short, which is taken as the end: 5000 bytes
// arrive as 4096 and 904. A file of exactly 4096 bytes needs a second, empty read. On a read error
// `text` keeps what was read so far.
bool ReadWholeFile(int fd, std::string& text)
{
    text.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t got = platform::ReadFully(fd, buffer, sizeof buffer);
        if (got < 0)
            return false;
        text.append(buffer, size_t(got));
        if (size_t(got) < sizeof buffer)
            return true;
    }
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal may interrupt the write before a byte went out; that is no failure and the same
        // rest is tried again. A partial write moves `done` forward and the loop sends what is
        // left.
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // No progress counts as a failure, otherwise the loop could run forever.
        if (n == 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Puts key=value into the list's section of `text` (replacing the key's
// line, or adding the section and the line), with CR LF line ends.
std::string WithListEntry(const std::string& text, const std::string& key, const std::string& value)
{
    // The text is split into lines without their CR LF, so files with plain LF ends are read too.
    // The output step puts CR LF after each line, also after a last line that had none.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    auto upper = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
        return s;
    };
    const std::string header = std::string("[") + platform::kDriveLetterListSection + "]";
    size_t section = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        // Only the start of the line is compared, so text after the closing bracket does no harm.
        // The line is put in upper case but the header is not, so the section constant has to be
        // upper case to be found. The first matching section wins.
        if (upper(lines[i]).compare(0, header.size(), header) == 0) {
            section = i;
            break;
        }
    }
    const std::string entry = key + "=" + value;
    if (section == lines.size()) {
        // Blank lines at the end are dropped before a new section is added, so the header follows
        // the last line that holds text.
        while (!lines.empty() && lines.back().empty())
            lines.pop_back();
        lines.push_back(header);
        lines.push_back(entry);
    } else {
        size_t end = section + 1;
        bool replaced = false;
        // Walks the section up to the next line that starts with '[' or the end of the text.
        // Afterwards `end` is the place of the replaced line or the first line behind the section.
        for (; end < lines.size() && (lines[end].empty() || lines[end][0] != '['); ++end) {
            const size_t equals = lines[end].find('=');
            if (equals == std::string::npos)
                continue;
            std::string name = lines[end].substr(0, equals);
            // Blanks before the '=' do not belong to the key. When the name is all blanks,
            // find_last_not_of gives npos, npos + 1 wraps to 0 and the whole name is erased.
            name.erase(name.find_last_not_of(" \t") + 1);
            // `key` itself is not converted, so the caller has to pass it in upper case; the hex
            // key of WriteDriveLetterEntry is.
            if (upper(name) == key) {
                lines[end] = entry;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            // A new entry goes in front of the blank lines that close the section, so they still
            // separate it from the next one. The search stops right below the header, which also
            // covers an empty section.
            size_t at = end;
            while (at > section + 1 && lines[at - 1].empty())
                --at;
            lines.insert(lines.begin() + long(at), entry);
        }
    }
    std::string out;
    for (const std::string& line : lines)
        out += line + "\r\n";
    return out;
}

// Writes the list through a temporary name and a rename, so no reader sees
// half a file; the fixed name is never followed as a link.
bool StoreListEntry(const std::string& path, const std::string& key, const std::string& value)
{
    std::string text;
    {
        // A symbolic link at the fixed name makes this open fail with an error other than ENOENT,
        // and the function gives up. Only a missing file counts as an empty list. The inner block
        // closes the old file before the new one is made.
        platform::CFileDescriptor in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (in.IsOpen()) {
            struct stat st;
            if (::fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode) || !ReadWholeFile(in.Get(), text))
                return false;
        } else if (errno != ENOENT) {
            return false;
        }
    }
    // The process number keeps two running engines from writing to the same temporary name. O_EXCL
    // makes a name that already exists a failure, so nobody else's file is overwritten.
    const std::string temporary = path + ".new" + std::to_string(::getpid());
    platform::CFileDescriptor out(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.IsOpen())
        return false;
    platform::HandToDesktopUser(out.Get());
    // The order matters: the data is synced before the rename, or a power loss could leave the
    // list's name on an empty file. If one of the steps fails, the temporary file is removed and
    // the old list stays as it was.
    if (!WriteAll(out.Get(), WithListEntry(text, key, value)) || ::fsync(out.Get()) != 0 ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Meant for the small one-line files of sysfs. A missing file, an unreadable one and an empty one
// all give an empty string, so callers cannot tell them apart and treat all three as "no value".
std::string FirstLine(const std::string& path)
{
    platform::CFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.IsOpen())
        return std::string();
    std::string text;
    if (!ReadWholeFile(fd.Get(), text))
        return std::string();
    const size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos)
        text.resize(end);
    return text;
}

bool ParseMajorMinor(const std::string& text, uint64_t& device)
{
    unsigned major = 0, minor = 0;
    char tail = 0;
    // The extra %c catches text behind the numbers: "8:1" converts two values and is taken, "8:1x"
    // converts three and is refused, "8:" converts one and is refused. `device` is set only on
    // success.
    if (std::sscanf(text.c_str(), "%u:%u%c", &major, &minor, &tail) != 2)
        return false;
    device = makedev(major, minor);
    return true;
}

// The sysfs folder names of the loop devices reading the image file.
std::vector<std::string> LoopDevicesOverFile(const std::string& imagePath)
{
    std::vector<std::string> loops;
    struct stat image;
    if (::stat(imagePath.c_str(), &image) != 0)
        return loops;
    const std::string block = g_driveLetterHooks.mapSources.sysRoot + "/block/";
    DIR* folder = ::opendir(block.c_str());
    if (folder == nullptr)
        return loops;
    while (const dirent* item = ::readdir(folder)) {
        const std::string name = item->d_name;
        if (name.compare(0, 4, "loop") != 0)
            continue;
        const std::string backing = FirstLine(block + name + "/loop/backing_file");
        struct stat st;
        // Files are compared by device and inode, not by path, so a loop device set up through
        // another path or a hard link to the same image is found as well.
        if (!backing.empty() && ::stat(backing.c_str(), &st) == 0 && st.st_dev == image.st_dev &&
            st.st_ino == image.st_ino)
            loops.push_back(name);
    }
    ::closedir(folder);
    // Gives a fixed order, since readdir promises none. It is text order, so loop10 comes before
    // loop2.
    std::sort(loops.begin(), loops.end());
    return loops;
}

// Turns a disk code into the kernel's device numbers. A block device has its own number; an image
// file is represented by the loop devices over it, which can be several. An image without a loop
// device, or an unknown code, gives an empty list, and then no letter can lie on that disk.
std::vector<uint64_t> DefaultDiskDevices(uint8_t diskCode)
{
    std::vector<uint64_t> devices;
    const platform::DriveEnumeration drives = platform::EnumerateDrives();
    for (const platform::DriveListEntry& drive : drives.drives) {
        if (drive.driveNumber != diskCode)
            continue;
        struct stat st;
        if (::stat(drive.path.c_str(), &st) != 0)
            break;
        if (S_ISBLK(st.st_mode)) {
            devices.push_back(st.st_rdev);
        } else if (S_ISREG(st.st_mode)) {
            for (const std::string& loop : LoopDevicesOverFile(drive.path)) {
                uint64_t number = 0;
                if (ParseMajorMinor(FirstLine(g_driveLetterHooks.mapSources.sysRoot + "/block/" + loop + "/dev"),
                                    number))
                    devices.push_back(number);
            }
        }
        break;
    }
    return devices;
}

// posix_spawn with the standard input from /dev/null and the output and
// errors read through one pipe.
int SpawnAndCollect(const std::vector<std::string>& argv, std::string& output)
{
    output.clear();
    if (argv.empty())
        return -1;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    platform::CFileDescriptor readEnd(pipeFds[0]);
    platform::CFileDescriptor writeEnd(pipeFds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 2);

    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // A name with a slash is started as it stands, a bare name is searched in the PATH. This
    // matches the two kinds of result FsckProgram can give.
    const int spawned = argv[0].find('/') != std::string::npos
                            ? ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ)
                            : ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The engine's own write end must be closed before reading: a pipe reports its end only when
    // no write end is open, so the read below would otherwise wait forever.
    writeEnd = platform::CFileDescriptor();
    if (spawned != 0)
        return -1;
    // Reading comes before waiting. A program that fills the pipe blocks until somebody reads, so
    // waiting for its end first could leave both sides stuck.
    ReadWholeFile(readEnd.Get(), output);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunProgram(const std::vector<std::string>& argv, std::string& output)
{
    if (g_driveLetterHooks.runProgram)
        return g_driveLetterHooks.runProgram(argv, output);
    return SpawnAndCollect(argv, output);
}

// The checker: fsck from the system folders, else from the PATH.
std::string FsckProgram()
{
    for (const char* path : {"/usr/sbin/fsck", "/sbin/fsck"}) {
        if (::access(path, X_OK) == 0)
            return path;
    }
    return "fsck";
}

// A device path that may be handed to a program: absolute, a block device
// or a regular file.
bool UsableDevicePath(const std::string& path)
{
    // The leading slash also keeps the path from being taken for an option by the program that
    // gets it. stat follows links, so a link to a block device is accepted.
    struct stat st;
    return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &st) == 0 &&
           (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode));
}

char LetterOf(const std::string& letterText)
{
    return letterText.empty() ? 0 : char(std::toupper(static_cast<unsigned char>(letterText[0])));
}

void SetConsoleTitleText(const std::string& title)
{
    if (platform::IConsoleBackend* backend = platform::CConsole::Instance().Backend())
        backend->SetTitle(title);
}

std::string EngineConsoleTitle()
{
    return CMsgString(std::string("Zantorium 32bit-") + MsgToken(kMsgConsoleTitleEdition)).Str();
}

}  // namespace

// ---- Sector access ------------------------------------------------------

VolumeSectorRead MakeDriveSectorRead(platform::IDriveIo& drive, uint64_t firstSector, uint64_t sectors)
{
    // The drive is captured by reference and has to outlive the returned function. Sector numbers
    // count from the start of the volume: with firstSector 2048 and 1000 sectors, sector 999 reads
    // disk sector 3047 and sector 1000 is refused. A size of 0 switches the bound off.
    return [&drive, firstSector, sectors](uint64_t sector, uint8_t* buffer512) {
        if (sectors != 0 && sector >= sectors)
            return platform::kDriveOutOfRange;
        return drive.ReadSectors(firstSector + sector, 1, buffer512);
    };
}

VolumeSectorWrite MakeDriveSectorWrite(platform::IDriveIo& drive, uint64_t firstSector, uint64_t sectors)
{
    // The same bound as for reading, checked before the drive is touched, so a wrong sector number
    // cannot reach the neighbouring partition. With a size of 0 this protection is off.
    return [&drive, firstSector, sectors](uint64_t sector, const uint8_t* buffer512) {
        if (sectors != 0 && sector >= sectors)
            return platform::kDriveOutOfRange;
        return drive.WriteSectors(firstSector + sector, 1, buffer512);
    };
}

int RescanDriveMap()
{
    // Works on a copy of the sources, so the work folder filled in here does not overwrite the
    // empty setting in the hooks, and a later change of g_programFolder is still picked up.
    platform::DriveMapSources sources = g_driveLetterHooks.mapSources;
    sources.workFolder = WorkFolder();
    return g_driveMap.Scan(sources);
}

// ---- The serial map -------------------------------------------------------

void CVolumeSerialMap::ScanLogicalDrives()
{
    // The scan is done once and its pairs are reused until Reset or a `rescan` call clears the
    // flag. It also renews g_driveMap, on which LettersOfDisk relies when it looks up the device
    // of a letter.
    if (m_scanned)
        return;
    RescanDriveMap();
    for (const platform::DriveMapEntry& entry : g_driveMap.Entries()) {
        // A volume whose serial number is not known is left out, because its stored number would
        // match by accident. Letters A and B are not part of the list either.
        if (entry.letter < 'C' || entry.letter > 'Z' || !entry.serialKnown)
            continue;
        if (entry.kind != platform::DriveKind::Fixed && entry.kind != platform::DriveKind::Removable)
            continue;
        m_pairs.push_back(Pair{entry.serial, entry.letter});
    }
    m_scanned = true;
}

int CVolumeSerialMap::LettersOfDisk(uint8_t diskCode, bool rescan, uint32_t serial, std::string& letters)
{
    if (rescan) {
        m_pairs.clear();
        m_scanned = false;
    }
    ScanLogicalDrives();

    // Serial numbers are not unique: a cloned partition carries the one of its source. For codes
    // 0x80 to 0x8F a letter must therefore also lie on that disk; other codes are matched by
    // serial number alone.
    const bool checkDisk = diskCode >= 0x80 && diskCode <= 0x8F;
    std::vector<uint64_t> diskDevices;
    if (checkDisk)
        diskDevices = g_driveLetterHooks.diskDevices ? g_driveLetterHooks.diskDevices(diskCode)
                                                     : DefaultDiskDevices(diskCode);
    letters.clear();
    int count = 0;
    for (const Pair& pair : m_pairs) {
        if (pair.serial != serial)
            continue;
        if (checkDisk) {
            // The letter counts only when its volume lies on the disk.
            const platform::DriveMapEntry* entry = g_driveMap.FindLetter(pair.letter);
            if (entry == nullptr)
                continue;
            const bool onDisk =
                std::any_of(diskDevices.begin(), diskDevices.end(), [entry](uint64_t device) {
                    // The first comparison fits a file system that covers the whole disk without a
                    // partition table, the second a partition of the disk. A diskDevice of 0 means
                    // that no parent disk is known and must not match.
                    return device == entry->device || (entry->diskDevice != 0 && device == entry->diskDevice);
                });
            if (!onDisk)
                continue;
        }
        // Each new letter overwrites the colon of the one before and puts a new colon behind it: C
        // gives "C:", then D gives "CD:". The text stops at 11 letters and a colon, but `count`
        // goes on, so the returned number can be larger than the letters listed.
        if (count < 11) {
            letters.resize(size_t(count) + 2);
            letters[size_t(count)] = pair.letter;
            letters[size_t(count) + 1] = ':';
        }
        ++count;
    }
    return count;
}

// Looks the letter up in the last scan and stores it in the list file under its serial number.
// Each output pointer may be null. Two volumes with the same serial number share one key, so the
// later call replaces the entry of the earlier.
int CVolumeSerialMap::WriteDriveLetterEntry(char letter, uint32_t* serial, std::string* label, std::string* device)
{
    const platform::DriveMapEntry* entry = g_driveMap.FindLetter(letter);
    if (entry == nullptr)
        return kEntryNoLetter;
    // The outputs are filled before the file is written, so they are valid even when the result is
    // kEntryNotWritten. With kEntryNoLetter they are left untouched.
    if (serial != nullptr)
        *serial = entry->serial;
    if (label != nullptr)
        *label = entry->label.substr(0, kListLabelLimit);
    if (device != nullptr)
        *device = entry->devicePath;

    // Eight upper-case digits and the final NUL fill the nine bytes: serial number 0x1A2B gives
    // the key 00001A2B. A value looks like "C|DATA|FAT32|/dev/sda1", with the quotes as part of
    // it.
    char key[9];
    std::snprintf(key, sizeof key, "%8.8X", unsigned(entry->serial));
    std::string value = "\"";
    value += entry->letter;
    value += "|" + ListField(entry->label, kListLabelLimit);
    value += "|" + ListField(entry->bootFsName.empty() ? entry->fsType : entry->bootFsName, kListFsNameLimit);
    value += "|" + ListField(entry->devicePath, PATH_MAX);
    value += "\"";
    const std::string path = WorkFolder() + platform::kDriveLetterListName;
    if (StoreListEntry(path, key, value))
        return kEntryWritten;
    // Only the first failed write is reported; without this test a run over many letters would
    // print the same message for each. The count stops at 0xFFFF, so it does not fall back to 0
    // and bring the message up again.
    if (m_failedWrites == 0)
        PrintError(g_mainView, MsgToken(kMsgDriveLetterMapNotWritten), path);
    if (m_failedWrites < 0xFFFF)
        ++m_failedWrites;
    return kEntryNotWritten;
}

// Clearing the failure count as well means that the next failed write is reported again. The pairs
// are not read here but by the next LettersOfDisk.
void CVolumeSerialMap::Reset()
{
    m_pairs.clear();
    m_scanned = false;
    m_failedWrites = 0;
}

// ---- Letters ----------------------------------------------------------------

char FindFreeDriveLetter()
{
    // The map is renewed first, because a volume may have come or gone since the last scan. Bit 0
    // of the mask is A: with C and D in use the mask is 0x0C and the answer is E. '*' means that C
    // to Z are all taken.
    RescanDriveMap();
    const uint32_t used = g_driveMap.LetterMask();
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
        if ((used & (1u << (letter - 'A'))) == 0)
            return letter;
    }
    return '*';
}

// Answers kMapLetterTaken for each call and leaves `letter` as it is. MapPartitionsOfDisk counts
// only kMapMapped, so its result is 0.
int MapPartitionToLetter(char& letter, uint8_t disk, uint8_t partition)
{
    // The version flags are those of the newest systems, which never map:
    // the kernel and the desktop mount partitions themselves.
    (void)letter;
    (void)disk;
    (void)partition;
    return kMapLetterTaken;
}

int MapPartitionsOfDisk(uint8_t disk)
{
    // The free letters are collected once, before the loop, from a fresh scan. `next` moves on
    // only after a successful mapping, and the loop ends early when the letters run out.
    RescanDriveMap();
    const uint32_t used = g_driveMap.LetterMask();
    std::vector<char> free;
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
        if ((used & (1u << (letter - 'A'))) == 0)
            free.push_back(letter);
    }
    int mapped = 0;
    size_t next = 0;
    for (uint8_t partition = 1; partition <= 15 && next < free.size(); ++partition) {
        char letter = free[next];
        if (MapPartitionToLetter(letter, disk, partition) == kMapMapped) {
            ++mapped;
            ++next;
        }
        // A partition that was not mapped gives its letter back: the next
        // one tries the same letter.
    }
    return mapped;
}

// Tells whether the volume behind a letter can be opened and holds at least one sector. The letter
// is looked up in the last scan, so a caller that needs the present state has to call
// RescanDriveMap before.
int CheckVolumeLetter(char letter)
{
    const platform::DriveMapEntry* entry = g_driveMap.FindLetter(letter);
    // Only an absolute path can be opened here; an entry whose device is named in some other way
    // counts as unusable.
    if (entry == nullptr || entry->devicePath.empty() || entry->devicePath[0] != '/')
        return kVolumeUnusable;
    // Query only: a lock would unmount the volume.
    platform::CFileDescriptor fd(::open(entry->devicePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.IsOpen())
        return kVolumeUnusable;
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0)
        return kVolumeUnusable;
    uint64_t bytes = 0;
    // A block device reports a file size of 0, so its size has to be asked from the kernel. An
    // image file gives it directly, and other kinds of file have no sectors.
    if (S_ISBLK(st.st_mode)) {
        if (::ioctl(fd.Get(), BLKGETSIZE64, &bytes) != 0)
            return kVolumeUnusable;
    } else if (S_ISREG(st.st_mode)) {
        bytes = uint64_t(st.st_size);
    } else {
        return kVolumeUnusable;
    }
    return bytes >= platform::kDriveSectorBytes ? kVolumeHasSectors : kVolumeUnusable;
}

int CountVolumes()
{
    RescanDriveMap();
    int count = 0;
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
        const char text[2] = {letter, 0};
        g_headerView.WriteViewText(78, 0, kAttrNormal, text);
        CheckVolumeLetter(letter);
        if (CheckVolumeLetter(letter) == kVolumeHasSectors)
            ++count;
    }
    return count;
}

// Returns 0 when the letter is unknown, which cannot be told from a volume whose serial number is
// 0. The call also writes the letter's entry into the list file, and a failure of that does not
// change the result.
uint32_t GetVolumeSerialOfLetter(char letter)
{
    uint32_t serial = 0;
    g_volumeSerialMap.WriteDriveLetterEntry(letter, &serial, nullptr, nullptr);
    return serial;
}

// Reads or writes the serial number in sector 0. When reading, the function fills `buffer` itself;
// when writing, the caller must pass the complete boot sector in it, because all 512 bytes go back
// to the disk. Returns 1 on success, else 0, and `serial` is changed only by a successful read.
int ReadWriteBootSerial(bool writeSerial, const VolumeSectorRead& readSector,
                        const VolumeSectorWrite& writeSector, uint8_t* buffer, uint32_t& serial)
{
    if (buffer == nullptr)
        return 0;
    uint16_t offset = 0;
    if (!writeSerial) {
        if (!readSector || readSector(0, buffer) != 0)
            return 0;
        // The offset depends on the file system found in the sector. It stays 0 when none is
        // recognised, and then there is no place a serial number could come from.
        DetectBootSectorFs(&offset, nullptr, buffer);
        if (offset == 0)
            return 0;
        serial = LoadLe32(buffer + offset);
        return 1;
    }
    // The serial goes only where a file system keeps it; a sector without
    // one would have its first bytes (the jump) overwritten.
    DetectBootSectorFs(&offset, nullptr, buffer);
    if (offset == 0 || !writeSector)
        return 0;
    StoreLe32(buffer + offset, serial);
    return writeSector(0, buffer) == 0 ? 1 : 0;
}

// Returns true for a protective entry or a GUID header. An EFI system entry alone gives false but
// sets `kind` to kGptEfiSystem, so a caller that cares about it has to look at `kind` too. An
// unreadable sector 0 gives false with kGptNone.
bool DetectGptDisk(const VolumeSectorRead& disk, int& kind)
{
    kind = kGptNone;
    uint8_t sector[512];
    if (!disk || disk(0, sector) != 0)
        return false;
    if (sector[510] == 0x55 && sector[511] == 0xAA) {
        for (unsigned slot = 0; slot < kPartitionSlots; ++slot) {
            const uint8_t type = sector[kPartitionTableOffset + slot * 16 + 4];
            if (type == 0xEE) {
                kind = kGptProtective;
                return true;
            }
            // The search goes on after an EFI system entry, because a protective entry in a later
            // slot weighs more and overrides the kind.
            if (type == 0xEF)
                kind = kGptEfiSystem;
        }
    }
    // A GUID table whose protective entry is gone still must not be
    // overwritten by an MBR layout.
    if (disk(1, sector) == 0 && std::memcmp(sector, "EFI PART", 8) == 0) {
        kind = kGptProtective;
        return true;
    }
    return false;
}

// Runs the file-system checker on the volume of a letter and shows its output. The return value is
// 1 whatever happened; the checker's exit status is only printed, and -1 stands there when it did
// not run.
int RunChkdsk(const std::string& letterText)
{
    const char letter = LetterOf(letterText);
    CMsgString checking;
    checking.Format(MsgToken(kMsgCheckingVolume), letterText);
    PrintInfo(g_mainView, "%s", checking.Str());
    std::string title = checking.Str();
    // The message may hold colour markup in the engine's code page. A window title can show
    // neither, so the markup is removed first and the rest converted to UTF-8.
    StripMarkup(title);
    SetConsoleTitleText(Cp850ToUtf8(title));
    const std::string continuing = CatalogueText(kMsgContinueAfterCheck);
    PrintInfo(g_mainView, "%s", continuing);
    if (g_jobMode != 0 || g_listMode != 0)
        PostEngineStatus(std::string(), continuing, 0, 0, 0, 0, 0, 99, 0, 0);

    const platform::DriveMapEntry* entry = g_driveMap.FindLetter(letter);
    int result = -1;
    if (entry != nullptr && UsableDevicePath(entry->devicePath)) {
        // -n asks the checker not to repair anything, so the call needs no answers, and its
        // standard input is empty anyway.
        const std::vector<std::string> argv = {FsckProgram(), "-n", entry->devicePath};
        PrintColor(g_mainView, kAttrNormal, "%s", argv[0] + " -n " + entry->devicePath + "\n");
        std::string output;
        result = RunProgram(argv, output);
        // The title is put back before the output is shown, so it no longer claims a running
        // check. The branch without a usable device does the same.
        SetConsoleTitleText(EngineConsoleTitle());
        g_mainView.Clear();
        if (!output.empty())
            PrintColor(g_mainView, kAttrNormal, "%s", Utf8ToCp850(output));
    } else {
        SetConsoleTitleText(EngineConsoleTitle());
        g_mainView.Clear();
    }
    PrintColor(g_mainView, kAttrNormal, "%d ", result);
    WaitMs(200);
    return 1;
}

int RunConvertToNtfs(const std::string& letterText)
{
    PrintError(g_mainView, MsgToken(kMsgNtfsConversionRefused), letterText);
    return 1;
}

// ---- The refresh after a layout change -------------------------------------

namespace
{

// One partition, either as sysfs lists it or as the table on the disk describes it. Start and
// length count 512-byte sectors in both cases, so the two kinds can be compared directly. The name
// is filled only for those from sysfs.
struct KernelPartition
{
    unsigned number = 0;
    uint64_t start = 0;
    uint64_t length = 0;
    std::string name;
};

// The sysfs folder of the whole-disk device `device`; empty when unknown.
std::string DiskFolderOf(uint64_t device)
{
    char buffer[PATH_MAX];
    const std::string link = g_driveLetterHooks.mapSources.sysRoot + "/dev/block/" +
                             std::to_string(::major(device)) + ":" + std::to_string(::minor(device));
    // The entry under dev/block is a link named after the device number, such as 8:0. Its target
    // is the folder of the disk itself, which holds the folders of the partitions.
    if (::realpath(link.c_str(), buffer) == nullptr)
        return std::string();
    return buffer;
}

std::vector<KernelPartition> KernelPartitionsOf(const std::string& diskFolder)
{
    std::vector<KernelPartition> parts;
    DIR* folder = ::opendir(diskFolder.c_str());
    if (folder == nullptr)
        return parts;
    while (const dirent* item = ::readdir(folder)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string base = diskFolder + "/" + name + "/";
        const std::string number = FirstLine(base + "partition");
        // Only the folder of a partition has a file named "partition"; other folders of the disk,
        // such as queue, give an empty line and are skipped. The number comes from that file and
        // not from the name, as sda1 and nvme0n1p1 are built differently.
        if (number.empty())
            continue;
        KernelPartition part;
        part.number = unsigned(std::strtoul(number.c_str(), nullptr, 10));
        part.start = std::strtoull(FirstLine(base + "start").c_str(), nullptr, 10);
        part.length = std::strtoull(FirstLine(base + "size").c_str(), nullptr, 10);
        part.name = name;
        parts.push_back(part);
    }
    ::closedir(folder);
    return parts;
}

// The layout on the disk as the kernel numbers it: MBR slots 1-4, logical
// drives from 5 on (the extended containers are left to the kernel).
std::vector<KernelPartition> LayoutOnDisk(platform::IDriveIo& drive)
{
    std::vector<KernelPartition> parts;
    CPartitionChain chain;
    const PartitionSectorReader reader = [&drive](uint32_t lba, uint8_t* sector512) {
        return drive.ReadSectors(lba, 1, sector512);
    };
    chain.Read(reader, drive.SectorCount());
    // A GUID-partitioned disk gives an empty list; only MBR layouts are compared with the
    // kernel's.
    if (chain.IsGpt())
        return parts;
    unsigned logical = 5;
    for (const PartitionChainRecord& record : chain.Records()) {
        // Empty entries are skipped before a number is given out. For logical drives this matters,
        // as their numbers count what is really there: two of them get 5 and 6.
        if (record.type == 0 || record.length == 0)
            continue;
        if (record.table == 0) {
            if (!record.extended)
                parts.push_back(KernelPartition{record.slot, record.firstSector, record.length, std::string()});
        } else if (!record.extended) {
            parts.push_back(KernelPartition{logical++, record.firstSector, record.length, std::string()});
        }
    }
    return parts;
}

// Tells the kernel partition by partition: partitions that changed are
// removed and added anew; a busy one that did not change stays. True when
// every change went through.
bool UpdatePartitionsOneByOne(int fd, platform::IDriveIo& drive, const std::string& diskFolder)
{
    const std::vector<KernelPartition> wanted = LayoutOnDisk(drive);
    const std::vector<KernelPartition> present = KernelPartitionsOf(diskFolder);
    bool allDone = true;
    auto call = [fd](int op, const KernelPartition& part) {
        blkpg_partition partition{};
        // The kernel's interface takes bytes, not sectors: a start of 2048 becomes 1048576.
        partition.start = static_cast<long long>(part.start * 512);
        partition.length = static_cast<long long>(part.length * 512);
        partition.pno = static_cast<int>(part.number);
        blkpg_ioctl_arg arg{};
        arg.op = op;
        arg.datalen = sizeof partition;
        arg.data = &partition;
        return ::ioctl(fd, BLKPG, &arg) == 0;
    };
    // Removing comes first, because the kernel refuses a new partition that overlaps one it still
    // lists. A failed removal is noted and the loop goes on, so the remaining partitions are still
    // brought up to date.
    for (const KernelPartition& old : present) {
        const bool same = std::any_of(wanted.begin(), wanted.end(), [&old](const KernelPartition& p) {
            return p.number == old.number && p.start == old.start && p.length == old.length;
        });
        // An unchanged partition is not touched, so one that is mounted and stays in place causes
        // no failure.
        if (!same && !call(BLKPG_DEL_PARTITION, old))
            allDone = false;
    }
    for (const KernelPartition& part : wanted) {
        const bool same = std::any_of(present.begin(), present.end(), [&part](const KernelPartition& p) {
            return p.number == part.number && p.start == part.start && p.length == part.length;
        });
        if (!same && !call(BLKPG_ADD_PARTITION, part))
            allDone = false;
    }
    return allDone;
}

// Whether the kernel lists every partition of the layout on the disk, at
// its place and size.
bool KernelHasLayout(platform::IDriveIo& layout, const std::string& diskFolder)
{
    const std::vector<KernelPartition> present = KernelPartitionsOf(diskFolder);
    // Checked in one direction only: partitions that the kernel lists beyond the layout, such as
    // an extended container, do not matter. An empty layout is always fulfilled.
    for (const KernelPartition& part : LayoutOnDisk(layout)) {
        const bool listed = std::any_of(present.begin(), present.end(), [&part](const KernelPartition& p) {
            return p.number == part.number && p.start == part.start && p.length == part.length;
        });
        if (!listed)
            return false;
    }
    return true;
}

// Re-reads the table of one whole-disk block device node; BLKPG when a
// partition of it is busy, and when the kernel took the re-read but does
// not list the partitions (a kernel built without this kind of table).
bool TellKernelAbout(const std::string& node, platform::IDriveIo& layout)
{
    platform::CFileDescriptor fd(::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.IsOpen())
        return false;
    // The kernel refuses to re-read the whole table with EBUSY while a partition of the disk is in
    // use. That case is handled below partition by partition; other errors end the attempt.
    const bool reread = ::ioctl(fd.Get(), BLKRRPART) == 0;
    // Saved at once, since a later call may change errno. The value is used only when the ioctl
    // failed.
    const int rereadError = errno;
    if (!reread && rereadError != EBUSY)
        return false;
    struct stat st;
    // Without the disk's sysfs folder nothing can be compared, so the answer of the re-read is all
    // there is. The same holds for a node that is no block device.
    if (::fstat(fd.Get(), &st) != 0 || !S_ISBLK(st.st_mode))
        return reread;
    const std::string folder = DiskFolderOf(st.st_rdev);
    if (folder.empty())
        return reread;
    if (reread && KernelHasLayout(layout, folder))
        return true;
    // Success of the calls is not enough; the kernel's list is read once more and has to show the
    // layout.
    return UpdatePartitionsOneByOne(fd.Get(), layout, folder) && KernelHasLayout(layout, folder);
}

// Waits, in bounded steps, until every partition the kernel lists for the
// disk has its device node.
void WaitForPartitionNodes(const std::string& diskFolder)
{
    if (diskFolder.empty())
        return;
    // The nodes are made by another process after the kernel took the table, so they can lag
    // behind. There is one more check than pauses: 3 steps mean four checks and 300 ms at most.
    // When the time is up the function returns without an error.
    for (unsigned step = 0; step <= g_driveLetterHooks.nodeWaitSteps; ++step) {
        bool allThere = true;
        for (const KernelPartition& part : KernelPartitionsOf(diskFolder)) {
            struct stat st;
            if (::stat((g_driveLetterHooks.devRoot + part.name).c_str(), &st) != 0) {
                allThere = false;
                break;
            }
        }
        if (allThere || step == g_driveLetterHooks.nodeWaitSteps)
            return;
        WaitMs(100);
    }
}

// The drives of this run whose kernel view of the table is still old: one
// that was told must not clear the restart another one still needs (a clone
// onto several targets).
std::set<std::string> g_disksNotTold;

}  // namespace

// Tells the kernel about the new table of one drive and renews the letters. Returns 0 when no
// drive is open, 0xFF when `mode` is not 0 and the new scan found no volumes, else 1. A kernel
// that still has the old table does not change the result; it shows in the layout state.
int RefreshDiskAfterLayoutChange(uint8_t mode, platform::CDrive* drive, char driveDigit)
{
    (void)driveDigit;
    // A reference to the run's shared state, so the changes below are seen by the rest of the
    // engine. Only 1 (restart needed) and 2 (kernel up to date) are swapped here; other values
    // stay.
    uint8_t& state = g_diskRun.layoutChangeState;
    // Nothing written yet in this run: no drive waits for the kernel.
    if (state == 0)
        g_disksNotTold.clear();
    if (drive == nullptr || !drive->IsOpen())
        return 0;

    bool told = true;
    std::vector<std::string> diskFolders;
    if (drive->IsBlockDevice()) {
        told = TellKernelAbout(drive->Path(), *drive);
        struct stat st;
        if (::stat(drive->Path().c_str(), &st) == 0)
            diskFolders.push_back(DiskFolderOf(st.st_rdev));
    } else {
        // A disk-image file: the loop devices over it learn the new layout;
        // without one nobody needs telling.
        for (const std::string& loop : LoopDevicesOverFile(drive->Path())) {
            // One failing loop device makes the whole drive count as not told, but the others are
            // still tried.
            if (!TellKernelAbout(g_driveLetterHooks.devRoot + loop, *drive))
                told = false;
            diskFolders.push_back(g_driveLetterHooks.mapSources.sysRoot + "/block/" + loop);
        }
    }
    if (told) {
        // With two targets, the first not told and the second told, the set still holds the first,
        // so the state stays at 1. It becomes 2 only when the last waiting drive was told.
        g_disksNotTold.erase(drive->Path());
        if (state == 1 && g_disksNotTold.empty())
            state = 2;
        for (const std::string& folder : diskFolders)
            WaitForPartitionNodes(folder);
    } else {
        g_disksNotTold.insert(drive->Path());
        // The kernel still has the old layout: the end of the run offers a
        // restart.
        if (state == 2)
            state = 1;
    }
    // Both caches describe the old layout: letters may have moved and serial numbers changed. The
    // map is read now, the serial map at its next use.
    RescanDriveMap();
    g_volumeSerialMap.Reset();
    if (mode != 0 && g_driveMap.Entries().empty()) {
        PrintErrorText(g_mainView, "No volumes found!\n");
        return 0xFF;
    }
    return 1;
}

// ---- Marking a FAT drive ------------------------------------------------------

namespace
{

// Names in FAT entries have exactly 11 bytes, filled with blanks and without a final NUL, hence
// the arrays instead of strings.
constexpr char kTovaLabel[11] = {'Z', 'A', 'N', 'T', 'D', 'R', 'V', ' ', ' ', ' ', ' '};
constexpr char kMarkerShortName[11] = {'Z', 'A', 'N', 'T', 'E', 'X', 'T', ' ', ' ', ' ', ' '};
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrVolumeId = 0x08;
// The long-name value contains the volume bit 0x08, so it has to be tested before the label.
constexpr uint8_t kAttrLongName = 0x0F;
constexpr size_t kEntryBytes = 32;
constexpr unsigned kEntriesPerSector = 512 / kEntryBytes;

struct DosStamp
{
    uint16_t date = 0;
    uint16_t time = 0;
};

DosStamp Now()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    DosStamp stamp;
    // The year field counts from 1980 and cannot be negative, so a clock before that is raised to
    // 1980. Seconds are stored in steps of two: 13:45:30 gives the time 0x6DAF.
    const int year = std::max(parts.tm_year + 1900, 1980);
    stamp.date = uint16_t(((year - 1980) & 0x7F) << 9 | (parts.tm_mon + 1) << 5 | parts.tm_mday);
    stamp.time = uint16_t(parts.tm_hour << 11 | parts.tm_min << 5 | (parts.tm_sec / 2));
    return stamp;
}

// Builds a fresh entry of 32 bytes. The size field stays 0, as FAT wants it for folders and
// labels. The cluster is split: for 0x12345 the value 1 goes to offset 20 and 0x2345 to offset 26.
void FillShortEntry(uint8_t* entry, const char* name11, uint8_t attributes, uint32_t cluster, const DosStamp& stamp)
{
    std::memset(entry, 0, kEntryBytes);
    std::memcpy(entry, name11, 11);
    entry[11] = attributes;
    StoreLe16(entry + 14, stamp.time);
    StoreLe16(entry + 16, stamp.date);
    StoreLe16(entry + 18, stamp.date);
    StoreLe16(entry + 20, uint16_t(cluster >> 16));
    StoreLe16(entry + 22, stamp.time);
    StoreLe16(entry + 24, stamp.date);
    StoreLe16(entry + 26, uint16_t(cluster));
}

uint8_t ShortNameChecksum(const char* name11)
{
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + uint8_t(name11[i]));
    return sum;
}

// The one long-name entry of "ZantExt" in front of its short entry.
void FillLongNameEntry(uint8_t* entry, const char* name11)
{
    static const char kLongName[] = "ZantExt";
    std::memset(entry, 0, kEntryBytes);
    entry[0] = 0x41;  // sequence 1, the last
    entry[11] = kAttrLongName;
    entry[13] = ShortNameChecksum(name11);
    // The 13 characters of two bytes are spread around the fields at 11 to 13 and 26 to 27. The 7
    // letters are followed by one zero, and the remaining 5 places are filled with 0xFFFF.
    static constexpr size_t kCharOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    const size_t length = sizeof kLongName - 1;
    for (size_t i = 0; i < 13; ++i) {
        uint16_t c = 0xFFFF;
        if (i < length)
            c = uint16_t(static_cast<unsigned char>(kLongName[i]));
        else if (i == length)
            c = 0;
        StoreLe16(entry + kCharOffsets[i], c);
    }
}

// Puts the label and the marker folder on a FAT volume. Changes to the FAT and the root folder are
// collected in two caches and written at the end, so an early failure leaves both as they were on
// the disk. The object keeps references to the two callbacks, and its state is not reset, so one
// object serves one Run.
class CFatMarker
{
public:
    CFatMarker(const VolumeSectorRead& readSector, const VolumeSectorWrite& writeSector)
        : m_read(readSector), m_write(writeSector)
    {
    }

    int Run(uint64_t volumeSectors);

private:
    struct Slot
    {
        size_t sectorIndex = 0;  // into m_rootSectors
        unsigned entry = 0;
    };

    int ParseBootSector(uint64_t volumeSectors);
    bool FatByte(uint64_t offset, uint8_t*& byte);
    bool GetEntry(uint32_t cluster, uint32_t& value);
    bool SetEntry(uint32_t cluster, uint32_t value);
    bool IsEnd(uint32_t value) const;
    uint32_t EndMark() const;
    int Allocate(uint32_t& cluster);
    int WriteZeroCluster(uint32_t cluster, const uint8_t* firstSector);
    int FlushFat();
    int ListRootSectors();
    uint8_t* RootSector(size_t index);
    // Cluster numbers start at 2, so cluster 2 is the first data sector. A smaller number would
    // wrap around and must not be passed.
    uint64_t ClusterSector(uint32_t cluster) const { return m_firstData + uint64_t(cluster - 2) * m_spc; }

    const VolumeSectorRead& m_read;
    const VolumeSectorWrite& m_write;
    std::array<uint8_t, 512> m_boot{};
    int m_bits = 0;
    uint32_t m_spc = 0;
    uint32_t m_reserved = 0;
    uint32_t m_fats = 0;
    uint32_t m_fatSectors = 0;
    uint32_t m_rootEntries = 0;
    uint64_t m_firstRoot = 0;
    uint32_t m_rootSectorCount = 0;
    uint64_t m_firstData = 0;
    uint32_t m_clusters = 0;
    uint32_t m_rootCluster = 0;
    std::map<uint32_t, std::array<uint8_t, 512>> m_fatCache;  // by sector within the FAT
    // Changed sectors stay in m_fatCache until FlushFat has written them; the clean-up in FatByte
    // leaves them alone.
    std::set<uint32_t> m_fatDirty;
    std::vector<uint64_t> m_rootSectors;
    std::map<size_t, std::array<uint8_t, 512>> m_rootCache;
    std::set<size_t> m_rootDirty;
    // Clusters taken in this run, in order. The last one is where the next search starts and what
    // the free-cluster hint is set to.
    std::vector<uint32_t> m_allocated;
    // The end of the root folder's chain, to which a further cluster is linked. Set only for
    // FAT32, whose root folder is a chain.
    uint32_t m_lastRootCluster = 0;
};

int CFatMarker::ParseBootSector(uint64_t volumeSectors)
{
    if (m_read(0, m_boot.data()) != 0)
        return kTovaIoFailed;
    const uint8_t* b = m_boot.data();
    if (b[510] != 0x55 || b[511] != 0xAA || LoadLe16(b + 0x0B) != 512)
        return kTovaNoFat;
    m_spc = b[0x0D];
    m_reserved = LoadLe16(b + 0x0E);
    m_fats = b[0x10];
    m_rootEntries = LoadLe16(b + 0x11);
    // The 16-bit field is 0 when the value needs 32 bits; then the larger field holds it. The FAT
    // size is read in the same way.
    const uint32_t total = LoadLe16(b + 0x13) != 0 ? LoadLe16(b + 0x13) : LoadLe32(b + 0x20);
    m_fatSectors = LoadLe16(b + 0x16) != 0 ? LoadLe16(b + 0x16) : LoadLe32(b + 0x24);
    // These values are divisors and offsets further down, so zeros are refused here. A volume that
    // claims more sectors than the partition has is refused too, since writes could then land
    // outside it.
    if (m_spc == 0 || (m_spc & (m_spc - 1)) != 0 || m_reserved == 0 || m_fats == 0 || m_fatSectors == 0 ||
        total == 0 || total > volumeSectors)
        return kTovaNoFat;
    // Rounded up to whole sectors: 512 entries of 32 bytes give 32 sectors. With 1 reserved sector
    // and 2 FATs of 250 sectors, the root folder starts at sector 501 and the data at 533.
    m_rootSectorCount = (m_rootEntries * uint32_t(kEntryBytes) + 511) / 512;
    m_firstRoot = m_reserved + uint64_t(m_fats) * m_fatSectors;
    m_firstData = m_firstRoot + m_rootSectorCount;
    if (m_firstData >= total)
        return kTovaNoFat;
    m_clusters = uint32_t((total - m_firstData) / m_spc);
    // The cluster count alone decides the FAT type; the name in the boot sector is not asked. With
    // data from sector 533, 512000 sectors in all and 8 per cluster there are 63933 clusters, so
    // the volume is FAT16.
    m_bits = m_clusters < 4085 ? 12 : m_clusters < 65525 ? 16 : 32;
    if (m_bits == 32) {
        // FAT32 keeps its root folder in clusters and its FAT size in the 32-bit field, so both
        // 16-bit fields have to be 0. The smaller types need a root folder of fixed size.
        if (m_rootEntries != 0 || LoadLe16(b + 0x16) != 0)
            return kTovaNoFat;
        m_rootCluster = LoadLe32(b + 0x2C);
    } else if (m_rootEntries == 0) {
        return kTovaNoFat;
    }
    // The FAT must hold an entry for every cluster.
    const uint64_t entries = uint64_t(m_fatSectors) * 512 * 8 / unsigned(m_bits);
    // Two entries more than clusters are needed, because numbers 0 and 1 are reserved. In the
    // example, 250 sectors hold 64000 entries of 16 bits and 63935 are needed.
    if (entries < uint64_t(m_clusters) + 2)
        return kTovaNoFat;
    return kTovaPrepared;
}

// Gives the address of one byte of the FAT, loading its sector from the first copy when needed.
// The address holds only until the next call, which may drop the sector from the cache unless it
// is marked as changed. Returns false beyond the FAT or when the read fails.
bool CFatMarker::FatByte(uint64_t offset, uint8_t*& byte)
{
    const uint32_t sector = uint32_t(offset / 512);
    if (sector >= m_fatSectors)
        return false;
    auto found = m_fatCache.find(sector);
    if (found == m_fatCache.end()) {
        // Clean sectors are dropped now and then, so a long search keeps
        // little in memory.
        if (m_fatCache.size() > 64) {
            for (auto it = m_fatCache.begin(); it != m_fatCache.end();)
                it = m_fatDirty.count(it->first) != 0 ? std::next(it) : m_fatCache.erase(it);
        }
        std::array<uint8_t, 512> data;
        if (m_read(m_reserved + sector, data.data()) != 0)
            return false;
        found = m_fatCache.emplace(sector, data).first;
    }
    byte = &found->second[offset % 512];
    return true;
}

bool CFatMarker::GetEntry(uint32_t cluster, uint32_t& value)
{
    uint8_t* a = nullptr;
    uint8_t* c = nullptr;
    if (m_bits == 12) {
        // An entry takes one and a half bytes. Cluster 5 starts at byte 7, and for the word 0x1234
        // the odd cluster gets 0x123 and an even one 0x234. Cluster 341 starts at byte 511, so its
        // second byte lies in the next sector.
        const uint64_t offset = cluster + cluster / 2;
        if (!FatByte(offset, a))
            return false;
        // Copied before the second call, because that call may load another sector and drop this
        // one.
        const uint8_t low = *a;
        if (!FatByte(offset + 1, c))
            return false;
        const uint16_t word = uint16_t(low | *c << 8);
        value = (cluster & 1) != 0 ? word >> 4 : word & 0xFFF;
        return true;
    }
    const unsigned bytes = unsigned(m_bits / 8);
    value = 0;
    for (unsigned i = 0; i < bytes; ++i) {
        if (!FatByte(uint64_t(cluster) * bytes + i, a))
            return false;
        value |= uint32_t(*a) << (8 * i);
    }
    if (m_bits == 32)
        value &= 0x0FFFFFFF;
    return true;
}

bool CFatMarker::SetEntry(uint32_t cluster, uint32_t value)
{
    uint8_t* a = nullptr;
    uint8_t* c = nullptr;
    auto dirty = [this](uint64_t offset) { m_fatDirty.insert(uint32_t(offset / 512)); };
    if (m_bits == 12) {
        const uint64_t offset = cluster + cluster / 2;
        if (!FatByte(offset, a))
            return false;
        // The byte in the middle belongs to two entries, so the four bits of the neighbour are
        // kept. An odd cluster owns the upper half of its first byte, an even one the lower half
        // of its second.
        if ((cluster & 1) != 0)
            *a = uint8_t((*a & 0x0F) | (value << 4));
        else
            *a = uint8_t(value);
        // Marked before the second FatByte, so the clean-up there cannot throw away the byte just
        // changed.
        dirty(offset);
        if (!FatByte(offset + 1, c))
            return false;
        if ((cluster & 1) != 0)
            *c = uint8_t(value >> 4);
        else
            *c = uint8_t((*c & 0xF0) | ((value >> 8) & 0x0F));
        dirty(offset + 1);
        return true;
    }
    const unsigned bytes = unsigned(m_bits / 8);
    for (unsigned i = 0; i < bytes; ++i) {
        const uint64_t offset = uint64_t(cluster) * bytes + i;
        if (!FatByte(offset, a))
            return false;
        uint8_t next = uint8_t(value >> (8 * i));
        if (m_bits == 32 && i == 3)
            next = uint8_t((*a & 0xF0) | (next & 0x0F));  // the top four bits are kept
        *a = next;
        dirty(offset);
    }
    return true;
}

bool CFatMarker::IsEnd(uint32_t value) const
{
    // The top eight values of each type mean the end of a chain, so a range is tested. EndMark
    // writes the highest of them.
    return m_bits == 12 ? value >= 0xFF8 : m_bits == 16 ? value >= 0xFFF8 : value >= 0x0FFFFFF8;
}

uint32_t CFatMarker::EndMark() const
{
    return m_bits == 12 ? 0xFFF : m_bits == 16 ? 0xFFFF : 0x0FFFFFFF;
}

int CFatMarker::Allocate(uint32_t& cluster)
{
    uint32_t start = 2;
    if (!m_allocated.empty())
        start = m_allocated.back() + 1;
    for (uint32_t i = 0; i < m_clusters; ++i) {
        // Starts behind the last cluster taken and wraps around at the end. With 100 clusters the
        // numbers run from 2 to 101; after 101 the start is 102, and 2 + 100 % 100 leads back to
        // 2.
        const uint32_t candidate = 2 + (start - 2 + i) % m_clusters;
        uint32_t value = 0;
        if (!GetEntry(candidate, value))
            return kTovaIoFailed;
        if (value == 0) {
            // Marked as the end of a chain at once, so the next search does not find the same
            // cluster free. So far this stands only in the cache.
            if (!SetEntry(candidate, EndMark()))
                return kTovaIoFailed;
            m_allocated.push_back(candidate);
            cluster = candidate;
            return kTovaPrepared;
        }
    }
    return kTovaNoRoom;
}

// Writes a whole cluster straight to the disk, with `firstSector` at its start when one is given
// and zeros behind it. The zeros are needed, as old data in a folder's cluster would be read as
// entries. Nothing on the disk points to the cluster yet.
int CFatMarker::WriteZeroCluster(uint32_t cluster, const uint8_t* firstSector)
{
    std::array<uint8_t, 512> zero{};
    for (uint32_t i = 0; i < m_spc; ++i) {
        const uint8_t* data = i == 0 && firstSector != nullptr ? firstSector : zero.data();
        if (m_write(ClusterSector(cluster) + i, data) != 0)
            return kTovaIoFailed;
    }
    return kTovaPrepared;
}

int CFatMarker::FlushFat()
{
    for (uint32_t sector : m_fatDirty) {
        const auto& data = m_fatCache.at(sector);
        // All copies get the sector of the first one, so they agree again at that place. With 1
        // reserved sector and 250 sectors per FAT, sector 3 goes to disk sectors 4 and 254.
        for (uint32_t copy = 0; copy < m_fats; ++copy) {
            if (m_write(m_reserved + uint64_t(copy) * m_fatSectors + sector, data.data()) != 0)
                return kTovaIoFailed;
        }
    }
    m_fatDirty.clear();
    return kTovaPrepared;
}

int CFatMarker::ListRootSectors()
{
    m_rootSectors.clear();
    if (m_bits != 32) {
        for (uint32_t i = 0; i < m_rootSectorCount; ++i)
            m_rootSectors.push_back(m_firstRoot + i);
        return kTovaPrepared;
    }
    uint32_t cluster = m_rootCluster;
    for (uint32_t walked = 0;; ++walked) {
        // A chain must stay within the valid clusters and cannot be longer than the volume has
        // clusters. The second test ends a chain that loops; a free or bad entry in it fails the
        // first.
        if (cluster < 2 || cluster >= m_clusters + 2 || walked >= m_clusters)
            return kTovaDamaged;
        for (uint32_t i = 0; i < m_spc; ++i)
            m_rootSectors.push_back(ClusterSector(cluster) + i);
        m_lastRootCluster = cluster;
        uint32_t next = 0;
        if (!GetEntry(cluster, next))
            return kTovaIoFailed;
        if (IsEnd(next))
            return kTovaPrepared;
        cluster = next;
    }
}

// Returns the cached sector, or null when it cannot be read. Nothing is dropped from this cache,
// so several addresses from it can be used at the same time, as Run does for the long and the
// short entry.
uint8_t* CFatMarker::RootSector(size_t index)
{
    auto found = m_rootCache.find(index);
    if (found == m_rootCache.end()) {
        std::array<uint8_t, 512> data;
        if (m_read(m_rootSectors[index], data.data()) != 0)
            return nullptr;
        found = m_rootCache.emplace(index, data).first;
    }
    return found->second.data();
}

// Works in this order: read the root folder and look for the label, the marker folder and free
// slots; make room; fill the entries in memory; write the FAT, the root folder, the boot sector
// and the free-cluster information. Returns kTovaPrepared when all went through, else the reason
// for stopping.
int CFatMarker::Run(uint64_t volumeSectors)
{
    int result = ParseBootSector(volumeSectors);
    if (result != kTovaPrepared)
        return result;
    result = ListRootSectors();
    if (result != kTovaPrepared)
        return result;

    // The root folder: its label entry, "ZANTEXT", and its free slots.
    bool haveLabel = false, haveFolder = false, ended = false;
    // The first slot of the free end of the folder (every slot from there on
    // counts as free, whatever it holds).
    size_t endOrdinal = SIZE_MAX;
    Slot labelSlot;
    std::vector<size_t> freeOrdinals;
    for (size_t s = 0; s < m_rootSectors.size(); ++s) {
        uint8_t* data = RootSector(s);
        if (data == nullptr)
            return kTovaIoFailed;
        for (unsigned e = 0; e < kEntriesPerSector; ++e) {
            const uint8_t* entry = data + e * kEntryBytes;
            if (ended || entry[0] == 0x00) {
                if (!ended)
                    endOrdinal = s * kEntriesPerSector + e;
                ended = true;
                freeOrdinals.push_back(s * kEntriesPerSector + e);
                continue;
            }
            // A deleted entry: the slot can be used again, but the folder goes on behind it.
            if (entry[0] == 0xE5) {
                freeOrdinals.push_back(s * kEntriesPerSector + e);
                continue;
            }
            // Has to come before the test for the label, because the long-name attribute contains
            // the volume bit and such an entry would be taken for the label.
            if (entry[11] == kAttrLongName)
                continue;
            if ((entry[11] & kAttrVolumeId) != 0) {
                if (!haveLabel) {
                    haveLabel = true;
                    labelSlot = Slot{s, e};
                }
                continue;
            }
            if (std::memcmp(entry, kMarkerShortName, 11) == 0) {
                // A file of that name stops the run here, before anything has been written to the
                // disk.
                if ((entry[11] & kAttrDirectory) == 0)
                    return kTovaNameTaken;
                haveFolder = true;
            }
        }
    }
    // The label takes one slot, the folder two, so a volume with neither needs three. A volume
    // that has both needs none, and only its label is written again.
    const size_t needed = (haveLabel ? 0 : 1) + (haveFolder ? 0 : 2);
    // Two neighbouring free slots for the folder's long and short entries.
    auto findPair = [&freeOrdinals]() -> long {
        for (size_t i = 0; i + 1 < freeOrdinals.size(); ++i) {
            if (freeOrdinals[i + 1] == freeOrdinals[i] + 1)
                return long(i);
        }
        return -1;
    };
    // Enough slots are not sufficient: with 3, 7 and 9 free there are three, yet no two neighbours
    // for the folder. The root folder of FAT12 and FAT16 has a fixed size and cannot grow.
    if (freeOrdinals.size() < needed || (!haveFolder && findPair() < 0)) {
        if (m_bits != 32)
            return kTovaNoRoom;
        // The root of FAT32 grows by one cluster.
        uint32_t extra = 0;
        result = Allocate(extra);
        if (result != kTovaPrepared)
            return result;
        // Links the new cluster behind the old end of the root chain. Allocate has already marked
        // it as the new end.
        if (!SetEntry(m_lastRootCluster, extra))
            return kTovaIoFailed;
        result = WriteZeroCluster(extra, nullptr);
        if (result != kTovaPrepared)
            return result;
        const size_t first = m_rootSectors.size();
        for (uint32_t i = 0; i < m_spc; ++i) {
            m_rootSectors.push_back(ClusterSector(extra) + i);
            // The new sectors are known to be zero and go into the cache as such, so they need not
            // be read back.
            m_rootCache[first + i] = std::array<uint8_t, 512>{};
            for (unsigned e = 0; e < kEntriesPerSector; ++e)
                freeOrdinals.push_back((first + i) * kEntriesPerSector + e);
        }
    }
    const DosStamp stamp = Now();
    std::vector<size_t> used;
    // Turns a slot number over the whole folder into an address and marks its sector for writing.
    // With 16 entries per sector, slot 35 is entry 3 of sector 2. On null the callers return
    // before the sectors are written.
    auto entryAt = [this](size_t ordinal) {
        uint8_t* data = RootSector(ordinal / kEntriesPerSector);
        m_rootDirty.insert(ordinal / kEntriesPerSector);
        return data == nullptr ? nullptr : data + (ordinal % kEntriesPerSector) * kEntryBytes;
    };

    if (!haveFolder) {
        const long pair = findPair();
        if (pair < 0)
            return kTovaNoRoom;
        uint32_t cluster = 0;
        result = Allocate(cluster);
        if (result != kTovaPrepared)
            return result;
        std::array<uint8_t, 512> first{};
        static constexpr char kDot[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
        static constexpr char kDotDot[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
        FillShortEntry(first.data(), kDot, kAttrDirectory, cluster, stamp);
        // The parent of this folder is the root, which is written as cluster 0 here on FAT32 too,
        // not as the root's real cluster number.
        FillShortEntry(first.data() + kEntryBytes, kDotDot, kAttrDirectory, 0, stamp);
        result = WriteZeroCluster(cluster, first.data());
        if (result != kTovaPrepared)
            return result;
        const size_t longOrdinal = freeOrdinals[size_t(pair)];
        // The long entry has to stand directly in front of its short one. The pair may cross a
        // sector border, such as slots 15 and 16, since each is looked up by its own number.
        uint8_t* longEntry = entryAt(longOrdinal);
        uint8_t* shortEntry = entryAt(longOrdinal + 1);
        if (longEntry == nullptr || shortEntry == nullptr)
            return kTovaIoFailed;
        FillLongNameEntry(longEntry, kMarkerShortName);
        FillShortEntry(shortEntry, kMarkerShortName, kAttrDirectory, cluster, stamp);
        used.push_back(longOrdinal);
        used.push_back(longOrdinal + 1);
        // Taken out of the free list, or the label below could be put over the folder's entries.
        freeOrdinals.erase(freeOrdinals.begin() + pair, freeOrdinals.begin() + pair + 2);
    }
    if (haveLabel) {
        uint8_t* entry = entryAt(labelSlot.sectorIndex * kEntriesPerSector + labelSlot.entry);
        if (entry == nullptr)
            return kTovaIoFailed;
        // An existing label is renamed in its place; besides the name only the time of the last
        // write changes.
        std::memcpy(entry, kTovaLabel, 11);
        StoreLe16(entry + 22, stamp.time);
        StoreLe16(entry + 24, stamp.date);
    } else {
        if (freeOrdinals.empty())
            return kTovaNoRoom;
        uint8_t* entry = entryAt(freeOrdinals.front());
        if (entry == nullptr)
            return kTovaIoFailed;
        FillShortEntry(entry, kTovaLabel, kAttrVolumeId, 0, stamp);
        used.push_back(freeOrdinals.front());
    }
    // Entries placed behind the old end: the slot after the last one ends
    // the folder again.
    if (!used.empty()) {
        const size_t after = *std::max_element(used.begin(), used.end()) + 1;
        // A folder that is filled to its last slot needs no end mark, so nothing is written behind
        // it.
        if (after < m_rootSectors.size() * kEntriesPerSector) {
            uint8_t* entry = entryAt(after);
            if (entry == nullptr)
                return kTovaIoFailed;
            // Only a slot behind the old end may be cleared. One before it can hold a live entry,
            // and the old end is zero already. With the old end at 10 and the folder in 10 and 11,
            // slot 12 becomes the new end.
            if (after > endOrdinal)
                entry[0] = 0x00;
        }
    }

    // The FAT first (a break leaves at most a lost cluster), then the
    // entries that point to the new clusters.
    result = FlushFat();
    if (result != kTovaPrepared)
        return result;
    for (size_t index : m_rootDirty) {
        if (m_write(m_rootSectors[index], m_rootCache.at(index).data()) != 0)
            return kTovaIoFailed;
    }

    // The label in the boot sector (and its FAT32 copy).
    const size_t signatureOffset = m_bits == 32 ? 0x42 : 0x26;
    const size_t labelOffset = m_bits == 32 ? 0x47 : 0x2B;
    // The value 0x29 says that the label field exists. Without it the bytes there may be something
    // else, so the label then stands only in the root folder.
    if (m_boot[signatureOffset] == 0x29) {
        std::memcpy(m_boot.data() + labelOffset, kTovaLabel, 11);
        if (m_write(0, m_boot.data()) != 0)
            return kTovaIoFailed;
        const uint16_t backup = m_bits == 32 ? LoadLe16(m_boot.data() + 0x32) : 0;
        // The copy has to lie within the reserved sectors; 0 and 0xFFFF mean that there is none.
        // It is changed only when it looks like a boot sector itself, so another sector there is
        // not damaged.
        if (backup != 0 && backup != 0xFFFF && backup < m_reserved) {
            std::array<uint8_t, 512> copy;
            if (m_read(backup, copy.data()) != 0)
                return kTovaIoFailed;
            if (copy[signatureOffset] == 0x29 && copy[510] == 0x55 && copy[511] == 0xAA) {
                std::memcpy(copy.data() + labelOffset, kTovaLabel, 11);
                if (m_write(backup, copy.data()) != 0)
                    return kTovaIoFailed;
            }
        }
    }

    // FAT32 keeps a count of free clusters and a hint where to look.
    if (m_bits == 32 && !m_allocated.empty()) {
        const uint16_t infoSector = LoadLe16(m_boot.data() + 0x30);
        if (infoSector != 0 && infoSector != 0xFFFF && infoSector < m_reserved) {
            std::array<uint8_t, 512> info;
            if (m_read(infoSector, info.data()) != 0)
                return kTovaIoFailed;
            // Both signatures have to match before the sector is changed, as its place comes from
            // a field of the boot sector.
            if (LoadLe32(info.data()) == 0x41615252 && LoadLe32(info.data() + 484) == 0x61417272) {
                const uint32_t free = LoadLe32(info.data() + 488);
                // 0xFFFFFFFF means that the count is not known, and it stays so. Otherwise the new
                // clusters are taken off, but not below 0: 1000 free and two taken give 998.
                if (free != 0xFFFFFFFF)
                    StoreLe32(info.data() + 488, free >= m_allocated.size() ? free - uint32_t(m_allocated.size()) : 0);
                StoreLe32(info.data() + 492, m_allocated.back());
                if (m_write(infoSector, info.data()) != 0)
                    return kTovaIoFailed;
            }
        }
    }
    return kTovaPrepared;
}

}  // namespace

int WriteTovaMarks(const VolumeSectorRead& readSector, const VolumeSectorWrite& writeSector,
                   uint64_t volumeSectors)
{
    if (!readSector || !writeSector)
        return kTovaIoFailed;
    // A new object for each call, so no cached sector of an earlier volume is used. It refers to
    // the two callbacks, which live until the call returns.
    CFatMarker marker(readSector, writeSector);
    return marker.Run(volumeSectors);
}

void ShowLabelError()
{
    g_mainView.Clear();
    ShowMessageBox(CatalogueText(kMsgLabelNotSet), CatalogueText(kMsgFat32FormatIncomplete), kMbSetForeground);
}

// Checks the device when a usable path is given, then writes the marks and reports the outcome in
// a box. Returns 1 when the drive was marked, else 0. Sector 0 of the callbacks has to be the
// volume's boot sector.
int PrepareTovaDrive(char letter, const std::string& devicePath, const VolumeSectorRead& readSector,
                     const VolumeSectorWrite& writeSector, uint64_t volumeSectors)
{
    // The letter is only used in the closing message; a partition without one is shown as '?'.
    const char shown = letter >= 'A' && letter <= 'Z' ? letter : '?';
    if (!devicePath.empty() && UsableDevicePath(devicePath)) {
        // The check of a partition that has no letter: the device itself.
        const std::vector<std::string> argv = {FsckProgram(), "-n", devicePath};
        std::string output;
        PrintColor(g_mainView, kAttrNormal, "%s", argv[0] + " -n " + devicePath + "\n");
        // The result is shown but does not decide anything: the marks are written even when the
        // checker reports errors or could not be started.
        const int checked = RunProgram(argv, output);
        if (!output.empty())
            PrintColor(g_mainView, kAttrNormal, "%s", Utf8ToCp850(output));
        PrintColor(g_mainView, kAttrNormal, "%d ", checked);
    }
    if (WriteTovaMarks(readSector, writeSector, volumeSectors) != kTovaPrepared) {
        ShowLabelError();
        return 0;
    }
    CMsgString text;
    text.Format(MsgToken(kMsgTovaDriveReady), shown);
    ShowMessageBox(text.Str(), CatalogueText(kMsgFat32FormatDone), kMbSetForeground);
    return 1;
}
