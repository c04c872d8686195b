// The enlargement of a copied layout on a larger target: proportional
// growth rounded to cylinders and capped at the extra sectors, kept FAT
// partitions with their gap, logical drives that grow their extended
// partition and the link in front of them, the job's percentages, the FAT
// questions, the typed sizes; and for every plan the rules any layout must
// keep: order, no overlap, logical drives inside their extended partition,
// everything inside the target. Layouts read from sfdisk fixtures are
// written back to a larger image by sfdisk, which must accept them.
#include "engine/imaging/partition_resize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "engine/disk/partition_chain.h"
#include "engine/imaging/job_file.h"
#include "engine/shell/list_box_switches.h"
#include "engine/shell/message_box.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/text_view.h"
#include "platform/drives.h"
#include "tests/disk/disk_console_fixture.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/shell/console_test_fixture.h"

namespace
{

using disk_test::Quoted;
using disk_test::RunCommand;

const std::string kSbin = "PATH=$PATH:/sbin:/usr/sbin ";
constexpr uint64_t kCyl = 16065;

uint64_t RoundDown(uint64_t value) { return value / kCyl * kCyl; }

ResizeEntry Entry(uint8_t type, uint64_t start, uint64_t length, uint64_t stored = ~uint64_t(0))
{
    ResizeEntry e;
    e.type = type;
    e.absoluteStart = start;
    e.storedStart = stored == ~uint64_t(0) ? start : stored;
    e.length = length;
    return e;
}

ResizeInput Input(std::vector<ResizeEntry> entries, uint64_t extra)
{
    ClassifyResizeEntries(entries);
    ResizeInput input;
    input.entries = std::move(entries);
    input.extraSectors = extra;
    return input;
}

uint64_t End(const ResizeResult& r, int i)
{
    return r.entries[size_t(i)].newStart + r.entries[size_t(i)].newSize;
}

// The rules every plan keeps, for a source layout that fitted
// `sourceTotal` sectors.
void CheckPlan(const ResizeInput& input, const ResizeResult& r, uint64_t sourceTotal)
{
    const std::vector<ResizeEntry>& e = input.entries;
    ASSERT_EQ(r.entries.size(), e.size());
    EXPECT_LE(r.handedOut, input.extraSectors);
    uint64_t sum = 0;
    for (size_t i = 0; i < e.size(); ++i) {
        const ResizeEntryPlan& p = r.entries[i];
        EXPECT_EQ(p.growth % kCyl, 0u) << i;
        EXPECT_GE(p.newSize, e[i].length) << i;
        sum += p.growth;
        // Every start moves by exactly the growth of the entries in front.
        uint64_t before = 0;
        for (size_t j = 0; j < e.size(); ++j) {
            if (e[j].absoluteStart < e[i].absoluteStart)
                before += r.entries[j].growth;
        }
        EXPECT_EQ(p.newStart, e[i].absoluteStart + before) << i;
        EXPECT_LE(p.newStart + p.newSize, sourceTotal + input.extraSectors) << i;
    }
    EXPECT_EQ(sum, r.handedOut);
    // No overlap among the partitions of one level, order kept.
    auto checkLevel = [&](auto inLevel) {
        std::vector<size_t> level;
        for (size_t i = 0; i < e.size(); ++i)
            if (inLevel(i))
                level.push_back(i);
        std::sort(level.begin(), level.end(),
                  [&](size_t a, size_t b) { return e[a].absoluteStart < e[b].absoluteStart; });
        for (size_t k = 1; k < level.size(); ++k) {
            EXPECT_LE(End(r, int(level[k - 1])), r.entries[level[k]].newStart)
                << level[k - 1] << " overlaps " << level[k];
        }
    };
    checkLevel([&](size_t i) { return !e[i].logical && e[i].container < 0; });
    checkLevel([&](size_t i) { return e[i].logical; });
    for (size_t i = 0; i < e.size(); ++i) {
        if (e[i].container < 0)
            continue;
        const int c = e[i].container;
        EXPECT_GE(r.entries[i].newStart, r.entries[size_t(c)].newStart) << i;
        EXPECT_LE(End(r, int(i)), End(r, c)) << i;
        if (e[i].logical) {
            // The logical drive keeps its place in its table.
            const int holder = e[i].link >= 0 ? e[i].link : c;
            EXPECT_EQ(r.entries[i].newStart - r.entries[size_t(holder)].newStart,
                      e[i].absoluteStart - e[size_t(holder)].absoluteStart)
                << i;
            EXPECT_EQ(r.entries[i].currentSize, e[i].storedStart) << i;
            if (e[i].link >= 0) {
                EXPECT_GE(End(r, e[i].link), End(r, int(i))) << i;
            }
        } else {
            // A link is counted from the extended partition.
            EXPECT_EQ(r.entries[i].currentSize, r.entries[i].newStart - r.entries[size_t(c)].newStart) << i;
        }
    }
}

TEST(PartitionResizePlan, NoExtraSectorsPlansNothing)
{
    const ResizeInput input = Input({Entry(0x07, 2048, 1000000), Entry(0x06, 1002048, 50000)}, 0);
    const ResizeResult r = PlanResizeLayout(input);
    EXPECT_EQ(r.result, 0);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(r.entries[i].newStart, input.entries[i].absoluteStart);
        EXPECT_EQ(r.entries[i].newSize, input.entries[i].length);
        EXPECT_EQ(r.entries[i].currentSize, input.entries[i].storedStart);
        EXPECT_EQ(r.entries[i].growth, 0u);
    }
}

