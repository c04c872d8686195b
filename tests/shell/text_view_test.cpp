// Tests of text views: the writer's wrapping, scrolling and in-band codes,
// clearing, the printers and ShowF (mostly with outside text), output of
// width-0 views, and the two markup helpers.
#include "engine/shell/text_view.h"

#include "engine/shell/console_screen.h"
#include "engine/shell/msg_token.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "tests/shell/console_test_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

void NoSleep(uint32_t) {}
// The slots are clock, sleep, tick counter and raw clock, in that order. The sleep alone is
// filled, and it returns at once, so a pause in the code under test costs no real time.
const platform::TimeSource kNoSleep{nullptr, NoSleep, nullptr, nullptr};

// The sink is a plain function with no context argument, so what it collects has to sit in a
// global. SetUp empties it for each test.
std::vector<std::string> g_logged;
void LogSink(const std::string& text)
{
    g_logged.push_back(text);
}

// Stands in for the message catalogue. The text for 42 holds a conversion on purpose: a test can
// then tell a token that was merely expanded ("Copy %s") from one that was expanded and then
// formatted.
std::string FakeLookup(const char* key)
{
    const int number = MsgTokenNumber(reinterpret_cast<const unsigned char*>(key), 3);
    return number == 42 ? "Copy %s" : "?";
}

// A console on the memory back end, the whole buffer dots in attribute 0x07,
// and a view of 10 x 3 cells at (5, 10) in attribute 0x1E: it writes columns
// 5 .. 13 (right is 14) of rows 10 .. 12.
class TextViewTest : public ::testing::Test
{
protected:
    static constexpr int kLeft = 5, kTop = 10;

    void SetUp() override
    {
        console_test::ConsoleTestOptions options;
        options.realCatalogue = false;
        options.lookup = FakeLookup;
        options.time = &kNoSleep;
        options.startFrame = false;
        m_env.Open(options);
        // A fatal assertion inside Open returns from Open alone, so without this check SetUp would
        // go on to use a console that did not start.
        if (HasFatalFailure())
            return;
        m_savedMain = g_mainView;
        Dots();
        m_view.Define(kLeft, kTop, 10, 3, 0x1E);
        g_logged.clear();
    }
    void TearDown() override
    {
        // A test may end with LogSink still installed, as the width-0 test does, so the sink is
        // removed here for all of them.
        SetProtocolLogSink(nullptr);
        // Some tests redefine the global main view. Putting the copy back keeps their geometry
        // from reaching later tests.
        g_mainView = m_savedMain;
        m_env.Close();
    }
    static void Dots()
    {
        // One fill of 80 * 50 = 4,000 cells from (0, 0) runs on from row to row. Dots make an
        // untouched cell differ from one that was blanked.
        g_consoleHandle->FillCharacter(0, 0, 80 * 50, '.');
        g_consoleHandle->FillAttribute(0, 0, 80 * 50, 0x07);
    }
    // Characters of columns 5 .. 14 of row y.
    static std::string Row(int y, int from = kLeft, int count = 10)
    {
        // Reads the raw character codes from the screen, not from the view. The default ten
        // columns include column 14, so each comparison also shows whether the writer left the
        // right column alone.
        std::string text;
        for (int x = from; x < from + count; ++x)
            text += char(g_consoleHandle->Cell(x, y).character);
        return text;
    }
    static uint8_t Attr(int x, int y) { return g_consoleHandle->Cell(x, y).attribute; }

    console_test::CConsoleTestEnvironment m_env;
    CTextView m_view;
    CTextView m_savedMain;
};

