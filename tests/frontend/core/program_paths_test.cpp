// Program folder, work folder and the front-end's side of the status block.
#include "frontend/core/program_paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/desktop_user.h"
#include "tests/disk/disk_image_fixture.h"

namespace
{

using disk_test::Quoted;
using disk_test::RunCommand;

// Runs the front-end's path splitting, work-folder choice and status-block opening against real
// folders, symbolic links, a child process and shared-memory objects. The folder tests start with
// functions that take every input as an argument, then go through InitProgramPaths, which takes
// ZT_HOME from the environment and fills the g_ globals. CScopedEnv pins the variables such a test
// depends on. Root passes ordinary permission checks, so the read-only case runs under kNobody
// when the tests run as root. Each block test works on a name of its own, which its fixture
// unlinks afterwards.
constexpr uid_t kNobody = 65534;

// Sets an environment variable for the life of the object and puts the old
// value back afterwards.
class CScopedEnv
{
public:
    // A null value removes the variable for the life of the object, so a test can also fix the
    // unset case.
    CScopedEnv(const char* name, const char* value) : m_name(name)
    {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        // The text is copied before setenv or unsetenv runs, because the pointer from getenv may
        // not stay valid after the environment changes.
        if (m_had)
            m_old = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~CScopedEnv()
    {
        if (m_had)
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    // A copy would restore the variable a second time when it is destroyed, so copying is ruled
    // out.
    CScopedEnv(const CScopedEnv&) = delete;
    CScopedEnv& operator=(const CScopedEnv&) = delete;

private:
    std::string m_name;
    std::string m_old;
    // Tells a variable that was unset from one set to an empty string; m_old is empty in both
    // cases, but only the second may be set again.
    bool m_had = false;
};

class ProgramPathsTest : public disk_test::CDiskImageTest
{
protected:
    void SetUp() override
    {
        disk_test::CDiskImageTest::SetUp();
        // The user nobody must be able to pass through this folder to reach the test folders below
        // it, whatever mode the base class gave it.
        ASSERT_EQ(::chmod(m_folder.c_str(), 0755), 0);
    }
    void TearDown() override
    {
        // A test may leave a folder at 0555, which an ordinary user cannot empty, so the owner's
        // rights come back before the base class's TearDown.
        RunCommand("chmod -R u+rwx " + Quoted(m_folder) + " 2>/dev/null");
        disk_test::CDiskImageTest::TearDown();
    }
};

struct SplitCase
{
    std::string path;
    std::string folder;
    std::string name;
};

TEST(ProgramPathsSplit, TableOfPaths)
{
    // The folder has 1 + 290 + 1 = 292 characters; with the 16 of Vandrel-longname the path comes
    // to 308.
    const std::string longFolder = "/" + std::string(290, 'f') + "/";
    const SplitCase cases[] = {
        {"/opt/zt/Vandrel", "/opt/zt/", "Vandrel"},
        {"Vandrel", "./", "Vandrel"},
        {"/Vandrel", "/", "Vandrel"},
        {"/a b/c'd$(x);%PATH%/Vandrel", "/a b/c'd$(x);%PATH%/", "Vandrel"},
        {longFolder + "Vandrel-longname", longFolder, "Vandrel-longname"},
    };
    for (const SplitCase& c : cases) {
        // Both start with stale text, so a result that is left unassigned shows up as a mismatch.
        std::string folder = "old";
        std::string name = "old";
        SplitProgramPath(c.path, folder, name);
        EXPECT_EQ(folder, c.folder) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
    }
    // The long case is longer than the old 260-character limit and kept whole.
    EXPECT_GT(cases[4].path.size(), 300u);
}

TEST_F(ProgramPathsTest, LinkTargetsOfAnyLengthAreReadWhole)
{
    // A 600-character target needs the buffer to grow more than once.
    std::string target = "/";
    // Each segment adds 23 characters: after 26 rounds the size is 599, so a 27th brings it to
    // 622, and the program name makes it 629.
    while (target.size() < 600)
        target += "segment_of_a_long_path/";
    target += "Vandrel";
    const std::string link = m_folder + "exe";
    // The target does not exist, so only reading the link's own text can succeed here; resolving
    // it would fail.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(ReadLinkWhole(link), target);
    EXPECT_EQ(ReadLinkWhole(m_folder + "missing"), "");

    // The running program: the same file as /proc/self/exe.
    const std::string self = ReadSelfExePath();
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(self[0], '/');
    struct stat a {}, b {};
    ASSERT_EQ(::stat(self.c_str(), &a), 0) << self;
    ASSERT_EQ(::stat("/proc/self/exe", &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    // Inode numbers are unique only within one file system, so the device has to match as well.
    EXPECT_EQ(a.st_dev, b.st_dev);
}

TEST_F(ProgramPathsTest, ZtHomeWinsOverAWritableProgramFolder)
{
    const std::string program = m_folder + "prog/";
    // Two levels are missing here, so the parent folder has to be made too; the space checks that
    // the path is taken literally.
    const std::string home = m_folder + "zt home/deeper";
    ASSERT_EQ(::mkdir(program.c_str(), 0755), 0);
    std::string work;
    EXPECT_EQ(ChooseFrontEndWorkFolder(home.c_str(), program, (m_folder + "state").c_str(), m_folder.c_str(), work),
              0);
    EXPECT_EQ(work, home + "/");
    struct stat info {};
    ASSERT_EQ(::stat(home.c_str(), &info), 0) << "ZT_HOME is made when missing";
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Nothing was made in the state folder.
    EXPECT_NE(::access((m_folder + "state").c_str(), F_OK), 0);

    // Without ZT_HOME (unset or empty) the writable program folder is taken.
    EXPECT_EQ(ChooseFrontEndWorkFolder(nullptr, program, (m_folder + "state").c_str(), m_folder.c_str(), work), 0);
    EXPECT_EQ(work, program);
    EXPECT_EQ(ChooseFrontEndWorkFolder("", program, (m_folder + "state").c_str(), m_folder.c_str(), work), 0);
    EXPECT_EQ(work, program);
}

// Runs `check` as the user nobody when we are root (root may write every
// folder, so a read-only folder is only read-only for someone else), else as
// ourselves. The result is check's return value (0 = passed).
template <typename F>
int RunAsUnprivileged(F check)
{
    if (::geteuid() != 0)
        return check();
    // The change of user happens in a child because a process that gives up root this way cannot
    // take it back for the later tests.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first: once the user id is no longer root, setgid to another group would
        // be refused.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(90);
        ::_exit(check());
    }
    int status = 0;
    // A child ended by a signal has no exit status and also gives 91. An exit status carries only
    // 8 bits, so check must return 0 to 255 and keep clear of 90 and 91.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return 91;
    return WEXITSTATUS(status);
}

TEST_F(ProgramPathsTest, ReadOnlyProgramFolderFallsBackToThePrivateStateFolder)
{
    const std::string program = m_folder + "ro/";
    const std::string state = m_folder + "st";
    ASSERT_EQ(::mkdir(program.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(program.c_str(), 0555), 0);
    ASSERT_EQ(::mkdir(state.c_str(), 0777), 0);
    // mkdir's mode is cut by the umask, for example 0777 to 0755 under 022, which would stop
    // nobody from writing here; chmod sets it exactly.
    ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
    const std::string home = m_folder + "home";
    ASSERT_EQ(::mkdir(home.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
    // The umask must not decide the mode of the new folder.
    const mode_t oldMask = ::umask(0);

    // Failures are returned as numbers because an EXPECT failing in the forked child would be
    // recorded only in that child's memory.
    const int result = RunAsUnprivileged([&]() -> int {
        std::string work;
        if (ChooseFrontEndWorkFolder(nullptr, program, state.c_str(), home.c_str(), work) != 0)
            return 1;
        if (work != state + "/zantorium/")
            return 2;
        struct stat info {};
        if (::stat(work.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return 3;
        // The mask 07777 drops the file type but keeps the set-id and sticky bits, so those must
        // be clear too.
        if ((info.st_mode & 07777) != 0700)
            return 4;
        if (info.st_uid != ::geteuid())
            return 5;
        // Without XDG_STATE_HOME (or with a relative one): ~/.local/state.
        if (ChooseFrontEndWorkFolder(nullptr, program, "relative/state", home.c_str(), work) != 0)
            return 6;
        // Nothing exists below home yet, so .local, state and zantorium all have to be made on the
        // way.
        if (work != home + "/.local/state/zantorium/")
            return 7;
        if (::stat(work.c_str(), &info) != 0 || (info.st_mode & 07777) != 0700)
            return 8;
        return 0;
    });
    ::umask(oldMask);
    EXPECT_EQ(result, 0) << "1 failed, 2 wrong folder, 3 not made, 4 mode not 0700, 5 owner, 6-8 the HOME default";
}

TEST_F(ProgramPathsTest, InitWarnsOnlyWhenNoWorkFolderCanBeMade)
{
    const std::string program = m_folder + "opt/zt/";
    ASSERT_EQ(RunCommand("mkdir -p " + Quoted(program)).exitCode, 0);
    {
        CScopedEnv home("ZT_HOME", (m_folder + "work").c_str());
        std::string warning;
        EXPECT_TRUE(InitProgramPaths(warning, program + "Vandrel"));
        EXPECT_TRUE(warning.empty());
        EXPECT_EQ(g_appFolder, program);
        EXPECT_EQ(g_appFileName, "Vandrel");
        EXPECT_EQ(g_workFolder, m_folder + "work/");
        EXPECT_EQ(g_windowsFolder, "C");
    }
    {
        // A work folder below a plain file cannot be made.
        disk_test::WriteFileBytes(m_folder + "plain", "x");
        // The path fails because a parent is not a folder, which stops root as well, so no change
        // of user is needed.
        CScopedEnv home("ZT_HOME", (m_folder + "plain/work").c_str());
        std::string warning;
        EXPECT_FALSE(InitProgramPaths(warning, program + "Vandrel"));
        EXPECT_EQ(warning, kWorkFolderWarning);
        // The program folder is known all the same.
        EXPECT_EQ(g_appFolder, program);
    }
    {
        // The running program's own path when none is given.
        CScopedEnv home("ZT_HOME", (m_folder + "work").c_str());
        std::string warning;
        EXPECT_TRUE(InitProgramPaths(warning));
        std::string folder, name;
        SplitProgramPath(ReadSelfExePath(), folder, name);
        EXPECT_EQ(g_appFolder, folder);
        EXPECT_EQ(g_appFileName, name);
    }
}

// ---- Status block ---------------------------------------------------------------

class FrontEndBlockTest : public ::testing::Test
{
protected:
    // The process id separates test programs running at once, the counter the tests within one
    // run.
    void SetUp() override { m_name = "/zt-fe-block-" + std::to_string(::getpid()) + "-" + std::to_string(++s_count); }
    void TearDown() override { ::shm_unlink(m_name.c_str()); }
    // Linux shows POSIX shared memory as files here, which lets the tests use stat and chown on a
    // block by path.
    std::string ShmPath() const { return "/dev/shm" + m_name; }

    std::string m_name;
    static int s_count;
};
// Static because GoogleTest builds a new fixture object for each test; a plain member would start
// again at 0.
int FrontEndBlockTest::s_count = 0;

TEST_F(FrontEndBlockTest, NameComesFromTheEnvironmentOrTheDesktopUser)
{
    {
        CScopedEnv block("ZT_STATUS_BLOCK", "/zt-some-test-block");
        EXPECT_EQ(FrontEndBlockName(), "/zt-some-test-block");
    }
    CScopedEnv block("ZT_STATUS_BLOCK", nullptr);
    EXPECT_EQ(FrontEndBlockName(),
              std::string("/Iemhef\\EFOE5BK6YTNUEX.") + std::to_string(static_cast<unsigned long>(platform::DesktopUserId())));
}

TEST_F(FrontEndBlockTest, FirstOpenerCreatesAPrivateBlockOfTheUser)
{
    platform::CSharedBlock block;
    ASSERT_EQ(OpenEngineBlock(block, m_name), 0);
    EXPECT_TRUE(block.IsMapped());
    EXPECT_TRUE(block.Created());
    struct stat info {};
    ASSERT_EQ(::stat(ShmPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, platform::DesktopUserId());
    EXPECT_EQ(info.st_size, 516);

    // A second opener takes the same block.
    platform::CSharedBlock second;
    ASSERT_EQ(OpenEngineBlock(second, m_name), 0);
    EXPECT_FALSE(second.Created());
    uint32_t payload[platform::kSharedPayloadWords] = {};
    payload[0] = 5;
    payload[1] = payload[127] = 77;
    // Written through one mapping and read back through the other, which proves both share the
    // same memory. Success is 1 here but 0 for ReadRecord.
    ASSERT_EQ(block.Write(payload, 5), 1);
    uint32_t copy[platform::kSharedPayloadWords] = {};
    uint32_t header = 0;
    ASSERT_EQ(second.ReadRecord(copy, header), 0);
    EXPECT_EQ(header, 5u);
    EXPECT_EQ(copy[1], 77u);
}

TEST_F(FrontEndBlockTest, BlockOfAnotherSizeIsRefused)
{
    const int fd = ::shm_open(m_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The umask may have cut the mode given to shm_open; setting it exactly leaves the size as the
    // reason for refusal.
    ASSERT_EQ(::fchmod(fd, 0600), 0);
    ASSERT_EQ(::ftruncate(fd, 512), 0);
    ::close(fd);
    platform::CSharedBlock block;
    EXPECT_EQ(OpenEngineBlock(block, m_name), platform::kSharedBlockBadSize);
    EXPECT_FALSE(block.IsMapped());
    // It was not changed to fit.
    struct stat info {};
    ASSERT_EQ(::stat(ShmPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 512);
}

TEST_F(FrontEndBlockTest, BlockOfAnotherOwnerIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving the block to another user needs root";
    {
        platform::CSharedBlock block;
        ASSERT_EQ(OpenEngineBlock(block, m_name), 0);
    }
    // The name outlives the mapping closed above, so the block can still be given away. Root could
    // open it regardless of its mode, so the refusal below has to come from comparing owners.
    ASSERT_EQ(::chown(ShmPath().c_str(), kNobody, kNobody), 0);
    platform::CSharedBlock block;
    EXPECT_EQ(OpenEngineBlock(block, m_name), platform::kSharedBlockBadOwner);
    EXPECT_FALSE(block.IsMapped());
}

}  // namespace
