// Physical drives: which paths are drives 0x80 + n, and an open drive with its
// size, geometry, identification and 512-byte sector reads and writes.
//
// A drive is a whole-disk block device or a raw disk-image file. Sizes are
// kept in 64 bits; whether the engine may work on a drive (512-byte logical
// sectors, at most 2^32 - 1 sectors) is reported by `CheckServable`, so that a
// drive that is refused can still be listed with its true size.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform
{

constexpr uint32_t kDriveSectorBytes = 512;
constexpr uint8_t kFirstDriveNumber = 0x80;
constexpr unsigned kMaxPhysicalDrives = 15;       // drives 0x80 .. 0x8E
constexpr uint64_t kMaxServableSectors = 0xFFFFFFFFull;
constexpr uint16_t kGeometryHeads = 255;
constexpr uint16_t kGeometrySectorsPerTrack = 63;

// Results of the drive operations (0 = success). Where a system call failed,
// the drive keeps its errno (`LastErrno`).
constexpr int kDriveOk = 0;
constexpr int kDriveOpenFailed = 1;      // open(2) failed (errno kept)
constexpr int kDriveNotADrive = 2;       // neither a block device nor a regular file
constexpr int kDriveNotOpen = 3;         // no drive is open
constexpr int kDriveIoFailed = 4;        // pread/pwrite/fdatasync/ioctl failed (errno kept)
constexpr int kDriveShortTransfer = 5;   // the transfer stayed short of its count
constexpr int kDriveOutOfRange = 6;      // the sectors lie (partly) past the end of the drive
constexpr int kDriveBadSectorSize = 7;   // logical sector size other than 512 bytes
constexpr int kDriveTooLarge = 8;        // more than 2^32 - 1 sectors
constexpr int kDriveNoNumber = 9;        // drive number outside 0x80 .. 0x8E, or no such drive
constexpr int kDriveReadOnly = 10;       // a write on a drive opened for reading only

// ---- Enumeration -------------------------------------------------------

struct DriveListEntry
{
    uint8_t driveNumber = 0;   // 0x80 + n
    std::string path;          // the file or device opened for this drive
};

struct DriveEnumeration
{
    std::vector<DriveListEntry> drives;   // at most 15, in drive-number order
    std::vector<std::string> notices;     // texts for the user (paths left out)
    std::vector<std::string> leftOut;     // the paths past the 15th, never opened
};

// The ':'-separated paths of a ZT_DISKS value in order, empty parts skipped.
std::vector<std::string> SplitDriveList(const std::string& ztDisks);

// The drives from a ZT_DISKS value: its ':'-separated paths in order (empty
// parts are skipped); paths after the 15th are never opened and each gets a
// notice.
DriveEnumeration EnumerateDrivesFromList(const std::string& ztDisks);

// The whole-disk block devices listed in `sysBlockFolder` (normally
// /sys/block), sorted by name, as `devFolder` + name; loop, ram, zram, dm, md,
// sr and fd devices are left out; at most 15.
DriveEnumeration EnumerateDrivesFromSysfs(const std::string& sysBlockFolder = "/sys/block",
                                          const std::string& devFolder = "/dev/");

// The drives of this process: from ZT_DISKS when it is set (even when empty),
// else from /sys/block.
DriveEnumeration EnumerateDrives();

// True for a /sys/block name that is a disk we serve (not loop, ram, zram, dm,
// md, sr, fd).
bool IsWholeDiskName(const std::string& name);

// ---- Geometry and identification ---------------------------------------

// 0 when a drive of `sectors` sectors of `logicalSectorSize` bytes can be
// worked on; kDriveBadSectorSize for a logical sector other than 512 bytes
// (tested first), kDriveTooLarge above 2^32 - 1 sectors.
int CheckServable(uint64_t sectors, uint32_t logicalSectorSize);

struct DriveGeometry
{
    uint64_t cylinders = 0;     // sectors / 16065
    uint16_t cylinders16 = 0;   // the same, clamped at 0xFFFF
    uint16_t heads = kGeometryHeads;
    uint16_t sectorsPerTrack = kGeometrySectorsPerTrack;
};

// 255 heads x 63 sectors per track, cylinders = sectors / 16065.
DriveGeometry GeometryForSectors(uint64_t sectors);

struct DriveIdentity
{
    std::string model;
    std::string serial;
    std::string firmware;
};

constexpr size_t kIdentifyBlockBytes = 512;

// Model (40 bytes at 54), firmware (8 at 46) and serial (20 at 20) of an ATA
// IDENTIFY DEVICE block. On the wire each 16-bit word holds its first
// character in the high byte, so the two bytes of each pair are swapped;
// `bytePairsSwapped` false reads blocks whose strings were already put in
// order (as HDIO_GET_IDENTITY returns them). Leading and trailing blanks and
// NULs are removed.
DriveIdentity ParseIdentifyBlock(const uint8_t* block, bool bytePairsSwapped = true);

// Model, serial and firmware from a sysfs device folder
// (/sys/block/<name>/device): the files model, serial (else the unit serial
// number VPD page vpd_pg80) and rev (else firmware_rev); blanks trimmed.
// Returns false when none of them gave text.
bool ReadSysfsIdentity(const std::string& deviceFolder, DriveIdentity& identity);

// ---- Sector access -------------------------------------------------------

// Sector access of a drive. ReadSectors and WriteSectors check the range and
// then loop over the one-call primitives until every byte moved: a call
// interrupted (EINTR) is repeated, a short call goes on where it stopped, a
// call that moves nothing fails the transfer as short.
class IDriveIo
{
public:
    virtual ~IDriveIo() = default;

    // One pread/pwrite-like call: bytes moved, or -1 with errno set.
    virtual ssize_t ReadOnce(void* buffer, size_t length, uint64_t offset) = 0;
    virtual ssize_t WriteOnce(const void* buffer, size_t length, uint64_t offset) = 0;
    virtual int FlushOnce() = 0;   // 0, or -1 with errno set
    virtual uint64_t SectorCount() const = 0;
    virtual bool IsWritable() const = 0;

    // `count` sectors from `lba` into / out of `buffer` (count x 512 bytes).
    // A count of 0 succeeds and moves nothing.
    int ReadSectors(uint64_t lba, size_t count, void* buffer);
    int WriteSectors(uint64_t lba, size_t count, const void* buffer);
    // Data written so far reaches the medium (fdatasync).
    int Flush();

    // errno of the last failed system call (0 after a success).
    int LastErrno() const { return m_lastErrno; }

protected:
    int m_lastErrno = 0;

private:
    int CheckRange(uint64_t lba, size_t count, size_t& bytes);
    template <typename Once>
    int Transfer(size_t bytes, uint64_t offset, Once once);
};

// An open drive (move-only; closes on destruction).
class CDrive : public IDriveIo
{
public:
    CDrive() = default;
    ~CDrive() override;
    CDrive(const CDrive&) = delete;
    CDrive& operator=(const CDrive&) = delete;
    CDrive(CDrive&& other) noexcept;
    CDrive& operator=(CDrive&& other) noexcept;

    // Opens a block device or a regular file, read and write or read only.
    // A drive already open is closed first.
    int Open(const std::string& path, bool writable);
    // Opens physical drive `driveNumber` (0x80 + n) of `drives`.
    int OpenNumber(const DriveEnumeration& drives, uint8_t driveNumber, bool writable);
    void Close();

    bool IsOpen() const { return m_fd >= 0; }
    bool IsBlockDevice() const { return m_blockDevice; }
    const std::string& Path() const { return m_path; }

    // Size in 512-byte sectors (a partial last sector of a file is not counted).
    uint64_t SectorCount() const override { return m_sectors; }
    uint64_t SizeBytes() const { return m_bytes; }
    uint32_t LogicalSectorSize() const { return m_logicalSectorSize; }
    DriveGeometry Geometry() const { return GeometryForSectors(m_sectors); }
    bool IsWritable() const override { return m_writable; }

    // 0 when the engine may work on this drive; kDriveBadSectorSize or
    // kDriveTooLarge when it must refuse (the size stays readable).
    int CheckServable() const;

    // Identification: for a file "Disk image <file name>"; for a block device
    // from sysfs, else HDIO_GET_IDENTITY. Empty fields when nothing answered.
    DriveIdentity Identify() const;

    // Makes the kernel read the partition table of a block device again
    // (BLKRRPART); nothing for a file.
    int RereadPartitionTable();

    ssize_t ReadOnce(void* buffer, size_t length, uint64_t offset) override;
    ssize_t WriteOnce(const void* buffer, size_t length, uint64_t offset) override;
    int FlushOnce() override;

private:
    int m_fd = -1;
    bool m_writable = false;
    bool m_blockDevice = false;
    uint64_t m_bytes = 0;
    uint64_t m_sectors = 0;
    uint32_t m_logicalSectorSize = 0;
    uint64_t m_rdev = 0;
    std::string m_path;
};

// A drive for tests: passes everything to the wrapped drive, except that reads
// or writes touching chosen sectors fail with a chosen errno, calls may be cut
// short, interrupted, or stop moving data from a byte offset on.
class CFaultInjectingDrive : public IDriveIo
{
public:
    explicit CFaultInjectingDrive(IDriveIo& inner) : m_inner(inner) {}

    void FailReadOf(uint64_t lba, int error = EIO);
    void FailWriteOf(uint64_t lba, int error = EIO);
    void FailFlush(int error) { m_flushError = error; }
    // Every call moves at most `bytes` (0 = no limit).
    void CutCallsTo(size_t bytes) { m_maxBytesPerCall = bytes; }
    // The next `calls` calls fail with EINTR before anything moves.
    void InterruptNext(unsigned calls) { m_interrupts = calls; }
    // Calls starting at or past this byte offset move nothing.
    void StallFrom(uint64_t byteOffset) { m_stallOffset = byteOffset; }

    unsigned ReadCalls() const { return m_readCalls; }
    unsigned WriteCalls() const { return m_writeCalls; }

    ssize_t ReadOnce(void* buffer, size_t length, uint64_t offset) override;
    ssize_t WriteOnce(const void* buffer, size_t length, uint64_t offset) override;
    int FlushOnce() override;
    uint64_t SectorCount() const override { return m_inner.SectorCount(); }
    bool IsWritable() const override { return m_inner.IsWritable(); }

private:
    // errno to fail a call over [offset, offset + length) with, or 0.
    int FaultFor(const std::vector<std::pair<uint64_t, int>>& faults, size_t length,
                 uint64_t offset) const;
    size_t Limit(size_t length, uint64_t offset) const;

    IDriveIo& m_inner;
    std::vector<std::pair<uint64_t, int>> m_readFaults;
    std::vector<std::pair<uint64_t, int>> m_writeFaults;
    int m_flushError = 0;
    size_t m_maxBytesPerCall = 0;
    unsigned m_interrupts = 0;
    uint64_t m_stallOffset = UINT64_MAX;
    unsigned m_readCalls = 0;
    unsigned m_writeCalls = 0;
};

}  // namespace platform
