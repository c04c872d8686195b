/*
 * Cuts, trims, counts and shortens byte strings without any state between calls, so the functions
 * can be used in any order. GetField and LeadingFields find their piece by walking the separators
 * and finish it with the trimming and case mapping of TrimAndCase. ShortenPath splits a path and
 * lets ShortenMiddle reduce the parts that are too long. Some functions change their argument in
 * place and others return a new text, which decides whether a caller still has the input
 * afterwards.
 */
#include "engine/shell/text_helpers.h"

#include <algorithm>
#include <cstring>

#include "engine/shell/msg_format.h"
#include "platform/cp850.h"
#include "platform/win_error.h"

void TrimAndCase(std::string& text, int caseMode, unsigned char limit)
{
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
    // count as blanks. A line feed also stops the trim, so blanks behind it stay.
    auto removable = [limit](char c) { return (unsigned char)c <= limit && c != '\n'; };
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && removable(text[begin]))
        ++begin;
    while (end > begin && removable(text[end - 1]))
        --end;
    text = text.substr(begin, end - begin);
    if (caseMode > 0)
        Cp850UpperInPlace(text);
    else if (caseMode < 0)
        Cp850LowerInPlace(text);
}

std::string GetWindowsErrorText(uint32_t code)
{
    std::string text = WinErrorText(code);
    // A code without a text, such as 0x00012345, is shown as "00012345 (9029)", the second number
    // being its low 16 bits.
    if (text.empty())
        return FormatTextWith(64, "Unknown error code %08x (%d)", code, int(code & 0xFFFF)).text;
    size_t cr = text.find('\r');
    if (cr != std::string::npos)
        text.resize(cr);
    return text;
}

int HasWildcards(std::string_view text)
{
    // A hit at the start gives 0, so callers must compare with -1 and not test for zero.
    size_t pos = text.find_first_of("*?");
    return pos == std::string_view::npos ? -1 : int(pos);
}

