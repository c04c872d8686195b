// The front-end's text functions: fields, counting, trimming, replacing,
// path splitting and formatting.
#include "frontend/core/string_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

struct TokenCase
{
    const char* text;
    uint16_t field;
    const char* delimiter;
    int caseMode;
    const char* expected;
};

TEST(GetToken, Table)
{
    const TokenCase cases[] = {
        {"a|b|c", 0, "|", kCaseKeep, "a"},
        {"a|b|c", 1, "|", kCaseKeep, "b"},
        {"a|b|c", 2, "|", kCaseKeep, "c"},
        {"a|b|c", 3, "|", kCaseKeep, ""},
        {"abc", 0, "|", kCaseKeep, "abc"},
        {"abc", 1, "|", kCaseKeep, ""},
        {"", 0, "|", kCaseKeep, ""},
        // Each field is trimmed; the case mode changes ASCII letters only.
        {"  x y  | Zeta ", 0, "|", kCaseKeep, "x y"},
        {"  x y  | Zeta ", 1, "|", kCaseUpper, "ZETA"},
        {"  x y  | Zeta ", 1, "|", kCaseLower, "zeta"},
        {"gr\xC3\xB6\xC3\x9F" "e|\x84x", 0, "|", kCaseUpper, "GR\xC3\xB6\xC3\x9F" "E"},
        {"gr\xC3\xB6\xC3\x9F" "e|\x84x", 1, "|", kCaseUpper, "\x84X"},
        // The last field asked for runs to the end: everything after a key.
        {"x@ISL:123@ISH:0", 1, "@ISL:", kCaseKeep, "123@ISH:0"},
        // A delimiter of several characters.
        {"one<>two<>three", 2, "<>", kCaseKeep, "three"},
        {"a||b", 1, "|", kCaseKeep, ""},
        {"a||b", 2, "|", kCaseKeep, "b"},
        // Blank mode: runs of blanks after a double blank are one separator.
        {"alpha  beta     gamma", 1, kBlankDelimiter, kCaseKeep, "beta"},
        {"alpha  beta     gamma", 2, kBlankDelimiter, kCaseKeep, "gamma"},
        {"alpha  beta     gamma", 3, kBlankDelimiter, kCaseKeep, ""},
        // Outside blank mode the same text keeps empty fields.
        {"a  b", 1, " ", kCaseKeep, ""},
        {"a  b", 2, " ", kCaseKeep, "b"},
    };
    for (const TokenCase& c : cases) {
        EXPECT_EQ(GetToken(c.text, c.field, c.delimiter, c.caseMode), c.expected)
            << "text '" << c.text << "' field " << c.field << " delimiter '" << c.delimiter << "'";
    }
}

TEST(GetToken, ResultsAreIndependentValues)
{
    // Every call returns its own text: an earlier result is not overwritten.
    const std::string first = GetToken("a|b", 0, "|");
    const std::string second = GetToken("a|b", 1, "|");
    EXPECT_EQ(first, "a");
    EXPECT_EQ(second, "b");
}

struct CountCase
{
    std::string text;
    const char* part;
    bool collapse;
    unsigned expected;
};

TEST(CountOccurrences, Table)
{
    std::string hits299, hits300, hits299tail;
    for (int i = 0; i < 299; ++i)
        hits299 += "x|";
    hits299tail = hits299 + "y";
    hits300 = hits299 + "x|";
    const CountCase cases[] = {
        {"a|b", "|", false, 2},
        {"a|b|", "|", false, 2},
        {"|a", "|", false, 2},
        {"abc", "|", false, 1},
        {"", "|", false, 0},
        {"a||b", "|", false, 3},
        {"a||b", "|", true, 2},
        {"a|||b|c", "|", true, 3},
        {"a<>b<>c", "<>", false, 3},
        {"a|b", "", false, 0},
        {hits299, "|", false, 299},
        {hits299tail, "|", false, 300},
        {hits300, "|", false, 0},
        {hits300 + "tail", "|", false, 0},
    };
    for (const CountCase& c : cases) {
        EXPECT_EQ(CountOccurrences(c.text, c.part, c.collapse), c.expected)
            << "text of " << c.text.size() << " bytes '" << c.text.substr(0, 20) << "' part '" << c.part
            << "' collapse " << c.collapse;
    }
}

struct TrimCase
{
    std::string text;
    int caseMode;
    unsigned char limit;
    std::string expected;
};

