/*
 * Owns POSIX descriptors and reads through them until a requested length is filled. Both read
 * functions hand one shared loop a lambda that makes the single system call, so EINTR, short reads
 * and end of file are handled in one place.
 */
#include "platform/file_io.h"

#include <cerrno>
#include <unistd.h>

namespace platform
{

CFileDescriptor::~CFileDescriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

CFileDescriptor& CFileDescriptor::operator=(CFileDescriptor&& other) noexcept
{
    // Without this test a self-move would close the descriptor and leave the object empty.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

namespace
{

// Calls read(buffer, length, done) until `length` bytes are in, the file
// ends or an error other than EINTR occurs.
template <typename ReadSome>
ssize_t ReadUntilFull(void* buffer, size_t length, ReadSome readSome)
{
    auto* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = readSome(out + done, length - done, done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // End of file: the count so far is returned, so a result below `length` is no error.
        if (n == 0)
            break;
        done += size_t(n);
    }
    return ssize_t(done);
}

}  // namespace

ssize_t ReadFully(int fd, void* buffer, size_t length)
{
    return ReadUntilFull(buffer, length,
                         [fd](unsigned char* at, size_t count, size_t) { return ::read(fd, at, count); });
}

ssize_t ReadFullyAt(int fd, void* buffer, size_t length, uint64_t offset)
{
    return ReadUntilFull(buffer, length, [fd, offset](unsigned char* at, size_t count, size_t done) {
        return ::pread(fd, at, count, off_t(offset + done));
    });
}

}  // namespace platform
