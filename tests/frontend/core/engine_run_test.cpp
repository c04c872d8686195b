// Engine runs from the front-end: the status-block poll, the result file, the
// launcher, the "gone" test and the cancel key - against hand-made blocks and
// files, small fake engines (sh scripts the tests write), and the real engine.
#include "frontend/core/engine_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frontend/core/program_paths.h"
#include "platform/key_fifo.h"
#include "tests/disk/disk_image_fixture.h"

namespace
{

using disk_test::Quoted;
using disk_test::ReadFileBytes;
using disk_test::RunCommand;
using disk_test::WriteFileBytes;

using Payload = uint32_t[platform::kSharedPayloadWords];

// ---- Hand-made status records ----------------------------------------------------

void PutWord(Payload& payload, uint32_t index, uint32_t value)
{
    // Word `index` covers bytes 4 * index to 4 * index + 3, lowest byte first whatever the host's
    // byte order. PutWord(payload, 5, 0x12345679) puts 79 56 34 12 into bytes 20 to 23. Tests also
    // call it after BuildRecord to spoil one word of an otherwise whole record.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(payload);
    for (int i = 0; i < 4; ++i)
        bytes[index * 4 + uint32_t(i)] = uint8_t(value >> (8 * i));
}

// A record laid out as the engine's writer lays it out: kind 5, the sequence
// at u32 1 and u32 127, the values, the pid at u32 12, the three text
// offsets, 0xFF over bytes 64..175, the title, the status text and an empty
// third text from byte 176 on, 0 at byte 507.
void BuildRecord(Payload& payload, const std::string& title, const std::string& text, const uint32_t (&values)[8],
                 uint32_t sequence, uint32_t pid)
{
    // Zero first, so the gaps between the texts and the tail of the text area hold known bytes and
    // not what the stack held before.
    std::memset(payload, 0, sizeof(Payload));
    uint8_t* bytes = reinterpret_cast<uint8_t*>(payload);
    PutWord(payload, 0, 5);
    PutWord(payload, 1, sequence);
    PutWord(payload, 2, values[0]);
    PutWord(payload, 3, 0);
    // The eight values are not contiguous: values[0] sits in word 2, word 3 stays 0, and values[i]
    // goes to word 3 + i for i from 1. So values[2], which the tests read back as the engine
    // state, is word 5, and values[5], the progress, is word 8.
    for (uint32_t i = 1; i < 8; ++i)
        PutWord(payload, 3 + i, values[i]);
    PutWord(payload, 11, 0);
    PutWord(payload, 12, pid);
    std::memset(bytes + 64, 0xFF, 112);
    uint32_t offset = 176;
    const std::string texts[3] = {title, text, std::string()};
    // The texts lie back to back, each with its own NUL, and words 13 to 15 hold their byte
    // offsets. With the title "HD-Copy" (7 bytes) the offsets start at 176, and the status text
    // follows at 176 + 7 + 1 = 184.
    for (uint32_t n = 0; n < 3; ++n) {
        PutWord(payload, 13 + n, offset);
        // A text that would reach byte 507 with its NUL is not copied, which keeps the copy clear
        // of the closing 0 and of the sequence word behind it. The offset is recorded and advanced
        // all the same.
        if (offset + texts[n].size() + 1 < 507) {
            std::memcpy(bytes + offset, texts[n].data(), texts[n].size());
            bytes[offset + texts[n].size()] = 0;
        }
        offset += uint32_t(texts[n].size() + 1);
    }
    bytes[507] = 0;
    // Word 127 is bytes 508 to 511, the last of the record. A record counts as whole when this
    // copy equals the one in word 1, so a test makes a torn record by changing just one of the
    // two.
    PutWord(payload, 127, sequence);
}

TEST(PollEngineStatus, NoRecordYetChangesNothing)
{
    Payload payload;
    std::memset(payload, 0xFF, sizeof payload);  // what a reset block holds
    CEngineStatus status;
    // Values that no default would give, so that a poll which writes or clears a field without a
    // record shows up in the checks below.
    status.engineState = 9;
    status.engineWindow = 1234;
    status.statusText = "before";
    // The "no record" value has to pass through the same helpers as a real progress value. Its low
    // byte lies above the last bar position and its colour bit is clear, so a caller that just
    // applies the value changes nothing on screen.
    const uint32_t value = PollEngineStatus(payload, status);
    EXPECT_GT(value & 0xFF, kProgressMaxPosition) << "the bar keeps its place";
    EXPECT_FALSE(ProgressChangesColour(value));
    EXPECT_FALSE(ProgressMovesBar(value));
    EXPECT_EQ(status.engineState, 9u);
    EXPECT_EQ(status.engineWindow, 1234);
    EXPECT_EQ(status.statusText, "before");

    // Kind 4 is no status record either.
    const uint32_t values[8] = {0, 0, 1, 0, 0, 55, 0, 0};
    // The sequence words match here and the pid is a plausible 4321, so the kind in word 0 is the
    // one thing that can make the poll turn this record down.
    BuildRecord(payload, "t", "x", values, 10, 4321);
    PutWord(payload, 0, 4);
    EXPECT_EQ(PollEngineStatus(payload, status), kProgressNoRecord);
    EXPECT_EQ(status.engineWindow, 1234);
}

TEST(PollEngineStatus, TornRecordGivesZeroAndChangesNothing)
{
    Payload payload;
    const uint32_t values[8] = {0, 0, 1, 0, 0, 37, 0, 0};
    BuildRecord(payload, "title", "Status", values, 100, 777);
    // Word 1 still says 100 while word 127 now says 99, as when a reader arrives in the middle of
    // a write.
    PutWord(payload, 127, 99);
    CEngineStatus status;
    status.engineWindow = 5;
    status.statusText = "old";
    // 0 is also a valid progress value (bar at position 0), so the return value alone does not
    // tell a torn record from a real start. What marks the torn case is that the status fields
    // keep their old contents.
    EXPECT_EQ(PollEngineStatus(payload, status), 0u);
    EXPECT_EQ(status.engineWindow, 5);
    EXPECT_EQ(status.engineState, 0u);
    EXPECT_EQ(status.statusText, "old");
}

TEST(PollEngineStatus, ValuesOfAWholeRecord)
{
    struct Case
    {
        uint32_t value6;
        bool colour;
        bool moves;
        uint32_t position;
    };
    // The low byte is the bar position and 0x1000 asks for a colour change; the two are
    // independent. 0x1000 + 37 does both, while 0x1000 + 102 changes the colour and leaves the
    // bar, because 101 is the last position that moves it.
    const Case cases[] = {
        {0x1000 + 37, true, true, 37},
        {37, false, true, 37},
        {100, false, true, 100},
        {101, false, true, 101},
        {102, false, false, 0},
        {0x1000 + 102, true, false, 0},
        {0, false, true, 0},
    };
    for (const Case& c : cases) {
        Payload payload;
        // The slots around the progress value hold different numbers, so a poll that reads a
        // neighbouring word gives a wrong result. The state must come out as 3, which is
        // values[2], and not as 2 or 4.
        const uint32_t values[8] = {1, 2, 3, 4, 5, c.value6, 7, 8};
        BuildRecord(payload, "Titel", "Festplattendaten werden eingelesen...", values, 0x12345679, 4242);
        CEngineStatus status;
        const uint32_t value = PollEngineStatus(payload, status);
        EXPECT_EQ(value, c.value6);
        EXPECT_EQ(ProgressChangesColour(value), c.colour) << std::hex << c.value6;
        EXPECT_EQ(ProgressMovesBar(value), c.moves) << std::hex << c.value6;
        if (c.moves) {
            EXPECT_EQ(value & 0xFF, c.position);
        }
        EXPECT_EQ(status.engineState, 3u) << "value 3 is u32 5";
        EXPECT_EQ(status.engineWindow, 4242);
        EXPECT_EQ(status.progress, c.value6);
        EXPECT_EQ(status.statusText, "Festplattendaten werden eingelesen...");
    }
}

TEST(PollEngineStatus, TextTwoNeverReadsPastTheTextArea)
{
    struct Case
    {
        uint32_t offset;
        std::string expected;
    };
    // Bytes 176..506 'a'..; byte 507 is not 0 in the block, the sequence
    // words are 'AAAA': a reader that went past 507 would show them.
    const Case cases[] = {
        {500, "hijklmn"},  // runs to 506; byte 507 counts as NUL
        {506, "n"},
        {507, ""},
        {508, ""},
        {511, ""},
        {0x7FFFFFFF, ""},
    };
    for (const Case& c : cases) {
        Payload payload;
        const uint32_t values[8] = {};
        BuildRecord(payload, "", "", values, 0x41414141, 1);
        uint8_t* bytes = reinterpret_cast<uint8_t*>(payload);
        // This also overwrites the 0 that BuildRecord left at byte 507, but stops before the
        // sequence word at 508, so the record stays whole. The unsigned wrap for i below 493
        // cancels out. Byte 500 gives (500 - 493 + 520) % 26 = 7, an 'h', and byte 506 gives 13,
        // an 'n'.
        for (uint32_t i = 176; i < 508; ++i)
            bytes[i] = uint8_t('a' + (i - 493 + 26 * 20) % 26);
        // Word 14 is the offset of the second text, the status text. It comes from shared memory,
        // so the poll must check it against the text area before using it: 0x7FFFFFFF would point
        // far outside the payload.
        PutWord(payload, 14, c.offset);
        CEngineStatus status;
        // A whole record with an unusable offset still replaces the text, here by an empty one.
        // That differs from a torn record, which leaves the old text in place.
        status.statusText = "stale";
        PollEngineStatus(payload, status);
        EXPECT_EQ(status.statusText, c.expected) << "offset " << c.offset;
    }
}

// Polls through a real shared memory block instead of a bare payload array. The block's name
// contains the pid, so test processes running at the same time do not share a block.
class StatusBlockRoundTrip : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_name = "/zt-fe-poll-" + std::to_string(::getpid());
        ASSERT_EQ(OpenEngineBlock(m_block, m_name), 0);
    }
    void TearDown() override
    {
        // The name of a shared memory object outlives the process, so the block is closed and the
        // name is then unlinked; otherwise it would stay behind after the test run.
        m_block.Close();
        ::shm_unlink(m_name.c_str());
    }
    std::string m_name;
    platform::CSharedBlock m_block;
};

