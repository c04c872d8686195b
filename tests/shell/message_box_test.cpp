/*
 * Tests the console message box, its key sets, prompts, Windows-style boxes and countdowns on an
 * in-memory console with a fake clock, so long waits cost no real time. A test queues keys with At
 * and then makes a blocking call such as Ask. While that call waits, the console backend runs
 * IdleHook, which first lets g_onIdle look at the screen and then pushes keys that have come due.
 * g_schedule and g_onIdle are globals shared by hook and tests, so they have to be set before the
 * blocking call. The fixture empties them around a test and also saves and restores the engine's
 * mode globals, which decide whether a countdown may answer.
 */
#include "engine/shell/message_box.h"

#include "engine/shell/console_input.h"
#include "engine/shell/console_screen.h"
#include "engine/shell/console_window.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/text_view.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "tests/shell/console_test_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using console_test::CFakeClock;
using console_test::RowText;
using platform::ConsoleInputEvent;

namespace
{

// Keys the idle hook hands to the console once the fake clock reaches their time.
struct TimedInput
{
    int32_t at;  // fake clock value
    std::vector<ConsoleInputEvent> events;
};
// Kept in the order of the At calls, not sorted. The hook looks at the front entry only, so times
// must be queued in ascending order; an earlier time queued behind a later one waits for it.
std::vector<TimedInput> g_schedule;
// Called by the idle hook each time (to look at the screen while a box is open).
std::function<void()> g_onIdle;

void IdleHook(platform::CMemoryConsoleBackend& backend)
{
    // The observer runs before keys are pushed, so it still sees the open box in the same pass
    // that delivers the closing key.
    if (g_onIdle)
        g_onIdle();
    // The comparison is >= because the fake clock can step past the exact time. One entry is
    // delivered per call, so two entries that are both due arrive in two separate idle passes.
    if (!g_schedule.empty() && CFakeClock::Now() >= g_schedule.front().at)
    {
        for (const ConsoleInputEvent& event : g_schedule.front().events)
            backend.PushEvent(event);
        g_schedule.erase(g_schedule.begin());
    }
}

// Builds the press and the release of one key, as a console reports them. Both carry the same
// character and modifier state, so a single keystroke puts two events in the queue.
std::vector<ConsoleInputEvent> Press(uint16_t vk, uint8_t ch, uint32_t state = 0)
{
    return {ConsoleInputEvent::Key(vk, ch, state, true), ConsoleInputEvent::Key(vk, ch, state, false)};
}

std::vector<ConsoleInputEvent> Char(char c)
{
    const uint8_t byte = uint8_t(c);
    // Letters, digits and the blank have virtual keys of their own value;
    // punctuation has the OEM keys (0x2D, '-', would be Insert).
    uint16_t vk = 0;
    // A lower-case letter maps to the code of its capital: 'a' is 0x61 - 0x61 + 0x41 = 0x41. Shift
    // is reported for capitals only, and a character outside these branches goes out with virtual
    // key 0 and just its character byte.
    if (byte >= 'a' && byte <= 'z')
        vk = uint16_t(byte - 'a' + 'A');
    else if ((byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == ' ')
        vk = byte;
    else if (byte == '-')
        vk = 0xBD;
    else if (byte == '+')
        vk = 0xBB;
    return Press(vk, byte, (byte >= 'A' && byte <= 'Z') ? platform::kShiftPressed : 0);
}

const std::vector<ConsoleInputEvent> kEsc = Press(platform::kVkEscape, 0x1B);
const std::vector<ConsoleInputEvent> kEnter = Press(platform::kVkReturn, 0x0D);
// Function keys have consecutive virtual key codes, so F1 + 3 is F4. The character is 0, which
// leaves the key code and the Alt state to identify it.
const std::vector<ConsoleInputEvent> kAltF4 = Press(platform::kVkF1 + 3, 0, platform::kLeftAltPressed);
const std::vector<ConsoleInputEvent> kF1 = Press(platform::kVkF1, 0);

class MessageBoxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        console_test::ConsoleTestOptions options;
        options.fakeClock = true;
        options.folderPrefix = "zt_box";
        m_env.Open(options);
        // A fatal assertion inside Open returns from Open only, so the failure has to be asked for
        // here. Without this return the code below would use a null backend.
        if (HasFatalFailure())
            return;
        m_backend = m_env.Backend();
        m_backend->SetIdleHook(&IdleHook);
        g_schedule.clear();
        g_onIdle = nullptr;
        // The engine globals are saved before they are overwritten, because TearDown writes these
        // copies back for whatever test runs next.
        m_jobMode = g_jobMode;
        m_modeFlags = g_modeFlags;
        m_questionMode = g_questionMode;
        m_simulation = g_simulation;
        // The common starting point is no job run and no mode flag, so a countdown does not answer
        // by itself until a test sets one of them. Question mode 3 has bit 7 clear, which keeps
        // the F1 help off.
        g_jobMode = 0;
        g_modeFlags = 0;
        g_questionMode = 3;
        g_simulation = 0;
        g_boxModeTitle.clear();
        g_boxTitleLine.clear();
        g_boxStatusText.clear();
    }

    void TearDown() override
    {
        // The hook goes before the console is closed: g_onIdle may still hold a lambda that
        // captured locals of the finished test body by reference. The null check covers a SetUp
        // that stopped early.
        if (m_backend != nullptr)
            m_backend->SetIdleHook(nullptr);
        m_env.Close();
        m_backend = nullptr;
        g_schedule.clear();
        g_onIdle = nullptr;
        g_jobMode = m_jobMode;
        g_modeFlags = m_modeFlags;
        g_questionMode = m_questionMode;
        g_simulation = m_simulation;
        g_boxModeTitle.clear();
        g_boxTitleLine.clear();
        g_boxStatusText.clear();
    }

