// The disk-functions run on sparse disk-image files: job files read as the
// engine reads them, the run's refusals before anything is written (each
// with its own text and 21), the quiet ends, a whole-disk copy and a copy
// into an image set and back checked with cmp, the result texts and the
// backup stamp, and the escape from the source list of an interactive run.
#include "engine/imaging/hd_functions.h"
#include "engine/shell/msg_token.h"

#include <gtest/gtest.h>

#include "engine/disk/disk_settings.h"
#include "engine/disk/disk_table.h"
#include "engine/disk/hard_disk.h"
#include "engine/disk/marker_sector.h"
#include "engine/disk/physical_drive.h"
#include "engine/imaging/copy_progress.h"
#include "engine/imaging/image_disk.h"
#include "engine/imaging/job_file.h"
#include "engine/shell/ini_cache.h"
#include "engine/shell/list_box_switches.h"
#include "engine/shell/message_box.h"
#include "engine/shell/options.h"
#include "engine/shell/logs.h"
#include "engine/shell/text_view.h"
#include "engine/shell/run_settings.h"
#include "platform/drives.h"
#include "tests/disk/disk_console_fixture.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/imaging/imaging_test_fixture.h"
#include "tests/shell/console_test_fixture.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{

using disk_test::Quoted;
using disk_test::ReadFileBytes;
using disk_test::RunCommand;
using platform::ConsoleInputEvent;

class HdFunctionsTest : public imaging_test::CImagingTest
{
protected:
    void SetUp() override
    {
        CImagingTest::SetUp();
        console_test::ConsoleTestOptions options;
        // The run's pauses (the refusals' 4 s, the 2 s the finished
        // progress stays shown) pass on a clock of the test's own.
        options.fakeClock = true;
        options.interactive = false;
        m_console.Open(options);
        if (HasFatalFailure())
            return;
        m_savedProgramFolder = g_programFolder;
        g_programFolder = m_folder;
        m_savedJobMode = g_jobMode;
        m_savedListMode = g_listMode;
        g_jobMode = 1;
        g_listMode = 0;
        m_savedImageName = g_imageFileName;
        g_imageFileName.clear();
        ResetHdJobSettings();
        ResetDiskRunSettings();
        FreeIniCache();
        g_hdTaskFlags = 0;
        g_diskLinkFlags = 0;
        g_cloneIntention = 0;
        disk_test::s_printed.clear();
        SetProtocolLogSink(&disk_test::CollectPrinted);
        ASSERT_TRUE(AllocateCopyBuffers());
    }

    void TearDown() override
    {
        SetProtocolLogSink(nullptr);
        // Every text a run printed is in words: a message token handed on as
        // an argument, where nothing turns it into its text, would show as
        // its three bytes.
        for (const disk_test::PrintedText& printed : disk_test::s_printed)
            EXPECT_EQ(printed.text.find(char(kMsgTokenByte)), std::string::npos)
                << "a message token was printed as it stands: " << ViewTextToUtf8(printed.text);
        g_cloneIntention = 0;
        g_sourceDisk.reset();
        g_targetDisk.reset();
        g_targetHandles.Clear();
        g_diskTable.Reset(platform::DriveEnumeration());
        FreeIniCache();
        ResetHdJobSettings();
        ResetDiskRunSettings();
        g_diskLinkFlags = 0;
        g_imageFileName = m_savedImageName;
        g_jobMode = m_savedJobMode;
        g_listMode = m_savedListMode;
        g_programFolder = m_savedProgramFolder;
        m_console.Close();
        CImagingTest::TearDown();
    }

    // Disk-image files of `megabytes` each, the first filled with bytes that
    // differ from sector to sector.
    std::string Disk(const std::string& name, unsigned megabytes, bool filled)
    {
        const std::string path = MakeImage(name, uint64_t(megabytes) * 2048);
        if (filled)
        {
            std::mt19937 generator(megabytes);
            std::string bytes(size_t(megabytes) << 20, '\0');
            // Half of it data, half of it holes of zeros.
            for (size_t at = 0; at < bytes.size(); ++at)
                if ((at / 65536) % 2 == 0)
                    bytes[at] = static_cast<char>(generator());
            disk_test::WriteFileBytes(path, bytes);
        }
        return path;
    }

    // The disk table over `paths` (drives 0x80, 0x81 ...), as the engine
    // builds it from ZT_DISKS.
    void Drives(const std::vector<std::string>& paths)
    {
        std::string list;
        for (const std::string& path : paths)
            list += (list.empty() ? "" : ":") + path;
        g_diskTable.Reset(platform::EnumerateDrivesFromList(list));
        g_sourceDisk.reset();
        g_targetDisk.reset();
    }

    // Reads the job `text` (lines joined with CR LF) and runs the disk
    // functions as the engine's run pass does.
    uint8_t RunJob(const std::vector<std::string>& lines)
    {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\r\n";
        const std::string path = m_folder + "run" + std::to_string(++m_jobs) + ".job";
        disk_test::WriteFileBytes(path, text);
        ResetHdJobSettings();
        ResetDiskRunSettings();
        FreeIniCache();
        g_hdTaskFlags = 0;
        EXPECT_FALSE(ReadHdJobIni(path));
        CopyHdJobToDiskRun();
        m_result = CMsgString();
        return RunHdFunctionsEntry("test", m_result);
    }

