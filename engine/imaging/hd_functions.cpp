#include "engine/imaging/hd_functions.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <vector>

#include "engine/disk/disk_list.h"
#include "engine/disk/disk_listing.h"
#include "engine/disk/disk_settings.h"
#include "engine/disk/disk_table.h"
#include "engine/disk/drive_letters.h"
#include "engine/disk/hard_disk.h"
#include "engine/disk/marker_sector.h"
#include "engine/disk/partition_chain.h"
#include "engine/disk/partition_table.h"
#include "engine/disk/physical_drive.h"
#include "engine/disk/volume_bitmap.h"
#include "engine/disk/volume_locks.h"
#include "engine/imaging/copy_loop.h"
#include "engine/imaging/copy_progress.h"
#include "engine/imaging/image_disk.h"
#include "engine/imaging/job_file.h"
#include "engine/imaging/job_summary.h"
#include "engine/imaging/partition_copy.h"
#include "engine/imaging/partition_planner.h"
#include "engine/imaging/partition_resize.h"
#include "engine/shell/console_input.h"
#include "engine/shell/console_window.h"
#include "engine/shell/list_box.h"
#include "engine/shell/list_box_switches.h"
#include "engine/shell/marked_string_array.h"
#include "engine/shell/message_box.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/run_pass.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/text_view.h"
#include "engine/shell/timing.h"
#include "platform/clock.h"
#include "platform/console.h"

uint8_t g_selectionStage = 0;
SavedPartitionRecord g_runPartition{};
uint8_t g_diskManagementOffer = 0;
std::string g_ownerName;

namespace
{

constexpr uint8_t kPlaceholderDrive = 0x8F;
constexpr uint8_t kLinkDrive = 0x90;
constexpr uint8_t kLinkFlagStop = 0x10;
constexpr uint32_t kTaskLinkBits = 0x0E00;
constexpr uint32_t kDefaultSplitRequest = 0x7FFF0000;
constexpr uint32_t kReopenSplitRequest = 0x70000000;
constexpr uint8_t kImageCallerRun = 0x21;
constexpr uint8_t kImageCallerReopen = 0x37;
// Tags of the run's own sector transfers.
constexpr uint8_t kTagSourceSector0 = 0x0B;
constexpr uint8_t kTagStampSector = 0x0C;
constexpr uint8_t kTagSourceCopy = 0x0D;
constexpr uint8_t kTagTargetTable = 0x09;
constexpr uint8_t kTagSourceMbr = 0x04;
constexpr size_t kPartitionArea = 0x1BE;
constexpr size_t kPartitionAreaBytes = 64;
// A buffer for single sectors that also takes a whole packed block of an
// image set and the room the stream keeps behind it.
constexpr size_t kSectorBufferBytes = 32768 + 2 * BlockRef::kReservedBytes;
// Sectors of one request of the sweep over an image set (one packed block).
constexpr uint64_t kImageSweepSectors = 64;

bool QuestionsAllowed() { return (g_questionMode & 0x01) != 0; }

// The simulation byte 1: sizes only, no disk is written. (2 is a transfer
// through the virtual sector-file link, which writes for real.)
bool Simulating() { return g_simulation == 1; }

bool HasTask(uint32_t bits) { return (g_hdTaskFlags & bits) != 0; }

// The first line of the last three-line group of `lines` that holds `text`
// (0-based), or -1.
int FindGroup(const CMarkedStringArray& lines, const std::string& text)
{
    int found = -1;
    for (size_t i = 0; i < lines.GetSize(); ++i)
        if (lines.GetAt(i).find(text) != std::string::npos)
            found = static_cast<int>(i / 3 * 3);
    return found;
}

// The drive code of the group that begins at `line`: the "#xx" of its
// first line.
uint8_t DriveOfGroup(const CMarkedStringArray& lines, size_t line)
{
    if (line >= lines.GetSize())
        return kNoDrive;
    const std::string& text = lines.GetAt(line);
    const size_t hash = text.find('#');
    if (hash == std::string::npos)
        return kNoDrive;
    unsigned code = 0;
    if (std::sscanf(text.c_str() + hash + 1, "%2x", &code) != 1)
        return kNoDrive;
    return static_cast<uint8_t>(code);
}

std::string DriveKey(uint8_t drive)
{
    char key[8];
    std::snprintf(key, sizeof key, "#%X", unsigned(drive));
    return key;
}

// The sectors of a drive the run may work on (the image pseudo-disk: what
// its set holds).
uint64_t DriveSectors(uint8_t drive)
{
    DiskTableEntry* entry = g_diskTable.EntryForDrive(drive);
    if (entry == nullptr)
        return 0;
    const uint64_t truth = g_diskTable.TrueSectors(entry);
    return truth != 0 ? truth : entry->totalSectors;
}

// Replaces the job's placeholder drive 0x8F: no disk gives "none", one disk
// that disk, several the first (or the second when the image name begins
// with "C:").
void ResolveDriveCode(uint8_t& code)
{
    if (code != kPlaceholderDrive)
        return;
    std::vector<uint8_t> present;
    for (unsigned index = 0; index < kDiskTableUsed; ++index)
    {
        const DiskTableEntry* entry = g_diskTable.EntryAt(index + 1);
        if (entry != nullptr && entry->present != 0 && entry->driveNumber >= 0x80 && entry->driveNumber < 0x90)
            present.push_back(entry->driveNumber);
    }
    if (present.empty())
        code = kNoDrive;
    else if (present.size() == 1)
        code = present[0];
    else
    {
        const bool onC = g_imageFileName.size() >= 2 && (g_imageFileName[0] == 'C' || g_imageFileName[0] == 'c') &&
                         g_imageFileName[1] == ':';
        code = present[onC ? 1 : 0];
    }
}

// The partition tables of `drive` (the MBR and the extended chain) as the
// sector path reads them; what was read before damage is kept.
CPartitionChain ReadPartitionChain(CHardDisk& disk, uint8_t drive)
{
    disk.SelectDisk(drive);
    std::vector<uint8_t> buffer(512 + BlockRef::kReservedBytes);
    const PartitionSectorReader reader = [&](uint32_t lba, uint8_t* sector512) {
        CCount64 position(lba);
        const BlockRefEx block(static_cast<uint16_t>(buffer.size()), buffer.data(), nullptr);
        if (disk.ReadSectorsChecked(kTagSilent, false, &position, 1, block, 0) != kSectorsDone)
            return 1;
        std::memcpy(sector512, buffer.data(), 512);
        return 0;
    };
    CPartitionChain chain;
    (void)chain.Read(reader, DriveSectors(drive));
    return chain;
}

// The partition tables of an image set, whose stream gives its blocks whole
// and in order from the start (a read at sector 0 rewinds it): the blocks are
// read as the copy reads them, 64 sectors a request. A sweep can read far
// into a large set, so it looks at the abort key every 32 blocks, as the copy
// does; `aborted` says whether the user stopped it.
int ReadImageChain(CHardDisk& disk, uint64_t totalSectors, CPartitionChain& chain, bool& aborted)
{
    disk.SelectDisk(kImageDrive);
    std::vector<uint8_t> buffer(kSectorBufferBytes);
    uint64_t next = 0;
    uint32_t blocks = 0;
    aborted = false;
    const OrderedBlockReader reader = [&](bool restart, uint64_t& first, std::vector<uint8_t>& data) {
        data.clear();
        if ((++blocks & kPollMaskSlow) == 0 && CheckUserAbort())
        {
            aborted = true;
            return 1;
        }
        if (restart)
            next = 0;
        if (next >= totalSectors)
            return 0;
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kImageSweepSectors, totalSectors - next));
        CCount64 position(next);
        const BlockRefEx block(static_cast<uint16_t>(buffer.size()), buffer.data(), nullptr);
        if (disk.ReadSectorsChecked(kTagSourceMbr, false, &position, static_cast<uint16_t>(count), block, 0) !=
            kSectorsDone)
            return 1;
        // The end of the image, or a block that belongs further on (a hole).
        if (position.High() == kEndOfImageHigh || position.Value() >= totalSectors)
            return 0;
        first = position.Value();
        const uint64_t sectors = std::min<uint64_t>(count, totalSectors - first);
        data.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(sectors * 512));
        next = first + sectors;
        return 0;
    };
    return ReadChainFromOrderedBlocks(reader, totalSectors, chain, nullptr);
}

CImageDisk* ImageOf(CHardDisk* disk)
{
    return disk != nullptr ? dynamic_cast<CImageDisk*>(disk->Image()) : nullptr;
}

uint32_t SplitSetting() { return g_imageVolumeSize != 0 ? g_imageVolumeSize : kDefaultSplitRequest; }

// One sector of `drive` through the sector path (an image set's sector comes
// out of a whole packed block, hence the wide buffer).
bool ReadOneSector(CHardDisk& disk, uint8_t drive, uint64_t lba, uint8_t* sector512, uint8_t tag)
{
    std::vector<uint8_t> buffer(kSectorBufferBytes);
    const BlockRefEx block(static_cast<uint16_t>(buffer.size()), buffer.data(), nullptr);
    CCount64 position(lba);
    disk.SelectDisk(drive);
    if (disk.ReadSectorsChecked(tag, false, &position, 1, block, 0) != kSectorsDone)
        return false;
    std::memcpy(sector512, buffer.data(), 512);
    return true;
}

bool WriteOneSector(CHardDisk& disk, uint8_t drive, uint64_t lba, const uint8_t* sector512, uint8_t tag)
{
    std::vector<uint8_t> buffer(kSectorBufferBytes);
    std::memcpy(buffer.data(), sector512, 512);
    const BlockRefEx block(static_cast<uint16_t>(buffer.size()), buffer.data(), nullptr);
    CCount64 position(lba);
    disk.SelectDisk(drive);
    return disk.ReadSectorsChecked(tag, true, &position, 1, block, 0) == kSectorsDone;
}

// The free space of the folder an image set goes into, in bytes the caller
// may use; 0 when it cannot be asked.
uint64_t ImageFolderFreeBytes(const std::string& imageName)
{
    std::string folder = imageName;
    const size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : folder.substr(0, slash);
    // The set's folder may not exist yet: the nearest one that does counts.
    struct statvfs info {};
    while (::statvfs(folder.c_str(), &info) != 0)
    {
        const size_t up = folder.find_last_of('/');
        if (up == std::string::npos || folder == "/")
            return 0;
        folder = up == 0 ? std::string("/") : folder.substr(0, up);
    }
    return uint64_t(info.f_bavail) * uint64_t(info.f_frsize);
}

bool IsDiskDrive(uint8_t drive) { return drive != kImageDrive && drive < kLinkDrive; }

// The source-bigger box: the warning in a console box with the key set of
// message 595 (N or C, German N or F) and a countdown that runs only in
// unattended runs. Only the continue button (2) goes on; Esc, Enter and the
// countdown choose N, and so does an answer nobody gives.
constexpr uint8_t kSourceBiggerCountdown = 120;
constexpr uint8_t kSourceBiggerContinue = 2;

bool AskSourceBiggerGoOn(const std::string& text)
{
    CMsgString answer;
    const std::string keys = CMsgString(MsgToken(kMsgSourceBiggerKeys)).Str();
    return ConsoleMessageBox(answer, CMsgString::Raw(text), keys, kSourceBiggerCountdown, &g_pausedMs) ==
           kSourceBiggerContinue;
}

