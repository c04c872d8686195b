// Tests of the console screen layer: set-up on the memory back end, the
// handles, buffer and window sizing, scrolling, clearing and screen cells.
#include "engine/shell/console_screen.h"

#include "engine/shell/console_window.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "tests/shell/console_test_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

// The lengths of all sleeps asked for, in order. SetUp empties it, so the first entry belongs to
// the current test.
std::vector<uint32_t> g_sleeps;

// Takes the place of the real sleep: it notes the length and returns at once.
void RecordSleep(uint32_t ms)
{
    g_sleeps.push_back(ms);
}

// Only the sleep entry is filled in. The fixture hands out a pointer to this object, which is why
// it is not a local of SetUp.
const platform::TimeSource kFakeSleep{nullptr, RecordSleep, nullptr, nullptr};

// Knows one message, the edition in the console title, and answers "?" to the rest. The set-up
// test finds the text again in the title "Zantorium 32bit-edition for test".
std::string FakeLookup(const char* key)
{
    if (MsgTokenNumber(reinterpret_cast<const unsigned char*>(key), 3) == int(kMsgConsoleTitleEdition))
        return "edition for test";
    return "?";
}

// Sets the console up on a memory back end with a fake sleep and a fake
// catalogue lookup; closes it again afterwards.
class ConsoleScreenTest : public ::testing::Test
{
protected:
    // Separate from SetUp, so that a test can choose the terminal's largest size or look at the
    // state before the console is open.
    void Init(platform::ConsoleSize largest = {platform::kScreenColumns, platform::kScreenRows})
    {
        auto backend = std::make_unique<platform::CMemoryConsoleBackend>(largest);
        // The raw pointer has to be fetched before the move below, which leaves the unique_ptr
        // empty. The fixture does not own the back end afterwards.
        m_backend = backend.get();
        m_backend->PushText("xy");  // input waiting before set-up
        ASSERT_EQ(m_env.OpenConsole(std::move(backend)), 0);
    }
    void SetUp() override
    {
        g_sleeps.clear();
        console_test::ConsoleTestOptions options;
        options.realCatalogue = false;
        options.lookup = FakeLookup;
        options.time = &kFakeSleep;
        // Leaves the console closed and the start frame undrawn. Init or the test itself opens it.
        options.openConsole = false;
        options.startFrame = false;
        m_env.Open(options);
    }
    void TearDown() override { m_env.Close(); }

    console_test::CConsoleTestEnvironment m_env;
    platform::CMemoryConsoleBackend* m_backend = nullptr;
};

// Fills the whole buffer with '.' in attribute 0x07.
void FillDots(platform::CConsoleScreen& screen)
{
    // The fill runs on from row to row, so one count covers the whole buffer: 80 x 50 gives 4000
    // cells.
    const size_t cells = size_t(screen.Columns()) * screen.Rows();
    screen.FillCharacter(0, 0, cells, '.');
    screen.FillAttribute(0, 0, cells, 0x07);
}

// The screen object can be reached through CConsole even while the console is closed, which lets
// the test see stray writes. With both handles null, every drawing call here has to return without
// touching it.
TEST_F(ConsoleScreenTest, DrawingBeforeSetUpChangesNothing)
{
    ConsClose();
    ASSERT_EQ(g_consoleHandle, nullptr);
    ASSERT_EQ(g_consoleHandle2, nullptr);
    platform::CConsoleScreen& screen = platform::CConsole::Instance().Screen();
    FillDots(screen);
    screen.SetCursor(3, 4);
    // Taken after the test's own fills. An equal value at the end means that none of the calls
    // wrote to the buffer.
    const uint64_t generation = screen.Generation();

    GotoXY(10, 10);
    PutConsoleChar(0x1F, 'X');
    ScrollRect(platform::ConsoleRect{0, 0, 79, 49}, 2, 0x4E);
    ClearScreen(g_consoleHandle);
    resizeConBufAndWindow(g_consoleHandle, 100, 40);
    CScreenCell cell;
    cell.Set(1, 1, 0x2A, 'Z');
    cell.Draw();
    cell.LoadFromScreen();
    int x = -1;
    int y = -1;
    EXPECT_FALSE(cell.GetCursor(x, y));
    EXPECT_EQ(x, -1);

    EXPECT_EQ(screen.Generation(), generation);
    EXPECT_EQ(screen.Cell(10, 10), (platform::ConsoleCell{'.', 0x07}));
    EXPECT_EQ(screen.Cell(1, 1), (platform::ConsoleCell{'.', 0x07}));
    EXPECT_EQ(screen.CursorX(), 3);
    EXPECT_EQ(screen.CursorY(), 4);
    EXPECT_EQ(cell.Character(), 'Z');  // nothing was read into it
}

