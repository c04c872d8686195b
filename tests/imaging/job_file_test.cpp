// The job file reader: job texts written with the shell's printf (so the line
// ends and the odd bytes are exactly what a writer leaves), read through the
// INI cache into the job settings, the environment fallback, the reset
// between runs, the default mode title and the hand-over to the disk layer.
#include "engine/imaging/job_file.h"

#include "engine/disk/disk_settings.h"
#include "engine/shell/console_screen.h"
#include "engine/shell/ini_cache.h"
#include "engine/shell/list_box_switches.h"
#include "engine/shell/message_box.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/options.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/text_view.h"
#include "tests/disk/disk_image_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using disk_test::Quoted;
using disk_test::ReadFileBytes;
using disk_test::RunCommand;

// Text arrives here through the protocol log sink. It is cleared before each test and before each
// table case, so a check with EXPECT_EQ compares the complete output of one read.
std::string g_printed;

void CapturePrinted(const std::string& text)
{
    // Appending joins output that comes in several calls, so the tests can compare whole runs of
    // lines such as "DD[1] a0\nDD[4] e0\n".
    g_printed += text;
}

// The reader leaves its results in process-wide globals, so this fixture resets them before and
// after each test. Nothing a job sets may reach the next test, whatever order the tests run in.
class CJobFileTest : public disk_test::CDiskImageTest
{
protected:
    // Loaded once for the suite, because the tests compare message texts word for word in English.
    static void SetUpTestSuite()
    {
        g_languageLetter = 'E';
        ASSERT_EQ(LoadMessageFileFrom(ZT_BUILT_ENGINE, "/nonexistent"), 0);
    }

    // The base set-up has to come first, since m_folder is used right after it for the program
    // folder.
    void SetUp() override
    {
        CDiskImageTest::SetUp();
        m_savedProgramFolder = g_programFolder;
        // An empty job name makes the reader look for its default job in the program folder.
        // Pointing that at the test's own folder keeps such a read away from a real job file.
        g_programFolder = m_folder;
        ResetHdJobSettings();
        ResetDiskRunSettings();
        FreeIniCache();
        g_sendFlag = 0;
        g_receiveFlag = 0;
        g_boxModeTitle.clear();
        g_printed.clear();
        // Installed last, after the buffer is cleared, so that output from the preparation is not
        // counted as output of the test.
        SetProtocolLogSink(CapturePrinted);
    }

    void TearDown() override
    {
        SetProtocolLogSink(nullptr);
        // Environment variables belong to the whole process and the reader falls back on them for
        // missing keys. One left behind would fill in keys that a later test expects to be absent.
        for (const std::string& name : m_variables)
            ::unsetenv(name.c_str());
        FreeIniCache();
        ResetHdJobSettings();
        ResetDiskRunSettings();
        g_boxModeTitle.clear();
        g_programFolder = m_savedProgramFolder;
        CDiskImageTest::TearDown();
    }

    // Writes the job file with the shell's printf: `format` is a printf
    // format (\r, \n, \\, \ooo octal bytes, %% for a percent sign).
    std::string WriteJob(const std::string& name, const std::string& format)
    {
        const std::string path = m_folder + name;
        // Most job texts hold real CR and LF bytes already, because the C++ literal has turned
        // them; printf copies those as they are. It converts just what arrives with a backslash,
        // such as "\\371" in the source. A failed write is reported here, but the path is still
        // returned and the test goes on.
        EXPECT_EQ(RunCommand("printf " + Quoted(format) + " > " + Quoted(path)).exitCode, 0) << format;
        return path;
    }

    // Reads a job text from a fresh file, as the engine does at its start.
    bool ReadJob(const std::string& format)
    {
        // The counter goes up before use, so the names run job1.JOB, job2.JOB and so on. A new
        // name for each read means that cached contents of an earlier job cannot answer for this
        // one.
        const std::string path = WriteJob("job" + std::to_string(++m_jobs) + ".JOB", format);
        // The reader's result is passed on as it is: false when the job was read, true when the
        // file could not be used. Success is therefore written EXPECT_FALSE throughout.
        return ReadHdJobIni(path);
    }

    // The name is noted after setenv has succeeded, for TearDown to remove. The ASSERT leaves this
    // helper alone, not the test that called it.
    void SetVariable(const std::string& name, const std::string& value)
    {
        ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0) << name;
        m_variables.push_back(name);
    }

    std::string m_savedProgramFolder;
    std::vector<std::string> m_variables;
    int m_jobs = 0;
};

// A job text and what it must leave in the settings.
struct JobCase
{
    const char* what;
    const char* job;
    // Runs after the read and looks at the globals, so it needs no argument.
    std::function<void()> check;
};

// Runs each case from fresh settings, an empty cache and an empty output buffer. The read step is
// passed in because ReadJob is a protected member of the fixture, and because a caller may want to
// preset values between the reset and the read.
void RunJobCases(const std::vector<JobCase>& cases, const std::function<bool(const std::string&)>& read)
{
    for (const JobCase& c : cases) {
        SCOPED_TRACE(c.what);
        ResetHdJobSettings();
        FreeIniCache();
        g_printed.clear();
        EXPECT_FALSE(read(c.job));
        // Each successful read must leave the job mode at 1, whichever sections the job holds.
        EXPECT_EQ(g_jobMode, 1);
        c.check();
    }
}

