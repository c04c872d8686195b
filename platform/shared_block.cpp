/*
 * Creates or opens a named shared memory block, maps it, and passes fixed-size records through it
 * between two processes. Create must succeed before Read, Write, ReadRecord or Reset can work;
 * they recognise an unmapped object by its null m_view. Write and ReadRecord depend on each
 * other's order of stores and loads, so neither can be reordered alone. StatusRecordWord and
 * StatusRecordText then decode the private copy that ReadRecord filled, not the live mapping.
 */
#include "platform/shared_block.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace platform
{

namespace
{

// The words are only ever touched with atomic operations: the other program
// writes or reads them at any time.
inline void StoreWord(uint32_t* word, uint32_t value, int order)
{
    __atomic_store_n(word, value, order);
}

inline uint32_t LoadWord(const uint32_t* word, int order)
{
    return __atomic_load_n(word, order);
}


// Needs a leading slash, at least one character after it and no second slash. An embedded NUL is
// refused because c_str() would end there, and the object opened would not match the stored name.
bool IsValidName(const std::string& name)
{
    if (name.size() < 2 || name.size() > kSharedBlockNameMax || name[0] != '/')
    {
        return false;
    }
    return name.find('/', 1) == std::string::npos && name.find('\0') == std::string::npos;
}

void SleepMilliseconds(long ms)
{
    // The seconds field stays 0, so ms must be below 1000; nanosleep rejects a nanosecond count of
    // a full second.
    struct timespec pause = {0, ms * 1000000L};
    // On a signal nanosleep stores the time left in pause, so the retry waits only for the
    // remainder.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR)
    {
    }
}

// Checks an opened block: a plain object of the desktop user, mode 0600, 516
// bytes. 0 or a kSharedBlock... reason.
int CheckOpenedBlock(int fd, uid_t owner)
{
    struct stat info;
    // Errno values are positive and the kSharedBlock reasons negative, so one int can carry both.
    if (fstat(fd, &info) != 0)
    {
        return errno;
    }
    if (!S_ISREG(info.st_mode))
    {
        return kSharedBlockNotFile;
    }
    if (info.st_uid != owner)
    {
        return kSharedBlockBadOwner;
    }
    // The mask includes the setuid, setgid and sticky bits, so 04600 is refused as well.
    if ((info.st_mode & 07777) != 0600)
    {
        return kSharedBlockBadMode;
    }
    if (info.st_size != off_t(kSharedBlockSize))
    {
        return kSharedBlockBadSize;
    }
    return 0;
}

}  // namespace


std::string SharedBlockName(const std::string& base, uid_t uid)
{
    return base + "." + std::to_string(static_cast<unsigned long>(uid));
}

std::string EngineBlockName()
{
    return SharedBlockName(kEngineBlockBaseName, DesktopUserId());
}

// A constructor cannot return Create's result; callers have to ask IsMapped() or Failure().
CSharedBlock::CSharedBlock(const std::string& name)
{
    Create(name);
}

CSharedBlock::~CSharedBlock()
{
    Close();
}

int CSharedBlock::Create(const std::string& name)
{
    Close();
    m_failure = 0;
    m_created = false;
    m_name.clear();
    m_size = 0;
    if (!IsValidName(name))
    {
        m_failure = kSharedBlockBadName;
        return 0;
    }
    const uid_t owner = DesktopUserId();

    // O_EXCL decides who sets the block up: when both programs start together, one gets the new
    // object and the other takes the EEXIST branch.
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
    {
        // Ours: set the mode whatever the umask took, the size, and the owner
        // when we work as root for the desktop user.
        bool good = fchmod(fd, 0600) == 0 && ftruncate(fd, off_t(kSharedBlockSize)) == 0;
        if (good && geteuid() == 0 && owner != 0)
        {
            // Group -1 tells fchown to leave the group alone, which is what happens when the user
            // has no passwd entry.
            gid_t group = gid_t(-1);
            if (const struct passwd* user = getpwuid(owner))
            {
                group = user->pw_gid;
            }
            good = fchown(fd, owner, group) == 0;
        }
        if (!good)
        {
            m_failure = errno != 0 ? errno : EIO;
            close(fd);
            // The name is removed too, or later openers would find a half-prepared block and
            // refuse it.
            shm_unlink(name.c_str());
            return 0;
        }
        m_created = true;
    }
    else if (errno == EEXIST)
    {
        fd = shm_open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0)
        {
            m_failure = errno;
            return 0;
        }
        // The other program may be between creating and sizing (or handing
        // over) its block: give it a moment before refusing.
        int check = CheckOpenedBlock(fd, owner);
        // Waits up to 20 times 5 ms, about 100 ms in total. A wrong object type ends the wait at
        // once, because it cannot change on an open descriptor.
        for (int attempt = 0; check != 0 && check != kSharedBlockNotFile && attempt < 20;
             ++attempt)
        {
            SleepMilliseconds(5);
            check = CheckOpenedBlock(fd, owner);
        }
        if (check != 0)
        {
            m_failure = check;
            close(fd);
            return 0;
        }
    }
    else
    {
        m_failure = errno;
        return 0;
    }

    void* view = mmap(nullptr, kSharedBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED)
    {
        m_failure = errno;
        close(fd);
        return 0;
    }
    // The members are set only after the mapping worked, so a failed Create leaves nothing for
    // Close to release.
    m_fd = fd;
    m_view = static_cast<uint32_t*>(view);
    m_name = name;
    m_size = kSharedBlockSize;
    return 1;
}

