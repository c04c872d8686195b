// The engine's console screen: set-up, the console handles and the lowest
// drawing layer (one cell, the cursor, one character, scrolling, clearing).
//
// The engine draws its whole text interface on a screen buffer of its own,
// 80 columns by 50 rows: the platform console's screen
// (platform::CConsole::Instance().Screen()), which the back end shows on the
// terminal's alternate screen. `g_consoleHandle` is that buffer once ConsInit
// has run; `g_consoleHandle2` stands for the terminal's own screen, the one
// the engine was started on: a second buffer kept here, blank, that is never
// shown (reading from it gives what it holds).
//
// Until ConsInit has run both handles are the invalid handle (null) and every
// drawing and reading call here has no effect.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/console.h"

// A console screen buffer; null is the invalid handle.
using ConsoleHandle = platform::CConsoleScreen*;

// The engine's own buffer (all output goes here); null until ConsInit.
extern ConsoleHandle g_consoleHandle;
// The terminal's own screen as found at start; null until ConsInit.
extern ConsoleHandle g_consoleHandle2;
// The console window handle: the engine's process id once ConsInit has run
// (the front-end posts keys to it through the key FIFO), 0 before.
extern int g_consoleWindowHandle;
// Set to 1 at the end of ConsInit.
extern uint8_t g_consoleInitialised;

// The engine's work folder, ending in '/': every auxiliary and result file
// goes there. Start-up sets it; "./" until then.
extern std::string g_programFolder;

// Attribute of a freshly set-up console and of the blank default cell.
constexpr uint8_t kConsoleStartAttribute = 0x8F;
constexpr uint16_t kDefaultCellAttribute = 0xE7;
// Bit 15 of a cell's attribute word: the cell belongs to g_consoleHandle.
constexpr uint16_t kCellMainBufferBit = 0x8000;

// Sets the console up: picks the back end (the terminal when standard input
// and output are one ncurses can drive, else headless) and calls
// ConsInitWith. Returns InitConsoleVideo's result (0).
int ConsInit();

// ConsInit on a given back end (tests pass a memory back end): starts the
// platform console on it (the back end takes over the terminal, which also
// sets the input modes), sets the title "Zantorium 32bit-" + message 702,
// makes the engine's buffer g_consoleHandle in attribute 0x8F, cleared,
// drops waiting input, sizes the buffer (InitConsoleVideo), waits 140 ms,
// clears the start views and sets g_consoleInitialised. A null back end
// means the headless one. Called again, it sets the console up afresh.
int ConsInitWith(std::unique_ptr<platform::IConsoleBackend> backend);

// Gives the terminal back and makes both handles invalid again (the exit
// path and tests). Drawing afterwards has no effect.
void ConsClose();

// Puts standard input into the engine's raw input mode. On this system the
// terminal back end owns the terminal modes (it sets them when it takes the
// terminal over and restores them on every exit), so this does nothing; it
// stays callable for the places that re-assert the mode after other work.
void SetRawConsoleInputMode();

// Sizes g_consoleHandle to 80 x 50 (resizeConBufAndWindow). 0.
int InitConsoleVideo();

// Gives `handle` a buffer of columns x rows and a window of
// min(columns, largest window width) x min(rows, largest window height) at
// (0, 0); the largest window is the terminal's size (80 x 50 without a back
// end). The buffer is resized when its columns or its rows differ; the window
// is always brought up to date. No effect on the invalid handle.
void resizeConBufAndWindow(ConsoleHandle handle, uint16_t columns, uint16_t rows);

// The window last given to `handle` by resizeConBufAndWindow (0 x 0 for none).
platform::ConsoleSize ConsoleWindowSize(ConsoleHandle handle);

// Fills the whole buffer with blanks in its current attribute and puts the
// cursor at (0, 0).
void ClearScreen(ConsoleHandle handle);

// g_consoleHandle when mainBuffer is set, else g_consoleHandle2.
ConsoleHandle ConsoleHandleFor(bool mainBuffer);

// Sets the cursor of g_consoleHandle (clamped into the buffer).
void GotoXY(int x, int y);

// Sets the attribute of g_consoleHandle and writes one character at its
// cursor (the cursor moves on one cell).
void PutConsoleChar(uint8_t attribute, uint8_t character);

// On g_consoleHandle: moves the rectangle's contents up by `lines` (clipped to
// the rectangle), fills the uncovered rows with blanks in fillAttribute and
// puts the cursor at (rect.left, rect.bottom - lines). The cursor row is kept
// inside the rectangle (its top row when lines reach its height) and so inside
// the buffer. No effect for lines <= 0 or an empty rectangle.
void ScrollRect(const platform::ConsoleRect& rect, int lines, uint8_t fillAttribute);

// One character cell: attribute word (console attribute in the low 8 bits;
// bit 15 set: the cell belongs to g_consoleHandle, clear: to
// g_consoleHandle2), code page 850 character, column and row. Five bytes.
// Bit 15 only decides which buffer reading and the cursor query use; drawing
// always goes to g_consoleHandle.
#pragma pack(push, 1)
class CScreenCell
{
public:
    // A blank in attribute 0xE7 at (0, 0), belonging to g_consoleHandle.
    CScreenCell() = default;

    // Sets all fields: the low byte of `attribute`, bit 15 set.
    void Set(uint8_t x, uint8_t y, uint16_t attribute, uint8_t character);
    // Sets the low byte from `attribute`; bit 15 stays as it is.
    void SetAttr(uint16_t attribute);
    void SetX(uint8_t x) { m_x = x; }
    void SetY(uint8_t y) { m_y = y; }
    void SetCharacter(uint8_t character) { m_character = character; }
    // Sets (true) or clears bit 15.
    void SetMainBuffer(bool mainBuffer);

    uint16_t AttributeWord() const { return m_attribute; }
    uint8_t Attr() const { return uint8_t(m_attribute & 0xFF); }
    bool IsMainBuffer() const { return (m_attribute & kCellMainBufferBit) != 0; }
    uint8_t Character() const { return m_character; }
    uint8_t X() const { return m_x; }
    uint8_t Y() const { return m_y; }
    // The buffer the cell belongs to (ConsoleHandleFor of bit 15).
    ConsoleHandle Buffer() const { return ConsoleHandleFor(IsMainBuffer()); }

    // The cursor of the cell's buffer; false (x, y untouched) on the invalid
    // handle.
    bool GetCursor(int& x, int& y) const;
    // Reads character and attribute at the cursor of the cell's buffer into
    // the cell; bit 15 stays. No effect on the invalid handle.
    void ReadFromScreen();
    // Takes the cursor of the cell's buffer as x and y, then reads.
    void ReadAtCursor();
    // Moves the cursor of the cell's buffer to (x, y), then reads.
    void LoadFromScreen();
    // Moves the cursor of g_consoleHandle to (x, y) and writes the character
    // in the attribute's low byte there, whichever buffer the cell is from.
    void Draw() const;

private:
    uint16_t m_attribute = kCellMainBufferBit | kDefaultCellAttribute;
    uint8_t m_character = ' ';
    uint8_t m_x = 0;
    uint8_t m_y = 0;
};
#pragma pack(pop)
static_assert(sizeof(CScreenCell) == 5, "CScreenCell is five bytes");
