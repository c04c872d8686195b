// The image pseudo-disk end to end: sectors written to drive 0xA0 through the
// current-disk object go as compressed records into an image set that the
// split size spreads over several volumes; every volume's header parses back,
// the set ends with its twelve-byte end record, and the sectors read back
// through the same path are the ones written. A damaged set is never read
// as good data where the records can tell.
#include "engine/disk/disk_table.h"
#include "engine/disk/hard_disk.h"
#include "engine/imaging/image_disk.h"
#include "engine/imaging/image_file.h"
#include "engine/imaging/image_stream.h"
#include "engine/imaging/volume_header.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/options.h"
#include "engine/shell/run_settings.h"
#include "platform/drives.h"
#include "tests/disk/disk_image_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using disk_test::ReadFileBytes;

constexpr uint32_t kSectors = 12288;         // 6 MiB
constexpr uint16_t kPerRequest = 112;        // the copy buffers' largest request
constexpr uint32_t kSplitRequest = 1440000;  // the smallest split: 1,374,464 payload bytes

// Sector contents that do not pack to nothing, but do pack.
uint8_t PatternByte(uint32_t sector, size_t offset)
{
    return uint8_t((sector * 131u) ^ (offset / 7) ^ (offset % 13 == 0 ? 0xA5 : 0));
}

std::vector<uint8_t> PatternSectors(uint32_t first, uint32_t count)
{
    std::vector<uint8_t> data(size_t(count) * 512);
    for (uint32_t s = 0; s < count; ++s)
        for (size_t j = 0; j < 512; ++j)
            data[size_t(s) * 512 + j] = PatternByte(first + s, j);
    return data;
}

uint32_t s_fatalCode = 0;
void CatchFatal(uint32_t exitCode, const std::string& text)
{
    (void)text;
    s_fatalCode = exitCode;
}

class ImageDiskTest : public disk_test::CDiskImageTest
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(LoadMessageFileFrom(ZT_BUILT_ENGINE, "/nonexistent"), 0); }

    void SetUp() override
    {
        disk_test::CDiskImageTest::SetUp();
        m_task = g_hdTaskFlags;
        m_questions = g_questionMode;
        g_hdTaskFlags = 0x2;   // a copy onto the image: the set may be written
        g_questionMode = 0;    // nobody to answer
        // No physical drives: the table holds the image pseudo-disk alone.
        g_diskTable.Reset(platform::EnumerateDrivesFromList(""));
        s_fatalCode = 0;
        SetStreamFatalHandler(&CatchFatal);
    }
    void TearDown() override
    {
        SetStreamFatalHandler(nullptr);
        g_diskTable.Reset(platform::DriveEnumeration());
        g_hdTaskFlags = m_task;
        g_questionMode = m_questions;
        disk_test::CDiskImageTest::TearDown();
    }

    // Writes the pattern to 0xA0 into the set `name` and finishes the set.
    void WriteSet(const std::string& name)
    {
        CHardDisk disk;
        ASSERT_NE(disk.SelectDisk(kImageDrive), nullptr);
        auto image = std::make_unique<CImageDisk>();
        std::string used = name;
        ASSERT_EQ(image->Open(used, true, kSplitRequest), kImageSetOpen);
        image->File().SetSavedArea(0, kSectors - 1, kSectors);
        CImageDisk* set = image.get();
        disk.SetImage(std::move(image));
        for (uint32_t first = 0; first < kSectors; first += kPerRequest) {
            const uint16_t count = uint16_t(std::min<uint32_t>(kPerRequest, kSectors - first));
            std::vector<uint8_t> data = PatternSectors(first, count);
            CCount64 sector(first);
            ASSERT_EQ(disk.ReadSectorsChecked(0x0C, true, &sector, count,
                                              BlockRefEx(uint16_t(data.size()), data.data(), nullptr), 0),
                      kSectorsDone)
                << "sector " << first;
        }
        ASSERT_EQ(set->Finish(), kImageSetOpen) << set->File().ErrorText();
    }

    std::vector<std::string> Volumes(const std::string& base)
    {
        std::vector<std::string> names;
        for (unsigned index = 0;; ++index) {
            std::string name;
            if (!ImageVolumeName(m_folder, base, index, name) || ::access(name.c_str(), F_OK) != 0)
                break;
            names.push_back(name);
        }
        return names;
    }

    uint32_t m_task = 0;
    uint8_t m_questions = 0;
};

