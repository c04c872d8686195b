// Tests of the block compressor: exact packed forms, round trips over a
// generated corpus, and a decoder that stays inside its buffers whatever it
// is fed.
#include "engine/shell/block_compressor.h"

#include "engine/shell/console_screen.h"
#include "platform/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

enum class Kind { Zeros, Text, Random, Pattern, Code, Mix };

const char* KindName(Kind k)
{
    switch (k) {
    case Kind::Zeros: return "zeros";
    case Kind::Text: return "text";
    case Kind::Random: return "random";
    case Kind::Pattern: return "pattern";
    case Kind::Code: return "code";
    case Kind::Mix: return "mix";
    }
    return "?";
}

Bytes Generate(Kind kind, size_t n, uint32_t seed = 7)
{
    std::mt19937 rng(seed + uint32_t(n));
    Bytes b(n);
    static const char* words[] = {"the ", "disk ", "image ", "sector ", "partition ", "backup ",
                                  "of ", "and ", "restore ", "volume ", "cluster ", "table\r\n"};
    switch (kind) {
    case Kind::Zeros:
        break;
    case Kind::Text: {
        std::string t;
        while (t.size() < n)
            t += words[rng() % 12];
        std::memcpy(b.data(), t.data(), n);
        break;
    }
    case Kind::Random:
        for (auto& x : b)
            x = uint8_t(rng());
        break;
    case Kind::Pattern:
        for (size_t i = 0; i < n; ++i)
            b[i] = uint8_t("\x01\x02\x03\x80\xFF"[i % 5]);
        break;
    case Kind::Code:
        // Instruction-like bytes: common opcodes, small offsets, repeated prologues.
        for (size_t i = 0; i < n;) {
            static const uint8_t prologue[] = {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC};
            if (rng() % 8 == 0) {
                for (uint8_t x : prologue)
                    if (i < n) b[i++] = x;
            } else {
                b[i++] = uint8_t(rng() % 4 == 0 ? rng() : (rng() % 16) * 8);
            }
        }
        break;
    case Kind::Mix:
        for (size_t i = 0; i < n; i += 97) {
            Kind part = Kind(rng() % 5);
            Bytes p = Generate(part, std::min<size_t>(97, n - i), seed + uint32_t(i));
            std::copy(p.begin(), p.end(), b.begin() + long(i));
        }
        break;
    }
    return b;
}

Bytes Pack(const Bytes& in)
{
    Bytes out(CompressBound(in.size()));
    uint32_t L = CompressBlock(out.data(), out.size(), in.data(), in.size());
    out.resize(L);
    return out;
}

// Decodes a copy of `block` into an output of exactly `capacity` bytes.
DecompressResult Unpack(Bytes block, size_t capacity, Bytes* result = nullptr)
{
    Bytes out(capacity);  // exactly sized, so that AddressSanitizer sees any overrun
    DecompressResult r = TryDecompressBlock(out.data(), capacity, block.data(), block.size());
    if (result)
        result->assign(out.begin(), out.begin() + long(std::min<size_t>(r.written, capacity)));
    return r;
}

uint16_t Le16(const Bytes& b, size_t at)
{
    return uint16_t(b[at] | b[at + 1] << 8);
}

// Arranges a packed stream into its stored block form, independently of the
// packer: the header over the first six bytes, the stream's first six bytes
// behind it (copied forward byte by byte, as the writer does).
Bytes StoreStream(Bytes stream, uint16_t unpacked)
{
    size_t n = stream.size();
    stream.resize(n + 6, 0);
    for (size_t i = 0; i < 6; ++i)
        stream[n + i] = stream[i];
    uint16_t L = uint16_t(n + 6);
    Bytes h = {0x00, 0xE0, uint8_t(L), uint8_t(L >> 8), uint8_t(unpacked), uint8_t(unpacked >> 8)};
    std::copy(h.begin(), h.end(), stream.begin());
    return stream;
}

TEST(BlockCompressor, SixteenKZerosPackIntoFifteenBytes)
{
    // Two literals (position 0 and 1 find no earlier occurrence: slot value 0
    // means empty), one match of distance 1 over all but the last byte (length
    // 16,381 through the 16-bit escape), then the last byte as a literal. The
    // flag byte 0x04 marks item 2 as the match.
    Bytes in(16384, 0);
    Bytes block = Pack(in);
    const Bytes stream = {0x04, 0x00, 0x00, 0x01, 0xF8, 0xFF, 0xFD, 0x3F, 0x00};
    Bytes expected = StoreStream(stream, 16384);
    ASSERT_EQ(block.size(), 15u);
    EXPECT_EQ(block, expected);
    Bytes out;
    DecompressResult r = Unpack(block, 16384, &out);
    EXPECT_EQ(r.error, DecompressError::None);
    EXPECT_EQ(out, in);
}