// The MBR boot-code decision of a target that has not been made yet.
constexpr uint8_t kBootCodeUndecided = 0xFF;

void NotBuilt(const char* function, CMsgString& resultText)
{
    CMsgString text;
    text.Format(MsgToken(kMsgDiskFunctionNotBuilt), std::string(function));
    PrintError(g_mainView, "%s", text.Str());
    resultText = CMsgString::Raw(text.Str());
}

// The locks name each volume by the letter the drive map gives its device.
class CMappedLockBackend : public CLinuxVolumeLockBackend
{
public:
    char LetterOf(const std::string& device) override
    {
        struct stat status {};
        if (::stat(device.c_str(), &status) != 0 || !S_ISBLK(status.st_mode))
            return 0;
        const platform::DriveMapEntry* entry = g_driveMap.FindDevice(static_cast<uint64_t>(status.st_rdev));
        return entry != nullptr ? entry->letter : 0;
    }
};

// One run's locals.
class CRun
{
public:
    CRun(const std::string& title, CMsgString& resultText) : m_title(title), m_resultText(resultText) {}
    uint8_t Execute();

private:
    uint8_t Prepare(bool& done);
    uint8_t Choose(bool& done);
    uint8_t ChooseStage(uint8_t stage, uint8_t& code, bool& done);
    uint8_t OpenImageTarget(bool& done);
    uint8_t OpenImageSource(bool& done);
    uint8_t SelectSourcePartition(bool& done);
    uint8_t CheckChoice(bool& done);
    uint8_t CheckDiskTargets(bool& done);
    uint8_t CheckTargetGuards(bool& done);
    bool PassesCheck(const CopyCheck& check);
    uint8_t BootCodeByte(unsigned slot);
    void AskCloneIntention();
    void ReleaseVolumes();
    uint8_t CheckBackupDisks(bool& done);
    uint8_t PlacePartition(bool& done);
    uint8_t PlanClone(bool& done);
    void DropCompareOfAdjustedCopy();
    void WarnImageSpace();
    uint32_t AdjustBootBlock(uint8_t* block, uint16_t sectors, uint32_t targetSector, bool partitionStart);
    uint32_t RunClonePass(uint8_t passKind);
    void FinishPlacedTargets();
    void FinishBackupTargets();
    bool WriteDeferred();
    uint8_t LockVolumes(bool& done);
    void ReadChainInto(CHardDisk& disk, uint8_t drive);
    bool FindScanVolume(uint32_t sector, ScanVolume& volume);
    uint8_t RunPasses();
    uint32_t RunPass(uint8_t passKind);
    bool TransferPartitionImageSectorZero(uint8_t passKind);
    uint8_t Finish();
    void PrepareDiskTarget();
    void RestoreTargetTable();
    uint32_t FinishImageTargets(uint32_t passResult);

    const std::string& m_title;
    CMsgString& m_resultText;
    CMarkedStringArray m_lines{50};
    uint8_t m_source = kNoDrive;
    std::array<uint8_t, kTargetListSlots> m_targets{};
    uint32_t m_result = kResultSuccess;
    uint32_t m_differences = 0;
    uint64_t m_lastDifference = 0;
    uint8_t m_answer = 1;
    uint32_t m_rangeStart = 0;
    uint32_t m_rangeLength = 0;
    bool m_wholeDisk = true;
    std::array<uint8_t, kPartitionAreaBytes> m_savedTable{};
    bool m_tablePending = false;
    // Each target's own sector 0 as it was before the run (by slot).
    std::vector<std::vector<uint8_t>> m_targetSector0;
    // A partition placed on disk targets: its planned start and size, the
    // sector 0 the planner made for each target, the source disk's sector 0
    // (the boot code), the length the boot sector gets (0 = kept).
    bool m_placed = false;
    uint32_t m_plannedStart = 0;
    uint32_t m_plannedSize = 0;
    std::vector<std::vector<uint8_t>> m_plannedSector0;
    std::vector<uint8_t> m_sourceSector0;
    uint64_t m_adjustLength = 0;
    // The offsets of the pass (partition moves, the backup-disk format).
    uint32_t m_targetOffset = 0;
    uint32_t m_sourceOffset = 0;
    bool m_partitionPass = false;
    // Sectors of the adjusted boot sectors that lie behind the block they
    // came with: written to every target when the pass went through.
    std::vector<std::pair<uint64_t, std::array<uint8_t, 512>>> m_deferred;
    // A clone with expansion: the target's new tables and the moves.
    bool m_cloning = false;
    CloneTableResult m_clone;
    // A clone from an image set: the pieces each block read goes to.
    std::function<void(uint64_t, uint32_t, std::vector<BlockPiece>&)> m_splitBlock;
    // REVBACKUP: the backup's last sector (from its stamp) and date.
    uint32_t m_backupLast = 0;
    std::string m_backupDate;
    bool m_firstBlockWritten = false;
    // The boot-code decision of each placed target (by slot).
    std::vector<uint8_t> m_bootCodeByte;
    // A compare of a disk with its backup on a backup disk: the backup's
    // sector count (from the target's stamp); 0 = no such compare.
    uint64_t m_compareBackupSectors = 0;
    std::unique_ptr<CFrameBox> m_box;
    // The bitmap scanners of the locked source volumes, by first sector.
    std::vector<std::pair<uint32_t, std::shared_ptr<CVolumeBitmapScanner>>> m_scanners;
    // One planner for the whole run: it lists the disks' partitions and
    // takes the choice of the source partition.
    CPartitionPlanner m_planner;
};

uint8_t CRun::Prepare(bool& done)
{
    done = true;
    // Nobody is there to answer: the unattended branches run instead of
    // boxes that would be answered by their default.
    if (!platform::CConsole::Instance().IsInteractive())
        g_questionMode = static_cast<uint8_t>(g_questionMode & ~1u);

    if (g_partitionAnalysis && (g_hdJob.copyMode & 0x04) != 0)
    {
        PrintInfo(g_mainView, "%s", GetMessageTextByNumber(kMsgForensicModeHint));
        if (!(g_expandMode == 2 && g_cloneIntention == 2 && g_newSerialByte == 2) && QuestionsAllowed())
        {
            CMsgString question(MsgToken(kMsgEasyCloneQuestion));
            CMsgString caption(MsgToken(kMsgEasyCloneCaption));
            if (ShowMessageBox(question.Str(), caption.Str(), 0x10004) == kIdYes)
            {
                PrintInfo(g_mainView, "%s", GetMessageTextByNumber(kMsgEasyCloneChosen));
                g_expandMode = 2;
                g_cloneIntention = 2;
                g_newSerialByte = 2;
            }
        }
    }

    g_targetHandles.Clear();
    g_diskRun.scanOnly = Simulating();
    g_targetIsImage = 0;
    g_sourceIsImage = 0;
    if (g_hdTaskFlags == 0)
        return kRunDone;

    AllocDriveObjects();
    (void)RescanDriveMap();
    g_infoView.Clear();
    const uint8_t usable = g_sourceDisk->BuildDiskList(m_lines);
    if (g_expandMode == 2 && usable == 0)
        return kRunEarlyExit;
    if (HasTask(kTaskLinkBits))
        return kRunDone;
    if (g_listMode == 1 && g_hdTaskFlags == kTaskInfo)
        return kRunDone;

    m_source = g_diskRun.sourceDrive;
    std::copy(g_diskRun.targetDrives.begin(), g_diskRun.targetDrives.end(), m_targets.begin());
    if (g_listMode >= 2)
    {
        m_source = static_cast<uint8_t>(g_listMode - 2);
        if (m_source == 0xA2)
            m_source = kImageDrive;
    }
    const uint32_t onlyChosenOnScreen = kTaskInfo | kTaskErase | kTaskBackup | kTaskRevBackup;
    if (g_jobMode == 0 && g_shieldValue == 0 && g_listMode <= 1 && (g_hdTaskFlags & ~onlyChosenOnScreen) == 0)
        m_source = kNoDrive;

    g_runPartition = SavedPartitionRecord{};
    ResolveDriveCode(m_source);
    for (uint8_t& target : m_targets)
        ResolveDriveCode(target);
    done = false;
    return kRunDone;
}

uint8_t CRun::ChooseStage(uint8_t stage, uint8_t& code, bool& done)
{
    done = true;
    g_selectionStage = stage;
    for (;;)
    {
        if (code == kNoDrive)
        {
            ListBoxEnd end = ListBoxEnd::Cancelled;
            const uint32_t chosen =
                ListBox(1, 1, 78, 40, m_lines, {}, 1, 0x1F, kListBoxUsualTimeout, 0, 3, 0, &end);
            if (chosen == kListBoxCancel)
            {
                g_diskLinkFlags |= kLinkFlagStop;
                return kRunAgain;
            }
            if (chosen == 0xFF || IsSpecialListBoxEnd(end))
                return kRunFailed;
            const size_t line = ((chosen & 0xFFFF) - 1) / 3 * 3;
            if (m_lines.EntryState(static_cast<uint16_t>(line)) != 0)
                continue;
            code = DriveOfGroup(m_lines, line);
            if (code == kNoDrive)
                continue;
        }
        else if (FindGroup(m_lines, DriveKey(code)) < 0 && code != kImageDrive && code != kLinkDrive)
        {
            // Not listed: the checks below refuse it with their message.
        }
        break;
    }
    if (code == kLinkDrive)
    {
        NotBuilt("link", m_resultText);
        return kRunLinkOrCancelled;
    }
    if (code == kImageDrive)
    {
        if (stage == 1)
            return OpenImageTarget(done);
        return OpenImageSource(done);
    }
    done = false;
    return kRunDone;
}

uint8_t CRun::OpenImageTarget(bool& done)
{
    done = true;
    g_targetIsImage |= 1;
    DefaultModeTitle();
    g_targetDisk->SelectDisk(kImageDrive);
    if (g_simulation == 1 && !m_wholeDisk && g_jobMode != 0)
        g_simulation = 0;
    DiskTableEntry* image = g_diskTable.EntryForDrive(kImageDrive);
    DiskTableEntry* source = g_diskTable.EntryForDrive(m_source);
    if (image != nullptr && source != nullptr)
    {
        image->CopyGeometry(*source);
        image->totalSectors = static_cast<uint32_t>(std::min<uint64_t>(DriveSectors(m_source), 0xFFFFFFFFu));
    }
    auto disk = std::make_unique<CImageDisk>();
    CImageFile& file = disk->File();
    file.SetSavedArea(m_wholeDisk ? 0 : g_extentStart,
                      m_wholeDisk ? DriveSectors(m_source) - 1 : uint64_t(g_extentStart) + g_extentLength - 1,
                      DriveSectors(m_source));
    file.SetRecord(g_runPartition);
    std::string name = g_imageFileName;
    const uint8_t opened = disk->Open(name, true, SplitSetting(), kImageCallerRun);
    g_imageFileName = name;
    switch (opened)
    {
    case kImageSetOpen:
        break;
    case kImageSetNoMemory:
    {
        CMsgString text("(IWC)");
        text.AppendFormat(MsgToken(kMsgLowRamMemory), 0u);
        m_resultText = CMsgString::Raw(text.Str());
        return kRunFailed;
    }
    case kImageSetDeleted:
        m_resultText = CMsgString(MsgToken(kMsgImageRemoved));
        return kRunDone;
    case kImageSetCancelled:
        return kRunLinkOrCancelled;
    default:
    {
        CMsgString text;
        text.Format(MsgToken(kMsgImageOpenError), unsigned(opened), name);
        m_resultText = CMsgString::Raw(text.Str());
        return kRunFailed;
    }
    }
    g_targetDisk->SetImage(std::move(disk));
    done = false;
    return kRunDone;
}

