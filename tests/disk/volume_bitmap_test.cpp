// Volume bitmaps: the scanner on synthetic maps (runs, pieces, batches), the
// cluster-list files (and their refusal when short or unwritable), and the
// FAT and NTFS readers on volumes made and filled with mkfs.fat/mtools and
// mkntfs/ntfs-3g tools: every sector the map calls free is zeroed, and the
// file systems' own checkers and every file copied back out must still agree.
#include "engine/disk/volume_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/shell/messages.h"
#include "engine/shell/text_view.h"
#include "platform/file_io.h"
#include "tests/disk/disk_console_fixture.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/shell/console_test_fixture.h"

namespace {

using disk_test::CDiskImageTest;
using disk_test::Quoted;
using disk_test::ReadFileBytes;
using disk_test::RunCommand;
using disk_test::WriteFileBytes;

// A run covers the units from start up to, but not including, start + length. The tests use the
// same type for runs counted in sectors.
struct UnitRun
{
    uint64_t start = 0;
    uint64_t length = 0;
    bool operator==(const UnitRun& other) const { return start == other.start && length == other.length; }
};

// GoogleTest picks this operator up when a comparison of runs fails, so the report shows numbers
// instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const UnitRun& run)
{
    return out << "{" << run.start << ", " << run.length << "}";
}

// The free runs of a map, found by a plain walk over it.
std::vector<UnitRun> ReferenceFreeRuns(const std::vector<bool>& used)
{
    std::vector<UnitRun> runs;
    // The header has no step of its own: a used unit moves on by one, a free run jumps to its end.
    // For used, free, free, used, the inner loop takes end from 1 to 3, {1, 2} is stored and the
    // walk goes on at 3.
    for (uint64_t u = 0; u < used.size();) {
        if (used[u]) {
            ++u;
            continue;
        }
        uint64_t end = u;
        while (end < used.size() && !used[end])
            ++end;
        runs.push_back({u, end - u});
        u = end;
    }
    return runs;
}

// Unit i becomes bit i % 8 of byte i / 8, lowest bit first, and a set bit means used. Ten units
// need (10 + 7) / 8 = 2 bytes, with unit 9 in bit 1 of the second. The list file's contents behind
// its size field are compared with this.
std::vector<uint8_t> PackBits(const std::vector<bool>& used)
{
    std::vector<uint8_t> bytes((used.size() + 7) / 8, 0);
    for (size_t i = 0; i < used.size(); ++i)
        if (used[i])
            bytes[i / 8] = static_cast<uint8_t>(bytes[i / 8] | (1u << (i % 8)));
    return bytes;
}

// A map held in memory; reads fail while *failing is set.
class CSyntheticVolume : public CVolumeBitmapReader
{
public:
    // A sectors argument of 0 means the volume is exactly units times spc sectors long. Another
    // value lets the volume end inside its last unit.
    CSyntheticVolume(std::vector<bool> used, uint32_t spc, std::shared_ptr<bool> failing, uint64_t sectors = 0)
        : m_used(std::move(used)), m_failing(std::move(failing))
    {
        m_fileSystem = VolumeFileSystem::Ntfs;
        m_sectorsPerUnit = spc;
        // The size is taken from the member, because the parameter was already moved from in the
        // initializer list.
        m_units = m_used.size();
        m_volumeSectors = sectors != 0 ? sectors : m_units * spc;
    }

    // Reads one stretch of the map into packed bits, with the same bit order as PackBits. A start
    // that is not a multiple of 8 is refused, so the first unit asked for always lands in bit 0 of
    // the first byte. A range past the last unit is refused too.
    bool ReadUnits(uint64_t first, uint64_t count, uint8_t* bits) override
    {
        if ((m_failing && *m_failing) || first % 8 != 0 || first + count > m_units)
            return false;
        // Whole bytes are cleared first, so that the loop needs to set just the used units and the
        // spare bits of a last, partly filled byte stay 0.
        std::memset(bits, 0, static_cast<size_t>((count + 7) / 8));
        for (uint64_t i = 0; i < count; ++i)
            if (m_used[first + i])
                bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (1u << (i % 8)));
        return true;
    }

    // Counts straight from the map in memory and does not look at the failing flag, unlike
    // ReadUnits.
    bool CountUsedClusters(uint64_t& used, uint64_t& total) override
    {
        used = static_cast<uint64_t>(std::count(m_used.begin(), m_used.end(), true));
        total = m_units;
        return true;
    }

private:
    std::vector<bool> m_used;
    // Shared with the test, which can turn reads off after the scanner has taken ownership of the
    // volume. A null pointer means the volume does not fail on request.
    std::shared_ptr<bool> m_failing;
};

// With the default spc of 1, unit numbers and sector numbers are the same, which lets tests
// compare sector runs directly with ReferenceFreeRuns.
std::unique_ptr<CVolumeBitmapReader> Synthetic(const std::vector<bool>& used, uint32_t spc = 1,
                                               std::shared_ptr<bool> failing = nullptr)
{
    return std::make_unique<CSyntheticVolume>(used, spc, std::move(failing));
}

// Runs of random lengths (1 .. maxRun), alternating, the first one used.
std::vector<bool> RandomMap(uint64_t units, uint32_t maxRun, uint32_t seed)
{
    // Each test passes a fixed seed, so a failing map can be produced again by running the same
    // build.
    std::mt19937 random(seed);
    std::uniform_int_distribution<uint32_t> length(1, maxRun);
    std::vector<bool> used;
    bool state = true;
    while (used.size() < units) {
        const uint32_t n = length(random);
        // The last run is cut where the map reaches the wanted size. With maxRun 1 each run is a
        // single unit, giving a strict used, free, used, free pattern whatever the seed.
        for (uint32_t i = 0; i < n && used.size() < units; ++i)
            used.push_back(state);
        state = !state;
    }
    return used;
}

// Every free run through NextRun (start 0 begins the scan).
std::vector<UnitRun> ScanFreeRuns(CVolumeBitmapScanner& scanner)
{
    std::vector<UnitRun> runs;
    uint64_t start = 0;
    uint64_t length = 0;
    // NextRun returns true at the end of the scan and false while it hands out a run, the reverse
    // of NextFreeSectors. The same start variable is passed back each time, and its value tells
    // the scanner where to go on.
    while (!scanner.NextRun(start, length)) {
        runs.push_back({start, length});
        // The cap stops a scanner that does not reach its end from filling memory. The last run is
        // then still in start and length, and the end checks below report it.
        if (runs.size() > 10000000)
            break;
    }
    EXPECT_EQ(start, kScanEndStart);
    EXPECT_EQ(length, 0u);
    return runs;
}

// Every free run through NextFreeSectors.
std::vector<UnitRun> FreeSectorRuns(CVolumeBitmapScanner& scanner, uint64_t firstSector)
{
    std::vector<UnitRun> runs;
    uint64_t start = 0;
    uint64_t length = 0;
    // Here true means that a run was handed out. The starts already include firstSector, so the
    // results are positions in the whole image and not in the volume.
    while (scanner.NextFreeSectors(firstSector, start, length)) {
        runs.push_back({start, length});
        if (runs.size() > 10000000)
            break;
    }
    return runs;
}

// The console on a memory back end with the real catalogue, a fake clock
// whose sleeps are recorded, what is printed collected, and the list files
// in the test's folder.
class CVolumeBitmapTest : public CDiskImageTest
{
protected:
    void SetUp() override
    {
        // The base class is set up first, because the list folder below is taken from its
        // m_folder.
        CDiskImageTest::SetUp();
        console_test::ConsoleTestOptions options;
        // With the fake clock, waits are recorded instead of slept, so tests can check their
        // length through SleptMs without taking that time.
        options.fakeClock = true;
        options.interactive = false;
        options.folderPrefix = "zt_bitmaps_work";
        m_console.Open(options);
        console_test::CFakeClock::SetSleepObserver(&disk_test::RecordSleep);
        disk_test::s_printed.clear();
        disk_test::s_sleeps.clear();
        SetProtocolLogSink(&disk_test::CollectPrinted);
        // The list folder is a global that CreateClusterList reads. It is saved before being
        // pointed at the test's own folder, so TearDown can put it back for the tests that follow.
        m_savedFolder = g_clusterListFolder;
        g_clusterListFolder = m_folder;
    }
    void TearDown() override
    {
        // The sink is taken away first, so nothing printed while the console closes is collected
        // any more.
        SetProtocolLogSink(nullptr);
        g_clusterListFolder = m_savedFolder;
        m_console.Close();
        CDiskImageTest::TearDown();
    }

