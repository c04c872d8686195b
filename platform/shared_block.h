// The status block between the engine and the front-end: one named block of
// POSIX shared memory of 516 bytes, a u32 header and a 512-byte payload of 128
// u32. The engine overwrites the payload with every status report; the
// front-end polls it. Both programs compile this class.
//
// Name: "/Iemhef\EFOE5BK6YTNUEX.<uid>", uid being the desktop user's (the
// user a root engine works for: PKEXEC_UID, else SUDO_UID). The block is mode
// 0600 and owned by that user; whichever program comes first creates it, and
// every opener checks owner, mode and size before mapping it, so a block
// planted by someone else is refused.
//
// Whole records without a lock: the writer stores the payload's sequence word
// (u32 1) first, then the body, then the second sequence word (u32 127) with
// release order; the reader loads u32 127 with acquire order, then the body,
// then u32 1, and keeps the copy only when both sequence words are equal. A
// copy that mixes two posts always shows two different sequence numbers.
//
// Payload bytes are little-endian: the engine lays the record out byte by
// byte; the words only carry those bytes between the processes.
#pragma once

#include "platform/desktop_user.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform
{

constexpr uint32_t kSharedBlockSize = 516;       // header + payload
constexpr uint32_t kSharedPayloadWords = 128;
constexpr uint32_t kSharedPayloadBytes = 512;
constexpr size_t kSharedBlockNameMax = 259;      // characters of the name kept

// The name without the uid suffix.
constexpr const char kEngineBlockBaseName[] = "/Iemhef\\EFOE5BK6YTNUEX";

// The user the block belongs to is DesktopUserId (platform/desktop_user.h).

// base + "." + uid.
std::string SharedBlockName(const std::string& base, uid_t uid);

// The status block's name for the desktop user.
std::string EngineBlockName();

// Layout of the payload (byte offsets from the payload start).
#pragma pack(push, 1)
struct EngineStatusRecord
{
    uint32_t kind;            // u32 0: 5
    uint32_t sequence;        // u32 1
    uint32_t value1;          // u32 2
    uint32_t reserved;        // u32 3: 0
    uint32_t values2To8[7];   // u32 4..10
    uint32_t consoleInput;    // u32 11: 0 on Linux
    uint32_t consoleWindow;   // u32 12: the engine's process id
    uint32_t textOffsets[3];  // u32 13..15
    uint8_t fill[112];        // bytes 64..175: 0xFF
    uint8_t texts[331];       // bytes 176..506
    uint8_t terminator;       // byte 507: 0
    uint32_t sequenceAgain;   // u32 127
};
struct StatusMailbox
{
    uint32_t header;          // 5 once the engine posted
    EngineStatusRecord record;
};
#pragma pack(pop)
static_assert(sizeof(EngineStatusRecord) == kSharedPayloadBytes, "the payload is 512 bytes");
static_assert(sizeof(StatusMailbox) == kSharedBlockSize, "the block is 516 bytes");
static_assert(offsetof(EngineStatusRecord, sequence) == 4, "u32 1");
static_assert(offsetof(EngineStatusRecord, values2To8) == 16, "u32 4");
static_assert(offsetof(EngineStatusRecord, consoleWindow) == 48, "u32 12");
static_assert(offsetof(EngineStatusRecord, textOffsets) == 52, "u32 13");
static_assert(offsetof(EngineStatusRecord, fill) == 64, "byte 64");
static_assert(offsetof(EngineStatusRecord, texts) == 176, "byte 176");
static_assert(offsetof(EngineStatusRecord, terminator) == 507, "byte 507");
static_assert(offsetof(EngineStatusRecord, sequenceAgain) == 508, "u32 127");

constexpr uint32_t kStatusFirstTextOffset = offsetof(EngineStatusRecord, texts);
constexpr uint32_t kStatusTextLimit = offsetof(EngineStatusRecord, terminator);
constexpr uint32_t kStatusSequenceWord = 1;
constexpr uint32_t kStatusSequenceAgainWord = 127;

// Reasons a block could not be opened (CSharedBlock::Failure); else an errno.
constexpr int kSharedBlockBadName = -1;    // not "/name", or too long
constexpr int kSharedBlockBadOwner = -2;   // an existing block of another user
constexpr int kSharedBlockBadMode = -3;    // an existing block not mode 0600
constexpr int kSharedBlockBadSize = -4;    // an existing block not 516 bytes
constexpr int kSharedBlockNotFile = -5;    // the name is not a plain object

class CSharedBlock
{
public:
    CSharedBlock() = default;
    // Create (name).
    explicit CSharedBlock(const std::string& name);
    // Close.
    ~CSharedBlock();
    CSharedBlock(const CSharedBlock&) = delete;
    CSharedBlock& operator=(const CSharedBlock&) = delete;

    // Creates the block (mode 0600, 516 bytes, handed to the desktop user when
    // we are root) or opens the existing one after checking its owner (the
    // desktop user), mode (0600) and size (516), and maps it for reading and
    // writing. A block already open is closed first. 1 on success, 0 on
    // failure (Failure() says why). A new block reads header 0, payload 0.
    int Create(const std::string& name);
    // Unmaps the view and closes the descriptor; the named block stays.
    void Close();
    // Forgets the descriptor and view without closing them.
    void Clear();

    bool IsMapped() const { return m_view != nullptr; }
    const std::string& Name() const { return m_name; }
    uint32_t Size() const { return m_size; }
    // 0, or why the last Create failed (kSharedBlock... or an errno).
    int Failure() const { return m_failure; }
    // Whether the last successful Create made the block (else opened it).
    bool Created() const { return m_created; }

    // The raw view: header := the header u32 and payload := the payload inside
    // the view (no copy, no consistency check). header := 0 and 0 when not
    // mapped, else 1.
    int Read(const uint32_t*& payload, uint32_t& header) const;

    // Stores the header, then the payload in the whole-record order (u32 1,
    // the body, u32 127 last with release order). 1, or 0 when not mapped.
    int Write(const uint32_t* payload, uint32_t header);

    // Copies a whole record out: u32 127 (acquire), the body, u32 1, and
    // accepts when the two sequence words are equal. 0 = a whole record in
    // `payload` and `header`; 1 = not mapped; 2 = torn (a post was under way;
    // read again later).
    int ReadRecord(uint32_t (&payload)[kSharedPayloadWords], uint32_t& header) const;

    // Header 0 and a payload of 0xFF: "no record yet", before an engine starts.
    // 1, or 0 when not mapped.
    int Reset();

private:
    int m_fd = -1;                 // the mapping handle
    std::string m_name;
    uint32_t m_size = 0;
    uint32_t* m_view = nullptr;    // 129 u32: header, payload
    int m_failure = 0;
    bool m_created = false;
};

// Text n (0..2) of a record copied out of the block: starts at its offset word
// (u32 13 + n) clamped to 511 and runs to the first NUL, never past byte 507
// (which a reader treats as 0 whatever it holds). Bytes as the engine stored
// them (code page 850).
std::string StatusRecordText(const uint32_t (&payload)[kSharedPayloadWords], int n);

// Little-endian u32 word `index` of the payload bytes.
uint32_t StatusRecordWord(const uint32_t (&payload)[kSharedPayloadWords], uint32_t index);

}  // namespace platform
