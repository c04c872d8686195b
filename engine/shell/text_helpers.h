// Text helpers shared by the engine's readers and lists: error texts, fields
// of separated lists, trimming, enclosing characters, path pieces, shortening
// of long texts and thousands separators.
//
// Every helper that produces a text returns it as a value of its own: there
// is no shared result buffer, so a result stays valid whatever is called
// next, and the helpers may be nested in one expression. Texts are engine
// text (code page 850); positions and lengths count bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// The English text of a Windows error code, cut at its first carriage return;
// for a code without a text "Unknown error code %08x (%d)" with the code and
// its low 16 bits (an errno the layer does not map shows as its value there).
std::string GetWindowsErrorText(uint32_t code);

// Position of the first '*' or '?' in the text, or -1.
int HasWildcards(std::string_view text);

// The separator that stands for any run of two or more blanks in GetField.
constexpr std::string_view kBlankRunSeparator = "  ";

// Field n (0-based; a negative n gives the empty text) of a text split at
// `separator`, trimmed of characters up to the blank and case-mapped as by
// TrimAndCase(caseMode); empty when the text is empty or has fewer fields.
// The separator kBlankRunSeparator (two blanks) matches any run of two or
// more blanks. An empty separator leaves the text as its only field.
std::string GetField(std::string_view text, int n, std::string_view separator, int caseMode = 0);

// Fields 0 to n of a text split at `separator`, with the separators between
// them: the text before the separator that ends field n; the whole text when
// it has exactly n separators; empty when it has fewer or is empty. Trimmed
// and case-mapped like GetField; no blank-run rule.
std::string LeadingFields(std::string_view text, int n, std::string_view separator, int caseMode = 0);

// The number of fields: the separators plus one when text follows the last
// separator; 0 for an empty text. With `collapse`, separators that follow
// each other directly count once. A text with 300 or more separators gives 0.
int CountFields(std::string_view text, std::string_view separator, bool collapse = false);

// How often `c` occurs in the text.
size_t CountChar(std::string_view text, char c);

// Splits at the last `sep`: `tail` becomes what follows it and `text`
// everything up to and including it, or the empty text when it is the
// text's first byte. Without `sep` in the text, `tail` becomes the whole text
// and `text` the current folder ("./", or ".\\" for sep '\\'). Returns
// whether the character was found.
bool SplitAtLast(std::string& text, std::string& tail, char sep = '/');

// Works in a character buffer that holds `length` bytes: cuts at the last
// `c` among them (a NUL is written there), gives the part before it in *out
// (when out is given) and moves the part behind it to the buffer's start,
// followed by a NUL. `length` becomes its former value minus the cut
// position, so it counts the moved part and its NUL. Without `c` the buffer
// and length stay as they are, *out is emptied and false is returned.
bool CutAtLastChar(std::string* out, char* buffer, size_t& length, char c);

// Drops the last element of a path and keeps a final separator only when the
// path had one ("/a/b/" gives "/a/", "/a/b" gives "/a"; the root stays:
// "/a" gives "/"). Returns 0; a path of fewer than two elements gives 1 and
// is left without its final separator.
int RemoveLastFolder(std::string& path, char sep = '/');

// On a text of two or more characters: removes the first character when it
// is `open` and the last when it is `close`, each on its own.
void StripEnclosing(std::string& text, char open, char close);

// StripEnclosing on a copy.
std::string StripEnclosingCopy(std::string text, char open, char close);

// A text shorter than n as it is. Otherwise, when the text is shorter than 7
// characters, its first n - 3 characters and "..."; else its first n/2 - 3
// characters, "..." and its last n/2 characters (n/2 rounded down). Lengths
// that would be negative (n < 3, n < 6) count as 0, so the result is never
// shorter than "...".
std::string ShortenMiddle(std::string_view text, int n);

// A path shorter than n as it is. Otherwise it is split at its last `sep`
// into folder and file name (a path without one gets the folder "."); a file
// name longer than n/2 is shortened by ShortenMiddle to n/2; the folder with
// its separator may take the larger of n/2 and n minus the file name's
// length, and when it is longer it is shortened by ShortenMiddle to that
// length minus 1. The result is the folder, `sep` and the file name.
std::string ShortenPath(std::string_view path, int n, char sep = '/');

// The value in decimal with a '.' between each group of three digits
// (1234567 gives "1.234.567", 999 gives "999").
std::string FormatThousands(uint64_t value);

// ASCII case only (option names, file extensions): the text upper-cased, and
// whether it begins or ends with another without regard to case.
std::string AsciiUpper(std::string text);
bool StartsWithNoCase(const std::string& text, const std::string& prefix);
bool EndsWithNoCase(const std::string& text, const std::string& suffix);
