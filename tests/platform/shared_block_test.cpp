/*
 * Exercises a shared memory block of 129 32-bit words, one header word followed by 128 payload
 * words, together with the functions that name it, choose its owner and read texts from its
 * payload. The fixture gives each block test its own name and removes that name before and after.
 * Tests drive the block through its methods and check the result from outside, by stat on the path
 * under /dev/shm or through a second mapping made by hand. Tests that depend on the desktop user
 * pin PKEXEC_UID and SUDO_UID first, since these decide which uid is expected.
 */
#include "platform/shared_block.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

using platform::CSharedBlock;
using platform::kSharedPayloadWords;

// Sets or clears an environment variable for one test and restores it.
class CScopedVariable
{
public:
    // Only the pointer is kept, and the destructor uses it again, so the name must outlive this
    // object. The tests pass string literals.
    CScopedVariable(const char* name, const char* value) : m_name(name)
    {
        // The old value is copied into a string before the change below, because setenv or
        // unsetenv may invalidate the pointer that getenv returned.
        if (const char* old = std::getenv(name))
        {
            // Tells a variable that was set but empty from one that was not set, which the saved
            // string alone could not do.
            m_had = true;
            m_old = old;
        }
        // Null removes the variable, while an empty string leaves it set with no content. The uid
        // tests need both states.
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~CScopedVariable()
    {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }
    // A copy would restore the variable a second time, possibly after a later change.
    CScopedVariable(const CScopedVariable&) = delete;
    CScopedVariable& operator=(const CScopedVariable&) = delete;

private:
    const char* m_name;
    bool m_had = false;
    std::string m_old;
};

// Every test works on a block of its own name, never the desktop user's.
class SharedBlockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static int counter = 0;
        // The process id keeps test programs running at the same time apart, and the counter
        // separates the tests within one process.
        m_name = "/zt-shared-block-test." + std::to_string(long(getpid())) + "." +
                 std::to_string(++counter);
        // Clears a block left by an earlier run that had the same process id. A missing name only
        // makes the call fail, which is ignored.
        shm_unlink(m_name.c_str());
    }
    void TearDown() override { shm_unlink(m_name.c_str()); }

    // Linux shows shared memory objects as files in this folder, so stat and symlink can work on
    // them. The name already begins with the slash.
    std::string DevShmPath() const { return "/dev/shm" + m_name; }

    // Makes the block by hand, as another program (or an attacker) would.
    void MakeBlock(mode_t mode, off_t size, uid_t owner)
    {
        // O_EXCL makes a name still in use fail here, so the checks that follow can't run on some
        // older block.
        const int fd = shm_open(m_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        // The umask filters the mode given at creation but not fchmod, so the block gets exactly
        // the mode asked for, such as 0666.
        ASSERT_EQ(fchmod(fd, mode), 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        if (owner != geteuid())
        {
            // A group of -1 leaves the group unchanged. Giving the block to another user needs
            // root.
            ASSERT_EQ(fchown(fd, owner, gid_t(-1)), 0);
        }
        close(fd);
    }

    // An independent mapping of the block's 129 words.
    uint32_t* MapByHand()
    {
        const int fd = shm_open(m_name.c_str(), O_RDWR, 0);
        if (fd < 0)
            return nullptr;
        // 129 words of 4 bytes make 516. MAP_SHARED is needed for the block under test and this
        // view to see each other's writes.
        void* view = mmap(nullptr, 516, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // The mapping stays valid after the descriptor is closed. The caller has to unmap it.
        close(fd);
        return view == MAP_FAILED ? nullptr : static_cast<uint32_t*>(view);
    }

    std::string m_name;
};

TEST(SharedBlockName, CarriesTheUid)
{
    EXPECT_EQ(platform::SharedBlockName(platform::kEngineBlockBaseName, 1000),
              "/Iemhef\\EFOE5BK6YTNUEX.1000");
    // With both variables cleared the name falls back to the real uid of this process, which the
    // expected string uses.
    CScopedVariable pkexec("PKEXEC_UID", nullptr);
    CScopedVariable sudo("SUDO_UID", nullptr);
    EXPECT_EQ(platform::EngineBlockName(),
              "/Iemhef\\EFOE5BK6YTNUEX." + std::to_string(unsigned(getuid())));
}

TEST(DesktopUserId, RootTakesTheUserItWorksFor)
{
    // The zeros in the table are root's own uid, so those rows hold only when root runs them.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    struct Case
    {
        const char* pkexec;
        const char* sudo;
        uid_t expected;
    };
    const Case cases[] = {
        {"1234", "77", 1234},    // PKEXEC_UID wins
        {nullptr, "77", 77},
        {"", "77", 77},          // empty counts as unset
        {"12ab", nullptr, 0},    // not a number: our own uid
        {"0", "0", 0},
        {"-5", nullptr, 0},
        {nullptr, nullptr, 0},
    };
    for (const Case& c : cases)
    {
        // Both variables are restored at the end of each pass, so no row sees the values of the
        // row before.
        CScopedVariable pkexec("PKEXEC_UID", c.pkexec);
        CScopedVariable sudo("SUDO_UID", c.sudo);
        EXPECT_EQ(platform::DesktopUserId(), c.expected)
            << (c.pkexec ? c.pkexec : "-") << " " << (c.sudo ? c.sudo : "-");
    }
}

TEST_F(SharedBlockTest, CreatesModeSixHundredOfTheDesktopUser)
{
    CScopedVariable pkexec("PKEXEC_UID", nullptr);
    CScopedVariable sudo("SUDO_UID", nullptr);
    // The mask is 0277 in all, which would cut a creation mode of 0600 down to 0400. The 0600
    // expected below therefore can't come from the creation mode alone.
    const mode_t oldMask = umask(0077 | 0200);  // even a mask that takes the owner's write bit
    CSharedBlock block;
    const int created = block.Create(m_name);
    // The mask belongs to the whole process and a failed ASSERT returns at once, so it is put back
    // before the result is checked.
    umask(oldMask);
    ASSERT_EQ(created, 1) << block.Failure();
    EXPECT_TRUE(block.Created());
    EXPECT_TRUE(block.IsMapped());
    EXPECT_EQ(block.Size(), 516u);
    EXPECT_EQ(block.Name(), m_name);

    struct stat info;
    ASSERT_EQ(stat(DevShmPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, getuid());
    // 07777 drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, 516);
}

TEST_F(SharedBlockTest, RootHandsTheBlockToTheDesktopUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    CScopedVariable pkexec("PKEXEC_UID", "4321");
    CSharedBlock block;
    ASSERT_EQ(block.Create(m_name), 1) << block.Failure();
    struct stat info;
    ASSERT_EQ(stat(DevShmPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, 516);

    // A second root program for the same user opens it.
    CSharedBlock other;
    // Create returns 1 for opening an existing block as well as for making one; Created tells the
    // two apart. The owner is 4321 here, not the uid of the running process.
    EXPECT_EQ(other.Create(m_name), 1) << other.Failure();
    EXPECT_FALSE(other.Created());
}

TEST_F(SharedBlockTest, SecondOpenerSharesTheRecord)
{
    CSharedBlock first(m_name);
    ASSERT_TRUE(first.IsMapped());
    CSharedBlock second(m_name);
    ASSERT_TRUE(second.IsMapped()) << second.Failure();
    EXPECT_TRUE(first.Created());
    EXPECT_FALSE(second.Created());

    uint32_t payload[kSharedPayloadWords];
    // Each word gets a different value, so a shifted or partial copy would show in the comparison.
    for (uint32_t i = 0; i < kSharedPayloadWords; ++i)
        payload[i] = 0xA5000000u + i * 3;
    // Payload words 1 and 127 are the sequence pair that has to match for a whole record. The fill
    // would leave 0xA5000003 and 0xA500017D there.
    payload[1] = payload[127] = 0x1234;
    ASSERT_EQ(first.Write(payload, 5), 1);

    uint32_t copy[kSharedPayloadWords];
    uint32_t header = 0;
    // ReadRecord returns 0 for success, the reverse of Read and Write, which return 1.
    ASSERT_EQ(second.ReadRecord(copy, header), 0);
    EXPECT_EQ(header, 5u);
    EXPECT_EQ(std::memcmp(copy, payload, sizeof payload), 0);

    const uint32_t* view = nullptr;
    ASSERT_EQ(second.Read(view, header), 1);
    EXPECT_EQ(header, 5u);
    EXPECT_EQ(view[0], payload[0]);
    EXPECT_EQ(view[126], payload[126]);
}

TEST_F(SharedBlockTest, TornRecordIsRefused)
{
    CSharedBlock block(m_name);
    ASSERT_TRUE(block.IsMapped());
    uint32_t payload[kSharedPayloadWords] = {};
    payload[1] = payload[127] = 41;
    ASSERT_EQ(block.Write(payload, 5), 1);

    uint32_t* view = MapByHand();
    ASSERT_NE(view, nullptr);
    // A post under way: the first sequence word is already the next one.
    view[1 + 1] = 42;
    uint32_t copy[kSharedPayloadWords];
    // A nonzero start value shows that the refused read really sets the header to 0.
    uint32_t header = 7;
    EXPECT_EQ(block.ReadRecord(copy, header), 2);
    EXPECT_EQ(header, 0u);
    // The post completes.
    view[1 + 127] = 42;
    EXPECT_EQ(block.ReadRecord(copy, header), 0);
    EXPECT_EQ(header, 5u);
    EXPECT_EQ(copy[1], 42u);
    munmap(view, 516);
}

TEST_F(SharedBlockTest, ResetLeavesNoRecord)
{
    CSharedBlock block(m_name);
    ASSERT_TRUE(block.IsMapped());
    uint32_t payload[kSharedPayloadWords] = {};
    payload[0] = 5;
    ASSERT_EQ(block.Write(payload, 5), 1);
    ASSERT_EQ(block.Reset(), 1);

    uint32_t* view = MapByHand();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[0], 0u);
    // Runs from 1 to 128 inclusive, since index 0 is the header, which Reset sets to 0 instead of
    // all ones.
    for (uint32_t i = 1; i <= kSharedPayloadWords; ++i)
        EXPECT_EQ(view[i], 0xFFFFFFFFu) << i;
    munmap(view, 516);
}

TEST_F(SharedBlockTest, UnmappedBlockDoesNothing)
{
    CSharedBlock block;
    const uint32_t* view = nullptr;
    uint32_t header = 9;
    EXPECT_EQ(block.Read(view, header), 0);
    EXPECT_EQ(header, 0u);
    uint32_t payload[kSharedPayloadWords] = {};
    EXPECT_EQ(block.Write(payload, 5), 0);
    // ReadRecord has its own code for an unmapped block, 1, as distinct from 2 for a torn record.
    EXPECT_EQ(block.ReadRecord(payload, header), 1);
    EXPECT_EQ(block.Reset(), 0);

    // The calls that failed while unmapped leave the object usable for a later Create.
    ASSERT_EQ(block.Create(m_name), 1);
    block.Close();
    EXPECT_FALSE(block.IsMapped());
    EXPECT_EQ(block.Write(payload, 5), 0);
    // The named block stays for the other program.
    struct stat info;
    EXPECT_EQ(stat(DevShmPath().c_str(), &info), 0);
}

TEST_F(SharedBlockTest, BadNamesAreRefused)
{
    // The last name has 260 characters with its slash, and is refused by the block's own check
    // before the system's limit matters.
    const std::string names[] = {"", "/", "no-slash", "/two/parts", "/" + std::string(259, 'x')};
    for (const std::string& name : names)
    {
        CSharedBlock block;
        EXPECT_EQ(block.Create(name), 0) << name;
        EXPECT_EQ(block.Failure(), platform::kSharedBlockBadName) << name;
        EXPECT_FALSE(block.IsMapped());
    }
    // The system's own limit is one file name (255 bytes) after the '/'.
    CSharedBlock longest;
    // Pads to 256 characters in all, the slash and 255 more.
    const std::string name256 = m_name + std::string(256 - m_name.size(), 'y');
    EXPECT_EQ(longest.Create(name256), 1) << longest.Failure();
    longest.Close();
    // TearDown removes only m_name, so this longer name has to be removed here.
    shm_unlink(name256.c_str());
    CSharedBlock tooLong;
    const std::string name257 = name256 + "y";
    EXPECT_EQ(tooLong.Create(name257), 0);
    // At 257 characters the name passes the block's own check and the system refuses it, so
    // Failure holds the errno value.
    EXPECT_EQ(tooLong.Failure(), ENAMETOOLONG);
}

TEST_F(SharedBlockTest, ForeignBlockIsRefused)
{
    // Without these variables the expected owner is the user running the test, so each row differs
    // from an acceptable block in one property only.
    CScopedVariable pkexec("PKEXEC_UID", nullptr);
    CScopedVariable sudo("SUDO_UID", nullptr);
    struct Case
    {
        mode_t mode;
        off_t size;
        bool otherOwner;
        int failure;
    };
    const Case cases[] = {
        {0644, 516, false, platform::kSharedBlockBadMode},
        {0666, 516, false, platform::kSharedBlockBadMode},
        {0600, 515, false, platform::kSharedBlockBadSize},
        {0600, 4096, false, platform::kSharedBlockBadSize},
        {0600, 516, true, platform::kSharedBlockBadOwner},
    };
    for (const Case& c : cases)
    {
        if (c.otherOwner && geteuid() != 0)
            continue;  // only root can plant a block of another owner
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << std::dec << " " << c.size << " "
                                        << c.otherOwner);
        // MakeBlock refuses an existing name, so the block of the previous row has to go first.
        shm_unlink(m_name.c_str());
        MakeBlock(c.mode, c.size, c.otherOwner ? uid_t(4242) : geteuid());
        CSharedBlock block;
        EXPECT_EQ(block.Create(m_name), 0);
        EXPECT_EQ(block.Failure(), c.failure);
        EXPECT_FALSE(block.IsMapped());
        // The planted block is left as it was.
        struct stat info;
        ASSERT_EQ(stat(DevShmPath().c_str(), &info), 0);
        // Shows that a refused block is neither given another mode nor resized to fit.
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_EQ(info.st_size, c.size);
    }
    // The right block made in advance is accepted.
    shm_unlink(m_name.c_str());
    MakeBlock(0600, 516, geteuid());
    CSharedBlock block;
    EXPECT_EQ(block.Create(m_name), 1) << block.Failure();
    EXPECT_FALSE(block.Created());
}

TEST_F(SharedBlockTest, SymlinkInTheWayIsNotFollowed)
{
    // mkstemp writes the final name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/zt-shared-canary-XXXXXX";
    const int canary = mkstemp(pattern);
    ASSERT_GE(canary, 0);
    ASSERT_EQ(write(canary, "canary", 6), 6);
    close(canary);
    if (symlink(pattern, DevShmPath().c_str()) != 0)
    {
        // The skip returns from the test at once, so the target file is removed first.
        unlink(pattern);
        GTEST_SKIP() << "cannot make a link in /dev/shm";
    }
    CSharedBlock block;
    EXPECT_EQ(block.Create(m_name), 0);
    EXPECT_FALSE(block.IsMapped());
    struct stat info;
    ASSERT_EQ(stat(pattern, &info), 0);
    // Had Create followed the link and sized its target, the file would no longer have its 6
    // bytes.
    EXPECT_EQ(info.st_size, 6);
    unlink(DevShmPath().c_str());
    unlink(pattern);
}

TEST(StatusRecordText, ClampsAndStopsAtTheTerminator)
{
    uint8_t bytes[512];
    std::memset(bytes, 'x', sizeof bytes);
    // Stores a word low byte first: 505 is 0x1F9, so the bytes are F9 01 00 00.
    auto setWord = [&bytes](int index, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[4 * index + i] = uint8_t(value >> (8 * i));
    };
    // Word 13 holds the byte offset of text 0, and words 14 and 15 those of texts 1 and 2.
    setWord(13, 176);
    bytes[176] = 'T';
    bytes[177] = 0;
    setWord(14, 505);   // runs into byte 507, which reads as the end
    setWord(15, 0xFFFFFFFFu);  // past the payload: clamped, empty
    uint32_t payload[kSharedPayloadWords];
    std::memcpy(payload, bytes, sizeof bytes);

    EXPECT_EQ(platform::StatusRecordText(payload, 0), "T");
    // Starts at byte 505 and takes bytes 505 and 506 before the end at 507.
    EXPECT_EQ(platform::StatusRecordText(payload, 1), "xx");
    EXPECT_EQ(platform::StatusRecordText(payload, 2), "");
    EXPECT_EQ(platform::StatusRecordText(payload, 3), "");
    EXPECT_EQ(platform::StatusRecordWord(payload, 13), 176u);
    // The raw word comes back unclamped; only the text lookup limits the offset.
    EXPECT_EQ(platform::StatusRecordWord(payload, 15), 0xFFFFFFFFu);
}

}  // namespace
