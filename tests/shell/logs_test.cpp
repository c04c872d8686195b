// The logs: protocol lines, the transfer log's truncate-then-append rule, the
// console copy, the debug log, and the file safety rules (no link followed, a
// short write is a failure, outside text stays plain text).
#include "engine/shell/logs.h"

#include "engine/shell/console_screen.h"
#include "engine/shell/options.h"
#include "engine/shell/text_view.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

class LogsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zt_logs_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = std::string(pattern) + "/";
        ResetLogsForTest();
        SetLogFolder(m_folder);
        m_savedProgramFolder = g_programFolder;
        g_programFolder = m_folder;
        g_workFolder.clear();
        // Width 0: what the logs print goes to the standard output, whatever
        // an earlier test left in the main view.
        m_savedMainView = g_mainView;
        g_mainView = CTextView();
    }
    void TearDown() override
    {
        ResetLogsForTest();
        g_mainView = m_savedMainView;
        g_programFolder = m_savedProgramFolder;
        g_workFolder.clear();
        const std::string command = "rm -rf '" + m_folder + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static std::string Slurp(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static void Put(const std::string& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    static bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

    std::string m_folder;
    std::string m_savedProgramFolder;
    CTextView m_savedMainView;
};

uint8_t FlagsOf1F()
{
    return 0x1F;
}

TEST_F(LogsTest, ProtocolLineCutsKeyAndTextToAHundredCharacters)
{
    const std::string key(150, 'k');
    const std::string text(120, 't');
    const std::string expected = "(1f);" + std::string(100, 'k') + " = " + std::string(100, 't') + "\n";
    EXPECT_EQ(BuildProtocolLine(0x1F, key, text), expected);
    EXPECT_EQ(BuildProtocolLine(0, "#241", "no partner"), "(0);#241 = no partner\n");
}

TEST_F(LogsTest, WithTheProtocolLogOffLogLineOnlyPrints)
{
    g_protocolLogOn = 0;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(LogLine(1, "#Warning", "shown"), kLogWritten);
    const std::string shown = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(shown.find("(0);#Warning = shown"), std::string::npos);
    EXPECT_FALSE(Exists(m_folder + kProtocolLogName));
}

TEST_F(LogsTest, ProtocolLinesAreAppendedAsUtf8)
{
    g_protocolLogOn = 1;
    SetLinkFlagsQuery(&FlagsOf1F);
    EXPECT_EQ(LogLine(0, "#240f", "Pr\x81" "fung"), kLogWritten);
    EXPECT_EQ(LogLine(0, "/a/b", " * Could not be deleted *"), kLogWritten);
    // 0x81 is u-umlaut, U+00FC, C3 BC in UTF-8.
    EXPECT_EQ(Slurp(m_folder + kProtocolLogName),
              "(1f);#240f = Pr\xC3\xBC" "fung\n(1f);/a/b =  * Could not be deleted *\n");
}

TEST_F(LogsTest, APlantedLinkIsNeverWrittenThrough)
{
    g_protocolLogOn = 1;
    const std::string canary = m_folder + "canary";
    Put(canary, "canary");
    ASSERT_EQ(::symlink(canary.c_str(), (m_folder + kProtocolLogName).c_str()), 0);
    ASSERT_EQ(::symlink(canary.c_str(), (m_folder + kTransferLogName).c_str()), 0);
    EXPECT_EQ(LogLine(0, "#239", "x"), kLogOpenFailed);
    EXPECT_EQ(AppendTransferLog("text"), kLogOpenFailed);
    EXPECT_EQ(Slurp(canary), "canary");
}

TEST_F(LogsTest, TransferLogTruncatesOnceThenAppends)
{
    const std::string path = m_folder + kTransferLogName;
    Put(path, "left by an earlier run\n");
    EXPECT_EQ(AppendTransferLog("one|"), kLogWritten);
    EXPECT_EQ(AppendTransferLog("two|"), kLogWritten);
    EXPECT_EQ(Slurp(path), "one|two|");
    // The next run (a new process) starts afresh.
    ResetTransferLogFirstWrite();
    EXPECT_EQ(AppendTransferLog("three"), kLogWritten);
    EXPECT_EQ(Slurp(path), "three");
    // Nothing to write counts as nothing written.
    EXPECT_EQ(AppendTransferLog(""), kLogWriteFailed);
}

TEST_F(LogsTest, TransferLogGoesToTheWorkFolderWhenOneIsSet)
{
    const std::string work = m_folder + "work/";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    g_workFolder = work;
    EXPECT_EQ(AppendTransferLog("x"), kLogWritten);
    EXPECT_EQ(Slurp(work + kTransferLogName), "x");
    EXPECT_FALSE(Exists(m_folder + kTransferLogName));
}

TEST_F(LogsTest, OutsideTextIsWrittenAsPlainText)
{
    // A partner's file names: printf conversions, a token byte 0xF9 with the
    // bytes of a valid token after it, a colour escape 0xDA, a line break.
    // Each byte is only converted: 0xF9 is U+00A8 (C2 A8), 0x80 U+00C7
    // (C3 87), 0x81 U+00FC (C3 BC), 0xDA U+250C (E2 94 8C).
    const std::string name = "\n%s%n|\xF9\x80\x81|\xDA\x4F" "x|";
    EXPECT_EQ(AppendTransferLog(name), kLogWritten);
    EXPECT_EQ(Slurp(m_folder + kTransferLogName), "\n%s%n|\xC2\xA8\xC3\x87\xC3\xBC|\xE2\x94\x8C" "Ox|");
    g_protocolLogOn = 1;
    EXPECT_EQ(LogLine(0, name, "%n"), kLogWritten);
    EXPECT_EQ(Slurp(m_folder + kProtocolLogName), "(0);\n%s%n|\xC2\xA8\xC3\x87\xC3\xBC|\xE2\x94\x8C" "Ox| = %n\n");
}

// A write that stores at most 3 bytes and then fails as a full disk does.
long ShortWrite(int fd, const void* data, size_t length)
{
    static int calls = 0;
    if (++calls % 2 == 0) {
        errno = ENOSPC;
        return -1;
    }
    return long(::write(fd, data, length < 3 ? length : 3));
}

TEST_F(LogsTest, AShortWriteIsAFailure)
{
    SetLogWriteForTest(&ShortWrite);
    EXPECT_EQ(AppendTransferLog("a text longer than three bytes"), kLogWriteFailed);
    g_protocolLogOn = 1;
    SetLogWriteForTest(&ShortWrite);
    EXPECT_EQ(LogLine(0, "#236Error", "destination write failed"), kLogWriteFailed);
}

TEST_F(LogsTest, AFullFileUnderUlimitIsAFailure)
{
    // A child with a file-size limit of one block and SIGXFSZ ignored: the
    // write stops at the limit with EFBIG.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {512, 512};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const int result = AppendTransferLog(std::string(4096, 'z'));
        ::_exit(result);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kLogWriteFailed);
    EXPECT_EQ(Slurp(m_folder + kTransferLogName).size(), 512u);
}

TEST_F(LogsTest, AFirstWriteThatCannotOpenLeavesAHintAndTriesAgain)
{
    g_protocolLogOn = 1;
    g_workFolder = m_folder + "absent/";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(AppendTransferLog("x"), kLogOpenFailed);
    EXPECT_EQ(AppendTransferLog("y"), kLogOpenFailed);
    ::testing::internal::GetCapturedStdout();
    const std::string log = Slurp(m_folder + kProtocolLogName);
    // One "#noexit" line per failed first write: the flag stays set.
    size_t count = 0;
    for (size_t at = log.find(");#noexit = "); at != std::string::npos; at = log.find(");#noexit = ", at + 1))
        ++count;
    EXPECT_EQ(count, 2u);
    // Once a write went through, later failed opens are silent.
    g_workFolder.clear();
    EXPECT_EQ(AppendTransferLog("z"), kLogWritten);
    g_workFolder = m_folder + "absent/";
    EXPECT_EQ(AppendTransferLog("w"), kLogOpenFailed);
    EXPECT_EQ(Slurp(m_folder + kProtocolLogName), log);
}

TEST_F(LogsTest, ConsoleCopyTakesLinesMarkedL)
{
    const std::string path = m_folder + kConsoleCopyName;
    ASSERT_EQ(OpenConsoleCopy(path), 0);
    EXPECT_TRUE(IsConsoleCopyOn());
    PrintWithFlags("N", "%s", "not copied\n");
    PrintWithFlags("nle", "%s|%u\n", "\xDA\x4F" "coloured", 7u);
    EXPECT_EQ(Slurp(path), "coloured|7\n");
    // ProtocolPrintF goes to the copy while it is on.
    ProtocolPrintF("Path climbs too far(%s)\n", "a/../..");
    EXPECT_EQ(Slurp(path), "coloured|7\nPath climbs too far(a/../..)\n");
    CloseConsoleCopy();
    EXPECT_FALSE(IsConsoleCopyOn());
    ProtocolPrintF("after\n");
    EXPECT_EQ(Slurp(path), "coloured|7\nPath climbs too far(a/../..)\n");
}

TEST_F(LogsTest, EveryViewLineReachesTheConsoleCopyThroughTheSink)
{
    const std::string path = m_folder + kConsoleCopyName;
    ASSERT_EQ(OpenConsoleCopy(path), 0);
    InstallLogSinks();
    CTextView view;  // width 0: to the standard output
    ::testing::internal::CaptureStdout();
    PrintInfo(view, "line %u\n", 1u);
    ::testing::internal::GetCapturedStdout();
    SetProtocolLogSink(nullptr);
    EXPECT_EQ(Slurp(path), "line 1\n");
}

long FailingWrite(int, const void*, size_t)
{
    errno = ENOSPC;
    return -1;
}

TEST_F(LogsTest, AShortConsoleCopyWriteSwitchesTheCopyOff)
{
    ASSERT_EQ(OpenConsoleCopy(m_folder + kConsoleCopyName), 0);
    SetLogWriteForTest(&FailingWrite);
    PrintWithFlags("L", "%s", "lost\n");
    EXPECT_FALSE(IsConsoleCopyOn());
    SetLogWriteForTest(nullptr);
    PrintWithFlags("L", "%s", "not written either\n");
    EXPECT_EQ(Slurp(m_folder + kConsoleCopyName), "");
}

TEST_F(LogsTest, DebugLogIsOpenedAnnouncedAndLeftEmpty)
{
    ::testing::internal::CaptureStdout();
    SetLogLevel(0);
    EXPECT_FALSE(IsDebugLogOpen());
    EXPECT_FALSE(Exists(m_folder + kDebugLogName));
    SetLogLevel(0x101);  // the low byte: 1
    EXPECT_EQ(g_logLevel, 1u);
    EXPECT_TRUE(IsDebugLogOpen());
    g_logLevel = 3;
    LogLine(0, "#Warning", "not into the debug log");
    CloseDebugLog();
    const std::string shown = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(shown.find("Logfile Opened\n"), std::string::npos);
    EXPECT_TRUE(Exists(m_folder + kDebugLogName));
    EXPECT_EQ(Slurp(m_folder + kDebugLogName), "");
}

}  // namespace
