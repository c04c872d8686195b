// Console windows: saving and restoring the screen (in memory and through
// screen files), frame boxes, printing into boxes, the line editor, the HTML
// dump and the start views.
#include "engine/shell/console_window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "engine/shell/console_input.h"
#include "engine/shell/console_screen.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/text_view.h"
#include "platform/console.h"
#include "tests/shell/console_test_fixture.h"

namespace
{

using platform::ConsoleCell;
using platform::ConsoleInputEvent;

using console_test::ReadFile;
using console_test::WriteFile;

// The reference comes from g_consoleHandle afresh at each call, so the helpers work on the console
// that is open at that moment. A console must be open, which SetUp sees to.
platform::CConsoleScreen& Screen()
{
    return *g_consoleHandle;
}

// The rectangle names its corners inclusively, so this yields 80 * 50 = 4000 cells row by row. The
// tests rely on that order when they index a snapshot with y * 80 + x.
std::vector<ConsoleCell> Snapshot()
{
    return Screen().ReadRect(platform::ConsoleRect{0, 0, 79, 49});
}

// Every cell different from its neighbours, in character and attribute.
void FillPattern()
{
    for (int y = 0; y < 50; ++y)
    {
        for (int x = 0; x < 80; ++x)
        {
            // The characters run from '!' (33) to 'z' (33 + 89 = 122), so the pattern holds
            // neither a blank nor a '~'. Tests use those two as marks that can't be confused with
            // the background.
            Screen().FillCharacter(x, y, 1, uint8_t('!' + (x * 3 + y * 7) % 90));
            Screen().FillAttribute(x, y, 1, uint8_t(x * 13 + y * 29 + 1));
        }
    }
}

// Takes the row before the column, the other way round from Screen().Cell(x, y).
std::string RowText(int y, int x, int width)
{
    return console_test::RowText(Screen(), y, x, width);
}

// Counts matches that do not overlap, because the search goes on behind each one. The text looked
// for must not be empty: the position would then never move on and the loop would not end.
size_t CountOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    {
        ++count;
    }
    return count;
}

// Builds a cell that serves as a sample of colour and character for boxes and fills. Its position
// stays at 0, 0, as the tests give the place separately.
CScreenCell MakeCell(uint8_t attribute, uint8_t character)
{
    CScreenCell cell;
    cell.Set(0, 0, attribute, character);
    return cell;
}

// The announcer is handed over as a plain function, which can't carry state of its own, so the
// names it receives are gathered in this global. SetUp empties it to keep one test's names out of
// the next.
std::vector<std::string> g_announced;
void RecordAnnouncement(const std::string& name)
{
    g_announced.push_back(name);
}

// Gives each test an English catalogue, an 80 by 50 console in memory with the start frame drawn,
// and an empty work folder of its own. Tests that count files or compare file names depend on that
// empty folder and on the window counter starting at 1.
class ConsoleWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        console_test::ConsoleTestOptions options;
        options.folderPrefix = "zt_window";
        m_env.Open(options);
        // Borrowed from the environment, which drops the back end when it closes; it must not be
        // used after TearDown or after the console has been opened again.
        m_backend = m_env.Backend();
        m_folder = m_env.Folder();
        // The counter is global and provides the number in the screen file names. Without this, a
        // test that expects @SCR0001 would depend on how many windows earlier tests had opened.
        g_windowCounter = 1;
        g_announced.clear();
    }

    void TearDown() override
    {
        // This switch is global too and outlives the test object, so it is put back even when a
        // test stopped at a failed assertion. Otherwise later tests would save their regions
        // through files.
        SetRegionCellAllocationFailsForTest(false);
        m_env.Close();
    }

    std::vector<std::string> FolderFiles() const { return m_env.FolderFiles(); }

    console_test::CConsoleTestEnvironment m_env;
    platform::CMemoryConsoleBackend* m_backend = nullptr;
    std::string m_folder;
};

// ---------------------------------------------------------------------------
// Saving and restoring

class NestedBoxTest : public ConsoleWindowTest, public ::testing::WithParamInterface<bool>
{
};

// The boxes overlap: the outer covers columns 10 to 39 and rows 5 to 14, the inner columns 25 to
// 54 and rows 10 to 21. What the inner box saves therefore includes part of the outer one, and the
// screen only comes back right when the inner closes first. The nested scopes force that order
// through the destructors.
TEST_P(NestedBoxTest, TwoNestedBoxesRestoreInReverseOrder)
{
    const bool throughFiles = GetParam();
    // With the cell allocation made to fail, a region has to keep its saved screen in a file. The
    // same checks then run over both ways of saving.
    SetRegionCellAllocationFailsForTest(throughFiles);
    FillPattern();
    const std::vector<ConsoleCell> original = Snapshot();
    {
        CFrameBox outer(nullptr, 10, 5, 30, 10, MakeCell(0x5F, ' '), MakeCell(0xDF, 0xDB));
        EXPECT_EQ(outer.HasCells(), !throughFiles);
        outer.PrintTitle("outer");
        const std::vector<ConsoleCell> withOuter = Snapshot();
        EXPECT_NE(withOuter, original);
        {
            CFrameBox inner(nullptr, 25, 10, 30, 12, MakeCell(0x3F, ' '), MakeCell(0x3F, ' '));
            if (throughFiles)
            {
                // One file for each box that is open, since the outer one still needs its own.
                EXPECT_EQ(FolderFiles().size(), 2u);
                struct stat info;
                // lstat looks at the name itself and would not follow a symbolic link, so the mode
                // checked belongs to the file created here. Only the owner may read or write it,
                // as it holds a copy of the screen.
                ASSERT_EQ(::lstat(inner.ScreenFileName().c_str(), &info), 0);
                EXPECT_EQ(info.st_mode & 0777, 0600u);
            }
            EXPECT_NE(Snapshot(), withOuter);
        }
        EXPECT_EQ(Snapshot(), withOuter) << "closing the inner box brings the outer one back";
        if (throughFiles)
        {
            EXPECT_EQ(FolderFiles().size(), 1u);
        }
    }
    EXPECT_EQ(Snapshot(), original);
    EXPECT_TRUE(FolderFiles().empty()) << "restoring deletes the screen files";
}

