// The copy and compare loop over sparse disk-image files: the block plan and
// the requests the loop really makes, where each source sector lands on the
// target (offsets, partition moves, expansion), scrambling onto a backup disk
// and back, the compare with its file-record exception and its stops, a copy
// into the image pseudo-disk and back, the cluster scan, several targets,
// injected read and write faults and the abort key.
#include "engine/disk/disk_settings.h"
#include "engine/disk/disk_table.h"
#include "engine/disk/hard_disk.h"
#include "engine/disk/physical_drive.h"
#include "engine/disk/write_guard.h"
#include "engine/imaging/copy_loop.h"
#include "engine/imaging/copy_progress.h"
#include "engine/imaging/hd_functions.h"
#include "engine/imaging/image_disk.h"
#include "engine/imaging/image_file.h"
#include "engine/shell/console_input.h"
#include "engine/shell/console_window.h"
#include "engine/shell/message_box.h"
#include "engine/shell/options.h"
#include "engine/shell/text_view.h"
#include "platform/console.h"
#include "platform/drives.h"
#include "tests/disk/disk_console_fixture.h"
#include "tests/imaging/imaging_test_fixture.h"
#include "tests/shell/console_test_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{

using disk_test::Quoted;
using disk_test::ReadFileBytes;
using disk_test::RunCommand;
using disk_test::WriteFileBytes;

// A disk here is a plain file whose sectors carry their own numbers, so a sector found on the
// target tells which source sector it came from. OpenDisks puts the files into the drive table and
// makes fresh disk objects, Pass builds the setup, RunCopyPass does the work, and the tests then
// read the files back through od, cmp or plain file reads. Drives are opened through WatchDrive,
// which logs reads and injects errors. The fixture and these helpers share global state, so SetUp
// resets it and a test fills the error lists before it opens its disks.
constexpr uint8_t kDiskA = 0x80;
constexpr uint8_t kDiskB = 0x81;
constexpr uint8_t kDiskC = 0x82;

// ---- Drives the tests watch and break -------------------------------------

struct ReadCall
{
    // Both fields count in sectors of 512 bytes; ReadOnce converts them from the byte offset and
    // byte length it is given.
    uint64_t lba;
    uint64_t sectors;
};
// Keyed by drive number. OpenDisks empties this log as its last step, so a test that counts
// entries sees the reads of the pass and not those made while the disks were being opened.
std::map<uint8_t, std::vector<ReadCall>> s_reads;
// The sector numbers listed here and in the write list are taken over once, in the constructor of
// CWatchedDrive. A number added after a drive has been wrapped does not reach that wrapper, so
// tests fill the lists before OpenDisks.
std::map<uint8_t, std::vector<uint64_t>> s_readFaults;
std::map<uint8_t, std::vector<uint64_t>> s_writeFaults;

// Records every read call of its drive and passes it on to a fault injector.
class CWatchedDrive : public platform::IDriveIo
{
public:
    CWatchedDrive(uint8_t drive, platform::IDriveIo& opened) : m_drive(drive), m_faults(opened)
    {
        // The map's index operator makes an empty list for a drive without an entry, so a healthy
        // drive simply gets no failing sectors.
        for (uint64_t lba : s_readFaults[drive])
            m_faults.FailReadOf(lba);
        for (uint64_t lba : s_writeFaults[drive])
            m_faults.FailWriteOf(lba);
    }
    ssize_t ReadOnce(void* buffer, size_t length, uint64_t offset) override
    {
        // The call is logged before it is passed on, so a read that fails, or one that is tried
        // again, counts as well. A request at byte 5120 for 57344 bytes is logged as sector 10,
        // 112 sectors.
        s_reads[m_drive].push_back({offset / 512, length / 512});
        return m_faults.ReadOnce(buffer, length, offset);
    }
    ssize_t WriteOnce(const void* buffer, size_t length, uint64_t offset) override
    {
        // Writes are not logged; the tests judge them by what the target file holds afterwards.
        return m_faults.WriteOnce(buffer, length, offset);
    }
    int FlushOnce() override { return m_faults.FlushOnce(); }
    uint64_t SectorCount() const override { return m_faults.SectorCount(); }
    bool IsWritable() const override { return m_faults.IsWritable(); }

private:
    uint8_t m_drive;
    platform::CFaultInjectingDrive m_faults;
};

// SetUp installs this as g_driveIoWrapper. The caller owns the returned wrapper, while the opened
// drive comes in by reference and stays in other hands.
std::unique_ptr<platform::IDriveIo> WatchDrive(uint8_t drive, platform::IDriveIo& opened)
{
    return std::make_unique<CWatchedDrive>(drive, opened);
}

// ---- Sector contents ------------------------------------------------------

// A disk whose every sector holds its own number in each of its dwords.
std::string LbaDisk(uint32_t sectors)
{
    std::string bytes(size_t(sectors) * 512, '\0');
    // Sector 300 becomes 128 times the number 300. Sector 0 becomes all zeros and so looks the
    // same as an untouched sector of a blank image, which is why several checks below start at
    // sector 1.
    for (uint32_t s = 0; s < sectors; ++s)
        for (size_t d = 0; d < 128; ++d)
            std::memcpy(&bytes[size_t(s) * 512 + d * 4], &s, 4);
    return bytes;
}

// The sectors of an image file as `od` shows them: 128 dwords a line.
std::vector<std::vector<uint32_t>> OdSectors(const std::string& path)
{
    // The -v switch matters: without it od folds repeated lines into one asterisk, and a position
    // in the result would no longer be a sector number. -An drops the offset column, which would
    // otherwise be read as a first value. Going through od also keeps the check independent of the
    // disk code under test.
    const disk_test::CommandResult od = RunCommand("od -An -v -t u4 -w512 " + Quoted(path));
    // A failed command does not end the test here. The result is then too short, and the size
    // check that callers make with ASSERT_EQ stops them before they index into it.
    EXPECT_EQ(od.exitCode, 0);
    std::vector<std::vector<uint32_t>> sectors;
    std::istringstream lines(od.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream values(line);
        std::vector<uint32_t> sector;
        unsigned long value = 0;
        while (values >> value)
            sector.push_back(uint32_t(value));
        if (!sector.empty())
            sectors.push_back(sector);
    }
    return sectors;
}

// Every dword of the od sector equals `value`.
bool SectorHolds(const std::vector<uint32_t>& sector, uint32_t value)
{
    // A file that ends inside a sector gives a shorter last line, which must not pass as a full
    // sector of the wanted value.
    if (sector.size() != 128)
        return false;
    for (uint32_t dword : sector) {
        if (dword != value)
            return false;
    }
    return true;
}

// Compares just the first `bytes` bytes, so the files may differ in length behind them. cmp ends
// with 0 for equal data and with another code both for a difference and for a file it can't open,
// so trouble also counts as unequal.
bool SameBytes(const std::string& a, const std::string& b, uint64_t bytes)
{
    return RunCommand("cmp -s -n " + std::to_string(bytes) + " " + Quoted(a) + " " + Quoted(b)).exitCode == 0;
}

// ---- Boxes a person answers ------------------------------------------------

unsigned s_compareBoxes = 0;
// Counts the start prompts and serves as the index of the next answer in s_startAnswers, so both
// have to be reset together.
unsigned s_startPrompts = 0;
std::vector<std::string> s_startAnswers;

// The idle hook that WithPerson installs. It knows a box by its text on the presented screen and
// pushes the keys for it; a screen with neither text gets no keys. The counters let a test prove
// how often a box came up.
void AnswerBoxes(platform::CMemoryConsoleBackend& backend)
{
    const platform::CConsoleScreen& screen = backend.Presented();
    if (console_test::ScreenHolds(screen, "CompareError")) {
        ++s_compareBoxes;
        backend.PushText("N");
    } else if (console_test::ScreenHolds(screen, "Enter startsector")) {
        // The old count is the index, so the first prompt takes answer 0. With the answers "1000"
        // and "0x20" a third prompt would get "0", a start inside any range that isn't empty, so
        // the pass doesn't wait for ever. Twelve backspaces are enough for a 32-bit value, which
        // needs at most ten characters in decimal or as 0x with eight hex digits.
        const size_t index = s_startPrompts++;
        // Clear the offered value, type the answer, Enter.
        for (int i = 0; i < 12; ++i)
            backend.PushKey(platform::kVkBack, 0x08);
        backend.PushText(index < s_startAnswers.size() ? s_startAnswers[index] : "0");
        backend.PushKey(platform::kVkReturn, 0x0D);
    }
}

// ---- The fixture ------------------------------------------------------------