    // The console again, without a person at it.
    void StartHeadless()
    {
        ASSERT_EQ(m_env.ReopenConsole(false), 0);
        // The backend is fetched and hooked again because the pointer from SetUp belongs to the
        // console before the reopening.
        m_backend = m_env.Backend();
        m_backend->SetIdleHook(&IdleHook);
    }

    // Keys at a time relative to now.
    void At(int32_t afterMs, const std::vector<ConsoleInputEvent>& events)
    {
        // The offset becomes an absolute time at the moment of this call. At(100) followed by
        // At(200) counts both from the same instant, as the fake clock does not move between them.
        g_schedule.push_back(TimedInput{CFakeClock::Now() + afterMs, events});
    }

    // A box with the given key set and countdown; *elapsed gets the fake
    // milliseconds it stayed open.
    uint8_t Ask(const std::string& keySet, uint8_t countdown, int32_t* elapsed = nullptr,
                const char* text = "\nQuestion?\n")
    {
        CMsgString answer;
        uint32_t paused = 0;
        const int32_t start = CFakeClock::Now();
        const uint8_t result = ConsoleMessageBox(answer, CMsgString(text), keySet, countdown, &paused);
        if (elapsed != nullptr)
            *elapsed = CFakeClock::Now() - start;
        // Exact equality works because the fake clock stands still between the return of the box
        // and this line. With real time the two readings could differ.
        EXPECT_EQ(paused, uint32_t(CFakeClock::Now() - start)) << "the time open goes to the pause counter";
        return result;
    }

    console_test::CConsoleTestEnvironment m_env;
    platform::CMemoryConsoleBackend* m_backend = nullptr;
    uint8_t m_jobMode = 0;
    uint8_t m_modeFlags = 0;
    uint8_t m_questionMode = 0;
    uint8_t m_simulation = 0;
};

// --- key sets -------------------------------------------------------------

// Positions: 0 Esc letter, 1 Enter letter, 2 '-', 3 '+', 4-5 an escape,
// 6 'A', 7 '-' again (the first '-' wins).
const std::string kDriveKeys = std::string("#C-+") + "\xDA\xF2" + "A-";

// One lookup: the key is a 16-bit value with the character in the low byte and the scan code in
// the high byte.
struct KeyCase
{
    std::string keySet;
    uint16_t key;
    uint8_t expected;
};

// The answer is the position in the key set minus one, so the first button, at position 2, answers
// 1. The two escape bytes are never matched but still count: in kDriveKeys 'A' stands at position
// 6 and answers 5.
TEST(KeySetTest, MatchesFromPositionTwoSkippingEscapes)
{
    const KeyCase cases[] = {
        {kDriveKeys, 'a', 5},
        {kDriveKeys, 'A', 5},
        {kDriveKeys, '+', 2},
        {kDriveKeys, '-', 1},                   // doubled: the first position
        {kDriveKeys, '#', kBoxNoButton},        // the Esc letter is no button
        {kDriveKeys, 'C', kBoxNoButton},        // nor the Enter letter
        {kDriveKeys, 0xF2, kBoxNoButton},       // an escape's attribute byte is never matched
        {kDriveKeys, 0xDA, kBoxNoButton},
        {kDriveKeys, 0x1E00 | 'a', 5},          // the character decides, not the scan code
        {"NYYN", 'n', 2},
        {"NYYN", 'y', 1},
        {"xyab", 'x', kBoxNoButton},            // lower-case in the set: only itself
        {"xyab", 'a', 1},
        {"xyaA", 'a', 1},                       // exact and upper-case forms: first position
        {"xyAa", 'a', 1},
        {"xyAa", 'A', 1},
        {"COOCe", 'e', kBoxNoButton},           // the edit-field mark is no button
        {"COOCe", 'o', 1},
        {"COOCe", 'c', 2},
        {"ABCDe1", 'e', 3},                     // six characters: 'e' is a button
        {kDriveKeys, 0x3B00, kBoxNoButton},     // F1 has no character
        {kDriveKeys, 0x4BE0, kBoxNoButton},     // nor a cursor key
    };
    for (const KeyCase& c : cases)
        EXPECT_EQ(MatchKeySetKey(c.keySet, c.key), c.expected)
            << "key set " << c.keySet << " key 0x" << std::hex << c.key;
}

TEST(KeySetTest, EscAndEnterButtonsAndTheDriveChooserReadBack)
{
    // The Esc letter '#' stands nowhere from position 2 on.
    EXPECT_EQ(FindKeySetButton(kDriveKeys, '#'), kBoxNoButton);
    // Position 1 also holds 'A', but as the Enter letter it is passed over. The search finds the
    // 'A' at position 3 and gives 3 - 1 = 2.
    EXPECT_EQ(FindKeySetButton("#A-A", 'A'), 2);
    // The drive chooser reads the letter back at position answer + 1.
    for (char letter : {'-', '+', 'A'})
    {
        const uint8_t answer = MatchKeySetKey(kDriveKeys, uint8_t(letter));
        // Stops before kBoxNoButton could be used to work out an index into the string.
        ASSERT_NE(answer, kBoxNoButton);
        EXPECT_EQ(kDriveKeys[answer + 1u], letter);
    }
    // The mark counts only as a lower-case 'e' at the end of a set of five: a capital 'E' fails,
    // and so does the four-character set.
    EXPECT_TRUE(KeySetHasEditField("AFFAe"));
    EXPECT_FALSE(KeySetHasEditField("AFFAE"));
    EXPECT_FALSE(KeySetHasEditField("AFFe"));
}

