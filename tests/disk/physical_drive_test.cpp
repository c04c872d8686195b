// A physical drive from its open to its finish, over sparse image files and
// loop devices: how it opens, that what was written reaches the medium, the
// partition layout, the disk signature of a clone, the volumes step, and the
// targets of a multi-clone run switched off.
#include "engine/disk/disk_settings.h"
#include "engine/disk/end_request.h"
#include "engine/disk/disk_table.h"
#include "engine/disk/physical_drive.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/status_block.h"
#include "engine/shell/text_view.h"
#include "platform/drives.h"
#include "platform/shared_block.h"
#include "platform/win_error.h"
#include "tests/disk/disk_console_fixture.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/shell/console_test_fixture.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace
{

using disk_test::Quoted;
using disk_test::RunCommand;
using disk_test::Sector;

using disk_test::CollectPrinted;
using disk_test::CountPrinted;
using disk_test::PrintedSomething;
using disk_test::SleptMs;
using disk_test::Formatted;
using disk_test::PrintedText;
using disk_test::RecordSleep;
using disk_test::s_printed;
using disk_test::s_sleeps;

// Passes everything to the opened drive and counts the flushes; a flush may
// be made to fail.
class CCountingDrive : public platform::IDriveIo
{
public:
    // The wrapper keeps only a reference, so the opened drive must outlive it. A flushError of 0
    // lets flushes through; another value is the errno that every flush then reports.
    explicit CCountingDrive(platform::IDriveIo& inner, int flushError = 0)
        : m_inner(inner), m_flushError(flushError)
    {
    }
    ssize_t ReadOnce(void* buffer, size_t length, uint64_t offset) override
    {
        return m_inner.ReadOnce(buffer, length, offset);
    }
    ssize_t WriteOnce(const void* buffer, size_t length, uint64_t offset) override
    {
        ++s_writes;
        return m_inner.WriteOnce(buffer, length, offset);
    }
    int FlushOnce() override
    {
        // Counted before the error is chosen, so a flush that fails counts too. The EIO and ENOSPC
        // cases below rely on this: they expect one flush and one failure.
        ++s_flushes;
        if (m_flushError != 0) {
            // The failure takes the form of a failed system call, errno set and -1 returned, and
            // the inner drive is not flushed in that case.
            errno = m_flushError;
            return -1;
        }
        return m_inner.FlushOnce();
    }
    uint64_t SectorCount() const override { return m_inner.SectorCount(); }
    bool IsWritable() const override { return m_inner.IsWritable(); }

    // Static because the wrapper is handed over as a unique_ptr and a test reads the counts after
    // the drive has been finished or destroyed. SetUp sets them back to 0 for each test.
    static inline unsigned s_flushes = 0;
    static inline unsigned s_writes = 0;

private:
    platform::IDriveIo& m_inner;
    int m_flushError;
};

// Holds the process-wide state that a drive looks at when it opens and finishes: disk table, run
// settings, hooks, PATH and failure count. SetUp brings it to a known start and TearDown puts it
// back, so that a test sets just the values its case is about.
class CPhysicalDriveTest : public disk_test::CDiskImageTest
{
protected:
    void SetUp() override
    {
        CDiskImageTest::SetUp();
        console_test::ConsoleTestOptions options;
        options.fakeClock = true;
        options.interactive = false;
        options.folderPrefix = "zt_drives_work";
        m_console.Open(options);
        // Pauses are reported to RecordSleep, and the tests check their sum through SleptMs: 5000
        // ms for the end of a copy with expansion, 4000 ms for a drive that does not open.
        console_test::CFakeClock::SetSleepObserver(&RecordSleep);
        s_printed.clear();
        s_sleeps.clear();
        CCountingDrive::s_flushes = 0;
        CCountingDrive::s_writes = 0;
        SetProtocolLogSink(&CollectPrinted);
        ResetDiskRunSettings();
        g_driveFinishFailures = 0;
        g_engineEnding = false;
        // Both modes are globals of the whole test program, so the values found here are kept for
        // TearDown. The layout test sets g_jobMode to 1 and leaves putting it back to the fixture.
        m_savedListMode = g_listMode;
        m_savedJobMode = g_jobMode;
        g_listMode = 0;
        g_jobMode = 0;
        // The text is copied into a string, since the pointer from getenv may no longer hold after
        // a later setenv. A PATH that is not set is kept as an empty string.
        const char* path = std::getenv("PATH");
        m_savedPath = path != nullptr ? path : "";
    }

    void TearDown() override
    {
        // Destroying a drive also finishes it, so the drives still held go first, while the disk
        // table and the run settings they were opened under are still in place.
        g_targetHandles.Clear();
        // The hooks often capture local variables of the test body by reference. Those are gone by
        // now, so no hook may stay behind for the next test to call.
        g_driveIoWrapper = nullptr;
        g_refreshLayoutHook = nullptr;
        g_targetConfirmationPending = nullptr;
        g_waitForVolumesHook = nullptr;
        g_diskTable.Reset(platform::DriveEnumeration());
        ResetDiskRunSettings();
        g_driveFinishFailures = 0;
        g_engineEnding = false;
        g_listMode = m_savedListMode;
        g_jobMode = m_savedJobMode;
        ::setenv("PATH", m_savedPath.c_str(), 1);
        SetProtocolLogSink(nullptr);
        // The saved PATH is back by now, so the fake or empty folders of the removal tests play no
        // part in this lookup. /sbin and /usr/sbin are added because the PATH of an ordinary user
        // may lack them.
        for (const std::string& loop : m_loops)
            RunCommand("PATH=$PATH:/sbin:/usr/sbin losetup -d " + Quoted(loop) + " 2>/dev/null");
        m_console.Close();
        CDiskImageTest::TearDown();
    }

    // The drives of the table, scanned.
    void UseDrives(const std::vector<std::string>& paths)
    {
        // The paths are joined with colons, so none may contain one. Their order gives the drive
        // numbers: with {s.img, t.img} the first is 0x80 and the second 0x81.
        std::string list;
        for (const std::string& path : paths)
            list += (list.empty() ? "" : ":") + path;
        g_diskTable.Reset(platform::EnumerateDrivesFromList(list));
        g_diskTable.EnsureScanned();
        // Cleared after the scan, so that messages and pauses from the scan do not enter the
        // counts a test makes of its own drive.
        s_printed.clear();
        s_sleeps.clear();
    }

    // The run state of a finished copy onto `target` from 0x80.
    void TargetWritten(uint8_t copyMode)
    {
        // All of these are needed for a finish to treat the drive as a changed target. The layout
        // cases below show it: without targetWritten, or with a layoutChangeState of 0, no layout
        // is read again, and neither is it for the source 0x80.
        g_diskRun.targetWritten = true;
        g_diskRun.layoutChangeState = 1;
        g_diskRun.sourceDrive = 0x80;
        g_diskRun.copyMode = copyMode;
    }


    // A loop device over `image` whose partitions the kernel lists; empty
    // when loop devices cannot be made here.
    std::string AttachLoop(const std::string& image)
    {
        // losetup takes the first free device (-f), prints its name (--show) and has the kernel
        // look for partitions (-P). The name comes with a line end, which is cut off below so that
        // it can serve as a path.
        const disk_test::CommandResult result = RunCommand(
            "PATH=$PATH:/sbin:/usr/sbin losetup -f --show -P " + Quoted(image) + " 2>/dev/null");
        std::string device = result.output;
        while (!device.empty() && (device.back() == '\n' || device.back() == '\r'))
            device.pop_back();
        if (result.exitCode != 0 || device.empty())
            return std::string();
        // Recorded only after success, so TearDown detaches just the devices made here.
        m_loops.push_back(device);
        return device;
    }

    // A dos-labelled image with one partition and the given disk id.
    std::string MakeLabelledImage(const std::string& name, const std::string& diskId)
    {
        // The partition starts at sector 2048 and is 4096 long, so it ends at sector 6143 and fits
        // into the 8192 sectors of the image.
        const std::string image = MakeImage(name, 8192);
        Partition(image, "label: dos\nlabel-id: " + diskId + "\n2048,4096,83\n");
        return image;
    }

    // Asks sfdisk and not the engine, so the check does not depend on the code under test. The
    // answer has the form 0x1234abcd, without its line end.
    std::string DiskId(const std::string& image)
    {
        const disk_test::CommandResult result =
            RunCommand("PATH=$PATH:/sbin:/usr/sbin sfdisk --disk-id " + Quoted(image) + " 2>/dev/null");
        EXPECT_EQ(result.exitCode, 0) << image;
        std::string id = result.output;
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r'))
            id.pop_back();
        return id;
    }

    // A folder on the PATH with a removal program that records its arguments
    // and ends with `status`.
    std::string InstallFakeRemovalProgram(int status)
    {
        // This folder is put in front of the PATH, so the script is found before a real udisksctl
        // of the machine. The script creates the record file on its first call, so a missing
        // record means that it never ran; each further call adds a line.
        const std::string bin = m_folder + "bin/";
        EXPECT_EQ(::mkdir(bin.c_str(), 0755), 0);
        const std::string record = m_folder + "removal.txt";
        disk_test::WriteFileBytes(bin + "udisksctl", "#!/bin/sh\necho \"$@\" >> " + Quoted(record) + "\nexit " +
                                                        std::to_string(status) + "\n");
        EXPECT_EQ(::chmod((bin + "udisksctl").c_str(), 0755), 0);
        ::setenv("PATH", (bin + ":" + m_savedPath).c_str(), 1);
        return record;
    }

    console_test::CConsoleTestEnvironment m_console;
    uint8_t m_savedListMode = 0;
    uint8_t m_savedJobMode = 0;
    std::string m_savedPath;
    std::vector<std::string> m_loops;
};

// ---- Opening ------------------------------------------------------------------

TEST_F(CPhysicalDriveTest, OpensReadAndWrite)
{
    const std::string image = MakeImage("a.img", 64);
    UseDrives({image});
    CPhysicalDrive drive(0x80);
    ASSERT_TRUE(drive.IsOpen());
    EXPECT_EQ(drive.Status(), kDriveOpenedRead | kDriveOpenedWrite);
    EXPECT_EQ(drive.DesiredAccess(), kAccessReadWrite);
    EXPECT_EQ(drive.OpenDrive(), 0x80);
    EXPECT_EQ(drive.Path(), image);
    ASSERT_NE(drive.Io(), nullptr);
    EXPECT_EQ(drive.Io(), &drive.Drive());
    EXPECT_EQ(drive.Io()->SectorCount(), 64u);

    // The sector is written through the drive and, after the finish, read from the image file
    // itself. Reading it through the drive would not show that it had reached the file.
    Sector sector;
    sector.fill(0x5A);
    ASSERT_EQ(drive.Io()->WriteSectors(3, 1, sector.data()), platform::kDriveOk);
    drive.FinishDrive();
    EXPECT_FALSE(drive.IsOpen());
    EXPECT_EQ(drive.OpenDrive(), 0);
    EXPECT_EQ(drive.Io(), nullptr);
    EXPECT_EQ(disk_test::ReadImageSector(image, 3), sector);
}

TEST_F(CPhysicalDriveTest, AFileThatRefusesWritingOpensReadOnly)
{
    // The running test program cannot be opened for writing (ETXTBSY), even
    // by root.
    char self[4096] = {};
    // readlink does not end the text with a zero. The returned length is therefore used to build
    // the path, and one byte of the buffer is left free.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    const std::string image = MakeImage("a.img", 64);
    UseDrives({std::string(self, size_t(length)), image});

    CPhysicalDrive drive(0x80);
    ASSERT_TRUE(drive.IsOpen());
    EXPECT_EQ(drive.Status(), kDriveOpenedRead);
    EXPECT_EQ(drive.DesiredAccess(), kAccessRead);
    EXPECT_FALSE(drive.Io()->IsWritable());
    Sector sector{};
    // A write to a drive opened for reading gets its own result, kDriveReadOnly, and not the
    // general kDriveIoFailed.
    EXPECT_EQ(drive.Io()->WriteSectors(0, 1, sector.data()), platform::kDriveReadOnly);

    // With the reuse flag only read and write is tried.
    EXPECT_FALSE(drive.Open(0, true));
    // The failed attempt leaves the drive closed, with its access back at kAccessQuery, and prints
    // no message. The plain open of 0x80 that follows has to start from this state.
    EXPECT_FALSE(drive.IsOpen());
    EXPECT_EQ(drive.DesiredAccess(), kAccessQuery);
    EXPECT_FALSE(PrintedSomething("currently not available"));

    // Opening another drive finishes the first.
    ASSERT_TRUE(drive.Open(0x80));
    ASSERT_TRUE(drive.Open(0x81));
    EXPECT_EQ(drive.OpenDrive(), 0x81);
    EXPECT_EQ(drive.Path(), image);
    EXPECT_EQ(drive.Status(), kDriveOpenedRead | kDriveOpenedWrite);
    // The reuse flag opens the open drive again.
    ASSERT_TRUE(drive.Open(0x80, true));
    // The number given with the reuse flag does not count: 0x80 was asked for, but 0x81 was open
    // and is open again. The same holds for the 0 passed further up.
    EXPECT_EQ(drive.OpenDrive(), 0x81);
    EXPECT_EQ(drive.Path(), image);
}

TEST_F(CPhysicalDriveTest, DriveNumbersOutsideTheServedOnesAreRefused)
{
    // Fifteen images take the numbers 0x80 to 0x8E (0x80 + 14). The refused list holds the
    // neighbours on both sides, 0x7F and 0x8F, and some numbers further away.
    std::vector<std::string> paths;
    for (int i = 0; i < 15; ++i)
        paths.push_back(MakeImage("d" + std::to_string(i) + ".img", 8));
    UseDrives(paths);
    for (uint8_t number : {0x00, 0x7F, 0x8F, 0x90, 0xA0, 0xFF}) {
        CPhysicalDrive drive(number);
        EXPECT_FALSE(drive.IsOpen()) << int(number);
        EXPECT_EQ(drive.OpenDrive(), 0) << int(number);
    }
    for (uint8_t number : {0x80, 0x8E}) {
        CPhysicalDrive drive(number);
        EXPECT_TRUE(drive.IsOpen()) << int(number);
    }
}

TEST_F(CPhysicalDriveTest, TheWrapperTakesTheOpenedDrive)
{
    const std::string image = MakeImage("a.img", 64);
    UseDrives({image});
    std::vector<uint8_t> wrapped;
    platform::IDriveIo* opened = nullptr;
    // The wrapper is called with the drive number and the drive just opened. What it returns
    // becomes Io(), while Drive() stays the opened drive, so a test can set faults on the one and
    // still reach the other.
    g_driveIoWrapper = [&](uint8_t number, platform::IDriveIo& drive) -> std::unique_ptr<platform::IDriveIo> {
        wrapped.push_back(number);
        opened = &drive;
        return std::make_unique<platform::CFaultInjectingDrive>(drive);
    };
    CPhysicalDrive drive(0x80);
    ASSERT_TRUE(drive.IsOpen());
    EXPECT_EQ(wrapped, std::vector<uint8_t>{0x80});
    EXPECT_EQ(opened, &drive.Drive());
    ASSERT_NE(drive.Io(), nullptr);
    EXPECT_NE(drive.Io(), &drive.Drive());
    auto* faults = dynamic_cast<platform::CFaultInjectingDrive*>(drive.Io());
    ASSERT_NE(faults, nullptr);
    // Only sector 5 is made to fail. Reading sector 4 afterwards shows that the other sectors
    // still pass through the wrapper to the image.
    faults->FailReadOf(5);
    Sector sector{};
    EXPECT_EQ(drive.Io()->ReadSectors(5, 1, sector.data()), platform::kDriveIoFailed);
    EXPECT_EQ(drive.Io()->ReadSectors(4, 1, sector.data()), platform::kDriveOk);

    // A wrapper that answers null leaves the drive as it is.
    g_driveIoWrapper = [](uint8_t, platform::IDriveIo&) { return std::unique_ptr<platform::IDriveIo>(); };
    // Opening the drive again is what makes the new wrapper count, since a wrapper is asked for at
    // the open.
    ASSERT_TRUE(drive.Open(0x80));
    EXPECT_EQ(drive.Io(), &drive.Drive());
}

// ---- Finishing: the flush --------------------------------------------------------

struct FlushCase
{
    bool readOnly;     // the drive opened for reading only
    int flushError;    // 0: the flush works
    // Expected calls of FlushOnce during one finish. A failed flush is not tried again, so this is
    // 1 even where the flush fails.
    unsigned flushes;
    // Expected value of g_driveFinishFailures, and also the number of error messages, as each
    // failure is reported once.
    uint32_t failures;
};

class CPhysicalDriveFlushTest : public CPhysicalDriveTest, public ::testing::WithParamInterface<FlushCase>
{
};

TEST_P(CPhysicalDriveFlushTest, WrittenDataReachesTheMediumOrTheRunFails)
{
    const FlushCase c = GetParam();
    std::string path = MakeImage("a.img", 64);
    if (c.readOnly) {
        char self[4096] = {};
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(length, 0);
        path.assign(self, size_t(length));
    }
    UseDrives({path});
    const int error = c.flushError;
    g_driveIoWrapper = [error](uint8_t, platform::IDriveIo& drive) -> std::unique_ptr<platform::IDriveIo> {
        return std::make_unique<CCountingDrive>(drive, error);
    };
    {
        // Nothing is written here, and still a drive open for writing is flushed once when it
        // closes. A drive open for reading is not flushed at all, which is why the EIO of the last
        // case does no harm there.
        CPhysicalDrive drive(0x80);
        ASSERT_TRUE(drive.IsOpen());
        // The destructor finishes the drive.
    }
    EXPECT_EQ(CCountingDrive::s_flushes, c.flushes);
    EXPECT_EQ(g_driveFinishFailures, c.failures);
    // The engine reports Windows error codes, so the errno is mapped before the expected message
    // is built. For a flush that works the message is built all the same, and it must then be
    // found 0 times.
    const uint32_t code = MapErrnoToWinError(c.flushError);
    const std::string message = Formatted(kMsgDriveFlushFailed, 0x80u, code, WinErrorText(code));
    EXPECT_EQ(CountPrinted(message, kAttrError), c.failures);
}

INSTANTIATE_TEST_SUITE_P(Flush, CPhysicalDriveFlushTest,
                         ::testing::Values(FlushCase{false, 0, 1, 0}, FlushCase{false, EIO, 1, 1},
                                           FlushCase{false, ENOSPC, 1, 1}, FlushCase{true, EIO, 0, 0}));

TEST_F(CPhysicalDriveTest, FlushFailureThroughTheFaultInjector)
{
    const std::string image = MakeImage("a.img", 64);
    UseDrives({image});
    g_driveIoWrapper = [](uint8_t, platform::IDriveIo& drive) -> std::unique_ptr<platform::IDriveIo> {
        auto faults = std::make_unique<platform::CFaultInjectingDrive>(drive);
        faults->FailFlush(EIO);
        return faults;
    };
    CPhysicalDrive drive(0x80);
    // The first call flushes, fails and counts one failure. The second must not count it again, or
    // callers that finish a drive and then destroy it would report the same failure twice.
    drive.FinishDrive();
    drive.FinishDrive();  // nothing more: the drive is closed
    EXPECT_EQ(g_driveFinishFailures, 1u);
    EXPECT_TRUE(PrintedSomething("could not be made safe on the medium"));
}

// ---- Finishing a written target: the layout ---------------------------------------

struct LayoutCase
{
    bool targetWritten;
    // 1 has the layout read again, 3 closes a written target without that, and 0 means that the
    // target is not treated as changed.
    uint8_t layoutChangeState;
    uint8_t drive;        // the drive finished (the source is 0x80)
    // Matters for the source only: with kTaskErase the source is itself the drive that was
    // written, so it is finished like a target.
    uint16_t taskFlags;
    unsigned refreshes;
};

class CPhysicalDriveLayoutTest : public CPhysicalDriveTest, public ::testing::WithParamInterface<LayoutCase>
{
};

TEST_P(CPhysicalDriveLayoutTest, TheLayoutOfAWrittenTargetIsReadAgain)
{
    const LayoutCase c = GetParam();
    UseDrives({MakeImage("s.img", 64), MakeImage("t.img", 64)});
    g_diskRun.targetWritten = c.targetWritten;
    g_diskRun.layoutChangeState = c.layoutChangeState;
    g_diskRun.sourceDrive = 0x80;
    g_diskRun.taskFlags = c.taskFlags;
    std::vector<std::pair<uint8_t, int>> refreshed;
    g_refreshLayoutHook = [&](CPhysicalDrive& drive, int mode) {
        // The layout has to be read again before the drive is closed, as the hook works on the
        // open drive.
        EXPECT_TRUE(drive.IsOpen());
        refreshed.emplace_back(drive.OpenDrive(), mode);
        return 0;
    };
    // The process id in the name keeps test programs that run side by side from sharing one status
    // block.
    ASSERT_EQ(OpenEngineBlock("/zt_drives_status_" + std::to_string(::getpid())), 0);
    g_jobMode = 1;
    {
        CPhysicalDrive drive(c.drive);
        ASSERT_TRUE(drive.IsOpen());
    }
    // The drive has been destroyed by now, so its finish is complete and both the hook calls and
    // the closing status can be checked.
    ASSERT_EQ(refreshed.size(), c.refreshes);
    for (const auto& refresh : refreshed) {
        EXPECT_EQ(refresh.first, c.drive);
        EXPECT_EQ(refresh.second, 1);
    }

    // A written target posts the closing status (progress 99).
    platform::CSharedBlock reader("/zt_drives_status_" + std::to_string(::getpid()));
    uint32_t words[platform::kSharedPayloadWords] = {};
    uint32_t header = 0;
    ASSERT_EQ(reader.ReadRecord(words, header), 0);
    // Wider than the condition for a refresh. {true, 3, 0x81, 0} refreshes nothing but still posts
    // the status, while {true, 1, 0x80, 0} does neither, because the source without kTaskErase is
    // no target.
    const bool written = c.targetWritten && c.layoutChangeState != 0 &&
                         (c.drive != 0x80 || (c.taskFlags & kTaskErase) != 0);
    // Both directions are checked: the text and the progress value must be there for a written
    // target and must be absent for the others.
    EXPECT_EQ(platform::StatusRecordText(words, 1) == kDriveFinishStatusText, written);
    EXPECT_EQ(words[8] == 99, written);
    reader.Close();
    // The name is unlinked as well, since a POSIX shared memory object otherwise stays on the
    // system after the program has ended.
    CloseEngineBlock();
    ::shm_unlink(("/zt_drives_status_" + std::to_string(::getpid())).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Layout, CPhysicalDriveLayoutTest,
    ::testing::Values(LayoutCase{true, 1, 0x81, 0, 1},              // a written target
                      LayoutCase{true, 3, 0x81, 0, 0},              // written, the layout stays
                      LayoutCase{true, 0, 0x81, 0, 0},              // nothing changed
                      LayoutCase{false, 1, 0x81, 0, 0},             // nothing written
                      LayoutCase{true, 1, 0x80, 0, 0},              // the source
                      LayoutCase{true, 1, 0x80, kTaskErase, 1}));   // the source erased

TEST_F(CPhysicalDriveTest, ALoopDeviceTargetGetsItsNewPartitionsFromTheKernel)
{
    // Whether this kernel lists the partitions of a loop device at all, by
    // itself or when given them one by one.
    const std::string probe = MakeImage("probe.img", 16384);
    Partition(probe, "label: dos\n2048,8192,83\n");
    const std::string probeDevice = AttachLoop(probe);
    if (probeDevice.empty())
        GTEST_SKIP() << "loop devices cannot be made here";
    if (!disk_test::KernelListsLoopPartition(probeDevice))
        GTEST_SKIP() << "this kernel lists no partitions of loop devices";
    // Builds the place where the kernel shows the first partition: /dev/loop3 gives
    // /sys/class/block/loop3/loop3p1.
    const auto partitionOf = [](const std::string& device) {
        const std::string name = device.substr(device.find_last_of('/') + 1);
        return "/sys/class/block/" + name + "/" + name + "p1";
    };
    // The drive is finished the way the engine finishes it, which tells the
    // kernel about the new table.
    const auto savedEndRequest = g_exitHooks.endRequest;
    // The end request hook is saved before this call and put back right after it, so the way the
    // test program ends is not changed. TearDown clears the layout hook.
    InstallEndRequest();
    g_exitHooks.endRequest = savedEndRequest;

    const std::string image = MakeImage("loop.img", 16384);
    // Attached while the image is still blank, so the kernel finds no partition at this point.
    // Otherwise the check after the finish would pass without any work by the drive.
    const std::string device = AttachLoop(image);
    ASSERT_FALSE(device.empty());
    const std::string partition = partitionOf(device);
    UseDrives({MakeImage("s.img", 64), device});
    TargetWritten(1);
    {
        CPhysicalDrive drive(0x81);
        ASSERT_TRUE(drive.IsOpen());
        ASSERT_TRUE(drive.Drive().IsBlockDevice());
        ASSERT_EQ(drive.Path(), device);
        // A table written through the drive, as a restore writes it.
        Partition(image, "label: dos\n2048,8192,83\n");
        // sfdisk has put the table into the image file behind the loop device. Sector 0, which
        // holds a dos table, is then sent through the drive as well, so that the write goes the
        // way of a real restore.
        Sector sector = disk_test::ReadImageSector(image, 0);
        ASSERT_EQ(drive.Io()->WriteSectors(0, 1, sector.data()), platform::kDriveOk);
        struct stat info = {};
        EXPECT_NE(::stat(partition.c_str(), &info), 0) << "the kernel knew the partition before";
    }
    // The inner block has ended, so the drive is finished. The partition that was unknown a moment
    // ago must now be listed, and telling the kernel must not have counted as a failure.
    struct stat info = {};
    EXPECT_EQ(::stat(partition.c_str(), &info), 0) << partition;
    EXPECT_EQ(g_driveFinishFailures, 0u);
}

// ---- Finishing a clone: its own disk signature ---------------------------------------

struct SignatureCase
{
    uint8_t copyMode;
    bool engineEnding;
    bool confirmationPending;
    uint8_t drive;          // the drive finished (the source is 0x80)
    // The new id is the old one minus 1: 0x1234abcd becomes 0x1234abcc. A case that expects
    // 0x1234abcd expects no write.
    const char* targetId;   // the target's disk id afterwards
    bool fatNotice;
};

class CPhysicalDriveSignatureTest : public CPhysicalDriveTest, public ::testing::WithParamInterface<SignatureCase>
{
};

TEST_P(CPhysicalDriveSignatureTest, TheCloneOfACopyWithExpansion)
{
    const SignatureCase c = GetParam();
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string source = MakeLabelledImage("source.img", "0x1234abcd");
    const std::string target = m_folder + "target.img";
    // The target starts as an exact copy, id included, as a clone does. That lets cmp below show
    // whether anything on it was changed.
    ASSERT_EQ(RunCommand("cp --sparse=always " + Quoted(source) + " " + Quoted(target)).exitCode, 0);
    UseDrives({source, target});
    TargetWritten(c.copyMode);
    g_engineEnding = c.engineEnding;
    const bool pending = c.confirmationPending;
    g_targetConfirmationPending = [pending] { return pending; };
    {
        CPhysicalDrive drive(c.drive);
        ASSERT_TRUE(drive.IsOpen());
    }
    EXPECT_EQ(DiskId(source), "0x1234abcd");
    // For the case that finishes 0x80 the source is looked at once more; the cmp below then shows
    // that the target has not changed either.
    EXPECT_EQ(DiskId(c.drive == 0x81 ? target : source), c.targetId);
    const bool changed = std::string(c.targetId) != "0x1234abcd";
    // cmp ends with 0 for equal files and with 1 for different ones, so an unexpected write
    // anywhere on the target is noticed, not just one to the id.
    EXPECT_EQ(RunCommand("cmp -s " + Quoted(source) + " " + Quoted(target)).exitCode, changed ? 1 : 0);
    // The changed clone is still a sound table.
    EXPECT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin sfdisk --verify " + Quoted(target) + " >/dev/null 2>&1").exitCode,
              0);
    // Only the low four bits choose the kind of copy: 0x24 % 16 is 4, so it waits like plain 4.
    // The pending confirmation is left out on purpose, because that case also pauses for 5000 ms
    // although it writes nothing.
    const bool waited = c.copyMode % 16 == 4 && c.engineEnding && c.drive == 0x81;
    EXPECT_EQ(SleptMs(), waited ? 5000u : 0u);
    EXPECT_EQ(CountPrinted(GetMessageTextByNumber(kMsgFatToNtfsRefused), kAttrInfo), c.fatNotice ? 1u : 0u);
    EXPECT_EQ(g_driveFinishFailures, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Signature, CPhysicalDriveSignatureTest,
    ::testing::Values(SignatureCase{4, true, false, 0x81, "0x1234abcc", false},
                      // The write confirmation was never given: nothing is written.
                      SignatureCase{4, true, true, 0x81, "0x1234abcd", false},
                      // Only while the engine ends.
                      SignatureCase{4, false, false, 0x81, "0x1234abcd", false},
                      // Only for a copy with expansion.
                      SignatureCase{1, true, false, 0x81, "0x1234abcd", false},
                      SignatureCase{3, true, false, 0x81, "0x1234abcd", false},
                      // The source is no target.
                      SignatureCase{4, true, false, 0x80, "0x1234abcd", false},
                      // A clone that asked for FAT conversion: a clone all the same,
                      // and the conversion is refused.
                      SignatureCase{0x24, true, false, 0x81, "0x1234abcc", true}));

TEST_F(CPhysicalDriveTest, ASignatureOfZeroWrapsAround)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string source = MakeLabelledImage("source.img", "0x00000000");
    const std::string target = m_folder + "target.img";
    ASSERT_EQ(RunCommand("cp --sparse=always " + Quoted(source) + " " + Quoted(target)).exitCode, 0);
    UseDrives({source, target});
    TargetWritten(4);
    g_engineEnding = true;
    // The id is an unsigned 32-bit number, so 0 minus 1 gives 0xffffffff. The temporary drive is
    // destroyed at the end of this statement, before sfdisk opens the image.
    CPhysicalDrive(0x81).FinishDrive();
    EXPECT_EQ(DiskId(target), "0xffffffff");
}

TEST_F(CPhysicalDriveTest, ASignatureThatCannotBeWrittenFailsTheRun)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string source = MakeLabelledImage("source.img", "0x1234abcd");
    const std::string target = m_folder + "target.img";
    ASSERT_EQ(RunCommand("cp --sparse=always " + Quoted(source) + " " + Quoted(target)).exitCode, 0);
    UseDrives({source, target});
    g_driveIoWrapper = [](uint8_t, platform::IDriveIo& drive) -> std::unique_ptr<platform::IDriveIo> {
        auto faults = std::make_unique<platform::CFaultInjectingDrive>(drive);
        // The disk id lies in sector 0, so failing writes to that sector stops the new signature
        // and leaves the old id on the target.
        faults->FailWriteOf(0, EIO);
        return faults;
    };
    TargetWritten(4);
    g_engineEnding = true;
    CPhysicalDrive(0x81).FinishDrive();
    EXPECT_EQ(DiskId(target), "0x1234abcd");
    // One failure in total, although the drive is finished by the call and then destroyed. The
    // message carries the Windows code that belongs to EIO.
    EXPECT_EQ(g_driveFinishFailures, 1u);
    EXPECT_EQ(CountPrinted(Formatted(kMsgSignatureNotWritten, 0x81u, kWinErrorIoDevice, WinErrorText(kWinErrorIoDevice)),
                           kAttrError),
              1u);
}

