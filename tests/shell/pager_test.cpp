#include "engine/shell/pager.h"

#include "engine/shell/console_input.h"
#include "engine/shell/console_screen.h"
#include "engine/shell/console_window.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/text_view.h"
#include "engine/shell/version.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "tests/shell/console_test_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

using console_test::CFakeClock;
using console_test::ReadFile;
using console_test::RowText;

namespace
{

const char* const kMessage3Prompt = "---- Press (Space ' ') key to continue ----";

// The markup table as the catalogue carries it.
const std::string kMarkupTable = std::string("!bgcrmxwXBGCRMYW|!\x10 0@P`p") +
                                 "\x80\x90\xA0\xB0\xC0\xD0\xE0\xF0" +
                                 "|ML|@FILELST.ZT@|PN|ZT.EXE|HD|/HDFunctions|IA|/IA|CF|ZT_HDCPY.INI";

// Builds a catalogue source: an empty first line, then the messages in
// ascending order, CR LF lines.
class CSourceBuilder
{
public:
    CSourceBuilder() : m_text("\r\n") {}

    // A message of one English line (and a German one when given).
    CSourceBuilder& Text(unsigned number, const std::string& english, const std::string& german = std::string())
    {
        m_text += MsgToken(number) + "\r\n";
        if (!german.empty())
            m_text += "G\"" + german + "\"\r\n";
        m_text += "E\"" + english + "\"\r\n";
        return *this;
    }

    // A script whose lines each end in a line feed.
    CSourceBuilder& Script(unsigned number, const std::vector<std::string>& lines,
                           const std::vector<std::string>& germanLines = {})
    {
        m_text += MsgToken(number) + "\r\nS //Start\r\n";
        for (const std::string& line : germanLines)
            m_text += "G\"" + line + "\\n\"\r\n";
        for (const std::string& line : lines)
            m_text += "E\"" + line + "\\n\"\r\n";
        m_text += "Q //Quit\r\n";
        return *this;
    }

    const std::string& Str() const { return m_text; }

private:
    std::string m_text;
};

// Lines "<prefix>001" .. "<prefix><count>".
std::vector<std::string> NumberedLines(const std::string& prefix, int count)
{
    std::vector<std::string> lines;
    for (int i = 1; i <= count; ++i) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%03d", i);
        lines.push_back(prefix + buffer);
    }
    return lines;
}

platform::CConsoleScreen& Screen()
{
    return platform::CConsole::Instance().Screen();
}

int MainTop()
{
    return g_mainView.m_top;
}

int MainBottom()
{
    return g_mainView.m_bottom;
}

// The row of the main view that holds `text`, or -1.
int FindInMainView(const std::string& text)
{
    for (int y = MainTop(); y <= MainBottom(); ++y)
        if (RowText(Screen(), y).find(text) != std::string::npos)
            return y;
    return -1;
}

bool MainViewIsBlank()
{
    for (int y = MainTop(); y <= MainBottom(); ++y)
        if (RowText(Screen(), y).find_first_not_of(' ') != std::string::npos)
            return false;
    return true;
}

// What the idle hook saw at each stop of the pager.
struct StopRecord
{
    std::string prompt;        // the prompt text found on the main view
    std::string lastLineSeen;  // the highest "L..." line on the view
    bool notFoundShown = false;
    bool argumentErrorShown = false;
};

std::vector<StopRecord> g_stops;
uint16_t g_answerVk = platform::kVkSpace;  // the key the hook gives at a stop
uint8_t g_answerChar = ' ';
unsigned g_idleCalls = 0;

// Called when the engine wants input and none is scripted. At a pager stop
// (a prompt on the main view's cursor row) it records the screen and answers;
// anywhere else it gives up with Esc after a long while so that a wrong
// wait fails the test instead of hanging it.
void AnswerStops(platform::CMemoryConsoleBackend& backend)
{
    const std::string row = RowText(Screen(), g_mainView.m_cursorY);
    const bool script = row.find(kPagerScriptPrompt) != std::string::npos;
    const bool message = row.find(kMessage3Prompt) != std::string::npos;
    if (script || message) {
        StopRecord record;
        record.prompt = script ? kPagerScriptPrompt : kMessage3Prompt;
        for (int y = MainTop(); y <= MainBottom(); ++y) {
            const std::string text = RowText(Screen(), y);
            if (text[0] == 'L' && text.substr(0, 4) > record.lastLineSeen)
                record.lastLineSeen = text.substr(0, 4);
            if (text.find("NotFound") != std::string::npos)
                record.notFoundShown = true;
            if (text.find("<?>") != std::string::npos)
                record.argumentErrorShown = true;
        }
        g_stops.push_back(record);
        backend.PushKey(g_answerVk, g_answerChar);
        return;
    }
    if (++g_idleCalls > 200000) {
        ADD_FAILURE() << "waited for input outside a pager stop";
        backend.PushKey(platform::kVkEscape, 0x1B);
        g_idleCalls = 0;
    }
}

class PagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_language = g_languageLetter;
        g_languageLetter = 'E';
        console_test::ConsoleTestOptions options;
        options.realCatalogue = false;  // each test loads a catalogue of its own
        options.fakeClock = true;
        m_env.Open(options);
        if (HasFatalFailure())
            return;
        m_backend = m_env.Backend();
        m_backend->SetIdleHook(&AnswerStops);
        g_stops.clear();
        g_answerVk = platform::kVkSpace;
        g_answerChar = ' ';
        g_idleCalls = 0;
        g_helpShown = false;
        g_jobMode = 0;
        g_modeFlags = 0;
    }

    void TearDown() override
    {
        m_env.Close();
        m_backend = nullptr;
        g_helpShown = false;
        g_jobMode = 0;
        g_modeFlags = 0;
        g_languageLetter = m_language;
        SetMessageSource(std::string());
    }

    // The console again, without a person at it.
    void StartHeadless()
    {
        ASSERT_EQ(m_env.ReopenConsole(false), 0);
        m_backend = m_env.Backend();
        m_backend->SetIdleHook(&AnswerStops);
    }

    // The pager fixture: message 3, the markup table and a few scripts.
    static std::string PagerSource()
    {
        return CSourceBuilder()
            .Text(kMsgPressSpaceToContinue, kMessage3Prompt)
            .Text(kMsgPagerMarkup, kMarkupTable)
            .Script(200, NumberedLines("L", 100))
            .Script(201, NumberedLines("L", 160))
            .Script(202, {"KEEP", "*PAUSE!", "AFTER"})
            .Script(203, {"GONE", "*PAU", "AFTER"})
            .Str();
    }

    console_test::CConsoleTestEnvironment m_env;
    platform::CMemoryConsoleBackend* m_backend = nullptr;
    char m_language = 'E';
};

// ------------------------------------------------------------------ markup

struct MarkupCase
{
    const char* format;
    const char* expectedText;  // the characters printed from column 0
};

TEST_F(PagerTest, ReplacementPairsTakeTheirValuesAndOtherTildesStay)
{
    SetMessageSource(PagerSource());
    const MarkupCase cases[] = {
        {"x~~ML y", "x@FILELST.ZT@ y"},
        {"~~PN and ~~CF", "ZT.EXE and ZT_HDCPY.INI"},
        // "~~Q" names no pair, and neither '~' nor 'Q' is a colour letter.
        {"~~QQ", "~~QQ"},
        // '!' holds the first position of the letters, which never matches.
        {"a~!b", "a~!b"},
        {"end~", "end~"},
    };
    for (const MarkupCase& c : cases) {
        SCOPED_TRACE(c.format);
        g_mainView.Clear();
        PagerState state;
        state.Init(0, 0, 0xF0);
        PagedPrint(state, c.format);
        const std::string row = RowText(Screen(), MainBottom());
        EXPECT_EQ(row.substr(0, std::string(c.expectedText).size() + 1), std::string(c.expectedText) + " ");
    }
}

struct ColourCase
{
    char letter;
    uint8_t attribute;  // from the table: the letter's position in field 0
};

TEST_F(PagerTest, ColourLettersPrintTheFollowingTextInTheirAttribute)
{
    SetMessageSource(PagerSource());
    const ColourCase cases[] = {{'b', 0x10}, {'g', 0x20}, {'w', 0x70}, {'X', 0x80}, {'Y', 0xE0}, {'W', 0xF0}};
    for (const ColourCase& c : cases) {
        SCOPED_TRACE(std::string(1, c.letter));
        g_mainView.Clear();
        PagerState state;
        state.Init(0, 0, 0x1E);
        const std::string format = std::string("a~") + c.letter + "WORD";
        PagedPrint(state, format);
        const int y = MainBottom();
        // The escape takes no column: "a" then "WORD" right behind it.
        EXPECT_EQ(RowText(Screen(), y).substr(0, 6), "aWORD ");
        EXPECT_EQ(Screen().Cell(0, y).attribute, 0x1E);
        for (int x = 1; x <= 4; ++x)
            EXPECT_EQ(Screen().Cell(x, y).attribute, c.attribute) << "column " << x;
    }
}

