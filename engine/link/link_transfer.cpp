/*
 * Moves a byte stream over the cable in blocks, from or to a file descriptor, a disk, a memory
 * file or a null endpoint, and then compares CRCs. Init prepares a transfer, Run turns the port
 * and enters the sending or receiving loop, and RunTransferChecked repeats runs while the CRC
 * answer asks for it. Both loops alternate between two buffers, chosen by the low bit of the
 * moved-block counter, so that one block can be read or written while its neighbour is due on the
 * cable. In header mode the receiver names a position and the sender describes each block before
 * its data, which may be packed.
 */
#include "engine/link/link_transfer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "engine/disk/hard_disk.h"
#include "engine/imaging/image_stream.h"
#include "engine/link/port_access.h"
#include "engine/link/port_probe.h"
#include "engine/shell/block_compressor.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/logs.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/text_view.h"
#include "engine/shell/timing.h"
#include "platform/clock.h"

// Init and Run leave these failure codes alone, so a value set by an earlier transfer stays until
// a caller clears it.
uint8_t g_linkReceiverFailure = 0;
uint8_t g_linkSenderFailure = 0;
// Becomes 2 when the receiver gets a header whose high position word is the end mark.
uint8_t g_linkDiskEndState = 0;
// One memory file serves every transfer object, and Init empties it. Data to be sent from it must
// therefore be put in after Init.
CMemFile g_linkMemFile;
LinkTransferCounters g_linkTransferCounters;

namespace
{

constexpr uint16_t kSectorBytes = 512;
constexpr uint8_t kSourceReadFailed = 0x20;
constexpr uint8_t kShortFlags = kLinkFlagShortTimeout | kLinkFlagShortAbort;
// These flags, 0x17 together, keep Run from writing the receiver's last block. RunTransferChecked
// masks the write failure out, because that one still has to be answered to the sender.
constexpr uint8_t kFailureFlags = kLinkFlagShortTimeout | kLinkFlagShortAbort | kLinkFlagWriteFailed | kLinkFlagAborted;
// A link flag the run reads back: the DMA transfer hung.
constexpr uint8_t kLinkFlagDmaHung = 0x08;
// Mode 011 stands in bits 7 to 5 and the service bit is bit 2; the DMA enable, bit 3, stays clear.
constexpr uint8_t kEcrDmaService = 0x75;
constexpr uint8_t kAttrTip = 14;

// Time-outs of the run's steps.
constexpr uint32_t kPositionTimeout = 100000;
constexpr uint32_t kHeaderTimeout = 100000;
constexpr uint32_t kSendDataTimeout = 20000;
// Longer than the sender's 20000 ms, since the receiver is already waiting while the sender reads
// its next block between header and data.
constexpr uint32_t kReceiveDataTimeout = 30004;
constexpr uint32_t kDrainTimeout = 4000;
constexpr uint32_t kCrcTimeout = 30000;
// Polls of the FIFO wait after a header between two console polls.
constexpr uint32_t kHeaderDrainPolls = 100000;

// Codes of the run's block calls.
constexpr uint8_t kCodePosition = 0x00;
constexpr uint8_t kCodeHeaderReceive = kLinkContextKeepLines;
constexpr uint8_t kCodeHeaderSend = kLinkContextKeepFifo;
// Used for blocks that follow one another without a turn of the port: the start lines are already
// up and stay up.
constexpr uint8_t kCodeData = kLinkContextLinesPrepared | kLinkContextKeepLines;

// Null selects the system calls; SetLinkFileIoForTest puts replacements here.
LinkFileRead g_fileRead = nullptr;
LinkFileWrite g_fileWrite = nullptr;

// The throughput line: when it was shown last and in which attribute.
int32_t g_throughputShown = 0;
// Needed because a clock value of 0 could be a real time: without it the first line after a reset
// might be held back for a second.
bool g_throughputEverShown = false;
bool g_throughputSecond = false;

ssize_t CallRead(int fd, void* buffer, size_t length)
{
    return g_fileRead != nullptr ? g_fileRead(fd, buffer, length) : ::read(fd, buffer, length);
}

ssize_t CallWrite(int fd, const void* buffer, size_t length)
{
    return g_fileWrite != nullptr ? g_fileWrite(fd, buffer, length) : ::write(fd, buffer, length);
}

// Reads until length bytes came, the file ended or a call failed; the
// bytes read.
size_t ReadFully(int fd, uint8_t* buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t got = CallRead(fd, buffer + done, length - done);
        // A call broken off by a signal moved nothing and is simply repeated; end of file and real
        // errors leave the loop with a short count.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += size_t(got);
    }
    return done;
}

// The counterpart of ReadFully: partial writes are continued, and a result below length means that
// a call failed or took nothing. Stopping at 0 keeps a full device from causing an endless loop.
size_t WriteFully(int fd, const uint8_t* buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t put = CallWrite(fd, buffer + done, length - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            break;
        done += size_t(put);
    }
    return done;
}

