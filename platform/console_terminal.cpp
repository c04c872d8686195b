// The terminal back end: the engine's screen on the terminal's alternate
// screen through ncursesw, keys and mouse decoded from what the terminal
// sends, and the terminal given back on every way out of the process.
//
// Input is read as characters (keypad translation off) and decoded here, so
// that the modified keys xterm-like terminals send (Ctrl+Up, Alt+F4, ...)
// come out the same whatever the terminal description knows of them.
#include "platform/console_terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/cp850.h"

#ifndef NCURSES_WIDECHAR
// The wide-character calls used below (wget_wch, setcchar, mvadd_wch) depend on this setting, so
// it has to stand before curses.h is included.
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>

namespace platform
{

// --- Pure helpers ---------------------------------------------------------------

namespace
{

constexpr char32_t kEscape = 0x1B;

// Virtual-key codes of the US layout's punctuation keys.
constexpr uint16_t kVkOem1 = 0xBA;       // ; :
constexpr uint16_t kVkOemPlus = 0xBB;    // = +
constexpr uint16_t kVkOemComma = 0xBC;   // , <
constexpr uint16_t kVkOemMinus = 0xBD;   // - _
constexpr uint16_t kVkOemPeriod = 0xBE;  // . >
constexpr uint16_t kVkOem2 = 0xBF;       // / ?
constexpr uint16_t kVkOem3 = 0xC0;       // ` ~
constexpr uint16_t kVkOem4 = 0xDB;       // [ {
constexpr uint16_t kVkOem5 = 0xDC;       // \ |
constexpr uint16_t kVkOem6 = 0xDD;       // ] }
constexpr uint16_t kVkOem7 = 0xDE;       // ' "
constexpr uint16_t kVkMultiply = 0x6A;
constexpr uint16_t kVkAdd = 0x6B;
constexpr uint16_t kVkSeparator = 0x6C;
constexpr uint16_t kVkSubtract = 0x6D;
constexpr uint16_t kVkDecimal = 0x6E;
constexpr uint16_t kVkDivide = 0x6F;
constexpr uint16_t kVkNumpad0 = 0x60;

// Mouse button bits of the console beyond left and right, and the wheel
// turns (in the high word of the button state).
constexpr uint32_t kMouseMiddleButton = 0x0004;
// The high word is a signed 16-bit turn: 0x0078 is +120 and 0xFF88 is -120.
constexpr uint32_t kWheelForward = 0x00780000;
constexpr uint32_t kWheelBackward = 0xFF880000;

// A result without an event. Zero consumed asks the caller for more input and another try; any
// other count drops that many code points without a key or mouse event.
TerminalDecodeResult Taken(size_t consumed)
{
    TerminalDecodeResult result;
    result.consumed = consumed;
    return result;
}

// Builds presses only (keyDown is true); CTerminalBackend::Deliver adds the matching release.
TerminalDecodeResult KeyResult(size_t consumed, uint16_t virtualKey, uint8_t character, uint32_t state)
{
    TerminalDecodeResult result;
    result.consumed = consumed;
    result.haveEvent = true;
    result.event = ConsoleInputEvent::Key(virtualKey, character, state, true);
    return result;
}

// xterm's modifier parameter (1 + Shift 1, Alt 2, Ctrl 4, Meta 8).
uint32_t ModifierState(int parameter)
{
    if (parameter < 2)
        return 0;
    // Example: parameter 6 gives bits 5, so Shift (1) and Ctrl (4). The parameter does not tell
    // left from right, so the left-hand Alt and Ctrl bits are used, and Meta counts as Alt.
    const int bits = parameter - 1;
    uint32_t state = 0;
    if (bits & 1)
        state |= kShiftPressed;
    if (bits & (2 | 8))
        state |= kLeftAltPressed;
    if (bits & 4)
        state |= kLeftCtrlPressed;
    return state;
}

// A key that sends one character (a code point), with `state` added.
TerminalDecodeResult CharacterKey(size_t consumed, char32_t c, uint32_t state)
{
    if (c == '\r' || c == '\n')
        return KeyResult(consumed, kVkReturn, '\r', state);
    if (c == '\t')
        return KeyResult(consumed, kVkTab, '\t', state);
    if (c == 0x7F || c == 0x08)
        return KeyResult(consumed, kVkBack, 0x08, state);
    if (c == kEscape)
        return KeyResult(consumed, kVkEscape, 0x1B, state);
    if (c == 0)
        return KeyResult(consumed, kVkSpace, 0, state | kLeftCtrlPressed);
    // Control codes 1 to 26 are Ctrl with a letter: 0x03 gives 'A' + 3 - 1 = 'C' as the virtual
    // key, and the character stays 0x03.
    if (c < 0x1B)
        return KeyResult(consumed, uint16_t('A' + c - 1), uint8_t(c), state | kLeftCtrlPressed);
    if (c < 0x20) {
        // Indexed by c - 0x1C for the four codes after Escape; 0x1E, for example, is entry 2, the
        // '6' key with Ctrl.
        static const uint16_t kControlKeys[4] = {kVkOem5, kVkOem6, '6', kVkOemMinus};
        return KeyResult(consumed, kControlKeys[c - 0x1C], uint8_t(c), state | kLeftCtrlPressed);
    }
    // A character that code page 850 lacks is still delivered as a key press, with '?' in its
    // place.
    const int byte = UnicodeToCp850(c);
    const uint8_t character = byte < 0 ? uint8_t('?') : uint8_t(byte);
    // Stays 0 for characters outside ASCII: they arrive with their character but no virtual key.
    uint16_t virtualKey = 0;
    if (c >= 'a' && c <= 'z') {
        virtualKey = uint16_t(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
        virtualKey = uint16_t(c);
        // The terminal sends only the character, so Shift is inferred from the capital. Caps Lock
        // cannot be told apart from it.
        state |= kShiftPressed;
    } else if ((c >= '0' && c <= '9') || c == ' ') {
        virtualKey = uint16_t(c);
    } else if (c < 0x80) {
        struct Punctuation
        {
            char plain;
            char shifted;
            uint16_t virtualKey;
        };
        // Each row is one key of the US layout. '!' matches the shifted half of the '1' row and
        // gives virtual key '1' with Shift. Plain digits were handled above, so the digit rows
        // serve only for their shifted characters.
        static const Punctuation kPunctuation[] = {
            {';', ':', kVkOem1},      {'=', '+', kVkOemPlus}, {',', '<', kVkOemComma},
            {'-', '_', kVkOemMinus},  {'.', '>', kVkOemPeriod}, {'/', '?', kVkOem2},
            {'`', '~', kVkOem3},      {'[', '{', kVkOem4},    {'\\', '|', kVkOem5},
            {']', '}', kVkOem6},      {'\'', '"', kVkOem7},   {'1', '!', '1'},
            {'2', '@', '2'},          {'3', '#', '3'},        {'4', '$', '4'},
            {'5', '%', '5'},          {'6', '^', '6'},        {'7', '&', '7'},
            {'8', '*', '8'},          {'9', '(', '9'},        {'0', ')', '0'},
        };
        for (const Punctuation& key : kPunctuation) {
            if (char32_t(key.plain) == c) {
                virtualKey = key.virtualKey;
                break;
            }
            if (char32_t(key.shifted) == c) {
                virtualKey = key.virtualKey;
                state |= kShiftPressed;
                break;
            }
        }
    }
    return KeyResult(consumed, virtualKey, character, state);
}

// The keys of "CSI n ~" sequences.
uint16_t TildeKey(int number)
{
    switch (number) {
    case 1: case 7: return kVkHome;
    case 2: return kVkInsert;
    case 3: return kVkDelete;
    case 4: case 8: return kVkEnd;
    case 5: return kVkPrior;
    case 6: return kVkNext;
    // The numbering has gaps at 16 and 22, hence three ranges with their own offsets: 15 gives F5
    // (0x74), 17 gives F6 (0x75) and 24 gives F12 (0x7B). Zero means no known key, and DecodeCsi
    // then drops the sequence.
    case 11: case 12: case 13: case 14: case 15: return uint16_t(kVkF1 + number - 11);
    case 17: case 18: case 19: case 20: case 21: return uint16_t(kVkF1 + 5 + number - 17);
    case 23: case 24: return uint16_t(kVkF1 + 10 + number - 23);
    default: return 0;
    }
}

// Cursor keys and F1-F4 by their final character (CSI and SS3 share them).
uint16_t FinalKey(char32_t final)
{
    // Zero means the character is no key here; DecodeCsi and DecodeSs3 then go on to their own
    // cases for it.
    switch (final) {
    case 'A': return kVkUp;
    case 'B': return kVkDown;
    case 'C': return kVkRight;
    case 'D': return kVkLeft;
    case 'H': return kVkHome;
    case 'F': return kVkEnd;
    case 'P': return kVkF1;
    case 'Q': return uint16_t(kVkF1 + 1);
    case 'R': return uint16_t(kVkF1 + 2);
    case 'S': return uint16_t(kVkF1 + 3);
    default: return 0;
    }
}

struct SequenceParameters
{
    std::vector<int> values;  // -1 for an empty one
    int Get(size_t index, int fallback) const
    {
        // A parameter that is missing and one that is present but empty both give the fallback.
        return index < values.size() && values[index] >= 0 ? values[index] : fallback;
    }
};

// Splits "12;5" into numbers; ':' sub-parameters are dropped.
SequenceParameters ParseParameters(std::u32string_view text)
{
    // "1;5" gives {1, 5}, ";5" gives {-1, 5} and "1;5:3" gives {1, 5}. Empty text gives {-1}, so
    // the list holds at least one value and callers may use back() without a check.
    SequenceParameters parameters;
    int value = -1;
    bool inSub = false;
    for (char32_t c : text) {
        if (c == ';') {
            parameters.values.push_back(value);
            value = -1;
            inSub = false;
        } else if (c == ':') {
            inSub = true;
        } else if (c >= '0' && c <= '9' && !inSub) {
            value = (value < 0 ? 0 : value) * 10 + int(c - '0');
            // The cap keeps a long run of digits from overflowing int: the largest next step is
            // 100000 * 10 + 9.
            if (value > 100000)
                value = 100000;
        }
    }
    parameters.values.push_back(value);
    return parameters;
}

// Turns a mouse report into an event. The low two bits of code select the button, 4, 8 and 16 are
// Shift, Alt and Ctrl, 32 marks movement and 64 the wheel. Example: code 20 is the left button
// with Shift and Ctrl.
TerminalDecodeResult MouseResult(size_t consumed, int code, int column, int row, bool release)
{
    TerminalDecodeResult result;
    result.consumed = consumed;
    uint32_t state = 0;
    if (code & 4)
        state |= kShiftPressed;
    if (code & 8)
        state |= kLeftAltPressed;
    if (code & 16)
        state |= kLeftCtrlPressed;
    // Reports count cells from 1, events from 0. Values below 1 become 0 and large ones stop at
    // 0xFFFF, so the cast to 16 bits cannot wrap a far column round to a near one.
    const uint16_t x = uint16_t(column < 1 ? 0 : (column > 0x10000 ? 0xFFFF : column - 1));
    const uint16_t y = uint16_t(row < 1 ? 0 : (row > 0x10000 ? 0xFFFF : row - 1));
    const int button = code & 3;
    static const uint32_t kButtons[4] = {kMouseLeftButton, kMouseMiddleButton, kMouseRightButton, 0};
    // Tested before the movement bit, since the button bits mean a direction here: 64 is a forward
    // turn and 65 a backward one.
    if (code & 64) {
        if (release || button > 1)
            return result;  // no release for wheels; sideways turns are not used
        result.haveEvent = true;
        result.event =
            ConsoleInputEvent::Mouse(x, y, button == 0 ? kWheelForward : kWheelBackward, kMouseWheeled, state);
        return result;
    }
    result.haveEvent = true;
    // Movement keeps the button held down in the event; a plain release reports no buttons at all.
    if (code & 32)
        result.event = ConsoleInputEvent::Mouse(x, y, kButtons[button], kMouseMoved, state);
    else
        result.event = ConsoleInputEvent::Mouse(x, y, release ? 0 : kButtons[button], 0, state);
    return result;
}

// Everything after "ESC [".
TerminalDecodeResult DecodeCsi(std::u32string_view input, bool endOfInput)
{
    // Reads a sequence in the order marker, parameters, intermediate characters, final character,
    // and then picks the key by the final one. Ctrl+Up arrives as ESC [ 1 ; 5 A: the parameters
    // are {1, 5}, modifier 5 is Ctrl, 'A' is Up and six code points are consumed.
    constexpr size_t kStart = 2;
    constexpr size_t kLongest = 40;
    // ESC [ alone is ambiguous: it may open a sequence or be Alt+[ typed by hand. Only when
    // nothing more follows is it taken as the key.
    if (input.size() <= kStart)
        return endOfInput ? CharacterKey(2, '[', kLeftAltPressed) : Taken(0);
    // The Linux console's F1-F5: ESC [ [ A .. E.
    if (input[kStart] == '[') {
        if (input.size() <= kStart + 1)
            return endOfInput ? CharacterKey(2, '[', kLeftAltPressed) : Taken(0);
        const char32_t key = input[kStart + 1];
        if (key >= 'A' && key <= 'E')
            return KeyResult(kStart + 2, uint16_t(kVkF1 + (key - 'A')), 0, 0);
        // The whole four-character form is consumed even when the letter is unknown, so its tail
        // does not show up as typed text.
        return Taken(kStart + 2);
    }
    size_t i = kStart;
    char32_t marker = 0;
    // Of the four markers only '<', the newer mouse report, is acted on; sequences with the others
    // are read to their end and dropped.
    if (input[i] == '<' || input[i] == '?' || input[i] == '>' || input[i] == '=')
        marker = input[i++];
    const size_t parametersStart = i;
    while (i < input.size() && input[i] >= 0x30 && input[i] <= 0x3F)
        ++i;
    const size_t parametersEnd = i;
    while (i < input.size() && input[i] >= 0x20 && input[i] <= 0x2F)
        ++i;
    if (i >= input.size()) {
        // While the final character is missing the caller is asked for more, but only up to 40
        // code points, so endless parameters cannot hold back the input behind them.
        if (!endOfInput && i < kLongest)
            return Taken(0);
        return Taken(input.size());  // cut short: dropped
    }
    const char32_t final = input[i];
    // The offending character is left in the input. In ESC [ 1 ESC, three code points go and the
    // second ESC starts a sequence of its own.
    if (final < 0x40 || final > 0x7E)
        return Taken(i);  // not a sequence after all: drop what came so far
    const size_t consumed = i + 1;
    const bool noParameters = parametersEnd == parametersStart;
    const SequenceParameters parameters =
        ParseParameters(input.substr(parametersStart, parametersEnd - parametersStart));

    if (marker == '<') {
        // The three parameters are code, column and row, and the final letter tells a press ('M')
        // from a release ('m'). ESC [ < 0 ; 10 ; 5 M is a left press at x 9, y 4.
        if ((final != 'M' && final != 'm') || parameters.values.size() < 3)
            return Taken(consumed);
        return MouseResult(consumed, parameters.Get(0, 0), parameters.Get(1, 1), parameters.Get(2, 1),
                           final == 'm');
    }
    if (marker != 0)
        return Taken(consumed);
    // The old X10 mouse report: ESC [ M and three bytes, each offset by 32.
    if (final == 'M' && noParameters) {
        // The three bytes come after the final character, so the sequence is not complete when 'M'
        // has been read; a report that is cut short is dropped whole.
        if (input.size() < consumed + 3)
            return endOfInput ? Taken(input.size()) : Taken(0);
        const int code = int(input[consumed]) - 32;
        const int column = int(input[consumed + 1]) - 32;
        const int row = int(input[consumed + 2]) - 32;
        if (code < 0)
            return Taken(consumed + 3);
        // This format does not say which button went up: button bits 3 mean a release. They are
        // cleared for MouseResult, while the modifier bits stay. With the wheel bit set, the value
        // is no release.
        const bool release = (code & 3) == 3 && !(code & 64);
        return MouseResult(consumed + 3, release ? (code & ~3) : code, column, row, release);
    }
    // The modifier is the second parameter in these forms; without one the fallback 1 means no
    // modifier.
    const uint32_t state = ModifierState(parameters.Get(1, 1));
    if (const uint16_t key = FinalKey(final))
        return KeyResult(consumed, key, 0, state);
    switch (final) {
    case '~':
        // Here the parameters are 27, modifier and character code: ESC [ 27 ; 5 ; 9 ~ is Ctrl+Tab.
        // It has to be tested before TildeKey, which does not know 27 and would have the sequence
        // dropped.
        if (parameters.Get(0, 0) == 27 && parameters.values.size() >= 3)  // xterm modifyOtherKeys
            return CharacterKey(consumed, char32_t(parameters.Get(2, 0)), ModifierState(parameters.Get(1, 1)));
        if (const uint16_t key = TildeKey(parameters.Get(0, 0)))
            return KeyResult(consumed, key, 0, state);
        return Taken(consumed);
    case 'u':  // "CSI code ; modifiers u"
        return CharacterKey(consumed, char32_t(parameters.Get(0, 0)), state);
    case 'Z':
        // The sequence itself means Shift+Tab, so Shift is set even when no modifier parameter
        // says so.
        return KeyResult(consumed, kVkTab, '\t', kShiftPressed | state);
    case 'I':
    case 'O':
        // Focus reports carry no parameters; the same final letters with parameters are some other
        // sequence and are dropped.
        if (!noParameters)
            return Taken(consumed);
        {
            TerminalDecodeResult result = Taken(consumed);
            result.haveEvent = true;
            result.event = ConsoleInputEvent::Focus(final == 'I');
            return result;
        }
    default:
        return Taken(consumed);
    }
}

// Everything after "ESC O".
TerminalDecodeResult DecodeSs3(std::u32string_view input, bool endOfInput)
{
    // Skips the two opening characters and then at most six parameter characters, some terminals
    // putting a modifier before the final letter.
    size_t i = 2;
    while (i < input.size() && input[i] >= 0x30 && input[i] <= 0x3F && i < 8)
        ++i;
    // At the end of input a bare ESC O is Alt with a capital O; with parameters but no final
    // character it is a broken sequence and is dropped.
    if (i >= input.size())
        return endOfInput ? (i == 2 ? CharacterKey(2, 'O', kLeftAltPressed) : Taken(input.size())) : Taken(0);
    const char32_t final = input[i];
    const size_t consumed = i + 1;
    const SequenceParameters parameters = ParseParameters(input.substr(2, i - 2));
    // The modifier is the last parameter, whether it stands alone or follows another: ESC O 5 A
    // and ESC O 1 ; 5 A are both Ctrl+Up.
    const uint32_t state = ModifierState(parameters.values.back() < 0 ? 1 : parameters.values.back());
    if (const uint16_t key = FinalKey(final))
        return KeyResult(consumed, key, 0, state);
    // The keypad in application mode.
    if (final == 'M')
        return KeyResult(consumed, kVkReturn, '\r', state);
    // The letters run in step with the digits: 's' is three after 'p', so it gives numpad key 0x63
    // and the character '3'.
    if (final >= 'p' && final <= 'y')
        return KeyResult(consumed, uint16_t(kVkNumpad0 + (final - 'p')), uint8_t('0' + (final - 'p')), state);
    switch (final) {
    case 'j': return KeyResult(consumed, kVkMultiply, '*', state);
    case 'k': return KeyResult(consumed, kVkAdd, '+', state);
    case 'l': return KeyResult(consumed, kVkSeparator, ',', state);
    case 'm': return KeyResult(consumed, kVkSubtract, '-', state);
    case 'n': return KeyResult(consumed, kVkDecimal, '.', state);
    case 'o': return KeyResult(consumed, kVkDivide, '/', state);
    case 'X': return KeyResult(consumed, kVkOemPlus, '=', state);
    default: return Taken(consumed);
    }
}

}  // namespace

// Decodes one key or report from the front of the input. Nothing consumed means the input may be
// the start of something longer; the caller then appends what comes next and calls again with the
// whole text, or passes endOfInput to settle it as it stands. With endOfInput set and input
// present, at least one code point is consumed.
TerminalDecodeResult DecodeTerminalSequence(std::u32string_view input, bool endOfInput)
{
    if (input.empty())
        return Taken(0);
    if (input[0] != kEscape)
        return CharacterKey(1, input[0], 0);
    // A lone ESC is either the Escape key or the first character of a sequence; only silence after
    // it decides.
    if (input.size() == 1)
        return endOfInput ? CharacterKey(1, kEscape, 0) : Taken(0);
    if (input[1] == '[')
        return DecodeCsi(input, endOfInput);
    if (input[1] == 'O')
        return DecodeSs3(input, endOfInput);
    if (input[1] == kEscape) {
        // ESC before a whole sequence: that key with Alt.
        TerminalDecodeResult inner = DecodeTerminalSequence(input.substr(1), endOfInput);
        // An unfinished inner sequence leaves the outer ESC in the input too, so the next try sees
        // both again.
        if (inner.consumed == 0)
            return inner;
        // One more for the outer ESC. ESC ESC [ A consumes three inside and four in all, giving
        // Alt+Up.
        inner.consumed += 1;
        inner.event.controlState |= kLeftAltPressed;
        return inner;
    }
    // ESC followed by an ordinary character is how terminals send Alt with that key.
    return CharacterKey(2, input[1], kLeftAltPressed);
}

char32_t CellGlyph(uint8_t character)
{
    // The PC glyphs of the control codes 0x00-0x1F.
    static const char32_t kControlGlyphs[32] = {
        0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
        0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
        0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
        0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    };
    // Sent as they are, these codes would act as terminal controls instead of showing a glyph, so
    // they are mapped to printable characters; 0 becomes a blank.
    if (character < 0x20)
        return kControlGlyphs[character];
    if (character == 0x7F)
        return 0x2302;
    return Cp850ToUnicode(character);
}

int TerminalColourOf(int consoleColour)
{
    // The console has blue in bit 0 and red in bit 2, the terminal's palette the other way round,
    // so the table swaps the two: console 1 (blue) is terminal 4. Bit 3, brightness, passes
    // through, so 14 becomes 6 for the hue, then 3 | 8 = 11.
    static const int kBase[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    return kBase[consoleColour & 7] | (consoleColour & 8);
}

bool CDoubleClickTracker::Press(uint16_t x, uint16_t y, uint32_t buttons, int64_t nowMs)
{
    // A double click needs the same cell, the same buttons and a gap of at most kDoubleClickMs. A
    // clock reading earlier than the stored one does not count.
    const bool isDouble = m_havePrevious && x == m_x && y == m_y && buttons == m_buttons &&
                          nowMs >= m_timeMs && nowMs - m_timeMs <= kDoubleClickMs;
    // The press after a double click starts afresh.
    m_havePrevious = !isDouble;
    m_x = x;
    m_y = y;
    m_buttons = buttons;
    m_timeMs = nowMs;
    return isDouble;
}

// --- Giving the terminal back ------------------------------------------------------

namespace
{

// What RestoreTerminalNow needs, prepared when the terminal is taken over.
char g_restoreBytes[512];
// Filled in by Enter before g_terminalTaken is set, and read by RestoreTerminalNow only after it
// has seen that flag.
size_t g_restoreLength = 0;
struct termios g_savedModes;
bool g_haveSavedModes = false;
// True while there is a terminal to give back. RestoreTerminalNow swaps it to false, so of several
// exits that coincide only one writes.
std::atomic<bool> g_terminalTaken{false};

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGQUIT};
struct sigaction g_previousActions[sizeof kFatalSignals / sizeof kFatalSignals[0]];

// Uses nothing but write, because it also runs inside the fatal-signal handler. Partial writes
// continue from where they stopped, an interrupted one is repeated, and any other error ends the
// attempt quietly.
void WriteAll(int fd, const char* bytes, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, bytes, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        bytes += written;
        length -= size_t(written);
    }
}

void WriteString(const std::string& text)
{
    WriteAll(STDOUT_FILENO, text.data(), text.size());
}

void OnFatalSignal(int signalNumber)
{
    // Comes first, so that whatever the earlier handler or the system prints lands on the normal
    // screen.
    RestoreTerminalNow();
    for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
        if (kFatalSignals[i] == signalNumber)
            sigaction(signalNumber, &g_previousActions[i], nullptr);
    // With the earlier action back in place, raising the signal again lets the process end as it
    // would have without this handler, core dump included.
    raise(signalNumber);
}

void RestoreAtExit()
{
    RestoreTerminalNow();
}

// Once per process: the exit and fatal-signal hooks.
void InstallRestoreHooks()
{
    // A second installation would store OnFatalSignal itself as the previous action, and the
    // handler would then keep raising the signal to itself.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    std::atexit(RestoreAtExit);
    for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = OnFatalSignal;
        sigemptyset(&action.sa_mask);
        // Without this flag the signal stays blocked while its handler runs, and the raise in
        // OnFatalSignal would not take effect until the handler returned.
        action.sa_flags = SA_NODEFER;
        sigaction(kFatalSignals[i], &action, &g_previousActions[i]);
    }
}

// A terminfo string, empty when the terminal has none.
std::string Capability(const char* name)
{
    // tigetstr has two failure values: null for a capability the terminal lacks and -1 for a name
    // that is no string capability. It looks in the current terminal, so newterm or setupterm must
    // have run before.
    char* value = tigetstr(const_cast<char*>(name));
    if (value == nullptr || value == reinterpret_cast<char*>(-1))
        return std::string();
    return value;
}

const char kMouseOn[] = "\x1b[?1000h\x1b[?1006h";
const char kMouseOff[] = "\x1b[?1006l\x1b[?1000l";

}  // namespace