TEST(TrimChars, Table)
{
    const TrimCase cases[] = {
        {"   ", kCaseKeep, 0x20, ""},
        {"", kCaseKeep, 0x20, ""},
        {"\t a b \r", kCaseKeep, 0x20, "a b"},
        // The line feed stops the trimming on both sides and stays.
        {"\nabc", kCaseKeep, 0x20, "\nabc"},
        {"  \n abc \n  ", kCaseKeep, 0x20, "\n abc \n"},
        {"\n", kCaseKeep, 0x20, "\n"},
        // Umlauts at both ends: UTF-8 (C3 A4) and code page 850 (84) are
        // above every limit when bytes are compared unsigned.
        {" \xC3\xA4x\xC3\xA4 ", kCaseKeep, 0x20, "\xC3\xA4x\xC3\xA4"},
        {"\x84y\x84", kCaseKeep, 0x20, "\x84y\x84"},
        {" \x84 ", kCaseKeep, 0x20, "\x84"},
        // A higher limit trims more ASCII, still no byte >= 0x80.
        {"00ab00", kCaseKeep, '0', "ab"},
        {"!\x84!", kCaseKeep, '!', "\x84"},
        // Case: ASCII letters only; the CP850 pair 0x84/0x8E and UTF-8 stay.
        {" ab\x84\xC3\xA4 ", kCaseUpper, 0x20, "AB\x84\xC3\xA4"},
        {"AB\x8E\xC3\x84", kCaseLower, 0x20, "ab\x8E\xC3\x84"},
    };
    for (const TrimCase& c : cases) {
        std::string text = c.text;
        TrimChars(text, c.caseMode, c.limit);
        EXPECT_EQ(text, c.expected) << "text '" << c.text << "'";
    }
}

struct ReplaceCase
{
    std::string text;
    std::string part;
    std::string replacement;
    bool once;
    std::string expected;
    size_t count;
};

