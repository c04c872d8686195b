/*
 * Feeds scripted key presses and mouse clicks to the list box through an in-memory console, then
 * compares the returned number, the way the box ended, the presented screen and the global run
 * settings with the expected ones. When a box finds no input waiting, the console calls an idle
 * hook, which takes the next step from a global queue, moves a fake clock forward and lets the
 * step look at the screen and push input. Steps therefore have to be queued before the box opens,
 * and queue and settings are reset around each test. A derived fixture adds a work folder and
 * changed environment variables for the actions that write files or start programs.
 */
#include "engine/shell/list_box.h"

#include "engine/shell/console_input.h"
#include "engine/shell/console_screen.h"
#include "engine/shell/console_window.h"
#include "engine/shell/list_box_switches.h"
#include "engine/shell/message_box.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/run_settings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "tests/shell/console_test_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using console_test::CFakeClock;
using console_test::ReadFile;
using console_test::RowText;
using console_test::ScreenHolds;
using platform::CMemoryConsoleBackend;
using platform::ConsoleInputEvent;

namespace
{

// ---------------------------------------------------------------- script

// One step of a scripted user: when the box finds no input waiting, the
// clock moves on by `advanceMs` and `act` runs (it pushes the next input
// and may look at the screen).
struct Step
{
    // Applied before `act` runs, so it is the pause in front of this step's input, not after it.
    int32_t advanceMs;
    std::function<void(CMemoryConsoleBackend&)> act;
};

// Run() appends at the back and ScriptHook takes from the front. Steps that a box did not use stay
// queued and would be fed to the next box, so a test that opens several boxes has to use up or
// clear its steps.
std::deque<Step> g_script;
// Set when the box asked for input after the script's end; Esc is pushed
// then so that no test can hang.
bool g_ranDry = false;
// Counts over the whole test, not per box; SetUp sets it back to zero.
int g_dryCalls = 0;
// While set, running dry only moves the clock (waits for a time-out); Esc
// comes after this many dry calls.
int g_patientDryCalls = 0;

// Does one step per call, so the box handles and redraws for one step's input before the next step
// runs. That is why a step can check on the screen what the previous key did.
void ScriptHook(CMemoryConsoleBackend& backend)
{
    if (!g_script.empty()) {
        // The step is moved out and removed before it runs, so the queue is already in its next
        // state while `act` executes.
        Step step = std::move(g_script.front());
        g_script.pop_front();
        CFakeClock::Advance(step.advanceMs);
        if (step.act)
            step.act(backend);
        return;
    }
    // Tests check this flag to prove that their own keys ended the box and not the Esc pushed
    // below.
    g_ranDry = true;
    // With the default limit of 0 the first dry call already pushes Esc (1 > 0). The time-out
    // tests set a limit so high that the time-out comes first.
    if (++g_dryCalls > g_patientDryCalls)
        backend.PushKey(platform::kVkEscape, 0x1B);
}

bool FileExists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

constexpr uint32_t kAlt = platform::kLeftAltPressed;
constexpr uint32_t kCtrl = platform::kLeftCtrlPressed;
constexpr uint32_t kShift = platform::kShiftPressed;

// Function key codes are consecutive, so F5 is the code of F1 plus 4. `n` counts from 1.
uint16_t Fn(int n)
{
    return uint16_t(platform::kVkF1 + n - 1);
}

// Keys as a user presses them.
struct Key
{
    // The box gets both the key code and the character, as a real console delivers them; keys that
    // type nothing carry character 0.
    uint16_t vk;
    uint8_t character;
    uint32_t state;
};
const Key kEnter{platform::kVkReturn, '\r', 0};
const Key kEsc{platform::kVkEscape, 0x1B, 0};
const Key kSpace{platform::kVkSpace, ' ', 0};
const Key kDown{platform::kVkDown, 0, 0};
const Key kUp{platform::kVkUp, 0, 0};
const Key kHome{platform::kVkHome, 0, 0};
const Key kEnd{platform::kVkEnd, 0, 0};
const Key kPgDn{platform::kVkNext, 0, 0};
// Ctrl turns the character of Enter from a carriage return into a line feed, and the line feed is
// what opens an entry instead of choosing it.
const Key kCtrlEnter{platform::kVkReturn, '\n', kCtrl};

Key F(int n, uint32_t state = 0)
{
    return Key{Fn(n), 0, state};
}

// The key code of a letter is its upper-case ASCII value while the character keeps its case: 'b'
// gives code 'B' with character 'b'. Digits are their own key code, so '7' passes through
// unchanged.
Key Letter(char c)
{
    return Key{uint16_t(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c), uint8_t(c), 0};
}

// A step that presses one key right away.
Step Press(Key key, int32_t advanceMs = 0)
{
    // The key is captured by value because the step runs later, inside the box, when the parameter
    // is long gone.
    return Step{advanceMs, [key](CMemoryConsoleBackend& backend) { backend.PushKey(key.vk, key.character, key.state); }};
}

// Where `text` stands on the presented screen: true and (x, y) of its first
// character.
bool FindOnScreen(const platform::CConsoleScreen& screen, const std::string& text, int& x, int& y)
{
    for (int row = 0; row < screen.Rows(); ++row) {
        // The offset in the row text is used as the column, which needs RowText to give one byte
        // per screen cell. The topmost row wins, and in it the leftmost match; without a match `x`
        // and `y` keep their old values.
        const size_t at = RowText(screen, row).find(text);
        if (at != std::string::npos) {
            x = int(at);
            y = row;
            return true;
        }
    }
    return false;
}

CMarkedStringArray MakeList(const std::vector<std::string>& texts)
{
    CMarkedStringArray list;
    for (const std::string& text : texts)
        list.Add(text);
    return list;
}

// Put at the end of an entry, this makes the box treat it as taken: it is drawn but cannot be
// selected.
const std::string kMark = "\xFE\xFD";
// The leading byte makes the entry a heading, which the selection skips. It stays part of the text
// on the screen, so a search for the whole string finds the drawn heading.
const std::string kHeading = "\xC8 Drives";

// Headings, separators and a marked entry around plain ones:
//   0 heading, 1 separator, 2 Apple, 3 Banana, 4 Cherry (marked), 5 Date,
//   6 a separator indented by blanks.
CMarkedStringArray FixtureList()
{
    return MakeList({kHeading, "----------", "Apple", "Banana", "Cherry" + kMark, "Date", "  -- end --"});
}

class ListBoxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Options() is virtual and is called here rather than in a constructor, so a derived
        // fixture's version is the one used.
        m_env.Open(Options());
        // A fatal assertion inside Open() leaves only that function. Without this check the set-up
        // would go on with a console that may not exist.
        if (HasFatalFailure())
            return;
        GetMessageText(nullptr);
        m_backend = m_env.Backend();
        m_backend->SetIdleHook(&ScriptHook);

