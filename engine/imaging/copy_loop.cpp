// The copy and compare loop of the disk functions.
#include "engine/imaging/copy_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "engine/disk/disk_table.h"
#include "engine/disk/hard_disk.h"
#include "engine/disk/physical_drive.h"
#include "engine/imaging/copy_progress.h"
#include "engine/imaging/hd_functions.h"
#include "engine/imaging/image_disk.h"
#include "engine/imaging/image_stream.h"
#include "engine/shell/console_window.h"
#include "engine/shell/memory_helpers.h"
#include "engine/shell/message_box.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/text_view.h"
#include "platform/clock.h"
#include "platform/drives.h"

namespace
{

constexpr uint32_t kSectorBytes = 512;
// 512 / 4 = 128 dwords. The product with a block's sector count has to fit the 16-bit counts the
// dword helpers get: a block has at most 127 sectors (65535 / 512), so at most 127 x 128 = 16256
// dwords.
constexpr uint16_t kDwordsPerSector = kSectorBytes / 4;
// The partition area of a sector 0.
constexpr size_t kPartitionAreaOffset = 0x1BE;
// 0x1BE + 64 = 510, so clearing this area leaves the last two bytes of the sector, the boot
// signature, as they were read.
constexpr size_t kPartitionAreaBytes = 64;
// The dword of a file record that the file system rewrites on its own.
constexpr uint32_t kFileRecordUsnOffset = 0x28;
// Where the cluster-scan mode letter goes in the status view.
constexpr uint8_t kModeLetterColumn = 68;
constexpr uint16_t kModeLetterRow = 5;
// Rows of the progress box (counted from its top).
constexpr uint8_t kBoxTextColumn = 3;
constexpr uint8_t kBoxInfoRow = 3;
constexpr uint8_t kBoxDifferenceRow = 5;
// The target's line goes into the row below this one (kBoxSourceRow + 1), so row 8 is taken as
// well.
constexpr uint8_t kBoxSourceRow = 7;
constexpr uint8_t kBoxBottomRow = 255;
constexpr uint8_t kBoxCentred = 254;

const char kCompareCaption[] = "CompareError";
const char kDifferingBytesLine[] = "(%u bytes are different ) \n";
const char kFurtherDifferenceLine[] = "Diff: Sec:%lu Off:%lu Diff#%u\n";
const char kStartSectorPrompt[] = "Enter startsector";
const char kStartSectorFormat[] = "0x%8.8lX";

bool IsPhysical(uint8_t drive)
{
    return drive >= platform::kFirstDriveNumber &&
           drive < platform::kFirstDriveNumber + platform::kMaxPhysicalDrives;
}

// The access flags are those of the entry the disk has selected at the moment of the call; with no
// entry selected the answer is false. EndMarks uses this to choose which disks get a mark.
bool GoesOverLink(const CHardDisk& disk)
{
    const DiskTableEntry* entry = disk.SelectedEntry();
    return entry != nullptr && (entry->accessFlags & (kAccessParallel | kAccessImageViaLink)) != 0;
}

uint32_t Clamp32(uint64_t value)
{
    // Saturates instead of cutting off the high half: 0x100000010 becomes 0xFFFFFFFF, where a
    // plain cast would give 16 and a huge range would look tiny.
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(value);
}

// Sectors the bad-sector list of a disk grew by (its count starts at 1 when
// the list is opened).
uint32_t BadSectorsAdded(uint32_t before, uint32_t after)
{
    // An unchanged count adds nothing, and a count that went down must not wrap to a huge unsigned
    // number.
    if (after <= before)
        return 0;
    uint32_t added = after - before;
    // The opening count of 1 is not a bad sector. From 0 to 3 means two sectors were listed, from
    // 3 to 5 also two.
    if (before == 0)
        added -= 1;
    return added;
}

// A fill pattern from the clock: never the pattern that means "none".
uint32_t TimeFillPattern()
{
    uint32_t id = uint32_t(std::time(nullptr)) ^ (uint32_t(platform::ClockMs()) << 7);
    // ClusterScanSkips blocks draw a pattern while the current one equals kUnsetFillPattern, so
    // returning that value would make Sweep draw a new pattern at the next skipped block and the
    // pass would end up with several.
    if (id == kUnsetFillPattern)
        ++id;
    return id;
}

// The block of `sectors` sectors starting at `position` lies inside the
// current free run of the scanned volume (nothing of it is in use).
struct ScanState
{
    // Set in Prepare. ClusterScanSkips clears it when no usable volume is found, and from then on
    // the rest of the pass reads every block. While it is set, Sweep does not take the dirty-scan
    // jump.
    bool active = false;
    bool haveVolume = false;
    ScanVolume volume;
    uint64_t volumeEnd = 0;
    bool runsLeft = false;
    // The current free run is half open: freeStart is its first sector, freeEnd the sector behind
    // its last. Both are in the same numbering as the source position, not relative to the volume.
    uint64_t freeStart = 0;
    uint64_t freeEnd = 0;
};

void ShowModeLetter(char letter)
{
    const char text[2] = {letter, '\0'};
    g_statusView.WriteViewText(kModeLetterColumn, kModeLetterRow, uint8_t(g_statusView.m_defaultAttribute), text);
}

// Carries one pass from start to end and is not made for a second one: the scan state, fill
// pattern and result are not reset. Run calls Prepare, then Sweep once for a copy or once per
// target for a compare, then EndMarks and FinishTargets. m_result is the shared brake: the block
// loop runs on while it is 0, and later steps fill it when no earlier fault is there, so the first
// fault is the one reported. Setup and outcome are held by reference and must outlive the object.
class CCopyPass
{
public:
    CCopyPass(const CopyPassSetup& setup, CopyPassOutcome& outcome) : m_setup(setup), m_outcome(outcome) {}

