// What guards an image set beyond its file layout: the payload checksum of
// every volume (a byte changed on the medium is found when it is read back),
// the choice of the name (the file chooser and the name prompt), the
// image-info text of a new set, the exchange-folder names that route a set
// through the link, the speed test of the image drive, and the start a
// volume stores for a set opened to be written again.
#include "engine/imaging/image_file.h"

#include <gtest/gtest.h>

#include "engine/disk/disk_settings.h"
#include "engine/imaging/image_disk.h"
#include "engine/imaging/image_stream.h"
#include "engine/shell/crc32.h"
#include "engine/shell/message_box.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/options.h"
#include "engine/shell/run_pass.h"
#include "engine/shell/run_settings.h"
#include "engine/shell/text_view.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/imaging/imaging_test_fixture.h"
#include "tests/shell/console_test_fixture.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using disk_test::ReadFileBytes;
using disk_test::WriteFileBytes;
using platform::ConsoleInputEvent;

// Byte offsets become sector numbers by dividing by this size, so a request of 64 sectors covers
// 32,768 bytes.
constexpr uint32_t kSectorBytes = 512;

// Bytes that pack a little: random words with runs between them, so the
// compressor keeps most of them as literals (a changed literal byte unpacks
// without complaint).
std::vector<uint8_t> DiskBytes(size_t count, unsigned seed)
{
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(count);
    // Blocks of 4,096 bytes go in threes, one of zeros and then two random: bytes 0 to 4095 are
    // zero, 4096 to 12287 random, and 12288 starts the next zeros. The generator is not advanced
    // for a zero byte.
    for (size_t at = 0; at < count; ++at)
        bytes[at] = (at / 4096) % 3 == 0 ? 0 : static_cast<uint8_t>(generator());
    return bytes;
}

// Computes the checksum of a file from `offset` to its end independently of the header, so a test
// can hold it against the value the header states.
uint32_t FileChecksumFrom(const std::string& path, size_t offset)
{
    const std::string bytes = ReadFileBytes(path);
    CCrc32 crc(kPayloadChecksumSeed);
    // The bytes go in by pieces of at most 65,535. From offset 0, a file of 100,000 bytes takes
    // one full piece and one of 34,465. An offset at or past the end runs no round and returns the
    // value of the bare seed.
    for (size_t at = offset; at < bytes.size(); at += 0xFFFF)
        crc.Update(bytes.data() + at, std::min<size_t>(0xFFFF, bytes.size() - at));
    return crc.Value();
}

// Parses the header at the start of a volume file. A parse failure is reported but does not stop
// the caller, which still gets the header as far as it was filled.
ParsedVolumeHeader HeaderOf(const std::string& path)
{
    const std::string bytes = ReadFileBytes(path);
    // Zero-filled, so a file shorter than a header is parsed with zeros behind its last byte
    // instead of stray memory.
    uint8_t block[kVolumeHeaderSize] = {};
    std::memcpy(block, bytes.data(), std::min(bytes.size(), kVolumeHeaderSize));
    ParsedVolumeHeader header;
    EXPECT_EQ(ParseImageHeader(block, header), kHeaderOk) << path;
    return header;
}

// Changes one bit of one byte in place and leaves the file length alone. Since the change is an
// XOR, a second call with the same offset restores the byte. An ASSERT that fails here leaves this
// helper, not the test that called it.
void FlipByte(const std::string& path, off_t offset)
{
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    uint8_t byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, offset), 1);
    byte ^= 0x20;
    ASSERT_EQ(pwrite(fd, &byte, 1, offset), 1);
    close(fd);
}

// Writes and reads whole sets for the tests below. WriteSet sends sectors through a CImageStream
// into a CImageFile, and ReadSet takes the opposite way with fresh objects, so nothing but the
// files on the disk links the two.
class ImageSetChecksTest : public imaging_test::CImagingTest
{
protected:
    ImageSetChecksTest() : CImagingTest(0x4) {}  // a compare: no info text is asked for

    void TearDown() override
    {
        // A chooser set by a test may hold references to locals of that test, so it must be gone
        // before another test opens a set.
        g_imageFileChooser = nullptr;
        CImagingTest::TearDown();
    }

    std::string Volume(const std::string& base, unsigned index)
    {
        std::string name;
        EXPECT_TRUE(ImageVolumeName(m_folder, base, index, name));
        return name;
    }

