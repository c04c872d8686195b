// Drives: which paths become drives 0x80 + n, sizes and geometry of sparse
// images, sector reads and writes checked against the file read on its own,
// the fault injector's failures and short calls, and the IDENTIFY parser.
#include "platform/drives.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using platform::CDrive;
using platform::CFaultInjectingDrive;
using platform::DriveEnumeration;
using platform::DriveIdentity;

// Each test works in a temporary folder of its own. Expected bytes come from the standard
// library's streams, so a wrong offset inside CDrive cannot cancel itself out in the comparison.
class DrivesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/zt_drives_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // The slash is part of m_folder: tests append file names directly, and one test passes
        // m_folder itself as the path of a folder.
        m_folder = std::string(pattern) + "/";
    }
    void TearDown() override
    {
        // The removal is recursive because some tests create subfolders and a FIFO next to their
        // images.
        const std::string command = "rm -rf '" + m_folder + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // A sparse image of `bytes` bytes.
    std::string MakeImage(const std::string& name, uint64_t bytes)
    {
        const std::string path = m_folder + name;
        std::ofstream(path, std::ios::binary).close();
        // Extending an empty file by truncate leaves a hole that reads as zeros, so even an image
        // of 2 TiB takes almost no disk space. EXPECT is used because ASSERT returns without a
        // value and needs a void function.
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes)), 0) << path;
        return path;
    }

    // An image whose byte i is Pattern(i), written without the code under test.
    std::string MakePatternImage(const std::string& name, uint64_t sectors)
    {
        const std::string path = m_folder + name;
        // The stream is destroyed on return, which flushes it, so the caller can open the finished
        // image at once.
        std::ofstream out(path, std::ios::binary);
        for (uint64_t i = 0; i < sectors * 512; ++i)
            out.put(static_cast<char>(Pattern(i)));
        return path;
    }
    // The i / 512 term tells sectors apart. 7 * 512 = 3584 is a multiple of 256, so without it all
    // sectors would be identical. With it, sector n starts with n & 0xFF: byte 512 gives 3584 + 1
    // = 3585, stored as 1. Sectors repeat only at distances that are multiples of 256.
    static uint8_t Pattern(uint64_t i) { return static_cast<uint8_t>((i * 7 + i / 512) & 0xFF); }

    // `length` bytes of the file at `offset`, read with the standard library.
    static std::vector<uint8_t> ReadBack(const std::string& path, uint64_t offset, size_t length)
    {
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        std::vector<uint8_t> data(length);
        in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(length));
        // A short read has to fail here, since the unread rest of the vector stays zero and could
        // match an expected run of zeros.
        EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(length));
        return data;
    }
    static std::vector<uint8_t> ReadAll(const std::string& path)
    {
        // Tests take this copy before writing, apply the same changes to it in memory and compare
        // the whole file afterwards, which also exposes stray writes and a changed length.
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    }
    static uint64_t FileSize(const std::string& path)
    {
        // st_size is the file's length and not its allocated space, so holes in a sparse image
        // count in full.
        struct stat info = {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return static_cast<uint64_t>(info.st_size);
    }

    std::string m_folder;
};

// ---- Enumeration -------------------------------------------------------

TEST_F(DrivesTest, ZtDisksGivesAtMostFifteenDrivesInOrder)
{
    // No image, one image, exactly the limit of fifteen, and one above it.
    for (unsigned images : {0u, 1u, 15u, 16u}) {
        SCOPED_TRACE(images);
        std::vector<std::string> paths;
        std::string list;
        for (unsigned i = 0; i < images; ++i) {
            // The round's image count is part of the name, so the rounds do not share files within
            // the one folder.
            paths.push_back(MakeImage("d" + std::to_string(images) + "_" + std::to_string(i),
                                      1024 * 512));
            // The colon goes in front of every path but the first, so the list has no empty parts;
            // with zero images it is the empty string.
            list += (i ? ":" : "") + paths.back();
        }
        const DriveEnumeration found = platform::EnumerateDrivesFromList(list);
        const unsigned expected = images > 15 ? 15 : images;
        ASSERT_EQ(found.drives.size(), expected);
        for (unsigned i = 0; i < expected; ++i) {
            // The number follows from the position in the list, so the fifteenth and last drive is
            // 0x80 + 14 = 0x8E.
            EXPECT_EQ(found.drives[i].driveNumber, 0x80 + i);
            EXPECT_EQ(found.drives[i].path, paths[i]);
            CDrive drive;
            // Opening by number goes through the enumeration result, and the last argument asks
            // for read-only access. The number alone must be enough to reach the listed image.
            EXPECT_EQ(drive.OpenNumber(found, static_cast<uint8_t>(0x80 + i), false), 0);
            EXPECT_EQ(drive.SectorCount(), 1024u);
        }
        // The 16th path is neither listed nor reachable by number; it is named
        // in a notice.
        CDrive drive;
        // 0x8F is 0x80 + 15, the first number beyond the limit. It has no entry in the smaller
        // rounds either, so the same result is expected in all four.
        EXPECT_EQ(drive.OpenNumber(found, 0x8F, false), platform::kDriveNoNumber);
        EXPECT_FALSE(drive.IsOpen());
        if (images == 16) {
            ASSERT_EQ(found.notices.size(), 1u);
            EXPECT_NE(found.notices[0].find(paths[15]), std::string::npos);
            EXPECT_EQ(found.leftOut, std::vector<std::string>{paths[15]});
        } else {
            EXPECT_TRUE(found.notices.empty());
            EXPECT_TRUE(found.leftOut.empty());
        }
    }
}