// Runs the test with false (cells in memory) and with true (cells in screen files).
INSTANTIATE_TEST_SUITE_P(InMemoryAndThroughScreenFiles, NestedBoxTest, ::testing::Bool());

// A box as it is asked for, in screen positions counted from 0, and the rectangle it must report
// as saved once margin and shadow are cut at the screen edges.
struct EdgeCase
{
    uint8_t left, top, width, height;
    uint8_t savedLeft, savedTop, savedWidth, savedHeight;
};

class BoxEdgeTest : public ConsoleWindowTest, public ::testing::WithParamInterface<EdgeCase>
{
};

// The saved rectangle is the box plus one cell of margin left and above and
// one of shadow right and below, never beyond the screen.
TEST_P(BoxEdgeTest, SavesNoMarginOrShadowOutsideTheScreen)
{
    const EdgeCase& c = GetParam();
    FillPattern();
    const std::vector<ConsoleCell> original = Snapshot();
    {
        // The first cell gives the frame its attribute and the second fills the inside, which the
        // last two checks in this scope look at separately.
        CFrameBox box(nullptr, c.left, c.top, c.width, c.height, MakeCell(0x5F, ' '), MakeCell(0xDF, 0xDB));
        EXPECT_EQ(box.GetLeft(), c.savedLeft);
        EXPECT_EQ(box.GetTop(), c.savedTop);
        EXPECT_EQ(box.GetWidth(), c.savedWidth);
        EXPECT_EQ(box.GetHeight(), c.savedHeight);
        // Drawing stays inside the saved rectangle.
        const std::vector<ConsoleCell> now = Snapshot();
        for (int y = 0; y < 50; ++y)
        {
            for (int x = 0; x < 80; ++x)
            {
                // The right and lower bounds are exclusive: a saved left of 69 with a width of 11
                // ends at column 79.
                const bool inside = x >= c.savedLeft && x < c.savedLeft + c.savedWidth && y >= c.savedTop &&
                                    y < c.savedTop + c.savedHeight;
                if (!inside)
                {
                    ASSERT_EQ(now[size_t(y * 80 + x)], original[size_t(y * 80 + x)]) << x << "," << y;
                }
            }
        }
        // The frame row and the fill.
        EXPECT_EQ(Screen().Cell(c.left, c.top).attribute, 0x5F);
        EXPECT_EQ(Screen().Cell(c.left + 1, c.top + 1).character, 0xDB);
    }
    EXPECT_EQ(Snapshot(), original);
}

// For the bottom right case, the margin moves the corner from (70, 45) to (69, 44). The shadow
// would fall on column 80 and row 50, both off the screen, so the size is 10 + 1 by 5 + 1. In the
// last case the box ends at column 78, the shadow still fits on column 79, and the width is 1 + 10
// + 1 = 12, while row 0 leaves no room for a margin above.
INSTANTIATE_TEST_SUITE_P(Corners, BoxEdgeTest,
                         ::testing::Values(EdgeCase{0, 0, 10, 5, 0, 0, 11, 6},        // top left
                                           EdgeCase{70, 45, 10, 5, 69, 44, 11, 6},    // bottom right
                                           EdgeCase{10, 5, 20, 4, 9, 4, 22, 6},       // inside
                                           EdgeCase{0, 10, 80, 6, 0, 9, 80, 8},       // full width
                                           EdgeCase{69, 0, 10, 3, 68, 0, 12, 4}));    // shadow on column 79

TEST_F(ConsoleWindowTest, RegionRestoresOnceAndPutsTheLastVisibleCellLast)
{
    FillPattern();
    // A region whose bottom row is blank in its right part.
    Screen().FillCharacter(13, 12, 7, ' ');
    const std::vector<ConsoleCell> original = Snapshot();
    // The constructor saves the 15 by 3 cells as they stand, so the blanks must be on the screen
    // before this line and the '#' rows must come after it.
    CScreenRegion region(nullptr, 5, 10, 15, 3, 0);
    for (int y = 10; y < 13; ++y)
    {
        Screen().FillCharacter(5, y, 15, '#');
    }
    region.Close();
    EXPECT_EQ(Snapshot(), original);
    // The lowest, right-most non-blank cell of the rectangle is (12, 12).
    EXPECT_EQ(region.GetLastCell().X(), 12);
    EXPECT_EQ(region.GetLastCell().Y(), 12);
    // The cursor goes one column to the right of that last visible cell, where further text would
    // carry on.
    EXPECT_EQ(Screen().CursorX(), 13);
    EXPECT_EQ(Screen().CursorY(), 12);
    // A second Close draws nothing again.
    Screen().FillCharacter(5, 11, 15, '#');
    region.Close();
    // The pattern has '&' at this place, as (6 * 3 + 11 * 7) % 90 = 5 and '!' + 5 is '&'. A '#'
    // that is still there shows that the second Close drew nothing.
    EXPECT_EQ(Screen().Cell(6, 11).character, '#');
}

