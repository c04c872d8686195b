/*
 * Feeds the terminal decoder with the characters a terminal sends and checks how many it takes and
 * which key, mouse or focus event results. Taking none means that more input is needed; taking
 * some without an event means that a sequence was recognised as such but dropped. The flag in the
 * second argument says that nothing more will come, which settles starts that could be either a
 * key or a longer sequence. Further tests cover glyphs, colours, double clicks and the backend
 * without a terminal; the last two redirect the process's standard streams and put them back.
 */
#include "platform/console_terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{

using platform::ConsoleInputEvent;
using platform::DecodeTerminalSequence;
using platform::TerminalDecodeResult;

constexpr uint32_t kShift = platform::kShiftPressed;
// These terminal sequences do not tell the left modifier keys from the right ones; the tests
// expect the left.
constexpr uint32_t kAlt = platform::kLeftAltPressed;
constexpr uint32_t kCtrl = platform::kLeftCtrlPressed;

struct KeyCase
{
    // A hex escape in a literal swallows every hex digit that follows, so ESC and "5" have to be
    // written as two literals. 'x', 'O' and '[' are not hex digits and can follow directly.
    std::u32string input;
    // Less than the length of the input when a second key follows, as in "ab": the rest is left
    // for the next call.
    size_t consumed;
    // 0 for a character with no virtual key here, such as a umlaut. Letters use their capital, so
    // 'a' and 'Z' differ in kind only by the Shift state.
    uint16_t virtualKey;
    // 0 for keys that produce no character, such as the arrows; otherwise a code page 850 byte,
    // with '?' where that page has none.
    uint8_t character;
    uint32_t state;
};

