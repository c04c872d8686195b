/*
 * Feeds made-up key, mouse, focus, FIFO and signal events to the global g_consoleInput and checks
 * the codes, screen text, files and exit status that follow. The fixture opens a console on a
 * memory back end with a fake clock. A test then pushes events through g_backend and reads them
 * with Poll, GetKey, CheckUserAbort or one of the waits. Translate skips the queue and checks the
 * mapping from a single event to a code. Input object, back end pointer and hooks are shared by
 * the whole process, so SetUp and TearDown put them back around each test. Hooks leave their
 * findings in variables at namespace scope, which the test body reads afterwards.
 */
#include "engine/shell/console_input.h"

#include "engine/shell/console_screen.h"
#include "engine/shell/console_window.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/text_view.h"
#include "platform/console.h"
#include "platform/console_control.h"
#include "platform/key_fifo.h"
#include "tests/shell/console_test_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using console_test::CFakeClock;
using console_test::ReadFile;
using console_test::RowText;
using console_test::ScreenHolds;
using platform::ConsoleInputEvent;

namespace
{

// Borrowed from m_env for the length of one test and null in between. It stands at namespace scope
// so that lambdas without captures, such as the sleep observer of the banner test, can reach the
// back end.
platform::CMemoryConsoleBackend* g_backend = nullptr;

// The last argument marks the event as a release; the tests that leave it out get a press.
ConsoleInputEvent KeyUp(uint16_t vk, uint8_t ch = 0, uint32_t state = 0)
{
    return ConsoleInputEvent::Key(vk, ch, state, false);
}

// Left Alt and left Ctrl are the ones the translation counts as modifiers. The right-hand keys
// have constants of their own because the tests check that they change nothing.
constexpr uint32_t kAlt = platform::kLeftAltPressed;
constexpr uint32_t kCtrl = platform::kLeftCtrlPressed;
constexpr uint32_t kShift = platform::kShiftPressed;
constexpr uint32_t kRightAlt = platform::kRightAltPressed;
constexpr uint32_t kRightCtrl = platform::kRightCtrlPressed;

class ConsoleInputTest : public ::testing::Test
{
protected:
    // The fake clock has to be asked for before Open, since the tests measure pauses of 50 ms up
    // to 3 seconds on it. The link abort hook is cleared so that no test starts with a hook set by
    // another.
    void SetUp() override
    {
        console_test::ConsoleTestOptions options;
        options.fakeClock = true;
        options.folderPrefix = "zt_input";
        m_env.Open(options);
        g_backend = m_env.Backend();
        m_folder = m_env.Folder();
        SetLinkAbortHook(nullptr);
    }

    // The FIFO is closed while the environment is still open, because it lies in the environment's
    // folder. Some tests have closed it by then and most never open it, so CloseKeyFifo has to put
    // up with both. The back end pointer goes last, once nothing needs it.
    void TearDown() override
    {
        g_consoleInput.CloseKeyFifo();
        SetLinkAbortHook(nullptr);
        m_env.Close();
        g_backend = nullptr;
    }

    std::vector<std::string> FolderFiles() const { return m_env.FolderFiles(); }

    platform::CConsoleScreen& Screen() { return platform::CConsole::Instance().Screen(); }

    // The code one event gives, or -1 when it gives none.
    int Translate(const ConsoleInputEvent& event)
    {
        // The 16-bit code is widened to int, so -1 cannot be mistaken for a code: even 0xFFFF
        // would come back as 65535.
        uint16_t code = 0;
        return g_consoleInput.TranslateEvent(event, &code) ? int(code) : -1;
    }

    // Writes `text` at (x, y) in `attribute`.
    void Put(int x, int y, uint8_t attribute, const std::string& text)
    {
        // Write takes its place and colour from the screen's current cursor and attribute, so both
        // are set first. They stay changed after the call.
        Screen().SetCursor(x, y);
        Screen().SetAttribute(attribute);
        Screen().Write(text);
    }

