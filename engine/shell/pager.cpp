#include "engine/shell/pager.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/shell/console_input.h"
#include "engine/shell/message_box.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/text_view.h"
#include "engine/shell/version.h"
#include "platform/console.h"

const char* const kPagerScriptPrompt = "----Press (Space ' ') key to continue----";

bool g_helpShown = false;

namespace
{

// The markup table of message 4: colour letters (field 0) with their
// attributes at the same positions (field 1), then key and value pairs.
struct PagerMarkup
{
    std::string letters;
    std::string attributes;
    std::vector<std::pair<std::string, std::string>> replacements;
};

// Splits at '|' with nothing trimmed: the attribute field holds control
// bytes and a blank that are part of it.
std::vector<std::string> SplitRaw(const std::string& text)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t bar = text.find('|', start);
        fields.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos)
            return fields;
        start = bar + 1;
    }
}

PagerMarkup LoadMarkup()
{
    PagerMarkup markup;
    const std::string text = GetMessageTextByNumber(kMsgPagerMarkup);
    if (text == kMsgNotFound)
        return markup;
    const std::vector<std::string> fields = SplitRaw(text);
    if (fields.size() >= 2) {
        markup.letters = fields[0];
        markup.attributes = fields[1];
    }
    for (size_t i = 2; i + 1 < fields.size(); i += 2)
        if (!fields[i].empty())
            markup.replacements.emplace_back(fields[i], fields[i + 1]);
    return markup;
}

// Step 3 and 4 of a line: the "~~" pairs, then the colour letters.
void ExpandMarkup(CMsgString& line, const PagerMarkup& markup)
{
    if (line.Str().find("~~") != std::string::npos)
        for (const auto& pair : markup.replacements)
            line.ReplaceText("~~" + pair.first, pair.second);

    const std::string& text = line.Str();
    if (text.find('~') == std::string::npos)
        return;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '~' && i + 1 < text.size()) {
            // Position 0 of the letters is a placeholder and never matches.
            const size_t at = markup.letters.find(text[i + 1], 1);
            if (at != std::string::npos && at < markup.attributes.size()) {
                out += char(kColourEscape);
                out += char(uint8_t(uint8_t(markup.attributes[at]) + 1));
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    line = CMsgString::Raw(std::move(out));
}

// The line of `source` that begins at `pos`: its end and the next line's start
// (CR LF, CR or LF end a line).
size_t LineEnd(const std::string& source, size_t pos, size_t* next)
{
    size_t end = source.find_first_of("\r\n", pos);
    if (end == std::string::npos)
        end = source.size();
    size_t after = end;
    if (after < source.size())
        after += source[after] == '\r' && after + 1 < source.size() && source[after + 1] == '\n' ? 2 : 1;
    *next = after;
    return end;
}

// Whether message `number` is a script: an 'S' line among the kind-letter
// lines that follow its header in the catalogue source.
bool IsScriptMessage(unsigned number)
{
    const std::string& source = MessageSource();
    const std::string token = MsgToken(number);
    size_t pos = 0;
    while (pos < source.size()) {
        size_t next = 0;
        const size_t end = LineEnd(source, pos, &next);
        const bool header = end - pos == token.size() && source.compare(pos, token.size(), token) == 0;
        pos = next;
        if (!header)
            continue;
        while (pos < source.size()) {
            const size_t lineEnd = LineEnd(source, pos, &next);
            const char kind = lineEnd > pos ? source[pos] : '\0';
            if (kind == 'S')
                return true;
            if (kind != 'E' && kind != 'G' && kind != 'U')
                return false;  // Q, the next header or an empty line: the message ends
            pos = next;
        }
        return false;
    }
    return false;
}

// The number of the first script message whose token the format holds, or
// -1 when it holds none.
int ScriptInFormat(std::string_view format)
{
    for (size_t i = 0; i + 3 <= format.size(); ++i) {
        const int number = MsgTokenNumber(reinterpret_cast<const unsigned char*>(format.data() + i), 3);
        if (number < 0)
            continue;
        if (IsScriptMessage(unsigned(number)))
            return number;
        i += 2;
    }
    return -1;
}

// A stop: the prompt, a key (or, without a person to answer, a line on the
// standard error instead of the wait), then the screen cleared unless kept.
void Stop(PagerState& state, bool readingScript, bool keepScreen)
{
    if (readingScript) {
        g_mainView.PrintAt(0, state.m_attribute, CMsgString::Raw(kPagerScriptPrompt));
    } else {
        g_mainView.PrintAt(0, state.m_attribute, CMsgString::Raw(GetMessageTextByNumber(kMsgPressSpaceToContinue)));
    }
    if (platform::CConsole::Instance().IsInteractive()) {
        const uint16_t key = ShowConsoleAndWaitKey(-1);
        if (key == kKeyEsc || key == kKeyEscScan)
            state.m_enabled = 0;
    } else {
        platform::CConsole::Instance().Present();
        std::fprintf(stderr, "paged output: no terminal, going on without waiting for a key\n");
    }
    if (!keepScreen)
        g_mainView.Clear();
}

}  // namespace

void PagerState::Init(uint8_t lineCount, uint8_t column, uint8_t attribute)
{
    m_lineCount = lineCount;
    m_column = column;
    m_enabled = 1;
    m_mask = 1;
    m_attribute = attribute;
}