TEST_F(PagerTest, ArgumentsAreFormattedAndMissingOnesCounted)
{
    SetMessageSource(PagerSource());
    PagerState state;
    state.Init(0, 2, 0xF0);
    EXPECT_EQ(PagedPrint(state, "n=%u s=%s", 42u, "file"), 0u);
    EXPECT_EQ(RowText(Screen(), MainBottom()).substr(0, 14), "  n=42 s=file ");
    // A missing argument is counted and printed as "<?>".
    EXPECT_EQ(PagedPrint(state, "\n%s"), 1u);
}

// ------------------------------------------------------------- pause lines

TEST_F(PagerTest, PauseLineWithBangKeepsTheScreenAfterTwoEmptyLines)
{
    SetMessageSource(PagerSource());
    m_backend->SetIdleHook(nullptr);
    m_backend->PushKey(platform::kVkSpace, ' ');
    PagerState state;
    state.Init(0, 0, 0xF0);
    PagedPrint(state, "KEEP\n");
    PagedPrint(state, "*PAUSE!");
    EXPECT_EQ(m_backend->PendingEvents(), 1u) << "the stop took the key";
    // KEEP was printed on the bottom row and scrolled up once by its line
    // feed, twice more by the two empty lines; the prompt stands on the
    // bottom row.
    const int bottom = MainBottom();
    EXPECT_EQ(RowText(Screen(), bottom - 3).substr(0, 5), "KEEP ");
    EXPECT_EQ(RowText(Screen(), bottom - 2), std::string(80, ' '));
    EXPECT_EQ(RowText(Screen(), bottom - 1), std::string(80, ' '));
    EXPECT_EQ(RowText(Screen(), bottom).substr(0, std::string(kMessage3Prompt).size()), kMessage3Prompt);
    EXPECT_EQ(state.m_lineCount, 1);
    EXPECT_EQ(state.m_enabled, 1);
}

TEST_F(PagerTest, PauseLinesWithoutBangClearTheScreen)
{
    SetMessageSource(PagerSource());
    m_backend->SetIdleHook(nullptr);
    // A bare "*PAU" has no seventh character to look at; "*PAUSE" has one
    // that is not '!'.
    for (const char* pause : {"*PAU", "*PAUSE", "*PAUSE?"}) {
        SCOPED_TRACE(pause);
        g_consoleInput.Reset();
        m_backend->PushKey(platform::kVkSpace, ' ');
        PagerState state;
        state.Init(0, 0, 0xF0);
        PagedPrint(state, "GONE\n");
        PagedPrint(state, pause);
        EXPECT_EQ(m_backend->PendingEvents(), 1u) << "the stop took the key";
        EXPECT_TRUE(MainViewIsBlank());
        EXPECT_EQ(state.m_lineCount, 1);
        m_backend->FlushInput();
    }
}

TEST_F(PagerTest, PauseLinesInsideAScriptStopAndTheScriptGoesOn)
{
    SetMessageSource(PagerSource());
    PagerState keep;
    keep.Init(0, 0, 0xF0);
    PagedPrint(keep, MsgToken(202));
    ASSERT_EQ(g_stops.size(), 1u);
    EXPECT_EQ(g_stops[0].prompt, kPagerScriptPrompt);
    EXPECT_NE(FindInMainView("KEEP"), -1);
    EXPECT_NE(FindInMainView("AFTER"), -1);

    g_stops.clear();
    PagerState clear;
    clear.Init(0, 0, 0xF0);
    PagedPrint(clear, MsgToken(203));
    ASSERT_EQ(g_stops.size(), 1u);
    EXPECT_EQ(FindInMainView("GONE"), -1);
    EXPECT_NE(FindInMainView("AFTER"), -1);
}

// ---------------------------------------------------------------- screenfuls

