// The engine's keyboard and mouse: console input events become 16-bit key
// codes in the manner of the BIOS keyboard interface (special keys: the scan
// code in the high byte, 0x00 in the low byte for function keys and 0xE0 for
// cursor keys; ordinary keys: the character), and a few hot keys work wherever
// the engine polls: Alt+F2 pauses, Alt+F3 dumps the screen, Alt+F4 aborts.
//
// Input comes from the platform console's events and from the key FIFO
// "@KEYS.<pid>" in the work folder, through which the front-end posts its
// cancel key (virtual key 0x2073, reported as the abort key 0x6B00).
//
// Threads: everything runs on the main thread, except PostAbortKey and
// ConsoleControlHandler, which the signal thread calls; they touch atomics only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/console.h"

// Key codes the engine tests for.
constexpr uint16_t kKeyAbort = 0x6B00;     // Alt+F4, the user-abort key
constexpr uint16_t kKeyAltF2 = 0x6900;     // pause
constexpr uint16_t kKeyAltF3 = 0x6A00;     // screen dump
constexpr uint16_t kKeyAltF6 = 0x6D00;
constexpr uint16_t kKeyAltF9 = 0x7000;
constexpr uint16_t kKeyAltF10 = 0x7100;    // ends the process at once (255)
constexpr uint16_t kKeyPgUp = 0x49E0;
constexpr uint16_t kKeyPgDn = 0x51E0;
constexpr uint16_t kKeyEsc = 0x001B;
constexpr uint16_t kKeyEscScan = 0x011B;
constexpr uint16_t kKeySpace = 0x0020;
constexpr uint16_t kKeySpaceScan = 0x3920;

// Codes of mouse clicks.
constexpr uint16_t kKeyMouseLeft = 1;
constexpr uint16_t kKeyMouseRight = 2;
constexpr uint16_t kKeyMouseDouble = 8;

// The attribute of the cells that follow a button's hot-key letter.
constexpr uint8_t kButtonAttribute = 0x8F;

// The virtual key the front-end posts to cancel a running engine.
constexpr uint16_t kVirtualKeyEngineAbort = 0x2073;

namespace platform { class CKeyFifo; }

class CConsoleInput
{
public:
    CConsoleInput();
    ~CConsoleInput();
    CConsoleInput(const CConsoleInput&) = delete;
    CConsoleInput& operator=(const CConsoleInput&) = delete;

    // Non-blocking. 1 at once when a key is pending; otherwise reads the
    // waiting key FIFO records and console events one at a time until one
    // yields a code, stores it, sets the pending flag and returns 1; 0 when
    // nothing came. Also shows the console control notice when one is due.
    int Poll();

    // The pending key (the flag is cleared). Without one: waits for a key from
    // the console's character input as a C run time's getch gives it (a
    // special key gives its prefix byte 0x00 or 0xE0 first, its scan code on
    // the next call), pauses 50 ms. A pending key posted while it waits ends
    // the wait and is returned. Alt+F10 gives the terminal back and ends the
    // process with 255; Alt+F9 sets the Alt+F9 flag. A console without input
    // (headless or closed) gives Esc (0x1B) at once.
    uint16_t GetKey();

    // Polls every 1 ms until a key is pending, then GetKey. A console without
    // input gives Esc at once unless a key is pending.
    uint16_t WaitKey();

    // Polls every 1 ms until ms milliseconds have passed: GetKey when a key
    // came, else 0.
    uint16_t WaitKeyTimeout(uint16_t ms);

    // The last key code.
    uint16_t GetKeyCode() const { return m_key.load(std::memory_order_acquire); }
    // The last key code is the abort key (0x6B00).
    bool IsAbortKey() const { return GetKeyCode() == kKeyAbort; }

    // Takes the next key with WaitKey and acts on the hot keys (Alt+F2 pause,
    // Alt+F3 screen dump, Alt+F4 abort notice and link abort; Alt+F6, Esc and
    // Space pass; any other key sets the banner flag). Returns the key taken.
    uint16_t HandleHotKey(uint8_t context);

    // HandleHotKey, then the hot-key banner for 2,000 ms when it is due.
    uint16_t PollWithBanner(uint8_t context);

    // When Poll finds a key: HandleHotKey with context 2, leaves the key
    // pending for the caller and returns whether it is the abort key. A key
    // it left pending that nobody took by its next call is dropped then
    // (the abort key excepted), so that it is acted on once and newer keys
    // are read.
    bool PollAbort();