// Lowest byte first, whatever the host's byte order: 0x12345678 is stored as 78 56 34 12.
void StoreU32(uint8_t* bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(value >> (8 * i));
}

uint32_t LoadU32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

uint16_t LoadU16(const uint8_t* bytes)
{
    return uint16_t(bytes[0] | bytes[1] << 8);
}

void StoreU16(uint8_t* bytes, uint16_t value)
{
    bytes[0] = uint8_t(value);
    bytes[1] = uint8_t(value >> 8);
}

// The 12 header bytes, little-endian (the layout of LinkBlockHeader).
LinkBlockHeader LoadHeader(const uint8_t* bytes)
{
    // The fields are picked out byte by byte at offsets 0, 4, 6, 8 and 10, so neither padding nor
    // host order can shift them. StoreHeader must keep the same offsets.
    LinkBlockHeader header{};
    header.positionLow = LoadU32(bytes);
    header.positionHigh = LoadU16(bytes + 4);
    header.marker = LoadU16(bytes + 6);
    header.storedLength = LoadU16(bytes + 8);
    header.rawLength = LoadU16(bytes + 10);
    return header;
}

void StoreHeader(const LinkBlockHeader& header, uint8_t* bytes)
{
    StoreU32(bytes, header.positionLow);
    StoreU16(bytes + 4, header.positionHigh);
    StoreU16(bytes + 6, header.marker);
    StoreU16(bytes + 8, header.storedLength);
    StoreU16(bytes + 10, header.rawLength);
}

// A block header carries only 16 bits of the high position word, so the end mark is recognised by
// those bits alone, also in a full 32-bit value.
bool IsEndHigh16(uint32_t high)
{
    return (high & 0xFFFF) == kLinkEndHeaderHigh;
}

std::string CatalogueText(unsigned number)
{
    std::string text;
    FormatWithLimit(text, 1024, MsgToken(number));
    return text;
}

}  // namespace

// ---- The shared memory file --------------------------------------------------

size_t CMemFile::Read(void* buffer, size_t length)
{
    // A position past the end yields 0 here; a plain subtraction would wrap to a huge count.
    const size_t available = m_position < m_bytes.size() ? m_bytes.size() - m_position : 0;
    const size_t count = std::min(length, available);
    if (count != 0)
        std::memcpy(buffer, m_bytes.data() + m_position, count);
    m_position += count;
    return count;
}

bool CMemFile::Write(const void* buffer, size_t length)
{
    if (length == 0)
        return true;
    // Writing overwrites in place and grows the file only past its end. Reading and writing share
    // one position, so bytes just written are not read back until the position is moved.
    if (m_position + length > m_bytes.size())
        m_bytes.resize(m_position + length);
    std::memcpy(m_bytes.data() + m_position, buffer, length);
    m_position += length;
    return true;
}

void CMemFile::Empty()
{
    m_bytes.clear();
    m_bytes.shrink_to_fit();
    m_position = 0;
}

// ---- Counters ------------------------------------------------------------------

void ResetTransferCounters()
{
    // fileNumber is not reset here. The per-run block counts are cleared by Run, while bytesRead
    // and bytesWritten add up over several runs until this is called.
    LinkTransferCounters& counters = g_linkTransferCounters;
    counters.bytesRead = 0;
    counters.bytesWritten = 0;
    counters.bytesStored = 0;
    counters.startMs = platform::ClockMs();
    g_throughputEverShown = false;
}

void ShowThroughput(uint8_t attributeA, uint8_t attributeB)
{
    const int32_t now = platform::ClockMs();
    // At most one line per second, so the block loops can call this for every block without
    // slowing down on screen output.
    if (g_throughputEverShown && now - g_throughputShown < 1000)
        return;
    g_throughputEverShown = true;
    g_throughputShown = now;
    const LinkTransferCounters& counters = g_linkTransferCounters;
    const uint64_t bytes = counters.bytesRead + counters.bytesWritten;
    // At least 1 ms, because the rate below divides by it.
    const int32_t ms = std::max<int32_t>(1, ElapsedMs(counters.startMs, nullptr));
    std::string text;
    // Bytes per millisecond equal kB per second: 5,000,000 bytes in 2000 ms show as 5000 kB and
    // 2500 kB/s.
    FormatWithLimit(text, 80, "%7.0lukB %4.0lukB/s File#%5.0lu", uint32_t(bytes / 1000),
                    uint32_t(bytes / uint64_t(ms)), counters.fileNumber);
    CTextView& window = LinkStatusWindow();
    // Row relative to the window's top; a cursor above the top gives row 0 instead of a wrapped
    // 16-bit value.
    const uint16_t row = window.m_cursorY >= window.m_top ? uint16_t(window.m_cursorY - window.m_top) : 0;
    window.WriteViewText(46, row, g_throughputSecond ? attributeB : attributeA, text);
    // The two attributes alternate with each line shown, which makes progress visible even when
    // the figures hardly change.
    g_throughputSecond = !g_throughputSecond;
}