TEST_F(TextViewTest, DefineLimitsWidthAndSetsTheCorners)
{
    // Right and bottom are inclusive: 5 + 10 - 1 = 14 and 10 + 3 - 1 = 12.
    EXPECT_EQ(m_view.m_right, 14);
    EXPECT_EQ(m_view.m_bottom, 12);
    EXPECT_EQ(m_view.m_cursorX, kLeft);
    EXPECT_EQ(m_view.m_cursorY, kTop);
    // The view keeps the address of the handle variable, not the handle's value.
    EXPECT_EQ(m_view.m_console, &g_consoleHandle);

    CTextView wide;
    // The width is held to 81 - left: 81 at column 0, 51 at column 30, and 0 rather than a
    // negative number at column 90. With 81 the right column is 80, one past the screen, so a
    // writer that stops before it can still fill columns 0 .. 79.
    wide.Define(0, 0, 200, 5, 0x07);
    EXPECT_EQ(wide.m_width, 81);
    EXPECT_EQ(wide.m_right, 80);
    wide.Define(30, 0, 200, 5, 0x07);
    EXPECT_EQ(wide.m_width, 51);
    wide.Define(90, 0, 10, 5, 0x07);
    EXPECT_EQ(wide.m_width, 0);
}

// One call of WriteViewText and the screen it must leave. The column is a screen column, while the
// row counts from the top of the view. The fourth expected row is the one just below the view.
struct WriteCase
{
    const char* name;
    int cursorX, cursorY;  // the view's cursor before (-1: as defined)
    bool erase;
    // 0xFF takes the column alone from the cursor. With the cursor at (9, 11) and row 0, "xyzuvw"
    // starts at column 9 of screen row 10, not row 11, and its last letter wraps to column 5.
    uint8_t column;
    uint16_t row;
    std::string text;
    std::string rows[4];  // columns 5 .. 14 of rows 10 .. 13 afterwards
    int endX, endY;
};

