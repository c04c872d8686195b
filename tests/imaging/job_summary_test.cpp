// The last confirmation before a task: its answers over questions, the
// INTELLICOPY modes, the box's results and the job mode; what the box shows;
// the real box on the memory console; the disk manager with the console put
// aside; closing a descriptor; the out-of-memory notice.
#include "engine/imaging/job_summary.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/imaging/job_file.h"
#include "engine/shell/console_input.h"
#include "engine/shell/console_window.h"
#include "engine/shell/list_box_switches.h"
#include "engine/shell/message_box.h"
#include "engine/shell/run_settings.h"
#include "platform/console.h"
#include "tests/imaging/imaging_test_fixture.h"
#include "tests/shell/console_test_fixture.h"

namespace
{

using console_test::CFakeClock;
using platform::ConsoleInputEvent;

// What the box was asked and what it answers.
struct BoxRecord
{
    // The count tells a box that stayed shut from one that was opened with empty texts, since
    // every other field would look the same in both cases.
    int calls = 0;
    std::string text;
    std::string keySet;
    std::string answer;
    uint8_t wait = 0;
    // The question mode, the mode title and the title line are copies of globals taken while the
    // box is open. ConfirmJobSummary puts the globals back before it returns, so a test could not
    // see these values afterwards.
    uint8_t questionMode = 0;
    std::string modeTitle;
    std::string titleLine;
    // The one field that flows the other way: the test sets it before the call and the box in
    // SetUp returns it.
    uint8_t result = 0;
};

// Fixture that runs ConfirmJobSummary with a scripted box in place of the real one. SetUp saves
// the globals the confirmation reads, gives them neutral values and installs the box; TearDown
// puts them back, so the order of the tests does not matter. Tests that want the real box clear
// g_jobSummaryBox themselves.
class JobSummaryTest : public imaging_test::CImagingTest
{
protected:
    void SetUp() override
    {
        imaging_test::CImagingTest::SetUp();
        console_test::ConsoleTestOptions options;
        options.fakeClock = true;
        m_console.Open(options);
        // A fatal assertion inside Open only leaves Open, so the failure has to be looked for here
        // before the setup goes on.
        if (HasFatalFailure())
            return;
        m_job = g_hdJob;
        m_targetIsImage = g_targetIsImage;
        m_sourceIsImage = g_sourceIsImage;
        m_jobMode = g_jobMode;
        m_analysis = g_partitionAnalysis;
        m_modeTitle = g_boxModeTitle;
        m_titleLine = g_boxTitleLine;
        g_hdJob = HdJobSettings();
        g_targetIsImage = 0;
        g_sourceIsImage = 0;
        g_jobMode = 0;
        // The analysis must be on by default, because with 0 no box opens at all, as
        // NoBoxWithThePartitionAnalysisSwitchedOff shows.
        g_partitionAnalysis = 1;
        g_boxModeTitle = CMsgString();
        g_boxTitleLine = CMsgString();
        g_consoleInput.Reset();
        s_box = BoxRecord();
        // The lambda captures nothing and reaches its record through the static s_box. It leaves
        // `answer` as it came, so the record holds what ConfirmJobSummary prepared, and the choice
        // travels back through the return value alone.
        g_jobSummaryBox = [](CMsgString& answer, const CMsgString& text, const std::string& keySet, uint8_t wait) {
            ++s_box.calls;
            s_box.text = text.Str();
            s_box.keySet = keySet;
            s_box.answer = answer.Str();
            s_box.wait = wait;
            s_box.questionMode = g_questionMode;
            s_box.modeTitle = g_boxModeTitle.Str();
            s_box.titleLine = g_boxTitleLine.Str();
            return s_box.result;
        };
    }
    void TearDown() override
    {
        // A null hook means the real box, so the scripted one does not stay behind for tests of
        // other fixtures.
        g_jobSummaryBox = nullptr;
        g_hdJob = m_job;
        g_targetIsImage = m_targetIsImage;
        g_sourceIsImage = m_sourceIsImage;
        g_jobMode = m_jobMode;
        g_partitionAnalysis = m_analysis;
        g_boxModeTitle = m_modeTitle;
        g_boxTitleLine = m_titleLine;
        g_consoleInput.Reset();
        m_console.Close();
        imaging_test::CImagingTest::TearDown();
    }

