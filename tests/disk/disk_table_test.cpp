// The disk table over drives made of sparse image files, loop devices,
// folders and FIFOs: what the scan finds, the entries it fills, the image
// pseudo-disk after the drives, the waiting for targets of the run, and the
// size limits of the 32-bit sector numbers.
#include "engine/disk/disk_settings.h"
#include "engine/disk/disk_table.h"
#include "engine/disk/physical_drive.h"
#include "engine/shell/console_input.h"
#include "engine/shell/message_box.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/text_view.h"
#include "platform/drives.h"
#include "tests/disk/disk_console_fixture.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/shell/console_test_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <grp.h>
#include <numeric>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using disk_test::Quoted;
using disk_test::RunCommand;

using disk_test::CollectPrinted;
using disk_test::CountPrinted;
using disk_test::PrintedSomething;
using disk_test::SleptMs;
using disk_test::Formatted;
using disk_test::PrintedText;
using disk_test::RecordSleep;
using disk_test::s_printed;
using disk_test::s_sleeps;

// Shared fixture for the tests that scan. It swaps in a test console, records printed text and
// sleeps in the shared lists s_printed and s_sleeps, and works on the global table and run
// settings. Because those are process-wide, each test must start from cleared state and leave it
// cleared again.
class CDiskTableTest : public disk_test::CDiskImageTest
{
protected:
    // The base fixture comes up first and the console second, since the sleep observer, the log
    // sink and the settings below build on them. The waits under test add up to as much as 120
    // seconds, so the console gets a fake clock and the observer notes the requested milliseconds.
    void SetUp() override
    {
        CDiskImageTest::SetUp();
        console_test::ConsoleTestOptions options;
        options.fakeClock = true;
        options.interactive = false;
        options.folderPrefix = "zt_drives_work";
        m_console.Open(options);
        console_test::CFakeClock::SetSleepObserver(&RecordSleep);
        s_printed.clear();
        s_sleeps.clear();
        SetProtocolLogSink(&CollectPrinted);
        ResetDiskRunSettings();
        // List mode suppresses the identification line of each drive, so it is forced to 0 here to
        // have the lines printed. The earlier value goes back in TearDown, because the variable
        // outlives the test.
        m_savedListMode = g_listMode;
        g_listMode = 0;
    }

    // Undoes SetUp roughly in reverse. The target handles and the table are emptied while the
    // console is still open, the loop devices are detached after that, and the base fixture goes
    // last because the images behind the loops belong to it.
    void TearDown() override
    {
        g_targetHandles.Clear();
        g_diskTable.Reset(platform::DriveEnumeration());
        SetProtocolLogSink(nullptr);
        g_listMode = m_savedListMode;
        ResetDiskRunSettings();
        // Detaching is best effort: error output is dropped and the exit code is not looked at, so
        // a loop device that is already gone does not fail the test.
        for (const std::string& loop : m_loops)
            RunCommand("PATH=$PATH:/sbin:/usr/sbin losetup -d " + Quoted(loop) + " 2>/dev/null");
        m_console.Close();
        CDiskImageTest::TearDown();
    }

    // Scans a fresh table over the drives `paths`, in order.
    unsigned Scan(const std::vector<std::string>& paths)
    {
        // The enumeration takes one string with colons between the paths, so a path that itself
        // holds a colon would be split. The position in the list decides the drive number: the
        // first path becomes 0x80, the second 0x81, also when an earlier one cannot be used.
        std::string list;
        for (const std::string& path : paths)
            list += (list.empty() ? "" : ":") + path;
        // The reset is what allows a second scan in one test, as EnsureScanned returns 0 on a
        // table that was scanned already. On a fresh table it returns the entries filled, the
        // image pseudo-disk included: two usable images give 3. An aborted scan also gives 0.
        g_diskTable.Reset(platform::EnumerateDrivesFromList(list));
        return g_diskTable.EnsureScanned();
    }

    // Makes the files d0.img, d1.img and so on. The names matter to the identification line test,
    // which expects them inside the printed model name.
    std::vector<std::string> MakeImages(unsigned count, uint64_t sectors)
    {
        std::vector<std::string> paths;
        for (unsigned i = 0; i < count; ++i)
            paths.push_back(MakeImage("d" + std::to_string(i) + ".img", sectors));
        return paths;
    }