TEST_F(PagerTest, HundredScriptLinesInThirtyRowsStopThreeTimes)
{
    SetMessageSource(PagerSource());
    ASSERT_EQ(g_mainView.m_height, 30);
    PagerState state;
    state.Init(0, 0, 0xF0);
    EXPECT_EQ(PagedPrint(state, MsgToken(200)), 0u);
    ASSERT_EQ(g_stops.size(), 3u);
    // A stop comes after every 30 lines, while a script is read with the
    // fixed prompt (message 3 would end the script).
    const char* const lastSeen[] = {"L030", "L060", "L090"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g_stops[i].prompt, kPagerScriptPrompt);
        EXPECT_EQ(g_stops[i].lastLineSeen, lastSeen[i]);
    }
    // Lines 91 to 100 after the third clear.
    EXPECT_EQ(FindInMainView("L090"), -1);
    EXPECT_NE(FindInMainView("L091"), -1);
    EXPECT_EQ(FindInMainView("L100"), MainBottom() - 1);
    EXPECT_EQ(state.m_lineCount, 10);
    EXPECT_EQ(state.m_enabled, 1);
}

TEST_F(PagerTest, EscAtTheFirstStopPrintsNothingMore)
{
    SetMessageSource(PagerSource());
    g_answerVk = platform::kVkEscape;
    g_answerChar = 0x1B;
    PagerState state;
    state.Init(0, 0, 0xF0);
    PagedPrint(state, MsgToken(200));
    ASSERT_EQ(g_stops.size(), 1u);
    EXPECT_EQ(state.m_enabled, 0);
    EXPECT_TRUE(MainViewIsBlank());
    // The same pager prints nothing for the rest of its job.
    PagedPrint(state, "MORE\n");
    PagedPrint(state, MsgToken(200));
    EXPECT_TRUE(MainViewIsBlank());
    EXPECT_EQ(g_stops.size(), 1u);

    // A new job reads the script from its first line again.
    g_answerVk = platform::kVkSpace;
    g_answerChar = ' ';
    g_stops.clear();
    PagerState next;
    next.Init(0, 0, 0xF0);
    PagedPrint(next, MsgToken(200));
    ASSERT_EQ(g_stops.size(), 3u);
    EXPECT_EQ(g_stops[0].lastLineSeen, "L030");
    EXPECT_NE(FindInMainView("L100"), -1);
}

TEST_F(PagerTest, AScriptOfMoreThan149LinesStopsAt149)
{
    SetMessageSource(PagerSource());
    PagerState state;
    state.Init(0, 0, 0xF0);
    PagedPrint(state, MsgToken(201));
    // Stops after lines 30, 60, 90 and 120; lines 121 to 149 remain.
    EXPECT_EQ(g_stops.size(), 4u);
    EXPECT_EQ(FindInMainView("L149"), MainBottom() - 1);
    EXPECT_EQ(FindInMainView("L150"), -1);
    EXPECT_EQ(state.m_lineCount, 29);
}

TEST_F(PagerTest, LinesCountOnAcrossCallsOfOneJob)
{
    SetMessageSource(PagerSource());
    PagerState state;
    state.Init(27, 0, 0xF0);
    PagedPrint(state, "one\n");
    PagedPrint(state, "two\n");
    EXPECT_TRUE(g_stops.empty());
    PagedPrint(state, "three\n");
    ASSERT_EQ(g_stops.size(), 1u);
    EXPECT_EQ(g_stops[0].prompt, kMessage3Prompt);
    EXPECT_EQ(state.m_lineCount, 0);
    EXPECT_TRUE(MainViewIsBlank());
}

TEST_F(PagerTest, NothingPrintsWhileAMaskBitIsMissing)
{
    SetMessageSource(PagerSource());
    PagerState state;
    state.Init(0, 0, 0xF0);
    state.m_enabled = 5;
    state.m_mask = 2;
    PagedPrint(state, "HIDDEN\n");
    PagedPrint(state, MsgToken(200));
    EXPECT_TRUE(MainViewIsBlank());
    state.m_mask = 4;
    PagedPrint(state, "SHOWN\n");
    EXPECT_NE(FindInMainView("SHOWN"), -1);
}

