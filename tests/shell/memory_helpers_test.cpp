/*
 * Checks helpers that work on raw bytes as 32-bit words (compare, uniformity, fill, zero,
 * overlapping move) and two searches for text in a byte buffer. PutWord and GetWord build and read
 * back the word images, mostly at unaligned addresses, and guard bytes around a target show writes
 * outside it. The search tests mostly run on exact-length heap copies from ExactBuffer. FindMarker
 * gets buffer, text and length in one call, while a CPatternScanner takes buffer and pattern when
 * built, is given the length at each Find, and keeps a hit count between calls.
 */
#include "engine/shell/memory_helpers.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The index counts words, not bytes, and the value is stored in the machine's own byte order.
// memcpy is needed because callers pass addresses that are not multiples of 4, where writing
// through a uint32_t pointer would be undefined.
void PutWord(unsigned char* p, std::size_t index, uint32_t value) {
    std::memcpy(p + 4 * index, &value, 4);
}

uint32_t GetWord(const unsigned char* p, std::size_t index) {
    uint32_t value;
    std::memcpy(&value, p + 4 * index, 4);
    return value;
}

// Two 128-word sector images, deliberately one byte off word alignment.
struct SectorPair {
    // 521 bytes: one skipped in front, 512 for the sector, and 8 spare behind it.
    unsigned char storageA[513 + 8] = {};
    unsigned char storageB[513 + 8] = {};
    // Points into the object's own storage, so a copied SectorPair would still refer to the arrays
    // of the one it was copied from.
    unsigned char* a = storageA + 1;
    unsigned char* b = storageB + 1;

    SectorPair() {
        for (std::size_t i = 0; i < 128; ++i) {
            // Each word carries its index, so comparing a word with one at another position shows
            // up as a difference.
            PutWord(a, i, 0xA5000000u + static_cast<uint32_t>(i));
            PutWord(b, i, 0xA5000000u + static_cast<uint32_t>(i));
        }
    }
};

TEST(CompareDwords, ReturnsOneBasedIndexOfFirstDifference) {
    struct Case {
        const char* name;
        // A byte offset into the second image. The word hit is the offset divided by 4, and the
        // result is one higher: byte 255 (4 * 63 + 3) lies in word 63, so 64 is expected. Word 10
        // with a count of 10 is outside, since words 0 to 9 are compared.
        int changedByte;  // -1: no change
        uint16_t count;
        uint16_t expected;
    };
    const Case cases[] = {
        {"identical", -1, 128, 0},
        {"first word", 0, 128, 1},
        {"last word", 4 * 127, 128, 128},
        {"last byte of last word", 511, 128, 128},
        {"middle word, high byte", 4 * 63 + 3, 128, 64},
        {"count 0 compares nothing", 0, 0, 0},
        {"difference beyond count", 4 * 10, 10, 0},
        {"difference in last counted word", 4 * 9 + 2, 10, 10},
    };
    for (const Case& c : cases) {
        SectorPair s;
        if (c.changedByte >= 0) {
            // Flipping a bit changes the byte whatever it held before.
            s.b[c.changedByte] ^= 0x01;
        }
        EXPECT_EQ(CompareDwords(s.a, s.b, c.count), c.expected) << c.name;
    }
}

// Byte 400 is in word 100 and byte 81 in word 20. The lower one must be reported, as 20 + 1 = 21.
TEST(CompareDwords, FindsFirstOfSeveralDifferences) {
    SectorPair s;
    s.b[4 * 100] ^= 0xFF;
    s.b[4 * 20 + 1] ^= 0xFF;
    EXPECT_EQ(CompareDwords(s.a, s.b, 128), 21);
}

