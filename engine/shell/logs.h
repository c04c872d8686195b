// The engine's logs.
//
//   protocol log   "@ERRLIST.ZT@" in the current folder of the pass (option EL):
//                  one line "(<link flags hex>);<key> = <text>" per notable
//                  event, opened for appending and closed for every line.
//   transfer log   "@TRANSLG.ZT@" in g_workFolder, or in g_programFolder when
//                  the work folder is empty (option PT): texts of the callers.
//                  The first successful write of the process truncates it.
//   console copy   "@LOGFILE.ZT@" in the current folder, or a name given with
//                  debugRV (options debugRV, debugRV8): copies of the console
//                  lines printed with the flag "L"; open until the exit.
//   debug log      "RV.LOG" in the current folder: opened and announced when
//                  the log level becomes non-zero; nothing is written into it.
//
// Every file is a log for a person: its text is UTF-8 with LF line ends
// (the engine's code-page-850 text is converted; colour escapes and list
// marks are removed). Fixed names are opened with O_NOFOLLOW | O_CLOEXEC, so
// a symbolic link planted at one of them makes the open fail instead of
// writing through it. A write counts as done only when every byte went out
// and the file was closed without error.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/shell/msg_format.h"

constexpr const char* kProtocolLogName = "@ERRLIST.ZT@";
constexpr const char* kTransferLogName = "@TRANSLG.ZT@";
constexpr const char* kConsoleCopyName = "@LOGFILE.ZT@";
constexpr const char* kDebugLogName = "RV.LOG";

// The longest key and text a protocol line keeps (characters of the engine's
// text, cut before the conversion so that no character is split).
constexpr size_t kProtocolFieldLimit = 100;

// Results of LogLine and AppendTransferLog.
constexpr int kLogWritten = 0;
constexpr int kLogWriteFailed = 1;  // LogLine: the write or close failed; AppendTransferLog: not all written
constexpr int kLogOpenFailed = 2;

// ---- Settings (the option table sets them) -------------------------------

// The protocol log's switch (g_protocolLogOn, option EL), the log level
// (g_logLevel), the console copy's switch and file (g_consoleCopyOn,
// g_consoleCopyPath) and the work folder (g_workFolder) are option settings
// (options.h).

// The folder the protocol log and the debug log are made in (the current
// folder of the pass; empty: the process's current folder). Ends in '/' or
// is empty. The run pass sets it at the start of every pass.
void SetLogFolder(const std::string& folder);
const std::string& LogFolder();

// The link state's flag byte written at the start of each protocol line; the
// link installs the query (null: 0).
using LinkFlagsQuery = uint8_t (*)();
void SetLinkFlagsQuery(LinkFlagsQuery query);

// ---- Protocol log --------------------------------------------------------

// The protocol line for key and text: "(%x);%1.100s = %1.100s\n" in the
// engine's text, key and text cut to kProtocolFieldLimit characters.
std::string BuildProtocolLine(uint8_t linkFlags, std::string_view key, std::string_view text);

// Writes one protocol line. show: the line is also printed in the error
// colour into g_mainView. 0 written (or the protocol log is off), 1 the
// write or the close failed, 2 the file cannot be opened. key and text are
// outside text: never a format, never token-expanded.
int LogLine(int show, std::string_view key, std::string_view text);

// ---- Transfer log --------------------------------------------------------

// Appends text (written as it stands, converted to UTF-8) to the transfer
// log. 0 written, 1 nothing or not all written (an empty text counts as
// nothing written), 2 the file cannot be opened; at the first write of the
// process a failed open also writes the protocol line "#noexit" with
// message 284 (shown), and the next call tries to truncate again.
int AppendTransferLog(std::string_view text);

// Back to the state of a new process: the next transfer-log write truncates
// (tests, and a process that runs several independent runs).
void ResetTransferLogFirstWrite();

// ---- Debug log and log level ---------------------------------------------

// g_logLevel := the low byte of level; when it is not 0, OpenLogFile.
void SetLogLevel(uint32_t level);

// With a non-zero log level: opens "RV.LOG" for appending when it is not
// open and prints "Logfile Opened\n", then (in either case) message 188.
// Does nothing with log level 0.
void OpenLogFile();
// Closes the debug log (the exit).
void CloseDebugLog();
bool IsDebugLogOpen();

// ---- Console copy --------------------------------------------------------

// Switches the console copy on (g_consoleCopyOn) with the file at `path`
// (opened for appending when no copy file is open yet). 0, or the errno of
// the open (the copy stays off then).
int OpenConsoleCopy(const std::string& path);
// Closes the copy file and switches the copy off (first step of the exit).
void CloseConsoleCopy();
bool IsConsoleCopyOn();

// Formats (at most 1,020 characters, the format token-expanded, the
// arguments not) and, when `flags` holds 'L' or 'l' and the console copy is
// on, writes the text to the copy file. A write that stores fewer bytes than
// the text switches the console copy off for the rest of the run. Writes
// nothing to the console. Returns the number of argument errors.
unsigned PrintWithFlagsArgs(std::string_view flags, std::string_view format, const CFormatArg* args, size_t count);

template <typename... Args>
unsigned PrintWithFlags(std::string_view flags, std::string_view format, const Args&... args)
{
    const CFormatArg list[] = {CFormatArg(args)..., CFormatArg(0)};
    return PrintWithFlagsArgs(flags, format, list, sizeof...(Args));
}

// Formats at most 900 characters and hands them to PrintWithFlags with "LN"
// while the console copy is on, else "N" (so they reach the copy file only
// with debugRV).
unsigned ProtocolPrintFArgs(std::string_view format, const CFormatArg* args, size_t count);

template <typename... Args>
unsigned ProtocolPrintF(std::string_view format, const Args&... args)
{
    const CFormatArg list[] = {CFormatArg(args)..., CFormatArg(0)};
    return ProtocolPrintFArgs(format, list, sizeof...(Args));
}

// Installs the console copy as text_view's protocol-log sink, so that every
// FormatAndWrite also reaches the copy file (PrintWithFlags "L"). Called by
// start-up; harmless twice.
void InstallLogSinks();

// ---- Tests ---------------------------------------------------------------

// Every log closed, every setting back to its start value.
void ResetLogsForTest();

// A replacement for write(2) on the log files (null: the real one), so that
// tests can make writes short or fail.
using LogWriteFunction = long (*)(int fd, const void* data, size_t length);
void SetLogWriteForTest(LogWriteFunction write);
