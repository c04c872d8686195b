// The engine's status reports to the front-end, posted into the shared status
// block (platform/shared_block.h).
//
// Every report is one whole record: kind 5, a sequence number (the same at
// u32 1 and u32 127), value 1 at u32 2, 0 at u32 3, values 2 to 8 at u32
// 4..10, 0 for the console input, the engine's process id as its window at
// u32 12, three text offsets at u32 13..15, 0xFF over bytes 64..175, the
// title, the status text and an empty third text from byte 176 on, each
// NUL-terminated, and 0 at byte 507. A text whose end (offset + length + NUL)
// would not stay below byte 507 is not copied and its bytes stay 0xFF; the
// offsets still count every text, so they may point past the payload (readers
// clamp them).
//
// The front-end reads value 3 (u32 5) as "an operation runs", value 6 (u32 8)
// as the percentage or result (low byte; 0x1000 = compare) and u32 12 as the
// engine to cancel.
#pragma once

#include "platform/shared_block.h"

#include <cstdint>
#include <string>

// The engine's one status block; not mapped until OpenEngineBlock.
extern platform::CSharedBlock g_engineBlock;

// Incremented before each record; starts at 0x12345678 and wraps to 0.
extern uint32_t g_engineStatusSequence;

constexpr uint32_t kEngineStatusKind = 5;
constexpr uint32_t kEngineStatusHeader = 5;
constexpr uint32_t kEngineStatusFirstSequence = 0x12345678;
constexpr uint32_t kEngineStatusCompareFlag = 0x1000;  // in value 6

// Status texts of the disk-list writer and the drive finish (code page 850).
constexpr const char kDiskListStatusText[] = "Festplattendaten werden eingelesen...";
constexpr const char kDriveFinishStatusText[] = "Abschliessende Arbeiten werden durchgef\x81hrt...";

// Environment variable naming the block instead of the desktop user's
// ("/name"): lets tests run an engine against a block of their own.
constexpr const char kStatusBlockVariable[] = "ZT_STATUS_BLOCK";

// Opens (or creates) the status block: `name`, or when empty the name in
// ZT_STATUS_BLOCK, or the desktop user's block; then posts a first, empty
// record at once, so the front-end never takes a record of an earlier run for
// this one's. 0 on success, else CSharedBlock::Failure() (the engine runs on
// without reports).
int OpenEngineBlock(const std::string& name = std::string());
// Unmaps the block (it stays for the front-end).
void CloseEngineBlock();

// The 512 record bytes of one report, laid out as above (no global state).
// values[0..7] are values 1 to 8.
void BuildEngineStatusRecord(const std::string& title, const std::string& text,
                             const uint32_t (&values)[8], uint32_t sequence,
                             uint32_t consoleWindow,
                             uint8_t (&record)[platform::kSharedPayloadBytes]);

// Builds the record with the next sequence number and the engine's process id
// and writes it with header 5. Always 1 (a report that cannot be written is
// lost silently).
int PostEngineStatus(const std::string& title, const std::string& text, uint32_t value1,
                     uint32_t value2, uint32_t value3, uint32_t value4, uint32_t value5,
                     uint32_t value6, uint32_t value7, uint32_t value8);

// g_engineBlock.Write: 1, or 0 when the block is not mapped.
int WriteEngineBlock(const uint32_t* payload, uint32_t header);

// ExitProgram's report: an empty title, `text`, value 6 = 100 when the exit
// code is above 7, else 0; everything else 0.
int PostExitStatus(const std::string& text, uint32_t exitCode);
