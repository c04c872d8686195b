// The image stream: records built and read back over in-memory byte sources
// and sinks, a real FAT-formatted fixture disk copied through the stream in
// requests of 1, 64, 127 and 128 sectors with holes and compared with cmp,
// and damaged streams that must end in the error path, never in a read or
// write outside the caller's buffer.
#include "engine/imaging/image_stream.h"
#include "engine/imaging/exchange_folder.h"

#include <gtest/gtest.h>

#include "engine/shell/exit_program.h"
#include "engine/shell/message_box.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "tests/disk/disk_image_fixture.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using disk_test::Quoted;
using disk_test::RunCommand;

// A sink that collects the stream; Rewind starts a new one.
class CMemorySink : public IImageByteSink
{
public:
    // Clears only the collected bytes. The call records in starts, sectorCounts and writes go on
    // across images, so a test can compare the requests of several images after the last one.
    int Rewind() override
    {
        ++rewinds;
        bytes.clear();
        return 0;
    }
    // Records the call before deciding whether to refuse it, so a refused write still counts in
    // writes and leaves its sector and count in the two lists. Only its bytes are missing.
    int Write(const uint8_t* data, uint32_t length, uint64_t startSector, uint32_t sectors) override
    {
        ++writes;
        starts.push_back(startSector);
        sectorCounts.push_back(sectors);
        // writes has already been raised for this call, so failFrom = 1 refuses the very first
        // write and failFrom = 5 lets four through. Zero turns the limit off.
        if (failWrites || (failFrom != 0 && writes >= failFrom))
            return 1;
        bytes.insert(bytes.end(), data, data + length);
        return 0;
    }

    std::vector<uint8_t> bytes;
    std::vector<uint64_t> starts;
    std::vector<uint32_t> sectorCounts;
    unsigned writes = 0;
    unsigned rewinds = 0;
    bool failWrites = false;
    // Fails the write with this number (1 = the first) and every later one.
    unsigned failFrom = 0;
};

// A source over a byte vector.
class CMemorySource : public IImageByteSource
{
public:
    // The vector is taken by value, so the source keeps its own bytes and a test may go on
    // changing or reading the sink it came from.
    explicit CMemorySource(std::vector<uint8_t> data) : bytes(std::move(data)) {}

    int Rewind() override
    {
        position = 0;
        return 0;
    }
    // At the end of the bytes this is a success with a short count, or with zero, as a file would
    // give. Only failReads makes it an error, and then neither the buffer nor the count is
    // touched.
    int Read(uint8_t* out, uint32_t length, uint32_t* got) override
    {
        if (failReads)
            return 1;
        const size_t n = std::min<size_t>(length, bytes.size() - position);
        std::memcpy(out, bytes.data() + position, n);
        position += n;
        *got = static_cast<uint32_t>(n);
        return 0;
    }
    uint64_t Length() const override { return bytes.size(); }

    std::vector<uint8_t> bytes;
    size_t position = 0;
    bool failReads = false;
};

// The standard fixes the output of mt19937, so the same length and seed give the same bytes on
// each run. Tests rely on this to build the expected data again instead of keeping a copy. The
// content changes kind every 4096 bytes, so a pattern of one to eight sectors is wholly random and
// hard to pack.
std::vector<uint8_t> Pattern(size_t length, uint32_t seed)
{
    std::vector<uint8_t> data(length);
    std::mt19937 random(seed);
    for (size_t i = 0; i < length; ++i) {
        // Half random, half repetitive: both packing paths are used.
        data[i] = (i / 4096) % 2 == 0 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(i % 7);
    }
    return data;
}

// Writes `count` sectors of `data` at `first` through a fresh stream.
int WriteAt(CImageStream& stream, uint64_t first, const std::vector<uint8_t>& data)
{
    // The sector count comes from the size of the data, so the data must be whole sectors: a
    // remainder below 512 bytes would be left out by the division. The buffer length passed on is
    // exactly the data, with no spare room.
    CCount64 sector(first);
    return stream.WriteSectors(sector, static_cast<uint32_t>(data.size() / 512), data.data(),
                               data.size());
}

// ---- Header ------------------------------------------------------------------

TEST(LinkBlockHeaderTest, IsLittleEndianTwelveBytes)
{
    // Each byte of the fields has its own value, so a swapped byte or field shows up in the
    // comparison. The position is split into a low 32-bit and a high 16-bit part, which join again
    // to 0x060504030201.
    const LinkBlockHeader header{0x04030201u, 0x0605, 0xE000, 0x0A09, 0x0C0B};
    uint8_t bytes[12] = {};
    StoreLinkBlockHeader(header, bytes);
    const uint8_t expected[12] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                  0x00, 0xE0, 0x09, 0x0A, 0x0B, 0x0C};
    EXPECT_EQ(std::memcmp(bytes, expected, 12), 0);
    const LinkBlockHeader back = LoadLinkBlockHeader(expected);
    EXPECT_EQ(HeaderPosition(back), 0x060504030201ull);
    EXPECT_EQ(back.marker, 0xE000);
    EXPECT_EQ(back.storedLength, 0x0A09);
    EXPECT_EQ(back.rawLength, 0x0C0B);
    EXPECT_FALSE(IsEndRecord(back));

    // An end record is just twelve bytes, the size of a header with no packed block behind it. A
    // reader must therefore test for it before it uses the lengths.
    std::vector<uint8_t> end;
    AppendEndRecord(end);
    ASSERT_EQ(end.size(), 12u);
    EXPECT_TRUE(IsEndRecord(LoadLinkBlockHeader(end.data())));
}

// Bytes 6..L+5 of a record are one complete packed block that the block
// compressor unpacks on its own, and the position holds 48 bits.
TEST(LinkBlockHeaderTest, RecordCarriesAWholePackedBlock)
{
    // 32,768 bytes are 64 sectors, the amount of data that one full record carries.
    const std::vector<uint8_t> data = Pattern(32768, 7);
    std::vector<uint8_t> record;
    // The value fills all 48 bits, so a position cut to 32 bits on the way would come back
    // different.
    const uint64_t sector = 0x123456789ABCull;
    const uint32_t size = AppendImageRecord(record, sector, data.data(), 32768);
    ASSERT_GT(size, 12u);
    ASSERT_EQ(record.size(), size);
    const LinkBlockHeader header = LoadLinkBlockHeader(record.data());
    EXPECT_EQ(HeaderPosition(header), sector);
    EXPECT_EQ(header.marker, kCompressedBlockMarker);
    // The stored length counts from byte 6, so it covers the marker, the two length fields and the
    // packed data, but not the six position bytes. The next record therefore starts storedLength +
    // 6 bytes after this one, a step that the tests below use again and again.
    EXPECT_EQ(header.storedLength + 6u, size);
    EXPECT_EQ(header.rawLength, 32768u);
    std::vector<uint8_t> out(32768);
    // The block is handed over from byte 6, header fields included, with storedLength as its size.
    // Passing the data from byte 12 or the whole record would not match what the unpacker expects.
    const DecompressResult result =
        TryDecompressBlock(out.data(), out.size(), record.data() + 6, header.storedLength);
    EXPECT_EQ(result.error, DecompressError::None);
    EXPECT_EQ(out, data);
}

// ---- Round trips of a real disk ---------------------------------------------

