// The end request of the program: the reboot prompt for a table the kernel
// could not read, the power-off prompt for a clone that replaces its
// source, never a restart or power-off from a box nobody answered, and the
// exit's order (the drives are finished and the kernel told before the
// request is looked at). The power command is a recorder script in the test
// folder; the layout refresh runs on disk-image files with a sysfs tree of
// the test's own.
#include "engine/disk/end_request.h"

#include "engine/disk/disk_listing.h"
#include "engine/disk/disk_settings.h"
#include "engine/disk/disk_table.h"
#include "engine/disk/drive_letters.h"
#include "engine/disk/physical_drive.h"
#include "engine/disk/volume_locks.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/logs.h"
#include "engine/shell/message_box.h"
#include "engine/shell/messages.h"
#include "engine/shell/options.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/text_view.h"
#include "platform/drives.h"
#include "tests/disk/disk_console_fixture.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/shell/console_test_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using disk_test::CollectPrinted;
using disk_test::CountPrinted;
using disk_test::Formatted;
using disk_test::Quoted;
using disk_test::ReadFileBytes;
using disk_test::RunCommand;
using disk_test::s_printed;

// The person at the console: each OK/Cancel box takes the next letter of
// `answers` ('O' after the last); a box with OK alone gets Enter.
struct Person
{
    std::string answers;
    unsigned promptBoxes = 0;
};
Person s_person;

void AnswerBoxes(platform::CMemoryConsoleBackend& backend)
{
    const platform::CConsoleScreen& screen = backend.Presented();
    if (console_test::ScreenHolds(screen, "[Cancel]")) {
        const size_t index = s_person.promptBoxes++;
        backend.PushText(std::string(1, index < s_person.answers.size() ? s_person.answers[index] : 'O'));
    } else if (console_test::ScreenHolds(screen, "[OK]")) {
        backend.PushText("\r");
    }
}

// Who could confirm a prompt.
enum class Asker
{
    NoQuestions,    // a person at the console, but the run asks nothing
    Person,         // questions allowed and a person answers
    NobodyThere,    // questions allowed, but no person at the console
};

const char* AskerName(Asker asker)
{
    switch (asker) {
    case Asker::NoQuestions:
        return "no questions";
    case Asker::Person:
        return "person";
    case Asker::NobodyThere:
        return "nobody there";
    }
    return "?";
}

class CEndRequestTest : public disk_test::CDiskImageTest
{
protected:
    void SetUp() override
    {
        CDiskImageTest::SetUp();
        console_test::ConsoleTestOptions options;
        options.fakeClock = true;
        options.interactive = false;
        options.folderPrefix = "zt_endrequest_work";
        m_console.Open(options);
        s_printed.clear();
        s_person = Person();
        SetProtocolLogSink(&CollectPrinted);
        ResetDiskRunSettings();
        m_savedQuestionMode = g_questionMode;
        m_savedJobMode = g_jobMode;
        m_savedListMode = g_listMode;
        g_questionMode = 3;
        g_jobMode = 0;
        g_listMode = 0;
        g_engineEnding = false;
        g_driveFinishFailures = 0;
        m_savedHooks = g_exitHooks;
        m_savedRefresh = g_refreshLayoutHook;
        g_refreshLayoutHook = nullptr;
        g_driveLetterHooks = DriveLetterHooks();
        g_driveLetterHooks.sleepMs = [](uint32_t) {};
        g_driveLetterHooks.nodeWaitSteps = 0;

        m_recorder = m_folder + "power.sh";
        m_log = m_folder + "power.log";
        disk_test::WriteFileBytes(m_recorder, "#!/bin/sh\necho \"$@\" >> " + Quoted(m_log) + "\n");
        ASSERT_EQ(::chmod(m_recorder.c_str(), 0755), 0);
        ::setenv("ZT_POWER_CMD", m_recorder.c_str(), 1);
    }

