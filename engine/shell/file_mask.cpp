#include "engine/shell/file_mask.h"

#include <algorithm>

#include "platform/cp850.h"

namespace {

constexpr char kLineFeed = '\n';

std::string UpperCopy(const std::string& text)
{
    std::string upper(text);
    Cp850UpperInPlace(upper);
    return upper;
}

// A run of wildcards: `q` '?' and, when `any`, at least one '*'.
struct Gap {
    size_t q = 0;
    bool any = false;
    bool Empty() const { return q == 0 && !any; }
};

// A mask cut at its literals: the wildcards before the first literal, the
// literals with the wildcard runs between them, and the wildcards after the
// last literal.
struct Pieces {
    Gap lead;
    std::vector<std::string> literals;
    std::vector<Gap> gaps; // gaps[j] lies between literals[j] and literals[j + 1]
    Gap trail;
};

Pieces SplitMask(const std::string& mask)
{
    Pieces pieces;
    Gap pending;
    std::string literal;
    auto flushLiteral = [&]() {
        if (literal.empty())
            return;
        if (pieces.literals.empty())
            pieces.lead = pending;
        else
            pieces.gaps.push_back(pending);
        pieces.literals.push_back(literal);
        literal.clear();
        pending = Gap{};
    };
    for (char c : mask) {
        if (c == '?' || c == '*') {
            flushLiteral();
            if (c == '?')
                ++pending.q;
            else
                pending.any = true;
        } else {
            literal.push_back(c);
        }
    }
    flushLiteral();
    if (pieces.literals.empty())
        pieces.lead = pending;
    else
        pieces.trail = pending;
    return pieces;
}

// Positions and line limits inside one text.
class CTextView {
public:
    explicit CTextView(const std::string& text) : m_text(text) {}
    size_t Size() const { return m_text.size(); }
    // The first position of the line that holds position p.
    size_t LineStart(size_t p) const
    {
        while (p > 0 && m_text[p - 1] != kLineFeed)
            --p;
        return p;
    }
    // The position of the line feed that ends the line holding p, or the size.
    size_t LineEnd(size_t p) const
    {
        size_t lf = m_text.find(kLineFeed, p);
        return lf == std::string::npos ? m_text.size() : lf;
    }
    bool LiteralAt(size_t p, const std::string& literal) const
    {
        return p + literal.size() <= m_text.size() && m_text.compare(p, literal.size(), literal) == 0;
    }

private:
    const std::string& m_text;
};

// Every end position reachable by the literals and inner gaps of `pieces`
// from the start positions set in `reach` (size of the text + 1). Inner
// wildcards cover any bytes.
void ReachEnds(const Pieces& pieces, const CTextView& view, std::vector<char>& reach)
{
    const size_t n = view.Size();
    std::vector<char> next(n + 1);
    for (size_t j = 0; j < pieces.literals.size(); ++j) {
        const std::string& literal = pieces.literals[j];
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        for (size_t p = 0; p + literal.size() <= n; ++p) {
            if (reach[p] && view.LiteralAt(p, literal)) {
                next[p + literal.size()] = 1;
                any = true;
            }
        }
        reach.swap(next);
        if (!any)
            return;
        if (j + 1 == pieces.literals.size())
            return;
        const Gap& gap = pieces.gaps[j];
        std::fill(next.begin(), next.end(), 0);
        if (gap.any) {
            size_t first = static_cast<size_t>(std::find(reach.begin(), reach.end(), 1) - reach.begin());
            for (size_t x = first + gap.q; x <= n; ++x)
                next[x] = 1;
        } else {
            for (size_t p = 0; p + gap.q <= n; ++p)
                next[p + gap.q] = reach[p];
        }
        reach.swap(next);
    }
}

// Whether the mask covers the whole text, for a mask with a literal.
bool CoversWholeText(const Pieces& pieces, const CTextView& view)
{
    const size_t n = view.Size();
    std::vector<char> reach(n + 1);
    // Starts: the leading wildcards take bytes 0..s-1, none a line feed.
    size_t firstLf = view.LineEnd(0);
    for (size_t s = pieces.lead.q; s <= n && s <= firstLf; ++s) {
        reach[s] = 1;
        if (!pieces.lead.any)
            break;
    }
    ReachEnds(pieces, view, reach);
    for (size_t e = 0; e <= n; ++e) {
        if (!reach[e])
            continue;
        size_t rest = view.LineEnd(e) - e; // bytes before the next line feed
        if (rest != n - e)
            continue; // a line feed stands after the literals
        if (pieces.trail.any ? rest >= pieces.trail.q : rest <= pieces.trail.q)
            return true;
    }
    return false;
}

// The leftmost, shortest part of the text the mask covers, for a mask with a
// literal. False when there is none.
bool FindCoveredPart(const Pieces& pieces, const CTextView& view, const std::string& text, size_t& begin,
                     size_t& end)
{
    const size_t n = view.Size();
    const std::string& first = pieces.literals.front();
    std::vector<char> reach(n + 1);
    for (size_t s = text.find(first); s != std::string::npos; s = text.find(first, s + 1)) {
        size_t lineStart = view.LineStart(s);
        if (s - lineStart < pieces.lead.q)
            continue; // the leading '?' need bytes of this line
        size_t partBegin = pieces.lead.any ? lineStart : s - pieces.lead.q;
        std::fill(reach.begin(), reach.end(), 0);
        reach[s] = 1;
        ReachEnds(pieces, view, reach);
        for (size_t e = s; e <= n; ++e) {
            if (!reach[e])
                continue;
            size_t lineEnd = view.LineEnd(e);
            size_t rest = lineEnd - e;
            if (pieces.trail.any) {
                if (rest < pieces.trail.q)
                    continue;
                end = lineEnd;
            } else {
                end = e + std::min(rest, pieces.trail.q);
            }
            begin = partBegin;
            return true;
        }
    }
    return false;
}

// A mask without wildcards searched as a substring; a lower-case a-z of the
// text also matches its upper-case form.
int SearchLiteralMask(const std::string& mask, const std::string& text)
{
    if (mask.size() > text.size())
        return CFileMask::kNoMatch;
    for (size_t p = 0; p + mask.size() <= text.size(); ++p) {
        size_t i = 0;
        for (; i < mask.size(); ++i) {
            char t = text[p + i];
            char upper = (t >= 'a' && t <= 'z') ? static_cast<char>(t - 'a' + 'A') : t;
            if (t != mask[i] && upper != mask[i])
                break;
        }
        if (i == mask.size())
            return mask.size() == text.size() ? CFileMask::kWholeMatch : CFileMask::kPartMatch;
    }
    return CFileMask::kNoMatch;
}

} // namespace