    bool ListExists(char letter)
    {
        struct stat info {};
        // lstat looks at the name itself, so a symbolic link left in place of the list counts as
        // existing even when its target is gone.
        return ::lstat(ClusterListPath(letter).c_str(), &info) == 0;
    }

    // The value of g_clusterListFolder from before the test, restored in TearDown.
    std::string m_savedFolder;
    console_test::CConsoleTestEnvironment m_console;
};

// ---- The scanner on synthetic maps --------------------------------------

TEST_F(CVolumeBitmapTest, HundredUnitsFirstTenUsed)
{
    std::vector<bool> used(100, false);
    std::fill(used.begin(), used.begin() + 10, true);
    CVolumeBitmapScanner scanner(Synthetic(used), 'D');
    scanner.Reset(1);

    // The whole map fits in one piece and needs two runs, so this one call completes it. The
    // checks that follow read the scanner's internal batch: a free run carries kFreeRunMark in its
    // start, a used run has a plain start.
    ASSERT_EQ(scanner.FetchBitmapPiece(0), kPieceComplete);
    EXPECT_EQ(scanner.m_totalUnits, 100u);
    ASSERT_EQ(scanner.m_runCount, 2u);
    EXPECT_EQ(scanner.m_runStarts[0], 0u);
    EXPECT_EQ(scanner.m_runLengths[0], 10u);
    EXPECT_EQ(scanner.m_runStarts[1], 10u | kFreeRunMark);
    EXPECT_EQ(scanner.m_runLengths[1], 90u);
    EXPECT_EQ(scanner.m_freeUnits, 90u);
    EXPECT_EQ(scanner.m_usedUnits, 10u);

    uint64_t start = 0;
    uint64_t length = 0;
    // NextRun skips the used run and takes the mark off again: the stored start is 10 with the
    // mark, the one handed out is plain 10.
    EXPECT_FALSE(scanner.NextRun(start, length));
    EXPECT_EQ(start, 10u);
    EXPECT_EQ(length, 90u);
    EXPECT_TRUE(scanner.NextRun(start, length));
    EXPECT_EQ(start, kScanEndStart);
    EXPECT_EQ(length, 0u);
}

TEST_F(CVolumeBitmapTest, ScaleZeroHandsOutNothing)
{
    // Reset is not called in this test. Even with an entirely free map, a scanner in that state
    // must end at once, because a free run handed out by mistake would leave sectors uncopied.
    CVolumeBitmapScanner scanner(Synthetic(std::vector<bool>(64, false)), 'D');
    uint64_t start = 0;
    // Starts at 7 so that the 0 checked below must have been written by the call.
    uint64_t length = 7;
    EXPECT_TRUE(scanner.NextBatchRun(start, length));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(scanner.FetchBitmapPiece(0), kPieceFailed);
    EXPECT_FALSE(scanner.NextFreeSectors(0, start, length));
}

TEST_F(CVolumeBitmapTest, BatchEndStartIsDividedByScale)
{
    std::vector<bool> used(64, true);
    CVolumeBitmapScanner scanner(Synthetic(used, 8), 'D');
    scanner.Reset(8);
    uint64_t start = 0;
    uint64_t length = 0;
    ASSERT_FALSE(scanner.NextBatchRun(start, length));  // the one used run
    // The length is given in units, not sectors: 64 units stay 64 although each one holds 8
    // sectors.
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(length, 64u);
    EXPECT_TRUE(scanner.NextBatchRun(start, length));
    // At the end of the batches start is kScanEndStart / 8, so a caller must go by the return
    // value or the zero length and not compare start with kScanEndStart. NextRun does give the
    // undivided value, as ScanFreeRuns checks with a scale of 4 in a later test.
    EXPECT_EQ(start, kScanEndStart / 8);
    EXPECT_EQ(length, 0u);
}

// Maps whose runs cross the 524,288-unit pieces, fill batches at piece ends,
// begin free, end free, or are one run alone.
TEST_F(CVolumeBitmapTest, RunsMatchAPlainWalkOfTheMap)
{
    struct Case
    {
        const char* name;
        std::vector<bool> used;
    };
    std::vector<Case> cases;
    // 1,300,001 units are two full pieces of 524,288 and a third of 251,425. The total is one more
    // than a multiple of 8, so the last byte of the map holds a single unit.
    cases.push_back({"short runs over three pieces", RandomMap(1300001, 40, 1)});
    // Runs of up to 300,000 units are often cut by a piece border and must be joined again. The 77
    // extra units make a short fourth piece.
    cases.push_back({"long runs over pieces", RandomMap(3 * kBitmapPieceUnits + 77, 300000, 2)});
    {
        // One free run from unit 1 to the last but one, 1,048,574 units long. A scanner that
        // closed its runs at piece borders would report two runs here.
        std::vector<bool> used(kBitmapPieceUnits * 2, false);
        used[0] = true;
        used[kBitmapPieceUnits * 2 - 1] = true;
        cases.push_back({"one free run over a piece border", used});
    }
    {
        // 19 runs end exactly at the first piece's end.
        std::vector<bool> used(kBitmapPieceUnits + 100, true);
        // The long used run in front, then 9 free and 9 used single units, make 19 runs, the
        // number that fills a batch. The last used unit goes on for 100 more units behind the
        // border, so the full batch ends just where its final run has to be joined with the next
        // piece.
        for (uint64_t u = kBitmapPieceUnits - 18; u < kBitmapPieceUnits; u += 2)
            used[u] = false;
        cases.push_back({"batch full at the piece border", used});
    }
    {
        // The first run is free and starts at 0, the same value that a caller passes to begin a
        // scan, so the two meanings must not be mixed up.
        std::vector<bool> used(1000, false);
        for (size_t u = 500; u < 1000; ++u)
            used[u] = true;
        cases.push_back({"free from unit 0", used});
    }
    // Without any free unit the expected list is empty. 9,999 is not a multiple of 8, so the spare
    // bits of the last byte must not come out as a free run.
    cases.push_back({"all used", std::vector<bool>(9999, true)});
    cases.push_back({"alternating", RandomMap(5000, 1, 3)});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVolumeBitmapScanner scanner(Synthetic(c.used), 'E');
        scanner.Reset(1);
        const std::vector<UnitRun> expected = ReferenceFreeRuns(c.used);
        // The fetch counter is checked right after this single full scan, before the second Reset.
        // The expected number is the size rounded up to whole pieces, 3 for 1,300,001 units.
        EXPECT_EQ(FreeSectorRuns(scanner, 0), expected);
        // Each piece is fetched once, however many batches it fills.
        EXPECT_EQ(scanner.m_piecesFetched, (c.used.size() + kBitmapPieceUnits - 1) / kBitmapPieceUnits);

        // The batches hand out every run, used and free, in order and without gaps.
        scanner.Reset(1);
        // The unit where the next run has to begin. It grows by each run's length, so a gap or an
        // overlap shows at the first wrong start.
        uint64_t next = 0;
        uint64_t start = 0;
        uint64_t length = 0;
        size_t freeRuns = 0;
        bool lastFree = false;
        bool first = true;
        while (!scanner.NextBatchRun(start, length)) {
            const bool isFree = (start & kFreeRunMark) != 0;
            ASSERT_EQ(start & ~kFreeRunMark, next);
            ASSERT_GT(length, 0u);
            // Neighbouring runs must differ in kind. Two of one kind in a row would mean that a
            // run was split at a piece or batch border and not joined again.
            ASSERT_TRUE(first || isFree != lastFree) << "two runs of one kind in a row at " << next;
            for (uint64_t u = next; u < next + length; ++u) {
                // The map stores used and the mark stores free, so equal values are the mismatch.
                // The test stops at the first one, since a wrong long run could otherwise report
                // hundreds of thousands of units.
                if (c.used[u] == isFree) {
                    ADD_FAILURE() << "unit " << u << " is in a run of the other kind";
                    return;
                }
            }
            next += length;
            freeRuns += isFree ? 1 : 0;
            lastFree = isFree;
            first = false;
        }
        // The runs must reach the last unit. Without this check a scan that ended early would
        // still pass the loop above.
        EXPECT_EQ(next, c.used.size());
        EXPECT_EQ(freeRuns, expected.size());
    }
}

