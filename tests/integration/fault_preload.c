/* Loaded with LD_PRELOAD into the engine: makes reads or writes of one byte
 * range of one file fail with EIO, as a disk with bad sectors would.
 *
 *   ZT_FAULT_PATH    the file (disk image or image volume) that fails
 *   ZT_FAULT_OFFSET  the first failing byte (decimal or 0x hex)
 *   ZT_FAULT_LENGTH  how many bytes fail from there
 *   ZT_FAULT_KIND    "read" or "write": which calls fail
 *
 * A call fails when its descriptor refers to that file (same device and
 * inode, so descriptors that are closed and reused for other files are
 * never mistaken) and the bytes it asks for touch the range. pread and
 * pwrite use their own offset; read and write use the descriptor's current
 * position (the image volumes are streamed). Anything not set, or set to
 * nothing usable, means no fault at all: every call goes straight through.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*PreadFn)(int, void*, size_t, off_t);
typedef ssize_t (*Pread64Fn)(int, void*, size_t, off64_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);
typedef ssize_t (*Pwrite64Fn)(int, const void*, size_t, off64_t);
typedef ssize_t (*ReadFn)(int, void*, size_t);
typedef ssize_t (*WriteFn)(int, const void*, size_t);

enum { kFaultNone = 0, kFaultRead = 1, kFaultWrite = 2 };

static int g_faultKind = -1; /* -1 until the settings are read */
static const char* g_faultPath;
static unsigned long long g_faultOffset;
static unsigned long long g_faultLength;

/* dlsym returns an object pointer; copying it into the function pointer's
 * storage is the form POSIX gives for this. */
static void* NextSymbol(const char* name)
{
    return dlsym(RTLD_NEXT, name);
}

#define RESOLVE(var, name)                                                                         \
    do {                                                                                           \
        if (!(var)) {                                                                              \
            void* found = NextSymbol(name);                                                        \
            memcpy(&(var), &found, sizeof(var));                                                   \
        }                                                                                          \
    } while (0)

static int ParseNumber(const char* text, unsigned long long* value)
{
    char* end = NULL;
    if (!text || !*text)
        return 0;
    errno = 0;
    *value = strtoull(text, &end, 0);
    return errno == 0 && end && *end == '\0';
}

static void ReadSettings(void)
{
    const char* kind;
    if (g_faultKind >= 0)
        return;
    g_faultPath = getenv("ZT_FAULT_PATH");
    kind = getenv("ZT_FAULT_KIND");
    if (!g_faultPath || !*g_faultPath || !kind || !ParseNumber(getenv("ZT_FAULT_OFFSET"), &g_faultOffset) ||
        !ParseNumber(getenv("ZT_FAULT_LENGTH"), &g_faultLength) || g_faultLength == 0) {
        g_faultKind = kFaultNone;
        return;
    }
    if (strcmp(kind, "read") == 0)
        g_faultKind = kFaultRead;
    else if (strcmp(kind, "write") == 0)
        g_faultKind = kFaultWrite;
    else
        g_faultKind = kFaultNone;
}

/* 1 when `length` bytes at `offset` of descriptor `fd` touch the failing
 * range of the failing file for calls of kind `kind`. */
static int Faulted(int kind, int fd, unsigned long long offset, size_t length)
{
    struct stat wanted;
    struct stat actual;
    unsigned long long end;
    ReadSettings();
    if (g_faultKind != kind || length == 0)
        return 0;
    /* The file is looked up on every call: it may be created, or made
     * anew, while the engine runs. */
    if (fstat(fd, &actual) != 0 || stat(g_faultPath, &wanted) != 0)
        return 0;
    if (actual.st_dev != wanted.st_dev || actual.st_ino != wanted.st_ino)
        return 0;
    end = offset + length;
    if (end < offset)
        end = ~0ULL;
    return offset < g_faultOffset + g_faultLength && end > g_faultOffset;
}

/* The descriptor's current position for read and write, or 0 with *known
 * cleared when it has none (pipes, terminals). */
static unsigned long long CurrentPosition(int fd, int* known)
{
    const off_t at = lseek(fd, 0, SEEK_CUR);
    *known = at >= 0;
    return at >= 0 ? (unsigned long long)at : 0;
}

ssize_t pread(int fd, void* buffer, size_t length, off_t offset)
{
    static PreadFn next;
    RESOLVE(next, "pread");
    if (offset >= 0 && Faulted(kFaultRead, fd, (unsigned long long)offset, length)) {
        errno = EIO;
        return -1;
    }
    return next(fd, buffer, length, offset);
}

ssize_t pread64(int fd, void* buffer, size_t length, off64_t offset)
{
    static Pread64Fn next;
    RESOLVE(next, "pread64");
    if (offset >= 0 && Faulted(kFaultRead, fd, (unsigned long long)offset, length)) {
        errno = EIO;
        return -1;
    }
    return next(fd, buffer, length, offset);
}

ssize_t pwrite(int fd, const void* buffer, size_t length, off_t offset)
{
    static PwriteFn next;
    RESOLVE(next, "pwrite");
    if (offset >= 0 && Faulted(kFaultWrite, fd, (unsigned long long)offset, length)) {
        errno = EIO;
        return -1;
    }
    return next(fd, buffer, length, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t length, off64_t offset)
{
    static Pwrite64Fn next;
    RESOLVE(next, "pwrite64");
    if (offset >= 0 && Faulted(kFaultWrite, fd, (unsigned long long)offset, length)) {
        errno = EIO;
        return -1;
    }
    return next(fd, buffer, length, offset);
}

ssize_t read(int fd, void* buffer, size_t length)
{
    static ReadFn next;
    int known = 0;
    unsigned long long at;
    RESOLVE(next, "read");
    ReadSettings();
    if (g_faultKind == kFaultRead) {
        at = CurrentPosition(fd, &known);
        if (known && Faulted(kFaultRead, fd, at, length)) {
            errno = EIO;
            return -1;
        }
    }
    return next(fd, buffer, length);
}

ssize_t write(int fd, const void* buffer, size_t length)
{
    static WriteFn next;
    int known = 0;
    unsigned long long at;
    RESOLVE(next, "write");
    ReadSettings();
    if (g_faultKind == kFaultWrite) {
        at = CurrentPosition(fd, &known);
        if (known && Faulted(kFaultWrite, fd, at, length)) {
            errno = EIO;
            return -1;
        }
    }
    return next(fd, buffer, length);
}