// COPY packs several choices into one number, while most other task keys just switch a flag on
// when they are not zero. NOUSERINPUT does not store its own value: 0 gives question mode 3, 1
// gives 0 and 2 gives 2.
TEST_F(CJobFileTest, TaskFlagsSectionFillsTheSettings)
{
    const std::vector<JobCase> cases = {
        {"COPY 0x13 keeps the FAT and turns mode 3 into 2 with expansion 1", "[HDTASKFLAGS]\r\nCOPY=0x13\r\n",
         [] {
             // 0x13 splits into 0x10, which keeps the FAT (choice 1), and mode 3. Mode 3 is stored
             // as 2, with g_expandMode 1 to tell it from a plain 2. Neither 0x40 nor 0x80 is set,
             // so the gap choice is 0.
             EXPECT_EQ(g_hdTaskFlags, kTaskCopy);
             EXPECT_EQ(g_hdJob.fatChoice, 1);
             EXPECT_EQ(g_hdJob.fatGapChoice, 0);
             EXPECT_EQ(g_hdJob.copyMode, 2);
             EXPECT_EQ(g_expandMode, 1);
             EXPECT_EQ(g_cloneIntention, 0);
         }},
        {"COPY 0 does nothing", "[HDTASKFLAGS]\r\nCOPY=0\r\n",
         [] {
             EXPECT_EQ(g_hdTaskFlags, 0u);
             // 1 is the resting value of the copy mode, also found when no copy is asked for. The
             // task flag tells whether to copy, not the mode.
             EXPECT_EQ(g_hdJob.copyMode, 1);
         }},
        {"COPY empty does nothing", "[HDTASKFLAGS]\r\nCOPY=\r\nINFO=  \r\n",
         [] {
             EXPECT_EQ(g_hdTaskFlags, 0u);
             EXPECT_EQ(g_hdJob.copyMode, 1);
         }},
        {"COPY 4 is the clone with expansion 2", "[HDTASKFLAGS]\nCOPY=4\n",
         [] {
             // Unlike mode 3, mode 4 keeps its number, and both the expansion and the clone
             // intention become 2.
             EXPECT_EQ(g_hdJob.copyMode, 4);
             EXPECT_EQ(g_expandMode, 2);
             EXPECT_EQ(g_cloneIntention, 2);
         }},
        {"COPY 0xA2: convert the FAT, gap choice 2", "[HDTASKFLAGS]\nCOPY=0xA2\n",
         [] {
             // 0xA2 is 0x80 + 0x20 + 2: gap choice 2, FAT choice 4 and copy mode 2. A mode given
             // directly as 2 leaves the expansion at 0.
             EXPECT_EQ(g_hdJob.copyMode, 2);
             EXPECT_EQ(g_hdJob.fatChoice, 4);
             EXPECT_EQ(g_hdJob.fatGapChoice, 2);
             EXPECT_EQ(g_expandMode, 0);
         }},
        {"COPY 0x146: bits above 7 are no part of the copy mode", "[HDTASKFLAGS]\nCOPY=0x146\n",
         [] {
             // 0x146 is 0x100 + 0x40 + 6. The 0x100 is dropped, 0x40 gives gap choice 1, and 6 is
             // the mode.
             EXPECT_EQ(g_hdJob.copyMode, 6);
             EXPECT_EQ(g_hdJob.fatGapChoice, 1);
         }},
        {"every task key", "[HDTASKFLAGS]\nINFO=1\nBACKUP=1\nREVBACKUP=9\nCOMPARE=1\nERASE=0x0b\nLUWT=30\n",
         [] {
             // REVBACKUP=9 sets the same flag as 1 would. ERASE does two jobs: a value other than
             // zero sets the flag, and the value itself is kept as the erase function, here 0x0b =
             // 11.
             EXPECT_EQ(g_hdTaskFlags, kTaskInfo | kTaskBackup | kTaskRevBackup | kTaskCompare | kTaskErase);
             EXPECT_EQ(g_hdJob.eraseFunction, 11);
             EXPECT_EQ(g_hdJob.luwt, 30);
         }},
        {"SHIELD sets the value and INFO", "[HDTASKFLAGS]\nSHIELD=1\nNOCACHE=1\n",
         [] {
             EXPECT_EQ(g_shieldValue, 1);
             EXPECT_EQ(g_hdTaskFlags, kTaskInfo);
         }},
        {"WASH asks for the free-space wash", "[HDTASKFLAGS]\nWASH=7\n",
         [] {
             // The number given is not kept: WASH=7 stores 2, just as WASH=1 does in the test of
             // all keys. No task flag goes with it.
             EXPECT_EQ(g_washRequested, 2);
             EXPECT_EQ(g_hdTaskFlags, 0u);
         }},
        {"NOUSERINPUT 1 forbids questions and the write confirmation", "[HDTASKFLAGS]\nNOUSERINPUT=1\n",
         [] { EXPECT_EQ(g_questionMode, 0); }},
        {"NOUSERINPUT 2 forbids questions but keeps the write confirmation", "[HDTASKFLAGS]\nNOUSERINPUT=2\n",
         [] { EXPECT_EQ(g_questionMode, 2); }},
        {"NOUSERINPUT 0 leaves questions on", "[HDTASKFLAGS]\nNOUSERINPUT=0\n",
         [] { EXPECT_EQ(g_questionMode, 3); }},
        {"INTELLICOPY 7 is taken as 1", "[HDTASKFLAGS]\nINTELLICOPY=7\n",
         [] {
             // A mode outside 0 to 2 falls back to 1, and the printed list marks the mode taken
             // with an asterisk.
             EXPECT_EQ(g_hdJob.intelliCopyMode, 1);
             EXPECT_NE(g_printed.find("Default INTELLICOPY mode set to \n( )0-wash beforehand (*)1-standard ( )2-clusterscan\n"),
                       std::string::npos)
                 << g_printed;
         }},
        {"INTELLICOPY 2 without questions scans clusters", "[HDTASKFLAGS]\nNOUSERINPUT=1\nINTELLICOPY=2\n",
         [] {
             EXPECT_EQ(g_hdJob.intelliCopyMode, 2);
             // The cluster scan depends on two keys: INTELLICOPY=2 turns it on here because
             // NOUSERINPUT=1 rules out questions. The next case has the same mode with questions
             // allowed, and the scan stays 0.
             EXPECT_EQ(g_hdJob.clusterScan, 1);
         }},
        {"INTELLICOPY 2 with questions does not", "[HDTASKFLAGS]\nINTELLICOPY=2\n",
         [] {
             EXPECT_EQ(g_hdJob.intelliCopyMode, 2);
             EXPECT_EQ(g_hdJob.clusterScan, 0);
         }},
        {"keys outside the list change nothing", "[HDTASKFLAGS]\nCOPYX=1\nFOO=2\nSSH=1\n",
         [] {
             // COPYX shows that a key must match as a whole; beginning with COPY is not enough.
             EXPECT_EQ(g_hdTaskFlags, 0u);
             EXPECT_EQ(g_hdJob.copyMode, 1);
         }},
        {"a value that is no number is absent", "[HDTASKFLAGS]\nCOPY=two\nINFO=1x1\nBACKUP=0xg\n",
         [] { EXPECT_EQ(g_hdTaskFlags, 0u); }},
    };
    RunJobCases(cases, [this](const std::string& job) { return ReadJob(job); });
}

