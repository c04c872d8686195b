/*
 * Checks the conversions between CP850 bytes, Unicode code points and UTF-8, and the CP850 case
 * mapping. Round trips over the 256 byte values show that nothing is lost, but a wrong table could
 * still agree with itself, so a short fixed table, the iconv tool and the C library's
 * wide-character case functions supply outside answers. AllBytes and Utf8 build inputs and
 * expected text without calling the code under test. The tests are independent; the last one
 * switches the process locale and puts it back.
 */
#include "platform/cp850.h"

#include <clocale>
#include <cstdio>
#include <cwctype>
#include <string>

#include <gtest/gtest.h>

namespace {

// The result holds 256 characters and starts with a NUL, so it must be passed with its length,
// never as a C string.
std::string AllBytes() {
    std::string text;
    for (int i = 0; i < 256; ++i) {
        text.push_back(static_cast<char>(i));
    }
    return text;
}

// Encodes one code point as UTF-8, written out by hand for the tests.
std::string Utf8(char32_t cp) {
    // The lead byte takes the top bits and each following byte six more: U+20AC gives 0xE2, 0x82,
    // 0xAC. Surrogates and values above U+10FFFF are not checked here, so callers pass valid code
    // points.
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

TEST(Cp850, AllBytesRoundTripThroughUtf8) {
    const std::string all = AllBytes();
    const std::string utf8 = Cp850ToUtf8(all);
    EXPECT_EQ(Utf8ToCp850(utf8), all);
    for (int i = 0; i < 256; ++i) {
        const auto byte = static_cast<unsigned char>(i);
        // Since each byte must come back as itself, no two bytes may share a code point.
        EXPECT_EQ(UnicodeToCp850(Cp850ToUnicode(byte)), i) << "byte " << i;
    }
}

TEST(Cp850, KnownCodePoints) {
    struct Case {
        unsigned char byte;
        char32_t cp;
    };
    // From the published CP850 chart.
    const Case cases[] = {
        {0x00, 0x0000}, {0x41, 0x0041}, {0x7F, 0x007F}, {0x80, 0x00C7}, {0x81, 0x00FC},
        {0x84, 0x00E4}, {0x8E, 0x00C4}, {0x9E, 0x00D7}, {0x9F, 0x0192}, {0xB0, 0x2591},
        {0xBD, 0x00A2}, {0xC4, 0x2500}, {0xD5, 0x0131}, {0xDA, 0x250C}, {0xE1, 0x00DF},
        {0xF2, 0x2017}, {0xF9, 0x00A8}, {0xFE, 0x25A0}, {0xFF, 0x00A0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Cp850ToUnicode(c.byte), c.cp) << "byte " << int{c.byte};
        EXPECT_EQ(Cp850ToUtf8(std::string(1, static_cast<char>(c.byte))), Utf8(c.cp))
            << "byte " << int{c.byte};
    }
}

TEST(Cp850, AgreesWithIconvOnAllBytes) {
    const std::string path = ::testing::TempDir() + "cp850_all_bytes.bin";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string all = AllBytes();
        ASSERT_EQ(std::fwrite(all.data(), 1, all.size(), f), all.size());
        // Closing writes out the buffered bytes; iconv opens the file by name and could otherwise
        // find it short or empty.
        std::fclose(f);
    }
    const std::string command = "iconv -f CP850 -t UTF-8 '" + path + "' 2>/dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string fromIconv;
    char chunk[512];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        fromIconv.append(chunk, got);
    }
    // The exit status is known only after pclose has waited for the command. The temporary file is
    // removed before the skip below, so both outcomes leave none behind.
    const int status = pclose(pipe);
    std::remove(path.c_str());
    if (status != 0 || fromIconv.empty()) {
        GTEST_SKIP() << "iconv with CP850 is not available";
    }
    EXPECT_EQ(Cp850ToUtf8(AllBytes()), fromIconv);
}

TEST(Cp850, CharactersWithoutCp850FormBecomeOneQuestionMark) {
    // Euro sign, CJK, an emoji (4 bytes), Y-diaeresis: all well-formed, none in CP850.
    EXPECT_EQ(Utf8ToCp850("a" + Utf8(0x20AC) + "b" + Utf8(0x4E2D) + Utf8(0x1F600) + Utf8(0x0178)),
              "a?b???");
    // For a single code point the answer is -1, which no byte value can equal; only the string
    // conversion turns it into a question mark.
    EXPECT_EQ(UnicodeToCp850(0x20AC), -1);
    EXPECT_EQ(UnicodeToCp850(0x00FC), 0x81);
    EXPECT_EQ(UnicodeToCp850(0x250C), 0xDA);
}

