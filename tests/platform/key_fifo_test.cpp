/*
 * Checks a named pipe that carries eight-byte key records from posting processes to one reader.
 * The reader creates the FIFO in a work folder under a name ending in its process id, and posters
 * open it by path, write one record and close. Read collects whole records without blocking and
 * keeps an incomplete rest for the next call. The tests follow that path and then cover ownership
 * and mode, foreign objects at the name, stale FIFOs, removal and posting without a reader.
 */
#include "platform/key_fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

using platform::CKeyFifo;
using platform::KeyFifoRecord;

class KeyFifoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zt-keyfifo-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = std::string(pattern) + "/";
        // The name is built here on its own, so a test can put something at that place before
        // Create runs, and Create's choice of name is checked as well.
        m_path = m_folder + "@KEYS." + std::to_string(long(getpid()));
    }
    void TearDown() override
    {
        // Results are ignored because many tests have already removed these. rmdir works only on
        // an empty folder, so both names go first.
        unlink(m_path.c_str());
        unlink((m_folder + "target").c_str());
        rmdir(m_folder.c_str());
    }
    // Writes raw bytes into the FIFO as a poster would.
    void WriteRaw(const std::vector<uint8_t>& bytes)
    {
        // Opening a FIFO for writing with O_NONBLOCK fails when nobody has it open for reading, so
        // Create must come before this.
        const int fd = open(m_path.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
    }

    std::string m_folder;
    std::string m_path;
};

TEST(KeyFifoRecord, LittleEndianOnTheWire)
{
    KeyFifoRecord record;
    record.message = platform::kKeyMessageUp;
    record.virtualKey = 0x2073;
    uint8_t bytes[8];
    platform::EncodeKeyRecord(record, bytes);
    // Two 32-bit fields, low byte first: message 0x101 becomes 01 01 00 00 and key 0x2073 becomes
    // 73 20 00 00.
    const uint8_t expected[8] = {0x01, 0x01, 0x00, 0x00, 0x73, 0x20, 0x00, 0x00};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bytes[i], expected[i]) << i;

    const uint8_t wire[8] = {0x00, 0x01, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12};
    const KeyFifoRecord decoded = platform::DecodeKeyRecord(wire);
    EXPECT_EQ(decoded.message, platform::kKeyMessageDown);
    EXPECT_EQ(decoded.virtualKey, 0x12345678u);
}

TEST(KeyFifoRecord, PathInTheWorkFolder)
{
    // The separator is added only when the folder does not already end in one.
    EXPECT_EQ(platform::KeyFifoPath("/w/", 4711), "/w/@KEYS.4711");
    EXPECT_EQ(platform::KeyFifoPath("/w", 12), "/w/@KEYS.12");
}