// Despite the name, the result is a one-based position and 0 means that no other word was found.
// With word 64 changed, 64 equal words precede it and the result is 65.
TEST(CountEqualDwords, ReturnsOneBasedIndexOfFirstOtherWord) {
    struct Case {
        const char* name;
        int otherWord;  // -1: all words equal the value
        uint16_t count;
        uint16_t expected;
    };
    const Case cases[] = {
        {"all equal", -1, 128, 0},
        {"first differs", 0, 128, 1},
        {"only last differs", 127, 128, 128},
        {"middle differs", 64, 128, 65},
        {"count 0", 0, 0, 0},
        {"other word beyond count", 5, 5, 0},
    };
    const uint32_t value = 0xE7E7E7E7u;
    for (const Case& c : cases) {
        unsigned char storage[512 + 3];
        unsigned char* p = storage + 3;
        for (std::size_t i = 0; i < 128; ++i) {
            PutWord(p, i, value);
        }
        if (c.otherWord >= 0) {
            // Changes the third byte of the word from 0xE7 to 0xE6, a single bit, so a comparison
            // of just the first byte of a word would miss it.
            p[4 * c.otherWord + 2] = 0xE6;
        }
        EXPECT_EQ(CountEqualDwords(p, value, c.count), c.expected) << c.name;
    }
}

TEST(IsUniformSector, ComparesAllWordsWithTheFirst) {
    unsigned char storage[512 + 2];
    unsigned char* p = storage + 2;
    for (std::size_t i = 0; i < 128; ++i) {
        PutWord(p, i, 0x04030201u);  // uniform in words, not in bytes
    }
    EXPECT_TRUE(IsUniformSector(p));
    // Byte 511 is the last of word 127, so the check has to reach the end of the sector. The same
    // XOR further down restores it before the first word is tried.
    p[511] ^= 0x80;
    EXPECT_FALSE(IsUniformSector(p));
    p[511] ^= 0x80;
    p[0] ^= 0x01;  // the first word differs from all others
    EXPECT_FALSE(IsUniformSector(p));
}

TEST(FillDwords, StoresCountWordsAndNothingElse) {
    for (uint16_t count : {0, 1, 7, 128}) {
        // 5 guard bytes, room for 128 words, and 5 more guard bytes. With a count of 7 the fill
        // may touch bytes 5 to 32, and the rest must still be 0x11.
        std::vector<unsigned char> storage(4 * 128 + 10, 0x11);
        unsigned char* p = storage.data() + 5;
        FillDwords(p, 0xDEADBEEFu, count);
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(GetWord(p, i), 0xDEADBEEFu) << "count " << count << " word " << i;
        }
        for (std::size_t i = 0; i < storage.size(); ++i) {
            if (i < 5 || i >= 5 + 4 * std::size_t{count}) {
                EXPECT_EQ(storage[i], 0x11) << "count " << count << " byte " << i;
            }
        }
    }
}

TEST(ZeroMemoryBytes, ZeroesExactlyCountBytes) {
    std::vector<unsigned char> storage(40, 0xCC);
    // 13 is not a multiple of 4, so clearing by whole words alone would miss the last byte or run
    // over. Bytes 3 to 15 become zero.
    ZeroMemoryBytes(storage.data() + 3, 13);
    for (std::size_t i = 0; i < storage.size(); ++i) {
        EXPECT_EQ(storage[i], (i >= 3 && i < 16) ? 0 : 0xCC) << i;
    }
    ZeroMemoryBytes(storage.data(), 0);
    EXPECT_EQ(storage[0], 0xCC);
}