    void TearDown() override
    {
        ::unsetenv("ZT_POWER_CMD");
        g_exitHooks = m_savedHooks;
        g_refreshLayoutHook = m_savedRefresh;
        g_driveLetterHooks = DriveLetterHooks();
        g_driveMap = platform::CDriveMap();
        g_volumeSerialMap.Reset();
        g_diskTable.Reset(platform::DriveEnumeration());
        g_engineEnding = false;
        g_driveFinishFailures = 0;
        g_questionMode = m_savedQuestionMode;
        g_jobMode = m_savedJobMode;
        g_listMode = m_savedListMode;
        g_hdTaskFlags = 0;
        ResetDiskRunSettings();
        SetProtocolLogSink(nullptr);
        if (m_console.Backend() != nullptr)
            m_console.Backend()->SetIdleHook(nullptr);
        m_console.Close();
        CDiskImageTest::TearDown();
    }

    // The console as `asker` says, and the question mode.
    void UseAsker(Asker asker)
    {
        ASSERT_EQ(m_console.ReopenConsole(asker != Asker::NobodyThere), 0);
        if (asker != Asker::NobodyThere)
            m_console.Backend()->SetIdleHook(&AnswerBoxes);
        g_questionMode = asker == Asker::NoQuestions ? 2 : 3;
    }

    std::string Recorded() const { return ReadFileBytes(m_log); }
    void ForgetRecorded() { ::unlink(m_log.c_str()); }

    // A box nobody needs, so that LastMessageBoxText tells whether the code
    // under test showed one after it.
    static void MarkBoxes() { ShowMessageBox("marker", "marker", kMbOk); }
    static bool SimulationBoxShown()
    {
        return LastMessageBoxText().find("Reboot will not be executed!") != std::string::npos;
    }

    console_test::CConsoleTestEnvironment m_console;
    std::string m_recorder;
    std::string m_log;
    uint8_t m_savedQuestionMode = 3;
    uint8_t m_savedJobMode = 0;
    uint8_t m_savedListMode = 0;
    ExitHooks m_savedHooks;
    RefreshLayoutHook m_savedRefresh;
};

// ---- The prompts the end request runs -----------------------------------------------------

TEST_F(CEndRequestTest, WhatTheEndRequestDoes)
{
    struct Expected
    {
        int result;
        const char* recorded;
        unsigned notice;  // message printed in the error colour, 0: none
        bool simulationBox;
        unsigned promptBoxes;
    };
    // What each kind of request gives, by who could confirm it and whether
    // the run is only simulated.
    struct RequestCase
    {
        const char* request;
        Expected noQuestions, person, nobodyThere, noQuestionsScan, personScan, nobodyThereScan;
    };
    const RequestCase none = {"nothing",
                              {kEndRequestNone, "", 0, false, 0},
                              {kEndRequestNone, "", 0, false, 0},
                              {kEndRequestNone, "", 0, false, 0},
                              {kEndRequestNone, "", 0, false, 0},
                              {kEndRequestNone, "", 0, false, 0},
                              {kEndRequestNone, "", 0, false, 0}};
    const RequestCase reboot = {"reboot",
                                {kEndRequestReboot, "", kMsgRebootNotConfirmed, false, 0},
                                {kEndRequestReboot, "reboot\n", 0, false, 1},
                                {kEndRequestReboot, "", kMsgRebootNotConfirmed, false, 0},
                                {kEndRequestReboot, "", 0, true, 0},
                                {kEndRequestReboot, "", 0, true, 1},
                                {kEndRequestReboot, "", 0, true, 0}};
    const RequestCase powerOff = {"power-off",
                                  {kEndRequestPowerOff, "", kMsgPowerOffNotConfirmed, false, 0},
                                  {kEndRequestPowerOff, "poweroff\n", 0, false, 1},
                                  {kEndRequestPowerOff, "", kMsgPowerOffNotConfirmed, false, 0},
                                  {kEndRequestPowerOff, "", 0, true, 0},
                                  {kEndRequestPowerOff, "", 0, true, 1},
                                  {kEndRequestPowerOff, "", 0, true, 0}};
    struct StateCase
    {
        uint8_t layoutChangeState;
        bool powerOffRequested;
        const RequestCase* request;
    };
    // State 1 alone asks for the restart; a requested power-off stands for
    // both (the next start reads every table anyway).
    const StateCase states[] = {{0, false, &none},    {1, false, &reboot},   {2, false, &none},
                                {3, false, &none},    {0, true, &powerOff},  {1, true, &powerOff},
                                {2, true, &powerOff}, {3, true, &powerOff}};
    for (const StateCase& s : states) {
        for (const Asker asker : {Asker::NoQuestions, Asker::Person, Asker::NobodyThere}) {
            for (const bool scanOnly : {false, true}) {
                SCOPED_TRACE(testing::Message() << "state " << unsigned(s.layoutChangeState) << ", power-off "
                                                << s.powerOffRequested << ", " << AskerName(asker)
                                                << (scanOnly ? ", scan-only" : ""));
                const RequestCase& r = *s.request;
                const Expected& e = asker == Asker::NoQuestions ? (scanOnly ? r.noQuestionsScan : r.noQuestions)
                                    : asker == Asker::Person    ? (scanOnly ? r.personScan : r.person)
                                                                : (scanOnly ? r.nobodyThereScan : r.nobodyThere);
                UseAsker(asker);
                ResetDiskRunSettings();
                g_diskRun.layoutChangeState = s.layoutChangeState;
                g_diskRun.powerOffRequested = s.powerOffRequested;
                g_diskRun.scanOnly = scanOnly;
                ForgetRecorded();
                MarkBoxes();
                s_person = Person();
                s_printed.clear();

                EXPECT_EQ(RunEndRequest(), e.result);
                EXPECT_EQ(Recorded(), e.recorded);
                EXPECT_EQ(SimulationBoxShown(), e.simulationBox);
                if (asker != Asker::NobodyThere) {
                    EXPECT_EQ(s_person.promptBoxes, e.promptBoxes);
                }
                for (const unsigned notice : {kMsgRebootNotConfirmed, kMsgPowerOffNotConfirmed})
                    EXPECT_EQ(CountPrinted(Formatted(notice), kAttrError), notice == e.notice ? 1u : 0u) << notice;
                // Nothing the run did is left pending.
                EXPECT_EQ(g_diskRun.layoutChangeState, s.layoutChangeState);
            }
        }
    }
}