TEST_F(TextViewTest, WriterTable)
{
    const std::string kDots = "..........";
    const std::string kBlank = "         .";  // a scrolled-in row: column 14 is never touched
    // Scrolling moves columns 5 .. 13 of the view's rows and nothing else. "ABCDEFGHIJK" on the
    // bottom row fills nine columns, the wrap moves them up to row 11, and "JK" lands on a blanked
    // row 12 whose column 14 is still a dot. With row = height, "AB" goes to row 13. The line feed
    // then scrolls the view and puts "CD" on row 12, while "AB" stays where it is, outside the
    // scrolled area.
    const WriteCase cases[] = {
        {"wraps before the right column", -1, -1, false, kLeft, 0, "ABCDEFGHIJKL",
         {"ABCDEFGHI.", "JKL.......", kDots, kDots}, 8, 11},
        {"scrolls when wrapping on the bottom row", -1, -1, false, kLeft, 2, "ABCDEFGHIJK",
         {kDots.substr(0, 9) + ".", "ABCDEFGHI.", "JK       .", kDots}, 7, 12},
        {"line feed at the bottom row scrolls", -1, -1, false, kLeft, 2, "AB\nCD",
         {kDots, "AB........", "CD       .", kDots}, 7, 12},
        {"line feed goes to the start column", -1, -1, false, 8, 0, "AB\nCD",
         {"...AB.....", "...CD.....", kDots, kDots}, 10, 11},
        {"an explicit column is the start column of wrapped lines", -1, -1, false, 8, 0, "ABCDEFGH",
         {"...ABCDEF.", "...GH.....", kDots, kDots}, 10, 11},
        {"column 0xFF continues at the cursor, wraps to the left column", 9, 11, false, 0xFF, 0, "xyzuvw",
         {"....xyzuv.", "w.........", kDots, kDots}, 6, 11},
        {"columns are clamped to the view", -1, -1, false, 2, 1, "ab",
         {kDots, "ab........", kDots, kDots}, 7, 11},
        {"0xBD 0xBD prints 0xDA, a lone 0xBD prints itself", -1, -1, false, kLeft, 0, "a\xBD\xBD" "b\xBD" "c",
         {"a\xDA" "b\xBD" "c.....", kDots, kDots, kDots}, 10, 10},
        {"a trailing 0xDA is ignored", -1, -1, false, kLeft, 0, "ab\xDA", {"ab........", kDots, kDots, kDots}, 7, 10},
        {"colour escapes take no column", -1, -1, false, kLeft, 0, "\xDA\xF1" "abc\xDA\xFF" "def",
         {"abcdef....", kDots, kDots, kDots}, 11, 10},
        {"characters below 13 take no column, CR is printed", -1, -1, false, kLeft, 0, "a\x01\tb\x0C\rc",
         {"ab\rc......", kDots, kDots, kDots}, 9, 10},
        {"erase flag: every byte printable", -1, -1, true, kLeft, 0, "\xDA\xF1" "a\nb",
         {"\xDA\xF1" "a\nb.....", kDots, kDots, kDots}, 10, 10},
        {"row = height writes below the view, then scrolls back into it", -1, -1, false, kLeft, 3, "AB\nCD",
         {kDots, kDots, "CD       .", "AB........"}, 7, 12},
        {"rows past height are held at bottom + 1", -1, -1, false, kLeft, 40, "AB",
         {kDots, kDots, kDots, "AB........"}, 7, 13},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        Dots();
        // Defining the view again puts the cursor back at its top left corner, so no case depends
        // on where the one before it ended.
        m_view.Define(kLeft, kTop, 10, 3, 0x1E);
        if (c.cursorX >= 0) {
            m_view.m_cursorX = uint8_t(c.cursorX);
            m_view.m_cursorY = uint8_t(c.cursorY);
        }
        m_view.m_eraseFlag = c.erase ? 1 : 0;
        m_view.WriteViewText(c.column, c.row, 0xF0, c.text);
        for (int r = 0; r < 4; ++r)
            EXPECT_EQ(Row(kTop + r), c.rows[r]) << "row " << kTop + r;
        EXPECT_EQ(m_view.m_cursorX, c.endX);
        EXPECT_EQ(m_view.m_cursorY, c.endY);
        // The console's own cursor must follow the view's, also when that stands on the row below
        // the view.
        EXPECT_EQ(g_consoleHandle->CursorX(), c.endX);
        EXPECT_EQ(g_consoleHandle->CursorY(), c.endY);
        // The erase flag serves a single write: the writer resets it, so escapes and line feeds in
        // the next text work again.
        EXPECT_EQ(m_view.m_eraseFlag, 0);
        // Nothing outside the view's rows and the row below them.
        EXPECT_EQ(Row(kTop - 1, 0, 80), std::string(80, '.'));
        EXPECT_EQ(Row(kTop + 4, 0, 80), std::string(80, '.'));
    }
}

TEST_F(TextViewTest, ColourEscapesSwitchAndRestoreTheAttribute)
{
    // 0xDA 0xF1: attribute 0xF0; 0xDA 0xFF: back to the one in force before.
    m_view.WriteViewText(kLeft, 0, 0x1F, "\xDA\xF1" "abc\xDA\xFF" "def");
    for (int x = kLeft; x < kLeft + 3; ++x)
        EXPECT_EQ(Attr(x, kTop), 0xF0) << x;
    for (int x = kLeft + 3; x < kLeft + 6; ++x)
        EXPECT_EQ(Attr(x, kTop), 0x1F) << x;

    // Two changes, then back twice: the previous attribute itself stays.
    Dots();
    m_view.WriteViewText(kLeft, 0, 0x1F, "a\xDA\x31" "b\xDA\x41" "c\xDA\xFF" "d\xDA\xFF" "e");
    // Only one earlier attribute is remembered, not a stack. "c" is in 0x40, the first 0xFF goes
    // back to 0x30 for "d", and the second leaves "e" in 0x30 instead of reaching 0x1F.
    const uint8_t expected[] = {0x1F, 0x30, 0x40, 0x30, 0x30};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Attr(kLeft + i, kTop), expected[i]) << i;

    // The erase flag writes in the default attribute, whatever is asked.
    Dots();
    m_view.m_eraseFlag = 1;
    m_view.WriteViewText(kLeft, 0, 0xCF, "xy");
    EXPECT_EQ(Attr(kLeft, kTop), 0x1E);
    EXPECT_EQ(Attr(kLeft + 1, kTop), 0x1E);

    // Scrolled-in rows are blank in the default attribute.
    Dots();
    m_view.WriteViewText(kLeft, 2, 0xF0, "a\nb");
    // The line feed scrolls, and "b" covers just column 5 of the new row. Columns 6 .. 13 show the
    // view's own 0x1E, not the 0xF0 asked for, and column 14 keeps the background's 0x07.
    EXPECT_EQ(Attr(kLeft + 1, kTop + 2), 0x1E);
    EXPECT_EQ(Attr(kLeft + 8, kTop + 2), 0x1E);
    EXPECT_EQ(Attr(kLeft + 9, kTop + 2), 0x07);
}