// --- the box with scripted keys --------------------------------------------

struct BoxKeyCase
{
    std::string keySet;
    std::vector<ConsoleInputEvent> key;
    uint8_t expected;
    const char* what;
};

// Esc, Alt+F4 and Enter close the box even when their letter is no button; the answer is then
// kBoxNoButton. Otherwise the letter is looked up as if typed: in "NYYN" Esc stands for 'N', found
// at position 3, so the answer is 2.
TEST_F(MessageBoxTest, KeysChooseButtonsInTheBox)
{
    const BoxKeyCase cases[] = {
        {kDriveKeys, Char('a'), 5, "a"},
        {kDriveKeys, Char('+'), 2, "+"},
        {kDriveKeys, Char('-'), 1, "-"},
        {kDriveKeys, kEsc, kBoxNoButton, "Esc, '#' no button"},
        {kDriveKeys, kAltF4, kBoxNoButton, "Alt+F4, '#' no button"},
        {kDriveKeys, kEnter, kBoxNoButton, "Enter, 'C' no button"},
        {"#AXA", kEnter, 2, "Enter letter 'A' at position 3"},
        {"NYYN", kEsc, 2, "Esc letter 'N'"},
        {"NYYN", kAltF4, 2, "Alt+F4 takes the Esc button"},
        {"NYYN", kEnter, 1, "Enter letter 'Y'"},
        {"NYYN", Char('n'), 2, "n"},
    };
    for (const BoxKeyCase& c : cases)
    {
        // One console serves all cases, so input left from the previous box, such as the release
        // of its key, is dropped before the next one opens.
        g_consoleInput.Reset();
        At(100, c.key);
        EXPECT_EQ(Ask(c.keySet, 0), c.expected) << c.what;
        // Drops an entry that was not delivered, so that a failing case cannot send its key into
        // the next box.
        g_schedule.clear();
    }
}

TEST_F(MessageBoxTest, CountdownInAJobRunAnswersWithTheEscButtonAndBit7)
{
    g_jobMode = 1;
    int32_t elapsed = 0;
    // Bit 7 tells the caller that nobody pressed a key; the low bits hold the same 2 that Esc
    // would give.
    EXPECT_EQ(Ask("NYYN", 8, &elapsed), 2 | kBoxByCountdown);
    EXPECT_GE(elapsed, 8000);
    // The upper bound leaves one second for the polling steps of the wait, since the box notices
    // the expiry only at its next look at the clock.
    EXPECT_LT(elapsed, 9000);
}

TEST_F(MessageBoxTest, ExpiredCountdownGivesNoButtonWhenTheEscLetterIsNone)
{
    g_modeFlags = 0x04;  // a transfer mode runs unattended as well
    // The result is compared whole: it equals the one Esc gives for this key set, so a caller
    // cannot tell from it that the countdown ran out.
    EXPECT_EQ(Ask(kDriveKeys, 2), kBoxNoButton);
}

TEST_F(MessageBoxTest, InteractiveBoxWithCountdownStaysOpenUntilAKeyChooses)
{
    g_modeFlags = 0x10;  // the one mode flag that leaves a person at the keys
    At(60000, Char('y'));
    int32_t elapsed = 0;
    // The 8 second countdown is passed but does not answer. The key arrives at 60 s and the result
    // is a plain 1 without bit 7.
    EXPECT_EQ(Ask("NYYN", 8, &elapsed), 1);
    EXPECT_GE(elapsed, 60000);
}

TEST_F(MessageBoxTest, AltF4AfterFiveSecondsEndsTheCountdownEarly)
{
    g_jobMode = 1;
    // The time lies just past five seconds, because a countdown does not look for the abort key
    // before that.
    At(5500, kAltF4);
    int32_t elapsed = 0;
    const uint8_t result = Ask("NYYN", 30, &elapsed);
    // Bit 7 is masked off, so this test fixes the chosen button but leaves open whether such an
    // early end is reported as a countdown answer.
    EXPECT_EQ(result & 0x7F, 2) << "the Esc button";
    EXPECT_GE(elapsed, 5500);
    EXPECT_LT(elapsed, 7000);
}

TEST_F(MessageBoxTest, AKeyThatChoosesNothingRestartsTheCountdown)
{
    g_jobMode = 1;
    At(6000, Char('x'));
    int32_t elapsed = 0;
    EXPECT_EQ(Ask("NYYN", 8, &elapsed), 2 | kBoxByCountdown);
    // 'x' is not in "NYYN", so it only starts the 8 seconds over: 6 s + 8 s = 14 s. Without the
    // restart the box would close at about 8 s.
    EXPECT_GE(elapsed, 6000 + 8000);
    EXPECT_LT(elapsed, 6000 + 9000);
}

