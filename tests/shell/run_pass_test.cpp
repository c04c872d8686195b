// The folder change of -cd / -md and the shell files that carry its result.
#include "engine/shell/run_pass.h"

#include "engine/shell/console_screen.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace
{

// Owns a new folder under /tmp and deletes it with its contents when it goes out of scope. A copy
// would name the same folder and delete it for both, so keep one object per folder.
class CScratch
{
public:
    CScratch()
    {
        // mkdtemp writes the final name over the six X's, so this must be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/zt_run_pass_XXXXXX";
        m_path = ::mkdtemp(pattern);
    }
    ~CScratch() { std::filesystem::remove_all(m_path); }
    std::string Path(const std::string& name = std::string()) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs `script` with sh -c, the arguments as $1...; its exit status.
int RunSh(const std::string& script, const std::vector<std::string>& args = {})
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        // After the script, sh takes the next word as $0; the fixed "sh" fills that place and
        // args[0] becomes $1.
        std::vector<const char*> argv = {"sh", "-c", script.c_str(), "sh"};
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        ::execv("/bin/sh", const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal gives -1 and a shell that could not be started gives 127, so neither
    // passes for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder name that a shell would split, expand or run as commands.
const char kNastyName[] = "a b&c;$HOME'q\"*`touch CANARY2`$(touch CANARY)|x<y>z^%";

class CFolderChangeTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The texts from ChangeFolder are compared below, so the messages and the language letter
        // have to be set before the test body runs.
        LoadMessageFileFrom(ZT_BUILT_ENGINE, "/nonexistent");
        g_languageLetter = 'E';
        char buffer[4096];
        m_saved = ::getcwd(buffer, sizeof buffer);
        ASSERT_EQ(::chdir(m_scratch.Path().c_str()), 0);
    }
    // TearDown runs before m_scratch is destroyed, so the process has left the folder by the time
    // it is deleted.
    void TearDown() override { (void)::chdir(m_saved.c_str()); }

    CScratch m_scratch;
    std::string m_saved;
};

std::string Resolved(const std::string& path)
{
    // Symbolic links on the way to the folder are resolved, because the paths under test come back
    // resolved too. The folder must exist, or canonical throws.
    return std::filesystem::canonical(path).string() + "/";
}

}  // namespace

TEST(QuoteForShell, TheShellGivesBackTheExactText)
{
    const std::string texts[] = {"", "plain", "a b", "it's", "''", "\"$HOME\"", "*", "`id`", "$(id)", "a\\b", kNastyName};
    for (const std::string& text : texts) {
        CScratch scratch;
        const std::string out = scratch.Path("out");
        // Only the quoted text is spliced into the script; the output path travels as $1, so a
        // failure points to the quoting. printf %s adds no line end, which lets the comparison be
        // exact.
        ASSERT_EQ(RunSh("printf %s " + QuoteForShell(text) + " > \"$1\"", {out}), 0) << text;
        EXPECT_EQ(ReadFile(out), text);
    }
}

TEST(BuildCdFunctionScript, ParsesAndFollowsTheTargetFileExactly)
{
    CScratch scratch;
    const std::string base = scratch.Path("pro g'ram$x/");
    const std::string work = scratch.Path("wo rk\"&/");
    std::filesystem::create_directories(base);
    std::filesystem::create_directories(work);
    const std::string target = scratch.Path(kNastyName);
    std::filesystem::create_directories(target);

    // A stand-in engine: records its arguments and names the folder it was
    // given as the one to change into.
    const std::string engine = base + "ZT32";
    std::ofstream(engine) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ZT_HOME/args\"\n"
                             "printf '%s\\n' \"$2\" > \"$ZT_HOME/CD_ZT@.DIR\"\nexit 0\n";
    ::chmod(engine.c_str(), 0755);
    const std::string script = BuildCdFunctionScript(engine, work);
    const std::string scriptPath = work + kCdFunctionFileName;
    std::ofstream(scriptPath) << script;

    EXPECT_EQ(RunSh("sh -n \"$1\"", {scriptPath}), 0);
    const std::string pwdFile = scratch.Path("pwd");
    // The script is sourced, not run as a child, because a child could not change the folder of
    // this shell. The first cd makes the scratch folder the place where a CANARY would appear if
    // the name were run as a command.
    ASSERT_EQ(RunSh("cd \"$3\" && . \"$1\" && ztd -MD \"$2\" > /dev/null && pwd > \"$4\"",
                    {scriptPath, target, scratch.Path(), pwdFile}),
              0);
    EXPECT_EQ(ReadFile(pwdFile), target + "\n");
    // The option was given as -MD and arrives in lower case; the folder name arrives as one
    // argument, unaltered.
    EXPECT_EQ(ReadFile(work + "args"), "-md\n" + target + "\n");
    EXPECT_FALSE(std::filesystem::exists(work + kCdTargetFileName));  // used up
    EXPECT_FALSE(std::filesystem::exists(scratch.Path("CANARY")));
    EXPECT_FALSE(std::filesystem::exists(scratch.Path("CANARY2")));
    EXPECT_FALSE(std::filesystem::exists(target + "CANARY"));
}

