// The image pseudo-disk as the disk layer meets it: the image object made by
// the first access at sector 0, the exchange folder between two engine
// processes (the reader peeks at the one-sector file of sector 0, then
// consumes), simulation writes that write nothing, the size probe of the
// backup-stamp read, and the disk list's step that opens the image set of a
// task reading or writing an image as a disk.
#include "engine/disk/disk_list.h"
#include "engine/disk/disk_settings.h"
#include "engine/disk/disk_table.h"
#include "engine/disk/hard_disk.h"
#include "engine/imaging/exchange_folder.h"
#include "engine/imaging/image_disk.h"
#include "engine/imaging/image_file.h"
#include "engine/imaging/image_stream.h"
#include "engine/imaging/volume_header.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/options.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/marked_string_array.h"
#include "platform/drives.h"
#include "tests/disk/disk_image_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using disk_test::Quoted;
using disk_test::ReadFileBytes;
using disk_test::RunCommand;
using disk_test::WriteFileBytes;

// Bytes that pack, but not to nothing: a small linear congruential
// sequence with runs in it.
std::vector<uint8_t> Pattern(size_t length, uint32_t seed)
{
    std::vector<uint8_t> data(length);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        if (i % 64 < 24) {
            data[i] = uint8_t(seed + i / 512);
            continue;
        }
        x = x * 1103515245u + 12345u;
        data[i] = uint8_t(x >> 16);
    }
    return data;
}

uint32_t s_fatalCode = 0;
std::string s_fatalText;
void CatchFatal(uint32_t exitCode, const std::string& text)
{
    s_fatalCode = exitCode;
    s_fatalText = text;
}

class ImageLinkTest : public disk_test::CDiskImageTest
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(LoadMessageFileFrom(ZT_BUILT_ENGINE, "/nonexistent"), 0); }

    void SetUp() override
    {
        disk_test::CDiskImageTest::SetUp();
        m_task = g_hdTaskFlags;
        m_diskRun = g_diskRun;
        ResetDiskRunSettings();
        m_questions = g_questionMode;
        m_simulation = g_simulation;
        m_overwrite = g_overwriteMode;
        m_name = g_imageFileName;
        m_split = g_imageVolumeSize;
        m_zeroFill = g_noZeroFill;
        m_listMode = g_listMode;
        m_pathHooks = g_diskPathHooks;
        m_listHooks = g_diskListHooks;
        m_timeout = ImageLinkTimeoutMs();
        g_hdTaskFlags = kTaskCopy;  // a copy onto the image: the set may be written
        g_questionMode = 0;         // nobody to answer
        g_simulation = 0;
        g_imageVolumeSize = 1440000;
        // No physical drives: the table holds the image pseudo-disk alone.
        g_diskTable.Reset(platform::EnumerateDrivesFromList(""));
        s_fatalCode = 0;
        s_fatalText.clear();
        SetStreamFatalHandler(&CatchFatal);
        InstallImageDiskLayer();
        SetImageLinkTimeoutMs(60000);
    }
    void TearDown() override
    {
        SetStreamFatalHandler(nullptr);
        SetImageLinkTimeoutMs(m_timeout);
        g_diskPathHooks = m_pathHooks;
        g_diskListHooks = m_listHooks;
        g_diskTable.Reset(platform::DriveEnumeration());
        g_hdTaskFlags = m_task;
        g_diskRun = m_diskRun;
        g_questionMode = m_questions;
        g_simulation = m_simulation;
        g_overwriteMode = m_overwrite;
        g_imageFileName = m_name;
        g_imageVolumeSize = m_split;
        g_noZeroFill = m_zeroFill;
        g_listMode = m_listMode;
        disk_test::CDiskImageTest::TearDown();
    }

    static int Write(CHardDisk& disk, uint64_t first, uint16_t count, std::vector<uint8_t>& data)
    {
        CCount64 sector(first);
        return disk.ReadSectorsChecked(0x0C, true, &sector, count,
                                       BlockRefEx(uint16_t(std::min<size_t>(data.size(), 0xFFFF)), data.data(),
                                                  nullptr),
                                       0);
    }
    static int Read(CHardDisk& disk, uint8_t tag, CCount64& sector, uint16_t count, std::vector<uint8_t>& buffer)
    {
        return disk.ReadSectorsChecked(tag, false, &sector, count,
                                       BlockRefEx(uint16_t(std::min<size_t>(buffer.size(), 0xFFFF)),
                                                  buffer.data(), nullptr),
                                       0);
    }
    static CImageDisk* ImageOf(CHardDisk& disk) { return dynamic_cast<CImageDisk*>(disk.Image()); }

    // Writes `sectors` pattern sectors through the first access of 0xA0 into
    // the set `name`, records the saved area (last sector `last`) and
    // finishes the set as the disk functions do.
    std::vector<uint8_t> WriteSetThroughFirstAccess(const std::string& name, uint32_t sectors, uint64_t last)
    {
        std::vector<uint8_t> all = Pattern(size_t(sectors) * 512, 7);
        g_imageFileName = name;
        CHardDisk disk;
        EXPECT_NE(disk.SelectDisk(kImageDrive), nullptr);
        for (uint32_t first = 0; first < sectors; first += 64) {
            const uint16_t count = uint16_t(std::min<uint32_t>(64, sectors - first));
            std::vector<uint8_t> data(all.begin() + first * 512, all.begin() + (first + count) * 512);
            data.resize(data.size() + 4096);
            EXPECT_EQ(Write(disk, first, count, data), kSectorsDone) << first;
        }
        CImageDisk* image = ImageOf(disk);
        EXPECT_NE(image, nullptr);
        if (image != nullptr) {
            image->File().SetSavedArea(0, last, last + 1);
            EXPECT_EQ(image->Finish(), kImageSetOpen) << image->File().ErrorText();
        }
        return all;
    }

    std::string Listing()
    {
        return RunCommand("ls -A " + Quoted(m_folder) + " | sort | tr '\\n' ' '").output;
    }

    uint32_t m_task = 0;
    DiskRunSettings m_diskRun;
    uint8_t m_questions = 0;
    uint8_t m_simulation = 0;
    uint8_t m_overwrite = 0;
    std::string m_name;
    uint32_t m_split = 0;
    uint8_t m_zeroFill = 1;
    uint8_t m_listMode = 0;
    DiskPathHooks m_pathHooks;
    DiskListHooks m_listHooks;
    uint32_t m_timeout = 0;
};