TEST_F(MessageBoxTest, ScreenUnderTheBoxIsRestored)
{
    platform::CConsoleScreen& screen = *g_consoleHandle;
    for (int y = 0; y < screen.Rows(); ++y)
        for (int x = 0; x < screen.Columns(); ++x)
        {
            // Characters stay within 0x21 to 0x7A and change with both column and row, and so do
            // the attributes. A restore that is shifted by a cell or a row therefore shows up as a
            // difference.
            screen.FillCharacter(x, y, 1, uint8_t('!' + (x * 7 + y * 3) % 90));
            screen.FillAttribute(x, y, 1, uint8_t(x + y * 16));
        }
    const std::vector<platform::ConsoleCell> before =
        screen.ReadRect(platform::ConsoleRect{0, 0, 79, 49});
    bool sawBox = false;
    g_onIdle = [&]() {
        // Proves that the box was really drawn; without it the comparison below would also pass if
        // nothing had appeared. The text starts with an empty line, which puts "Question?" on row
        // 9 of a box that begins at row 8.
        if (RowText(*g_consoleHandle, 9).find("Question?") != std::string::npos)
            sawBox = true;
    };
    At(200, Char('y'));
    EXPECT_EQ(Ask("NYYN", 0), 1);
    EXPECT_TRUE(sawBox);
    const std::vector<platform::ConsoleCell> after = screen.ReadRect(platform::ConsoleRect{0, 0, 79, 49});
    // The sizes must match before both vectors are read with one index. A full screen is 80 x 50 =
    // 4000 cells, from which the message works out column and row.
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i)
        ASSERT_EQ(before[i], after[i]) << "cell " << i % 80 << "," << i / 80;
    // The terminal is shown the restored screen too.
    const std::vector<platform::ConsoleCell> shown =
        m_backend->Presented().ReadRect(platform::ConsoleRect{0, 0, 79, 49});
    EXPECT_EQ(shown, before);
}

TEST_F(MessageBoxTest, BoxTextBeginsWithTheHeaderTexts)
{
    g_boxModeTitle = CMsgString::Raw("MODE TITLE\n");
    // The literals are split because C, D and e are hex digits and would otherwise be read as part
    // of the escape before them.
    g_boxTitleLine = CMsgString::Raw("ab\xDA\xE2" "CD\xDA\xFF" "e\n");
    g_boxStatusText = CMsgString::Raw("STATUS\n");
    std::vector<std::string> rows;
    std::vector<uint8_t> cornerAttributes;
    g_onIdle = [&]() {
        // Samples the screen once, at the first idle pass; later passes would only append more
        // rows.
        if (rows.empty())
        {
            for (int y = 8; y < 8 + 9; ++y)
                rows.push_back(RowText(*g_consoleHandle, y));
            cornerAttributes.push_back(g_consoleHandle->Cell(0, 8).attribute);
            cornerAttributes.push_back(g_consoleHandle->Cell(1, 10).attribute);
            cornerAttributes.push_back(g_consoleHandle->Cell(1, 10).character);
        }
    };
    At(100, Char('y'));
    EXPECT_EQ(Ask("NYYN", 0, nullptr, "BODY\n"), 1);
    ASSERT_EQ(rows.size(), 9u);
    // Lines: mode title, title line, status, the highlight line, the body,
    // then an empty line; height 6 + 3 = 9 rows from row 8.
    EXPECT_EQ(rows[0].substr(2, 10), "MODE TITLE");
    // The escapes take no columns, so five letters remain side by side.
    EXPECT_EQ(rows[1].substr(2, 5), "abCDe");
    EXPECT_EQ(rows[2].substr(2, 6), "STATUS");
    // The line under the title marks the stretch between the two escapes. "CD" has two letters
    // before it, hence two blanks, two marks and a blank under the 'e'.
    EXPECT_EQ(rows[3].substr(2, 5), "  \xDF\xDF ");
    EXPECT_EQ(rows[4].substr(2, 4), "BODY");
    // The footer stands in the last row and lists the button characters from position 2 on, here
    // "YN". The letter named for Enter comes from position 1.
    EXPECT_NE(rows[8].find("Choose with one of the keys YN  (Enter = Y)"), std::string::npos) << rows[8];
    EXPECT_EQ(cornerAttributes[0], kBoxFrameAttribute);
    EXPECT_EQ(cornerAttributes[1], kBoxFillAttribute);
    EXPECT_EQ(cornerAttributes[2], 0xDB);
}

TEST_F(MessageBoxTest, HeaderTextsAreRedrawnEveryThreeSeconds)
{
    g_boxStatusText = CMsgString::Raw("OLD STATUS\n");
    bool changed = false;
    bool seenAfter = false;
    int32_t seenAt = 0;
    const int32_t start = CFakeClock::Now();
    g_onIdle = [&]() {
        // The text is changed behind the open box at about 500 ms. It must not show up before the
        // next redraw, so the time at which it is first seen measures the redraw interval.
        if (!changed && CFakeClock::Now() - start >= 500)
        {
            g_boxStatusText = CMsgString::Raw("NEW STATUS\n");
            changed = true;
        }
        if (changed && !seenAfter && RowText(*g_consoleHandle, 8).find("NEW STATUS") != std::string::npos)
        {
            seenAfter = true;
            seenAt = CFakeClock::Now() - start;
        }
    };
    At(5000, Char('y'));
    EXPECT_EQ(Ask("NYYN", 0), 1);
    ASSERT_TRUE(seenAfter);
    EXPECT_GE(seenAt, 3000);
    EXPECT_LT(seenAt, 3500);
}

TEST_F(MessageBoxTest, ColourEscapeAtTheStartSetsTheFillWithNibblesSwapped)
{
    uint8_t fillAttribute = 0;
    g_onIdle = [&]() {
        // 0 serves as "not sampled yet", which works because the expected attribute is not 0.
        if (fillAttribute == 0)
            fillAttribute = g_consoleHandle->Cell(79, 9).attribute;
    };
    At(100, Char('y'));
    // Escape byte 0x1F: attribute 0x1E, swapped 0xE1.
    EXPECT_EQ(Ask("NYYN", 0, nullptr, "\xDA\x1F" "A\nB\n"), 1);
    EXPECT_EQ(fillAttribute, 0xE1);
}