TEST_F(ConsoleWindowTest, SavedCellsAreReadByPositionAndIndex)
{
    FillPattern();
    CScreenRegion region(nullptr, 20, 30, 4, 2, 0);
    // GetCellAt takes screen positions and not offsets in the region. In a region at (20, 30) with
    // a width of 4, the cell (22, 31) has the index (31 - 30) * 4 + (22 - 20) = 6.
    const CScreenCell cell = region.GetCellAt(22, 31);
    EXPECT_EQ(cell.Character(), Screen().Cell(22, 31).character);
    EXPECT_EQ(cell.Attr(), Screen().Cell(22, 31).attribute);
    EXPECT_EQ(cell.X(), 22);
    EXPECT_EQ(cell.Y(), 31);
    EXPECT_EQ(region.GetCell(6).Character(), cell.Character());  // row 1, column 2 of a width of 4
    // Out of range: the default cell, a blank in 0xE7.
    EXPECT_EQ(region.GetCell(8).Character(), ' ');
    // The region has 4 * 2 = 8 cells, so 8 is the first index past the end. Likewise column 24 is
    // the first one right of columns 20 to 23.
    EXPECT_EQ(region.GetCell(8).Attr(), 0xE7);
    EXPECT_EQ(region.GetCellAt(24, 31).Attr(), 0xE7);
    EXPECT_EQ(region.GetWidthWord(), 4);
}

TEST_F(ConsoleWindowTest, DrawAreaFillsOrOutlinesClippedToTheRegion)
{
    FillPattern();
    const std::vector<ConsoleCell> original = Snapshot();
    CScreenRegion region(nullptr, 10, 10, 6, 5, 0);
    region.DrawArea(MakeCell(0x4E, 'o'), 0, 0, 0, 0, 1);  // the whole region, outline
    for (int y = 10; y < 15; ++y)
    {
        for (int x = 10; x < 16; ++x)
        {
            // The region covers columns 10 to 15 and rows 10 to 14. An outline may touch just
            // these border cells, and the pattern inside has to stay.
            const bool edge = y == 10 || y == 14 || x == 10 || x == 15;
            const ConsoleCell cell = Screen().Cell(x, y);
            if (edge)
            {
                EXPECT_EQ(cell.character, 'o') << x << "," << y;
                EXPECT_EQ(cell.attribute, 0x4E);
            }
            else
            {
                EXPECT_EQ(cell, original[size_t(y * 80 + x)]) << x << "," << y;
            }
        }
    }
    // A fill reaching beyond the region stops at its edge.
    region.DrawArea(MakeCell(0x21, 'f'), 3, 2, 10, 10, 0);
    EXPECT_EQ(RowText(12, 13, 4), std::string("fff") + char(original[12 * 80 + 16].character));
    EXPECT_EQ(RowText(14, 13, 4), std::string("fff") + char(original[14 * 80 + 16].character));
    // These cells lie just below and just left of the clipped fill; the outline drawn before must
    // also survive on the left edge.
    EXPECT_EQ(Screen().Cell(13, 15), original[15 * 80 + 13]);
    EXPECT_EQ(Screen().Cell(12, 12), original[12 * 80 + 12]);
    EXPECT_EQ(Screen().Cell(10, 12).character, 'o');
}

// ---------------------------------------------------------------------------
// Screen files

TEST_F(ConsoleWindowTest, ScreenFileRoundTripRestoresTheScreenAndDeletesTheFile)
{
    SetRegionCellAllocationFailsForTest(true);
    FillPattern();
    const std::vector<ConsoleCell> original = Snapshot();
    {
        // With its margin and shadow the box saves a rectangle at (4, 4) of 22 by 8 cells. Those
        // are the numbers the header has to hold.
        CFrameBox box(nullptr, 5, 5, 20, 6, MakeCell(0x5F, ' '), MakeCell(0xDF, 0xDB));
        EXPECT_FALSE(box.HasCells());
        EXPECT_EQ(box.GetWindowNumber(), 1);
        EXPECT_EQ(box.ScreenFileName(), m_folder + "@SCR0001.ZT@");
        // The file has to be read while the box is open, because closing the box deletes it.
        const std::string data = ReadFile(box.ScreenFileName());
        // Header (left, top, width, height, cursor cell) and one record per cell.
        ASSERT_EQ(data.size(), 9u + 22u * 8u * 5u);
        EXPECT_EQ(uint8_t(data[0]), 4);
        EXPECT_EQ(uint8_t(data[1]), 4);
        EXPECT_EQ(uint8_t(data[2]), 22);
        EXPECT_EQ(uint8_t(data[3]), 8);
        // The first record: the cell at (4, 4) as it was, attribute word
        // little-endian with the engine-buffer bit.
        EXPECT_EQ(uint8_t(data[9]), original[4 * 80 + 4].attribute);
        EXPECT_EQ(uint8_t(data[10]), 0x80);
        EXPECT_EQ(uint8_t(data[11]), original[4 * 80 + 4].character);
        EXPECT_EQ(uint8_t(data[12]), 4);
        EXPECT_EQ(uint8_t(data[13]), 4);
        EXPECT_EQ(g_windowCounter, 2);
    }
    EXPECT_EQ(Snapshot(), original);
    EXPECT_TRUE(FolderFiles().empty());
}