void RestoreTerminalNow()
{
    // The exchange both tests and clears the flag, so a signal that arrives during exit does not
    // write the bytes a second time.
    if (!g_terminalTaken.exchange(false))
        return;
    WriteAll(STDOUT_FILENO, g_restoreBytes, g_restoreLength);
    if (g_haveSavedModes)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_savedModes);
}

// --- The back end -------------------------------------------------------------------

namespace
{

constexpr int kSequenceWaitMs = 40;  // for the rest of an escape sequence
constexpr uint8_t kNoticeAttribute = 0x4F;

enum class ColourMode { None, Eight, Sixteen };

// The steady clock keeps double-click timing independent of changes to the system time.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool IsXtermLike(const char* term)
{
    if (term == nullptr)
        return false;
    // Compared as prefixes, so variants such as "xterm-256color" match too. WriteTitle uses this
    // to decide whether to send the title sequence at all.
    static const char* const kPrefixes[] = {"xterm", "rxvt", "vte", "gnome", "konsole", "alacritty",
                                            "kitty", "foot", "tmux", "st-", "wezterm"};
    for (const char* prefix : kPrefixes)
        if (std::strncmp(term, prefix, std::strlen(prefix)) == 0)
            return true;
    return false;
}

// ncursesw needs a multibyte locale; a process left in the "C" locale (no
// locale set at all) is given C.UTF-8, which every terminal of today speaks.
void EnsureMultibyteLocale()
{
    // Takes the character set from the environment first. A named locale with another character
    // set is left as it is; only the plain "C" or "POSIX" one is replaced further down.
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    if (codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0)
        return;
    const char* name = std::setlocale(LC_CTYPE, nullptr);
    if (name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0)
        std::setlocale(LC_CTYPE, "C.UTF-8");
}

// Connects the screen model and the event queue to one curses terminal. Output goes from Present
// through m_last to Draw, which sends only cells that differ from m_shown. Input goes from
// ReadCharacter into m_input, is decoded, and reaches m_events through Deliver or Resized. Apart
// from SetTitle, FlushInput and LargestWindow, the public calls do nothing useful until Enter has
// succeeded.
class CTerminalBackend : public IConsoleBackend
{
public:
    ~CTerminalBackend() override { Leave(); }