class CopyLoopTest : public imaging_test::CImagingTest
{
protected:
    // The base class comes first because later steps build on it. The engine's settings are
    // globals that outlive a test, so they are put to known values here instead of being trusted
    // to be in their initial state.
    void SetUp() override
    {
        CImagingTest::SetUp();
        console_test::ConsoleTestOptions options;
        options.fakeClock = true;
        // Without a person a question is settled without keys; the compare tests rely on the
        // difference box then taking its first button. Tests that need typed answers call
        // WithPerson.
        options.interactive = false;
        options.folderPrefix = "zt_loop_work";
        m_console.Open(options);
        ResetDiskRunSettings();
        // With these three values an unreadable sector is marked and the copy goes on with the
        // next block. The dirty scan test switches to filling and jumping itself.
        g_noZeroFill = 1;
        g_dirtyScanSkip = 0;
        g_dirtyScanStep = 2;
        g_diskPathHooks = DiskPathHooks();
        g_writeGuard.SetSources(WriteGuardSources());
        g_volumeLockedByRun = nullptr;
        // Has to be in place before OpenDisks opens a drive, or that drive would be neither logged
        // nor able to fail.
        g_driveIoWrapper = &WatchDrive;
        // The level is kept for TearDown. It is set to 0 because its bits change what a compare
        // does: with 0x10 the pass stops at the second difference.
        m_logLevel = g_logLevel;
        g_logLevel = 0;
        s_reads.clear();
        s_readFaults.clear();
        s_writeFaults.clear();
        s_compareBoxes = 0;
        s_startPrompts = 0;
        s_startAnswers.clear();
        disk_test::s_printed.clear();
        SetProtocolLogSink(&disk_test::CollectPrinted);
        // A fatal failure in SetUp makes googletest skip the test body, so no pass runs without
        // its buffers. TearDown still runs.
        ASSERT_TRUE(AllocateCopyBuffers());
    }

    void TearDown() override
    {
        SetProtocolLogSink(nullptr);
        // The disk objects and target handles are released before the table they were opened from
        // is emptied; OpenDisks keeps the same order for its disk objects.
        g_sourceDisk.reset();
        g_targetDisk.reset();
        g_targetHandles.Clear();
        g_driveIoWrapper = nullptr;
        g_diskTable.Reset(platform::DriveEnumeration());
        g_diskPathHooks = DiskPathHooks();
        g_logLevel = m_logLevel;
        g_noZeroFill = 1;
        g_dirtyScanSkip = 0;
        g_dirtyScanStep = 2;
        ResetDiskRunSettings();
        // TearDown also runs when SetUp ended early, so the console may have no backend yet.
        if (m_console.Backend() != nullptr)
            m_console.Backend()->SetIdleHook(nullptr);
        m_console.Close();
        CImagingTest::TearDown();
    }

    // For disks whose content matters. Where blank sectors will do, the tests call MakeImage,
    // which takes a sector count instead of the bytes. An existing file of that name is replaced
    // by the new bytes when a test writes it again.
    std::string Disk(const std::string& name, const std::string& bytes)
    {
        const std::string path = m_folder + name;
        WriteFileBytes(path, bytes);
        return path;
    }

    // The drives 0x80, 0x81, ... in order, and fresh disk objects on them.
    void OpenDisks(const std::vector<std::string>& paths)
    {
        // The paths are joined with colons, and the place in the list decides the drive number:
        // {a, b, c} becomes a:b:c, with a as 0x80, b as 0x81 and c as 0x82.
        std::string list;
        for (const std::string& path : paths)
            list += (list.empty() ? "" : ":") + path;
        // The old objects must go before the table is reset, and the new ones can be made only
        // after the scan has filled it again.
        g_sourceDisk.reset();
        g_targetDisk.reset();
        g_diskTable.Reset(platform::EnumerateDrivesFromList(list));
        g_diskTable.EnsureScanned();
        AllocDriveObjects();
        // Drops what scanning and object creation may have read, so that s_reads starts with the
        // first request of the pass.
        s_reads.clear();
    }

    // The pass covers the sectors from start up to, but not including, start + length. What isn't
    // set here keeps its default from CopyPassSetup, so a test spells out just the options it is
    // about. In these tests the default block comes to 112 sectors.
    static CopyPassSetup Pass(uint8_t kind, uint32_t start, uint32_t length, uint8_t source = kDiskA,
                              std::vector<uint8_t> targets = {kDiskB})
    {
        CopyPassSetup setup;
        setup.passKind = kind;
        setup.rangeStart = start;
        setup.rangeLength = length;
        setup.sourceDrive = source;
        for (size_t i = 0; i < targets.size(); ++i)
            setup.targets[i] = targets[i];
        setup.titleWord = "Copy";
        return setup;
    }

    // A person at the console who answers the boxes.
    void WithPerson()
    {
        // Reopening comes first, and the hook is then set on the backend that the console uses
        // afterwards. This runs before the pass, since the boxes are answered while it waits for
        // keys.
        ASSERT_EQ(m_console.ReopenConsole(true), 0);
        m_console.Backend()->SetIdleHook(&AnswerBoxes);
        g_questionMode = 1;
    }

    console_test::CConsoleTestEnvironment m_console;
    uint32_t m_logLevel = 0;
};

// ---- The block plan -----------------------------------------------------------

struct BlockCase
{
    // The rule is length = blocks * blockSectors + remainder, with the remainder below
    // blockSectors: 1000 sectors in blocks of 112 are 8 blocks and 104 over.
    uint32_t length;
    uint16_t blockSectors;
    uint32_t blocks;
    uint32_t remainder;
};

class CopyLoopBlockTest : public CopyLoopTest, public ::testing::WithParamInterface<BlockCase>
{
};

TEST_P(CopyLoopBlockTest, TheRangeGoesInWholeBlocksAndOneShorterLast)
{
    const BlockCase& c = GetParam();
    const CopyBlockPlan plan = PlanCopyBlocks(c.length, c.blockSectors);
    EXPECT_EQ(plan.blocks, c.blocks);
    EXPECT_EQ(plan.remainder, c.remainder);

    // The requests the loop makes of the source are exactly these blocks.
    const std::string a = Disk("a.img", LbaDisk(1200));
    const std::string b = MakeImage("b.img", 1200);
    OpenDisks({a, b});
    // Starting at 10 instead of 0 shows that requests are placed from the start of the range. The
    // longest case ends at sector 1130, inside the 1200 of the disk.
    CopyPassSetup setup = Pass(kPassCopy, 10, c.length);
    setup.blockSectors = c.blockSectors;
    CopyPassOutcome outcome;
    ASSERT_EQ(RunCopyPass(setup, outcome), 0u);
    const std::vector<ReadCall>& reads = s_reads[kDiskA];
    // A remainder of 0 must not cause an empty extra request: 1120 sectors in blocks of 112 give
    // 10 reads, while 1000 give 9.
    ASSERT_EQ(reads.size(), size_t(c.blocks + (c.remainder != 0 ? 1 : 0)));
    // Each request has to begin where the last one ended, without gap or overlap. For 1000 sectors
    // in blocks of 112 the positions are 10, 122 and so on up to 906, where the last 104 sectors
    // bring the end to 1010.
    uint64_t next = 10;
    for (size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i].lba, next) << "block " << i;
        EXPECT_EQ(reads[i].sectors, i < c.blocks ? c.blockSectors : c.remainder) << "block " << i;
        next += reads[i].sectors;
    }
    EXPECT_EQ(next, 10u + c.length);
}

INSTANTIATE_TEST_SUITE_P(Plans, CopyLoopBlockTest,
                         ::testing::Values(BlockCase{1000, 112, 8, 104}, BlockCase{1000, 64, 15, 40},
                                           BlockCase{1120, 112, 10, 0}, BlockCase{1, 112, 0, 1}));

// ---- Where the sectors go ---------------------------------------------------------

struct PositionCase
{
    const char* what;
    uint32_t start;
    uint32_t length;
    // Added to the range position when reading, so with 4 the position 0 is read from source
    // sector 4. It doesn't move the target.
    uint32_t sourceOffset;
    uint32_t targetOffset;
    uint32_t imageOffset;
    int64_t shift;   // target sector = range position + shift
};

void PrintTo(const PositionCase& c, std::ostream* out)
{
    *out << c.what;
}

class CopyLoopPositionTest : public CopyLoopTest, public ::testing::WithParamInterface<PositionCase>
{
};

