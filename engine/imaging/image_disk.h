// The image pseudo-disk (drive 0xA0): an image set seen as a disk. Its
// sectors travel as records of compressed blocks (the image stream) into and
// out of the volumes of the set; the current-disk object reaches them through
// IImageDisk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/disk/hard_disk.h"
#include "engine/imaging/image_file.h"
#include "engine/imaging/image_stream.h"

class CImageDisk : public IImageDisk
{
public:
    CImageDisk();
    CImageDisk(const CImageDisk&) = delete;
    CImageDisk& operator=(const CImageDisk&) = delete;

    // Opens the set `name` for reading, or creates it for writing with the
    // split request (bytes per volume). `name` receives the name used.
    // Results of CImageFile::OpenImageSet.
    uint8_t Open(std::string& name, bool write, uint32_t splitRequest);
    // Ends a set that was written (tail, end record, headers); the result of
    // CImageFile::FinishSet.
    uint8_t Finish();

    int SectorIo(CHardDisk& disk, int mode, CCount64& sector, uint16_t count, uint8_t* buffer,
                 size_t bufferLength, uint32_t flags) override;
    uint8_t FlagBits() const override { return m_flagBits; }

    CImageFile& File() { return m_file; }
    CImageStream& Stream() { return m_stream; }
    void SetFlagBits(uint8_t bits) { m_flagBits = bits; }

private:
    CImageFile m_file;
    CImageSetByteIo m_io;
    CImageStream m_stream;
    uint8_t m_flagBits = 0;
};
