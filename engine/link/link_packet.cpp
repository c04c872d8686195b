// The packet header and the records without payload.
#include "engine/link/link_packet.h"

#include <cstring>

#include "engine/link/link_transfer.h"
#include "engine/shell/buffers.h"
#include "engine/shell/console_window.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/text_view.h"

// Turns packet headers into their 45 wire bytes and back, and moves one such header over the link.
// SendRecord stores the header in a block, runs it through CLinkTransfer and waits for the
// partner's answer byte. ReceivePacketHeader collects 45 bytes, shifts them when the start marker
// comes late, and lets CopyPacketHeaderIn check the type and end marker. Store and Load use the
// same fixed offsets, so they must be changed together and on both ends of the cable. Answering a
// received header is left to the caller.
const char kPacketStartMarker[kPacketMarkerSize] = {'@', 'R', 'i', 'l', 'v', 'o', '@', '\0'};
const char kPacketEndMarker[kPacketMarkerSize] = {'@', '@', '.', '-', ')', '@', '@', '\0'};

namespace
{

// The one answer a record gets (extra time 1 on top of the answer wait).
constexpr uint8_t kRecordAnswerExtra = 1;
// The time-out the record's stream is made with (the run keeps its own).
constexpr uint32_t kRecordTimeoutMs = 12000;
// Room of the record's send buffers: the header is one block.
constexpr uint16_t kRecordBufferSize = 512;

void StoreU16(uint8_t* bytes, uint16_t value)
{
    bytes[0] = uint8_t(value);
    bytes[1] = uint8_t(value >> 8);
}

void StoreU32(uint8_t* bytes, uint32_t value)
{
    // Shifting byte by byte gives the same wire order on every host and needs no alignment:
    // 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(value >> (8 * i));
}

uint16_t LoadU16(const uint8_t* bytes)
{
    return uint16_t(bytes[0] | (bytes[1] << 8));
}

uint32_t LoadU32(const uint8_t* bytes)
{
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
    // fit a signed int.
    return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
}

bool EndMarkerIntact(const LinkPacketHeader& header)
{
    return std::memcmp(header.endMarker, kPacketEndMarker, kPacketMarkerSize) == 0;
}

// The first offset at which the start marker begins in length bytes, also
// a marker cut off by the end of the bytes; length when none.
size_t FindStartMarker(const uint8_t* bytes, size_t length)
{
    for (size_t at = 0; at < length; ++at) {
        // Near the end only the bytes still there are compared. A lone '@' in the last of 45 bytes
        // therefore matches at offset 44, and the caller fetches the other 44.
        const size_t room = std::min(length - at, kPacketMarkerSize);
        if (std::memcmp(bytes + at, kPacketStartMarker, room) == 0)
            return at;
    }
    return length;
}

}  // namespace

LinkPacketHeader::LinkPacketHeader()
{
    Init();
}

void LinkPacketHeader::Init()
{
    // Both markers are set here, and a sender must leave the end marker alone: CopyPacketHeaderOut
    // reports a changed one and SendRecord then sends nothing.
    std::memcpy(startMarker, kPacketStartMarker, kPacketMarkerSize);
    headerLength = kPacketHeaderLength;
    fileListField = 0;
    payloadLength = 0;
    payloadCrc = 0;
    type = kPacketFile;
    totalLength = 0;
    flags = 0;
    valueA = 0;
    valueB = 0;
    std::memcpy(endMarker, kPacketEndMarker, kPacketMarkerSize);
}

bool IsKnownPacketType(uint32_t type)
{
    // Whole values are compared, not bits: 0x10 and 0x20 are known, but 0x30 is not. A new type
    // must be added here, or receivers reject its header before looking at the rest. A known type
    // need not be served; ServeLinkRequests turns most of them down.
    switch (type) {
    case kPacketNoAction:
    case kPacketRoot:
    case kPacketFolder:
    case kPacketFile:
    case kPacketSectorRequest:
    case kPacketDiskSource:
    case kPacketDiskImage:
    case kPacketDiskImageSource:
    case kPacketImageCreated:
    case kPacketDriveRecord:
    case kPacketPartitionRecord:
    case kPacketCommand:
    case kPacketQuitProgram:
    case kPacketEndOfList:
    case kPacketCommandList:
    case kPacketAliasTarget:
    case kPacketListCommand:
    case kPacketOverwriteMode:
        return true;
    default:
        return false;
    }
}

