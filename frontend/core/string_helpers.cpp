// The front-end's small text functions.
#include "frontend/core/string_helpers.h"

#include <cstdio>
#include <vector>

namespace
{

// A byte of 0x80 and above is negative where char is signed and above 'z' where it is unsigned, so
// it fails the range test either way and comes back unchanged.
inline char AsciiUpperChar(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline char AsciiLowerChar(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

void ApplyCase(std::string& text, int caseMode)
{
    if (caseMode > 0)
        AsciiUpperInPlace(text);
    else if (caseMode < 0)
        AsciiLowerInPlace(text);
}

}  // namespace

void AsciiUpperInPlace(std::string& text)
{
    for (char& c : text)
        c = AsciiUpperChar(c);
}

void AsciiLowerInPlace(std::string& text)
{
    for (char& c : text)
        c = AsciiLowerChar(c);
}

std::string AsciiUpper(std::string text)
{
    AsciiUpperInPlace(text);
    return text;
}

std::string AsciiLower(std::string text)
{
    AsciiLowerInPlace(text);
    return text;
}

std::string GetToken(const std::string& text, uint16_t field, const std::string& delimiter,
                     int caseMode)
{
    if (text.empty())
        return std::string();
    // Only a delimiter of exactly two blanks turns this on; a single blank is an ordinary
    // delimiter, and two of those in a row enclose an empty field.
    const bool blankMode = delimiter == kBlankDelimiter;
    size_t from = 0;
    std::string result;
    // Each pass finds the end of field i. For "a;b;c" split at ";", field 1 ends at the second ";"
    // and gives "b", field 2 finds no further ";" and takes the rest "c", and field 3 leaves the
    // loop at i = 2 with an empty result.
    for (unsigned i = 0; i <= field; ++i) {
        const size_t hit = delimiter.empty() ? std::string::npos : text.find(delimiter, from);
        if (hit == std::string::npos) {
            if (i == field)
                result = text.substr(from);
            break;
        }
        if (i == field) {
            result = text.substr(from, hit - from);
            break;
        }
        // This reaches at most text.size(), where find() reports no hit and substr() is still
        // valid, so a delimiter at the very end yields an empty last field.
        from = hit + delimiter.size();
        // With "a", five blanks and "b", the hit at 1 sets from to 3 and the skip moves it to 6,
        // so "b" is field 1. Without the skip the blanks at 3 and 4 would count as another
        // delimiter and field 1 would be empty.
        if (blankMode) {
            while (from < text.size() && text[from] == ' ')
                ++from;
        }
    }
    TrimChars(result, caseMode, 0x20);
    return result;
}

uint16_t CountOccurrences(const std::string& text, const std::string& part, bool collapse)
{
    if (text.empty() || part.empty())
        return 0;
    unsigned hits = 0;
    size_t from = 0;
    size_t lastEnd = 0;
    while (true) {
        const size_t hit = text.find(part, from);
        if (hit == std::string::npos)
            break;
        // A hit that follows the previous one directly counts once when
        // collapsing.
        if (!(collapse && hits > 0 && hit == lastEnd))
            ++hits;
        lastEnd = hit + part.size();
        from = lastEnd;
        // At most 299 hits pass this test, so the result with the final field added is at most 300
        // and fits uint16_t.
        if (hits >= kMaxOccurrences)
            return 0;
    }
    if (hits == 0)
        return text.empty() ? 0 : 1;
    if (lastEnd < text.size())
        ++hits;
    return static_cast<uint16_t>(hits);
}

void TrimChars(std::string& text, int caseMode, unsigned char limit)
{
    size_t begin = 0;
    size_t end = text.size();
    // The cast matters: as a signed char, a byte of 0x80 and above would be negative, compare
    // below the limit and be trimmed.
    auto trimmable = [limit](char c) {
        const unsigned char byte = static_cast<unsigned char>(c);
        return byte <= limit && byte != '\n';
    };
    while (begin < end && trimmable(text[begin]))
        ++begin;
    while (end > begin && trimmable(text[end - 1]))
        --end;
    text = text.substr(begin, end - begin);
    ApplyCase(text, caseMode);
}

size_t ReplaceAll(std::string& text, const std::string& part, const std::string& replacement,
                  bool once)
{
    if (part.empty() || text.size() < part.size())
        return 0;
    std::string result;
    size_t from = 0;
    size_t count = 0;
    while (true) {
        // The search runs over the untouched source while the result is built apart, so a
        // replacement that contains the part is not found again and the loop ends. "aa" replaced
        // by "b" in "aaa" gives "ba".
        const size_t hit = text.find(part, from);
        if (hit == std::string::npos)
            break;
        if (once && hit != 0)
            break;
        result.append(text, from, hit - from);
        result += replacement;
        from = hit + part.size();
        ++count;
        if (once)
            break;
    }
    // text is still as it was here, also when `once` found its first hit behind position 0.
    if (count == 0)
        return 0;
    result.append(text, from, std::string::npos);
    text.swap(result);
    return count;
}

size_t ReplaceChars(std::string& text, const char* set, char with)
{
    if (set == nullptr || *set == '\0')
        return 0;
    // The std::string holds no terminating NUL, so a NUL byte inside text never matches the set.
    const std::string chars(set);
    size_t count = 0;
    for (char& c : text) {
        if (chars.find(c) != std::string::npos) {
            c = with;
            ++count;
        }
    }
    return count;
}

void MakeDotPath(std::string& path, std::string* name, char separator)
{
    const size_t last = path.rfind(separator);
    if (last == std::string::npos) {
        if (name != nullptr)
            *name = path;
        path = std::string(".") + separator;
        return;
    }
    // The name has to be copied before the path is cut. "/a/b.000" has its last separator at 2 and
    // gives "b.000" and "/a/"; a path that ends in the separator gives an empty name.
    if (name != nullptr)
        *name = path.substr(last + 1);
    path.resize(last + 1);
}

void EnsureTrailingChar(std::string& text, char c)
{
    if (text.empty() || text.back() != c)
        text.push_back(c);
}

long FindString(const std::string& upperText, const std::string& part)
{
    // Only the part is upper-cased here, so a lower-case ASCII letter left in upperText can't
    // match. An empty part is found at 0.
    const size_t hit = upperText.find(AsciiUpper(part));
    return hit == std::string::npos ? -1L : static_cast<long>(hit);
}

int FormatStringV(std::string& out, const char* format, va_list arguments)
{
    // The output is cleared before anything is formatted, so no argument may point into `out`.
    out.clear();
    if (format == nullptr)
        return -1;
    va_list sizing;
    // vsnprintf uses up the list it is given. The sizing pass works on a copy so that the second
    // pass can still read the arguments from the start.
    va_copy(sizing, arguments);
    const int needed = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    if (needed < 0)
        return -1;
    // One byte more than the length, for the NUL that vsnprintf writes; the assign below leaves it
    // out.
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    const int written = std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
    if (written < 0)
        return -1;
    out.assign(buffer.data(), static_cast<size_t>(needed));
    return needed;
}

int FormatStringV(std::string& out, size_t length, const char* format, va_list arguments)
{
    std::string full;
    const int needed = FormatStringV(full, format, arguments);
    out.clear();
    if (needed < 0)
        return -1;
    // Tested before length - 1 is formed, which would wrap around for 0. A length of 5 cuts
    // "abcdef" to "abcd" and returns 4.
    if (length == 0)
        return 0;
    if (full.size() > length - 1)
        full.resize(length - 1);
    out.swap(full);
    return static_cast<int>(out.size());
}

int FormatString(std::string& out, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int result = FormatStringV(out, format, arguments);
    va_end(arguments);
    return result;
}
