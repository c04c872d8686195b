// CFileMask::MatchMask and MatchIncludeExclude.
#include "engine/shell/file_mask.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct MaskCase {
    const char* mask;
    const char* text;
    int result;
    const char* matched; // expected matched text; null: not checked
};

TEST(FileMaskTest, MatchMaskTable)
{
    const MaskCase cases[] = {
        // The stated cases.
        {"*.TXT", "A.TXT", 2, "A.TXT"},
        {"*.TXT", "A.TXTX", 1, "A.TXT"},
        {"A?C", "ABC", 2, "ABC"},
        {"A?C", "ABBC", 0, ""},
        {"AB", "XABY", 1, nullptr},
        {"AB", "AB", 2, nullptr},
        {"??", "ABC", 0, ""},
        {"?*", "ABC", 2, "ABC"},
        // A trailing '?' also accepts a text ending where it would stand...
        {"AB?", "AB", 2, "AB"},
        {"AB??", "ABC", 2, "ABC"},
        {"AB?", "ABCD", 1, "ABC"},
        // ...while leading '?' need their characters.
        {"?B", "B", 0, ""},
        {"?B", "AB", 2, "AB"},
        {"?B", "XAB", 1, "AB"},
        {"??B", "AB", 0, ""},
        // Back-tracking over '*'.
        {"*A*B", "AXAYB", 2, "AXAYB"},
        {"*AB", "ABAB", 2, "ABAB"},
        {"A*B*C", "AXBXBC", 2, "AXBXBC"},
        {"A*BC", "ABXBC", 2, "ABXBC"},
        {"A?B", "AXXBAYB", 1, "AYB"},
        {"A*B", "XAYBZ", 1, "AYB"}, // leftmost, shortest
        {"A*B", "AB", 2, "AB"},
        {"A*?B", "AB", 0, ""},      // '?' before '*' still needs a byte
        {"A*?B", "AXB", 2, "AXB"},
        {"?*A", "A", 0, ""},
        {"A?*", "A", 0, ""},
        {"A?*", "AB", 2, "AB"},
        // Wildcard-only masks.
        {"???", "ABC", 2, "ABC"},
        {"???", "AB", 0, ""},
        {"???", "ABCD", 0, ""},
        {"**", "", 2, ""},
        {"?", "", 0, ""},
        {"*?", "", 0, ""},
        {"*?", "X", 2, "X"},
        // Without wildcards a lower-case text letter matches the mask's upper case.
        {"AB", "xaby", 1, nullptr},
        {"AB", "ab", 2, nullptr},
        {"A.B", "a.b", 2, nullptr},
        {"AB", "A", 0, nullptr},
        // Wildcard masks compare bytes as they are.
        {"A*", "ab", 0, ""},
        // Line feeds: inner wildcards cross them, leading and trailing ones stop.
        {"A*B", "XA\nBY", 1, "A\nB"},
        {"A?B", "A\nB", 2, "A\nB"},
        {"*B", "XA\nBY", 1, "B"},
        {"B*", "AB\nC", 1, "B"},
        {"?B", "A\nB", 0, ""},
        {"A?", "A\nB", 1, "A"},
        {"*A*", "X\nYAZ\nW", 1, "YAZ"},
    };
    for (const MaskCase& c : cases) {
        CFileMask mask;
        EXPECT_EQ(mask.MatchMask(c.mask, c.text), c.result) << c.mask << " on " << c.text;
        if (c.matched) {
            EXPECT_EQ(mask.MatchedText(), c.matched) << c.mask << " on " << c.text;
        }
    }
}

TEST(FileMaskTest, StateAndMatchedTextBookkeeping)
{
    CFileMask mask;
    EXPECT_EQ(mask.State(), 0u);
    EXPECT_TRUE(mask.MatchedText().empty());

    EXPECT_EQ(mask.MatchMask("*.TXT", "A.TXTX"), 1);
    EXPECT_EQ(mask.State(), 1u);
    EXPECT_EQ(mask.MatchedText(), "A.TXT");

    // "*" alone: 2 with no change of state or matched text.
    mask.Reset();
    EXPECT_EQ(mask.MatchMask("*", "anything"), 2);
    EXPECT_EQ(mask.State(), 0u);
    EXPECT_TRUE(mask.MatchedText().empty());

    // A mask without wildcards sets the state but leaves the matched text.
    EXPECT_EQ(mask.MatchMask("?B", "AB"), 2);
    EXPECT_EQ(mask.MatchMask("ZZ", "AZZ"), 1);
    EXPECT_EQ(mask.MatchedText(), "AB");
    EXPECT_EQ(mask.State(), 1u);

    // A failed wildcard match empties it.
    EXPECT_EQ(mask.MatchMask("Q*", "AB"), 0);
    EXPECT_TRUE(mask.MatchedText().empty());

    EXPECT_EQ(mask.MatchMask("?B", "AB"), 2);
    mask.ClearMatchedText();
    EXPECT_TRUE(mask.MatchedText().empty());
    EXPECT_EQ(mask.State(), 1u);
    mask.Reset();
    EXPECT_EQ(mask.State(), 0u);

    mask.Assign("kept text");
    EXPECT_EQ(mask.Text(), "kept text");
}