    console_test::CConsoleTestEnvironment m_env;
    // File names are appended to this path directly, so it has to end in a separator.
    std::string m_folder;
};

// ---------------------------------------------------------------- key table

struct FunctionKeyRow
{
    // The scan code is in the high byte and the low byte is 0. F1 is 0x3B00, which GetKey later
    // hands out as 0x00 and then 0x3B.
    uint16_t plain, ctrl, alt, shift;  // shift 0: Shift has no code of its own
};

// The function key codes as the keyboard interface defines them.
const FunctionKeyRow kExpectedFunctionKeys[12] = {
    {0x3B00, 0x5E00, 0x6800, 0}, {0x3C00, 0x5F00, 0x6900, 0}, {0x3D00, 0x6000, 0x6A00, 0},
    {0x3E00, 0x6100, 0x6B00, 0}, {0x3F00, 0x6200, 0x6C00, 0}, {0x4000, 0x6300, 0x6D00, 0},
    {0x4100, 0x6400, 0x6E00, 0x5A00}, {0x4200, 0x6500, 0x6F00, 0x5B00}, {0x4300, 0x6600, 0x7000, 0},
    {0x4400, 0x6700, 0x7100, 0}, {0x4500, 0x7700, 0x7200, 0}, {0x4600, 0x7800, 0x7300, 0},
};

// Checks the order in which modifiers are tried. F7 has a Shift code, so Shift+Ctrl+F7 gives
// 0x5A00 and not 0x6400. F1 has none, so Shift+Ctrl+F1 falls through to Ctrl's 0x5E00, and with
// Alt held as well to 0x6800.
TEST_F(ConsoleInputTest, FunctionKeysFollowTheTableWithAltOverCtrlAndShiftForF7F8)
{
    for (int i = 0; i < 12; ++i) {
        const FunctionKeyRow& row = kExpectedFunctionKeys[i];
        // The virtual key codes of F1 to F12 follow one another, so adding the index gives the key
        // of the row.
        const uint16_t vk = uint16_t(platform::kVkF1 + i);
        SCOPED_TRACE("F" + std::to_string(i + 1));
        // A row with 0 in the shift column expects the plain code: Shift+F1 stays 0x3B00, while
        // Shift+F8 becomes 0x5B00.
        const uint16_t shiftCode = row.shift != 0 ? row.shift : row.plain;
        EXPECT_EQ(Translate(ConsoleInputEvent::Key(vk, 0)), row.plain);
        EXPECT_EQ(Translate(ConsoleInputEvent::Key(vk, 0, kCtrl)), row.ctrl);
        EXPECT_EQ(Translate(ConsoleInputEvent::Key(vk, 0, kAlt)), row.alt);
        EXPECT_EQ(Translate(ConsoleInputEvent::Key(vk, 0, kCtrl | kAlt)), row.alt);
        EXPECT_EQ(Translate(ConsoleInputEvent::Key(vk, 0, kShift)), shiftCode);
        // Shift wins over both where it has a code; elsewhere Alt, then Ctrl.
        EXPECT_EQ(Translate(ConsoleInputEvent::Key(vk, 0, kShift | kCtrl)), row.shift != 0 ? row.shift : row.ctrl);
        EXPECT_EQ(Translate(ConsoleInputEvent::Key(vk, 0, kShift | kCtrl | kAlt)),
                  row.shift != 0 ? row.shift : row.alt);
        // Right Alt and right Ctrl are not modifiers.
        EXPECT_EQ(Translate(ConsoleInputEvent::Key(vk, 0, kRightAlt)), row.plain);
        EXPECT_EQ(Translate(ConsoleInputEvent::Key(vk, 0, kRightCtrl)), row.plain);
        // Releases give nothing.
        EXPECT_EQ(Translate(KeyUp(vk)), -1);
    }
}

struct KeyCase
{
    const char* name;
    ConsoleInputEvent event;
    int expected;  // -1: no code
};

// Cursor keys carry 0xE0 in the low byte and the scan code in the high byte. A modifier without a
// code of its own falls back to the plain code. Alt is chosen before that fallback, so Ctrl+Alt+Up
// gives 0x48E0 and not Ctrl's 0x8DE0. The engine abort key gives 0x6B00, the code of Alt+F4, on
// press and release alike; the FIFO tests depend on the release, as they post key-up records.
TEST_F(ConsoleInputTest, CursorKeysCharactersAndTheEngineAbortKey)
{
    using namespace platform;
    // For keys outside the tables the character is the code and the virtual key plays no part: key
    // 0xDE with character 0x84 gives 0x84. A key that has neither a table entry nor a character
    // gives none, like 0x14 here.
    const KeyCase cases[] = {
        {"PgUp", ConsoleInputEvent::Key(kVkPrior, 0), 0x49E0},
        {"Ctrl+PgUp has no code of its own", ConsoleInputEvent::Key(kVkPrior, 0, kCtrl), 0x49E0},
        {"PgDn", ConsoleInputEvent::Key(kVkNext, 0), 0x51E0},
        {"End", ConsoleInputEvent::Key(kVkEnd, 0), 0x4FE0},
        {"Ctrl+End", ConsoleInputEvent::Key(kVkEnd, 0, kCtrl), 0x75E0},
        {"Home", ConsoleInputEvent::Key(kVkHome, 0), 0x47E0},
        {"Ctrl+Home", ConsoleInputEvent::Key(kVkHome, 0, kCtrl), 0x77E0},
        {"Left", ConsoleInputEvent::Key(kVkLeft, 0), 0x4BE0},
        {"Ctrl+Left", ConsoleInputEvent::Key(kVkLeft, 0, kCtrl), 0x73E0},
        {"Up", ConsoleInputEvent::Key(kVkUp, 0), 0x48E0},
        {"Ctrl+Up", ConsoleInputEvent::Key(kVkUp, 0, kCtrl), 0x8DE0},
        {"Right", ConsoleInputEvent::Key(kVkRight, 0), 0x4DE0},
        {"Ctrl+Right", ConsoleInputEvent::Key(kVkRight, 0, kCtrl), 0x74E0},
        {"Down", ConsoleInputEvent::Key(kVkDown, 0), 0x50E0},
        {"Ctrl+Down", ConsoleInputEvent::Key(kVkDown, 0, kCtrl), 0x91E0},
        {"Right Ctrl+Down is plain", ConsoleInputEvent::Key(kVkDown, 0, kRightCtrl), 0x50E0},
        {"Ctrl+Alt+Up: Alt wins and has no code", ConsoleInputEvent::Key(kVkUp, 0, kCtrl | kAlt), 0x48E0},
        {"Insert", ConsoleInputEvent::Key(kVkInsert, 0), 0x52E0},
        {"Delete", ConsoleInputEvent::Key(kVkDelete, 0), 0x53E0},
        {"letter", ConsoleInputEvent::Key(0x41, 'a'), 0x61},
        {"Shift letter", ConsoleInputEvent::Key(0x41, 'A', kShift), 0x41},
        {"umlaut", ConsoleInputEvent::Key(0xDE, 0x84), 0x84},
        {"Esc", ConsoleInputEvent::Key(kVkEscape, 0x1B), 0x1B},
        {"Enter", ConsoleInputEvent::Key(kVkReturn, '\r'), 0x0D},
        {"Shift alone", ConsoleInputEvent::Key(kVkShift, 0, kShift), -1},
        {"Ctrl alone", ConsoleInputEvent::Key(kVkControl, 0, kCtrl), -1},
        {"a key without character", ConsoleInputEvent::Key(0x14, 0), -1},
        {"letter released", KeyUp(0x41, 'a'), -1},
        {"engine abort pressed", ConsoleInputEvent::Key(kVkEngineAbort, 0), 0x6B00},
        {"engine abort released", KeyUp(kVkEngineAbort), 0x6B00},
        {"right Alt+F4 is plain F4", ConsoleInputEvent::Key(uint16_t(kVkF1 + 3), 0, kRightAlt), 0x3E00},
        {"focus", ConsoleInputEvent::Focus(true), -1},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Translate(c.event), c.expected);
    }
}