    uint32_t Run();

private:
    bool Prepare();
    void ShowTitle();
    bool AskStartSector();
    // One sweep over the range: every target of `targets` (one write to all
    // of them) in a copy pass, the one target in a compare pass.
    void Sweep(const std::vector<uint8_t>& targets);
    bool ClusterScanSkips(uint64_t sourcePosition, uint32_t sectors);
    int WriteBlock(uint64_t targetSector, uint32_t sectors, bool firstBlock);
    // Writes the pieces of the block read at `position` (the split hook).
    uint32_t WritePieces(uint64_t position, uint32_t sectors);
    void CompareBlock(uint64_t position, uint32_t sectors);
    void ReportDifference(uint64_t position, const BlockDifference& difference);
    void AfterRead(CHardDisk& disk, uint32_t badBefore, uint16_t errorsBefore, uint32_t sectors);
    bool PollProgress(uint64_t position);
    void EndMarks();
    void FinishTargets();
    BlockRefEx FirstBuffer() const
    {
        return BlockRefEx(g_copyBuffers.size, g_copyBuffers.first, g_copyBuffers.second);
    }
    BlockRefEx SecondBuffer() const { return BlockRefEx(g_copyBuffers.size, g_copyBuffers.second, nullptr); }
    bool Copying() const { return m_setup.passKind == kPassCopy; }
    bool SourceIsImage() const { return m_setup.sourceDrive == kImageDrive; }