TEST_F(ConsoleWindowTest, StaleScreenFileIsNeverDrawnNorDeleted)
{
    SetRegionCellAllocationFailsForTest(true);
    FillPattern();
    const std::vector<ConsoleCell> original = Snapshot();
    // A file left under the first number, whose cells would paint 'Z' over
    // the whole screen.
    std::string stale;
    stale += char(0);
    stale += char(0);
    stale += char(80);
    stale += char(50);
    // Five zero bytes fill the place of the cursor cell and complete the 9-byte header. The file
    // is thus well formed, and its contents alone would give no reason to turn it down.
    stale += std::string(5, '\0');
    for (int y = 0; y < 50; ++y)
    {
        for (int x = 0; x < 80; ++x)
        {
            stale += char(0x07);
            stale += char(0x80);
            stale += 'Z';
            stale += char(x);
            stale += char(y);
        }
    }
    // This is the very name the first box would choose, as the counter stands at 1.
    const std::string staleName = m_folder + "@SCR0001.ZT@";
    WriteFile(staleName, stale);
    {
        CFrameBox box(nullptr, 30, 20, 10, 4, MakeCell(0x5F, ' '), MakeCell(0xDF, 0xDB));
        EXPECT_EQ(box.GetWindowNumber(), 2) << "the number of the stale file is passed over";
    }
    EXPECT_EQ(Snapshot(), original);
    // Comparing the whole contents shows that the file was neither deleted nor written over.
    EXPECT_EQ(ReadFile(staleName), stale);
}

TEST_F(ConsoleWindowTest, ScreenFileChangedWhileOpenIsClippedOrRefused)
{
    SetRegionCellAllocationFailsForTest(true);
    FillPattern();
    Screen().SetCursor(0, 0);
    const std::vector<ConsoleCell> original = Snapshot();
    // The saved rectangle of the box: columns 29 .. 40, rows 19 .. 24.
    {
        CFrameBox box(nullptr, 30, 20, 10, 4, MakeCell(0x5F, ' '), MakeCell(0xDF, 0xDB));
        // Move some records outside the region and off the screen.
        std::string data = ReadFile(box.ScreenFileName());
        // In turn: the two far corners of the screen, one column left of the region, one row below
        // it, a column off the screen and a row off the screen.
        const uint8_t outside[][2] = {{0, 0}, {79, 49}, {28, 20}, {31, 25}, {200, 20}, {31, 200}};
        size_t record = 9;
        for (const auto& at : outside)
        {
            // The pattern contains no '~', so a single one drawn outside the region would show up
            // in the comparison.
            data[record + 2] = '~';
            data[record + 3] = char(at[0]);
            data[record + 4] = char(at[1]);
            // Every seventh record is changed: numbers 0, 7, 14, 21, 28 and 35 of the 12 * 6 = 72
            // in the file, so the writes stay well inside the data.
            record += 5 * 7;
        }
        WriteFile(box.ScreenFileName(), data);
    }
    const std::vector<ConsoleCell> after = Snapshot();
    for (int y = 0; y < 50; ++y)
    {
        for (int x = 0; x < 80; ++x)
        {
            // Cells inside the rectangle are not compared, since the six whose records were moved
            // away no longer have their old contents in the file.
            if (x < 29 || x > 40 || y < 19 || y > 24)
            {
                ASSERT_EQ(after[size_t(y * 80 + x)], original[size_t(y * 80 + x)]) << x << "," << y;
            }
        }
    }
    EXPECT_TRUE(FolderFiles().empty());

    // A header that is not the region's: nothing of the file is drawn.
    FillPattern();
    std::vector<ConsoleCell> withBox;
    {
        CFrameBox box(nullptr, 30, 20, 10, 4, MakeCell(0x5F, ' '), MakeCell(0xDF, 0xDB));
        // With the file refused there is nothing to restore from, so the box is expected to stay
        // on the screen after it closes. The snapshot has to be taken while it is still open.
        withBox = Snapshot();
        std::string data = ReadFile(box.ScreenFileName());
        // Byte 2 is the width, which is 12 for this region. The file is deleted in the end even
        // though it is not drawn.
        data[2] = char(80);
        WriteFile(box.ScreenFileName(), data);
    }
    EXPECT_EQ(Snapshot(), withBox);
    EXPECT_TRUE(FolderFiles().empty());
}

