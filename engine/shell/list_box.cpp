/*
 * Shows a framed selection list on the text console and returns a one-based choice or a special
 * code; it also starts a disk manager and writes or removes launcher files for the program.
 * ListBox builds a CListBox whose Run fixes the layout, draws, and then loops: take a key, change
 * the selection or a global setting, scroll, redraw. The selection and the first visible row are
 * the state the movement methods share, and scrolling has to come before drawing. Two of the
 * global keys lead into the disk-manager and quick-access functions in the second half. Programs
 * started without waiting are remembered by process id and collected after a list box closes or
 * before the next launch.
 */
#include "engine/shell/list_box.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/shell/console_input.h"
#include "engine/shell/console_screen.h"
#include "engine/shell/console_window.h"
#include "engine/shell/list_box_switches.h"
#include "engine/shell/message_box.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/text_helpers.h"
#include "engine/shell/text_view.h"
#include "engine/shell/timing.h"
#include "platform/console.h"
#include "platform/cp850.h"

// Handed to posix_spawn so that a started program inherits the display, session and path settings
// of this process.
extern char** environ;

// Appended to the built-in help when F1 is pressed, so a caller can add text about its own list;
// an empty string adds nothing.
std::string g_listBoxHelpText;

namespace
{

// Key codes the list box answers.
constexpr uint16_t kKeyEnter = 0x000D;
constexpr uint16_t kKeyLineFeed = 0x000A;  // line feed, Ctrl+Enter
// Keys without a character have a nonzero high byte, which puts them well above 0x80. The
// type-ahead test takes codes below 0x80, so an unhandled function key cannot be mistaken for a
// letter.
constexpr uint16_t kKeyUp = 0x48E0;
constexpr uint16_t kKeyDown = 0x50E0;
constexpr uint16_t kKeyCtrlUp = 0x8DE0;
constexpr uint16_t kKeyCtrlDown = 0x91E0;
constexpr uint16_t kKeyHome = 0x47E0;
constexpr uint16_t kKeyEnd = 0x4FE0;
constexpr uint16_t kKeyF1 = 0x3B00;
constexpr uint16_t kKeyF2 = 0x3C00;
constexpr uint16_t kKeyF3 = 0x3D00;
constexpr uint16_t kKeyF5 = 0x3F00;
constexpr uint16_t kKeyCtrlF6 = 0x6300;
constexpr uint16_t kKeyCtrlF8 = 0x6500;
constexpr uint16_t kKeyCtrlF9 = 0x6600;
constexpr uint16_t kKeyCtrlF10 = 0x6700;
constexpr uint16_t kKeyShiftF7 = 0x5A00;
constexpr uint16_t kKeyShiftF8 = 0x5B00;
constexpr uint16_t kKeyAltF5 = 0x6C00;
constexpr uint16_t kKeyAltF7 = 0x6E00;
constexpr uint16_t kKeyAltF8 = 0x6F00;

// The context the hot-key handler reports with Alt+F4.
constexpr uint8_t kHotKeyContext = 0x25;

// Shown rows of entries at most.
constexpr int kMaxShownRows = 24;
// Rows of the box besides information lines and entries: the frame rows,
// the blank row under the header, the blank rows around the entries.
constexpr int kBoxExtraRows = 5;
// A pause longer than this starts a new type-ahead buffer.
constexpr int32_t kTypeAheadPauseMs = 1000;
// The poll interval of the wait loop.
constexpr uint16_t kPollMs = 50;

// The texts of the quick-access files.
constexpr const char* kDesktopLinkComment = "Zantorium diskimage and filetransfer solution";
constexpr const char* kMenuEntryComment = "Zantorium diskimage and file transfer solution";
constexpr const char* kDesktopLinkName = "Zantorium";
constexpr const char* kMenuEntryName = "Zantorium (ZT32)";
constexpr const char* kLinkFileName = "zantorium-zt32.desktop";
constexpr const char* kHelperFileName = "zt32";
constexpr const char* kHelperComment = "Zantorium helper batch file";
// Preset answer of the quick-access prompt: desktop link, menu entry and helper script together.
// The blanks are for reading; ParseQuickAccessAnswer skips them.
constexpr const char* kQuickAccessDefault = "D S C ";

// Exchanges foreground and background of a text attribute to get the highlight colour: 0x1F
// becomes 0xF1. The shift works on an int, and the cast drops the bits above the byte.
uint8_t SwapNibbles(uint8_t value)
{
    return uint8_t((value << 4) | (value >> 4));
}

std::string Message(unsigned number)
{
    return GetMessageTextByNumber(number);
}

// Whether the element is exactly one message token.
bool IsBareToken(const std::string& text)
{
    // The length test keeps longer text that merely starts with a token out of the one-line
    // treatment in BuildInfoLines.
    return text.size() == 3 &&
           MsgTokenNumber(reinterpret_cast<const unsigned char*>(text.data()), text.size()) >= 0;
}

// Lines of a text split at line feeds (a final line feed adds none); an
// empty text is one empty line.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (true)
    {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos)
        {
            // The tail after the last line feed counts when it holds text or when nothing was
            // collected yet: "a\nb\n" gives two lines, "\n" gives one empty line, and "" gives one
            // empty line too.
            if (start < text.size() || lines.empty())
            {
                lines.push_back(text.substr(start));
            }
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The text cut to `columns` visible columns (colour escapes take none,
// 0xBD 0xBD takes one) and padded with blanks to them.
std::string FitToColumns(const std::string& text, size_t columns)
{
    std::string out;
    size_t used = 0;
    for (size_t i = 0; i < text.size() && used < columns; ++i)
    {
        const uint8_t c = uint8_t(text[i]);
        // Both bytes of a colour escape are copied together and not counted, so a cut can't
        // separate the escape from its colour. The loop ends once the columns are used up, so an
        // escape right after the last visible character is dropped.
        if (c == kColourEscape && i + 1 < text.size())
        {
            out += text[i];
            out += text[i + 1];
            ++i;
            continue;
        }
        if (c == kEscapedDa && i + 1 < text.size() && uint8_t(text[i + 1]) == kEscapedDa)
        {
            out += text[i];
            out += text[i + 1];
            ++i;
            ++used;
            continue;
        }
        // Low control bytes, tab and line feed among them, are left out without using a column,
        // because printing them would disturb the cell grid.
        if (c < 13)
        {
            continue;
        }
        out += text[i];
        ++used;
    }
    // A pass adds at most one to the count and the loop stops at the limit, so this subtraction
    // can't wrap. "ab" fitted to 5 columns gets three blanks, which also erase longer text printed
    // there before.
    out.append(columns - used, ' ');
    return out;
}

// A mark is two bytes at the very end of the entry, so the size test must come first. Draw removes
// these bytes before printing and shows a pointer character instead.
bool IsMarked(const std::string& entry)
{
    return entry.size() >= 2 && uint8_t(entry[entry.size() - 2]) == CMarkedStringArray::kMarkByte1 &&
           uint8_t(entry[entry.size() - 1]) == CMarkedStringArray::kMarkByte2;
}

bool IsSelectable(const CMarkedStringArray& entries, size_t index)
{
    // The upper limit keeps the cast to a 16-bit index lossless; Last() uses the same limit.
    if (index >= entries.GetSize() || index > 0xFFFE)
    {
        return false;
    }
    // A forward search that starts at the entry and stops at that same entry shows that it can be
    // chosen; any other answer means the search had to pass over it or found nothing.
    return entries.FindEntry(uint16_t(index), false, 1) == index;
}

// The text type-ahead compares with: colour codes, marks, dashes and blanks
// removed, upper case.
std::string SearchKey(const std::string& entry)
{
    std::string key = entry;
    StripMarkup(key, true);
    Cp850UpperInPlace(key);
    return key;
}

// The rectangle and rows of one list box.
struct ListLayout
{
    // Screen positions count from 0, while box rows and columns count from 1. Box row r is
    // therefore screen row top + r - 1, a shift that the mouse and arrow code has to apply by
    // hand.
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    int perRow = 1;
    int columnWidth = 1;
    int totalRows = 0;
    int shownRows = 0;
    int firstEntryRow = 0;  // box row (from 1) of the first shown entry row
    std::vector<std::string> infoLines;  // what stands above the entries, one line each
};

// The lines above the entries: the box header texts (when the first is
// set), then the information lines.
std::vector<std::string> BuildInfoLines(const std::vector<std::string>& infoElements)
{
    std::vector<std::string> lines;
    if (!g_boxModeTitle.empty())
    {
        for (const CMsgString* header : {&g_boxModeTitle, &g_boxTitleLine, &g_boxStatusText})
        {
            if (header->empty())
            {
                continue;
            }
            for (const std::string& line : SplitLines(header->Str()))
            {
                lines.push_back(line);
            }
        }
    }
    for (const std::string& element : infoElements)
    {
        if (IsBareToken(element))
        {
            // A message in the list's language; it stands for one line.
            const std::string text = CMsgString(element).Str();
            // When the message has no line feed, find gives npos and substr keeps the whole text.
            // Cutting at the first line feed keeps a token to the single row it stands for.
            lines.push_back(text.substr(0, text.find('\n')));
            continue;
        }
        for (const std::string& line : SplitLines(element))
        {
            lines.push_back(line);
        }
    }
    return lines;
}

// Turns the requested rectangle into one that fits the screen. A height of 0 means sized to the
// content and a top of 0 means placed by height. The order matters: the height decides an
// automatic top, the top may shorten the height again, and the entry rows are taken from what is
// left.
ListLayout ComputeLayout(uint8_t left, uint8_t top, uint8_t width, uint8_t height, size_t entryCount,
                         const std::vector<std::string>& infoElements, uint8_t entriesPerRow)
{
    ListLayout layout;
    layout.infoLines = BuildInfoLines(infoElements);
    const int infoCount = int(layout.infoLines.size());

    // At least 1, because the row count, scrolling, paging and the column width all divide by it.
    layout.perRow = std::max<int>(1, entriesPerRow);
    // Rounds up so that a partly filled last row counts: 7 entries at 3 per row give (7 + 2) / 3 =
    // 3 rows.
    layout.totalRows = int((entryCount + size_t(layout.perRow) - 1) / size_t(layout.perRow));

    // Capping the left edge at 70 leaves 10 columns up to column 80, so the bounds of the width
    // clamp below can't cross; std::clamp is undefined when the lower bound exceeds the upper one.
    layout.left = std::min<int>(left, 70);
    layout.width = std::clamp<int>(width, 10, 80 - layout.left);

    int boxHeight = height;
    if (boxHeight == 0)
    {
        // With 2 information lines and 10 entries at one per row this gives 2 + 10 + 5 = 17 rows.
        // A longer list counts as 24 rows and scrolls.
        boxHeight = infoCount + std::min(layout.totalRows, kMaxShownRows) + kBoxExtraRows;
    }
    boxHeight = std::clamp(boxHeight, kBoxExtraRows + 1, int(platform::kScreenRows));
    // A height of 17 puts an automatic top at row 8, since 8 + 17 stays within 49; a height of 45
    // moves it up to row 4. Because 0 asks for automatic placement, a caller can't request screen
    // row 0 directly.
    int boxTop = top;
    if (boxTop == 0)
    {
        // Short lists stand at row 8; longer ones as high as needed to fit
        // with their shadow.
        boxTop = 8 + boxHeight <= 49 ? 8 : std::max(0, 49 - boxHeight);
    }
    boxTop = std::min(boxTop, int(platform::kScreenRows) - 1);
    // A box that would run past the bottom edge is shortened, not moved up, so a top given by the
    // caller is respected.
    boxHeight = std::min(boxHeight, int(platform::kScreenRows) - boxTop);
    layout.top = boxTop;
    layout.height = boxHeight;

    int rows = boxHeight - kBoxExtraRows - infoCount;
    rows = std::clamp(rows, 1, kMaxShownRows);
    // A list shorter than the box gets just its own rows. The spare rows below stay blank, and
    // EntryAtMouse rejects clicks on them because it measures against the same number.
    if (rows > layout.totalRows)
    {
        rows = std::max(1, layout.totalRows);
    }
    // Room for 15 rows and a list of 40 shows 14. Since the row count must be odd and at least 2,
    // the smallest value changed is 3, so the result can't fall below 2; a single row stays as it
    // is.
    if (layout.totalRows > rows && rows >= 2 && rows % 2 != 0)
    {
        --rows;  // a scrolled list shows an even number of rows
    }
    layout.shownRows = rows;
    // Row 1 is the header and row 2 is blank; information lines start at row 3 and are followed by
    // another blank row. Two information lines therefore put the first entry in box row 6.
    layout.firstEntryRow = 3 + infoCount + 1;
    // Entries stand from box column 3 to the column before the last one.
    layout.columnWidth = std::max(1, (layout.width - 4) / layout.perRow);
    return layout;
}

// One list box being shown.
class CListBox
{
public:
    CListBox(const CMarkedStringArray& entries, const std::vector<std::string>& infoElements, uint16_t listMode,
             uint8_t frameAttribute, uint8_t entriesPerRow)
        : m_entries(entries),
          m_infoElements(infoElements),
          m_listMode(listMode),
          m_frameAttribute(frameAttribute),
          m_entriesPerRow(entriesPerRow)
    {
    }

    uint32_t Run(uint8_t left, uint8_t top, uint8_t width, uint8_t height, uint16_t timeout, uint16_t initial,
                 uint8_t extraFunctions, ListBoxEnd& end);

private:
    bool IsFolderBrowser() const { return m_listMode == kListModeFolderBrowser; }
    size_t Count() const { return m_entries.GetSize(); }
    // Needs a list that isn't empty: with no entries Count() - 1 wraps round and the answer would
    // be 0xFFFE. Run turns empty lists away before any key can lead here.
    uint16_t Last() const { return uint16_t(std::min<size_t>(Count() - 1, 0xFFFE)); }

    void Draw(CFrameBox& box, const std::string& countdownText);
    void ScrollToSelection();
    void MoveTo(uint16_t found);
    void MoveRows(bool backwards);
    void MovePage(bool backwards);
    void TypeAhead(uint8_t character);
    // A click at the stored mouse position: the entry under it, or -1.
    int EntryAtMouse() const;

    // The global keys that change a switch or run a set-up action; true when
    // the key was one of them. `endBox` is set when the box is to end.
    bool HandleGlobalKey(uint16_t key, uint8_t extraFunctions, bool& endBox, uint32_t& result, ListBoxEnd& end);

    // Held by reference, so the entries and the information elements have to outlive this object.
    // ListBox meets this by using the object within its own call.
    const CMarkedStringArray& m_entries;
    // The elements are kept beside the finished lines because F5 has to build those lines again in
    // the other language.
    const std::vector<std::string>& m_infoElements;
    uint16_t m_listMode;
    uint8_t m_frameAttribute;
    uint8_t m_entriesPerRow;
    ListLayout m_layout;
    // Counts from 0, while the results handed to the caller count from 1.
    uint16_t m_selection = 0;
    // The first visible row of the list, counted in rows and not in entries; multiplied by the
    // entries per row it gives the index of the top left entry.
    int m_firstRow = 0;
    std::string m_typeAhead;
    CStopwatch m_typeAheadClock;
    // Remembers the first half of the two-key sequence Alt+F5, Alt+F7. It lasts for exactly one
    // following key.
    bool m_altF5Pending = false;
};

// Scrolls as little as needed to bring the selected row into view. With 10 shown rows, first row 0
// and the selection in row 12, the first row becomes 12 - 10 + 1 = 3. The final clamp keeps the
// window from running past the end of the list.
void CListBox::ScrollToSelection()
{
    const int row = m_selection / m_layout.perRow;
    if (row < m_firstRow)
    {
        m_firstRow = row;
    }
    else if (row >= m_firstRow + m_layout.shownRows)
    {
        m_firstRow = row - m_layout.shownRows + 1;
    }
    m_firstRow = std::clamp(m_firstRow, 0, std::max(0, m_layout.totalRows - m_layout.shownRows));
}

// Takes over the result of a search. When nothing was found or the index lies outside the list the
// selection stays where it is, which is how moving stops at the ends of the list.
void CListBox::MoveTo(uint16_t found)
{
    if (found != CMarkedStringArray::kNoEntry && found < Count())
    {
        m_selection = found;
    }
}

// Searches in steps of one whole row, so the cursor keeps its column in a list with several
// entries per row.
void CListBox::MoveRows(bool backwards)
{
    const uint16_t step = uint16_t(m_layout.perRow);
    // Moving up from the first row wraps the 16-bit start, for example 0 - 1 to 65535. The range
    // check in MoveTo is what keeps such a case from leaving the list.
    const uint16_t start = backwards ? uint16_t(m_selection - step) : uint16_t(m_selection + step);
    MoveTo(m_entries.FindEntry(start, backwards, step));
}

void CListBox::MovePage(bool backwards)
{
    // Six entries rounded down to whole rows, plus one row.
    const int perRow = m_layout.perRow;
    // One entry per row gives a step of 6 + 1 = 7, four per row give 4 + 4 = 8, and ten per row
    // give 0 + 10 = 10. The step is a multiple of the row length, so paging keeps the column as
    // long as the target itself can be chosen.
    const int step = (6 / perRow) * perRow + perRow;
    const int last = Last();
    if (backwards)
    {
        // Worked out as an int so that going past the start shows as a negative number; in 16 bits
        // it would wrap to a high index. Past either end, the search runs inwards from that end,
        // so paging lands on the outermost entry that can be chosen.
        const int target = int(m_selection) - step;
        MoveTo(target < 0 ? m_entries.FindEntry(0, false, 1) : m_entries.FindEntry(uint16_t(target), true, 1));
    }
    else
    {
        const int target = int(m_selection) + step;
        MoveTo(target > last ? m_entries.FindEntry(uint16_t(last), true, 1)
                             : m_entries.FindEntry(uint16_t(target), false, 1));
    }
}

void CListBox::TypeAhead(uint8_t character)
{
    // Letters typed within a second of each other form one prefix: D and then A looks for "DA",
    // while A after a longer pause starts afresh.
    if (m_typeAheadClock.ElapsedMs() > kTypeAheadPauseMs)
    {
        m_typeAhead.clear();
    }
    m_typeAheadClock.Start();
    m_typeAhead += char(Cp850ToUpper(character));
    // The scan starts at the top of the list and not at the selection, so a growing prefix can
    // stay on the entry already found. Without a match the selection is kept, but the letter stays
    // in the buffer until a pause clears it.
    for (size_t i = 0; i < Count() && i <= 0xFFFE; ++i)
    {
        if (!IsSelectable(m_entries, i))
        {
            continue;
        }
        // Compares just the first characters of the key with the buffer. A key shorter than the
        // buffer comes out unequal, so it can't match by accident.
        if (SearchKey(m_entries.GetAt(i)).compare(0, m_typeAhead.size(), m_typeAhead) == 0)
        {
            m_selection = uint16_t(i);
            return;
        }
    }
}

int CListBox::EntryAtMouse() const
{
    const int column = g_consoleInput.MouseColumn();
    const int row = g_consoleInput.MouseRow();
    const int shownRow = row - (m_layout.top + m_layout.firstEntryRow - 1);
    if (shownRow < 0 || shownRow >= m_layout.shownRows)
    {
        return -1;
    }
    // Entries begin in box column 3, which is screen column left + 2.
    const int offset = column - (m_layout.left + 2);
    if (offset < 0 || offset >= m_layout.columnWidth * m_layout.perRow)
    {
        return -1;
    }
    // With 2 entries per row, cells 38 wide, first visible row 5, a click in shown row 1 at offset
    // 40 gives (5 + 1) * 2 + 1 = 13. Empty cells after the last entry and entries that can't be
    // chosen come out as -1.
    const size_t index = size_t(m_firstRow + shownRow) * size_t(m_layout.perRow) + size_t(offset / m_layout.columnWidth);
    return IsSelectable(m_entries, index) ? int(index) : -1;
}

// Repaints the header, information lines, entries and bottom row from the current state. It does
// not correct the scroll position, so ScrollToSelection has to run after a change of selection and
// before this.
void CListBox::Draw(CFrameBox& box, const std::string& countdownText)
{
    const uint8_t attribute = m_frameAttribute;
    const uint8_t highlight = SwapNibbles(attribute);
    const int innerColumns = m_layout.width - 3;  // box columns 2 .. width - 2

    // The header line on the top frame row.
    CMsgString header;
    header.Format(Message(kMsgListHeader), Message(IsFolderBrowser() ? kMsgListHintChangeDrive : kMsgListHintLanguage),
                  uint32_t(Count()));
    // Padded to the full inner width so that a shorter header in the other language covers the
    // longer one before it.
    box.PrintInBox(2, 1, attribute, FitToColumns(header.Str(), size_t(innerColumns)));

    int row = 3;
    for (const std::string& line : m_layout.infoLines)
    {
        // The row numbers were fixed when the box opened, but F5 can build more lines than were
        // reserved then. Surplus lines are dropped, so they can't overwrite the blank row and the
        // entries.
        if (row >= m_layout.firstEntryRow - 1)
        {
            break;
        }
        box.PrintInBox(3, uint8_t(row), attribute, FitToColumns(line, size_t(innerColumns - 1)));
        ++row;
    }

    // One column less than the cell leaves a gap between neighbouring entries: a cell of 38
    // columns prints 37.
    const size_t cellColumns = size_t(std::max(1, m_layout.columnWidth - 1));
    for (int shown = 0; shown < m_layout.shownRows; ++shown)
    {
        const int boxRow = m_layout.firstEntryRow + shown;
        for (int k = 0; k < m_layout.perRow; ++k)
        {
            const size_t index = size_t(m_firstRow + shown) * size_t(m_layout.perRow) + size_t(k);
            const uint8_t column = uint8_t(3 + k * m_layout.columnWidth);
            // The last row of the list may be partly filled. Its free cells are blanked, or
            // entries shown there before scrolling would remain visible.
            if (index >= Count())
            {
                box.PrintInBox(column, uint8_t(boxRow), attribute, std::string(cellColumns, ' '));
                continue;
            }
            std::string text = m_entries.GetAt(index);
            const bool marked = IsMarked(text);
            if (marked)
            {
                text.resize(text.size() - 2);
            }
            // A mark column before the text: a pointer for marked entries.
            const std::string markColumn(1, marked ? char(0x10) : ' ');
            if (index == m_selection)
            {
                // Colour codes are taken out of the selected entry because they would switch away
                // from the highlight colour in the middle of the bar.
                StripMarkup(text);
                box.PrintInBox(column, uint8_t(boxRow), highlight, FitToColumns(markColumn + text, cellColumns));
            }
            else
            {
                // Entry colours stay within the entry's cell.
                box.PrintInBox(column, uint8_t(boxRow), attribute, std::string(cellColumns, ' '));
                box.PrintInBox(column, uint8_t(boxRow), attribute, FitToColumns(markColumn + text, cellColumns));
            }
        }
    }

    // The bottom frame row: simulation notice, countdown, scroll position.
    const uint8_t bottom = uint8_t(m_layout.height);
    // Clears the inner part of the row first, since the countdown and the position printed below
    // can become shorter from one draw to the next.
    box.PrintInBox(2, bottom, attribute, std::string(size_t(innerColumns), ' '));
    if (g_simulation != 0)
    {
        // Limited to half the width, which leaves the rest of the row for the countdown and the
        // scroll position.
        box.PrintInBox(2, bottom, attribute, FitToColumns(Message(kMsgSimulationActive), size_t(innerColumns) / 2));
    }
    if (!countdownText.empty())
    {
        box.PrintInBox(254, bottom, attribute, countdownText);
    }
    const bool scrolls = m_layout.totalRows > m_layout.shownRows;
    if (scrolls)
    {
        CMsgString position;
        position.Format(" %4s %lu of %lu ", "Pos.", uint32_t(m_selection + 1), uint32_t(Count()));
        box.PrintInBox(253, bottom, attribute, position.Str());
    }
    // The arrows at the right edge of the first and last shown entry rows;
    // clicking them pages (the console input turns them into PgUp / PgDn).
    const int arrowColumn = m_layout.left + m_layout.width - 2;
    const int firstRowY = m_layout.top + m_layout.firstEntryRow - 1;
    const int lastRowY = firstRowY + m_layout.shownRows - 1;
    GotoXY(arrowColumn, firstRowY);
    PutConsoleChar(attribute, scrolls ? 0x1E : ' ');
    // With a single shown row both arrows would share one cell; the up arrow is then kept. When
    // nothing scrolls, blanks are written to both places.
    if (lastRowY != firstRowY || !scrolls)
    {
        GotoXY(arrowColumn, lastRowY);
        PutConsoleChar(attribute, scrolls ? 0x1F : ' ');
    }
    platform::CConsole::Instance().Present();
}

// The German or English word for a switch state.
const char* SwitchWord(bool enabled)
{
    if (g_languageLetter == 'E')
    {
        return enabled ? "enabled" : "disabled";
    }
    return enabled ? "aktiviert" : "deaktiviert";
}

// Asks the kernel's link for the path of the running program. readlink adds no terminating zero,
// so the string is built from the returned length. On failure the empty result makes
// QuickAccessSetup refuse to write files.
std::string ProgramFilePath()
{
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0)
    {
        return std::string();
    }
    return std::string(buffer, size_t(length));
}

void QuickAccessFromPrompt()
{
    std::string answer = kQuickAccessDefault;
    CMsgString prompt(Message(kMsgQuickAccessTitle));
    prompt += "\n";
    prompt += Message(kMsgQuickAccessPrompt);
    // The answer is edited in place, starting from the default letters. Any result other than 1
    // leaves all quick-access files as they are.
    if (PromptString(2, answer, prompt) != 1)
    {
        return;
    }
    QuickAccessSetup(ParseQuickAccessAnswer(answer), ProgramFilePath());
}

bool CListBox::HandleGlobalKey(uint16_t key, uint8_t extraFunctions, bool& endBox, uint32_t& result, ListBoxEnd& end)
{
    switch (key)
    {
    case kKeyCtrlF6:
        QuickAccessFromPrompt();
        return true;
    case kKeyCtrlF8:
        LaunchDiskManagement(false);
        return true;
    case kKeyCtrlF9:
        g_shieldValue = g_shieldValue == 0 ? 1 : 0;
        ShowMessageBox(Message(g_shieldValue == 1 ? kMsgShieldOn : kMsgShieldOff), std::string(), kMbOk);
        return true;
    case kKeyCtrlF10:
        // Cleared before the question is asked, so declining it, or pressing the key where extra
        // functions are off, also withdraws an earlier choice of quick format.
        g_fat32FormatMode = 0;
        if (extraFunctions != 0 &&
            ShowMessageBox(Message(kMsgFat32QuickFormatQuestion), Message(kMsgFat32QuickFormatCaption),
                           0x10000 | kMbOkCancel) == kIdOk)
        {
            g_fat32FormatMode = kFat32QuickFormat;
            // The only key here that closes the box. Its result is the cancel code, so the reason
            // stored in `end` is what tells the caller that a format was requested.
            endBox = true;
            result = kListBoxCancel;
            end = ListBoxEnd::Fat32Format;
        }
        return true;
    case kKeyShiftF7:
    {
        g_partitionAnalysis = g_partitionAnalysis == 0 ? 1 : 0;
        CMsgString text;
        // The message speaks of the forensic copy, which is on while the
        // analysis is off.
        text.Format(Message(kMsgForensicCopySwitched), SwitchWord(g_partitionAnalysis == 0));
        ShowMessageBox(text.Str(), Message(kMsgExpertSwitchCaption), kMbOk);
        return true;
    }
    case kKeyShiftF8:
    {
        g_lostPartitionMode = g_lostPartitionMode == 0 ? 1 : 0;
        CMsgString text;
        text.Format(Message(kMsgLostPartitionModeSwitched), SwitchWord(g_lostPartitionMode != 0));
        if (g_lostPartitionMode != 0)
        {
            text += Message(kMsgLostPartitionModeOn);
        }
        ShowMessageBox(text.Str(), Message(kMsgExpertSwitchCaption), kMbOk);
        return true;
    }
    case kKeyAltF8:
        // Switching between manual and proportional expansion works in automatic clone mode alone;
        // elsewhere the key is taken without any effect.
        if (g_expandMode == kAutomaticCloneMode)
        {
            g_manualExpansion = g_manualExpansion == 0 ? 1 : 0;
            ShowMessageBox(Message(g_manualExpansion != 0 ? kMsgManualExpansion : kMsgProportionalExpansion), "Info",
                           kMbOk);
        }
        return true;
    // Tells Run that the key is still free, so that it may be used for type-ahead.
    default:
        return false;
    }
}

// Shows the box and stays in the key loop until a key, a time-out or a missing console ends it.
// Each way out sets `end` together with the result. The frame box is a local object, so leaving by
// any return after it was made also removes it from the screen.
uint32_t CListBox::Run(uint8_t left, uint8_t top, uint8_t width, uint8_t height, uint16_t timeout, uint16_t initial,
                       uint8_t extraFunctions, ListBoxEnd& end)
{
    // Checked before anything is drawn: with no entry to select, the loop would have no valid
    // selection to start from.
    if (Count() == 0 || m_entries.FindEntry(initial, false, 1) == CMarkedStringArray::kNoEntry)
    {
        end = ListBoxEnd::NoEntry;
        return kListBoxNoEntry;
    }
    m_selection = m_entries.FindEntry(initial, false, 1);
    m_layout = ComputeLayout(left, top, width, height, Count(), m_infoElements, m_entriesPerRow);
    ScrollToSelection();

    CScreenCell frameCell;
    frameCell.Set(0, 0, m_frameAttribute, ' ');
    CScreenCell fillCell;
    fillCell.Set(0, 0, m_frameAttribute, ' ');
    CFrameBox box(g_consoleHandle, uint8_t(m_layout.left), uint8_t(m_layout.top), uint8_t(m_layout.width),
                  uint8_t(m_layout.height), frameCell, fillCell);

    // The time-out runs only in unattended runs; interactive ones wait.
    const bool counting = IsBatchOutputMode() && timeout != 0;
    // The time-out comes in hundredths of a second and the countdown takes milliseconds, so 300
    // becomes 3000 ms.
    CCountdown countdown(counting ? uint32_t(timeout) * 10u : 0u);
    std::string countdownText = counting ? countdown.FormatDisplay().Str() : std::string();
    uint32_t shownSecond = 0;
    Draw(box, countdownText);

    // Stands after the first draw, so the list still appears once in the output. Without this exit
    // an interactive run with no time-out would wait forever for a key that can't come.
    if (!platform::CConsole::Instance().IsInteractive())
    {
        // Nobody can answer: the box ends as a passed time-out does.
        std::fprintf(stderr, "ZT32: no one to answer, list box of %zu entries answered 0 at once\n", Count());
        end = ListBoxEnd::TimedOut;
        return kListBoxCancel;
    }

    uint32_t result = kListBoxCancel;
    while (true)
    {
        if (g_consoleInput.Poll() == 0)
        {
            if (counting)
            {
                // The loop polls the keys itself, so the countdown's own
                // abort check (which would take a key first) is not used.
                if (countdown.ElapsedMs() > countdown.TimeoutMs())
                {
                    end = ListBoxEnd::TimedOut;
                    return kListBoxCancel;
                }
                const uint32_t second = countdown.ElapsedSeconds();
                // The loop wakes about every 50 ms, but the countdown text changes once a second;
                // comparing the seconds avoids some twenty needless repaints in between.
                if (second != shownSecond)
                {
                    shownSecond = second;
                    countdownText = countdown.FormatDisplay().Str();
                    Draw(box, countdownText);
                }
            }
            // Sleeps only while no key is waiting, so a burst of typed keys is worked off without
            // a pause between them.
            if (!g_consoleInput.IsKeyPending())
            {
                SleepMs(kPollMs);
            }
            continue;
        }

        // The switch below tests what the hot-key handler returns, not the raw key, so the handler
        // gets to act on a key or replace it first.
        const uint16_t key = g_consoleInput.HandleHotKey(kHotKeyContext);
        if (counting)
        {
            // Any key starts the time-out again from its full length, so someone working in the
            // list isn't cut off halfway.
            countdown.Start(uint32_t(timeout) * 10u);
            shownSecond = 0;
            countdownText = countdown.FormatDisplay().Str();
        }

        if (m_altF5Pending)
        {
            // Cleared before the key is looked at, so the sequence has to be typed without another
            // key in between. Pressing Alt+F5 again sets it anew further down.
            m_altF5Pending = false;
            if (key == kKeyAltF7)
            {
                g_expandMode = kAutomaticCloneMode;
                g_cloneIntention = kAutomaticCloneMode;
                g_newSerialByte = kAutomaticCloneMode;
                end = ListBoxEnd::AutoClone;
                return kListBoxAutoClone;
            }
            // Any other key cancels the pending Alt+F5 and acts as itself.
        }

        const uint32_t chosen = uint32_t(m_selection) + 1;
        bool endBox = false;
        switch (key)
        {
        case kKeyUp:
        case kKeyCtrlUp:
            MoveRows(true);
            break;
        case kKeyDown:
        case kKeyCtrlDown:
            MoveRows(false);
            break;
        case kKeyPgUp:
            MovePage(true);
            break;
        case kKeyPgDn:
            MovePage(false);
            break;
        case kKeyHome:
            MoveTo(m_entries.FindEntry(0, false, 1));
            break;
        case kKeyEnd:
            MoveTo(m_entries.FindEntry(Last(), true, 1));
            break;
        case kKeyEnter:
            end = ListBoxEnd::Chosen;
            return chosen;
        case kKeyF2:
            // F2 has two meanings: in the folder browser it asks for another drive, in other lists
            // it chooses the entry just as Enter does.
            if (IsFolderBrowser())
            {
                end = ListBoxEnd::ChangeDrive;
                return kListBoxChangeDrive;
            }
            end = ListBoxEnd::Chosen;
            return chosen;
        case kKeyF3:
            // With the copy range state at 2 the key steps it back to 1 and ends the box. The
            // result equals that of Esc, so the caller has to look at `end` to tell them apart. In
            // other states F3 acts like Enter.
            if (g_copyRangeState == 2)
            {
                g_copyRangeState = 1;
                end = ListBoxEnd::CopyRange;
                return kListBoxCancel;
            }
            end = ListBoxEnd::Chosen;
            return chosen;
        case kKeySpace:
        case kKeySpaceScan:
        case kKeyLineFeed:
            end = ListBoxEnd::Opened;
            return chosen | kListBoxOpenBit;
        case kKeyEsc:
        case kKeyEscScan:
        case kKeyAbort:
            end = ListBoxEnd::Cancelled;
            return kListBoxCancel;
        case kKeyF1:
        {
            std::string text = Message(IsFolderBrowser() ? kMsgFolderBrowserHelp : kMsgListHelp);
            text += g_listBoxHelpText;
            ShowMessageBox(text, Message(kMsgListHelpCaption), kMbOk);
            break;
        }
        case kKeyF5:
            g_languageLetter = g_languageLetter == 'G' ? 'E' : 'G';
            GetMessageText(nullptr);  // the cache holds texts of the other language
            // Only the information lines can be renewed here, because the entries belong to the
            // caller. With extra functions on, the box therefore ends with its own language code
            // and the caller can supply translated entries.
            m_layout.infoLines = BuildInfoLines(m_infoElements);
            if (extraFunctions != 0)
            {
                end = ListBoxEnd::Language;
                return kListBoxLanguage;
            }
            break;
        case kKeyAltF5:
            m_altF5Pending = true;
            break;
        case kKeyMouseLeft:
        case kKeyMouseRight:
        case kKeyMouseDouble:
        {
            const int index = EntryAtMouse();
            if (index < 0)
            {
                break;
            }
            // A left click just moves the selection, a right click also chooses the entry, and a
            // double click opens it. The selection is set first, so it is correct in each of the
            // three cases.
            m_selection = uint16_t(index);
            if (key == kKeyMouseRight)
            {
                end = ListBoxEnd::Chosen;
                return uint32_t(index) + 1;
            }
            if (key == kKeyMouseDouble)
            {
                end = ListBoxEnd::Opened;
                return (uint32_t(index) + 1) | kListBoxOpenBit;
            }
            break;
        }
        default:
            if (HandleGlobalKey(key, extraFunctions, endBox, result, end))
            {
                if (endBox)
                {
                    return result;
                }
                break;
            }
            // The range test must come first, since isalnum is defined only for values that fit an
            // unsigned char.
            if (key < 0x80 && std::isalnum(int(key)) != 0)
            {
                TypeAhead(uint8_t(key));
            }
            break;
        }
        // Reached by the keys that don't end the box. The order counts: drawing first would show
        // the old window and could leave the new selection out of sight.
        ScrollToSelection();
        Draw(box, countdownText);
    }
}

// ---------------------------------------------------------------- helpers

std::string EnvOr(const char* name, const std::string& fallback)
{
    // A variable that is set but empty counts as unset, which is also how the XDG folder variables
    // are meant to be read.
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? std::string(value) : fallback;
}

// Takes HOME when it is an absolute path, otherwise the folder from the user database. An empty
// result means that no home is known; the path functions pass it on and QuickAccessSetup counts it
// as a failure.
std::string HomeFolder()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
    {
        return home;
    }
    if (const passwd* entry = ::getpwuid(::getuid()))
    {
        if (entry->pw_dir != nullptr && entry->pw_dir[0] == '/')
        {
            return entry->pw_dir;
        }
    }
    return std::string();
}

std::string WithoutTrailingSlash(std::string path)
{
    // Stops at one character so that the root folder "/" survives.
    while (path.size() > 1 && path.back() == '/')
    {
        path.pop_back();
    }
    return path;
}

// The desktop folder: the user-dirs file's entry when there is one, else
// ~/Desktop.
std::string DesktopFolder(const std::string& home)
{
    const std::string configHome = EnvOr("XDG_CONFIG_HOME", home + "/.config");
    if (FILE* file = std::fopen((configHome + "/user-dirs.dirs").c_str(), "r"))
    {
        char line[4096];
        std::string found;
        while (std::fgets(line, sizeof(line), file) != nullptr)
        {
            std::string text = line;
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            {
                text.pop_back();
            }
            const std::string key = "XDG_DESKTOP_DIR=";
            if (text.compare(0, key.size(), key) != 0)
            {
                continue;
            }
            std::string value = text.substr(key.size());
            // The file keeps its values in double quotes. They have to go before the test for
            // $HOME, which looks at the very first characters: with a home of /home/u,
            // "$HOME/Schreibtisch" becomes /home/u/Schreibtisch.
            StripEnclosing(value, '"', '"');
            if (value.compare(0, 5, "$HOME") == 0)
            {
                value = home + value.substr(5);
            }
            // Values that are not absolute are ignored. The loop reads on to the end of the file,
            // so the last usable line wins, as it would if a shell read the assignments.
            if (!value.empty() && value[0] == '/')
            {
                found = value;
            }
        }
        std::fclose(file);
        if (!found.empty())
        {
            return WithoutTrailingSlash(found);
        }
    }
    return home + "/Desktop";
}

// Makes the folder and the missing folders above it (mode 0700).
bool MakeFolders(const std::string& folder)
{
    if (folder.empty())
    {
        return false;
    }
    // Starts at 1 so that the leading slash isn't taken for an empty folder name. For "/a/b" the
    // loop makes "/a" at position 2 and "/a/b" at position 4.
    for (size_t pos = 1; pos <= folder.size(); ++pos)
    {
        if (pos != folder.size() && folder[pos] != '/')
        {
            continue;
        }
        const std::string part = folder.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
        {
            return false;
        }
    }
    struct stat info;
    // mkdir also reports EEXIST when a plain file has the name, so success is decided by whether
    // the full path is a folder in the end.
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// "/a/b" gives "/a". A file directly under the root, or a name without any slash, gives "/", so
// the result is not empty.
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Writes the file under a temporary name and renames it into place.
bool WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode)
{
    if (!MakeFolders(FolderOf(path)))
    {
        return false;
    }
    // The temporary file lies in the target's own folder because rename replaces a file in one
    // step only within a file system. Readers see the old file or the complete new one, and the
    // process id keeps two running copies apart.
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    // Creation fails if the name is already there, even as a link, so an existing file is neither
    // overwritten nor followed.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
    {
        return false;
    }
    size_t written = 0;
    bool ok = true;
    while (written < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // An interrupted write is tried again, and a short write continues with the remaining
        // bytes; anything else ends the attempt.
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            ok = false;
            break;
        }
        written += size_t(n);
    }
    ok = ::fchmod(fd, mode) == 0 && ok;  // the umask must not take the run bit
    // The call stands before `&& ok` so that the descriptor is closed even after a failed write.
    // Its own result counts too, since some file systems report a write error only on closing.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0)
    {
        return true;
    }
    ::unlink(temporary.c_str());
    return false;
}

