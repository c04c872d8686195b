// The partition planner on disk images made with sfdisk and read through
// the disk layer: placements written back as sector 0 (as the disk
// functions do) and checked with sfdisk --json and --verify, damaged and
// long extended chains, the source choice of a job, the job-mode ends of
// answers that would be asked again, and the rule that a logical-drive
// source never changes an extended partition's MBR entry.
#include "engine/imaging/partition_planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/disk/disk_settings.h"
#include "engine/disk/disk_table.h"
#include "engine/disk/hard_disk.h"
#include "engine/disk/part_size_table.h"
#include "engine/disk/partition_chain.h"
#include "engine/disk/partition_table.h"
#include "engine/imaging/hd_functions.h"
#include "engine/imaging/job_file.h"
#include "engine/shell/list_box_switches.h"
#include "engine/shell/message_box.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/text_view.h"
#include "platform/console.h"
#include "platform/drives.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/imaging/imaging_test_fixture.h"
#include "tests/shell/console_test_fixture.h"

namespace
{

using disk_test::Quoted;
using disk_test::ReadImageSector;
using disk_test::RunCommand;
using disk_test::Sector;
using disk_test::WriteImageSector;

constexpr uint64_t kDiskSectors = 204800;  // 100 MiB
// 255 heads of 63 sectors. The expected starts below are a whole number of cylinders minus the
// size of the placed partition, so that the partition ends on a cylinder boundary.
constexpr uint64_t kCylinder = 16065;

// One call of the planner's exit handler. RecordExit only stores the call and returns, so a test
// can read the code and the text after Plan has come back with kPlannerEnded.
struct ExitRecord
{
    uint32_t code;
    std::string text;
};
// These records are at namespace scope because the planner's handlers are installed as plain
// function pointers and can't reach the fixture. SetUp empties them; a test that runs the planner
// several times has to clear the ones it checks again.
std::vector<ExitRecord> s_exits;
std::vector<std::string> s_printed;
std::vector<std::string> s_answers;
unsigned s_prompts = 0;

void RecordExit(uint32_t code, const std::string& text)
{
    s_exits.push_back({code, text});
}

void CollectPrinted(const std::string& text)
{
    s_printed.push_back(text);
}

// Answers the placement question from s_answers; the last one repeats,
// up to ten questions (then it cancels, so a planner that asks for ever
// fails its test instead of hanging it).
int ScriptedPrompt(std::string& answer, const CMsgString&)
{
    // Counted before the early return, so a question that gets cancelled still shows up in
    // s_prompts.
    ++s_prompts;
    // The empty check also guards the index below: size() - 1 would wrap around on an empty list.
    if (s_answers.empty() || s_prompts > 10)
        return 2;
    // With the answers "O" and "F" the first question gets "O" and the second "F", as does each
    // further one up to the tenth. A test that resets s_prompts to 0 starts again at the first
    // answer.
    answer = s_answers[std::min<size_t>(s_prompts - 1, s_answers.size() - 1)];
    return 1;
}

// The text of a message as the catalogue holds it. The tests look for only a leading part of it in
// the printed lines.
std::string Catalogue(unsigned message)
{
    return CMsgString(MsgToken(message)).Str();
}

// True when one printed line contains `part`. The lines collect until s_printed is cleared, so in
// a loop over cases an old line would satisfy a later case.
bool Printed(const std::string& part)
{
    return std::any_of(s_printed.begin(), s_printed.end(),
                       [&](const std::string& text) { return text.find(part) != std::string::npos; });
}

// A partition as sfdisk --dump lists it.
struct DumpedPartition
{
    unsigned number = 0;  // 1-4 primary or extended, 5 on logical
    uint64_t start = 0;
    uint64_t size = 0;
    unsigned type = 0;
    bool bootable = false;
};

// The number after "key=" (blanks allowed) in `line`; false when absent.
bool ValueAfter(const std::string& line, const std::string& key, std::string& value)
{
    // For a line such as "x.img1 : start=        2048, size=       40960, type=83" the key "size"
    // gives "40960": the blanks that sfdisk pads with are skipped and the value ends at the comma.
    const size_t at = line.find(key + "=");
    if (at == std::string::npos)
        return false;
    size_t pos = at + key.size() + 1;
    while (pos < line.size() && line[pos] == ' ')
        ++pos;
    // The last value of a line has no comma behind it, so npos stands for the line's end.
    const size_t end = line.find_first_of(", ", pos);
    value = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    return !value.empty();
}

// Runs sfdisk on the image and turns its partition lines into records, in the order sfdisk prints
// them. Error output is dropped, so a command that fails without printing a partition gives an
// empty list, which the callers notice by its size.
std::vector<DumpedPartition> Dump(const std::string& image)
{
    std::vector<DumpedPartition> parts;
    const disk_test::CommandResult result =
        RunCommand("PATH=$PATH:/sbin:/usr/sbin sfdisk --dump " + Quoted(image) + " 2>/dev/null");
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        // Header lines such as "label: dos" have no blank before the colon and are passed over
        // here. A line also needs a start value to count as a partition.
        const size_t colon = line.find(" : ");
        std::string value;
        if (colon == std::string::npos || !ValueAfter(line, "start", value))
            continue;
        DumpedPartition part;
        // The partition number is the run of digits right before " : ". For "chain5.img7 : " the
        // walk back stops at the "g" and leaves 7; the 5 in the image's name is not reached.
        size_t digits = colon;
        while (digits > 0 && line[digits - 1] >= '0' && line[digits - 1] <= '9')
            --digits;
        part.number = static_cast<unsigned>(std::stoul(line.substr(digits, colon - digits)));
        part.start = std::stoull(value);
        if (ValueAfter(line, "size", value))
            part.size = std::stoull(value);
        // sfdisk prints the type as hexadecimal digits without a prefix, hence base 16: "83"
        // becomes 0x83.
        if (ValueAfter(line, "type", value))
            part.type = static_cast<unsigned>(std::stoul(value, nullptr, 16));
        part.bootable = line.find("bootable") != std::string::npos;
        parts.push_back(part);
    }
    return parts;
}

