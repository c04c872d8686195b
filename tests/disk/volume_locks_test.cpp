// The volume locks: the record list, the lock over a range with a fake
// backend (mounts, busy devices, the running system's volumes), the records
// filled from a partition chain and a sysfs tree made by the test, the Linux
// backend over fixture tables, the reboot and power-off prompts with a
// recorder for the power command, and, as root, the lock of a mounted file
// system on a loop device.
#include "engine/disk/volume_locks.h"

#include "engine/disk/disk_settings.h"
#include "engine/disk/partition_chain.h"
#include "engine/disk/write_guard.h"
#include "engine/shell/console_screen.h"
#include "engine/shell/message_box.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/text_view.h"
#include "tests/disk/disk_console_fixture.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/shell/console_test_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace
{

using disk_test::CollectPrinted;
using disk_test::CountPrinted;
using disk_test::Formatted;
using disk_test::PrintedSomething;
using disk_test::Quoted;
using disk_test::ReadFileBytes;
using disk_test::RunCommand;
using disk_test::s_printed;

// ---- The fake system -------------------------------------------------------------

// A system as the locks see it: devices with their mount points; an
// exclusive open fails while the device is mounted or while it is busy.
class CFakeBackend : public IVolumeLockBackend
{
public:
    int MountsOf(const std::string& device, std::vector<std::string>& mountPoints) override
    {
        // An unknown device gets an empty entry here, so a device no test added reads as
        // unmounted. The assignment replaces what the caller's vector held, so one vector can
        // serve several calls.
        mountPoints = mounts[device];
        return 0;
    }
    int Unmount(const std::string& mountPoint) override
    {
        // Each attempt is logged before its outcome is known, so a refused unmount or open counts
        // in `calls` as well. Tests rely on this to count retries and to prove that nothing was
        // even tried.
        calls.push_back("umount " + mountPoint);
        // The refusal comes before the entry is touched, so a busy mount point stays in `mounts`
        // and the later exclusive open of its device fails too.
        if (busyMounts.count(mountPoint) != 0)
            return EBUSY;
        for (auto& entry : mounts) {
            auto& points = entry.second;
            for (auto it = points.begin(); it != points.end(); ++it) {
                if (*it == mountPoint) {
                    // Erasing invalidates the iterator and the end of the loop, so the method has
                    // to return at once. Only the first match goes, which is enough while a mount
                    // point belongs to one device.
                    points.erase(it);
                    return 0;
                }
            }
        }
        // A path that no device has mounted gives EINVAL, the error that umount(2) reports for
        // something that is not a mount point.
        return EINVAL;
    }
    int OpenExclusive(const std::string& device, int& handle) override
    {
        calls.push_back("open " + device);
        handle = -1;
        // The mount check stands before the busy counter, so an open tried on a mounted device
        // does not use up one of its planned failures.
        if (!mounts[device].empty())
            return EBUSY;
        // The counter is the number of opens still to fail. With 2, the first call leaves 1 and
        // fails, the second leaves 0 and fails, and the third gets a handle.
        if (busyOpens[device] > 0) {
            --busyOpens[device];
            return EBUSY;
        }
        // Numbers only go up and are not given out twice, so a stale handle cannot match a newer
        // lock. Starting at 100 also keeps them apart from the made-up handle 7 in the record list
        // test.
        handle = nextHandle++;
        held[handle] = device;
        return 0;
    }
    int Release(int handle) override
    {
        // The device name is read from `held` before the erase, since the log needs it. The handle
        // is gone afterwards even when `syncError` makes the call report a failure.
        calls.push_back("release " + held[handle]);
        held.erase(handle);
        return syncError;
    }
    int RereadPartitions(const std::string& diskDevice) override
    {
        calls.push_back("rrpart " + diskDevice);
        return 0;
    }
    bool SpaceOf(const std::string& mountPoint, uint64_t& totalBytes, uint64_t& freeBytes) override
    {
        // When no figures are set for a mount point, the result is false and both outputs keep
        // their old values.
        auto it = space.find(mountPoint);
        if (it == space.end())
            return false;
        totalBytes = it->second.first;
        freeBytes = it->second.second;
        return true;
    }
    uint8_t SystemVolumeBits(const std::string& device) override
    {
        auto it = system.find(device);
        return it == system.end() ? 0 : it->second;
    }
    char LetterOf(const std::string& device) override
    {
        auto it = letters.find(device);
        return it == letters.end() ? 0 : it->second;
    }
    bool DescribeMount(const std::string& mountPoint, MountDescription& mount) override
    {
        // The search runs over the current mounts, so a description can be had only before the
        // unmount; afterwards the same question gives false. The options are fixed text, and
        // MountAgain ignores them.
        for (const auto& entry : mounts)
            for (const std::string& point : entry.second)
                if (point == mountPoint) {
                    mount.source = entry.first;
                    mount.mountPoint = point;
                    mount.fsType = "vfat";
                    mount.options = "rw,nosuid,relatime";
                    mount.superOptions = "rw,fmask=0022";
                    return true;
                }
        return false;
    }
    int MountAgain(const MountDescription& mount) override
    {
        calls.push_back("mount " + mount.source + " " + mount.mountPoint);
        if (failMounts.count(mount.mountPoint) != 0)
            return EIO;
        // The point is appended, so the order of the remounts becomes the order in the vector.
        // That is how a test can compare the vector with the one it started from.
        mounts[mount.source].push_back(mount.mountPoint);
        return 0;
    }

    // Calls that change the system (unmount, open) for a device or mount
    // point containing `part`.
    size_t CallsWith(const std::string& part) const
    {
        // The match is a plain substring search over the whole log line. A device name that is the
        // start of another one would count both, so the names within a test must not be prefixes
        // of each other.
        size_t count = 0;
        for (const std::string& call : calls)
            count += call.find(part) != std::string::npos ? 1 : 0;
        return count;
    }

    // Mount points per device, oldest first. The lock is expected to unmount from the back and the
    // unlock to mount again from the front.
    std::map<std::string, std::vector<std::string>> mounts;
    std::set<std::string> busyMounts;
    std::set<std::string> failMounts;
    std::map<std::string, unsigned> busyOpens;
    // Total bytes first, then free bytes, keyed by mount point and not by device.
    std::map<std::string, std::pair<uint64_t, uint64_t>> space;
    // System volume bits per device. A device without an entry has none and may be locked like any
    // other volume.
    std::map<std::string, uint8_t> system;
    std::map<std::string, char> letters;
    std::map<int, std::string> held;
    std::vector<std::string> calls;
    int nextHandle = 100;
    int syncError = 0;
};

// The ends of the run the locks asked for.
struct ExitCall
{
    uint32_t code;
    std::string text;
};
// RecordExit is a free function without state of its own, so it needs this list at file scope.
// SetUp empties it, and tests that loop over cases empty it again for each case.
std::vector<ExitCall> s_exits;

// The handler returns instead of ending the process. The lock call therefore comes back with
// kLockRunEnded, and the test can look at what was left behind.
void RecordExit(uint32_t code, const std::string& text)
{
    s_exits.push_back({code, text});
}

// The boxes a person answers: the lock question (one letter per box, 'N'
// after the last), the power-off box (one letter per box, 'O' after the
// last); every other box gets Enter.
struct BoxScript
{
    std::string lockAnswers;
    std::string shutdownAnswers;
    unsigned lockBoxes = 0;
    unsigned shutdownBoxes = 0;
    unsigned otherBoxes = 0;
};
BoxScript s_boxes;

// Runs as the console's idle hook: it looks at the presented screen, decides which box is open and
// pushes the key. The two special texts are tested before the button labels, because a box with
// such a text that also shows "[OK]" or "[Yes]" would otherwise just get Enter.
void AnswerBoxes(platform::CMemoryConsoleBackend& backend)
{
    const platform::CConsoleScreen& screen = backend.Presented();
    if (console_test::ScreenHolds(screen, "cannot be protected")) {
        // The counter's value before the increment is the index of the answer. With "YY" the boxes
        // 0 and 1 get 'Y', and a third one would get 'N', so a lock that keeps asking comes to an
        // end.
        const size_t index = s_boxes.lockBoxes++;
        backend.PushText(std::string(1, index < s_boxes.lockAnswers.size() ? s_boxes.lockAnswers[index] : 'N'));
    } else if (console_test::ScreenHolds(screen, "Unplug the source disk")) {
        const size_t index = s_boxes.shutdownBoxes++;
        backend.PushText(
            std::string(1, index < s_boxes.shutdownAnswers.size() ? s_boxes.shutdownAnswers[index] : 'O'));
    } else if (console_test::ScreenHolds(screen, "[OK]") || console_test::ScreenHolds(screen, "[Yes]")) {
        ++s_boxes.otherBoxes;
        backend.PushText("\r");
    }
}

constexpr uint8_t kSourceDisk = 0x80;
// In decimal this is 129, which is why the target's disk device made by AddVolume is called
// "/dev/fkdisk129" in the expected calls.
constexpr uint8_t kTargetDisk = 0x81;

class CVolumeLocksTest : public disk_test::CDiskImageTest
{
protected:
    void SetUp() override
    {
        // The base fixture is set up first and torn down last, since the console, the images and
        // the paths made from `m_folder` build on it.
        CDiskImageTest::SetUp();
        console_test::ConsoleTestOptions options;
        options.fakeClock = true;
        options.interactive = false;
        options.folderPrefix = "zt_locks_work";
        m_console.Open(options);
        s_printed.clear();
        s_exits.clear();
        s_boxes = BoxScript();
        SetProtocolLogSink(&CollectPrinted);
        ResetDiskRunSettings();
        g_volumeLockRun = VolumeLockRunInfo();
        // Both modes are process-wide globals, so they are saved before the next lines overwrite
        // them and put back in TearDown. Otherwise a test in job mode would change the tests that
        // follow it.
        m_savedJobMode = g_jobMode;
        m_savedQuestionMode = g_questionMode;
        g_jobMode = 0;
        // With 3 the prompts may ask; the power tests set 2 to see them refuse. Job mode 0 is
        // needed as well, because in job mode a busy target is not asked about.
        g_questionMode = 3;
        g_diskRun.sourceDrive = kSourceDisk;
        // Copy is the default task here. It has a compare step that an unprotected source can
        // cause to be dropped, which the backup test, with its own flags, must not see.
        g_diskRun.taskFlags = kTaskCopy;
        SetVolumeLockExitHandler(&RecordExit);
        // The list is global and keeps a pointer to a member of this fixture, so TearDown has to
        // take the backend out again before the fixture is destroyed.
        g_volumeLockList.SetBackend(&m_fake);
        InstallVolumeLockGuard();
    }

    void TearDown() override
    {
        // Set back before the unlock, so that the clean-up does not run under a layout change that
        // a test left set.
        g_diskRun.layoutChangeState = 0;
        // This must come before the fake backend is taken out: the handles still in the records
        // are the fake's, and another backend would take such numbers for its own.
        g_volumeLockList.Unlock(0);
        g_volumeLockList.SetBackend(nullptr);
        // The guard hook is global too. Cleared, it leaves no later test asking this fixture's
        // locks whether a device is held.
        g_volumeLockedByRun = nullptr;
        SetVolumeLockExitHandler(nullptr);
        SetProtocolLogSink(nullptr);
        g_jobMode = m_savedJobMode;
        g_questionMode = m_savedQuestionMode;
        ResetDiskRunSettings();
        g_volumeLockRun = VolumeLockRunInfo();
        // The hook is taken off before the console closes. The backend may be null when a test
        // stopped before the console was open.
        if (m_console.Backend() != nullptr)
            m_console.Backend()->SetIdleHook(nullptr);
        ::unsetenv("ZT_POWER_CMD");
        m_console.Close();
        CDiskImageTest::TearDown();
    }

    // A person at the console who answers the boxes.
    void WithPerson()
    {
        // The hook goes on after the reopen, on the backend that is then in place. A failed
        // assertion returns from this helper only, not from the calling test.
        ASSERT_EQ(m_console.ReopenConsole(true), 0);
        m_console.Backend()->SetIdleHook(&AnswerBoxes);
    }

    // A volume on `disk` at `start` with a device "/dev/fk<name>" on the
    // disk "/dev/fk<disk>", mounted at the given points.
    std::string AddVolume(uint8_t disk, uint32_t start, uint32_t length, const std::string& letter,
                          const std::string& name, const std::vector<std::string>& mountPoints = {})
    {
        const std::string device = "/dev/fk" + name;
        // The expected 0 means that a new record was appended. Each disk and start may therefore
        // be added once per filled list, and a test that loops has to empty the list with
        // Unlock(0) first.
        EXPECT_EQ(g_volumeLockList.AddOrUpdate(disk, start, length, letter, kVolumeNotOpen, 0, device,
                                               "/dev/fkdisk" + std::to_string(disk)),
                  0);
        // The mounts are replaced, not added to, so a repeated call for the same device restores
        // its starting state.
        m_fake.mounts[device] = mountPoints;
        return device;
    }

    // The result points into the container that Records() returns, so it should be used at once
    // and looked up again after a change to the list. It is null when no record has exactly this
    // disk and start.
    const VolumeLockRecord* RecordAt(uint8_t disk, uint32_t start) const
    {
        for (const VolumeLockRecord& record : g_volumeLockList.Records())
            if (record.disk == disk && record.start == start)
                return &record;
        return nullptr;
    }

    int Lock(uint8_t disk, uint32_t start, uint32_t length, bool secondPass = false)
    {
        // The text with the locked letter is dropped; the test that checks it calls LockForRestore
        // itself.
        std::string letters;
        return g_volumeLockList.LockForRestore(disk, start, length, secondPass, letters);
    }

    console_test::CConsoleTestEnvironment m_console;
    CFakeBackend m_fake;
    uint8_t m_savedJobMode = 0;
    uint8_t m_savedQuestionMode = 0;
};

// ---- The record list ---------------------------------------------------------------

TEST_F(CVolumeLocksTest, AddOrUpdateAppendsKeepsAndReplaces)
{
    // The rows form one sequence: each works on the list that the rows before it left, so their
    // order is part of the test.
    struct Step
    {
        uint8_t disk;
        uint32_t start;
        const char* letter;
        int handle;
        uint8_t result;
        size_t records;
        const char* letterAfter;  // the record's letter afterwards
        int handleAfter;
    };
    // The results are 0 for appended, 1 for kept and 2 for replaced. In the second row disk 0x80
    // and start 63 are known and the handle is the same, so the new letter X: is ignored and D:
    // stays; the third row brings handle 7, and now letter and handle both change.
    const Step steps[] = {
        {0x80, 63, "D:", kVolumeNotOpen, 0, 1, "D:", kVolumeNotOpen},
        {0x80, 63, "X:", kVolumeNotOpen, 1, 1, "D:", kVolumeNotOpen},  // same handle: nothing changes
        {0x80, 63, "E:", 7, 2, 1, "E:", 7},                            // other handle: replaced
        {0x81, 63, "F:", 7, 0, 2, "F:", 7},                            // other disk
        {0x80, 64, "G:", 7, 0, 3, "G:", 7},                            // other start
        {0x80, 63, "E:", 7, 1, 3, "E:", 7},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(g_volumeLockList.AddOrUpdate(step.disk, step.start, 100, step.letter, step.handle, 0x1234),
                  step.result)
            << unsigned(step.disk) << "/" << step.start << " " << step.letter;
        EXPECT_EQ(g_volumeLockList.Records().size(), step.records);
        const VolumeLockRecord* record = RecordAt(step.disk, step.start);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->letter, step.letterAfter);
        EXPECT_EQ(record->handle, step.handleAfter);
    }
    // Handles 7 are not the backend's: forget them before the list releases.
    for (uint8_t disk : {uint8_t(0x80), uint8_t(0x81)})
        for (uint32_t start : {63u, 64u})
            if (RecordAt(disk, start) != nullptr)
                g_volumeLockList.AddOrUpdate(disk, start, 100, "", kVolumeNotOpen, 0);
}

