// CMsgString: the engine's string of 8-bit engine text (code page 850).
//
// Every time the string is given text by construction or assignment, the
// message tokens in that text (0xF9 hi lo) are replaced by the catalogue's
// texts in the run's language, so code can write a literal such as a token
// followed by a format. Appending never expands, and neither do the raw
// factory, the upper-case forms, the cut of PadOrCut and ReplaceText.
//
// Outside text (file names, labels, drive models, partner data, job values)
// must never be expanded or used as a format. Keep it out of the expanding
// paths: build such strings with CMsgString::Raw, append them with += or
// Append, and pass them to Format as %s arguments, which are never expanded.
// The constructors from text are explicit so that no outside std::string
// turns into an expanded message string unnoticed.
//
// Expansion is bounded. The catalogue expands its own texts as it reads them,
// so a message may hold other messages' tokens; a message that holds its own
// token, directly or through others, is left with that token where the cycle
// closes. Nested expansion stops at kMaxExpansionDepth, each expansion makes
// at most kMaxExpansionRounds lookups, all lookups done for one string
// (nested ones included) stop after kMaxLookupsPerExpansion, and no
// expansion makes a text longer than kMaxExpandedLength.
//
// Strings that hold tokens are for the main thread only (the catalogue and
// the expansion state are global); plain text may be used on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/shell/msg_format.h"

// Format's buffer size: a formatted text is at most kFormatLimit - 1
// characters long.
constexpr size_t kFormatLimit = 1020;

// Lookups one expansion makes before it stops, even when tokens remain.
constexpr int kMaxExpansionRounds = 20;

// Nested expansions that may run at once; a string given text while this
// many are running is not expanded at all.
constexpr int kMaxExpansionDepth = 8;

// The longest text expansion builds: a replacement that would make the
// string longer leaves that token and the ones after it as they are.
constexpr size_t kMaxExpandedLength = 65536;

// Lookups made for one outermost expansion, nested ones included; beyond
// them every remaining token stays as it is.
constexpr int kMaxLookupsPerExpansion = 1024;

class CMsgString
{
public:
    CMsgString() = default;
    // Copies the text and expands its tokens.
    explicit CMsgString(const char* text);
    explicit CMsgString(std::string text);

    // The text as it is, never expanded: for outside text.
    static CMsgString Raw(std::string text);

    // Copies the text and upper-cases it; no expansion.
    static CMsgString MakeUpperCopy(std::string_view text);

    // Copy and expand.
    CMsgString& operator=(const char* text);
    CMsgString& operator=(std::string text);

    // Assigns the text upper-cased; no expansion.
    CMsgString& AssignUpper(std::string_view text);
    // Upper-cases the string (code page 850).
    CMsgString& MakeUpper();

    // Appending never expands.
    CMsgString& operator+=(std::string_view text);
    CMsgString& operator+=(char c);
    CMsgString& Append(std::string_view text);

    // Finds an upper-cased copy of `text` in this string (which is expected
    // to be upper case already): its position, or -1.
    int FindNoCase(std::string_view text) const;

    // printf-style formatting in the engine's dialect (msg_format.h) into
    // this string, at most kFormatLimit - 1 characters. The format is
    // expanded first; the arguments and the result never are. Returns the
    // number of conversions that had no fitting argument (each printed as
    // "<?>"), 0 when all were right.
    template <typename... Args>
    unsigned Format(std::string_view format, const Args&... args)
    {
        return FormatV(kFormatLimit, format, args...);
    }

    // Format with a buffer of maxLength: at most maxLength - 1 characters.
    template <typename... Args>
    unsigned FormatV(size_t maxLength, std::string_view format, const Args&... args)
    {
        const CFormatArg list[] = {CFormatArg(args)..., CFormatArg(0)};
        return FormatArgs(maxLength, format, list, sizeof...(Args));
    }

