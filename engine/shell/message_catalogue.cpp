#include "engine/shell/message_catalogue.h"

#include "engine/shell/block_compressor.h"
#include "engine/shell/buffers.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/msg_container.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/text_helpers.h"
#include "platform/clock.h"
#include "platform/file_io.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

char g_languageLetter = 'G';
const char* const kMsgNotFound = "NotFound";

namespace {

using platform::CFileDescriptor;
using platform::ReadFully;

constexpr uint16_t kBlockBufferSize = 35840;
constexpr size_t kMinCatalogueBytes = 10000;
constexpr unsigned kSlotCount = 4;
constexpr unsigned kHintCount = 16;

// The unpacked catalogue source.
std::string g_msgFile;

// --- Loading ---------------------------------------------------------------

// Texts the loader shows go to standard output: the catalogue is what the
// engine's other texts come from, so these few are plain literals.
void PrintLoaderText(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The program file or the catalogue in it is unusable: the engine cannot
// show a single text, so it says so, waits for the user to read it and ends.
[[noreturn]] void CatalogueFault(const std::string& separateFile, bool programFileMissing)
{
    if (programFileMissing)
        PrintLoaderText("\n-MSG-FILE=" + separateFile + " not available");
    PrintLoaderText("\n'zt.msp' File not found");
    platform::SleepMs(3005);
    ExitAtOnce(255);
}

uint16_t Le16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

// Opens the source of the block chain: the container of the program file,
// or the separate file. Sets `total` to the chain's length. Returns false
// when there is neither.
bool OpenBlockChain(CFileDescriptor& file, const std::string& programFile, const std::string& separateFile,
                    int64_t& total)
{
    {
        CFileDescriptor program(::open(programFile.c_str(), O_RDONLY | O_CLOEXEC));
        if (!program.IsOpen())
            CatalogueFault(separateFile, true);
        struct stat status {};
        uint8_t trailer[kContainerTrailerSize];
        if (::fstat(program.Get(), &status) == 0 && status.st_size >= off_t(kContainerTrailerSize) &&
            platform::ReadFullyAt(program.Get(), trailer, sizeof trailer,
                                  uint64_t(status.st_size) - kContainerTrailerSize) == ssize_t(sizeof trailer)) {
            ContainerTrailer parsed = ParseContainerTrailer(trailer);
            if (parsed.magic == kContainerMagic) {
                PrintLoaderText("Zantorium Update Version detected\n");
                platform::SleepMs(300);
                uint8_t entryHead[kContainerNameBytes + 4];
                if (::lseek(program.Get(), off_t(parsed.directoryOffset), SEEK_SET) < 0 ||
                    ReadFully(program.Get(), entryHead, sizeof entryHead) != ssize_t(sizeof entryHead))
                    CatalogueFault(separateFile, false);
                const uint8_t* t = entryHead + kContainerNameBytes;
                total = int64_t(uint32_t(t[0] | t[1] << 8 | t[2] << 16 | uint32_t(t[3]) << 24));
                // The chain must lie inside the file, in front of its CRC and the trailer.
                if (uint64_t(parsed.directoryOffset) + sizeof entryHead + uint64_t(total) + kContainerTrailerSize >
                    uint64_t(status.st_size))
                    CatalogueFault(separateFile, false);
                file = std::move(program);
                return true;
            }
        }
    }
    CFileDescriptor separate(::open(separateFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!separate.IsOpen())
        return false;
    struct stat status {};
    if (::fstat(separate.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    total = int64_t(status.st_size);
    file = std::move(separate);
    return true;
}

}  // namespace

// The reader works in one buffer: each block is read behind the header
// already held, moved to the buffer's end and unpacked in place towards the
// start; the next block's header, read with it, is then put back in front.
int ReadCompressedContainer(const BlockRef& buffer, const std::string& programFile,
                            const std::string& separateFile)
{
    CFileDescriptor file;
    int64_t total = 0;
    if (!OpenBlockChain(file, programFile, separateFile, total))
        return 1;

    uint8_t* const data = buffer.data;
    const size_t capacity = buffer.length;
    if (total < int64_t(kCompressedHeaderSize) ||
        ReadFully(file.Get(), data, kCompressedHeaderSize) != ssize_t(kCompressedHeaderSize))
        CatalogueFault(separateFile, false);
    total -= int64_t(kCompressedHeaderSize);

    for (;;) {
        const size_t length = Le16(data + 2);
        const size_t unpacked = Le16(data + 4);
        if (length == 0 && unpacked == 0)
            return 0;  // the end header
        // A block must be a block, leave room for its move, and unpack into
        // the room in front of it.
        if (length < kCompressedHeaderSize || length + 16 > capacity || total <= 0)
            CatalogueFault(separateFile, false);
        const size_t want = size_t(std::min<int64_t>(int64_t(length), total));
        const ssize_t got = ReadFully(file.Get(), data + kCompressedHeaderSize, want);
        if (got < 0 || size_t(got) < length - kCompressedHeaderSize)
            CatalogueFault(separateFile, false);  // the block is cut short
        const size_t n = size_t(got);
        const size_t shift = (capacity - length - 16) & ~size_t(3);
        if (unpacked > shift)
            CatalogueFault(separateFile, false);

        uint8_t nextHeader[kCompressedHeaderSize] = {};
        const bool haveNext = n >= length;
        if (haveNext)
            std::memcpy(nextHeader, data + length, kCompressedHeaderSize);
        std::memmove(data + shift, data, length);
        const uint32_t written = DecompressBlock(data, shift, data + shift, length, nullptr);
        g_msgFile.append(reinterpret_cast<const char*>(data), written);
        if (written != unpacked)
            CatalogueFault(separateFile, false);

        total -= int64_t(n);
        if (total <= 0 || !haveNext)
            return 0;
        std::memcpy(data, nextHeader, kCompressedHeaderSize);
    }
}

int LoadContainer(const std::string& programFile, const std::string& programFolder)
{
    CByteBuffer storage;
    if (storage.Alloc(kBlockBufferSize) != 0)
        return 2;
    BlockRef buffer;
    buffer.Set(kBlockBufferSize, storage.Ptr());
    std::string folder = programFolder;
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return ReadCompressedContainer(buffer, programFile, folder + "ZT32.msp");
}

namespace {

// --- Lookup ----------------------------------------------------------------

struct CacheSlot
{
    std::string text;
    uint32_t key = 0;        // the token's three bytes, 0 when the slot is empty
    uint16_t number = 0xFF;
    bool busy = false;       // a lookup is filling it
};

struct GroupHint
{
    size_t position = 0;     // a line start at or before the group's first header seen, 0 = none
    unsigned number = 0;     // the message number it was recorded for
};

// A script being fetched one line per call: where it stands between calls.
struct ScriptState
{
    bool active = false;
    bool germanTaken = false;
    unsigned slot = 0;
    size_t resume = 0;
};

CacheSlot g_slots[kSlotCount];
unsigned g_slotCounter = 0;
ScriptState g_script;
GroupHint g_hints[kHintCount];
size_t g_lastEnd = 0;          // behind the last line taken
unsigned g_lastNumber = 0;     // the message that line belonged to
unsigned g_lookupDepth = 0;    // lookups under way (message texts hold tokens)

void ResetCache()
{
    for (CacheSlot& slot : g_slots) {
        slot.text.clear();
        slot.key = 0;
        slot.number = 0xFF;
        slot.busy = false;
    }
    g_slotCounter = 0;
    g_script = ScriptState();
    for (GroupHint& hint : g_hints)
        hint = GroupHint();
    g_lastEnd = 0;
    g_lastNumber = 0;
}

uint32_t KeyOf(const unsigned char* key)
{
    return uint32_t(key[0]) | uint32_t(key[1]) << 8 | uint32_t(key[2]) << 16;
}

// One line of the source: [start, end) and where the next one starts.
struct SourceLine
{
    size_t start;
    size_t end;
    size_t next;
};

// The line that begins at `pos` (CR LF, CR or LF end a line).
SourceLine LineAt(size_t pos)
{
    const std::string& file = g_msgFile;
    size_t end = pos;
    while (end < file.size() && file[end] != '\r' && file[end] != '\n')
        ++end;
    size_t next = end;
    if (next < file.size()) {
        if (file[next] == '\r' && next + 1 < file.size() && file[next + 1] == '\n')
            next += 2;
        else
            next += 1;
    }
    return SourceLine{pos, end, next};
}

// The start of the first whole line at or after `pos`.
size_t FirstLineFrom(size_t pos)
{
    const std::string& file = g_msgFile;
    if (pos == 0 || pos > file.size())
        return pos == 0 ? 0 : file.size();
    if (file[pos - 1] == '\n' || (file[pos - 1] == '\r' && file[pos] != '\n'))
        return pos;
    return LineAt(pos).next;
}

// Turns the text of a taken line (behind its kind letter) into message text.
// Returns true when the line asks for the next one ('$' at its end).
bool PrepareLineText(std::string& text)
{
    CMsgString expanded(text);
    text = expanded.Str();
    for (size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1))
        text.replace(at, 2, "\n");
    TrimAndCase(text, 0);
    bool continued = false;
    if (!text.empty() && text.back() == '$') {
        continued = true;
        text.pop_back();
        if (!text.empty() && text.front() == '!')
            text.erase(0, 1);
        TrimAndCase(text, 0);
    }
    if (text.size() >= 2 && text.front() == '"')
        text.erase(0, 1);
    if (text.size() >= 1 && text.back() == '"')
        text.pop_back();
    return continued;
}

enum class LookupEnd { Returned, Ended, NotFound };

// The state of one lookup; every lookup has its own, so a lookup started
// while a line is being expanded cannot disturb the one that asked for it.
struct Lookup
{
    uint32_t key = 0;
    unsigned number = 0;
    unsigned group = 0;
    bool script = false;
    bool germanTaken = false;
    bool takenThisCall = false;
    size_t lastEnd = 0;
    std::string text;
};

// Reads lines from `pos` on. When `searching`, lines are passed over until
// the message's header; then each line is examined as its kind letter says.
LookupEnd RunLookup(Lookup& lookup, size_t pos, bool searching)
{
    const std::string& file = g_msgFile;
    const unsigned char token[3] = {uint8_t(lookup.key), uint8_t(lookup.key >> 8), uint8_t(lookup.key >> 16)};
    pos = FirstLineFrom(pos);
    while (pos < file.size()) {
        const SourceLine line = LineAt(pos);
        pos = line.next;
        const size_t length = line.end - line.start;
        if (length > kMaxCatalogueLine) {
            std::fprintf(stderr, "message catalogue: a line of %zu bytes at offset %zu is too long\n", length,
                         line.start);
            return LookupEnd::NotFound;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(file.data() + line.start);
        const int header = MsgTokenNumber(bytes, length == 3 ? 3 : 0);
        if (header >= 0) {
            GroupHint& hint = g_hints[(bytes[1] - kMsgTokenBase) >> 4];
            if (((bytes[1] - kMsgTokenBase) >> 4) == lookup.group &&
                (hint.position == 0 || hint.number > lookup.number)) {
                hint.number = lookup.number;
                hint.position = line.start & ~size_t(15);
            }
        }
        if (searching) {
            if (header >= 0 && std::memcmp(bytes, token, 3) == 0)
                searching = false;  // the header: its lines follow
            continue;
        }

        const char kind = length > 0 ? char(bytes[0]) : '\0';
        const bool quoted = length > 1 && bytes[1] == '"';
        bool take = false;
        switch (kind) {
        case 'E':
        case 'U':
            if (lookup.germanTaken) {
                lookup.script = false;
                lookup.germanTaken = false;
                return LookupEnd::Ended;
            }
            take = quoted || lookup.takenThisCall;
            break;
        case 'G':
            if (g_languageLetter == 'G' && quoted) {
                take = true;
                lookup.germanTaken = true;
            } else {
                take = lookup.takenThisCall;
            }
            break;
        case 'S':
            lookup.script = true;
            continue;
        default:  // Q, the next header, an empty line: the message ends
            lookup.script = false;
            lookup.germanTaken = false;
            return LookupEnd::Ended;
        }
        if (!take)
            continue;

        std::string text(file, line.start + 1, length - 1);
        const bool continued = PrepareLineText(text);
        if (kind == 'U')
            text = GetField(text, g_languageLetter == 'E' ? 0 : 1, "|", 0);
        lookup.text += text;
        lookup.takenThisCall = true;
        lookup.lastEnd = line.next;
        if (!continued)
            return LookupEnd::Returned;
    }
    if (searching)
        return LookupEnd::NotFound;
    lookup.script = false;
    lookup.germanTaken = false;
    return LookupEnd::Ended;
}

// The slot a new lookup fills: the next one that no lookup under way is
// filling, or kSlotCount when all are (the text is then not cached).
unsigned ClaimSlot()
{
    for (unsigned step = 1; step <= kSlotCount; ++step) {
        unsigned index = (g_slotCounter + step) % kSlotCount;
        if (!g_slots[index].busy) {
            g_slotCounter = index;
            return index;
        }
    }
    return kSlotCount;
}

class CLookupDepth
{
public:
    CLookupDepth() { ++g_lookupDepth; }
    ~CLookupDepth() { --g_lookupDepth; }
    CLookupDepth(const CLookupDepth&) = delete;
    CLookupDepth& operator=(const CLookupDepth&) = delete;
};

}  // namespace

int LoadMessageFileFrom(const std::string& programFile, const std::string& programFolder)
{
    g_msgFile.clear();
    if (LoadContainer(programFile, programFolder) != 0)
        return 1;
    if (g_msgFile.size() >= kMinCatalogueBytes) {
        ResetCache();
        return 0;
    }
    PrintLoaderText("FILE ZT.MSP mssing!\n");
    return 1;
}

int LoadMessageFile(const std::string& programFolder)
{
    return LoadMessageFileFrom("/proc/self/exe", programFolder);
}

void SetMessageSource(std::string sourceText)
{
    g_msgFile = std::move(sourceText);
    ResetCache();
}

const std::string& MessageSource()
{
    return g_msgFile;
}

std::string GetMessageText(const char* keyText)
{
    if (keyText == nullptr) {
        for (CacheSlot& slot : g_slots)
            slot.key = 0;
        g_script = ScriptState();
        return std::string();
    }
    const auto* key = reinterpret_cast<const unsigned char*>(keyText);
    const int number = MsgTokenNumber(key, 3);
    if (number < 0)
        return kMsgNotFound;

    // Only the outermost lookup, the one a caller asked for, moves a script
    // on or ends it; lookups for tokens inside a line leave it alone.
    const bool outermost = g_lookupDepth == 0;
    CLookupDepth depth;

    Lookup lookup;
    lookup.key = KeyOf(key);
    lookup.number = unsigned(number);
    lookup.group = (key[1] - kMsgTokenBase) >> 4;

    unsigned slotIndex = kSlotCount;
    size_t start = 0;
    bool searching = true;
    for (unsigned i = 0; i < kSlotCount; ++i) {
        if (g_slots[i].key != lookup.key || g_slots[i].busy)
            continue;
        if (outermost && g_script.active && g_script.slot == i) {
            slotIndex = i;
            lookup.script = true;
            lookup.germanTaken = g_script.germanTaken;
            start = g_script.resume;
            searching = false;
            break;
        }
        if (outermost)
            g_script.active = false;
        return g_slots[i].text;
    }

    if (searching) {
        if (outermost)
            g_script.active = false;
        slotIndex = ClaimSlot();
        GroupHint& hint = g_hints[lookup.group];
        if (hint.position != 0 && hint.number > lookup.number) {
            hint.position = 0;
        } else {
            start = hint.position;
        }
        if (g_lastNumber < lookup.number && g_lastEnd > start)
            start = g_lastEnd;
    }
    if (slotIndex < kSlotCount) {
        g_slots[slotIndex].text.clear();
        g_slots[slotIndex].key = 0;
        g_slots[slotIndex].busy = true;
    }

    LookupEnd end = RunLookup(lookup, start, searching);
    if (end == LookupEnd::NotFound && searching && start != 0) {
        // The shortcut started too late (a source out of order): read it all.
        lookup = Lookup{lookup.key, lookup.number, lookup.group, false, false, false, 0, std::string()};
        end = RunLookup(lookup, 0, true);
    }

    if (slotIndex < kSlotCount) {
        CacheSlot& slot = g_slots[slotIndex];
        slot.busy = false;
        slot.text = end == LookupEnd::NotFound ? std::string() : lookup.text;
        if (lookup.takenThisCall) {
            slot.key = lookup.key;
            slot.number = uint16_t(lookup.number);
        }
    }
    if (lookup.takenThisCall) {
        g_lastEnd = lookup.lastEnd;
        g_lastNumber = lookup.number;
    }
    if (outermost) {
        g_script.active = lookup.script && slotIndex < kSlotCount;
        g_script.germanTaken = lookup.germanTaken;
        g_script.slot = slotIndex;
        if (lookup.takenThisCall)
            g_script.resume = lookup.lastEnd;
        if (slotIndex < kSlotCount)
            g_slotCounter = slotIndex;
    }
    if (end == LookupEnd::NotFound)
        return kMsgNotFound;
    return lookup.text;
}

std::string GetMessageTextByNumber(unsigned number)
{
    if (number > kMaxMsgTokenNumber)
        return kMsgNotFound;
    const std::string token = MsgToken(number) + '\0';
    return GetMessageText(token.c_str());
}

bool IsMessageCached(unsigned number)
{
    for (const CacheSlot& slot : g_slots)
        if (slot.key != 0 && slot.number == number)
            return true;
    return false;
}