TEST_P(CopyLoopPositionTest, EverySectorLandsWhereTheOffsetsSay)
{
    const PositionCase& c = GetParam();
    SCOPED_TRACE(c.what);
    const std::string a = Disk("a.img", LbaDisk(2000));
    const std::string b = MakeImage("b.img", 2100);
    OpenDisks({a, b});
    CopyPassSetup setup = Pass(kPassCopy, c.start, c.length);
    setup.sourceOffset = c.sourceOffset;
    setup.targetOffset = c.targetOffset;
    setup.imageOffset = c.imageOffset;
    CopyPassOutcome outcome;
    ASSERT_EQ(RunCopyPass(setup, outcome), 0u);
    // The disk object is released before the file is read from outside, so the check sees the
    // finished state. The other tests do the same before they look at a target.
    g_targetDisk.reset();

    const std::vector<std::vector<uint32_t>> target = OdSectors(b);
    ASSERT_EQ(target.size(), 2100u);
    // Here -1 stands for a sector the copy must leave alone. The type is signed and wider than a
    // sector number so that this mark can't collide with one.
    std::vector<int64_t> expected(2100, -1);
    // The index is where the data must land and the value is the source sector it must come from.
    // In the partition into an image, position 100 with shift -99 lands on target sector 1 and
    // holds 100; from a backup disk, position 0 lands on 0 and holds 4.
    for (uint32_t p = c.start; p < c.start + c.length; ++p)
        expected[size_t(int64_t(p) + c.shift)] = int64_t(p) + c.sourceOffset;
    for (size_t t = 0; t < target.size(); ++t) {
        if (expected[t] < 0) {
            ASSERT_TRUE(SectorHolds(target[t], 0)) << "target sector " << t << " must stay untouched";
        } else {
            ASSERT_TRUE(SectorHolds(target[t], uint32_t(expected[t])))
                << "target sector " << t << " must hold source sector " << expected[t] << ", holds " << target[t][0];
        }
    }
}

// A move downwards is passed as a wrapped 32-bit offset: uint32_t(-900) is 4294966396. The shift
// is written out by hand, so the expectation doesn't depend on the arithmetic being tested.
INSTANTIATE_TEST_SUITE_P(
    Offsets, CopyLoopPositionTest,
    ::testing::Values(PositionCase{"plain copy", 0, 1000, 0, 0, 0, 0},
                      PositionCase{"onto a backup disk", 0, 1000, 0, 4, 0, 4},
                      PositionCase{"from a backup disk", 0, 1000, 4, 0, 0, 0},
                      PositionCase{"partition into an image", 100, 300, 0, 0, 99, -99},
                      PositionCase{"partition moved down", 1000, 500, 0, uint32_t(-900), 0, -900},
                      PositionCase{"partition moved up", 100, 300, 0, 700, 0, 700}));

TEST_F(CopyLoopTest, TargetSectorArithmeticWrapsAtThirtyTwoBits)
{
    // 1000 + 4294966396 is 4294967396, and taking away 2^32 leaves 100.
    EXPECT_EQ(CopyTargetSector(1000, uint32_t(-900), 0), 100u);
    // A move below sector 0 isn't refused by this function: 100 - 900 wraps to 4294966496, near
    // the top of the 32-bit range.
    EXPECT_EQ(CopyTargetSector(100, uint32_t(-900), 0), 0xFFFFFFFFull - 799);
    EXPECT_EQ(CopyTargetSector(0xFFFFFFF0ull, 0x20, 0), 0x10u);
    // An image offset that isn't 0 takes the place of the target offset: 500 - 99 is 401, and the
    // 4 is not added.
    EXPECT_EQ(CopyTargetSector(500, 4, 99), 401u);
    EXPECT_EQ(CopyTargetSector(77, 0, 0), 77u);
}

TEST_F(CopyLoopTest, ExpansionMovesEachPlannedPartitionAndCutsTheBlockAtTheNext)
{
    const std::string a = Disk("a.img", LbaDisk(2000));
    const std::string b = MakeImage("b.img", 2100);
    OpenDisks({a, b});
    CopyPassSetup setup = Pass(kPassCopy, 100, 500);
    setup.expandMode = 2;
    // The three numbers act as source start, target start and start of the next partition, with 0
    // where none follows. Blocks of 112 from 100 on reach 212, and a whole block there would carry
    // sectors 300 to 323 along to targets 400 to 423. The block must therefore end at 300, and the
    // next begins with its own target, 1000.
    setup.hooks.findPlannedPartition = [](uint32_t sector, PlannedPartition& planned) {
        if (sector >= 100 && sector < 300)
            planned = PlannedPartition{100, 200, 300};
        else if (sector >= 300 && sector < 600)
            planned = PlannedPartition{300, 1000, 0};
        else
            return false;
        return true;
    };
    // Collects the hook's calls, so the check for exactly two entries also proves that blocks
    // inside a partition don't reach it.
    std::vector<std::pair<uint32_t, bool>> adjusted;
    setup.hooks.adjustBootSector = [&](uint8_t* block, uint16_t sectors, uint32_t targetSector, bool partitionStart) {
        EXPECT_GE(sectors, 1u);
        adjusted.emplace_back(targetSector, partitionStart);
        // Overwriting the first dword of the block shows on the target that the hook's change is
        // made before the write. This is why the number checks below begin one sector later, at
        // 101 and 301.
        const uint32_t mark = 0xB007B007u;
        std::memcpy(block, &mark, 4);
        return 0u;
    };
    CopyPassOutcome outcome;
    ASSERT_EQ(RunCopyPass(setup, outcome), 0u);
    g_targetDisk.reset();

    ASSERT_EQ(adjusted.size(), 2u);
    EXPECT_EQ(adjusted[0], std::make_pair(200u, true));
    EXPECT_EQ(adjusted[1], std::make_pair(1000u, true));
    const std::vector<std::vector<uint32_t>> target = OdSectors(b);
    ASSERT_EQ(target.size(), 2100u);
    EXPECT_EQ(target[200][0], 0xB007B007u);
    EXPECT_EQ(target[1000][0], 0xB007B007u);
    for (uint32_t p = 101; p < 300; ++p)
        ASSERT_TRUE(SectorHolds(target[p + 100], p)) << p;
    for (uint32_t p = 301; p < 600; ++p)
        ASSERT_TRUE(SectorHolds(target[p + 700], p)) << p;
    // Nothing of the second partition spilled behind the first one.
    for (uint32_t t = 400; t < 1000; ++t)
        ASSERT_TRUE(SectorHolds(target[t], 0)) << t;
}

TEST_F(CopyLoopTest, SplitBlocksGoPieceByPieceAndTheRestIsNotWritten)
{
    // Whole blocks of 64 read in order, as an image set gives them; the
    // regions begin and end inside blocks: [0, 100) stays, [150, 450) moves
    // to 700 (a partition, its boot sector adjusted), the rest is left.
    const std::string a = Disk("a.img", LbaDisk(1000));
    const std::string b = MakeImage("b.img", 2000);
    OpenDisks({a, b});
    CopyPassSetup setup = Pass(kPassCopy, 0, 1000);
    setup.blockSectors = 64;
    std::vector<std::pair<uint64_t, uint32_t>> asked;
    // Pieces are given as offset in the block, sector count, target sector and whether a partition
    // starts there. A block that gets no piece is read but not written.
    setup.hooks.splitBlock = [&](uint64_t position, uint32_t sectors, std::vector<BlockPiece>& pieces) {
        asked.emplace_back(position, sectors);
        const struct
        {
            uint64_t start, length, target;
        } regions[] = {{0, 100, 0}, {150, 300, 700}};
        for (size_t i = 0; i < 2; ++i) {
            // The overlap of block and region. The block at 128 covers 128 to 191, so for the
            // second region low is 150 and high is 192: a piece at offset 22 with 42 sectors for
            // target 700, flagged as the start. The block at 448 still gives 2 sectors, for target
            // 998, without the flag.
            const uint64_t low = std::max(position, regions[i].start);
            const uint64_t high = std::min(position + sectors, regions[i].start + regions[i].length);
            if (low < high)
                pieces.push_back({uint32_t(low - position), uint32_t(high - low),
                                  regions[i].target + (low - regions[i].start), i == 1 && low == regions[i].start});
        }
    };
    std::vector<std::pair<uint32_t, uint16_t>> adjusted;
    setup.hooks.adjustBootSector = [&](uint8_t* block, uint16_t sectors, uint32_t targetSector, bool partitionStart) {
        EXPECT_TRUE(partitionStart);
        adjusted.emplace_back(targetSector, sectors);
        const uint32_t mark = 0xB007B007u;
        std::memcpy(block, &mark, 4);
        return 0u;
    };
    CopyPassOutcome outcome;
    ASSERT_EQ(RunCopyPass(setup, outcome), 0u);
    g_targetDisk.reset();

    // Every block whole, in order.
    ASSERT_EQ(asked.size(), 16u);
    // 1000 sectors are 15 blocks of 64 and a last one of 40 at position 960.
    for (size_t i = 0; i < asked.size(); ++i)
        EXPECT_EQ(asked[i], std::make_pair(uint64_t(i * 64), i == 15 ? 40u : 64u)) << i;
    // The boot sector of the moved region, with the sectors of its block.
    ASSERT_EQ(adjusted.size(), 1u);
    EXPECT_EQ(adjusted[0], std::make_pair(700u, uint16_t(192 - 150)));
    const std::vector<std::vector<uint32_t>> target = OdSectors(b);
    ASSERT_EQ(target.size(), 2000u);
    for (uint32_t t = 0; t < 100; ++t)
        ASSERT_TRUE(SectorHolds(target[t], t)) << t;
    for (uint32_t t = 100; t < 700; ++t)
        ASSERT_TRUE(SectorHolds(target[t], 0)) << t;
    EXPECT_EQ(target[700][0], 0xB007B007u);
    // The region moved from 150 to 700, so a target sector holds its own number less 550; 701
    // holds 151. Sector 700 is left out because the hook marked it.
    for (uint32_t t = 701; t < 1000; ++t)
        ASSERT_TRUE(SectorHolds(target[t], t - 550)) << t;
    for (uint32_t t = 1000; t < 2000; ++t)
        ASSERT_TRUE(SectorHolds(target[t], 0)) << t;
}