class ImageStreamDiskTest : public disk_test::CDiskImageTest
{
protected:
    // A 4 MiB disk: an MBR, a FAT partition at 1 MiB with a file of mixed
    // content, and zero sectors between (the holes).
    std::string MakeFixtureDisk()
    {
        // The partition starts at sector 2048, which is 1 MiB, and its 6144 sectors reach exactly
        // to the end of the 8192-sector disk.
        const std::string image = MakeImage("source.img", kSectors);
        Partition(image, "2048,6144,6\n");
        const std::string payload = m_folder + "payload.bin";
        const std::vector<uint8_t> bytes = Pattern(700 * 1024, 3);
        disk_test::WriteFileBytes(payload, std::string(bytes.begin(), bytes.end()));
        // mkfs.fat takes the offset in sectors but the size in 1 KiB blocks, so 3072 here is the
        // same 6144 sectors as in the partition table. The sbin folders are added because the PATH
        // of an ordinary user often lacks them.
        EXPECT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin mkfs.fat -F 12 --offset 2048 " + Quoted(image) +
                             " 3072 >/dev/null 2>&1")
                      .exitCode,
                  0);
        // mtools reads the @@1M suffix as the byte offset of the file system inside the image, so
        // it must agree with the partition start of 2048 sectors.
        EXPECT_EQ(RunCommand("mcopy -i " + Quoted(image + "@@1M") + " " + Quoted(payload) +
                             " ::PAYLOAD.BIN 2>&1")
                      .exitCode,
                  0);
        return image;
    }

    static constexpr uint64_t kSectors = 8192;
};

// Gives true for a length of zero. The disk copy uses it to find the holes, and the empty-image
// test to check what was filled in.
bool AllZero(const uint8_t* data, size_t length)
{
    return std::all_of(data, data + length, [](uint8_t b) { return b == 0; });
}

class ImageStreamRoundTrip : public ImageStreamDiskTest, public ::testing::WithParamInterface<uint32_t>
{
};

TEST_P(ImageStreamRoundTrip, CopiesTheDiskWithHolesAndBack)
{
    ZT_REQUIRE_TOOL("sfdisk");
    ZT_REQUIRE_TOOL("mkfs.fat");
    ZT_REQUIRE_TOOL("mcopy");
    const uint32_t count = GetParam();
    const std::string source = MakeFixtureDisk();
    const std::string original = disk_test::ReadFileBytes(source);
    ASSERT_EQ(original.size(), kSectors * 512);

    CMemorySink sink;
    CImageStream writer;
    writer.SetSink(&sink);
    unsigned skipped = 0;
    unsigned written = 0;
    uint64_t storedSectors = 0;
    // The last request may be shorter: with 127 sectors, 64 full requests cover 8128 sectors and
    // the 65th asks for the remaining 64.
    for (uint64_t first = 0; first < kSectors; first += count) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, kSectors - first));
        const auto* data = reinterpret_cast<const uint8_t*>(original.data()) + first * 512;
        // The request at sector 0 is written whatever it holds, because a write there is what
        // begins an image. Later zero ranges are left out and exist in the stream only as a jump
        // in the record positions.
        if (first != 0 && AllZero(data, n * 512u)) {
            ++skipped;  // the disk functions skip unused blocks: a hole
            continue;
        }
        // The caller's buffer is larger than the data, as the path needs.
        std::vector<uint8_t> buffer(n * 512u + 4096);
        std::memcpy(buffer.data(), data, n * 512u);
        CCount64 sector(first);
        const size_t before = sink.bytes.size();
        // The first argument of SectorIo chooses the direction: 1 writes to the sink, 0 reads from
        // the source. The sector is passed by reference, and a write must leave it as it was,
        // while a read may move it forward.
        ASSERT_EQ(writer.SectorIo(1, sector, n, buffer.data(), buffer.size()), 0) << first;
        EXPECT_EQ(sector.Value(), first);
        // Never a success that moved nothing (128 sectors are 65,536 bytes).
        EXPECT_GT(sink.bytes.size(), before + 12);
        ++written;
        storedSectors += n;
    }
    ASSERT_GT(skipped, 0u);
    EXPECT_EQ(writer.SectorsStored(), storedSectors);
    // On the writing side the image size counts whole records, position bytes included. It has to
    // be compared before the end record is added, since that goes straight into the sink's bytes
    // and the writer knows nothing of it.
    EXPECT_EQ(writer.ImageBytes().Value(), sink.bytes.size());
    AppendEndRecord(sink.bytes);

    // Read back as the copy loop does: ask for the next sector, take the
    // data where the stream says they belong, stop at the end of the image.
    const std::string target = MakeImage("target.img", kSectors);
    std::fstream out(target, std::ios::binary | std::ios::in | std::ios::out);
    CMemorySource input(sink.bytes);
    CImageStream reader;
    reader.SetSource(&input);
    // A read can return a whole block even when fewer sectors are asked for, so small requests
    // still get room for 32,768 bytes. Larger ones get their own size and the same 4096 bytes of
    // slack.
    std::vector<uint8_t> buffer(count < 64 ? 32768 + 4096 : count * 512u + 4096);
    uint64_t next = 0;
    unsigned records = 0;
    for (;;) {
        CCount64 sector(next);
        // The sector goes in as the next one wanted and comes out as the one where the data
        // belong. If sectors 100 to 199 were skipped, a request for 100 comes back with 200.
        const StreamReadResult result = reader.ReadSectors(sector, count, buffer.data(), buffer.size());
        ASSERT_EQ(result.status, StreamStatus::Ok) << next;
        // The end of the image is a success with no data, signalled in the high part of the
        // sector. It must be tested before the checks below, which would take the end for a broken
        // position or an empty read.
        if (sector.High() == kEndOfImageHigh)
            break;
        ASSERT_GE(sector.Value(), next);
        ASSERT_LE(sector.Value() * 512 + result.bytesUnpacked, kSectors * 512);
        // A successful read without data would leave next where it is, and the loop would ask for
        // the same sector again. The limit on the number of reads below is a second stop; the disk
        // has only 8192 sectors, so a correct run stays far under it.
        ASSERT_GT(result.bytesUnpacked, 0u);
        out.seekp(static_cast<std::streamoff>(sector.Value() * 512));
        out.write(reinterpret_cast<const char*>(buffer.data()), result.bytesUnpacked);
        // Moves on by what was unpacked, not by what was asked for, since the two can differ.
        next = sector.Value() + result.bytesUnpacked / 512;
        ASSERT_LT(++records, 100000u);
    }
    out.close();
    // This counts reads, not stored records. A request of 128 sectors is stored as two records,
    // yet one read gathers both, so reads and written requests must match one to one.
    EXPECT_EQ(records, written);
    // The skipped ranges were never written to the target, so the files are equal only if the
    // target already holds zeros there and all data landed at their own sectors.
    EXPECT_EQ(RunCommand("cmp " + Quoted(source) + " " + Quoted(target)).exitCode, 0);
    EXPECT_EQ(RunCommand("mdir -i " + Quoted(target + "@@1M") + " ::PAYLOAD.BIN >/dev/null 2>&1").exitCode, 0);
    // The read counted the packed block lengths of every record.
    uint64_t packed = 0;
    // Walks the stream record by record. The bound makes sure that twelve header bytes are there
    // before they are loaded, and the end record stops the walk before its length fields are used
    // as a step.
    for (size_t at = 0; at + 12 <= sink.bytes.size();) {
        const LinkBlockHeader h = LoadLinkBlockHeader(sink.bytes.data() + at);
        if (IsEndRecord(h))
            break;
        packed += h.storedLength;
        at += h.storedLength + 6u;
    }
    // The reader's count leaves out the six position bytes of each record, so it is smaller than
    // the writer's count for the same image. The two must not be compared directly.
    EXPECT_EQ(reader.ImageBytes().Value(), packed);
}