// Can be called repeatedly, since each handle is reset once released. Name() and Size() keep their
// values until the next Create.
void CSharedBlock::Close()
{
    if (m_view != nullptr)
    {
        munmap(m_view, kSharedBlockSize);
        m_view = nullptr;
    }
    if (m_fd >= 0)
    {
        close(m_fd);
        m_fd = -1;
    }
}

// After this, Close and the destructor find nothing to release, so the mapping and descriptor stay
// with the process.
void CSharedBlock::Clear()
{
    m_fd = -1;
    m_view = nullptr;
}

// The pointer handed out is valid only until Close. When nothing is mapped, payload is left
// untouched.
int CSharedBlock::Read(const uint32_t*& payload, uint32_t& header) const
{
    header = 0;
    if (m_view == nullptr)
    {
        return 0;
    }
    header = LoadWord(m_view, __ATOMIC_ACQUIRE);
    payload = m_view + 1;
    return 1;
}

// The caller supplies 128 words with the same sequence number in words 1 and 127, and a number
// different from the previous post's, or a mixed copy could not be told apart. The scheme assumes
// one writer at a time.
int CSharedBlock::Write(const uint32_t* payload, uint32_t header)
{
    if (m_view == nullptr)
    {
        return 0;
    }
    uint32_t* words = m_view + 1;
    StoreWord(m_view, header, __ATOMIC_RELAXED);
    StoreWord(&words[kStatusSequenceWord], payload[kStatusSequenceWord], __ATOMIC_RELAXED);
    // The first sequence word is visible before any word of the body: a
    // reader that sees a body word of this post also sees the new u32 1.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    for (uint32_t i = 0; i < kSharedPayloadWords; ++i)
    {
        if (i != kStatusSequenceWord && i != kStatusSequenceAgainWord)
        {
            StoreWord(&words[i], payload[i], __ATOMIC_RELAXED);
        }
    }
    // This release store pairs with the acquire load that opens ReadRecord: whoever sees this
    // number also sees the body stored before it.
    StoreWord(&words[kStatusSequenceAgainWord], payload[kStatusSequenceAgainWord],
              __ATOMIC_RELEASE);
    return 1;
}

int CSharedBlock::ReadRecord(uint32_t (&payload)[kSharedPayloadWords], uint32_t& header) const
{
    header = 0;
    if (m_view == nullptr)
    {
        return 1;
    }
    const uint32_t* words = m_view + 1;
    // u32 127 first: everything the writer stored before it is visible.
    const uint32_t last = LoadWord(&words[kStatusSequenceAgainWord], __ATOMIC_ACQUIRE);
    const uint32_t head = LoadWord(m_view, __ATOMIC_RELAXED);
    for (uint32_t i = 0; i < kSharedPayloadWords; ++i)
    {
        if (i != kStatusSequenceWord && i != kStatusSequenceAgainWord)
        {
            payload[i] = LoadWord(&words[i], __ATOMIC_RELAXED);
        }
    }
    // The body is read before u32 1: a body word of a newer post brings its
    // u32 1 with it.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    const uint32_t first = LoadWord(&words[kStatusSequenceWord], __ATOMIC_RELAXED);
    payload[kStatusSequenceWord] = first;
    payload[kStatusSequenceAgainWord] = last;
    // If the last post was 7 and post 8 starts during the copy, last is 7 while a copied word of
    // post 8 forces first to be 8, so the copy is rejected. The payload is already overwritten
    // then, but header stays 0.
    if (first != last)
    {
        return 2;
    }
    header = head;
    return 0;
}

int CSharedBlock::Reset()
{
    if (m_view == nullptr)
    {
        return 0;
    }
    uint32_t words[kSharedPayloadWords];
    // Both sequence words become 0xFFFFFFFF and so match: ReadRecord returns 0 for this state, and
    // only header 0 shows that no record has been posted.
    std::memset(words, 0xFF, sizeof words);
    return Write(words, 0);
}

uint32_t StatusRecordWord(const uint32_t (&payload)[kSharedPayloadWords], uint32_t index)
{
    if (index >= kSharedPayloadWords)
    {
        return 0;
    }
    uint8_t bytes[4];
    std::memcpy(bytes, &payload[index], 4);
    // Building the value from bytes gives the same result on any host byte order: B0 00 00 00 is
    // 176. The casts come before the shifts so that the top byte is not shifted into the sign bit
    // of an int.
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

std::string StatusRecordText(const uint32_t (&payload)[kSharedPayloadWords], int n)
{
    if (n < 0 || n > 2)
    {
        return std::string();
    }
    uint8_t bytes[kSharedPayloadBytes];
    std::memcpy(bytes, payload, sizeof bytes);
    uint32_t offset = StatusRecordWord(payload, 13 + uint32_t(n));
    // Offsets from 507 up give an empty text, because the loop below stops before byte 507. The
    // 0xFFFFFFFF left by Reset is clamped to 511 and ends up there too.
    if (offset > kSharedPayloadBytes - 1)
    {
        offset = kSharedPayloadBytes - 1;
    }
    std::string text;
    for (uint32_t i = offset; i < kStatusTextLimit && bytes[i] != 0; ++i)
    {
        text.push_back(char(bytes[i]));
    }
    return text;
}

}  // namespace platform