    // Writes `data` as sectors (requests of 64) into a new set of the
    // smallest split size; returns the volumes written.
    unsigned WriteSet(const std::string& base, const std::vector<uint8_t>& data)
    {
        // The write runs under its own task flags, and the caller's flags are put back afterwards.
        // The info text is cleared at the end rather than restored.
        const uint32_t savedTask = g_hdTaskFlags;
        g_hdTaskFlags = 0x2;
        g_imageInfoText = "checks";
        // The adapter refers to the image and the stream to the adapter. Declared in this order,
        // they are destroyed in reverse, so neither reference outlives its target.
        CImageFile image;
        CImageSetByteIo bytes(image);
        CImageStream stream;
        stream.SetSink(&bytes);
        std::string name = m_folder + base;
        EXPECT_EQ(image.OpenImageSet(0x2C, 0, name, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
                  kImageSetOpen);
        // The buffer has 4,096 bytes more than a full request needs. SectorIo is told the whole
        // size, while the data takes up the first `count` bytes.
        std::vector<uint8_t> buffer(64 * kSectorBytes + 4096);
        for (size_t at = 0; at < data.size(); at += 64 * kSectorBytes)
        {
            // The last request may be shorter: 102,400 bytes are 200 sectors, sent as three
            // requests of 64 and one of 8. The data must be a whole number of sectors, because the
            // division below drops a remainder.
            const uint32_t count = static_cast<uint32_t>(std::min<size_t>(64 * kSectorBytes, data.size() - at));
            std::memcpy(buffer.data(), data.data() + at, count);
            CCount64 sector(at / kSectorBytes);
            EXPECT_EQ(stream.SectorIo(1, sector, count / kSectorBytes, buffer.data(), buffer.size()), 0) << at;
        }
        // The set has to be finished before it is counted here or read back by a test; the
        // checksums and the end record are looked for in finished files.
        EXPECT_EQ(image.FinishSet(), kImageSetOpen);
        g_hdTaskFlags = savedTask;
        g_imageInfoText.clear();
        return image.VolumesFound();
    }

    // Reads the set back sector request by sector request. false at the
    // first request that fails; `out` holds what was read until then.
    bool ReadSet(const std::string& base, size_t length, std::vector<uint8_t>& out, std::string* error = nullptr)
    {
        // Filled with zeros first, so any stretch that the stream passes over without delivering
        // data reads as zeros in `out`.
        out.assign(length, 0);
        CImageFile image;
        CImageSetByteIo bytes(image);
        CImageStream stream;
        stream.SetSource(&bytes);
        // Reading names the first volume with its extension, whereas WriteSet passes the bare base
        // name.
        std::string name = m_folder + base + ".000";
        if (image.OpenImageSet(0x2C, 0, name, kImageOpenRead, kImageMarkerNew) != kImageSetOpen)
            return false;
        std::vector<uint8_t> buffer(64 * kSectorBytes + 40000);
        size_t at = 0;
        // `sector` goes in as the wanted place and may come back as a later one. If sector 0 is
        // asked for and 128 comes back, the data lands at byte 65,536, the bytes before it stay
        // zero, and the loop goes on behind the delivered data.
        while (at < length)
        {
            CCount64 sector(at / kSectorBytes);
            const uint32_t count = static_cast<uint32_t>(std::min<size_t>(64 * kSectorBytes, length - at));
            if (stream.SectorIo(0, sector, count / kSectorBytes, buffer.data(), buffer.size()) != 0)
            {
                // The text is taken now because the image that holds it ends with this function.
                if (error != nullptr)
                    *error = image.ErrorText();
                return false;
            }
            // This value in the high half marks the end of the data instead of a position. The
            // result is still true and the rest of `out` stays zero, so callers compare the
            // contents to notice a set that ends early.
            if (sector.High() == kRunEndMarkerHigh)
                break;
            const size_t place = static_cast<size_t>(sector.Value()) * kSectorBytes;
            // A place behind the wanted length would make the copy below write outside `out`. The
            // clipping of `take` does the same for a request that starts inside and reaches past
            // the end.
            if (place >= length)
                break;
            const size_t take = std::min<size_t>(count, length - place);
            std::memcpy(out.data() + place, buffer.data(), take);
            at = place + take;
        }
        return true;
    }

    static constexpr uint32_t kRunEndMarkerHigh = 0xFFFFFFFEu;
};

// ---------------------------------------------------------------------------
// Payload checksums

TEST_F(ImageSetChecksTest, EveryVolumeHeaderCarriesTheChecksumOfItsPayload)
{
    // The size is chosen to fill several volumes, so the check covers a first, a middle and a last
    // one.
    const std::vector<uint8_t> data = DiskBytes(4 * 1024 * 1024, 3);
    const unsigned volumes = WriteSet("Sum", data);
    ASSERT_GE(volumes, 3u);
    for (unsigned index = 0; index < volumes; ++index)
    {
        SCOPED_TRACE(index);
        const ParsedVolumeHeader header = HeaderOf(Volume("Sum", index));
        ASSERT_TRUE(header.hasPayloadChecksum);
        // Everything behind the header block, the end record of the last
        // volume included.
        EXPECT_EQ(header.payloadChecksum, FileChecksumFrom(Volume("Sum", index), kVolumeHeaderSize));
    }
    std::vector<uint8_t> back;
    // Matching checksums would not show that the right data was stored; reading the set back does.
    ASSERT_TRUE(ReadSet("Sum", data.size(), back));
    EXPECT_TRUE(back == data);
}

// A changed byte that breaks the packing ends the engine in the unpacker;
// one inside the literal data unpacks without complaint, and only the
// checksum tells. Data that does not pack is all literals.
TEST_F(ImageSetChecksTest, ChangedPayloadByteIsFoundInEveryVolume)
{
    std::vector<uint8_t> data(4 * 1024 * 1024);
    std::mt19937 generator(8);
    for (uint8_t& byte : data)
        byte = static_cast<uint8_t>(generator());
    const unsigned volumes = WriteSet("Flip", data);
    ASSERT_GE(volumes, 3u);
    // With at least three volumes the three picks differ: three volumes give 0, 1 and 2, and five
    // give 0, 2 and 4.
    for (unsigned index : {0u, volumes / 2, volumes - 1})
    {
        SCOPED_TRACE(index);
        const std::string path = Volume("Flip", index);
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        // Inside the packed data, away from the record headers at its start
        // and the end record.
        const off_t offset = static_cast<off_t>(kVolumeHeaderSize) + (status.st_size - 512) / 2 + 1;
        FlipByte(path, offset);
        std::vector<uint8_t> back;
        std::string error;
        // A failed read alone could come from any volume, so the error text must also name the
        // changed file and call it damaged.
        EXPECT_FALSE(ReadSet("Flip", data.size(), back, &error)) << "a changed byte must not read as data";
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find("damaged"), std::string::npos) << error;
        // The second flip restores the byte, so that each round has one damaged volume and the
        // error can be tied to it. The read after the loop confirms that the set is whole again.
        FlipByte(path, offset);
    }
    std::vector<uint8_t> back;
    ASSERT_TRUE(ReadSet("Flip", data.size(), back));
    EXPECT_TRUE(back == data);
}

