#include "engine/shell/console_input.h"

#include "engine/shell/console_window.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/text_view.h"
#include "engine/shell/timing.h"
#include "platform/clock.h"
#include "platform/key_fifo.h"

#include <cstddef>
#include <vector>

CConsoleInput g_consoleInput;

namespace
{

std::atomic<void (*)()> g_linkAbortHook{nullptr};

// Codes of F1 .. F12: plain, left Ctrl, left Alt, Shift (0: the plain code).
struct FunctionKeyCodes
{
    uint16_t plain;
    uint16_t ctrl;
    uint16_t alt;
    uint16_t shift;
};

constexpr FunctionKeyCodes kFunctionKeys[12] = {
    {0x3B00, 0x5E00, 0x6800, 0},      {0x3C00, 0x5F00, 0x6900, 0},
    {0x3D00, 0x6000, 0x6A00, 0},      {0x3E00, 0x6100, 0x6B00, 0},
    {0x3F00, 0x6200, 0x6C00, 0},      {0x4000, 0x6300, 0x6D00, 0},
    {0x4100, 0x6400, 0x6E00, 0x5A00}, {0x4200, 0x6500, 0x6F00, 0x5B00},
    {0x4300, 0x6600, 0x7000, 0},      {0x4400, 0x6700, 0x7100, 0},
    {0x4500, 0x7700, 0x7200, 0},      {0x4600, 0x7800, 0x7300, 0},
};

// Cursor block keys: virtual key, plain code, left-Ctrl code (0: plain).
struct CursorKeyCodes
{
    uint16_t virtualKey;
    uint16_t plain;
    uint16_t ctrl;
};

constexpr CursorKeyCodes kCursorKeys[] = {
    {platform::kVkPrior, 0x49E0, 0},      {platform::kVkNext, 0x51E0, 0},
    {platform::kVkEnd, 0x4FE0, 0x75E0},   {platform::kVkHome, 0x47E0, 0x77E0},
    {platform::kVkLeft, 0x4BE0, 0x73E0},  {platform::kVkUp, 0x48E0, 0x8DE0},
    {platform::kVkRight, 0x4DE0, 0x74E0}, {platform::kVkDown, 0x50E0, 0x91E0},
    {platform::kVkInsert, 0x52E0, 0},     {platform::kVkDelete, 0x53E0, 0},
};

// The console can deliver input (a headless or closed console never does).
bool ConsoleHasInput()
{
    return platform::CConsole::Instance().IsInteractive();
}

}  // namespace

CConsoleInput::CConsoleInput() = default;

CConsoleInput::~CConsoleInput() = default;

void CConsoleInput::Reset()
{
    m_keyPending.store(0, std::memory_order_release);
    m_key.store(0, std::memory_order_release);
    m_abortPosted.store(false, std::memory_order_release);
    m_controlNotice.store(false, std::memory_order_release);
    m_terminalLost.store(false, std::memory_order_release);
    m_mouseColumn = 0;
    m_mouseRow = 0;
    m_mouseRowCopy = 0;
    m_altF9Flag = 0;
    m_altF3Count = 0;
    m_bannerFlag = 0;
    m_leftByPollAbort = false;
    m_queuedByte = -1;
}

void CConsoleInput::PostAbortKey()
{
    m_key.store(kKeyAbort, std::memory_order_relaxed);
    m_keyPending.store(1, std::memory_order_release);
    m_abortPosted.store(true, std::memory_order_release);
}

void CConsoleInput::TakePostedAbort()
{
    if (m_abortPosted.exchange(false, std::memory_order_acq_rel)) {
        m_key.store(kKeyAbort, std::memory_order_relaxed);
        m_keyPending.store(1, std::memory_order_release);
    }
}

void CConsoleInput::StorePending(uint16_t code)
{
    m_leftByPollAbort = false;
    m_key.store(code, std::memory_order_relaxed);
    m_keyPending.store(1, std::memory_order_release);
    // An abort posted while the code was stored wins over it.
    TakePostedAbort();
}