TEST_F(ImageDiskTest, SectorsWrittenToTheImageDiskReadBackOverSeveralVolumes)
{
    WriteSet(m_folder + "set.000");
    const std::vector<std::string> volumes = Volumes("set");
    ASSERT_GE(volumes.size(), 2u) << "the split size must spread the set";

    // Every volume's header parses back with its own index and the set's count.
    for (size_t i = 0; i < volumes.size(); ++i) {
        const std::string bytes = ReadFileBytes(volumes[i]);
        ASSERT_GE(bytes.size(), 512u);
        uint8_t block[kVolumeHeaderSize];
        std::memcpy(block, bytes.data(), sizeof block);
        ParsedVolumeHeader header;
        ASSERT_EQ(ParseImageHeader(block, header), kHeaderOk) << volumes[i];
        EXPECT_EQ(header.volumeIndex, i);
        EXPECT_EQ(header.volumeCount, volumes.size());
        EXPECT_EQ(header.splitSize, ImageSplitSize(kSplitRequest));
        EXPECT_LE(bytes.size() - 512, size_t(ImageSplitSize(kSplitRequest)));
    }
    // The set ends with twelve bytes 0x01.
    const std::string last = ReadFileBytes(volumes.back());
    ASSERT_GE(last.size(), 12u);
    EXPECT_EQ(last.substr(last.size() - 12), std::string(12, '\x01'));

    // Read back through the current-disk object.
    CHardDisk disk;
    ASSERT_NE(disk.SelectDisk(kImageDrive), nullptr);
    auto image = std::make_unique<CImageDisk>();
    std::string name = m_folder + "set.000";
    ASSERT_EQ(image->Open(name, false, 0), kImageSetOpen);
    disk.SetImage(std::move(image));
    // The copy buffers leave room behind the data for a whole packed block.
    std::vector<uint8_t> buffer(61440);
    for (uint32_t first = 0; first < kSectors; first += kPerRequest) {
        const uint16_t count = uint16_t(std::min<uint32_t>(kPerRequest, kSectors - first));
        CCount64 sector(first);
        ASSERT_EQ(disk.ReadSectorsChecked(0x0B, false, &sector, count,
                                          BlockRefEx(uint16_t(buffer.size()), buffer.data(), nullptr), 0),
                  kSectorsDone)
            << "sector " << first;
        EXPECT_EQ(sector.Value(), first);
        const std::vector<uint8_t> want = PatternSectors(first, count);
        ASSERT_EQ(std::memcmp(buffer.data(), want.data(), want.size()), 0) << "sector " << first;
    }
    EXPECT_EQ(s_fatalCode, 0u);
}

// The records carry no checksum over their packed bytes, so a changed literal
// byte inside a block cannot be told; what can be told must be caught: a
// damaged record header and a damaged packing token.
struct DamageCase
{
    const char* what;
    size_t offset;   // in the first volume
    uint8_t mask;
};

class ImageDiskDamageTest : public ImageDiskTest, public ::testing::WithParamInterface<DamageCase>
{
};