unsigned PagedPrintArgs(PagerState& state, std::string_view format, const CFormatArg* args, size_t count)
{
    if (!state.IsPrinting())
        return 0;

    const int script = ScriptInFormat(format);
    // A script left half read (an earlier Esc or the line limit) would go on
    // where it stopped, or give its last line again: start it afresh.
    if (script >= 0)
        GetMessageText(nullptr);
    // The table is read once, before the first script line: a lookup between
    // two lines of a script would end the script.
    const PagerMarkup markup = LoadMarkup();

    unsigned errors = 0;
    for (unsigned lineNumber = 0; lineNumber < kPagedPrintMaxLines && state.IsPrinting(); ++lineNumber) {
        CMsgString line;
        errors += line.FormatArgs(kPagedLineLimit + 1, format, args, count);
        // The lookup that finds a script's end gives an empty text and
        // leaves the script's message out of the cache.
        const bool readingScript = script >= 0 && IsMessageCached(unsigned(script));
        if (script >= 0 && !readingScript)
            break;

        ExpandMarkup(line, markup);

        bool pauseLine = false;
        bool keepScreen = false;
        ++state.m_lineCount;
        if (line.Str().compare(0, 4, "*PAU") == 0) {
            pauseLine = true;
            keepScreen = line.length() > 6 && line[6] == '!';
            state.m_lineCount = 1;
            line = CMsgString::Raw("\n\n");
        }

        g_mainView.PrintAt(state.m_column, state.m_attribute, line);

        if (state.m_enabled != 0) {
            const bool pageFull = state.m_lineCount >= g_mainView.m_height && g_mainView.m_height != 0;
            if (pauseLine || pageFull) {
                Stop(state, readingScript, keepScreen);
                if (!pauseLine)
                    state.m_lineCount = 0;
            }
        }
        if (!readingScript)
            break;
    }
    return errors;
}

void ShowUsage()
{
    PagerState pager;
    pager.Init(0, 1, 0xE0);

    bool optionsOnly = false;
    if (!g_helpShown) {
        CMsgString answer = CMsgString::Raw(GetMessageTextByNumber(kMsgHelpTopicList));
        const CMsgString text = CMsgString::Raw(GetMessageTextByNumber(kMsgHelpTopicPrompt));
        const std::string keySet = GetMessageTextByNumber(kMsgHelpTopicKeys);
        uint8_t button = ConsoleMessageBox(answer, text, keySet, 250, &g_pausedMs);
        // A countdown's choice counts as the button it chose: an expired
        // countdown takes the Esc letter B, button 5, the banner alone.
        if (button != kBoxNoButton)
            button = uint8_t(button & ~kBoxByCountdown);
        if (button == 0)
            button = 0xFF;
        pager.m_enabled = button;
        if (button == 3) {
            g_helpShown = true;
            optionsOnly = true;
        }
    }

    if (!optionsOnly) {
        g_mainView.Clear();
        g_mainView.m_cursorX = uint8_t(g_mainView.m_left);
        g_mainView.m_cursorY = uint8_t(g_mainView.m_top);

        pager.m_mask = 1;
        PagedPrint(pager, MsgToken(kMsgUsageTitle));
        PagedPrint(pager, MsgToken(kMsgUsageSynopsis));
        if (pager.m_enabled == 5)
            return;
        pager.m_attribute = 0xAF;
        PagedPrint(pager, MsgToken(kMsgUsageDiskFunctionsHeading));
        pager.m_attribute = 0xF0;
        PagedPrint(pager, MsgToken(kMsgUsageDiskFunctions));
        pager.m_mask = 2;
        pager.m_attribute = 0x2F;
        PagedPrint(pager, MsgToken(kMsgUsageTransferHeading));
    }

    PagedPrint(pager, MsgToken(kMsgUsageOptions));

    if (g_helpShown)
        return;
    pager.m_attribute = 0xD0;
    PagedPrint(pager, MsgToken(kMsgUsageNotesHeading));
    PagedPrint(pager, MsgToken(kMsgUsageImportantNote), char(pager.m_attribute));
    PagedPrint(pager, MsgToken(kMsgUsageHotKeyNote), char(pager.m_attribute));
    PagedPrint(pager, MsgToken(kMsgUsageResultNote));
    pager.m_attribute = 0x3F;
    PagedPrint(pager, MsgToken(kMsgUsageExamplesHeading));
    pager.m_attribute = 0xE0;
    PagedPrint(pager, MsgToken(kMsgUsageExamples));
    pager.m_attribute = 0xA0;
    PagedPrint(pager, MsgToken(kMsgUsageExitCodesHeading));
    PagedPrint(pager, MsgToken(kMsgUsageExitCodes));
    PagedPrint(pager, MsgToken(kMsgUsageFilesHeading));
    PagedPrint(pager, MsgToken(kMsgUsageFiles));
    PagedPrint(pager, MsgToken(kMsgUsageUnattendedNote));
    if (g_languageLetter == 'G') {
        PagedPrint(pager, MsgToken(kMsgUsageLanguageNote));
        PagedPrint(pager, MsgToken(kMsgUsageLanguageKeyNote));
    }
    // The product line closes the screen.
    PagedPrint(pager, "\n%s %s (%s)\n", kProductName, kVersionLabel, kBuildDate);
}
