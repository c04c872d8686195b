// The current-disk object: selects an entry of the disk table, keeps its
// drive open, and reads and writes runs of 512-byte sectors whatever the disk
// is (a local drive, the image pseudo-disk, a disk of the link partner). Every
// sector request goes through ReadSectorsChecked, which adds the run
// checksum, the one-time write confirmation, the retries sector by sector,
// the bad-sector list and the dirty scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/disk/disk_table.h"
#include "engine/disk/physical_drive.h"
#include "engine/shell/buffers.h"
#include "engine/shell/count64.h"
#include "engine/shell/crc32.h"
#include "platform/file_io.h"

class CHardDisk;
class CMarkedStringArray;

// Results of ReadSectorsChecked.
constexpr int kSectorsDone = 0;
constexpr int kSectorsFailed = 1;
constexpr int kSectorsRefused = 9;   // the write confirmation was refused

// Tags of ReadSectorsChecked: 0xFF = a silent request (retries, probes).
constexpr uint8_t kTagSilent = 0xFF;

constexpr unsigned kMaxSectorsPerRequest = 128;
constexpr uint32_t kRunChecksumSeed = 0x55AA55AAu;
// The high half of the sector number of the request that closes a run.
constexpr uint32_t kRunEndMarker = 0xFFFFFFFEu;
// The link abort flag that an abort chosen by the user sets.
constexpr uint8_t kLinkFlagAbort = 0x10;

// The image set seen as a disk (the image pseudo-disk 0xA0): the image-set
// layer implements it.
class IImageDisk
{
public:
    virtual ~IImageDisk() = default;
    // mode 0 read, 1 write; `sector` may be advanced by the path. The
    // buffer holds `bufferLength` bytes (at least count x 512): a read may
    // unpack a whole block into it, never more. 0 = done.
    virtual int SectorIo(CHardDisk& disk, int mode, CCount64& sector, uint16_t count,
                         uint8_t* buffer, size_t bufferLength, uint32_t flags) = 0;
    // The image's flag bits (GetImageFlags uses bits 0xC0).
    virtual uint8_t FlagBits() const = 0;
};

// What the link layer keeps for a run of a disk over the cable (its own
// derived type).
class CDiskLinkRun
{
public:
    virtual ~CDiskLinkRun() = default;
};

// What the sector path needs of the layers above it (the link); each may be
// empty, and then the path ends as "not available".
struct DiskPathHooks
{
    // The partner's disk (access 16 and 64): mode 0 read, 1 write; 0 = done.
    std::function<int(CHardDisk& disk, int mode, CCount64& sector, uint16_t count,
                      uint8_t* buffer, uint32_t flags)>
        linkSectorIo;
    // The end of a run over the link: sends the run checksum, returns the
    // partner's answer byte. Empty: the run was not over the link.
    std::function<uint8_t(CHardDisk& disk, bool write)> linkEndTransfer;
    // Sets bits of the link flags (the abort flag 0x10).
    std::function<void(uint8_t bits)> setLinkFlags;
    // The first access to the image pseudo-disk (no image object yet, at
    // sector 0): makes the image object and opens its set, for writing when
    // `write`. Null when the set cannot be opened: the access fails.
    std::function<std::unique_ptr<IImageDisk>(CHardDisk& disk, bool write)> openImageDisk;
};

extern DiskPathHooks g_diskPathHooks;

// The link flags the sector path sets while no link takes them
// (g_diskPathHooks.setLinkFlags empty): the abort flag 0x10 when the user
// chose to abort or refused the write confirmation.
extern uint8_t g_diskLinkFlags;

// The global settings of the sector path.
// No zero fill before a read (1 = standard mode 'S', 0 = fill mode 'F').
extern uint8_t g_noZeroFill;
// Copy blocks the copy loop jumps over after the next read error (0 = the
// dirty scan is off).
extern uint32_t g_dirtyScanSkip;
// The step of the dirty scan (starts at 2, doubles).
extern uint32_t g_dirtyScanStep;

