// The current-disk object and its sector path.
#include "engine/disk/hard_disk.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include "engine/disk/disk_settings.h"
#include "engine/disk/marker_sector.h"
#include "engine/disk/write_guard.h"
#include "engine/shell/console_input.h"
#include "engine/shell/console_screen.h"
#include "engine/shell/console_window.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/message_box.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/path_helpers.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/status_block.h"
#include "engine/shell/text_view.h"
#include "platform/desktop_user.h"
#include "platform/win_error.h"

// The hooks may be empty, so the code here tests a hook before calling it. Without them link flags
// collect in g_diskLinkFlags, an image cannot be opened and a link transfer fails.
DiskPathHooks g_diskPathHooks;
uint8_t g_diskLinkFlags = 0;
// Non-zero: a failed block is read again sector by sector. 0 is fill mode: a failed block is
// handed out as zeros without a retry.
uint8_t g_noZeroFill = 1;
// 0 means that the dirty scan is off; otherwise it holds the current value of g_dirtyScanStep.
// AskDirtyScan switches it on and HandleReadError raises it.
uint32_t g_dirtyScanSkip = 0;
uint32_t g_dirtyScanStep = 2;
std::unique_ptr<CHardDisk> g_sourceDisk;
std::unique_ptr<CHardDisk> g_targetDisk;

