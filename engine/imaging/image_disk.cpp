#include "engine/imaging/image_disk.h"
#include "engine/shell/text_view.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/messages.h"
#include "engine/shell/console_window.h"

#include <cstring>
#include <limits>

#include "engine/disk/disk_list.h"
#include "engine/disk/disk_settings.h"
#include "engine/disk/disk_table.h"
#include "engine/imaging/volume_header.h"
#include "engine/shell/options.h"
#include "engine/shell/run_settings.h"

namespace
{

// Task bits of a run that reads or writes an image as a disk; both set: the
// image is read.
constexpr uint16_t kTaskImageAsDisk = 0x0C00;
// Link flags: the direction bits; the letter index lies below them.
constexpr uint8_t kLinkDirectionBits = kImageLinkRead | kImageLinkWrite;

uint32_t g_imageLinkTimeoutMs = kExchangeTimeoutMs;

}  // namespace

void SetImageLinkTimeoutMs(uint32_t ms)
{
    g_imageLinkTimeoutMs = ms;
}

uint32_t ImageLinkTimeoutMs()
{
    return g_imageLinkTimeoutMs;
}

CImageDisk::CImageDisk() : m_io(m_file), m_link(m_exchange)
{
    m_stream.SetSource(&m_io);
    m_stream.SetSink(&m_io);
    m_exchange.SetTimeoutMs(g_imageLinkTimeoutMs);
}

CImageDisk::~CImageDisk()
{
    if (m_stream.FlushPending() != 0)
        m_file.Abandon();
}

uint8_t CImageDisk::Open(std::string& name, bool write, uint32_t splitRequest, uint8_t callerCode)
{
    // Whatever an earlier set left queued belongs to it.
    if (m_stream.FlushPending() != 0)
        m_file.Abandon();
    m_stream.SetPipelined(false);
    const uint32_t flags = write ? (kImageOpenWrite | kImageOpenCreate) : kImageOpenRead;
    const uint8_t result = m_file.OpenImageSet(callerCode, splitRequest, name, flags, kImageMarkerNew);
    m_stream.ClearPendingRecord();
    m_stream.SetSimulation(g_simulation != 0 ? kSimulationOn : kSimulationOff);
    if (result != kImageSetOpen)
        return result;
    if ((m_file.LinkFlags() & kLinkDirectionBits) != 0) {
        // The exchange files lie in the image folder; the letters start at A.
        m_exchange.SetLinkFlags(m_file.LinkFlags());
        m_exchange.SetTimeoutMs(g_imageLinkTimeoutMs);
        if (m_exchange.Open(m_file.Folder()) != 0)
            return kImageSetCancelled;
        // Whoever may write the folder can feed this engine's disk: say so.
        if (m_exchange.OthersCanWrite())
            PrintError(g_mainView, MsgToken(kMsgExchangeFolderWritableByOthers), m_file.Folder());
    }
    else if (write && g_simulation == 0)
    {
        // A set being written packs its requests beside the copy.
        m_stream.SetPipelined(true);
    }
    return kImageSetOpen;
}

uint8_t CImageDisk::Finish()
{
    if (m_stream.FlushPending() != 0)
    {
        // The last requests did not reach the set: it is not whole.
        m_file.Abandon();
        (void)m_file.FinishSet();
        return kImageSetFinishFailed;
    }
    return m_file.FinishSet();
}

bool CImageDisk::IsNewSet() const
{
    const uint8_t state = m_file.SetState();
    return state == kSetWriting || state == kSetAbandoned;
}

bool CImageDisk::SavedSectors(uint32_t& total) const
{
    if (IsNewSet() || LinkReads() || m_file.SetState() != kSetReading)
        return false;
    const uint32_t last = static_cast<uint32_t>(m_file.FirstHeader().lastSector);
    total = last == std::numeric_limits<uint32_t>::max() ? last : last + 1;
    return true;
}

bool CImageDisk::HoldsWrittenData() const
{
    return m_file.Position() != 0 || m_file.BufferFill() != 0 ||
           (m_file.VolumeIndex() != 0 && m_file.VolumeIndex() != kNoVolumeIndex);
}

bool CImageDisk::HasPendingRecord() const
{
    // A record read from the stream always carries the packing marker, so
    // twelve zero bytes mean that none has been read since the rewind.
    const uint8_t* pending = m_stream.PendingRecord();
    for (size_t i = 0; i < kLinkBlockHeaderSize; ++i)
        if (pending[i] != 0)
            return true;
    return false;
}

int CImageDisk::SectorIo(CHardDisk& disk, int mode, CCount64& sector, uint16_t count, uint8_t* buffer,
                         size_t bufferLength, uint32_t flags)
{
    (void)flags;
    if (buffer == nullptr || count == 0 || (mode != 0 && mode != 1))
        return 1;
    if (size_t(count) * kStreamSectorSize > bufferLength)
        return 1;
    if (LinkReads()) {
        // A one-sector access at sector 0 starts the files again at A.
        if (sector.Value() == 0 && count == 1)
            m_file.SetLinkFlags(static_cast<uint8_t>(m_file.LinkFlags() & kLinkDirectionBits));
        if (mode == 0)
            return LinkSectorIo(disk, mode, sector, count, buffer, bufferLength);
        return 1;  // a set read through the exchange folder takes no writes
    }
    if (mode == 0)
        return ReadSet(disk, sector, count, buffer, bufferLength);
    return WriteSet(disk, sector, count, buffer, bufferLength);
}

