// Console windows: rectangles of the engine's screen that remember what lay
// under them and put it back when they close.
//
// CScreenRegion saves the cells of its rectangle at construction and draws
// them back once, on Close or at destruction. When the cells cannot be kept
// in memory it writes them to a screen file "<work folder>@SCRnnnn.ZT@"
// (created exclusively, mode 0600, never through a link) and reads them
// back from there; only a file the region wrote itself is ever drawn, and
// every cell read back is clipped to the region and the screen. A region can
// also dump its rectangle as an HTML page ("<name>.htm", UTF-8, every screen
// character escaped).
//
// CFrameBox is a region drawn as a framed box with a shadow and an inner text
// view: the base of message boxes, prompts, list boxes and banners.
//
// This unit also holds the engine's fixed global views and the screen layout
// they are defined from.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/shell/console_screen.h"
#include "engine/shell/text_view.h"

// Region flag bits.
constexpr uint8_t kRegionScreenFile = 0x01;   // write a screen file when the cells cannot be kept
constexpr uint8_t kRegionHtmlDump = 0x02;     // WriteToFile writes an HTML page
constexpr uint8_t kRegionAnnounceDump = 0x04; // ... and announces it (see SetDumpAnnouncer)

// The file suffixes added to a region's base name.
extern const char* const kScreenFileSuffix;  // ".ZT@"
extern const char* const kHtmlFileSuffix;    // ".htm"

// The window counter: the number the next region that needs a screen file
// takes (starts at 1, counts up, wraps as a byte).
extern uint8_t g_windowCounter;

// Takes the next window number (the counter's value, then counts it up).
uint8_t TakeWindowNumber();

// "<g_programFolder>@SCRnnnn" for window number `number` (four hex digits).
std::string ScreenFileBaseName(uint8_t number);

// The default cell: a blank in attribute 0xE7 at (0, 0) on the engine's buffer.
extern CScreenCell g_defaultCell;

// Who shows the "screen saved as HTML" message box (message 551 with the
// page's name). Null (the default) shows nothing; the message boxes install
// theirs.
using DumpAnnouncer = void (*)(const std::string& fileName);
void SetDumpAnnouncer(DumpAnnouncer announcer);

// Tests: while set, every region behaves as if the memory for its cells
// could not be had (it goes to its screen file).
void SetRegionCellAllocationFailsForTest(bool fails);

class CScreenRegion
{
public:
    // Saves the cursor and the cell under it, sets the corners to (left, top)
    // and (left + width - 1, top + height - 1) and calls Init. `handle` is the
    // buffer read from; the invalid handle means g_consoleHandle.
    CScreenRegion(ConsoleHandle handle, uint8_t left, uint8_t top, uint8_t width, uint8_t height,
                  uint8_t flags);
    // Restore unless restored, then redraws the saved cursor cell.
    virtual ~CScreenRegion();
    CScreenRegion(const CScreenRegion&) = delete;
    CScreenRegion& operator=(const CScreenRegion&) = delete;