bool Verifies(const std::string& image)
{
    // Only the exit status counts. The sbin folders are added to the path because sfdisk is often
    // installed there, outside an ordinary user's path.
    return RunCommand("PATH=$PATH:/sbin:/usr/sbin sfdisk --verify " + Quoted(image) + " >/dev/null 2>&1").exitCode ==
           0;
}

// No two partitions that are not the extended one overlap, and every
// logical one (number 5 on) lies inside the extended one.
void ExpectSoundLayout(const std::vector<DumpedPartition>& parts, uint64_t total)
{
    // Points into `parts` and is compared by address below, so the loops have to work on
    // references to the elements, not on copies.
    const DumpedPartition* extended = nullptr;
    for (const DumpedPartition& part : parts)
        if (part.number <= 4 && (part.type == 0x05 || part.type == 0x0F))
            extended = &part;
    for (size_t i = 0; i < parts.size(); ++i) {
        const DumpedPartition& a = parts[i];
        EXPECT_LE(a.start + a.size, total) << "partition " << a.number;
        if (a.number >= 5) {
            // A logical drive without a container ends the check here. The assertion leaves this
            // function only; the calling test goes on, marked as failed.
            ASSERT_NE(extended, nullptr);
            EXPECT_GE(a.start, extended->start) << "logical " << a.number;
            EXPECT_LE(a.start + a.size, extended->start + extended->size) << "logical " << a.number;
        }
        for (size_t j = i + 1; j < parts.size(); ++j) {
            const DumpedPartition& b = parts[j];
            // The container covers its logical drives by design, so pairs with it are left out.
            // The check after this loop tests it against the primary partitions instead.
            if (&a == extended || &b == extended)
                continue;
            // Both ranges exclude their end, so neighbours may touch: 2048 + 40,960 = 43,008 is no
            // overlap with a partition that starts at 43,008.
            EXPECT_FALSE(a.start < b.start + b.size && b.start < a.start + a.size)
                << "partitions " << a.number << " and " << b.number << " overlap";
        }
        if (extended != nullptr && &a != extended && a.number <= 4) {
            EXPECT_FALSE(a.start < extended->start + extended->size && extended->start < a.start + a.size)
                << "primary " << a.number << " overlaps the extended partition";
        }
    }
}

// A test makes an image with Image, fills g_hdJob and, for a placement, the source record, and
// calls Plan. The planner changes only m_buffer and the globals that the tests read; WriteBack
// then puts the buffer on the image, where Dump and Verifies let sfdisk judge it. Because the
// settings are process-wide, SetUp sets them to known values and TearDown puts them back.
class PartitionPlannerTest : public imaging_test::CImagingTest
{
protected:
    PartitionPlannerTest() : CImagingTest(kTaskCopy) {}

    void SetUp() override
    {
        CImagingTest::SetUp();
        console_test::ConsoleTestOptions options;
        options.fakeClock = true;
        options.interactive = false;
        m_console.Open(options);
        // A fatal assertion inside Open leaves only Open, so SetUp has to ask for it and stop by
        // itself.
        if (HasFatalFailure())
            return;
        m_savedProgramFolder = g_programFolder;
        g_programFolder = m_folder;
        m_savedJobMode = g_jobMode;
        m_savedListMode = g_listMode;
        ResetDiskRunSettings();
        ResetJob();
        g_listMode = 0;
        g_diskLinkFlags = 0;
        g_shieldValue = 0;
        g_diskCopyLimit = 0;
        g_runPartition = SavedPartitionRecord{};
        g_partSizeTable.Clear();
        g_plannedTargetStart = 0;
        // Without pauses the runs that show a message don't hold up the tests.
        g_plannerPauseMs = 0;
        g_plannerShortPauseMs = 0;
        s_exits.clear();
        s_printed.clear();
        s_answers.clear();
        s_prompts = 0;
        SetPlannerExitHandler(&RecordExit);
        SetPlannerPrompt(&ScriptedPrompt);
        SetProtocolLogSink(&CollectPrinted);
    }

    void TearDown() override
    {
        // The handlers and the sink are taken out first, so nothing in the rest of the teardown is
        // recorded or answered by this test's functions.
        SetProtocolLogSink(nullptr);
        SetPlannerExitHandler(nullptr);
        SetPlannerPrompt(nullptr);
        m_disk.reset();
        g_sourceDisk.reset();
        g_targetDisk.reset();
        g_diskTable.Reset(platform::DriveEnumeration());
        ResetHdJobSettings();
        ResetDiskRunSettings();
        g_runPartition = SavedPartitionRecord{};
        g_partSizeTable.Clear();
        g_plannedTargetStart = 0;
        g_diskCopyLimit = 0;
        g_diskLinkFlags = 0;
        // Unlike the job and list modes, the two pauses are not saved in SetUp: later tests in the
        // same process see these values whatever was set before.
        g_plannerPauseMs = 8000;
        g_plannerShortPauseMs = 2000;
        g_jobMode = m_savedJobMode;
        g_listMode = m_savedListMode;
        g_programFolder = m_savedProgramFolder;
        m_console.Close();
        CImagingTest::TearDown();
    }

    // The job settings back to their start, then the fixture's run: a COPY
    // job without questions.
    void ResetJob()
    {
        // Needed before each case of a loop, because a run writes into g_hdJob: it fills preSize
        // and selectedSource and takes a bit out of partLoc. The recorded exits, answers and
        // prompts are not touched here.
        ResetHdJobSettings();
        g_hdTaskFlags = kTaskCopy;
        g_jobMode = 1;
        g_questionMode = 0;
    }

    // A 100 MiB image partitioned by `script` (none: a bare DOS label).
    std::string Image(const std::string& name, const std::string& script, uint64_t sectors = kDiskSectors)
    {
        const std::string path = MakeImage(name, sectors);
        Partition(path, script.empty() ? std::string("label: dos\n") : script);
        return path;
    }