TEST_F(ConsoleWindowTest, UncreatableFileGivesResult3AndMessage770)
{
    FillPattern();
    // Places the main view on rows 14 to 43, the rows searched for the message further down.
    g_mainView.Define(0, 14, 81, 30, 0xF0);
    CScreenRegion region(nullptr, 0, 0, 10, 1, kRegionScreenFile);
    EXPECT_EQ(region.WriteToFile(m_folder + "missing/dir/@SCR0009"), 3);
    const std::string text = GetMessageTextByNumber(kMsgScreenFileNotCreated);
    // An empty text would be found in every row, and the search below would then pass without any
    // message on the screen.
    ASSERT_FALSE(text.empty());
    bool shown = false;
    for (int y = 14; y < 44; ++y)
    {
        shown = shown || RowText(y, 0, 80).find(text) != std::string::npos;
    }
    EXPECT_TRUE(shown);
    // An existing name is never written over.
    WriteFile(m_folder + "taken.ZT@", "mine");
    // The name is passed without its ending; WriteToFile adds ".ZT@" itself and so meets the file
    // just written.
    EXPECT_EQ(region.WriteToFile(m_folder + "taken"), 3);
    EXPECT_EQ(ReadFile(m_folder + "taken.ZT@"), "mine");
}

// ---------------------------------------------------------------------------
// HTML dump

class HtmlDumpTest : public ConsoleWindowTest
{
protected:
    // Writes the rectangle as a page, returns its text and deletes the file, so that a later dump
    // under the same name finds it free. The checks are EXPECT because ASSERT can only be used in
    // functions that return nothing.
    std::string Dump(uint8_t left, uint8_t top, uint8_t width, uint8_t height, uint8_t flags = kRegionHtmlDump)
    {
        CScreenRegion region(nullptr, left, top, width, height, flags);
        EXPECT_EQ(region.WriteToFile(m_folder + "page"), 0);
        EXPECT_EQ(region.HtmlFileName(), m_folder + "page.htm");
        std::string page = ReadFile(m_folder + "page.htm");
        ::unlink((m_folder + "page.htm").c_str());
        return page;
    }
};

TEST_F(HtmlDumpTest, RowOfBlanksInOneColourHoldsOneColourChangeAndNonBreakingSpaces)
{
    Screen().FillCharacter(0, 3, 80, ' ');
    Screen().FillAttribute(0, 3, 80, 0x1E);
    const std::string page = Dump(0, 3, 80, 1);
    const std::string head = GetMessageTextByNumber(kMsgHtmlPageHead);
    // The head opens one font; the one colour change opens the second.
    EXPECT_EQ(CountOf(page, "<font color="), 1 + CountOf(head, "<font color="));
    EXPECT_EQ(CountOf(page, "<font color=\"#FFFF00\">"), 1u);
    EXPECT_EQ(CountOf(page, "&nbsp;"), 80u);
    // Blanks must appear as the entity, and neither as the UTF-8 bytes of a non-breaking space nor
    // as the single byte 0xA0.
    EXPECT_EQ(page.find("\xC2\xA0"), std::string::npos);
    EXPECT_EQ(page.find('\xA0'), std::string::npos);
    EXPECT_EQ(CountOf(page, "\n<br>"), 1u);
}

TEST_F(HtmlDumpTest, EachForegroundChangeOpensItsColour)
{
    // "ab" in colour 1, "cd" in colour 2 on another background, "e" in colour 1.
    const std::string text = "abcde";
    Screen().SetCursor(0, 0);
    Screen().Write(text);
    Screen().FillAttribute(0, 0, 2, 0x01);
    Screen().FillAttribute(2, 0, 1, 0x02);
    Screen().FillAttribute(3, 0, 1, 0x72);  // background only changes: no new colour
    Screen().FillAttribute(4, 0, 1, 0x01);
    const std::string page = Dump(0, 0, 5, 1);
    // The low four bits of an attribute are the foreground and the high four the background. 0x02
    // and 0x72 share the foreground 2, so "cd" stays in one font element, while the step from 0x72
    // to 0x01 closes it and opens another.
    const size_t first = page.find("<font color=\"#0000CC\">ab</font><font color=\"#00CC00\">cd</font>"
                                   "<font color=\"#0000CC\">e\n<br>");
    EXPECT_NE(first, std::string::npos) << page;
}

TEST_F(HtmlDumpTest, MarkupCharactersAreEscapedAndThePageIsValidUtf8Html)
{
    const std::string shown = "<Esc> & <br> \x84";  // 0x84 is a-umlaut in code page 850
    // A fill of 160 cells runs on from the end of row 0 into row 1 and blanks both rows of the
    // dump.
    Screen().FillCharacter(0, 0, 80 * 2, ' ');
    Screen().FillAttribute(0, 0, 80 * 2, 0x07);
    Screen().SetCursor(2, 1);
    Screen().Write(shown);
    const std::string page = Dump(0, 0, 80, 2);
    EXPECT_NE(page.find("&lt;Esc&gt;&nbsp;&amp;&nbsp;&lt;br&gt;&nbsp;\xC3\xA4"), std::string::npos) << page;
    EXPECT_EQ(page.find("<Esc>"), std::string::npos);
    EXPECT_NE(page.find("charset=utf-8"), std::string::npos) << "the page declares UTF-8";

    // The tool is optional. The checks above need nothing but the page and have already run when
    // the test is skipped here.
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0)
    {
        GTEST_SKIP() << "xmllint is not installed (package libxml2-utils): the page was not validated";
    }
    const std::string path = m_folder + "check.htm";
    WriteFile(path, page);
    const std::string out = m_folder + "xmllint.out";
    const std::string command = "xmllint --html --noout '" + path + "' >'" + out + "' 2>&1";
    const int status = std::system(command.c_str());
    // std::system returns a wait status and not an exit code, so it has to be taken apart. A
    // parser killed by a signal counts as a failure as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(out);
    EXPECT_EQ(ReadFile(out), "");
    // The text survives a parse: xmllint's own text rendering keeps it.
    const std::string textOut = m_folder + "text.out";
    const std::string dumpCommand = "xmllint --html --xpath 'string(//body)' '" + path + "' >'" + textOut + "' 2>/dev/null";
    ASSERT_EQ(std::system(dumpCommand.c_str()), 0);
    // The parser turns the entities back into characters, so the markup signs come out plain and
    // each &nbsp; as the bytes C2 A0.
    EXPECT_NE(ReadFile(textOut).find("<Esc>\xC2\xA0&\xC2\xA0<br>\xC2\xA0\xC3\xA4"), std::string::npos)
        << ReadFile(textOut);
}