TEST(PartitionResizePlan, OneNtfsPartitionGrowsInWholeCylindersUpToTheExtraSectors)
{
    struct Case
    {
        uint64_t length;
        uint64_t extra;
        uint32_t extFirst;
        uint64_t growth;  // before the rounding
    };
    const Case cases[] = {
        {1000000, 500000, 0, 500000},      // P = 150: all of T
        {1000000, 500000, 300, 500000},    // 200 % more, capped at T
        {2000000, 10000000, 150, 1000000},  // EXTFIRST 150: half the length
        {1000000, 10000, 0, 10000},        // less than a cylinder: nothing
        {1000000, 500000, 100, 0},         // EXTFIRST 100: no growth
        {1000000, 300000000, 0, 300000000},  // P far above 15,000: still all of T
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " + " << c.extra << " at " << c.extFirst);
        ResizeInput input = Input({Entry(0x07, 2048, c.length)}, c.extra);
        input.extFirst = c.extFirst;
        const ResizeResult r = PlanResizeLayout(input);
        EXPECT_EQ(r.percent, 100 + c.extra * 100 / c.length);
        EXPECT_EQ(r.entries[0].growth, RoundDown(std::min(c.growth, c.extra)));
        EXPECT_EQ(r.entries[0].newSize, c.length + RoundDown(std::min(c.growth, c.extra)));
        EXPECT_EQ(r.entries[0].newStart, 2048u);
        EXPECT_EQ(r.result, r.entries[0].growth != 0 ? 1 : 0);
        CheckPlan(input, r, 2048 + c.length);
    }
}