        g_script.clear();
        g_ranDry = false;
        g_dryCalls = 0;
        g_patientDryCalls = 0;
        // Runs after the console is open, so the settings a test starts with are these and not
        // what opening the console left behind.
        ResetRunSettings();
    }

    void TearDown() override
    {
        // Queued steps may hold references to local variables of the finished test, so they are
        // dropped before anything else can call the hook.
        g_script.clear();
        GetMessageText(nullptr);
        m_env.Close();
        // The pointer was borrowed from m_env, so it is cleared once the environment is closed.
        m_backend = nullptr;
        ResetRunSettings();
    }

    // The run settings and box texts the lists read, at their start values.
    static void ResetRunSettings()
    {
        g_jobMode = 0;
        g_modeFlags = 0;
        g_simulation = 0;
        g_shieldValue = 0;
        g_fat32FormatMode = 0;
        // The one setting here that starts switched on: the first Shift+F7 therefore turns it off,
        // while the first press of the other switch keys turns theirs on.
        g_partitionAnalysis = 1;
        g_lostPartitionMode = 0;
        g_expandMode = 0;
        g_cloneIntention = 0;
        g_newSerialByte = 0;
        g_manualExpansion = 0;
        g_copyRangeState = 0;
        g_boxModeTitle.clear();
        g_boxTitleLine.clear();
        g_boxStatusText.clear();
        g_listBoxHelpText.clear();
    }

    // The real catalogue in English and the fake clock; a derived fixture
    // adds what it needs.
    virtual console_test::ConsoleTestOptions Options() const
    {
        console_test::ConsoleTestOptions options;
        options.fakeClock = true;
        return options;
    }

    // The console again, without a person at it.
    void StartHeadless()
    {
        // Reopening may replace the backend, so the pointer has to be fetched again and the hook
        // installed on it afterwards. As the assertion returns only from this method, a caller
        // goes on even if reopening failed.
        ASSERT_EQ(m_env.ReopenConsole(false), 0);
        m_backend = m_env.Backend();
        m_backend->SetIdleHook(&ScriptHook);
    }

    // Looks at the screen as last presented, not at cells that were written but not yet brought to
    // the display.
    const platform::CConsoleScreen& Shown() const { return m_backend->Presented(); }

    // Runs an ordinary list at (10, 5), 40 wide, with the script.
    uint32_t Run(const CMarkedStringArray& list, std::vector<Step> steps, ListBoxEnd* end = nullptr,
                 uint16_t initial = 0, uint8_t extra = 0, uint16_t mode = 1, uint16_t timeout = 0,
                 uint8_t height = 0)
    {
        // Steps are added behind what is already queued, so a test may also push steps itself
        // before calling this.
        for (Step& step : steps)
            g_script.push_back(std::move(step));
        // The literal 1 after `initial` is the number of entries per row. The empty braces mean no
        // information lines, and a time-out is counted in hundredths of a second: 800 is 8
        // seconds.
        return ListBox(10, 5, 40, height, list, {}, mode, 0x1F, timeout, initial, 1, extra, end);
    }

    console_test::CConsoleTestEnvironment m_env;
    CMemoryConsoleBackend* m_backend = nullptr;
};

// ---------------------------------------------------------------- choosing

TEST_F(ListBoxTest, StartsOnTheFirstSelectableEntryAndChoosesIt)
{
    // Entries 0 and 1 are a heading and a separator: Enter chooses the third.
    ListBoxEnd end = ListBoxEnd::Cancelled;
    // `end` starts with a value other than the expected one, so the check below fails if the box
    // does not set it. The result is the index plus one: Apple has index 2 and gives 3.
    EXPECT_EQ(Run(FixtureList(), {Press(kEnter)}, &end), 3u);
    EXPECT_EQ(end, ListBoxEnd::Chosen);
    EXPECT_FALSE(g_ranDry);
}

// One row of the key table: the keys are pressed in order, and both the returned number and the
// way the box ended are compared.
struct ChooseCase
{
    const char* name;
    std::vector<Key> keys;
    uint32_t expected;
    ListBoxEnd end;
};

// The selection moves in a ring of the three selectable entries. Three times Down goes Apple,
// Banana, Date and back to Apple, so Enter gives 3; one Up from Apple wraps to Date, index 5, and
// gives 6.
TEST_F(ListBoxTest, KeysMoveOverHeadingsSeparatorsAndMarksAndChoose)
{
    // Selectable: Apple (2), Banana (3), Date (5); results are index + 1.
    const ChooseCase cases[] = {
        {"Esc", {kEsc}, 0, ListBoxEnd::Cancelled},
        {"Alt+F4", {F(4, kAlt)}, 0, ListBoxEnd::Cancelled},
        {"Down skips the marked entry", {kDown, kDown, kEnter}, 6, ListBoxEnd::Chosen},
        {"Down on the last wraps to the first", {kDown, kDown, kDown, kEnter}, 3, ListBoxEnd::Chosen},
        {"Up on the first wraps to the last", {kUp, kEnter}, 6, ListBoxEnd::Chosen},
        {"Ctrl+Down moves a row", {Key{platform::kVkDown, 0, kCtrl}, kEnter}, 4, ListBoxEnd::Chosen},
        {"End, Home", {kEnd, kHome, kEnter}, 3, ListBoxEnd::Chosen},
        {"End lands on the last selectable", {kEnd, kEnter}, 6, ListBoxEnd::Chosen},
        {"F2 chooses in an ordinary list", {kDown, F(2)}, 4, ListBoxEnd::Chosen},
        {"F3 chooses outside the copy range", {F(3)}, 3, ListBoxEnd::Chosen},
        {"Space opens", {kSpace}, 3u | kListBoxOpenBit, ListBoxEnd::Opened},
        {"Ctrl+Enter opens", {kDown, kCtrlEnter}, 4u | kListBoxOpenBit, ListBoxEnd::Opened},
        {"ignored keys", {Key{0xDC, '#', 0}, Key{platform::kVkLeft, 0, 0}, kEnter}, 3, ListBoxEnd::Chosen},
    };
    for (const ChooseCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> steps;
        for (const Key& key : c.keys)
            steps.push_back(Press(key));
        // NoEntry is not expected by any row of the table, so a box that leaves `end` untouched is
        // noticed.
        ListBoxEnd end = ListBoxEnd::NoEntry;
        g_ranDry = false;
        EXPECT_EQ(Run(FixtureList(), steps, &end), c.expected);
        EXPECT_EQ(end, c.end);
        EXPECT_FALSE(g_ranDry);
        // If a box ends too early, its unused keys must not leak into the next case.
        g_script.clear();
    }
}

// Opening returns the same number as choosing, with the top bit set: the third entry gives 3 with
// Enter and 0x80000003 with Space.
TEST_F(ListBoxTest, EnterOnTheThirdEntryGivesThreeAndSpaceSetsBit31)
{
    const CMarkedStringArray list = MakeList({"One", "Two", "Three", "Four"});
    EXPECT_EQ(Run(list, {Press(kDown), Press(kDown), Press(kEnter)}), 3u);
    EXPECT_EQ(Run(list, {Press(kDown), Press(kDown), Press(kSpace)}), 0x80000003u);
    // A line feed opens as Space does.
    EXPECT_EQ(Run(list, {Press(kDown), Press(kDown), Press(Key{0, '\n', 0})}), 0x80000003u);
    EXPECT_FALSE(g_ranDry);
}

TEST_F(ListBoxTest, InitialSelectionGoesToTheNextSelectableEntry)
{
    // Index 4 is marked: the box starts on Date (5); past the end it wraps.
    EXPECT_EQ(Run(FixtureList(), {Press(kEnter)}, nullptr, 4), 6u);
    // Index 40 lies far past the last index, 6, so the search starts over at the top and lands on
    // Apple.
    EXPECT_EQ(Run(FixtureList(), {Press(kEnter)}, nullptr, 40), 3u);
}

// The result 0xFFFF covers both an empty list and a list whose entries are all headings,
// separators or marked. The box must return before it asks for input, because no key could end it
// by choosing.
TEST_F(ListBoxTest, NothingSelectableReturnsFfffAtOnce)
{
    ListBoxEnd end = ListBoxEnd::Chosen;
    EXPECT_EQ(ListBox(10, 5, 40, 0, CMarkedStringArray(), {}, 1, 0x1F, 0, 0, 1, 0, &end), 0xFFFFu);
    EXPECT_EQ(end, ListBoxEnd::NoEntry);
    const CMarkedStringArray none = MakeList({kHeading, "-----", "Taken" + kMark});
    EXPECT_EQ(ListBox(10, 5, 40, 0, none, {}, 1, 0x1F, 0, 0, 1, 0, &end), 0xFFFFu);
    EXPECT_EQ(end, ListBoxEnd::NoEntry);
    EXPECT_EQ(m_backend->PendingEvents(), 0u);
    EXPECT_FALSE(g_ranDry);  // no input was asked for
}

TEST_F(ListBoxTest, PgDnMovesSevenEntriesAndStopsAtTheEnds)
{
    // Six entries rounded down to whole rows plus one row: 7 with one per row.
    std::vector<std::string> texts;
    for (int i = 0; i < 20; ++i)
        texts.push_back("Item " + std::to_string(i));
    const CMarkedStringArray list = MakeList(texts);
    // From index 0 one PgDn reaches index 7, which gives 8.
    EXPECT_EQ(Run(list, {Press(kPgDn), Press(kEnter)}), 8u);
    // Three pages would lead to index 21. Paging stops at the last index, 19, and does not wrap as
    // Down does, so the result is 20.
    EXPECT_EQ(Run(list, {Press(kPgDn), Press(kPgDn), Press(kPgDn), Press(kEnter)}), 20u);
    // End goes to index 19 and PgUp back by 7 to index 12, which gives 13.
    EXPECT_EQ(Run(list, {Press(kEnd), Press(Key{platform::kVkPrior, 0, 0}), Press(kEnter)}), 13u);
}