TEST_F(ImageSetChecksTest, SetWithoutChecksumsIsStillRead)
{
    // Headers written without the checksum key, as by an earlier version.
    const std::vector<uint8_t> data = DiskBytes(3 * 1024 * 1024, 4);
    const unsigned volumes = WriteSet("Old", data);
    ASSERT_GE(volumes, 2u);
    // The values of volume 0 are carried over into the new headers. `set` is given no checksum,
    // and the expectation on volume 1 below confirms that the rewritten headers state none.
    const ParsedVolumeHeader first = HeaderOf(Volume("Old", 0));
    HeaderSetValues set;
    set.prefix = BuildHeaderPrefix(kImageMarkerNew, first.timeText, first.splitSize);
    set.infoText = first.infoText;
    set.firstSector = first.firstSector;
    set.lastSector = first.lastSector;
    set.diskSize = first.diskSize;
    set.fillPattern = first.fillPattern;
    set.sectorsStored = first.sectorsStored;
    set.record = first.record;
    std::vector<std::string> paths;
    for (unsigned index = 0; index < volumes; ++index)
        paths.push_back(Volume("Old", index));
    ASSERT_EQ(RewriteVolumeHeaders(paths, set), kHeaderOk);
    EXPECT_FALSE(HeaderOf(Volume("Old", 1)).hasPayloadChecksum);
    // The payload was not touched, so the set must read back complete with no checksum to compare.
    std::vector<uint8_t> back;
    ASSERT_TRUE(ReadSet("Old", data.size(), back));
    EXPECT_TRUE(back == data);
}