// The lock puts a handle of the fake into the record. Adding the same extent with kVolumeNotOpen
// is a different handle, so the record is replaced (result 2), and the list must let the old
// handle go or it would stay open with nobody knowing it.
TEST_F(CVolumeLocksTest, ReplacingAHeldHandleReleasesIt)
{
    const std::string device = AddVolume(kTargetDisk, 2048, 1000, "D:", "t1");
    ASSERT_EQ(Lock(kTargetDisk, 2048, 1000), kLockDone);
    ASSERT_TRUE(g_volumeLockList.HoldsOpen(device));
    EXPECT_EQ(g_volumeLockList.AddOrUpdate(kTargetDisk, 2048, 1000, "D:", kVolumeNotOpen, 0), 2);
    EXPECT_EQ(m_fake.held.size(), 0u);
    EXPECT_EQ(m_fake.CallsWith("release " + device), 1u);
    EXPECT_FALSE(g_volumeLockList.HoldsOpen(device));
}

TEST_F(CVolumeLocksTest, FindLetterForExtent)
{
    g_volumeLockList.AddOrUpdate(0x80, 100, 50, "D:", kVolumeNotOpen, 0xD0D0);
    g_volumeLockList.AddOrUpdate(0x80, 200, 50, "    ", kVolumeNotOpen, 0xAAAA);  // no letter
    g_volumeLockList.AddOrUpdate(0x80, 400, 50, "F:", kVolumeNotOpen, 0xF0F0);
    // Added after the record at 400 although it starts before it. The lookup has to pick the
    // nearest start and cannot rely on the order of the list.
    g_volumeLockList.AddOrUpdate(0x80, 300, 50, "E:", kVolumeNotOpen, 0xE0E0);
    // The letter text starts with two bytes that are not letters. The lookup must go by the first
    // character and report no letter, although "G:" follows.
    g_volumeLockList.AddOrUpdate(0x80, 500, 50, std::string("\xDA\x0F" "G:"), kVolumeNotOpen, 0x6060);
    g_volumeLockList.AddOrUpdate(0x81, 0, 1000, "H:", kVolumeNotOpen, 0x8080);
    struct Case
    {
        uint8_t disk;
        uint32_t sector;
        char letter;
        uint32_t serial;
    };
    // A sector in a gap goes to the next record even if that one has no letter: 150 lies behind D
    // (100 to 149), so the record at 200 gives letter 0 and its serial 0xAAAA. A sector inside a
    // record without a letter goes on to the next one: 210 lies in 200 to 249 and gives E at 300.
    const Case cases[] = {
        {0x80, 100, 'D', 0xD0D0},  // first sector of D
        {0x80, 149, 'D', 0xD0D0},  // last sector of D
        {0x80, 150, 0, 0xAAAA},    // in the gap: the next record has no letter
        {0x80, 0, 'D', 0xD0D0},    // before everything: the nearest after
        {0x80, 210, 'E', 0xE0E0},  // inside the record without a letter: the one after (300, not 400)
        {0x80, 360, 'F', 0xF0F0},
        {0x80, 520, 0, 0},         // a colour escape where the letter would be, nothing after
        {0x80, 600, 0, 0},         // past every record
        {0x82, 100, 0, 0},         // a disk without records
        {0x81, 999, 'H', 0x8080},
    };
    for (const Case& c : cases) {
        // Filled with a value that no record has, so the cases expecting serial 0 prove that the
        // lookup writes the output even when it finds nothing.
        uint32_t serial = 0x55555555;
        EXPECT_EQ(g_volumeLockList.FindLetterForExtent(c.disk, c.sector, serial), c.letter)
            << unsigned(c.disk) << "/" << c.sector;
        EXPECT_EQ(serial, c.serial) << unsigned(c.disk) << "/" << c.sector;
    }
}

// ---- Locking a range -------------------------------------------------------------------

