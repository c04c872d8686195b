// The DOS-style file calls on real files: short names, finds, open flags,
// attributes, deleting and DOS times, checked with stat, find, date and, on a
// loop-mounted FAT image, with mtools and fsck.fat.
#include "engine/shell/lfn_files.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "engine/shell/dos_time.h"
#include "engine/shell/options.h"
#include "engine/shell/path_helpers.h"
#include "engine/shell/run_pass.h"
#include "engine/shell/text_view.h"
#include "platform/win_error.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/shell/time_zone_scope.h"

namespace {

using disk_test::Quoted;
using disk_test::ReadFileBytes;
using disk_test::RunCommand;
using disk_test::WriteFileBytes;

// A FAT image loop-mounted for one test; unmounted by Now() or at the end.
struct CFatMount
{
    // A mount normally needs root rights and a free loop device, so a refusal is not treated as a
    // test failure here. It only leaves mounted false, and the caller decides whether to skip.
    CFatMount(const std::string& image, const std::string& point) : mountPoint(point)
    {
        mounted = RunCommand("mount -t vfat -o loop " + Quoted(image) + " " + Quoted(point) + " 2>/dev/null")
                      .exitCode == 0;
    }
    // The object is a local of the test body, so this also runs when an ASSERT leaves the test
    // early, and it runs before the fixture's TearDown.
    ~CFatMount() { Now(); }
    // A copy would carry its own mounted flag, and the same mount point would be unmounted twice.
    CFatMount(const CFatMount&) = delete;
    CFatMount& operator=(const CFatMount&) = delete;
    void Now()
    {
        // The flag makes a second call do nothing, so a test can call Now() itself and still let
        // the destructor run.
        if (mounted)
            RunCommand("umount " + Quoted(mountPoint));
        mounted = false;
    }