TEST_F(CopyLoopTest, APieceOutsideItsBlockStopsTheCopy)
{
    const std::string a = Disk("a.img", LbaDisk(256));
    const std::string b = MakeImage("b.img", 256);
    OpenDisks({a, b});
    CopyPassSetup setup = Pass(kPassCopy, 0, 256);
    setup.blockSectors = 64;
    // The third block, at 128, gets a piece of 65 sectors although it has 64. The two blocks
    // before it are already on the target, while nothing of the third may be written, as the
    // sector behind its end was never read for it.
    setup.hooks.splitBlock = [](uint64_t position, uint32_t sectors, std::vector<BlockPiece>& pieces) {
        pieces.push_back({0, position == 128 ? sectors + 1 : sectors, position, false});
    };
    CopyPassOutcome outcome;
    EXPECT_EQ(RunCopyPass(setup, outcome), kResultUserBreak);
    g_targetDisk.reset();
    const std::vector<std::vector<uint32_t>> target = OdSectors(b);
    ASSERT_EQ(target.size(), 256u);
    for (uint32_t t = 0; t < 128; ++t)
        ASSERT_TRUE(SectorHolds(target[t], t)) << t;
    for (uint32_t t = 128; t < 256; ++t)
        ASSERT_TRUE(SectorHolds(target[t], 0)) << t;
}

TEST_F(CopyLoopTest, ExpansionWithoutAPlannedLayoutWritesNothing)
{
    const std::string a = Disk("a.img", LbaDisk(500));
    const std::string b = MakeImage("b.img", 500);
    OpenDisks({a, b});
    CopyPassSetup setup = Pass(kPassCopy, 0, 500);
    // Expansion is asked for, but no findPlannedPartition hook is set, so the pass has no way to
    // tell where sectors belong. It must stop before its first write, which the byte-for-byte
    // check of the blank target proves.
    setup.expandMode = 1;
    CopyPassOutcome outcome;
    EXPECT_EQ(RunCopyPass(setup, outcome), kResultUserBreak);
    EXPECT_TRUE(disk_test::PrintedSomething("no partition layout is planned"));
    g_targetDisk.reset();
    EXPECT_EQ(ReadFileBytes(b), std::string(500 * 512, '\0'));
}

TEST_F(CopyLoopTest, WholeDiskOntoADiskClearsThePartitionAreaOfSectorZeroOnly)
{
    std::string bytes = LbaDisk(300);
    // Sector 0 of this disk would be all zeros, so clearing it could not be seen. The byte at
    // 0x1BE lies in the 64-byte partition table and has to vanish; the two at 0x1FE and 0x1FF are
    // the boot signature right behind the table and have to survive.
    bytes[0x1BE] = char(0x80);
    bytes[0x1FE] = char(0x55);
    bytes[0x1FF] = char(0xAA);
    const std::string a = Disk("a.img", bytes);
    const std::string b = MakeImage("b.img", 300);
    OpenDisks({a, b});
    CopyPassSetup setup = Pass(kPassCopy, 0, 300);
    setup.wholeDiskToDisk = true;
    CopyPassOutcome outcome;
    ASSERT_EQ(RunCopyPass(setup, outcome), 0u);
    g_targetDisk.reset();
    std::string want = bytes;
    std::memset(&want[0x1BE], 0, 64);
    EXPECT_EQ(ReadFileBytes(b), want);
}

TEST_F(CopyLoopTest, APreparedSectorReplacesTheFirstSectorOfThePartition)
{
    const std::string a = Disk("a.img", LbaDisk(600));
    const std::string b = MakeImage("b.img", 600);
    OpenDisks({a, b});
    // The range is 63 to 462. The checks at the end look at sectors 62 and 463 to show that
    // neither neighbour was touched.
    CopyPassSetup setup = Pass(kPassCopy, 63, 400);
    setup.partitionRange = true;
    // Returning true tells the loop to use the sector filled in here in place of the one read from
    // the source.
    setup.hooks.preparedSectorZero = [](uint8_t* sector) {
        std::memset(sector, 0x5A, 512);
        return true;
    };
    CopyPassOutcome outcome;
    ASSERT_EQ(RunCopyPass(setup, outcome), 0u);
    g_targetDisk.reset();
    const std::vector<std::vector<uint32_t>> target = OdSectors(b);
    ASSERT_EQ(target.size(), 600u);
    EXPECT_TRUE(SectorHolds(target[63], 0x5A5A5A5Au));
    for (uint32_t p = 64; p < 463; ++p)
        ASSERT_TRUE(SectorHolds(target[p], p)) << p;
    EXPECT_TRUE(SectorHolds(target[62], 0));
    EXPECT_TRUE(SectorHolds(target[463], 0));
}

TEST_F(CopyLoopTest, AShrinkRefusalStopsAndPutsSectorZeroBack)
{
    const std::string a = Disk("a.img", LbaDisk(600));
    const std::string b = MakeImage("b.img", 600);
    OpenDisks({a, b});
    CopyPassSetup setup = Pass(kPassCopy, 63, 400);
    setup.partitionRange = true;
    unsigned restored = 0;
    // A result other than 0 ends the pass and becomes its result. The refusal comes before the
    // block is written, so the target must still be blank.
    setup.hooks.adjustBootSector = [](uint8_t*, uint16_t, uint32_t, bool) { return kResultUserBreak; };
    // The pass has to undo a changed sector 0 when it stops, and do so once; hence a counter and
    // not a flag.
    setup.hooks.restoreSectorZero = [&restored]() { ++restored; };
    CopyPassOutcome outcome;
    EXPECT_EQ(RunCopyPass(setup, outcome), kResultUserBreak);
    EXPECT_EQ(restored, 1u);
    g_targetDisk.reset();
    EXPECT_EQ(ReadFileBytes(b), std::string(600 * 512, '\0'));
}

// ---- The progress box --------------------------------------------------------------

struct BoxCase
{
    uint8_t kind;
    uint8_t simulation;
    const char* title;
};

class CopyLoopBoxTest : public CopyLoopTest, public ::testing::WithParamInterface<BoxCase>
{
};

TEST_P(CopyLoopBoxTest, TheBoxShowsThePassTitleAndTheRange)
{
    const BoxCase& c = GetParam();
    const std::string a = Disk("a.img", LbaDisk(300));
    const std::string b = Disk("b.img", LbaDisk(300));
    OpenDisks({a, b});
    CScreenCell frame;
    frame.Set(0, 0, 0x1F, ' ');
    CScreenCell fill;
    fill.Set(0, 0, 0x1F, ' ');
    // The setup keeps a pointer to this local box, so it must live until RunCopyPass has returned.
    CFrameBox box(nullptr, 2, 8, 76, 21, frame, fill);
    CopyPassSetup setup = Pass(c.kind, 0, 300);
    setup.box = &box;
    g_simulation = c.simulation;
    CopyPassOutcome outcome;
    ASSERT_EQ(RunCopyPass(setup, outcome), 0u);
    g_simulation = 0;
    // ScreenHolds looks at the presented screen, so what the pass drew has to be presented first.
    platform::CConsole::Instance().Present();
    const platform::CConsoleScreen& screen = m_console.Backend()->Presented();
    EXPECT_TRUE(console_test::ScreenHolds(screen, c.title)) << c.title;
    EXPECT_TRUE(console_test::ScreenHolds(screen, "Info: 300 sectors will be handled"));
    // Checked in both directions: the warning must appear in a simulation and must be absent from
    // a real run.
    EXPECT_EQ(console_test::ScreenHolds(screen, "SIMULATION-MODE IS ACTIVE"), c.simulation != 0);
}

