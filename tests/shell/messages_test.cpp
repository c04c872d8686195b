// The catalogue source resources/ZT32.msp against its list in messages.def.
//
// The source is read here by a small reader of the test's own (not by the
// engine's lookup), which follows the rules of the line format: after the
// kind letter the text is trimmed of characters up to the blank at both ends
// (never a line feed), a trailing '$' continues it on the next line of the
// same kind (then a leading '!' and the '$' go), one leading and one trailing
// quote go, and backslash + n becomes a line feed; a U text is split at '|'
// and each field trimmed again.
//
// Checked: the form of the file, that the file and the list hold the same
// messages, that every message speaks both languages, that the printf
// conversions of every text are the ones its list entry names, and the exact
// texts the engine relies on: the version text, the option names, the pager's
// markup table and the help-topic keys.
#include "engine/shell/version.h"

#include <gtest/gtest.h>

#include "tests/shell/listed_messages.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxLineBytes = 518;  // without the CR LF

// ---------------------------------------------------------------------------
// The test's own reader of the source.

struct SourceMessage
{
    unsigned number = 0;
    bool script = false;
    bool hasGerman = false;
    bool hasEnglish = false;
    std::string german;  // text messages: the text of each language
    std::string english;
    std::vector<std::string> germanLines;  // scripts: one entry per line
    std::vector<std::string> englishLines;
};

struct Source
{
    std::vector<std::string> faults;  // each names its line and, where known, its message
    std::map<unsigned, SourceMessage> messages;
};

bool IsTrimmed(unsigned char c)
{
    return c <= 0x20 && c != '\n';
}