TEST_F(CVolumeLocksTest, TwoLockedVolumesAreReportedTogether)
{
    const uint64_t gib = uint64_t(1) << 30;
    const std::string d = AddVolume(kTargetDisk, 2048, 4096, "D:", "t1", {"/media/d", "/srv/bind-of-d"});
    const std::string e = AddVolume(kTargetDisk, 8192, 4096, "E:", "t2", {"/media/e"});
    const std::string outside = AddVolume(kTargetDisk, 20000, 100, "F:", "t3", {"/media/f"});
    // 6 GiB is 6442450944, above the 32-bit limit of 4294967296. Cut to 32 bits the total would
    // come out as 2 GiB and the free space as 1 GiB, so a narrow variable anywhere on the way
    // shows up.
    m_fake.space["/media/d"] = {6 * gib, 5 * gib};  // beyond 32 bits
    m_fake.space["/media/e"] = {100 * 1024, 25 * 1024};
    std::string letters;
    // The range ends before sector 14048. D covers 2048 to 6143 and E 8192 to 12287, so both lie
    // inside, while F starts at 20000 and must be left alone.
    ASSERT_EQ(g_volumeLockList.LockForRestore(kTargetDisk, 2048, 12000, false, letters), kLockDone);

    // The text names the volume locked last, not both of them.
    EXPECT_EQ(letters, "E:");
    EXPECT_EQ(g_volumeLockList.LockedCount(), 2u);
    EXPECT_EQ(g_volumeLockList.UnlockedCount(), 0u);
    // The sums run over both volumes: 6442450944 + 102400 bytes in total and 5368709120 + 25600
    // bytes free.
    EXPECT_EQ(g_volumeLockList.LockedTotalBytes(), 6 * gib + 100 * 1024);
    EXPECT_EQ(g_volumeLockList.LockedFreeBytes(), 5 * gib + 25 * 1024);
    // The middle figure is the used space, total minus free: 6 GiB - 5 GiB = 1 GiB for D. E has
    // 100 KiB - 25 KiB = 75 KiB.
    EXPECT_EQ(CountPrinted(Formatted(kMsgVolumeSpace, 'D', 6 * gib, gib, 5 * gib)), 1u);
    EXPECT_TRUE(PrintedSomething("Total:" + std::to_string(6 * gib)));
    EXPECT_EQ(CountPrinted(Formatted(kMsgVolumeSpace, 'E', uint64_t(100 * 1024), uint64_t(75 * 1024),
                                     uint64_t(25 * 1024))),
              1u);
    EXPECT_EQ(CountPrinted(Formatted(kMsgVolumesLocked)), 1u);
    EXPECT_EQ(CountPrinted(Formatted(kMsgOneVolumeLocked)), 0u);
    EXPECT_EQ(CountPrinted("D E:+"), 1u);
    EXPECT_FALSE(PrintedSomething(":-"));

    // Both mounts of D went, the newest first; the volume outside the range
    // was not touched.
    EXPECT_EQ(m_fake.calls[0], "umount /srv/bind-of-d");
    EXPECT_EQ(m_fake.calls[1], "umount /media/d");
    EXPECT_EQ(m_fake.CallsWith(outside), 0u);
    EXPECT_EQ(m_fake.CallsWith("/media/f"), 0u);
    // A handle of 0 or more marks a held volume. The special states, such as kVolumeNotOpen, are
    // told apart from it by their value.
    EXPECT_GE(RecordAt(kTargetDisk, 2048)->handle, 0);
    EXPECT_GE(RecordAt(kTargetDisk, 8192)->handle, 0);
    EXPECT_EQ(RecordAt(kTargetDisk, 20000)->handle, kVolumeNotOpen);

    // The write guard hears of the locks.
    ASSERT_TRUE(g_volumeLockedByRun);
    EXPECT_TRUE(g_volumeLockedByRun(d));
    EXPECT_TRUE(g_volumeLockedByRun(e));
    EXPECT_FALSE(g_volumeLockedByRun(outside));

    // A second lock over the range finds nothing to do.
    s_printed.clear();
    m_fake.calls.clear();
    ASSERT_EQ(Lock(kTargetDisk, 2048, 12000), kLockDone);
    EXPECT_TRUE(m_fake.calls.empty());
    // The count belongs to the latest call and not to the list as a whole: two volumes are still
    // held, but this call locked none.
    EXPECT_EQ(g_volumeLockList.LockedCount(), 0u);
}

TEST_F(CVolumeLocksTest, OneLockedVolumeAndTheSecondPass)
{
    AddVolume(kTargetDisk, 2048, 4096, "D:", "t1", {"/media/d"});
    AddVolume(kTargetDisk, 8192, 4096, "E:", "t2");
    // A range of one sector, 2048 alone, is enough to lock the whole of D, because any overlap
    // with the extent counts. E at 8192 is not reached.
    ASSERT_EQ(Lock(kTargetDisk, 2048, 1), kLockDone);  // the range holds D only
    EXPECT_EQ(CountPrinted(Formatted(kMsgOneVolumeLocked)), 1u);
    EXPECT_EQ(CountPrinted("D:+"), 1u);

    s_printed.clear();
    // With length 0 the record is found by its start sector. The second pass locks and counts as
    // usual, but prints neither the summary nor the list of letters.
    ASSERT_EQ(Lock(kTargetDisk, 8192, 0, true), kLockDone);  // the start alone, second pass
    EXPECT_EQ(g_volumeLockList.LockedCount(), 1u);
    EXPECT_GE(RecordAt(kTargetDisk, 8192)->handle, 0);
    EXPECT_FALSE(PrintedSomething(":+"));
    EXPECT_EQ(CountPrinted(Formatted(kMsgOneVolumeLocked)), 0u);
}

TEST_F(CVolumeLocksTest, AVolumeWithoutLetterIsLockedByItsDevice)
{
    // With an empty letter the device path takes its place in the printed list, so the user can
    // still tell which volume was locked.
    const std::string device = AddVolume(kTargetDisk, 2048, 4096, "", "t1", {"/run/media/x"});
    ASSERT_EQ(Lock(kTargetDisk, 0, 100000), kLockDone);
    EXPECT_EQ(m_fake.calls.front(), "umount /run/media/x");
    EXPECT_TRUE(g_volumeLockList.HoldsOpen(device));
    EXPECT_EQ(CountPrinted(device + ":+"), 1u);
    // No space line without a letter.
    EXPECT_FALSE(PrintedSomething("Total:"));
}

TEST_F(CVolumeLocksTest, APartitionWithoutDeviceNeedsNoLock)
{
    // The device arguments are left out, so the record has none. There is nothing to unmount or
    // open, and the volume must count neither as a failure nor as left unlocked.
    g_volumeLockList.AddOrUpdate(kTargetDisk, 2048, 4096, "", kVolumeNotOpen, 0);
    ASSERT_EQ(Lock(kTargetDisk, 0, 100000), kLockDone);
    EXPECT_TRUE(m_fake.calls.empty());
    EXPECT_TRUE(s_exits.empty());
    EXPECT_EQ(g_volumeLockList.UnlockedCount(), 0u);
}

TEST_F(CVolumeLocksTest, BusyVolumeYesRetriesUntilItIsFree)
{
    WithPerson();
    const std::string device = AddVolume(kTargetDisk, 2048, 4096, "D:", "t1");
    // The first open and the first retry fail, and the second retry succeeds. That makes two
    // boxes, both answered with yes, and three opens in the log.
    m_fake.busyOpens[device] = 2;
    s_boxes.lockAnswers = "YY";
    ASSERT_EQ(Lock(kTargetDisk, 2048, 4096), kLockDone);
    EXPECT_EQ(s_boxes.lockBoxes, 2u);
    EXPECT_EQ(m_fake.CallsWith("open " + device), 3u);
    EXPECT_TRUE(g_volumeLockList.HoldsOpen(device));
    EXPECT_EQ(LastMessageBoxTitle(), MessageBoxTitle(Formatted(kMsgHintCaption)));
    EXPECT_TRUE(s_exits.empty());
}

TEST_F(CVolumeLocksTest, BusySourceNoGoesOnWithoutTheLock)
{
    WithPerson();
    const std::string busy = AddVolume(kSourceDisk, 2048, 4096, "D:", "s1", {"/media/d"});
    const std::string free = AddVolume(kSourceDisk, 8192, 4096, "E:", "s2");
    // Unmounted, but held by something else all the same.
    const std::string held = AddVolume(kSourceDisk, 16384, 4096, "", "s3", {"/media/held"});
    // D fails at the unmount and keeps its mount. The volume without a letter gets through the
    // unmount and fails at the open, so the two failures leave different states behind.
    m_fake.busyMounts.insert("/media/d");
    // One failure is enough: after the answer no there is no second try, which would have
    // succeeded and left the volume held.
    m_fake.busyOpens[held] = 1;
    s_boxes.lockAnswers = "NN";
    ASSERT_EQ(Lock(kSourceDisk, 0, 100000), kLockDone);
    EXPECT_EQ(s_boxes.lockBoxes, 2u);
    EXPECT_TRUE(s_exits.empty());
    EXPECT_FALSE(g_volumeLockList.HoldsOpen(busy));
    EXPECT_TRUE(g_volumeLockList.HoldsOpen(free));
    // The source can change while it is being read without a lock, so a later compare could report
    // differences that are not copy errors. The list notes that the compare was dropped.
    EXPECT_TRUE(g_volumeLockList.CompareDropped());
    EXPECT_FALSE(g_volumeLockList.HoldsOpen(held));
    // The volumes without protection are named in one text with a blank between them, each by its
    // letter or, without one, by its device: "D /dev/fks3".
    EXPECT_EQ(CountPrinted(Formatted(kMsgVolumesNotProtected, "D " + held), kAttrInfo), 1u);
    EXPECT_EQ(CountPrinted("D " + held + ":-"), 1u);
    EXPECT_EQ(CountPrinted("E:+"), 1u);
    EXPECT_EQ(CountPrinted(Formatted(kMsgOneVolumeLocked)), 1u);

    // The volume that was unmounted without being held is reported at the
    // end as well.
    s_printed.clear();
    g_volumeLockList.Unlock(0);
    EXPECT_EQ(CountPrinted(Formatted(kMsgVolumeStaysUnmounted, held, "/media/held"), kAttrInfo), 1u);
    // D's unmount was refused, so it is still mounted and must not be reported as staying
    // unmounted.
    EXPECT_FALSE(PrintedSomething("/media/d"));
}

