/*
 * Reads the partition structure of one disk, lists it on screen and then either picks a source
 * extent from it or works out where a source partition goes on a target. Run resets the state and
 * PlanMbr drives the rest: ListStructure walks MBR slots and chains, AddRecord stores a record
 * with its list lines, and ChooseSource, TakeChosenRecord or Place act on the result before
 * FinishCopyRange settles the length. Records, list lines and m_counter grow together, because a
 * list line is turned back into a record number by arithmetic. Table edits are made in the
 * caller's sector buffer, which must start with sector 0. What is learnt about the source stays in
 * g_runPartition, so the source has to be planned before the target.
 */
#include "engine/imaging/partition_planner.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/disk/disk_list.h"
#include "engine/disk/disk_settings.h"
#include "engine/disk/disk_table.h"
#include "engine/disk/drive_letters.h"
#include "engine/disk/drive_shield.h"
#include "engine/disk/hard_disk.h"
#include "engine/disk/part_size_table.h"
#include "engine/disk/partition_boot_info.h"
#include "engine/disk/partition_chain.h"
#include "engine/disk/partition_table.h"
#include "engine/imaging/hd_functions.h"
#include "engine/imaging/job_file.h"
#include "engine/shell/buffers.h"
#include "engine/shell/console_window.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/list_box.h"
#include "engine/shell/list_box_switches.h"
#include "engine/shell/message_box.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/text_view.h"
#include "engine/shell/timing.h"

CMsgString g_partitionLayoutText;
// Set by Place to the first sector chosen on the target. FinishCopyRange shows its copy range
// message only while this is still 0.
uint32_t g_plannedTargetStart = 0;
uint32_t g_plannerDiskSignature = 0;
// Waiting time after a warning that must be read. Pause returns at once for 0, so setting both
// times to 0 removes the delays.
uint32_t g_plannerPauseMs = 8000;
uint32_t g_plannerShortPauseMs = 2000;

namespace
{

// Drives from this number up have no extended tables read and get no check against the disk's end.
constexpr uint8_t kLinkDriveFirst = 0x90;
constexpr uint8_t kLastLocalDrive = 0x8F;
constexpr uint8_t kLastMultiCloneDrive = 0x9F;
constexpr uint32_t kChoiceFirstLineOpened = 0x80000001u;
constexpr uint32_t kBoxYesNoQuestion = 0x10034;
// 255 heads times 63 sectors per track.
constexpr uint32_t kOneCylinder = 16065;

// Null selects DefaultExit, see EndRun.
PlannerExitHandler s_exitHandler = nullptr;
// Null selects PromptString, see Place.
PlannerPrompt s_prompt = nullptr;

void DefaultExit(uint32_t code, const std::string& text)
{
    ExitProgram(code, text);
}

// Builds the value byte by byte, so it needs no alignment and gives the same result on any host:
// 78 56 34 12 becomes 0x12345678. The casts come before the shifts to keep a high top byte out of
// the sign bit of an int.
uint32_t Le32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

void PutLe32(uint8_t* bytes, uint32_t value)
{
    bytes[0] = uint8_t(value);
    bytes[1] = uint8_t(value >> 8);
    bytes[2] = uint8_t(value >> 16);
    bytes[3] = uint8_t(value >> 24);
}

bool HasTask(uint32_t bits)
{
    // One matching bit is enough; the bits need not all be set.
    return (g_hdTaskFlags & bits) != 0;
}

bool IsInfoTask()
{
    return HasTask(kTaskInfo);
}

bool CopiesFromSectorZero()
{
    // With this bit set, TakeChosenRecord widens the chosen partition to a range that starts at
    // sector 0.
    return (g_hdJob.copyMode & 0x02) != 0;
}

void Pause(uint32_t ms)
{
    // SleepMs is given a 16-bit step, so long waits are cut into pieces of at most 60000: 150000
    // becomes 60000, 60000 and 30000.
    while (ms > 0) {
        const uint16_t step = static_cast<uint16_t>(std::min<uint32_t>(ms, 60000));
        SleepMs(step);
        ms -= step;
    }
}

std::string Text(unsigned message)
{
    return CMsgString(MsgToken(message)).Str();
}

// The format text comes from the message table, so the compiler cannot check the arguments against
// it. Callers cast sector and megabyte values to the width the message expects.
template <typename... Args>
std::string Formatted(unsigned message, const Args&... args)
{
    CMsgString text;
    text.Format(MsgToken(message), args...);
    return text.Str();
}

// The line of a record whose first sector is `first` and length `length`
// in the list of message 115.
std::string ReplaceCandidateLine(uint64_t first, uint64_t length)
{
    CMsgString line;
    // Shifting right by 11 turns sectors of 512 bytes into megabytes, rounded down: 204800 sectors
    // give 100.
    line.Format("S=\xDA\xB0%lu\xDA\xFF (L=~%luMB)\n", static_cast<uint32_t>(first),
                static_cast<uint32_t>(length >> 11));
    return line.Str();
}

// The link of the chain where the walk stopped: the sector a link entry
// names that is its own table, a table some link named before (a loop or a
// branch), or one outside the disk. 0 when none is found.
uint64_t DamagedLink(const CPartitionChain& chain, uint64_t totalSectors, bool& selfLink)
{
    selfLink = false;
    // Targets met so far, over all tables. A second link to the same sector means a loop or a
    // branch.
    std::vector<uint64_t> named;
    for (const PartitionChainTable& table : chain.Tables()) {
        // The base of the links: 0 in the MBR, the extended partition's start
        // in its chain.
        uint64_t base = 0;
        // Links inside a chain count from the start of the extended partition, not from the table
        // that holds them. The table's own records give the MBR slot, and the MBR record of that
        // slot gives the base. With an extended partition at 2048, a link value of 1000 means
        // sector 3048.
        if (table.number != 0) {
            uint8_t mbrSlot = 0;
            for (const PartitionChainRecord& record : chain.Records())
                if (record.tableLba == table.lba && record.table != 0)
                    mbrSlot = record.mbrSlot;
            // If the table has no record of its own, mbrSlot is still 0, which matches none of the
            // slots 1 to 4, and the base stays 0.
            for (const PartitionChainRecord& record : chain.Records())
                if (record.table == 0 && record.slot == mbrSlot)
                    base = record.firstSector;
        }
        for (unsigned slot = 0; slot < kPartitionSlots; ++slot) {
            PartitionEntry link;
            // Copied out because the entries start at an offset that is not aligned for their
            // 32-bit fields.
            std::memcpy(&link, table.sector.data() + kPartitionTableOffset + slot * 16, sizeof link);
            if (!IsExtendedPartitionType(link.type))
                continue;
            const uint64_t target = base + link.FirstSector();
            // Tested before the search in named: the table was itself named by the link that led
            // to it, so the search would also hit and the self link would be reported as an
            // ordinary loop.
            if (table.number != 0 && target == table.lba) {
                selfLink = true;
                return target;
            }
            if (target >= totalSectors || std::find(named.begin(), named.end(), target) != named.end())
                return target;
            named.push_back(target);
        }
    }
    return 0;
}

// Prints a message for the damage the walk met and changes nothing; the records read before the
// damage stay in the list.
void ReportChainDamage(const CPartitionChain& chain, uint64_t totalSectors)
{
    const int result = chain.Result();
    if (result == kChainSelfLink || result == kChainLoop || result == kChainOutsideDisk) {
        bool selfLink = result == kChainSelfLink;
        uint64_t where = DamagedLink(chain, totalSectors, selfLink);
        // DamagedLink resets selfLink on entry, so the result of the walk is tested again here.
        // Otherwise a self link it did not locate would be reported with a sector number.
        if (selfLink || result == kChainSelfLink)
            PrintError(g_mainView, "%s", Text(kMsgChainPointsToItself));
        else
            PrintError(g_mainView, "%s", Formatted(kMsgChainDamaged, static_cast<uint32_t>(where)));
    }
    if (result == kChainTooManyRecords)
        PrintError(g_mainView, "%s", Formatted(kMsgTooManyPartitions, unsigned(kMaxChainRecords)));
}

}  // namespace