// ------------------------------------------------------------------- mouse

struct MouseCase
{
    const char* name;
    ConsoleInputEvent event;
    // Clicks that hit nothing special give 1 for left, 2 for right and 8 for double. Arrows and
    // buttons give a key code instead, and -1 stands for no code.
    int expected;
    int rowCopy;  // expected mouse row copy
};

// The cell under the mouse decides what a click means. A list arrow turns any of the clicks tried
// into PgUp or PgDn. On a button, a right or double click gives the letter, found by going left
// over 0x8F cells until one in 0x8E turns up. A left click on a button remains a plain click.
TEST_F(ConsoleInputTest, MouseClicksArrowsAndButtons)
{
    using platform::kMouseDoubleClick;
    using platform::kMouseLeftButton;
    using platform::kMouseRightButton;
    // Row 5: list arrows. Row 7: a button " OK " with its letter in 0x8E and
    // the cells after it in 0x8F, inside 0x70 text. Row 9: a button whose
    // letter stands in column 0. Row 11: 0x8F cells from column 0 on, and a
    // letter-like cell at the end of row 10 that a scan past column 0 would
    // take.
    Put(3, 5, 0x1F, "\x1E");
    // Here the character 0x1F is the down arrow, and the first argument of the same value is its
    // colour. The up arrow one row higher is character 0x1E.
    Put(3, 6, 0x1F, "\x1F");
    Put(0, 7, 0x70, "Plain text  ");
    Put(12, 7, 0x8E, "O");
    // Three cells, columns 13 to 15. A right click on column 15 has to pass 14 and 13 before it
    // meets the letter in column 12.
    Put(13, 7, 0x8F, "K  ");
    Put(16, 7, 0x70, " more");
    Put(0, 9, 0x8E, "Y");
    Put(1, 9, 0x8F, "es ");
    // Counted as y * 80 + x this is cell 879 and the first cell of row 11 is 880, so a scan
    // working on a running index would step from one straight onto the other.
    Put(79, 10, 0x4E, "X");
    Put(0, 11, 0x8F, "abc");
    Put(3, 11, 0x07, "   ");

    // The row copy follows the mouse row for clicks and buttons but stays 0 on an arrow, although
    // MouseRow itself is set there. Moves, wheel turns and releases give no code even when they
    // happen over the arrow at (3, 6).
    const MouseCase cases[] = {
        {"left click on the down arrow", ConsoleInputEvent::Mouse(3, 6, kMouseLeftButton), 0x51E0, 0},
        {"right click on the up arrow", ConsoleInputEvent::Mouse(3, 5, kMouseRightButton), 0x49E0, 0},
        {"double click on the down arrow", ConsoleInputEvent::Mouse(3, 6, kMouseLeftButton, kMouseDoubleClick),
         0x51E0, 0},
        {"left click elsewhere", ConsoleInputEvent::Mouse(20, 7, kMouseLeftButton), 1, 7},
        {"right click on plain text", ConsoleInputEvent::Mouse(2, 7, kMouseRightButton), 2, 7},
        {"double click on plain text", ConsoleInputEvent::Mouse(2, 7, kMouseLeftButton, kMouseDoubleClick), 8, 7},
        {"right click on the letter", ConsoleInputEvent::Mouse(12, 7, kMouseRightButton), 'O', 7},
        {"right click on a 0x8F cell after it", ConsoleInputEvent::Mouse(15, 7, kMouseRightButton), 'O', 7},
        {"double click on a 0x8F cell", ConsoleInputEvent::Mouse(13, 7, kMouseLeftButton, kMouseDoubleClick), 'O',
         7},
        {"left click on the button is a click", ConsoleInputEvent::Mouse(13, 7, kMouseLeftButton), 1, 7},
        {"button letter in column 0", ConsoleInputEvent::Mouse(2, 9, kMouseRightButton), 'Y', 9},
        {"0x8F cells from column 0: the scan stops there",
         ConsoleInputEvent::Mouse(2, 11, kMouseRightButton), 2, 11},
        {"move", ConsoleInputEvent::Mouse(3, 6, 0, platform::kMouseMoved), -1, 0},
        {"move with a button held", ConsoleInputEvent::Mouse(3, 6, kMouseLeftButton, platform::kMouseMoved), -1,
         0},
        {"wheel", ConsoleInputEvent::Mouse(3, 6, 0, platform::kMouseWheeled), -1, 0},
        {"release", ConsoleInputEvent::Mouse(3, 6, 0), -1, 0},
    };
    for (const MouseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the stored mouse position back to 0, which the cases without a code rely on: they
        // check that a rejected event left no position behind.
        g_consoleInput.Reset();
        EXPECT_EQ(Translate(c.event), c.expected);
        if (c.expected >= 0) {
            EXPECT_EQ(g_consoleInput.MouseColumn(), c.event.x);
            EXPECT_EQ(g_consoleInput.MouseRow(), c.event.y);
            EXPECT_EQ(g_consoleInput.MouseRowCopy(), c.rowCopy);
        } else {
            EXPECT_EQ(g_consoleInput.MouseColumn(), 0);
            EXPECT_EQ(g_consoleInput.MouseRow(), 0);
        }
    }
}