TEST_F(TextViewTest, WritesNearTheScreenEdgeAreClipped)
{
    // A full-width view on the last three rows: row = height lies outside
    // the buffer, and long text scrolls over and over.
    CTextView last;
    last.Define(0, 47, 81, 3, 0x17);
    // Row 3 is screen row 50, one past the buffer, so the first 80 characters are clipped. The
    // first wrap scrolls back into the view, and the remaining 220 pass through row 49 as 80, 80
    // and 60.
    last.WriteViewText(0, 3, 0xF0, std::string(300, 'Z'));
    EXPECT_EQ(Row(46, 0, 80), std::string(80, '.'));
    EXPECT_EQ(Row(49, 0, 80).substr(0, 1), "Z");
    EXPECT_LT(last.m_cursorY, 50);

    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "line " + std::to_string(i) + "\n" + std::string(120, char('a' + i % 26));
    last.WriteViewText(0xFF, 2, 0xF0, text);
    EXPECT_EQ(Row(46, 0, 80), std::string(80, '.'));
    // The last round has i = 39, and 39 % 26 = 13 gives 'n'. Its 120 letters fill one row of 80
    // and leave 40 on the bottom row, followed by blanks.
    EXPECT_EQ(Row(49, 0, 79), std::string(40, 'n') + std::string(39, ' '));

    // A view one column wide has no column to write in.
    CTextView narrow;
    // Left and right are both 79 here, and the writer stops before the right column.
    narrow.Define(79, 0, 1, 2, 0x17);
    narrow.WriteViewText(79, 0, 0xF0, "abc\ndef");
    EXPECT_EQ(g_consoleHandle->Cell(79, 0).character, '.');
    EXPECT_EQ(g_consoleHandle->Cell(79, 1).character, '.');
}

TEST_F(TextViewTest, PrintAtContinuesAtTheCursor)
{
    m_view.PrintAt(kLeft, 0xF0, "abc");
    m_view.PrintAt(0xFF, 0x2F, "def");
    EXPECT_EQ(Row(kTop), "abcdef....");
    EXPECT_EQ(Attr(kLeft + 3, kTop), 0x2F);
    // Unlike 0xFF, a value such as 90 makes the cursor column the start column as well. The cursor
    // stands at 11, so "gh" goes there and "ij" starts at column 11 of the next row, not at column
    // 5.
    m_view.PrintAt(90, 0xF0, "gh\nij");  // 80 or more: the cursor column, which is the start column
    EXPECT_EQ(Row(kTop), "abcdefgh..");
    EXPECT_EQ(Row(kTop + 1), "......ij..");

    // The cursor row is clamped into the view.
    m_view.m_cursorY = 30;
    m_view.m_cursorX = kLeft;
    m_view.PrintAt(0xFF, 0xF0, "k");
    EXPECT_EQ(Row(kTop + 2), "k.........");

    // The plain form expands message tokens; the message string form writes
    // its text as it holds it.
    Dots();
    m_view.Define(kLeft, kTop, 10, 3, 0x1E);
    // PrintAt expands the token but does not format, so the "%s" of the catalogue text reaches the
    // screen as it is.
    m_view.PrintAt(kLeft, 0xF0, (MsgToken(42) + "!").c_str());
    EXPECT_EQ(Row(kTop), "Copy %s!..");
    m_view.m_cursorY = kTop + 1;
    m_view.PrintAt(kLeft, 0xF0, CMsgString::Raw(MsgToken(42)));
    // The token takes three cells, the first showing 0xF9, and seven dots complete the ten
    // columns.
    EXPECT_EQ(Row(kTop + 1), "\xF9" + MsgToken(42).substr(1) + ".......");
}

