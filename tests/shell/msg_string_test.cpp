// CMsgString: token expansion against a small catalogue, its bounds on
// nested and cyclic messages, formatting, and the paths that never expand.
#include "engine/shell/msg_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/shell/message_catalogue.h"
#include "engine/shell/msg_token.h"

namespace {

std::string T(unsigned number)
{
    return MsgToken(number);
}

CMsgString Raw(std::string text)
{
    return CMsgString::Raw(std::move(text));
}

// A catalogue source of English messages: the leading empty line, then per
// message its header (the three token bytes) and one E line, CR LF each.
std::string CatalogueSource(const std::vector<std::pair<unsigned, std::string>>& messages)
{
    std::string source = "\r\n";
    for (const auto& m : messages)
        source += T(m.first) + "\r\n" + "E\"" + m.second + "\"\r\n";
    return source;
}

class MsgStringTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_savedSource = MessageSource();
        m_savedLanguage = g_languageLetter;
        g_languageLetter = 'E';
    }

    void TearDown() override
    {
        SetMessageTextLookup(nullptr);
        g_languageLetter = m_savedLanguage;
        SetMessageSource(m_savedSource);
        EXPECT_EQ(MessageExpansionDepth(), 0);
    }

    // Loads the messages; loading again also empties the lookup cache.
    void Use(const std::vector<std::pair<unsigned, std::string>>& messages)
    {
        SetMessageSource(CatalogueSource(messages));
    }

private:
    std::string m_savedSource;
    char m_savedLanguage = 'G';
};

TEST_F(MsgStringTest, EveryWayOfGivingTextExpandsEveryOccurrence)
{
    Use({{10, "ten"}, {130, "one-thirty"}});
    const std::string text = "<" + T(10) + "|" + T(130) + "|" + T(10) + ">";
    const std::string expected = "<ten|one-thirty|ten>";

    EXPECT_EQ(CMsgString(text).Str(), expected);
    EXPECT_EQ(CMsgString(text.c_str()).Str(), expected);
    CMsgString assigned;
    assigned = text;
    EXPECT_EQ(assigned.Str(), expected);
    assigned = text.c_str();
    EXPECT_EQ(assigned.Str(), expected);

    // A message the catalogue does not hold.
    EXPECT_EQ(CMsgString("[" + T(99) + "]").Str(), "[NotFound]");
}

TEST_F(MsgStringTest, TwentyFiveTokensLeaveTheLastFive)
{
    std::vector<std::pair<unsigned, std::string>> messages;
    std::string text;
    std::string expected;
    for (unsigned i = 0; i < 25; ++i) {
        unsigned number = 201 + i;
        messages.emplace_back(number, "m" + std::to_string(number));
        text += T(number) + ",";
        expected += (i < 20 ? "m" + std::to_string(number) : T(number)) + ",";
    }
    Use(messages);
    EXPECT_EQ(CMsgString(text).Str(), expected);
}