TEST(BlockCompressor, TwoBytesPackIntoALiteralRunOfEleven)
{
    Bytes in = {0x41, 0xC8};
    Bytes block = Pack(in);
    // Stream: flag 0, count 2, then bytes 0 and 1. It is shorter than six
    // bytes, so the stored head repeats the stream's first byte.
    Bytes expected = StoreStream({0x00, 0x02, 0x00, 0x41, 0xC8}, 2);
    ASSERT_EQ(block.size(), 11u);
    EXPECT_EQ(block, expected);
    Bytes out;
    EXPECT_EQ(Unpack(block, 2, &out).error, DecompressError::None);
    EXPECT_EQ(out, in);
}

TEST(BlockCompressor, InputLengthsOutsideTwoTo65535AreRefused)
{
    Bytes out(CompressBound(65536), 0xAA);
    Bytes in(65536, 1);
    EXPECT_EQ(CompressBlock(out.data(), out.size(), in.data(), 0), 0u);
    EXPECT_EQ(CompressBlock(out.data(), out.size(), in.data(), 1), 0u);
    EXPECT_EQ(CompressBlock(out.data(), out.size(), in.data(), 65536), 0u);
    EXPECT_NE(CompressBlock(out.data(), out.size(), in.data(), 65535), 0u);
}

TEST(BlockCompressor, IncompressibleBlockTooLongForTheHeaderFailsCleanly)
{
    // 65,535 random bytes would need L = 65,544, which a 16-bit length can't
    // hold: the packer must refuse, not write a cut length.
    Bytes in = Generate(Kind::Random, 65535);
    Bytes out(CompressBound(in.size()), 0);
    EXPECT_EQ(CompressBlock(out.data(), out.size(), in.data(), in.size()), 0u);
    // The largest random block that still fits packs and round-trips.
    Bytes smaller(in.begin(), in.begin() + 65526);
    Bytes block = Pack(smaller);
    ASSERT_EQ(block.size(), 65535u);
    Bytes back;
    EXPECT_EQ(Unpack(block, smaller.size(), &back).error, DecompressError::None);
    EXPECT_EQ(back, smaller);
}

TEST(BlockCompressor, OutputCapacityIsRespected)
{
    for (Kind kind : {Kind::Text, Kind::Random, Kind::Zeros}) {
        SCOPED_TRACE(KindName(kind));
        Bytes in = Generate(kind, 3000);
        size_t L = Pack(in).size();
        ASSERT_GT(L, 0u);
        // Exactly L bytes is enough; one less fails without writing past the end.
        for (size_t cap : {L, L - 1, size_t(6), size_t(0)}) {
            auto out = std::make_unique<uint8_t[]>(cap + 1);
            out[cap] = 0x5A;
            uint32_t got = CompressBlock(out.get(), cap, in.data(), in.size());
            EXPECT_EQ(got, cap == L ? L : 0u) << "capacity " << cap;
            EXPECT_EQ(out[cap], 0x5A);
        }
    }
}

TEST(BlockCompressor, RandomDataGrowsOnlyByAFewBytes)
{
    for (size_t n : {100u, 1000u, 16384u, 32768u}) {
        Bytes in = Generate(Kind::Random, n);
        Bytes block = Pack(in);
        ASSERT_FALSE(block.empty());
        EXPECT_LE(block.size(), n + 16) << n;
        Bytes back;
        EXPECT_EQ(Unpack(block, n, &back).error, DecompressError::None);
        EXPECT_EQ(back, in);
    }
}

