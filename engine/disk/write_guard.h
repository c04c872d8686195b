// The write guard: Linux lets a program write a disk under its live file
// systems, so before the sector path writes a drive it asks here whether any
// part of the drive is in use by the system.
//
// A drive is in use when the whole device or one of its partitions is
// mounted (/proc/self/mountinfo: the device number of the mount, or its
// source device), is swap space (/proc/swaps), or is held by another device
// (a non-empty holders folder in sysfs: device mapper, RAID, bcache). A drive
// that is a disk-image file is in use when it is swap space itself, or when a
// loop device reads it (sysfs loop/backing_file, compared by device and inode)
// and that loop device or one of its partitions is in use.
//
// Devices that this run has locked (unmounted and held open exclusively by
// the volume layer) are left out: g_volumeLockedByRun tells which.
//
// The parsed mount and swap tables are kept between checks while the kernel
// reports no change of them (poll on the open proc files); the drive's
// partitions and the loop devices of an image are found again whenever one of
// the tables changed or the drive is another one; holders are read at every
// check. Sources that are not proc files (fixture files in tests) are read
// anew at every check.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_io.h"

// True when this run locked the device (a path such as "/dev/sda1"), so
// that writing under it is safe. Empty: nothing is locked.
extern std::function<bool(const std::string& devicePath)> g_volumeLockedByRun;

// Where the guard reads the system's state (tests point it at fixtures).
struct WriteGuardSources
{
    std::string mountInfo = "/proc/self/mountinfo";
    std::string swaps = "/proc/swaps";
    // sysfs: dev/block/M:m, block/loopN/loop/backing_file, and the device
    // folders with their partitions and holders.
    std::string sysRoot = "/sys";
    // The folder of the device nodes, ending in '/': device names become
    // paths here for the messages and the lock query.
    std::string devRoot = "/dev/";
};

enum class WriteGuardVerdict
{
    kClear,      // nothing of the drive is in use
    kMounted,    // `device` is mounted at `detail`
    kSwap,       // `device` is swap space
    kHeld,       // `device` is held by the device `detail`
    kUnchecked,  // the state could not be read (`detail` says why)
};

struct WriteGuardFinding
{
    WriteGuardVerdict verdict = WriteGuardVerdict::kClear;
    std::string device;
    std::string detail;
};

// What the guard needs to know of a drive: a block device by its device
// number, an image file by the device and inode it lives on.
struct GuardedDriveIdentity
{
    bool blockDevice = false;
    uint64_t rdev = 0;      // block device: its number (makedev)
    uint64_t fileDev = 0;   // image file: st_dev
    uint64_t fileInode = 0; // image file: st_ino
};

class CWriteGuard
{
public:
    CWriteGuard();
    ~CWriteGuard();
    CWriteGuard(const CWriteGuard&) = delete;
    CWriteGuard& operator=(const CWriteGuard&) = delete;

    // New sources; everything kept is dropped.
    void SetSources(const WriteGuardSources& sources);
    const WriteGuardSources& Sources() const { return m_sources; }

    // Whether the drive at `drivePath` may be written: stat of the path,
    // then CheckIdentity. A path that cannot be examined is kUnchecked;
    // anything that is neither a block device nor a regular file is clear
    // (the drive layer opens nothing else).
    WriteGuardFinding Check(const std::string& drivePath);
    // The same for a drive whose identity is known.
    WriteGuardFinding CheckIdentity(const std::string& drivePath, const GuardedDriveIdentity& identity);

    // Drops what is kept (the drive layer calls it when drives change).
    void Invalidate();

    // How often the mount table was read (tests).
    unsigned MountTableReads() const { return m_mountTableReads; }

private:
    struct Device;
    struct MountEntry;
    struct SwapEntry;
    struct DriveDevices;

    // True when the kept tables are still current; reopens the change
    // watches when they are not.
    bool TablesCurrent();
    bool ReadTables(std::string& why);
    bool FindDevices(const GuardedDriveIdentity& identity, std::vector<Device>& devices, std::string& why) const;
    bool AddDeviceWithPartitions(const std::string& folder, uint64_t knownNumber,
                                 std::vector<Device>& devices) const;
    WriteGuardFinding Judge(const std::string& drivePath, const GuardedDriveIdentity& identity,
                            const std::vector<Device>& devices) const;

    WriteGuardSources m_sources;
    // Open proc files whose poll reports a change of the tables (only when
    // the sources are proc files).
    platform::CFileDescriptor m_mountInfoWatch;
    platform::CFileDescriptor m_swapsWatch;
    bool m_tablesValid = false;
    std::vector<MountEntry> m_mounts;
    std::vector<SwapEntry> m_swapEntries;
    std::map<std::string, std::unique_ptr<DriveDevices>> m_drives;
    unsigned m_mountTableReads = 0;
};

extern CWriteGuard g_writeGuard;

// Helpers the guard is built from, open for tests.
// A field of /proc/self/mountinfo or /proc/swaps with its octal escapes
// (\040 blank, \011 tab, \012 line feed, \134 backslash) decoded.
std::string DecodeProcField(const std::string& field);
// "M:m" (as in mountinfo and the sysfs dev files) to a device number; false
// when the text is not one.
bool ParseDeviceNumber(const std::string& text, uint64_t& device);