// The drive sections share most of their keys. PDSTRT and PDSTOFF are added into one offset over
// all sections, and an offset with its top bit set counts backwards: 0x100000 + 0xFFFFF800 is
// 1048576 - 2048 = 1046528.
TEST_F(CJobFileTest, DriveSectionsFillTheSettings)
{
    const std::vector<JobCase> cases = {
        {"drive codes out of range are ignored, 0xA0 is the image",
         "[SOURCEHD]\nDRIVE=0x7f\n[DESTHD1]\nDRIVE=0xc0\n[DESTHD2]\nDRIVE=0xA0\n[DESTHD3]\nDRIVE=0xdf\n"
         "[DESTHD4]\nDRIVE=0x180\n[DESTHD5]\nDRIVE=0xE0\n",
         [] {
             // 0xFF stands for no drive. 0x7F, 0xC0 and 0xDF are refused, and so is 0x180, which
             // must not be cut down to its low byte 0x80. Accepted codes alone are echoed, with
             // the slot counted from 0, so [DESTHD2] prints as DD[1].
             EXPECT_EQ(g_hdJob.sourceDrive, 0xFF);
             EXPECT_EQ(g_hdJob.targetDrives[0], 0xFF);
             EXPECT_EQ(g_hdJob.targetDrives[1], 0xA0);
             EXPECT_EQ(g_hdJob.targetDrives[2], 0xFF);
             EXPECT_EQ(g_hdJob.targetDrives[3], 0xFF);
             EXPECT_EQ(g_hdJob.targetDrives[4], 0xE0);
             EXPECT_EQ(g_printed, "DD[1] a0\nDD[4] e0\n");
         }},
        {"the source and the first and last targets",
         "[SOURCEHD]\nDRIVE=0xA0\n[DESTHD1]\nDRIVE=0x81\n[DESTHD12]\nDRIVE=143\n",
         [] {
             EXPECT_EQ(g_hdJob.sourceDrive, 0xA0);
             EXPECT_EQ(g_hdJob.targetDrives[0], 0x81);
             // 143 is 0x8F in decimal. Section 12 fills slot 11, which the echo prints in hex as
             // DD[b].
             EXPECT_EQ(g_hdJob.targetDrives[11], 0x8F);
             for (unsigned i = 1; i < kJobDriveSlots; ++i) {
                 if (i != 11) {
                     EXPECT_EQ(g_hdJob.targetDrives[i], 0xFF) << i;
                 }
             }
             EXPECT_EQ(g_printed, "\nSD[0] a0\nDD[0] 81\nDD[b] 8f\n");
         }},
        {"PI 0 clears the source slot; drive keys act on 0", "[SOURCEHD]\nPI=0\nPXI=0\n",
         [] {
             // Set before the read, as an interactive choice would.
             EXPECT_EQ(g_hdJob.selectedSource.slot, 0);
             // The table was preset to 5 and the serial byte to 1 before the read, so these zeros
             // prove that a key with the value 0 is acted on and not taken as absent.
             EXPECT_EQ(g_hdJob.selectedSource.table, 0);
             EXPECT_EQ(g_newSerialByte, 0);
         }},
        {"PI bits 7 and 6, slots above 4", "[SOURCEHD]\nPI=0x83\nPXI=33\n[DESTHD1]\nPI=0x45\nPXI=32\n",
         [] {
             // The low bits of PI are the slot: 0x83 gives slot 3, but 0x45 gives 5, which is
             // above 4 and becomes 0. PXI works up to 32, while 33 becomes 0 and does not leave
             // the preset 5. Bit 7 sets the serial byte to 1 and bit 6 sets it to 2.
             EXPECT_EQ(g_hdJob.selectedSource.slot, 3);
             EXPECT_EQ(g_hdJob.selectedSource.table, 0);
             EXPECT_EQ(g_hdJob.selectedTarget.slot, 0);
             EXPECT_EQ(g_hdJob.selectedTarget.table, 32);
             EXPECT_EQ(g_newSerialByte, 2);  // the last section read sets it
         }},
        {"PI with both bits asks for new serial numbers", "[DESTHD1]\nPI=0xC2\n",
         [] {
             EXPECT_EQ(g_hdJob.selectedTarget.slot, 2);
             // 0xC2 has bits 7 and 6 both set, and bit 7 decides: the byte is 1, not 2.
             EXPECT_EQ(g_newSerialByte, 1);
         }},
        {"the last target section sets the shared target values",
         "[DESTHD1]\nPI=1\nMINSECS=1\nMAXSECS=100\n[DESTHD2]\nPI=2\nMINSECS=2\n",
         [] {
             EXPECT_EQ(g_hdJob.selectedTarget.slot, 2);
             EXPECT_EQ(g_hdJob.targetLower.Value(), 2u);
             // [DESTHD2] has no MAXSECS, so the 100 from [DESTHD1] stays. A missing key changes
             // nothing, while a repeated one replaces the earlier value.
             EXPECT_EQ(g_hdJob.targetUpper.Value(), 100u);
             EXPECT_EQ(g_hdJob.sourceLower.Value(), 0u);
             // All bits set is the upper limit of a side for which no MAXSECS was given.
             EXPECT_EQ(g_hdJob.sourceUpper.Value(), ~uint64_t(0));
         }},
        {"source limits", "[SOURCEHD]\nMINSECS=63\nMAXSECS=0xFFFFFFFF\n",
         [] {
             EXPECT_EQ(g_hdJob.sourceLower.Value(), 63u);
             EXPECT_EQ(g_hdJob.sourceUpper.Value(), 0xFFFFFFFFu);
             EXPECT_EQ(g_hdJob.targetUpper.Value(), ~uint64_t(0));
         }},
        {"PACT gives PBOOTV 0x80 when it has none", "[SOURCEHD]\nPACT=2\n",
         [] {
             EXPECT_EQ(g_hdJob.pact, 2);
             EXPECT_EQ(g_hdJob.pactCopy, 2);
             EXPECT_EQ(g_hdJob.pBootV, 0x80);
             // Pxch() joins two bytes, pBootV above and pactCopy below: 0x80 and 2 give 0x8002.
             EXPECT_EQ(g_hdJob.Pxch(), 0x8002);
         }},
        {"PXCH then PBOOTV", "[DESTHD3]\nPXCH=0x1234\nPBOOTV=0x55\n",
         [] {
             // PXCH=0x1234 puts 0x34 into the low byte and 0x12 into the high one, which PBOOTV
             // then replaces with 0x55. The pact field itself is set by PACT alone, so it stays 0
             // here.
             EXPECT_EQ(g_hdJob.pactCopy, 0x34);
             EXPECT_EQ(g_hdJob.pBootV, 0x55);
             EXPECT_EQ(g_hdJob.pact, 0);
         }},
        {"PBOOTV overrides the 0x80 that PACT gives", "[DESTHD1]\nPACT=1\nPBOOTV=0x7F\n",
         [] {
             // PACT is read before PBOOTV whatever the order in the file.
             EXPECT_EQ(g_hdJob.pBootV, 0x7F);
             EXPECT_EQ(g_hdJob.pact, 1);
         }},
        {"the 32-bit values of any drive section",
         "[DESTHD7]\nZANMBRBC=9\nPARTLOC=0x81\nPRESIZE=2048000\nEXTFIRST=60\nEXTSECOND=40\nDISKDRVL=0x3FFFFFF\n",
         [] {
             EXPECT_EQ(g_hdJob.zanMbrBc, 9);
             EXPECT_EQ(g_hdJob.partLoc, 0x81u);
             EXPECT_EQ(g_hdJob.preSize, 2048000u);
             EXPECT_EQ(g_hdJob.extFirst, 60u);
             EXPECT_EQ(g_hdJob.extSecond, 40u);
             EXPECT_EQ(g_hdJob.diskDriveLetters, 0x3FFFFFFu);
         }},
        {"SSH is no key: the start sector is SSL alone", "[SOURCEHD]\nSSH=0x1\nSSL=0x800\n",
         [] { EXPECT_EQ(g_hdJob.sourceStart.Value(), 0x800u); }},
        {"PDSTOFF holding the complement of 2,048 moves the start back",
         "[DESTHD1]\r\nPDSTRT=0x100000\r\nPDSTOFF=0xFFFFF800\r\n",
         [] { EXPECT_EQ(g_hdJob.targetStartOffset.Value(), 1046528u); }},
        {"a decimal -2048 is the same offset", "[DESTHD1]\nPDSTRT=1048576\nPDSTOFF=-2048\n",
         [] { EXPECT_EQ(g_hdJob.targetStartOffset.Value(), 1046528u); }},
        {"offsets add up over every section", "[SOURCEHD]\nPDSTRT=10\n[DESTHD1]\nPDSTOFF=20\n[DESTHD9]\nPDSTRT=30\n",
         [] { EXPECT_EQ(g_hdJob.targetStartOffset.Value(), 60u); }},
        {"DISCONN", "[DESTHD2]\nDISCONN=1\n",
         [] {
             EXPECT_EQ(g_hdJob.disconnect, 1);
             EXPECT_EQ(g_printed, "MultiClone only: Devices will be set to inactive after copy!\n");
         }},
    };
    // RunJobCases has already reset the settings when it calls this, so the presets are still in
    // place when the reader starts.
    RunJobCases(cases, [this](const std::string& job) {
        // A choice made before the job, which PI=0 must clear.
        g_hdJob.selectedSource = PartitionPair{3, 5};
        g_newSerialByte = 1;
        return ReadJob(job);
    });
}