// A 4-byte-aligned buffer: the destination buffer + shift is rounded up to a
// multiple of 4 and the shift used comes back. The block (16 words) is longer
// than the shift, so source and destination overlap.
TEST(ShiftBlockUp, RoundsShiftOnAlignedBuffer) {
    struct Case {
        uint16_t shift;
        uint16_t expected;
    };
    const Case cases[] = {{6, 8}, {0, 0}, {1, 4}, {4, 4}, {5, 8}, {7, 8}, {8, 8}, {13, 16}};
    for (const Case& c : cases) {
        // The alignment makes the rounded address and the rounded shift agree here: 6 gives 8 and
        // 13 gives 16.
        alignas(16) unsigned char buffer[128] = {};
        for (std::size_t i = 0; i < 16; ++i) {
            PutWord(buffer, i, 0x10203000u + static_cast<uint32_t>(i));
        }
        uint16_t shift = c.shift;
        ShiftBlockUp(buffer, &shift, 16);
        EXPECT_EQ(shift, c.expected) << "shift " << c.shift;
        for (std::size_t i = 0; i < 16; ++i) {
            // With a shift of 4, a plain copy from the front would put word 0 over word 1 before
            // word 1 was read. The numbered words reveal such an overwrite.
            EXPECT_EQ(GetWord(buffer + c.expected, i), 0x10203000u + i)
                << "shift " << c.shift << " word " << i;
        }
        for (std::size_t i = c.expected + 64; i < sizeof buffer; ++i) {
            EXPECT_EQ(buffer[i], 0) << "shift " << c.shift << " byte " << i;
        }
    }
}

// What is rounded is the destination address, not the shift: on a buffer
// starting one byte past a multiple of 4, a shift of 3 is already aligned and
// a shift of 0 becomes 3.
TEST(ShiftBlockUp, RoundsDestinationAddressOnUnalignedBuffer) {
    struct Case {
        uint16_t shift;
        uint16_t expected;
    };
    // Buffer address plus shift is rounded up, then the address is taken off again. For a shift of
    // 4: 1 + 4 = 5, rounded to 8, less 1 gives 7.
    const Case cases[] = {{0, 3}, {3, 3}, {4, 7}, {6, 7}, {7, 7}, {8, 11}};
    for (const Case& c : cases) {
        alignas(16) unsigned char storage[96] = {};
        unsigned char* buffer = storage + 1;
        for (std::size_t i = 0; i < 8; ++i) {
            PutWord(buffer, i, 0xCAFE0000u + static_cast<uint32_t>(i));
        }
        uint16_t shift = c.shift;
        ShiftBlockUp(buffer, &shift, 8);
        EXPECT_EQ(shift, c.expected) << "shift " << c.shift;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer + shift) % 4, 0u);
        for (std::size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(GetWord(buffer + c.expected, i), 0xCAFE0000u + i)
                << "shift " << c.shift << " word " << i;
        }
    }
}

// 65,535 on an aligned buffer would round up to 65,536, which a 16-bit shift
// cannot report; the destination is rounded down to 65,532 instead.
TEST(ShiftBlockUp, ShiftThatWouldLeaveSixteenBitsRoundsDown) {
    // Allocated as uint32_t so that the base is a multiple of 4. The 65,552 bytes leave room for
    // the two words moved to offset 65,532, which end at 65,540.
    auto storage = std::make_unique<uint32_t[]>(65536 / 4 + 4);
    auto* buffer = reinterpret_cast<unsigned char*>(storage.get());
    PutWord(buffer, 0, 0x01234567u);
    PutWord(buffer, 1, 0x89ABCDEFu);
    uint16_t shift = 0xFFFF;
    ShiftBlockUp(buffer, &shift, 2);
    EXPECT_EQ(shift, 65532);
    EXPECT_EQ(GetWord(buffer + 65532, 0), 0x01234567u);
    EXPECT_EQ(GetWord(buffer + 65532, 1), 0x89ABCDEFu);
}

// Each buffer is heap-allocated with exactly its length, so that AddressSanitizer
// catches any read past it.
std::unique_ptr<unsigned char[]> ExactBuffer(const std::string& content) {
    // The string's terminating zero is left out, so a search has to stop by the length it is
    // given.
    auto buffer = std::make_unique<unsigned char[]>(content.size());
    std::memcpy(buffer.get(), content.data(), content.size());
    return buffer;
}

