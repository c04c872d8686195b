/*
 * Writes four kinds of log through one opening routine, OpenLog. Protocol and transfer lines open,
 * write and close their file on every call, while the console copy and the debug log keep a
 * descriptor in static state until they are closed. Text is built in the engine's code page and
 * converted to UTF-8 just before it is written. The console copy receives text through the sink
 * that InstallLogSinks registers, and a failed transfer-log open can itself produce a protocol
 * line.
 */
#include "engine/shell/logs.h"

#include "engine/shell/console_screen.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/text_view.h"
#include "platform/cp850.h"
#include "platform/desktop_user.h"
#include "platform/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::string s_logFolder;
LinkFlagsQuery s_linkFlagsQuery = nullptr;
LogWriteFunction s_writeForTest = nullptr;
// Set until the first transfer-log write of the process went through.
uint8_t s_transferFirstWrite = 1;
platform::CFileDescriptor s_consoleCopy;
platform::CFileDescriptor s_debugLog;


// Opens a log by its fixed name: never through a symbolic link, truncated
// ("w+") or appended to ("a+"). A file it creates goes to the desktop user.
int OpenLog(const std::string& path, bool truncate)
{
    struct stat before;
    // Looked up before the open, because O_CREAT does not tell afterwards whether the file is new;
    // a file that was already there keeps its owner.
    const bool existed = ::lstat(path.c_str(), &before) == 0;
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), 0644);
    if (fd >= 0 && !existed) {
        const long uid = platform::RootDesktopUid();
        if (uid >= 0 && ::fchown(fd, uid_t(uid), gid_t(-1)) != 0)
            errno = 0;  // the log stays root's; it is still written
    }
    return fd;
}

// Keeps the contract of write(2), so a test replacement must set errno when it returns a negative
// count.
long RawWrite(int fd, const void* data, size_t length)
{
    if (s_writeForTest != nullptr)
        return s_writeForTest(fd, data, length);
    return long(::write(fd, data, length));
}

// Writes every byte of text; false when any is not written.
bool WriteAll(int fd, const std::string& text)
{
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const long n = RawWrite(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, otherwise a write that makes no progress would loop forever.
        // A short write goes on: 4 of 10 bytes written leaves 6 for the next round.
        if (n <= 0)
            return false;
        data += n;
        left -= size_t(n);
    }
    return true;
}

// Closes fd; false when the close reports an error (a delayed write error).
bool CloseChecked(int fd)
{
    return ::close(fd) == 0;
}

// Cuts at the first NUL, then at the limit, as a C string printed with a precision would be: "ab",
// NUL, "cd" gives "ab".
std::string CutField(std::string_view field)
{
    const size_t nul = field.find('\0');
    if (nul != std::string_view::npos)
        field = field.substr(0, nul);
    return std::string(field.substr(0, kProtocolFieldLimit));
}

void ConsoleCopySink(const std::string& text)
{
    PrintWithFlags("L", "%s", text);
}

}  // namespace

void SetLogFolder(const std::string& folder)
{
    s_logFolder = folder;
}

const std::string& LogFolder()
{
    return s_logFolder;
}

void SetLinkFlagsQuery(LinkFlagsQuery query)
{
    s_linkFlagsQuery = query;
}

std::string BuildProtocolLine(uint8_t linkFlags, std::string_view key, std::string_view text)
{
    char flags[8];
    // The longest result, "(ff);", takes 6 bytes with its terminator, so the buffer cannot
    // truncate it.
    std::snprintf(flags, sizeof flags, "(%x);", unsigned(linkFlags));
    std::string line = flags;
    line += CutField(key);
    line += " = ";
    line += CutField(text);
    line += '\n';
    return line;
}

int LogLine(int show, std::string_view key, std::string_view text)
{
    const uint8_t linkFlags = s_linkFlagsQuery != nullptr ? s_linkFlagsQuery() : 0;
    const std::string line = BuildProtocolLine(linkFlags, key, text);
    // Comes before the switch test, so a shown line reaches the view even when the protocol log is
    // off.
    if (show != 0)
        PrintError(g_mainView, "%s", line);
    if (g_protocolLogOn == 0)
        return kLogWritten;
    const int fd = OpenLog(s_logFolder + kProtocolLogName, false);
    if (fd < 0)
        return kLogOpenFailed;
    const bool written = WriteAll(fd, Cp850ToUtf8(line));
    // Closed before the results are combined, so a failed write does not leak the descriptor.
    const bool closed = CloseChecked(fd);
    return written && closed ? kLogWritten : kLogWriteFailed;
}

