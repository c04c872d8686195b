#include "engine/shell/console_screen.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

#include "engine/shell/console_window.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/timing.h"

ConsoleHandle g_consoleHandle = nullptr;
ConsoleHandle g_consoleHandle2 = nullptr;
int g_consoleWindowHandle = 0;
uint8_t g_consoleInitialised = 0;
std::string g_programFolder = "./";

namespace
{

// The terminal's own screen as the engine sees it: never shown, never drawn
// on by the engine's output, kept so that cells can name it.
platform::CConsoleScreen& TerminalScreen()
{
    static platform::CConsoleScreen screen;
    return screen;
}

// The window each buffer was last given.
std::map<const platform::CConsoleScreen*, platform::ConsoleSize>& WindowSizes()
{
    static std::map<const platform::CConsoleScreen*, platform::ConsoleSize> sizes;
    return sizes;
}

platform::ConsoleSize LargestWindow()
{
    platform::IConsoleBackend* backend = platform::CConsole::Instance().Backend();
    if (backend == nullptr)
        return platform::ConsoleSize{platform::kScreenColumns, platform::kScreenRows};
    return backend->LargestWindow();
}

}  // namespace

int ConsInit()
{
    std::unique_ptr<platform::IConsoleBackend> backend = platform::CreateTerminalBackend();
    if (!backend)
        backend = platform::CreateHeadlessBackend();
    return ConsInitWith(std::move(backend));
}

int ConsInitWith(std::unique_ptr<platform::IConsoleBackend> backend)
{
    if (!backend)
        backend = platform::CreateHeadlessBackend();
    platform::CConsole& console = platform::CConsole::Instance();

    // The terminal as found is the second buffer; the back end saves its
    // modes and puts it into raw input when it takes it over.
    g_consoleHandle2 = &TerminalScreen();
    SetRawConsoleInputMode();

    // The title; the edition text comes from the catalogue.
    const CMsgString title(std::string("Zantorium 32bit-") + MsgToken(kMsgConsoleTitleEdition));

    // A fresh console: the back end takes over the terminal (its alternate
    // screen) and the engine's own buffer becomes the active one.
    console.Start(std::move(backend));
    g_consoleHandle = &console.Screen();
    g_consoleHandle->SetAttribute(kConsoleStartAttribute);
    ClearScreen(g_consoleHandle);

    if (platform::IConsoleBackend* active = console.Backend()) {
        active->FlushInput();
        active->SetTitle(title.Str());
    }
    g_consoleWindowHandle = int(getpid());

    const int result = InitConsoleVideo();
    SleepMs(140);

    InitStartViews();
    g_consoleInitialised = 1;
    console.Present();
    return result;
}

void ConsClose()
{
    platform::CConsole::Instance().Stop();
    g_consoleHandle = nullptr;
    g_consoleHandle2 = nullptr;
    g_consoleWindowHandle = 0;
    g_consoleInitialised = 0;
    WindowSizes().clear();
}

void SetRawConsoleInputMode()
{
    // The terminal back end sets and restores the terminal modes itself.
}

int InitConsoleVideo()
{
    resizeConBufAndWindow(g_consoleHandle, platform::kScreenColumns, platform::kScreenRows);
    return 0;
}

void resizeConBufAndWindow(ConsoleHandle handle, uint16_t columns, uint16_t rows)
{
    if (handle == nullptr)
        return;
    // Columns and rows are compared one by one: a buffer of 100 x 40 holds as
    // many cells as one of 80 x 50 but is not that buffer.
    if (handle->Columns() != columns || handle->Rows() != rows)
        handle->Resize(columns, rows);
    const platform::ConsoleSize largest = LargestWindow();
    WindowSizes()[handle] = platform::ConsoleSize{std::min(columns, largest.columns), std::min(rows, largest.rows)};
}

platform::ConsoleSize ConsoleWindowSize(ConsoleHandle handle)
{
    const auto found = WindowSizes().find(handle);
    return found == WindowSizes().end() ? platform::ConsoleSize{} : found->second;
}

void ClearScreen(ConsoleHandle handle)
{
    if (handle == nullptr)
        return;
    const size_t cells = size_t(handle->Columns()) * handle->Rows();
    handle->FillCharacter(0, 0, cells, ' ');
    handle->FillAttribute(0, 0, cells, handle->Attribute());
    handle->SetCursor(0, 0);
}

ConsoleHandle ConsoleHandleFor(bool mainBuffer)
{
    return mainBuffer ? g_consoleHandle : g_consoleHandle2;
}

void GotoXY(int x, int y)
{
    if (g_consoleHandle != nullptr)
        g_consoleHandle->SetCursor(x, y);
}

void PutConsoleChar(uint8_t attribute, uint8_t character)
{
    if (g_consoleHandle == nullptr)
        return;
    g_consoleHandle->SetAttribute(attribute);
    g_consoleHandle->Write(&character, 1);
}

void ScrollRect(const platform::ConsoleRect& rect, int lines, uint8_t fillAttribute)
{
    if (g_consoleHandle == nullptr || lines <= 0 || rect.left > rect.right || rect.top > rect.bottom)
        return;
    g_consoleHandle->ScrollUp(rect, lines, fillAttribute);
    const int row = std::max(int(rect.bottom) - lines, int(rect.top));
    g_consoleHandle->SetCursor(rect.left, row);
}

// --- CScreenCell -----------------------------------------------------------

void CScreenCell::Set(uint8_t x, uint8_t y, uint16_t attribute, uint8_t character)
{
    m_x = x;
    m_y = y;
    m_attribute = uint16_t(kCellMainBufferBit | (attribute & 0xFF));
    m_character = character;
}

void CScreenCell::SetAttr(uint16_t attribute)
{
    m_attribute = uint16_t((m_attribute & kCellMainBufferBit) | (attribute & 0xFF));
}

void CScreenCell::SetMainBuffer(bool mainBuffer)
{
    if (mainBuffer)
        m_attribute = uint16_t(m_attribute | kCellMainBufferBit);
    else
        m_attribute = uint16_t(m_attribute & ~kCellMainBufferBit);
}

bool CScreenCell::GetCursor(int& x, int& y) const
{
    const ConsoleHandle buffer = Buffer();
    if (buffer == nullptr)
        return false;
    x = buffer->CursorX();
    y = buffer->CursorY();
    return true;
}

void CScreenCell::ReadFromScreen()
{
    const ConsoleHandle buffer = Buffer();
    if (buffer == nullptr)
        return;
    const platform::ConsoleCell cell = buffer->Cell(buffer->CursorX(), buffer->CursorY());
    m_character = cell.character;
    m_attribute = uint16_t((m_attribute & kCellMainBufferBit) | cell.attribute);
}

void CScreenCell::ReadAtCursor()
{
    int x = 0;
    int y = 0;
    if (!GetCursor(x, y))
        return;
    m_x = uint8_t(x);
    m_y = uint8_t(y);
    ReadFromScreen();
}

void CScreenCell::LoadFromScreen()
{
    const ConsoleHandle buffer = Buffer();
    if (buffer == nullptr)
        return;
    buffer->SetCursor(m_x, m_y);
    // Read at the cell's own position: outside the buffer the cursor is
    // clamped, and the cell must not take another cell's contents.
    const platform::ConsoleCell cell = buffer->Cell(m_x, m_y);
    m_character = cell.character;
    m_attribute = uint16_t((m_attribute & kCellMainBufferBit) | cell.attribute);
}

void CScreenCell::Draw() const
{
    GotoXY(m_x, m_y);
    PutConsoleChar(Attr(), m_character);
}