    // Runs the planner on drive `drive` of the table over `paths`, its
    // sector 0 read into the buffer as the caller does.
    uint8_t Plan(const std::vector<std::string>& paths, uint8_t drive, uint8_t mode, uint32_t& start,
                 uint32_t& length)
    {
        // The images become the drives 0x80, 0x81 and so on in the order of `paths`, joined with
        // ":" for the drive list. `drive` must therefore lie between 0x80 and 0x80 + paths.size()
        // - 1.
        std::string list;
        for (const std::string& path : paths)
            list += (list.empty() ? "" : ":") + path;
        g_diskTable.Reset(platform::EnumerateDrivesFromList(list));
        // The table is filled anew and the disk selected again on each call, so a run works on
        // what the images hold now, including sectors a test has just written.
        g_diskTable.EnsureScanned();
        m_disk = std::make_unique<CHardDisk>();
        m_disk->SelectDisk(drive);
        const Sector sector0 = ReadImageSector(paths[drive - 0x80], 0);
        // The whole buffer is cleared and only its first 512 bytes are filled, so nothing of an
        // earlier run is left behind them. Views into m_buffer from before this call show the new
        // run's data at best.
        m_buffer.assign(CPartitionPlanner::kPlannerBufferBytes, 0);
        std::memcpy(m_buffer.data(), sector0.data(), 512);
        // `start` and `length` go both ways: a placement reads the source's range from them and
        // may shorten `length`, a source choice fills them in.
        return m_planner.Run(mode, m_buffer.data(), m_buffer.size(), *m_disk, start, length);
    }

    // The caller's part after a placement: the buffer becomes sector 0.
    void WriteBack(const std::string& path)
    {
        // Takes the result of the latest Plan, so it has to come before the next one. Until then
        // the image still holds the old sector 0, which lets the tests compare the two.
        Sector sector{};
        std::memcpy(sector.data(), m_buffer.data(), 512);
        WriteImageSector(path, 0, sector);
    }

    // The source partition the run placed: type, boot flag, raw entry.
    void Source(uint8_t id, uint8_t type, uint32_t first, uint32_t length)
    {
        // Starts from an empty record, so the boot flag is clear and a test that needs one sets it
        // afterwards. The type goes into the record and into its raw entry; for a logical drive
        // the two differ, and the test changes the raw one after this call.
        g_runPartition = SavedPartitionRecord{};
        g_runPartition.partitionId = id;
        g_runPartition.type = type;
        g_runPartition.entry.type = type;
        g_runPartition.entry.SetFirstSector(first);
        g_runPartition.entry.SetSectorCount(length);
    }

    console_test::CConsoleTestEnvironment m_console;
    std::unique_ptr<CHardDisk> m_disk;
    // One planner serves all runs of a test. Counter, ChainResult and the placed values are read
    // after each run and must belong to that run, not to the one before.
    CPartitionPlanner m_planner;
    std::vector<uint8_t> m_buffer;
    std::string m_savedProgramFolder;
    uint8_t m_savedJobMode = 0;
    uint8_t m_savedListMode = 0;
};

// ---- Placements written to the disk ----------------------------------------

struct LayoutCase
{
    const char* name;
    const char* script;
    uint32_t sourceSize;
    // The job's placement letter: 'F' asks for the first gap that fits, 'E' for the end of the
    // disk.
    uint32_t partLoc;
    // Counted from 1, as Plan returns it: result 3 is the entry at index 2 of the partition table.
    uint8_t resultSlot;
    uint64_t start;
};

TEST_F(PartitionPlannerTest, PlacementsWrittenToTheDisk)
{
    ZT_REQUIRE_TOOL("sfdisk");
    // In each case the end of the new partition is moved up to a cylinder boundary and the start
    // is counted back from there. For the empty disk: 50,001 goes up to 64,260, and 64,260 -
    // 50,000 = 14,260.
    const LayoutCase cases[] = {
        // Empty disk: 1 + 50,000 moved up to 4 cylinders (64,260).
        {"empty", "label: dos\n", 50000, 'F', 1, 14260},
        // 1 MiB aligned partitions with a gap between: 43,008 + 30,000 up to
        // 5 cylinders (80,325).
        {"between", "label: dos\nstart=2048,size=40960,type=83\nstart=102400,size=40960,type=83\n", 30000, 'F', 3,
         50325},
        // "E": the last region 143,360..174,800; 12 cylinders - 30,001,
        // one sector up.
        {"end", "label: dos\nstart=2048,size=40960,type=83\nstart=102400,size=40960,type=83\n", 30000, 'E', 3,
         162780},
        // Behind an extended partition with two logical drives: 143,008 +
        // 30,000 up to 11 cylinders.
        {"extended",
         "label: dos\nstart=2048,size=40960,type=83\nstart=43008,size=100000,type=5\nstart=45056,size=20000,"
         "type=83\nstart=67584,size=20000,type=83\n",
         30000, 'F', 3, 146715},
        // Free space only at the end, cylinder-aligned partition 63..160,649
        // (10 cylinders), then 160,650 + 20,000 up to 12 cylinders.
        {"cylinder aligned", "label: dos\nstart=63,size=160587,type=83\n", 20000, 'F', 2, 172780},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Image(std::string(c.name) + ".img", c.script);
        // Taken before the run, as the reference for the count and for the entries that must stay.
        const std::vector<DumpedPartition> before = Dump(path);
        ResetJob();
        g_hdJob.partLoc = c.partLoc;
        Source(0, 0x83, 2048, c.sourceSize);
        uint32_t start = 2048;
        uint32_t length = c.sourceSize;
        const uint8_t result = Plan({path}, 0x80, kPlannerPlace, start, length);
        // The message is evaluated only when the assertion fails, so front() is not called on an
        // empty vector.
        ASSERT_TRUE(s_exits.empty()) << s_exits.front().text;
        EXPECT_EQ(result, c.resultSlot);
        EXPECT_EQ(m_planner.PlacedStart(), c.start);
        EXPECT_EQ(g_plannedTargetStart, c.start);
        WriteBack(path);

        const std::vector<DumpedPartition> after = Dump(path);
        EXPECT_TRUE(Verifies(path));
        ExpectSoundLayout(after, kDiskSectors);
        ASSERT_EQ(after.size(), before.size() + 1);
        // The old partitions stand as they were.
        size_t kept = 0;
        // Start, size and type identify an old partition. No two partitions of a layout share a
        // start, so each old one can match once at most and an equal count means that none was
        // lost or moved.
        for (const DumpedPartition& old : before)
            for (const DumpedPartition& now : after)
                if (now.start == old.start && now.size == old.size && now.type == old.type)
                    ++kept;
        EXPECT_EQ(kept, before.size());
        const auto placed = std::find_if(after.begin(), after.end(),
                                         [&](const DumpedPartition& p) { return p.start == c.start; });
        ASSERT_NE(placed, after.end());
        EXPECT_EQ(placed->size, c.sourceSize);
        EXPECT_EQ(placed->type, 0x83u);
        // 14,260 + 50,000 = 64,260 = 4 * 16,065 in the first case: the end, not the start, is
        // aligned.
        EXPECT_EQ((placed->start + placed->size) % kCylinder, 0u);
        // The resulting layout text draws the new partition.
        EXPECT_NE(g_partitionLayoutText.Str().find('*'), std::string::npos);
    }
}