std::string Trimmed(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsTrimmed(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && IsTrimmed(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

// The text of one line behind its kind letter; `continued` tells whether the
// next line carries on with it.
std::string LineText(const std::string& rest, bool& continued)
{
    std::string text = Trimmed(rest);
    continued = !text.empty() && text.back() == '$';
    if (continued) {
        text.pop_back();
        if (!text.empty() && text.front() == '!')
            text.erase(0, 1);
    }
    if (!text.empty() && text.front() == '"')
        text.erase(0, 1);
    if (!text.empty() && text.back() == '"')
        text.pop_back();
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        fields.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return fields;
        start = at + 1;
    }
}

std::string ReadSourceFile()
{
    const char* root = std::getenv("ZT_TEST_SOURCE_DIR");
    if (root == nullptr)
        return std::string();
    std::ifstream in(std::string(root) + "/resources/ZT32.msp", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Splits the file at CR LF; a lone CR or LF, or a last line without CR LF, is
// a fault.
std::vector<std::string> SplitLines(const std::string& bytes, std::vector<std::string>& faults)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            lines.push_back(line);
            line.clear();
            ++i;
        } else if (c == '\r' || c == '\n') {
            // Counted as a line end, so that later faults keep their line numbers.
            faults.push_back("line " + std::to_string(lines.size() + 1) + ": ends with a lone " +
                             (c == '\r' ? "CR" : "LF"));
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        faults.push_back("the last line does not end with CR LF");
    return lines;
}

bool IsHeaderLine(const std::string& line)
{
    return !line.empty() && static_cast<unsigned char>(line[0]) == 0xF9;
}

Source ReadSource(const std::string& bytes)
{
    Source source;
    std::vector<std::string>& faults = source.faults;
    const std::vector<std::string> lines = SplitLines(bytes, faults);
    if (lines.empty() || !lines[0].empty())
        faults.push_back("the text does not begin with an empty line");

    SourceMessage* current = nullptr;
    char previousKind = 0;      // kind letter of the previous text line of this message
    bool pendingContinue = false;
    bool scriptClosed = false;
    std::string* chain = nullptr;  // text the continuation goes on with
    for (size_t index = 1; index < lines.size(); ++index) {
        const std::string& line = lines[index];
        const std::string where = "line " + std::to_string(index + 1) +
                                  (current ? " (message " + std::to_string(current->number) + ")" : "");
        if (line.size() > kMaxLineBytes)
            faults.push_back(where + ": " + std::to_string(line.size()) + " bytes, more than 518");
        if (line.find('\0') != std::string::npos)
            faults.push_back(where + ": holds a NUL byte");
        if (!IsHeaderLine(line) && line.find('\xF9') != std::string::npos)
            faults.push_back(where + ": a token byte 0xF9 outside a header line");

        if (IsHeaderLine(line)) {
            if (pendingContinue)
                faults.push_back(where + ": the line before continues into a header");
            if (current && current->script && !scriptClosed)
                faults.push_back(where + ": the script before has no Q line");
            const unsigned char hi = line.size() > 1 ? static_cast<unsigned char>(line[1]) : 0;
            const unsigned char lo = line.size() > 2 ? static_cast<unsigned char>(line[2]) : 0;
            if (line.size() != 3 || hi < 0x80 || hi > 0xF7 || lo < 0x80 || lo >= 0x80 + 120) {
                faults.push_back(where + ": a header line that is not exactly one token");
                current = nullptr;
                continue;
            }
            const unsigned number = (hi - 0x80u) * 120u + (lo - 0x80u);
            if (!source.messages.empty() && number <= source.messages.rbegin()->first)
                faults.push_back(where + ": message " + std::to_string(number) + " after message " +
                                 std::to_string(source.messages.rbegin()->first));
            current = &source.messages[number];
            current->number = number;
            previousKind = 0;
            pendingContinue = false;
            scriptClosed = false;
            chain = nullptr;
            continue;
        }
        if (current == nullptr) {
            faults.push_back(where + ": a line outside any message");
            continue;
        }
        const char kind = line.empty() ? 0 : line[0];
        if (pendingContinue && kind != previousKind) {
            faults.push_back(where + ": a continued " + std::string(1, previousKind) +
                             " text goes on with another kind of line");
            pendingContinue = false;
        }
        if (kind == 'S') {
            if (previousKind != 0 || current->script)
                faults.push_back(where + ": S is not the first line of the message");
            current->script = true;
            previousKind = 'S';
            continue;
        }
        if (kind == 'Q') {
            if (!current->script || scriptClosed)
                faults.push_back(where + ": a Q line outside a script");
            scriptClosed = true;
            previousKind = 'Q';
            continue;
        }
        if (kind != 'E' && kind != 'G' && kind != 'U') {
            faults.push_back(where + ": unknown kind of line");
            continue;
        }
        if (scriptClosed)
            faults.push_back(where + ": a text line after the Q line");
        const bool bareEnglish = kind == 'E' && line.size() == 1;  // an empty message
        if (!pendingContinue && !bareEnglish && (line.size() < 2 || line[1] != '"'))
            faults.push_back(where + ": the text does not begin with a quote right after the kind letter");
        bool continued = false;
        const std::string text = LineText(line.substr(1), continued);

        if (pendingContinue) {
            *chain += text;
        } else if (current->script) {
            if (kind == 'U')
                faults.push_back(where + ": a U line inside a script");
            if (kind == 'G' && current->hasEnglish)
                faults.push_back(where + ": a German line after the English ones");
            std::vector<std::string>& target = kind == 'G' ? current->germanLines : current->englishLines;
            target.push_back(text);
            chain = &target.back();
            (kind == 'G' ? current->hasGerman : current->hasEnglish) = true;
        } else if (kind == 'U') {
            if (current->hasGerman || current->hasEnglish)
                faults.push_back(where + ": a U line beside other text lines");
            current->english = text;  // split when the message is complete
            chain = &current->english;
            current->hasGerman = current->hasEnglish = true;
        } else {
            bool& has = kind == 'G' ? current->hasGerman : current->hasEnglish;
            if (has)
                faults.push_back(where + ": a second " + std::string(1, kind) +
                                 " text, which the lookup never reaches");
            if (kind == 'G' && current->hasEnglish)
                faults.push_back(where + ": a German line after the English ones");
            has = true;
            chain = kind == 'G' ? &current->german : &current->english;
            *chain = text;
        }
        previousKind = kind;
        pendingContinue = continued;

        // A complete U text: field 0 English, field 1 German, each trimmed.
        if (kind == 'U' && !continued) {
            const std::vector<std::string> fields = Split(current->english, '|');
            if (fields.size() != 2)
                faults.push_back(where + ": a U text with " + std::to_string(fields.size()) + " fields, not 2");
            current->english = Trimmed(fields[0]);
            current->german = fields.size() > 1 ? Trimmed(fields[1]) : std::string();
        }
    }
    if (pendingContinue)
        faults.push_back("the last text line asks for a continuation");
    if (current && current->script && !scriptClosed)
        faults.push_back("the last script has no Q line");
    return source;
}

// The conversions of a printf format in the list's notation: '%', the
// length modifier and the letter of each, flags, width and precision left
// out; "%%" is none. Anything else after a '%' is kept as it stands, so that
// it cannot match a signature.
std::string Conversions(const std::string& format)
{
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%')
            continue;
        size_t at = i + 1;
        if (at < format.size() && format[at] == '%') {
            i = at;
            continue;
        }
        while (at < format.size() && std::string("-+ #0").find(format[at]) != std::string::npos)
            ++at;
        while (at < format.size() && (std::isdigit(static_cast<unsigned char>(format[at])) || format[at] == '*'))
            ++at;
        if (at < format.size() && format[at] == '.') {
            ++at;
            while (at < format.size() &&
                   (std::isdigit(static_cast<unsigned char>(format[at])) || format[at] == '*'))
                ++at;
        }
        std::string length;
        for (const char* modifier : {"I64", "ll", "l", "h"}) {
            if (format.compare(at, std::string(modifier).size(), modifier) == 0) {
                length = modifier;
                break;
            }
        }
        at += length.size();
        const char letter = at < format.size() ? format[at] : '\0';
        if (letter != '\0' && std::string("diuxXocsSeEfgG").find(letter) != std::string::npos)
            out += "%" + length + letter;
        else
            out += "%?" + format.substr(i + 1, at + 1 - (i + 1));
        i = at;
    }
    return out;
}

class MessagesTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_bytes = ReadSourceFile();
        s_source = ReadSource(s_bytes);
    }

    void SetUp() override
    {
        ASSERT_NE(std::getenv("ZT_TEST_SOURCE_DIR"), nullptr) << "ZT_TEST_SOURCE_DIR names the source tree";
        ASSERT_FALSE(s_bytes.empty()) << "resources/ZT32.msp is missing or empty";
    }

    // The message, or a failure that names it.
    static const SourceMessage* Find(unsigned number)
    {
        const auto found = s_source.messages.find(number);
        if (found == s_source.messages.end()) {
            ADD_FAILURE() << "message " << number << " is not in the source";
            return nullptr;
        }
        return &found->second;
    }

    static std::string s_bytes;
    static Source s_source;
};