TEST(BuildCdFunctionScript, AFailedEngineLeavesTheShellWhereItWas)
{
    CScratch scratch;
    const std::string work = scratch.Path("work/");
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(scratch.Path("elsewhere"));
    const std::string engine = scratch.Path("ZT32");
    // This engine names a folder but ends with 228, so the function has to heed the exit status
    // before the target file.
    std::ofstream(engine) << "#!/bin/sh\nprintf '%s\\n' \"" << scratch.Path("elsewhere")
                          << "\" > \"$ZT_HOME/CD_ZT@.DIR\"\nexit 228\n";
    ::chmod(engine.c_str(), 0755);
    std::ofstream(work + kCdFunctionFileName) << BuildCdFunctionScript(engine, work);
    const std::string pwdFile = scratch.Path("pwd");
    // rc keeps the status of ztd before pwd replaces $?; the semicolons let pwd run although ztd
    // failed.
    EXPECT_EQ(RunSh("cd \"$2\" && . \"$1\"; ztd missing > /dev/null; rc=$?; pwd > \"$3\"; exit $rc",
                    {work + kCdFunctionFileName, scratch.Path(), pwdFile}),
              228);
    EXPECT_EQ(ReadFile(pwdFile), scratch.Path().substr(0, scratch.Path().size() - 1) + "\n");
}

TEST_F(CFolderChangeTest, FollowExistingFoldersCountsTheMissingTail)
{
    std::filesystem::create_directories(m_scratch.Path("a/b"));
    std::ofstream(m_scratch.Path("a/file")) << "x";
    struct Case
    {
        std::string path;
        std::string reached;
        int missing;
        int fields;
    };
    const std::string root = Resolved(m_scratch.Path());
    const std::string absolute = m_scratch.Path("a/x");
    // The path starts with '/' and does not end in one, so slashes and fields are equal in number:
    // "/tmp/d/a/x" has 4 of each.
    const int absoluteFields = int(std::count(absolute.begin(), absolute.end(), '/'));
    // The walk stops at the first field that is no folder, and that field and those after it are
    // missing: "a/b/c/d" reaches "a/b/" with 2 of 4 fields missing. Doubled and closing slashes
    // make no field.
    const Case cases[] = {
        {"a/b", root + "a/b/", 0, 2},
        {"a/b/c/d", root + "a/b/", 2, 4},
        {"a//b/", root + "a/b/", 0, 2},
        {"a/file/c", root + "a/", 2, 3},  // a file is no folder
        {absolute, root + "a/", 1, absoluteFields},
        {"/", "/", 0, 0},
    };
    for (const Case& c : cases) {
        std::string reached;
        int missing = -1;
        int fields = -1;
        FollowExistingFolders(c.path, reached, &missing, &fields);
        EXPECT_EQ(reached, c.reached) << c.path;
        EXPECT_EQ(missing, c.missing) << c.path;
        EXPECT_EQ(fields, c.fields) << c.path;
    }
}

TEST_F(CFolderChangeTest, OutcomesOfMdAndCd)
{
    std::filesystem::create_directories(m_scratch.Path("have/this"));
    const std::string start = Resolved(m_scratch.Path());
    const std::string ok = CMsgString(MsgToken(kMsgResultOk)).Str();
    struct Case
    {
        bool md;
        std::string path;
        uint32_t code;
        std::string folder;
        std::string textStart;
    };
    // The rows share one working folder, so ChangeFolder must report its result through the
    // argument and not move the process. When md has just made a folder the report is still start;
    // a refused name reports an empty string.
    const Case cases[] = {
        {true, "have/this", 0, start + "have/this/", ok},
        {false, "have/this", 0, start + "have/this/", ok},
        {true, "have/new one", 0, start, ok},
        {true, "have/x/y/z", 0, start, ok},
        {false, "have/none", 228, start, "\n  No matching directory found"},
        {true, "bad<name", 230, "", "Invalid folder name 'bad<name'"},
    };
    for (const Case& c : cases) {
        std::string folder;
        CMsgString text;
        EXPECT_EQ(ChangeFolder(c.md, c.path, folder, text), c.code) << c.path;
        EXPECT_EQ(folder, c.folder) << c.path;
        // This compares only the start of the text; a text shorter than textStart counts as
        // different.
        EXPECT_EQ(text.Str().compare(0, c.textStart.size(), c.textStart), 0) << c.path << ": " << text.Str();
    }
    EXPECT_TRUE(std::filesystem::is_directory(m_scratch.Path("have/new one")));
    EXPECT_TRUE(std::filesystem::is_directory(m_scratch.Path("have/x/y/z")));
    EXPECT_FALSE(std::filesystem::exists(m_scratch.Path("have/none")));
}