TEST_P(ImageDiskDamageTest, ADamagedRecordIsNeverReadAsGoodData)
{
    WriteSet(m_folder + "bad.000");
    const std::vector<std::string> volumes = Volumes("bad");
    ASSERT_FALSE(volumes.empty());
    const DamageCase& damage = GetParam();
    SCOPED_TRACE(damage.what);
    std::string bytes = ReadFileBytes(volumes[0]);
    ASSERT_GT(bytes.size(), damage.offset);
    bytes[damage.offset] = char(bytes[damage.offset] ^ damage.mask);
    disk_test::WriteFileBytes(volumes[0], bytes);

    CHardDisk disk;
    ASSERT_NE(disk.SelectDisk(kImageDrive), nullptr);
    auto image = std::make_unique<CImageDisk>();
    std::string name = m_folder + "bad.000";
    ASSERT_EQ(image->Open(name, false, 0), kImageSetOpen);
    disk.SetImage(std::move(image));
    std::vector<uint8_t> buffer(61440);
    CCount64 sector(0);
    const int result = disk.ReadSectorsChecked(0x0B, false, &sector, kPerRequest,
                                               BlockRefEx(uint16_t(buffer.size()), buffer.data(), nullptr), 0);
    // The damage is caught: the engine's corrupt-block end (21) is taken, or
    // the read fails; changed data are never handed out as good.
    const std::vector<uint8_t> want = PatternSectors(0, kPerRequest);
    const bool sameAsWritten = std::memcmp(buffer.data(), want.data(), want.size()) == 0;
    EXPECT_TRUE(s_fatalCode == 21 || result != kSectorsDone) << "result " << result;
    EXPECT_FALSE(result == kSectorsDone && s_fatalCode == 0 && !sameAsWritten)
        << "damaged data was handed out as good";
}

// The first record starts behind the 512-byte volume header: bytes 0-5 the
// position, 6-7 the packing marker, 8-9 the stored length, 10-11 the raw
// length; its packed bytes begin with a token.
INSTANTIATE_TEST_SUITE_P(Records, ImageDiskDamageTest,
                         ::testing::Values(DamageCase{"packing marker", 512 + 7, 0x20},
                                           DamageCase{"stored length", 512 + 9, 0x40},
                                           DamageCase{"raw length", 512 + 11, 0x01},
                                           DamageCase{"first packing token", 512 + 12, 0x80}));

}  // namespace

namespace
{

// Damage to the set as a whole: a volume missing, the last volume cut short,
// a volume of another set in its place. Reading the disk back must fail
// somewhere, and must never hand out changed sectors as good.
enum class SetDamage
{
    MissingMiddleVolume,
    TruncatedLastVolume,
    VolumeOfAnotherSet,
};

class ImageSetDamageTest : public ImageDiskTest, public ::testing::WithParamInterface<SetDamage>
{
protected:
    struct ReadBack
    {
        bool failed = false;      // a request failed, or the stream's fatal end was taken
        bool wrongData = false;   // a request that was done handed out other sectors
    };

    ReadBack ReadAll(const std::string& name)
    {
        ReadBack outcome;
        CHardDisk disk;
        if (disk.SelectDisk(kImageDrive) == nullptr) {
            outcome.failed = true;
            return outcome;
        }
        auto image = std::make_unique<CImageDisk>();
        std::string used = name;
        if (image->Open(used, false, 0) != kImageSetOpen) {
            outcome.failed = true;
            return outcome;
        }
        disk.SetImage(std::move(image));
        std::vector<uint8_t> buffer(61440);
        for (uint32_t first = 0; first < kSectors && !outcome.failed; first += kPerRequest) {
            const uint16_t count = uint16_t(std::min<uint32_t>(kPerRequest, kSectors - first));
            CCount64 sector(first);
            s_fatalCode = 0;
            const int result = disk.ReadSectorsChecked(0x0B, false, &sector, count,
                                                       BlockRefEx(uint16_t(buffer.size()), buffer.data(), nullptr), 0);
            if (result != kSectorsDone || s_fatalCode != 0 || sector.High() == kRunEndMarker) {
                outcome.failed = true;
                break;
            }
            const std::vector<uint8_t> want = PatternSectors(first, count);
            if (sector.Value() != first || std::memcmp(buffer.data(), want.data(), want.size()) != 0)
                outcome.wrongData = true;
        }
        return outcome;
    }
};

TEST_P(ImageSetDamageTest, ADamagedSetIsRefusedNotReadAsGood)
{
    WriteSet(m_folder + "set.000");
    const std::vector<std::string> volumes = Volumes("set");
    ASSERT_GE(volumes.size(), 3u);
    switch (GetParam()) {
    case SetDamage::MissingMiddleVolume:
        ASSERT_EQ(::unlink(volumes[1].c_str()), 0);
        break;
    case SetDamage::TruncatedLastVolume: {
        struct stat info = {};
        ASSERT_EQ(::stat(volumes.back().c_str(), &info), 0);
        ASSERT_EQ(::truncate(volumes.back().c_str(), info.st_size - 4096), 0);
        break;
    }
    case SetDamage::VolumeOfAnotherSet: {
        // A second set of the same size, one second later, so its header's
        // time differs; its second volume replaces the first set's.
        ::sleep(1);
        WriteSet(m_folder + "other.000");
        const std::vector<std::string> other = Volumes("other");
        ASSERT_GE(other.size(), 2u);
        ASSERT_EQ(::rename(other[1].c_str(), volumes[1].c_str()), 0);
        break;
    }
    }
    const ReadBack outcome = ReadAll(m_folder + "set.000");
    EXPECT_TRUE(outcome.failed) << "the damaged set was read to its end";
    EXPECT_FALSE(outcome.wrongData) << "changed sectors were handed out as good";
}

INSTANTIATE_TEST_SUITE_P(Sets, ImageSetDamageTest,
                         ::testing::Values(SetDamage::MissingMiddleVolume, SetDamage::TruncatedLastVolume,
                                           SetDamage::VolumeOfAnotherSet));

}  // namespace