std::string MessagesTest::s_bytes;
Source MessagesTest::s_source;

// ---------------------------------------------------------------------------

TEST(MessageConversions, ScannerFollowsTheListNotation)
{
    const struct
    {
        const char* format;
        const char* expected;
    } cases[] = {
        {"plain text", ""},
        {"%s%lu", "%s%lu"},
        {"%-74s\n", "%s"},
        {"< after %2.2us >", "%u"},
        {"%.80s and %20s", "%s%s"},
        {"%I64u of %I64x, %08x", "%I64u%I64x%x"},
        {"100%% done %%ZTCDMD%%", ""},
        {"key %c", "%c"},
        {"%y", "%?y"},
        {"ends in %", "%?"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Conversions(c.format), c.expected) << c.format;
}

TEST_F(MessagesTest, SourceHasTheFormTheLookupReads)
{
    std::ostringstream all;
    for (const std::string& fault : s_source.faults)
        all << "\n  " << fault;
    EXPECT_TRUE(s_source.faults.empty()) << s_source.faults.size() << " faults:" << all.str();
    EXPECT_FALSE(s_source.messages.empty());
}

TEST_F(MessagesTest, ListAndSourceHoldTheSameMessages)
{
    std::set<unsigned> listed;
    for (const ListedMessage& message : kListed) {
        EXPECT_TRUE(listed.insert(message.number).second) << "message " << message.number << " is listed twice";
        EXPECT_TRUE(s_source.messages.count(message.number))
            << "message " << message.number << " (" << message.name << ") is listed but not in the source";
    }
    for (const auto& entry : s_source.messages)
        EXPECT_TRUE(listed.count(entry.first)) << "message " << entry.first << " is in the source but not listed";
    for (size_t i = 1; i < sizeof kListed / sizeof kListed[0]; ++i)
        EXPECT_LT(kListed[i - 1].number, kListed[i].number) << "message " << kListed[i].number << " out of order";
}

TEST_F(MessagesTest, EveryMessageSpeaksBothLanguages)
{
    for (const auto& entry : s_source.messages) {
        const SourceMessage& message = entry.second;
        EXPECT_TRUE(message.hasGerman) << "message " << message.number << " has no German text";
        EXPECT_TRUE(message.hasEnglish) << "message " << message.number << " has no English text";
        if (!message.script)
            continue;
        EXPECT_FALSE(message.germanLines.empty()) << "script message " << message.number << " has no German line";
        EXPECT_FALSE(message.englishLines.empty()) << "script message " << message.number << " has no English line";
        // An empty line would end the script early: the lookup gives an
        // empty text only at the script's end.
        for (const std::vector<std::string>* lines : {&message.germanLines, &message.englishLines})
            for (size_t i = 0; i < lines->size(); ++i)
                EXPECT_FALSE((*lines)[i].empty())
                    << "script message " << message.number << ": line " << i + 1 << " is empty";
    }
}

TEST_F(MessagesTest, ConversionsMatchTheListedSignature)
{
    for (const ListedMessage& listed : kListed) {
        const auto found = s_source.messages.find(listed.number);
        if (found == s_source.messages.end())
            continue;  // reported by ListAndSourceHoldTheSameMessages
        const SourceMessage& message = found->second;
        const std::string signature = listed.signature;
        if (signature == "script" || message.script) {
            EXPECT_TRUE(signature == "script" && message.script)
                << "message " << listed.number << ": listed as \"" << signature << "\" but the source "
                << (message.script ? "holds a script" : "holds a plain text");
            // Each script line is formatted without arguments.
            for (const std::vector<std::string>* lines : {&message.germanLines, &message.englishLines})
                for (const std::string& line : *lines)
                    EXPECT_EQ(Conversions(line), "")
                        << "script message " << listed.number << " has a conversion in: " << line;
            continue;
        }
        EXPECT_EQ(Conversions(message.german), signature)
            << "message " << listed.number << " (" << listed.name << "), German text: " << message.german;
        EXPECT_EQ(Conversions(message.english), signature)
            << "message " << listed.number << " (" << listed.name << "), English text: " << message.english;
    }
}

TEST_F(MessagesTest, VersionMessageIsProductAndLabelEachFollowedByABlank)
{
    const SourceMessage* message = Find(1);
    ASSERT_NE(message, nullptr);
    const std::string expected = std::string(kProductName) + " " + kVersionLabel + " ";
    EXPECT_EQ(message->german, expected) << "message 1, German";
    EXPECT_EQ(message->english, expected) << "message 1, English";
}

// The option table of the command line, in its order: the k-th name is the
// option with index k.
const char* const kOptionNames[] = {
    "Ini", "Help", "?", "APMoff", "Is", "Time", "IA", "MaxHDCpy", "EcpCheckReg", "T",                     // 1-10
    "KTL", "cd", "md", "HDFunctions", "OvwrA", "OVWRISKIP", "OvwrD", "OvwrO", "OvwrS", "OvwrB",          // 11-20
    "ByteInBufferBitMiss", "EL", "debugRV", "debugRV8", "simulate", "Date", "D", "ML", "MLA", "MLB",    // 21-30
    "Del", "UseTempDir", "Size", "Cmd", "Check", "CheckR", "G", "Xonly", "noCRC", "nosub",              // 31-40
    "PT", "sf", "AED", "VolId", "F", "PciCard", "Use", "NoLfn", "InternalLfn", "NoInternalLfn",         // 41-50
    "DumpPnpData", "DumpSioRegs", "Turbo", "High", "NoEcpDma", "Medium", "noEcp", "NoEcpFtDma", "no",   // 51-59
    "EPPHandShake", "DMA-D", "DMA-S", "DMA-B", "DMA-C", "R", "rDoNotExit", "NoScreenFiles", "ct",       // 60-68
    "OS2", "allowEcpFtDma", "FindString", "ImgF", "ImgS", "PxP", "LG", "SHIELD", "IMGC", "W",           // 69-78
    "scanonly",                                                                                          // 79
};
static_assert(sizeof kOptionNames / sizeof kOptionNames[0] == 79, "the option table has 79 names");

TEST_F(MessagesTest, OptionNamesGiveEachOptionItsIndex)
{
    const SourceMessage* message = Find(207);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->german, message->english) << "message 207: the option names differ between the languages";
    // Field 0 (before the first '/') is empty, so that field k is the k-th
    // name; the list ends where no field follows.
    const std::vector<std::string> fields = Split(message->english, '/');
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(fields[0], "") << "message 207 does not begin with '/'";
    ASSERT_EQ(fields.size(), 80u) << "message 207 holds " << fields.size() - 1 << " names, not 79";
    for (size_t k = 1; k < fields.size(); ++k)
        EXPECT_EQ(fields[k], kOptionNames[k - 1]) << "message 207, name " << k;
}

