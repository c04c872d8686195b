/*
 * Converts runs of 512-byte sectors into packed records and back. A write cuts its data into
 * chunks, packs each behind its sector number and gives the records to the sink, either directly
 * or through a pipeline that keeps the newest request queued. A read works one header ahead:
 * m_pending holds the next record's 12 bytes, and each unpacked block brings in the header of its
 * successor. Outside simulation, a request for sector 0 rewinds the source or sink; other reads
 * simply take the next record in the stream.
 */
#include "engine/imaging/image_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/shell/exit_program.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"

namespace
{

// Consulted by ReportStreamFatal and by the corrupt-block case of SectorIo. While it is null,
// those paths go to ExitProgram and DecompressFatal.
StreamFatalHandler g_streamFatalHandler = nullptr;

void PutU16(uint8_t* bytes, uint16_t value)
{
    bytes[0] = static_cast<uint8_t>(value & 0xFF);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

void PutU32(uint8_t* bytes, uint32_t value)
{
    // Lowest byte first whatever the host's byte order: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint16_t GetU16(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint32_t GetU32(const uint8_t* bytes)
{
    // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

}  // namespace

LinkBlockHeader LoadLinkBlockHeader(const uint8_t* bytes)
{
    LinkBlockHeader header{};
    header.positionLow = GetU32(bytes);
    header.positionHigh = GetU16(bytes + 4);
    header.marker = GetU16(bytes + 6);
    header.storedLength = GetU16(bytes + 8);
    header.rawLength = GetU16(bytes + 10);
    return header;
}

void StoreLinkBlockHeader(const LinkBlockHeader& header, uint8_t* bytes)
{
    PutU32(bytes, header.positionLow);
    PutU16(bytes + 4, header.positionHigh);
    PutU16(bytes + 6, header.marker);
    PutU16(bytes + 8, header.storedLength);
    PutU16(bytes + 10, header.rawLength);
}

uint64_t HeaderPosition(const LinkBlockHeader& header)
{
    // The cast must come before the shift, as a promoted 16-bit value is too narrow to move by 32.
    // High 1 and low 5 give 4,294,967,301.
    return (static_cast<uint64_t>(header.positionHigh) << 32) | header.positionLow;
}

bool IsEndRecord(const LinkBlockHeader& header)
{
    return header.marker == kEndRecordField || header.storedLength == kEndRecordField ||
           header.rawLength == kEndRecordField;
}

uint32_t AppendImageRecord(std::vector<uint8_t>& out, uint64_t firstSector, const uint8_t* data,
                           uint32_t length)
{
    if (data == nullptr || length < 2 || length > kMaxCompressInput) {
        return 0;
    }
    const size_t start = out.size();
    const size_t capacity = CompressBound(length);
    // Room for the worst case, so the block can be packed in place behind its 6 position bytes;
    // the surplus is cut off once the real length is known.
    out.resize(start + 6 + capacity);
    const uint32_t blockLength = CompressBlock(out.data() + start + 6, capacity, data, length);
    // A result too short to hold a block header counts as a failure. Cutting back to the entry
    // size keeps the records appended earlier.
    if (blockLength < kCompressedHeaderSize) {
        out.resize(start);
        return 0;
    }
    // The 6 bytes in front of the block: its first sector, 48 bits.
    PutU32(out.data() + start, static_cast<uint32_t>(firstSector));
    // Bits 48 and up are dropped here. kEndMarkSector therefore leaves 0xFFFE in this field, the
    // value ReadSectors takes as the end mark.
    PutU16(out.data() + start + 4, static_cast<uint16_t>(firstSector >> 32));
    out.resize(start + 6 + blockLength);
    return blockLength + 6;
}

// All or nothing: either every piece is appended or out returns to its entry size. With 40,960
// bytes at sector 100, the pieces are 32,768 bytes at sector 100 and 8,192 bytes at sector 164. A
// length of 0 also returns 0, so callers can't tell it from a failure.
uint32_t AppendImageRecords(std::vector<uint8_t>& out, uint64_t firstSector, const uint8_t* data,
                            uint32_t length)
{
    const size_t start = out.size();
    uint64_t total = 0;
    uint64_t sector = firstSector;
    uint32_t done = 0;
    while (done < length) {
        const uint32_t piece = std::min(kStreamChunk, length - done);
        const uint32_t size = AppendImageRecord(out, sector, data + done, piece);
        if (size == 0) {
            out.resize(start);
            return 0;
        }
        total += size;
        done += piece;
        sector += piece / kStreamSectorSize;
    }
    // Summed in 64 bits because the total could pass the 32-bit return value, where a wrapped sum
    // would look like a valid size.
    if (total > std::numeric_limits<uint32_t>::max()) {
        out.resize(start);
        return 0;
    }
    return static_cast<uint32_t>(total);
}

void AppendEndRecord(std::vector<uint8_t>& out)
{
    // ReadBlock reads 12 bytes beyond the block it unpacks, so the last block needs a record such
    // as this behind it, or that read comes up short.
    out.insert(out.end(), kLinkBlockHeaderSize, kEndRecordByte);
}

void SetStreamFatalHandler(StreamFatalHandler handler)
{
    g_streamFatalHandler = handler;
}

void ReportStreamFatal(uint32_t exitCode, const std::string& text)
{
    if (g_streamFatalHandler != nullptr) {
        g_streamFatalHandler(exitCode, text);
        return;
    }
    ExitProgram(exitCode, text);
}

// Belongs with every rewind of the source: a header kept from the old position would be paired
// with bytes from another place.
void CImageStream::ClearPendingRecord()
{
    std::memset(m_pending, 0, sizeof m_pending);
    m_havePending = false;
}

StreamStatus CImageStream::ReadExactly(uint8_t* out, uint32_t length)
{
    uint32_t got = 0;
    if (m_source->Read(out, length, &got) != 0) {
        return StreamStatus::Failed;
    }
    // A short read is kept apart from a read error because SectorIo treats SizeError as fatal but
    // merely returns 1 for Failed.
    return got == length ? StreamStatus::Ok : StreamStatus::SizeError;
}

// Expects a full header in m_pending and the source positioned right behind it; success leaves
// both in that state for the next record. After a failure the source may have moved while
// m_pending has not, so reading starts again with a rewind.
StreamReadResult CImageStream::ReadBlock(uint8_t* output, size_t outputRoom, size_t bufferLength)
{
    StreamReadResult result;
    const LinkBlockHeader header = LoadLinkBlockHeader(m_pending);
    const uint32_t blockLength = header.storedLength;
    const uint32_t unpacked = header.rawLength;
    // Every bound before a byte is read: a whole packed block with its 6-byte
    // header, room for it and the next record's header within the caller's
    // buffer, and room for what it unpacks to.
    if (header.marker != kCompressedBlockMarker || blockLength < kCompressedHeaderSize ||
        blockLength + kLinkBlockHeaderSize - kCompressedHeaderSize > bufferLength || unpacked == 0 ||
        unpacked > outputRoom) {
        result.status = StreamStatus::SizeError;
        return result;
    }
    // With L = 1,000 this reads 1,006 bytes: the 994 left of the block and the 12 of the next
    // header. m_work then holds 1,012 bytes, L + 12.
    const uint32_t readLength =
        blockLength - static_cast<uint32_t>(kCompressedHeaderSize) + static_cast<uint32_t>(kLinkBlockHeaderSize);
    m_work.resize(kCompressedHeaderSize + readLength);
    // These 6 header bytes arrived with the previous read; putting them in front gives the
    // unpacker one contiguous block.
    std::memcpy(m_work.data(), m_pending + 6, kCompressedHeaderSize);
    result.status = ReadExactly(m_work.data() + kCompressedHeaderSize, readLength);
    if (result.status != StreamStatus::Ok) {
        return result;
    }
    result.decompress = TryDecompressBlock(output, unpacked, m_work.data(), blockLength);
    if (result.decompress.error != DecompressError::None || result.decompress.written != unpacked) {
        // An unpacking that ends without error but at the wrong length is given an error code, so
        // DecompressFatal is not handed a result that says None.
        if (result.decompress.error == DecompressError::None) {
            result.decompress.error = DecompressError::StillToUnpack;
        }
        result.status = StreamStatus::CorruptBlock;
        return result;
    }
    // The step forward happens only after the block has unpacked to its full length.
    std::memcpy(m_pending, m_work.data() + blockLength, kLinkBlockHeaderSize);
    // Counts L alone, whereas the write path's totals include the 6 position bytes of each record.
    m_imageBytes.AddU32(blockLength);
    result.bytesUnpacked = unpacked;
    return result;
}

StreamReadResult CImageStream::ReadSectors(CCount64& sector, uint32_t count, uint8_t* buffer,
                                           size_t bufferLength)
{
    StreamReadResult result;
    // Multiplied in 64 bits: 8,388,608 sectors make 2^32 bytes, which would wrap to 0 in 32 bits
    // and pass the buffer check.
    const uint64_t request = static_cast<uint64_t>(count) * kStreamSectorSize;
    if (m_source == nullptr || buffer == nullptr || count == 0 || request > bufferLength) {
        result.status = StreamStatus::Failed;
        return result;
    }
    if (sector.Value() == 0) {
        if (m_source->Rewind() != 0) {
            result.status = StreamStatus::Failed;
            return result;
        }
        ClearPendingRecord();
        if (m_source->Length() == 0) {
            // An image without payload reads as zeros.
            std::memset(buffer, 0, static_cast<size_t>(request));
            result.bytesUnpacked = static_cast<uint32_t>(request);
            return result;
        }
    }
    // True for the first read after a rewind; later reads find the header that the previous block
    // brought in.
    if (!m_havePending) {
        result.status = ReadExactly(m_pending, kLinkBlockHeaderSize);
        if (result.status != StreamStatus::Ok) {
            return result;
        }
        m_havePending = true;
    }
    LinkBlockHeader header = LoadLinkBlockHeader(m_pending);
    sector.Assign(HeaderPosition(header));
    // Catches both the end record, by its marker, and the end mark, by its position. The header
    // stays pending, so another read reports the end again, with status Ok and no bytes.
    if (header.marker == kEndRecordField || header.positionHigh == kEndMarkHigh16) {
        sector.Assign((static_cast<uint64_t>(kEndOfImageHigh) << 32) | sector.Low());
        return result;
    }
    uint64_t unpacked = 0;
    // Ten full blocks hold 327,680 bytes, or 640 sectors, which caps what one request can receive.
    for (unsigned block = 0; block < kMaxBlocksPerRead && unpacked < request; ++block) {
        // The first header was tested above; this stops the loop before an end record is taken for
        // a block.
        if (block > 0 && GetU16(m_pending + 8) == kEndRecordField) {
            break;
        }
        StreamReadResult step = ReadBlock(buffer + unpacked, bufferLength - unpacked, bufferLength);
        unpacked += step.bytesUnpacked;
        if (step.status != StreamStatus::Ok) {
            // The step knows only its own bytes, so the caller is given the sum over all blocks of
            // the request.
            step.bytesUnpacked = static_cast<uint32_t>(unpacked);
            return step;
        }
    }
    result.bytesUnpacked = static_cast<uint32_t>(unpacked);
    header = LoadLinkBlockHeader(m_pending);
    if (unpacked == request) {
        return result;
    }
    if (unpacked < request && header.storedLength == kEndRecordField &&
        header.rawLength == kEndRecordField) {
        return result;  // the last request of the image, shorter than asked
    }
    // The block can't be split, so a one-sector request yields 32,768 bytes if the buffer has room
    // for them; bytesUnpacked tells the caller.
    if (request == kStreamSectorSize && unpacked == kStreamChunk) {
        return result;  // one sector asked, one whole block received
    }
    result.status = StreamStatus::SizeError;
    return result;
}

void CImageStream::SetPipelined(bool on)
{
    // The result is dropped here, and without a pipeline FlushPending returns 0. A caller who
    // needs the outcome calls FlushPending before switching off.
    if (!on)
        (void)FlushPending();
    if (on && m_pipeline == nullptr)
        m_pipeline = std::make_unique<CPackingPipeline>();
    else if (!on)
        m_pipeline.reset();
}

int CImageStream::WritePacked(const CPackingPipeline::Packed& packed)
{
    if (packed.total == 0 || m_sink == nullptr)
        return 1;
    // Counted before the sink is called, so ImageBytes includes a request whose write fails.
    m_imageBytes.AddU32(packed.total);
    return m_sink->Write(packed.records.data(), packed.total, packed.firstSector, packed.sectors) == 0 ? 0 : 1;
}

int CImageStream::FlushPending()
{
    if (m_pipeline == nullptr)
        return 0;
    CPackingPipeline::Packed packed;
    // Empties the queue even after a failure. m_pipelineFailed is not cleared again, so later
    // flushes and pipelined writes keep failing.
    while (m_pipeline->TakeOldest(packed)) {
        // After a failure the rest is dropped: the set is not whole anyway.
        if (!m_pipelineFailed && WritePacked(packed) != 0)
            m_pipelineFailed = true;
    }
    return m_pipelineFailed ? 1 : 0;
}

int CImageStream::WriteSectors(CCount64& sector, uint32_t count, const uint8_t* buffer,
                               size_t bufferLength)
{
    const uint64_t bytes = static_cast<uint64_t>(count) * kStreamSectorSize;
    if (buffer == nullptr || count == 0 || bytes > bufferLength ||
        bytes > std::numeric_limits<uint32_t>::max()) {
        return 1;
    }
    // Simulation bypasses the pipeline and packs on the spot, since only the sizes are wanted.
    const bool pipelined = m_pipeline != nullptr && m_simulation == kSimulationOff;
    if (pipelined && m_pipelineFailed)
        return 1;
    if (sector.Value() == 0 && m_simulation == kSimulationOff) {
        // A new image: what was queued for the old one goes first.
        if (FlushPending() != 0)
            return 1;
        if (m_sink == nullptr || m_sink->Rewind() != 0) {
            return 1;
        }
    }
    if (pipelined) {
        if (m_sink == nullptr)
            return 1;
        m_pipeline->Submit(sector.Value(), count, buffer, static_cast<uint32_t>(bytes));
        m_sectorsStored += count;
        // The newest request is packed while the caller reads the next one;
        // those before it are written now, in order.
        CPackingPipeline::Packed packed;
        // One request stays queued: with one waiting, a Submit makes two and the older is written
        // here. The last one therefore needs FlushPending.
        while (m_pipeline->Queued() > 1 && m_pipeline->TakeOldest(packed)) {
            if (WritePacked(packed) != 0) {
                // Set before the flush, so that FlushPending discards the remaining requests
                // instead of writing them behind a gap.
                m_pipelineFailed = true;
                (void)FlushPending();
                return 1;
            }
        }
        return 0;
    }
    std::vector<uint8_t> records;
    const uint32_t total =
        AppendImageRecords(records, sector.Value(), buffer, static_cast<uint32_t>(bytes));
    if (total == 0) {
        return 1;
    }
    m_sectorsStored += count;
    m_imageBytes.AddU32(total);
    if (m_simulation != kSimulationOff) {
        return 0;  // simulation: counted, nothing written
    }
    if (m_sink == nullptr) {
        return 1;
    }
    return m_sink->Write(records.data(), total, sector.Value(), count) == 0 ? 0 : 1;
}

int CImageStream::SectorIo(int mode, CCount64& sector, uint32_t count, uint8_t* buffer,
                           size_t bufferLength)
{
    if (mode == 1) {
        return WriteSectors(sector, count, buffer, bufferLength);
    }
    if (mode != 0) {
        return 1;
    }
    // What is still being packed belongs before anything read.
    if (FlushPending() != 0) {
        return 1;
    }
    const StreamReadResult result = ReadSectors(sector, count, buffer, bufferLength);
    switch (result.status) {
    case StreamStatus::Ok:
        return 0;
    case StreamStatus::Failed:
        return 1;
    case StreamStatus::SizeError:
        ReportStreamFatal(kExitDiskFunction, GetMessageTextByNumber(kMsgDataBlockSizeError));
        return 1;
    case StreamStatus::CorruptBlock:
        // The handler is called directly because DecompressFatal, the regular end for a corrupt
        // block, does not consult it.
        if (g_streamFatalHandler != nullptr) {
            g_streamFatalHandler(kExitDiskFunction, "FUE #3");
            return 1;
        }
        DecompressFatal(result.decompress);
    }
    return 1;
}