// Passing null brings back DefaultExit. An installed handler may return, and the planner then
// unwinds with kPlannerEnded.
void SetPlannerExitHandler(PlannerExitHandler handler)
{
    s_exitHandler = handler;
}

// Passing null brings back PromptString. The prompt must return 1 for a given answer; any other
// value makes Place give up with result 0.
void SetPlannerPrompt(PlannerPrompt prompt)
{
    s_prompt = prompt;
}

// The fields are byte arrays in little-endian order, so reads and writes go through Le32 and
// PutLe32.
uint32_t PlannerRecord::FirstSector() const { return Le32(firstSector); }
uint32_t PlannerRecord::Length() const { return Le32(length); }
uint32_t PlannerRecord::Kind() const { return Le32(kind); }
void PlannerRecord::SetFirstSector(uint32_t value) { PutLe32(firstSector, value); }
void PlannerRecord::SetLength(uint32_t value) { PutLe32(length, value); }
void PlannerRecord::SetKind(uint32_t value) { PutLe32(kind, value); }

// One entry as the walk met it.
struct CPartitionPlanner::Listed
{
    PartitionChainRecord chain;
    // True for an MBR slot of type 0 and for one that ListStructure has just cleared for
    // replacement. Logical drives leave it false.
    bool emptySlot = false;
};

CPartitionPlanner::CPartitionPlanner() = default;
CPartitionPlanner::~CPartitionPlanner() = default;

// Zeroes the records but not m_counter. Whoever starts a new layout must reset the counter as
// well, as Run and Place do.
void CPartitionPlanner::Clear()
{
    m_records.fill(PlannerRecord{});
}

// MBR entries get 0 to 3. A logical drive gets its table number in the upper six bits and its
// zero-based MBR slot in the lower two, so table 3 under MBR slot 2 gives 3 * 4 + 1 = 13. Other
// methods rely on this: an id above 3 means logical, and id & 3 gives the MBR slot in both cases.
PartitionId CPartitionPlanner::CurrentPartitionId(uint8_t slot) const
{
    if (m_depth == 0)
        return slot;
    return static_cast<PartitionId>(((m_tableIndex & 63) << 2) | ((m_depth - 1) & 3));
}

void CPartitionPlanner::FormatCurrentPartitionName(uint8_t slot)
{
    FormatPartitionName(CurrentPartitionId(slot), m_nameText);
}

void CPartitionPlanner::EndRun(const std::string& text)
{
    // Set before the handler runs, since the handler may return. Callers test m_ended after each
    // step that can get here and leave without further work.
    m_ended = true;
    (s_exitHandler != nullptr ? s_exitHandler : &DefaultExit)(kExitUserAbort, text);
}

bool CPartitionPlanner::IsLinkOrImageDisk() const
{
    return m_driveNumber >= kLinkDriveFirst;
}

// Returns 0 on success and 1 on failure, as the reader of CPartitionChain and the drive shield
// expect. On failure sector512 is left as it was.
int CPartitionPlanner::ReadSector(uint64_t lba, uint8_t* sector512)
{
    // The block needs kReservedBytes beyond the sector itself; only the first 512 bytes are handed
    // on.
    std::vector<uint8_t> buffer(512 + BlockRef::kReservedBytes);
    CCount64 position(lba);
    const BlockRefEx block(static_cast<uint16_t>(buffer.size()), buffer.data(), nullptr);
    if (m_disk->ReadSectorsChecked(kTagSilent, false, &position, 1, block, 0) != kSectorsDone)
        return 1;
    std::memcpy(sector512, buffer.data(), 512);
    return 0;
}

// Returns 0 with both extents unchanged if the buffer is missing or too small or no disk is
// selected. The disk and the buffer are kept as pointers for the whole run. The bytes from offset
// 512 on are scratch space for boot sectors. All state of an earlier run is reset, so one planner
// can be used for several disks.
uint8_t CPartitionPlanner::Run(uint8_t mode, uint8_t* sectorBuffer, std::size_t bufferBytes, CHardDisk& disk,
                               uint32_t& extentStart, uint32_t& extentLength)
{
    g_infoView.Clear();
    if (sectorBuffer == nullptr || bufferBytes < kPlannerBufferBytes || disk.SelectedEntry() == nullptr)
        return 0;
    m_disk = &disk;
    m_sectorBuffer = sectorBuffer;
    // 0x1B8 is the place of the disk signature in an MBR.
    g_plannerDiskSignature = Le32(sectorBuffer + 0x1B8);
    m_partitionList.RemoveAll();
    m_informationList.clear();
    m_tableIndex = 0xFF;
    m_depth = 0;
    m_dynamicOption = mode & kPlannerDynamicOption;
    m_removeEntry = (mode & kPlannerRemoveEntry) != 0;
    // The low three bits are the mode itself; the option flags were taken out above.
    m_mode = mode & 0x07;
    // The selection follows the disk object, not the mode. The mode decides only for a disk that
    // is neither the current source nor the current target.
    if (&disk == g_sourceDisk.get())
        m_selected = &g_hdJob.selectedSource;
    else if (&disk == g_targetDisk.get())
        m_selected = &g_hdJob.selectedTarget;
    else
        m_selected = m_mode == kPlannerPlace ? &g_hdJob.selectedTarget : &g_hdJob.selectedSource;
    m_firstExtendedStart = 0;
    m_counter = 0;
    Clear();
    m_result = 0;
    m_chosen = 0;
    m_chainResult = kChainOk;
    m_treatedAsNew = false;
    m_ended = false;
    m_freeSlot = 0;
    m_placedStart = 0;
    m_placedSize = 0;
    m_wholeDiskLines = false;
    m_ignoreSelectedTarget = false;
    m_cancelled = false;
    return ShowAndPlan(extentStart, extentLength, 0);
}

// Plans only for tableSector 0. Any other value puts the table index back and returns 0 without
// touching the extents.
uint8_t CPartitionPlanner::ShowAndPlan(uint32_t& extentStart, uint32_t& extentLength, uint64_t tableSector)
{
    ++m_tableIndex;
    if (tableSector != 0) {
        // The chain is read as a whole at the MBR level.
        --m_tableIndex;
        return 0;
    }
    m_result = PlanMbr(extentStart, extentLength);
    m_depth = 0;
    return m_result;
}

