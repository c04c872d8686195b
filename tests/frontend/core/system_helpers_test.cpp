// The system helpers: free space and flushing through the drive-letter map,
// the message box texts, the engine-text filter and the administrator check.
#include "frontend/core/system_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/drive_map.h"
#include "tests/frontend/core/core_fixture.h"

namespace
{

using core_test::CFakeMounts;
using core_test::Quoted;
using core_test::RunCommand;
using core_test::StatFreeSectors;

class SystemHelpersTest : public disk_test::CDiskImageTest
{
};

// Our value against `stat -f` taken before and after it. The file system is
// shared with other programs, so the reading is repeated until a round in
// which ours equals both tool readings; should it never hold still, ours
// must at least lie between the two readings of one round.
void ExpectFreeSpaceMatchesStat(const std::string& path, char letter)
{
    bool bracketed = false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const long long before = StatFreeSectors(path);
        const std::optional<uint64_t> ours = GetFreeSpaceSectors(letter);
        const long long after = StatFreeSectors(path);
        ASSERT_GE(before, 0) << path;
        ASSERT_GE(after, 0) << path;
        ASSERT_TRUE(ours.has_value()) << letter;
        const long long value = static_cast<long long>(*ours);
        if (value >= std::min(before, after) && value <= std::max(before, after)) {
            // A quiet round: all three readings agree.
            if (before == after)
                return;
            bracketed = true;
        }
        // Otherwise something wrote between the readings: try again.
    }
    EXPECT_TRUE(bracketed) << "the free space of " << path << " never held still, and ours never lay between";
}

TEST_F(SystemHelpersTest, FreeSpaceOfAMountedLetterEqualsStat)
{
    CFakeMounts mounts(m_folder);
    mounts.AddDisk("vdq", 252, 0);
    const std::string mountPoint = m_folder + "data";
    mounts.AddPartition("vdq", "vdq1", 252, 1, mountPoint);
    const char letter = mounts.LetterOf(mountPoint);
    ASSERT_GE(letter, 'C');
    ExpectFreeSpaceMatchesStat(mountPoint, letter);
    // The lower-case letter is the same drive.
    const char lower = static_cast<char>(letter - 'A' + 'a');
    ASSERT_TRUE(GetFreeSpaceSectors(lower).has_value());
    EXPECT_TRUE(IsDriveLetterReady(lower));
    EXPECT_EQ(NormalizeDriveLetter(lower), letter);
    // The drive functions take the low 7 bits of the character.
    EXPECT_EQ(NormalizeDriveLetter(static_cast<char>(letter | 0x80)), letter);
}

TEST_F(SystemHelpersTest, NonLettersGiveZeroAndUnmountedLettersUnknown)
{
    CFakeMounts mounts(m_folder);
    mounts.AddDisk("vdq", 252, 0);
    const std::string mountPoint = m_folder + "data";
    mounts.AddPartition("vdq", "vdq1", 252, 1, mountPoint);
    const char letter = mounts.LetterOf(mountPoint);
    ASSERT_NE(letter, 0);

    for (char c : {'1', '[', '@', ' ', '*', '#', '`', '{'}) {
        const std::optional<uint64_t> free = GetFreeSpaceSectors(c);
        ASSERT_TRUE(free.has_value()) << "'" << c << "'";
        EXPECT_EQ(*free, 0u) << "'" << c << "'";
    }
    // A letter with no mount is unknown, never a made-up amount.
    const char unmounted = letter == 'Z' ? 'Y' : static_cast<char>(letter + 1);
    EXPECT_FALSE(GetFreeSpaceSectors(unmounted).has_value());
    EXPECT_FALSE(IsDriveLetterReady(unmounted));
    EXPECT_FALSE(MountPointOfLetter(unmounted).has_value());
    EXPECT_EQ(MountPointOfLetter(letter).value_or(""), mountPoint);

    // A mount whose folder is gone cannot be asked: unknown as well.
    ASSERT_EQ(::rmdir(mountPoint.c_str()), 0);
    EXPECT_FALSE(GetFreeSpaceSectors(letter).has_value());
    EXPECT_FALSE(IsDriveLetterReady(letter));
}

TEST_F(SystemHelpersTest, DriveReadyIsThePathsExistence)
{
    EXPECT_TRUE(IsDriveReady(m_folder));
    EXPECT_TRUE(IsDriveReady("/"));
    EXPECT_FALSE(IsDriveReady(m_folder + "absent/"));
    EXPECT_FALSE(IsDriveReady(""));
}