// Returns length even when the source came up short: the missing part is zeroed and reported only
// through sourceStatus. Only bytes really read enter the CRC, yet bytesRead counts the full
// length.
uint16_t ReadCounted(CLptLinkState& link, int fd, bool checksumFlag, CCrc32* crc, uint8_t* buffer,
                     uint16_t length)
{
    const size_t got = ReadFully(fd, buffer, length);
    if (checksumFlag && crc != nullptr)
        crc->Update(buffer, got);
    if (got < length) {
        std::memset(buffer + got, 0, length - got);
        link.sourceStatus = kSourceReadFailed;
    }
    g_linkTransferCounters.bytesRead += length;
    return length;
}

// Gives the largest raw block a run may use, never more than the buffer, or 0 when nothing fits.
// In plain mode no lengths cross the cable, so both sides must arrive at the same value here to
// cut the stream alike.
uint16_t LinkBlockLimit(uint16_t bufferSize, int32_t endpoint, bool headerMode)
{
    uint32_t block = bufferSize;
    if (endpoint == kLinkEndpointDisk)
        block = std::min<uint32_t>(block, kLinkDiskBlockLimit);
    if (headerMode) {
        // The packed form of any block must fit in the buffer less its tail.
        while (block != 0 && CompressBound(block) + kLinkBlockTail > bufferSize)
            block = block > 1024 ? block - block / 64 : block - 1;
    }
    if (endpoint == kLinkEndpointDisk)
        block &= ~uint32_t(kSectorBytes - 1);
    return uint16_t(block);
}

void SetLinkFileIoForTest(LinkFileRead read, LinkFileWrite write)
{
    g_fileRead = read;
    g_fileWrite = write;
}

// ---- The transfer ------------------------------------------------------------

void CLinkTransfer::Init(CLptLinkState& linkState, uint32_t sendDirection, int32_t endpointValue, bool checksum,
                         CCrc32* crcObject, const BlockRefEx& buffers, uint32_t timeout, CHardDisk* disk,
                         bool memFile)
{
    link = &linkState;
    direction = sendDirection;
    endpoint = endpointValue;
    checksumOn = checksum ? 1 : 0;
    crc = crcObject;
    buffer0 = buffers.data;
    buffer1 = buffers.second;
    bufferSize = buffers.length;
    // Provisional; Run replaces it with the result of LinkBlockLimit.
    blockSize = buffers.length;
    timeoutMs = timeout;
    diskContext = disk;
    useMemFile = memFile ? 1 : 0;
    headerMode = 0;
    position0.Zero();
    position1.Zero();
    m_raw[0] = m_raw[1] = 0;
    m_stored[0] = m_stored[1] = 0;
    m_fatal = false;
    g_linkMemFile.Empty();
    // The null endpoint moves bytes without checking them, so its CRC object is left as the caller
    // set it.
    if (endpoint != kLinkEndpointNull && crc != nullptr)
        crc->Init(kLinkCrcSeed);
}

// Fills buffer with exactly length bytes from the source and returns length even after a failed
// read, which shows only in sourceStatus. This keeps the block pattern on the cable intact; the
// CRC comparison then exposes the gap. For a disk, position receives the sector the block starts
// at, which RunSender puts into the header.
uint16_t CLinkTransfer::ReadSourceBlock(uint8_t tag, uint8_t* buffer, uint16_t length, CMemFile* stream,
                                        CCount64& position)
{
    LinkTransferCounters& counters = g_linkTransferCounters;
    // Nothing to read still counts as a block, so the read-ahead test in RunSender stays in step
    // with the blocks moved.
    if ((endpoint == kLinkEndpointMemFile && useMemFile == 0) || length == 0) {
        ++counters.blocksRead;
        return 0;
    }
    // The bytes that really came from the source; the rest of the block is
    // zeroed and kept out of the CRC, so a failed read can never pass the
    // check with stale data.
    size_t good = 0;
    bool failed = false;
    if (useMemFile != 0) {
        good = stream != nullptr ? stream->Read(buffer, length) : 0;
        failed = good < length;
    } else if (endpoint == kLinkEndpointDisk) {
        const uint16_t sectors = uint16_t(length / kSectorBytes);
        if (diskContext == nullptr || IsEndHigh16(position.High())) {
            failed = true;
        } else if (IsEndHigh16(diskContext->ReadPosition().High())) {
            // The disk's read position is the end mark: the block carries it.
            position = diskContext->ReadPosition();
            failed = true;
        } else {
            position = diskContext->ReadPosition();
            CCount64 at = position;
            const BlockRefEx ref(uint16_t(sectors * kSectorBytes), buffer, nullptr);
            const int result = sectors == 0 ? kSectorsDone
                                            : diskContext->ReadSectorsChecked(tag, false, &at, sectors, ref, 0);
            // Moves on even when the read failed, so the next block comes from its proper place
            // instead of repeating the bad sectors.
            diskContext->ReadPosition().Assign(position.Value() + sectors);
            if (result == kSectorsDone) {
                // With length 1000 one sector is read, giving 512 good bytes and 488 zeros;
                // setting good to length afterwards brings those zeros into the CRC as well.
                good = size_t(sectors) * kSectorBytes;
                // A length that is no whole number of sectors ends in zeros
                // on both sides.
                std::memset(buffer + good, 0, length - good);
                good = length;
            } else {
                failed = true;
            }
        }
    } else if (endpoint == kLinkEndpointNull) {
        // The buffer goes out with whatever it holds, and the CRC below leaves it out.
        good = length;
    } else {
        good = ReadFully(endpoint, buffer, length);
        failed = good < length;
        // The next block keeps its place in the stream: a seekable source
        // moves on past what could not be read.
        if (failed)
            ::lseek(endpoint, off_t(length - good), SEEK_CUR);
    }
    if (failed) {
        link->sourceStatus = kSourceReadFailed;
        std::memset(buffer + good, 0, length - good);
    }
    if (checksumOn != 0 && crc != nullptr && endpoint != kLinkEndpointNull)
        crc->Update(buffer, good);
    counters.bytesRead += length;
    ++counters.blocksRead;
    return length;
}

