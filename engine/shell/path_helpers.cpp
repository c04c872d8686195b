/*
 * Cleans, combines and relates paths purely as byte strings, without asking the file system
 * whether anything exists. The separator argument also picks the rules: with the backslash a drive
 * is the root, with the slash a leading separator is. Joining rests on the convention that a
 * folder ends in its separator, so a level is climbed by dropping that separator and then cutting
 * back to the one before it. Several functions edit the caller's string, so a caller that still
 * needs the original text passes a copy.
 */
#include "engine/shell/path_helpers.h"

#include "engine/shell/text_helpers.h"

#include <vector>

#include "platform/cp850.h"

uint8_t g_longFileNames = 1;

namespace {

// An empty path turns into the separator alone, which would be a root, so the two resolving
// functions skip this call for an empty base.
void EnsureFinalSeparator(std::string& path, char sep)
{
    if (path.empty() || path.back() != sep)
        path.push_back(sep);
}

// The elements of a folder part, for deciding whether ".." may climb: the
// non-empty pieces between separators, and in the local form the root of an
// absolute path as one more.
size_t CountElements(const std::string& part, char sep)
{
    // The leading '/' counts as an element of its own: "/a/b" gives 3 and "a/b" gives 2. In the
    // wire form the drive is already a non-empty piece, so "X:\a" gives 2.
    size_t count = (sep == kLocalSeparator && !part.empty() && part[0] == sep) ? 1 : 0;
    bool inElement = false;
    for (char c : part) {
        if (c == sep) {
            inElement = false;
        } else if (!inElement) {
            inElement = true;
            ++count;
        }
    }
    return count;
}

// The position of the next ".." element followed by a separator, or npos.
size_t FindParentStep(const std::string& path, char sep)
{
    const std::string step{'.', '.', sep};
    for (size_t pos = path.find(step); pos != std::string::npos; pos = path.find(step, pos + 1)) {
        // The dots must form a whole element: in "a../b" the match at position 1 follows 'a' and
        // is passed over.
        if (pos == 0 || path[pos - 1] == sep)
            return pos;
    }
    return std::string::npos;
}

} // namespace

bool IsInvalidFileName(std::string& name, bool wildcardsAllowed, char sep)
{
    // The quotes go first, so that blanks just inside them stand at the ends when the trimming
    // runs.
    StripEnclosing(name, '"', '"');
    TrimAndCase(name, 0);
    CollapseBackslashes(name, sep);

    if (name.find('\0') != std::string::npos)
        return true;
    if (sep == kWireSeparator && name.find('/') != std::string::npos)
        return true;
    size_t colon = name.find(':');
    if (colon != std::string::npos && (colon != 1 || name.find(':', colon + 1) != std::string::npos))
        return true;
    if (!wildcardsAllowed && name.find_first_of("*?") != std::string::npos)
        return true;
    return name.find_first_of("<>|") != std::string::npos;
}

void CollapseBackslashes(std::string& path, char sep)
{
    size_t out = 0;
    for (size_t in = 0; in < path.size(); ++in) {
        // The write position never passes the read position, so no byte is overwritten before it
        // is read.
        if (path[in] == sep && out > 0 && path[out - 1] == sep)
            continue;
        path[out++] = path[in];
    }
    path.resize(out);
}

bool RemoveLastPathElement(std::string& path, char sep)
{
    size_t last = path.rfind(sep);
    if (last == std::string::npos) {
        path.clear();
        return false;
    }
    path.resize(last + 1);
    return true;
}

uint16_t CountPathLevelsAfter(const std::string& path, const std::string& prefix, char sep)
{
    if (path.size() <= prefix.size())
        return 0;
    size_t count = 0;
    for (size_t i = prefix.size(); i < path.size(); ++i)
        count += path[i] == sep;
    return count > 0xFFFF ? uint16_t(0xFFFF) : static_cast<uint16_t>(count);
}

void PathTailAfter(const std::string& path, const std::string& prefix, std::string& tail)
{
    if (path.size() > prefix.size())
        tail = path.substr(prefix.size());
}

bool ResolveRelativePath(const std::string& base, const std::string& relative, std::string& result, char sep)
{
    if (relative.empty()) {
        result = base;
        return true;
    }
    const bool absolute = sep == kLocalSeparator ? relative[0] == sep : (relative.size() >= 2 && relative[1] == ':');
    if (absolute) {
        result = relative;
        return true;
    }
    std::string folder = base;
    if (!folder.empty())
        EnsureFinalSeparator(folder, sep);
    std::string rest = relative;
    // The added separator lets a bare ".." match the climbing step below and also becomes the
    // final separator of the result.
    EnsureFinalSeparator(rest, sep);
    const std::string up{'.', '.', sep};
    size_t skip = 0;
    while (rest.compare(skip, up.size(), up) == 0) {
        // RemoveLastPathElement leaves a path that ends in a separator unchanged, so that
        // separator goes first: "/a/b/" becomes "/a/b" and then "/a/".
        if (!folder.empty() && folder.back() == sep)
            folder.pop_back();
        bool left = RemoveLastPathElement(folder, sep);
        skip += up.size();
        if (!left)
            break;
    }
    result = folder + rest.substr(skip);
    return false;
}

