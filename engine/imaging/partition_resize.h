// The enlargement of a copied partition layout on a larger target.
//
// When a layout is copied or restored onto a disk that has T sectors more
// than the source, the NTFS partitions (and FAT partitions that are
// converted, or kept with their gap under gap handling 2) grow in
// proportion: each by length x (EXTFIRST - 100) / 100, never more than the
// extra sectors still free, rounded down to whole cylinders. Every partition
// that starts behind a growing one moves up by its growth, and a logical
// drive also grows its extended partition and the link entry in front of it.
// A second pass gives the logical NTFS drives their EXTSECOND share of what
// is left.
//
// PlanResizeLayout is the arithmetic on plain values, with no globals and no
// I/O; the front-end's placement runs the same cases against it.
// PlanPartitionResize is the engine's step: it asks the FAT questions, runs
// the interactive resize and writes the plan into the planned layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/disk/part_size_table.h"

// Sectors of one cylinder (255 heads x 63 sectors per track).
constexpr uint64_t kResizeCylinderSectors = 16065;
// EXTFIRST / EXTSECOND values from here on use the other growth formula.
constexpr uint32_t kResizeLargePercent = 15000;

// The FAT conversion setting of the job (HdJobSettings::fatChoice).
constexpr uint8_t kFatChoiceUnset = 0;
constexpr uint8_t kFatChoiceKeep = 1;     // COPY bit 0x10
constexpr uint8_t kFatChoiceAskEach = 2;  // asked per partition (set by the first question)
constexpr uint8_t kFatChoiceConvert = 4;  // COPY bit 0x20
// The FAT gap handling (HdJobSettings::fatGapChoice) that lets a kept FAT
// partition count in the sum and leave its growth free behind it.
constexpr uint8_t kFatGapKeepRoom = 2;

// How an entry sits in the layout.
struct ResizeEntry
{
    uint8_t type = 0;
    bool convert = false;        // a FAT entry converted to NTFS (type 0x07 already)
    uint64_t absoluteStart = 0;
    uint64_t storedStart = 0;
    uint64_t length = 0;
    // The layout relations (ClassifyResizeEntries fills them from the starts
    // and lengths):
    bool extended = false;       // type 0x05 / 0x0F: the extended partition or a link
    bool logical = false;        // a non-extended entry inside an extended partition
    int container = -1;          // logical: the index of its extended partition
    int link = -1;               // logical: the link entry in front of it, -1 for the first
};

// Fills extended, logical, container and link of every entry: an entry of a
// non-extended type that lies inside an extended entry is logical; its
// container is the largest extended entry that holds it, its link the
// smallest other one (none for the first logical drive, which only the
// container holds).
void ClassifyResizeEntries(std::vector<ResizeEntry>& entries);

// True for the entries that step into the sum and grow: NTFS (0x07, 0x87,
// converted FAT included), and FAT (classes FAT12/16/32) under gap handling 2.
bool IsResizableEntry(const ResizeEntry& entry, uint8_t fatGapChoice);
// True for a FAT entry that is kept as FAT.
bool IsKeptFatEntry(const ResizeEntry& entry);

struct ResizeInput
{
    std::vector<ResizeEntry> entries;  // in table order, classified
    uint64_t extraSectors = 0;         // T
    uint32_t extFirst = 0;             // 0 = the percentage P
    uint32_t extSecond = 0;            // 0 = the percentage P
    uint8_t fatGapChoice = 0;
    uint64_t cylinderSectors = kResizeCylinderSectors;  // 0 is taken as 16065
    // Interactive answers: the new size in sectors wanted for entry i, or 0
    // for none (the proportional growth stays). A size below the entry's
    // length is refused: it keeps its length. Entries beyond the vector's end
    // have no answer. With any answer given the second pass is left out, so
    // that the sizes typed stand as typed (within the cap and rounding).
    std::vector<uint64_t> answers;
};

struct ResizeEntryPlan
{
    uint64_t newStart = 0;
    // The entry's new stored first sector: absolute for MBR entries,
    // relative to its table for a logical drive, relative to the extended
    // partition for a link.
    uint64_t currentSize = 0;
    uint64_t newSize = 0;
    uint64_t growth = 0;  // what the entry handed on to the later starts
};

struct ResizeResult
{
    uint8_t result = 0;      // 0 = nothing planned, 1 = some entry grew
    uint32_t percent = 0;    // P
    uint32_t extFirst = 0;   // as used
    uint32_t extSecond = 0;  // as used
    uint64_t resizableSum = 0;  // S
    uint64_t handedOut = 0;     // sum of the growths, never above T
    std::vector<ResizeEntryPlan> entries;
};

// The growth of an entry of `length` sectors by a job's `percent`: length x
// (percent - 100) / 100 below 15,000 (0 at 100 or less), (length + percent)
// / 100 from 15,000 on; before the cap and the rounding. The computed
// percentage P (EXTFIRST / EXTSECOND 0) always grows in proportion, also
// from 15,000 on.
uint64_t ResizeGrowth(uint64_t length, uint32_t percent);

// The plan. T = 0 gives result 0 with every entry unchanged.
ResizeResult PlanResizeLayout(const ResizeInput& input);

// The resize input of the planned layout (classified).
std::vector<ResizeEntry> ResizeEntriesFromTable(const CPartSizeTable& table);
// Writes the plan's new start, current size and new size into the table's
// entries (and nothing else).
void StoreResizePlan(CPartSizeTable& table, const ResizeResult& plan);

// An answer of the interactive resize: "%lu" in MB, or "0X" followed by a
// hexadecimal sector count. 0 for an empty or malformed answer (and for a
// number that does not fit).
uint64_t ParseResizeAnswer(const std::string& answer);

// The lines the interactive resize shows: the heading and one line per
// non-extended entry, the marked one (index `current`) with '>' as marker.
std::string FormatResizeTable(const std::vector<ResizeEntry>& entries, const ResizeResult& plan,
                              std::size_t current);

// The engine's step, run before a layout is written to a larger target:
// with T = extraSectors non-zero, the FAT questions (messages 936-939 and
// 980 in job mode) by g_hdJob.fatChoice, which they update; converted
// entries get type 0x07 and the convert flag 1 in `table`; then, with
// g_manualExpansion set, the interactive resize (the lines and the prompt
// of message 2192 for each resizable entry); then the plan with
// g_hdJob.extFirst / extSecond / fatGapChoice, written into `table`.
// Returns 0 when nothing was planned, 1 otherwise.
uint8_t PlanPartitionResize(CPartSizeTable& table, uint64_t extraSectors);
// The same on g_partSizeTable.
uint8_t PlanPartitionResize(uint64_t extraSectors);
