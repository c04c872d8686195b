// The partition planner: reads one disk's partition structure (the MBR and
// the chain of extended boot records), shows it as the engine's partition
// list, records every partition in the planned layout g_partSizeTable,
// writes the disk-list records in partition-list modes, runs the drive
// shield, and, when a partition is copied or restored onto a disk, asks where
// on the target it goes and how large it gets.
//
// Modes: 0 show only, 1 choose a source partition (or the partition an erase
// function works on), 2 place a partition on the target, 3 list only; bit 3
// (0x08) asks about dynamic disks, bit 4 (0x10) removes the chosen entry from
// the MBR. The arithmetic of the placement lives in
// engine/disk/partition_placement.h; this class adds the questions, the
// messages and the job values around it.
//
// The chain is read through CPartitionChain, which stops at tables that link
// to themselves, loops over several tables, tables outside the disk and more
// records than the planner keeps; each such damage is reported and the rest
// of the layout stays listed.
//
// Main thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/disk/partition_id.h"
#include "engine/disk/partition_placement.h"
#include "engine/shell/marked_string_array.h"
#include "engine/shell/msg_string.h"

class CHardDisk;

// Modes of CPartitionPlanner::Run.
constexpr uint8_t kPlannerShow = 0;
constexpr uint8_t kPlannerChooseSource = 1;
constexpr uint8_t kPlannerPlace = 2;
constexpr uint8_t kPlannerListOnly = 3;
constexpr uint8_t kPlannerDynamicOption = 0x08;
constexpr uint8_t kPlannerRemoveEntry = 0x10;

// The result of a placement that keeps an existing entry.
constexpr uint8_t kPlannerKeptEntry = 5;
// Returned when the planner's exit handler came back (tests): the run was
// ended.
constexpr uint8_t kPlannerEnded = 0xFF;

// The records of a planner run: 30, of which at most 29 describe partitions
// (the 30th is the end mark of the free-region scan).
constexpr std::size_t kPlannerRecordCount = 30;
constexpr std::size_t kPlannerPartitionRecords = 29;

// Kinds of a record.
constexpr uint32_t kPlannerKindPartition = 1;
constexpr uint32_t kPlannerKindExtended = 2;

// Lines per record in the partition list, and the whole-disk lines in front.
constexpr std::size_t kPlannerLinesPerRecord = 3;

// The step-11 text of the job-mode refusal.
constexpr const char kPlannerNoRoomText[] =
    "Error not enough available targetdisk free space or no free partition table entry!";

#pragma pack(push, 1)
struct PlannerRecord
{
    uint8_t firstSector[4];  // little-endian
    uint8_t length[4];
    uint8_t partitionId;
    uint8_t driveLetter;     // 0 = none
    uint8_t type;
    uint8_t bootFlag;
    uint8_t kind[4];         // kPlannerKind*

    uint32_t FirstSector() const;
    uint32_t Length() const;
    uint32_t Kind() const;
    void SetFirstSector(uint32_t value);
    void SetLength(uint32_t value);
    void SetKind(uint32_t value);
};
#pragma pack(pop)
static_assert(sizeof(PlannerRecord) == 16, "a planner record is 16 bytes");

// The layout of the disk last planned: message 11 (current) or, after a
// placement, message 12 (resulting), with the bar and the disk size in GB.
extern CMsgString g_partitionLayoutText;
// The first sector the planner chose for the partition on the target; 0 =
// none (a partition never starts at sector 0).
extern uint32_t g_plannedTargetStart;

// The disk signature (MBR offset 0x1B8) of the disk last planned.
extern uint32_t g_plannerDiskSignature;

// Ends the run: the code and the exit text. The default is ExitProgram;
// tests put a recorder in its place (nullptr restores the default).
using PlannerExitHandler = void (*)(uint32_t code, const std::string& text);
void SetPlannerExitHandler(PlannerExitHandler handler);

// Asks the placement question: 1 with the answer after OK, anything else
// cancels. The default is PromptString (style 1); tests put their own in
// its place (nullptr restores the default).
using PlannerPrompt = int (*)(std::string& answer, const CMsgString& question);
void SetPlannerPrompt(PlannerPrompt prompt);

// Pauses of the planner's warnings (8000, 2000 ms); tests set them to 0.
extern uint32_t g_plannerPauseMs;
extern uint32_t g_plannerShortPauseMs;

// The record (from 1) that line `line` (from 1) of the partition list
// stands for: three lines per record, behind the three whole-disk lines
// when the list has them; 0 = the whole disk (or no line).
unsigned PlannerLineToRecord(uint32_t line, bool wholeDiskLines);