// Also decides m_wholeDiskLines, so it has to run before records are added: the lines for the
// entire disk must come first in the list.
void CPartitionPlanner::AddHeadings(uint64_t totalSectors)
{
    m_informationList.push_back(Text(kMsgPartitionListLegend));
    if (m_driveNumber == kImageDrive)
        m_informationList.push_back(Formatted(kMsgImageFileHeading, unsigned(m_driveNumber),
                                              static_cast<uint32_t>(totalSectors >> 11)));
    else
        m_informationList.push_back(Formatted(kMsgHardDiskHeading, unsigned(m_driveNumber),
                                              static_cast<uint32_t>(totalSectors >> 11)));
    if (m_mode == kPlannerChooseSource) {
        if (HasTask(kTaskErase)) {
            const bool wipe = g_hdJob.eraseFunction == 8 || g_hdJob.eraseFunction == 9;
            m_informationList.push_back(Text(wipe ? kMsgChoosePartitionToWipe : kMsgChoosePartitionToErase));
        } else if (IsInfoTask()) {
            m_informationList.push_back(Text(g_shieldValue != 0 ? kMsgChooseDiskToShield : kMsgInfoHeading));
        } else {
            m_informationList.push_back(Text(CopiesFromSectorZero() ? kMsgChooseCopyRangeEnd
                                                                    : kMsgChooseSourcePartition));
            // Set only when a source to copy is being chosen, not for erase or information tasks.
            m_wholeDiskLines = true;
        }
    } else if (m_mode != kPlannerListOnly) {
        m_informationList.push_back(Formatted(kMsgPartitionsOfDisk, unsigned(m_driveNumber)));
    }
    m_informationList.push_back(Text(kMsgPartitionColourLegend));
    // Exactly three entries, the same number as a record has. They form a group of their own in
    // front of record 1, which PlannerLineToRecord subtracts again.
    if (m_wholeDiskLines) {
        m_partitionList.Add(Text(kMsgEntireHardDisk));
        m_partitionList.Add(Text(kMsgEntireHardDiskNote));
        m_partitionList.Add(std::string());
    }
}

// Works in a fixed order: refuse GUID disks, clear the layout if asked, list, let the user choose,
// then take the source or place the target. The result is the record number of a source, the MBR
// slot or kPlannerKeptEntry for a placement, kPlannerEnded after EndRun, or 0.
uint8_t CPartitionPlanner::PlanMbr(uint32_t& extentStart, uint32_t& extentLength)
{
    DiskTableEntry* entry = m_disk->SelectedEntry();
    m_driveNumber = entry->driveNumber;
    // A geometry of 0 or beyond the usual limits is replaced by 255 heads and 63 sectors, which
    // also makes both values fit in a byte.
    m_heads = static_cast<uint8_t>(entry->heads == 0 || entry->heads > 255 ? 255 : entry->heads);
    m_sectorsPerTrack =
        static_cast<uint8_t>(entry->sectorsPerTrack == 0 || entry->sectorsPerTrack > 63 ? 63 : entry->sectorsPerTrack);
    uint64_t total = g_diskTable.TrueSectors(entry);
    if (total == 0)
        total = entry->totalSectors;
    // Taken before anything edits the buffer, so TakeChosenRecord can still copy the entry as it
    // was read.
    std::memcpy(m_mbrCopy.data(), m_sectorBuffer, 512);

    AddHeadings(total);

    // A GUID-partitioned disk takes whole-disk functions only.
    if ((m_mode == kPlannerChooseSource || m_mode == kPlannerPlace) && IsGptDisk(m_sectorBuffer)) {
        const std::string text = Formatted(kMsgDriveRefusedGpt, unsigned(m_driveNumber));
        PrintError(g_mainView, "%s", text + "\n");
        // A target partition is asked for by a nonzero start, a source partition by a selected
        // slot or a start sector in the job.
        const bool partitionAsked = m_mode == kPlannerPlace
                                        ? extentStart != 0
                                        : (m_selected != nullptr && m_selected->slot != 0) ||
                                              g_hdJob.sourceStart.Value() != 0;
        // A job that names a partition here ends the run instead of being widened silently to the
        // whole disk.
        if (g_jobMode != 0 && partitionAsked) {
            EndRun(text);
            return kPlannerEnded;
        }
        FinishCopyRange(extentStart, extentLength);
        return 0;
    }

    // The upper digit 8 asks for a cleared target and the lower digit is the placement answer:
    // 0x86 clears the layout and goes on as 6. The upper digit must be removed because Place
    // compares partLoc with plain values such as 4, 6 and 7.
    if (m_mode == kPlannerPlace && (g_hdJob.partLoc & ~0x0Fu) == 0x80) {
        PrintInfo(g_mainView, "%s",
                  std::string("\nTarget disk partitions layout will be removed. Disk is treated like a new one.\n"));
        g_hdJob.partLoc &= 0x0F;
        Clear();
        CPartitionTable table(m_heads, m_sectorsPerTrack);
        // Done before ListStructure, which reads sector 0 from this buffer and so finds four empty
        // slots.
        table.Load(m_sectorBuffer);
        table.ClearAll();
        (void)table.Store();
        m_treatedAsNew = true;
    }

    // AddRecord appends to this table, so entries of an earlier disk must go first. The limit is
    // the highest drive number for which AddRecord can add anything.
    if (g_partSizeTable.Count() != 0 && m_driveNumber <= kLastMultiCloneDrive)
        g_partSizeTable.Clear();

    // False without m_ended means that a drive shield step has finished the work, which counts as
    // result 0.
    if (!ListStructure(total))
        return m_ended ? kPlannerEnded : 0;
    if (m_ended)
        return kPlannerEnded;

    if (m_mode == kPlannerListOnly)
        return m_result;
    if (g_listMode >= 2 && m_driveNumber <= kLastLocalDrive)
        (void)ListDiskPartitions(*m_disk, m_driveNumber);

    uint8_t result = 0;
    // If the job's source was already found while listing, no list box is shown.
    if (m_chosen == 0) {
        result = ChooseSource(extentStart, extentLength);
        if (m_ended)
            return kPlannerEnded;
        if (result == kPlannerEnded)
            return result;
        if (m_cancelled)
            return 0;
    }
    if (m_mode == kPlannerChooseSource && m_chosen != 0) {
        result = TakeChosenRecord(static_cast<unsigned>(m_chosen), extentStart, extentLength);
        FinishCopyRange(extentStart, extentLength);
        return result;
    }
    // A start of 0 means a copy from the beginning of the disk, for which no partition has to be
    // placed.
    if (m_mode == kPlannerPlace && extentStart != 0 && m_chosen == 0) {
        result = Place(extentStart, extentLength);
        if (m_ended)
            return kPlannerEnded;
    }
    FinishCopyRange(extentStart, extentLength);
    if (IsInfoTask())
        result = 0;
    return result;
}