int ResolveRelativePathChecked(const std::string& base, const std::string& relative, std::string& result, char sep)
{
    if (relative.find('\0') != std::string::npos)
        return kPathIllegal;
    if (sep == kWireSeparator && relative.find('/') != std::string::npos)
        return kPathIllegal;
    if (!relative.empty() && relative[0] == sep)
        return kPathIllegal;
    if (relative.size() >= 2 && relative[1] == ':')
        return kPathIllegal;

    std::vector<std::string> elements;
    size_t begin = 0;
    while (begin <= relative.size()) {
        size_t end = relative.find(sep, begin);
        if (end == std::string::npos)
            end = relative.size();
        std::string element = relative.substr(begin, end - begin);
        if (element == "..") {
            // "a/../b" leaves just b, while the second ".." of "a/../../b" finds the list empty
            // and would leave the base.
            if (elements.empty())
                return kPathIllegal;
            elements.pop_back();
        } else if (!element.empty() && element != ".") {
            elements.push_back(std::move(element));
        }
        begin = end + 1;
    }

    // Built aside and assigned last, so result may be the same string as base or relative.
    std::string combined = base;
    if (!combined.empty())
        EnsureFinalSeparator(combined, sep);
    for (const std::string& element : elements) {
        combined += element;
        combined.push_back(sep);
    }
    result = std::move(combined);
    return kPathOk;
}

int NormalisePath(std::string& path, char sep, const std::function<void(const std::string&)>& reportIllegal)
{
    const bool lowerCase = sep == kWireSeparator;

    const std::string here{sep, '.', sep};
    // Each search starts at the front again, because a removal can join a new step: "/a/././b"
    // first becomes "/a/./b".
    for (size_t pos = path.find(here); pos != std::string::npos; pos = path.find(here)) {
        std::string part = path.substr(0, pos + 1);
        if (lowerCase)
            Cp850LowerInPlace(part);
        path = part + path.substr(pos + here.size());
        if (pos == 0)
            break;
    }

    for (size_t pos = FindParentStep(path, sep); pos != std::string::npos; pos = FindParentStep(path, sep)) {
        std::string part = path.substr(0, pos);
        if (lowerCase)
            Cp850LowerInPlace(part);
        if (CountElements(part, sep) < 2) {
            if (reportIllegal)
                reportIllegal(path);
            return kPathIllegal;
        }
        // For "/a/b/../c" the part "/a/b/" shrinks to "/a/b" and then to "/a/", and the rest after
        // the three bytes of the step is "c".
        while (!part.empty() && part.back() == sep)
            part.pop_back();
        RemoveLastPathElement(part, sep);
        path = part + path.substr(pos + 3);
    }
    return kPathOk;
}

void MakeRelativePath(std::string& from, std::string& to, std::string& result, const std::string& rootText,
                      bool keepRelative, char sep)
{
    EnsureFinalSeparator(from, sep);
    EnsureFinalSeparator(to, sep);

    // The shortest start of a path that is a root: "X:\" in the wire form,
    // "/" in the local form.
    const size_t rootLength = sep == kWireSeparator ? 3 : 1;
    if (!keepRelative && from.size() < rootLength) {
        result = to;
        return;
    }
    // The last common separator ends the shared folder, not the last common byte: "/ab/" and
    // "/ac/" share just "/".
    size_t lastSep = std::string::npos;
    for (size_t i = 0; i < from.size() && i < to.size() && from[i] == to[i]; ++i) {
        if (from[i] == sep)
            lastSep = i;
    }
    if (lastSep == std::string::npos || lastSep + 1 < rootLength) {
        result = to;
        return;
    }
    const std::string common = from.substr(0, lastSep + 1);
    std::string prefix;
    if (common == rootText) {
        prefix.assign(1, sep);
    } else {
        for (size_t i = common.size(); i < from.size(); ++i) {
            if (from[i] == sep)
                prefix += std::string{'.', '.', sep};
        }
    }
    result = prefix + to.substr(common.size());
    // From "/a/b/c/" to "/a/d/" the result is "../../d/", 8 bytes against the 5 of the full path,
    // so the full path is returned unless keepRelative is set.
    if (!keepRelative && result.size() > to.size())
        result = to;
}

void NormaliseFlag()
{
    if (g_longFileNames != 0)
        g_longFileNames = 1;
}
