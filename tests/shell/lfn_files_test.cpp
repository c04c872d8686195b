// The DOS-style file calls on real files: short names, finds, open flags,
// attributes, deleting and DOS times, checked with stat, find, date and, on a
// loop-mounted FAT image, with mtools and fsck.fat.
#include "engine/shell/lfn_files.h"

#include <algorithm>
#include <cerrno>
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
#include "engine/shell/text_view.h"
#include "platform/win_error.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/shell/time_zone_scope.h"

namespace {

using disk_test::Quoted;
using disk_test::ReadFileBytes;
using disk_test::RunCommand;
using disk_test::WriteFileBytes;

using shell_test::CTimeZoneScope;

// Puts the long-name mode byte back after a test.
class CLongNameModeScope
{
public:
    explicit CLongNameModeScope(uint8_t mode) : m_saved(g_longFileNames) { g_longFileNames = mode; }
    ~CLongNameModeScope() { g_longFileNames = m_saved; }
    CLongNameModeScope(const CLongNameModeScope&) = delete;
    CLongNameModeScope& operator=(const CLongNameModeScope&) = delete;

private:
    uint8_t m_saved;
};

uint16_t DateWord(unsigned yearField, unsigned month, unsigned day)
{
    return static_cast<uint16_t>(yearField << 9 | month << 5 | day);
}
uint16_t TimeWord(unsigned hour, unsigned minute, unsigned secondField)
{
    return static_cast<uint16_t>(hour << 11 | minute << 5 | secondField);
}

mode_t ModeOf(const std::string& path)
{
    struct stat status = {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode;
}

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

        char buffer[64] = {};
        std::strncpy(buffer, c.name, sizeof buffer - 1);
        MakeShortName(buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.shortName) << c.name;
    }
    // The buffer form keeps within its size, NUL included.
    char small[5] = {'P', 'r', 'o', 'g', 'r'};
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
    CShortNameTable table;
    EXPECT_EQ(table.ShortNameFor("/in/", "Report January.doc"), "Report~1.doc");
    EXPECT_EQ(table.ShortNameFor("/in/", "Report February.doc"), "Report~2.doc");
    // The same name gets its short name again; another folder starts anew.
    EXPECT_EQ(table.ShortNameFor("/in/", "Report January.doc"), "Report~1.doc");
    EXPECT_EQ(table.ShortNameFor("/other/", "Report February.doc"), "Report~1.doc");
    // FAT compares short names without regard to case.
    EXPECT_EQ(table.ShortNameFor("/in/", "REPORT MARCH.DOC"), "REPORT~3.DOC");
    // Valid 8.3 names stand for themselves and take part in the clash test.
    EXPECT_EQ(table.ShortNameFor("/in/", "ab.txt"), "ab.txt");
    EXPECT_EQ(table.ShortNameFor("/in/", "a b.txt"), "ab~2.txt");
    // The base shrinks as the number grows.
    for (int i = 4; i < 10; ++i)
        EXPECT_EQ(table.ShortNameFor("/in/", "Report Number " + std::to_string(i) + ".doc"),
                  "Report~" + std::to_string(i) + ".doc");
    EXPECT_EQ(table.ShortNameFor("/in/", "Report Tenth.doc"), "Repor~10.doc");
    // Nothing left to shorten to: refused.
    EXPECT_EQ(table.ShortNameFor("/in/", "   "), "");
    EXPECT_EQ(table.ShortNameFor("/in/", "  . ."), "");
    EXPECT_EQ(table.ShortNameFor("/in/", ". ."), "");
    table.Clear();
    EXPECT_EQ(table.ShortNameFor("/in/", "Report February.doc"), "Report~1.doc");
}