// Offsets from 0 up to length - text length - 1 are tried. For 10 bytes and a 6-byte text that is
// 0 to 3, so a match at 3 is found and one at 4 is not.
TEST(FindMarker, TriesAllButTheLastPossiblePosition) {
    struct Case {
        const char* name;
        std::string buffer;
        const char* text;
        int expected;  // offset, or -1 for null
    };
    const Case cases[] = {
        {"at start", "ZTMARKxxxx", "ZTMARK", 0},
        {"one before the last position", "xxxZTMARKx", "ZTMARK", 3},
        {"only at the last position", "xxxxZTMARK", "ZTMARK", -1},
        {"first of two", "aZTbZTc", "ZT", 1},
        {"case matters", "xxztmarkxx", "ZTMARK", -1},
        {"text as long as buffer", "ZTMARK", "ZTMARK", -1},
        {"text longer than buffer", "ZTM", "ZTMARK", -1},
        {"one-byte text, last byte not tried", "abcd", "d", -1},
        {"one-byte text", "abcd", "c", 2},
        {"empty text", "abcd", "", -1},
        {"binary bytes", std::string("\x00\xBD\xBD\x00\x01", 5), "\xBD\xBD", 1},
    };
    for (const Case& c : cases) {
        auto buffer = ExactBuffer(c.buffer);
        const auto length = static_cast<uint16_t>(c.buffer.size());
        // The cast picks the read-only overload. The next test passes a writable array and gets a
        // writable pointer back.
        const unsigned char* found = FindMarker(static_cast<const void*>(buffer.get()), c.text, length);
        if (c.expected < 0) {
            EXPECT_EQ(found, nullptr) << c.name;
        } else {
            EXPECT_EQ(found, buffer.get() + c.expected) << c.name;
        }
    }
}

