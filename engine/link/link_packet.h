// The packet header of the link and the sending and receiving of one record
// that carries no payload of its own (a sector request, the end of a list,
// the order to quit).
//
// Every packet starts with the fixed 45-byte LinkPacketHeader, which goes on
// the cable byte for byte, little-endian. The receiver looks for the start
// marker, checks the type and the end marker, and answers with one answer
// byte (link_state.h).
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/link/link_state.h"

// ---- Packet types ------------------------------------------------------------

constexpr uint32_t kPacketNoAction = 0x1;
constexpr uint32_t kPacketRoot = 0x2;
constexpr uint32_t kPacketFolder = 0x4;
constexpr uint32_t kPacketFile = 0x10;
constexpr uint32_t kPacketSectorRequest = 0x20;   // a block range of the partner's disk
constexpr uint32_t kPacketDiskSource = 0x40;
constexpr uint32_t kPacketDiskImage = 0x80;
constexpr uint32_t kPacketDiskImageSource = 0xC0;
constexpr uint32_t kPacketImageCreated = 0xE0;
constexpr uint32_t kPacketDriveRecord = 0xE4;
constexpr uint32_t kPacketPartitionRecord = 0xF0;
constexpr uint32_t kPacketCommand = 0x100;
constexpr uint32_t kPacketQuitProgram = 0x200;
constexpr uint32_t kPacketEndOfList = 0x400;
constexpr uint32_t kPacketCommandList = 0x800;
constexpr uint32_t kPacketAliasTarget = 0x1000;
constexpr uint32_t kPacketListCommand = 0x2000;
constexpr uint32_t kPacketOverwriteMode = 0x4000;

// Flags of a sector request: the direction of the run (from the requester's
// side), and bit 7: value B holds the sectors per block of the run.
constexpr uint8_t kRequestRead = 0x10;
constexpr uint8_t kRequestWrite = 0x20;
constexpr uint8_t kRequestDirectionMask = 0x30;
constexpr uint8_t kRequestBlockLength = 0x80;
// Flags bit 0: the file CRC is given in value A.
constexpr uint8_t kPacketCrcGiven = 0x01;

// ---- The header ---------------------------------------------------------------

constexpr size_t kLinkPacketHeaderSize = 45;
constexpr size_t kPacketMarkerSize = 8;
constexpr uint16_t kPacketHeaderLength = 37;  // the bytes after the start marker
extern const char kPacketStartMarker[kPacketMarkerSize];  // "@Rilvo@" and a NUL
extern const char kPacketEndMarker[kPacketMarkerSize];    // "@@.-)@@" and a NUL

#pragma pack(push, 1)
struct LinkPacketHeader
{
    char startMarker[kPacketMarkerSize];
    uint16_t headerLength;
    uint16_t fileListField;   // first list number of a file record
    uint32_t payloadLength;   // sector request: the first sector
    uint32_t payloadCrc;      // sector request: the partner's drive
    uint32_t type;
    uint32_t totalLength;     // sector request: the sectors of the run
    uint8_t flags;
    uint32_t valueA;
    uint32_t valueB;          // sector request with flags bit 7: sectors per block
    char endMarker[kPacketMarkerSize];

    // The constant parts: both markers, header length 37, file-list field
    // 0, bytes 24..36 zero, type 0x10.
    LinkPacketHeader();
    void Init();
    static constexpr size_t Size() { return kLinkPacketHeaderSize; }
};
#pragma pack(pop)
static_assert(sizeof(LinkPacketHeader) == kLinkPacketHeaderSize, "LinkPacketHeader is a packed 45-byte record");

// True for the types of the packet table.
bool IsKnownPacketType(uint32_t type);

// The header as its 45 wire bytes (little-endian), and back. Store writes
// every field as it stands; Load reads every field.
void StoreLinkPacketHeader(const LinkPacketHeader& header, uint8_t* bytes);
LinkPacketHeader LoadLinkPacketHeader(const uint8_t* bytes);

// Copies 45 received bytes into header: true when the type is known and the
// end marker is intact; an unknown type also prints message 522.
bool CopyPacketHeaderIn(LinkPacketHeader& header, const uint8_t* received);
// Copies the header into the send buffer (45 bytes): true when its end
// marker is intact.
bool CopyPacketHeaderOut(const LinkPacketHeader& header, uint8_t* buffer);

// ---- One record ------------------------------------------------------------------

// Results of SendRecord.
constexpr uint8_t kRecordSent = 0;       // sent and accepted (or skipped)
constexpr uint8_t kRecordRefused = 0xFB;  // refused, or the send failed

// Sends a record without payload or contents (the types with one of the
// bits 0xE0, QuitProgram, the end of a list) as one block stream and takes
// the receiver's answer: 0x69 or 0xA5 give kRecordSent, anything else (no
// answer, an error answer) kRecordRefused. Clears the link's aborted flag
// first. The total length of a sector request stays as the caller set it.
uint8_t SendRecord(CLptLinkState& link, LinkPacketHeader& header);

// Results of ReceivePacketHeader.
constexpr int kHeaderReceived = 0;
constexpr int kHeaderTimedOut = 1;   // nothing or too little arrived in time
constexpr int kHeaderNoMarker = 2;   // 45 bytes without the start marker
constexpr int kHeaderRejected = 3;   // unknown type or damaged end marker

// Receives one header: 45 bytes (keep lines, ms), a search for the start
// marker at every offset (the bytes from a late marker on are kept and the
// missing ones received behind them), then CopyPacketHeaderIn.
int ReceivePacketHeader(CLptLinkState& link, LinkPacketHeader& header, uint32_t ms);
