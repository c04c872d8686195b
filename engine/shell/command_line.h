// The command line: everything the engine is told becomes one list of
// arguments, which the option table then applies.
//
// The list is built in this order: the program name; "-ia" when the engine
// was started without arguments; the lines of ZT__OVWR.INI of the work
// folder; the command-line arguments up to the first "-Ini"; the lines of the
// file named after that "-Ini"; the lines of ZTRESOUR.CES of the current
// folder (only when the engine was given arguments).
//
// Argument files ("-Ini" files, ZTRESOUR.CES): each line holds one option and
// its value, the value running from the first blank after the option name to
// the end of the line (so it may hold blanks, '/' and '-'); a line that does
// not begin with '-' is one argument as a whole. Blanks and control
// characters (CR included) at both ends of options and values are dropped.
// The first line of a "-Ini" file names the program and is skipped.
// ZT__OVWR.INI: each trimmed line is one whole argument; empty lines and
// lines beginning with ';' are skipped.
//
// ZT__OVWR.INI and ZTRESOUR.CES are read only when they are regular files
// owned by root or by the desktop user and writable by no one else; a file
// that fails this is treated as missing.
//
// Main thread only.
#pragma once

#include "platform/desktop_user.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/shell/text_view.h"

// Fixed file names.
extern const char* const kOverrideFileName;  // "ZT__OVWR.INI"
extern const char* const kResourceFileName;  // "ZTRESOUR.CES"
extern const char* const kEngineIniFile;     // "ZT.INI", written by the front-end

// The longest line an argument file may hold (bytes, without the line end):
// room for an option name, a blank and a path of 4,095 bytes. A longer line
// is a usage error rather than being cut into two arguments.
constexpr size_t kMaxArgumentLineLength = 4200;

// ProcessCommandLine's display-mode results.
constexpr uint8_t kDisplayCentred = 0x00;
constexpr uint8_t kDisplayDiskListing = 0x77;
constexpr uint8_t kDisplayBottomLeft = 0x66;

// Builds the argument list and applies it.
//   displayMode 1 (the first call at start-up): builds the list, sets the
//   language and the screen-file flag, places the console window; applies
//   no option. Returns kDisplayCentred, kDisplayDiskListing or
//   kDisplayBottomLeft.
//   displayMode 0 (the start of every pass): adds the implied options, lets
//   the disk-functions front door see the list, applies every option.
//   Returns 0, or 254 when a usage error went to a sink that returned.
uint8_t ProcessCommandLine(int displayMode, int argc, const char* const* argv);

// The option's 1-based place in message 207 in the low byte, 0 when no name
// matches; in the high byte the argument's length (at most 255) when the
// match was by prefix, 0 when exact. The argument is taken without its
// option prefix ('-' or "--"); an argument without the prefix names no
// option. Exact names first, then "Turbo:" as Turbo, then the first name in
// list order with which the argument begins.
uint16_t FindOptionIndex(const std::string& argument);

// The argument list as the last call of ProcessCommandLine built it (with
// the implied options of a full-mode call); element 0 is the program name.
const std::vector<std::string>& LastArgumentList();

// The list-building step alone, for tests and the front door: the list as
// described above. 0 on success; 254 when "-Ini" has no file name or an
// argument file holds an over-long line (the usage error went to the sink).
// `commandLineStart` receives the index of the first command-line argument
// in the list (after the override lines).
int BuildArgumentList(int displayMode, int argc, const char* const* argv, std::vector<std::string>& args,
                      size_t* commandLineStart = nullptr);

// Appends the arguments of one argument file: skipFirstLine for "-Ini" files.
// 0 when read, 1 when it could not be opened (message 621 printed), 254 for
// an over-long line (usage error). `checkOwner` applies the owner and mode
// rule of the fixed-name files.
int ReadArgumentFile(const std::string& path, bool skipFirstLine, bool checkOwner, std::vector<std::string>& args);

// Whether a fixed-name argument file may be read: a regular file (not a
// link) owned by root or the desktop user (PKEXEC_UID, SUDO_UID, else the
// real uid), not writable by group or others.
bool IsTrustedArgumentFile(int fd);

// The desktop user is platform::DesktopUserId (platform/desktop_user.h).
using platform::DesktopUserId;

// Scans argv for the language pre-scan of start-up: an argument that is
// "-LG" or "--LG" followed by an upper-case 'G' or 'E' sets the letter; the
// last one wins. Returns the letter, or `current` when none.
char PreScanLanguage(int argc, const char* const* argv, char current);

// Prints at most 900 characters into g_mainView when the console is set up,
// else to the standard output.
template <typename... Args>
unsigned ConsolePrintF(std::string_view format, const Args&... args)
{
    return PrintColor(g_mainView, kAttrNormal, format, args...);
}