// Unpacks the block if stored is not 0 and passes raw bytes to the destination. False means a
// corrupt block, a missing disk or a failed write; only the first two set m_fatal. A failed write
// just clears m_active, so the receiving loop still takes the block already announced before it
// ends.
bool CLinkTransfer::WriteDestinationBlock(uint8_t* buffer, uint16_t raw, uint16_t stored, CMemFile* stream,
                                          CCount64& position)
{
    LinkTransferCounters& counters = g_linkTransferCounters;
    const uint8_t* data = buffer;
    if (stored != 0) {
        // The packed block's own header must agree with the link header
        // before a byte is unpacked, and it unpacks to exactly raw bytes.
        bool good = stored >= kCompressedHeaderSize && stored <= bufferSize && raw <= m_scratch.size() &&
                    LoadU16(buffer) == kCompressedBlockMarker && LoadU16(buffer + 2) == stored &&
                    LoadU16(buffer + 4) == raw;
        if (good) {
            const DecompressResult result = TryDecompressBlock(m_scratch.data(), raw, buffer, stored);
            good = result.error == DecompressError::None && result.written == raw;
        }
        if (!good) {
            FailCorruptBlock();
            return false;
        }
        data = m_scratch.data();
    }

    bool written = true;
    if (useMemFile == 0) {
        if (endpoint == kLinkEndpointDisk) {
            if (diskContext == nullptr) {
                m_fatal = true;
                g_linkReceiverFailure = kLinkFailureData;
                SetLinkFlags(*link, kLinkFlagShortTimeout);
                LinkExit(kExitLinkNoDisk, CatalogueText(kMsgNoDiskHandle));
                return false;
            }
            // position serves only for this end mark test. The sectors go to the disk's own write
            // position, which moves on even after a failed write.
            if (!IsEndHigh16(position.High())) {
                const uint16_t sectors = uint16_t(raw / kSectorBytes);
                // A disk takes whole sectors only, so a raw length of 1000 counts as a write
                // failure.
                if (sectors * kSectorBytes != raw) {
                    written = false;
                } else if (sectors != 0) {
                    CCount64 at = diskContext->WritePosition();
                    const BlockRefEx ref(raw, const_cast<uint8_t*>(data), nullptr);
                    written = diskContext->ReadSectorsChecked(0, true, &at, sectors, ref, 0) == kSectorsDone;
                    diskContext->WritePosition().Assign(diskContext->WritePosition().Value() + sectors);
                }
            }
        } else if (endpoint >= 0) {
            written = WriteFully(endpoint, data, raw) == raw;
        }
        // Taken over the unpacked bytes, as on the sending side, and also after a failed write:
        // that failure travels as its own answer and not as a CRC error.
        if (checksumOn != 0 && crc != nullptr && endpoint != kLinkEndpointNull)
            crc->Update(data, raw);
        if (!written) {
            LogLine(0, kLogKeyWriteFailed, " *  Disk full * ");
            m_active = false;
            SetLinkFlags(*link, kLinkFlagWriteFailed);
        }
    } else {
        written = stream != nullptr && stream->Write(data, raw);
        if (checksumOn != 0 && crc != nullptr)
            crc->Update(data, raw);
        if (!written) {
            LogLine(0, kLogKeyWriteFailed, " *  Disk full * ");
            m_active = false;
            SetLinkFlags(*link, kLinkFlagWriteFailed);
        }
    }
    counters.bytesWritten += raw;
    counters.bytesStored += raw;
    ++counters.blocksWritten;
    return written;
}

// Flags and failure code are set before LinkExit, so they hold if that call returns. The time-out
// flag then makes RunTransferChecked stop before the CRC exchange.
void CLinkTransfer::FailCorruptBlock()
{
    m_fatal = true;
    m_active = false;
    g_linkReceiverFailure = kLinkFailureData;
    SetLinkFlags(*link, kLinkFlagShortTimeout);
    LinkExit(kExitLinkBlockCorrupt, CatalogueText(kMsgLinkDecompressionError));
}