TEST_F(CEndRequestTest, ThePersonsAnswersDecide)
{
    struct Case
    {
        bool powerOff;
        const char* answers;
        const char* recorded;
        unsigned boxes;
    };
    const Case cases[] = {{false, "O", "reboot\n", 1},
                          {false, "C", "", 1},
                          {true, "O", "poweroff\n", 1},
                          {true, "CO", "poweroff\n", 2},
                          {true, "CC", "", 2}};
    UseAsker(Asker::Person);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers);
        ResetDiskRunSettings();
        g_diskRun.layoutChangeState = 1;
        g_diskRun.powerOffRequested = c.powerOff;
        ForgetRecorded();
        s_person = Person();
        s_person.answers = c.answers;
        RunEndRequest();
        EXPECT_EQ(Recorded(), c.recorded);
        EXPECT_EQ(s_person.promptBoxes, c.boxes);
    }
}

// ---- The exit's order -------------------------------------------------------------------------

std::string g_logPath;
std::string g_recordedWhenFinished;
uint8_t g_stateAfterFinish = 0;

// The disk layer's own finish, then what a finished target leaves: the
// state the kernel re-read produced.
void FinishThenNote(uint32_t* errorlevel)
{
    FinishDisksAtExit(errorlevel);
    g_recordedWhenFinished = ReadFileBytes(g_logPath);
    g_diskRun.layoutChangeState = g_stateAfterFinish;
}

TEST_F(CEndRequestTest, TheExitAsksOnlyAfterTheDrivesAreFinished)
{
    struct Case
    {
        uint8_t stateAfterFinish;  // 2: the kernel was told; 1: it was not
        const char* recorded;
    };
    const Case cases[] = {{2, ""}, {1, "reboot\n"}};
    UseAsker(Asker::Person);
    g_logPath = m_log;
    for (const Case& c : cases) {
        SCOPED_TRACE(unsigned(c.stateAfterFinish));
        g_exitHooks = ExitHooks();
        g_exitHooks.waitForKey = [](uint32_t) {};
        g_exitHooks.postStatus = [](const std::string&, uint32_t) {};
        InstallEndRequest();
        g_exitHooks.finishDisks = FinishThenNote;
        g_exitState = ExitState();
        g_hdTaskFlags = kTaskCopy;
        g_engineEnding = false;
        ResetDiskRunSettings();
        g_diskRun.layoutChangeState = 1;
        g_stateAfterFinish = c.stateAfterFinish;
        ForgetRecorded();
        g_recordedWhenFinished = "unset";
        s_person = Person();

        RunExitSteps(0, "done", false);
        // Releasing the volumes at the end asks nothing: the restart is the
        // end request's, after the drives are finished.
        EXPECT_EQ(g_recordedWhenFinished, "");
        EXPECT_EQ(Recorded(), c.recorded);
        EXPECT_EQ(s_person.promptBoxes, c.stateAfterFinish == 1 ? 1u : 0u);
    }
}

