// Start-up pieces that do not end the process: the program path, the work
// folder choice, the front-end rule and the catalogue's version check.
#include "engine/shell/startup.h"

#include "engine/shell/version.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{

// A folder of its own for one test, deleted with all its content when the object goes out of
// scope, also after a failed ASSERT.
class CScratch
{
public:
    CScratch()
    {
        // mkdtemp writes the final name over the six X, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/zt_startup_XXXXXX";
        m_path = ::mkdtemp(pattern);
    }
    ~CScratch() { std::filesystem::remove_all(m_path); }
    // Without a name this gives the folder with its closing slash, the form the folder arguments
    // below take. It only builds the text and creates nothing.
    std::string Path(const std::string& name = std::string()) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

mode_t ModeOf(const std::string& path)
{
    // A path that cannot be examined gives 0, which no test here expects, so a missing folder
    // fails the comparison with 0700.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    // The mask drops the file type bits; a folder's 040700 becomes 0700.
    return info.st_mode & 07777;
}

}  // namespace

TEST(SplitProgramPath, FolderKeepsItsSlashAndNoExeIsAdded)
{
    std::string folder;
    std::string name;
    ASSERT_EQ(SplitProgramPath("/opt/zant orium/bin/ZT32", folder, name), 0);
    EXPECT_EQ(folder, "/opt/zant orium/bin/");
    EXPECT_EQ(name, "ZT32");
    // A bare name has no folder to split off, and that is reported as 1.
    EXPECT_EQ(SplitProgramPath("ZT32", folder, name), 1);
}

TEST(FindProgramFile, NamesThisTestProgram)
{
    std::string folder;
    std::string name;
    ASSERT_EQ(FindProgramFile(folder, name), 0);
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(folder[0], '/');
    // The running file is the test program, found through /proc, not argv.
    EXPECT_TRUE(std::filesystem::exists(folder + name));
    EXPECT_EQ(name.find(".exe"), std::string::npos);
}

TEST(ChooseWorkFolder, ZtHomeWinsAndIsCreatedPrivate)
{
    CScratch scratch;
    // Neither zthome nor deeper exists yet, so the call has to create the parent as well.
    const std::string home = scratch.Path("zthome/deeper");
    std::string work;
    ASSERT_EQ(ChooseWorkFolder(home.c_str(), scratch.Path(), nullptr, nullptr, work), 0);
    EXPECT_EQ(work, home + "/");
    EXPECT_EQ(ModeOf(home), mode_t(0700));
}

TEST(ChooseWorkFolder, WritableProgramFolderComesNext)
{
    CScratch scratch;
    std::string work;
    // An empty first argument counts as not given. The scratch folder exists and can be written,
    // so the two /nowhere paths must not be used.
    ASSERT_EQ(ChooseWorkFolder("", scratch.Path("") , "/nowhere", "/nowhere", work), 0);
    EXPECT_EQ(work, scratch.Path(""));
}

TEST(ChooseWorkFolder, StateFolderWhenTheProgramFolderIsNotUsable)
{
    // A program folder that does not exist cannot be written (for root too).
    CScratch scratch;
    const std::string missing = scratch.Path("no-such-folder/");
    struct Case
    {
        std::string xdg;  // empty: unset
        std::string expected;
    };
    // The second and third rows lead to the same folder. The third finds it already made by the
    // second, so an existing folder has to be accepted too.
    const Case cases[] = {
        {scratch.Path("state"), scratch.Path("state") + "/zantorium/"},
        {"", scratch.Path("home") + "/.local/state/zantorium/"},
        {"relative/state", scratch.Path("home") + "/.local/state/zantorium/"},  // not absolute: ignored
    };
    const std::string home = scratch.Path("home");
    for (const Case& c : cases) {
        std::string work;
        // The empty string becomes a null pointer here, so that row tests an unset variable and
        // not an empty one.
        ASSERT_EQ(ChooseWorkFolder(nullptr, missing, c.xdg.empty() ? nullptr : c.xdg.c_str(), home.c_str(), work), 0)
            << c.xdg;
        EXPECT_EQ(work, c.expected) << c.xdg;
        EXPECT_EQ(ModeOf(work), mode_t(0700)) << c.xdg;
    }
}

