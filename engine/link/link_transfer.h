// The block transfer of the parallel link: one stream of bytes from this
// engine to the partner (or back), block by block, with two buffers so that
// the sender reads the next block while the current one travels.
//
// Source and sink (the endpoint) are an open file descriptor, the shared
// memory file, sectors of a disk (the disk context's read or write
// position), or nothing. In header mode (disk transfers) every block travels
// behind a 12-byte LinkBlockHeader, packed by the engine's block compressor,
// and the receiver tells the sender its position before every block, so the
// sender can skip blocks the receiver does not want.
//
// Contract for callers:
//   CLinkTransfer transfer;
//   transfer.Init(g_lptLink, direction, endpoint, checksumOn, &crc, buffers,
//                 timeoutMs, diskOrNull, useMemFile);
//   transfer.headerMode = 1;           // disk transfers only
//   uint8_t flags = transfer.Run(runFlags, offset, total);
//   - flags are the link flags after the run (kLinkFlag*), with
//     kLinkRunEndMark (0x80) added when an end mark was seen (a header whose
//     position high word is 0xFFFE, or a receiver position whose high half is
//     0xFFFFFFFE).
//   - the crc object (when checksumOn) holds the running CRC-32 (seed
//     0x55AA55AA unless the endpoint is kLinkEndpointNull) of the bytes this
//     side read from its source (sender) or wrote to its sink (receiver). The
//     caller exchanges it with the partner and answers kAnswerDone or
//     kAnswerCrcError. Source bytes that could not be read never enter the
//     CRC (the block goes out zero-filled, and the check fails).
//   - both sides use the same block size (buffers.length; cut to 0x8000 for
//     kLinkEndpointDisk; in header mode also cut so that the packed form of
//     a block always fits, see LinkBlockLimit).
//   - a header from the partner whose lengths do not fit the buffer (stored
//     length < 6 or > buffer - 16, raw length > block size) or whose block
//     does not unpack to its raw length ends the engine through LinkExit
//     (exit 201, message 311); with a test handler installed that returns,
//     the run ends with link flag 0x01 and g_linkReceiverFailure 6.
//   - Init and Run never throw; the buffers, the CRC object and the disk
//     belong to the caller and must outlive the run.
//
// Main thread only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/link/link_state.h"
#include "engine/shell/buffers.h"
#include "engine/shell/count64.h"
#include "engine/shell/crc32.h"

class CHardDisk;

// ---- Endpoints ---------------------------------------------------------------

// 0 and above: an open file descriptor.
constexpr int32_t kLinkEndpointMemFile = -1;  // the shared memory file
constexpr int32_t kLinkEndpointDisk = -2;     // sectors at the disk context's positions
constexpr int32_t kLinkEndpointNull = -3;     // nothing: a null source or sink

// ---- Run flags and results -------------------------------------------------

constexpr uint8_t kLinkRunKeepDirection = 0x10;  // do not switch the direction at the start
constexpr uint8_t kLinkRunKeepLines = 0x20;      // leave the lines at the end
constexpr uint8_t kLinkRunEndMark = 0x80;        // added to Run's result: an end mark was seen

// ---- Wire constants ----------------------------------------------------------

constexpr uint32_t kLinkCrcSeed = 0x55AA55AA;
// The largest block of a disk transfer.
constexpr uint16_t kLinkDiskBlockLimit = 0x8000;
// The room kept free at the end of a block buffer (the packed block ends
// this many bytes before the buffer's end).
constexpr uint16_t kLinkBlockTail = 16;
// The bytes of the receiver's position record.
constexpr size_t kLinkPositionSize = 8;
// The position high word of a header that ends the transfer, and the high
// half of a receiver position that tells the sender to stop.
constexpr uint16_t kLinkEndHeaderHigh = 0xFFFE;
constexpr uint32_t kLinkEndPositionHigh = 0xFFFFFFFE;
// Exit code of a block that cannot be unpacked (message 311), and of a disk
// sink without a disk (message 315).
constexpr uint32_t kExitLinkBlockCorrupt = 201;
constexpr uint32_t kExitLinkNoDisk = 200;