TEST_F(PagerTest, WithoutAPersonStopsDoNotWait)
{
    SetMessageSource(PagerSource());
    StartHeadless();
    testing::internal::CaptureStderr();
    PagerState state;
    state.Init(0, 0, 0xF0);
    PagedPrint(state, MsgToken(200));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(g_stops.empty());
    EXPECT_EQ(state.m_enabled, 1);
    EXPECT_NE(FindInMainView("L100"), -1);
    size_t lines = 0;
    for (size_t at = log.find("paged output"); at != std::string::npos; at = log.find("paged output", at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u);
}

// -------------------------------------------------------------- usage screen

// Every message of the usage screen as a one-line script "M<number>", 16
// and 17 as texts that use their argument as a colour escape.
const unsigned kUsageScripts[] = {kMsgUsageTitle,           kMsgUsageDiskFunctionsHeading,
                                  kMsgUsageDiskFunctions,   kMsgUsageOptions,
                                  kMsgUsageNotesHeading,    kMsgUsageResultNote,
                                  kMsgUsageTransferHeading, kMsgUsageExamplesHeading,
                                  kMsgUsageExamples,        kMsgUsageExitCodesHeading,
                                  kMsgUsageExitCodes,       kMsgUsageFilesHeading,
                                  kMsgUsageFiles,           kMsgUsageUnattendedNote,
                                  kMsgUsageLanguageNote,    kMsgUsageLanguageKeyNote,
                                  kMsgUsageSynopsis};

std::string Marker(unsigned number)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "M%03u", number);
    return buffer;
}

std::string UsageSource()
{
    std::set<unsigned> numbers(std::begin(kUsageScripts), std::end(kUsageScripts));
    numbers.insert({kMsgPressSpaceToContinue, kMsgPagerMarkup, kMsgUsageImportantNote, kMsgUsageHotKeyNote,
                    kMsgHelpTopicKeys, kMsgHelpTopicList, kMsgHelpTopicPrompt});
    const std::set<unsigned> scripts(std::begin(kUsageScripts), std::end(kUsageScripts));
    CSourceBuilder source;
    for (unsigned number : numbers) {
        if (scripts.count(number) != 0)
            source.Script(number, {Marker(number)});
        else if (number == kMsgPressSpaceToContinue)
            source.Text(number, kMessage3Prompt);
        else if (number == kMsgPagerMarkup)
            source.Text(number, kMarkupTable);
        else if (number == kMsgHelpTopicKeys)
            source.Text(number, "BAAFHPBMA");
        else if (number == kMsgHelpTopicList)
            source.Text(number, "A  all\\nF  transfer");
        else if (number == kMsgHelpTopicPrompt)
            source.Text(number, "Select Help topic:");
        else
            source.Text(number, "\xDA%c" + Marker(number) + "\\n");
    }
    return source.Str();
}

// The usage messages in the order the screen prints them.
const unsigned kUsageOrder[] = {6, 170, 7, 8, 38, 9, 13, 16, 17, 18, 52, 56, 86, 88, 101, 103, 125, 165, 166};

struct UsageCase
{
    const char* name;
    std::string keys;       // typed into the topic box; empty: none
    bool countdown;         // an unattended run lets the countdown expire
    char language;
    std::set<unsigned> shown;
    bool productLine;
    bool helpShownAfter;
};

const std::set<unsigned> kNotes = {13, 16, 17, 18, 52, 56, 86, 88, 101, 103, 125};

std::set<unsigned> Union(std::set<unsigned> a, const std::set<unsigned>& b)
{
    a.insert(b.begin(), b.end());
    return a;
}

TEST_F(PagerTest, UsageScreenShowsTheSectionsOfTheChosenTopic)
{
    // Button numbers are positions in "BAAFHPBMA" minus 1: A 1, F 2, H 3,
    // P 4, B 5, M 6. A section prints when its mask (1 for the banner and
    // the disk functions, 2 from message 38 on) is contained in the number.
    const std::set<unsigned> banner = {6, 170};
    const std::set<unsigned> disk = {6, 170, 7, 8};
    const std::set<unsigned> fromTransfer = Union({38, 9}, kNotes);
    const UsageCase cases[] = {
        {"A", "A", false, 'E', disk, false, false},
        {"a", "a", false, 'E', disk, false, false},
        {"F", "F", false, 'E', fromTransfer, true, false},
        {"F German", "F", false, 'G', Union(fromTransfer, {165, 166}), true, false},
        {"H", "H", false, 'E', {9}, false, true},
        {"P", "P", false, 'E', {}, false, false},
        {"B", "B", false, 'E', banner, false, false},
        {"M", "M", false, 'E', fromTransfer, true, false},
        {"Esc", "\x1B", false, 'E', banner, false, false},
        {"Enter", "\r", false, 'E', disk, false, false},
        // The countdown takes the Esc letter B with bit 7 set (0x85), which
        // counts as button 5.
        {"countdown", "", true, 'E', banner, false, false},
    };
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_languageLetter = c.language;
        SetMessageSource(UsageSource());
        g_helpShown = false;
        g_jobMode = c.countdown ? 1 : 0;
        g_consoleInput.Reset();
        m_backend->FlushInput();
        m_backend->PushText(c.keys);
        g_mainView.Clear();
        const int32_t before = CFakeClock::Now();

        ShowUsage();

        for (unsigned number : kUsageOrder) {
            const bool expected = c.shown.count(number) != 0;
            EXPECT_EQ(FindInMainView(Marker(number)) != -1, expected) << "message " << number;
        }
        EXPECT_EQ(FindInMainView(kProductName) != -1, c.productLine);
        EXPECT_EQ(g_helpShown, c.helpShownAfter);
        EXPECT_TRUE(g_stops.empty());
        if (c.countdown) {
            EXPECT_GE(CFakeClock::Now() - before, 250000);
        }
    }
}

