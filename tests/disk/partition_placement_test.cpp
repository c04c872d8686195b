// The placement arithmetic on plain values: the free-region scan, the
// answers of a job's PARTLOC and of a typed answer, the "X" sizes, the start
// and size each answer gives with the cylinder alignment and the region
// check, the PACT boot flags and the layout bar. Every expected value is
// worked out by hand from 255 x 63 geometry (16,065-sector cylinders).
#include "engine/disk/partition_placement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

constexpr uint64_t kCylinder = 16065;

PlacementRecord Mbr(unsigned slot, uint64_t first, uint64_t length, char letter = 0)
{
    PlacementRecord record;
    record.firstSector = first;
    record.length = length;
    record.partitionId = static_cast<uint8_t>(slot - 1);
    record.mbr = true;
    record.letter = letter;
    return record;
}

PlacementRecord Logical(unsigned mbrSlot, unsigned table, uint64_t first, uint64_t length)
{
    PlacementRecord record;
    record.firstSector = first;
    record.length = length;
    record.partitionId = static_cast<uint8_t>((table << 2) | (mbrSlot - 1));
    record.mbr = false;
    return record;
}

PlacementRecord EmptySlot(unsigned slot)
{
    PlacementRecord record;
    record.partitionId = static_cast<uint8_t>(slot - 1);
    record.mbr = true;
    return record;
}

PlacementContext Context(std::vector<PlacementRecord> records, uint64_t total, uint32_t size, uint32_t preSize = 0)
{
    SortPlacementRecords(records);
    PlacementContext context;
    context.totalSectors = total;
    context.size = size;
    context.preSize = preSize;
    context.scan = ScanFreeRegions(records, total, size);
    context.records = records;
    return context;
}

// ---- Free regions ----------------------------------------------------------

TEST(FreeRegionScanTest, EmptyDiskIsOneRegionFromSectorOne)
{
    const std::vector<PlacementRecord> records = {EmptySlot(1), EmptySlot(2), EmptySlot(3), EmptySlot(4)};
    const FreeRegionScan scan = ScanFreeRegions(records, 2000000, 100000);
    ASSERT_EQ(scan.regions.size(), 1u);
    EXPECT_EQ(scan.first.first, 1u);
    EXPECT_EQ(scan.first.last, 1900000u);
    EXPECT_EQ(scan.first.gapEnd, 2000000u);
    EXPECT_EQ(scan.FirstFreeSlot(), 1u);
    EXPECT_FALSE(scan.AllSlotsUsed());
}

TEST(FreeRegionScanTest, GapsBetweenPartitionsAndAtTheEnd)
{
    // 2048 + 500,000 ends at 502,048; the next starts at 1,000,000 and ends
    // at 1,400,000 on a 2,000,000-sector disk.
    std::vector<PlacementRecord> records = {Mbr(2, 1000000, 400000), EmptySlot(3), Mbr(1, 2048, 500000),
                                            EmptySlot(4)};
    SortPlacementRecords(records);
    const FreeRegionScan scan = ScanFreeRegions(records, 2000000, 100000);
    ASSERT_EQ(scan.regions.size(), 2u);
    EXPECT_EQ(scan.first.first, 502048u);
    EXPECT_EQ(scan.first.last, 900000u);
    EXPECT_EQ(scan.first.gapEnd, 1000000u);
    EXPECT_EQ(scan.last.first, 1400000u);
    EXPECT_EQ(scan.last.last, 1900000u);
    // 600,000 at the end beats 497,952 in the middle.
    EXPECT_EQ(scan.largest.first, 1400000u);
    EXPECT_TRUE(scan.slotUsed[0]);
    EXPECT_TRUE(scan.slotUsed[1]);
    EXPECT_EQ(scan.FirstFreeSlot(), 3u);
}

TEST(FreeRegionScanTest, TheEarlierGapWinsATie)
{
    std::vector<PlacementRecord> records = {Mbr(1, 1, 99999), Mbr(2, 200000, 100000), Mbr(3, 400000, 100000)};
    SortPlacementRecords(records);
    // Gaps: 100,000..200,000 and 300,000..400,000 (100,000 each), then
    // 500,000..600,000 (100,000) up to the end.
    const FreeRegionScan scan = ScanFreeRegions(records, 600000, 50000);
    ASSERT_EQ(scan.regions.size(), 3u);
    EXPECT_EQ(scan.largest.first, 100000u);
    EXPECT_EQ(scan.last.first, 500000u);
}

