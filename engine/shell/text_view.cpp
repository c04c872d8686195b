/*
 * Draws text with embedded colour codes into a rectangle of the console, wrapping and scrolling
 * inside it. FormatAndWriteArgs formats into the view's own buffer and goes through PrintAt to
 * WriteViewText, which splits the text into runs of one attribute for PutRun. Define must set the
 * geometry first; a view of width 0 sends formatted messages to standard output as UTF-8 instead.
 * The view keeps its cursor between calls, so one text can continue where the last ended. The
 * markup helpers at the end remove or measure the same codes without drawing.
 */
#include "engine/shell/text_view.h"

#include <algorithm>
#include <cstdio>

#include "platform/console.h"
#include "platform/cp850.h"

namespace
{

// Null means no log; SetProtocolLogSink(nullptr) switches it off again.
ProtocolLogSink g_protocolLogSink = nullptr;

// Writes one run of characters at (x, y) in `attribute`, cut at the right
// edge of the buffer and dropped when it starts outside it.
void PutRun(ConsoleHandle handle, int x, int y, uint8_t attribute, const std::string& run)
{
    // Runs that start outside the buffer are dropped here, so callers need not check the view
    // against the real console size.
    if (handle == nullptr || run.empty() || x < 0 || y < 0 || x >= handle->Columns() || y >= handle->Rows())
        return;
    const size_t room = size_t(handle->Columns() - x);
    handle->SetAttribute(attribute);
    handle->SetCursor(x, y);
    handle->Write(reinterpret_cast<const uint8_t*>(run.data()), std::min(run.size(), room));
}

void WriteToStandardOutput(const std::string& text)
{
    const std::string utf8 = ViewTextToUtf8(text);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    // Flushed at once so that messages appear immediately even when standard output is buffered.
    std::fflush(stdout);
}

void PresentConsole()
{
    platform::CConsole& console = platform::CConsole::Instance();
    if (console.IsOpen())
        console.Present();
}

}  // namespace

// --- CTextView --------------------------------------------------------------

void CTextView::Define(uint16_t left, uint16_t top, uint16_t width, uint16_t height, uint16_t attribute)
{
    m_left = left;
    m_top = top;
    // The width is cut so that left + width is at most 81: left 61 with width 40 leaves 20. The
    // test on left keeps the unsigned subtraction from wrapping.
    m_width = left <= 81 ? std::min<uint16_t>(width, uint16_t(81 - left)) : 0;
    m_height = height;
    // The address of the global handle is kept, not its value, so drawing uses the handle that is
    // current at that time.
    m_console = &g_consoleHandle;
    // With width or height 0 these edges fall before the start or wrap; the drawing methods test
    // the size before they use them.
    m_right = uint16_t(m_left + m_width - 1);
    m_bottom = uint16_t(m_top + m_height - 1);
    m_cursorX = uint8_t(m_left);
    m_cursorY = uint8_t(m_top);
    m_defaultAttribute = attribute;
}

void CTextView::ScrollUp(uint8_t fillAttribute)
{
    if (m_width < 2 || m_height == 0)
        return;
    // The last column is left out, as WriteViewText also breaks lines before it; hence the minimum
    // width of 2.
    const platform::ConsoleRect rect{int16_t(m_left), int16_t(m_top), int16_t(m_right - 1), int16_t(m_bottom)};
    ScrollRect(rect, 1, fillAttribute);
}

void CTextView::Clear()
{
    if (m_width == 0 || m_height == 0)
        return;
    const platform::ConsoleRect rect{int16_t(m_left), int16_t(m_top), int16_t(m_right), int16_t(m_bottom)};
    // Scrolling by the full height empties the view, this time with the last column included.
    ScrollRect(rect, m_height, uint8_t(m_defaultAttribute));
    m_cursorX = uint8_t(m_left);
    // The cursor goes to the bottom row, so following lines push the earlier ones upwards.
    m_cursorY = uint8_t(m_bottom);
    GotoXY(m_cursorX, m_cursorY);
}

void CTextView::ClearLine(uint8_t attribute)
{
    // Blanks cover the cursor's row only, and the last column too, which text does not reach.
    const size_t count = std::min<size_t>(m_width, platform::kScreenColumns);
    PutRun(*m_console, m_left, m_cursorY, attribute, std::string(count, ' '));
    m_cursorX = uint8_t(m_left);
    GotoXY(m_cursorX, m_cursorY);
}