    bool IsInteractive() const override { return true; }
    void Enter() override;
    void Leave() override;
    void Present(const CConsoleScreen& screen) override;
    bool ReadEvent(ConsoleInputEvent& event, int timeoutMs) override;
    void FlushInput() override;
    void SetTitle(const std::string& title) override;
    ConsoleSize LargestWindow() const override;

private:
    enum class ReadResult { None, Character, Resize };
    ReadResult ReadCharacter(int timeoutMs, char32_t& c);
    void Deliver(const ConsoleInputEvent& event);
    void Resized();
    void Draw();
    void DrawCell(int y, int x, const ConsoleCell& cell);
    void ColourOf(uint8_t attribute, attr_t& attributes, short& pair) const;
    void InitColours();
    void WriteTitle();

    SCREEN* m_terminal = nullptr;
    bool m_entered = false;
    ColourMode m_colours = ColourMode::None;
    CConsoleScreen m_last;  // the screen last presented, for redraws
    bool m_havePresented = false;
    std::vector<ConsoleCell> m_shown;  // what the terminal shows of it
    // Zero marks a cell whose content on the terminal is unknown; comparing with m_shown alone
    // would skip cells that happen to equal its default.
    std::vector<uint8_t> m_shownValid;
    // Terminal size at the last drawing; -1 matches no real size and so forces a complete redraw.
    int m_drawnRows = -1;
    int m_drawnColumns = -1;
    std::u32string m_input;  // code points of a sequence still coming
    std::deque<ConsoleInputEvent> m_events;
    CDoubleClickTracker m_clicks;
    std::string m_title;
};

void CTerminalBackend::Enter()
{
    if (m_entered)
        return;
    EnsureMultibyteLocale();
    // The modes have to be saved before newterm, which starts changing them.
    g_haveSavedModes = tcgetattr(STDIN_FILENO, &g_savedModes) == 0;
    m_terminal = newterm(nullptr, stdout, stdin);
    // On failure m_entered stays false, so drawing and reading have no effect afterwards.
    if (m_terminal == nullptr)
        return;
    set_term(m_terminal);
    cbreak();  // Ctrl+C still raises SIGINT
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, FALSE);  // sequences are decoded here
    scrollok(stdscr, FALSE);
    leaveok(stdscr, TRUE);
    set_escdelay(kSequenceWaitMs);
    curs_set(0);
    InitColours();