TEST_F(PartitionPlannerTest, LayoutRemovedWithPartLocBit80)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string path =
        Image("new.img", "label: dos\nstart=2048,size=40960,type=83\nstart=43008,size=40960,type=7\n");
    // The run has to clear bit 0x80 when it removes the layout, which leaves 1 in partLoc. Both
    // old partitions go, so the new one gets slot 1 and is the only one sfdisk lists.
    g_hdJob.partLoc = 0x81;  // remove the layout, then "F"
    Source(0, 0x07, 2048, 60000);
    uint32_t start = 2048;
    uint32_t length = 60000;
    EXPECT_EQ(Plan({path}, 0x80, kPlannerPlace, start, length), 1);
    EXPECT_TRUE(m_planner.TreatedAsNew());
    EXPECT_EQ(g_hdJob.partLoc, 1u);
    WriteBack(path);
    const std::vector<DumpedPartition> after = Dump(path);
    ASSERT_EQ(after.size(), 1u);
    // 1 + 60,000 up to 4 cylinders.
    EXPECT_EQ(after[0].start, 4 * kCylinder - 60000);
    EXPECT_EQ(after[0].type, 0x07u);
    EXPECT_TRUE(Verifies(path));
}

// The source has 60,000 sectors, the partition to replace 40,960. The run warns, cuts `length` to
// 40,960 and keeps the old place; only the type comes from the source.
TEST_F(PartitionPlannerTest, ReplacingASmallerPartitionShrinksTheCopy)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string path = Image("r.img", "label: dos\nstart=2048,size=40960,type=83\n");
    g_hdJob.partLoc = 'R';
    // "R" finds the partition to replace by its first sector, so this must be the exact start of
    // an existing one.
    g_hdJob.targetStartOffset = CCount64(uint64_t(2048));
    Source(0, 0x07, 63, 60000);
    uint32_t start = 63;
    uint32_t length = 60000;
    EXPECT_EQ(Plan({path}, 0x80, kPlannerPlace, start, length), 1);
    EXPECT_TRUE(Printed(CMsgString(MsgToken(kMsgReplaceShrinkWarning)).Str().substr(0, 12)));
    // The caller's length has to shrink along with the entry: copying all 60,000 sectors would
    // write past the end of the replaced partition.
    EXPECT_EQ(length, 40960u);
    EXPECT_EQ(g_hdJob.preSize, 40960u);
    WriteBack(path);
    const std::vector<DumpedPartition> after = Dump(path);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].start, 2048u);
    EXPECT_EQ(after[0].size, 40960u);
    EXPECT_EQ(after[0].type, 0x07u);
}

// With pact 2 the boot flag ends up in slot 2, although the placement went into slot 1, the source
// was bootable and slot 2 is empty. The check reads the buffer and doesn't write it to the image.
TEST_F(PartitionPlannerTest, PactTwoAfterPlacementIntoSlotOne)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string path = Image("pact.img", "label: dos\n");
    g_hdJob.partLoc = 'F';
    g_hdJob.pact = 2;
    Source(0, 0x0C, 2048, 30000);
    g_runPartition.bootFlag = 0x80;
    uint32_t start = 2048;
    uint32_t length = 30000;
    ASSERT_EQ(Plan({path}, 0x80, kPlannerPlace, start, length), 1);
    const PartitionEntry* entries = reinterpret_cast<const PartitionEntry*>(m_buffer.data() + kPartitionTableOffset);
    // The source's own flag 0x80 must not come along into the placed entry, or two slots would be
    // marked active.
    EXPECT_EQ(entries[0].bootFlag, 0);
    EXPECT_EQ(entries[1].bootFlag, 0x80);
    EXPECT_EQ(entries[2].bootFlag, 0);
    EXPECT_EQ(entries[3].bootFlag, 0);
    EXPECT_EQ(entries[0].type, 0x0C);
}

// The gaps are the sectors before 2048, the 7,952 sectors between 92,048 and 100,000 and the
// 14,800 from 190,000 on. None holds 150,000 sectors, so the job ends with code 255.
TEST_F(PartitionPlannerTest, ImageLargerThanEveryGapEndsTheJob)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string path =
        Image("full.img", "label: dos\nstart=2048,size=90000,type=83\nstart=100000,size=90000,type=83\n");
    const Sector original = ReadImageSector(path, 0);
    g_hdJob.partLoc = 'F';
    Source(0, 0x83, 2048, 150000);
    uint32_t start = 2048;
    uint32_t length = 150000;
    EXPECT_EQ(Plan({path}, 0x80, kPlannerPlace, start, length), kPlannerEnded);
    ASSERT_EQ(s_exits.size(), 1u);
    EXPECT_EQ(s_exits[0].code, 255u);
    EXPECT_EQ(s_exits[0].text, kPlannerNoRoomText);
    // A refused placement leaves the buffer as it was read, so a caller that wrote it back would
    // change nothing.
    EXPECT_EQ(std::memcmp(m_buffer.data(), original.data(), 512), 0);
}