TEST_F(SystemHelpersTest, NoMountTableMeansUnknown)
{
    CFakeMounts mounts(m_folder);
    g_driveMapSources.mountInfo = m_folder + "no-such-table";
    EXPECT_FALSE(GetFreeSpaceSectors('C').has_value());
    EXPECT_EQ(FlushVolume(0x03FFFFFF), 0u);
}

TEST_F(SystemHelpersTest, FreeSpaceOfTheRealTmpMount)
{
    // The running system's own table: the letter of the mount holding the
    // temporary folder, when the map gives it one.
    platform::CDriveMap map;
    platform::DriveMapSources sources;
    sources.readVolumes = false;
    ASSERT_EQ(map.Scan(sources), platform::CDriveMap::kScanOk);
    struct stat st;
    ASSERT_EQ(::stat(m_folder.c_str(), &st), 0);
    const platform::DriveMapEntry* entry = map.FindDevice(st.st_dev);
    if (entry == nullptr || entry->letter == 0)
        GTEST_SKIP() << "the temporary folder lies on no lettered block device here";
    const platform::DriveMapSources saved = g_driveMapSources;
    g_driveMapSources = sources;
    ExpectFreeSpaceMatchesStat(entry->mountPoint, entry->letter);
    g_driveMapSources = saved;
}

TEST_F(SystemHelpersTest, FlushVolumeSetsTheBitsOfMountedLettersOnly)
{
    CFakeMounts mounts(m_folder);
    // Enough volumes to use every letter up to Z.
    mounts.AddDisk("vdq", 252, 0);
    std::vector<char> letters;
    for (unsigned i = 1; i <= 24; ++i) {
        const std::string point = m_folder + "m" + (i < 10 ? "0" : "") + std::to_string(i);
        mounts.AddPartition("vdq", "vdq" + std::to_string(i), 252, i, point);
    }
    uint32_t mounted = 0;
    for (unsigned i = 1; i <= 24; ++i) {
        const std::string point = m_folder + "m" + (i < 10 ? "0" : "") + std::to_string(i);
        const char letter = mounts.LetterOf(point);
        if (letter != 0)
            mounted |= 1u << (letter - 'A');
    }
    ASSERT_NE(mounted & (1u << 25), 0u) << "Z is in use";

    EXPECT_EQ(FlushVolume(0), 0u);
    // Bit 25 stands for Z.
    EXPECT_EQ(FlushVolume(1u << 25), 1u << 25);
    // Bits 26 to 31 are never looked at; A and B are not mounted.
    EXPECT_EQ(FlushVolume(0xFFFFFFFFu), mounted);
    EXPECT_EQ(FlushVolume(0xFC000003u), 0u);

    // A lettered volume whose folder is gone is skipped, its bit clear.
    const char first = mounts.LetterOf(m_folder + "m01");
    ASSERT_NE(first, 0);
    ASSERT_EQ(::rmdir((m_folder + "m01").c_str()), 0);
    EXPECT_EQ(FlushVolume(0xFFFFFFFFu), mounted & ~(1u << (first - 'A')));
}

struct CleanCase
{
    std::string text;
    bool flag;
    std::string expected;
};

TEST(CleanText, Table)
{
    std::string controls;
    for (int c = 1; c <= 0x0C; ++c)
        controls += static_cast<char>(c);
    const CleanCase cases[] = {
        {"a" + controls + "b", false, "a\nb"},
        {"line1\r\nline2", false, "line1\r\nline2"},
        {"x\x0D\x0E\x1F" "y", false, "x\x0D\x0E\x1Fy"},
        {"\xFD" "a\xFE" "b\xFC", false, "ab\xFC"},
        {"a\xDA\x5B" "b", false, "ab"},
        {"\xDA\x0F" "Farbe\xDA\x07", false, "Farbe"},
        {"ende\xDA", false, "ende"},
        {"\xDA", false, ""},
        {"\xDA\xDA" "x", false, "x"},
        {"a - b-c d", false, "a - b-c d"},
        {"a - b-c d", true, "abcd"},
        {" -\xDA- ", true, ""},
        {"\x84\x94\x81 \xE1", true, "\x84\x94\x81\xE1"},
        {std::string("a\0b", 3), false, std::string("a\0b", 3)},
    };
    for (const CleanCase& c : cases) {
        std::string text = c.text;
        CleanText(text, c.flag);
        EXPECT_EQ(text, c.expected) << "text '" << c.text << "' flag " << c.flag;
    }
}