    const CopyPassSetup& m_setup;
    CopyPassOutcome& m_outcome;
    CHardDisk* m_source = nullptr;
    CHardDisk* m_target = nullptr;
    std::vector<uint8_t> m_targets;
    uint32_t m_result = 0;
    uint64_t m_start = 0;
    uint64_t m_end = 0;
    uint16_t m_blockSectors = 0;
    // Handed by address to ShowCopyProgress, which can change it during the pass, so the spacing
    // of the polls need not stay the same. PollProgress explains how it is applied.
    uint16_t m_pollMask = kPollMaskSlow;
    uint32_t m_fillPattern = kUnsetFillPattern;
    bool m_imageTarget = false;
    // Set when the boot sector hook answers kResultUserBreak. Run then calls restoreSectorZero,
    // after the targets are finished.
    bool m_shrinkRefused = false;
    bool m_stop = false;
    // Tells handles opened by this pass from those already held before it. Run clears the handle
    // table when it is set and otherwise leaves the table as it was found.
    bool m_openedHandles = false;
    bool m_multiTargetBefore = false;
    ScanState m_scan;
};

uint32_t CCopyPass::Run()
{
    // After a failed Prepare the disk objects may be null, and no transfer has begun, so the pass
    // ends here without end marks or finishing a target.
    if (!Prepare()) {
        m_outcome.resultCode = m_result;
        return m_result;
    }
    // The disk object's count goes on across passes. Taking the difference to this value at the
    // end leaves out failures of earlier passes.
    const uint32_t failedWritesBefore = m_target->FailedWrites();

    if (Copying() || m_targets.size() == 1) {
        Sweep(m_targets);
    } else {
        // A compare reads each target in turn over the whole range: the
        // target disk object stays on one drive for a sweep.
        for (uint8_t drive : m_targets) {
            // A stop by the user or a non-zero result in one sweep also keeps the remaining
            // targets from being compared.
            if (m_result != 0 || m_stop)
                break;
            Sweep(std::vector<uint8_t>{drive});
        }
    }

    // End of the pass.
    if (m_result == kCompareStopCode)
        m_result = 0;
    if (m_result == 0 && !m_outcome.aborted) {
        // The last blocks are shown and posted too: a pass that went through
        // ends at 100 %, however soon after the last update it ends.
        ResetCopyProgress();
        // A local copy, since the call may change the mask. The key it returns is ignored: the
        // range is done and there is nothing left to stop.
        uint16_t mask = m_pollMask;
        (void)ShowCopyProgress(m_setup.box, Copying() ? kProgressCopy : kProgressCompare, CCount64(m_end),
                               CCount64(m_start), CCount64(m_end), m_imageTarget && Copying(),
                               uint16_t(m_blockSectors * kSectorBytes), &mask);
    }
    // The end mark goes through the target disk object, so it has to be sent before FinishTargets
    // finishes the image set behind that object. Both steps also run after a fault or a user stop.
    EndMarks();
    if (Copying())
        FinishTargets();
    if (m_shrinkRefused && m_setup.hooks.restoreSectorZero)
        m_setup.hooks.restoreSectorZero();
    if (m_openedHandles)
        g_targetHandles.Clear();
    // Sweep turns the mode on for several targets and off for a compare. The disk object is
    // global, so later users must find the mode as it was.
    m_target->SetMultiTargetMode(m_multiTargetBefore);

    m_outcome.failedWrites = m_target->FailedWrites() - failedWritesBefore;
    // Sectors the disks did not give or take never end as a success: the
    // copy went on to save what could be saved, but it is not complete.
    if ((m_outcome.unreadableSectors != 0 || m_outcome.failedWrites != 0) && m_result == 0 &&
        !(m_outcome.aborted && !Copying())) {
        PrintError(g_mainView, MsgToken(kMsgCopyTransferErrors), m_outcome.unreadableSectors,
                   m_outcome.failedWrites);
        m_result = kResultUserBreak;
    }
    m_outcome.resultCode = m_result;
    return m_result;
}

// Checks the setup and fills the members the sweep relies on: disks, targets, block size and
// range. On false m_result is already set, and Run returns it. The order matters: the start sector
// must be known before ShowTitle prints the number of sectors, and the copy buffers must exist
// before the block size is worked out from their transfer limit.
bool CCopyPass::Prepare()
{
    AllocDriveObjects();
    m_source = g_sourceDisk.get();
    m_target = g_targetDisk.get();
    for (uint8_t drive : m_setup.targets) {
        // The first kNoDrive ends the list; entries behind it are not looked at.
        if (drive == kNoDrive)
            break;
        m_targets.push_back(drive);
    }
    if (m_source == nullptr || m_target == nullptr || m_targets.empty() || m_setup.sourceDrive == kNoDrive) {
        m_result = kResultUserBreak;
        return false;
    }
    // Sweep calls this hook for each block in expand mode without testing it again, and calling an
    // empty std::function throws.
    if (m_setup.expandMode != 0 && !m_setup.hooks.findPlannedPartition) {
        PrintError(g_mainView, MsgToken(kMsgExpansionWithoutLayout));
        m_result = kResultUserBreak;
        return false;
    }
    // Several targets are written through a table of CPhysicalDrive objects, so an image or a
    // cable drive cannot be one of them.
    if (m_targets.size() > 1) {
        for (uint8_t drive : m_targets) {
            if (!IsPhysical(drive)) {
                PrintError(g_mainView, MsgToken(kMsgSeveralTargetsNotDisks), unsigned(drive));
                m_result = kResultUserBreak;
                return false;
            }
        }
    }
    if (g_copyBuffers.first == nullptr)
        AllocateCopyBuffers();
    // Whole sectors that fit the transfer limit, capped by the request limit. A limit of 65000
    // bytes would give 126 sectors (64512 bytes), before the cap. A setup may ask for smaller
    // blocks, never for larger ones.
    const uint16_t limit = uint16_t(std::min<uint32_t>(g_copyBuffers.transferLimit / kSectorBytes,
                                                       kMaxSectorsPerRequest));
    m_blockSectors = m_setup.blockSectors == 0 ? limit : std::min(m_setup.blockSectors, limit);
    // With 0 sectors per block Sweep would not move forward and PollProgress would divide by zero.
    if (m_blockSectors == 0) {
        m_result = kResultUserBreak;
        return false;
    }

    m_start = m_setup.rangeStart;
    m_end = m_start + m_setup.rangeLength;
    if (!m_setup.partitionAnalysis && !AskStartSector()) {
        m_result = kResultUserBreak;
        return false;
    }
    // The start moves while m_end stays, so a start sector of 100 in a range of 1000 leaves 900
    // sectors. Positions keep counting in the numbering of the whole range, and the offsets to
    // source and target remain valid.
    m_start += m_outcome.startSector;

    for (uint8_t drive : m_targets)
        m_imageTarget = m_imageTarget || drive == kImageDrive;
    m_fillPattern = m_setup.fillPattern;
    // An image source or a missing hook switches the cluster scan off even when the setup asks for
    // it; the letter S then shows that the pass goes sector by sector.
    m_scan.active = m_setup.clusterScan && !SourceIsImage() && static_cast<bool>(m_setup.hooks.findScanVolume);
    if (m_setup.clusterScan && !m_scan.active)
        ShowModeLetter('S');
    if (Copying())
        g_imageBytes.Zero();
    m_multiTargetBefore = m_target->MultiTargetMode();
    ResetCopyProgress();
    ShowTitle();
    return true;
}

// Stores an offset from the start of the range, not a disk sector; Prepare adds it to m_start. A
// cancelled prompt does not cancel the pass: it starts at the beginning of the range.
bool CCopyPass::AskStartSector()
{
    const uint32_t length = m_setup.rangeLength;
    if ((g_questionMode & 1) == 0) {
        // Nobody to ask: the value offered, when it lies inside the range.
        m_outcome.startSector = m_setup.forensicStart < length ? m_setup.forensicStart : 0;
        return true;
    }
    for (;;) {
        CMsgString offered;
        offered.Format(kStartSectorFormat, m_setup.forensicStart < length ? m_setup.forensicStart : 0u);
        std::string value = offered.Str();
        if (PromptString(0, value, CMsgString(kStartSectorPrompt)) != 1) {
            // Cancelled: from the beginning of the range.
            m_outcome.startSector = 0;
            return true;
        }
        errno = 0;
        char* end = nullptr;
        // Base 0 follows the prefix: the offered text with its 0x is read as hexadecimal, 100 as
        // decimal and 010 as octal 8. The checks below refuse trailing text, overflow (errno) and
        // a leading minus, which strtoull would accept and wrap into a large positive number.
        const unsigned long long typed = std::strtoull(value.c_str(), &end, 0);
        const bool number = !value.empty() && end != nullptr && *end == '\0' && errno == 0 && value[0] != '-';
        // A start at or past the range's end would leave nothing, or wrap
        // the length: asked again.
        if (number && typed < length) {
            m_outcome.startSector = uint32_t(typed);
            return true;
        }
    }
}

void CCopyPass::ShowTitle()
{
    CFrameBox* box = m_setup.box;
    if (box == nullptr)
        return;
    CMsgString title;
    if (Copying())
        title.Format(MsgToken(kMsgCopyPassTitle), m_setup.titleWord, unsigned(m_setup.sourceDrive),
                     unsigned(m_targets.front()));
    else
        title.Format(MsgToken(kMsgComparePassTitle), unsigned(m_setup.sourceDrive), unsigned(m_targets.front()));
    box->PrintTitle(title.Str());
    CMsgString info;
    // Counted after the start sector was applied, so it shows what this pass will handle and not
    // the full range. A count above 32 bits is shown as the largest 32-bit number.
    info.Format(MsgToken(kMsgSectorsWillBeHandled), Clamp32(m_end - m_start));
    box->PrintInBox(kBoxTextColumn, kBoxInfoRow, box->TextAttribute(), info.Str());
    // The two drives of the pass under their headings.
    CMsgString source(MsgToken(kMsgSummarySource));
    source.AppendFormat(" #%X", unsigned(m_setup.sourceDrive));
    box->PrintInBox(kBoxTextColumn, kBoxSourceRow, box->TextAttribute(), source.Str());
    CMsgString target(MsgToken(kMsgSummaryDestination));
    target.AppendFormat(" #%X", unsigned(m_targets.front()));
    box->PrintInBox(kBoxTextColumn, kBoxSourceRow + 1, box->TextAttribute(), target.Str());
    if (g_simulation != 0) {
        CMsgString simulation;
        simulation.Format(MsgToken(kMsgSimulationActive));
        box->PrintInBox(kBoxCentred, kBoxBottomRow, kAttrError, simulation.Str());
    }
}

// Needs the two counters as they were just before the request. Growth of the bad-sector list gives
// the exact number. Without it, a changed error counter or a pending dirty-scan jump means the
// whole block counts: 64 sectors for a block of 64. The counter is tested for being different, not
// larger, so its 16-bit wrap does no harm.
void CCopyPass::AfterRead(CHardDisk& disk, uint32_t badBefore, uint16_t errorsBefore, uint32_t sectors)
{
    const uint32_t listed = BadSectorsAdded(badBefore, disk.BadSectorCount());
    if (listed != 0)
        m_outcome.unreadableSectors += listed;
    else if (disk.ErrorCounter() != errorsBefore || g_dirtyScanSkip > 1)
        // Fill mode: the request counted as read with nothing in it.
        m_outcome.unreadableSectors += sectors;
}

// Says whether the block at sourcePosition lies wholly in free space of a scanned volume. It walks
// the free runs forward with the position, so the hook has to deliver them in ascending order. If
// in doubt it answers false and the block is read, which costs time but loses no data.
bool CCopyPass::ClusterScanSkips(uint64_t sourcePosition, uint32_t sectors)
{
    if (!m_scan.active)
        return false;
    if (!m_scan.haveVolume || sourcePosition >= m_scan.volumeEnd) {
        ScanVolume volume;
        // The hook takes a 32-bit sector, so a position beyond that ends the scan rather than
        // being cut down to a wrong sector. A volume of no sectors, or one without a run source,
        // ends it too.
        if (sourcePosition > 0xFFFFFFFFull || !m_setup.hooks.findScanVolume(uint32_t(sourcePosition), volume) ||
            volume.sectors == 0 || !volume.nextFreeRun) {
            // No volume from here on: the rest goes sector by sector.
            m_scan.active = false;
            m_scan.haveVolume = false;
            ShowModeLetter('S');
            return false;
        }
        m_scan.volume = std::move(volume);
        m_scan.haveVolume = true;
        m_scan.volumeEnd = uint64_t(m_scan.volume.firstSector) + m_scan.volume.sectors;
        m_scan.runsLeft = true;
        // An empty run at 0 makes the loop below fetch the first run of the new volume at once
        // instead of testing against a run of the previous one.
        m_scan.freeStart = 0;
        m_scan.freeEnd = 0;
        ShowModeLetter('T');
    }
    if (sourcePosition < m_scan.volume.firstSector)
        return false;  // before the volume (a gap between partitions): read
    // Passes over runs that end at or before the position. The current run is kept across calls,
    // since one long run usually covers many blocks.
    while (m_scan.runsLeft && m_scan.freeEnd <= sourcePosition) {
        uint64_t start = 0;
        uint64_t length = 0;
        if (!m_scan.volume.nextFreeRun(start, length)) {
            m_scan.runsLeft = false;
            break;
        }
        m_scan.freeStart = start;
        m_scan.freeEnd = start + length;
    }
    // A partly free block must be read. With a free run from 100 up to 150 and blocks of 16: the
    // block at 96 starts too early, the one at 112 (to 128) is skipped, and the one at 144 would
    // end at 160 and is read.
    const uint64_t blockEnd = sourcePosition + sectors;
    return m_scan.runsLeft && m_scan.freeStart <= sourcePosition && blockEnd <= m_scan.freeEnd &&
           blockEnd <= m_scan.volumeEnd;
}

// A copy pass has no other use for the second buffer, so the hook may build a replacement for the
// first sector there. That sector is then written alone and the rest follows from the block as
// read: 64 sectors at 0 become one at 0 and 63 at 1. Returns the result of the first write that
// failed, or 0.
int CCopyPass::WriteBlock(uint64_t targetSector, uint32_t sectors, bool firstBlock)
{
    uint8_t* block = g_copyBuffers.first;
    if (firstBlock && m_setup.hooks.preparedSectorZero && m_setup.hooks.preparedSectorZero(g_copyBuffers.second)) {
        CCount64 at(targetSector);
        int result = m_target->ReadSectorsChecked(kTagLoopWrite, true, &at, 1, SecondBuffer(), 0);
        // A block of one sector is done here; going on would ask for a write of 0 sectors.
        if (result != 0 || sectors == 1)
            return result;
        CCount64 rest(targetSector + 1);
        return m_target->ReadSectorsChecked(kTagLoopWrite, true, &rest, uint16_t(sectors - 1),
                                            BlockRefEx(uint16_t(g_copyBuffers.size - kSectorBytes),
                                                       block + kSectorBytes, nullptr),
                                            0);
    }
    CCount64 at(targetSector);
    return m_target->ReadSectorsChecked(kTagLoopWrite, true, &at, uint16_t(sectors), FirstBuffer(), 0);
}

// Each piece brings its own target sector, so the target that Sweep worked out is not used here.
// Pieces are written in the order of the hook and the first fault ends the block, leaving earlier
// pieces on the target. The range test subtracts instead of adding, so large values cannot wrap
// past it: in a block of 64, a piece at offset 60 may have at most 4 sectors.
uint32_t CCopyPass::WritePieces(uint64_t position, uint32_t sectors)
{
    std::vector<BlockPiece> pieces;
    m_setup.hooks.splitBlock(position, sectors, pieces);
    for (const BlockPiece& piece : pieces) {
        // A piece outside the block read would write what was never read.
        if (piece.sectors == 0 || piece.offset >= sectors || piece.sectors > sectors - piece.offset)
            return kResultUserBreak;
        uint8_t* data = g_copyBuffers.first + size_t(piece.offset) * kSectorBytes;
        if (piece.partitionBegins && m_setup.hooks.adjustBootSector) {
            const uint32_t adjusted = m_setup.hooks.adjustBootSector(data, uint16_t(piece.sectors),
                                                                     uint32_t(piece.targetSector), true);
            if (adjusted == kResultUserBreak)
                m_shrinkRefused = true;
            if (adjusted != 0)
                return adjusted;
        }
        CCount64 at(piece.targetSector);
        // The data begins inside the buffer, so the size given is what remains behind that point;
        // the full size would let the request reach past the buffer's end.
        const BlockRefEx block(uint16_t(g_copyBuffers.size - piece.offset * kSectorBytes), data, nullptr);
        const int written = m_target->ReadSectorsChecked(kTagLoopWrite, true, &at, uint16_t(piece.sectors), block, 0);
        if (written != 0)
            return uint32_t(written);
    }
    return 0;
}

// Called once for each differing block, so the count is of blocks, not bytes. Offset 1300 in a
// block at position 100 is reported as sector 102 (1300 >> 9 = 2), byte 276. The sector is the
// pass position, without the source offset.
void CCopyPass::ReportDifference(uint64_t position, const BlockDifference& difference)
{
    ++m_outcome.differences;
    const uint32_t sector = Clamp32(position + (difference.offset >> 9));
    const uint32_t byte = difference.offset & (kSectorBytes - 1);
    m_outcome.lastDifferentSector = sector;
    if (m_outcome.differences == 1) {
        CMsgString text;
        text.Format(MsgToken(kMsgCompareLockHint));
        text.AppendFormat(MsgToken(kMsgCompareDifferentAt), sector, byte);
        text.AppendFormat(kDifferingBytesLine, difference.differingBytes);
        // The user is asked at the first difference of the pass, also with several targets. Yes
        // ends the pass as different; after another answer, further differences get one line each
        // in the info view.
        if (ShowMessageBox(text.Str(), kCompareCaption, kCompareBoxFlags) == kIdYes)
            m_result = kResultCompareDiffers;
    } else {
        PrintInfo(g_infoView, kFurtherDifferenceLine, sector, byte, m_outcome.differences);
        // Stops the sweep like a fault does; Run turns the code back into 0, and the differences
        // stay in the outcome.
        if ((g_logLevel & kLogLevelCompareStop) != 0)
            m_result = kCompareStopCode;
    }
    if (m_setup.box != nullptr) {
        CMsgString count;
        count.Format(MsgToken(kMsgDifferentSectorsCount), m_outcome.differences);
        m_setup.box->PrintInBox(kBoxTextColumn, kBoxDifferenceRow, m_setup.box->TextAttribute(), count.Str());
    }
}

void CCopyPass::CompareBlock(uint64_t position, uint32_t sectors)
{
    const uint32_t bytes = sectors * kSectorBytes;
    const BlockDifference difference = CompareCopyBlocks(g_copyBuffers.first, g_copyBuffers.second, bytes);
    if (!difference.found)
        return;
    if (SourceIsImage()) {
        // The block that the image stream's end record follows.
        auto* image = dynamic_cast<CImageDisk*>(m_source->Image());
        if (image != nullptr && IsEndRecord(LoadLinkBlockHeader(image->Stream().PendingRecord())))
            return;
    }
    ReportDifference(position, difference);
}

bool CCopyPass::PollProgress(uint64_t position)
{
    const uint64_t left = m_end > position ? m_end - position : 0;
    // Rounded up, so a partial last block counts: 100 sectors left in blocks of 64 are 2. Counting
    // the blocks left instead of those done makes the end of the range a polling point with
    // whatever mask, because 0 & mask is 0. A mask of 15 would poll at every 16th block.
    const uint64_t blocksLeft = (left + m_blockSectors - 1) / m_blockSectors;
    if ((blocksLeft & m_pollMask) != 0)
        return false;
    const uint16_t key = ShowCopyProgress(m_setup.box, Copying() ? kProgressCopy : kProgressCompare,
                                          CCount64(position), CCount64(m_start), CCount64(m_end),
                                          m_imageTarget && Copying(), uint16_t(m_blockSectors * kSectorBytes),
                                          &m_pollMask);
    if (key != kUserAbortKey)
        return false;
    m_outcome.aborted = true;
    // A copy the user stopped is never a success, in the forensic sector
    // mode too: the target holds only part of the range. A stopped compare
    // ends without a fault of its own.
    if (Copying())
        m_result |= kResultUserBreak;
    else if (m_setup.partitionAnalysis)
        m_result = 0;
    return true;
}

// Moves from m_start to m_end block by block. position counts in the range's own numbering; the
// source and target sectors are derived from it anew for each block, so every jump over a hole
// must move position and the derived sectors together. Leaving the loop with m_result at 0 is a
// regular end, also when an image ends before the range does.
void CCopyPass::Sweep(const std::vector<uint8_t>& targets)
{
    const uint16_t blockBytes = uint16_t(m_blockSectors * kSectorBytes);
    const uint32_t length = Clamp32(m_end - m_start);
    // A compare reads one target at a time through the target disk object.
    if (!Copying())
        m_target->SetMultiTargetMode(false);
    // The run checksum is what a partner engine checks at the end of a run;
    // the local disks and image sets of a copy have nobody to check it
    // against, and it would cost more than the copy itself.
    m_source->BeginTransfer(length, false, blockBytes, 0, m_setup.sourceDrive);
    m_target->BeginTransfer(length, Copying(), blockBytes, 0, targets.front());
    const bool targetIsImage = targets.front() == kImageDrive;
    if (targets.size() > 1) {
        // One write goes to every target through the handle table.
        bool held = true;
        for (uint8_t drive : targets) {
            bool found = false;
            for (const auto& handle : g_targetHandles.drives)
                found = found || (handle != nullptr && handle->OpenDrive() == drive && handle->IsOpen());
            // Every target needs an open handle. If one is missing, the whole table is built anew
            // rather than filled up, so no handle of another drive stays in it to receive the
            // writes.
            held = held && found;
        }
        if (!held) {
            g_targetHandles.Clear();
            // Set before the first drive is opened: if a later one fails, Run still clears those
            // already open.
            m_openedHandles = true;
            for (size_t i = 0; i < targets.size(); ++i) {
                g_targetHandles.drives[i] = std::make_unique<CPhysicalDrive>(targets[i]);
                if (!g_targetHandles.drives[i]->IsOpen()) {
                    m_result = kResultUserBreak;
                    return;
                }
            }
        }
        m_target->SetMultiTargetMode(true);
    }

    uint64_t position = m_start;
    bool firstBlock = true;
    while (position < m_end && m_result == 0 && !m_stop) {
        // Blocks jumped over after read errors (the dirty scan).
        if (!m_scan.active && g_dirtyScanSkip > 1) {
            // A skip of 4 with 64-sector blocks jumps 256 sectors, cut at the end of the range.
            // The jumped sectors are neither read nor written and count as skipped, not as
            // unreadable. The reset to 1 lets the next block be tried again.
            const uint64_t jump = std::min<uint64_t>(uint64_t(g_dirtyScanSkip) * m_blockSectors, m_end - position);
            position += jump;
            m_outcome.skippedSectors += uint32_t(jump);
            g_dirtyScanSkip = 1;
            firstBlock = false;
            continue;
        }
        uint32_t sectors = uint32_t(std::min<uint64_t>(m_blockSectors, m_end - position));
        uint64_t sourcePosition = position + m_setup.sourceOffset;
        // Decided before expand mode may shorten the block. That is harmless: a shorter block from
        // the same start lies in the same free run.
        const bool skip = ClusterScanSkips(sourcePosition, sectors);

        uint64_t targetSector = CopyTargetSector(position, m_setup.targetOffset, m_setup.imageOffset);
        bool partitionBegins = false;
        if (m_setup.expandMode != 0) {
            PlannedPartition planned;
            if (position <= 0xFFFFFFFFull && m_setup.hooks.findPlannedPartition(uint32_t(position), planned) &&
                position >= planned.sourceStart) {
                // Each partition has its own shift. With source start 2048, target start 4096 and
                // the next partition at 10000, position 9984 goes to 4096 + 7936 = 12032, and a
                // block of 64 is cut to 16 sectors. Without the cut its tail would be written with
                // the wrong partition's shift, and the next block would not begin at the
                // partition's start.
                targetSector = uint64_t(planned.targetStart) + (position - planned.sourceStart);
                if (planned.nextSourceStart > position && position + sectors > planned.nextSourceStart)
                    sectors = uint32_t(planned.nextSourceStart - position);
                partitionBegins = position == planned.sourceStart;
            }
        }

        if (skip) {
            // Drawn at the first skipped block and kept for the rest of the pass. An image target
            // is told the pattern; for a plain disk the cast gives null and nothing needs telling.
            if (m_fillPattern == kUnsetFillPattern) {
                m_fillPattern = m_setup.hooks.newFillPattern ? m_setup.hooks.newFillPattern() : TimeFillPattern();
                if (auto* image = dynamic_cast<CImageDisk*>(m_target->Image()))
                    image->File().SetFillPattern(m_fillPattern);
            }
            FillDwords(g_copyBuffers.first, m_fillPattern, uint16_t(sectors * kDwordsPerSector));
            m_outcome.skippedSectors += sectors;
        } else {
            bool targetRead = false;
            if (!Copying() && targetIsImage) {
                // The image first: where it holds no sectors, the source
                // skips the same ones.
                CCount64 at(targetSector);
                const uint32_t badBefore = m_target->BadSectorCount();
                const uint16_t errorsBefore = m_target->ErrorCounter();
                m_result = uint32_t(
                    m_target->ReadSectorsChecked(kTagLoopCompareRead, false, &at, uint16_t(sectors), SecondBuffer(), 0));
                if (m_result != 0)
                    break;
                AfterRead(*m_target, badBefore, errorsBefore, sectors);
                if (at.High() == kEndOfImageHigh)
                    break;  // the image ends here
                // The read returns in `at` where the data really lies. Asked for 1000 and given
                // 1200, all three positions move on by 200, so the source is read at the matching
                // place and not compared against the wrong sectors.
                if (at.Value() > targetSector) {
                    const uint64_t gap = at.Value() - targetSector;
                    position += gap;
                    sourcePosition += gap;
                    targetSector = at.Value();
                    m_outcome.skippedSectors += Clamp32(gap);
                    if (position >= m_end)
                        break;
                    sectors = uint32_t(std::min<uint64_t>(sectors, m_end - position));
                }
                targetRead = true;
            }

            CCount64 at(sourcePosition);
            const uint32_t badBefore = m_source->BadSectorCount();
            const uint16_t errorsBefore = m_source->ErrorCounter();
            m_result = uint32_t(m_source->ReadSectorsChecked(kTagLoopRead, false, &at, uint16_t(sectors), FirstBuffer(), 0));
            g_rawBytes.AddU32(sectors * kSectorBytes);
            if (m_result != 0)
                break;
            AfterRead(*m_source, badBefore, errorsBefore, sectors);
            // m_result is 0 here, so Run treats the early end as a pass that went through.
            if (at.High() == kEndOfImageHigh)
                break;  // the image source holds nothing further
            if (at.Value() > sourcePosition) {
                // An image with a hole: the block read belongs further on.
                const uint64_t gap = at.Value() - sourcePosition;
                m_outcome.skippedSectors += Clamp32(gap);
                position += gap;
                targetSector += gap;
                if (position >= m_end)
                    break;
                // The hole may have brought the block close to the end; sectors behind m_end must
                // not be written or compared.
                sectors = uint32_t(std::min<uint64_t>(sectors, m_end - position));
            }

            const uint16_t dwords = uint16_t(sectors * kDwordsPerSector);
            // Done in place before anything is written or compared. A compare changes the source
            // data in the same way, so that it is held against what a copy with this mode put on
            // the target.
            if (m_setup.scrambleMode == kScrambleScramble)
                ScrambleDwords(dwords, reinterpret_cast<uint32_t*>(g_copyBuffers.first));
            else if (m_setup.scrambleMode == kScrambleDescramble)
                DescrambleDwords(dwords, reinterpret_cast<uint32_t*>(g_copyBuffers.first));

            if (Copying() && m_setup.hooks.splitBlock) {
                // A whole disk copied to a disk gets its sector 0 with an empty partition table,
                // while an image target keeps the table. The clearing has to come before the write
                // and touches the buffer alone, not the source.
                if (firstBlock && m_setup.wholeDiskToDisk && position == 0 && !targetIsImage)
                    std::memset(g_copyBuffers.first + kPartitionAreaOffset, 0, kPartitionAreaBytes);
                m_result = WritePieces(position, sectors);
                if (m_result != 0)
                    break;
            } else if (Copying()) {
                if (firstBlock && m_setup.wholeDiskToDisk && position == 0 && !targetIsImage)
                    std::memset(g_copyBuffers.first + kPartitionAreaOffset, 0, kPartitionAreaBytes);
                // Expand mode can bring several partitions in one pass, so the start of each one
                // counts, not just the first block.
                const bool bootSector = firstBlock || partitionBegins;
                const bool adjust = (m_setup.partitionRange && m_setup.scrambleMode == kScrambleNone) ||
                                    m_setup.expandMode != 0;
                if (bootSector && adjust && m_setup.hooks.adjustBootSector) {
                    const uint32_t adjusted = m_setup.hooks.adjustBootSector(
                        g_copyBuffers.first, uint16_t(sectors), uint32_t(targetSector), partitionBegins);
                    // A refusal must be noted before leaving, so that Run restores sector 0. Other
                    // non-zero answers end the pass with their own code and no restore.
                    if (adjusted == kResultUserBreak) {
                        m_shrinkRefused = true;
                        m_result = kResultUserBreak;
                        break;
                    }
                    if (adjusted != 0) {
                        m_result = adjusted;
                        break;
                    }
                }
                m_result = uint32_t(WriteBlock(targetSector, sectors, firstBlock));
                // The image set stops at a failed write: the image is not
                // complete.
                if (m_result == uint32_t(kSectorsFailed) && targetIsImage)
                    m_result = kResultImageIncomplete;
                if (m_result != 0)
                    break;
            } else {
                const bool onlyFill = SourceIsImage() &&
                                      CountEqualDwords(g_copyBuffers.first, m_fillPattern, dwords) == 0;
                if (!onlyFill) {
                    // An image target was read before the source, to find its holes. Other targets
                    // are read now, when a hole in the source has already moved targetSector.
                    if (!targetRead) {
                        CCount64 targetAt(targetSector);
                        const uint32_t targetBad = m_target->BadSectorCount();
                        const uint16_t targetErrors = m_target->ErrorCounter();
                        m_result = uint32_t(m_target->ReadSectorsChecked(kTagLoopCompareRead, false, &targetAt,
                                                                          uint16_t(sectors), SecondBuffer(), 0));
                        if (m_result != 0)
                            break;
                        AfterRead(*m_target, targetBad, targetErrors, sectors);
                    }
                    CompareBlock(position, sectors);
                }
            }
        }

        position += sectors;
        firstBlock = false;
        if (PollProgress(position)) {
            m_stop = true;
            break;
        }
    }
}

// Sends one sector, the mark dword followed by zeros, to kEndMarkSector. In a copy the target gets
// it as a write; in a compare, and for a source over the link, the request is a read.
void CCopyPass::EndMarks()
{
    uint8_t* buffer = g_copyBuffers.second;
    const auto mark = [&](CHardDisk& disk, bool write) {
        // Built anew for each disk, because a read through this buffer may have overwritten the
        // mark of the one before.
        std::memset(buffer, 0, kSectorBytes);
        const uint32_t dword = kEndMarkDword;
        std::memcpy(buffer, &dword, sizeof dword);
        // The mark is a request of its own outside the announced transfer, so the blocks-left
        // count of its direction is set to 1 first.
        if (write)
            disk.WriteBlocksLeft() = 1;
        else
            disk.ReadBlocksLeft() = 1;
        CCount64 at(kEndMarkSector);
        const int result = disk.ReadSectorsChecked(kTagLoopWrite, write, &at, 1, SecondBuffer(), 0);
        if (result != 0 && m_result == 0)
            m_result = uint32_t(result);
    };
    // The target disk object stands on the last target swept; with several
    // targets they are all physical disks, which take no end mark.
    if ((m_target->GetImageFlags() & 0x80) != 0 || GoesOverLink(*m_target))
        mark(*m_target, Copying());
    if (GoesOverLink(*m_source))
        mark(*m_source, false);
}

// Called for a copy even when it failed or was stopped, so an image set is finished in those cases
// too. A fault here counts if the pass had none before. Physical disks need nothing.
void CCopyPass::FinishTargets()
{
    for (uint8_t drive : m_targets) {
        if (drive == kImageDrive) {
            uint8_t finished = 0;
            // A hook replaces the image's own Finish; the two are not both called.
            if (m_setup.hooks.finishImageTarget) {
                finished = m_setup.hooks.finishImageTarget();
            } else if (auto* image = dynamic_cast<CImageDisk*>(m_target->Image())) {
                finished = image->Finish();
            }
            if (finished != 0 && m_result == 0)
                m_result = kResultImageIncomplete;
        } else if (!IsPhysical(drive) && m_setup.hooks.finishCableTarget) {
            // The hook gets the last sector of the range, not its length: an end of 1000 gives
            // 999. An end of 0 must not wrap.
            const uint64_t last = m_end > 0 ? m_end - 1 : 0;
            if (m_setup.hooks.finishCableTarget(Clamp32(last)) != 0 && m_result == 0)
                m_result = kResultUserBreak;
        }
    }
}

}  // namespace