// ---- Job-mode answers that would be asked again ----------------------------

TEST_F(PartitionPlannerTest, AnswersAskedAgainEndTheJobAtTheFirstRepeat)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string path = Image("job.img", "label: dos\nstart=2048,size=40960,type=83\n");
    // With partLoc 0 the planner has to ask, and ScriptedPrompt gives the same answer as often as
    // it is asked. In job mode nobody could correct it, so the run must end instead of asking
    // again.
    const struct
    {
        const char* name;
        uint32_t partLoc;
        uint64_t targetOffset;
        const char* typed;
    } cases[] = {
        {"PARTLOC R onto sector 999", 'R', 999, nullptr},
        {"typed R999", 0, 0, "R999"},
        {"typed X15K", 0, 0, "X15K"},
        {"typed start outside", 0, 0, "150000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetJob();
        // ResetJob leaves the recorded calls alone; without this the exit count would add up over
        // the cases.
        s_exits.clear();
        s_answers.clear();
        s_prompts = 0;
        g_hdJob.partLoc = c.partLoc;
        g_hdJob.targetStartOffset = CCount64(c.targetOffset);
        if (c.typed != nullptr)
            s_answers.push_back(c.typed);
        Source(0, 0x83, 2048, 20000);
        uint32_t start = 2048;
        uint32_t length = 20000;
        EXPECT_EQ(Plan({path}, 0x80, kPlannerPlace, start, length), kPlannerEnded);
        ASSERT_EQ(s_exits.size(), 1u);
        EXPECT_EQ(s_exits[0].code, 255u);
        EXPECT_EQ(s_exits[0].text, kPlannerNoRoomText);
        // The case with partLoc 'R' need not ask at all, the typed ones ask once. A second
        // question would mean that the bad answer was asked again.
        EXPECT_LE(s_prompts, 1u);
        // No case places anything, so the 0 from SetUp must still stand.
        EXPECT_EQ(g_plannedTargetStart, 0u);
    }
}

TEST_F(PartitionPlannerTest, SyntaxErrorAsksAgainOutsideJobMode)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string path = Image("x.img", "label: dos\n");
    g_jobMode = 0;
    // The unit K is a syntax error, M is accepted. Outside job mode the first answer brings a
    // message box and a second question, not the end of the job.
    s_answers = {"X15K", "X15M"};
    Source(0, 0x83, 2048, 20000);
    uint32_t start = 2048;
    uint32_t length = 20000;
    EXPECT_EQ(Plan({path}, 0x80, kPlannerPlace, start, length), 1);
    EXPECT_EQ(s_prompts, 2u);
    EXPECT_TRUE(s_exits.empty());
    EXPECT_NE(LastMessageBoxTitle().find("Syntax Error"), std::string::npos) << LastMessageBoxTitle();
    // 15 MB = 30,720 sectors: one cylinder (16,065) less a track.
    EXPECT_EQ(m_planner.PlacedSize(), kCylinder - 63);
    EXPECT_EQ(g_hdJob.preSize, kCylinder - 63);
}

TEST_F(PartitionPlannerTest, OwnEntryOfALogicalDriveIsRefused)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string path = Image("own.img", "label: dos\n");
    // The source is logical drive 1 of the chain in MBR slot 2: its raw
    // entry is that of its extended partition.
    g_hdJob.partLoc = 'O';
    // 0x05 is (1 << 2) | 1: table 1 of the chain in the MBR slot with index 1. The range given
    // here is that of the extended partition, because the raw entry of a logical drive describes
    // its container.
    Source(0x05, 0x83, 100000, 60000);
    // Has to follow Source, which writes the drive's own type 0x83 into the raw entry too.
    g_runPartition.entry.type = 0x05;
    uint32_t start = 100002;
    uint32_t length = 20000;
    EXPECT_EQ(Plan({path}, 0x80, kPlannerPlace, start, length), kPlannerEnded);
    ASSERT_EQ(s_exits.size(), 1u);
    EXPECT_EQ(s_exits[0].code, 255u);
    EXPECT_TRUE(Printed(Catalogue(kMsgOwnEntryOfLogicalRefused).substr(0, 20)));
    // No slot was filled. Storing the raw entry would have put an extended partition of 60,000
    // sectors on the target instead of the 20,000 sectors of the drive.
    const PartitionEntry* entries = reinterpret_cast<const PartitionEntry*>(m_buffer.data() + kPartitionTableOffset);
    for (unsigned slot = 0; slot < 4; ++slot)
        EXPECT_EQ(entries[slot].type, 0) << slot;

    // Asked outside job mode: refused, then the next answer is taken.
    s_exits.clear();
    g_jobMode = 0;
    // partLoc must be 0 for the question to come up; 'O' would be taken from the job again.
    g_hdJob.partLoc = 0;
    s_answers = {"O", "F"};
    s_prompts = 0;
    EXPECT_EQ(Plan({path}, 0x80, kPlannerPlace, start, length), 1);
    EXPECT_EQ(s_prompts, 2u);
    // Plan has refilled m_buffer in between, so the view is taken again rather than relying on the
    // vector's storage.
    entries = reinterpret_cast<const PartitionEntry*>(m_buffer.data() + kPartitionTableOffset);
    EXPECT_EQ(entries[0].type, 0x83);
    // 1 + 20,000 goes up to 2 cylinders (32,130), which gives the start 12,130. The entry above
    // has the drive's type 0x83, not the 0x05 of the raw entry.
    EXPECT_EQ(entries[0].FirstSector(), 2 * kCylinder - 20000);
}

