// The path functions, in the local form ('/') and the link's wire form ('\\').
#include "engine/shell/path_helpers.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The same path written with the other separator.
std::string Wire(std::string path)
{
    for (char& c : path) {
        if (c == '/')
            c = '\\';
    }
    return path;
}

TEST(PathHelpersTest, IsInvalidFileNameWireForm)
{
    struct Case {
        const char* name;
        bool wildcards;
        bool invalid;
    };
    // The wildcards flag decides about '*': "*.TXT" passes with it and fails without, while '<',
    // '>' and '|' fail even with it. The quoted row passes because the quotes are taken off.
    const Case cases[] = {
        {"C:\\DIR\\A.TXT", false, false},
        {"AB:C", false, true},        // ':' not as the second byte
        {"*.TXT", true, false},
        {"*.TXT", false, true},
        {"A?.TXT", false, true},
        {"C:\\A:B", false, true},     // two ':'
        {":A", false, true},
        {"C:/DIR", false, true},      // '/' in a wire path
        {"A<B", true, true},
        {"A>B", true, true},
        {"A|B", true, true},
        {"\"C:\\DIR\\A.TXT\"", false, false},
    };
    for (const Case& c : cases) {
        // IsInvalidFileName edits the string it is given, so it needs a modifiable copy; the row
        // keeps the text as typed for the failure message.
        std::string name = c.name;
        EXPECT_EQ(IsInvalidFileName(name, c.wildcards, kWireSeparator), c.invalid) << c.name;
    }
}

TEST(PathHelpersTest, IsInvalidFileNameLocalForm)
{
    // The name is a std::string here because one row holds a zero byte; a const char* would end at
    // it and test just "a".
    struct Case {
        std::string name;
        bool wildcards;
        bool invalid;
    };
    const Case cases[] = {
        {"/home/user/a.txt", false, false}, // '/' is the separator here
        {"dir/a.txt", false, false},
        {"AB:C", false, true},
        {"*.txt", true, false},
        {"*.txt", false, true},
        {std::string("a\0b", 3), false, true},
        {"a<b", true, true},
        {"a\\b", false, false},             // a backslash is an ordinary byte here
    };
    for (const Case& c : cases) {
        std::string name = c.name;
        EXPECT_EQ(IsInvalidFileName(name, c.wildcards), c.invalid) << c.name;
    }
}

TEST(PathHelpersTest, IsInvalidFileNameCleansTheCallersString)
{
    // The blanks and the tab lie inside the quotes, so the quotes have to go before trimming can
    // reach them. Each run of '/' then counts as one.
    std::string name = "\"  /data//images///a.000 \t\"";
    EXPECT_FALSE(IsInvalidFileName(name, false));
    EXPECT_EQ(name, "/data/images/a.000");

    // Each quote goes on its own: an opening quote without a closing one too.
    std::string half = "\"/data/a.000";
    EXPECT_FALSE(IsInvalidFileName(half, false));
    EXPECT_EQ(half, "/data/a.000");

    std::string wire = "\"C:\\\\IMAGES\\\\\\A.000\"";
    EXPECT_FALSE(IsInvalidFileName(wire, false, kWireSeparator));
    EXPECT_EQ(wire, "C:\\IMAGES\\A.000");
}

TEST(PathHelpersTest, CollapseBackslashesOfLongPaths)
{
    // The fixed seed gives the same run lengths in every execution, so a failure can be repeated.
    // The second separator continues the sequence of the first.
    std::mt19937 random(77);
    for (char sep : {kLocalSeparator, kWireSeparator}) {
        std::string path;
        std::string expected;
        int segment = 0;
        while (expected.size() < 300) {
            size_t run = 1 + random() % 4;
            path.append(run, sep);
            expected.push_back(sep);
            std::string name = "folder" + std::to_string(segment++);
            path += name;
            expected += name;
        }
        ASSERT_GT(path.size(), 300u);
        CollapseBackslashes(path, sep);
        EXPECT_EQ(path, expected);
    }
    std::string untouched = "/a/b/c";
    CollapseBackslashes(untouched);
    EXPECT_EQ(untouched, "/a/b/c");
    std::string runs = "////";
    CollapseBackslashes(runs);
    EXPECT_EQ(runs, "/");
    std::string other = "a\\\\b//c";
    CollapseBackslashes(other); // only the given separator collapses
    EXPECT_EQ(other, "a\\\\b/c");
}