TEST_F(CVolumeLocksTest, BusyTargetEndsTheRunAnsweredOrNot)
{
    struct Case
    {
        bool person;
        uint8_t jobMode;
        bool restoreFromImage;
    };
    // Each row holds: person at the console, job mode, restore from an image. The outcome is the
    // same in all of them, since going on without the lock is allowed for a source but not for a
    // target.
    const Case cases[] = {{true, 0, false}, {true, 0, true}, {false, 1, true}, {true, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.person) + "/" + std::to_string(c.jobMode) + "/" +
                     std::to_string(c.restoreFromImage));
        if (c.person)
            WithPerson();
        else
            ASSERT_EQ(m_console.ReopenConsole(false), 0);
        // Empties the list from the round before; otherwise AddVolume would meet its own old
        // record and get something other than 0.
        g_volumeLockList.Unlock(0);
        s_exits.clear();
        s_boxes = BoxScript();
        s_boxes.lockAnswers = "N";
        g_jobMode = c.jobMode;
        g_volumeLockRun.sourceIsImage = c.restoreFromImage;
        if (c.restoreFromImage)
            g_diskRun.sourceDrive = 0xA0;
        else
            g_diskRun.sourceDrive = kSourceDisk;
        const std::string device = AddVolume(kTargetDisk, 2048, 4096, "D:", "t1", {"/media/d"});
        // The assignment replaces the whole set, so the unmount of D is refused in each round and
        // nothing is carried over.
        m_fake.busyMounts = {"/media/d"};

        ASSERT_EQ(Lock(kTargetDisk, 2048, 4096), kLockRunEnded);
        ASSERT_EQ(s_exits.size(), 1u);
        EXPECT_EQ(s_exits[0].code, 255u);
        EXPECT_EQ(s_exits[0].text, Formatted(kMsgTargetVolumeNotLocked, "D: (" + device + ")"));
        EXPECT_FALSE(g_volumeLockList.HoldsOpen(device));
        // A person is asked outside job mode only.
        EXPECT_EQ(s_boxes.lockBoxes, c.person && c.jobMode == 0 ? 1u : 0u);
        if (c.restoreFromImage) {
            EXPECT_EQ(LastMessageBoxTitle(), MessageBoxTitle("Critical restore selected!"));
        }
        // The refused unmount left the mount in place, so a run that ends here has not taken the
        // volume away from its users.
        EXPECT_EQ(m_fake.mounts[device].size(), 1u);
    }
}

TEST_F(CVolumeLocksTest, RunningSystemTargetIsRefusedInEveryMode)
{
    // The disk is an image file; a sysfs tree of the test shows a loop
    // device over it with the partitions the chain names.
    const std::string image = MakeImage("disk.img", 40000);
    // The partitions cover sectors 2048 to 10047 and 12000 to 19999. The sysfs files below repeat
    // these numbers, because a chain entry finds its device by start and size.
    Partition(image, "2048,8000,83\n12000,8000,83\n");
    const std::string before = m_folder + "before.img";
    // The copy is the state to compare with after each refusal. Holes stay holes, so it costs
    // little disk space.
    ASSERT_EQ(RunCommand("cp --sparse=always " + Quoted(image) + " " + Quoted(before)).exitCode, 0);
    const std::string sys = m_folder + "sys";
    const std::string block = sys + "/block/loop9";
    ASSERT_EQ(RunCommand("mkdir -p " + Quoted(block + "/loop") + " " + Quoted(block + "/loop9p1") + " " +
                         Quoted(block + "/loop9p2"))
                  .exitCode,
              0);
    // This path ties the loop device to the image file. The fill compares it with the disk path it
    // is given; without a match the records would have no device.
    disk_test::WriteFileBytes(block + "/loop/backing_file", image + "\n");
    disk_test::WriteFileBytes(block + "/loop/offset", "0\n");
    disk_test::WriteFileBytes(block + "/size", "40000\n");
    for (const auto& part : {std::make_pair("loop9p1", "2048"), std::make_pair("loop9p2", "12000")}) {
        disk_test::WriteFileBytes(block + "/" + part.first + "/partition", "1\n");
        disk_test::WriteFileBytes(block + "/" + part.first + "/start", std::string(part.second) + "\n");
        disk_test::WriteFileBytes(block + "/" + part.first + "/size", "8000\n");
    }
    CPartitionChain chain;
    // The chain reads sectors through the callback only, which copies each one out of the image
    // into the caller's buffer and returns 0 for success. No block device is needed for this.
    ASSERT_EQ(chain.Read(
                  [&image](uint32_t lba, uint8_t* sector) {
                      const disk_test::Sector s = disk_test::ReadImageSector(image, lba);
                      std::copy(s.begin(), s.end(), sector);
                      return 0;
                  },
                  40000),
              kChainOk);
    VolumeLockSources sources;
    sources.sysRoot = sys;
    sources.devRoot = "/devfix/";

    // Job mode comes first, while the console is still the one without a person from SetUp.
    // WithPerson changes it for the rest of the test.
    for (const uint8_t jobMode : {uint8_t(1), uint8_t(0)}) {
        SCOPED_TRACE(unsigned(jobMode));
        if (jobMode == 0)
            WithPerson();
        g_volumeLockList.Unlock(0);
        s_exits.clear();
        // Cleared after the unlock, so that calls logged by the release do not spoil the later
        // check that this round made none.
        m_fake.calls.clear();
        g_jobMode = jobMode;
        // The fill comes after the unlock, which has emptied the list, so each round starts with
        // records that hold nothing.
        ASSERT_EQ(FillVolumeLocksFromChain(g_volumeLockList, kTargetDisk, image, chain, sources), 0);
        m_fake.mounts["/devfix/loop9p1"] = {"/media/other"};
        // Only the second partition belongs to the running system. The first one is an ordinary
        // volume and stands earlier in the range, so it would already be unmounted if the lock
        // checked each volume just before taking it.
        m_fake.mounts["/devfix/loop9p2"] = {"/"};
        m_fake.system["/devfix/loop9p2"] = kSystemStartVolume;

        // The check for system volumes has to cover the whole range before the first unmount. Only
        // then can the refusal leave everything as it was.
        ASSERT_EQ(Lock(kTargetDisk, 0, 40000), kLockRunEnded);
        ASSERT_EQ(s_exits.size(), 1u);
        EXPECT_EQ(s_exits[0].code, 255u);
        EXPECT_EQ(s_exits[0].text, "RESTORE TO ACTIVE SYSTEM DENIED!");
        EXPECT_EQ(LastMessageBoxTitle(), MessageBoxTitle("RESTORE TO ACTIVE SYSTEM DENIED!"));
        // Nothing of the range was unmounted or opened, not even the volume
        // that is not the system's.
        EXPECT_TRUE(m_fake.calls.empty());
        EXPECT_FALSE(g_volumeLockList.HoldsOpen("/devfix/loop9p1"));
        EXPECT_EQ(RunCommand("cmp -s " + Quoted(image) + " " + Quoted(before)).exitCode, 0);
    }
}

TEST_F(CVolumeLocksTest, RunningSystemSourceIsReadWithoutLock)
{
    g_diskRun.taskFlags = kTaskBackup;
    g_volumeLockRun.targetIsImage = true;
    const std::string root = AddVolume(kSourceDisk, 2048, 4096, "C:", "s1", {"/"});
    const std::string work = AddVolume(kSourceDisk, 8192, 4096, "D:", "s2", {"/home"});
    const std::string data = AddVolume(kSourceDisk, 16384, 4096, "E:", "s3", {"/data"});
    m_fake.system[root] = kSystemStartVolume;
    // One volume can carry several bits. This one has the program on it and the image set too, and
    // each of the two is enough to leave it unlocked.
    m_fake.system[work] = kProgramVolume | kImageSetVolume;
    // The system bits that end a run on a target only lead to a read without a lock on a source.
    // The call succeeds and skips C and D, and E is locked as usual.
    ASSERT_EQ(Lock(kSourceDisk, 0, 100000), kLockDone);
    EXPECT_TRUE(s_exits.empty());
    EXPECT_EQ(m_fake.CallsWith(root), 0u);
    EXPECT_EQ(m_fake.CallsWith(work), 0u);
    // The log line of an unmount has the mount point and not the device, so the check by device
    // above would not notice that /home was unmounted.
    EXPECT_EQ(m_fake.CallsWith("umount /home"), 0u);
    // The ordinary volume next to the system volumes still goes through the normal path, so the
    // exception is made per volume and not for the whole range.
    EXPECT_EQ(m_fake.CallsWith("umount /data"), 1u);
    EXPECT_TRUE(g_volumeLockList.HoldsOpen(data));
    EXPECT_EQ(CountPrinted(Formatted(kMsgSystemStartPartitionBackup)), 1u);
    EXPECT_EQ(CountPrinted(Formatted(kMsgProgramPartitionBackup)), 1u);
    EXPECT_EQ(CountPrinted(Formatted(kMsgSystemVolumeNotLocked, "C: (" + root + ")")), 1u);
    EXPECT_EQ(CountPrinted("C D:-"), 1u);
    EXPECT_EQ(CountPrinted("E:+"), 1u);
    EXPECT_TRUE(g_volumeLockList.ImageOnLockedRange());
    EXPECT_FALSE(g_volumeLockList.CompareDropped());  // a backup has no compare to drop
}

// ---- Unlocking ------------------------------------------------------------------------------

