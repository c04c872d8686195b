// The image pseudo-disk (drive 0xA0): an image set seen as a disk. Its
// sectors travel as records of compressed blocks (the image stream) into and
// out of the volumes of the set, or, when the set's name holds "DUVEVOVI",
// through the exchange folder to or from a second engine. The current-disk
// object reaches them through IImageDisk.
//
// The image object is made by the first access to the pseudo-disk (at sector
// 0) or by the disk list of a task that reads or writes an image as a disk;
// InstallImageDiskLayer puts both behind the disk layer's hooks.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/disk/hard_disk.h"
#include "engine/imaging/exchange_folder.h"
#include "engine/imaging/image_file.h"
#include "engine/imaging/image_stream.h"

// Caller codes of OpenImageSet for the pseudo-disk's sets.
constexpr uint8_t kImageCallerPseudoDisk = 0x2C;
constexpr uint8_t kImageCallerDiskList = 0x16;
// The tag of the size probe (the backup-stamp read): a read of the image
// with this tag moves no data; it reads the first record header and sets
// the pseudo-disk's total from the set.
constexpr uint8_t kImageSizeProbeTag = 0xFD;

// How long both sides of the exchange folder wait without progress (ms);
// kExchangeTimeoutMs unless changed. Image objects made afterwards use it.
void SetImageLinkTimeoutMs(uint32_t ms);
uint32_t ImageLinkTimeoutMs();

class CImageDisk : public IImageDisk
{
public:
    CImageDisk();
    // Writes what is still being packed; a set that cannot take it is
    // given up, never finished as whole.
    ~CImageDisk() override;
    CImageDisk(const CImageDisk&) = delete;
    CImageDisk& operator=(const CImageDisk&) = delete;

    // Opens the set `name` for reading, or creates it for writing with the
    // split request (bytes per volume). `name` receives the name used. A set
    // of the exchange folder also opens the folder (6 when it cannot be).
    // Results of CImageFile::OpenImageSet.
    uint8_t Open(std::string& name, bool write, uint32_t splitRequest,
                 uint8_t callerCode = kImageCallerPseudoDisk);
    // Ends a set that was written (tail, end record, headers); the result of
    // CImageFile::FinishSet.
    uint8_t Finish();

    // Whether the set was created by this object and is still being
    // written (not finished).
    bool IsNewSet() const;
    // The sectors of the disk the set holds: its last saved sector (low 32
    // bits) + 1. false when the set carries no header to tell (a set read
    // through the exchange folder) or is still being written.
    bool SavedSectors(uint32_t& total) const;

    // mode 0 reads, 1 writes. At sector 0 a read through the exchange folder
    // with a count of 1 starts again at letter A; any other access at sector
    // 0 rewinds the set. Reads through the exchange folder take its files;
    // other reads unpack the stream, except the size probe (the disk's last
    // tag kImageSizeProbeTag), which moves no data. Writes go into the set,
    // into exchange files (link flag 0x80), or, in simulation, nowhere
    // (counted, result 0). 0 = done, 1 = failed.
    int SectorIo(CHardDisk& disk, int mode, CCount64& sector, uint16_t count, uint8_t* buffer,
                 size_t bufferLength, uint32_t flags) override;
    // The image file's link flags (0x40 read, 0x80 write through the
    // exchange folder) and any bits set with SetFlagBits.
    uint8_t FlagBits() const override { return static_cast<uint8_t>(m_flagBits | m_file.LinkFlags()); }

    CImageFile& File() { return m_file; }
    const CImageFile& File() const { return m_file; }
    CImageStream& Stream() { return m_stream; }
    CExchangeFolder& Exchange() { return m_exchange; }
    const CExchangeLink& Link() const { return m_link; }
    void SetFlagBits(uint8_t bits) { m_flagBits = bits; }

private:
    bool LinkReads() const { return (m_file.LinkFlags() & kImageLinkRead) != 0; }
    bool LinkWrites() const { return (m_file.LinkFlags() & kImageLinkWrite) != 0; }
    // The request through the exchange folder, the letter kept in the image
    // file's link flags.
    int LinkSectorIo(CHardDisk& disk, int mode, CCount64& sector, uint16_t count, uint8_t* buffer,
                     size_t bufferLength);
    int ReadSet(CHardDisk& disk, CCount64& sector, uint16_t count, uint8_t* buffer, size_t bufferLength);
    int WriteSet(CHardDisk& disk, CCount64& sector, uint16_t count, uint8_t* buffer, size_t bufferLength);
    int SizeProbe(CHardDisk& disk, const CCount64& sector, uint16_t count, uint8_t* buffer);
    // Whether anything has gone into the set being written (a rewind would
    // throw it away).
    bool HoldsWrittenData() const;
    bool HasPendingRecord() const;

    CImageFile m_file;
    CImageSetByteIo m_io;
    CImageStream m_stream;
    CExchangeFolder m_exchange;
    CExchangeLink m_link;
    uint8_t m_flagBits = 0;
};

// The pseudo-disk's first access: makes the image object and opens the set
// of the image-name setting (g_imageFileName, which receives the name used)
// with the split setting (g_imageVolumeSize), created for a write, else
// read. Null when the set cannot be opened.
std::unique_ptr<IImageDisk> OpenImageDiskAtFirstAccess(CHardDisk& disk, bool write);

// The disk list's step for a task that reads or writes an image as a disk
// (task bits 0x0C00): without an image object on `disk` one is made and its
// set opened, read when both bits are set, else created; 1 when that fails.
// A set that is not new sets the pseudo-disk's total to its saved sectors.
// 0 otherwise.
uint8_t OpenImageSetForDiskList(CHardDisk& disk);

// Puts the two above behind the disk layer's hooks.
void InstallImageDiskLayer();