// What xterm-like terminals send, by hand from their key tables: the
// modifier parameter is 1 + Shift 1 + Alt 2 + Ctrl 4.
const KeyCase kKeyCases[] = {
    {U"a", 1, 'A', 'a', 0},
    {U"Z", 1, 'Z', 'Z', kShift},
    {U"5", 1, '5', '5', 0},
    {U" ", 1, platform::kVkSpace, ' ', 0},
    {U"\r", 1, platform::kVkReturn, '\r', 0},
    {U"\n", 1, platform::kVkReturn, '\r', 0},
    {U"\t", 1, platform::kVkTab, '\t', 0},
    {U"\x7f", 1, platform::kVkBack, 0x08, 0},
    {U"\x08", 1, platform::kVkBack, 0x08, 0},
    {U"\x03", 1, 'C', 0x03, kCtrl},
    {U"\x1a", 1, 'Z', 0x1A, kCtrl},
    {U"\u00e4", 1, 0, 0x84, 0},   // a umlaut is 0x84 in code page 850
    {U"\u00df", 1, 0, 0xE1, 0},   // sharp s
    {U"\u20ac", 1, 0, '?', 0},    // the euro sign has no code page 850 form
    {U"\x1bx", 2, 'X', 'x', kAlt},
    {U"\x1b" U"5", 2, '5', '5', kAlt},
    {U"\x1b[A", 3, platform::kVkUp, 0, 0},
    {U"\x1b[B", 3, platform::kVkDown, 0, 0},
    {U"\x1b[C", 3, platform::kVkRight, 0, 0},
    {U"\x1b[D", 3, platform::kVkLeft, 0, 0},
    {U"\x1b[H", 3, platform::kVkHome, 0, 0},
    {U"\x1b[F", 3, platform::kVkEnd, 0, 0},
    {U"\x1bOA", 3, platform::kVkUp, 0, 0},  // cursor keys in application mode
    {U"\x1bOH", 3, platform::kVkHome, 0, 0},
    {U"\x1b[1;5A", 6, platform::kVkUp, 0, kCtrl},
    {U"\x1b[1;5B", 6, platform::kVkDown, 0, kCtrl},
    {U"\x1b[1;2D", 6, platform::kVkLeft, 0, kShift},
    {U"\x1b[1;7C", 6, platform::kVkRight, 0, kAlt | kCtrl},
    {U"\x1b[1;8H", 6, platform::kVkHome, 0, kShift | kAlt | kCtrl},
    {U"\x1b[1;5F", 6, platform::kVkEnd, 0, kCtrl},
    {U"\x1bOP", 3, platform::kVkF1, 0, 0},
    {U"\x1bOQ", 3, platform::kVkF1 + 1, 0, 0},
    {U"\x1bOR", 3, platform::kVkF1 + 2, 0, 0},
    {U"\x1bOS", 3, platform::kVkF1 + 3, 0, 0},
    {U"\x1b[1;3S", 6, platform::kVkF1 + 3, 0, kAlt},  // Alt+F4
    {U"\x1b[1;3R", 6, platform::kVkF1 + 2, 0, kAlt},  // Alt+F3
    {U"\x1b[1;7P", 6, platform::kVkF1, 0, kAlt | kCtrl},
    {U"\x1b[1;2Q", 6, platform::kVkF1 + 1, 0, kShift},
    {U"\x1bO5P", 4, platform::kVkF1, 0, kCtrl},  // older xterms
    {U"\x1b[[A", 4, platform::kVkF1, 0, 0},      // Linux console
    {U"\x1b[[E", 4, platform::kVkF1 + 4, 0, 0},
    {U"\x1b[11~", 5, platform::kVkF1, 0, 0},
    {U"\x1b[15~", 5, platform::kVkF1 + 4, 0, 0},
    {U"\x1b[15;5~", 7, platform::kVkF1 + 4, 0, kCtrl},
    {U"\x1b[17~", 5, platform::kVkF1 + 5, 0, 0},
    {U"\x1b[18;6~", 7, platform::kVkF1 + 6, 0, kShift | kCtrl},  // Shift+Ctrl+F7
    {U"\x1b[19;2~", 7, platform::kVkF1 + 7, 0, kShift},
    {U"\x1b[20;3~", 7, platform::kVkF1 + 8, 0, kAlt},
    {U"\x1b[21;3~", 7, platform::kVkF1 + 9, 0, kAlt},  // Alt+F10
    {U"\x1b[23~", 5, platform::kVkF1 + 10, 0, 0},
    {U"\x1b[24;5~", 7, platform::kVkF12, 0, kCtrl},
    {U"\x1b[1~", 4, platform::kVkHome, 0, 0},
    {U"\x1b[2~", 4, platform::kVkInsert, 0, 0},
    {U"\x1b[3~", 4, platform::kVkDelete, 0, 0},
    {U"\x1b[3;2~", 6, platform::kVkDelete, 0, kShift},
    {U"\x1b[4~", 4, platform::kVkEnd, 0, 0},
    {U"\x1b[5~", 4, platform::kVkPrior, 0, 0},
    {U"\x1b[6;5~", 6, platform::kVkNext, 0, kCtrl},
    {U"\x1b[Z", 3, platform::kVkTab, '\t', kShift},
    {U"\x1b\x1b[A", 4, platform::kVkUp, 0, kAlt},   // ESC before a sequence adds Alt
    {U"\x1b\x1bOS", 4, platform::kVkF1 + 3, 0, kAlt},  // ESC + F4 as Alt+F4
    {U"\x1bOM", 3, platform::kVkReturn, '\r', 0},     // keypad Enter
    {U"\x1b[1;5Ax", 6, platform::kVkUp, 0, kCtrl},   // only the first key is taken
    {U"ab", 1, 'A', 'a', 0},
};

// Two rules of the table are easy to get wrong. The modifier parameter is one more than the sum: 7
// is 1 + 2 + 4, Alt and Ctrl without Shift. The numbers before '~' have gaps: 15 is F5 but 17 is
// F6, and 21 is F10 but 23 is F11, so no single offset turns them into function keys.
TEST(TerminalDecoder, KeysDecodeToVirtualKeyCharacterAndState)
{
    for (const KeyCase& c : kKeyCases) {
        std::string shown;
        // Makes the input readable in a failure message: ESC [ A is shown as "^27[A". Characters
        // above 0x7F lose their high bits, so the euro sign appears as a comma.
        for (char32_t ch : c.input)
            shown += ch < 0x20 ? "^" + std::to_string(int(ch)) : std::string(1, char(ch & 0x7F));
        SCOPED_TRACE(shown);
        // More input may follow, so each entry must be decided from its own characters. ESC x is
        // complete, while ESC alone would still wait.
        const TerminalDecodeResult result = DecodeTerminalSequence(c.input, false);
        EXPECT_EQ(result.consumed, c.consumed);
        ASSERT_TRUE(result.haveEvent);
        EXPECT_EQ(result.event.type, ConsoleInputEvent::Type::Key);
        EXPECT_TRUE(result.event.keyDown);
        EXPECT_EQ(result.event.virtualKey, c.virtualKey);
        EXPECT_EQ(result.event.character, c.character);
        EXPECT_EQ(result.event.controlState, c.state);
    }
}

