/*
 * Checks the console's screen model against rows written out by hand, then the console and its
 * backends without a real terminal. In a lettered screen each character tells which row it came
 * from and so which attribute it must carry, which lets a test follow both through a scroll,
 * resize or copy. The last two tests read events through a memory backend, whose keys are scripted
 * and whose presented screen can be inspected, and through a headless one, which has no input.
 */
#include "platform/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using platform::CConsoleScreen;
using platform::ConsoleCell;
using platform::ConsoleRect;

// A 5 x 4 screen lettered row by row ("ABCDE", "FGHIJ", "KLMNO", "PQRST"),
// each row in its own attribute 0x10 + row.
CConsoleScreen LetteredScreen()
{
    // The screen is returned with 0x13, the last row's attribute, still current, so a test that
    // depends on the current attribute sets its own.
    CConsoleScreen screen(5, 4);
    for (int y = 0; y < 4; ++y) {
        screen.SetAttribute(uint8_t(0x10 + y));
        screen.SetCursor(0, y);
        std::string row;
        for (int x = 0; x < 5; ++x)
            row += char('A' + y * 5 + x);
        screen.Write(row);
    }
    return screen;
}

// Collects the characters only; attributes have to be checked cell by cell.
std::vector<std::string> Rows(const CConsoleScreen& screen)
{
    std::vector<std::string> rows;
    for (int y = 0; y < screen.Rows(); ++y) {
        std::string row;
        for (int x = 0; x < screen.Columns(); ++x)
            row += char(screen.Cell(x, y).character);
        rows.push_back(row);
    }
    return rows;
}

// The attribute a lettered cell carries: that of its letter's first row.
uint8_t AttributeOfLetter(char letter)
{
    // 'L' is letter 11 counted from 0, and 11 / 5 = 2 gives 0x12. Only 'A' to 'T' may be passed;
    // callers sort out blanks first.
    return uint8_t(0x10 + (letter - 'A') / 5);
}

// The rectangle is left, top, right, bottom with both ends included: {1, 1, 3, 3} is 3 by 3 cells.
struct ScrollCase
{
    const char* name;
    ConsoleRect rect;
    int lines;
    std::vector<std::string> expected;
};

TEST(ConsoleScreenModel, ScrollUpMovesClipsAndFills)
{
    const std::vector<std::string> original = {"ABCDE", "FGHIJ", "KLMNO", "PQRST"};
    // Rectangles are clipped to the screen before anything moves. In "inner part" LMN moves up
    // over GHI, QRS over LMN, and the bottom row of the rectangle becomes blank, while columns 0
    // and 4 stay. {3, 2, 10, 10} shrinks to columns 3-4 and rows 2-3, so ST moves up over NO. A
    // left edge beyond the right one, as in {3, 2, 1, 3}, means no cells.
    const ScrollCase cases[] = {
        {"whole, 1 line", {0, 0, 4, 3}, 1, {"FGHIJ", "KLMNO", "PQRST", "     "}},
        {"whole, height - 1", {0, 0, 4, 3}, 3, {"PQRST", "     ", "     ", "     "}},
        {"whole, height", {0, 0, 4, 3}, 4, {"     ", "     ", "     ", "     "}},
        {"whole, more than height", {0, 0, 4, 3}, 9, {"     ", "     ", "     ", "     "}},
        {"whole, 0 lines", {0, 0, 4, 3}, 0, original},
        {"whole, negative", {0, 0, 4, 3}, -2, original},
        {"inner part", {1, 1, 3, 3}, 1, {"ABCDE", "FLMNJ", "KQRSO", "P   T"}},
        {"past the right and bottom", {3, 2, 10, 10}, 1, {"ABCDE", "FGHIJ", "KLMST", "PQR  "}},
        {"before the top left", {-2, -2, 1, 0}, 1, {"  CDE", "FGHIJ", "KLMNO", "PQRST"}},
        {"one row", {0, 2, 4, 2}, 1, {"ABCDE", "FGHIJ", "     ", "PQRST"}},
        {"empty rectangle", {3, 2, 1, 3}, 1, original},
        {"wholly outside", {6, 0, 9, 3}, 1, original},
    };
    const uint8_t fill = 0x4E;
    for (const ScrollCase& c : cases) {
        SCOPED_TRACE(c.name);
        CConsoleScreen screen = LetteredScreen();
        screen.ScrollUp(c.rect, c.lines, fill);
        EXPECT_EQ(Rows(screen), c.expected);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 5; ++x) {
                // The lettered screen holds no blanks, so a blank here can only be a filled cell
                // and must carry the fill attribute. A letter must have brought its own along:
                // 'L', moved from row 2 to row 1, still has 0x12.
                const char letter = c.expected[size_t(y)][size_t(x)];
                const uint8_t attribute = screen.Cell(x, y).attribute;
                if (letter == ' ')
                    EXPECT_EQ(attribute, fill) << x << "," << y;
                else
                    EXPECT_EQ(attribute, AttributeOfLetter(letter)) << x << "," << y;
            }
        }
    }
}