// Returns false if the planner must stop, either after EndRun or because a shield step ends it.
// Damage in the chain does not stop it; it is reported after the list is complete.
bool CPartitionPlanner::ListStructure(uint64_t totalSectors)
{
    CPartitionChain chain;
    // Sector 0 is the caller's buffer (it may have been cleared above); the
    // extended tables come from the disk.
    const PartitionSectorReader reader = [&](uint32_t lba, uint8_t* sector512) {
        if (lba == 0) {
            std::memcpy(sector512, m_sectorBuffer, 512);
            return 0;
        }
        // Extended tables are refused for link and image disks and while the drive shield is
        // active. The walk sees this as a read failure, which is turned back into kChainOk below
        // for link and image disks.
        if (IsLinkOrImageDisk() || g_shieldValue != 0)
            return 1;
        return ReadSector(lba, sector512);
    };
    m_chainResult = chain.Read(reader, totalSectors);
    if (IsLinkOrImageDisk() && m_chainResult == kChainReadFailed)
        m_chainResult = kChainOk;

    const bool bootSignature = m_sectorBuffer[510] == 0x55 && m_sectorBuffer[511] == 0xAA;
    if (!bootSignature)
        g_hdJob.zanMbrBc = 2;

    const std::vector<PartitionChainRecord>& records = chain.Records();
    // MBR slots in order, each extended one followed by its chain.
    for (uint8_t slot = 1; slot <= 4; ++slot) {
        Listed mbr;
        for (const PartitionChainRecord& record : records)
            if (record.table == 0 && record.slot == slot)
                mbr.chain = record;
        // Set again because a slot for which the chain has no record still holds the defaults of
        // the struct.
        mbr.chain.slot = slot;
        mbr.chain.mbrSlot = slot;
        mbr.emptySlot = mbr.chain.type == 0;

        // Ids above 3 belong to logical drives, see CurrentPartitionId.
        const bool sourceIsLogical = g_runPartition.partitionId > 3;
        const bool slotSelected = m_mode == kPlannerPlace && m_selected != nullptr && m_selected->table == 0 &&
                                  m_selected->slot == slot && !mbr.emptySlot;
        if (slotSelected && sourceIsLogical && mbr.chain.extended) {
            // A logical-drive source never replaces the target's extended
            // partition: the selection of that slot is passed over.
            m_ignoreSelectedTarget = true;
        } else if (slotSelected) {
            // The selected target slot is emptied before it is listed, so its space does not
            // appear as occupied later. Resetting the whole record also drops the extended flag,
            // which keeps the logical drives of a replaced extended partition out of the list.
            CMsgString info;
            info.Format(
                "\nExpert Info: MBR Partition #%u will be replaced by source and therefore not shown in current "
                "partition table!\n",
                unsigned(slot));
            PrintInfo(g_mainView, "%s", info.Str());
            CPartitionTable table(m_heads, m_sectorsPerTrack);
            table.Load(m_sectorBuffer);
            table.Select(static_cast<uint8_t>(slot - 1));
            table.ClearCurrentEntry();
            (void)table.Store();
            mbr.chain = PartitionChainRecord{};
            mbr.chain.slot = slot;
            mbr.chain.mbrSlot = slot;
            mbr.emptySlot = true;
        }

        // Both at 0 make CurrentPartitionId return the plain slot index.
        m_depth = 0;
        m_tableIndex = 0;
        AddRecord(mbr, totalSectors);
        if (m_ended)
            return false;

        // The drive shield works on the MBR slots of local disks.
        if (g_shieldValue != 0 && !IsLinkOrImageDisk()) {
            DriveShieldDisk shieldDisk;
            shieldDisk.read = [&](uint32_t lba, uint8_t* sector512) { return ReadSector(lba, sector512); };
            // Same call as in ReadSector, but with the second argument true, which makes it a
            // write.
            shieldDisk.write = [&](uint32_t lba, const uint8_t* sector512) {
                std::vector<uint8_t> buffer(512 + BlockRef::kReservedBytes);
                std::memcpy(buffer.data(), sector512, 512);
                CCount64 position(lba);
                const BlockRefEx block(static_cast<uint16_t>(buffer.size()), buffer.data(), nullptr);
                return m_disk->ReadSectorsChecked(kTagSilent, true, &position, 1, block, 0) == kSectorsDone ? 0 : 1;
            };
            shieldDisk.totalSectors = totalSectors;
            shieldDisk.heads = m_heads;
            shieldDisk.sectorsPerTrack = m_sectorsPerTrack;
            // The shield counts slots from 0, the chain from 1.
            const int step = ApplyDriveShieldStep(shieldDisk, g_shieldValue, slot - 1u, mbr.chain.type);
            if (step == kShieldFailed) {
                EndRun(Text(kMsgShieldDiskError));
                return false;
            }
            if (ShieldStepClearsSwitch(step))
                g_shieldValue = 0;
            if (ShieldStepEndsPlanner(step)) {
                m_result = 0;
                return false;
            }
        }

        if (!mbr.chain.extended || g_shieldValue != 0 || IsLinkOrImageDisk())
            continue;
        // Keeps the first extended partition only; a second one does not overwrite it.
        if (m_firstExtendedStart == 0)
            m_firstExtendedStart = mbr.chain.firstSector;
        for (const PartitionChainRecord& record : records) {
            if (record.table == 0 || record.mbrSlot != slot)
                continue;
            Listed logical;
            logical.chain = record;
            // These two fields are what CurrentPartitionId encodes. Table 5 under slot 2 gets the
            // id 5 * 4 + 1 = 21. The depth must go back to 0 before the next MBR slot.
            m_depth = slot;
            m_tableIndex = record.table;
            AddRecord(logical, totalSectors);
            if (m_ended)
                return false;
        }
        m_depth = 0;
    }

    ReportChainDamage(chain, totalSectors);
    return true;
}

