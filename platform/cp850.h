// Code page 850 <-> UTF-8.
//
// Engine text is 8-bit code page 850 held in std::string; the in-band bytes of
// that text (message tokens, colour escapes, list marks) are ordinary CP850
// bytes. Text is converted to UTF-8 only where it leaves for a person (the
// terminal, log files, the GUI) and back where a person's text comes in.
#pragma once

#include <string>
#include <string_view>

// The Unicode code point of a CP850 byte. Every one of the 256 bytes has one;
// 0x00..0x7F are ASCII (control codes included).
char32_t Cp850ToUnicode(unsigned char byte);

// The CP850 byte of a code point, or -1 when the code point has no CP850 form.
int UnicodeToCp850(char32_t codePoint);

// CP850 text as UTF-8. Every byte maps to one character, so the conversion
// cannot fail and Utf8ToCp850(Cp850ToUtf8(t)) == t for every t.
std::string Cp850ToUtf8(std::string_view text);

// UTF-8 text as CP850. A well-formed character with no CP850 form becomes one
// '?'; every byte that does not belong to a well-formed UTF-8 sequence
// (overlong forms, surrogates, code points above U+10FFFF, stray continuation
// bytes, cut sequences) becomes one '?' of its own.
std::string Utf8ToCp850(std::string_view text);

// Case mapping of one CP850 byte: ASCII letters and the accented letters whose
// upper- and lower-case forms are both in CP850 (0x84 <-> 0x8E, 0x81 <-> 0x9A,
// 0x94 <-> 0x99, 0x82 <-> 0x90, ...). Every other byte is returned unchanged;
// the two functions are inverse on every pair.
unsigned char Cp850ToUpper(unsigned char byte);
unsigned char Cp850ToLower(unsigned char byte);

// The same mappings over a whole text, in place.
void Cp850UpperInPlace(std::string& text);
void Cp850LowerInPlace(std::string& text);
