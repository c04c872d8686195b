// The disk table: the drives of this process are scanned once, each one that
// answers gets an entry with its geometry, and the image pseudo-disk follows
// the last drive found.
#include "engine/disk/disk_table.h"

#include <algorithm>

#include "engine/disk/disk_settings.h"
#include "engine/disk/physical_drive.h"
#include "engine/shell/console_input.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/message_box.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/text_view.h"
#include "platform/clock.h"

CDiskTable g_diskTable;
DriveIoWrapper g_driveIoWrapper;

namespace
{

// A total the old ATA drivers reported for every disk above 128 GB.
constexpr uint32_t kTruncatedAtaTotal = 0x0FFFEB05;
constexpr uint32_t kTruncatedAtaPauseMs = 4012;
// Rounds and pause while a target of the run has not appeared yet.
constexpr unsigned kTargetWaitRounds = 60;
constexpr uint32_t kTargetWaitPauseMs = 1000;
constexpr uint32_t kNoDrivesBoxFlags = 0x10031;
// Drive numbers from here on belong to the link partner.
constexpr uint8_t kFirstHighDrive = 0x90;
// Drive numbers the scan asks for: 0x80 .. 0x8F (0x8F is never served).
constexpr unsigned kScannedDriveNumbers = 16;

bool IsPhysicalDriveNumber(uint8_t drive)
{
    return drive >= platform::kFirstDriveNumber &&
           drive < platform::kFirstDriveNumber + platform::kMaxPhysicalDrives;
}

// Prints a drive's identification line (model, firmware, serial) when the
// drive names at least its model.
void PrintIdentification(const platform::DriveEnumeration& drives, uint8_t drive)
{
    platform::CDrive probe;
    if (probe.OpenNumber(drives, drive, false) != platform::kDriveOk)
        return;
    const platform::DriveIdentity identity = probe.Identify();
    if (identity.model.empty())
        return;
    PrintColor(g_mainView, kAttrNormal, " #0x%x IDE-DISK '%s' FW'%s' Ser#%s \n", unsigned(drive),
               identity.model, identity.firmware, identity.serial);
}

}  // namespace

void DiskTableEntry::CopyGeometry(const DiskTableEntry& other)
{
    sectorShift = other.sectorShift;
    stopped = other.stopped;
    present = other.present;
    cylinders = other.cylinders;
    heads = other.heads;
    sectorsPerTrack = other.sectorsPerTrack;
    totalSectors = other.totalSectors;
}

const char* AccessTypeName(uint16_t accessFlags)
{
    switch (accessFlags) {
    case kAccessHandle:
    case kAccessHandle | kAccessChs:
        return "INT13_EXT";
    case kAccessChs:
        return "INT13_STD";
    case kAccessIdeStd:
        return "IDE-STD";
    case kAccessScsiAspi:
        return "SCSI-ASPI";
    case kAccessParallel:
        return "PARALLEL";
    case kAccessImageFile:
        return "IMG_FILE";
    case kAccessImageViaLink:
        return "IMGviaPARA";
    case kAccessIdeUdma:
        return "IDE_UDMA";
    default:
        return "";
    }
}

CDiskTable::CDiskTable() = default;

void CDiskTable::EnsureDrivesRead()
{
    if (m_drivesGiven)
        return;
    m_drives = platform::EnumerateDrives();
    m_drivesGiven = true;
}

unsigned CDiskTable::EnsureScanned()
{
    if (m_scanned != 0)
        return 0;
    PrintColor(g_mainView, kAttrNormal, MsgToken(kMsgScanningDrives));
    m_scanned = 1;
    return ScanDisks();
}

DiskTableEntry* CDiskTable::Entries()
{
    EnsureScanned();
    return m_entries.data();
}

DiskTableEntry* CDiskTable::EntryForDrive(uint8_t driveNumber)
{
    const unsigned index = IndexOf(driveNumber);
    if (index == 0) {
        CMsgString text;
        text.Format(MsgToken(kMsgIncorrectDriveNumber), unsigned(driveNumber));
        ExitProgram(kExitDiskTable, text.Str());
    }
    return &m_entries[index - 1];
}

DiskTableEntry* CDiskTable::FirstFree(unsigned* index)
{
    EnsureScanned();
    for (unsigned i = 0; i < kDiskTableUsed; ++i) {
        if (m_entries[i].driveNumber == kFreeEntryDrive) {
            if (index != nullptr)
                *index = i;
            return &m_entries[i];
        }
    }
    if (index != nullptr)
        *index = kDummyEntryIndex;
    // The dummy absorbs what is written into it; every caller finds it empty.
    m_entries[kDummyEntryIndex].Reset();
    m_trueSectors[kDummyEntryIndex] = 0;
    return &m_entries[kDummyEntryIndex];
}

unsigned CDiskTable::IndexOf(uint8_t driveNumber)
{
    EnsureScanned();
    for (unsigned i = 0; i < kDiskTableUsed; ++i) {
        if (m_entries[i].driveNumber == driveNumber)
            return i + 1;
    }
    return 0;
}

