// The arithmetic of placing a copied or restored partition on a target disk:
// the free regions between the partitions, the placement answer (a job's
// PARTLOC value or a typed answer), the start, size and room each answer
// gives, the cylinder alignment with the region check, the boot flags of
// PACT and the one-line layout bar.
//
// Everything here takes plain values and returns plain values: no globals,
// no I/O, no messages. The partition planner shows the messages and asks
// the questions around it, and the front-end's restore placement runs the
// same functions, so both place a partition in the same spot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// "As large as possible" for a size.
constexpr uint32_t kPlacementSizeMax = 0xFFFFFFFFu;
// Width of the layout bar: 65 cells and the terminator.
constexpr std::size_t kLayoutBarWidth = 66;

// One partition record as the placement sees it.
struct PlacementRecord
{
    uint64_t firstSector = 0;  // absolute; 0 = unused record
    uint64_t length = 0;
    uint8_t partitionId = 0;   // ((table & 63) << 2) | (MBR slot - 1)
    bool mbr = false;          // an entry of the MBR itself (table 0)
    char letter = 0;           // drive letter, 0 = none
    bool extended = false;     // an extended container or a link of its chain
};

// Sorts by first sector, ascending (unused records, first sector 0, first);
// records with the same first sector keep their order.
void SortPlacementRecords(std::vector<PlacementRecord>& records);

// One start region: a partition of the scan's size may start anywhere from
// `first` to `last`; `gapEnd` is the first sector behind the gap (the next
// partition's first sector or the disk's total). first 0 = none.
struct StartRegion
{
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t gapEnd = 0;

    bool Found() const { return first != 0; }
    uint64_t GapSectors() const { return gapEnd - first; }
};

struct FreeRegionScan
{
    std::vector<StartRegion> regions;  // every region, in disk order
    StartRegion first;
    StartRegion largest;  // the largest gap; the earlier wins a tie
    StartRegion last;
    // An MBR slot is used when an MBR record of non-zero length lies in it.
    bool slotUsed[4] = {false, false, false, false};

    bool AllSlotsUsed() const { return slotUsed[0] && slotUsed[1] && slotUsed[2] && slotUsed[3]; }
    // The first free MBR slot (1..4), 0 when all are used.
    unsigned FirstFreeSlot() const;
};

// The free-region scan over `sorted` records (SortPlacementRecords) for a
// partition of `size` sectors on a disk of `totalSectors`: a free start that
// begins at sector 1 walks the records and the end mark (first sector =
// total, length 0); a record at or after the free start leaves a gap up to
// its first sector, which holds a region when `size` fits into it; the free
// start then becomes the record's end. Records that start before the free
// start (unused ones, logical drives inside their container) are passed
// over. A size of 0 is taken as 1.
FreeRegionScan ScanFreeRegions(const std::vector<PlacementRecord>& sorted, uint64_t totalSectors,
                               uint64_t size);

// ---------------------------------------------------------------------------
// The answer.

enum class PlacementKind
{
    First,         // 0, 1, "A", "F": the first region
    End,           // "E": at the end of the last region
    Largest,       // "M": the largest region
    Own,           // "O": the source's own entry as it stands
    Sized,         // "X": as First, with the size of the answer
    IgnoreLayout,  // "I": from sector 1, existing partitions ignored
    // "R" and "RN" never name an extended container or a link of its chain:
    // the partition would overwrite the chain's table.
    Replace,       // "R": onto an existing partition
    ReplaceKeep,   // "RN": onto an existing partition, its entry kept
    TargetOffset,  // "P": at the job's target start offset
    Sector,        // a start sector
};

struct PlacementAnswer
{
    PlacementKind kind = PlacementKind::First;
    // The number of the answer: the start sector (Sector), the partition's
    // first sector after "R" / "RN" (Replace, ReplaceKeep). hasNumber false:
    // none was given.
    bool hasNumber = false;
    uint64_t number = 0;
    // A second number of the "%luR%lu" form (Sector answers), 0 when none.
    uint64_t secondNumber = 0;
    // The text after the letter (for "X": the size with its unit).
    std::string rest;
};

// The answer text a non-zero PARTLOC stands for: its low byte 1..9 (or 0)
// gives the letters F E M O X I R P RN (F), the character codes of A F E M O
// X I R P stand for themselves, and with any other low byte the whole value
// is the start sector (its decimal digits).
std::string PartLocAnswerText(uint32_t partLoc);