TEST_F(ImageSetChecksTest, ChecksumKeyCountsOnlyAsEightDigitsClosedByAnAt)
{
    struct Case
    {
        const char* tail;
        bool has;
        uint32_t value;
    };
    // The cases in order: upper-case digits, lower-case digits, seven digits, nine digits, no
    // closing sign, a character that is no hex digit, and no key at all. A malformed key does not
    // spoil the header; it counts as absent with the value 0.
    const Case cases[] = {
        {"@PCK:0123ABCD@", true, 0x0123ABCD},
        {"@PCK:ffffffff@", true, 0xFFFFFFFF},
        {"@PCK:0123ABC@", false, 0},
        {"@PCK:0123ABCDE@", false, 0},
        {"@PCK:0123ABCD", false, 0},
        {"@PCK:0123XBCD@", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.tail);
        // The zeros behind the text end it, which matters for the tail without a closing sign: the
        // parser must not find one further on.
        uint8_t block[kVolumeHeaderSize] = {};
        const std::string text = std::string(kImageMarkerNew) + "@TM:x@SpS:1@@ILL:5@" + c.tail;
        std::memcpy(block, text.data(), text.size());
        ParsedVolumeHeader header;
        EXPECT_EQ(ParseImageHeader(block, header), kHeaderOk);
        EXPECT_EQ(header.hasPayloadChecksum, c.has);
        EXPECT_EQ(header.payloadChecksum, c.value);
    }
    // Built with a checksum, the longest texts still end inside the field,
    // the checksum with them.
    SavedPartitionRecord record{};
    // Left unfilled on purpose of the check: BuildVolumeHeader itself has to write the zero that
    // is expected just before the record.
    uint8_t block[kVolumeHeaderSize];
    std::string totals;
    VolumeTotals values;
    values.lastSector = 99;
    ASSERT_EQ(BuildTotalsText(values, totals), kHeaderOk);
    const uint32_t checksum = 0xCAFE0042;
    // The texts of 300 and 200 characters press on the space of the header text. The checksum, the
    // last sector 99 and the volume index 7 must all come through them unharmed.
    ASSERT_EQ(BuildVolumeHeader(BuildHeaderPrefix(kImageMarkerNew, "Tue Mar  4 09:05:07 2008", 0x7FFE0000),
                                std::string(300, 'p'), 7, std::string(200, 'i'), totals, record, block,
                                &checksum),
              kHeaderOk);
    EXPECT_EQ(block[kHeaderRecordOffset - 1], 0);
    ParsedVolumeHeader header;
    ASSERT_EQ(ParseImageHeader(block, header), kHeaderOk);
    EXPECT_TRUE(header.hasPayloadChecksum);
    EXPECT_EQ(header.payloadChecksum, checksum);
    EXPECT_EQ(header.lastSector, 99u);
    EXPECT_EQ(header.volumeIndex, 7u);
}

// ---------------------------------------------------------------------------
// The start a volume stores

TEST_F(ImageSetChecksTest, SetOpenedToWriteAgainKnowsWhereEachVolumeStarts)
{
    const std::vector<uint8_t> data = DiskBytes(3 * 1024 * 1024, 5);
    ASSERT_GE(WriteSet("Again", data), 2u);
    // The first record of volume 1 names the sector its request began with.
    const std::string second = ReadFileBytes(Volume("Again", 1));
    // The record is copied from behind the header, so the file must be long enough to hold it.
    ASSERT_GE(second.size(), kVolumeHeaderSize + 12);
    LinkBlockHeader record{};
    std::memcpy(&record, second.data() + kVolumeHeaderSize, sizeof record);
    // The position is stored in two halves of 32 bits: low 5 and high 1 make sector 4,294,967,301.
    const uint64_t firstSector = record.positionLow | (uint64_t(record.positionHigh) << 32);
    // Volume 0 starts at sector 0, so a start of 0 here could not show that the value really
    // changes with the volume.
    ASSERT_GT(firstSector, 0u);

    g_hdTaskFlags = 0x2;
    CImageFile image;
    std::string name = m_folder + "Again.000";
    ASSERT_EQ(image.OpenImageSet(0x37, 0, name, kImageOpenReadWrite, kImageMarkerReopen), kImageSetOpen);
    EXPECT_EQ(image.StoredStartSector(), 0u);
    // Volume 0 is open after OpenImageSet; this step moves to volume 1, whose stored start must
    // match the sector read directly from its first record.
    ASSERT_EQ(image.OpenNextVolume(nullptr), kVolumeOpen);
    EXPECT_EQ(image.StoredStartSector(), firstSector);
    // The volume is closed before ReadSet opens the same files through another image.
    image.CloseVolume();
    // Opening to write again does not cut or change the set.
    std::vector<uint8_t> back;
    ASSERT_TRUE(ReadSet("Again", data.size(), back));
    EXPECT_TRUE(back == data);
}

// ---------------------------------------------------------------------------
// The link names