DiskTableEntry* CDiskTable::EntryAt(unsigned index)
{
    EnsureScanned();
    if (index >= kDiskTableUsed) {
        m_entries[kDummyEntryIndex].Reset();
        m_trueSectors[kDummyEntryIndex] = 0;
        return &m_entries[kDummyEntryIndex];
    }
    return &m_entries[index];
}

unsigned CDiskTable::CountPresent(bool excludeHigh)
{
    EnsureScanned();
    unsigned count = 0;
    for (unsigned i = 0; i < kDiskTableUsed; ++i) {
        const DiskTableEntry& entry = m_entries[i];
        if (entry.present == 0)
            continue;
        if (excludeHigh && entry.driveNumber >= kFirstHighDrive)
            continue;
        ++count;
    }
    return count;
}

unsigned CDiskTable::ScanDisks()
{
    if (m_scanned == 0)
        return EnsureScanned();

    // A scan builds the table anew.
    for (DiskTableEntry& entry : m_entries)
        entry.Reset();
    m_trueSectors.fill(0);
    EnsureDrivesRead();
    for (const std::string& path : m_drives.leftOut)
        PrintInfo(g_mainView, MsgToken(kMsgDrivePathLeftOut), path);

    unsigned missing = 0;
    for (uint8_t target : g_diskRun.targetDrives) {
        if (target != kNoDrive)
            ++missing;
    }
    unsigned found = 0;

    for (unsigned n = 0; n < kScannedDriveNumbers; ++n) {
        const uint8_t drive = uint8_t(platform::kFirstDriveNumber + n);
        DiskTableEntry* entry = FirstFree();
        unsigned tries = kTargetWaitRounds;
        do {
            if (GetDriveGeometry(drive, *entry) != 0) {
                // Only a target of the run is waited for: asking a drive
                // that is no target again cannot help the run, and a drive
                // that is busy would cost a pause at every try.
                const bool isTarget = std::find(g_diskRun.targetDrives.begin(), g_diskRun.targetDrives.end(),
                                                drive) != g_diskRun.targetDrives.end();
                if (missing == 0 || !isTarget)
                    break;
                PrintInfo(g_mainView, MsgToken(kMsgDriveNotYetRecognised), n);
                if (missing == 1)
                    PrintError(g_mainView, MsgToken(kMsgOneTargetMissing));
                else
                    PrintError(g_mainView, MsgToken(kMsgTargetsMissing), missing);
                platform::SleepMs(kTargetWaitPauseMs);
                // Any other key is taken as well: left pending, it would be
                // all that the next rounds see, and a later abort key would
                // go unread.
                if (g_consoleInput.Poll() != 0 && g_consoleInput.GetKey() == kKeyAbort)
                    return 0;
                --tries;
            } else {
                ++found;
                for (uint8_t target : g_diskRun.targetDrives) {
                    if (target == drive && missing > 0)
                        --missing;
                }
                tries = 0;
                if (g_listMode == 0)
                    PrintIdentification(m_drives, drive);
                if (TrueSectors(entry) == kTruncatedAtaTotal) {
                    PrintError(g_mainView, "\n #0x%x %s\n", unsigned(drive),
                               GetMessageTextByNumber(kMsgDiskAbove128GbNotReachable));
                    platform::SleepMs(kTruncatedAtaPauseMs);
                }
                if (!IsServable(entry))
                    PrintError(g_mainView, MsgToken(kMsgDiskTooLarge), unsigned(drive), TrueSectors(entry));
            }
        } while (missing != 0 && tries != 0);
    }

    if (found == 0)
        ShowMessageBox(GetMessageTextByNumber(kMsgNoHardDrivesFound), "Info", kNoDrivesBoxFlags);

    DiskTableEntry* image = FirstFree();
    image->Reset();
    image->accessFlags = kAccessImageFile;
    image->driveNumber = kImageDrive;
    image->contentFlags = kContentFreeDrive;
    image->present = 1;
    return found + 1;
}

unsigned CDiskTable::IndexOfEntry(const DiskTableEntry* entry) const
{
    for (unsigned i = 0; i < kDiskTableEntries; ++i) {
        if (&m_entries[i] == entry)
            return i;
    }
    return kDiskTableEntries;
}

uint64_t CDiskTable::TrueSectors(const DiskTableEntry* entry) const
{
    if (entry == nullptr || !IsPhysicalDriveNumber(entry->driveNumber))
        return 0;
    const unsigned index = IndexOfEntry(entry);
    if (index < kDiskTableEntries && m_trueSectors[index] != 0)
        return m_trueSectors[index];
    return entry->totalSectors;
}

void CDiskTable::SetTrueSectors(const DiskTableEntry* entry, uint64_t sectors)
{
    const unsigned index = IndexOfEntry(entry);
    if (index < kDiskTableEntries)
        m_trueSectors[index] = sectors;
}

bool CDiskTable::IsServable(const DiskTableEntry* entry) const
{
    return TrueSectors(entry) <= platform::kMaxServableSectors;
}

void CDiskTable::Reset(const platform::DriveEnumeration& drives)
{
    m_scanned = 0;
    for (DiskTableEntry& entry : m_entries)
        entry.Reset();
    m_trueSectors.fill(0);
    m_drives = drives;
    m_drivesGiven = true;
}