// ------------------------------------------------------- Poll and GetKey

TEST_F(ConsoleInputTest, PollSkipsEventsWithoutCodeAndKeepsAPendingKey)
{
    // The first three events give no code, so a single Poll has to read past all of them before it
    // reports 'b'.
    g_backend->PushEvent(ConsoleInputEvent::Focus(true));
    g_backend->PushEvent(KeyUp(0x41, 'a'));
    g_backend->PushEvent(ConsoleInputEvent::Mouse(1, 1, 0, platform::kMouseMoved));
    g_backend->PushKey(0x42, 'b');
    g_backend->PushKey(0x43, 'c');
    EXPECT_EQ(g_consoleInput.Poll(), 1);
    // GetKeyCode only looks: the same 'b' is still there for GetKey further down.
    EXPECT_EQ(g_consoleInput.GetKeyCode(), 'b');
    // The key-up of 'b' and the 'c' wait: a pending key answers at once.
    const size_t waiting = g_backend->PendingEvents();
    EXPECT_EQ(g_consoleInput.Poll(), 1);
    EXPECT_EQ(g_backend->PendingEvents(), waiting);
    EXPECT_EQ(g_consoleInput.GetKey(), 'b');
    EXPECT_FALSE(g_consoleInput.IsKeyPending());
    EXPECT_EQ(g_consoleInput.Poll(), 1);
    EXPECT_EQ(g_consoleInput.GetKey(), 'c');
    // The release of 'c' is still queued here. Poll reads it, finds no code in it and reports 0.
    EXPECT_EQ(g_consoleInput.Poll(), 0);
}

// An abort must outlive a focus event in either order. In the first half the abort is already
// pending when the event arrives. In the second half nothing is pending, so Poll has to read over
// the focus event and still come to the abort key behind it.
TEST_F(ConsoleInputTest, FocusEventNeverDropsAPostedAbort)
{
    g_consoleInput.PostAbortKey();
    g_backend->PushEvent(ConsoleInputEvent::Focus(false));
    EXPECT_EQ(g_consoleInput.Poll(), 1);
    EXPECT_EQ(g_consoleInput.GetKey(), kKeyAbort);
    // Now with the focus event read while nothing else is pending.
    g_backend->PushEvent(ConsoleInputEvent::Focus(true));
    g_backend->PushKey(platform::kVkEngineAbort, 0);
    EXPECT_EQ(g_consoleInput.Poll(), 1);
    EXPECT_TRUE(g_consoleInput.IsAbortKey());
}

// Without a Poll before it, GetKey hands out a special key in two calls, low byte first. Down is
// 0x50E0 and comes as 0xE0, then 0x50. A caller that sees 0x00 or 0xE0 therefore has to call again
// for the scan code. A plain character takes one call, so four keys make seven values.
TEST_F(ConsoleInputTest, GetKeyHandsOutSpecialKeysAsPrefixAndScanCode)
{
    using namespace platform;
    g_backend->PushKey(kVkF1, 0);
    g_backend->PushKey(kVkDown, 0);
    g_backend->PushKey(uint16_t(kVkF1 + 11), 0, kCtrl);  // Ctrl+F12 = 7800
    g_backend->PushKey(0x51, 'q');
    const int32_t start = CFakeClock::Now();
    const uint16_t expected[] = {0x00, 0x3B, 0xE0, 0x50, 0x00, 0x78, 'q'};
    for (uint16_t byte : expected)
        EXPECT_EQ(g_consoleInput.GetKey(), byte);
    // Each key read from the character input pauses 50 ms (four keys).
    EXPECT_GE(CFakeClock::Now() - start, 4 * 50);
    // The last code can still be read after GetKey has taken the key, so GetKeyCode alone does not
    // tell whether a key is waiting; IsKeyPending does.
    EXPECT_EQ(g_consoleInput.GetKeyCode(), 'q');
}

