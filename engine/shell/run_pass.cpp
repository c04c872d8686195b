/*
 * Runs a whole pass of the program, from resetting the globals to the exit code, and carries out
 * the folder change modes. RunMainPass lets the command line set global flags and then takes the
 * first branch that fits them, reaching disk functions and link through hooks. A process cannot
 * change the folder of the shell that started it, so the target travels through a file:
 * ChangeFolder works it out, WriteCdBatch writes it, and the shell function from
 * BuildCdFunctionScript reads it and does the cd. The current folder and the log folder are set
 * before the command line is processed.
 */
#include "engine/shell/run_pass.h"

#include "engine/shell/command_line.h"
#include "engine/shell/console_input.h"
#include "engine/shell/console_window.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/logs.h"
#include "engine/shell/message_box.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/path_helpers.h"
#include "engine/shell/startup.h"
#include "engine/shell/text_view.h"
#include "platform/console_control.h"
#include "platform/cp850.h"
#include "platform/file_io.h"
#include "platform/win_error.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

// Each hook may be empty and is tested before its call: without the reset hook that step is
// skipped, without one of the other two a pass that needs it ends with an error.
std::function<uint8_t(const std::string& title, CMsgString& resultText)> g_runHdFunctionsHook;
std::function<void()> g_resetLinkStateHook;
std::function<int()> g_runLinkPassHook;
std::string g_currentFolder;
std::string g_currentFolderLong;
uint8_t g_currentDrive = 0;
std::string g_protocolLogPath;

namespace
{

// The drive byte of the file system at '/': C (1 = A).
constexpr uint8_t kRootDriveByte = 3;

std::string WithSlash(std::string folder)
{
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

}  // namespace

std::string CurrentFolderWithSlash()
{
    std::vector<char> buffer(PATH_MAX + 1);
    // If the folder cannot be read, "./" still works as a prefix to which names can be appended.
    if (::getcwd(buffer.data(), buffer.size()) == nullptr)
        return "./";
    return WithSlash(buffer.data());
}

namespace
{

std::vector<std::string> SplitFields(const std::string& path)
{
    // Empty fields are dropped, so "/a//b/" gives a and b. The leading '/' is lost with them, and
    // FollowExistingFolders has to look at the path itself to see whether it is absolute.
    std::vector<std::string> fields;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > start)
            fields.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return fields;
}

bool IsFolder(const std::string& path)
{
    struct stat info {};
    // stat follows symbolic links, so a link to a folder counts as one, and any failure counts as
    // no folder.
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// One field of a path followed from `current` (ending in '/'): a plain name
// must be an existing folder. A field with wildcards stands for a choice: a
// lone "*" keeps the folder; the name before trailing '*'s, when it is a
// folder, is taken; else the one folder whose name fits the mask (ASCII case
// ignored). No fitting folder, or several (a choice no one can make here),
// ends the walk. `next` gets the folder reached, ending in '/'.
bool MatchFolderField(const std::string& current, const std::string& field, std::string& next)
{
    if (field.find_first_of("*?") == std::string::npos) {
        if (!IsFolder(current + field))
            return false;
        next = current + field + "/";
        return true;
    }
    if (field.find_first_not_of('*') == std::string::npos) {
        next = current;
        return true;
    }
    std::string base = field;
    while (!base.empty() && base.back() == '*')
        base.pop_back();
    // With "work*" an existing folder "work" wins even if "workshop" fits too. A remainder that
    // still holds a wildcard, as in "a?b*", goes to the search below.
    if (!base.empty() && base.find_first_of("*?") == std::string::npos && IsFolder(current + base)) {
        next = current + base + "/";
        return true;
    }
    DIR* folder = ::opendir(current.c_str());
    if (folder == nullptr)
        return false;
    std::string match;
    int matches = 0;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // FNM_PERIOD keeps hidden folders out unless the mask itself begins with a dot. The folder
        // test comes second, so a plain file that fits the mask does not make the choice
        // ambiguous.
        if (::fnmatch(field.c_str(), name.c_str(), FNM_CASEFOLD | FNM_PERIOD) == 0 && IsFolder(current + name)) {
            match = name;
            ++matches;
        }
    }
    ::closedir(folder);
    if (matches != 1)
        return false;
    next = current + match + "/";
    return true;
}

// Writes `content` to `path` through a temporary name in the same folder,
// synced and renamed, never through a symbolic link. 0 or the errno.
int WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode)
{
    // The temporary name lies in the target's folder because rename works within one file system,
    // and the process id keeps two running processes from sharing it. A leftover is deleted first,
    // since O_EXCL below refuses an existing name.
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    platform::CFileDescriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.IsOpen())
        return errno;
    size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from what is done, and a call
    // interrupted by a signal is repeated.
    while (done < content.size()) {
        const ssize_t written = ::write(fd.Get(), content.data() + done, content.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // errno is saved before the unlink, which may change it. A write of zero bytes sets no
            // errno, so it is reported as EIO.
            const int error = written < 0 ? errno : EIO;
            ::unlink(temporary.c_str());
            return error;
        }
        done += size_t(written);
    }
    // The content is synced before the rename, so that after a crash the final name does not stand
    // for data that never reached the disk. fchmod sets the exact mode, because the umask may have
    // removed bits at open.
    if (::fsync(fd.Get()) != 0 || ::fchmod(fd.Get(), mode) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return error;
    }
    // rename replaces the target in one step: a reader finds the old content or the new, never a
    // part. If the target is a symbolic link, the link itself is replaced.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return error;
    }
    return 0;
}