CFileMask::CFileMask()
{
    Reset();
}

void CFileMask::Reset()
{
    m_state = 0;
    m_matchedText.clear();
}

int CFileMask::Match(const std::string& mask, const std::string& text)
{
    return MatchMask(UpperCopy(mask), UpperCopy(text));
}

int CFileMask::MatchMask(const std::string& mask, const std::string& text)
{
    if (mask == "*")
        return kWholeMatch;
    m_state = 1;
    if (mask.find_first_of("?*") == std::string::npos)
        return SearchLiteralMask(mask, text);

    const Pieces pieces = SplitMask(mask);
    if (pieces.literals.empty()) {
        // Wildcards only.
        const size_t q = pieces.lead.q;
        bool whole = text.size() == q || (text.size() > q && pieces.lead.any);
        if (whole) {
            m_matchedText = text;
            return kWholeMatch;
        }
        m_matchedText.clear();
        return kNoMatch;
    }

    const CTextView view(text);
    if (CoversWholeText(pieces, view)) {
        m_matchedText = text;
        return kWholeMatch;
    }
    size_t begin = 0;
    size_t end = 0;
    if (FindCoveredPart(pieces, view, text, begin, end)) {
        m_matchedText = text.substr(begin, end - begin);
        return (begin == 0 && end == text.size()) ? kWholeMatch : kPartMatch;
    }
    m_matchedText.clear();
    return kNoMatch;
}

int MatchIncludeExclude(int startResult, const std::string& shortName, const std::string& name,
                        CFileMask& matcher, const CIncludeExcludeMasks& masks)
{
    const std::string upperName = UpperCopy(name);
    const std::string upperShort = UpperCopy(shortName);
    const bool useShort = shortName.find('~') != std::string::npos;

    int result = startResult;
    if (result != CFileMask::kWholeMatch) {
        for (const std::string& mask : masks.include) {
            result = matcher.MatchMask(mask, upperName);
            if (result != CFileMask::kWholeMatch && useShort)
                result = matcher.MatchMask(mask, upperShort);
            if (result == CFileMask::kWholeMatch)
                break;
        }
        if (result != CFileMask::kWholeMatch)
            return result;
    }
    for (const std::string& mask : masks.exclude) {
        if (matcher.MatchMask(mask, upperName) == CFileMask::kWholeMatch)
            return CFileMask::kNoMatch;
        if (useShort && matcher.MatchMask(mask, upperShort) == CFileMask::kWholeMatch)
            return CFileMask::kNoMatch;
    }
    return CFileMask::kWholeMatch;
}