// The values sit around the block size: 1 sector is far less than a block, 64 is exactly one, 127
// is a full block and one of 63 sectors, and 128 is two full blocks, whose 65,536 bytes no longer
// fit a 16-bit count.
INSTANTIATE_TEST_SUITE_P(Requests, ImageStreamRoundTrip, ::testing::Values(1u, 64u, 127u, 128u));

// ---- Reads at the edges ------------------------------------------------------

TEST(ImageStreamTest, HoleMovesTheSectorForwardAndEndRecordEndsTheImage)
{
    CMemorySink sink;
    CImageStream writer;
    writer.SetSink(&sink);
    const std::vector<uint8_t> a = Pattern(64 * 512, 1);
    const std::vector<uint8_t> b = Pattern(64 * 512, 2);
    ASSERT_EQ(WriteAt(writer, 0, a), 0);
    ASSERT_EQ(WriteAt(writer, 1000, b), 0);
    AppendEndRecord(sink.bytes);

    CMemorySource input(sink.bytes);
    CImageStream reader;
    reader.SetSource(&input);
    std::vector<uint8_t> buffer(64 * 512 + 4096);
    CCount64 sector(0);
    ASSERT_EQ(reader.SectorIo(0, sector, 64, buffer.data(), buffer.size()), 0);
    EXPECT_EQ(sector.Value(), 0u);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), buffer.begin()));
    // Sector 64 was never written, so the reader skips to the next record and reports 1000 in the
    // same variable. A caller that ignored the new value would put the data in the wrong place.
    sector.Assign(64);
    ASSERT_EQ(reader.SectorIo(0, sector, 64, buffer.data(), buffer.size()), 0);
    EXPECT_EQ(sector.Value(), 1000u);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), buffer.begin()));
    // 1064 is the first sector after the second block, where only the end record is left.
    sector.Assign(1064);
    ASSERT_EQ(reader.SectorIo(0, sector, 64, buffer.data(), buffer.size()), 0);
    EXPECT_EQ(sector.High(), kEndOfImageHigh);
}

TEST(ImageStreamTest, EmptyImageReadsZeros)
{
    // A source without a single byte differs from one that starts with an end record: here the
    // read succeeds with zeros at the requested sector, while the end record reports the end of
    // the image. A header cut short is an error instead.
    CMemorySource input({});
    CImageStream reader;
    reader.SetSource(&input);
    std::vector<uint8_t> buffer(8 * 512, 0xAA);
    CCount64 sector(0);
    ASSERT_EQ(reader.SectorIo(0, sector, 4, buffer.data(), buffer.size()), 0);
    // Four sectors are 2048 bytes, half of the buffer. The rest was filled with 0xAA beforehand so
    // that zeroing too much would be seen.
    EXPECT_TRUE(AllZero(buffer.data(), 4 * 512));
    EXPECT_EQ(buffer[4 * 512], 0xAA);  // only count x 512 bytes
}

TEST_F(ImageStreamDiskTest, EndRecordFirstGivesTheEndOfTheImage)
{
    std::vector<uint8_t> stream;
    AppendEndRecord(stream);
    const std::string path = m_folder + "end.bin";
    disk_test::WriteFileBytes(path, std::string(stream.begin(), stream.end()));
    // Checks the stored form with an outside tool: each of the twelve bytes is 01. tr turns the
    // line end into a space and squeezes runs of spaces, hence the single space at each end of the
    // expected text.
    EXPECT_EQ(RunCommand("od -An -t x1 " + Quoted(path) + " | tr -s ' \\n' ' '").output,
              " 01 01 01 01 01 01 01 01 01 01 01 01 ");

    CMemorySource input(stream);
    CImageStream reader;
    reader.SetSource(&input);
    std::vector<uint8_t> buffer(4096);
    CCount64 sector(0);
    const StreamReadResult result = reader.ReadSectors(sector, 1, buffer.data(), buffer.size());
    EXPECT_EQ(result.status, StreamStatus::Ok);
    // Nothing is unpacked although the status is Ok, so callers must look at the sector before
    // they treat zero bytes as a lack of progress.
    EXPECT_EQ(result.bytesUnpacked, 0u);
    EXPECT_EQ(sector.High(), kEndOfImageHigh);
}