// Packs the block in place and returns its packed length, or 0 with the raw bytes untouched. After
// success the raw form is gone from the buffer; its length lives on in m_raw.
uint16_t CLinkTransfer::PackBlock(uint8_t* buffer, uint16_t raw)
{
    if (raw < 2 || m_scratch.size() < size_t(bufferSize))
        return 0;
    // The subtraction cannot wrap: packing runs only in header mode, where a non-zero block limit
    // means that the tail fits in the buffer.
    const uint32_t packed =
        CompressBlock(m_scratch.data(), size_t(bufferSize) - kLinkBlockTail, buffer, raw);
    if (packed == 0 || packed > uint32_t(bufferSize) - kLinkBlockTail)
        return 0;
    std::memcpy(buffer, m_scratch.data(), packed);
    return uint16_t(packed);
}

// Moves offset bytes that already stand at the start of the sender's buffer0, followed by total
// bytes from the source. Returns the link flags, with the end mark bit added when either side
// reached its end. Positions, the CRC and the memory file are not reset here, so a second run
// needs them put back first.
uint8_t CLinkTransfer::Run(uint8_t flags, uint16_t offset, uint64_t total)
{
    CLptLinkState& state = *link;
    LinkTransferCounters& counters = g_linkTransferCounters;
    // Only the two short-block flags are cleared; an abort or write failure from before stays set,
    // and an abort keeps the loops below from starting.
    state.linkFlags = uint8_t(state.linkFlags & ~kShortFlags);
    // An empty stream moves nothing: turning the port round would only wait
    // for partner lines that never come. In header mode the first exchange
    // goes the other way (the receiver's position): both sides turning to
    // their own direction first would leave both waiting as receivers.
    const bool empty = uint64_t(offset) + total == 0;
    if ((flags & kLinkRunKeepDirection) == 0 && !empty) {
        const bool sendFirst = headerMode != 0 ? direction == 0 : direction != 0;
        SetLinkDirection(state, 4, sendFirst ? kLinkSend : kLinkReceive, false, false);
    }

    counters.bytesStored = 0;
    state.transferActive = 1;
    m_active = true;
    m_fatal = false;
    counters.blocksRead = 0;
    counters.blocksWritten = 0;
    if (g_ecpWithDma && total > g_dmaThreshold) {
        // No DMA controller is programmed: the acknowledge is the provider's
        // and the ECR goes to ECP mode with the service bit set.
        SendEoi(state.irq);
        PortWriteByte(state.ecrPort, kEcrDmaService);
        LinkIoDelay(state);
    }
    counters.blocksMoved = 0;
    const uint16_t block = LinkBlockLimit(bufferSize, endpoint, headerMode != 0);
    // The limit never exceeds bufferSize, so the scratch area is large enough both for a packed
    // block and for an unpacked one.
    blockSize = block;
    m_scratch.assign(std::max<size_t>(bufferSize, block), 0);

    bool endMark = false;
    bool ok = block != 0 && buffer0 != nullptr && buffer1 != nullptr && offset <= block;
    if (!ok) {
        // Nothing can be moved through these buffers.
        SetLinkFlags(state, direction != 0 ? kLinkFlagShortAbort : kLinkFlagShortTimeout);
    } else if (direction != 0) {
        RunSender(offset, total, block, endMark);
    } else {
        RunReceiver(offset, total, block, endMark);
    }

    // The lines are released before the receiver's last write, so the sender sees the end of the
    // run without waiting for the disk.
    if ((flags & kLinkRunKeepLines) == 0) {
        if (direction != 0)
            SignalSenderDone(state);
        else
            SignalReceiverDone(state);
    }
    // The loop writes a block only when the next one is due, so the last one received is still in
    // its buffer. With three blocks moved and two written, 2 & 1 picks buffer 0. After any failure
    // flag it is left unwritten.
    if (ok && direction == 0 && !m_fatal && counters.bytesStored < uint64_t(offset) + total &&
        (state.linkFlags & kFailureFlags) == 0 && counters.blocksWritten < counters.blocksMoved) {
        const uint32_t last = counters.blocksWritten & 1;
        WriteDestinationBlock(Buffer(last), m_raw[last], m_stored[last], &g_linkMemFile, Position(last));
    }
    // The last bytes may still be in the FIFO after the send call returns; they need to leave
    // before the port is used for the CRC exchange.
    if (HasEcpRegisters(state) && direction != 0 && !endMark && state.linkFlags != kLinkFlagShortAbort)
        WaitLinkDrained(state, 0, kDrainTimeout);
    if ((state.linkFlags & kLinkFlagDmaHung) != 0 && HasEcpDma(state) && total > g_dmaThreshold)
        PrintColor(g_mainView, kAttrTip, MsgToken(kMsgDmaPossiblyHangs));
    state.transferActive = 0;
    return uint8_t(state.linkFlags | (endMark ? kLinkRunEndMark : 0));
}

