/*
 * Takes the engine from process start into its pass loop and wires what its exit needs. The path
 * of the running executable yields g_programFileFolder, from which the front-end is started and
 * the catalogue loaded, while g_programFolder receives the work folder and later serves the key
 * FIFO. RunProgram depends on its order: folders and catalogue first, then console and signal
 * thread, then hooks and log, and only then the command line and the passes. The pass folder is
 * shared state: InitGlobals empties it and an exit hook returns to it.
 */
#include "engine/shell/startup.h"

#include "engine/shell/command_line.h"
#include "engine/shell/console_input.h"
#include "engine/shell/console_screen.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/logs.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/run_pass.h"
#include "engine/shell/status_block.h"
#include "engine/shell/text_view.h"
#include "engine/shell/timing.h"
#include "engine/shell/version.h"
#include "platform/clock.h"
#include "platform/console_control.h"
#include "platform/cp850.h"
#include "platform/work_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

extern char** environ;

int g_consoleWindow = 0;
uint8_t g_isWin9x = 0;
uint8_t g_isWinNT = 0;
uint32_t g_windowsVersionFlags = 0;
std::string g_programFileFolder;
std::string g_programFileName;

std::string BuildVersionText()
{
    // Single blanks matter here, because CatalogueVersionMatches compares this text with message 1
    // character by character from the start.
    return std::string(kProductName) + " " + kVersionLabel + " " + kBuildDate;
}

int DetectWindowsVersion()
{
    struct utsname name {};
    if (::uname(&name) != 0)
        return 0;
    g_windowsVersionFlags = kWindowsVersionNt51;
    g_isWinNT = 1;
    g_isWin9x = 0;
    // The build number is the kernel's first release number.
    const unsigned build = unsigned(std::strtoul(name.release, nullptr, 10)) & 0xFFFF;
    // strtoul stops at the first character that is no digit, so release "6.8.0" gives build 6.
    std::printf("%s %s (Build %u)\n", name.sysname, name.release, build);
    std::fflush(stdout);
    return 1;
}

int SplitProgramPath(const std::string& path, std::string& folder, std::string& fileName)
{
    const size_t slash = path.rfind('/');
    // Both outputs stay untouched here, so the caller must supply its own fallback. Otherwise
    // "/opt/zt/ZT32" splits into "/opt/zt/" and "ZT32".
    if (slash == std::string::npos)
        return 1;
    folder = path.substr(0, slash + 1);
    fileName = path.substr(slash + 1);
    return 0;
}

int FindProgramFile(std::string& folder, std::string& fileName)
{
    char path[4096];
    // readlink writes no terminating zero, so the strings below are built from the returned
    // length.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        // Saved at once, because the string assignments below may change errno.
        const int error = errno;
        folder = "./";
        fileName = "ZT32";
        return error != 0 ? error : ENOENT;
    }
    if (SplitProgramPath(std::string(path, size_t(length)), folder, fileName) != 0) {
        folder = "./";
        fileName = std::string(path, size_t(length));
    }
    return 0;
}

int ChooseWorkFolder(const char* ztHome, const std::string& programFileFolder, const char* xdgStateHome,
                     const char* home, std::string& workFolder)
{
    return platform::ChooseWorkFolder(ztHome, programFileFolder, xdgStateHome, home, workFolder);
}