uint8_t CRun::OpenImageSource(bool& done)
{
    done = true;
    g_sourceIsImage |= 1;
    g_sourceDisk->SelectDisk(kImageDrive);
    auto disk = std::make_unique<CImageDisk>();
    std::string name = g_imageFileName;
    const uint8_t opened = disk->Open(name, false, SplitSetting(), kImageCallerRun);
    g_imageFileName = name;
    if (opened == kImageSetDeleted)
    {
        m_resultText = CMsgString(MsgToken(kMsgImageRemoved));
        return kRunDone;
    }
    if (opened == kImageSetCancelled)
        return kRunLinkOrCancelled;
    if (opened != kImageSetOpen)
    {
        CMsgString text;
        text.Format(MsgToken(kMsgImageOpenError), unsigned(opened), name);
        m_resultText = CMsgString::Raw(text.Str());
        return kRunFailed;
    }
    const ParsedVolumeHeader& header = disk->File().FirstHeader();
    g_extentStart = header.firstSector;
    g_extentLength = header.extentLength;
    g_runPartition = header.record;
    // The text comes from the file: it is kept as it stands.
    g_imageInfoText = header.infoText;
    m_wholeDisk = header.firstSector == 0;
    DiskTableEntry* image = g_diskTable.EntryForDrive(kImageDrive);
    if (image != nullptr)
        image->totalSectors = static_cast<uint32_t>(std::min<uint64_t>(header.lastSector + 1, 0xFFFFFFFFu));
    g_sourceDisk->SetImage(std::move(disk));
    done = false;
    return kRunDone;
}

uint8_t CRun::SelectSourcePartition(bool& done)
{
    done = true;
    m_wholeDisk = true;
    if (m_source == kImageDrive)
    {
        m_wholeDisk = g_extentStart == 0;
        done = false;
        return kRunDone;
    }
    const uint32_t wholeLength = static_cast<uint32_t>(std::min<uint64_t>(DriveSectors(m_source), 0xFFFFFFFFu));
    g_extentStart = 0;
    g_extentLength = 0;

    // The planner works on the source's MBR as the sector path reads it.
    g_sourceDisk->SelectDisk(m_source);
    std::vector<uint8_t> read(512 + BlockRef::kReservedBytes);
    CCount64 zero(0);
    const BlockRefEx block(static_cast<uint16_t>(read.size()), read.data(), nullptr);
    if (g_sourceDisk->ReadSectorsChecked(kTagSourceMbr, false, &zero, 1, block, 0) != kSectorsDone)
    {
        m_resultText = CMsgString(MsgToken(kMsgPartitionNotFound));
        return kRunFailed;
    }
    std::array<uint8_t, CPartitionPlanner::kPlannerBufferBytes> table{};
    std::memcpy(table.data(), read.data(), 512);
    const uint8_t chosen =
        m_planner.Run(kPlannerChooseSource, table.data(), table.size(), *g_sourceDisk, g_extentStart, g_extentLength);
    if (chosen == kPlannerEnded)
        return kRunEarlyExit;
    // Esc in the partition list: the choice starts again.
    if ((g_diskLinkFlags & kLinkFlagStop) != 0)
        return kRunAgain;
    if (g_hdTaskFlags == kTaskInfo)
    {
        done = false;
        return kRunDone;
    }
    if (chosen == 0)
    {
        // The whole disk; a job that named a partition the disk does not
        // hold is refused rather than copying the whole disk instead.
        if (g_hdJob.selectedSource.slot != 0 || g_hdJob.sourceStart.Value() != 0)
        {
            m_resultText = CMsgString(MsgToken(kMsgPartitionNotFound));
            return kRunFailed;
        }
        g_extentStart = 0;
        g_extentLength = wholeLength;
        done = false;
        return kRunDone;
    }
    m_wholeDisk = false;
    done = false;
    return kRunDone;
}

uint8_t CRun::Choose(bool& done)
{
    done = true;
    uint8_t result = ChooseStage(0, m_source, done);
    if (done)
        return result;
    if ((g_diskLinkFlags & kLinkFlagStop) != 0)
        return kRunAgain;
    if (m_source == kNoDrive)
    {
        m_resultText = CMsgString::Raw(" /DUDeri");
        return kRunFailed;
    }
    // A partition listing writes the partitions itself (below).
    if (m_source != kImageDrive && g_diskTable.IndexOf(m_source) != 0 && g_listMode < 2)
    {
        result = SelectSourcePartition(done);
        if (done)
            return result;
    }
    done = true;
    if (g_listMode >= 2)
    {
        (void)ListDiskPartitions(*g_sourceDisk, m_source);
        g_questionMode = 0;
        return kRunDone;
    }
    if (g_hdTaskFlags == kTaskInfo)
    {
        // The planner has shown the disk's partitions (and run the checks or
        // the drive shield asked for); the function choice comes again.
        g_diskRun.sourceDrive = kNoDrive;
        return kRunAgain;
    }
    if (!HasTask(kTaskErase))
    {
        const bool onlyInfoOrErase = (g_hdTaskFlags & ~(kTaskInfo | kTaskErase)) == 0;
        if (!onlyInfoOrErase)
        {
            result = ChooseStage(1, m_targets[0], done);
            if (done)
                return result;
            if (m_targets[0] == kNoDrive)
            {
                m_resultText = CMsgString::Raw(" /DUDeri");
                return kRunFailed;
            }
        }
    }
    g_selectionStage = 2;
    done = false;
    return kRunDone;
}

uint8_t CRun::CheckChoice(bool& done)
{
    done = true;
    if (!HasTask(kTaskCopy | kTaskCompare | kTaskErase | kTaskBackup | kTaskRevBackup))
    {
        done = false;
        return kRunDone;
    }
    if (g_diskTable.IndexOf(m_source) == 0)
    {
        m_resultText = CMsgString(MsgToken(kMsgInvalidSourceIndex));
        return kRunFailed;
    }
    if (HasTask(kTaskCompare) && !HasTask(kTaskCopy) && m_targets[0] == kImageDrive)
    {
        // The image always stands on the source side of a compare.
        std::swap(g_sourceDisk, g_targetDisk);
        std::swap(g_sourceIsImage, g_targetIsImage);
        std::swap(m_source, m_targets[0]);
    }
    const bool sameRefused = HasTask(kTaskCopy | kTaskCompare | kTaskBackup | kTaskRevBackup);
    for (unsigned slot = 0; slot < kTargetListSlots && m_targets[slot] != kNoDrive; ++slot)
    {
        if (g_diskTable.IndexOf(m_targets[slot]) == 0)
        {
            CMsgString text(MsgToken(kMsgInvalidTargetIndex));
            text.AppendFormat("\n[DESTHD%u] Drive=0x%2.2x", slot + 1, unsigned(m_targets[slot]));
            m_resultText = CMsgString::Raw(text.Str());
            return kRunFailed;
        }
        // A backup onto its own source would write ahead of what it reads.
        if (sameRefused && m_targets[slot] == m_source)
        {
            m_resultText = CMsgString(MsgToken(kMsgSourceIsTarget));
            return kRunFailed;
        }
    }
    if (!HasTask(kTaskCopy | kTaskCompare | kTaskBackup | kTaskRevBackup))
        return kRunDone;
    if (g_diskTable.CountPresent(false) < 2)
    {
        m_resultText = CMsgString(MsgToken(kMsgNoTargetDrives));
        return kRunFailed;
    }
    // Drives this system cannot work on safely are refused before anything
    // is read or written.
    std::vector<uint8_t> drives = {m_source};
    for (unsigned slot = 0; slot < kTargetListSlots && m_targets[slot] != kNoDrive; ++slot)
        drives.push_back(m_targets[slot]);
    for (uint8_t drive : drives)
    {
        DiskTableEntry* entry = g_diskTable.EntryForDrive(drive);
        if (entry == nullptr || drive == kImageDrive)
            continue;
        CMsgString text;
        if (entry->sectorShift != 9)
            text.Format(MsgToken(kMsgDriveRefusedSectorSize), unsigned(drive), 1u << entry->sectorShift);
        else if (!g_diskTable.IsServable(entry))
            text.Format(MsgToken(kMsgDriveRefusedSize), unsigned(drive));
        if (!text.empty())
        {
            PrintError(g_mainView, "%s", text.Str());
            m_resultText = CMsgString::Raw(text.Str());
            return kRunFailed;
        }
    }
    bool allTargetsDisks = true;
    for (unsigned slot = 0; slot < kTargetListSlots && m_targets[slot] != kNoDrive; ++slot)
        allTargetsDisks = allTargetsDisks && IsDiskDrive(m_targets[slot]);
    if (HasTask(kTaskBackup | kTaskRevBackup))
    {
        // The backup-disk format holds whole disks only, disk to disk.
        if (!IsDiskDrive(m_source) || !allTargetsDisks || HasTask(kTaskCopy))
        {
            NotBuilt("BACKUP/REVBACKUP with an image or a link", m_resultText);
            return kRunFailed;
        }
        m_wholeDisk = true;
        const uint8_t guarded = CheckTargetGuards(done);
        if (done)
            return guarded;
        return CheckBackupDisks(done);
    }
    // A FAT partition is never converted to NTFS here.
    const CopyCheck conversion = CheckFatConversionRequest(g_hdJob.fatChoice);
    if (conversion.action != kCheckGoOn && HasTask(kTaskCopy))
    {
        PrintError(g_mainView, "%s", conversion.text);
        m_resultText = CMsgString::Raw(conversion.resultText.empty() ? conversion.text : conversion.resultText);
        return kRunFailed;
    }
    const bool expanding = g_expandMode != 0 && HasTask(kTaskCopy);
    if (expanding && m_targets[0] == kImageDrive)
    {
        // An image set keeps the disk as it is; the expansion is the
        // restore's.
        const std::string text = CMsgString(MsgToken(kMsgExpansionOntoImageRefused)).Str();
        PrintError(g_mainView, "%s", text);
        m_resultText = CMsgString::Raw(text);
        if (CImageDisk* image = ImageOf(g_targetDisk.get()))
        {
            image->File().Abandon();
            (void)image->Finish();
            g_targetDisk->SetImage(nullptr);
        }
        return kRunFailed;
    }
    const bool wholeFromImage = m_source == kImageDrive && m_wholeDisk;
    if (expanding && !(m_wholeDisk && (IsDiskDrive(m_source) || wholeFromImage) && allTargetsDisks))
    {
        NotBuilt("partition expansion from a partition image or through the link", m_resultText);
        return kRunFailed;
    }
    const bool partitionOntoDisks = HasTask(kTaskCopy) && !m_wholeDisk && m_targets[0] != kImageDrive;
    if (partitionOntoDisks && !allTargetsDisks)
    {
        NotBuilt("partition copy through the link", m_resultText);
        return kRunFailed;
    }
    const uint8_t guarded = CheckTargetGuards(done);
    if (done)
        return guarded;
    const uint8_t checked = CheckDiskTargets(done);
    if (done)
        return checked;
    if (partitionOntoDisks)
        return PlacePartition(done);
    if (expanding)
        return PlanClone(done);
    return kRunDone;
}