    // A loop device over `image` with logical sectors of `sectorSize`
    // bytes; empty when loop devices cannot be made here.
    std::string AttachLoop(const std::string& image, unsigned sectorSize)
    {
        // The sbin folders are appended to the path because losetup often lives there and an
        // ordinary user's path may lack them. The --show option makes it print the chosen device,
        // which is the only way to learn which one -f picked.
        const disk_test::CommandResult result =
            RunCommand("PATH=$PATH:/sbin:/usr/sbin losetup -f --show -b " + std::to_string(sectorSize) + " " +
                       Quoted(image) + " 2>/dev/null");
        std::string device = result.output;
        // The device name arrives with a line end, which would otherwise become part of the path
        // handed to the scan.
        while (!device.empty() && (device.back() == '\n' || device.back() == '\r'))
            device.pop_back();
        if (result.exitCode != 0 || device.empty())
            return std::string();
        // Noted only after success, so that TearDown detaches just the devices made here.
        m_loops.push_back(device);
        return device;
    }

    console_test::CConsoleTestEnvironment m_console;
    uint8_t m_savedListMode = 0;
    std::vector<std::string> m_loops;
};

// The entry is a packed record: its fields are compared by value, never
// bound to a reference.
void ExpectPseudoDisk(const DiskTableEntry& entry)
{
    // The casts make temporaries, which the test macros can bind by reference where a packed field
    // cannot be bound. A zero sector count is part of what marks the pseudo-disk: it has no medium
    // of its own yet still counts as present.
    EXPECT_EQ(static_cast<long long>(entry.driveNumber), kImageDrive);
    EXPECT_EQ(static_cast<long long>(entry.accessFlags), kAccessImageFile);
    EXPECT_EQ(static_cast<long long>(entry.contentFlags), kContentFreeDrive);
    EXPECT_EQ(static_cast<long long>(entry.present), 1);
    EXPECT_EQ(static_cast<long long>(entry.totalSectors), 0u);
}

// ---- Entries and names --------------------------------------------------------

TEST(DiskTableEntryTest, CopyGeometryLeavesContentDriveAndAccess)
{
    // Source and copy get different values in the three fields that must stay, so a copy that
    // moved too much shows up. The total 0xDEADBEEF has its top bit set and would turn negative if
    // it passed through a signed 32-bit value.
    DiskTableEntry source;
    source.contentFlags = kContentPartitions;
    source.sectorShift = 11;
    source.stopped = 1;
    source.present = 1;
    source.cylinders = 1234;
    source.heads = 16;
    source.sectorsPerTrack = 32;
    source.totalSectors = 0xDEADBEEF;
    source.driveNumber = 0x83;
    source.accessFlags = kAccessHandle;

    DiskTableEntry copy;
    copy.contentFlags = kContentTova;
    copy.driveNumber = 0x91;
    copy.accessFlags = kAccessParallel;
    copy.CopyGeometry(source);
    EXPECT_EQ(static_cast<long long>(copy.contentFlags), kContentTova);
    EXPECT_EQ(static_cast<long long>(copy.driveNumber), 0x91);
    EXPECT_EQ(static_cast<long long>(copy.accessFlags), kAccessParallel);
    EXPECT_EQ(static_cast<long long>(copy.sectorShift), 11);
    EXPECT_EQ(static_cast<long long>(copy.stopped), 1);
    EXPECT_EQ(static_cast<long long>(copy.present), 1);
    EXPECT_EQ(static_cast<long long>(copy.cylinders), 1234);
    EXPECT_EQ(static_cast<long long>(copy.heads), 16);
    EXPECT_EQ(static_cast<long long>(copy.sectorsPerTrack), 32);
    EXPECT_EQ(static_cast<long long>(copy.totalSectors), 0xDEADBEEFu);
}

