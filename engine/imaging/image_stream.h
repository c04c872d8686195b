// The image stream: the sectors of the image pseudo-disk as a sequence of
// records, each a 12-byte LinkBlockHeader followed by the rest of one packed
// block (engine/shell/block_compressor.h).
//
//   offset size
//     0    u32  first sector of the block, low 32 bits
//     4    u16  first sector, bits 32..47; 0xFFFE = end mark
//     6    u16  0xE000, the packed block's marker
//     8    u16  L, the packed block's length including its 6-byte header
//    10    u16  unpacked length of the block in bytes
//    12   L-6   the rest of the packed block
//
// Bytes 6..11 of a record are the packed block's own header, so bytes 6 to
// L + 5 form one complete block. Records follow in the order of the writes;
// sectors never written have no record (the stream has holes). A finished
// set ends with an end record of twelve bytes 0x01.
//
// CImageStream reads and writes sectors over a byte source and a byte sink
// that the image set (or a test) provides. Counts and byte totals are 32-bit:
// a request is never cut to 16 bits, and a request that cannot be carried
// whole fails instead of succeeding with nothing moved.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/imaging/packing_pipeline.h"
#include "engine/shell/block_compressor.h"
#include "engine/shell/count64.h"

#pragma pack(push, 1)
struct LinkBlockHeader
{
    uint32_t positionLow;
    uint16_t positionHigh;
    uint16_t marker;
    uint16_t storedLength;
    uint16_t rawLength;
};
#pragma pack(pop)
static_assert(sizeof(LinkBlockHeader) == 12, "LinkBlockHeader is 12 bytes on disk and on the wire");

constexpr size_t kLinkBlockHeaderSize = 12;
constexpr uint32_t kStreamSectorSize = 512;
// Bytes packed into one block.
constexpr uint32_t kStreamChunk = 32768;
// Position high field of the end mark (the copy loop's last write).
constexpr uint16_t kEndMarkHigh16 = 0xFFFE;
// High half of a sector number that tells the caller the image has ended.
constexpr uint32_t kEndOfImageHigh = 0xFFFFFFFE;
// The end record: twelve bytes of this value; its 16-bit fields read 0x0101.
constexpr uint8_t kEndRecordByte = 0x01;
constexpr uint16_t kEndRecordField = 0x0101;
// The most blocks one read request unpacks.
constexpr unsigned kMaxBlocksPerRead = 10;
// The sector of the copy loop's end-mark write: both halves 0xFFFFFFFE, so
// its record's position high field is 0xFFFE.
constexpr uint64_t kEndMarkSector = 0xFFFFFFFEFFFFFFFEull;

// The header from / into 12 bytes, little-endian.
LinkBlockHeader LoadLinkBlockHeader(const uint8_t* bytes);
void StoreLinkBlockHeader(const LinkBlockHeader& header, uint8_t* bytes);
// The 48-bit position of a header (high field bits 32..47).
uint64_t HeaderPosition(const LinkBlockHeader& header);
// Whether the header is the end record (its marker or its length fields
// hold 0x0101).
bool IsEndRecord(const LinkBlockHeader& header);

// Appends one record for `length` bytes (2 to 65,535) of `data` whose first
// sector is `firstSector` (its low 48 bits are kept).
// Returns the record's size (L + 6), or 0 when the data cannot be packed.
uint32_t AppendImageRecord(std::vector<uint8_t>& out, uint64_t firstSector, const uint8_t* data,
                           uint32_t length);
// Appends the records of one write request: the data cut into chunks of
// kStreamChunk bytes (the last may be shorter), the sector number advancing
// by chunk / 512. Returns the bytes appended, 0 on failure (nothing is then
// left appended).
uint32_t AppendImageRecords(std::vector<uint8_t>& out, uint64_t firstSector, const uint8_t* data,
                            uint32_t length);
// Appends the end record (twelve bytes 0x01).
void AppendEndRecord(std::vector<uint8_t>& out);

// Where the stream's bytes come from: the image set's payload after its
// volume headers, or an exchange file.
class IImageByteSource
{
public:
    virtual ~IImageByteSource() = default;
    // Back to the stream's first byte. 0 = done.
    virtual int Rewind() = 0;
    // Reads up to `length` bytes into `out`; *got is the count read (fewer
    // only at the stream's end). 0 = done, else a read error.
    virtual int Read(uint8_t* out, uint32_t length, uint32_t* got) = 0;
    // Payload bytes of the stream (0: nothing was ever written).
    virtual uint64_t Length() const = 0;
};