bool CRun::PassesCheck(const CopyCheck& check)
{
    if (check.action == kCheckGoOn)
        return true;
    if (check.action == kCheckRefuse)
    {
        if (!check.text.empty())
            PrintError(g_mainView, "%s", check.text);
        if (check.waitMs != 0)
            SleepMs(check.waitMs);
        if (!check.resultText.empty())
            m_resultText = CMsgString::Raw(check.resultText);
        return false;
    }
    return ShowMessageBox(check.text, check.caption, check.boxFlags) == kIdYes;
}

uint8_t CRun::CheckTargetGuards(bool& done)
{
    done = true;
    // A disk that is written: its size must fit the job's range, a whole
    // disk copied over its partitions only when the job or the user allows
    // it, and a Tova drive only when the user confirms.
    const bool writes = HasTask(kTaskCopy | kTaskBackup | kTaskRevBackup);
    for (unsigned slot = 0; writes && slot < kTargetListSlots && m_targets[slot] != kNoDrive; ++slot)
    {
        const uint8_t target = m_targets[slot];
        if (!IsDiskDrive(target))
            continue;
        const DiskTableEntry* entry = g_diskTable.EntryForDrive(target);
        const uint16_t flags = entry != nullptr ? entry->contentFlags : 0;
        if (!PassesCheck(CheckCopyRange(DriveSectors(target), g_hdJob.targetLower.Value(),
                                        g_hdJob.targetUpper.Value(), target)))
            return kRunFailed;
        if (HasTask(kTaskCopy) &&
            !PassesCheck(CheckPartitionedTarget(m_wholeDisk, flags, g_hdJob.partLoc, QuestionsAllowed(), target)))
            return kRunFailed;
        if (!PassesCheck(CheckTovaTarget(flags)))
            return kRunFailed;
    }
    // A target that holds a backup: a copy or backup over it is confirmed
    // first; a compare with it reads the backup's area.
    for (unsigned slot = 0; slot < kTargetListSlots && m_targets[slot] != kNoDrive; ++slot)
    {
        const uint8_t target = m_targets[slot];
        if (!IsDiskDrive(target))
            continue;
        std::string date;
        g_targetDisk->SelectDisk(target);
        const uint32_t last = g_targetDisk->ReadBackupStamp(target, date);
        if (date.empty())
            continue;
        if (HasTask(kTaskCopy | kTaskBackup))
        {
            const CopyCheck stamp = CheckBackupStamp(date, true);
            if (stamp.action == kCheckAsk && ShowMessageBox(stamp.text, stamp.caption, stamp.boxFlags) != kIdOk)
            {
                m_resultText = CMsgString::Raw(std::string(m_resultText.Str()) + stamp.resultText);
                return kRunFailed;
            }
        }
        else if (HasTask(kTaskCompare) && slot == 0 && last != 0 && IsDiskDrive(m_source))
        {
            m_compareBackupSectors = uint64_t(last) + 1;
        }
    }
    done = false;
    return kRunDone;
}

uint8_t CRun::CheckDiskTargets(bool& done)
{
    done = true;
    const uint64_t sourceSectors = DriveSectors(m_source);
    for (unsigned slot = 0; slot < kTargetListSlots && m_targets[slot] != kNoDrive; ++slot)
    {
        const uint8_t target = m_targets[slot];
        if (target >= kLinkDrive)
            continue;
        const uint64_t targetSectors = DriveSectors(target);
        // A copy that does not fit is refused rather than cut.
        if (HasTask(kTaskCopy) && targetSectors != 0 && sourceSectors > targetSectors &&
            (m_wholeDisk || g_extentLength >= targetSectors) && m_source != kImageDrive)
        {
            PrintError(g_mainView, "%s", GetMessageTextByNumber(kMsgSourceBiggerWarning));
            m_resultText = CMsgString(MsgToken(kMsgSourceBiggerRefused));
            return kRunFailed;
        }
        if (HasTask(kTaskCopy) && m_source == kImageDrive && m_wholeDisk && targetSectors != 0 &&
            uint64_t(g_extentStart) + g_extentLength > targetSectors)
        {
            PrintError(g_mainView, "%s", GetMessageTextByNumber(kMsgSourceBiggerWarning));
            m_resultText = CMsgString(MsgToken(kMsgSourceBiggerRefused));
            return kRunFailed;
        }
    }
    done = false;
    return kRunDone;
}

uint8_t CRun::CheckBackupDisks(bool& done)
{
    done = true;
    const uint64_t sourceSectors = DriveSectors(m_source);
    if (HasTask(kTaskBackup))
    {
        // Every target must carry the free-disk mark, and the check comes
        // before the first write to any of them: an unprepared disk further
        // down the list is never overwritten.
        std::array<uint8_t, 512> marker{};
        BuildMarkerSector(marker.data(), uint16_t(marker.size()), std::string());
        for (unsigned slot = 0; slot < kTargetListSlots && m_targets[slot] != kNoDrive; ++slot)
        {
            std::array<uint8_t, 512> sector{};
            if (!ReadOneSector(*g_targetDisk, m_targets[slot], 0, sector.data(), 0xFD) ||
                std::memcmp(sector.data(), marker.data(), kMarkerCompareBytes) != 0)
            {
                m_result = kResultNotBackupTarget;
                const std::string text = RunResultText(m_result, 0, 0, m_source);
                PrintError(g_mainView, "%s", text + "\n");
                m_resultText = CMsgString::Raw(text);
                return kRunFailed;
            }
        }
        // The data goes from sector 4 on. A disk that cannot hold it all
        // (one of the same size lacks 5 sectors) takes the shorter backup
        // only when the user chooses to continue; the stamp then names the
        // last sector the backup holds.
        uint64_t length = std::min<uint64_t>(sourceSectors, 0xFFFFFFFFu);
        for (unsigned slot = 0; slot < kTargetListSlots && m_targets[slot] != kNoDrive; ++slot)
        {
            SourceBiggerRequest request;
            request.sourceSectors = sourceSectors;
            request.targetSectors = DriveSectors(m_targets[slot]);
            request.targetOffset = 4;
            request.copyLimit = g_diskCopyLimit;
            request.wholeDisk = true;
            request.backup = true;
            const SourceBiggerCheck bigger = CheckSourceBigger(request);
            if (bigger.action == kCheckGoOn)
                continue;
            PrintError(g_mainView, "%s", bigger.text);
            if (bigger.copiedLength == 0 || !AskSourceBiggerGoOn(bigger.text))
            {
                m_resultText = CMsgString::Raw(bigger.resultText);
                return kRunFailed;
            }
            length = std::min(length, bigger.copiedLength);
        }
        g_extentStart = 0;
        g_extentLength = static_cast<uint32_t>(length);
    }
    else
    {
        // The source is a backup disk: its stamp names the last sector the
        // backup holds.
        g_sourceDisk->SelectDisk(m_source);
        m_backupLast = g_sourceDisk->ReadBackupStamp(m_source, m_backupDate);
        if (m_backupLast == 0)
        {
            m_result = kResultNotBackupSource;
            const std::string text = RunResultText(m_result, 0, 0, m_source);
            PrintError(g_mainView, "%s", text + "\n");
            m_resultText = CMsgString::Raw(text);
            return kRunFailed;
        }
        const uint64_t length = uint64_t(m_backupLast) + 1;
        for (unsigned slot = 0; slot < kTargetListSlots && m_targets[slot] != kNoDrive; ++slot)
        {
            if (length + 4 > sourceSectors || length > DriveSectors(m_targets[slot]))
            {
                CMsgString text;
                text.Format(MsgToken(kMsgRestoreSizeTooBig), static_cast<uint32_t>(length));
                PrintError(g_mainView, "%s", text.Str());
                m_resultText = CMsgString::Raw(text.Str());
                return kRunFailed;
            }
        }
        g_extentStart = 0;
        g_extentLength = static_cast<uint32_t>(length);
    }
    done = false;
    return kRunDone;
}

uint8_t CRun::PlacePartition(bool& done)
{
    done = true;
    m_placed = true;
    // The job's answers hold for every target; the planner changes them.
    const uint32_t partLoc = g_hdJob.partLoc;
    const uint32_t preSize = g_hdJob.preSize;
    m_plannedSector0.assign(kTargetListSlots, {});
    m_targetSector0.assign(kTargetListSlots, {});
    m_bootCodeByte.assign(kTargetListSlots, kBootCodeUndecided);
    uint32_t placedLength = g_extentLength;
    for (unsigned slot = 0; slot < kTargetListSlots && m_targets[slot] != kNoDrive; ++slot)
    {
        const uint8_t target = m_targets[slot];
        g_hdJob.partLoc = partLoc;
        g_hdJob.preSize = preSize;
        g_plannedTargetStart = 0;
        std::array<uint8_t, CPartitionPlanner::kPlannerBufferBytes> table{};
        if (!ReadOneSector(*g_targetDisk, target, 0, table.data(), kTagTargetTable))
        {
            m_resultText = CMsgString(MsgToken(kMsgPartitionNotFound));
            return kRunFailed;
        }
        m_targetSector0[slot].assign(table.begin(), table.begin() + 512);
        g_targetDisk->SelectDisk(target);
        uint32_t start = g_extentStart;
        uint32_t length = g_extentLength;
        CPartitionPlanner planner;
        const uint8_t placed = planner.Run(kPlannerPlace, table.data(), table.size(), *g_targetDisk, start, length);
        if (placed == kPlannerEnded)
            return kRunEarlyExit;
        if (placed == 0 || g_plannedTargetStart == 0 || planner.PlacedSize() == 0)
        {
            if (m_resultText.empty())
                m_resultText = CMsgString::Raw(kPlannerNoRoomText);
            return kRunFailed;
        }
        if (slot == 0)
        {
            m_plannedStart = g_plannedTargetStart;
            m_plannedSize = planner.PlacedSize();
            placedLength = length;
        }
        else if (g_plannedTargetStart != m_plannedStart || planner.PlacedSize() != m_plannedSize)
        {
            // One pass writes every target at the same place.
            CMsgString text;
            text.Format(MsgToken(kMsgPartitionPlacesDiffer), unsigned(m_targets[0]), m_plannedStart,
                        unsigned(target), g_plannedTargetStart);
            PrintError(g_mainView, "%s", text.Str());
            m_resultText = CMsgString::Raw(text.Str());
            return kRunFailed;
        }
        table[510] = 0x55;
        table[511] = 0xAA;
        m_plannedSector0[slot].assign(table.begin(), table.begin() + 512);
    }
    // The data that fits the new place is copied; the boot sector gets the
    // new size only when it differs from the partition's own.
    if (placedLength != 0 && placedLength < g_extentLength)
        g_extentLength = placedLength;
    m_adjustLength = m_plannedSize != g_extentLength ? m_plannedSize : 0;
    if (m_plannedSize < g_extentLength)
        g_extentLength = m_plannedSize;
    if (m_adjustLength != 0 || m_plannedStart != g_runPartition.entry.FirstSector())
        DropCompareOfAdjustedCopy();
    done = false;
    return kRunDone;
}