TEST_F(PartitionPlannerTest, LogicalSourceNeverChangesAnExtendedEntry)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const char* script =
        "label: dos\nstart=2048,size=40960,type=83\nstart=43008,size=100000,type=5\nstart=45056,size=30000,type=83\n";
    const std::string source = Image("source.img", script);
    const std::string target = Image("target.img", script);
    const Sector sourceBefore = ReadImageSector(source, 0);
    const Sector targetBefore = ReadImageSector(target, 0);

    // The source choice: the logical drive of the chain in MBR slot 2.
    g_hdJob.selectedSource = PartitionPair{2, 1};
    uint32_t start = 0;
    uint32_t length = 0;
    // This run fills g_runPartition, `start` and `length`, and the placement below takes them over
    // as they are. Source is not called in this test.
    const uint8_t chosen = Plan({source, target}, 0x80, kPlannerChooseSource, start, length);
    ASSERT_NE(chosen, 0);
    EXPECT_EQ(start, 45056u);
    EXPECT_EQ(length, 30000u);
    // The numbers 0 to 3 belong to the MBR slots, so a higher one marks a record of the chain.
    EXPECT_GT(g_runPartition.partitionId, 3);
    EXPECT_EQ(g_runPartition.type, 0x83);
    EXPECT_EQ(g_runPartition.entry.type, 0x05);

    // Placed on the target, even with the target's extended slot selected.
    g_hdJob.partLoc = 'F';
    g_hdJob.selectedTarget = PartitionPair{2, 0};
    // The same list of drives, now with the second image as the target.
    const uint8_t slot = Plan({source, target}, 0x81, kPlannerPlace, start, length);
    ASSERT_TRUE(s_exits.empty());
    ASSERT_GE(slot, 1);
    ASSERT_LE(slot, 4);
    EXPECT_NE(slot, 2);
    WriteBack(target);

    const Sector targetAfter = ReadImageSector(target, 0);
    // 16 bytes behind the table's start lies the entry of slot 2. It is compared byte for byte, so
    // a changed boot flag or CHS value would show as well.
    EXPECT_EQ(std::memcmp(targetAfter.data() + kPartitionTableOffset + 16,
                          targetBefore.data() + kPartitionTableOffset + 16, 16),
              0)
        << "the extended entry of the target changed";
    const Sector sourceAfter = ReadImageSector(source, 0);
    EXPECT_EQ(sourceAfter, sourceBefore);
    const std::vector<DumpedPartition> after = Dump(target);
    EXPECT_TRUE(Verifies(target));
    ExpectSoundLayout(after, kDiskSectors);
    unsigned extended = 0;
    for (size_t i = 0; i < after.size() && i < 4; ++i)
        if (after[i].type == 0x05)
            ++extended;
    // A second entry of type 0x05 would mean that the source's raw entry was stored in place of
    // one built for the drive.
    EXPECT_EQ(extended, 1u);
    const PartitionEntry* placed =
        reinterpret_cast<const PartitionEntry*>(targetAfter.data() + kPartitionTableOffset + (slot - 1) * 16);
    EXPECT_EQ(placed->type, 0x83);
    EXPECT_EQ(placed->SectorCount(), 30000u);

    // "R" onto the target's extended partition matches nothing: the copy
    // would overwrite the first table of its chain.
    const Sector written = ReadImageSector(target, 0);
    s_exits.clear();
    g_hdJob.partLoc = 'R';
    g_hdJob.targetStartOffset = CCount64(uint64_t(43008));
    // An empty pair, so that "R" has only the first sector to go by. 43,008 is the start of the
    // extended partition, and that must not count as a match.
    g_hdJob.selectedTarget = PartitionPair{};
    EXPECT_EQ(Plan({source, target}, 0x81, kPlannerPlace, start, length), kPlannerEnded);
    ASSERT_EQ(s_exits.size(), 1u);
    EXPECT_EQ(s_exits[0].text, kPlannerNoRoomText);
    EXPECT_EQ(std::memcmp(m_buffer.data(), written.data(), 512), 0);
}

// ---- Chains ----------------------------------------------------------------

std::string LogicalScript(unsigned count)
{
    // The extended partition reaches to the disk's end, so sfdisk makes every
    // further partition a logical drive.
    std::string script = "label: dos\nstart=2048,size=20480,type=83\nstart=22528,type=5\n";
    // Without a start sfdisk chooses the place itself, inside the extended partition. With a table
    // and its alignment a drive takes about 4,096 sectors, so 30 of them fit.
    for (unsigned i = 0; i < count; ++i)
        script += "size=2048,type=83\n";
    return script;
}

// 30 logical drives would need 4 + 30 + 29 = 63 records. The planner stops at 29, reports it and
// still returns a usable list.
TEST_F(PartitionPlannerTest, LongChainsStopAtTwentyNineRecords)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const struct
    {
        unsigned logicals;
        uint8_t records;
        int result;
    } cases[] = {
        // 4 MBR slots, 5 logical drives and the 4 links between their tables.
        {5, 13, kChainOk},
        {30, 29, kChainTooManyRecords},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logicals);
        const std::string path = Image("chain" + std::to_string(c.logicals) + ".img", LogicalScript(c.logicals));
        // Makes sure that sfdisk built the chain as meant: the primary partition, the container
        // and the logical drives.
        ASSERT_EQ(Dump(path).size(), 2u + c.logicals);
        s_printed.clear();
        // Emptied for each case, so that the count checked below belongs to this run.
        g_partSizeTable.Clear();
        uint32_t start = 0;
        uint32_t length = 0;
        EXPECT_EQ(Plan({path}, 0x80, kPlannerShow, start, length), 0);
        EXPECT_EQ(m_planner.Counter(), c.records);
        EXPECT_EQ(m_planner.ChainResult(), c.result);
        EXPECT_EQ(m_planner.PartitionList().GetSize(), c.records * kPlannerLinesPerRecord);
        EXPECT_EQ(g_partSizeTable.Count(), c.records - 2u);  // the two empty MBR slots are not planned
        // The first record is the primary partition, the second the container.
        EXPECT_EQ(m_planner.Records()[0].FirstSector(), 2048u);
        EXPECT_EQ(m_planner.Records()[1].Kind(), kPlannerKindExtended);
        if (c.result == kChainTooManyRecords) {
            EXPECT_TRUE(Printed(CMsgString(MsgToken(kMsgTooManyPartitions)).Str().substr(0, 15)));
        }
    }
}

