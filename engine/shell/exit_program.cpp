#include "engine/shell/exit_program.h"

#include "platform/console.h"
#include "platform/cp850.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

void ExitProgram(uint32_t errorlevel, const std::string& exitText)
{
    std::fflush(stdout);
    if (!exitText.empty()) {
        std::string text = Cp850ToUtf8(exitText);
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    std::exit(int(errorlevel & 0xFF));
}

void ExitAtOnce(int code)
{
    platform::RestoreTerminalNow();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code & 0xFF);
}