TEST(TerminalDecoder, StartOfSequenceWaitsForMore)
{
    // Each of these can still grow into a longer sequence: ESC O into F1 with a 'P', and ESC [ M !
    // into an old mouse report, which needs two more characters after the button.
    const std::u32string partial[] = {U"\x1b", U"\x1b[", U"\x1b[1", U"\x1b[1;", U"\x1b[1;5",
                                      U"\x1bO", U"\x1b[[", U"\x1b[<0;10", U"\x1b[M!", U"\x1b\x1b["};
    for (const std::u32string& input : partial) {
        SCOPED_TRACE(input.size());
        const TerminalDecodeResult result = DecodeTerminalSequence(input, false);
        // Nothing is taken, so the same characters can be offered again with more behind them.
        EXPECT_EQ(result.consumed, 0u);
        EXPECT_FALSE(result.haveEvent);
    }
}

// With the end flag set, the decoder must take the whole input even where it would otherwise wait,
// or the characters would stay in front for ever. ESC, ESC [ and ESC O turn into keys; a longer
// fragment gives none.
TEST(TerminalDecoder, EndOfInputTakesWhatCame)
{
    // A lone ESC is the Esc key.
    TerminalDecodeResult result = DecodeTerminalSequence(U"\x1b", true);
    EXPECT_EQ(result.consumed, 1u);
    ASSERT_TRUE(result.haveEvent);
    EXPECT_EQ(result.event.virtualKey, platform::kVkEscape);
    EXPECT_EQ(result.event.character, 0x1B);
    EXPECT_EQ(result.event.controlState, 0u);

    // ESC [ with nothing after it was Alt+[.
    result = DecodeTerminalSequence(U"\x1b[", true);
    EXPECT_EQ(result.consumed, 2u);
    ASSERT_TRUE(result.haveEvent);
    EXPECT_EQ(result.event.character, '[');
    EXPECT_EQ(result.event.controlState, kAlt);

    // ESC O: Alt+Shift+O.
    result = DecodeTerminalSequence(U"\x1bO", true);
    EXPECT_EQ(result.consumed, 2u);
    ASSERT_TRUE(result.haveEvent);
    EXPECT_EQ(result.event.virtualKey, 'O');
    // ESC adds the Alt, and the capital letter itself implies the Shift.
    EXPECT_EQ(result.event.controlState, kAlt | kShift);

    // A sequence cut short is dropped whole.
    result = DecodeTerminalSequence(U"\x1b[1;5", true);
    EXPECT_EQ(result.consumed, 5u);
    EXPECT_FALSE(result.haveEvent);
}

TEST(TerminalDecoder, UnknownSequencesAreTakenWithoutEvent)
{
    // These have the form of a sequence but no key behind them. They must be taken whole: if only
    // ESC [ were removed from the first, "99~" would come out as typed characters.
    const std::u32string unknown[] = {U"\x1b[99~", U"\x1b[?1;2c", U"\x1b[>0;95;0c", U"\x1b[[x"};
    for (const std::u32string& input : unknown) {
        SCOPED_TRACE(input.size());
        const TerminalDecodeResult result = DecodeTerminalSequence(input, false);
        EXPECT_EQ(result.consumed, input.size());
        EXPECT_FALSE(result.haveEvent);
    }
}

struct MouseCase
{
    std::u32string input;
    // Column and row count from 0 here but from 1 in the report, so 11;21 becomes 10, 20.
    uint16_t x;
    uint16_t y;
    // The buttons held after the event, hence 0 for a release. For the wheel the upper 16 bits
    // hold a signed distance: 0x0078 is 120, forward, and 0xFF88 is -120, backward.
    uint32_t buttons;
    uint32_t flags;
    uint32_t state;
};