TEST(PartitionResizePlan, KeptFatPartitionLeavesItsGrowthFreeUnderGapHandlingTwo)
{
    const uint64_t a = 1000000, b = 500000, c = 1500000, t = 3000000;
    const uint64_t startB = 2048 + a, startC = startB + b;
    for (uint8_t gap : {uint8_t(1), uint8_t(2)}) {
        SCOPED_TRACE(int(gap));
        ResizeInput input = Input({Entry(0x07, 2048, a), Entry(0x06, startB, b), Entry(0x07, startC, c)}, t);
        input.fatGapChoice = gap;
        const ResizeResult r = PlanResizeLayout(input);
        const uint64_t sum = gap == 2 ? a + b + c : a + c;
        EXPECT_EQ(r.resizableSum, sum);
        const uint64_t p = 100 + t * 100 / sum;
        EXPECT_EQ(r.percent, p);
        const uint64_t growA = RoundDown(a * (p - 100) / 100);
        const uint64_t growB = gap == 2 ? RoundDown(b * (p - 100) / 100) : 0;
        const uint64_t growC = RoundDown(std::min(c * (p - 100) / 100, t - growA - growB));
        EXPECT_EQ(r.entries[0].newSize, a + growA);
        EXPECT_EQ(r.entries[1].newStart, startB + growA);
        EXPECT_EQ(r.entries[1].newSize, b);  // FAT keeps its size
        EXPECT_EQ(r.entries[1].growth, growB);
        EXPECT_EQ(r.entries[2].newStart, startC + growA + growB);
        EXPECT_EQ(r.entries[2].newSize, c + growC);
        if (gap == 2) {
            // The room behind the FAT partition.
            EXPECT_EQ(r.entries[2].newStart - End(r, 1), growB);
            EXPECT_GT(growB, 0u);
        }
        CheckPlan(input, r, startC + c);
    }
}

// P1 NTFS, extended with three logical drives (NTFS, FAT kept, NTFS).
std::vector<ResizeEntry> LogicalLayout()
{
    const uint64_t ext = 1002048;
    const uint64_t ebr2 = 2004096, ebr3 = 2506144;
    return {
        Entry(0x07, 2048, 1000000),
        Entry(0x05, ext, 4000000),
        Entry(0x07, ext + 2048, 1000000, 2048),
        Entry(0x05, ebr2, 2048 + 500000, ebr2 - ext),
        Entry(0x0B, ebr2 + 2048, 500000, 2048),
        Entry(0x05, ebr3, 2048 + 1200000, ebr3 - ext),
        Entry(0x07, ebr3 + 2048, 1200000, 2048),
        Entry(0x07, ext + 4000000, 800000),
    };
}

TEST(PartitionResizePlan, LogicalDrivesGrowTheirExtendedPartitionAndTheLinkInFront)
{
    ResizeInput input = Input(LogicalLayout(), 6000000);
    const std::vector<ResizeEntry>& e = input.entries;
    ASSERT_TRUE(e[2].logical);
    EXPECT_EQ(e[2].container, 1);
    EXPECT_EQ(e[2].link, -1);  // the first logical drive has no link in front
    EXPECT_EQ(e[4].link, 3);
    EXPECT_EQ(e[6].link, 5);
    EXPECT_EQ(e[3].container, 1);
    EXPECT_FALSE(e[3].logical);
    EXPECT_FALSE(e[7].logical);
    input.extSecond = 100;  // no second pass: only the first pass is looked at
    const ResizeResult r = PlanResizeLayout(input);
    const uint64_t g0 = r.entries[0].growth, g2 = r.entries[2].growth, g6 = r.entries[6].growth;
    EXPECT_GT(g2, 0u);
    EXPECT_GT(g6, 0u);
    EXPECT_EQ(r.entries[4].growth, 0u);  // FAT kept, gap handling 0
    // The extended partition grows by its logical drives, moves by P1.
    EXPECT_EQ(r.entries[1].newSize, 4000000 + g2 + g6);
    EXPECT_EQ(r.entries[1].newStart, e[1].absoluteStart + g0);
    // The first logical's growth goes to the extended partition only; the
    // link in front of the third grows by the third's growth.
    EXPECT_EQ(r.entries[3].newSize, e[3].length);
    EXPECT_EQ(r.entries[5].newSize, e[5].length + g6);
    EXPECT_EQ(r.entries[5].newStart, e[5].absoluteStart + g0 + g2);
    EXPECT_EQ(r.entries[7].newStart, e[7].absoluteStart + g0 + g2 + g6);
    CheckPlan(input, r, e[7].absoluteStart + e[7].length);
}