    // The bytes that give the terminal back, for the abrupt exits.
    std::string restore = kMouseOff;
    restore += Capability("sgr0");
    restore += Capability("cnorm");
    restore += Capability("rmcup");
    // Longer strings are cut to the fixed buffer, which lets the signal handler work without
    // allocating memory.
    g_restoreLength = std::min(restore.size(), sizeof g_restoreBytes);
    std::memcpy(g_restoreBytes, restore.data(), g_restoreLength);
    // Set only once the bytes and their length are complete, since an abrupt exit may read them
    // from this moment on.
    g_terminalTaken.store(true);
    InstallRestoreHooks();

    erase();
    refresh();
    WriteString(kMouseOn);
    // Asks the terminal window to grow to 80 x 50. A terminal may ignore this; Draw then shows the
    // part that fits.
    if (COLS < kScreenColumns || LINES < kScreenRows)
        WriteString("\x1b[8;" + std::to_string(kScreenRows) + ";" + std::to_string(kScreenColumns) + "t");
    // Has to precede WriteTitle, which sends nothing while the back end is not entered. A title
    // set earlier is shown now.
    m_entered = true;
    m_drawnRows = -1;
    WriteTitle();
}

void CTerminalBackend::Leave()
{
    if (!m_entered)
        return;
    // Cleared first, so a second call, for instance from the destructor, returns at once.
    m_entered = false;
    WriteString(kMouseOff);
    curs_set(1);
    // endwin has to run while the curses screen still exists; delscreen then frees it.
    endwin();
    delscreen(m_terminal);
    m_terminal = nullptr;
    if (g_haveSavedModes)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_savedModes);
    // Cleared last: until then an abrupt exit still restores the terminal, afterwards the exit
    // hook finds nothing to do.
    g_terminalTaken.store(false);
    m_input.clear();
    m_events.clear();
}