uint8_t CRun::PlanClone(bool& done)
{
    done = true;
    const uint64_t sourceSectors = DriveSectors(m_source);
    uint64_t targetSectors = 0;
    for (unsigned slot = 0; slot < kTargetListSlots && m_targets[slot] != kNoDrive; ++slot)
    {
        const uint64_t sectors = DriveSectors(m_targets[slot]);
        targetSectors = targetSectors == 0 ? sectors : std::min(targetSectors, sectors);
    }
    // Only a larger target gets a new layout; a source of one track or
    // less has none to enlarge.
    if (sourceSectors <= 63 || targetSectors <= sourceSectors)
    {
        done = false;
        return kRunDone;
    }
    CPartitionChain chain;
    int chainResult = kChainOk;
    if (m_source == kImageDrive)
    {
        // The set gives its sectors only in order from the start: the
        // extended tables are collected by a sweep of their own before the
        // copy, and the layout listed as the partition list lists a disk's.
        PrintInfo(g_mainView, "%s", GetMessageTextByNumber(kMsgImageTablesSweep));
        bool aborted = false;
        chainResult = ReadImageChain(*g_sourceDisk, sourceSectors, chain, aborted);
        if (aborted)
        {
            m_resultText = CMsgString(MsgToken(kMsgTaskTerminatedByUser));
            return kRunFailed;
        }
        FillPartSizeTableFromChain(chain, g_partSizeTable);
    }
    else
    {
        chain = ReadPartitionChain(*g_sourceDisk, m_source);
        chainResult = chain.Result();
    }
    // A table that could not be read would leave its logical drives off the
    // clone: nothing is written then.
    if (!ChainIsWhole(chainResult))
    {
        CMsgString text;
        text.Format(MsgToken(kMsgCloneSourceChainDamaged), chainResult);
        PrintError(g_mainView, "%s", text.Str());
        m_resultText = CMsgString::Raw(text.Str());
        return kRunFailed;
    }
    PrintInfo(g_mainView, "Partition size expand mode: %s\n",
              std::string(g_manualExpansion != 0 ? "manual" : "automatic"));
    (void)PlanPartitionResize(targetSectors - sourceSectors);
    // A FAT partition planned for conversion would get the NTFS type over a
    // FAT file system: this system converts nothing, so the clone stops
    // before anything is written.
    for (size_t i = 0; i < g_partSizeTable.Count(); ++i)
    {
        if (g_partSizeTable.At(i).convert == 0)
            continue;
        PrintError(g_mainView, "%s", GetMessageTextByNumber(kMsgFatConversionUnavailable));
        m_resultText = CMsgString(MsgToken(kMsgFatConversionUnavailable));
        return kRunFailed;
    }
    const DiskTableEntry* entry = g_diskTable.EntryForDrive(m_targets[0]);
    const uint8_t heads = static_cast<uint8_t>(entry == nullptr || entry->heads == 0 || entry->heads > 255 ? 255 : entry->heads);
    const uint8_t sectorsPerTrack = static_cast<uint8_t>(
        entry == nullptr || entry->sectorsPerTrack == 0 || entry->sectorsPerTrack > 63 ? 63 : entry->sectorsPerTrack);
    m_clone = BuildCloneTables(chain, g_partSizeTable, targetSectors, heads, sectorsPerTrack);
    if (m_clone.result != kCloneTableOk)
    {
        CMsgString text;
        text.Format(MsgToken(kMsgCloneTableRefused), m_clone.result);
        PrintError(g_mainView, "%s", text.Str());
        m_resultText = CMsgString::Raw(text.Str());
        return kRunFailed;
    }
    m_cloning = true;
    DropCompareOfAdjustedCopy();
    done = false;
    return kRunDone;
}

void CRun::DropCompareOfAdjustedCopy()
{
    // The adjusted boot sectors differ from the source's by design: a
    // compare would report them as faults of the copy.
    if (!HasTask(kTaskCompare))
        return;
    g_hdTaskFlags &= ~uint32_t(kTaskCompare);
    PrintInfo(g_mainView, "%s", GetMessageTextByNumber(kMsgCompareLeftOut));
}

void CRun::WarnImageSpace()
{
    // Through the cable the partner's drive counts, which is not known here.
    if (m_targets[0] != kImageDrive || (g_targetIsImage & 0x02) != 0 || g_imageFileName.empty())
        return;
    const uint64_t selected = m_wholeDisk ? DriveSectors(m_source) : g_extentLength;
    const uint64_t freeSectors = g_volumeLockList.LockedFreeBytes() / 512;
    const uint64_t usedMb = (freeSectors < selected ? selected - freeSectors : selected) >> 11;
    const uint64_t estimateMb = usedMb * 3 / 4;
    const uint64_t freeMb = ImageFolderFreeBytes(g_imageFileName) >> 20;
    if (estimateMb > freeMb)
    {
        PrintError(g_mainView, "%s", GetMessageTextByNumber(kMsgImageStorageTooSmall));
        SleepMs(1000);
    }
}

uint32_t CRun::AdjustBootBlock(uint8_t* block, uint16_t sectors, uint32_t targetSector, bool partitionStart)
{
    // A block that begins a region of a clone but no partition is written as
    // it is.
    uint64_t newLength = m_adjustLength;
    if (m_cloning)
    {
        const CloneTableResult::Move* move = nullptr;
        for (const CloneTableResult::Move& candidate : m_clone.moves)
            if (candidate.newStart == targetSector)
                move = &candidate;
        if (move == nullptr)
            return kResultSuccess;
        newLength = move->newLength != move->oldLength ? move->newLength : 0;
    }
    (void)partitionStart;
    const DiskTableEntry* entry = g_diskTable.EntryForDrive(m_targets[0]);
    BootAdjustRequest request;
    request.newStart = targetSector;
    request.newLength = newLength;
    request.setGeometry = entry != nullptr && entry->heads != 0 && entry->sectorsPerTrack != 0;
    if (request.setGeometry)
    {
        request.heads = entry->heads;
        request.sectorsPerTrack = entry->sectorsPerTrack;
    }
    std::vector<PartitionSectorWrite> writes;
    const int adjusted =
        AskBootSectorAdjust(block, request, QuestionsAllowed(), g_questionMode, g_newSerialByte, &writes);
    if (adjusted == kAdjustUserBreak)
        return kResultUserBreak;
    if (adjusted == kAdjustNoFileSystem)
        return kResultSuccess;
    if (adjusted != kAdjustDone)
        return kResultUserBreak;
    for (const PartitionSectorWrite& write : writes)
    {
        if (write.relativeLba < sectors)
        {
            if (write.relativeLba != 0)
                std::memcpy(block + write.relativeLba * 512, write.sector.data(), 512);
            continue;
        }
        std::array<uint8_t, 512> copy{};
        std::memcpy(copy.data(), write.sector.data(), 512);
        m_deferred.emplace_back(uint64_t(targetSector) + write.relativeLba, copy);
    }
    return kResultSuccess;
}

bool CRun::WriteDeferred()
{
    bool written = true;
    if (Simulating())
        m_deferred.clear();
    for (unsigned slot = 0; slot < kTargetListSlots && m_targets[slot] != kNoDrive; ++slot)
        for (const auto& sector : m_deferred)
            written = WriteOneSector(*g_targetDisk, m_targets[slot], sector.first, sector.second.data(),
                                     kTagTargetTable) && written;
    m_deferred.clear();
    return written;
}

uint32_t CRun::RunClonePass(uint8_t passKind)
{
    // The track in front of the first partition as it is, then each
    // partition from its old place to its new one; the gaps between them
    // hold only the old extended tables, which the new ones replace.
    uint64_t firstStart = DriveSectors(m_source);
    for (size_t i = 0; i < g_partSizeTable.Count(); ++i)
        if (g_partSizeTable.At(i).absoluteStart.Value() != 0)
            firstStart = std::min<uint64_t>(firstStart, g_partSizeTable.At(i).absoluteStart.Value());
    struct Region
    {
        uint64_t start;
        uint64_t length;
        uint64_t target;
    };
    std::vector<Region> regions;
    regions.push_back({0, firstStart, 0});
    for (const CloneTableResult::Move& move : m_clone.moves)
        regions.push_back({move.oldStart, move.oldLength, move.newStart});
    if (m_source == kImageDrive)
    {
        // An image set gives its blocks whole and in order from the start:
        // one sweep over it, each block cut into the pieces of the regions
        // it holds; what lies outside them (the old tables' gaps) is left.
        uint64_t end = 0;
        for (const Region& region : regions)
            end = std::max(end, region.start + region.length);
        m_rangeStart = 0;
        m_rangeLength = static_cast<uint32_t>(std::min<uint64_t>(end, m_rangeLength));
        m_targetOffset = 0;
        m_partitionPass = true;
        m_splitBlock = [regions](uint64_t position, uint32_t sectors, std::vector<BlockPiece>& pieces) {
            for (size_t i = 0; i < regions.size(); ++i)
            {
                const uint64_t low = std::max(position, regions[i].start);
                const uint64_t high = std::min(position + sectors, regions[i].start + regions[i].length);
                if (low >= high)
                    continue;
                BlockPiece piece;
                piece.offset = static_cast<uint32_t>(low - position);
                piece.sectors = static_cast<uint32_t>(high - low);
                piece.targetSector = regions[i].target + (low - regions[i].start);
                piece.partitionBegins = i != 0 && low == regions[i].start;
                pieces.push_back(piece);
            }
        };
        const uint32_t code = RunPass(passKind);
        m_splitBlock = nullptr;
        m_partitionPass = false;
        return code != kResultSuccess || (g_diskLinkFlags & kLinkFlagStop) == 0 ? code : kResultUserBreak;
    }
    for (size_t i = 0; i < regions.size(); ++i)
    {
        m_rangeStart = static_cast<uint32_t>(regions[i].start);
        m_rangeLength = static_cast<uint32_t>(regions[i].length);
        m_targetOffset = static_cast<uint32_t>(regions[i].target - regions[i].start);
        m_partitionPass = i != 0;
        const uint32_t code = RunPass(passKind);
        if (code != kResultSuccess || (g_diskLinkFlags & kLinkFlagStop) != 0)
            return code != kResultSuccess ? code : kResultUserBreak;
    }
    m_partitionPass = false;
    m_targetOffset = 0;
    return kResultSuccess;
}

void CRun::FinishPlacedTargets()
{
    // A simulation writes nothing of its own either.
    if (m_result != kResultSuccess || Simulating())
    {
        // Nothing of the table was written: the target keeps its own.
        m_deferred.clear();
        return;
    }
    if (!WriteDeferred())
        m_result = kResultUserBreak;
    for (unsigned slot = 0; slot < kTargetListSlots && m_targets[slot] != kNoDrive; ++slot)
    {
        std::vector<uint8_t> sector = m_plannedSector0[slot];
        const std::vector<uint8_t>& own = m_targetSector0[slot];
        if (sector.size() != 512)
            continue;
        if (BootCodeByte(slot) != 0 && own.size() == 512 &&
            std::memcmp(m_sourceSector0.data(), own.data(), 96) != 0)
            std::memcpy(sector.data(), m_sourceSector0.data(), 446);
        if (!WriteOneSector(*g_targetDisk, m_targets[slot], 0, sector.data(), kTagTargetTable))
            m_result = kResultUserBreak;
    }
}