TEST_F(DrivesTest, ZtDisksSkipsEmptyPartsAndIsUsedEvenWhenEmpty)
{
    // Leading, doubled and trailing colons yield no entries and use up no drive numbers. The test
    // creates neither image, so listing a path does not depend on the file being there.
    const DriveEnumeration found = platform::EnumerateDrivesFromList("::/a.img::/b.img:");
    ASSERT_EQ(found.drives.size(), 2u);
    EXPECT_EQ(found.drives[0].path, "/a.img");
    EXPECT_EQ(found.drives[1].path, "/b.img");
    EXPECT_EQ(found.drives[1].driveNumber, 0x81);

    // Set but empty: no drives at all, not the machine's own disks.
    ASSERT_EQ(::setenv("ZT_DISKS", "", 1), 0);
    EXPECT_TRUE(platform::EnumerateDrives().drives.empty());
    ASSERT_EQ(::setenv("ZT_DISKS", "/x.img:/y.img", 1), 0);
    const DriveEnumeration fromEnv = platform::EnumerateDrives();
    // The variable is removed before the fatal assertion below can leave the test; otherwise later
    // EnumerateDrives calls in this process would still see it.
    ASSERT_EQ(::unsetenv("ZT_DISKS"), 0);
    ASSERT_EQ(fromEnv.drives.size(), 2u);
    EXPECT_EQ(fromEnv.drives[1].path, "/y.img");
}

TEST_F(DrivesTest, SysfsListsWholeDisksSortedAndSkipsVirtualDevices)
{
    // A folder of empty subfolders stands for the system's block device list, so the result does
    // not depend on the disks of the machine.
    const std::string sys = m_folder + "block/";
    ASSERT_EQ(::mkdir(sys.c_str(), 0700), 0);
    // Only sdb, vda, sda and nvme0n1 count as whole disks here. They are created out of order so
    // that the sorting can be seen in the result.
    for (const char* name : {"sdb", "loop0", "vda", "ram1", "zram0", "dm-0", "md127", "sr0",
                             "fd0", "sda", "nvme0n1"})
        ASSERT_EQ(::mkdir((sys + name).c_str(), 0700), 0);
    // The device folder is given without a trailing slash here and with one in the next test; both
    // must yield paths with a single slash.
    const DriveEnumeration found = platform::EnumerateDrivesFromSysfs(sys, "/dev");
    std::vector<std::string> paths;
    for (const auto& entry : found.drives)
        paths.push_back(entry.path);
    // Names are in plain character order: nvme0n1, sda, sdb, vda. Numbers are given after sorting
    // and skipping, so vda at index 3 becomes 0x83.
    EXPECT_EQ(paths, (std::vector<std::string>{"/dev/nvme0n1", "/dev/sda", "/dev/sdb",
                                               "/dev/vda"}));
    EXPECT_EQ(found.drives[3].driveNumber, 0x83);
}

TEST_F(DrivesTest, SysfsServesAtMostFifteenDisks)
{
    const std::string sys = m_folder + "block/";
    ASSERT_EQ(::mkdir(sys.c_str(), 0700), 0);
    for (char c = 'a'; c <= 'q'; ++c)   // 17 disks
        ASSERT_EQ(::mkdir((sys + "sd" + c).c_str(), 0700), 0);
    const DriveEnumeration found = platform::EnumerateDrivesFromSysfs(sys, "/dev/");
    ASSERT_EQ(found.drives.size(), 15u);
    // The fifteenth letter is o, so sda to sdo take 0x80 to 0x8E, while sdp and sdq are left over.
    EXPECT_EQ(found.drives[14].path, "/dev/sdo");
    EXPECT_EQ(found.drives[14].driveNumber, 0x8E);
    // One notice for each of the two disks left out.
    EXPECT_EQ(found.notices.size(), 2u);
    EXPECT_EQ(found.leftOut, (std::vector<std::string>{"/dev/sdp", "/dev/sdq"}));
}

// ---- Size, geometry, refusals -------------------------------------------