INSTANTIATE_TEST_SUITE_P(Titles, CopyLoopBoxTest,
                         ::testing::Values(BoxCase{kPassCopy, 0, "Copy 0x80 ->0x81"},
                                           BoxCase{kPassCompare, 1, "Comparing drives  0x80<->0x81"}));

// ---- Scrambling onto a backup disk and back --------------------------------------

TEST_F(CopyLoopTest, ABackupDiskHoldsScrambledDataThatRestoresToTheSource)
{
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string bytes(1000 * 512, '\0');
    for (char& c : bytes)
        c = char(random() & 0xFF);
    // Sectors 100 to 149 are zero so that the test can tell scrambling from a shortcut that writes
    // empty sectors as they are.
    std::memset(&bytes[100 * 512], 0, 50 * 512);
    const std::string a = Disk("a.img", bytes);
    // Four sectors more than the source, because the backup is written with target offset 4 and
    // ends at sector 1003.
    const std::string b = MakeImage("b.img", 1004);
    const std::string c = MakeImage("c.img", 1000);
    OpenDisks({a, b, c});

    CopyPassSetup backup = Pass(kPassCopy, 0, 1000, kDiskA, {kDiskB});
    backup.targetOffset = 4;
    backup.scrambleMode = kScrambleScramble;
    CopyPassOutcome outcome;
    ASSERT_EQ(RunCopyPass(backup, outcome), 0u);

    CopyPassSetup restore = Pass(kPassCopy, 0, 1000, kDiskB, {kDiskC});
    // The restore has to mirror the backup: the 4 moves from the target offset to the source
    // offset, and the scramble mode is reversed.
    restore.sourceOffset = 4;
    restore.scrambleMode = kScrambleDescramble;
    ASSERT_EQ(RunCopyPass(restore, outcome), 0u);
    g_sourceDisk.reset();
    g_targetDisk.reset();

    EXPECT_TRUE(SameBytes(a, c, 1000 * 512)) << "the restore must give the source back";
    // The backup disk does not hold the data in the clear, not even zeros.
    const std::string onBackup = ReadFileBytes(b).substr(4 * 512, 1000 * 512);
    EXPECT_NE(onBackup.substr(100 * 512, 50 * 512), std::string(50 * 512, '\0'));
    EXPECT_NE(onBackup, bytes);

    // A compare of the backup disk descrambles what it reads and finds it equal.
    CopyPassSetup compare = Pass(kPassCompare, 0, 1000, kDiskB, {kDiskA});
    compare.sourceOffset = 4;
    compare.scrambleMode = kScrambleDescramble;
    // The disk objects were released before the files were checked, so the compare needs new ones.
    OpenDisks({a, b, c});
    ASSERT_EQ(RunCopyPass(compare, outcome), 0u);
    EXPECT_EQ(outcome.differences, 0u);
}

// ---- Compare -----------------------------------------------------------------------

struct CompareCase
{
    const char* what;
    bool fileRecord;              // target and source sector 300 begin with "FILE"
    // Each listed byte has one bit flipped with 0x40. Two entries in one sector make two differing
    // bytes but still one difference.
    std::vector<std::pair<uint32_t, uint32_t>> changes;   // (sector, byte) flipped on the target
    uint32_t result;
    uint32_t differences;
    std::string boxPart;          // in the box text of the first difference
};

void PrintTo(const CompareCase& c, std::ostream* out)
{
    *out << c.what;
}

class CopyLoopCompareTest : public CopyLoopTest, public ::testing::WithParamInterface<CompareCase>
{
};

// Run without a person, so a difference opens the box and its default answer stops the pass. This
// is why no case counts more than one difference.
TEST_P(CopyLoopCompareTest, DifferencesAreFoundAndReported)
{
    const CompareCase& c = GetParam();
    SCOPED_TRACE(c.what);
    std::string bytes = LbaDisk(1000);
    if (c.fileRecord)
        std::memcpy(&bytes[300 * 512], "FILE", 4);
    std::string changed = bytes;
    for (const auto& change : c.changes)
        changed[size_t(change.first) * 512 + change.second] ^= char(0x40);
    const std::string a = Disk("a.img", bytes);
    const std::string b = Disk("b.img", changed);
    OpenDisks({a, b});
    CopyPassOutcome outcome;
    EXPECT_EQ(RunCopyPass(Pass(kPassCompare, 0, 1000), outcome), c.result);
    EXPECT_EQ(outcome.differences, c.differences);
    // The cases that find no difference have no box to look for.
    if (!c.boxPart.empty()) {
        EXPECT_NE(LastMessageBoxTitle().find("CompareError"), std::string::npos);
        EXPECT_NE(LastMessageBoxText().find(c.boxPart), std::string::npos) << LastMessageBoxText();
        EXPECT_NE(LastMessageBoxText().find("partition was not locked"), std::string::npos);
    }
}

// The file record cases depend on the dword at 0x28 to 0x2B of a sector that begins with FILE.
// Sectors 300 and 301 share the block from 224 to 335, so the last but one case shows that the
// compare goes on behind a tolerated difference and reports 301 + 256 instead of 300 + 41.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyLoopCompareTest,
    ::testing::Values(
        CompareCase{"identical", false, {}, 0, 0, ""},
        // Nobody to answer: the box's first button (Yes) stops the compare.
        CompareCase{"one flipped byte", false, {{500, 77}}, kResultCompareDiffers, 1,
                    "sector offset:500 +77 byte!\n Stop scan? \n(1 bytes are different ) \n"},
        CompareCase{"file record sequence number", true, {{300, 0x28}}, 0, 0, ""},
        CompareCase{"file record and a second difference in the block", true, {{300, 0x29}, {301, 0x100}},
                    kResultCompareDiffers, 1, "sector offset:301 +256 byte!"},
        CompareCase{"two bytes in one sector", false, {{700, 4}, {700, 9}}, kResultCompareDiffers, 1,
                    "(2 bytes are different )"}));

TEST_F(CopyLoopTest, CompareBlocksPassesOverTheFileRecordDwordAlone)
{
    std::vector<uint8_t> source(1024, 0x11);
    // The second of the two sectors becomes a file record; the first stays an ordinary sector for
    // the last check.
    std::memcpy(source.data() + 512, "FILE", 4);
    std::vector<uint8_t> target = source;
    target[512 + 0x28] ^= 1;
    EXPECT_FALSE(CompareCopyBlocks(source.data(), target.data(), 1024).found);
    // Two bits change in one byte, so one differing byte is counted. The tolerated change at 0x28
    // is still there and must affect neither the offset nor the count.
    target[512 + 0x2C] ^= 3;
    const BlockDifference difference = CompareCopyBlocks(source.data(), target.data(), 1024);
    ASSERT_TRUE(difference.found);
    EXPECT_EQ(difference.offset, 512u + 0x2C);
    EXPECT_EQ(difference.differingBytes, 1u);
    // The offset is the first differing byte itself.
    target[512 + 0x2C] = source[512 + 0x2C];
    // The last byte of its dword, so a result rounded down to the dword would be 0x2C and fail.
    target[512 + 0x2F] ^= 0x80;
    EXPECT_EQ(CompareCopyBlocks(source.data(), target.data(), 1024).offset, 512u + 0x2F);
    // At 0x28 of a sector without "FILE" it is a difference.
    target = source;
    target[0x28] ^= 1;
    ASSERT_TRUE(CompareCopyBlocks(source.data(), target.data(), 1024).found);
    EXPECT_EQ(CompareCopyBlocks(source.data(), target.data(), 1024).offset, 0x28u);
}

struct LogLevelCase
{
    uint32_t logLevel;
    uint32_t differences;
    uint32_t lastSector;
};

class CopyLoopLogLevelTest : public CopyLoopTest, public ::testing::WithParamInterface<LogLevelCase>
{
};