// Messages 245 and 246 in a box, for a file that cannot be written.
void ShowFileError(const std::string& path, int error)
{
    const uint32_t code = MapErrnoToWinError(error);
    CMsgString text;
    text.Format(MsgToken(kMsgFileNotFoundCause), path, unsigned(code), WinErrorText(code));
    text += "\n";
    text += CMsgString(MsgToken(kMsgCannotOpenFile)).Str();
    ShowMessageBox(text.Str(), "Info", kMbOk);
}

std::string MessageText(unsigned number)
{
    return CMsgString(MsgToken(number)).Str();
}

// The control handler as the signal thread calls it.
void HandleControlEvent(int eventCode)
{
    ConsoleControlHandler(eventCode);
}

// Ends a pass whose function this build does not hold.
[[noreturn]] void ExitNotAvailable(uint32_t code, const std::string& what)
{
    // The noreturn promise rests on ExitProgram not returning; RunMainPass relies on it when it
    // calls a hook right after the test for an empty one.
    PrintError(g_mainView, "%s\n", what + " not available");
    ExitProgram(code, what + " not available");
}

}  // namespace

void UpdateCurrentFolder()
{
    g_currentFolder = CurrentFolderWithSlash();
    g_currentFolderLong = g_currentFolder;
    g_currentDrive = kRootDriveByte;
}

