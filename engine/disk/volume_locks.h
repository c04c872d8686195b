// The volume locks: before the engine writes into (or reads from) the
// sectors of partitions that the system may have mounted, it locks them, so
// that no other program changes them underneath it.
//
// On Linux a lock is: unmount every mount of the partition's device (bind
// mounts included), then hold an O_EXCL open of the device node. Only that
// open makes the volume count as locked; while it is held the kernel refuses
// to mount the device again. Every partition of the range is locked by its
// device, whether it has a letter or not.
//
// The running system's volumes (/, /boot, /boot/efi, /usr, /var, swap, and
// those holding the program folder, the work folder or the image set being
// written) are never locked, unmounted or written, in any mode: a range that
// would write one ends the run with exit code 255 before anything is touched.
//
// Unlock syncs and closes the held device, re-reads the disk's partition
// table, and says which volumes stay unmounted: nothing is mounted again.
//
// What the locks do to the system goes through IVolumeLockBackend, so that
// tests put a fake in its place.
//
// Main thread only.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/disk/partition_chain.h"

// Handle values of a record besides an open descriptor.
constexpr int kVolumeNotOpen = -1;
constexpr int kVolumeReleasedByLetter = -2;

// Bits of SystemVolumeBits: why a device belongs to the running system.
constexpr uint8_t kSystemStartVolume = 0x01;  // /, /boot or /boot/efi
constexpr uint8_t kSystemVolume = 0x02;       // /usr, /var or swap space
constexpr uint8_t kProgramVolume = 0x04;      // holds the program or work folder
constexpr uint8_t kImageSetVolume = 0x08;     // holds the image set being written

// What the locks ask of the system.
// A mount as the mount table describes it.
struct MountDescription
{
    std::string source;        // the device
    std::string mountPoint;
    std::string fsType;
    std::string options;       // the per-mount options ("rw,nosuid,relatime")
    std::string superOptions;  // the file system's own ("rw,fmask=0022,...")
};

class IVolumeLockBackend
{
public:
    virtual ~IVolumeLockBackend() = default;

    // The mount points of the device (by its device number, and by its path
    // as a mount's source), in mount order. 0, or an errno when the mount
    // table cannot be read.
    virtual int MountsOf(const std::string& device, std::vector<std::string>& mountPoints) = 0;
    // Unmounts one mount point: 0 or the errno.
    virtual int Unmount(const std::string& mountPoint) = 0;
    // Opens the device for reading and writing, exclusively: 0 with the
    // descriptor in `handle`, or the errno (EBUSY while it is mounted or
    // held).
    virtual int OpenExclusive(const std::string& device, int& handle) = 0;
    // Writes the device's data through (fdatasync) and closes it: 0, or the
    // errno of the first step that failed (it is closed all the same).
    virtual int Release(int handle) = 0;
    // Has the kernel read the disk's partition table again: 0 or the errno.
    virtual int RereadPartitions(const std::string& diskDevice) = 0;
    // Total and free bytes of the file system mounted at the point.
    virtual bool SpaceOf(const std::string& mountPoint, uint64_t& totalBytes, uint64_t& freeBytes) = 0;
    // Why the device belongs to the running system (k*Volume bits), 0 when
    // it does not.
    virtual uint8_t SystemVolumeBits(const std::string& device) = 0;
    // How `mountPoint` is mounted, taken before it is unmounted so that an
    // unchanged source can be mounted again the same way. false: unknown
    // (the volume then stays unmounted).
    virtual bool DescribeMount(const std::string& mountPoint, MountDescription& mount)
    {
        (void)mountPoint;
        (void)mount;
        return false;
    }
    // Mounts a described mount again: 0, or the errno.
    virtual int MountAgain(const MountDescription& mount)
    {
        (void)mount;
        return ENOSYS;
    }
    // The drive letter of the device ('A'..'Z'), 0 when it has none.
    virtual char LetterOf(const std::string& device)
    {
        (void)device;
        return 0;
    }
};

// Where the Linux backend and the record filler read the system's state
// (tests point them at fixtures).
struct VolumeLockSources
{
    std::string mountInfo = "/proc/self/mountinfo";
    std::string swaps = "/proc/swaps";
    std::string sysRoot = "/sys";
    std::string devRoot = "/dev/";  // ending in '/'
};

// The backend of the running system.
class CLinuxVolumeLockBackend : public IVolumeLockBackend
{
public:
    explicit CLinuxVolumeLockBackend(const VolumeLockSources& sources = VolumeLockSources());