int CImageDisk::LinkSectorIo(CHardDisk& disk, int mode, CCount64& sector, uint16_t count, uint8_t* buffer,
                             size_t bufferLength)
{
    // The image file keeps the letter: a set opened again starts where its
    // flags say, and both stay in step after every request.
    m_exchange.SetLinkFlags(m_file.LinkFlags());
    const int result = m_link.SectorIo(mode, sector, count, buffer, bufferLength);
    m_file.SetLinkFlags(m_exchange.LinkFlags());
    disk.ConsumeFlag() = m_link.Consuming() ? 1 : 0;
    return result;
}

int CImageDisk::ReadSet(CHardDisk& disk, CCount64& sector, uint16_t count, uint8_t* buffer, size_t bufferLength)
{
    // What is still being packed is part of the set.
    if (m_stream.FlushPending() != 0)
        return 1;
    if (IsNewSet()) {
        // The size probe moves no data: a set being written has no saved
        // size to tell yet.
        if (disk.LastTag() == kImageSizeProbeTag)
            return 0;
        // A set being written is read back only while nothing has gone into
        // it: the rewind of a read would cut its first volume and throw the
        // written sectors away.
        if (HoldsWrittenData() || sector.Value() != 0)
            return 1;
        if (disk.LastTag() != kImageSizeProbeTag)
            std::memset(buffer, 0, size_t(count) * kStreamSectorSize);
        return 0;
    }
    if (disk.LastTag() == kImageSizeProbeTag)
        return SizeProbe(disk, sector, count, buffer);
    // The stream rewinds at sector 0, clears the pending record, and reads
    // a set without payload as zeros.
    return m_stream.SectorIo(0, sector, count, buffer, bufferLength);
}

int CImageDisk::SizeProbe(CHardDisk& disk, const CCount64& sector, uint16_t count, uint8_t* buffer)
{
    if (sector.Value() == 0) {
        if (m_io.Rewind() != 0)
            return 1;
        m_stream.ClearPendingRecord();
        if (m_io.Length() == 0) {
            std::memset(buffer, 0, size_t(count) * kStreamSectorSize);
            return 0;
        }
    }
    if (!HasPendingRecord()) {
        // The first record header must be there; the set is then left as a
        // rewind leaves it, so the next read starts with that record.
        uint8_t header[kLinkBlockHeaderSize] = {};
        uint32_t got = 0;
        const int read = m_io.Read(header, kLinkBlockHeaderSize, &got);
        const int rewound = m_io.Rewind();
        m_stream.ClearPendingRecord();
        if (read != 0 || got != kLinkBlockHeaderSize || rewound != 0)
            return 1;
    }
    uint32_t total = 0;
    DiskTableEntry* entry = disk.SelectedEntry();
    if (entry != nullptr && SavedSectors(total))
        entry->totalSectors = total;
    return 0;
}

int CImageDisk::WriteSet(CHardDisk& disk, CCount64& sector, uint16_t count, uint8_t* buffer, size_t bufferLength)
{
    if (LinkWrites()) {
        // Through the exchange folder: every request becomes one file.
        if (sector.Value() == 0 && m_file.Rewind() != 0)
            return 1;
        const int result = LinkSectorIo(disk, 1, sector, count, buffer, bufferLength);
        if (result == 0)
            m_file.AddSectorsStored(count);
        return result;
    }
    if (sector.Value() == 0)
        m_stream.ClearPendingRecord();
    if (g_simulation != 0) {
        // Simulation: sizes only. The stream packs and counts, nothing is
        // written.
        if (sector.Value() == 0 && m_file.Rewind() != 0)
            return 1;
        m_stream.SetSimulation(kSimulationOn);
        const int result = m_stream.SectorIo(1, sector, count, buffer, bufferLength);
        if (result == 0)
            m_file.AddSectorsStored(count);
        return result;
    }
    // The stream rewinds the set at sector 0; the sink counts the sectors
    // stored.
    m_stream.SetSimulation(kSimulationOff);
    return m_stream.SectorIo(1, sector, count, buffer, bufferLength);
}

std::unique_ptr<IImageDisk> OpenImageDiskAtFirstAccess(CHardDisk& disk, bool write)
{
    (void)disk;
    auto image = std::make_unique<CImageDisk>();
    if (image->Open(g_imageFileName, write, g_imageVolumeSize) != kImageSetOpen)
        return nullptr;
    return image;
}

uint8_t OpenImageSetForDiskList(CHardDisk& disk)
{
    if (g_diskTable.IndexOf(kImageDrive) == 0)
        return 1;
    DiskTableEntry* entry = g_diskTable.EntryForDrive(kImageDrive);
    if (disk.Image() == nullptr) {
        const bool read = (g_diskRun.taskFlags & kTaskImageAsDisk) == kTaskImageAsDisk;
        auto image = std::make_unique<CImageDisk>();
        if (image->Open(g_imageFileName, !read, g_imageVolumeSize, kImageCallerDiskList) != kImageSetOpen)
            return 1;
        disk.SetImage(std::move(image));
    }
    const auto* image = dynamic_cast<const CImageDisk*>(disk.Image());
    uint32_t total = 0;
    if (image != nullptr && entry != nullptr && image->SavedSectors(total))
        entry->totalSectors = total;
    return 0;
}

void InstallImageDiskLayer()
{
    g_diskPathHooks.openImageDisk = &OpenImageDiskAtFirstAccess;
    g_diskListHooks.openImageSet = &OpenImageSetForDiskList;
}