TEST_F(DrivesTest, SizesGeometryAndServabilityOfSparseImages)
{
    struct Case
    {
        // The image is made this many 512-byte sectors long.
        uint64_t sectors;
        uint64_t cylinders;   // sectors / 16065, worked out by hand
        // The same count limited to 16 bits: it stays at 0xFFFF once the full value exceeds 65535
        // and does not wrap around.
        uint16_t cylinders16;
        int servable;
    };
    // The rows sit on both sides of each limit. 16064 sectors past a cylinder boundary still round
    // down to the lower count, 65535 fits 16 bits exactly, and 70000 is clipped. A count of
    // 0xFFFFFFFF is the largest that is servable; one sector more is refused, although its
    // cylinder count is still the same.
    const Case cases[] = {
        {0x0FFFEB05ull - 1, 16708, 16708, 0},   // 0x0FFFEB05 = 16709 x 16065 exactly
        {0x0FFFEB05ull, 16709, 16709, 0},
        {0x0FFFEB05ull + 1, 16709, 16709, 0},
        {65534ull * 16065 + 16064, 65534, 65534, 0},
        {65535ull * 16065, 65535, 0xFFFF, 0},
        {70000ull * 16065, 70000, 0xFFFF, 0},
        {0xFFFFFFFFull, 267349, 0xFFFF, 0},   // 267349 x 16065 = 4,294,961,685
        {0x100000000ull, 267349, 0xFFFF, platform::kDriveTooLarge},
        {0x100000005ull, 267349, 0xFFFF, platform::kDriveTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        // The rounds reuse one name. MakeImage empties the existing file before it sets the new
        // length, so nothing of the previous size remains.
        const std::string path = MakeImage("size.img", c.sectors * 512);
        CDrive drive;
        // Open succeeds for images that are too large as well; the refusal comes only from
        // CheckServable, so a caller has to ask for it separately.
        ASSERT_EQ(drive.Open(path, false), 0);
        EXPECT_FALSE(drive.IsBlockDevice());
        EXPECT_EQ(drive.SectorCount(), c.sectors);
        EXPECT_EQ(drive.SizeBytes(), c.sectors * 512);
        EXPECT_EQ(drive.LogicalSectorSize(), 512u);
        const platform::DriveGeometry geometry = drive.Geometry();
        // Heads and sectors per track are fixed for all sizes, 255 * 63 = 16065 sectors to a
        // cylinder, and only the cylinder count varies.
        EXPECT_EQ(geometry.heads, 255);
        EXPECT_EQ(geometry.sectorsPerTrack, 63);
        EXPECT_EQ(geometry.cylinders, c.cylinders);
        EXPECT_EQ(geometry.cylinders16, c.cylinders16);
        EXPECT_EQ(drive.CheckServable(), c.servable);
    }
}

// This function takes plain numbers and needs no open drive, so it can be tried with sector sizes
// that an image file does not report.
TEST(DriveServableTest, OnlyFiveHundredTwelveByteSectorsAndThirtyTwoBitSizes)
{
    struct Case
    {
        uint64_t sectors;
        uint32_t sectorSize;
        int expected;
    };
    // The sector size is judged before the sector count, which decides the code when both are
    // wrong. Zero sectors of 512 bytes are accepted.
    const Case cases[] = {
        {0, 512, 0},
        {0xFFFFFFFFull, 512, 0},
        {0x100000000ull, 512, platform::kDriveTooLarge},
        {UINT64_MAX, 512, platform::kDriveTooLarge},
        {1000, 4096, platform::kDriveBadSectorSize},
        {1000, 520, platform::kDriveBadSectorSize},
        {1000, 0, platform::kDriveBadSectorSize},
        // A 4K-sector disk that is also too large is refused for its sectors.
        {0x100000000ull, 4096, platform::kDriveBadSectorSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        SCOPED_TRACE(c.sectorSize);
        EXPECT_EQ(platform::CheckServable(c.sectors, c.sectorSize), c.expected);
    }
}

TEST_F(DrivesTest, PartialLastSectorOfAFileIsNotCounted)
{
    CDrive drive;
    // 3 * 512 + 100 = 1636 bytes: three whole sectors and a rest of 100 bytes. SizeBytes keeps the
    // rest, while SectorCount rounds down.
    ASSERT_EQ(drive.Open(MakeImage("odd.img", 3 * 512 + 100), false), 0);
    EXPECT_EQ(drive.SectorCount(), 3u);
    EXPECT_EQ(drive.SizeBytes(), 3u * 512 + 100);
    uint8_t buffer[512];
    // Sector 3 is the one that exists only in part. Its 100 bytes must not be returned as a
    // shortened sector, so the read is refused as out of range.
    EXPECT_EQ(drive.ReadSectors(3, 1, buffer), platform::kDriveOutOfRange);
}

TEST_F(DrivesTest, OpenRefusesWhatIsNotADrive)
{
    const std::string fifo = m_folder + "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case
    {
        std::string path;
        int result;
        int error;
    };
    // A path that cannot be opened keeps the system's errno. One that exists but is neither a
    // regular file nor a block device is reported with ENODEV.
    const Case cases[] = {
        {m_folder + "missing.img", platform::kDriveOpenFailed, ENOENT},
        {m_folder, platform::kDriveNotADrive, ENODEV},   // a folder (read-only open)
        {"/dev/null", platform::kDriveNotADrive, ENODEV},
        {fifo, platform::kDriveNotADrive, ENODEV},   // must not hang waiting for a writer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CDrive drive;
        EXPECT_EQ(drive.Open(c.path, false), c.result);
        // The errno stays readable after the failed Open, although the drive itself is left
        // closed.
        EXPECT_EQ(drive.LastErrno(), c.error);
        EXPECT_FALSE(drive.IsOpen());
    }
}

TEST_F(DrivesTest, DriveDescriptorIsCloseOnExec)
{
    const std::string path = MakeImage("cloexec.img", 4096);
    CDrive drive;
    // Opened for writing, so that the access mode checked at the end must be O_RDWR.
    ASSERT_EQ(drive.Open(path, true), 0);
    // Find the descriptor by its target in /proc/self/fd.
    int found = -1;
    for (int fd = 0; fd < 1024 && found < 0; ++fd) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        // readlink does not terminate its result, so the string is built from the returned length.
        // Unused descriptor numbers give -1 and are passed over.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path)
            found = fd;
    }
    ASSERT_GE(found, 0);
    EXPECT_NE(::fcntl(found, F_GETFD) & FD_CLOEXEC, 0);
    // The close-on-exec flag belongs to the descriptor and is read with F_GETFD, the access mode
    // comes from F_GETFL. The mode is a value within the flags and not a single bit, hence the
    // O_ACCMODE mask.
    EXPECT_EQ(::fcntl(found, F_GETFL) & O_ACCMODE, O_RDWR);
}

TEST_F(DrivesTest, MovedDriveKeepsTheHandleAndTheSourceIsClosed)
{
    const std::string path = MakePatternImage("move.img", 4);
    CDrive first;
    ASSERT_EQ(first.Open(path, false), 0);
    // The open file, path and size all pass to the new object. The source must end up closed, or
    // two objects would own and close the same descriptor.
    CDrive second(std::move(first));
    EXPECT_FALSE(first.IsOpen());   // NOLINT(bugprone-use-after-move): moved-from state is defined
    ASSERT_TRUE(second.IsOpen());
    EXPECT_EQ(second.Path(), path);
    EXPECT_EQ(second.SectorCount(), 4u);
    std::vector<uint8_t> buffer(512);
    ASSERT_EQ(second.ReadSectors(1, 1, buffer.data()), 0);
    EXPECT_EQ(buffer, ReadBack(path, 512, 512));

    CDrive third;
    // The target of the assignment already has an image of one sector open. A count of 4
    // afterwards shows that its old state was replaced by the moved one.
    ASSERT_EQ(third.Open(MakeImage("other.img", 512), false), 0);
    third = std::move(second);
    EXPECT_EQ(third.SectorCount(), 4u);
    EXPECT_FALSE(second.IsOpen());   // NOLINT(bugprone-use-after-move)
}

// ---- Block devices (loop devices; skipped where they cannot be made) ----

// Attaches `image` to a free loop device with `options`; "" when that is not
// possible here (no privileges, no loop driver).
std::string AttachLoop(const std::string& image, const std::string& options)
{
    // -f picks a free device and --show prints its name, which is the only way the caller learns
    // which device it got. Error output is dropped because failing here just leads to a skipped
    // test.
    const std::string command =
        "losetup -f --show " + options + " '" + image + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return std::string();
    char line[256] = {};
    // The line has to be read before pclose, which ends the pipe.
    const bool got = std::fgets(line, sizeof(line), pipe) != nullptr;
    ::pclose(pipe);
    std::string device = got ? std::string(line) : std::string();
    while (!device.empty() && (device.back() == '\n' || device.back() == ' '))
        device.pop_back();
    // For output "/dev/loop7\n" the loop above leaves "/dev/loop7". Anything without the /dev/loop
    // prefix, including an empty string, counts as not attached.
    return device.compare(0, 9, "/dev/loop") == 0 ? device : std::string();
}

// Owns one attached loop device for the length of a scope, so it is detached even when a skip or a
// fatal assertion leaves the test early.
class CLoopDevice
{
public:
    CLoopDevice(const std::string& image, const std::string& options)
        : m_device(AttachLoop(image, options))
    {
    }
    ~CLoopDevice()
    {
        // An empty name means that nothing was attached and there is nothing to detach.
        if (!m_device.empty())
            std::system(("losetup -d '" + m_device + "'").c_str());
    }
    // A copy would detach the same device a second time, when it might already serve another
    // image.
    CLoopDevice(const CLoopDevice&) = delete;
    CLoopDevice& operator=(const CLoopDevice&) = delete;
    const std::string& Device() const { return m_device; }

private:
    std::string m_device;
};

TEST_F(DrivesTest, BlockDeviceSizeSectorsAndPartitionReread)
{
    const std::string image = MakePatternImage("loop.img", 2048);
    std::vector<uint8_t> model = ReadAll(image);
    // Declared before the drive on purpose: locals are destroyed in reverse order, so the drive
    // closes the device before it is detached, and TearDown deletes the image after both.
    CLoopDevice loop(image, "-P");
    if (loop.Device().empty())
        GTEST_SKIP() << "no loop device can be attached here";
    CDrive drive;
    ASSERT_EQ(drive.Open(loop.Device(), true), 0) << drive.LastErrno();
    EXPECT_TRUE(drive.IsBlockDevice());
    EXPECT_EQ(drive.SectorCount(), 2048u);
    EXPECT_EQ(drive.SizeBytes(), 2048u * 512);
    EXPECT_EQ(drive.LogicalSectorSize(), 512u);
    EXPECT_EQ(drive.CheckServable(), 0);

    std::vector<uint8_t> buffer(16 * 512);
    // Read through the device but compared with the backing file, so a wrong offset on the block
    // device path would show.
    ASSERT_EQ(drive.ReadSectors(1000, 16, buffer.data()), 0);
    EXPECT_EQ(buffer, ReadBack(image, 1000 * 512, 16 * 512));

    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<uint8_t>(0x5C ^ (i >> 3));
    // 2040 + 8 = 2048, so this write ends exactly at the last sector.
    ASSERT_EQ(drive.WriteSectors(2040, 8, buffer.data()), 0);
    // Without the flush the data could still sit in the block device's cache, and reading the
    // backing file would show the old bytes.
    ASSERT_EQ(drive.Flush(), 0);
    // Only the first eight of the buffer's sixteen sectors were written, so only those enter the
    // model.
    std::copy(buffer.begin(), buffer.begin() + 8 * 512, model.begin() + 2040 * 512);
    EXPECT_EQ(ReadAll(image), model);
    // 2041 + 8 = 2049, one sector too many.
    EXPECT_EQ(drive.ReadSectors(2041, 8, buffer.data()), platform::kDriveOutOfRange);

    // Attached with partition scanning, so the kernel accepts the request.
    EXPECT_EQ(drive.RereadPartitionTable(), 0) << drive.LastErrno();
}

TEST_F(DrivesTest, BlockDeviceWithLargeSectorsIsListedButRefused)
{
    // 256 sectors of 4096 bytes make 1 MiB, which is 2048 units of 512 bytes.
    const std::string image = MakeImage("loop4k.img", 4096 * 256);
    CLoopDevice loop(image, "--sector-size 4096");
    if (loop.Device().empty())
        GTEST_SKIP() << "no loop device with 4096-byte sectors can be attached here";
    CDrive drive;
    // Opening succeeds and the size can be queried; only CheckServable turns the device down.
    ASSERT_EQ(drive.Open(loop.Device(), false), 0) << drive.LastErrno();
    EXPECT_EQ(drive.LogicalSectorSize(), 4096u);
    EXPECT_EQ(drive.SectorCount(), 2048u);   // still counted in 512-byte units
    EXPECT_EQ(drive.CheckServable(), platform::kDriveBadSectorSize);
}

// ---- Sector reads and writes -------------------------------------------

TEST_F(DrivesTest, ReadsMatchTheFileReadIndependently)
{
    const std::string path = MakePatternImage("read.img", 300);
    CDrive drive;
    ASSERT_EQ(drive.Open(path, false), 0);
    struct Case
    {
        uint64_t lba;
        size_t count;
    };
    // The first sector, a short run inside, two runs of 128 sectors (64 KiB), the second ending
    // exactly at 172 + 128 = 300, and the last sector alone.
    for (const Case& c : {Case{0, 1}, Case{5, 3}, Case{1, 128}, Case{172, 128}, Case{299, 1}}) {
        SCOPED_TRACE(c.lba);
        // The filler makes bytes that the read left untouched stand out in the comparison.
        std::vector<uint8_t> buffer(c.count * 512, 0xEE);
        ASSERT_EQ(drive.ReadSectors(c.lba, c.count, buffer.data()), 0);
        EXPECT_EQ(buffer, ReadBack(path, c.lba * 512, c.count * 512));
    }
}

TEST_F(DrivesTest, WritesLandWhereTheyBelongAndNowhereElse)
{
    const std::string path = MakePatternImage("write.img", 200);
    std::vector<uint8_t> model = ReadAll(path);
    CDrive drive;
    ASSERT_EQ(drive.Open(path, true), 0);
    struct Case
    {
        uint64_t lba;
        size_t count;
        uint8_t fill;
    };
    // The third run covers sectors 72 to 199 and the fourth overwrites sector 199 again. The model
    // is updated in the same order, so the later write has to win in both.
    for (const Case& c : {Case{0, 1, 0x11}, Case{10, 4, 0x22}, Case{72, 128, 0x33},
                          Case{199, 1, 0x44}}) {
        std::vector<uint8_t> data(c.count * 512);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(c.fill + i);
        ASSERT_EQ(drive.WriteSectors(c.lba, c.count, data.data()), 0);
        std::copy(data.begin(), data.end(), model.begin() + static_cast<long>(c.lba * 512));
    }
    ASSERT_EQ(drive.Flush(), 0);
    // Comparing the whole file and not just the written ranges is what proves that the sectors
    // between them were left alone.
    EXPECT_EQ(ReadAll(path), model);
}

TEST_F(DrivesTest, SixtyFourBitOffsetsReachTheEndOfALargeImage)
{
    // 2^32 sectors: the last sectors lie 2 TiB into the (sparse) file.
    const uint64_t sectors = 0x100000000ull;
    const std::string path = MakeImage("large.img", sectors * 512);
    CDrive drive;
    ASSERT_EQ(drive.Open(path, true), 0);
    std::vector<uint8_t> data(3 * 512);
    // The values run from 1 to 251 and are never zero, so written data cannot be mistaken for a
    // hole.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i % 251 + 1);
    // The byte offset is 2^41 - 1536. Cut to 32 bits it would be 0xFFFFFA00, which is also inside
    // the file, so a truncated offset would write there without an error.
    const uint64_t lba = sectors - 3;
    ASSERT_EQ(drive.WriteSectors(lba, 3, data.data()), 0);
    EXPECT_EQ(ReadBack(path, lba * 512, data.size()), data);
    // The same bytes must not have landed at the 32-bit-truncated offset.
    EXPECT_EQ(ReadBack(path, (lba * 512) & 0xFFFFFFFFull, 512), std::vector<uint8_t>(512, 0));
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(drive.ReadSectors(lba, 3, back.data()), 0);
    EXPECT_EQ(back, data);
    // The write ended at the last byte, so the length is unchanged.
    EXPECT_EQ(FileSize(path), sectors * 512);
}

TEST_F(DrivesTest, RangesPastTheEndAreRefusedAndTheFileDoesNotGrow)
{
    const std::string path = MakeImage("range.img", 16 * 512);
    CDrive drive;
    ASSERT_EQ(drive.Open(path, true), 0);
    std::vector<uint8_t> buffer(4 * 512, 0x5A);
    // 15 + 2 = 17 exceeds the 16 sectors. The first sector is valid, but the request is refused as
    // a whole.
    EXPECT_EQ(drive.ReadSectors(15, 2, buffer.data()), platform::kDriveOutOfRange);
    EXPECT_EQ(drive.WriteSectors(15, 2, buffer.data()), platform::kDriveOutOfRange);
    EXPECT_EQ(drive.WriteSectors(16, 1, buffer.data()), platform::kDriveOutOfRange);
    // UINT64_MAX + 2 wraps around to 1, so a check of the form lba + count <= 16 would let this
    // through.
    EXPECT_EQ(drive.WriteSectors(UINT64_MAX, 2, buffer.data()), platform::kDriveOutOfRange);
    EXPECT_EQ(drive.ReadSectors(16, 0, buffer.data()), 0);   // empty request at the end
    EXPECT_EQ(drive.WriteSectors(12, 4, buffer.data()), 0);   // exactly up to the end
    // Writing past the end of a regular file makes it longer, so the unchanged length shows that
    // the refused writes did not reach it.
    EXPECT_EQ(FileSize(path), 16u * 512);
}

TEST_F(DrivesTest, ReadOnlyDriveRefusesWrites)
{
    const std::string path = MakePatternImage("ro.img", 4);
    const std::vector<uint8_t> before = ReadAll(path);
    CDrive drive;
    ASSERT_EQ(drive.Open(path, false), 0);
    std::vector<uint8_t> buffer(512, 0);
    // The refusal has its own code, distinct from an I/O failure, and the comparison below shows
    // that the file kept its content.
    EXPECT_EQ(drive.WriteSectors(0, 1, buffer.data()), platform::kDriveReadOnly);
    EXPECT_EQ(ReadAll(path), before);
    EXPECT_EQ(drive.RereadPartitionTable(), 0);   // nothing to do for a file
}

TEST_F(DrivesTest, ClosedDriveFailsEveryTransfer)
{
    // The drive is left unopened, so each call has to notice the missing descriptor itself.
    CDrive drive;
    uint8_t buffer[512];
    EXPECT_NE(drive.ReadSectors(0, 1, buffer), 0);
    EXPECT_EQ(drive.RereadPartitionTable(), platform::kDriveNotOpen);
    // Flush reports the missing descriptor as an I/O failure with EBADF, unlike the kDriveNotOpen
    // of its neighbours, so a caller cannot rely on one code for a closed drive.
    EXPECT_EQ(drive.Flush(), platform::kDriveIoFailed);
    EXPECT_EQ(drive.LastErrno(), EBADF);
    EXPECT_EQ(drive.CheckServable(), platform::kDriveNotOpen);
}

// ---- Fault injector -------------------------------------------------------

TEST_F(DrivesTest, ShortCallsAreResumedUntilTheCountIsReached)
{
    const std::string path = MakePatternImage("short.img", 32);
    std::vector<uint8_t> model = ReadAll(path);
    CDrive drive;
    ASSERT_EQ(drive.Open(path, true), 0);
    // The injector sits on top of the opened drive. Transfers have to go through it, not through
    // the drive, for the faults to take effect.
    CFaultInjectingDrive faulty(drive);
    faulty.CutCallsTo(100);   // not a whole sector: the loop must resume mid-sector

    std::vector<uint8_t> buffer(8 * 512);
    ASSERT_EQ(faulty.ReadSectors(3, 8, buffer.data()), 0);
    EXPECT_EQ(buffer, ReadBack(path, 3 * 512, 8 * 512));
    // Rounded up, 4096 / 100 gives 41 calls: 40 of 100 bytes and a last one of 96. A higher count
    // would mean that bytes were transferred twice.
    EXPECT_EQ(faulty.ReadCalls(), (8u * 512 + 99) / 100);

    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<uint8_t>(0xA0 ^ i);
    ASSERT_EQ(faulty.WriteSectors(20, 8, buffer.data()), 0);
    // Reads and writes are counted separately, so the 41 read calls before do not appear here.
    EXPECT_EQ(faulty.WriteCalls(), (8u * 512 + 99) / 100);
    std::copy(buffer.begin(), buffer.end(), model.begin() + 20 * 512);
    EXPECT_EQ(ReadAll(path), model);
}

TEST_F(DrivesTest, InterruptedCallsAreRepeated)
{
    const std::string path = MakePatternImage("eintr.img", 8);
    CDrive drive;
    ASSERT_EQ(drive.Open(path, true), 0);
    CFaultInjectingDrive faulty(drive);
    faulty.InterruptNext(3);
    std::vector<uint8_t> buffer(2 * 512);
    ASSERT_EQ(faulty.ReadSectors(2, 2, buffer.data()), 0);
    // Three interrupted calls and the one that delivers the data: interrupted calls are counted
    // too.
    EXPECT_EQ(faulty.ReadCalls(), 4u);
    EXPECT_EQ(buffer, ReadBack(path, 2 * 512, 2 * 512));
    faulty.InterruptNext(2);
    // Sectors 2 and 3 are copied over 0 and 1. The pattern differs between them, so the write is
    // visible in the file.
    ASSERT_EQ(faulty.WriteSectors(0, 2, buffer.data()), 0);
    EXPECT_EQ(faulty.WriteCalls(), 3u);
    EXPECT_EQ(ReadBack(path, 0, 2 * 512), buffer);
}

TEST_F(DrivesTest, ATransferThatStaysShortFails)
{
    const std::string path = MakePatternImage("stall.img", 8);
    const std::vector<uint8_t> before = ReadAll(path);
    CDrive drive;
    ASSERT_EQ(drive.Open(path, true), 0);
    CFaultInjectingDrive faulty(drive);
    // Nothing moves from byte 1124 on, which is 100 bytes into sector 2. The transfer has to give
    // up there instead of repeating the call forever.
    faulty.StallFrom(2 * 512 + 100);
    std::vector<uint8_t> buffer(4 * 512, 0);
    EXPECT_EQ(faulty.ReadSectors(0, 4, buffer.data()), platform::kDriveShortTransfer);
    const std::vector<uint8_t> zeros(4 * 512, 0);
    // The write fails, yet the first 1124 bytes are already on the file: a failed write does not
    // mean an unchanged disk.
    EXPECT_EQ(faulty.WriteSectors(0, 4, zeros.data()), platform::kDriveShortTransfer);
    // What moved before the stall is on the file; nothing after it.
    std::vector<uint8_t> expected = before;
    std::fill(expected.begin(), expected.begin() + 2 * 512 + 100, 0);
    EXPECT_EQ(ReadAll(path), expected);
    // Below the stall everything works.
    EXPECT_EQ(faulty.ReadSectors(0, 2, buffer.data()), 0);
}

TEST_F(DrivesTest, ChosenSectorsFailWithTheChosenErrno)
{
    const std::string path = MakePatternImage("bad.img", 8);
    CDrive drive;
    ASSERT_EQ(drive.Open(path, true), 0);
    CFaultInjectingDrive faulty(drive);
    // The two bad sectors get different errno values, so the result tells which of them stopped a
    // request.
    faulty.FailReadOf(2, EIO);
    faulty.FailReadOf(6, ENXIO);
    std::vector<uint8_t> buffer(8 * 512);

    // A request covering a bad sector fails as a whole, keeping the errno.
    EXPECT_EQ(faulty.ReadSectors(0, 8, buffer.data()), platform::kDriveIoFailed);
    // Both bad sectors lie in the range; the one reached first, sector 2, determines the errno.
    EXPECT_EQ(faulty.LastErrno(), EIO);
    // Sector by sector only the chosen ones fail.
    for (uint64_t lba = 0; lba < 8; ++lba) {
        SCOPED_TRACE(lba);
        const int result = faulty.ReadSectors(lba, 1, buffer.data());
        if (lba == 2 || lba == 6) {
            EXPECT_EQ(result, platform::kDriveIoFailed);
            EXPECT_EQ(faulty.LastErrno(), lba == 2 ? EIO : ENXIO);
        } else {
            ASSERT_EQ(result, 0);
            // A successful read clears the errno. Sector 3 is read right after the failure on
            // sector 2, so a stale EIO would show here.
            EXPECT_EQ(faulty.LastErrno(), 0);
            EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 512),
                      ReadBack(path, lba * 512, 512));
        }
    }
}