TEST_F(ImageSetChecksTest, LinkNameClearsTheExchangeFilesAndOpensWithoutVolumes)
{
    g_hdTaskFlags = 0x2;
    // Two files carry exchange letters and must be removed by the open; the one with Q must
    // survive with its contents, which shows that the clearing does not take everything of that
    // pattern.
    WriteFileBytes(m_folder + "VIRTUALA.sec", "old");
    WriteFileBytes(m_folder + "VIRTUALP.sec", "old");
    WriteFileBytes(m_folder + "VIRTUALQ.sec", "not an exchange letter");
    {
        CImageFile image;
        std::string name = m_folder + "DUVEVOVI";
        ASSERT_EQ(image.OpenImageSet(0x21, 0, name, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
                  kImageSetOpen);
        // The name alone switches these two global settings, so opening a link has effects outside
        // the image object.
        EXPECT_EQ(g_simulation, 2);
        EXPECT_EQ(g_overwriteMode, 2);
        EXPECT_EQ(image.LinkFlags(), kImageLinkWrite);
        EXPECT_EQ(image.VolumeState(), kVolumeVirtual);
        EXPECT_EQ(access((m_folder + "VIRTUALA.sec").c_str(), F_OK), -1);
        EXPECT_EQ(access((m_folder + "VIRTUALP.sec").c_str(), F_OK), -1);
        EXPECT_EQ(ReadFileBytes(m_folder + "VIRTUALQ.sec"), "not an exchange letter");
        EXPECT_EQ(access((m_folder + "DUVEVOVI.000").c_str(), F_OK), -1) << "no volume file for the link";
        // Finished, the set is open again for reading through the link.
        EXPECT_EQ(image.FinishSet(), kImageSetOpen);
        EXPECT_EQ(image.LinkFlags(), kImageLinkRead);
        EXPECT_EQ(image.SetState(), kSetReading);
    }
    // Reading through the link needs no file at all.
    g_simulation = 0;
    {
        CImageFile image;
        // The folder "sub" is never created here, so the open can succeed only if it looks for no
        // volume file. The folder part of the name is still kept.
        std::string name = m_folder + "sub/DUVEVOVI.000";
        ASSERT_EQ(image.OpenImageSet(0x2C, 0, name, kImageOpenRead, kImageMarkerNew), kImageSetOpen);
        EXPECT_EQ(g_simulation, 2);
        EXPECT_EQ(image.LinkFlags(), kImageLinkRead);
        EXPECT_EQ(image.VolumeState(), kVolumeVirtual);
        EXPECT_EQ(image.Folder(), m_folder + "sub/");
    }
}

// CollectPrinted is a plain function without captures, so what it gathers has to live at namespace
// scope.
std::vector<std::string> s_printed;
void CollectPrinted(const std::string& text) { s_printed.push_back(text); }

TEST_F(ImageSetChecksTest, ExchangeFolderOthersMayWriteIsWarnedOf)
{
    std::vector<std::string>& printed = s_printed;
    SetProtocolLogSink(&CollectPrinted);
    const std::string warning = "other users may write into the exchange folder";
    const auto warned = [&] {
        return std::any_of(printed.begin(), printed.end(),
                           [&](const std::string& text) { return text.find(warning) != std::string::npos; });
    };
    // The modes stand for the owner alone, everybody, and write access for the group without the
    // others. The last one shows that group access is enough for the warning.
    for (const mode_t mode : {0700, 0777, 0720})
    {
        SCOPED_TRACE(mode);
        printed.clear();
        // The mode goes into the name in decimal, so 0700 gives "x448/", and each round gets a
        // folder of its own.
        const std::string folder = m_folder + "x" + std::to_string(mode) + "/";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        // mkdir applies the process's umask to its mode, which could take away the write bits
        // under test. chmod sets them exactly.
        ASSERT_EQ(chmod(folder.c_str(), mode), 0);
        CImageDisk disk;
        std::string name = folder + "DUVEVOVI.000";
        ASSERT_EQ(disk.Open(name, false, 0), kImageSetOpen);
        EXPECT_EQ(warned(), mode != 0700);
    }
    SetProtocolLogSink(nullptr);
}

TEST_F(ImageSetChecksTest, ExchangeFileThatCannotGoRefusesTheLink)
{
    g_hdTaskFlags = 0x2;
    // A folder under an exchange name cannot be removed as a file.
    ASSERT_EQ(mkdir((m_folder + "VIRTUALC.sec").c_str(), 0755), 0);
    // The file inside keeps the folder from being removed even by a call such as remove(), which
    // would take an empty one.
    WriteFileBytes(m_folder + "VIRTUALC.sec/inside", "x");
    CImageFile image;
    std::string name = m_folder + "DUVEVOVI";
    EXPECT_EQ(image.OpenImageSet(0x21, 0, name, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
              kImageSetCancelled);
    EXPECT_NE(LastMessageBoxText().find("Not all virtual sector files 'VIRTUAL*.sec' could be removed!"),
              std::string::npos)
        << LastMessageBoxText();
}

// ---------------------------------------------------------------------------
// The file chooser

TEST_F(ImageSetChecksTest, ChooserPicksTheSetAndIsAskedAgainForAFolder)
{
    const std::vector<uint8_t> data = DiskBytes(100 * 1024, 6);
    WriteSet("Pick", data);
    g_questionMode = 1;
    std::vector<std::string> prompts;
    std::vector<std::string> starts;
    // The first answer is a folder, which does not settle the choice and brings a second question;
    // the second names a volume.
    std::vector<std::string> answers = {m_folder, m_folder + "Pick.000"};
    // `path` carries the start pattern in and the choice out, and false stands for cancelling.
    // Recording `path` before it is overwritten lets the test check where each question began.
    g_imageFileChooser = [&](const std::string& prompt, std::string& path) {
        prompts.push_back(prompt);
        starts.push_back(path);
        if (answers.empty())
            return false;
        path = answers.front();
        answers.erase(answers.begin());
        return true;
    };
    CImageFile image;
    std::string name;
    ASSERT_EQ(image.OpenImageSet(0x2C, 0, name, kImageOpenRead, kImageMarkerNew), kImageSetOpen);
    EXPECT_EQ(name, m_folder + "Pick.000");
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0], "Select image file!");
    EXPECT_EQ(starts[0], "*.000");
    EXPECT_EQ(prompts[1], "Select the image file! (*.000)\n");
    // The second question starts in the folder chosen at the first, not at the bare pattern again.
    EXPECT_EQ(starts[1], m_folder + "*.000");

    // Cancelling the chooser gives up the choice.
    answers.clear();
    CImageFile other;
    std::string none;
    // Cancelling gives the result for a bad image, not the one for a cancelled set.
    EXPECT_EQ(other.OpenImageSet(0x2C, 0, none, kImageOpenRead, kImageMarkerNew), kImageSetBadImage);
}

