// ExitProgram ends the process with the exit code's low byte and shows the
// exit text, converted from code page 850 for the terminal. The exit steps
// themselves run here without ending the process (RunExitSteps), with the
// pieces they finish replaced by recorders.
#include "engine/shell/exit_program.h"

#include "engine/shell/console_screen.h"
#include "engine/shell/logs.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/options.h"
#include "engine/shell/run_settings.h"
#include "platform/result_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

std::string Slurp(const std::string& path)
{
    // Binary mode keeps the "\r\n" of the result file as written. A missing file reads as an empty
    // string, so tests that need to know whether a file exists ask access() instead.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void LoadCatalogue()
{
    const char* root = std::getenv("ZT_TEST_SOURCE_DIR");
    // A failed ASSERT ends only this helper, not the calling test. The catalogue stays loaded for
    // later tests until a caller sets an empty source.
    ASSERT_NE(root, nullptr);
    SetMessageSource(Slurp(std::string(root) + "/resources/ZT32.msp"));
    g_languageLetter = 'E';
}

// What the replaced exit steps were asked to do. The recorders are free functions without a
// context argument, so they reach the test through the one global object, which SetUp empties.
struct Recorded
{
    std::vector<uint32_t> waits;
    std::vector<std::pair<std::string, uint32_t>> posts;
    unsigned finishCalls = 0;
    uint32_t raiseTo = 0;  // finishDisks turns a 0 into this (0: leaves it)
};
Recorded g_recorded;

void RecordWait(uint32_t ms)
{
    g_recorded.waits.push_back(ms);
}
void RecordPost(const std::string& text, uint32_t value6)
{
    g_recorded.posts.emplace_back(text, value6);
}
void RecordFinish(uint32_t* errorlevel)
{
    ++g_recorded.finishCalls;
    // Only a success is changed; an error that is already there keeps its code.
    if (*errorlevel == 0 && g_recorded.raiseTo != 0)
        *errorlevel = g_recorded.raiseTo;
}

// Runs the exit steps on process-wide state, so each test starts and ends with the globals reset
// and has its own temporary program folder. Waits and status posts go to the recorders, and
// standard output is captured to keep the test log readable.
class ExitStepsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the folder name over the X characters, so this has to be a writable
        // array.
        char pattern[] = "/tmp/zt_exit_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = std::string(pattern) + "/";
        m_savedProgramFolder = g_programFolder;
        g_programFolder = m_folder;
        // The reset replaces all hooks, so it has to come before the recorders are installed.
        ResetGlobals();
        g_recorded = Recorded();
        g_exitHooks.waitForKey = &RecordWait;
        g_exitHooks.postStatus = &RecordPost;
        ::testing::internal::CaptureStdout();
    }
    void TearDown() override
    {
        ::testing::internal::GetCapturedStdout();
        ResetGlobals();
        g_programFolder = m_savedProgramFolder;
        const std::string command = "rm -rf '" + m_folder + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // Does not touch g_programFolder, which SetUp and TearDown save and restore themselves.
    static void ResetGlobals()
    {
        g_exitHooks = ExitHooks();
        g_exitState = ExitState();
        g_jobMode = 0;
        g_listMode = 0;
        g_hdTaskFlags = 0;
        g_modeFlags = 0;
        g_transferFileFlags = 0;
        g_workFolder.clear();
        g_screenFileFlag = 0;
        g_protocolOptions = 0;
        ResetLogsForTest();
    }
    std::string ReadyPath() const { return m_folder + platform::kReadyFileName; }

    std::string m_folder;
    std::string m_savedProgramFolder;
};

TEST(ExitCodes, FinalCodeAndColour)
{
    struct Case
    {
        uint32_t errorlevel;
        bool altF9;
        uint8_t code;
        uint8_t colour;
    };
    // The code is the low byte, and altF9 turns a low byte of 0 into 255 but leaves 7 alone. The
    // colour follows the whole value: 0x100 ends with code 0 and still gets 0xF4.
    const Case cases[] = {
        {0, false, 0, 0xFA},    {0, true, 255, 0xFA},   {7, true, 7, 0xFA},  {0x1FE, false, 254, 0xF4},
        {0x100, false, 0, 0xF4}, {0x100, true, 255, 0xF4}, {241, false, 241, 0xF4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorlevel);
        EXPECT_EQ(FinalExitCode(c.errorlevel, c.altF9), c.code);
        EXPECT_EQ(ExitColour(c.errorlevel), c.colour);
    }
    // The lookup also goes by the low byte: 0x1F1 is found as 241.
    ASSERT_NE(FindExitCode(0x1F1), nullptr);
    EXPECT_STREQ(FindExitCode(241)->logKey, "#241");
    EXPECT_EQ(FindExitCode(11), nullptr);  // never an exit code
}