// ---- Telling the kernel about the new tables of several drives --------------------------------

class CEndRequestRefreshTest : public CEndRequestTest
{
protected:
    void SetUp() override
    {
        CEndRequestTest::SetUp();
        m_sys = m_folder + "sys";
        ASSERT_EQ(RunCommand("mkdir -p " + Quoted(m_sys + "/block") + " " + Quoted(m_folder + "dev")).exitCode, 0);
        g_driveLetterHooks.mapSources.sysRoot = m_sys;
        g_driveLetterHooks.mapSources.mountInfo = m_folder + "mountinfo";
        g_driveLetterHooks.mapSources.readVolumes = false;
        g_driveLetterHooks.devRoot = m_folder + "dev/";
        disk_test::WriteFileBytes(m_folder + "mountinfo", "");
        for (const char* name : {"src.img", "t1.img", "t2.img"})
            m_images.push_back(MakeImage(name, 4096));
        std::string list;
        for (const std::string& path : m_images)
            list += (list.empty() ? "" : ":") + path;
        g_diskTable.Reset(platform::EnumerateDrivesFromList(list));
        g_diskTable.EnsureScanned();
        StartRun();
    }

    // A new run: nothing written yet, no drive waits for the kernel.
    static void StartRun()
    {
        ResetDiskRunSettings();
        RefreshDiskAfterLayoutChange(0, nullptr, '0');
        g_diskRun.sourceDrive = 0x80;
        g_diskRun.taskFlags = kTaskCopy;
        g_diskRun.targetWritten = true;
        // The first block of the copy was written.
        g_diskRun.layoutChangeState = 1;
    }

    // A loop device over the image whose node cannot be opened: the kernel
    // cannot be told about the image's new table.
    void LoopOverWithoutNode(const std::string& loop, const std::string& image)
    {
        ASSERT_EQ(RunCommand("mkdir -p " + Quoted(m_sys + "/block/" + loop + "/loop")).exitCode, 0);
        disk_test::WriteFileBytes(m_sys + "/block/" + loop + "/loop/backing_file", image + "\n");
    }
    void RemoveLoop(const std::string& loop)
    {
        ASSERT_EQ(RunCommand("rm -rf " + Quoted(m_sys + "/block/" + loop)).exitCode, 0);
    }

    // Finishes target drive `number` of a run that wrote it.
    static void FinishWrittenTarget(uint8_t number)
    {
        CPhysicalDrive drive(number);
        ASSERT_TRUE(drive.IsOpen());
        drive.FinishDrive();
    }

    std::string m_sys;
    std::vector<std::string> m_images;
};

TEST_F(CEndRequestRefreshTest, ARestartStaysRequestedWhileOneTargetIsNotTold)
{
    struct Case
    {
        const char* name;
        bool firstTold;
        bool secondTold;
        uint8_t state;
        const char* recorded;
    };
    const Case cases[] = {{"both told", true, true, 2, ""},
                          {"first not told", false, true, 1, "reboot\n"},
                          {"second not told", true, false, 1, "reboot\n"},
                          {"neither told", false, false, 1, "reboot\n"}};
    UseAsker(Asker::Person);
    g_exitHooks = ExitHooks();
    InstallEndRequest();
    ASSERT_TRUE(g_refreshLayoutHook);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveLoop("loop7");
        RemoveLoop("loop8");
        if (!c.firstTold)
            LoopOverWithoutNode("loop7", m_images[1]);
        if (!c.secondTold)
            LoopOverWithoutNode("loop8", m_images[2]);
        StartRun();
        FinishWrittenTarget(0x81);
        FinishWrittenTarget(0x82);
        EXPECT_EQ(g_diskRun.layoutChangeState, c.state);
        ForgetRecorded();
        s_person = Person();
        RunEndRequest();
        EXPECT_EQ(Recorded(), c.recorded);
    }
}