TEST_F(ImageSetChecksTest, WithoutChooserOrQuestionsNoNameIsMadeUpForReading)
{
    // The name is empty and no chooser is set. With questions allowed the result is a bad image,
    // without them a cancelled set; neither falls back to a name of its own.
    for (uint8_t questions : {0, 1})
    {
        SCOPED_TRACE(questions);
        g_questionMode = questions;
        CImageFile image;
        std::string name;
        EXPECT_EQ(image.OpenImageSet(0x2C, 0, name, kImageOpenRead, kImageMarkerNew),
                  questions != 0 ? kImageSetBadImage : kImageSetCancelled);
    }
}

// ---------------------------------------------------------------------------
// The speed test

int32_t s_fakeNow = 0;
int32_t FakeClock() { return s_fakeNow; }
// Sleeping moves the clock forward at once, so waits cost no real time and the measured durations
// are exact.
void FakeSleep(uint32_t ms) { s_fakeNow += static_cast<int32_t>(ms); }
const platform::TimeSource kFakeTime{&FakeClock, &FakeSleep, nullptr, nullptr};

// Every write takes 8 ms of the fake clock; the free bytes can be limited
// and the writes can fail.
class CTimedIo : public CPosixVolumeFileIo
{
public:
    // Time and the count advance before the failure check, so a failing write takes its 8 ms too.
    // With `failAfter` at 700, writes 1 to 700 reach the file and number 701 fails with EIO, as do
    // those after it. The default of -1 never fails.
    ssize_t Write(int fd, const uint8_t* data, size_t length) override
    {
        s_fakeNow += 8;
        ++writes;
        if (failAfter >= 0 && writes > failAfter)
        {
            errno = EIO;
            return -1;
        }
        return CPosixVolumeFileIo::Write(fd, data, length);
    }
    uint64_t FreeBytes(const std::string& folder) override
    {
        // 0 stands for no limit and asks the real file system.
        return freeBytes != 0 ? freeBytes : CPosixVolumeFileIo::FreeBytes(folder);
    }
    int writes = 0;
    int failAfter = -1;
    uint64_t freeBytes = 0;
};

TEST_F(ImageSetChecksTest, SpeedTestMeasuresItsLastPassAndLeavesNoTrace)
{
    platform::CScopedTimeSource time(&kFakeTime);
    struct Case
    {
        const char* what;
        uint64_t freeBytes;
        int failAfter;
        uint32_t lowest, highest;  // the result
    };
    // 4,096 ms at 8 ms a block: 512 or 513 blocks of 32 KB, 8 each per kB/s.
    const Case cases[] = {
        {"plenty of room", 0, -1, 512 * 8, 513 * 8},
        {"room for 25 blocks", 1024 * 1024, -1, 25 * 8, 25 * 8},
        {"a write fails", 0, 700, 0, 0},
    };
    g_hdTaskFlags = 0x2;
    g_overwriteMode = 2;  // each case writes the set anew
    const std::vector<uint8_t> data = DiskBytes(200 * 1024, 7);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A new object for each case starts the write count at 0. It is declared before the image
        // that uses it, so it outlives the image.
        CTimedIo io;
        io.freeBytes = c.freeBytes;
        io.failAfter = c.failAfter;
        CImageFile image(&io);
        std::string name = m_folder + "Speed";
        ASSERT_EQ(image.OpenImageSet(0x21, 0, name, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
                  kImageSetOpen);
        const uint32_t speed = image.MeasureWriteSpeed();
        EXPECT_GE(speed, c.lowest);
        EXPECT_LE(speed, c.highest);
        // Writes keep failing in this case, so no backup can follow on the same image.
        if (c.failAfter >= 0)
            continue;
        // The backup that follows starts volume 0 again.
        io.freeBytes = 0;
        // Rewinding comes before the first data, so the backup takes the place of the test blocks.
        // The exact file size below would show any of them left behind.
        ASSERT_EQ(image.Rewind(), 0);
        ASSERT_EQ(image.WriteSpanning(data.data(), static_cast<uint32_t>(data.size()), nullptr), kSpanOk);
        ASSERT_EQ(image.FinishSet(), kImageSetOpen);
        const std::string volume = ReadFileBytes(Volume("Speed", 0));
        ASSERT_EQ(volume.size(), kVolumeHeaderSize + data.size() + kEndRecordLength);
        // The data went through WriteSpanning without a stream, so it lies unpacked behind the
        // header and can be compared directly.
        EXPECT_EQ(0, std::memcmp(volume.data() + kVolumeHeaderSize, data.data(), data.size()));
    }
    CImageFile idle;
    EXPECT_EQ(idle.MeasureWriteSpeed(), 0u) << "no set being written";
}