bool CConsoleInput::TranslateKey(const platform::ConsoleInputEvent& event, uint16_t* code) const
{
    if (event.virtualKey == kVirtualKeyEngineAbort) {
        *code = kKeyAbort;  // pressed or released
        return true;
    }
    if (!event.keyDown)
        return false;
    if (event.virtualKey == m_vkShift || event.virtualKey == m_vkCtrl || event.virtualKey == m_vkAlt)
        return false;

    // Terminals and the console report the left keys; the right ones are not
    // taken as modifiers.
    const bool alt = (event.controlState & platform::kLeftAltPressed) != 0;
    const bool ctrl = (event.controlState & platform::kLeftCtrlPressed) != 0;
    const bool shift = (event.controlState & platform::kShiftPressed) != 0;

    if (event.virtualKey >= platform::kVkF1 && event.virtualKey <= platform::kVkF12) {
        const FunctionKeyCodes& row = kFunctionKeys[event.virtualKey - platform::kVkF1];
        if (shift && row.shift != 0)
            *code = row.shift;
        else if (alt)
            *code = row.alt;
        else if (ctrl)
            *code = row.ctrl;
        else
            *code = row.plain;
        return true;
    }
    for (const CursorKeyCodes& row : kCursorKeys) {
        if (row.virtualKey != event.virtualKey)
            continue;
        // Alt has no codes of its own here and wins over Ctrl: the plain code.
        *code = (ctrl && !alt && row.ctrl != 0) ? row.ctrl : row.plain;
        return true;
    }
    if (event.character != 0) {
        *code = event.character;
        return true;
    }
    return false;
}

bool CConsoleInput::TranslateMouse(const platform::ConsoleInputEvent& event, uint16_t* code)
{
    if ((event.mouseFlags & (platform::kMouseMoved | platform::kMouseWheeled)) != 0)
        return false;
    const bool doubleClick = (event.mouseFlags & platform::kMouseDoubleClick) != 0;
    uint16_t click;
    if (doubleClick)
        click = kKeyMouseDouble;
    else if ((event.buttons & platform::kMouseLeftButton) != 0)
        click = kKeyMouseLeft;
    else if ((event.buttons & platform::kMouseRightButton) != 0)
        click = kKeyMouseRight;
    else
        return false;  // a release or another button

    const int column = event.x;
    const int row = event.y;
    m_mouseColumn = uint8_t(column);
    m_mouseRow = uint8_t(row);
    m_mouseRowCopy = uint8_t(row);

    platform::CConsoleScreen& screen = platform::CConsole::Instance().Screen();
    const platform::ConsoleCell clicked = screen.Cell(column, row);
    if (clicked.character == 0x1F || clicked.character == 0x1E) {
        // The arrows of a list scroll it.
        *code = clicked.character == 0x1F ? kKeyPgDn : kKeyPgUp;
        m_mouseRowCopy = 0;
        return true;
    }
    if (click != kKeyMouseLeft && column < screen.Columns() && row < screen.Rows()) {
        // A button: its hot-key letter and the 0x8F cells that follow it. The
        // scan to the left stops at the row's first column.
        int x = column;
        while (x > 0 && screen.Cell(x, row).attribute == kButtonAttribute)
            --x;
        const platform::ConsoleCell letter = screen.Cell(x, row);
        if (letter.attribute != kButtonAttribute && x + 1 < screen.Columns() &&
            screen.Cell(x + 1, row).attribute != letter.attribute) {
            *code = letter.character;
            return true;
        }
    }
    *code = click;
    return true;
}

bool CConsoleInput::TranslateEvent(const platform::ConsoleInputEvent& event, uint16_t* code)
{
    switch (event.type) {
    case platform::ConsoleInputEvent::Type::Key:
        return TranslateKey(event, code);
    case platform::ConsoleInputEvent::Type::Mouse:
        return TranslateMouse(event, code);
    case platform::ConsoleInputEvent::Type::Focus:
    case platform::ConsoleInputEvent::Type::WindowSize:
        break;
    }
    return false;
}

int CConsoleInput::Poll()
{
    ShowControlNotice();
    TakePostedAbort();
    if (m_keyPending.load(std::memory_order_acquire) != 0)
        return 1;

    uint16_t code = 0;
    if (ReadFifo(&code)) {
        StorePending(code);
        return 1;
    }
    platform::CConsole& console = platform::CConsole::Instance();
    platform::ConsoleInputEvent event;
    while (console.ReadEvent(event, 0)) {
        if (event.type == platform::ConsoleInputEvent::Type::Focus) {
            // A focus change drops a pending key, never a posted abort.
            m_keyPending.store(0, std::memory_order_release);
            if (m_key.load(std::memory_order_acquire) == kKeyAbort)
                m_keyPending.store(1, std::memory_order_release);
            TakePostedAbort();
            if (m_keyPending.load(std::memory_order_acquire) != 0)
                return 1;
            continue;
        }
        if (TranslateEvent(event, &code)) {
            StorePending(code);
            return 1;
        }
    }
    TakePostedAbort();
    return m_keyPending.load(std::memory_order_acquire) != 0 ? 1 : 0;
}