TEST_F(KeyFifoTest, CreatesOwnerOnlyFifoAndReadsPostedRecords)
{
    const mode_t oldMask = umask(0);  // the mode must not depend on the umask
    CKeyFifo fifo;
    const int created = fifo.Create(m_folder);
    // The umask applies to the whole process, so it is restored before an assertion can leave the
    // test.
    umask(oldMask);
    ASSERT_EQ(created, 0);
    EXPECT_EQ(fifo.Path(), m_path);
    struct stat info;
    ASSERT_EQ(lstat(m_path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());

    std::vector<KeyFifoRecord> records;
    // An empty FIFO gives 0 at once instead of blocking.
    EXPECT_EQ(fifo.Read(records), 0u);
    EXPECT_EQ(platform::PostKeyRecord(m_path, platform::kKeyMessageUp, 0x2073), 0);
    EXPECT_EQ(platform::PostKeyRecord(m_path, platform::kKeyMessageDown, 0x41), 0);
    ASSERT_EQ(fifo.Read(records), 2u);
    EXPECT_EQ(records[0].message, platform::kKeyMessageUp);
    EXPECT_EQ(records[0].virtualKey, 0x2073u);
    EXPECT_EQ(records[1].message, platform::kKeyMessageDown);
    EXPECT_EQ(records[1].virtualKey, 0x41u);

    // The posters have closed; our own writer keeps end-of-file away, and
    // the FIFO still takes records.
    EXPECT_EQ(fifo.Read(records), 0u);
    EXPECT_EQ(platform::PostKeyRecord(m_path, platform::kKeyMessageUp, 0x2073), 0);
    EXPECT_EQ(fifo.Read(records), 1u);
    // Read appends to the vector and returns only the number it added: 2 from before and 1 now.
    EXPECT_EQ(records.size(), 3u);
}

TEST_F(KeyFifoTest, RootEngineHandsTheFifoToTheDesktopUser)
{
    // An engine started through pkexec runs as root; the desktop user's
    // front-end must still be able to post its keys.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const uid_t user = 65534;
    const char* old = std::getenv("PKEXEC_UID");
    // Copied because the setenv below may invalidate the pointer from getenv. Afterwards old is
    // only compared with null, to tell an unset variable from an empty one.
    const std::string saved = old != nullptr ? old : "";
    setenv("PKEXEC_UID", "65534", 1);
    CKeyFifo fifo;
    const int created = fifo.Create(m_folder);
    if (old != nullptr)
        setenv("PKEXEC_UID", saved.c_str(), 1);
    else
        unsetenv("PKEXEC_UID");
    ASSERT_EQ(created, 0);
    struct stat info;
    ASSERT_EQ(lstat(m_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, user);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // mkdtemp creates the folder with mode 0700. The other user needs the search permission to
    // reach the FIFO by its path.
    ASSERT_EQ(chmod(m_folder.c_str(), 0711), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The group goes first: once the user id is no longer root, the process may not change its
        // group.
        if (setgid(user) != 0 || setuid(user) != 0)
            _exit(2);
        // _exit skips destructors and the test framework's exit work in the child. Exit code 1
        // means the post failed, 2 that the user could not be changed.
        _exit(platform::PostKeyRecord(m_path, platform::kKeyMessageDown, 0x1B) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<KeyFifoRecord> records;
    ASSERT_EQ(fifo.Read(records), 1u);
    EXPECT_EQ(records[0].virtualKey, 0x1Bu);
}

TEST_F(KeyFifoTest, TakesWholeRecordsOnly)
{
    CKeyFifo fifo;
    ASSERT_EQ(fifo.Create(m_folder), 0);
    // Five of eight bytes: the message and the first byte of the key.
    WriteRaw({0x01, 0x01, 0x00, 0x00, 0x73});
    std::vector<KeyFifoRecord> records;
    EXPECT_EQ(fifo.Read(records), 0u);
    WriteRaw({0x20, 0x00, 0x00, 0x00, 0x01, 0x00});  // the rest, and 3 bytes of the next
    ASSERT_EQ(fifo.Read(records), 1u);
    EXPECT_EQ(records[0].message, platform::kKeyMessageUp);
    EXPECT_EQ(records[0].virtualKey, 0x2073u);
    // The three bytes kept are 00 01 00. With these five they form message 0x100 and key 0x20.
    WriteRaw({0x00, 0x20, 0x00, 0x00, 0x00});
    ASSERT_EQ(fifo.Read(records), 1u);
    EXPECT_EQ(records[1].message, platform::kKeyMessageDown);
    EXPECT_EQ(records[1].virtualKey, 0x20u);
}

TEST_F(KeyFifoTest, RefusesWhatIsInTheWay)
{
    // A symbolic link at the name (to a file of the attacker's choosing).
    const std::string target = m_folder + "target";
    const int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(symlink(target.c_str(), m_path.c_str()), 0);
    {
        // The scope ends before the checks below, so they also show that the destructor of a
        // refused FIFO does not unlink what it did not create.
        CKeyFifo fifo;
        EXPECT_NE(fifo.Create(m_folder), 0);
        EXPECT_FALSE(fifo.IsOpen());
    }
    // The link and its target are left alone.
    struct stat info;
    ASSERT_EQ(lstat(m_path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // A poster does not follow the link either.
    EXPECT_EQ(platform::PostKeyRecord(m_path, platform::kKeyMessageUp, 0x2073), ELOOP);
    unlink(m_path.c_str());

    // A plain file at the name: refused, and a poster does not write into it.
    ASSERT_EQ(rename(target.c_str(), m_path.c_str()), 0);
    {
        CKeyFifo fifo;
        EXPECT_NE(fifo.Create(m_folder), 0);
    }
    EXPECT_NE(platform::PostKeyRecord(m_path, platform::kKeyMessageUp, 0x2073), 0);
    ASSERT_EQ(stat(m_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
}

TEST_F(KeyFifoTest, TakesOverOurOwnStaleFifo)
{
    // The leftover has wider permissions than wanted, so Create must narrow the mode and not just
    // reuse the FIFO.
    ASSERT_EQ(mkfifo(m_path.c_str(), 0644), 0);
    CKeyFifo fifo;
    ASSERT_EQ(fifo.Create(m_folder), 0);
    struct stat info;
    ASSERT_EQ(lstat(m_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(platform::PostKeyRecord(m_path, platform::kKeyMessageDown, 0x1B), 0);
    std::vector<KeyFifoRecord> records;
    EXPECT_EQ(fifo.Read(records), 1u);
}

TEST_F(KeyFifoTest, RemoveAndDestructorUnlink)
{
    {
        CKeyFifo fifo;
        ASSERT_EQ(fifo.Create(m_folder), 0);
        fifo.Remove();
        EXPECT_FALSE(fifo.IsOpen());
        EXPECT_NE(access(m_path.c_str(), F_OK), 0);
        fifo.Remove();  // twice is harmless
        EXPECT_EQ(platform::PostKeyRecord(m_path, platform::kKeyMessageUp, 0x2073), ENOENT);
        // Create works again after Remove, and the end of the scope then leaves the unlinking to
        // the destructor.
        ASSERT_EQ(fifo.Create(m_folder), 0);
    }
    EXPECT_NE(access(m_path.c_str(), F_OK), 0);
}

TEST_F(KeyFifoTest, PostWithoutReaderFailsAtOnce)
{
    // A bare FIFO that nobody reads. A blocking open would wait here for a reader; the poster gets
    // ENXIO instead.
    ASSERT_EQ(mkfifo(m_path.c_str(), 0600), 0);
    EXPECT_EQ(platform::PostKeyRecord(m_path, platform::kKeyMessageUp, 0x2073), ENXIO);
}

}  // namespace
