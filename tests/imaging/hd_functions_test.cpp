// The disk-functions run on sparse disk-image files: job files read as the
// engine reads them, the run's refusals before anything is written (each
// with its own text and 21), the quiet ends, a whole-disk copy and a copy
// into an image set and back checked with cmp, the result texts and the
// backup stamp, and the escape from the source list of an interactive run.
#include "engine/imaging/hd_functions.h"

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
#include <random>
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