// After a Poll the key is pending, and GetKey returns its full 16-bit code in one call instead of
// prefix and scan code. The Alt+F9 flag is set by taking the key and not by Poll, hence the check
// on both sides of GetKey.
TEST_F(ConsoleInputTest, GetKeyTakesAPendingKeyWholeAndNotesAltF9)
{
    g_backend->PushKey(uint16_t(platform::kVkF1 + 8), 0, kAlt);  // Alt+F9
    ASSERT_EQ(g_consoleInput.Poll(), 1);
    EXPECT_FALSE(g_consoleInput.AltF9Taken());
    EXPECT_EQ(g_consoleInput.GetKey(), kKeyAltF9);
    EXPECT_TRUE(g_consoleInput.AltF9Taken());
}

// GetKey acts on Alt+F10 itself and does not return. The key runs in the child process of the
// death test, so the test program survives. If GetKey did return, the death test would fail.
TEST_F(ConsoleInputTest, AltF10EndsTheProcessWith255)
{
    // In this style the child starts the test program again and runs this test from the top, SetUp
    // included, instead of going on from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            g_backend->PushKey(uint16_t(platform::kVkF1 + 9), 0, kAlt);
            g_consoleInput.GetKey();
        },
        ::testing::ExitedWithCode(255), "");
}

TEST_F(ConsoleInputTest, AltF10LeavesNoKeyFifoBehind)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test anew, with a folder of its own: the
    // environment it inherits names this one, and the child keeps it.
    ::setenv("ZT_TEST_FIFO_FOLDER", m_folder.c_str(), 0);
    // The child opens its FIFO in the parent's folder, because setenv with overwrite 0 leaves the
    // inherited value alone. Failing to open it ends with 1, which cannot pass for the expected
    // 255. The FIFO goes away only if the exit path runs the releaseSessionObjects hook.
    EXPECT_EXIT(
        {
            const char* folder = std::getenv("ZT_TEST_FIFO_FOLDER");
            if (folder == nullptr || g_consoleInput.OpenKeyFifo(folder) != 0)
                std::_Exit(1);
            g_exitHooks.releaseSessionObjects = [] { g_consoleInput.CloseKeyFifo(); };
            g_backend->PushKey(uint16_t(platform::kVkF1 + 9), 0, kAlt);
            g_consoleInput.GetKey();
        },
        ::testing::ExitedWithCode(255), "");
    ::unsetenv("ZT_TEST_FIFO_FOLDER");
    // Looked up by the parent after the child has ended. Its own SetUp put nothing in the folder,
    // so any entry must come from the child.
    EXPECT_EQ(FolderFiles(), std::vector<std::string>{}) << "the key FIFO stayed behind";
}

TEST_F(ConsoleInputTest, WithoutInputWaitsGiveEscAtOnce)
{
    // With no back end no key can ever arrive, and a wait for one would not end. WaitKey and
    // GetKey therefore answer Esc straight away.
    ConsInitWith(nullptr);  // headless
    EXPECT_EQ(g_consoleInput.WaitKey(), kKeyEsc);
    EXPECT_EQ(g_consoleInput.GetKey(), kKeyEsc);
    // A posted abort still comes through.
    g_consoleInput.PostAbortKey();
    // The posted abort is looked at before the Esc fallback, so a run without a terminal can still
    // be stopped.
    EXPECT_EQ(g_consoleInput.WaitKey(), kKeyAbort);
}

// Covers both ways out of the timed wait: 0 when the time is up, the key code when a key comes
// first.
TEST_F(ConsoleInputTest, WaitKeyTimeoutRunsOutOrTakesALateKey)
{
    int32_t start = CFakeClock::Now();
    EXPECT_EQ(g_consoleInput.WaitKeyTimeout(300), 0);
    EXPECT_GE(CFakeClock::Now() - start, 300);
    // Leaves 10 ms for the last step of the wait, which may carry the clock a little past 300.
    EXPECT_LE(CFakeClock::Now() - start, 310);

    // A key that arrives after 100 ms of the wait.
    static int32_t s_keyAt;
    // Static, so the hook can use it without a capture. The hook sets it to 0 when it pushes the
    // key, which keeps it from pushing a second one on its next call.
    s_keyAt = CFakeClock::Now() + 100;
    g_backend->SetIdleHook([](platform::CMemoryConsoleBackend& backend) {
        if (CFakeClock::Now() >= s_keyAt && s_keyAt != 0) {
            s_keyAt = 0;
            backend.PushKey(0x5A, 'z');
        }
    });
    start = CFakeClock::Now();
    EXPECT_EQ(g_consoleInput.WaitKeyTimeout(1000), 'z');
    EXPECT_GE(CFakeClock::Now() - start, 100);
    // Proves that the key ended the wait and not the timeout.
    EXPECT_LT(CFakeClock::Now() - start, 1000);
    g_backend->SetIdleHook(nullptr);
}