void CTerminalBackend::InitColours()
{
    m_colours = ColourMode::None;
    if (!has_colors() || start_color() != OK)
        return;
    // Pair 0 is grey on black (attribute 0x07); pair p shows attribute p ^ 0x07.
    assume_default_colors(TerminalColourOf(7), TerminalColourOf(0));
    if (COLORS >= 16 && COLOR_PAIRS >= 256) {
        m_colours = ColourMode::Sixteen;
        // curses treats pair 0 specially, so the loop starts at 1 and the usual attribute 0x07 is
        // mapped to pair 0 by the exclusive or. Attribute 0x1E is pair 0x19: foreground 14 becomes
        // terminal colour 11, background 1 becomes 4.
        for (int pair = 1; pair < 256; ++pair) {
            const int attribute = pair ^ 0x07;
            init_pair(short(pair), short(TerminalColourOf(attribute & 0x0F)), short(TerminalColourOf(attribute >> 4)));
        }
    } else if (COLORS >= 8 && COLOR_PAIRS >= 64) {
        m_colours = ColourMode::Eight;
        for (int pair = 1; pair < 64; ++pair) {
            // The same exchange with three bits for each colour; it must agree with the formula in
            // ColourOf.
            const int index = pair ^ 0x07;  // foreground | background << 3
            init_pair(short(pair), short(TerminalColourOf(index & 7)), short(TerminalColourOf((index >> 3) & 7)));
        }
    }
}