// Waits until the header has left the FIFO, so the data that follows does not mix with it. False
// means user abort or time-out, with the flags already set; without ECP registers there is nothing
// to wait for.
bool CLinkTransfer::WaitHeaderDrained()
{
    CLptLinkState& state = *link;
    if (!HasEcpRegisters(state))
        return true;
    const int32_t start = platform::ClockMs();
    uint32_t polls = 0;
    // Bit 0 of the ECR says empty and bit 1 full; the wait ends on empty and not full.
    while ((PortReadByte(state.ecrPort) & 0x03) != 0x01) {
        if (++polls < kHeaderDrainPolls)
            continue;
        polls = 0;
        if (PollLinkConsole(2)) {
            LogLine(0, kLogKeyAbortWaiting, " Benutzerabbruch!");
            SetLinkFlags(state, kLinkFlagAborted);
            return false;
        }
        // By the rule s * 1024 > ms, 100000 ms run out at 98 whole seconds, as 97 * 1024 is only
        // 99328.
        if (LinkTimedOut(state, start, kHeaderTimeout, 0) != 0) {
            g_linkSenderFailure = kLinkFailureShort;
            if (state.linkFlags == 0)
                SetLinkFlags(state, kLinkFlagShortAbort);
            return false;
        }
    }
    return true;
}

void CLinkTransfer::FailShortSend()
{
    g_linkSenderFailure = kLinkFailureShort;
    // A flag already set names the first cause, such as an abort, and is not covered by the
    // general one.
    if (link->linkFlags == 0)
        SetLinkFlags(*link, kLinkFlagShortAbort);
}

// Each round sends the current buffer after filling the other one. In header mode a round is:
// receive the wanted position, send the header, read ahead, send the data.
void CLinkTransfer::RunSender(uint16_t offset, uint64_t total, uint16_t block, bool& endMark)
{
    CLptLinkState& state = *link;
    LinkTransferCounters& counters = g_linkTransferCounters;
    int64_t remaining = int64_t(offset) + int64_t(total);
    uint64_t fromSource = 0;

    // The CRC before each block entered it: a block the receiver skips is
    // taken out again, so both sides check the same bytes.
    const bool checked = checksumOn != 0 && crc != nullptr && endpoint != kLinkEndpointNull;
    uint32_t crcBefore[2] = {0, 0};
    // Taken before the leading offset bytes enter the CRC, so skipping the first block removes
    // them too.
    if (crc != nullptr)
        crcBefore[0] = crc->Value();
    if (offset != 0 && checked)
        crc->Update(buffer0, offset);
    if (total == 0) {
        ++counters.blocksRead;
        m_raw[0] = offset;
    } else {
        // With a block of 4096, an offset of 100 and a total of 10000 from a file, 3996 bytes are
        // read first. The blocks are then 4096, 4096 and 1908, just as the receiver cuts its 10100
        // bytes.
        const uint16_t first = uint16_t(std::min<uint64_t>(total, uint64_t(block - offset)));
        ReadSourceBlock(1, buffer0 + offset, first, &g_linkMemFile, position0);
        m_raw[0] = uint16_t(offset + first);
        fromSource = first;
    }

    bool skipPending = false;
    bool startLines = true;
    while (remaining > 0 && m_active && !IsLinkAborted(state)) {
        const uint32_t current = counters.blocksMoved & 1;
        uint8_t* data = Buffer(current);
        const uint16_t raw = m_raw[current];
        uint16_t length = raw;
        LinkBlockHeader header{};
        if (headerMode != 0) {
            // Packing comes before the position exchange because the header must already state the
            // packed length. If the receiver skips the block, this work is dropped.
            const uint16_t packed = PackBlock(data, raw);
            header.positionLow = Position(current).Low();
            header.positionHigh = uint16_t(Position(current).High());
            header.marker = packed != 0 ? kCompressedBlockMarker : 0;
            header.storedLength = packed;
            header.rawLength = raw;
            if (packed != 0)
                length = packed;
        }
        // The first block of a plain run makes the block call's own
        // handshake (done, wait for the partner's ready, start lines); the
        // lines then stay up for the blocks that follow.
        // In header mode the partner turns round after every block, so the
        // lines go to "sender done" at the block's end.
        uint8_t dataCode = headerMode != 0 ? kLinkContextLinesPrepared : kCodeData;
        if (startLines && headerMode == 0) {
            dataCode = kLinkContextKeepLines;
            startLines = false;
        }

        bool skipThis = false;
        if (headerMode != 0) {
            if (!skipPending) {
                uint8_t wanted[kLinkPositionSize] = {};
                uint8_t status = 0;
                if (LinkReceiveBytes(state, kCodePosition, wanted, uint16_t(sizeof wanted), kPositionTimeout,
                                     &status, false) != sizeof wanted) {
                    FailShortSend();
                    break;
                }
                const uint32_t low = LoadU32(wanted);
                const uint32_t high = LoadU32(wanted + 4);
                // The receiver leaves its loop right after sending this mark, so no header may
                // follow.
                if (high == kLinkEndPositionHigh) {
                    endMark = true;
                    break;
                }
                // The receiver wants a later sector. The disk moves there for the read-ahead
                // below, and the CRC goes back to its value before this block, which works because
                // no later block has been read yet.
                if (diskContext != nullptr && low != header.positionLow && low > header.positionLow) {
                    diskContext->ReadPosition().Assign(uint64_t(high) << 32 | low);
                    if (checked)
                        crc->Set(crcBefore[current]);
                    skipPending = true;
                    skipThis = true;
                }
            } else {
                // After a skip the receiver is still waiting for a header, having sent its
                // position already. Waiting for another position now would leave both sides
                // waiting.
                skipPending = false;
            }
            if (!skipThis) {
                uint8_t bytes[kLinkBlockHeaderSize];
                StoreHeader(header, bytes);
                uint8_t status = 0;
                if (LinkSendBytes(state, kCodeHeaderSend, bytes, uint16_t(sizeof bytes), kHeaderTimeout, &status) !=
                        sizeof bytes ||
                    status != 0) {
                    FailShortSend();
                    break;
                }
                if (!WaitHeaderDrained())
                    break;
                // The header with the end mark is sent first, so the receiver leaves its loop at
                // the same point.
                if (header.positionHigh == kLinkEndHeaderHigh) {
                    endMark = true;
                    break;
                }
            }
        }

        // Holds at most two blocks: with blocksMoved at 4, block 5 goes into buffer 1 while block
        // 4 waits in buffer 0. The CRC value saved above the read belongs to that next block.
        if (counters.blocksRead < counters.blocksMoved + 2 && fromSource < total) {
            const uint32_t next = (counters.blocksMoved + 1) & 1;
            const uint16_t count = uint16_t(std::min<uint64_t>(total - fromSource, block));
            if (crc != nullptr)
                crcBefore[next] = crc->Value();
            ReadSourceBlock(1, Buffer(next), count, &g_linkMemFile, Position(next));
            m_raw[next] = count;
            fromSource += count;
        }
        ShowThroughput(g_linkModeCode, kLinkStatusAttribute);

        if (skipThis) {
            ++counters.blocksMoved;
        } else {
            // The header's send dropped the start lines at its end.
            if (headerMode != 0)
                SignalFifoSenderStart(state);
            uint8_t status = 0;
            const uint16_t sent = LinkSendBytes(state, dataCode, data, length, kSendDataTimeout, &status);
            if ((state.linkFlags & kLinkFlagShortTimeout) != 0)
                break;
            if (sent != length || status != 0) {
                FailShortSend();
                break;
            }
            ++counters.blocksMoved;
        }
        // Counts raw bytes, not packed ones, because the receiver also subtracts the raw length.
        remaining -= raw;
    }
}