// ---- The first access ----------------------------------------------------------

struct FirstAccessCase
{
    const char* name;
    const char* setName;   // under the test folder
    uint64_t sector;       // of the first request (a write of 4 sectors)
    bool hookInstalled;
    int result;            // of ReadSectorsChecked
    bool imageMade;
    const char* fileAfter; // volume that must exist afterwards, or null: no file at all
};

const FirstAccessCase kFirstAccessCases[] = {
    {"WriteAtSectorZeroCreatesTheSet", "first", 0, true, kSectorsDone, true, "first.000"},
    {"WriteBehindSectorZeroFails", "late", 9, true, kSectorsFailed, false, nullptr},
    {"WithoutTheLayerNothingIsOpened", "none", 0, false, kSectorsFailed, false, nullptr},
    // The folder of the set is a plain file: the first volume cannot be made.
    {"SetThatCannotBeOpenedFails", "blocker/set", 0, true, kSectorsFailed, false, nullptr},
};

class ImageFirstAccessTest : public ImageLinkTest, public ::testing::WithParamInterface<FirstAccessCase>
{
};

TEST_P(ImageFirstAccessTest, MakesTheImageObjectOnlyAtSectorZero)
{
    const FirstAccessCase& c = GetParam();
    WriteFileBytes(m_folder + "blocker", "not a folder");
    if (!c.hookInstalled)
        g_diskPathHooks.openImageDisk = nullptr;
    g_imageFileName = m_folder + c.setName;
    CHardDisk disk;
    ASSERT_NE(disk.SelectDisk(kImageDrive), nullptr);
    std::vector<uint8_t> data = Pattern(4 * 512 + 4096, 3);
    EXPECT_EQ(Write(disk, c.sector, 4, data), c.result);
    EXPECT_EQ(disk.Image() != nullptr, c.imageMade);
    if (c.fileAfter != nullptr) {
        EXPECT_EQ(::access((m_folder + c.fileAfter).c_str(), F_OK), 0) << c.fileAfter;
        // The setting receives the name used.
        EXPECT_EQ(g_imageFileName, m_folder + c.fileAfter);
        ASSERT_NE(ImageOf(disk), nullptr);
        EXPECT_EQ(ImageOf(disk)->File().SetState(), kSetWriting);
        EXPECT_EQ(disk.GetImageFlags(), 1);  // an image, not through the link
    } else {
        EXPECT_EQ(Listing(), "blocker ");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ImageFirstAccessTest, ::testing::ValuesIn(kFirstAccessCases),
                         [](const ::testing::TestParamInfo<FirstAccessCase>& row) { return row.param.name; });

TEST_F(ImageLinkTest, FirstReadOpensTheSetForReadingAndAMissingSetIsNoImage)
{
    const std::vector<uint8_t> all = WriteSetThroughFirstAccess(m_folder + "back", 200, 199);

    g_imageFileName = m_folder + "back.000";
    CHardDisk disk;
    ASSERT_NE(disk.SelectDisk(kImageDrive), nullptr);
    std::vector<uint8_t> buffer(64 * 512 + 32768);
    CCount64 sector(0);
    ASSERT_EQ(Read(disk, 0x0B, sector, 64, buffer), kSectorsDone);
    ASSERT_NE(ImageOf(disk), nullptr);
    EXPECT_EQ(ImageOf(disk)->File().SetState(), kSetReading);
    EXPECT_EQ(sector.Value(), 0u);
    EXPECT_TRUE(std::equal(all.begin(), all.begin() + 64 * 512, buffer.begin()));
    // Reading never touched the set.
    EXPECT_EQ(Listing(), "back.000 ");

    // A set that is not there gives no image object (reading asks no
    // questions here and makes up no name).
    g_imageFileName = m_folder + "missing.000";
    CHardDisk other;
    EXPECT_EQ(OpenImageDiskAtFirstAccess(other, false), nullptr);
    EXPECT_EQ(Listing(), "back.000 ");
}

// ---- Simulation --------------------------------------------------------------------

TEST_F(ImageLinkTest, SimulationWritesNothingButCountsTheSectors)
{
    g_simulation = 1;
    g_imageFileName = m_folder + "scan";
    CHardDisk disk;
    ASSERT_NE(disk.SelectDisk(kImageDrive), nullptr);
    const uint16_t counts[] = {1, 64, 127, 128};
    uint64_t next = 0;
    uint64_t total = 0;
    for (uint16_t count : counts) {
        std::vector<uint8_t> data = Pattern(size_t(count) * 512 + 4096, count);
        EXPECT_EQ(Write(disk, next, count, data), kSectorsDone) << count;
        next += count;
        total += count;
    }
    CImageDisk* image = ImageOf(disk);
    ASSERT_NE(image, nullptr);
    // Nothing but the placeholder header reached the volume...
    struct stat info {};
    ASSERT_EQ(::stat((m_folder + "scan.000").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 512);
    // ...but every request was packed and counted.
    EXPECT_GT(image->Stream().ImageBytes().Value(), 12u * 4);
    image->File().SetSavedArea(0, next - 1, next);
    ASSERT_EQ(image->Finish(), kImageSetOpen) << image->File().ErrorText();
    const std::string bytes = ReadFileBytes(m_folder + "scan.000");
    ASSERT_GE(bytes.size(), 512u);
    uint8_t block[kVolumeHeaderSize];
    std::memcpy(block, bytes.data(), sizeof block);
    ParsedVolumeHeader header;
    ASSERT_EQ(ParseImageHeader(block, header), kHeaderOk);
    EXPECT_EQ(header.sectorsStored, total);
}

// ---- The size probe and the disk list ----------------------------------------------

TEST_F(ImageLinkTest, SizeProbeMovesNoDataAndSetsTheTotalOfAnEarlierSet)
{
    constexpr uint64_t kLast = 0x12345;  // the saved area ends far behind the stored sectors
    const std::vector<uint8_t> all = WriteSetThroughFirstAccess(m_folder + "probe", 256, kLast);
    const std::string before = ReadFileBytes(m_folder + "probe.000");

    g_imageFileName = m_folder + "probe.000";
    CHardDisk disk;
    DiskTableEntry* entry = disk.SelectDisk(kImageDrive);
    ASSERT_NE(entry, nullptr);
    entry->totalSectors = 5;
    std::vector<uint8_t> buffer(64 * 512 + 32768, 0x5A);
    CCount64 sector(0);
    ASSERT_EQ(Read(disk, kImageSizeProbeTag, sector, 1, buffer), kSectorsDone);
    EXPECT_EQ(uint32_t(entry->totalSectors), kLast + 1);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0x5A; }))
        << "the probe handed out data";

    // The next read starts with the first record, as after a rewind.
    CCount64 next(0);
    ASSERT_EQ(Read(disk, 0x0B, next, 64, buffer), kSectorsDone);
    EXPECT_EQ(next.Value(), 0u);
    EXPECT_TRUE(std::equal(all.begin(), all.begin() + 64 * 512, buffer.begin()));
    next.Assign(64);
    ASSERT_EQ(Read(disk, 0x0B, next, 64, buffer), kSectorsDone);
    EXPECT_EQ(next.Value(), 64u);
    EXPECT_TRUE(std::equal(all.begin() + 64 * 512, all.begin() + 128 * 512, buffer.begin()));

    // The engine's own probe, the backup-stamp read, takes the same way.
    CHardDisk stamp;
    std::string date;
    entry->totalSectors = 5;
    EXPECT_EQ(stamp.ReadBackupStamp(kImageDrive, date), 0u);  // pattern data carry no stamp
    EXPECT_EQ(uint32_t(entry->totalSectors), kLast + 1);
    EXPECT_EQ(ReadFileBytes(m_folder + "probe.000"), before);
    EXPECT_EQ(s_fatalCode, 0u);
}