class CHardDisk
{
public:
    CHardDisk();
    virtual ~CHardDisk();
    CHardDisk(const CHardDisk&) = delete;
    CHardDisk& operator=(const CHardDisk&) = delete;

    void Reset();
    // The entry of `driveNumber` (exit code 20 when unknown); its drive is
    // opened unless it is the open one.
    DiskTableEntry* SelectDisk(uint8_t driveNumber);
    void ReopenSelectedDrive();
    // 0 without an image, else 1 + (the image's flag bits & 0xC0).
    uint8_t GetImageFlags() const;

    struct Chs
    {
        uint16_t cylinder = 0;
        uint8_t head = 0;
        uint8_t sector = 0;
    };
    // 1-based sector number to a cylinder/head/sector address of the selected
    // entry; 1 = refused (above 0xFC0000).
    int SectorToChs(Chs& address, uint32_t sector) const;

    // Reads the backup stamp of a backup disk (its time value, 0 when none)
    // and the 8 date characters after "@BD:".
    uint32_t ReadBackupStamp(uint8_t driveNumber, std::string& dateText);

    // bufferBytes is wide enough for 128 sectors (65,536 bytes).
    void BeginTransfer(uint32_t sectors, bool write, uint32_t bufferBytes, uint8_t checksumOn,
                       uint8_t driveNumber);
    uint8_t EndTransfer(bool write);
    // Link flags of the next block of the direction (first, middle, last).
    uint8_t TransferFlagsForBlock(bool write) const;

    // The one entry point of sector access: result kSectorsDone (also after
    // handled errors), kSectorsFailed, kSectorsRefused. `sector` null: the
    // disk's own read or write position.
    int ReadSectorsChecked(uint8_t tag, bool write, CCount64* sector, uint16_t count,
                           const BlockRefEx& buffer, uint32_t flags);

    // The disk list (see disk_list.h): the number of list lines added.
    uint8_t BuildDiskList(CMarkedStringArray& lines, void* unused = nullptr);