// -------------------------------------------------------------- hot keys

std::atomic<int> g_linkAborts{0};

// One call of CheckUserAbort reads Alt+F4, writes the notice, calls the link abort hook and
// returns true, yet leaves the key for the caller. No banner becomes due, since the key had a
// meaning.
TEST_F(ConsoleInputTest, AltF4ShowsTheNoticeAndSetsTheLinkAbort)
{
    g_linkAborts = 0;
    SetLinkAbortHook([] { ++g_linkAborts; });
    g_backend->PushKey(uint16_t(platform::kVkF1 + 3), 0, kAlt);
    EXPECT_TRUE(CheckUserAbort());
    EXPECT_EQ(g_linkAborts.load(), 1);
    // The key stays pending for the caller.
    EXPECT_TRUE(g_consoleInput.IsKeyPending());
    EXPECT_EQ(g_consoleInput.GetKey(), kKeyAbort);
    // Context 2 and the key code in hexadecimal, in attribute 0x0E.
    const platform::CConsoleScreen& screen = Screen();
    bool found = false;
    // The notice may stand on any row of the info view, so all its rows are searched. The colour
    // is checked on the first cell of the match.
    for (int y = g_infoView.m_top; y <= g_infoView.m_bottom && !found; ++y) {
        const std::string row = RowText(screen, y);
        const size_t at = row.find("(2,6b00)  Benutzerabbruch!");
        if (at != std::string::npos) {
            found = true;
            EXPECT_EQ(screen.Cell(int(at), y).attribute, 0x0E);
        }
    }
    EXPECT_TRUE(found) << "notice in the info view";
    EXPECT_FALSE(g_consoleInput.BannerDue());
}

// A key without a hot key function is no abort, but it makes the banner due and stays for GetKey.
// The last call shows that false is also the answer when there is no input.
TEST_F(ConsoleInputTest, CheckUserAbortIsFalseForOtherKeysAndLeavesThemPending)
{
    g_backend->PushKey(0x41, 'a');
    EXPECT_FALSE(CheckUserAbort());
    EXPECT_TRUE(g_consoleInput.BannerDue());
    EXPECT_EQ(g_consoleInput.GetKey(), 'a');
    EXPECT_FALSE(CheckUserAbort());  // nothing came
}

// HandleHotKey returns the code of the key it read and marks the banner as due if the key means
// nothing to it. Esc, Space and Alt+F6 pass without that mark.
TEST_F(ConsoleInputTest, PassKeysSetNoBannerAndOthersDo)
{
    using namespace platform;
    const struct
    {
        ConsoleInputEvent event;
        bool banner;
    } cases[] = {
        {ConsoleInputEvent::Key(kVkEscape, 0x1B), false},
        {ConsoleInputEvent::Key(kVkSpace, ' '), false},
        {ConsoleInputEvent::Key(uint16_t(kVkF1 + 5), 0, kAlt), false},  // Alt+F6
        {ConsoleInputEvent::Key(0x58, 'x'), true},
        {ConsoleInputEvent::Key(kVkF1, 0), true},
    };
    for (const auto& c : cases) {
        // Drops a key that is still pending. Poll would otherwise answer with that one and leave
        // the new event unread.
        g_consoleInput.Reset();
        g_backend->PushEvent(c.event);
        const uint16_t key = g_consoleInput.HandleHotKey(1);
        EXPECT_EQ(key, uint16_t(Translate(c.event)));
        EXPECT_EQ(g_consoleInput.BannerDue(), c.banner) << std::hex << key;
    }
}

// Filled by the dump announcer. Two tests use it, and each empties it before setting the
// announcer.
std::vector<std::string> g_announced;

TEST_F(ConsoleInputTest, AltF3LeavesAnHtmlPageInTheWorkFolderAndAnnouncesIt)
{
    g_announced.clear();
    SetDumpAnnouncer([](const std::string& name) { g_announced.push_back(name); });
    // Contains the three characters that HTML gives a meaning of its own, so the page is right
    // only if they were escaped.
    Put(5, 20, 0x1F, "Hello<screen>&dump");
    g_backend->PushKey(uint16_t(platform::kVkF1 + 2), 0, kAlt);
    EXPECT_FALSE(CheckUserAbort());
    EXPECT_EQ(g_consoleInput.AltF3Count(), 1);
    // An ASSERT, because the next line reads element 0.
    ASSERT_EQ(g_announced.size(), 1u);
    const std::string& name = g_announced[0];
    // The announced name includes the folder, so folder plus "@SCR" is compared over the folder's
    // length plus 4.
    EXPECT_EQ(name.compare(0, m_folder.size() + 4, m_folder + "@SCR"), 0) << name;
    const std::vector<std::string> files = FolderFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].substr(0, 4), "@SCR");
    EXPECT_EQ(files[0].substr(files[0].size() - 4), ".htm");
    const std::string page = ReadFile(m_folder + files[0]);
    EXPECT_NE(page.find("Hello&lt;screen&gt;&amp;dump"), std::string::npos);
}

