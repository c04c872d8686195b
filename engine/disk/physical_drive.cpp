// A physical drive from its open to its finish, and the geometry of a drive
// for the disk table.
#include "engine/disk/physical_drive.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/disk/disk_settings.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/status_block.h"
#include "engine/shell/text_view.h"
#include "platform/clock.h"
#include "platform/win_error.h"

extern char** environ;

TargetHandleTable g_targetHandles;
uint32_t g_driveFinishFailures = 0;
bool g_engineEnding = false;
RefreshLayoutHook g_refreshLayoutHook;
std::function<bool()> g_targetConfirmationPending;
WaitForVolumesHook g_waitForVolumesHook;

namespace
{

constexpr uint8_t kLastDriveNumber = 0x8E;
constexpr uint8_t kFirstUnservedDrive = 0x8F;
constexpr uint32_t kBusyDrivePauseMs = 4000;
constexpr uint32_t kSignaturePauseMs = 5000;
constexpr size_t kSignatureOffset = 0x1B8;
constexpr uint32_t kFinishStatusProgress = 99;
constexpr uint8_t kLayoutNoRefresh = 3;
// The copy mode of a copy with partition expansion (a clone), in the low
// bits of the job's COPY value; bit 0x20 asks for FAT to NTFS conversion.
constexpr uint8_t kCopyModeMask = 0x0F;
constexpr uint8_t kCopyModeClone = 4;
constexpr uint8_t kCopyConvertFat = 0x20;
// The copy modes that give the target a new layout.
constexpr uint8_t kCopyModeNewLayout = 3;
constexpr const char kRemovalProgram[] = "udisksctl";

// The path of drive `driveNumber` in the table's drives, empty when none.
std::string DrivePath(uint8_t driveNumber)
{
    g_diskTable.EnsureDrivesRead();
    for (const platform::DriveListEntry& entry : g_diskTable.Drives().drives) {
        if (entry.driveNumber == driveNumber)
            return entry.path;
    }
    return std::string();
}

// True when the path names a block device or a regular file that this
// process may not open at all (permission, or a device held exclusively).
bool ExistsButRefused(const std::string& path, int openErrno)
{
    if (openErrno != EACCES && openErrno != EPERM && openErrno != EBUSY)
        return false;
    struct stat info = {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0)
        return false;
    return S_ISBLK(info.st_mode) || S_ISREG(info.st_mode);
}

bool InListingOrJobMode()
{
    return g_listMode != 0 || g_jobMode != 0;
}

// The full path of `program` on the PATH, empty when it is not there.
std::string FindProgram(const std::string& program)
{
    const char* pathVariable = std::getenv("PATH");
    const std::string path = pathVariable != nullptr ? pathVariable : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string folder = path.substr(start, end - start);
        start = end + 1;
        if (folder.empty() || folder[0] != '/')
            continue;
        const std::string candidate = folder + "/" + program;
        struct stat info = {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

// Switches one block device off through the removal program: true when it
// ended with status 0. The program runs without a shell, its output goes
// nowhere (the console belongs to the engine).
bool PowerOffDevice(const std::string& program, const std::string& device)
{
    std::vector<std::string> words = {program, "power-off", "-b", device};
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A device path the removal program may be given: absolute, and a block
// device.
bool IsRemovableDevicePath(const std::string& path)
{
    struct stat info = {};
    return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &info) == 0 && S_ISBLK(info.st_mode);
}

// The drives of a multi-clone run are switched off: every drive of the
// target list, each with its own line.
void DisconnectTargets()
{
    // Whatever any handle of this process or another wrote reaches the disks
    // before they lose power.
    ::sync();
    const std::string program = FindProgram(kRemovalProgram);
    if (program.empty())
        PrintError(g_mainView, "Required program file %s missing!", kRemovalProgram);
    for (uint8_t drive : g_diskRun.targetDrives) {
        if (drive == kNoDrive)
            continue;
        PrintColor(g_mainView, kAttrNormal, "\nDisconnect drive %u", unsigned(drive - platform::kFirstDriveNumber));
        const std::string device = DrivePath(drive);
        const bool done = !program.empty() && IsRemovableDevicePath(device) && PowerOffDevice(program, device);
        PrintColor(g_mainView, kAttrNormal, " %s. ", done ? "success" : "failed");
    }
}

uint32_t ReadLe32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

void WriteLe32(uint8_t* bytes, uint32_t value)
{
    bytes[0] = uint8_t(value);
    bytes[1] = uint8_t(value >> 8);
    bytes[2] = uint8_t(value >> 16);
    bytes[3] = uint8_t(value >> 24);
}

}  // namespace

// ---- CPhysicalDrive --------------------------------------------------------

CPhysicalDrive::CPhysicalDrive(uint8_t driveNumber)
{
    Open(driveNumber, false);
}

CPhysicalDrive::~CPhysicalDrive()
{
    FinishDrive();
}

bool CPhysicalDrive::Open(uint8_t driveNumber, bool reuse)
{
    uint8_t drive = driveNumber;
    if (reuse) {
        drive = m_openDrive != 0 ? m_openDrive : m_pathDrive;
    } else {
        m_path = DrivePath(driveNumber);
        m_pathDrive = driveNumber;
        m_desiredAccess = kAccessReadWrite;
    }

    if (m_openDrive != 0 || IsOpen()) {
        FinishDrive();
        m_openDrive = 0;
    }
    if (drive < platform::kFirstDriveNumber || drive > kLastDriveNumber)
        return false;

    m_status = 0;
    m_desiredAccess = kAccessReadWrite;
    if (m_drive.Open(m_path, true) == platform::kDriveOk)
        m_status |= kDriveOpenedWrite;
    if (!m_drive.IsOpen() && !reuse) {
        m_desiredAccess = kAccessRead;
        m_drive.Open(m_path, false);
    }
    if (m_drive.IsOpen()) {
        m_status |= kDriveOpenedRead;
    } else {
        m_desiredAccess = kAccessQuery;
        if (ExistsButRefused(m_path, m_drive.LastErrno())) {
            PrintError(g_mainView, MsgToken(kMsgDriveNotAvailable),
                       unsigned(drive - platform::kFirstDriveNumber), unsigned(drive));
            platform::SleepMs(kBusyDrivePauseMs);
        }
        m_status = 0;
        return false;
    }

    m_openDrive = drive;
    m_wrapper.reset();
    if (g_driveIoWrapper)
        m_wrapper = g_driveIoWrapper(drive, m_drive);
    return true;
}

platform::IDriveIo* CPhysicalDrive::Io()
{
    if (!IsOpen())
        return nullptr;
    if (m_wrapper != nullptr)
        return m_wrapper.get();
    return &m_drive;
}

void CPhysicalDrive::RefreshLayout(int mode)
{
    if (!IsOpen())
        return;
    if (g_refreshLayoutHook)
        g_refreshLayoutHook(*this, mode);
    else
        m_drive.RereadPartitionTable();
}

void CPhysicalDrive::CloseWithoutFinish()
{
    m_wrapper.reset();
    m_drive.Close();
    m_status = 0;
    m_openDrive = 0;
}

// The data written reaches the medium. A flush that fails is shown and
// counted: the run must not end as a success.
void CPhysicalDrive::FlushIfWritable()
{
    if (!IsOpen() || (m_status & kDriveOpenedWrite) == 0)
        return;
    platform::IDriveIo* io = Io();
    if (io->Flush() != platform::kDriveOk) {
        const uint32_t code = MapErrnoToWinError(io->LastErrno());
        PrintError(g_mainView, MsgToken(kMsgDriveFlushFailed), unsigned(m_openDrive), code, WinErrorText(code));
        ++g_driveFinishFailures;
    }
    // Flushed once; closing needs no second flush.
    m_status &= ~kDriveOpenedWrite;
}

void CPhysicalDrive::CloseHandle()
{
    FlushIfWritable();
    m_wrapper.reset();
    m_drive.Close();
    m_status = 0;
}

void CPhysicalDrive::FinishDrive()
{
    if (m_openDrive == 0 && !IsOpen())
        return;
    const uint8_t drive = m_openDrive;

    const bool eraseOfSource = (g_diskRun.taskFlags & kTaskErase) != 0 && drive == g_diskRun.sourceDrive;
    const bool writtenTarget = g_diskRun.targetWritten && g_diskRun.layoutChangeState != 0 && IsOpen() &&
                               ((drive != g_diskRun.sourceDrive && drive < kFirstUnservedDrive) || eraseOfSource);

    // The other drives of a multi-clone run that are still open are finished
    // together with this one.
    std::vector<CPhysicalDrive*> clones;
    if (writtenTarget && g_diskRun.multiClone) {
        for (const std::unique_ptr<CPhysicalDrive>& slot : g_targetHandles.drives) {
            if (slot != nullptr && slot.get() != this && slot->IsOpen())
                clones.push_back(slot.get());
        }
    }

    if (writtenTarget) {
        if (InListingOrJobMode())
            PostEngineStatus(std::string(), kDriveFinishStatusText, 0, 0, 0, 0, 0, kFinishStatusProgress, 0, 0);

        // A clone ends with a disk signature of its own, so that the system
        // never sees two disks with the same one.
        if ((g_diskRun.copyMode & kCopyModeMask) == kCopyModeClone && g_engineEnding &&
            (m_status & kDriveOpenedWrite) != 0) {
            platform::SleepMs(kSignaturePauseMs);
            uint8_t sector[platform::kDriveSectorBytes] = {};
            platform::IDriveIo* io = Io();
            if (io->ReadSectors(0, 1, sector) == platform::kDriveOk) {
                WriteLe32(sector + kSignatureOffset, ReadLe32(sector + kSignatureOffset) - 1);
                const bool pending = g_targetConfirmationPending && g_targetConfirmationPending();
                if (!pending && io->WriteSectors(0, 1, sector) != platform::kDriveOk) {
                    const uint32_t code = MapErrnoToWinError(io->LastErrno());
                    PrintError(g_mainView, MsgToken(kMsgSignatureNotWritten), unsigned(drive), code,
                               WinErrorText(code));
                    ++g_driveFinishFailures;
                }
            }
        }
    }

    // Everything written reaches the medium before the kernel reads the new
    // layout.
    FlushIfWritable();
    for (CPhysicalDrive* clone : clones)
        clone->FlushIfWritable();

    if (writtenTarget && g_diskRun.layoutChangeState != kLayoutNoRefresh) {
        RefreshLayout(1);
        for (CPhysicalDrive* clone : clones)
            clone->RefreshLayout(1);
    }
    for (CPhysicalDrive* clone : clones) {
        clone->CloseHandle();
        clone->m_openDrive = 0;
    }
    CloseHandle();

    if (writtenTarget) {
        const uint8_t copyMode = g_diskRun.copyMode & kCopyModeMask;
        if (g_diskRun.preSize != 0 || copyMode == kCopyModeNewLayout || copyMode == kCopyModeClone) {
            if ((g_diskRun.copyMode & kCopyConvertFat) != 0)
                PrintInfo(g_mainView, MsgToken(kMsgFatToNtfsRefused));
            if (g_waitForVolumesHook)
                g_waitForVolumesHook(drive);
        }
        if (g_diskRun.multiClone && g_diskRun.disconnect != 0 && (!clones.empty() || g_targetHandles.Holds(this)))
            DisconnectTargets();
    }
    m_openDrive = 0;
}

// ---- The geometry ----------------------------------------------------------

int GetDriveGeometry(uint8_t driveNumber, DiskTableEntry& entry)
{
    if (driveNumber < platform::kFirstDriveNumber)
        return 1;
    entry.cylinders = 0;
    entry.heads = 0;
    entry.sectorsPerTrack = 0;

    CPhysicalDrive drive(driveNumber);
    if (!drive.IsOpen())
        return 1;
    const platform::CDrive& opened = drive.Drive();
    const uint32_t sectorSize = opened.LogicalSectorSize();
    const uint64_t sectors = opened.SectorCount();
    const platform::DriveGeometry geometry = opened.Geometry();
    // Nothing was written through it: no finishing work.
    drive.CloseWithoutFinish();

    if (sectorSize != platform::kDriveSectorBytes) {
        PrintError(g_mainView, MsgToken(kMsgBadSectorSize), unsigned(driveNumber));
        // Neither listed nor reachable.
        entry.Reset();
        g_diskTable.SetTrueSectors(&entry, 0);
        return 1;
    }

    entry.cylinders = geometry.cylinders16;
    entry.heads = geometry.heads;
    entry.sectorsPerTrack = geometry.sectorsPerTrack;
    entry.accessFlags |= kAccessHandle;
    entry.driveNumber = driveNumber;
    // A disk beyond the 32-bit sector numbers keeps its true size beside the
    // entry; the entry itself shows the largest number, never a wrapped one.
    entry.totalSectors = uint32_t(std::min<uint64_t>(sectors, platform::kMaxServableSectors));
    g_diskTable.SetTrueSectors(&entry, sectors);
    entry.present = 1;
    return 0;
}

// ---- Sector 0 markers --------------------------------------------------------

bool HasTovaMarker(const uint8_t* sector)
{
    static const uint8_t kMarker[4] = {'T', 'o', 'V', 'a'};
    for (size_t offset = 0; offset + sizeof kMarker <= 510; ++offset) {
        if (std::memcmp(sector + offset, kMarker, sizeof kMarker) == 0)
            return true;
    }
    return false;
}

// ---- The multi-clone target table -----------------------------------------

void TargetHandleTable::Clear()
{
    for (std::unique_ptr<CPhysicalDrive>& slot : drives)
        slot.reset();
}

bool TargetHandleTable::Holds(const CPhysicalDrive* drive) const
{
    if (drive == nullptr)
        return false;
    for (const std::unique_ptr<CPhysicalDrive>& slot : drives) {
        if (slot.get() == drive)
            return true;
    }
    return false;
}