TEST(DiskTableEntryTest, AccessTypeNames)
{
    // The name follows the whole value and not single bits. 1 and 3 share a name, but 5, which is
    // 1 with 4 added, and 33, which is 32 with 1 added, give an empty string rather than the name
    // of one of their bits. The result is an empty string and not null, as the comparison is by
    // text.
    const struct
    {
        uint16_t flags;
        const char* name;
    } cases[] = {
        {1, "INT13_EXT"}, {3, "INT13_EXT"}, {2, "INT13_STD"},  {4, "IDE-STD"},    {8, "SCSI-ASPI"},
        {16, "PARALLEL"}, {32, "IMG_FILE"}, {64, "IMGviaPARA"}, {256, "IDE_UDMA"}, {0, ""},
        {5, ""},          {33, ""},         {128, ""},          {0x8000, ""},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(AccessTypeName(c.flags), c.name) << "flags " << c.flags;
}

// ---- What the scan finds ------------------------------------------------------

struct CountCase
{
    // Number of images offered. It may exceed what the table takes: 16 offered leaves 15 found,
    // numbered 0x80 to 0x8E, because 0x8F is not given to a drive.
    unsigned images;
    unsigned found;   // drives in the table
};

class CDiskTableCountTest : public CDiskTableTest, public ::testing::WithParamInterface<CountCase>
{
};

// Checks the layout of a scanned table: found drives from index 0, the pseudo-disk at index
// c.found, free entries behind it. With 15 drives the pseudo-disk sits at index 15 and index 16 is
// the first free one.
TEST_P(CDiskTableCountTest, DrivesThenThePseudoDiskThenTheDummy)
{
    const CountCase c = GetParam();
    const std::vector<std::string> paths = MakeImages(c.images, 2048);

    // A watch on the paths that must never be opened, and on one that must.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (size_t i = 0; i < paths.size(); ++i)
        ASSERT_GE(::inotify_add_watch(watch, paths[i].c_str(), IN_OPEN), 0);
    // The tail behind the drives that fit. It is empty except for the case of 16 images, where it
    // holds d15.img alone.
    const std::vector<std::string> leftOut(paths.begin() + c.found, paths.end());

    // A box shown before, so that the last box says what the scan showed.
    ShowMessageBox("before the scan", "Test", 0);
    EXPECT_EQ(Scan(paths), c.found + 1);
    EXPECT_EQ(CountPrinted(GetMessageTextByNumber(kMsgScanningDrives)), 1u);

    std::vector<int> openedWatches;
    // The kernel writes whole event records into this buffer, which are then read in place, so it
    // needs the alignment of the record type.
    alignas(inotify_event) char events[4096];
    ssize_t got = 0;
    while ((got = ::read(watch, events, sizeof events)) > 0) {
        for (char* at = events; at < events + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            openedWatches.push_back(event->wd);
            // Records vary in length: a fixed header is followed by len bytes of name. Stepping by
            // the header size alone would land inside a name whenever one is present.
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    // Watch descriptors are numbered from 1 in the order the paths were added.
    for (size_t i = 0; i < paths.size(); ++i) {
        const bool opened = std::find(openedWatches.begin(), openedWatches.end(), int(i + 1)) != openedWatches.end();
        EXPECT_EQ(opened, i < c.found) << paths[i];
    }
    for (const std::string& path : leftOut)
        EXPECT_EQ(CountPrinted(Formatted(kMsgDrivePathLeftOut, path)), 1u) << path;
    if (leftOut.empty()) {
        EXPECT_FALSE(PrintedSomething("is not opened"));
    }

    // Expected values follow from the index: entry i holds drive 0x80 + i. IndexOf counts from 1
    // so that 0 can mean not found, which is why it is one above the index for EntryAt. The
    // cylinder count is 0 because 2048 sectors are less than one cylinder of 255 x 63 = 16065.
    for (unsigned i = 0; i < c.found; ++i) {
        const DiskTableEntry* entry = g_diskTable.EntryAt(i);
        EXPECT_EQ(static_cast<long long>(entry->driveNumber), 0x80 + i);
        EXPECT_EQ(static_cast<long long>(entry->present), 1);
        EXPECT_EQ(static_cast<long long>(entry->accessFlags), kAccessHandle);
        EXPECT_EQ(static_cast<long long>(entry->totalSectors), 2048u);
        EXPECT_EQ(static_cast<long long>(entry->heads), 255);
        EXPECT_EQ(static_cast<long long>(entry->sectorsPerTrack), 63);
        EXPECT_EQ(static_cast<long long>(entry->cylinders), 0);
        EXPECT_EQ(g_diskTable.IndexOf(uint8_t(0x80 + i)), i + 1);
        EXPECT_EQ(g_diskTable.EntryForDrive(uint8_t(0x80 + i)), entry);
    }
    ExpectPseudoDisk(*g_diskTable.EntryAt(c.found));
    EXPECT_EQ(g_diskTable.IndexOf(kImageDrive), c.found + 1);
    EXPECT_EQ(g_diskTable.IndexOf(0x8F), 0u);
    EXPECT_EQ(static_cast<long long>(g_diskTable.EntryAt(c.found + 1)->driveNumber), kFreeEntryDrive);
    EXPECT_EQ(g_diskTable.CountPresent(false), c.found + 1);
    // With the flag the pseudo-disk drops out of the count, so the two results differ by one here.
    EXPECT_EQ(g_diskTable.CountPresent(true), c.found);

    // Index 18 and above: the one dummy, empty whatever was written into it.
    DiskTableEntry* dummy = g_diskTable.EntryAt(18);
    EXPECT_EQ(dummy, g_diskTable.Entries() + kDummyEntryIndex);
    dummy->driveNumber = 0x80;
    dummy->present = 1;
    for (unsigned index : {18u, 19u, 20u, 255u, 100000u}) {
        EXPECT_EQ(g_diskTable.EntryAt(index), dummy) << index;
        EXPECT_EQ(static_cast<long long>(g_diskTable.EntryAt(index)->driveNumber), kFreeEntryDrive);
        EXPECT_EQ(static_cast<long long>(g_diskTable.EntryAt(index)->present), 0);
    }
    EXPECT_EQ(g_diskTable.CountPresent(false), c.found + 1);

    // Scanned once.
    EXPECT_EQ(g_diskTable.EnsureScanned(), 0u);
    EXPECT_EQ(CountPrinted(GetMessageTextByNumber(kMsgScanningDrives)), 1u);

    // No drive at all: the box says so, the pseudo-disk is still there.
    std::string noDrives = GetMessageTextByNumber(kMsgNoHardDrivesFound);
    // The catalogue text carries markup that the recorded box text lacks, so it is stripped before
    // the comparison.
    StripMarkup(noDrives);
    // Each comparison gives a bool that is matched with the case, so both directions are checked:
    // with no drives the new box must appear, and with drives the box from before the scan must
    // still be the last one.
    EXPECT_EQ(LastMessageBoxText() == noDrives, c.found == 0);
    EXPECT_EQ(LastMessageBoxText() == "before the scan", c.found != 0);
}

// The cases cover no drive, one drive, a list that just fits and a list with one too many.
INSTANTIATE_TEST_SUITE_P(Drives, CDiskTableCountTest,
                         ::testing::Values(CountCase{0, 0}, CountCase{1, 1}, CountCase{15, 15}, CountCase{16, 15}));

TEST_F(CDiskTableTest, TheNoDriveBoxIsTitledInfo)
{
    EXPECT_EQ(Scan({}), 1u);
    EXPECT_NE(LastMessageBoxTitle().find("Info"), std::string::npos);
    std::string expected = GetMessageTextByNumber(kMsgNoHardDrivesFound);
    StripMarkup(expected);
    EXPECT_EQ(LastMessageBoxText(), expected);
    ExpectPseudoDisk(*g_diskTable.EntryAt(0));
}

// Covers the step from the last free entry to the dummy. The 15 drives and the pseudo-disk take
// indexes 0 to 15, the two filled by hand take 16 and 17, and the next request has nothing left.
TEST_F(CDiskTableTest, AFullTableHandsOutTheDummy)
{
    const std::vector<std::string> paths = MakeImages(15, 64);
    ASSERT_EQ(Scan(paths), 16u);
    // 16 used entries; two more drives of the partner fill the 18.
    unsigned index = 0;
    DiskTableEntry* free1 = g_diskTable.FirstFree(&index);
    EXPECT_EQ(index, 16u);
    // FirstFree only finds an entry and does not reserve it. Without the drive number and the
    // present mark set here, the entry would still be free for the next call.
    free1->driveNumber = 0x90;
    free1->present = 1;
    DiskTableEntry* free2 = g_diskTable.FirstFree(&index);
    EXPECT_EQ(index, 17u);
    free2->driveNumber = 0x91;
    free2->present = 1;
    DiskTableEntry* full = g_diskTable.FirstFree(&index);
    EXPECT_EQ(index, kDummyEntryIndex);
    EXPECT_EQ(full, g_diskTable.EntryAt(18));
    EXPECT_EQ(g_diskTable.CountPresent(false), 18u);
    // The partner's drives (0x90 and up) and the pseudo-disk are not counted
    // with the flag.
    EXPECT_EQ(g_diskTable.CountPresent(true), 15u);
    // One-based again: drive 0x91 sits at index 17 and is reported as 18.
    EXPECT_EQ(g_diskTable.IndexOf(0x91), 18u);
}

TEST_F(CDiskTableTest, IdentificationLineUnlessListing)
{
    const std::vector<std::string> paths = MakeImages(2, 64);
    const std::string line0 = " #0x80 IDE-DISK 'Disk image d0.img' FW'' Ser# \n";
    const std::string line1 = " #0x81 IDE-DISK 'Disk image d1.img' FW'' Ser# \n";
    ASSERT_EQ(Scan(paths), 3u);
    EXPECT_EQ(CountPrinted(line0, kAttrNormal), 1u);
    EXPECT_EQ(CountPrinted(line1, kAttrNormal), 1u);

    // The record is cleared so that the lines of the first scan cannot satisfy or spoil the check
    // after the second. Both scans return 3, so list mode changes what is printed and not what is
    // found.
    s_printed.clear();
    g_listMode = 1;
    ASSERT_EQ(Scan(paths), 3u);
    EXPECT_FALSE(PrintedSomething("IDE-DISK"));
}

TEST_F(CDiskTableTest, UnknownDriveEndsTheEngineWithCode20)
{
    // The fast style forks from the current state, so the child inherits the table scanned below.
    // The check needs a child process because an unknown drive number ends the process instead of
    // returning null.
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::vector<std::string> paths = MakeImages(1, 64);
    ASSERT_EQ(Scan(paths), 2u);
    EXPECT_EQ(g_diskTable.EntryForDrive(kImageDrive), g_diskTable.EntryAt(1));
    EXPECT_EXIT(g_diskTable.EntryForDrive(0x85), ::testing::ExitedWithCode(20),
                "InternalError :IncorrectDriveNumber\\(0x85\\)");
}

// ---- Sizes --------------------------------------------------------------------

struct SizeCase
{
    // Size of the image in sectors, wider than the 32-bit field of the entry so that a case can go
    // beyond it.
    uint64_t sectors;
    // Whole cylinders of 16065 sectors, held at 0xFFFF when the true count does not fit: 70,000
    // cylinders are stored as 65,535.
    uint16_t cylinders;
    uint32_t total;      // what the entry holds
    // Cannot be told from total alone: a drive of exactly 0xFFFFFFFF sectors and a larger one both
    // hold 0xFFFFFFFF, yet only the first is servable. TrueSectors keeps the full count for that.
    bool servable;
    bool ataWarning;     // the 128 GB warning and its pause
};

class CDiskTableSizeTest : public CDiskTableTest, public ::testing::WithParamInterface<SizeCase>
{
};

// An oversized drive stays in the table as present and is followed by the pseudo-disk as usual; it
// is marked unservable and reported, not dropped.
TEST_P(CDiskTableSizeTest, GeometryAndLimits)
{
    const SizeCase c = GetParam();
    const std::string image = MakeImage("big.img", c.sectors);
    ASSERT_EQ(Scan({image}), 2u);
    const DiskTableEntry* entry = g_diskTable.EntryAt(0);
    EXPECT_EQ(static_cast<long long>(entry->driveNumber), 0x80);
    EXPECT_EQ(static_cast<long long>(entry->present), 1);
    EXPECT_EQ(static_cast<long long>(entry->cylinders), c.cylinders);
    EXPECT_EQ(static_cast<long long>(entry->heads), 255);
    EXPECT_EQ(static_cast<long long>(entry->sectorsPerTrack), 63);
    EXPECT_EQ(static_cast<long long>(entry->totalSectors), c.total);
    EXPECT_EQ(g_diskTable.TrueSectors(entry), c.sectors);
    EXPECT_EQ(g_diskTable.IsServable(entry), c.servable);
    ExpectPseudoDisk(*g_diskTable.EntryAt(1));

    const std::string warning =
        "\n #0x80 " + GetMessageTextByNumber(kMsgDiskAbove128GbNotReachable) + "\n";
    EXPECT_EQ(CountPrinted(warning, kAttrError), c.ataWarning ? 1u : 0u);
    // The pause belongs to the warning alone, so cases without the warning must not sleep at all.
    EXPECT_EQ(SleptMs(), c.ataWarning ? 4012u : 0u);

    const std::string tooLarge = Formatted(kMsgDiskTooLarge, 0x80u, c.sectors);
    EXPECT_EQ(CountPrinted(tooLarge, kAttrError), c.servable ? 0u : 1u);
}

// The first three sizes surround one cylinder boundary: 16709 x 16065 = 268,430,085 = 0x0FFFEB05.
// One sector less gives 16708 cylinders. The warning is expected at exactly this size and not one
// sector above it. In the last case the low half alone would read as 5 sectors.
INSTANTIATE_TEST_SUITE_P(
    Sizes, CDiskTableSizeTest,
    ::testing::Values(SizeCase{0x0FFFEB04ull, 16708, 0x0FFFEB04u, true, false},
                      SizeCase{0x0FFFEB05ull, 16709, 0x0FFFEB05u, true, true},
                      SizeCase{0x0FFFEB06ull, 16709, 0x0FFFEB06u, true, false},
                      // 70,000 cylinders of 255 x 63
                      SizeCase{1124550000ull, 0xFFFF, 1124550000u, true, false},
                      SizeCase{0xFFFFFFFFull, 0xFFFF, 0xFFFFFFFFu, true, false},
                      // Beyond 32 bits: never the wrapped low half.
                      SizeCase{0x100000000ull, 0xFFFF, 0xFFFFFFFFu, false, false},
                      SizeCase{0x100000005ull, 0xFFFF, 0xFFFFFFFFu, false, false}));

TEST_F(CDiskTableTest, BlockDevicesByTheirSectorSize)
{
    const std::string image512 = MakeImage("loop512.img", 16384);
    const std::string image4k = MakeImage("loop4k.img", 16384);
    const std::string device512 = AttachLoop(image512, 512);
    const std::string device4k = AttachLoop(image4k, 4096);
    if (device512.empty() || device4k.empty())
        GTEST_SKIP() << "loop devices cannot be made here";

    // The 4096-byte drive first: it is refused, the 512-byte one follows.
    ASSERT_EQ(Scan({device4k, device512}), 2u);
    EXPECT_EQ(CountPrinted(Formatted(kMsgBadSectorSize, 0x80u), kAttrError), 1u);
    EXPECT_EQ(g_diskTable.IndexOf(0x80), 0u);
    const DiskTableEntry* entry = g_diskTable.EntryAt(0);
    EXPECT_EQ(static_cast<long long>(entry->driveNumber), 0x81);
    // The expected size is asked from the system, which reports it in 512-byte units, the same
    // unit as the entry.
    const disk_test::CommandResult size =
        RunCommand("PATH=$PATH:/sbin:/usr/sbin blockdev --getsz " + Quoted(device512));
    ASSERT_EQ(size.exitCode, 0);
    EXPECT_EQ(uint64_t(entry->totalSectors), std::stoull(size.output));
    EXPECT_EQ(g_diskTable.TrueSectors(entry), std::stoull(size.output));
    ExpectPseudoDisk(*g_diskTable.EntryAt(1));
    EXPECT_EQ(g_diskTable.CountPresent(true), 1u);
}

// ---- Drives that do not open ----------------------------------------------------

TEST_F(CDiskTableTest, FoldersAndFifosAreNoDrives)
{
    const std::string folder = m_folder + "folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // A plain open of a FIFO for reading waits for a writer, and none ever comes here. A scan that
    // opened it that way would hang this test instead of failing it.
    const std::string fifo = m_folder + "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string missing = m_folder + "missing.img";
    const std::string image = MakeImage("real.img", 100);

    ASSERT_EQ(Scan({folder, fifo, missing, image}), 2u);
    const DiskTableEntry* entry = g_diskTable.EntryAt(0);
    // The three unusable paths consumed 0x80 to 0x82, so the image in fourth place is 0x83
    // although it is the first entry.
    EXPECT_EQ(static_cast<long long>(entry->driveNumber), 0x83);
    EXPECT_EQ(static_cast<long long>(entry->totalSectors), 100u);
    ExpectPseudoDisk(*g_diskTable.EntryAt(1));
    for (uint8_t drive : {0x80, 0x81, 0x82})
        EXPECT_EQ(g_diskTable.IndexOf(drive), 0u);
    // Not "busy": no notice and no pause.
    EXPECT_FALSE(PrintedSomething("currently not available"));
    EXPECT_EQ(SleptMs(), 0u);
}

TEST_F(CDiskTableTest, ADriveThatRefusesEveryOpenIsBusyAndAbsent)
{
    // Root opens any file, so the scan runs in a child that has given up
    // root for an unprivileged user.
    ASSERT_EQ(::chmod(m_folder.c_str(), 0755), 0);
    const std::string locked = MakeImage("locked.img", 100);
    const std::string open = MakeImage("open.img", 100);
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0666), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::getuid() == 0) {
            const gid_t nobody = 65534;
            // The order matters: groups and group id are dropped while the process is still root,
            // since after the user id changes it may no longer set them.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                ::setresuid(nobody, nobody, nobody) != 0)
                ::_exit(77);
        }
        // Confirms that the lock really holds for this user. If the file can still be read, the
        // busy case cannot be produced, and exit code 77 tells the parent to skip.
        if (::access(locked.c_str(), R_OK) == 0)
            ::_exit(77);
        s_printed.clear();
        s_sleeps.clear();
        // Test failures recorded in the child would not reach the parent, so each check owns one
        // bit of the exit code. A result of 12, for example, means that message (4) and pause (8)
        // were both wrong.
        int failures = 0;
        if (Scan({locked, open}) != 2)
            failures |= 1;
        if (g_diskTable.IndexOf(0x80) != 0 || g_diskTable.EntryAt(0)->driveNumber != 0x81)
            failures |= 2;
        if (CountPrinted(Formatted(kMsgDriveNotAvailable, 0u, 0x80u), kAttrError) != 1)
            failures |= 4;
        if (SleptMs() != 4000)
            failures |= 8;
        if (g_diskTable.EntryAt(1)->driveNumber != kImageDrive)
            failures |= 16;
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no unprivileged user to test with";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): count 1, entries 2, message 4, pause 8, pseudo-disk 16";
}

// ---- Waiting for the targets of the run ------------------------------------------

struct TargetCase
{
    // Drive numbers the run needs, copied into the run settings before the scan. The messages name
    // a drive by its distance from 0x80, so 0x81 is drive #1.
    std::vector<uint8_t> targets;
    unsigned images;
    unsigned notYetRecognisedDrive1;   // message 926 for drive #1
    unsigned notYetRecognisedDrive2;   // message 926 for drive #2
    unsigned oneMissing;               // message 925
    unsigned twoMissing;               // message 927 with 2
    uint32_t sleptMs;
    // Return value of the scan: the drives found plus the pseudo-disk. A missing target does not
    // lower it or end the scan.
    unsigned result;
};

class CDiskTableTargetTest : public CDiskTableTest, public ::testing::WithParamInterface<TargetCase>
{
};

// Targets are set before the scan because the waiting happens inside it. Besides the total, each
// single sleep must be one second, so one long pause of the same total would fail.
TEST_P(CDiskTableTargetTest, MissingTargetsAreWaitedFor)
{
    const TargetCase c = GetParam();
    for (size_t i = 0; i < c.targets.size(); ++i)
        g_diskRun.targetDrives[i] = c.targets[i];
    const std::vector<std::string> paths = MakeImages(c.images, 64);

    EXPECT_EQ(Scan(paths), c.result);
    EXPECT_EQ(CountPrinted(Formatted(kMsgDriveNotYetRecognised, 1u), kAttrInfo), c.notYetRecognisedDrive1);
    EXPECT_EQ(CountPrinted(Formatted(kMsgDriveNotYetRecognised, 2u), kAttrInfo), c.notYetRecognisedDrive2);
    EXPECT_EQ(CountPrinted(GetMessageTextByNumber(kMsgOneTargetMissing), kAttrError), c.oneMissing);
    EXPECT_EQ(CountPrinted(Formatted(kMsgTargetsMissing, 2u), kAttrError), c.twoMissing);
    EXPECT_EQ(SleptMs(), c.sleptMs);
    for (uint32_t ms : s_sleeps)
        EXPECT_EQ(ms, 1000u);
    // The scan went on: the pseudo-disk follows the drives found.
    ExpectPseudoDisk(*g_diskTable.EntryAt(c.result - 1));
}

// Two missing targets double the wait: 60 rounds for #1 and 60 for #2 give 120,000 ms, and the
// message with the count 2 appears in each of the 120 rounds. In the last case #1 is missing too,
// but only #2 is a target, so just 60 rounds pass.
INSTANTIATE_TEST_SUITE_P(
    Targets, CDiskTableTargetTest,
    ::testing::Values(
        // Present targets: no wait.
        TargetCase{{0x80}, 1, 0, 0, 0, 0, 0, 2}, TargetCase{{0x81}, 2, 0, 0, 0, 0, 0, 3},
        // One target never appears: 60 one-second rounds.
        TargetCase{{0x81}, 1, 60, 0, 60, 0, 60000, 2},
        // One present, one missing.
        TargetCase{{0x80, 0x81}, 1, 60, 0, 60, 0, 60000, 2},
        // Two missing: each is waited for, the count says two.
        TargetCase{{0x81, 0x82}, 1, 60, 60, 0, 120, 120000, 2},
        // A missing drive that is no target is not waited for.
        TargetCase{{0x82}, 1, 0, 60, 60, 0, 60000, 2}));

TEST_F(CDiskTableTest, TheAbortKeyEndsTheWait)
{
    g_diskRun.targetDrives[0] = 0x81;
    const std::vector<std::string> paths = MakeImages(1, 64);
    // The key is queued before the scan starts, yet one full round still runs: message, one second
    // of sleep, then the abort. The scan then returns 0 although one drive is already in the
    // table, so 0 must not be read as an empty table.
    g_consoleInput.PostAbortKey();
    EXPECT_EQ(Scan(paths), 0u);
    EXPECT_EQ(SleptMs(), 1000u);
    EXPECT_EQ(CountPrinted(Formatted(kMsgDriveNotYetRecognised, 1u), kAttrInfo), 1u);
    // The drive found before is in the table; no pseudo-disk was added.
    EXPECT_EQ(static_cast<long long>(g_diskTable.EntryAt(0)->driveNumber), 0x80);
    EXPECT_EQ(g_diskTable.IndexOf(kImageDrive), 0u);
}

TEST_F(CDiskTableTest, AKeyPressedBeforeTheAbortKeyDoesNotHideIt)
{
    g_diskRun.targetDrives[0] = 0x81;
    const std::vector<std::string> paths = MakeImages(1, 64);
    // An ordinary key goes ahead of Alt+F4 in the queue. The expected two seconds fit one key
    // taken per round: the first round uses up the letter, the second finds the abort.
    m_console.Backend()->PushKey(0x41, 'a');
    m_console.Backend()->PushKey(uint16_t(platform::kVkF1 + 3), 0, platform::kLeftAltPressed);  // Alt+F4
    EXPECT_EQ(Scan(paths), 0u);
    EXPECT_EQ(SleptMs(), 2000u) << "the abort ends the second round";
}

// ---- The geometry query alone ------------------------------------------------------

TEST_F(CDiskTableTest, GeometryOfNoDrive)
{
    // The query needs a scanned table behind it. Its result is 0 for success and 1 for failure,
    // the reverse of a truth value.
    const std::vector<std::string> paths = MakeImages(1, 64);
    ASSERT_EQ(Scan(paths), 2u);
    DiskTableEntry entry;
    // The sevens are markers that show whether a failed query touched the entry. Below 0x80 it
    // leaves them alone; for the absent drive 0x81 it fails as well but clears the geometry and
    // the present mark. A caller therefore cannot rely on old values surviving a failure.
    entry.cylinders = 7;
    entry.heads = 7;
    entry.sectorsPerTrack = 7;
    EXPECT_EQ(GetDriveGeometry(0x7F, entry), 1);
    EXPECT_EQ(static_cast<long long>(entry.cylinders), 7);
    EXPECT_EQ(GetDriveGeometry(0x81, entry), 1);
    EXPECT_EQ(static_cast<long long>(entry.cylinders), 0);
    EXPECT_EQ(static_cast<long long>(entry.heads), 0);
    EXPECT_EQ(static_cast<long long>(entry.sectorsPerTrack), 0);
    EXPECT_EQ(static_cast<long long>(entry.present), 0);
    // 0x8F is never served.
    EXPECT_EQ(GetDriveGeometry(0x8F, entry), 1);
    // Runs last and on the same entry, so it also shows that a successful query fills in again
    // what the failed ones cleared, drive number included.
    EXPECT_EQ(GetDriveGeometry(0x80, entry), 0);
    EXPECT_EQ(static_cast<long long>(entry.totalSectors), 64u);
    EXPECT_EQ(static_cast<long long>(entry.driveNumber), 0x80);
    EXPECT_EQ(static_cast<long long>(entry.present), 1);
}

}  // namespace