// A long loop only asks whether the user stopped it: a key it leaves is
// acted on once, and the keys after it are still read.
TEST_F(ConsoleInputTest, AKeyTheLoopLeavesIsHandledOnceAndTheAbortAfterItCounts)
{
    g_announced.clear();
    SetDumpAnnouncer([](const std::string& name) { g_announced.push_back(name); });
    g_backend->PushKey(uint16_t(platform::kVkF1 + 2), 0, kAlt);  // Alt+F3
    // Alt+F3 stays pending over all three looks. Acting on it each time would leave three dumps in
    // the folder.
    for (int poll = 0; poll < 3; ++poll)
        EXPECT_FALSE(CheckUserAbort()) << poll;
    EXPECT_EQ(g_consoleInput.AltF3Count(), 1);
    EXPECT_EQ(g_announced.size(), 1u);
    EXPECT_EQ(FolderFiles().size(), 1u) << "one screen dump";

    // Nobody takes Alt+F3 or 'a' here, and still each next CheckUserAbort gets to the newer key. A
    // loop that only asks for the abort thus never blocks itself with keys it ignores.
    g_backend->PushKey(0x41, 'a');
    EXPECT_FALSE(CheckUserAbort());
    g_backend->PushKey(uint16_t(platform::kVkF1 + 3), 0, kAlt);  // Alt+F4
    EXPECT_TRUE(CheckUserAbort());
    // The abort stays for every later look until somebody takes it.
    EXPECT_TRUE(CheckUserAbort());
    EXPECT_EQ(g_consoleInput.GetKey(), kKeyAbort);
    EXPECT_FALSE(CheckUserAbort());
}

// The same rule for the key FIFO: an 'a' that was seen but not taken must not keep the abort
// record from being read.
TEST_F(ConsoleInputTest, TheFrontEndsAbortGetsThroughAfterAKeyNobodyTook)
{
    ASSERT_EQ(g_consoleInput.OpenKeyFifo(m_folder), 0);
    // The FIFO's name depends on the folder and the process id. The test posts to itself, so it
    // uses its own id.
    const std::string path = platform::KeyFifoPath(m_folder, ::getpid());
    g_backend->PushKey(0x41, 'a');
    EXPECT_FALSE(CheckUserAbort());
    ASSERT_EQ(platform::PostKeyRecord(path, platform::kKeyMessageUp, platform::kVkEngineAbort), 0);
    EXPECT_TRUE(CheckUserAbort());
    g_consoleInput.CloseKeyFifo();
}

// The banner is visible only while PollWithBanner sleeps, so the sleep observer copies the rows
// into this string during the wait.
std::string g_bannerSeen;

TEST_F(ConsoleInputTest, BannerShowsTheHotKeysForTwoSecondsAndCloses)
{
    // A full row of dots under the banner, so that the last check can tell whether closing it
    // brought the old contents back.
    Put(0, 2, 0x07, std::string(80, '.'));
    g_bannerSeen.clear();
    CFakeClock::SetSleepObserver([](uint32_t ms) {
        // The length of the sleep tells the banner's wait apart from other pauses, which the
        // observer lets pass.
        if (ms == 2000) {
            const platform::CConsoleScreen& shown = g_backend->Presented();
            for (int y = 1; y <= 5; ++y)
                g_bannerSeen += RowText(shown, y, 10, 60) + "\n";
        }
    });
    g_backend->PushKey(0x58, 'x');
    const int32_t start = CFakeClock::Now();
    EXPECT_EQ(g_consoleInput.PollWithBanner(0), 'x');
    EXPECT_GE(CFakeClock::Now() - start, 2000);
    EXPECT_NE(g_bannerSeen.find("ZANTORIUM hot keys:  Alt+F4 ends the program"), std::string::npos)
        << g_bannerSeen;
    EXPECT_NE(g_bannerSeen.find("Alt+F2 stops the screen"), std::string::npos);
    // Closed again: the row under it is back.
    EXPECT_EQ(RowText(g_backend->Presented(), 2), std::string(80, '.'));
}

// Alt+F4 serves as the key that ends the pause, and it must not be used up by that. The single
// CheckUserAbort call covers both the pause and the abort.
TEST_F(ConsoleInputTest, AltF2PausesUntilTheNextKeyAndAnAbortThenCounts)
{
    g_backend->PushKey(uint16_t(platform::kVkF1 + 1), 0, kAlt);
    g_backend->PushKey(uint16_t(platform::kVkF1 + 3), 0, kAlt);
    EXPECT_TRUE(CheckUserAbort());
    EXPECT_TRUE(ScreenHolds(Screen(), "Screen stopped: Press any Key to continue!"));
    EXPECT_TRUE(ScreenHolds(Screen(), "Benutzerabbruch!"));
    EXPECT_TRUE(g_consoleInput.IsAbortKey());
}

// ------------------------------------------------------ abort from outside