void CConsoleInput::CheckExitKeys(uint16_t code)
{
    if (code == kKeyAltF10) {
        // The run's own objects go first (the key FIFO is a file that would
        // otherwise stay behind); the rest of the exit path does not run.
        if (g_exitHooks.releaseSessionObjects != nullptr)
            g_exitHooks.releaseSessionObjects();
        platform::RestoreTerminalNow();
        ExitAtOnce(255);
    }
    if (code == kKeyAltF9)
        m_altF9Flag = 1;
}

uint16_t CConsoleInput::GetKey()
{
    TakePostedAbort();
    if (m_keyPending.load(std::memory_order_acquire) != 0) {
        m_keyPending.store(0, std::memory_order_release);
        const uint16_t code = m_key.load(std::memory_order_acquire);
        CheckExitKeys(code);
        return code;
    }
    if (m_queuedByte >= 0) {
        // The scan code that follows a prefix byte.
        const uint16_t byte = uint16_t(m_queuedByte);
        m_queuedByte = -1;
        return byte;
    }

    // The character input: a key press as a run time's getch hands it out.
    platform::CConsole& console = platform::CConsole::Instance();
    uint16_t code = 0;
    for (;;) {
        if (!ConsoleHasInput())
            return kKeyEsc;
        platform::ConsoleInputEvent event;
        if (console.ReadEvent(event, 1)) {
            if (event.type == platform::ConsoleInputEvent::Type::Key && TranslateKey(event, &code))
                break;
            continue;
        }
        if (ReadFifo(&code)) {
            // A posted key is handed out whole, as a pending one is.
            m_key.store(code, std::memory_order_release);
            TakePostedAbort();
            return m_key.load(std::memory_order_acquire);
        }
        TakePostedAbort();
        if (m_keyPending.load(std::memory_order_acquire) != 0) {
            m_keyPending.store(0, std::memory_order_release);
            return m_key.load(std::memory_order_acquire);
        }
        ShowControlNotice();
        platform::SleepMs(1);
    }
    m_key.store(code, std::memory_order_release);
    TakePostedAbort();
    if (m_keyPending.load(std::memory_order_acquire) != 0) {
        m_keyPending.store(0, std::memory_order_release);
        return m_key.load(std::memory_order_acquire);
    }
    CheckExitKeys(code);
    SleepMs(50);
    const uint8_t low = uint8_t(code & 0xFF);
    if (low == 0x00 || low == 0xE0) {
        m_queuedByte = code >> 8;
        return low;
    }
    return low;
}

uint16_t CConsoleInput::WaitKey()
{
    while (Poll() == 0) {
        if (!ConsoleHasInput())
            return kKeyEsc;
        platform::SleepMs(1);
    }
    return GetKey();
}

uint16_t CConsoleInput::WaitKeyTimeout(uint16_t ms)
{
    CStopwatch watch;
    for (;;) {
        if (Poll() != 0)
            return GetKey();
        if (watch.ElapsedMs() >= int32_t(ms))
            return 0;
        platform::SleepMs(1);
    }
}

uint16_t CConsoleInput::HandleHotKey(uint8_t context)
{
    m_bannerFlag = 0;
    const uint16_t key = WaitKey();
    switch (key) {
    case kKeyAltF2: {
        // Pause until the next key.
        PrintColor(g_infoView, 0x0E, "%s", GetMessageTextByNumber(kMsgScreenStopped));
        PollWithBanner(context);
        break;
    }
    case kKeyAltF3:
        ++m_altF3Count;
        DumpScreen();
        break;
    case kKeyAbort: {
        PrintColor(g_infoView, 0x0E, "(%u,%x) ", unsigned(context), unsigned(key));
        PrintColor(g_infoView, 0x0E, " Benutzerabbruch!");
        void (*hook)() = g_linkAbortHook.load(std::memory_order_acquire);
        if (hook != nullptr)
            hook();
        break;
    }
    case kKeyAltF6:
    case kKeyEsc:
    case kKeyEscScan:
    case kKeySpace:
    case kKeySpaceScan:
        break;
    default:
        m_bannerFlag = 1;
        break;
    }
    return key;
}