// ---------------------------------------------------------------------------
// The name prompt and the image-info text, answered at the console

struct TimedKeys
{
    int32_t at;
    std::vector<ConsoleInputEvent> events;
};
// The first entry is the one checked for being due, so entries must be added in the order of their
// times.
std::vector<TimedKeys> s_keys;
// A text to look for on the screen while a box waits, and whether it came.
std::string s_lookFor;
bool s_seen = false;

// Runs as the idle hook of the console. It looks at the screen before it pushes keys, because a
// key may close the very box whose text is sought. `s_seen` stays true once set, and one call
// pushes at most one entry.
void PushDueKeys(platform::CMemoryConsoleBackend& backend)
{
    if (!s_lookFor.empty() && console_test::ScreenHolds(platform::CConsole::Instance().Screen(), s_lookFor))
        s_seen = true;
    if (!s_keys.empty() && console_test::CFakeClock::Now() >= s_keys.front().at)
    {
        for (const ConsoleInputEvent& event : s_keys.front().events)
            backend.PushEvent(event);
        s_keys.erase(s_keys.begin());
    }
}

// A key stroke is two events, down and then up, with the same key code and character.
std::vector<ConsoleInputEvent> Press(uint16_t vk, uint8_t ch)
{
    return {ConsoleInputEvent::Key(vk, ch, 0, true), ConsoleInputEvent::Key(vk, ch, 0, false)};
}

std::vector<ConsoleInputEvent> Typed(const std::string& text)
{
    std::vector<ConsoleInputEvent> events;
    for (char c : text)
    {
        // A plain char may be signed; the cast keeps codes above 127 from turning negative.
        const uint8_t byte = static_cast<uint8_t>(c);
        // Letter keys have the code of the capital: 'x' (0x78) is sent with key code 0x58 and the
        // character 0x78. Other characters use their own value as key code, so a space is 0x20 in
        // both.
        const uint16_t vk = byte >= 'a' && byte <= 'z' ? static_cast<uint16_t>(byte - 'a' + 'A') : byte;
        for (const ConsoleInputEvent& event : Press(vk, byte))
            events.push_back(event);
    }
    return events;
}