TEST_F(CEndRequestRefreshTest, ATargetToldLaterClearsItsRestart)
{
    g_exitHooks = ExitHooks();
    InstallEndRequest();
    LoopOverWithoutNode("loop7", m_images[1]);
    FinishWrittenTarget(0x81);
    EXPECT_EQ(g_diskRun.layoutChangeState, 1);
    // The loop device is gone: nobody needs telling any more.
    RemoveLoop("loop7");
    FinishWrittenTarget(0x81);
    EXPECT_EQ(g_diskRun.layoutChangeState, 2);
    // A told target that is not told on a later refresh needs the restart
    // again.
    LoopOverWithoutNode("loop8", m_images[1]);
    FinishWrittenTarget(0x81);
    EXPECT_EQ(g_diskRun.layoutChangeState, 1);
}

TEST_F(CEndRequestRefreshTest, AnImageFileWithoutLoopDeviceNeedsNoRestart)
{
    UseAsker(Asker::NobodyThere);
    g_exitHooks = ExitHooks();
    InstallEndRequest();
    FinishWrittenTarget(0x81);
    EXPECT_EQ(g_diskRun.layoutChangeState, 2);
    s_printed.clear();
    EXPECT_EQ(RunEndRequest(), kEndRequestNone);
    EXPECT_EQ(Recorded(), "");
    EXPECT_EQ(CountPrinted(Formatted(kMsgRebootNotConfirmed), kAttrError), 0u);
}

// ---- A real loop device (root) ----------------------------------------------------------------

// The kernel learns the new table of a loop device, through the device
// itself or through the image file under it; a kernel that takes the re-read
// without listing the partitions is given them one by one.
TEST_F(CEndRequestTest, TheKernelOfALoopDeviceLearnsTheNewTable)
{
    ZT_REQUIRE_TOOL("losetup");
    ZT_REQUIRE_TOOL("sfdisk");
    ZT_REQUIRE_TOOL("partx");
    for (const bool throughFile : {false, true}) {
        SCOPED_TRACE(throughFile ? "image file" : "loop device");
        const std::string image = MakeImage(throughFile ? "file.img" : "loop.img", 16384);
        Partition(image, "label: dos\nstart=2048, size=8192, type=83\n");
        const disk_test::CLoopDevice loop(image);
        if (loop.node.empty())
            GTEST_SKIP() << "no loop device can be attached here (needs root)";
        const std::string& node = loop.node;
        const std::string sys = "/sys/block/" + loop.name + "/" + loop.name;
        if (!disk_test::KernelListsLoopPartition(node))
            GTEST_SKIP() << "the kernel lists no partitions of loop devices here";

        Partition(image, "label: dos\nstart=2048, size=2048, type=83\nstart=6144, size=4096, type=c\n",
                  "--no-reread");
        g_driveLetterHooks = DriveLetterHooks();
        g_driveLetterHooks.sleepMs = [](uint32_t) { ::usleep(100000); };
        platform::CDrive drive;
        ASSERT_EQ(drive.Open(throughFile ? image : node, true), platform::kDriveOk);
        ResetDiskRunSettings();
        RefreshDiskAfterLayoutChange(0, nullptr, '0');
        g_diskRun.layoutChangeState = 1;
        EXPECT_EQ(RefreshDiskAfterLayoutChange(0, &drive, '0'), 1);
        EXPECT_EQ(g_diskRun.layoutChangeState, 2);
        EXPECT_EQ(ReadFileBytes(sys + "p1/size"), "2048\n");
        EXPECT_EQ(ReadFileBytes(sys + "p2/start"), "6144\n");
        EXPECT_EQ(ReadFileBytes(sys + "p2/size"), "4096\n");
        struct stat st;
        EXPECT_EQ(::stat(("/dev/" + loop.name + "p2").c_str(), &st), 0) << "the node was waited for";
        // Told: the end of the run asks for nothing.
        ForgetRecorded();
        EXPECT_EQ(RunEndRequest(), kEndRequestNone);
        EXPECT_EQ(Recorded(), "");
    }
}

}  // namespace