TEST_F(CVolumeBitmapTest, FullBatchGoesOnWhereItStopped)
{
    // 40 runs of 3 units: the first batch holds 19, the 20th begins at 57.
    std::vector<bool> used;
    // Even runs are used and odd runs free, and run n starts at unit 3n. That makes all the
    // numbers below easy to derive.
    for (int run = 0; run < 40; ++run)
        for (int i = 0; i < 3; ++i)
            used.push_back(run % 2 == 0);
    CVolumeBitmapScanner scanner(Synthetic(used), 'D');
    scanner.Reset(1);
    ASSERT_EQ(scanner.FetchBitmapPiece(0), kPieceBatchFull);
    EXPECT_EQ(scanner.m_runCount, 19u);
    // 19 runs of 3 units end before unit 57. This is not a multiple of 8, and the reader refuses
    // such starts, so going on here takes more than a plain read at m_nextUnit.
    EXPECT_EQ(scanner.m_nextUnit, 57u);
    EXPECT_EQ(scanner.m_runStarts[18] & ~kFreeRunMark, 54u);

    ASSERT_EQ(scanner.FetchBitmapPiece(scanner.m_nextUnit), kPieceBatchFull);
    EXPECT_EQ(scanner.m_runStarts[0], 57u | kFreeRunMark);  // run 19 is free
    EXPECT_EQ(scanner.m_runLengths[0], 3u);
    // The second batch holds runs 19 to 37, so the next unit is 38 x 3 = 114. Two runs are left
    // for the last batch: run 38, used, at 114 and run 39, free, at 117.
    EXPECT_EQ(scanner.m_nextUnit, 114u);
    ASSERT_EQ(scanner.FetchBitmapPiece(scanner.m_nextUnit), kPieceComplete);
    EXPECT_EQ(scanner.m_runCount, 2u);
    EXPECT_EQ(scanner.m_runStarts[1], 117u | kFreeRunMark);
    EXPECT_EQ(scanner.m_runLengths[1], 3u);
}

TEST_F(CVolumeBitmapTest, NeverStoresBeyondTheSlots)
{
    CVolumeBitmapScanner scanner(Synthetic(std::vector<bool>(8, true)), 'D');
    scanner.Reset(1);
    scanner.m_batchCapacity = 40;  // a capacity the slots cannot hold
    // Fills the slots to the last one. Each of these additions must succeed, which shows that the
    // limit is not applied one slot too early.
    for (uint64_t i = 0; i < kBatchSlots; ++i)
        EXPECT_TRUE(scanner.AddRun(i * 10, 5)) << i;
    EXPECT_FALSE(scanner.Failed());
    // The first run beyond the slots is refused and marks the scanner as failed. The count and the
    // last slot checked next must be unchanged, so nothing was written behind the arrays.
    EXPECT_FALSE(scanner.AddMarkedRun(999, 1));
    EXPECT_TRUE(scanner.Failed());
    EXPECT_EQ(scanner.m_runCount, kBatchSlots);
    EXPECT_EQ(scanner.m_runStarts[kBatchSlots - 1], (kBatchSlots - 1) * 10);
    EXPECT_TRUE(disk_test::PrintedSomething("Fatal ERROR at clusterscan! Data Index Error!"));
    // The error message is followed by waits that add up to 3 seconds on the fake clock.
    EXPECT_EQ(disk_test::SleptMs(), 3000u);

    // A piece that would overrun fails, and the scan hands out no free run:
    // the volume is copied whole.
    CVolumeBitmapScanner overrun(Synthetic(RandomMap(200, 2, 4)), 'D');
    // Runs of one or two units over 200 units give at least 100 runs, far more than the slots
    // hold, so the overrun happens inside a normal fetch.
    overrun.Reset(1);
    overrun.m_batchCapacity = 40;
    EXPECT_EQ(overrun.FetchBitmapPiece(0), kPieceFailed);
    EXPECT_TRUE(overrun.Failed());
    uint64_t start = 0;
    uint64_t length = 0;
    // Once failed, both ways of walking the map end at once. Reporting no free run is the careful
    // answer, because sectors that are not called free get copied.
    EXPECT_TRUE(overrun.NextBatchRun(start, length));
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(overrun.NextFreeSectors(0, start, length));
}

TEST_F(CVolumeBitmapTest, FreeSectorsAreUnitsTimesSpcFromTheFirstSector)
{
    // Units of 8 sectors; the volume holds 8 x 20 - 3 sectors, so the last
    // free unit is cut to the volume's end.
    std::vector<bool> used(20, true);
    // Units 3 and 4 form one run from sector 24, 2 x 8 = 16 sectors long. Unit 19 starts at sector
    // 152 and would reach 160, but the volume ends at 157, which leaves 5. Both starts are then
    // moved by the first sector, 2048.
    used[3] = used[4] = false;
    used[19] = false;
    auto volume = std::make_unique<CSyntheticVolume>(used, 8, nullptr, 157);
    CVolumeBitmapScanner scanner(std::move(volume), 'D');
    scanner.Reset(8);
    const std::vector<UnitRun> runs = FreeSectorRuns(scanner, 2048);
    const std::vector<UnitRun> expected = {{2048 + 24, 16}, {2048 + 152, 5}};
    EXPECT_EQ(runs, expected);
}

// ---- Cluster-list files ----------------------------------------------------