TEST(Cp850, MalformedUtf8BytesBecomeQuestionMarks) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Each rejected byte costs one question mark and decoding resumes at the very next byte, so in
    // the last case the second 0xC3 still starts a valid pair. Literals are split where a hex
    // escape would otherwise swallow the next letter, as in "\x80" "b".
    const Case cases[] = {
        {"stray continuation", "a\x80" "b", "a?b"},
        {"cut two-byte sequence at end", "a\xC3", "a?"},
        {"cut three-byte sequence before ASCII", "\xE2\x94" "A", "??A"},
        {"overlong slash", "\xC0\xAF", "??"},
        {"overlong three-byte NUL", "\xE0\x80\x80", "???"},
        {"surrogate U+D800", "\xED\xA0\x80", "???"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
        {"lead byte 0xFF", "\xFF" "x", "?x"},
        {"valid after invalid", "\xC3" "\xC3\xBC", "?\x81"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8ToCp850(c.input), c.expected) << c.name;
    }
}

TEST(Cp850, EmbeddedNulSurvivesBothWays) {
    // The explicit length keeps the bytes after the NUL; without it the string would end at "A".
    const std::string text("A\0\xF9", 3);
    EXPECT_EQ(Utf8ToCp850(Cp850ToUtf8(text)), text);
    EXPECT_EQ(Cp850ToUtf8(text), std::string("A\0", 2) + Utf8(0x00A8));
}

TEST(Cp850, NamedCasePairs) {
    struct Pair {
        unsigned char lower;
        unsigned char upper;
    };
    const Pair pairs[] = {
        {'a', 'A'}, {'z', 'Z'}, {0x84, 0x8E}, {0x81, 0x9A}, {0x94, 0x99}, {0x82, 0x90},
        {0x87, 0x80}, {0x86, 0x8F}, {0x91, 0x92}, {0xA4, 0xA5}, {0xE7, 0xE8}, {0xEC, 0xED},
    };
    for (const Pair& p : pairs) {
        EXPECT_EQ(Cp850ToUpper(p.lower), p.upper) << int{p.lower};
        EXPECT_EQ(Cp850ToLower(p.upper), p.lower) << int{p.upper};
        EXPECT_EQ(Cp850ToUpper(p.upper), p.upper) << int{p.upper};
        EXPECT_EQ(Cp850ToLower(p.lower), p.lower) << int{p.lower};
    }
    // Letters whose other case is not in CP850 stay as they are: sharp s,
    // y-diaeresis, micro sign, and the dotless i (its upper case 'I' pairs with 'i').
    for (unsigned char b : {0xE1, 0x98, 0xE6, 0xD5, 0x9F}) {
        // 0x9F is U+0192, whose upper case U+0191 has no CP850 byte either.
        EXPECT_EQ(Cp850ToUpper(b), b) << int{b};
        EXPECT_EQ(Cp850ToLower(b), b) << int{b};
    }
    EXPECT_EQ(Cp850ToLower('I'), 'i');
    // Box drawing and the in-band bytes are not letters.
    for (unsigned char b : {0xDA, 0xF9, 0xBD, 0xB0, 0x20, 0x40, 0x5B}) {
        EXPECT_EQ(Cp850ToUpper(b), b) << int{b};
        EXPECT_EQ(Cp850ToLower(b), b) << int{b};
    }
}

// Every byte against the C library's Unicode case mapping: a byte changes case
// exactly when its other form is in CP850 and maps back to it.
TEST(Cp850, CaseMappingAgreesWithUnicode) {
    const char* saved = std::setlocale(LC_CTYPE, nullptr);
    // Copied because a later setlocale call may overwrite the string that the query returned.
    const std::string previous = saved != nullptr ? saved : "C";
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
        GTEST_SKIP() << "no C.UTF-8 locale";
    }
    int pairs = 0;
    for (int i = 0; i < 256; ++i) {
        const auto byte = static_cast<unsigned char>(i);
        const auto cp = static_cast<wint_t>(Cp850ToUnicode(byte));
        const auto up = static_cast<wint_t>(std::towupper(cp));
        const auto down = static_cast<wint_t>(std::towlower(cp));
        const int upByte = UnicodeToCp850(static_cast<char32_t>(up));
        const int downByte = UnicodeToCp850(static_cast<char32_t>(down));
        // The way back matters as well: dotless i goes up to 'I', which is in CP850, but 'I' goes
        // down to 'i', so the two are no pair.
        const bool upPairs =
            up != cp && upByte >= 0 && static_cast<wint_t>(std::towlower(up)) == cp;
        const bool downPairs =
            down != cp && downByte >= 0 && static_cast<wint_t>(std::towupper(down)) == cp;
        EXPECT_EQ(Cp850ToUpper(byte), upPairs ? upByte : i) << "byte " << i;
        EXPECT_EQ(Cp850ToLower(byte), downPairs ? downByte : i) << "byte " << i;
        // Counting only from the lower-case side counts each pair once.
        pairs += upPairs ? 1 : 0;
    }
    std::setlocale(LC_CTYPE, previous.c_str());
    // 26 ASCII letters and 30 accented ones.
    EXPECT_EQ(pairs, 56);
}

}  // namespace