TEST(FreeRegionScanTest, LogicalDrivesInsideTheirContainerArePassedOver)
{
    // The extended partition covers 1,000,000..2,000,000; the free space
    // inside it behind its logical drive is no place for an MBR entry.
    std::vector<PlacementRecord> records = {Mbr(1, 2048, 500000), Mbr(2, 1000000, 1000000),
                                            Logical(2, 1, 1002048, 400000), EmptySlot(3), EmptySlot(4)};
    SortPlacementRecords(records);
    const FreeRegionScan scan = ScanFreeRegions(records, 2000000, 300000);
    ASSERT_EQ(scan.regions.size(), 1u);
    EXPECT_EQ(scan.first.first, 502048u);
    EXPECT_EQ(scan.first.last, 700000u);
    EXPECT_EQ(scan.first.gapEnd, 1000000u);
    // Only MBR records count for the slots.
    EXPECT_TRUE(scan.slotUsed[0]);
    EXPECT_TRUE(scan.slotUsed[1]);
    EXPECT_FALSE(scan.slotUsed[2]);
}

TEST(FreeRegionScanTest, AllSlotsUsedAndNoRegionForATooLargeImage)
{
    std::vector<PlacementRecord> records = {Mbr(1, 2048, 100000), Mbr(2, 200000, 100000), Mbr(3, 400000, 100000),
                                            Mbr(4, 600000, 100000)};
    SortPlacementRecords(records);
    const FreeRegionScan scan = ScanFreeRegions(records, 1000000, 400000);
    EXPECT_TRUE(scan.AllSlotsUsed());
    EXPECT_EQ(scan.FirstFreeSlot(), 0u);
    // Gaps of 97,952, 100,000 x 2 and 300,000: none takes 400,000.
    EXPECT_TRUE(scan.regions.empty());
    EXPECT_FALSE(scan.first.Found());
}

// ---- Answers ---------------------------------------------------------------