TEST(ExitCodes, FinalLines)
{
    // The first argument chooses the wording. When it is false, a success produces no line at all,
    // not even a newline.
    EXPECT_EQ(BuildFinalLine(true, 0, "* * O K * *"), "Vorgang fehlerfrei abgeschlossen  (0: '* * O K * *')\n");
    EXPECT_EQ(BuildFinalLine(true, 21, "x"), "Vorgang mit Fehler abgeschlossen  (21: 'x')\n");
    EXPECT_EQ(BuildFinalLine(false, 20, "y"), "externer Daten-Zugriff mit Fehler abgeschlossen  (20: 'y')\n");
    EXPECT_EQ(BuildFinalLine(false, 0, "ok"), "");
    // The exit text is outside text for the format: no conversion happens.
    EXPECT_EQ(BuildFinalLine(true, 0, "%s%n"), "Vorgang fehlerfrei abgeschlossen  (0: '%s%n')\n");
}

TEST(ExitState, SixteenTargetSlotsAreReset)
{
    // Every slot first gets a value other than the expected one, so a slot the reset skips is
    // noticed.
    for (uint32_t& sector : g_exitState.targetStartSectors)
        sector = 63;
    ResetTargetStartSectors();
    for (unsigned slot = 0; slot < kTargetSlots; ++slot)
        EXPECT_EQ(g_exitState.targetStartSectors[slot], kNoTargetStart) << slot;
}

struct JobCase
{
    uint32_t errorlevel;
    const char* text;
    const char* ready;
    uint32_t value6;
};

TEST_F(ExitStepsTest, JobModeWritesTheResultFileAndPostsTwice)
{
    // The file holds the low byte in lower-case hex, so 0x1FE appears as 0xfe. The last column is
    // the number sent with both posts: 0 for the codes 0 and 7, but 100 for 8 and 0x1FE.
    const JobCase cases[] = {
        {0, "* * O K * *", "[ZANTORIUM]\r\nERRORLEVEL=0x0\r\nEXITTEXT=* * O K * *\r\n", 0},
        {7, "", "[ZANTORIUM]\r\nERRORLEVEL=0x7\r\nEXITTEXT=\r\n", 0},
        {0x1FE, "bad", "[ZANTORIUM]\r\nERRORLEVEL=0xfe\r\nEXITTEXT=bad\r\n", 100},
        {8, "e", "[ZANTORIUM]\r\nERRORLEVEL=0x8\r\nEXITTEXT=e\r\n", 100},
    };
    for (const JobCase& c : cases) {
        SCOPED_TRACE(c.errorlevel);
        g_recorded.posts.clear();
        g_jobMode = 1;
        const ExitOutcome outcome = RunExitSteps(c.errorlevel, c.text, false);
        EXPECT_EQ(outcome.code, c.errorlevel & 0xFF);
        EXPECT_TRUE(outcome.readyFileWritten);
        EXPECT_EQ(Slurp(ReadyPath()), c.ready);
        ASSERT_EQ(g_recorded.posts.size(), 2u);
        // The bare exit text is posted first and the complete final line second.
        EXPECT_EQ(g_recorded.posts[0].first, c.text);
        EXPECT_EQ(g_recorded.posts[0].second, c.value6);
        EXPECT_EQ(g_recorded.posts[1].first, BuildFinalLine(true, c.errorlevel & 0xFF, c.text));
        EXPECT_EQ(g_recorded.posts[1].second, c.value6);
    }
}

TEST_F(ExitStepsTest, SuccessfulDiskListRunPostsAnEmptyFinalLine)
{
    g_listMode = 1;
    g_hdTaskFlags = 1;
    const ExitOutcome outcome = RunExitSteps(0, "listed", false);
    EXPECT_EQ(outcome.code, 0);
    // The second post is still made although its text is empty, so the receiver can count on two.
    ASSERT_EQ(g_recorded.posts.size(), 2u);
    EXPECT_EQ(g_recorded.posts[1].first, "");
    EXPECT_EQ(g_recorded.posts[1].second, 0u);
    EXPECT_EQ(Slurp(ReadyPath()), "[ZANTORIUM]\r\nERRORLEVEL=0x0\r\nEXITTEXT=listed\r\n");
}