void CTerminalBackend::ColourOf(uint8_t attribute, attr_t& attributes, short& pair) const
{
    attributes = A_NORMAL;
    pair = 0;
    switch (m_colours) {
    case ColourMode::Sixteen:
        pair = short(attribute ^ 0x07);
        break;
    case ColourMode::Eight:
        // Bright foregrounds become bold; bright backgrounds are dimmed.
        pair = short(((attribute & 7) | ((attribute >> 4) & 7) << 3) ^ 0x07);
        // Example: attribute 0x1E has foreground 6 and background 1, so 6 | 1 << 3 = 14, and 14 ^
        // 7 gives pair 9. The bright bit is not part of the pair and turns into bold here.
        if (attribute & 0x08)
            attributes |= A_BOLD;
        break;
    case ColourMode::None:
        // Without colours, a background other than black is shown as reverse video, so highlighted
        // text still stands out.
        if ((attribute >> 4) & 7)
            attributes |= A_REVERSE;
        if (attribute & 0x08)
            attributes |= A_BOLD;
        break;
    }
}

void CTerminalBackend::DrawCell(int y, int x, const ConsoleCell& cell)
{
    // setcchar expects a wide string that ends in a zero, hence the second element.
    wchar_t text[2] = {wchar_t(CellGlyph(cell.character)), 0};
    attr_t attributes;
    short pair;
    ColourOf(cell.attribute, attributes, pair);
    cchar_t wide;
    setcchar(&wide, text, attributes, pair, nullptr);
    mvadd_wch(y, x, &wide);
}