TEST(BlockCompressor, RoundTripsEveryKindAtBoundarySizes)
{
    std::vector<size_t> sizes;
    for (size_t n = 2; n <= 300; ++n)
        sizes.push_back(n);
    for (size_t p : {512u, 1024u, 2048u, 4096u, 8192u, 16384u, 32768u})
        for (size_t d : {p - 1, p, p + 1})
            sizes.push_back(d);
    sizes.push_back(2046);
    sizes.push_back(2047);
    sizes.push_back(65535);
    for (Kind kind : {Kind::Zeros, Kind::Text, Kind::Random, Kind::Pattern, Kind::Code, Kind::Mix}) {
        for (size_t n : sizes) {
            Bytes in = Generate(kind, n);
            Bytes block = Pack(in);
            if (block.empty()) {
                // Only a block too long for its header may fail.
                EXPECT_GT(n, 65500u) << KindName(kind) << " " << n;
                continue;
            }
            ASSERT_EQ(Le16(block, 0), 0xE000);
            ASSERT_EQ(Le16(block, 2), block.size());
            ASSERT_EQ(Le16(block, 4), n);
            Bytes back;
            DecompressResult r = Unpack(block, n, &back);
            ASSERT_EQ(r.error, DecompressError::None) << KindName(kind) << " " << n;
            ASSERT_EQ(back, in) << KindName(kind) << " " << n;
        }
    }
}

TEST(BlockCompressor, LongRepeatsUseTheLengthEscapes)
{
    // Repeats of 33, 34, 254 and 255 bytes sit at the edges of the token's
    // length field, the one-byte length and the 16-bit length.
    for (size_t repeat : {30u, 33u, 34u, 35u, 254u, 255u, 256u, 2000u}) {
        Bytes in = Generate(Kind::Random, 40);
        Bytes seg(in.begin(), in.begin() + 20);
        in.resize(20);
        while (in.size() < 20 + repeat)
            in.push_back(seg[(in.size() - 20) % 20]);
        Bytes tail = Generate(Kind::Random, 30, 99);
        in.insert(in.end(), tail.begin(), tail.end());
        Bytes block = Pack(in);
        Bytes back;
        ASSERT_EQ(Unpack(block, in.size(), &back).error, DecompressError::None) << repeat;
        EXPECT_EQ(back, in) << repeat;
        EXPECT_LT(block.size(), in.size()) << repeat;
    }
}

TEST(BlockCompressor, UnpacksInPlace)
{
    for (Kind kind : {Kind::Text, Kind::Zeros, Kind::Mix, Kind::Random}) {
        Bytes in = Generate(kind, 20000);
        Bytes block = Pack(in);
        // The block at the start of the output buffer ...
        Bytes buf(std::max(in.size(), block.size()));
        std::copy(block.begin(), block.end(), buf.begin());
        DecompressResult r = TryDecompressBlock(buf.data(), buf.size(), buf.data(), block.size());
        ASSERT_EQ(r.error, DecompressError::None);
        ASSERT_EQ(r.written, in.size());
        EXPECT_TRUE(std::equal(in.begin(), in.end(), buf.begin())) << KindName(kind);
        // ... and shifted up to its end, as the catalogue and the link keep it.
        Bytes buf2(in.size() + block.size());
        std::copy(block.begin(), block.end(), buf2.end() - long(block.size()));
        uint8_t* at = buf2.data() + buf2.size() - block.size();
        r = TryDecompressBlock(buf2.data(), buf2.size(), at, block.size());
        ASSERT_EQ(r.error, DecompressError::None);
        EXPECT_TRUE(std::equal(in.begin(), in.end(), buf2.begin())) << KindName(kind);
    }
}

TEST(BlockCompressor, ShortControlBlocksAreFlagged)
{
    // Nine bytes without repeats pack into one literal run: flag, count and
    // nine bytes make the 12-byte stream of the link's control blocks.
    Bytes in = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    Bytes block = Pack(in);
    ASSERT_EQ(block.size(), 18u);
    uint8_t flag = 7;
    Bytes out(9);
    EXPECT_EQ(DecompressBlock(out.data(), out.size(), block.data(), block.size(), &flag), 9u);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(out, in);

    Bytes longer = Pack(Generate(Kind::Random, 10));
    flag = 7;
    Bytes out2(10);
    DecompressBlock(out2.data(), out2.size(), longer.data(), longer.size(), &flag);
    EXPECT_EQ(flag, 0);
}

TEST(BlockCompressor, EmptyStreamGivesZero)
{
    Bytes block = {0x00, 0xE0, 0x06, 0x00, 0x10, 0x00};
    Bytes out;
    DecompressResult r = Unpack(block, 16, &out);
    EXPECT_EQ(r.error, DecompressError::None);
    EXPECT_EQ(r.written, 0u);
}