class LfnFilesTest : public disk_test::CDiskImageTest
{
protected:
    void SetUp() override
    {
        disk_test::CDiskImageTest::SetUp();
        g_shortNameTable.Clear();
    }
    void TearDown() override
    {
        g_shortNameTable.Clear();
        disk_test::CDiskImageTest::TearDown();
    }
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
    CLongNameModeScope mode(0);
    const std::vector<std::pair<std::string, std::string>> files = {{"Report January.doc", "january"},
                                                                    {"Report February.doc", "february"}};
    for (const auto& file : files) {
        const std::string name = g_shortNameTable.ShortNameFor(m_folder, file.first);
        int handle = -1;
        ASSERT_EQ(OpenFileCompat("test", m_folder + name, kOpenCreate | kOpenTruncate | kOpenReadWrite | kOpenBinary,
                                 handle),
                  0);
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
    CLongNameModeScope mode(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = m_folder + "flags.bin";
        ::unlink(path.c_str());
        if (c.existsBefore)
            WriteFileBytes(path, "old");
        int handle = 12345;
        errno = 0;
        EXPECT_EQ(OpenFileCompat("test", path, c.flags, handle), c.result);
        if (c.result == 0) {
            EXPECT_GE(handle, 0);
            EXPECT_EQ(CloseFileCompat("test", handle), 0);
        } else {
            EXPECT_EQ(handle, -1);
            EXPECT_EQ(errno, c.error);
        }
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
    ASSERT_EQ(::lseek(appended, 0, SEEK_SET), 0);
    ASSERT_EQ(::write(appended, "Z", 1), 1);
    EXPECT_EQ(CloseFileCompat("test", appended), 0);
    EXPECT_EQ(ReadFileBytes(path), "abcZ");

    // Without the write permission the new file has no write bit at all.
    const mode_t oldMask = ::umask(022);
    const std::string readOnly = m_folder + "ro.bin";
    const int created = OpenShared(readOnly, kOpenCreate | kOpenReadWrite, kPermissionRead);
    ::umask(oldMask);
    ASSERT_GE(created, 0);
    ASSERT_EQ(::write(created, "x", 1), 1);  // the creating handle may still write
    EXPECT_EQ(CloseFileCompat("test", created), 0);
    EXPECT_EQ(ModeOf(readOnly) & 0777, 0444u);
    const std::string readWrite = m_folder + "rw.bin";
    const mode_t oldMask2 = ::umask(022);
    const int createdRw = OpenShared(readWrite, kOpenCreate | kOpenReadWrite, kPermissionReadWrite);
    ::umask(oldMask2);
    ASSERT_GE(createdRw, 0);
    EXPECT_EQ(CloseFileCompat("test", createdRw), 0);
    EXPECT_EQ(ModeOf(readWrite) & 0777, 0644u);
}

TEST_F(LfnFilesTest, OpensRefuseWhatIsNoRegularFile)
{
    const std::string target = MakeFile("target.txt", "precious");
    const std::string link = m_folder + "link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string fifo = m_folder + "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = m_folder + "folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);

    // Creating or emptying a file never goes through a link to its target.
    int handle = 0;
    EXPECT_EQ(OpenFileCompat("test", link, kOpenCreate | kOpenTruncate | kOpenReadWrite | kOpenBinary, handle), -1);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(ReadFileBytes(target), "precious");
    {
        CLongNameModeScope mode(0);
        EXPECT_EQ(OpenFileCompat("test", link, kOpenCreate | kOpenTruncate, handle), -1);
        EXPECT_EQ(ReadFileBytes(target), "precious");
    }
    // Reading through a link is allowed.
    ASSERT_EQ(OpenFileCompat("test", link, kOpenReadOnly | kOpenBinary, handle), 0);
    char bytes[8] = {};
    EXPECT_EQ(::read(handle, bytes, sizeof bytes), 8);
    EXPECT_EQ(CloseFileCompat("test", handle), 0);

    // A FIFO without a writer does not block the open, and a folder is no file.
    for (const std::string& path : {fifo, folder}) {
        EXPECT_EQ(OpenFileCompat("test", path, kOpenReadOnly | kOpenBinary, handle), -1) << path;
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
    EXPECT_EQ(dos_creatnew(path, 0, created), kWinErrorFileExists);
    EXPECT_EQ(created, -1);
    ASSERT_EQ(dos_creat(m_folder + "RO.TXT", kDosAttrReadOnly, created), 0u);
    EXPECT_EQ(CloseFileCompat("test", created), 0);
    EXPECT_EQ(ModeOf(m_folder + "RO.TXT") & 0222, 0u);
}

TEST_F(LfnFilesTest, AttributesOnAFileSystemWithoutThem)
{
    for (uint8_t longNames : {uint8_t(1), uint8_t(0)}) {
        SCOPED_TRACE(int(longNames));
        CLongNameModeScope mode(longNames);
        const std::string file = MakeFile("plain.txt", "p");
        ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
        uint16_t out = 0x5555;
        EXPECT_EQ(GetFileAttributesCompat(file, out), 0);
        EXPECT_EQ(out, 0);

        // Read-only takes every write bit away and gives back the owner's.
        EXPECT_EQ(SetFileAttributesCompat(file, kDosAttrReadOnly | kDosAttrArchive), 0);
        EXPECT_EQ(ModeOf(file) & 0777, 0444u);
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
        const std::string folder = m_folder + "dir" + std::to_string(longNames);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        EXPECT_EQ(GetFileAttributesCompat(folder + "/", out), kDosAttrDirectory);
        EXPECT_EQ(SetFileAttributesCompat(folder, kDosAttrReadOnly), 0);
        EXPECT_EQ(ModeOf(folder) & 0777, 0755u);

        // A missing path fails in both modes, and says so in the out value.
        out = 0;
        EXPECT_EQ(GetFileAttributesCompat(m_folder + "missing", out), 0xFFFF);
        EXPECT_EQ(out, 0xFFFF);
        EXPECT_EQ(SetFileAttributesCompat(m_folder + "missing", 0), 1);
        ::unlink(dotFile.c_str());
    }
    uint32_t attributes = 77;
    EXPECT_EQ(dos_getfileattr(m_folder + "missing", attributes), kWinErrorFileNotFound);
    EXPECT_EQ(attributes, 77u);
    EXPECT_EQ(dos_getfileattr(m_folder + "plain.txt", attributes), 0u);
    EXPECT_EQ(attributes, 0u);
    EXPECT_EQ(dos_setfileattr(m_folder + "plain.txt", kDosAttrReadOnly), 0u);
    EXPECT_EQ(ModeOf(m_folder + "plain.txt") & 0222, 0u);
    EXPECT_EQ(dos_setfileattr(m_folder + "missing", 0), 1u);
}

TEST_F(LfnFilesTest, DeleteFileForcedTable)
{
    const std::string readOnly = MakeFile("ro.txt", "r");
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
    ASSERT_EQ(::lseek(handle, 7, SEEK_SET), 7);
    EXPECT_EQ(TruncateFile(handle, 0), 0);
    ASSERT_EQ(::write(handle, "ab", 2), 2);
    EXPECT_EQ(CloseFileCompat("test", handle), 0);
    EXPECT_EQ(ReadFileBytes(path), "ab");  // no hole left before the new bytes
    EXPECT_EQ(TruncateFile(kSharedMemoryHandle, 0), 0);
    EXPECT_EQ(TruncateFile(kNullEndpointHandle, 0), 0);
    EXPECT_EQ(TruncateFile(-1, 0), -1);
}

TEST_F(LfnFilesTest, FoldersAreMadeWithShortNamesIn83Mode)
{
    {
        CLongNameModeScope mode(1);
        EXPECT_EQ(MakeDirectoryCompat(m_folder + "Program Files"), 0);
        EXPECT_TRUE(S_ISDIR(ModeOf(m_folder + "Program Files")));
    }
    CLongNameModeScope mode(0);
    EXPECT_EQ(MakeDirectoryCompat(m_folder + "Program Files"), 0);
    EXPECT_EQ(MakeDirectoryCompat(m_folder + "Program Folder/"), 0);
    EXPECT_EQ(MakeDirectoryCompat(m_folder + "SHORT"), 0);
    EXPECT_TRUE(S_ISDIR(ModeOf(m_folder + "Progra~1")));
    EXPECT_TRUE(S_ISDIR(ModeOf(m_folder + "Progra~2")));
    EXPECT_TRUE(S_ISDIR(ModeOf(m_folder + "SHORT")));
    EXPECT_EQ(MakeDirectoryCompat(m_folder + "SHORT"), -1);
    EXPECT_EQ(errno, EEXIST);

    char here[4096] = {};
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    EXPECT_EQ(ChangeDirectory(m_folder + "Progra~1"), 0);
    char now[4096] = {};
    ASSERT_NE(::getcwd(now, sizeof now), nullptr);
    EXPECT_EQ(std::string(now) + "/", m_folder + "Progra~1/");
    EXPECT_EQ(ChangeDirectory(m_folder + "missing"), -1);
    ASSERT_EQ(ChangeDirectory(here), 0);
}

struct FoundEntry
{
    uint8_t attributes;
    uint32_t size;
    uint64_t size64;
    std::string shortName;
};

std::map<std::string, FoundEntry> FindAll(const std::string& pattern)
{
    std::map<std::string, FoundEntry> found;
    LfnFindRecord record;
    if (lfn_findfirst(pattern, 0x37, record) != 0) {
        EXPECT_FALSE(record.IsOpen());
        return found;
    }
    EXPECT_TRUE(record.IsOpen());
    do {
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
    ASSERT_EQ(RunCommand("truncate -s 5G " + Quoted(m_folder + "big.img")).exitCode, 0);
    ASSERT_EQ(::mkdir((m_folder + "Program Files").c_str(), 0755), 0);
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
    std::set<std::string> expected = {".", ".."};
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);)
        expected.insert(line);
    std::set<std::string> names;
    for (const auto& entry : found)
        names.insert(entry.first);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(names.count("fifo") + names.count("dangling") + names.count("to-folder"), 0u);

    struct Case
    {
        const char* name;
        uint8_t attributes;
        uint64_t size;
        const char* shortName;
    };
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
        ASSERT_NE(it, found.end());
        EXPECT_EQ(it->second.attributes, c.attributes);
        EXPECT_EQ(it->second.size64, c.size);
        EXPECT_EQ(it->second.size, static_cast<uint32_t>(c.size & 0xFFFFFFFFu));
        EXPECT_EQ(it->second.shortName, c.shortName);
    }
    // stat(1) agrees on the size that the low 32 bits alone would hide.
    const disk_test::CommandResult size = RunCommand("stat -c %s " + Quoted(m_folder + "big.img"));
    EXPECT_EQ(std::stoull(size.output), found.at("big.img").size64);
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
    ASSERT_EQ(ChangeDirectory(here), 0);
    EXPECT_EQ(relative, (std::set<std::string>{"a.txt", "b.txt"}));
}

TEST_F(LfnFilesTest, FindNextAtTheEndKeepsTheLastEntry)
{
    MakeFile("only.txt", "x");
    LfnFindRecord record;
    ASSERT_EQ(lfn_findfirst(m_folder + "*.txt", 0, record), 0);
    EXPECT_STREQ(record.longName, "only.txt");
    EXPECT_EQ(lfn_findnext(record), -1);
    EXPECT_EQ(lfn_findnext(record), -1);
    EXPECT_STREQ(record.longName, "only.txt");
    EXPECT_EQ(record.size, 1u);
    // A single-name find has no next entry either.
    LfnFindRecord single;
    ASSERT_EQ(lfn_findfirst(m_folder + "only.txt", 0, single), 0);
    EXPECT_EQ(lfn_findnext(single), -1);
    // A failed first find closes what the record held.
    ASSERT_TRUE(record.IsOpen());
    EXPECT_EQ(lfn_findfirst(m_folder + "none*", 0, record), -1);
    EXPECT_FALSE(record.IsOpen());
    lfn_findclose(record);
    EXPECT_EQ(lfn_findnext(record), -1);
}

TEST_F(LfnFilesTest, FindNextTraceLine)
{
    MakeFile("a.txt", "1");
    MakeFile("Long Name.txt", "2");
    const CTextView savedView = g_mainView;
    const uint32_t savedLevel = g_logLevel;
    g_mainView = CTextView();  // width 0: the text goes to the standard output
    g_logLevel = 0x10;
    ::testing::internal::CaptureStdout();
    LfnFindRecord record;
    ASSERT_EQ(lfn_findfirst(m_folder + "*.txt", 0, record), 0);
    const std::string first = record.longName;
    while (lfn_findnext(record) == 0) {
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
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
    const std::string alt = second == "a.txt" ? "a.txt" : "";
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
    const Day days[] = {
        {2023, 3, 26}, {2023, 10, 29},  // Europe
        {2023, 3, 12}, {2023, 11, 5},   // America
        {2008, 2, 1},  {2107, 12, 31},
    };
    const unsigned times[][3] = {{0, 0, 0}, {1, 30, 0}, {2, 30, 0}, {3, 30, 10}, {12, 0, 58}, {23, 59, 58}};
    const std::string path = MakeFile("stamped.txt", "s");
    for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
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
                    EXPECT_EQ(record.time, TimeWord(t[0] + 1, t[1], t[2] / 2)) << "a skipped hour";
                }
                // Both finds agree.
                LfnFindRecord folder;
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
        EXPECT_EQ(old.date, DateWord(0, 1, 1));
        EXPECT_EQ(old.time, 0);
        ASSERT_EQ(RunCommand("touch -d '2200-01-01 00:00:00' " + Quoted(path)).exitCode, 0);
        LfnFindRecord late;
        ASSERT_EQ(lfn_findfirst(path, 0, late), 0);
        EXPECT_EQ(late.date, DateWord(127, 12, 31));
        EXPECT_EQ(late.time, TimeWord(23, 59, 29));
    }
}