    // A summary with both disks named and all flags at their defaults; tests change only the field
    // they are about. The letter E comes back in the text of the wash choice.
    static JobSummaryText Summary()
    {
        JobSummaryText summary;
        summary.text = CMsgString::Raw("BACKUP HD-1 to image");
        summary.source = CMsgString::Raw("#80 disk one");
        summary.target = CMsgString::Raw("#A0 image");
        summary.imageDriveLetter = 'E';
        return summary;
    }

    // Static because the capture-free box lambda has no object to write to. SetUp resets it, and
    // tests that need a clean record between two calls reset it again.
    static inline BoxRecord s_box;
    console_test::CConsoleTestEnvironment m_console;
    HdJobSettings m_job;
    uint8_t m_targetIsImage = 0;
    uint8_t m_sourceIsImage = 0;
    uint8_t m_jobMode = 0;
    uint8_t m_analysis = 1;
    CMsgString m_modeTitle;
    CMsgString m_titleLine;
};

// The rules of the confirmation, one case at a time.
struct Expected
{
    // Whether the box opens at all; the test turns it into an expected call count of 1 or 0.
    bool asked;
    // The value ConfirmJobSummary returns: 0 is wash first, 1 is start and 2 is stop, matching the
    // kSummary names used in the other tests.
    uint8_t answer;
    uint8_t clusterScan;
    bool fastestNotice;
};

// A second, independent statement of the rules, which the test compares with the engine. Example:
// questions on, mode 5 and result 3 give answer 0 with the cluster scan on and the notice shown,
// while the same result in mode 2 gives answer 0 with the scan off and no notice.
Expected Rule(bool questions, uint8_t mode, uint8_t result, bool jobMode)
{
    // Without questions the mode alone decides: mode 0 washes first, the other modes start, and
    // the result of the box plays no part.
    if (!questions)
        return {false, uint8_t(mode == 0 ? 0 : 1), 0, false};
    // Mode 5 cannot be used for this image target, so both the plain start and the wash fall back
    // to the fastest way, which means cluster scan on and a notice on the screen.
    const bool lockedImage = mode == 5;
    switch (result) {
    case 1:
        return {true, 1, uint8_t(lockedImage ? 1 : 0), lockedImage};
    case 3:
        return {true, 0, uint8_t(lockedImage ? 1 : 0), lockedImage};
    // Result 4 asks for the cluster scan itself. The scan is therefore on in each mode, and mode 5
    // needs no notice because nothing was replaced behind the user's back.
    case 4:
        return {true, 1, 1, false};
    default:
        break;
    }
    // 0xFF names no button: no choice, never a start.
    if (result != 0xFF && (result & 0x80) != 0 && jobMode)
        return {true, 1, uint8_t(mode == 2 ? 1 : 0), false};
    // All that is left means stop: result 2, result 0, 0xFF, and a result with bit 7 outside a job
    // run. So 0x82 starts the task with job mode on and stops it with job mode off.
    return {true, 2, 0, false};
}

// Runs 2 x 4 x 9 x 2 = 144 combinations through ConfirmJobSummary and compares each with Rule.
TEST_F(JobSummaryTest, AnswersOverQuestionsModesResultsAndJobMode)
{
    const uint8_t modes[] = {0, 1, 2, 5};
    const uint8_t results[] = {1, 3, 4, 0x82, 0x81, 0x84, 2, 0, 0xFF};
    for (bool questions : {false, true})
        for (uint8_t mode : modes)
            for (uint8_t result : results)
                for (bool jobMode : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "questions " << questions << " mode " << int(mode)
                                                    << " result " << int(result) << " job " << jobMode);
                    // The settings are rebuilt for each pass because an earlier one may have left
                    // clusterScan at 1.
                    g_hdJob = HdJobSettings();
                    g_hdJob.intelliCopyMode = mode;
                    g_targetIsImage = 1;
                    // Both values have bit 1 set, so bit 0 makes the difference: 3 opens the box,
                    // 2 does not, and the value 1 used in other tests opens it too.
                    g_questionMode = questions ? 3 : 2;
                    g_jobMode = jobMode ? 1 : 0;
                    // The notice of an earlier pass would otherwise still be on the screen and be
                    // taken for one of this pass.
                    g_mainView.Clear();
                    s_box = BoxRecord();
                    s_box.result = result;

                    const uint8_t answer = ConfirmJobSummary(kSummaryCopy, Summary());
                    const Expected expected = Rule(questions, mode, result, jobMode);
                    EXPECT_EQ(answer, expected.answer);
                    EXPECT_EQ(s_box.calls, expected.asked ? 1 : 0);
                    EXPECT_EQ(g_hdJob.clusterScan, expected.clusterScan);
                    // The fallback from mode 5 turns on the scan but leaves the stored mode at 5.
                    // This differs from a copy with expansion, which changes the mode to 2.
                    EXPECT_EQ(g_hdJob.intelliCopyMode, mode);
                    EXPECT_EQ(console_test::ScreenHolds(platform::CConsole::Instance().Screen(),
                                                        "mode not available. Mode used: 'Fastest'"),
                              expected.fastestNotice);
                    // The question mode is as it was, bit 7 set only while the box was open.
                    EXPECT_EQ(g_questionMode, questions ? 3 : 2);
                    // 0x83 is the 3 set above plus bit 7. Without a box the record still holds 0,
                    // so the check makes sense only when the box was asked.
                    if (expected.asked) {
                        EXPECT_EQ(s_box.questionMode, 0x83);
                    }
                }
}