void CConsoleInput::DumpScreen()
{
    // The whole screen under the next window number; the page announces itself.
    SaveScreenAsHtml(kRegionHtmlDump | kRegionAnnounceDump);
}

void CConsoleInput::ShowBanner()
{
    CScreenCell blank;
    blank.Set(0, 0, 0x3F, ' ');
    CFrameBox box(g_consoleHandle, 10, 1, 60, 5, blank, blank);
    box.PrintTitle(std::string());
    CMsgString text;
    text.Format(GetMessageTextByNumber(kMsgHotKeyBanner), "ZANTORIUM");
    box.PrintInBox(3, 2, box.TextAttribute(), text.Str());
    platform::CConsole::Instance().Present();
    SleepMs(2000);
    box.Close();
    platform::CConsole::Instance().Present();
}

void CConsoleInput::ShowControlNotice()
{
    if (m_terminalLost.exchange(false, std::memory_order_acq_rel)) {
        // Nobody sees the terminal any more: the screen model stays, drawing
        // and waiting stop, and boxes answer as in an unattended run.
        platform::CConsole& console = platform::CConsole::Instance();
        if (console.IsInteractive())
            console.Start(platform::CreateHeadlessBackend());
    }
    if (!m_controlNotice.exchange(false, std::memory_order_acq_rel))
        return;
    PrintInfo(g_mainView, "%s", GetMessageTextByNumber(kMsgUseAltF4));
    platform::CConsole::Instance().Present();
}

int CConsoleInput::OpenKeyFifo(const std::string& workFolder)
{
    CloseKeyFifo();
    auto fifo = std::make_unique<platform::CKeyFifo>();
    const int result = fifo->Create(workFolder);
    if (result != 0)
        return result;
    m_keyFifo = std::move(fifo);
    return 0;
}

void CConsoleInput::CloseKeyFifo()
{
    if (m_keyFifo) {
        m_keyFifo->Remove();
        m_keyFifo.reset();
    }
}

bool CConsoleInput::ReadFifo(uint16_t* code)
{
    if (!m_keyFifo || !m_keyFifo->IsOpen())
        return false;
    std::vector<platform::KeyFifoRecord> records;
    if (m_keyFifo->Read(records) == 0)
        return false;
    // Only the cancel key is taken from outside; every other record is dropped.
    for (const platform::KeyFifoRecord& record : records) {
        if (record.virtualKey == kVirtualKeyEngineAbort &&
            (record.message == platform::kKeyMessageDown || record.message == platform::kKeyMessageUp)) {
            *code = kKeyAbort;
            return true;
        }
    }
    return false;
}

bool CConsoleInput::PollAbort()
{
    // A key left by the last call that nobody took has had its turn. Handed
    // out again it would be acted on at every poll of a long loop (a screen
    // dump each time for Alt+F3), and no newer key, the abort included,
    // would ever be read. A posted abort that comes meanwhile is kept by its
    // own flag.
    if (m_leftByPollAbort && m_keyPending.load(std::memory_order_acquire) != 0 &&
        m_key.load(std::memory_order_acquire) != kKeyAbort)
        m_keyPending.store(0, std::memory_order_release);
    m_leftByPollAbort = false;
    if (Poll() == 0)
        return false;
    HandleHotKey(2);
    // The caller sees the key as well.
    m_keyPending.store(1, std::memory_order_release);
    m_leftByPollAbort = true;
    return IsAbortKey();
}

uint16_t CConsoleInput::PollWithBanner(uint8_t context)
{
    const uint16_t key = HandleHotKey(context);
    if (m_bannerFlag != 0)
        ShowBanner();
    return key;
}

bool CheckUserAbort()
{
    return g_consoleInput.PollAbort();
}

void SetLinkAbortHook(void (*hook)())
{
    g_linkAbortHook.store(hook, std::memory_order_release);
}

int ConsoleControlHandler(int eventCode)
{
    if (eventCode == 2)  // close (SIGHUP): the terminal is gone
        g_consoleInput.NoteTerminalLost();
    switch (eventCode) {
    case 0:  // Ctrl+C
    case 1:  // Ctrl+Break
    case 2:  // close (SIGHUP)
    case 5:  // log-off
    case 6:  // shutdown (SIGTERM): nothing else would end the engine here
        g_consoleInput.RequestControlNotice();
        platform::SleepMs(3000);
        g_consoleInput.PostAbortKey();
        return 1;
    default:
        return eventCode;
    }
}