uint8_t CRun::BootCodeByte(unsigned slot)
{
    if (slot < m_bootCodeByte.size() && m_bootCodeByte[slot] != kBootCodeUndecided)
        return m_bootCodeByte[slot];
    if (m_sourceSector0.size() != 512 || slot >= m_targetSector0.size() || m_targetSector0[slot].size() != 512)
        return 0;
    // The boot code of the source's MBR: written when the job asks for it,
    // or asked when the two differ; without questions a target's own boot
    // code is kept, an empty one gets the source's.
    const std::vector<uint8_t>& own = m_targetSector0[slot];
    uint8_t byte = g_hdJob.zanMbrBc;
    const bool differ = std::memcmp(m_sourceSector0.data(), own.data(), 96) != 0;
    const bool ownEmpty = std::all_of(own.begin(), own.begin() + 446, [](uint8_t b) { return b == 0; });
    if (byte < 2 && differ)
        byte = 4;
    if (byte > 2)
    {
        if (QuestionsAllowed())
        {
            CMsgString question(MsgToken(kMsgWriteBootCodeQuestion));
            CMsgString caption(MsgToken(kMsgWriteBootCodeCaption));
            if (ShowMessageBox(question.Str(), caption.Str(), 0x10004) != kIdYes)
                byte = 0;
        }
        else if (!ownEmpty)
            byte = 0;
    }
    if (slot < m_bootCodeByte.size())
        m_bootCodeByte[slot] = byte;
    return byte;
}

void CRun::AskCloneIntention()
{
    // The source's boot code goes onto the target: is the source disk to be
    // replaced by it? Then source and clone must not run together, and the
    // end of the program offers the power-off.
    if (m_source == kImageDrive || g_cloneIntention != 0 || !QuestionsAllowed() || !HasTask(kTaskCopy))
        return;
    bool bootCode = false;
    if (m_placed)
    {
        for (unsigned slot = 0; slot < kTargetListSlots && m_targets[slot] != kNoDrive; ++slot)
            bootCode = BootCodeByte(slot) != 0 || bootCode;
    }
    else
    {
        bootCode = m_wholeDisk && g_hdJob.zanMbrBc != 0;
    }
    if (!bootCode)
        return;
    CMsgString question(MsgToken(kMsgCloneIntentionQuestion));
    CMsgString caption(MsgToken(kMsgCloneIntentionCaption));
    if (ShowMessageBox(question.Str(), caption.Str(), 0x10004) == kIdYes)
        g_cloneIntention = 2;
}