// A file that is already gone counts as removed, so removing twice is no failure.
bool RemoveFile(const std::string& path)
{
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// A text inside single quotes for sh.
std::string ShellQuote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
    {
        if (c == '\'')
        {
            // Single quotes can't be escaped inside single quotes, so the text is closed, an
            // escaped quote is added, and the text is opened again: it's becomes 'it'\''s'.
            out += "'\\''";
        }
        else
        {
            out += c;
        }
    }
    out += '\'';
    return out;
}

// A program path as the one quoted argument of a desktop entry's Exec key.
std::string ExecQuote(const std::string& path)
{
    // Two layers are applied in order: first the quoting of the argument, then the escaping of the
    // value that holds it. /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b". In the reverse
    // order the backslashes from the quoting would stay single and be lost when the value is read.
    std::string quoted = "\"";
    for (char c : path)
    {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
        {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    // The value's own escapes come on top: a backslash is written twice, a
    // percent sign (a field code) twice.
    std::string value;
    for (char c : quoted)
    {
        if (c == '\\')
        {
            value += "\\\\";
        }
        else if (c == '%')
        {
            value += "%%";
        }
        else
        {
            value += c;
        }
    }
    return value;
}

// Children started without waiting. An ended child stays in the process table until it is waited
// for, and its id isn't given to another process before that, so the stored numbers remain valid.
std::vector<pid_t> g_spawnedPrograms;

// Collects the started programs that have ended.
void ReapSpawnedPrograms()
{
    for (auto it = g_spawnedPrograms.begin(); it != g_spawnedPrograms.end();)
    {
        int status = 0;
        const pid_t done = ::waitpid(*it, &status, WNOHANG);
        // waitpid answers 0 while the program still runs, and that entry is kept. ECHILD means
        // there is nothing left to collect for this id, so the entry goes as well.
        if (done == *it || (done < 0 && errno == ECHILD))
        {
            // erase gives the iterator of the next element, which is why the loop advances only in
            // the other branch.
            it = g_spawnedPrograms.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

// The program's path on PATH, or "" when it is not installed.
std::string FindOnPath(const std::string& name)
{
    const std::string path = EnvOr("PATH", "/usr/local/bin:/usr/bin:/bin");
    size_t start = 0;
    while (start <= path.size())
    {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
        {
            end = path.size();
        }
        const std::string folder = path.substr(start, end - start);
        // Empty parts of PATH, which a shell would read as the current folder, are skipped, so a
        // program lying there by chance isn't started.
        if (!folder.empty())
        {
            const std::string candidate = folder + "/" + name;
            struct stat info;
            // Folders normally have the execute bit too, so the test for a regular file is needed
            // beside the access check.
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
            {
                return candidate;
            }
        }
        start = end + 1;
    }
    return std::string();
}

void ShowLaunchProblem(unsigned message)
{
    ShowMessageBox(GetMessageTextByNumber(message), GetMessageTextByNumber(kMsgDiskManagerCaption), kMbOk);
}

}  // namespace

// Runs one list box and reports both a result and the reason it ended. Cancel, time-out, copy
// range and FAT32 format share the same result, so a caller that must tell them apart has to pass
// `end`.
uint32_t ListBox(uint8_t left, uint8_t top, uint8_t width, uint8_t height, const CMarkedStringArray& entries,
                 const std::vector<std::string>& infoLines, uint16_t listMode, uint8_t frameAttribute,
                 uint16_t timeout, uint16_t initialSelection, uint8_t entriesPerRow, uint8_t extraFunctions,
                 ListBoxEnd* end)
{
    ListBoxEnd how = ListBoxEnd::Cancelled;
    uint32_t result = 0;
    {
        CListBox box(entries, infoLines, listMode, frameAttribute, entriesPerRow);
        result = box.Run(left, top, width, height, timeout, initialSelection, extraFunctions, how);
    }
    // The box has put back the screen under it.
    platform::CConsole::Instance().Present();
    // Ctrl+F8 may have started a disk manager during this box or an earlier one; those that have
    // ended since are collected here.
    ReapSpawnedPrograms();
    if (end != nullptr)
    {
        *end = how;
    }
    return result;
}

// Returns 0 when the program was started, 2 when neither disk manager is installed, 3 without a
// graphical display, and 4 when starting failed. With `wait` set it blocks until the program ends,
// but the program's own exit status isn't passed on.
int LaunchDiskManagement(bool wait)
{
    ReapSpawnedPrograms();
    std::string program = FindOnPath("gnome-disks");
    if (program.empty())
    {
        program = FindOnPath("gparted");
    }
    if (program.empty())
    {
        ShowLaunchProblem(kMsgDiskManagerMissing);
        return 2;
    }
    // Both programs are graphical, so either an X11 or a Wayland display must be named; otherwise
    // they would start and end at once with their error text hidden.
    if (EnvOr("DISPLAY", "").empty() && EnvOr("WAYLAND_DISPLAY", "").empty())
    {
        ShowLaunchProblem(kMsgDiskManagerNeedsDisplay);
        return 3;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
    {
        return 4;
    }
    if (posix_spawnattr_init(&attributes) != 0)
    {
        // The first object already exists when the second one fails, so it has to be released by
        // hand.
        posix_spawn_file_actions_destroy(&actions);
        return 4;
    }
    // Its output must not run over the console, and a Ctrl+C meant for the
    // engine must not end it: its own process group, /dev/null for 0, 1, 2.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means that the child's own process id becomes its group.
    posix_spawnattr_setpgroup(&attributes, 0);

    // argv takes pointers to writable characters, so the path is copied into a string of its own,
    // which has to live until posix_spawn returns.
    std::string argument0 = program;
    char* argv[] = {argument0.data(), nullptr};
    pid_t child = 0;
    const int error = posix_spawn(&child, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn hands back the error number itself; errno is not the place to look.
    if (error != 0)
    {
        ShowLaunchProblem(kMsgDiskManagerNotStarted);
        return 4;
    }
    if (wait)
    {
        int status = 0;
        // A signal can interrupt the wait without the child having ended, so the wait is repeated
        // in that case.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
        {
        }
    }
    else
    {
        g_spawnedPrograms.push_back(child);
    }
    return 0;
}

// Collects the letters into a set of flags, in any order and either case; other characters are
// skipped. R is a modifier for the rest: "RD" removes the desktop link, "RA" removes all three
// files, and "R" alone names no file, so nothing is touched.
uint8_t ParseQuickAccessAnswer(const std::string& answer)
{
    uint8_t set = 0;
    for (char c : answer)
    {
        switch (Cp850ToUpper(uint8_t(c)))
        {
        case 'A':
            set |= kQuickAccessDesktop | kQuickAccessMenu | kQuickAccessHelper;
            break;
        case 'R':
            set |= kQuickAccessRemove;
            break;
        case 'D':
            set |= kQuickAccessDesktop;
            break;
        case 'S':
            set |= kQuickAccessMenu;
            break;
        case 'C':
            set |= kQuickAccessHelper;
            break;
        default:
            break;
        }
    }
    return set;
}

// An empty path means that no home folder is known, and QuickAccessSetup counts it as a failure.
// The same holds for the two path functions below.
std::string QuickAccessDesktopLinkPath()
{
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : DesktopFolder(home) + "/" + kLinkFileName;
}

std::string QuickAccessMenuEntryPath()
{
    const std::string home = HomeFolder();
    if (home.empty())
    {
        return std::string();
    }
    return WithoutTrailingSlash(EnvOr("XDG_DATA_HOME", home + "/.local/share")) + "/applications/" + kLinkFileName;
}

std::string QuickAccessHelperPath()
{
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.local/bin/" + kHelperFileName;
}

std::string HelperScriptText(const std::string& programFile)
{
    std::string text = "#!/bin/sh\n";
    text += std::string("# ") + kHelperComment + "\n";
    // The text is passed as an argument to a fixed format, so a percent sign or backslash in it is
    // printed as it stands.
    text += "printf '%s\\n' " + ShellQuote(kHelperComment) + "\n";
    // The first two lines of the version text.
    std::string version = GetMessageTextByNumber(kMsgVersion);
    // Colour codes go before the text is split, and the rest is turned from code page 850 into
    // UTF-8 further down, because the script prints on an ordinary terminal.
    StripMarkup(version);
    const std::vector<std::string> lines = SplitLines(version);
    for (size_t i = 0; i < lines.size() && i < 2; ++i)
    {
        const std::string line = TrimmedAndCased(lines[i], 0);
        if (!line.empty())
        {
            text += "printf '%s\\n' " + ShellQuote(Cp850ToUtf8(line)) + "\n";
        }
    }
    // The path stands in single quotes on purpose: nothing in it expands.
    text += "# shellcheck disable=SC2016\n";
    // exec replaces the shell, so the program's exit status goes straight to whoever called the
    // script. "$@" passes on the arguments unchanged, even those with blanks.
    text += "exec " + ShellQuote(programFile) + " \"$@\"\n";
    return text;
}

std::string DesktopEntryText(const std::string& programFile, const std::string& name, const std::string& comment)
{
    // A line break in the path would end the Exec line and turn the rest into another line of the
    // entry. The empty text makes the caller count a failure and write nothing.
    if (programFile.find_first_of("\n\r") != std::string::npos)
    {
        return std::string();
    }
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.0\n";
    text += "Name=" + name + "\n";
    text += "Comment=" + comment + "\n";
    text += "Exec=" + ExecQuote(programFile) + "\n";
    text += "Terminal=true\n";
    text += "Categories=System;\n";
    return text;
}

// Creates or removes the chosen files and returns how many of them failed, 0 meaning none. The
// three are handled independently, so one failure doesn't stop the others.
int QuickAccessSetup(uint8_t set, const std::string& programFile)
{
    const bool remove = (set & kQuickAccessRemove) != 0;
    int failures = 0;
    // Removing needs no program path, so the check applies to writing alone. Without an absolute
    // path every requested file counts as failed: desktop link and helper together return 2.
    if (!remove && (programFile.empty() || programFile[0] != '/'))
    {
        return int((set & kQuickAccessDesktop) != 0) + int((set & kQuickAccessMenu) != 0) +
               int((set & kQuickAccessHelper) != 0);
    }
    if ((set & kQuickAccessDesktop) != 0)
    {
        const std::string path = QuickAccessDesktopLinkPath();
        if (path.empty())
        {
            ++failures;
        }
        else if (remove)
        {
            failures += RemoveFile(path) ? 0 : 1;
        }
        else
        {
            const std::string text = DesktopEntryText(programFile, kDesktopLinkName, kDesktopLinkComment);
            // A launcher on the desktop needs its run bit to be trusted.
            failures += !text.empty() && WriteFileAtomically(path, text, 0755) ? 0 : 1;
        }
    }
    // If the program file can't be executed, no menu entry is written and nothing is added to the
    // failures.
    if ((set & kQuickAccessMenu) != 0)
    {
        const std::string path = QuickAccessMenuEntryPath();
        if (path.empty())
        {
            ++failures;
        }
        else if (remove)
        {
            failures += RemoveFile(path) ? 0 : 1;
        }
        else if (::access(programFile.c_str(), X_OK) == 0)
        {
            // Only a program file that can run gets a menu entry.
            const std::string text = DesktopEntryText(programFile, kMenuEntryName, kMenuEntryComment);
            // The menu reads this file as data, so unlike the desktop link and the helper script
            // it gets no run bit.
            failures += !text.empty() && WriteFileAtomically(path, text, 0644) ? 0 : 1;
        }
    }
    if ((set & kQuickAccessHelper) != 0)
    {
        const std::string path = QuickAccessHelperPath();
        if (path.empty())
        {
            ++failures;
        }
        else if (remove)
        {
            failures += RemoveFile(path) ? 0 : 1;
        }
        else
        {
            failures += WriteFileAtomically(path, HelperScriptText(programFile), 0755) ? 0 : 1;
        }
    }
    return failures;
}