// With three entries per row, two Down go from index 0 over 3 to 6 and give 7. One PgDn moves nine
// entries and gives 10.
TEST_F(ListBoxTest, SeveralEntriesPerRowStepByRows)
{
    // Three per row: Down moves three entries, and PgDn 6/3*3 + 3 = 9.
    std::vector<std::string> texts;
    for (int i = 0; i < 30; ++i)
        texts.push_back("E" + std::to_string(i));
    const CMarkedStringArray list = MakeList(texts);
    g_script.push_back(Press(kDown));
    g_script.push_back(Press(kDown));
    g_script.push_back(Press(kEnter));
    // Calls ListBox directly because Run() fixes the entries per row at 1; this call passes 3 in
    // that place.
    EXPECT_EQ(ListBox(2, 5, 60, 0, list, {}, 1, 0x1F, 0, 0, 3, 0), 7u);
    g_script.push_back(Press(kPgDn));
    g_script.push_back(Press(kEnter));
    EXPECT_EQ(ListBox(2, 5, 60, 0, list, {}, 1, 0x1F, 0, 0, 3, 0), 10u);
}

// ---------------------------------------------------------------- results that are no entry

struct LongListCase
{
    const char* name;
    uint16_t initial;
    Key key;
    uint16_t mode;
    uint8_t extra;
    uint32_t expected;
    ListBoxEnd end;
};

// Some special results have the same number as an ordinary entry, so the number alone cannot be
// trusted in a long list. Entry 64 and the automatic clone both give 0x40, entry 255 and the
// language change both give 0xFF. A caller has to look at `end` to tell them apart.
TEST_F(ListBoxTest, ALongListTellsEntriesFromSpecialResults)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i)
        texts.push_back("Entry " + std::to_string(i));
    const CMarkedStringArray list = MakeList(texts);
    const LongListCase cases[] = {
        // The 64th entry gives the automatic clone code, the 255th the
        // language code, Space on the 230th the change-drive code.
        {"entry 64", 63, kEnter, 1, 0, 0x40, ListBoxEnd::Chosen},
        {"entry 255", 254, kEnter, 1, 1, 0xFF, ListBoxEnd::Chosen},
        {"entry 230 opened", 229, kSpace, 0, 0, 0x800000E6u, ListBoxEnd::Opened},
        {"F2 in the folder browser", 229, F(2), 0, 0, 0x800000E6u, ListBoxEnd::ChangeDrive},
        {"F5 with the extra-functions flag", 63, F(5), 1, 1, 0xFF, ListBoxEnd::Language},
        {"entry 300", 299, kEnter, 1, 0, 300, ListBoxEnd::Chosen},
    };
    for (const LongListCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The F5 case changes the language, so it is set back before each case.
        g_languageLetter = 'E';
        ListBoxEnd end = ListBoxEnd::NoEntry;
        EXPECT_EQ(Run(list, {Press(c.key)}, &end, c.initial, c.extra, c.mode), c.expected);
        EXPECT_EQ(end, c.end);
        // Only Chosen and Opened carry an entry number; for the other ways of ending in this table
        // the number is a code and must not be used as an index.
        EXPECT_EQ(IsSpecialListBoxEnd(end), c.end != ListBoxEnd::Chosen && c.end != ListBoxEnd::Opened);
    }
    // The automatic clone keys give 0x40 too, told apart by how the box ended.
    ListBoxEnd end = ListBoxEnd::NoEntry;
    // The selection stands on index 63, where a plain Enter would return 0x40 too. The number
    // therefore proves nothing here, and the check of `end` decides.
    EXPECT_EQ(Run(list, {Press(F(5, kAlt)), Press(F(7, kAlt))}, &end, 63), 0x40u);
    EXPECT_EQ(end, ListBoxEnd::AutoClone);
    EXPECT_TRUE(IsSpecialListBoxEnd(end));
}

// The second step runs when the box asks for input again, after End has been handled and the list
// redrawn. Both flags start false, so a step that is never reached fails the test.
TEST_F(ListBoxTest, ScrolledListShowsTheSelectionAndItsPosition)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i)
        texts.push_back("Entry " + std::to_string(i));
    const CMarkedStringArray list = MakeList(texts);
    bool shownLast = false;
    bool shownPosition = false;
    Run(list, {Press(kEnd), Step{0, [&](CMemoryConsoleBackend& backend) {
                                    shownLast = ScreenHolds(Shown(), "Entry 299");
                                    shownPosition = ScreenHolds(Shown(), " 300 of 300");
                                    backend.PushKey(platform::kVkEscape, 0x1B);
                                }}});
    EXPECT_TRUE(shownLast);
    EXPECT_TRUE(shownPosition);
}

// ---------------------------------------------------------------- type-ahead

TEST_F(ListBoxTest, TypeAheadUsesTheLettersOfOneSecond)
{
    // Colour codes, marks, dashes and blanks do not count; the separator
    // "- Bz" is never chosen.
    const CMarkedStringArray list =
        MakeList({"- Bz", "Blue", "Black", "Brown", "Green", "\xDA\x20-- G r ey", "Red", "77 Sunset"});
    struct TypeCase
    {
        const char* name;
        std::vector<Step> steps;
        uint32_t expected;
    };
    std::vector<TypeCase> cases;
    cases.push_back({"one letter", {Press(Letter('b')), Press(kEnter)}, 2});
    cases.push_back({"two letters at once", {Press(Letter('b')), Press(Letter('r')), Press(kEnter)}, 4});
    // The last letter comes 1800 ms after the first but 900 ms after the second, and still counts:
    // "bla" finds Black, giving 3. If the second were measured from the first letter, 'a' would
    // stand alone, match nothing and leave the selection on Blue.
    cases.push_back({"two letters within a second",
                     {Press(Letter('b')), Press(Letter('l'), 900), Press(Letter('a'), 900), Press(kEnter)},
                     3});
    // After 1.5 seconds the 'r' is no longer joined to the 'b'. It searches alone and finds Red at
    // index 6, giving 7, where "br" would have found Brown.
    cases.push_back({"a pause starts anew", {Press(Letter('b')), Press(Letter('r'), 1500), Press(kEnter)}, 7});
    // "gre" still fits Green at index 4; the final 'y' moves on to index 5, whose letters spell
    // "grey" once the code bytes, dashes and blanks are left out.
    cases.push_back({"lower case and colour codes",
                     {Press(Letter('g')), Press(Letter('r')), Press(Letter('e')), Press(Letter('y')), Press(kEnter)},
                     6});
    cases.push_back({"a digit", {Press(Letter('7')), Press(kEnter)}, 8});
    // Down moves from Blue to Black. As no entry begins with 'q', the selection stays there and
    // Enter gives 3.
    cases.push_back({"no match keeps the selection", {Press(kDown), Press(Letter('q')), Press(kEnter)}, 3});
    for (TypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_ranDry = false;
        EXPECT_EQ(Run(list, std::move(c.steps)), c.expected);
        EXPECT_FALSE(g_ranDry);
        CFakeClock::Advance(5000);  // the next case starts with an empty buffer
    }
}

// ---------------------------------------------------------------- language

