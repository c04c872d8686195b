#include "engine/shell/ini_cache.h"

#include "engine/shell/text_helpers.h"

#include "engine/shell/exit_program.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "platform/cp850.h"
#include "platform/file_io.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::CFileDescriptor;

// Where the lookups stand: the file the cache holds and the section found
// last. Lives from the first GetIniValue until FreeIniCache.
struct CIniLookupContext {
    CIniFileCache cache;
    std::string heldFileName;

    bool haveSection = false;  // the fields below describe a found section
    std::string sectionName;
    size_t sectionPosition = 0;   // offset of the '[' of the section's header
    size_t patternLength = 0;     // length of "[name]"
    size_t afterPattern = 0;      // offset right after "[name]"

    bool sectionFound = false;    // the scan is inside the section

    void ForgetSection()
    {
        haveSection = false;
        sectionName.clear();
        sectionPosition = patternLength = afterPattern = 0;
    }
};

std::unique_ptr<CIniLookupContext> g_iniLookup;

// The start of an over-long line as it may stand in the exit text: the line
// comes from outside, so the engine's in-band bytes (message token, colour
// escape, 0xBD) and control codes are shown as '?'.
std::string ShownLineStart(const std::string& line)
{
    std::string shown = line.substr(0, 20);
    for (char& c : shown) {
        const unsigned char byte = (unsigned char)c;
        if (byte < 0x20 || byte == 0x7F || byte == kMsgTokenByte || byte == 0xDA || byte == 0xBD)
            c = '?';
    }
    return shown;
}

[[noreturn]] void EndOnLongLine(const std::string& line)
{
    // Message 530 with the start of the line and the limit; the engine ends
    // at once, leaving no result file.
    CMsgString text;
    text.Format(MsgToken(kMsgIniLineTooLong), ShownLineStart(line), int(kIniLineLimit));
    const std::string shown = Cp850ToUtf8(text.Str());
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    ExitAtOnce(255);
}

enum class LineOutcome { Continue, Found, SectionEnded };

// One complete line (without its line feed; carriage returns are blanks).
LineOutcome ProcessLine(CIniLookupContext& context, const std::string& line, size_t lineStart,
                        const std::string& pattern, const std::string& section, const std::string& key,
                        std::string& out)
{
    if (!line.empty() && line[0] == ';')
        return LineOutcome::Continue;

    const size_t equals = line.find('=');
    if (!context.sectionFound) {
        // The header is the pattern standing before any '=': a value that
        // merely mentions "[name]" (a file name may hold brackets) is no header.
        const size_t at = line.find(pattern);
        if (at != std::string::npos && (equals == std::string::npos || at < equals)) {
            context.sectionFound = true;
            context.haveSection = true;
            context.sectionName = section;
            context.sectionPosition = lineStart + at;
            context.patternLength = pattern.size();
            context.afterPattern = lineStart + at + pattern.size();
        }
        return LineOutcome::Continue;
    }

    // The key's own line is read even when its value holds a '[' (so such a
    // value, written last in its section, can still be read); otherwise any
    // line holding a '[' ends the section.
    if (equals != std::string::npos && TrimmedAndCased(line.substr(0, equals), -1) == key) {
        out = TrimmedAndCased(line.substr(equals + 1), 0);
        return LineOutcome::Found;
    }
    if (line.find('[') != std::string::npos)
        return LineOutcome::SectionEnded;
    return LineOutcome::Continue;
}

uint32_t Lookup(CIniLookupContext& context, const std::string& section, const std::string& rawKey,
                std::string& out)
{
    const std::string& image = context.cache.Image();
    if (image.empty()) {
        context.sectionFound = false;
        context.ForgetSection();
        out = MsgToken(kMsgIniSectionNotFound);
        return kIniNoSection;
    }

    const std::string key = TrimmedAndCased(rawKey, -1);
    const std::string pattern = "[" + section + "]";

    // Start behind the remembered header when it is still where it was (the
    // file is read anew on every lookup and may have changed since).
    size_t start = 0;
    context.sectionFound = false;
    if (context.haveSection && context.sectionName == section &&
        context.sectionPosition + context.patternLength <= image.size() &&
        image.compare(context.sectionPosition, context.patternLength, pattern) == 0) {
        start = context.afterPattern;
        context.sectionFound = true;
    }

    std::string line;
    line.reserve(kIniLineLimit);
    size_t lineStart = start;
    // One line feed stands behind the image, so that its last line ends.
    for (size_t i = start; i <= image.size(); ++i) {
        const char c = i < image.size() ? image[i] : '\n';
        line.push_back(c == '\r' ? ' ' : c);
        if (line.size() >= kIniLineLimit)
            EndOnLongLine(line);
        if (c != '\n')
            continue;
        line.pop_back();
        switch (ProcessLine(context, line, lineStart, pattern, section, key, out)) {
        case LineOutcome::Found:
            context.sectionFound = false;
            return kIniFound;
        case LineOutcome::SectionEnded:
            context.sectionFound = false;
            out = MsgToken(kMsgIniValueNotFound);
            return kIniNoValue;
        case LineOutcome::Continue:
            break;
        }
        line.clear();
        lineStart = i + 1;
    }

    if (context.sectionFound) {
        context.sectionFound = false;
        out = MsgToken(kMsgIniValueNotFound);
        return kIniNoValue;
    }
    context.ForgetSection();
    out = MsgToken(kMsgIniSectionNotFound);
    return kIniNoSection;
}

} // namespace

int CIniFileCache::Open(const std::string& fileName)
{
    m_image.clear();
    m_fileName = fileName;
    m_missing = false;

    // O_NONBLOCK keeps a FIFO under the name from stalling the open; only a
    // plain file is read.
    CFileDescriptor file(::open(fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.Get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            m_missing = true;
            return kMissing;
        }
        return kReadFailed;
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        return kReadFailed;

    // Read to the end rather than to the size fstat gave: the file may
    // change while it is read.
    std::string image;
    if (status.st_size > 0)
        image.reserve(size_t(status.st_size));
    char piece[16384];
    for (;;) {
        const ssize_t got = ::read(file.Get(), piece, sizeof piece);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return kReadFailed;
        }
        if (got == 0)
            break;
        image.append(piece, size_t(got));
    }
    m_image = std::move(image);
    return kOpened;
}

void CIniFileCache::Close()
{
    m_image.clear();
    m_image.shrink_to_fit();
    m_fileName.clear();
    m_missing = false;
}

uint32_t GetIniValue(const std::string& fileName, const std::string& section, const std::string& key,
                     std::string& out)
{
    if (!g_iniLookup)
        g_iniLookup = std::make_unique<CIniLookupContext>();
    CIniLookupContext& context = *g_iniLookup;

    if (fileName != context.heldFileName) {
        if (!context.heldFileName.empty())
            context.cache.Close();
        context.ForgetSection();
        context.sectionFound = false;
    }
    const int opened = context.cache.Open(fileName);
    context.heldFileName = fileName;
    if (opened != CIniFileCache::kOpened) {
        out.clear();
        return kIniNoFile;
    }

    return Lookup(context, section, key, out);
}

void FreeIniCache()
{
    g_iniLookup.reset();
}

bool FileExists(const std::string& name)
{
    struct stat status {};
    return ::stat(name.c_str(), &status) == 0;
}