// Stores one record and exactly three list lines, also for empty slots and unreadable partitions.
// When the record array is full, neither a record nor lines are added, so both stay in step.
void CPartitionPlanner::AddRecord(const Listed& listed, uint64_t totalSectors)
{
    if (m_counter >= kPlannerPartitionRecords)
        return;
    const PartitionChainRecord& chain = listed.chain;
    const uint8_t slotIndex = static_cast<uint8_t>((chain.slot - 1) & 3);
    const bool logical = m_depth != 0;
    uint8_t type = chain.type;
    const uint64_t first = chain.firstSector;
    const uint64_t length = chain.length;

    PlannerRecord& record = m_records[m_counter];
    record = PlannerRecord{};
    // Records hold 32-bit sectors; a start beyond that is held at the maximum instead of wrapping
    // to a low sector.
    record.SetFirstSector(static_cast<uint32_t>(std::min<uint64_t>(first, 0xFFFFFFFFu)));
    record.SetLength(static_cast<uint32_t>(length));
    record.partitionId = CurrentPartitionId(slotIndex);
    record.bootFlag = chain.bootFlag;
    record.SetKind(listed.emptySlot ? 0 : (chain.extended ? kPlannerKindExtended : kPlannerKindPartition));
    // The first empty MBR slot, counted from 1, with 0 for none. Place uses it if neither the job
    // nor a replaced partition decides the slot.
    if (!logical && listed.emptySlot && m_freeSlot == 0)
        m_freeSlot = chain.slot;

    // Dynamic disks: convert to basic volumes when asked.
    if (type == 0x42 && m_dynamicOption == kPlannerDynamicOption && !logical) {
        CMsgString question(MsgToken(kMsgConvertDynamicQuestion));
        if (ShowMessageBox(question.Str(), "INFO", kBoxYesNoQuestion) == kIdYes) {
            // The local copy is changed too, so the boot sector reading, the size table and the
            // list line below already use the new type.
            type = 0x07;
            // Byte 4 of an entry is its type; the entry of slot 2 begins 16 bytes after the first.
            // The sector is then written to the disk at once, during the listing.
            m_sectorBuffer[kPartitionTableOffset + slotIndex * 16 + 4] = type;
            std::vector<uint8_t> buffer(512 + BlockRef::kReservedBytes);
            std::memcpy(buffer.data(), m_sectorBuffer, 512);
            CCount64 position(uint64_t(0));
            const BlockRefEx block(static_cast<uint16_t>(buffer.size()), buffer.data(), nullptr);
            (void)m_disk->ReadSectorsChecked(kTagSilent, true, &position, 1, block, 0);
            m_dynamicOption = 0x10;
        } else {
            m_dynamicOption = 4;
        }
    }

    // A partition that ends beyond the disk.
    if (!listed.emptySlot && m_driveNumber < kLinkDriveFirst && first + length > totalSectors) {
        const uint64_t excess = first + length - totalSectors;
        ShowMessageBox(Formatted(kMsgPartitionBeyondDisk, unsigned(chain.slot), static_cast<uint32_t>(length >> 11),
                                 static_cast<uint32_t>(excess >> 11)),
                       Text(kMsgPartitionBiggerThanDevice), kMbOk);
        // A small excess may come from a disk size that was reported too low. With 1000000 sectors
        // and a partition ending at 1012048 the excess is 12048, below one cylinder, so the test
        // is offered. If the partition's last sector can be read, the disk entry takes the larger
        // size.
        if (excess < kOneCylinder &&
            ShowMessageBox(Text(kMsgTestOverlapQuestion), Text(kMsgTestOverlapCaption), kMbOkCancel) == kIdOk) {
            uint8_t probe[512];
            DiskTableEntry* entry = m_disk->SelectedEntry();
            if (ReadSector(first + length - 1, probe) == 0 && first + length <= 0xFFFFFFFFu)
                entry->totalSectors = static_cast<uint32_t>(first + length);
            else
                ShowMessageBox(Text(kMsgTestFailed), Text(kMsgTestFailedCaption), kMbOk);
        }
    }

    // The planned layout and the boot sector.
    int fs = kBootFsNone;
    std::string label;
    char letter = 0;
    const uint8_t lastListedDrive = g_diskRun.multiClone ? kLastMultiCloneDrive : kLastLocalDrive;
    if (!listed.emptySlot && m_driveNumber <= lastListedDrive) {
        // Extended partitions have no file system boot sector of their own, and a start beyond the
        // disk cannot be read.
        if (first < totalSectors && !chain.extended) {
            // The second sector of the caller's buffer, so sector 0 in front of it is not
            // overwritten. Each partition reuses it.
            uint8_t* boot = m_sectorBuffer + 512;
            if (ReadSector(first, boot) == 0) {
                uint16_t serialOffset = 0;
                uint8_t clusterSize = 0;
                int64_t firstData = -1;
                fs = ReadPartitionBootInfo(m_mode, type, boot, &serialOffset, &label, &clusterSize, &firstData,
                                           m_mode >= kPlannerPlace ? 5000u : 0u);
                // FAT volumes without a label carry this text in the boot sector, so it counts as
                // no label.
                if (label.rfind("NO NAME", 0) == 0)
                    label.clear();
                // Labels are padded with blanks to a fixed width.
                while (!label.empty() && label.back() == ' ')
                    label.pop_back();
                if (fs != kBootFsNone)
                    (void)FindLetterByTemporarySerial(m_driveNumber, first, boot, serialOffset, letter);
            }
        }
        // Gets both the absolute start and the value in the entry itself. For a logical drive
        // these differ, since the entry counts from its own table.
        g_partSizeTable.Add(type, first, chain.raw.FirstSector(), length);
    }
    record.type = type;
    record.driveLetter = static_cast<uint8_t>(letter);

    // The three lines of the record.
    std::string line;
    if (listed.emptySlot) {
        line = Formatted(kMsgEmptySlotLine, unsigned(m_driveNumber), logical ? 'L' : 'P', unsigned(chain.slot));
    } else {
        const std::string bootMark = chain.bootFlag == kBootFlagActive ? std::string("\xDA\xCF*\xDA\xFF") : " ";
        const unsigned number = logical ? chain.table : chain.slot;
        // The last column is the last sector, not the end: start 2048 with length 204800 shows
        // 206847. A length of 0 shows the start itself, as subtracting 1 would give a sector
        // before it.
        line = Formatted(m_counter == 0 ? kMsgPartitionLine : kMsgPartitionLineFurther, unsigned(m_driveNumber),
                         bootMark, logical ? 'L' : 'P', number, unsigned(type), static_cast<uint32_t>(first),
                         static_cast<uint32_t>(first + length - (length != 0 ? 1 : 0)));
    }
    std::string description;
    if (!listed.emptySlot) {
        if (fs != kBootFsNone)
            description = PartitionDescription(fs, type, ReplaceControlBytes(label), length);
        else if (type == 0xDA || type == 0xDB)
            description = Text(kMsgOwnBackupPartition);
        else
            description = Formatted(kMsgUnknownTypeLine, unsigned(type), PartitionDescription(fs, type, "", length));
    }
    const std::string letterText = letter != 0 ? std::string(1, letter) + ":" : std::string();

    // A table number of 0 stands for the MBR entry itself, others for a logical drive in the chain
    // of that slot.
    const PartitionPair pair{chain.mbrSlot, chain.table};
    const bool selected = m_selected != nullptr && !listed.emptySlot && m_selected->slot != 0 && *m_selected == pair;
    if (selected)
        m_partitionList.AddMarked(line);
    else
        m_partitionList.Add(line);
    // Added even when empty, because PlannerLineToRecord counts on three lines per record.
    m_partitionList.Add(description);
    m_partitionList.Add(letterText);

    // Raised before the search below, so m_chosen counts from 1 and 0 can mean that nothing is
    // chosen.
    ++m_counter;

    // The job names its source partition by PI/PXI or by its first sector.
    if (m_mode == kPlannerChooseSource && !listed.emptySlot && !chain.extended && m_chosen == 0) {
        const uint64_t wantedStart = g_hdJob.sourceStart.Value();
        // A start sector in the job takes precedence over the selected pair. The pair is then
        // rebuilt from the id of the record found, so that both name the same partition.
        if (wantedStart == 0) {
            if (m_selected != nullptr && m_selected->slot != 0 && *m_selected == pair)
                m_chosen = m_counter;
        } else if (first == wantedStart) {
            m_chosen = m_counter;
            g_hdJob.selectedSource = PartitionPair{};
            DecodePartitionId(record.partitionId, g_hdJob.selectedSource);
        }
    }
}

unsigned PlannerLineToRecord(uint32_t line, bool wholeDiskLines)
{
    if (line == 0)
        return 0;
    const unsigned group = (line + 2) / 3;
    return wholeDiskLines ? group - 1 : group;
}