TEST_F(TextViewTest, ClearAndClearLine)
{
    m_view.Clear();
    for (int y = kTop; y < kTop + 3; ++y)
        for (int x = kLeft; x <= kLeft + 9; ++x)  // the whole rectangle, right column included
            ASSERT_EQ(g_consoleHandle->Cell(x, y), (platform::ConsoleCell{' ', 0x1E})) << x << "," << y;
    EXPECT_EQ(Row(kTop - 1, 0, 80), std::string(80, '.'));
    EXPECT_EQ(Row(kTop + 3, 0, 80), std::string(80, '.'));
    EXPECT_EQ(m_view.m_cursorX, kLeft);
    // Clear leaves the cursor on the bottom row, not the top one. The next PrintAt therefore
    // starts on row 12, and a line feed there scrolls.
    EXPECT_EQ(m_view.m_cursorY, kTop + 2);

    Dots();
    // The cursor is put in the middle of the row to show that ClearLine starts at the left column
    // regardless. It blanks all ten columns, right one included, in the attribute passed in.
    m_view.m_cursorX = 9;
    m_view.m_cursorY = kTop + 1;
    m_view.ClearLine(0x4C);
    EXPECT_EQ(Row(kTop + 1, 0, 20), ".....          .....");
    EXPECT_EQ(Attr(kLeft + 9, kTop + 1), 0x4C);
    EXPECT_EQ(m_view.m_cursorX, kLeft);
    EXPECT_EQ(m_view.m_cursorY, kTop + 1);

    // 80 blanks at most, cut at the screen's edge.
    CTextView wide;
    // At column 10 the width becomes 71, so the last blank would fall on column 80. It must be
    // dropped and not run on into row 21.
    wide.Define(10, 20, 81, 2, 0x07);
    wide.ClearLine(0x11);
    EXPECT_EQ(Row(20, 0, 80), std::string(10, '.') + std::string(70, ' '));
    EXPECT_EQ(Row(21, 0, 80), std::string(80, '.'));
}

TEST_F(TextViewTest, PrintersSetTheirAttributeAndContinue)
{
    struct Printer
    {
        const char* name;
        // The result is the number of conversion errors, 0 when the format and its arguments fit.
        // Lambdas without captures convert to this plain pointer.
        unsigned (*print)(CTextView&);
        uint8_t attribute;
    };
    const Printer printers[] = {
        {"info", [](CTextView& v) { return PrintInfo(v, "%s", "ab"); }, 0xE0},
        {"ok", [](CTextView& v) { return PrintOk(v, "%s", "ab"); }, 0xF2},
        {"error", [](CTextView& v) { return PrintError(v, "%s", "ab"); }, 0xCF},
        {"error text", [](CTextView& v) { return PrintErrorText(v, "ab"); }, 0xCF},
        {"colour", [](CTextView& v) { return PrintColor(v, 0x3B, "%s", "ab"); }, 0x3B},
    };
    for (const Printer& p : printers) {
        SCOPED_TRACE(p.name);
        Dots();
        m_view.Define(kLeft, kTop, 10, 3, 0x1E);
        m_view.m_cursorX = 7;
        // A leftover message column that the printer must override with 0xFF. If it were used, 3
        // would be clamped to column 5 and "ab" would not appear at the cursor, column 7.
        m_view.m_messageColumn = 3;
        EXPECT_EQ(p.print(m_view), 0u);
        EXPECT_EQ(Row(kTop), "..ab......");
        EXPECT_EQ(Attr(7, kTop), p.attribute);
        EXPECT_EQ(m_view.m_messageAttribute, p.attribute);
        EXPECT_EQ(m_view.m_messageColumn, 0xFF);
        EXPECT_TRUE(m_view.m_text.empty());
    }
}