    std::string mountPoint;
    bool mounted = false;
};

using shell_test::CTimeZoneScope;

// Puts the long-name mode byte back after a test.
class CLongNameModeScope
{
public:
    // The initialiser list saves the old mode before the body overwrites it. The tests pass 0 for
    // 8.3 names and 1 for long names.
    explicit CLongNameModeScope(uint8_t mode) : m_saved(g_longFileNames) { g_longFileNames = mode; }
    ~CLongNameModeScope() { g_longFileNames = m_saved; }
    CLongNameModeScope(const CLongNameModeScope&) = delete;
    CLongNameModeScope& operator=(const CLongNameModeScope&) = delete;

private:
    uint8_t m_saved;
};

// Packs a DOS date: bits 9 to 15 hold the years since 1980, bits 5 to 8 the month and bits 0 to 4
// the day. 2023-03-26 gives 43 << 9 | 3 << 5 | 26 = 0x567A. Ranges are not checked, which lets a
// test build a word with month 0.
uint16_t DateWord(unsigned yearField, unsigned month, unsigned day)
{
    return static_cast<uint16_t>(yearField << 9 | month << 5 | day);
}
// Packs a DOS time. The lowest five bits count steps of two seconds, so callers pass half the
// seconds: 23:59:58 gives 23 << 11 | 59 << 5 | 29 = 0xBF7D.
uint16_t TimeWord(unsigned hour, unsigned minute, unsigned secondField)
{
    return static_cast<uint16_t>(hour << 11 | minute << 5 | secondField);
}

// Uses lstat, so a symbolic link would report its own mode and not that of its target. On failure
// the test is marked as failed and the mode returned is 0, because status starts zeroed. An ASSERT
// cannot be used in a function that returns a value.
mode_t ModeOf(const std::string& path)
{
    struct stat status = {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode;
}

// With lstat a link counts as existing even when its target is gone.
bool Exists(const std::string& path)
{
    struct stat status = {};
    return ::lstat(path.c_str(), &status) == 0;
}

TEST(ShortNameTest, MakeShortNameTable)
{
    struct Case
    {
        const char* name;
        const char* shortName;
    };
    // The last dot splits off the extension, and blanks and earlier dots are dropped from the
    // base. A base still longer than eight characters is cut to six and gets "~1".
    // "archive.tar.gz" has the base "archivetar", ten characters, and becomes "archiv~1.gz", while
    // "a.b.c" shrinks to "ab.c" and needs no number.
    const Case cases[] = {
        {"Program Files", "Progra~1"},
        {"archive.tar.gz", "archiv~1.gz"},
        {"report.html", "report.html"},  // the extension is not shortened
        {"README", "README"},
        {"README.TXT", "README.TXT"},
        {"a b c", "abc"},
        {"ABCDEFGH", "ABCDEFGH"},
        {"ABCDEFGHI", "ABCDEF~1"},
        {"my.file.name.txt", "myfile~1.txt"},
        {"a.b.c", "ab.c"},
        {"Report January.doc", "Report~1.doc"},
    };
    for (const Case& c : cases) {
        std::string name = c.name;
        MakeShortName(name);
        EXPECT_EQ(name, c.shortName) << c.name;

        // Both forms of the function must agree. Copying one byte less than the size leaves the
        // last zero of the buffer in place as the terminator.
        char buffer[64] = {};
        std::strncpy(buffer, c.name, sizeof buffer - 1);
        MakeShortName(buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.shortName) << c.name;
    }
    // The buffer form keeps within its size, NUL included.
    char small[5] = {'P', 'r', 'o', 'g', 'r'};
    // The array holds five letters and no NUL, so the size is the only end the call can go by.
    // Four letters and the terminator are what fits.
    MakeShortName(small, sizeof small);
    EXPECT_STREQ(small, "Prog");
}

TEST(ShortNameTest, IsLongNameTable)
{
    struct Case
    {
        const char* text;
        uint8_t result;
    };
    // The result has three values: 2 when the text holds a separator of either kind, 1 when the
    // base is over eight or the extension over three characters, and 0 when the name fits 8.3.
    // Lower case alone does not make a name long in the clash test below, where "ab.txt" stands
    // for itself, and the empty text gives 0.
    const Case cases[] = {
        {"a\\b", 2},        {"a/b", 2},          {"README", 0},       {"README.TXT", 0},
        {"LONGFILENAME", 1}, {"report.html", 1},  {"ABCDEFGH", 0},     {"ABCDEFGHI", 1},
        {"ABCDEFGH.TXT", 0}, {"ABCDEFGHI.TX", 1}, {"A.TXTX", 1},       {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsLongName(c.text), c.result) << c.text;
}

TEST(ShortNameTest, ClashingNamesAreNumberedWithinAFolder)
{
    // A table of its own keeps this test independent of g_shortNameTable and of the names other
    // tests put there.
    CShortNameTable table;
    EXPECT_EQ(table.ShortNameFor("/in/", "Report January.doc"), "Report~1.doc");
    EXPECT_EQ(table.ShortNameFor("/in/", "Report February.doc"), "Report~2.doc");
    // The same name gets its short name again; another folder starts anew.
    EXPECT_EQ(table.ShortNameFor("/in/", "Report January.doc"), "Report~1.doc");
    // This name got number 2 in "/in/". Numbers are counted for each folder, so here it is the
    // first and gets 1.
    EXPECT_EQ(table.ShortNameFor("/other/", "Report February.doc"), "Report~1.doc");
    // FAT compares short names without regard to case.
    EXPECT_EQ(table.ShortNameFor("/in/", "REPORT MARCH.DOC"), "REPORT~3.DOC");
    // Valid 8.3 names stand for themselves and take part in the clash test.
    EXPECT_EQ(table.ShortNameFor("/in/", "ab.txt"), "ab.txt");
    // Dropping the blank gives "ab.txt", which is short enough but already taken by the name
    // before. The clash alone forces a number, and the unnumbered holder counts as the first, so
    // the new one is 2.
    EXPECT_EQ(table.ShortNameFor("/in/", "a b.txt"), "ab~2.txt");
    // The base shrinks as the number grows.
    for (int i = 4; i < 10; ++i)
        EXPECT_EQ(table.ShortNameFor("/in/", "Report Number " + std::to_string(i) + ".doc"),
                  "Report~" + std::to_string(i) + ".doc");
    // "~10" takes three of the eight characters, so only five letters of the base remain: "Repor"
    // + "~10". Keeping six would make a base of nine.
    EXPECT_EQ(table.ShortNameFor("/in/", "Report Tenth.doc"), "Repor~10.doc");
    // Nothing left to shorten to: refused.
    EXPECT_EQ(table.ShortNameFor("/in/", "   "), "");
    // Blanks and dots are both dropped, which leaves an empty base. The empty string tells the
    // caller that there is no short name to use.
    EXPECT_EQ(table.ShortNameFor("/in/", "  . ."), "");
    EXPECT_EQ(table.ShortNameFor("/in/", ". ."), "");
    // After Clear the numbering starts again, so the name that held number 2 before now gets 1.
    table.Clear();
    EXPECT_EQ(table.ShortNameFor("/in/", "Report February.doc"), "Report~1.doc");
}

// Fixture for the tests that need a real folder. The short-name table is a global that outlives a
// test, so it is emptied on both sides; otherwise names left by one test would shift the "~1" and
// "~2" that another expects.
class LfnFilesTest : public disk_test::CDiskImageTest
{
protected:
    void SetUp() override
    {
        // The base class goes first here and last in TearDown, so its part of the set-up surrounds
        // everything this class does.
        disk_test::CDiskImageTest::SetUp();
        g_shortNameTable.Clear();
    }
    void TearDown() override
    {
        g_shortNameTable.Clear();
        disk_test::CDiskImageTest::TearDown();
    }
    // Names are appended to m_folder without a separator, so m_folder has to end in one. The full
    // path is returned for use in later calls.
    std::string MakeFile(const std::string& name, const std::string& bytes)
    {
        const std::string path = m_folder + name;
        WriteFileBytes(path, bytes);
        return path;
    }
};

// Two long names that shorten alike are both kept when they are written in
// 8.3 mode through the table.
TEST_F(LfnFilesTest, ClashingShortNamesDoNotOverwriteEachOther)
{
    // Mode 0 for the whole test. The scope puts the old mode back even if one of the ASSERTs below
    // returns early.
    CLongNameModeScope mode(0);
    const std::vector<std::pair<std::string, std::string>> files = {{"Report January.doc", "january"},
                                                                    {"Report February.doc", "february"}};
    for (const auto& file : files) {
        // Plain shortening would turn both names into "Report~1.doc". The table remembers the
        // first and answers "Report~2.doc" for the second.
        const std::string name = g_shortNameTable.ShortNameFor(m_folder, file.first);
        int handle = -1;
        // The truncate flag is what makes a clash visible: if both names came out alike, the
        // second open would empty the file that already holds "january".
        ASSERT_EQ(OpenFileCompat("test", m_folder + name, kOpenCreate | kOpenTruncate | kOpenReadWrite | kOpenBinary,
                                 handle),
                  0);
        // The write is compared with the full length, so a short write stops the test here and
        // does not show up later as a puzzling content mismatch.
        ASSERT_EQ(::write(handle, file.second.data(), file.second.size()), static_cast<ssize_t>(file.second.size()));
        EXPECT_EQ(CloseFileCompat("test", handle), 0);
    }
    EXPECT_EQ(ReadFileBytes(m_folder + "Report~1.doc"), "january");
    EXPECT_EQ(ReadFileBytes(m_folder + "Report~2.doc"), "february");
}

TEST_F(LfnFilesTest, OpenFlagTable)
{
    struct Case
    {
        const char* what;
        uint32_t flags;
        bool existsBefore;
        int result;
        int error;              // errno on failure
        const char* contentAfter;  // null: the file does not exist afterwards
    };
    // Create with no access mode and no truncate acts as an exclusive create, so an existing file
    // gives EEXIST and keeps its content. Adding read-write opens the existing file as it is, and
    // adding truncate empties it. Truncating through a read-only open and the access value 3 are
    // refused with EINVAL before the content is touched.
    const Case cases[] = {
        {"create alone, existing: exclusive added", kOpenCreate, true, -1, EEXIST, "old"},
        {"create alone with binary, existing", kOpenCreate | kOpenBinary, true, -1, EEXIST, "old"},
        {"create alone, missing", kOpenCreate, false, 0, 0, ""},
        {"create read-write, existing: kept", kOpenCreate | kOpenReadWrite | kOpenBinary, true, 0, 0, "old"},
        {"create truncate, existing: emptied", kOpenCreate | kOpenTruncate | kOpenReadWrite | kOpenBinary, true, 0,
         0, ""},
        {"truncate without create, existing", kOpenTruncate | kOpenWriteOnly | kOpenBinary, true, 0, 0, ""},
        {"no create, missing", kOpenReadWrite | kOpenBinary, false, -1, ENOENT, nullptr},
        {"read only, existing", kOpenReadOnly | kOpenBinary, true, 0, 0, "old"},
        {"truncate through read only", kOpenTruncate | kOpenReadOnly, true, -1, EINVAL, "old"},
        {"no access mode 3", 3, true, -1, EINVAL, "old"},
        {"exclusive create, missing", kOpenCreate | kOpenExclusive | kOpenWriteOnly, false, 0, 0, ""},
    };
    // The table holds for long-name mode. In 8.3 mode create with read-write behaves differently,
    // as ShortNameModeCreatesRealFiles shows.
    CLongNameModeScope mode(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All rows share one path, so each starts by removing it and then writes "old" only where
        // the row wants an existing file. The rows therefore do not depend on their order.
        const std::string path = m_folder + "flags.bin";
        ::unlink(path.c_str());
        if (c.existsBefore)
            WriteFileBytes(path, "old");
        // A value that no open here is expected to return. It shows that a failed open really
        // stores -1 in the handle and does not just leave it alone.
        int handle = 12345;
        // Cleared so that an errno left by the unlink above, ENOENT for example, cannot pass for
        // the result of the open.
        errno = 0;
        EXPECT_EQ(OpenFileCompat("test", path, c.flags, handle), c.result);
        if (c.result == 0) {
            EXPECT_GE(handle, 0);
            EXPECT_EQ(CloseFileCompat("test", handle), 0);
        } else {
            EXPECT_EQ(handle, -1);
            EXPECT_EQ(errno, c.error);
        }
        // A null content asks for no file at all, which differs from an empty string: a failed
        // open without create must not leave an empty file behind.
        if (c.contentAfter == nullptr)
            EXPECT_FALSE(Exists(path));
        else
            EXPECT_EQ(ReadFileBytes(path), c.contentAfter);
    }
}

TEST_F(LfnFilesTest, AppendAndPermissionFlagsAreTranslated)
{
    const std::string path = MakeFile("log.txt", "abc");
    const int appended = OpenShared(path, kOpenWriteOnly | kOpenAppend | kOpenBinary, kPermissionReadWrite);
    ASSERT_GE(appended, 0);
    // Moves the position to the start on purpose. In append mode the system writes at the end
    // regardless of the position, so "abc" becomes "abcZ"; without the flag it would become "Zbc".
    ASSERT_EQ(::lseek(appended, 0, SEEK_SET), 0);
    ASSERT_EQ(::write(appended, "Z", 1), 1);
    EXPECT_EQ(CloseFileCompat("test", appended), 0);
    EXPECT_EQ(ReadFileBytes(path), "abcZ");

    // Without the write permission the new file has no write bit at all.
    const mode_t oldMask = ::umask(022);
    const std::string readOnly = m_folder + "ro.bin";
    // The umask belongs to the whole process and also limits the mode of a new file. It is set to
    // 022 just around the open, so the result does not depend on who runs the test, and is put
    // back before any check can leave the test.
    const int created = OpenShared(readOnly, kOpenCreate | kOpenReadWrite, kPermissionRead);
    ::umask(oldMask);
    ASSERT_GE(created, 0);
    ASSERT_EQ(::write(created, "x", 1), 1);  // the creating handle may still write
    EXPECT_EQ(CloseFileCompat("test", created), 0);
    // 0444 has no bits in common with the mask 022, so all three read bits survive and there is no
    // write bit.
    EXPECT_EQ(ModeOf(readOnly) & 0777, 0444u);
    const std::string readWrite = m_folder + "rw.bin";
    const mode_t oldMask2 = ::umask(022);
    const int createdRw = OpenShared(readWrite, kOpenCreate | kOpenReadWrite, kPermissionReadWrite);
    ::umask(oldMask2);
    ASSERT_GE(createdRw, 0);
    EXPECT_EQ(CloseFileCompat("test", createdRw), 0);
    // The mask 022 rules out the write bits for group and others, so 0644 is the most a readable
    // and writable file can show here.
    EXPECT_EQ(ModeOf(readWrite) & 0777, 0644u);
}

TEST_F(LfnFilesTest, OpensRefuseWhatIsNoRegularFile)
{
    // The content is what proves that no open went through the link with truncation: a single such
    // open would leave this file empty.
    const std::string target = MakeFile("target.txt", "precious");
    const std::string link = m_folder + "link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string fifo = m_folder + "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = m_folder + "folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);

    // Creating or emptying a file never goes through a link to its target.
    int handle = 0;
    // Truncation is asked for together with create, so following the link would destroy the
    // target. The open has to fail on the link itself, and the target is read back to make sure.
    EXPECT_EQ(OpenFileCompat("test", link, kOpenCreate | kOpenTruncate | kOpenReadWrite | kOpenBinary, handle), -1);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(ReadFileBytes(target), "precious");
    {
        // Repeats the refusal in 8.3 mode, without the read-write and binary flags, because the
        // mode changes how create is handled. The inner block ends the mode before the reading
        // part.
        CLongNameModeScope mode(0);
        EXPECT_EQ(OpenFileCompat("test", link, kOpenCreate | kOpenTruncate, handle), -1);
        EXPECT_EQ(ReadFileBytes(target), "precious");
    }
    // Reading through a link is allowed.
    ASSERT_EQ(OpenFileCompat("test", link, kOpenReadOnly | kOpenBinary, handle), 0);
    char bytes[8] = {};
    // "precious" has exactly eight bytes, so a full buffer means the whole target was read through
    // the link.
    EXPECT_EQ(::read(handle, bytes, sizeof bytes), 8);
    EXPECT_EQ(CloseFileCompat("test", handle), 0);

    // A FIFO without a writer does not block the open, and a folder is no file.
    for (const std::string& path : {fifo, folder}) {
        // A plain read-only open of a FIFO waits until some process opens it for writing. None
        // does here, so an open that blocks would hang the test and not fail it.
        EXPECT_EQ(OpenFileCompat("test", path, kOpenReadOnly | kOpenBinary, handle), -1) << path;
        // Both kinds give the same error, so a caller can tell "not a regular file" from a missing
        // one, which gives ENOENT in the flag table.
        EXPECT_EQ(errno, EINVAL) << path;
        EXPECT_EQ(handle, -1);
    }
}

// In 8.3 mode a create makes a real file with a usable handle.
TEST_F(LfnFilesTest, ShortNameModeCreatesRealFiles)
{
    CLongNameModeScope mode(0);
    const std::string path = m_folder + "NEW.TXT";
    int handle = -1;
    // No access mode is given, yet the handle must be usable both ways: the lines below write five
    // bytes, go back to the start and read them again through it.
    ASSERT_EQ(OpenFileCompat("test", path, kOpenCreate | kOpenBinary, handle), 0);
    ASSERT_GE(handle, 0);
    ASSERT_EQ(::write(handle, "hello", 5), 5);
    ASSERT_EQ(::lseek(handle, 0, SEEK_SET), 0);
    char back[5] = {};
    EXPECT_EQ(::read(handle, back, 5), 5);  // opened for reading and writing
    EXPECT_EQ(std::string(back, 5), "hello");
    EXPECT_EQ(CloseFileCompat("test", handle), 0);
    EXPECT_EQ(ReadFileBytes(path), "hello");

    // Create without truncate must not replace an existing file ...
    EXPECT_EQ(OpenFileCompat("test", path, kOpenCreate | kOpenReadWrite, handle), -1);
    // Long-name mode opens and keeps an existing file for create with read-write. In 8.3 mode the
    // same request is refused, so here truncate is the only way shown to create over an existing
    // file.
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(ReadFileBytes(path), "hello");
    // ... with truncate it empties it.
    ASSERT_EQ(OpenFileCompat("test", path, kOpenCreate | kOpenTruncate | kOpenReadWrite, handle), 0);
    EXPECT_EQ(CloseFileCompat("test", handle), 0);
    EXPECT_EQ(ReadFileBytes(path), "");
    // Without create it opens an existing file.
    ASSERT_EQ(OpenFileCompat("test", path, kOpenReadWrite, handle), 0);
    EXPECT_EQ(CloseFileCompat("test", handle), 0);

    int created = -1;
    // These calls return a Windows error number and not -1 with errno. On failure the handle is
    // -1, and success is 0.
    EXPECT_EQ(dos_creatnew(path, 0, created), kWinErrorFileExists);
    EXPECT_EQ(created, -1);
    // The read-only attribute becomes a file without write bits, yet the creating call still hands
    // back an open handle, which has to be closed.
    ASSERT_EQ(dos_creat(m_folder + "RO.TXT", kDosAttrReadOnly, created), 0u);
    EXPECT_EQ(CloseFileCompat("test", created), 0);
    EXPECT_EQ(ModeOf(m_folder + "RO.TXT") & 0222, 0u);
}

TEST_F(LfnFilesTest, AttributesOnAFileSystemWithoutThem)
{
    // Both modes must give the same answers on a file system that keeps no DOS attributes, so the
    // whole body runs once for each.
    for (uint8_t longNames : {uint8_t(1), uint8_t(0)}) {
        SCOPED_TRACE(int(longNames));
        CLongNameModeScope mode(longNames);
        const std::string file = MakeFile("plain.txt", "p");
        // Set anew in each round, since the round before leaves 0644. Starting with the group's
        // write bit shows that it is lost: 0664 goes to 0444 with read-only and comes back as
        // 0644, with the owner's bit alone.
        ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
        // A value that is no expected result, so the zero checked below must have been written by
        // the call.
        uint16_t out = 0x5555;
        EXPECT_EQ(GetFileAttributesCompat(file, out), 0);
        EXPECT_EQ(out, 0);

        // Read-only takes every write bit away and gives back the owner's.
        EXPECT_EQ(SetFileAttributesCompat(file, kDosAttrReadOnly | kDosAttrArchive), 0);
        EXPECT_EQ(ModeOf(file) & 0777, 0444u);
        // The answer comes back both as the return value and in out. The archive attribute was set
        // together with read-only but is not reported, because nothing here can store it.
        EXPECT_EQ(GetFileAttributesCompat(file, out), kDosAttrReadOnly);
        EXPECT_EQ(out, kDosAttrReadOnly);
        EXPECT_EQ(SetFileAttributesCompat(file, 0), 0);
        EXPECT_EQ(ModeOf(file) & 0777, 0644u);

        // Hidden and system are accepted without being kept.
        EXPECT_EQ(SetFileAttributesCompat(file, kDosAttrHidden | kDosAttrSystem), 0);
        EXPECT_EQ(GetFileAttributesCompat(file, out), 0);

        // A dot file counts as hidden, a folder as a folder; a folder marked
        // read-only stays writable.
        const std::string dotFile = MakeFile(".config", "c");
        EXPECT_EQ(GetFileAttributesCompat(dotFile, out), kDosAttrHidden);
        // The folder stays after the round, so the mode is part of its name. With one fixed name
        // mkdir would fail in the second round.
        const std::string folder = m_folder + "dir" + std::to_string(longNames);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        // A separator at the end of the path does not stop the folder from being recognised.
        EXPECT_EQ(GetFileAttributesCompat(folder + "/", out), kDosAttrDirectory);
        EXPECT_EQ(SetFileAttributesCompat(folder, kDosAttrReadOnly), 0);
        // Setting read-only on a folder returns 0 but changes nothing. Without its write bit no
        // files could be created in it.
        EXPECT_EQ(ModeOf(folder) & 0777, 0755u);

        // A missing path fails in both modes, and says so in the out value.
        out = 0;
        // 0xFFFF has more bits set than the attributes used here, so a caller can tell it from a
        // real answer. The setter reports the same missing path with 1.
        EXPECT_EQ(GetFileAttributesCompat(m_folder + "missing", out), 0xFFFF);
        EXPECT_EQ(out, 0xFFFF);
        EXPECT_EQ(SetFileAttributesCompat(m_folder + "missing", 0), 1);
        ::unlink(dotFile.c_str());
    }
    // dos_getfileattr leaves the value alone on failure, unlike GetFileAttributesCompat, which
    // stores 0xFFFF. The 77 has to survive the call for the missing file.
    uint32_t attributes = 77;
    EXPECT_EQ(dos_getfileattr(m_folder + "missing", attributes), kWinErrorFileNotFound);
    EXPECT_EQ(attributes, 77u);
    // The last change in the loop set hidden and system on this file, which were not kept, so it
    // reads as having no attributes.
    EXPECT_EQ(dos_getfileattr(m_folder + "plain.txt", attributes), 0u);
    EXPECT_EQ(attributes, 0u);
    EXPECT_EQ(dos_setfileattr(m_folder + "plain.txt", kDosAttrReadOnly), 0u);
    EXPECT_EQ(ModeOf(m_folder + "plain.txt") & 0222, 0u);
    EXPECT_EQ(dos_setfileattr(m_folder + "missing", 0), 1u);
}

TEST_F(LfnFilesTest, DeleteFileForcedTable)
{
    const std::string readOnly = MakeFile("ro.txt", "r");
    // The file has no write bit, which a forced delete has to get past. The plain file beside it
    // shows that the normal case gives the same result.
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
    const std::string plain = MakeFile("plain.txt", "p");
    const std::string folder = m_folder + "folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    struct Case
    {
        std::string path;
        uint8_t result;
        bool existsAfter;
    };
    // Three results are told apart: 0 for deleted, 1 for a missing path and 3 for a folder. The
    // rows have paths of their own, so their order does not matter.
    const Case cases[] = {
        {readOnly, 0, false},
        {plain, 0, false},
        {m_folder + "missing", 1, false},
        {folder, 3, true},  // a folder is no file: it stays
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DeleteFileForced(c.path), c.result) << c.path;
        EXPECT_EQ(Exists(c.path), c.existsAfter) << c.path;
    }
}

TEST_F(LfnFilesTest, TruncateFileEmptiesFromTheStart)
{
    const std::string path = MakeFile("t.bin", "0123456789");
    int handle = -1;
    ASSERT_EQ(OpenFileCompat("test", path, kOpenReadWrite | kOpenBinary, handle), 0);
    // Puts the position past the new end of the file. Shrinking a file does not move the position
    // by itself, so a write at 7 would give seven zero bytes and then "ab".
    ASSERT_EQ(::lseek(handle, 7, SEEK_SET), 7);
    // Must shrink the file and also take the position back to 0, which the content check after the
    // write confirms.
    EXPECT_EQ(TruncateFile(handle, 0), 0);
    ASSERT_EQ(::write(handle, "ab", 2), 2);
    EXPECT_EQ(CloseFileCompat("test", handle), 0);
    EXPECT_EQ(ReadFileBytes(path), "ab");  // no hole left before the new bytes
    // These two handle values stand for no file on disk. Truncating them counts as done, while -1
    // is an error.
    EXPECT_EQ(TruncateFile(kSharedMemoryHandle, 0), 0);
    EXPECT_EQ(TruncateFile(kNullEndpointHandle, 0), 0);
    EXPECT_EQ(TruncateFile(-1, 0), -1);
}

TEST_F(LfnFilesTest, FoldersAreMadeWithShortNamesIn83Mode)
{
    {
        // The block ends the long-name mode before the 8.3 mode begins. The long-named folder
        // stays on disk beside the short ones.
        CLongNameModeScope mode(1);
        EXPECT_EQ(MakeDirectoryCompat(m_folder + "Program Files"), 0);
        EXPECT_TRUE(S_ISDIR(ModeOf(m_folder + "Program Files")));
    }
    CLongNameModeScope mode(0);
    EXPECT_EQ(MakeDirectoryCompat(m_folder + "Program Files"), 0);
    // The separator at the end is not part of the name. "Program Folder" shortens to the same
    // "Progra" as the folder before it, so the table gives it number 2.
    EXPECT_EQ(MakeDirectoryCompat(m_folder + "Program Folder/"), 0);
    EXPECT_EQ(MakeDirectoryCompat(m_folder + "SHORT"), 0);
    EXPECT_TRUE(S_ISDIR(ModeOf(m_folder + "Progra~1")));
    EXPECT_TRUE(S_ISDIR(ModeOf(m_folder + "Progra~2")));
    EXPECT_TRUE(S_ISDIR(ModeOf(m_folder + "SHORT")));
    // "SHORT" is a valid 8.3 name and stands for itself, so making it twice hits the same folder.
    // It is refused and not given a number.
    EXPECT_EQ(MakeDirectoryCompat(m_folder + "SHORT"), -1);
    EXPECT_EQ(errno, EEXIST);

    // The current folder belongs to the whole process. It is saved here and restored at the end so
    // that later tests do not run in a folder of this one.
    char here[4096] = {};
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    EXPECT_EQ(ChangeDirectory(m_folder + "Progra~1"), 0);
    char now[4096] = {};
    ASSERT_NE(::getcwd(now, sizeof now), nullptr);
    // getcwd gives the path without a final separator, so one is added to both sides of the
    // comparison.
    EXPECT_EQ(std::string(now) + "/", m_folder + "Progra~1/");
    EXPECT_EQ(ChangeDirectory(m_folder + "missing"), -1);
    ASSERT_EQ(ChangeDirectory(here), 0);
}

// Holds copies of what one find reported. The record is overwritten by every successful next find,
// so its fields cannot simply be pointed to.
struct FoundEntry
{
    uint8_t attributes;
    uint32_t size;
    uint64_t size64;
    std::string shortName;
};

// Runs a whole find and returns the entries by name. A find without a match gives an empty map,
// and the record must then be closed already. Directory order is not fixed, so a map suits the
// comparisons better than a list.
std::map<std::string, FoundEntry> FindAll(const std::string& pattern)
{
    std::map<std::string, FoundEntry> found;
    LfnFindRecord record;
    if (lfn_findfirst(pattern, 0x37, record) != 0) {
        EXPECT_FALSE(record.IsOpen());
        return found;
    }
    EXPECT_TRUE(record.IsOpen());
    // The first find has already filled the record, so the body runs before lfn_findnext is asked.
    // A plain while loop would lose the first entry.
    do {
        // emplace does not replace an existing key but reports false, which is how an entry
        // delivered twice is noticed.
        EXPECT_TRUE(found.emplace(record.longName, FoundEntry{record.attributes, record.size, record.size64,
                                                             record.shortName})
                        .second)
            << "found twice: " << record.longName;
    } while (lfn_findnext(record) == 0);
    lfn_findclose(record);
    EXPECT_FALSE(record.IsOpen());
    return found;
}

TEST_F(LfnFilesTest, FindReturnsFilesAndFolders)
{
    MakeFile("a.txt", "hello");
    MakeFile("b.txt", "x");
    MakeFile(".hidden", "h");
    const std::string readOnly = MakeFile("ro.dat", "r");
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
    // truncate makes a sparse file: its size is 5 GiB, but hardly any disk space is used. The size
    // is chosen to need more than 32 bits.
    ASSERT_EQ(RunCommand("truncate -s 5G " + Quoted(m_folder + "big.img")).exitCode, 0);
    ASSERT_EQ(::mkdir((m_folder + "Program Files").c_str(), 0755), 0);
    // Three links for three rules: one to a file is found as that file, one to a folder is left
    // out, and one whose target does not exist is left out too.
    ASSERT_EQ(::symlink((m_folder + "a.txt").c_str(), (m_folder + "to-file").c_str()), 0);
    ASSERT_EQ(::symlink((m_folder + "Program Files").c_str(), (m_folder + "to-folder").c_str()), 0);
    ASSERT_EQ(::symlink((m_folder + "nothing").c_str(), (m_folder + "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((m_folder + "fifo").c_str(), 0600), 0);

    const std::map<std::string, FoundEntry> found = FindAll(m_folder + "*");

    // The same set as find(1) gives for folders, files and links to files.
    const disk_test::CommandResult listed =
        RunCommand("cd " + Quoted(m_folder) + " && find . -mindepth 1 -maxdepth 1 \\( -type d -o -type f -o "
                   "\\( -type l -xtype f \\) \\) -printf '%f\\n'");
    ASSERT_EQ(listed.exitCode, 0);
    // -mindepth 1 keeps find(1) from listing the starting folder, and it does not list "..", so
    // both are added by hand. The calls under test do return them.
    std::set<std::string> expected = {".", ".."};
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);)
        expected.insert(line);
    std::set<std::string> names;
    for (const auto& entry : found)
        names.insert(entry.first);
    EXPECT_EQ(names, expected);
    // The set comparison already covers this. The sum states the rule directly: FIFOs, dangling
    // links and links to folders do not appear.
    EXPECT_EQ(names.count("fifo") + names.count("dangling") + names.count("to-folder"), 0u);

    struct Case
    {
        const char* name;
        uint8_t attributes;
        uint64_t size;
        const char* shortName;
    };
    // A short name is given only when the name itself is valid 8.3, since this file system stores
    // none. ".hidden" and "Program Files" therefore have an empty one. The link has size 5, the
    // length of "hello" in its target and not that of the link.
    const Case cases[] = {
        {"a.txt", 0, 5, "a.txt"},
        {".hidden", kDosAttrHidden, 1, ""},
        {"ro.dat", kDosAttrReadOnly, 1, "ro.dat"},
        {"big.img", 0, 5368709120ull, "big.img"},
        {"Program Files", kDosAttrDirectory, 0, ""},
        {"to-file", 0, 5, "to-file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto it = found.find(c.name);
        // An ASSERT, because the lines below use the iterator and it must not be the end.
        ASSERT_NE(it, found.end());
        EXPECT_EQ(it->second.attributes, c.attributes);
        EXPECT_EQ(it->second.size64, c.size);
        // Checks that the 32-bit size is exactly the low half of the whole one and is not capped
        // at the largest value.
        EXPECT_EQ(it->second.size, static_cast<uint32_t>(c.size & 0xFFFFFFFFu));
        EXPECT_EQ(it->second.shortName, c.shortName);
    }
    // stat(1) agrees on the size that the low 32 bits alone would hide.
    const disk_test::CommandResult size = RunCommand("stat -c %s " + Quoted(m_folder + "big.img"));
    EXPECT_EQ(std::stoull(size.output), found.at("big.img").size64);
    // 5368709120 - 4294967296 = 1073741824: on its own the 32-bit field would make the 5 GiB file
    // look like 1 GiB.
    EXPECT_EQ(found.at("big.img").size, 1073741824u);
}

TEST_F(LfnFilesTest, FindPatterns)
{
    MakeFile("a.txt", "1");
    MakeFile("b.txt", "2");
    MakeFile("ab.txt", "3");
    MakeFile("A.TXT", "4");
    MakeFile("noext", "5");
    struct Case
    {
        std::string pattern;
        std::set<std::string> names;
    };
    // Matching respects case, so "*.txt" leaves out "A.TXT". "*.*" follows the DOS rule and also
    // finds names without a dot, such as "noext". "*x*t" needs an x somewhere before a final t. A
    // folder path with nothing after its separator finds nothing.
    const Case cases[] = {
        {m_folder + "*.txt", {"a.txt", "b.txt", "ab.txt"}},
        {m_folder + "?.txt", {"a.txt", "b.txt"}},
        {m_folder + "a*", {"a.txt", "ab.txt"}},
        {m_folder + "*.*", {".", "..", "a.txt", "b.txt", "ab.txt", "A.TXT", "noext"}},
        {m_folder + "a.txt", {"a.txt"}},
        {m_folder + "A.TXT", {"A.TXT"}},
        {m_folder + "*x*t", {"a.txt", "b.txt", "ab.txt", "noext"}},
        {m_folder + "*.doc", {}},
        {m_folder + "missing", {}},
        {m_folder + "nofolder/*", {}},
        {m_folder, {}},
    };
    for (const Case& c : cases) {
        std::set<std::string> names;
        for (const auto& entry : FindAll(c.pattern))
            names.insert(entry.first);
        EXPECT_EQ(names, c.names) << c.pattern;
    }

    // A relative pattern searches the current folder.
    char here[4096] = {};
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(ChangeDirectory(m_folder), 0);
    std::set<std::string> relative;
    for (const auto& entry : FindAll("?.txt"))
        relative.insert(entry.first);
    // Returns to the old folder before the result is compared.
    ASSERT_EQ(ChangeDirectory(here), 0);
    EXPECT_EQ(relative, (std::set<std::string>{"a.txt", "b.txt"}));
}

TEST_F(LfnFilesTest, FindNextAtTheEndKeepsTheLastEntry)
{
    MakeFile("only.txt", "x");
    LfnFindRecord record;
    ASSERT_EQ(lfn_findfirst(m_folder + "*.txt", 0, record), 0);
    EXPECT_STREQ(record.longName, "only.txt");
    // Asked twice, because reaching the end must not change the state: the second call gives -1
    // again, and the record still shows the last entry found.
    EXPECT_EQ(lfn_findnext(record), -1);
    EXPECT_EQ(lfn_findnext(record), -1);
    EXPECT_STREQ(record.longName, "only.txt");
    EXPECT_EQ(record.size, 1u);
    // A single-name find has no next entry either.
    LfnFindRecord single;
    // A pattern without wildcards names one file, so the first find is already the whole result.
    ASSERT_EQ(lfn_findfirst(m_folder + "only.txt", 0, single), 0);
    EXPECT_EQ(lfn_findnext(single), -1);
    // A failed first find closes what the record held.
    ASSERT_TRUE(record.IsOpen());
    // Reuses the record that is still open from the find above. After the failure it must be
    // closed, so the caller does not have to close it first.
    EXPECT_EQ(lfn_findfirst(m_folder + "none*", 0, record), -1);
    EXPECT_FALSE(record.IsOpen());
    // Closing a record that is already closed is allowed, and a next find on it simply reports
    // that there is nothing more.
    lfn_findclose(record);
    EXPECT_EQ(lfn_findnext(record), -1);
}

TEST_F(LfnFilesTest, FindNextTraceLine)
{
    MakeFile("a.txt", "1");
    MakeFile("Long Name.txt", "2");
    // The view and the log level are globals. Both are saved here and put back once the two
    // captures are done.
    const CTextView savedView = g_mainView;
    const uint32_t savedLevel = g_logLevel;
    g_mainView = CTextView();  // width 0: the text goes to the standard output
    g_logLevel = 0x10;
    ::testing::internal::CaptureStdout();
    LfnFindRecord record;
    ASSERT_EQ(lfn_findfirst(m_folder + "*.txt", 0, record), 0);
    // The order in a folder is not fixed, so the test notes which name came first and works out
    // from it which one the trace must show.
    const std::string first = record.longName;
    while (lfn_findnext(record) == 0) {
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    // With 0x10 the line appears and with 0x0F it does not, so the level has to reach 16 before
    // the trace is written.
    g_logLevel = 0x0F;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(lfn_findfirst(m_folder + "*.txt", 0, record), 0);
    while (lfn_findnext(record) == 0) {
    }
    const std::string quiet = ::testing::internal::GetCapturedStdout();
    g_logLevel = savedLevel;
    g_mainView = savedView;

    // The first find writes no line; every next one does.
    const std::string second = first == "a.txt" ? "Long Name.txt" : "a.txt";
    // "a.txt" is its own short name, while "Long Name.txt" has none on this file system and shows
    // empty quotes.
    const std::string alt = second == "a.txt" ? "a.txt" : "";
    // The whole output is compared, so exactly one line is expected: the next find that reaches
    // the end writes nothing.
    EXPECT_EQ(out, "DBG: lfn_findnext is '" + second + "'  alt='" + alt + "'\n");
    EXPECT_EQ(quiet, "");
}

// DOS date and time set on a file come back from a find unchanged, across
// the summer-time changes of two zones; checked against date(1) for the
// moment itself.
TEST_F(LfnFilesTest, DosTimesRoundTripThroughAFind)
{
    struct Day
    {
        unsigned year, month, day;
    };
    // The last row is the final day a date word can hold: the year field has seven bits and
    // reaches 127, which is 2107.
    const Day days[] = {
        {2023, 3, 26}, {2023, 10, 29},  // Europe
        {2023, 3, 12}, {2023, 11, 5},   // America
        {2008, 2, 1},  {2107, 12, 31},
    };
    // All seconds are even, because the time word counts steps of two and an odd second could not
    // come back unchanged. 01:30, 02:30 and 03:30 lie before, in and after the hour the clocks
    // change.
    const unsigned times[][3] = {{0, 0, 0}, {1, 30, 0}, {2, 30, 0}, {3, 30, 10}, {12, 0, 58}, {23, 59, 58}};
    const std::string path = MakeFile("stamped.txt", "s");
    for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
        // The zone holds for both sides of the comparison, the calls under test and the date
        // command, and is put back before the next one begins.
        CTimeZoneScope scope(zone);
        for (const Day& day : days) {
            for (const auto& t : times) {
                char text[32];
                std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", day.year, day.month, day.day, t[0],
                              t[1], t[2]);
                SCOPED_TRACE(testing::Message() << zone << " " << text);
                const uint16_t date = DateWord(day.year - 1980, day.month, day.day);
                const uint16_t time = TimeWord(t[0], t[1], t[2] / 2);
                ASSERT_EQ(SetFileDosDateTime(path, date, time), 0);

                // The moment as date(1) reads the local time; a time the
                // clocks skip is refused by it and read as standard time by us,
                // one hour on.
                const disk_test::CommandResult moment =
                    RunCommand(std::string("date -d '") + text + "' +%s 2>/dev/null");
                struct stat status = {};
                ASSERT_EQ(::stat(path.c_str(), &status), 0);
                // Access and modification time are both set to the same second. The find reports
                // from one file time, but a caller of stat may look at either.
                EXPECT_EQ(status.st_atim.tv_sec, status.st_mtim.tv_sec);
                LfnFindRecord record;
                ASSERT_EQ(lfn_findfirst(path, 0, record), 0);
                EXPECT_EQ(record.date, date);
                if (moment.exitCode == 0) {
                    // In the hour that repeats, date(1) and the C library may
                    // take different ones of its two moments; the words above
                    // and here show the same local time either way.
                    const long long shift = static_cast<long long>(status.st_mtim.tv_sec) - std::stoll(moment.output);
                    EXPECT_TRUE(shift == 0 || shift == 3600 || shift == -3600) << shift;
                    EXPECT_EQ(record.time, time);
                } else {
                    // On 2023-03-26 in Berlin 02:30 does not exist. Read as standard time it is
                    // 01:30 UTC, which the clock shows as 03:30, so the hour comes back one
                    // higher.
                    EXPECT_EQ(record.time, TimeWord(t[0] + 1, t[1], t[2] / 2)) << "a skipped hour";
                }
                // Both finds agree.
                LfnFindRecord folder;
                // One find names the file and the other uses a wildcard. They must report the same
                // date and time for it.
                ASSERT_EQ(lfn_findfirst(m_folder + "*.txt", 0, folder), 0);
                EXPECT_EQ(folder.date, record.date);
                EXPECT_EQ(folder.time, record.time);
            }
        }
        // A file of 1970 is dated 1980-01-01 00:00:00; one beyond 2107 gets
        // the last moment of 2107.
        ASSERT_EQ(RunCommand("touch -d @0 " + Quoted(path)).exitCode, 0);
        LfnFindRecord old;
        ASSERT_EQ(lfn_findfirst(path, 0, old), 0);
        // Year field 0 stands for 1980, the earliest year a date word can hold, so older files are
        // moved up to its first moment.
        EXPECT_EQ(old.date, DateWord(0, 1, 1));
        EXPECT_EQ(old.time, 0);
        ASSERT_EQ(RunCommand("touch -d '2200-01-01 00:00:00' " + Quoted(path)).exitCode, 0);
        LfnFindRecord late;
        ASSERT_EQ(lfn_findfirst(path, 0, late), 0);
        EXPECT_EQ(late.date, DateWord(127, 12, 31));
        // The field value 29 means 58 seconds, the last step of a minute, so this is the latest
        // valid time and 23:59:59 cannot be expressed.
        EXPECT_EQ(late.time, TimeWord(23, 59, 29));
    }
}

TEST_F(LfnFilesTest, InvalidDosTimesAreNotSet)
{
    CTimeZoneScope scope("UTC");
    const std::string path = MakeFile("keep.txt", "k");
    // Gives the file a known, valid time first, so a refused call that still changed something
    // would be seen.
    ASSERT_EQ(RunCommand("touch -d '2010-05-05 05:05:04' " + Quoted(path)).exitCode, 0);
    struct stat before = {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Each row breaks one rule: month 0, 29 February 2001 (year field 21, not a leap year), hour
    // 24, and second field 30, which would mean 60 seconds. The bit fields can hold all of these,
    // so the words themselves do not prevent them.
    const uint16_t cases[][2] = {
        {DateWord(28, 0, 1), TimeWord(1, 1, 1)},
        {DateWord(21, 2, 29), TimeWord(1, 1, 1)},
        {DateWord(28, 1, 1), TimeWord(24, 0, 0)},
        {DateWord(28, 1, 1), TimeWord(1, 1, 30)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SetFileDosDateTime(path, c[0], c[1]), 1);
        struct stat after = {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    }
    // The date is valid here, so the 1 comes from the missing path. The check after it makes sure
    // that the call does not create the file the way touch would.
    EXPECT_EQ(SetFileDosDateTime(m_folder + "missing", DateWord(28, 1, 1), 0), 1);
    EXPECT_FALSE(Exists(m_folder + "missing"));
}

// On a FAT file system the attributes and short names are the real ones:
// what the calls set, mtools reads from the image afterwards.
TEST_F(LfnFilesTest, FatAttributesAndShortNamesReadBackWithMtools)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    ZT_REQUIRE_TOOL("mattrib");
    ZT_REQUIRE_TOOL("fsck.fat");
    const std::string image = m_folder + "fat.img";
    const std::string mountPoint = m_folder + "mnt";
    // -C creates the image file itself, and 1440 counts blocks of 1024 bytes, a 1.44 MB floppy.
    // The sbin folders are added because they are often not in an ordinary user's PATH.
    ASSERT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin mkfs.fat -C " + Quoted(image) + " 1440 >/dev/null").exitCode, 0);
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    CFatMount unmount(image, mountPoint);
    // Mounting depends on the rights of whoever runs the tests, so a refusal skips this test and
    // does not fail it.
    if (!unmount.mounted)
        GTEST_SKIP() << "a FAT image cannot be mounted here";
    const std::string root = mountPoint + "/";

    int handle = -1;
    ASSERT_EQ(OpenFileCompat("test", root + "Report January.doc", kOpenCreate | kOpenReadWrite | kOpenBinary, handle),
              0);
    EXPECT_EQ(CloseFileCompat("test", handle), 0);
    ASSERT_EQ(OpenFileCompat("test", root + "SYS.BIN", kOpenCreate | kOpenReadWrite | kOpenBinary, handle), 0);
    EXPECT_EQ(CloseFileCompat("test", handle), 0);
    {
        // Only this folder is made in 8.3 mode, so the name "Progra~1" is chosen by the short-name
        // table. The short name of the document is made by the FAT driver.
        CLongNameModeScope mode(0);
        EXPECT_EQ(MakeDirectoryCompat(root + "Program Files"), 0);
    }
    EXPECT_EQ(SetFileAttributesCompat(root + "Report January.doc", kDosAttrReadOnly | kDosAttrHidden | kDosAttrArchive),
              0);
    EXPECT_EQ(SetFileAttributesCompat(root + "SYS.BIN", kDosAttrSystem), 0);
    uint16_t attributes = 0;
    EXPECT_EQ(GetFileAttributesCompat(root + "Report January.doc", attributes),
              kDosAttrReadOnly | kDosAttrHidden | kDosAttrArchive);
    // Compared as a whole and not by one bit, so an attribute left over from creating the file
    // would be noticed.
    EXPECT_EQ(GetFileAttributesCompat(root + "SYS.BIN", attributes), kDosAttrSystem);

    const std::map<std::string, FoundEntry> found = FindAll(root + "*");
    ASSERT_EQ(found.count("Report January.doc"), 1u);
    EXPECT_EQ(found.at("Report January.doc").attributes, kDosAttrReadOnly | kDosAttrHidden | kDosAttrArchive);
    // The upper-case form shows that this name comes from the file system. The table would have
    // kept the case of the long name and given "Report~1.doc".
    EXPECT_EQ(found.at("Report January.doc").shortName, "REPORT~1.DOC");
    ASSERT_EQ(found.count("Progra~1"), 1u);
    EXPECT_EQ(found.at("Progra~1").attributes & kDosAttrDirectory, kDosAttrDirectory);
    // Unmounting writes everything still held in memory to the image. mtools reads the image file
    // directly, so it must not look before this.
    unmount.Now();

    const disk_test::CommandResult flags = RunCommand("mattrib -i " + Quoted(image) + " '::/REPORT~1.DOC'");
    ASSERT_EQ(flags.exitCode, 0);
    // mattrib prints the flags and then the path. The output is cut at "::", because the letters
    // searched for also occur in the file name, as the R does in "REPORT".
    const std::string reportFlags = flags.output.substr(0, flags.output.find("::"));
    for (char letter : {'A', 'R', 'H'})
        EXPECT_NE(reportFlags.find(letter), std::string::npos) << flags.output;
    EXPECT_EQ(reportFlags.find('S'), std::string::npos) << flags.output;
    const disk_test::CommandResult system = RunCommand("mattrib -i " + Quoted(image) + " '::/SYS.BIN'");
    EXPECT_NE(system.output.substr(0, system.output.find("::")).find('S'), std::string::npos) << system.output;
    const disk_test::CommandResult listing = RunCommand("mdir -a -i " + Quoted(image) + " ::/");
    // -a makes mdir list hidden files as well; the document was given the hidden attribute, and
    // the check after this one needs it in the listing.
    EXPECT_NE(listing.output.find("PROGRA~1"), std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find("Report January.doc"), std::string::npos) << listing.output;
    // -n only checks and does not repair, so exit code 0 means that the calls left a consistent
    // file system.
    EXPECT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin fsck.fat -n " + Quoted(image) + " >/dev/null").exitCode, 0);
}

// Changes into a folder for a test and back afterwards.
class CWorkingFolderScope
{
public:
    explicit CWorkingFolderScope(const std::string& folder)
    {
        char buffer[4096];
        if (::getcwd(buffer, sizeof buffer) != nullptr)
            m_saved = buffer;
        // A constructor cannot use ASSERT, so the outcome is kept and the tests ask for it through
        // Changed() before they rely on the folder.
        m_changed = ::chdir(folder.c_str()) == 0;
    }
    ~CWorkingFolderScope()
    {
        // An empty m_saved means that the old folder could not be read, so there is nowhere to go
        // back to. A failed return is reported, because later tests would otherwise run in the
        // wrong folder.
        if (!m_saved.empty() && ::chdir(m_saved.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << m_saved;
    }
    CWorkingFolderScope(const CWorkingFolderScope&) = delete;
    CWorkingFolderScope& operator=(const CWorkingFolderScope&) = delete;
    bool Changed() const { return m_changed; }

private:
    std::string m_saved;
    bool m_changed = false;
};

// Command output ends in a newline that is not part of the value. Only line ends are cut, so
// blanks at the end of a path stay.
std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Builds a block in which each byte differs from its neighbours, so a field copied from the wrong
// offset shows up. Then the name is laid over its field together with its NUL, as far as it fits:
// with 13 letters the terminator no longer does.
DosFindBlock PatternBlock(uint8_t seed, const char* name)
{
    DosFindBlock block;
    for (size_t i = 0; i < sizeof block; ++i)
        reinterpret_cast<uint8_t*>(&block)[i] = static_cast<uint8_t>(seed + i);
    std::memcpy(block.name, name, std::min(std::strlen(name) + 1, sizeof block.name));
    return block;
}

// The list keeps what it is given, in order, and the block's fields land
// where the block has them.
TEST(FindListTest, EntriesKeepTheirFieldsAndOrder)
{
    // The offsets follow from the field sizes: 21 reserved bytes, 1 for the attribute, 2 each for
    // time and date up to 26, then 4 for the size up to 30. Padding between the fields would break
    // this.
    static_assert(offsetof(DosFindBlock, attribute) == 21, "attribute after 21 reserved bytes");
    static_assert(offsetof(DosFindBlock, size) == 26, "size after time and date");
    static_assert(offsetof(DosFindBlock, name) == 30, "name after size");

    const FileEntry fresh;
    const DosFindBlock zero = {};
    // A new entry must be zero in every byte, including the reserved ones, so the block is
    // compared as raw memory.
    EXPECT_EQ(std::memcmp(&fresh.find, &zero, sizeof zero), 0);
    EXPECT_TRUE(fresh.longName.empty());

    CFindList list;
    EXPECT_TRUE(list.IsEmpty());
    // A name of 13 bytes without a NUL: the entry ends it within its 13.
    DosFindBlock first = PatternBlock(0x40, "ABCDEFGHIJKLM");
    first.attribute = kDosAttrArchive;
    first.time = 0x8C21;
    first.date = 0x5A3F;
    first.size = 0xFFFFFFFFu;
    // The whole size is 0x1FFFFFFFF, and its low 32 bits are the 0xFFFFFFFF set in the block, so
    // the two describe the same file.
    ASSERT_EQ(list.AddFound(first, "A long name.txt", 0x1FFFFFFFFull), 0);
    ASSERT_EQ(list.AddFound(PatternBlock(0x10, "SECOND.TXT"), "second"), 0);
    // The list takes over the entry through the unique_ptr. AddFirst puts it before the two
    // already there, which is why "head" leads the order checked below.
    auto head = std::make_unique<FileEntry>();
    head->longName = "head";
    ASSERT_EQ(list.AddFirst(std::move(head)), 0);
    auto tail = std::make_unique<FileEntry>();
    tail->longName = "tail";
    ASSERT_EQ(list.AddEntry(std::move(tail)), 0);
    // A null entry is refused with 1 and leaves the list as it was, which the count of 4 confirms.
    EXPECT_EQ(list.AddEntry(nullptr), 1);
    EXPECT_EQ(list.AddFirst(nullptr), 1);
    ASSERT_EQ(list.GetCount(), 4u);

    const std::vector<std::string> order = {"head", "A long name.txt", "second", "tail"};
    for (size_t i = 0; i < order.size(); ++i) {
        // The second argument chooses between looking and removing. With 0 the entry stays in the
        // list, which still owns it, so the pointer must not be deleted.
        const FileEntry* entry = list.GetEntry(static_cast<uint16_t>(i), 0);
        ASSERT_NE(entry, nullptr) << i;
        EXPECT_EQ(entry->longName, order[i]);
    }
    const FileEntry* found = list.GetEntry(1, 0);
    EXPECT_EQ(std::memcmp(found->find.reserved, first.reserved, sizeof first.reserved), 0);
    // The block has no padding, so its fields may lie at odd addresses, and gtest takes its
    // arguments by reference. The unary plus passes a copy of the value instead, and prints a byte
    // as a number.
    EXPECT_EQ(+found->find.attribute, kDosAttrArchive);
    EXPECT_EQ(+found->find.time, 0x8C21);
    EXPECT_EQ(+found->find.date, 0x5A3F);
    EXPECT_EQ(+found->find.size, 0xFFFFFFFFu);
    EXPECT_EQ(found->size64, 0x1FFFFFFFFull);
    // The thirteenth letter gives way to the terminator, so the name can be read as a C string
    // without running past the field.
    EXPECT_EQ(std::string(found->find.name), "ABCDEFGHIJKL");
    // Without a whole size the block's size stands for it.
    const FileEntry* second = list.GetEntry(2, 0);
    EXPECT_EQ(second->size64, +second->find.size);
    EXPECT_EQ(std::string(second->find.name), "SECOND.TXT");

    // A copy is independent of the list's entry.
    FileEntry copy = *found;
    EXPECT_EQ(std::memcmp(&copy.find, &found->find, sizeof copy.find), 0);
    copy.longName = "changed";
    EXPECT_EQ(list.GetEntry(1, 0)->longName, "A long name.txt");

    // Removing by index closes the gap; RemoveHead takes the first.
    EXPECT_EQ(list.GetEntry(1, 1), nullptr);
    // A removing call returns nullptr even when it succeeds, so the count is what shows that the
    // entry went. The pointer in found referred to that entry and is not used after this.
    ASSERT_EQ(list.GetCount(), 3u);
    EXPECT_EQ(list.GetEntry(1, 0)->longName, "second");
    EXPECT_EQ(list.RemoveHead(), 0);
    EXPECT_EQ(list.GetEntry(0, 0)->longName, "second");
    EXPECT_EQ(list.RemoveHead(), 0);
    EXPECT_EQ(list.RemoveHead(), 0);
    // Two removals emptied the list, and this one finds nothing and says so with 1.
    EXPECT_EQ(list.RemoveHead(), 1);
    EXPECT_TRUE(list.IsEmpty());
}

// An index without an entry is reported and gives no entry, removing
// nothing.
TEST(FindListTest, IllegalIndexIsReported)
{
    CFindList list;
    ASSERT_EQ(list.AddFound(PatternBlock(0, "ONE"), "one"), 0);
    ASSERT_EQ(list.AddFound(PatternBlock(0, "TWO"), "two"), 0);
    const CTextView savedView = g_mainView;
    g_mainView = CTextView();  // width 0: the text goes to the standard output
    struct Case
    {
        uint16_t index;
        uint8_t remove;
    };
    // 2 is the first index past the two entries, tried for looking and for removing, and 65535 is
    // the largest the parameter can hold.
    for (const Case& c : {Case{2, 0}, Case{2, 1}, Case{65535, 0}}) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(list.GetEntry(c.index, c.remove), nullptr);
        const std::string out = ::testing::internal::GetCapturedStdout();
        // The message has no newline at its end, and the index is printed in decimal.
        EXPECT_EQ(out, "GAI: Illegal index found " + std::to_string(c.index)) << c.index;
        EXPECT_EQ(list.GetCount(), 2u);
    }
    ::testing::internal::CaptureStdout();
    // The counterpart: a valid index must write nothing at all.
    EXPECT_NE(list.GetEntry(1, 0), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    g_mainView = savedView;
}

// Real finds into the list: the block carries what stat(1) reports, and the
// whole size of a file beyond 4 GiB survives beside the low 32 bits.
TEST_F(LfnFilesTest, FoundEntriesCarryTheFindResult)
{
    MakeFile("SMALL.TXT", "12345");
    const std::string big = m_folder + "Big File Name.bin";
    ASSERT_EQ(RunCommand("truncate -s 5G " + Quoted(big)).exitCode, 0);
    // The shell expands the star, so the listing holds the two files without "." and "..". Size
    // comes first in the format because the names contain blanks.
    const disk_test::CommandResult sizes = RunCommand("cd " + Quoted(m_folder) + " && stat -c '%s %n' *");
    ASSERT_EQ(sizes.exitCode, 0);
    std::map<std::string, uint64_t> expected;
    std::istringstream lines(sizes.output);
    std::string line;
    while (std::getline(lines, line)) {
        // Only the first blank separates the size from the name, so "Big File Name.bin" stays
        // whole.
        const size_t blank = line.find(' ');
        if (blank != std::string::npos)
            expected[line.substr(blank + 1)] = std::stoull(line.substr(0, blank));
    }
    ASSERT_EQ(expected.size(), 2u) << sizes.output;

    CFindList list;
    LfnFindRecord record;
    ASSERT_EQ(lfn_findfirst(m_folder + "*", 0, record), 0);
    do {
        // The find returns these two where the shell's star does not, so they are left out to make
        // both sides comparable.
        if (std::strcmp(record.longName, ".") != 0 && std::strcmp(record.longName, "..") != 0) {
            // The block has room for 32 bits of size, so the whole size is handed over as a
            // separate argument. Without it the 5 GiB file would count as 1 GiB.
            ASSERT_EQ(list.AddFound(FindBlockOf(record), record.longName, record.size64), 0);
        }
    } while (lfn_findnext(record) == 0);
    lfn_findclose(record);

    ASSERT_EQ(list.GetCount(), 2u);
    for (uint16_t i = 0; i < 2; ++i) {
        const FileEntry* entry = list.GetEntry(i, 0);
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(expected.count(entry->longName), 1u) << entry->longName;
        const uint64_t want = expected[entry->longName];
        EXPECT_EQ(entry->size64, want) << entry->longName;
        EXPECT_EQ(+entry->find.size, static_cast<uint32_t>(want & 0xFFFFFFFFu)) << entry->longName;
        LfnFindRecord single;
        // A fresh find by name serves as the reference for date, time and attribute, since the
        // list entry was filled from a wildcard find.
        ASSERT_EQ(lfn_findfirst(m_folder + entry->longName, 0, single), 0);
        EXPECT_EQ(+entry->find.date, single.date);
        EXPECT_EQ(+entry->find.time, single.time);
        EXPECT_EQ(+entry->find.attribute, single.attributes);
        // Only a valid 8.3 name is a short name on a file system without them.
        EXPECT_EQ(std::string(entry->find.name), entry->longName == "SMALL.TXT" ? "SMALL.TXT" : "");
    }
}

TEST_F(LfnFilesTest, ShortNameOfAFileOrThePathItself)
{
    MakeFile("Long Name.text", "x");
    MakeFile("SHORT.TXT", "y");
    char output[260];
    struct Case
    {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {m_folder + "SHORT.TXT", "SHORT.TXT"},
        // No short name here: its own name.
        {m_folder + "Long Name.text", "Long Name.text"},
        {m_folder + "missing.txt", m_folder + "missing.txt"},
    };
    for (const Case& c : cases) {
        // Filling the buffer with letters makes a missing terminator visible, which a zeroed
        // buffer would hide. It also removes the result of the case before.
        std::memset(output, 'x', sizeof output);
        // The return is 1 in all three cases, even for the missing file, where the path as given
        // is the answer. It therefore does not tell whether a short name was found.
        EXPECT_EQ(ShortNameOf(c.path, output, sizeof output), 1);
        EXPECT_EQ(std::string(output), c.expected) << c.path;
    }
    // A small buffer is cut and ended.
    char small[6];
    std::memset(small, 'x', sizeof small);
    // Six bytes hold "SHORT" and the terminator. The cut is not reported: the call still returns
    // 1.
    EXPECT_EQ(ShortNameOf(m_folder + "SHORT.TXT", small, sizeof small), 1);
    EXPECT_EQ(std::string(small), "SHORT");
}

// Full paths as realpath(1) makes them without looking at the disk, a final
// separator kept, '~' elements that do not exist kept as they are.
TEST_F(LfnFilesTest, ExpandLongPathMakesTheFullPath)
{
    ASSERT_EQ(::mkdir((m_folder + "Program Files").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((m_folder + "a~b").c_str(), 0755), 0);
    // Relative names are resolved against this folder, whose own name has a blank. The old folder
    // comes back when the test ends.
    CWorkingFolderScope folder(m_folder + "Program Files");
    ASSERT_TRUE(folder.Changed());
    // "../a~b/./c/../d.txt" loses its dot elements and ends as "a~b/d.txt" beside the working
    // folder, though "c" does not exist. Going up from the root stays at the root, so
    // "/../../etc/passwd" becomes "/etc/passwd".
    const std::vector<std::string> names = {
        "x.txt",
        "./sub//x.txt",
        "../a~b/./c/../d.txt",
        m_folder + "a~b/no~such/file",
        "/../../etc/passwd",
        "../../../../../../../../../..",
        m_folder + "Program Files/../a~b",
    };
    for (const std::string& name : names) {
        // -m accepts elements that do not exist, -s leaves symbolic links unresolved, and -- ends
        // the options.
        const disk_test::CommandResult real = RunCommand("realpath -m -s -- " + Quoted(name));
        ASSERT_EQ(real.exitCode, 0) << name;
        char output[512];
        std::memset(output, 'x', sizeof output);
        EXPECT_EQ(ExpandLongPath(name, output, sizeof output), 1) << name;
        EXPECT_EQ(std::string(output), Trimmed(real.output)) << name;
    }
    char output[512];
    EXPECT_EQ(ExpandLongPath("sub/", output, sizeof output), 1);
    // Checked by hand, because realpath drops the final separator that this call has to keep.
    EXPECT_EQ(std::string(output), m_folder + "Program Files/sub/");
    EXPECT_EQ(ExpandLongPath("/", output, sizeof output), 1);
    EXPECT_EQ(std::string(output), "/");
    // An empty name is refused with 0 and not taken as the current folder. The output is still
    // ended, so it reads as empty.
    EXPECT_EQ(ExpandLongPath("", output, sizeof output), 0);
    EXPECT_EQ(std::string(output), "");

    // A result that does not fit is not cut into another path.
    const std::string full = m_folder + "a~b/file";
    char exact[256];
    ASSERT_LT(full.size(), sizeof exact);
    // The smallest buffer that works: the path and its terminator fill it exactly.
    EXPECT_EQ(ExpandLongPath(full, exact, full.size() + 1), 1);
    EXPECT_EQ(std::string(exact), full);
    std::memset(exact, 'x', sizeof exact);
    // One byte less leaves no room for the terminator. The result is 0 and an empty string, since
    // a shortened path could name some other file.
    EXPECT_EQ(ExpandLongPath(full, exact, full.size()), 0);
    EXPECT_EQ(exact[0], '\0');
}

TEST_F(LfnFilesTest, ExpandAndSplitPathTable)
{
    CWorkingFolderScope folder(m_folder);
    ASSERT_TRUE(folder.Changed());
    // pwd -P gives the path with links resolved and without a final separator, the form in which
    // the folder part is expected below.
    const std::string here = Trimmed(RunCommand("pwd -P").output);
    struct Case
    {
        std::string name;
        std::string folder;
        std::string rest;
    };
    // The separator between the two parts belongs to neither, so "/file" has an empty folder part.
    // A name that ends in a separator has an empty rest. In the last row the parent is the current
    // path up to its last separator.
    const std::vector<Case> cases = {
        {"dir/file.txt", here + "/dir", "file.txt"},
        {"/file", "", "file"},
        {"dir/", here + "/dir", ""},
        {"../x~1/y", here.substr(0, here.rfind('/')) + "/x~1", "y"},
    };
    for (const Case& c : cases) {
        std::string split = "old";
        char output[512];
        EXPECT_EQ(ExpandAndSplitPath(c.name, split, output, sizeof output), 1) << c.name;
        EXPECT_EQ(split, c.folder) << c.name;
        EXPECT_EQ(std::string(output), c.rest) << c.name;
    }
    std::string split = "old";
    char output[4];
    // Four bytes cannot hold "file.txt". Both results are emptied, the folder too, so that no half
    // of a path is left to be used.
    EXPECT_EQ(ExpandAndSplitPath("dir/file.txt", split, output, sizeof output), 0);
    EXPECT_EQ(split, "");
    EXPECT_EQ(output[0], '\0');
}

TEST_F(LfnFilesTest, CurrentDirEndsInOneSeparator)
{
    // A folder path longer than the 260 characters of a DOS path is kept whole.
    std::string deep = m_folder;
    // Six elements of 60 letters and a separator add 366 characters, enough to pass 260 whatever
    // the length of the folder before them.
    for (int i = 0; i < 6; ++i) {
        deep += std::string(60, static_cast<char>('a' + i)) + "/";
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    }
    // The root is the special case: its path already ends in a separator, and adding another would
    // give "//".
    for (const std::string& target : {m_folder, deep, std::string("/")}) {
        CWorkingFolderScope folder(target);
        ASSERT_TRUE(folder.Changed());
        std::string expected = Trimmed(RunCommand("pwd -P").output);
        if (expected.back() != '/')
            expected += '/';
        std::string current = "old";
        CurrentDirWithBackslash(current);
        EXPECT_EQ(current, expected);
    }
}

TEST(ChangeDriveTest, OnlyTheRootDriveExists)
{
    const uint8_t saved = g_currentDrive;
    struct Case
    {
        char letter;
        int result;
    };
    for (const Case& c : {Case{'c', 0}, Case{'C', 0}, Case{'A', -1}, Case{'d', -1}, Case{'Z', -1},
                          Case{'\0', -1}, Case{'3', -1}}) {
        // Set before each case to a number that no accepted letter gives. A refused letter must
        // leave it alone.
        g_currentDrive = 7;
        EXPECT_EQ(ChangeDrive(c.letter), c.result) << c.letter;
        // Drives are numbered from A as 1, so C in either case stores 3. Other letters, a digit
        // and the NUL character are refused with -1.
        EXPECT_EQ(g_currentDrive, c.result == 0 ? 3 : 7) << c.letter;
    }
    g_currentDrive = saved;
}

// Turns Unix seconds into file time, whose ticks of 100 ns count from 1601. Moments before 1970
// work too: a negative count wraps when it is made unsigned, and adding the epoch wraps it back.
// 1601-01-02 12:00:00 is 129600 seconds after the start and gives 1296000000000 ticks.
uint64_t FileTimeOf(int64_t unixSeconds, uint64_t fraction)
{
    return static_cast<uint64_t>(unixSeconds) * kFileTimeTicksPerSecond + kFileTimeUnixEpoch + fraction;
}

// UTC to local and back, against date(1), on both summer-time change days
// of two zones and in a zone without summer time.
TEST(FileTimeZoneTest, ConversionsMatchTheSystemClock)
{
    struct Case
    {
        const char* zone;
        const char* utc;
    };
    // The two Berlin rows in October are an hour apart in UTC but show the same 02:30 on the
    // clock. The last row lies close to the start of file time, yet far enough from it that taking
    // off the New York offset stays in range.
    const std::vector<Case> cases = {
        {"UTC", "2026-07-01 12:00:00"},
        {"Europe/Berlin", "2026-01-15 08:30:00"},
        {"Europe/Berlin", "2026-07-15 08:30:00"},
        {"Europe/Berlin", "2026-03-29 00:59:59"},  // just before summer time
        {"Europe/Berlin", "2026-03-29 01:00:00"},  // summer time begins
        {"Europe/Berlin", "2026-10-25 00:30:00"},  // first 02:30 local
        {"Europe/Berlin", "2026-10-25 01:30:00"},  // second 02:30 local
        {"America/New_York", "2026-03-08 06:59:59"},
        {"America/New_York", "2026-03-08 07:00:00"},
        {"America/New_York", "2026-11-01 06:30:00"},
        {"Asia/Kolkata", "1999-12-31 20:00:00"},
        {"America/New_York", "1601-01-02 12:00:00"},
    };
    for (const Case& c : cases) {
        const disk_test::CommandResult utc = RunCommand(std::string("date -u -d '") + c.utc + "' +%s");
        ASSERT_EQ(utc.exitCode, 0) << c.utc;
        const int64_t moment = std::stoll(utc.output);
        // The local wall clock of that moment, counted as if it were UTC.
        const disk_test::CommandResult wall = RunCommand(std::string("TZ=") + c.zone + " date -d @" +
                                                         std::to_string(moment) + " '+%Y-%m-%d %H:%M:%S'");
        const disk_test::CommandResult wallSeconds =
            RunCommand("date -u -d '" + Trimmed(wall.output) + "' +%s");
        ASSERT_EQ(wallSeconds.exitCode, 0) << wall.output;
        // The clock time that date printed for the zone is read again as UTC. The difference
        // between local and moment is therefore the zone's offset at that moment.
        const int64_t local = std::stoll(wallSeconds.output);

        CTimeZoneScope zone(c.zone);
        // The fraction is below one second, that is below 10000000 ticks. It has to pass through
        // both conversions unchanged, though the zone rules work in whole seconds.
        uint64_t value = FileTimeOf(moment, 1234567);
        // The second argument gives the direction: 1 converts from UTC to local, 0 from local to
        // UTC. The value is changed in place.
        ASSERT_EQ(ConvertFileTimeZone(&value, 1), 0) << c.zone << " " << c.utc;
        EXPECT_EQ(value, FileTimeOf(local, 1234567)) << c.zone << " " << c.utc;
        ASSERT_EQ(ConvertFileTimeZone(&value, 0), 0) << c.zone << " " << c.utc;
        // Back to the same moment, except in the hour that repeats, where the
        // wall clock names two moments and either is right.
        const int64_t back = static_cast<int64_t>((value - kFileTimeUnixEpoch) / kFileTimeTicksPerSecond);
        // The epoch is a whole number of seconds, so the remainder is just the fraction put in
        // above.
        EXPECT_EQ(value % kFileTimeTicksPerSecond, 1234567u);
        // 00:30 and 01:30 UTC on 2026-10-25 both read 02:30 in Berlin, so one of them comes back
        // an hour off. Converting again must then show the same clock time.
        if (back != moment) {
            uint64_t again = value;
            ASSERT_EQ(ConvertFileTimeZone(&again, 1), 0);
            EXPECT_EQ(again, FileTimeOf(local, 1234567)) << c.zone << " " << c.utc;
        }
    }
}

// Local times are read as date(1) reads them; a time the clocks skip is
// read as standard time.
TEST(FileTimeZoneTest, LocalTimesToUtc)
{
    struct Case
    {
        const char* zone;
        const char* local;
        const char* readAs;  // what date(1) is asked for
    };
    // The two skipped times are given to date(1) with the offset of standard time, because it
    // refuses them otherwise. 02:30 +0100 is 01:30 UTC, and 02:15 -0500 is 07:15 UTC.
    const std::vector<Case> cases = {
        {"Europe/Berlin", "2026-07-15 10:30:00", "2026-07-15 10:30:00"},
        {"Europe/Berlin", "2026-01-15 10:30:00", "2026-01-15 10:30:00"},
        {"Europe/Berlin", "2026-03-29 02:30:00", "2026-03-29 02:30:00 +0100"},
        {"America/New_York", "2026-03-08 02:15:00", "2026-03-08 02:15:00 -0500"},
        {"America/New_York", "2026-12-31 23:59:59", "2026-12-31 23:59:59"},
    };
    for (const Case& c : cases) {
        // Reads the local time as if it were UTC, which is how a local file time is counted. The
        // real moment comes from the command after it, run in the zone itself.
        const int64_t wall = std::stoll(RunCommand(std::string("date -u -d '") + c.local + "' +%s").output);
        const disk_test::CommandResult utc =
            RunCommand(std::string("TZ=") + c.zone + " date -d '" + c.readAs + "' +%s");
        ASSERT_EQ(utc.exitCode, 0) << c.readAs;
        CTimeZoneScope zone(c.zone);
        uint64_t value = FileTimeOf(wall, 0);
        ASSERT_EQ(ConvertFileTimeZone(&value, 0), 0) << c.zone << " " << c.local;
        EXPECT_EQ(value, FileTimeOf(std::stoll(utc.output), 0)) << c.zone << " " << c.local;
    }
}

// Conversions that would leave the file time range, and a missing time.
TEST(FileTimeZoneTest, OutOfRangeIsRefused)
{
    CTimeZoneScope zone("America/New_York");
    uint64_t first = 1000;  // 1601-01-01 00:00:00.0001 UTC: local is before 1601
    // New York is behind UTC, so taking off its offset would go below zero and wrap to a huge
    // unsigned value. The call returns 1 and leaves the time unchanged.
    EXPECT_EQ(ConvertFileTimeZone(&first, 1), 1);
    EXPECT_EQ(first, 1000u);
    EXPECT_EQ(ConvertFileTimeZone(nullptr, 1), 1);
    // The second zone lies over the first. Locals are destroyed in reverse order, so the zone from
    // before the test is the last to be put back.
    CTimeZoneScope east("Asia/Tokyo");
    uint64_t last = UINT64_MAX - 5;
    // Tokyo is nine hours ahead, and adding that to a value five ticks below the limit would
    // overflow.
    EXPECT_EQ(ConvertFileTimeZone(&last, 1), 1);
    EXPECT_EQ(last, UINT64_MAX - 5);
    uint64_t early = 1000;  // local 1601-01-01 00:00 in Tokyo is still 1600 in UTC
    EXPECT_EQ(ConvertFileTimeZone(&early, 0), 1);
    EXPECT_EQ(early, 1000u);
}

// On a FAT file system short names expand to the long names the folder
// holds, and ShortNameOf gives the short names mdir lists afterwards.
TEST_F(LfnFilesTest, FatShortNamesExpandToLongNames)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    ZT_REQUIRE_TOOL("mdir");
    const std::string image = m_folder + "fat.img";
    const std::string mountPoint = m_folder + "mnt";
    ASSERT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin mkfs.fat -C " + Quoted(image) + " 1440 >/dev/null").exitCode, 0);
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    CFatMount unmount(image, mountPoint);
    if (!unmount.mounted)
        GTEST_SKIP() << "a FAT image cannot be mounted here";
    const std::string root = mountPoint + "/";
    // Made with plain system calls under their long names, so the short names come from the FAT
    // driver and not from the table.
    ASSERT_EQ(::mkdir((root + "Program Files").c_str(), 0755), 0);
    WriteFileBytes(root + "Program Files/Long Document.txt", "text");

    char output[512];
    // Both elements have to be looked up, the second one inside the folder that the first stands
    // for.
    EXPECT_EQ(ExpandLongPath(root + "PROGRA~1/LONGDO~1.TXT", output, sizeof output), 1);
    EXPECT_EQ(std::string(output), root + "Program Files/Long Document.txt");
    // Short names match without regard to case, and the separator at the end is kept in the
    // expanded path.
    EXPECT_EQ(ExpandLongPath(root + "progra~1/", output, sizeof output), 1);
    EXPECT_EQ(std::string(output), root + "Program Files/");
    // A '~' name the folder does not hold stays as it is written.
    EXPECT_EQ(ExpandLongPath(root + "PROGRA~1/NONE~1.TXT", output, sizeof output), 1);
    EXPECT_EQ(std::string(output), root + "Program Files/NONE~1.TXT");
    // An 8.3 name needs at most 13 bytes: eight, a dot, three and the terminator.
    char folderShort[14];
    char fileShort[14];
    EXPECT_EQ(ShortNameOf(root + "Program Files", folderShort, sizeof folderShort), 1);
    EXPECT_EQ(ShortNameOf(root + "Program Files/Long Document.txt", fileShort, sizeof fileShort), 1);
    // The short names are collected while the image is mounted. mdir reads the image file itself,
    // so it has to wait until everything is written back.
    unmount.Now();

    const disk_test::CommandResult top = RunCommand("mdir -i " + Quoted(image) + " ::/");
    // mdir prints base and extension in separate columns, so only the part before the dot is
    // looked for. Without a dot find gives npos, and substr then takes the whole name.
    EXPECT_NE(top.output.find(std::string(folderShort).substr(0, std::string(folderShort).find('.'))),
              std::string::npos)
        << top.output;
    EXPECT_EQ(std::string(folderShort), "PROGRA~1");
    const disk_test::CommandResult inner = RunCommand("mdir -i " + Quoted(image) + " '::/Program Files'");
    EXPECT_EQ(std::string(fileShort), "LONGDO~1.TXT");
    // The same column layout puts a blank where the dot would be.
    EXPECT_NE(inner.output.find("LONGDO~1 TXT"), std::string::npos) << inner.output;
}

}  // namespace
