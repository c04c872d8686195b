// Wildcard masks: include and exclude masks of the file lists, and searching a
// mask inside a text.
//
// A mask is literal bytes with '?' (one byte) and '*' (any run of bytes).
// Masks are matched in upper case; engine text is code page 850 and is
// compared byte by byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CFileMask {
public:
    static constexpr int kNoMatch = 0;
    static constexpr int kPartMatch = 1;  // the mask covers a part of the text
    static constexpr int kWholeMatch = 2; // the mask covers the whole text

    CFileMask();

    // State 0, matched text emptied.
    void Reset();
    // Matched text emptied, state unchanged.
    void ClearMatchedText() { m_matchedText.clear(); }
    // Sets the text member, kept for the owner; matching does not read it.
    void Assign(const std::string& text) { m_text = text; }

    const std::string& Text() const { return m_text; }
    // After a successful wildcard match: the part of the text the mask covered.
    const std::string& MatchedText() const { return m_matchedText; }
    // 0 after Reset, 1 after every MatchMask call except one with the mask "*".
    uint32_t State() const { return m_state; }

    // MatchMask on upper-cased copies of both.
    int Match(const std::string& mask, const std::string& text);

    // Matches an upper-case mask against a text: 0, 1 or 2 (see above).
    //
    // A mask without wildcards is searched as a substring; a lower-case a-z in
    // the text also matches its upper-case form. The matched text is not
    // changed.
    //
    // A mask with wildcards: the part from its first to its last literal is
    // searched in the text (inner wildcards cover any bytes, line feeds too).
    // Leading wildcards extend the covered part backwards: each '?' needs one
    // byte that is not a line feed; with a '*' the part runs to the start of
    // the line, needing at least one byte per '?'. Trailing wildcards extend it
    // forwards: when they are '?' only, each takes one byte while there is one
    // before the end of the text or line ("AB?" covers "AB" wholly); with a
    // '*' the part runs to the end of the line, needing at least one byte per
    // '?'. The result is 2 when some way of covering takes the whole text;
    // otherwise 1 for the leftmost, shortest covered part; else 0 and the
    // matched text is emptied.
    //
    // A mask of wildcards only with q '?': 2 when the text has exactly q
    // bytes, or more and the mask holds a '*'; otherwise 0.
    int MatchMask(const std::string& mask, const std::string& text);

private:
    std::string m_text;
    std::string m_matchedText;
    uint32_t m_state = 0;
};

// The include and exclude masks that the option table fills, in upper case.
struct CIncludeExcludeMasks {
    std::vector<std::string> include;
    std::vector<std::string> exclude;
};

// Tests a file name against the include and exclude masks: starting from
// `startResult`, the first include mask that matches the name wholly (or the
// short name, when that holds a '~') gives 2; without such a mask the result
// is the last include result (startResult when there are none). A result of 2
// becomes 0 when an exclude mask matches the name or that short name wholly.
// The names are upper-cased before matching, so masks match without regard to
// case. Linux has no short names: callers pass an empty one.
int MatchIncludeExclude(int startResult, const std::string& shortName, const std::string& name,
                        CFileMask& matcher, const CIncludeExcludeMasks& masks);