// With the analysis off, the answers are those of a run without questions, even though the
// question mode is 3. The scripted result 2 would stop the task, so a start or a wash proves that
// the box was not consulted.
TEST_F(JobSummaryTest, NoBoxWithThePartitionAnalysisSwitchedOff)
{
    g_questionMode = 3;
    g_partitionAnalysis = 0;
    s_box.result = 2;
    g_hdJob.intelliCopyMode = 0;
    EXPECT_EQ(ConfirmJobSummary(kSummaryCopy, Summary()), kSummaryWashFirst);
    g_hdJob.intelliCopyMode = 2;
    EXPECT_EQ(ConfirmJobSummary(kSummaryErase, Summary()), kSummaryStart);
    EXPECT_EQ(s_box.calls, 0);
    // Mode 2 alone does not turn the scan on when no box was shown.
    EXPECT_EQ(g_hdJob.clusterScan, 0);
}

// An expansion overrides the chosen mode: whether the answer is start or wash, the job ends up
// with mode 2 and the cluster scan on, and the screen says so.
TEST_F(JobSummaryTest, ExpansionRunsTheFastestModeWithClusterScan)
{
    g_questionMode = 1;
    JobSummaryText summary = Summary();
    summary.expansion = true;
    summary.diskCopy = true;
    for (uint8_t result : {uint8_t(1), uint8_t(3)}) {
        SCOPED_TRACE(int(result));
        g_hdJob = HdJobSettings();
        g_targetIsImage = 0;
        s_box.result = result;
        EXPECT_EQ(ConfirmJobSummary(kSummaryCopy, summary), result == 1 ? kSummaryStart : kSummaryWashFirst);
        EXPECT_EQ(g_hdJob.clusterScan, 1);
        EXPECT_EQ(g_hdJob.intelliCopyMode, 2);
        // With expansion the disk copy offers no turbo choice.
        EXPECT_EQ(s_box.keySet, "ASSA");
    }
    EXPECT_TRUE(console_test::ScreenHolds(platform::CConsole::Instance().Screen(),
                                          "100 % mode not available. Mode used: 'Fastest'"));
}

