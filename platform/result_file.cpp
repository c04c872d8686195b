/*
 * Turns an exit code and a text into the bytes of the result file, puts them on disk, and reads
 * them back. The writing side carries one errno-style result through its steps, so the first
 * failure recorded there skips the rename and leads to the removal of the temporary file. The
 * reading side loads a bounded number of bytes and passes them to the parser, which works on
 * memory alone. No state is kept between calls.
 */
#include "platform/result_file.h"

#include "platform/desktop_user.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform
{

namespace
{

constexpr size_t kReadLimit = 64 * 1024;

// Writes all of data, going on after EINTR and short writes. 0 or errno.
int WriteAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // Zero bytes written for a non-empty request would repeat this loop forever, so it counts
        // as an I/O error.
        if (n == 0)
            return EIO;
        data += n;
        length -= size_t(n);
    }
    return 0;
}


std::string FolderOf(const std::string& folder)
{
    return folder.empty() ? std::string("./") : folder;
}

}  // namespace

std::string BuildReadyFileText(uint32_t errorlevel, std::string_view exitText)
{
    char number[16];
    // Only the low byte survives: 0x1234 is written as 0x34, and 256 as 0x0.
    std::snprintf(number, sizeof number, "0x%x", unsigned(errorlevel & 0xFF));
    std::string text;
    // The fixed parts take at most 41 bytes with a two-digit level, so 48 spares a reallocation.
    text.reserve(48 + exitText.size());
    text += '[';
    text += kReadyFileSection;
    text += "]\r\nERRORLEVEL=";
    text += number;
    text += "\r\nEXITTEXT=";
    text.append(exitText.data(), exitText.size());
    text += "\r\n";
    return text;
}

int WriteReadyFile(const std::string& folder, uint32_t errorlevel, std::string_view exitText)
{
    const std::string base = FolderOf(folder);
    const std::string finalPath = base + kReadyFileName;
    const std::string tempPath = base + "." + kReadyFileName + "." + std::to_string(::getpid()) + ".tmp";
    const std::string text = BuildReadyFileText(errorlevel, exitText);

    ::unlink(tempPath.c_str());  // a leftover of an earlier process with the same id
    // O_EXCL makes the open fail if the name has appeared again since the unlink.
    const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    int result = WriteAll(fd, text.data(), text.size());
    const long uid = platform::RootDesktopUid();
    // A file the desktop user cannot own is still readable (0644), so a
    // failed hand-over does not fail the write.
    if (result == 0 && uid >= 0 && ::fchown(fd, uid_t(uid), gid_t(-1)) != 0)
        errno = 0;
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (result == 0 && ::fsync(fd) != 0)
        result = errno;
    // The close runs even after a failure, but its errno never replaces an earlier one.
    if (::close(fd) != 0 && result == 0)
        result = errno;
    if (result == 0 && ::rename(tempPath.c_str(), finalPath.c_str()) != 0)
        result = errno;
    if (result != 0) {
        ::unlink(tempPath.c_str());
        return result;
    }
    // Make the rename itself durable.
    const int dirFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)::fsync(dirFd);
        ::close(dirFd);
    }
    return 0;
}

int ParseReadyFileText(std::string_view text, ReadyFileContent* out)
{
    ReadyFileContent content;
    const std::string section = std::string("[") + kReadyFileSection + "]\r\n";
    if (text.substr(0, section.size()) != section) {
        if (out != nullptr)
            *out = content;
        return kReadyFileIncomplete;
    }
    size_t pos = section.size();
    const std::string_view levelKey = "ERRORLEVEL=0x";
    if (text.substr(pos, levelKey.size()) == levelKey) {
        size_t p = pos + levelKey.size();
        uint32_t value = 0;
        size_t digits = 0;
        // A ninth digit is read only so that the length test below can reject it; eight digits
        // still fit in 32 bits.
        while (p < text.size() && digits < 9) {
            const char c = text[p];
            int d = -1;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            if (d < 0)
                break;
            value = value * 16 + uint32_t(d);
            ++digits;
            ++p;
        }
        if (digits >= 1 && digits <= 8 && text.substr(p, 2) == "\r\n") {
            content.hasErrorlevel = true;
            content.errorlevel = value;
            pos = p + 2;
        }
    }
    const std::string_view textKey = "EXITTEXT=";
    // The level must have parsed first, since pos moves past its line only then. "EXITTEXT="
    // followed directly by CR LF is a valid, empty exit text.
    if (content.hasErrorlevel && text.substr(pos, textKey.size()) == textKey && text.size() >= pos + textKey.size() + 2 &&
        text.substr(text.size() - 2) == "\r\n") {
        content.hasExitText = true;
        const size_t start = pos + textKey.size();
        content.exitText = std::string(text.substr(start, text.size() - 2 - start));
    }
    // A level that parsed is handed out even when the exit text is missing and the result is
    // incomplete.
    if (out != nullptr)
        *out = content;
    return content.hasErrorlevel && content.hasExitText ? kReadyFileOk : kReadyFileIncomplete;
}

int ReadReadyFile(const std::string& path, ReadyFileContent* out)
{
    if (out != nullptr)
        *out = ReadyFileContent();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return kReadyFileMissing;
    std::string text;
    char buffer[4096];
    while (text.size() < kReadLimit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, size_t(n));
    }
    ::close(fd);
    // Short reads can carry the last append past the limit, so the excess is cut here.
    if (text.size() > kReadLimit)
        text.resize(kReadLimit);
    return ParseReadyFileText(text, out);
}

}  // namespace platform
