// Small system functions of the front-end.
#include "frontend/core/system_helpers.h"

#include "platform/drives.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/cp850.h"
#include "platform/file_io.h"

platform::DriveMapSources g_driveMapSources = [] {
    platform::DriveMapSources sources;
    sources.readVolumes = false;
    return sources;
}();

namespace
{

// Returns a copy with readVolumes forced off, so replacing g_driveMapSources as a whole can't
// switch it on for the functions here. The global is read without a lock and must not be changed
// while another thread looks up a letter.
platform::DriveMapSources MapSources()
{
    platform::DriveMapSources sources = g_driveMapSources;
    // Only the table and sysfs are needed: the mounts are asked directly.
    sources.readVolumes = false;
    return sources;
}

// Guards both the handler and the probe below. It is held only while one of them is stored or
// copied, not while it is called.
std::mutex g_handlerLock;
MsgBoxHandler g_msgBoxHandler;
AdminProbe g_adminProbe;

int DefaultMsgBox(const std::string& text, const std::string& caption, unsigned flags)
{
    std::fprintf(stderr, "%s\n%s\n", caption.c_str(), text.c_str());
    // The low four bits choose the buttons; icon and window flags lie above them. kMbYesNo |
    // kMbIconQuestion is 0x24, which leaves 4 and answers kIdNo, so a question that nobody sees is
    // not agreed to.
    switch (flags & 0xF) {
    case kMbOk:
        return kIdOk;
    case kMbYesNo:
        return kIdNo;
    default:
        return kIdCancel;
    }
}

bool IsExecutableFile(const std::string& path)
{
    struct stat st;
    // Folders usually carry the execute bit too, so the test for a regular file is needed. stat()
    // follows symbolic links, and access() checks with the real user id, not the effective one.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool FindOnPath(const std::string& program)
{
    if (const char* path = std::getenv("PATH")) {
        const std::string list = path;
        size_t start = 0;
        // start moves one past each colon. For "/bin:/x" it takes the values 0, 5 and 8, and 8 is
        // beyond the size of 7, which ends the loop after the last part.
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos)
                end = list.size();
            std::string folder = list.substr(start, end - start);
            start = end + 1;
            // An empty or relative PATH part names the current folder; it is
            // not trusted for a program that gains root.
            if (folder.empty() || folder[0] != '/')
                continue;
            if (folder.back() != '/')
                folder += '/';
            if (IsExecutableFile(folder + program))
                return true;
        }
    }
    // These folders are tried after PATH in any case, so a missing or shortened PATH doesn't hide
    // an installed program.
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        if (IsExecutableFile(std::string(folder) + program))
            return true;
    }
    return false;
}

}  // namespace

// ---- Drive letters -----------------------------------------------------

char NormalizeDriveLetter(char letter)
{
    // Bit 7 is dropped before the test, so the byte 0xC3 becomes 0x43 and counts as 'C'.
    char c = static_cast<char>(static_cast<unsigned char>(letter) & 0x7F);
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    return (c >= 'A' && c <= 'Z') ? c : 0;
}

std::optional<std::string> MountPointOfLetter(char letter)
{
    const char normal = NormalizeDriveLetter(letter);
    if (normal == 0)
        return std::nullopt;
    platform::CDriveMap map;
    if (map.Scan(MapSources()) != platform::CDriveMap::kScanOk)
        return std::nullopt;
    const platform::DriveMapEntry* entry = map.FindLetter(normal);
    if (entry == nullptr || entry->mountPoint.empty())
        return std::nullopt;
    // The mount point is returned as a copy because the map it was looked up in ends with this
    // function.
    return entry->mountPoint;
}

bool IsDriveLetterReady(char letter)
{
    const std::optional<std::string> mountPoint = MountPointOfLetter(letter);
    if (!mountPoint)
        return false;
    struct statvfs vfs;
    return ::statvfs(mountPoint->c_str(), &vfs) == 0;
}

bool IsDriveReady(const std::string& rootPath)
{
    struct stat st;
    return !rootPath.empty() && ::stat(rootPath.c_str(), &st) == 0;
}