void CTerminalBackend::Present(const CConsoleScreen& screen)
{
    if (!m_entered)
        return;
    // Keeps a copy, because a change of the terminal's size redraws the screen without the engine
    // presenting it again.
    m_last = screen;
    m_havePresented = true;
    Draw();
}

void CTerminalBackend::Draw()
{
    const int rows = LINES;
    const int columns = COLS;
    const int screenRows = m_last.Rows();
    const int screenColumns = m_last.Columns();
    const size_t cellCount = size_t(screenRows) * size_t(screenColumns);
    // After a change of size nothing known about the terminal's content holds, so the window is
    // blanked and each cell is marked as not shown.
    if (rows != m_drawnRows || columns != m_drawnColumns || m_shown.size() != cellCount) {
        erase();
        m_shown.assign(cellCount, ConsoleCell{});
        m_shownValid.assign(cellCount, 0);
        m_drawnRows = rows;
        m_drawnColumns = columns;
    }
    const bool small = rows < screenRows || columns < screenColumns;
    // A terminal that is too small gives up its last row to the notice. For an 80 x 50 screen on
    // 80 x 24, rows 0 to 22 show the screen and row 23 the notice.
    const int visibleRows = std::min(screenRows, small ? rows - 1 : rows);
    const int visibleColumns = std::min(screenColumns, columns);
    for (int y = 0; y < visibleRows; ++y) {
        for (int x = 0; x < visibleColumns; ++x) {
            const size_t index = size_t(y) * size_t(screenColumns) + size_t(x);
            const ConsoleCell cell = m_last.Cell(x, y);
            if (m_shownValid[index] && m_shown[index] == cell)
                continue;
            DrawCell(y, x, cell);
            m_shown[index] = cell;
            m_shownValid[index] = 1;
        }
    }
    if (small && rows > 0) {
        std::string notice = " Terminal " + std::to_string(columns) + "x" + std::to_string(rows) + " < " +
                             std::to_string(screenColumns) + "x" + std::to_string(screenRows) +
                             ": top-left part shown";
        // Cut or padded to the exact width, so the loop below may index each column and the bar
        // fills the row.
        notice.resize(size_t(std::max(columns, 0)), ' ');
        for (int x = 0; x < columns; ++x)
            DrawCell(rows - 1, x, ConsoleCell{uint8_t(notice[size_t(x)]), kNoticeAttribute});
    }
    wnoutrefresh(stdscr);
    doupdate();
}

CTerminalBackend::ReadResult CTerminalBackend::ReadCharacter(int timeoutMs, char32_t& c)
{
    wtimeout(stdscr, timeoutMs < 0 ? -1 : timeoutMs);
    wint_t value = 0;
    const int result = wget_wch(stdscr, &value);
    if (result == ERR)
        return ReadResult::None;
    // With keypad translation off, the one key code of interest is the change of size, which
    // curses reports through the same call as characters.
    if (result == KEY_CODE_YES)
        return value == KEY_RESIZE ? ReadResult::Resize : ReadResult::None;
    c = char32_t(value);
    return ReadResult::Character;
}