TEST_F(TextViewTest, OutsideTextIsPrintedLiterally)
{
    // Seven characters that would be three conversions if the text were ever taken as a format. As
    // an argument it must come out unchanged, so two prints fill columns 0 .. 13.
    const std::string name = "a%s%n%d";
    CTextView wide;
    wide.Define(0, 20, 81, 5, 0x07);
    EXPECT_EQ(PrintError(wide, "%s", name), 0u);
    EXPECT_EQ(PrintInfo(wide, "%s\n", name), 0u);
    EXPECT_EQ(Row(20, 0, 15), name + name + ".");
    EXPECT_EQ(Row(21, 0, 8), "........");
    EXPECT_EQ(wide.m_cursorX, 0);
    EXPECT_EQ(wide.m_cursorY, 21);

    g_mainView.Define(0, 30, 81, 5, 0x07);
    EXPECT_EQ(ShowF("%s", name), 0u);
    EXPECT_EQ(Row(30, 0, 8), "a%s%n%d.");
    EXPECT_EQ(Attr(0, 30), 0xF0);

    // Arguments are never expanded; the format is.
    EXPECT_EQ(ShowF(MsgToken(42) + "|", MsgToken(42)), 0u);
    // The format is expanded first, to "Copy %s|", and formatted afterwards. The argument is put
    // in after that step, so its token stays: 5 + 3 + 1 = 9 columns from column 7.
    EXPECT_EQ(Row(30, 7, 9), "Copy \xF9" + MsgToken(42).substr(1) + "|");
}

TEST_F(TextViewTest, TextUsedAsTheFormatIsFormatted)
{
    // A conversion without an argument prints "<?>" and counts as an error.
    g_mainView.Define(0, 30, 81, 5, 0x07);
    // ShowText takes its text as the format: "%d" finds no argument and "%%" becomes one percent
    // sign. Outside text therefore belongs in an argument of ShowF, as in the test above.
    EXPECT_EQ(ShowText("50%d%%"), 1u);
    EXPECT_EQ(Row(30, 0, 8), "50<?>%..");

    CTextView wide;
    wide.Define(0, 20, 81, 5, 0x07);
    EXPECT_EQ(PrintErrorText(wide, "x%dy"), 1u);
    EXPECT_EQ(Row(20, 0, 8), "x<?>y...");
}

TEST_F(TextViewTest, LengthLimits)
{
    SetProtocolLogSink(LogSink);
    CTextView wide;
    wide.Define(0, 0, 81, 50, 0x07);
    PrintInfo(wide, "%s", std::string(2000, 'q'));
    ASSERT_EQ(g_logged.size(), 1u);
    // The printers cut their formatted text to 899 characters, and the log gets the cut text.
    EXPECT_EQ(g_logged[0], std::string(899, 'q'));

    // ShowF is not copied to the protocol log; its limit is 1,019.
    g_mainView.Define(0, 0, 0, 1, 0x07);
    ::testing::internal::CaptureStdout();
    ShowF("%s", std::string(2000, 'r'));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string(1019, 'r'));
    EXPECT_EQ(g_logged.size(), 1u);

    // No sink: nothing handed on.
    SetProtocolLogSink(nullptr);
    PrintOk(wide, "x");
    EXPECT_EQ(g_logged.size(), 1u);
}