// Reports through members rather than its result, which is 0 on every path: m_chosen is the
// record, 0 there means no single partition, and m_cancelled tells PlanMbr to stop. In other modes
// the list is only shown.
uint8_t CPartitionPlanner::ChooseSource(uint32_t& extentStart, uint32_t& extentLength)
{
    (void)extentStart;
    (void)extentLength;
    const bool listMode = g_listMode >= 2;
    if (m_mode == kPlannerChooseSource && m_wholeDiskLines)
        g_copyRangeState = (IsInfoTask() || !CopiesFromSectorZero()) ? 1 : 0;
    else
        g_copyRangeState = 1;
    // The lines for the entire disk are never marked, so that choice stays open.
    const std::size_t firstRecordLine = m_wholeDiskLines ? kPlannerLinesPerRecord : 0;
    // Marks are added only to plain lines, so a line already carrying one does not get a second.
    auto setLinesChoosable = [&](bool choosable) {
        for (std::size_t i = firstRecordLine; i < m_partitionList.GetSize(); ++i) {
            const uint16_t index = static_cast<uint16_t>(i);
            if (choosable)
                m_partitionList.UnmarkEntry(index);
            else if (m_partitionList.EntryState(index) == CMarkedStringArray::kStatePlain)
                m_partitionList.ElementAt(i) += m_partitionList.Mark();
        }
    };
    if (m_mode == kPlannerChooseSource && g_copyRangeState == 0)
        setLinesChoosable(false);

    uint32_t choice = 0;
    if (listMode) {
        choice = kChoiceFirstLineOpened;
    } else if ((g_questionMode & 0x01) == 0) {
        // Questions are switched off, so nothing is chosen and FinishCopyRange works with the
        // extents as they are.
        return 0;
    } else {
        // Remembered before the state is overwritten; only a list that began with its partition
        // lines marked can be switched to choosing the end of the range.
        const bool rangeChoice = g_copyRangeState == 0;
        g_copyRangeState = 2;
        for (;;) {
            ListBoxEnd end = ListBoxEnd::Chosen;
            choice = ListBox(0, 0, 80, 0, m_partitionList, m_informationList, 1, 0x8E,
                             g_jobMode != 0 ? 1000 : kListBoxUsualTimeout, 0, 3, 0, &end);
            if (end == ListBoxEnd::CopyRange && rangeChoice) {
                ShowMessageBox(Text(kMsgCopyRangeExplanation), "Info", kMbOk);
                g_mainView.Clear();
                PrintColor(g_mainView, 0x17, "%s", Text(kMsgCopyRangeListHint));
                setLinesChoosable(true);
                continue;
            }
            // Leaves the loop for a cancelled box, an opened line and all modes that do not choose
            // a source.
            if (m_mode != kPlannerChooseSource || choice == 0 || (choice & kListBoxOpenBit) != 0)
                break;
            const unsigned record = PlannerLineToRecord(choice & 0xFF, m_wholeDiskLines);
            if (record == 0 || (record <= m_counter && m_records[record - 1].Kind() == kPlannerKindPartition))
                break;
            // An empty slot or an extended container is no source.
        }
        g_copyRangeState = 1;
    }

    if (IsInfoTask() && choice == kChoiceFirstLineOpened) {
        std::string letters;
        for (std::size_t i = 0; i < m_counter; ++i) {
            if (m_records[i].driveLetter == 0)
                continue;
            if (!letters.empty())
                letters += ' ';
            letters += std::string(1, static_cast<char>(m_records[i].driveLetter)) + ":";
        }
        if (!listMode && !letters.empty() &&
            ShowMessageBox(Formatted(kMsgCheckVisiblePartitions, letters), "Info", kBoxYesNoQuestion) == kIdYes) {
            // The text has the form "C: D:", so each drive takes three characters, of which two
            // are passed on.
            for (std::size_t i = 0; i < letters.size(); i += 3)
                (void)RunChkdsk(letters.substr(i, 2));
        }
        return 0;
    }
    if (m_mode != kPlannerChooseSource)
        return 0;
    // Closing the box without a choice aborts a copy or erase task, while an information task just
    // ends.
    if (choice == 0) {
        if (!IsInfoTask()) {
            g_diskLinkFlags |= kLinkFlagAbort;
            m_cancelled = true;
        }
        return 0;
    }
    // The kind is tested again because the list mode value and opened lines get here without the
    // test in the loop. Anything that is not a plain partition leaves m_chosen at 0.
    const unsigned record = PlannerLineToRecord(choice & 0xFF, m_wholeDiskLines);
    if (record != 0 && record <= m_counter && m_records[record - 1].Kind() == kPlannerKindPartition)
        m_chosen = static_cast<int>(record);
    return 0;
}

// The number counts from 1 and must lie within m_counter. Besides the extents it fills
// g_runPartition, from which Place later takes the type, boot flag and entry of the source.
uint8_t CPartitionPlanner::TakeChosenRecord(unsigned number, uint32_t& extentStart, uint32_t& extentLength)
{
    const PlannerRecord& record = m_records[number - 1];
    const unsigned mbrSlot = record.partitionId & 3;
    g_runPartition = SavedPartitionRecord{};
    g_runPartition.partitionId = record.partitionId;
    g_runPartition.type = record.type;
    g_runPartition.bootFlag = record.bootFlag;
    g_runPartition.driveLetter = record.driveLetter;
    // For a logical drive this is the entry of its extended partition.
    std::memcpy(&g_runPartition.entry, m_mbrCopy.data() + kPartitionTableOffset + mbrSlot * 16, 16);

    const uint32_t first = record.FirstSector();
    const uint32_t length = record.Length();
    if (!IsInfoTask())
        extentStart = first;
    extentLength = length;
    if (CopiesFromSectorZero() && !IsInfoTask()) {
        // The length must be computed while extentStart still holds the partition's start. A
        // partition at 2048 with 204800 sectors becomes start 0 and length 206848.
        extentLength = extentStart + length;
        extentStart = 0;
    }
    if (!IsInfoTask()) {
        // Holds the last sector, not the end: 2048 + 204800 - 1 = 206847. The test keeps 0 from
        // wrapping.
        g_diskCopyLimit = first + length;
        if (g_diskCopyLimit != 0)
            --g_diskCopyLimit;
    }
    // Affects the sector buffer only; m_mbrCopy keeps the entry.
    if (m_removeEntry) {
        CPartitionTable table(m_heads, m_sectorsPerTrack);
        table.Load(m_sectorBuffer);
        table.Select(static_cast<uint8_t>(mbrSlot));
        table.ClearCurrentEntry();
        (void)table.Store();
    }
    return static_cast<uint8_t>(number);
}

// Keeps the order of m_records. Place sorts one copy for the layout and leaves another unsorted to
// look up the replaced partition.
std::vector<PlacementRecord> CPartitionPlanner::PlacementRecords() const
{
    std::vector<PlacementRecord> records;
    for (std::size_t i = 0; i < m_counter; ++i) {
        const PlannerRecord& source = m_records[i];
        PlacementRecord record;
        record.firstSector = source.FirstSector();
        record.length = source.Length();
        record.partitionId = source.partitionId;
        record.mbr = source.partitionId < 4 && source.Kind() != 0;
        record.letter = static_cast<char>(source.driveLetter);
        record.extended = source.Kind() == kPlannerKindExtended;
        records.push_back(record);
    }
    return records;
}