struct HandBlockCase
{
    const char* name;
    Bytes stream;
    uint16_t unpacked;
    size_t capacity;
    DecompressError error;
    Bytes output;  // what was written
};

class HandBuiltBlocks : public ::testing::TestWithParam<HandBlockCase>
{
};

TEST_P(HandBuiltBlocks, DecodeAsTheFormatSays)
{
    const HandBlockCase& c = GetParam();
    Bytes out;
    DecompressResult r = Unpack(StoreStream(c.stream, c.unpacked), c.capacity, &out);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(out, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, HandBuiltBlocks,
    ::testing::Values(
        // A flag group: literal 'a', literal 'b', match distance 2 length 4.
        HandBlockCase{"match_repeats_pattern", {0x04, 'a', 'b', 0x02, 0x08, 'c'}, 7, 7,
                      DecompressError::None, {'a', 'b', 'a', 'b', 'a', 'b', 'c'}},
        // Length field 31 with a one-byte length of 40.
        HandBlockCase{"one_byte_length", {0x02, 'z', 0x01, 0xF8, 40, 'y'}, 42, 42,
                      DecompressError::None, [] { Bytes b(41, 'z'); b.push_back('y'); return b; }()},
        // A run of 2, then a run of 1 as the last item.
        HandBlockCase{"run_of_one", {0x00, 0x02, 0x00, 'a', 'b', 0x00, 0x01, 0x00, 'q'}, 3, 3,
                      DecompressError::None, {'a', 'b', 'q'}},
        // A run of 4: count, bytes 2 and 3, then bytes 0 and 1.
        HandBlockCase{"run_of_four", {0x00, 0x04, 0x00, 'c', 'd', 'a', 'b'}, 4, 4,
                      DecompressError::None, {'a', 'b', 'c', 'd'}},
        // The match would pass the unpacked length: decoding ends quietly
        // with what was written so far.
        HandBlockCase{"match_overrun_stops", {0x02, 'x', 0x01, 0x10, 0, 0}, 4, 16,
                      DecompressError::None, {'x'}},
        // ... and likewise when the output buffer is the shorter limit.
        HandBlockCase{"match_past_capacity_stops", {0x02, 'x', 0x01, 0x10, 0, 0}, 6, 3,
                      DecompressError::None, {'x'}},
        // Distance 0 would copy output not yet written.
        HandBlockCase{"distance_zero", {0x02, 'x', 0x00, 0x00, 0, 0}, 6, 6,
                      DecompressError::BadIndex, {'x'}},
        // A match reaching before the output's start.
        HandBlockCase{"distance_before_start", {0x02, 'x', 0x02, 0x00, 0, 0}, 6, 6,
                      DecompressError::BadIndex, {'x'}},
        // A run whose count covers the remaining bytes but not its own two.
        HandBlockCase{"run_count_equals_rem", {0x00, 0x05, 0x00, 'a', 'b', 'c', 0}, 5, 5,
                      DecompressError::StillToUnpack, {}},
        // A run whose count is larger than the stream.
        HandBlockCase{"run_count_too_large", {0x00, 0xFF, 0x7F, 'a', 'b', 'c'}, 5, 5,
                      DecompressError::StillToUnpack, {}},
        // A token cut off by the end of the stream.
        HandBlockCase{"token_cut", {0x00, 0x02, 0x00, 'a', 'b', 0x02, 'x', 0x01}, 9, 9,
                      DecompressError::StillToUnpack, {'a', 'b', 'x'}},
        // The 16-bit length escape cut off.
        HandBlockCase{"long_length_cut", {0x02, 'x', 0x01, 0xF8, 0xFF, 0x10}, 200, 200,
                      DecompressError::StillToUnpack, {'x'}},
        // Literals beyond the unpacked length are refused, not written.
        HandBlockCase{"literals_beyond_unpacked", {0x00, 0x04, 0x00, 'c', 'd', 'a', 'b'}, 3, 8,
                      DecompressError::Overflow, {}},
        HandBlockCase{"flag_literals_beyond_capacity", {0x00 + 0x80, 'a', 'b', 'c', 'd', 'e', 'f'},
                      16, 2, DecompressError::Overflow, {'a', 'b'}}),
    [](const ::testing::TestParamInfo<HandBlockCase>& param) { return std::string(param.param.name); });

TEST(BlockCompressor, BadHeadersAreRefused)
{
    Bytes good = Pack(Generate(Kind::Text, 500));
    struct Case
    {
        const char* name;
        Bytes block;
        size_t available;
    } cases[] = {
        {"shorter_than_header", {0x00, 0xE0, 0x06}, 3},
        {"wrong_marker", [&] { Bytes b = good; b[1] = 0xE1; return b; }(), good.size()},
        {"length_below_header", [&] { Bytes b = good; b[2] = 5; b[3] = 0; return b; }(), good.size()},
        {"truncated", good, good.size() - 1},
        {"length_past_buffer", [&] { Bytes b = good; b[3] = 0xFF; return b; }(), good.size()},
    };
    for (auto& c : cases) {
        Bytes out(600);
        Bytes block = c.block;
        DecompressResult r = TryDecompressBlock(out.data(), out.size(), block.data(), c.available);
        EXPECT_EQ(r.error, DecompressError::BadHeader) << c.name;
        EXPECT_EQ(r.written, 0u) << c.name;
    }
}

TEST(BlockCompressor, FlippedAndTruncatedBlocksStayInsideTheirBuffers)
{
    // Every single-bit flip of a packed block (and every cut of it) decodes
    // into an exactly sized heap buffer without touching anything outside:
    // AddressSanitizer reports any stray access.
    for (Kind kind : {Kind::Text, Kind::Code, Kind::Zeros, Kind::Mix}) {
        Bytes in = Generate(kind, 700);
        Bytes block = Pack(in);
        for (size_t i = 0; i < block.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                Bytes b = block;
                b[i] ^= uint8_t(1 << bit);
                DecompressResult r = Unpack(b, in.size());
                EXPECT_LE(r.written, in.size());
            }
        }
        for (size_t cut = 0; cut < block.size(); ++cut) {
            Bytes b(block.begin(), block.begin() + long(cut));
            DecompressResult r = Unpack(b, in.size());
            EXPECT_EQ(r.error, DecompressError::BadHeader);
        }
    }
}