std::optional<uint64_t> FreeSpaceSectorsOfPath(const std::string& path)
{
    struct statvfs vfs;
    if (path.empty() || ::statvfs(path.c_str(), &vfs) != 0)
        return std::nullopt;
    // f_bavail is counted in units of f_frsize; f_bsize stands in when a file system reports 0
    // there. f_bavail leaves out the blocks reserved for root.
    const uint64_t unit = vfs.f_frsize != 0 ? uint64_t(vfs.f_frsize) : uint64_t(vfs.f_bsize);
    // Whole sectors of the free bytes, without forming the byte count (which
    // could overflow for a huge file system with an odd unit).
    const uint64_t blocks = uint64_t(vfs.f_bavail);
    // The usual case: 1000 free blocks of 4096 bytes are 1000 * 8 = 8000 sectors.
    if (unit % 512 == 0)
        return blocks * (unit / 512);
    // Splitting the block count by 512 keeps the result exact. With a unit of 1000 and 1025 blocks
    // this is 2 * 1000 + 1 * 1000 / 512 = 2001, the same as 1025000 / 512 rounded down.
    return (blocks / 512) * unit + (blocks % 512) * unit / 512;
}

std::optional<uint64_t> GetFreeSpaceSectors(char letter)
{
    // Has to be asked first, because MountPointOfLetter gives nullopt both for a character that is
    // no letter and for a letter without a mount, and the two have different results here.
    if (NormalizeDriveLetter(letter) == 0)
        return uint64_t{0};
    const std::optional<std::string> mountPoint = MountPointOfLetter(letter);
    if (!mountPoint)
        return std::nullopt;
    return FreeSpaceSectorsOfPath(*mountPoint);
}

uint32_t FlushVolume(uint32_t mask)
{
    mask &= (1u << 26) - 1;
    if (mask == 0)
        return 0;
    // One scan serves all letters of the mask. If it fails, nothing is flushed and the result is
    // 0, as if each flush had failed.
    platform::CDriveMap map;
    if (map.Scan(MapSources()) != platform::CDriveMap::kScanOk)
        return 0;
    uint32_t flushed = 0;
    for (unsigned bit = 0; bit < 26; ++bit) {
        if ((mask & (1u << bit)) == 0)
            continue;
        const platform::DriveMapEntry* entry = map.FindLetter(static_cast<char>('A' + bit));
        if (entry == nullptr || entry->mountPoint.empty())
            continue;
        platform::CFileDescriptor fd(
            ::open(entry->mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.IsOpen())
            continue;
        // syncfs() writes back the whole file system that the descriptor lies on, so a read-only
        // descriptor of the mount folder is enough. Mask 0x0C asks for C and D; if only C
        // succeeds, the result is 0x04.
        if (::syncfs(fd.Get()) == 0)
            flushed |= 1u << bit;
    }
    return flushed;
}

// ---- Message box -------------------------------------------------------

std::string MsgBoxCaption(const std::string& title)
{
    size_t characters = 0;
    for (char c : title) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "Größe" is 5
        // characters in 7 bytes.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++characters;
    }
    if (characters > kMsgBoxMaxPrefixedTitle)
        return title;
    return kMsgBoxCaptionPrefix + title;
}

std::string CleanUtf8Text(const std::string& text)
{
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // TAB (0x09) is removed as well, while NUL and CR stay. Bytes of 0x80 and above are not
        // touched, so no UTF-8 sequence is broken.
        if (byte >= 0x01 && byte <= 0x0C && byte != '\n')
            continue;
        clean.push_back(c);
    }
    return clean;
}

void SetMsgBoxHandler(MsgBoxHandler handler)
{
    std::lock_guard<std::mutex> lock(g_handlerLock);
    g_msgBoxHandler = std::move(handler);
}

namespace
{

int ShowBox(const std::string& text, const std::string& caption, unsigned flags)
{
    // The handler is copied under the lock and called after its release. A box can stay open for
    // long, and a handler that itself shows a box or installs another handler would otherwise
    // block on the lock.
    MsgBoxHandler handler;
    {
        std::lock_guard<std::mutex> lock(g_handlerLock);
        handler = g_msgBoxHandler;
    }
    if (handler)
        return handler(text, caption, flags);
    return DefaultMsgBox(text, caption, flags);
}

}  // namespace

int MsgBox(const std::string& text, const std::string& title, unsigned flags)
{
    // The title is measured before it is cleaned, so control bytes in it count towards the limit
    // for the prefix.
    return ShowBox(CleanUtf8Text(text), CleanUtf8Text(MsgBoxCaption(title)), flags);
}