TEST(ConsoleScreenModel, WriteStopsAtTheLastCell)
{
    CConsoleScreen screen = LetteredScreen();
    screen.SetAttribute(0x2F);
    screen.SetCursor(3, 3);
    screen.Write("xyz");
    EXPECT_EQ(Rows(screen)[3], "PQRxy");  // 'z' has no cell
    EXPECT_EQ(screen.Cell(4, 3).attribute, 0x2F);
    // The cursor stays on the last cell instead of moving past it.
    EXPECT_EQ(screen.CursorX(), 4);
    EXPECT_EQ(screen.CursorY(), 3);
    // Nothing scrolled.
    EXPECT_EQ(Rows(screen)[0], "ABCDE");

    // At the end of a row the text goes on at the next row's start.
    screen.SetCursor(4, 0);
    screen.Write("12");
    EXPECT_EQ(Rows(screen)[0], "ABCD1");
    EXPECT_EQ(Rows(screen)[1], "2GHIJ");
    EXPECT_EQ(screen.CursorX(), 1);
    EXPECT_EQ(screen.CursorY(), 1);
}

TEST(ConsoleScreenModel, CursorAndCellsOutsideAreClamped)
{
    CConsoleScreen screen = LetteredScreen();
    // Each axis is clamped by itself: column -3 becomes 0 and row 99 becomes 3.
    screen.SetCursor(-3, 99);
    EXPECT_EQ(screen.CursorX(), 0);
    EXPECT_EQ(screen.CursorY(), 3);
    // Column 5 is the first one past the right edge. Reading there gives a blank with attribute 0,
    // not the current attribute.
    const ConsoleCell outside = screen.Cell(5, 0);
    EXPECT_EQ(outside.character, ' ');
    EXPECT_EQ(outside.attribute, 0);
    EXPECT_EQ(screen.Cell(-1, 0), outside);
}

TEST(ConsoleScreenModel, ResizeKeepsTheTopLeftPart)
{
    CConsoleScreen narrow = LetteredScreen();
    narrow.SetAttribute(0x5A);
    narrow.SetCursor(4, 3);
    // Narrower and taller at once: two columns are cut off and two rows are added at the bottom.
    narrow.Resize(3, 6);
    EXPECT_EQ(Rows(narrow), (std::vector<std::string>{"ABC", "FGH", "KLM", "PQR", "   ", "   "}));
    EXPECT_EQ(narrow.Cell(0, 4).attribute, 0x5A);  // new cells in the current attribute
    EXPECT_EQ(narrow.Cell(1, 2).attribute, 0x12);
    EXPECT_EQ(narrow.CursorX(), 2);  // clamped into the new width
    EXPECT_EQ(narrow.CursorY(), 3);

    CConsoleScreen flat = LetteredScreen();
    flat.Resize(7, 2);
    EXPECT_EQ(Rows(flat), (std::vector<std::string>{"ABCDE  ", "FGHIJ  "}));
    // The cursor was in row 3, which no longer exists, and is clamped to the last row.
    EXPECT_EQ(flat.CursorY(), 1);

    // The same size changes nothing, not even the generation.
    CConsoleScreen same = LetteredScreen();
    const uint64_t generation = same.Generation();
    same.Resize(5, 4);
    EXPECT_EQ(same.Generation(), generation);
    EXPECT_EQ(Rows(same)[3], "PQRST");
}

TEST(ConsoleScreenModel, ReadRectClipsToBlanks)
{
    const CConsoleScreen screen = LetteredScreen();
    const std::vector<ConsoleCell> cells = screen.ReadRect(ConsoleRect{3, 2, 6, 4});
    ASSERT_EQ(cells.size(), 12u);  // 4 wide, 3 high
    // Four characters a row: "NO  " is row 2 with columns 5 and 6 outside, "ST  " is row 3, and
    // the last four are row 4, below the screen.
    const std::string expected = "NO  ST      ";
    for (size_t i = 0; i < cells.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cells[i].character, uint8_t(expected[i]));
        const bool inside = expected[i] != ' ';
        EXPECT_EQ(cells[i].attribute, inside ? AttributeOfLetter(expected[i]) : 0);
    }
    // The right edge 2 lies before the left edge 3, so the result has no cells at all.
    EXPECT_TRUE(screen.ReadRect(ConsoleRect{3, 2, 2, 2}).empty());
}