TEST(PartitionResizePlan, SecondPassGivesLogicalNtfsDrivesWhatIsLeft)
{
    ResizeInput input = Input(LogicalLayout(), 6000000);
    input.extFirst = 110;  // the first pass hands out little
    input.extSecond = 150;
    const ResizeResult r = PlanResizeLayout(input);
    for (int i : {0, 7})
        EXPECT_EQ(r.entries[size_t(i)].growth, RoundDown(input.entries[size_t(i)].length / 10)) << i;
    // Logical NTFS drives: 10 % in the first pass, 50 % in the second.
    for (int i : {2, 6}) {
        const uint64_t length = input.entries[size_t(i)].length;
        EXPECT_EQ(r.entries[size_t(i)].growth, RoundDown(length / 10) + RoundDown(length / 2)) << i;
    }
    CheckPlan(input, r, 6802048);
}

TEST(PartitionResizePlan, TypedSizesReplaceTheProportionalGrowth)
{
    ResizeInput input = Input({Entry(0x07, 2048, 1000000), Entry(0x07, 1002048, 1000000)}, 2000000);
    input.answers = {1500000, 900000};  // the second is below its length: refused
    const ResizeResult r = PlanResizeLayout(input);
    EXPECT_EQ(r.entries[0].newSize, 1000000 + RoundDown(500000));
    EXPECT_EQ(r.entries[1].newSize, 1000000u);
    EXPECT_EQ(r.entries[1].newStart, 1002048 + RoundDown(500000));
    // A size beyond what is free is capped at T.
    input.answers = {9000000, 0};
    const ResizeResult capped = PlanResizeLayout(input);
    EXPECT_EQ(capped.entries[0].growth, RoundDown(2000000));
    EXPECT_EQ(capped.entries[1].growth, 0u);
    CheckPlan(input, capped, 2002048);
}

TEST(PartitionResizePlan, TableOfLayoutsKeepsTheRules)
{
    struct Case
    {
        const char* what;
        std::vector<ResizeEntry> entries;
        uint64_t sourceTotal;
        uint64_t extra;
        uint32_t extFirst;
        uint32_t extSecond;
        uint8_t gap;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 100000, 5000000, 0, 0, 0},
        {"only FAT", {Entry(0x0C, 63, 2000000)}, 2000063, 9000000, 0, 0, 0},
        {"only FAT, gap 2", {Entry(0x0C, 63, 2000000)}, 2000063, 9000000, 0, 0, 2},
        {"logical layout", LogicalLayout(), 7000000, 6000000, 0, 0, 0},
        {"logical layout, gap 2", LogicalLayout(), 7000000, 6000000, 0, 0, 2},
        {"logical layout, large job value", LogicalLayout(), 7000000, 6000000, 20000, 30000, 2},
        {"logical layout, tiny T", LogicalLayout(), 7000000, 40000, 0, 0, 2},
        {"logical layout, huge T", LogicalLayout(), 7000000, 4000000000ull, 0, 0, 2},
        {"logical layout, EXTFIRST 400", LogicalLayout(), 7000000, 6000000, 400, 0, 2},
        {"unsorted slots",
         {Entry(0x07, 5000000, 1000000), Entry(0x07, 63, 1000000), Entry(0x87, 2000000, 2000000)},
         6000000, 3000000, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResizeInput input = Input(c.entries, c.extra);
        input.extFirst = c.extFirst;
        input.extSecond = c.extSecond;
        input.fatGapChoice = c.gap;
        const ResizeResult r = PlanResizeLayout(input);
        CheckPlan(input, r, c.sourceTotal);
        EXPECT_EQ(r.result, r.handedOut != 0 ? 1 : 0);
    }
}

TEST(PartitionResizePlan, GrowthFormula)
{
    EXPECT_EQ(ResizeGrowth(1000000, 100), 0u);
    EXPECT_EQ(ResizeGrowth(1000000, 50), 0u);
    EXPECT_EQ(ResizeGrowth(1000000, 150), 500000u);
    EXPECT_EQ(ResizeGrowth(1000000, 14999), uint64_t(1000000) * 14899 / 100);
    EXPECT_EQ(ResizeGrowth(1000000, 15000), (1000000u + 15000) / 100);
    // No overflow for a huge length.
    EXPECT_EQ(ResizeGrowth(uint64_t(1) << 60, 200), uint64_t(1) << 60);
}