TEST_F(MsgStringTest, A0xF9WithoutTokenBytesEndsTheExpansion)
{
    Use({{10, "ten"}, {11, "eleven"}});
    const std::string stray = std::string("\xF9") + "Z";
    struct Case
    {
        std::string in;
        std::string out;
    } cases[] = {
        {T(10) + " " + stray + " " + T(11), "ten " + stray + " " + T(11)},
        {stray + " " + T(10), stray + " " + T(10)},
        // A token found before the stray byte is replaced everywhere.
        {T(10) + " " + stray + " " + T(10) + T(11), "ten " + stray + " ten" + T(11)},
        {T(10) + "\xF9", "ten\xF9"},                       // cut at the end
        {T(10) + std::string("\xF9\x80"), "ten" + std::string("\xF9\x80")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CMsgString(c.in).Str(), c.out);
}

TEST_F(MsgStringTest, OutsideTextIsNeverExpanded)
{
    Use({{10, "ten"}});
    EXPECT_EQ(CMsgString::Raw("file" + T(10)).Str(), "file" + T(10));

    CMsgString s = Raw("a");
    s += T(10);
    s.Append(T(10));
    s += 'z';
    EXPECT_EQ(s.Str(), "a" + T(10) + T(10) + "z");

    // Cutting does not expand what stays.
    CMsgString cut = Raw(T(10) + "abc");
    cut.PadOrCut(4);
    EXPECT_EQ(cut.Str(), T(10) + "a");
    cut.PadOrCut(8);
    EXPECT_EQ(cut.Str(), T(10) + "a    ");

    // A replacement (a file name, say) that holds a token stays as it is.
    CMsgString line = Raw("name: X, X");
    EXPECT_EQ(line.ReplaceText("X", "f" + T(10)), 2);
    EXPECT_EQ(line.Str(), "name: f" + T(10) + ", f" + T(10));

    // Copies keep what they copy.
    CMsgString copy = line;
    EXPECT_EQ(copy, line);
}

TEST_F(MsgStringTest, FormatExpandsTheFormatButNeverTheArguments)
{
    Use({{300, "file %s missing"}, {301, "ten"}});
    CMsgString s;
    EXPECT_EQ(s.Format(T(300), "a" + T(301)), 0u);
    EXPECT_EQ(s.Str(), "file a" + T(301) + " missing");

    EXPECT_EQ(s.AppendFormat(" (%d, %s)", 7, T(301)), 0u);
    EXPECT_EQ(s.Str(), "file a" + T(301) + " missing (7, " + T(301) + ")");

    // A message string as an argument is printed as it stands.
    const CMsgString name = Raw("f" + T(301));
    EXPECT_EQ(s.Format("[%s]", name), 0u);
    EXPECT_EQ(s.Str(), "[f" + T(301) + "]");

    // The format may be the string's own text.
    CMsgString self = Raw("%d%%");
    self.Format(self, 50);
    EXPECT_EQ(self.Str(), "50%");

    std::string target = "old";
    EXPECT_EQ(FormatWithLimit(target, 6, T(301) + " %d", 1234567), 0u);
    EXPECT_EQ(target, "ten 1");
}

TEST_F(MsgStringTest, FormatIsCutAt1019Characters)
{
    const std::string long1200(1200, 'x');
    CMsgString s;
    s.Format("%s", long1200);
    EXPECT_EQ(s.Str(), long1200.substr(0, 1019));
    s.Format(long1200);  // as the format itself
    EXPECT_EQ(s.Str(), long1200.substr(0, 1019));

    s.FormatV(11, "%s", "abcdefghijklmnop");
    EXPECT_EQ(s.Str(), "abcdefghij");
    s.FormatV(0, "%s", "abc");
    EXPECT_EQ(s.Str(), "");

    // AppendFormat cuts the appended piece, not the string.
    CMsgString longer = Raw(std::string(2000, 'y'));
    longer.AppendFormat("%s", long1200);
    EXPECT_EQ(longer.Str(), std::string(2000, 'y') + long1200.substr(0, 1019));
}

TEST_F(MsgStringTest, FormatReportsWrongAndMissingArguments)
{
    CMsgString s;
    // %s given a number, %d given a text, %lu given nothing.
    EXPECT_EQ(s.Format("%s|%d|%lu", 5, "x"), 3u);
    EXPECT_EQ(s.Str(), "<?>|<?>|<?>");
    EXPECT_EQ(s.Format("%d and %d", 1), 1u);
    EXPECT_EQ(s.Str(), "1 and <?>");
    // A 64-bit value where the dialect takes 32 bits.
    EXPECT_EQ(s.Format("%lu", uint64_t(5)), 1u);
    EXPECT_EQ(s.Format("%I64u", uint64_t(5)), 0u);
    EXPECT_EQ(s.Str(), "5");
    EXPECT_EQ(s.Format("no conversions"), 0u);
}

TEST_F(MsgStringTest, ReplaceTextTable)
{
    struct Case
    {
        std::string text;
        std::string find;
        std::string with;
        bool onlyAtStart;
        int count;
        std::string out;
    } cases[] = {
        {"aXbXc", "X", "yy", false, 2, "ayybyyc"},
        {"aaaa", "aa", "b", false, 2, "bb"},       // matches do not overlap
        {"ab", "a", "aa", false, 1, "aab"},        // the replacement is not searched again
        {"XaX", "X", "-", true, 1, "-aX"},         // at the start only, once
        {"aX", "X", "-", true, 0, "aX"},
        {"ab", "abc", "-", false, 0, "ab"},        // shorter than the text sought
        {"ab", "", "-", false, 0, "ab"},
        {"abab", "ab", "", false, 2, ""},
    };
    for (const Case& c : cases) {
        CMsgString s = Raw(c.text);
        EXPECT_EQ(s.ReplaceText(c.find, c.with, c.onlyAtStart), c.count) << c.text << " " << c.find;
        EXPECT_EQ(s.Str(), c.out) << c.text << " " << c.find;
    }
}

TEST_F(MsgStringTest, CaseFieldAndEndHelpers)
{
    // CP850: o-umlaut 0x94 upper-cases to 0x99.
    CMsgString upper = CMsgString::MakeUpperCopy("Datei gel\x94scht");
    EXPECT_EQ(upper.Str(), "DATEI GEL\x99SCHT");
    EXPECT_EQ(upper.FindNoCase("gel\x94"), 6);
    EXPECT_EQ(upper.FindNoCase("xyz"), -1);
    CMsgString s;
    s.AssignUpper("abc");
    EXPECT_EQ(s.Str(), "ABC");
    s = Raw("mixed Case");
    s.MakeUpper();
    EXPECT_EQ(s.Str(), "MIXED CASE");

    CMsgString fields = Raw("a| b |c");
    EXPECT_EQ(fields.GetPipeField(1), "b");
    EXPECT_EQ(fields.GetPipeField(3), "");

    struct Case
    {
        std::string in;
        std::string appended;
        std::string removed;
    } cases[] = {{"a", "a/", "a"}, {"a/", "a/", "a"}, {"", "/", ""}, {"//", "//", "/"}};
    for (const Case& c : cases) {
        CMsgString a = Raw(c.in);
        a.AppendIfMissing('/');
        EXPECT_EQ(a.Str(), c.appended) << c.in;
        CMsgString r = Raw(c.in);
        r.RemoveTrailing('/');
        EXPECT_EQ(r.Str(), c.removed) << c.in;
    }
}

// --- Nested messages, cycles and the bounds of expansion -------------------

TEST_F(MsgStringTest, AMessageHoldingItsOwnTokenKeepsItOnce)
{
    Use({{20, "[a " + T(20) + "]"}});
    EXPECT_EQ(CMsgString(T(20)).Str(), "[a " + T(20) + "]");
}

TEST_F(MsgStringTest, TwoMessagesHoldingEachOtherStopWhereTheCycleCloses)
{
    const std::vector<std::pair<unsigned, std::string>> messages = {{20, "[a " + T(21) + "]"},
                                                                     {21, "[b " + T(20) + "]"}};
    // 20 is looked up, its text brings 21, whose text brings 20 again: that
    // one is being expanded already and stays.
    Use(messages);
    EXPECT_EQ(CMsgString(T(20)).Str(), "[a [b " + T(20) + "]]");
    Use(messages);
    EXPECT_EQ(CMsgString(T(21)).Str(), "[b [a " + T(21) + "]]");
}

TEST_F(MsgStringTest, ATokenLeftByACycleDoesNotStopTheTokensBehindIt)
{
    Use({{20, "[a " + T(20) + " " + T(22) + "]"}, {22, "c"}});
    EXPECT_EQ(CMsgString("<" + T(20) + T(22) + ">").Str(), "<[a " + T(20) + " c]c>");
}

int g_lookups = 0;
int g_deepest = 0;

std::string CountingLookup(const char* key)
{
    ++g_lookups;
    g_deepest = std::max(g_deepest, MessageExpansionDepth());
    return GetMessageText(key);
}

TEST_F(MsgStringTest, CyclesThatDoubleTheirTokensStayFewAndShort)
{
    // Each message holds both tokens twice: left alone this doubles at every
    // level. Only a handful of lookups happen and the text stays short.
    const std::string four = T(20) + T(20) + T(21) + T(21);
    Use({{20, "a" + four}, {21, "b" + four}});
    g_lookups = 0;
    SetMessageTextLookup(CountingLookup);
    CMsgString s(T(20));
    EXPECT_LE(g_lookups, 10);
    EXPECT_LT(s.length(), 500u);
    EXPECT_EQ(s[0], 'a');
}

TEST_F(MsgStringTest, NestingStopsAtEightRunningExpansions)
{
    // A chain: message 301 holds 302's token, ..., 311 holds 312's, 312 is
    // plain. Message k's text is expanded while k - 300 expansions run, so
    // 308's text (read with eight running) is taken as it stands; the
    // deepest running expansion then replaces the remaining tokens itself.
    std::vector<std::pair<unsigned, std::string>> messages;
    std::string expected;
    for (unsigned k = 301; k <= 312; ++k) {
        messages.emplace_back(k, "m" + std::to_string(k) + (k < 312 ? T(k + 1) : std::string()));
        expected += "m" + std::to_string(k);
    }
    Use(messages);
    g_lookups = 0;
    g_deepest = 0;
    SetMessageTextLookup(CountingLookup);
    EXPECT_EQ(CMsgString(T(301)).Str(), expected);
    EXPECT_EQ(g_deepest, kMaxExpansionDepth);
    EXPECT_EQ(g_lookups, 12);
}

// An endless catalogue: message n's text is a letter and message n + 1's
// token, expanded as the catalogue expands what it reads.
std::string EndlessLookup(const char* key)
{
    ++g_lookups;
    g_deepest = std::max(g_deepest, MessageExpansionDepth());
    int number = MsgTokenNumber(reinterpret_cast<const unsigned char*>(key), 3);
    return CMsgString("x" + T(unsigned(number + 1) % 10000)).Str();
}

TEST_F(MsgStringTest, AnEndlessChainEndsAfterTheLookupBudget)
{
    // Twenty rounds at each of eight levels would be 20^8 lookups; the
    // budget of the outermost expansion ends it.
    g_lookups = 0;
    g_deepest = 0;
    SetMessageTextLookup(EndlessLookup);
    CMsgString s(T(1));
    EXPECT_EQ(g_lookups, kMaxLookupsPerExpansion);
    EXPECT_LE(g_deepest, kMaxExpansionDepth);
    EXPECT_EQ(MessageExpansionDepth(), 0);
    EXPECT_EQ(s[0], 'x');
    EXPECT_NE(s.Str().find('\xF9'), std::string::npos);  // tokens remain
    EXPECT_LE(s.length(), size_t(4 * kMaxLookupsPerExpansion));

    // The next string has a budget of its own.
    g_lookups = 0;
    CMsgString t("<" + T(5000) + ">");
    EXPECT_EQ(g_lookups, kMaxLookupsPerExpansion);
    EXPECT_EQ(t.Str().substr(0, 2), "<x");
}

TEST_F(MsgStringTest, RepeatedTokensNestedDeepStopAtTheLengthLimit)
{
    // 401 holds 402's token 100 times, 402 holds 403's 100 times, and so on:
    // expanded in full, 401 would be 100^4 times 403's 40 bytes. Expansion
    // stops where the next replacement would pass the limit.
    auto hundredOf = [](unsigned number) {
        std::string text;
        for (int i = 0; i < 100; ++i)
            text += T(number);
        return text;
    };
    Use({{401, hundredOf(402)}, {402, hundredOf(403)}, {403, hundredOf(404)}, {404, std::string(40, 'x')}});
    CMsgString s(T(401));
    EXPECT_LE(s.length(), kMaxExpandedLength);
    EXPECT_NE(s.Str().find('\xF9'), std::string::npos);  // what did not fit stays a token
    EXPECT_EQ(MessageExpansionDepth(), 0);

    // Within the limit, every occurrence is replaced.
    Use({{401, hundredOf(404)}, {404, std::string(40, 'x')}});
    EXPECT_EQ(CMsgString(T(401)).Str(), std::string(4000, 'x'));
}

}  // namespace