TEST_F(ExitStepsTest, FailedFinishingTurnsSuccessIntoFailureBeforeTheResultFile)
{
    g_jobMode = 1;
    g_exitHooks.finishDisks = &RecordFinish;
    g_recorded.raiseTo = kExitLinkSectorTransfer;
    // The steps start with success, and the hook raises it to 22. The file shows 0x16 and the
    // posts carry 100, so the disks have to be finished before either is produced.
    const ExitOutcome outcome = RunExitSteps(0, "done", false);
    EXPECT_EQ(g_recorded.finishCalls, 1u);
    EXPECT_EQ(outcome.code, 22);
    EXPECT_EQ(Slurp(ReadyPath()), "[ZANTORIUM]\r\nERRORLEVEL=0x16\r\nEXITTEXT=done\r\n");
    EXPECT_EQ(g_recorded.posts.back().second, 100u);
}

TEST_F(ExitStepsTest, UnwritableWorkFolderGivesNoFileButTheCode)
{
    g_jobMode = 1;
    // The folder does not exist, and the exit steps are not expected to create it. The failed
    // write must not replace the exit code.
    g_programFolder = m_folder + "absent/";
    const ExitOutcome outcome = RunExitSteps(21, "failed", false);
    EXPECT_EQ(outcome.code, 21);
    EXPECT_FALSE(outcome.readyFileWritten);
}

struct WaitCase
{
    uint32_t errorlevel;
    std::vector<uint32_t> waits;
};

TEST_F(ExitStepsTest, InteractiveRunsWaitLongOnlyForRealErrors)
{
    // 5005 ms unless the code is 0, 241, 242 or 255; then 502 ms; then the
    // 602 ms of the last screen (screen files off). No result file.
    const WaitCase cases[] = {
        {0, {502, 602}},         {241, {502, 602}}, {242, {502, 602}},
        {255, {502, 602}},       {21, {5005, 502, 602}}, {0x1F1, {502, 602}},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.errorlevel);
        g_recorded.waits.clear();
        const ExitOutcome outcome = RunExitSteps(c.errorlevel, "t", false);
        EXPECT_EQ(g_recorded.waits, c.waits);
        EXPECT_FALSE(outcome.readyFileWritten);
        EXPECT_TRUE(g_recorded.posts.empty());
    }
    EXPECT_NE(::access(ReadyPath().c_str(), F_OK), 0);
}

TEST_F(ExitStepsTest, TransferAnnouncementFileIsRemovedUnlessKept)
{
    g_workFolder = m_folder;
    const std::string path = m_folder + "@TO_SEND.ZT@";
    std::ofstream(path) << "list";
    // With the keep bit set, both the file and the two bits remain. Without it, the file is
    // deleted and the created bit is cleared, so a second exit would not try again.
    g_transferFileFlags = kTransferFileCreated | kTransferFileKeep;
    RunExitSteps(0, "", false);
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
    EXPECT_EQ(g_transferFileFlags, kTransferFileCreated | kTransferFileKeep);

    g_transferFileFlags = kTransferFileCreated;
    RunExitSteps(0, "", false);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_EQ(g_transferFileFlags, 0);

    // A deletion that fails leaves the bit and a protocol line.
    g_protocolLogOn = 1;
    SetLogFolder(m_folder);
    g_transferFileFlags = kTransferFileCreated;
    // The file is already gone from the previous step, which is what makes this deletion fail.
    RunExitSteps(0, "", false);
    EXPECT_EQ(g_transferFileFlags, kTransferFileCreated);
    // rfind with position 0 matches only at the start of the log, so the text after the equals
    // sign is left open.
    EXPECT_EQ(Slurp(m_folder + kProtocolLogName).rfind("(0);" + path + " = ", 0), 0u);
}

bool LinkIsOpen()
{
    return true;
}
int PartnerAsksNewPass(uint32_t)
{
    // The exit steps take this answer as the request for a new pass. It cannot be confused with an
    // error, as FindExitCode has no entry for 11.
    return 11;
}
int PartnerSaysNothing(uint32_t)
{
    return 0;
}
uint32_t Bytes()
{
    return 123456;
}

TEST_F(ExitStepsTest, LinkPartnerAskingANewPassStopsTheExitEarly)
{
    g_jobMode = 1;
    g_exitHooks.linkOpen = &LinkIsOpen;
    g_exitHooks.linkShutdown = &PartnerAsksNewPass;
    // The third argument says whether the caller can start over. If it is true, the steps end
    // before the result file is written; if false, the same answer is ignored and the exit
    // completes.
    const ExitOutcome outcome = RunExitSteps(0, "", true);
    EXPECT_TRUE(outcome.newPass);
    EXPECT_FALSE(outcome.readyFileWritten);
    EXPECT_NE(::access(ReadyPath().c_str(), F_OK), 0);
    // The plain exit does not honour it.
    const ExitOutcome second = RunExitSteps(0, "", false);
    EXPECT_FALSE(second.newPass);
    EXPECT_TRUE(second.readyFileWritten);
}