std::string QuoteForShell(const std::string& text)
{
    // Inside single quotes the shell takes every character literally except the quote itself, so
    // that one closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string BuildCdFunctionScript(const std::string& programPath, const std::string& workFolder)
{
    std::string programFolder = programPath;
    const size_t slash = programFolder.rfind('/');
    programFolder = slash == std::string::npos ? std::string("./") : programFolder.substr(0, slash + 1);
    const std::string target = QuoteForShell(workFolder + kCdTargetFileName);
    const std::string userScript = QuoteForShell(programFolder + "ztuser.sh");

    std::string s;
    s += "# ztd.sh: written by ZT32. Source it once in your shell:\n";
    s += "#     . " + QuoteForShell(workFolder + kCdFunctionFileName) + "\n";
    s += "# then \"ztd <folder>\" changes into a folder, and \"ztd -md <folder>\"\n";
    s += "# creates the missing folders on the way. ZT32 names the folder in\n";
    s += "# " + std::string(kCdTargetFileName) + ", which is read as data, never run.\n";
    // The variable is exported so that the program started by the function inherits it;
    // WriteCdBatch takes it as the sign that the function is already loaded.
    s += "ZTDSTAT=1\n";
    s += "export ZTDSTAT\n";
    s += "ztd() {\n";
    s += "    ztd_mode=-cd\n";
    s += "    case \"$1\" in\n";
    s += "        -md|-MD|-mD|-Md|--md|--MD|--mD|--Md) ztd_mode=-md; shift ;;\n";
    s += "        -cd|-CD|-cD|-Cd|--cd|--CD|--cD|--Cd) shift ;;\n";
    s += "    esac\n";
    // The old target file goes before the program runs, so a run that writes none cannot send the
    // shell to the folder of an earlier call.
    s += "    rm -f -- " + target + "\n";
    s += "    ZT_HOME=" + QuoteForShell(workFolder) + " " + QuoteForShell(programPath) + " \"$ztd_mode\" \"$@\"\n";
    // The exit code is saved at once, because the next command would overwrite it.
    s += "    ztd_rc=$?\n";
    s += "    if [ \"$ztd_rc\" -ne 0 ]; then\n";
    s += "        rm -f -- " + target + "\n";
    s += "        if [ -f " + userScript + " ]; then\n";
    s += "            . " + userScript + " \"$ztd_rc\"\n";
    s += "        else\n";
    s += "            echo \"ZT32 reports an error ($ztd_rc) (there is no ztuser.sh)\"\n";
    s += "        fi\n";
    s += "        unset ztd_mode\n";
    s += "        return \"$ztd_rc\"\n";
    s += "    fi\n";
    s += "    ztd_to=\n";
    s += "    if [ -f " + target + " ]; then\n";
    // The empty IFS keeps blanks at the ends of the name and -r keeps its backslashes.
    s += "        IFS= read -r ztd_to < " + target + "\n";
    s += "        rm -f -- " + target + "\n";
    s += "    fi\n";
    s += "    unset ztd_mode ztd_rc\n";
    s += "    [ -n \"$ztd_to\" ] || return 0\n";
    s += "    printf 'cd %s called now.\\n' \"$ztd_to\"\n";
    // The function runs in the user's own shell, so this cd lasts after it returns. The "--" lets
    // a folder name begin with a dash.
    s += "    cd -- \"$ztd_to\" || { echo 'change Directory error: Dir not found'; unset ztd_to; return 1; }\n";
    s += "    unset ztd_to\n";
    s += "}\n";
    return s;
}

void FollowExistingFolders(const std::string& path, std::string& reached, int* missing, int* fields)
{
    const std::vector<std::string> parts = SplitFields(path);
    std::string current = (!path.empty() && path[0] == '/') ? std::string("/") : CurrentFolderWithSlash();
    size_t found = 0;
    // The walk stops at the first field that leads nowhere. For "a/b/c" where just a exists, found
    // is 1, so missing becomes 2 and fields 3.
    for (; found < parts.size(); ++found) {
        std::string next;
        if (!MatchFolderField(current, parts[found], next))
            break;
        current = next;
    }
    std::vector<char> resolved(PATH_MAX + 1);
    // Links and ".." are resolved once the walk is over; if realpath fails, the path as walked is
    // kept.
    if (::realpath(current.c_str(), resolved.data()) != nullptr)
        current = WithSlash(resolved.data());
    reached = current;
    if (missing != nullptr)
        *missing = int(parts.size() - found);
    if (fields != nullptr)
        *fields = int(parts.size());
}

int CreateFolderPath(const std::string& path)
{
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (folder.empty())
        return 0;
    // The search starts at position 1, so the leading '/' does not yield an empty part: "/a/b"
    // creates "/a" and then "/a/b".
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? folder : folder.substr(0, slash);
        // EEXIST is let pass, since another process may have created the folder in between. If a
        // plain file has the name instead, a later mkdir or the final folder test reports it.
        if (!IsFolder(part) && ::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            return errno;
        if (slash == std::string::npos)
            break;
    }
    return IsFolder(folder) ? 0 : ENOTDIR;
}

uint32_t ChangeFolder(bool makeFolder, const std::string& path, std::string& folder, CMsgString& text)
{
    folder.clear();
    CMsgString expanded(path);
    std::string name = expanded.Str();
    // Wildcards are allowed because MatchFolderField resolves them. On a refusal folder stays
    // empty, which tells RunMainPass to write no target file.
    if (IsInvalidFileName(name, true)) {
        text.Format(MsgToken(kMsgInvalidFolderName), name);
        return kExitFolderInvalid;
    }
    ShowF("-%s called.\n", makeFolder ? "MD" : "CD");

    const std::string start = CurrentFolderWithSlash();
    int fields = 0;
    int missing = 0;
    std::string reached;
    FollowExistingFolders(name, reached, &missing, &fields);
    text = MsgToken(kMsgResultOk);
    // The start folder is the preset target; it is replaced when every field of the path was
    // matched.
    folder = start;
    if (fields == 0)
        return kExitSuccess;
    if (missing == 0) {
        folder = reached;
        return kExitSuccess;
    }
    uint32_t result = kExitPathIncomplete;
    if (makeFolder) {
        const std::vector<std::string> parts = SplitFields(name);
        std::string missingPart = reached;
        // The first missing field has the index size minus missing: with a, b, c and missing 2 the
        // loop starts at b and extends ".../a/" to ".../a/b/c".
        for (size_t i = parts.size() - size_t(missing); i < parts.size(); ++i) {
            missingPart += parts[i];
            if (i + 1 < parts.size())
                missingPart += '/';
        }
        if (CreateFolderPath(missingPart) != 0) {
            result = kExitFolderInvalid;
            text.Format(MsgToken(kMsgFolderNotCreated), missingPart);
        } else {
            result = kExitSuccess;
        }
    } else {
        CMsgString line;
        line.Format(MsgToken(kMsgChangeFolderError), reached);
        std::printf("%s\n", Cp850ToUtf8(line.Str()).c_str());
        std::fflush(stdout);
        text = MsgToken(kMsgNoMatchingDirectory);
    }
    return result;
}

int WriteCdBatch(const std::string& folder)
{
    const std::string functionPath = g_programFolder + kCdFunctionFileName;
    const char* stat = std::getenv("ZTDSTAT");
    // Without the variable this shell has not loaded the function, so its script is offered.
    // Declining, or a failure to write it, does not stop the target file below, and the return
    // value reports that file alone.
    if (stat == nullptr) {
        CMsgString ask;
        ask.Format(MsgToken(kMsgZtdBatchWillBeCreated), functionPath, ". ztd");
        if (ShowMessageBox(ask.Str(), "Info", kMbOkCancel) == kIdOk) {
            const std::string script = BuildCdFunctionScript(g_programFileFolder + g_programFileName, g_programFolder);
            const int error = WriteFileAtomically(functionPath, script, 0755);
            if (error != 0) {
                ShowFileError(functionPath, error);
            } else {
                ShowF(MsgToken(kMsgZtdBatchCreated), functionPath, "ztd");
            }
        }
    } else {
        ShowF(MsgToken(kMsgZtdStatSet), std::string(stat));
    }

    const std::string targetPath = g_programFolder + kCdTargetFileName;
    int result = 0;
    if (folder.find('\n') != std::string::npos || folder.find('\r') != std::string::npos) {
        // One line holds one folder: a name with a line break cannot travel.
        result = EINVAL;
        ShowFileError(targetPath, result);
    } else {
        // The line break ends the one line that the shell function reads. Mode 0600 keeps the file
        // to its owner.
        result = WriteFileAtomically(targetPath, folder + "\n", 0600);
        if (result != 0)
            ShowFileError(targetPath, result);
    }
    ShowF(MsgToken(kMsgCdBatchWrittenNote));
    ShowF(MsgToken(kMsgCdBatchUsageNote));
    ShowF(MsgToken(kMsgCdToFolder), folder, std::string());
    return result;
}

int RunMainPass(int argc, char** argv)
{
    // Entry point A: a link pass that the partner restarts comes back here.
    for (;;) {
        // A repeated pass starts from the same state as the first: the globals and the link state
        // are reset before the command line is read again.
        InitGlobals();
        if (g_resetLinkStateHook)
            g_resetLinkStateHook();
        // Entry point B (a new pass after the disk functions) would start
        // here; this build ends every pass below.
        UpdateCurrentFolder();
        g_protocolLogPath = g_currentFolder + kProtocolLogName;
        SetLogFolder(g_currentFolder);

        ShowF(MsgToken(kMsgQuickEditHint));
        ProcessCommandLine(0, argc, argv);
        ShowF(MsgToken(kMsgRunningSystemCopyHint));

        if (g_washRequested != 0)
            ExitNotAvailable(kExitDiskFunctionsMissing, "wash (-W)");

        g_infoView.Clear();

        if ((g_modeFlags & 0x01) != 0) {
            // IsInvalidFileName edits its argument, so a copy is checked and created while the
            // message shows the text as given. An empty destination passes both tests and creates
            // nothing.
            std::string destination = g_destinationFolder;
            if (IsInvalidFileName(destination, false) || CreateFolderPath(destination) != 0) {
                CMsgString text;
                text.Format(MsgToken(kMsgInvalidFolderName), g_destinationFolder);
                ExitProgram(kExitFolderInvalid, text.Str());
            }
        } else if ((g_modeFlags & 0xC0) != 0) {
            std::string folder;
            CMsgString text;
            // Bit 0x40 asks for missing folders to be created; with 0x80 alone the path must
            // already exist. This branch is reached just when bit 0x01 is clear.
            const uint32_t code = ChangeFolder((g_modeFlags & 0x40) != 0, g_transferPath, folder, text);
            if (!folder.empty())
                WriteCdBatch(folder);
            ExitProgram(code, text.Str());
        }

        if (platform::StartControlEventThread(HandleControlEvent) != 0)
            PrintError(g_mainView, "SetConsoleCtrlHandler failed 0x%08X\n",
                       unsigned(MapErrnoToWinError(errno)));

        if (g_hdTaskFlags != 0) {
            if (!g_runHdFunctionsHook)
                ExitNotAvailable(kExitDiskFunctionsMissing, MessageText(kMsgTaskHd) + ": disk functions");
            CMsgString resultText;
            const uint8_t result = g_runHdFunctionsHook(MessageText(kMsgTaskHd), resultText);
            // Result 0 returns to the caller directly, while any other result leaves through
            // ExitProgram with its text.
            if (result == 0)
                return 0;
            if (result == 7) {
                // The function choice would be shown again; this build has no
                // interactive choice yet, so the pass ends with the result.
                g_hdTaskFlags &= ~1u;
            }
            ExitProgram(result, resultText.Str());
        }

        if ((g_modeFlags & 0x20) != 0)
            ExitNotAvailable(kExitLinkMissing, "file compare (-Check)");

        const bool listBuild = (g_protocolOptions & 0x03) != 0;
        // With no list build, command word, receive flag or send flag there is nothing to do, so
        // the pass ends before the link is tried.
        if (!listBuild && g_commandWord == 0 && g_receiveFlag == 0 && g_sendFlag == 0)
            ExitProgram(kExitBadArgument, MessageText(kMsgParametersMissing));

        if (listBuild) {
            // The list build needs a valid path whose folder exists.
            std::string path = g_transferPath;
            std::string folder = path;
            if (!folder.empty() && folder.back() != '/')
                RemoveLastPathElement(folder);
            const bool illegal = IsInvalidFileName(path, true) || (!folder.empty() && !IsFolder(folder));
            CMsgString text;
            if (illegal)
                text.Format(MsgToken(kMsgFileListIllegalPath), g_transferPath);
            else
                text = MsgToken(kMsgFileListError);
            PrintError(g_mainView, "%s\n", text.Str());
            if (!illegal)
                PrintError(g_mainView, "%s\n", std::string("file-list build not available"));
            ExitProgram(kExitBadArgument, text.Str());
        }

        if (!g_runLinkPassHook)
            ExitNotAvailable(kExitLinkMissing, "link");
        const int linkResult = g_runLinkPassHook();
        // This one result starts the loop over with a cleared view; any other becomes the return
        // value of the run.
        if (linkResult == int(kExitLinkNewPass)) {
            g_mainView.Clear();
            continue;
        }
        return linkResult;
    }
}