// Set-up enters the back end once, throws away waiting input, publishes the global handles and
// presents the screen. The two handles are different buffers, and ConsoleHandleFor(true) picks the
// first.
TEST_F(ConsoleScreenTest, SetUpTakesTheBackEndAndSetsTheGlobals)
{
    Init();
    platform::CConsole& console = platform::CConsole::Instance();
    EXPECT_TRUE(console.IsOpen());
    EXPECT_EQ(m_backend->EnterCount(), 1);
    EXPECT_EQ(g_consoleHandle, &console.Screen());
    ASSERT_NE(g_consoleHandle2, nullptr);
    EXPECT_NE(g_consoleHandle2, g_consoleHandle);
    EXPECT_EQ(ConsoleHandleFor(true), g_consoleHandle);
    EXPECT_EQ(ConsoleHandleFor(false), g_consoleHandle2);
    EXPECT_EQ(m_backend->Title(), "Zantorium 32bit-edition for test");
    EXPECT_EQ(m_backend->PendingEvents(), 0u);  // input flushed
    EXPECT_EQ(g_consoleWindowHandle, int(getpid()));
    EXPECT_EQ(g_consoleInitialised, 1);
    EXPECT_EQ(g_consoleHandle->Columns(), 80);
    EXPECT_EQ(g_consoleHandle->Rows(), 50);
    ASSERT_FALSE(g_sleeps.empty());
    EXPECT_GE(g_sleeps.front(), 140u);
    EXPECT_GE(m_backend->PresentCount(), 1);

    // Closing has to reset the globals as well, since the drawing functions take a null handle to
    // mean that there is no console.
    ConsClose();
    EXPECT_FALSE(console.IsOpen());
    EXPECT_EQ(g_consoleHandle, nullptr);
    EXPECT_EQ(g_consoleInitialised, 0);
}

TEST_F(ConsoleScreenTest, SetUpEndsWithTheStartViews)
{
    Init();
    // The two captions carry their names from their top-left cell on, in 0x1F.
    const platform::ConsoleCell info = g_consoleHandle->Cell(g_infoCaption.m_left, g_infoCaption.m_top);
    const platform::ConsoleCell status = g_consoleHandle->Cell(g_statusCaption.m_left, g_statusCaption.m_top);
    EXPECT_EQ(info, (platform::ConsoleCell{'|', 0x1F}));
    EXPECT_EQ(status, (platform::ConsoleCell{'S', 0x1F}));
    EXPECT_GT(g_mainView.m_width, 0);
    // What was presented is what the buffer holds.
    EXPECT_EQ(m_backend->Presented().Cell(g_infoCaption.m_left, g_infoCaption.m_top), info);
}

// Having no back end counts as success: the console is open and has a buffer to draw into, but it
// is not interactive.
TEST_F(ConsoleScreenTest, HeadlessWhenNoBackEndIsGiven)
{
    ASSERT_EQ(ConsInitWith(nullptr), 0);
    EXPECT_TRUE(platform::CConsole::Instance().IsOpen());
    EXPECT_FALSE(platform::CConsole::Instance().IsInteractive());
    EXPECT_NE(g_consoleHandle, nullptr);
}

// The window expected is, for columns and rows separately, the smaller of the new buffer size and
// the largest size the terminal offers.
struct ResizeCase
{
    uint16_t oldColumns, oldRows, newColumns, newRows;
    platform::ConsoleSize largest;
    platform::ConsoleSize window;
};