TEST_F(ImageLinkTest, ProbeAndReadOfASetBeingWrittenLeaveItsSectorsAlone)
{
    g_imageFileName = m_folder + "busy";
    CHardDisk disk;
    DiskTableEntry* entry = disk.SelectDisk(kImageDrive);
    ASSERT_NE(entry, nullptr);
    entry->totalSectors = 77;
    std::vector<uint8_t> data = Pattern(1 * 512 + 4096, 1);
    ASSERT_EQ(Write(disk, 0, 1, data), kSectorsDone);  // the first access makes the set
    for (uint32_t first = 1; first < 2000; first += 64) {
        std::vector<uint8_t> more = Pattern(64 * 512 + 4096, first);
        ASSERT_EQ(Write(disk, first, 64, more), kSectorsDone) << first;
    }
    CImageDisk* image = ImageOf(disk);
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(image->IsNewSet());
    // Requests still being packed are written first, so the position says
    // all that went into the set.
    ASSERT_EQ(image->Stream().FlushPending(), 0);
    const uint64_t position = image->File().Position() + image->File().BufferFill();
    ASSERT_GT(position, 0u);

    std::vector<uint8_t> buffer(32768 + 4096, 0x5A);
    CCount64 sector(0);
    EXPECT_EQ(Read(disk, kImageSizeProbeTag, sector, 1, buffer), kSectorsDone);
    EXPECT_EQ(uint32_t(entry->totalSectors), 77u) << "a new set has no saved size yet";
    EXPECT_EQ(image->File().Position() + image->File().BufferFill(), position)
        << "the probe rewound the set being written";
    EXPECT_EQ(int(entry->stopped), 0);

    image->File().SetSavedArea(0, 1999, 2000);
    ASSERT_EQ(image->Finish(), kImageSetOpen) << image->File().ErrorText();
    // The written sectors are all in the finished set.
    std::vector<uint8_t> back(64 * 512 + 32768);
    CCount64 at(0);
    ASSERT_EQ(Read(disk, 0x0B, at, 1, back), kSectorsDone);
    EXPECT_EQ(at.Value(), 0u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 512, back.begin()));
    const std::vector<uint8_t> second = Pattern(64 * 512 + 4096, 1);
    at.Assign(1);
    ASSERT_EQ(Read(disk, 0x0B, at, 64, back), kSectorsDone);
    EXPECT_EQ(at.Value(), 1u);
    EXPECT_TRUE(std::equal(second.begin(), second.begin() + 64 * 512, back.begin()));
    EXPECT_EQ(s_fatalCode, 0u);
}