void CTerminalBackend::Deliver(const ConsoleInputEvent& event)
{
    if (event.type == ConsoleInputEvent::Type::Key) {
        // The terminal reports only presses, while the engine's events have both, so a release
        // with the same key and state follows each press.
        m_events.push_back(event);
        ConsoleInputEvent up = event;
        up.keyDown = false;
        m_events.push_back(up);
        return;
    }
    ConsoleInputEvent copy = event;
    // Only plain presses reach the tracker. Releases (no buttons), movement and wheel turns are
    // skipped, so the release between two clicks does not break up a double click.
    if (copy.type == ConsoleInputEvent::Type::Mouse && copy.mouseFlags == 0 && copy.buttons != 0 &&
        m_clicks.Press(copy.x, copy.y, copy.buttons, NowMs()))
        copy.mouseFlags = kMouseDoubleClick;
    m_events.push_back(copy);
}

// The terminal changed its size: redraw all and tell the engine (columns in
// x, rows in y).
void CTerminalBackend::Resized()
{
    // Forces Draw to start afresh even if the reported size turns out to be the same as before.
    m_drawnRows = -1;
    if (m_havePresented)
        Draw();
    ConsoleInputEvent resized;
    resized.type = ConsoleInputEvent::Type::WindowSize;
    resized.x = uint16_t(std::max(COLS, 0));
    resized.y = uint16_t(std::max(LINES, 0));
    m_events.push_back(resized);
}

bool CTerminalBackend::ReadEvent(ConsoleInputEvent& event, int timeoutMs)
{
    if (!m_entered)
        return false;
    // The caller's time applies to the first character only; the pieces of a sequence have their
    // own short wait.
    int wait = timeoutMs;
    while (m_events.empty()) {
        if (!m_input.empty()) {
            TerminalDecodeResult decoded = DecodeTerminalSequence(m_input, false);
            if (decoded.consumed == 0) {
                char32_t c = 0;
                // The sequence is incomplete so far. If another character comes in time, the
                // longer text is decoded again from its start.
                const ReadResult more = ReadCharacter(kSequenceWaitMs, c);
                if (more == ReadResult::Character) {
                    m_input.push_back(c);
                    continue;
                }
                decoded = DecodeTerminalSequence(m_input, true);
                // Silence settles the matter: a lone ESC becomes the Escape key. Removing at least
                // one code point guarantees that the loop moves on.
                m_input.erase(0, std::max<size_t>(decoded.consumed, 1));
                if (decoded.haveEvent)
                    Deliver(decoded.event);
                // Queued after the key, since the key's characters came in before the size
                // changed.
                if (more == ReadResult::Resize)
                    Resized();
                continue;
            }
            m_input.erase(0, decoded.consumed);
            if (decoded.haveEvent)
                Deliver(decoded.event);
            continue;
        }
        char32_t c = 0;
        const ReadResult got = ReadCharacter(wait, c);
        if (got == ReadResult::None)
            return false;
        // Something has arrived, so from here on only input that is already there is picked up;
        // sequences that yield no event do not start the caller's wait again.
        wait = 0;
        if (got == ReadResult::Resize) {
            Resized();
            break;
        }
        m_input.push_back(c);
    }
    event = m_events.front();
    m_events.pop_front();
    return true;
}

void CTerminalBackend::FlushInput()
{
    // Decoded events and a half-read sequence go as well as the unread input; otherwise the rest
    // of an old sequence could join up with new keys.
    m_events.clear();
    m_input.clear();
    if (m_entered)
        flushinp();
}

void CTerminalBackend::SetTitle(const std::string& title)
{
    m_title = title;
    WriteTitle();
}

void CTerminalBackend::WriteTitle()
{
    if (!m_entered || m_title.empty() || !IsXtermLike(std::getenv("TERM")))
        return;
    std::string clean;
    // Control bytes are left out because one of them, such as 0x07, would end the title sequence
    // early and the rest would appear on the screen.
    for (char c : m_title)
        if (uint8_t(c) >= 0x20 && uint8_t(c) != 0x7F)
            clean += c;
    WriteString("\x1b]0;" + Cp850ToUtf8(clean) + "\x07");
}

ConsoleSize CTerminalBackend::LargestWindow() const
{
    if (m_entered)
        return ConsoleSize{uint16_t(std::max(COLS, 0)), uint16_t(std::max(LINES, 0))};
    // Before Enter curses knows no size, so the device is asked directly. A terminal may report
    // zero for an unknown size; the standard 80 x 50 is then returned.
    struct winsize size;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0)
        return ConsoleSize{size.ws_col, size.ws_row};
    return ConsoleSize{kScreenColumns, kScreenRows};
}

}  // namespace

}  // namespace platform

// The terminal description's own names (setupterm, cur_term); its many
// capability macros are kept away from the code above.
#include <term.h>

namespace platform
{

std::unique_ptr<IConsoleBackend> CreateTerminalBackend()
{
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return nullptr;
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0')
        return nullptr;
    // Only look the terminal up here; taking it over waits for Enter.
    // The look-up must not disturb a terminal already taken over.
    TERMINAL* const previous = cur_term;
    // With an error variable passed in, setupterm returns on an unknown terminal; given null it
    // would print a message and end the process.
    int error = 0;
    const bool found = setupterm(nullptr, STDOUT_FILENO, &error) == OK;
    // Must be read before the previous terminal is put back, as Capability looks in the current
    // one. Without cursor positioning, curses could not draw a full screen.
    const bool canPosition = found && !Capability("cup").empty();
    TERMINAL* const probe = cur_term;
    // Switched back before the probe is freed, so that the current terminal does not point at
    // released memory.
    set_curterm(previous);
    if (probe != nullptr && probe != previous)
        del_curterm(probe);
    if (!canPosition)
        return nullptr;
    return std::make_unique<CTerminalBackend>();
}

}  // namespace platform
