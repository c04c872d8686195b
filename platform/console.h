// The console the engine draws on and reads keys from.
//
// The engine's screen is a buffer of cells (a code page 850 character and an
// attribute: foreground colour in the low four bits, background in the high
// four), normally 80 x 50, with a cursor and a current attribute, in the
// manner of a text-mode console screen buffer. The engine changes only this
// model; a back end shows it and delivers input events:
//   - the terminal back end (ncursesw) draws the model on the terminal's
//     alternate screen in 16 x 16 colours and decodes keys and mouse;
//   - the headless back end (no terminal) keeps the model, shows nothing and
//     never has input, so nothing waits for a key that cannot come;
//   - the memory back end (tests) takes scripted events and lets a test read
//     the screen it was given.
// Input arrives as events shaped like the console's key and mouse records
// (virtual-key code, character, control-key state), so that the engine's key
// tables apply unchanged.
//
// Main thread only, except RestoreTerminalNow and PostControlKey (see there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace platform
{

constexpr uint16_t kScreenColumns = 80;
constexpr uint16_t kScreenRows = 50;

struct ConsoleCell
{
    uint8_t character = ' ';
    uint8_t attribute = 0x07;
    bool operator==(const ConsoleCell& other) const
    {
        return character == other.character && attribute == other.attribute;
    }
    bool operator!=(const ConsoleCell& other) const { return !(*this == other); }
};

struct ConsoleSize
{
    uint16_t columns = 0;
    uint16_t rows = 0;
};

// A rectangle of cells, edges included.
struct ConsoleRect
{
    int16_t left = 0;
    int16_t top = 0;
    int16_t right = 0;
    int16_t bottom = 0;
};

// Control-key state bits of key and mouse events.
constexpr uint32_t kRightAltPressed = 0x0001;
constexpr uint32_t kLeftAltPressed = 0x0002;
constexpr uint32_t kRightCtrlPressed = 0x0004;
constexpr uint32_t kLeftCtrlPressed = 0x0008;
constexpr uint32_t kShiftPressed = 0x0010;

// Mouse buttons and mouse event flags.
constexpr uint32_t kMouseLeftButton = 0x0001;
constexpr uint32_t kMouseRightButton = 0x0002;
constexpr uint32_t kMouseMoved = 0x0001;
constexpr uint32_t kMouseDoubleClick = 0x0002;
constexpr uint32_t kMouseWheeled = 0x0004;

// Virtual-key codes the decoder produces (the console's own values).
constexpr uint16_t kVkBack = 0x08;
constexpr uint16_t kVkTab = 0x09;
constexpr uint16_t kVkReturn = 0x0D;
constexpr uint16_t kVkShift = 0x10;
constexpr uint16_t kVkControl = 0x11;
constexpr uint16_t kVkMenu = 0x12;  // Alt
constexpr uint16_t kVkEscape = 0x1B;
constexpr uint16_t kVkSpace = 0x20;
constexpr uint16_t kVkPrior = 0x21;  // PgUp
constexpr uint16_t kVkNext = 0x22;   // PgDn
constexpr uint16_t kVkEnd = 0x23;
constexpr uint16_t kVkHome = 0x24;
constexpr uint16_t kVkLeft = 0x25;
constexpr uint16_t kVkUp = 0x26;
constexpr uint16_t kVkRight = 0x27;
constexpr uint16_t kVkDown = 0x28;
constexpr uint16_t kVkInsert = 0x2D;
constexpr uint16_t kVkDelete = 0x2E;
constexpr uint16_t kVkF1 = 0x70;   // F1 .. F12 are 0x70 .. 0x7B
constexpr uint16_t kVkF12 = 0x7B;
// The key the front-end posts to cancel a running engine.
constexpr uint16_t kVkEngineAbort = 0x2073;

struct ConsoleInputEvent
{
    enum class Type : uint8_t { Key, Mouse, WindowSize, Focus };
    Type type = Type::Key;

    // Key events.
    bool keyDown = true;
    uint16_t virtualKey = 0;
    uint16_t scanCode = 0;
    uint8_t character = 0;  // code page 850, 0 for keys without one
    uint32_t controlState = 0;

    // Mouse events (cell coordinates); controlState above applies too.
    uint16_t x = 0;
    uint16_t y = 0;
    uint32_t buttons = 0;
    uint32_t mouseFlags = 0;

    // Focus events.
    bool focusGained = false;
    // Window-size events carry the new size: columns in x, rows in y.

    static ConsoleInputEvent Key(uint16_t virtualKey, uint8_t character, uint32_t controlState = 0,
                                 bool keyDown = true);
    static ConsoleInputEvent Mouse(uint16_t x, uint16_t y, uint32_t buttons, uint32_t mouseFlags = 0,
                                   uint32_t controlState = 0);
    static ConsoleInputEvent Focus(bool gained);
};

// One screen buffer.
class CConsoleScreen
{
public:
    explicit CConsoleScreen(uint16_t columns = kScreenColumns, uint16_t rows = kScreenRows);

    ConsoleSize Size() const { return ConsoleSize{m_columns, m_rows}; }
    uint16_t Columns() const { return m_columns; }
    uint16_t Rows() const { return m_rows; }

    // A new size; the cells of the top-left part that both sizes share stay,
    // new cells are blanks in the current attribute, the cursor is clamped.
    void Resize(uint16_t columns, uint16_t rows);

    // The cell at (x, y); a blank in attribute 0 outside the buffer.
    ConsoleCell Cell(int x, int y) const;

    // The cursor, clamped into the buffer.
    void SetCursor(int x, int y);
    uint16_t CursorX() const { return m_cursorX; }
    uint16_t CursorY() const { return m_cursorY; }

    void SetAttribute(uint8_t attribute) { m_attribute = attribute; }
    uint8_t Attribute() const { return m_attribute; }

    // Writes characters at the cursor in the current attribute; each moves
    // the cursor one column on, to the next row's start after the last
    // column. Writing stops at the buffer's last cell (nothing scrolls).
    void Write(const uint8_t* text, size_t length);
    void Write(const std::string& text);

    // Sets `count` cells from (x, y) on, row after row, clipped to the buffer.
    void FillCharacter(int x, int y, size_t count, uint8_t character);
    void FillAttribute(int x, int y, size_t count, uint8_t attribute);

    // Moves the rectangle's contents up by `lines` (clipped to it), fills
    // the uncovered rows with blanks in fillAttribute. The rectangle is
    // clipped to the buffer; lines of the height or more clear it all.
    void ScrollUp(const ConsoleRect& rect, int lines, uint8_t fillAttribute);

    // Copies the rectangle's cells out (row by row, width x height of them);
    // cells outside the buffer read as blanks in attribute 0.
    std::vector<ConsoleCell> ReadRect(const ConsoleRect& rect) const;
    // Writes cells in, row by row; cells outside the buffer are dropped.
    void WriteRect(const ConsoleRect& rect, const std::vector<ConsoleCell>& cells);

    // Counts every change, so a back end can tell whether to redraw.
    uint64_t Generation() const { return m_generation; }

private:
    ConsoleCell* At(int x, int y);

    uint16_t m_columns;
    uint16_t m_rows;
    std::vector<ConsoleCell> m_cells;
    uint16_t m_cursorX = 0;
    uint16_t m_cursorY = 0;
    uint8_t m_attribute = 0x07;
    uint64_t m_generation = 0;
};

// What shows the screen and delivers input.
class IConsoleBackend
{
public:
    virtual ~IConsoleBackend() = default;

    // A person can see the screen and answer (false when headless).
    virtual bool IsInteractive() const = 0;
    // Takes over the output device (the terminal's alternate screen).
    virtual void Enter() = 0;
    // Gives it back as it was found; safe to call more than once.
    virtual void Leave() = 0;
    // Shows the screen (a back end may skip unchanged ones).
    virtual void Present(const CConsoleScreen& screen) = 0;
    // The next input event, waiting at most timeoutMs (0: do not wait,
    // negative: wait until one comes). False when none came.
    virtual bool ReadEvent(ConsoleInputEvent& event, int timeoutMs) = 0;
    // Drops the input that is waiting.
    virtual void FlushInput() = 0;
    virtual void SetTitle(const std::string& title) = 0;
    // The largest window the device can show (the terminal's size).
    virtual ConsoleSize LargestWindow() const = 0;
};

// The back end for tests: scripted input, the presented screen readable.
class CMemoryConsoleBackend : public IConsoleBackend
{
public:
    explicit CMemoryConsoleBackend(ConsoleSize largestWindow = ConsoleSize{kScreenColumns, kScreenRows},
                                   bool interactive = true);

    bool IsInteractive() const override { return m_interactive; }
    void Enter() override { ++m_enterCount; }
    void Leave() override { ++m_leaveCount; }
    void Present(const CConsoleScreen& screen) override;
    bool ReadEvent(ConsoleInputEvent& event, int timeoutMs) override;
    void FlushInput() override { m_events.clear(); }
    void SetTitle(const std::string& title) override { m_title = title; }
    ConsoleSize LargestWindow() const override { return m_largest; }

    // Input the engine will read, in order.
    void PushEvent(const ConsoleInputEvent& event) { m_events.push_back(event); }
    void PushKey(uint16_t virtualKey, uint8_t character, uint32_t controlState = 0);
    // Characters as key presses: letters and digits with their virtual keys,
    // blank, Enter ('\r' or '\n'), Esc, Backspace and Tab with theirs, others with
    // none (virtual key 0) and only the character.
    void PushText(const std::string& text);
    size_t PendingEvents() const { return m_events.size(); }

    // Called when the engine asks for an event and none is scripted (the
    // test's chance to look at the screen, move a fake clock or push more).
    void SetIdleHook(void (*hook)(CMemoryConsoleBackend&)) { m_idleHook = hook; }

    const std::string& Title() const { return m_title; }
    int EnterCount() const { return m_enterCount; }
    int LeaveCount() const { return m_leaveCount; }
    int PresentCount() const { return m_presentCount; }
    // The last screen presented.
    const CConsoleScreen& Presented() const { return m_presented; }

private:
    ConsoleSize m_largest;
    bool m_interactive;
    std::deque<ConsoleInputEvent> m_events;
    void (*m_idleHook)(CMemoryConsoleBackend&) = nullptr;
    std::string m_title;
    int m_enterCount = 0;
    int m_leaveCount = 0;
    int m_presentCount = 0;
    CConsoleScreen m_presented;
};

// The headless back end: nothing shown, no input ever.
std::unique_ptr<IConsoleBackend> CreateHeadlessBackend();

// The terminal back end when standard input and output are a terminal that
// ncurses can drive; null otherwise.
std::unique_ptr<IConsoleBackend> CreateTerminalBackend();

// The engine's console: its screen buffer (the engine's own buffer) and the
// back end. Until Start the console is closed: drawing on it has no effect
// and reading gives nothing (IsOpen is false).
class CConsole
{
public:
    static CConsole& Instance();

    // Opens the console on `backend` (Enter is called); a console already
    // open is closed first.
    void Start(std::unique_ptr<IConsoleBackend> backend);
    // Gives the device back (Leave) and closes the console.
    void Stop();
    bool IsOpen() const { return m_backend != nullptr; }

    CConsoleScreen& Screen() { return m_screen; }
    IConsoleBackend* Backend() { return m_backend.get(); }
    bool IsInteractive() const { return m_backend != nullptr && m_backend->IsInteractive(); }

    // Shows the screen when it changed since the last time.
    void Present();
    // Presents, then reads one event (see IConsoleBackend::ReadEvent).
    bool ReadEvent(ConsoleInputEvent& event, int timeoutMs);

private:
    CConsole() = default;
    CConsoleScreen m_screen;
    std::unique_ptr<IConsoleBackend> m_backend;
    uint64_t m_presentedGeneration = ~uint64_t(0);
};

// Gives the terminal back at once: leaves the alternate screen and restores
// the terminal modes saved when the terminal back end entered. Safe from a
// signal handler or any thread (it only writes saved bytes and calls
// tcsetattr); used by every abrupt exit. Does nothing when no terminal was
// taken over.
void RestoreTerminalNow();

}  // namespace platform