TEST_F(TextViewTest, WidthZeroViewsWriteReadableUtf8ToStandardOutput)
{
    SetProtocolLogSink(LogSink);
    CTextView stdoutView;
    stdoutView.Define(0, 0, 0, 1, 0x07);
    // An unchanged generation afterwards is the sign that the console was left alone.
    const uint64_t generation = g_consoleHandle->Generation();
    ::testing::internal::CaptureStdout();
    // The literal is split after \xF1 because a hex escape takes in every hex digit that follows,
    // and c, a and f are hex digits. The colour escapes, the 0xFE and 0xFD marks and the 0x01 are
    // dropped on output, the 0xBD pair becomes one box corner, and the line feed stays.
    PrintInfo(stdoutView, "%s", "\xDA\xF1" "caf\x82 \xBD\xBD \xFEx\xFD\xDA\xFF\x01!\n");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // 0x82 is e acute, 0xDA the box corner U+250C in code page 850.
    EXPECT_EQ(out, "caf\xC3\xA9 \xE2\x94\x8C x!\n");
    EXPECT_EQ(g_consoleHandle->Generation(), generation);
    // The log receives the engine text as formatted.
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_logged[0], "\xDA\xF1" "caf\x82 \xBD\xBD \xFEx\xFD\xDA\xFF\x01!\n");
}

TEST(StripMarkupTest, Table)
{
    struct Case
    {
        std::string in;
        bool dashes;
        std::string out;
    };
    // 0xDA takes the next byte with it, even a line feed, and is dropped alone at the end of the
    // text. With the dash flag the blanks go as well as the dashes. 0xBD is kept as it is, pairs
    // included.
    const Case cases[] = {
        {"a\r\nb", false, "a\r\nb"},
        {"\x01" "a\tb\x0C\x0B", false, "ab"},
        {"x\xDA\xF1y\xDA\xFFz", false, "xyz"},
        {"\xDA\n", false, ""},
        {"ab\xDA", false, "ab"},
        {"\xFEname\xFD rest", false, "name rest"},
        {"a - b-c", false, "a - b-c"},
        {"a - b-c", true, "abc"},
        {"\xBD\xBD\xBD", false, "\xBD\xBD\xBD"},
    };
    for (const Case& c : cases) {
        // StripMarkup works in place and returns the new length, so each overload gets its own
        // copy of the input.
        std::string text = c.in;
        EXPECT_EQ(StripMarkup(text, c.dashes), c.out.size());
        EXPECT_EQ(text, c.out);
        CMsgString message = CMsgString::Raw(c.in);
        EXPECT_EQ(StripMarkup(message, c.dashes), c.out.size());
        EXPECT_EQ(message.Str(), c.out);
    }
}

TEST(AttributeMaskTest, Table)
{
    struct Case
    {
        const char* name;
        std::string in;
        std::string mask;
    };
    const std::string D = "\xDF";
    const std::string red = "\xDA\x45";  // the escape for attribute 0x44
    // The mask has one character for each printed column, 0xDF where highlighted and a blank
    // elsewhere, then a line feed. In the 0xFE case the marks take a column too: the first span
    // gives four 0xDF, for both marks and "bc", and the later marks and letters give four blanks.
    // Once another escape has ended the highlight, a second 0xE2 yields the red escape and a
    // blank.
    const Case cases[] = {
        {"plain", "ab", "  \n"},
        {"highlight on and off", "a\xDA\xE2" "bc\xDA\xFF" "d", " " + D + D + " \n"},
        {"off for the rest of the text", "\xDA\xE2" "a\xDA\xF1" "b\xDA\xE2" "c", D + " " + red + " \n"},
        {"other escapes before it", "\xDA\x1F" "a\xDA\xE2" "b", red + " " + D + "\n"},
        {"first 0xFE span only", "a\xFE" "bc\xFE" "d\xFE" "e\xFE", " " + D + D + D + D + "    \n"},
        {"0xBD 0xBD is one column", "\xBD\xBDx", "  \n"},
        {"empty", "", "\n"},
        {"trailing escape", "a\xDA", " \n"},
    };
    for (const Case& c : cases) {
        // Starts with text in it to show that the mask is replaced, not appended to, even for
        // empty input.
        std::string mask = "old";
        BuildAttributeMask(c.in, mask);
        EXPECT_EQ(mask, c.mask) << c.name;
    }
}

}  // namespace