// Adds a console with a fake clock to the set helpers. A test queues its answers with At and then
// opens a set; while the prompt waits, the idle hook delivers the keys that have come due.
class ImageSetPromptTest : public ImageSetChecksTest
{
protected:
    void SetUp() override
    {
        ImageSetChecksTest::SetUp();
        console_test::ConsoleTestOptions options;
        options.fakeClock = true;
        m_console.Open(options);
        // A fatal failure inside Open ends that function alone, so it is checked here before the
        // backend is used.
        if (HasFatalFailure())
            return;
        m_console.Backend()->SetIdleHook(&PushDueKeys);
        s_keys.clear();
        g_questionMode = 1;
        g_hdTaskFlags = 0x2;
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char date[48];
        // The tests expect the day in two forms: 4 March 2008 gives "20080304" for the offered
        // file name and "080304" for the info text. Both come from the real local time, not from
        // the fake clock.
        std::snprintf(date, sizeof date, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
        m_date = date;
        std::snprintf(date, sizeof date, "%02d%02d%02d", local.tm_year % 100, local.tm_mon + 1, local.tm_mday);
        m_shortDate = date;
    }
    void TearDown() override
    {
        // The backend can be null when opening the console failed. The hook is taken off before
        // the console is closed.
        if (m_console.Backend() != nullptr)
            m_console.Backend()->SetIdleHook(nullptr);
        m_console.Close();
        s_keys.clear();
        ImageSetChecksTest::TearDown();
    }
    void At(int32_t afterMs, const std::vector<ConsoleInputEvent>& events)
    {
        // The delay counts from the moment of this call, so keys are queued just before the open
        // that they answer.
        s_keys.push_back(TimedKeys{console_test::CFakeClock::Now() + afterMs, events});
    }
    static std::string Host()
    {
        char name[256] = {};
        // One byte is held back in a zeroed buffer, so the name ends properly even where a long
        // one is cut.
        gethostname(name, sizeof name - 1);
        return name;
    }

    console_test::CConsoleTestEnvironment m_console;
    std::string m_date;
    std::string m_shortDate;
};

const std::vector<ConsoleInputEvent> kEnterKey = Press(platform::kVkReturn, 0x0D);
const std::vector<ConsoleInputEvent> kEscapeKey = Press(platform::kVkEscape, 0x1B);

TEST_F(ImageSetPromptTest, FolderChoiceOffersTheDateNameToConfirm)
{
    // With the info text already given, the name prompt is the one question left, and a single
    // Enter is enough.
    g_imageInfoText = "kept";
    s_lookFor = "Enter the name for the backup-image file!";
    s_seen = false;
    At(100, kEnterKey);
    CImageFile image;
    std::string name = m_folder + "*";
    ASSERT_EQ(image.OpenImageSet(0x21, 0, name, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
              kImageSetOpen);
    // Enter takes the offered name unchanged; the star gives way to the date and the extension of
    // the first volume is added.
    EXPECT_EQ(name, m_folder + m_date + ".000");
    EXPECT_EQ(image.BaseName(), m_date);
    EXPECT_TRUE(s_seen) << "the name prompt was shown";
    s_lookFor.clear();
    image.CloseVolume();
}

TEST_F(ImageSetPromptTest, EscapeAtTheNamePromptCancels)
{
    At(100, kEscapeKey);
    CImageFile image;
    std::string name = m_folder + "*";
    EXPECT_EQ(image.OpenImageSet(0x21, 0, name, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
              kImageSetCancelled);
    // Cancelling must come before the volume file is created under the offered name.
    EXPECT_EQ(access((m_folder + m_date + ".000").c_str(), F_OK), -1);
}

TEST_F(ImageSetPromptTest, InfoTextNamesTheComputerDiskAndDateAndTakesTheComment)
{
    g_diskRun.sourceDrive = 0x81;
    SavedPartitionRecord record{};
    record.driveLetter = 'D';
    struct Case
    {
        const char* what;
        std::string comment;    // the user's comment before the set is opened
        std::string typed;      // typed at the prompt (none: no prompt)
        bool escape;
        uint32_t firstSector;
        uint64_t lastSector;
        uint8_t result;
        std::string expected;
    };
    const std::string head = "(" + Host() + "-D81-";
    // 20,480 sectors of 512 bytes make the 10MB of the first case and 8,192 the 4MB of the second.
    // A first sector of 2048 gives "Part-D:", and 0 gives "1:1-D:". The '@' in the comment turns
    // into '-', since that sign separates the fields of the header text.
    const Case cases[] = {
        {"a partition with a comment", "my @ disk", "", false, 2048, 2048 + 20480 - 1, kImageSetOpen,
         head + "Part-D:-10MB-" + m_shortDate + ")-my - disk"},
        {"the whole disk, comment typed", "", " xy", false, 0, 4 * 2048 - 1, kImageSetOpen,
         head + "1:1-D:-4MB-" + m_shortDate + ")- xy"},
        {"escape at the comment", "", "", true, 0, 2047, kImageSetCancelled, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        g_imageInfoText = c.comment;
        // A case with a comment of its own queues no keys, so an unexpected prompt would stay
        // unanswered. Otherwise the typed text is due at 100 ms and Enter at 200 ms, behind the
        // text.
        if (c.escape)
            At(100, kEscapeKey);
        else if (!c.typed.empty())
        {
            At(100, Typed(c.typed));
            At(200, kEnterKey);
        }
        CImageFile image;
        // The area and the record are set before the open, because the info text is built from
        // them during it.
        image.SetSavedArea(c.firstSector, c.lastSector, 0);
        image.SetRecord(record);
        std::string name = m_folder + "Info.000";
        g_overwriteMode = 2;
        EXPECT_EQ(image.OpenImageSet(0x21, 0, name, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
                  c.result);
        if (c.result == kImageSetOpen)
        {
            EXPECT_EQ(g_imageInfoText, c.expected);
            image.CloseVolume();
        }
        // Keys that were not used are dropped, or they would answer the prompt of the next case.
        s_keys.clear();
    }
}

}  // namespace