void StoreLinkPacketHeader(const LinkPacketHeader& header, uint8_t* bytes)
{
    std::memcpy(bytes, header.startMarker, kPacketMarkerSize);
    StoreU16(bytes + 8, header.headerLength);
    StoreU16(bytes + 10, header.fileListField);
    StoreU32(bytes + 12, header.payloadLength);
    StoreU32(bytes + 16, header.payloadCrc);
    StoreU32(bytes + 20, header.type);
    StoreU32(bytes + 24, header.totalLength);
    bytes[28] = header.flags;
    // The single flags byte at 28 puts the values behind it at odd offsets. The end marker at 37
    // closes the 45 bytes.
    StoreU32(bytes + 29, header.valueA);
    StoreU32(bytes + 33, header.valueB);
    std::memcpy(bytes + 37, header.endMarker, kPacketMarkerSize);
}

LinkPacketHeader LoadLinkPacketHeader(const uint8_t* bytes)
{
    LinkPacketHeader header;
    std::memcpy(header.startMarker, bytes, kPacketMarkerSize);
    header.headerLength = LoadU16(bytes + 8);
    header.fileListField = LoadU16(bytes + 10);
    header.payloadLength = LoadU32(bytes + 12);
    header.payloadCrc = LoadU32(bytes + 16);
    header.type = LoadU32(bytes + 20);
    header.totalLength = LoadU32(bytes + 24);
    header.flags = bytes[28];
    header.valueA = LoadU32(bytes + 29);
    header.valueB = LoadU32(bytes + 33);
    std::memcpy(header.endMarker, bytes + 37, kPacketMarkerSize);
    return header;
}

bool CopyPacketHeaderIn(LinkPacketHeader& header, const uint8_t* received)
{
    // The header is overwritten even when the result is false, so a caller must not use its fields
    // then.
    header = LoadLinkPacketHeader(received);
    if (!IsKnownPacketType(header.type)) {
        PrintError(g_mainView, MsgToken(kMsgUnknownHeaderType), uint32_t(header.type));
        return false;
    }
    return EndMarkerIntact(header);
}

bool CopyPacketHeaderOut(const LinkPacketHeader& header, uint8_t* buffer)
{
    StoreLinkPacketHeader(header, buffer);
    return EndMarkerIntact(header);
}

uint8_t SendRecord(CLptLinkState& link, LinkPacketHeader& header)
{
    uint8_t first[kRecordBufferSize] = {};
    uint8_t second[kRecordBufferSize] = {};
    // A damaged header is refused before the link flags are touched or a byte is sent.
    if (!CopyPacketHeaderOut(header, first))
        return kRecordRefused;
    SetLinkFlags(link, 0);

    CLinkTransfer transfer;
    const BlockRefEx buffers(kRecordBufferSize, first, second);
    transfer.Init(link, 1, kLinkEndpointNull, (header.flags & kPacketCrcGiven) == 0, nullptr, buffers,
                  kRecordTimeoutMs, nullptr, false);
    // Only the 45 header bytes of the 512-byte block are sent.
    const uint8_t flags = transfer.Run(0, uint16_t(kLinkPacketHeaderSize), 0);
    // After a time-out or abort no answer is awaited.
    if ((flags & (kLinkFlagShortTimeout | kLinkFlagShortAbort | kLinkFlagAborted)) != 0)
        return kRecordRefused;

    const uint8_t answer = ReceiveAnswerByte(link, kRecordAnswerExtra, 0);
    // A skipped record counts as sent, because the partner did take the header.
    if (answer == kAnswerAccepted || answer == kAnswerSkipped)
        return kRecordSent;
    return kRecordRefused;
}

int ReceivePacketHeader(CLptLinkState& link, LinkPacketHeader& header, uint32_t ms)
{
    uint8_t bytes[kLinkPacketHeaderSize] = {};
    uint8_t status = 0;
    size_t have = LinkReceiveBytes(link, 0, bytes, uint16_t(sizeof bytes), ms, &status, true);
    if (have < sizeof bytes)
        return kHeaderTimedOut;
    // All 45 bytes are there now. A good header starts at offset 0; stray bytes in front of it
    // move the marker back.
    const size_t at = FindStartMarker(bytes, have);
    if (at == have)
        return kHeaderNoMarker;
    if (at != 0) {
        // A header that came late: keep what arrived of it and take the rest.
        std::memmove(bytes, bytes + at, have - at);
        have -= at;
        std::memset(bytes + have, 0, sizeof bytes - have);
        const uint16_t missing = uint16_t(sizeof bytes - have);
        // The second wait gets the full time again, so the call can last about twice ms. The start
        // marker is not compared again; the type and end marker decide.
        if (LinkReceiveBytes(link, 0, bytes + have, missing, ms, &status, true) != missing)
            return kHeaderTimedOut;
    }
    return CopyPacketHeaderIn(header, bytes) ? kHeaderReceived : kHeaderRejected;
}