TEST_F(ListBoxTest, F5TwiceRestoresTheLanguage)
{
    bool germanShown = false;
    bool englishFirst = false;
    for (char start : {'E', 'G'}) {
        SCOPED_TRACE(start);
        g_languageLetter = start;
        GetMessageText(nullptr);
        char between = 0;
        Run(FixtureList(), {Step{0,
                                 [&](CMemoryConsoleBackend& backend) {
                                     // The help text is looked at only in the round that starts in
                                     // English; in the other round the languages come in the
                                     // opposite order.
                                     if (start == 'E')
                                         englishFirst = ScreenHolds(Shown(), "F1: help");
                                     backend.PushKey(Fn(5), 0);
                                 }},
                            Step{0,
                                 [&](CMemoryConsoleBackend& backend) {
                                     between = g_languageLetter;
                                     if (start == 'E')
                                         germanShown = ScreenHolds(Shown(), "F1: Hilfe");
                                     backend.PushKey(Fn(5), 0);
                                 }},
                            Press(kEsc)});
        EXPECT_EQ(between, start == 'E' ? 'G' : 'E');
        EXPECT_EQ(g_languageLetter, start);
    }
    EXPECT_TRUE(englishFirst);
    EXPECT_TRUE(germanShown);
}

// The extra-functions flag, passed as 1 here, makes F5 end the box after the language has changed.
// The caller can then build its list again in the new language.
TEST_F(ListBoxTest, F5WithExtraFunctionsEndsTheBoxInTheOtherLanguage)
{
    ListBoxEnd end = ListBoxEnd::Chosen;
    EXPECT_EQ(Run(FixtureList(), {Press(F(5))}, &end, 0, 1), 0xFFu);
    EXPECT_EQ(end, ListBoxEnd::Language);
    EXPECT_EQ(g_languageLetter, 'G');
}

// ---------------------------------------------------------------- automatic clone, copy range

TEST_F(ListBoxTest, AltF5ThenAltF7SetsTheAutomaticCloneMode)
{
    ListBoxEnd end = ListBoxEnd::Chosen;
    EXPECT_EQ(Run(FixtureList(), {Press(F(5, kAlt)), Press(F(7, kAlt))}, &end), 0x40u);
    EXPECT_EQ(end, ListBoxEnd::AutoClone);
    EXPECT_EQ(g_expandMode, 2);
    EXPECT_EQ(g_cloneIntention, 2);
    EXPECT_EQ(g_newSerialByte, 2);
}

// A key between the two disarms the sequence and still has its normal effect, so the selection is
// on Banana when Enter comes and the result is 4. The three settings must keep their start values.
TEST_F(ListBoxTest, AnotherKeyAfterAltF5CancelsIt)
{
    // Down cancels the pending Alt+F5 and still moves; Alt+F7 then does nothing.
    ListBoxEnd end = ListBoxEnd::Cancelled;
    EXPECT_EQ(Run(FixtureList(), {Press(F(5, kAlt)), Press(kDown), Press(F(7, kAlt)), Press(kEnter)}, &end), 4u);
    EXPECT_EQ(end, ListBoxEnd::Chosen);
    // Alt+F7 alone does nothing either.
    EXPECT_EQ(Run(FixtureList(), {Press(F(7, kAlt)), Press(kEnter)}, &end), 3u);
    EXPECT_EQ(g_expandMode, 0);
    EXPECT_EQ(g_cloneIntention, 0);
    EXPECT_EQ(g_newSerialByte, 0);
}

// State 2 gives F3 a special meaning once: the box ends with 0 and the state becomes 1, after
// which F3 chooses like Enter. Since Esc also gives 0, only `end` shows which of the two happened.
TEST_F(ListBoxTest, F3InTheCopyRangeEndsWithZeroAndSetsOne)
{
    g_copyRangeState = 2;
    ListBoxEnd end = ListBoxEnd::Chosen;
    EXPECT_EQ(Run(FixtureList(), {Press(kDown), Press(F(3))}, &end), 0u);
    EXPECT_EQ(end, ListBoxEnd::CopyRange);
    EXPECT_EQ(g_copyRangeState, 1);
    // Now F3 chooses.
    EXPECT_EQ(Run(FixtureList(), {Press(kDown), Press(F(3))}, &end), 4u);
    EXPECT_EQ(end, ListBoxEnd::Chosen);
    EXPECT_EQ(g_copyRangeState, 1);
}

// ---------------------------------------------------------------- time-out

TEST_F(ListBoxTest, TimeOutPassesInABatchRunWithoutActingOnAKey)
{
    g_jobMode = 1;
    // Without this the first dry call would push Esc and the box would end as cancelled before its
    // time-out.
    g_patientDryCalls = 1000000;
    const int32_t start = CFakeClock::Now();
    ListBoxEnd end = ListBoxEnd::Chosen;
    // Nothing comes: the 8-second time-out passes, its countdown shown in the box.
    bool countdownShown = false;
    // The step looks at the countdown after 2.5 seconds and pushes no key, so the waiting goes on
    // undisturbed.
    EXPECT_EQ(Run(FixtureList(),
                  {Step{2500, [&](CMemoryConsoleBackend&) { countdownShown = ScreenHolds(Shown(), "< after "); }}},
                  &end, 0, 0, 1, 800),
              0u);
    EXPECT_TRUE(countdownShown);
    EXPECT_EQ(end, ListBoxEnd::TimedOut);
    const int32_t waited = CFakeClock::Now() - start;
    EXPECT_GE(waited, 8000);
    // The extra second allows for the clock moving in steps, so that the end is noticed somewhat
    // after the exact 8 seconds.
    EXPECT_LE(waited, 9000);
}

// Fake-clock time from which PressEnterLate delivers Enter. A test sets it before it opens the
// box.
int32_t g_enterAt = 0;
void PressEnterLate(CMemoryConsoleBackend& backend)
{
    // The hook leaves the clock alone, so time has to pass through the box's own waiting. The
    // check for pending events keeps a second Enter from piling up behind one that has not been
    // read.
    if (CFakeClock::Now() >= g_enterAt && backend.PendingEvents() == 0)
        backend.PushKey(platform::kVkReturn, '\r');
}

TEST_F(ListBoxTest, TimeOutLeavesALateKeyAlone)
{
    g_modeFlags = 0x04;  // a transfer mode: unattended
    g_enterAt = CFakeClock::Now() + 9000;
    // Takes the place of ScriptHook, so queued steps and the Esc for a dry script play no part in
    // this test. Enter is due at 9 seconds, one second after the time-out.
    m_backend->SetIdleHook(&PressEnterLate);
    ListBoxEnd end = ListBoxEnd::Chosen;
    EXPECT_EQ(Run(FixtureList(), {}, &end, 0, 0, 1, 800), 0u);
    EXPECT_EQ(end, ListBoxEnd::TimedOut);
    EXPECT_LT(CFakeClock::Now(), g_enterAt);
    EXPECT_EQ(m_backend->PendingEvents(), 0u);  // Enter never came
}

// The same 8-second time-out is passed as in the tests before, but here it must have no effect:
// Enter comes after 60 seconds and still chooses the first selectable entry.
TEST_F(ListBoxTest, InteractiveRunWaitsWithoutTimeOut)
{
    g_modeFlags = 0x10;  // the one flag that keeps a run interactive
    g_enterAt = CFakeClock::Now() + 60000;
    m_backend->SetIdleHook(&PressEnterLate);
    ListBoxEnd end = ListBoxEnd::Cancelled;
    EXPECT_EQ(Run(FixtureList(), {}, &end, 0, 0, 1, 800), 3u);
    EXPECT_EQ(end, ListBoxEnd::Chosen);
    EXPECT_GE(CFakeClock::Now(), g_enterAt);
}

// The waiting time counts from the last key and not from the opening of the box. Down comes at 6
// seconds, so the box ends at 6 + 8 = 14 seconds; without the restart it would end at 8.
TEST_F(ListBoxTest, AKeyRestartsTheTimeOut)
{
    g_jobMode = 1;
    g_patientDryCalls = 1000000;
    const int32_t start = CFakeClock::Now();
    ListBoxEnd end = ListBoxEnd::Chosen;
    // Down after 6 s: the 8-second time-out passes 8 s after it.
    EXPECT_EQ(Run(FixtureList(), {Step{6000, [](CMemoryConsoleBackend& b) { b.PushKey(platform::kVkDown, 0); }}},
                  &end, 0, 0, 1, 800),
              0u);
    EXPECT_EQ(end, ListBoxEnd::TimedOut);
    EXPECT_GE(CFakeClock::Now() - start, 14000);
    EXPECT_LE(CFakeClock::Now() - start, 15000);
}

