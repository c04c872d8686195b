#include "engine/shell/msg_string.h"

#include <algorithm>
#include <vector>

#include "engine/shell/message_catalogue.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/text_helpers.h"
#include "platform/cp850.h"

namespace {

// Expansion state, shared by all strings (main thread only; see the header).
// The depth counts the expansions running now, the stack holds the tokens
// whose texts are being looked up by the enclosing expansions, and the budget
// what is left of the lookups for the outermost expansion.
int g_msgExpansionDepth = 0;
std::vector<uint32_t> g_msgKeysBeingExpanded;
int g_msgLookupsLeft = 0;
MessageTextLookup g_msgTextLookup = nullptr;

uint32_t TokenKey(unsigned char hi, unsigned char lo)
{
    return (uint32_t(kMsgTokenByte) << 16) | (uint32_t(hi) << 8) | lo;
}

// Counts one running expansion for as long as it lives.
class CExpansionLevel
{
public:
    CExpansionLevel()
    {
        if (g_msgExpansionDepth++ == 0)
            g_msgLookupsLeft = kMaxLookupsPerExpansion;
    }
    ~CExpansionLevel() { --g_msgExpansionDepth; }
    CExpansionLevel(const CExpansionLevel&) = delete;
    CExpansionLevel& operator=(const CExpansionLevel&) = delete;
};

// Keeps a token on the stack while its text is looked up.
class CKeyOnStack
{
public:
    explicit CKeyOnStack(uint32_t key) { g_msgKeysBeingExpanded.push_back(key); }
    ~CKeyOnStack() { g_msgKeysBeingExpanded.pop_back(); }
    CKeyOnStack(const CKeyOnStack&) = delete;
    CKeyOnStack& operator=(const CKeyOnStack&) = delete;
};

std::string LookUp(const char* key)
{
    return g_msgTextLookup != nullptr ? g_msgTextLookup(key) : GetMessageText(key);
}

bool Contains(const std::vector<uint32_t>& keys, uint32_t key)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

int MessageExpansionDepth()
{
    return g_msgExpansionDepth;
}

void SetMessageTextLookup(MessageTextLookup lookup)
{
    g_msgTextLookup = lookup;
}

CMsgString::CMsgString(const char* text) : m_text(text != nullptr ? text : "")
{
    ExpandMessageTokens();
}

CMsgString::CMsgString(std::string text) : m_text(std::move(text))
{
    ExpandMessageTokens();
}

CMsgString CMsgString::Raw(std::string text)
{
    CMsgString s;
    s.m_text = std::move(text);
    return s;
}

CMsgString CMsgString::MakeUpperCopy(std::string_view text)
{
    CMsgString s;
    s.AssignUpper(text);
    return s;
}

CMsgString& CMsgString::operator=(const char* text)
{
    m_text = text != nullptr ? text : "";
    ExpandMessageTokens();
    return *this;
}

CMsgString& CMsgString::operator=(std::string text)
{
    m_text = std::move(text);
    ExpandMessageTokens();
    return *this;
}

CMsgString& CMsgString::AssignUpper(std::string_view text)
{
    m_text.assign(text.data(), text.size());
    Cp850UpperInPlace(m_text);
    return *this;
}

CMsgString& CMsgString::MakeUpper()
{
    Cp850UpperInPlace(m_text);
    return *this;
}

CMsgString& CMsgString::operator+=(std::string_view text)
{
    return Append(text);
}

CMsgString& CMsgString::operator+=(char c)
{
    m_text += c;
    return *this;
}

CMsgString& CMsgString::Append(std::string_view text)
{
    m_text.append(text.data(), text.size());
    return *this;
}

int CMsgString::FindNoCase(std::string_view text) const
{
    std::string upper(text);
    Cp850UpperInPlace(upper);
    size_t pos = m_text.find(upper);
    return pos == std::string::npos ? -1 : int(pos);
}

unsigned CMsgString::FormatArgs(size_t maxLength, std::string_view format, const CFormatArg* args, size_t count)
{
    // The format is copied (and expanded) before this string changes, so it
    // may be this string's own text.
    const CMsgString expanded{std::string(format)};
    FormatResult result = FormatText(maxLength, expanded.Str(), args, count);
    m_text = std::move(result.text);
    return result.errors;
}

unsigned CMsgString::AppendFormatArgs(size_t maxLength, std::string_view format, const CFormatArg* args,
                                      size_t count)
{
    CMsgString piece;
    unsigned errors = piece.FormatArgs(maxLength, format, args, count);
    m_text += piece.m_text;
    return errors;
}

CMsgString& CMsgString::PadOrCut(uint16_t width)
{
    if (m_text.size() < width)
        m_text.append(width - m_text.size(), ' ');
    else
        m_text.resize(width);
    return *this;
}

int CMsgString::ReplaceText(std::string_view find, std::string_view replacement, bool onlyAtStart)
{
    if (find.empty() || m_text.size() < find.size())
        return 0;
    // Copies: either text may point into this string.
    const std::string what(find);
    const std::string with(replacement);
    std::string result;
    int count = 0;
    size_t from = 0;
    for (size_t pos = m_text.find(what); pos != std::string::npos; pos = m_text.find(what, from)) {
        if (onlyAtStart && pos != 0)
            break;
        result.append(m_text, from, pos - from);
        result += with;
        from = pos + what.size();
        ++count;
        if (onlyAtStart)
            break;
    }
    if (count == 0)
        return 0;
    result.append(m_text, from, std::string::npos);
    m_text = std::move(result);
    return count;
}

void CMsgString::ExpandMessageTokens()
{
    const char tokenByte = char(kMsgTokenByte);
    if (m_text.find(tokenByte) == std::string::npos)
        return;
    if (g_msgExpansionDepth >= kMaxExpansionDepth)
        return;
    CExpansionLevel level;
    // The tokens this expansion has replaced. Every occurrence of a token is
    // replaced at once, so one that turns up again came with a message's own
    // text, which left it there because it closes a cycle.
    std::vector<uint32_t> replaced;
    for (int round = 0; round < kMaxExpansionRounds; ++round) {
        size_t pos = m_text.find(tokenByte);
        uint32_t key = 0;
        for (; pos != std::string::npos; pos = m_text.find(tokenByte, pos + 3)) {
            const unsigned char hi = pos + 1 < m_text.size() ? (unsigned char)m_text[pos + 1] : 0;
            const unsigned char lo = pos + 2 < m_text.size() ? (unsigned char)m_text[pos + 2] : 0;
            if (hi < kMsgTokenBase || lo < kMsgTokenBase)
                return;  // no token: the search would stop here in every further round
            key = TokenKey(hi, lo);
            if (!Contains(g_msgKeysBeingExpanded, key) && !Contains(replaced, key))
                break;
        }
        if (pos == std::string::npos || g_msgLookupsLeft <= 0)
            return;
        --g_msgLookupsLeft;
        const char lookupKey[4] = {m_text[pos], m_text[pos + 1], m_text[pos + 2], '\0'};
        std::string text;
        {
            CKeyOnStack onStack(key);
            text = LookUp(lookupKey);
        }
        replaced.push_back(key);
        // A text that would outgrow the limit keeps its remaining tokens:
        // a message repeating another's token many times, nested deep, would
        // otherwise multiply its length at every level.
        const std::string_view token(lookupKey, 3);
        size_t occurrences = 0;
        for (size_t at = m_text.find(token); at != std::string::npos; at = m_text.find(token, at + 3))
            ++occurrences;
        if (text.size() > 3 && (text.size() - 3) * occurrences > kMaxExpandedLength - std::min(m_text.size(), kMaxExpandedLength))
            return;
        ReplaceText(token, text);
    }
}

std::string CMsgString::GetPipeField(int n) const
{
    return GetField(m_text, n, "|", 0);
}

CMsgString& CMsgString::AppendIfMissing(char c)
{
    if (m_text.empty() || m_text.back() != c)
        m_text += c;
    return *this;
}

CMsgString& CMsgString::RemoveTrailing(char c)
{
    if (!m_text.empty() && m_text.back() == c)
        m_text.pop_back();
    return *this;
}