// Failure codes of a side (read by the exit texts): 3 short transfer,
// 6 data error.
constexpr uint8_t kLinkFailureShort = 3;
constexpr uint8_t kLinkFailureData = 6;
extern uint8_t g_linkReceiverFailure;
extern uint8_t g_linkSenderFailure;

// The state byte the receiver sets to 2 when the sender's header ends the
// transfer (the disk layer reads it).
extern uint8_t g_linkDiskEndState;

// ---- The shared memory file --------------------------------------------------

// A growable byte buffer with a read/write position. Read and Write are
// virtual so that a caller may stand in its own stream.
class CMemFile
{
public:
    virtual ~CMemFile() = default;

    // Up to length bytes from the position; the bytes read.
    virtual size_t Read(void* buffer, size_t length);
    // length bytes at the position, growing the file; true when written.
    virtual bool Write(const void* buffer, size_t length);

    // Empties the file (length and position 0).
    void Empty();
    void SeekToBegin() { m_position = 0; }
    size_t Length() const { return m_bytes.size(); }
    size_t Position() const { return m_position; }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_position = 0;
};

extern CMemFile g_linkMemFile;

// ---- Counters of the transfers -----------------------------------------------

struct LinkTransferCounters
{
    uint32_t blocksMoved = 0;    // blocks sent or received
    uint32_t blocksRead = 0;     // blocks read from the source
    uint32_t blocksWritten = 0;  // blocks written to the sink
    uint64_t bytesRead = 0;      // bytes read from sources
    uint64_t bytesWritten = 0;   // bytes written to sinks
    uint64_t bytesStored = 0;    // bytes stored in this run
    int32_t startMs = 0;         // monotonic ms of ResetTransferCounters
    uint32_t fileNumber = 0;     // shown in the throughput line
};

extern LinkTransferCounters g_linkTransferCounters;

// Zeroes the byte counters and the bytes stored, and notes the start time.
void ResetTransferCounters();

// At most once per 1000 ms: "%7.0lukB %4.0lukB/s File#%5.0lu" in the link
// status window at column 46 of the current row, alternating between the two
// attributes.
void ShowThroughput(uint8_t attributeA, uint8_t attributeB);

// Reads length bytes from fd for the compare function (adds them to crc
// when checksumFlag and crc is given). A failed read sets the link's
// sourceStatus 0x20 and counts the length as read (the bytes not read are
// zeroed and kept out of the CRC).
uint16_t ReadCounted(CLptLinkState& link, int fd, bool checksumFlag, CCrc32* crc, uint8_t* buffer,
                     uint16_t length);

// The largest block a transfer with these buffers moves: the buffer size,
// cut to 0x8000 for a disk endpoint, and in header mode to the largest
// length whose packed form fits in buffer - 16 bytes.
uint16_t LinkBlockLimit(uint16_t bufferSize, int32_t endpoint, bool headerMode);

// ---- The transfer ------------------------------------------------------------

class CLinkTransfer
{
public:
    // Stores the fields, empties the shared memory file, sets headerMode 0
    // and, unless the endpoint is kLinkEndpointNull, seeds crc (when given)
    // with 0x55AA55AA. buffers: data = buffer 0, length = the buffer size
    // (also the block size), second = buffer 1. timeoutMs is kept for the
    // caller; the run uses its own time-outs.
    void Init(CLptLinkState& link, uint32_t direction, int32_t endpoint, bool checksumOn, CCrc32* crc,
              const BlockRefEx& buffers, uint32_t timeoutMs, CHardDisk* diskContext, bool useMemFile);

    // Moves a stream of offset + total bytes: on the sender the first offset
    // bytes are in buffer 0 already (they count into the CRC) and total
    // bytes come from the source; the receiver receives and stores all
    // offset + total bytes. Both sides pass the same offset and total (in
    // header mode a receiver that makes the sender skip its first block
    // passes total less that block). The "ended short" flags 0x01 and 0x02
    // of an earlier run are cleared first. Returns the link flags, | 0x80 on
    // an end mark.
    uint8_t Run(uint8_t flags, uint16_t offset, uint64_t total);

