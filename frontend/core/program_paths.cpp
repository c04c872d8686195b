/*
 * Works out where the front-end runs and works, and opens the status block shared with the engine.
 * InitProgramPaths splits the executable's path first, because the resulting program folder is one
 * of the candidates for the work folder. The results stay in globals, so code that reads them must
 * run after it.
 */
#include "frontend/core/program_paths.h"

#include "platform/work_folder.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

std::string g_appFolder;
std::string g_appFileName;
std::string g_workFolder;
std::string g_windowsFolder = "C";
platform::CSharedBlock g_engineBlock;

void SplitProgramPath(const std::string& path, std::string& folder, std::string& fileName)
{
    // The slash stays with the folder: "/ZT" gives "/" and "ZT". The folder is assigned before the
    // name is cut, so `path` must not be the same string as `folder`.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder = "./";
        fileName = path;
        return;
    }
    folder = path.substr(0, slash + 1);
    fileName = path.substr(slash + 1);
}

std::string ReadLinkWhole(const std::string& link)
{
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t got = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (got < 0)
            return std::string();
        // readlink cuts silently and adds no terminator, so only a count below the buffer size
        // proves the target whole. A 256-byte target fills the first buffer and is read again with
        // 512.
        if (static_cast<size_t>(got) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(got));
        // Cut short: try again with room to spare.
        buffer.resize(buffer.size() * 2);
    }
}

std::string ReadSelfExePath()
{
    return ReadLinkWhole("/proc/self/exe");
}

int ChooseFrontEndWorkFolder(const char* ztHome, const std::string& programFolder, const char* xdgStateHome,
                             const char* home, std::string& workFolder)
{
    // The engine chooses its work folder the same way; both must agree.
    return platform::ChooseWorkFolder(ztHome, programFolder, xdgStateHome, home, workFolder);
}

bool InitProgramPaths(std::string& warning, const std::string& exePath)
{
    // If the link cannot be read either, the path is empty and splits into "./" and an empty file
    // name.
    const std::string path = exePath.empty() ? ReadSelfExePath() : exePath;
    SplitProgramPath(path, g_appFolder, g_appFileName);
    // The running system is always on the letter of '/'.
    g_windowsFolder = "C";
    const int error = ChooseFrontEndWorkFolder(std::getenv("ZT_HOME"), g_appFolder, std::getenv("XDG_STATE_HOME"),
                                               std::getenv("HOME"), g_workFolder);
    if (error != 0) {
        warning = kWorkFolderWarning;
        return false;
    }
    return true;
}

std::string FrontEndBlockName()
{
    const char* name = std::getenv("ZT_STATUS_BLOCK");
    // A variable set to an empty string counts as unset.
    if (name != nullptr && name[0] != '\0')
        return name;
    return platform::EngineBlockName();
}

int OpenEngineBlock(platform::CSharedBlock& block, const std::string& name)
{
    // Create reports success as non-zero, the reverse of this function's result.
    if (block.Create(name) != 0)
        return 0;
    // EINVAL stands in when no failure code was recorded, so a failed open never returns 0.
    return block.Failure() != 0 ? block.Failure() : EINVAL;
}

int OpenEngineBlock()
{
    return OpenEngineBlock(g_engineBlock, FrontEndBlockName());
}