TEST(FindMarker, ZeroLengthAndWritableOverload) {
    unsigned char buffer[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    EXPECT_EQ(FindMarker(buffer, "a", 0), nullptr);
    unsigned char* found = FindMarker(buffer, "cd", 8);
    ASSERT_EQ(found, buffer + 2);
    *found = 'C';
    EXPECT_EQ(buffer[2], 'C');
}

TEST(CPatternScanner, FindsPatternInAnotherCase) {
    const std::string text = "The Quick bROWN fox.";
    auto buffer = ExactBuffer(text);
    // The pattern is stored in upper case, while the buffer keeps its own case and the result
    // points into it.
    CPatternScanner scanner(buffer.get(), "brown");
    EXPECT_EQ(scanner.Pattern(), "BROWN");
    EXPECT_EQ(scanner.Find(static_cast<uint16_t>(text.size())), buffer.get() + 10);
    CPatternScanner upper(buffer.get(), "QUICK");
    EXPECT_EQ(upper.Find(static_cast<uint16_t>(text.size())), buffer.get() + 4);
}

// CP850 letters from 0x80 up: 0x8E (A-umlaut) in the pattern against 0x84
// (a-umlaut) in the buffer, and 0x81 (u-umlaut) against 0x9A (U-umlaut) as
// the second character.
TEST(CPatternScanner, FindsAccentedLettersInAnotherCase) {
    // The literal is split before "ber" because b and e are hex digits and would otherwise be read
    // as part of the \x81 escape.
    const std::string text = "xx\x84rger \x9A\x81\x81" "ber...";
    auto buffer = ExactBuffer(text);
    const auto length = static_cast<uint16_t>(text.size());

    CPatternScanner first(buffer.get(), "\x8ERGER");
    EXPECT_EQ(first.Pattern(), "\x8ERGER");
    EXPECT_EQ(first.Find(length), buffer.get() + 2);

    // "\x81\x9A" upper-cases to "\x9A\x9A". At offset 8 the buffer's first two
    // characters match in other cases but the third does not; at 9 all do.
    CPatternScanner second(buffer.get(), "\x81\x9A" "b");
    EXPECT_EQ(second.Pattern(), "\x9A\x9A" "B");
    EXPECT_EQ(second.Find(length), buffer.get() + 9);

    // The accented letter does not match the plain one.
    CPatternScanner plain(buffer.get(), "ARGER");
    EXPECT_EQ(plain.Find(length), nullptr);
}

// The scan gets three characters into the pattern at offset 0 and two at offset 3 before failing.
// The trailing X matters: with 11 bytes and a 4-byte pattern, offset 6 is the last one tried.
TEST(CPatternScanner, PrefixMatchThenMismatchGoesOn) {
    const std::string text = "abcabXabcdX";
    auto buffer = ExactBuffer(text);
    CPatternScanner scanner(buffer.get(), "ABCD");
    EXPECT_EQ(scanner.Find(static_cast<uint16_t>(text.size())), buffer.get() + 6);
}

TEST(CPatternScanner, LastPossiblePositionIsNotTried) {
    const std::string text = "xxxxKEY";
    auto buffer = ExactBuffer(text);
    CPatternScanner scanner(buffer.get(), "key");
    EXPECT_EQ(scanner.Find(7), nullptr);
    EXPECT_EQ(scanner.Find(6), nullptr);  // "xxxxKE": no room
    const std::string longer = "xxxKEYx";
    auto buffer2 = ExactBuffer(longer);
    CPatternScanner scanner2(buffer2.get(), "key");
    EXPECT_EQ(scanner2.Find(7), buffer2.get() + 3);
}

// The exact-sized heap buffers make AddressSanitizer catch a position counter
// that wraps below zero and reads on past the buffer.
TEST(CPatternScanner, LengthNotAbovePatternLengthFindsNothing) {
    for (uint16_t length : {0, 1, 4, 5}) {
        // Filled with the pattern's own letter, so at length 5 the text does match at offset 0,
        // yet the result is null because that is the last possible position.
        auto buffer = ExactBuffer(std::string(length, 'A'));
        CPatternScanner scanner(buffer.get(), "aaaaa");
        EXPECT_EQ(scanner.Find(length), nullptr) << "length " << length;
        EXPECT_EQ(scanner.HitCount(), 0) << "length " << length;
    }
}

TEST(CPatternScanner, OneCharacterPatternComparesOnlyThatCharacter) {
    const std::string text = "ab\x82" "x\x90";
    auto buffer = ExactBuffer(text);
    const auto length = static_cast<uint16_t>(text.size());
    CPatternScanner scanner(buffer.get(), "\x90");  // E-acute, upper case
    // The exact byte 0x90 sits at offset 4, the last position, which is not tried. A hit at 2
    // therefore comes from matching the other case.
    EXPECT_EQ(scanner.Find(length), buffer.get() + 2);  // e-acute, lower case
    CPatternScanner last(buffer.get(), "x");
    EXPECT_EQ(last.Find(length), buffer.get() + 3);
}

// An empty pattern would match at the first position if compared naively. It has to give null and
// leave the count alone.
TEST(CPatternScanner, EmptyPatternFindsNothing) {
    const std::string text = "anything";
    auto buffer = ExactBuffer(text);
    CPatternScanner scanner(buffer.get(), "");
    EXPECT_EQ(scanner.Find(static_cast<uint16_t>(text.size())), nullptr);
    EXPECT_EQ(scanner.HitCount(), 0);
}

TEST(CPatternScanner, CountsHits) {
    const std::string text = "..Disk..";
    auto buffer = ExactBuffer(text);
    const auto length = static_cast<uint16_t>(text.size());
    CPatternScanner scanner(buffer.get(), "DISK");
    EXPECT_NE(scanner.Find(length), nullptr);
    // The search starts again from the front and finds the same "Disk", so the count is of
    // successful calls, not of separate occurrences.
    EXPECT_NE(scanner.Find(length), nullptr);
    EXPECT_EQ(scanner.Find(3), nullptr);  // a miss does not count
    EXPECT_EQ(scanner.HitCount(), 2);
}

}  // namespace