    // Sets width, height, left and top from the corners, gets the cell store
    // (none when it cannot be had) and calls Save.
    virtual void Init(const CScreenCell& topLeft, const CScreenCell& bottomRight);
    // With cells: copies the rectangle out of the buffer. Without: takes the
    // next window number and writes the screen file (WriteToFile with
    // ScreenFileBaseName of it); a number whose file exists already (a stale
    // file) is passed over for the next one.
    virtual void Save();
    // Writes the rectangle as read from the buffer now: with flag bit 0 the
    // screen file name + ".ZT@" (header and cells), with bit 1 the HTML page
    // name + ".htm" (then, with bit 2, the announcement). 0 on success; 3
    // when a file cannot be created (message 770 in g_mainView in the error
    // colour).
    virtual int WriteToFile(const std::string& name);
    // Draws the screen file this region wrote back, then deletes it; marks the
    // region restored. With cells it calls Restore instead.
    virtual void RestoreFromFile();
    // Once only: draws the saved cells back (the lowest, right-most non-blank
    // one last, so the cursor ends behind the last visible character).
    // Without cells: RestoreFromFile.
    virtual void Restore();
    // = Restore.
    virtual void Close();
    // Draws `cell`'s character and attribute over a rectangle relative to the
    // region (x, y and width all 0: the whole region; clipped to the region):
    // style 0 fills it, any other style draws only its outline.
    virtual void DrawArea(const CScreenCell& cell, uint8_t x, uint8_t y, uint8_t width, uint8_t height,
                          uint8_t style);
    virtual uint16_t GetWidthWord() const;
    // The saved cell at screen position (x, y); the default cell when the
    // position lies outside the region or no cells are kept.
    virtual CScreenCell GetCellAt(uint8_t x, uint8_t y) const;
    // The saved cell by index; the default cell when out of range.
    virtual CScreenCell GetCell(size_t index) const;
    // GetCellAt, then DelayMicro(microseconds).
    virtual CScreenCell GetCellAtAndDelay(uint8_t x, uint8_t y, uint16_t microseconds);
    virtual uint8_t GetLeft() const;
    virtual uint8_t GetTop() const;
    virtual uint8_t GetWidth() const;
    virtual uint8_t GetHeight() const;
    virtual void SetWidth(uint8_t width);
    virtual void SetHeight(uint8_t height);
    virtual void SetLeft(uint8_t left);
    virtual void SetTop(uint8_t top);

    uint8_t GetFlags() const { return m_flags; }
    bool HasCells() const { return m_hasCells; }
    bool IsRestored() const { return m_restored != 0; }
    uint8_t GetWindowNumber() const { return m_windowNumber; }
    // The screen file this region wrote and has not restored yet ("" if none).
    const std::string& ScreenFileName() const { return m_screenFile; }
    // The last HTML page written ("" if none).
    const std::string& HtmlFileName() const { return m_htmlFile; }
    const CScreenCell& GetLastCell() const { return m_lastCell; }

protected:
    platform::CConsoleScreen* SourceScreen() const;

    std::vector<CScreenCell> m_cells;
    bool m_hasCells = false;
    size_t m_cellCount = 0;
    size_t m_byteSize = 0;
    uint8_t m_windowNumber = 0;
    CScreenCell m_topLeft;
    CScreenCell m_bottomRight;
    uint8_t m_width = 0;
    uint8_t m_height = 0;
    uint8_t m_left = 0;
    uint8_t m_top = 0;
    uint8_t m_flags = 0;
    CScreenCell m_savedCursor;
    CScreenCell m_lastCell;
    ConsoleHandle m_console;
    uint8_t m_restored = 0;
    std::string m_screenFile;
    std::string m_htmlFile;
};

// Results of CFrameBox::EditLine.
constexpr int kEditEnter = 0;
constexpr int kEditEscape = 1;
constexpr int kEditGoing = 2;

// The shadow attribute of every frame box.
constexpr uint8_t kFrameShadowAttribute = 0x08;

class CFrameBox : public CScreenRegion
{
public:
    // A box of width x height at (left, top). The saved rectangle is the box
    // widened by one cell to the left and upwards (where the box does not
    // touch column 0 or row 0) and by one to the right and downwards for the
    // shadow, limited to column 79 and row 49; a screen file is used when
    // memory is short. Draws the frame rows (top and bottom row) with
    // `frame`, fills the rows between with `fill`, shades the column right of
    // the box and the row below it in the shadow attribute, and defines the
    // inner view over the box (its text attribute is the frame's attribute).
    CFrameBox(ConsoleHandle handle, uint8_t left, uint8_t top, uint8_t width, uint8_t height,
              const CScreenCell& frame, const CScreenCell& fill);

