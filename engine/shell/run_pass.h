// One pass of the engine and the mode dispatch.
//
// RunMainPass resets the pass state, reads the command line in full and does
// what the options ask: the wash, the disk functions, the file compare, the
// file-list build, the folder change for the calling shell (-cd, -md) or the
// transfer link. Functions this build does not hold end through
// ExitProgram with the code of a function that is not available (disk
// functions 21, link 220); none of them pretends to succeed.
//
// The folder change cannot change the caller's folder (no child can), so the
// engine writes two files into the work folder that a shell function reads:
// "ztd.sh", sourced once by the user ('. "<work>/ztd.sh"'), defines `ztd`,
// which runs the engine with -cd/-md and then changes into the folder named
// by the one-line file "CD_ZT@.DIR". The folder travels as data, never as
// script text; every path in the script is quoted.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/shell/msg_string.h"

// The file names in the work folder.
constexpr const char* kCdFunctionFileName = "ztd.sh";
constexpr const char* kCdTargetFileName = "CD_ZT@.DIR";

// The pass's current folder (ending in '/') and its long form, and the
// current drive byte (1 = A; the file system at '/' is C). UpdateCurrentFolder
// sets them at the start of every pass; InitGlobals empties them.
extern std::string g_currentFolder;
extern std::string g_currentFolderLong;
extern uint8_t g_currentDrive;
// The protocol log's path for the pass: current folder + "@ERRLIST.ZT@".
extern std::string g_protocolLogPath;

// The current folder of the process into the three values above.
void UpdateCurrentFolder();

// The current folder of the process ending in '/'; "./" when it cannot be
// read.
std::string CurrentFolderWithSlash();

// Exit codes of functions this build does not hold.
constexpr uint32_t kExitDiskFunctionsMissing = 21;
constexpr uint32_t kExitLinkMissing = 220;

// The disk functions of a pass (task flags non-zero): gets the task title
// and the result text, returns the run's result: 0 done, 7 again (the
// function choice is shown once more), anything else the exit code. Empty:
// the pass ends as "disk functions not available" (21).
extern std::function<uint8_t(const std::string& title, CMsgString& resultText)> g_runHdFunctionsHook;

// The link's start values of every pass (the port fields, the link flags
// 0 and the mode code 3), set right after InitGlobals. Empty: no link.
extern std::function<void()> g_resetLinkStateHook;

// The link passes (transfer, receive, command transfer): opens the port and
// runs the link loop. Returns 220 when the port cannot be opened, or 11 when
// the pass must start again from the beginning (the partner asked for a new
// pass); every other end goes through ExitProgram. Empty: the pass ends as
// "link not available" (220).
extern std::function<int()> g_runLinkPassHook;

// One pass: 0 after the disk functions, 220 when the link cannot be
// opened, 255 after a wash; every other end goes through ExitProgram.
int RunMainPass(int argc, char** argv);

// `text` in single quotes for a POSIX shell: every ' becomes '\''.
std::string QuoteForShell(const std::string& text);

// The text of the function file for the given program file (full path) and
// work folder (ending in '/').
std::string BuildCdFunctionScript(const std::string& programPath, const std::string& workFolder);

// Follows `path` (absolute, or relative to the current folder) through the
// existing folders: `reached` becomes the deepest existing folder (ending in
// '/'), *missing the number of trailing fields that do not exist, *fields
// the number of '/'-separated fields. A field that exists but is not a
// folder counts as missing, and so do all after it. A field with wildcards
// (-cd appends '*') is the choice a person would make: a lone "*" keeps the
// folder, the name before trailing '*'s is taken when it is a folder, else
// the single folder that fits the mask; none or several end the walk.
void FollowExistingFolders(const std::string& path, std::string& reached, int* missing, int* fields);

// Creates `path` with every missing parent (mode 0777 less the umask).
// 0 on success, else the errno of the failing mkdir.
int CreateFolderPath(const std::string& path);

// The folder change of -md (makeFolder) and -cd without the files: checks
// the name, follows it, creates the missing part for -md; on return
// `folder` holds the folder the shell should change into (the reached one,
// or the start folder when the path did not exist completely) and `text` the
// exit text. Returns the exit code (0, 228 or 230).
uint32_t ChangeFolder(bool makeFolder, const std::string& path, std::string& folder, CMsgString& text);

// Writes the function file (unless the environment variable ZTDSTAT is set:
// then a note) and the one-line target file naming `folder` into the work
// folder g_programFolder, each through a temporary name and rename,
// O_NOFOLLOW. 0 when the target file was written, else the errno.
int WriteCdBatch(const std::string& folder);
