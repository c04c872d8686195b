// Text helpers shared by the engine's readers and lists.
#pragma once

#include <string>

// Removes the characters whose code is at most `limit` from both ends of the
// text, never a line feed (and never a byte from 0x80 up); then upper-cases it
// when caseMode is positive, lower-cases it when negative (code page 850).
void TrimAndCase(std::string& text, int caseMode, unsigned char limit = 0x20);

// TrimAndCase on a copy.
inline std::string TrimmedAndCased(std::string text, int caseMode, unsigned char limit = 0x20)
{
    TrimAndCase(text, caseMode, limit);
    return text;
}
