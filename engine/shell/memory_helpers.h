// Word-wise helpers on raw sector and block buffers, a marker search and a
// case-insensitive pattern scanner.
//
// Counts are 16-bit, as the disk, imaging and link code that calls these keeps
// them. Words are 32-bit values in the machine's byte order; buffers need no
// particular alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Zero-fills count bytes.
void ZeroMemoryBytes(void* pointer, uint16_t count);

// 0 when the first count words of a and b are equal, else the 1-based index of
// the first word that differs.
uint16_t CompareDwords(const void* a, const void* b, uint16_t count);

// 0 when all count words equal value, else the 1-based index of the first word
// that does not.
uint16_t CountEqualDwords(const void* pointer, uint32_t value, uint16_t count);

// True when all 128 words of a 512-byte sector equal its first word.
bool IsUniformSector(const void* sector);

// Stores value into count consecutive words.
void FillDwords(void* pointer, uint32_t value, uint16_t count);

// Moves count words from the start of buffer to buffer + *shift; the areas may
// overlap. When buffer + *shift is not a multiple of 4 the destination is
// moved up to the next multiple of 4 and *shift is set to the shift used, so
// that the moved data is always word-aligned. (Should the rounded shift not
// fit in 16 bits, the destination is rounded down instead, so the reported
// shift stays true.)
void ShiftBlockUp(void* buffer, uint16_t* shift, uint16_t count);

// The first occurrence of the NUL-terminated text in the first length bytes of
// buffer, or null. The positions 0 .. length - textlength - 1 are tried: a text
// that only stands at the very end (position length - textlength) is not
// found, and a text that is not shorter than the buffer is never found. An
// empty text finds nothing.
const unsigned char* FindMarker(const void* buffer, const char* text, uint16_t length);
unsigned char* FindMarker(void* buffer, const char* text, uint16_t length);

// Finds a CP850 text in a buffer without regard to case (Cp850ToUpper rules).
class CPatternScanner {
public:
    CPatternScanner(const void* buffer, std::string_view pattern);

    // The first position in the first length bytes of the buffer where the
    // pattern occurs, or null. As with FindMarker, the positions
    // 0 .. length - patternlength - 1 are tried, so a length not above the
    // pattern's length finds nothing; an empty pattern finds nothing. Every
    // hit increments the hit counter.
    const unsigned char* Find(uint16_t length);

    // Hits so far (an 8-bit counter; it wraps after 255).
    uint8_t HitCount() const { return m_hits; }

    // The pattern in upper case.
    const std::string& Pattern() const { return m_pattern; }

private:
    const unsigned char* m_buffer;
    std::string m_pattern;
    // Both case forms of the pattern's first two characters, to reject most
    // positions before comparing in full.
    unsigned char m_firstUpper = 0;
    unsigned char m_firstLower = 0;
    unsigned char m_secondUpper = 0;
    unsigned char m_secondLower = 0;
    uint8_t m_hits = 0;
};
