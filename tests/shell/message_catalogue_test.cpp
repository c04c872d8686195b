/*
 * Tests message texts from packed container to finished lookup, on a catalogue built in memory.
 * The fixture messages become source text, are packed into a chain and hung behind a dummy program
 * part; the load tests write that to a scratch folder, intact or damaged, and run the loader on
 * it. The writer tests pack and unpack without files. The lookup tests hand the source text
 * straight to the engine. Source, language letter and cached texts outlive a single call, so the
 * order of reloads, resets and language changes within a test matters.
 */
#include "engine/shell/message_catalogue.h"

#include "engine/shell/block_compressor.h"
#include "engine/shell/msg_container.h"
#include "engine/shell/msg_token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// --- Fixture catalogue -------------------------------------------------------

struct FixtureMessage
{
    unsigned number;
    std::vector<std::string> lines;  // the lines after the header, without CR LF
};

// The same three bytes serve as a message's header and, inside a text, as a reference to that
// message. For 500 they are F9 84 94, since 500 = 4 * 120 + 20 and both digits are offset by 0x80.
std::string Tok(unsigned number)
{
    return MsgToken(number);
}

// Builds a source the way the catalogue holds it: a leading empty line, then
// each message's header (its three token bytes) and lines, all CR LF.
std::string BuildSource(const std::vector<FixtureMessage>& messages)
{
    // Thanks to this empty line even the first header has a CR LF in front of it, like all later
    // ones.
    std::string source = "\r\n";
    for (const FixtureMessage& message : messages) {
        source += Tok(message.number) + "\r\n";
        for (const std::string& line : message.lines)
            source += line + "\r\n";
    }
    return source;
}

// A catalogue of about 40,000 bytes (three blocks) with the cases below and
// filler messages between them.
std::vector<FixtureMessage> FixtureMessages()
{
    // Tests replace entries by position: index 5 must stay message 6 and index 6 message 7, so new
    // messages go behind those. The numbers 8 and 9 stay unused, because a lookup of 8 has to
    // fail.
    std::vector<FixtureMessage> messages = {
        {1, {"G\"Erste Meldung \"", "E\"First message \""}},
        {2, {"U\"Yes|Ja\""}},
        {3, {"G\"Anfang \"$", "G!\"Mitte \"$", "G\"Ende\"", "E\"Start \"$", "E  \"end\" $"}},
        {4, {"E"}},
        {5, {"S //Start", "G\"g1\"", "G\"g2\"", "E\"e1\"", "E\"e2\"", "E\"e3\"", "Q //Quit"}},
        {6, {"E\"English only\""}},
        {7, {"S //Start", "E\"only line\"", "Q //Quit"}},
        {10, {"E\"See " + Tok(500) + " here\""}},
        {11, {"E\"A " + Tok(500) + " \"$", "E\"B\""}},
        {12, {"E\"" + Tok(2) + "," + Tok(6) + "," + Tok(500) + "," + Tok(501) + "," + Tok(502) + "\""}},
        {13, {"E\"line\\nbreak\\n\""}},
    };
    // Each filler carries its own number in both languages, so a lookup that lands on a neighbour
    // shows up as a wrong text.
    for (unsigned n = 20; n < 500; ++n)
        messages.push_back({n, {"G\"Fuellmeldung " + std::to_string(n) + " mit etwas mehr Text fuer den Block\"",
                                "E\"Filler message " + std::to_string(n) + " with some more text for the block\""}});
    // The \x81 escape ends at the 'n', which is no hex digit. The byte is above 0x7F and must come
    // through packing and lookup unchanged.
    messages.push_back({500, {"G\"f\x81nfhundert\"", "E\"five hundred\""}});
    messages.push_back({501, {"E\"x501\""}});
    messages.push_back({502, {"E\"x502\""}});
    // Nothing follows 999, so its English line is found only if the search copes with the end of
    // the text.
    messages.push_back({999, {"G\"letzte\"", "E\"last\""}});
    return messages;
}

