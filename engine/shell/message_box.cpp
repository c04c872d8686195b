/*
 * Asks the person at the text console for decisions: a wide box driven by a key-set string, a box
 * with labelled buttons, an edit prompt built on the first, and plain key waits. Both boxes follow
 * one path: work out the layout, draw, present, loop on keys until one gives an answer, close.
 * When the console is not interactive, a box skips that loop and answers at once, with a line on
 * the standard error. The countdown class times the first kind of box and can also be ticked by
 * other waits. Box time is added to a counter, so that callers can tell it from working time.
 */
#include "engine/shell/message_box.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "engine/shell/console_input.h"
#include "engine/shell/console_screen.h"
#include "engine/shell/console_window.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/text_helpers.h"
#include "engine/shell/text_view.h"
#include "engine/shell/timing.h"
#include "platform/clock.h"
#include "platform/console.h"

// BuildBoxText puts these three texts in front of a console box's own text without separators, so
// each must bring its own line feeds. They are read again at each redraw, so a change shows in a
// box that is already open.
CMsgString g_boxModeTitle;
CMsgString g_boxTitleLine;
CMsgString g_boxStatusText;
// Milliseconds that prompts, button boxes and the screen dump announcement were open; it only
// grows here.
uint32_t g_pausedMs = 0;

// Byte 0 is the Esc letter, byte 1 the Enter letter, the buttons start at byte 2, and 'e' as the
// fifth and last byte asks for an edit field. "COOCe" thus gives Esc = C, Enter = O and the
// buttons O (1) and C (2).
const char* const kPromptKeysOk = "COOCe";
const char* const kPromptKeysOkGerman = "AOOAe";
const char* const kPromptKeysForward = "CFFCe";
const char* const kPromptKeysForwardGerman = "AFFAe";