// Each case breaks one link of a sound two-drive chain. The planner must notice it, print the
// message and return with the records read so far instead of following the links round for ever.
TEST_F(PartitionPlannerTest, DamagedChainsAreRefusedAndTheRestListed)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const struct
    {
        const char* name;
        int damage;  // 0 self link, 1 A->B->A, 2 two links in one table
        int result;
        unsigned message;
    } cases[] = {
        {"self link", 0, kChainSelfLink, kMsgChainPointsToItself},
        {"A->B->A", 1, kChainLoop, kMsgChainDamaged},
        {"two links", 2, kChainLoop, kMsgChainDamaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Image(std::string("damaged") + std::to_string(c.damage) + ".img", LogicalScript(2));
        // The start of the extended partition in LogicalScript, which is also the place of the
        // chain's first table.
        const uint32_t extended = 22528;
        Sector first = ReadImageSector(path, extended);
        PartitionEntry* firstEntries = reinterpret_cast<PartitionEntry*>(first.data() + kPartitionTableOffset);
        // Entry 1 of a chain table is the link to the next one. Without a link of this type the
        // damage below would hit something else, so the test stops here.
        ASSERT_EQ(firstEntries[1].type, 0x05);
        // Links count from the start of the extended partition, not from the table they stand in.
        // That is why a link of 0 names the first table, wherever it is stored.
        const uint32_t second = extended + firstEntries[1].FirstSector();
        Sector secondTable = ReadImageSector(path, second);
        PartitionEntry* secondEntries = reinterpret_cast<PartitionEntry*>(secondTable.data() + kPartitionTableOffset);
        if (c.damage == 0) {
            // The link of the first table names the first table itself.
            firstEntries[1].SetFirstSector(0);
            WriteImageSector(path, extended, first);
        } else if (c.damage == 1) {
            // The second table links back to the first.
            secondEntries[1] = firstEntries[1];
            secondEntries[1].SetFirstSector(0);
            WriteImageSector(path, second, secondTable);
        } else {
            // The first table holds a second link to the second table.
            firstEntries[2] = firstEntries[1];
            WriteImageSector(path, extended, first);
        }
        s_printed.clear();
        uint32_t start = 0;
        uint32_t length = 0;
        // A damaged chain does not end the job: the result is 0 as for a sound list, and only
        // ChainResult tells the difference.
        EXPECT_EQ(Plan({path}, 0x80, kPlannerShow, start, length), 0);
        EXPECT_EQ(m_planner.ChainResult(), c.result);
        EXPECT_LE(m_planner.Counter(), kPlannerPartitionRecords);
        const std::string text = CMsgString(MsgToken(c.message)).Str();
        EXPECT_TRUE(Printed(text.substr(0, 25))) << text;
        // The MBR entries and the first logical drive are listed.
        EXPECT_EQ(m_planner.Records()[0].FirstSector(), 2048u);
        EXPECT_EQ(m_planner.Records()[1].FirstSector(), extended);
        // Searched for, so the test doesn't depend on its place in the list. Its first sector is
        // 22,528 + 2048 = 24,576, as sfdisk leaves 2048 sectors between a table and its drive.
        bool firstLogical = false;
        for (size_t i = 0; i < m_planner.Counter(); ++i)
            if (m_planner.Records()[i].FirstSector() == extended + 2048 && m_planner.Records()[i].type == 0x83)
                firstLogical = true;
        EXPECT_TRUE(firstLogical);
    }
}

// ---- The source choice -----------------------------------------------------

TEST(PlannerLineTest, LinesToRecords)
{
    // Behind the three whole-disk lines: line 1 is the whole disk, the
    // fourth line the first record.
    EXPECT_EQ(PlannerLineToRecord(1, true), 0u);
    // Three lines make one record, so with the whole disk in front the record is (line - 1) / 3
    // rounded down: 3 gives 0, 4 to 6 give 1 and 7 gives 2.
    EXPECT_EQ(PlannerLineToRecord(3, true), 0u);
    EXPECT_EQ(PlannerLineToRecord(4, true), 1u);
    EXPECT_EQ(PlannerLineToRecord(6, true), 1u);
    EXPECT_EQ(PlannerLineToRecord(7, true), 2u);
    // Without the whole-disk lines the first three lines already belong to record 1, so the result
    // is one higher.
    EXPECT_EQ(PlannerLineToRecord(1, false), 1u);
    EXPECT_EQ(PlannerLineToRecord(4, false), 2u);
    EXPECT_EQ(PlannerLineToRecord(0, false), 0u);
}

TEST_F(PartitionPlannerTest, JobChoosesTheSourceByPairOrByFirstSector)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string path =
        Image("choose.img", "label: dos\nstart=2048,size=40960,type=83\nstart=43008,size=40960,type=7,bootable\n");
    g_hdJob.selectedSource = PartitionPair{2, 0};
    uint32_t start = 0;
    uint32_t length = 0;
    EXPECT_EQ(Plan({path}, 0x80, kPlannerChooseSource, start, length), 2);
    EXPECT_EQ(start, 43008u);
    EXPECT_EQ(length, 40960u);
    // The limit is the last sector of the partition itself, 83,967, hence the - 1.
    EXPECT_EQ(g_diskCopyLimit, 43008u + 40960u - 1u);
    // Counted from 0 here, while the value returned for the same slot counts from 1.
    EXPECT_EQ(g_runPartition.partitionId, 1);
    EXPECT_EQ(g_runPartition.type, 0x07);
    EXPECT_EQ(g_runPartition.bootFlag, 0x80);
    EXPECT_EQ(g_runPartition.entry.FirstSector(), 43008u);

    // The pair from the first part has to go, so that the first sector alone makes the choice.
    ResetJob();
    g_diskCopyLimit = 0;
    g_hdJob.sourceStart = CCount64(uint64_t(2048));
    start = 0;
    length = 0;
    EXPECT_EQ(Plan({path}, 0x80, kPlannerChooseSource, start, length), 1);
    EXPECT_EQ(start, 2048u);
    // A choice by first sector is written back as a pair, so later steps find the same selection
    // either way.
    EXPECT_EQ(g_hdJob.selectedSource, (PartitionPair{1, 0}));

    // A first sector that matches nothing leaves the whole disk.
    ResetJob();
    // Sector 4096 lies inside the first partition but is not its start, and only an exact start
    // counts.
    g_hdJob.sourceStart = CCount64(uint64_t(4096));
    start = 0;
    length = 0;
    EXPECT_EQ(Plan({path}, 0x80, kPlannerChooseSource, start, length), 0);
    EXPECT_EQ(start, 0u);
}