// No time-out is passed, yet the box must not wait, since nobody could answer it. It reports
// TimedOut with 0, and an untouched g_ranDry shows that the hook was not called.
TEST_F(ListBoxTest, WithoutAPersonTheBoxAnswersAtOnce)
{
    StartHeadless();
    ListBoxEnd end = ListBoxEnd::Chosen;
    EXPECT_EQ(ListBox(10, 5, 40, 0, FixtureList(), {}, 1, 0x1F, 0, 0, 1, 0, &end), 0u);
    EXPECT_EQ(end, ListBoxEnd::TimedOut);
    EXPECT_FALSE(g_ranDry);
}

// ---------------------------------------------------------------- display and mouse

TEST_F(ListBoxTest, DrawsHeaderInfoLinesAndEntriesAndRestoresTheScreen)
{
    platform::CConsoleScreen& screen = platform::CConsole::Instance().Screen();
    // A row of text on the otherwise plain screen gives the comparison at the end something to
    // lose: a box that merely blanked its area would fail.
    screen.SetCursor(0, 9);
    screen.SetAttribute(0x07);
    screen.Write(std::string(80, 'x'));
    // Taken after the row is written and before the box opens. It covers all 80 columns and 50
    // rows, so a shadow or border left outside the box would be found too.
    const std::vector<platform::ConsoleCell> before = screen.ReadRect({0, 0, 79, 49});

    bool header = false;
    bool info = false;
    bool simulationAndToken = false;
    bool entry = false;
    bool heading = false;
    g_simulation = 1;
    bool looked = false;
    g_script.push_back(Step{0, [&](CMemoryConsoleBackend& backend) {
                                // The count of 7 includes headings, separators and the marked
                                // entry, not just what can be selected.
                                header = ScreenHolds(Shown(), "F5 German layout  (7 entries)");
                                info = ScreenHolds(Shown(), "Pick a fruit");
                                simulationAndToken = ScreenHolds(Shown(), "SIMULATION-MODE IS ACTIVE") &&
                                        ScreenHolds(Shown(), "Expert setting");
                                entry = ScreenHolds(Shown(), "Banana");
                                heading = ScreenHolds(Shown(), kHeading);
                                looked = true;
                                backend.PushKey(platform::kVkEscape, 0x1B);
                            }});
    // The first line holds a line feed inside its text, and the second is a message token that the
    // box has to replace by the catalogue text, checked above as "Expert setting".
    const std::vector<std::string> infoLines = {"Pick a fruit\nor two", MsgToken(kMsgExpertSwitchCaption)};
    EXPECT_EQ(ListBox(4, 5, 72, 0, FixtureList(), infoLines, 1, 0x1F, 0, 0, 1, 0), 0u);
    // Proves that the step ran at all, which separates a box that closed early from one that drew
    // the wrong texts.
    EXPECT_TRUE(looked);
    EXPECT_TRUE(header);
    EXPECT_TRUE(info);
    EXPECT_TRUE(simulationAndToken);
    EXPECT_TRUE(entry);
    EXPECT_TRUE(heading);
    EXPECT_EQ(screen.ReadRect({0, 0, 79, 49}), before);
}

// The status text is set in both rounds, but it may appear only while the mode title is not empty.
// The information line has to be there in both.
TEST_F(ListBoxTest, BoxHeaderTextsStandAboveTheInformationOnlyWhenTheFirstIsSet)
{
    struct HeaderCase
    {
        const char* mode;
        bool shown;
    };
    for (const HeaderCase& c : {HeaderCase{"Mode title", true}, HeaderCase{"", false}}) {
        SCOPED_TRACE(c.mode);
        g_boxModeTitle = CMsgString::Raw(c.mode);
        g_boxStatusText = CMsgString::Raw("Status words");
        int statusX = -1;
        int statusY = -1;
        int infoX = -1;
        int infoY = -1;
        bool status = false;
        bool info = false;
        g_script.push_back(Step{0, [&](CMemoryConsoleBackend& backend) {
                                    status = FindOnScreen(Shown(), "Status words", statusX, statusY);
                                    info = FindOnScreen(Shown(), "Pick one", infoX, infoY);
                                    backend.PushKey(platform::kVkEscape, 0x1B);
                                }});
        ListBox(4, 5, 72, 0, FixtureList(), {"Pick one"}, 1, 0x1F, 0, 0, 1, 0);
        g_boxModeTitle.clear();
        g_boxStatusText.clear();
        EXPECT_TRUE(info);
        EXPECT_EQ(status, c.shown);
        // Only a text that was found has a position; otherwise the coordinates are still -1 and
        // comparing them would mean nothing.
        if (c.shown) {
            EXPECT_LT(statusY, infoY);
        }
    }
}

// In folder-browser mode the header offers F2 for the drive letter where an ordinary list offers
// F5 for the language.
TEST_F(ListBoxTest, FolderBrowserHeaderNamesTheDriveKey)
{
    bool hint = false;
    g_script.push_back(Step{0, [&](CMemoryConsoleBackend& backend) {
                                hint = ScreenHolds(Shown(), "F2 change drive letter  (7 entries)");
                                backend.PushKey(platform::kVkEscape, 0x1B);
                            }});
    ListBox(1, 5, 77, 0, FixtureList(), {}, kListModeFolderBrowser, 0x1F, 0, 0, 1, 0);
    EXPECT_TRUE(hint);
}

// A left click only moves the selection, so that case needs Enter afterwards. A right click ends
// the box like Enter, and a double click ends it like Space, with the open bit added to Banana's
// number 4.
TEST_F(ListBoxTest, ClicksSelectChooseAndOpenEntries)
{
    int bananaX = -1;
    int bananaY = -1;
    // Find the entries where the box shows them, then click.
    auto locate = [&](CMemoryConsoleBackend&) {
        ASSERT_TRUE(FindOnScreen(Shown(), "Banana", bananaX, bananaY));
    };
    struct MouseCase
    {
        const char* name;
        uint32_t buttons;
        uint32_t flags;
        bool thenEnter;
        uint32_t expected;
    };
    const MouseCase cases[] = {
        {"left click selects", platform::kMouseLeftButton, 0, true, 4},
        {"right click chooses", platform::kMouseRightButton, 0, false, 4},
        {"double click opens", platform::kMouseLeftButton, platform::kMouseDoubleClick, false, 4u | kListBoxOpenBit},
    };
    for (const MouseCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_ranDry = false;
        std::vector<Step> steps;
        // The position is read from the screen at the moment of the click, so the test does not
        // depend on the layout of the box. The case is copied into the step because the step runs
        // later, from the queue.
        steps.push_back(Step{0, [&, c](CMemoryConsoleBackend& backend) {
                                 locate(backend);
                                 // Two columns to the right hits the third letter: the whole entry
                                 // has to react, not just its first cell.
                                 backend.PushEvent(ConsoleInputEvent::Mouse(uint16_t(bananaX + 2), uint16_t(bananaY),
                                                                            c.buttons, c.flags));
                             }});
        if (c.thenEnter)
            steps.push_back(Press(kEnter));
        EXPECT_EQ(Run(FixtureList(), std::move(steps)), c.expected);
        EXPECT_FALSE(g_ranDry);
    }
    // A click on a heading or beside the list changes nothing.
    int headingX = -1;
    int headingY = -1;
    g_ranDry = false;
    EXPECT_EQ(Run(FixtureList(), {Step{0,
                                       [&](CMemoryConsoleBackend& backend) {
                                           ASSERT_TRUE(FindOnScreen(Shown(), "Drives", headingX, headingY));
                                           // Both clicks are pushed in one step. The second, at
                                           // (2, 2), lies outside the box, which begins at (10,
                                           // 5). Neither may move the selection away from Apple,
                                           // so Enter gives 3.
                                           backend.PushEvent(ConsoleInputEvent::Mouse(
                                               uint16_t(headingX), uint16_t(headingY), platform::kMouseLeftButton));
                                           backend.PushEvent(
                                               ConsoleInputEvent::Mouse(2, 2, platform::kMouseLeftButton));
                                       }},
                                  Press(kEnter)}),
              3u);
    EXPECT_FALSE(g_ranDry);
}