// One task and what the box must show for it. The first flags are the input; the key set, the
// choice text and the frame colour are expected.
struct ChoiceCase
{
    const char* name;
    uint8_t kind;
    uint8_t targetIsImage;
    uint8_t sourceIsImage;
    bool diskCopy;
    bool expansion;
    const char* keySet;
    const char* choiceText;
    // The colour without the offset used in the text: the test expects this value plus one behind
    // the 0xDA byte.
    uint8_t frame;
};

// Three kinds of choice exist. Copying into an image offers turbo and wash, a plain disk copy
// offers turbo, and all other tasks offer only start and stop. A source image, an expansion or a
// task that is no copy takes the extra choices away, even if the target flag is set.
TEST_F(JobSummaryTest, TheChoiceAndColoursFollowTheTask)
{
    const ChoiceCase cases[] = {
        {"into an image", kSummaryCopy, 1, 0, false, false, "ATSAWT", "W = Wash free space of image drive E:",
         0x0F},
        {"disk to disk", kSummaryCopy, 0, 0, true, false, "ATSA T", "T = Turbo: skips areas FAT/NTFS do not use",
         0xFD},
        {"restore from an image", kSummaryCopy, 0, 1, true, false, "ASSA", "Start", 0xFD},
        {"disk copy with expansion", kSummaryCopy, 0, 0, true, true, "ASSA", "Start", 0xFD},
        {"compare of disks", kSummaryCopy, 0, 0, false, false, "ASSA", "Start", 0xFD},
        {"erase with an image set", kSummaryErase, 1, 0, false, false, "ASSA", "Start", 0xFD},
    };
    g_questionMode = 1;
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_targetIsImage = c.targetIsImage;
        g_sourceIsImage = c.sourceIsImage;
        JobSummaryText summary = Summary();
        summary.diskCopy = c.diskCopy;
        summary.expansion = c.expansion;
        s_box = BoxRecord();
        // Stopping keeps the answer the same for all cases, so that only what the box was shown
        // differs.
        s_box.result = 2;
        EXPECT_EQ(ConfirmJobSummary(c.kind, summary), kSummaryStop);
        EXPECT_EQ(s_box.keySet, c.keySet);
        EXPECT_NE(s_box.text.find(c.choiceText), std::string::npos) << s_box.text;
        // The answer's first line sets the frame colour.
        const std::string frameLine{char(0xDA), char(c.frame + 1), '\n'};
        // The control byte 0xDA is followed by the colour plus one: 0x0F is expected as 0x10 and
        // 0xFD as 0xFE.
        EXPECT_EQ(s_box.answer, frameLine);
        // The heading depends on both the image flag and the copy task; the erase case has the
        // flag set and must still come without it.
        const bool heading = s_box.text.find("Start by using of COPY METHOD...") != std::string::npos;
        EXPECT_EQ(heading, c.targetIsImage != 0 && c.kind == kSummaryCopy);
        EXPECT_EQ(s_box.wait, kSummaryWait);
    }
}

// Checks the order of the parts, title, own text, task, source and destination, by their positions
// in the string.
TEST_F(JobSummaryTest, TheTextNamesTheTaskTheDisksAndTheJobsOwnText)
{
    g_questionMode = 1;
    g_hdJob.userText = CMsgString::Raw("Nightly run");
    s_box.result = 1;
    ASSERT_EQ(ConfirmJobSummary(kSummaryCopy, Summary()), kSummaryStart);
    const std::string& text = s_box.text;
    const size_t title = text.find("Last chance to stop task !");
    const size_t own = text.find("Nightly run");
    const size_t task = text.find("BACKUP HD-1 to image");
    const size_t source = text.find("Source: #80 disk one");
    const size_t target = text.find("Destination: #A0 image");
    // The parts must be found before their positions are compared. npos is the largest size_t, so
    // a missing destination would otherwise pass as standing behind the source.
    ASSERT_NE(title, std::string::npos) << text;
    ASSERT_NE(own, std::string::npos);
    ASSERT_NE(task, std::string::npos);
    ASSERT_NE(source, std::string::npos);
    ASSERT_NE(target, std::string::npos);
    EXPECT_LT(title, own);
    EXPECT_LT(own, task);
    EXPECT_LT(task, source);
    EXPECT_LT(source, target);
    EXPECT_EQ(text.find("Used harddisk:"), std::string::npos);
    EXPECT_EQ(s_box.titleLine, " Final confirmation before the start ");
    // The title line belongs to the box alone: it was set while the box was open and is empty
    // again afterwards.
    EXPECT_TRUE(g_boxTitleLine.empty());

    // One disk only: it is the disk used.
    JobSummaryText erase = Summary();
    // An empty target changes the wording: the source text then appears under "Used harddisk:" and
    // the "Source:" label disappears.
    erase.target = CMsgString();
    ASSERT_EQ(ConfirmJobSummary(kSummaryErase, erase), kSummaryStart);
    EXPECT_NE(s_box.text.find("Used harddisk: #80 disk one"), std::string::npos);
    EXPECT_EQ(s_box.text.find("Source:"), std::string::npos);
}