TEST_F(DrivesTest, AWriteFaultStopsTheWriteAtTheBadSector)
{
    const std::string path = MakePatternImage("badw.img", 8);
    std::vector<uint8_t> model = ReadAll(path);
    CDrive drive;
    ASSERT_EQ(drive.Open(path, true), 0);
    CFaultInjectingDrive faulty(drive);
    // One call for all eight sectors would include the bad one, so the calls are cut to a sector
    // each to let the good sectors before it through.
    faulty.FailWriteOf(3, ENOSPC);
    faulty.CutCallsTo(512);   // one sector per call, so sectors 0..2 are written
    const std::vector<uint8_t> data(8 * 512, 0xC3);
    EXPECT_EQ(faulty.WriteSectors(0, 8, data.data()), platform::kDriveIoFailed);
    EXPECT_EQ(faulty.LastErrno(), ENOSPC);
    // Sectors 0 to 2 are the first 1536 bytes; from sector 3 on the old pattern must remain.
    std::fill(model.begin(), model.begin() + 3 * 512, 0xC3);
    EXPECT_EQ(ReadAll(path), model);
    // Reads are not affected by a write fault.
    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(faulty.ReadSectors(3, 1, buffer.data()), 0);
}

TEST_F(DrivesTest, FlushFaultIsReportedWithItsErrno)
{
    CDrive drive;
    ASSERT_EQ(drive.Open(MakeImage("flush.img", 4096), true), 0);
    CFaultInjectingDrive faulty(drive);
    // Flushing works through the injector until the fault is set, so the failure below comes from
    // the fault alone.
    EXPECT_EQ(faulty.Flush(), 0);
    faulty.FailFlush(EIO);
    EXPECT_EQ(faulty.Flush(), platform::kDriveIoFailed);
    EXPECT_EQ(faulty.LastErrno(), EIO);
}