// A click on an arrow moves by a page of 7 entries, as PgDn and PgUp do. One click down leads from
// index 0 to 7 and gives 8; two down and one up go 7, 14, 7 and give 8 again.
TEST_F(ListBoxTest, ClicksOnTheArrowsPage)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i)
        texts.push_back("Line " + std::to_string(i));
    const CMarkedStringArray list = MakeList(texts);
    // The arrow marks stand in the box when the list is longer than it.
    auto clickChar = [this](uint8_t character) {
        // The arrow is searched for anew in each step, because the screen is drawn again after
        // every click. The captures are by value, except for the fixture itself, which outlives
        // the step.
        return Step{0, [this, character](CMemoryConsoleBackend& backend) {
                        const platform::CConsoleScreen& shown = Shown();
                        for (int y = 0; y < shown.Rows(); ++y)
                            for (int x = 0; x < shown.Columns(); ++x)
                                if (shown.Cell(x, y).character == character) {
                                    backend.PushEvent(ConsoleInputEvent::Mouse(uint16_t(x), uint16_t(y),
                                                                               platform::kMouseLeftButton));
                                    return;
                                }
                        // Reports the missing arrow and then closes the box, so that the test ends
                        // at once.
                        ADD_FAILURE() << "no arrow " << int(character);
                        backend.PushKey(platform::kVkEscape, 0x1B);
                    }};
    };
    // Down arrow: PgDn (7 entries); then the up arrow: back to the first.
    EXPECT_EQ(Run(list, {clickChar(0x1F), Press(kEnter)}, nullptr, 0, 0, 1, 0, 12), 8u);
    EXPECT_EQ(Run(list, {clickChar(0x1F), clickChar(0x1F), clickChar(0x1E), Press(kEnter)}, nullptr, 0, 0, 1, 0, 12),
              8u);
    // A short list has no arrows.
    bool arrows = true;
    Run(FixtureList(), {Step{0, [&](CMemoryConsoleBackend& backend) {
                                 arrows = false;
                                 const platform::CConsoleScreen& shown = Shown();
                                 for (int y = 0; y < shown.Rows(); ++y)
                                     for (int x = 0; x < shown.Columns(); ++x)
                                         if (shown.Cell(x, y).character == 0x1E || shown.Cell(x, y).character == 0x1F)
                                             arrows = true;
                                 backend.PushKey(platform::kVkEscape, 0x1B);
                             }}});
    EXPECT_FALSE(arrows);
}

// ---------------------------------------------------------------- switches

TEST_F(ListBoxTest, SwitchKeysToggleAndReport)
{
    struct SwitchCase
    {
        const char* name;
        char language;
        Key key;
        // A function and not a value, because the setting has to be read after the box has run.
        std::function<int()> value;
        int expected;
        std::string text;   // part of the report
        std::string title;  // the report's title
    };
    // The order of the rows matters: the settings are not reset between them, so each press
    // toggles what the previous row left. Partition analysis, for instance, starts at 1 and goes
    // to 0, 1 and 0 again, the last time with German texts.
    const std::vector<SwitchCase> cases = {
        {"Ctrl+F9 on", 'E', F(9, kCtrl), [] { return int(g_shieldValue); }, 1, "Drive shield switched on (SHIELD=1).",
         "Zantorium - "},
        {"Ctrl+F9 off", 'E', F(9, kCtrl), [] { return int(g_shieldValue); }, 0,
         "Drive shield switched off (SHIELD=0).", "Zantorium - "},
        {"Shift+F7 off: forensic copy enabled", 'E', F(7, kShift), [] { return int(g_partitionAnalysis); }, 0,
         "(no partition analysis) enabled.", "Zantorium - Expert setting"},
        {"Shift+F7 on again: disabled", 'E', F(7, kShift), [] { return int(g_partitionAnalysis); }, 1,
         "(no partition analysis) disabled.", "Zantorium - Expert setting"},
        {"Shift+F7 in German", 'G', F(7, kShift), [] { return int(g_partitionAnalysis); }, 0,
         "(ohne Partitionsanalyse) aktiviert.", "Zantorium - Experteneinstellung"},
        {"Shift+F8 on", 'E', F(8, kShift), [] { return int(g_lostPartitionMode); }, 1,
         "Search for lost partitions enabled.\nThe disk functions now scan", "Zantorium - Expert setting"},
        {"Shift+F8 off", 'E', F(8, kShift), [] { return int(g_lostPartitionMode); }, 0,
         "Search for lost partitions disabled.", "Zantorium - Expert setting"},
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_languageLetter = c.language;
        GetMessageText(nullptr);
        g_ranDry = false;
        // The key, Enter for the report box, Enter for the list.
        ListBoxEnd end = ListBoxEnd::Cancelled;
        // Returning 3 shows that the switch key neither closed the list nor moved the selection:
        // the first Enter answers the report box, the second chooses Apple.
        EXPECT_EQ(Run(FixtureList(), {Press(c.key), Press(kEnter), Press(kEnter)}, &end), 3u);
        EXPECT_EQ(end, ListBoxEnd::Chosen);
        EXPECT_EQ(c.value(), c.expected);
        EXPECT_NE(LastMessageBoxText().find(c.text), std::string::npos) << LastMessageBoxText();
        // Compares only the beginning of the title, so a row may give just the part that matters
        // to it.
        EXPECT_EQ(LastMessageBoxTitle().substr(0, c.title.size()), c.title);
        EXPECT_FALSE(g_ranDry);
    }
    // Off again: the lost-partition report says no more.
    EXPECT_EQ(LastMessageBoxText().find("scan"), std::string::npos);
}

// With g_expandMode at 0 the key does nothing and opens no report, so one Enter is enough for the
// list. With 2 a report box opens first and takes an Enter of its own.
TEST_F(ListBoxTest, AltF8TogglesTheManualFlagOnlyInTheAutomaticCloneMode)
{
    Run(FixtureList(), {Press(F(8, kAlt)), Press(kEnter)});
    EXPECT_EQ(g_manualExpansion, 0);
    g_expandMode = 2;
    EXPECT_EQ(Run(FixtureList(), {Press(F(8, kAlt)), Press(kEnter), Press(kEnter)}), 3u);
    EXPECT_EQ(g_manualExpansion, 1);
    EXPECT_NE(LastMessageBoxText().find("entered by hand"), std::string::npos);
    EXPECT_EQ(LastMessageBoxTitle(), "Zantorium - Info");
    EXPECT_EQ(Run(FixtureList(), {Press(F(8, kAlt)), Press(kEnter), Press(kEnter)}), 3u);
    EXPECT_EQ(g_manualExpansion, 0);
    EXPECT_NE(LastMessageBoxText().find("in proportion"), std::string::npos);
    EXPECT_FALSE(g_ranDry);
}

// The flag decides whether Ctrl+F10 asks at all. Confirming ends the list with 0 and the mode set;
// refusing, or pressing the key without the flag, clears the mode and leaves the list open.
TEST_F(ListBoxTest, CtrlF10AsksOnlyWithTheExtraFunctionsFlag)
{
    // Confirmed: FAT32 quick format, the box ends with 0.
    ListBoxEnd end = ListBoxEnd::Chosen;
    EXPECT_EQ(Run(FixtureList(), {Press(F(10, kCtrl)), Press(kEnter)}, &end, 0, 1), 0u);
    EXPECT_EQ(end, ListBoxEnd::Fat32Format);
    EXPECT_EQ(g_fat32FormatMode, 0xF2);
    EXPECT_NE(LastMessageBoxText().find("FAT32 quick format?"), std::string::npos);
    EXPECT_EQ(LastMessageBoxTitle(), "Zantorium - FAT32 quick format");

    // Cancelled: the mode is cleared and the list stays.
    EXPECT_EQ(Run(FixtureList(), {Press(F(10, kCtrl)), Press(kEsc), Press(kDown), Press(kEnter)}, &end, 0, 1), 4u);
    EXPECT_EQ(end, ListBoxEnd::Chosen);
    EXPECT_EQ(g_fat32FormatMode, 0);

    // Without the flag: cleared, no question.
    g_fat32FormatMode = 0xF2;
    EXPECT_EQ(Run(FixtureList(), {Press(F(10, kCtrl)), Press(kEnter)}, &end, 0, 0), 3u);
    EXPECT_EQ(g_fat32FormatMode, 0);
    EXPECT_EQ(end, ListBoxEnd::Chosen);
    EXPECT_FALSE(g_ranDry);
}