// ---- Finishing: the volumes of a written target -------------------------------------

struct VolumesCase
{
    uint8_t copyMode;
    // A size other than 0 leads to the wait even for a copy mode that would not wait by itself:
    // mode 1 does not wait with 0 but does with 1000.
    uint32_t preSize;
    bool waited;
};

class CPhysicalDriveVolumesTest : public CPhysicalDriveTest, public ::testing::WithParamInterface<VolumesCase>
{
};

TEST_P(CPhysicalDriveVolumesTest, TheVolumeLayerIsAskedAfterANewLayout)
{
    const VolumesCase c = GetParam();
    UseDrives({MakeImage("s.img", 64), MakeImage("t.img", 64)});
    TargetWritten(c.copyMode);
    g_diskRun.preSize = c.preSize;
    std::vector<uint8_t> asked;
    g_waitForVolumesHook = [&](uint8_t drive) { asked.push_back(drive); };
    {
        CPhysicalDrive drive(0x81);
        ASSERT_TRUE(drive.IsOpen());
    }
    // The hook must be called exactly once and with the number of the target. An empty list is
    // expected where the partitions stay as they were.
    EXPECT_EQ(asked, c.waited ? std::vector<uint8_t>{0x81} : std::vector<uint8_t>{});
    // The refusal of the conversion belongs to the same step as the wait. 0x23 has the 0x20 bit
    // and waits, so the notice appears once; 0x21 has the bit too but does not wait, so there is
    // no notice.
    EXPECT_EQ(CountPrinted(GetMessageTextByNumber(kMsgFatToNtfsRefused), kAttrInfo),
              c.waited && (c.copyMode & 0x20) != 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Volumes, CPhysicalDriveVolumesTest,
                         ::testing::Values(VolumesCase{1, 0, false}, VolumesCase{2, 0, false},
                                           VolumesCase{3, 0, true}, VolumesCase{4, 0, true},
                                           VolumesCase{1, 1000, true}, VolumesCase{0x23, 0, true},
                                           VolumesCase{0x21, 0, false}));

// ---- Finishing a multi-clone run ------------------------------------------------------

TEST_F(CPhysicalDriveTest, TheClonesAreFinishedTogether)
{
    UseDrives({MakeImage("s.img", 64), MakeImage("t1.img", 64), MakeImage("t2.img", 64)});
    TargetWritten(1);
    // With this set, finishing one held target finishes the others as well.
    g_diskRun.multiClone = true;
    std::vector<uint8_t> refreshed;
    g_refreshLayoutHook = [&](CPhysicalDrive& drive, int) {
        refreshed.push_back(drive.OpenDrive());
        return 0;
    };
    g_driveIoWrapper = [](uint8_t, platform::IDriveIo& drive) -> std::unique_ptr<platform::IDriveIo> {
        return std::make_unique<CCountingDrive>(drive);
    };
    g_targetHandles.drives[0] = std::make_unique<CPhysicalDrive>(0x81);
    g_targetHandles.drives[1] = std::make_unique<CPhysicalDrive>(0x82);
    EXPECT_TRUE(g_targetHandles.Holds(g_targetHandles.drives[1].get()));
    // Another handle on the same drive number. Holds goes by the object and not by the number, so
    // this one is not held. It is declared after `refreshed`, so it is destroyed while the hook
    // can still write there.
    CPhysicalDrive outsider(0x81);
    EXPECT_FALSE(g_targetHandles.Holds(&outsider));
    EXPECT_FALSE(g_targetHandles.Holds(nullptr));

    g_targetHandles.drives[0]->FinishDrive();
    EXPECT_FALSE(g_targetHandles.drives[0]->IsOpen());
    EXPECT_FALSE(g_targetHandles.drives[1]->IsOpen());
    EXPECT_EQ(g_targetHandles.drives[1]->OpenDrive(), 0);
    // Both targets go through the whole finish, in the order of their slots, though only the first
    // was asked to. Each is refreshed and flushed once.
    EXPECT_EQ(refreshed, (std::vector<uint8_t>{0x81, 0x82}));
    EXPECT_EQ(CCountingDrive::s_flushes, 2u);
    // Finishing the second one now does nothing more.
    g_targetHandles.drives[1]->FinishDrive();
    EXPECT_EQ(refreshed.size(), 2u);
    EXPECT_EQ(CCountingDrive::s_flushes, 2u);

    // Cleared inside the test, because the layout hook writes to the local `refreshed` and must
    // not be called after the test body has returned.
    g_targetHandles.Clear();
    for (const auto& slot : g_targetHandles.drives)
        EXPECT_EQ(slot, nullptr);
}

TEST_F(CPhysicalDriveTest, RemovalOfImageFilesFailsAndRunsNothing)
{
    UseDrives({MakeImage("s.img", 64), MakeImage("t1.img", 64), MakeImage("t2.img", 64)});
    // The fake program would report success, so the two failures expected below can only come from
    // the engine turning the image files away before it runs anything.
    const std::string record = InstallFakeRemovalProgram(0);
    TargetWritten(1);
    g_diskRun.multiClone = true;
    g_diskRun.disconnect = 1;
    g_diskRun.targetDrives[0] = 0x81;
    g_diskRun.targetDrives[1] = 0x82;
    g_targetHandles.drives[0] = std::make_unique<CPhysicalDrive>(0x81);
    g_targetHandles.drives[1] = std::make_unique<CPhysicalDrive>(0x82);
    g_targetHandles.drives[0]->FinishDrive();

    EXPECT_EQ(CountPrinted("\nDisconnect drive 1", kAttrNormal), 1u);
    EXPECT_EQ(CountPrinted("\nDisconnect drive 2", kAttrNormal), 1u);
    // Each target gets its own result; the failure of the first does not stop the attempt on the
    // second.
    EXPECT_EQ(CountPrinted(" failed. ", kAttrNormal), 2u);
    EXPECT_FALSE(PrintedSomething("success"));
    EXPECT_FALSE(PrintedSomething("missing!"));
    struct stat info = {};
    EXPECT_NE(::stat(record.c_str(), &info), 0) << "the removal program ran";

    // Once per run: the second target is closed already.
    s_printed.clear();
    g_targetHandles.drives[1]->FinishDrive();
    EXPECT_FALSE(PrintedSomething("Disconnect drive"));
}

TEST_F(CPhysicalDriveTest, RemovalWithoutTheProgramSaysSo)
{
    UseDrives({MakeImage("s.img", 64), MakeImage("t1.img", 64)});
    // The PATH is cut down to a single empty folder, so udisksctl is not found even on a machine
    // that has it. TearDown brings the saved PATH back.
    const std::string empty = m_folder + "empty/";
    ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
    ::setenv("PATH", empty.c_str(), 1);
    TargetWritten(1);
    g_diskRun.multiClone = true;
    g_diskRun.disconnect = 1;
    g_diskRun.targetDrives[0] = 0x81;
    g_targetHandles.drives[0] = std::make_unique<CPhysicalDrive>(0x81);
    g_targetHandles.drives[0]->FinishDrive();
    EXPECT_EQ(CountPrinted("Required program file udisksctl missing!", kAttrError), 1u);
    // The drive is still announced and reported as failed, in addition to the message about the
    // program.
    EXPECT_EQ(CountPrinted("\nDisconnect drive 1", kAttrNormal), 1u);
    EXPECT_EQ(CountPrinted(" failed. ", kAttrNormal), 1u);
}

TEST_F(CPhysicalDriveTest, RemovalNeedsTheDisconnectSetting)
{
    UseDrives({MakeImage("s.img", 64), MakeImage("t1.img", 64)});
    TargetWritten(1);
    g_diskRun.multiClone = true;
    // The rest of the setup is that of a run that does switch its targets off, so the silence
    // expected below comes from this value alone.
    g_diskRun.disconnect = 0;
    g_diskRun.targetDrives[0] = 0x81;
    g_targetHandles.drives[0] = std::make_unique<CPhysicalDrive>(0x81);
    g_targetHandles.drives[0]->FinishDrive();
    EXPECT_FALSE(PrintedSomething("Disconnect drive"));
}

struct RemovalCase
{
    // The exit status of the fake program. 0 counts as success; 1 and 42 show that other values
    // count as failure, whatever their size.
    int programStatus;
    const char* result;
};

class CPhysicalDriveRemovalTest : public CPhysicalDriveTest, public ::testing::WithParamInterface<RemovalCase>
{
};

TEST_P(CPhysicalDriveRemovalTest, ABlockDeviceIsSwitchedOffThroughTheProgram)
{
    const RemovalCase c = GetParam();
    const std::string image = MakeImage("loop.img", 2048);
    const std::string device = AttachLoop(image);
    if (device.empty())
        GTEST_SKIP() << "loop devices cannot be made here";
    UseDrives({MakeImage("s.img", 64), device});
    const std::string record = InstallFakeRemovalProgram(c.programStatus);
    TargetWritten(1);
    g_diskRun.multiClone = true;
    g_diskRun.disconnect = 1;
    g_diskRun.targetDrives[0] = 0x81;
    g_targetHandles.drives[0] = std::make_unique<CPhysicalDrive>(0x81);
    g_targetHandles.drives[0]->FinishDrive();
    EXPECT_EQ(CountPrinted("\nDisconnect drive 1", kAttrNormal), 1u);
    EXPECT_EQ(CountPrinted(std::string(" ") + c.result + ". ", kAttrNormal), 1u);
    // The record holds the arguments of every call, one line each. Comparing the whole file
    // therefore also shows that the program ran just once for this target.
    EXPECT_EQ(disk_test::ReadFileBytes(record), "power-off -b " + device + "\n");
}

INSTANTIATE_TEST_SUITE_P(Removal, CPhysicalDriveRemovalTest,
                         ::testing::Values(RemovalCase{0, "success"}, RemovalCase{1, "failed"},
                                           RemovalCase{42, "failed"}));

// ---- A drive that opens for nothing -----------------------------------------------------

TEST_F(CPhysicalDriveTest, ABusyDriveIsReportedAndStaysClosed)
{
    // The child gives up its rights below and must still be able to pass through the folder. Only
    // the image itself is closed to it.
    ASSERT_EQ(::chmod(m_folder.c_str(), 0755), 0);
    const std::string locked = MakeImage("locked.img", 100);
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    // The check needs a user without root rights, since root may open a file of mode 0. A child
    // process can drop them for good, and its changes to the disk table and the message lists stay
    // out of the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::getuid() == 0) {
            const gid_t nobody = 65534;
            // The groups go first and the user last, because a process that is no longer root may
            // not change its groups.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                ::setresuid(nobody, nobody, nobody) != 0)
                ::_exit(77);
        }
        // If the file can still be read, the check would prove nothing. 77 tells the parent to
        // skip; it cannot be mistaken for a result, as the four failure bits add up to 15 at most.
        if (::access(locked.c_str(), R_OK) == 0)
            ::_exit(77);
        g_diskTable.Reset(platform::EnumerateDrivesFromList(locked));
        s_printed.clear();
        s_sleeps.clear();
        // A gtest failure in the child would not reach the parent, so each check sets a bit of the
        // exit status. A status of 12, for example, means that the message (4) and the pause (8)
        // were wrong. _exit ends the child without running the fixture's TearDown or the exit
        // handlers it shares with the parent.
        int failures = 0;
        CPhysicalDrive drive;
        if (drive.Open(0x80))
            failures |= 1;
        if (drive.IsOpen() || drive.OpenDrive() != 0 || drive.Status() != 0 || drive.DesiredAccess() != kAccessQuery)
            failures |= 2;
        if (CountPrinted(Formatted(kMsgDriveNotAvailable, 0u, 0x80u), kAttrError) != 1)
            failures |= 4;
        if (SleptMs() != 4000)
            failures |= 8;
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that was ended by a signal has no exit status to read, so this comes before the bits
    // are looked at.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no unprivileged user to test with";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): opened 1, state 2, message 4, pause 8";
}