    // ---- state read by the disk functions and tests ----
    DiskTableEntry* SelectedEntry() const { return m_selected; }
    CPhysicalDrive& Drive() { return m_drive; }
    CCrc32& RunChecksum() { return m_runChecksum; }
    CCrc32* ActiveChecksum() const { return m_activeChecksum; }
    void SetActiveChecksum(CCrc32* checksum) { m_activeChecksum = checksum; }
    uint8_t LastTag() const { return m_lastTag; }
    uint16_t ErrorCounter() const { return m_errorCounter; }
    uint32_t BadSectorCount() const { return m_badSectorCount; }
    // Failed writes that were counted as done (the run must end with a
    // failure errorlevel when this is not 0).
    uint32_t FailedWrites() const { return m_failedWrites; }
    uint8_t WriteConfirmationPending() const { return m_writeConfirmationPending; }
    void SetWriteConfirmationPending(uint8_t value) { m_writeConfirmationPending = value; }
    bool MultiTargetMode() const { return m_multiTargetMode != 0; }
    void SetMultiTargetMode(bool on) { m_multiTargetMode = on ? 1 : 0; }
    IImageDisk* Image() const { return m_image.get(); }
    void SetImage(std::unique_ptr<IImageDisk> image) { m_image = std::move(image); }
    CCount64& ReadPosition() { return m_readPosition; }
    CCount64& WritePosition() { return m_writePosition; }
    uint32_t RunLength() const { return m_runLength; }
    uint32_t& ReadBlocksLeft() { return m_readBlocksLeft; }
    uint32_t& WriteBlocksLeft() { return m_writeBlocksLeft; }
    uint32_t ReadBlocksPlanned() const { return m_readBlocksPlanned; }
    uint32_t WriteBlocksPlanned() const { return m_writeBlocksPlanned; }
    // The state of the current run over the link, kept by the link layer;
    // Reset and the destructor release it.
    std::unique_ptr<CDiskLinkRun>& LinkRun() { return m_linkRun; }
    uint8_t* PendingRecord() { return m_pendingRecord; }
    uint8_t& ConsumeFlag() { return m_consumeFlag; }

private:
    // The path of an entry: the first of the access bits 1, 32, 2, 16|64.
    enum class SectorPath { kNone, kHandle, kImage, kChs, kLink };
    static SectorPath PathFor(uint16_t accessFlags);
    int RunPath(SectorPath path, int mode, CCount64* sector, uint16_t count, uint8_t* buffer,
                uint32_t flags);
    // The one-time write confirmation: kSectorsDone to go on (asked is set
    // when a box was shown), kSectorsRefused.
    int ConfirmWrite(const DiskTableEntry& entry, uint32_t sector, bool& asked);
    // Writes that must not happen at all: a disk beyond 32-bit sector
    // numbers, a drive in use by the system. kSectorsDone to go on.
    int RefuseWrite(const DiskTableEntry& entry);
    int GuardDrive(uint8_t driveNumber, const std::string& path);
    // The read error of a request: steps after a failed read (the counter,
    // the status, the dirty scan, fill mode or the retries sector by sector).
    void HandleReadError(DiskTableEntry& entry, SectorPath path, const CCount64& first, uint16_t count,
                         uint8_t* buffer, uint32_t flags);
    int TransferViaHandle(int mode, CCount64* sector, uint16_t count, uint8_t* buffer,
                          uint32_t flags);
    int TransferViaLink(int mode, CCount64* sector, uint16_t count, uint8_t* buffer,
                        uint32_t flags);
    int ChsTransferStub(int mode, CCount64* sector, uint16_t count, uint8_t* buffer,
                        uint32_t flags);
    // Lists a sector that could not be read in "BadSecs.txt".
    void ListBadSector(uint64_t sector);

    CCrc32 m_runChecksum;
    uint8_t m_lastTag = 0;
    uint16_t m_errorCounter = 0;
    uint32_t m_badSectorCount = 0;
    platform::CFileDescriptor m_badSectorList;
    uint8_t m_pendingRecord[12] = {};
    uint8_t m_multiTargetMode = 0;
    uint8_t m_consumeFlag = 0;
    uint8_t m_writeConfirmationPending = 0xFF;
    std::unique_ptr<IImageDisk> m_image;
    std::unique_ptr<CDiskLinkRun> m_linkRun;
    uint8_t m_checksumOn = 1;
    CCrc32* m_activeChecksum = nullptr;
    CDiskTable* m_diskTable = nullptr;
    CPhysicalDrive m_drive;
    uint32_t m_readBlocksPlanned = 0;
    uint32_t m_readBlocksLeft = 0;
    uint32_t m_writeBlocksPlanned = 0;
    uint32_t m_writeBlocksLeft = 0;
    uint32_t m_runLength = 0;
    CCount64 m_readPosition;
    CCount64 m_writePosition;
    DiskTableEntry* m_selected = nullptr;
    uint32_t m_failedWrites = 0;
    // The room of the buffer of the request on its way down the path.
    size_t m_pathBufferLength = 0;
    // The Windows error code of the last failed transfer at a path.
    uint32_t m_lastPathError = 0;
    // The dirty-scan question was asked at the eighth bad sector.
    bool m_dirtyScanAsked = false;
    // Message of a disk too large for 32-bit sector numbers shown.
    bool m_tooLargeShown = false;
};

// Asks whether to switch to the dirty scan (true when it was switched on).
bool AskDirtyScan();

// The source and target disk objects of the disk functions.
extern std::unique_ptr<CHardDisk> g_sourceDisk;
extern std::unique_ptr<CHardDisk> g_targetDisk;
// Creates both when they do not exist yet (exit code 200, message 404, when
// that fails).
void AllocDriveObjects();