// The SGR button code is a sum: 0 left or 2 right, plus 4 Shift, 8 Alt, 16 Ctrl, 32 for movement,
// with 64 and 65 for the wheel. A release keeps its button code and differs by the final 'm'. The
// old report has no such ending and uses code 3 for a release instead.
TEST(TerminalDecoder, MouseReports)
{
    // SGR reports: button code; column; row (1-based), M press, m release.
    const MouseCase cases[] = {
        {U"\x1b[<0;11;21M", 10, 20, platform::kMouseLeftButton, 0, 0},
        {U"\x1b[<2;1;1M", 0, 0, platform::kMouseRightButton, 0, 0},
        {U"\x1b[<0;11;21m", 10, 20, 0, 0, 0},  // release
        {U"\x1b[<16;3;4M", 2, 3, platform::kMouseLeftButton, 0, kCtrl},
        {U"\x1b[<4;3;4M", 2, 3, platform::kMouseLeftButton, 0, kShift},
        {U"\x1b[<8;80;50M", 79, 49, platform::kMouseLeftButton, 0, kAlt},
        {U"\x1b[<32;6;7M", 5, 6, platform::kMouseLeftButton, platform::kMouseMoved, 0},
        {U"\x1b[<64;5;5M", 4, 4, 0x00780000u, platform::kMouseWheeled, 0},   // wheel forward
        {U"\x1b[<65;5;5M", 4, 4, 0xFF880000u, platform::kMouseWheeled, 0},   // wheel backward
        // The old report: ESC [ M, then button, column and row, each + 32 (1-based).
        {std::u32string(U"\x1b[M") + char32_t(32) + char32_t(32 + 11) + char32_t(32 + 21), 10, 20,
         platform::kMouseLeftButton, 0, 0},
        {std::u32string(U"\x1b[M") + char32_t(32 + 3) + char32_t(32 + 11) + char32_t(32 + 21), 10, 20, 0, 0, 0},
    };
    for (const MouseCase& c : cases) {
        SCOPED_TRACE(c.input.size());
        const TerminalDecodeResult result = DecodeTerminalSequence(c.input, false);
        // For the old report this includes the three characters after the 'M'; any left over would
        // be decoded as keys.
        EXPECT_EQ(result.consumed, c.input.size());
        ASSERT_TRUE(result.haveEvent);
        EXPECT_EQ(result.event.type, ConsoleInputEvent::Type::Mouse);
        EXPECT_EQ(result.event.x, c.x);
        EXPECT_EQ(result.event.y, c.y);
        EXPECT_EQ(result.event.buttons, c.buttons);
        EXPECT_EQ(result.event.mouseFlags, c.flags);
        EXPECT_EQ(result.event.controlState, c.state);
    }
}

TEST(TerminalDecoder, FocusReports)
{
    TerminalDecodeResult result = DecodeTerminalSequence(U"\x1b[I", false);
    ASSERT_TRUE(result.haveEvent);
    EXPECT_EQ(result.event.type, ConsoleInputEvent::Type::Focus);
    EXPECT_TRUE(result.event.focusGained);
    // ESC [ O reports the loss of focus and is complete, unlike ESC O without the bracket, which
    // starts a key sequence.
    result = DecodeTerminalSequence(U"\x1b[O", false);
    ASSERT_TRUE(result.haveEvent);
    EXPECT_FALSE(result.event.focusGained);
}

// Control codes have pictures of their own in a cell, such as 0x10 for a right-pointing triangle,
// while 0x00 shows as a blank. 0x84 gives the a umlaut that the key table above turns into 0x84,
// so typing and showing agree.
TEST(TerminalGlyphs, CellCharactersAsUnicode)
{
    const struct
    {
        uint8_t character;
        char32_t glyph;
    } cases[] = {
        {0x00, U' '},      {0x01, 0x263A},    {0x10, 0x25BA}, {0x1E, 0x25B2}, {0x1F, 0x25BC},
        {0x18, 0x2191},    {0x19, 0x2193},    {0x20, U' '},   {'A', U'A'},    {0x7F, 0x2302},
        {0xC9, 0x2554},    {0xCD, 0x2550},    {0xBB, 0x2557}, {0xBA, 0x2551}, {0xC8, 0x255A},
        {0xBC, 0x255D},    {0xDA, 0x250C},    {0x84, 0x00E4}, {0x81, 0x00FC}, {0xE1, 0x00DF},
        {0x8E, 0x00C4},    {0xFF, 0x00A0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.character));
        EXPECT_EQ(platform::CellGlyph(c.character), c.glyph);
    }
}