TEST(ImageStreamTest, OneSectorReadTakesAWholeBlock)
{
    CMemorySink sink;
    CImageStream writer;
    writer.SetSink(&sink);
    const std::vector<uint8_t> data = Pattern(64 * 512, 5);
    ASSERT_EQ(WriteAt(writer, 0, data), 0);
    AppendEndRecord(sink.bytes);
    CMemorySource input(sink.bytes);
    CImageStream reader;
    reader.SetSource(&input);
    std::vector<uint8_t> buffer(32768 + 4096);
    CCount64 sector(0);
    // The block is the smallest unit the reader delivers. One sector is asked for, but the record
    // holds 64, so 32,768 bytes arrive and the caller has to provide room for them.
    const StreamReadResult result = reader.ReadSectors(sector, 1, buffer.data(), buffer.size());
    EXPECT_EQ(result.status, StreamStatus::Ok);
    EXPECT_EQ(result.bytesUnpacked, 32768u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
}

TEST(ImageStreamTest, EndMarkWriteEndsTheImage)
{
    CMemorySink sink;
    CImageStream writer;
    writer.SetSink(&sink);
    ASSERT_EQ(WriteAt(writer, 0, Pattern(512, 9)), 0);
    // A write at kEndMarkSector is another way to close an image: it goes through the normal write
    // path and becomes an ordinary record with one packed sector of zeros. No end record follows
    // here, so the reader has to recognise the mark by its position alone.
    ASSERT_EQ(WriteAt(writer, kEndMarkSector, std::vector<uint8_t>(512, 0)), 0);
    // The second record begins right behind the first, at its stored length plus the six position
    // bytes. The next check makes sure that more than a bare header lies there.
    const size_t second = LoadLinkBlockHeader(sink.bytes.data()).storedLength + 6u;
    ASSERT_LT(second + 12, sink.bytes.size());
    EXPECT_EQ(LoadLinkBlockHeader(sink.bytes.data() + second).positionHigh, kEndMarkHigh16);
    CMemorySource input(sink.bytes);
    CImageStream reader;
    reader.SetSource(&input);
    std::vector<uint8_t> buffer(32768 + 4096);
    CCount64 sector(0);
    // The one data sector still arrives normally although the record behind it is the mark. The
    // end is reported only by the following read, and the mark's zeros are not handed out as data.
    ASSERT_EQ(reader.SectorIo(0, sector, 1, buffer.data(), buffer.size()), 0);
    EXPECT_EQ(sector.Value(), 0u);
    sector.Assign(1);
    ASSERT_EQ(reader.SectorIo(0, sector, 1, buffer.data(), buffer.size()), 0);
    EXPECT_EQ(sector.High(), kEndOfImageHigh);
}

// Requests beyond 16-bit byte counts are carried whole (200 sectors are
// 102,400 bytes, four records), never cut.
TEST(ImageStreamTest, LargeRequestsKeepTheirFullSize)
{
    CMemorySink sink;
    CImageStream writer;
    writer.SetSink(&sink);
    // The 102,400 bytes split into three blocks of 32,768 and one of 4096. A count cut to 16 bits
    // would come out as 36,864.
    const std::vector<uint8_t> data = Pattern(200 * 512, 11);
    ASSERT_EQ(WriteAt(writer, 0, data), 0);
    AppendEndRecord(sink.bytes);
    CMemorySource input(sink.bytes);
    CImageStream reader;
    reader.SetSource(&input);
    std::vector<uint8_t> buffer(data.size() + 4096);
    CCount64 sector(0);
    const StreamReadResult result = reader.ReadSectors(sector, 200, buffer.data(), buffer.size());
    ASSERT_EQ(result.status, StreamStatus::Ok);
    EXPECT_EQ(result.bytesUnpacked, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
}

// ---- Writes ------------------------------------------------------------------

// Packing beside the copy must not change a byte of the stream: the same
// requests (with a new image begun at sector 0 in the middle) give the same
// records in the same order as packing in line.
TEST(ImageStreamTest, PipelinedPackingGivesTheSameStream)
{
    struct Request
    {
        uint64_t sector;
        uint32_t count;
    };
    // First come 47 requests of 64 sectors from sector 0, then a hole and a single sector, then a
    // second image of 7 sectors followed by seven requests of 128. The uneven start at 7 shifts
    // all later requests off the 64-sector boundaries.
    std::vector<Request> requests;
    for (uint64_t at = 0; at < 3000; at += 64)
        requests.push_back({at, 64});
    requests.push_back({5000, 1});
    requests.push_back({0, 7});  // a new image
    for (uint64_t at = 7; at < 900; at += 128)
        requests.push_back({at, 128});
    CMemorySink inLine;
    CMemorySink pipelined;
    CImageStream first;
    first.SetSink(&inLine);
    CImageStream second;
    second.SetSink(&pipelined);
    second.SetPipelined(true);
    std::vector<uint8_t> buffer(128 * 512 + 4096);
    for (const Request& request : requests)
    {
        // The seed follows the sector, so different requests carry different data and a swapped
        // order would change the stream.
        const std::vector<uint8_t> data = Pattern(size_t(request.count) * 512, uint32_t(request.sector * 7 + 1));
        std::copy(data.begin(), data.end(), buffer.begin());
        CCount64 a(request.sector);
        // Each stream gets its own sector variable because SectorIo takes it by reference, and a
        // change made by the first call must not reach the second.
        CCount64 b(request.sector);
        ASSERT_EQ(first.SectorIo(1, a, request.count, buffer.data(), buffer.size()), 0);
        ASSERT_EQ(second.SectorIo(1, b, request.count, buffer.data(), buffer.size()), 0);
        // The caller's buffer is its own again at once.
        std::fill(buffer.begin(), buffer.end(), uint8_t(0xEE));
    }
    // The last blocks may still be waiting to be packed or written when SectorIo returns. Without
    // the flush the comparison could run against an incomplete sink.
    ASSERT_EQ(second.FlushPending(), 0);
    EXPECT_EQ(pipelined.rewinds, inLine.rewinds);
    // A rewind empties the collected bytes but not this list, so the order of the requests is
    // compared over both images, while the byte comparison covers what was collected since the
    // last rewind.
    EXPECT_EQ(pipelined.starts, inLine.starts);
    EXPECT_TRUE(pipelined.bytes == inLine.bytes);
    EXPECT_EQ(second.ImageBytes().Value(), first.ImageBytes().Value());
    EXPECT_EQ(second.SectorsStored(), first.SectorsStored());
}

// A write the sink refuses fails the stream: a later write or the flush
// says so, and nothing after it reaches the sink.
TEST(ImageStreamTest, PipelinedWriteFailureIsNeverLost)
{
    // The loop below makes 20 writes. The first three values fail the first, second and fifth of
    // them, and 40 is never reached, which gives the undisturbed run for comparison.
    for (unsigned failing : {1u, 2u, 5u, 40u})
    {
        SCOPED_TRACE(failing);
        CMemorySink sink;
        sink.failFrom = failing;
        CImageStream stream;
        stream.SetSink(&sink);
        stream.SetPipelined(true);
        std::vector<uint8_t> buffer = Pattern(64 * 512 + 4096, failing);
        bool failed = false;
        for (uint64_t at = 0; at < 20 * 64 && !failed; at += 64)
        {
            CCount64 sector(at);
            // In pipelined mode the call may return before its own write reaches the sink, so a
            // refusal can surface one or more requests later. The loop stops as soon as it is
            // told.
            failed = stream.SectorIo(1, sector, 64, buffer.data(), buffer.size()) != 0;
        }
        // Called even when a request has already failed, because the flush must report the failure
        // too and must not hide it behind a success.
        const int flushed = stream.FlushPending();
        if (failing <= 20)
        {
            EXPECT_TRUE(failed || flushed != 0) << "a refused write was taken as written";
            EXPECT_NE(flushed, 0);
            // The sink counts the refused write itself, so equality means that not one further
            // call was made, not even for blocks already packed and waiting.
            EXPECT_EQ(sink.writes, failing) << "writes went on after the refused one";
        }
        else
        {
            EXPECT_FALSE(failed);
            EXPECT_EQ(flushed, 0);
            EXPECT_EQ(sink.writes, 20u);
        }
        // Once failed, it stays failed.
        CCount64 more(64 * 30);
        if (failing <= 20)
        {
            // The flush has reported the error by now but has not cleared it. A new request at a
            // later sector is still refused.
            EXPECT_EQ(stream.SectorIo(1, more, 64, buffer.data(), buffer.size()), 1);
        }
    }
}

TEST(ImageStreamTest, EachRequestTellsTheSinkItsFirstSectorAndCount)
{
    CMemorySink sink;
    CImageStream writer;
    writer.SetSink(&sink);
    // The largest request needs 100 sectors, and the spare 4096 bytes are added behind them as
    // zeros. The same data serves all four requests, since only the reported positions matter
    // here.
    std::vector<uint8_t> buffer = Pattern(100 * 512, 5);
    buffer.resize(buffer.size() + 4096);
    struct Request
    {
        uint64_t sector;
        uint32_t count;
    };
    // A hole between the second and the third request; the last lies
    // beyond 32 bits.
    const Request requests[] = {{0, 1}, {1, 64}, {900, 100}, {0x123456789ull, 7}};
    for (const Request& request : requests)
    {
        CCount64 sector(request.sector);
        ASSERT_EQ(writer.SectorIo(1, sector, request.count, buffer.data(), buffer.size()), 0);
    }
    // One request makes one sink write, however many records it holds: the 100 sectors are 51,200
    // bytes and so two records, but they arrive together with the request's first sector and full
    // count.
    ASSERT_EQ(sink.starts.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(sink.starts[i], requests[i].sector) << i;
        EXPECT_EQ(sink.sectorCounts[i], requests[i].count) << i;
    }
}

TEST(ImageStreamTest, SimulationWritesNothingButCounts)
{
    const std::vector<uint8_t> data = Pattern(128 * 512, 4);
    CMemorySink realSink;
    CImageStream real;
    real.SetSink(&realSink);
    ASSERT_EQ(WriteAt(real, 0, data), 0);

    CMemorySink sink;
    CImageStream simulated;
    simulated.SetSink(&sink);
    simulated.SetSimulation(kSimulationOn);
    ASSERT_EQ(WriteAt(simulated, 0, data), 0);
    // The write at sector 0 begins an image, yet in simulation the sink is neither written nor
    // rewound, so an existing image behind it would stay as it is.
    EXPECT_EQ(sink.writes, 0u);
    EXPECT_EQ(sink.rewinds, 0u);
    EXPECT_TRUE(sink.bytes.empty());
    // The simulated size equals the bytes a real run stored, record headers included, so it can
    // stand for the space the image will need.
    EXPECT_EQ(simulated.ImageBytes().Value(), realSink.bytes.size());
    EXPECT_EQ(simulated.SectorsStored(), 128u);
}

TEST(ImageStreamTest, WriteFailuresAreFailures)
{
    const std::vector<uint8_t> data = Pattern(64 * 512, 4);
    CMemorySink sink;
    CImageStream stream;
    stream.SetSink(&sink);
    CCount64 sector(5);
    // A request for zero sectors is an error and not an empty success. The casts are needed
    // because SectorIo serves both directions and takes a buffer it could write to.
    EXPECT_EQ(stream.SectorIo(1, sector, 0, const_cast<uint8_t*>(data.data()), data.size()), 1);
    // More sectors than the buffer holds.
    EXPECT_EQ(stream.SectorIo(1, sector, 65, const_cast<uint8_t*>(data.data()), data.size()), 1);
    EXPECT_EQ(stream.SectorIo(1, sector, 1, nullptr, 512), 1);
    // All three bad requests are turned away before the sink is called, so they leave no partial
    // record behind.
    EXPECT_EQ(sink.writes, 0u);
    sink.failWrites = true;
    // Without pipelining, the call whose write is refused is itself the one that fails. No flush
    // is needed to learn of it.
    EXPECT_EQ(stream.SectorIo(1, sector, 64, const_cast<uint8_t*>(data.data()), data.size()), 1);
    CImageStream noSink;
    // A stream without a sink gives the same error result instead of using a null pointer.
    EXPECT_EQ(noSink.SectorIo(1, sector, 64, const_cast<uint8_t*>(data.data()), data.size()), 1);
}

TEST(ImageStreamTest, ReadErrorOfTheSourceFailsTheRequest)
{
    CMemorySink sink;
    CImageStream writer;
    writer.SetSink(&sink);
    ASSERT_EQ(WriteAt(writer, 0, Pattern(64 * 512, 4)), 0);
    CMemorySource input(sink.bytes);
    input.failReads = true;
    CImageStream reader;
    reader.SetSource(&input);
    std::vector<uint8_t> buffer(32768 + 4096);
    CCount64 sector(0);
    // A source that cannot be read gives a plain error result to the caller. This differs from a
    // damaged record, which goes to the fatal handler or ends the process.
    EXPECT_EQ(reader.SectorIo(0, sector, 64, buffer.data(), buffer.size()), 1);
}

// ---- Damaged streams ---------------------------------------------------------

struct CorruptCase
{
    // Also used as the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    // A plain function pointer. The lambdas in the table convert to it because they capture
    // nothing.
    void (*damage)(std::vector<uint8_t>& stream);
    uint32_t count;          // sectors asked for
    size_t bufferLength;     // the caller's buffer
    StreamStatus expected;
    bool zeros = false;      // the stream holds zero sectors (tiny packed blocks)
};

// Writes little-endian, the byte order of the header. In a record, offset 6 is the marker, 8 the
// stored length and 10 the unpacked length. There is no range check, so at + 1 must lie inside the
// vector.
void PutU16At(std::vector<uint8_t>& s, size_t at, uint16_t v)
{
    s[at] = static_cast<uint8_t>(v);
    s[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Needs at least twelve bytes. The whole record is six bytes longer than the value returned, so
// FirstLength + 6 is where the second record starts.
uint16_t FirstLength(const std::vector<uint8_t>& s)
{
    return LoadLinkBlockHeader(s.data()).storedLength;
}

// A stored length must cover at least the six header bytes it counts, so 5 and 0 both fail. An
// unpacked length of 40,000 fits the 70,000-byte buffer and the request of 128 sectors, so the
// size checks pass and only unpacking shows the mismatch, hence CorruptBlock. Two rows cut the
// stream after the first record, four or twelve bytes into the next header: reading a block is
// complete only once the following header is there. In the last row two blocks give 65,536 bytes,
// but 127 sectors allow 65,024.
const CorruptCase kCorruptCases[] = {
    {"LengthBelowHeader", [](std::vector<uint8_t>& s) { PutU16At(s, 8, 5); }, 64, 36864,
     StreamStatus::SizeError},
    {"LengthZero", [](std::vector<uint8_t>& s) { PutU16At(s, 8, 0); }, 64, 36864, StreamStatus::SizeError},
    {"LengthBeyondTheBuffer", [](std::vector<uint8_t>& s) { PutU16At(s, 8, 0xFFFF); }, 64, 36864,
     StreamStatus::SizeError},
    {"HugeUnpackedLength", [](std::vector<uint8_t>& s) { PutU16At(s, 10, 0xFFFF); }, 64, 36864,
     StreamStatus::SizeError},
    {"UnpackedLengthZero", [](std::vector<uint8_t>& s) { PutU16At(s, 10, 0); }, 64, 36864,
     StreamStatus::SizeError},
    {"UnpackedLengthNotTheBlocks", [](std::vector<uint8_t>& s) { PutU16At(s, 10, 40000); }, 128, 70000,
     StreamStatus::CorruptBlock},
    {"NotAPackedBlock", [](std::vector<uint8_t>& s) { PutU16At(s, 6, 0x1234); }, 64, 36864,
     StreamStatus::SizeError},
    {"TruncatedInTheFirstHeader", [](std::vector<uint8_t>& s) { s.resize(5); }, 64, 36864,
     StreamStatus::SizeError},
    {"TruncatedInTheBlock", [](std::vector<uint8_t>& s) { s.resize(FirstLength(s) / 2); }, 64, 36864,
     StreamStatus::SizeError},
    {"NoHeaderAfterTheLastBlock", [](std::vector<uint8_t>& s) { s.resize(FirstLength(s) + 6u + 4u); }, 64,
     36864, StreamStatus::SizeError},
    {"SecondBlockMissing", [](std::vector<uint8_t>& s) { s.resize(FirstLength(s) + 6u + 12u); }, 128, 70000,
     StreamStatus::SizeError},
    // Two 64-sector blocks for a request of 127 sectors: more than asked.
    // A valid block of 32,768 zero bytes packs to a few bytes; a one-sector
    // read into a 4 KB buffer has no room for what it unpacks to.
    {"BlockLargerThanTheBuffer", [](std::vector<uint8_t>& s) { (void)s; }, 1, 4096, StreamStatus::SizeError,
     true},
    {"MoreThanAsked", [](std::vector<uint8_t>& s) { (void)s; }, 127, 70000, StreamStatus::SizeError},
};

class ImageStreamCorrupt : public ::testing::TestWithParam<CorruptCase>
{
};

TEST_P(ImageStreamCorrupt, EndsInTheErrorPath)
{
    const CorruptCase& c = GetParam();
    // Two 64-sector writes, then the end record.
    CMemorySink sink;
    CImageStream writer;
    writer.SetSink(&sink);
    ASSERT_EQ(WriteAt(writer, 0, c.zeros ? std::vector<uint8_t>(64 * 512) : Pattern(64 * 512, 21)), 0);
    ASSERT_EQ(WriteAt(writer, 64, c.zeros ? std::vector<uint8_t>(64 * 512) : Pattern(64 * 512, 22)), 0);
    AppendEndRecord(sink.bytes);
    if (c.zeros) {
        // The packed record has to fit the small buffer, otherwise the case would fail on the
        // stored length and never reach the check of the unpacked length.
        ASSERT_LT(FirstLength(sink.bytes) + 6u, c.bufferLength);
    }
    std::vector<uint8_t> stream = sink.bytes;
    // The damage is done on a copy, after both writes and the end record, so a row changes just
    // what its lambda touches.
    c.damage(stream);

    CMemorySource input(stream);
    CImageStream reader;
    reader.SetSource(&input);
    // Exactly the length given, so any access beyond it is caught.
    std::vector<uint8_t> buffer(c.bufferLength);
    CCount64 sector(0);
    const StreamReadResult result = reader.ReadSectors(sector, c.count, buffer.data(), buffer.size());
    EXPECT_EQ(result.status, c.expected) << c.name;
    // Even on failure the reported byte count must stay within the buffer, since a caller may use
    // it to see how far the read got.
    EXPECT_LE(result.bytesUnpacked, buffer.size());
}

INSTANTIATE_TEST_SUITE_P(Table, ImageStreamCorrupt, ::testing::ValuesIn(kCorruptCases),
                         [](const ::testing::TestParamInfo<CorruptCase>& row) { return row.param.name; });

// ---- The fatal end -----------------------------------------------------------

uint32_t g_fatalCode = 0;
std::string g_fatalText;
unsigned g_fatalCalls = 0;

// Unlike the normal fatal end, this handler returns. SectorIo then carries on and gives its caller
// the error result, which lets a test look at the code and text within the same process.
void RecordFatal(uint32_t code, const std::string& text)
{
    g_fatalCode = code;
    g_fatalText = text;
    ++g_fatalCalls;
}

// A stored length of 3 is below the six header bytes it must cover, so the first record already
// fails and no end record is needed. The check is an EXPECT because ASSERT can only be used in
// functions that return nothing.
std::vector<uint8_t> DamagedStream()
{
    CMemorySink sink;
    CImageStream writer;
    writer.SetSink(&sink);
    EXPECT_EQ(WriteAt(writer, 0, Pattern(64 * 512, 21)), 0);
    PutU16At(sink.bytes, 8, 3);
    return sink.bytes;
}

class ImageStreamFatalTest : public ::testing::Test
{
protected:
    // The message texts must be loaded before a test compares the fatal text with the catalogue.
    // Loading once per suite is enough.
    static void SetUpTestSuite() { ASSERT_EQ(LoadMessageFileFrom(ZT_BUILT_ENGINE, "/nonexistent"), 0); }
    // Puts the normal fatal end back. The handler is shared by the whole process, so leaving the
    // recorder in place would keep the exit test from seeing a real exit.
    void TearDown() override { SetStreamFatalHandler(nullptr); }
};

TEST_F(ImageStreamFatalTest, SizeErrorGoesToTheHandlerWithCode21AndMessage907)
{
    SetStreamFatalHandler(&RecordFatal);
    // The counters are globals and keep their values between tests, so each test that counts calls
    // has to start from zero.
    g_fatalCalls = 0;
    CMemorySource input(DamagedStream());
    CImageStream reader;
    reader.SetSource(&input);
    std::vector<uint8_t> buffer(36864);
    CCount64 sector(0);
    EXPECT_EQ(reader.SectorIo(0, sector, 64, buffer.data(), buffer.size()), 1);
    EXPECT_EQ(g_fatalCalls, 1u);
    EXPECT_EQ(g_fatalCode, kExitDiskFunction);
    EXPECT_FALSE(g_fatalText.empty());
    EXPECT_EQ(g_fatalText, GetMessageTextByNumber(kMsgDataBlockSizeError));
}

TEST_F(ImageStreamFatalTest, SizeErrorEndsTheEngineWithCode21)
{
    // The threadsafe style starts the test program anew for the child process instead of
    // continuing from a plain fork, which is the dependable way when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No handler is set here, so the damaged record must end the child process itself. If SectorIo
    // returned, the block would run to its end and the test would fail.
    EXPECT_EXIT(
        {
            CMemorySource input(DamagedStream());
            CImageStream reader;
            reader.SetSource(&input);
            std::vector<uint8_t> buffer(36864);
            CCount64 sector(0);
            reader.SectorIo(0, sector, 64, buffer.data(), buffer.size());
        },
        ::testing::ExitedWithCode(21), "");
}

// ---- The exchange folder -----------------------------------------------------

TEST(ExchangeNameTest, LettersRunAToPAndWrap)
{
    // The low four bits of the flags choose the letter, 0 for A up to 15 for P, and the bits above
    // them hold the direction. Both directions use the same names, which is how the two sides find
    // each other's files.
    EXPECT_EQ(ExchangeFileName(kLinkFlagReadsExchange), "VIRTUALA.sec");
    EXPECT_EQ(ExchangeFileName(kLinkFlagWritesExchange | 15), "VIRTUALP.sec");
    uint8_t flags = kLinkFlagWritesExchange;
    std::vector<std::string> names;
    for (int i = 0; i < 16; ++i) {
        names.push_back(ExchangeFileName(flags));
        flags = AdvanceExchangeLetter(flags);
    }
    EXPECT_EQ(flags, kLinkFlagWritesExchange);  // wrapped, the mode bit kept
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    // std::unique only finds equal neighbours, so the names are sorted first. It returns the old
    // end when all sixteen differ.
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(names.front(), "VIRTUALA.sec");
    EXPECT_EQ(names.back(), "VIRTUALP.sec");
}

class ExchangeFolderTest : public disk_test::CDiskImageTest
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(LoadMessageFileFrom(ZT_BUILT_ENGINE, "/nonexistent"), 0); }

    // Builds what one exchange file holds: the records of one request, one for each 64 sectors or
    // part of them, with no end record behind them.
    std::vector<uint8_t> Records(uint64_t first, uint32_t sectors, uint32_t seed)
    {
        std::vector<uint8_t> out;
        const std::vector<uint8_t> data = Pattern(sectors * 512u, seed);
        EXPECT_GT(AppendImageRecords(out, first, data.data(), static_cast<uint32_t>(data.size())), 0u);
        return out;
    }

    std::string Listing()
    {
        // The -A option also lists names that begin with a dot, so a forgotten temporary file
        // would show up. Each name ends in a space, and an empty folder gives an empty text.
        return RunCommand("ls -A " + Quoted(m_folder) + " | sort | tr '\\n' ' '").output;
    }
};

TEST_F(ExchangeFolderTest, PeekLeavesTheFileAndConsumeTakesItAndTheNext)
{
    CExchangeFolder writer;
    CExchangeFolder reader;
    ASSERT_EQ(writer.Open(m_folder), 0);
    ASSERT_EQ(reader.Open(m_folder), 0);
    writer.SetLinkFlags(kLinkFlagWritesExchange);
    reader.SetLinkFlags(kLinkFlagReadsExchange);
    const std::vector<uint8_t> first = Records(0, 1, 1);
    // Starts at sector 1, right behind the first file, and its 128 sectors make two records in one
    // file.
    const std::vector<uint8_t> second = Records(1, 128, 2);
    ASSERT_EQ(writer.Send(first.data(), static_cast<uint32_t>(first.size())), ExchangeStatus::Ok);
    ASSERT_EQ(writer.Send(second.data(), static_cast<uint32_t>(second.size())), ExchangeStatus::Ok);
    EXPECT_EQ(Listing(), "VIRTUALA.sec VIRTUALB.sec ");
    // The file may be read and written by its owner only.
    EXPECT_EQ(RunCommand("stat -c %a " + Quoted(m_folder + "VIRTUALA.sec")).output, "600\n");
    EXPECT_EQ(disk_test::ReadFileBytes(m_folder + "VIRTUALB.sec"), std::string(second.begin(), second.end()));

    std::vector<uint8_t> file;
    for (int i = 0; i < 3; ++i) {
        // The last argument decides whether the file is consumed. With false the letter stays too,
        // so repeated calls return the same file A; with true the file is deleted and the reader
        // moves on to the next letter.
        ASSERT_EQ(reader.Receive(file, 70000, false), ExchangeStatus::Ok);
        EXPECT_EQ(file, first);
    }
    EXPECT_EQ(Listing(), "VIRTUALA.sec VIRTUALB.sec ");
    ASSERT_EQ(reader.Receive(file, 70000, true), ExchangeStatus::Ok);
    EXPECT_EQ(Listing(), "VIRTUALB.sec ");
    ASSERT_EQ(reader.Receive(file, 70000, true), ExchangeStatus::Ok);
    EXPECT_EQ(file, second);
    EXPECT_EQ(Listing(), "");
    // Two files were consumed, so the letter stands at 2, which is C. The three peeks did not
    // count.
    EXPECT_EQ(reader.LinkFlags(), kLinkFlagReadsExchange | 2);

    // Every record of the file is unpacked, not only the first.
    std::vector<uint8_t> out(128 * 512);
    CCount64 sector;
    const StreamReadResult result = UnpackExchangeRecords(file.data(), file.size(), out.data(), out.size(), sector);
    ASSERT_EQ(result.status, StreamStatus::Ok);
    EXPECT_EQ(result.bytesUnpacked, 128u * 512u);
    // The sector comes back from the first record. The later records have to follow on from it and
    // only add to the data.
    EXPECT_EQ(sector.Value(), 1u);
    EXPECT_EQ(out, Pattern(128 * 512, 2));
}

TEST_F(ExchangeFolderTest, WriterWaitsAfterSixteenUnreadFilesAndNeverReplacesOne)
{
    CExchangeFolder writer;
    ASSERT_EQ(writer.Open(m_folder), 0);
    writer.SetLinkFlags(kLinkFlagWritesExchange);
    // Sixteen files use up all letters, so the next one needs A again. The short timeout keeps
    // this wait brief when nobody takes the file.
    writer.SetTimeoutMs(300);
    for (uint32_t i = 0; i < 16; ++i) {
        const std::vector<uint8_t> records = Records(i * 64, 64, i);
        ASSERT_EQ(writer.Send(records.data(), static_cast<uint32_t>(records.size())), ExchangeStatus::Ok) << i;
    }
    const std::string firstFile = disk_test::ReadFileBytes(m_folder + "VIRTUALA.sec");
    const std::vector<uint8_t> late = Records(16 * 64, 64, 99);
    EXPECT_EQ(writer.Send(late.data(), static_cast<uint32_t>(late.size())), ExchangeStatus::TimedOut);
    EXPECT_EQ(LastMessageBoxText(), GetMessageTextByNumber(kMsgVirtualSendTimeout));
    // The unread file must survive the failed send unchanged, because the reader has not seen its
    // data yet.
    EXPECT_EQ(disk_test::ReadFileBytes(m_folder + "VIRTUALA.sec"), firstFile);
    EXPECT_EQ(RunCommand("ls -A " + Quoted(m_folder) + " | wc -l").output, "16\n");  // no temporary left

    // Once the reader takes A, the same request goes through.
    CExchangeFolder reader;
    ASSERT_EQ(reader.Open(m_folder), 0);
    std::vector<uint8_t> file;
    ASSERT_EQ(reader.Receive(file, 70000, true), ExchangeStatus::Ok);
    // A send that timed out does not advance the letter. The retry therefore uses A, which the
    // reader has just freed, and the order of the files is kept.
    EXPECT_EQ(writer.Send(late.data(), static_cast<uint32_t>(late.size())), ExchangeStatus::Ok);
    EXPECT_EQ(disk_test::ReadFileBytes(m_folder + "VIRTUALA.sec"), std::string(late.begin(), late.end()));
}

TEST_F(ExchangeFolderTest, TemporaryFilesAreNeverTaken)
{
    // Neither a name with a leading dot nor one with a further suffix counts as the expected file.
    // The receive is told to consume, so a wrong match would also delete it.
    disk_test::WriteFileBytes(m_folder + ".VIRTUALA.sec.4242.tmp", std::string(100, 'x'));
    disk_test::WriteFileBytes(m_folder + "VIRTUALA.sec.tmp", std::string(100, 'x'));
    disk_test::WriteFileBytes(m_folder + "VIRTUALA.sec", "");  // created but not yet filled
    CExchangeFolder reader;
    ASSERT_EQ(reader.Open(m_folder), 0);
    reader.SetTimeoutMs(200);
    std::vector<uint8_t> file;
    EXPECT_EQ(reader.Receive(file, 70000, true), ExchangeStatus::TimedOut);
    EXPECT_TRUE(file.empty());
    EXPECT_EQ(LastMessageBoxText(), GetMessageTextByNumber(kMsgVirtualReceiveError));
    EXPECT_EQ(Listing(), ".VIRTUALA.sec.4242.tmp VIRTUALA.sec VIRTUALA.sec.tmp ");
}

TEST_F(ExchangeFolderTest, OversizeFileIsRefusedAndLeftAlone)
{
    disk_test::WriteFileBytes(m_folder + "VIRTUALA.sec", std::string(5000, 'x'));
    CExchangeFolder reader;
    ASSERT_EQ(reader.Open(m_folder), 0);
    std::vector<uint8_t> file;
    // 5000 bytes exceed the limit of 4096. Although consuming is asked for, the file is not
    // deleted and the letter does not move, so a later call with more room can still take it.
    EXPECT_EQ(reader.Receive(file, 4096, true), ExchangeStatus::TooLarge);
    EXPECT_EQ(Listing(), "VIRTUALA.sec ");
    EXPECT_EQ(reader.LinkFlags(), 0);
}

TEST_F(ExchangeFolderTest, GroupOrWorldWritableFolderIsReported)
{
    CExchangeFolder folder;
    ASSERT_EQ(::chmod(m_folder.c_str(), 0700), 0);
    ASSERT_EQ(folder.Open(m_folder), 0);
    EXPECT_FALSE(folder.OthersCanWrite());
    ASSERT_EQ(::chmod(m_folder.c_str(), 0777), 0);
    // The mode was changed after Open, and the answer follows at once without opening the folder
    // again.
    EXPECT_TRUE(folder.OthersCanWrite());
}

TEST(ExchangeRecordsTest, EndMarkFileEndsTheImage)
{
    std::vector<uint8_t> file;
    const std::vector<uint8_t> zeros(512);
    ASSERT_GT(AppendImageRecord(file, kEndMarkSector, zeros.data(), 512), 0u);
    std::vector<uint8_t> out(512);
    CCount64 sector;
    // The mark's 512 zeros are no image data. The call succeeds, and the end shows only in the
    // high part of the sector, as it does when reading a stream.
    EXPECT_EQ(UnpackExchangeRecords(file.data(), file.size(), out.data(), out.size(), sector).status,
              StreamStatus::Ok);
    EXPECT_EQ(sector.High(), kEndOfImageHigh);
}

struct ExchangeCorruptCase
{
    const char* name;
    void (*damage)(std::vector<uint8_t>& file);
    // The size of the output buffer. The intact file unpacks to 65,536 bytes, so all rows but one
    // leave exactly enough room.
    size_t room;
};

// The file holds two records of 32,768 bytes each. A room of 40,000 takes the first and leaves
// only 7232 for the second. In the last row the lowest bit of the second position is flipped, so
// 128 becomes 129 and no longer follows the 64 sectors that start at 64; both blocks are intact,
// and only the order check can notice.
const ExchangeCorruptCase kExchangeCorruptCases[] = {
    {"LengthBelowHeader", [](std::vector<uint8_t>& f) { PutU16At(f, 8, 4); }, 65536},
    {"LengthBeyondTheFile", [](std::vector<uint8_t>& f) { PutU16At(f, 8, 0xFFFF); }, 65536},
    {"HugeUnpackedLength", [](std::vector<uint8_t>& f) { PutU16At(f, 10, 0xFFFF); }, 65536},
    {"NoRoomForTheSecondBlock", [](std::vector<uint8_t>& f) { (void)f; }, 40000},
    {"TruncatedFile", [](std::vector<uint8_t>& f) { f.resize(f.size() - 1); }, 65536},
    {"ShorterThanAHeader", [](std::vector<uint8_t>& f) { f.resize(11); }, 65536},
    {"SecondRecordOutOfOrder",
     [](std::vector<uint8_t>& f) { f[FirstLength(f) + 6u] ^= 0x01; }, 65536},
};

class ExchangeRecordsCorrupt : public ::testing::TestWithParam<ExchangeCorruptCase>
{
};

TEST_P(ExchangeRecordsCorrupt, GivesTheErrorResult)
{
    const ExchangeCorruptCase& c = GetParam();
    std::vector<uint8_t> file;
    const std::vector<uint8_t> data = Pattern(128 * 512, 31);
    ASSERT_GT(AppendImageRecords(file, 64, data.data(), static_cast<uint32_t>(data.size())), 0u);
    c.damage(file);
    std::vector<uint8_t> out(c.room);
    CCount64 sector;
    const StreamReadResult result = UnpackExchangeRecords(file.data(), file.size(), out.data(), out.size(), sector);
    // Only the fact of a failure is fixed here, not its kind, so the rows do not tie down which
    // check comes first.
    EXPECT_NE(result.status, StreamStatus::Ok) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, ExchangeRecordsCorrupt, ::testing::ValuesIn(kExchangeCorruptCases),
                         [](const ::testing::TestParamInfo<ExchangeCorruptCase>& row) { return row.param.name; });

TEST_F(ExchangeFolderTest, LinkPeeksAtSectorZeroThenConsumesAndEndsAtTheEndMark)
{
    CExchangeFolder sendFolder;
    CExchangeFolder receiveFolder;
    ASSERT_EQ(sendFolder.Open(m_folder), 0);
    ASSERT_EQ(receiveFolder.Open(m_folder), 0);
    sendFolder.SetLinkFlags(kLinkFlagWritesExchange | 5);  // a one-sector write at 0 starts at A
    // The receiver starts on another letter as well. Its read of sector 0 has to go back to A, or
    // it would wait for a file that nobody sends.
    receiveFolder.SetLinkFlags(kLinkFlagReadsExchange | 9);
    CExchangeLink sender(sendFolder);
    CExchangeLink receiver(receiveFolder);

    std::vector<uint8_t> first = Pattern(512, 40);
    std::vector<uint8_t> big = Pattern(128 * 512, 41);
    std::vector<uint8_t> mark(512);
    CCount64 sector(0);
    ASSERT_EQ(sender.SectorIo(1, sector, 1, first.data(), first.size()), 0);
    sector.Assign(1);
    ASSERT_EQ(sender.SectorIo(1, sector, 128, big.data(), big.size()), 0);
    // The mark is sent as a normal one-sector request and takes a letter and a file of its own.
    sector.Assign(kEndMarkSector);
    ASSERT_EQ(sender.SectorIo(1, sector, 1, mark.data(), mark.size()), 0);
    EXPECT_EQ(Listing(), "VIRTUALA.sec VIRTUALB.sec VIRTUALC.sec ");

    std::vector<uint8_t> buffer(128 * 512 + 4096);
    // Reading sector 0 only peeks, so a caller can look at the first sector several times while
    // all three files stay in place.
    for (int i = 0; i < 3; ++i) {
        sector.Assign(0);
        ASSERT_EQ(receiver.SectorIo(0, sector, 1, buffer.data(), buffer.size()), 0);
        EXPECT_EQ(sector.Value(), 0u);
        EXPECT_TRUE(std::equal(first.begin(), first.end(), buffer.begin()));
    }
    EXPECT_FALSE(receiver.Consuming());
    EXPECT_EQ(Listing(), "VIRTUALA.sec VIRTUALB.sec VIRTUALC.sec ");
    // The first read beyond sector 0 starts the consuming. File A, so far only peeked at, goes
    // away together with B, whose data this call returns.
    sector.Assign(1);
    ASSERT_EQ(receiver.SectorIo(0, sector, 128, buffer.data(), buffer.size()), 0);
    EXPECT_EQ(sector.Value(), 1u);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), buffer.begin()));
    EXPECT_EQ(Listing(), "VIRTUALC.sec ");
    // 129 follows the 128 sectors that began at 1. The file found there is the mark, so 128
    // sectors are asked for but the end of the image is returned, and the mark's file is removed
    // too.
    sector.Assign(129);
    ASSERT_EQ(receiver.SectorIo(0, sector, 128, buffer.data(), buffer.size()), 0);
    EXPECT_EQ(sector.High(), kEndOfImageHigh);
    EXPECT_EQ(Listing(), "");
}