TEST(ReplaceAll, Table)
{
    const ReplaceCase cases[] = {
        {"a.b.c", ".", "::", false, "a::b::c", 2},
        {"aaa", "a", "aa", false, "aaaaaa", 3},   // replacements are not searched again
        {"aaaa", "aa", "b", false, "bb", 2},
        {"abc", "x", "y", false, "abc", 0},
        {"ab", "abc", "y", false, "ab", 0},       // text shorter than the part
        {"abc", "", "y", false, "abc", 0},
        {"xyxy", "xy", "", false, "", 2},
        // Once: only an occurrence at position 0, and only one.
        {"xyxy", "xy", "Z", true, "Zxy", 1},
        {"axyxy", "xy", "Z", true, "axyxy", 0},
        {"\xC3\xA4-\xC3\xA4", "\xC3\xA4", "ae", false, "ae-ae", 2},
    };
    for (const ReplaceCase& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(ReplaceAll(text, c.part, c.replacement, c.once), c.count) << c.text;
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

TEST(ReplaceAll, LongTextKeepsEveryPosition)
{
    // 70,000 characters: positions past 65,535 must be joined back correctly.
    std::string text;
    std::string expected;
    for (int i = 0; i < 10000; ++i) {
        const std::string number = std::to_string(i % 10);
        text += "ab" + number + "<>de";    // 7 characters
        expected += "ab" + number + "|de";
    }
    ASSERT_EQ(text.size(), 70000u);
    EXPECT_EQ(ReplaceAll(text, "<>", "|"), 10000u);
    EXPECT_EQ(text, expected);

    // A single hit far past 65,535 characters.
    std::string lone(68000, 'q');
    lone.replace(67000, 3, "XYZ");
    std::string lonely = lone;
    EXPECT_EQ(ReplaceAll(lonely, "XYZ", "-"), 1u);
    EXPECT_EQ(lonely.size(), 67998u);
    EXPECT_EQ(lonely.find('-'), 67000u);
    EXPECT_EQ(lonely.substr(67001), std::string(997, 'q'));
}

TEST(ReplaceChars, Table)
{
    std::string text = "a/b\\c:d";
    EXPECT_EQ(ReplaceChars(text, "\\:", '_'), 2u);
    EXPECT_EQ(text, "a/b_c_d");
    std::string untouched = "abc";
    EXPECT_EQ(ReplaceChars(untouched, "", '_'), 0u);
    EXPECT_EQ(ReplaceChars(untouched, nullptr, '_'), 0u);
    EXPECT_EQ(untouched, "abc");
    // Bytes of 0x80 and above are matched as themselves.
    std::string umlaut = "x\x84y\x94";
    EXPECT_EQ(ReplaceChars(umlaut, "\x94", 'o'), 1u);
    EXPECT_EQ(umlaut, "x\x84yo");
}

struct DotPathCase
{
    const char* path;
    char separator;
    const char* folder;
    const char* name;
};

TEST(MakeDotPath, Table)
{
    const DotPathCase cases[] = {
        {"x.000", '/', "./", "x.000"},
        {"/x.000", '/', "/", "x.000"},
        {"/home/u/x.000", '/', "/home/u/", "x.000"},
        {"rel/dir/", '/', "rel/dir/", ""},
        {"", '/', "./", ""},
        {"C:\\a\\b.000", '\\', "C:\\a\\", "b.000"},
        {"b.000", '\\', ".\\", "b.000"},
        {"/a b/c d.000", '/', "/a b/", "c d.000"},
    };
    for (const DotPathCase& c : cases) {
        std::string path = c.path;
        std::string name = "stale";
        MakeDotPath(path, &name, c.separator);
        EXPECT_EQ(path, c.folder) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
        std::string withoutName = c.path;
        MakeDotPath(withoutName, nullptr, c.separator);
        EXPECT_EQ(withoutName, c.folder) << c.path;
    }
}

TEST(EnsureTrailingChar, Table)
{
    std::string folder = "/tmp";
    EnsureTrailingChar(folder, '/');
    EXPECT_EQ(folder, "/tmp/");
    EnsureTrailingChar(folder, '/');
    EXPECT_EQ(folder, "/tmp/");
    std::string empty;
    EnsureTrailingChar(empty, '/');
    EXPECT_EQ(empty, "/");
}

TEST(FindString, CaseInsensitiveOnUpperText)
{
    const std::string upper = AsciiUpper("Image.000 on disk");
    EXPECT_EQ(upper, "IMAGE.000 ON DISK");
    EXPECT_EQ(FindString(upper, ".000"), 5);
    EXPECT_EQ(FindString(upper, "disk"), 13);
    EXPECT_EQ(FindString(upper, "Image"), 0);
    EXPECT_EQ(FindString(upper, "tape"), -1);
    // Non-ASCII bytes are not folded: CP850 0x84 does not find 0x8E.
    EXPECT_EQ(FindString(AsciiUpper("x\x84"), "\x8E"), -1);
    EXPECT_EQ(FindString(AsciiUpper("x\x84"), "\x84"), 1);
}

TEST(FormatString, LongArgumentIsComplete)
{
    // Far beyond the 1,020 characters an old fixed buffer held.
    const std::string argument(4000, 'w');
    std::string out = "old";
    const int length = FormatString(out, "<%s|%d>", argument.c_str(), 42);
    ASSERT_EQ(length, 4005);
    EXPECT_EQ(out.size(), 4005u);
    EXPECT_EQ(out.front(), '<');
    EXPECT_EQ(out.substr(1, 4000), argument);
    EXPECT_EQ(out.substr(4001), "|42>");
}

int Bounded(std::string& out, size_t length, const char* format, ...) __attribute__((format(printf, 3, 4)));
int Bounded(std::string& out, size_t length, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int result = FormatStringV(out, length, format, arguments);
    va_end(arguments);
    return result;
}

TEST(FormatStringV, CutsAtTheBound)
{
    const std::string argument(4000, 'k');
    std::string out;
    EXPECT_EQ(Bounded(out, 1020, "%s!", argument.c_str()), 1019);
    EXPECT_EQ(out, std::string(1019, 'k'));
    EXPECT_EQ(Bounded(out, 10, "%d-%d", 12, 34), 5);
    EXPECT_EQ(out, "12-34");
    EXPECT_EQ(Bounded(out, 6, "%d-%d", 12, 34), 5);
    EXPECT_EQ(out, "12-34");
    EXPECT_EQ(Bounded(out, 5, "%d-%d", 12, 34), 4);
    EXPECT_EQ(out, "12-3");
    EXPECT_EQ(Bounded(out, 1, "%s", "x"), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(Bounded(out, 0, "%s", "x"), 0);
    EXPECT_EQ(out, "");
}

TEST(FormatString, EmbeddedFormatOfValues)
{
    std::string out;
    EXPECT_EQ(FormatString(out, "%s_%u_%2.2u_%u.000", "Sicherung", 2026u, 7u, 4u), 23);
    EXPECT_EQ(out, "Sicherung_2026_07_4.000");
    EXPECT_EQ(FormatString(out, "%s", ""), 0);
    EXPECT_EQ(out, "");
}

}  // namespace