TEST_F(CVolumeLocksTest, UnlockByLetterFreesOnlyThatVolume)
{
    const std::string d = AddVolume(kTargetDisk, 2048, 4096, "D:", "t1", {"/media/d"});
    const std::string e = AddVolume(kTargetDisk, 8192, 4096, "E:", "t2");
    const std::string f = AddVolume(kTargetDisk, 16384, 4096, "F:", "t3");
    ASSERT_EQ(Lock(kTargetDisk, 0, 100000), kLockDone);
    // A second record with the same letter, behind the first: the release
    // by letter stops at the first.
    const std::string again = AddVolume(kSourceDisk, 2048, 4096, "D:", "s1");
    // Both locks are held together now, on two disks: three volumes on the target and one on the
    // source, which gives the four handles checked next.
    ASSERT_EQ(Lock(kSourceDisk, 0, 100000), kLockDone);
    ASSERT_EQ(m_fake.held.size(), 4u);
    m_fake.calls.clear();
    s_printed.clear();

    // A lower-case letter finds "D:", so the comparison ignores case.
    g_volumeLockList.Unlock('d');
    EXPECT_TRUE(g_volumeLockList.HoldsOpen(again));
    // The record stays in the list with a state of its own, so it can be told apart from a volume
    // that was never opened.
    EXPECT_EQ(RecordAt(kTargetDisk, 2048)->handle, kVolumeReleasedByLetter);
    EXPECT_GE(RecordAt(kTargetDisk, 8192)->handle, 0);
    EXPECT_GE(RecordAt(kTargetDisk, 16384)->handle, 0);
    EXPECT_EQ(m_fake.calls, std::vector<std::string>{"release " + d});  // no re-read while E and F are held
    EXPECT_EQ(CountPrinted(Formatted(kMsgVolumeStaysUnmounted, "D: (" + d + ")", "/media/d")), 1u);
    EXPECT_FALSE(g_volumeLockList.HoldsOpen(d));
    EXPECT_EQ(g_volumeLockList.Records().size(), 4u);

    // The next lock over the range takes D again.
    m_fake.calls.clear();
    ASSERT_EQ(Lock(kTargetDisk, 0, 100000), kLockDone);
    // Only the open is logged: the earlier lock already removed the mount, and E and F are still
    // held and are passed over.
    EXPECT_EQ(m_fake.calls, std::vector<std::string>{"open " + d});
    EXPECT_TRUE(g_volumeLockList.HoldsOpen(d));

    m_fake.calls.clear();
    s_printed.clear();
    g_volumeLockList.Unlock(0);
    EXPECT_TRUE(g_volumeLockList.Records().empty());
    EXPECT_TRUE(m_fake.held.empty());
    // The target disk's table is read again; the source, only read, keeps
    // its own.
    EXPECT_EQ(m_fake.calls, (std::vector<std::string>{"release " + d, "release " + e, "release " + f,
                                                      "release " + again, "rrpart /dev/fkdisk129"}));
    EXPECT_FALSE(PrintedSomething("stays unmounted"));  // D was reported already
}

// The two roles differ at the end: a source was only read and can be mounted again as it was,
// while a target may hold a different file system by now, so its mounts are only reported.
TEST_F(CVolumeLocksTest, UnlockMountsAnUnchangedSourceAgainAndNotATarget)
{
    const std::string source = AddVolume(kSourceDisk, 2048, 4096, "D:", "s1", {"/media/d", "/srv/bind-of-d"});
    const std::string other = AddVolume(kSourceDisk, 8192, 4096, "F:", "s2", {"/media/f"});
    const std::string target = AddVolume(kTargetDisk, 2048, 4096, "E:", "t1", {"/media/e"});
    // The unmount works, but mounting again fails with EIO. This source must then be reported like
    // a volume that stays unmounted.
    m_fake.failMounts.insert("/media/f");
    // The range ends before 14048 and so takes in both source volumes, at 2048 and at 8192.
    ASSERT_EQ(Lock(kSourceDisk, 2048, 12000), kLockDone);
    ASSERT_EQ(Lock(kTargetDisk, 2048, 4096), kLockDone);
    m_fake.calls.clear();
    s_printed.clear();
    g_volumeLockList.Unlock(0);

    // The source's mounts come back oldest first, after its volume was let
    // go; the written target stays unmounted.
    const auto at = [&](const std::string& call) {
        // A call that is missing gives the size of the log as its position. It would pass as later
        // than the others, so the test first asserts that the mount it compares with is really
        // there.
        return std::find(m_fake.calls.begin(), m_fake.calls.end(), call) - m_fake.calls.begin();
    };
    ASSERT_LT(size_t(at("mount " + source + " /media/d")), m_fake.calls.size());
    // The order matters on a real system: a device held with an exclusive open cannot be mounted,
    // so the handle has to go first.
    EXPECT_LT(at("release " + source), at("mount " + source + " /media/d"));
    EXPECT_LT(at("mount " + source + " /media/d"), at("mount " + source + " /srv/bind-of-d"));
    // The target is named by its device here. Unmount lines carry mount points, so the "mount "
    // inside "umount " cannot give a false hit.
    EXPECT_EQ(m_fake.CallsWith("mount " + target), 0u);
    EXPECT_EQ(m_fake.mounts[source], (std::vector<std::string>{"/media/d", "/srv/bind-of-d"}));
    // What could not be mounted again, and the target, are said to stay
    // unmounted; the source that came back is not.
    EXPECT_EQ(CountPrinted(Formatted(kMsgVolumeStaysUnmounted, "E: (" + target + ")", std::string("/media/e")),
                           kAttrInfo),
              1u);
    EXPECT_EQ(CountPrinted(Formatted(kMsgVolumeStaysUnmounted, "F: (" + other + ")", std::string("/media/f")),
                           kAttrInfo),
              1u);
    EXPECT_FALSE(PrintedSomething("/media/d"));
}

TEST_F(CVolumeLocksTest, UnlockReportsAFailedSync)
{
    const std::string d = AddVolume(kTargetDisk, 2048, 4096, "D:", "t1");
    ASSERT_EQ(Lock(kTargetDisk, 0, 100000), kLockDone);
    // Set only after the lock has worked. The fake returns it from Release, so the error comes up
    // when the volume is let go, the last moment at which lost writes can still be reported.
    m_fake.syncError = EIO;
    g_volumeLockList.Unlock(0);
    EXPECT_EQ(CountPrinted(Formatted(kMsgVolumeSyncFailed, "D: (" + d + ")", std::string(std::strerror(EIO))),
                           kAttrError),
              1u);
}

TEST_F(CVolumeLocksTest, UnlockAllAfterALayoutChangeLeavesTheRestartToTheEnd)
{
    const std::string recorder = m_folder + "power.sh";
    const std::string log = m_folder + "power.log";
    disk_test::WriteFileBytes(recorder, "#!/bin/sh\necho \"$@\" >> " + Quoted(log) + "\n");
    ASSERT_EQ(::chmod(recorder.c_str(), 0755), 0);
    ::setenv("ZT_POWER_CMD", recorder.c_str(), 1);
    WithPerson();
    AddVolume(kTargetDisk, 2048, 4096, "D:", "t1");
    ASSERT_EQ(Lock(kTargetDisk, 0, 100000), kLockDone);

    // Set after the lock, as if the run had written a new partition table while it held the
    // volumes.
    g_diskRun.layoutChangeState = 1;
    const unsigned boxesBefore = s_boxes.otherBoxes;
    // Both ways to unlock are tried, by letter and for everything, because neither may open the
    // restart prompt.
    g_volumeLockList.Unlock('D');
    g_volumeLockList.Unlock(0);
    // The drives are not finished yet: no restart box, nothing started.
    EXPECT_EQ(s_boxes.otherBoxes, boxesBefore);
    // The recorder creates the log on its first start, so empty content means that no power
    // command ran.
    EXPECT_EQ(ReadFileBytes(log), "");
    EXPECT_TRUE(g_volumeLockList.Records().empty());
}

// ---- Records from the partition chain ---------------------------------------------------------

class CVolumeRecordsTest : public CVolumeLocksTest
{
protected:
    // A partition folder of the fixture sysfs tree.
    void AddSysPartition(const std::string& disk, const std::string& name, uint64_t start, uint64_t size)
    {
        const std::string folder = disk + "/" + name;
        ASSERT_EQ(RunCommand("mkdir -p " + Quoted(folder)).exitCode, 0);
        disk_test::WriteFileBytes(folder + "/partition", "1\n");
        disk_test::WriteFileBytes(folder + "/start", std::to_string(start) + "\n");
        disk_test::WriteFileBytes(folder + "/size", std::to_string(size) + "\n");
        // A made-up device number built from the start sector: 2048 gives "259:48".
        disk_test::WriteFileBytes(folder + "/dev", "259:" + std::to_string(start % 1000) + "\n");
    }

    CPartitionChain ReadChain(const std::string& image, uint64_t sectors)
    {
        CPartitionChain chain;
        EXPECT_EQ(chain.Read(
                      [&image](uint32_t lba, uint8_t* sector) {
                          const disk_test::Sector s = disk_test::ReadImageSector(image, lba);
                          std::copy(s.begin(), s.end(), sector);
                          return 0;
                      },
                      sectors),
                  kChainOk);
        return chain;
    }

    // start -> size of every partition sfdisk finds in the image.
    std::map<uint32_t, uint32_t> SfdiskPartitions(const std::string& image)
    {
        std::map<uint32_t, uint32_t> parts;
        const disk_test::CommandResult dump = RunCommand("PATH=$PATH:/sbin:/usr/sbin sfdisk -d " + Quoted(image));
        EXPECT_EQ(dump.exitCode, 0);
        size_t at = 0;
        while ((at = dump.output.find("start=", at)) != std::string::npos) {
            // The offset 6 skips "start=", and stoul skips the blanks before the number. In the
            // same way 5 skips "size=" below.
            const uint32_t start = uint32_t(std::stoul(dump.output.substr(at + 6)));
            const size_t sizeAt = dump.output.find("size=", at);
            const uint32_t size = uint32_t(std::stoul(dump.output.substr(sizeAt + 5)));
            const size_t typeAt = dump.output.find("type=", at);
            // Two characters are taken so that the separator comes along: "5," or "5" with a line
            // end is an extended container, while a longer type that begins with 5 does not match.
            // Containers are left out because they hold no volume themselves.
            const std::string type = dump.output.substr(typeAt + 5, 2);
            if (type != "5," && type != "f," && type != "5\n" && type != "f\n")
                parts[start] = size;
            // Moves the search past the current "start=". Without this the next find would hit the
            // same entry and the loop would not end.
            at = sizeAt;
        }
        return parts;
    }
};