TEST(ConsoleScreenModel, WriteRectDropsCellsOutside)
{
    CConsoleScreen screen = LetteredScreen();
    std::vector<ConsoleCell> cells;
    for (int i = 0; i < 12; ++i)
        cells.push_back(ConsoleCell{uint8_t('a' + i), 0x70});
    screen.WriteRect(ConsoleRect{3, 2, 6, 4}, cells);
    // Row by row, 4 cells a row: a b (c d dropped), e f (g h dropped), i..l dropped.
    EXPECT_EQ(Rows(screen), (std::vector<std::string>{"ABCDE", "FGHIJ", "KLMab", "PQRef"}));
    EXPECT_EQ(screen.Cell(3, 2).attribute, 0x70);
    EXPECT_EQ(screen.Cell(2, 2).attribute, 0x12);

    // The rectangle covers columns -1 to 1. 'x' belongs to column -1 and is dropped but still uses
    // up its cell, so 'y' lands in column 0 and 'z' in column 1.
    screen.WriteRect(ConsoleRect{-1, 0, 1, 0}, {ConsoleCell{'x', 1}, ConsoleCell{'y', 2}, ConsoleCell{'z', 3}});
    EXPECT_EQ(Rows(screen)[0], "yzCDE");

    // Fewer cells than the rectangle: the rest stays.
    screen.WriteRect(ConsoleRect{0, 1, 4, 1}, {ConsoleCell{'1', 7}, ConsoleCell{'2', 7}});
    EXPECT_EQ(Rows(screen)[1], "12HIJ");
}

TEST(ConsoleScreenModel, FillsRunOnAndClip)
{
    CConsoleScreen screen = LetteredScreen();
    // Four cells from column 3 cover the last two of row 0 and run on into the first two of row 1.
    screen.FillCharacter(3, 0, 4, '#');
    EXPECT_EQ(Rows(screen)[0], "ABC##");
    EXPECT_EQ(Rows(screen)[1], "##HIJ");
    // Only three cells are left from (2, 3) to the end of the screen; the other 97 are dropped.
    // The characters under the new attribute stay.
    screen.FillAttribute(2, 3, 100, 0x66);
    EXPECT_EQ(screen.Cell(1, 3).attribute, 0x13);
    EXPECT_EQ(screen.Cell(4, 3).attribute, 0x66);
    EXPECT_EQ(Rows(screen)[3], "PQRST");
}

TEST(MemoryBackend, ConsolePresentsChangedScreensAndDeliversScriptedKeys)
{
    platform::CConsole& console = platform::CConsole::Instance();
    auto owned = std::make_unique<platform::CMemoryConsoleBackend>();
    // Start takes the ownership, so the plain pointer is fetched first. It is used only up to
    // Stop.
    platform::CMemoryConsoleBackend* backend = owned.get();
    console.Start(std::move(owned));
    ASSERT_TRUE(console.IsOpen());
    EXPECT_TRUE(console.IsInteractive());
    EXPECT_EQ(backend->EnterCount(), 1);

    console.Screen().SetCursor(0, 0);
    console.Screen().SetAttribute(0x1F);
    console.Screen().Write("Hi");
    // Three characters become six events, a press and a release for each; the first is read on its
    // own below and the other five in the loop.
    backend->PushText("aB\n");

    platform::ConsoleInputEvent event;
    ASSERT_TRUE(console.ReadEvent(event, 0));  // presents first
    EXPECT_EQ(backend->PresentCount(), 1);
    EXPECT_EQ(backend->Presented().Cell(1, 0), (ConsoleCell{'i', 0x1F}));
    // 'a' down, up; 'B' with Shift down, up; Enter as '\r' down, up.
    EXPECT_TRUE(event.keyDown);
    EXPECT_EQ(event.virtualKey, 'A');
    EXPECT_EQ(event.character, 'a');
    const struct
    {
        bool down;
        uint16_t virtualKey;
        uint8_t character;
        uint32_t state;
    } rest[] = {{false, 'A', 'a', 0},
                {true, 'B', 'B', platform::kShiftPressed},
                {false, 'B', 'B', platform::kShiftPressed},
                {true, platform::kVkReturn, '\r', 0},
                {false, platform::kVkReturn, '\r', 0}};
    for (const auto& expected : rest) {
        ASSERT_TRUE(console.ReadEvent(event, 0));
        EXPECT_EQ(event.keyDown, expected.down);
        EXPECT_EQ(event.virtualKey, expected.virtualKey);
        EXPECT_EQ(event.character, expected.character);
        EXPECT_EQ(event.controlState, expected.state);
    }
    // The sixth event was the last, so a read with timeout 0 returns false.
    EXPECT_FALSE(console.ReadEvent(event, 0));
    // Nothing changed since: no second present.
    EXPECT_EQ(backend->PresentCount(), 1);

    backend->PushKey(platform::kVkEscape, 0x1B);
    // Flushing discards the scripted key before it was ever read.
    backend->FlushInput();
    EXPECT_EQ(backend->PendingEvents(), 0u);
    console.Stop();
    EXPECT_FALSE(console.IsOpen());
    // A read on a stopped console fails instead of touching the backend that Start was given.
    EXPECT_FALSE(console.ReadEvent(event, 0));
}

TEST(HeadlessBackend, ShowsNothingAndNeverHasInput)
{
    std::unique_ptr<platform::IConsoleBackend> backend = platform::CreateHeadlessBackend();
    EXPECT_FALSE(backend->IsInteractive());
    platform::ConsoleInputEvent event;
    EXPECT_FALSE(backend->ReadEvent(event, -1));  // must not wait forever
}

}  // namespace