// ---- Identification --------------------------------------------------------

TEST_F(DrivesTest, AnImageFileIsIdentifiedByItsFileName)
{
    CDrive drive;
    // Only the last part of the path goes into the model; the temporary folder must not appear. A
    // file has no serial number or firmware, so those stay empty.
    ASSERT_EQ(drive.Open(MakeImage("disk3.img", 4096), false), 0);
    const DriveIdentity identity = drive.Identify();
    EXPECT_EQ(identity.model, "Disk image disk3.img");
    EXPECT_EQ(identity.serial, "");
    EXPECT_EQ(identity.firmware, "");
}

// Writes `text` into a field of an IDENTIFY block in wire order: character i
// goes to byte offset + (i ^ 1), the rest of the field is blank.
void PutWireString(std::vector<uint8_t>& block, size_t offset, size_t length,
                   const std::string& text, bool swapped = true)
{
    // The length must be even, because i ^ 1 would otherwise reach one byte past the field. Text
    // longer than the field is cut off.
    for (size_t i = 0; i < length; ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        // i ^ 1 exchanges the two characters of each 16-bit word. "S1X" is stored as '1', 'S',
        // blank, 'X', so the blank comes before the last character. With swapped set to false the
        // text is stored in reading order.
        block[offset + (swapped ? (i ^ 1) : i)] = static_cast<uint8_t>(c);
    }
}