TEST_F(ExitStepsTest, LinkExitWritesTheTotalsToTheTransferLog)
{
    g_exitHooks.linkOpen = &LinkIsOpen;
    g_exitHooks.linkShutdown = &PartnerSaysNothing;
    g_exitHooks.bytesHandled = &Bytes;
    g_protocolOptions = 0x08;
    g_modeFlags = 0x01;  // receive
    const ExitOutcome outcome = RunExitSteps(0x1F1, "no partner", false);
    EXPECT_EQ(outcome.code, 241);
    const std::string log = Slurp(m_folder + kTransferLogName);
    // The run time differs each time, so the expected text is built from the time in the outcome,
    // in whole seconds cut to 16 bits.
    const std::string seconds = std::to_string((outcome.elapsedMs / 1000) & 0xFFFF);
    EXPECT_EQ(log, "\n@E,241\n@S,123456\n@T," + seconds + "\n");
    EXPECT_EQ(outcome.stdoutText, "Errorlevel=241 no partner\n\n");
    // Receive mode after a link shutdown: the long closing wait.
    ASSERT_GE(g_recorded.waits.size(), 2u);
    // The last wait belongs to the final screen, so the closing wait is the one before it: 1502 ms
    // here instead of 502.
    EXPECT_EQ(g_recorded.waits[g_recorded.waits.size() - 2], 1502u);
}

TEST_F(ExitStepsTest, ExitReasonForAPersonAfterAFailure)
{
    LoadCatalogue();
    // A failure without job mode explains itself on stderr, including the program folder. A
    // success writes nothing there.
    const ExitOutcome failed = RunExitSteps(21, "FUE #3", false);
    EXPECT_NE(failed.stderrText.find("--Exit reason:'FUE #3'"), std::string::npos);
    EXPECT_NE(failed.stderrText.find(m_folder), std::string::npos);
    EXPECT_NE(failed.stderrText.find("Zantorium Team\n"), std::string::npos);
    const ExitOutcome ok = RunExitSteps(0, "fine", false);
    EXPECT_EQ(ok.stderrText, "");
    // Without a catalogue the reason is still shown.
    SetMessageSource(std::string());
    const ExitOutcome bare = RunExitSteps(254, "TextFile .\\ZT.MSXnot available", false);
    EXPECT_EQ(bare.stderrText, "\n--Exit reason:'TextFile .\\ZT.MSXnot available'\n\nZantorium Team\n");
}

// The threadsafe style starts the test program again for each death check, so the child loads the
// catalogue itself. 0x115 is 277 and its low byte is 0x15. The text literal is split after \x81
// because the f that follows would otherwise be read as another hex digit.
TEST(ExitProgramDeathTest, EndsWithTheLowByteAndShowsTheTextAsUtf8)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LoadCatalogue();
    // 0x81 is u-umlaut in code page 850.
    EXPECT_EXIT(ExitProgram(0x115, "Pr\x81" "fung"), ::testing::ExitedWithCode(0x15), "Pr\xC3\xBC" "fung");
    EXPECT_EXIT(ExitProgram(255, "FUE #3"), ::testing::ExitedWithCode(255), "FUE #3");
    SetMessageSource(std::string());
}

TEST(ExitProgramDeathTest, TheRealEndWritesTheResultFileFirst)
{
    // The fast style forks, so the child uses the folder made here. The threadsafe style would run
    // the test again in the child, make a second folder and write the result file there.
    GTEST_FLAG_SET(death_test_style, "fast");
    char pattern[] = "/tmp/zt_exit_end_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = std::string(pattern) + "/";
    // Runs in the child only, so the globals it sets never reach this process and need no
    // restoring. The wait hook returns at once, which keeps the exit from pausing.
    const auto run = [&] {
        g_programFolder = folder;
        g_jobMode = 1;
        g_screenFileFlag = 0;
        g_exitHooks = ExitHooks();
        g_exitHooks.waitForKey = &RecordWait;
        ExitProgram(0x1FE, "Additional Parameters missing.");
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(254), "");
    // The child has ended by now; the file on disk is what it leaves behind to check.
    EXPECT_EQ(Slurp(folder + platform::kReadyFileName),
              "[ZANTORIUM]\r\nERRORLEVEL=0xfe\r\nEXITTEXT=Additional Parameters missing.\r\n");
    const std::string command = "rm -rf '" + folder + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