// 100 x 40 and 80 x 50 both have 4000 cells, so comparing cell counts would take them for equal
// and skip the resize. In the last case a terminal of 60 x 70 gives a window of 60 x 50: the
// columns are cut to the terminal, the rows to the buffer.
TEST_F(ConsoleScreenTest, ResizeComparesColumnsAndRows)
{
    const ResizeCase cases[] = {
        // Same number of cells as 80 x 50, other shape: resized all the same.
        {100, 40, 80, 50, {80, 50}, {80, 50}},
        {80, 300, 80, 50, {80, 50}, {80, 50}},
        {40, 100, 80, 50, {200, 100}, {80, 50}},
        // A terminal smaller than the buffer gives a smaller window.
        {80, 50, 80, 50, {80, 24}, {80, 24}},
        {100, 40, 80, 50, {60, 70}, {60, 50}},
    };
    for (const ResizeCase& c : cases) {
        // The largest size belongs to the back end, so each case needs a console of its own,
        // closed again at the end of the round.
        Init(c.largest);
        SCOPED_TRACE(std::to_string(c.oldColumns) + "x" + std::to_string(c.oldRows) + " largest " +
                     std::to_string(c.largest.columns) + "x" + std::to_string(c.largest.rows));
        // A buffer apart from the console's, so it can start in any shape.
        platform::CConsoleScreen buffer(c.oldColumns, c.oldRows);
        resizeConBufAndWindow(&buffer, c.newColumns, c.newRows);
        EXPECT_EQ(buffer.Columns(), c.newColumns);
        EXPECT_EQ(buffer.Rows(), c.newRows);
        EXPECT_EQ(ConsoleWindowSize(&buffer).columns, c.window.columns);
        EXPECT_EQ(ConsoleWindowSize(&buffer).rows, c.window.rows);
        ConsClose();
    }
}

TEST_F(ConsoleScreenTest, ResizeToTheSameSizeLeavesTheBufferAlone)
{
    Init({80, 24});
    EXPECT_EQ(ConsoleWindowSize(g_consoleHandle).rows, 24);  // from InitConsoleVideo
    // A mark in the last cell, which together with the generation shows that the buffer was
    // neither cleared nor rebuilt.
    g_consoleHandle->FillCharacter(79, 49, 1, 'M');
    const uint64_t generation = g_consoleHandle->Generation();
    resizeConBufAndWindow(g_consoleHandle, 80, 50);
    EXPECT_EQ(g_consoleHandle->Generation(), generation);
    EXPECT_EQ(g_consoleHandle->Cell(79, 49).character, 'M');
}

// ClearScreen gets no colour passed in. It fills with the attribute set on the buffer just before
// and puts the cursor at (0, 0).
TEST_F(ConsoleScreenTest, ClearScreenUsesTheCurrentAttribute)
{
    Init();
    FillDots(*g_consoleHandle);
    g_consoleHandle->SetCursor(40, 30);
    g_consoleHandle->SetAttribute(0x4E);
    ClearScreen(g_consoleHandle);
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 80; ++x)
            ASSERT_EQ(g_consoleHandle->Cell(x, y), (platform::ConsoleCell{' ', 0x4E})) << x << "," << y;
    EXPECT_EQ(g_consoleHandle->CursorX(), 0);
    EXPECT_EQ(g_consoleHandle->CursorY(), 0);
}

// After a write in column 79 the cursor goes on to column 0 of the next row. GotoXY limits each
// coordinate by itself: 500 becomes 79 and -3 becomes 0.
TEST_F(ConsoleScreenTest, PutConsoleCharWritesAtTheCursorAndMovesOn)
{
    Init();
    GotoXY(79, 3);
    PutConsoleChar(0x2B, 'a');
    EXPECT_EQ(g_consoleHandle->Cell(79, 3), (platform::ConsoleCell{'a', 0x2B}));
    EXPECT_EQ(g_consoleHandle->Attribute(), 0x2B);
    PutConsoleChar(0x3C, 'b');  // continues on the next row
    EXPECT_EQ(g_consoleHandle->Cell(0, 4), (platform::ConsoleCell{'b', 0x3C}));
    GotoXY(500, -3);  // clamped into the buffer
    EXPECT_EQ(g_consoleHandle->CursorX(), 79);
    EXPECT_EQ(g_consoleHandle->CursorY(), 0);
}

// The rectangle (2, 1) - (6, 4), 5 x 4 cells, lettered row by row; the rest
// of the buffer is dots.
class ScrollRectTest : public ConsoleScreenTest
{
protected:
    static constexpr int kLeft = 2, kTop = 1, kWidth = 5, kHeight = 4;
    // Letters run from 'a' at (0, 0) to 't' at (4, 3), so each of the 20 cells differs and a
    // shifted row or column shows up.
    static char Letter(int column, int row) { return char('a' + row * kWidth + column); }
    // Repaints everything, dots included. Only characters are written over the dots, so the
    // letters keep attribute 0x07, which the scroll test expects on rows that moved.
    void Letter()
    {
        FillDots(*g_consoleHandle);
        for (int r = 0; r < kHeight; ++r)
            for (int c = 0; c < kWidth; ++c)
                g_consoleHandle->FillCharacter(kLeft + c, kTop + r, 1, uint8_t(Letter(c, r)));
    }
};