TEST_F(CJobFileTest, ValuesAbove32BitsLeaveTheLimitsAndWarn)
{
    // A value left over from before the read, to show that a refused MINSECS gives the default 0
    // and neither the old 77 nor a wrapped number.
    g_hdJob.targetLower.Assign(77);
    // A value too large is warned about but does not make the read fail. Leading zeros do not
    // count towards the size, so 0x00000000FFFFFFFF still fits.
    EXPECT_FALSE(ReadJob("[DESTHD1]\r\nMINSECS=0x100000000\r\nMAXSECS=4294967296\r\nPRESIZE=99999999999999999999999\r\n"
                         "[SOURCEHD]\r\nMAXSECS=0x00000000FFFFFFFF\r\n"));
    // The reader starts every limit afresh; no value above 32 bits wraps.
    EXPECT_EQ(g_hdJob.targetLower.Value(), 0u);
    EXPECT_EQ(g_hdJob.targetUpper.Value(), ~uint64_t(0));
    EXPECT_EQ(g_hdJob.preSize, 0u);
    EXPECT_EQ(g_hdJob.sourceUpper.Value(), 0xFFFFFFFFu);
    for (const char* line : {"the value '0x100000000' of MINSECS in [DESTHD1]", "the value '4294967296' of MAXSECS in [DESTHD1]",
                             "the value '99999999999999999999999' of PRESIZE in [DESTHD1]"})
        EXPECT_NE(g_printed.find(line), std::string::npos) << line << "\n" << g_printed;
}

// A number is read up to the first character that does not belong to it, so "12abc" is 12 and
// "0x80;source" is 0x80. An x in second place is judged apart: "1x5" is refused, although decimal
// reading would stop at 1. A minus sign gives the 32-bit complement, so -2048 becomes 0xFFFFF800.
TEST_F(CJobFileTest, ValueParsing)
{
    struct Case
    {
        const char* text;
        int result;
        // Looked at for parsed texts alone; the 0 in the other rows is a filler.
        uint32_t value;
    };
    const Case cases[] = {
        {"0", kJobValueParsed, 0},
        {"4294967295", kJobValueParsed, 0xFFFFFFFFu},
        {"4294967296", kJobValueTooLarge, 0},
        {"0xffffffff", kJobValueParsed, 0xFFFFFFFFu},
        {"0x0000000000ff", kJobValueParsed, 0xFF},
        {"0x100000000", kJobValueTooLarge, 0},
        {"18446744073709551616", kJobValueTooLarge, 0},
        {"0x", kJobValueParsed, 0},  // two characters: read as decimal 0
        {"0xg1", kJobValueNotNumber, 0},
        {"1x5", kJobValueNotNumber, 0},
        {"abc", kJobValueNotNumber, 0},
        {"", kJobValueNotNumber, 0},
        {"-", kJobValueNotNumber, 0},
        {"-2048", kJobValueParsed, 0xFFFFF800u},
        {"+7", kJobValueParsed, 7},
        {"-4294967296", kJobValueTooLarge, 0},
        {"12abc", kJobValueParsed, 12},
        {"0x80;source", kJobValueParsed, 0x80},
    };
    for (const Case& c : cases) {
        // A marker that no case yields. If it is still there after a refusal, the parser did not
        // touch the output, and a caller's default survives.
        uint32_t value = 0x5A5A5A5A;
        EXPECT_EQ(ParseJobValue(c.text, value), c.result) << c.text;
        if (c.result == kJobValueParsed)
            EXPECT_EQ(value, c.value) << c.text;
        else
            EXPECT_EQ(value, 0x5A5A5A5Au) << c.text;
    }
}

