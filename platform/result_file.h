// The result file "@READYFL.ZT@": how a finished engine run tells the
// front-end its outcome. Both programs compile this unit: the engine writes
// the file as it ends, the front-end (and the tests) read it.
//
// The file is binary, three lines with CR LF ends, exactly:
//
//   [ZANTORIUM]
//   ERRORLEVEL=0x<final exit code, lower-case hex, no leading zeros>
//   EXITTEXT=<the exit text, its bytes as given>
//
// The exit text keeps the engine's code-page-850 bytes: this is a machine
// file between the two programs, not text for a person.
//
// The writer never lets a reader see half a file: it writes a temporary file
// in the same folder, syncs it to the disk, and renames it over the final
// name. Names are opened with O_NOFOLLOW, so a planted symbolic link is never
// written through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform
{

constexpr const char* kReadyFileName = "@READYFL.ZT@";
// The section name: the engine's name in capitals.
constexpr const char* kReadyFileSection = "ZANTORIUM";

// The exact bytes of a result file for `errorlevel` (its low byte is the one
// written) and `exitText`.
std::string BuildReadyFileText(uint32_t errorlevel, std::string_view exitText);

// Writes folder + kReadyFileName (folder empty or ending in '/'), replacing
// an older file atomically. When the engine runs as root for a desktop user
// (PKEXEC_UID or SUDO_UID set), the file is handed to that user. Returns 0,
// or the errno of the step that failed (nothing is left behind then: the
// temporary file is removed and an older result file stays as it was).
int WriteReadyFile(const std::string& folder, uint32_t errorlevel, std::string_view exitText);

// What a reader found in a result file.
struct ReadyFileContent
{
    bool hasErrorlevel = false;
    uint32_t errorlevel = 0;
    bool hasExitText = false;
    std::string exitText;  // bytes as written, without the closing CR LF
};

// Results of the readers.
constexpr int kReadyFileOk = 0;          // section and both keys found
constexpr int kReadyFileMissing = 1;     // no such file (or it cannot be opened)
constexpr int kReadyFileIncomplete = 2;  // no section line, or a key is missing or malformed

// Parses the bytes of a result file. The section line must come first; the
// ERRORLEVEL value is "0x" and 1 to 8 hex digits (either case); the EXITTEXT
// value runs from behind '=' to the end of the file less one closing CR LF,
// so an exit text that holds line breaks itself comes back whole. A file that
// does not end in CR LF is incomplete.
int ParseReadyFileText(std::string_view text, ReadyFileContent* out);

// Reads and parses the file at `path` (opened with O_NOFOLLOW; at most 64 KiB
// are read).
int ReadReadyFile(const std::string& path, ReadyFileContent* out);

}  // namespace platform
