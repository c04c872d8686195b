// Message tokens: three bytes 0xF9, hi, lo inside engine text that stand for
// catalogue message (hi - 0x80) * 120 + (lo - 0x80). Literals in the code
// carry them; the engine's message strings replace them by the catalogue text
// in the run's language.
#pragma once

#include <cstdint>
#include <string>

constexpr unsigned char kMsgTokenByte = 0xF9;
constexpr unsigned kMsgTokenBase = 0x80;
constexpr unsigned kMsgTokenPerRow = 120;
// The largest number a token can name (hi = 0xFF, lo = 0x80 + 119).
constexpr unsigned kMaxMsgTokenNumber = (0xFF - kMsgTokenBase) * kMsgTokenPerRow + kMsgTokenPerRow - 1;

// The token of message `number` (0 to kMaxMsgTokenNumber).
inline std::string MsgToken(unsigned number)
{
    return std::string{char(kMsgTokenByte), char(kMsgTokenBase + number / kMsgTokenPerRow),
                       char(kMsgTokenBase + number % kMsgTokenPerRow)};
}

// The message number of the token at text[0..2], or -1 when no token stands there.
inline int MsgTokenNumber(const unsigned char* text, size_t available)
{
    if (available < 3 || text[0] != kMsgTokenByte || text[1] < kMsgTokenBase || text[2] < kMsgTokenBase ||
        text[2] >= kMsgTokenBase + kMsgTokenPerRow)
        return -1;
    return int((text[1] - kMsgTokenBase) * kMsgTokenPerRow + (text[2] - kMsgTokenBase));
}