TEST_F(CVolumeBitmapTest, ListFileHoldsTheSizeAndEveryPieceInOrder)
{
    // Two full pieces and a third of 4,321 units, which is 540 bytes and one unit more. The order
    // of the pieces, a short last piece and a partly filled last byte are all tested at once.
    const std::vector<bool> used = RandomMap(2 * kBitmapPieceUnits + 4321, 700, 5);
    CVolumeBitmapScanner scanner(Synthetic(used), 'F');
    ASSERT_EQ(CreateClusterList(scanner, 'F'), 0u);
    const std::string bytes = ReadFileBytes(m_folder + "ClusterlistDriveLetter_F.clu");
    ASSERT_EQ(bytes.size(), 8 + (used.size() + 7) / 8);
    uint64_t size = 0;
    // The file starts with an 8-byte size in little-endian order, counted in units and not in
    // bytes. The cast to uint8_t matters where char is signed: a byte above 0x7F would otherwise
    // set all the higher bits.
    for (int i = 7; i >= 0; --i)
        size = size << 8 | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
    EXPECT_EQ(size, used.size());
    const std::vector<uint8_t> packed = PackBits(used);
    EXPECT_TRUE(std::equal(packed.begin(), packed.end(), bytes.begin() + 8,
                           [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
}

TEST_F(CVolumeBitmapTest, LockedVolumeGivesTheSameRunsFromTheFile)
{
    const std::vector<bool> used = RandomMap(kBitmapPieceUnits + 999, 5000, 6);
    // The test keeps its own reference to the flag, because the volume itself disappears into the
    // scanner.
    auto failing = std::make_shared<bool>(false);
    CVolumeBitmapScanner scanner(Synthetic(used, 4, failing), 'G');
    // The list has to be written while the volume still answers. It is the copy that the later
    // scans fall back to.
    ASSERT_EQ(CreateClusterList(scanner, 'G'), 0u);
    scanner.Reset(4);
    const std::vector<UnitRun> fromVolume = ScanFreeRuns(scanner);
    EXPECT_EQ(fromVolume, ReferenceFreeRuns(used));
    EXPECT_EQ(scanner.m_source, kBitmapFromVolume);

    *failing = true;  // the volume can no longer answer
    // The failure is met in the middle of normal use, without a Reset. The scan still returns the
    // same runs and leaves the source at kBitmapVolumeFailed.
    EXPECT_EQ(ScanFreeRuns(scanner), fromVolume);
    EXPECT_EQ(scanner.m_source, kBitmapVolumeFailed);
    // Reset turns a failed volume into kBitmapFromFile, so the next scan begins with the file.
    scanner.Reset(4);
    EXPECT_EQ(scanner.m_source, kBitmapFromFile);
    EXPECT_EQ(ScanFreeRuns(scanner), fromVolume);

    // A scanner without a volume reads the file once its volume is known to
    // have failed; a missing volume alone is no reason to read a file.
    CVolumeBitmapScanner fileOnly(nullptr, 'G');
    fileOnly.Reset(4);
    // The list file exists at this point and would give runs. The empty result therefore shows
    // that it was not consulted.
    EXPECT_EQ(ScanFreeRuns(fileOnly), std::vector<UnitRun>());
    fileOnly.m_source = kBitmapVolumeFailed;
    EXPECT_EQ(ScanFreeRuns(fileOnly), fromVolume);
}

TEST_F(CVolumeBitmapTest, ShortOrDamagedListFilesAreRefused)
{
    // Used at both ends, one long free run in the middle: any free run
    // handed out from a damaged file would skip data.
    std::vector<bool> used(3 * kBitmapPieceUnits, false);
    // 100 used units at each end and 1,572,664 free ones between them. The free run is complete
    // only when the last piece has been read, so a file cut short there must not give a shorter
    // run instead.
    std::fill(used.begin(), used.begin() + 100, true);
    std::fill(used.end() - 100, used.end(), true);
    {
        // The writer lives in its own block and is gone before the file is damaged. Each case
        // below reads with new scanners.
        CVolumeBitmapScanner writer(Synthetic(used), 'H');
        ASSERT_EQ(CreateClusterList(writer, 'H'), 0u);
    }
    const std::string path = ClusterListPath('H');
    const std::string good = ReadFileBytes(path);
    // The map is a whole number of bytes, so this is the exact good length, with no spare bits.
    // The cut positions below count from it.
    ASSERT_EQ(good.size(), 8 + used.size() / 8);

    std::string otherSize = good;
    // Raises the lowest byte of the little-endian size, so the header claims 8 units more than the
    // volume has. The map behind it is unchanged.
    otherSize[0] = static_cast<char>(otherSize[0] + 8);
    struct Case
    {
        const char* name;
        std::string bytes;
    };
    // The cuts fall in the size field, right behind it, and within the first and the last piece.
    // The one with two whole pieces is the hardest, since the file looks good until its last read.
    // A single extra byte counts as damage too, so the length must match exactly.
    const std::vector<Case> cases = {
        {"empty", std::string()},
        {"size cut to 5 bytes", good.substr(0, 5)},
        {"size only", good.substr(0, 8)},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"cut inside the first piece", good.substr(0, 8 + 1000)},
        {"cut inside the last piece", good.substr(0, 8 + 2 * kBitmapPieceBytes + 10)},
        {"one byte too many", good + std::string(1, '\0')},
        {"size of another volume", otherSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(path, c.bytes);
        // The volume fails from its first read, so whatever runs come out can only be from the
        // file.
        auto failing = std::make_shared<bool>(true);
        CVolumeBitmapScanner scanner(Synthetic(used, 1, failing), 'H');
        scanner.Reset(1);
        EXPECT_EQ(FreeSectorRuns(scanner, 0), std::vector<UnitRun>());
        CVolumeBitmapScanner fileOnly(nullptr, 'H');
        // The source is set before Reset here, so this scanner starts from the file directly,
        // while the one above gets there through a failed read.
        fileOnly.m_source = kBitmapVolumeFailed;
        fileOnly.Reset(1);
        uint64_t start = 0;
        uint64_t length = 0;
        EXPECT_TRUE(fileOnly.NextRun(start, length));
        EXPECT_EQ(length, 0u);
    }

    EXPECT_TRUE(disk_test::PrintedSomething(disk_test::Formatted(kMsgClusterListDamaged, 'H')));

    // The good file again: the free run comes back, so the cases above were
    // refused for their damage alone.
    WriteFileBytes(path, good);
    auto failing = std::make_shared<bool>(true);
    CVolumeBitmapScanner scanner(Synthetic(used, 1, failing), 'H');
    scanner.Reset(1);
    EXPECT_EQ(FreeSectorRuns(scanner, 0), ReferenceFreeRuns(used));

    // A link in place of the file is not followed.
    ASSERT_EQ(::rename(path.c_str(), (m_folder + "elsewhere").c_str()), 0);
    // The link leads to the good file that was just accepted, so its contents cannot be the reason
    // for the refusal below.
    ASSERT_EQ(::symlink((m_folder + "elsewhere").c_str(), path.c_str()), 0);
    scanner.Reset(1);
    EXPECT_EQ(FreeSectorRuns(scanner, 0), std::vector<UnitRun>());
}

TEST_F(CVolumeBitmapTest, FailedAppendDeletesTheFile)
{
    const std::vector<bool> used = RandomMap(3 * kBitmapPieceUnits, 100, 7);
    // Files of this process may not grow beyond 70,000 bytes: the second piece fails.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. While it is ignored, a write beyond the limit fails
    // with an error, which is what CreateClusterList has to handle.
    void (*savedHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Just the soft limit is lowered, so the old value can be set again without special rights.
    // The size field and the first piece take 8 + 65,536 = 65,544 bytes and fit; the second piece
    // would reach 131,080.
    small.rlim_cur = 70000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    CVolumeBitmapScanner scanner(Synthetic(used), 'J');
    const uint32_t result = CreateClusterList(scanner, 'J');
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and signal handler are put back before any expectation runs, so a failing check cannot
    // leave them changed for other tests.
    std::signal(SIGXFSZ, savedHandler);
    EXPECT_NE(result, 0u);
    // The first piece had already been written. A file left with it would be a list that covers
    // just part of the volume.
    EXPECT_FALSE(ListExists('J'));
    EXPECT_TRUE(disk_test::PrintedSomething(disk_test::Formatted(kMsgClusterListNotWritten, 'J')));

    // And a scan that falls back to the file finds none: every sector is copied.
    auto failing = std::make_shared<bool>(true);
    CVolumeBitmapScanner reader(Synthetic(used, 1, failing), 'J');
    reader.Reset(1);
    EXPECT_EQ(FreeSectorRuns(reader, 0), std::vector<UnitRun>());
}

TEST_F(CVolumeBitmapTest, VolumeFailingMidwayLeavesNoFile)
{
    // Reads fail from the second piece on.
    class CFailsLater : public CSyntheticVolume
    {
    public:
        using CSyntheticVolume::CSyntheticVolume;
        bool ReadUnits(uint64_t first, uint64_t count, uint8_t* bits) override
        {
            // The first piece starts at unit 0 and is answered; any later start fails. The list is
            // thus begun before the error comes.
            return first == 0 && CSyntheticVolume::ReadUnits(first, count, bits);
        }
    };
    CVolumeBitmapScanner scanner(std::make_unique<CFailsLater>(RandomMap(2 * kBitmapPieceUnits, 9, 8), 1, nullptr),
                                 'K');
    EXPECT_NE(CreateClusterList(scanner, 'K'), 0u);
    EXPECT_FALSE(ListExists('K'));

    // A volume without a reader (another file system) leaves none either.
    CVolumeBitmapScanner none(nullptr, 'K');
    EXPECT_NE(CreateClusterList(none, 'K'), 0u);
    EXPECT_FALSE(ListExists('K'));
}

TEST_F(CVolumeBitmapTest, ListFileThatCannotBeCreated)
{
    CVolumeBitmapScanner scanner(Synthetic(std::vector<bool>(64, true)), 'L');
    g_clusterListFolder = m_folder + "missing/";
    // The missing folder is not created. The call returns 1 after printing the path and waiting 2
    // seconds on the fake clock.
    EXPECT_EQ(CreateClusterList(scanner, 'L'), 1u);
    EXPECT_TRUE(disk_test::PrintedSomething("Could not create Clusterlistfile at " + m_folder + "missing/"));
    EXPECT_EQ(disk_test::SleptMs(), 2000u);
    g_clusterListFolder = m_folder;
    // The folder is valid again, so this refusal is due to the letter.
    EXPECT_EQ(CreateClusterList(scanner, '?'), 1u);  // no drive letter
}

TEST_F(CVolumeBitmapTest, ListFileReplacesALinkWithoutWritingThroughIt)
{
    const std::string victim = m_folder + "victim";
    WriteFileBytes(victim, "keep me");
    // A link stands where the list is going to be written. Opening that name in the ordinary way
    // would overwrite the victim file.
    ASSERT_EQ(::symlink(victim.c_str(), ClusterListPath('M').c_str()), 0);
    CVolumeBitmapScanner scanner(Synthetic(std::vector<bool>(64, true)), 'M');
    ASSERT_EQ(CreateClusterList(scanner, 'M'), 0u);
    EXPECT_EQ(ReadFileBytes(victim), "keep me");
    struct stat info {};
    // lstat does not follow links, so a link still in place would show up as one here. The
    // expected 16 bytes are the 8-byte size and 64 units packed into 8 bytes.
    ASSERT_EQ(::lstat(ClusterListPath('M').c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_size, 16);
}

TEST_F(CVolumeBitmapTest, FirstListChoosesTheWorkFolderAndClearsOldLists)
{
    // An empty folder name is the state before the first list. CreateClusterList then picks the
    // folder itself and stores it in the global.
    g_clusterListFolder.clear();
    const std::string stale = g_programFolder + "ClusterlistDriveLetter_Q.clu";
    // A list for another letter, as an earlier run would leave it. It must go, because a scan of
    // that drive could otherwise take its free runs from an outdated map.
    WriteFileBytes(stale, "old");
    CVolumeBitmapScanner scanner(Synthetic(std::vector<bool>(64, true)), 'D');
    ASSERT_EQ(CreateClusterList(scanner, 'D'), 0u);
    EXPECT_EQ(g_clusterListFolder, g_programFolder);
    struct stat info {};
    // A non-zero result means that the name is gone.
    EXPECT_NE(::lstat(stale.c_str(), &info), 0);
    EXPECT_EQ(::lstat((g_programFolder + "ClusterlistDriveLetter_D.clu").c_str(), &info), 0);
}

TEST_F(CVolumeBitmapTest, DeleteClusterListsRemovesEveryLetter)
{
    CVolumeBitmapScanner scanner(Synthetic(std::vector<bool>(64, true)), 'A');
    // The letter passed to CreateClusterList names the file, so one scanner can write all three
    // lists although it was made for A. A and Z are the ends of the letter range.
    for (char letter : {'A', 'C', 'Z'})
        ASSERT_EQ(CreateClusterList(scanner, letter), 0u);
    // Has the same extension but not the name of a list, so the clean-up has to leave it alone.
    WriteFileBytes(m_folder + "other.clu", "x");
    DeleteClusterLists();
    for (char letter : {'A', 'C', 'Z'})
        EXPECT_FALSE(ListExists(letter)) << letter;
    EXPECT_EQ(ReadFileBytes(m_folder + "other.clu"), "x");
}

// ---- The readers on real file systems --------------------------------------

// Random bytes of a file made by the test.
std::string RandomText(size_t size, uint32_t seed)
{
    // The same size and seed give the same bytes, so each test file has its own contents that can
    // be made again.
    std::mt19937 random(seed);
    std::string text(size, '\0');
    for (char& c : text)
        c = static_cast<char>(random() & 0xFF);
    return text;
}

// Writes `bytes` at `offset` of a file, the rest left as it is.
void PatchFile(const std::string& path, size_t offset, const std::string& bytes)
{
    // Opened without O_TRUNC or O_CREAT: the bytes around the patch survive, and a wrong path
    // fails instead of making a new file. A failed ASSERT leaves this function but does not stop
    // the calling test.
    platform::CFileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.IsOpen()) << path;
    ASSERT_EQ(::pwrite(fd.Get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
}

// Works on image files and needs neither console nor list folder. The usual path is to make a
// volume with outside tools, open its reader, move that into a scanner, and then let the tools
// judge the result.
class CVolumeReaderTest : public CDiskImageTest
{
protected:
    // The reader of the volume at `firstSector` of `image`.
    std::unique_ptr<CVolumeBitmapReader> OpenReader(const std::string& image, uint64_t firstSector, uint64_t sectors)
    {
        // The sector reader is given the bare descriptor number, so m_fd has to stay open as long
        // as the volume reader is in use. Each call replaces m_fd, which means that just the
        // reader opened last can still be used.
        m_fd = platform::CFileDescriptor(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(m_fd.IsOpen()) << image;
        return OpenVolumeBitmapReader(MakeDescriptorSectorReader(m_fd.Get(), firstSector, sectors), sectors);
    }

    // Writes zeros over every free run; returns the sectors zeroed and counts
    // those that held something before.
    uint64_t ZeroFreeRuns(const std::string& image, const std::vector<UnitRun>& runs, uint64_t& nonZero)
    {
        platform::CFileDescriptor fd(::open(image.c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_TRUE(fd.IsOpen());
        uint64_t zeroed = 0;
        nonZero = 0;
        // Run starts are sectors of the whole image, so each one is turned into a byte offset by
        // multiplying by 512.
        std::vector<uint8_t> sector(512);
        const std::vector<uint8_t> zeros(512, 0);
        for (const UnitRun& run : runs) {
            for (uint64_t s = run.start; s < run.start + run.length; ++s) {
                EXPECT_EQ(platform::ReadFullyAt(fd.Get(), sector.data(), 512, s * 512), 512);
                // Counted before the sector is overwritten. If nothing but zeros had been there,
                // zeroing would prove nothing, so the callers check that this count is above 0.
                if (sector != zeros)
                    ++nonZero;
                EXPECT_EQ(::pwrite(fd.Get(), zeros.data(), 512, static_cast<off_t>(s * 512)), 512);
                ++zeroed;
            }
        }
        return zeroed;
    }

    // An image of `sectors` sectors full of non-zero bytes, so that free
    // space the file system never wrote is not already zero.
    std::string PatternImage(const std::string& name, uint64_t sectors)
    {
        const std::string path = m_folder + name;
        // Random bytes come from the system and differ with each run, so the tests may not depend
        // on particular values in free space.
        const CommandResult made =
            RunCommand("head -c " + std::to_string(sectors * 512) + " /dev/urandom > " + Quoted(path));
        EXPECT_EQ(made.exitCode, 0);
        return path;
    }

    using CommandResult = disk_test::CommandResult;
    platform::CFileDescriptor m_fd;
};

struct FatCase
{
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    int fatBits;
    uint32_t spc;
    // Sectors in front of the first FAT. The values are chosen so that the data area does not
    // begin on a multiple of spc.
    uint32_t reserved;
    uint64_t volumeSectors;
    uint64_t offset;  // the volume's first sector in the image
};

class CFatReaderTest : public CVolumeReaderTest, public ::testing::WithParamInterface<FatCase>
{
};

TEST_P(CFatReaderTest, FreeUnitsHoldNothingTheFileSystemNeeds)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    ZT_REQUIRE_TOOL("fsck.fat");
    ZT_REQUIRE_TOOL("mcopy");
    const FatCase c = GetParam();
    const std::string image = PatternImage("disk.img", c.offset + c.volumeSectors);
    // The -a option turns off the alignment mkfs.fat would otherwise apply, which could undo the
    // chosen reserved count. The offset is given in sectors but the volume size in 1,024-byte
    // blocks, hence the division by 2.
    const std::string mkfs = "PATH=$PATH:/sbin:/usr/sbin mkfs.fat -F " + std::to_string(c.fatBits) + " -s " +
                             std::to_string(c.spc) + " -R " + std::to_string(c.reserved) + " -a --offset " +
                             std::to_string(c.offset) + " " + Quoted(image) + " " +
                             std::to_string(c.volumeSectors / 2) + " >/dev/null 2>&1";
    ASSERT_EQ(RunCommand(mkfs).exitCode, 0) << mkfs;
    // mtools takes the volume's position behind @@ in bytes, unlike mkfs.fat.
    const std::string at = Quoted(image + "@@" + std::to_string(c.offset * 512));

    // The data area must not be a whole number of clusters from sector 0.
    const disk_test::Sector boot = disk_test::ReadImageSector(image, c.offset);
    const uint32_t fats = boot[0x10];
    // FAT12 and FAT16 keep the FAT's size in 16 bits at 0x16. On FAT32 this field is 0 and the
    // size stands at 0x24. Its lowest three bytes are enough for volumes as small as these.
    const uint32_t fatSize = (boot[0x16] | boot[0x17] << 8) != 0
                                 ? static_cast<uint32_t>(boot[0x16] | boot[0x17] << 8)
                                 : static_cast<uint32_t>(boot[0x24] | boot[0x25] << 8 | boot[0x26] << 16);
    // Root entries take 32 bytes each, rounded up to whole sectors: 512 entries make 32 sectors.
    // FAT32 has 0 here, and (0 + 511) / 512 gives 0.
    const uint32_t rootSectors = static_cast<uint32_t>((boot[0x11] | boot[0x12] << 8) * 32 + 511) / 512;
    const uint32_t dataStart = (boot[0x0E] | boot[0x0F] << 8) + fats * fatSize + rootSectors;
    // Units are counted from sector 0 of the volume, clusters from dataStart. When the two do not
    // line up, a cluster lies across two units, and a unit is free only if both clusters it
    // touches are. An aligned volume would not test this.
    ASSERT_NE(dataStart % c.spc, 0u) << "the fixture's data area is aligned";

    // Files of many sizes, a folder, a deleted file whose clusters stay free
    // and are partly taken by the last file.
    struct File
    {
        std::string name;
        size_t size;
    };
    const std::vector<File> files = {{"ONE.BIN", 1},         {"SECTOR.BIN", 513},      {"BIG.BIN", 300000},
                                     {"DIR/INNER.BIN", 7000}, {"DIR/LARGE.BIN", 90001},
                                     // Fills its last cluster, and free clusters follow it.
                                     {"LATE.BIN", size_t{c.spc} * 512 * 10}};
    ASSERT_EQ(RunCommand("mmd -i " + at + " ::DIR").exitCode, 0);
    // Numbers both the local file and its contents. The comparison at the end starts at 10 again
    // to find the same names.
    uint32_t seed = 10;
    WriteFileBytes(m_folder + "gone", RandomText(200000, 99));
    ASSERT_EQ(RunCommand("mcopy -i " + at + " " + Quoted(m_folder + "gone") + " ::GONE.BIN").exitCode, 0);
    for (const File& f : files) {
        // GONE.BIN is deleted after the other files were written, so its clusters form a hole in
        // front of them rather than joining the free space at the end.
        if (f.name == "LATE.BIN") {
            ASSERT_EQ(RunCommand("mdel -i " + at + " ::GONE.BIN").exitCode, 0);
        }
        const std::string local = m_folder + "in_" + std::to_string(seed);
        WriteFileBytes(local, RandomText(f.size, seed++));
        ASSERT_EQ(RunCommand("mcopy -i " + at + " " + Quoted(local) + " ::" + f.name).exitCode, 0) << f.name;
    }

    auto reader = OpenReader(image, c.offset, c.volumeSectors);
    ASSERT_NE(reader, nullptr);
    const VolumeFileSystem expected = c.fatBits == 12   ? VolumeFileSystem::Fat12
                                      : c.fatBits == 16 ? VolumeFileSystem::Fat16
                                                        : VolumeFileSystem::Fat32;
    EXPECT_EQ(reader->FileSystem(), expected);
    EXPECT_EQ(reader->SectorsPerUnit(), c.spc);

    // The used count agrees with the checker's "files, used/total clusters".
    const std::string volume = m_folder + "volume.img";
    // fsck.fat expects the volume at the start of its file, so the volume is copied out of the
    // image. This is repeated after the zeroing, since the copy does not follow changes in the
    // image.
    const std::string extract = "dd if=" + Quoted(image) + " of=" + Quoted(volume) +
                                " bs=512 skip=" + std::to_string(c.offset) +
                                " count=" + std::to_string(c.volumeSectors) + " status=none";
    ASSERT_EQ(RunCommand(extract).exitCode, 0);
    const CommandResult check = RunCommand("PATH=$PATH:/sbin:/usr/sbin fsck.fat -n -v " + Quoted(volume) + " 2>&1");
    ASSERT_EQ(check.exitCode, 0) << check.output;
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(check.output, counts, std::regex("files, ([0-9]+)/([0-9]+) clusters")))
        << check.output;
    uint64_t used = 0;
    uint64_t total = 0;
    // Has to be called before the reader is moved into the scanner below.
    ASSERT_TRUE(reader->CountUsedClusters(used, total));
    EXPECT_EQ(used, std::stoull(counts[1].str()));
    EXPECT_EQ(total, std::stoull(counts[2].str()));

    CVolumeBitmapScanner scanner(std::move(reader), 'D');
    scanner.Reset(c.spc);
    const std::vector<UnitRun> runs = FreeSectorRuns(scanner, c.offset);
    ASSERT_FALSE(scanner.Failed());
    ASSERT_FALSE(runs.empty());
    for (const UnitRun& run : runs) {
        // No run may reach into the boot sector, the FATs or the root folder, nor past the volume.
        // For the case with a partition this also shows that the offset was added.
        EXPECT_GE(run.start, c.offset + dataStart);
        EXPECT_LE(run.start + run.length, c.offset + c.volumeSectors);
    }

    uint64_t nonZero = 0;
    const uint64_t zeroed = ZeroFreeRuns(image, runs, nonZero);
    // Nearly all free space is found: at most two units per used cluster, the
    // system area and the tail are kept.
    const uint64_t keptAtMost = (dataStart / c.spc + 2 + 2 * used) * c.spc + c.spc;
    // A used cluster that lies across two units keeps both from being free, which gives the factor
    // 2. Without this bound a reader that called hardly anything free would pass. It is written as
    // a sum so that the unsigned values cannot wrap below 0.
    EXPECT_GE(zeroed + keptAtMost, c.volumeSectors);
    EXPECT_GT(nonZero, 0u);

    ASSERT_EQ(RunCommand(extract).exitCode, 0);
    const CommandResult after = RunCommand("PATH=$PATH:/sbin:/usr/sbin fsck.fat -n " + Quoted(volume) + " 2>&1");
    EXPECT_EQ(after.exitCode, 0) << after.output;
    // Now the files themselves are compared. fsck.fat checks the structure but would not notice a
    // zeroed data cluster.
    seed = 10;
    for (const File& f : files) {
        const std::string local = m_folder + "in_" + std::to_string(seed++);
        const std::string out = m_folder + "out";
        ::unlink(out.c_str());
        ASSERT_EQ(RunCommand("mcopy -n -i " + at + " ::" + f.name + " " + Quoted(out)).exitCode, 0) << f.name;
        EXPECT_EQ(RunCommand("cmp -s " + Quoted(local) + " " + Quoted(out)).exitCode, 0) << f.name;
    }
}

// The number of clusters decides the FAT type: FAT12 has fewer than 4,085, FAT16 fewer than
// 65,525. 16384 / 8 gives at most 2,048, 131072 / 4 at most 32,768, 204800 / 16 at most 12,800 and
// 327680 / 2 about 163,000. Changes to size or spc must stay within these ranges.
INSTANTIATE_TEST_SUITE_P(FatVolumes, CFatReaderTest,
                         ::testing::Values(FatCase{"fat12", 12, 8, 3, 16384, 0},
                                           FatCase{"fat16", 16, 4, 5, 131072, 0},
                                           FatCase{"fat16_partition", 16, 16, 1, 204800, 2048},
                                           FatCase{"fat32", 32, 2, 9, 327680, 0}),
                         [](const ::testing::TestParamInfo<FatCase>& caseInfo) { return caseInfo.param.name; });

TEST_F(CVolumeReaderTest, NtfsFreeClustersHoldNothingTheFileSystemNeeds)
{
    ZT_REQUIRE_TOOL("mkntfs");
    ZT_REQUIRE_TOOL("ntfscp");
    ZT_REQUIRE_TOOL("ntfscat");
    ZT_REQUIRE_TOOL("ntfsfix");
    ZT_REQUIRE_TOOL("ntfsinfo");
    ZT_REQUIRE_TOOL("ntfscluster");
    const uint64_t sectors = 131072;
    const std::string image = PatternImage("ntfs.img", sectors);
    // -F is needed because the target is a plain file. -Q skips the zeroing of the volume, so free
    // clusters keep their random bytes. Clusters of 4,096 bytes make the 8 sectors per unit
    // expected below.
    ASSERT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin mkntfs -F -Q -q -c 4096 " + Quoted(image) + " >/dev/null 2>&1")
                  .exitCode,
              0);
    // The sizes range from one byte, which NTFS can keep inside the file's MFT record, to files of
    // many clusters. 65,536 fills its last cluster exactly.
    const std::vector<size_t> sizes = {1, 700, 5000, 300000, 1234567, 65536};
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string local = m_folder + "in_" + std::to_string(i);
        WriteFileBytes(local, RandomText(sizes[i], static_cast<uint32_t>(100 + i)));
        ASSERT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin ntfscp -f " + Quoted(image) + " " + Quoted(local) +
                             " f" + std::to_string(i) + " >/dev/null 2>&1")
                      .exitCode,
                  0);
    }

    auto reader = OpenReader(image, 0, sectors);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->FileSystem(), VolumeFileSystem::Ntfs);
    EXPECT_EQ(reader->SectorsPerUnit(), 8u);

    const CommandResult info = RunCommand("ntfsinfo -m " + Quoted(image) + " 2>/dev/null");
    const CommandResult cluster = RunCommand("ntfscluster -i " + Quoted(image) + " 2>/dev/null");
    std::smatch total;
    std::smatch freeCount;
    ASSERT_TRUE(std::regex_search(info.output, total, std::regex("Volume Size in Clusters: ([0-9]+)"))) << info.output;
    ASSERT_TRUE(std::regex_search(cluster.output, freeCount, std::regex("clusters of free space\\s*: ([0-9]+)")))
        << cluster.output;
    uint64_t used = 0;
    uint64_t clusters = 0;
    ASSERT_TRUE(reader->CountUsedClusters(used, clusters));
    EXPECT_EQ(clusters, std::stoull(total[1].str()));
    // ntfscluster reports free clusters and the reader counts used ones, so one is taken from the
    // total.
    EXPECT_EQ(used, clusters - std::stoull(freeCount[1].str()));

    CVolumeBitmapScanner scanner(std::move(reader), 'N');
    scanner.Reset(8);
    const std::vector<UnitRun> runs = FreeSectorRuns(scanner, 0);
    ASSERT_FALSE(scanner.Failed());
    uint64_t nonZero = 0;
    const uint64_t zeroed = ZeroFreeRuns(image, runs, nonZero);
    // This is an exact match, unlike the bound in the FAT test, because NTFS counts its clusters
    // from sector 0 of the volume and units and clusters are the same thing.
    EXPECT_EQ(zeroed, (clusters - used) * 8);
    EXPECT_GT(nonZero, 0u);
    for (const UnitRun& run : runs)
        EXPECT_LE(run.start + run.length, sectors - 1);  // the backup boot sector stays

    // With -n nothing is written, so the volume is judged as the zeroing left it.
    const CommandResult fix = RunCommand("ntfsfix -n " + Quoted(image) + " 2>&1");
    EXPECT_EQ(fix.exitCode, 0) << fix.output;
    EXPECT_EQ(RunCommand("ntfsinfo -m " + Quoted(image) + " >/dev/null 2>&1").exitCode, 0);
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string out = m_folder + "out";
        ASSERT_EQ(RunCommand("ntfscat " + Quoted(image) + " f" + std::to_string(i) + " > " + Quoted(out) +
                             " 2>/dev/null")
                      .exitCode,
                  0);
        EXPECT_EQ(RunCommand("cmp -s " + Quoted(m_folder + "in_" + std::to_string(i)) + " " + Quoted(out)).exitCode,
                  0)
            << i;
    }
}

// With FAT mirroring off, the FAT the boot sector names is the live one.
TEST_F(CVolumeReaderTest, Fat32ReadsTheActiveFat)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    ZT_REQUIRE_TOOL("fsck.fat");
    ZT_REQUIRE_TOOL("mcopy");
    const uint64_t sectors = 204800;
    const std::string image = MakeImage("fat32.img", sectors);
    ASSERT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin mkfs.fat -F 32 -s 1 " + Quoted(image) + " >/dev/null 2>&1").exitCode,
              0);
    WriteFileBytes(m_folder + "file", RandomText(500000, 5));
    ASSERT_EQ(RunCommand("mcopy -i " + Quoted(image) + " " + Quoted(m_folder + "file") + " ::FILE.BIN").exitCode, 0);
    const CommandResult check = RunCommand("PATH=$PATH:/sbin:/usr/sbin fsck.fat -n -v " + Quoted(image) + " 2>&1");
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(check.output, counts, std::regex("files, ([0-9]+)/([0-9]+) clusters")))
        << check.output;
    // Taken before the FATs are changed, while both copies agree.
    const uint64_t fsckUsed = std::stoull(counts[1].str());
    // 500,000 bytes in clusters of 512 need 977. The high count makes sure that reading the
    // emptied FAT by mistake would give a clearly different result.
    ASSERT_GT(fsckUsed, 900u);

    // FAT 1 live (flags 0x81), FAT 0 emptied.
    const disk_test::Sector boot = disk_test::ReadImageSector(image, 0);
    const uint32_t reserved = static_cast<uint32_t>(boot[0x0E] | boot[0x0F] << 8);
    const uint32_t fatSize = static_cast<uint32_t>(boot[0x24] | boot[0x25] << 8 | boot[0x26] << 16);
    // Bit 7 of the flags turns mirroring off and the low bits name the active FAT, here 1. The
    // length is passed because the second byte is 0 and would otherwise end the string.
    PatchFile(image, 0x28, std::string("\x81\x00", 2));
    // FAT 0 begins right behind the reserved sectors, so this clears that copy and nothing else.
    PatchFile(image, static_cast<size_t>(reserved) * 512, std::string(static_cast<size_t>(fatSize) * 512, '\0'));

    auto reader = OpenReader(image, 0, sectors);
    ASSERT_NE(reader, nullptr);
    uint64_t used = 0;
    uint64_t total = 0;
    ASSERT_TRUE(reader->CountUsedClusters(used, total));
    EXPECT_EQ(used, fsckUsed);

    // Naming a FAT that does not exist is damage.
    PatchFile(image, 0x28, std::string("\x85\x00", 2));
    // 0x85 names FAT 5. The reader must refuse it instead of reading a FAT from whatever lies at
    // that position.
    EXPECT_EQ(OpenReader(image, 0, sectors), nullptr);
}