// ---- Engine text -------------------------------------------------------

void CleanText(std::string& text, bool dropBlanksAndHyphens)
{
    std::string clean;
    clean.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x01 && byte <= 0x0C && byte != '\n')
            continue;
        if (byte == 0xFD || byte == 0xFE)
            continue;
        // The byte after the escape is skipped whatever its value, even a line feed: 41 DA 1E 42
        // becomes 41 42.
        if (byte == 0xDA) {
            // The colour escape and its attribute byte, when there is one.
            if (i + 1 < text.size())
                ++i;
            continue;
        }
        if (dropBlanksAndHyphens && (byte == '-' || byte == ' '))
            continue;
        clean.push_back(text[i]);
    }
    text.swap(clean);
}

std::string EngineTextToDisplay(const std::string& cp850Text)
{
    std::string text = cp850Text;
    // The cleaning must come before the conversion, which turns bytes of 0x80 and above into UTF-8
    // sequences in which CleanText could no longer find the escapes.
    CleanText(text, false);
    return Cp850ToUtf8(text);
}

// ---- Administrator check -----------------------------------------------

const char kAdminMissingCaption[] = "BENUTZERRECHTE UNZUREICHEND";

// The three ways named here match the three conditions of HasAdministratorRights; a change to one
// needs the same change in the other.
const char kAdminMissingText[] =
    "Fehlende Zugriffsrechte. / Bitte mit Administratorrechten ausfuehren oder als Administrator "
    "einloggen!\n\n"
    "Um Festplatten zu lesen und zu beschreiben, braucht die Engine ZT32 Root-Rechte. "
    "Es gibt drei Wege:\n\n"
    "A) pkexec installieren (Paket \"pkexec\" bzw. \"polkit\"). Vandrel startet ZT32 dann "
    "selbst über pkexec und fragt dabei nach dem Passwort eines Administrators.\n\n"
    "B) Vandrel als root starten, z.B. aus einer Root-Sitzung heraus.\n\n"
    "C) Nur mit Image-Dateien arbeiten: ZT_DISKS nennt dann ausschließlich Dateien, "
    "die Sie selbst lesen und schreiben dürfen.\n";

bool ZtDisksNamesOnlyImages(const std::string& ztDisks)
{
    // Split as the engine splits it, so both see the same disks.
    const std::vector<std::string> paths = platform::SplitDriveList(ztDisks);
    // One path that fails is enough for false. stat() follows links, so a link to a disk device is
    // judged as the device and refused.
    for (const std::string& path : paths) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        if (::access(path.c_str(), R_OK | W_OK) != 0)
            return false;
    }
    return !paths.empty();
}

AdminFacts CurrentAdminFacts()
{
    AdminFacts facts;
    facts.effectiveUid = ::geteuid();
    facts.pkexecInstalled = FindOnPath("pkexec");
    if (const char* disks = std::getenv("ZT_DISKS")) {
        facts.ztDisksSet = true;
        facts.ztDisks = disks;
    }
    return facts;
}

// The image files are looked at only when neither root nor pkexec has settled the question. pkexec
// counts by being installed; whether the user can give a password is not known at this point.
bool HasAdministratorRights(const AdminFacts& facts)
{
    if (facts.effectiveUid == 0)
        return true;
    if (facts.pkexecInstalled)
        return true;
    return facts.ztDisksSet && ZtDisksNamesOnlyImages(facts.ztDisks);
}

void SetAdminProbe(AdminProbe probe)
{
    std::lock_guard<std::mutex> lock(g_handlerLock);
    g_adminProbe = std::move(probe);
}

bool IsAdministrator()
{
    AdminProbe probe;
    {
        std::lock_guard<std::mutex> lock(g_handlerLock);
        probe = g_adminProbe;
    }
    // The facts are gathered anew on each call, so a changed environment or a newly installed
    // pkexec counts at once.
    const AdminFacts facts = probe ? probe() : CurrentAdminFacts();
    if (HasAdministratorRights(facts))
        return true;
    // ShowBox is called directly, so this caption gets no program prefix.
    ShowBox(kAdminMissingText, kAdminMissingCaption, kMbOk | kMbIconError | kMbTopMost | kMbSetForeground);
    return false;
}