TEST_F(CJobFileTest, UserTextKeepsItsBytes)
{
    // Hello\nWorld with a literal backslash-n, a message token byte 0xF9 with
    // two high bytes, and a colour escape byte 0xDA typed by the user.
    EXPECT_FALSE(ReadJob("[HDTASKFLAGS]\r\nUC$=  Hello\\\\nWorld \\371\\201\\201 \\332\\360x  \r\n"));
    // The text gets a lead-in of three bytes, and the typed backslash-n becomes a line break with
    // colour bytes around it. Blanks at both ends are cut off. The typed 0xDA turns into two 0xBD
    // bytes, while 0xF9, 0x81 and 0xF0 pass unchanged.
    const std::string expected = std::string("\n\xDA\xF3") + "Hello" + "\xDA\xFF\n\xDA\xF3" + "World \xF9\x81\x81 " +
                                 "\xBD\xBD\xF0x";
    EXPECT_EQ(g_hdJob.userText.Str(), expected);
    EXPECT_EQ(g_hdTaskFlags, 0u);

    // "0" is a text like any other.
    ResetHdJobSettings();
    EXPECT_FALSE(ReadJob("[HDTASKFLAGS]\nUC$=0\n"));
    // The literal is split on purpose: a hex escape takes in every hex digit that follows, so
    // "\xF30" would be a single escape and not 0xF3 followed by '0'.
    EXPECT_EQ(g_hdJob.userText.Str(), std::string("\n\xDA\xF3") + "0");
}

TEST_F(CJobFileTest, LineEndsCommentsAndBlanksReadTheSame)
{
    // One job in every accepted form; the bytes are checked so that the test
    // knows what the file holds.
    struct Form
    {
        const char* what;
        const char* format;
        std::string bytes;
    };
    // The first form ends without a line break, so the last line must count without one. The last
    // form hides COPY=0x4 and DRIVE=0x82 behind semicolons; taking either would change the mode or
    // the source drive.
    const Form forms[] = {
        {"LF", "[HDTASKFLAGS]\nCOPY=0x2\nNOUSERINPUT=1\n[SOURCEHD]\nDRIVE=0x80\n[DESTHD1]\nDRIVE=0x81\nPDSTRT=0x800",
         "[HDTASKFLAGS]\nCOPY=0x2\nNOUSERINPUT=1\n[SOURCEHD]\nDRIVE=0x80\n[DESTHD1]\nDRIVE=0x81\nPDSTRT=0x800"},
        {"CR LF", "[HDTASKFLAGS]\r\nCOPY=0x2\r\nNOUSERINPUT=1\r\n[SOURCEHD]\r\nDRIVE=0x80\r\n[DESTHD1]\r\nDRIVE=0x81\r\nPDSTRT=0x800\r\n",
         "[HDTASKFLAGS]\r\nCOPY=0x2\r\nNOUSERINPUT=1\r\n[SOURCEHD]\r\nDRIVE=0x80\r\n[DESTHD1]\r\nDRIVE=0x81\r\nPDSTRT=0x800\r\n"},
        {"CR CR LF",
         "[HDTASKFLAGS]\r\r\nCOPY=0x2\r\r\nNOUSERINPUT=1\r\r\n[SOURCEHD]\r\r\nDRIVE=0x80\r\r\n[DESTHD1]\r\r\nDRIVE=0x81\r\r\nPDSTRT=0x800\r\r\n",
         "[HDTASKFLAGS]\r\r\nCOPY=0x2\r\r\nNOUSERINPUT=1\r\r\n[SOURCEHD]\r\r\nDRIVE=0x80\r\r\n[DESTHD1]\r\r\nDRIVE=0x81\r\r\nPDSTRT=0x800\r\r\n"},
        {"blanks, tabs, case and comments",
         "; written by hand\r\n\r\n[HDTASKFLAGS]\r\n;COPY=0x4\r\n  copy  =  0X2  \r\n\tNoUserInput\t=\t1\r\n"
         "[SOURCEHD]\r\n; DRIVE=0x82\r\n Drive = 0x80\r\n[DESTHD1]\r\ndrive=0x81\r\n pdstrt = 2048\r\n",
         "; written by hand\r\n\r\n[HDTASKFLAGS]\r\n;COPY=0x4\r\n  copy  =  0X2  \r\n\tNoUserInput\t=\t1\r\n"
         "[SOURCEHD]\r\n; DRIVE=0x82\r\n Drive = 0x80\r\n[DESTHD1]\r\ndrive=0x81\r\n pdstrt = 2048\r\n"},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.what);
        ResetHdJobSettings();
        // Each form is written under the same name, so the cache has to be emptied or the previous
        // form could be read again.
        FreeIniCache();
        const std::string path = WriteJob("form.job", form.format);
        // ASSERT, because with other bytes on disk the checks below would say nothing about the
        // form named in the trace.
        ASSERT_EQ(ReadFileBytes(path), form.bytes);
        EXPECT_FALSE(ReadHdJobIni(path));
        EXPECT_EQ(g_hdTaskFlags, kTaskCopy);
        EXPECT_EQ(g_hdJob.copyMode, 2);
        EXPECT_EQ(g_questionMode, 0);
        EXPECT_EQ(g_hdJob.sourceDrive, 0x80);
        EXPECT_EQ(g_hdJob.targetDrives[0], 0x81);
        EXPECT_EQ(g_hdJob.targetStartOffset.Value(), 0x800u);
        EXPECT_EQ(g_expandMode, 0);
    }
}