struct DiskListCase
{
    const char* name;
    uint16_t taskFlags;
    const char* setName;   // under the test folder
    bool earlierSet;       // a set of that name was written before
    uint8_t result;        // of the step
    uint32_t total;        // of the 0xA0 entry afterwards (kKeep: unchanged)
    uint8_t setState;      // of the image object made (0: none made)
};

constexpr uint32_t kKeep = 0xFFFFFFFFu;
constexpr uint64_t kListLast = 4095;

const DiskListCase kDiskListCases[] = {
    {"ReadingAnEarlierSetTakesItsSize", 0x0C00, "list.000", true, 0, uint32_t(kListLast + 1), kSetReading},
    {"WritingMakesANewSetOfUnknownSize", 0x0400, "fresh", false, 0, kKeep, kSetWriting},
    {"WritingWithTheOtherBitToo", 0x0800, "fresh", false, 0, kKeep, kSetWriting},
    {"AMissingSetToReadFails", 0x0C00, "absent.000", false, 1, kKeep, 0},
};

class ImageDiskListTest : public ImageLinkTest, public ::testing::WithParamInterface<DiskListCase>
{
};

TEST_P(ImageDiskListTest, OpensTheSetOfAnImageTask)
{
    const DiskListCase& c = GetParam();
    if (c.earlierSet)
        (void)WriteSetThroughFirstAccess(m_folder + c.setName, 300, kListLast);
    if ((c.taskFlags & 0x0400) != 0)
        g_hdTaskFlags = kTaskCopy | 0x0400;
    g_diskRun.taskFlags = c.taskFlags;
    g_imageFileName = m_folder + c.setName;
    g_listMode = 0;
    // The image is the run's source: the listing adds no image line, so it
    // lists nothing and its result is the step's alone.
    g_diskRun.sourceDrive = kImageDrive;
    DiskTableEntry* entry = g_diskTable.EntryForDrive(kImageDrive);
    ASSERT_NE(entry, nullptr);
    // A total of 0 keeps the listing itself off the pseudo-disk: only the
    // step opens the set.
    entry->totalSectors = 0;

    // The step runs inside the disk list, which drops any image first.
    CHardDisk disk;
    CMarkedStringArray lines;
    const uint8_t listed = disk.BuildDiskList(lines);
    EXPECT_EQ(listed, c.result);
    EXPECT_EQ(uint32_t(entry->totalSectors), c.total == kKeep ? 0u : c.total);
    if (c.setState == 0) {
        EXPECT_EQ(disk.Image(), nullptr);
        return;
    }
    ASSERT_NE(ImageOf(disk), nullptr);
    EXPECT_EQ(ImageOf(disk)->File().SetState(), c.setState);
    if (c.setState == kSetWriting) {
        // A new set: its first volume holds the placeholder alone.
        struct stat info {};
        ASSERT_EQ(::stat((m_folder + c.setName + ".000").c_str(), &info), 0);
        EXPECT_EQ(info.st_size, 512);
        // Before anything is written it reads as an empty disk.
        std::vector<uint8_t> buffer(32768 + 4096, 0x5A);
        CCount64 sector(0);
        ASSERT_NE(disk.SelectDisk(kImageDrive), nullptr);
        EXPECT_EQ(Read(disk, 0x0B, sector, 8, buffer), kSectorsDone);
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 8 * 512, [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(::stat((m_folder + c.setName + ".000").c_str(), &info), 0);
        EXPECT_EQ(info.st_size, 512);
    }

    // A second call finds the image object and only sets the total again.
    entry->totalSectors = 33;
    EXPECT_EQ(OpenImageSetForDiskList(disk), 0);
    EXPECT_EQ(uint32_t(entry->totalSectors), c.total == kKeep ? 33u : c.total);
}

INSTANTIATE_TEST_SUITE_P(Table, ImageDiskListTest, ::testing::ValuesIn(kDiskListCases),
                         [](const ::testing::TestParamInfo<DiskListCase>& row) { return row.param.name; });

// ---- Two engines over the exchange folder ------------------------------------------

struct LinkRequest
{
    uint64_t first;
    uint16_t count;
};

// The writer's requests: sector 0 alone, then 1, 64, 127 and 128 sectors.
const LinkRequest kLinkRequests[] = {{0, 1}, {1, 64}, {65, 127}, {192, 128}};
constexpr uint64_t kLinkSectors = 320;

// The sending engine: writes the disk `source` to its 0xA0 named
// "<folder>/DUVEVOVI" and closes the transfer with the end mark. Runs in the
// child process; the result is its exit code (0 = all sent).
int SendOverTheLink(const std::string& folder, const std::string& source)
{
    const std::string disk = ReadFileBytes(source);
    if (disk.size() != kLinkSectors * 512)
        return 10;
    g_imageFileName = folder + "DUVEVOVI";
    CHardDisk hardDisk;
    if (hardDisk.SelectDisk(kImageDrive) == nullptr)
        return 11;
    int step = 20;
    for (const LinkRequest& request : kLinkRequests) {
        std::vector<uint8_t> data(disk.begin() + long(request.first * 512),
                                  disk.begin() + long((request.first + request.count) * 512));
        data.resize(data.size() + 4096);
        CCount64 sector(request.first);
        if (hardDisk.ReadSectorsChecked(0x0C, true, &sector, request.count,
                                        BlockRefEx(uint16_t(std::min<size_t>(data.size(), 0xFFFF)), data.data(),
                                                   nullptr),
                                        0) != kSectorsDone)
            return step;
        ++step;
    }
    std::vector<uint8_t> mark(512 + 4096);
    CCount64 end(kEndMarkSector);
    if (hardDisk.ReadSectorsChecked(0x0C, true, &end, 1, BlockRefEx(uint16_t(mark.size()), mark.data(), nullptr),
                                    0) != kSectorsDone)
        return 30;
    const CImageDisk* image = dynamic_cast<const CImageDisk*>(hardDisk.Image());
    if (image == nullptr || (image->FlagBits() & 0xC0) != kImageLinkWrite)
        return 31;
    return 0;
}

TEST_F(ImageLinkTest, TwoEnginesCopyADiskThroughTheExchangeFolder)
{
    const std::string source = m_folder + "source.img";
    const std::vector<uint8_t> bytes = Pattern(kLinkSectors * 512, 11);
    WriteFileBytes(source, std::string(bytes.begin(), bytes.end()));
    // Leftovers of a writer that died: well-formed records of other data
    // under temporary names, which must never be taken.
    std::vector<uint8_t> stale;
    const std::vector<uint8_t> other(64 * 512, 0xEE);
    ASSERT_GT(AppendImageRecords(stale, 1, other.data(), uint32_t(other.size())), 0u);
    const std::string staleText(stale.begin(), stale.end());
    WriteFileBytes(m_folder + ".VIRTUALB.sec.1.tmp", staleText);
    WriteFileBytes(m_folder + "VIRTUALB.sec.tmp", staleText);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(SendOverTheLink(m_folder, source));

    // The receiving engine: its own 0xA0 opened for reading. Fill mode, so
    // that a failed read is not retried sector by sector (each would wait
    // for the time-out); the data comparison catches it.
    g_noZeroFill = 0;
    g_imageFileName = m_folder + "DUVEVOVI";
    const std::string copy = MakeImage("copy.img", kLinkSectors);
    CHardDisk disk;
    ASSERT_NE(disk.SelectDisk(kImageDrive), nullptr);
    std::vector<uint8_t> buffer(128 * 512 + 4096);

    // One-sector reads of sector 0 peek at the file of letter A.
    for (int i = 0; i < 3; ++i) {
        CCount64 sector(0);
        ASSERT_EQ(Read(disk, 0x0B, sector, 1, buffer), kSectorsDone);
        EXPECT_EQ(sector.Value(), 0u);
        ASSERT_TRUE(std::equal(bytes.begin(), bytes.begin() + 512, buffer.begin())) << "peek " << i;
        EXPECT_EQ(::access((m_folder + "VIRTUALA.sec").c_str(), F_OK), 0) << "a peek took the file";
        EXPECT_EQ(disk.ConsumeFlag(), 0);
    }
    ASSERT_NE(ImageOf(disk), nullptr);
    EXPECT_EQ(disk.GetImageFlags(), 1 + kImageLinkRead);
    {
        std::fstream out(copy, std::ios::binary | std::ios::in | std::ios::out);
        out.write(reinterpret_cast<const char*>(buffer.data()), 512);
    }

    // From the first larger read on every file is taken.
    for (size_t i = 1; i < std::size(kLinkRequests); ++i) {
        const LinkRequest& request = kLinkRequests[i];
        CCount64 sector(request.first);
        ASSERT_EQ(Read(disk, 0x0B, sector, request.count, buffer), kSectorsDone) << request.first;
        ASSERT_EQ(sector.Value(), request.first);
        EXPECT_EQ(disk.ConsumeFlag(), 1);
        std::fstream out(copy, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(std::streamoff(request.first * 512));
        out.write(reinterpret_cast<const char*>(buffer.data()), std::streamsize(request.count) * 512);
    }
    // The sender's end mark ends the image.
    CCount64 sector(kLinkSectors);
    ASSERT_EQ(Read(disk, 0x0B, sector, 128, buffer), kSectorsDone);
    EXPECT_EQ(sector.High(), kEndOfImageHigh);

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the sending engine failed at its step " << WEXITSTATUS(status);

    EXPECT_EQ(RunCommand("cmp " + Quoted(source) + " " + Quoted(copy)).exitCode, 0);
    EXPECT_EQ(s_fatalCode, 0u) << s_fatalText;
    // Five files went through (A to E); the image file keeps the letter.
    EXPECT_EQ(ImageOf(disk)->File().LinkFlags(), kImageLinkRead | 5);
    // Every exchange file was taken; the leftovers were not touched.
    EXPECT_EQ(Listing(), ".VIRTUALB.sec.1.tmp VIRTUALB.sec.tmp copy.img source.img ");
    EXPECT_EQ(ReadFileBytes(m_folder + ".VIRTUALB.sec.1.tmp"), staleText);
}

TEST_F(ImageLinkTest, LinkSetTakesNoWritesAndNoProbe)
{
    // The file of sector 0 is there; the reader only peeks at it.
    std::vector<uint8_t> file;
    const std::vector<uint8_t> first = Pattern(512, 5);
    ASSERT_GT(AppendImageRecord(file, 0, first.data(), 512), 0u);
    WriteFileBytes(m_folder + "VIRTUALA.sec", std::string(file.begin(), file.end()));
    g_imageFileName = m_folder + "DUVEVOVI";
    CHardDisk disk;
    ASSERT_NE(disk.SelectDisk(kImageDrive), nullptr);
    std::vector<uint8_t> buffer(32768 + 4096);
    CCount64 sector(0);
    ASSERT_EQ(Read(disk, kImageSizeProbeTag, sector, 1, buffer), kSectorsDone);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), buffer.begin()));
    ASSERT_NE(ImageOf(disk), nullptr);
    uint32_t total = 0;
    EXPECT_FALSE(ImageOf(disk)->SavedSectors(total)) << "a link set carries no saved size";

    // Writes to a set read through the link fail and stop the entry.
    std::vector<uint8_t> data = Pattern(512 + 4096, 6);
    EXPECT_EQ(Write(disk, 0, 1, data), kSectorsFailed);
    EXPECT_EQ(Listing(), "VIRTUALA.sec ");
    EXPECT_EQ(ReadFileBytes(m_folder + "VIRTUALA.sec"), std::string(file.begin(), file.end()));
}

}  // namespace