namespace
{

constexpr size_t kSectorBytes = 512;
// 1024 cylinders x 256 heads x 63 sectors: the largest address of the
// cylinder/head/sector form.
constexpr uint32_t kLargestChsSector = 0xFC0000;
// Bit of the question mode: the job allows the write confirmation.
constexpr uint8_t kQuestionWriteConfirmation = 0x02;
// Access bits of disks that are never confirmed (the image pseudo-disk and
// the partner's disks).
constexpr uint16_t kAccessWithoutConfirmation = 0x70;
constexpr uint32_t kConfirmBoxFlags = 0x50001;
constexpr uint32_t kStatusProgress = 99;
// Yes / No boxes with No as the answer given when nobody can answer: a run
// without a person neither stops at a read error nor skips disk areas.
constexpr uint32_t kAbortBoxFlags = kMbYesNo | 0x30 | 0x100;
constexpr uint32_t kDirtyScanBoxFlags = kMbYesNo | 0x20 | 0x100;
// Compared with m_badSectorCount, which ListBadSector starts at 1, so the comparison during the
// retries holds at the eighth bad sector.
constexpr uint32_t kBadSectorDirtyScanCount = 8;
constexpr uint32_t kBadSectorListLimit = 10000000;
constexpr uint8_t kStatusColumn = 70;
constexpr uint16_t kStatusRow = 5;
constexpr uint8_t kAnswerNoLink = 120;  // 'x'
constexpr uint8_t kTagBackupStamp = 0xFD;
constexpr const char kBadSectorListName[] = "BadSecs.txt";
// The last offset at which "@BD:" can start with its date still inside the sector: 500 + 4 marker
// bytes + 8 date bytes = 512.
constexpr size_t kLastDateMarkerOffset = 500;

const char kDirtyScanCaption[] = "Dirty-Scan aktivieren?";
const char kDirtyScanText[] =
    "Es sind Lesefehler aufgetreten!\nSOLL IN DEN DIRTY SCAN MODUS UMGESCHALTET WERDEN?\nJe nach Fehlerzahl "
    "werden dann Plattenbereiche uebersprungen!Diese Funktion ist ideal f\x81r eine erste Festplattenkopie,\num "
    "m\x94glichst viele Daten zu retten bevor diese Festplatte eventuell 'stirbt'!";

// With a hook installed the bits go there alone and g_diskLinkFlags stays as it is.
void SetDiskLinkFlags(uint8_t bits)
{
    if (g_diskPathHooks.setLinkFlags)
        g_diskPathHooks.setLinkFlags(bits);
    else
        g_diskLinkFlags |= bits;
}

bool InListingOrJobMode()
{
    return g_listMode != 0 || g_jobMode != 0;
}

bool IsPhysicalDrive(uint8_t drive)
{
    return drive >= platform::kFirstDriveNumber &&
           drive < platform::kFirstDriveNumber + platform::kMaxPhysicalDrives;
}

// The Windows code of a failed drive transfer.
uint32_t TransferErrorCode(int result, const platform::IDriveIo& io, bool write)
{
    // The drive's errno is consulted for kDriveIoFailed alone; the other results have a fixed
    // code, and an unknown one becomes a general failure.
    switch (result) {
    case platform::kDriveIoFailed:
        return MapErrnoToWinError(io.LastErrno());
    case platform::kDriveOutOfRange:
        return kWinErrorSectorNotFound;
    case platform::kDriveShortTransfer:
        return write ? kWinErrorWriteFault : kWinErrorReadFault;
    case platform::kDriveReadOnly:
        return kWinErrorWriteProtect;
    default:
        return kWinErrorGenFailure;
    }
}

// The path of a drive of the disk table.
std::string DrivePathOf(uint8_t drive)
{
    // The drive list must be read before it is searched. A number that is not in it gives an empty
    // path, which GuardDrive lets pass because the transfer itself then fails.
    g_diskTable.EnsureDrivesRead();
    for (const platform::DriveListEntry& entry : g_diskTable.Drives().drives) {
        if (entry.driveNumber == drive)
            return entry.path;
    }
    return std::string();
}

// The first occurrence of `marker` in the first `length` bytes, or -1.
long FindMarker(const uint8_t* data, size_t length, const char* marker, size_t last)
{
    const size_t size = std::strlen(marker);
    // `last` bounds where the marker may start and `length` where it may end. For a 4-byte marker
    // in 512 bytes the last start tried is 508, even with `last` at 512.
    for (size_t at = 0; at + size <= length && at <= last; ++at) {
        if (std::memcmp(data + at, marker, size) == 0)
            return long(at);
    }
    return -1;
}

int HexDigit(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- Life ------------------------------------------------------------------

CHardDisk::CHardDisk() : m_runChecksum(0)
{
    // The table pointer has to be set before Reset, which takes the dummy entry from it.
    m_diskTable = &g_diskTable;
    m_diskTable->EnsureScanned();
    m_checksumOn = 1;
    Reset();
}

// The bad-sector list (written without buffering), the image object and the
// drive are closed by their own destructors.
CHardDisk::~CHardDisk() = default;

// Brings the object back to no disk, no image and a pending write confirmation. The open drive,
// the bad-sector list with its count and the count of failed writes are left alone.
void CHardDisk::Reset()
{
    m_readBlocksPlanned = 0;
    m_readBlocksLeft = 0;
    m_writeBlocksPlanned = 0;
    m_writeBlocksLeft = 0;
    m_runLength = 0;
    m_readPosition.Zero();
    m_writePosition.Zero();
    m_errorCounter = 0;
    // Blocks are summed into the object's own checksum until another one is made active.
    m_activeChecksum = &m_runChecksum;
    m_selected = m_diskTable->EntryAt(kDummyEntryIndex);
    // The disk object owns its image: clearing it closes it.
    m_image.reset();
    m_linkRun.reset();
    m_multiTargetMode = 0;
    m_consumeFlag = 0;
    // Any non-zero value means that the next write has to be confirmed; ConfirmWrite sets it to 0
    // after consent.
    m_writeConfirmationPending = 0xFF;
    m_tooLargeShown = false;
}

// The entry may come back null. ReopenSelectedDrive then does nothing, and ReadSectorsChecked
// falls back to the dummy entry.
DiskTableEntry* CHardDisk::SelectDisk(uint8_t driveNumber)
{
    m_selected = m_diskTable->EntryForDrive(driveNumber);
    ReopenSelectedDrive();
    return m_selected;
}

void CHardDisk::ReopenSelectedDrive()
{
    if (m_selected == nullptr || (m_selected->accessFlags & kAccessHandle) == 0)
        return;
    const uint8_t drive = m_selected->driveNumber;
    if (!IsPhysicalDrive(drive))
        return;
    // A drive that is already open under this number is kept. A newly opened one also invalidates
    // the write guard, so that the next write is not judged by findings from before the open.
    if (m_drive.OpenDrive() != drive || !m_drive.IsOpen()) {
        m_drive.Open(drive);
        g_writeGuard.Invalidate();
    }
}

uint8_t CHardDisk::GetImageFlags() const
{
    if (m_image == nullptr)
        return 0;
    // Bit 0 says that an image exists, and the top two bits are the image's own: flag bits 0xC4
    // give 0xC1.
    return uint8_t(1 + (m_image->FlagBits() & 0xC0));
}

// Takes a sector number counted from 1 and returns 0 on success. On failure it returns 1 and
// leaves a cleared address. With 255 heads and 63 sectors per track, sector 64 becomes cylinder 0,
// head 1, sector 1.
int CHardDisk::SectorToChs(Chs& address, uint32_t sector) const
{
    address = Chs();
    if (m_selected == nullptr || sector == 0 || sector > kLargestChsSector)
        return 1;
    const uint32_t heads = m_selected->heads;
    const uint32_t perTrack = m_selected->sectorsPerTrack;
    // An entry without a geometry has no such address.
    if (heads == 0 || perTrack == 0 || heads > 256)
        return 1;
    uint32_t cylinder = sector / (heads * perTrack);
    const uint32_t rest = sector % (heads * perTrack);
    uint32_t head = rest / perTrack;
    uint32_t number = rest % perTrack;
    if (number == 0) {
        // A multiple of the track length is the last sector of the track
        // before.
        number = perTrack;
        // With 255 heads and 63 sectors per track, sector 63 first gives head 1, number 0 and is
        // corrected to head 0, sector 63.
        if (head > 0) {
            head -= 1;
        } else {
            // The cylinder is at least 1 here: head and number are both 0, so the non-zero sector
            // is a multiple of the cylinder size. Sector 16065 becomes cylinder 0, head 254,
            // sector 63.
            cylinder -= 1;
            head = heads - 1;
        }
    }
    address.cylinder = uint16_t(cylinder);
    address.head = uint8_t(head);
    address.sector = uint8_t(number);
    return 0;
}

// ---- Runs --------------------------------------------------------------------

void CHardDisk::BeginTransfer(uint32_t sectors, bool write, uint32_t bufferBytes, uint8_t checksumOn,
                              uint8_t driveNumber)
{
    // In multi-target mode the selected entry stays and `driveNumber` is not used, since the
    // writes go to the target handles.
    if (m_multiTargetMode == 0)
        SelectDisk(driveNumber);
    m_checksumOn = checksumOn;
    // Each run starts its checksum afresh, so beginning a run in the middle of another one loses
    // the sum gathered so far.
    m_runChecksum.Init(kRunChecksumSeed);
    m_runLength = sectors;
    // A partly filled last block counts as a whole one: 1000 sectors with a 65,536-byte buffer are
    // 128 per block and (1000 + 127) / 128 = 8 blocks. The sum is made in 64 bits so that a large
    // sector count cannot wrap.
    const uint32_t perBlock = bufferBytes >> 9;
    // A buffer that cannot hold one sector plans no blocks.
    const uint32_t blocks = perBlock == 0 ? 0 : uint32_t((uint64_t(sectors) + perBlock - 1) / perBlock);
    if (write) {
        m_writeBlocksPlanned = blocks;
        m_writeBlocksLeft = blocks;
    } else {
        m_readBlocksPlanned = blocks;
        m_readBlocksLeft = blocks;
    }
}

// Clears the plan of one direction; the other direction's plan stays. Without a link hook the
// answer is 'x'.
uint8_t CHardDisk::EndTransfer(bool write)
{
    if (write) {
        m_writeBlocksPlanned = 0;
        m_writeBlocksLeft = 0;
    } else {
        m_readBlocksPlanned = 0;
        m_readBlocksLeft = 0;
    }
    if (g_diskPathHooks.linkEndTransfer)
        return g_diskPathHooks.linkEndTransfer(*this, write);
    return kAnswerNoLink;
}

// Tells the place of a block in its run from the blocks still left. A run of three gives 0x20 with
// three left, 0x30 with two and 0x10 with one; a run of a single block gives 0.
uint8_t CHardDisk::TransferFlagsForBlock(bool write) const
{
    const uint32_t planned = write ? m_writeBlocksPlanned : m_readBlocksPlanned;
    const uint32_t left = write ? m_writeBlocksLeft : m_readBlocksLeft;
    // Must come before the test for the last block: in a one-block run both counts are 1, and that
    // block gets no flag.
    if (left == planned)
        return planned >= 2 ? 0x20 : 0;
    if (left == 1 && planned > 1)
        return 0x10;
    if (left < planned && planned > 0)
        return 0x30;
    return 0;
}

// ---- The sector path -----------------------------------------------------------

CHardDisk::SectorPath CHardDisk::PathFor(uint16_t accessFlags)
{
    // The order is the priority: an entry with several access bits takes the first path that
    // matches, the handle before the image, CHS and link.
    if ((accessFlags & kAccessHandle) != 0)
        return SectorPath::kHandle;
    if ((accessFlags & kAccessImageFile) != 0)
        return SectorPath::kImage;
    if ((accessFlags & kAccessChs) != 0)
        return SectorPath::kChs;
    if ((accessFlags & (kAccessParallel | kAccessImageViaLink)) != 0)
        return SectorPath::kLink;
    return SectorPath::kNone;
}

int CHardDisk::RunPath(SectorPath path, int mode, CCount64* sector, uint16_t count, uint8_t* buffer, uint32_t flags)
{
    // Set before the path runs, so that a path which fails without a code of its own does not
    // leave the code of an earlier request.
    m_lastPathError = kWinErrorGenFailure;
    switch (path) {
    case SectorPath::kHandle:
        return TransferViaHandle(mode, sector, count, buffer, flags);
    case SectorPath::kImage:
        if (m_image == nullptr) {
            // The image object is made by the first access, which must be
            // at sector 0.
            if (sector == nullptr || sector->Value() != 0 || !g_diskPathHooks.openImageDisk)
                return 1;
            // The hook learns whether the first access is a write (mode 1). The object it returns
            // belongs to this disk and serves the later requests until Reset.
            m_image = g_diskPathHooks.openImageDisk(*this, mode == 1);
            if (m_image == nullptr)
                return 1;
        }
        // The image gets the length of the buffer as well, which is never given as less than the
        // request needs.
        return m_image->SectorIo(*this, mode, *sector, count, buffer,
                                 std::max(m_pathBufferLength, size_t(count) * kSectorBytes), flags);
    case SectorPath::kChs: {
        // CHS addresses count sectors from 1, block addresses from 0; a copy is raised so that the
        // caller's position stays unchanged.
        CCount64 oneBased(sector->Value() + 1);
        return ChsTransferStub(mode, &oneBased, count, buffer, flags);
    }
    case SectorPath::kLink:
        return TransferViaLink(mode, sector, count, buffer, flags);
    case SectorPath::kNone:
        break;
    }
    return 1;
}

// Returns 0 on success and 1 on failure, with the reason in m_lastPathError when a drive was
// tried. Writes go to the selected drive or, in multi-target mode, to all targets; reads come from
// m_drive in both modes.
int CHardDisk::TransferViaHandle(int mode, CCount64* sector, uint16_t count, uint8_t* buffer, uint32_t flags)
{
    (void)flags;
    const DiskTableEntry& entry = *m_selected;
    if ((entry.accessFlags & kAccessHandle) == 0) {
        PrintError(g_mainView, MsgToken(kMsgDiskNotReachableByHandle));
        return 1;
    }
    const uint8_t drive = entry.driveNumber;
    if (drive < platform::kFirstDriveNumber) {
        PrintError(g_mainView, MsgToken(kMsgInvalidHdHandle));
        return 1;
    }
    // SelectDisk may have run long before, so the drive is checked again here. In multi-target
    // mode m_drive is left as it is.
    if (m_multiTargetMode == 0 && (m_drive.OpenDrive() != drive || !m_drive.IsOpen())) {
        m_drive.Open(drive);
        g_writeGuard.Invalidate();
    }
    const uint64_t lba = sector->Value();
    const size_t bytes = size_t(count) * kSectorBytes;

    if (mode == 1) {
        // One write to one drive; the error code is kept for the messages.
        const auto writeTo = [&](platform::IDriveIo* io) {
            if (io == nullptr) {
                m_lastPathError = kWinErrorInvalidHandle;
                return 1;
            }
            const int result = io->WriteSectors(lba, count, buffer);
            if (result != platform::kDriveOk) {
                m_lastPathError = TransferErrorCode(result, *io, true);
                return 1;
            }
            return 0;
        };
        if (m_multiTargetMode != 0) {
            // The list of targets ends at its first empty slot. The first failing target ends the
            // request: those before it already hold the new sectors, those after it do not.
            for (const std::unique_ptr<CPhysicalDrive>& target : g_targetHandles.drives) {
                if (target == nullptr)
                    break;
                if (writeTo(target->Io()) != 0)
                    return 1;
            }
            return 0;
        }
        return writeTo(m_drive.Io());
    }

    platform::IDriveIo* io = m_drive.Io();
    if (io == nullptr) {
        m_lastPathError = kWinErrorInvalidHandle;
        return 1;
    }
    // In fill mode the buffer is cleared before the read, so that a transfer which stops early
    // leaves zeros and no data from an earlier block.
    if (g_noZeroFill == 0)
        std::memset(buffer, 0, bytes);
    const int result = io->ReadSectors(lba, count, buffer);
    if (result != platform::kDriveOk) {
        m_lastPathError = TransferErrorCode(result, *io, false);
        return 1;
    }
    return 0;
}

int CHardDisk::ChsTransferStub(int mode, CCount64* sector, uint16_t count, uint8_t* buffer, uint32_t flags)
{
    (void)mode;
    (void)count;
    (void)buffer;
    (void)flags;
    // The address is worked out as the old path did; no disk is reached this
    // way in this engine.
    Chs address;
    // The result is not used; returning 1 sends the request into the error handling of
    // ReadSectorsChecked.
    SectorToChs(address, sector->Low());
    return 1;
}

int CHardDisk::TransferViaLink(int mode, CCount64* sector, uint16_t count, uint8_t* buffer, uint32_t flags)
{
    if (g_diskPathHooks.linkSectorIo)
        return g_diskPathHooks.linkSectorIo(*this, mode, *sector, count, buffer, flags);
    PrintError(g_mainView, MsgToken(kMsgLinkNotAvailable), unsigned(m_selected->driveNumber));
    return 1;
}

// kSectorsDone means that the guard has no objection. Any other verdict prints its reason and
// blocks the write, including the one where the check could not be made.
int CHardDisk::GuardDrive(uint8_t driveNumber, const std::string& path)
{
    if (path.empty())
        return kSectorsDone;  // no drive there: the path itself fails
    const WriteGuardFinding finding = g_writeGuard.Check(path);
    switch (finding.verdict) {
    case WriteGuardVerdict::kClear:
        return kSectorsDone;
    case WriteGuardVerdict::kMounted:
        PrintError(g_mainView, MsgToken(kMsgWriteUnderMountedVolume), unsigned(driveNumber), finding.device,
                   finding.detail);
        break;
    case WriteGuardVerdict::kSwap:
        PrintError(g_mainView, MsgToken(kMsgWriteUnderSwap), unsigned(driveNumber), finding.device);
        break;
    case WriteGuardVerdict::kHeld:
        PrintError(g_mainView, MsgToken(kMsgWriteUnderHeldDevice), unsigned(driveNumber), finding.device,
                   finding.detail);
        break;
    case WriteGuardVerdict::kUnchecked:
        PrintError(g_mainView, MsgToken(kMsgWriteGuardUnchecked), unsigned(driveNumber), finding.detail);
        break;
    }
    return kSectorsFailed;
}

// Decides without asking anyone whether a write may go ahead: the disk must be servable in its
// full size and the write guard must find it clear. kSectorsDone permits the write.
int CHardDisk::RefuseWrite(const DiskTableEntry& entry)
{
    if (m_multiTargetMode != 0) {
        // All targets are checked before any is written, so that one forbidden target stops the
        // block for the whole set.
        for (const std::unique_ptr<CPhysicalDrive>& target : g_targetHandles.drives) {
            if (target == nullptr)
                break;
            const uint8_t drive = target->OpenDrive();
            // The index counts from 1, with 0 for a drive that is not in the table; such a drive
            // skips the size check but not the guard.
            const unsigned index = m_diskTable->IndexOf(drive);
            if (index != 0 && !m_diskTable->IsServable(m_diskTable->EntryAt(index - 1))) {
                if (!m_tooLargeShown)
                    PrintError(g_mainView, MsgToken(kMsgDiskTooLarge), unsigned(drive),
                               m_diskTable->TrueSectors(m_diskTable->EntryAt(index - 1)));
                m_tooLargeShown = true;
                return kSectorsFailed;
            }
            if (GuardDrive(drive, target->Path()) != kSectorsDone)
                return kSectorsFailed;
        }
        return kSectorsDone;
    }
    if (!m_diskTable->IsServable(&entry)) {
        // The message appears once until Reset, while the refusal holds for each further write.
        if (!m_tooLargeShown)
            PrintError(g_mainView, MsgToken(kMsgDiskTooLarge), unsigned(entry.driveNumber),
                       m_diskTable->TrueSectors(&entry));
        m_tooLargeShown = true;
        return kSectorsFailed;
    }
    const uint8_t drive = entry.driveNumber;
    // The path of the drive that is really open comes first, because that is where the write goes;
    // the disk table is asked when this drive is not open.
    const std::string path = m_drive.IsOpen() && m_drive.OpenDrive() == drive ? m_drive.Path() : DrivePathOf(drive);
    return GuardDrive(drive, path);
}

// Asks once per Reset: after consent the later writes pass without a box. `asked` becomes true
// only when a box was shown, and the caller then repeats its checks.
int CHardDisk::ConfirmWrite(const DiskTableEntry& entry, uint32_t sector, bool& asked)
{
    asked = false;
    if (m_writeConfirmationPending == 0 || (entry.accessFlags & kAccessWithoutConfirmation) != 0)
        return kSectorsDone;
    // A job that asks no questions has confirmed its writes; so has a run
    // without long-file-name support (-NoLfn), which shows no box.
    if ((g_questionMode & kQuestionWriteConfirmation) == 0 || g_longFileNames == 0) {
        m_writeConfirmationPending = 0;
        return kSectorsDone;
    }
    const uint8_t drive = entry.driveNumber;
    CMsgString text;
    // Shifting the sector count right by 21 gives GiB, as 2^21 sectors of 512 bytes are 2^30
    // bytes: 1,953,525,168 sectors are shown as 931.
    text.Format(MsgToken(kMsgProceedWriting), unsigned(drive & 0x0F), unsigned(entry.totalSectors >> 21),
                unsigned(drive), sector);
    // In listing or job mode the engine status says that a dialog is waiting; the second status
    // after the box clears that text again.
    if (InListingOrJobMode())
        PostEngineStatus(std::string(), GetMessageTextByNumber(kMsgRespondToProceedDialog), 0, 0, 0, 0, 0,
                         kStatusProgress, 0, 0);
    asked = true;
    const int answer = ShowMessageBox(text.Str(), GetMessageTextByNumber(kMsgUrgentWarning), kConfirmBoxFlags);
    if (InListingOrJobMode())
        PostEngineStatus(std::string(), std::string(), 0, 0, 0, 0, 0, 0, 0, 0);
    if (answer == kIdOk) {
        m_writeConfirmationPending = 0;
        return kSectorsDone;
    }
    // Refused: the confirmation stays pending, so the next write asks again.
    SetDiskLinkFlags(kLinkFlagAbort);
    return kSectorsRefused;
}

void CHardDisk::ListBadSector(uint64_t sector)
{
    // A count of 0 means that no list was begun. It becomes 1 even when the file cannot be
    // created, so the attempt and its error message come once.
    if (m_badSectorCount == 0) {
        const std::string path = g_programFolder + kBadSectorListName;
        // An older list is emptied, and a symbolic link at this path makes the open fail instead
        // of being followed.
        m_badSectorList = platform::CFileDescriptor(
            ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (m_badSectorList.IsOpen()) {
            platform::HandToDesktopUser(m_badSectorList.Get());
        } else {
            const uint32_t code = MapErrnoToWinError(errno);
            PrintError(g_mainView, MsgToken(kMsgBadSectorListNotCreated), path, code, WinErrorText(code));
        }
        m_badSectorCount = 1;
    }
    if (m_badSectorCount < kBadSectorListLimit && m_badSectorList.IsOpen()) {
        char line[16];
        // The line holds the low 32 bits of the sector as eight hex digits: sector 4660 becomes
        // 00001234. With CR, LF and the final zero it takes 11 of the 16 bytes.
        const int length = std::snprintf(line, sizeof line, "%8.8lX\r\n", static_cast<unsigned long>(uint32_t(sector)));
        size_t done = 0;
        // A write may take just part of the line, so the loop goes on from there. An interrupted
        // write is repeated; another error drops the rest of the line without stopping the copy.
        while (length > 0 && done < size_t(length)) {
            const ssize_t written = ::write(m_badSectorList.Get(), line + done, size_t(length) - done);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;
            done += size_t(written);
        }
    }
}

// Gives the caller a completely filled buffer after a failed read, so that the run can go on:
// readable sectors with their data, unreadable ones as 0x01 bytes and skipped ones as zeros.
void CHardDisk::HandleReadError(DiskTableEntry& entry, SectorPath path, const CCount64& first, uint16_t count,
                                uint8_t* buffer, uint32_t flags)
{
    const size_t bytes = size_t(count) * kSectorBytes;
    // The counter stops at 0xFFFF. At 0 ReadSectorsChecked would ask its abort question again.
    if (m_errorCounter != 0xFFFF)
        ++m_errorCounter;
    CMsgString status;
    // The letter shows the mode, S for single retries and F for fill mode, followed by the first
    // sector of the failed block in hex.
    status.Format("%c %lx", g_noZeroFill != 0 ? 'S' : 'F', first.Low());
    g_statusView.WriteViewText(kStatusColumn, kStatusRow, uint8_t(g_statusView.m_defaultAttribute), status.Str());

    // Seven listed sectors leave m_badSectorCount at 8, so the next failed block asks here before
    // any retry. A Yes turns fill mode on, and this same block is then cleared below.
    if (g_dirtyScanSkip != 0) {
        // The step doubles when the errors reach it. From step 2 and counter 1, one more error
        // gives step 4 and counter 1, and three further errors give step 8.
        if (m_errorCounter == g_dirtyScanStep) {
            g_dirtyScanStep *= 2;
            m_errorCounter = 1;
        }
        g_dirtyScanSkip = g_dirtyScanStep;
    } else if (m_badSectorCount == kBadSectorDirtyScanCount && !m_dirtyScanAsked) {
        m_dirtyScanAsked = true;
        // The steps count from here, as after the question during the
        // retries; a counter left at 8 would never meet the step again.
        if (AskDirtyScan())
            m_errorCounter = 1;
    }

    if (g_noZeroFill == 0) {
        // Fill mode: the request counts as read, with nothing in it.
        ToggleZeroFillOnKey();
        // ReadSectorsChecked refuses a stopped disk, so the flag is cleared to let the following
        // blocks be read.
        entry.stopped = 0;
        std::memset(buffer, 0, bytes);
        return;
    }

    // Every sector alone; one that still fails is listed and marked.
    uint16_t i = 0;
    for (; i < count; ++i) {
        uint8_t* one = buffer + size_t(i) * kSectorBytes;
        std::memset(one, 0, kSectorBytes);
        CCount64 sector(first.Value() + i);
        m_lastTag = kTagSilent;
        // The path is given the length of one sector, since `one` points into the middle of the
        // block's buffer.
        m_pathBufferLength = kSectorBytes;
        const int result = RunPath(path, 0, &sector, 1, one, flags);
        entry.stopped = 0;
        if (result != 0) {
            // The 0x01 bytes tell an unreadable sector apart from the zeros of fill mode.
            std::memset(one, 0x01, kSectorBytes);
            ListBadSector(first.Value() + i);
            if (g_dirtyScanSkip == 0 && m_badSectorCount == kBadSectorDirtyScanCount && !m_dirtyScanAsked) {
                m_dirtyScanAsked = true;
                if (AskDirtyScan()) {
                    m_errorCounter = 1;
                    // Leaving the loop passes over the usual increment, so the sector is counted
                    // here.
                    ++m_badSectorCount;
                    // Keeps the 0x01 mark of this sector: if it was number 5 of 128, just sectors
                    // 6 to 127 are cleared after the loop.
                    ++i;
                    break;
                }
            }
            ++m_badSectorCount;
        }
        // True when the key has just turned fill mode on. The sector at `i` is finished, so it is
        // stepped over before the rest is cleared.
        if (ToggleZeroFillOnKey()) {
            ++i;
            break;
        }
    }
    // Sectors left out when fill mode came on are cleared as fill mode
    // clears them: nothing of an earlier request stays in the buffer.
    if (i < count)
        std::memset(buffer + size_t(i) * kSectorBytes, 0, size_t(count - i) * kSectorBytes);
}

// The one way in for reads and writes: it checks the request, asks for consent to a write, runs
// the path chosen by the access flags and handles errors. After a read error kSectorsDone may
// stand for filled sectors, and after a write error for a write that was counted in
// m_failedWrites.
int CHardDisk::ReadSectorsChecked(uint8_t tag, bool write, CCount64* sector, uint16_t count, const BlockRefEx& buffer,
                                  uint32_t flags)
{
    m_lastTag = tag;
    if (count == 0)
        return kSectorsDone;
    if (count > kMaxSectorsPerRequest)
        return kSectorsFailed;
    // Bytes in size_t: 128 sectors are 65,536 bytes, more than a 16-bit
    // buffer length can say, so a length is checked only where it can.
    const size_t bytes = size_t(count) * kSectorBytes;
    if (buffer.data == nullptr || (buffer.length != 0 && bytes <= 0xFFFF && buffer.length < bytes))
        return kSectorsFailed;
    uint8_t* data = buffer.data;
    if (m_selected == nullptr)
        m_selected = m_diskTable->EntryAt(kDummyEntryIndex);
    DiskTableEntry& entry = *m_selected;
    const SectorPath path = PathFor(entry.accessFlags);
    // Without a sector from the caller the object's own position for that direction is used.
    CCount64* position = sector != nullptr ? sector : (write ? &m_writePosition : &m_readPosition);

    if (write) {
        // A scan-only run reports writes as done without touching the disk; the image pseudo-disk
        // is still written.
        if (g_diskRun.scanOnly && entry.driveNumber != kImageDrive)
            return kSectorsDone;
        // A write that must not happen is refused before anyone is asked.
        if (path == SectorPath::kHandle && RefuseWrite(entry) != kSectorsDone)
            return kSectorsFailed;
        bool asked = false;
        const int confirmed = ConfirmWrite(entry, position->Low(), asked);
        if (confirmed != kSectorsDone)
            return confirmed;
        // The state may have changed while the box was open.
        if (asked && path == SectorPath::kHandle && RefuseWrite(entry) != kSectorsDone)
            return kSectorsFailed;
    }
    if (entry.stopped != 0)
        return kSectorsFailed;

    // Copied because the path gets a pointer to the position. The retries, the messages and the
    // run-end test need the sector where the request began.
    const CCount64 first = *position;
    m_pathBufferLength = std::max(size_t(buffer.length), bytes);
    int result = RunPath(path, write ? 1 : 0, position, count, data, flags);
    if (result != 0) {
        CMsgString errorText;
        errorText.Format(MsgToken(kMsgDiskAccessError), unsigned(entry.driveNumber), unsigned(entry.accessFlags),
                         first.Low(), AccessTypeName(entry.accessFlags),
                         GetMessageTextByNumber(write ? kMsgAccessWrite : kMsgAccessRead));
        // The image set cannot go on after a failed write, and a read it
        // failed is damage to the set: retrying sector by sector would hand
        // out filled sectors as the disk's.
        if (path == SectorPath::kImage) {
            if (!write)
                PrintError(g_mainView, "%s\n", errorText.Str());
            entry.stopped = 1;
            SetDiskLinkFlags(kLinkFlagAbort);
            return kSectorsFailed;
        }
        // Read errors raise the counter in HandleReadError, so for reads the question comes at the
        // first error alone. Failed writes do not raise it, so while it is 0 each one asks.
        if (tag != kTagSilent && m_errorCounter == 0) {
            if (ShowMessageBox(GetMessageTextByNumber(kMsgAccessErrorAbort), errorText.Str(), kAbortBoxFlags) ==
                kIdYes) {
                // The stop lasts beyond this request: later requests to this entry fail before
                // they reach a path.
                entry.stopped = 1;
                SetDiskLinkFlags(kLinkFlagAbort);
                return kSectorsFailed;
            }
        }
        if (write) {
            // The write is counted as done so that the run goes on, but it
            // is never lost: it is shown every time and counted, and the run
            // ends with an error.
            ++m_failedWrites;
            PrintError(g_mainView, "%s\n", errorText.Str());
            PrintError(g_mainView, MsgToken(kMsgWriteFailedCounted), unsigned(count), m_lastPathError,
                       WinErrorText(m_lastPathError));
            // Returning here also keeps the block out of the run checksum.
            return kSectorsDone;
        }
        HandleReadError(entry, path, first, count, data, flags);
        // From here the filled buffer counts as read data and enters the run checksum as the
        // caller receives it.
        result = 0;
    }

    // The run checksum covers every block the caller gets as read or
    // writes, except over the link (the link keeps its own) and the request
    // that closes a run.
    if (m_checksumOn != 0 && path != SectorPath::kLink && first.High() != kRunEndMarker) {
        CCrc32* checksum = m_activeChecksum != nullptr ? m_activeChecksum : &m_runChecksum;
        checksum->Update(data, bytes);
    }
    return result;
}

// ---- The backup stamp ------------------------------------------------------------

uint32_t CHardDisk::ReadBackupStamp(uint8_t driveNumber, std::string& dateText)
{
    dateText.clear();
    uint8_t sector[kSectorBytes] = {};
    // Selects the drive and starts a one-sector run, which resets the read plan and the run
    // checksum; it must not be called while another run is under way.
    BeginTransfer(1, false, uint16_t(kSectorBytes), 1, driveNumber);
    CCount64 zero;
    const BlockRefEx ref(uint16_t(kSectorBytes), sector, nullptr);
    if (ReadSectorsChecked(kTagBackupStamp, false, &zero, 1, ref, 0) != kSectorsDone)
        return 0;

    uint8_t marker[kSectorBytes] = {};
    // A marker sector is built for comparison, and only its first kMarkerCompareBytes have to
    // match, so the variable fields behind them do not matter.
    BuildMarkerSector(marker, uint16_t(kSectorBytes), std::string());
    if (std::memcmp(sector, marker, kMarkerCompareBytes) != 0)
        return 0;

    // "@TS:00000000.<hex>@"
    const long stamp = FindMarker(sector, kSectorBytes, "@TS:", kSectorBytes);
    if (stamp < 0)
        return 0;
    static const char kHighHalf[] = "00000000.";
    size_t at = size_t(stamp) + 4;
    // The upper half of the stamp must be eight zeros, as the result has 32 bits; anything else
    // counts as no stamp.
    if (at + sizeof kHighHalf - 1 > kSectorBytes || std::memcmp(sector + at, kHighHalf, sizeof kHighHalf - 1) != 0)
        return 0;
    at += sizeof kHighHalf - 1;
    uint32_t value = 0;
    size_t digits = 0;
    // Eight digits fill the 32 bits. For "0001A2B3@" the value is 0x0001A2B3; a ninth digit stands
    // where '@' is required and makes the stamp invalid.
    while (at < kSectorBytes && HexDigit(sector[at]) >= 0 && digits < 8) {
        value = value << 4 | uint32_t(HexDigit(sector[at]));
        ++at;
        ++digits;
    }
    if (digits == 0 || at >= kSectorBytes || sector[at] != '@')
        return 0;
    // For other tasks the stamp is given as 0, but the date is still filled in, so a result of 0
    // does not mean that no marker was found.
    if ((g_diskRun.taskFlags & (kTaskCompare | kTaskBackup | kTaskRevBackup)) == 0)
        value = 0;

    // The eight date characters must lie inside the sector.
    const long date = FindMarker(sector, kSectorBytes, "@BD:", kLastDateMarkerOffset);
    // A stamp without a date is not accepted: the result is 0 and the text stays empty.
    if (date < 0)
        return 0;
    for (size_t k = 0; k < 8; ++k) {
        const uint8_t c = sector[size_t(date) + 4 + k];
        // Control characters become '?', so that they cannot disturb the display.
        dateText += c < 0x20 ? '?' : char(c);
    }
    return value;
}

// ---- Settings and questions ------------------------------------------------------

bool AskDirtyScan()
{
    // False means that nothing changed: the scan is already on or the answer was not Yes.
    if (g_dirtyScanSkip != 0)
        return false;
    if (ShowMessageBox(kDirtyScanText, kDirtyScanCaption, kDirtyScanBoxFlags) != kIdYes)
        return false;
    // A Yes also turns fill mode on, so failed blocks are no longer retried sector by sector.
    g_noZeroFill = 0;
    g_dirtyScanSkip = g_dirtyScanStep;
    return true;
}

// Switches between single retries and fill mode when F is waiting. True is returned just for the
// change into fill mode, which tells HandleReadError to end its retries.
bool ToggleZeroFillOnKey()
{
    if (g_consoleInput.Poll() == 0)
        return false;
    const uint8_t character = uint8_t(g_consoleInput.GetKeyCode() & 0xFF);
    if (character != 'F' && character != 'f')
        return false;
    // The key is taken here only after it proved to be F; another key is not fetched.
    g_consoleInput.GetKey();
    const bool wasOn = g_noZeroFill != 0;
    g_noZeroFill = wasOn ? 0 : 1;
    return wasOn;
}

// Creates whichever of the two disk objects is missing, so a repeated call keeps existing ones.
// The engine cannot work without them, so a lack of memory ends the program.
void AllocDriveObjects()
{
    try {
        if (g_sourceDisk == nullptr)
            g_sourceDisk = std::make_unique<CHardDisk>();
        if (g_targetDisk == nullptr)
            g_targetDisk = std::make_unique<CHardDisk>();
    } catch (const std::bad_alloc&) {
        ExitProgram(kExitNoDiskObjects, GetMessageTextByNumber(kMsgDiskObjectsError));
    }
}
