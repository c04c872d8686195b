#include "engine/imaging/image_disk.h"

#include "engine/shell/run_settings.h"

namespace
{

// The marker of a set the disk functions write.
constexpr const char* kBackupMarker = "@Zantoz:BackupValue";
// The caller code of the disk functions' image sets.
constexpr uint8_t kImageCallerDiskFunctions = 0x2C;

}  // namespace

CImageDisk::CImageDisk() : m_io(m_file)
{
    m_stream.SetSource(&m_io);
    m_stream.SetSink(&m_io);
}

uint8_t CImageDisk::Open(std::string& name, bool write, uint32_t splitRequest)
{
    const uint32_t flags = write ? (kImageOpenWrite | kImageOpenCreate) : kImageOpenRead;
    const uint8_t result = m_file.OpenImageSet(kImageCallerDiskFunctions, splitRequest, name, flags, kBackupMarker);
    m_stream.ClearPendingRecord();
    m_stream.SetSimulation(g_simulation != 0 ? kSimulationOn : kSimulationOff);
    return result;
}

uint8_t CImageDisk::Finish()
{
    return m_file.FinishSet();
}

int CImageDisk::SectorIo(CHardDisk& disk, int mode, CCount64& sector, uint16_t count, uint8_t* buffer,
                         size_t bufferLength, uint32_t flags)
{
    (void)disk;
    (void)flags;
    return m_stream.SectorIo(mode, sector, count, buffer, bufferLength);
}
