// A small program on the terminal back end, for the end-to-end test in tmux:
// it draws a double frame with the code page 850 box characters and a line
// with umlauts, then writes one line for every key and mouse event it gets
// (virtual key, character, control state) until Esc. Ctrl+C (SIGINT) is
// listed as a control event; SIGTERM and SIGHUP give the terminal back at
// once and end the program from the signal thread, as an abrupt end does.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/console.h"
#include "platform/console_control.h"

namespace
{

std::atomic<int> g_controlEvents{0};

void OnControlEvent(int eventCode)
{
    if (eventCode == platform::kCtrlCEvent) {
        g_controlEvents.fetch_add(1);
        return;
    }
    platform::RestoreTerminalNow();
    _exit(128 + eventCode);
}

void DrawFrame(platform::CConsoleScreen& screen, int left, int top, int right, int bottom)
{
    screen.SetAttribute(0x1F);
    for (int y = top; y <= bottom; ++y) {
        for (int x = left; x <= right; ++x) {
            uint8_t c = ' ';
            if (y == top || y == bottom)
                c = 0xCD;
            else if (x == left || x == right)
                c = 0xBA;
            if (y == top && x == left)
                c = 0xC9;
            if (y == top && x == right)
                c = 0xBB;
            if (y == bottom && x == left)
                c = 0xC8;
            if (y == bottom && x == right)
                c = 0xBC;
            screen.SetCursor(x, y);
            screen.Write(&c, 1);
        }
    }
}

constexpr int kFirstLogRow = 8;

// Writes one line of the event log, scrolling the log when it is full.
void LogLine(platform::CConsoleScreen& screen, int& row, const std::string& text)
{
    const int lastRow = screen.Rows() - 1;
    if (row > lastRow) {
        screen.ScrollUp(platform::ConsoleRect{0, int16_t(kFirstLogRow), int16_t(screen.Columns() - 1),
                                              int16_t(lastRow)},
                        1, 0x07);
        row = lastRow;
    }
    screen.SetAttribute(0x07);
    screen.SetCursor(0, row);
    std::string line = text;
    line.resize(screen.Columns(), ' ');
    screen.Write(line);
    ++row;
}

}  // namespace

int main()
{
    if (platform::StartControlEventThread(OnControlEvent) != 0) {
        std::fprintf(stderr, "console_demo: no signal thread\n");
        return 2;
    }
    std::unique_ptr<platform::IConsoleBackend> backend = platform::CreateTerminalBackend();
    if (!backend) {
        std::fprintf(stderr, "console_demo: no terminal\n");
        return 2;
    }
    platform::CConsole& console = platform::CConsole::Instance();
    console.Start(std::move(backend));
    console.Backend()->SetTitle("Console demo");
    platform::CConsoleScreen& screen = console.Screen();

    DrawFrame(screen, 0, 0, 79, 5);
    screen.SetAttribute(0x1E);
    screen.SetCursor(2, 2);
    screen.Write("Umlaut: Gr\x81\xE1" "e M\x84rz \x99l \x8E\x9A\x94");
    screen.SetCursor(2, 3);
    screen.Write("Arrows: \x1E \x1F  keys are listed below, Esc ends");
    int row = kFirstLogRow;
    LogLine(screen, row, "ready");

    int controlEventsShown = 0;
    for (;;) {
        const int controlEvents = g_controlEvents.load();
        for (; controlEventsShown < controlEvents; ++controlEventsShown)
            LogLine(screen, row, "control event 0");
        platform::ConsoleInputEvent event;
        if (!console.ReadEvent(event, 100))
            continue;
        char line[96];
        if (event.type == platform::ConsoleInputEvent::Type::Key) {
            if (!event.keyDown)
                continue;
            std::snprintf(line, sizeof line, "key vk=%04X ch=%02X ctl=%04X", unsigned(event.virtualKey),
                          unsigned(event.character), unsigned(event.controlState));
            LogLine(screen, row, line);
            if (event.virtualKey == platform::kVkEscape && event.controlState == 0)
                break;
        } else if (event.type == platform::ConsoleInputEvent::Type::Mouse) {
            std::snprintf(line, sizeof line, "mouse x=%u y=%u buttons=%08X flags=%X ctl=%04X", unsigned(event.x),
                          unsigned(event.y), unsigned(event.buttons), unsigned(event.mouseFlags),
                          unsigned(event.controlState));
            LogLine(screen, row, line);
        } else if (event.type == platform::ConsoleInputEvent::Type::WindowSize) {
            std::snprintf(line, sizeof line, "size %ux%u", unsigned(event.x), unsigned(event.y));
            LogLine(screen, row, line);
        }
    }
    console.Stop();
    std::printf("console demo ended\n");
    return 0;
}