    // Turns one console event into a key code: true and *code when it yields
    // one. Mouse clicks read the screen's cells and store the mouse position.
    // Does not touch the pending flag.
    bool TranslateEvent(const platform::ConsoleInputEvent& event, uint16_t* code);

    // Stores the abort key 0x6B00 and then raises the pending flag (release),
    // so that the main thread sees the key once it sees the flag. Safe from
    // any thread; touches atomics only.
    void PostAbortKey();
    // Asks the main thread to show the console control notice at its next
    // poll. Safe from any thread.
    void RequestControlNotice() { m_controlNotice.store(true, std::memory_order_release); }
    // The terminal is gone (SIGHUP): safe from any thread. The main thread
    // goes on headless at its next poll, keeping the screen it drew.
    void NoteTerminalLost() { m_terminalLost.store(true, std::memory_order_release); }

    // Makes the key FIFO "@KEYS.<pid>" in workFolder (which ends in '/') and
    // reads it in Poll from now on. 0 on success, else the failing system
    // error code (the engine then runs without it).
    int OpenKeyFifo(const std::string& workFolder);
    // Closes and removes the key FIFO.
    void CloseKeyFifo();

    // Test and state accessors.
    bool IsKeyPending() const { return m_keyPending.load(std::memory_order_acquire) != 0; }
    uint8_t MouseColumn() const { return m_mouseColumn; }
    uint8_t MouseRow() const { return m_mouseRow; }
    // The row kept for the caller: the clicked row, 0 for the scroll arrows.
    uint8_t MouseRowCopy() const { return m_mouseRowCopy; }
    bool AltF9Taken() const { return m_altF9Flag != 0; }
    uint8_t AltF3Count() const { return m_altF3Count; }
    bool BannerDue() const { return m_bannerFlag != 0; }
    // Back to the state after construction (pending cleared, counters 0,
    // queued characters dropped); the key FIFO stays as it is.
    void Reset();

private:
    // Stores a code found by the main thread and raises the pending flag.
    void StorePending(uint16_t code);
    // Brings in an abort posted by another thread since the last look.
    void TakePostedAbort();
    // Reads the key FIFO: true and *code when a record yields a code.
    bool ReadFifo(uint16_t* code);
    // The console control notice, when the signal thread asked for it.
    void ShowControlNotice();
    // A key event to its code (the key table).
    bool TranslateKey(const platform::ConsoleInputEvent& event, uint16_t* code) const;
    bool TranslateMouse(const platform::ConsoleInputEvent& event, uint16_t* code);
    // Acts on Alt+F10 and Alt+F9 of a key that GetKey hands out.
    void CheckExitKeys(uint16_t code);
    void ShowBanner();
    void DumpScreen();

    std::atomic<uint8_t> m_keyPending{0};
    std::atomic<uint16_t> m_key{0};
    uint8_t m_mouseColumn = 0;
    uint8_t m_mouseRow = 0;
    uint8_t m_mouseRowCopy = 0;
    uint32_t m_vkShift = 16;
    uint32_t m_vkCtrl = 17;
    uint32_t m_vkAlt = 18;
    uint8_t m_altF9Flag = 0;
    uint8_t m_altF3Count = 0;
    uint8_t m_bannerFlag = 0;
    // The pending key is one PollAbort handled and left for its caller.
    bool m_leftByPollAbort = false;

    // Set by PostAbortKey after the key and the flag, so that a code the main
    // thread stores at the same moment cannot hide the abort.
    std::atomic<bool> m_abortPosted{false};
    std::atomic<bool> m_controlNotice{false};
    std::atomic<bool> m_terminalLost{false};
    // Bytes of character input still to be handed out by GetKey (the scan
    // code after a 0x00 / 0xE0 prefix).
    int m_queuedByte = -1;
    std::unique_ptr<platform::CKeyFifo> m_keyFifo;
};

extern CConsoleInput g_consoleInput;

// PollAbort on g_consoleInput: the one call long loops make between steps.
bool CheckUserAbort();

// The link installs the function that sets its abort bit (0x10 of the link
// state), called when Alt+F4 is taken, so that link waits end early. Null
// removes it.
void SetLinkAbortHook(void (*hook)());

// The console control handler (Ctrl+C, Ctrl+Break, close, log-off: event
// codes 0, 1, 2, 5): asks for the notice, waits 3,000 ms, then posts the abort
// key 0x6B00 and returns 1. Any other event returns the event code. Runs on
// the signal thread; touches atomics only.
int ConsoleControlHandler(int eventCode);