TEST(TerminalGlyphs, ConsoleColoursToTerminalColours)
{
    // Console: 1 blue, 2 green, 3 cyan, 4 red, 5 magenta, 6 brown; terminal:
    // 1 red, 2 green, 3 yellow, 4 blue, 5 magenta, 6 cyan; bright +8 in both.
    const int expected[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
    // The mapping swaps the bits of value 1 and 4 and keeps those of 2 and 8: blue 1 becomes 4,
    // brown 6 (4 + 2) becomes 3, and bright blue 9 becomes 12.
    for (int colour = 0; colour < 16; ++colour)
        EXPECT_EQ(platform::TerminalColourOf(colour), expected[colour]) << colour;
}

TEST(TerminalMouse, DoubleClickNeedsSameButtonCellAndTime)
{
    platform::CDoubleClickTracker tracker;
    EXPECT_FALSE(tracker.Press(5, 5, platform::kMouseLeftButton, 1000));
    EXPECT_TRUE(tracker.Press(5, 5, platform::kMouseLeftButton, 1300));
    // The third press starts afresh, the fourth completes a new double click.
    EXPECT_FALSE(tracker.Press(5, 5, platform::kMouseLeftButton, 1400));
    EXPECT_TRUE(tracker.Press(5, 5, platform::kMouseLeftButton, 1500));
    // Too late, another cell, another button.
    EXPECT_FALSE(tracker.Press(1, 1, platform::kMouseLeftButton, 10000));
    // 501 after the first press is too late. A press that completes nothing counts as a new first
    // press, so each of the following ones is compared with the press just before it.
    EXPECT_FALSE(tracker.Press(1, 1, platform::kMouseLeftButton, 10000 + 501));
    EXPECT_FALSE(tracker.Press(2, 1, platform::kMouseLeftButton, 10000 + 600));
    EXPECT_FALSE(tracker.Press(2, 1, platform::kMouseRightButton, 10000 + 700));
    // Exactly 500 after the press at 10700, with the same cell and button: the limit itself still
    // counts.
    EXPECT_TRUE(tracker.Press(2, 1, platform::kMouseRightButton, 10000 + 1200));
}

TEST(TerminalBackend, NoBackendWithoutTerminal)
{
    const int savedIn = dup(STDIN_FILENO);
    ASSERT_GE(savedIn, 0);
    const int devNull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devNull, 0);
    // Standard input now is /dev/null, which is not a terminal. The descriptor keeps its own
    // reference, so the original can be closed.
    ASSERT_EQ(dup2(devNull, STDIN_FILENO), STDIN_FILENO);
    close(devNull);
    // An expectation, not an assertion: a failed assertion would leave the test here, with
    // standard input still redirected.
    EXPECT_EQ(platform::CreateTerminalBackend(), nullptr);
    dup2(savedIn, STDIN_FILENO);
    close(savedIn);
}

TEST(TerminalBackend, RestoreWithoutTerminalWritesNothing)
{
    // No terminal was taken over: giving it back writes no byte, twice over.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Text still in the buffer could otherwise be flushed into the pipe and be taken for output of
    // the restore.
    fflush(stdout);
    const int savedOut = dup(STDOUT_FILENO);
    ASSERT_GE(savedOut, 0);
    ASSERT_EQ(dup2(pipeFds[1], STDOUT_FILENO), STDOUT_FILENO);
    platform::RestoreTerminalNow();
    platform::RestoreTerminalNow();
    dup2(savedOut, STDOUT_FILENO);
    close(savedOut);
    // The last write end; the other went when standard output was put back. While one stays open,
    // the read below would wait instead of seeing the end of file.
    close(pipeFds[1]);
    char byte;
    EXPECT_EQ(read(pipeFds[0], &byte, 1), 0);  // end of file: nothing came
    close(pipeFds[0]);
}

}  // namespace