TEST(PathHelpersTest, PathElements)
{
    std::string path = "/a/b/c";
    // The element after the last separator goes and the separator stays, so a second call finds
    // nothing more to remove. The result says whether a separator was found, not whether the text
    // changed.
    EXPECT_TRUE(RemoveLastPathElement(path));
    EXPECT_EQ(path, "/a/b/");
    EXPECT_TRUE(RemoveLastPathElement(path)); // ends with a separator: unchanged
    EXPECT_EQ(path, "/a/b/");
    path = "name";
    EXPECT_FALSE(RemoveLastPathElement(path));
    EXPECT_EQ(path, "");
    path = "C:\\A\\B";
    EXPECT_TRUE(RemoveLastPathElement(path, kWireSeparator));
    EXPECT_EQ(path, "C:\\A\\");

    // Counted are the separators behind the prefix, not the names: "b/c/d" gives 2, and the
    // closing '/' of "b/c/d/" makes it 3.
    EXPECT_EQ(CountPathLevelsAfter("/a/b/c/d", "/a/"), 2);
    EXPECT_EQ(CountPathLevelsAfter("/a/b/c/d/", "/a/"), 3);
    EXPECT_EQ(CountPathLevelsAfter("/a/", "/a/"), 0);
    EXPECT_EQ(CountPathLevelsAfter("/a", "/a/b/"), 0);
    EXPECT_EQ(CountPathLevelsAfter("C:\\A\\B\\C", "C:\\", kWireSeparator), 2);

    // When nothing follows the prefix, the output is left alone instead of being emptied, so a
    // caller must set it beforehand.
    std::string tail = "kept";
    PathTailAfter("/a/", "/a/", tail);
    EXPECT_EQ(tail, "kept");
    PathTailAfter("/a/b/c", "/a/", tail);
    EXPECT_EQ(tail, "b/c");
}

// asGiven is the expected return value: true when an input comes back as it stands, which is the
// base for an empty relative path or a rooted relative path itself, and false when the two were
// joined.
struct ResolveCase {
    const char* base;
    const char* relative;
    const char* result;
    bool asGiven;
};

TEST(PathHelpersTest, ResolveRelativePathInBothForms)
{
    // "/a/b/" with "../x": the step up drops "b/", leaving "/a/", then "x" and a closing '/' are
    // added. A joined result ends in a separator, but "/y/z", taken as given, gets none.
    const ResolveCase local[] = {
        {"/a/b/", "../x", "/a/x/", false},
        {"/a/b", "x/y", "/a/b/x/y/", false},
        {"/a/b/", "../../x/", "/x/", false},
        {"/a/b/", "", "/a/b/", true},
        {"/a/b/", "/y/z", "/y/z", true},
        {"", "x", "x/", false},
    };
    for (const ResolveCase& c : local) {
        std::string result = "old";
        EXPECT_EQ(ResolveRelativePath(c.base, c.relative, result), c.asGiven) << c.relative;
        EXPECT_EQ(result, c.result) << c.base << " + " << c.relative;
    }
    const ResolveCase wire[] = {
        {"C:\\A\\B\\", "..\\X", "C:\\A\\X\\", false},
        {"C:\\A\\B", "X", "C:\\A\\B\\X\\", false},
        {"C:\\A\\B\\", "D:\\Y", "D:\\Y", true},
        {"C:\\A\\B\\", "", "C:\\A\\B\\", true},
    };
    for (const ResolveCase& c : wire) {
        std::string result = "old";
        EXPECT_EQ(ResolveRelativePath(c.base, c.relative, result, kWireSeparator), c.asGiven) << c.relative;
        EXPECT_EQ(result, c.result) << c.base << " + " << c.relative;
    }
}