TEST_F(ConsoleInputTest, KeyFifoAbortRecordEndsTheRunAtTheNextPoll)
{
    // Opening creates the FIFO in the file system, which the checks on type and mode look at. Mode
    // 0600 lets only the owner read or write it.
    ASSERT_EQ(g_consoleInput.OpenKeyFifo(m_folder), 0);
    const std::string path = platform::KeyFifoPath(m_folder, ::getpid());
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Another key is not taken from outside.
    ASSERT_EQ(platform::PostKeyRecord(path, platform::kKeyMessageUp, 0x41), 0);
    EXPECT_FALSE(CheckUserAbort());
    EXPECT_FALSE(g_consoleInput.IsKeyPending());

    // Sent as a key-up record, which works because the engine abort key gives its code on release
    // too.
    ASSERT_EQ(platform::PostKeyRecord(path, platform::kKeyMessageUp, platform::kVkEngineAbort), 0);
    EXPECT_TRUE(CheckUserAbort());
    EXPECT_EQ(g_consoleInput.GetKey(), kKeyAbort);

    g_consoleInput.CloseKeyFifo();
    // Closing also removes the name, so stat has to fail.
    EXPECT_NE(::stat(path.c_str(), &info), 0);
}

// Atomic, because the observer sets these flags from whichever thread sleeps, and the handler runs
// on the control event thread while the test polls on its own.
std::atomic<bool> g_pendingDuringWait{false};
std::atomic<bool> g_waitSeen{false};

// The signal goes to the control event thread, which calls ConsoleControlHandler. That shows the
// notice, waits 3000 ms on the fake clock and only then posts the abort. The observer catches the
// wait by its length and records whether a key was pending too early.
TEST_F(ConsoleInputTest, SigintPostsTheAbortAfterTheNoticeAndThreeSeconds)
{
    g_pendingDuringWait = false;
    g_waitSeen = false;
    CFakeClock::SetSleepObserver([](uint32_t ms) {
        if (ms == 3000) {
            g_waitSeen = true;
            if (g_consoleInput.IsKeyPending())
                g_pendingDuringWait = true;
        }
    });
    ASSERT_EQ(platform::StartControlEventThread([](int event) { ConsoleControlHandler(event); }), 0);
    const int32_t start = CFakeClock::Now();
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);

    bool aborted = false;
    // These are real milliseconds, since the other thread needs real time to run. The limit of
    // 5000 rounds keeps a lost signal from hanging the test.
    for (int i = 0; i < 5000 && !aborted; ++i) {
        aborted = CheckUserAbort();
        if (!aborted)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stopped before the checks and before TearDown, so the handler cannot run on a console that
    // is being closed.
    platform::StopControlEventThread();
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(g_waitSeen.load());
    EXPECT_FALSE(g_pendingDuringWait.load());
    EXPECT_GE(CFakeClock::Now() - start, 3000);
    EXPECT_TRUE(ScreenHolds(Screen(), "Please terminate Zantorium by ALT+F4 key in the future!"));
    EXPECT_TRUE(ScreenHolds(Screen(), "Benutzerabbruch!"));
}

TEST_F(ConsoleInputTest, ControlHandlerTakesOnlyTheTerminatingEvents)
{
    // The terminating events return 1 and post the abort. Reset drops the abort of the round
    // before, which would otherwise answer Poll and hide an event that posted nothing.
    for (int event : {0, 1, 2, 5, 6}) {
        g_consoleInput.Reset();
        EXPECT_EQ(ConsoleControlHandler(event), 1);
        EXPECT_EQ(g_consoleInput.Poll(), 1);
        EXPECT_TRUE(g_consoleInput.IsAbortKey()) << event;
    }
    g_consoleInput.Reset();
    // Events 3 and 4 come back as their own number and post nothing, so Poll finds no key.
    EXPECT_EQ(ConsoleControlHandler(3), 3);
    EXPECT_EQ(ConsoleControlHandler(4), 4);
    EXPECT_EQ(g_consoleInput.Poll(), 0);
}

// A hang-up takes the terminal away but not the run: the console stays open and keeps its buffer,
// it just stops being interactive. The abort is posted as well.
TEST_F(ConsoleInputTest, HangUpGoesOnHeadlessWithTheScreenKept)
{
    ShowF("%s", "before the hang-up\n");
    platform::CConsole::Instance().Present();
    ASSERT_TRUE(platform::CConsole::Instance().IsInteractive());
    EXPECT_EQ(ConsoleControlHandler(2), 1);  // SIGHUP's event
    EXPECT_EQ(g_consoleInput.Poll(), 1);
    EXPECT_TRUE(g_consoleInput.IsAbortKey());
    EXPECT_FALSE(platform::CConsole::Instance().IsInteractive());
    EXPECT_TRUE(platform::CConsole::Instance().IsOpen());
    EXPECT_TRUE(ScreenHolds(Screen(), "before the hang-up"));
    // Ctrl+C keeps the terminal.
    ConsClose();
    // The hang-up left the console headless, so it is opened afresh to show that event 0 posts the
    // abort and leaves it interactive.
    ASSERT_EQ(m_env.OpenConsole(), 0);
    ASSERT_TRUE(platform::CConsole::Instance().IsInteractive());
    EXPECT_EQ(ConsoleControlHandler(0), 1);
    EXPECT_EQ(g_consoleInput.Poll(), 1);
    EXPECT_TRUE(platform::CConsole::Instance().IsInteractive());
}

}  // namespace