TEST(PlacementAnswerTest, PartLocValuesStandForTheirAnswers)
{
    const struct
    {
        uint32_t partLoc;
        const char* text;
    } cases[] = {
        {1, "F"},        {2, "E"},        {3, "M"},       {4, "O"},       {5, "X"},     {6, "I"},
        {7, "R"},        {8, "P"},        {9, "RN"},      {0x100, "F"},   {'E', "E"},   {'A', "A"},
        {'R', "R"},      {'P', "P"},      {0x4D, "M"},    {1000, "1000"}, {'Z', "90"},  {0x12345, "E"},
        {206849, "F"},   {4294967295u, "4294967295"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PartLocAnswerText(c.partLoc), c.text) << c.partLoc;
}

TEST(PlacementAnswerTest, TypedAnswersGiveKindAndNumbers)
{
    const struct
    {
        const char* text;
        PlacementKind kind;
        bool hasNumber;
        uint64_t number;
        uint64_t second;
        const char* rest;
    } cases[] = {
        {"", PlacementKind::First, false, 0, 0, ""},
        {"f", PlacementKind::First, false, 0, 0, ""},
        {"A", PlacementKind::First, false, 0, 0, ""},
        {"E", PlacementKind::End, false, 0, 0, ""},
        {"M", PlacementKind::Largest, false, 0, 0, ""},
        {"O", PlacementKind::Own, false, 0, 0, ""},
        {"X15G", PlacementKind::Sized, false, 0, 0, "15G"},
        {"I", PlacementKind::IgnoreLayout, false, 0, 0, ""},
        {"R63", PlacementKind::Replace, true, 63, 0, ""},
        {"r", PlacementKind::Replace, false, 0, 0, ""},
        {"RN2048", PlacementKind::ReplaceKeep, true, 2048, 0, ""},
        {"rn", PlacementKind::ReplaceKeep, false, 0, 0, ""},
        {"P", PlacementKind::TargetOffset, false, 0, 0, ""},
        {"12345", PlacementKind::Sector, true, 12345, 0, ""},
        {"2048R5", PlacementKind::Sector, true, 2048, 5, ""},
        {"?", PlacementKind::Sector, false, 0, 0, "?"},
    };
    for (const auto& c : cases) {
        const PlacementAnswer answer = ParsePlacementAnswer(c.text);
        EXPECT_EQ(answer.kind, c.kind) << c.text;
        EXPECT_EQ(answer.hasNumber, c.hasNumber) << c.text;
        EXPECT_EQ(answer.number, c.number) << c.text;
        EXPECT_EQ(answer.secondNumber, c.second) << c.text;
        EXPECT_EQ(answer.rest, c.rest) << c.text;
    }
}

TEST(PlacementAnswerTest, SizeAnswersWithUnitsAndWithoutWrapping)
{
    const struct
    {
        const char* rest;
        int result;
        uint32_t sectors;
    } cases[] = {
        {"15G", kSizeAnswerOk, 31457280u},          // 15 << 21
        {"15M", kSizeAnswerOk, 30720u},             // 15 << 11
        {"100S", kSizeAnswerOk, 100u},
        {"100s", kSizeAnswerOk, 100u},
        {"", kSizeAnswerOk, 0xFFFFFFFFu},
        {"G", kSizeAnswerOk, 0xFFFFFFFFu},
        {"2047G", kSizeAnswerOk, 4292870144u},      // still 32 bits
        {"2048G", kSizeAnswerOk, 0xFFFFFFFFu},      // 2^32: as large as possible
        {"3000G", kSizeAnswerOk, 0xFFFFFFFFu},
        {"99999999999999999999999S", kSizeAnswerOk, 0xFFFFFFFFu},
        {"15K", kSizeAnswerSyntax, 0},
        {"15", kSizeAnswerSyntax, 0},
        {"1x5G", kSizeAnswerSyntax, 0},
    };
    for (const auto& c : cases) {
        uint32_t sectors = 0;
        EXPECT_EQ(ParseSizeAnswer(c.rest, sectors), c.result) << c.rest;
        if (c.result == kSizeAnswerOk) {
            EXPECT_EQ(sectors, c.sectors) << c.rest;
        }
    }
}

// ---- Start, size and room --------------------------------------------------

struct PlacementCase
{
    const char* name;
    std::vector<PlacementRecord> records;
    uint64_t total;
    uint32_t size;
    uint32_t preSize;
    const char* answer;
    int status;
    uint64_t start;
    uint32_t placedSize;
};

TEST(PlacementPlanTest, LayoutCases)
{
    const PlacementCase cases[] = {
        // Empty disk: 1 + 100,000 moved up to 7 cylinders (112,455).
        {"empty disk", {EmptySlot(1), EmptySlot(2), EmptySlot(3), EmptySlot(4)}, 2000000, 100000, 0, "F",
         kPlacementOk, 12455, 100000},
        // Only the end is free (1 MiB aligned partition up to 1,000,000):
        // 1,000,000 + 100,000 up to 69 cylinders (1,108,485).
        {"free only at the end", {Mbr(1, 2048, 997952), EmptySlot(2), EmptySlot(3), EmptySlot(4)}, 2000000,
         100000, 0, "F", kPlacementOk, 1008485, 100000},
        // Between two partitions: 502,048 + 200,000 up to 44 cylinders.
        {"between partitions", {Mbr(1, 2048, 500000), Mbr(2, 1000000, 1000000), EmptySlot(3), EmptySlot(4)},
         2000000, 200000, 0, "F", kPlacementOk, 506860, 200000},
        // "E": floor(1,000,000 / 16065) = 62 cylinders, 996,030 - 200,001,
        // then one sector up to end on the cylinder.
        {"end of the last region", {Mbr(1, 2048, 500000), Mbr(2, 1000000, 1000000), EmptySlot(3), EmptySlot(4)},
         2000000, 200000, 0, "E", kPlacementOk, 796030, 200000},
        {"largest region", {Mbr(1, 2048, 500000), Mbr(2, 1000000, 1000000), EmptySlot(3), EmptySlot(4)}, 2000000,
         200000, 0, "M", kPlacementOk, 506860, 200000},
        // Next to an extended partition: only the gap in front of it.
        {"beside the extended partition",
         {Mbr(1, 2048, 500000), Mbr(2, 1000000, 1000000), Logical(2, 1, 1002048, 400000), EmptySlot(3),
          EmptySlot(4)},
         2000000, 300000, 0, "F", kPlacementOk, 503250, 300000},
        // Cylinder-aligned disk: the partition at 63 ends on cylinder 10.
        {"cylinder aligned", {Mbr(1, 63, 160587), EmptySlot(2), EmptySlot(3), EmptySlot(4)}, 1606500, 100000, 0,
         "F", kPlacementOk, 173105, 100000},
        // Larger than every gap.
        {"image larger than every gap", {Mbr(1, 2048, 500000), Mbr(2, 1000000, 1000000), EmptySlot(3), EmptySlot(4)},
         2000000, 1500000, 0, "F", kPlacementNoRegion, 0, 0},
        // A sector number inside the region: 800,000 moved up to 803,250.
        {"start sector", {Mbr(1, 2048, 500000), Mbr(2, 1000000, 1000000), EmptySlot(3), EmptySlot(4)}, 2000000,
         200000, 0, "600000", kPlacementOk, 603250, 200000},
        // A sector number too far up: one cylinder of moves down is not
        // enough to reach 800,000.
        {"start sector outside", {Mbr(1, 2048, 500000), Mbr(2, 1000000, 1000000), EmptySlot(3), EmptySlot(4)},
         2000000, 200000, 0, "900000", kPlacementFitsNowhere, 0, 0},
        // "I" on an empty disk: 124 cylinders less one track from 63.
        {"ignore layout", {EmptySlot(1), EmptySlot(2), EmptySlot(3), EmptySlot(4)}, 2000000, 100000, 0,
         "I", kPlacementOk, 63, 1991997},
        // "X15G" on a disk of 40,000,000 sectors: 31,457,280 is 1958.1
        // cylinders: 1958 x 16065 - 63.
        {"X15G", {EmptySlot(1), EmptySlot(2), EmptySlot(3), EmptySlot(4)}, 40000000, 100000, 0, "X15G",
         kPlacementOk, 63, 31455207},
        {"X15K", {EmptySlot(1), EmptySlot(2), EmptySlot(3), EmptySlot(4)}, 40000000, 100000, 0, "X15K",
         kPlacementSyntax, 0, 0},
        {"replace without match", {Mbr(1, 63, 1000000), EmptySlot(2), EmptySlot(3), EmptySlot(4)}, 4000000, 2000000,
         0, "R999", kPlacementNoMatch, 0, 0},
        // The replaced partition keeps its bounds.
        {"replace", {Mbr(1, 2048, 1000000), Mbr(2, 1002048, 2000000), EmptySlot(3), EmptySlot(4)}, 4000000, 600000,
         0, "R2048", kPlacementOk, 2048, 1000000},
    };
    for (const PlacementCase& c : cases) {
        const PlacementContext context = Context(c.records, c.total, c.size, c.preSize);
        const PlacementPlan plan = PlanPlacement(ParsePlacementAnswer(c.answer), context);
        EXPECT_EQ(plan.status, c.status) << c.name;
        if (c.status != kPlacementOk || plan.status != kPlacementOk)
            continue;
        EXPECT_EQ(plan.start, c.start) << c.name;
        EXPECT_EQ(plan.size, c.placedSize) << c.name;
        // Never over another partition, never beyond the disk.
        EXPECT_LE(plan.start + plan.size, c.total) << c.name;
        for (const PlacementRecord& record : context.records) {
            if (record.length == 0 || (record.firstSector == plan.start && c.answer[0] == 'R'))
                continue;
            const bool overlap =
                plan.start < record.firstSector + record.length && record.firstSector < plan.start + plan.size;
            EXPECT_FALSE(overlap) << c.name << " overlaps " << record.firstSector;
        }
        if (plan.alignToCylinder) {
            EXPECT_EQ((plan.start + plan.size) % kCylinder, 0u) << c.name;
        }
    }
}

TEST(PlacementPlanTest, EndAnswerStartBeforeAlignment)
{
    // A last region ending at sector 1,000,000 and S = 100,000:
    // 68 x 16065 - 100,001.
    PlacementContext context;
    context.totalSectors = 2000000;
    context.size = 100000;
    StartRegion region;
    region.first = 500000;
    region.last = 1000000;
    region.gapEnd = 1100000;
    context.scan.regions = {region};
    context.scan.first = context.scan.largest = context.scan.last = region;
    const PlacementPlan plan = PlanPlacementStart(ParsePlacementAnswer("E"), context);
    EXPECT_EQ(plan.status, kPlacementOk);
    EXPECT_EQ(plan.start, 992419u);
    EXPECT_EQ(plan.room, 0u);
}

TEST(PlacementPlanTest, SizedAnswerSetsPreSizeUnlessTheJobDid)
{
    const PlacementContext free = Context({EmptySlot(1)}, 40000000, 100000);
    const PlacementPlan sized = PlanPlacementStart(ParsePlacementAnswer("X15G"), free);
    EXPECT_EQ(sized.preSize, 31457280u);
    EXPECT_EQ(sized.start, 1u);
    EXPECT_EQ(sized.room, 39999999u);

    const PlacementContext preset = Context({EmptySlot(1)}, 40000000, 100000, 500000);
    EXPECT_EQ(PlanPlacementStart(ParsePlacementAnswer("X15G"), preset).preSize, 500000u);
    // The job's size also spares a wrong unit.
    EXPECT_EQ(PlanPlacementStart(ParsePlacementAnswer("X15K"), preset).status, kPlacementOk);

    const PlacementPlan huge = PlanPlacementStart(ParsePlacementAnswer("X3000G"), free);
    EXPECT_EQ(huge.preSize, 0xFFFFFFFFu);
}

TEST(PlacementPlanTest, ReplacingASmallerPartitionShrinksTheCopy)
{
    const PlacementContext context =
        Context({Mbr(1, 63, 1000000), EmptySlot(2), EmptySlot(3), EmptySlot(4)}, 4000000, 2000000);
    const PlacementPlan plan = PlanPlacement(ParsePlacementAnswer("R63"), context);
    ASSERT_EQ(plan.status, kPlacementOk);
    EXPECT_TRUE(plan.shrunk);
    EXPECT_EQ(plan.extentLength, 1000000u);
    EXPECT_EQ(plan.start, 63u);
    EXPECT_EQ(plan.size, 1000000u);
    EXPECT_EQ(plan.preSize, 1000000u);
    EXPECT_FALSE(plan.keepEntry);

    // RN and a logical drive keep the entry.
    EXPECT_TRUE(PlanPlacement(ParsePlacementAnswer("RN63"), context).keepEntry);
    const PlacementContext logical = Context({Mbr(1, 63, 3000000), Logical(1, 1, 2048 + 63, 500000)}, 4000000, 100000);
    const PlacementPlan onLogical = PlanPlacement(ParsePlacementAnswer("R2111"), logical);
    ASSERT_EQ(onLogical.status, kPlacementOk);
    EXPECT_TRUE(onLogical.keepEntry);
    EXPECT_FALSE(onLogical.shrunk);
    EXPECT_EQ(onLogical.preSize, 500000u);

    // "R" and "RN" never name an extended container or a link of its chain
    // (the copy would overwrite the chain's table); its logical drive may.
    PlacementRecord container = Mbr(2, 1000000, 2000000);
    container.extended = true;
    PlacementRecord link = Logical(2, 1, 1500000, 100000);
    link.extended = true;
    const PlacementContext extended =
        Context({Mbr(1, 63, 900000), container, Logical(2, 1, 1002048, 400000), link}, 4000000, 100000);
    EXPECT_EQ(PlanPlacement(ParsePlacementAnswer("R1000000"), extended).status, kPlacementNoMatch);
    EXPECT_EQ(PlanPlacement(ParsePlacementAnswer("RN1000000"), extended).status, kPlacementNoMatch);
    EXPECT_EQ(PlanPlacement(ParsePlacementAnswer("RN1500000"), extended).status, kPlacementNoMatch);
    EXPECT_EQ(PlanPlacement(ParsePlacementAnswer("RN1002048"), extended).status, kPlacementOk);

    // Without a number: the job's target start offset.
    PlacementContext offset = context;
    offset.targetStartOffset = 63;
    EXPECT_EQ(PlanPlacement(ParsePlacementAnswer("R"), offset).status, kPlacementOk);
}

TEST(PlacementPlanTest, PreSizeAboveTheRoomEndsInsideTheGap)
{
    // The gap 206,848 .. 1,202,878 with S = 500,000 and PRESIZE 2,000,000:
    // the room 996,031 gives 62 cylinders less a track (995,967); moving the
    // start up to end on cylinder 75 would end at 1,204,875, past the gap,
    // so one cylinder comes off: 979,902 ending on cylinder 74.
    PlacementContext context;
    context.totalSectors = 4000000;
    context.size = 500000;
    context.preSize = 2000000;
    StartRegion region;
    region.first = 206848;
    region.last = 1202879 - 500000;
    region.gapEnd = 1202879;
    context.scan.regions = {region};
    context.scan.first = context.scan.largest = context.scan.last = region;
    const PlacementPlan plan = PlanPlacement(ParsePlacementAnswer("F"), context);
    ASSERT_EQ(plan.status, kPlacementOk);
    EXPECT_EQ(plan.start, 208908u);
    EXPECT_EQ(plan.size, 979902u);
    EXPECT_EQ(plan.preSize, 979902u);
    EXPECT_LE(plan.start + plan.size, 1202879u);
    EXPECT_EQ((plan.start + plan.size) % kCylinder, 0u);
}

TEST(PlacementPlanTest, OwnEntryIsTakenAsItStands)
{
    PlacementContext context = Context({EmptySlot(1)}, 4000000, 100000, 300000);
    context.ownStart = 123457;
    PlacementPlan plan = PlanPlacement(ParsePlacementAnswer("O"), context);
    ASSERT_EQ(plan.status, kPlacementOk);
    EXPECT_EQ(plan.start, 123457u);
    EXPECT_FALSE(plan.checkRegions);
    EXPECT_EQ(plan.preSize, 0u);
}

// ---- Boot flags and the bar ------------------------------------------------

TEST(PactTest, BootFlagsAfterPlacement)
{
    const struct
    {
        uint8_t pact;
        unsigned slot;
        uint8_t before[4];
        uint8_t after[4];
    } cases[] = {
        {2, 1, {0x80, 0, 0x80, 0}, {0, 0x80, 0, 0}},
        {4, 1, {0, 0, 0, 0}, {0, 0, 0, 0x80}},
        {0xFF, 3, {0x80, 0, 0, 0}, {0x80, 0, 0x80, 0}},
        {0x77, 1, {0x80, 0x80, 0, 0}, {0, 0x80, 0, 0}},
        {0x80, 2, {0, 0x80, 0, 0}, {0, 0, 0, 0}},
        {5, 1, {0x80, 0, 0, 0}, {0x80, 0, 0, 0}},
        {0, 1, {0, 0x80, 0, 0}, {0, 0x80, 0, 0}},
        {0xFF, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        uint8_t flags[4] = {c.before[0], c.before[1], c.before[2], c.before[3]};
        ApplyPactBootFlags(c.pact, c.slot, flags);
        for (unsigned i = 0; i < 4; ++i)
            EXPECT_EQ(flags[i], c.after[i]) << "PACT " << unsigned(c.pact) << " slot " << i + 1;
    }
}

TEST(PlacementLayoutBarTest, PartitionsAndThePlacedOne)
{
    // 66,000 sectors: 1,000 per cell. C: over cells 1..10, an extended
    // container of cells 40..49 with no letter, the new one over 30..34.
    const std::vector<PlacementRecord> records = {EmptySlot(1), Mbr(2, 1000, 10000, 'C'), Mbr(3, 40000, 10000)};
    const std::string current = BuildLayoutBar(records, 66000);
    std::string expected = "+(C:\\     )" + std::string(29, '+') + "(?:\\     )" + std::string(15, '+');
    EXPECT_EQ(current, expected);
    EXPECT_EQ(current.size(), 65u);

    const std::string placed = BuildLayoutBar(records, 66000, 30000, 5000);
    std::string withNew = "+(C:\\     )" + std::string(19, '+') + "(*:\\)" + std::string(5, '+') + "(?:\\     )" +
                          std::string(15, '+');
    EXPECT_EQ(placed, withNew);
}

}  // namespace
