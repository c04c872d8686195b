/*
 * Picks the folder for shared files from the caller's values and makes it when it is missing.
 * Candidates are tried in a fixed order, and the chosen one is handed back with its slash even
 * when making or testing it fails. Errors travel as errno values, with 0 for success, and no state
 * is kept between calls.
 */
#include "platform/work_folder.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace platform
{

std::string WithSlash(std::string folder)
{
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

int MakeFolders(const std::string& path, unsigned lastMode)
{
    std::string folder = path;
    // Without this, "/a/b/" would have its last folder made by the parent loop with mode 0755
    // instead of lastMode. A lone "/" stays as it is.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (folder.empty())
        return 0;
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    // The search starts at 1 to pass over the root slash: "/a/b/c" makes "/a", then "/a/b".
    for (size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
        const std::string parent = folder.substr(0, slash);
        if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
            return errno;
    }
    if (::mkdir(folder.c_str(), static_cast<mode_t>(lastMode)) != 0 && errno != EEXIST)
        return errno;
    // EEXIST above may also mean a file of that name, so a second look decides.
    if (::stat(folder.c_str(), &info) != 0)
        return errno;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

bool IsWritableFolder(const std::string& folder)
{
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           ::access(folder.c_str(), W_OK | X_OK) == 0;
}

int ChooseWorkFolder(const char* ztHome, const std::string& programFolder, const char* xdgStateHome,
                     const char* home, std::string& workFolder)
{
    if (ztHome != nullptr && ztHome[0] != '\0') {
        workFolder = WithSlash(ztHome);
        // A set ztHome is final: its failure is returned and no other candidate is tried.
        const int error = MakeFolders(workFolder, 0700);
        if (error != 0)
            return error;
        return IsWritableFolder(workFolder) ? 0 : EACCES;
    }
    if (!programFolder.empty() && IsWritableFolder(programFolder)) {
        workFolder = WithSlash(programFolder);
        return 0;
    }
    std::string state;
    if (xdgStateHome != nullptr && xdgStateHome[0] == '/')
        state = xdgStateHome;
    else
        state = std::string(home != nullptr && home[0] != '\0' ? home : "/tmp") + "/.local/state";
    workFolder = WithSlash(state) + "zantorium/";
    const int error = MakeFolders(workFolder, 0700);
    if (error != 0)
        return error;
    // Our own folder is private, whatever the umask made of it.
    struct stat info {};
    if (::stat(workFolder.c_str(), &info) == 0 && info.st_uid == ::geteuid())
        ::chmod(workFolder.c_str(), 0700);
    return IsWritableFolder(workFolder) ? 0 : EACCES;
}

}  // namespace platform