CopyBlockPlan PlanCopyBlocks(uint32_t rangeLength, uint16_t blockSectors)
{
    CopyBlockPlan plan;
    if (blockSectors == 0)
        return plan;
    // 1000 sectors in blocks of 64 are 15 full blocks and a remainder of 40. A block size of 0
    // returns the plan as constructed instead of dividing by zero.
    plan.blocks = rangeLength / blockSectors;
    plan.remainder = rangeLength % blockSectors;
    return plan;
}

uint64_t CopyTargetSector(uint64_t position, uint32_t targetOffset, uint32_t imageOffset)
{
    // The image offset wins over the target offset. It makes the numbering start at 0 in the
    // image: position 2048 with offset 2048 gives 0. The position must not be below the offset, or
    // the result wraps.
    if (imageOffset != 0)
        return position - imageOffset;
    // Added in 32 bits on purpose of the wrap: an offset of 0xFFFFFC18 acts as -1000 and takes
    // position 5000 to 4000, so a target may lie before its source.
    if (targetOffset != 0)
        return uint32_t(uint32_t(position) + targetOffset);
    return position;
}

// Gives the offset of the first differing byte and the number of differing bytes in the block. The
// quick memcmp settles equal blocks; the dword walk runs for the others. Its length should be a
// multiple of 4, as whole sectors are, since a shorter tail is not examined.
BlockDifference CompareCopyBlocks(const uint8_t* source, const uint8_t* target, uint32_t bytes)
{
    BlockDifference difference;
    if (std::memcmp(source, target, bytes) == 0)
        return difference;
    for (uint32_t offset = 0; offset + 4 <= bytes; offset += 4) {
        if (std::memcmp(source + offset, target + offset, 4) == 0)
            continue;
        // Offset 1064 lies in the sector that starts at 1024, at byte 40 (0x28). If the source
        // sector begins with FILE, this dword is passed over, and a block that differs nowhere
        // else comes back as equal.
        const uint32_t sectorStart = offset & ~(kSectorBytes - 1);
        if ((offset & (kSectorBytes - 1)) == kFileRecordUsnOffset && std::memcmp(source + sectorStart, "FILE", 4) == 0)
            continue;
        for (uint32_t i = 0; i < 4; ++i) {
            if (source[offset + i] == target[offset + i])
                continue;
            if (!difference.found) {
                difference.found = true;
                difference.offset = offset + i;
            }
            ++difference.differingBytes;
        }
    }
    return difference;
}

uint32_t RunCopyPass(const CopyPassSetup& setup, CopyPassOutcome& outcome)
{
    // Old counts of a reused outcome must go first, because the pass adds to them. The outcome is
    // also filled in when the pass fails.
    outcome = CopyPassOutcome();
    CCopyPass pass(setup, outcome);
    return pass.Run();
}