int AppendTransferLog(std::string_view text)
{
    const std::string& folder = g_workFolder.empty() ? g_programFolder : g_workFolder;
    const int fd = OpenLog(folder + kTransferLogName, s_transferFirstWrite != 0);
    if (fd < 0) {
        // Once a transfer log has been opened, later open failures are reported only by the return
        // value.
        if (s_transferFirstWrite != 0) {
            CMsgString hint;
            hint.Format(MsgToken(kMsgReadOnlyMedium), folder, kTransferLogName);
            LogLine(1, "#noexit", hint.Str());
        }
        return kLogOpenFailed;
    }
    // WriteAll returns true for an empty text, hence the separate test. The file has been opened,
    // and on the first call truncated, by then.
    const bool written = !text.empty() && WriteAll(fd, Cp850ToUtf8(text));
    const bool closed = CloseChecked(fd);
    // Cleared after any successful open, whatever the write returned, so the next call appends.
    s_transferFirstWrite = 0;
    return written && closed ? kLogWritten : kLogWriteFailed;
}

void ResetTransferLogFirstWrite()
{
    s_transferFirstWrite = 1;
}

void SetLogLevel(uint32_t level)
{
    // Only the low byte counts: 0x100 becomes 0 and opens nothing. Level 0 does not close a debug
    // log that is already open.
    g_logLevel = level & 0xFF;
    if (g_logLevel != 0 && !s_debugLog.IsOpen())
        OpenLogFile();
}

void OpenLogFile()
{
    if (g_logLevel == 0)
        return;
    if (!s_debugLog.IsOpen()) {
        // "a": appended to, nothing written by the engine.
        s_debugLog = platform::CFileDescriptor(OpenLog(s_logFolder + kDebugLogName, false));
        ShowText("Logfile Opened\n");
    }
    ShowF(MsgToken(kMsgDebugMessagesEnabled));
}

void CloseDebugLog()
{
    s_debugLog = platform::CFileDescriptor();
}

bool IsDebugLogOpen()
{
    return s_debugLog.IsOpen();
}

int OpenConsoleCopy(const std::string& path)
{
    // A file that is already open is kept and the new path ignored; the call then only sets the
    // switch.
    if (!s_consoleCopy.IsOpen()) {
        const int fd = OpenLog(path, false);
        if (fd < 0)
            return errno != 0 ? errno : EIO;
        s_consoleCopy = platform::CFileDescriptor(fd);
    }
    g_consoleCopyOn = 1;
    return 0;
}

void CloseConsoleCopy()
{
    s_consoleCopy = platform::CFileDescriptor();
    g_consoleCopyOn = 0;
}

bool IsConsoleCopyOn()
{
    return g_consoleCopyOn != 0 && s_consoleCopy.IsOpen();
}

unsigned PrintWithFlagsArgs(std::string_view flags, std::string_view format, const CFormatArg* args, size_t count)
{
    CMsgString text;
    const unsigned errors = text.FormatArgs(1021, format, args, count);
    const bool copy = flags.find('L') != std::string_view::npos || flags.find('l') != std::string_view::npos;
    if (copy && IsConsoleCopyOn()) {
        // Only the switch is cleared; the descriptor stays open until CloseConsoleCopy.
        if (!WriteAll(s_consoleCopy.Get(), ViewTextToUtf8(text.Str())))
            g_consoleCopyOn = 0;
    }
    return errors;
}

unsigned ProtocolPrintFArgs(std::string_view format, const CFormatArg* args, size_t count)
{
    CMsgString text;
    const unsigned errors = text.FormatArgs(901, format, args, count);
    // The finished text goes in as an argument, so a percent sign in it is not parsed a second
    // time. With "N" alone nothing is written.
    PrintWithFlags(IsConsoleCopyOn() ? "LN" : "N", "%s", text.Str());
    return errors;
}

void InstallLogSinks()
{
    SetProtocolLogSink(&ConsoleCopySink);
}

void ResetLogsForTest()
{
    CloseConsoleCopy();
    CloseDebugLog();
    s_logFolder.clear();
    s_linkFlagsQuery = nullptr;
    s_writeForTest = nullptr;
    s_transferFirstWrite = 1;
    g_protocolLogOn = 0;
    g_logLevel = 0;
}

void SetLogWriteForTest(LogWriteFunction write)
{
    s_writeForTest = write;
}
