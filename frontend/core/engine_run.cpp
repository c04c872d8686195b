/*
 * Starts an external engine program, follows it through a shared status block and a result file,
 * and turns both into a run state that a timer-driven caller can read. A launch description
 * becomes a spawn plan, the plan becomes a child process, and each tick then reaps, polls,
 * delivers a pending cancel and looks for the result, in that order. Child processes are checked
 * without blocking; those that no run owns any longer sit in one file-local list which later calls
 * sweep. That list and the two globals for engine pid and exit level carry no lock, so the calls
 * belong on one thread. The rest builds message texts, image names and a partition order, and
 * opens help pages or a disk manager through the same spawn code.
 */
#include "frontend/core/engine_run.h"

#include "frontend/core/program_paths.h"
#include "frontend/core/system_helpers.h"
#include "platform/cp850.h"
#include "platform/key_fifo.h"
#include "platform/result_file.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// POSIX leaves this declaration to the program; SpawnPlan walks the array to build the child's
// environment.
extern char** environ;

// The pid stays here after a run has ended, until the next Start that passes its checks clears it.
pid_t g_engineWindow = 0;
// Written by TakeResult, by Fail and by the one-argument ReadReadyFile, which keeps the old level
// when there is no file.
uint8_t g_engineExitLevel = kExitLevelUnreadable;

