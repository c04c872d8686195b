/*
 * Checks CCrc32 in two ways: against a slow bit-by-bit reference given the same start value and
 * bytes, and against fixed results for known texts. The other tests pin how the running value
 * behaves across calls: an empty update leaves it alone, split updates continue it, and Set
 * replaces it. The random bytes come from fixed seeds, so a failure repeats on the next run.
 */
#include "engine/shell/crc32.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Reference: the register shifted one bit at a time, each message bit entering
// at the top (MSB first, polynomial 0x04C11DB7, no reflection, no final xor).
uint32_t BitwiseCrc(uint32_t crc, const unsigned char* p, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const uint32_t in = (p[i] >> bit) & 1u;
            // The top bit must be read before the shift drops it. From crc 0 and the byte 0x01,
            // seven zero bits change nothing and the last bit gives 0x04C11DB7.
            const uint32_t top = crc >> 31;
            crc <<= 1;
            if ((top ^ in) != 0) {
                crc ^= 0x04C11DB7u;
            }
        }
    }
    return crc;
}

std::vector<unsigned char> RandomBytes(std::size_t n, uint32_t seed) {
    // The standard fixes the output of mt19937 for a given seed, so every platform gets the same
    // bytes.
    std::mt19937 rng(seed);
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes) {
        b = static_cast<unsigned char>(rng());
    }
    return bytes;
}

TEST(Crc32, EmptyBufferGivesStartValue) {
    for (uint32_t start : {0u, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x55AA55AAu}) {
        CCrc32 crc;
        crc.Init(start);
        const unsigned char byte = 0x5A;
        EXPECT_EQ(crc.Update(&byte, 0), start);
        // With length 0 even a null pointer is allowed.
        EXPECT_EQ(crc.Update(nullptr, 0), start);
        EXPECT_EQ(crc.Value(), start);
    }
}

TEST(Crc32, CheckValues) {
    struct Case {
        const char* text;
        uint32_t expected;
    };
    const Case cases[] = {{"abc", 0x9B73448Cu}, {"123456789", 0x0376E6E7u}};
    for (const Case& c : cases) {
        CCrc32 crc;
        crc.Init(0xFFFFFFFFu);
        // strlen leaves the terminating zero out of the checksum.
        EXPECT_EQ(crc.Update(c.text, std::strlen(c.text)), c.expected) << c.text;
        EXPECT_EQ(crc.Value(), c.expected) << c.text;
    }
}

// Every length from 0 to 100 and a few long ones, at every alignment within a
// word pair, from several start values: covers the 8-byte steps, the byte tail
// and the hand-over between them.
TEST(Crc32, MatchesBitwiseReferenceOnRandomBuffers) {
    const std::vector<unsigned char> pool = RandomBytes(70000, 20240611u);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 100; ++n) {
        lengths.push_back(n);
    }
    for (std::size_t n : {255u, 256u, 511u, 512u, 4093u, 32768u, 65535u, 65536u, 69000u}) {
        lengths.push_back(n);
    }
    for (std::size_t length : lengths) {
        for (std::size_t offset = 0; offset < 8; ++offset) {
            if (length > 4096 && offset != 3) {
                continue;  // long buffers at one odd alignment keep the test short
            }
            ASSERT_LE(offset + length, pool.size());
            const unsigned char* p = pool.data() + offset;
            // The start value varies with the length: 0 gives 0xFFFFFFFE, 1 gives 0x61C88647.
            const uint32_t start = static_cast<uint32_t>(length * 0x9E3779B9u) ^ 0xFFFFFFFEu;
            CCrc32 crc(start);
            EXPECT_EQ(crc.Update(p, length), BitwiseCrc(start, p, length))
                << "length " << length << " offset " << offset;
        }
    }
}

TEST(Crc32, SplitUpdateEqualsOneUpdate) {
    const std::vector<unsigned char> data = RandomBytes(1000, 7u);
    CCrc32 whole(0);
    const uint32_t expected = whole.Update(data.data(), data.size());

    // The pieces add up to 1000 and mix lengths below, at and above 8, with an empty one in
    // between.
    const std::size_t pieces[] = {1, 7, 8, 9, 0, 3, 64, 15, 500, 393};
    CCrc32 split;
    split.Init(0);
    std::size_t done = 0;
    for (std::size_t piece : pieces) {
        split.Update(data.data() + done, piece);
        done += piece;
    }
    ASSERT_EQ(done, data.size());
    EXPECT_EQ(split.Value(), expected);
}

TEST(Crc32, SetReplacesRunningValue) {
    const unsigned char data[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    CCrc32 crc(0x12345678u);
    crc.Update(data, 4);
    crc.Set(0xFFFFFFFFu);
    EXPECT_EQ(crc.Value(), 0xFFFFFFFFu);
    EXPECT_EQ(crc.Update(data, sizeof data), 0x0376E6E7u);
}

TEST(Crc32, Update16UsesLowSixteenBitsOfLength) {
    const std::vector<unsigned char> data = RandomBytes(16, 99u);
    CCrc32 crc(0xFFFFFFFEu);
    // 65539 keeps only its low 16 bits, which is 3. The buffer holds 16 bytes, so using the full
    // length would read past its end.
    EXPECT_EQ(crc.Update16(data.data(), 65536 + 3), BitwiseCrc(0xFFFFFFFEu, data.data(), 3));
    CCrc32 none(0x55AA55AAu);
    EXPECT_EQ(none.Update16(data.data(), 65536), 0x55AA55AAu);
}

}  // namespace