// Takes blocks in turn into the two buffers, writing each one only after the next has been
// announced. Writing therefore falls in the time when the sender reads ahead.
void CLinkTransfer::RunReceiver(uint16_t offset, uint64_t total, uint16_t block, bool& endMark)
{
    CLptLinkState& state = *link;
    LinkTransferCounters& counters = g_linkTransferCounters;
    int64_t remaining = int64_t(offset) + int64_t(total);

    while (remaining > 0 && m_active && !IsLinkAborted(state)) {
        const uint32_t current = counters.blocksMoved & 1;
        // Without headers the length follows from the remaining bytes alone; header mode replaces
        // it with the length the sender states.
        uint16_t raw = uint16_t(std::min<int64_t>(remaining, block));
        uint16_t stored = 0;
        if (headerMode != 0) {
            uint8_t mine[kLinkPositionSize];
            StoreU32(mine, position0.Low());
            StoreU32(mine + 4, position0.High());
            uint8_t status = 0;
            if (LinkSendBytes(state, kCodePosition, mine, uint16_t(sizeof mine), kPositionTimeout, &status) !=
                sizeof mine) {
                g_linkReceiverFailure = kLinkFailureShort;
                SetLinkFlags(state, kLinkFlagShortTimeout);
                break;
            }
            if (position0.High() == kLinkEndPositionHigh) {
                endMark = true;
                break;
            }
            uint8_t bytes[kLinkBlockHeaderSize] = {};
            if (LinkReceiveBytes(state, kCodeHeaderReceive, bytes, uint16_t(sizeof bytes), kHeaderTimeout, &status,
                                 true) != sizeof bytes) {
                g_linkReceiverFailure = kLinkFailureShort;
                SetLinkFlags(state, kLinkFlagShortTimeout);
                break;
            }
            const LinkBlockHeader header = LoadHeader(bytes);
            if (header.positionHigh == kLinkEndHeaderHigh) {
                g_linkDiskEndState = 2;
                endMark = true;
                break;
            }
            // Every length from the cable is checked before it is used.
            bool valid = header.rawLength != 0 && header.rawLength <= block && int64_t(header.rawLength) <= remaining;
            if (header.marker == kCompressedBlockMarker)
                valid = valid && header.storedLength >= kCompressedHeaderSize &&
                        header.storedLength <= bufferSize - kLinkBlockTail;
            else
                valid = valid && header.marker == 0 && header.storedLength == 0;
            if (!valid) {
                FailCorruptBlock();
                break;
            }
            // From here on either length fits the buffer: raw is within the block limit and stored
            // within the buffer less its tail.
            raw = header.rawLength;
            stored = header.marker == kCompressedBlockMarker ? header.storedLength : 0;
            Position(current).Assign(uint64_t(header.positionHigh) << 32 | header.positionLow);
        }
        m_raw[current] = raw;
        m_stored[current] = stored;
        remaining -= raw;

        // At most one block is pending here, and it lies in the other buffer, so writing it cannot
        // disturb the one about to be filled.
        if (counters.blocksWritten < counters.blocksMoved) {
            const uint32_t previous = counters.blocksWritten & 1;
            WriteDestinationBlock(Buffer(previous), m_raw[previous], m_stored[previous], &g_linkMemFile,
                                  Position(previous));
            if (m_fatal)
                break;
        }
        if (remaining <= 0)
            m_active = false;
        ShowThroughput(g_linkModeCode, kLinkStatusAttribute);

        const uint16_t length = stored != 0 ? stored : raw;
        uint8_t status = 0;
        const uint16_t got = LinkReceiveBytes(state, kCodeData, Buffer(current), length, kReceiveDataTimeout, &status,
                                              remaining > 0);
        if (got != length) {
            g_linkReceiverFailure = kLinkFailureShort;
            SetLinkFlags(state, kLinkFlagShortTimeout);
            break;
        }
        ++counters.blocksMoved;
    }
}