// Section names must match in case, unlike the key names in the test above. A line with '[' closes
// the section even without a closing bracket. An indented semicolon does not make a comment, but
// ";INFO" is not the key INFO, so it has no effect either.
TEST_F(CJobFileTest, SectionBoundariesAndNames)
{
    const std::vector<JobCase> cases = {
        {"a line holding '[' ends the section", "[HDTASKFLAGS]\nINFO=1\n[x\nCOPY=1\n",
         [] { EXPECT_EQ(g_hdTaskFlags, kTaskInfo); }},
        {"section names match case-sensitively", "[hdtaskflags]\nCOPY=1\n[SourceHD]\nDRIVE=0x80\n",
         [] {
             EXPECT_EQ(g_hdTaskFlags, 0u);
             EXPECT_EQ(g_hdJob.sourceDrive, 0xFF);
         }},
        {"a key before any section is never found", "COPY=1\n[HDTASKFLAGS]\nINFO=1\n",
         [] { EXPECT_EQ(g_hdTaskFlags, kTaskInfo); }},
        {"a comment only in the first column", "[HDTASKFLAGS]\n;COPY=1\n  ;INFO=1\nBACKUP=1\n",
         [] { EXPECT_EQ(g_hdTaskFlags, kTaskBackup); }},
        {"[DESTHD1] is not [DESTHD10]", "[DESTHD10]\nDRIVE=0x85\n",
         [] {
             EXPECT_EQ(g_hdJob.targetDrives[0], 0xFF);
             // Section 10 belongs to slot 9. A comparison that stopped after "DESTHD1" would have
             // filled slot 0.
             EXPECT_EQ(g_hdJob.targetDrives[9], 0x85);
         }},
        {"sections in any order", "[DESTHD2]\nDRIVE=0x82\n[SOURCEHD]\nDRIVE=0x80\n[HDTASKFLAGS]\nCOMPARE=1\n",
         [] {
             EXPECT_EQ(g_hdTaskFlags, kTaskCompare);
             EXPECT_EQ(g_hdJob.sourceDrive, 0x80);
             EXPECT_EQ(g_hdJob.targetDrives[1], 0x82);
         }},
    };
    RunJobCases(cases, [this](const std::string& job) { return ReadJob(job); });
}

// A variable's name is three characters for the section, then the key, then '@'. AGS stands for
// [HDTASKFLAGS], EHD for [SOURCEHD], HD1 for [DESTHD1] and D10 for [DESTHD10].
TEST_F(CJobFileTest, MissingKeysComeFromTheEnvironment)
{
    // No [HDTASKFLAGS] at all: the backup comes from AGSBACKUP@.
    SetVariable("AGSBACKUP@", "1");
    SetVariable("EHDDRIVE@", "0x81");
    SetVariable("HD1DRIVE@", " 0X82 ");
    SetVariable("D10DRIVE@", "0x8a");
    SetVariable("AGSCOPY@", "0x4");     // the file's COPY comes first
    SetVariable("AGSINFO@", "");        // empty: absent
    SetVariable("AGSUC$@", "from env");
    SetVariable("HD2DRIVE@", "0x100000000");
    // [SOURCEHD] is there without DRIVE and [DESTHD1] is missing altogether; the environment fills
    // both gaps. The one COPY in the file stands in [JUNK], so AGSCOPY@ supplies the mode.
    EXPECT_FALSE(ReadJob("[SOURCEHD]\nPI=1\n[DESTHD3]\nDRIVE=0x83\n[JUNK]\nCOPY=0x2\n"));
    EXPECT_EQ(g_hdTaskFlags, kTaskBackup | kTaskCopy);
    EXPECT_EQ(g_hdJob.copyMode, 4);  // [JUNK] is no section of the job
    EXPECT_EQ(g_hdJob.sourceDrive, 0x81);
    EXPECT_EQ(g_hdJob.targetDrives[0], 0x82);
    EXPECT_EQ(g_hdJob.targetDrives[1], 0xFF);
    EXPECT_EQ(g_hdJob.targetDrives[2], 0x83);
    EXPECT_EQ(g_hdJob.targetDrives[9], 0x8A);
    EXPECT_EQ(g_hdJob.selectedSource.slot, 1);
    EXPECT_EQ(g_hdJob.userText.Str(), std::string("\n\xDA\xF3") + "from env");
    // A value from the environment is echoed after "e:" exactly as it was set, including the
    // blanks around 0X82, though they are ignored when the number is read.
    for (const char* echo : {"e:1\n", "e:0x81\n", "e: 0X82 \n", "e:0x8a\n", "e:0x4\n", "e:from env\n"})
        EXPECT_NE(g_printed.find(echo), std::string::npos) << echo << g_printed;
    // The warning names the key and section, not the variable HD2DRIVE@ that held the value.
    EXPECT_NE(g_printed.find("the value '0x100000000' of DRIVE in [DESTHD2]"), std::string::npos) << g_printed;

    // The file's own value wins over the environment.
    ResetHdJobSettings();
    FreeIniCache();
    // AGSCOPY@ is still set to 0x4 here, so a mode of 2 shows that the file is asked first.
    EXPECT_FALSE(ReadJob("[HDTASKFLAGS]\nCOPY=0x2\n"));
    EXPECT_EQ(g_hdJob.copyMode, 2);
}

TEST_F(CJobFileTest, MissingJobFileIsReported)
{
    // Both flags start at 1 so that the zeros below show the failed read clearing them.
    g_sendFlag = 1;
    g_receiveFlag = 1;
    const std::string path = m_folder + "no such.JOB";
    EXPECT_TRUE(ReadHdJobIni(path));
    EXPECT_EQ(g_printed, "Check job file name('" + path + "') and path.\n");
    EXPECT_EQ(g_mainView.m_messageAttribute, kAttrError);
    // The job mode is 1 even after a failure, so it says that a job was asked for, not that one
    // was read. The return value tells the two apart.
    EXPECT_EQ(g_jobMode, 1);
    EXPECT_EQ(g_sendFlag, 0);
    EXPECT_EQ(g_receiveFlag, 0);
    EXPECT_EQ(g_hdTaskFlags, 0u);

    // A folder is no job file either.
    g_printed.clear();
    EXPECT_TRUE(ReadHdJobIni(m_folder));
    EXPECT_NE(g_printed.find("Check job file name("), std::string::npos);
}

TEST_F(CJobFileTest, EmptyNameReadsTheDefaultJobInTheWorkFolder)
{
    WriteJob("ZT_HDCPY.INI", "[HDTASKFLAGS]\r\nERASE=0x5\r\n");
    EXPECT_FALSE(ReadHdJobIni(""));
    EXPECT_EQ(g_hdTaskFlags, kTaskErase);
    EXPECT_EQ(g_hdJob.eraseFunction, 5);

    // The fixed name is never followed through a symbolic link.
    ResetHdJobSettings();
    FreeIniCache();
    const std::string other = WriteJob("elsewhere.job", "[HDTASKFLAGS]\r\nERASE=0x6\r\n");
    // The regular file must go first, because symlink fails when the name already exists.
    ASSERT_EQ(::unlink((m_folder + "ZT_HDCPY.INI").c_str()), 0);
    ASSERT_EQ(::symlink(other.c_str(), (m_folder + "ZT_HDCPY.INI").c_str()), 0);
    g_printed.clear();
    // The link leads to a readable job with ERASE=0x6. Following it would have returned false and
    // set the erase flag, so the failure comes from the link itself.
    EXPECT_TRUE(ReadHdJobIni(""));
    EXPECT_EQ(g_hdTaskFlags, 0u);
    EXPECT_EQ(g_printed, "Check job file name('" + m_folder + "ZT_HDCPY.INI') and path.\n");
}