namespace
{

LinkAbortStateQuery g_linkAbortQuery = nullptr;

std::string g_lastBoxTitle;
std::string g_lastBoxText;

constexpr uint8_t kBoxLeft = 0;
constexpr uint8_t kBoxTop = 8;
constexpr uint8_t kBoxWidth = 80;
constexpr unsigned kBoxMaxHeight = 34;
constexpr uint8_t kHelpFillAttribute = 0xF9;
constexpr uint8_t kHelpFrameAttribute = 0xF1;
constexpr uint8_t kBoxFillCharacter = 0xDB;
constexpr uint32_t kRedrawMs = 3000;
constexpr uint16_t kKeyEnter = 0x0D;
constexpr uint16_t kKeyF1 = 0x3B00;
constexpr uint32_t kAbortCheckAfterMs = 5000;

// Keeps the low 32 bits of the clock. Callers subtract unsigned values, so an interval stays right
// when the value wraps: 0x10 - 0xFFFFFFF0 is 0x20, or 32 ms.
uint32_t NowMs()
{
    return uint32_t(platform::ClockMs());
}

bool HasPerson()
{
    return platform::CConsole::Instance().IsInteractive();
}

void Present()
{
    platform::CConsole::Instance().Present();
}

// A line on the standard error for answers given without a person.
void LogUnattended(const char* what, unsigned answer, const std::string& text)
{
    std::string first = text.substr(0, text.find('\n'));
    if (first.empty() && text.size() > 1)
    {
        // Texts often begin with a line feed: show the first line that says something.
        const size_t start = text.find_first_not_of('\n');
        if (start != std::string::npos)
        {
            // Without a further line feed, find gives npos and the large count makes substr stop
            // at the end of the text.
            first = text.substr(start, text.find('\n', start) - start);
        }
    }
    std::string shown = ViewTextToUtf8(first);
    if (shown.size() > 70)
    {
        shown.resize(70);
    }
    std::fprintf(stderr, "ZT32: no one to answer, %s answered %u at once: %s\n", what, answer, shown.c_str());
}

// Splits at line feeds; an empty text has no lines.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    if (text.empty())
    {
        return lines;
    }
    size_t start = 0;
    for (;;)
    {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos)
        {
            // A text that ends in a line feed yields an empty last line: "a\n" gives "a" and "".
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Columns a line takes on the screen: colour escapes and the bytes below 13
// take none, 0xBD 0xBD is one character.
size_t VisibleLength(const std::string& line)
{
    size_t columns = 0;
    for (size_t i = 0; i < line.size(); ++i)
    {
        const uint8_t c = uint8_t(line[i]);
        if (c == kColourEscape)
        {
            // The byte after the escape is its colour. It must be skipped here, or a value of 13
            // or more would count as a column.
            ++i;
            continue;
        }
        if (c == kEscapedDa && i + 1 < line.size() && uint8_t(line[i + 1]) == kEscapedDa)
        {
            ++i;
        }
        else if (c < 13)
        {
            continue;
        }
        ++columns;
    }
    return columns;
}

uint8_t SwapNibbles(uint8_t value)
{
    return uint8_t((value << 4) | (value >> 4));
}

// Trims blanks and control characters from both ends.
void TrimControls(std::string& text)
{
    // The cast keeps characters from 0x80 up from turning negative where char is signed; they
    // would then be trimmed as blanks.
    const auto isBlank = [](char c) { return uint8_t(c) <= 0x20; };
    while (!text.empty() && isBlank(text.back()))
    {
        text.pop_back();
    }
    size_t start = 0;
    while (start < text.size() && isBlank(text[start]))
    {
        ++start;
    }
    text.erase(0, start);
}

// The whole text of a box: the header texts, the highlight line of the title
// line, then the box's own text.
std::string BuildBoxText(const std::string& body)
{
    std::string text = g_boxModeTitle.Str();
    text += g_boxTitleLine.Str();
    text += g_boxStatusText.Str();
    if (!g_boxTitleLine.empty())
    {
        std::string mask;
        BuildAttributeMask(g_boxTitleLine.Str(), mask);
        text += mask;
    }
    text += body;
    if (text.empty())
    {
        // A single blank makes SplitLines return one line, so the box has at least one row of
        // text.
        text = " ";
    }
    return text;
}

void FillRow(int y, uint8_t left, uint8_t width, uint8_t attribute, uint8_t character)
{
    if (g_consoleHandle == nullptr)
    {
        return;
    }
    g_consoleHandle->FillCharacter(left, y, width, character);
    g_consoleHandle->FillAttribute(left, y, width, attribute);
}

// One console box: layout, drawing and the redraw.
struct BoxLayout
{
    std::string body;        // the box's own text (escape removed)
    std::string answerText;  // the answer lines shown (frame line removed)
    uint8_t fill = kBoxFillAttribute;
    uint8_t frame = kBoxFrameAttribute;
    bool edit = false;
    std::string footer;
};

uint8_t BoxHeight(const std::vector<std::string>& textLines, const std::vector<std::string>& answerLines,
                  bool edit)
{
    // 4 text lines and 2 answer lines without an edit field give 4 + 2 + 3 = 9 rows; 50 lines give
    // 53, which is cut to 34.
    const unsigned height = unsigned(textLines.size() + answerLines.size()) + (edit ? 1u : 0u) + 3u;
    return uint8_t(std::min(height, kBoxMaxHeight));
}

// Repaints the whole box from its parts, so it serves both the first drawing and each redraw. The
// height was fixed when the box opened: if the header texts have grown since, lines past that
// height are left out.
void DrawBoxContents(CFrameBox& box, const BoxLayout& layout, const std::string& text)
{
    const uint8_t height = box.BoxHeight();
    // Repaint the frame rows and the fill, then print.
    FillRow(box.BoxTop(), box.BoxLeft(), box.BoxWidth(), layout.frame, ' ');
    for (int y = box.BoxTop() + 1; y < box.BoxTop() + height - 1; ++y)
    {
        FillRow(y, box.BoxLeft(), box.BoxWidth(), layout.fill, kBoxFillCharacter);
    }
    if (height > 1)
    {
        FillRow(box.BoxTop() + height - 1, box.BoxLeft(), box.BoxWidth(), layout.frame, ' ');
    }

    const std::vector<std::string> textLines = SplitLines(text);
    const std::vector<std::string> answerLines = SplitLines(layout.answerText);
    size_t longest = 0;
    for (const std::string& line : textLines)
    {
        longest = std::max(longest, VisibleLength(line));
    }
    for (const std::string& line : answerLines)
    {
        longest = std::max(longest, VisibleLength(line));
    }
    // The answer column follows the longest line: 40 columns give w = 70 and column (80 - 70) / 2
    // + 3 = 8; 77 or more give w = 80 and column 3.
    const size_t w = std::min<size_t>(std::max<size_t>(longest + 3, 70), 80);
    const uint8_t answerColumn = uint8_t((80 - w) / 2 + 3);

    for (size_t i = 0; i < textLines.size(); ++i)
    {
        if (i + 1 > height)
        {
            break;  // beyond the box (its rows from the bottom are counted back)
        }
        box.PrintInBox(3, uint8_t(i + 1), layout.frame, textLines[i]);
    }
    const size_t n = textLines.size();
    for (size_t k = 0; k < answerLines.size(); ++k)
    {
        // The text lines take rows 1 to n, so the first answer line shares row n with the last
        // text line. A text that ends in a line feed has an empty line there, and nothing is
        // overprinted.
        const size_t row = n + k;
        if (row == 0 || row > height)
        {
            continue;
        }
        box.PrintInBox(answerColumn, uint8_t(row), layout.frame, answerLines[k]);
    }
    box.PrintInBox(2, 255, layout.frame, layout.footer);
}

}  // namespace

// ---------------------------------------------------------------------------
// CCountdown

CCountdown::CCountdown(uint32_t timeoutMs)
    : m_startMs(platform::ClockMs()), m_lapStartMs(m_startMs), m_timeoutMs(timeoutMs)
{
}

// Begins a new period but leaves the lap start alone, so a lap can span several periods. With a
// timeout of 0, IsExpired does not end by time.
void CCountdown::Start(uint32_t timeoutMs)
{
    m_startMs = platform::ClockMs();
    m_elapsedMs = 0;
    m_timeoutMs = timeoutMs;
    m_lastTickSecond = 0;
}

void CCountdown::StartSeconds(uint32_t seconds)
{
    Start(seconds * 1000u);
}

// Moves both start points, so a countdown can be made to run on from an earlier moment.
void CCountdown::SetStartTime(int32_t startMs)
{
    m_startMs = startMs;
    m_lapStartMs = startMs;
}

void CCountdown::StartLap()
{
    m_lapStartMs = platform::ClockMs();
}

uint32_t CCountdown::ElapsedMs()
{
    m_elapsedMs = NowMs() - uint32_t(m_startMs);
    return m_elapsedMs;
}

uint32_t CCountdown::ElapsedSeconds()
{
    return ElapsedMs() / 1000u;
}

uint32_t CCountdown::RemainingMs()
{
    const uint32_t elapsed = ElapsedMs();
    return elapsed >= m_timeoutMs ? 0 : m_timeoutMs - elapsed;
}

uint32_t CCountdown::RemainingSeconds()
{
    // Rounded down: 1999 ms left reads as 1, and the last second reads as 0.
    return RemainingMs() / 1000u;
}

uint32_t CCountdown::LapMs() const
{
    return NowMs() - uint32_t(m_lapStartMs);
}

// True when the time is up or the user aborts. Once 5 seconds have passed, each call also runs the
// abort check, which can take a key from the input, so a caller that reads keys must look for a
// pending one afterwards, as ConsoleMessageBox does. With timeout 0 just the abort ends the wait.
bool CCountdown::IsExpired()
{
    const uint32_t elapsed = ElapsedMs();
    bool aborted = false;
    if (elapsed > kAbortCheckAfterMs)
    {
        aborted = CheckUserAbort();
    }
    if (m_timeoutMs != 0 && elapsed > m_timeoutMs)
    {
        return true;
    }
    return aborted;
}

const CMsgString& CCountdown::FormatDisplay()
{
    // Four dashes wander from the back to the front, one a second: at 6 seconds the phase is 2,
    // with two dashes before the text and two after it. The returned reference is to a member that
    // the next call overwrites.
    const uint32_t phase = ElapsedSeconds() % 4u;
    std::string format(phase, '-');
    format += GetMessageTextByNumber(kMsgCountdownDisplay);
    format.append(4u - phase, '-');
    m_text.Format(format, unsigned(RemainingSeconds()));
    return m_text;
}

// Meant to be called again and again from a waiting loop. Mode 1 returns the elapsed seconds; the
// other modes return 1 when the wait is over and 0 otherwise, and from mode 2 on the countdown is
// also shown.
uint32_t CCountdown::Tick(uint8_t mode)
{
    if (g_linkAbortQuery != nullptr && g_linkAbortQuery() && m_timeoutMs >= 5000)
    {
        // The new limit is below 5000, so this happens once per Start. Elapsed time still counts
        // from the old start, so a wait already older than a second ends at its next expiry test.
        m_timeoutMs = 1000;
    }
    if (ElapsedMs() > 2000)
    {
        // The pause begins after two seconds: short waits stay quick, and long ones do not keep
        // the processor busy.
        SleepMs(250);
    }
    if (mode == 1)
    {
        return ElapsedSeconds();
    }
    if (mode >= 2)
    {
        const uint32_t second = ElapsedSeconds();
        // Later calls in the same second return 0 without testing for expiry. A 1 from this mode
        // therefore comes at most once a second, and the caller must act on it when it comes.
        if (second < 1 || second == m_lastTickSecond)
        {
            return 0;
        }
        m_lastTickSecond = second;
        FormatDisplay();
        if (IsExpired())
        {
            return 1;
        }
        const size_t length = VisibleLength(m_text.Str());
        // Places the text against the right edge: 20 visible columns start at 59. The cursor is
        // saved first and put back after the write, so that other output goes on where it stood.
        const uint8_t column = uint8_t(length >= 79 ? 0 : 79 - length);
        const uint8_t savedX = g_mainView.m_cursorX;
        const uint8_t savedY = g_mainView.m_cursorY;
        const uint16_t row = savedY >= g_mainView.m_top ? uint16_t(savedY - g_mainView.m_top) : 0;
        g_mainView.WriteViewText(column, row, 0x0E, m_text.Str());
        g_mainView.m_cursorX = savedX;
        g_mainView.m_cursorY = savedY;
        Present();
        return 0;
    }
    // The factor 1024 lets the strict comparison hold in the full second: with 10000 ms, 10 * 1024
    // = 10240 passes at second 10, where 10 * 1000 would not. With 60000 ms, second 59 already
    // passes (60416). The 64-bit product cannot overflow.
    return uint64_t(ElapsedSeconds()) * 1024u > m_timeoutMs ? 1 : 0;
}

// Null switches the query off; Tick tests the pointer before it calls.
void SetLinkAbortStateQuery(LinkAbortStateQuery query)
{
    g_linkAbortQuery = query;
}

// ---------------------------------------------------------------------------
// Key sets

bool KeySetHasEditField(const std::string& keySet)
{
    return keySet.size() == 5 && keySet[4] == 'e';
}

namespace
{

// The first button position (from 2 on, escapes skipped) holding `letter`
// or `other`.
uint8_t ScanKeySet(const std::string& keySet, uint8_t letter, uint8_t other)
{
    // The trailing 'e' is a flag and not a button, so the scan stops before it.
    const size_t end = KeySetHasEditField(keySet) ? 4 : keySet.size();
    for (size_t i = 2; i < end && i < 256; ++i)
    {
        const uint8_t c = uint8_t(keySet[i]);
        if (c == kColourEscape)
        {
            ++i;
            continue;
        }
        if (c == letter || c == other)
        {
            // Byte 2 is button 1, so in "COOCe" the C at byte 3 is button 2. An escape pair is
            // skipped but still uses up two numbers. The limit of 256 above keeps the result at
            // 254 or less, which fits the byte.
            return uint8_t(i - 1);
        }
    }
    return kBoxNoButton;
}

}  // namespace

uint8_t FindKeySetButton(const std::string& keySet, uint8_t letter)
{
    return ScanKeySet(keySet, letter, letter);
}

uint8_t MatchKeySetKey(const std::string& keySet, uint16_t key)
{
    const uint8_t c = uint8_t(key & 0xFF);
    // The low byte is the character and the high byte the scan code. 0xE0 marks an extended key
    // when a scan code stands above it; without one it is an ordinary character.
    if ((key >> 8) != 0 && (c == 0 || c == 0xE0))
    {
        return kBoxNoButton;  // a function or cursor key has no character
    }
    if (c == 0 || c == kColourEscape)
    {
        return kBoxNoButton;
    }
    // The key is tried as typed and in upper case: 'c' finds a button 'C', but 'C' does not find a
    // button 'c'.
    const uint8_t upper = (c >= 'a' && c <= 'z') ? uint8_t(c - 'a' + 'A') : c;
    return ScanKeySet(keySet, c, upper);
}

// ---------------------------------------------------------------------------
// ConsoleMessageBox

namespace
{

bool IsEscKey(uint16_t key)
{
    return key == kKeyEsc || key == kKeyEscScan || key == kKeyAbort;
}

bool IsEnterKey(uint16_t key)
{
    return key == kKeyEnter || key == 0x1C0D;
}

void ShowJobSummaryHelp()
{
    const std::string caption = GetMessageTextByNumber(kMsgJobSummaryHelpCaption);
    ShowMessageBox(GetMessageTextByNumber(kMsgJobSummaryHelpContents), caption, 0x10000);
    ShowMessageBox(GetMessageTextByNumber(kMsgJobSummaryHelpKeys), caption, 0x10000);
    ShowMessageBox(GetMessageTextByNumber(kMsgJobSummaryHelpWarning), caption, 0x10000);
}

}  // namespace

// Returns the number of the chosen button, or for an edit field 1 for Enter and 2 for Esc. An
// expired countdown gives the Esc button with kBoxByCountdown set, so callers can tell the two
// apart. `answer` supplies the lines shown with the text, or the starting value of the edit field,
// which is also written back to it. The time the box was open is added to pauseCounter unless that
// is null.
uint8_t ConsoleMessageBox(CMsgString& answer, CMsgString text, const std::string& keySet,
                          uint8_t countdownSeconds, uint32_t* pauseCounter)
{
    const uint32_t openedAt = NowMs();
    const bool edit = KeySetHasEditField(keySet);
    const uint8_t escLetter = keySet.size() > 0 ? uint8_t(keySet[0]) : 0;
    const uint8_t enterLetter = keySet.size() > 1 ? uint8_t(keySet[1]) : 0;
    const uint8_t escButton = FindKeySetButton(keySet, escLetter);
    const uint8_t enterButton = FindKeySetButton(keySet, enterLetter);
    // The flag is added to a real button number only, so a missing Esc button still reads as
    // exactly kBoxNoButton.
    const uint8_t countdownAnswer = escButton == kBoxNoButton ? kBoxNoButton : uint8_t(escButton | kBoxByCountdown);

    BoxLayout layout;
    layout.edit = edit;
    layout.body = text.Str();
    if (layout.body.size() >= 2 && uint8_t(layout.body[0]) == kColourEscape)
    {
        // The byte after the escape is one above the attribute, and the fill takes it with its
        // halves swapped: 0x20 gives 0x1F, then 0xF1.
        layout.fill = SwapNibbles(uint8_t(uint8_t(layout.body[1]) - 1));
        layout.body.erase(0, 2);
    }
    if (!edit)
    {
        layout.answerText = answer.Str();
        // For the frame colour the line feed is part of the prefix, and the attribute is not
        // swapped: 0x20 gives 0x1F. An escape pair without the line feed stays in the answer text.
        if (layout.answerText.size() >= 3 && uint8_t(layout.answerText[0]) == kColourEscape &&
            layout.answerText[2] == '\n')
        {
            layout.frame = uint8_t(uint8_t(layout.answerText[1]) - 1);
            layout.answerText.erase(0, 3);
        }
    }
    // Tested last, so a text that begins with "F1" gets the help colours over those chosen above.
    // The two characters stay in the text.
    if (layout.body.compare(0, 2, "F1") == 0)
    {
        layout.fill = kHelpFillAttribute;
        layout.frame = kHelpFrameAttribute;
    }

    // The footer: the buttons and the default letter, or the edit hint.
    CMsgString footer;
    if (edit)
    {
        footer = GetMessageTextByNumber(kMsgEditFieldFooter);
    }
    else
    {
        const std::string buttons = keySet.size() > 2 ? keySet.substr(2) : std::string();
        footer.Format(GetMessageTextByNumber(kMsgBoxFooterKeys), buttons, char(enterLetter));
    }
    if (g_simulation != 0)
    {
        footer += "  ";
        footer += GetMessageTextByNumber(kMsgSimulationActive);
    }
    layout.footer = footer.Str();

    std::string boxText = BuildBoxText(layout.body);
    const std::vector<std::string> textLines = SplitLines(boxText);
    const std::vector<std::string> answerLines = SplitLines(layout.answerText);
    const uint8_t height = BoxHeight(textLines, answerLines, edit);

    uint8_t result = edit ? 2 : escButton;
    {
        CScreenCell frameCell;
        frameCell.Set(0, 0, layout.frame, ' ');
        CScreenCell fillCell;
        fillCell.Set(0, 0, layout.fill, kBoxFillCharacter);
        CFrameBox box(g_consoleHandle, kBoxLeft, kBoxTop, kBoxWidth, height, frameCell, fillCell);
        DrawBoxContents(box, layout, boxText);
        Present();

        if (!HasPerson())
        {
            // Nothing can answer: the answer an expired countdown gives.
            result = edit ? 2 : countdownAnswer;
            LogUnattended(edit ? "prompt" : "box", result, boxText);
        }
        else if (edit)
        {
            std::string value = answer.Str();
            const uint8_t editRow = uint8_t(std::min<size_t>(textLines.size() + 1, 255));
            for (;;)
            {
                const int step = box.EditLine(2, editRow, value, 78);
                Present();
                if (step == kEditEnter)
                {
                    TrimControls(value);
                    result = 1;
                    break;
                }
                if (step == kEditEscape)
                {
                    result = 2;
                    break;
                }
            }
            // This runs after Esc too, with whatever value then holds, and only Enter trims it.
            // Callers must go by the result, not by `answer`.
            answer = CMsgString::Raw(value);
        }
        else
        {
            // 0 and 255 both mean no countdown. Even with one, it is shown and tested in batch
            // output mode only; otherwise the box waits for a key without limit.
            const bool hasCountdown = countdownSeconds != 0 && countdownSeconds != 255;
            CCountdown countdown(uint32_t(countdownSeconds) * 1000u);
            uint32_t lastRedraw = NowMs();
            uint32_t shownSecond = ~0u;
            for (;;)
            {
                // The regular repaint restores the box if something has drawn over it and picks up
                // changed header texts. It also wipes the countdown, so shownSecond is set to a
                // value that forces it to be printed again.
                if (NowMs() - lastRedraw >= kRedrawMs)
                {
                    boxText = BuildBoxText(layout.body);
                    DrawBoxContents(box, layout, boxText);
                    shownSecond = ~0u;
                    lastRedraw = NowMs();
                }
                uint16_t key = 0;
                if (g_consoleInput.Poll() == 0)
                {
                    if (hasCountdown && IsBatchOutputMode())
                    {
                        const uint32_t second = countdown.ElapsedSeconds();
                        if (second != shownSecond)
                        {
                            shownSecond = second;
                            const CMsgString& display = countdown.FormatDisplay();
                            box.PrintInBox(253, 255, layout.frame, display.Str());
                        }
                        if (countdown.IsExpired())
                        {
                            result = countdownAnswer;
                            break;
                        }
                    }
                    // With no key waiting, the short sleep keeps the loop from using the
                    // processor, and `continue` steps over the countdown restart below, which must
                    // happen for keys only.
                    if (!g_consoleInput.IsKeyPending())
                    {
                        Present();
                        SleepMs(50);
                        continue;
                    }
                    // The abort check of the countdown took a key and acted
                    // on its hot key already: only match it.
                    key = g_consoleInput.GetKey();
                }
                else
                {
                    key = g_consoleInput.HandleHotKey(0);
                }

                uint8_t chosen = MatchKeySetKey(keySet, key);
                bool done = chosen != kBoxNoButton;
                // Esc and Enter go before the letter match and close the box even when their
                // letter is not among the buttons; the result is then kBoxNoButton.
                if (IsEscKey(key))
                {
                    chosen = escButton;
                    done = true;
                }
                else if (IsEnterKey(key))
                {
                    chosen = enterButton;
                    done = true;
                }
                else if (key == kKeyF1 && (g_questionMode & 0x80) != 0)
                {
                    ShowJobSummaryHelp();
                }
                if (done)
                {
                    result = chosen;
                    break;
                }
                // Nothing chosen: redraw and start the countdown afresh.
                boxText = BuildBoxText(layout.body);
                DrawBoxContents(box, layout, boxText);
                shownSecond = ~0u;
                lastRedraw = NowMs();
                // A key that chose nothing still shows that someone is there, so the full time is
                // given again. The redraw just before it covers what a help box or hot key may
                // have left on the screen.
                countdown.Start(countdown.TimeoutMs());
                Present();
            }
        }
        box.Close();
        Present();
    }
    if (pauseCounter != nullptr)
    {
        *pauseCounter += NowMs() - openedAt;
    }
    return result;
}

// ---------------------------------------------------------------------------
// PromptString

const char* PromptKeySet(int style, char language)
{
    // Any letter other than 'G' gets the English sets. The result points to a string literal and
    // must not be freed.
    const bool german = language == 'G';
    if (style == 1)
    {
        return german ? kPromptKeysForwardGerman : kPromptKeysForward;
    }
    return german ? kPromptKeysOkGerman : kPromptKeysOk;
}

// Runs the edit form of ConsoleMessageBox without a countdown. 1 means Enter, and value is then
// the trimmed input, which may be empty; 2 means Esc or no one at the console, and value is as it
// was before.
int PromptString(int style, std::string& value, const CMsgString& prompt)
{
    const char* keySet = PromptKeySet(style, g_languageLetter);
    const std::string before = value;
    CMsgString answer = CMsgString::Raw(value);
    const uint8_t result = ConsoleMessageBox(answer, prompt, keySet, 0, &g_pausedMs);
    if (result == 1)
    {
        value = answer.Str();
        return 1;
    }
    value = before;
    return 2;
}

// ---------------------------------------------------------------------------
// ShowMessageBox

namespace
{

struct BoxButton
{
    const char* label;  // the first letter is the hot key
    int id;
};

// The order counts: DefaultButtonId picks by position and CancelButtonId may take the last button.
// A hot key takes the first label that starts with it, so the first letters within a row must
// differ.
std::vector<BoxButton> ButtonsFor(uint32_t flags)
{
    switch (flags & kMbTypeMask)
    {
    case kMbOkCancel:
        return {{"OK", kIdOk}, {"Cancel", kIdCancel}};
    case kMbAbortRetryIgnore:
        return {{"Abort", kIdAbort}, {"Retry", kIdRetry}, {"Ignore", kIdIgnore}};
    case kMbYesNoCancel:
        return {{"Yes", kIdYes}, {"No", kIdNo}, {"Cancel", kIdCancel}};
    case kMbYesNo:
        return {{"Yes", kIdYes}, {"No", kIdNo}};
    case kMbRetryCancel:
        return {{"Retry", kIdRetry}, {"Cancel", kIdCancel}};
    default:
        return {{"OK", kIdOk}};
    }
}

int DefaultButtonId(const std::vector<BoxButton>& buttons, uint32_t flags)
{
    // The masked bits hold the position: 0x100 gives index 1, which is No in a Yes/No box. A
    // position past the last button falls back to the first one.
    const size_t index = (flags & kMbDefaultButtonMask) >> 8;
    return index < buttons.size() ? buttons[index].id : buttons.front().id;
}

// The button Esc and Alt+F4 take: Cancel where the box has it, OK in a box
// with OK alone, the last button (No, Ignore) otherwise.
int CancelButtonId(const std::vector<BoxButton>& buttons)
{
    for (const BoxButton& button : buttons)
    {
        if (button.id == kIdCancel)
        {
            return kIdCancel;
        }
    }
    if (buttons.size() == 1)
    {
        return buttons.front().id;
    }
    // A row that begins with Abort gives Abort; Yes/No gives No.
    return (buttons.front().id == kIdAbort) ? kIdAbort : buttons.back().id;
}

}  // namespace

std::string MessageBoxTitle(const std::string& caption)
{
    // The 50 bytes are counted with the markup still in place. A longer caption stands alone,
    // which keeps the prefix from widening the title further.
    std::string title = caption.size() > 50 ? caption : "Zantorium - " + caption;
    StripMarkup(title);
    return title;
}

const std::string& LastMessageBoxTitle()
{
    return g_lastBoxTitle;
}

const std::string& LastMessageBoxText()
{
    return g_lastBoxText;
}

// Shows the text over a row of buttons and returns the id of the chosen one. Title and text are
// recorded before anything is drawn, so the two Last functions also answer for boxes no one saw.
// Without a person the default button is the answer, whereas ConsoleMessageBox then takes the Esc
// side.
int ShowMessageBox(const std::string& text, const std::string& caption, uint32_t flags)
{
    const uint32_t openedAt = NowMs();
    const std::string title = MessageBoxTitle(caption);
    std::string body = text;
    StripMarkup(body);
    g_lastBoxTitle = title;
    g_lastBoxText = body;

    const std::vector<BoxButton> buttons = ButtonsFor(flags);
    const int defaultId = DefaultButtonId(buttons, flags);

    // Lines cut to the box; as many as fit between title and buttons.
    std::vector<std::string> lines = SplitLines(body);
    // Line feeds at the end of the text would otherwise add empty rows above the buttons.
    while (!lines.empty() && lines.back().empty())
    {
        lines.pop_back();
    }
    constexpr size_t kMaxLines = 40;
    if (lines.size() > kMaxLines)
    {
        lines.resize(kMaxLines);
    }
    std::string buttonRow;
    std::vector<std::pair<size_t, size_t>> buttonSpans;  // start, length in buttonRow
    for (const BoxButton& button : buttons)
    {
        if (!buttonRow.empty())
        {
            buttonRow += "  ";
        }
        const std::string label = std::string("[") + button.label + "]";
        // The spans serve both the drawing and the click test: "[Yes]  [No]" gives (0, 5) and (7,
        // 4).
        buttonSpans.emplace_back(buttonRow.size(), label.size());
        buttonRow += label;
    }
    size_t longest = std::max(VisibleLength(title) + 4, buttonRow.size() + 4);
    for (std::string& line : lines)
    {
        if (line.size() > 74)
        {
            // 74 bytes plus the 4 added below make 78, the widest box allowed.
            line.resize(74);
        }
        longest = std::max(longest, line.size() + 4);
    }
    const uint8_t width = uint8_t(std::min<size_t>(std::max<size_t>(longest, 30), 78));
    const uint8_t height = uint8_t(lines.size() + 5);
    // Centred on 80 by 50 cells: 3 lines and a width of 40 give height 8, left 20 and top 21.
    const uint8_t left = uint8_t((80 - width) / 2);
    const uint8_t top = uint8_t(height >= 48 ? 1 : (50 - height) / 2);

    int result = defaultId;
    {
        CScreenCell frameCell;
        frameCell.Set(0, 0, 0x1F, ' ');
        CScreenCell fillCell;
        fillCell.Set(0, 0, 0xF0, ' ');
        CFrameBox box(g_consoleHandle, left, top, width, height, frameCell, fillCell);
        box.PrintInBox(254, 1, 0x1F, title);
        for (size_t i = 0; i < lines.size(); ++i)
        {
            box.PrintInBox(3, uint8_t(i + 3), 0xF0, lines[i]);
        }
        // The buttons on the bottom row: the hot letter in 0xF1, the rest in
        // the button attribute so that a click finds its letter.
        const uint8_t buttonX = uint8_t(left + (width - buttonRow.size()) / 2);
        const int buttonY = top + height - 1;
        for (size_t b = 0; b < buttons.size(); ++b)
        {
            const size_t start = buttonSpans[b].first;
            const size_t length = buttonSpans[b].second;
            for (size_t i = 0; i < length; ++i)
            {
                // Index 1 is the hot letter, as index 0 is the bracket; the default button's
                // letter has an attribute of its own.
                const uint8_t attribute = i == 1 ? uint8_t(buttons[b].id == defaultId ? 0xE1 : 0xF1)
                                                 : kButtonAttribute;
                FillRow(buttonY, uint8_t(buttonX + start + i), 1, attribute,
                        uint8_t(buttonRow[start + i]));
            }
        }
        Present();

        if (!HasPerson())
        {
            LogUnattended("message box", unsigned(result), title + ": " + body);
        }
        else
        {
            for (;;)
            {
                const uint16_t key = g_consoleInput.HandleHotKey(0);
                if (IsEscKey(key))
                {
                    const int cancel = CancelButtonId(buttons);
                    // Esc answers where its meaning is clear: in a box with Cancel or with a
                    // single button. In a Yes/No box it is ignored, while kKeyAbort closes any box
                    // and takes No there.
                    if (key == kKeyAbort || cancel == kIdCancel || buttons.size() == 1)
                    {
                        result = cancel;
                        break;
                    }
                    continue;
                }
                if (IsEnterKey(key))
                {
                    result = defaultId;
                    break;
                }
                if (key == kKeyMouseLeft && g_consoleInput.MouseRow() == buttonY)
                {
                    // Signed on purpose of the test below: a click left of the buttons gives a
                    // negative x and hits nothing. The two blanks between buttons belong to
                    // neither, so a click there is ignored as well.
                    const int x = g_consoleInput.MouseColumn() - buttonX;
                    bool hit = false;
                    for (size_t b = 0; b < buttons.size(); ++b)
                    {
                        if (x >= int(buttonSpans[b].first) &&
                            x < int(buttonSpans[b].first + buttonSpans[b].second))
                        {
                            result = buttons[b].id;
                            hit = true;
                        }
                    }
                    if (hit)
                    {
                        break;
                    }
                    continue;
                }
                uint8_t c = uint8_t(key & 0xFF);
                // Keys without a character, such as function keys, cannot match a label.
                if ((key >> 8) != 0 && c == 0)
                {
                    continue;
                }
                if (c >= 'a' && c <= 'z')
                {
                    c = uint8_t(c - 'a' + 'A');
                }
                bool hit = false;
                for (const BoxButton& button : buttons)
                {
                    if (uint8_t(button.label[0]) == c)
                    {
                        result = button.id;
                        hit = true;
                        break;
                    }
                }
                if (hit)
                {
                    break;
                }
            }
        }
        box.Close();
        Present();
    }
    g_pausedMs += NowMs() - openedAt;
    return result;
}

// ---------------------------------------------------------------------------
// Waiting for keys

uint16_t ShowConsoleAndWaitKey(int32_t ms)
{
    Present();
    // A negative time waits for a key without limit.
    if (ms < 0)
    {
        return g_consoleInput.WaitKey();
    }
    // The 2 ms on top mean that even a time of 0 polls for a moment before 0 is returned for "no
    // key".
    const uint32_t limit = uint32_t(ms) + 2u;
    const uint32_t start = NowMs();
    for (;;)
    {
        if (g_consoleInput.Poll() != 0)
        {
            return g_consoleInput.GetKey();
        }
        if (NowMs() - start >= limit)
        {
            return 0;
        }
        platform::SleepMs(1);
    }
}

// With noWait the fixed value 39 comes back at once; the screen is not presented and no key is
// read.
uint16_t WaitKeyAfterError(bool noWait)
{
    if (noWait)
    {
        return 39;
    }
    Present();
    return g_consoleInput.WaitKey();
}

// ---------------------------------------------------------------------------
// The screen dump announcement

namespace
{

void AnnounceDump(const std::string& fileName)
{
    CMsgString text;
    text.Format(GetMessageTextByNumber(kMsgScreenSavedAsHtml), fileName);
    CMsgString answer;
    // "OOO" makes O the letter for Esc, for Enter and for the one button, so each way out gives
    // button 1, with the countdown flag added when the 10 seconds run out. The result is not
    // needed, since the box only informs.
    ConsoleMessageBox(answer, text, "OOO", 10, &g_pausedMs);
}

}  // namespace

void InstallMessageBoxDumpAnnouncer()
{
    SetDumpAnnouncer(&AnnounceDump);
}

namespace
{

// Every program that holds the message boxes announces its screen dumps.
struct CDumpAnnouncerInstaller
{
    CDumpAnnouncerInstaller() { InstallMessageBoxDumpAnnouncer(); }
};
// Built during static initialisation, before main. The order between source files is not fixed at
// that stage, so SetDumpAnnouncer must not depend on an object that another file constructs then.
const CDumpAnnouncerInstaller g_dumpAnnouncerInstaller;

}  // namespace