TEST(CleanText, LoneEscapeAtTheEndIsNotReadPast)
{
    // The text's last byte is the escape: the heap copy ends right after it,
    // so a read past the end would be caught by the address sanitizer.
    std::string text(1, 'q');
    text.reserve(1);
    text.push_back('\xDA');
    text.shrink_to_fit();
    CleanText(text);
    EXPECT_EQ(text, "q");
}

TEST(EngineTextToDisplay, CleansThenConverts)
{
    EXPECT_EQ(EngineTextToDisplay("Gr\x94\xE1" "e\xDA\x0E!"), "Gr\xC3\xB6\xC3\x9F" "e!");
}

TEST(MsgBoxCaption, FiftyCharactersKeepThePrefix)
{
    const std::string fifty(50, 't');
    const std::string fiftyOne(51, 't');
    EXPECT_EQ(MsgBoxCaption(fifty), "Vandrel - " + fifty);
    EXPECT_EQ(MsgBoxCaption(fiftyOne), fiftyOne);
    EXPECT_EQ(MsgBoxCaption(""), "Vandrel - ");
    // Characters, not bytes: 50 umlauts are 100 bytes of UTF-8.
    std::string umlauts;
    for (int i = 0; i < 50; ++i)
        umlauts += "\xC3\xA4";
    EXPECT_EQ(MsgBoxCaption(umlauts), "Vandrel - " + umlauts);
    EXPECT_EQ(MsgBoxCaption(umlauts + "x"), umlauts + "x");
}

class MsgBoxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetMsgBoxHandler([this](const std::string& text, const std::string& caption, unsigned flags) {
            m_texts.push_back(text);
            m_captions.push_back(caption);
            m_flags.push_back(flags);
            return kIdYes;
        });
    }
    void TearDown() override
    {
        SetMsgBoxHandler(nullptr);
        SetAdminProbe(nullptr);
    }
    std::vector<std::string> m_texts;
    std::vector<std::string> m_captions;
    std::vector<unsigned> m_flags;
};

TEST_F(MsgBoxTest, TextAndCaptionReachTheHandler)
{
    // A file name with U+0680 (UTF-8 D A 80): its lead byte 0xDA is no colour
    // escape in front-end text.
    const std::string name = "/tmp/\xDA\x80.000";
    EXPECT_EQ(MsgBox("Datei " + name + "\x01\x07\n\x0B" "fehlt", "Fehler\x02", kMbYesNo), kIdYes);
    ASSERT_EQ(m_texts.size(), 1u);
    EXPECT_EQ(m_texts[0], "Datei " + name + "\nfehlt");
    EXPECT_EQ(m_captions[0], "Vandrel - Fehler");
    EXPECT_EQ(m_flags[0], kMbYesNo);
}

TEST_F(MsgBoxTest, MissingRightsShowTheBoxOnce)
{
    AdminFacts facts;
    facts.effectiveUid = 1000;
    SetAdminProbe([&facts] { return facts; });
    EXPECT_FALSE(IsAdministrator());
    ASSERT_EQ(m_captions.size(), 1u);
    EXPECT_EQ(m_captions[0], "BENUTZERRECHTE UNZUREICHEND");
    EXPECT_EQ(m_texts[0].rfind("Fehlende Zugriffsrechte. / Bitte mit Administratorrechten ausfuehren oder als "
                               "Administrator einloggen!\n\n",
                               0),
              0u);
    EXPECT_NE(m_texts[0].find("pkexec"), std::string::npos);
    EXPECT_NE(m_texts[0].find("root"), std::string::npos);
    EXPECT_NE(m_flags[0] & kMbTopMost, 0u);

    facts.pkexecInstalled = true;
    EXPECT_TRUE(IsAdministrator());
    facts.pkexecInstalled = false;
    facts.effectiveUid = 0;
    EXPECT_TRUE(IsAdministrator());
    EXPECT_EQ(m_captions.size(), 1u) << "a granted check shows nothing";
}

class AdminTest : public disk_test::CDiskImageTest
{
};