// Works in three stages: check whether there is room and offer to clear the target, turn an answer
// into a plan, then put the plan into the partition table. The table is edited only after a plan
// is accepted, except when the user agrees to clear it. extentLength is shortened if the source
// must shrink.
uint8_t CPartitionPlanner::Place(uint32_t& extentStart, uint32_t& extentLength)
{
    (void)extentStart;
    DiskTableEntry* entry = m_disk->SelectedEntry();
    uint64_t total = g_diskTable.TrueSectors(entry);
    if (total == 0)
        total = entry->totalSectors;
    const uint32_t partLoc = g_hdJob.partLoc;
    const bool sourceIsLogical = g_runPartition.partitionId > 3;
    const bool targetSlotSelected =
        m_selected != nullptr && m_selected->table == 0 && m_selected->slot != 0 && !m_ignoreSelectedTarget;

    FreeRegionScan scan;
    std::vector<PlacementRecord> sorted;
    // Runs a second time only after the target was cleared, so that records, layout bar and free
    // regions are all rebuilt from the empty table.
    for (;;) {
        sorted = PlacementRecords();
        SortPlacementRecords(sorted);
        const std::string bar = BuildLayoutBar(sorted, total);
        // Shifting by 21 turns sectors into gigabytes: 2097152 sectors are 1 GB.
        g_partitionLayoutText = CMsgString::Raw(
            Formatted(kMsgCurrentPartitionLayout, bar, static_cast<uint32_t>(total >> 21)));
        PrintInfo(g_mainView, "%s", Text(kMsgSearchingFreeRegions));
        scan = ScanFreeRegions(sorted, total, extentLength);
        for (const StartRegion& region : scan.regions)
            PrintInfo(g_mainView, "%s",
                      Formatted(kMsgStartRegionFound, static_cast<uint32_t>(region.first),
                                static_cast<uint32_t>(region.last)));
        if (partLoc != 6)
            ShowF("%s", g_partitionLayoutText.Str());
        const bool messagesOn = !(partLoc == 6 || ((partLoc == 7 || partLoc == 9) && extentStart != 0));
        bool refuse = false;
        // Four used slots are no obstacle if a slot was selected, because the new entry goes into
        // that one.
        if (scan.AllSlotsUsed() && !targetSlotSelected) {
            if (messagesOn) {
                PrintError(g_mainView, "%s", Text(kMsgAllMbrSlotsUsed));
                refuse = true;
            }
        } else if (!(partLoc == 4 && messagesOn) && scan.regions.empty()) {
            PrintError(g_mainView, "%s", Text(kMsgNoStartRegion));
            refuse = messagesOn;
        }
        if (!refuse)
            break;
        // Nobody to answer the question of clearing the whole target: the
        // run ends instead of taking the box's answer for it.
        if (g_jobMode != 0 || (g_questionMode & 0x01) == 0) {
            EndRun(kPlannerNoRoomText);
            return kPlannerEnded;
        }
        if (ShowMessageBox(Text(kMsgClearTargetQuestion), Text(kMsgInsufficientTargetSpace),
                           kBoxYesNoQuestion | 0x100) == kIdYes) {
            Clear();
            m_counter = 0;
            CPartitionTable table(m_heads, m_sectorsPerTrack);
            table.Load(m_sectorBuffer);
            table.ClearAll();
            (void)table.Store();
            // ClearAll has emptied the table, so the first slot is free without a new listing.
            m_freeSlot = 1;
            m_treatedAsNew = true;
            continue;
        }
        PrintInfo(g_mainView, "%s", Text(kMsgOnlyReplaceAvailable));
        break;
    }

    PrintInfo(g_mainView, "%s", Text(kMsgPlacementExpertWarning));
    const CMsgString question = CMsgString::Raw(Formatted(kMsgPlacementQuestion, g_partitionLayoutText.Str()));
    uint32_t letterMask = g_driveMap.LetterMask() & ~g_hdJob.diskDriveLetters;

    PlacementContext context;
    context.totalSectors = total;
    context.heads = m_heads;
    context.sectorsPerTrack = m_sectorsPerTrack;
    context.ownStart = g_runPartition.entry.FirstSector();
    context.targetStartOffset = g_hdJob.targetStartOffset.Value();
    context.scan = scan;
    // Fetched after the loop, since clearing the target may have removed the records, and left
    // unsorted because matchedRecord is an index into it.
    context.records = PlacementRecords();

    PlacementPlan plan;
    // Counts from 1; 0 leaves the decision to the replaced partition or to m_freeSlot.
    unsigned targetSlot = targetSlotSelected ? m_selected->slot : 0;
    for (unsigned round = 0;; ++round) {
        if (round > 0 && g_jobMode != 0) {
            // The job's answer does not change between rounds.
            EndRun(kPlannerNoRoomText);
            return kPlannerEnded;
        }
        std::string text;
        if (partLoc != 0) {
            text = PartLocAnswerText(partLoc);
        } else {
            const int asked = s_prompt != nullptr ? s_prompt(text, question) : PromptString(1, text, question);
            if (asked != 1)
                return 0;
        }
        const PlacementAnswer answer = ParsePlacementAnswer(text);
        // An own placement writes the source's entry unchanged, and for a logical source
        // g_runPartition holds the entry of its extended partition instead.
        if (answer.kind == PlacementKind::Own && sourceIsLogical) {
            PrintError(g_mainView, "%s", Text(kMsgOwnEntryOfLogicalRefused));
            if (g_jobMode != 0) {
                EndRun(kPlannerNoRoomText);
                return kPlannerEnded;
            }
            continue;
        }
        // Set in every round, because a syntax error in the last one resets preSize.
        context.size = extentLength;
        context.preSize = g_hdJob.preSize;
        plan = PlanPlacement(answer, context);
        if (plan.status == kPlacementNoMatch) {
            PrintError(g_mainView, "%s", Text(kMsgReplaceNumberNotFound));
            for (const PlacementRecord& record : context.records)
                if (record.firstSector != 0 && record.length != 0 && !record.extended)
                    ShowF("%s", ReplaceCandidateLine(record.firstSector, record.length));
            Pause(g_plannerPauseMs);
            continue;
        }
        if (plan.status == kPlacementSyntax) {
            ShowMessageBox(Text(kMsgSizeAnswerSyntax), "Syntax Error", kMbOk);
            // A size from the failed answer must not carry over into the next round.
            g_hdJob.preSize = 0;
            continue;
        }
        if (plan.status == kPlacementOk && plan.kind == PlacementKind::Own) {
            // The own entry must not lie over a partition of the target.
            const uint64_t end = plan.start + g_runPartition.entry.SectorCount();
            // Both ranges exclude their end, so partitions that merely touch do not collide. An
            // own range of 3000 to 5000 is refused beside a partition of 2048 to 3072, but
            // accepted beside one that ends at 3000.
            for (const PlacementRecord& record : context.records)
                if (record.length != 0 && record.firstSector < end && plan.start < record.firstSector + record.length)
                    plan.status = kPlacementFitsNowhere;
            if (plan.start == 0 || end > total)
                plan.status = kPlacementFitsNowhere;
        }
        if (plan.status != kPlacementOk) {
            PrintError(g_mainView, "%s", Text(kMsgNoStartRegion));
            continue;
        }
        break;
    }

    uint8_t result = 0;
    if (plan.kind == PlacementKind::Replace || plan.kind == PlacementKind::ReplaceKeep) {
        const PlacementRecord& replaced = context.records[static_cast<std::size_t>(plan.matchedRecord)];
        // The source is larger than the partition it replaces. The warning still shows the old
        // length, so extentLength is changed after it.
        if (plan.shrunk) {
            PrintError(g_mainView, "%s",
                       Formatted(kMsgReplaceShrinkWarning, static_cast<uint32_t>(replaced.length >> 11),
                                 static_cast<uint32_t>(extentLength >> 11)));
            Pause(g_plannerPauseMs);
            extentLength = plan.extentLength;
        }
        if (replaced.letter != 0 && replaced.letter >= 'A' && replaced.letter <= 'Z')
            letterMask &= ~(1u << (replaced.letter - 'A'));
        // The low two bits of the id are the zero-based slot: id 2 leads to slot 3.
        if (!plan.keepEntry)
            targetSlot = (replaced.partitionId & 3) + 1u;
        result = kPlannerKeptEntry;
    }
    (void)letterMask;
    g_hdJob.preSize = plan.preSize;
    if (plan.preSize != 0 && plan.room != 0 && plan.alignToCylinder)
        PrintInfo(g_mainView, "%s", Formatted(kMsgResizePartitionTo, static_cast<uint32_t>(plan.size / 2000)));

    CPartitionTable table(m_heads, m_sectorsPerTrack);
    table.Load(m_sectorBuffer);
    // The target's entry stays as it is and only the place for the data is recorded. A different
    // partition type brings a warning, but does not stop the placement.
    if (plan.keepEntry) {
        ShowF("%s", std::string(".."));
        Pause(g_plannerShortPauseMs);
        g_plannedTargetStart = static_cast<uint32_t>(plan.start);
        const PlannerRecord* kept = nullptr;
        for (std::size_t i = 0; i < m_counter; ++i)
            if (m_records[i].FirstSector() == plan.start && m_records[i].Kind() != 0)
                kept = &m_records[i];
        if (kept != nullptr && kept->Kind() != kPlannerKindExtended && kept->type != g_runPartition.type) {
            PrintError(g_mainView, "%s",
                       Formatted(kMsgReplaceTypeMismatch, unsigned(kept->type), unsigned(g_runPartition.type)));
            Pause(g_plannerPauseMs);
        }
        m_placedStart = plan.start;
        m_placedSize = plan.size;
        result = kPlannerKeptEntry;
    } else {
        // Order of preference: the replaced partition's slot, the selected one, then the first
        // empty one.
        if (targetSlot == 0)
            targetSlot = m_freeSlot;
        if (targetSlot == 0) {
            PrintError(g_mainView, "%s", Text(kMsgAllMbrSlotsUsed));
            if (g_jobMode != 0) {
                EndRun(kPlannerNoRoomText);
                return kPlannerEnded;
            }
            return 0;
        }
        g_mainView.Clear();
        uint64_t start = plan.start;
        if (plan.kind == PlacementKind::Own)
            start = g_runPartition.entry.FirstSector();
        PrintInfo(g_mainView, "%s",
                  Formatted(kMsgPartitionAddedToMbr, static_cast<uint32_t>(start),
                            static_cast<uint32_t>(start >> 11)));
        table.Select(static_cast<uint8_t>(targetSlot - 1));
        // Starts from the whole source entry. An own placement keeps it unchanged; for the others,
        // start, size, type and boot flag are set again for the new place through the entry
        // selected above.
        PartitionEntry* target = table.EntryAt(targetSlot - 1);
        *target = g_runPartition.entry;
        uint32_t size = g_runPartition.entry.SectorCount();
        if (plan.kind != PlacementKind::Own) {
            size = plan.size;
            table.View().SetChsLba(static_cast<uint32_t>(start), size);
            table.View().SetType(g_runPartition.type);
            table.View().SetBootFlag(g_runPartition.bootFlag);
        }
        const std::string bar = BuildLayoutBar(sorted, total, start, size);
        g_partitionLayoutText = CMsgString::Raw(
            Formatted(kMsgResultingPartitionLayout, bar, static_cast<uint32_t>(total >> 21)));
        g_plannedTargetStart = static_cast<uint32_t>(start);
        m_placedStart = start;
        m_placedSize = size;
        result = static_cast<uint8_t>(targetSlot);
    }

    // Covers all four entries, as a new active partition can affect the others. A result that is
    // not a slot number is passed as 0. It has to happen before the table is stored.
    if (g_hdJob.pact != 0) {
        uint8_t flags[4];
        for (unsigned slot = 0; slot < 4; ++slot)
            flags[slot] = table.EntryAt(slot)->bootFlag;
        ApplyPactBootFlags(g_hdJob.pact, result <= 4 ? result : 0, flags);
        for (unsigned slot = 0; slot < 4; ++slot)
            table.EntryAt(slot)->bootFlag = flags[slot];
    }
    (void)table.Store();
    return result;
}

