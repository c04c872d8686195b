// The front-end's small text functions: fields, counting, trimming,
// replacing, path splitting and printf-style formatting into std::string.
//
// Texts are byte strings: front-end texts are UTF-8, texts from the engine's
// files are code page 850. Every function here compares bytes as unsigned
// values and changes the case of the ASCII letters 'a'..'z' / 'A'..'Z' only, so
// bytes of 0x80 and above (UTF-8 sequences, CP850 umlauts) are never trimmed,
// changed or split.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

// Case modes of GetToken and TrimChars: > 0 upper-cases, < 0 lower-cases,
// 0 leaves the case.
constexpr int kCaseKeep = 0;
constexpr int kCaseUpper = 1;
constexpr int kCaseLower = -1;

// The delimiter that switches GetToken to blank mode: fields are separated by
// runs of blanks.
constexpr const char kBlankDelimiter[] = "  ";

// CountOccurrences gives up (returns 0) once this many hits are reached.
constexpr unsigned kMaxOccurrences = 300;

// ASCII-only case change of a copy / in place.
std::string AsciiUpper(std::string text);
std::string AsciiLower(std::string text);
void AsciiUpperInPlace(std::string& text);
void AsciiLowerInPlace(std::string& text);

// Field `field` (counting from 0) of `text` split at `delimiter`, trimmed with
// TrimChars (limit 0x20, `caseMode`). "" when the text is empty or has fewer
// fields. The last field asked for is the whole rest of the text, so field 1
// of a text split at a key is everything after the key's first occurrence.
// With the delimiter kBlankDelimiter ("  "), blanks after each delimiter are
// skipped as well. An empty delimiter gives the whole text as field 0.
std::string GetToken(const std::string& text, uint16_t field, const std::string& delimiter,
                     int caseMode = kCaseKeep);

// Number of fields of `text` at `part`: the hits plus 1 when text remains
// after the last hit. With `collapse`, hits that follow each other directly
// count once. 0 for an empty text or part, and 0 once kMaxOccurrences hits
// are reached.
uint16_t CountOccurrences(const std::string& text, const std::string& part, bool collapse = false);

// Removes leading and trailing bytes whose unsigned value is at most `limit`,
// stopping at a line feed on either side (the LF stays); a text made only of
// such bytes becomes empty. Then applies the case mode (ASCII only).
void TrimChars(std::string& text, int caseMode = kCaseKeep, unsigned char limit = 0x20);

// Replaces the occurrences of `part` by `replacement`, scanning left to right
// behind each replacement; returns the number of replacements. With `once`,
// only an occurrence at position 0 is replaced (at most one). Nothing happens
// for an empty part or a text shorter than the part. Positions are size_t:
// texts of any length work.
size_t ReplaceAll(std::string& text, const std::string& part, const std::string& replacement,
                  bool once = false);

// Replaces every byte of `text` that occurs in `set` (up to its first NUL) by
// `with`; returns the count. A null set changes nothing.
size_t ReplaceChars(std::string& text, const char* set, char with);

// Splits `path` at its last `separator`: `name` (when given) receives the part
// after it, `path` keeps the part up to and including it. When the only
// separator is at position 0 the folder is the root ("/x.000" gives "/" and
// "x.000"). Without a separator the name is the whole path and the path
// becomes "." + separator ("./").
void MakeDotPath(std::string& path, std::string* name, char separator = '/');

// Appends `c` unless the text already ends with it (an empty text gets it).
void EnsureTrailingChar(std::string& text, char c);

// Position of the ASCII-upper-cased `part` in `upperText` (a text the caller
// upper-cased before, for a case-insensitive search); -1 when absent.
long FindString(const std::string& upperText, const std::string& part);

// printf-style formatting into `out`, sized first so that a result of any
// length is complete. Returns the length, or -1 for a format error (`out`
// is then empty). The format must be a program literal, never outside text.
int FormatString(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
int FormatStringV(std::string& out, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));

// The same with a bound: at most `length` - 1 bytes are kept (a longer result
// is cut there; `length` 0 gives an empty text). Returns the kept length, or
// -1 for a format error.
int FormatStringV(std::string& out, size_t length, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));
