// A physical drive of the disk table, open from CPhysicalDrive::Open until
// CPhysicalDrive::FinishDrive, which does the work after a write: the data
// reaches the medium, the kernel reads the new partition table, the new
// volumes are checked, a cloned target gets its own disk signature, and the
// targets of a multi-clone run are switched off.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/disk/disk_settings.h"
#include "engine/disk/disk_table.h"
#include "platform/drives.h"

// Status bits of an open drive.
constexpr uint32_t kDriveOpenedRead = 0x80000000u;
constexpr uint32_t kDriveOpenedWrite = 0x40000000u;

// Desired access of the last open.
constexpr uint32_t kAccessReadWrite = 0xC0000000u;
constexpr uint32_t kAccessRead = 0x80000000u;
constexpr uint32_t kAccessQuery = 0;

class CPhysicalDrive
{
public:
    // Not opened: `Open` is called by the owner (the disk objects embed one
    // that stays closed until a disk is selected).
    CPhysicalDrive() = default;
    // Opened on `driveNumber` (without the reuse flag).
    explicit CPhysicalDrive(uint8_t driveNumber);
    ~CPhysicalDrive();
    CPhysicalDrive(const CPhysicalDrive&) = delete;
    CPhysicalDrive& operator=(const CPhysicalDrive&) = delete;

    // Finishes the open drive, then opens `driveNumber` (0x80..0x8E) read and
    // write, else (without the reuse flag) read only; a drive that opens only
    // for queries gets message 722, a 4000 ms pause, and stays closed.
    // With the reuse flag the drive of the open-drive field is opened again.
    // Returns true when the drive is open.
    bool Open(uint8_t driveNumber, bool reuse = false);
    // The work after a write (see the file comment); then the drive is closed.
    void FinishDrive();
    // Re-reads the partition layout (mode 1 after a write).
    void RefreshLayout(int mode);
    // Closes a drive that was opened only to be looked at, without the work
    // after a write (the geometry query).
    void CloseWithoutFinish();

    bool IsOpen() const { return m_drive.IsOpen(); }
    // The sector access of the open drive (the test wrapper when one is set);
    // null when closed.
    platform::IDriveIo* Io();
    platform::CDrive& Drive() { return m_drive; }
    uint32_t Status() const { return m_status; }
    uint32_t DesiredAccess() const { return m_desiredAccess; }
    uint8_t OpenDrive() const { return m_openDrive; }
    const std::string& Path() const { return m_path; }

private:
    // Flushes a drive opened for writing (a failure is shown and counted),
    // then closes it.
    void CloseHandle();
    // The flush of CloseHandle alone; afterwards the drive needs none.
    void FlushIfWritable();

    platform::CDrive m_drive;
    std::unique_ptr<platform::IDriveIo> m_wrapper;
    std::string m_path;
    uint32_t m_desiredAccess = kAccessReadWrite;
    uint32_t m_status = 0;
    uint8_t m_openDrive = 0;
    uint8_t m_pathDrive = 0;
};

// The geometry of a drive into its table entry: 0 = usable, 1 = not usable
// (no such drive, it does not open, or its sectors are not 512 bytes: message
// 689, and the entry is reset to not present).
int GetDriveGeometry(uint8_t driveNumber, DiskTableEntry& entry);

// True when the four bytes "ToVa" stand at any offset 0..506 of the sector.
bool HasTovaMarker(const uint8_t* sector);

// When a key is pending and it is 'F': toggles the no-zero-fill switch and
// returns true exactly when it was on. Any other key stays pending.
bool ToggleZeroFillOnKey();

// The multi-clone target handle table: the targets a multi-target write goes
// to, in order; the first empty slot ends the list.
struct TargetHandleTable
{
    std::array<std::unique_ptr<CPhysicalDrive>, kTargetListSlots> drives;
    // Every slot empty (the disk functions start each run so).
    void Clear();
    // True when `drive` is one of the table's drives.
    bool Holds(const CPhysicalDrive* drive) const;
};

extern TargetHandleTable g_targetHandles;

// Failures while finishing drives (a flush that did not reach the medium, a
// disk signature that could not be written): the exit ends a run with a
// failure errorlevel when this is not 0.
extern uint32_t g_driveFinishFailures;

// Set by the exit while the engine is ending; a cloned target finished then
// gets its own disk signature.
extern bool g_engineEnding;

// Re-reads the partition layout of an open drive (mode 1 after a write); the
// volume layer installs it. Empty: the kernel is asked to re-read the
// partition table of a block device.
using RefreshLayoutHook = std::function<int(CPhysicalDrive& drive, int mode)>;
extern RefreshLayoutHook g_refreshLayoutHook;

// True while the target disk still waits for its write confirmation; then a
// finished clone keeps its sector 0 as it is. Empty: nothing is pending.
extern std::function<bool()> g_targetConfirmationPending;

// Waits for the volumes of a written target and checks them; the volume
// layer installs it. Empty: the step is left out.
using WaitForVolumesHook = std::function<void(uint8_t driveNumber)>;
extern WaitForVolumesHook g_waitForVolumesHook;