void CRun::FinishBackupTargets()
{
    if (m_result != kResultSuccess || Simulating())
        return;
    std::array<uint8_t, 512> source0{};
    if (!ReadOneSector(*g_sourceDisk, m_source, 0, source0.data(), kTagSourceCopy))
    {
        m_result = kResultUserBreak;
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm when{};
    (void)localtime_r(&now, &when);
    const uint32_t sectors = g_extentLength;
    std::array<uint8_t, 512> marker{};
    BuildMarkerSector(marker.data(), uint16_t(marker.size()), BuildBackupStamp(sectors - 1, when, g_ownerName));
    CPartitionTable table(255, 63);
    table.Load(marker.data());
    table.Select(0);
    table.View().SetChsLba(1, sectors);
    table.View().SetType(0xDA);
    (void)table.Store();
    marker[510] = 0x55;
    marker[511] = 0xAA;
    for (unsigned slot = 0; slot < kTargetListSlots && m_targets[slot] != kNoDrive; ++slot)
    {
        if (!WriteOneSector(*g_targetDisk, m_targets[slot], 1, source0.data(), kTagStampSector) ||
            !WriteOneSector(*g_targetDisk, m_targets[slot], 0, marker.data(), kTagStampSector))
            m_result = kResultUserBreak;
    }
}

void CRun::PrepareDiskTarget()
{
    // The target shows no partitions while it is written: the copied table
    // goes back when the copy is done.
    m_tablePending = false;
    m_firstBlockWritten = false;
    m_deferred.clear();
    if (m_targets[0] == kImageDrive || m_targets[0] >= kLinkDrive)
        return;
    // The boot code the target's sector 0 may get (an image's sector 0 is
    // taken when its stream is read, and decided on after the copy).
    if (m_placed && m_source != kImageDrive)
    {
        m_sourceSector0.assign(512, 0);
        if (!ReadOneSector(*g_sourceDisk, m_source, 0, m_sourceSector0.data(), 8))
            m_sourceSector0.clear();
    }
    AskCloneIntention();
    if (m_placed || Simulating())
        return;
    if (!m_wholeDisk || HasTask(kTaskBackup))
        return;
    // A backup disk keeps the original sector 0 unscrambled at sector 1.
    std::array<uint8_t, 512> source0{};
    if (!ReadOneSector(*g_sourceDisk, m_source, HasTask(kTaskRevBackup) ? 1 : 0, source0.data(), 8))
        return;
    std::memcpy(m_savedTable.data(), source0.data() + kPartitionArea, kPartitionAreaBytes);
    if (m_cloning && !m_clone.sectors.empty())
        std::memcpy(m_savedTable.data(), m_clone.sectors[0].sector.data() + kPartitionArea, kPartitionAreaBytes);
    m_tablePending = true;
    // Each target's own sector 0, written back when the run is stopped.
    m_targetSector0.assign(kTargetListSlots, {});
    for (unsigned slot = 0; slot < kTargetListSlots && m_targets[slot] != kNoDrive; ++slot)
    {
        std::vector<uint8_t> own(512);
        if (ReadOneSector(*g_targetDisk, m_targets[slot], 0, own.data(), kTagTargetTable))
            m_targetSector0[slot] = std::move(own);
    }
}

void CRun::RestoreTargetTable()
{
    if (!m_tablePending)
        return;
    m_tablePending = false;
    bool writeTable = true;
    if (m_result != kResultSuccess && m_result != kResultUserBreak)
    {
        // A copy that failed: its partitions are shown only when the user
        // wants them.
        writeTable = false;
        if (QuestionsAllowed())
        {
            CMsgString text(MsgToken(kMsgTableNotWritten));
            text.AppendFormat("%s", GetMessageTextByNumber(kMsgTableNotWrittenQuestion));
            writeTable = ShowMessageBox(text.Str(), "", 0x10004) == kIdYes;
        }
        if (!writeTable)
            return;
    }
    for (unsigned slot = 0; slot < kTargetListSlots && m_targets[slot] != kNoDrive; ++slot)
    {
        const uint8_t target = m_targets[slot];
        std::array<uint8_t, 512> sector{};
        if (m_result == kResultUserBreak)
        {
            // Stopped by the user: each target gets its own sector 0 back.
            if (slot >= m_targetSector0.size() || m_targetSector0[slot].size() != 512)
                continue;
            std::memcpy(sector.data(), m_targetSector0[slot].data(), 512);
        }
        else
        {
            if (!ReadOneSector(*g_targetDisk, target, 0, sector.data(), kTagTargetTable))
            {
                if (m_result == kResultSuccess)
                    m_result = 1;
                continue;
            }
            std::memcpy(sector.data() + kPartitionArea, m_savedTable.data(), kPartitionAreaBytes);
            // The extended tables of a new layout go first: the table in
            // sector 0 makes them visible.
            if (m_cloning)
                for (size_t i = 1; i < m_clone.sectors.size(); ++i)
                    if (!WriteOneSector(*g_targetDisk, target, m_clone.sectors[i].lba, m_clone.sectors[i].sector.data(),
                                        kTagTargetTable) &&
                        m_result == kResultSuccess)
                        m_result = 1;
        }
        if (!WriteOneSector(*g_targetDisk, target, 0, sector.data(), kTagTargetTable))
        {
            if (m_result == kResultSuccess)
                m_result = 1;
        }
        else if (m_result == kResultSuccess && g_cloneIntention == 2)
        {
            // The clone's table is visible: the source disk it replaces must
            // not run beside it, so the end of the program offers the
            // power-off (the kernel is still told of the table first).
            g_diskRun.powerOffRequested = true;
        }
    }
}

uint32_t CRun::FinishImageTargets(uint32_t passResult)
{
    CImageDisk* image = ImageOf(g_targetDisk.get());
    if (image == nullptr || (image->FlagBits() & (kImageLinkRead | kImageLinkWrite)) != 0)
        return kResultSuccess;
    CImageFile& file = image->File();
    // The saved area ends where the pass ended.
    const uint64_t end = uint64_t(m_wholeDisk ? 0 : g_extentStart) + m_rangeLength;
    file.SetSavedArea(m_wholeDisk ? 0 : g_extentStart, end != 0 ? end - 1 : 0, DriveSectors(m_source));
    if (passResult != kResultSuccess || Simulating())
    {
        // Nothing of a failed or simulated backup stays behind.
        file.Abandon();
        (void)image->Finish();
        g_targetDisk->SetImage(nullptr);
        return kResultSuccess;
    }
    const uint8_t finished = image->Finish();
    if (finished != kImageSetOpen)
        (void)file.DeleteSetVolumes();
    g_targetDisk->SetImage(nullptr);
    if (finished != kImageSetOpen && finished != kImageSetDeleted)
        return kResultImageIncomplete;
    return kResultSuccess;
}

void CRun::ReadChainInto(CHardDisk& disk, uint8_t drive)
{
    std::string path;
    for (const platform::DriveListEntry& info : g_diskTable.Drives().drives)
        if (info.driveNumber == drive)
            path = info.path;
    if (path.empty())
        return;
    (void)FillVolumeLocksFromChain(g_volumeLockList, drive, path, ReadPartitionChain(disk, drive));
}

uint8_t CRun::LockVolumes(bool& done)
{
    done = true;
    // The volumes of the source range are held while they are read, and a
    // disk target's while it is written: nothing else changes them meanwhile,
    // and the running system's are refused before anything is written.
    g_volumeLockRun = VolumeLockRunInfo();
    g_volumeLockRun.sourceIsImage = m_source == kImageDrive;
    g_volumeLockRun.targetIsImage = m_targets[0] == kImageDrive;
    if (m_targets[0] == kImageDrive && !g_imageFileName.empty())
        g_volumeLockRun.imageSetPaths.push_back(g_imageFileName);
    std::string letters;
    if (m_source != kImageDrive && m_source < kLinkDrive)
    {
        ReadChainInto(*g_sourceDisk, m_source);
        const uint32_t start = m_wholeDisk ? 0 : g_extentStart;
        if (g_volumeLockList.LockForRestore(m_source, start, g_extentLength, false, letters) != kLockDone)
            return kRunFailed;
    }
    if (HasTask(kTaskCopy | kTaskBackup | kTaskRevBackup))
    {
        for (unsigned slot = 0; slot < kTargetListSlots && m_targets[slot] != kNoDrive; ++slot)
        {
            const uint8_t target = m_targets[slot];
            if (target == kImageDrive || target >= kLinkDrive)
                continue;
            ReadChainInto(*g_targetDisk, target);
            // A placed partition holds only its planned range of the target.
            const uint64_t sectors = DriveSectors(target);
            const uint32_t start = m_placed ? m_plannedStart : 0;
            const uint32_t length =
                m_placed ? m_plannedSize : static_cast<uint32_t>(std::min<uint64_t>(sectors, 0xFFFFFFFFu));
            if (g_volumeLockList.LockForRestore(target, start, length, false, letters) != kLockDone)
                return kRunFailed;
        }
    }
    if (g_volumeLockList.CompareDropped())
        g_hdTaskFlags &= ~uint32_t(kTaskCompare);
    if (g_volumeLockList.ImageOnLockedRange())
        g_hdJob.intelliCopyMode = kIntelliCopyImageOnLockedVolume;
    done = false;
    return kRunDone;
}

bool CRun::FindScanVolume(uint32_t sector, ScanVolume& volume)
{
    // The locked volume of the source that holds the sector, or the next one
    // after it; only a volume this run holds has a map that cannot change.
    const VolumeLockRecord* best = nullptr;
    for (const VolumeLockRecord& record : g_volumeLockList.Records())
    {
        if (record.disk != m_source || record.handle < 0 || record.length == 0)
            continue;
        const uint64_t end = uint64_t(record.start) + record.length;
        if (end <= sector)
            continue;
        if (best == nullptr || record.start < best->start)
            best = &record;
    }
    if (best == nullptr)
        return false;
    std::shared_ptr<CVolumeBitmapScanner> scanner;
    for (const auto& known : m_scanners)
        if (known.first == best->start)
            scanner = known.second;
    if (scanner == nullptr)
    {
        const char letter = !best->letter.empty() && best->letter[0] >= 'A' && best->letter[0] <= 'Z' ? best->letter[0] : '?';
        scanner = OpenVolumeScanner(MakeDescriptorSectorReader(best->handle, 0, best->length), best->length, letter);
        if (scanner == nullptr)
            return false;
        m_scanners.emplace_back(best->start, scanner);
    }
    volume.firstSector = best->start;
    volume.sectors = best->length;
    volume.nextFreeRun = FreeSectorRunsOf(scanner, best->start);
    return true;
}

bool CRun::TransferPartitionImageSectorZero(uint8_t passKind)
{
    std::vector<uint8_t> buffer(kSectorBufferBytes);
    const BlockRefEx block(static_cast<uint16_t>(buffer.size()), buffer.data(), nullptr);
    CCount64 zero(0);
    if (passKind == kPassCopy && m_targets[0] == kImageDrive)
    {
        g_sourceDisk->SelectDisk(m_source);
        if (g_sourceDisk->ReadSectorsChecked(8, false, &zero, 1, block, 0) != kSectorsDone)
            return false;
        CCount64 target(0);
        g_targetDisk->SelectDisk(kImageDrive);
        return g_targetDisk->ReadSectorsChecked(9, true, &target, 1, block, 0) == kSectorsDone;
    }
    CHardDisk& image = m_source == kImageDrive ? *g_sourceDisk : *g_targetDisk;
    image.SelectDisk(kImageDrive);
    if (image.ReadSectorsChecked(8, false, &zero, 1, block, 0) != kSectorsDone)
        return false;
    // The source disk's sector 0: the boot code a restored partition's
    // target may get.
    if (passKind == kPassCopy && m_source == kImageDrive)
        m_sourceSector0.assign(buffer.begin(), buffer.begin() + 512);
    return true;
}

uint32_t CRun::RunPass(uint8_t passKind)
{
    if (passKind == kPassCompare && m_targets[0] == kImageDrive && ImageOf(g_targetDisk.get()) == nullptr)
    {
        auto disk = std::make_unique<CImageDisk>();
        std::string name = g_imageFileName;
        g_targetDisk->SelectDisk(kImageDrive);
        const uint8_t opened = disk->Open(name, false, kReopenSplitRequest, kImageCallerReopen);
        if (opened != kImageSetOpen)
        {
            CMsgString text;
            text.Format(MsgToken(kMsgImageReopenError), unsigned(opened));
            m_resultText = CMsgString::Raw(text.Str());
            return 0xFFFFFFFFu;
        }
        g_targetDisk->SetImage(std::move(disk));
    }

    // A partition image holds the disk's sector 0 (its partition table) at
    // image sector 0 and the partition from image sector 1 on: sector 0
    // goes in first, and is read first, so the stream runs in order.
    const bool partitionImage = !m_wholeDisk && (m_targets[0] == kImageDrive || m_source == kImageDrive);
    if (partitionImage && !TransferPartitionImageSectorZero(passKind))
        return kResultUserBreak;

    CopyPassSetup setup;
    setup.passKind = passKind;
    setup.sourceDrive = m_source;
    std::copy(m_targets.begin(), m_targets.end(), setup.targets.begin());
    setup.rangeStart = m_rangeStart;
    setup.rangeLength = m_rangeLength;
    const bool imageSide = m_source == kImageDrive || m_targets[0] == kImageDrive;
    setup.blockSectors = imageSide ? 64 : 0;
    if (!m_wholeDisk && m_targets[0] == kImageDrive)
        setup.imageOffset = g_extentStart - 1;
    setup.targetOffset = m_targetOffset;
    setup.sourceOffset = m_sourceOffset;
    if (HasTask(kTaskBackup) || m_compareBackupSectors != 0)
        setup.scrambleMode = kScrambleScramble;
    else if (HasTask(kTaskRevBackup))
        setup.scrambleMode = kScrambleDescramble;
    setup.partitionRange = !m_wholeDisk || m_partitionPass;
    // The boot sector of a partition that lands at a new place (or gets a
    // new size) is made to fit it.
    if ((m_placed || m_partitionPass) && m_targets[0] != kImageDrive)
        setup.hooks.adjustBootSector = [this](uint8_t* block, uint16_t sectors, uint32_t targetSector,
                                              bool partitionStart) {
            return AdjustBootBlock(block, sectors, targetSector, partitionStart);
        };
    setup.hooks.splitBlock = m_splitBlock;
    setup.clusterScan = g_hdJob.clusterScan != 0 && m_source != kImageDrive;
    if (setup.clusterScan)
        setup.hooks.findScanVolume = [this](uint32_t sector, ScanVolume& volume) {
            return FindScanVolume(sector, volume);
        };
    setup.wholeDiskToDisk = m_wholeDisk && m_rangeStart == 0 && m_targets[0] != kImageDrive &&
                            m_targets[0] < kLinkDrive && !HasTask(kTaskBackup);
    setup.partitionAnalysis = g_partitionAnalysis != 0;
    // A clone's partitions are moved region by region (RunClonePass): the
    // loop itself moves nothing.
    setup.expandMode = m_cloning ? 0 : g_expandMode;
    setup.box = m_box.get();
    setup.titleWord = m_targets[0] == kImageDrive ? "Create" : "Copy";
    if (HasTask(kTaskBackup))
        setup.titleWord = "Backup";
    else if (HasTask(kTaskRevBackup))
        setup.titleWord = GetMessageTextByNumber(kMsgRestoreBackupTitle) + m_backupDate + ")";
    if (CImageDisk* image = ImageOf(g_targetDisk.get()))
        setup.fillPattern = image->File().FirstHeader().fillPattern;
    // The set is finished below, when the pass's result is known: a set
    // that failed is deleted, not finished as good.
    if (passKind == kPassCopy && m_targets[0] == kImageDrive)
        setup.hooks.finishImageTarget = []() { return uint8_t(0); };
    CopyPassOutcome outcome;
    uint32_t code = RunCopyPass(setup, outcome);
    // A copy the user stopped is never a success, whatever mode it ran in.
    if (passKind == kPassCopy && outcome.aborted && code == kResultSuccess)
        code = kResultUserBreak;
    if (passKind == kPassCopy && m_targets[0] == kImageDrive)
    {
        const uint32_t finished = FinishImageTargets(code);
        if (code == kResultSuccess)
            code = finished;
    }
    m_differences += outcome.differences;
    if (outcome.differences != 0)
        m_lastDifference = outcome.lastDifferentSector;
    return code;
}

uint8_t CRun::RunPasses()
{
    // The range: the selected extent, for an image source the saved area
    // (a partition image holds the partition from image sector 1 on).
    if (m_source == kImageDrive)
    {
        m_rangeStart = m_wholeDisk ? 0 : 1;
        const uint64_t last = ImageOf(g_sourceDisk.get()) != nullptr
                                  ? ImageOf(g_sourceDisk.get())->File().FirstHeader().lastSector
                                  : 0;
        m_rangeLength = m_wholeDisk ? static_cast<uint32_t>(last + 1) : g_extentLength;
    }
    else
    {
        m_rangeStart = m_wholeDisk ? 0 : g_extentStart;
        m_rangeLength = g_extentLength;
    }
    if (g_diskCopyLimit != 0 && m_rangeLength > g_diskCopyLimit)
        m_rangeLength = g_diskCopyLimit;
    // A placed partition goes to its planned start; the backup format keeps
    // four sectors in front of the data.
    m_targetOffset = m_placed ? m_plannedStart - m_rangeStart : HasTask(kTaskBackup) ? 4u : 0u;
    if (m_compareBackupSectors != 0)
    {
        // A compare with a backup disk reads its backup area: from sector 4
        // on, as far as the backup goes.
        m_targetOffset = 4;
        m_rangeLength = static_cast<uint32_t>(std::min<uint64_t>(m_rangeLength, m_compareBackupSectors));
    }
    m_sourceOffset = HasTask(kTaskRevBackup) ? 4u : 0u;
    const uint32_t rangeStart = m_rangeStart;
    const uint32_t rangeLength = m_rangeLength;

    std::vector<uint8_t> passes;
    if (HasTask(kTaskCopy | kTaskBackup | kTaskRevBackup))
        passes.push_back(kPassCopy);
    if (HasTask(kTaskCompare))
        passes.push_back(kPassCompare);
    g_runStartMs = platform::ClockMs();
    ResetCopyProgress();
    for (uint8_t pass : passes)
    {
        if (m_result != kResultSuccess)
            break;
        if (pass == kPassCopy)
            PrepareDiskTarget();
        m_rangeStart = rangeStart;
        m_rangeLength = rangeLength;
        const uint32_t code = m_cloning ? RunClonePass(pass) : RunPass(pass);
        if (code == 0xFFFFFFFFu)
            return kRunAgain;
        m_result = code;
        if (pass != kPassCopy)
            continue;
        if (!Simulating() && IsDiskDrive(m_targets[0]))
        {
            // The pass wrote onto disks, whatever its result: their tables
            // changed, and the kernel is told when the drives are finished
            // (a restart is offered at the end when it could not be).
            g_diskRun.targetWritten = true;
            g_diskRun.layoutChangeState = 1;
        }
        if (m_placed)
            FinishPlacedTargets();
        else if (HasTask(kTaskBackup))
            FinishBackupTargets();
        else
        {
            if (m_cloning && m_result == kResultSuccess && !WriteDeferred())
                m_result = kResultUserBreak;
            RestoreTargetTable();
        }
    }
    return kRunDone;
}

void CRun::ReleaseVolumes()
{
    // The written targets are finished at the end of the program, after
    // this release (the kernel takes a new table only while none of its
    // partitions is held), and only a disk the kernel could not be told
    // about then gets the restart offer. The release must not offer it
    // before the kernel was even asked.
    const uint8_t state = g_diskRun.layoutChangeState;
    if (state == 1)
        g_diskRun.layoutChangeState = 0;
    g_volumeLockList.Unlock(0);
    g_diskRun.layoutChangeState = state;
}

uint8_t CRun::Finish()
{
    if (m_result == kResultSuccess && m_differences != 0)
        m_result = kResultCompareDiffers;
    // The last state of the progress stays readable for a moment.
    SleepMs(2002);
    m_box.reset();
    if (m_result == kResultSuccess)
    {
        std::string text = "\n/HD... HD-";
        text += HasTask(kTaskRevBackup) ? " restore " : HasTask(kTaskBackup) ? " backup " : " copy ";
        if (HasTask(kTaskCompare))
            text += " -compare";
        text += " succesfully done\n";
        PrintOk(g_mainView, "%s", text);
        ReleaseVolumes();
        return kRunDone;
    }
    m_resultText = CMsgString::Raw(RunResultText(m_result, m_lastDifference, m_differences, m_source));
    return kRunFailed;
}

uint8_t CRun::Execute()
{
    bool done = false;
    uint8_t result = Prepare(done);
    if (done)
        return result;
    result = Choose(done);
    if (done)
        return result;
    // A simulation writes no disk: the sector path skips every write but
    // those into the image pseudo-disk (whose set is deleted at the end).
    // The choice of an image target may have switched the simulation off.
    g_diskRun.scanOnly = Simulating();
    DefaultModeTitle();
    if (HasTask(kTaskErase))
    {
        NotBuilt("ERASE", m_resultText);
        m_resultText = CMsgString::Raw(std::string("HD-ClearFkt ") + m_resultText.Str());
        return kRunFailed;
    }
    result = CheckChoice(done);
    if (done)
        return result;
    if (HasTask(kTaskCopy | kTaskCompare | kTaskBackup | kTaskRevBackup))
    {
        result = LockVolumes(done);
        if (done)
            return result;
        WarnImageSpace();
    }

    JobSummaryText summary;
    const char* function = HasTask(kTaskCopy)        ? "Copy"
                           : HasTask(kTaskBackup)    ? "Backup"
                           : HasTask(kTaskRevBackup) ? "Restore"
                                                     : "Compare";
    summary.text = CMsgString::Raw(std::string(function) + " " + DriveKey(m_source) +
                                   " -> " + DriveKey(m_targets[0]) + "\n");
    summary.source = CMsgString::Raw(DriveKey(m_source) + (m_source == kImageDrive ? " " + g_imageFileName : ""));
    summary.target = CMsgString::Raw(DriveKey(m_targets[0]) + (m_targets[0] == kImageDrive ? " " + g_imageFileName : ""));
    summary.compare = HasTask(kTaskCompare);
    summary.diskCopy = HasTask(kTaskCopy | kTaskBackup | kTaskRevBackup) && m_source != kImageDrive &&
                       m_targets[0] != kImageDrive;
    m_answer = ConfirmJobSummary(kSummaryCopy, summary);
    if (g_jobMode == 0 && g_simulation == 0)
    {
        // The job and batch files that would repeat this run are not
        // written by this build; the run itself goes on.
        CMsgString text;
        text.Format(MsgToken(kMsgDiskFunctionNotBuilt), std::string("automation job files"));
        PrintInfo(g_mainView, "%s", text.Str());
    }
    if (m_answer == kSummaryStop)
    {
        m_resultText = CMsgString(MsgToken(kMsgTaskTerminatedByUser));
        return kRunFailed;
    }
    if (m_answer == kSummaryWashFirst)
    {
        // The free space of the source volumes is not washed by this build:
        // the run stops before anything is written rather than going on
        // without the wash that was asked for.
        NotBuilt("wash", m_resultText);
        if (CImageDisk* image = ImageOf(g_targetDisk.get()))
        {
            image->File().Abandon();
            (void)image->Finish();
            g_targetDisk->SetImage(nullptr);
        }
        return kRunFailed;
    }
    CScreenCell frame;
    frame.Set(0, 0, 0x1F, ' ');
    m_box = std::make_unique<CFrameBox>(g_consoleHandle, 2, 8, 76, 21, frame, frame);
    if (Simulating())
        m_box->PrintInBox(254, 255, 0x1E, "SIMULATION-MODE IS ACTIVE");

    result = RunPasses();
    if (result != kRunDone)
        return result;
    return Finish();
}

}  // namespace