// With 3 lines the bottom row, starting with 'p', moves to the top, and the three rows below turn
// blank in 0x5A. The cursor goes to row 4 - 3 = 1. With 200 lines nothing is left to move, so all
// four rows are blank and the cursor stops at row 1.
TEST_F(ScrollRectTest, MovesContentsUpFillsAndPlacesTheCursor)
{
    Init();
    const platform::ConsoleRect rect{kLeft, kTop, kLeft + kWidth - 1, kTop + kHeight - 1};
    for (int lines : {1, 3, kHeight, kHeight + 3, 200}) {
        SCOPED_TRACE("lines " + std::to_string(lines));
        Letter();
        ScrollRect(rect, lines, 0x5A);
        // Goes a few cells past the rectangle on each side, so writing outside it would be
        // noticed.
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 10; ++x) {
                const platform::ConsoleCell cell = g_consoleHandle->Cell(x, y);
                const int r = y - kTop;
                const int c = x - kLeft;
                if (r < 0 || r >= kHeight || c < 0 || c >= kWidth) {
                    ASSERT_EQ(cell, (platform::ConsoleCell{'.', 0x07})) << x << "," << y;
                } else if (r + lines < kHeight) {
                    ASSERT_EQ(cell, (platform::ConsoleCell{uint8_t(Letter(c, r + lines)), 0x07})) << x << "," << y;
                } else {
                    ASSERT_EQ(cell, (platform::ConsoleCell{' ', 0x5A})) << x << "," << y;
                }
            }
        }
        // Row bottom - lines, but never above the rectangle.
        const int bottom = kTop + kHeight - 1;
        EXPECT_EQ(g_consoleHandle->CursorX(), kLeft);
        EXPECT_EQ(g_consoleHandle->CursorY(), bottom - lines >= kTop ? bottom - lines : kTop);
    }
}

TEST_F(ScrollRectTest, CursorStaysInTheBufferAtRowZeroAndBeyondItsEdges)
{
    Init();
    FillDots(*g_consoleHandle);
    // The bottom row is 3, and 3 - 9 = -6 lies above the buffer, so the cursor has to stop at row
    // 0.
    ScrollRect(platform::ConsoleRect{0, 0, 4, 3}, 9, 0x11);
    EXPECT_EQ(g_consoleHandle->CursorX(), 0);
    EXPECT_EQ(g_consoleHandle->CursorY(), 0);
    EXPECT_EQ(g_consoleHandle->Cell(4, 3), (platform::ConsoleCell{' ', 0x11}));
    EXPECT_EQ(g_consoleHandle->Cell(5, 3), (platform::ConsoleCell{'.', 0x07}));
    EXPECT_EQ(g_consoleHandle->Cell(0, 4), (platform::ConsoleCell{'.', 0x07}));

    // A rectangle reaching past the buffer is clipped to it.
    FillDots(*g_consoleHandle);
    ScrollRect(platform::ConsoleRect{70, 45, 120, 90}, 1, 0x22);
    EXPECT_LT(g_consoleHandle->CursorY(), 50);
    EXPECT_EQ(g_consoleHandle->CursorX(), 70);
    EXPECT_EQ(g_consoleHandle->Cell(79, 49), (platform::ConsoleCell{' ', 0x22}));
    EXPECT_EQ(g_consoleHandle->Cell(79, 48), (platform::ConsoleCell{'.', 0x07}));

    // No lines, or an empty rectangle: nothing happens.
    const uint64_t generation = g_consoleHandle->Generation();
    ScrollRect(platform::ConsoleRect{0, 0, 4, 3}, 0, 0x33);
    // Left 5 is greater than right 4, so the rectangle has no columns.
    ScrollRect(platform::ConsoleRect{5, 0, 4, 3}, 1, 0x33);
    EXPECT_EQ(g_consoleHandle->Generation(), generation);
}