TEST_F(PagerTest, UsageScreenPrintsInTheSectionAttributes)
{
    SetMessageSource(UsageSource());
    m_backend->PushText("F");
    ShowUsage();
    const struct
    {
        unsigned number;
        uint8_t attribute;
    } expected[] = {{38, 0x2F}, {9, 0x2F}, {13, 0xD0}, {52, 0x3F}, {56, 0xE0}, {86, 0xA0}, {125, 0xA0},
                    // 16 and 17 are given the attribute byte 0xD0 for their
                    // colour escape: 0xD0 - 1.
                    {16, 0xCF}, {17, 0xCF}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.number);
        const int y = FindInMainView(Marker(e.number));
        ASSERT_NE(y, -1);
        // The pager prints at column 1.
        EXPECT_EQ(RowText(Screen(), y).substr(0, 5), " " + Marker(e.number));
        EXPECT_EQ(Screen().Cell(1, y).attribute, e.attribute);
    }
    // From the top row of the main view: message 38 first.
    EXPECT_EQ(FindInMainView(Marker(38)), MainTop());
}

TEST_F(PagerTest, UsageScreenAsksOnlyUntilTheOptionsTopicWasChosen)
{
    SetMessageSource(UsageSource());
    m_backend->PushText("H");
    ShowUsage();
    EXPECT_TRUE(g_helpShown);
    // No box any more: the key stays where it is.
    m_backend->PushText("F");
    const size_t pending = m_backend->PendingEvents();
    g_mainView.Clear();
    ShowUsage();
    EXPECT_EQ(m_backend->PendingEvents(), pending);
    EXPECT_EQ(FindInMainView(Marker(13)), -1);
}

TEST_F(PagerTest, UsageScreenWithoutAPersonShowsTheBannerAtOnce)
{
    SetMessageSource(UsageSource());
    StartHeadless();
    testing::internal::CaptureStderr();
    const int32_t before = CFakeClock::Now();
    ShowUsage();
    testing::internal::GetCapturedStderr();
    EXPECT_LT(CFakeClock::Now() - before, 250000);
    EXPECT_NE(FindInMainView(Marker(6)), -1);
    EXPECT_NE(FindInMainView(Marker(170)), -1);
    EXPECT_EQ(FindInMainView(Marker(7)), -1);
}

// The whole usage screen from the real catalogue, in both languages, with a
// Space at every stop.
TEST_F(PagerTest, UsageScreenOfTheRealCatalogueRunsToItsEnd)
{
    const char* root = std::getenv("ZT_TEST_SOURCE_DIR");
    ASSERT_NE(root, nullptr) << "ZT_TEST_SOURCE_DIR names the source tree";
    const std::string source = ReadFile(std::string(root) + "/resources/ZT32.msp");
    ASSERT_FALSE(source.empty());
    for (char language : {'E', 'G'}) {
        SCOPED_TRACE(std::string(1, language));
        g_languageLetter = language;
        SetMessageSource(source);
        g_helpShown = false;
        g_stops.clear();
        g_consoleInput.Reset();
        m_backend->FlushInput();
        // M: everything after the introduction, notes included.
        m_backend->PushText("M");
        ShowUsage();
        EXPECT_FALSE(g_stops.empty());
        for (const StopRecord& stop : g_stops) {
            EXPECT_FALSE(stop.notFoundShown);
            EXPECT_FALSE(stop.argumentErrorShown);
        }
        EXPECT_NE(FindInMainView(kProductName), -1) << "the product line ends the screen";
        EXPECT_EQ(FindInMainView("NotFound"), -1);
        EXPECT_EQ(FindInMainView("<?>"), -1);
        EXPECT_EQ(FindInMainView("~~"), -1);
    }
}

}  // namespace