// Fills in a length that is still open; one already set by a chosen partition is kept. Tasks that
// are neither information nor copy leave with the extents unchanged.
void CPartitionPlanner::FinishCopyRange(uint32_t& extentStart, uint32_t& extentLength)
{
    // The range is measured on the source disk even while a target is being planned. The current
    // disk serves only if no source is selected.
    CHardDisk* source = g_sourceDisk != nullptr && g_sourceDisk->SelectedEntry() != nullptr ? g_sourceDisk.get() : m_disk;
    DiskTableEntry* entry = source->SelectedEntry();
    if (IsInfoTask()) {
        if (entry->driveNumber <= kLastLocalDrive)
            extentLength = g_diskCopyLimit;
        return;
    }
    if (!HasTask(kTaskCopy))
        return;
    uint64_t total = g_diskTable.TrueSectors(entry);
    if (total == 0)
        total = entry->totalSectors;
    const uint64_t last = total < 2 ? 0 : total - 1;
    // Counts the last sector as well: with 1000 sectors and start 100 the length is 900. A start
    // beyond the disk gives 0 instead of wrapping.
    const uint64_t rangeLength = last >= extentStart ? last - extentStart + 1 : 0;
    if (extentLength == 0) {
        extentLength = static_cast<uint32_t>(std::min<uint64_t>(rangeLength, 0xFFFFFFFFu));
        // The copy limit is the last sector to copy.
        if (g_diskCopyLimit != 0 && uint64_t(g_diskCopyLimit) + 1 <= rangeLength && extentStart == 0)
            extentLength = g_diskCopyLimit + 1;
    }
    // Shown to a user only, not in a job, and not once a target position is planned.
    if (g_diskCopyLimit != 0 && g_jobMode == 0 && g_plannedTargetStart == 0 && extentStart == 0) {
        g_mainView.Clear();
        ShowMessageBox(Formatted(kMsgCopyRangeSet, 0u, static_cast<uint32_t>(g_diskCopyLimit), 0u,
                                 static_cast<uint32_t>(g_diskCopyLimit >> 11)),
                       "Info", 0x10000);
    }
}