// The mode picks the help text, and the caller's extra words are added to it. The help box takes
// the first Enter, and the second one shows that the list is still open.
TEST_F(ListBoxTest, F1ShowsTheHelpOfTheListKind)
{
    g_listBoxHelpText = "Extra words for this list.";
    EXPECT_EQ(Run(FixtureList(), {Press(F(1)), Press(kEnter), Press(kEnter)}), 3u);
    EXPECT_NE(LastMessageBoxText().find("Keys of the list:"), std::string::npos);
    EXPECT_NE(LastMessageBoxText().find("Extra words for this list."), std::string::npos);
    EXPECT_EQ(LastMessageBoxTitle(), "Zantorium - Help");
    EXPECT_EQ(Run(FixtureList(), {Press(F(1)), Press(kEnter), Press(kEnter)}, nullptr, 0, 0, kListModeFolderBrowser),
              3u);
    EXPECT_NE(LastMessageBoxText().find("Keys of the folder list:"), std::string::npos);
    EXPECT_FALSE(g_ranDry);
}

// ---------------------------------------------------------------- Linux set-up actions

// Sets environment variables for one test and puts the old values back.
class CScopedEnv
{
public:
    // Remembers the present state before changing it. A null `value` removes the variable. Setting
    // the same name more than once is allowed, because each call saves its own entry.
    void Set(const char* name, const char* value)
    {
        const char* old = std::getenv(name);
        // The old text is copied right away, since the pointer from getenv may become invalid with
        // the next change. `had` keeps an unset variable apart from one that is set but empty.
        m_saved.push_back({name, old != nullptr, old != nullptr ? old : ""});
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~CScopedEnv()
    {
        // Goes backwards so that the oldest value is restored last. If DISPLAY was set to ":99"
        // and then removed, the first step back gives ":99" again and the second the value from
        // before the test.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->had)
                ::setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                ::unsetenv(it->name.c_str());
        }
    }

private:
    struct Saved
    {
        std::string name;
        bool had;
        std::string value;
    };
    std::vector<Saved> m_saved;
};

class ListBoxSetupTest : public ListBoxTest
{
protected:
    // A work folder stands in for the program folder and holds the home
    // folder the set-up actions write to.
    console_test::ConsoleTestOptions Options() const override
    {
        console_test::ConsoleTestOptions options = ListBoxTest::Options();
        options.folderPrefix = "zt_listbox";
        return options;
    }

    void SetUp() override
    {
        // The base set-up has to come first, because it creates the work folder. As it can stop
        // early, its failure is checked again here before the folder is used.
        ListBoxTest::SetUp();
        if (HasFatalFailure())
            return;
        // Drops the last character of the folder name, so that names beginning with a slash can be
        // appended.
        m_root = m_env.Folder().substr(0, m_env.Folder().size() - 1);
        // HOME and the two XDG folders all point into the work folder, so links and scripts do not
        // land in the real home folder. CScopedEnv puts the old values back when the fixture is
        // destroyed.
        m_vars.Set("HOME", (m_root + "/home").c_str());
        m_vars.Set("XDG_CONFIG_HOME", (m_root + "/home/.config").c_str());
        m_vars.Set("XDG_DATA_HOME", (m_root + "/home/.local/share").c_str());
        ::mkdir((m_root + "/home").c_str(), 0700);
    }

