/*
 * Carries key records between processes through a named FIFO. `Create` makes or takes over the
 * node, checks it and opens both ends; `Read` drains it into `m_partial` and decodes the whole
 * records; `Remove` undoes this and also runs from `Create` and the destructor. `PostKeyRecord` is
 * the sending side and needs only the path.
 */
#include "platform/key_fifo.h"

#include "platform/desktop_user.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform
{

void EncodeKeyRecord(const KeyFifoRecord& record, uint8_t (&bytes)[kKeyFifoRecordSize])
{
    // Shifts fix the wire order whatever the host's own: message 0x0100 becomes the bytes 00 01 00
    // 00.
    for (int i = 0; i < 4; ++i) {
        bytes[i] = uint8_t(record.message >> (8 * i));
        bytes[4 + i] = uint8_t(record.virtualKey >> (8 * i));
    }
}

KeyFifoRecord DecodeKeyRecord(const uint8_t* bytes)
{
    KeyFifoRecord record;
    // Starts at the highest byte, as each shift makes room for the next lower one.
    for (int i = 3; i >= 0; --i) {
        record.message = (record.message << 8) | bytes[i];
        record.virtualKey = (record.virtualKey << 8) | bytes[4 + i];
    }
    return record;
}

std::string KeyFifoPath(const std::string& workFolder, pid_t pid)
{
    std::string path = workFolder;
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path + "@KEYS." + std::to_string(long(pid));
}

namespace
{

// The node behind fd is a FIFO of ours.
bool IsOurFifo(int fd)
{
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode))
        return false;
    return info.st_uid == geteuid() || (geteuid() == 0 && info.st_uid == DesktopUserId());
}

}  // namespace

CKeyFifo::~CKeyFifo()
{
    Remove();
}

int CKeyFifo::Create(const std::string& workFolder)
{
    Remove();
    const std::string path = KeyFifoPath(workFolder, getpid());
    if (mkfifo(path.c_str(), 0600) != 0) {
        const int error = errno;
        if (error != EEXIST)
            return error;
        // A FIFO of an earlier process of ours with this pid may be left.
        struct stat info;
        // (An engine running as root has handed it to the desktop user.)
        if (lstat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode) ||
            (info.st_uid != geteuid() && (geteuid() != 0 || info.st_uid != DesktopUserId())))
            return EEXIST;
    }
    // The reading end must be opened first: a non-blocking open for writing fails with ENXIO while
    // there is no reader.
    const int readFd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (readFd < 0)
        return errno;
    // Tested on the descriptor, since the path could name another node by now.
    if (!IsOurFifo(readFd)) {
        close(readFd);
        return EPERM;
    }
    // mkfifo's mode passed through the umask; make it exactly owner read/write.
    if (fchmod(readFd, 0600) != 0) {
        // Saved first because `close` may overwrite errno.
        const int error = errno;
        close(readFd);
        return error;
    }
    // An engine started as root for a desktop user (pkexec, sudo) hands the
    // FIFO to that user, so that the user's front-end can post its keys.
    HandToDesktopUser(readFd);
    const int writeFd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (writeFd < 0) {
        const int error = errno;
        close(readFd);
        return error;
    }
    m_path = path;
    m_readFd = readFd;
    m_writeFd = writeFd;
    m_partial.clear();
    return 0;
}

size_t CKeyFifo::Read(std::vector<KeyFifoRecord>& records)
{
    if (m_readFd < 0)
        return 0;
    uint8_t buffer[512];
    for (;;) {
        const ssize_t got = read(m_readFd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // As our own writer stays open, an empty FIFO gives EAGAIN instead of 0; that ends the
        // loop normally.
        if (got <= 0)
            break;
        m_partial.insert(m_partial.end(), buffer, buffer + got);
    }
    // With 20 bytes buffered, two records are decoded and the last 4 bytes wait for the next call.
    const size_t whole = m_partial.size() / kKeyFifoRecordSize;
    for (size_t i = 0; i < whole; ++i)
        records.push_back(DecodeKeyRecord(m_partial.data() + i * kKeyFifoRecordSize));
    m_partial.erase(m_partial.begin(), m_partial.begin() + std::ptrdiff_t(whole * kKeyFifoRecordSize));
    return whole;
}

void CKeyFifo::Remove()
{
    if (m_writeFd >= 0)
        close(m_writeFd);
    if (m_readFd >= 0)
        close(m_readFd);
    // The path is set only by a `Create` that succeeded, so nothing is unlinked before that or
    // twice.
    if (!m_path.empty())
        unlink(m_path.c_str());
    m_writeFd = -1;
    m_readFd = -1;
    m_path.clear();
    m_partial.clear();
}

int PostKeyRecord(const std::string& fifoPath, uint32_t message, uint32_t virtualKey)
{
    const int fd = open(fifoPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) {
        close(fd);
        return EPERM;
    }
    KeyFifoRecord record;
    record.message = message;
    record.virtualKey = virtualKey;
    uint8_t bytes[kKeyFifoRecordSize];
    EncodeKeyRecord(record, bytes);
    ssize_t written;
    // Eight bytes are within PIPE_BUF, so the write is atomic: records of several posters never
    // mix, and a full FIFO gives EAGAIN, not part of a record.
    do
        written = write(fd, bytes, sizeof bytes);
    while (written < 0 && errno == EINTR);
    const int error = written == ssize_t(sizeof bytes) ? 0 : (written < 0 ? errno : EIO);
    close(fd);
    return error;
}

}  // namespace platform