class CPartitionPlanner
{
public:
    CPartitionPlanner();
    ~CPartitionPlanner();
    CPartitionPlanner(const CPartitionPlanner&) = delete;
    CPartitionPlanner& operator=(const CPartitionPlanner&) = delete;

    // One run on `disk` (selected by the caller; its MBR read by the caller
    // into sectorBuffer, which holds at least kPlannerBufferBytes: the MBR
    // and room for a partition boot sector behind it). extentStart and
    // extentLength are the run's selected extent. Returns the result byte of
    // ShowAndPlan. In placement mode the changed MBR entries are stored into
    // the buffer; writing sector 0 is the caller's.
    uint8_t Run(uint8_t mode, uint8_t* sectorBuffer, std::size_t bufferBytes, CHardDisk& disk,
                uint32_t& extentStart, uint32_t& extentLength);

    // The planner for one table: the whole structure at the MBR
    // (tableSector 0); the chain is read at that level, so a call for an
    // extended table returns 0.
    uint8_t ShowAndPlan(uint32_t& extentStart, uint32_t& extentLength, uint64_t tableSector);

    // Zeroes the 30 records.
    void Clear();
    // The identifier of `slot` (0..3) of the current table: the slot at the
    // MBR, else (table index x 4) | (MBR slot of the chain - 1).
    PartitionId CurrentPartitionId(uint8_t slot) const;
    // The display name of the current identifier of `slot` into NameText.
    void FormatCurrentPartitionName(uint8_t slot);

    static constexpr std::size_t kPlannerBufferBytes = 1024;

    // ---- state read by the disk functions and tests ----
    const std::array<PlannerRecord, kPlannerRecordCount>& Records() const { return m_records; }
    uint8_t Counter() const { return m_counter; }
    uint8_t Result() const { return m_result; }
    const CMarkedStringArray& PartitionList() const { return m_partitionList; }
    const std::vector<std::string>& InformationList() const { return m_informationList; }
    const std::string& NameText() const { return m_nameText; }
    // The chain damage met (kChain* of partition_chain.h).
    int ChainResult() const { return m_chainResult; }
    // The planned start and size of the last placement.
    uint64_t PlacedStart() const { return m_placedStart; }
    uint32_t PlacedSize() const { return m_placedSize; }
    // The disk was treated as a new one (its layout removed).
    bool TreatedAsNew() const { return m_treatedAsNew; }

private:
    struct Listed;
    uint8_t PlanMbr(uint32_t& extentStart, uint32_t& extentLength);
    void AddHeadings(uint64_t totalSectors);
    bool ListStructure(uint64_t totalSectors);
    void AddRecord(const Listed& entry, uint64_t totalSectors);
    uint8_t ChooseSource(uint32_t& extentStart, uint32_t& extentLength);
    uint8_t TakeChosenRecord(unsigned record, uint32_t& extentStart, uint32_t& extentLength);
    uint8_t Place(uint32_t& extentStart, uint32_t& extentLength);
    void FinishCopyRange(uint32_t& extentStart, uint32_t& extentLength);
    // The job-mode end (exit 255 with `text`); false when the handler came
    // back.
    void EndRun(const std::string& text);
    bool IsLinkOrImageDisk() const;
    std::vector<PlacementRecord> PlacementRecords() const;
    int ReadSector(uint64_t lba, uint8_t* sector512);

    CHardDisk* m_disk = nullptr;
    const PartitionPair* m_selected = nullptr;
    CMarkedStringArray m_partitionList{50};
    std::vector<std::string> m_informationList;
    std::string m_nameText;
    uint8_t* m_sectorBuffer = nullptr;
    std::array<PlannerRecord, kPlannerRecordCount> m_records{};
    uint8_t m_mode = 0;
    uint8_t m_depth = 0;
    uint8_t m_result = 0;
    uint8_t m_tableIndex = 0xFF;
    uint8_t m_counter = 0;
    uint8_t m_dynamicOption = 0;
    uint64_t m_firstExtendedStart = 0;

    // Run state beyond the fields above.
    bool m_removeEntry = false;
    bool m_wholeDiskLines = false;
    bool m_treatedAsNew = false;
    bool m_ended = false;
    bool m_ignoreSelectedTarget = false;
    bool m_cancelled = false;  // Esc in the source choice
    int m_chosen = 0;  // the chosen record (from 1), 0 = none
    int m_chainResult = 0;
    uint8_t m_driveNumber = 0xFF;
    uint8_t m_heads = 255;
    uint8_t m_sectorsPerTrack = 63;
    unsigned m_freeSlot = 0;  // first empty MBR slot seen (1..4), 0 = none
    uint64_t m_placedStart = 0;
    uint32_t m_placedSize = 0;
    std::array<uint8_t, 512> m_mbrCopy{};
};