TEST(PathHelpersTest, CheckedResolveRefusesEscapes)
{
    struct Case {
        std::string relative;
        int code;
        std::string result; // local form
    };
    // The limit is the base folder, not the root: "a/../../x" enters "a", leaves it, and its
    // second ".." would leave /base/dir. "a/.." ends exactly at the base and is accepted.
    const std::vector<Case> cases = {
        {"../../x", kPathIllegal, ""},
        {"..", kPathIllegal, ""},
        {"a/../../x", kPathIllegal, ""},
        {"C:/x", kPathIllegal, ""},
        {"/x", kPathIllegal, ""},
        {std::string("a\0b", 3), kPathIllegal, ""},
        {"sub/../x", kPathOk, "/base/dir/x/"},
        {"./x/./y/", kPathOk, "/base/dir/x/y/"},
        {"x//y", kPathOk, "/base/dir/x/y/"},
        {"", kPathOk, "/base/dir/"},
        {"a/..", kPathOk, "/base/dir/"},
        {"..x/y..", kPathOk, "/base/dir/..x/y../"}, // names with dots are no steps
    };
    for (const Case& c : cases) {
        std::string result = "unchanged";
        EXPECT_EQ(ResolveRelativePathChecked("/base/dir", c.relative, result), c.code) << c.relative;
        EXPECT_EQ(result, c.code == kPathOk ? c.result : "unchanged") << c.relative;

        // The same case in the wire form.
        std::string wireResult = "unchanged";
        // The rooted rows stay rooted after the change, "/x" as "\x" and "C:/x" as "C:\x", so the
        // same code is expected.
        std::string wireRelative = Wire(c.relative);
        EXPECT_EQ(ResolveRelativePathChecked("C:\\BASE\\DIR\\", wireRelative, wireResult, kWireSeparator), c.code)
            << wireRelative;
        if (c.code == kPathOk) {
            // Cutting "/base/dir/" (10 characters) from "/base/dir/x/" leaves "x/", which becomes
            // "x\" behind the wire base. A result equal to the base leaves an empty string.
            EXPECT_EQ(wireResult, "C:\\BASE\\DIR\\" + Wire(c.result.substr(std::string("/base/dir/").size())))
                << wireRelative;
        }
    }
    std::string result = "unchanged";
    EXPECT_EQ(ResolveRelativePathChecked("C:\\BASE\\", "a/../../x", result, kWireSeparator), kPathIllegal);
    // "a/b" would stay below the base, yet '/' is refused in a wire path. Neither call may write
    // to result, so the one check after them covers both.
    EXPECT_EQ(ResolveRelativePathChecked("C:\\BASE\\", "a/b", result, kWireSeparator), kPathIllegal);
    EXPECT_EQ(result, "unchanged");
}

TEST(PathHelpersTest, NormalisePath)
{
    struct Case {
        const char* path;
        char sep;
        int code;
        const char* result;
    };
    // In the wire rows the part before a removed step comes out in lower case and the rest keeps
    // its case: "C:\X\.\Y" becomes "c:\x\Y". "A/../B" is refused because no separator stands
    // before "A", whereas in "A/B/../C" one stands before "B".
    const Case cases[] = {
        {"C:\\A\\..\\B", kWireSeparator, kPathOk, "c:\\B"},
        {"C:\\A\\B\\..\\..\\C", kWireSeparator, kPathOk, "c:\\C"},
        {"C:\\X\\.\\Y", kWireSeparator, kPathOk, "c:\\x\\Y"},
        {"C:\\..\\B", kWireSeparator, kPathIllegal, "C:\\..\\B"},
        {"/A/../B", kLocalSeparator, kPathOk, "/B"}, // the local form keeps case
        {"/Data/Img/../../Set/x", kLocalSeparator, kPathOk, "/Set/x"},
        {"/X/./Y/./Z", kLocalSeparator, kPathOk, "/X/Y/Z"},
        {"/../B", kLocalSeparator, kPathIllegal, "/../B"},
        {"A/../B", kLocalSeparator, kPathIllegal, "A/../B"},
        {"A/B/../C", kLocalSeparator, kPathOk, "A/C"},
        {"/A/B..C/D", kLocalSeparator, kPathOk, "/A/B..C/D"},
        {"/Keep/Case", kLocalSeparator, kPathOk, "/Keep/Case"},
        // Normalised as far as it went: the first step is removed, the second refused.
        {"/A/../../B", kLocalSeparator, kPathIllegal, "/../B"},
    };
    for (const Case& c : cases) {
        std::string path = c.path;
        std::vector<std::string> reports;
        // NormalisePath works in place and hands the text to the callback when it refuses a step.
        // Collecting the calls lets the test check their number as well as the text.
        int code = NormalisePath(path, c.sep, [&](const std::string& text) { reports.push_back(text); });
        EXPECT_EQ(code, c.code) << c.path;
        EXPECT_EQ(path, c.result) << c.path;
        if (c.code == kPathIllegal) {
            ASSERT_EQ(reports.size(), 1u) << c.path;
            EXPECT_EQ(reports[0], c.result);
        } else {
            EXPECT_TRUE(reports.empty()) << c.path;
        }
    }
    std::string path = "C:\\..\\B";
    EXPECT_EQ(NormalisePath(path, kWireSeparator), kPathIllegal); // no reporter given
}

