// Small POSIX file helpers: a descriptor that closes itself, and reads that
// resume after interruptions and short transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace platform
{

// Closes a descriptor when it goes out of scope.
class CFileDescriptor
{
public:
    explicit CFileDescriptor(int fd = -1) : m_fd(fd) {}
    ~CFileDescriptor();
    CFileDescriptor(const CFileDescriptor&) = delete;
    CFileDescriptor& operator=(const CFileDescriptor&) = delete;
    CFileDescriptor(CFileDescriptor&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    CFileDescriptor& operator=(CFileDescriptor&& other) noexcept;

    int Get() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }

private:
    int m_fd;
};

// Reads up to `length` bytes, going on after EINTR and short reads until the
// length is reached or the file ends. Returns the bytes read, or -1 on an
// error (errno set).
ssize_t ReadFully(int fd, void* buffer, size_t length);

// The same at an absolute offset (the file position is not moved).
ssize_t ReadFullyAt(int fd, void* buffer, size_t length, uint64_t offset);

}  // namespace platform