class ExchangeLinkFatalTest : public ExchangeFolderTest
{
protected:
    void SetUp() override
    {
        ExchangeFolderTest::SetUp();
        // Set after the base class has prepared the folder and taken away again before it is
        // cleared up, so that only the test body runs with the recorder.
        SetStreamFatalHandler(&RecordFatal);
        g_fatalCalls = 0;
        g_fatalText.clear();
    }
    void TearDown() override
    {
        SetStreamFatalHandler(nullptr);
        ExchangeFolderTest::TearDown();
    }
};

TEST_F(ExchangeLinkFatalTest, FileOfTheWrongSizeEndsWithCode21)
{
    CExchangeFolder sendFolder;
    CExchangeFolder receiveFolder;
    ASSERT_EQ(sendFolder.Open(m_folder), 0);
    ASSERT_EQ(receiveFolder.Open(m_folder), 0);
    CExchangeLink sender(sendFolder);
    CExchangeLink receiver(receiveFolder);
    std::vector<uint8_t> data = Pattern(64 * 512, 50);
    // A sector other than 0 avoids the return to A and the peek. Both sides keep their default
    // flags and therefore meet at the same first letter.
    CCount64 sector(100);
    ASSERT_EQ(sender.SectorIo(1, sector, 64, data.data(), data.size()), 0);
    std::vector<uint8_t> buffer(128 * 512 + 4096);
    sector.Assign(100);
    // The file is sound but holds 64 sectors where 128 are asked for. An exchange must match the
    // request exactly, so the shorter file is fatal and not a short read.
    EXPECT_EQ(receiver.SectorIo(0, sector, 128, buffer.data(), buffer.size()), 1);
    EXPECT_EQ(g_fatalCalls, 1u);
    EXPECT_EQ(g_fatalCode, kExitDiskFunction);
    EXPECT_EQ(g_fatalText, kExchangeSizeFatalText);
}