    // Writes an executable sh script.
    void WriteScript(const std::string& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::binary);
        out << text;
        // Closed explicitly before the script can be started: the text must be completely written,
        // and Linux refuses to execute a file that is still open for writing.
        out.close();
        ::chmod(path.c_str(), 0755);
    }

    // Runs an argument vector, returns its exit status.
    static int RunProgram(const std::vector<std::string>& args, std::string* output = nullptr)
    {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            return -1;
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(pipeFds[1], 1);
            ::dup2(pipeFds[1], 2);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            std::vector<char*> argv;
            // The pointers refer to the strings in `args`, which stay alive until the program is
            // replaced. The list has to end with a null pointer.
            for (const std::string& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        std::string text;
        char buffer[512];
        ssize_t n = 0;
        // Reads to the end before waiting for the child. In the other order a child with much
        // output would block on the full pipe and never exit.
        while ((n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0)
            text.append(buffer, size_t(n));
        ::close(pipeFds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (output != nullptr)
            *output = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The name is passed as `$0` of the small script and not pasted into its text, so it needs no
    // quoting. The lookup uses the PATH of the moment, including what a test has set.
    static bool Installed(const std::string& program)
    {
        return RunProgram({"sh", "-c", "command -v \"$0\" >/dev/null", program}) == 0;
    }

    std::string m_root;
    CScopedEnv m_vars;
};

// Reads the Exec value of a desktop entry back as its argument: the value's
// escapes first (\\ \s \n \t \r), then the quoting of the argument (inside
// double quotes a backslash takes the next character as it is), then %%.
std::string DecodeExecArgument(const std::string& entry)
{
    const size_t at = entry.find("\nExec=");
    if (at == std::string::npos)
        return "<no Exec>";
    // Skips the six characters of the searched text, which begins with the line feed. That line
    // feed also keeps a key such as TryExec from matching.
    const size_t start = at + 6;
    const std::string raw = entry.substr(start, entry.find('\n', start) - start);
    std::string unescaped;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            const char next = raw[++i];
            unescaped += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
        } else {
            unescaped += raw[i];
        }
    }
    if (unescaped.size() < 2 || unescaped.front() != '"' || unescaped.back() != '"')
        return "<not quoted: " + unescaped + ">";
    std::string argument;
    // Runs between the outer quotes. The conditions with `i + 2` make sure that the following
    // character is still inside them, so the closing quote is not taken as an escaped one.
    for (size_t i = 1; i + 1 < unescaped.size(); ++i) {
        if (unescaped[i] == '\\' && i + 2 < unescaped.size()) {
            argument += unescaped[++i];
        } else if (unescaped[i] == '%' && i + 2 < unescaped.size() && unescaped[i + 1] == '%') {
            argument += '%';
            ++i;
        } else {
            argument += unescaped[i];
        }
    }
    return argument;
}

// Letters may be in either case and in any order; blanks and unknown letters such as 'x' are
// ignored. 'A' stands for all three parts, and 'R' adds the remove flag but names no part itself,
// so "R" alone gives just that flag.
TEST_F(ListBoxSetupTest, QuickAccessAnswerLetters)
{
    const uint8_t all = kQuickAccessDesktop | kQuickAccessMenu | kQuickAccessHelper;
    struct Case
    {
        const char* answer;
        uint8_t expected;
    };
    const Case cases[] = {
        {"D S C ", all}, {"a", all}, {"r a", uint8_t(all | kQuickAccessRemove)}, {"d", kQuickAccessDesktop},
        {"s", kQuickAccessMenu}, {"Cx", kQuickAccessHelper}, {"", 0}, {"R", kQuickAccessRemove},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(ParseQuickAccessAnswer(c.answer), c.expected);
    }
}

// The program path has to survive two kinds of quoting: that of the shell script and that of the
// desktop entries. The small program records its arguments, which shows that the helper really
// started it and passed them on unchanged.
TEST_F(ListBoxSetupTest, HelperScriptStartsAProgramFromAnAwkwardFolder)
{
    // A folder with blanks, quotes, a dollar sign, a backslash and a percent sign.
    const std::string folder = m_root + "/my dir 'q' \"d\" $HOME `x` \\b 50%";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string program = folder + "/ZT32";
    const std::string record = m_root + "/args.txt";
    // Each argument is written in brackets of its own, so an argument split at a blank would show
    // as two pairs.
    WriteScript(program, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + record + "'\n");

    ASSERT_EQ(QuickAccessSetup(kQuickAccessHelper | kQuickAccessDesktop | kQuickAccessMenu, program), 0);
    const std::string helper = m_root + "/home/.local/bin/zt32";
    ASSERT_EQ(QuickAccessHelperPath(), helper);
    ASSERT_TRUE(FileExists(helper));
    struct stat info;
    ASSERT_EQ(::stat(helper.c_str(), &info), 0);
    EXPECT_NE(info.st_mode & S_IXUSR, 0u);

    const std::string text = ReadFile(helper);
    EXPECT_EQ(text.compare(0, 10, "#!/bin/sh\n"), 0);
    EXPECT_NE(text.find("Zantorium helper batch file"), std::string::npos);
    EXPECT_NE(text.find("Zantorium V5X"), std::string::npos);

    std::string output;
    // With -n the shell only parses the script, so a quoting mistake is found before the helper is
    // run.
    EXPECT_EQ(RunProgram({"sh", "-n", helper}, &output), 0) << output;
    if (Installed("shellcheck")) {
        EXPECT_EQ(RunProgram({"shellcheck", "-s", "sh", helper}, &output), 0) << output;
    }
    // The dollar sign, the blank and the apostrophe would each change or break an argument if the
    // helper did not quote its argument list.
    EXPECT_EQ(RunProgram({helper, "one", "two words", "$HOME", "it's"}, &output), 0) << output;
    EXPECT_NE(output.find("Zantorium helper batch file"), std::string::npos) << output;
    EXPECT_EQ(ReadFile(record), "[one][two words][$HOME][it's]");

    // The links name the program as their one argument.
    const std::string desktop = ReadFile(QuickAccessDesktopLinkPath());
    const std::string menu = ReadFile(QuickAccessMenuEntryPath());
    EXPECT_EQ(QuickAccessMenuEntryPath(), m_root + "/home/.local/share/applications/zantorium-zt32.desktop");
    EXPECT_EQ(DecodeExecArgument(desktop), program);
    EXPECT_EQ(DecodeExecArgument(menu), program);
    EXPECT_NE(desktop.find("\nComment=Zantorium diskimage and filetransfer solution\n"), std::string::npos);
    EXPECT_NE(menu.find("\nComment=Zantorium diskimage and file transfer solution\n"), std::string::npos);
    EXPECT_NE(menu.find("\nName=Zantorium (ZT32)\n"), std::string::npos);
    if (Installed("desktop-file-validate")) {
        EXPECT_EQ(RunProgram({"desktop-file-validate", QuickAccessDesktopLinkPath()}, &output), 0) << output;
        EXPECT_EQ(RunProgram({"desktop-file-validate", QuickAccessMenuEntryPath()}, &output), 0) << output;
    }

    // R removes what was made.
    EXPECT_EQ(QuickAccessSetup(ParseQuickAccessAnswer("R A"), program), 0);
    EXPECT_FALSE(FileExists(helper));
    EXPECT_FALSE(FileExists(QuickAccessDesktopLinkPath()));
    EXPECT_FALSE(FileExists(QuickAccessMenuEntryPath()));
}

// The desktop folder comes from the user's settings file, with `$HOME` in it replaced. The test
// does not create that folder, so the set-up has to do it before it can write the link.
TEST_F(ListBoxSetupTest, MenuEntryOnlyForAnExecutableProgramAndDesktopFromUserDirs)
{
    ::mkdir((m_root + "/home/.config").c_str(), 0700);
    {
        std::ofstream dirs(m_root + "/home/.config/user-dirs.dirs");
        dirs << "# written by a test\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    }
    EXPECT_EQ(QuickAccessDesktopLinkPath(), m_root + "/home/Schreibtisch/zantorium-zt32.desktop");

    const std::string program = m_root + "/plain-file";
    {
        std::ofstream out(program);
        out << "not a program\n";
    }
    ::chmod(program.c_str(), 0644);
    // Mode 0644 has no execute permission. The desktop link is made all the same, the menu entry
    // is left out, and the result is still 0, so a caller cannot learn of the omission from it.
    EXPECT_EQ(QuickAccessSetup(kQuickAccessDesktop | kQuickAccessMenu, program), 0);
    EXPECT_TRUE(FileExists(QuickAccessDesktopLinkPath()));
    EXPECT_FALSE(FileExists(QuickAccessMenuEntryPath()));
    ::chmod(program.c_str(), 0755);
    // The content is still not a program; the changed permission alone makes the menu entry
    // appear.
    EXPECT_EQ(QuickAccessSetup(kQuickAccessMenu, program), 0);
    EXPECT_TRUE(FileExists(QuickAccessMenuEntryPath()));
}

// The list's own key has to use the path of the running process, which here is the test program
// itself. The first Enter accepts the prompt, and Esc then closes the list with 0.
TEST_F(ListBoxSetupTest, CtrlF6MakesTheLinksForTheRunningProgram)
{
    // The prompt's default answer "D S C " taken with Enter, then Esc for the list.
    EXPECT_EQ(Run(FixtureList(), {Press(F(6, kCtrl)), Press(kEnter), Press(kEsc)}), 0u);
    const std::string helper = ReadFile(QuickAccessHelperPath());
    char self[4096];
    // readlink does not add a terminating zero, so the string below is built from the returned
    // length.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(length, 0);
    EXPECT_NE(helper.find("exec '" + std::string(self, size_t(length)) + "' \"$@\""), std::string::npos) << helper;
    EXPECT_TRUE(FileExists(QuickAccessDesktopLinkPath()));
    EXPECT_TRUE(FileExists(QuickAccessMenuEntryPath()));
    EXPECT_FALSE(g_ranDry);
}

TEST_F(ListBoxSetupTest, DiskManagerStartsWhereInstalledAndSaysWhyNot)
{
    const std::string bin = m_root + "/bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
    // The test's folder comes first so that its scripts are found, but the system folders stay in
    // because the scripts and the lookup need a shell. A real disk manager there would spoil the
    // results, hence the skip below.
    m_vars.Set("PATH", (bin + ":/usr/bin:/bin").c_str());
    m_vars.Set("DISPLAY", ":99");
    m_vars.Set("WAYLAND_DISPLAY", nullptr);
    if (Installed("gnome-disks") || Installed("gparted"))
        GTEST_SKIP() << "a real disk manager is installed in /usr/bin";

    // Neither: a message box (Enter answers it) and 2.
    g_script.push_back(Press(kEnter));
    EXPECT_EQ(LaunchDiskManagement(true), 2);
    EXPECT_NE(LastMessageBoxText().find("gnome-disks"), std::string::npos);

    // gparted alone is taken.
    const std::string marker = m_root + "/started";
    // The script appends to the marker instead of overwriting it, so the file shows the order and
    // number of all starts.
    WriteScript(bin + "/gparted", "#!/bin/sh\necho gparted >> '" + marker + "'\n");
    // The marker is read directly after the call, which works only because true makes the call
    // wait for the program to finish.
    EXPECT_EQ(LaunchDiskManagement(true), 0);
    EXPECT_EQ(ReadFile(marker), "gparted\n");

    // gnome-disks comes first.
    WriteScript(bin + "/gnome-disks", "#!/bin/sh\necho gnome-disks >> '" + marker + "'\n");
    EXPECT_EQ(LaunchDiskManagement(true), 0);
    EXPECT_EQ(ReadFile(marker), "gparted\ngnome-disks\n");

    // No display: 3 and a message, nothing started.
    m_vars.Set("DISPLAY", nullptr);
    g_script.push_back(Press(kEnter));
    EXPECT_EQ(LaunchDiskManagement(true), 3);
    EXPECT_NE(LastMessageBoxText().find("DISPLAY"), std::string::npos);
    EXPECT_EQ(ReadFile(marker), "gparted\ngnome-disks\n");

    // Ctrl+F8 in a list starts it without waiting and the list stays.
    m_vars.Set("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(Run(FixtureList(), {Press(F(8, kCtrl)), Press(kDown), Press(kEnter)}), 4u);
    bool started = false;
    // Waits in real time, up to 500 times 20 ms or 10 seconds, because the started program is a
    // separate process that the fake clock does not affect. The loop stops as soon as the third
    // start is in the file.
    for (int i = 0; i < 500 && !started; ++i) {
        started = ReadFile(marker) == "gparted\ngnome-disks\ngnome-disks\n";
        if (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(started) << ReadFile(marker);
    EXPECT_FALSE(g_ranDry);
}

}  // namespace