TEST_F(HtmlDumpTest, AnnouncementNamesThePageAndSaveScreenAsHtmlUsesTheNextNumber)
{
    // The environment removes the announcer again when it closes.
    SetDumpAnnouncer(&RecordAnnouncement);
    g_windowCounter = 7;
    std::string name;
    EXPECT_EQ(SaveScreenAsHtml(kRegionHtmlDump | kRegionAnnounceDump, &name), 0);
    EXPECT_EQ(name, m_folder + "@SCR0007.htm");
    ASSERT_EQ(g_announced.size(), 1u);
    EXPECT_EQ(g_announced[0], name);
    // One line break for each of the 50 screen rows shows that the whole screen was dumped.
    EXPECT_EQ(CountOf(ReadFile(name), "\n<br>"), 50u);
    // Without the announcement bit nobody is told.
    EXPECT_EQ(SaveScreenAsHtml(kRegionHtmlDump, &name), 0);
    EXPECT_EQ(name, m_folder + "@SCR0008.htm");
    EXPECT_EQ(g_announced.size(), 1u);
    EXPECT_EQ(FolderFiles().size(), 2u) << "an HTML dump writes no screen file";
}

// ---------------------------------------------------------------------------
// Printing into a box

struct PrintCase
{
    const char* what;
    uint8_t column;
    uint8_t row;
    std::string text;
    int screenX;  // where the first visible character lands, -1: nothing printed
    int screenY;
    std::string expected;  // the characters from screenX on
};

// 125 colour escapes (250 bytes), then "xyz": the cut at 250 leaves no
// visible character.
std::string EscapesThenText()
{
    std::string text;
    for (int i = 0; i < 125; ++i)
    {
        // One escape is two bytes, so 125 of them use up exactly the 250 characters that are kept.
        text += "\xDA\xF1";
    }
    return text + "xyz";
}

class PrintInBoxTest : public ConsoleWindowTest, public ::testing::WithParamInterface<PrintCase>
{
};

// The box: columns 10 .. 29 (width 20), rows 10 .. 15 (height 6).
TEST_P(PrintInBoxTest, PlacesAndCutsTheText)
{
    const PrintCase& c = GetParam();
    CFrameBox box(nullptr, 10, 10, 20, 6, MakeCell(0x5F, '.'), MakeCell(0xDF, '.'));
    const std::vector<ConsoleCell> before = Snapshot();
    box.PrintInBox(c.column, c.row, 0x1E, c.text);
    if (c.screenX < 0)
    {
        EXPECT_EQ(Snapshot(), before) << c.what;
        return;
    }
    EXPECT_EQ(RowText(c.screenY, c.screenX, int(c.expected.size())), c.expected) << c.what;
    if (c.screenX > 10)
    {
        // The cell before the text must still hold the fill, which shows that the text does not
        // begin too early. At column 10 the cell to the left is outside the box, so there is
        // nothing to check.
        EXPECT_EQ(Screen().Cell(c.screenX - 1, c.screenY).character, '.') << c.what;
    }
    // Nothing beyond the box's right edge.
    EXPECT_EQ(Screen().Cell(30, c.screenY), before[size_t(c.screenY * 80 + 30)]) << c.what;
}

