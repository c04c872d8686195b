// The write guard over fixture trees (a mount table, a swap table and a sysfs
// tree made by the test) and, as root, over a real loop device with a mounted
// file system.
#include "engine/disk/write_guard.h"
#include "tests/disk/disk_image_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace
{

using disk_test::Quoted;
using disk_test::RunCommand;

// Four mounts present in each fixture table. None uses major 8 or 7, so the fixture's disk and
// loop devices start out unmounted. The lines for / and /tmp carry a "shared:N" field before the
// lone "-" and the other two do not, so the columns after the dash move from line to line.
const char kBaseMountInfo[] =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "23 28 0:22 / /sys rw,relatime - sysfs sysfs rw\n"
    "28 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vdz1 rw\n"
    "30 28 0:25 / /tmp rw,nosuid shared:5 - tmpfs tmpfs rw\n";
// Column titles that come first in a swap table; a table of just this line means no swap is
// active.
const char kSwapHeader[] = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";

// An escape is a backslash and three octal digits: \040 is 32, a blank; \011 a tab, \012 a
// newline, \134 the backslash itself. Text that does not fit this form must come through
// unchanged.
TEST(WriteGuardHelpersTest, DecodeProcField)
{
    // The doubled backslashes are C++ source escaping; the decoder sees a single one, as in
    // /mnt/my\040data.
    const std::pair<const char*, const char*> cases[] = {
        {"/mnt/plain", "/mnt/plain"},
        {"/mnt/my\\040data", "/mnt/my data"},
        {"/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
        {"/trailing\\04", "/trailing\\04"},   // too short for an escape
        {"/not\\8xx", "/not\\8xx"},           // not octal
        {"\\040\\040", "  "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeProcField(c.first), c.second) << c.first;
}

TEST(WriteGuardHelpersTest, ParseDeviceNumber)
{
    struct Case
    {
        const char* text;
        bool ok;
        unsigned major;
        unsigned minor;
    };
    // 1048575 is 2^20 - 1, the highest minor number Linux uses. 99999999999 does not fit in 32
    // bits and must be refused, not wrapped. The other refusals are a missing half, a missing
    // colon, trailing text, a sign and an empty string.
    const Case cases[] = {{"8:0", true, 8, 0},       {"259:12", true, 259, 12}, {"7:1048575", true, 7, 1048575},
                          {"8:", false, 0, 0},       {":1", false, 0, 0},       {"8", false, 0, 0},
                          {"8:1a", false, 0, 0},     {"-8:1", false, 0, 0},     {"", false, 0, 0},
                          {"99999999999:1", false, 0, 0}};
    for (const Case& c : cases) {
        uint64_t device = 0;
        ASSERT_EQ(ParseDeviceNumber(c.text, device), c.ok) << c.text;
        // The numbers are compared after a successful parse alone; what a failed parse leaves in
        // device is not pinned here.
        if (c.ok) {
            EXPECT_EQ(major(dev_t(device)), c.major) << c.text;
            EXPECT_EQ(minor(dev_t(device)), c.minor) << c.text;
        }
    }
}

// A fixture system: disk sdx (8:0) with partitions sdx1..sdx3 (8:1..8:3),
// loop0 (7:0) with partition loop0p1 (7:1), an unbound loop1, and the drive
// image file that loop0 may read.
class CWriteGuardFixtureTest : public disk_test::CDiskImageTest
{
protected:
    void SetUp() override
    {
        // The base class supplies m_folder and MakeImage, so its set-up comes before the lines
        // that build on them.
        CDiskImageTest::SetUp();
        m_sys = m_folder + "sys";
        m_image = MakeImage("drive.img", 2048);
        m_other = MakeImage("other.img", 2048);
        MakeDevice("class/block/sdx", "8:0", false);
        // Partition folders are nested inside the folder of their disk, as in the kernel's sysfs.
        for (int i = 1; i <= 3; ++i)
            MakeDevice("class/block/sdx/sdx" + std::to_string(i), "8:" + std::to_string(i), true);
        Folder("dev/block");
        // A relative link target counts from the folder holding the link: from sys/dev/block, two
        // steps up lead to sys, then down to class/block/sdx. This gives the number 8:0 a way to
        // its folder.
        ASSERT_EQ(::symlink("../../class/block/sdx", (m_sys + "/dev/block/8:0").c_str()), 0);
        Folder("block");
        ASSERT_EQ(::symlink("../class/block/sdx", (m_sys + "/block/sdx").c_str()), 0);
        MakeDevice("block/loop0", "7:0", false);
        MakeDevice("block/loop0/loop0p1", "7:1", true);
        // The loop folder starts without a backing_file; BindLoop0 adds it later.
        Folder("block/loop0/loop");
        MakeDevice("block/loop1", "7:8", false);   // unbound: no loop folder
        MakeDevice("block/loop2", "7:16", false);
        Folder("block/loop2/loop");
        // loop2 stays bound to other.img in all tests of this fixture, as a loop device that must
        // never be blamed for the drive image.
        Write("block/loop2/loop/backing_file", m_other + "\n");
        SetMounts("");
        SetSwaps("");

        // The guard is a global object, so it is pointed at the fixture paths here. SetMounts and
        // SetSwaps later rewrite the same files, and the paths need no further change.
        WriteGuardSources sources;
        sources.mountInfo = m_folder + "mountinfo";
        sources.swaps = m_folder + "swaps";
        sources.sysRoot = m_sys;
        g_writeGuard.SetSources(sources);
        g_volumeLockedByRun = nullptr;
    }

    void TearDown() override
    {
        // Default sources are put back so that a later test in the same process does not look at
        // this fixture's files.
        g_writeGuard.SetSources(WriteGuardSources());
        g_volumeLockedByRun = nullptr;
        CDiskImageTest::TearDown();
    }

    void Folder(const std::string& relative)
    {
        // mkdir -p creates missing parents and accepts a folder that already exists. A failed
        // ASSERT leaves just this helper; the calling function carries on.
        ASSERT_EQ(RunCommand("mkdir -p " + Quoted(m_sys + "/" + relative)).exitCode, 0);
    }
    void Write(const std::string& relative, const std::string& text)
    {
        disk_test::WriteFileBytes(m_sys + "/" + relative, text);
    }
    void MakeDevice(const std::string& relative, const std::string& number, bool partition)
    {
        // Making holders first also creates the device folder that the files below go into. An
        // empty holders folder means nothing sits on top of the device.
        Folder(relative + "/holders");
        Write(relative + "/dev", number + "\n");
        // The file holds 1 for sdx1 as well as for sdx3, so its presence tells a partition from a
        // whole disk, but its value does not give the partition number in this tree.
        if (partition)
            Write(relative + "/partition", "1\n");
    }
    // Replaces the whole table with the base mounts plus the extra lines. Lines from an earlier
    // call do not pile up, and an empty string takes the table back to the base.
    void SetMounts(const std::string& extra) { disk_test::WriteFileBytes(m_folder + "mountinfo", kBaseMountInfo + extra); }
    void SetSwaps(const std::string& extra) { disk_test::WriteFileBytes(m_folder + "swaps", kSwapHeader + extra); }
    // Overwrites the earlier binding. Passing m_other is how a test takes loop0 away from the
    // drive image, since the backing file entry is not removed.
    void BindLoop0(const std::string& file) { Write("block/loop0/loop/backing_file", file + "\n"); }

    GuardedDriveIdentity DiskIdentity() const
    {
        GuardedDriveIdentity identity;
        identity.blockDevice = true;
        // The device number stands for the disk, so no /dev/sdx node has to exist on the machine
        // running the test.
        identity.rdev = uint64_t(makedev(8, 0));
        return identity;
    }
    GuardedDriveIdentity ImageIdentity() const
    {
        struct stat info = {};
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(::stat(m_image.c_str(), &info), 0);
        GuardedDriveIdentity identity;
        // A regular file is identified by its file system's device number and its inode together;
        // an inode number alone can recur on another file system.
        identity.fileDev = uint64_t(info.st_dev);
        identity.fileInode = uint64_t(info.st_ino);
        return identity;
    }

    std::string m_sys;
    std::string m_image;
    std::string m_other;
};

// One row of the verdict table. The rows are filled by position, so a change in the order of these
// fields means changing each row too.
struct GuardCase
{
    const char* name;
    bool image;                         // the drive is the image file, else disk sdx
    bool loop0ReadsImage;               // loop0 is bound to the image
    std::string mounts;                 // lines added to the mount table
    std::string swaps;                  // lines added to the swap table ("@IMAGE" = the image path)
    std::vector<std::string> holders;   // holder entries to make, relative to sys/
    // Full paths such as /dev/sdx2, compared as exact text by the hook the test installs.
    std::vector<std::string> locked;    // device paths this run locked
    WriteGuardVerdict verdict;
    std::string device;                 // "@IMAGE" = the image path
    // The decoded mount point for a mounted device, the holder's name for a held one, empty for
    // swap.
    std::string detail;
};

TEST_F(CWriteGuardFixtureTest, Verdicts)
{
    const WriteGuardVerdict kClear = WriteGuardVerdict::kClear;
    const WriteGuardVerdict kMounted = WriteGuardVerdict::kMounted;
    const WriteGuardVerdict kSwap = WriteGuardVerdict::kSwap;
    const WriteGuardVerdict kHeld = WriteGuardVerdict::kHeld;
    // The rows come in near pairs that separate causes. 8:17 is a different disk and stays clear,
    // while 8:2 is a partition of sdx. With number 0:45 the source /dev/sdx1 is the only clue. Two
    // rows have 7:1 mounted, but it counts just where loop0 reads the image. A lock on sdx2
    // excuses sdx2 and not the mounted sdx1.
    const std::vector<GuardCase> cases = {
        {"nothing in use", false, false, "", "", {}, {}, kClear, "", ""},
        {"other disk mounted", false, false, "40 28 8:17 / /mnt/other rw - ext4 /dev/sdy1 rw\n", "", {}, {}, kClear,
         "", ""},
        {"partition mounted", false, false, "40 28 8:2 / /mnt/data rw,relatime shared:9 - vfat /dev/sdx2 rw\n", "", {},
         {}, kMounted, "/dev/sdx2", "/mnt/data"},
        {"mount point with a blank", false, false, "40 28 8:1 / /mnt/my\\040stick rw - vfat /dev/sdx1 rw\n", "", {},
         {}, kMounted, "/dev/sdx1", "/mnt/my stick"},
        {"whole disk mounted", false, false, "40 28 8:0 / /media/disk rw - ext4 /dev/sdx rw\n", "", {}, {}, kMounted,
         "/dev/sdx", "/media/disk"},
        {"bind mount of a partition", false, false,
         "40 28 8:3 /sub /srv/bound rw master:3 shared:4 - ext4 /dev/sdx3 rw\n", "", {}, {}, kMounted, "/dev/sdx3",
         "/srv/bound"},
        {"file system with an anonymous number", false, false, "40 28 0:45 / /home rw - btrfs /dev/sdx1 rw\n", "", {},
         {}, kMounted, "/dev/sdx1", "/home"},
        {"partition is swap", false, false, "", "/dev/sdx3                               partition\t8388604\t0\t-2\n",
         {}, {}, kSwap, "/dev/sdx3", ""},
        {"partition held by device mapper", false, false, "", "", {"class/block/sdx/sdx2/holders/dm-0"}, {}, kHeld,
         "/dev/sdx2", "dm-0"},
        {"whole disk held by RAID", false, false, "", "", {"class/block/sdx/holders/md127"}, {}, kHeld, "/dev/sdx",
         "md127"},
        {"mounted partition locked by this run", false, false, "40 28 8:2 / /mnt/data rw - vfat /dev/sdx2 rw\n", "", {},
         {"/dev/sdx2"}, kClear, "", ""},
        {"locked partition, another one mounted", false, false,
         "40 28 8:2 / /mnt/data rw - vfat /dev/sdx2 rw\n41 28 8:1 / /mnt/boot rw - vfat /dev/sdx1 rw\n", "", {},
         {"/dev/sdx2"}, kMounted, "/dev/sdx1", "/mnt/boot"},
        {"image without loop device", true, false, "40 28 7:1 / /mnt/loop rw - vfat /dev/loop0p1 rw\n", "", {}, {},
         kClear, "", ""},
        {"image read by a loop device whose partition is mounted", true, true,
         "40 28 7:1 / /mnt/loop rw - vfat /dev/loop0p1 rw\n", "", {}, {}, kMounted, "/dev/loop0p1", "/mnt/loop"},
        {"image read by a mounted loop device", true, true, "40 28 7:0 / /mnt/whole rw - ext4 /dev/loop0 rw\n", "", {},
         {}, kMounted, "/dev/loop0", "/mnt/whole"},
        {"image's loop device unused", true, true, "40 28 7:16 / /mnt/other rw - ext4 /dev/loop2 rw\n", "", {}, {},
         kClear, "", ""},
        {"image's loop partition held", true, true, "", "", {"block/loop0/loop0p1/holders/dm-3"}, {}, kHeld,
         "/dev/loop0p1", "dm-3"},
        {"image is a swap file", true, false, "", "@IMAGE file\t1024\t0\t-3\n", {}, {}, kSwap, "@IMAGE", ""},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Mounts, swaps and the loop0 binding are rewritten for each row, so nothing from the row
        // before remains in them.
        SetMounts(c.mounts);
        std::string swaps = c.swaps;
        // The image path is known only once SetUp has run, so rows carry a marker; the 6 below is
        // the length of "@IMAGE".
        const size_t at = swaps.find("@IMAGE");
        if (at != std::string::npos)
            swaps.replace(at, 6, m_image);
        SetSwaps(swaps);
        BindLoop0(c.loop0ReadsImage ? m_image : m_other);
        // An empty folder serves as a holder entry, so its name is all there is to report:
        // holders/dm-0 is expected back as dm-0.
        for (const std::string& holder : c.holders)
            Folder(holder);
        const std::set<std::string> locked(c.locked.begin(), c.locked.end());
        // The set is captured by value, because the hook is a global that could otherwise refer to
        // a local of this loop.
        g_volumeLockedByRun = [locked](const std::string& device) { return locked.count(device) != 0; };

        const WriteGuardFinding finding = c.image ? g_writeGuard.CheckIdentity(m_image, ImageIdentity())
                                                  : g_writeGuard.CheckIdentity("/dev/sdx", DiskIdentity());
        // The cast makes a mismatch print as a plain number. EXPECT lets the row finish, so the
        // clean-up below still runs and the next rows are checked.
        EXPECT_EQ(int(finding.verdict), int(c.verdict));
        if (c.verdict != kClear) {
            EXPECT_EQ(finding.device, c.device == "@IMAGE" ? m_image : c.device);
            EXPECT_EQ(finding.detail, c.detail);
        }
        // Holder folders are not covered by the table rewrites; one left behind would turn later
        // clear rows into held ones.
        for (const std::string& holder : c.holders)
            RunCommand("rmdir " + Quoted(m_sys + "/" + holder));
        g_volumeLockedByRun = nullptr;
    }
}

// The check through the file itself: a regular file is examined as an image.
TEST_F(CWriteGuardFixtureTest, CheckStatsTheDrive)
{
    BindLoop0(m_image);
    SetMounts("40 28 7:1 / /mnt/loop rw - vfat /dev/loop0p1 rw\n");
    // No identity is passed here: Check has to work it out from the path, then go from the file to
    // loop0 and on to its mounted partition 7:1.
    const WriteGuardFinding finding = g_writeGuard.Check(m_image);
    EXPECT_EQ(int(finding.verdict), int(WriteGuardVerdict::kMounted));
    EXPECT_EQ(finding.device, "/dev/loop0p1");

    // A drive that does not exist gives kUnchecked, not kClear, so a caller cannot take a failed
    // look for permission.
    const WriteGuardFinding missing = g_writeGuard.Check(m_folder + "no-such.img");
    EXPECT_EQ(int(missing.verdict), int(WriteGuardVerdict::kUnchecked));
}

// Fixture sources are read at every check: a mount made between two checks
// is seen by the second.
TEST_F(CWriteGuardFixtureTest, ChangesBetweenChecksAreSeen)
{
    // The clear result comes first so that a stale answer would show up in the next check.
    EXPECT_EQ(int(g_writeGuard.CheckIdentity("/dev/sdx", DiskIdentity()).verdict), int(WriteGuardVerdict::kClear));
    SetMounts("40 28 8:1 / /mnt/late rw - vfat /dev/sdx1 rw\n");
    const WriteGuardFinding finding = g_writeGuard.CheckIdentity("/dev/sdx", DiskIdentity());
    EXPECT_EQ(int(finding.verdict), int(WriteGuardVerdict::kMounted));
    EXPECT_EQ(finding.detail, "/mnt/late");
    // A new partition appears and is mounted.
    MakeDevice("class/block/sdx/sdx4", "8:4", true);
    // This replaces the sdx1 mount, so the one possible hit is sdx4, which did not exist in the
    // tree at the first two checks. The partition list must therefore be fresh as well as the
    // mount table.
    SetMounts("40 28 8:4 / /mnt/new rw - vfat /dev/sdx4 rw\n");
    EXPECT_EQ(g_writeGuard.CheckIdentity("/dev/sdx", DiskIdentity()).device, "/dev/sdx4");
    // A refusal does not stick: once the mount is gone, the same disk is clear again.
    SetMounts("");
    EXPECT_EQ(int(g_writeGuard.CheckIdentity("/dev/sdx", DiskIdentity()).verdict), int(WriteGuardVerdict::kClear));
}

// When the state cannot be read, nothing may be written.
TEST_F(CWriteGuardFixtureTest, UnreadableStateRefuses)
{
    ASSERT_EQ(::unlink((m_folder + "mountinfo").c_str()), 0);
    WriteGuardFinding finding = g_writeGuard.CheckIdentity("/dev/sdx", DiskIdentity());
    EXPECT_EQ(int(finding.verdict), int(WriteGuardVerdict::kUnchecked));
    // The detail has to name the source that could not be read.
    EXPECT_NE(finding.detail.find("mountinfo"), std::string::npos) << finding.detail;

    // The mount table is put back so that the next refusal can come only from the unknown device.
    SetMounts("");
    GuardedDriveIdentity unknown;
    unknown.blockDevice = true;
    // The detail is expected to show this as "8:32", the major and minor number joined by a colon.
    unknown.rdev = uint64_t(makedev(8, 32));   // no sysfs folder
    finding = g_writeGuard.CheckIdentity("/dev/sdz", unknown);
    EXPECT_EQ(int(finding.verdict), int(WriteGuardVerdict::kUnchecked));
    EXPECT_NE(finding.detail.find("8:32"), std::string::npos) << finding.detail;

    // A kernel without swap support has no swap table: nothing is swap.
    ASSERT_EQ(::unlink((m_folder + "swaps").c_str()), 0);
    // Unlike the missing mount table above, a missing swap table does not block the check.
    EXPECT_EQ(int(g_writeGuard.CheckIdentity("/dev/sdx", DiskIdentity()).verdict), int(WriteGuardVerdict::kClear));
}

// ---- The real system (root) ---------------------------------------------------

class CWriteGuardLoopTest : public disk_test::CDiskImageTest
{
protected:
    void SetUp() override
    {
        CDiskImageTest::SetUp();
        g_writeGuard.SetSources(WriteGuardSources());
        g_volumeLockedByRun = nullptr;
    }
    void TearDown() override
    {
        // A non-empty member marks something to undo. The unmount comes before the detach because
        // the file system sits on the loop device, and both come before the base class clean-up
        // because the mount point and the image lie in the test folder.
        if (!m_mountPoint.empty())
            RunCommand("umount " + Quoted(m_mountPoint) + " 2>/dev/null");
        // The sbin folders are added because a user's PATH may lack them, and losetup is often
        // installed there.
        if (!m_loop.empty())
            RunCommand("PATH=$PATH:/sbin:/usr/sbin losetup -d " + Quoted(m_loop) + " 2>/dev/null");
        g_volumeLockedByRun = nullptr;
        g_writeGuard.SetSources(WriteGuardSources());
        CDiskImageTest::TearDown();
    }

    // A partitioned image whose first partition a loop device maps (from
    // its start) and an ext4 file system there, mounted. Empty when this
    // machine does not allow it.
    bool MountPartitionThroughLoop(std::string& image)
    {
        // Attaching a loop device and mounting need root; without it the test is skipped, not
        // failed.
        if (::geteuid() != 0)
            return false;
        image = MakeImage("mounted.img", 131072);
        // The partition starts at sector 2048. With 512-byte sectors that is 2048 * 512 = 1048576
        // bytes, the offset given to losetup below; change one and the other must follow.
        Partition(image, "2048,,83\n");
        const disk_test::CommandResult attached = RunCommand(
            "PATH=$PATH:/sbin:/usr/sbin losetup -f --show -o 1048576 " + Quoted(image) + " 2>/dev/null");
        if (attached.exitCode != 0)
            return false;
        // --show prints the chosen device and a newline, which is cut off here. The name is stored
        // at once, so TearDown detaches the device even if a later step fails.
        m_loop = attached.output.substr(0, attached.output.find('\n'));
        if (RunCommand("PATH=$PATH:/sbin:/usr/sbin mkfs.ext4 -q " + Quoted(m_loop) + " >/dev/null 2>&1").exitCode != 0)
            return false;
        m_mountPoint = m_folder + "mnt";
        ::mkdir(m_mountPoint.c_str(), 0700);
        if (RunCommand("mount " + Quoted(m_loop) + " " + Quoted(m_mountPoint) + " 2>/dev/null").exitCode != 0) {
            // Cleared so that TearDown does not try to unmount something that was never mounted.
            m_mountPoint.clear();
            return false;
        }
        return true;
    }

    std::string m_loop;
    std::string m_mountPoint;
};

TEST_F(CWriteGuardLoopTest, MountedLoopOverTheImage)
{
    std::string image;
    if (!MountPartitionThroughLoop(image))
        GTEST_SKIP() << "loop devices or mounts are not available here";

    // The image itself and the loop device are both refused.
    WriteGuardFinding finding = g_writeGuard.Check(image);
    EXPECT_EQ(int(finding.verdict), int(WriteGuardVerdict::kMounted));
    // The check was asked about the image, yet the device reported is the loop device that carries
    // the mount.
    EXPECT_EQ(finding.device, m_loop);
    EXPECT_EQ(finding.detail + "/", m_mountPoint + "/");
    finding = g_writeGuard.Check(m_loop);
    EXPECT_EQ(int(finding.verdict), int(WriteGuardVerdict::kMounted));

    // Locked by the run: allowed.
    const std::string loop = m_loop;
    // The hook compares against a copy of the name, so it does not depend on the test object.
    g_volumeLockedByRun = [loop](const std::string& device) { return device == loop; };
    EXPECT_EQ(int(g_writeGuard.Check(image).verdict), int(WriteGuardVerdict::kClear));
    g_volumeLockedByRun = nullptr;

    // Repeated checks keep the tables while nothing changes ...
    EXPECT_EQ(int(g_writeGuard.Check(image).verdict), int(WriteGuardVerdict::kMounted));
    // Taken after a check that has already loaded the tables, so the count starts from a settled
    // state.
    const unsigned reads = g_writeGuard.MountTableReads();
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(int(g_writeGuard.Check(image).verdict), int(WriteGuardVerdict::kMounted));
    // Fifty checks must add no read of the mount table. A mount made or removed by another process
    // during the loop could also raise this count.
    EXPECT_EQ(g_writeGuard.MountTableReads(), reads);

    // ... and the unmount is seen at the next check.
    ASSERT_EQ(RunCommand("umount " + Quoted(m_mountPoint)).exitCode, 0);
    // Tells TearDown that the unmount is already done.
    m_mountPoint.clear();
    EXPECT_EQ(int(g_writeGuard.Check(image).verdict), int(WriteGuardVerdict::kClear));
    // The counter must have moved, which shows that the clear verdict came from a new read and not
    // from the kept table.
    EXPECT_GT(g_writeGuard.MountTableReads(), reads);
    // The loop device is still attached to the image here; being attached without a mount is no
    // reason to refuse.
    EXPECT_EQ(int(g_writeGuard.Check(m_loop).verdict), int(WriteGuardVerdict::kClear));
}

// The system's own root file system lives on some block device: whichever
// it is, writing that device is refused.
TEST_F(CWriteGuardLoopTest, RootFileSystemDeviceRefused)
{
    struct stat root = {};
    ASSERT_EQ(::stat("/", &root), 0);
    const std::string folder = "/sys/dev/block/" + std::to_string(major(root.st_dev)) + ":" +
                               std::to_string(minor(root.st_dev));
    struct stat info = {};
    // Major 0 marks a file system without a block device number of its own, such as overlayfs or
    // btrfs. The sysfs folder is checked too, since a container may not show the device.
    if (major(root.st_dev) == 0 || ::stat(folder.c_str(), &info) != 0)
        GTEST_SKIP() << "the root file system is not on a block device here";
    GuardedDriveIdentity identity;
    identity.blockDevice = true;
    // st_dev of a file names the device its file system lives on, which is the value a block
    // device node carries as its own st_rdev.
    identity.rdev = uint64_t(root.st_dev);
    // The path is a made-up label; the device number in the identity has to lead to the verdict.
    const WriteGuardFinding finding = g_writeGuard.CheckIdentity("/dev/root-disk", identity);
    EXPECT_EQ(int(finding.verdict), int(WriteGuardVerdict::kMounted)) << finding.device << " " << finding.detail;
}

}  // namespace
