// The INI reader: sections, keys, values with blanks, CR LF files, missing
// sections and keys, the remembered section, reloads, unreadable files and
// the line limit. Every file is written by the test into a fresh folder.
#include "engine/shell/ini_cache.h"

#include "engine/shell/message_catalogue.h"
#include "engine/shell/msg_token.h"
#include "platform/cp850.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Checks GetIniValue from outside through its result code and the text it leaves in the out
// string: the value when found, one of these two tokens when the section or key is missing, and
// nothing when the file cannot be read. Test cases write exact bytes to a file, look something up
// and compare both. The reader keeps state between calls, so the fixture clears it around each
// test, while the later tests deliberately rewrite, remove or switch files without clearing it.
// The last test lets a forked child hit the line limit and compares its exit code and error text.
const std::string kSectionNotFound = MsgToken(531);
const std::string kValueNotFound = MsgToken(532);

// Binary mode keeps CR and LF bytes exactly as the cases spell them, and truncation drops the old
// tail when a test rewrites a file with shorter content. ASSERT_TRUE needs a void function and
// leaves only this one, so the caller carries on after a failure.
void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), std::streamsize(bytes.size()));
    ASSERT_TRUE(file.good()) << path;
}

class IniCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The cache outlives a single test, so a section or file remembered by an earlier one
        // could otherwise answer here.
        FreeIniCache();
        std::string pattern = ::testing::TempDir() + "zt_ini_XXXXXX";
        // mkdtemp replaces the six X in place, so it needs the writable buffer, and pattern holds
        // the real folder name afterwards. A failure here is fatal in SetUp, so the test body does
        // not run with an empty m_folder.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern + "/";
    }
    void TearDown() override
    {
        FreeIniCache();
        // The error_code overload keeps remove_all from throwing out of TearDown, and the code is
        // dropped so that a failed clean-up does not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    // Returns the full path for GetIniValue. Writing the same name again replaces the file under
    // the same path.
    std::string Write(const std::string& name, const std::string& bytes)
    {
        const std::string path = m_folder + name;
        WriteFile(path, bytes);
        return path;
    }

    // Ends in '/', so file names are appended to it directly.
    std::string m_folder;
};

// ---------------------------------------------------------------------------
// One lookup in a freshly written file.

struct LookupCase {
    // Appears only in failure messages, to tell the rows apart.
    const char* what;
    std::string content;
    std::string section;
    std::string key;
    uint32_t result;
    std::string value;  // the value, or the message token of results 2 and 3
};