// ---- The Tova marker ---------------------------------------------------------------------

TEST(TovaMarkerTest, AnywhereFromOffset0To506)
{
    const struct
    {
        int offset;   // -1: none
        // A marker at 506 takes up bytes 506 to 509 and ends just before the 55 AA at 510. From
        // 507 on it would reach into those two bytes, and it is not accepted there.
        bool found;
    } cases[] = {{-1, false}, {0, true}, {1, true}, {255, true}, {506, true}, {507, false}, {508, false}};
    for (const auto& c : cases) {
        uint8_t sector[512];
        std::memset(sector, 0x20, sizeof sector);
        sector[510] = 0x55;
        sector[511] = 0xAA;
        if (c.offset >= 0)
            std::memcpy(sector + c.offset, "ToVa", size_t(std::min(4, 512 - c.offset)));
        EXPECT_EQ(HasTovaMarker(sector), c.found) << c.offset;
    }
    // Upper and lower case count, so TOVA is no marker. Neither are the first three letters alone,
    // here followed by a zero byte.
    uint8_t sector[512] = {};
    std::memcpy(sector + 100, "TOVA", 4);
    EXPECT_FALSE(HasTovaMarker(sector));
    std::memcpy(sector + 200, "ToV", 3);
    EXPECT_FALSE(HasTovaMarker(sector));
}

}  // namespace