TEST_F(LfnFilesTest, InvalidDosTimesAreNotSet)
{
    CTimeZoneScope scope("UTC");
    const std::string path = MakeFile("keep.txt", "k");
    ASSERT_EQ(RunCommand("touch -d '2010-05-05 05:05:04' " + Quoted(path)).exitCode, 0);
    struct stat before = {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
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
    ASSERT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin mkfs.fat -C " + Quoted(image) + " 1440 >/dev/null").exitCode, 0);
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    if (RunCommand("mount -t vfat -o loop " + Quoted(image) + " " + Quoted(mountPoint) + " 2>/dev/null").exitCode != 0)
        GTEST_SKIP() << "a FAT image cannot be mounted here";
    struct CUnmount
    {
        std::string mountPoint;
        bool mounted = true;
        void Now()
        {
            if (mounted)
                RunCommand("umount " + Quoted(mountPoint));
            mounted = false;
        }
        ~CUnmount() { Now(); }
    } unmount{mountPoint};
    const std::string root = mountPoint + "/";

    int handle = -1;
    ASSERT_EQ(OpenFileCompat("test", root + "Report January.doc", kOpenCreate | kOpenReadWrite | kOpenBinary, handle),
              0);
    EXPECT_EQ(CloseFileCompat("test", handle), 0);
    ASSERT_EQ(OpenFileCompat("test", root + "SYS.BIN", kOpenCreate | kOpenReadWrite | kOpenBinary, handle), 0);
    EXPECT_EQ(CloseFileCompat("test", handle), 0);
    {
        CLongNameModeScope mode(0);
        EXPECT_EQ(MakeDirectoryCompat(root + "Program Files"), 0);
    }
    EXPECT_EQ(SetFileAttributesCompat(root + "Report January.doc", kDosAttrReadOnly | kDosAttrHidden | kDosAttrArchive),
              0);
    EXPECT_EQ(SetFileAttributesCompat(root + "SYS.BIN", kDosAttrSystem), 0);
    uint16_t attributes = 0;
    EXPECT_EQ(GetFileAttributesCompat(root + "Report January.doc", attributes),
              kDosAttrReadOnly | kDosAttrHidden | kDosAttrArchive);
    EXPECT_EQ(GetFileAttributesCompat(root + "SYS.BIN", attributes), kDosAttrSystem);

    const std::map<std::string, FoundEntry> found = FindAll(root + "*");
    ASSERT_EQ(found.count("Report January.doc"), 1u);
    EXPECT_EQ(found.at("Report January.doc").attributes, kDosAttrReadOnly | kDosAttrHidden | kDosAttrArchive);
    EXPECT_EQ(found.at("Report January.doc").shortName, "REPORT~1.DOC");
    ASSERT_EQ(found.count("Progra~1"), 1u);
    EXPECT_EQ(found.at("Progra~1").attributes & kDosAttrDirectory, kDosAttrDirectory);
    unmount.Now();

    const disk_test::CommandResult flags = RunCommand("mattrib -i " + Quoted(image) + " '::/REPORT~1.DOC'");
    ASSERT_EQ(flags.exitCode, 0);
    const std::string reportFlags = flags.output.substr(0, flags.output.find("::"));
    for (char letter : {'A', 'R', 'H'})
        EXPECT_NE(reportFlags.find(letter), std::string::npos) << flags.output;
    EXPECT_EQ(reportFlags.find('S'), std::string::npos) << flags.output;
    const disk_test::CommandResult system = RunCommand("mattrib -i " + Quoted(image) + " '::/SYS.BIN'");
    EXPECT_NE(system.output.substr(0, system.output.find("::")).find('S'), std::string::npos) << system.output;
    const disk_test::CommandResult listing = RunCommand("mdir -a -i " + Quoted(image) + " ::/");
    EXPECT_NE(listing.output.find("PROGRA~1"), std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find("Report January.doc"), std::string::npos) << listing.output;
    EXPECT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin fsck.fat -n " + Quoted(image) + " >/dev/null").exitCode, 0);
}

}  // namespace