TEST_F(IniCacheTest, LookupCases)
{
    // The longest line the reader accepts: "K=" and 1,020 letters make 1,022 characters before the
    // line feed. One more character, even a carriage return, ends the engine, as the death test
    // below checks.
    const std::string longValueLine = "K=" + std::string(1020, 'v') + "\n";  // 1,022 characters + LF
    const LookupCase cases[] = {
        {"blanks before, around '=' and after", "[HDTASKFLAGS]\n  copy = 0x2  \n", "HDTASKFLAGS", "COPY",
         kIniFound, "0x2"},
        {"tabs and other control codes trimmed", "[S]\n\tCOPY\t=\t1\x01\n", "S", "copy", kIniFound, "1"},
        {"the key asked for is trimmed", "[S]\nCOPY=1\n", "S", "  COPY ", kIniFound, "1"},
        {"blanks inside a value stay", "[S]\nUC$ = two  words \n", "S", "uc$", kIniFound, "two  words"},
        {"bytes from 0x80 up are never trimmed", "[S]\nK=\xFF" "x\xFF\n", "S", "K", kIniFound, "\xFF" "x\xFF"},
        {"split at the first '='", "[S]\nK=a=b\n", "S", "K", kIniFound, "a=b"},
        {"an empty value is found", "[S]\nK=\n", "S", "K", kIniFound, ""},
        {"the last line needs no line feed", "[S]\nK=5", "S", "K", kIniFound, "5"},
        {"the header may carry more on its line", "[S] ; note\nK=1\n", "S", "K", kIniFound, "1"},
        {"a key before any section is not found", "COPY=1\n[HDTASKFLAGS]\nMOVE=2\n", "HDTASKFLAGS", "COPY",
         kIniNoValue, kValueNotFound},
        {"a key of another section is not found", "[A]\nK=1\n[B]\nL=2\n", "B", "K", kIniNoValue, kValueNotFound},
        {"a key of a later section is not found", "[A]\nK=1\n[B]\nL=2\n", "A", "L", kIniNoValue, kValueNotFound},
        {"a value with '[' ends the section for later keys", "[JOB]\nUC$=Note [draft]\nCOPY=1\n", "JOB", "COPY",
         kIniNoValue, kValueNotFound},
        {"the value with '[' itself is read", "[JOB]\nUC$=Note [draft]\nCOPY=1\n", "JOB", "UC$", kIniFound,
         "Note [draft]"},
        {"a key before the value with '[' is read", "[JOB]\nCOPY=1\nUC$=Note [draft]\n", "JOB", "COPY", kIniFound,
         "1"},
        {"a line of its own with '[' ends the section", "[S]\n[x\nK=1\n", "S", "K", kIniNoValue, kValueNotFound},
        {"a section name inside a value of an earlier section is no header",
         "[A]\nPATH=/mnt/[B]\n[B]\nK=1\n", "B", "K", kIniFound, "1"},
        {"';' in column 1 is a comment", "[S]\n;COPY=9\n", "S", "COPY", kIniNoValue, kValueNotFound},
        {"a comment before COPY=1 is skipped", "[S]\n;COPY=9\nCOPY=1\n", "S", "COPY", kIniFound, "1"},
        {"a comment holding '[' does not end the section", "[S]\n;[old]\nCOPY=1\n", "S", "COPY", kIniFound, "1"},
        {"two blanks before ';' make a key named ';copy'", "[S]\n  ;COPY=9\n", "S", ";copy", kIniFound, "9"},
        {"... which is not COPY", "[S]\n  ;COPY=9\n", "S", "COPY", kIniNoValue, kValueNotFound},
        {"the key matches without regard to case", "[S]\nCoPy=1\n", "S", "cOpY", kIniFound, "1"},
        {"the section name is matched with its case", "[Job]\nCOPY=1\n", "JOB", "COPY", kIniNoSection,
         kSectionNotFound},
        {"... and found in its own case", "[Job]\nCOPY=1\n", "Job", "COPY", kIniFound, "1"},
        {"a carriage return inside a line stands as a blank", "[S]\nK=a\rb\n", "S", "K", kIniFound, "a b"},
        {"CR LF endings", "[S]\r\nCOPY = 0x2\r\nNEXT=3\r\n", "S", "COPY", kIniFound, "0x2"},
        {"CR CR LF endings", "[S]\r\r\nCOPY = 0x2\r\r\nNEXT=3\r\r\n", "S", "COPY", kIniFound, "0x2"},
        {"CR CR LF endings, the last key", "[S]\r\r\nCOPY = 0x2\r\r\nNEXT=3\r\r\n", "S", "NEXT", kIniFound, "3"},
        {"a missing section", "[S]\nK=1\n", "T", "K", kIniNoSection, kSectionNotFound},
        {"a missing key", "[S]\nK=1\n", "S", "L", kIniNoValue, kValueNotFound},
        {"an empty file", "", "S", "K", kIniNoSection, kSectionNotFound},
        {"1,022 characters and a line feed are read", "[S]\n" + longValueLine, "S", "K", kIniFound,
         std::string(1020, 'v')},
        {"1,022 characters at the end without a line feed are read", "[S]\nK=" + std::string(1020, 'v'), "S", "K",
         kIniFound, std::string(1020, 'v')},
    };
    int index = 0;
    for (const LookupCase& c : cases) {
        // Together with the new file name for each row, this makes every lookup a first one, so no
        // row can pass or fail because of a section remembered from the row before.
        FreeIniCache();
        const std::string path = Write("case" + std::to_string(index++) + ".ini", c.content);
        // A marker no row expects. It shows that GetIniValue sets out in each outcome, including
        // the row whose value is empty.
        std::string out = "untouched";
        EXPECT_EQ(GetIniValue(path, c.section, c.key, out), c.result) << c.what;
        EXPECT_EQ(out, c.value) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Files that cannot be read.

TEST_F(IniCacheTest, MissingOrUnreadableFilesGiveOne)
{
    // Also the target of the link below. Since this file is readable, a result of kIniNoFile for
    // the link can only come from the link itself being refused.
    const std::string good = Write("good.ini", "[S]\nK=1\n");
    const std::string link = m_folder + "link.ini";
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    const std::string fifo = m_folder + "fifo.ini";
    // Nothing ever opens the writing end, so a reader that opened the FIFO in the ordinary
    // blocking way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = m_folder + "folder.ini";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

    struct Case {
        const char* what;
        std::string path;
    };
    const Case cases[] = {
        {"a missing file", m_folder + "missing.ini"},
        {"a missing folder on the way", m_folder + "nofolder/x.ini"},
        {"a path through a file", good + "/x.ini"},
        {"a folder given as the file", folder},
        {"a symbolic link (never followed)", link},
        {"a FIFO (neither waited on nor read)", fifo},
    };
    for (const Case& c : cases) {
        std::string out = "untouched";
        // An unreadable file leaves out empty, unlike a missing section or key, which puts a
        // message token there.
        EXPECT_EQ(GetIniValue(c.path, "S", "K", out), kIniNoFile) << c.what;
        EXPECT_EQ(out, "") << c.what;
        // The good file is still read after the failure.
        EXPECT_EQ(GetIniValue(good, "S", "K", out), kIniFound) << c.what;
        EXPECT_EQ(out, "1") << c.what;
    }
}

// Removes the file after a successful lookup, so contents still held in memory must not answer for
// it. The file comes back with K=2 rather than K=1, which tells a fresh read from the old copy.
TEST_F(IniCacheTest, FileThatDisappearsGivesOneAndNoOldValue)
{
    const std::string path = Write("job.ini", "[S]\nK=1\n");
    std::string out;
    ASSERT_EQ(GetIniValue(path, "S", "K", out), kIniFound);
    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_EQ(GetIniValue(path, "S", "K", out), kIniNoFile);
    WriteFile(path, "[S]\nK=2\n");
    EXPECT_EQ(GetIniValue(path, "S", "K", out), kIniFound);
    EXPECT_EQ(out, "2");
}

// An empty file and a folder both count as existing. A path that runs through an ordinary file
// does not.
TEST_F(IniCacheTest, FileExists)
{
    const std::string good = Write("good.ini", "");
    EXPECT_TRUE(FileExists(good));
    EXPECT_TRUE(FileExists(m_folder));
    EXPECT_FALSE(FileExists(m_folder + "missing.ini"));
    EXPECT_FALSE(FileExists(good + "/x"));
}

// ---------------------------------------------------------------------------
// Successive lookups: the remembered section, switching files, reloads.

TEST_F(IniCacheTest, LookupsInOneSectionInTurn)
{
    // X stands in all three sections with a different value (a, 1, 9), so an answer taken from the
    // wrong section shows up at once.
    const std::string path =
        Write("job.ini", "[A]\nX=a\n[S]\nX=1\nY=2\nZ=3\n[T]\nX=9\nW=8\n");
    struct Step {
        const char* section;
        const char* key;
        uint32_t result;
        std::string value;
    };
    // The order matters, because the cache is not freed between steps. S/X after S/Z needs a key
    // above the one just read, S/W must not run on into [T], where W exists, and S/Y and the
    // second S/X after Q show that a failed lookup does not spoil the next one.
    const Step steps[] = {
        {"S", "X", kIniFound, "1"},   {"S", "Y", kIniFound, "2"},   {"S", "Z", kIniFound, "3"},
        {"S", "X", kIniFound, "1"},   {"S", "W", kIniNoValue, kValueNotFound},
        {"S", "Y", kIniFound, "2"},   {"T", "X", kIniFound, "9"},   {"S", "Z", kIniFound, "3"},
        {"A", "X", kIniFound, "a"},   {"Q", "X", kIniNoSection, kSectionNotFound},
        {"S", "X", kIniFound, "1"},   {"T", "W", kIniFound, "8"},   {"T", "Y", kIniNoValue, kValueNotFound},
        {"T", "W", kIniFound, "8"},
    };
    int index = 0;
    for (const Step& s : steps) {
        std::string out;
        EXPECT_EQ(GetIniValue(path, s.section, s.key, out), s.result) << "step " << index;
        EXPECT_EQ(out, s.value) << "step " << index;
        ++index;
    }
}

TEST_F(IniCacheTest, SwitchingFiles)
{
    // The same section at different places, so that a position remembered in
    // one file means nothing in the other.
    const std::string first = Write("first.ini", "[S]\nK=first\n");
    // The [PAD] lines push [S] past byte 12, which is the whole length of first.ini.
    const std::string second = Write("second.ini", "[PAD]\nPADDING=xxxxxxxxxxxxxxx\n[S]\nK=second\n");
    const std::string third = Write("third.ini", "[T]\nK=third\n");
    struct Step {
        const std::string* path;
        const char* section;
        uint32_t result;
        std::string value;
    };
    // Goes back and forth so that each file is asked right after another. The last step asks
    // first.ini for [T], which was found just before in third.ini.
    const Step steps[] = {
        {&first, "S", kIniFound, "first"},  {&second, "S", kIniFound, "second"},
        {&first, "S", kIniFound, "first"},  {&third, "S", kIniNoSection, kSectionNotFound},
        {&second, "S", kIniFound, "second"}, {&third, "T", kIniFound, "third"},
        {&first, "T", kIniNoSection, kSectionNotFound},
    };
    int index = 0;
    for (const Step& s : steps) {
        std::string out;
        EXPECT_EQ(GetIniValue(*s.path, s.section, "K", out), s.result) << "step " << index;
        EXPECT_EQ(out, s.value) << "step " << index;
        ++index;
    }
}

TEST_F(IniCacheTest, ReloadAfterTheFileShrankShowsNoStaleTail)
{
    // 16 bytes, with [B] starting at byte 8. The rewrite below is exactly 8 bytes long, so a
    // buffer that kept its old bytes beyond the new length would still show a complete [B]
    // section.
    const std::string path = Write("job.ini", "[A]\nK=1\n[B]\nZ=9\n");
    std::string out;
    ASSERT_EQ(GetIniValue(path, "B", "Z", out), kIniFound);
    ASSERT_EQ(out, "9");

    // Shorter: [B] and its key were only in the old tail.
    WriteFile(path, "[A]\nK=2\n");
    EXPECT_EQ(GetIniValue(path, "B", "Z", out), kIniNoSection);
    EXPECT_EQ(out, kSectionNotFound);
    EXPECT_EQ(GetIniValue(path, "A", "K", out), kIniFound);
    EXPECT_EQ(out, "2");
}

TEST_F(IniCacheTest, RememberedSectionIsCheckedAgainstTheReloadedFile)
{
    // [B] was found at offset 8; the rewritten files hold something else or
    // nothing there.
    const std::string path = Write("job.ini", "[A]\nK=1\n[B]\nZ=9\n");
    std::string out;
    ASSERT_EQ(GetIniValue(path, "B", "Z", out), kIniFound);

    // Offset 8 now lies inside a key of [A]; a scan from behind the old
    // header would take Z of [A] for a key of [B].
    WriteFile(path, "[A]\nK=22222\nZ=7\n");
    // The old header took 4 bytes at offset 8, so a scan resumed behind it would start at offset
    // 12. That is exactly where "Z=7" begins in the new file, and the lookup would wrongly return
    // 7.
    EXPECT_EQ(GetIniValue(path, "B", "Z", out), kIniNoSection);
    EXPECT_EQ(out, kSectionNotFound);

    // Moves the remembered section to [A] at offset 0, ready for the next rewrite, which puts [B]
    // there. If the name were not compared again, Z of [A] would come back as 5.
    ASSERT_EQ(GetIniValue(path, "A", "Z", out), kIniFound);
    ASSERT_EQ(out, "7");
    // [A] moved away from offset 0.
    WriteFile(path, "[B]\nZ=5\n");
    EXPECT_EQ(GetIniValue(path, "A", "Z", out), kIniNoSection);
    EXPECT_EQ(GetIniValue(path, "B", "Z", out), kIniFound);
    EXPECT_EQ(out, "5");
    // Only the header is left, then nothing.
    ASSERT_EQ(GetIniValue(path, "B", "Z", out), kIniFound);
    WriteFile(path, "[B]");
    // A header without a line feed at the end of the file still counts as a section, so the key is
    // what is missing.
    EXPECT_EQ(GetIniValue(path, "B", "Z", out), kIniNoValue);
    WriteFile(path, "");
    // An empty file can be read, so the result is a missing section and not kIniNoFile.
    EXPECT_EQ(GetIniValue(path, "B", "Z", out), kIniNoSection);
}

TEST_F(IniCacheTest, FreeIniCacheStartsAnew)
{
    const std::string path = Write("job.ini", "[S]\nK=1\n");
    std::string out;
    ASSERT_EQ(GetIniValue(path, "S", "K", out), kIniFound);
    FreeIniCache();
    FreeIniCache();  // twice is harmless
    // The file is unchanged, so after freeing, the lookup has to load it again and give the same
    // answer.
    EXPECT_EQ(GetIniValue(path, "S", "K", out), kIniFound);
    EXPECT_EQ(out, "1");
}

// ---------------------------------------------------------------------------
// The line limit: 1,024 characters counted with carriage returns and the
// line feed end the engine.

using IniCacheDeathTest = IniCacheTest;

// The text of message 530 as the engine shows it, read from the catalogue
// source with a reader of the test's own: the line after the header that
// begins with E".
std::string EnglishTextOf530()
{
    const char* root = std::getenv("ZT_TEST_SOURCE_DIR");
    if (root == nullptr)
        return std::string();
    // Binary mode, because the searches below rely on the CR LF pairs of the source.
    std::ifstream in(std::string(root) + "/resources/ZT32.msp", std::ios::binary);
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line ends on both sides make the token match only where it fills a line of its own, not
    // where it occurs inside other text.
    const std::string header = "\r\n" + MsgToken(530) + "\r\n";
    size_t at = source.find(header);
    if (at == std::string::npos)
        return std::string();
    at += header.size();
    // Moves from line start to line start, so E" counts only at the beginning of a line.
    while (at < source.size() && source.compare(at, 2, "E\"") != 0)
        at = source.find("\r\n", at) + 2;
    // The closing quote is the one directly before a line end, so quotes inside the text do not
    // cut it short. For E"abc" the quote is at index 5 from the line start, and the text is the 3
    // characters from index 2.
    const size_t end = source.find("\"\r\n", at);
    return source.substr(at + 2, end - at - 2);
}

// EXPECT_EXIT reads a plain string as a regular expression, so punctuation in the message has to
// be escaped to match literally: "a.b" becomes "a\.b". Line feeds pass through unchanged.
std::string EscapeForRegex(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (std::string("\\.^$|()[]{}*+?!").find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

TEST_F(IniCacheDeathTest, OverLongLinesEndTheEngine)
{
    // The child is forked where EXPECT_EXIT stands, so it works in this
    // test's folder, which the parent removes.
    GTEST_FLAG_SET(death_test_style, "fast");
    const char* root = std::getenv("ZT_TEST_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    {
        std::ifstream in(std::string(root) + "/resources/ZT32.msp", std::ios::binary);
        // The catalogue and the language are set in the parent before any fork, so each child
        // inherits them and can show message 530 in English.
        SetMessageSource(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    const char language = g_languageLetter;
    g_languageLetter = 'E';
    // Message 530: "...%20s...%d...": the start of the line and the limit.
    std::string format = EnglishTextOf530();
    ASSERT_NE(format.find("%20s"), std::string::npos) << format;
    ASSERT_NE(format.find("%d"), std::string::npos) << format;
    // The catalogue spells a line break as a backslash and an n, while the output is expected to
    // hold a real line feed.
    for (size_t at = format.find("\\n"); at != std::string::npos; at = format.find("\\n", at))
        format.replace(at, 2, "\n");

    const std::string line1022 = "K=" + std::string(1020, 'v');
    // One character over the longest accepted line.
    const std::string line1023 = "K=" + std::string(1021, 'v');
    struct Case {
        const char* what;
        std::string content;
    };
    // Each row reaches 1,023 characters before the line feed or the end of the file, by letters,
    // by a carriage return or by ';' and 1,022 letters. The fourth row shows that the limit also
    // holds for lines passed over while looking for the section.
    const Case cases[] = {
        {"1,023 characters and a line feed", "[S]\n" + line1023 + "\n"},
        {"1,022 characters, a carriage return and a line feed", "[S]\n" + line1022 + "\r\n"},
        {"1,023 characters at the end of the file", "[S]\n" + line1023},
        {"a long line before the section", line1023 + "\n[S]\nK=1\n"},
        {"a long comment", "[S]\n;" + std::string(1022, 'v') + "\n"},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string path = Write("long" + std::to_string(index++) + ".ini", c.content);
        // The first 20 characters of the line (exactly the %20s width) and 1024.
        std::string expected = format;
        // "[S]" holds none of the characters K, ; and v, so the search lands on the start of the
        // long line whether or not a header comes first. For the K= rows the inserted text is "K="
        // and 18 letters.
        expected.replace(expected.find("%20s"), 4, c.content.substr(c.content.find_first_of("K;v"), 20));
        expected.replace(expected.find("%d"), 2, "1024");
        // The lookup runs only in the child, so the parent's cache stays untouched from row to
        // row. If GetIniValue returns, the child prints "returned" and exits with 0, which fails
        // the check for 255. The expected text is converted from code page 850 because the child's
        // error output is compared as UTF-8.
        EXPECT_EXIT(
            {
                std::string out;
                GetIniValue(path, "S", "K", out);
                std::fprintf(stderr, "returned\n");
                std::exit(0);
            },
            ::testing::ExitedWithCode(255), EscapeForRegex(Cp850ToUtf8(expected)))
            << c.what;
    }
    // The language letter and the message source are global and would otherwise carry over into
    // tests that run later in the same process.
    g_languageLetter = language;
    SetMessageSource(std::string());
}

} // namespace