TEST(PartitionResizePlan, AnswersAndTheTableLines)
{
    struct Case
    {
        const char* text;
        uint64_t sectors;
    };
    const Case cases[] = {{"500", 500u << 11}, {" 7 ", 7u << 11}, {"0X1000", 0x1000}, {"0x10", 0x10},
                          {"", 0},           {"0X", 0},         {"12a", 0},         {"-5", 0},
                          {"0XZZ", 0},       {"99999999999999999999", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(ParseResizeAnswer(c.text), c.sectors) << c.text;

    const ResizeInput input = Input(LogicalLayout(), 0);
    const ResizeResult r = PlanResizeLayout(input);
    const std::string text = FormatResizeTable(input.entries, r, 2);
    EXPECT_EQ(text.rfind("\n             --Start----  -Curr-Size-  --New Size- \n", 0), 0u);
    // One line per partition that is not extended (5 of 8), the third marked.
    size_t lines = 0;
    for (size_t at = text.find("Partition  "); at != std::string::npos; at = text.find("Partition  ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 5u);
    char expected[96];
    // The marked line opens in the information colour (attribute 0xE0, escape
    // byte 0xE1), the others in normal text (0xF0, escape byte 0xF1).
    std::snprintf(expected, sizeof expected, "\xDA\xE1 >Partition  %8lu MB  %8lu MB  %8lu MB \n",
                  static_cast<unsigned long>((1002048 + 2048) >> 11), 1000000ul >> 11, 1000000ul >> 11);
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '>'), 1);
    char other[96];
    std::snprintf(other, sizeof other, "\xDA\xF1  Partition  %8lu MB  %8lu MB  %8lu MB \n", 2048ul >> 11, 1000000ul >> 11,
                  1000000ul >> 11);
    EXPECT_NE(text.find(other), std::string::npos) << text;
}

// ---- The engine's step ---------------------------------------------------------

class CPartitionResizeTest : public disk_test::CDiskImageTest
{
protected:
    void SetUp() override
    {
        CDiskImageTest::SetUp();
        console_test::ConsoleTestOptions options;
        options.fakeClock = true;
        options.interactive = Interactive();
        m_console.Open(options);
        disk_test::s_printed.clear();
        SetProtocolLogSink(&disk_test::CollectPrinted);
        ResetHdJobSettings();
        m_jobMode = g_jobMode;
        m_manual = g_manualExpansion;
        g_jobMode = 0;
        g_manualExpansion = 0;
    }
    void TearDown() override
    {
        SetProtocolLogSink(nullptr);
        ResetHdJobSettings();
        g_jobMode = m_jobMode;
        g_manualExpansion = m_manual;
        m_console.Close();
        CDiskImageTest::TearDown();
    }

    virtual bool Interactive() const { return false; }

    // The layout of `image` as the planner records it: each MBR slot and,
    // behind an extended one, its chain.
    static CPartSizeTable ReadLayout(const std::string& image, uint64_t& total)
    {
        platform::CDrive drive;
        EXPECT_EQ(drive.Open(image, false), 0);
        total = drive.SectorCount();
        CPartitionChain chain;
        EXPECT_EQ(chain.Read([&](uint32_t lba, uint8_t* s) { return drive.ReadSectors(lba, 1, s); }, total),
                  kChainOk);
        CPartSizeTable table;
        const auto& records = chain.Records();
        for (const PartitionChainRecord& mbr : records) {
            if (mbr.table != 0 || mbr.type == 0)
                continue;
            table.Add(mbr.type, mbr.firstSector, mbr.raw.FirstSector(), mbr.length);
            if (!mbr.extended)
                continue;
            for (const PartitionChainRecord& rec : records) {
                if (rec.table != 0 && rec.mbrSlot == mbr.slot)
                    table.Add(rec.type, rec.firstSector, rec.raw.FirstSector(), rec.length);
            }
        }
        return table;
    }

    // Writes the planned partitions (links left to sfdisk) to a new image of
    // `total` sectors; true when sfdisk takes them and finds no error.
    bool WritePlan(const CPartSizeTable& table, const std::string& image, uint64_t total)
    {
        MakeImage(image.substr(m_folder.size()), total);
        const std::vector<ResizeEntry> entries = ResizeEntriesFromTable(table);
        std::string script = "label: dos\nunit: sectors\n\n";
        unsigned primary = 0, logical = 4;
        std::map<unsigned, std::pair<uint64_t, uint64_t>> planned;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].extended && entries[i].container >= 0)
                continue;
            const unsigned number = entries[i].logical ? ++logical : ++primary;
            char line[160];
            std::snprintf(line, sizeof line, "%s%u : start=%llu, size=%llu, type=%x\n", image.c_str(), number,
                          static_cast<unsigned long long>(table.At(i).newStart.Value()),
                          static_cast<unsigned long long>(table.At(i).newSize.Value()), unsigned(table.At(i).type));
            script += line;
            planned[number] = {table.At(i).newStart.Value(), table.At(i).newSize.Value()};
        }
        const auto written = RunCommand("printf '%s' " + Quoted(script) + " | " + kSbin + "sfdisk -q " + Quoted(image) + " 2>&1");
        EXPECT_EQ(written.exitCode, 0) << script << written.output;
        const auto verify = RunCommand(kSbin + "sfdisk --verify " + Quoted(image) + " 2>&1");
        EXPECT_NE(verify.output.find("No errors detected"), std::string::npos) << verify.output;
        // sfdisk lists what we planned, partition by partition.
        const auto json = RunCommand(kSbin + "sfdisk --json " + Quoted(image));
        static const std::regex object(R"re("node":\s*"[^"]*?(\d+)",\s*"start":\s*(\d+),\s*"size":\s*(\d+))re");
        std::map<unsigned, std::pair<uint64_t, uint64_t>> listed;
        for (std::sregex_iterator it(json.output.begin(), json.output.end(), object), end; it != end; ++it)
            listed[unsigned(std::stoul((*it)[1]))] = {std::stoull((*it)[2]), std::stoull((*it)[3])};
        EXPECT_EQ(listed, planned) << json.output;
        return written.exitCode == 0 && listed == planned;
    }

    console_test::CConsoleTestEnvironment m_console;
    uint8_t m_jobMode = 0;
    uint8_t m_manual = 0;
};