std::string ReadWhole(const std::string& path)
{
    // A file that cannot be opened gives an empty string, not an error; the caller has to check
    // the size.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string& path, const std::string& bytes)
{
    // The stream is flushed and closed when it leaves scope, so the file is complete before a
    // loader opens it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// A scratch folder removed at the end of the test.
class CScratchFolder
{
public:
    CScratchFolder()
    {
        // mkdtemp overwrites the X characters in place, so the pattern must be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/zt_catalogue_XXXXXX";
        m_path = ::mkdtemp(pattern);
    }
    ~CScratchFolder() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    // A copy would hold the same path, and the first of the two to be destroyed would remove the
    // folder under the other.
    CScratchFolder(const CScratchFolder&) = delete;
    CScratchFolder& operator=(const CScratchFolder&) = delete;
    std::string Path(const std::string& name) const { return m_path + "/" + name; }
    const std::string& Folder() const { return m_path; }

private:
    std::string m_path;
};

// Some bytes that stand for a program part.
const std::string kProgramPart(5000, '\x7f');

// Puts the container directly behind the 5000 program bytes and tells BuildContainer that length.
// The entry therefore starts at offset 5000, which the damage cases count on when they patch its
// total.
std::string ProgramWithContainer(const std::string& chain)
{
    ContainerEntry entry;
    entry.names = {"ZT32.msp", "ZT32", "msp"};
    entry.data = chain;
    return kProgramPart + BuildContainer(uint32_t(kProgramPart.size()), {entry});
}

std::string FixtureChain()
{
    std::string chain;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns a string.
    EXPECT_TRUE(BuildBlockChain(BuildSource(FixtureMessages()), chain));
    return chain;
}

// Stores the low byte first: 60000 is 0xEA60 and becomes 60 EA. The value must fit in 16 bits, as
// higher bits are dropped; larger numbers are written in two halves.
void SetLe16(std::string& bytes, size_t at, unsigned value)
{
    bytes[at] = char(value & 0xFF);
    bytes[at + 1] = char(value >> 8);
}

unsigned Le16(const std::string& bytes, size_t at)
{
    // Without the uint8_t casts a byte such as EA would be sign-extended where char is signed, and
    // spoil the upper bits.
    return unsigned(uint8_t(bytes[at])) | unsigned(uint8_t(bytes[at + 1])) << 8;
}

// Gives each lookup test a newly set source and puts the language letter back afterwards, so a
// test may change the letter freely. It does not choose a language: tests set the letter
// themselves before their first lookup.
class MessageCatalogueTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_language = g_languageLetter;
        SetMessageSource(BuildSource(FixtureMessages()));
    }
    void TearDown() override { g_languageLetter = m_language; }

    // Hands the text on as a std::string, so that EXPECT_EQ compares contents.
    static std::string Text(unsigned number) { return GetMessageTextByNumber(number); }

private:
    char m_language = 'G';
};

// --- Loading -----------------------------------------------------------------

TEST(MessageCatalogueLoad, ContainerInTheProgramFileIsLoaded)
{
    CScratchFolder folder;
    WriteWhole(folder.Path("ZT32"), ProgramWithContainer(FixtureChain()));
    testing::internal::CaptureStdout();
    ASSERT_EQ(LoadMessageFileFrom(folder.Path("ZT32"), folder.Folder()), 0);
    // The notice belongs to a container found in the program file, and it appears even if the
    // catalogue inside is then refused.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Zantorium Update Version detected\n");
    EXPECT_EQ(MessageSource(), BuildSource(FixtureMessages()));
}

