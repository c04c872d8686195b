// TrimAndCase: both ends lose the bytes up to the limit, never a line feed
// and never a byte from 0x80 up; then the case mode applies.
#include "engine/shell/text_helpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/win_error.h"

TEST(TextHelpers, TrimAndCaseTable)
{
    struct Case
    {
        std::string in;
        int caseMode;
        unsigned char limit;
        std::string out;
    } cases[] = {
        {"  Copy = 0x2 \r\r", 0, 0x20, "Copy = 0x2"},
        {"\t value\n", 0, 0x20, "value\n"},            // a trailing line feed stays
        {"\n x \n", 0, 0x20, "\n x \n"},
        {" \x81\x84 ", 1, 0x20, "\x9A\x8E"},            // CP850 u-/a-umlaut upper-cased
        {"ABC\x8E", -1, 0x20, "abc\x84"},
        {"\xFF abc \xFF", 0, 0x20, "\xFF abc \xFF"},   // bytes from 0x80 up are never removed
        {" \x01\x02 ", 0, 0x20, ""},
        {"--x--", 0, '-', "x"},
        {"", 1, 0x20, ""},
    };
    for (const Case& c : cases) {
        std::string t = c.in;
        TrimAndCase(t, c.caseMode, c.limit);
        EXPECT_EQ(t, c.out) << '"' << c.in << '"';
        EXPECT_EQ(TrimmedAndCased(c.in, c.caseMode, c.limit), c.out);
    }
}