TEST_F(CPartitionResizeTest, NoExtraSectorsAsksNothing)
{
    CPartSizeTable table;
    table.Add(0x06, 63, 63, 1000000);
    table.Add(0x07, 1000125, 1000125, 1000000);
    EXPECT_EQ(PlanPartitionResize(table, 0), 0);
    EXPECT_EQ(g_hdJob.fatChoice, kFatChoiceUnset);  // the FAT question was not asked
    EXPECT_EQ(table.At(0).type, 0x06);
    EXPECT_EQ(table.At(1).newSize.Value(), 0u);
}

TEST_F(CPartitionResizeTest, FatConvertSettingConvertsWithoutAQuestion)
{
    g_hdJob.fatChoice = kFatChoiceConvert;
    CPartSizeTable table;
    table.Add(0x06, 63, 63, 1000000);
    table.Add(0x0C, 1000125, 1000125, 1000000);
    table.Add(0x83, 2000125, 2000125, 1000000);
    EXPECT_EQ(PlanPartitionResize(table, 2000000), 1);
    for (size_t i : {size_t(0), size_t(1)}) {
        EXPECT_EQ(table.At(i).type, 0x07) << i;
        EXPECT_EQ(table.At(i).convert, 1) << i;
        EXPECT_EQ(table.At(i).newSize.Value(), 1000000 + RoundDown(1000000)) << i;
    }
    EXPECT_EQ(table.At(2).type, 0x83);
    EXPECT_EQ(table.At(2).convert, 0);
    EXPECT_EQ(table.At(2).newSize.Value(), 1000000u);
    EXPECT_EQ(table.At(2).newStart.Value(), 2000125 + 2 * RoundDown(1000000));
}