TEST(BlockCompressorDeathTest, CorruptBlockEndsTheEngineWithCode21)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Bytes cut = StoreStream({0x00, 0x05, 0x00, 'a', 'b', 'c', 0}, 5);
    Bytes out(16);
    EXPECT_EXIT(DecompressBlock(out.data(), out.size(), cut.data(), cut.size(), nullptr),
                ::testing::ExitedWithCode(21), "StillToUnpack 6");
    Bytes index = StoreStream({0x02, 'x', 0x05, 0x00, 0, 0}, 6);
    EXPECT_EXIT(DecompressBlock(out.data(), out.size(), index.data(), index.size(), nullptr),
                ::testing::ExitedWithCode(21), "Error2 INdex");
}

// With the console open the cause goes into the main view in the error
// colour, where it stands while the engine waits for a key before it ends.
void DecompressOnTheConsole(Bytes& out, Bytes& block)
{
    auto backend = std::make_unique<platform::CMemoryConsoleBackend>();
    platform::CMemoryConsoleBackend* console = backend.get();
    ConsInitWith(std::move(backend));
    console->SetIdleHook([](platform::CMemoryConsoleBackend& b) {
        const platform::CConsoleScreen& screen = b.Presented();
        for (int y = 0; y < screen.Rows(); ++y) {
            std::string row;
            for (int x = 0; x < screen.Columns(); ++x)
                row += char(screen.Cell(x, y).character);
            if (row.find("New: StillToUnpack 6") != std::string::npos &&
                screen.Cell(int(row.find("New")), y).attribute == 0xCF)
                std::fputs("the cause is on the screen\n", stderr);
        }
        b.PushText("x");
    });
    DecompressBlock(out.data(), out.size(), block.data(), block.size(), nullptr);
}

TEST(BlockCompressorDeathTest, OnTheConsoleTheCauseWaitsForAKey)
{
    // Forked where EXPECT_EXIT stands: the exit path's screen files go into
    // this test's work folder, which the parent removes.
    GTEST_FLAG_SET(death_test_style, "fast");
    char pattern[] = "/tmp/zt_fatal_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string savedFolder = g_programFolder;
    g_programFolder = std::string(pattern) + "/";
    Bytes cut = StoreStream({0x00, 0x05, 0x00, 'a', 'b', 'c', 0}, 5);
    Bytes out(16);
    EXPECT_EXIT(DecompressOnTheConsole(out, cut), ::testing::ExitedWithCode(21),
                "the cause is on the screen");
    g_programFolder = savedFolder;
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
}

}  // namespace