TEST_F(StatusBlockRoundTrip, RecordsWrittenThroughTheBlockReadBack)
{
    CEngineStatus status;
    // A fresh (reset) block holds no record.
    ASSERT_EQ(m_block.Reset(), 1);
    EXPECT_EQ(PollEngineStatus(m_block, status), kProgressNoRecord);

    Payload payload;
    const uint32_t values[8] = {0, 0, 1, 0, 0, 0x1000 + 64, 0, 0};
    // CP850 bytes (0x81 = u with diaeresis) as the engine writes them.
    BuildRecord(payload, "HD-Copy", "Abschliessende Arbeiten werden durchgef\x81hrt...", values, 0x12345680, 31337);
    // The write must come after the reset and after the first poll, since the test checks both
    // sides of the change: no record, then this one.
    ASSERT_EQ(m_block.Write(payload, 5), 1);
    EXPECT_EQ(PollEngineStatus(m_block, status), 0x1000u + 64);
    EXPECT_EQ(status.engineState, 1u);
    EXPECT_EQ(status.engineWindow, 31337);
    EXPECT_EQ(status.statusText, "Abschliessende Arbeiten werden durchgef\x81hrt...");

    // A record whose sequence words differ reads as torn through the block too.
    PutWord(payload, 127, 0x12345681);
    ASSERT_EQ(m_block.Write(payload, 5), 1);
    // Start from the status of the last whole record. After the torn read the pid must still be
    // 31337, so one unlucky poll does not make the front-end forget which process is the engine.
    CEngineStatus after = status;
    EXPECT_EQ(PollEngineStatus(m_block, after), 0u);
    EXPECT_EQ(after.engineWindow, 31337);

    // An unmapped block.
    platform::CSharedBlock closed;
    EXPECT_EQ(PollEngineStatus(closed, after), kProgressNoRecord);
}

// ---- Result file -----------------------------------------------------------------

class EngineRunFolderTest : public disk_test::CDiskImageTest
{
protected:
    void TearDown() override
    {
        // Clears up engines that a failed assertion left running; a test that ends early never
        // gets to the step that lets its engine go. For engines that have already ended the result
        // of kill is of no interest and is ignored. This comes before the base class does its own
        // clean-up.
        for (pid_t pid : m_kill)
            ::kill(pid, SIGKILL);
        disk_test::CDiskImageTest::TearDown();
    }
    // m_folder ends in a slash, so names are appended to it directly throughout these tests.
    std::string ReadyPath() const { return m_folder + "@READYFL.ZT@"; }
    std::vector<pid_t> m_kill;
};

TEST_F(EngineRunFolderTest, ReadyFileTable)
{
    struct Case
    {
        std::string bytes;
        uint8_t level;
        bool success;
        bool errorHint;
    };
    // Two limits are pinned down here. Only level 0 is a success, and the hint appears from 8
    // upwards: 7 fails without a hint, 8 fails with one. A file without a usable level counts as
    // 255, so it falls into the error range by itself.
    const Case cases[] = {
        {"[ZANTORIUM]\r\nERRORLEVEL=0x0\r\nEXITTEXT=Exit Zantorium\r\n", 0, true, false},
        {"[ZANTORIUM]\r\nERRORLEVEL=0x8\r\nEXITTEXT=bad\r\n", 8, false, true},
        {"[ZANTORIUM]\r\nERRORLEVEL=0x7\r\nEXITTEXT=warn\r\n", 7, false, false},
        {"[ZANTORIUM]\r\nERRORLEVEL=0xdd\r\nEXITTEXT=\r\n", 0xDD, false, true},
        {"[ZANTORIUM]\r\nERRORLEVEL=0x15\r\n", 0x15, false, true},  // no EXITTEXT: the level still counts
        {"[ZANTORIUM]\r\nEXITTEXT=no level\r\n", 255, false, true},
        {"[ZANTORIUM]\r\nERRORLEVEL=junk\r\nEXITTEXT=x\r\n", 255, false, true},
        {"junk", 255, false, true},
        {"", 255, false, true},
        // A level that does not fit the byte is no level (its low byte 0 is no success).
        {"[ZANTORIUM]\r\nERRORLEVEL=0x100\r\nEXITTEXT=x\r\n", 255, false, true},
    };
    for (const Case& c : cases) {
        WriteFileBytes(ReadyPath(), c.bytes);
        // No row expects 42, so a read that leaves the level untouched cannot pass by accident.
        // The hint below starts as "unchanged" for the same reason.
        uint8_t level = 42;
        // The return value says whether there was a file, not whether it made sense: "junk" and an
        // empty file also give kReadyRead, and their level is 255.
        EXPECT_EQ(ReadReadyFile(m_folder, level), kReadyRead) << c.bytes;
        EXPECT_EQ(level, c.level) << c.bytes;
        EXPECT_NE(::access(ReadyPath().c_str(), F_OK), 0) << "the file is deleted once read";
        std::string hint = "unchanged";
        EXPECT_EQ(CheckEngineError(level, hint), c.success) << c.bytes;
        EXPECT_EQ(hint, c.errorHint ? std::string(kEngineErrorHint) : std::string("unchanged")) << c.bytes;
    }
    // The global form.
    WriteFileBytes(ReadyPath(), "[ZANTORIUM]\r\nERRORLEVEL=0x3\r\nEXITTEXT=x\r\n");
    // The form without a level argument stores into g_engineExitLevel. 200 is neither the expected
    // 3 nor the 255 of an unreadable file.
    g_engineExitLevel = 200;
    EXPECT_EQ(ReadReadyFile(m_folder), kReadyRead);
    EXPECT_EQ(g_engineExitLevel, 3);
}

TEST_F(EngineRunFolderTest, AbsentReadyFileChangesNothing)
{
    // An absent file is the normal case while an engine is still working, so it must not turn into
    // 255 as a broken file does. Otherwise the first look would end a run that has just begun.
    uint8_t level = 42;
    EXPECT_EQ(ReadReadyFile(m_folder, level), kReadyNotThere);
    EXPECT_EQ(level, 42);
    g_engineExitLevel = 17;
    EXPECT_EQ(ReadReadyFile(m_folder), kReadyNotThere);
    EXPECT_EQ(g_engineExitLevel, 17);
}

TEST_F(EngineRunFolderTest, OldResultFileIsRemovedOrTheStartRefused)
{
    EXPECT_EQ(RemoveOldReadyFile(m_folder), 0) << "nothing there is fine";
    WriteFileBytes(ReadyPath(), "[ZANTORIUM]\r\nERRORLEVEL=0x0\r\nEXITTEXT=old\r\n");
    EXPECT_EQ(RemoveOldReadyFile(m_folder), 0);
    EXPECT_NE(::access(ReadyPath().c_str(), F_OK), 0);

    // Something under the name that cannot be unlinked (root may unlink any
    // file, but not a folder).
    ASSERT_EQ(::mkdir(ReadyPath().c_str(), 0700), 0);
    // With a file inside, the folder cannot be removed by rmdir either, so RemoveOldReadyFile has
    // to report an error however it tries to delete the name.
    WriteFileBytes(ReadyPath() + "/inside", "x");
    EXPECT_NE(RemoveOldReadyFile(m_folder), 0);

    const std::string engine = m_folder + "fake-engine";
    WriteFileBytes(engine, "#!/bin/sh\ntouch \"$ZT_HOME/started\"\n");
    ASSERT_EQ(::chmod(engine.c_str(), 0755), 0);
    CEngineRun run(nullptr, CEngineSystemFacts());
    CEngineLaunch launch = EngineListingLaunch(0);
    launch.enginePath = engine;
    launch.workFolder = m_folder;
    // The order inside Start matters: the old result has to be gone before an engine is launched,
    // or the first tick would take the earlier run's level for the new one. If it cannot be
    // removed, the start is refused, the run stays Idle and there is no child pid.
    EXPECT_EQ(run.Start(launch), kStartOldResultFile);
    EXPECT_EQ(run.State(), EEngineRunState::Idle);
    EXPECT_EQ(run.ChildPid(), 0);
    EXPECT_NE(::access((m_folder + "started").c_str(), F_OK), 0) << "no engine may start";
}