TEST_P(CopyLoopLogLevelTest, LaterDifferencesArePrintedAndTheLogLevelStopsAtTheSecond)
{
    const LogLevelCase& c = GetParam();
    WithPerson();
    const std::string bytes = LbaDisk(1000);
    std::string changed = bytes;
    // With blocks of 112 these sectors fall into three different blocks, so each is met in a
    // separate step of the compare.
    for (uint32_t sector : {200u, 500u, 900u})
        changed[size_t(sector) * 512 + 8] ^= char(0x01);
    const std::string a = Disk("a.img", bytes);
    const std::string b = Disk("b.img", changed);
    OpenDisks({a, b});
    // Set after OpenDisks, so the level applies to the pass and not to the opening of the disks.
    g_logLevel = c.logLevel;
    CopyPassOutcome outcome;
    // The person answers No to the box: the compare goes on.
    EXPECT_EQ(RunCopyPass(Pass(kPassCompare, 0, 1000), outcome), 0u);
    // The box belongs to the first difference; the later ones are printed to the log. The pass
    // result is 0 although differences were found, so a caller has to look at the outcome for
    // them.
    EXPECT_EQ(s_compareBoxes, 1u);
    EXPECT_EQ(outcome.differences, c.differences);
    EXPECT_EQ(outcome.lastDifferentSector, c.lastSector);
    EXPECT_TRUE(disk_test::PrintedSomething("Diff: Sec:500 Off:8 Diff#2"));
    EXPECT_EQ(disk_test::PrintedSomething("Diff: Sec:900 Off:8 Diff#3"), c.differences == 3);
}

// Level 0 runs on to the third difference, at sector 900. With 0x10 the pass ends after the
// second, so 500 is the last sector reported and the line for 900 must not appear.
INSTANTIATE_TEST_SUITE_P(Levels, CopyLoopLogLevelTest,
                         ::testing::Values(LogLevelCase{0, 3, 900}, LogLevelCase{0x10, 2, 500}));

// ---- The image pseudo-disk -------------------------------------------------------------

TEST_F(CopyLoopTest, ACopyIntoTheImageDiskComparesEqualAndRestoresTheDisk)
{
    std::mt19937 random(11);
    std::string bytes = LbaDisk(3000);
    // Three kinds of content go into the set: numbered sectors that pack well, random ones from
    // 1000 to 1399 that hardly pack at all, and a zero stretch from 2000 to 2499.
    for (size_t i = 1000 * 512; i < 1400 * 512; ++i)
        bytes[i] = char(random() & 0xFF);
    std::memset(&bytes[2000 * 512], 0, 500 * 512);
    const std::string a = Disk("a.img", bytes);
    const std::string b = MakeImage("b.img", 3000);
    OpenDisks({a, b});

    std::string name = m_folder + "loop.000";
    // The target disk is switched to the image drive first, and then it is given the image object,
    // which it owns from then on.
    ASSERT_NE(g_targetDisk->SelectDisk(kImageDrive), nullptr);
    auto image = std::make_unique<CImageDisk>();
    ASSERT_EQ(image->Open(name, true, 0), kImageSetOpen);
    image->File().SetSavedArea(0, 2999, 3000);
    g_targetDisk->SetImage(std::move(image));

    CopyPassSetup backup = Pass(kPassCopy, 0, 3000, kDiskA, {kImageDrive});
    backup.blockSectors = 64;
    backup.titleWord = "Create";
    CopyPassOutcome outcome;
    ASSERT_EQ(RunCopyPass(backup, outcome), 0u);
    EXPECT_LT(ReadFileBytes(name).size(), bytes.size()) << "the set holds the disk packed";

    // The compare reads the finished set back against the disk.
    CopyPassSetup compare = backup;
    // Otherwise the setup is that of the backup, and the target disk still holds the same image
    // object, so the set is read back through the object that wrote it.
    compare.passKind = kPassCompare;
    ASSERT_EQ(RunCopyPass(compare, outcome), 0u);
    EXPECT_EQ(outcome.differences, 0u);

    // Restore onto the blank disk.
    g_targetDisk.reset();
    g_sourceDisk.reset();
    // For the restore the image changes sides and becomes the source. New disk objects are made on
    // the unchanged drive table, and the set is opened again, this time for reading.
    AllocDriveObjects();
    ASSERT_NE(g_sourceDisk->SelectDisk(kImageDrive), nullptr);
    auto reader = std::make_unique<CImageDisk>();
    ASSERT_EQ(reader->Open(name, false, 0), kImageSetOpen);
    g_sourceDisk->SetImage(std::move(reader));
    CopyPassSetup restore = Pass(kPassCopy, 0, 3000, kImageDrive, {kDiskB});
    restore.blockSectors = 64;
    ASSERT_EQ(RunCopyPass(restore, outcome), 0u);
    g_targetDisk.reset();
    EXPECT_TRUE(SameBytes(a, b, 3000 * 512)) << "the restored disk must equal the source";
}

TEST_F(CopyLoopTest, AnImageThatCannotBeFinishedIsNeverASuccess)
{
    const std::string a = Disk("a.img", LbaDisk(200));
    OpenDisks({a});
    std::string name = m_folder + "part.000";
    ASSERT_NE(g_targetDisk->SelectDisk(kImageDrive), nullptr);
    auto image = std::make_unique<CImageDisk>();
    ASSERT_EQ(image->Open(name, true, 0), kImageSetOpen);
    g_targetDisk->SetImage(std::move(image));
    CopyPassSetup backup = Pass(kPassCopy, 0, 200, kDiskA, {kImageDrive});
    backup.blockSectors = 64;
    unsigned finishes = 0;
    // The sectors themselves are written without error, so the failure can come from the finishing
    // step alone. It must still turn the result of the pass into an incomplete image.
    backup.hooks.finishImageTarget = [&finishes]() {
        ++finishes;
        return kImageSetFinishFailed;
    };
    CopyPassOutcome outcome;
    EXPECT_EQ(RunCopyPass(backup, outcome), kResultImageIncomplete);
    EXPECT_EQ(finishes, 1u);
}

// An image pseudo-disk whose writes fail from a given sector on.
class CFailingImage : public IImageDisk
{
public:
    explicit CFailingImage(uint64_t failFrom) : m_failFrom(failFrom) {}
    int SectorIo(CHardDisk&, int mode, CCount64& sector, uint16_t count, uint8_t*, size_t, uint32_t) override
    {
        // Mode 1 is a write. A block fails as a whole when its end passes the limit: with 300, the
        // block 192 to 255 ends at 256 and goes in, while 256 to 319 ends at 320 and is refused
        // without being counted.
        if (mode == 1 && sector.Value() + count > m_failFrom)
            return 1;
        if (mode == 1)
            written += count;
        return 0;
    }
    uint8_t FlagBits() const override { return 0; }
    uint32_t written = 0;

private:
    uint64_t m_failFrom;
};

TEST_F(CopyLoopTest, AFailedImageWriteEndsThePassAsAnIncompleteImage)
{
    const std::string a = Disk("a.img", LbaDisk(640));
    OpenDisks({a});
    ASSERT_NE(g_targetDisk->SelectDisk(kImageDrive), nullptr);
    auto image = std::make_unique<CFailingImage>(300);
    // The plain pointer is taken before ownership moves to the target disk. It stays usable as
    // long as that disk keeps the image.
    CFailingImage* failing = image.get();
    g_targetDisk->SetImage(std::move(image));
    CopyPassSetup backup = Pass(kPassCopy, 0, 640, kDiskA, {kImageDrive});
    backup.blockSectors = 64;
    // Finishing reports success, so the incomplete result can come only from the failed write.
    backup.hooks.finishImageTarget = []() { return uint8_t(0); };
    CopyPassOutcome outcome;
    EXPECT_EQ(RunCopyPass(backup, outcome), kResultImageIncomplete);
    // Blocks 0 .. 255 went in; the block over sector 300 failed, and nothing
    // was tried after it.
    EXPECT_EQ(failing->written, 256u);
    // Four blocks that were written and the fifth whose write failed. The range has ten, so the
    // source must not be read on after the failure.
    EXPECT_EQ(s_reads[kDiskA].size(), 5u);
}

// An image pseudo-disk that takes everything and keeps what it was asked.
class CRecordingImage : public IImageDisk
{
public:
    explicit CRecordingImage(uint8_t flagBits) : m_flagBits(flagBits) {}
    int SectorIo(CHardDisk& disk, int mode, CCount64& sector, uint16_t count, uint8_t* buffer, size_t,
                 uint32_t) override
    {
        uint32_t first = 0;
        // Expects at least four bytes in the buffer, which a request of one sector meets. As
        // source sectors hold their own numbers, this dword identifies the data.
        std::memcpy(&first, buffer, 4);
        // The count of blocks left is taken during the call, since it belongs to this moment of
        // the run and can't be asked for afterwards.
        calls.push_back({mode, sector.Value(), count, first, disk.WriteBlocksLeft()});
        return 0;
    }
    uint8_t FlagBits() const override { return m_flagBits; }