TEST_F(AdminTest, ImageOnlyDiskLists)
{
    const std::string a = MakeImage("a.img", 2048);
    const std::string b = MakeImage("b b.img", 2048);
    EXPECT_TRUE(ZtDisksNamesOnlyImages(a));
    EXPECT_TRUE(ZtDisksNamesOnlyImages(a + ":" + b));
    EXPECT_TRUE(ZtDisksNamesOnlyImages(":" + a + "::"));
    EXPECT_FALSE(ZtDisksNamesOnlyImages(""));
    EXPECT_FALSE(ZtDisksNamesOnlyImages("::"));
    EXPECT_FALSE(ZtDisksNamesOnlyImages(a + ":" + m_folder + "missing.img"));
    EXPECT_FALSE(ZtDisksNamesOnlyImages(a + ":" + m_folder));           // a folder
    EXPECT_FALSE(ZtDisksNamesOnlyImages(a + ":/dev/null"));             // no image file
    struct stat st;
    if (::stat("/dev/loop0", &st) == 0 && S_ISBLK(st.st_mode)) {
        EXPECT_FALSE(ZtDisksNamesOnlyImages("/dev/loop0"));
    }

    AdminFacts facts;
    facts.effectiveUid = 1000;
    EXPECT_FALSE(HasAdministratorRights(facts));
    facts.ztDisksSet = true;
    facts.ztDisks = a + ":" + b;
    EXPECT_TRUE(HasAdministratorRights(facts));
    facts.ztDisks = a + ":/dev/null";
    EXPECT_FALSE(HasAdministratorRights(facts));
    facts.pkexecInstalled = true;
    EXPECT_TRUE(HasAdministratorRights(facts));
    facts = AdminFacts{};
    facts.effectiveUid = 0;
    EXPECT_TRUE(HasAdministratorRights(facts));
}

// The child of AdminTest.AsRootAndAsNobody: the same program started again
// with VANDREL_ADMIN_CHILD set prints what the check decided and ends before
// any test runs.
class CAdminChildReport : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (std::getenv("VANDREL_ADMIN_CHILD") == nullptr)
            return;
        SetMsgBoxHandler([](const std::string&, const std::string&, unsigned) { return kIdOk; });
        const AdminFacts facts = CurrentAdminFacts();
        std::printf("RESULT admin=%d euid=%u pkexec=%d\n", IsAdministrator() ? 1 : 0,
                    unsigned(facts.effectiveUid), facts.pkexecInstalled ? 1 : 0);
        std::fflush(stdout);
        std::_Exit(0);
    }
};

// GoogleTest owns the environment.
::testing::Environment* const g_adminChildReport =
    ::testing::AddGlobalTestEnvironment(std::make_unique<CAdminChildReport>().release());

struct ChildResult
{
    bool ran = false;
    int admin = -1;
    unsigned euid = 0;
    int pkexec = -1;
};

TEST_F(AdminTest, AsRootAndAsNobody)
{
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    auto child = [&](const std::string& prefix, const std::string& environment) {
        ChildResult result;
        const disk_test::CommandResult run =
            RunCommand("env -u ZT_DISKS " + environment + " VANDREL_ADMIN_CHILD=1 " + prefix + " " + Quoted(self) +
                       " --gtest_filter=CleanText.Table 2>/dev/null");
        const size_t at = run.output.find("RESULT ");
        if (at != std::string::npos &&
            std::sscanf(run.output.c_str() + at, "RESULT admin=%d euid=%u pkexec=%d", &result.admin, &result.euid,
                        &result.pkexec) == 3)
            result.ran = true;
        return result;
    };

    if (::geteuid() == 0) {
        const ChildResult root = child("", "");
        ASSERT_TRUE(root.ran);
        EXPECT_EQ(root.euid, 0u);
        EXPECT_EQ(root.admin, 1);
    }
    if (!disk_test::HaveTool("setpriv"))
        GTEST_SKIP() << "setpriv is not installed";
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing to nobody needs root";
    // Images the unprivileged user may write, and one it may only read.
    ASSERT_EQ(::chmod(m_folder.c_str(), 0755), 0);
    const std::string writable = MakeImage("w.img", 2048);
    const std::string readOnly = MakeImage("r.img", 2048);
    ASSERT_EQ(::chmod(writable.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(readOnly.c_str(), 0644), 0);
    const std::string nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups";

    const ChildResult plain = child(nobody, "");
    if (!plain.ran)
        GTEST_SKIP() << "the test program cannot run as nobody here";
    EXPECT_EQ(plain.euid, 65534u);
    // pkexec alone decides when no images are named.
    EXPECT_EQ(plain.admin, plain.pkexec);

    const ChildResult images = child(nobody, "ZT_DISKS=" + Quoted(writable));
    ASSERT_TRUE(images.ran);
    EXPECT_EQ(images.admin, 1);

    const ChildResult notWritable = child(nobody, "ZT_DISKS=" + Quoted(writable + ":" + readOnly));
    ASSERT_TRUE(notWritable.ran);
    EXPECT_EQ(notWritable.admin, notWritable.pkexec);

    const ChildResult device = child(nobody, "ZT_DISKS=" + Quoted(writable + ":/dev/null"));
    ASSERT_TRUE(device.ran);
    EXPECT_EQ(device.admin, device.pkexec);
}

}  // namespace