TEST(ScreenCellTest, DefaultAndBitFifteen)
{
    CScreenCell cell;
    // Bit 15 tells that the cell belongs to the main buffer, and the low byte is the attribute,
    // here 0xE7.
    EXPECT_EQ(cell.AttributeWord(), 0x80E7);
    EXPECT_EQ(cell.Character(), ' ');
    EXPECT_EQ(cell.X(), 0);
    EXPECT_EQ(cell.Y(), 0);
    EXPECT_TRUE(cell.IsMainBuffer());

    // The steps all work on one cell, and each starts from the word the step before left, so their
    // order matters. Set(3, 4, 0x1234, 'x') keeps 0x34 and adds bit 15, giving 0x8034. SetAttr
    // changes only the low byte: 0xFF1F on a word with bit 15 clear gives 0x001F.
    struct Step
    {
        const char* what;
        void (*apply)(CScreenCell&);
        uint16_t word;
    };
    const Step steps[] = {
        {"Set takes the low byte and sets bit 15", [](CScreenCell& c) { c.Set(3, 4, 0x1234, 'x'); }, 0x8034},
        {"SetMainBuffer(false) clears bit 15", [](CScreenCell& c) { c.SetMainBuffer(false); }, 0x0034},
        {"SetAttr keeps a clear bit 15", [](CScreenCell& c) { c.SetAttr(0xFF1F); }, 0x001F},
        {"Set sets bit 15 again", [](CScreenCell& c) { c.Set(3, 4, 0x0041, 'x'); }, 0x8041},
        {"SetAttr keeps a set bit 15", [](CScreenCell& c) { c.SetAttr(0x0002); }, 0x8002},
        {"SetMainBuffer(true) twice", [](CScreenCell& c) { c.SetMainBuffer(true); c.SetMainBuffer(true); }, 0x8002},
    };
    for (const Step& step : steps) {
        step.apply(cell);
        EXPECT_EQ(cell.AttributeWord(), step.word) << step.what;
    }
    EXPECT_EQ(cell.X(), 3);
    EXPECT_EQ(cell.Y(), 4);
    EXPECT_EQ(cell.Character(), 'x');
}

// The main buffer flag chooses the buffer that LoadFromScreen, ReadAtCursor and GetCursor work on.
// Draw does not follow it and writes to the first buffer even for a cell read from the second.
TEST_F(ConsoleScreenTest, CellFromTheSecondBufferKeepsBitFifteenClearAndDrawsOnTheFirst)
{
    Init();
    FillDots(*g_consoleHandle);
    platform::CConsoleScreen& second = *g_consoleHandle2;
    // The cursor starts away from (5, 6), so finding it there later shows that LoadFromScreen
    // moved it.
    second.SetCursor(0, 0);
    second.FillCharacter(5, 6, 1, 'Q');
    second.FillAttribute(5, 6, 1, 0x3A);
    second.FillCharacter(7, 8, 1, 'R');
    second.FillAttribute(7, 8, 1, 0x4B);
    // Taken before the cell is loaded and compared after Draw. It still matches then, so reading a
    // cell does not count as a change.
    const uint64_t secondGeneration = second.Generation();

    CScreenCell cell;
    cell.SetMainBuffer(false);
    cell.SetX(5);
    cell.SetY(6);
    cell.LoadFromScreen();
    EXPECT_EQ(cell.Character(), 'Q');
    EXPECT_EQ(cell.AttributeWord(), 0x003A);
    int x = -1;
    int y = -1;
    ASSERT_TRUE(cell.GetCursor(x, y));  // the second buffer's cursor
    EXPECT_EQ(x, 5);
    EXPECT_EQ(y, 6);

    cell.Draw();
    EXPECT_EQ(g_consoleHandle->Cell(5, 6), (platform::ConsoleCell{'Q', 0x3A}));
    EXPECT_EQ(second.Generation(), secondGeneration);  // nothing drawn there

    // ReadAtCursor takes its position from the buffer's cursor and overwrites the cell's old (5,
    // 6).
    second.SetCursor(7, 8);
    cell.ReadAtCursor();
    EXPECT_EQ(cell.X(), 7);
    EXPECT_EQ(cell.Y(), 8);
    EXPECT_EQ(cell.Character(), 'R');
    EXPECT_EQ(cell.AttributeWord(), 0x004B);

    // The same cell from the engine's buffer keeps bit 15 set.
    g_consoleHandle->SetCursor(5, 6);
    CScreenCell main;
    main.ReadAtCursor();
    EXPECT_EQ(main.Character(), 'Q');
    EXPECT_EQ(main.AttributeWord(), 0x803A);
}

TEST_F(ConsoleScreenTest, LoadOutsideTheBufferReadsNoOtherCell)
{
    Init();
    FillDots(*g_consoleHandle);
    // The cell that column 200 would end up on if it were limited to 79. Reading 'E' would mean
    // that the load had quietly taken a neighbour's contents.
    g_consoleHandle->FillCharacter(79, 49, 1, 'E');
    CScreenCell cell;
    cell.Set(200, 49, 0x12, 'k');
    cell.LoadFromScreen();
    EXPECT_NE(cell.Character(), 'E');
    EXPECT_TRUE(cell.IsMainBuffer());
}

}  // namespace