namespace
{

// A FAT disk with holes (sfdisk, mkfs.fat --offset, mcopy) copied into an
// image set through the pseudo-disk's first access, as the copy loop does:
// blocks that hold only zeros are skipped; read back as the copy loop reads,
// each block where the stream says it belongs, until the end of the image.
class ImageDiskFixtureTest : public ImageDiskTest, public ::testing::WithParamInterface<uint16_t>
{
protected:
    void SetUp() override
    {
        ImageDiskTest::SetUp();
        m_hooks = g_diskPathHooks;
        m_name = g_imageFileName;
        m_split = g_imageVolumeSize;
        InstallImageDiskLayer();
    }
    void TearDown() override
    {
        g_diskPathHooks = m_hooks;
        g_imageFileName = m_name;
        g_imageVolumeSize = m_split;
        ImageDiskTest::TearDown();
    }

    DiskPathHooks m_hooks;
    std::string m_name;
    uint32_t m_split = 0;
};

bool AllZero(const uint8_t* data, size_t length)
{
    return std::all_of(data, data + length, [](uint8_t b) { return b == 0; });
}

TEST_P(ImageDiskFixtureTest, FatDiskWithHolesGoesThroughTheSetAndBackUnchanged)
{
    ZT_REQUIRE_TOOL("sfdisk");
    ZT_REQUIRE_TOOL("mkfs.fat");
    ZT_REQUIRE_TOOL("fsck.fat");
    ZT_REQUIRE_TOOL("mcopy");
    constexpr uint64_t kDiskSectors = 8192;
    const uint16_t count = GetParam();
    const std::string source = MakeImage("source.img", kDiskSectors);
    Partition(source, "2048,6144,6\n");
    ASSERT_EQ(disk_test::RunCommand("PATH=$PATH:/sbin:/usr/sbin mkfs.fat -F 12 --offset 2048 " +
                                    disk_test::Quoted(source) + " 3072 >/dev/null 2>&1")
                  .exitCode,
              0);
    const std::string payload = m_folder + "payload.bin";
    const std::vector<uint8_t> payloadBytes = PatternSectors(0, 1400);
    disk_test::WriteFileBytes(payload, std::string(payloadBytes.begin(), payloadBytes.end()));
    ASSERT_EQ(disk_test::RunCommand("mcopy -i " + disk_test::Quoted(source + "@@1M") + " " +
                                    disk_test::Quoted(payload) + " ::PAYLOAD.BIN 2>&1")
                  .exitCode,
              0);
    const std::string original = ReadFileBytes(source);
    ASSERT_EQ(original.size(), kDiskSectors * 512);

    g_imageFileName = m_folder + "fat";
    g_imageVolumeSize = kSplitRequest;
    unsigned skipped = 0;
    {
        CHardDisk disk;
        ASSERT_NE(disk.SelectDisk(kImageDrive), nullptr);
        std::vector<uint8_t> buffer(size_t(count) * 512 + 4096);
        for (uint64_t first = 0; first < kDiskSectors; first += count) {
            const uint16_t n = uint16_t(std::min<uint64_t>(count, kDiskSectors - first));
            const auto* data = reinterpret_cast<const uint8_t*>(original.data()) + first * 512;
            if (first != 0 && AllZero(data, size_t(n) * 512)) {
                ++skipped;
                continue;
            }
            std::memcpy(buffer.data(), data, size_t(n) * 512);
            CCount64 sector(first);
            ASSERT_EQ(disk.ReadSectorsChecked(0x0C, true, &sector, n,
                                              BlockRefEx(uint16_t(std::min<size_t>(buffer.size(), 0xFFFF)),
                                                         buffer.data(), nullptr),
                                              0),
                      kSectorsDone)
                << "sector " << first;
        }
        auto* image = dynamic_cast<CImageDisk*>(disk.Image());
        ASSERT_NE(image, nullptr);
        image->File().SetSavedArea(0, kDiskSectors - 1, kDiskSectors);
        ASSERT_EQ(image->Finish(), kImageSetOpen) << image->File().ErrorText();
    }
    ASSERT_GT(skipped, 0u) << "the fixture must have holes";
    EXPECT_EQ(g_imageFileName, m_folder + "fat.000");

    const std::string target = MakeImage("target.img", kDiskSectors);
    {
        CHardDisk disk;
        ASSERT_NE(disk.SelectDisk(kImageDrive), nullptr);
        std::fstream out(target, std::ios::binary | std::ios::in | std::ios::out);
        std::vector<uint8_t> buffer(size_t(count) * 512 + 32768);
        uint64_t next = 0;
        for (unsigned requests = 0;; ++requests) {
            ASSERT_LT(requests, kDiskSectors + 2) << "the image never ended";
            CCount64 sector(next);
            ASSERT_EQ(disk.ReadSectorsChecked(0x0B, false, &sector, count,
                                              BlockRefEx(uint16_t(std::min<size_t>(buffer.size(), 0xFFFF)),
                                                         buffer.data(), nullptr),
                                              0),
                      kSectorsDone)
                << "sector " << next;
            ASSERT_EQ(s_fatalCode, 0u) << "sector " << next;
            if (sector.High() == kRunEndMarker)
                break;
            ASSERT_GE(sector.Value(), next);
            ASSERT_LT(sector.Value(), kDiskSectors);
            const uint64_t n = std::min<uint64_t>(count, kDiskSectors - sector.Value());
            out.seekp(std::streamoff(sector.Value() * 512));
            out.write(reinterpret_cast<const char*>(buffer.data()), std::streamsize(n * 512));
            next = sector.Value() + count;
        }
    }
    EXPECT_EQ(disk_test::RunCommand("cmp " + disk_test::Quoted(source) + " " + disk_test::Quoted(target)).exitCode,
              0);
    const std::string partition = m_folder + "partition.img";
    ASSERT_EQ(disk_test::RunCommand("dd if=" + disk_test::Quoted(target) + " of=" + disk_test::Quoted(partition) +
                                    " bs=512 skip=2048 count=6144 status=none")
                  .exitCode,
              0);
    EXPECT_EQ(disk_test::RunCommand("PATH=$PATH:/sbin:/usr/sbin fsck.fat -n " + disk_test::Quoted(partition) +
                                    " >/dev/null 2>&1")
                  .exitCode,
              0);
    const std::string back = m_folder + "back.bin";
    ASSERT_EQ(disk_test::RunCommand("mcopy -i " + disk_test::Quoted(target + "@@1M") + " ::PAYLOAD.BIN " +
                                    disk_test::Quoted(back) + " 2>&1")
                  .exitCode,
              0);
    EXPECT_EQ(disk_test::RunCommand("cmp " + disk_test::Quoted(payload) + " " + disk_test::Quoted(back)).exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, ImageDiskFixtureTest, ::testing::Values(uint16_t(1), uint16_t(64), uint16_t(127),
                                                                          uint16_t(128)));

}  // namespace