TEST_F(CVolumeRecordsTest, ImageFileLoopDevicesAndTheirPartitions)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string image = MakeImage("disk.img", 100000);
    // Five entries give four volumes: the one at 40000 is an extended container with the two
    // logical partitions at 41000 and 52000 inside it.
    Partition(image, "2048,10000,83\n14000,20000,c\n40000,50000,5\n41000,9000,83\n52000,9000,7\n");
    const std::map<uint32_t, uint32_t> expected = SfdiskPartitions(image);
    ASSERT_EQ(expected.size(), 4u);

    // loop3 reads the image with partitions (the third logical one missing:
    // its node did not appear), loop4 another file, loop6 the image from the
    // second partition's start.
    const std::string sys = m_folder + "sys";
    const std::string loop3 = sys + "/block/loop3";
    ASSERT_EQ(RunCommand("mkdir -p " + Quoted(loop3 + "/loop") + " " + Quoted(sys + "/block/loop4/loop") + " " +
                         Quoted(sys + "/block/loop6/loop") + " " + Quoted(sys + "/block/sda"))
                  .exitCode,
              0);
    disk_test::WriteFileBytes(loop3 + "/loop/backing_file", image + "\n");
    disk_test::WriteFileBytes(loop3 + "/loop/offset", "0\n");
    disk_test::WriteFileBytes(loop3 + "/size", "100000\n");
    AddSysPartition(loop3, "loop3p1", 2048, 10000);
    AddSysPartition(loop3, "loop3p2", 14000, 20000);
    AddSysPartition(loop3, "loop3p3", 40000, 2);  // the extended container
    AddSysPartition(loop3, "loop3p5", 41000, 9000);
    const std::string other = MakeImage("other.img", 100000);
    disk_test::WriteFileBytes(sys + "/block/loop4/loop/backing_file", other + "\n");
    disk_test::WriteFileBytes(sys + "/block/loop4/loop/offset", "0\n");
    // The start and size fit the partition at 52000, but the device belongs to another file. A
    // match by numbers alone would pick this wrong device.
    AddSysPartition(sys + "/block/loop4", "loop4p1", 52000, 9000);
    disk_test::WriteFileBytes(sys + "/block/loop6/loop/backing_file", image + "\n");
    // The offset is in bytes: sector 52000 times 512 is 26624000. The device size below is in
    // sectors, from there to the end of the image: 100000 - 52000 = 48000.
    disk_test::WriteFileBytes(sys + "/block/loop6/loop/offset", std::to_string(52000 * 512) + "\n");
    disk_test::WriteFileBytes(sys + "/block/loop6/size", "48000\n");

    VolumeLockSources sources;
    sources.sysRoot = sys;
    sources.devRoot = "/devfix";
    // Given in lower case; the record is expected to hold it as "G:".
    m_fake.letters["/devfix/loop3p2"] = 'g';
    const CPartitionChain chain = ReadChain(image, 100000);
    ASSERT_EQ(FillVolumeLocksFromChain(g_volumeLockList, kTargetDisk, image, chain, sources), 0);

    // The device and its disk for each start sector. The volume at 52000 has no partition node on
    // loop3, so loop6, which begins exactly there, stands in for it and is its own disk device.
    const std::map<uint32_t, std::pair<std::string, std::string>> devices = {
        {2048, {"/devfix/loop3p1", "/devfix/loop3"}},
        {14000, {"/devfix/loop3p2", "/devfix/loop3"}},
        {41000, {"/devfix/loop3p5", "/devfix/loop3"}},
        {52000, {"/devfix/loop6", "/devfix/loop6"}},
    };
    ASSERT_EQ(g_volumeLockList.Records().size(), expected.size());
    for (const VolumeLockRecord& record : g_volumeLockList.Records()) {
        SCOPED_TRACE(record.start);
        ASSERT_EQ(expected.count(record.start), 1u);
        EXPECT_EQ(record.length, expected.at(record.start));
        EXPECT_EQ(record.disk, kTargetDisk);
        EXPECT_EQ(record.handle, kVolumeNotOpen);
        EXPECT_EQ(record.device, devices.at(record.start).first);
        EXPECT_EQ(record.diskDevice, devices.at(record.start).second);
        EXPECT_EQ(record.letter, record.start == 14000 ? "G:" : "");
    }

    // Without the loop over the second partition its record has no device;
    // a second fill keeps what the list holds.
    ASSERT_EQ(RunCommand("rm -rf " + Quoted(sys + "/block/loop6")).exitCode, 0);
    // The list has to be emptied before the new fill. A record with the same disk, start and
    // handle is kept as it is, so the old device would otherwise remain in it.
    g_volumeLockList.Unlock(0);
    ASSERT_EQ(FillVolumeLocksFromChain(g_volumeLockList, kTargetDisk, image, chain, sources), 0);
    ASSERT_NE(RecordAt(kTargetDisk, 52000), nullptr);
    EXPECT_EQ(RecordAt(kTargetDisk, 52000)->device, "");
    ASSERT_EQ(FillVolumeLocksFromChain(g_volumeLockList, kTargetDisk, image, chain, sources), 0);
    EXPECT_EQ(g_volumeLockList.Records().size(), expected.size());
}

TEST_F(CVolumeRecordsTest, BlockDevicePartitionsFromSysfs)
{
    ZT_REQUIRE_TOOL("sfdisk");
    struct stat info = {};
    // Only the device number of this node is used, because the fill looks a block device up by its
    // number. The partition table comes from the image file.
    if (::stat("/dev/loop0", &info) != 0 || !S_ISBLK(info.st_mode))
        GTEST_SKIP() << "no block device node /dev/loop0 to stand for the disk";
    const std::string image = MakeImage("disk.img", 100000);
    Partition(image, "2048,10000,83\n14000,20000,83\n");
    const std::string sys = m_folder + "sys";
    const std::string disk = sys + "/devices/fake/vdq";
    // The form is "major:minor", such as "7:0" for the first loop device. Sysfs names its links
    // under dev/block like this.
    const std::string number = std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
    ASSERT_EQ(RunCommand("mkdir -p " + Quoted(disk) + " " + Quoted(sys + "/dev/block")).exitCode, 0);
    // Sysfs has a link here to the device's folder, and the partitions are subfolders of that, so
    // the fixture copies this shape.
    ASSERT_EQ(::symlink(disk.c_str(), (sys + "/dev/block/" + number).c_str()), 0);
    AddSysPartition(disk, "vdq1", 2048, 10000);
    // The chain says 20000 sectors and this says 19999. The same start is not enough, since a
    // kernel with an outdated table could otherwise give the device of a partition that has
    // changed.
    AddSysPartition(disk, "vdq2", 14000, 19999);  // the size does not match: not this partition
    VolumeLockSources sources;
    sources.sysRoot = sys;
    sources.devRoot = "/devfix/";
    ASSERT_EQ(FillVolumeLocksFromChain(g_volumeLockList, kTargetDisk, "/dev/loop0", ReadChain(image, 100000),
                                       sources),
              0);
    ASSERT_EQ(g_volumeLockList.Records().size(), 2u);
    EXPECT_EQ(RecordAt(kTargetDisk, 2048)->device, "/devfix/vdq1");
    // The disk device is the path handed to the fill, not a name made from the sysfs folder, which
    // would have been "/devfix/vdq".
    EXPECT_EQ(RecordAt(kTargetDisk, 2048)->diskDevice, "/dev/loop0");
    EXPECT_EQ(RecordAt(kTargetDisk, 14000)->device, "");
}

// ---- The Linux backend over fixture tables ------------------------------------------------------

