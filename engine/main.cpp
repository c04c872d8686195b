// ZT32: the disk imaging engine.
//
// Start-up so far: find the program folder, load the message catalogue (from
// the program file's own container, or from ZT32.msp beside it) and show the
// version text. The console, the command line and the passes follow as they
// are built.
#include "engine/shell/exit_program.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/version.h"

#include <cstdio>
#include <string>

#include <unistd.h>

namespace {

// The folder of the running program file, with a trailing '/'.
std::string ProgramFolder()
{
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return "./";
    const std::string full(path, size_t(length));
    const size_t slash = full.rfind('/');
    return slash == std::string::npos ? std::string("./") : full.substr(0, slash + 1);
}

}  // namespace

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    if (LoadMessageFile(ProgramFolder()) != 0)
        ExitProgram(254, "TextFile .\\ZT.MSXnot available");
    std::printf("%s %s %s\n", kProductName, kVersionLabel, kBuildDate);
    std::fputs("ZT32: the engine start-up is not built yet.\n", stderr);
    return 255;
}