// The helpers below return values of their own; expected values are the
// documented cases or worked out by hand from the rules in text_helpers.h.
namespace {

// A field of a separated text and what the helper gives for it.
struct FieldCase
{
    std::string text;
    int n;
    std::string separator;
    int caseMode;
    std::string out;
};

TEST(TextHelpers, GetFieldTable)
{
    const FieldCase cases[] = {
        {"a|b|c", 1, "|", 0, "b"},
        {"a|b|c", 0, "|", 0, "a"},
        {"a|b|c", 2, "|", 0, "c"},
        {"a|b|c", 3, "|", 0, ""},        // fewer fields
        {"a|b|c", -1, "|", 0, ""},
        {"", 0, "|", 0, ""},
        {"a||b", 1, "|", 0, ""},         // an empty field in the middle
        {"a||b", 2, "|", 0, "b"},
        {" x | y ", 1, "|", 1, "Y"},     // trimmed, then upper-cased
        {" X | Y ", 0, "|", -1, "x"},
        {"a::b::c", 2, "::", 0, "c"},    // a separator of two characters
        {"a     b", 0, "  ", 0, "a"},    // two blanks: any run of two or more
        {"a     b", 1, "  ", 0, "b"},
        {"a     b", 2, "  ", 0, ""},
        {"a b  c", 0, "  ", 0, "a b"},   // one blank separates nothing
        {"a b  c", 1, "  ", 0, "c"},
        {"a   b  c", 2, "  ", 0, "c"},
        {"  a  b", 1, "  ", 0, "a"},     // a leading run makes an empty field 0
        {"abc", 0, "", 0, "abc"},
    };
    for (const FieldCase& c : cases)
        EXPECT_EQ(GetField(c.text, c.n, c.separator, c.caseMode), c.out)
            << '"' << c.text << "\" n=" << c.n << " sep=\"" << c.separator << '"';
}

TEST(TextHelpers, LeadingFieldsTable)
{
    const FieldCase cases[] = {
        {"C:\\A\\B\\f.txt", 1, "\\", 0, "C:\\A"},
        {"C:\\A\\B\\f.txt", 0, "\\", 0, "C:"},
        {"C:\\A\\B\\f.txt", 2, "\\", 0, "C:\\A\\B"},
        {"C:\\A\\B\\f.txt", 3, "\\", 0, "C:\\A\\B\\f.txt"},  // exactly n separators: all of it
        {"C:\\A\\B\\f.txt", 4, "\\", 0, ""},                // fewer
        {"/home/u/f.txt", 2, "/", 0, "/home/u"},
        {"/home/u/f.txt", 0, "/", 0, ""},
        {"", 0, "/", 0, ""},
        {" a|b |c", 1, "|", 1, "A|B"},
        {"a  b  c", 1, "  ", 0, "a  b"},  // no blank-run rule here
        {"a   b  c", 1, "  ", 0, "a   b"},
    };
    for (const FieldCase& c : cases)
        EXPECT_EQ(LeadingFields(c.text, c.n, c.separator, c.caseMode), c.out)
            << '"' << c.text << "\" n=" << c.n;
}

TEST(TextHelpers, CountFieldsTable)
{
    struct Case
    {
        std::string text;
        std::string separator;
        bool collapse;
        int out;
    } cases[] = {
        {"a|b|", "|", false, 2},  // nothing follows the last separator
        {"", "|", false, 0},
        {"a|b", "|", false, 2},
        {"a", "|", false, 1},
        {"|", "|", false, 1},
        {"a||b", "|", false, 3},
        {"a||b", "|", true, 2},
        {"||a", "|", false, 3},
        {"||a", "|", true, 2},
        {"a::b::", "::", false, 2},
        {"a:::b", "::", false, 2},  // "::" once, then ":b"
        {std::string(299, '|') + "x", "|", false, 300},
        {std::string(300, '|') + "x", "|", false, 0},  // 300 separators
        {std::string(300, '|'), "|", true, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CountFields(c.text, c.separator, c.collapse), c.out)
            << '"' << c.text.substr(0, 20) << "\" collapse=" << c.collapse;
}

TEST(TextHelpers, CountCharAndHasWildcards)
{
    EXPECT_EQ(CountChar("a/b/c", '/'), 2u);
    EXPECT_EQ(CountChar("", '/'), 0u);
    EXPECT_EQ(CountChar(std::string(70000, 'x') + "y", 'x'), 70000u);  // no 16-bit wrap
    EXPECT_EQ(CountChar(std::string("a\0b\0", 4), '\0'), 2u);

    EXPECT_EQ(HasWildcards("abc"), -1);
    EXPECT_EQ(HasWildcards(""), -1);
    EXPECT_EQ(HasWildcards("a*b"), 1);
    EXPECT_EQ(HasWildcards("ab?*"), 2);
    EXPECT_EQ(HasWildcards("*"), 0);
}

TEST(TextHelpers, SplitAtLastTable)
{
    struct Case
    {
        std::string text;
        char sep;
        bool found;
        std::string head;
        std::string tail;
    } cases[] = {
        {"/home/u/f.txt", '/', true, "/home/u/", "f.txt"},
        {"dir/", '/', true, "dir/", ""},
        {"f.txt", '/', false, "./", "f.txt"},
        {"/f.txt", '/', true, "", "f.txt"},  // at position 0 the head becomes empty
        {"", '/', false, "./", ""},
        {"C:\\A\\f", '\\', true, "C:\\A\\", "f"},
        {"f", '\\', false, ".\\", "f"},
    };
    for (const Case& c : cases) {
        std::string head = c.text;
        std::string tail = "stale";
        EXPECT_EQ(SplitAtLast(head, tail, c.sep), c.found) << c.text;
        EXPECT_EQ(head, c.head) << c.text;
        EXPECT_EQ(tail, c.tail) << c.text;
    }
}

TEST(TextHelpers, CutAtLastCharTable)
{
    struct Case
    {
        std::string buffer;
        bool found;
        std::string out;
        std::string moved;  // the buffer's start afterwards, up to its NUL
        size_t length;
    } cases[] = {
        {"abc\ndef", true, "abc", "def", 4},      // 7 - 3
        {"a\nb\nc", true, "a\nb", "c", 2},        // the last of two
        {"abc\n", true, "abc", "", 1},
        {"\nabc", true, "", "abc", 4},
        {"abcdef", false, "", "abcdef", 6},      // nothing to cut: buffer and length stay
    };
    for (const Case& c : cases) {
        std::vector<char> buffer(c.buffer.begin(), c.buffer.end());
        buffer.push_back('\0');
        size_t length = c.buffer.size();
        std::string out = "stale";
        EXPECT_EQ(CutAtLastChar(&out, buffer.data(), length, '\n'), c.found) << c.buffer;
        EXPECT_EQ(out, c.out) << c.buffer;
        EXPECT_EQ(std::string(buffer.data()), c.moved) << c.buffer;
        EXPECT_EQ(length, c.length) << c.buffer;
    }
    // Without an out string the cut happens just the same.
    char text[] = "key=value";
    size_t length = 9;
    EXPECT_TRUE(CutAtLastChar(nullptr, text, length, '='));
    EXPECT_STREQ(text, "value");
    EXPECT_EQ(length, 6u);
}

TEST(TextHelpers, RemoveLastFolderTable)
{
    struct Case
    {
        std::string path;
        char sep;
        int result;
        std::string out;
    } cases[] = {
        {"/a/b/", '/', 0, "/a/"},
        {"/a/b", '/', 0, "/a"},
        {"/a/", '/', 0, "/"},  // the root stays
        {"/a", '/', 0, "/"},
        {"a/b", '/', 0, "a"},
        {"a", '/', 1, "a"},
        {"a/", '/', 1, "a"},  // one element: left without its separator
        {"/", '/', 1, ""},
        {"", '/', 1, ""},
        {"C:\\A\\B\\", '\\', 0, "C:\\A\\"},
        {"C:\\A\\B", '\\', 0, "C:\\A"},
        {"C:\\A", '\\', 0, "C:"},
        {"C:\\", '\\', 1, "C:"},
    };
    for (const Case& c : cases) {
        std::string path = c.path;
        EXPECT_EQ(RemoveLastFolder(path, c.sep), c.result) << c.path;
        EXPECT_EQ(path, c.out) << c.path;
    }
}

TEST(TextHelpers, StripEnclosingTable)
{
    struct Case
    {
        std::string text;
        char open;
        char close;
        std::string out;
    } cases[] = {
        {"\"abc\"", '"', '"', "abc"},
        {"\"abc", '"', '"', "abc"},   // each end on its own
        {"abc\"", '"', '"', "abc"},
        {"\"\"", '"', '"', ""},
        {"\"", '"', '"', "\""},       // one character: left alone
        {"", '"', '"', ""},
        {"[x]", '[', ']', "x"},
        {"]x[", '[', ']', "]x["},
        {"ab", '"', '"', "ab"},
    };
    for (const Case& c : cases) {
        std::string t = c.text;
        StripEnclosing(t, c.open, c.close);
        EXPECT_EQ(t, c.out) << c.text;
        EXPECT_EQ(StripEnclosingCopy(c.text, c.open, c.close), c.out) << c.text;
    }
}

TEST(TextHelpers, ShortenMiddleTable)
{
    // n/2 - 3 and n - 3 below 0 count as 0: the result is never shorter
    // than "..." and never reads outside the text.
    const std::string ten = "abcdefghij";
    const std::string five = "abcde";
    struct Case
    {
        std::string text;
        int n;
        std::string out;
    } cases[] = {
        {"ABCDEFGHIJKLMNOPQRST", 10, "AB...PQRST"},  // first 2, "...", last 5
        {ten, 0, "..."},      {ten, 1, "..."},       {ten, 2, "...j"},     {ten, 3, "...j"},
        {ten, 4, "...ij"},    {ten, 5, "...ij"},     {ten, 6, "...hij"},   {ten, 7, "...hij"},
        {ten, 8, "a...ghij"}, {ten, 9, "a...ghij"},  {ten, 10, "ab...fghij"},
        {ten, 11, ten},       // shorter than n: unchanged
        {five, 0, "..."},     {five, 1, "..."},      {five, 2, "..."},     {five, 3, "..."},
        {five, 4, "a..."},    {five, 5, "ab..."},    {five, 6, five},      {five, 7, five},
        {"", 0, "..."},       {"", 1, ""},
        {ten, -4, "..."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShortenMiddle(c.text, c.n), c.out) << '"' << c.text << "\" n=" << c.n;
}

TEST(TextHelpers, ShortenPathTable)
{
    struct Case
    {
        std::string path;
        int n;
        char sep;
        std::string out;
    } cases[] = {
        // Both parts: the name to n/2 = 10 ("cc...c.txt"), then the folder,
        // allowed max(10, 20 - 10) = 10, to 9 ("/...bbbb") and its separator.
        {"/aaaaaaaaaa/bbbbbbbbbb/cccccccccccccccccccc.txt", 20, '/', "/...bbbb/cc...c.txt"},
        // Only the folder: allowed 20 - 5 = 15, shortened to 14.
        {"/aaaaaaaaaaaaaaaaaaaa/f.txt", 20, '/', "/aaa...aaaaaaa/f.txt"},
        // Only the name, to n/2 = 10 however short the folder: "bb...bbbbb".
        {"/a/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 20, '/', "/a/bb...bbbbb"},
        // No separator: the folder ".".
        {"abcdefghijklmnopqrstuvwxyz", 20, '/', "./ab...vwxyz"},
        {"/a/b.txt", 20, '/', "/a/b.txt"},  // shorter than n
        // The link's form: name to 12 ("Vol...04.000"), folder allowed 12, to 11.
        {"C:\\Daten\\Sicherungen\\Vollsicherung_2004.000", 24, '\\', "C:...ungen\\Vol...04.000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShortenPath(c.path, c.n, c.sep), c.out) << c.path << " n=" << c.n;
}

TEST(TextHelpers, ShortenPathFitsFromTwelveUp)
{
    // From n = 12 the shortened parts always fit: the name takes at most n/2,
    // the folder with its separator the rest.
    for (size_t folderLength = 0; folderLength <= 40; folderLength += 3)
        for (size_t nameLength = 1; nameLength <= 40; nameLength += 3)
            for (int n = 12; n <= 40; ++n) {
                std::string path = (folderLength > 0 ? "/" + std::string(folderLength - 1, 'd') + "/" : "") +
                                   std::string(nameLength, 'n');
                std::string out = ShortenPath(path, n);
                if (path.size() < size_t(n))
                    EXPECT_EQ(out, path);
                else
                    EXPECT_LE(out.size(), size_t(n)) << path << " n=" << n << " -> " << out;
            }
}

// Groups of three from the right, each of the lower groups zero-padded: a
// different way to the same text.
std::string ThousandsReference(uint64_t value)
{
    std::string out;
    while (value >= 1000) {
        char group[8];
        std::snprintf(group, sizeof group, ".%03u", unsigned(value % 1000));
        out = group + out;
        value /= 1000;
    }
    return std::to_string(value) + out;
}

TEST(TextHelpers, FormatThousands)
{
    EXPECT_EQ(FormatThousands(1234567), "1.234.567");
    EXPECT_EQ(FormatThousands(999), "999");
    EXPECT_EQ(FormatThousands(0), "0");
    EXPECT_EQ(FormatThousands(1000), "1.000");
    EXPECT_EQ(FormatThousands(123456), "123.456");
    EXPECT_EQ(FormatThousands(4294967295u), "4.294.967.295");
    EXPECT_EQ(FormatThousands(UINT64_MAX), "18.446.744.073.709.551.615");
    uint64_t v = 1;
    for (int i = 0; i < 2000; ++i) {
        v = v * 6364136223846793005ull + 1442695040888963407ull;
        uint64_t value = v >> (i % 64);
        EXPECT_EQ(FormatThousands(value), ThousandsReference(value)) << value;
    }
}

TEST(TextHelpers, GetWindowsErrorText)
{
    EXPECT_EQ(GetWindowsErrorText(2), "The system cannot find the file specified.");
    // A two-line system text is cut at its carriage return.
    EXPECT_EQ(GetWindowsErrorText(1005), "The volume does not contain a recognized file system.");
    // Unknown codes: eight hex digits, then the low 16 bits in decimal
    // (0x5678 = 22136, 0xFFFF = 65535).
    EXPECT_EQ(GetWindowsErrorText(0x12345678), "Unknown error code 12345678 (22136)");
    EXPECT_EQ(GetWindowsErrorText(0xFFFFFFFFu), "Unknown error code ffffffff (65535)");
    EXPECT_EQ(GetWindowsErrorText(7), "Unknown error code 00000007 (7)");
    // An errno the layer does not map shows its value in the parentheses.
    static_assert(ECHILD == 10, "Linux numbers ECHILD 10");
    EXPECT_EQ(GetWindowsErrorText(MapErrnoToWinError(ECHILD)), "Unknown error code 2000000a (10)");
}

}  // namespace

namespace {

TEST(TextHelpers, AsciiCaseComparisons)
{
    EXPECT_EQ(AsciiUpper("Turbo:5000 \x84x"), "TURBO:5000 \x84X");  // bytes from 0x80 up stay
    struct Case
    {
        const char* text;
        const char* other;
        bool starts;
        bool ends;
    };
    const Case cases[] = {
        {"Image.000", "image", true, false}, {"Image.000", ".000", false, true},
        {"x.JOB", ".job", false, true},      {"ab", "abc", false, false},
        {"", "", true, true},                {"\x84" "a", "\x8E" "A", false, false},  // no CP850 folding
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StartsWithNoCase(c.text, c.other), c.starts) << c.text << " / " << c.other;
        EXPECT_EQ(EndsWithNoCase(c.text, c.other), c.ends) << c.text << " / " << c.other;
    }
}

}  // namespace