TEST_F(CFolderChangeTest, MdThatCannotCreateGives230WithMessage372)
{
    std::ofstream(m_scratch.Path("blocker")) << "x";
    // "blocker" is a file, so "blocker/sub" can never be made.
    std::string folder;
    CMsgString text;
    EXPECT_EQ(ChangeFolder(true, "blocker/sub", folder, text), 230u);
    EXPECT_EQ(text.Str().find("Directory "), 0u) << text.Str();
    EXPECT_NE(text.Str().find("couldn't be created"), std::string::npos);
}

TEST_F(CFolderChangeTest, WriteCdBatchWritesTheTargetAsOneLine)
{
    // g_programFolder is global and decides where the files are written, so it points into the
    // scratch folder during the test.
    const std::string savedWork = g_programFolder;
    g_programFolder = m_scratch.Path("work/");
    std::filesystem::create_directories(g_programFolder);
    ::setenv("ZTDSTAT", "1", 1);  // the function file exists: only the target
    EXPECT_EQ(WriteCdBatch(std::string("/tmp/") + kNastyName + "/"), 0);
    EXPECT_EQ(ReadFile(g_programFolder + kCdTargetFileName), std::string("/tmp/") + kNastyName + "/\n");
    EXPECT_FALSE(std::filesystem::exists(g_programFolder + kCdFunctionFileName));
    // A planted link is replaced, never written through.
    const std::string canary = m_scratch.Path("canary");
    std::ofstream(canary) << "keep";
    // create_symlink throws when the name is taken, and the first call left a file there.
    std::filesystem::remove(g_programFolder + kCdTargetFileName);
    std::filesystem::create_symlink(canary, g_programFolder + kCdTargetFileName);
    EXPECT_EQ(WriteCdBatch("/srv/"), 0);
    EXPECT_EQ(ReadFile(canary), "keep");
    EXPECT_EQ(ReadFile(g_programFolder + kCdTargetFileName), "/srv/\n");
    // A line break cannot travel in a one-line file.
    EXPECT_NE(WriteCdBatch("/tmp/two\nlines/"), 0);
    ::unsetenv("ZTDSTAT");
    g_programFolder = savedWork;
}

TEST_F(CFolderChangeTest, WildcardFieldsStandForTheChoice)
{
    std::filesystem::create_directories(m_scratch.Path("proj/alpha"));
    std::filesystem::create_directories(m_scratch.Path("proj/beta1"));
    std::filesystem::create_directories(m_scratch.Path("proj/beta2"));
    std::filesystem::create_directories(m_scratch.Path("proj/Gamma"));
    const std::string root = Resolved(m_scratch.Path());
    struct Case
    {
        std::string path;
        std::string reached;
        int missing;
    };
    // A field that fits two folders counts as missing, like one that fits none: "proj/beta*" stays
    // at "proj/" with 1 missing. A lone "*" fits all four, yet means stay, with 0 missing. "gam*"
    // gives the name as it is on disk.
    const Case cases[] = {
        {"proj/alpha*", root + "proj/alpha/", 0},  // what -cd makes of "proj/alpha"
        {"proj/*", root + "proj/", 0},             // -cd of "proj/": stay there
        {"proj/al*", root + "proj/alpha/", 0},     // one folder fits
        {"proj/gam*", root + "proj/Gamma/", 0},    // case is ignored
        {"proj/beta*", root + "proj/", 1},         // two fit: no one to choose
        {"proj/zeta*", root + "proj/", 1},
    };
    for (const Case& c : cases) {
        std::string reached;
        int missing = -1;
        FollowExistingFolders(c.path, reached, &missing, nullptr);
        EXPECT_EQ(reached, c.reached) << c.path;
        EXPECT_EQ(missing, c.missing) << c.path;
    }
}