// Where the records of a write request go.
class IImageByteSink
{
public:
    virtual ~IImageByteSink() = default;
    // Back to the stream's first byte (a new image). 0 = done.
    virtual int Rewind() = 0;
    // Writes all `length` bytes, or fails (non-zero): the records of one
    // request of `sectors` sectors, the first at `startSector`.
    virtual int Write(const uint8_t* data, uint32_t length, uint64_t startSector, uint32_t sectors) = 0;
};

// What a read of the stream ended with.
enum class StreamStatus : uint8_t
{
    Ok = 0,          // done (the data, the end of the image, or an empty image)
    Failed,          // the source reported an error: the request fails
    SizeError,       // the stream cannot deliver the request: exit 21, message 907
    CorruptBlock,    // a packed block does not unpack: exit 21 as any corrupt block
};

struct StreamReadResult
{
    StreamStatus status = StreamStatus::Ok;
    uint32_t bytesUnpacked = 0;
    DecompressResult decompress;   // the failed unpacking of CorruptBlock
};

// What the stream's fatal ends (exit code 21) call instead of ExitProgram
// when one is installed (tests); the request then fails with 1.
using StreamFatalHandler = void (*)(uint32_t exitCode, const std::string& text);
void SetStreamFatalHandler(StreamFatalHandler handler);
// Ends the engine through ExitProgram with the code and text, or, with a
// handler installed, calls it and returns (the caller then fails with 1).
void ReportStreamFatal(uint32_t exitCode, const std::string& text);

// Simulation byte values.
constexpr uint8_t kSimulationOff = 0;
constexpr uint8_t kSimulationOn = 1;

class CImageStream
{
public:
    CImageStream() = default;

    void SetSource(IImageByteSource* source) { m_source = source; }
    void SetSink(IImageByteSink* sink) { m_sink = sink; }
    void SetSimulation(uint8_t value) { m_simulation = value; }

    // The 12 bytes of the next record; all zero when no record has been
    // read since the last rewind.
    const uint8_t* PendingRecord() const { return m_pending; }
    void ClearPendingRecord();
    // Bytes written plus packed block lengths read.
    const CCount64& ImageBytes() const { return m_imageBytes; }
    // Sectors handed to the write path.
    uint64_t SectorsStored() const { return m_sectorsStored; }

    // The sector path of the image pseudo-disk. mode 0 reads, 1 writes
    // `count` sectors at `sector` through `buffer` of `bufferLength` bytes.
    // A read overwrites `sector` with the position the data belong to (which
    // may lie behind the one asked for, across a hole); a high half of
    // 0xFFFFFFFE means the image has ended. Returns 0 on success, 1 on
    // failure; a stream that cannot deliver ends through the fatal handler.
    int SectorIo(int mode, CCount64& sector, uint32_t count, uint8_t* buffer, size_t bufferLength);

    // The read path without the fatal end, for callers that report it
    // themselves.
    StreamReadResult ReadSectors(CCount64& sector, uint32_t count, uint8_t* buffer,
                                 size_t bufferLength);
    // The write path: 0 on success, 1 on failure (nothing to write, a
    // request too large for the records, a failed sink).
    int WriteSectors(CCount64& sector, uint32_t count, const uint8_t* buffer, size_t bufferLength);

    // Packing on a thread of its own: a write returns once its request is
    // queued, and the requests before it are written in order meanwhile. A
    // failure to write one fails the next write (and every one after it) or
    // FlushPending; nothing queued is ever taken as written before
    // FlushPending has returned 0. Off by default.
    void SetPipelined(bool on);
    // Writes every queued request: 0, or 1 when one could not be packed or
    // written (also for a failure met earlier).
    int FlushPending();

private:
    // Reads the rest of the pending record's block and the next record's
    // header, unpacks the block to output. One step of the read loop.
    StreamReadResult ReadBlock(uint8_t* output, size_t outputRoom, size_t bufferLength);
    // Reads exactly `length` bytes: Ok, Failed, or SizeError when the stream
    // ends first.
    StreamStatus ReadExactly(uint8_t* out, uint32_t length);

    // Writes one packed request into the sink.
    int WritePacked(const CPackingPipeline::Packed& packed);

    std::unique_ptr<CPackingPipeline> m_pipeline;
    bool m_pipelineFailed = false;
    IImageByteSource* m_source = nullptr;
    IImageByteSink* m_sink = nullptr;
    uint8_t m_simulation = kSimulationOff;
    uint8_t m_pending[kLinkBlockHeaderSize] = {};
    // Whether m_pending holds a record read from the stream.
    bool m_havePending = false;
    CCount64 m_imageBytes;
    uint64_t m_sectorsStored = 0;
    std::vector<uint8_t> m_work;
};