    // Prints `text` into the box. Column and row count from 1 inside the box
    // (0 prints nothing); column 254 centres each line, 253 right-aligns it;
    // a column beyond the width becomes 1. Rows 256 - height .. 255 count
    // back from the bottom (255 is the lowest); a row beyond the box prints
    // nothing. Lines (split at line feeds) go to successive rows, each cut to
    // the columns left in the row and to 250 characters. Colour escapes take
    // no column.
    void PrintInBox(uint8_t column, uint8_t row, uint8_t attribute, const std::string& text);
    // PrintInBox at column 3, row 1 in the box's text attribute.
    void PrintTitle(const std::string& text);
    // One step of a line editor at (column, row) of the box (counted as in
    // PrintInBox). Takes at most one key from g_consoleInput; returns
    // kEditEnter, kEditEscape (value emptied) or kEditGoing. maxLength is
    // held to width - 3. Printable characters are inserted at the cursor
    // while there is room; Backspace, Del, Home, End, Left, Right; Tab and
    // Ctrl+A go to the end of the text. A left click on a button's hot-key
    // letter (or the button cells after it) acts as Enter for "O" and as Esc
    // for any other letter; the input layer gives a left click and Ctrl+A the
    // same code 1, so 1 counts as a click only when the mouse position has
    // changed since the last step. The field shows in 0x0E, the character
    // under the cursor in 0xE0.
    int EditLine(uint8_t column, uint8_t row, std::string& value, uint8_t maxLength);

    CTextView& View() { return m_view; }
    uint8_t ShadowAttribute() const { return m_shadowAttribute; }
    uint8_t TextAttribute() const { return m_textAttribute; }
    uint8_t EditCursor() const { return m_editCursor; }
    // The box itself (without margin and shadow).
    uint8_t BoxLeft() const { return m_boxLeft; }
    uint8_t BoxTop() const { return m_boxTop; }
    uint8_t BoxWidth() const { return m_boxWidth; }
    uint8_t BoxHeight() const { return m_boxHeight; }

private:
    void DrawEditField(uint8_t x, uint8_t y, const std::string& value, uint8_t maxLength);

    uint8_t m_shadowAttribute = kFrameShadowAttribute;
    uint8_t m_textAttribute = 0;
    CTextView m_view;
    uint8_t m_keySeen = 0;
    uint8_t m_editCursor = 0;
    uint8_t m_boxLeft = 0;
    uint8_t m_boxTop = 0;
    uint8_t m_boxWidth = 0;
    uint8_t m_boxHeight = 0;
    uint16_t m_lastMouse = 0;  // mouse column | row << 8 at the last edit step
};

// Saves the whole screen as an HTML page under the next window number
// (flags as given, normally kRegionHtmlDump | kRegionAnnounceDump). Returns
// WriteToFile's result; `fileName` (optional) gets the page's name.
int SaveScreenAsHtml(uint8_t flags, std::string* fileName = nullptr);

// The screen layout record the start frame is defined from.
struct ScreenLayout
{
    uint8_t rows = 50;
    uint8_t headerHeight = 4;
    uint8_t statusHeight = 6;
    uint8_t titleHeight = 2;
    uint8_t infoHeight = 6;
    uint8_t mainHeight = 30;
    uint8_t infoTop = 7;
    uint8_t mainTop = 14;
    uint8_t statusTop = 44;
    uint8_t titleTop = 4;
};
extern ScreenLayout g_screenLayout;

// The engine's fixed views (g_mainView is declared in text_view.h).
extern CTextView g_headerView;
extern CTextView g_titleView;
extern CTextView g_infoView;
extern CTextView g_infoCaption;
extern CTextView g_mainMargin;
extern CTextView g_statusView;
extern CTextView g_statusCaption;

// Defines the start frame from `layout`: g_headerView over the whole screen
// (cleared), then every fixed view at its place; g_mainView cleared.
void DefineStartFrame(const ScreenLayout& layout);

// The last step of console set-up: clears the header, info, main, status
// and title views and writes "|Info|" and "Status" down the two caption
// columns in attribute 0x1F.
void InitStartViews();