TEST(IdentifyBlockTest, FieldsAreSwappedBackAndTrimmed)
{
    struct Case
    {
        // The input columns run serial, firmware, model, while the expected DriveIdentity is
        // initialised as model, serial, firmware.
        std::string serial;   // as placed in the 20-byte field
        std::string firmware;
        std::string model;
        DriveIdentity expected;
    };
    const Case cases[] = {
        {"     WD-WCAV12345678", "01.01A01", "WDC WD5000AAKS-00V1A0",
         {"WDC WD5000AAKS-00V1A0", "WD-WCAV12345678", "01.01A01"}},
        // Odd lengths: the last character shares its word with a blank.
        {"S1X", "CC4", "ST3500418AS", {"ST3500418AS", "S1X", "CC4"}},
        // A model filling all 40 characters keeps every one.
        {"", "", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd",
         {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd", "", ""}},
        // Inner blanks stay.
        {"  AB  CD  ", "  1 2  ", "  Two  Words  ", {"Two  Words", "AB  CD", "1 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // 0xFF is neither blank nor NUL, so a parser reading beyond a field would pick it up and
        // it would not be trimmed away.
        std::vector<uint8_t> block(512, 0xFF);
        // The fields cover bytes 20 to 39, 46 to 53 and 54 to 93. Firmware and model touch, so a
        // length that is off by one mixes them.
        PutWireString(block, 20, 20, c.serial);
        PutWireString(block, 46, 8, c.firmware);
        PutWireString(block, 54, 40, c.model);
        const DriveIdentity identity = platform::ParseIdentifyBlock(block.data());
        EXPECT_EQ(identity.model, c.expected.model);
        EXPECT_EQ(identity.serial, c.expected.serial);
        EXPECT_EQ(identity.firmware, c.expected.firmware);

        // The same fields in reading order, parsed with false as second argument, must give the
        // same result; swapping them here would garble the text.
        std::vector<uint8_t> ordered(512, 0xFF);
        PutWireString(ordered, 20, 20, c.serial, false);
        PutWireString(ordered, 46, 8, c.firmware, false);
        PutWireString(ordered, 54, 40, c.model, false);
        const DriveIdentity fromIoctl = platform::ParseIdentifyBlock(ordered.data(), false);
        EXPECT_EQ(fromIoctl.model, c.expected.model);
        EXPECT_EQ(fromIoctl.serial, c.expected.serial);
        EXPECT_EQ(fromIoctl.firmware, c.expected.firmware);
    }
}

TEST(IdentifyBlockTest, NulPaddingCountsAsBlankAndNeighboursDoNotLeakIn)
{
    // Bytes 19 and 40..45 and 94 border the fields; they must not appear.
    std::vector<uint8_t> block(512, 0);
    // Byte 19 lies just before the serial number, 40 to 45 between it and the firmware, and 94
    // just after the model.
    block[19] = 'X';
    for (size_t i = 40; i < 46; ++i)
        block[i] = 'Y';
    block[94] = 'Z';
    // "AB" in wire order is the word 'A' 'B' stored as "BA".
    block[54] = 'B';
    block[55] = 'A';
    const DriveIdentity identity = platform::ParseIdentifyBlock(block.data());
    EXPECT_EQ(identity.model, "AB");
    EXPECT_EQ(identity.serial, "");
    EXPECT_EQ(identity.firmware, "");
}

TEST_F(DrivesTest, SysfsIdentityWithFallbacks)
{
    const std::string device = m_folder + "device/";
    ASSERT_EQ(::mkdir(device.c_str(), 0700), 0);
    DriveIdentity identity;
    // With none of the files present there is nothing to identify, which is reported as false.
    EXPECT_FALSE(platform::ReadSysfsIdentity(device, identity));

    auto put = [&](const std::string& name, const std::string& content) {
        // The temporary stream is closed at the end of the statement, so the content is on file
        // before the next read.
        std::ofstream(device + name, std::ios::binary) << content;
    };
    put("model", "Samsung SSD 860  \n");
    put("firmware_rev", "RVT04B6Q\n");
    // Unit serial number page: type, page 0x80, length 0x000C, then the text.
    put("vpd_pg80", std::string("\x00\x80\x00\x0C", 4) + "  S3Z9NB0K  " + "junk");
    // The length 0x000C covers the 12 characters of the padded serial, so "junk" behind it must be
    // ignored. The header is built with an explicit length of 4 because it starts with a NUL byte.
    // With no serial or rev file yet, vpd_pg80 and firmware_rev supply the values.
    ASSERT_TRUE(platform::ReadSysfsIdentity(device, identity));
    EXPECT_EQ(identity.model, "Samsung SSD 860");
    EXPECT_EQ(identity.serial, "S3Z9NB0K");
    EXPECT_EQ(identity.firmware, "RVT04B6Q");

    // The plain files win over the fallbacks.
    put("serial", "SERIAL-1\n");
    put("rev", "2B\n");
    // The identity still holds the values of the first call, so these have to be replaced, not
    // merely filled in where empty.
    ASSERT_TRUE(platform::ReadSysfsIdentity(device, identity));
    EXPECT_EQ(identity.serial, "SERIAL-1");
    EXPECT_EQ(identity.firmware, "2B");
}

}  // namespace