// There is no reset between the two reads: the reader itself must start the sum at zero. PDSTOFF
// is -1 in 32 bits, so each read gives 100 - 1 = 99, where a sum carried over would give 198.
TEST_F(CJobFileTest, ReadingAgainDoesNotAddTheOffsetTwice)
{
    const std::string path = WriteJob("again.job", "[DESTHD1]\nPDSTRT=100\nPDSTOFF=0xFFFFFFFF\n");
    EXPECT_FALSE(ReadHdJobIni(path));
    EXPECT_FALSE(ReadHdJobIni(path));
    EXPECT_EQ(g_hdJob.targetStartOffset.Value(), 99u);
}

TEST_F(CJobFileTest, TheCatalogueNamesEverySectionAndKey)
{
    // Every name a job writer uses is read: one file with all of them.
    std::string job = "[HDTASKFLAGS]\nINFO=1\nCOPY=1\nBACKUP=1\nREVBACKUP=1\nCOMPARE=1\nERASE=2\nNOUSERINPUT=2\n"
                      "INTELLICOPY=2\nSHIELD=1\nWASH=1\nNOCACHE=1\nLUWT=5\nUC$=x\n[SOURCEHD]\nDRIVE=0x80\nSSL=9\n";
    for (unsigned n = 1; n <= kJobTargetSections; ++n)
        job += "[DESTHD" + std::to_string(n) + "]\nDRIVE=" + std::to_string(0x80 + n) + "\n";
    // These keys follow the last [DESTHDn] heading, so they belong to that section. They still
    // reach the shared target values that the checks below look at.
    job += "PXI=7\nPI=4\nPACT=1\nZANMBRBC=1\nPARTLOC=1\nPRESIZE=1\nPXCH=0x201\nPBOOTV=3\nMINSECS=4\nMAXSECS=5\n"
           "EXTFIRST=6\nEXTSECOND=7\nDISKDRVL=8\nPDSTRT=9\nPDSTOFF=10\nDISCONN=1\n";
    EXPECT_FALSE(ReadJob(job));
    // Six tasks are switched on, and their six flags together fill the low bits 0x3F. The other
    // keys of the section add no flag.
    EXPECT_EQ(g_hdTaskFlags, 0x3Fu);
    EXPECT_EQ(g_hdJob.eraseFunction, 2);
    EXPECT_EQ(g_questionMode, 2);
    EXPECT_EQ(g_hdJob.intelliCopyMode, 2);
    EXPECT_EQ(g_shieldValue, 1);
    EXPECT_EQ(g_washRequested, 2);
    EXPECT_EQ(g_hdJob.luwt, 5);
    EXPECT_FALSE(g_hdJob.userText.empty());
    EXPECT_EQ(g_hdJob.sourceDrive, 0x80);
    EXPECT_EQ(g_hdJob.sourceStart.Value(), 9u);
    for (unsigned n = 0; n < kJobTargetSections; ++n)
        EXPECT_EQ(g_hdJob.targetDrives[n], 0x81 + n) << n;
    // PI=4 is the highest slot that is accepted; the pair holds the slot first and the table from
    // PXI second.
    EXPECT_EQ(g_hdJob.selectedTarget, (PartitionPair{4, 7}));
    EXPECT_EQ(g_hdJob.pact, 1);
    EXPECT_EQ(g_hdJob.zanMbrBc, 1);
    EXPECT_EQ(g_hdJob.partLoc, 1u);
    EXPECT_EQ(g_hdJob.preSize, 1u);
    EXPECT_EQ(g_hdJob.Pxch(), 0x0301);  // PXCH, then PBOOTV over its high byte
    EXPECT_EQ(g_hdJob.targetLower.Value(), 4u);
    EXPECT_EQ(g_hdJob.targetUpper.Value(), 5u);
    EXPECT_EQ(g_hdJob.extFirst, 6u);
    EXPECT_EQ(g_hdJob.extSecond, 7u);
    EXPECT_EQ(g_hdJob.diskDriveLetters, 8u);
    // PDSTRT=9 and PDSTOFF=10 add up to 19.
    EXPECT_EQ(g_hdJob.targetStartOffset.Value(), 19u);
    EXPECT_EQ(g_hdJob.disconnect, 1);
}

// ResetHdJobFlags is narrower than the ResetHdJobSettings of the fixture. Each value is first made
// different from its resting state, so the test can tell what the reset clears from what it leaves
// for the next run.
TEST_F(CJobFileTest, ResetBetweenRunsClearsOnlyItsSettings)
{
    EXPECT_FALSE(ReadJob("[HDTASKFLAGS]\nCOPY=0x12\nERASE=3\n[SOURCEHD]\nDRIVE=0x80\nPI=0x81\nPACT=1\nPBOOTV=0x80\n"
                         "[DESTHD1]\nDRIVE=0x81\nPARTLOC=2\n"));
    g_extentStart = 63;
    g_extentLength = 1000;
    g_diskRun.layoutChangeState = 3;
    g_targetIsImage = 2;
    g_sourceIsImage = 1;
    g_imageFlagAfter = 1;
    g_menuSelection = {1, 2};
    g_diskCopyLimit = 5000;
    // These come from the job read above, PI=0x81 setting the serial byte. If they were already 0,
    // the zeros after the reset would prove nothing.
    ASSERT_EQ(g_newSerialByte, 1);
    ASSERT_EQ(g_jobMode, 1);

    ResetHdJobFlags();
    EXPECT_EQ(g_hdJob.copyMode, 1);
    EXPECT_EQ(g_hdJob.eraseFunction, 0);
    EXPECT_EQ(g_newSerialByte, 0);
    EXPECT_EQ(g_jobMode, 0);
    EXPECT_EQ(g_extentStart, 0u);
    EXPECT_EQ(g_extentLength, 0u);
    EXPECT_EQ(g_diskRun.layoutChangeState, 0);
    EXPECT_EQ(g_targetIsImage, 0);
    EXPECT_EQ(g_sourceIsImage, 0);
    EXPECT_EQ(g_imageFlagAfter, 0);
    // An empty menu choice is 0xFF, since 0 is a possible number.
    EXPECT_EQ(g_menuSelection[0], 0xFF);
    EXPECT_EQ(g_menuSelection[1], 0xFF);
    EXPECT_EQ(g_hdJob.pactCopy, 0);
    EXPECT_EQ(g_hdJob.pBootV, 0);
    EXPECT_EQ(g_diskCopyLimit, 0u);
    // What the reset does not name stays.
    EXPECT_EQ(g_hdTaskFlags, kTaskCopy | kTaskErase);
    EXPECT_EQ(g_hdJob.pact, 1);
    EXPECT_EQ(g_hdJob.sourceDrive, 0x80);
    EXPECT_EQ(g_hdJob.targetDrives[0], 0x81);
    EXPECT_EQ(g_hdJob.partLoc, 2u);
    EXPECT_EQ(g_hdJob.fatChoice, 1);
    EXPECT_EQ(g_hdJob.selectedSource.slot, 1);
}