// ---- The check after a run ---------------------------------------------------

uint8_t SendTransferCrc(CLptLinkState& link, uint32_t crc)
{
    uint8_t bytes[4];
    StoreU32(bytes, crc);
    uint8_t status = 0;
    if (LinkSendBytes(link, 0, bytes, uint16_t(sizeof bytes), kCrcTimeout, &status) != sizeof bytes)
        return 0;
    return ReceiveAnswerByte(link, 0, 0);
}

// Returns the answer it sent, or 0 when the CRC did not arrive or the answer could not be sent.
// Both sides thus base their decision to repeat on the same byte.
uint8_t AnswerTransferCrc(CLptLinkState& link, uint32_t crc, bool writeFailed)
{
    uint8_t bytes[4] = {};
    uint8_t status = 0;
    if (LinkReceiveBytes(link, 0, bytes, uint16_t(sizeof bytes), kCrcTimeout, &status, false) != sizeof bytes)
        return 0;
    uint8_t answer = kAnswerDone;
    // A write failure outranks a wrong CRC, since sending the data again is the reply to a CRC
    // error only.
    if (writeFailed)
        answer = kAnswerWriteError;
    else if (LoadU32(bytes) != crc)
        answer = kAnswerCrcError;
    // True means failure here, the reverse of the usual sense.
    if (SendAnswerByte(link, answer, 0))
        return 0;
    return answer;
}

// Repeats the run while the answer is a CRC error or a request to send again, up to maxRuns.
// Without a rewind function, or when it returns false, the last result stands.
CheckedRunResult RunTransferChecked(CLinkTransfer& transfer, uint8_t flags, uint16_t offset, uint64_t total,
                                    unsigned maxRuns, const std::function<bool()>& rewind)
{
    CheckedRunResult result;
    if (transfer.link == nullptr || transfer.crc == nullptr)
        return result;
    for (unsigned run = 0; run < maxRuns; ++run) {
        if (run != 0) {
            // rewind has to restore source, destination and positions, and on the sender also any
            // leading offset bytes, because later blocks and packing overwrite buffer0.
            if (!rewind || !rewind())
                break;
            // Starts from the same seed as Init; otherwise the new CRC would continue the failed
            // run's value.
            if (transfer.endpoint != kLinkEndpointNull)
                transfer.crc->Init(kLinkCrcSeed);
        }
        result.flags = transfer.Run(flags, offset, total);
        result.runs = run + 1;
        result.answer = 0;
        // After a time-out or abort the partner may no longer be in step, so no CRC is exchanged.
        // A write failure alone goes on, because the sender learns of it through the answer.
        if ((result.flags & kFailureFlags & ~kLinkFlagWriteFailed) != 0)
            break;
        if (transfer.direction != 0)
            result.answer = SendTransferCrc(*transfer.link, transfer.crc->Value());
        else
            result.answer = AnswerTransferCrc(*transfer.link, transfer.crc->Value(),
                                              (result.flags & kLinkFlagWriteFailed) != 0);
        if (result.answer != kAnswerCrcError && result.answer != kAnswerSendAgain)
            break;
    }
    return result;
}