    int MountsOf(const std::string& device, std::vector<std::string>& mountPoints) override;
    int Unmount(const std::string& mountPoint) override;
    int OpenExclusive(const std::string& device, int& handle) override;
    int Release(int handle) override;
    int RereadPartitions(const std::string& diskDevice) override;
    bool SpaceOf(const std::string& mountPoint, uint64_t& totalBytes, uint64_t& freeBytes) override;
    // The program folder (g_programFileFolder), the work folder
    // (g_programFolder) and g_volumeLockRun.imageSetPaths are read at every
    // call. A device is the system's when its number is that of a system
    // file system, when a device that holds it (device mapper, RAID) is, or,
    // for a whole disk, when one of its partitions is.
    uint8_t SystemVolumeBits(const std::string& device) override;
    bool DescribeMount(const std::string& mountPoint, MountDescription& mount) override;
    int MountAgain(const MountDescription& mount) override;

    const VolumeLockSources& Sources() const { return m_sources; }

private:
    VolumeLockSources m_sources;
};

// What the locks read of the run besides g_diskRun (task flags, source
// drive, scan-only mode, layout-change state) and g_jobMode. The disk
// functions fill it.
struct VolumeLockRunInfo
{
    bool sourceIsImage = false;  // the run reads the image pseudo-disk
    bool targetIsImage = false;  // the run writes the image pseudo-disk
    bool dataRecovery = false;   // the data-recovery run: no space lines
    // The files (or folders) of the image set being written: their volumes
    // are the running system's for the locks.
    std::vector<std::string> imageSetPaths;
};

extern VolumeLockRunInfo g_volumeLockRun;

// One volume of the disks involved.
struct VolumeLockRecord
{
    uint8_t disk = 0;      // drive number (0x80..)
    uint32_t start = 0;    // first sector
    uint32_t length = 0;   // sectors
    std::string letter;    // "X:", or blanks / empty when the volume has none
    int handle = kVolumeNotOpen;
    uint32_t extra = 0;    // the volume serial
    std::string device;      // its device node ("/dev/sdb1"); empty: none
    std::string diskDevice;  // the node of the disk holding it ("/dev/sdb")
    // Mount points that the lock unmounted and that were not reported yet,
    // and how they were mounted (when known), newest first.
    std::vector<std::string> unmounted;
    std::vector<MountDescription> unmountedMounts;
};

// Results of CVolumeLockList::LockForRestore.
constexpr int kLockDone = 0;
// The run was ended (the exit handler returned: tests); nothing was written.
constexpr int kLockRunEnded = 1;

// Ends the run: the code and the exit text. The default is ExitProgram;
// tests put a recorder in its place (nullptr restores the default).
using VolumeLockExitHandler = void (*)(uint32_t code, const std::string& text);
void SetVolumeLockExitHandler(VolumeLockExitHandler handler);

class CVolumeLockList
{
public:
    CVolumeLockList();
    // Releases every volume still held (sync and close only: nothing is
    // printed and no prompt is shown at the end of the program).
    ~CVolumeLockList();
    CVolumeLockList(const CVolumeLockList&) = delete;
    CVolumeLockList& operator=(const CVolumeLockList&) = delete;

    // The backend (not owned); nullptr: the running system's.
    void SetBackend(IVolumeLockBackend* backend);
    IVolumeLockBackend& Backend() const;

    // A record with the same disk and start gives 1 and, when its handle
    // differs from the given one, has its letter and handle replaced (and
    // its device, when one is given), giving 2; a handle that was open is
    // released first. Otherwise the values are appended: 0.
    uint8_t AddOrUpdate(uint8_t disk, uint32_t start, uint32_t length, const std::string& letter, int handle,
                        uint32_t extra, const std::string& device = std::string(),
                        const std::string& diskDevice = std::string());

    // Among the records of the disk the one whose range holds the sector and
    // whose letter is A..Z, else the one starting nearest after the sector:
    // its letter (cut at ':' or a colour escape; 0 when it has none) and its
    // extra value in `serial`. 0 (serial 0) when there is none.
    char FindLetterForExtent(uint8_t disk, uint32_t sector, uint32_t& serial) const;