// The kind and numbers of an answer text (an empty answer counts as First).
// Letters are taken in either case.
PlacementAnswer ParsePlacementAnswer(const std::string& text);

// Results of ParseSizeAnswer.
constexpr int kSizeAnswerOk = 0;
constexpr int kSizeAnswerSyntax = 1;  // the last character is no unit

// The size of an "X" answer from the text after the 'X': a decimal number and
// the unit as the last character, "G" (<< 21 sectors), "M" (<< 11) or "S"
// (sectors); no number at all = kPlacementSizeMax. A size that does not fit
// 32 bits is kPlacementSizeMax too, never a wrapped smaller one.
int ParseSizeAnswer(const std::string& rest, uint32_t& sectors);

// ---------------------------------------------------------------------------
// Start, size and room.

// What the placement knows besides the answer.
struct PlacementContext
{
    uint64_t totalSectors = 0;
    uint32_t size = 0;          // S: the size of the partition to place
    uint32_t preSize = 0;       // PRESIZE of the job (0 = S)
    uint8_t heads = 255;        // geometry (0 is taken as 255 / 63)
    uint8_t sectorsPerTrack = 63;
    uint64_t ownStart = 0;      // the first sector of the source's own entry
    uint64_t targetStartOffset = 0;  // the job's PDSTRT + PDSTOFF
    FreeRegionScan scan;
    std::vector<PlacementRecord> records;  // for "R" / "RN"
};

// Results of PlanPlacementStart and AlignPlacement.
constexpr int kPlacementOk = 0;
constexpr int kPlacementNoMatch = 1;     // "R"/"RN": no partition starts there
constexpr int kPlacementSyntax = 2;      // "X": no unit
constexpr int kPlacementFitsNowhere = 3; // no start region takes the partition
constexpr int kPlacementNoRegion = 4;    // the answer needs a region and there is none

struct PlacementPlan
{
    int status = kPlacementOk;
    PlacementKind kind = PlacementKind::First;
    uint64_t start = 0;
    uint64_t room = 0;       // 0 = none (the size stays S)
    uint32_t size = 0;       // S, or the replaced partition's length
    uint32_t preSize = 0;    // PRESIZE after the answer
    uint32_t extentLength = 0;  // S after a shrink ("R" onto a smaller partition)
    bool shrunk = false;     // the replaced partition is smaller than S
    bool checkRegions = true;  // false for "O" and the kept entries
    bool keepEntry = false;  // "RN", or "R" of a logical drive
    bool alignToCylinder = true;  // false: the partition keeps the bounds it replaces
    int matchedRecord = -1;  // "R"/"RN": the index into the context's records
    std::vector<StartRegion> regions;  // the start regions of the region check
};

// Step one of the placement: start, size, room and start regions of
// `answer`.
PlacementPlan PlanPlacementStart(const PlacementAnswer& answer, const PlacementContext& context);

// Step two: size from PRESIZE and the room (the smaller, rounded down to
// whole cylinders, less one track), the start moved up so that start + size
// is a cylinder multiple, then (when the plan checks regions) the start must
// lie in a start region and the partition must end by that region's gap end:
// a sized partition that would end beyond it loses a cylinder at a time; a
// start that fits no region moves down one track at a time, at most `heads`
// times. status kPlacementFitsNowhere when it still fits nowhere.
void AlignPlacement(PlacementPlan& plan, uint8_t heads, uint8_t sectorsPerTrack);

// Both steps, as the planner runs them.
PlacementPlan PlanPlacement(const PlacementAnswer& answer, const PlacementContext& context);

// ---------------------------------------------------------------------------
// Boot flags and the layout bar.

// The boot flags of the four MBR slots after a placement into `resultSlot`
// (1..4) under PACT: 1..4 set 0x80 in that slot and 0 in the other three;
// 0x77 or more set the result slot's flag to 0x80 for 0xFF, else 0; other
// values (0 included) change nothing.
void ApplyPactBootFlags(uint8_t pact, unsigned resultSlot, uint8_t bootFlags[4]);

// The layout bar: 65 cells of '+' (free), one per total / 66 sectors, every
// record with a first sector and a length drawn with its letter ('?' when it
// has none), then, when placedLength is not 0, the placed partition with
// '*'; long runs labelled (LabelLayoutBar). 65 characters.
std::string BuildLayoutBar(const std::vector<PlacementRecord>& records, uint64_t totalSectors,
                           uint64_t placedStart = 0, uint64_t placedLength = 0);