TEST(FileMaskTest, MatchIgnoresCase)
{
    CFileMask mask;
    EXPECT_EQ(mask.Match("*.txt", "Report.Txt"), 2);
    EXPECT_EQ(mask.MatchedText(), "REPORT.TXT");
    // Code page 850 letters: 0x84 a-umlaut, 0x8E A-umlaut.
    EXPECT_EQ(mask.Match("\x84*", "\x8E" "rger"), 2);
    EXPECT_EQ(mask.Match("a?c", "xAbC"), 1);
    EXPECT_EQ(mask.MatchedText(), "ABC");
}

// Whether python3 can be run at all.
bool HavePython()
{
    return std::system("python3 -c 'pass' >/dev/null 2>&1") == 0;
}

// Result 2 of MatchMask against Python's fnmatch.fnmatchcase, on generated
// masks (no trailing '?') and names without line feeds.
TEST(FileMaskTest, WholeMatchAgreesWithFnmatch)
{
    if (!HavePython())
        GTEST_SKIP() << "python3 is not available";

    std::mt19937 random(20240611);
    const std::string maskAlphabet = "AB.??**";
    const std::string nameAlphabet = "AAB.";
    std::vector<std::pair<std::string, std::string>> cases;
    while (cases.size() < 6000) {
        std::string mask;
        size_t maskLength = random() % 8;
        for (size_t i = 0; i < maskLength; ++i)
            mask.push_back(maskAlphabet[random() % maskAlphabet.size()]);
        if (!mask.empty() && mask.back() == '?')
            continue;
        std::string name;
        size_t nameLength = random() % 9;
        for (size_t i = 0; i < nameLength; ++i)
            name.push_back(nameAlphabet[random() % nameAlphabet.size()]);
        cases.emplace_back(mask, name);
    }

    char folder[] = "/tmp/zt_fnmatch_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string casesPath = std::string(folder) + "/cases.txt";
    const std::string scriptPath = std::string(folder) + "/check.py";
    {
        std::ofstream out(casesPath, std::ios::binary);
        for (const auto& c : cases)
            out << c.first << '\t' << c.second << '\n';
        std::ofstream script(scriptPath);
        script << "import fnmatch, sys\n"
                  "for line in open(sys.argv[1]):\n"
                  "    mask, name = line.rstrip('\\n').split('\\t')\n"
                  "    print(1 if fnmatch.fnmatchcase(name, mask) else 0)\n";
    }
    const std::string command = "python3 '" + scriptPath + "' '" + casesPath + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<int> expected;
    int c;
    while ((c = std::fgetc(pipe)) != EOF) {
        if (c == '0' || c == '1')
            expected.push_back(c - '0');
    }
    int status = pclose(pipe);
    std::remove(casesPath.c_str());
    std::remove(scriptPath.c_str());
    rmdir(folder);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(expected.size(), cases.size());
    // Both outcomes must be well represented for the comparison to mean much.
    size_t ones = 0;
    for (int e : expected)
        ones += e == 1;
    EXPECT_GT(ones, cases.size() / 10);
    EXPECT_GT(cases.size() - ones, cases.size() / 10);

    int wrong = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        CFileMask mask;
        bool whole = mask.MatchMask(cases[i].first, cases[i].second) == CFileMask::kWholeMatch;
        if (whole != (expected[i] == 1) && ++wrong <= 20)
            ADD_FAILURE() << "mask '" << cases[i].first << "' name '" << cases[i].second << "': fnmatch says "
                          << expected[i];
    }
    EXPECT_EQ(wrong, 0);
}

TEST(FileMaskTest, MatchIncludeExclude)
{
    CIncludeExcludeMasks masks;
    masks.include = {"*.TXT", "READ*"};
    masks.exclude = {"B*", "*.BAK"};
    CFileMask matcher;
    struct Case {
        int start;
        const char* shortName;
        const char* name;
        int result;
    };
    const Case cases[] = {
        {0, "", "a.txt", 2},
        {0, "", "Readme", 2},          // second include mask, any case
        {0, "", "b.txt", 0},           // included, then excluded
        {0, "", "a.doc", 0},           // last include result: no match
        {1, "", "a.doc", 0},           // the include masks overwrite the start result
        {0, "", "x.txtold", 0},        // first include mask gives 1, the last one's 0 counts
        {0, "", "xreadme", 1},         // the last include mask's part match counts
        {2, "", "a.doc", 2},           // start 2: no include test, no exclude hit
        {2, "", "b.doc", 0},           // start 2, then excluded
        {0, "LONGNA~1.TXT", "longname.text", 2}, // the short name, holding '~', matches
        {0, "LONGNAME.TXT", "longname.text", 0}, // a short name without '~' is not tried
        {0, "BACKUP~1.TXT", "a.txt", 0},         // excluded by the short name
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchIncludeExclude(c.start, c.shortName, c.name, matcher, masks), c.result)
            << c.name << " (" << c.shortName << ") from " << c.start;

    CIncludeExcludeMasks none;
    EXPECT_EQ(MatchIncludeExclude(1, "", "a", matcher, none), 1);
    EXPECT_EQ(MatchIncludeExclude(0, "", "a", matcher, none), 0);
    EXPECT_EQ(MatchIncludeExclude(2, "", "a", matcher, none), 2);
}

} // namespace
