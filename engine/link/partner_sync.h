// Bringing the two engines on the cable into step. One side sends a fixed
// test pattern behind a preamble; the other reads until it recognises the
// pattern, takes exactly the rest of it, and both leave with the same line
// state (ECR mode, control bits 1 and 2).
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/link/link_state.h"

// The preamble: 40 bytes of 0x96, outside both pattern ranges.
constexpr uint8_t kSyncPreambleByte = 0x96;
constexpr size_t kSyncPreambleLength = 40;
// The pattern: 34 bytes counting down from its base.
constexpr size_t kSyncPatternLength = 34;
constexpr uint8_t kSyncPatternBaseLink = 0x64;    // patternSelect non-zero: 0x64 .. 0x43
constexpr uint8_t kSyncPatternBaseSwitch = 0x8C;  // patternSelect 0: 0x8C .. 0x6B
// The receive buffer of one attempt.
constexpr size_t kSyncBufferSize = 293;
// Hits of the pattern the receiver waits for before it takes the rest.
constexpr unsigned kSyncHitsNeeded = 10;
// The whole synchronisation must be done within this time.
constexpr uint32_t kSyncCountdownMs = 120000;

// The pattern of a patternSelect.
std::vector<uint8_t> SyncPattern(uint8_t patternSelect);

// What the last receiving synchronisation did: the length of every receive
// call in order, the pattern hits and the bytes counted at the tenth hit
// (the pattern place of the hit + 1 + the bytes received behind it).
struct SyncReceiveTrace
{
    std::vector<uint16_t> receiveLengths;
    unsigned hits = 0;
    unsigned count = 0;
};
const SyncReceiveTrace& LastSyncReceiveTrace();

// patternSelect non-zero: base 0x64, else 0x8C. role non-zero sends, 0
// receives. Only the low byte of hold is looked at: non-zero holds the lines
// 19 ms between the two final line changes. True when the partners are in
// step, and at once (no port access) when the link is aborted (0x10) or an
// earlier synchronisation failed (0x40). False when the countdown ran out,
// the abort key came, or (patternSelect 0) a receive timed out, which also
// marks the link 0x40.
bool SynchroniseLinkPartner(CLptLinkState& link, uint8_t patternSelect, uint8_t role, uint32_t hold);

// Makes SynchroniseLinkPartner the synchronisation of a forced
// SetLinkDirection. Called once at start-up.
void InstallPartnerSync();
