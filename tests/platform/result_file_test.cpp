// The result file: its exact bytes, the reader, and the writer's promise that
// a reader never sees half a file and a planted link is never written through.
#include "platform/result_file.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

class ResultFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zt_result_file_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // The slash belongs to the folder name: the file's path is made by plain joining, here in
        // Path and for the folder handed to WriteReadyFile.
        m_folder = std::string(pattern) + "/";
    }
    void TearDown() override
    {
        const std::string command = "rm -rf '" + m_folder + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // Binary mode keeps the CR LF pairs as they are. A file that cannot be opened comes back as an
    // empty string.
    std::string Slurp(const std::string& path) const
    {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string Path() const { return m_folder + platform::kReadyFileName; }

    std::string m_folder;
};

struct GoldenCase
{
    uint32_t errorlevel;
    // In the table the literal is split after \x81 because the next letter, f, is a hex digit and
    // would otherwise become part of the escape.
    const char* text;
    const char* bytes;
};

TEST_F(ResultFileTest, GoldenFilesByteForByte)
{
    // Written out by hand from the file's format: CR LF ends, the low byte in
    // lower-case hex without leading zeros, the text's bytes as given.
    const GoldenCase cases[] = {
        {0, "* * O K * *", "[ZANTORIUM]\r\nERRORLEVEL=0x0\r\nEXITTEXT=* * O K * *\r\n"},
        {7, "", "[ZANTORIUM]\r\nERRORLEVEL=0x7\r\nEXITTEXT=\r\n"},
        {0x1FE, "Additional Parameters missing.", "[ZANTORIUM]\r\nERRORLEVEL=0xfe\r\nEXITTEXT=Additional Parameters missing.\r\n"},
        {255, " Program terminated by user", "[ZANTORIUM]\r\nERRORLEVEL=0xff\r\nEXITTEXT= Program terminated by user\r\n"},
        {0x10, "Pr\x81" "fung %s", "[ZANTORIUM]\r\nERRORLEVEL=0x10\r\nEXITTEXT=Pr\x81" "fung %s\r\n"},
    };
    // Each round writes over the file of the round before, so a longer old text must not shine
    // through. Only the low byte of the level is kept: 0x1FE is written as 0xfe and read back as
    // 0xFE.
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.errorlevel);
        ASSERT_EQ(platform::WriteReadyFile(m_folder, c.errorlevel, c.text), 0);
        EXPECT_EQ(Slurp(Path()), c.bytes);
        platform::ReadyFileContent content;
        ASSERT_EQ(platform::ReadReadyFile(Path(), &content), platform::kReadyFileOk);
        EXPECT_EQ(content.errorlevel, c.errorlevel & 0xFF);
        EXPECT_EQ(content.exitText, c.text);
    }
}

TEST_F(ResultFileTest, TextWithLineBreaksComesBackWhole)
{
    // The text has a CR LF inside and a line feed at its end, so the reader must take what
    // precedes the file's final CR LF and not stop at the first line break.
    const std::string text = "first\r\nsecond\n";
    ASSERT_EQ(platform::WriteReadyFile(m_folder, 21, text), 0);
    platform::ReadyFileContent content;
    ASSERT_EQ(platform::ReadReadyFile(Path(), &content), platform::kReadyFileOk);
    EXPECT_EQ(content.errorlevel, 21u);
    EXPECT_EQ(content.exitText, text);
}

TEST_F(ResultFileTest, EveryCutFileIsIncomplete)
{
    // The text has no line break on purpose: a file cut right after a CR LF inside the text would
    // look complete.
    const std::string full = platform::BuildReadyFileText(0xFE, "no breaks here");
    platform::ReadyFileContent content;
    ASSERT_EQ(platform::ParseReadyFileText(full, &content), platform::kReadyFileOk);
    for (size_t length = 0; length < full.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(platform::ParseReadyFileText(full.substr(0, length), &content), platform::kReadyFileIncomplete);
    }
}