TEST_F(CVolumeReaderTest, ScannerOfAVolumeGivesSourceSectors)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    const std::string image = MakeImage("disk.img", 2048 + 20480);
    ASSERT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin mkfs.fat -F 16 -s 4 --offset 2048 " + Quoted(image) +
                         " 10240 >/dev/null 2>&1")
                  .exitCode,
              0);
    m_fd = platform::CFileDescriptor(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(m_fd.IsOpen());
    std::shared_ptr<CVolumeBitmapScanner> scanner =
        OpenVolumeScanner(MakeDescriptorSectorReader(m_fd.Get(), 2048, 20480), 20480, 'E');
    ASSERT_NE(scanner, nullptr);
    // The result is a function that gives one run per call, true while there is one, with starts
    // counted in the whole image.
    auto next = FreeSectorRunsOf(scanner, 2048);
    uint64_t start = 0;
    uint64_t length = 0;
    // An empty volume: one free run from behind the system area to the end.
    ASSERT_TRUE(next(start, length));
    const disk_test::Sector boot = disk_test::ReadImageSector(image, 2048);
    const uint32_t rootSectors = static_cast<uint32_t>((boot[0x11] | boot[0x12] << 8) * 32 + 511) / 512;
    const uint32_t dataStart =
        static_cast<uint32_t>(boot[0x0E] | boot[0x0F] << 8) + boot[0x10] * static_cast<uint32_t>(boot[0x16] | boot[0x17] << 8) +
        rootSectors;
    // Every cluster is free: the run holds the units wholly inside the
    // data area (the system area and the tail behind the last cluster stay).
    const uint32_t dataEnd = dataStart + (20480 - dataStart) / 4 * 4;
    // The start is rounded up and the end down to whole units. With dataStart at 50, for example,
    // the first free unit starts at 52; the last cluster ends at 50 + 5107 x 4 = 20478, so the run
    // ends at 20476.
    EXPECT_EQ(start, 2048 + (dataStart + 3) / 4 * 4);
    EXPECT_EQ(start + length, 2048 + dataEnd / 4 * 4);
    EXPECT_FALSE(next(start, length));
    // Asked a second time on purpose: the end must stay the end and not begin a new scan.
    EXPECT_FALSE(next(start, length));

    const std::string blank = MakeImage("blank.img", 4096);
    platform::CFileDescriptor fd(::open(blank.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(OpenVolumeScanner(MakeDescriptorSectorReader(fd.Get(), 0, 4096), 4096, 'F'), nullptr);
    // Without a scanner the function still exists and reports no free run, so a caller needs no
    // special case.
    EXPECT_FALSE(FreeSectorRunsOf(nullptr, 0)(start, length));
}

// Damaged boot sectors and records are refused (the volume is then copied
// whole), never read beyond their bounds.
TEST_F(CVolumeReaderTest, DamagedVolumesHaveNoReader)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    ZT_REQUIRE_TOOL("mkntfs");
    const std::string fat = MakeImage("fat.img", 65536);
    ASSERT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin mkfs.fat -F 16 " + Quoted(fat) + " >/dev/null 2>&1").exitCode, 0);
    const std::string ntfs = MakeImage("ntfs.img", 65536);
    ASSERT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin mkntfs -F -Q -q " + Quoted(ntfs) + " >/dev/null 2>&1").exitCode,
              0);
    ASSERT_NE(OpenReader(fat, 0, 65536), nullptr);
    ASSERT_NE(OpenReader(ntfs, 0, 65536), nullptr);
    // The same image was accepted one step earlier with its full size, so the smaller partition is
    // the one thing that can cause the refusal.
    EXPECT_EQ(OpenReader(fat, 0, 60000), nullptr) << "volume larger than its partition";

    // All FAT patches lie in the first sector, so writing back these 512 bytes undoes any of them.
    const std::string fatGood = ReadFileBytes(fat).substr(0, 512);
    struct Patch
    {
        const char* name;
        size_t offset;
        std::vector<uint8_t> bytes;
    };
    // The values are little-endian: 0x00, 0x10 is 4,096. Three sectors per cluster is not a power
    // of two. A FAT of one sector holds 256 entries of 16 bits, far too few for this volume's
    // clusters.
    const std::vector<Patch> fatPatches = {
        {"no signature", 0x1FE, {0, 0}},      {"4096-byte sectors", 0x0B, {0x00, 0x10}},
        {"zero sectors per cluster", 0x0D, {0}}, {"3 sectors per cluster", 0x0D, {3}},
        {"no FATs", 0x10, {0}},               {"FAT of one sector", 0x16, {1, 0}},
        {"no reserved sectors", 0x0E, {0, 0}},
    };
    for (const Patch& p : fatPatches) {
        PatchFile(fat, p.offset, std::string(p.bytes.begin(), p.bytes.end()));
        EXPECT_EQ(OpenReader(fat, 0, 65536), nullptr) << p.name;
        // Restored after each case, so that a refusal is due to one patch alone.
        PatchFile(fat, 0, fatGood);
    }

    // NTFS: find record 6 of the MFT through the boot sector's MFT cluster.
    const std::string ntfsImage = ReadFileBytes(ntfs);
    const std::string ntfsGood = ntfsImage.substr(0, 512);
    // Reads an 8-byte little-endian number from the good boot sector, going from the highest byte
    // down.
    const auto le64 = [&](size_t at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = v << 8 | static_cast<uint8_t>(ntfsGood[at + static_cast<size_t>(i)]);
        return v;
    };
    // The MFT's first cluster, at 0x30, times the sectors per cluster, at 0x0D, times 512 gives
    // the MFT's position in bytes. Records are 1,024 bytes long here, and record 6 is the volume's
    // cluster bitmap.
    const size_t record6 = static_cast<size_t>(le64(0x30) * 512 * static_cast<uint8_t>(ntfsGood[0x0D]) + 6 * 1024);
    // Confirms the computed position. Were it wrong, the record patches below would damage
    // something else and prove nothing.
    ASSERT_EQ(ntfsImage.substr(record6, 4), "FILE");
    const std::string record6Good = ntfsImage.substr(record6, 1024);
    // NTFS ends each sector of a record with a check value, so a changed pair of bytes at 510
    // looks like a half-finished write. 0x10000000 sectors are far more than the 65,536 there are.
    // A positive record size code counts clusters, so 0x70 would mean records of 112 clusters.
    const std::vector<Patch> ntfsPatches = {
        {"record 6 not a record", record6, {'B', 'A', 'A', 'D'}},
        {"torn sector of record 6", record6 + 510, {0x12, 0x34}},
        {"MFT beyond the volume", 0x30, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
        {"volume beyond the partition", 0x28, {0x00, 0x00, 0x00, 0x10, 0, 0, 0, 0}},
        {"record size code 0x70", 0x40, {0x70}},
    };
    for (const Patch& p : ntfsPatches) {
        PatchFile(ntfs, p.offset, std::string(p.bytes.begin(), p.bytes.end()));
        EXPECT_EQ(OpenReader(ntfs, 0, 65536), nullptr) << p.name;
        PatchFile(ntfs, 0, ntfsGood);
        // Both places are written back whichever one was patched.
        PatchFile(ntfs, record6, record6Good);
    }

    // Random damage of the boot sector and of record 6 never reads out of
    // bounds; what opens must read its whole map.
    std::mt19937 random(2024);
    for (int round = 0; round < 300; ++round) {
        // Of the 300 rounds, 150 damage the FAT boot sector, 75 the NTFS boot sector and 75 record
        // 6.
        const bool ntfsRound = round % 2 == 0;
        const bool recordRound = ntfsRound && round % 4 == 0;
        std::string bytes = recordRound ? record6Good : ntfsRound ? ntfsGood : fatGood;
        for (int n = 0; n < 4; ++n)
            bytes[random() % bytes.size()] = static_cast<char>(random() & 0xFF);
        const std::string& path = ntfsRound ? ntfs : fat;
        PatchFile(path, recordRound ? record6 : 0, bytes);
        auto reader = OpenReader(path, 0, 65536);
        if (reader) {
            uint64_t used = 0;
            uint64_t total = 0;
            reader->CountUsedClusters(used, total);
            EXPECT_LE(used, total);
            // The damage may have changed the unit size, so it is asked from the reader. One unit
            // more than the partition is allowed, because the last unit may be cut by the volume's
            // end.
            EXPECT_LE(reader->Units() * reader->SectorsPerUnit(), 65536u + reader->SectorsPerUnit());
        }
        // Writes back the same block that was damaged, so damage does not add up over the rounds.
        PatchFile(path, recordRound ? record6 : 0, recordRound ? record6Good : ntfsRound ? ntfsGood : fatGood);
    }

    // Other file systems and empty partitions have no map.
    const std::string blank = MakeImage("blank.img", 4096);
    EXPECT_EQ(OpenReader(blank, 0, 4096), nullptr);
    // This tool is optional: without it just this last check is left out.
    if (disk_test::HaveTool("mkfs.ext2")) {
        const std::string ext = MakeImage("ext.img", 16384);
        ASSERT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin mkfs.ext2 -q -F " + Quoted(ext) + " >/dev/null 2>&1").exitCode,
                  0);
        EXPECT_EQ(OpenReader(ext, 0, 16384), nullptr);
    }
}