    // Formats like Format and appends the result.
    template <typename... Args>
    unsigned AppendFormat(std::string_view format, const Args&... args)
    {
        const CFormatArg list[] = {CFormatArg(args)..., CFormatArg(0)};
        return AppendFormatArgs(kFormatLimit, format, list, sizeof...(Args));
    }

    // FormatV and AppendFormat over a list of `count` arguments.
    unsigned FormatArgs(size_t maxLength, std::string_view format, const CFormatArg* args, size_t count);
    unsigned AppendFormatArgs(size_t maxLength, std::string_view format, const CFormatArg* args, size_t count);

    // Appends blanks up to `width`, or cuts the string to `width`; no
    // expansion either way.
    CMsgString& PadOrCut(uint16_t width);

    // Replaces occurrences of `find` by `replacement` and returns their
    // count: all of them, or with onlyAtStart only one at position 0. A
    // string shorter than `find`, or an empty `find`, is left alone (0). The
    // result is not expanded: the replacement is often outside text.
    int ReplaceText(std::string_view find, std::string_view replacement, bool onlyAtStart = false);

    // Replaces the message tokens in the string. Up to kMaxExpansionRounds
    // rounds: the first 0xF9 from the start whose two following bytes are
    // both 0x80 or more is looked up in the catalogue and every occurrence of
    // that token is replaced by the text. A 0xF9 followed by a smaller byte
    // ends the expansion there, so tokens behind it stay. A token whose
    // message is being expanded already (an enclosing lookup, or one this
    // expansion replaced before, which can only come back through a
    // message's own text) is left as it is and the search goes on behind it.
    void ExpandMessageTokens();

    // Field n of the string split at '|', trimmed, no case change.
    std::string GetPipeField(int n) const;

    // Appends c unless the string ends with it already.
    CMsgString& AppendIfMissing(char c);
    // Removes the last character when it is c.
    CMsgString& RemoveTrailing(char c);

    const std::string& Str() const { return m_text; }
    const char* c_str() const { return m_text.c_str(); }
    size_t length() const { return m_text.size(); }
    size_t size() const { return m_text.size(); }
    bool empty() const { return m_text.empty(); }
    void clear() { m_text.clear(); }
    char operator[](size_t i) const { return m_text[i]; }
    operator std::string_view() const { return m_text; }  // NOLINT: reads like the text it holds

    friend bool operator==(const CMsgString& a, const CMsgString& b) { return a.m_text == b.m_text; }
    friend bool operator!=(const CMsgString& a, const CMsgString& b) { return a.m_text != b.m_text; }
    friend bool operator<(const CMsgString& a, const CMsgString& b) { return a.m_text < b.m_text; }
    friend bool operator==(const CMsgString& a, std::string_view b) { return a.m_text == b; }
    friend bool operator!=(const CMsgString& a, std::string_view b) { return a.m_text != b; }
    friend bool operator==(std::string_view a, const CMsgString& b) { return a == b.m_text; }
    friend bool operator!=(std::string_view a, const CMsgString& b) { return a != b.m_text; }

private:
    std::string m_text;
};

// FormatV for any std::string: the format is expanded, the arguments and the
// result are not; at most maxLength - 1 characters. Returns the number of
// argument errors.
template <typename... Args>
unsigned FormatWithLimit(std::string& target, size_t maxLength, std::string_view format, const Args&... args)
{
    CMsgString text;
    unsigned errors = text.FormatV(maxLength, format, args...);
    target = text.Str();
    return errors;
}

// The number of token expansions running now (0 outside any); for tests and
// diagnostics.
int MessageExpansionDepth();

// Where expansion looks a token up: key[0..2] is the token, key[3] NUL. The
// default is GetMessageText of the catalogue; tests may put another lookup in
// its place. nullptr restores the default.
using MessageTextLookup = std::string (*)(const char* key);
void SetMessageTextLookup(MessageTextLookup lookup);
