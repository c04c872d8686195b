// The engine's start-up: from main() to the pass loop.
//
// RunProgram does, in this order: the language pre-scan, the program and
// work folders and the catalogue (InitProgramFolderAndMessages, which may
// hand over to the front-end and end at once), the catalogue's version check,
// the console, the signal thread, the key FIFO, the header line, the first
// (display-mode) reading of the command line, and then RunMainPass for as
// long as it returns 7. Every end goes through ExitProgram.
//
// Linux stand-ins: the "console window" is the engine's process id; the
// platform is always the newest NT branch (flags 0x1000) and the version
// line names the kernel (uname). The program folder is the folder of
// /proc/self/exe; the work folder (g_programFolder) is chosen as
// ChooseWorkFolder says.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "engine/shell/console_window.h"

// The engine's console window: its process id (0 until found).
extern int g_consoleWindow;
// Platform bytes: the NT line on this system (g_isWinNT 1, g_isWin9x 0).
extern uint8_t g_isWin9x;
extern uint8_t g_isWinNT;
// Windows version bits read by the drive, volume and buffer code; 0x1000
// (NT 5.1) here, so every comparison takes the newest branch.
extern uint32_t g_windowsVersionFlags;
constexpr uint32_t kWindowsVersionNt51 = 0x1000;

// The folder of the running program file (from /proc/self/exe), ending in
// '/'; it holds the catalogue and the front-end, and may be read-only.
extern std::string g_programFileFolder;
// The file name of the running program ("ZT32"); no ".exe" is added.
extern std::string g_programFileName;

// The front-end's file name beside the engine.
constexpr const char* kFrontEndName = "Vandrel";

// The build's version text: product name, version label and build date,
// separated by blanks ("Zantorium V5X Jul 19 2008").
std::string BuildVersionText();

// Fills g_windowsVersionFlags (0x1000) and the platform bytes and prints one
// line naming the kernel to standard output: "<sysname> <release> (Build
// <n>)", n the release's first number. 1 on success, 0 when uname fails
// (flags and bytes then stay 0).
int DetectWindowsVersion();

// The language pre-scan is PreScanLanguage of command_line.h.

// Splits a full program path into its folder (up to and including the last
// '/') and its file name. 0 on success, 1 for a path without '/'.
int SplitProgramPath(const std::string& path, std::string& folder, std::string& fileName);

// The running program's folder and name from /proc/self/exe. 0 on success,
// else the errno of readlink (folder "./", name "ZT32" then).
int FindProgramFile(std::string& folder, std::string& fileName);

// The work folder, ending in '/': ztHome when it is set and not empty
// (created mode 0700 when missing); else programFileFolder when the user may
// write there; else xdgStateHome + "/zantorium/" (xdgStateHome empty or
// null: home + "/.local/state"), created with its parents, the last folder
// mode 0700. The three texts are the environment's values (null = unset).
// 0 on success; else the errno of the failed mkdir, with `workFolder` set to
// the folder chosen all the same.
int ChooseWorkFolder(const char* ztHome, const std::string& programFileFolder, const char* xdgStateHome,
                     const char* home, std::string& workFolder);

// Whether the engine started without arguments hands over to the front-end:
// a display is set (DISPLAY or WAYLAND_DISPLAY not empty), the engine does
// not run as root, and programFileFolder + "Vandrel" is an executable file.
bool FrontEndStartAllowed(const std::string& programFileFolder);

// Starts programFileFolder + "Vandrel" with posix_spawn (argument vector,
// no shell, the engine's environment and current folder) without waiting
// for it. 0 when the spawn worked, else its error code.
int StartFrontEnd(const std::string& programFileFolder);

// Whether the build's version text begins with message 1 of the catalogue
// (product name, version label and a blank each). An empty message 1 or
// the catalogue's "NotFound" never matches.
bool CatalogueVersionMatches(const std::string& message1, const std::string& versionText);

// The catalogue check of start-up: prints the version text; on a mismatch
// loads the catalogue again from `folder` and checks once more; after a
// second mismatch prints the two fatal lines (German, English), waits
// fatalWaitMs, loads it once more and goes on. Returns the number of
// mismatches seen (0, 1 or 2).
int CheckCatalogueVersion(const std::string& folder, uint32_t fatalWaitMs);

// Defines the start frame from `layout`, sets g_programFileFolder,
// g_programFileName and the work folder g_programFolder, starts the
// front-end and ends the process at once with 0 when the engine was started
// without arguments and FrontEndStartAllowed, and loads the catalogue
// (failure: ExitProgram 254 "TextFile .\ZT.MSXnot available"). 0.
int InitProgramFolderAndMessages(const ScreenLayout& layout, int argc, char** argv);

// Resets the pass state at the start of every pass: the option settings
// that are not kept (InitOptionSettings), the status view, the transfer
// counters and the pass's strings.
void InitGlobals();

// Ends the program with exit code 201 and message 623 (with the code's low
// byte) and, when invalidDrive is set, message 624, when `pointer` is null
// or invalidDrive is non-zero; otherwise returns.
void ExitOnDuDeriAllocError(const void* pointer, int invalidDrive, uint32_t code);

// The engine's start-up and pass loop; never returns in practice (0xFF).
int RunProgram(int argc, char** argv);
