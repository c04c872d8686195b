// Text views and coloured output.
//
// A CTextView is a rectangle of the engine's console screen with its own
// cursor and colours. Text written into it wraps, scrolls and carries in-band
// codes (bytes of the engine's code page 850 text):
//
//   0xDA, b (0x01..0xFE)  text from here on in attribute b - 1; the attribute
//                         in force before becomes the previous attribute
//   0xDA, 0xFF            back to the previous attribute (which stays)
//   0xBD, 0xBD            one 0xDA character
//   line feed             new line at the start column; at the bottom row the
//                         view scrolls up one line
//   0xFE, 0xFD            list entry marks, printed as they are
//
// Colour escapes take no column, and neither do the characters below 13
// other than the line feed (they are dropped). Text is written in the columns
// left .. right - 1: the column `right` itself is never written, so a view of
// width 81 at column 0 covers the 80 screen columns.
//
// Attributes used throughout the engine: 0xF0 normal text, 0xE0 information,
// 0xF2 success, 0xCF error.
//
// Outside text (file names, labels, partner data) is never a format: print it
// as an argument, ShowF("%s", name) or PrintError(view, "%s", name). ShowText
// and PrintErrorText use their text as the format and are for the engine's own
// literals only.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/shell/console_screen.h"
#include "engine/shell/msg_string.h"

constexpr uint8_t kAttrNormal = 0xF0;
constexpr uint8_t kAttrInfo = 0xE0;
constexpr uint8_t kAttrOk = 0xF2;
constexpr uint8_t kAttrError = 0xCF;

// In-band bytes of view text.
constexpr uint8_t kColourEscape = 0xDA;
constexpr uint8_t kColourPrevious = 0xFF;  // 0xDA 0xFF: back to the previous attribute
constexpr uint8_t kEscapedDa = 0xBD;       // 0xBD 0xBD prints one 0xDA
constexpr uint8_t kListMarkOpen = 0xFE;
constexpr uint8_t kListMarkSecond = 0xFD;
// Message column value: continue at the cursor.
constexpr uint8_t kContinueColumn = 0xFF;

// The longest text FormatAndWrite (and so each printer) writes, and ShowF's.
constexpr size_t kViewFormatLimit = 899;
constexpr size_t kShowFormatLimit = 1019;

class CTextView
{
public:
    // Empty text buffer, erase flag clear, no rectangle (width 0).
    CTextView() = default;

    // Sets the rectangle (width limited to 81 - left, 0 for a left of 81 or
    // more), the console handle, right and bottom, the cursor to (left, top)
    // and the default attribute. May be called again at any time.
    void Define(uint16_t left, uint16_t top, uint16_t width, uint16_t height, uint16_t attribute);

    // Scrolls columns left .. right - 1 of rows top .. bottom up by one line,
    // the new bottom row blank in fillAttribute.
    void ScrollUp(uint8_t fillAttribute);

    // Scrolls the whole rectangle out with blanks in the default attribute;
    // the cursor goes to (left, bottom).
    void Clear();

    // Writes min(width, 80) blanks in `attribute` from the left column of the
    // cursor row; the cursor goes to that row's left column.
    void ClearLine(uint8_t attribute);

    // Writes text at the cursor row (clamped to the view) through
    // WriteViewText. column 0xFF continues at the cursor, a column of 80 or
    // more means the cursor column. The message string form writes its text
    // as it stands (it was expanded when it was given its text); the plain
    // form expands the message tokens of the text first, so it is for engine
    // literals.
    void PrintAt(uint8_t column, uint8_t attribute, const CMsgString& text);
    void PrintAt(uint8_t column, uint8_t attribute, const char* text);

    // The writer: text at `column` (screen column, clamped to left .. right;
    // 0xFF: start column left, continuing at the cursor column) on row
    // top + row (at most bottom + 1) in `attribute` (the default attribute
    // when the erase flag is set; then every byte is printed as a character).
    // Wraps before the column `right`, interprets the in-band codes, scrolls
    // at the bottom row, and leaves the view's cursor behind the text; clears
    // the erase flag. Cells outside the screen buffer are never written. A
    // line break made below the bottom row scrolls the view and continues on
    // its bottom row, so a write never walks on down the screen. No effect on
    // a view of width or height 0.
    void WriteViewText(uint8_t column, uint16_t row, uint8_t attribute, std::string_view text);

    uint16_t m_right = 0;   // left + width - 1
    uint16_t m_bottom = 0;  // top + height - 1
    CMsgString m_text;      // the last formatted text
    uint16_t m_left = 0;
    uint16_t m_top = 0;
    uint16_t m_width = 0;
    uint16_t m_height = 0;
    ConsoleHandle* m_console = &g_consoleHandle;  // always &g_consoleHandle
    uint8_t m_cursorX = 0;  // absolute screen coordinates
    uint8_t m_cursorY = 0;
    uint16_t m_defaultAttribute = 0;  // low byte used: clearing, scrolling, erase writes
    uint8_t m_messageAttribute = 0;   // set by the printers before each print
    uint8_t m_messageColumn = kContinueColumn;
    uint8_t m_eraseFlag = 0;  // next write: default attribute, every byte printable
};