    // One block of the source into buffer (the bytes counted as read).
    uint16_t ReadSourceBlock(uint8_t tag, uint8_t* buffer, uint16_t length, CMemFile* stream, CCount64& position);
    // One received block to the sink; stored != 0: a packed block of stored
    // bytes to unpack first. False when it could not be written.
    bool WriteDestinationBlock(uint8_t* buffer, uint16_t raw, uint16_t stored, CMemFile* stream,
                               CCount64& position);

    CLptLinkState* link = nullptr;
    CCrc32* crc = nullptr;
    uint8_t* buffer0 = nullptr;
    uint8_t* buffer1 = nullptr;
    uint16_t bufferSize = 0;
    uint16_t blockSize = 0;
    uint32_t direction = 0;  // 1 sends (reads the source), 0 receives
    int32_t endpoint = kLinkEndpointNull;
    uint8_t useMemFile = 0;
    uint8_t checksumOn = 0;
    uint8_t headerMode = 0;
    CCount64 position0;
    CCount64 position1;
    CHardDisk* diskContext = nullptr;
    uint32_t timeoutMs = 0;

private:
    uint8_t* Buffer(uint32_t parity) const { return (parity & 1) != 0 ? buffer1 : buffer0; }
    CCount64& Position(uint32_t parity) { return (parity & 1) != 0 ? position1 : position0; }
    void RunSender(uint16_t offset, uint64_t total, uint16_t block, bool& endMark);
    void RunReceiver(uint16_t offset, uint64_t total, uint16_t block, bool& endMark);
    // Packs the raw block of buffer in place; the packed length (0: the
    // block is sent as it is).
    uint16_t PackBlock(uint8_t* buffer, uint16_t raw);
    // The FIFO wait after a header; false when the run must end.
    bool WaitHeaderDrained();
    void FailShortSend();
    // A block from the partner that cannot be used: exit 201 (message 311).
    void FailCorruptBlock();

    // The raw and stored lengths of the block in each buffer (receiver).
    uint16_t m_raw[2] = {0, 0};
    uint16_t m_stored[2] = {0, 0};
    std::vector<uint8_t> m_scratch;
    // The run goes on (the receiver clears it at the last block and after a
    // failed write); the link's transferActive is also cleared by every
    // block call, so the run keeps its own.
    bool m_active = false;
    // The run met a fatal end (LinkExit returned: a test handler).
    bool m_fatal = false;
};

// ---- The check after a run ---------------------------------------------------

// The sender's side: sends its CRC (4 bytes, little-endian) and returns the
// receiver's answer byte (0: none or not a valid answer).
uint8_t SendTransferCrc(CLptLinkState& link, uint32_t crc);
// The receiver's side: takes the sender's CRC and answers kAnswerWriteError
// when writeFailed, kAnswerDone when the CRCs agree, else kAnswerCrcError.
// Returns the answer sent; 0 when no CRC came (nothing is answered).
uint8_t AnswerTransferCrc(CLptLinkState& link, uint32_t crc, bool writeFailed);

struct CheckedRunResult
{
    uint8_t flags = 0;   // Run's result of the last run
    uint8_t answer = 0;  // the last answer byte (0: none)
    unsigned runs = 0;   // runs made
};

// Run, then the CRC check; while the receiver answers kAnswerCrcError or
// kAnswerSendAgain, both sides run the block transfer again (at most maxRuns
// runs; both sides pass the same maxRuns). Before every further run rewind
// puts the source (sender) or sink (receiver) back to where the first run
// began, and the CRC is seeded again; a rewind that fails ends the attempts.
// A run that ends short or aborted (link flags 0x01, 0x02, 0x10) is not
// checked. Needs checksumOn and a CRC object.
CheckedRunResult RunTransferChecked(CLinkTransfer& transfer, uint8_t flags, uint16_t offset, uint64_t total,
                                    unsigned maxRuns, const std::function<bool()>& rewind);

// ---- Test hooks ----------------------------------------------------------------

// The file calls of the fd endpoints (null: read(2) / write(2)); tests inject
// failed or short calls.
using LinkFileRead = ssize_t (*)(int fd, void* buffer, size_t length);
using LinkFileWrite = ssize_t (*)(int fd, const void* buffer, size_t length);
void SetLinkFileIoForTest(LinkFileRead read, LinkFileWrite write);