TEST_F(ResultFileTest, MalformedFilesAreRefused)
{
    // In order: a wrong section name, a number without 0x, one without digits, one with a letter
    // that is not hex, one with nine digits, which exceeds 32 bits, and the two keys swapped.
    const char* const bad[] = {
        "[OTHER]\r\nERRORLEVEL=0x0\r\nEXITTEXT=\r\n",
        "[ZANTORIUM]\r\nERRORLEVEL=0\r\nEXITTEXT=\r\n",
        "[ZANTORIUM]\r\nERRORLEVEL=0x\r\nEXITTEXT=\r\n",
        "[ZANTORIUM]\r\nERRORLEVEL=0x1g\r\nEXITTEXT=\r\n",
        "[ZANTORIUM]\r\nERRORLEVEL=0x123456789\r\nEXITTEXT=\r\n",
        "[ZANTORIUM]\r\nEXITTEXT=\r\nERRORLEVEL=0x0\r\n",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        platform::ReadyFileContent content;
        EXPECT_EQ(platform::ParseReadyFileText(text, &content), platform::kReadyFileIncomplete);
    }
    platform::ReadyFileContent content;
    // A file that is not there gets its own result, so a caller can tell waiting for a file from
    // finding a bad one.
    EXPECT_EQ(platform::ReadReadyFile(m_folder + "missing", &content), platform::kReadyFileMissing);
}

TEST_F(ResultFileTest, APlantedLinkIsReplacedNotWrittenThrough)
{
    const std::string canary = m_folder + "canary";
    {
        std::ofstream out(canary, std::ios::binary);
        out << "canary";
    }
    // The link sits exactly where the result file belongs. A writer that simply opened that name
    // would overwrite the canary.
    ASSERT_EQ(::symlink(canary.c_str(), Path().c_str()), 0);
    // The reader does not follow it either.
    platform::ReadyFileContent content;
    EXPECT_EQ(platform::ReadReadyFile(Path(), &content), platform::kReadyFileMissing);

    ASSERT_EQ(platform::WriteReadyFile(m_folder, 0, "ok"), 0);
    EXPECT_EQ(Slurp(canary), "canary");
    // lstat looks at the name itself. stat would follow a link that was still there and report the
    // canary as a regular file.
    struct stat st;
    ASSERT_EQ(::lstat(Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(platform::ReadReadyFile(Path(), &content), platform::kReadyFileOk);
}

TEST_F(ResultFileTest, AFolderThatCannotTakeTheFileLeavesNothing)
{
    // A missing folder fails for everyone, root included.
    EXPECT_NE(platform::WriteReadyFile(m_folder + "absent/", 0, "x"), 0);
    ASSERT_EQ(::chmod(m_folder.c_str(), 0500), 0);
    if (::geteuid() != 0) {
        EXPECT_NE(platform::WriteReadyFile(m_folder, 0, "x"), 0);
    } else {
        // Root writes into read-only folders: the write is tried by a child
        // that has given root up.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group has to go first, because after setuid the process no longer has the right
            // to change it.
            const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
            ::_exit(!dropped ? 2 : platform::WriteReadyFile(m_folder, 0, "x") != 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write succeeded, 2: root could not be given up";
    }
    // The write permission is given back before the folder is cleaned up, since TearDown could not
    // remove entries from it otherwise.
    ASSERT_EQ(::chmod(m_folder.c_str(), 0700), 0);
    EXPECT_NE(::access(Path().c_str(), F_OK), 0);
}

TEST_F(ResultFileTest, APollingReaderNeverSeesHalfAFile)
{
    // Each write holds a text long enough that a file filled in place would
    // often be caught half-written.
    const std::string text(3000, 'x');
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(platform::WriteReadyFile(m_folder, uint32_t(i), text), 0);
        done = true;
    });
    unsigned seen = 0;
    while (!done) {
        platform::ReadyFileContent content;
        const int result = platform::ReadReadyFile(Path(), &content);
        // Until the first write there is no file, so Missing is accepted. An incomplete file is
        // not, and a complete one must hold the whole text.
        if (result == platform::kReadyFileMissing)
            continue;
        ++seen;
        ASSERT_EQ(result, platform::kReadyFileOk);
        ASSERT_EQ(content.exitText, text);
    }
    writer.join();
    platform::ReadyFileContent content;
    ASSERT_EQ(platform::ReadReadyFile(Path(), &content), platform::kReadyFileOk);
    // The last round writes 199, which fits in the low byte and so comes back unchanged.
    EXPECT_EQ(content.errorlevel, 199u);
    // No temporary file is left behind.
    const std::string command = "test $(ls -A '" + m_folder + "' | wc -l) -eq 1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    (void)seen;
}

}  // namespace