TEST(MessageCatalogueLoad, SeparateFileServesWhenTheProgramCarriesNone)
{
    CScratchFolder folder;
    WriteWhole(folder.Path("ZT32"), kProgramPart);
    WriteWhole(folder.Path("ZT32.msp"), FixtureChain());
    testing::internal::CaptureStdout();
    // The folder is passed with a trailing slash here and without one in the other tests; the
    // loader has to accept both.
    ASSERT_EQ(LoadMessageFileFrom(folder.Path("ZT32"), folder.Folder() + "/"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(MessageSource(), BuildSource(FixtureMessages()));
}

TEST(MessageCatalogueLoad, NeitherContainerNorFileReturnsOneSilently)
{
    CScratchFolder folder;
    WriteWhole(folder.Path("ZT32"), kProgramPart);
    testing::internal::CaptureStdout();
    // A program without a catalogue is an ordinary result, returned as 1; damage, by contrast,
    // ends the process with 255.
    EXPECT_EQ(LoadMessageFileFrom(folder.Path("ZT32"), folder.Folder()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(MessageCatalogueLoad, SeparateFileBehindASymbolicLinkIsNotRead)
{
    CScratchFolder folder;
    WriteWhole(folder.Path("ZT32"), kProgramPart);
    WriteWhole(folder.Path("real.msp"), FixtureChain());
    // The link points to a valid chain, so the result 1 can only come from the link itself.
    ASSERT_EQ(::symlink(folder.Path("real.msp").c_str(), folder.Path("ZT32.msp").c_str()), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(LoadMessageFileFrom(folder.Path("ZT32"), folder.Folder()), 1);
    testing::internal::GetCapturedStdout();
}

TEST(MessageCatalogueLoad, TooShortACatalogueIsRefused)
{
    CScratchFolder folder;
    std::string chain;
    // The source is just 17 bytes: 2 for the empty line, 5 for the header and 10 for the E line.
    // The chain is well formed, so the refusal is about the length of the unpacked text.
    ASSERT_TRUE(BuildBlockChain(BuildSource({{1, {"E\"short\""}}}), chain));
    WriteWhole(folder.Path("ZT32"), ProgramWithContainer(chain));
    testing::internal::CaptureStdout();
    EXPECT_EQ(LoadMessageFileFrom(folder.Path("ZT32"), folder.Folder()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Zantorium Update Version detected\nFILE ZT.MSP mssing!\n");
}

TEST(MessageCatalogueLoad, TheBuiltEngineCarriesTheCatalogueSource)
{
    const char* root = std::getenv("ZT_TEST_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    const std::string source = ReadWhole(std::string(root) + "/resources/ZT32.msp");
    // Stops here if the source file was missing or nearly empty, before it is compared with
    // anything.
    ASSERT_GT(source.size(), 10000u);
    CScratchFolder folder;  // holds no ZT32.msp: the container must serve
    testing::internal::CaptureStdout();
    ASSERT_EQ(LoadMessageFileFrom(ZT_BUILT_ENGINE, folder.Folder()), 0);
    testing::internal::GetCapturedStdout();
    // Compared inside EXPECT_TRUE, so that a mismatch prints the message and not both whole
    // catalogues.
    EXPECT_TRUE(MessageSource() == source) << "the unpacked catalogue differs from resources/ZT32.msp";
}

// Damaged containers end the engine with 255 after the loader's notice;
// none of them may overflow the block buffer, hang, or load a short text.
enum class DamageTarget { Chain, SeparateFile, ProgramFile };

struct DamageCase
{
    const char* name;
    DamageTarget target;  // what the damage is done to
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*damage)(std::string& bytes);
};

// In a block, offset 2 holds the block length and offset 4 the unpacked length; the Chain cases
// patch the first block. They do so before the container is built, so the container's own totals
// stay consistent and the fault must be noticed while unpacking. The ProgramFile cases leave the
// chain intact and patch the total or the directory offset, which stands 8 bytes before the end of
// the file.
const DamageCase kDamageCases[] = {
    {"block length 60000", DamageTarget::Chain, [](std::string& chain) { SetLe16(chain, 2, 60000); }},
    {"block length 5", DamageTarget::Chain, [](std::string& chain) { SetLe16(chain, 2, 5); }},
    {"unpacked length 65535", DamageTarget::Chain, [](std::string& chain) { SetLe16(chain, 4, 65535); }},
    {"unpacked length one more than packed", DamageTarget::Chain,
     [](std::string& chain) { SetLe16(chain, 4, Le16(chain, 4) + 1); }},
    {"last block cut short", DamageTarget::SeparateFile, [](std::string& chain) { chain.resize(chain.size() - 40); }},
    {"entry total cut short", DamageTarget::ProgramFile,
     [](std::string& program) {
         // the entry's total stands behind the program part and its 32 name bytes
         const size_t at = kProgramPart.size() + kContainerNameBytes;
         // The halves are joined before subtracting, so that a borrow crosses them: 0x10020 - 100
         // gives 0xFFBC.
         const unsigned total = (Le16(program, at) | Le16(program, at + 2) << 16) - 100;
         SetLe16(program, at, total & 0xFFFF);
         SetLe16(program, at + 2, total >> 16);
     }},
    {"directory offset beyond the file", DamageTarget::ProgramFile,
     [](std::string& program) { SetLe16(program, program.size() - 8, 0xFFFF); }},
};

TEST(MessageCatalogueLoadDeathTest, DamagedContainersEndWith255)
{
    // Forked where EXPECT_EXIT stands: the child reads the scratch folder that
    // the parent made and removes.
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const DamageCase& damageCase : kDamageCases) {
        SCOPED_TRACE(damageCase.name);
        CScratchFolder folder;
        // Built anew for each case, because the damage is done in place.
        std::string chain = FixtureChain();
        if (damageCase.target == DamageTarget::SeparateFile) {
            damageCase.damage(chain);
            WriteWhole(folder.Path("ZT32"), kProgramPart);
            WriteWhole(folder.Path("ZT32.msp"), chain);
        } else {
            if (damageCase.target == DamageTarget::Chain)
                damageCase.damage(chain);
            std::string program = ProgramWithContainer(chain);
            if (damageCase.target == DamageTarget::ProgramFile)
                damageCase.damage(program);
            WriteWhole(folder.Path("ZT32"), program);
        }
        // Only the loader call runs in the forked child. The child's exit does not unwind the
        // stack, so the scratch folder is removed by the parent alone.
        EXPECT_EXIT(LoadMessageFileFrom(folder.Path("ZT32"), folder.Folder()), testing::ExitedWithCode(255), "");
    }
}

TEST(MessageCatalogueLoadDeathTest, UnreadableProgramFileEndsWith255)
{
    // Forked where EXPECT_EXIT stands: the child reads the scratch folder that
    // the parent made and removes.
    GTEST_FLAG_SET(death_test_style, "fast");
    CScratchFolder folder;
    EXPECT_EXIT(LoadMessageFileFrom(folder.Path("no-such-program"), folder.Folder()),
                testing::ExitedWithCode(255), "");
}

// --- Container writer ----------------------------------------------------------

TEST(MessageContainer, ChainUnpacksToTheTextForEveryTailLength)
{
    // Around each multiple of the piece size the last piece is never shorter
    // than the packer can take: the tail of 1 or 2 bytes joins the piece before.
    std::string base;
    // The multiplier varies the lines (0, 919, 838 and so on). The text grows past two pieces by
    // at least 8 bytes, so the longest length tested below is really available.
    for (unsigned i = 0; base.size() < 2 * kChainPieceSize + 8; ++i)
        base += "line " + std::to_string(i * 7919u % 1000) + "\r\n";
    for (size_t length : {size_t(2), size_t(3), kChainPieceSize - 1, kChainPieceSize, kChainPieceSize + 1,
                          kChainPieceSize + 2, kChainPieceSize + 3, 2 * kChainPieceSize + 1}) {
        SCOPED_TRACE(length);
        const std::string text = base.substr(0, length);
        std::string chain;
        ASSERT_TRUE(BuildBlockChain(text, chain));
        std::string back;
        std::string error;
        ASSERT_TRUE(UnpackBlockChain(chain, back, error)) << error;
        EXPECT_EQ(back, text);
        // Walks the chain by block length until a block length of 0 marks the end. The min()
        // allows for a text that is itself shorter than kMinChainPiece and so fills one small
        // block.
        for (size_t pos = 0; Le16(chain, pos + 2) != 0; pos += Le16(chain, pos + 2))
            EXPECT_GE(Le16(chain, pos + 4), std::min(kMinChainPiece, text.size()));
    }
    std::string chain;
    // One byte is too little to pack at all, while the 2 bytes tried above are accepted.
    EXPECT_FALSE(BuildBlockChain("x", chain));
}

TEST(MessageContainer, SourceCheckRefusesLongLinesAndBareLineEnds)
{
    // The limit counts the bytes of a line without its CR LF: 518 pass and 519 do not. The later
    // sources end in a lone LF, a lone CR and no line end.
    const std::string ok518 = "\r\n" + std::string(518, 'a') + "\r\n";
    EXPECT_EQ(CheckCatalogueSource(ok518), "");
    EXPECT_NE(CheckCatalogueSource("\r\n" + std::string(519, 'a') + "\r\n"), "");
    EXPECT_NE(CheckCatalogueSource("\r\nabc\n"), "");
    EXPECT_NE(CheckCatalogueSource("\r\nabc\r"), "");
    EXPECT_NE(CheckCatalogueSource("\r\nabc"), "");
}

// --- Lookup --------------------------------------------------------------------

TEST_F(MessageCatalogueTest, FirstMiddleAndLastMessageInBothLanguages)
{
    struct Case
    {
        char language;
        unsigned number;
        const char* text;
    };
    // Message 6 has no G line, so German falls back to English. In message 2 the field before the
    // '|' is English and the one behind it German. In message 3 the '$' joins lines, and the
    // blanks inside the quotes survive: "Anfang ", "Mitte " and "Ende" give "Anfang Mitte Ende".
    const Case cases[] = {
        {'G', 1, "Erste Meldung "}, {'E', 1, "First message "},
        {'G', 250, "Fuellmeldung 250 mit etwas mehr Text fuer den Block"},
        {'E', 250, "Filler message 250 with some more text for the block"},
        {'G', 500, "f\x81nfhundert"}, {'E', 500, "five hundred"},
        {'G', 999, "letzte"}, {'E', 999, "last"},
        {'G', 6, "English only"}, {'E', 2, "Yes"}, {'G', 2, "Ja"},
        {'G', 3, "Anfang Mitte Ende"}, {'E', 3, "Start end"},
        {'E', 13, "line\nbreak\n"},
    };
    for (const Case& c : cases) {
        // The reload comes first, so each new case sets its language right after a reload and
        // before any lookup. The second pass repeats the lookup on the state the first one left.
        for (bool fresh : {true, false}) {  // right after loading, and after other lookups
            if (fresh)
                SetMessageSource(BuildSource(FixtureMessages()));
            g_languageLetter = c.language;
            EXPECT_EQ(Text(c.number), c.text) << c.language << " " << c.number << (fresh ? " fresh" : "");
        }
    }
}

TEST_F(MessageCatalogueTest, LookupsInAnyOrderFindTheirMessage)
{
    // Descending, ascending and jumping orders exercise the start shortcuts.
    g_languageLetter = 'E';
    // No number occurs twice, so within a round no lookup can be answered by the cached text of an
    // earlier one.
    const unsigned order[] = {499, 20, 498, 21, 999, 1, 300, 299, 301, 40, 450, 41};
    for (unsigned round = 0; round < 3; ++round) {
        for (unsigned number : order) {
            const std::string expected = number == 999 ? "last"
                                         : number == 1 ? "First message "
                                                       : "Filler message " + std::to_string(number) +
                                                             " with some more text for the block";
            EXPECT_EQ(Text(number), expected) << number;
        }
        // Drops the cached texts but keeps the source, so the next round has to search again.
        GetMessageText(nullptr);
    }
}

TEST_F(MessageCatalogueTest, MissingMessagesAndEmptyMessages)
{
    g_languageLetter = 'E';
    EXPECT_EQ(Text(4), "");            // a bare E line: empty, not NotFound
    EXPECT_EQ(Text(1000), "NotFound");  // beyond the last
    // The search meets message 10 after message 7 and must not take it for 8.
    EXPECT_EQ(Text(8), "NotFound");     // a gap
    EXPECT_EQ(Text(kMaxMsgTokenNumber), "NotFound");
    // Checks that the failed searches before it do not spoil a later one.
    EXPECT_EQ(Text(999), "last");
}

// Four messages fit in the cache. None of the five used here holds a token, so each lookup takes
// exactly one slot and the oldest, message 1, has to go.
TEST_F(MessageCatalogueTest, FifthMessageEvictsTheFirst)
{
    g_languageLetter = 'E';
    for (unsigned number : {1u, 2u, 6u, 500u})
        Text(number);
    for (unsigned number : {1u, 2u, 6u, 500u})
        EXPECT_TRUE(IsMessageCached(number)) << number;
    EXPECT_EQ(Text(501), "x501");
    EXPECT_FALSE(IsMessageCached(1));
    EXPECT_TRUE(IsMessageCached(501));
    EXPECT_EQ(Text(1), "First message ");  // read again from the text
    EXPECT_TRUE(IsMessageCached(1));
    GetMessageText(nullptr);
    EXPECT_FALSE(IsMessageCached(501));
}

// A script hands out its next line on each call, and one more call after the last line gives the
// empty text that marks its end. The nullptr calls reset this state before the language or the
// script changes.
TEST_F(MessageCatalogueTest, ScriptsGiveOneLinePerCall)
{
    g_languageLetter = 'E';
    EXPECT_EQ(Text(5), "e1");
    EXPECT_EQ(Text(5), "e2");
    EXPECT_EQ(Text(5), "e3");
    EXPECT_EQ(Text(5), "");
    GetMessageText(nullptr);
    g_languageLetter = 'G';
    EXPECT_EQ(Text(5), "g1");
    EXPECT_EQ(Text(5), "g2");
    EXPECT_EQ(Text(5), "");
    GetMessageText(nullptr);
    // The letter is still 'G' here: a script without G lines falls back to its E lines too.
    EXPECT_EQ(Text(7), "only line");
    EXPECT_EQ(Text(7), "");
}

TEST_F(MessageCatalogueTest, TokensInsideTextsExpand)
{
    g_languageLetter = 'E';
    // 500 is looked up first, with message 10 holding its token earlier in the text.
    EXPECT_EQ(Text(500), "five hundred");
    // Reloaded so that message 10 is the first lookup and its token has to be resolved without
    // help from the earlier lookup of 500.
    SetMessageSource(BuildSource(FixtureMessages()));
    EXPECT_EQ(Text(10), "See five hundred here");
    EXPECT_EQ(Text(11), "A five hundred B");  // the token in the first part of a $ chain
    // Expanding the tokens looks up five other messages while the text of 12 is still being built,
    // so evictions must not disturb the unfinished text.
    EXPECT_EQ(Text(12), "Yes,English only,five hundred,x501,x502");  // five tokens, more than the slots
    EXPECT_EQ(Text(10), "See five hundred here");
    EXPECT_EQ(Text(11), "A five hundred B");
    g_languageLetter = 'G';
    // A reload between the languages, so that the German lookup starts afresh.
    SetMessageSource(BuildSource(FixtureMessages()));
    EXPECT_EQ(Text(12), "Ja,English only,f\x81nfhundert,x501,x502");
}

TEST_F(MessageCatalogueTest, ScriptLineWithATokenKeepsTheScriptGoing)
{
    std::vector<FixtureMessage> messages = FixtureMessages();
    // Replaces message 7 at index 6. Looking up 500 and 2 for the tokens happens in the middle of
    // the script, and must not move or lose its position.
    messages[6] = {7, {"S //Start", "E\"one " + Tok(500) + "\"", "E\"two " + Tok(2) + "\"", "E\"three\"", "Q"}};
    std::string source = BuildSource(messages);
    SetMessageSource(source);
    g_languageLetter = 'E';
    EXPECT_EQ(Text(7), "one five hundred");
    EXPECT_EQ(Text(7), "two Yes");
    EXPECT_EQ(Text(7), "three");
    EXPECT_EQ(Text(7), "");
}

TEST_F(MessageCatalogueTest, OverlongLineGivesNotFoundInsteadOfHanging)
{
    std::vector<FixtureMessage> messages = FixtureMessages();
    // With the kind letter and both quotes the line has 603 bytes, more than the 518 a catalogue
    // line may have. BuildSource does not check lengths, so the line reaches the lookup as it is.
    messages[5] = {6, {"E\"" + std::string(600, 'x') + "\""}};
    SetMessageSource(BuildSource(messages));
    g_languageLetter = 'E';
    EXPECT_EQ(Text(2), "Yes");  // in front of the long line
    EXPECT_EQ(Text(6), "NotFound");
    EXPECT_EQ(Text(999), "NotFound");  // behind it: the search stops there
}

}  // namespace