// A column c lands on screen column 10 + c - 1, so 3 gives 12, and rows work alike. Six centred
// characters start at (20 - 6) / 2 + 1 = 8, screen column 17. With a height of 6, row 250 is the
// first and 249 already lies outside. Literals such as "\xDA\xF1" "ab" are split because the
// compiler would otherwise read the letters a and b as further hex digits of the escape.
INSTANTIATE_TEST_SUITE_P(
    Table, PrintInBoxTest,
    ::testing::Values(
        PrintCase{"plain", 3, 2, "abc", 12, 11, "abc."},
        PrintCase{"centred: (20 - 4) / 2 + 1 = 9", 254, 2, "abcd", 18, 11, "abcd."},
        PrintCase{"right-aligned: 20 - 4 + 1 = 17", 253, 3, "abcd", 26, 12, "abcd"},
        PrintCase{"right-aligned, escapes take no column", 253, 3, "\xDA\xF1" "ab\xDA\xFF" "cd", 26, 12, "abcd"},
        PrintCase{"centred, escapes take no column", 254, 3, "\xDA\xF1" "abcdef\xDA\xFF", 17, 12, "abcdef."},
        PrintCase{"centred line longer than the box starts at 1 and is cut", 254, 2,
                  "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", 10, 11, "0123456789ABCDEFGHIJ"},
        PrintCase{"column beyond the width becomes 1", 40, 4, "xy", 10, 13, "xy."},
        PrintCase{"plain text cut at the box edge", 15, 2, "0123456789", 24, 11, "012345"},
        PrintCase{"row 255 is the lowest", 1, 255, "low", 10, 15, "low."},
        PrintCase{"row 254 is the one above", 1, 254, "up", 10, 14, "up."},
        PrintCase{"row 256 - height is the first", 1, 250, "top", 10, 10, "top."},
        PrintCase{"row beyond the box prints nothing", 1, 7, "no", -1, 0, ""},
        PrintCase{"row 249 prints nothing", 1, 249, "no", -1, 0, ""},
        PrintCase{"column 0 prints nothing", 0, 2, "no", -1, 0, ""},
        PrintCase{"row 0 prints nothing", 2, 0, "no", -1, 0, ""},
        PrintCase{"a line cut at 250 characters", 1, 2, EscapesThenText(), -1, 0, ""}));

TEST_F(ConsoleWindowTest, LinesGoToSuccessiveRowsAndStopAtTheBottom)
{
    CFrameBox box(nullptr, 10, 10, 20, 6, MakeCell(0x5F, '.'), MakeCell(0xDF, '.'));
    const ConsoleCell below = Screen().Cell(11, 16);
    // Row 4 is screen row 13, so the first three lines fill rows 13 to 15 and the fourth would
    // fall on row 16, where the shadow is.
    box.PrintInBox(2, 4, 0x1E, "one\ntwo\nthree\nfour");
    EXPECT_EQ(RowText(13, 11, 4), "one.");
    EXPECT_EQ(RowText(14, 11, 4), "two.");
    EXPECT_EQ(RowText(15, 11, 6), "three.");
    EXPECT_EQ(Screen().Cell(11, 16), below) << "the fourth line lies beyond the box";
    EXPECT_EQ(Screen().Cell(11, 13).attribute, 0x1E);
    // Centring applies to every line on its own.
    box.PrintInBox(254, 1, 0x1E, "ab\nabcd");
    // "ab" starts at column (20 - 2) / 2 + 1 = 10, screen column 19, and "abcd" one column further
    // left at 18.
    EXPECT_EQ(RowText(10, 18, 4), ".ab.");
    EXPECT_EQ(RowText(11, 18, 4), "abcd");
    // The title goes to column 3 of row 1 in the frame's attribute.
    box.PrintTitle("T");
    EXPECT_EQ(Screen().Cell(12, 10).character, 'T');
    EXPECT_EQ(Screen().Cell(12, 10).attribute, 0x5F);
}

// ---------------------------------------------------------------------------
// The line editor

class EditLineTest : public ConsoleWindowTest
{
protected:
    // Runs EditLine until the scripted input is used up; the last result.
    int Run(CFrameBox& box, std::string& value, uint8_t maxLength)
    {
        int result = kEditGoing;
        // Both places are asked because a key may already have been taken from the back end and be
        // waiting in g_consoleInput. Input that follows an Enter or Esc is left for the next run,
        // and with no input at all the result is kEditGoing without a call.
        while (m_backend->PendingEvents() > 0 || g_consoleInput.IsKeyPending())
        {
            result = box.EditLine(2, 3, value, maxLength);
            if (result != kEditGoing)
            {
                break;
            }
        }
        return result;
    }
};

TEST_F(EditLineTest, EditingKeysWorkAtTheCursor)
{
    CFrameBox box(nullptr, 10, 10, 30, 6, MakeCell(0x5F, ' '), MakeCell(0xDF, ' '));
    std::string value;
    m_backend->PushText("ab");
    m_backend->PushKey(platform::kVkLeft, 0);
    m_backend->PushText("X");    // aXb, cursor behind X
    m_backend->PushKey(platform::kVkHome, 0);
    m_backend->PushKey(platform::kVkDelete, 0);  // Xb
    m_backend->PushKey(platform::kVkEnd, 0);
    m_backend->PushKey(platform::kVkBack, 0x08);  // X
    m_backend->PushKey(platform::kVkRight, 0);    // stays at the end
    m_backend->PushText("yz");  // Xyz
    m_backend->PushKey(platform::kVkHome, 0);
    m_backend->PushKey(platform::kVkRight, 0);
    m_backend->PushKey(platform::kVkBack, 0x08);  // yz, cursor 0
    m_backend->PushKey(platform::kVkBack, 0x08);  // nothing before the cursor
    EXPECT_EQ(Run(box, value, 20), kEditGoing);
    EXPECT_EQ(value, "yz");
    EXPECT_EQ(box.EditCursor(), 0);
    // The field at box column 2, row 3: screen (11, 12); cursor cell in 0xE0.
    EXPECT_EQ(RowText(12, 11, 3), "yz ");
    EXPECT_EQ(Screen().Cell(11, 12).attribute, 0xE0);
    EXPECT_EQ(Screen().Cell(12, 12).attribute, 0x0E);
    EXPECT_EQ(Screen().Cell(13, 12).attribute, 0x0E);
    // Tab goes to the end; Enter ends the edit with the value kept.
    m_backend->PushKey(platform::kVkTab, 0x09);
    m_backend->PushText("w\r");
    // The second run goes on with the same box and value. Tab has to move the cursor from 0 to the
    // end first, or the "w" would land in front of "yz".
    EXPECT_EQ(Run(box, value, 20), kEditEnter);
    EXPECT_EQ(value, "yzw");
}

