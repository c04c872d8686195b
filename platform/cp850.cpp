// Code page 850 <-> UTF-8 conversion and CP850 case mapping.
#include "platform/cp850.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

// The Unicode code point of every CP850 byte.
constexpr char16_t kCp850ToUnicode[256] = {
    0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007,  // 00
    0x0008, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F,  // 08
    0x0010, 0x0011, 0x0012, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017,  // 10
    0x0018, 0x0019, 0x001A, 0x001B, 0x001C, 0x001D, 0x001E, 0x001F,  // 18
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 38
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 58
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x007F,  // 78
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,  // B0
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,  // C8
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,  // D0
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,  // D8
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,  // E0
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,  // E8
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,  // F0
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,  // F8
};

struct CasePair {
    unsigned char upper;
    unsigned char lower;
};

// The accented letters of CP850 whose two case forms are both in the code page
// (upper, lower). Left out: 0x98 y-diaeresis, 0x9F f-hook and 0xE6 micro sign
// (their upper-case forms are not in CP850), 0xE1 sharp s (no single upper-case
// letter) and 0xD5 dotless i (its upper case is 'I', whose lower case is 'i',
// so it forms no pair).
constexpr CasePair kCasePairs[] = {
    {0x9A, 0x81}, {0x90, 0x82}, {0xB6, 0x83}, {0x8E, 0x84}, {0xB7, 0x85}, {0x8F, 0x86},
    {0x80, 0x87}, {0xD2, 0x88}, {0xD3, 0x89}, {0xD4, 0x8A}, {0xD8, 0x8B}, {0xD7, 0x8C},
    {0xDE, 0x8D}, {0x92, 0x91}, {0xE2, 0x93}, {0x99, 0x94}, {0xE3, 0x95}, {0xEA, 0x96},
    {0xEB, 0x97}, {0x9D, 0x9B}, {0xB5, 0xA0}, {0xD6, 0xA1}, {0xE0, 0xA2}, {0xE9, 0xA3},
    {0xA5, 0xA4}, {0xC7, 0xC6}, {0xD1, 0xD0}, {0xE5, 0xE4}, {0xE8, 0xE7}, {0xED, 0xEC},
};

struct CaseTables {
    std::array<unsigned char, 256> upper{};
    std::array<unsigned char, 256> lower{};
};

constexpr CaseTables MakeCaseTables() {
    CaseTables tables;
    for (std::size_t i = 0; i < 256; ++i) {
        tables.upper[i] = static_cast<unsigned char>(i);
        tables.lower[i] = static_cast<unsigned char>(i);
    }
    for (std::size_t c = 'a'; c <= 'z'; ++c) {
        tables.upper[c] = static_cast<unsigned char>(c - 'a' + 'A');
        tables.lower[c - 'a' + 'A'] = static_cast<unsigned char>(c);
    }
    for (const CasePair& pair : kCasePairs) {
        tables.upper[pair.lower] = pair.upper;
        tables.lower[pair.upper] = pair.lower;
    }
    return tables;
}

constexpr CaseTables kCase = MakeCaseTables();

// The upper half of the code page sorted by code point, for the way back.
struct ReverseEntry {
    char16_t codePoint;
    unsigned char byte;
};

constexpr std::array<ReverseEntry, 128> MakeReverseTable() {
    std::array<ReverseEntry, 128> table{};
    for (std::size_t i = 0; i < 128; ++i) {
        table[i] = ReverseEntry{kCp850ToUnicode[0x80 + i], static_cast<unsigned char>(0x80 + i)};
    }
    // Insertion sort: 128 entries, run once by the compiler.
    for (std::size_t i = 1; i < table.size(); ++i) {
        ReverseEntry entry = table[i];
        std::size_t j = i;
        while (j > 0 && table[j - 1].codePoint > entry.codePoint) {
            table[j] = table[j - 1];
            --j;
        }
        table[j] = entry;
    }
    return table;
}

constexpr std::array<ReverseEntry, 128> kReverse = MakeReverseTable();

constexpr bool ReverseTableIsStrictlySorted() {
    for (std::size_t i = 1; i < kReverse.size(); ++i) {
        if (kReverse[i - 1].codePoint >= kReverse[i].codePoint) {
            return false;
        }
    }
    return true;
}
// Strict order also proves that no two bytes share a code point.
static_assert(ReverseTableIsStrictlySorted(), "CP850 upper half must map to distinct code points");
static_assert(kCase.upper[0x84] == 0x8E && kCase.lower[0x8E] == 0x84, "a-umlaut pair");

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // The code page reaches no further than the Basic Multilingual Plane.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one well-formed UTF-8 sequence at text[pos]. Returns its length in
// bytes and stores the code point, or returns 0 when the bytes at pos do not
// begin a well-formed sequence.
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t& cp) {
    const auto byteAt = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byteAt(pos);
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;  // continuation byte, overlong lead 0xC0/0xC1, or 0xF5..0xFF
    }
    if (text.size() - pos < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byteAt(pos + i);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    cp = value;
    return length;
}

}  // namespace

char32_t Cp850ToUnicode(unsigned char byte) {
    return kCp850ToUnicode[byte];
}

int UnicodeToCp850(char32_t codePoint) {
    if (codePoint < 0x80) {
        return static_cast<int>(codePoint);
    }
    std::size_t low = 0;
    std::size_t high = kReverse.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (kReverse[middle].codePoint < codePoint) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low < kReverse.size() && kReverse[low].codePoint == codePoint) {
        return kReverse[low].byte;
    }
    return -1;
}

std::string Cp850ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (const char c : text) {
        AppendUtf8(out, kCp850ToUnicode[static_cast<unsigned char>(c)]);
    }
    return out;
}

std::string Utf8ToCp850(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        const std::size_t length = DecodeUtf8(text, pos, cp);
        if (length == 0) {
            out.push_back('?');
            ++pos;
            continue;
        }
        const int byte = UnicodeToCp850(cp);
        out.push_back(byte < 0 ? '?' : static_cast<char>(byte));
        pos += length;
    }
    return out;
}

unsigned char Cp850ToUpper(unsigned char byte) {
    return kCase.upper[byte];
}

unsigned char Cp850ToLower(unsigned char byte) {
    return kCase.lower[byte];
}

void Cp850UpperInPlace(std::string& text)
{
    for (char& c : text)
        c = static_cast<char>(Cp850ToUpper(static_cast<unsigned char>(c)));
}

void Cp850LowerInPlace(std::string& text)
{
    for (char& c : text)
        c = static_cast<char>(Cp850ToLower(static_cast<unsigned char>(c)));
}
