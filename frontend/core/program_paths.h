// Where the front-end lives and works, and its side of the status block.
//
// The program folder is the folder of the running executable (read from
// /proc/self/exe, any length); the engine ZT32 lies beside it. The work
// folder is where every job, list and result file goes and what the
// front-end hands to each engine it starts (ZT_HOME):
//   $ZT_HOME when set; else the program folder when the user may write it;
//   else $XDG_STATE_HOME/zantorium/ (default ~/.local/state/zantorium/),
//   created with mode 0700.
// Only when no writable work folder can be had is there a warning.
#pragma once

#include <string>

#include "platform/shared_block.h"

// Folder of the running front-end, ending in '/' ("./" when the path has no
// '/'). The engine lies here as well.
extern std::string g_appFolder;
// File name of the running front-end.
extern std::string g_appFileName;
// The work folder, ending in '/'.
extern std::string g_workFolder;
// The drive letter of the running system's folder ('/' is 'C').
extern std::string g_windowsFolder;
// The status block between the engine and the front-end.
extern platform::CSharedBlock g_engineBlock;

// The warning shown when no writable work folder can be made (the UI shows
// it in a message box; the program goes on).
constexpr const char kWorkFolderWarning[] =
    "ENGLISH:\r\nVandrel found no folder it may write to.\r\n"
    "Set ZT_HOME to a writable folder, or make $XDG_STATE_HOME (~/.local/state) writable, and start Vandrel again.\r\n\r\n"
    "DEUTSCH:\r\nVandrel hat kein beschreibbares Arbeitsverzeichnis gefunden.\r\n"
    "Setzen Sie ZT_HOME auf ein beschreibbares Verzeichnis oder machen Sie $XDG_STATE_HOME (~/.local/state) "
    "beschreibbar und starten Vandrel erneut.";

// Splits an executable path at its last '/': ("/opt/zt/", "Vandrel"); a path
// without '/' gives ("./", path).
void SplitProgramPath(const std::string& path, std::string& folder, std::string& fileName);

// The whole target of a symbolic link, however long (the buffer grows until
// it fits); empty when it cannot be read.
std::string ReadLinkWhole(const std::string& link);

// The path of the running executable (ReadLinkWhole of /proc/self/exe).
std::string ReadSelfExePath();

// The work folder from its inputs (as getenv gives them: null = unset). Makes
// the state folder (mode 0700) when that is the one chosen. 0 and `workFolder`
// (ending in '/') when the folder is there and writable; else an errno, with
// `workFolder` still the folder that was tried.
int ChooseFrontEndWorkFolder(const char* ztHome, const std::string& programFolder, const char* xdgStateHome,
                             const char* home, std::string& workFolder);

// Sets g_appFolder, g_appFileName, g_workFolder and g_windowsFolder from
// `exePath` (empty: ReadSelfExePath()) and the environment. Returns true when
// the work folder is usable; false when `warning` should be shown
// (kWorkFolderWarning is put there).
bool InitProgramPaths(std::string& warning, const std::string& exePath = std::string());

// The status block's name: $ZT_STATUS_BLOCK when set (tests and parallel
// sessions), else "/Iemhef\EFOE5BK6YTNUEX.<desktop user's uid>".
std::string FrontEndBlockName();

// Opens g_engineBlock (or `block`) under FrontEndBlockName() (or `name`):
// creates it with mode 0600 for the desktop user, or opens an existing one
// after checking that it is that user's, mode 0600 and 516 bytes. 0 on
// success; else the CSharedBlock failure (kSharedBlockBadOwner, ...BadSize,
// ... or an errno).
int OpenEngineBlock();
int OpenEngineBlock(platform::CSharedBlock& block, const std::string& name);