TEST_F(EditLineTest, LengthIsHeldToTheBoxAndEscEmptiesTheValue)
{
    CFrameBox box(nullptr, 10, 10, 10, 6, MakeCell(0x5F, ' '), MakeCell(0xDF, ' '));
    std::string value = "pre";
    m_backend->PushText("123456789");
    EXPECT_EQ(Run(box, value, 50), kEditGoing);
    // The box's limit wins over the 50 asked for. The typing starts behind the three characters
    // already there, so four digits fit and the other five are dropped.
    EXPECT_EQ(value, "pre1234") << "at most the box width - 3 = 7 characters";
    // The field never reaches beyond the box.
    EXPECT_EQ(Screen().Cell(19, 12).attribute, 0xDF);
    EXPECT_EQ(Screen().Cell(20, 12).attribute, kFrameShadowAttribute);
    m_backend->PushKey(platform::kVkEscape, 0x1B);
    EXPECT_EQ(Run(box, value, 50), kEditEscape);
    EXPECT_TRUE(value.empty());
}

TEST_F(EditLineTest, ClickOnAHotKeyLetterActsAsEnterForOAndEscForOthers)
{
    CFrameBox box(nullptr, 10, 10, 40, 6, MakeCell(0x5F, ' '), MakeCell(0xDF, ' '));
    // Two buttons: "O" and "C", each letter followed by 0x8F cells.
    Screen().SetCursor(20, 14);
    // The "O" stands in column 20 and the "C" in column 24. The button cells behind them are
    // columns 21 to 23 and 25 to 29, so the clicks at 22 and 27 hit a button beside its letter and
    // not on it.
    Screen().Write(std::string("Ok  Cancel"));
    Screen().FillAttribute(20, 14, 1, 0x5E);
    Screen().FillAttribute(21, 14, 3, kButtonAttribute);
    Screen().FillAttribute(24, 14, 1, 0x5E);
    Screen().FillAttribute(25, 14, 5, kButtonAttribute);
    std::string value = "abc";
    m_backend->PushEvent(ConsoleInputEvent::Mouse(22, 14, platform::kMouseLeftButton));
    EXPECT_EQ(Run(box, value, 20), kEditEnter);
    EXPECT_EQ(value, "abc");
    m_backend->PushEvent(ConsoleInputEvent::Mouse(27, 14, platform::kMouseLeftButton));
    EXPECT_EQ(Run(box, value, 20), kEditEscape);
    EXPECT_TRUE(value.empty());
    // A click on plain box text does nothing.
    value = "x";
    // This cell is inside the box, but it has the fill's attribute and not kButtonAttribute.
    m_backend->PushEvent(ConsoleInputEvent::Mouse(35, 12, platform::kMouseLeftButton));
    EXPECT_EQ(Run(box, value, 20), kEditGoing);
    EXPECT_EQ(value, "x");
}

// ---------------------------------------------------------------------------
// The start views

TEST_F(ConsoleWindowTest, StartViewsShowTheCaptionsDownTheirColumns)
{
    // Overwrites the frame drawn in SetUp, so that the blanks and colours checked below must come
    // from the two calls that follow.
    FillPattern();
    DefineStartFrame(g_screenLayout);
    InitStartViews();
    const std::string info = "|Info|";
    const std::string status = "Status";
    // Both captions are six characters long and run downwards in column 0, one letter a row: the
    // first over rows 7 to 12, the second over rows 44 to 49, the last row of the screen.
    for (size_t i = 0; i < 6; ++i)
    {
        EXPECT_EQ(Screen().Cell(0, int(7 + i)).character, uint8_t(info[i]));
        EXPECT_EQ(Screen().Cell(0, int(7 + i)).attribute, 0x1F);
        EXPECT_EQ(Screen().Cell(0, int(44 + i)).character, uint8_t(status[i]));
        EXPECT_EQ(Screen().Cell(0, int(44 + i)).attribute, 0x1F);
    }
    // The main view, rows 14 .. 43, is cleared in 0xF0; the info view in 0x17.
    EXPECT_EQ(RowText(20, 0, 80), std::string(80, ' '));
    EXPECT_EQ(Screen().Cell(40, 30).attribute, 0xF0);
    EXPECT_EQ(Screen().Cell(40, 9).attribute, 0x17);
    EXPECT_EQ(Screen().Cell(40, 9).character, ' ');
    // The layout record as the start frame uses it.
    EXPECT_EQ(g_mainView.m_top, 14);
    EXPECT_EQ(g_mainView.m_height, 30);
    EXPECT_EQ(g_statusView.m_top, 44);
    EXPECT_EQ(g_titleView.m_top, 4);
    EXPECT_EQ(g_infoView.m_left, 2);
}

}  // namespace