    struct Call
    {
        int mode;
        uint64_t sector;
        uint16_t count;
        uint32_t firstDword;
        uint32_t writeBlocksLeft;
    };
    std::vector<Call> calls;

private:
    uint8_t m_flagBits;
};

struct EndMarkCase
{
    uint8_t flagBits;
    bool marked;
};

class CopyLoopEndMarkTest : public CopyLoopTest, public ::testing::WithParamInterface<EndMarkCase>
{
};

TEST_P(CopyLoopEndMarkTest, AnImageThroughTheSectorFileLinkGetsTheEndMark)
{
    const EndMarkCase& c = GetParam();
    const std::string a = Disk("a.img", LbaDisk(256));
    OpenDisks({a});
    ASSERT_NE(g_targetDisk->SelectDisk(kImageDrive), nullptr);
    auto image = std::make_unique<CRecordingImage>(c.flagBits);
    CRecordingImage* recording = image.get();
    g_targetDisk->SetImage(std::move(image));
    CopyPassSetup backup = Pass(kPassCopy, 0, 256, kDiskA, {kImageDrive});
    backup.blockSectors = 64;
    backup.hooks.finishImageTarget = []() { return uint8_t(0); };
    CopyPassOutcome outcome;
    ASSERT_EQ(RunCopyPass(backup, outcome), 0u);
    // 256 sectors in blocks of 64 are four writes; the end mark is a fifth.
    ASSERT_EQ(recording->calls.size(), c.marked ? 5u : 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(recording->calls[i].mode, 1);
        EXPECT_EQ(recording->calls[i].sector, i * 64);
        EXPECT_EQ(recording->calls[i].firstDword, uint32_t(i * 64));
    }
    if (c.marked) {
        const CRecordingImage::Call& mark = recording->calls.back();
        EXPECT_EQ(mark.mode, 1);
        // Both 32-bit halves are 0xFFFFFFFE, far outside the copied range, so the mark can't be
        // mistaken for a data block.
        EXPECT_EQ(mark.sector, 0xFFFFFFFEFFFFFFFEull);
        EXPECT_EQ(mark.count, 1u);
        EXPECT_EQ(mark.firstDword, 0x11111111u);
        EXPECT_EQ(mark.writeBlocksLeft, 1u) << "the mark goes as the last block of the run";
    }
}

// Among these values the mark follows bit 0x80; another set bit, as in 0x40, doesn't bring it.
INSTANTIATE_TEST_SUITE_P(Flags, CopyLoopEndMarkTest,
                         ::testing::Values(EndMarkCase{0x80, true}, EndMarkCase{0x40, false},
                                           EndMarkCase{0x00, false}));

TEST_F(CopyLoopTest, AfterAReadErrorTheDirtyScanJumpsOverBlocks)
{
    const std::string a = Disk("a.img", LbaDisk(1000));
    // The target starts with 0xEE and not with zeros, so a block written as empty can be told from
    // a block that was jumped over.
    const std::string b = Disk("b.img", std::string(1000 * 512, char(0xEE)));
    s_readFaults[kDiskA].push_back(150);
    OpenDisks({a, b});
    // The dirty scan on, in fill mode, with its first step.
    g_noZeroFill = 0;
    g_dirtyScanSkip = 1;
    g_dirtyScanStep = 2;
    CopyPassOutcome outcome;
    EXPECT_NE(RunCopyPass(Pass(kPassCopy, 0, 1000), outcome), 0u);
    // The step is 2 blocks of 112. Sector 150 lies in the block 112 to 223, so the jump leaves out
    // 224 to 447 and copying resumes at 448.
    EXPECT_EQ(outcome.skippedSectors, 2u * 112);
    // In fill mode the block counts as unreadable as a whole, although just one of its sectors
    // fails.
    EXPECT_EQ(outcome.unreadableSectors, 112u);
    g_targetDisk.reset();
    const std::vector<std::vector<uint32_t>> target = OdSectors(b);
    ASSERT_EQ(target.size(), 1000u);
    for (uint32_t s = 1; s < 1000; ++s) {
        uint32_t want = s;
        if (s >= 112 && s < 224)
            want = 0;            // the failing block, read as empty
        else if (s >= 224 && s < 448)
            want = 0xEEEEEEEEu;  // jumped over: left as it was
        ASSERT_TRUE(SectorHolds(target[s], want)) << s;
    }
}

// ---- Cluster scan --------------------------------------------------------------------

TEST_F(CopyLoopTest, TheClusterScanSkipsBlocksInsideFreeRunsOnly)
{
    const std::string a = Disk("a.img", LbaDisk(1000));
    const std::string b = MakeImage("b.img", 1000);
    OpenDisks({a, b});
    CopyPassSetup setup = Pass(kPassCopy, 0, 1000);
    setup.clusterScan = true;
    unsigned lookups = 0;
    setup.hooks.findScanVolume = [&lookups](uint32_t sector, ScanVolume& volume) {
        ++lookups;
        // Behind the volume, from sector 900 on, there is no free-space information, so those
        // blocks have to be read.
        if (sector >= 900)
            return false;
        volume.firstSector = 100;
        volume.sectors = 800;
        // The list and the position live in shared pointers because nextFreeRun is called after
        // this hook has returned. Copies of the callback share one position, so no run is handed
        // out twice.
        auto runs = std::make_shared<std::vector<std::pair<uint64_t, uint64_t>>>(
            std::vector<std::pair<uint64_t, uint64_t>>{{200, 224}, {600, 300}});
        auto next = std::make_shared<size_t>(0);
        volume.nextFreeRun = [runs, next](uint64_t& start, uint64_t& length) {
            if (*next >= runs->size())
                return false;
            // Runs are given as start and length on the disk, in rising order: 200 and 224 mean
            // the sectors 200 to 423.
            start = (*runs)[*next].first;
            length = (*runs)[*next].second;
            ++*next;
            return true;
        };
        return true;
    };
    CopyPassOutcome outcome;
    ASSERT_EQ(RunCopyPass(setup, outcome), 0u);
    // Blocks of 112: [224, 336) lies in the free run [200, 424), [672, 784)
    // and [784, 896) in [600, 900); every other block touches used space.
    EXPECT_EQ(outcome.skippedSectors, 3u * 112);
    // 1000 sectors make nine blocks, and the three that are skipped must not be read either.
    EXPECT_EQ(s_reads[kDiskA].size(), 9u - 3u);
    g_targetDisk.reset();
    const std::vector<std::vector<uint32_t>> target = OdSectors(b);
    ASSERT_EQ(target.size(), 1000u);
    for (uint32_t s = 1; s < 1000; ++s) {
        const bool skipped = (s >= 224 && s < 336) || (s >= 672 && s < 896);
        ASSERT_TRUE(SectorHolds(target[s], skipped ? 0 : s)) << s;
    }
}

TEST_F(CopyLoopTest, WithoutAVolumeLookupTheClusterScanReadsEveryBlock)
{
    const std::string a = Disk("a.img", LbaDisk(1000));
    const std::string b = MakeImage("b.img", 1000);
    OpenDisks({a, b});
    CopyPassSetup setup = Pass(kPassCopy, 0, 1000);
    // The scan is switched on, but no findScanVolume hook tells what is free. In doubt a block is
    // copied, so nothing may be skipped.
    setup.clusterScan = true;
    CopyPassOutcome outcome;
    ASSERT_EQ(RunCopyPass(setup, outcome), 0u);
    EXPECT_EQ(outcome.skippedSectors, 0u);
    g_targetDisk.reset();
    EXPECT_TRUE(SameBytes(a, b, 1000 * 512));
}

// ---- Several targets -------------------------------------------------------------------

