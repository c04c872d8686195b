/*
 * Lists the disks to serve, opens them and moves whole sectors to and from them. Enumeration takes
 * paths from a variable or from sysfs and numbers them; a drive is then opened by path or by
 * number. ReadSectors, WriteSectors and Flush hold the shared rules on range, retry and short
 * transfers, and reach the device through the single-call ReadOnce, WriteOnce and FlushOnce.
 * CDrive implements those with system calls, while CFaultInjectingDrive wraps another drive and
 * inserts errors, interruptions and short calls. Failures return a code, with the system's reason
 * kept in m_lastErrno where there is one.
 */
#include "platform/drives.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform
{

namespace
{

// The most one system call is asked to move (Linux moves at most this much
// per call anyway).
constexpr size_t kMaxBytesPerCall = 0x7FFFF000;

std::string TrimBlanks(const std::string& text)
{
    const char* blanks = " \t\r\n";
    std::string out;
    // Device strings may be padded with NUL bytes as well as blanks. Turning NULs into blanks
    // first lets one trim remove both; a NUL inside the text stays behind as a blank.
    for (char c : text)
        out.push_back(c == '\0' ? ' ' : c);
    const size_t first = out.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    const size_t last = out.find_last_not_of(blanks);
    return out.substr(first, last - first + 1);
}

// The whole of a small sysfs file; false when it cannot be read.
bool ReadSmallFile(const std::string& path, std::string& content)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::string IdentifyString(const uint8_t* block, size_t offset, size_t length, bool swapped)
{
    std::string text;
    // Works in pairs of bytes, so the length must be even. With swapped set, the stored bytes "BA"
    // come out as "AB".
    for (size_t i = 0; i < length; i += 2) {
        const char first = static_cast<char>(block[offset + i]);
        const char second = static_cast<char>(block[offset + i + 1]);
        if (swapped) {
            text.push_back(second);
            text.push_back(first);
        } else {
            text.push_back(first);
            text.push_back(second);
        }
    }
    return TrimBlanks(text);
}

std::string FileNameOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- Enumeration -------------------------------------------------------

std::vector<std::string> SplitDriveList(const std::string& ztDisks)
{
    std::vector<std::string> paths;
    size_t start = 0;
    // The comparison includes the size itself, so an empty text takes one harmless pass. Empty
    // pieces are dropped: "a::b:" gives "a" and "b".
    while (start <= ztDisks.size()) {
        size_t end = ztDisks.find(':', start);
        if (end == std::string::npos)
            end = ztDisks.size();
        if (end > start)
            paths.push_back(ztDisks.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

DriveEnumeration EnumerateDrivesFromList(const std::string& ztDisks)
{
    DriveEnumeration result;
    for (const std::string& path : SplitDriveList(ztDisks)) {
        if (result.drives.size() < kMaxPhysicalDrives) {
            DriveListEntry entry;
            // The number follows from the position in the result, so numbers are consecutive and
            // empty pieces of the list use none up. Whether the path can be opened is not checked
            // here.
            entry.driveNumber = static_cast<uint8_t>(kFirstDriveNumber + result.drives.size());
            entry.path = path;
            result.drives.push_back(entry);
        } else {
            result.notices.push_back("ZT_DISKS: at most 15 drives are served; \"" + path +
                                     "\" is not opened.");
            // Paths beyond the limit are kept apart, so the caller can tell exactly which ones
            // were dropped as well as show the notice.
            result.leftOut.push_back(path);
        }
    }
    return result;
}

bool IsWholeDiskName(const std::string& name)
{
    if (name.empty() || name[0] == '.')
        return false;
    // Matched as prefixes, so "loop0", "dm-3" and "sr1" are skipped, while names such as "sda" and
    // "nvme0n1" pass.
    static const char* const kSkipped[] = {"loop", "ram", "zram", "dm-", "md", "sr", "fd"};
    for (const char* prefix : kSkipped) {
        if (name.compare(0, std::strlen(prefix), prefix) == 0)
            return false;
    }
    return true;
}

DriveEnumeration EnumerateDrivesFromSysfs(const std::string& sysBlockFolder,
                                          const std::string& devFolder)
{
    DriveEnumeration result;
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty result without a notice.
    if (DIR* folder = ::opendir(sysBlockFolder.c_str())) {
        while (const dirent* item = ::readdir(folder)) {
            const std::string name = item->d_name;
            if (IsWholeDiskName(name))
                names.push_back(name);
        }
        ::closedir(folder);
    }
    // readdir returns names in no fixed order. Sorting makes the numbers repeatable for the same
    // set of disks; it is byte order, so "sdaa" comes before "sdb".
    std::sort(names.begin(), names.end());
    std::string prefix = devFolder;
    if (!prefix.empty() && prefix.back() != '/')
        prefix.push_back('/');
    for (const std::string& name : names) {
        if (result.drives.size() == kMaxPhysicalDrives) {
            result.notices.push_back("At most 15 drives are served; " + prefix + name +
                                     " is not opened.");
            result.leftOut.push_back(prefix + name);
            continue;
        }
        DriveListEntry entry;
        entry.driveNumber = static_cast<uint8_t>(kFirstDriveNumber + result.drives.size());
        entry.path = prefix + name;
        result.drives.push_back(entry);
    }
    return result;
}

DriveEnumeration EnumerateDrives()
{
    // A variable that is set but empty still counts as a list: the result then has no drives and
    // sysfs is not searched.
    if (const char* list = std::getenv("ZT_DISKS"))
        return EnumerateDrivesFromList(list);
    return EnumerateDrivesFromSysfs();
}

// ---- Geometry and identification ---------------------------------------

DriveGeometry GeometryForSectors(uint64_t sectors)
{
    DriveGeometry geometry;
    // The division drops an incomplete last cylinder. The 16-bit copy stops at 0xFFFF instead of
    // wrapping: 70000 cylinders are reported there as 65535.
    geometry.cylinders = sectors / (uint64_t{kGeometryHeads} * kGeometrySectorsPerTrack);
    geometry.cylinders16 =
        static_cast<uint16_t>(std::min<uint64_t>(geometry.cylinders, 0xFFFF));
    return geometry;
}

DriveIdentity ParseIdentifyBlock(const uint8_t* block, bool bytePairsSwapped)
{
    DriveIdentity identity;
    // Byte offsets into the ATA identify data, which is laid out in 16-bit words: the serial
    // starts at word 10, the firmware revision at word 23 and the model at word 27.
    identity.serial = IdentifyString(block, 20, 20, bytePairsSwapped);
    identity.firmware = IdentifyString(block, 46, 8, bytePairsSwapped);
    identity.model = IdentifyString(block, 54, 40, bytePairsSwapped);
    return identity;
}

bool ReadSysfsIdentity(const std::string& deviceFolder, DriveIdentity& identity)
{
    std::string folder = deviceFolder;
    if (!folder.empty() && folder.back() != '/')
        folder.push_back('/');
    std::string text;
    // Cleared first, so nothing from an earlier drive survives when an attribute is missing. One
    // attribute that yields text is enough for success.
    identity = DriveIdentity();
    if (ReadSmallFile(folder + "model", text))
        identity.model = TrimBlanks(text);
    if (ReadSmallFile(folder + "serial", text)) {
        identity.serial = TrimBlanks(text);
    } else if (ReadSmallFile(folder + "vpd_pg80", text) && text.size() >= 4) {
        // Unit serial number page: 4-byte head (length big-endian in bytes
        // 2 and 3), then the serial number.
        const size_t length = (static_cast<uint8_t>(text[2]) << 8) | static_cast<uint8_t>(text[3]);
        identity.serial = TrimBlanks(text.substr(4, length));
    }
    // The firmware revision goes by different names depending on the driver, so the second file is
    // tried when the first cannot be read.
    if (ReadSmallFile(folder + "rev", text) || ReadSmallFile(folder + "firmware_rev", text))
        identity.firmware = TrimBlanks(text);
    return !identity.model.empty() || !identity.serial.empty() || !identity.firmware.empty();
}

// ---- IDriveIo ------------------------------------------------------------

int IDriveIo::CheckRange(uint64_t lba, size_t count, size_t& bytes)
{
    // Checked before the multiplication, which could otherwise wrap to a small byte count and pass
    // as a short transfer.
    if (count > SIZE_MAX / kDriveSectorBytes)
        return kDriveOutOfRange;
    bytes = count * kDriveSectorBytes;
    const uint64_t total = SectorCount();
    // Written as a subtraction because lba + count could overflow. With 100 sectors, lba 98 and
    // count 3 fail since 3 > 2, while lba 100 with count 0 is still accepted.
    if (lba > total || count > total - lba)
        return kDriveOutOfRange;
    return kDriveOk;
}

// Moves `bytes` bytes from `offset` on through `once` (one read or write
// call at a time): EINTR repeats the call, a short call goes on where it
// stopped, a call that moves nothing is a short transfer.
template <typename Once>
int IDriveIo::Transfer(size_t bytes, uint64_t offset, Once once)
{
    size_t done = 0;
    while (done < bytes) {
        // The callback gets the progress so far, the size of this piece and its absolute position,
        // so it can advance the buffer and the offset by the same amount. A request of zero bytes
        // makes no call and succeeds.
        const ssize_t n = once(done, std::min(bytes - done, kMaxBytesPerCall), offset + done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_lastErrno = errno;
            return kDriveIoFailed;
        }
        if (n == 0) {
            // Zero here tells the caller that the system reported no error; the transfer just
            // stopped, as at the end of a file.
            m_lastErrno = 0;
            return kDriveShortTransfer;
        }
        done += static_cast<size_t>(n);
    }
    m_lastErrno = 0;
    return kDriveOk;
}

// The range is checked before the device is touched. If the transfer fails part way, the beginning
// of the buffer may already have been overwritten.
int IDriveIo::ReadSectors(uint64_t lba, size_t count, void* buffer)
{
    size_t bytes = 0;
    if (const int range = CheckRange(lba, count, bytes))
        return range;
    auto* out = static_cast<uint8_t*>(buffer);
    return Transfer(bytes, lba * kDriveSectorBytes, [this, out](size_t done, size_t length, uint64_t at) {
        return ReadOnce(out + done, length, at);
    });
}

int IDriveIo::WriteSectors(uint64_t lba, size_t count, const void* buffer)
{
    // Refused before the range is looked at, so a drive opened for reading reports kDriveReadOnly
    // even for sectors that do not exist. A failure later on may leave the first sectors already
    // written.
    if (!IsWritable()) {
        m_lastErrno = EBADF;
        return kDriveReadOnly;
    }
    size_t bytes = 0;
    if (const int range = CheckRange(lba, count, bytes))
        return range;
    const auto* in = static_cast<const uint8_t*>(buffer);
    return Transfer(bytes, lba * kDriveSectorBytes, [this, in](size_t done, size_t length, uint64_t at) {
        return WriteOnce(in + done, length, at);
    });
}

int IDriveIo::Flush()
{
    // FlushOnce leaves its reason in errno. An interrupted call is simply repeated; other errors
    // end the loop.
    while (FlushOnce() != 0) {
        if (errno == EINTR)
            continue;
        m_lastErrno = errno;
        return kDriveIoFailed;
    }
    m_lastErrno = 0;
    return kDriveOk;
}

// ---- CDrive --------------------------------------------------------------

CDrive::~CDrive()
{
    Close();
}

CDrive::CDrive(CDrive&& other) noexcept
{
    *this = std::move(other);
}

CDrive& CDrive::operator=(CDrive&& other) noexcept
{
    // Assigning a drive to itself must do nothing, because the Close below would shut the
    // descriptor it is about to take over.
    if (this != &other) {
        Close();
        m_lastErrno = other.m_lastErrno;
        m_fd = other.m_fd;
        m_writable = other.m_writable;
        m_blockDevice = other.m_blockDevice;
        m_bytes = other.m_bytes;
        m_sectors = other.m_sectors;
        m_logicalSectorSize = other.m_logicalSectorSize;
        m_rdev = other.m_rdev;
        m_path = std::move(other.m_path);
        // The descriptor now belongs to this object. It has to be taken from the other one before
        // its Close, which would otherwise close it under both; that Close then just resets the
        // remaining fields.
        other.m_fd = -1;
        other.Close();
    }
    return *this;
}

// May be called repeatedly and on a drive that was not opened. m_lastErrno is left alone, so the
// reason of an earlier failure can still be read afterwards.
void CDrive::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_writable = false;
    m_blockDevice = false;
    m_bytes = 0;
    m_sectors = 0;
    m_logicalSectorSize = 0;
    m_rdev = 0;
    m_path.clear();
}

// Closes the current drive first, so a failed Open leaves the object closed rather than on the old
// drive. The members that describe the new drive are set after the last check that can fail.
int CDrive::Open(const std::string& path, bool writable)
{
    Close();
    // O_NONBLOCK keeps a FIFO or a tty named by mistake from blocking the
    // open; it is taken off again once the file is known to be a drive.
    const int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        m_lastErrno = errno;
        return kDriveOpenFailed;
    }
    struct stat info = {};
    if (::fstat(fd, &info) != 0) {
        // Saved before close, which may change errno itself. The same order is kept in the other
        // failure branches.
        m_lastErrno = errno;
        ::close(fd);
        return kDriveOpenFailed;
    }
    if (!S_ISBLK(info.st_mode) && !S_ISREG(info.st_mode)) {
        m_lastErrno = ENODEV;
        ::close(fd);
        return kDriveNotADrive;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    uint64_t bytes = 0;
    // An image file has no sector size of its own, so it gets the one the engine works with and
    // passes the sector-size test of CheckServable.
    uint32_t logical = kDriveSectorBytes;
    if (S_ISBLK(info.st_mode)) {
        int sectorSize = 0;
        // fstat reports no useful size for a block device, so the size in bytes and the logical
        // sector size are asked from the driver.
        if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0 || ::ioctl(fd, BLKSSZGET, &sectorSize) != 0) {
            m_lastErrno = errno;
            ::close(fd);
            return kDriveIoFailed;
        }
        logical = static_cast<uint32_t>(sectorSize);
        m_rdev = info.st_rdev;
    } else {
        bytes = static_cast<uint64_t>(info.st_size);
    }
    m_fd = fd;
    m_writable = writable;
    m_blockDevice = S_ISBLK(info.st_mode);
    m_bytes = bytes;
    // Rounds down: an image of ten sectors and 100 bytes offers ten, and the tail cannot be
    // reached through ReadSectors or WriteSectors.
    m_sectors = bytes / kDriveSectorBytes;
    m_logicalSectorSize = logical;
    m_path = path;
    m_lastErrno = 0;
    return kDriveOk;
}

int CDrive::OpenNumber(const DriveEnumeration& drives, uint8_t driveNumber, bool writable)
{
    Close();
    for (const DriveListEntry& entry : drives.drives) {
        // The number must be in the list and also within the range that can be served, so a list
        // put together elsewhere cannot bring in other numbers. If none fits, the previously open
        // drive has been closed all the same.
        if (entry.driveNumber == driveNumber && driveNumber >= kFirstDriveNumber &&
            driveNumber < kFirstDriveNumber + kMaxPhysicalDrives)
            return Open(entry.path, writable);
    }
    m_lastErrno = ENODEV;
    return kDriveNoNumber;
}

// The sector size is tested first, so a drive that fails both tests is reported as
// kDriveBadSectorSize.
int CheckServable(uint64_t sectors, uint32_t logicalSectorSize)
{
    if (logicalSectorSize != kDriveSectorBytes)
        return kDriveBadSectorSize;
    if (sectors > kMaxServableSectors)
        return kDriveTooLarge;
    return kDriveOk;
}

int CDrive::CheckServable() const
{
    if (!IsOpen())
        return kDriveNotOpen;
    // The namespace must be spelled out, because inside the class the plain name finds this member
    // and not the free function.
    return platform::CheckServable(m_sectors, m_logicalSectorSize);
}

DriveIdentity CDrive::Identify() const
{
    DriveIdentity identity;
    if (!IsOpen())
        return identity;
    if (!m_blockDevice) {
        // An image has no hardware identity, so its file name stands in: "/images/test.img"
        // becomes "Disk image test.img". Serial and firmware stay empty.
        identity.model = "Disk image " + FileNameOf(m_path);
        return identity;
    }
    // /sys/dev/block/<major>:<minor> leads to the device's sysfs folder.
    const std::string link = "/sys/dev/block/" + std::to_string(major(m_rdev)) + ":" +
                             std::to_string(minor(m_rdev));
    // sysfs comes first; the ATA ioctl is the fallback when sysfs yields no text at all. If that
    // fails too, the identity is returned empty, which is not treated as an error.
    if (ReadSysfsIdentity(link + "/device", identity))
        return identity;
    uint8_t block[kIdentifyBlockBytes] = {};
    // The strings are taken in the byte order in which the ioctl delivers them, hence no swapping.
    if (::ioctl(m_fd, HDIO_GET_IDENTITY, block) == 0)
        identity = ParseIdentifyBlock(block, false);
    return identity;
}

int CDrive::RereadPartitionTable()
{
    if (!IsOpen())
        return kDriveNotOpen;
    // The kernel holds no partition table for an image opened as a plain file, so there is nothing
    // to reread and the call succeeds.
    if (!m_blockDevice)
        return kDriveOk;
    // The kernel refuses this while a partition of the disk is in use, for example mounted; the
    // caller then finds EBUSY in the last error.
    if (::ioctl(m_fd, BLKRRPART) != 0) {
        m_lastErrno = errno;
        return kDriveIoFailed;
    }
    m_lastErrno = 0;
    return kDriveOk;
}

ssize_t CDrive::ReadOnce(void* buffer, size_t length, uint64_t offset)
{
    // off_t is signed, so a larger offset would turn negative in the cast. errno is set by hand
    // because Transfer reads it after a result of -1.
    if (m_fd < 0 || offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EBADF;
        return -1;
    }
    // pread takes the position as an argument and does not move the descriptor's own, so no seek
    // has to precede it.
    return ::pread(m_fd, buffer, length, static_cast<off_t>(offset));
}

ssize_t CDrive::WriteOnce(const void* buffer, size_t length, uint64_t offset)
{
    if (m_fd < 0 || offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EBADF;
        return -1;
    }
    return ::pwrite(m_fd, buffer, length, static_cast<off_t>(offset));
}

int CDrive::FlushOnce()
{
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    // Writes out the data and the metadata needed to read it back, but not such things as the
    // file's time stamps.
    return ::fdatasync(m_fd);
}

// ---- CFaultInjectingDrive ------------------------------------------------

void CFaultInjectingDrive::FailReadOf(uint64_t lba, int error)
{
    // Faults add up and stay in force, so repeated reads of the sector keep failing. If a sector
    // is entered twice, the first entry decides.
    m_readFaults.emplace_back(lba, error);
}

void CFaultInjectingDrive::FailWriteOf(uint64_t lba, int error)
{
    m_writeFaults.emplace_back(lba, error);
}

int CFaultInjectingDrive::FaultFor(const std::vector<std::pair<uint64_t, int>>& faults,
                                   size_t length, uint64_t offset) const
{
    if (length == 0)
        return 0;
    // Works out the first and last sector the call touches, so a call that covers just part of a
    // faulty sector fails too. Subtracting 1 keeps a call that ends on a sector boundary from
    // counting the next sector.
    const uint64_t first = offset / kDriveSectorBytes;
    const uint64_t last = (offset + length - 1) / kDriveSectorBytes;
    for (const auto& fault : faults) {
        if (fault.first >= first && fault.first <= last)
            return fault.second;
    }
    return 0;
}

size_t CFaultInjectingDrive::Limit(size_t length, uint64_t offset) const
{
    // At or past the stall point nothing moves, which Transfer reports as kDriveShortTransfer. A
    // call that would cross it is cut: with the stall at 1000, a call for 512 bytes at 900 gets
    // 100, and the next one gets 0.
    if (offset >= m_stallOffset)
        return 0;
    if (m_maxBytesPerCall != 0)
        length = std::min(length, m_maxBytesPerCall);
    if (m_stallOffset - offset < length)
        length = static_cast<size_t>(m_stallOffset - offset);
    return length;
}

ssize_t CFaultInjectingDrive::ReadOnce(void* buffer, size_t length, uint64_t offset)
{
    ++m_readCalls;
    // Pending interruptions are used up before the faults are looked at, and reads and writes draw
    // on the same count. Interrupted calls are included in the call counters.
    if (m_interrupts > 0) {
        --m_interrupts;
        errno = EINTR;
        return -1;
    }
    // Shortened before the faults are checked, so a fault strikes when the transfer reaches its
    // sector. The sectors before it are moved first, as far as the calls are cut small enough.
    length = Limit(length, offset);
    if (const int error = FaultFor(m_readFaults, length, offset)) {
        errno = error;
        return -1;
    }
    if (length == 0)
        return 0;
    return m_inner.ReadOnce(buffer, length, offset);
}

ssize_t CFaultInjectingDrive::WriteOnce(const void* buffer, size_t length, uint64_t offset)
{
    ++m_writeCalls;
    if (m_interrupts > 0) {
        --m_interrupts;
        errno = EINTR;
        return -1;
    }
    length = Limit(length, offset);
    if (const int error = FaultFor(m_writeFaults, length, offset)) {
        errno = error;
        return -1;
    }
    if (length == 0)
        return 0;
    return m_inner.WriteOnce(buffer, length, offset);
}

int CFaultInjectingDrive::FlushOnce()
{
    // A set error makes the flush fail without reaching the inner drive; the pending interruptions
    // do not apply here.
    if (m_flushError != 0) {
        errno = m_flushError;
        return -1;
    }
    return m_inner.FlushOnce();
}

}  // namespace platform