TEST_F(MessagesTest, PagerMarkupTableIsExact)
{
    const SourceMessage* message = Find(4);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->german, message->english) << "message 4: the markup differs between the languages";
    const std::vector<std::string> fields = Split(message->english, '|');
    ASSERT_EQ(fields.size(), 12u) << "message 4: two colour fields and five replacement pairs";
    EXPECT_EQ(fields[0], "!bgcrmxwXBGCRMYW") << "message 4, colour letters";
    const std::string& attributes = fields[1];
    ASSERT_EQ(attributes.size(), 16u) << "message 4, one attribute byte per colour letter";
    // The first position is never matched; its byte must only survive the
    // trimming of the field, so it is above the blank.
    EXPECT_GT(static_cast<unsigned char>(attributes[0]), 0x20u) << "message 4, attribute byte 0";
    for (unsigned i = 1; i < 16; ++i)
        EXPECT_EQ(static_cast<unsigned char>(attributes[i]), 0x10u * i)
            << "message 4, attribute of colour letter " << fields[0][i];
    // The names as the Linux engine has them: options begin with '-', the
    // program file is ZT32.
    const std::vector<std::string> pairs = {"ML", "@FILELST.ZT@", "PN", "ZT32",       "HD",
                                            "-HDFunctions", "IA", "-IA", "CF", "ZT_HDCPY.INI"};
    for (size_t i = 0; i < pairs.size(); ++i)
        EXPECT_EQ(fields[2 + i], pairs[i]) << "message 4, field " << 2 + i;
}

TEST_F(MessagesTest, HelpTopicKeysAndTheirList)
{
    const SourceMessage* keys = Find(138);
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(keys->german, "BAAFHPBMA") << "message 138, German";
    EXPECT_EQ(keys->english, "BAAFHPBMA") << "message 138, English";

    // The topic list shown in the box names the six buttons A F H P B M
    // (key-set positions 2 to 7) in button order, one a line. It begins with
    // a line feed: a box puts the answer's first line on the text's last row,
    // so the empty line keeps the prompt of message 140 readable.
    const SourceMessage* list = Find(139);
    ASSERT_NE(list, nullptr);
    for (const std::string* text : {&list->german, &list->english}) {
        const std::vector<std::string> lines = Split(*text, '\n');
        ASSERT_EQ(lines.size(), 7u) << "message 139: " << *text;
        EXPECT_EQ(lines[0], "") << "message 139 begins with a line feed";
        for (size_t button = 0; button < 6; ++button)
            EXPECT_EQ(lines[button + 1].substr(0, 1), std::string(1, "AFHPBM"[button]))
                << "message 139, button " << button + 1 << ": " << lines[button + 1];
    }
}

}  // namespace