TEST_F(CopyLoopTest, SeveralTargetsAllGetTheCopyAndEachIsCompared)
{
    const std::string a = Disk("a.img", LbaDisk(800));
    const std::string b = MakeImage("b.img", 800);
    const std::string c = MakeImage("c.img", 800);
    OpenDisks({a, b, c});
    CopyPassOutcome outcome;
    ASSERT_EQ(RunCopyPass(Pass(kPassCopy, 0, 800, kDiskA, {kDiskB, kDiskC}), outcome), 0u);
    // Both are released here before the two target files are compared from outside.
    g_targetDisk.reset();
    g_targetHandles.Clear();
    EXPECT_TRUE(SameBytes(a, b, 800 * 512));
    EXPECT_TRUE(SameBytes(a, c, 800 * 512));

    std::string changed = ReadFileBytes(c);
    // The change is made on the second target only, so a compare that stopped looking after the
    // first would report equal disks.
    changed[600 * 512 + 3] ^= char(0x10);
    WriteFileBytes(c, changed);
    OpenDisks({a, b, c});
    EXPECT_EQ(RunCopyPass(Pass(kPassCompare, 0, 800, kDiskA, {kDiskB, kDiskC}), outcome), kResultCompareDiffers);
    EXPECT_EQ(outcome.differences, 1u);
    EXPECT_EQ(outcome.lastDifferentSector, 600u);
}

// ---- Faults -------------------------------------------------------------------------------

struct FaultCase
{
    const char* what;
    uint8_t drive;
    uint64_t sector;
    bool write;
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.what;
}

class CopyLoopFaultTest : public CopyLoopTest, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(CopyLoopFaultTest, AFaultEndsTheCopyWithAFailureButTheRestIsCopied)
{
    const FaultCase& c = GetParam();
    SCOPED_TRACE(c.what);
    (c.write ? s_writeFaults : s_readFaults)[c.drive].push_back(c.sector);
    const std::string a = Disk("a.img", LbaDisk(1000));
    const std::string b = MakeImage("b.img", 1000);
    OpenDisks({a, b});
    CopyPassOutcome outcome;
    EXPECT_NE(RunCopyPass(Pass(kPassCopy, 0, 1000), outcome), 0u);
    EXPECT_NE(outcome.resultCode, 0u);
    // In this mode the count is of single sectors: one for the failing sector 250, not the 112 of
    // its block. A write error is counted separately and leaves this at 0.
    EXPECT_EQ(outcome.unreadableSectors, c.write ? 0u : 1u);
    EXPECT_EQ(outcome.failedWrites, c.write ? 1u : 0u);
    EXPECT_TRUE(disk_test::PrintedSomething("the copy is not complete"));
    g_targetDisk.reset();
    const std::vector<std::vector<uint32_t>> target = OdSectors(b);
    ASSERT_EQ(target.size(), 1000u);
    // The blocks after the fault were copied.
    for (uint32_t s = 450; s < 1000; ++s)
        ASSERT_TRUE(SectorHolds(target[s], s)) << s;
    // The marker differs from both a blank sector and the expected number 250, so a reader of the
    // copy can see that data was lost here.
    if (!c.write) {
        EXPECT_TRUE(SectorHolds(target[c.sector], 0x01010101u)) << "an unreadable sector is marked";
    }
}

// Both failing sectors lie in the block from 224 to 335, so the check from 450 on covers blocks
// that were handled afterwards.
INSTANTIATE_TEST_SUITE_P(Faults, CopyLoopFaultTest,
                         ::testing::Values(FaultCase{"read", kDiskA, 250, false},
                                           FaultCase{"write", kDiskB, 300, true}));

// ---- The abort key ------------------------------------------------------------------------

struct AbortCase
{
    const char* what;
    uint8_t kind;
    bool partitionAnalysis;
    uint32_t result;
};

void PrintTo(const AbortCase& c, std::ostream* out)
{
    *out << c.what;
}

class CopyLoopAbortTest : public CopyLoopTest, public ::testing::WithParamInterface<AbortCase>
{
};

TEST_P(CopyLoopAbortTest, TheAbortKeyStopsThePass)
{
    const AbortCase& c = GetParam();
    SCOPED_TRACE(c.what);
    const std::string a = Disk("a.img", LbaDisk(40 * 112));
    const std::string b = c.kind == kPassCompare ? Disk("b.img", LbaDisk(40 * 112)) : MakeImage("b.img", 40 * 112);
    OpenDisks({a, b});
    CopyPassSetup setup = Pass(c.kind, 0, 40 * 112);
    setup.partitionAnalysis = c.partitionAnalysis;
    // The key is already waiting when the pass starts, yet the pass notices it only when it polls,
    // which fixes the number of blocks copied before the stop.
    g_consoleInput.PostAbortKey();
    CopyPassOutcome outcome;
    // An aborted compare gives 0, the same as a compare that found the disks equal. The aborted
    // flag in the outcome is what tells them apart.
    EXPECT_EQ(RunCopyPass(setup, outcome), c.result);
    EXPECT_TRUE(outcome.aborted);
    // The progress is first polled with 32 blocks left: 8 blocks were handled.
    EXPECT_EQ(s_reads[kDiskA].size(), 8u);
    if (c.kind == kPassCopy) {
        g_targetDisk.reset();
        const std::vector<std::vector<uint32_t>> target = OdSectors(b);
        ASSERT_EQ(target.size(), 40u * 112);
        // Eight blocks of 112 end with sector 895, which must be there; 896 is the first that must
        // not be.
        EXPECT_TRUE(SectorHolds(target[8 * 112 - 1], 8 * 112 - 1));
        EXPECT_TRUE(SectorHolds(target[8 * 112], 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, CopyLoopAbortTest,
                         ::testing::Values(AbortCase{"copy", kPassCopy, true, kResultUserBreak},
                                           AbortCase{"compare", kPassCompare, true, 0},
                                           AbortCase{"forensic copy", kPassCopy, false, kResultUserBreak},
                                           AbortCase{"forensic compare", kPassCompare, false, 0}));

// ---- The forensic start sector ----------------------------------------------------------------

struct StartCase
{
    uint32_t offered;
    uint32_t taken;
};

class CopyLoopStartTest : public CopyLoopTest, public ::testing::WithParamInterface<StartCase>
{
};

TEST_P(CopyLoopStartTest, WithoutQuestionsTheOfferedStartIsTakenOnlyInsideTheRange)
{
    const StartCase& c = GetParam();
    const std::string a = Disk("a.img", LbaDisk(1000));
    const std::string b = MakeImage("b.img", 1000);
    OpenDisks({a, b});
    CopyPassSetup setup = Pass(kPassCopy, 0, 1000);
    // Switches to the forensic way of working, in which the offered start sector is considered.
    setup.partitionAnalysis = false;
    setup.forensicStart = c.offered;
    CopyPassOutcome outcome;
    ASSERT_EQ(RunCopyPass(setup, outcome), 0u);
    EXPECT_EQ(outcome.startSector, c.taken);
    g_targetDisk.reset();
    const std::vector<std::vector<uint32_t>> target = OdSectors(b);
    ASSERT_EQ(target.size(), 1000u);
    // Sectors before the start stay blank. Sector 0 is left out because it holds 0 whether it was
    // copied or not.
    for (uint32_t s = 1; s < 1000; ++s)
        ASSERT_TRUE(SectorHolds(target[s], s < c.taken ? 0 : s)) << s;
}

// The range has 1000 sectors, so 999 is the last valid start and copies a single sector. 1000 is
// already outside and falls back to 0, as does a value near the 32-bit limit, which must not slip
// through by wrapping.
INSTANTIATE_TEST_SUITE_P(Starts, CopyLoopStartTest,
                         ::testing::Values(StartCase{0, 0}, StartCase{200, 200}, StartCase{999, 999},
                                           StartCase{1000, 0}, StartCase{0xFFFFFFF0u, 0}));

TEST_F(CopyLoopTest, ATypedStartAtOrPastTheRangeEndIsAskedAgain)
{
    WithPerson();
    // 1000 equals the range length and is one past the last valid start, so the prompt has to come
    // again. The second answer also shows that hex input is understood: 0x20 is sector 32.
    s_startAnswers = {"1000", "0x20"};
    const std::string a = Disk("a.img", LbaDisk(1000));
    const std::string b = MakeImage("b.img", 1000);
    OpenDisks({a, b});
    CopyPassSetup setup = Pass(kPassCopy, 0, 1000);
    setup.partitionAnalysis = false;
    CopyPassOutcome outcome;
    ASSERT_EQ(RunCopyPass(setup, outcome), 0u);
    EXPECT_EQ(s_startPrompts, 2u);
    EXPECT_EQ(outcome.startSector, 0x20u);
    g_targetDisk.reset();
    const std::vector<std::vector<uint32_t>> target = OdSectors(b);
    ASSERT_EQ(target.size(), 1000u);
    // Sector 31 lies just before the start and must still be blank.
    EXPECT_TRUE(SectorHolds(target[0x1F], 0));
    for (uint32_t s = 0x20; s < 1000; ++s)
        ASSERT_TRUE(SectorHolds(target[s], s)) << s;
}

}  // namespace