// A title already set wins. Otherwise the two image flags decide, any target value tried other
// than 0 counting as an image, and with images on both sides the title stays empty.
TEST_F(CJobFileTest, DefaultModeTitleFollowsTheImageFlags)
{
    struct Case
    {
        const char* preset;
        uint8_t sourceIsImage;
        uint8_t targetIsImage;
        const char* expected;
    };
    const Case cases[] = {
        {"", 0, 0, "HD->HD COPY-MODE:"},
        {"", 1, 0, "RESTORE-MODE(IMG->HD):"},
        {"", 0, 1, "BACKUP-MODE ( HARD-DISK -> IMAGE ):"},
        {"", 0, 2, "BACKUP-MODE ( HARD-DISK -> IMAGE ):"},
        {"", 1, 1, ""},
        {"WASH-MODE:", 0, 0, "WASH-MODE:"},
    };
    for (const Case& c : cases) {
        // Set anew for every case, because DefaultModeTitle leaves a title that is not empty
        // alone; the first case's title would otherwise stay for all the rest.
        g_boxModeTitle = CMsgString::Raw(c.preset);
        g_sourceIsImage = c.sourceIsImage;
        g_targetIsImage = c.targetIsImage;
        DefaultModeTitle();
        // The casts make the flags print as numbers; a uint8_t would be written to the message as
        // a character.
        EXPECT_EQ(g_boxModeTitle.Str(), c.expected) << int(c.sourceIsImage) << int(c.targetIsImage);
    }
}

// The hand-over packs the separate job settings back into one copy mode byte and translates the
// marks for "no limit" and "no drive" into those of the disk layer.
TEST_F(CJobFileTest, DiskLayerGetsTheJob)
{
    EXPECT_FALSE(ReadJob("[HDTASKFLAGS]\r\nCOPY=0x53\r\n[SOURCEHD]\r\nDRIVE=0xA0\r\nMINSECS=7\r\n[DESTHD1]\r\nDRIVE=0x81\r\n"
                         "PARTLOC=0x88\r\nPRESIZE=4096\r\nMINSECS=100\r\nDISKDRVL=0x10\r\n[DESTHD2]\r\nDRIVE=0x82\r\nDISCONN=1\r\n"));
    g_hdTaskFlags |= kTaskLinkSourceC00;
    CopyHdJobToDiskRun();
    EXPECT_EQ(g_diskRun.taskFlags, kTaskCopy | 0x0C00);
    // Copy mode 3 became 2; the FAT is kept (0x10) with gap choice 1 (0x40).
    EXPECT_EQ(g_diskRun.copyMode, 0x52);
    EXPECT_EQ(g_diskRun.partLoc, 0x88u);
    EXPECT_EQ(g_diskRun.preSize, 4096u);
    // Both sides give a MINSECS; the disk layer receives the target's 100, not the source's 7.
    EXPECT_EQ(g_diskRun.minSectors, 100u);
    // The job side marks a missing limit with all bits set, the disk layer with 0.
    EXPECT_EQ(g_diskRun.maxSectors, 0u);  // no upper limit
    EXPECT_EQ(g_diskRun.diskDriveLetters, 0x10u);
    EXPECT_EQ(g_diskRun.disconnect, 1);
    EXPECT_EQ(g_diskRun.sourceDrive, 0xA0);
    EXPECT_EQ(g_diskRun.targetDrives[0], 0x81);
    EXPECT_EQ(g_diskRun.targetDrives[1], 0x82);
    EXPECT_EQ(g_diskRun.targetDrives[2], kNoDrive);

    ResetHdJobSettings();
    FreeIniCache();
    EXPECT_FALSE(ReadJob("[HDTASKFLAGS]\nCOPY=0x21\n[DESTHD1]\nMAXSECS=0xFFFFFFFF\n"));
    CopyHdJobToDiskRun();
    // Mode 1 stays 1, and the FAT choice taken from 0x20 is put back as 0x20, so here the byte
    // comes out as it went in.
    EXPECT_EQ(g_diskRun.copyMode, 0x21);
    // The largest 32-bit value is a real limit and must not be mistaken for the mark of a missing
    // one, which would become 0.
    EXPECT_EQ(g_diskRun.maxSectors, 0xFFFFFFFFu);
    // The first hand-over left 0xA0 here. A job without a source drive must overwrite it, or the
    // disk layer would go on with the drive of the previous job.
    EXPECT_EQ(g_diskRun.sourceDrive, kNoDrive);
}

TEST_F(CJobFileTest, TheOptionHandsTheJobFileToTheReader)
{
    // The hooks are global, so they are saved here and put back right after the call, before the
    // results are checked.
    const COptionHooks saved = g_optionHooks;
    InstallJobFileReader();
    const std::string path = WriteJob("my job.JOB", "[HDTASKFLAGS]\r\nCOMPARE=1\r\n[SOURCEHD]\r\nDRIVE=0x80\r\n");
    std::vector<std::string> args = {"ZT32", "-HDFunctions", path};
    // The position of the option itself; the job file is the argument after it. The blank in the
    // file name shows that the path is taken as one argument.
    size_t position = 1;
    EXPECT_EQ(ApplyOption(args, position, kOptHdFunctions), kOptionApplied);
    g_optionHooks = saved;
    EXPECT_EQ(g_hdTaskFlags, kTaskCompare);
    EXPECT_EQ(g_hdJob.sourceDrive, 0x80);
    EXPECT_EQ(g_jobMode, 1);
}

}  // namespace
