// The pieces of the terminal back end that do not need a terminal: the
// decoder of what a terminal sends for keys and mouse, and the glyph and
// colour choices of the drawing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/console.h"

namespace platform
{

struct TerminalDecodeResult
{
    // Code points taken from the input; 0 when the input is the start of a
    // sequence that may still go on (nothing taken, no event).
    size_t consumed = 0;
    // An event came of the taken code points (unknown sequences give none).
    bool haveEvent = false;
    ConsoleInputEvent event;  // key events are key-down ones
};

// Decodes the first key or mouse report of `input` (Unicode code points as
// the terminal sent them, UTF-8 already decoded). Plain characters, control
// characters (Enter, Tab, Backspace, Esc, Ctrl+letter), CSI and SS3 key
// sequences with xterm's modifier parameter ("\e[1;5A" Ctrl+Up, "\e[15;5~"
// Ctrl+F5, "\e[1;3S" Alt+F4, "\eOP" F1), the Linux console's F1-F5 and SGR
// mouse reports ("\e[<0;10;5M"). ESC before a key adds Alt. With endOfInput
// false, an input that could be the start of a longer sequence is left
// (consumed 0); with endOfInput true it is taken as it stands (a lone ESC is
// the Esc key).
TerminalDecodeResult DecodeTerminalSequence(std::u32string_view input, bool endOfInput);

// The code point a cell's character is drawn as: 0x20-0xFF as code page 850,
// 0x01-0x1F and 0x7F as the classic PC glyphs (0x1E U+25B2, 0x1F U+25BC),
// 0x00 as a blank.
char32_t CellGlyph(uint8_t character);

// The terminal colour number (0 black, 1 red, 2 green, 3 yellow, 4 blue,
// 5 magenta, 6 cyan, 7 white, +8 bright) of a console colour (0 black,
// 1 blue, 2 green, 3 cyan, 4 red, 5 magenta, 6 brown, 7 grey, +8 bright).
int TerminalColourOf(int consoleColour);

// Tells a double click: a press of the same button on the same cell within
// kDoubleClickMs of the previous press (which must not itself have been the
// second press of a double click).
class CDoubleClickTracker
{
public:
    static constexpr int64_t kDoubleClickMs = 500;
    // Called for every mouse press (buttons != 0, not a wheel turn); true
    // when it completes a double click.
    bool Press(uint16_t x, uint16_t y, uint32_t buttons, int64_t nowMs);

private:
    bool m_havePrevious = false;
    uint16_t m_x = 0;
    uint16_t m_y = 0;
    uint32_t m_buttons = 0;
    int64_t m_timeMs = 0;
};

}  // namespace platform