std::string RunResultText(uint32_t resultCode, uint64_t lastDifferentSector, uint32_t differentSectors,
                          uint8_t sourceDrive)
{
    CMsgString text;
    switch (resultCode)
    {
    case kResultCompareDiffers:
        text.Format("%s Error: HD's last different at Sector %lu (#%lu).", std::string("HD-Compare"),
                    static_cast<uint32_t>(lastDifferentSector), differentSectors);
        break;
    case kResultNotBackupTarget:
        text.Format("%s Error: Destination HD was not prepared to be a BACKUP HD.", std::string("HD-Backup"));
        break;
    case kResultNotBackupSource:
    case kResultNotBackupSource2:
        text.Format("%s Error: Source HD #%X is not of type BACKUP.", std::string("HD-Backup"),
                    unsigned(sourceDrive));
        break;
    case kResultChecksum:
        text.Format("%s Error: Checksum CRC32 error on source or destination HD drive ", std::string("HD-Backup"));
        break;
    case kResultImageIncomplete:
        text.Format("%s The image couldn't be created entirly. Check: Destination drive full? Other file/network "
                    "access error?",
                    std::string("HD-Backup"));
        break;
    default:
        text.Format("%s Error: User break or HDError", std::string(" /HDFunctions"));
        break;
    }
    return text.Str();
}

int ReadChainFromOrderedBlocks(const OrderedBlockReader& reader, uint64_t totalSectors, CPartitionChain& chain,
                               unsigned* sweeps)
{
    // The table sectors found, those the source was found not to hold, and
    // those the walk still asks for. A sector asked for only after the sweep
    // had passed it is late: the next sweep from the start looks for it.
    std::map<uint64_t, PartitionSector> found;
    std::set<uint64_t> absent;
    std::set<uint64_t> wanted;
    std::set<uint64_t> late;
    bool askedAbsent = false;
    const auto walk = [&]() {
        wanted.clear();
        askedAbsent = false;
        const PartitionSectorReader known = [&](uint32_t lba, uint8_t* sector512) {
            const auto at = found.find(lba);
            if (at != found.end())
            {
                std::memcpy(sector512, at->second.data(), at->second.size());
                return 0;
            }
            if (absent.count(lba) != 0)
                askedAbsent = true;
            else
                wanted.insert(lba);
            return 1;
        };
        return chain.Read(known, totalSectors);
    };

    unsigned begun = 0;
    bool sweeping = false;
    bool broken = false;
    uint64_t reached = 0;
    uint64_t first = 0;
    std::vector<uint8_t> data;
    // Takes what the block in `data` holds of the wanted sectors and walks
    // again, as long as the walk asks for more of it.
    const auto takeFromBlock = [&]() {
        int result = walk();
        const uint64_t sectors = data.size() / 512;
        for (bool more = true; more;)
        {
            more = false;
            for (uint64_t lba : wanted)
            {
                if (lba < first || lba >= first + sectors)
                    continue;
                PartitionSector& sector = found[lba];
                std::memcpy(sector.data(), data.data() + (lba - first) * 512, sector.size());
                more = true;
            }
            if (more)
                result = walk();
        }
        return result;
    };

    int result = walk();
    // Every sweep resolves each sector wanted at its start, so the sweeps
    // are bounded by the tables a chain may have.
    while (!wanted.empty() && begun <= kMaxChainRecords + 1)
    {
        if (broken)
        {
            absent.insert(wanted.begin(), wanted.end());
            result = walk();
            continue;
        }
        for (auto at = late.begin(); at != late.end();)
            at = wanted.count(*at) != 0 ? std::next(at) : late.erase(at);
        if (!sweeping || late.size() == wanted.size())
        {
            ++begun;
            sweeping = true;
            reached = 0;
            late.clear();
            if (reader(true, first, data) != 0)
            {
                broken = true;
                continue;
            }
        }
        else if (reader(false, first, data) != 0)
        {
            broken = true;
            continue;
        }
        if (data.empty())
        {
            // The source ends: what this sweep looked for in time is not in
            // it.
            for (uint64_t lba : wanted)
                if (late.count(lba) == 0)
                    absent.insert(lba);
            sweeping = false;
            result = walk();
            continue;
        }
        // A wanted sector in front of the block lies in a hole.
        for (uint64_t lba : wanted)
            if (lba < first && late.count(lba) == 0)
                absent.insert(lba);
        reached = std::max(reached, first + data.size() / 512);
        const std::set<uint64_t> before = wanted;
        result = takeFromBlock();
        for (uint64_t lba : wanted)
            if (before.count(lba) == 0 && lba < reached)
                late.insert(lba);
    }
    if (sweeps != nullptr)
        *sweeps = begun;
    if (!wanted.empty() || askedAbsent)
        return kChainReadFailed;
    return result;
}

void FillPartSizeTableFromChain(const CPartitionChain& chain, CPartSizeTable& table)
{
    table.Clear();
    const std::vector<PartitionChainRecord>& records = chain.Records();
    for (uint8_t slot = 1; slot <= 4; ++slot)
    {
        for (const PartitionChainRecord& mbr : records)
        {
            if (mbr.table != 0 || mbr.slot != slot || mbr.type == 0)
                continue;
            table.Add(mbr.type, mbr.firstSector, mbr.raw.FirstSector(), mbr.length);
            if (!mbr.extended)
                continue;
            for (const PartitionChainRecord& record : records)
                if (record.table != 0 && record.mbrSlot == slot && record.type != 0)
                    table.Add(record.type, record.firstSector, record.raw.FirstSector(), record.length);
        }
    }
}

bool ChainIsWhole(int result) { return result == kChainOk || result == kChainNoSignature; }

std::string BuildBackupStamp(uint32_t lastSector, const std::tm& when, const std::string& owner)
{
    CMsgString stamp;
    stamp.Format("@TS:%8.8lx.%8.8lx@BD:%4.4u%2.2u%2.2u%2.2u%2.2u@UN:%s@", 0u, lastSector,
                 static_cast<unsigned>(when.tm_year + 1900), static_cast<unsigned>(when.tm_mon + 1),
                 static_cast<unsigned>(when.tm_mday), static_cast<unsigned>(when.tm_hour),
                 static_cast<unsigned>(when.tm_min), owner);
    return stamp.Str();
}

uint8_t RunHdFunctions(const std::string& title, CMsgString& resultText)
{
    CRun run(title, resultText);
    return run.Execute();
}

uint8_t RunHdFunctionsEntry(const std::string& title, CMsgString& resultText)
{
    g_diskManagementOffer = 0;
    return RunHdFunctions(title, resultText);
}

void InstallHdFunctions()
{
    InstallImageDiskLayer();
    InstallVolumeLockGuard();
    static CMappedLockBackend backend;
    g_volumeLockList.SetBackend(&backend);
    g_diskListHooks.presentLetters = [] {
        (void)RescanDriveMap();
        return g_driveMap.LetterMask();
    };
    g_runHdFunctionsHook = [](const std::string& title, CMsgString& resultText) {
        CopyHdJobToDiskRun();
        return RunHdFunctionsEntry(title, resultText);
    };
}