namespace
{

// An empty folder stays empty, so a name appended to it is relative to the current folder and does
// not land in the root.
std::string WithSlash(std::string folder)
{
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

// Children whose end nobody waits for (interactive engines, runs given up):
// reaped whenever a run ticks or ends, so none stays a zombie for long.
std::vector<pid_t> g_detachedChildren;

void ReapDetachedChildren()
{
    for (size_t i = 0; i < g_detachedChildren.size();) {
        int status = 0;
        const pid_t got = ::waitpid(g_detachedChildren[i], &status, WNOHANG);
        // ECHILD means there is no such child to wait for any more, so the entry is dropped; a
        // result of 0 means it still runs. Erasing moves the next entry into slot i, which is why
        // i advances only when an entry is kept.
        if (got == g_detachedChildren[i] || (got < 0 && errno == ECHILD))
            g_detachedChildren.erase(g_detachedChildren.begin() + std::ptrdiff_t(i));
        else
            ++i;
    }
}

bool IsExecutableFile(const std::string& path)
{
    // stat follows links, so a link to an executable counts. The regular-file test is needed
    // because a folder that may be searched passes X_OK as well.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

const char* EnvOrNull(const char* name)
{
    const char* value = std::getenv(name);
    return value;
}

}  // namespace

// ---- Status block --------------------------------------------------------------

uint32_t PollEngineStatus(const uint32_t (&payload)[platform::kSharedPayloadWords], CEngineStatus& status)
{
    if (platform::StatusRecordWord(payload, 0) != 5)
        return kProgressNoRecord;
    // If the engine was writing during the copy, one word may hold 8 while the other still holds
    // 7. The answer is 0 and not kProgressNoRecord, so Tick still counts it as a reading, while
    // the fields of the last whole record stay in place.
    if (platform::StatusRecordWord(payload, platform::kStatusSequenceWord) !=
        platform::StatusRecordWord(payload, platform::kStatusSequenceAgainWord))
        return 0;
    status.engineState = platform::StatusRecordWord(payload, 5);
    // The pid travels as an unsigned word; one too large for pid_t turns negative and then fails
    // the "> 0" tests that guard its use.
    status.engineWindow = static_cast<pid_t>(platform::StatusRecordWord(payload, 12));
    status.progress = platform::StatusRecordWord(payload, 8);

    // Text 2: from its offset to the first NUL; byte 507 always ends it.
    const uint32_t offset = platform::StatusRecordWord(payload, 14);
    status.statusText.clear();
    // The offset comes out of shared memory, so it is bounded before it serves as an index. The
    // loop tests the same limit before it reads a byte, so a text without a NUL ends there too.
    if (offset < platform::kStatusTextLimit) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(payload);
        for (uint32_t i = offset; i < platform::kStatusTextLimit && bytes[i] != 0; ++i)
            status.statusText += static_cast<char>(bytes[i]);
    }
    return status.progress;
}

uint32_t PollEngineStatus(const platform::CSharedBlock& block, CEngineStatus& status)
{
    uint32_t payload[platform::kSharedPayloadWords] = {};
    uint32_t header = 0;
    const int read = block.ReadRecord(payload, header);
    if (read == 1)
        return kProgressNoRecord;
    if (read == 2)
        return 0;
    // The private copy is judged by its own words once more, so a block that is mapped but holds
    // no record yet still gives kProgressNoRecord.
    return PollEngineStatus(payload, status);
}

// ---- Result file -----------------------------------------------------------------

int ReadReadyFile(const std::string& workFolder, uint8_t& exitLevel)
{
    std::string exitText;
    return ReadReadyFile(workFolder, exitLevel, exitText);
}

int ReadReadyFile(const std::string& workFolder, uint8_t& exitLevel, std::string& exitText)
{
    const std::string path = WithSlash(workFolder) + platform::kReadyFileName;
    struct stat info {};
    // lstat looks at the entry itself, so even a link that leads nowhere counts as a result and is
    // unlinked below.
    if (::lstat(path.c_str(), &info) != 0)
        return kReadyNotThere;
    // The reader's return value is dropped; the has... flags in the content decide. A level of
    // 0x103 cast to a byte would shrink to 3 and pass for a warning, so the range check makes it
    // 255.
    platform::ReadyFileContent content;
    (void)platform::ReadReadyFile(path, &content);
    // Only the level counts; a level that does not fit a byte is no level.
    exitLevel = content.hasErrorlevel && content.errorlevel <= 0xFF ? static_cast<uint8_t>(content.errorlevel)
                                                                     : kExitLevelUnreadable;
    // Both values are copied out before the file goes, and its removal keeps one result from being
    // delivered twice. A failed unlink is not reported here; the next Start meets it in
    // RemoveOldReadyFile.
    exitText = content.hasExitText ? content.exitText : std::string();
    ::unlink(path.c_str());
    return kReadyRead;
}

int ReadReadyFile(const std::string& workFolder)
{
    return ReadReadyFile(workFolder, g_engineExitLevel);
}

int RemoveOldReadyFile(const std::string& workFolder)
{
    const std::string path = WithSlash(workFolder) + platform::kReadyFileName;
    // ENOENT is the usual case and counts as success. unlink removes the name only, so the target
    // of a link is left alone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return errno;
    return 0;
}

int DeleteDiskList(const std::string& workFolder)
{
    const std::string path = WithSlash(workFolder) + kDiskListFileName;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return errno;
    return 0;
}

bool CheckEngineError(uint8_t exitLevel, std::string& hint)
{
    // Level 0 returns true. Level 5 returns false with the hint untouched, while 8, and also 255
    // for an unreadable level, return false with the hint set. Callers need both outputs to tell a
    // warning from an error.
    if (exitLevel > kEngineMaxWarningLevel)
        hint = kEngineErrorHint;
    return exitLevel == 0;
}

// ---- Launch descriptions -------------------------------------------------------

CEngineLaunch EngineListingLaunch(uint8_t disk)
{
    // Only the kind and the arguments are filled in. needsRoot stays false and both paths stay
    // empty, so the caller sets needsRoot before Start when real devices will be read.
    CEngineLaunch launch;
    launch.kind = EEngineRunKind::Listing;
    launch.arguments.push_back("-HDFunctions");
    if (disk == 0) {
        launch.arguments.push_back("@ListDisks");
    } else {
        char text[32];
        // Disk 1 gives "@ListDisk:80" and disk 2 gives "@ListDisk:81". The width of two is a
        // minimum: disk 255 gives 0x17E and prints three digits, which the buffer has room for.
        std::snprintf(text, sizeof text, "@ListDisk:%2.2x", static_cast<unsigned>(disk) + 0x7Fu);
        launch.arguments.push_back(text);
    }
    return launch;
}

CEngineLaunch EngineImageListingLaunch(uint8_t disk, const std::string& imagePath)
{
    // The disk number still picks the list function, so disk 0 with an image gives "@ListDisks"
    // followed by the image arguments.
    CEngineLaunch launch = EngineListingLaunch(disk);
    launch.arguments.push_back("-Imgf");
    launch.arguments.push_back(imagePath);
    return launch;
}

CEngineLaunch EngineJobLaunch()
{
    CEngineLaunch launch;
    launch.kind = EEngineRunKind::Job;
    // BuildSpawnPlan finds this pair by its exact text and puts the full path in; a change to
    // either string has to be made there as well.
    launch.arguments.push_back("-ini");
    // Resolved when the plan is built: the work folder's ZT.INI.
    launch.arguments.push_back(kEngineIniFileName);
    return launch;
}

CEngineLaunch EngineInteractiveLaunch(char language)
{
    CEngineLaunch launch;
    launch.kind = EEngineRunKind::Interactive;
    launch.arguments.push_back("-ia");
    launch.arguments.push_back(std::string("-lg") + language);
    return launch;
}

std::string FindProgramInPath(const std::string& name, const std::string& pathList)
{
    if (name.empty())
        return std::string();
    if (name.find('/') != std::string::npos)
        return IsExecutableFile(name) ? name : std::string();
    size_t pos = 0;
    // With "/usr/bin:/bin" the first pass takes positions 0 to 7, the second starts at 9 and ends
    // at the size, 13, and pos = 14 then ends the loop. Because the test is "<=", a trailing colon
    // only yields one more empty entry, which is skipped.
    while (pos <= pathList.size()) {
        size_t end = pathList.find(':', pos);
        if (end == std::string::npos)
            end = pathList.size();
        const std::string folder = pathList.substr(pos, end - pos);
        // An empty entry would mean the current folder: never searched.
        if (!folder.empty() && folder[0] == '/') {
            // Relative entries are skipped along with empty ones, so a hit is an absolute path. It
            // still holds after the child has changed to the work folder, where a relative one
            // would point elsewhere.
            const std::string candidate = WithSlash(folder) + name;
            if (IsExecutableFile(candidate))
                return candidate;
        }
        pos = end + 1;
    }
    return std::string();
}

CEngineSystemFacts EngineSystemFacts()
{
    CEngineSystemFacts facts;
    // The effective user id decides what the child may open, so a front-end that runs with root's
    // effective id needs no pkexec.
    facts.isRoot = ::geteuid() == 0;
    const char* pathVar = EnvOrNull("PATH");
    // The fallback serves an unset PATH only; a PATH that is set but empty stays empty and finds
    // nothing.
    const std::string pathList = pathVar != nullptr ? pathVar : "/usr/local/bin:/usr/bin:/bin";
    const char* display = EnvOrNull("DISPLAY");
    const char* wayland = EnvOrNull("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as no display.
    const bool hasDisplay = (display != nullptr && display[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
    // A terminal emulator needs a display to open its window on.
    if (hasDisplay) {
        // The whole value is taken as one program name. A value with options in it, such as "xterm
        // -bg black", matches no file and the search moves on to the next candidate.
        const char* chosen = EnvOrNull("TERMINAL");
        if (chosen != nullptr && chosen[0] != '\0')
            facts.terminal = FindProgramInPath(chosen, pathList);
        if (facts.terminal.empty())
            facts.terminal = FindProgramInPath("x-terminal-emulator", pathList);
        if (facts.terminal.empty())
            facts.terminal = FindProgramInPath("xterm", pathList);
    }
    facts.pkexecPath = FindProgramInPath("pkexec", pathList);
    // env is run by pkexec with root's rights, so it is looked up in the system folders and not in
    // the user's PATH.
    facts.envPath = FindProgramInPath("env", "/usr/bin:/bin");
    if (facts.envPath.empty())
        facts.envPath = "/usr/bin/env";
    // An empty value is still recorded as set and passed on as it is, whereas RunNeedsRoot treats
    // it like an unset one.
    if (const char* disks = EnvOrNull("ZT_DISKS")) {
        facts.hasZtDisks = true;
        facts.ztDisks = disks;
    }
    if (const char* block = EnvOrNull("ZT_STATUS_BLOCK")) {
        facts.hasStatusBlock = true;
        facts.statusBlock = block;
    }
    return facts;
}

bool RunNeedsRoot(const CEngineSystemFacts& facts)
{
    if (facts.isRoot)
        return false;
    // Without a list the engine would look at the machine's own disks, so root is needed before
    // any path is examined.
    if (!facts.hasZtDisks || facts.ztDisks.empty())
        return true;
    size_t pos = 0;
    while (pos <= facts.ztDisks.size()) {
        size_t end = facts.ztDisks.find(':', pos);
        if (end == std::string::npos)
            end = facts.ztDisks.size();
        const std::string path = facts.ztDisks.substr(pos, end - pos);
        if (!path.empty()) {
            struct stat info {};
            // One entry decides for the whole list: "/img/a.img:/dev/sda" passes the first path
            // and returns true at the second, a block device. A path that cannot be examined
            // counts as a device too.
            if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                return true;
        }
        pos = end + 1;
    }
    return false;
}

CSpawnPlan BuildSpawnPlan(const CEngineLaunch& launch, const CEngineSystemFacts& facts)
{
    CSpawnPlan plan;
    const std::string workFolder = WithSlash(launch.workFolder.empty() ? g_workFolder : launch.workFolder);
    // g_appFolder is joined without WithSlash, so it has to end in '/' itself. Start builds the
    // same path for its check; the two expressions must stay alike, or Start would test one file
    // and run another.
    const std::string engine = launch.enginePath.empty() ? g_appFolder + kEngineFileName : launch.enginePath;

    std::vector<std::string> engineArgs = launch.arguments;
    // The job's argument file is the one in the work folder, wherever the
    // engine's current folder is.
    for (size_t i = 0; i + 1 < engineArgs.size(); ++i) {
        // Only the bare name is replaced; "-ini" with any other file stays as the caller gave it.
        // The loop bound i + 1 < size() also holds for an empty list, where size() - 1 would wrap
        // around.
        if (engineArgs[i] == "-ini" && engineArgs[i + 1] == kEngineIniFileName)
            engineArgs[i + 1] = workFolder + kEngineIniFileName;
    }

    plan.workingFolder = workFolder;
    plan.environment.push_back("ZT_HOME=" + workFolder);
    if (facts.hasZtDisks)
        plan.environment.push_back("ZT_DISKS=" + facts.ztDisks);
    if (facts.hasStatusBlock)
        plan.environment.push_back("ZT_STATUS_BLOCK=" + facts.statusBlock);

    std::vector<std::string> command;
    // When pkexec is not installed, the engine is started directly with our own rights even if the
    // launch asks for root.
    plan.viaPkexec = launch.needsRoot && !facts.isRoot && !facts.pkexecPath.empty();
    if (plan.viaPkexec) {
        // pkexec clears the environment: what the engine needs goes in argv.
        command.push_back(facts.pkexecPath);
        command.push_back(facts.envPath);
        for (const std::string& assignment : plan.environment)
            command.push_back(assignment);
    }
    command.push_back(engine);
    command.insert(command.end(), engineArgs.begin(), engineArgs.end());

    const bool wantsTerminal = launch.kind != EEngineRunKind::Listing && !facts.terminal.empty();
    if (wantsTerminal) {
        plan.headless = false;
        // The pid we get is the terminal's. The engine's own pid is then known only from its
        // status record, which Tick and TrySendCancel take into account.
        plan.childIsEngine = false;
        plan.program = facts.terminal;
        plan.argv.push_back(facts.terminal);
        // Everything after -e is the command to run, which is why the command goes in as separate
        // elements and not as one quoted string.
        plan.argv.push_back("-e");
        plan.argv.insert(plan.argv.end(), command.begin(), command.end());
    } else {
        plan.headless = true;
        // pkexec and env exec the next program: the pid stays the engine's.
        plan.childIsEngine = true;
        // The front element is pkexec when it is used, else the engine itself.
        plan.program = command.front();
        plan.argv = command;
    }
    return plan;
}

int SpawnPlan(const CSpawnPlan& plan, pid_t& pid)
{
    pid = 0;
    if (plan.argv.empty() || plan.program.empty())
        return EINVAL;

    // Both pointer arrays refer to text owned by the plan and by the local environment list, so
    // neither may change before the spawn call returns. The const_cast only fits the C signature;
    // posix_spawn does not write to the strings.
    std::vector<char*> argv;
    argv.reserve(plan.argv.size() + 1);
    for (const std::string& arg : plan.argv)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // Our environment with the plan's overrides in place of the same names.
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string& assignment : plan.environment) {
            // The '=' is part of the comparison, so an override of ZT_HOME drops an inherited
            // "ZT_HOME=/old" but keeps "ZT_HO=1". Inherited entries must go because getenv usually
            // finds the first of two equal names, which would be the old one.
            if (assignment.compare(0, name.size() + 1, name + "=") == 0)
                replaced = true;
        }
        if (!replaced)
            environment.push_back(text);
    }
    environment.insert(environment.end(), plan.environment.begin(), plan.environment.end());
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return ENOMEM;
    // These actions run in the child before it executes the program. Standard input on /dev/null
    // gives end of file at once, so a program that asks a question cannot hang on it.
    if (plan.headless) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // The engine's log and screen files land in the work folder, not in
    // whatever folder the front-end was started from.
    if (!plan.workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, plan.workingFolder.c_str());
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return ENOMEM;
    }
    // The engine takes its own signals: none of ours blocked or ignored.
    sigset_t none;
    sigemptyset(&none);
    // Handlers fall back to their defaults on exec, but ignored signals stay ignored, so the
    // signals listed here are reset by name.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags the mask and the default set stored above would have no effect.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const bool search = plan.program.find('/') == std::string::npos;
    // The result is the error number itself; errno is not consulted.
    const int error = search ? posix_spawnp(&pid, plan.program.c_str(), &actions, &attributes, argv.data(), envp.data())
                             : posix_spawn(&pid, plan.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // After a failure the content of pid is unspecified, so it is cleared before a caller can take
    // it for a process.
    if (error != 0)
        pid = 0;
    return error;
}

bool EngineProcessAlive(pid_t pid)
{
    if (pid <= 0)
        return false;
    // Signal 0 delivers nothing and only tests for the process. EPERM means that it exists under
    // another user, so ESRCH alone counts as gone.
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    // An engine that has ended but whose parent (a terminal emulator, or
    // init) has not reaped it yet is gone as well: state 'Z' in /proc.
    const std::string path = "/proc/" + std::to_string(long(pid)) + "/stat";
    FILE* file = std::fopen(path.c_str(), "re");
    // With no readable /proc entry the answer from kill stands. If the process vanished between
    // the two calls, the next check reports it.
    if (file == nullptr)
        return true;
    char buffer[512];
    const size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[got] = '\0';
    // "pid (comm) S ...": the state follows the last ')'.
    const char* close = std::strrchr(buffer, ')');
    // A program name may hold ')' itself: in "12 (a) Z) S 1" the last bracket leads to 'S', while
    // the first would lead to a false 'Z'. The tests run left to right, so a text that ends right
    // after the bracket is not read past its NUL.
    if (close != nullptr && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X'))
        return false;
    return true;
}

int SendCancelToEngine(const std::string& workFolder, pid_t pid)
{
    if (pid <= 0)
        return ESRCH;
    const std::string path = platform::KeyFifoPath(workFolder, pid);
    // Look before opening: nothing but a FIFO is ever opened under this name.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return errno;
    // A link that leads to a FIFO is refused as well, since lstat describes the link.
    if (!S_ISFIFO(info.st_mode))
        return EPERM;
    return platform::PostKeyRecord(path, platform::kKeyMessageUp, kEngineAbortVirtualKey);
}

// ---- The run ----------------------------------------------------------------------

CEngineRun::CEngineRun() : CEngineRun(&g_engineBlock, EngineSystemFacts()) {}

CEngineRun::CEngineRun(platform::CSharedBlock* block) : CEngineRun(block, EngineSystemFacts()) {}

// The block is borrowed and must outlive the run; a null one switches the polling off. The facts
// are copied, so a later change to PATH or DISPLAY does not reach this object.
CEngineRun::CEngineRun(platform::CSharedBlock* block, const CEngineSystemFacts& facts)
    : m_block(block), m_facts(facts)
{
}

CEngineRun::~CEngineRun()
{
    // The child is not killed: one that still runs goes on without this object, and its pid moves
    // to the list so that a later sweep can collect it.
    if (m_child > 0 && m_childExit < 0) {
        int status = 0;
        if (::waitpid(m_child, &status, WNOHANG) != m_child)
            g_detachedChildren.push_back(m_child);
    }
    ReapDetachedChildren();
}

int CEngineRun::Start(const CEngineLaunch& launch)
{
    // Only a pending run blocks a new one; the same object can be started again after Finished or
    // Failed.
    if (m_state == EEngineRunState::Running)
        return kStartBusy;
    const std::string workFolder = launch.workFolder.empty() ? g_workFolder : launch.workFolder;
    if (workFolder.empty())
        return kStartNoWorkFolder;
    const std::string engine = launch.enginePath.empty() ? g_appFolder + kEngineFileName : launch.enginePath;
    if (!IsExecutableFile(engine))
        return kStartEngineMissing;
    // A result file left by an earlier run would end this one at its first
    // tick with the old level: it must be gone before the engine starts.
    if (RemoveOldReadyFile(workFolder) != 0)
        return kStartOldResultFile;

    // An earlier child that is still ours is handed to the reaper.
    if (m_child > 0 && m_childExit < 0)
        g_detachedChildren.push_back(m_child);
    // A run finishes on its result file, perhaps while its process is still shutting down, which
    // is how an unreaped child can be left over at this point.
    ReapDetachedChildren();

    // The refusals above leave the state and results of the previous run readable. From here on
    // they are overwritten, even when the spawn then fails.
    m_kind = launch.kind;
    m_workFolder = WithSlash(workFolder);
    m_plan = BuildSpawnPlan(launch, m_facts);
    m_status = CEngineStatus();
    m_progress = kProgressNoRecord;
    m_progressChanged = false;
    m_cancelRequested = false;
    m_cancelSent = false;
    m_child = 0;
    m_childExit = -1;
    m_spawnError = 0;
    m_ticksWithoutEngine = 0;
    m_exitLevel = kExitLevelUnreadable;
    m_exitText.clear();
    g_engineWindow = 0;
    // No record of an earlier engine may be taken for this one's.
    if (m_block != nullptr && m_block->IsMapped())
        m_block->Reset();

    // The spawn has to follow the block reset: the other way round, the reset could wipe the new
    // engine's first record.
    pid_t pid = 0;
    m_spawnError = SpawnPlan(m_plan, pid);
    if (m_spawnError != 0) {
        // Back to Idle and not Failed, so the caller may call Start again at once; SpawnError
        // keeps the reason.
        m_runStatus = kRunStatusNone;
        m_state = EEngineRunState::Idle;
        return kStartSpawnFailed;
    }
    m_child = pid;
    m_runStatus = 0;
    // Behind a terminal emulator g_engineWindow stays 0 until a status record names the engine.
    if (m_plan.childIsEngine)
        g_engineWindow = pid;
    if (m_kind == EEngineRunKind::Interactive) {
        // Nobody waits for the engine's menus; the child is reaped later.
        g_detachedChildren.push_back(m_child);
        // The list owns the child now. Left set, m_child would be handed over a second time by the
        // destructor or the next Start.
        m_child = 0;
        m_state = EEngineRunState::Finished;
        return kStartOk;
    }
    m_state = EEngineRunState::Running;
    return kStartOk;
}

void CEngineRun::ReapChild()
{
    // A child can be collected only once, and its number may then be given to another process, so
    // a known exit ends all waiting.
    if (m_child <= 0 || m_childExit >= 0)
        return;
    int status = 0;
    const pid_t got = ::waitpid(m_child, &status, WNOHANG);
    // An exit code of 3 is stored as 3 and a death by SIGKILL, signal 9, as 137. Any value of 0 or
    // more therefore means ended, and -1 means not known to have ended. A waitpid result of 0
    // changes nothing.
    if (got == m_child) {
        if (WIFEXITED(status))
            m_childExit = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            m_childExit = 128 + WTERMSIG(status);
        else
            return;  // stopped or continued: still there
    } else if (got < 0 && errno == ECHILD) {
        m_childExit = 255;  // not ours any more: gone
    }
}

void CEngineRun::TrySendCancel()
{
    if (m_cancelSent || !m_cancelRequested)
        return;
    // The pid from the status record comes first, as it holds behind a terminal too. Our child's
    // pid stands in only when it is the engine and has not ended.
    pid_t pid = m_status.engineWindow;
    if (pid <= 0 && m_plan.childIsEngine && m_childExit < 0)
        pid = m_child;
    // The request stays pending; each later Tick tries again.
    if (pid <= 0)
        return;
    // A failed post, for instance because the engine has not made its FIFO yet, leaves
    // m_cancelSent false and so leads to another try.
    if (SendCancelToEngine(m_workFolder, pid) == 0)
        m_cancelSent = true;
}

bool CEngineRun::TakeResult()
{
    uint8_t level = kExitLevelUnreadable;
    std::string text;
    if (ReadReadyFile(m_workFolder, level, text) != kReadyRead)
        return false;
    // The read has consumed the file, so everything it said must be kept here. Any level ends the
    // run as Finished: a level of 5 gives Finished with RunStatus 5, so callers must look at the
    // status and not take the state alone for success.
    m_exitLevel = level;
    m_exitText = text;
    g_engineExitLevel = level;
    m_runStatus = level;
    m_state = EEngineRunState::Finished;
    return true;
}

void CEngineRun::Fail()
{
    m_exitLevel = kExitLevelUnreadable;
    g_engineExitLevel = kExitLevelUnreadable;
    m_runStatus = kRunStatusNone;
    m_state = EEngineRunState::Failed;
}

EEngineRunState CEngineRun::Tick()
{
    ReapDetachedChildren();
    // Reap first: a result file written before the engine ended is then
    // certainly visible to the read below.
    ReapChild();
    // Reaping comes before this return, so further ticks still collect a child that outlived its
    // result file.
    if (m_state != EEngineRunState::Running)
        return m_state;

    m_progressChanged = false;
    if (m_block != nullptr) {
        // A missing record leaves m_progress at its last value, while a torn one sets it to 0 for
        // this tick.
        const uint32_t value = PollEngineStatus(*m_block, m_status);
        if (value != kProgressNoRecord) {
            m_progress = value;
            m_progressChanged = true;
        }
        if (m_status.engineWindow > 0)
            g_engineWindow = m_status.engineWindow;
    }

    // After the poll, so a pid that arrived in this very tick is used at once.
    TrySendCancel();

    // The result file outranks any sign of life: with it the run is over even if the process still
    // exists.
    if (TakeResult())
        return m_state;

    // The first two cases below are certain; the third is a guess after a wait. A terminal program
    // may hand its window to another process and exit before the engine reports, so such ticks are
    // counted, and the 31st, about 31 seconds at a 1000 ms timer, gives the engine up.
    bool gone = false;
    // Our own child is left to waitpid. Only a pid that belongs to some other process has to be
    // probed with EngineProcessAlive.
    const pid_t known = m_status.engineWindow;
    if (m_childExit >= 0 && m_plan.childIsEngine) {
        // The engine itself (or pkexec refusing it: 126/127) has ended.
        gone = true;
    } else if (known > 0 && (!m_plan.childIsEngine || known != m_child) && !EngineProcessAlive(known)) {
        gone = true;
    } else if (m_childExit >= 0 && known <= 0) {
        // The terminal emulator has ended and no engine ever reported.
        if (++m_ticksWithoutEngine > kEngineAppearTicks)
            gone = true;
    }
    if (!gone)
        return m_state;
    // It may have written its result just before it ended.
    if (TakeResult())
        return m_state;
    Fail();
    return m_state;
}

bool CEngineRun::EngineStillRunning()
{
    ReapDetachedChildren();
    ReapChild();
    // For our own engine the collected exit is exact. Probing its pid after it was reaped could
    // hit a new process with the same number.
    if (m_plan.childIsEngine && m_child > 0)
        return m_childExit < 0;
    const pid_t pid = m_status.engineWindow > 0 ? m_status.engineWindow : 0;
    return EngineProcessAlive(pid);
}

bool CEngineRun::Cancel()
{
    // This also replaces the status of a run that has finished or failed; m_exitLevel still holds
    // the engine's own level.
    if (m_state != EEngineRunState::Running) {
        // Nothing runs: the wizard ends as cancelled and no key goes out.
        m_runStatus = kRunStatusCancelled;
        return false;
    }
    // Set before the attempt, because TrySendCancel does nothing without a request.
    m_cancelRequested = true;
    TrySendCancel();
    // A repeated call after the key went out returns true again and sends no second key.
    return m_cancelSent;
}

std::string CEngineRun::StatusTextUtf8() const
{
    return Cp850ToUtf8(m_status.statusText);
}

// ---- Default image names ------------------------------------------------------

std::string DefaultTovaFileName(uint32_t code, uint8_t wizardMode)
{
    const uint32_t button = code & 0x0F;
    // The low four bits alone count here, so 0x40 with no button still gives this text.
    if (button == 0)
        return "Suche das vordefinierte Sicherungsverzeichnis f\xC3\xBCr Imagedateien! Sicherungsverzeichnisse sind "
               "Laufwerke mit einem Verzeichnis/Ordner <LW>:\\ 'ZantExt'";
    std::string ordinal;
    std::string name;
    switch (button) {
    case 1:
        ordinal = "ERSTEN";
        name = "First_Ba";
        break;
    case 2:
        ordinal = "ZWEITEN";
        name = "SecondBa";
        break;
    case 3:
        ordinal = "DRITTEN";
        name = "Third_Ba";
        break;
    // Buttons 4 to 15 have no predefined name; the question marks run through the same suffix
    // steps below.
    default:
        ordinal = "???????";
        name = "????????";
        break;
    }
    // Bit 0x40 works in opposite ways in the two modes. For button 1, mode 1 gives
    // "First_Ba_Part.000" without the bit and "First_Ba.000" with it; mode 0 gives "First_Ba.000"
    // without it and "First_Ba_*.000" with it.
    const bool partitionMode = wizardMode == 1 || wizardMode == 10;
    if (partitionMode) {
        if ((code & 0x40) == 0)
            name += "_Part";
    } else if ((code & 0x40) != 0) {
        name += "_*";
    }
    name += ".000";
    // Code 0x12 in mode 0 returns the bare name "SecondBa.000"; code 0x02 returns the German
    // sentence around the same name.
    if ((code & 0xF0) != 0)
        return name;
    return "Verwende den " + ordinal + " vordefinierten Dateinamen ('" + name + "') und -Ort!";
}

// ---- Wizard helpers -----------------------------------------------------------

std::string g_helpAddressTemplate = "## https://www.zantorium.example/help/deutsch/@@@@@";
// UpdatePageText appends the page as it stands, so the closing slash belongs to this value.
std::string g_updateAddress = "https://www.zantorium.example/update/";

bool PathExists(const std::string& path)
{
    // A folder counts as existing; a link whose target is gone does not.
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

std::string MissingFileText(const std::string& path)
{
    return "Datei " + path +
           " wurde nicht gefunden\r\nBitte kopieren Sie diese fehlende Datei!\r\n(Hinweis: siehe Installationsmedien)\r\n";
}

std::string MissingEngineText(const std::string& folder)
{
    // Umlauts are written as UTF-8 bytes in hex escapes, here and in the other texts. Such an
    // escape swallows each hex digit that follows it, so text that goes on with a digit or a
    // letter from a to f must start a new literal.
    return "Um Vandrel auszuf\xC3\xBChren mu\xC3\x9F sich auch die Zantorium (ZT32)\nProgrammdatei im gleichen "
           "Verzeichnis(" +
           folder +
           ")\nwie Vandrel (Vandrel) befinden.\r\n\r\nKopieren Sie die fehlende Datei 'ZT32' in dieses "
           "Verzeichnis.\r\n";
}

bool EngineBesideProgram(const std::string& folder)
{
    return IsExecutableFile(WithSlash(folder) + kEngineFileName);
}

uint32_t PrepareDrives(uint32_t mask, const std::function<void(const std::string&)>& hint)
{
    uint32_t flushed = 0;
    for (unsigned n = 0; n < 32; ++n) {
        // The unsigned 1 keeps the shift defined for bit 31.
        const uint32_t bit = uint32_t(1) << n;
        if ((mask & bit) == 0)
            continue;
        if (hint) {
            std::string text = "Laufwerk ";
            text += static_cast<char>('A' + n);
            text += ": wird vorbereitet...";
            hint(text);
        }
        // One drive per call, so that its hint is out before its flush begins: a mask of 0x5
        // announces A, flushes it, then does the same for C.
        flushed |= FlushVolume(bit);
    }
    return flushed;
}

void BuildPartitionOrder(const std::array<uint64_t, 54>& starts, std::array<uint8_t, 54>& out)
{
    // 0xFF cannot be mistaken for an index, as the highest one is 53.
    out.fill(0xFF);
    for (size_t i = 0; i < starts.size(); ++i) {
        if (starts[i] == 0)
            continue;
        // Starts of 0, 2048, 500, 2048, 9000 give out[0] = 2, out[1] = 3 and out[3] = 4. The two
        // equal starts share rank 1, and the slot after them stays 0xFF, so an unused entry can
        // stand between used ones and a reader must not stop at the first.
        size_t rank = 0;
        for (size_t j = 0; j < starts.size(); ++j) {
            if (starts[j] != 0 && starts[j] < starts[i])
                ++rank;
        }
        out[rank] = static_cast<uint8_t>(i);
    }
}

namespace
{

std::string PathList()
{
    const char* pathVar = std::getenv("PATH");
    // The same fallback as in EngineSystemFacts; keep the two alike so that both searches cover
    // the same folders.
    return pathVar != nullptr ? pathVar : "/usr/local/bin:/usr/bin:/bin";
}

// Spawns argv (quiet: its standard files on /dev/null) and
// hands the child to the reaper.
int SpawnDetached(const std::vector<std::string>& argv, bool quiet)
{
    // No working folder and no overrides are set, so the child inherits our folder and
    // environment.
    CSpawnPlan plan;
    // An empty argv leaves the program empty, and SpawnPlan answers that with EINVAL.
    plan.program = argv.empty() ? std::string() : argv[0];
    plan.argv = argv;
    plan.headless = quiet;
    pid_t pid = 0;
    const int error = SpawnPlan(plan, pid);
    if (error == 0)
        g_detachedChildren.push_back(pid);
    return error;
}

}  // namespace

std::string FindDiskManager()
{
    const std::string list = PathList();
    std::string found = FindProgramInPath("gnome-disks", list);
    if (found.empty())
        found = FindProgramInPath("gparted", list);
    return found;
}

int StartDiskManagement()
{
    // Helpers can be started while no run is ticking, so this call sweeps earlier ones itself.
    ReapDetachedChildren();
    const std::string program = FindDiskManager();
    if (program.empty())
        return ENOENT;
    return SpawnDetached({program}, true);
}

int StartEngineInteractive(char language)
{
    ReapDetachedChildren();
    // The object may die on return: an interactive Start has already passed its child to the
    // reaper list.
    CEngineRun run;
    return run.Start(EngineInteractiveLaunch(language));
}

int OpenWithDesktop(const std::string& target)
{
    ReapDetachedChildren();
    const std::string program = FindProgramInPath("xdg-open", PathList());
    if (program.empty())
        return ENOENT;
    // A result of 0 says that xdg-open was started, not that it managed to open the target.
    return SpawnDetached({program, target}, true);
}

std::string OnlineHelpAddress(const std::string& page)
{
    std::string address = g_helpAddressTemplate;
    // The mark is replaced by the page exactly as given, with no escaping. A template without the
    // mark yields its address without the page.
    const size_t mark = address.find("@@@@@");
    if (mark != std::string::npos)
        address.replace(mark, 5, page);
    // The "## " prefix belongs to the template only and must go before the address is shown or
    // opened.
    if (address.compare(0, 3, "## ") == 0)
        address.erase(0, 3);
    return address;
}

std::string LocalHelpPath(const std::string& page)
{
    return g_appFolder + page;
}

std::string OnlineHelpShowText(const std::string& page)
{
    return "\r\nDie Dokumentation zu diesem Programm erhalten Sie unter:\r\n\r\n" + OnlineHelpAddress(page) +
           "\r\n\r\n\r\nWICHTIG:\r\n\r\n         Gelbe Pfeile auf hellgr\xC3\xBCnem Hintergrund zeigen die Aktionen,"
           "\r\ndie von Ihnen noch zu t\xC3\xA4tigen sind!\r\n";
}

std::string OnlineHelpQuestionText(const std::string& preface, const std::string& page)
{
    return preface +
           "\r\nWICHTIG:\r\n\r\n         Gelbe Pfeile auf hellgr\xC3\xBCnem Hintergrund zeigen die Aktionen, die von "
           "Ihnen noch zu t\xC3\xA4tigen sind!\r\n\r\n**** DIE ONLINE HILFE STARTEN? (link:" +
           OnlineHelpAddress(page) +
           ") ****\r\nEine Internetverbindung wird hierf\xC3\xBCr ben\xC3\xB6tigt. Die im Lieferumfang befindliche "
           "WINDOWS Live Boot CD unterst\xC3\xBCtzt dies nicht! \r\n\r\n";
}

std::string UpdatePageText(const std::string& page)
{
    return "\r\nSie werden mit den Update/Upgrade Seiten verbunden, sofern eine Internetverbindung besteht.\r\n\r\n" +
           g_updateAddress + page + "\r\n";
}

int OpenHelpPage(const std::string& page)
{
    // The local copy comes first, so an installed page opens without a network connection.
    const std::string local = LocalHelpPath(page);
    return OpenWithDesktop(PathExists(local) ? local : OnlineHelpAddress(page));
}