TEST_F(MessageBoxTest, AnswerLinesFrameAttributeAndHeight)
{
    // Text lines "", "Question?", "" (n = 3); the answer's first line sets the
    // frame attribute 0x1E (escape byte 0x1F) and is not shown; "ANS" is its
    // line 0, on box row n (the text's empty last row), at column
    // (80 - 70) / 2 + 3 = 8 of the box, screen column 7. Height 3 + 1 + 3.
    std::vector<std::string> rows;
    std::vector<uint8_t> attributes;
    g_onIdle = [&]() {
        if (rows.empty())
        {
            for (int y = 8; y < 16; ++y)
                rows.push_back(RowText(*g_consoleHandle, y));
            // The four points are the top frame row, the answer text, the bottom frame row (8 + 7
            // - 1 = 14) and the row under the box.
            attributes = {g_consoleHandle->Cell(5, 8).attribute, g_consoleHandle->Cell(7, 10).attribute,
                          g_consoleHandle->Cell(5, 14).attribute, g_consoleHandle->Cell(5, 15).attribute};
        }
    };
    At(100, Char('y'));
    CMsgString answer = CMsgString::Raw("\xDA\x1F\nANS");
    uint32_t paused = 0;
    // Called directly, as Ask passes an empty answer and this test needs one with a colour line.
    EXPECT_EQ(ConsoleMessageBox(answer, CMsgString("\nQuestion?\n"), "NYYN", 0, &paused), 1);
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[2].substr(7, 3), "ANS");
    EXPECT_EQ(rows[1].substr(2, 9), "Question?");
    EXPECT_EQ(attributes[0], 0x1E) << "top frame row";
    EXPECT_EQ(attributes[1], 0x1E) << "answer printed in the frame attribute";
    EXPECT_EQ(attributes[2], 0x1E) << "bottom frame row: row 8 + 7 - 1";
    EXPECT_EQ(attributes[3], kFrameShadowAttribute) << "the shadow row below";
    EXPECT_EQ(answer, std::string("\xDA\x1F\nANS")) << "the answer is left as it was";
}

TEST_F(MessageBoxTest, LongTextIsHeldToThirtyFourRows)
{
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "L" + std::to_string(10 + i) + "\n";
    std::vector<std::string> rows;
    g_onIdle = [&]() {
        if (rows.empty())
            for (int y = 8; y < 44; ++y)
                rows.push_back(RowText(*g_consoleHandle, y));
    };
    At(100, Char('y'));
    EXPECT_EQ(Ask("NYYN", 0, nullptr, text.c_str()), 1);
    ASSERT_EQ(rows.size(), 36u);
    EXPECT_EQ(rows[0].substr(2, 3), "L10");
    // 34 rows are 33 text lines and the footer, so L10 to L42 fit and L43 to L49 are cut off.
    // Index 32 is screen row 40.
    EXPECT_EQ(rows[32].substr(2, 3), "L42");
    // Row 8 + 33 is the foot of the box: the footer, no text line.
    EXPECT_EQ(rows[33].find("L"), std::string::npos) << rows[33];
    EXPECT_NE(rows[33].find("Choose with one of the keys"), std::string::npos);
    for (int y = 34; y < 36; ++y)
        EXPECT_EQ(rows[y].find("L"), std::string::npos) << "nothing below the box";
}

TEST_F(MessageBoxTest, HelpTextColoursAndSimulationFooter)
{
    g_simulation = 1;
    std::string footerRow;
    uint8_t frame = 0;
    uint8_t fill = 0;
    g_onIdle = [&]() {
        if (footerRow.empty())
        {
            frame = g_consoleHandle->Cell(0, 8).attribute;
            fill = g_consoleHandle->Cell(79, 9).attribute;
            // Two lines and the empty one after them make n = 3, and the height is 3 + 3 = 6, so
            // the footer is on row 13.
            footerRow = RowText(*g_consoleHandle, 8 + 3 + 3 - 1);
        }
    };
    At(100, Char('y'));
    EXPECT_EQ(Ask("NYYN", 0, nullptr, "F1 help\nmore\n"), 1);
    EXPECT_EQ(frame, 0xF1);
    EXPECT_EQ(fill, 0xF9);
    EXPECT_NE(footerRow.find("SIMULATION-MODE IS ACTIVE"), std::string::npos) << footerRow;
}

TEST_F(MessageBoxTest, F1ShowsTheJobSummaryHelpOnlyWithQuestionModeBit7)
{
    // Without the bit F1 chooses nothing and no help box comes up.
    At(100, kF1);
    At(200, Char('y'));
    // The title of the last message box serves as a probe: if it is unchanged after the call, no
    // help box was opened in between.
    const std::string before = LastMessageBoxTitle();
    EXPECT_EQ(Ask("NYYN", 0), 1);
    EXPECT_EQ(LastMessageBoxTitle(), before);

    // The earlier 3 with bit 7 added.
    g_questionMode = 0x83;
    At(100, kF1);
    At(200, kEnter);  // the three help boxes
    At(300, kEnter);
    At(400, kEnter);
    // 'n' is chosen so that a missing help box shows. One Enter too many would reach the question
    // itself and answer 1 through its Enter letter 'Y' instead of 2.
    At(500, Char('n'));
    EXPECT_EQ(Ask("NYYN", 0), 2);
    EXPECT_EQ(LastMessageBoxTitle(), "Zantorium - " + GetMessageTextByNumber(kMsgJobSummaryHelpCaption));
    std::string last = GetMessageTextByNumber(kMsgJobSummaryHelpWarning);
    // The catalogue text still has its markup, while the recorded box text has none, so it is
    // stripped before comparing.
    StripMarkup(last);
    EXPECT_EQ(LastMessageBoxText(), last);
}