bool FrontEndStartAllowed(const std::string& programFileFolder)
{
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool hasDisplay = (display != nullptr && display[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
    if (!hasDisplay || ::geteuid() == 0)
        return false;
    const std::string path = programFileFolder + kFrontEndName;
    struct stat info {};
    // A folder can pass the X_OK test too, so the regular-file test is needed to rule it out.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int StartFrontEnd(const std::string& programFileFolder)
{
    const std::string path = programFileFolder + kFrontEndName;
    // posix_spawn takes non-const char pointers, so the constant name is copied into a string that
    // lives until the call returns.
    std::string arg0 = kFrontEndName;
    char* const argv[] = {&arg0[0], nullptr};
    pid_t pid = 0;
    return ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
}

bool CatalogueVersionMatches(const std::string& message1, const std::string& versionText)
{
    // An empty message has to be refused first: comparing zero characters would succeed with every
    // version text.
    if (message1.empty() || message1 == kMsgNotFound)
        return false;
    return versionText.compare(0, message1.size(), message1) == 0;
}

int CheckCatalogueVersion(const std::string& folder, uint32_t fatalWaitMs)
{
    const std::string versionText = BuildVersionText();
    int mismatches = 0;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        std::printf("%s\n", versionText.c_str());
        if (CatalogueVersionMatches(GetMessageTextByNumber(kMsgVersion), versionText))
            return mismatches;
        ++mismatches;
        if (attempt == 1) {
            // The first mismatch only reloads the catalogue; if the second attempt then matches,
            // the function returns 1.
            LoadMessageFile(folder);
            continue;
        }
        std::printf("\n\n Fataler Fehler! zt.msx hat nicht die Version '%s'!!!!\n", versionText.c_str());
        std::printf("\n\n Fatal Error! The version of zt.msx is not '%s'!!!!\n", versionText.c_str());
        std::fflush(stdout);
        platform::SleepMs(fatalWaitMs);
        // This last load is not compared again, so the function returns 2 whatever it brought.
        LoadMessageFile(folder);
    }
    std::fflush(stdout);
    return mismatches;
}

int InitProgramFolderAndMessages(const ScreenLayout& layout, int argc, char** argv)
{
    (void)argv;
    DefineStartFrame(layout);

    FindProgramFile(g_programFileFolder, g_programFileName);
    std::string workFolder;
    const int workError = ChooseWorkFolder(std::getenv("ZT_HOME"), g_programFileFolder, std::getenv("XDG_STATE_HOME"),
                                           std::getenv("HOME"), workFolder);
    // Set even when workError is non-zero, so a failed mkdir costs a line on stderr and start-up
    // continues with that path.
    g_programFolder = workFolder;
    if (workError != 0)
        std::fprintf(stderr, "ZT32: work folder %s: %s\n", workFolder.c_str(), std::strerror(workError));

    // Started without arguments beside the front-end: the front-end takes
    // over, and the engine ends without a result file.
    if (argc <= 1 && FrontEndStartAllowed(g_programFileFolder) && StartFrontEnd(g_programFileFolder) == 0)
        ExitAtOnce(0);

    // Reads from the program's folder, not the work folder, and runs after the hand-over, which
    // therefore needs no catalogue.
    if (LoadMessageFile(g_programFileFolder) != 0)
        ExitProgram(254, "TextFile .\\ZT.MSXnot available");
    return 0;
}

void ExitOnDuDeriAllocError(const void* pointer, int invalidDrive, uint32_t code)
{
    if (pointer != nullptr && invalidDrive == 0)
        return;
    CMsgString text;
    // Just the low byte reaches the message: code 0x1234 is passed on as 0x34.
    text.Format(MsgToken(kMsgDuDeriMemoryError), unsigned(code & 0xFF));
    if (invalidDrive != 0)
        text += CMsgString(MsgToken(kMsgInvalidHardDisk)).Str();
    ExitProgram(201, text.Str());
}

void InitGlobals()
{
    ResetTargetStartSectors();
    g_statusView.Clear();
    InitOptionSettings();
    // Until UpdateCurrentFolder fills this again, RestorePassFolder does nothing at an exit.
    g_currentFolder.clear();
    g_currentFolderLong.clear();
    g_currentDrive = 0;
    g_protocolLogPath.clear();
}

namespace
{

// The pieces of the exit that start-up wires: the status record and the
// pass's current folder.
void PostExitRecord(const std::string& text, uint32_t value6)
{
    PostEngineStatus(std::string(), text, 0, 0, 0, 0, 0, value6, 0, 0);
}

void RestorePassFolder()
{
    if (!g_currentFolder.empty())
        (void)::chdir(g_currentFolder.c_str());
}

// The header line: the version text in 74 columns at column 3 of the header
// view, then the system's name and message 81 at its column 1.
void WriteHeaderLine()
{
    CMsgString version;
    // The format pads a shorter text with blanks to 74 columns but does not cut a longer one.
    version.Format("%-74s\n", CMsgString(MsgToken(kMsgVersion)).Str() + kBuildDate + " ");
    g_headerView.WriteViewText(3, 0, 0x8F, version.Str());
    const char* os = std::getenv("OS");
    CMsgString edition = CMsgString::Raw(os != nullptr ? os : "");
    edition += CMsgString(MsgToken(kMsgEditionLine)).Str();
    g_headerView.PrintAt(1, 0x8F, edition);
}

}  // namespace

int RunProgram(int argc, char** argv)
{
    g_languageLetter = PreScanLanguage(argc, argv, g_languageLetter);
    InitProgramFolderAndMessages(g_screenLayout, argc, argv);
    CheckCatalogueVersion(g_programFileFolder, 10000);

    ConsInit();
    // The signal thread comes before any other thread, so that every thread
    // inherits the blocked control signals.
    platform::StartControlEventThread([](int eventCode) { ConsoleControlHandler(eventCode); });
    g_consoleInput.OpenKeyFifo(g_programFolder);
    OpenEngineBlock();
    // An exit before this point, such as the 254 for a catalogue that cannot be loaded, runs
    // without these hooks.
    g_exitHooks.postStatus = PostExitRecord;
    g_exitHooks.restoreCurrentFolder = RestorePassFolder;
    // The key FIFO goes with the run, so no "@KEYS.<pid>" is left behind.
    g_exitHooks.releaseSessionObjects = [] { g_consoleInput.CloseKeyFifo(); };
    InstallLogSinks();
    // The options that act through the logs and the pass's folder.
    g_optionHooks.setLogLevel = [](uint32_t level) { SetLogLevel(level); };
    g_optionHooks.openConsoleCopy = [](const std::string& path) { OpenConsoleCopy(path); };
    g_optionHooks.updateCurrentFolder = [] { UpdateCurrentFolder(); };
    OpenLogFile();

    WriteHeaderLine();
    // Comes after the option hooks are set, since options met while reading may act through them.
    ProcessCommandLine(1, argc, argv);

    int result = 0;
    // Result 7 runs another pass with the same arguments; any other value, such as 220, ends the
    // loop and becomes the exit code.
    do {
        result = RunMainPass(argc, argv);
    } while (result == 7);
    ExitProgram(uint32_t(result), "Exit Zantorium");
}