TEST_F(CVolumeReaderTest, ReaderRefusesSectorsOutsideThePartition)
{
    const std::string image = MakeImage("small.img", 100);
    platform::CFileDescriptor fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.IsOpen());
    // A window of 50 sectors starting at sector 10 of the image. Sector numbers passed to the
    // reader count from the window's start.
    const VolumeSectorReader reader = MakeDescriptorSectorReader(fd.Get(), 10, 50);
    std::vector<uint8_t> buffer(512 * 60);
    EXPECT_TRUE(reader(0, 50, buffer.data()));
    // Sectors 1 to 50 go one past the window. The image does have that sector, so it is the
    // window's limit that refuses the read.
    EXPECT_FALSE(reader(1, 50, buffer.data()));
    // The sum of start and count wraps round to 1 here, so a check that simply added them would
    // let this read through.
    EXPECT_FALSE(reader(~0ull, 2, buffer.data()));
    const VolumeSectorReader beyondFile = MakeDescriptorSectorReader(fd.Get(), 80, 50);
    // Within the window, since 10 + 20 is below 50, but it means sectors 90 to 109 of the image. A
    // read that comes back short must be reported as a failure and not as success with a partly
    // filled buffer.
    EXPECT_FALSE(beyondFile(10, 20, buffer.data()));  // the image ends at sector 100
}

}  // namespace