// --- prompts --------------------------------------------------------------

TEST(PromptKeySetTest, StylesAndLanguages)
{
    struct Case
    {
        int style;
        char language;
        const char* expected;
    };
    // Style 1 alone gives the 'F' sets; other values, even 7 and -1, fall back to the 'O' sets.
    // The language changes only the Esc letter, 'A' for 'G' and 'C' for 'E'.
    const Case cases[] = {
        {0, 'E', "COOCe"}, {1, 'E', "CFFCe"}, {2, 'E', "COOCe"}, {7, 'E', "COOCe"},
        {0, 'G', "AOOAe"}, {1, 'G', "AFFAe"}, {2, 'G', "AOOAe"}, {-1, 'G', "AOOAe"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(PromptKeySet(c.style, c.language), c.expected) << c.style << c.language;
}

TEST_F(MessageBoxTest, GermanPromptEscRestoresTheValueAndReturns2)
{
    g_languageLetter = 'G';
    std::string value = "alt";
    At(100, Char('x'));
    At(200, Char('y'));
    At(300, kEsc);
    // Style 1 with 'G' uses "AFFAe". Esc stands for 'A' at position 3, which gives 2, and the
    // typed "xy" is discarded.
    EXPECT_EQ(PromptString(1, value, CMsgString("\nName:\n")), 2);
    EXPECT_EQ(value, "alt");
}

TEST_F(MessageBoxTest, PromptOkTrimsBlanksAndControlCharacters)
{
    std::string value = "\t ab";
    At(100, Char(' '));
    At(150, Char('c'));
    At(200, Char(' '));
    At(250, Char(' '));
    At(300, kEnter);
    // Typing continues at the end of the given value, so the field holds "\t ab c" and two blanks
    // when Enter comes. Both ends are trimmed, while the blank inside stays.
    EXPECT_EQ(PromptString(0, value, CMsgString("\nName:\n")), 1);
    EXPECT_EQ(value, "ab c");
}

TEST_F(MessageBoxTest, EditFieldIgnoresTheCountdown)
{
    g_jobMode = 1;
    CMsgString answer = CMsgString::Raw("v");
    uint32_t paused = 0;
    At(20000, kEnter);
    const int32_t start = CFakeClock::Now();
    // In a job run a 5 second countdown would normally answer, but the edit field in "COOCe" holds
    // the box open until Enter at 20 s. The answer 1 has no bit 7.
    EXPECT_EQ(ConsoleMessageBox(answer, CMsgString("Text"), "COOCe", 5, &paused), 1);
    EXPECT_GE(CFakeClock::Now() - start, 20000);
    EXPECT_EQ(answer, "v");
}

// --- message boxes --------------------------------------------------------

TEST(MessageBoxTitleTest, CaptionLongerThanFiftyIsTheWholeTitle)
{
    const std::string sixty(60, 'c');
    const std::string fifty(50, 'c');
    EXPECT_EQ(MessageBoxTitle(sixty), sixty);
    // Fifty characters is the longest caption that still gets the prefix.
    EXPECT_EQ(MessageBoxTitle(fifty), "Zantorium - " + fifty);
    EXPECT_EQ(MessageBoxTitle(std::string("A\xDA\xF2" "B\xFE" "C")), "Zantorium - ABC");
}

struct MbCase
{
    uint32_t flags;
    std::vector<ConsoleInputEvent> key;
    int expected;
    const char* what;
};

TEST_F(MessageBoxTest, MessageBoxButtonsGiveTheWindowsIds)
{
    // The low bits pick the button set, 0x100 and 0x200 make Enter choose the second or third
    // button, and 0x10000 has no effect on the choice. Letters work in either case, and with a
    // lone OK button Esc also gives kIdOk.
    const MbCase cases[] = {
        {kMbOk, kEnter, kIdOk, "OK, Enter"},
        {kMbOk, kEsc, kIdOk, "OK, Esc"},
        {kMbOkCancel, kEsc, kIdCancel, "OK/Cancel, Esc"},
        {kMbOkCancel, Char('o'), kIdOk, "OK/Cancel, o"},
        {kMbOkCancel | 0x100, kEnter, kIdCancel, "second default"},
        {kMbAbortRetryIgnore, Char('r'), kIdRetry, "r"},
        {kMbAbortRetryIgnore, Char('I'), kIdIgnore, "I"},
        {kMbYesNoCancel | 0x200, kEnter, kIdCancel, "third default"},
        {kMbYesNoCancel, Char('n'), kIdNo, "n"},
        {kMbYesNo, Char('y'), kIdYes, "y"},
        {kMbYesNo, kEnter, kIdYes, "Yes/No, Enter"},
        {kMbRetryCancel, kAltF4, kIdCancel, "Alt+F4"},
        {kMbRetryCancel | 0x10000, Char('r'), kIdRetry, "with the foreground flag"},
    };
    for (const MbCase& c : cases)
    {
        g_consoleInput.Reset();
        At(100, c.key);
        // g_pausedMs keeps growing from box to box, so the difference is checked. It is at least
        // 100 because the key comes 100 ms after the box is asked for.
        const uint32_t paused = g_pausedMs;
        EXPECT_EQ(ShowMessageBox("Some\ntext", "Caption", c.flags), c.expected) << c.what;
        EXPECT_GE(g_pausedMs - paused, 100u) << c.what;
        g_schedule.clear();
    }
    EXPECT_EQ(LastMessageBoxTitle(), "Zantorium - Caption");
}

TEST_F(MessageBoxTest, MessageBoxKeysThatAreNoButtonWait)
{
    // Esc in a Yes/No box is no answer; 'x' neither.
    At(100, kEsc);
    At(200, Char('x'));
    At(300, Char('n'));
    // Unlike ConsoleMessageBox, which closes on Esc even without a button for it, this box has no
    // Cancel and keeps waiting. Only the third key ends it.
    EXPECT_EQ(ShowMessageBox("Text", "C", kMbYesNo), kIdNo);
}

// --- without a person -----------------------------------------------------

TEST_F(MessageBoxTest, HeadlessAnswersAtOnce)
{
    StartHeadless();
    const int32_t start = CFakeClock::Now();
    // No countdown and no job mode is set here, so the missing person alone makes the box answer
    // with the Esc button and bit 7.
    EXPECT_EQ(Ask("NYYN", 0), 2 | kBoxByCountdown);
    EXPECT_EQ(Ask(kDriveKeys, 30), kBoxNoButton);
    std::string value = "keep";
    EXPECT_EQ(PromptString(0, value, CMsgString("Name")), 2);
    EXPECT_EQ(value, "keep");
    // ShowMessageBox falls back on the default button instead of the Esc one: 0x100 picks No, and
    // without a default flag the first button, Yes, is taken.
    EXPECT_EQ(ShowMessageBox("t", "c", kMbYesNo | 0x100), kIdNo);
    EXPECT_EQ(ShowMessageBox("t", "c", kMbYesNoCancel), kIdYes);
    EXPECT_EQ(ShowMessageBox("t", "c", kMbOkCancel | 0x200), kIdOk) << "no third button: the first";
    EXPECT_LT(CFakeClock::Now() - start, 1000) << "nothing waited";
}

// --- countdown ------------------------------------------------------------

TEST_F(MessageBoxTest, SpinnerMovesItsDashesEachSecond)
{
    CCountdown countdown(8000);
    const char* expected[] = {
        "< after 08s >----", "-< after 07s >---", "--< after 06s >--", "---< after 05s >-",
        "< after 04s >----",
    };
    // The text keeps its width because the four dashes only move from right to left, one per
    // elapsed second. After four seconds they are back at the start.
    for (const char* text : expected)
    {
        EXPECT_EQ(countdown.FormatDisplay(), std::string(text));
        CFakeClock::Advance(1000);
    }
}

TEST_F(MessageBoxTest, CountdownTimes)
{
    CCountdown countdown(3000);
    const int32_t start = CFakeClock::Now();
    EXPECT_EQ(countdown.StartTime(), start);
    CFakeClock::Advance(1250);
    EXPECT_EQ(countdown.ElapsedMs(), 1250u);
    // Seconds are cut, not rounded: 1250 ms elapsed and 1750 ms remaining both give 1, so the two
    // need not add up to the 3 second time-out.
    EXPECT_EQ(countdown.ElapsedSeconds(), 1u);
    EXPECT_EQ(countdown.RemainingMs(), 1750u);
    EXPECT_EQ(countdown.RemainingSeconds(), 1u);
    EXPECT_EQ(countdown.LapMs(), 1250u);
    CFakeClock::Advance(1750);
    EXPECT_FALSE(countdown.IsExpired()) << "3000 ms do not exceed 3000";
    CFakeClock::Advance(1);
    EXPECT_TRUE(countdown.IsExpired());
    // The remaining time stops at 0; a plain unsigned subtraction, 3000 - 3001, would wrap to a
    // huge value.
    EXPECT_EQ(countdown.RemainingMs(), 0u);

    countdown.Start(2000);
    EXPECT_EQ(countdown.ElapsedMs(), 0u);
    // 3001 also shows that reading LapMs at 1250 ms did not begin a new lap.
    EXPECT_EQ(countdown.LapMs(), 3001u) << "Start leaves the lap start";
    // SetStartTime, unlike Start, moves the lap start along with the start time.
    countdown.SetStartTime(CFakeClock::Now() - 500);
    EXPECT_EQ(countdown.LapMs(), 500u);
    EXPECT_EQ(countdown.ElapsedMs(), 500u);

    // A time-out of 0 means that the countdown never expires.
    CCountdown endless(0);
    CFakeClock::Advance(1000000);
    EXPECT_FALSE(endless.IsExpired());

    // The clock wraps past 2^31: the time that passed still counts.
    CFakeClock::Set(0x7FFFFF00);
    CCountdown wrapping(1000);
    // The sum is done unsigned, as signed overflow is undefined. 0x80000100 is negative as an
    // int32_t, yet the unsigned difference from the start is still 0x200, or 512 ms.
    CFakeClock::Set(int32_t(uint32_t(0x7FFFFF00) + 0x200u));
    EXPECT_EQ(wrapping.ElapsedMs(), 0x200u);
}

TEST_F(MessageBoxTest, AbortKeyEndsAWaitOnlyAfterFiveSeconds)
{
    CCountdown countdown(60000);
    m_backend->PushKey(platform::kVkF1 + 3, 0, platform::kLeftAltPressed);
    CFakeClock::Advance(4000);
    EXPECT_FALSE(countdown.IsExpired()) << "before 5 s the keys are not looked at";
    // Press and release both still lie in the queue, so the check at 4 s took nothing out of it.
    EXPECT_EQ(m_backend->PendingEvents(), 2u);
    CFakeClock::Advance(1001);
    // 5001 ms is far from the 60 s time-out, so only the abort key can have ended the wait.
    EXPECT_TRUE(countdown.IsExpired()) << "Alt+F4 after 5 s";
    EXPECT_TRUE(g_consoleInput.IsAbortKey());

    // Any other key does not end it, but stays for the caller.
    g_consoleInput.Reset();
    // A new countdown gets its own five seconds, so the clock has to be moved past them again
    // before its keys are read.
    CCountdown other(60000);
    CFakeClock::Advance(6000);
    m_backend->PushText("q");
    EXPECT_FALSE(other.IsExpired());
    EXPECT_TRUE(g_consoleInput.IsKeyPending());
}

TEST_F(MessageBoxTest, TickModes)
{
    CCountdown countdown(3000);
    CFakeClock::Advance(1500);
    EXPECT_EQ(countdown.Tick(1), 1u);
    // Mode 0: elapsed seconds * 1024 against the time-out (3 s * 1024 > 3000).
    EXPECT_EQ(countdown.Tick(0), 0u);
    CFakeClock::Advance(1500);
    const int32_t before = CFakeClock::Now();
    // 3 x 1024 = 3072 exceeds 3000, so mode 0 reports the end at exactly 3 s, where IsExpired
    // would still say no. At 1.5 s it was 1 x 1024, well below.
    EXPECT_EQ(countdown.Tick(0), 1u);
    EXPECT_EQ(CFakeClock::Now() - before, 250) << "after 2 s every call sleeps 250 ms";

    // Mode 2 prints the display at the right end of the main view's cursor row.
    CCountdown shown(10000);
    CFakeClock::Advance(1000);
    EXPECT_EQ(shown.Tick(2), 0u);
    const std::string display = "-< after 09s >---";
    const int row = g_mainView.m_cursorY;
    // The display has 17 characters and starts at column 79 - 17 = 62, so it ends at column 78 and
    // leaves the last column free.
    EXPECT_EQ(RowText(*g_consoleHandle, row).substr(79 - display.size(), display.size()), display);
    EXPECT_EQ(g_consoleHandle->Cell(int(79 - display.size()), row).attribute, 0x0E);
    CFakeClock::Advance(9500);
    EXPECT_EQ(shown.Tick(2), 1u) << "expired";
}

// A global, because the query is installed as a plain function pointer and cannot carry state of
// its own.
bool g_linkAborted = false;
bool LinkAborted()
{
    return g_linkAborted;
}

TEST_F(MessageBoxTest, LinkAbortCutsLongTimeouts)
{
    SetLinkAbortStateQuery(&LinkAborted);
    g_linkAborted = true;
    CCountdown longWait(5000);
    // The cut happens in Tick, not when the countdown is made. It applies from 5000 ms on and
    // brings the time-out down to 1000; 4999 stays as it is.
    longWait.Tick(1);
    EXPECT_EQ(longWait.TimeoutMs(), 1000u);
    CCountdown shortWait(4999);
    shortWait.Tick(1);
    EXPECT_EQ(shortWait.TimeoutMs(), 4999u);
    g_linkAborted = false;
    CCountdown untouched(8000);
    untouched.Tick(1);
    EXPECT_EQ(untouched.TimeoutMs(), 8000u);
    // Takes the query away so that later tests do not call it. The checks above do not return on
    // failure, so this line is still reached.
    SetLinkAbortStateQuery(nullptr);
}

TEST_F(MessageBoxTest, WaitKeys)
{
    // No key is queued yet, so with true the 39 comes back without waiting for one.
    EXPECT_EQ(WaitKeyAfterError(true), 39);
    At(10, Char('k'));
    EXPECT_EQ(WaitKeyAfterError(false), 'k');
    const int32_t start = CFakeClock::Now();
    // 0 means that the time ran out without a key. With -1 there is no limit, and the call waits
    // for the 'z'.
    EXPECT_EQ(ShowConsoleAndWaitKey(300), 0);
    EXPECT_GE(CFakeClock::Now() - start, 302);
    EXPECT_LT(CFakeClock::Now() - start, 400);
    At(100, Char('z'));
    EXPECT_EQ(ShowConsoleAndWaitKey(-1), 'z');
}

TEST_F(MessageBoxTest, ScreenDumpIsAnnouncedInABox)
{
    // Other tests take the announcer away when they close the console.
    InstallMessageBoxDumpAnnouncer();
    // The return value alone would not show a missing announcement: Enter would then answer the
    // question itself with 'Y', which is also 1.
    bool announced = false;
    g_onIdle = [&]() {
        for (int y = 8; y < 14; ++y)
            if (RowText(*g_consoleHandle, y).find("Screen saved as HTML file:") != std::string::npos)
                announced = true;
    };
    At(100, Press(platform::kVkF1 + 2, 0, platform::kLeftAltPressed));  // Alt+F3
    At(200, kEnter);    // closes the announcement
    At(300, Char('y'));  // answers the box
    EXPECT_EQ(Ask("NYYN", 0), 1);
    EXPECT_TRUE(announced);
}

}  // namespace