// A wait given in the job wins in both kinds of run. With 0 in the job, a job run waits 10 and a
// run by hand 0xF0, so {1, 45} gives 45 and {1, 0} gives 10.
TEST_F(JobSummaryTest, TheWaitIsTheJobsOrTenInAJobRun)
{
    g_questionMode = 1;
    s_box.result = 1;
    struct Case
    {
        uint8_t jobMode;
        uint8_t luwt;
        uint8_t wait;
    };
    const Case cases[] = {{0, 0, 0xF0}, {1, 0, 10}, {0, 30, 30}, {1, 45, 45}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.luwt));
        g_jobMode = c.jobMode;
        g_hdJob.luwt = c.luwt;
        ConfirmJobSummary(kSummaryCopy, Summary());
        EXPECT_EQ(s_box.wait, c.wait);
    }
}

// The longer title exists only while the box is open. The second call, without compare, proves
// that the first one left nothing behind in the global title.
TEST_F(JobSummaryTest, ACompareNamesItselfInTheModeTitleWhileTheBoxIsOpen)
{
    g_questionMode = 1;
    s_box.result = 1;
    g_boxModeTitle = CMsgString::Raw("HD-Copy:");
    JobSummaryText summary = Summary();
    summary.compare = true;
    ConfirmJobSummary(kSummaryCopy, summary);
    EXPECT_EQ(s_box.modeTitle, "HD-Copy with compare:");
    EXPECT_EQ(g_boxModeTitle.Str(), "HD-Copy:");
    summary.compare = false;
    ConfirmJobSummary(kSummaryCopy, summary);
    EXPECT_EQ(s_box.modeTitle, "HD-Copy:");
}

// The second byte of the text is the colour behind the control byte 0xDA: 0x71 in a simulation,
// 0xD1 for a real disk task and 0xE2 when the target is an image.
TEST_F(JobSummaryTest, SimulationGreysTheTextOfADiskTask)
{
    g_questionMode = 1;
    s_box.result = 1;
    g_simulation = 1;
    ConfirmJobSummary(kSummaryCopy, Summary());
    ASSERT_GE(s_box.text.size(), 2u);
    // The cast is needed because char may be signed, in which case 0xDA would compare as a
    // negative number.
    EXPECT_EQ(uint8_t(s_box.text[0]), 0xDA);
    EXPECT_EQ(uint8_t(s_box.text[1]), 0x71);
    g_simulation = 0;
    ConfirmJobSummary(kSummaryCopy, Summary());
    EXPECT_EQ(uint8_t(s_box.text[1]), 0xD1);
    g_targetIsImage = 1;
    ConfirmJobSummary(kSummaryCopy, Summary());
    EXPECT_EQ(uint8_t(s_box.text[1]), 0xE2);
}

// ---------------------------------------------------------------------------
// The real box on the memory console

std::vector<ConsoleInputEvent> Press(uint16_t vk, uint8_t ch)
{
    // One keystroke is a pair of events that differ only in the last flag, down first and then up.
    return {ConsoleInputEvent::Key(vk, ch, 0, true), ConsoleInputEvent::Key(vk, ch, 0, false)};
}