void CTextView::PrintAt(uint8_t column, uint8_t attribute, const CMsgString& text)
{
    if (m_height == 0)
        return;
    const int row = std::clamp(int(m_cursorY), int(m_top), int(m_bottom)) - int(m_top);
    uint8_t start = column;
    // A column beyond the screen means the cursor column. Unlike kContinueColumn it is passed on
    // as a fixed column, so wrapped lines are indented to it and do not return to the left edge.
    if (column != kContinueColumn && column >= platform::kScreenColumns)
        start = m_cursorX;
    WriteViewText(start, uint16_t(row), attribute, text.Str());
}

void CTextView::PrintAt(uint8_t column, uint8_t attribute, const char* text)
{
    if (text == nullptr)
        return;
    PrintAt(column, attribute, CMsgString(text));
}

void CTextView::WriteViewText(uint8_t column, uint16_t row, uint8_t attribute, std::string_view text)
{
    // The flag holds for one call and is cleared even when the view has no area to draw in.
    const bool erase = m_eraseFlag != 0;
    m_eraseFlag = 0;
    if (m_width == 0 || m_height == 0)
        return;
    if (erase)
        attribute = uint8_t(m_defaultAttribute);

    const int left = m_left;
    const int right = m_right;
    const int bottom = m_bottom;
    // A row past the end is held one below the bottom, from where the first line break scrolls and
    // returns to the bottom row.
    int y = std::min(int(m_top) + int(row), bottom + 1);
    int x;
    int start;
    if (column == kContinueColumn) {
        start = left;
        x = std::clamp(int(m_cursorX), left, right);
    } else {
        x = std::clamp(int(column), left, right);
        // Wrapped lines start at the given column, but at least one usable column must remain:
        // with right = 79 and column 79, later lines start at 78.
        start = std::max(left, std::min(x, right - 1));
    }
    GotoXY(x, y);
    m_cursorY = uint8_t(y);

    uint8_t current = attribute;
    uint8_t previous = attribute;
    std::string run;
    int runX = x;

    // A run has one row and one attribute, so it must be written before either changes, and before
    // a scroll so that it moves with its row.
    auto flush = [&]() {
        if (!run.empty()) {
            PutRun(*m_console, runX, y, current, run);
            run.clear();
        }
    };
    auto lineBreak = [&]() {
        flush();
        if (y >= bottom) {
            // From the bottom row, and from the row below it, the view
            // scrolls and the text goes on on its bottom row.
            ScrollUp(uint8_t(m_defaultAttribute));
            y = bottom;
        } else {
            ++y;
        }
        x = start;
    };
    auto printable = [&](char c) {
        // The wrap waits for the next character. A text that exactly fills a row does not scroll,
        // and a line feed after it makes one break, not two.
        if (x >= right)
            lineBreak();
        if (x >= right)
            return;  // no usable column at all (a view one column wide)
        if (run.empty())
            runX = x;
        run += c;
        ++x;
    };

    const size_t length = text.size();
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = uint8_t(text[i]);
        if (erase) {
            // In erase mode each byte takes a column; colour codes and line feeds have no effect
            // and only the wrap applies.
            printable(char(c));
            continue;
        }
        if (c == '\n') {
            lineBreak();
        } else if (c == kColourEscape) {
            flush();
            if (i + 1 >= length)
                break;  // a trailing escape is ignored
            const uint8_t code = uint8_t(text[++i]);
            if (code == kColourPrevious) {
                // previous is left unchanged, so repeating this code does not swap back: after A
                // then B, it gives A each time.
                current = previous;
            } else if (code != 0) {
                previous = current;
                // Attributes are stored plus one, so 0x45 selects 0x44 and a zero code is consumed
                // without effect.
                current = uint8_t(code - 1);
            }
        } else if (c == kEscapedDa && i + 1 < length && uint8_t(text[i + 1]) == kEscapedDa) {
            // A doubled kEscapedDa stands for one printed kColourEscape, which on its own would
            // start a colour code.
            ++i;
            printable(char(kColourEscape));
        } else if (c >= 13) {
            printable(char(c));
        }
        // Other characters below 13 take no column and are dropped.
    }
    flush();
    // x may equal right here; the pending wrap then happens with the next text that continues at
    // the cursor.
    m_cursorX = uint8_t(x);
    m_cursorY = uint8_t(y);
    GotoXY(x, y);
}

// --- Formatted output ------------------------------------------------------

void SetProtocolLogSink(ProtocolLogSink sink)
{
    g_protocolLogSink = sink;
}

unsigned FormatAndWriteArgs(CTextView& view, std::string_view format, const CFormatArg* args, size_t count)
{
    const unsigned errors = view.m_text.FormatArgs(kViewFormatLimit + 1, format, args, count);
    if (view.m_width == 0)
        WriteToStandardOutput(view.m_text.Str());
    else
        view.PrintAt(view.m_messageColumn, view.m_messageAttribute, view.m_text);
    // The sink gets the text with its markup, whether it went to the console or to standard
    // output, and must run before the buffer is cleared.
    if (g_protocolLogSink != nullptr)
        g_protocolLogSink(view.m_text.Str());
    view.m_text.clear();
    PresentConsole();
    return errors;
}