TEST_F(EngineRunFolderTest, DiskListIsDeleted)
{
    WriteFileBytes(m_folder + "@DISKLIST.ZT@", "[DISKLIST]\r\n");
    EXPECT_EQ(DeleteDiskList(m_folder), 0);
    EXPECT_NE(::access((m_folder + "@DISKLIST.ZT@").c_str(), F_OK), 0);
    // Deleting a list that is already gone counts as success, so callers need not check whether it
    // exists.
    EXPECT_EQ(DeleteDiskList(m_folder), 0);
}

// ---- Default image names ----------------------------------------------------------

TEST(DefaultTovaFileName, Table)
{
    struct Case
    {
        uint32_t code;
        uint8_t mode;
        std::string expected;
    };
    // The low digit of the code picks the name: 1, 2 or 3, question marks for 5, and the search
    // text for 0. Codes of 0x10 and up give the bare file name, smaller ones the whole sentence.
    // The mode picks the suffix, but by a rule that depends on the code: 0x11 gets "_Part" with
    // mode 1 and nothing with mode 0, while 0x41 gets "_*" with mode 0 and nothing with mode 1.
    const Case cases[] = {
        {2, 0, "Verwende den ZWEITEN vordefinierten Dateinamen ('SecondBa.000') und -Ort!"},
        {1, 1, "Verwende den ERSTEN vordefinierten Dateinamen ('First_Ba_Part.000') und -Ort!"},
        {3, 10, "Verwende den DRITTEN vordefinierten Dateinamen ('Third_Ba_Part.000') und -Ort!"},
        {0x11, 1, "First_Ba_Part.000"},
        {0x11, 0, "First_Ba.000"},
        {0x41, 0, "First_Ba_*.000"},
        {0x41, 1, "First_Ba.000"},
        {0x42, 10, "SecondBa.000"},
        {0x23, 175, "Third_Ba.000"},
        {0x15, 0, "????????.000"},
        {5, 0, "Verwende den ??????? vordefinierten Dateinamen ('????????.000') und -Ort!"},
        {0, 0,
         "Suche das vordefinierte Sicherungsverzeichnis f\xC3\xBCr Imagedateien! Sicherungsverzeichnisse sind "
         "Laufwerke mit einem Verzeichnis/Ordner <LW>:\\ 'ZantExt'"},
        {0x40, 1,
         "Suche das vordefinierte Sicherungsverzeichnis f\xC3\xBCr Imagedateien! Sicherungsverzeichnisse sind "
         "Laufwerke mit einem Verzeichnis/Ordner <LW>:\\ 'ZantExt'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DefaultTovaFileName(c.code, c.mode), c.expected) << std::hex << c.code << " mode " << int(c.mode);
}

// ---- Launch plans ----------------------------------------------------------------

TEST(EngineSpawnPlan, ListingsRunHeadlessWithTheWorkFolder)
{
    CEngineSystemFacts facts;
    facts.terminal = "/usr/bin/xterm";  // a terminal exists, but a listing never uses it
    CEngineLaunch launch = EngineListingLaunch(0);
    launch.enginePath = "/opt/zt/ZT32";
    // No trailing slash on purpose. The plan adds it, both for ZT_HOME and for the working folder,
    // because file names are appended directly to the folder.
    launch.workFolder = "/home/u/work dir";
    const CSpawnPlan plan = BuildSpawnPlan(launch, facts);
    EXPECT_TRUE(plan.headless);
    // childIsEngine means that the pid from the launch is the engine's own, so a run can watch and
    // cancel it before any status record has arrived.
    EXPECT_TRUE(plan.childIsEngine);
    EXPECT_FALSE(plan.viaPkexec);
    EXPECT_EQ(plan.program, "/opt/zt/ZT32");
    EXPECT_EQ(plan.argv, (std::vector<std::string>{"/opt/zt/ZT32", "-HDFunctions", "@ListDisks"}));
    EXPECT_EQ(plan.environment, (std::vector<std::string>{"ZT_HOME=/home/u/work dir/"}));
    EXPECT_EQ(plan.workingFolder, "/home/u/work dir/");

    // One disk: its number + 0x7F in two hex digits; an image file is one argument.
    EXPECT_EQ(EngineListingLaunch(1).arguments, (std::vector<std::string>{"-HDFunctions", "@ListDisk:80"}));
    EXPECT_EQ(EngineListingLaunch(3).arguments, (std::vector<std::string>{"-HDFunctions", "@ListDisk:82"}));
    // The quotes and the space go in unescaped. The path travels as one argv entry and no shell
    // takes it apart, so quoting it here would make the quote marks part of the file name.
    EXPECT_EQ(EngineImageListingLaunch(0, "/m/a b \"c\".000").arguments,
              (std::vector<std::string>{"-HDFunctions", "@ListDisks", "-Imgf", "/m/a b \"c\".000"}));
    EXPECT_EQ(EngineInteractiveLaunch().arguments, (std::vector<std::string>{"-ia", "-lgG"}));
}

TEST(EngineSpawnPlan, EngineBesideTheProgramByDefault)
{
    const std::string savedFolder = g_appFolder;
    const std::string savedWork = g_workFolder;
    g_appFolder = "/opt/zantorium/";
    g_workFolder = "/var/tmp/w/";
    // Neither path is set in this launch, so the plan falls back to the globals: the engine is
    // "ZT32" in g_appFolder and the work folder is g_workFolder.
    const CSpawnPlan plan = BuildSpawnPlan(EngineListingLaunch(0), CEngineSystemFacts());
    // Put the globals back before the first assertion. ASSERT_FALSE leaves the function when it
    // fails, and other tests in this process would then see the changed folders.
    g_appFolder = savedFolder;
    g_workFolder = savedWork;
    ASSERT_FALSE(plan.argv.empty());
    EXPECT_EQ(plan.argv[0], "/opt/zantorium/ZT32");
    EXPECT_EQ(plan.environment.at(0), "ZT_HOME=/var/tmp/w/");
}

TEST(EngineSpawnPlan, JobsUseATerminalWhenThereIsOne)
{
    CEngineSystemFacts facts;
    CEngineLaunch launch = EngineJobLaunch();
    launch.enginePath = "/opt/zt/ZT32";
    launch.workFolder = "/w/";
    CSpawnPlan plan = BuildSpawnPlan(launch, facts);
    EXPECT_TRUE(plan.headless) << "no terminal emulator: headless";
    // The work folder is set after EngineJobLaunch has returned, yet the INI path is below /w/.
    // The path is therefore settled while the plan is built, and a launch may still be changed
    // until then.
    EXPECT_EQ(plan.argv, (std::vector<std::string>{"/opt/zt/ZT32", "-ini", "/w/ZT.INI"}));

    facts.terminal = "/usr/bin/x-terminal-emulator";
    plan = BuildSpawnPlan(launch, facts);
    EXPECT_FALSE(plan.headless);
    EXPECT_FALSE(plan.childIsEngine) << "the terminal's pid is not the engine's";
    EXPECT_EQ(plan.program, "/usr/bin/x-terminal-emulator");
    // The command follows "-e" as separate words, not as one string, so the terminal receives the
    // same argument boundaries the engine would get without it.
    EXPECT_EQ(plan.argv,
              (std::vector<std::string>{"/usr/bin/x-terminal-emulator", "-e", "/opt/zt/ZT32", "-ini", "/w/ZT.INI"}));
}

TEST(EngineSpawnPlan, RealDevicesGoThroughPkexecWithTheEnvironmentInArgv)
{
    CEngineSystemFacts facts;
    facts.pkexecPath = "/usr/bin/pkexec";
    facts.envPath = "/usr/bin/env";
    facts.hasZtDisks = true;
    facts.ztDisks = "/dev/sdb:/img/a b.img";
    facts.hasStatusBlock = true;
    facts.statusBlock = "/blk";
    CEngineLaunch launch = EngineListingLaunch(0);
    launch.enginePath = "/opt/zt/ZT32";
    launch.workFolder = "/w";
    launch.needsRoot = true;
    CSpawnPlan plan = BuildSpawnPlan(launch, facts);
    EXPECT_TRUE(plan.viaPkexec);
    EXPECT_TRUE(plan.childIsEngine) << "pkexec and env exec the engine in the same process";
    // pkexec starts its program with a cleaned environment, so variables set on the child would be
    // lost. They go into argv as assignments for env instead, and must stand between env and the
    // engine's path: env takes the first word without '=' as the program.
    EXPECT_EQ(plan.argv,
              (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/env", "ZT_HOME=/w/", "ZT_DISKS=/dev/sdb:/img/a b.img",
                                        "ZT_STATUS_BLOCK=/blk", "/opt/zt/ZT32", "-HDFunctions", "@ListDisks"}));

    // Root needs no pkexec; neither does a run on image files only.
    facts.isRoot = true;
    plan = BuildSpawnPlan(launch, facts);
    EXPECT_FALSE(plan.viaPkexec);
    EXPECT_EQ(plan.argv[0], "/opt/zt/ZT32");
    facts.isRoot = false;
    launch.needsRoot = false;
    EXPECT_FALSE(BuildSpawnPlan(launch, facts).viaPkexec);

    // A job in a terminal: the terminal runs pkexec.
    launch = EngineJobLaunch();
    launch.enginePath = "/opt/zt/ZT32";
    launch.workFolder = "/w/";
    launch.needsRoot = true;
    facts.terminal = "/usr/bin/xterm";
    // The strings in facts still hold the old values; clearing the flags alone has to drop
    // ZT_DISKS and ZT_STATUS_BLOCK from the command.
    facts.hasZtDisks = false;
    facts.hasStatusBlock = false;
    plan = BuildSpawnPlan(launch, facts);
    // The nesting matters: the terminal is outermost and stays under the user's account, and just
    // the part after "-e" is raised to root.
    EXPECT_EQ(plan.argv, (std::vector<std::string>{"/usr/bin/xterm", "-e", "/usr/bin/pkexec", "/usr/bin/env",
                                                   "ZT_HOME=/w/", "/opt/zt/ZT32", "-ini", "/w/ZT.INI"}));
}

TEST_F(EngineRunFolderTest, RootIsNeededOnlyForRealDevices)
{
    const std::string a = MakeImage("a b.img", 2048);
    const std::string b = MakeImage("b.img", 2048);
    CEngineSystemFacts facts;
    EXPECT_TRUE(RunNeedsRoot(facts)) << "no ZT_DISKS: the machine's own disks";
    facts.hasZtDisks = true;
    // The disk list is separated by colons, so a space inside a path, as in "a b.img", does not
    // split an entry.
    facts.ztDisks = a + ":" + b;
    EXPECT_FALSE(RunNeedsRoot(facts)) << "image files only";
    // /dev/null serves as the device because it exists without any hardware and is not a regular
    // file. One such entry is enough to make the whole run need root.
    facts.ztDisks = a + ":/dev/null";
    EXPECT_TRUE(RunNeedsRoot(facts)) << "a device among them";
    // The decision leans towards asking: what cannot be seen as a regular file counts as a device.
    facts.ztDisks = a + ":" + m_folder + "missing.img";
    EXPECT_TRUE(RunNeedsRoot(facts)) << "a path that is not a file (yet)";
    facts.ztDisks = a + ":/dev/null";
    facts.isRoot = true;
    EXPECT_FALSE(RunNeedsRoot(facts)) << "root needs no pkexec";
}

TEST_F(EngineRunFolderTest, ProgramsAreFoundOnlyInAbsolutePathFolders)
{
    const std::string bin = m_folder + "bin/";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    WriteFileBytes(bin + "tool", "#!/bin/sh\n");
    WriteFileBytes(bin + "plain", "x");
    ASSERT_EQ(::chmod((bin + "tool").c_str(), 0755), 0);
    // Without an execute bit the file must not be found, even though it lies in a searched folder.
    ASSERT_EQ(::chmod((bin + "plain").c_str(), 0644), 0);
    // The folder entry ends in a slash and the result must not double it. The missing folder in
    // front is passed over and does not end the search.
    EXPECT_EQ(FindProgramInPath("tool", "/nonexistent:" + bin), bin + "tool");
    EXPECT_EQ(FindProgramInPath("plain", bin), "");
    EXPECT_EQ(FindProgramInPath("tool", ""), "");
    // A name that is already an absolute path is checked as it stands; PATH plays no part, so an
    // empty one does no harm.
    EXPECT_EQ(FindProgramInPath(bin + "tool", ""), bin + "tool");
    // Relative and empty entries (the current folder) are never searched.
    char* saved = ::getcwd(nullptr, 0);
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(::chdir(m_folder.c_str()), 0);
    // From m_folder the relative entry "bin" would lead straight to the tool, so an empty result
    // shows that the entry was skipped and not merely that nothing was there.
    EXPECT_EQ(FindProgramInPath("tool", "bin::."), "");
    // The current folder belongs to the whole process, so it is restored for the tests that
    // follow. The check above is an EXPECT, so this line is reached even when that one fails.
    EXPECT_EQ(::chdir(saved), 0);
    std::free(saved);
}

// ---- Runs with fake engines ------------------------------------------------------

// Ticks the run (as the UI's timer would, only faster) until it is over or
// `maxTicks` have passed; `between` runs after each tick.
EEngineRunState TickUntilOver(CEngineRun& run, int maxTicks, const std::function<void()>& between = nullptr)
{
    // With the usual 1500 ticks this waits at least 1500 * 20 ms = 30 s. If the run is still going
    // by then, the result is Running, so the caller's comparison fails and the test does not hang.
    for (int i = 0; i < maxTicks; ++i) {
        const EEngineRunState state = run.Tick();
        if (state != EEngineRunState::Running)
            return state;
        if (between)
            between();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return run.State();
}

bool WaitForFile(const std::string& path, int maxSteps = 1500)
{
    // Tells only that the name exists, not that the file is complete. The default of 1500 steps is
    // again about 30 s.
    for (int i = 0; i < maxSteps; ++i) {
        if (::access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<std::string> SplitNul(const std::string& bytes)
{
    // Each NUL ends one part, so empty parts are kept: "a\0\0b\0" gives "a", "" and "b". The empty
    // argument in the argv test depends on that. Bytes after the last NUL are dropped.
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\0') {
            parts.push_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// The shell lines of a fake engine that waits for `name` in its work folder.
// The wait also ends when the folder is gone or after 60 s, so a fake engine
// a failed test left behind never outlives the test run by much.
std::string FakeEngineWaitFor(const char* name)
{
    // This gives a test control over the engine's timing: the script stands still until the test
    // writes the named file. The loop ends with a newline, so further script lines can be appended
    // directly.
    return std::string("i=0; while [ ! -e \"$ZT_HOME/") + name +
           "\" ] && [ -d \"$ZT_HOME\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n";
}

// Runs small shell scripts as engines. The scripts lie in m_bin and work in m_work, two separate
// folders, so a mix-up of program folder and work folder shows. A script talks to the test through
// files below ZT_HOME.
class FakeEngineTest : public EngineRunFolderTest
{
protected:
    void SetUp() override
    {
        EngineRunFolderTest::SetUp();
        // Folders whose names a shell would take apart.
        m_work = m_folder + "work dir 'q' \"dq\" ;$(x) %PATH%/";
        ASSERT_EQ(::mkdir(m_work.c_str(), 0700), 0);
        m_bin = m_folder + "prog; $(touch pwned) `x` %PATH%/";
        ASSERT_EQ(::mkdir(m_bin.c_str(), 0755), 0);
    }

    std::string WriteScript(const std::string& name, const std::string& body)
    {
        const std::string path = m_bin + name;
        WriteFileBytes(path, "#!/bin/sh\n" + body);
        // The execute bit is needed: Start answers kStartEngineMissing for a file without it. An
        // existing script of the same name is replaced, which the tests with a table of bodies
        // use.
        EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
        return path;
    }

    CEngineLaunch Launch(const std::string& engine, EEngineRunKind kind = EEngineRunKind::Listing)
    {
        // The arguments stay empty and needsRoot keeps its default, so a test sets just what it is
        // about. The kind decides whether a terminal from the system facts is used.
        CEngineLaunch launch;
        launch.kind = kind;
        launch.enginePath = engine;
        launch.workFolder = m_work;
        return launch;
    }

    std::string m_work;
    std::string m_bin;
};

// The result file as the engine writes it (temporary name, then renamed).
const char kWriteResult[] =
    "printf '[ZANTORIUM]\\r\\nERRORLEVEL=0x%x\\r\\nEXITTEXT=done\\r\\n' \"$LEVEL\" >\"$ZT_HOME/ready.tmp\"\n"
    "mv \"$ZT_HOME/ready.tmp\" \"$ZT_HOME/@READYFL.ZT@\"\n";

TEST_F(FakeEngineTest, ArgumentsArriveByteForByte)
{
    // The script ends each argument with a NUL, the one byte that cannot occur inside an argument.
    // A newline would not do as a separator, since one of the arguments below contains one.
    const std::string engine = WriteScript("ZT32",
                                           "for a in \"$@\"; do printf '%s\\000' \"$a\"; done >\"$ZT_HOME/argv.bin\"\n"
                                           "printf '%s' \"$ZT_HOME\" >\"$ZT_HOME/home.txt\"\n"
                                           "pwd >\"$ZT_HOME/cwd.txt\"\n"
                                           "LEVEL=3\n" +
                                               std::string(kWriteResult));
    const std::vector<std::string> arguments = {
        "-HDFunctions", "@ListDisks", "-Imgf", "/media/my disk/it's \"ours\"; rm -rf $(x) `y` %PATH% *.000",
        "",             " lead",      "tab\there", "new\nline"};
    CEngineLaunch launch = Launch(engine);
    launch.arguments = arguments;
    CEngineRun run(nullptr, CEngineSystemFacts());
    ASSERT_EQ(run.Start(launch), kStartOk);
    // A run status of 0 stands both for "still pending" and for "ended with level 0", so callers
    // have to look at State() or at the result of Tick() as well.
    EXPECT_EQ(run.RunStatus(), 0u);
    EXPECT_EQ(g_engineWindow, run.ChildPid()) << "a headless engine is our child";
    EXPECT_EQ(TickUntilOver(run, 1500), EEngineRunState::Finished);
    EXPECT_EQ(run.RunStatus(), 3u);
    EXPECT_EQ(run.ExitLevel(), 3);
    EXPECT_EQ(run.ExitText(), "done");
    EXPECT_EQ(g_engineExitLevel, 3);
    EXPECT_EQ(SplitNul(ReadFileBytes(m_work + "argv.bin")), arguments);
    EXPECT_EQ(ReadFileBytes(m_work + "home.txt"), m_work);
    // pwd prints the folder without its final slash and adds a newline, so the expected text is
    // m_work without its last character, plus "\n".
    EXPECT_EQ(ReadFileBytes(m_work + "cwd.txt"), m_work.substr(0, m_work.size() - 1) + "\n");
    // The program folder's name contains $(touch pwned). Had a shell evaluated it on the way, a
    // file of that name would have appeared.
    EXPECT_NE(::access((m_folder + "pwned").c_str(), F_OK), 0);
    EXPECT_NE(::access((m_work + "pwned").c_str(), F_OK), 0);
    EXPECT_NE(::access((m_work + "@READYFL.ZT@").c_str(), F_OK), 0) << "the result file is consumed";
}

TEST_F(FakeEngineTest, AStartWhileARunIsPendingIsRefused)
{
    const std::string engine = WriteScript("ZT32",
                                           FakeEngineWaitFor("go") + "LEVEL=0\n" +
                                               std::string(kWriteResult));
    CEngineRun run(nullptr, CEngineSystemFacts());
    ASSERT_EQ(run.Start(Launch(engine)), kStartOk);
    m_kill.push_back(run.ChildPid());
    EXPECT_EQ(run.Tick(), EEngineRunState::Running);
    // The refused start must also leave the pending run alone: after "go" the first engine still
    // finishes normally with status 0.
    EXPECT_EQ(run.Start(Launch(engine)), kStartBusy);
    WriteFileBytes(m_work + "go", "");
    EXPECT_EQ(TickUntilOver(run, 1500), EEngineRunState::Finished);
    EXPECT_EQ(run.RunStatus(), 0u);

    // A missing or not executable engine starts nothing.
    CEngineRun other(nullptr, CEngineSystemFacts());
    EXPECT_EQ(other.Start(Launch(m_bin + "missing")), kStartEngineMissing);
    WriteFileBytes(m_bin + "plain", "#!/bin/sh\n");
    EXPECT_EQ(other.Start(Launch(m_bin + "plain")), kStartEngineMissing);
    EXPECT_EQ(other.State(), EEngineRunState::Idle);
}

TEST_F(FakeEngineTest, AnEngineGoneWithoutAResultFileIsAFailure)
{
    struct Case
    {
        std::string body;
        int childExit;
    };
    // An exit code of 0 is no success by itself; success comes only from a result file. A child
    // ended by a signal is reported the way a shell does it, so SIGKILL gives 128 + 9 = 137.
    const Case cases[] = {
        {"exit 0\n", 0},                 // ended, but said nothing
        {"exit 3\n", 3},
        {"kill -9 $$\n", 128 + SIGKILL},  // crashed
    };
    for (const Case& c : cases) {
        const std::string engine = WriteScript("ZT32", c.body);
        CEngineRun run(nullptr, CEngineSystemFacts());
        ASSERT_EQ(run.Start(Launch(engine)), kStartOk);
        // Set after Start and before the first tick, so the 255 checked below must have been
        // stored when the run failed and cannot be left over from the previous case.
        g_engineExitLevel = 0;
        EXPECT_EQ(TickUntilOver(run, 1500), EEngineRunState::Failed) << c.body;
        EXPECT_EQ(run.RunStatus(), 255u);
        EXPECT_EQ(g_engineExitLevel, 255);
        EXPECT_EQ(run.ChildExitCode(), c.childExit);
    }
}

TEST_F(FakeEngineTest, AResultWrittenJustBeforeTheEndCounts)
{
    // The engine writes its result and is gone before the first tick.
    const std::string engine = WriteScript("ZT32", "LEVEL=0\n" + std::string(kWriteResult));
    CEngineRun run(nullptr, CEngineSystemFacts());
    ASSERT_EQ(run.Start(Launch(engine)), kStartOk);
    const pid_t child = run.ChildPid();
    // Wait until the child has ended (without reaping it).
    siginfo_t info {};
    // WNOWAIT leaves the child as a zombie. A normal wait here would take the exit status away,
    // and the run could no longer collect it.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    // One tick finds both a dead child and a result file. The file has to win; if the "gone" test
    // were acted on first, a successful run would be reported as failed.
    EXPECT_EQ(run.Tick(), EEngineRunState::Finished);
    EXPECT_EQ(run.RunStatus(), 0u);
}

TEST_F(FakeEngineTest, PkexecRefusalIsAFailure)
{
    // pkexec itself exits with 126 or 127 when it does not get to run the program. There is no
    // result file then, so the run must fail with 255 and keep the code in ChildExitCode() for the
    // caller.
    for (int code : {126, 127}) {
        // A stand-in for pkexec: records its argv, then refuses.
        const std::string pkexec =
            WriteScript("pkexec", "for a in \"$@\"; do printf '%s\\000' \"$a\"; done >\"" + m_folder +
                                      "pkexec.argv\"\nexit " + std::to_string(code) + "\n");
        // This engine would report success if it were started, so a Failed state also shows that
        // nothing ran it without root as a fallback.
        const std::string engine = WriteScript("ZT32", "LEVEL=0\n" + std::string(kWriteResult));
        CEngineSystemFacts facts;
        facts.pkexecPath = pkexec;
        facts.envPath = "/usr/bin/env";
        facts.hasZtDisks = true;
        facts.ztDisks = "/dev/sdz";
        CEngineLaunch launch = Launch(engine);
        launch.arguments = {"-HDFunctions", "@ListDisks"};
        launch.needsRoot = true;
        CEngineRun run(nullptr, facts);
        ASSERT_EQ(run.Start(launch), kStartOk);
        EXPECT_EQ(TickUntilOver(run, 1500), EEngineRunState::Failed);
        EXPECT_EQ(run.RunStatus(), 255u);
        EXPECT_EQ(run.ChildExitCode(), code);
        // "$@" leaves out argv[0], so the list begins with env. ZT_STATUS_BLOCK is absent because
        // the facts do not claim a status block.
        EXPECT_EQ(SplitNul(ReadFileBytes(m_folder + "pkexec.argv")),
                  (std::vector<std::string>{"/usr/bin/env", "ZT_HOME=" + m_work, "ZT_DISKS=/dev/sdz", engine,
                                            "-HDFunctions", "@ListDisks"}));
    }
}

// A fake engine that makes its key FIFO, waits for one key record, logs it
// and ends with level 0x2A.
std::string KeyWaitingEngine()
{
    // $$ is the pid of the started process, which is how the sender finds the FIFO. Opening it
    // with <> does not wait for a writer and leaves a reader in place, so a non-blocking open on
    // the sending side succeeds. The fifo.$$ mark is written after that open, so a test that sees
    // it knows the FIFO is being read. dd takes exactly one record of 8 bytes.
    return "f=\"$ZT_HOME/@KEYS.$$\"\n"
           "mkfifo -m 600 \"$f\"\n"
           "exec 3<>\"$f\"\n"
           ": >\"$ZT_HOME/fifo.$$\"\n"
           "timeout 60 dd bs=8 count=1 <&3 >\"$ZT_HOME/keys.bin\" 2>/dev/null\n"
           "exec 3<&-\n"
           "rm -f \"$f\"\n"
           "LEVEL=42\n" +
           std::string(kWriteResult);
}

std::string AbortKeyBytes()
{
    // The length has to be given: the record contains zero bytes, and without it the string would
    // end after the second byte.
    return std::string("\x01\x01\x00\x00\x73\x20\x00\x00", 8);
}

TEST_F(FakeEngineTest, CancelWithNothingStartedSendsNoKey)
{
    CEngineRun run(nullptr, CEngineSystemFacts());
    // The return value says whether a key went out. The run status becomes kRunStatusCancelled
    // even so, while the state stays Idle, as there is no engine to wait for.
    EXPECT_FALSE(run.Cancel());
    EXPECT_EQ(run.RunStatus(), kRunStatusCancelled);
    EXPECT_EQ(run.State(), EEngineRunState::Idle);
    EXPECT_FALSE(run.CancelSent());

    // After a run has ended a cancel sends nothing either.
    const std::string engine = WriteScript("ZT32", "LEVEL=0\n" + std::string(kWriteResult));
    ASSERT_EQ(run.Start(Launch(engine)), kStartOk);
    EXPECT_EQ(TickUntilOver(run, 1500), EEngineRunState::Finished);
    // The cancelled status replaces the 0 of the finished run, so a caller that needs the engine's
    // level must read it before cancelling.
    EXPECT_FALSE(run.Cancel());
    EXPECT_FALSE(run.CancelSent());
    EXPECT_EQ(run.RunStatus(), kRunStatusCancelled);
}

TEST_F(FakeEngineTest, CancelReachesAHeadlessEngineEvenBeforeItsFifoExists)
{
    const std::string engine = WriteScript("ZT32", KeyWaitingEngine());
    CEngineRun run(nullptr, CEngineSystemFacts());
    ASSERT_EQ(run.Start(Launch(engine)), kStartOk);
    m_kill.push_back(run.ChildPid());
    // At once: the FIFO is most likely not there yet; the key goes out at a
    // later tick, whatever the engine's state word says.
    run.Cancel();
    EXPECT_TRUE(run.CancelRequested());
    EXPECT_EQ(TickUntilOver(run, 1500), EEngineRunState::Finished);
    EXPECT_TRUE(run.CancelSent());
    EXPECT_EQ(ReadFileBytes(m_work + "keys.bin"), AbortKeyBytes());
    EXPECT_EQ(run.RunStatus(), 42u) << "the run ends with the engine's own result";
}

TEST_F(FakeEngineTest, CancelGoesToThePidOfTheStatusRecord)
{
    // A terminal emulator that starts the engine and ends at once: the
    // engine's pid is known only from its status record.
    const std::string terminal = WriteScript("term",
                                             "[ \"$1\" = \"-e\" ] || exit 9\n"
                                             "shift\n"
                                             "\"$@\" &\n"
                                             "echo $! >\"$ZT_HOME/engine.pid\"\n");
    const std::string engine = WriteScript("ZT32", KeyWaitingEngine());
    const std::string blockName = "/zt-fe-cancel-" + std::to_string(::getpid());
    platform::CSharedBlock block;
    ASSERT_EQ(OpenEngineBlock(block, blockName), 0);

    // Runs once with state word 0 and once with 7, since the key must go out whatever the engine
    // says it is doing. The files of the first pass are removed, or WaitForFile would return at
    // once and the old pid would be read.
    for (uint32_t engineState : {0u, 7u}) {
        ::unlink((m_work + "engine.pid").c_str());
        ::unlink((m_work + "keys.bin").c_str());
        CEngineSystemFacts facts;
        facts.terminal = terminal;
        CEngineRun run(&block, facts);
        ASSERT_EQ(run.Start(Launch(engine, EEngineRunKind::Job)), kStartOk);
        EXPECT_FALSE(run.Plan().childIsEngine);
        // On the second pass g_engineWindow still held the first engine's pid before Start, so
        // Start has to clear it. Otherwise a cancel could go to a process that has ended.
        EXPECT_EQ(g_engineWindow, 0) << "the terminal's pid is not taken for the engine's";
        ASSERT_TRUE(WaitForFile(m_work + "engine.pid"));
        const pid_t enginePid = static_cast<pid_t>(std::stol(ReadFileBytes(m_work + "engine.pid")));
        m_kill.push_back(enginePid);
        // Waiting for this mark makes the next check meaningful: the FIFO exists and has a reader,
        // so when Cancel sends nothing the reason is the unknown pid alone.
        ASSERT_TRUE(WaitForFile(m_work + "fifo." + std::to_string(enginePid)));

        // Before the engine reported, nothing can be sent.
        EXPECT_EQ(run.Tick(), EEngineRunState::Running);
        // Nothing goes out yet, but the request stays. The test does not call Cancel again; the
        // tick that reads the pid from the record below sends the key.
        EXPECT_FALSE(run.Cancel());

        Payload payload;
        const uint32_t values[8] = {0, 0, engineState, 0, 0, 10, 0, 0};
        // The test writes the record for the engine, as a shell script cannot write into shared
        // memory. The pid must be that of the script, not of the terminal or of the test.
        BuildRecord(payload, "", "Sicherung wird vorbereitet", values, 0x20 + engineState, uint32_t(enginePid));
        ASSERT_EQ(block.Write(payload, 5), 1);
        EXPECT_EQ(TickUntilOver(run, 1500), EEngineRunState::Finished) << "state word " << engineState;
        EXPECT_EQ(g_engineWindow, enginePid);
        EXPECT_EQ(run.EngineState(), engineState);
        EXPECT_TRUE(run.CancelSent());
        EXPECT_EQ(ReadFileBytes(m_work + "keys.bin"), AbortKeyBytes());
        EXPECT_EQ(run.RunStatus(), 42u);
        EXPECT_EQ(run.StatusText(), "Sicherung wird vorbereitet");
    }
    block.Close();
    ::shm_unlink(blockName.c_str());
}

TEST_F(EngineRunFolderTest, CancelKeyGoesOnlyIntoAFifo)
{
    // A plain file planted under the FIFO's name is never written.
    const pid_t pid = ::getpid();
    const std::string path = platform::KeyFifoPath(m_folder, pid);
    WriteFileBytes(path, "");
    // Being able to write the file is not enough; the target has to be a FIFO. The error is
    // checked together with the contents, which must still be empty.
    EXPECT_EQ(SendCancelToEngine(m_folder, pid), EPERM);
    EXPECT_EQ(ReadFileBytes(path), "");
    ::unlink(path.c_str());
    // A link to a FIFO is not followed.
    const std::string fifo = m_folder + "real-fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(fifo.c_str(), path.c_str()), 0);
    EXPECT_NE(SendCancelToEngine(m_folder, pid), 0);
    ::unlink(path.c_str());
    // No FIFO, or nobody reading it.
    EXPECT_EQ(SendCancelToEngine(m_folder, pid), ENOENT);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // ENXIO is what opening a FIFO for writing without blocking gives when nobody reads it. A
    // blocking open would hang here, and with it the front-end's timer.
    EXPECT_EQ(SendCancelToEngine(m_folder, pid), ENXIO);
    // A reader gets the one record.
    platform::CKeyFifo reader;
    ::unlink(path.c_str());
    // Create makes the FIFO for this process itself, under the path just unlinked, which is why
    // the sender can go on using the test's own pid.
    ASSERT_EQ(reader.Create(m_folder), 0);
    EXPECT_EQ(SendCancelToEngine(m_folder, pid), 0);
    std::vector<platform::KeyFifoRecord> records;
    // Exactly one record may arrive for one cancel, and it is a key-up message.
    ASSERT_EQ(reader.Read(records), 1u);
    EXPECT_EQ(records[0].message, platform::kKeyMessageUp);
    EXPECT_EQ(records[0].virtualKey, kEngineAbortVirtualKey);
}

TEST(EngineProcessAlive, StillRunningMeansNotEsrch)
{
    EXPECT_TRUE(EngineProcessAlive(::getpid()));
    // 0 and -1 need a check of their own: kill takes 0 as the caller's process group and -1 as all
    // processes it may signal, so a plain signal test would call both alive. 0 is also what
    // ChildPid() gives when nothing was started.
    EXPECT_FALSE(EngineProcessAlive(0));
    EXPECT_FALSE(EngineProcessAlive(-1));
    // pid 1 always exists; unprivileged we may not signal it, and it still counts.
    EXPECT_TRUE(EngineProcessAlive(1));
    // A child that has ended but is not reaped yet (a zombie) is gone.
    const pid_t zombie = ::fork();
    // _exit leaves the forked copy at once, without running the exit handlers or flushing the
    // buffers it inherited from the test program.
    if (zombie == 0)
        ::_exit(0);
    ASSERT_GT(zombie, 0);
    siginfo_t info {};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    // Signal 0 still succeeds for a zombie, so the test for a live process needs more than kill.
    // Without that, an engine that has ended but is not yet reaped would be waited for as if it
    // still worked.
    EXPECT_FALSE(EngineProcessAlive(zombie));
    int zombieStatus = 0;
    ASSERT_EQ(::waitpid(zombie, &zombieStatus, 0), zombie);
    // A pid that has ended and been reaped.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(EngineProcessAlive(child));
}

// ---- The real engine -------------------------------------------------------------

#ifdef ZT_BUILT_ENGINE
class RealEngineTest : public disk_test::CDiskImageTest
{
protected:
    void SetUp() override
    {
        disk_test::CDiskImageTest::SetUp();
        if (::access(ZT_BUILT_ENGINE, X_OK) != 0)
            GTEST_SKIP() << "no engine at " << ZT_BUILT_ENGINE;
        m_work = m_folder + "work home/";
        ASSERT_EQ(::mkdir(m_work.c_str(), 0700), 0);
        m_blockName = "/zt-fe-real-" + std::to_string(::getpid());
        ASSERT_EQ(OpenEngineBlock(m_block, m_blockName), 0);
        // The engine learns the block's name through these facts, and the run polls the same block
        // through m_block. Both have to mean the same block, or no record of the engine would be
        // seen.
        m_facts.hasStatusBlock = true;
        m_facts.statusBlock = m_blockName;
    }
    void TearDown() override
    {
        for (pid_t pid : m_kill)
            ::kill(pid, SIGKILL);
        m_block.Close();
        ::shm_unlink(m_blockName.c_str());
        disk_test::CDiskImageTest::TearDown();
    }
    CEngineLaunch Launch(CEngineLaunch launch)
    {
        // The launch is taken by value: the engine path and the work folder are replaced, while
        // the kind and the arguments of the caller's launch stay as they were.
        launch.enginePath = ZT_BUILT_ENGINE;
        launch.workFolder = m_work;
        return launch;
    }
    // A job whose only target drive (0x85) is not there: the engine keeps
    // looking for it (polling its keys) before it gives up.
    CEngineLaunch WaitingJob(const std::string& disk)
    {
        m_facts.hasZtDisks = true;
        m_facts.ztDisks = disk;
        const std::string job = m_folder + "job file.job";
        WriteFileBytes(job, "[HDTASKFLAGS]\r\nCOPY=1\r\nNOUSERINPUT=1\r\n[SOURCEHD]\r\nDRIVE=0x80\r\n"
                            "[DESTHD1]\r\nDRIVE=0x85\r\n");
        CEngineLaunch launch;
        launch.kind = EEngineRunKind::Job;
        launch.arguments = {"-LGE", "-debugRV", "-HDFunctions", job};
        return Launch(launch);
    }
    std::string m_work;
    std::string m_blockName;
    platform::CSharedBlock m_block;
    CEngineSystemFacts m_facts;
    std::vector<pid_t> m_kill;
};

std::string Hex8(uint64_t value)
{
    char text[32];
    // Pads to at least eight upper-case digits, the form used in the disk list: 131072 gives
    // "00020000" and 16384 gives "00004000".
    std::snprintf(text, sizeof text, "%08llX", static_cast<unsigned long long>(value));
    return text;
}

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    // The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
    // twice in "aaa".
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++count;
    return count;
}

TEST_F(RealEngineTest, DiskListingEndsWithTheEnginesResult)
{
    ZT_REQUIRE_TOOL("sfdisk");
    const std::string a = MakeImage("disk a.img", 131072);
    const std::string b = MakeImage("disk;b.img", 16384);
    Partition(a, "label: dos\nstart=2048, size=100000, type=c, bootable\n");
    m_facts.hasZtDisks = true;
    // The names contain a space and a semicolon. Neither separates entries, so the engine must see
    // exactly two disks.
    m_facts.ztDisks = a + ":" + b;
    // A result file of an earlier run says "success": it must not end this one.
    WriteFileBytes(m_work + "@READYFL.ZT@", "[ZANTORIUM]\r\nERRORLEVEL=0x0\r\nEXITTEXT=old\r\n");

    CEngineRun run(&m_block, m_facts);
    ASSERT_EQ(run.Start(Launch(EngineListingLaunch(0))), kStartOk);
    m_kill.push_back(run.ChildPid());
    EXPECT_EQ(TickUntilOver(run, 3000), EEngineRunState::Finished);
    EXPECT_EQ(run.RunStatus(), 0u);
    // This run has no terminal in between, so the pid in the engine's own record and the pid from
    // the launch have to agree.
    EXPECT_EQ(run.EnginePid(), run.ChildPid()) << "the engine's own record names its pid";
    // The engine's last record, as its own writer left it in the block: a
    // whole record of this engine.
    Payload raw = {};
    uint32_t header = 0;
    ASSERT_EQ(m_block.ReadRecord(raw, header), 0) << "a whole record";
    EXPECT_EQ(header, 5u);
    CEngineStatus last;
    EXPECT_NE(PollEngineStatus(raw, last), kProgressNoRecord);
    EXPECT_EQ(last.engineWindow, run.ChildPid());

    const std::string list = ReadFileBytes(m_work + kDiskListFileName);
    EXPECT_NE(list.find("#80=@Sl:" + Hex8(131072) + "@Sh:00000000\r\n"), std::string::npos) << list;
    EXPECT_NE(list.find("#81=@Sl:" + Hex8(16384) + "@Sh:00000000\r\n"), std::string::npos) << list;
    // Disks are numbered from 80 in hex, so two images give #80 and #81. A #82 would mean that
    // something outside the given list was picked up.
    EXPECT_EQ(list.find("#82="), std::string::npos);
}

TEST_F(RealEngineTest, CancelReachesTheEngineThroughItsFifo)
{
    const std::string disk = MakeImage("only disk.img", 16384);
    const CEngineLaunch launch = WaitingJob(disk);
    CEngineRun waiting(&m_block, m_facts);
    ASSERT_EQ(waiting.Start(launch), kStartOk);
    m_kill.push_back(waiting.ChildPid());
    waiting.Cancel();
    EXPECT_EQ(TickUntilOver(waiting, 3000), EEngineRunState::Finished);
    EXPECT_TRUE(waiting.CancelSent());
    // Levels above 7 are the ones for which CheckEngineError gives its hint.
    EXPECT_GT(waiting.RunStatus(), 7u) << "the job was not done";
    EXPECT_EQ(waiting.EnginePid(), waiting.ChildPid());
    // Without the key the engine asks for the missing drive 60 times.
    const std::string log = ReadFileBytes(m_work + "@LOGFILE.ZT@");
    // The search text must match the engine's log letter for letter, spelling included. Correcting
    // it here would make the count 0 and fail the check below.
    const size_t tries = CountOf(log, "could not jet be recogized");
    // At least one try shows that the engine did get as far as waiting for the drive; fewer than
    // 60 shows that it stopped before it would have given up by itself.
    EXPECT_GE(tries, 1u) << log;
    EXPECT_LT(tries, 60u) << "the engine kept waiting: the key did not reach it";
    // The engine removed its FIFO by the time it was gone (the result file
    // comes a little before the end of the process).
    for (int i = 0; i < 250 && waiting.EngineStillRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(waiting.EngineStillRunning());
    EXPECT_NE(::access(platform::KeyFifoPath(m_work, waiting.ChildPid()).c_str(), F_OK), 0);
}

TEST_F(RealEngineTest, AKilledEngineEndsTheWaitAsAFailure)
{
    const std::string disk = MakeImage("only disk.img", 16384);
    CEngineRun run(&m_block, m_facts);
    ASSERT_EQ(run.Start(WaitingJob(disk)), kStartOk);
    const pid_t pid = run.ChildPid();
    m_kill.push_back(pid);
    // Once the engine is at work (its FIFO is there), kill it.
    ASSERT_TRUE(WaitForFile(platform::KeyFifoPath(m_work, pid)));
    // This tick shows that the run is really pending, so the failure after the kill is due to the
    // kill and not to an engine that never got going.
    EXPECT_EQ(run.Tick(), EEngineRunState::Running);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(TickUntilOver(run, 3000), EEngineRunState::Failed);
    EXPECT_EQ(run.RunStatus(), 255u);
    EXPECT_EQ(run.ChildExitCode(), 128 + SIGKILL);
}
#endif

}  // namespace

namespace
{

TEST_F(FakeEngineTest, AfterTheResultTheWaitForTheEngineEndsWhenItIsGone)
{
    // The result is written before the wait, so the run is Finished while the process is still
    // alive. That is why the end of a run and the end of the engine are two separate questions.
    const std::string engine = WriteScript("ZT32", "LEVEL=0\n" + std::string(kWriteResult) +
                                                       FakeEngineWaitFor("go"));
    CEngineRun run(nullptr, CEngineSystemFacts());
    ASSERT_EQ(run.Start(Launch(engine)), kStartOk);
    m_kill.push_back(run.ChildPid());
    EXPECT_EQ(TickUntilOver(run, 1500), EEngineRunState::Finished);
    // The result is there, the engine still finishes its work.
    EXPECT_TRUE(run.EngineStillRunning());
    WriteFileBytes(m_work + "go", "");
    bool running = true;
    // Tick is no longer called here, so EngineStillRunning has to reap the child itself. The exit
    // code 0 checked at the end is known only because it did.
    for (int i = 0; i < 1500 && running; ++i) {
        running = run.EngineStillRunning();
        if (running)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(running) << "an ended engine (our child, reaped) is not taken for a live one";
    EXPECT_EQ(run.ChildExitCode(), 0);
}

TEST(WizardHelpers, PartitionOrderByStartSector)
{
    std::array<uint64_t, 54> starts{};
    starts[0] = 2048;
    starts[1] = 63;
    starts[2] = 0;  // no partition
    starts[3] = 900000;
    starts[4] = 63;  // same start as record 1: shares its rank, the later record wins
    starts[53] = 500000;
    std::array<uint8_t, 54> out{};
    // out[k] is the record with rank k, where the rank is the number of smaller starts. Records 1
    // and 4 (start 63) have rank 0, record 0 (2048) has two smaller starts and so rank 2, record
    // 53 (500000) has rank 3 and record 3 (900000) rank 4.
    BuildPartitionOrder(starts, out);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[1], 0xFF) << "the shared rank leaves the next one empty";
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 53);
    EXPECT_EQ(out[4], 3);
    for (size_t k = 5; k < out.size(); ++k)
        EXPECT_EQ(out[k], 0xFF) << k;

    starts.fill(0);
    // out still holds the previous order, so the function must reset all entries itself. The empty
    // mark has to be 0xFF, because 0 is a valid record number.
    BuildPartitionOrder(starts, out);
    for (uint8_t v : out)
        EXPECT_EQ(v, 0xFF);
}

TEST(WizardHelpers, PrepareDrivesHintsEachLetterInOrder)
{
    std::vector<std::string> hints;
    const auto collect = [&](const std::string& text) { hints.push_back(text); };
    EXPECT_EQ(PrepareDrives(0, collect), 0u);
    EXPECT_TRUE(hints.empty()) << "mask 0 opens nothing";
    // Bit n stands for the letter 'A' + n, so bits 0, 3 and 25 are A, D and Z. One hint is
    // expected for each bit, from the lowest up.
    const uint32_t mask = (1u << 0) | (1u << 3) | (1u << 25);
    const uint32_t flushed = PrepareDrives(mask, collect);
    // The result may lack some of the letters asked for, which is why the test checks for extra
    // bits and not for equality with the mask.
    EXPECT_EQ(flushed & ~mask, 0u) << "only letters asked for are reported";
    EXPECT_EQ(hints, (std::vector<std::string>{"Laufwerk A: wird vorbereitet...", "Laufwerk D: wird vorbereitet...",
                                               "Laufwerk Z: wird vorbereitet..."}));
}

TEST(WizardHelpers, HelpAddressesAndTexts)
{
    const std::string savedTemplate = g_helpAddressTemplate;
    const std::string savedFolder = g_appFolder;
    // Two parts of the template are rewritten: the leading "## " is dropped and the run of @ signs
    // is replaced by the page name.
    g_helpAddressTemplate = "## http://host.example/help/deutsch/@@@@@";
    g_appFolder = "/opt/my zt/";
    EXPECT_EQ(OnlineHelpAddress("vandrel_help_restorea.htm"),
              "http://host.example/help/deutsch/vandrel_help_restorea.htm");
    EXPECT_EQ(LocalHelpPath("help/vandrel_help.htm"), "/opt/my zt/help/vandrel_help.htm") << "'/' is kept";
    const std::string question = OnlineHelpQuestionText("Vorwort\r\n", "p.htm");
    // rfind with position 0 can match at the very start only, so this is a "begins with" test. The
    // line break already at the end of the preface is kept and followed by one blank line.
    EXPECT_EQ(question.rfind("Vorwort\r\n\r\nWICHTIG:", 0), 0u);
    EXPECT_NE(question.find("(link:http://host.example/help/deutsch/p.htm) ****"), std::string::npos);
    EXPECT_NE(OnlineHelpShowText("p.htm").find("\r\n\r\nhttp://host.example/help/deutsch/p.htm\r\n"),
              std::string::npos);
    g_helpAddressTemplate = savedTemplate;
    g_appFolder = savedFolder;
    EXPECT_EQ(MissingFileText("/opt/zt/ZT32"),
              "Datei /opt/zt/ZT32 wurde nicht gefunden\r\nBitte kopieren Sie diese fehlende Datei!\r\n"
              "(Hinweis: siehe Installationsmedien)\r\n");
}

TEST_F(EngineRunFolderTest, DiskManagerIsGnomeDisksThenGparted)
{
    const char* oldPath = std::getenv("PATH");
    // Copied into a string, because the pointer from getenv may become invalid once setenv changes
    // the variable.
    const std::string saved = oldPath != nullptr ? oldPath : "";
    const std::string bin = m_folder + "bin/";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    ::setenv("PATH", bin.c_str(), 1);
    EXPECT_EQ(FindDiskManager(), "");
    EXPECT_EQ(StartDiskManagement(), ENOENT);
    // gparted comes first on purpose: in its pass it is the only program there and must be found.
    // In the second pass both exist and gnome-disks has to be preferred.
    for (const char* name : {"gparted", "gnome-disks"}) {
        // Each stand-in leaves a mark when it runs.
        WriteFileBytes(bin + name, std::string("#!/bin/sh\n: >\"") + m_folder + name + ".ran\"\n");
        ASSERT_EQ(::chmod((bin + name).c_str(), 0755), 0);
        EXPECT_EQ(FindDiskManager(), bin + name);
    }
    EXPECT_EQ(StartDiskManagement(), 0);
    ::setenv("PATH", saved.c_str(), 1);
    // The program is started without waiting for it to end, so its mark may take a while to
    // appear. Only after that does the missing gparted mark show that just one of the two was
    // launched.
    EXPECT_TRUE(WaitForFile(m_folder + "gnome-disks.ran"));
    EXPECT_NE(::access((m_folder + "gparted.ran").c_str(), F_OK), 0);
}

}  // namespace

namespace
{

TEST_F(FakeEngineTest, AnEngineInATerminalThatNeverReportsEndsTheWaitAfterAWhile)
{
    // The terminal emulator ends at once and no engine ever shows up.
    const std::string terminal = WriteScript("term", "exit 0\n");
    const std::string engine = WriteScript("ZT32", "LEVEL=0\n" + std::string(kWriteResult));
    CEngineSystemFacts facts;
    facts.terminal = terminal;
    // With no status block a report can never arrive, so the wait has to end by the tick count
    // alone.
    CEngineRun run(nullptr, facts);
    ASSERT_EQ(run.Start(Launch(engine, EEngineRunKind::Job)), kStartOk);
    // Wait until the terminal has ended (without reaping it).
    siginfo_t info {};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(run.ChildPid()), &info, WEXITED | WNOWAIT), 0);
    unsigned ticks = 0;
    // The loop does not sleep, so the limit is measured in ticks, not in time. The bound of ten
    // times kEngineAppearTicks stops the test if the run never gives up.
    while (run.Tick() == EEngineRunState::Running && ticks < 10 * kEngineAppearTicks)
        ++ticks;
    EXPECT_EQ(run.State(), EEngineRunState::Failed);
    EXPECT_GE(ticks, kEngineAppearTicks) << "the engine gets time to appear";
    EXPECT_EQ(run.RunStatus(), 255u);
}

TEST_F(FakeEngineTest, AnEngineInATerminalThatDiesWithoutAResultIsAFailure)
{
    // The terminal stays while its engine runs (as xterm does); the engine
    // reports, then dies without a result file.
    const std::string terminal = WriteScript("term", std::string("shift\n\"$@\" &\necho $! >\"$ZT_HOME/engine.tmp\"\nmv \"$ZT_HOME/engine.tmp\" \"$ZT_HOME/engine.pid\"\nwait\n") +
                                                     FakeEngineWaitFor("close"));
    const std::string engine = WriteScript("ZT32", FakeEngineWaitFor("die") +
                                                   "kill -9 $$\n");
    const std::string blockName = "/zt-fe-term-" + std::to_string(::getpid());
    platform::CSharedBlock block;
    ASSERT_EQ(OpenEngineBlock(block, blockName), 0);
    CEngineSystemFacts facts;
    facts.terminal = terminal;
    CEngineRun run(&block, facts);
    ASSERT_EQ(run.Start(Launch(engine, EEngineRunKind::Job)), kStartOk);
    // Here the child is the terminal. It stays alive after the engine has died, so it has to be on
    // the list as well as the engine.
    m_kill.push_back(run.ChildPid());
    ASSERT_TRUE(WaitForFile(m_work + "engine.pid"));
    const pid_t enginePid = static_cast<pid_t>(std::stol(ReadFileBytes(m_work + "engine.pid")));
    m_kill.push_back(enginePid);
    Payload payload;
    const uint32_t values[8] = {0, 0, 1, 0, 0, 50, 0, 0};
    BuildRecord(payload, "", "Sicherung", values, 3, uint32_t(enginePid));
    ASSERT_EQ(block.Write(payload, 5), 1);
    // This tick must come before the engine dies: it takes the engine's pid from the record, and
    // from then on the run watches that pid.
    EXPECT_EQ(run.Tick(), EEngineRunState::Running);
    EXPECT_EQ(run.Progress(), 50u);
    EXPECT_TRUE(run.EngineStillRunning());
    WriteFileBytes(m_work + "die", "");
    // The terminal is still running at this point, so the failure has to come from the engine's
    // pid being gone. A run that watched just its own child would wait on.
    EXPECT_EQ(TickUntilOver(run, 1500), EEngineRunState::Failed);
    EXPECT_EQ(run.RunStatus(), 255u);
    EXPECT_FALSE(run.EngineStillRunning());
    WriteFileBytes(m_work + "close", "");
    block.Close();
    ::shm_unlink(blockName.c_str());
}

}  // namespace