TEST(ChooseWorkFolder, AFileInTheWayIsReported)
{
    CScratch scratch;
    std::ofstream(scratch.Path("file")) << "x";
    // A regular file stands where a parent folder is needed, so creating sub fails for root as
    // well.
    const std::string home = scratch.Path("file") + "/sub";
    std::string work;
    EXPECT_NE(ChooseWorkFolder(home.c_str(), scratch.Path(), nullptr, nullptr, work), 0);
    // The output still names the folder that could not be made.
    EXPECT_EQ(work, home + "/");
}

TEST(FrontEndStartAllowed, NeedsDisplayExecutableAndNoRoot)
{
    CScratch scratch;
    // Copied into strings, because the pointer from getenv may not outlive the setenv and unsetenv
    // calls below.
    const std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    const std::string savedWayland = std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "";
    ::unsetenv("WAYLAND_DISPLAY");
    const std::string frontEnd = scratch.Path(kFrontEndName);
    std::ofstream(frontEnd) << "#!/bin/sh\n";

    ::setenv("DISPLAY", ":9", 1);
    ::chmod(frontEnd.c_str(), 0644);
    EXPECT_FALSE(FrontEndStartAllowed(scratch.Path()));  // not executable
    ::chmod(frontEnd.c_str(), 0755);
    // The expected value follows the effective user, so the test holds both for root and for an
    // ordinary user.
    EXPECT_EQ(FrontEndStartAllowed(scratch.Path()), ::geteuid() != 0);  // never as root
    ::unsetenv("DISPLAY");
    EXPECT_FALSE(FrontEndStartAllowed(scratch.Path()));  // no display
    EXPECT_FALSE(FrontEndStartAllowed(scratch.Path("elsewhere/")));

    // An empty copy stands for a variable that was not set, and it then stays unset.
    if (!saved.empty())
        ::setenv("DISPLAY", saved.c_str(), 1);
    if (!savedWayland.empty())
        ::setenv("WAYLAND_DISPLAY", savedWayland.c_str(), 1);
}

TEST(StartFrontEnd, SpawnsWithoutAShellAndReportsAMissingFile)
{
    CScratch scratch;
    // A name with a blank and a ';' would split or run twice through a shell.
    const std::string folder = scratch.Path("a b;touch canary/");
    std::filesystem::create_directories(folder);
    const std::string marker = scratch.Path("ran");
    // The temporary stream closes the script at the end of this statement. That has to happen
    // before the start, since a file still open for writing cannot be executed.
    std::ofstream(folder + kFrontEndName) << "#!/bin/sh\necho \"$0\" > '" << marker << "'\n";
    ::chmod((folder + kFrontEndName).c_str(), 0755);
    ASSERT_EQ(StartFrontEnd(folder), 0);
    // The script may still be on its way when StartFrontEnd returns, so its marker is awaited for
    // up to 500 * 10 ms = 5 s.
    for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i)
        ::usleep(10000);
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(scratch.Path("canary")));
    EXPECT_NE(StartFrontEnd(scratch.Path("missing/")), 0);
}

TEST(CatalogueVersionMatches, MessageOneMustPrefixTheVersionText)
{
    const std::string version = BuildVersionText();
    EXPECT_EQ(version, "Zantorium V5X Jul 19 2008");
    struct Case
    {
        const char* message1;
        bool matches;
    };
    // The empty text must not match although it is a prefix of everything, and a text longer than
    // the version fails even when it begins with it.
    const Case cases[] = {
        {"Zantorium V5X ", true},
        {"Zantorium ", true},
        {"Zantorium V5Y ", false},
        {"Zantorium V5X Jul 19 2008 and more", false},
        {"", false},
        {"NotFound", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CatalogueVersionMatches(c.message1, version), c.matches) << c.message1;
}

TEST(DetectWindowsVersion, TheNewestNtBranch)
{
    // The version line goes to standard output, so capturing has to start before the call.
    testing::internal::CaptureStdout();
    EXPECT_EQ(DetectWindowsVersion(), 1);
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_windowsVersionFlags, 0x1000u);
    EXPECT_EQ(g_isWinNT, 1);
    EXPECT_EQ(g_isWin9x, 0);
    EXPECT_NE(line.find("(Build "), std::string::npos);
    EXPECT_EQ(line.back(), '\n');
}