unsigned PrintErrorText(CTextView& view, std::string_view text)
{
    // Both settings stay on the view, so later messages through FormatAndWriteArgs use them until
    // they are set again.
    view.m_messageAttribute = kAttrError;
    view.m_messageColumn = kContinueColumn;
    return FormatAndWriteArgs(view, text, nullptr, 0);
}

unsigned ShowFArgs(std::string_view format, const CFormatArg* args, size_t count)
{
    // A local text leaves g_mainView's message buffer, column and attribute alone. Output by this
    // path does not reach the protocol log.
    CMsgString text;
    const unsigned errors = text.FormatArgs(kShowFormatLimit + 1, format, args, count);
    if (g_mainView.m_width == 0)
        WriteToStandardOutput(text.Str());
    else
        g_mainView.PrintAt(kContinueColumn, kAttrNormal, text);
    PresentConsole();
    return errors;
}

unsigned ShowText(std::string_view text)
{
    return ShowFArgs(text, nullptr, 0);
}

// --- Markup helpers ----------------------------------------------------------

size_t StripMarkup(std::string& text, bool dashesAndBlanks)
{
    size_t out = 0;
    const size_t length = text.size();
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = uint8_t(text[i]);
        if (c == kColourEscape) {
            ++i;  // and the byte after it
            continue;
        }
        if ((c < 13 && c != '\n') || c == kListMarkOpen || c == kListMarkSecond)
            continue;
        if (dashesAndBlanks && (c == '-' || c == ' '))
            continue;
        // out never passes i, so the text can be compacted in place without overwriting unread
        // bytes.
        text[out++] = char(c);
    }
    text.resize(out);
    return out;
}

size_t StripMarkup(CMsgString& text, bool dashesAndBlanks)
{
    std::string plain = text.Str();
    const size_t length = StripMarkup(plain, dashesAndBlanks);
    text = CMsgString::Raw(std::move(plain));
    return length;
}

std::string ViewTextToUtf8(std::string_view text)
{
    std::string plain;
    plain.reserve(text.size());
    const size_t length = text.size();
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = uint8_t(text[i]);
        if (c == kColourEscape) {
            ++i;
            continue;
        }
        if (c == kEscapedDa && i + 1 < length && uint8_t(text[i + 1]) == kEscapedDa) {
            ++i;
            plain += char(kColourEscape);
            continue;
        }
        if ((c < 13 && c != '\n') || c == kListMarkOpen || c == kListMarkSecond)
            continue;
        plain += char(c);
    }
    // Conversion comes last because the markup codes are single bytes of the engine's code page
    // and could not be told apart in UTF-8.
    return Cp850ToUtf8(plain);
}

void BuildAttributeMask(std::string_view text, std::string& mask)
{
    constexpr char kUpperHalfBlock = char(0xDF);
    enum class State { Before, On, Done };
    // Both states run once from Before to Done, so only the first highlight and the first list
    // span are marked.
    State highlight = State::Before;
    State span = State::Before;
    mask.clear();
    const size_t length = text.size();
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = uint8_t(text[i]);
        if (c == kColourEscape) {
            if (i + 1 >= length)
                break;
            const uint8_t code = uint8_t(text[++i]);
            // Code 0xE2 starts the highlight and the next colour code of any value ends it;
            // neither adds to the mask. Two plain, two highlighted and one plain character give
            // two blanks, two blocks and a blank.
            if (highlight == State::Before && code == 0xE2) {
                highlight = State::On;
            } else if (highlight == State::On) {
                highlight = State::Done;
            } else {
                // Other colour codes become one selecting attribute 0x44. It takes no column when
                // drawn, so the mask stays aligned with the text.
                mask += char(kColourEscape);
                mask += char(0x44 + 1);
            }
            continue;
        }
        if (c < 13)
            continue;
        if (c == kEscapedDa && i + 1 < length && uint8_t(text[i + 1]) == kEscapedDa)
            ++i;  // one 0xDA character, one column
        bool marked = highlight == State::On;
        // The span runs from the first kListMarkOpen to the next one, both included.
        if (span == State::On) {
            marked = true;
            if (c == kListMarkOpen)
                span = State::Done;
        } else if (span == State::Before && c == kListMarkOpen) {
            marked = true;
            span = State::On;
        }
        mask += marked ? kUpperHalfBlock : ' ';
    }
    // Line feeds in the text were skipped above, so the mask is a single line; an empty text gives
    // just this line feed.
    mask += '\n';
}