TEST_F(CPartitionResizeTest, FatKeepSettingLeavesFatAlone)
{
    g_hdJob.fatChoice = kFatChoiceKeep;
    CPartSizeTable table;
    table.Add(0x06, 63, 63, 1000000);
    EXPECT_EQ(PlanPartitionResize(table, 2000000), 0);
    EXPECT_EQ(table.At(0).type, 0x06);
    EXPECT_EQ(table.At(0).convert, 0);
    EXPECT_EQ(table.At(0).newSize.Value(), 1000000u);
}

TEST_F(CPartitionResizeTest, UnsetFatSettingAsksAndTheDefaultAnswerKeepsFat)
{
    // Nobody at the console: each box takes its default button, No for the
    // old-systems question (ask per partition) and No for each conversion,
    // so both FAT partitions stay FAT with their sizes; only NTFS grows.
    g_jobMode = 1;
    CPartSizeTable table;
    table.Add(0x0B, 63, 63, 4096000);
    table.Add(0x06, 4096063, 4096063, 1000000);
    table.Add(0x07, 5096063, 5096063, 1000000);
    (void)PlanPartitionResize(table, 1000000);
    EXPECT_EQ(g_hdJob.fatChoice, kFatChoiceAskEach);
    for (size_t i : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table.At(i).convert, 0);
        EXPECT_EQ(table.At(i).newSize.Value(), table.At(i).length.Value());
    }
    EXPECT_EQ(table.At(0).type, 0x0B);
    EXPECT_EQ(table.At(1).type, 0x06);
    EXPECT_EQ(table.At(2).type, 0x07);
    const uint64_t growth = table.At(2).newSize.Value() - 1000000;
    EXPECT_GT(growth, 0u);
    EXPECT_LE(growth, 1000000u);
    EXPECT_EQ(growth % kCyl, 0u);
    // The question was asked (the last box is the conversion's), with the
    // size of the FAT partition in MB and the automation hint.
    EXPECT_EQ(LastMessageBoxTitle(), MessageBoxTitle(GetMessageTextByNumber(kMsgFatConvertCaption)));
    EXPECT_NE(LastMessageBoxText().find("488 MB"), std::string::npos) << LastMessageBoxText();
    EXPECT_NE(LastMessageBoxText().find("COPY"), std::string::npos) << LastMessageBoxText();
}

TEST_F(CPartitionResizeTest, ThePersonAtTheConsoleChoosesTheConversion)
{
    // Enter takes the default (No, FAT kept); only a typed Y plans the
    // conversion (which the run then refuses before anything is written).
    struct Case
    {
        const char* what;
        uint16_t key;
        char character;
        uint8_t type;
        uint8_t convert;
    };
    const Case cases[] = {
        {"Enter", platform::kVkReturn, '\r', 0x06, 0},
        {"N", 'N', 'n', 0x06, 0},
        {"Y", 'Y', 'y', 0x07, 1},
    };
    ASSERT_EQ(m_console.ReopenConsole(true), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_hdJob.fatChoice = kFatChoiceAskEach;
        CPartSizeTable table;
        table.Add(0x06, 63, 63, 1000000);
        m_console.Backend()->PushEvent(platform::ConsoleInputEvent::Key(c.key, c.character, 0, true));
        m_console.Backend()->PushEvent(platform::ConsoleInputEvent::Key(c.key, c.character, 0, false));
        (void)PlanPartitionResize(table, 1000000);
        EXPECT_EQ(table.At(0).type, c.type);
        EXPECT_EQ(table.At(0).convert, c.convert);
    }
}