    static std::vector<std::string> Job(const std::string& tasks, const std::string& source,
                                        const std::string& target, const std::vector<std::string>& more = {},
                                        const std::vector<std::string>& targetMore = {})
    {
        std::vector<std::string> lines = {"[HDTASKFLAGS]"};
        for (size_t start = 0; start <= tasks.size();)
        {
            const size_t end = tasks.find(' ', start);
            lines.push_back(tasks.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        lines.push_back("NOUSERINPUT=1");
        lines.push_back("[SOURCEHD]");
        lines.push_back("DRIVE=" + source);
        for (const std::string& line : more)
            lines.push_back(line);
        lines.push_back("[DESTHD1]");
        lines.push_back("DRIVE=" + target);
        for (const std::string& line : targetMore)
            lines.push_back(line);
        return lines;
    }

    // A disk prepared as a free backup disk: its sector 0 is the marker.
    std::string BackupDisk(const std::string& name, uint64_t sectors)
    {
        const std::string path = MakeImage(name, sectors);
        std::array<uint8_t, 512> marker{};
        BuildMarkerSector(marker.data(), uint16_t(marker.size()), std::string());
        std::string bytes = ReadFileBytes(path);
        std::memcpy(&bytes[0], marker.data(), marker.size());
        disk_test::WriteFileBytes(path, bytes);
        return path;
    }

    // A person at the console who presses `keys` one after the other.
    void Keys(const std::string& keys)
    {
        for (char key : keys)
        {
            const uint16_t vk = key == 0x1B ? platform::kVkEscape : uint16_t(key >= 'a' ? key - 32 : key);
            m_console.Backend()->PushEvent(ConsoleInputEvent::Key(vk, uint8_t(key), 0, true));
            m_console.Backend()->PushEvent(ConsoleInputEvent::Key(vk, uint8_t(key), 0, false));
        }
    }

    static bool SameOver(const std::string& a, const std::string& b, size_t bytes)
    {
        return RunCommand("cmp -n " + std::to_string(bytes) + " " + Quoted(a) + " " + Quoted(b)).exitCode == 0;
    }

    console_test::CConsoleTestEnvironment m_console;
    CMsgString m_result;
    std::string m_savedProgramFolder;
    std::string m_savedImageName;
    uint8_t m_savedJobMode = 0;
    uint8_t m_savedListMode = 0;
    int m_jobs = 0;
};

TEST_F(HdFunctionsTest, QuietEndsTouchNothing)
{
    const std::string a = Disk("a.img", 4, true);
    const std::string b = Disk("b.img", 4, false);
    const std::string before = ReadFileBytes(b);
    Drives({a, b});
    // No task at all.
    EXPECT_EQ(RunJob({"[HDTASKFLAGS]", "NOUSERINPUT=1"}), kRunDone);
    EXPECT_TRUE(m_result.empty());
    // The link receiver's call only builds the disk table.
    g_hdTaskFlags = 0x200;
    m_result = CMsgString();
    EXPECT_EQ(RunHdFunctions("test", m_result), kRunDone);
    EXPECT_TRUE(m_result.empty());
    EXPECT_TRUE(ReadFileBytes(b) == before);
}

TEST_F(HdFunctionsTest, RefusalsComeBeforeAnyWrite)
{
    const std::string a = Disk("a.img", 4, true);
    const std::string b = Disk("b.img", 4, false);
    const std::string small = Disk("small.img", 2, false);
    Drives({a, b, small});
    const std::string sourceBefore = ReadFileBytes(a);
    const std::string targetBefore = ReadFileBytes(b);
    struct Case
    {
        const char* what;
        std::vector<std::string> job;
        const char* text;  // a part of the result text
    };
    const Case cases[] = {
        {"copy onto the source", Job("COPY=1", "0x80", "0x80"), "Source and/or one destination drive are identical"},
        {"compare with the source", Job("COMPARE=1", "0x80", "0x80"),
         "Source and/or one destination drive are identical"},
        {"a target not in the table", Job("COPY=1", "0x80", "0x85"), "[DESTHD1] Drive=0x85"},
        {"a source not in the table", Job("COPY=1", "0x86", "0x81"), "Invalid index to sourcedrive"},
        {"a partition the disk does not have", Job("COPY=1", "0x80", "0x81", {"PI=1"}),
         "Script syntax error - Partition to handle not found!"},
        {"a source bigger than the target", Job("COPY=1", "0x80", "0x82"), "Source drive bigger destination drive"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RunJob(c.job), kRunFailed);
        EXPECT_NE(std::string(m_result.Str()).find(c.text), std::string::npos) << m_result.Str();
    }
    EXPECT_TRUE(ReadFileBytes(a) == sourceBefore);
    EXPECT_TRUE(ReadFileBytes(b) == targetBefore);
}

TEST_F(HdFunctionsTest, WholeDiskCopyAndCompare)
{
    const std::string a = Disk("a.img", 6, true);
    ASSERT_NO_FATAL_FAILURE(Partition(a, "start=2048, size=8000, type=83\nstart=10240, size=2000, type=c\n"));
    const std::string b = Disk("b.img", 6, false);
    Drives({a, b});
    EXPECT_EQ(RunJob(Job("COPY=1 COMPARE=1", "0x80", "0x81")), kRunDone) << m_result.Str();
    EXPECT_TRUE(SameOver(a, b, 6u << 20));
    EXPECT_EQ(RunCommand("sfdisk -d " + Quoted(b) + " | grep -c 'type=83\\|type=c'").output, "2\n");

    // A target that holds partitions is not overwritten unasked ...
    const std::string c = Disk("c.img", 6, false);
    ASSERT_NO_FATAL_FAILURE(Partition(c, "start=2048, size=4000, type=7\n"));
    const std::string cBefore = ReadFileBytes(c);
    Drives({a, c});
    EXPECT_EQ(RunJob(Job("COPY=1", "0x80", "0x81")), kRunFailed);
    EXPECT_TRUE(ReadFileBytes(c) == cBefore);
    // ... and is with PARTLOC bit 7.
    EXPECT_EQ(RunJob(Job("COPY=1", "0x80", "0x81", {}, {"PARTLOC=0x80"})), kRunDone) << m_result.Str();
    EXPECT_TRUE(SameOver(a, c, 6u << 20));

    // One changed sector: the compare finds it and says where.
    std::string bytes = ReadFileBytes(b);
    bytes[777 * 512 + 3] ^= 0x40;
    disk_test::WriteFileBytes(b, bytes);
    Drives({a, b});
    EXPECT_EQ(RunJob(Job("COMPARE=1", "0x80", "0x81")), kRunFailed);
    EXPECT_NE(std::string(m_result.Str()).find("HD-Compare"), std::string::npos) << m_result.Str();
}

TEST_F(HdFunctionsTest, IntoAnImageSetAndBackOntoABlankDisk)
{
    const std::string a = Disk("a.img", 5, true);
    ASSERT_NO_FATAL_FAILURE(Partition(a, "start=2048, size=6000, type=83\n"));
    const std::string blank = Disk("blank.img", 5, false);
    Drives({a, blank});
    g_imageFileName = m_folder + "set/disk.000";
    EXPECT_EQ(RunJob(Job("COPY=1 COMPARE=1", "0x80", "0xA0")), kRunDone) << m_result.Str();
    ASSERT_EQ(access((m_folder + "set/disk.000").c_str(), F_OK), 0);
    g_imageFileName = m_folder + "set/disk.000";
    EXPECT_EQ(RunJob(Job("COPY=1", "0xA0", "0x81")), kRunDone) << ViewTextToUtf8(m_result.Str());
    EXPECT_TRUE(SameOver(a, blank, 5u << 20));
    // Compare of the set with the disk: the image on the source side.
    g_imageFileName = m_folder + "set/disk.000";
    EXPECT_EQ(RunJob(Job("COMPARE=1", "0x81", "0xA0")), kRunDone) << m_result.Str();
}

TEST_F(HdFunctionsTest, PartitionBackupHoldsTheTableThenThePartition)
{
    const std::string a = Disk("a.img", 5, true);
    ASSERT_NO_FATAL_FAILURE(Partition(a, "start=2048, size=6000, type=83\n"));
    const std::string blank = Disk("blank.img", 5, false);
    Drives({a, blank});
    g_imageFileName = m_folder + "part.000";
    EXPECT_EQ(RunJob(Job("COPY=1 COMPARE=1", "0x80", "0xA0", {"PI=1"})), kRunDone)
        << ViewTextToUtf8(m_result.Str());

    // Read back through a pseudo-disk of its own: image sector 0 is the
    // disk's sector 0, image sector 1 on the partition's first sector on.
    const std::string disk = ReadFileBytes(a);
    CImageDisk image;
    std::string name = m_folder + "part.000";
    g_hdTaskFlags = kTaskCopy;
    ASSERT_EQ(image.Open(name, false, 0), kImageSetOpen);
    const ParsedVolumeHeader& header = image.File().FirstHeader();
    EXPECT_EQ(header.firstSector, 2048u);
    EXPECT_EQ(header.lastSector, 2048u + 6000 - 1);
    EXPECT_EQ(header.diskSize, 5u * 2048);
    Drives({a, blank});
    AllocDriveObjects();
    std::vector<uint8_t> buffer(64 * 512 + 40000);
    CCount64 sector(0);
    ASSERT_EQ(image.SectorIo(*g_sourceDisk, 0, sector, 1, buffer.data(), buffer.size(), 0), 0);
    EXPECT_EQ(0, std::memcmp(buffer.data(), disk.data(), 512));
    for (uint32_t at = 1; at <= 6000; at += 64)
    {
        sector.Assign(at);
        const uint32_t count = std::min<uint32_t>(64, 6001 - at);
        ASSERT_EQ(image.SectorIo(*g_sourceDisk, 0, sector, uint16_t(count), buffer.data(), buffer.size(), 0), 0);
        ASSERT_EQ(sector.Value(), at);
        ASSERT_EQ(0, std::memcmp(buffer.data(), disk.data() + size_t(2047 + at) * 512, size_t(count) * 512)) << at;
    }

    // Its restore is not in this build: refused, nothing written.
    const std::string before = ReadFileBytes(blank);
    g_imageFileName = m_folder + "part.000";
    EXPECT_EQ(RunJob(Job("COPY=1", "0xA0", "0x81")), kRunFailed);
    EXPECT_TRUE(ReadFileBytes(blank) == before);
}

TEST_F(HdFunctionsTest, ASimulationWritesNoDisk)
{
    // Simulation computes sizes only: neither a disk-to-disk copy nor a
    // restore writes a sector of the target (its data, its table), whole
    // disk or placed partition.
    const std::string a = Disk("a.img", 6, true);
    ASSERT_NO_FATAL_FAILURE(Partition(a, "start=2048, size=4000, type=83\n"));
    const std::string b = Disk("b.img", 6, true);
    ASSERT_NO_FATAL_FAILURE(Partition(b, "start=2048, size=2000, type=83\n"));
    Drives({a, b});
    g_imageFileName = m_folder + "whole.000";
    ASSERT_EQ(RunJob(Job("COPY=1", "0x80", "0xA0")), kRunDone) << m_result.Str();
    g_imageFileName = m_folder + "part.000";
    ASSERT_EQ(RunJob(Job("COPY=1", "0x80", "0xA0", {"PI=1"})), kRunDone) << m_result.Str();
    const std::string sourceBefore = ReadFileBytes(a);
    const std::string targetBefore = ReadFileBytes(b);
    struct Case
    {
        const char* what;
        std::vector<std::string> job;
        const char* image;
    };
    const Case cases[] = {
        {"whole disk, disk to disk", Job("COPY=1", "0x80", "0x81", {}, {"PARTLOC=0x80"}), ""},
        {"partition, disk to disk", Job("COPY=1", "0x80", "0x81", {"PI=1"}, {"PARTLOC=1"}), ""},
        {"restore of a whole disk", Job("COPY=1", "0xA0", "0x81", {}, {"PARTLOC=0x80"}), "whole.000"},
        {"restore of a partition", Job("COPY=1", "0xA0", "0x81", {}, {"PARTLOC=1"}), "part.000"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        g_imageFileName = *c.image != 0 ? m_folder + c.image : std::string();
        g_simulation = 1;
        const uint8_t returned = RunJob(c.job);
        g_simulation = 0;
        EXPECT_EQ(returned, kRunDone) << ViewTextToUtf8(m_result.Str());
        EXPECT_TRUE(ReadFileBytes(b) == targetBefore);
        EXPECT_TRUE(ReadFileBytes(a) == sourceBefore);
    }
    // Out of simulation the same restore does write (the case is real).
    g_imageFileName = m_folder + "part.000";
    EXPECT_EQ(RunJob(Job("COPY=1", "0xA0", "0x81", {}, {"PARTLOC=1"})), kRunDone) << m_result.Str();
    EXPECT_FALSE(ReadFileBytes(b) == targetBefore);
}

TEST_F(HdFunctionsTest, TheJobsSectorRangeGuardsEveryWrittenDisk)
{
    // MINSECS / MAXSECS of the target sections: a copy, a backup onto a
    // backup disk and a restore from one onto a disk outside the range are
    // refused before anything is written, with the disk's total and code.
    const std::string a = Disk("a.img", 4, true);
    const std::string blank = Disk("blank.img", 5, false);
    const std::string backup = BackupDisk("backup.img", 5 * 2048);
    Drives({a, blank, backup});
    ASSERT_EQ(RunJob(Job("BACKUP=1", "0x80", "0x82")), kRunDone) << m_result.Str();
    const std::string blankBefore = ReadFileBytes(blank);
    const std::string backupBefore = ReadFileBytes(backup);
    struct Case
    {
        const char* what;
        std::vector<std::string> job;
        const char* drive;
    };
    const Case cases[] = {
        {"copy, disk below MINSECS", Job("COPY=1", "0x80", "0x81", {}, {"MINSECS=20000"}), "(10240) of Drive(0x81)"},
        {"copy, disk above MAXSECS", Job("COPY=1", "0x80", "0x81", {}, {"MAXSECS=10000"}), "(10240) of Drive(0x81)"},
        {"backup, disk above MAXSECS", Job("BACKUP=1", "0x80", "0x82", {}, {"MAXSECS=9000"}), "(10240) of Drive(0x82)"},
        {"restore from a backup disk, disk below MINSECS", Job("REVBACKUP=1", "0x82", "0x81", {}, {"MINSECS=10241"}),
         "(10240) of Drive(0x81)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        disk_test::s_printed.clear();
        EXPECT_EQ(RunJob(c.job), kRunFailed);
        EXPECT_TRUE(disk_test::PrintedSomething(std::string(" (LBA)sectors") + c.drive +
                                                " does not match with copy range set in script!"));
        EXPECT_TRUE(ReadFileBytes(blank) == blankBefore);
        EXPECT_TRUE(ReadFileBytes(backup) == backupBefore);
    }
    // Inside the range (MAXSECS 0 = no upper bound) the copy goes on.
    EXPECT_EQ(RunJob(Job("COPY=1", "0x80", "0x81", {}, {"MINSECS=10240", "MAXSECS=0"})), kRunDone) << m_result.Str();
    EXPECT_TRUE(SameOver(a, blank, 4u << 20));
}

TEST_F(HdFunctionsTest, TheCloneIntentionIsAskedWhenTheBootCodeGoesOver)
{
    // A person copying a whole disk with its boot code (ZANMBRBC 1) is asked
    // whether the source is replaced; Yes makes the written table a
    // power-off request. Without questions nothing is asked.
    struct Case
    {
        const char* what;
        bool person;
        // The whole disk in the partition list, the summary's start, the
        // answer, the last confirmation of the write.
        const char* keys;
        const char* bootCode;
        uint8_t intention;
        bool powerOff;
    };
    const Case cases[] = {
        {"yes", true, "\rSy\r", "ZANMBRBC=1", 2, true},
        {"no", true, "\rSn\r", "ZANMBRBC=1", 0, false},
        {"target keeps its boot code", true, "\rS\r", "ZANMBRBC=0", 0, false},
        {"nobody to ask", false, "", "ZANMBRBC=1", 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string a = Disk("a.img", 4, true);
        ASSERT_NO_FATAL_FAILURE(Partition(a, "start=2048, size=4000, type=83\n"));
        const std::string b = Disk("b.img", 4, false);
        Drives({a, b});
        ASSERT_EQ(m_console.ReopenConsole(c.person), 0);
        Keys(c.keys);
        g_cloneIntention = 0;
        std::vector<std::string> job = Job("COPY=1", "0x80", "0x81", {}, {c.bootCode});
        job[2] = c.person ? "NOUSERINPUT=0" : "NOUSERINPUT=1";
        EXPECT_EQ(RunJob(job), kRunDone) << ViewTextToUtf8(m_result.Str());
        EXPECT_EQ(g_cloneIntention, c.intention);
        EXPECT_EQ(g_diskRun.powerOffRequested, c.powerOff);
        // The disk was written: the kernel is to be told of its table.
        EXPECT_EQ(g_diskRun.layoutChangeState, 1);
        EXPECT_TRUE(g_diskRun.targetWritten);
        EXPECT_TRUE(SameOver(a, b, 4u << 20));
    }
}

TEST_F(HdFunctionsTest, ABackupOntoADiskOfTheSameSizeAndOverAnOlderBackup)
{
    const std::string a = Disk("a.img", 4, true);
    const std::string backup = BackupDisk("backup.img", 4 * 2048);
    const std::string blank = Disk("blank.img", 4, false);
    Drives({a, backup, blank});
    const std::string backupBefore = ReadFileBytes(backup);

    // The data goes from sector 4 on: 5 sectors do not fit. Nobody to
    // choose "continue": refused, the hint shown, nothing written.
    EXPECT_EQ(RunJob(Job("BACKUP=1", "0x80", "0x81")), kRunFailed);
    EXPECT_NE(std::string(m_result.Str()).find("Source drive bigger destination drive"), std::string::npos)
        << m_result.Str();
    EXPECT_TRUE(disk_test::PrintedSomething("the last 5 sectors will not be copied"));
    EXPECT_TRUE(ReadFileBytes(backup) == backupBefore);

    // A person continues (C): the backup holds all but the last 5 sectors,
    // and a restore from it gives exactly those back.
    ASSERT_EQ(m_console.ReopenConsole(true), 0);
    Keys("\rCS\r");
    std::vector<std::string> job = Job("BACKUP=1", "0x80", "0x81");
    job[2] = "NOUSERINPUT=0";
    ASSERT_EQ(RunJob(job), kRunDone) << ViewTextToUtf8(m_result.Str());
    ASSERT_EQ(m_console.ReopenConsole(false), 0);
    ASSERT_EQ(RunJob(Job("REVBACKUP=1", "0x81", "0x82", {}, {"PARTLOC=0x80"})), kRunDone) << m_result.Str();
    const std::string source = ReadFileBytes(a);
    const std::string restored = ReadFileBytes(blank);
    const size_t kept = size_t(4 * 2048 - 5) * 512;
    EXPECT_TRUE(source.compare(0, kept, restored, 0, kept) == 0);
    EXPECT_EQ(restored.find_first_not_of('\0', kept), std::string::npos) << "the last 5 sectors were not restored";

    // A compare of the disk with its backup reads the backup's area, as
    // far as the backup goes: no difference.
    EXPECT_EQ(RunJob(Job("COMPARE=1", "0x80", "0x81")), kRunDone) << m_result.Str();

    // A copy over the backup is confirmed first; Cancel stops it before
    // anything is written.
    const std::string stamped = ReadFileBytes(backup);
    ASSERT_EQ(m_console.ReopenConsole(true), 0);
    Keys("\r\x1b");
    job = Job("COPY=1", "0x80", "0x81", {}, {"PARTLOC=0x80"});
    job[2] = "NOUSERINPUT=0";
    EXPECT_EQ(RunJob(job), kRunFailed);
    EXPECT_NE(LastMessageBoxText().find("Destination drive contains backup from"), std::string::npos)
        << LastMessageBoxText();
    EXPECT_NE(std::string(m_result.Str()).find(" Task terminated by user."), std::string::npos) << m_result.Str();
    EXPECT_TRUE(ReadFileBytes(backup) == stamped);
}

TEST_F(HdFunctionsTest, EscapeInTheSourceListRunsThePassAgain)
{
    // A person at the console leaves the list: the function choice comes
    // back (7) and the stop flag is set.
    ASSERT_EQ(m_console.ReopenConsole(true), 0);
    const std::string a = Disk("a.img", 4, true);
    const std::string b = Disk("b.img", 4, false);
    Drives({a, b});
    g_jobMode = 0;
    g_questionMode = 3;
    g_hdTaskFlags = kTaskCopy;
    g_diskRun.sourceDrive = kNoDrive;
    m_console.Backend()->PushEvent(ConsoleInputEvent::Key(platform::kVkEscape, 0x1B, 0, true));
    m_console.Backend()->PushEvent(ConsoleInputEvent::Key(platform::kVkEscape, 0x1B, 0, false));
    m_result = CMsgString();
    EXPECT_EQ(RunHdFunctions("test", m_result), kRunAgain);
    EXPECT_NE(g_diskLinkFlags & 0x10, 0);
}


// A disk of 64-sector blocks as a set gives it: only in order from the
// start, some blocks left out (holes), perhaps ending early or failing.
struct OrderedDisk
{
    std::vector<uint8_t> bytes;
    std::set<unsigned> holes;    // blocks the source does not hold
    unsigned heldBlocks = 0;     // blocks the source holds at all
    int failAt = -1;             // the block whose read fails
    unsigned next = 0;
    unsigned blocksRead = 0;     // blocks handed out, over all sweeps
    unsigned furthest = 0;       // one past the furthest block handed out

    explicit OrderedDisk(uint64_t sectors) : bytes(sectors * 512, 0), heldBlocks(unsigned(sectors / 64)) {}

    void Entry(uint64_t tableLba, unsigned slot, uint8_t type, uint32_t start, uint32_t length)
    {
        uint8_t* table = &bytes[tableLba * 512];
        uint8_t* entry = table + 0x1BE + slot * 16;
        entry[4] = type;
        for (unsigned i = 0; i < 4; ++i)
        {
            entry[8 + i] = uint8_t(start >> (8 * i));
            entry[12 + i] = uint8_t(length >> (8 * i));
        }
        table[510] = 0x55;
        table[511] = 0xAA;
    }

    OrderedBlockReader Reader()
    {
        return [this](bool restart, uint64_t& first, std::vector<uint8_t>& data) {
            data.clear();
            if (restart)
                next = 0;
            while (next < heldBlocks && holes.count(next) != 0)
                ++next;
            if (next >= heldBlocks)
                return 0;
            if (int(next) == failAt)
                return 1;
            first = uint64_t(next) * 64;
            data.assign(bytes.begin() + std::ptrdiff_t(first * 512), bytes.begin() + std::ptrdiff_t((first + 64) * 512));
            ++blocksRead;
            furthest = std::max(furthest, next + 1);
            ++next;
            return 0;
        };
    }

    // The chain as a disk that can be read anywhere gives it.
    CPartitionChain Direct() const
    {
        CPartitionChain chain;
        (void)chain.Read(
            [this](uint32_t lba, uint8_t* sector512) {
                std::memcpy(sector512, &bytes[uint64_t(lba) * 512], 512);
                return 0;
            },
            bytes.size() / 512);
        return chain;
    }
};

constexpr uint64_t kOrderedSectors = 4096;

// A primary at 64 and an extended partition at 1024 with two logical drives
// whose tables come in disk order (1024, 1600).
void ChainInOrder(OrderedDisk& disk)
{
    disk.Entry(0, 0, 0x83, 64, 900);
    disk.Entry(0, 1, 0x05, 1024, 3072);
    disk.Entry(1024, 0, 0x06, 64, 500);
    disk.Entry(1024, 1, 0x05, 576, 600);
    disk.Entry(1600, 0, 0x06, 64, 400);
}

TEST(ChainFromOrderedBlocksTest, SweepsOnlyAsFarAsTheTablesAndAgainForALinkBack)
{
    struct Case
    {
        const char* what;
        void (*build)(OrderedDisk&);
        int result;            // kChainReadFailed: the source cannot give a table
        unsigned sweeps;
        unsigned furthest;     // 0: the whole disk may be read
    };
    const Case cases[] = {
        {"primaries only: the first block", [](OrderedDisk& d) { d.Entry(0, 0, 0x83, 64, 2000); }, kChainOk, 1, 1},
        {"a chain near the start: up to its last table", ChainInOrder, kChainOk, 1, 1600 / 64 + 1},
        {"a link back to a table already passed: a second sweep",
         [](OrderedDisk& d) {
             d.Entry(0, 0, 0x05, 1024, 3072);
             d.Entry(1024, 0, 0x06, 64, 200);
             d.Entry(1024, 1, 0x05, 1976, 600);  // the table at 3000
             d.Entry(3000, 0, 0x06, 64, 300);
             d.Entry(3000, 1, 0x05, 476, 400);   // back to the table at 1500
             d.Entry(1500, 0, 0x06, 64, 300);
         },
         kChainOk, 2, 3000 / 64 + 1},
        {"a table in the last block", [](OrderedDisk& d) {
             d.Entry(0, 1, 0x0F, 4032, 64);
             d.Entry(4032, 0, 0x06, 8, 56);
         },
         kChainOk, 1, 64},
        {"a table that links to itself", [](OrderedDisk& d) {
             d.Entry(0, 0, 0x05, 1024, 2048);
             d.Entry(1024, 0, 0x06, 64, 100);
             d.Entry(1024, 1, 0x05, 0, 100);
         },
         kChainSelfLink, 1, 1024 / 64 + 1},
        {"a table in a hole", [](OrderedDisk& d) {
             ChainInOrder(d);
             d.holes.insert(1600 / 64);
         },
         kChainReadFailed, 1, 0},
        {"a table behind the source's end", [](OrderedDisk& d) {
             ChainInOrder(d);
             d.heldBlocks = 20;
         },
         kChainReadFailed, 1, 20},
        {"a read that fails", [](OrderedDisk& d) {
             ChainInOrder(d);
             d.failAt = 10;
         },
         kChainReadFailed, 1, 10},
        {"no sector 0", [](OrderedDisk& d) {
             ChainInOrder(d);
             d.holes.insert(0);
         },
         kChainReadFailed, 1, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        OrderedDisk disk(kOrderedSectors);
        c.build(disk);
        CPartitionChain chain;
        unsigned sweeps = 0;
        EXPECT_EQ(ReadChainFromOrderedBlocks(disk.Reader(), kOrderedSectors, chain, &sweeps), c.result);
        EXPECT_EQ(sweeps, c.sweeps);
        if (c.furthest != 0)
        {
            EXPECT_EQ(disk.furthest, c.furthest);
        }
        if (c.result == kChainReadFailed)
            continue;
        // Read in order, the chain is the one a disk read anywhere gives.
        const CPartitionChain direct = disk.Direct();
        EXPECT_EQ(direct.Result(), c.result);
        ASSERT_EQ(chain.Records().size(), direct.Records().size());
        for (size_t i = 0; i < direct.Records().size(); ++i)
        {
            const PartitionChainRecord& got = chain.Records()[i];
            const PartitionChainRecord& want = direct.Records()[i];
            EXPECT_EQ(got.type, want.type) << i;
            EXPECT_EQ(got.firstSector, want.firstSector) << i;
            EXPECT_EQ(got.length, want.length) << i;
            EXPECT_EQ(got.table, want.table) << i;
            EXPECT_EQ(got.tableLba, want.tableLba) << i;
        }
        ASSERT_EQ(chain.Tables().size(), direct.Tables().size());
        for (size_t i = 0; i < direct.Tables().size(); ++i)
        {
            EXPECT_EQ(chain.Tables()[i].lba, direct.Tables()[i].lba) << i;
            EXPECT_TRUE(chain.Tables()[i].sector == direct.Tables()[i].sector) << i;
        }
    }
}

TEST(ChainFromOrderedBlocksTest, TheLayoutIsListedSlotBySlotWithEachChainBehindItsExtendedEntry)
{
    // The extended partition in slot 1, a primary behind it in slot 2: the
    // logicals come between them, as the partition list shows them.
    OrderedDisk disk(kOrderedSectors);
    disk.Entry(0, 0, 0x05, 1024, 2048);
    disk.Entry(0, 1, 0x06, 3200, 800);
    disk.Entry(1024, 0, 0x06, 64, 500);
    disk.Entry(1024, 1, 0x05, 576, 600);
    disk.Entry(1600, 0, 0x07, 64, 400);
    const CPartitionChain chain = disk.Direct();
    ASSERT_EQ(chain.Result(), kChainOk);
    CPartSizeTable table;
    table.Add(0x83, 1, 1, 1);  // what was there before is gone
    FillPartSizeTableFromChain(chain, table);
    struct Want
    {
        uint8_t type;
        uint64_t start;
        uint64_t stored;
        uint64_t length;
    };
    const Want wants[] = {
        {0x05, 1024, 1024, 2048}, {0x06, 1088, 64, 500}, {0x05, 1600, 576, 600}, {0x07, 1664, 64, 400},
        {0x06, 3200, 3200, 800},
    };
    ASSERT_EQ(table.Count(), std::size(wants));
    for (size_t i = 0; i < table.Count(); ++i)
    {
        EXPECT_EQ(table.At(i).type, wants[i].type) << i;
        EXPECT_EQ(table.At(i).absoluteStart.Value(), wants[i].start) << i;
        EXPECT_EQ(table.At(i).storedStart.Value(), wants[i].stored) << i;
        EXPECT_EQ(table.At(i).length.Value(), wants[i].length) << i;
    }
}

TEST(ChainFromOrderedBlocksTest, OnlyAChainWithEveryTableReadMayBeCloned)
{
    const struct
    {
        int result;
        bool whole;
    } cases[] = {
        {kChainOk, true},          {kChainNoSignature, true}, {kChainReadFailed, false}, {kChainSelfLink, false},
        {kChainLoop, false},       {kChainOutsideDisk, false}, {kChainTooManyRecords, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChainIsWhole(c.result), c.whole) << c.result;
}


// A 32 MiB disk: the extended partition in slot 1 with two logical FAT16
// drives, a primary FAT16 partition behind it in slot 2.
std::string LogicalsScript()
{
    return "start=2048, size=24576, type=5\nstart=4096, size=8192, type=6\nstart=14336, size=8192, type=6\n"
           "start=26624, size=16384, type=6\n";
}

// "start size type" of each entry of the sfdisk dump of `image`, by its
// number (1-4 primaries, 5 on logicals).
std::vector<std::array<uint64_t, 3>> DumpedEntries(const std::string& image)
{
    std::vector<std::array<uint64_t, 3>> entries;
    const std::string dump = RunCommand("PATH=$PATH:/sbin:/usr/sbin; sfdisk -d " + Quoted(image)).output;
    size_t at = 0;
    while ((at = dump.find(" : start=", at)) != std::string::npos)
    {
        unsigned long long start = 0, size = 0;
        unsigned type = 0;
        if (std::sscanf(dump.c_str() + at, " : start= %llu, size= %llu, type=%x", &start, &size, &type) == 3)
            entries.push_back({start, size, type});
        ++at;
    }
    return entries;
}

TEST_F(HdFunctionsTest, ASetWithLogicalDrivesIsExpandedAsItsDiskIs)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    ZT_REQUIRE_TOOL("fsck.fat");
    const std::string source = Disk("source.img", 32, false);
    ASSERT_NO_FATAL_FAILURE(Partition(source, LogicalsScript()));
    for (const char* volume : {"4096 4096", "14336 4096", "26624 8192"})
    {
        const std::string v(volume);
        const std::string start = v.substr(0, v.find(' '));
        const std::string kib = v.substr(v.find(' ') + 1);
        const auto made = RunCommand("PATH=$PATH:/sbin:/usr/sbin; mkfs.fat -F 16 -s 1 --offset " + start + " " +
                                     Quoted(source) + " " + kib + " 2>&1");
        ASSERT_EQ(made.exitCode, 0) << made.output;
    }
    const std::string sourceBefore = ReadFileBytes(source);
    const std::string fromSet = Disk("from_set.img", 64, false);
    const std::string fromDisk = Disk("from_disk.img", 64, false);
    Drives({source, fromSet, fromDisk});
    const std::string set = m_folder + "set/disk.000";
    g_imageFileName = set;
    ASSERT_EQ(RunJob(Job("COPY=1", "0x80", "0xA0")), kRunDone) << ViewTextToUtf8(m_result.Str());
    const std::string setBefore = ReadFileBytes(set);

    // Keeping FAT (0x10) with the gap handling that lets FAT volumes count
    // (0x80): each volume keeps its size and the room behind it grows.
    g_imageFileName = set;
    EXPECT_EQ(RunJob(Job("COPY=0x94", "0xA0", "0x81")), kRunDone) << ViewTextToUtf8(m_result.Str());
    EXPECT_EQ(RunJob(Job("COPY=0x94", "0x80", "0x82", {}, {"PARTLOC=0x80"})), kRunDone)
        << ViewTextToUtf8(m_result.Str());

    EXPECT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin; sfdisk --verify " + Quoted(fromSet) + " >/dev/null 2>&1").exitCode, 0);
    const auto entries = DumpedEntries(fromSet);
    ASSERT_EQ(entries.size(), 4u) << RunCommand("sfdisk -d " + Quoted(fromSet)).output;
    // The extended partition grew; its logicals lie inside it, in order,
    // with their sizes; each volume is clean at its new place.
    EXPECT_EQ(entries[0][2], 0x05u);
    EXPECT_GT(entries[0][1], 24576u);
    uint64_t end = entries[0][0];
    for (size_t i = 2; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i][1], 8192u);
        EXPECT_GT(entries[i][0], end);
        EXPECT_LE(entries[i][0] + entries[i][1], entries[0][0] + entries[0][1]);
        end = entries[i][0] + entries[i][1];
    }
    EXPECT_EQ(entries[1][1], 16384u);
    EXPECT_GE(entries[1][0], entries[0][0] + entries[0][1]);
    for (const auto& entry : entries)
    {
        if (entry[2] != 0x06)
            continue;
        const std::string cut = m_folder + "cut.img";
        ASSERT_EQ(RunCommand("dd if=" + Quoted(fromSet) + " of=" + Quoted(cut) + " bs=512 skip=" +
                             std::to_string(entry[0]) + " count=" + std::to_string(entry[1]) + " 2>/dev/null")
                      .exitCode,
                  0);
        EXPECT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin; fsck.fat -n " + Quoted(cut)).exitCode, 0) << entry[0];
    }
    // The same target as the disk's own easy clone, sector for sector (the
    // disk signature aside: a clone may get one of its own).
    const std::string a = ReadFileBytes(fromSet);
    const std::string b = ReadFileBytes(fromDisk);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(a.compare(0, 440, b, 0, 440) == 0);
    EXPECT_TRUE(a.compare(444, std::string::npos, b, 444, std::string::npos) == 0);
    EXPECT_TRUE(ReadFileBytes(source) == sourceBefore);
    EXPECT_TRUE(ReadFileBytes(set) == setBefore);
}

TEST_F(HdFunctionsTest, ACloneOfADamagedChainWritesNothing)
{
    // The second extended table links back to the first: the logical drives
    // behind it could not be placed.
    const std::string source = Disk("source.img", 32, false);
    ASSERT_NO_FATAL_FAILURE(Partition(source, LogicalsScript()));
    std::string bytes = ReadFileBytes(source);
    const CPartitionChain before = [&] {
        CPartitionChain chain;
        (void)chain.Read(
            [&](uint32_t lba, uint8_t* sector512) {
                std::memcpy(sector512, &bytes[uint64_t(lba) * 512], 512);
                return 0;
            },
            bytes.size() / 512);
        return chain;
    }();
    ASSERT_EQ(before.Tables().size(), 3u);
    uint8_t* link = reinterpret_cast<uint8_t*>(&bytes[before.Tables()[2].lba * 512 + 0x1BE + 16]);
    link[4] = 0x05;
    std::memset(link + 8, 0, 4);  // back to the extended partition's start
    link[12] = 100;
    disk_test::WriteFileBytes(source, bytes);
    const std::string target = Disk("target.img", 64, false);
    Drives({source, target});
    const std::string set = m_folder + "set/disk.000";
    g_imageFileName = set;
    ASSERT_EQ(RunJob(Job("COPY=1", "0x80", "0xA0")), kRunDone) << ViewTextToUtf8(m_result.Str());
    const std::string targetBefore = ReadFileBytes(target);
    struct Case
    {
        const char* what;
        const char* source;
    };
    for (const Case& c : {Case{"from the disk", "0x80"}, Case{"from the set", "0xA0"}})
    {
        SCOPED_TRACE(c.what);
        g_imageFileName = set;
        EXPECT_EQ(RunJob(Job("COPY=0x94", c.source, "0x81", {}, {"PARTLOC=0x80"})), kRunFailed);
        EXPECT_NE(ViewTextToUtf8(m_result.Str()).find("cannot be read completely (3)"), std::string::npos)
            << ViewTextToUtf8(m_result.Str());
        EXPECT_TRUE(ReadFileBytes(target) == targetBefore);
    }
    EXPECT_TRUE(ReadFileBytes(source) == bytes);
}

TEST(HdFunctionsTextTest, ResultTextsByCode)
{
    struct Case
    {
        uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {2, "HD-Compare Error: HD's last different at Sector 4711 (#3)."},
        {3, "HD-Backup Error: Destination HD was not prepared to be a BACKUP HD."},
        {4, "HD-Backup Error: Source HD #81 is not of type BACKUP."},
        {5, "HD-Backup Error: Source HD #81 is not of type BACKUP."},
        {6, "HD-Backup Error: Checksum CRC32 error on source or destination HD drive "},
        {7, "HD-Backup The image couldn't be created entirly. Check: Destination drive full? Other file/network access "
            "error?"},
        {1, " /HDFunctions Error: User break or HDError"},
        {99, " /HDFunctions Error: User break or HDError"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RunResultText(c.code, 4711, 3, 0x81), c.text) << c.code;
}

TEST(HdFunctionsTextTest, BackupStampHoldsTheRangeTheDateAndTheOwner)
{
    std::tm when{};
    when.tm_year = 2008 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 4;
    when.tm_hour = 9;
    when.tm_min = 5;
    EXPECT_EQ(BuildBackupStamp(0x1D1C0BEF, when, "Anna"), "@TS:00000000.1d1c0bef@BD:200803040905@UN:Anna@");
    EXPECT_EQ(BuildBackupStamp(0, when, ""), "@TS:00000000.00000000@BD:200803040905@UN:@");
}

}  // namespace