// Esc whenever the list runs out of keys, so a wrong list never hangs.
void EscapeWhenIdle(platform::CMemoryConsoleBackend& backend)
{
    backend.PushKey(platform::kVkEscape, 0x1B);
}

TEST_F(PartitionPlannerTest, ChoiceInTheListBox)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string path =
        Image("box.img", "label: dos\nstart=2048,size=40960,type=83\nstart=43008,size=40960,type=7\n");
    g_jobMode = 0;
    const struct
    {
        const char* name;
        unsigned downs;
        uint8_t result;
        uint32_t start;
    } cases[] = {
        // The first line: the entire disk.
        {"entire disk", 0, 0, 0},
        // One row down (three entries a row): the fourth line, record 1.
        {"fourth line", 1, 1, 2048},
        {"seventh line", 2, 2, 43008},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(m_console.ReopenConsole(true), 0);
        m_console.Backend()->SetIdleHook(&EscapeWhenIdle);
        g_questionMode = 3;
        // The entire disk and a cancelled list both return 0 with start 0, so only the abort flag
        // tells them apart. It must be clear before each case.
        g_diskLinkFlags = 0;
        for (unsigned i = 0; i < c.downs; ++i)
            m_console.Backend()->PushKey(platform::kVkDown, 0);
        // The keys are queued before the run, because the list reads them while Plan is busy. If
        // they don't close the list, the idle hook sends Esc and the abort flag gives the failure
        // away.
        m_console.Backend()->PushKey(platform::kVkReturn, '\r');
        uint32_t start = 0;
        uint32_t length = 0;
        EXPECT_EQ(Plan({path}, 0x80, kPlannerChooseSource, start, length), c.result);
        EXPECT_EQ(start, c.start);
        // Chosen, not cancelled.
        EXPECT_EQ(g_diskLinkFlags & kLinkFlagAbort, 0);
    }

    // Esc cancels the choice and stops the run.
    ASSERT_EQ(m_console.ReopenConsole(true), 0);
    m_console.Backend()->PushKey(platform::kVkEscape, 0x1B);
    g_questionMode = 3;
    uint32_t start = 0;
    uint32_t length = 0;
    EXPECT_EQ(Plan({path}, 0x80, kPlannerChooseSource, start, length), 0);
    EXPECT_NE(g_diskLinkFlags & kLinkFlagAbort, 0);
    g_diskLinkFlags = 0;
}

TEST_F(PartitionPlannerTest, CopyFromSectorZeroEndsAtThePartition)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string path = Image("range.img", "label: dos\nstart=63,size=16002,type=6\n");
    g_jobMode = 0;
    // With this mode the partition only sets the end of the copy; the start stays at sector 0.
    g_hdJob.copyMode = 2;
    g_hdJob.selectedSource = PartitionPair{1, 0};
    uint32_t start = 0;
    uint32_t length = 0;
    EXPECT_EQ(Plan({path}, 0x80, kPlannerChooseSource, start, length), 1);
    EXPECT_EQ(start, 0u);
    // 63 sectors before the partition and its 16,002 make 16,065. The last sector is therefore
    // 16,064, in the limit as well as in the message.
    EXPECT_EQ(length, 16065u);
    EXPECT_EQ(g_diskCopyLimit, 16064u);
    const std::string box = LastMessageBoxText();
    EXPECT_NE(box.find("From sector 0 until 16064"), std::string::npos) << box;
}

// A GPT disk has no partitions the planner could choose from or place into by MBR slot, so both
// modes end the job, and neither changes its output.
TEST_F(PartitionPlannerTest, GptDiskRefusesPartitionChoices)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string path = Image("gpt.img", "label: gpt\nstart=2048,size=40960\n");
    g_hdJob.selectedSource = PartitionPair{1, 0};
    uint32_t start = 0;
    uint32_t length = 0;
    EXPECT_EQ(Plan({path}, 0x80, kPlannerChooseSource, start, length), kPlannerEnded);
    ASSERT_EQ(s_exits.size(), 1u);
    EXPECT_EQ(start, 0u);

    // Placement onto it is refused too, and nothing is stored.
    s_exits.clear();
    const Sector original = ReadImageSector(path, 0);
    g_hdJob.partLoc = 'F';
    start = 2048;
    length = 1000;
    EXPECT_EQ(Plan({path}, 0x80, kPlannerPlace, start, length), kPlannerEnded);
    // The protective entry in sector 0 must survive: replacing it would hide the GPT from programs
    // that look for it.
    EXPECT_EQ(std::memcmp(m_buffer.data(), original.data(), 512), 0);
}

// This mode needs no source or target settings and chooses nothing, so it returns 0; the records
// are its result.
TEST_F(PartitionPlannerTest, ListOnlyReturnsAfterTheMbrSlots)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string path = Image("list.img", LogicalScript(2));
    uint32_t start = 0;
    uint32_t length = 0;
    EXPECT_EQ(Plan({path}, 0x80, kPlannerListOnly, start, length), 0);
    // The four slots and the chain's two drives and one link.
    EXPECT_EQ(m_planner.Counter(), 7);
    // The identifiers: MBR slots 0..3, the chain's records carry table n and
    // MBR slot 2.
    EXPECT_EQ(m_planner.Records()[1].partitionId, 1);
    // (1 << 2) | 1 is 5: the low two bits hold the slot counted from 0, the bits above them the
    // table. That this is record 2 shows that a chain is listed right behind its container, before
    // the empty slots 3 and 4.
    EXPECT_EQ(m_planner.Records()[2].partitionId, (1 << 2) | 1);
}

}  // namespace