TEST(PathHelpersTest, MakeRelativePath)
{
    struct Case {
        const char* from;
        const char* to;
        const char* root;
        bool keepRelative;
        const char* result;
    };
    // First row: the common folder is "C:\A\", the one level left in from, "B\", becomes "..\",
    // and "C\D\" follows. With keepRelative false, a relative form longer than the target gives
    // way to it: "..\..\..\..\X\" has 14 characters, "C:\X\" has 5. "C:\AB" and "C:\A\X" share
    // only "C:\", as whole names are compared.
    const Case wire[] = {
        {"C:\\A\\B", "C:\\A\\C\\D", "X:\\", true, "..\\C\\D\\"},
        {"C:\\A\\B", "C:\\A\\C\\D", "C:\\A\\", true, "\\C\\D\\"}, // common folder is the root text
        {"C:\\A\\B\\C\\D\\", "C:\\X", "", false, "C:\\X\\"},      // longer than the target
        {"C:\\A\\B\\C\\D\\", "C:\\X", "", true, "..\\..\\..\\..\\X\\"},
        {"C:\\A", "D:\\A", "", true, "D:\\A\\"},                   // only the drive differs
        {"", "C:\\A", "", false, "C:\\A\\"},                       // from is shorter than a root
        {"C:", "C:\\A", "", false, "A\\"},                           // "C:" gets its separator first
        {"C:\\AB", "C:\\A\\X", "", true, "..\\A\\X\\"},
        {"C:\\A\\", "C:\\A\\B\\C", "", false, "B\\C\\"},
    };
    for (const Case& c : wire) {
        std::string from = c.from;
        std::string to = c.to;
        std::string result;
        MakeRelativePath(from, to, result, c.root, c.keepRelative, kWireSeparator);
        EXPECT_EQ(result, c.result) << c.from << " -> " << c.to;
        // Both input strings are changed too: each gets a closing separator if it lacks one. Even
        // the empty from becomes "\", without which back() would be undefined.
        EXPECT_EQ(from.back(), '\\');
        EXPECT_EQ(to.back(), '\\');
    }
    const Case local[] = {
        {"/a/b", "/a/c/d", "/x/", true, "../c/d/"},
        {"/a/b", "/a/c/d", "/a/", true, "/c/d/"},
        {"/a/b/c/d", "/x", "", false, "/x/"},
        {"/a/b/c/d", "/x", "", true, "../../../../x/"},
        {"a/b", "c/d", "", true, "c/d/"}, // no common folder
        {"/a/", "/a/b/c", "", false, "b/c/"},
    };
    for (const Case& c : local) {
        std::string from = c.from;
        std::string to = c.to;
        std::string result;
        MakeRelativePath(from, to, result, c.root, c.keepRelative);
        EXPECT_EQ(result, c.result) << c.from << " -> " << c.to;
    }
}

TEST(PathHelpersTest, NormaliseFlag)
{
    // The flag is a global that outlives this test, so its value is put back at the end.
    const uint8_t saved = g_longFileNames;
    g_longFileNames = 0;
    NormaliseFlag();
    EXPECT_EQ(g_longFileNames, 0);
    g_longFileNames = 5;
    NormaliseFlag();
    EXPECT_EQ(g_longFileNames, 1);
    g_longFileNames = 1;
    NormaliseFlag();
    EXPECT_EQ(g_longFileNames, 1);
    g_longFileNames = saved;
}

} // namespace
