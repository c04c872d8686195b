// Every end of the engine goes through ExitProgram: it shows the exit text and
// ends the process with the exit code's low byte.
//
// The exit text is engine text (code page 850); it leaves as UTF-8. The
// result file, the last status post and the console's restoration join this
// path as the engine's start-up and console are built.
#pragma once

#include <cstdint>
#include <string>

[[noreturn]] void ExitProgram(uint32_t errorlevel, const std::string& exitText);

// Ends the process at once with `code`, without the result file or any other
// clean-up: for the few faults that strike before the engine can show a text
// of its own (the catalogue cannot be read), and for the ends that must
// leave no result file. Pending output is flushed and the terminal given back.
[[noreturn]] void ExitAtOnce(int code);