// The main output area, which receives almost every message. Defined with the
// other fixed views in console_window.cpp (console windows own the screen
// layout); declared here because ShowF writes to it.
extern CTextView g_mainView;

// Receives the text of every FormatAndWrite while the protocol log is on
// (null: off). The text is the engine's code page 850 text as formatted,
// colour escapes included; the receiver strips and converts it for its file.
using ProtocolLogSink = void (*)(const std::string& text);
void SetProtocolLogSink(ProtocolLogSink sink);

// Formats into the view's text buffer (at most 899 characters; the format is
// token-expanded, the arguments never are) and writes it with PrintAt at the
// view's message column in its message attribute, or, when the view has width
// 0, to the standard output as UTF-8 (colour escapes and list marks removed).
// Hands the text to the protocol log sink when one is set, then empties the
// text buffer. Returns the number of argument errors of the format.
unsigned FormatAndWriteArgs(CTextView& view, std::string_view format, const CFormatArg* args, size_t count);

template <typename... Args>
unsigned FormatAndWrite(CTextView& view, std::string_view format, const Args&... args)
{
    const CFormatArg list[] = {CFormatArg(args)..., CFormatArg(0)};
    return FormatAndWriteArgs(view, format, list, sizeof...(Args));
}

// The printers: each sets the view's message attribute and the message
// column 0xFF (continue at the cursor), then calls FormatAndWrite.
template <typename... Args>
unsigned PrintColor(CTextView& view, uint8_t attribute, std::string_view format, const Args&... args)
{
    view.m_messageAttribute = attribute;
    view.m_messageColumn = kContinueColumn;
    return FormatAndWrite(view, format, args...);
}

// Information, 0xE0.
template <typename... Args>
unsigned PrintInfo(CTextView& view, std::string_view format, const Args&... args)
{
    return PrintColor(view, kAttrInfo, format, args...);
}

// Success, 0xF2.
template <typename... Args>
unsigned PrintOk(CTextView& view, std::string_view format, const Args&... args)
{
    return PrintColor(view, kAttrOk, format, args...);
}

// Error, 0xCF.
template <typename... Args>
unsigned PrintError(CTextView& view, std::string_view format, const Args&... args)
{
    return PrintColor(view, kAttrError, format, args...);
}

// Error, 0xCF, with `text` as the format: for engine literals only (a '%' in
// it is a conversion). Outside text goes through PrintError(view, "%s", text).
unsigned PrintErrorText(CTextView& view, std::string_view text);

// Formats (at most 1,019 characters, the format token-expanded) and writes
// the result to g_mainView at its cursor in 0xF0, or, when g_mainView has
// width 0, to the standard output as UTF-8. Not copied to the protocol log.
unsigned ShowFArgs(std::string_view format, const CFormatArg* args, size_t count);

template <typename... Args>
unsigned ShowF(std::string_view format, const Args&... args)
{
    const CFormatArg list[] = {CFormatArg(args)..., CFormatArg(0)};
    return ShowFArgs(format, list, sizeof...(Args));
}

// ShowF with `text` as the format: for engine literals only (a '%' in it is
// a conversion). Outside text goes through ShowF("%s", text).
unsigned ShowText(std::string_view text);

// Removes from `text`, in place, the characters below 13 other than the line
// feed, every colour escape (0xDA and the byte after it), the marks 0xFE and
// 0xFD, and, with dashesAndBlanks, every '-' and blank. Returns the new
// length.
size_t StripMarkup(std::string& text, bool dashesAndBlanks = false);
size_t StripMarkup(CMsgString& text, bool dashesAndBlanks = false);

// View text as a person reads it outside a view: StripMarkup, with 0xBD 0xBD
// as the one 0xDA character it prints, converted to UTF-8.
std::string ViewTextToUtf8(std::string_view text);

// Builds into `mask` the line shown under a one-line text: 0xDF (upper half
// block) under each highlighted character, a blank under the others, ended
// by a line feed. The first 0xDA 0xE2 switches highlighting on, the next
// colour escape switches it off for the rest of the text; any other colour
// escape met while it is off adds 0xDA 0x45 (attribute 0x44) to the mask.
// The first span opened by 0xFE is highlighted from its mark to its closing
// mark, both included; later 0xFE are ordinary characters. 0xBD 0xBD is one
// character; characters below 13 take no column and add nothing.
void BuildAttributeMask(std::string_view text, std::string& mask);