// With the hook cleared, the keys pass through the real box and its key set, which ties each
// letter to an answer and not just a result number to one.
TEST_F(JobSummaryTest, ThePersonsChoiceInTheRealBox)
{
    g_jobSummaryBox = nullptr;
    g_questionMode = 1;
    g_targetIsImage = 1;
    struct Case
    {
        char key;
        uint8_t answer;
        uint8_t clusterScan;
    };
    // T and S both start, and only the scan tells them apart. The cast in the loop works because
    // the virtual-key code of a letter equals its upper-case character.
    const Case cases[] = {{'T', kSummaryStart, 1}, {'S', kSummaryStart, 0}, {'W', kSummaryWashFirst, 0},
                          {'A', kSummaryStop, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        g_hdJob.clusterScan = 0;
        // The events are queued before the call, since ConfirmJobSummary does not return until the
        // box has an answer.
        for (const ConsoleInputEvent& event : Press(uint16_t(c.key), uint8_t(c.key)))
            m_console.Backend()->PushEvent(event);
        EXPECT_EQ(ConfirmJobSummary(kSummaryCopy, Summary()), c.answer);
        EXPECT_EQ(g_hdJob.clusterScan, c.clusterScan);
    }
}

// No key is queued, so the box runs into its time limit. In a job run that counts as a start, and
// mode 2 brings the cluster scan with it, as Rule expects for results with bit 7.
TEST_F(JobSummaryTest, TheRealBoxStartsAJobWhenNobodyAnswers)
{
    g_jobSummaryBox = nullptr;
    g_questionMode = 1;
    g_jobMode = 1;
    g_targetIsImage = 1;
    g_hdJob.intelliCopyMode = 2;
    const int32_t before = CFakeClock::Now();
    EXPECT_EQ(ConfirmJobSummary(kSummaryCopy, Summary()), kSummaryStart);
    EXPECT_EQ(g_hdJob.clusterScan, 1);
    // The ten seconds of a job run went by on the fake clock.
    EXPECT_GE(CFakeClock::Now() - before, 10000);
    // The upper bound shows that the short wait of a job run was used and not the 0xF0 of a run by
    // hand.
    EXPECT_LT(CFakeClock::Now() - before, 20000);
}

// ---------------------------------------------------------------------------
// The disk manager

class DiskManagerTest : public JobSummaryTest
{
protected:
    // Puts an empty folder in place of PATH, so that a disk tool installed on the machine is never
    // found or started; a test sees just the tools it writes itself. DISPLAY names a made-up
    // screen, and the real environment is kept for TearDown.
    void SetUp() override
    {
        JobSummaryTest::SetUp();
        Save("PATH", m_path);
        Save("DISPLAY", m_display);
        Save("WAYLAND_DISPLAY", m_wayland);
        m_bin = m_folder + "bin";
        ASSERT_EQ(::mkdir(m_bin.c_str(), 0700), 0);
        setenv("PATH", m_bin.c_str(), 1);
        setenv("DISPLAY", ":99", 1);
        unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override
    {
        Restore("PATH", m_path);
        Restore("DISPLAY", m_display);
        Restore("WAYLAND_DISPLAY", m_wayland);
        JobSummaryTest::TearDown();
    }
    // Keeps a missing variable apart from an empty one, which the value alone could not do.
    struct Saved
    {
        bool set = false;
        std::string value;
    };
    static void Save(const char* name, Saved& saved)
    {
        const char* value = std::getenv(name);
        saved.set = value != nullptr;
        // The text is copied because the pointer from getenv may not survive a later setenv.
        saved.value = value != nullptr ? value : "";
    }
    static void Restore(const char* name, const Saved& saved)
    {
        // A variable that was missing has to be removed again; setting it to an empty string would
        // leave a different environment.
        if (saved.set)
            setenv(name, saved.value.c_str(), 1);
        else
            unsetenv(name);
    }
    void WriteTool(const std::string& name, const std::string& marker)
    {
        const std::string path = m_bin + "/" + name;
        {
            // The inner block closes the stream, so the whole script is on disk before it is made
            // executable and run.
            std::ofstream out(path);
            out << "#!/bin/sh\necho " << name << " >> '" << marker << "'\n";
        }
        ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    }

    std::string m_bin;
    Saved m_path;
    Saved m_display;
    Saved m_wayland;
};

// The counters are compared with their values before the call, since opening the console may have
// moved them already. Exactly one leave and one enter means that the console was handed over and
// taken back.
TEST_F(DiskManagerTest, WaitingPutsTheConsoleAsideWhileTheToolRuns)
{
    const std::string marker = m_folder + "started";
    WriteTool("gparted", marker);
    platform::CMemoryConsoleBackend* backend = m_console.Backend();
    const int leaves = backend->LeaveCount();
    const int enters = backend->EnterCount();
    EXPECT_EQ(RunDiskManagement(true), 0);
    // The call waited for the tool, so the marker is complete here; a single line also shows that
    // the tool ran once.
    EXPECT_EQ(console_test::ReadFile(marker), "gparted\n");
    EXPECT_EQ(backend->LeaveCount(), leaves + 1);
    EXPECT_EQ(backend->EnterCount(), enters + 1);
}

// The folder in PATH is empty, so no tool can be found. The Return key is queued first, because
// the message box would otherwise wait for an answer.
TEST_F(DiskManagerTest, WithoutAToolTheConsoleStaysAndSaysWhy)
{
    platform::CMemoryConsoleBackend* backend = m_console.Backend();
    const int leaves = backend->LeaveCount();
    for (const ConsoleInputEvent& event : Press(platform::kVkReturn, 0x0D))
        backend->PushEvent(event);
    EXPECT_EQ(RunDiskManagement(true), 2);
    EXPECT_NE(LastMessageBoxText().find("gnome-disks"), std::string::npos);
    EXPECT_EQ(backend->LeaveCount(), leaves);

}

// Without waiting, the script may still be running when the call returns, so the test relies on
// the return value and the leave count and does not read the marker.
TEST_F(DiskManagerTest, WithoutWaitingTheConsoleStays)
{
    const std::string marker = m_folder + "started";
    WriteTool("gnome-disks", marker);
    platform::CMemoryConsoleBackend* backend = m_console.Backend();
    const int leaves = backend->LeaveCount();
    EXPECT_EQ(RunDiskManagement(false), 0);
    EXPECT_EQ(backend->LeaveCount(), leaves);
}

// ---------------------------------------------------------------------------
// Small routines

TEST(CloseHandleIfValidTest, ClosesOnceAndMarksTheHandleClosed)
{
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // CloseHandleIfValid overwrites its argument with -1, so the number is kept to ask the system
    // whether the descriptor is really closed.
    const int number = fd;
    CloseHandleIfValid(fd);
    EXPECT_EQ(fd, -1);
    // Cleared first, so that EBADF can only come from the fcntl call below.
    errno = 0;
    EXPECT_EQ(::fcntl(number, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    // A second call with -1 must leave the variable as it is.
    CloseHandleIfValid(fd);
    EXPECT_EQ(fd, -1);
}

// The exact 3003 ms can be tested because the pause runs on the fake clock. Both forms show the
// memory message, and only the limited one adds the sentence about the incomplete list.
TEST_F(JobSummaryTest, FatalMessagePauseSaysWhyAndWaits3003Ms)
{
    for (bool limited : {false, true}) {
        SCOPED_TRACE(limited);
        // Clearing the view keeps the text of one pass from counting for the other.
        g_mainView.Clear();
        const int32_t before = CFakeClock::Now();
        FatalMessagePause(limited);
        EXPECT_EQ(CFakeClock::Now() - before, 3003);
        const platform::CConsoleScreen& screen = platform::CConsole::Instance().Screen();
        EXPECT_TRUE(console_test::ScreenHolds(screen, "Out of ram memory"));
        EXPECT_EQ(console_test::ScreenHolds(screen, "Therefore list was limited and is not complete."), limited);
    }
}

}  // namespace