std::string GetField(std::string_view text, int n, std::string_view separator, int caseMode)
{
    if (text.empty() || n < 0)
        return std::string();
    // An empty separator would be found at every start position without moving on, so it is
    // handled before the loop.
    if (separator.empty())
        return n == 0 ? TrimmedAndCased(std::string(text), caseMode) : std::string();
    const bool blankRun = separator == kBlankRunSeparator;
    size_t start = 0;
    for (int i = 0; i < n; ++i) {
        size_t pos = text.find(separator, start);
        if (pos == std::string_view::npos)
            return std::string();
        start = pos + separator.size();
        // The search has consumed two blanks; the rest of the run is skipped here. With three
        // blanks between "a" and "b", start moves from 3 to 4 and field 1 is "b". Single blanks
        // stay inside a field.
        if (blankRun)
            while (start < text.size() && text[start] == ' ')
                ++start;
    }
    // start is at most text.size(), so a field behind a final separator comes out empty and substr
    // cannot throw.
    size_t end = text.find(separator, start);
    std::string field(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    TrimAndCase(field, caseMode, 0x20);
    return field;
}

std::string LeadingFields(std::string_view text, int n, std::string_view separator, int caseMode)
{
    if (text.empty() || n < 0)
        return std::string();
    size_t start = 0;
    for (int i = 0; i <= n; ++i) {
        size_t pos = separator.empty() ? std::string_view::npos : text.find(separator, start);
        // For "a;b;c", n = 2 runs out of separators exactly at the last field and gives the whole
        // text; n = 3 runs out one pass early and gives nothing. n = 1 leaves through the next
        // test with "a;b".
        if (pos == std::string_view::npos)
            return i == n ? TrimmedAndCased(std::string(text), caseMode) : std::string();
        if (i == n)
            return TrimmedAndCased(std::string(text.substr(0, pos)), caseMode);
        start = pos + separator.size();
    }
    return std::string();
}

int CountFields(std::string_view text, std::string_view separator, bool collapse)
{
    if (text.empty())
        return 0;
    if (separator.empty())
        return 1;
    int separators = 0;
    int fields = 0;
    size_t start = 0;
    for (size_t pos = text.find(separator); pos != std::string_view::npos; pos = text.find(separator, start)) {
        // The 300th separator ends the count with 0, the same answer as for an empty text.
        if (++separators >= 300)
            return 0;
        // With collapse, a separator that begins where the one before ended
        // belongs to the same run.
        if (!(collapse && separators > 1 && pos == start))
            ++fields;
        // "a;;b" gives 3, or 2 with collapse. A leading separator still counts an empty field with
        // collapse, because start is 0 before the first match.
        start = pos + separator.size();
    }
    if (start < text.size())
        ++fields;
    return fields;
}

size_t CountChar(std::string_view text, char c)
{
    return size_t(std::count(text.begin(), text.end(), c));
}

bool SplitAtLast(std::string& text, std::string& tail, char sep)
{
    // The copy lets text be overwritten while the pieces are still being taken from it.
    const std::string whole = text;
    size_t pos = whole.rfind(sep);
    if (pos == std::string::npos) {
        tail = whole;
        text = std::string{'.', sep};
        return false;
    }
    tail = whole.substr(pos + 1);
    text = pos == 0 ? std::string() : whole.substr(0, pos + 1);
    return true;
}

bool CutAtLastChar(std::string* out, char* buffer, size_t& length, char c)
{
    // length serves as the mark for "not found"; a null buffer keeps it and takes the same exit.
    size_t pos = length;
    if (buffer != nullptr)
        for (size_t i = length; i-- > 0;)
            if (buffer[i] == c) {
                pos = i;
                break;
            }
    if (pos == length) {
        if (out != nullptr)
            out->clear();
        return false;
    }
    buffer[pos] = '\0';
    if (out != nullptr)
        out->assign(buffer, pos);
    // "ab,cd" with length 5 is cut at 2: out gets "ab", the buffer becomes "cd" and length becomes
    // 3. The part must be copied to out before this move, which overwrites it; memmove is needed
    // because the ranges may overlap.
    const size_t rest = length - pos - 1;
    std::memmove(buffer, buffer + pos + 1, rest);
    buffer[rest] = '\0';  // rest < length: still inside the buffer
    length -= pos;
    return true;
}

int RemoveLastFolder(std::string& path, char sep)
{
    const bool hadSeparator = !path.empty() && path.back() == sep;
    // One final separator is set aside so that rfind meets the one before the last element. For
    // "/" nothing is left, so the path becomes empty and the result is 1.
    std::string rest = hadSeparator ? path.substr(0, path.size() - 1) : path;
    size_t pos = rest.rfind(sep);
    if (pos == std::string::npos) {
        path = rest;
        return 1;
    }
    if (pos == 0) {
        // The element before is the root of an absolute path: it stays.
        path = std::string(1, sep);
        return 0;
    }
    path = rest.substr(0, pos);
    if (hadSeparator)
        path += sep;
    return 0;
}

void StripEnclosing(std::string& text, char open, char close)
{
    if (text.size() < 2)
        return;
    // The two ends are tested independently, so "(a" loses its bracket although no closing one
    // follows.
    if (text.front() == open)
        text.erase(0, 1);
    if (!text.empty() && text.back() == close)
        text.pop_back();
}

std::string StripEnclosingCopy(std::string text, char open, char close)
{
    StripEnclosing(text, open, close);
    return text;
}

std::string ShortenMiddle(std::string_view text, int n)
{
    // A text of exactly n characters is shortened too: "abcdefghij" with n = 10 gives
    // "ab...fghij".
    if (n > 0 && text.size() < size_t(n))
        return std::string(text);
    if (text.size() < 7) {
        size_t head = n > 3 ? size_t(n - 3) : 0;
        return std::string(text.substr(0, head)) + "...";
    }
    const int half = n > 0 ? n / 2 : 0;
    size_t head = half > 3 ? size_t(half - 3) : 0;
    size_t tail = size_t(half);  // half <= n / 2 <= text.size()
    return std::string(text.substr(0, head)) + "..." + std::string(text.substr(text.size() - tail));
}

std::string ShortenPath(std::string_view path, int n, char sep)
{
    // A negative n would become a huge size_t below, and every path would count as short enough.
    if (n < 0)
        n = 0;
    if (path.size() < size_t(n))
        return std::string(path);
    size_t pos = path.rfind(sep);
    std::string folder = pos == std::string_view::npos ? std::string(".") : std::string(path.substr(0, pos));
    std::string name(pos == std::string_view::npos ? path : path.substr(pos + 1));
    const long half = n / 2;
    if (long(name.size()) > half)
        name = ShortenMiddle(name, int(half));
    // For "/home/user/docs/report.txt" and n = 20 the name keeps its 10 characters and allowed is
    // 10. The folder is then shortened to 9, one less for the separator, giving
    // "/...docs/report.txt".
    const long allowed = std::max(half, long(n) - long(name.size()));
    if (long(folder.size()) + 1 > allowed)
        folder = ShortenMiddle(folder, int(std::max(allowed - 1, 0L)));
    return folder + sep + name;
}

std::string FormatThousands(uint64_t value)
{
    // At most 20 digits, so a result always exists.
    const std::string digits = std::to_string(value);
    // r is the size of the first, incomplete group: 7 digits give r = 1 and dots before digits 1
    // and 4. When r is 0, the test for i != 0 prevents a leading dot.
    const size_t r = digits.size() % 3;
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && i % 3 == r)
            out += '.';
        out += digits[i];
    }
    return out;
}

std::string AsciiUpper(std::string text)
{
    // Only a to z change; code page letters from 0x80 up stay as they are, unlike in TrimAndCase.
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return text;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        const char a = text[i] >= 'a' && text[i] <= 'z' ? char(text[i] - 'a' + 'A') : text[i];
        const char b = prefix[i] >= 'a' && prefix[i] <= 'z' ? char(prefix[i] - 'a' + 'A') : prefix[i];
        if (a != b)
            return false;
    }
    return true;
}

bool EndsWithNoCase(const std::string& text, const std::string& suffix)
{
    // The length test must come first, since the subtraction would wrap for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && StartsWithNoCase(text.substr(text.size() - suffix.size()), suffix);
}