TEST_F(CVolumeLocksTest, LinuxBackendMountsAndSystemVolumes)
{
    struct stat loop0 = {};
    struct stat loop1 = {};
    struct stat loop2 = {};
    if (::stat("/dev/loop0", &loop0) != 0 || ::stat("/dev/loop1", &loop1) != 0 || ::stat("/dev/loop2", &loop2) != 0 ||
        !S_ISBLK(loop0.st_mode) || !S_ISBLK(loop1.st_mode) || !S_ISBLK(loop2.st_mode))
        GTEST_SKIP() << "no block device nodes /dev/loop0..2";
    auto number = [](const struct stat& info) {
        return std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
    };
    // The mount table has resolved paths, so the folder is resolved too before it is written
    // there. Otherwise a link in the temporary path would keep the program folder from matching
    // its mount.
    char* real = ::realpath(m_console.Folder().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string work = real;
    std::free(real);
    const std::string mountInfo = m_folder + "mountinfo";
    // The table follows /proc/self/mountinfo: the third field is the device number, the fifth the
    // mount point, and a blank in a path is written as \040. The btrfs lines have a number that
    // belongs to no block device, so they can be matched only by the source name after the dash.
    disk_test::WriteFileBytes(mountInfo,
                              "28 1 254:1 / / rw - ext4 /dev/vdz1 rw\n"
                              "40 28 " + number(loop0) + " / /media/my\\040data rw - ext4 /dev/loop0 rw\n"
                              "41 28 " + number(loop0) + " /sub /srv/bind rw - ext4 /dev/loop0 rw\n"
                              "42 28 0:77 / /mnt/btrfs rw - btrfs /dev/loop0 rw\n"
                              "43 28 " + number(loop1) + " / /boot/efi rw - vfat /dev/loop1 rw\n"
                              "44 28 0:78 / " + work + " rw - btrfs /dev/loop2 rw\n");
    const std::string swaps = m_folder + "swaps";
    disk_test::WriteFileBytes(swaps, "Filename\tType\tSize\tUsed\tPriority\n");
    const std::string sys = m_folder + "sys";
    ASSERT_EQ(RunCommand("mkdir -p " + Quoted(sys + "/dev/block")).exitCode, 0);
    VolumeLockSources sources;
    sources.mountInfo = mountInfo;
    sources.swaps = swaps;
    sources.sysRoot = sys;
    CLinuxVolumeLockBackend backend(sources);

    std::vector<std::string> points;
    ASSERT_EQ(backend.MountsOf("/dev/loop0", points), 0);
    // All three ways to a mount are found, in the order of the table: the file system itself, a
    // bind mount of a subfolder, and the btrfs mount known by its source name. The escaped blank
    // is decoded.
    EXPECT_EQ(points, (std::vector<std::string>{"/media/my data", "/srv/bind", "/mnt/btrfs"}));
    ASSERT_EQ(backend.MountsOf("/dev/loop1", points), 0);
    EXPECT_EQ(points, std::vector<std::string>{"/boot/efi"});

    EXPECT_EQ(backend.SystemVolumeBits("/dev/loop0"), 0);
    EXPECT_EQ(backend.SystemVolumeBits("/dev/loop1"), kSystemStartVolume);
    EXPECT_EQ(backend.SystemVolumeBits("/dev/loop2"), kProgramVolume);
    // This file does not exist, as with a backup still to be written. The volume must be found
    // from the path through the longest existing part or the mount point, not by opening the file.
    g_volumeLockRun.imageSetPaths = {"/media/my data/sets/not-yet-written.000"};
    EXPECT_EQ(backend.SystemVolumeBits("/dev/loop0"), kImageSetVolume);

    // A device held by a system device (loop0 under loop1, as a device
    // mapper volume would be) is the system's too.
    g_volumeLockRun.imageSetPaths.clear();
    const std::string folder0 = sys + "/devices/loop0";
    const std::string folder1 = sys + "/devices/loop1";
    ASSERT_EQ(RunCommand("mkdir -p " + Quoted(folder0 + "/holders") + " " + Quoted(folder1 + "/holders")).exitCode, 0);
    disk_test::WriteFileBytes(folder1 + "/dev", number(loop1) + "\n");
    ASSERT_EQ(::symlink(folder0.c_str(), (sys + "/dev/block/" + number(loop0)).c_str()), 0);
    ASSERT_EQ(::symlink(folder1.c_str(), (folder0 + "/holders/loop1").c_str()), 0);
    EXPECT_EQ(backend.SystemVolumeBits("/dev/loop0"), kSystemStartVolume);

    // Swap on a block device.
    disk_test::WriteFileBytes(swaps, "Filename\tType\tSize\tUsed\tPriority\n/dev/loop2 partition 100 0 -2\n");
    // The bits add up: the work folder is still mounted from this device, and the swap entry adds
    // the system bit.
    EXPECT_EQ(backend.SystemVolumeBits("/dev/loop2"), kProgramVolume | kSystemVolume);

    // Without a mount table everything counts as the system's.
    CLinuxVolumeLockBackend blind(VolumeLockSources{m_folder + "missing", swaps, sys, "/dev/"});
    // A table that cannot be read must not look like a table without mounts. Nonzero bits and an
    // error keep a volume of unknown state from being taken as free.
    EXPECT_NE(blind.SystemVolumeBits("/dev/loop0"), 0);
    EXPECT_NE(blind.MountsOf("/dev/loop0", points), 0);
}

// ---- Reboot and power-off --------------------------------------------------------------------------

class CPowerPromptTest : public CVolumeLocksTest
{
protected:
    // The base comes first because the script lies in its folder. Its TearDown also removes the
    // environment variable that is set here.
    void SetUp() override
    {
        CVolumeLocksTest::SetUp();
        m_recorder = m_folder + "power.sh";
        m_log = m_folder + "power.log";
        // The script appends its arguments to the log instead of acting on them, so a started
        // command shows as "poweroff" or "reboot" with a line end and the machine keeps running.
        disk_test::WriteFileBytes(m_recorder, "#!/bin/sh\necho \"$@\" >> " + Quoted(m_log) + "\n");
        // Needed because the prompt turns down a command file without the execute bit.
        ASSERT_EQ(::chmod(m_recorder.c_str(), 0755), 0);
        ::setenv("ZT_POWER_CMD", m_recorder.c_str(), 1);
    }
    std::string Recorded() const { return ReadFileBytes(m_log); }

    std::string m_recorder;
    std::string m_log;
};

TEST_F(CPowerPromptTest, WithoutQuestionsNothingIsStarted)
{
    g_questionMode = 2;
    EXPECT_EQ(PowerOffPrompt(), kPowerNotStarted);
    EXPECT_EQ(RebootPrompt(), kPowerNotStarted);
    EXPECT_EQ(Recorded(), "");
    EXPECT_EQ(CountPrinted(Formatted(kMsgPowerOffNotConfirmed), kAttrError), 1u);
    EXPECT_EQ(CountPrinted(Formatted(kMsgRebootNotConfirmed), kAttrError), 1u);
}

TEST_F(CPowerPromptTest, ScanOnlyShowsTheSimulationBoxAndStartsNothing)
{
    g_diskRun.scanOnly = true;
    // Questions are off, yet the simulation box is expected: the scan-only check comes before the
    // one on the question mode.
    g_questionMode = 2;
    EXPECT_EQ(PowerOffPrompt(), kPowerNotStarted);
    EXPECT_EQ(LastMessageBoxText(), ViewTextToUtf8(Formatted(kMsgSimulationNoReboot)));
    EXPECT_NE(LastMessageBoxText().find("Reboot will not be executed!"), std::string::npos);
    WithPerson();
    EXPECT_EQ(RebootPrompt(), kPowerNotStarted);
    EXPECT_NE(LastMessageBoxText().find("Reboot will not be executed!"), std::string::npos);
    EXPECT_EQ(Recorded(), "");
}

TEST_F(CPowerPromptTest, CancelIsAskedOnceMore)
{
    struct Case
    {
        const char* answers;
        int result;
        const char* recorded;
        unsigned boxes;
        size_t warnings;
    };
    // In "CO" the first Cancel prints the warning and opens a second box, and OK there starts the
    // command. In "CC" the second Cancel is final, so two boxes and one warning are the most that
    // can appear.
    const Case cases[] = {{"O", kPowerStarted, "poweroff\n", 1, 0},
                          {"CO", kPowerStarted, "poweroff\n", 2, 1},
                          {"CC", kPowerNotStarted, "", 2, 1}};
    WithPerson();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers);
        ::unlink(m_log.c_str());
        s_printed.clear();
        // A new script sets the index of the answers back to 0; without it the second case would
        // begin reading behind its first letter.
        s_boxes = BoxScript();
        s_boxes.shutdownAnswers = c.answers;
        EXPECT_EQ(PowerOffPrompt(), c.result);
        EXPECT_EQ(Recorded(), c.recorded);
        EXPECT_EQ(s_boxes.shutdownBoxes, c.boxes);
        EXPECT_EQ(CountPrinted(Formatted(kMsgConfirmNoShutdown), kAttrError), c.warnings);
    }
}

TEST_F(CPowerPromptTest, RebootOnOk)
{
    WithPerson();
    // The reboot box matches neither special text in AnswerBoxes, so it gets a plain Enter, which
    // takes the default button.
    EXPECT_EQ(RebootPrompt(), kPowerStarted);
    EXPECT_EQ(LastMessageBoxTitle(), MessageBoxTitle(Formatted(kMsgRebootRequired)));
    EXPECT_EQ(Recorded(), "reboot\n");
}