TEST_F(CPartitionResizeTest, SfdiskLayoutPlannedOntoALargerDiskIsAcceptedBySfdisk)
{
    struct Case
    {
        const char* what;
        const char* script;
        uint64_t sourceSectors;
        uint64_t targetSectors;
        uint8_t gap;
        uint32_t extFirst;
    };
    const Case cases[] = {
        {"one NTFS", "start=2048, size=1000000, type=7\n", 1100000, 3000000, 0, 0},
        {"two NTFS and a FAT kept", "start=2048, size=1000000, type=7\nstart=1002048, size=400000, type=6\n"
                                    "start=1402048, size=1000000, type=7\n",
         2500000, 6000000, 2, 0},
        {"logical drives",
         "start=2048, size=1000000, type=7\nstart=1002048, size=3000000, type=5\n"
         "start=1004096, size=1000000, type=7\nstart=2006144, size=500000, type=b\nstart=2508192, size=900000, type=7\n"
         "start=4002048, size=500000, type=7\n",
         4600000, 12000000, 0, 0},
        {"logical drives, EXTFIRST 150",
         "start=2048, size=1000000, type=7\nstart=1002048, size=3000000, type=5\n"
         "start=1004096, size=1000000, type=7\nstart=2006144, size=998000, type=7\n",
         4100000, 12000000, 0, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string source = MakeImage(std::string("src") + std::to_string(&c - cases) + ".img", c.sourceSectors);
        Partition(source, std::string("label: dos\nunit: sectors\n") + c.script);
        uint64_t total = 0;
        CPartSizeTable table = ReadLayout(source, total);
        ASSERT_GT(table.Count(), 0u);
        g_hdJob.fatGapChoice = c.gap;
        g_hdJob.extFirst = c.extFirst;
        g_hdJob.fatChoice = kFatChoiceKeep;
        EXPECT_EQ(PlanPartitionResize(table, c.targetSectors - c.sourceSectors), 1);
        // Every planned entry inside the target.
        for (size_t i = 0; i < table.Count(); ++i)
            EXPECT_LE(table.At(i).newStart.Value() + table.At(i).newSize.Value(), c.targetSectors) << i;
        if (c.extFirst == 150) {
            // Each NTFS partition grows by half its length, rounded.
            for (size_t i = 0; i < table.Count(); ++i) {
                if (table.At(i).type == 0x07) {
                    EXPECT_GE(table.At(i).newSize.Value(), table.At(i).length.Value() + RoundDown(table.At(i).length.Value() / 2)) << i;
                }
            }
        }
        EXPECT_TRUE(WritePlan(table, m_folder + "dst" + std::to_string(&c - cases) + ".img", c.targetSectors));
    }
}

// The same with a person at the console.
class CPartitionResizeAskTest : public CPartitionResizeTest
{
protected:
    bool Interactive() const override { return true; }
};

TEST_F(CPartitionResizeAskTest, TypedSizesAreAskedEntryByEntry)
{
    g_manualExpansion = 1;
    CPartSizeTable table;
    table.Add(0x07, 2048, 2048, 1000000);
    table.Add(0x83, 1002048, 1002048, 100000);  // not resizable: not asked
    table.Add(0x07, 1102048, 1102048, 1000000);
    // 750 MB for the first; Esc for the second keeps its proportional growth.
    m_console.Backend()->PushText("750\r\x1b");
    EXPECT_EQ(PlanPartitionResize(table, 2000000), 1);
    const uint64_t first = RoundDown((750u << 11) - 1000000);
    EXPECT_EQ(table.At(0).newSize.Value(), 1000000 + first);
    EXPECT_EQ(table.At(1).newStart.Value(), 1002048 + first);
    EXPECT_EQ(table.At(1).newSize.Value(), 100000u);
    // P = 200: the whole length more, within what is left.
    EXPECT_EQ(table.At(2).newSize.Value(), 1000000 + RoundDown(std::min<uint64_t>(1000000, 2000000 - first)));
    EXPECT_EQ(table.At(2).newStart.Value(), 1102048 + first);
    EXPECT_TRUE(disk_test::PrintedSomething("--Start----  -Curr-Size-  --New Size-"));
    EXPECT_TRUE(disk_test::PrintedSomething(">Partition"));
}

}  // namespace
