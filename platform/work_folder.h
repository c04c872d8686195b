// The work folder both programs share: the job, list and result files, the
// logs and the engine's key FIFO live there, so the engine and the front-end
// must choose the same one.
#pragma once

#include <string>

namespace platform
{

// `folder` with one trailing '/'.
std::string WithSlash(std::string folder);

// Makes every missing folder of `path`: the parents with mode 0755, the last
// one with `lastMode`. 0, or the errno (ENOTDIR when something else stands
// there).
int MakeFolders(const std::string& path, unsigned lastMode);

// True when `folder` is a folder this process may write and enter.
bool IsWritableFolder(const std::string& folder);

// The work folder, with a trailing '/': $ZT_HOME when set (made when
// missing), else the program's folder when it is writable, else
// $XDG_STATE_HOME/zantorium/ (an absolute $XDG_STATE_HOME only, otherwise
// $HOME/.local/state) made with mode 0700. The arguments are the values of
// those variables (null when unset) and the program's folder. 0, or the
// errno of the folder that could not be made or written (EACCES).
int ChooseWorkFolder(const char* ztHome, const std::string& programFolder, const char* xdgStateHome,
                     const char* home, std::string& workFolder);

}  // namespace platform