TEST_F(CPowerPromptTest, ThePowerCommandIsChecked)
{
    WithPerson();
    const std::string notExecutable = m_folder + "plain.sh";
    disk_test::WriteFileBytes(notExecutable, "#!/bin/sh\necho x >> " + Quoted(m_log) + "\n");
    const std::string failing = m_folder + "fail.sh";
    disk_test::WriteFileBytes(failing, "#!/bin/sh\nexit 3\n");
    ASSERT_EQ(::chmod(failing.c_str(), 0755), 0);
    struct Case
    {
        std::string command;
        unsigned message;
    };
    // The first three are refused before anything starts: a relative name, a file without the
    // execute bit and a folder. The fourth is started and ends with status 3, which gives the
    // other message.
    const Case cases[] = {{"power.sh", kMsgPowerCommandInvalid},
                          {notExecutable, kMsgPowerCommandInvalid},
                          {m_folder, kMsgPowerCommandInvalid},
                          {failing, kMsgPowerCommandFailed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        s_printed.clear();
        ::setenv("ZT_POWER_CMD", c.command.c_str(), 1);
        EXPECT_EQ(PowerOffPrompt(), kPowerFailed);
        if (c.message == kMsgPowerCommandInvalid) {
            EXPECT_EQ(CountPrinted(Formatted(kMsgPowerCommandInvalid, c.command), kAttrError), 1u);
        } else {
            // The message has the full command with its argument and the exit status, so the user
            // can repeat it by hand.
            EXPECT_EQ(CountPrinted(Formatted(kMsgPowerCommandFailed, failing + " poweroff", 3), kAttrError), 1u);
        }
    }
    // The script without the execute bit would have written to the log, so an empty log shows that
    // it was not run through a shell after all.
    EXPECT_EQ(Recorded(), "");
}

// ---- A real loop device (root) -------------------------------------------------------------------------

class CLoopLockTest : public CVolumeLocksTest
{
protected:
    void SetUp() override
    {
        CVolumeLocksTest::SetUp();
        // Takes out the fake that the base SetUp installed, so the locks work on the real system
        // from here on.
        g_volumeLockList.SetBackend(nullptr);
        g_writeGuard.SetSources(WriteGuardSources());
    }
    void TearDown() override
    {
        // The order of these steps matters. The open file comes first because it would keep the
        // unmount below from working.
        if (m_holder >= 0)
            ::close(m_holder);
        // Held partitions are let go before the loop device is detached, since an open partition
        // keeps the device in use. The umount follows because an unlocked source may be mounted
        // again.
        g_volumeLockList.Unlock(0);
        if (!m_mountPoint.empty())
            RunCommand("umount " + Quoted(m_mountPoint) + " 2>/dev/null");
        if (!m_loop.empty())
            RunCommand("PATH=$PATH:/sbin:/usr/sbin losetup -d " + Quoted(m_loop) + " 2>/dev/null");
        g_writeGuard.SetSources(WriteGuardSources());
        CVolumeLocksTest::TearDown();
    }

    // An image with one partition on a loop device, a file system on it
    // (FAT where the kernel has it, else ext2) and mounted; false (with the
    // reason) where the machine does not allow it.
    bool MountedLoopPartition(std::string& why)
    {
        if (::geteuid() != 0) {
            why = "not root";
            return false;
        }
        for (const char* tool : {"losetup", "sfdisk", "partx", "findmnt", "mount"}) {
            if (!disk_test::HaveTool(tool)) {
                why = std::string(tool) + " is not installed";
                return false;
            }
        }
        m_image = MakeImage("loop.img", 81920);
        // The partition ends at 2048 + 65536 = 67584, inside the image of 81920 sectors, and holds
        // 32 MiB.
        Partition(m_image, "2048,65536,c\n");
        const disk_test::CommandResult attach =
            RunCommand("PATH=$PATH:/sbin:/usr/sbin losetup -f --show -P " + Quoted(m_image) + " 2>/dev/null");
        if (attach.exitCode != 0 || attach.output.empty()) {
            why = "losetup -P failed";
            return false;
        }
        // Only the first line of the output is the device name. It is stored at once, so TearDown
        // detaches the device even when a later step fails.
        m_loop = attach.output.substr(0, attach.output.find('\n'));
        m_partition = m_loop + "p1";
        struct stat info = {};
        // The attach does not make the partition nodes appear on every machine, so they are added
        // by hand and the node is checked again afterwards.
        if (::stat(m_partition.c_str(), &info) != 0)
            RunCommand("PATH=$PATH:/sbin:/usr/sbin partx -a " + Quoted(m_loop) + " 2>/dev/null");
        if (::stat(m_partition.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) {
            why = "no partition node for " + m_loop;
            return false;
        }
        m_mountPoint = m_folder + "mnt";
        ::mkdir(m_mountPoint.c_str(), 0700);
        // Each line of this file ends with a tab and the name. Searching with the tab and the line
        // end finds the exact name and not a longer one that contains it.
        const std::string filesystems = ReadFileBytes("/proc/filesystems");
        std::string mkfs;
        if (filesystems.find("\tvfat\n") != std::string::npos && disk_test::HaveTool("mkfs.fat"))
            mkfs = "mkfs.fat";
        else if (filesystems.find("\text2\n") != std::string::npos && disk_test::HaveTool("mkfs.ext2"))
            mkfs = "mkfs.ext2 -q";
        // The conditions run from left to right and stop at the first failure, so nothing is
        // formatted without a tool and nothing is mounted when formatting failed.
        if (mkfs.empty() ||
            RunCommand("PATH=$PATH:/sbin:/usr/sbin " + mkfs + " " + Quoted(m_partition) + " >/dev/null 2>&1")
                    .exitCode != 0 ||
            RunCommand("mount " + Quoted(m_partition) + " " + Quoted(m_mountPoint) + " 2>/dev/null").exitCode != 0) {
            // Nothing is mounted at this point, so the path is cleared and TearDown does not try
            // to unmount it.
            m_mountPoint.clear();
            why = "no file system can be made and mounted on " + m_partition;
            return false;
        }
        disk_test::WriteFileBytes(m_mountPoint + "/file.txt", "data on the volume\n");
        // Brings the cached data down to the image file, so that later reads and byte comparisons
        // of the image see the file system as it is.
        RunCommand("sync");
        return true;
    }

    bool Mounted() const { return RunCommand("findmnt -n " + Quoted(m_mountPoint)).exitCode == 0; }

    CPartitionChain ReadChain()
    {
        CPartitionChain chain;
        EXPECT_EQ(chain.Read(
                      [this](uint32_t lba, uint8_t* sector) {
                          const disk_test::Sector s = disk_test::ReadImageSector(m_image, lba);
                          std::copy(s.begin(), s.end(), sector);
                          return 0;
                      },
                      81920),
                  kChainOk);
        return chain;
    }

    std::string m_image;
    std::string m_loop;
    std::string m_partition;
    std::string m_mountPoint;
    int m_holder = -1;
};

TEST_F(CLoopLockTest, LockUnmountsAndHoldsTheMountedPartition)
{
    std::string why;
    if (!MountedLoopPartition(why))
        GTEST_SKIP() << why;
    // Job mode keeps the lock from asking; there is no person at the console in this test.
    g_jobMode = 1;
    // The starting point: the guard refuses the image because a loop device over it is mounted.
    // The check after the lock has to give a different answer.
    ASSERT_EQ(g_writeGuard.Check(m_image).verdict, WriteGuardVerdict::kMounted);
    ASSERT_EQ(FillVolumeLocksFromChain(g_volumeLockList, kTargetDisk, m_image, ReadChain()), 0);
    ASSERT_EQ(g_volumeLockList.Records().size(), 1u);
    EXPECT_EQ(g_volumeLockList.Records()[0].device, m_partition);
    EXPECT_EQ(g_volumeLockList.Records()[0].diskDevice, m_loop);

    ASSERT_EQ(Lock(kTargetDisk, 0, 81920), kLockDone);
    EXPECT_TRUE(s_exits.empty());
    EXPECT_FALSE(Mounted());
    EXPECT_TRUE(g_volumeLockList.HoldsOpen(m_partition));
    // On Linux O_EXCL without O_CREAT claims a block device for one holder, and a mount makes the
    // same claim. A second open must therefore fail with EBUSY while the lock is held.
    const int second = ::open(m_partition.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    // Copied at once, because later calls may change errno.
    const int secondError = errno;
    if (second >= 0)
        ::close(second);
    EXPECT_LT(second, 0);
    EXPECT_EQ(secondError, EBUSY);
    EXPECT_NE(RunCommand("mount " + Quoted(m_partition) + " " + Quoted(m_mountPoint) + " 2>/dev/null").exitCode, 0);
    // The image may be written now: the partition is no longer mounted, and the one that holds it
    // open is this run.
    EXPECT_EQ(g_writeGuard.Check(m_image).verdict, WriteGuardVerdict::kClear);

    s_printed.clear();
    g_volumeLockList.Unlock(0);
    EXPECT_FALSE(Mounted());
    EXPECT_EQ(CountPrinted(Formatted(kMsgVolumeStaysUnmounted, m_partition, m_mountPoint), kAttrInfo), 1u);
    EXPECT_FALSE(g_volumeLockList.HoldsOpen(m_partition));
}

TEST_F(CLoopLockTest, AnUnchangedSourceIsMountedAgainAsItWas)
{
    std::string why;
    if (!MountedLoopPartition(why))
        GTEST_SKIP() << why;
    // Read before the lock, since the options are gone once the file system is unmounted. The same
    // text after the unlock proves that it did not come back with default options.
    const std::string options = RunCommand("findmnt -n -o OPTIONS " + Quoted(m_mountPoint)).output;
    ASSERT_EQ(FillVolumeLocksFromChain(g_volumeLockList, kSourceDisk, m_image, ReadChain()), 0);
    ASSERT_EQ(Lock(kSourceDisk, 0, 81920), kLockDone);
    EXPECT_FALSE(Mounted());
    EXPECT_TRUE(g_volumeLockList.HoldsOpen(m_partition));
    s_printed.clear();
    g_volumeLockList.Unlock(0);
    EXPECT_TRUE(Mounted()) << "the source was only read: it comes back";
    EXPECT_EQ(RunCommand("findmnt -n -o OPTIONS " + Quoted(m_mountPoint)).output, options);
    EXPECT_EQ(CountPrinted(Formatted(kMsgVolumeStaysUnmounted, m_partition, m_mountPoint), kAttrInfo), 0u);
}

TEST_F(CLoopLockTest, AnOpenFileKeepsTheLockAwayAndNothingIsWritten)
{
    std::string why;
    if (!MountedLoopPartition(why))
        GTEST_SKIP() << why;
    g_jobMode = 1;
    // An open file makes the kernel refuse the unmount with EBUSY. TearDown closes it, so the
    // descriptor is kept in the fixture.
    m_holder = ::open((m_mountPoint + "/file.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(m_holder, 0);
    const std::string copy = m_folder + "before.img";
    // Taken after the sync and the open, right before the lock, so a difference later can only
    // come from the steps under test.
    ASSERT_EQ(RunCommand("cp --sparse=always " + Quoted(m_image) + " " + Quoted(copy)).exitCode, 0);
    ASSERT_EQ(FillVolumeLocksFromChain(g_volumeLockList, kTargetDisk, m_image, ReadChain()), 0);

    ASSERT_EQ(Lock(kTargetDisk, 0, 81920), kLockRunEnded);
    ASSERT_EQ(s_exits.size(), 1u);
    EXPECT_EQ(s_exits[0].code, 255u);
    EXPECT_TRUE(Mounted());
    EXPECT_FALSE(g_volumeLockList.HoldsOpen(m_partition));
    // The failed lock must not have told the guard that the volume is held by this run, or the
    // image would be free to be written while it is still mounted.
    EXPECT_EQ(g_writeGuard.Check(m_image).verdict, WriteGuardVerdict::kMounted);
    EXPECT_EQ(RunCommand("cmp -s " + Quoted(m_image) + " " + Quoted(copy)).exitCode, 0);
}

}  // namespace