    // Locks the volumes of disk `disk` that start at `start` or inside
    // [start, start + length) and are not held (handle -1 or -2). secondPass
    // suppresses the closing lines of locked and unlocked volumes. `letters`
    // gets the letter text of the last record worked on. kLockDone, or
    // kLockRunEnded when the run had to end (a running system's volume to be
    // written, a target that stays unlocked) and the exit handler returned.
    int LockForRestore(uint8_t disk, uint32_t start, uint32_t length, bool secondPass, std::string& letters);

    // Releases the volume of `letter` (it becomes -2 and is locked again by
    // the next lock over its range), or with 0 every volume; then, with 0,
    // the list is emptied. A restart a new table needs is offered by the
    // end request of the program, after the drives are finished.
    void Unlock(char letter);

    // Whether the device (a path) is held open by a record: the write
    // guard's question.
    bool HoldsOpen(const std::string& devicePath) const;

    const std::vector<VolumeLockRecord>& Records() const { return m_records; }

    // What the last LockForRestore counted and decided.
    unsigned LockedCount() const { return m_lockedCount; }
    unsigned UnlockedCount() const { return m_unlockedCount; }
    uint64_t LockedTotalBytes() const { return m_totalBytes; }
    uint64_t LockedFreeBytes() const { return m_freeBytes; }
    const std::string& LockedText() const { return m_lockedText; }
    const std::string& UnlockedText() const { return m_unlockedText; }
    // A source volume stayed unlocked in a copy: the compare after it must
    // not be done (the caller clears COMPARE from the task).
    bool CompareDropped() const { return m_compareDropped; }
    // The image set being written lies on a volume of the range (the caller
    // sets the job's intelligent-copy mode to 5).
    bool ImageOnLockedRange() const { return m_imageOnRange; }

private:
    // Unmounts the record's mounts and opens it exclusively; true when held.
    bool TryLock(VolumeLockRecord& record);
    void ReleaseRecord(VolumeLockRecord& record, bool quiet);
    // Ends the run through the exit handler.
    void EndRun(uint32_t code, const std::string& text);

    std::vector<VolumeLockRecord> m_records;
    // The record being worked on.
    VolumeLockRecord m_current;
    IVolumeLockBackend* m_backend = nullptr;
    unsigned m_lockedCount = 0;
    unsigned m_unlockedCount = 0;
    uint64_t m_totalBytes = 0;
    uint64_t m_freeBytes = 0;
    std::string m_lockedText;
    std::string m_unlockedText;
    bool m_compareDropped = false;
    bool m_imageOnRange = false;
};

extern CVolumeLockList g_volumeLockList;

// The name of a record in the texts: "D: (/dev/sdb1)", "/dev/sdb1", or the
// disk and start when it has no device.
std::string VolumeDisplayName(const VolumeLockRecord& record);

// Fills g_volumeLockedByRun (the write guard's question) from
// g_volumeLockList: a device is locked by this run while a record holds it
// open.
void InstallVolumeLockGuard();

// Adds a record to the list for each partition of the chain (entries with a
// type, extended ones left out), with the partition's device: for a block
// device its partition nodes from sysfs whose start and size match; for a
// disk-image file the loop devices over it (by device and inode of the
// backing file) and their partitions, their starts counted from the loop's
// offset. A partition without a device gets a record without one (nothing
// can mount it). Letters come from the list's backend. Existing records
// (same disk and start) keep their handle. 0, or the errno when the drive
// or sysfs cannot be examined.
int FillVolumeLocksFromChain(CVolumeLockList& list, uint8_t disk, const std::string& drivePath,
                             const CPartitionChain& chain, const VolumeLockSources& sources = VolumeLockSources());

// Results of the prompts and the power command.
constexpr int kPowerStarted = 0;     // the command ran and reported success
constexpr int kPowerNotStarted = 1;  // cancelled, or scan-only mode
constexpr int kPowerFailed = 2;      // the command could not be started or failed

// Starts `action` ("reboot" or "poweroff"): the program named by
// ZT_POWER_CMD (an absolute path of an executable file) or systemctl, with
// the action as its one argument, through posix_spawn, and waits for it.
int RunPowerCommand(const char* action);

// The machine is only restarted or switched off when a person chose OK:
// without questions or without a person at the console the prompts start
// nothing and print why (scan-only mode: the simulation box).

// The OK/Cancel box "Reboot required"; OK reboots (scan-only mode: the
// simulation box instead).
int RebootPrompt();

// The OK/Cancel box "Shutdown required!" (a Cancel is asked once more, a
// second Cancel ends without shutdown); OK switches the machine off
// (scan-only mode: the simulation box instead).
int PowerOffPrompt();
