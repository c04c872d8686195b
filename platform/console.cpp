/*
 * Keeps a text screen in memory and joins it to a backend that displays it and supplies input. The
 * cells lie row by row in one vector, and drawing raises a generation counter; CConsole compares
 * it with the generation it last presented and leaves the backend alone when they match. Reading
 * an event presents first, so output written before a wait is visible during it. The memory
 * backend stores the last screen it was given and replays queued events, so a console can be
 * driven by a script.
 */
#include "platform/console.h"

#include <algorithm>

namespace platform
{

// The three factories set the type and the fields that belong to it; the other fields keep their
// defaults, so readers should look at the type first.
ConsoleInputEvent ConsoleInputEvent::Key(uint16_t virtualKey, uint8_t character, uint32_t controlState, bool keyDown)
{
    ConsoleInputEvent event;
    event.type = Type::Key;
    event.virtualKey = virtualKey;
    event.character = character;
    event.controlState = controlState;
    event.keyDown = keyDown;
    return event;
}

ConsoleInputEvent ConsoleInputEvent::Mouse(uint16_t x, uint16_t y, uint32_t buttons, uint32_t mouseFlags,
                                           uint32_t controlState)
{
    ConsoleInputEvent event;
    event.type = Type::Mouse;
    event.x = x;
    event.y = y;
    event.buttons = buttons;
    event.mouseFlags = mouseFlags;
    event.controlState = controlState;
    return event;
}

ConsoleInputEvent ConsoleInputEvent::Focus(bool gained)
{
    ConsoleInputEvent event;
    event.type = Type::Focus;
    event.focusGained = gained;
    return event;
}

// --- CConsoleScreen ---------------------------------------------------------

CConsoleScreen::CConsoleScreen(uint16_t columns, uint16_t rows)
    : m_columns(columns), m_rows(rows), m_cells(size_t(columns) * rows)
{
}

// Cells inside both the old and the new size keep their column and row; the rest of a larger
// screen takes the current attribute. Cells cut off by shrinking are lost, and growing again does
// not bring them back.
void CConsoleScreen::Resize(uint16_t columns, uint16_t rows)
{
    if (columns == m_columns && rows == m_rows)
        return;
    ConsoleCell blank;
    blank.attribute = m_attribute;
    std::vector<ConsoleCell> cells(size_t(columns) * rows, blank);
    for (uint16_t y = 0; y < std::min(rows, m_rows); ++y)
        for (uint16_t x = 0; x < std::min(columns, m_columns); ++x)
            cells[size_t(y) * columns + x] = m_cells[size_t(y) * m_columns + x];
    // Source and target rows have different lengths, so the copy needs a second buffer and both
    // column counts. The new size is stored before SetCursor, which clamps to it.
    m_cells.swap(cells);
    m_columns = columns;
    m_rows = rows;
    SetCursor(m_cursorX, m_cursorY);
    ++m_generation;
}

// Null for a position off the screen, so callers use it as their range check too.
ConsoleCell* CConsoleScreen::At(int x, int y)
{
    if (x < 0 || y < 0 || x >= m_columns || y >= m_rows)
        return nullptr;
    return &m_cells[size_t(y) * m_columns + size_t(x)];
}

ConsoleCell CConsoleScreen::Cell(int x, int y) const
{
    // Off-screen reads give a space with attribute 0, which lets ReadRect fill rectangles that
    // hang over the edge.
    if (x < 0 || y < 0 || x >= m_columns || y >= m_rows)
        return ConsoleCell{' ', 0};
    return m_cells[size_t(y) * m_columns + size_t(x)];
}

void CConsoleScreen::SetCursor(int x, int y)
{
    // An empty screen needs the 0, because std::clamp must not get an upper bound of -1.
    m_cursorX = uint16_t(std::clamp(x, 0, m_columns > 0 ? m_columns - 1 : 0));
    m_cursorY = uint16_t(std::clamp(y, 0, m_rows > 0 ? m_rows - 1 : 0));
}

void CConsoleScreen::Write(const uint8_t* text, size_t length)
{
    if (m_columns == 0 || m_rows == 0)
        return;
    // Text runs on into the next row: on 80 columns, four bytes from column 78 of row 0 end at
    // position 82, which puts the cursor at column 2 of row 1. Bytes are stored as they come, so a
    // line feed fills a cell and moves nothing. Text beyond the last cell is dropped without
    // scrolling.
    size_t position = size_t(m_cursorY) * m_columns + m_cursorX;
    const size_t end = m_cells.size();
    for (size_t i = 0; i < length && position < end; ++i, ++position)
        m_cells[position] = ConsoleCell{text[i], m_attribute};
    if (position >= end)
        position = end - 1;  // the cursor stays on the last cell
    m_cursorX = uint16_t(position % m_columns);
    m_cursorY = uint16_t(position / m_columns);
    ++m_generation;
}

void CConsoleScreen::Write(const std::string& text)
{
    Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void CConsoleScreen::FillCharacter(int x, int y, size_t count, uint8_t character)
{
    // The check must come before the casts below, which would turn a negative coordinate into a
    // huge index.
    if (At(x, y) == nullptr)
        return;
    const size_t start = size_t(y) * m_columns + size_t(x);
    // The run continues over row ends and stops at the end of the screen: ten cells from column 75
    // of 80 cover columns 75 to 79 and 0 to 4 of the next row. Attributes stay as they are.
    const size_t stop = std::min(m_cells.size(), start + count);
    for (size_t i = start; i < stop; ++i)
        m_cells[i].character = character;
    ++m_generation;
}

void CConsoleScreen::FillAttribute(int x, int y, size_t count, uint8_t attribute)
{
    // Same range and clipping as FillCharacter, but the characters stay and only the attributes
    // change.
    if (At(x, y) == nullptr)
        return;
    const size_t start = size_t(y) * m_columns + size_t(x);
    const size_t stop = std::min(m_cells.size(), start + count);
    for (size_t i = start; i < stop; ++i)
        m_cells[i].attribute = attribute;
    ++m_generation;
}

void CConsoleScreen::ScrollUp(const ConsoleRect& rect, int lines, uint8_t fillAttribute)
{
    // Clipped to the screen first, so the At calls below cannot return null and cells outside the
    // rectangle stay untouched.
    const int left = std::max<int>(rect.left, 0);
    const int top = std::max<int>(rect.top, 0);
    const int right = std::min<int>(rect.right, m_columns - 1);
    const int bottom = std::min<int>(rect.bottom, m_rows - 1);
    if (left > right || top > bottom || lines <= 0)
        return;
    const int height = bottom - top + 1;
    // For rows 2 to 5 and one line, rows 3 to 5 move to 2 to 4 and row 5 is blanked; ten lines are
    // cut to four, which blanks all of them. Going from top to bottom lets the move work in place,
    // since each source row is read before it is overwritten.
    const int shift = std::min(lines, height);
    for (int y = top; y <= bottom; ++y) {
        for (int x = left; x <= right; ++x) {
            ConsoleCell* cell = At(x, y);
            if (y + shift <= bottom)
                *cell = *At(x, y + shift);
            else
                *cell = ConsoleCell{' ', fillAttribute};
        }
    }
    ++m_generation;
}

std::vector<ConsoleCell> CConsoleScreen::ReadRect(const ConsoleRect& rect) const
{
    std::vector<ConsoleCell> cells;
    if (rect.right < rect.left || rect.bottom < rect.top)
        return cells;
    cells.reserve(size_t(rect.right - rect.left + 1) * size_t(rect.bottom - rect.top + 1));
    for (int y = rect.top; y <= rect.bottom; ++y)
        for (int x = rect.left; x <= rect.right; ++x)
            cells.push_back(Cell(x, y));
    return cells;
}

void CConsoleScreen::WriteRect(const ConsoleRect& rect, const std::vector<ConsoleCell>& cells)
{
    if (rect.right < rect.left || rect.bottom < rect.top)
        return;
    size_t index = 0;
    for (int y = rect.top; y <= rect.bottom; ++y) {
        // The index also advances for off-screen positions, which keeps the following cells in
        // their places. With columns 78 to 81 on an 80-column screen, the last two cells of each
        // row are skipped.
        for (int x = rect.left; x <= rect.right; ++x, ++index) {
            if (index >= cells.size())
                return;
            if (ConsoleCell* cell = At(x, y))
                *cell = cells[index];
        }
    }
    ++m_generation;
}

// --- CMemoryConsoleBackend ----------------------------------------------------

CMemoryConsoleBackend::CMemoryConsoleBackend(ConsoleSize largestWindow, bool interactive)
    : m_largest(largestWindow), m_interactive(interactive)
{
}

void CMemoryConsoleBackend::Present(const CConsoleScreen& screen)
{
    // A copy, so later drawing does not change what was presented.
    m_presented = screen;
    ++m_presentCount;
}

bool CMemoryConsoleBackend::ReadEvent(ConsoleInputEvent& event, int timeoutMs)
{
    (void)timeoutMs;  // scripted input never waits
    // The hook gets one chance to push events when the queue is empty. If it adds none, the read
    // returns false and leaves the event unchanged.
    if (m_events.empty() && m_idleHook != nullptr)
        m_idleHook(*this);
    if (m_events.empty())
        return false;
    event = m_events.front();
    m_events.pop_front();
    return true;
}

void CMemoryConsoleBackend::PushKey(uint16_t virtualKey, uint8_t character, uint32_t controlState)
{
    // Each key gives a press and then a release, so a reader that wants only presses must test
    // keyDown.
    m_events.push_back(ConsoleInputEvent::Key(virtualKey, character, controlState, true));
    m_events.push_back(ConsoleInputEvent::Key(virtualKey, character, controlState, false));
}

void CMemoryConsoleBackend::PushText(const std::string& text)
{
    for (char c : text) {
        const uint8_t byte = uint8_t(c);
        // Letters and digits have virtual keys of their own value; other
        // characters carry none here (0), so that none of them is taken for
        // a cursor key whose virtual key has the same value ('!' is PgUp's).
        uint16_t virtualKey = 0;
        if (byte >= 'a' && byte <= 'z')
            virtualKey = uint16_t(byte - 'a' + 'A');
        else if ((byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9'))
            virtualKey = byte;
        else if (byte == ' ')
            virtualKey = kVkSpace;
        else if (byte == '\r' || byte == '\n')
            virtualKey = kVkReturn;
        else if (byte == 0x1B)
            virtualKey = kVkEscape;
        else if (byte == 0x08)
            virtualKey = kVkBack;
        else if (byte == '\t')
            virtualKey = kVkTab;
        // A line feed is sent as a carriage return, so both arrive as the Enter key. 'a' and 'A'
        // share virtual key 0x41 and differ in the character and the shift state.
        PushKey(virtualKey, byte == '\n' ? uint8_t('\r') : byte,
                (byte >= 'A' && byte <= 'Z') ? kShiftPressed : 0);
    }
}

// --- CConsole -------------------------------------------------------------------

CConsole& CConsole::Instance()
{
    static CConsole console;
    return console;
}

void CConsole::Start(std::unique_ptr<IConsoleBackend> backend)
{
    // The old backend must leave before the new one enters. Passing null just stops the console.
    Stop();
    m_backend = std::move(backend);
    // The largest value stands for "nothing presented yet", so a new backend gets the screen even
    // when it has not changed since the last one.
    m_presentedGeneration = ~uint64_t(0);
    if (m_backend)
        m_backend->Enter();
}

void CConsole::Stop()
{
    // Without a backend this does nothing, so repeated calls are allowed.
    if (m_backend)
        m_backend->Leave();
    m_backend.reset();
}

void CConsole::Present()
{
    if (!m_backend || m_screen.Generation() == m_presentedGeneration)
        return;
    m_backend->Present(m_screen);
    m_presentedGeneration = m_screen.Generation();
}

bool CConsole::ReadEvent(ConsoleInputEvent& event, int timeoutMs)
{
    // Without a backend the call returns at once and does not wait for the timeout.
    if (!m_backend)
        return false;
    Present();
    return m_backend->ReadEvent(event, timeoutMs);
}

}  // namespace platform