TEST_F(ExchangeLinkFatalTest, FileLargerThanTheBufferEndsWithMessage907)
{
    std::vector<uint8_t> records;
    const std::vector<uint8_t> data = Pattern(128 * 512, 51);
    ASSERT_GT(AppendImageRecords(records, 0, data.data(), static_cast<uint32_t>(data.size())), 0u);
    // The file is placed by hand, without a sender, under the name that a receiver with default
    // flags looks for first.
    disk_test::WriteFileBytes(m_folder + "VIRTUALA.sec", std::string(records.begin(), records.end()));
    CExchangeFolder receiveFolder;
    ASSERT_EQ(receiveFolder.Open(m_folder), 0);
    CExchangeLink receiver(receiveFolder);
    // 4096 bytes of room. Half of the packed data is random and hardly shrinks, so the file is
    // several times larger than this.
    std::vector<uint8_t> buffer(8 * 512);  // far smaller than the file
    CCount64 sector(8);
    EXPECT_EQ(receiver.SectorIo(0, sector, 8, buffer.data(), buffer.size()), 1);
    EXPECT_EQ(g_fatalCalls, 1u);
    EXPECT_EQ(g_fatalText, GetMessageTextByNumber(kMsgDataBlockSizeError));
    // The file is refused before it is taken, so it is still there after the fatal end.
    EXPECT_EQ(Listing(), "VIRTUALA.sec ");
}

}  // namespace
